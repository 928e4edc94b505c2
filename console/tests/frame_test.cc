// The console's frame on a private bus with the build tree's content
// index, indexing service, settings, monitors and thumbnail service, and a
// window "Lumora TrayUI" of the test's own that records what the console
// posts to the tray program.
#include "console/consoleframe.h"

#include "catalog/catalogaccessor.h"
#include "catalog/ciutility.h"
#include "console_env.h"
#include "indexsvc/qorlumorasvc.h"
#include "thumbservice/qortmonitor.h"
#include "platform/win/kernel.h"
#include "platform/win/registry.h"
#include "platform/index/ciquery.h"
#include "platform/ui/atlctrls.h"
#include "platform/ui/commbars.h"
#include "platform/ui/cursor.h"
#include "platform/ui/tests/uitest.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <gtest/gtest.h>

#include <memory>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;

class CTrayRecorder : public CWindowImpl<CTrayRecorder> {
 public:
  DECLARE_WND_CLASS("ConsoleTestTray")
  std::vector<UINT> received;
  bool got(UINT message) const { return std::find(received.begin(), received.end(), message) != received.end(); }
  BEGIN_MSG_MAP(CTrayRecorder)
    MESSAGE_RANGE_HANDLER(1331, 1338, OnTray)
  END_MSG_MAP()
  LRESULT OnTray(UINT message, WPARAM, LPARAM, BOOL&) {
    received.push_back(message);
    return 0;
  }
};

std::string catalogElement(const std::string& type, const std::string& name) {
  return "<catalog catalog-type='" + type + "' catalog-name='" + name + "'><scopes/></catalog>";
}

using uitest::shownCursor;

// No wait cursor left set, and the frame shows its own again.
void expectNoWaitCursor(HWND frame) {
  HCURSOR left = SetCursor(nullptr);
  EXPECT_EQ(left, nullptr);
  EXPECT_EQ(shownCursor(frame), GDK_LEFT_PTR);
}

DWORD catalogState(const std::string& name) {
  DWORD state = 0;
  EXPECT_EQ(SetCatalogState(name.c_str(), ".", CICAT_GET_STATE, &state), S_OK) << name;
  return state;
}

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    constest::useSession();
    made_ = std::make_unique<CCIUtility>();
    InitCommonControls();
    ASSERT_TRUE(made_->startCI(30)) << constest::logs();
    // The installation's settings exist before its catalogs, as on an
    // installed system: the filters take a document's catalog type from
    // them, and a file filtered without one is not seen again.
    constest::setSystemXml(constest::systemXml(
        "<CIS>" + cisSettings() + "<catalogs>" + catalogElement("local", "LumoraLocal") +
        catalogElement("email", "LumoraEmail") + catalogElement("archive", "LumoraArchive") + "</catalogs></CIS>",
        thumbnailSettings()));
    scope_ = constest::newFolder("docs");
    constest::writeFile(scope_ + "/a.txt", "alpha words");
    made_->createCatalog("LumoraLocal", constest::newFolder("catalog"));
    made_->addScope("LumoraLocal", CCatalogScope(scope_, false));
    made_->createCatalog("LumoraEmail", constest::newFolder("catalog"));
    made_->createCatalog("LumoraArchive", constest::newFolder("catalog"));
    for (const char* name : {"LumoraLocal", "LumoraEmail", "LumoraArchive"}) made_->startCatalog(name, 20);
    ASSERT_NO_FATAL_FAILURE(catalogsStarted());
    ASSERT_TRUE(tray_.Create(nullptr, RECT{0, 0, 10, 10}, "Lumora TrayUI", WS_POPUP));
    frame_ = std::make_unique<CActivityConsoleFrame>(&loop_);
    ASSERT_TRUE(frame_->Create(nullptr, RECT{100, 100, 725, 425}, console::kTitle,
                               WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN));
    frame_->ShowWindow(SW_SHOWNORMAL);
  }
  void TearDown() override {
    if (frame_ && frame_->m_hWnd) {
      frame_->SendMessage(WM_CLOSE);
      pump();
    }
    stopCatalogActivityManager();
    if (tray_.m_hWnd) tray_.DestroyWindow();
  }
  // More of the index's settings, before the catalogs.
  virtual std::string cisSettings() { return ""; }
  // Runs once the catalogs are started, before the console opens.
  virtual void catalogsStarted() {}
  virtual std::string thumbnailSettings() { return "<thumbnail enabled='true'/>"; }
  void pump() { constest::waitFor([] { return true; }, 0); }
  void click(CViewPane* pane, const std::string& key) {
    frame_->container().showPane(pane);
    pump();
    const int row = pane->findRow(key);
    ASSERT_GE(row, 0) << key;
    RECT r{};
    r.left = LVIR_BOUNDS;
    pane->list().SendMessage(LVM_GETITEMRECT, WPARAM(row), LPARAM(&r));
    const LPARAM at = MAKELPARAM(r.left + 10, (r.top + r.bottom) / 2);
    pane->list().SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, at);
    pane->list().SendMessage(WM_LBUTTONUP, 0, at);
    pump();
  }
  std::vector<std::string> treeChildren() {
    CTreeViewCtrl tree;
    tree = frame_->tree();
    std::vector<std::string> names;
    HTREEITEM root = tree.GetNextItem(nullptr, TVGN_ROOT);
    names.push_back(tree.GetItemText(root));
    for (HTREEITEM i = tree.GetNextItem(root, TVGN_CHILD); i; i = tree.GetNextItem(i, TVGN_NEXT))
      names.push_back(tree.GetItemText(i));
    return names;
  }

  // Made once the session exists: it creates its administration object.
  std::unique_ptr<CCIUtility> made_;
  std::string scope_;
  CMessageLoop loop_;
  CTrayRecorder tray_;
  std::unique_ptr<CActivityConsoleFrame> frame_;
};

TEST_F(FrameTest, StartsWaitingThenReady) {
  // Whenever the waits below outlast the frame's timer period, its ticks
  // would make the first update and then, at the next tick, clear
  // "Ready.": the updates here are the test's own.
  ASSERT_TRUE(frame_->KillTimer(console::kTimerId));
  char title[128] = {};
  frame_->GetWindowText(title, sizeof title);
  EXPECT_STREQ(title, "Brevimark Lumora Activity Console");
  EXPECT_EQ(treeChildren(), (std::vector<std::string>{"Activity", "Catalogs", "Monitors", "Thumbnailing"}));
  EXPECT_EQ(frame_->statusText(), "Initializing...");
  EXPECT_EQ(GetClassLongPtrW(*frame_, GCLP_HCURSOR), ULONG_PTR(LoadCursorW(nullptr, IDC_WAIT)));
  EXPECT_EQ(shownCursor(*frame_), GDK_WATCH);
  EXPECT_FALSE(IsWindowEnabled(frame_->tree()));
  EXPECT_FALSE(frame_->ready());
  EXPECT_EQ(GetDlgCtrlID(frame_->tree()), 1035);
  EXPECT_EQ(frame_->splitter().GetSplitterPos(), 135);
  // The toolbar's five buttons, each with its picture and text.
  HWND bar = frame_->toolBar();
  ASSERT_EQ(int(::SendMessageW(bar, TB_BUTTONCOUNT, 0, 0)), 5);
  const UINT commands[] = {1006, 1007, 1021, 1036, 57664};
  const char* texts[] = {"Viewer", "Settings", "Synchronize", "Help", "About"};
  for (int i = 0; i < 5; ++i) {
    TBBUTTON button{};
    ::SendMessageW(bar, TB_GETBUTTON, WPARAM(i), LPARAM(&button));
    EXPECT_EQ(UINT(button.idCommand), commands[i]);
    EXPECT_EQ(button.iBitmap, i);
    char text[64] = {};
    ::SendMessageW(bar, TB_GETBUTTONTEXTW, WPARAM(commands[i]), LPARAM(text));
    EXPECT_STREQ(text, texts[i]);
  }
  EXPECT_EQ(ImageList_GetImageCount(HIMAGELIST(::SendMessageW(bar, TB_GETIMAGELIST, 0, 0))), 5);
  // The buttons' tooltips.
  NMTTDISPINFOW tip{};
  tip.hdr.idFrom = 1021;
  tip.hdr.code = TTN_GETDISPINFOW;
  frame_->SendMessage(WM_NOTIFY, 0, LPARAM(&tip));
  EXPECT_STREQ(tip.szText, "Synchronize the document count in the Activity Console with Document Store");
  tip = NMTTDISPINFOW{};
  tip.hdr.idFrom = 57664;
  tip.hdr.code = TTN_GETDISPINFOW;
  frame_->SendMessage(WM_NOTIFY, 0, LPARAM(&tip));
  EXPECT_STREQ(tip.szText, "About Brevimark Lumora, version, build number and copyright");
  EXPECT_EQ(frame_->activityBudget(), 120);
  frame_->MoveWindow(100, 100, 800, 400);
  pump();
  RECT client;
  frame_->GetClientRect(&client);
  EXPECT_EQ(frame_->activityBudget(), client.right / 5);

  const struct {
    const char* name;
    const char* title;
    const char* description;
    double ratio;
  } panes[] = {{"Activity", "Lumora Activity Summary", console::kActivityDescription, 1.0},
               {"Catalogs", "Lumora Catalogs", "Indexer individual catalog listings.", 0.25},
               {"Thumbnailing", "Lumora Thumbnailer", console::kThumbnailingDescription, 0.34},
               {"Monitors", "Data Source Monitors", "Email, PIM, and Feeds monitor activity details.", 0.35}};
  for (const auto& p : panes) {
    CViewPane* pane = frame_->pane(p.name);
    ASSERT_NE(pane, nullptr) << p.name;
    EXPECT_EQ(pane->title(), p.title);
    EXPECT_EQ(pane->description(), p.description);
    EXPECT_EQ(pane->descriptionRatio(), p.ratio) << p.name;
  }
  EXPECT_EQ(frame_->container().currentPane(), frame_->pane("Activity"));
  ASSERT_TRUE(constest::waitFor([&] { return tray_.got(console::kMeterOpened); }, 10000));

  // The model's first round has read the thumbnail service's empty queue.
  ASSERT_TRUE(constest::waitFor([] { return getCatalogActivityManager()->thumbnailPercent() == 100; }, 30000));
  frame_->updateViews(true);
  EXPECT_EQ(frame_->statusText(), "Ready.");
  EXPECT_EQ(GetClassLongPtrW(*frame_, GCLP_HCURSOR), ULONG_PTR(LoadCursorW(nullptr, IDC_ARROW)));
  EXPECT_EQ(shownCursor(*frame_), GDK_LEFT_PTR);
  EXPECT_TRUE(frame_->ready());
  EXPECT_TRUE(IsWindowEnabled(frame_->tree()));
  EXPECT_EQ(frame_->pane("Activity")->descriptionRatio(), 0.6);
  CViewPane* catalogs = frame_->pane("Catalogs");
  EXPECT_EQ(catalogs->list().GetItemCount(), 4);
  EXPECT_EQ(catalogs->findRow("Overall"), 0);
  EXPECT_EQ(catalogs->findRow("LumoraLocal"), 1);
  EXPECT_EQ(catalogs->findRow("LumoraArchive"), 3);
  // LumoraEmail has no scope to scan.
  EXPECT_EQ(catalogs->list().GetItemText(2, 2), "Running");
  EXPECT_EQ(catalogs->list().GetItemText(1, 8), "Started");
  EXPECT_EQ(catalogs->list().GetItemText(0, 2), "Running");
  EXPECT_EQ(catalogs->description(),
            "Indexer individual catalog listings.\nThe LumoraArchive catalog cannot be paused or unpaused.");
  CViewPane* monitors = frame_->pane("Monitors");
  EXPECT_EQ(monitors->findRow("Mail"), 0);
  EXPECT_EQ(monitors->findRow("PIM"), 1);
  EXPECT_EQ(monitors->findRow("Feeds"), 2);
  EXPECT_EQ(monitors->list().GetItemText(0, 4), "0 total messages.");
  EXPECT_EQ(frame_->pane("Thumbnailing")->list().GetItemText(0, 3), "100%");

  // The tree's selection shows its pane.
  CTreeViewCtrl tree;
  tree = frame_->tree();
  HTREEITEM root = tree.GetNextItem(nullptr, TVGN_ROOT);
  HTREEITEM monitorsItem = tree.GetNextItem(tree.GetNextItem(root, TVGN_CHILD), TVGN_NEXT);
  tree.SendMessage(TVM_SELECTITEM, TVGN_CARET, LPARAM(monitorsItem));
  pump();
  EXPECT_EQ(frame_->container().currentPane(), monitors);
  EXPECT_EQ(frame_->container().defaultImageIndex(), 3);
}

TEST_F(FrameTest, CatalogBoxesPauseAndResume) {
  frame_->updateViews(true);
  CViewPane* catalogs = frame_->pane("Catalogs");
  CViewPane* activity = frame_->pane("Activity");
  click(catalogs, "LumoraLocal");
  EXPECT_EQ(catalogState("LumoraLocal"), CICAT_READONLY);
  EXPECT_TRUE(CCatalogAccessor("local").isMarkedPaused());
  EXPECT_EQ(catalogs->list().GetItemText(1, 3), "Paused");
  EXPECT_FALSE(catalogs->isChecked("Overall"));
  // The last running pausable catalog: "Overall" and "Indexing" follow.
  click(catalogs, "LumoraEmail");
  EXPECT_EQ(catalogState("LumoraEmail"), CICAT_READONLY);
  EXPECT_TRUE(catalogs->isChecked("Overall"));
  EXPECT_TRUE(activity->isChecked("Indexing"));
  EXPECT_EQ(catalogState("LumoraArchive"), CICAT_WRITABLE);
  // Clearing "Overall" resumes every pausable catalog, the archive untouched.
  click(catalogs, "Overall");
  EXPECT_EQ(catalogState("LumoraLocal"), CICAT_WRITABLE);
  EXPECT_EQ(catalogState("LumoraEmail"), CICAT_WRITABLE);
  EXPECT_EQ(catalogState("LumoraArchive"), CICAT_WRITABLE);
  EXPECT_FALSE(CCatalogAccessor("local").isMarkedPaused());
  EXPECT_FALSE(catalogs->isChecked("Overall"));
  EXPECT_FALSE(catalogs->isChecked("LumoraLocal"));
  // "Indexing" of the Activity pane pauses them all.
  click(activity, "Indexing");
  EXPECT_EQ(catalogState("LumoraLocal"), CICAT_READONLY);
  EXPECT_EQ(catalogState("LumoraEmail"), CICAT_READONLY);
  EXPECT_EQ(catalogState("LumoraArchive"), CICAT_WRITABLE);
  EXPECT_TRUE(catalogs->isChecked("Overall"));
  EXPECT_EQ(frame_->statusText(), "");
  EXPECT_TRUE(frame_->ready());
  expectNoWaitCursor(*frame_);
}

TEST_F(FrameTest, MonitorAndThumbnailBoxesGoToTheTray) {
  frame_->updateViews(true);
  ASSERT_TRUE(constest::waitFor([&] { return tray_.got(console::kMeterOpened); }, 10000));
  tray_.received.clear();
  click(frame_->pane("Monitors"), "Mail");
  click(frame_->pane("Monitors"), "Feeds");
  click(frame_->pane("Monitors"), "PIM");
  click(frame_->pane("Thumbnailing"), "Thumbnailing");
  ASSERT_TRUE(constest::waitFor([&] { return tray_.received.size() >= 4; }, 10000));
  EXPECT_EQ(tray_.received, (std::vector<UINT>{1335, 1337, 1338, 1336}));
  expectNoWaitCursor(*frame_);
  frame_->SendMessage(WM_CLOSE);
  ASSERT_TRUE(constest::waitFor([&] { return tray_.got(console::kMeterClosed); }, 10000));
  EXPECT_FALSE(frame_->indexingSinkConnected());
  EXPECT_FALSE(frame_->thumbnailSinkConnected());
}

TEST_F(FrameTest, ActivityLineAndStrip) {
  EXPECT_TRUE(frame_->indexingSinkConnected());
  EXPECT_TRUE(frame_->thumbnailSinkConnected());
  // Before the first update only pictures are taken.
  frame_->onDocumentActivity("<a><document-state path='/d/a.txt' reason-text='indexed'/></a>");
  EXPECT_EQ(frame_->statusText(), "Initializing...");
  frame_->updateViews(true);
  frame_->onDocumentActivity("<a><document-state path='/d/a.txt' reason-text='indexed'/></a>");
  EXPECT_EQ(frame_->statusText(), "indexed /d/a.txt");
  frame_->onDocumentActivity("<a><document-state path='/m/1.qzm' reason-text='added'/></a>");
  EXPECT_EQ(frame_->statusText(), "added Email messages.");
  // Malformed events change nothing.
  frame_->onDocumentActivity("<a><document-state");
  frame_->onDocumentActivity("<a/>");
  EXPECT_EQ(frame_->statusText(), "added Email messages.");

  const std::string png = constest::root() + "/thumb.png";
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 20, 30);
  gdk_pixbuf_fill(pixbuf, 0x30C040FF);
  gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  const std::string event =
      "<a><document-state path='/d/a.txt' reason-text='thumbnailed' tpath='" + png + "'/></a>";
  CThumbnailStrip* strip = frame_->pane("Thumbnailing")->strip();
  // Another pane is shown: not added.
  frame_->onDocumentActivity(event);
  EXPECT_TRUE(strip->pictures().empty());
  frame_->container().showPane(frame_->pane("Thumbnailing"));
  pump();
  frame_->onDocumentActivity(event);
  ASSERT_EQ(strip->pictures().size(), 1u);
  EXPECT_EQ(frame_->statusText(), "thumbnailed /d/a.txt");
  // Without "tpath" only the line changes.
  frame_->onDocumentActivity("<a><document-state path='/d/b.txt' reason-text='thumbnailed'/></a>");
  EXPECT_EQ(strip->pictures().size(), 1u);
  EXPECT_EQ(frame_->statusText(), "thumbnailed /d/b.txt");
}

// The thumbnail service's own work: pictures waiting in the store are
// thumbnailed by qorTMonitor through its maker. One made while another pane
// is shown is reported but not added; one made while the Thumbnailing pane
// is shown goes rightmost into the strip, in its picture's colours.
class ThumbnailStripTest : public FrameTest {
 protected:
  std::string thumbnailSettings() override {
    return "<thumbnail enabled='true'><jit enabled='true'/><background enabled='true' speed='fast'/></thumbnail>";
  }
};

TEST_F(ThumbnailStripTest, AThumbnailMadeByTheServiceGoesRightmostIntoTheStrip) {
  constest::registerFilters();
  ASSERT_TRUE(frame_->thumbnailSinkConnected());
  frame_->updateViews(true);
  // The status line then keeps each report until the next one.
  frame_->KillTimer(console::kTimerId);
  CThumbnailStrip* strip = frame_->pane("Thumbnailing")->strip();
  ASSERT_NE(strip, nullptr);
  ICIFilterHookPtr hook;
  ASSERT_EQ(hook.CreateInstance(CLSID_CIFilterHook, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  IThumbnailMonitorAccessorPtr service;
  ASSERT_EQ(service.CreateInstance(CLSID_ThumbnailMonitorAccessor, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  // The settings written at the set-up reach a service already running.
  ASSERT_EQ(service->syncSettings(), S_OK);
  ASSERT_EQ(service->start(), S_OK);
  // The monitor reads its settings on its own thread after start answers;
  // until then a request is refused.
  ASSERT_TRUE(constest::waitFor(
      [&] {
        LONG jit = 0, running = 0;
        return SUCCEEDED(service->get_jitEnabled(&jit)) && SUCCEEDED(service->get_running(&running)) && jit &&
               running;
      },
      30000));
  const std::string folder = constest::newFolder("pictures");
  auto addPicture = [&](const std::string& name, guint32 rgba) {
    const std::string path = folder + "/" + name;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 300, 150);
    gdk_pixbuf_fill(pixbuf, rgba);
    EXPECT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
    // Recorded as the indexing of a file records it, then asked for at
    // once, as a page that shows the document asks.
    BSTR id;
    EXPECT_EQ(hook->hook(path, "local", 0, &id), S_OK) << path;
    EXPECT_EQ(service->queueJITRequest(path, id, "local"), S_OK) << path;
    return path;
  };
  // The indexing service's "added" comes first; the thumbnail's report after.
  auto reported = [&](const std::string& name) {
    return constest::waitFor(
        [&] {
          const std::string line = frame_->statusText();
          return line.rfind("thumbnailed ", 0) == 0 && line.find(name) != std::string::npos;
        },
        60000);
  };

  frame_->container().showPane(frame_->pane("Catalogs"));
  pump();
  addPicture("hidden.png", 0x2040C8FF);
  ASSERT_TRUE(reported("hidden.png")) << frame_->statusText() << "\n" << constest::logs();
  EXPECT_TRUE(strip->pictures().empty());

  frame_->container().showPane(frame_->pane("Thumbnailing"));
  pump();
  addPicture("shown.png", 0xC82838FF);
  ASSERT_TRUE(reported("shown.png")) << frame_->statusText() << "\n" << constest::logs();
  ASSERT_EQ(strip->pictures().size(), 1u);
  // Drawn as the window shows it: the thumbnail in the rightmost cell.
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP canvas = CreateCompatibleBitmap(screen, 200, 83);
  HGDIOBJ old = SelectObject(dc, canvas);
  strip->paint(dc, RECT{0, 0, 200, 83});
  const COLORREF cell = GetPixel(dc, 200 - CThumbnailStrip::kBorder - CThumbnailStrip::kCellWidth / 2,
                                 CThumbnailStrip::kBorder + CThumbnailStrip::kCellHeight / 2);
  const COLORREF left = GetPixel(dc, 10, CThumbnailStrip::kBorder + CThumbnailStrip::kCellHeight / 2);
  SelectObject(dc, old);
  DeleteObject(canvas);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  EXPECT_NEAR(GetRValue(cell), 0xC8, 24);
  EXPECT_NEAR(GetGValue(cell), 0x28, 24);
  EXPECT_NEAR(GetBValue(cell), 0x38, 24);
  EXPECT_EQ(left, RGB(255, 255, 255));
}

}  // namespace

namespace {

// Presses `button` of the dialog titled `title` once it shows.
struct DialogPresser {
  static inline std::string title;
  static inline int button = 0;
  static inline std::vector<std::string> texts;
  static inline bool pressed = false;
  static void tick(HWND, UINT, UINT_PTR id, DWORD) {
    HWND dialog = FindWindowW(nullptr, title.c_str());
    if (!dialog || pressed) return;
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
      char text[512] = {};
      GetWindowTextW(child, text, sizeof text);
      texts.push_back(text);
    }
    pressed = true;
    KillTimer(nullptr, id);
    PostMessageW(dialog, WM_COMMAND, WPARAM(button), 0);
  }
};

TEST_F(FrameTest, Commands) {
  const std::string log = constest::root() + "/standins.log";
  setenv("LUMORA_TRAY_STANDIN_LOG", log.c_str(), 1);
  auto recorded = [&] { return fs::exists(log) ? constest::readText(log) : std::string(); };
  frame_->SendMessage(WM_COMMAND, console::kViewerCommand, 0);
  ASSERT_TRUE(constest::waitFor([&] { return recorded().find("qorView\n") != std::string::npos; }, 10000))
      << recorded();
  frame_->SendMessage(WM_COMMAND, console::kSettingsCommand, 0);
  ASSERT_TRUE(constest::waitFor([&] { return recorded().find("qorLmrAdmin|/admin\n") != std::string::npos; },
                                10000))
      << recorded();

  DialogPresser::title = "Synchronize...";
  DialogPresser::button = IDOK;
  SetTimer(nullptr, 0, 100, &DialogPresser::tick);
  frame_->SendMessage(WM_COMMAND, console::kSynchronizeCommand, 0);
  ASSERT_TRUE(DialogPresser::pressed);
  const auto has = [&](const std::string& text) {
    return std::find(DialogPresser::texts.begin(), DialogPresser::texts.end(), text) != DialogPresser::texts.end();
  };
  EXPECT_TRUE(has("The Synchronization operation updates the counts you see in the Activity Console to "
                  "reflect documents no longer tracked by the Indexing Service."));
  EXPECT_TRUE(has("OK"));
  EXPECT_TRUE(has("Cancel"));
  EXPECT_EQ(constest::logs().find("OnSynchronize failed"), std::string::npos);

  // Help opens the installed help folder.
  std::vector<std::string> opened;
  frame_->externalOpener = [&](const std::string& target) { opened.push_back(target); };
  frame_->SendMessage(WM_COMMAND, console::kHelpCommand, 0);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(fs::weakly_canonical(opened[0]),
            fs::weakly_canonical(fs::path(LUMORA_BUILD_DIR) / "share/lumora/help/"));
}

}  // namespace

namespace {

void setUserXml(const std::string& xml) {
  IqorPropertiesPtr user;
  ASSERT_EQ(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(user->setXPath("/", _variant_t(xml)), S_OK);
}

TEST_F(FrameTest, MonitorRowsFollowTheSettings) {
  HANDLE beacon = CreateMutexW(nullptr, FALSE, "Global\\QOR_Lumora mail monitor running beacon");
  ASSERT_NE(beacon, nullptr);
  setUserXml("<properties><email enabled='true' paused='false' check-interval='5' status='waiting' "
             "wakeup='10:30'/><pim paused='true'/><feeds paused='false'/></properties>");
  frame_->updateViews(true);
  CViewPane* monitors = frame_->pane("Monitors");
  EXPECT_EQ(monitors->list().GetItemText(0, 2), "Scheduled");
  EXPECT_EQ(monitors->list().GetItemText(0, 3), "At 10:30");
  EXPECT_FALSE(monitors->isChecked("Mail"));
  EXPECT_TRUE(monitors->isChecked("PIM"));
  EXPECT_FALSE(monitors->isChecked("Feeds"));

  setUserXml("<properties><email enabled='true' paused='true' check-interval='1' status='Scanning'/>"
             "<pim paused='false'/><feeds paused='false'/></properties>");
  frame_->updateViews(true);
  EXPECT_EQ(monitors->list().GetItemText(0, 2), "Pausing...");
  EXPECT_EQ(monitors->list().GetItemText(0, 3), "Every 1 min.");
  EXPECT_TRUE(monitors->isChecked("Mail"));
  EXPECT_FALSE(monitors->isChecked("PIM"));

  setUserXml("<properties><email enabled='false'/></properties>");
  frame_->updateViews(true);
  EXPECT_EQ(monitors->list().GetItemText(0, 2), "Disabled");
  CloseHandle(beacon);
}

}  // namespace

namespace {

TEST_F(FrameTest, ArchiveRowCannotBePaused) {
  frame_->updateViews(true);
  CViewPane* catalogs = frame_->pane("Catalogs");
  DialogPresser::title = "Pause Catalog";
  DialogPresser::button = IDOK;
  DialogPresser::pressed = false;
  DialogPresser::texts.clear();
  SetTimer(nullptr, 0, 100, &DialogPresser::tick);
  click(catalogs, "LumoraArchive");
  ASSERT_TRUE(DialogPresser::pressed);
  EXPECT_NE(std::find(DialogPresser::texts.begin(), DialogPresser::texts.end(),
                      "LumoraArchive catalog cannot be paused or unpaused."),
            DialogPresser::texts.end());
  EXPECT_EQ(catalogState("LumoraArchive"), CICAT_WRITABLE);
  EXPECT_FALSE(catalogs->isChecked("LumoraArchive"));
  EXPECT_FALSE(CCatalogAccessor("archive").isMarkedPaused());
  EXPECT_EQ(frame_->statusText(), "");
}

}  // namespace

namespace {

// A file written while its catalog is paused is indexed once the row's
// box is cleared.
TEST_F(FrameTest, PausedCatalogIndexesAfterResume) {
  ASSERT_TRUE(constest::waitFor([&] { return made_->getTotalDocumentCount("LumoraLocal") == "1"; }, 60000));
  frame_->updateViews(true);
  CViewPane* catalogs = frame_->pane("Catalogs");
  click(catalogs, "LumoraLocal");
  ASSERT_EQ(catalogState("LumoraLocal"), CICAT_READONLY);
  constest::writeFile(scope_ + "/b.txt", "beta words");
  click(catalogs, "LumoraLocal");
  ASSERT_EQ(catalogState("LumoraLocal"), CICAT_WRITABLE);
  EXPECT_TRUE(constest::waitFor([&] { return made_->getTotalDocumentCount("LumoraLocal") == "2"; }, 60000));
  EXPECT_FALSE(catalogs->isChecked("LumoraLocal"));
}

}  // namespace

namespace {

// The process that owns a bus name; -1 when none does.
pid_t ownerOf(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return -1;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return -1;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return pid_t(pid);
}

// The content index stops answering while the worker asks it: the close
// still ends within the worker's 5 seconds.
TEST_F(FrameTest, CloseWhileTheIndexHangs) {
  CCatalogActivityManager* model = getCatalogActivityManager();
  ASSERT_TRUE(constest::waitFor([&] { return model->thumbnailPercent() == 100; }, 30000));
  const pid_t index = ownerOf("com.brevimark.Lumora.ciservice");
  ASSERT_GT(index, 0);
  ASSERT_EQ(kill(index, SIGSTOP), 0);
  // The worker's next round (3 seconds apart) asks the stopped index.
  std::this_thread::sleep_for(std::chrono::milliseconds(CCatalogActivityManager::kInterval + 1500));
  const auto start = std::chrono::steady_clock::now();
  frame_->SendMessage(WM_CLOSE);
  const auto took = std::chrono::steady_clock::now() - start;
  kill(index, SIGCONT);
  EXPECT_LT(took, std::chrono::seconds(7));
  EXPECT_TRUE(constest::waitFor([&] { return tray_.got(console::kMeterClosed); }, 10000));
  frame_.reset();
}

}  // namespace

namespace {

// The frame over real indexing: the content index filters through the
// system's filter library, whose hook gives each document its record in the
// document store and tells the activity monitors.
class IndexedFrameTest : public FrameTest {
 protected:
  void SetUp() override {
    constest::useSession();
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, "SOFTWARE\\QOR\\Lumora", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, "configured", 0, REG_SZ, reinterpret_cast<const BYTE*>("yes"), 4);
    RegCloseKey(key);
    // The index keeps the documents' kind as an installation's catalog
    // does: what the store's synchronisation asks it for.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                              "System\\CurrentControlSet\\Control\\ContentIndex\\Catalogs\\LumoraLocal\\Properties",
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, "AA69B8CB-2620-4097-81F9-1CC3D0E15C2C 3", 0, REG_SZ,
                   reinterpret_cast<const BYTE*>("31,64,1,1"), 10);
    RegCloseKey(key);
    ASSERT_NO_FATAL_FAILURE(constest::registerFilters());
    IQORDocumentMonitorPtr monitor;
    ASSERT_EQ(monitor.CreateInstance(CLSID_QORDocumentMonitor, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
    ASSERT_EQ(monitor->start(), S_OK);
    FrameTest::SetUp();
  }
  // The document properties the filters give the index (their kind names
  // what the index lists for the store), and no synchronisation but the
  // console's.
  std::string cisSettings() override {
    const std::string field =
        "format='text' select='true' register-property='true' index='true' property-var-type='31' "
        "storage-level='1' modifiability='1' define-column='true' "
        "property-set-id='AA69B8CB-2620-4097-81F9-1CC3D0E15C2C'";
    return "<housekeeping sync='false' rescan='false' merge='false'/><field-property-map><fields>"
           "<field attribute='content-type' property='lumora_content_type' property-id='3' size-in-bytes='64' " +
           field + "/><field attribute='catalog-type' property='lumora_catalog_type' property-id='14' "
           "size-in-bytes='4' " + field + "/>"
           "</fields></field-property-map>";
  }
  // The console opens on a catalog that has already filtered and written
  // its file.
  void catalogsStarted() override {
    ASSERT_TRUE(constest::waitFor(
        [&] {
          return made_->getTotalDocumentCount("LumoraLocal") == "1" &&
                 made_->getDocumentsToFilter("LumoraLocal") == "0";
        },
        60000))
        << constest::logs();
  }
  // The Indexed column of the catalog's row after an update.
  std::string indexedShown(const std::string& name) {
    frame_->updateViews(true);
    CViewPane* catalogs = frame_->pane("Catalogs");
    const int row = catalogs->findRow(name);
    return row < 0 ? std::string("<no row>") : catalogs->list().GetItemText(row, 4);
  }
};

// The row's Indexed count reaches the content index's own count; a file
// indexed while the console is open shows on the status line; once a file
// is deleted, Synchronize takes it out of the counts.
TEST_F(IndexedFrameTest, CountsAndTheStatusLineFollowTheIndexAndSynchronizeDropsADeletedFile) {
  ASSERT_TRUE(constest::waitFor([&] { return made_->getTotalDocumentCount("LumoraLocal") == "1"; }, 60000))
      << constest::logs();
  EXPECT_TRUE(constest::waitFor([&] { return indexedShown("LumoraLocal") == "1"; }, 60000))
      << indexedShown("LumoraLocal") << "\n" << constest::logs();
  // No tick puts the line back while the test waits for the event.
  KillTimer(*frame_, console::kTimerId);
  const std::string b = scope_ + "/b.txt";
  constest::writeFile(b, "beta words");
  EXPECT_TRUE(constest::waitFor([&] { return frame_->statusText().find(b) != std::string::npos; }, 60000))
      << frame_->statusText();
  ASSERT_TRUE(constest::waitFor([&] { return made_->getTotalDocumentCount("LumoraLocal") == "2"; }, 60000));
  EXPECT_TRUE(constest::waitFor([&] { return indexedShown("LumoraLocal") == "2"; }, 60000))
      << indexedShown("LumoraLocal");

  // The deleted file leaves the index, but its record stays until the
  // synchronisation.
  std::filesystem::remove(b);
  ASSERT_TRUE(constest::waitFor([&] { return made_->getTotalDocumentCount("LumoraLocal") == "1"; }, 60000));
  ILumoraStorageAccessorPtr store;
  ASSERT_EQ(store.CreateInstance(CLSID_LumoraStorageAccessor, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  BSTR record;
  EXPECT_EQ(store->getDocument(b, &record), S_OK);
  DialogPresser::title = "Synchronize...";
  DialogPresser::button = IDOK;
  DialogPresser::pressed = false;
  DialogPresser::texts.clear();
  SetTimer(nullptr, 0, 100, &DialogPresser::tick);
  frame_->SendMessage(WM_COMMAND, console::kSynchronizeCommand, 0);
  ASSERT_TRUE(DialogPresser::pressed);
  EXPECT_TRUE(constest::waitFor([&] { return indexedShown("LumoraLocal") == "1"; }, 60000))
      << indexedShown("LumoraLocal") << "\n" << constest::logs();
  EXPECT_EQ(store->getDocument(b, &record), E_INVALIDARG);
  EXPECT_EQ(constest::logs().find("OnSynchronize failed"), std::string::npos);
}

}  // namespace
