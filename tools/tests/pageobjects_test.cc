// Tools objects that pages use in their own process, under Xvfb: the
// cross-domain helper on a page's window and in an inner frame; relays a
// page declares, and what they keep connected once the page is gone.
#include "broker/qorlumora.h"
#include "platform/com/com.h"
#include "platform/com/object.h"
#include "platform/com/ocidl.h"
#include "platform/html/browser.h"
#include "runtime/testing/httpserver.h"
#include "tools_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

extern "C" const char* toolsTestPagesModule();

namespace {

std::string page(const std::string& name) {
  return std::string("res://") + toolsTestPagesModule() + "/" + name;
}

// Runs this thread's message loop until done() holds, because browser and relay events arrive only
// while messages are dispatched. Returns false after the time limit, so callers must check the
// result. A condition that already holds returns at once, without dispatching anything.
bool pumpUntil(const std::function<bool()>& done, int seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  MSG msg;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Sleeps for at most 20 ms or until a message arrives. The limit makes sure that done() is
    // asked again even when a change comes without a message.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  return true;
}

// Creates a new top-level window on each call, and the caller destroys it. The window class is
// registered only once per process, through the static, as a second registration of the same name
// would fail. Null means that either step failed.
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

// Pages report by setting their title, and only the latest one is kept. A test therefore waits for
// text that stays in the title, not for one that is quickly replaced.
struct Titles : html::WebBrowserEvents {
  std::string title;
  void TitleChange(const std::string& text) override { title = text; }
};

// The host's object a page's relay relays: a waitress that only raises
// the events the test asks for, and counts the sinks connected to it.
class CWaitressStandIn : public CComObjectRootEx<CComSingleThreadModel>,
                         public IConnectionPointContainerImpl<CWaitressStandIn>,
                         public CProxy_IWaitressEvents<CWaitressStandIn>,
                         public IDispatchImpl<IWaitress> {
 public:
  BEGIN_COM_MAP(CWaitressStandIn)
  COM_INTERFACE_ENTRY(IWaitress)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()
  BEGIN_CONNECTION_POINT_MAP(CWaitressStandIn)
  CONNECTION_POINT_ENTRY(DIID__IWaitressEvents)
  END_CONNECTION_POINT_MAP()
  DECLARE_NOT_AGGREGATABLE(CWaitressStandIn)

  HRESULT order(IOrder*, VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT abort(BSTR) override { return E_NOTIMPL; }
  int connections() const {
    int n = 0;
    // Counts the filled slots instead of using GetSize(), because a sink that disconnects can
    // leave a null slot behind in the vector.
    for (int i = 0; i < m_vec.GetSize(); ++i) n += m_vec.GetAt(i) != nullptr;
    return n;
  }
};

class PageObjects : public ::testing::Test {
 protected:
  // Registers two libraries: the tools under test and the relays library.
  static void SetUpTestSuite() {
    ASSERT_TRUE(toolstest::registerLibrary(toolstest::library()));
    ASSERT_TRUE(toolstest::registerLibrary(std::string(LUMORA_BUILD_DIR) + "/relays/libqorRelays.so"));
  }
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }

  // Loads a page and waits for its report: a title that is a JSON object.
  std::string report(const std::string& url, bool shareLocalOrigin = false) {
    HWND host = hostWindow();
    EXPECT_NE(host, nullptr);
    std::string r;
    {
      // The inner scope destroys the browser before its host window goes. r is declared outside it
      // so that the report survives both.
      html::WebBrowser browser(host, RECT{0, 0, 600, 400}, 1);
      // Set before Navigate, so that it already applies when the page creates its frames.
      browser.put_FramesShareLocalOrigin(shareLocalOrigin);
      Titles titles;
      browser.Advise(&titles);
      EXPECT_EQ(browser.Navigate(url), S_OK);
      // Ordinary titles such as "cross top" are passed over, since only a report begins with a
      // brace. After a timeout the last title seen is returned, and the caller's own checks then
      // fail too.
      EXPECT_TRUE(pumpUntil([&] { return !titles.title.empty() && titles.title[0] == '{'; }))
          << titles.title;
      r = titles.title;
      // titles is declared after browser and so is destroyed first. Without this call the browser
      // would be left with a pointer to a dead sink.
      browser.Advise(nullptr);
    }
    DestroyWindow(host);
    return r;
  }
};

}  // namespace

TEST_F(PageObjects, TheCrossDomainHelperFindsTheTopWindowAndBrowserOfAPagesWindow) {
  const std::string r = report(page("crosstop.htm"));
  // Any "error" in the report fails the test, and the message then shows the whole report.
  EXPECT_EQ(r.find("error"), std::string::npos) << r;
  EXPECT_NE(r.find("\"safeIsTop\":true"), std::string::npos) << r;
  EXPECT_NE(r.find("\"documentIsTop\":true"), std::string::npos) << r;
  EXPECT_NE(r.find("\"topTitle\":\"cross top\""), std::string::npos) << r;
}

TEST_F(PageObjects, TheCrossDomainHelperFindsTheFramesetsWindowAndBrowserFromAnInnerFrame) {
  // Passes true so that the frames share their local origin, unlike the test above, which has no
  // frames to reach across.
  const std::string r = report(page("crossframes.htm"), true);
  EXPECT_EQ(r.find("error"), std::string::npos) << r;
  EXPECT_NE(r.find("\"safeIsTop\":true"), std::string::npos) << r;
  // The window found must not be the inner frame's own, which shows that the helper went up to the
  // frameset and did not just return where it started.
  EXPECT_NE(r.find("\"safeIsSelf\":false"), std::string::npos) << r;
  EXPECT_NE(r.find("\"documentIsTop\":true"), std::string::npos) << r;
  EXPECT_NE(r.find("\"topTitle\":\"cross frames\""), std::string::npos) << r;
}

// The outer page reports even if it hears nothing, 5000 ms after loading, so a failure shows as an
// empty list well before the 60 seconds of pumpUntil run out. The reports are compared whole, so
// one extra message from the refused frame would also fail.
TEST_F(PageObjects, AWebPagesFrameCannotLoadAResPageWhileItsOwnFramesLoad) {
  // Each frame's page, when it runs, posts a message to the page around it,
  // which reports what it heard once it has loaded and heard a message (as
  // pages/framing.htm does).
  const std::string outer =
      "<html><head><title>outer</title><script>"
      "var heard = [], loaded = false;"
      "function report() { document.title = JSON.stringify({heard: heard}); }"
      "window.addEventListener('message', function (e) {"
      "  heard.push(e.data);"
      "  if (loaded) setTimeout(report, 0);"
      "});"
      "window.addEventListener('load', function () {"
      "  loaded = true;"
      "  setTimeout(report, heard.length ? 0 : 5000);"
      "});"
      "</script></head><body>"
      "<iframe src='" + page("framed.htm") + "'></iframe>"
      "<iframe src='/inner.htm'></iframe>"
      "</body></html>";
  // The handler refers to outer, which is declared earlier and so outlives the server. Other
  // paths, such as an icon the browser may ask for, get 404.
  httptest::HttpServer server([&](const httptest::HttpRequest& request) {
    httptest::HttpAnswer answer;
    answer.contentType = "text/html; charset=utf-8";
    if (request.path == "/outer.htm")
      answer.body = outer;
    else if (request.path == "/inner.htm")
      answer.body = "<html><head><script>parent.postMessage('inner ran', '*');</script></head></html>";
    else
      answer.status = 404;
    return answer;
  });
  // Runs with both settings, because sharing local origins must not open "res" pages to a page
  // from the web.
  for (bool shareLocalOrigin : {false, true}) {
    SCOPED_TRACE(shareLocalOrigin ? "frames share local origins" : "frames keep their origins");
    // The web page's own frame runs; the "res" page never does.
    EXPECT_EQ(report(server.url("/outer.htm"), shareLocalOrigin), "{\"heard\":[\"inner ran\"]}");
    // The same "res" page in a "res" page's frame runs and is heard.
    EXPECT_EQ(report(page("framing.htm"), shareLocalOrigin), "{\"heard\":[\"framed ran\"]}");
  }
}

TEST_F(PageObjects, APagesRelayRaisesTheHostObjectsEventsAndLetsGoWhenTheHandlerSaysSo) {
  HWND host = hostWindow();
  ASSERT_NE(host, nullptr);
  CComObject<CWaitressStandIn>* waitress = nullptr;
  ASSERT_EQ(CComObject<CWaitressStandIn>::CreateInstance(&waitress), S_OK);
  // A CComObject starts with a count of zero, so this pointer takes the first reference and owns
  // the object. waitress stays a plain pointer, valid as long as held is.
  CComPtr<IDispatch> held(static_cast<IWaitress*>(waitress));
  {
    html::WebBrowser browser(host, RECT{0, 0, 600, 400}, 1);
    browser.put_External(held);
    Titles titles;
    browser.Advise(&titles);
    ASSERT_EQ(browser.Navigate(page("relay.htm")), S_OK);
    ASSERT_TRUE(pumpUntil([&] { return titles.title.find("\"ready\"") != std::string::npos; }))
        << titles.title;
    EXPECT_NE(titles.title.find("\"held\":true"), std::string::npos) << titles.title;
    // Waits for the sink before firing: an event raised with nothing connected would be lost, and
    // the page would never report it.
    ASSERT_TRUE(pumpUntil([&] { return waitress->connections() == 1; }));

    waitress->Fire_orderStatus(OS_PENDING, held);
    // The closing bracket matters: "[1]" matches after the first event only, and the second must
    // extend the same list to "[1,2]".
    EXPECT_TRUE(pumpUntil([&] { return titles.title.find("\"statuses\":[1]") != std::string::npos; }))
        << titles.title;
    EXPECT_NE(titles.title.find("\"same\":[true]"), std::string::npos) << titles.title;
    // The handler sets Object to null: the relay leaves the waitress.
    waitress->Fire_orderStatus(OS_COMPLETE, held);
    EXPECT_TRUE(pumpUntil([&] { return titles.title.find("\"statuses\":[1,2]") != std::string::npos; }))
        << titles.title;
    EXPECT_NE(titles.title.find("\"held\":false"), std::string::npos) << titles.title;
    // Pumps instead of checking once, since the relay may disconnect later than the page changes
    // its title.
    EXPECT_TRUE(pumpUntil([&] { return waitress->connections() == 0; }));
    browser.Advise(nullptr);
  }
  DestroyWindow(host);
}

// Each round builds its own window, waitress and browser, so a connection left over from the first
// cannot affect the count in the second.
TEST_F(PageObjects, ARelayLeavesItsObjectWhenThePageNavigatesAwayOrTheViewCloses) {
  for (const bool closeView : {false, true}) {
    SCOPED_TRACE(closeView ? "the view closes" : "the page navigates away");
    HWND host = hostWindow();
    ASSERT_NE(host, nullptr);
    CComObject<CWaitressStandIn>* waitress = nullptr;
    ASSERT_EQ(CComObject<CWaitressStandIn>::CreateInstance(&waitress), S_OK);
    CComPtr<IDispatch> held(static_cast<IWaitress*>(waitress));
    {
      html::WebBrowser browser(host, RECT{0, 0, 600, 400}, 1);
      browser.put_External(held);
      Titles titles;
      browser.Advise(&titles);
      ASSERT_EQ(browser.Navigate(page("relay.htm")), S_OK);
      ASSERT_TRUE(pumpUntil([&] { return titles.title.find("\"ready\"") != std::string::npos; }))
          << titles.title;
      ASSERT_TRUE(pumpUntil([&] { return waitress->connections() == 1; }));
      if (!closeView) {
        ASSERT_EQ(browser.Navigate(page("crosstop.htm")), S_OK);
        // Waits while the browser is still alive, so it must be the navigation that ended the
        // connection and not the closing of the view.
        EXPECT_TRUE(pumpUntil([&] { return waitress->connections() == 0; }));
      }
      browser.Advise(nullptr);
    }
    // Here the browser has just been destroyed at the end of its scope. held was declared outside
    // that scope, so the waitress is still there to be asked.
    if (closeView) EXPECT_TRUE(pumpUntil([&] { return waitress->connections() == 0; }));
    DestroyWindow(host);
  }
}
