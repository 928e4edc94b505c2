// The HTML dialog under Xvfb: a program's modal dialog and a page's, whose
// object the program hosting the page makes.
#include "platform/com/dispatch.h"
#include "platform/html/browser.h"
#include "tools/qortools.h"
#include "runtime/testing/httpserver.h"
#include "tools_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Drives the library's HTML dialog with pages kept in the test module's resources, either directly
// through IQORDialog or from a page in a browser view hosted here. The direct tests create the
// object, show a page and check the value or window handed back. In the hosted tests the page does
// the work and reports by setting its title to a JSON text, which an event sink stores while the
// test pumps messages. The library is registered once before the first test, and COM is started
// and ended around each one.
extern "C" const char* toolsTestPagesModule();

namespace {

std::string page(const std::string& name) {
  return std::string("res://") + toolsTestPagesModule() + "/" + name;
}

// The tag and the value are set together, because a reader of a VARIANT picks the member to read
// by vt.
VARIANT text(const std::string& value) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = value;
  return v;
}

// Tests the condition first, so one that already holds returns at once without dispatching
// anything. False means that the condition was still unmet after the deadline; callers assert on
// the result, so a hang becomes a test failure.
bool pumpUntil(const std::function<bool()>& done, int seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  MSG msg;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // With no handles this wakes on queued input or after 20 ms. The timeout matters for
    // conditions that change without a message to this thread: they are still tested about fifty
    // times a second.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  return true;
}

// A shown top-level window for a browser control.
HWND hostWindow(const char* title) {
  // A window class can be registered once per process under a name, and several tests come here.
  // The static keeps the first outcome, so later calls go straight to creating the window.
  static const bool registered = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = "LumoraToolsTestHost";
    return RegisterClassExW(&wc) != 0;
  }();
  if (!registered) return nullptr;
  HWND host = CreateWindowExW(0, "LumoraToolsTestHost", title, WS_OVERLAPPEDWINDOW, 0, 0, 640,
                              480, nullptr, nullptr, nullptr, nullptr);
  // Shown, so otherWindows counts it unless the caller passes it as the exception.
  if (host) ShowWindow(host, SW_SHOW);
  return host;
}

// A window that counts the WM_APP messages it was sent.
int appMessages = 0;
// Creates a window that is never shown. It can receive posted messages, yet otherWindows does not
// count it, so creating or destroying it leaves those counts alone.
HWND countingWindow() {
  static const bool registered = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = [](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
      // Counted when dispatched, not when posted: the count shows whether some message loop on
      // this thread has already run the message.
      if (message == WM_APP) ++appMessages;
      return DefWindowProcW(hwnd, message, wParam, lParam);
    };
    wc.lpszClassName = "LumoraToolsTestCounter";
    return RegisterClassExW(&wc) != 0;
  }();
  if (!registered) return nullptr;
  return CreateWindowExW(0, "LumoraToolsTestCounter", "counter", WS_OVERLAPPEDWINDOW, 0, 0, 100,
                         100, nullptr, nullptr, nullptr, nullptr);
}

// Keeps the latest title only. Pages report through it, so a test waits for a title that begins
// with an opening brace and passes over the ones set while loading.
struct Titles : html::WebBrowserEvents {
  std::string title;
  void TitleChange(const std::string& text) override { title = text; }
};

class Dialogs : public ::testing::Test {
 protected:
  // Comes before the first CoCreateInstance, which finds the classes through this registration.
  static void SetUpTestSuite() { ASSERT_TRUE(toolstest::registerLibrary(toolstest::library())); }
  // S_OK is asked for exactly: S_FALSE would mean that the thread was already initialised, so an
  // earlier test had left its CoUninitialize out.
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  // Runs after the test body has ended, when the interface pointers held in its locals have been
  // released.
  void TearDown() override { CoUninitialize(); }
};

// The tests that pass this look for 680 and 423 in the page's report, so a change of size here has
// to be made there too.
const char kOptions[] = "center: yes; resizable: no; dialogWidth: 680; dialogHeight: 423";

// A plain search in the JSON text, so the part must match its spacing and quoting exactly. It does
// not stop the test, and one run can list several missing parts.
void expectHas(const std::string& text, const std::string& part) {
  EXPECT_NE(text.find(part), std::string::npos) << part << " not in " << text;
}

// The visible top-level windows of this thread other than `except`.
int otherWindows(HWND except) {
  // Carries the exception and the counter through the LPARAM, since a lambda that is passed as a
  // callback can capture nothing.
  struct Count {
    HWND except;
    int n = 0;
  } count{except};
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND hwnd, LPARAM data) -> BOOL {
        auto* c = reinterpret_cast<Count*>(data);
        // Hidden windows and those with a parent are left out. With a host and one dialog visible,
        // passing the host gives 1, and passing nullptr gives 2.
        if (hwnd != c->except && IsWindowVisible(hwnd) && !GetParent(hwnd)) ++c->n;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&count));
  return count.n;
}

// Takes the arguments by value so that a braced list can be written at the call, and hands them on
// as a named vector.
HRESULT call(IUnknown* object, const char* name, WORD flags, std::vector<VARIANT> args,
             VARIANT* result) {
  return com::InvokeByName(object, name, flags, args, result);
}

}  // namespace

TEST_F(Dialogs, AProgramsModelessDialogHandsBackItsPagesWindowAndClosesThroughIt) {
  CComPtr<IQORDialog> dialog;
  ASSERT_EQ(CoCreateInstance(CLSID_QORDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IQORDialog,
                             reinterpret_cast<void**>(&dialog)),
            S_OK);
  HWND counter = countingWindow();
  ASSERT_NE(counter, nullptr);
  // Taken before the dialog exists; the later counts are compared with it, so windows already open
  // on the thread do not matter.
  const int before = otherWindows(nullptr);
  appMessages = 0;
  // Posted before the dialog is shown, so it is waiting in the queue for the whole time that the
  // call waits for its page.
  ASSERT_TRUE(PostMessageW(counter, WM_APP, 0, 0));
  CComPtr<IDispatch> window;
  ASSERT_EQ(dialog->showModelessDialog(page("modeless.htm"), VARIANT(), text("dialogWidth: 300; dialogHeight: 200"),
                                       &window.p),
            S_OK);
  ASSERT_TRUE(window);
  // The wait for the page left another window's message to the caller.
  EXPECT_EQ(appMessages, 0);
  EXPECT_TRUE(pumpUntil([&] { return appMessages == 1; }));
  DestroyWindow(counter);
  // The counter window was never part of the count, so the one more is the dialog alone.
  EXPECT_EQ(otherWindows(nullptr), before + 1);
  VARIANT document, title, external;
  // The object handed back answers as the page's window: its document and external are read by
  // name, as a script would read them.
  ASSERT_EQ(call(window, "document", DISPATCH_PROPERTYGET, {}, &document), S_OK);
  ASSERT_EQ(call(document.pdispVal, "title", DISPATCH_PROPERTYGET, {}, &title), S_OK);
  EXPECT_EQ(title.bstrVal, "modeless");
  // Open: the same object shows no second.
  CComPtr<IDispatch> second;
  EXPECT_EQ(dialog->showModelessDialog(page("modeless.htm"), VARIANT(), text(""), &second.p), E_FAIL);
  ASSERT_EQ(call(window, "external", DISPATCH_PROPERTYGET, {}, &external), S_OK);
  ASSERT_EQ(external.vt, VT_DISPATCH);
  // Gives up the program's own reference while the dialog is open. The close that follows
  // therefore has to work through the page's external object alone.
  dialog.Release();
  ASSERT_EQ(call(external.pdispVal, "close", DISPATCH_METHOD, {}, nullptr), S_OK);
  // The window may go a little after close returns, so the count is polled instead of being read
  // once.
  ASSERT_TRUE(pumpUntil([&] { return otherWindows(nullptr) == before; }));
  // Kept after its dialog closed: inert.
  EXPECT_EQ(call(external.pdispVal, "close", DISPATCH_METHOD, {}, nullptr), E_FAIL);
  // A page that does not load: no window, E_FAIL.
  CComPtr<IQORDialog> failing;
  ASSERT_EQ(CoCreateInstance(CLSID_QORDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IQORDialog,
                             reinterpret_cast<void**>(&failing)),
            S_OK);
  CComPtr<IDispatch> none;
  EXPECT_EQ(failing->showModelessDialog(page("nosuch.htm"), VARIANT(), text(""), &none.p), E_FAIL);
  EXPECT_FALSE(none);
  EXPECT_EQ(otherWindows(nullptr), before);
}

TEST_F(Dialogs, APagesModelessDialogCallsItsOpenerThroughItsArguments) {
  HWND host = hostWindow("modeless opener");
  ASSERT_NE(host, nullptr);
  {
    // The inner block ends the browser's life before DestroyWindow takes away the window it was
    // made in.
    html::WebBrowser browser(host, RECT{0, 0, 600, 400}, 1);
    Titles titles;
    browser.Advise(&titles);
    ASSERT_EQ(browser.Navigate(page("modelessopener.htm")), S_OK);
    // The first character tells a report from an ordinary title; the empty check comes first
    // because there may be no title yet.
    ASSERT_TRUE(pumpUntil([&] { return !titles.title.empty() && titles.title[0] == '{'; }))
        << titles.title;
    const std::string r = titles.title;
    expectHas(r, "\"title\":\"modeless\"");
    expectHas(r, "\"called\":\"the opener greets the dialog\"");
    // -2147467259 is E_FAIL, 0x80004005 read as a signed 32-bit number, which is how a script sees
    // it.
    expectHas(r, "\"missing\":-2147467259");
    // The host itself is passed as the exception, so zero means that the page's dialog has gone.
    ASSERT_TRUE(pumpUntil([&] { return otherWindows(host) == 0; }));
    VARIANT again;
    // The call into the script succeeds; the failure under test is the number the function
    // returns, so the two are checked separately.
    ASSERT_EQ(browser.CallScriptFunction("", "closeAgain", {}, &again), S_OK);
    EXPECT_EQ(again.vt, VT_I4);
    EXPECT_EQ(again.lVal, E_FAIL);
    // The sink was declared after the browser and is destroyed before it. Detaching it here keeps
    // the browser from calling an object that no longer exists.
    browser.Advise(nullptr);
  }
  DestroyWindow(host);
}

TEST_F(Dialogs, AProgramsModalDialogShowsThePageAndHandsBackItsResult) {
  CComPtr<IQORDialog> dialog;
  ASSERT_EQ(CoCreateInstance(CLSID_QORDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IQORDialog,
                             reinterpret_cast<void**>(&dialog)),
            S_OK);
  VARIANT result;
  // Returns only after the dialog has closed, so the result is complete here and no pumping is
  // needed.
  ASSERT_EQ(dialog->showModalDialog(page("dialog.htm"), text("from the program"), text(kOptions),
                                    &result),
            S_OK);
  ASSERT_EQ(result.vt, VT_BSTR);
  const std::string r = result.bstrVal;
  expectHas(r, "\"args\":\"from the program\"");
  // Width and height are the numbers asked for in kOptions, as the page reports them.
  expectHas(r, "\"width\":680");
  expectHas(r, "\"height\":423");
  expectHas(r, "\"title\":\"Query builder\"");
  // Closed: the same object shows another.
  VARIANT again;
  EXPECT_EQ(dialog->showModalDialog(page("dialog.htm"), text("again"), text(""), &again), S_OK);
  ASSERT_EQ(again.vt, VT_BSTR);
  expectHas(again.bstrVal, "\"args\":\"again\"");
}

TEST_F(Dialogs, TheCloseButtonEndsAModalDialogWithItsPagesLastReturnValue) {
  CComPtr<IQORDialog> dialog;
  ASSERT_EQ(CoCreateInstance(CLSID_QORDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IQORDialog,
                             reinterpret_cast<void**>(&dialog)),
            S_OK);
  // The page sets its result and stays; the user closes it.
  std::thread user([] {
    HWND shown = nullptr;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits for the title "lingering ready", not just for a window, so that the close does not
    // arrive before the page has got that far. It looks every 20 ms for at most 60 seconds.
    while (!(shown = FindWindowW(nullptr, "lingering ready")) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // What the window manager's close button sends; without a dialog
    // found, the same ends whatever is open, and the result tells.
    if (!shown) shown = FindWindowW(nullptr, "lingering");
    // Posted, not sent: this thread does not wait for the dialog's thread to handle the message.
    if (shown) PostMessageW(shown, WM_CLOSE, 0, 0);
  });
  VARIANT result;
  // The outcome is kept and asserted only after the join. An assertion that returned earlier would
  // destroy a joinable std::thread, which ends the process.
  const HRESULT hr = dialog->showModalDialog(page("lingering.htm"), VARIANT(),
                                             text("dialogWidth: 300; dialogHeight: 200"), &result);
  user.join();
  ASSERT_EQ(hr, S_OK);
  ASSERT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(std::string(result.bstrVal), "set by the page");
}

TEST_F(Dialogs, APagesModalDialogRunsInTheProgramHostingItsView) {
  HWND host = hostWindow("opener");
  ASSERT_NE(host, nullptr);
  {
    html::WebBrowser browser(host, RECT{0, 0, 600, 400}, 1);
    Titles titles;
    browser.Advise(&titles);
    ASSERT_EQ(browser.Navigate(page("opener.htm")), S_OK);
    ASSERT_TRUE(pumpUntil([&] { return !titles.title.empty() && titles.title[0] == '{'; }))
        << titles.title;
    const std::string r = titles.title;
    // The dialog's result is itself JSON and sits as a string inside the opener's JSON. Its quotes
    // are therefore escaped once more, and the text searched for contains the backslashes.
    expectHas(r, "\\\"args\\\":\\\"from the opener\\\"");
    expectHas(r, "\\\"width\\\":680");
    expectHas(r, "\\\"height\\\":423");
    browser.Advise(nullptr);
  }
  DestroyWindow(host);
}

TEST_F(Dialogs, APagesXmlDocumentComesBackWithWhatItsDialogAdded) {
  HWND host = hostWindow("xml opener");
  ASSERT_NE(host, nullptr);
  {
    html::WebBrowser browser(host, RECT{0, 0, 600, 400}, 1);
    Titles titles;
    browser.Advise(&titles);
    ASSERT_EQ(browser.Navigate(page("xmlopener.htm")), S_OK);
    ASSERT_TRUE(pumpUntil([&] { return !titles.title.empty() && titles.title[0] == '{'; }))
        << titles.title;
    // The whole report is compared, so an extra element, a lost one or a changed order of
    // attributes fails here.
    EXPECT_EQ(titles.title,
              "{\"result\":true,\"document\":\"<query-builder><term text=\\\"kestrel\\\"/>"
              "</query-builder>\"}");
    browser.Advise(nullptr);
  }
  DestroyWindow(host);
}

TEST_F(Dialogs, TheOpenDialogRefusesASecondWhileItsPageOpensOneAndItsSiteOutlivesItInert) {
  CComPtr<IQORDialog> dialog;
  ASSERT_EQ(CoCreateInstance(CLSID_QORDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IQORDialog,
                             reinterpret_cast<void**>(&dialog)),
            S_OK);
  // The dialog object goes to its own page as the argument, so that the page can call it while it
  // is still open.
  VARIANT self;
  self.vt = VT_DISPATCH;
  self.pdispVal = dialog.p;
  // A VARIANT holding VT_DISPATCH owns a reference by COM's rules, and the pointer was stored raw;
  // this adds the reference it stands for.
  dialog.p->AddRef();
  VARIANT result;
  ASSERT_EQ(dialog->showModalDialog(page("nested.htm"), self, text(""), &result), S_OK);
  ASSERT_EQ(result.vt, VT_ARRAY | VT_VARIANT);
  // Checked before the three elements are taken by reference, in the order of the page's external
  // object, the refused call's code and the inner dialog's result.
  ASSERT_EQ(result.parray->variants.size(), 3u);
  const VARIANT& site = result.parray->variants[0];
  const VARIANT& refused = result.parray->variants[1];
  const VARIANT& inner = result.parray->variants[2];
  EXPECT_EQ(refused.vt, VT_I4);
  EXPECT_EQ(refused.lVal, E_FAIL);
  ASSERT_EQ(inner.vt, VT_BSTR);
  expectHas(inner.bstrVal, "\"args\":\"inner\"");
  // The page's external object, kept after its dialog closed: inert.
  ASSERT_EQ(site.vt, VT_DISPATCH);
  // The object is a reference into result, which has to stay uncleared until these calls are done.
  std::vector<VARIANT> none;
  VARIANT value;
  EXPECT_EQ(com::InvokeByName(site.pdispVal, "returnValue", DISPATCH_PROPERTYGET, none, &value),
            E_FAIL);
  EXPECT_EQ(com::InvokeByName(site.pdispVal, "close", DISPATCH_METHOD, none, nullptr), E_FAIL);
}

// A result that is an object of the dialog's page reaches the caller; once
// that page is gone its calls fail, and the program goes on.
TEST_F(Dialogs, AReturnValueObjectFailsOnceItsPageIsGoneAndTheHostLivesOn) {
  CComPtr<IQORDialog> dialog;
  ASSERT_EQ(CoCreateInstance(CLSID_QORDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IQORDialog,
                             reinterpret_cast<void**>(&dialog)),
            S_OK);
  VARIANT result;
  ASSERT_EQ(dialog->showModalDialog(page("returnobject.htm"), VARIANT(),
                                    text("dialogWidth: 300; dialogHeight: 200"), &result),
            S_OK);
  ASSERT_EQ(result.vt, VT_DISPATCH);
  ASSERT_NE(result.pdispVal, nullptr);
  // The page's window is gone: its object answers no more.
  HRESULT hr = S_OK;
  // Polled because the page may still answer for a moment after the modal call has returned. Each
  // round overwrites hr, so it ends up holding the code of the first failed call.
  EXPECT_TRUE(pumpUntil([&] {
    VARIANT value;
    hr = call(result.pdispVal, "greet", DISPATCH_METHOD, {}, &value);
    return FAILED(hr);
  }, 30)) << std::hex << hr;
  VARIANT greeting;
  EXPECT_TRUE(FAILED(call(result.pdispVal, "greeting", DISPATCH_PROPERTYGET, {}, &greeting)));
  // The page's document or its process is gone; not a fault of the call.
  const std::vector<HRESULT> gone = {E_FAIL, RPC_E_DISCONNECTED, HRESULT(0x800706BE), HRESULT(0x800706BA)};
  // If the wait ran out, hr still holds a success code, which is not in the list, so this fails as
  // well.
  EXPECT_NE(std::find(gone.begin(), gone.end(), hr), gone.end()) << std::hex << hr;
  // Lets go of the dead page's object before the next dialog is shown.
  result.Clear();
  // The same object shows another dialog afterwards.
  VARIANT again;
  ASSERT_EQ(dialog->showModalDialog(page("dialog.htm"), text("after"), text(""), &again), S_OK);
  ASSERT_EQ(again.vt, VT_BSTR);
  expectHas(again.bstrVal, "\"args\":\"after\"");
}

TEST_F(Dialogs, PagesLoadTheLibrarysMailPicturesAndBlankPage) {
  // The library, loaded here, serves its resources to this program's views.
  CComPtr<IQORDialog> loaded;
  ASSERT_EQ(CoCreateInstance(CLSID_QORDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IQORDialog,
                             reinterpret_cast<void**>(&loaded)),
            S_OK);
  HWND host = hostWindow("pictures");
  ASSERT_NE(host, nullptr);
  {
    html::WebBrowser browser(host, RECT{0, 0, 600, 400}, 1);
    // Counts completions and errors besides keeping the title, because the blank page navigated to
    // later sends no report to wait for.
    struct Events : html::WebBrowserEvents {
      std::string title;
      int completes = 0;
      int errors = 0;
      void TitleChange(const std::string& text) override { title = text; }
      void DocumentComplete(const std::string&) override { ++completes; }
      void NavigateError(const std::string&, long) override { ++errors; }
    } events;
    browser.Advise(&events);
    // The library's path travels in the query, so the page can build addresses for pictures in a
    // module it does not otherwise know.
    ASSERT_EQ(browser.Navigate(page("pictures.htm") + "?" + toolstest::library()), S_OK);
    ASSERT_TRUE(pumpUntil([&] { return !events.title.empty() && events.title[0] == '{'; }))
        << events.title;
    // Each name must be reported with 16. The mixed case shows that the resources are found
    // whatever the case of the name.
    for (const char* name : {"message.gif", "MESSAGE-UNREAD.GIF", "MessageRead.gif",
                             "message-attach.GIF", "message-attach-unread.gif"})
      expectHas(events.title, "\"" + std::string(name) + "\":16");
    // The pop-ups' first page.
    events.completes = 0;
    ASSERT_EQ(browser.Navigate("res://" + toolstest::library() + "/blank.htm"), S_OK);
    // An error ends the wait too, so a page that cannot be loaded fails at the check below instead
    // of after a minute.
    ASSERT_TRUE(pumpUntil([&] { return events.completes > 0 || events.errors > 0; }));
    // The error count is never reset, so this covers both navigations.
    EXPECT_EQ(events.errors, 0);
    EXPECT_EQ(browser.LocationName(), "");
    browser.Advise(nullptr);
  }
  DestroyWindow(host);
}

TEST_F(Dialogs, APagesCookieObjectWorksOnTheViewsCookies) {
  // Guards the header text, which the server's handler writes and the test reads. Both are
  // declared before the server and so outlive it.
  std::mutex mutex;
  std::string sent;
  httptest::HttpServer server([&](const httptest::HttpRequest& request) {
    httptest::HttpAnswer answer;
    answer.contentType = "text/html";
    if (request.path == "/set") {
      // Two cookies differing in HttpOnly: a script may see sess but must not see hidden.
      answer.headers = {{"Set-Cookie", "sess=1; Path=/"},
                        {"Set-Cookie", "hidden=2; Path=/; HttpOnly"}};
    } else if (request.path == "/pic.gif") {
      std::lock_guard<std::mutex> hold(mutex);
      // The request matters only for the cookies it carries, so a 404 without a picture is answer
      // enough.
      sent = request.header("Cookie");
      answer.status = 404;
    }
    return answer;
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  HWND host = hostWindow("cookies");
  ASSERT_NE(host, nullptr);
  {
    html::WebBrowser browser(host, RECT{0, 0, 600, 400}, 1);
    Titles titles;
    browser.Advise(&titles);
    // The server's address, with the port it was given, reaches the page in the query.
    ASSERT_EQ(browser.Navigate(page("cookies.htm") + "?" + base), S_OK);
    ASSERT_TRUE(pumpUntil([&] { return !titles.title.empty() && titles.title[0] == '{'; }))
        << titles.title;
    browser.Advise(nullptr);
    {
      // Nothing waits for the picture's request separately: the page has to send its report after
      // that request for the text to be filled here.
      std::lock_guard<std::mutex> hold(mutex);
      expectHas(sent, "sid=abc");
    }
    expectHas(titles.title, "sid=abc");
    expectHas(titles.title, "sess=1");
    // The name alone is searched for, so neither the cookie nor a trace of its value's pair may
    // appear in the report.
    EXPECT_EQ(titles.title.find("hidden"), std::string::npos) << titles.title;
  }
  DestroyWindow(host);
}
