// Runs a settings sheet modally while a second thread drives it.
#pragma once

#include "admin/settings/adminsheet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace admintest {

template <class F>
bool waitFor(F done, int seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Opens a sheet of the pages on `start`; once its tree shows a selection
// and its current page is up, `drive` gets the sheet and that page and
// must end the sheet. The sheet's result.
inline int driveSheet(const std::vector<CConfigPage*>& tree, const std::vector<CConfigPage*>& save,
                      const std::string& start, const std::function<void(HWND sheet, HWND page)>& drive) {
  AdminSheet::setStartPage(start);
  AdminSheet sheet(tree, save);
  std::thread driver([&] {
    HWND window = nullptr, current = nullptr;
    const bool up = waitFor([&] {
      window = AdminSheet::runningWindow();
      HWND treeWindow = window ? GetDlgItem(window, kSettingsTreeId) : nullptr;
      current = window ? PropSheet_GetCurrentPageHwnd(window) : nullptr;
      return treeWindow && current && SendMessageW(treeWindow, TVM_GETNEXTITEM, TVGN_CARET, 0) != 0;
    });
    EXPECT_TRUE(up);
    if (!up) {
      if (window) PostMessageW(window, WM_CLOSE, 0, 0);
      return;
    }
    drive(window, PropSheet_GetCurrentPageHwnd(window));
  });
  const int result = sheet.DoModal(nullptr);
  driver.join();
  AdminSheet::setStartPage("");
  return result;
}

}  // namespace admintest
