// Tools objects that pages use in their own process, under Xvfb: the
// cross-domain helper on a page's window.
#include "platform/com/com.h"
#include "platform/html/browser.h"
#include "tools_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

extern "C" const char* toolsTestPagesModule();

namespace {

std::string page(const std::string& name) {
  return std::string("res://") + toolsTestPagesModule() + "/" + name;
}

bool pumpUntil(const std::function<bool()>& done, int seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  MSG msg;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  return true;
}

HWND hostWindow() {
  static const bool registered = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = "LumoraPageObjectsHost";
    return RegisterClassExW(&wc) != 0;
  }();
  if (!registered) return nullptr;
  HWND host = CreateWindowExW(0, "LumoraPageObjectsHost", "pages", WS_OVERLAPPEDWINDOW, 0, 0, 640,
                              480, nullptr, nullptr, nullptr, nullptr);
  if (host) ShowWindow(host, SW_SHOW);
  return host;
}

struct Titles : html::WebBrowserEvents {
  std::string title;
  void TitleChange(const std::string& text) override { title = text; }
};

class PageObjects : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(toolstest::registerLibrary(toolstest::library())); }
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }

  // Loads a page and waits for its report: a title that is a JSON object.
  std::string report(const std::string& url) {
    HWND host = hostWindow();
    EXPECT_NE(host, nullptr);
    std::string r;
    {
      html::WebBrowser browser(host, RECT{0, 0, 600, 400}, 1);
      Titles titles;
      browser.Advise(&titles);
      EXPECT_EQ(browser.Navigate(url), S_OK);
      EXPECT_TRUE(pumpUntil([&] { return !titles.title.empty() && titles.title[0] == '{'; }))
          << titles.title;
      r = titles.title;
      browser.Advise(nullptr);
    }
    DestroyWindow(host);
    return r;
  }
};

}  // namespace

TEST_F(PageObjects, TheCrossDomainHelperFindsTheTopWindowAndBrowserOfAPagesWindow) {
  const std::string r = report(page("crosstop.htm"));
  EXPECT_EQ(r.find("error"), std::string::npos) << r;
  EXPECT_NE(r.find("\"safeIsTop\":true"), std::string::npos) << r;
  EXPECT_NE(r.find("\"documentIsTop\":true"), std::string::npos) << r;
  EXPECT_NE(r.find("\"topTitle\":\"cross top\""), std::string::npos) << r;
}
