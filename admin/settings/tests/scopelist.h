// List views read by tests, and the folder selection's scope list
// right-clicked.
#pragma once

#include "admin/settings/folderselection.h"
#include "platform/ui/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace admintest {

// The first column's texts of the rows of a list view.
inline std::vector<std::string> listRows(HWND list) {
  std::vector<std::string> rows;
  for (int row = 0, n = int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); row < n; ++row) {
    char text[1024] = {};
    LVITEMW item;
    item.iSubItem = 0;
    item.pszText = text;
    item.cchTextMax = sizeof text;
    SendMessageW(list, LVM_GETITEMTEXTW, WPARAM(row), LPARAM(&item));
    rows.push_back(text);
  }
  return rows;
}

// The rows of the scope list on `page`, by path.
inline std::vector<std::string> scopeRows(HWND page) { return listRows(GetDlgItem(page, CFolderSelection::kListId)); }

// A right click on the scope list's row of `path`, as the list reports it.
inline void rightClickRow(HWND page, const std::string& path) {
  const std::vector<std::string> rows = scopeRows(page);
  const auto at = std::find(rows.begin(), rows.end(), path);
  ASSERT_NE(at, rows.end()) << path;
  NMITEMACTIVATE click{};
  click.hdr.hwndFrom = GetDlgItem(page, CFolderSelection::kListId);
  click.hdr.idFrom = CFolderSelection::kListId;
  click.hdr.code = NM_RCLICK;
  click.iItem = int(at - rows.begin());
  SendMessageW(page, WM_NOTIFY, CFolderSelection::kListId, LPARAM(&click));
}

}  // namespace admintest
