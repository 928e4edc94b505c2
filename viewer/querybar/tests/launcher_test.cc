// The launcher in process, under Xvfb, with the shipped skin: its corner
// and size, dragging inside the work area, the return to the right edge,
// showing the bar and coming back, the tray program's menu, re-runs, and
// closing.
#include "viewer/querybar/launcher.h"
#include "viewer/querybar/querybar.h"
#include "viewer/querybar/querybarview.h"

#include "session.h"

#include "msidxs_fixture.h"
#include "platform/com/com.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/internal.h"
#include "platform/win/msgloop.h"
#include "viewer/search/searchmodel.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace fs = std::filesystem;
using querybartest::pumpUntil;

namespace {

// The comma operator runs usePrivateRegistry() while this file's globals are set up, before the
// tests run; the bool exists only to carry that call, so nothing reads it.
const bool g_registryPlaced [[maybe_unused]] = (msxtest::usePrivateRegistry(), true);

// The tray program's window: it writes down what it receives.
class Tray : public CWindowImpl<Tray> {
 public:
  // The range takes in both ends, WM_USER to WM_USER + 1000. Messages outside it, such as those
  // that creating the window brings, are not recorded and so cannot spoil the comparison of
  // received.
  BEGIN_MSG_MAP(Tray)
  MESSAGE_RANGE_HANDLER(WM_USER, WM_USER + 1000, OnUser)
  END_MSG_MAP()
  LRESULT OnUser(UINT message, WPARAM, LPARAM, BOOL&) {
    received.push_back(message);
    return 0;
  }
  std::vector<UINT> received;
};

RECT rectOf(HWND window) {
  RECT r;
  GetWindowRect(window, &r);
  return r;
}

RECT workArea() {
  RECT work;
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  return work;
}

class LauncherTest : public ::testing::Test {
 protected:
  // Runs once for the suite: COM, the catalog and the skin are shared by all its tests, while
  // SetUp makes a new launcher for each.
  static void SetUpTestSuite() {
    // S_FALSE, the answer when the thread has COM already, fails here too: the suite expects to be
    // the one that starts it.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    const std::string root = bustest::SessionEnvironment::root();
    fs::create_directories(root + "/catalogs");
    catalog_ = new msxtest::Catalog(querybartest::kLocalCatalog, root + "/catalogs/launcher");
    catalog_->cacheSystemProperties();
    for (int i = 0; i < 3; ++i) {
      // Only a path, a time, a text and one value go into the catalog here. The loop itself writes
      // no file at that path; the test that opens the view's menu does so for itself.
      msxtest::Document d;
      d.path = root + "/fixture/report" + std::to_string(i) + ".txt";
      d.write = msxtest::ticks(2005, 1, 1) + int64_t(i) * 600000000LL;
      d.contents = "report " + std::to_string(i);
      d.values = {msxtest::text(msxtest::kLumoraSet, 3, "text/plain")};
      catalog_->add(d);
    }
    skin_ = new Kivels::CKivel(LUMORA_DEFAULT_SKINS);
    ASSERT_TRUE(skin_->load("default"));
  }
  static void TearDownTestSuite() {
    // The skin and the catalog go before CoUninitialize, so that any COM interface they hold is
    // released while the apartment still exists.
    delete skin_;
    delete catalog_;
    CoUninitialize();
  }
  void SetUp() override {
    // The lambda's parameter hides the member window, so the callback's handle lands in mainWindow
    // alone and can be compared with what create() returns. The fixture never deletes the
    // launcher; TearDown only closes its window.
    launcher = new CLauncher(skin_, nullptr, [this](HWND window) { mainWindow = window; });
    window = launcher->create();
    ASSERT_NE(window, nullptr);
  }
  void TearDown() override {
    // A test may have closed the launcher already, hence the check.
    if (IsWindow(window)) ::SendMessageW(window, WM_CLOSE, 0, 0);
    MSG msg;
    // Closing leaves a WM_QUIT in the thread's queue. Draining the queue keeps it, and other late
    // messages, from reaching the next test's loop.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
  CQueryBarView* view() { return launcher->getQueryBar()->getView(); }

  static msxtest::Catalog* catalog_;
  static Kivels::CKivel* skin_;
  CLauncher* launcher = nullptr;
  HWND window = nullptr;
  HWND mainWindow = nullptr;
};

msxtest::Catalog* LauncherTest::catalog_ = nullptr;
Kivels::CKivel* LauncherTest::skin_ = nullptr;

}  // namespace

TEST_F(LauncherTest, SitsInTheCornerAtTheSkinsSizeAndStaysInsideWhenDragged) {
  EXPECT_EQ(mainWindow, window);
  const RECT work = workArea();
  const RECT r = rectOf(window);
  EXPECT_EQ(r.right, work.right);
  EXPECT_EQ(r.bottom, work.bottom);
  EXPECT_EQ(r.right - r.left, 240);
  EXPECT_EQ(r.bottom - r.top, 64);
  EXPECT_TRUE(IsWindowVisible(window));
  char title[64] = {};
  // The size is also the count of characters, because title is an array of char.
  GetWindowTextW(window, title, sizeof title);
  EXPECT_STREQ(title, "Brevimark Lumora Launcher");

  // Each case gives the rectangle a drag proposes, the one the launcher must put in its place, and
  // whether it reports a change. The window is shifted, never shrunk: a left edge 30 outside moves
  // both edges by 30, so work.left + 210 becomes work.left + 240. The fourth case corrects both
  // directions at once, and the last, already inside, must come back untouched with FALSE.
  struct Case {
    RECT proposed, expected;
    LRESULT changed;
  } cases[] = {
      {{work.left - 30, 100, work.left + 210, 164}, {work.left, 100, work.left + 240, 164}, TRUE},
      {{work.right - 100, 100, work.right + 140, 164}, {work.right - 240, 100, work.right, 164}, TRUE},
      {{100, work.top - 10, 340, work.top + 54}, {100, work.top, 340, work.top + 64}, TRUE},
      {{work.left - 5, work.bottom - 20, work.left + 235, work.bottom + 44},
       {work.left, work.bottom - 64, work.left + 240, work.bottom}, TRUE},
      {{100, 100, 340, 164}, {100, 100, 340, 164}, FALSE},
  };
  for (const Case& c : cases) {
    // The handler rewrites the rectangle in place through lParam, so it gets a copy and the case
    // stays as it was.
    RECT moving = c.proposed;
    EXPECT_EQ(::SendMessageW(window, WM_MOVING, 0, LPARAM(&moving)), c.changed);
    EXPECT_TRUE(EqualRect(&moving, &c.expected)) << moving.left << "," << moving.top << "," << moving.right << ","
                                                  << moving.bottom;
  }

  // Back to the right edge at the height the user left it, shown.
  SetWindowPos(window, nullptr, 100, 200, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_HIDEWINDOW);
  ::SendMessageW(window, CLauncher::kRightEdge, 0, 0);
  // Only the horizontal place may change: the top stays at 200 and the height at 64, and the
  // window hidden above is visible again.
  const RECT back = rectOf(window);
  EXPECT_EQ(back.right, work.right);
  EXPECT_EQ(back.top, 200);
  EXPECT_EQ(back.bottom - back.top, 64);
  EXPECT_TRUE(IsWindowVisible(window));
}

TEST_F(LauncherTest, TheControlSlidesTheBarInAndItsClosingBringsTheLauncherBack) {
  // The bar's window is there as soon as the launcher has been created, but hidden; the command
  // only has to show it.
  HWND bar = launcher->getQueryBar()->getViewWindow();
  ASSERT_NE(bar, nullptr);
  EXPECT_FALSE(IsWindowVisible(bar));
  ::SendMessageW(window, WM_COMMAND, CLauncher::kShowQueryBar, 0);
  EXPECT_TRUE(IsWindowVisible(bar));
  EXPECT_FALSE(IsWindowVisible(window));
  // Again while shown: the bar stays, the launcher stays hidden.
  ::SendMessageW(window, WM_COMMAND, CLauncher::kShowQueryBar, 0);
  EXPECT_TRUE(IsWindowVisible(bar));
  EXPECT_FALSE(IsWindowVisible(window));
  ::PostMessageW(bar, WM_CLOSE, 0, 0);
  // The close was posted, not sent, so nothing has happened until messages are pumped. The sent
  // commands above can be checked at once.
  EXPECT_TRUE(pumpUntil([&] { return IsWindowVisible(window) != FALSE; }, 10000));
  EXPECT_FALSE(IsWindowVisible(bar));
}

TEST_F(LauncherTest, TheSkinsButtonsAndColoursDressTheBar) {
  CQueryBarView* v = view();
  ASSERT_NE(v->getSkinButtons(), nullptr);
  ASSERT_EQ(v->getSkinButtons()->getCount(), 3);
  RECT box;
  GetWindowRect(v->getQueryBox().m_hWnd, &box);
  EXPECT_EQ(box.right - box.left, 270);
  // Left and right edges of the buttons, counted from the toolbar's left edge. Each is 48 wide
  // with a gap of 2: 275 + 48 = 323, and 323 + 2 = 325 starts the next.
  const int expected[][2] = {{275, 323}, {325, 373}, {375, 423}};
  const int ids[] = {CQueryBarView::kSearch, CQueryBarView::kRefine, CQueryBarView::kNote};
  for (int i = 0; i < 3; ++i) {
    CSkinButton* button = v->getSkinButtons()->getButton(i);
    EXPECT_EQ(button->getCommandId(), ids[i]);
    ASSERT_NE(button->getWindow(), nullptr);
    RECT r;
    GetWindowRect(button->getWindow(), &r);
    POINT origin{0, 0};
    // GetWindowRect answers in screen coordinates; taking off the toolbar's client origin makes
    // the check independent of where the bar stands.
    ClientToScreen(v->getToolbar(), &origin);
    EXPECT_EQ(r.left - origin.x, expected[i][0]) << i;
    EXPECT_EQ(r.right - origin.x, expected[i][1]) << i;
  }
  EXPECT_EQ(v->getDecorator().getFrameColor(2), RGB(40, 62, 96));
  EXPECT_EQ(v->getDecorator().getHotBackColor(), RGB(220, 226, 236));
  EXPECT_EQ(v->getDecorator().getDroppedBackColor(), RGB(165, 169, 177));
}

TEST_F(LauncherTest, ARightClickOpensTheTraysMenuAndReRunsComeFromTheTray) {
  // Nothing hands this window to the launcher, which has to find it by itself; the title is the
  // only mark the test gives it.
  Tray tray;
  ASSERT_NE(tray.Create(nullptr, RECT{0, 0, 10, 10}, "Lumora TrayUI", WS_POPUP), nullptr);
  ::SendMessageW(window, WM_NCRBUTTONDOWN, 0, 0);
  EXPECT_TRUE(pumpUntil([&] { return !tray.received.empty(); }, 10000));
  // The whole list is compared, so a second message that had come in by then would fail as well as
  // a wrong one.
  EXPECT_EQ(tray.received, std::vector<UINT>{WM_USER + 310});
  // The window has to go before the object that handles its messages leaves scope.
  tray.DestroyWindow();

  CQueryBarView* v = view();
  CSearchModel* model = launcher->getQueryBar()->getSearchModel();
  model->setQuery("report", true);
  model->search();
  auto rows = [&] { return int(::SendMessageW(v->getList(), LVM_GETITEMCOUNT, 0, 0)); };
  // The search fills the list while messages are pumped; three rows are the three documents of
  // SetUpTestSuite.
  ASSERT_TRUE(pumpUntil([&] { return rows() == 3; }, 30000));
  // The list is emptied before each message. Otherwise the three old rows would satisfy the wait
  // at once, whether or not the search had run again.
  for (UINT message : {CLauncher::kRefresh, CLauncher::kCatalogsChanged}) {
    ::SendMessageW(v->getList(), LVM_DELETEALLITEMS, 0, 0);
    ::SendMessageW(window, message, 0, 0);
    EXPECT_TRUE(pumpUntil([&] { return rows() == 3; }, 30000)) << message;
  }
}

TEST_F(LauncherTest, ClosingDestroysTheBarAndEndsTheLoop) {
  // Taken before the close, since the test must not go through the launcher afterwards.
  HWND bar = launcher->getQueryBar()->getViewWindow();
  ::SendMessageW(window, WM_COMMAND, CLauncher::kShowQueryBar, 0);
  ::SendMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(bar));
  EXPECT_FALSE(IsWindow(window));
  MSG msg;
  bool quit = false;
  // PeekMessageW returns TRUE for WM_QUIT like any other message, so the loop has to look for it.
  // Its wParam is the exit code, which must be 0.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
    if (msg.message == WM_QUIT) quit = msg.wParam == 0;
  EXPECT_TRUE(quit);
}

// Mend: a close that comes while the view's context menu is open (the
// system's end) waits until the menu has gone; then the launcher closes.
TEST_F(LauncherTest, ACloseDuringTheViewsMenuWaitsForItsEnd) {
  // The rows' files exist: the menu is made for them.
  const std::string root = bustest::SessionEnvironment::root();
  fs::create_directories(root + "/fixture");
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // before the search starts.
  for (int i = 0; i < 3; ++i) std::ofstream(root + "/fixture/report" + std::to_string(i) + ".txt") << "report\n";
  CQueryBarView* v = view();
  CSearchModel* model = launcher->getQueryBar()->getSearchModel();
  model->setQuery("report", true);
  model->search();
  ASSERT_TRUE(pumpUntil([&] { return ::SendMessageW(v->getList(), LVM_GETITEMCOUNT, 0, 0) == 3; }, 30000));
  // The user shows the bar and right-clicks its first row.
  ::SendMessageW(window, WM_COMMAND, CLauncher::kShowQueryBar, 0);
  // LVM_SETITEMSTATE uses only state and stateMask; the row is the message's wParam, 0 for the
  // first.
  LVITEMW selected;
  selected.stateMask = LVIS_SELECTED;
  selected.state = LVIS_SELECTED;
  ::SendMessageW(v->getList(), LVM_SETITEMSTATE, 0, LPARAM(&selected));
  // A window of this thread whose message, posted behind the close, says
  // the close has been dispatched.
  static std::atomic<int> launcherAfterClose{-1};
  // The window procedure is a lambda without captures, as a plain function pointer requires, so it
  // reaches these two through statics. They outlive a run of the test and are therefore set afresh
  // below.
  static HWND launcherWindow = nullptr;
  launcherAfterClose = -1;
  launcherWindow = window;
  // A class name can be registered only once in a process; the static makes a repeated run reuse
  // the first result.
  static const bool registered = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = [](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
      // 1 means the launcher was still there when the marker's message came through, 0 that it had
      // gone; -1 stands until then.
      if (message == WM_USER + 1) launcherAfterClose = IsWindow(launcherWindow) ? 1 : 0;
      return DefWindowProcW(hwnd, message, wParam, lParam);
    };
    wc.lpszClassName = "LauncherTestMarker";
    return RegisterClassExW(&wc) != 0;
  }();
  ASSERT_TRUE(registered);
  HWND marker = CreateWindowExW(0, "LauncherTestMarker", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(marker, nullptr);
  // The menu's every toplevel on GTK's thread, dismissed or counted.
  const auto shownMenus = [](bool dismiss) {
    int n = 0;
    // The player thread calls this, but GTK may only be touched on its own thread. The lambda
    // writes n by reference, so runOnMain must have finished it before n is returned.
    ui_detail::runOnMain([&] {
      GList* tops = gtk_window_list_toplevels();
      for (GList* l = tops; l; l = l->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
        // A popup menu sits as the child of a toplevel of its own. The mapped check leaves out
        // menus that exist but are not on screen.
        if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(GTK_WIDGET(l->data))) continue;
        ++n;
        if (dismiss) gtk_menu_shell_cancel(GTK_MENU_SHELL(child));
      }
      // The list belongs to the caller, the windows in it do not, so only the list is freed.
      g_list_free(tops);
    });
    return n;
  };
  std::atomic<bool> played{false};
  // The close has to come from another thread, because this one is busy in onContextMenu while the
  // menu is open. The order is: wait for the menu, post the close and then the marker's message,
  // wait until that has been handled, and only then dismiss the menu.
  std::thread system([&] {
    // One deadline serves both waits. Its 20 seconds are less than the 30 of the pump below, so
    // the player gives up first and the test ends with a failed check, not a hang.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (shownMenus(false) == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    ::PostMessageW(marker, WM_USER + 1, 0, 0);
    // Dismissing the menu earlier could let the close arrive after it had gone, and the test would
    // prove nothing.
    while (launcherAfterClose == -1 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    shownMenus(true);
    played = true;
  });
  v->onContextMenu(0);
  // The player asks GTK's thread (this one) for the menus: served here.
  EXPECT_TRUE(pumpUntil([&] { return played.load(); }, 30000));
  // Joined only after the pumping: the player needs this thread to run its GTK calls, so a join
  // before that could wait for ever.
  system.join();
  ASSERT_TRUE(played.load());
  // The close was dispatched with the menu still up and the launcher outlived it; the next check
  // sees the delayed close carried out.
  EXPECT_EQ(launcherAfterClose.load(), 1);
  EXPECT_TRUE(pumpUntil([&] { return !IsWindow(window); }, 10000));
  DestroyWindow(marker);
}

TEST(LauncherSizeTest, ASkinWithoutTheTemplateGivesFortyEightPixels) {
  // No window is created here, so no close can end this launcher and the test deletes it itself.
  CLauncher* launcher = new CLauncher(nullptr, nullptr, nullptr);
  EXPECT_EQ(launcher->launcherSize().cx, CLauncher::kFallbackSize);
  EXPECT_EQ(launcher->launcherSize().cy, CLauncher::kFallbackSize);
  delete launcher;
}

TEST_F(LauncherTest, AButtonSetIsFoundByItsNameAndReadWithItsLimits) {
  MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument(false);
  doc->setProperty("SelectionLanguage", "XPath");
  // The apostrophe in the first name would end a single-quoted XPath string, so the lookup must
  // cope with it. The numbers carry blanks or lie outside the limits on purpose.
  ASSERT_EQ(doc->loadXML("<view>"
                         "<buttons name=\"it's\" pad=' 150 ' button-width='0' button-height=' 20' "
                         "background-color='1,2,3'>"
                         "<button control='push-button' label='A' command='7' tooltip='t'/>"
                         "<button control='no-such-control' label='B' command='x' tooltip='u'/>"
                         "<button control='push-button' label='C' command='search' tooltip='v'/>"
                         "</buttons>"
                         "<buttons name='bad' pad='1'/>"
                         "<buttons name='short' pad='1' button-width='30' button-height='10'>"
                         "<button control='push-button' label='A' command='1'/></buttons>"
                         "</view>"),
            VARIANT_TRUE);
  MSXML2::IXMLDOMNodePtr view = doc->get_documentElement();
  // The caller owns the set that loadFromView returns.
  std::unique_ptr<CSkinButtons> set(CSkinButtons::loadFromView(skin_, view, "it's"));
  ASSERT_NE(set, nullptr);
  // Three buttons are listed, but the one with the unknown control is left out without failing the
  // set, so C moves up to index 1.
  EXPECT_EQ(set->getCount(), 2);
  // A pad of 150 is refused and becomes 2, and a width of 0 becomes 48; the height ' 20' is
  // accepted as 20 despite its blank.
  EXPECT_EQ(set->getPad(), 2);
  EXPECT_EQ(set->getButtonWidth(), 48);
  EXPECT_EQ(set->getButtonHeight(), 20);
  EXPECT_TRUE(set->hasBackgroundColor());
  // The button names no colour of its own and takes the set's.
  EXPECT_EQ(set->getButton(0)->getBackgroundColor(), RGB(1, 2, 3));
  EXPECT_EQ(set->getButton(0)->getCommandId(), 7);
  // A command that is a word and not a number, here "search", reads as 0.
  EXPECT_EQ(set->getButton(1)->getCommandId(), 0);
  EXPECT_EQ(set->getButton(1)->getLabel(), "C");
  // An index past either end gives null.
  EXPECT_EQ(set->getButton(2), nullptr);
  EXPECT_EQ(set->getButton(-1), nullptr);
  // A required attribute missing on the set or on a button: no set at all.
  EXPECT_EQ(CSkinButtons::loadFromView(skin_, view, "bad"), nullptr);
  // Here the set itself is complete, but its button has no tooltip.
  EXPECT_EQ(CSkinButtons::loadFromView(skin_, view, "short"), nullptr);
  EXPECT_EQ(CSkinButtons::loadFromView(skin_, view, "none"), nullptr);
  EXPECT_EQ(CSkinButtons::load(skin_, "toolbar", "toolbar.view", "no-such-view", "querybar"), nullptr);
}
