// The sheet's "Folder Selection" page: the folder tree with its check
// boxes over the list of the catalogs' scopes. Clicks edit a copy of the
// installation settings' catalogs element; OK writes the "local" and "net"
// scopes back and hands them to the content index, asking for the
// accounts of network folders that have none.
#pragma once

#include "admin/settings/folderselection.h"
#include "admin/setup/configpage.h"
#include "admin/setup/foldertree.h"

#include <functional>
#include <string>

class CFolderSelectionPage : public CConfigPage, public CFolderSelection, public CFolderTreeListener {
 public:
  enum { IDD = 222, kTreePlaceholder = 1003, kListPlaceholder = 1005 };

  CFolderSelectionPage();
  ~CFolderSelectionPage() override;

  BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                            LRESULT& result, DWORD mapId) override;
  // Writes the "local" and "net" scopes and applies them, after the page
  // was shown; a failure is shown and the rest of the sheet goes on.
  bool updateConfiguration(LPARAM parameter) override;

  std::string userDataFolder() override { return userRepository_; }
  std::string systemDataFolder() override { return systemRepository_; }
  void folderClicked(const std::string& path) override;

  CFolderTreeCtrl& tree() { return *tree_; }
  const MSXML2::IXMLDOMElementPtr& catalogs() const { return catalogs_; }

 private:
  class Tree;
  void onInitDialog();
  void onScopeListRightClick(const NMHDR& header);
  void message(const std::string& text);

  std::unique_ptr<CFolderTreeCtrl> tree_;
  MSXML2::IXMLDOMElementPtr catalogs_;
  std::string userRepository_, systemRepository_;
};
