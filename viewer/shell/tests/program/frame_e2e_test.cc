// The road of one search in the viewer's main frame under real WebKit: a
// catalog in the content index, the real broker and settings server, and
// a frame made as the start-up makes it. A query typed into the "Find"
// box through XTest runs as a search; the status bar tells its progress
// and the "view" frame shows the documents that match.
#include "frametest.h"
#include "session.h"
#include "viewtest.h"
#include "shownmenu.h"
#include "xinput.h"

#include "msidxs_fixture.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/ui/animate.h"
#include "platform/ui/commbars.h"
#include "platform/ui/superclass.h"
#include "viewer/panes/viewchannel.h"
#include "viewer/panes/viewclientwindow.h"
#include "viewer/search/searchmodel.h"
#include "viewer/search/streammediator.h"
#include "viewer/shell/program/statusbar.h"
#include "viewer/view/lumoraview.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

namespace fs = std::filesystem;

namespace {

const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

// Every document holds "fixture"; every fourth also "report".
constexpr int kDocuments = 24;

// A stand-in of the tray program's window, which hears of the frame.
std::vector<UINT> gTrayHeard;

LRESULT trayProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_USER + 305 || message == WM_USER + 306) gTrayHeard.push_back(message);
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

std::string partText(HWND bar, int part) {
  char text[512] = {};
  SendMessageW(bar, SB_GETTEXT, WPARAM(part), LPARAM(text));
  return text;
}

class FrameTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    const std::string root = bustest::SessionEnvironment::root();
    fs::create_directories(root + "/catalogs");
    catalog_ = new msxtest::Catalog(viewtest::kLocalCatalog, root + "/catalogs/frame");
    catalog_->cacheSystemProperties();
    const int64_t now = (int64_t(time(nullptr)) + 11644473600LL) * 10000000LL;
    for (int i = 1; i <= kDocuments; ++i) {
      msxtest::Document d;
      d.path = root + "/fixture/doc" + std::to_string(i) + ".txt";
      d.write = now - int64_t(i) * 86400 * 10000000LL;
      d.contents = "fixture document number" + std::to_string(i);
      if (i % 4 == 0) d.contents += " report";
      d.values = {msxtest::text(msxtest::kLumoraSet, 3, "text/plain"),
                  msxtest::text(msxtest::kLumoraSet, 11, "Document " + std::to_string(i))};
      catalog_->add(d);
    }
  }
  static void TearDownTestSuite() {
    if (tray_) DestroyWindow(tray_);
    delete catalog_;
    CoUninitialize();
  }

  void SetUp() override {
    if (!tray_) {
      WNDCLASSEXW wc;
      wc.lpfnWndProc = &trayProc;
      wc.lpszClassName = "FrameTestTray";
      ASSERT_NE(RegisterClassExW(&wc), 0);
      tray_ = CreateWindowExW(0, "FrameTestTray", "Lumora TrayUI", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                              nullptr, nullptr);
      ASSERT_NE(tray_, nullptr);
      AcceptFromOtherPrograms(tray_, {WM_USER + 305, WM_USER + 306});
    }
    gTrayHeard.clear();
    ASSERT_EQ(CComObject<CApplication>::CreateInstance(&app_), S_OK);
    app_->AddRef();
    ASSERT_NE(app_->m_hWnd, nullptr);
    ASSERT_EQ(_Module.mainWindow, app_->m_hWnd);
    ASSERT_EQ(app_->put_visible(VARIANT_TRUE), S_OK);
    ASSERT_TRUE(loop_.pumpUntil([&] { return app_->startupDone(); })) << "the frameset never loaded";
    browser_ = app_->getView()->getWebBrowser();
    ASSERT_TRUE(loop_.pumpUntil([&] {
      return viewtest::evaluate(browser_, "view", "typeof newOrder == 'function' && document.readyState") ==
             "complete";
    }));
  }
  void TearDown() override {
    if (!app_) return;
    if (app_->m_hWnd) app_->quit();
    loop_.pumpUntil([&] { return app_->m_hWnd == nullptr; }, 20);
    app_->Release();
  }

  // The start-up's own search shows the "Query Status" window while it
  // runs; that window, new and active, takes the keyboard, and it closes a
  // second after the search's end. Keys meant for the frame wait for that.
  bool startupSearchIsOver() {
    return loop_.pumpUntil([&] {
      return viewtest::evaluate(browser_, "",
                                "order !== null && order.status == 2 && statusWindow === null &&"
                                " closeStatusTimerId === undefined") == "true" &&
             FindWindowW(nullptr, "Query Status") == nullptr;
    });
  }
  std::string view(const std::string& script) { return viewtest::evaluate(browser_, "view", script); }
  std::string visibleTitles() {
    return view(
        "Array.from(document.querySelectorAll('lumora-card')).filter(c => c.doc)"
        ".sort((a, b) => a.index - b.index).map(c => c.querySelector('.cardTitle').textContent)"
        ".join('|')");
  }
  HWND statusBar() const { return app_->getStatusBar()->m_hWnd; }

  static msxtest::Catalog* catalog_;
  static HWND tray_;
  frametest::ProgramLoop loop_;
  CComObject<CApplication>* app_ = nullptr;
  html::WebBrowser* browser_ = nullptr;
};

msxtest::Catalog* FrameTest::catalog_ = nullptr;
HWND FrameTest::tray_ = nullptr;

}  // namespace

TEST_F(FrameTest, TheFrameHasItsBarsAndTheViewInItsClientWindow) {
  char name[64] = {};
  GetClassNameW(app_->m_hWnd, name, sizeof name);
  EXPECT_STREQ(name, "BrevimarkLumoraAdvancedViewer");
  EXPECT_EQ(GetParent(app_->getCommandBar()), app_->getRebar());
  EXPECT_EQ(SendMessageW(app_->getRebar(), RB_GETBANDCOUNT, 0, 0), 4);
  EXPECT_EQ(GetParent(app_->getQueryWindow().m_hWnd), app_->getRebar());
  EXPECT_EQ(GetParent(app_->getView()->getViewWindow()), app_->getClientWindow()->m_hWnd);
  // The client window lies between the bars; the channel bar takes its
  // left 27 pixels and the view the rest.
  ASSERT_NE(app_->getChannelBar(), nullptr);
  EXPECT_EQ(GetParent(app_->getChannelBar()->m_hWnd), app_->getClientWindow()->m_hWnd);
  RECT rebar, bar, client, viewRect, channels;
  GetWindowRect(app_->getRebar(), &rebar);
  GetWindowRect(statusBar(), &bar);
  GetWindowRect(app_->getClientWindow()->m_hWnd, &client);
  GetWindowRect(app_->getView()->getViewWindow(), &viewRect);
  GetWindowRect(app_->getChannelBar()->m_hWnd, &channels);
  EXPECT_EQ(client.top, rebar.bottom);
  EXPECT_EQ(client.bottom, bar.top);
  EXPECT_EQ(channels.left, client.left);
  EXPECT_EQ(channels.right, client.left + 27);
  EXPECT_EQ(viewRect.left, client.left + 27);
  EXPECT_EQ(viewRect.right, client.right);
  EXPECT_EQ(viewRect.bottom - viewRect.top, client.bottom - client.top);
  // The filter drop-downs exist, hidden, from the frame's creation.
  EXPECT_TRUE(IsWindow(app_->getDocumentFilters().m_hWnd));
  EXPECT_FALSE(IsWindowVisible(app_->getDocumentFilters().m_hWnd));
  EXPECT_TRUE(IsWindow(app_->getDateFilters().m_hWnd));
}

TEST_F(FrameTest, AQueryTypedIntoTheBoxRunsAndShowsItsDocuments) {
  ASSERT_TRUE(startupSearchIsOver()) << viewtest::evaluate(browser_, "", "order && order.status");
  uitest::XInput input;
  ASSERT_TRUE(input.ok());
  HWND edit = app_->getQueryWindow().getEditWindow();
  RECT er{}, fr{};
  GetWindowRect(edit, &er);
  GetWindowRect(app_->m_hWnd, &fr);
  ASSERT_TRUE(input.pointAt(edit)) << er.left << "," << er.top << "," << er.right << "," << er.bottom << " in "
                                   << fr.left << "," << fr.top << "," << fr.right << "," << fr.bottom
                                   << " visible " << IsWindowVisible(app_->m_hWnd);
  ::SetFocus(edit);
  ASSERT_TRUE(loop_.pumpUntil([&] { return GetFocus() == edit; }, 10));
  input.type("report");
  ASSERT_TRUE(loop_.pumpUntil([&] { return app_->getQueryWindow().getQueryText() == "report"; }, 10));

  // What the searches and the mediator did, in order, told when the wait fails.
  struct Journal : CSearchEventReceiver, CMediatorEventReceiver {
    std::string lines;
    std::function<void(int)> seen;
    void onSearch(int, int saved, bool, bool, CLumoraStream& stream) override {
      lines += "search '" + stream.getQueryText() + "' saved " + std::to_string(saved) + "\n";
    }
    void onStatus(int code, std::string text, CSearchStatusInfo& status) override {
      lines += std::to_string(code) + " " + text + " '" + status.queryText + "' " +
               std::to_string(status.documentCount) + "\n";
      if (seen) seen(code);
    }
  } journal;
  CStreamMediator* mediator = app_->getView()->getMediator();
  app_->getSearchModel()->hookSearchEvent(static_cast<CSearchEventReceiver*>(&journal),
                                          &CSearchEventReceiver::onSearch);
  mediator->hookStatusEvent(&journal, &CMediatorEventReceiver::onStatus);
  struct Unhook {
    std::function<void()> undo;
    ~Unhook() { undo(); }
  } unhook{[&] {
    app_->getSearchModel()->unhookSearchEvent(&journal);
    mediator->unhookStatusEvent(&journal);
  }};

  HWND spinner = app_->getStatusBar()->getAnimation();
  bool sawSearching = false, spinnerRan = false;
  auto look = [&] {
    if (partText(statusBar(), 0) == " Searching...") {
      sawSearching = true;
      spinnerRan = spinnerRan || (SendMessageW(spinner, ACM_ISPLAYING, 0, 0) && IsWindowVisible(spinner));
    }
  };
  // A search may start and end between two looks of the wait below. The
  // journal, hooked after the status bar, hears each status before it:
  // when the search ends the bar still shows what the search showed.
  journal.seen = [&](int code) {
    if (code == 200) look();
  };
  const std::string found = " " + std::to_string(kDocuments / 4) + " documents found.";
  input.key(XK_Return);
  ASSERT_TRUE(loop_.pumpUntil([&] {
    look();
    return partText(statusBar(), 0) == found;
  })) << partText(statusBar(), 0) << "; box '" << app_->getQueryWindow().getQueryText() << "', focus "
      << (GetFocus() == edit ? "in the box" : "elsewhere") << "; since Enter:\n"
      << journal.lines;
  EXPECT_TRUE(sawSearching);
  EXPECT_TRUE(spinnerRan);
  EXPECT_FALSE(SendMessageW(spinner, ACM_ISPLAYING, 0, 0));
  EXPECT_FALSE(IsWindowVisible(spinner));
  EXPECT_EQ(partText(statusBar(), 1), " report");
  // Enter empties the box; the key itself never reached the control.
  EXPECT_EQ(app_->getQueryWindow().getQueryText(), "");
  EXPECT_EQ(app_->getStatusBar()->getIcon(), CStatusBar::kNoIcon);

  std::string expected;
  for (int i = 4; i <= kDocuments; i += 4) expected += (expected.empty() ? "" : "|") + ("Document " + std::to_string(i));
  EXPECT_TRUE(loop_.pumpUntil([&] { return visibleTitles() == expected; }, 30)) << visibleTitles();
}

TEST_F(FrameTest, AltDPutsTheFocusIntoTheBox) {
  // A window of the frame's own that holds the focus and hears keys.
  static const bool registered = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = "FrameTestPane";
    return RegisterClassExW(&wc) != 0;
  }();
  ASSERT_TRUE(registered);
  HWND pane = CreateWindowExW(0, "FrameTestPane", nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 60, 20,
                              app_->getClientWindow()->m_hWnd, nullptr, nullptr, nullptr);
  ASSERT_NE(pane, nullptr);
  ASSERT_TRUE(startupSearchIsOver()) << viewtest::evaluate(browser_, "", "order && order.status");
  uitest::XInput input;
  ASSERT_TRUE(input.ok());
  ASSERT_TRUE(input.pointAt(statusBar()));
  ASSERT_TRUE(loop_.pumpUntil([&] {
    if (GetFocus() != pane) ::SetFocus(pane);
    return GetFocus() == pane;
  }, 10));
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Alt_L), 1, 0);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_d), 1, 0);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_d), 0, 0);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Alt_L), 0, 0);
  XSync(d, 0);
  XCloseDisplay(d);
  EXPECT_TRUE(loop_.pumpUntil([&] { return GetFocus() == app_->getQueryWindow().getEditWindow(); }, 10));
  DestroyWindow(pane);
}

// While the user moves through the frame's menus the status bar shows the
// highlighted command's prompt in its simple mode (the File menu is the
// view's menu for its documents, shown from the command bar); its parts
// come back as the menu closes.
TEST_F(FrameTest, TheMenusShowTheHighlightedCommandsPromptInTheStatusBar) {
  ASSERT_TRUE(startupSearchIsOver()) << viewtest::evaluate(browser_, "", "order && order.status");
  HWND bar = statusBar();
  ASSERT_TRUE(loop_.pumpUntil([&] { return partText(bar, 0).find("documents found.") != std::string::npos; }))
      << partText(bar, 0);
  const std::string found = partText(bar, 0), query = partText(bar, 1);
  HWND commandBar = app_->getCommandBar();
  const struct {
    int menu;
    const char* entry;
    const char* prompt;
  } rows[] = {
      {0, "E_xit", "Quit the application; prompts to save documents"},
      // The table has no prompt for the frame's own commands.
      {1, "_Open", ""},
  };
  for (const auto& row : rows) {
    RECT button{};
    ASSERT_TRUE(SendMessageW(commandBar, TB_GETITEMRECT, WPARAM(row.menu), LPARAM(&button)));
    POINT at{(button.left + button.right) / 2, (button.top + button.bottom) / 2};
    ClientToScreen(commandBar, &at);
    std::string prompt = "<not in simple mode>";
    std::atomic<bool> done{false};
    std::thread user([&] {
      uitest::XInput x;
      x.click(at.x, at.y);
      std::map<std::string, uitest::ShownEntry> shown;
      if (uitest::waitFor([&] { return (shown = uitest::shownEntries()).count(row.entry) > 0; }, 20)) {
        const POINT centre = uitest::centreOf(shown.at(row.entry).rect);
        int nudge = 0;
        uitest::waitFor([&] {
          x.moveTo(centre.x + nudge++ % 2, centre.y);
          if (!SendMessageW(bar, SB_ISSIMPLE, 0, 0)) return false;
          prompt = partText(bar, SB_SIMPLEID);
          return prompt == row.prompt;
        }, 20);
      }
      for (int tries = 0; tries < 5 && !uitest::shownEntries().empty(); ++tries) {
        x.key(XK_Escape);
        uitest::waitFor([] { return uitest::shownEntries().empty(); }, 5);
      }
      done = true;
    });
    ASSERT_TRUE(loop_.pumpUntil([&] { return done.load(); }, 90));
    user.join();
    EXPECT_EQ(prompt, row.prompt) << row.entry;
    EXPECT_TRUE(loop_.pumpUntil([&] { return !SendMessageW(bar, SB_ISSIMPLE, 0, 0); }, 10)) << row.entry;
    EXPECT_EQ(GetWindowTextString(bar), found) << row.entry;
    EXPECT_EQ(partText(bar, 1), query) << row.entry;
  }
}

TEST_F(FrameTest, SearchOfTheApplicationPutsTheQueryIntoTheBoxFirst) {
  std::string boxAtSearch;
  struct Recorder : CSearchEventReceiver {
    CLumoraQueryWindow* box;
    std::string* seen;
    void onSearch(int, int, bool, bool, CLumoraStream&) override { *seen = box->getQueryText(); }
  } recorder;
  recorder.box = &app_->getQueryWindow();
  recorder.seen = &boxAtSearch;
  app_->getSearchModel()->hookSearchEvent(static_cast<CSearchEventReceiver*>(&recorder),
                                          &CSearchEventReceiver::onSearch);
  const std::string found = " " + std::to_string(kDocuments / 4) + " documents found.";
  EXPECT_EQ(app_->search(_variant_t("report")), S_OK);
  app_->getSearchModel()->unhookAll(&recorder);
  EXPECT_EQ(boxAtSearch, "report");
  EXPECT_TRUE(loop_.pumpUntil([&] { return partText(statusBar(), 0) == found; })) << partText(statusBar(), 0);
}

TEST_F(FrameTest, ShowingTwiceTakesOneSelfReferenceAndHidingDropsIt) {
  // The set-up showed the frame.
  EXPECT_TRUE(app_->hasUserControl());
  app_->AddRef();
  const ULONG shown = app_->Release();
  EXPECT_EQ(app_->put_visible(VARIANT_TRUE), S_OK);
  app_->AddRef();
  EXPECT_EQ(app_->Release(), shown);
  EXPECT_EQ(app_->put_visible(VARIANT_FALSE), S_OK);
  EXPECT_FALSE(app_->hasUserControl());
  EXPECT_FALSE(IsWindowVisible(app_->m_hWnd));
  app_->AddRef();
  EXPECT_EQ(app_->Release(), shown - 1);
  VARIANT_BOOL visible = VARIANT_TRUE;
  EXPECT_EQ(app_->get_visible(&visible), S_OK);
  EXPECT_EQ(visible, VARIANT_FALSE);
  EXPECT_EQ(app_->get_visible(nullptr), E_POINTER);
}

TEST_F(FrameTest, ClosingStoresThePlacement) {
  MoveWindow(app_->m_hWnd, 20, 30, 700, 500, TRUE);
  ASSERT_TRUE(loop_.pumpUntil([&] {
    RECT r;
    GetWindowRect(app_->m_hWnd, &r);
    return r.right - r.left == 700 && r.bottom - r.top == 500;
  }, 10));
  RECT shown;
  GetWindowRect(app_->m_hWnd, &shown);
  app_->quit();
  ASSERT_TRUE(loop_.pumpUntil([&] { return app_->m_hWnd == nullptr; }, 20));
  const CApplication::Placement p = CApplication::readPlacement();
  EXPECT_FALSE(p.maximized);
  EXPECT_FALSE(p.minimized);
  EXPECT_FALSE(p.center);
  EXPECT_EQ(p.rect.left, shown.left);
  EXPECT_EQ(p.rect.top, shown.top);
  EXPECT_EQ(p.rect.right, shown.right);
  EXPECT_EQ(p.rect.bottom, shown.bottom);
}

TEST_F(FrameTest, TheTrayHearsOfTheFrameComingAndGoing) {
  ASSERT_TRUE(loop_.pumpUntil([] { return !gTrayHeard.empty(); }, 10));
  EXPECT_EQ(gTrayHeard, std::vector<UINT>{WM_USER + 305});
  app_->quit();
  ASSERT_TRUE(loop_.pumpUntil([&] { return app_->m_hWnd == nullptr; }, 20));
  // The last reference goes with the object.
  app_->AddRef();
  EXPECT_EQ(app_->Release(), 1u);
  app_->Release();
  app_ = nullptr;
  EXPECT_TRUE(loop_.pumpUntil([] { return gTrayHeard.size() == 2; }, 10));
  EXPECT_EQ(gTrayHeard, (std::vector<UINT>{WM_USER + 305, WM_USER + 306}));
}

// Mend: a client's last release met inside the start-up's wait for the
// frameset leaves the frame whole until the wait is over; the frame then
// ends as the object's end would have ended it.
TEST_F(FrameTest, AClientLettingGoWhileTheFramesetLoadsEndsTheFrameAfterTheWait) {
  // One view per process: the fixture's frame goes first.
  app_->quit();
  ASSERT_TRUE(loop_.pumpUntil([&] { return app_->m_hWnd == nullptr; }, 20));
  app_->Release();
  app_ = nullptr;
  // The frame's end posted the loop's end with its code.
  ASSERT_TRUE(loop_.pumpUntil([&] { return loop_.quitCode == 1; }, 20));
  gTrayHeard.clear();
  loop_.quitCode = -1;
  // A window whose message, queued behind the start-up's own, lets go of
  // the only reference and looks at the frame right after.
  static CComObject<CApplication>* client = nullptr;
  static HWND frame = nullptr;
  static int afterRelease = -1;
  static const bool registered = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = [](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
      if (message == WM_USER + 1) {
        client->Release();
        afterRelease = IsWindow(frame) ? 1 : 0;
        return 0;
      }
      return DefWindowProcW(hwnd, message, wParam, lParam);
    };
    wc.lpszClassName = "FrameTestLetGo";
    return RegisterClassExW(&wc) != 0;
  }();
  ASSERT_TRUE(registered);
  HWND letGo = CreateWindowExW(0, "FrameTestLetGo", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(letGo, nullptr);
  ASSERT_EQ(CComObject<CApplication>::CreateInstance(&client), S_OK);
  client->AddRef();
  frame = client->m_hWnd;
  ASSERT_NE(frame, nullptr);
  PostMessageW(letGo, WM_USER + 1, 0, 0);
  ASSERT_TRUE(loop_.pumpUntil([&] { return afterRelease != -1; }, 60));
  EXPECT_EQ(afterRelease, 1);
  EXPECT_TRUE(loop_.pumpUntil([&] { return !IsWindow(frame) && gTrayHeard.size() == 2; }, 60));
  EXPECT_EQ(gTrayHeard, (std::vector<UINT>{WM_USER + 305, WM_USER + 306}));
  // The object's end, not the frame's, ends the loop.
  EXPECT_EQ(loop_.quitCode, -1);
  DestroyWindow(letGo);
}

TEST_F(FrameTest, AboutShowsTheViewersPageCentredAtItsBodysSizeAndAPressElsewhereHidesIt) {
  SendMessageW(app_->m_hWnd, WM_COMMAND, CApplication::kAbout, 0);
  HWND popup = nullptr;
  ASSERT_TRUE(loop_.pumpUntil([&] {
    popup = FindWindowW("LumoraPopup", nullptr);
    return popup && IsWindowVisible(popup);
  }));
  RECT r{};
  GetWindowRect(popup, &r);
  const int width = r.right - r.left;
  const int height = r.bottom - r.top;
  EXPECT_EQ(width, 380);  // the page's body
  EXPECT_GT(height, 120);
  EXPECT_EQ(r.left, (GetSystemMetrics(SM_CXSCREEN) - width) / 2);
  EXPECT_EQ(r.top, (GetSystemMetrics(SM_CYSCREEN) - height) / 2);
  RECT frame{};
  GetWindowRect(app_->m_hWnd, &frame);
  uitest::XInput input;
  ASSERT_TRUE(input.ok());
  input.click(frame.left + 4, frame.bottom - 4);
  EXPECT_TRUE(loop_.pumpUntil([&] { return !IsWindow(popup) || !IsWindowVisible(popup); }));
}
