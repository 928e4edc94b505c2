// The main frame's commands under real WebKit, with the real broker and
// settings server: the toolbars and their bands, tooltips, the stream
// commands, the search warning, the programs started (recording stand-ins
// in the settings server's folder) and the pages and help opened.
#include "frametest.h"
#include "session.h"
#include "viewtest.h"
#include "uitest.h"
#include "shownmenu.h"
#include "xinput.h"

#include "msidxs_fixture.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/ui/commbars.h"
#include "platform/ui/dialog.h"
#include "platform/ui/internal.h"
#include "settings/qorproperties.h"
#include "viewer/search/lumorastream.h"
#include "viewer/search/ordertemplate.h"
#include "viewer/search/querybuilder.h"
#include "viewer/search/searchhistory.h"
#include "viewer/search/searchmodel.h"
#include "viewer/search/substreamsmodel.h"
#include "viewer/shell/program/statusbar.h"
#include "viewer/shell/program/warningdialogs.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace fs = std::filesystem;

namespace {

// A namespace-scope initialiser runs before main, so the private display is registered before
// gtest starts its first suite. gtest owns the environment and deletes it; the pointer here must
// not be deleted.
const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

// Polls every 20 ms and pumps no messages. A condition that needs the frame's thread to make
// progress must therefore be waited for on another thread, or the wait runs out. The condition is
// tested before the clock, so it is tried at least once.
bool waitOff(const std::function<bool()>& done, int seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A shown dialog of the thread with this caption; a message box (with its
// text item 0xFFFF) when `box`.
HWND shownBox(DWORD thread, const std::string& caption, bool box) {
  struct Search {
    std::string caption;
    bool box;
    HWND found = nullptr;
  } search{caption, box};
  waitOff([&] {
    // Cleared on each pass so that the result comes from the latest enumeration and not from an
    // earlier one.
    search.found = nullptr;
    EnumThreadWindows(
        thread,
        [](HWND w, LPARAM p) -> BOOL {
          auto* s = reinterpret_cast<Search*>(p);
          char title[256] = {};
          GetWindowTextW(w, title, sizeof title);
          // Returning TRUE goes on to the next window, FALSE ends the enumeration. A window with
          // the right caption that is still hidden is passed over and looked at again on the next
          // poll.
          if (!IsWindowVisible(w) || s->caption != title) return TRUE;
          if (s->box && !GetDlgItem(w, 0xFFFF)) return TRUE;
          s->found = w;
          return FALSE;
        },
        LPARAM(&search));
    return search.found != nullptr;
  });
  return search.found;
}

class FrameCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    const std::string root = bustest::SessionEnvironment::root();
    log_ = root + "/standins.log";
    setenv("LUMORA_TRAY_STANDIN_LOG", log_.c_str(), 1);
    // The configured catalog exists (an empty one): searches run.
    fs::create_directories(root + "/catalogs");
    catalog_ = new msxtest::Catalog(viewtest::kLocalCatalog, root + "/catalogs/commands");
    catalog_->cacheSystemProperties();
  }
  static void TearDownTestSuite() {
    // The reverse of the set-up order: the catalog goes while this thread's COM apartment still
    // exists.
    delete catalog_;
    CoUninitialize();
  }

  // The stream folder, the configuration file and the two warning settings are put in place before
  // the application is created, so that its start already finds them. An ASSERT that fails here
  // skips the test body, but TearDown() still runs.
  void SetUp() override {
    IPropertiesPtr properties;
    ASSERT_EQ(properties.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
    BSTR folder;
    ASSERT_EQ(properties->getUserStreamsPath(&folder), S_OK);
    streams_ = folder;
    fs::create_directories(streams_);
    // The tests share this folder, so streams saved by an earlier test are removed first.
    for (const auto& e : fs::directory_iterator(streams_)) fs::remove(e.path());
    ASSERT_EQ(properties->getApplicationDirectoryPath(&folder), S_OK);
    // No default streams, no home, no stream at start.
    bustest::writeFile(std::string(folder) + "/streamscfg.xml",
                       "<streams-config><upgrade onBuild='410' completed='true'/><init-streams created='true'/>"
                       "<home name='' startwith='false'/><toolbar enabled='true'/></streams-config>");
    // The broad-query warning is on for the test that answers it. The document filter's warning is
    // off, so the tests that enable that filter have no such box to answer.
    setSetting(kShowQueryWarning, "true");
    setSetting(kShowDocFilterWarning, "false");
    ASSERT_EQ(CComObject<CApplication>::CreateInstance(&app_), S_OK);
    // CreateInstance() of CComObject hands out an object with a reference count of zero. This
    // reference keeps it alive until the Release() in TearDown().
    app_->AddRef();
    ASSERT_EQ(app_->put_visible(VARIANT_TRUE), S_OK);
    ASSERT_TRUE(loop_.pumpUntil([&] { return app_->startupDone(); })) << "the frameset never loaded";
    model_ = app_->getSearchModel();
    // Records each target together with the cursor shown at that very moment, since a wait cursor
    // may be gone by the time the command returns. The two vectors grow together: the same index
    // means the same call.
    app_->externalOpener = [this](const std::string& target) {
      opened_.push_back(target);
      cursorsAtOpen_.push_back(uitest::shownCursor(app_->m_hWnd));
    };
  }
  void TearDown() override {
    // Null when SetUp() failed before the application was created.
    if (!app_) return;
    // A frame that still has its window is asked to quit, and the loop runs until the handle is
    // cleared. The last reference is released after that, so the object outlives its window's
    // closing.
    if (app_->m_hWnd) app_->quit();
    loop_.pumpUntil([&] { return app_->m_hWnd == nullptr; }, 20);
    app_->Release();
  }

  // An ASSERT that fails in here leaves this helper alone; the caller carries on with the failure
  // recorded.
  static void setSetting(const char* xpath, const char* value) {
    IqorPropertiesPtr settings;
    ASSERT_EQ(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
    ASSERT_EQ(settings->setXPath(xpath, _variant_t(value)), S_OK);
  }

  // Sends the command while `answer` plays on a thread of its own (the
  // command's boxes run their loops meanwhile).
  void command(WORD id, const std::function<void()>& answer = {}) {
    // SendMessageW() below returns after the command and its modal boxes have ended, so the answer
    // has to be given from another thread. With an empty `answer` the thread ends at once, and a
    // box that opened anyway would find nobody to close it.
    std::thread player([&] {
      if (answer) answer();
    });
    SendMessageW(app_->m_hWnd, WM_COMMAND, MAKEWPARAM(id, 0), 0);
    // After the join the test may read what `answer` wrote into captured variables. It also keeps
    // the references captured by the thread valid for as long as it runs.
    player.join();
  }
  // The answer of the box of `caption` (its text), pressing `button`.
  std::string answer(const std::string& caption, int button) {
    // The performance warning is looked up by its caption alone, without asking for the text item
    // 0xFFFF. The other boxes must have that item before they count as shown.
    HWND box = shownBox(thread_, caption, caption != "Performance Suggestion");
    // The marker makes a comparison of the text fail with the missing caption in its message.
    if (!box) return "<no box " + caption + ">";
    // Read before the button is pressed, as the box and its text go away with the press.
    const std::string text = GetDlgItemTextString(box, 0xFFFF);
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
    // Waits for the window to be destroyed, so that a following box with the same caption cannot
    // be mistaken for this one.
    waitOff([&] { return !IsWindow(box); });
    return text;
  }
  // Builds the stream from the order template and adds it to the model's list, without opening it
  // or running a search.
  void saveStream(const std::string& name, const std::string& query) {
    CLumoraStream stream;
    COrderTemplate order;
    ASSERT_TRUE(order.applyTo(name, "", query, stream));
    app_->getSearchModel()->getSubstreams()->add(stream);
  }
  // The programs write their lines in their own time, so the whole log is read again on each pass
  // until it holds `wanted` lines. More lines than that are returned too and make the caller's
  // comparison fail. On a timeout the caller gets what was there.
  std::vector<std::string> standinLines(size_t wanted) {
    std::vector<std::string> lines;
    waitOff([&] {
      lines.clear();
      std::ifstream in(log_);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      return lines.size() >= wanted;
    });
    // Separate processes may write in a different order from run to run; sorting makes the result
    // comparable.
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  // RB_IDTOINDEX gives -1 for an id that no band has.
  int bandIndex(UINT id) { return int(SendMessageW(app_->getRebar(), RB_IDTOINDEX, id, 0)); }
  bool bandShown(UINT id) {
    REBARBANDINFOW info;
    info.fMask = RBBIM_STYLE;
    SendMessageW(app_->getRebar(), RB_GETBANDINFOW, WPARAM(bandIndex(id)), LPARAM(&info));
    // Tells the band's own hidden style, which is not the same as whether its child window is
    // visible.
    return !(info.fStyle & RBBS_HIDDEN);
  }

  static std::string log_;
  static msxtest::Catalog* catalog_;
  // Taken on the thread that builds the fixture, which is also the frame's. answer() runs on the
  // player thread, where GetCurrentThreadId() would name a thread without any of the frame's
  // boxes.
  const DWORD thread_ = GetCurrentThreadId();
  frametest::ProgramLoop loop_;
  CComObject<CApplication>* app_ = nullptr;
  CSearchModel* model_ = nullptr;
  std::string streams_;
  std::vector<std::string> opened_;
  std::vector<int> cursorsAtOpen_;
};

std::string FrameCommandsTest::log_;
msxtest::Catalog* FrameCommandsTest::catalog_ = nullptr;

TEST_F(FrameCommandsTest, TheBandsAndTheirCommands) {
  HWND rebar = app_->getRebar();
  ASSERT_EQ(SendMessageW(rebar, RB_GETBANDCOUNT, 0, 0), 4);
  EXPECT_EQ(GetParent(app_->getMainToolbar()), rebar);
  EXPECT_EQ(GetParent(app_->getStreamsToolbar().m_hWnd), rebar);
  EXPECT_EQ(bandIndex(0xEB02), 2);
  EXPECT_EQ(bandIndex(0xEB03), 3);
  // The main toolbar's eight buttons; the filters are drop-down checks.
  HWND main = app_->getMainToolbar();
  std::vector<int> commands;
  for (int i = 0; i < int(SendMessageW(main, TB_BUTTONCOUNT, 0, 0)); ++i) {
    TBBUTTON b;
    SendMessageW(main, TB_GETBUTTON, WPARAM(i), LPARAM(&b));
    commands.push_back(b.idCommand);
    if (b.idCommand == 118 || b.idCommand == 119) EXPECT_TRUE((b.fsStyle & BTNS_CHECK) && (b.fsStyle & BTNS_DROPDOWN));
  }
  EXPECT_EQ(commands, (std::vector<int>{105, 106, 118, 119, 107, 0, 111, 32772}));

  // The command is a toggle, so the test needs the band shown to begin with. The second call
  // proves the way back.
  ASSERT_TRUE(bandShown(0xEB03));
  command(336);
  EXPECT_FALSE(bandShown(0xEB03));
  command(336);
  EXPECT_TRUE(bandShown(0xEB03));
  // ID_VIEW_TOOLBAR: the "Find" band goes, the main toolbar stays.
  command(59392);
  EXPECT_FALSE(bandShown(0xEB01));
  EXPECT_TRUE(bandShown(0xEB02));
  EXPECT_TRUE(IsWindowVisible(main));
  command(59392);
  EXPECT_TRUE(bandShown(0xEB01));
  HWND status = app_->getStatusBar()->m_hWnd;
  // The status bar's starting state is not assumed: one toggle must change it, a second must bring
  // it back. The bool conversions are there because a BOOL may be any nonzero value.
  const bool shown = IsWindowVisible(status);
  command(59393);
  EXPECT_NE(bool(IsWindowVisible(status)), shown);
  command(59393);
  EXPECT_EQ(bool(IsWindowVisible(status)), shown);
}

TEST_F(FrameCommandsTest, TooltipsAndTheChevronMenu) {
  EXPECT_EQ(app_->toolTipFor(105), "Search Lumora.");
  EXPECT_EQ(app_->toolTipFor(279), "Edit or manage saved Streams and toolbar options.");
  EXPECT_EQ(app_->toolTipFor(107), "Default Stream - searches for all documents.");
  // A command without a tooltip gives an empty string.
  EXPECT_EQ(app_->toolTipFor(4242), "");
  saveStream("Work", "budget");
  app_->getSearchModel()->getSubstreams()->setHome("Work");
  // The text of the same command now depends on the home stream, where before it described the
  // default one.
  EXPECT_EQ(app_->toolTipFor(107), "Opens Work Stream.");

  // A band that shows the first two buttons only: the rest are listed,
  // the two filter buttons never.
  HWND main = app_->getMainToolbar();
  // The right edge of the button at index 1 (command 106) becomes the right edge of the visible
  // area. 105 and 106 then fit. Of the rest, 118, 119 and the entry with id 0 are left out, which
  // leaves 107, 111 and 32772.
  RECT second{};
  SendMessageW(main, TB_GETITEMRECT, 1, LPARAM(&second));
  POINT right{second.right, second.bottom};
  ClientToScreen(main, &right);
  RECT whole{};
  GetWindowRect(main, &whole);
  std::vector<int> listed;
  for (const auto& item : app_->chevronItems(main, RECT{whole.left, whole.top, right.x, whole.bottom}))
    listed.push_back(item.command);
  EXPECT_EQ(listed, (std::vector<int>{107, 111, 32772}));
  // An area 400 wider than the toolbar cuts nothing off, so there is nothing to list.
  EXPECT_TRUE(app_->chevronItems(main, RECT{whole.left, whole.top, whole.right + 400, whole.bottom + 10}).empty());
}

// The streams band's chevron, clicked on a narrow frame, lists the hidden
// streams with the stream picture beside each name.
TEST_F(FrameCommandsTest, TheStreamsChevronMenuShowsTheStreamPicture) {
  const std::vector<std::string> names{"Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot"};
  for (const std::string& name : names) saveStream(name, "q " + name);
  ASSERT_TRUE(app_->getSearchModel()->getSubstreams()->setToolbarStreams(names, true));
  // Six streams cannot all fit at this width, which is what brings the chevron up.
  MoveWindow(app_->m_hWnd, 0, 0, 360, 400, TRUE);
  HWND rebar = app_->getRebar();
  // ATL_IDW_BAND_FIRST is 0xEB00, so this is the band 0xEB03 of the other tests.
  const int index = bandIndex(ATL_IDW_BAND_FIRST + 3);
  ASSERT_GE(index, 0);
  RECT band{};
  // The layout may settle some time after the resize, so the band is measured again on each pass.
  // The last button's edge is in the toolbar's coordinates and the band's in the rebar's; both are
  // turned into screen coordinates before they are compared. `band` keeps the last measurement for
  // the click below.
  ASSERT_TRUE(loop_.pumpUntil([&] {
    SendMessageW(rebar, RB_GETRECT, WPARAM(index), LPARAM(&band));
    RECT last{};
    HWND streams = app_->getStreamsToolbar().m_hWnd;
    SendMessageW(streams, TB_GETITEMRECT, WPARAM(SendMessageW(streams, TB_BUTTONCOUNT, 0, 0) - 1), LPARAM(&last));
    POINT right{last.right, 0};
    ClientToScreen(streams, &right);
    POINT bandRight{band.right, 0};
    ClientToScreen(rebar, &bandRight);
    return right.x > bandRight.x;
  }, 20)) << "the streams band never hid a button";
  std::map<std::string, uitest::ShownEntry> shown;
  // Started before the click, because the menu runs its own loop inside that SendMessageW(). The
  // thread waits for entries to appear, keeps them in `shown` and then closes the menu so that the
  // call can return.
  std::thread user([&] {
    waitOff([&] { return !(shown = uitest::shownEntries()).empty(); });
    // GTK may be used from its main thread only, so the closing is handed over to it.
    ui_detail::runOnMain([] {
      // A popup menu sits in a toplevel window of its own as its child. The mapped check leaves
      // out menus that exist but are not on the screen.
      GList* tops = gtk_window_list_toplevels();
      for (GList* l = tops; l; l = l->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
        if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
          gtk_menu_shell_cancel(GTK_MENU_SHELL(child));
      }
      // Frees the list alone; the windows in it belong to GTK.
      g_list_free(tops);
    });
  });
  // The chevron sits at the band's right end.
  SendMessageW(rebar, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(band.right - 6, (band.top + band.bottom) / 2));
  // From here on `shown` is no longer written by the other thread and may be read.
  user.join();
  ASSERT_FALSE(shown.empty()) << "no chevron menu";
  // The last name is certain to be among the hidden ones, as the wait above ended when the last
  // button passed the band's edge. The leading space is part of the menu's label.
  ASSERT_EQ(shown.count(" Foxtrot"), 1u);
  for (const auto& [label, entry] : shown) {
    EXPECT_EQ(label[0], ' ') << label;
    EXPECT_TRUE(entry.icon) << label;
  }
}

TEST_F(FrameCommandsTest, SaveWithoutAStreamAndDeleteAndClearHistory) {
  ASSERT_FALSE(model_->hasStream());
  std::string text;
  // The box has an empty caption, which many windows share; the required text item 0xFFFF is what
  // singles it out.
  command(277, [&] { text = answer("", IDOK); });
  EXPECT_EQ(text, "Cannot save an empty Stream. Please do a Search first.");
  EXPECT_EQ(FindWindowW(nullptr, "Save Stream"), nullptr);

  saveStream("Work", "budget");
  // Deleting asks about the open stream, so it has to be open and saved first.
  ASSERT_TRUE(model_->openStreamByName("Work"));
  ASSERT_TRUE(model_->isSaved());
  ASSERT_TRUE(model_->hasStream());
  command(278, [&] { text = answer("Delete Stream", IDNO); });
  EXPECT_EQ(text, "Are you sure you want to delete the 'Work' stream?");
  // No keeps the file, and the stream stays open for the second try.
  EXPECT_TRUE(fs::exists(streams_ + "/Work.qzs"));
  command(278, [&] { answer("Delete Stream", IDYES); });
  EXPECT_FALSE(fs::exists(streams_ + "/Work.qzs"));
  EXPECT_FALSE(model_->isSaved());

  CSearchHistory* history = model_->getHistory();
  // Emptied first so that the command meets the empty case, whatever history was there before.
  history->clear();
  command(275, [&] { text = answer("Search History", IDOK); });
  EXPECT_EQ(text, "The search history list is already empty.");
  model_->setQuery("budget", false);
  model_->search();
  // An empty history would bring the other box, with no question to answer.
  ASSERT_GT(history->getCount(), 0);
  command(275, [&] { text = answer("Search History", IDNO); });
  EXPECT_EQ(text, "Are you sure you want to clear the search history?");
  EXPECT_GT(history->getCount(), 0);
  command(275, [&] { answer("Search History", IDYES); });
  EXPECT_EQ(history->getCount(), 0);
}

TEST_F(FrameCommandsTest, TheWizardsAnswerOpensItsStreamUnlessItsStampFails) {
  // The first answer's tree stops the stamp's transformation half-way;
  // no stream is open before either.
  const struct {
    const char* answer;
    bool opens;
  } cases[] = {
      {"<query-builder><query2><query><xsl:message xmlns:xsl='http://www.w3.org/1999/XSL/Transform' "
       "terminate='yes'>stop</xsl:message></query></query2></query-builder>",
       false},
      {"<query-builder><query origin='user' raw-query='budget'/><sort order='descending'>title</sort>"
       "</query-builder>",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Holds for the second case only because the first one fails and opens nothing. The failing
    // case therefore has to stay first.
    ASSERT_FALSE(model_->hasStream());
    CQueryBuilder builder;
    // Both answers are well-formed XML, so the first one's failure comes from the later
    // transformation and not from loading.
    ASSERT_EQ(builder.getDocument()->loadXML(c.answer), VARIANT_TRUE);
    std::string text;
    // The call below shows its box on this thread and waits in it, so the box is answered from
    // another. In the case that succeeds the player has nothing to do.
    std::thread player([&] {
      if (!c.opens) text = answer("Stream Wizard", IDOK);
    });
    const bool opened = app_->openWizardStream(builder);
    player.join();
    EXPECT_EQ(opened, c.opens);
    EXPECT_EQ(model_->hasStream(), c.opens);
    if (c.opens) {
      EXPECT_TRUE(model_->getStream().isFromWizard());
    } else {
      EXPECT_EQ(text, "The Stream Wizard could not build the Stream.");
    }
  }
}

TEST_F(FrameCommandsTest, SearchWarnsOfABroadQueryAndEmptiesTheBox) {
  CLumoraQueryWindow& box = app_->getQueryWindow();
  // Cancel in the warning: nothing searched, the text kept.
  box.setQueryText("*");
  const std::string before = model_->getQuery();
  command(105, [&] { answer("Performance Suggestion", IDCANCEL); });
  EXPECT_EQ(box.getQueryText(), "*");
  EXPECT_EQ(model_->getQuery(), before);
  // OK: searched, the box emptied.
  command(105, [&] { answer("Performance Suggestion", IDOK); });
  // The warning returned OK this time, so the same "*" that stayed in the box after Cancel is now
  // gone.
  EXPECT_EQ(box.getQueryText(), "");
  EXPECT_EQ(model_->getMode(), 0);
  // A document-type filter with a query narrows the search: no warning.
  model_->setDocFilterEnabled(true);
  model_->setDocFilterQuery("#filetype = pdf");
  // The box is empty here, after the search before, so the filter is what keeps the warning away.
  // No answer is prepared: a warning would keep the command from returning.
  command(105);
  EXPECT_EQ(FindWindowW(nullptr, "Performance Suggestion"), nullptr);
  // Off again, so that the next search shows that a narrow query alone is enough.
  model_->setDocFilterEnabled(false);
  // A narrow query: no warning either; Refine too leaves the box empty.
  box.setQueryText("budget");
  command(105);
  EXPECT_EQ(box.getQueryText(), "");
  EXPECT_EQ(model_->getQuery(), "budget");
  box.setQueryText("tax");
  command(106);
  EXPECT_EQ(box.getQueryText(), "");
  // Mode 1 tells a refined search from the plain one, which left 0.
  EXPECT_EQ(model_->getMode(), 1);
}

TEST_F(FrameCommandsTest, TheDocumentFilterButtonTurnsTheFilterOnThroughAClick) {
  uitest::XInput input;
  ASSERT_TRUE(input.ok());
  HWND main = app_->getMainToolbar();
  RECT r{};
  // Index 2 is command 118, by the button order 105, 106, 118.
  SendMessageW(main, TB_GETITEMRECT, 2, LPARAM(&r));
  // The button's left part: its arrow part opens the drop-down.
  POINT at{r.left + 6, (r.top + r.bottom) / 2};
  ClientToScreen(main, &at);
  ASSERT_TRUE(input.pointAtWindowAt(at.x, at.y));
  ASSERT_FALSE(model_->isDocFilterEnabled());
  input.click(at.x, at.y);
  // The click is real X input and reaches the button through the event loop, so the state cannot
  // be checked straight after click().
  EXPECT_TRUE(loop_.pumpUntil([&] { return model_->isDocFilterEnabled(); }, 20));
  EXPECT_TRUE(SendMessageW(main, TB_ISBUTTONCHECKED, 118, 0));
}

// Mend: the arrow parts of 118 and 119 open their panes below the button,
// and a filter set there checks the frame's own button.
TEST_F(FrameCommandsTest, TheFilterButtonsArrowsOpenTheirPanes) {
  uitest::XInput input;
  ASSERT_TRUE(input.ok());
  HWND main = app_->getMainToolbar();
  CDocumentFiltersWindow& types = app_->getDocumentFilters();
  CDateFilterWindow& dates = app_->getDateFilters();
  // Finds the button by its command, puts its lower left corner in screen coordinates into
  // `corner` and returns a point 4 pixels inside its right edge, where the arrow is.
  const auto arrowOf = [&](int command, POINT* corner) {
    RECT r{};
    SendMessageW(main, TB_GETITEMRECT, WPARAM(SendMessageW(main, TB_COMMANDTOINDEX, WPARAM(command), 0)), LPARAM(&r));
    *corner = POINT{r.left, r.bottom};
    ClientToScreen(main, corner);
    POINT at{r.right - 4, (r.top + r.bottom) / 2};
    ClientToScreen(main, &at);
    return at;
  };
  struct Row {
    int command;
    HWND pane;
    int left;  // the pane's left edge from the button's
  } rows[] = {{118, types.m_hWnd, 0}, {119, dates.m_hWnd, -200}};
  for (const Row& row : rows) {
    POINT corner{};
    const POINT at = arrowOf(row.command, &corner);
    ASSERT_TRUE(input.pointAtWindowAt(at.x, at.y)) << row.command;
    input.click(at.x, at.y);
    ASSERT_TRUE(loop_.pumpUntil([&] { return IsWindowVisible(row.pane); }, 20)) << row.command;
    RECT shown{};
    GetWindowRect(row.pane, &shown);
    // For 119 with its button's left edge at 300 the pane starts at 100, since the offset is -200.
    // The pane of 118 lines up with its button.
    EXPECT_EQ(shown.left, corner.x + row.left) << row.command;
    EXPECT_EQ(shown.top, corner.y) << row.command;
    // The arrow turns no filter on.
    EXPECT_FALSE(SendMessageW(main, TB_ISBUTTONCHECKED, WPARAM(row.command), 0)) << row.command;
    // Hidden again so that it neither covers the next button nor counts as already open: the pane
    // of 118 is opened a second time below.
    ShowWindow(row.pane, SW_HIDE);
  }
  EXPECT_FALSE(model_->isDocFilterEnabled());
  EXPECT_FALSE(model_->isDateFilterEnabled());
  // A filter set in the pane checks the frame's button.
  POINT corner{};
  const POINT at = arrowOf(118, &corner);
  input.click(at.x, at.y);
  ASSERT_TRUE(loop_.pumpUntil([&] { return IsWindowVisible(types.m_hWnd); }, 20));
  // Sent straight to the pane, so both the model and the frame's button must have changed by the
  // time it returns.
  SendMessageW(types.m_hWnd, WM_COMMAND, MAKEWPARAM(CDocumentFiltersWindow::kSet, BN_CLICKED), 0);
  EXPECT_TRUE(model_->isDocFilterEnabled());
  EXPECT_TRUE(SendMessageW(main, TB_ISBUTTONCHECKED, 118, 0));
}

// Mend: a search makes Save available on the streams toolbar and shows on
// 118 and 119 the filters it ran with.
TEST_F(FrameCommandsTest, ASearchEnablesSaveAndPressesTheFilterButtonsItRanWith) {
  HWND streams = app_->getStreamsToolbar().m_hWnd;
  HWND main = app_->getMainToolbar();
  // Without this the enabled check after the first search would prove nothing.
  ASSERT_FALSE(SendMessageW(streams, TB_ISBUTTONENABLED, 277, 0));
  struct Row {
    bool types, dates;
  } rows[] = {{true, false}, {true, true}, {false, true}, {false, false}};
  // Over the four searches 118 goes on, on, off, off and 119 off, on, on, off. Each button is thus
  // seen both pressed and released, and each combination of the two occurs once.
  for (const Row& row : rows) {
    model_->setDocFilterEnabled(row.types);
    model_->setDateFilterEnabled(row.dates);
    app_->getQueryWindow().setQueryText("budget");
    command(105);
    EXPECT_TRUE(SendMessageW(streams, TB_ISBUTTONENABLED, 277, 0));
    EXPECT_EQ(SendMessageW(main, TB_ISBUTTONCHECKED, 118, 0) != 0, row.types) << row.types << row.dates;
    EXPECT_EQ(SendMessageW(main, TB_ISBUTTONCHECKED, 119, 0) != 0, row.dates) << row.types << row.dates;
  }
}

// The Streams menu's Save follows the update-UI map as the toolbar's does:
// greyed until a search, and a greyed entry still shows its prompt (the
// table has none: an empty line in the bar's simple mode).
TEST_F(FrameCommandsTest, TheStreamsMenusSaveIsGreyedUntilASearch) {
  HWND commandBar = app_->getCommandBar(), bar = app_->getStatusBar()->m_hWnd;
  RECT button{};
  // Index 1 on the command bar is the Streams menu.
  ASSERT_TRUE(SendMessageW(commandBar, TB_GETITEMRECT, 1, LPARAM(&button)));
  POINT at{(button.left + button.right) / 2, (button.top + button.bottom) / 2};
  ClientToScreen(commandBar, &at);
  struct Shown {
    bool found = false, sensitive = false;
    // Starts with a marker, because an empty prompt is the expected result and must differ from
    // one that was never read.
    std::string prompt = "<not in simple mode>";
  };
  // Opens the menu by a click, reads Save and points at it, closes the menu.
  auto openStreams = [&] {
    Shown seen;
    std::atomic<bool> done{false};
    // The input and the waiting happen on this thread while the test's own thread pumps the frame.
    // The messages sent to the status bar from here also need that pumping to be answered.
    std::thread user([&] {
      uitest::XInput x;
      x.click(at.x, at.y);
      std::map<std::string, uitest::ShownEntry> shown;
      // The underscore is the mnemonic mark, which is part of the label. `shown` keeps the entries
      // of the pass that found it.
      if (uitest::waitFor([&] { return (shown = uitest::shownEntries()).count("_Save") > 0; }, 20)) {
        seen.found = true;
        seen.sensitive = shown.at("_Save").sensitive;
        const POINT centre = uitest::centreOf(shown.at("_Save").rect);
        int nudge = 0;
        uitest::waitFor([&] {
          // Shifts the pointer by one pixel and back (0, 1, 0, 1), so that each pass makes a new
          // motion event even when the first came before the menu was ready for it.
          x.moveTo(centre.x + nudge++ % 2, centre.y);
          if (!SendMessageW(bar, SB_ISSIMPLE, 0, 0)) return false;
          char text[512] = {};
          SendMessageW(bar, SB_GETTEXT, WPARAM(SB_SIMPLEID), LPARAM(text));
          seen.prompt = text;
          // Anything but an empty prompt goes on polling; after the timeout the last text read is
          // what the test reports.
          return seen.prompt.empty();
        }, 10);
      }
      // Pressed again while entries are still shown, up to five times, so that no open menu is
      // left holding the input.
      for (int tries = 0; tries < 5 && !uitest::shownEntries().empty(); ++tries) {
        x.key(XK_Escape);
        uitest::waitFor([] { return uitest::shownEntries().empty(); }, 5);
      }
      // Set last: it lets the pumping below end, and from then on the thread needs no more answers
      // from the frame.
      done = true;
    });
    EXPECT_TRUE(loop_.pumpUntil([&] { return done.load(); }, 90));
    user.join();
    return seen;
  };
  Shown before = openStreams();
  ASSERT_TRUE(before.found);
  EXPECT_FALSE(before.sensitive);
  EXPECT_EQ(before.prompt, "");
  // The bar has to leave the simple mode after the menu closes, or the second reading could pick
  // up the first one's prompt.
  EXPECT_TRUE(loop_.pumpUntil([&] { return !SendMessageW(bar, SB_ISSIMPLE, 0, 0); }, 10));
  app_->getQueryWindow().setQueryText("budget");
  command(105);
  Shown after = openStreams();
  ASSERT_TRUE(after.found);
  EXPECT_TRUE(after.sensitive);
  EXPECT_EQ(after.prompt, "");
}

TEST_F(FrameCommandsTest, ProgramsStartFromTheSettingsFolderAndPagesOpenOutside) {
  // Starts from no log, so the four lines waited for are those of the commands below.
  fs::remove(log_);
  for (WORD id : {228, 32772, 341, 252}) command(id);
  // In sorted order, as standinLines() returns them, and not in the order of the commands. A
  // program's argument follows its name after the bar.
  EXPECT_EQ(standinLines(4), (std::vector<std::string>{"qorArchiver", "qorLmrAdmin|/admin", "qorLumoraMeter",
                                                       "qorScratchPad"}));
  for (WORD id : {301, 281, 282}) command(id);
  // Also guards the indexing below, of cursorsAtOpen_ as well, which has one entry for each opened
  // target.
  ASSERT_EQ(opened_.size(), 3u);
  EXPECT_EQ(opened_[0], CApplication::helpFile());
  EXPECT_NE(opened_[0].find("share/lumora/help/index.html"), std::string::npos);
  // rfind() with position 0 can match at the start only, so this tests the prefix.
  EXPECT_EQ(opened_[1].rfind("https://", 0), 0u);
  EXPECT_EQ(opened_[2].rfind("https://", 0), 0u);
  EXPECT_NE(opened_[1], opened_[2]);
  // The two web pages start under the wait cursor, which ends with them.
  EXPECT_NE(cursorsAtOpen_[0], GDK_WATCH);
  EXPECT_EQ(cursorsAtOpen_[1], GDK_WATCH);
  EXPECT_EQ(cursorsAtOpen_[2], GDK_WATCH);
  EXPECT_NE(uitest::shownCursor(app_->m_hWnd), GDK_WATCH);
}

}  // namespace
