// The offscreen page on real WebKitGTK pages under the test display.
#include "platform/html/offscreenpage.h"

#include "runtime/testing/httpserver.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A page file that lives for one test.
struct PageFile {
  // The suffix ".html" has five characters, so mkstemps gets 5. It writes the real name into path,
  // which the destructor unlinks.
  explicit PageFile(const std::string& html) {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp && *tmp ? tmp : "/tmp") + "/offscreen-XXXXXX.html";
    const int fd = mkstemps(path.data(), 5);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, html.data(), html.size()), ssize_t(html.size()));
    close(fd);
  }
  ~PageFile() { unlink(path.c_str()); }
  std::string path;
};

// The stride is in bytes and may be larger than the width needs, so the row is found in bytes
// first and x then counts 32-bit pixels. The mask drops the top byte: opaque red, 0xFFFF0000,
// becomes 0xFF0000.
uint32_t pixel(cairo_surface_t* surface, int x, int y) {
  const unsigned char* data = cairo_image_surface_get_data(surface);
  return reinterpret_cast<const uint32_t*>(data + y * cairo_image_surface_get_stride(surface))[x] &
         0xFFFFFF;
}

// Binding to port 0 lets the system pick a free port, and getsockname reads which one it was. Once
// the socket is closed nothing listens there, so a connection is refused at once and does not wait
// for a timeout.
int closedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

TEST(OffscreenPage, LoadsDrawsAndGivesTheBodyWithDialogsDismissed) {
  // The page opens two dialogs while it is loading and writes the answer to the second into the
  // body, where the test can read it later.
  PageFile page(
      "<html><head><style>body{margin:0;background:#ff0000}</style></head>"
      "<body onload=\"document.title='x'\"><p onclick=\"go()\">Hello page</p>"
      "<script>alert('hello from the page'); var c = confirm('sure?');"
      "document.body.setAttribute('data-confirmed', String(c));</script></body></html>");
  html::OffscreenPage view(850, 1000);
  std::vector<std::string> dialogs;
  // The handler gets the text of a dialog and gives no answer. The dialogs are dismissed, so
  // confirm returns false and the body gets data-confirmed="false".
  view.setDialogHandler([&](const std::string& text) { dialogs.push_back(text); });
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(view.load(html::fileUri(page.path), 60s, html::OffscreenPage::Reach::kWeb),
            html::OffscreenPage::Load::kFinished);
  // The dialogs did not hold the load up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50s);
  EXPECT_EQ(dialogs, (std::vector<std::string>{"hello from the page", "sure?"}));

  cairo_surface_t* drawn = view.snapshot();
  ASSERT_NE(drawn, nullptr);
  EXPECT_EQ(cairo_image_surface_get_width(drawn), 850);
  EXPECT_EQ(cairo_image_surface_get_height(drawn), 1000);
  // The picture has the size given to the view. The point (800, 900) lies far from the line of
  // text at the top, so it shows the background.
  EXPECT_EQ(pixel(drawn, 800, 900), 0xFF0000u);
  // The caller owns the surface that snapshot returns and has to destroy it.
  cairo_surface_destroy(drawn);

  const std::string body = view.bodyOuterHtml(false);
  EXPECT_NE(body.find("Hello page"), std::string::npos);
  EXPECT_NE(body.find("<script>"), std::string::npos);
  EXPECT_NE(body.find("data-confirmed=\"false\""), std::string::npos) << body;
  // With true, the body comes without script elements and without event attributes such as onclick
  // and onload, while its text stays. The call with false above shows that the scripts were there
  // to be removed.
  const std::string inert = view.bodyOuterHtml(true);
  EXPECT_NE(inert.find("Hello page"), std::string::npos);
  EXPECT_EQ(inert.find("<script"), std::string::npos) << inert;
  EXPECT_EQ(inert.find("onclick"), std::string::npos) << inert;
  EXPECT_EQ(inert.find("onload"), std::string::npos) << inert;
}

TEST(OffscreenPage, UnreachableAndStalledLoadsEnd) {
  html::OffscreenPage view(300, 200);
  // A port that no one listens on (WebKit shows a blank page for the
  // ports it refuses itself, such as 1, so a closed ephemeral port it is).
  EXPECT_EQ(view.load("http://127.0.0.1:" + std::to_string(closedPort()) + "/", 60s,
                      html::OffscreenPage::Reach::kWeb),
            html::OffscreenPage::Load::kFailed);
  // This server takes the request but sends no answer. The load can neither finish nor fail by
  // itself, so the limit of two seconds has to end it.
  httptest::HttpServer server([](const httptest::HttpRequest&) {
    httptest::HttpAnswer answer;
    answer.never = true;
    return answer;
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(view.load("http://127.0.0.1:" + std::to_string(server.port()) + "/", 2s,
                      html::OffscreenPage::Reach::kWeb),
            html::OffscreenPage::Load::kLimitReached);
  // The lower bound shows that the load waited out its limit and was not given up early.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  // The page still draws what it has.
  cairo_surface_t* drawn = view.snapshot();
  ASSERT_NE(drawn, nullptr);
  cairo_surface_destroy(drawn);
}

// A local document runs none of its scripts, requests nothing but local
// files and inline data, and stays where it was put; the same page is
// drawn all the same. The web reach, on the same view, still loads.
TEST(OffscreenPage, ALocalDocumentRunsNothingAndReachesNoServer) {
  // The server would answer any request with a blue page, and it records what was asked for. Both
  // the colour and the list can give away a request that got through.
  httptest::HttpServer server([](const httptest::HttpRequest&) {
    httptest::HttpAnswer answer;
    answer.contentType = "text/html; charset=utf-8";
    answer.body = "<html><body style='margin:0;background:#0000ff'>remote</body></html>";
    return answer;
  });
  const std::string at = "http://127.0.0.1:" + std::to_string(server.port());
  // The page tries to reach the server by refresh, style sheet, picture, script, fetch, frame and
  // a clicked link. Its own script would also open a dialog and turn the background green.
  PageFile page("<html><head><meta http-equiv='refresh' content='0;url=" + at + "/refresh'>"
                "<link rel='stylesheet' href='" + at + "/css'></head>"
                "<body style='margin:0;background:#ff0000'><img src='" + at + "/img'>"
                "<img src='data:image/gif;base64,R0lGODlhAQABAAAAACw='>"
                "<script src='" + at + "/script'></script>"
                "<script>alert('ran'); document.body.style.background='#00ff00';"
                "fetch('" + at + "/fetch');</script><iframe src='" + at + "/frame'></iframe>"
                "<a id='a' href='" + at + "/link'>x</a><script>document.getElementById('a').click()</script>"
                "</body></html>");
  html::OffscreenPage view(300, 200);
  std::vector<std::string> dialogs;
  view.setDialogHandler([&](const std::string& text) { dialogs.push_back(text); });
  // No reach is given here, so the default applies, which keeps the document to itself. The loads
  // that may use the network pass kWeb.
  ASSERT_EQ(view.load(html::fileUri(page.path), 60s), html::OffscreenPage::Load::kFinished);
  cairo_surface_t* drawn = view.snapshot();
  ASSERT_NE(drawn, nullptr);
  // The point is near the lower right corner of the 300 by 200 view. Red means that the document's
  // own style stands: green would come from its script and blue from the server's page.
  EXPECT_EQ(pixel(drawn, 290, 190), 0xFF0000u);
  cairo_surface_destroy(drawn);
  EXPECT_TRUE(dialogs.empty());
  // What this class asks of the page still runs.
  EXPECT_NE(view.bodyOuterHtml(false).find("<img"), std::string::npos);
  // GoogleTest evaluates the streamed text when the check has failed, so front is not called on an
  // empty list.
  EXPECT_TRUE(server.requests().empty()) << server.requests().front().path;

  // The reach belongs to the single load, so the same view can go to the network now. Exactly one
  // request also shows that nothing from the local page was held back and sent later.
  ASSERT_EQ(view.load(at + "/page", 60s, html::OffscreenPage::Reach::kWeb),
            html::OffscreenPage::Load::kFinished);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/page");
}

// A received page or mail draws no other local file, and a device named by
// it cannot hold the load: only the document itself and inline data load.
// A document that is no regular file is not loaded at all.
TEST(OffscreenPage, ALocalDocumentLoadsNoOtherLocalFile) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = std::string(tmp && *tmp ? tmp : "/tmp");
  // The process id in the names keeps test runs at the same time from sharing files.
  const std::string picture = folder + "/offscreen-private-" + std::to_string(getpid()) + ".png";
  // The local picture is plain green, which stands out from the red background if it is drawn.
  cairo_surface_t* green = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 8, 8);
  cairo_t* cr = cairo_create(green);
  cairo_set_source_rgb(cr, 0, 1, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  ASSERT_EQ(cairo_surface_write_to_png(green, picture.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(green);
  const std::string style = folder + "/offscreen-style-" + std::to_string(getpid()) + ".css";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // page is loaded. The rule is marked important because it would otherwise lose to the body's
  // inline style, and a sheet that was applied would go unnoticed.
  std::ofstream(style) << "body { background: #0000ff !important; }";
  PageFile page("<html><head><link rel='stylesheet' href='" + html::fileUri(style) + "'></head>"
                "<body style='margin:0;background:#ff0000'>"
                "<img src='" + html::fileUri(picture) + "' style='display:block;width:100px;height:100px'>"
                "<img src='data:image/gif;base64,R0lGODlhAQABAIAAAAD/AP///yH5BAAAAAAALAAAAAABAAEAAAICRAEAOw=='"
                " style='display:block;width:50px;height:50px'>"
                "<img src='file:///dev/zero'></body></html>");
  html::OffscreenPage view(300, 200);
  // Reading /dev/zero has no end, so a load that waited for the page's last picture would run into
  // the limit and not return kFinished.
  ASSERT_EQ(view.load(html::fileUri(page.path), 30s), html::OffscreenPage::Load::kFinished);
  cairo_surface_t* drawn = view.snapshot();
  ASSERT_NE(drawn, nullptr);
  // Both sized pictures are blocks at the left edge. The first takes y from 0 to 100, so (50, 50)
  // is its middle, and red there means it was left out. The second takes y from 100 to 150 and is
  // 50 wide, so (25, 125) is its middle. (290, 190) is outside both and shows the background.
  EXPECT_EQ(pixel(drawn, 50, 50), 0xFF0000u) << "the local picture was drawn";
  EXPECT_EQ(pixel(drawn, 290, 190), 0xFF0000u) << "the local style sheet was applied";
  EXPECT_EQ(pixel(drawn, 25, 125), 0x00FF00u) << "the inline picture was not drawn";
  cairo_surface_destroy(drawn);
  unlink(picture.c_str());
  unlink(style.c_str());

  const std::string fifo = folder + "/offscreen-fifo-" + std::to_string(getpid()) + ".html";
  // Opening a pipe that has no writer would block the reader. The expected result for it and for
  // the device is kFailed and not kLimitReached, so they are turned down by their kind and not
  // waited for.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(view.load(html::fileUri(fifo), 30s), html::OffscreenPage::Load::kFailed);
  EXPECT_EQ(view.load("file:///dev/zero", 30s), html::OffscreenPage::Load::kFailed);
  unlink(fifo.c_str());
}
