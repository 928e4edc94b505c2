// The settings sheet "Brevimark Lumora Settings": a modal property sheet
// whose tab strip gives way to a tree (a root "Settings" over one item per
// page), opened on the page the start page text names, saving its pages
// after OK in an order of its own. Opening it starts a stopped indexer and
// copies the content index's scopes of every catalog into the
// installation settings, so that the pages edit what is indexed.
#pragma once

#include "admin/setup/configpage.h"
#include "platform/ui/commctrl.h"

#include <functional>
#include <string>
#include <vector>

// The page tree's control.
inline constexpr int kSettingsTreeId = 1275;
// Posted by the sheet to itself once its window exists: build the tree.
inline constexpr UINT WM_ADMINSHEET_BUILDTREE = WM_USER + 1000;

// A model's save in the sheet's save pass, where a page would save: the
// email and PIM models are saved by the sheet, not by their pages.
class CModelSaver : public CConfigPage {
 public:
  template <class Model>
  explicit CModelSaver(Model& model) : save_([&model] { return model.save(); }) {}
  bool updateConfiguration(LPARAM) override { return save_(); }

 private:
  std::function<bool()> save_;
};

class AdminSheet {
 public:
  // `treeOrder`: the pages as the tree lists them; `saveOrder`: the same
  // pages in the order the save pass writes them. The pages outlive the
  // sheet. Runs the construction at once: the indexer, the user settings,
  // the pages, the registered extra pages and the scope refresh.
  AdminSheet(std::vector<CConfigPage*> treeOrder, std::vector<CConfigPage*> saveOrder);
  ~AdminSheet();
  AdminSheet(const AdminSheet&) = delete;
  AdminSheet& operator=(const AdminSheet&) = delete;

  // Runs the sheet; after a non-zero end, every page's updateConfiguration
  // in save order, the first COM error ending the pass with -1. 0 after
  // Cancel or WM_CLOSE, nothing saved.
  int DoModal(HWND owner);

  // The page the sheet opens on, held for the program: a tree text
  // compared without ASCII case; empty or unmatched gives the first page.
  static void setStartPage(const std::string& text);
  static const std::string& startPage();
  // The window of the sheet being shown, else null.
  static HWND runningWindow();

  HWND tree() const { return tree_; }
  HTREEITEM rootItem() const { return root_; }

  // How the sheet shows its error boxes (owner, text, caption); a message
  // box unless replaced.
  using ErrorBox = void (*)(HWND owner, const std::string& text, const std::string& caption);
  static void setErrorBox(ErrorBox box);

 private:
  struct PendingItem {
    std::string text;
    LPARAM index;
  };

  void propSheetCallback();
  void addPage(CConfigPage& page);
  void addTreeItem(const std::string& text, LPARAM index);
  void addExtraPages();
  void refreshCatalogScopes();
  void initialized(HWND window);
  void buildTree();
  void selectStartPage();
  LRESULT onTreeSelChanging(const NMTREEVIEWW& change);
  bool addOfferedPage(HPROPSHEETPAGE page);

  static int sheetCallback(HWND hwnd, UINT message, LPARAM);
  static LRESULT sheetWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  static BOOL addPageCallback(HPROPSHEETPAGE page, LPARAM sheet);

  std::vector<CConfigPage*> treeOrder_;
  std::vector<CConfigPage*> saveOrder_;
  IPropertiesPtr userSettings_;
  std::vector<HPROPSHEETPAGE> pages_;
  std::vector<PendingItem> pending_;
  HWND window_ = nullptr;
  WNDPROC sheetProc_ = nullptr;
  HWND tree_ = nullptr;
  HTREEITEM root_ = nullptr;
  int treeWidth_ = 150;
};
