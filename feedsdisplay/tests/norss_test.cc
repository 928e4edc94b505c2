// The feeds display without the feeds monitor registered: the item cannot
// be turned into a page, which the program says, keeping its blank page.
#include "feedsdisplay/feedsdisplay.h"
#include "platform/ui/dialog.h"

#include "feedstest.h"
#include "platform/com/com.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

namespace {

const bool withoutMonitor [[maybe_unused]] = setenv("FEEDSTEST_WITHOUT_MONITOR", "1", 1) == 0;

TEST(WithoutTheFeedsMonitor, TheItemIsNamedAsNotLoadedAndTheBlankPageStays) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  const std::string item =
      feedstest::writeTemp("lost.qzitem", "<item><title>Lost</title><link>x</link></item>");
  feedstest::BoxAnswer box("Brevimark Lumora", IDOK);
  std::string caption;
  std::thread watcher([&] {
    EXPECT_EQ(box.text(), "Could not load document " + item);
    HWND window = nullptr;
    for (int i = 0; i < 1500 && !window; ++i, Sleep(20))
      window = FindWindowW("LumoraFeedItemFrame", nullptr);
    ASSERT_NE(window, nullptr);
    caption = GetWindowTextString(window);
    PostMessageW(window, WM_CLOSE, 0, 0);
  });
  EXPECT_EQ(feedsdisplay::runFeedsDisplay(item, SW_SHOWNORMAL), 0);
  watcher.join();
  EXPECT_EQ(caption, "Brevimark Lumora");
  CoUninitialize();
}

}  // namespace
