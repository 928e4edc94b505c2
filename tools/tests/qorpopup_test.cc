// The pop-ups on a display of their own: where they go, what hides them,
// their document and their page's external object; from a program and
// from a page of a view this program hosts.
#include "platform/com/dispatch.h"
#include "platform/html/browser.h"
#include "platform/ui/tests/xinput.h"
#include "runtime/testing/httpserver.h"
#include "tools/popupplace.h"
#include "tools/qortools.h"
#include "tools_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Tests the pop-ups with real pointer and key input on a private display. Most tests create an
// IQORPopup directly, show it and then wait for its window and its isOpen to agree; the last
// leaves that to a page in a hosted view, which reports through its title. Showing takes effect
// later, while messages are pumped, whereas hide is expected to work before it returns. Host
// windows stand at known places and count the presses they get, so a test can tell that a click
// both hid the pop-up and arrived.
extern "C" const char* toolsTestPagesModule();

namespace {

// Registered during static initialisation, so googletest sets the display up before the first
// test. The framework owns the environment and deletes it, so nothing here may.
const auto* const gDisplay =
    ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

// Pages are addressed by the file of the module that holds them, so they load without a server.
std::string page(const std::string& name) {
  return std::string("res://") + toolsTestPagesModule() + "/" + name;
}

// Pumping is part of what is tested: a pop-up appears, and notices presses elsewhere, while this
// loop runs. A false result is a timeout, which one test below wants.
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

// Presses the host windows got.
int gButtonDowns = 0;
int gKeyDowns = 0;
// Counts and then passes the message on, so the window behaves as it would without the counting.
LRESULT hostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_LBUTTONDOWN) ++gButtonDowns;
  if (message == WM_KEYDOWN) ++gKeyDowns;
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

HWND hostWindow(int x, int y, int width, int height) {
  static const bool registered = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &hostProc;
    wc.lpszClassName = "LumoraPopupTestHost";
    return RegisterClassExW(&wc) != 0;
  }();
  if (!registered) return nullptr;
  // A WS_POPUP window has no frame, so the place and size given are those of the client area.
  // Clicks can be aimed by plain arithmetic: 500, 400, 300, 200 has its middle at 650, 500.
  HWND host = CreateWindowExW(0, "LumoraPopupTestHost", "host", WS_POPUP, x, y, width, height,
                              nullptr, nullptr, nullptr, nullptr);
  if (host) ShowWindow(host, SW_SHOW);
  return host;
}

VARIANT text(const std::string& value) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = value;
  return v;
}

HRESULT call(IUnknown* object, const char* name, WORD flags, std::vector<VARIANT> args,
             VARIANT* result) {
  return com::InvokeByName(object, name, flags, args, result);
}

// The pop-up window shown, or null.
HWND shownPopup() {
  // Looks by class, whichever object the window belongs to, so tests keep one pop-up at a time. A
  // window that exists but is hidden counts as none.
  HWND found = FindWindowW("LumoraPopup", nullptr);
  return found && IsWindowVisible(found) ? found : nullptr;
}

// A failed call reads as not open; a wait for true therefore needs both a working call and an open
// pop-up.
bool open(IQORPopup* popup) {
  VARIANT_BOOL value = VARIANT_FALSE;
  return SUCCEEDED(popup->get_isOpen(&value)) && value == VARIANT_TRUE;
}

// Cuts one value out of flat JSON as raw text. From {"left":50,"top":220} the name left gives 50;
// a string keeps its quotes, so a margin of 0px comes back as "0px" with them. A name that is
// absent gives an empty text.
std::string field(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const size_t at = json.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  size_t to = from;
  bool quoted = false;
  // A comma or closing brace ends the value only outside quotes, so a string may contain both.
  while (to < json.size() && (quoted || (json[to] != ',' && json[to] != '}'))) {
    // A quote after a backslash belongs to the string and does not end it. The look back stays
    // inside the text because the key comes before the value.
    if (json[to] == '"' && json[to - 1] != '\\') quoted = !quoted;
    ++to;
  }
  return json.substr(from, to - from);
}

class Popups : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(toolstest::registerLibrary(toolstest::library())); }
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    // The counters are global, so each test starts them from zero.
    gButtonDowns = gKeyDowns = 0;
  }
  void TearDown() override { CoUninitialize(); }

  // Uses EXPECT because an ASSERT cannot return from a function with a result. On failure the
  // pointer comes back empty, and callers assert on it before using it.
  CComPtr<IQORPopup> make(REFCLSID clsid) {
    CComPtr<IQORPopup> popup;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IQORPopup,
                               reinterpret_cast<void**>(&popup)),
              S_OK);
    return popup;
  }
};

}  // namespace

// The size is kept and only the place changes. Asked for 1014 to 1114 on a desktop 1024 wide, the
// rectangle is 90 over and moves to 924 to 1024. When it is larger than the desktop, the top left
// corner wins: 1000 high goes to 0 to 1000 and hangs over the bottom, so that its beginning stays
// visible.
TEST(PopupPlace, Table) {
  const RECT desk{0, 0, 1024, 768};
  struct Case {
    RECT asked;
    RECT placed;
  } cases[] = {
      {{100, 30, 300, 130}, {100, 30, 300, 130}},        // inside: unchanged
      {{1014, 100, 1114, 150}, {924, 100, 1024, 150}},   // 10 left of the right edge
      {{100, 740, 300, 840}, {100, 668, 300, 768}},      // past the bottom
      {{-20, -5, 80, 45}, {0, 0, 100, 50}},              // above and left of the desktop
      {{10, 10, 210, 1010}, {10, 0, 210, 1000}},         // taller than the desktop
      {{500, 500, 1700, 1400}, {0, 0, 1200, 900}},       // larger both ways
      {{1024, 768, 1124, 818}, {924, 718, 1024, 768}},   // at the far corner
  };
  for (const Case& c : cases) {
    const RECT r = qortools::clampToDesktop(c.asked, desk);
    // The asked corner is printed with each failure, since the loop would otherwise not tell which
    // row it was.
    EXPECT_EQ(r.left, c.placed.left) << c.asked.left << "," << c.asked.top;
    EXPECT_EQ(r.top, c.placed.top) << c.asked.left << "," << c.asked.top;
    EXPECT_EQ(r.right, c.placed.right) << c.asked.left << "," << c.asked.top;
    EXPECT_EQ(r.bottom, c.placed.bottom) << c.asked.left << "," << c.asked.top;
  }
}

TEST_F(Popups, AProgramsPopup2ShowsUnactivatedOnceAndHidesOnAPressElsewhere) {
  HWND host = hostWindow(500, 400, 300, 200);
  ASSERT_NE(host, nullptr);
  {
    // The inner block releases the pop-up before its host window is destroyed.
    CComPtr<IQORPopup> popup = make(CLSID_QORPopup2);
    ASSERT_TRUE(popup);
    EXPECT_FALSE(open(popup));
    // It starts on the library's blank page, edge to edge.
    CComPtr<IDispatch> document;
    // The document is there before any show, so a program can fill the pop-up first and then show
    // it.
    ASSERT_EQ(popup->get_document(&document.p), S_OK);
    VARIANT body, style, value;
    ASSERT_EQ(call(document, "body", DISPATCH_PROPERTYGET, {}, &body), S_OK);
    ASSERT_EQ(call(body.pdispVal, "style", DISPATCH_PROPERTYGET, {}, &style), S_OK);
    ASSERT_EQ(call(style.pdispVal, "margin", DISPATCH_PROPERTYGET, {}, &value), S_OK);
    EXPECT_EQ(value.bstrVal, "0px");
    ASSERT_EQ(call(style.pdispVal, "overflow", DISPATCH_PROPERTYGET, {}, &value), S_OK);
    EXPECT_EQ(value.bstrVal, "hidden");
    ASSERT_EQ(call(document, "URL", DISPATCH_PROPERTYGET, {}, &value), S_OK);
    EXPECT_EQ(value.bstrVal, "res://" + toolstest::library() + "/blank.htm");
    ASSERT_EQ(call(body.pdispVal, "innerHTML", DISPATCH_PROPERTYPUT, {text("<b>hi</b>")}, nullptr),
              S_OK);

    // Two shows before it appears: shown once, at the second's place.
    VARIANT none;
    ASSERT_EQ(popup->show(10, 10, 50, 50, none), S_OK);
    // The arguments are x, y, width and height, so this asks for 100, 30 to 300, 130. An empty
    // VARIANT in the last place names no element, and the place is then on the desktop.
    ASSERT_EQ(popup->show(100, 30, 200, 100, none), S_OK);
    // show returns before the window is up, so both the window and the object's own state are
    // waited for.
    ASSERT_TRUE(pumpUntil([&] { return shownPopup() != nullptr && open(popup); }));
    HWND window = shownPopup();
    RECT r{};
    GetWindowRect(window, &r);
    EXPECT_EQ(r.left, 100);
    EXPECT_EQ(r.top, 30);
    EXPECT_EQ(r.right - r.left, 200);
    EXPECT_EQ(r.bottom - r.top, 100);
    // The pop-up must not take activation from the window the user is working in.
    EXPECT_NE(GetActiveWindow(), window);
    // A single hide ends it.
    ASSERT_EQ(popup->hide(), S_OK);
    // Checked without pumping: hide has to have taken effect by the time it returns.
    EXPECT_FALSE(open(popup));
    EXPECT_FALSE(IsWindowVisible(window));
    // Hidden: hide changes nothing.
    ASSERT_EQ(popup->hide(), S_OK);
    EXPECT_FALSE(open(popup));

    // A click on another window hides it and still reaches that window.
    ASSERT_EQ(popup->show(0, 0, 200, 100, none), S_OK);
    ASSERT_TRUE(pumpUntil([&] { return open(popup); }));
    uitest::XInput input;
    ASSERT_TRUE(input.ok());
    // The middle of the host, well outside the pop-up at 0, 0 to 200, 100.
    input.click(650, 500);
    // The hiding and the host's press may arrive in either order, so the wait is for both.
    ASSERT_TRUE(pumpUntil([&] { return !open(popup) && gButtonDowns > 0; }));
    // Exactly one: the press must be neither swallowed by the pop-up nor delivered twice.
    EXPECT_EQ(gButtonDowns, 1);

    // So does a key press.
    ASSERT_EQ(popup->show(0, 0, 200, 100, none), S_OK);
    ASSERT_TRUE(pumpUntil([&] { return open(popup); }));
    // Puts the pointer over the host, away from the pop-up, before the key is pressed.
    input.moveTo(650, 500);
    input.key(XK_a);
    ASSERT_TRUE(pumpUntil([&] { return !open(popup); }));

    // A click inside it does not.
    ASSERT_EQ(popup->show(0, 0, 200, 100, none), S_OK);
    ASSERT_TRUE(pumpUntil([&] { return open(popup); }));
    input.click(100, 50);
    // Earlier clicks have already raised the counter, so the wait below compares with this value
    // and not with zero.
    const int downs = gButtonDowns;
    input.click(650, 500);
    ASSERT_TRUE(pumpUntil([&] { return gButtonDowns > downs; }));
    EXPECT_FALSE(open(popup));
  }
  DestroyWindow(host);
}

TEST_F(Popups, AProgramLettingGoRightAfterShowKeepsItUntilHidden) {
  HWND host = hostWindow(500, 400, 300, 200);
  ASSERT_NE(host, nullptr);
  // Declared outside the block, because the window is found only after the program's pointer has
  // gone.
  HWND window = nullptr;
  {
    CComPtr<IQORPopup> popup = make(CLSID_QORPopup2);
    ASSERT_TRUE(popup);
    VARIANT none;
    // The only reference is dropped right after this, before any message is pumped, so the pending
    // show has to keep the pop-up alive by itself.
    ASSERT_EQ(popup->show(20, 20, 120, 60, none), S_OK);
  }
  ASSERT_TRUE(pumpUntil([&] { return (window = shownPopup()) != nullptr; }));
  // Shown and nobody's: it stays until something hides it.
  bool gone = false;
  // This wait is meant to run out, so its result is ignored and gone is checked instead. It pumps
  // for a full second, giving a wrongly scheduled destruction time to happen.
  pumpUntil([&] { return gone = !IsWindow(window); }, 1);
  EXPECT_FALSE(gone);
  uitest::XInput input;
  ASSERT_TRUE(input.ok());
  input.click(650, 500);
  // IsWindow, not IsWindowVisible: with no one holding the pop-up, hiding it must destroy the
  // window too.
  EXPECT_TRUE(pumpUntil([&] { return !IsWindow(window); }));
  DestroyWindow(host);
}

TEST_F(Popups, APopupShowsWhereAskedAndHides) {
  CComPtr<IQORPopup> popup = make(CLSID_QORPopup);
  ASSERT_TRUE(popup);
  VARIANT none;
  // Ten pixels left of the desktop's right edge: moved to meet it.
  ASSERT_EQ(popup->show(1014, 200, 100, 50, none), S_OK);
  ASSERT_TRUE(pumpUntil([&] { return open(popup) && shownPopup() != nullptr; }));
  RECT r{};
  GetWindowRect(shownPopup(), &r);
  // The pop-up asked for reaches 1114, so this holds only on a desktop no wider than that; on a
  // wider one it would not be moved.
  EXPECT_EQ(r.right, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(r.top, 200);
  ASSERT_EQ(popup->hide(), S_OK);
  EXPECT_FALSE(open(popup));
}

TEST_F(Popups, ThePageInsideReachesItsPopupThroughItsExternalUntilThePopupGoes) {
  // Outlives the pop-up on purpose, to hold the page's external object after the block has ended.
  VARIANT kept;
  {
    CComPtr<IQORPopup> popup = make(CLSID_QORPopup2);
    ASSERT_TRUE(popup);
    CComPtr<IDispatch> document;
    ASSERT_EQ(popup->get_document(&document.p), S_OK);
    // Setting location only starts the navigation; the old document may still be the one handed
    // out for a while.
    ASSERT_EQ(call(document, "location", DISPATCH_PROPERTYPUT, {text(page("inside.htm"))}, nullptr),
              S_OK);
    // The page inside, once loaded.
    CComPtr<IDispatch> inside;
    // Fetches the document anew each round, since the navigation replaces it. The previous one is
    // released first because the call writes straight into the raw pointer. The tests are chained,
    // so the title is asked for only when there is a document.
    ASSERT_TRUE(pumpUntil([&] {
      inside.Release();
      VARIANT title;
      return SUCCEEDED(popup->get_document(&inside.p)) &&
             SUCCEEDED(call(inside, "title", DISPATCH_PROPERTYGET, {}, &title)) &&
             title.bstrVal == "inside";
    }));
    VARIANT view, result;
    ASSERT_EQ(call(inside, "defaultView", DISPATCH_PROPERTYGET, {}, &view), S_OK);
    ASSERT_EQ(view.vt, VT_DISPATCH);
    VARIANT none;
    // Shown first, so that the true read through the external object reflects this pop-up's state
    // and cannot be a mere default.
    ASSERT_EQ(popup->show(0, 0, 100, 100, none), S_OK);
    ASSERT_TRUE(pumpUntil([&] { return open(popup); }));
    // Its external object, read as a property, is the pop-up's.
    VARIANT external;
    ASSERT_EQ(call(view.pdispVal, "external", DISPATCH_PROPERTYGET, {}, &external), S_OK);
    ASSERT_EQ(external.vt, VT_DISPATCH);
    ASSERT_EQ(call(external.pdispVal, "isOpen", DISPATCH_PROPERTYGET, {}, &result), S_OK);
    EXPECT_EQ(result.boolVal, VARIANT_TRUE);
    // The same question asked from inside: openState is a function of the page, called through its
    // window object.
    ASSERT_EQ(call(view.pdispVal, "openState", DISPATCH_METHOD, {}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_BOOL);
    EXPECT_EQ(result.boolVal, VARIANT_TRUE);
    // Its hide hides the pop-up, and its isOpen follows.
    ASSERT_EQ(call(view.pdispVal, "hideMe", DISPATCH_METHOD, {}, &result), S_OK);
    EXPECT_EQ(result.boolVal, VARIANT_FALSE);
    EXPECT_FALSE(open(popup));
    ASSERT_EQ(call(view.pdispVal, "theExternal", DISPATCH_METHOD, {}, &kept), S_OK);
    ASSERT_EQ(kept.vt, VT_DISPATCH);
    // The kept object still answers while the pop-up lives, which shows that the failures after
    // the block come from the pop-up's going.
    ASSERT_EQ(call(kept.pdispVal, "isOpen", DISPATCH_PROPERTYGET, {}, &result), S_OK);
  }
  // The pop-up is gone: its page's external object fails, the program
  // lives on.
  ASSERT_TRUE(pumpUntil([] { return FindWindowW("LumoraPopup", nullptr) == nullptr; }));
  VARIANT result;
  EXPECT_EQ(call(kept.pdispVal, "isOpen", DISPATCH_PROPERTYGET, {}, &result), E_FAIL);
  EXPECT_EQ(call(kept.pdispVal, "hide", DISPATCH_METHOD, {}, &result), E_FAIL);
}

TEST_F(Popups, APopupOnAnotherSchemesPageKeepsItsDocumentToItself) {
  CComPtr<IQORPopup> popup = make(CLSID_QORPopup2);
  ASSERT_TRUE(popup);
  CComPtr<IDispatch> document;
  ASSERT_EQ(popup->get_document(&document.p), S_OK);
  httptest::HttpServer server([](const httptest::HttpRequest&) {
    httptest::HttpAnswer answer;
    answer.contentType = "text/html";
    answer.body = "<html><body>elsewhere</body></html>";
    return answer;
  });
  const std::string address = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  ASSERT_EQ(call(document, "location", DISPATCH_PROPERTYPUT, {text(address)}, nullptr), S_OK);
  // The change of page takes time, and until then the old document may be handed out. The wait
  // ends only on E_ACCESSDENIED exactly, so another failure does not pass.
  ASSERT_TRUE(pumpUntil([&] {
    CComPtr<IDispatch> again;
    return popup->get_document(&again.p) == E_ACCESSDENIED;
  }));
}

TEST_F(Popups, APagesPopup2SitsBelowItsElementAsSeenAndAClickOnThePageHidesIt) {
  HWND host = hostWindow(0, 0, 640, 480);
  ASSERT_NE(host, nullptr);
  {
    html::WebBrowser browser(host, RECT{0, 0, 640, 480}, 1);
    struct Titles : html::WebBrowserEvents {
      std::string title;
      void TitleChange(const std::string& t) override { title = t; }
    } titles;
    browser.Advise(&titles);
    ASSERT_EQ(browser.Navigate(page("popup.htm")), S_OK);
    // The page opens the pop-up by itself and then reports, so everything read below comes from
    // this one title.
    ASSERT_TRUE(pumpUntil([&] { return !titles.title.empty() && titles.title[0] == '{'; }))
        << titles.title;
    const std::string r = titles.title;
    // The page names an error only when it had one; an absent field reads as empty.
    ASSERT_EQ(field(r, "error"), "") << r;
    EXPECT_EQ(field(r, "scrolled"), "200") << r;
    EXPECT_EQ(field(r, "inside"), "\"written by the opener\"") << r;
    EXPECT_EQ(field(r, "margin"), "\"0px\"") << r;
    const int left = std::stoi(field(r, "left"));
    const int top = std::stoi(field(r, "top"));
    EXPECT_EQ(left, 50);
    EXPECT_EQ(top, 220);
    ASSERT_TRUE(pumpUntil([&] { return shownPopup() != nullptr; }));
    POINT origin{0, 0};
    // The page measures from the view's corner and windows are placed on the screen, so the view's
    // origin is added. With an origin of 0, 0 the pop-up is expected at 50, 250, since 220 and 30
    // make 250.
    ClientToScreen(browser.window(), &origin);
    RECT placed{};
    GetWindowRect(shownPopup(), &placed);
    EXPECT_EQ(placed.left, origin.x + left);
    EXPECT_EQ(placed.top, origin.y + top + 30);
    EXPECT_EQ(placed.right - placed.left, 200);
    EXPECT_EQ(placed.bottom - placed.top, 100);
    // A click on the opener's page hides it; the page gets the click.
    uitest::XInput input;
    ASSERT_TRUE(input.ok());
    // 400, 400 from the view's origin is right of and below the pop-up, which ends at 250, 350
    // there, and still inside the 640 by 480 page.
    input.click(origin.x + 400, origin.y + 400);
    // This open is the script's answer and hides the helper of the same name for the rest of the
    // block.
    VARIANT open, clicks;
    // Both answers are asked for each round, because the hiding and the page's click may not
    // arrive together. The type is checked before the value is read.
    ASSERT_TRUE(pumpUntil([&] {
      return SUCCEEDED(browser.CallScriptFunction("", "isOpen", {}, &open)) &&
             open.vt == VT_BOOL && open.boolVal == VARIANT_FALSE &&
             SUCCEEDED(browser.CallScriptFunction("", "clickCount", {}, &clicks)) &&
             clicks.vt == VT_I4 && clicks.lVal == 1;
    }));
    // Detached while the sink still exists: it was declared after the browser and so is destroyed
    // first.
    browser.Advise(nullptr);
  }
  DestroyWindow(host);
}
