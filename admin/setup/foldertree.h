// The check-box tree of folders in which the user picks what the local and
// network catalogs index. It shows, for every folder, a state computed from
// the scopes of the catalogs element it was given and hands a click on a
// folder's box to its listener; the host changes the scopes and asks the
// tree to recompute the states on that path.
//
// Roots: Desktop, Documents (expanded), Favorites (when the folder
// exists), Computer ("/" and the mounts of local disks) and, with
// show-network, Network (the network mounts). Children are listed by GIO
// when their parent is expanded; dot folders are listed, removable and
// optical mounts are not, network folders only with show-network. A link
// to a folder stands for its target.
#pragma once

#include "platform/ui/commctrl.h"
#include "platform/xml/msxml.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class CFolderTreeListener {
 public:
  virtual void folderClicked(const std::string& path) = 0;

 protected:
  ~CFolderTreeListener() = default;
};

// The state-image indexes of the items.
enum FolderCheckState {
  FCS_NONE = 0,
  FCS_UNCHECKED = 1,
  FCS_INCLUDED = 2,
  FCS_EXCLUDED = 3,
  FCS_INHERITED_EXCLUDED = 4,
  FCS_INHERITED_INCLUDED = 5,
  FCS_LOCKED_UNCHECKED = 6,
  FCS_LOCKED_INCLUDED = 7,
};

struct CFolderTreeItem {
  enum Kind { kFolder, kComputer, kNetwork };
  Kind kind = kFolder;
  std::string path;  // empty for Computer and Network
  // The data of the item's children: freed with them in one pass.
  std::vector<std::unique_ptr<CFolderTreeItem>> children;
};

class CFolderTreeCtrl {
 public:
  enum { kTreeId = 1212 };

  CFolderTreeCtrl();
  virtual ~CFolderTreeCtrl();
  CFolderTreeCtrl(const CFolderTreeCtrl&) = delete;
  CFolderTreeCtrl& operator=(const CFolderTreeCtrl&) = delete;

  // The user's and the installation's data folders, for the reserved test.
  virtual std::string getUserRepository() = 0;
  virtual std::string getSystemRepository() = 0;

  // The tree window "Folder Selector" (1212) at `rect` of `parent`.
  HWND Create(HWND parent, const RECT& rect);
  HWND window() const { return tree_; }

  // Set once: a later call is ignored while one is set.
  void setListener(CFolderTreeListener* listener);
  void setCatalogs(const MSXML2::IXMLDOMElementPtr& catalogs) { catalogs_ = catalogs; }
  void setShowNetwork(bool show) { showNetwork_ = show; }
  // The state images and the roots; Documents expanded.
  bool populate();
  // Recomputes the states of the shown items that are `path` or lie below
  // it (all of them for an empty path).
  void updateCheckStates(const std::string& path);

  // The host's messages: the tree's own notifications (expansion). True
  // when handled, with `result`.
  bool ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

  // For the host and tests: an item's data, state and the item of a path
  // among the shown items (null when not shown).
  const CFolderTreeItem* itemData(HTREEITEM item) const;
  FolderCheckState getCheckState(HTREEITEM item) const;
  HTREEITEM findShownItem(const std::string& path) const;
  std::string getItemPath(HTREEITEM item) const;

 protected:
  // Own scope state of a path: 0, FCS_INCLUDED or FCS_EXCLUDED.
  int getScopeState(const std::string& path);

 private:
  struct ScopeIndex;

  static LRESULT treeProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT onTreeMessage(UINT message, WPARAM wParam, LPARAM lParam);
  bool onItemExpanding(const NMTREEVIEWW& change);
  void expandFolder(HTREEITEM item, CFolderTreeItem& data);
  HTREEITEM insertFolderItem(std::unique_ptr<CFolderTreeItem> data, const std::string& label,
                             HTREEITEM parent, bool children, FolderCheckState initial);
  FolderCheckState computeCheckState(HTREEITEM item, const ScopeIndex& index);
  // The state of a folder with a box whose parent shows `above`.
  static FolderCheckState stateBelow(const std::string& path, FolderCheckState above, const ScopeIndex& index);
  void setCheckState(HTREEITEM item, FolderCheckState state);
  void notifyListener(HTREEITEM item);
  void deleteChildItems(HTREEITEM item, CFolderTreeItem& data);
  void forgetBelow(const CFolderTreeItem& data);
  void buildStateImages();
  void updateBelow(HTREEITEM first, const std::string& path, const ScopeIndex& index);

  HWND tree_ = nullptr;
  WNDPROC treeProc_ = nullptr;
  HIMAGELIST stateImages_ = nullptr;
  MSXML2::IXMLDOMElementPtr catalogs_;
  CFolderTreeListener* listener_ = nullptr;
  bool showNetwork_ = false;
  // The roots' data; every other item's is held by its parent's.
  std::vector<std::unique_ptr<CFolderTreeItem>> roots_;
  std::unordered_set<const CFolderTreeItem*> items_;  // every item's, for checking a handle's
};
