// Keys typed by XTest into a browser control hosted in a template dialog,
// on a display of the test's own.
#include "platform/html/browser.h"
#include "platform/ui/dialog.h"

#include "htmltest.h"
#include "platform/ui/tests/xinput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

using htmltest::page;
using htmltest::pumpUntil;

constexpr int kBrowserItem = 100;

struct DialogState {
  int ended = -1;
};

INT_PTR dialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrW(dialog, DWLP_USER, lParam);
    return TRUE;
  }
  if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    reinterpret_cast<DialogState*>(GetWindowLongPtrW(dialog, DWLP_USER))->ended = LOWORD(wParam);
    return TRUE;
  }
  return FALSE;
}

DialogTemplate browserDialog() {
  DialogTemplate t;
  t.style = WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_SETFONT;
  t.x = 20;
  t.y = 20;
  t.cx = 200;
  t.cy = 120;
  t.fontName = "MS Sans Serif";
  t.fontSize = 8;
  t.items = {{html::kBrowserWindowClass, kBrowserItem, "", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0, 0,
              200, 120}};
  return t;
}

}  // namespace

// Letters, Enter and Tab are the page's; Escape is the dialog's cancel and
// never reaches the page.
TEST(BrowserKeys, KeysTypedIntoADialogsViewReachThePageAndEscapeCancels) {
  ASSERT_TRUE(html::RegisterBrowserWindowClass());
  DialogState state;
  const DialogTemplate tmpl = browserDialog();
  HWND dialog = CreateDialogIndirectParamW(nullptr, &tmpl, nullptr, &dialogProc, LPARAM(&state));
  ASSERT_NE(dialog, nullptr);
  ShowWindow(dialog, SW_SHOW);
  HWND view = GetDlgItem(dialog, kBrowserItem);
  html::WebBrowser* browser = html::BrowserOfWindow(view);
  ASSERT_NE(browser, nullptr);
  htmltest::Recorder events;
  browser->Advise(&events);
  ASSERT_EQ(browser->Navigate(page("keys.htm")), S_OK);
  ASSERT_TRUE(pumpUntil([&] { return events.completes > 0 && events.title == "keys"; }));

  uitest::XInput input;
  ASSERT_TRUE(input.ok());
  ASSERT_TRUE(input.pointAt(view));
  input.clickOn(view);
  input.type("ab");
  EXPECT_TRUE(pumpUntil([&] { return events.title == "keys:a,b,"; }, 20)) << events.title;
  input.key(XK_Return);
  input.key(XK_Tab);
  EXPECT_TRUE(pumpUntil([&] { return events.title == "keys:a,b,Enter,Tab,"; }, 20)) << events.title;
  EXPECT_EQ(state.ended, -1) << "Enter reached the dialog";
  input.key(XK_Escape);
  EXPECT_TRUE(pumpUntil([&] { return state.ended == IDCANCEL; }, 20)) << events.title;
  // The page's title after a later key shows whether Escape reached it.
  input.key(XK_c);
  EXPECT_TRUE(pumpUntil([&] { return events.title.find(",c,") != std::string::npos; }, 20));
  EXPECT_EQ(events.title, "keys:a,b,Enter,Tab,c,");
  browser->Advise(nullptr);
  DestroyWindow(dialog);
}

namespace {

// The page's title, readable from the driving thread.
struct TitleSink : html::WebBrowserEvents {
  std::mutex m;
  std::string title;
  void TitleChange(const std::string& text) override {
    std::lock_guard hold(m);
    title = text;
  }
  std::string read() {
    std::lock_guard hold(m);
    return title;
  }
};

TitleSink* gModalSink = nullptr;
std::atomic<HWND> gModal{nullptr};

INT_PTR modalProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_INITDIALOG) {
    gModal = dialog;
    html::WebBrowser* browser = html::BrowserOfWindow(GetDlgItem(dialog, kBrowserItem));
    if (!browser) {
      EndDialog(dialog, -2);
      return TRUE;
    }
    browser->Advise(gModalSink);
    browser->Navigate(page("keys.htm"));
    return TRUE;
  }
  if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    // Enter is swallowed as the HTML dialog does; Escape ends it.
    if (LOWORD(wParam) == IDCANCEL) {
      if (auto* b = html::BrowserOfWindow(GetDlgItem(dialog, kBrowserItem))) b->Advise(nullptr);
      EndDialog(dialog, IDCANCEL);
    }
    return TRUE;
  }
  return FALSE;
}

}  // namespace

// The same through a modal dialog over a disabled owner, typed from
// another thread while the dialog's loop runs.
TEST(BrowserKeys, AModalDialogsPageHearsItsKeysAndEscapeEndsIt) {
  ASSERT_TRUE(html::RegisterBrowserWindowClass());
  HWND owner = htmltest::hostWindow(300, 200);
  ASSERT_NE(owner, nullptr);
  TitleSink sink;
  gModalSink = &sink;
  gModal = nullptr;
  std::thread driver([&] {
    [&] {
      uitest::XInput input;
      ASSERT_TRUE(input.ok());
      ASSERT_TRUE(uitest::waitFor([&] { return sink.read() == "keys"; }, 30));
      HWND view = GetDlgItem(gModal.load(), kBrowserItem);
      ASSERT_TRUE(input.pointAt(view));
      input.clickOn(view);
      input.type("x");
      input.key(XK_Return);
      EXPECT_TRUE(uitest::waitFor([&] { return sink.read() == "keys:x,Enter,"; }, 20)) << sink.read();
      input.key(XK_Escape);
    }();
    // A drive that failed half-way leaves the dialog up: end it, so the
    // test reports its failure instead of waiting for its time-out.
    HWND dialog = gModal.load();
    if (dialog && !uitest::waitFor([&] { return !IsWindow(dialog); }, 20)) {
      ADD_FAILURE() << "the dialog was still up after the drive; ended";
      PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    }
  });
  const DialogTemplate tmpl = browserDialog();
  const INT_PTR result = DialogBoxIndirectParamW(nullptr, &tmpl, owner, &modalProc, 0);
  driver.join();
  gModalSink = nullptr;
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_EQ(sink.read(), "keys:x,Enter,");
  DestroyWindow(owner);
}
