// The feeds display's window in this process: items and HTML files shown
// in the restricted view, captions, Escape, and the print mode's end.
#include "feedsdisplay/feeditemframe.h"
#include "feedsdisplay/feedsdisplay.h"
#include "platform/ui/dialog.h"

#include "feedstest.h"
#include "platform/com/testing/bustest.h"
#include "runtime/testing/httpserver.h"

#include "../../platform/ui/tests/xinput.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

const auto* const display [[maybe_unused]] =
    ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

std::string picture() {
  return bustest::readFile(std::string(LUMORA_TEST_SOURCE_DIR) +
                           "/../platform/html/tests/pages/pic.png");
}

class FeedDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    // With an empty feeds list no feed opens in full, so the items of these tests reach the window
    // and not the browser. COM has to be ready first, as the settings are written through a COM
    // object.
    feedstest::setUserSettings("<properties><feeds><feeds-list/></feeds></properties>");
  }
  void TearDown() override { CoUninitialize(); }

  // As a member of the fixture it exists before SetUp and until after TearDown, so it spans the
  // whole run of the window.
  feedstest::TrayRunning tray_;

  // Runs the program's normal start here while `during` runs on a thread of
  // its own; the exit code.
  int run(const std::string& commandLine, const std::function<void()>& during) {
    // The window and its loop occupy the test's own thread, so everything that watches or closes
    // the window must happen in `during`. Unless the program ends by itself, `during` has to close
    // the window or the run does not return. An assertion that fails there leaves only that
    // function.
    std::thread watcher(during);
    const int exitCode = feedsdisplay::runFeedsDisplay(commandLine, SW_SHOWNORMAL);
    watcher.join();
    return exitCode;
  }
};

HWND waitForWindow(const std::string& caption) {
  HWND found = nullptr;
  // The assignment inside the condition is intended: it keeps the handle that ended the wait. A
  // window whose caption has not yet taken the document's title is not matched, so finding it also
  // shows that the title arrived.
  uitest::waitFor([&] { return (found = FindWindowW("LumoraFeedItemFrame", caption.c_str())); }, 30);
  return found;
}

}  // namespace

TEST_F(FeedDisplay, AnItemShowsCentredWithItsPictureButNotItsVideoAndEscapeCloses) {
  // Atomic because the server's handler, the watcher and the test read and write them from
  // different threads.
  std::atomic<int> pictures{0}, videos{0};
  httptest::HttpServer server([&](const httptest::HttpRequest& request) {
    httptest::HttpAnswer answer;
    if (request.path == "/pic.png") {
      ++pictures;
      answer.contentType = "image/png";
      answer.body = picture();
    } else {
      // Any path other than the picture's counts as a video, so the final zero means that nothing
      // else at all was requested.
      ++videos;
      answer.status = 404;
    }
    return answer;
  });
  const std::string item = feedstest::writeTemp(
      "shown.qzitem",
      "<item><title>Weekly news</title><link>http://127.0.0.1/x</link>"
      "<feed-url>http://127.0.0.1/rss</feed-url><description>&lt;p&gt;See &lt;img src=\"" +
          server.url("/pic.png") + "\"&gt;&lt;video src=\"" + server.url("/movie.webm") +
          "\" autoplay&gt;&lt;/video&gt;&lt;/p&gt;</description></item>");
  // Written by the watcher and read only after it has been joined, so these two need no lock.
  RECT rect{};
  bool closed = false;
  const int exitCode = run(item, [&] {
    HWND window = waitForWindow("Weekly news - Brevimark Lumora");
    ASSERT_NE(window, nullptr);
    GetWindowRect(window, &rect);
    ASSERT_TRUE(uitest::waitFor([&] { return pictures > 0; }, 30));
    uitest::XInput x;
    ASSERT_TRUE(x.pointAt(window));
    x.key(XK_Escape);
    closed = uitest::waitFor([&] { return !IsWindow(window); }, 30);
    // Closes the window when Escape did not, so that the run can return. `closed` stays false and
    // the failure is still reported below.
    if (!closed) PostMessageW(window, WM_CLOSE, 0, 0);
  });
  EXPECT_EQ(exitCode, 0);
  EXPECT_TRUE(closed) << "Escape did not close the window";
  const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  EXPECT_EQ(rect.right - rect.left, 480);
  EXPECT_EQ(rect.bottom - rect.top, 320);
  EXPECT_EQ(rect.left, w / 2 - 240);
  EXPECT_EQ(rect.top, h / 2 - 160);
  EXPECT_GT(pictures, 0);
  EXPECT_EQ(videos, 0);
}

TEST_F(FeedDisplay, HtmlFilesShowAsHtmlAndAMissingOneIsNamed) {
  // The extension is in capitals here and in small letters below, so the choice of the HTML path
  // must not depend on case.
  const std::string page = feedstest::writeTemp(
      "page.HTML", "<html><head><title>A page</title></head><body>text</body></html>");
  const int exitCode = run(page, [&] {
    HWND window = waitForWindow("A page - Brevimark Lumora");
    ASSERT_NE(window, nullptr);
    PostMessageW(window, WM_CLOSE, 0, 0);
  });
  EXPECT_EQ(exitCode, 0);

  const std::string missing = feedstest::built("feedsdisplay/no-such-page.htm");
  // Made before the run, because the message box holds up the test's thread until someone answers
  // it. The watcher first waits for that answer, then looks for the window under its bare caption.
  feedstest::BoxAnswer box("Brevimark Lumora", IDOK);
  run(missing, [&] {
    EXPECT_EQ(box.text(), "Could not load document " + missing);
    HWND window = waitForWindow("Brevimark Lumora");
    ASSERT_NE(window, nullptr) << "the blank page stays";
    PostMessageW(window, WM_CLOSE, 0, 0);
  });
}

// A page in the window cannot take it elsewhere by itself: its refresh
// goes nowhere, while the user's click on a web link is followed.
TEST_F(FeedDisplay, APageMovesTheWindowOnlyByTheUsersClick) {
  std::atomic<int> away{0}, clicked{0};
  httptest::HttpServer server([&](const httptest::HttpRequest& request) {
    httptest::HttpAnswer answer;
    answer.contentType = "text/html";
    if (request.path == "/away") ++away;
    if (request.path == "/clicked") ++clicked;
    answer.body = "<html><head><title>Elsewhere</title></head><body>remote</body></html>";
    return answer;
  });
  // The refresh has no delay, and the link is a block 2000 pixels high at full width with no
  // margin, so a click on the window's page lands on it wherever it falls.
  const std::string page = feedstest::writeTemp(
      "refresh.htm", "<html><head><title>Refreshed</title><meta http-equiv=\"refresh\" "
                     "content=\"0;url=" + server.url("/away") + "\"></head><body style=\"margin:0\">"
                     "<a href=\"" + server.url("/clicked") + "\" style=\"display:block;"
                     "width:100%;height:2000px\">follow</a></body></html>");
  const int exitCode = run(page, [&] {
    HWND window = waitForWindow("Refreshed - Brevimark Lumora");
    ASSERT_NE(window, nullptr);
    uitest::XInput x;
    x.clickOn(window);
    EXPECT_TRUE(uitest::waitFor([&] { return clicked > 0; }, 30));
    PostMessageW(window, WM_CLOSE, 0, 0);
  });
  EXPECT_EQ(exitCode, 0);
  // Checked after the click has reached the server, by which time a followed refresh would have
  // had its chance to be counted.
  EXPECT_EQ(away, 0);
  EXPECT_GT(clicked, 0);
}

TEST_F(FeedDisplay, PrintModeLoadsHiddenAndEndsAlsoWithAShortFilePart) {
  const std::string item =
      feedstest::writeTemp("print.qzitem", "<item><title>Printed</title></item>");
  std::atomic<bool> visible{false};
  const auto watch = [&] {
    // The condition is false on purpose: the wait then lasts its full second and samples the
    // window's visibility throughout.
    uitest::waitFor([&] {
      HWND window = FindWindowW("LumoraFeedItemFrame", nullptr);
      if (window && IsWindowVisible(window)) visible = true;
      return false;
    }, 1);
  };
  // Nobody posts a close in these three runs, so each returns only because the program ends by
  // itself. "abc" has three characters, enough to be posted as a document, though it names no
  // item.
  EXPECT_EQ(run("-print " + item, watch), 0);
  EXPECT_EQ(run("-PRINT abc", watch), 0);
  EXPECT_EQ(run("-preview \"" + item + "\"", watch), 0);
  EXPECT_FALSE(visible);
}
