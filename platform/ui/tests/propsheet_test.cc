// Property sheets and wizards under Xvfb: pages that skip themselves, a
// page that will not let go, Apply and Cancel, driven by clicks on the
// sheet's buttons.
#include "platform/ui/commctrl.h"

#include "uitest.h"
#include "xinput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

constexpr int kPageIds[] = {501, 502, 503};
constexpr int kEdit = 10;

// How each page answers, and what they were told; a page knows its index
// by its PROPSHEETPAGE's lParam.
struct Script {
  std::mutex m;
  LRESULT setActive[3] = {0, 0, 0};
  int vetoKillActive = 0;  // PSN_KILLACTIVE answers 1 this many times (any page)
  LRESULT applyAnswer = PSNRET_NOERROR;
  std::vector<std::string> log;
  std::atomic<HWND> sheet{nullptr};
  std::atomic<HWND> pages[3] = {nullptr, nullptr, nullptr};
  // Run on the sheet's thread when a page is told PSN_WIZNEXT.
  std::function<void()> onWizNext;
};
Script* gScript = nullptr;

const char* codeName(UINT code) {
  switch (code) {
    case PSN_SETACTIVE: return "setactive";
    case PSN_KILLACTIVE: return "killactive";
    case PSN_APPLY: return "apply";
    case PSN_RESET: return "reset";
    case PSN_WIZNEXT: return "wiznext";
    case PSN_WIZBACK: return "wizback";
    case PSN_WIZFINISH: return "wizfinish";
    case PSN_QUERYCANCEL: return "querycancel";
    default: return "other";
  }
}

INT_PTR pageProc(HWND page, UINT message, WPARAM, LPARAM lParam) {
  Script& s = *gScript;
  if (message == WM_INITDIALOG) {
    const int index = int(reinterpret_cast<PROPSHEETPAGEW*>(lParam)->lParam);
    SetWindowLongPtrW(page, DWLP_USER, index);
    s.pages[index] = page;
    s.sheet = GetParent(page);
    return TRUE;
  }
  if (message != WM_NOTIFY) return FALSE;
  auto* hdr = reinterpret_cast<NMHDR*>(lParam);
  const int index = int(GetWindowLongPtrW(page, DWLP_USER));
  std::lock_guard hold(s.m);
  s.log.push_back(std::to_string(index) + ":" + codeName(hdr->code));
  LRESULT answer = 0;
  switch (hdr->code) {
    case PSN_SETACTIVE:
      answer = s.setActive[index];
      if (answer == 0) PropSheet_SetWizButtons(hdr->hwndFrom, (index ? PSWIZB_BACK : 0) | (index == 2 ? PSWIZB_FINISH : PSWIZB_NEXT));
      break;
    case PSN_KILLACTIVE:
      if (s.vetoKillActive > 0) {
        --s.vetoKillActive;
        answer = TRUE;
      }
      break;
    case PSN_APPLY:
      answer = s.applyAnswer;
      break;
    case PSN_WIZNEXT:
      if (s.onWizNext) s.onWizNext();
      break;
    default:
      break;
  }
  SetWindowLongPtrW(page, DWLP_MSGRESULT, answer);
  return TRUE;
}

DialogTemplate pageTemplate(const char* title) {
  DialogTemplate t;
  t.title = title;
  t.style = WS_CHILD | DS_CONTROL;
  t.cx = 180;
  t.cy = 80;
  t.items = {{"Static", IDC_STATIC, title, SS_LEFT, 7, 7, 160, 8},
             {"Edit", kEdit, "", WS_BORDER | WS_TABSTOP, 7, 20, 160, 14}};
  return t;
}

class SheetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gScript = &script_;
    const char* titles[] = {"Welcome", "Options", "Ready"};
    for (int i = 0; i < 3; ++i) {
      RegisterDialogTemplate(nullptr, kPageIds[i], pageTemplate(titles[i]));
      PROPSHEETPAGEW page;
      page.pszTemplate = MAKEINTRESOURCEW(kPageIds[i]);
      page.pfnDlgProc = &pageProc;
      page.lParam = i;
      pages_[i] = page;
    }
  }
  void TearDown() override { gScript = nullptr; }

  // Runs the sheet on this thread while `drive` clicks from another.
  INT_PTR run(DWORD flags, const std::function<void(uitest::XInput&, HWND)>& drive) {
    PROPSHEETHEADERW header;
    header.dwFlags = PSH_PROPSHEETPAGE | flags;
    header.pszCaption = "Lumora Setup";
    header.nPages = 3;
    header.ppsp = pages_;
    std::thread driver([&] {
      [&] {
        ASSERT_TRUE(uitest::waitFor([&] { return script_.sheet.load() && IsWindowVisible(script_.sheet); }));
        uitest::XInput x;
        ASSERT_TRUE(x.ok());
        ASSERT_TRUE(x.pointAt(script_.sheet));
        drive(x, script_.sheet);
      }();
      // A drive that failed half-way leaves the sheet up: cancel it, so the
      // test reports its failure instead of waiting for its time-out.
      HWND sheet = script_.sheet.load();
      if (sheet && !uitest::waitFor([&] { return !IsWindow(sheet); }, 20)) {
        ADD_FAILURE() << "the sheet was still up after the drive; cancelled";
        PostMessageW(sheet, PSM_PRESSBUTTON, PSBTN_CANCEL, 0);
      }
    });
    const INT_PTR r = PropertySheetW(&header);
    driver.join();
    return r;
  }
  HWND current(HWND sheet) { return PropSheet_GetCurrentPageHwnd(sheet); }
  bool showing(HWND sheet, int index) {
    return current(sheet) == script_.pages[index].load() && IsWindowVisible(script_.pages[index]);
  }
  void clickButton(uitest::XInput& x, HWND sheet, int id) {
    HWND b = GetDlgItem(sheet, id);
    ASSERT_TRUE(uitest::waitFor([&] { return IsWindowVisible(b) && IsWindowEnabled(b); }));
    // The sheet's thread has shown the button; its loop must also have sent
    // that to the display, or a press lands on the button it replaces (Finish
    // takes Next's place).
    ASSERT_TRUE(x.settled());
    x.clickOn(b);
  }

  Script script_;
  PROPSHEETPAGEW pages_[3];
};

TEST_F(SheetTest, AWizardSkipsAPageThatAnswersMinusOneBothWays) {
  script_.setActive[1] = -1;
  const INT_PTR r = run(PSH_WIZARD97, [&](uitest::XInput& x, HWND sheet) {
    ASSERT_TRUE(uitest::waitFor([&] { return showing(sheet, 0); }));
    clickButton(x, sheet, ID_WIZNEXT);
    ASSERT_TRUE(uitest::waitFor([&] { return showing(sheet, 2); }));
    clickButton(x, sheet, ID_WIZBACK);
    ASSERT_TRUE(uitest::waitFor([&] { return showing(sheet, 0); }));
    clickButton(x, sheet, ID_WIZNEXT);
    ASSERT_TRUE(uitest::waitFor([&] { return showing(sheet, 2); }));
    clickButton(x, sheet, ID_WIZFINISH);
  });
  EXPECT_EQ(r, 1);
  std::lock_guard hold(script_.m);
  const std::vector<std::string> want = {
      "0:setactive",
      "0:wiznext", "0:killactive", "1:setactive", "2:setactive",
      "2:wizback", "2:killactive", "1:setactive", "0:setactive",
      "0:wiznext", "0:killactive", "1:setactive", "2:setactive",
      "2:wizfinish"};
  EXPECT_EQ(script_.log, want);
}

TEST_F(SheetTest, AVetoingKillActiveKeepsThePage) {
  const INT_PTR r = run(PSH_WIZARD97, [&](uitest::XInput& x, HWND sheet) {
    ASSERT_TRUE(uitest::waitFor([&] { return showing(sheet, 0); }));
    {
      std::lock_guard hold(script_.m);
      script_.vetoKillActive = 1;
    }
    clickButton(x, sheet, ID_WIZNEXT);
    ASSERT_TRUE(uitest::waitFor([&] {
      std::lock_guard hold(script_.m);
      return script_.vetoKillActive == 0;
    }));
    // Still the first page; the next click goes through.
    EXPECT_TRUE(showing(sheet, 0));
    clickButton(x, sheet, ID_WIZNEXT);
    ASSERT_TRUE(uitest::waitFor([&] { return showing(sheet, 1); }));
    clickButton(x, sheet, IDCANCEL);
  });
  EXPECT_EQ(r, 0);
  std::lock_guard hold(script_.m);
  EXPECT_EQ(std::count(script_.log.begin(), script_.log.end(), "1:setactive"), 1);
  EXPECT_EQ(script_.log.back(), "1:reset");
}

TEST_F(SheetTest, APropertySheetAppliesEveryMadePageOnOk) {
  const INT_PTR r = run(PSH_NOAPPLYNOW, [&](uitest::XInput& x, HWND sheet) {
    ASSERT_TRUE(uitest::waitFor([&] { return showing(sheet, 0); }));
    EXPECT_EQ(GetDlgItem(sheet, ID_APPLY_NOW), nullptr);
    HWND tab = PropSheet_GetTabControl(sheet);
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(SendMessageW(tab, TCM_GETITEMCOUNT, 0, 0), 3);
    EXPECT_TRUE(PropSheet_SetCurSel(sheet, nullptr, 2));
    ASSERT_TRUE(uitest::waitFor([&] { return showing(sheet, 2); }));
    clickButton(x, sheet, IDOK);
  });
  EXPECT_EQ(r, 1);
  std::lock_guard hold(script_.m);
  // Page 1 was never shown, so it was never made and is not applied.
  const std::vector<std::string> want = {"0:setactive", "0:killactive", "2:setactive", "2:killactive",
                                         "0:apply",     "2:apply"};
  EXPECT_EQ(script_.log, want);
}

TEST_F(SheetTest, ARefusedApplyKeepsTheSheetOpen) {
  script_.applyAnswer = PSNRET_INVALID_NOCHANGEPAGE;
  const INT_PTR r = run(0, [&](uitest::XInput& x, HWND sheet) {
    ASSERT_TRUE(uitest::waitFor([&] { return showing(sheet, 0); }));
    clickButton(x, sheet, IDOK);
    ASSERT_TRUE(uitest::waitFor([&] {
      std::lock_guard hold(script_.m);
      return !script_.log.empty() && script_.log.back() == "0:apply";
    }));
    EXPECT_TRUE(IsWindowVisible(sheet));
    clickButton(x, sheet, IDCANCEL);
  });
  EXPECT_EQ(r, 0);
}

// Tab walks into the shown page's controls in their place among the
// sheet's own, and out again to the sheet's buttons.
TEST_F(SheetTest, TabReachesTheShownPagesControlsAndLeavesThem) {
  const INT_PTR r = run(0, [&](uitest::XInput& x, HWND sheet) {
    ASSERT_TRUE(uitest::waitFor([&] { return showing(sheet, 0); }));
    HWND edit = GetDlgItem(script_.pages[0], kEdit);
    ASSERT_NE(edit, nullptr);
    bool reached = false;
    for (int i = 0; i < 8 && !reached; ++i) {
      x.key(XK_Tab);
      ASSERT_TRUE(x.settled());
      reached = GetFocus() == edit;
    }
    ASSERT_TRUE(reached) << "Tab never reached the page's edit";
    x.key(XK_Tab);
    ASSERT_TRUE(x.settled());
    HWND after = GetFocus();
    EXPECT_NE(after, edit);
    EXPECT_EQ(GetParent(after), sheet) << "the next stop is the sheet's own";
    clickButton(x, sheet, IDCANCEL);
  });
  EXPECT_EQ(r, 0);
}

// A user who clicks twice where Next is, the second time while the sheet
// still turns the page, presses the Finish that took Next's place: the
// second click waits in the queue behind the first, as a busy sheet
// leaves it.
TEST_F(SheetTest, AClickQueuedBehindNextPressesTheFinishInItsPlace) {
  std::atomic<bool> queued{false};
  const INT_PTR r = run(PSH_WIZARD97, [&](uitest::XInput& x, HWND sheet) {
    ASSERT_TRUE(uitest::waitFor([&] { return showing(sheet, 0); }));
    clickButton(x, sheet, ID_WIZNEXT);
    ASSERT_TRUE(uitest::waitFor([&] { return showing(sheet, 1); }));
    {
      // The sheet's thread holds the first click's page turn until the
      // second click is on the display's queue.
      std::lock_guard hold(script_.m);
      script_.onWizNext = [&] { uitest::waitFor([&] { return queued.load(); }); };
    }
    RECT next;
    ASSERT_TRUE(GetWindowRect(GetDlgItem(sheet, ID_WIZNEXT), &next));
    ASSERT_TRUE(x.settled());
    const int cx = (next.left + next.right) / 2, cy = (next.top + next.bottom) / 2;
    x.click(cx, cy);
    x.click(cx, cy);
    queued = true;
  });
  EXPECT_EQ(r, 1);
  std::lock_guard hold(script_.m);
  ASSERT_FALSE(script_.log.empty());
  EXPECT_EQ(script_.log.back(), "2:wizfinish");
}

}  // namespace
