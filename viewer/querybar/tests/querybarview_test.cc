// The query-bar model and window in process, under Xvfb, over a real
// catalog: a search runs through the search model, the query bar's
// mediator and the view's own query runner into the owner-data list; the
// status texts; the cache of 200 rows; the collapsed and expanded window.
#include "viewer/querybar/querybar.h"
#include "viewer/querybar/querybarview.h"
#include "viewer/querybar/lumoraviewdocumentado.h"

#include "session.h"

#include "msidxs_fixture.h"
#include "platform/com/com.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/ui/commbars.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/icon.h"
#include "viewer/search/searchmodel.h"
#include "viewer/search/streammediator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using querybartest::pumpUntil;

namespace {

// Runs during static initialization, before main and so before GoogleTest sets up an environment
// or a fixture; the comma operator drops the call's result and leaves plain true.
const bool g_registryPlaced [[maybe_unused]] = (msxtest::usePrivateRegistry(), true);

constexpr int kReports = 500;

// An ADO error as the runner raises one.
class TestError : public CComObjectRootEx<CComSingleThreadModel>, public IDispatchImpl<IQueryError> {
 public:
  BEGIN_COM_MAP(TestError)
  COM_INTERFACE_ENTRY(IQueryError)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT get_Number(LONG* v) override {
    *v = LONG(0x80040e14);
    return S_OK;
  }
  HRESULT get_Description(BSTR* v) override {
    *v = "Syntax error";
    return S_OK;
  }
  HRESULT get_Source(BSTR* v) override {
    *v = "test";
    return S_OK;
  }
};

// The launcher's place: it writes down the commands it receives.
class Owner : public CWindowImpl<Owner> {
 public:
  BEGIN_MSG_MAP(Owner)
  MESSAGE_HANDLER(WM_COMMAND, OnCommand)
  END_MSG_MAP()
  LRESULT OnCommand(UINT, WPARAM wParam, LPARAM, BOOL&) {
    commands.push_back(LOWORD(wParam));
    return 0;
  }
  std::vector<int> commands;
};

// SB_GETTEXTW passes no buffer length, so the text must fit in 512 bytes with its terminator. The
// zeroed buffer gives an empty string when the bar writes nothing.
std::string statusText(HWND bar) {
  char text[512] = {};
  ::SendMessageW(bar, SB_GETTEXTW, 0, LPARAM(text));
  return text;
}

int itemCount(HWND list) { return int(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); }

// The suite shares one catalog, built once, while each test gets a new owner window, query bar and
// view, so cache, status and expansion do not carry over between tests.
class QueryBarViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    const std::string root = bustest::SessionEnvironment::root();
    fs::create_directories(root + "/catalogs");
    catalog_ = new msxtest::Catalog(querybartest::kLocalCatalog, root + "/catalogs/view");
    catalog_->cacheSystemProperties();
    sqlite3_exec(catalog_->db(), "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kReports; ++i) {
      msxtest::Document d;
      d.path = root + "/fixture/report" + std::to_string(1000 + i) + ".txt";
      // Every report is later than the one before it by the same step, so the order by time is
      // unambiguous: report 499 is the newest and comes out as row 0, report 498 as row 1.
      d.write = msxtest::ticks(2004, 1, 1) + int64_t(i) * 600000000LL;
      // This puts the search word into report 499 too, whose title lacks it.
      d.contents = "report number " + std::to_string(i);
      const std::string title = i == kReports - 1 ? "Two\nlines\tand\rtab" : "Report " + std::to_string(i);
      d.values = {msxtest::text(msxtest::kLumoraSet, 3, "text/plain"),
                  msxtest::text(msxtest::kLumoraSet, 11, title)};
      catalog_->add(d);
    }
    msxtest::Document other;
    other.path = root + "/fixture/other.txt";
    other.write = msxtest::ticks(2004, 1, 1);
    // Lacks the search word, so 501 documents are stored and 500 must be found.
    other.contents = "nothing to see";
    catalog_->add(other);
    sqlite3_exec(catalog_->db(), "COMMIT", nullptr, nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    delete catalog_;
    CoUninitialize();
  }

  // The owner window comes first because create() takes its handle; the view can be asked for only
  // after create(). If an assertion fails here, GoogleTest skips the test body but still calls
  // TearDown.
  void SetUp() override {
    owner = ownerWindow.Create(nullptr, RECT{0, 0, 10, 10}, "owner", WS_POPUP);
    bar = new CQueryBar(nullptr, nullptr);
    ASSERT_TRUE(bar->create(owner));
    view = bar->getView();
    ASSERT_NE(view, nullptr);
    ASSERT_NE(bar->getViewWindow(), nullptr);
  }
  // The bar's window goes before the window that owns it. The view is not deleted here: the
  // fixture only borrows the pointer from the bar.
  void TearDown() override {
    bar->destroy();
    delete bar;
    ownerWindow.DestroyWindow();
  }

  // Runs "report" as the user's search and waits for every row.
  void search(const std::string& text = "report") {
    // Only starts the search: the rows arrive while messages are pumped, so callers go on with
    // waitForRows().
    CSearchModel* model = bar->getSearchModel();
    model->setMode(0);
    model->setQuery(text, true);
    model->search();
  }
  // Needs both signs of the end. The row count alone could be right while the status still reads
  // "retrieved."; "found." appears once the retrieved number equals the total.
  bool waitForRows(int rows) {
    return pumpUntil(
        [&] {
          return itemCount(view->getList()) == rows &&
                 statusText(view->getStatusBar()).find("found.") != std::string::npos;
        },
        30000);
  }

  static msxtest::Catalog* catalog_;
  Owner ownerWindow;
  HWND owner = nullptr;
  CQueryBar* bar = nullptr;
  CQueryBarView* view = nullptr;
};

msxtest::Catalog* QueryBarViewTest::catalog_ = nullptr;

}  // namespace

TEST_F(QueryBarViewTest, ASearchFillsTheListAndExpandsTheBarUpward) {
  HWND window = bar->getViewWindow();
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_FALSE(view->isExpanded());
  RECT work, before;
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  GetWindowRect(window, &before);
  EXPECT_EQ(before.right, work.right);
  EXPECT_EQ(before.bottom, work.bottom);
  // Collapsed: the size is fixed.
  MINMAXINFO info{};
  ::SendMessageW(window, WM_GETMINMAXINFO, 0, LPARAM(&info));
  EXPECT_EQ(info.ptMaxTrackSize.x, before.right - before.left);
  EXPECT_EQ(info.ptMinTrackSize.y, before.bottom - before.top);

  // The user searches in the bar shown.
  bar->showQueryBar();
  ASSERT_TRUE(IsWindowVisible(window));
  search();
  // Kept instead of asserted at once, so that the query's own count can go into the failure
  // message and tell an empty result from a list left unfilled.
  const bool rows = waitForRows(kReports);
  LONG n = -1;
  view->getQuery()->get_count(&n);
  ASSERT_TRUE(rows) << statusText(view->getStatusBar()) << " " << itemCount(view->getList()) << " terms "
                    << view->getHitListTerms().size() << " count " << n;
  EXPECT_EQ(statusText(view->getStatusBar()), "500 documents found.");
  EXPECT_EQ(view->getHitListTerms(), std::vector<std::string>{"report"});
  EXPECT_TRUE(view->isExpanded());
  RECT after;
  GetWindowRect(window, &after);
  EXPECT_EQ(after.bottom, work.bottom);
  EXPECT_LT(after.top, before.top);
  EXPECT_EQ(after.left, before.left);

  // The window shade twice gives the former height back.
  ::SendMessageW(window, WM_COMMAND, CQueryBarView::kWindowShade, 0);
  RECT collapsed;
  GetWindowRect(window, &collapsed);
  EXPECT_FALSE(view->isExpanded());
  EXPECT_EQ(collapsed.top, before.top);
  ::SendMessageW(window, WM_COMMAND, CQueryBarView::kWindowShade, 0);
  RECT again;
  GetWindowRect(window, &again);
  EXPECT_EQ(again.top, after.top);
  EXPECT_EQ(again.bottom, work.bottom);

  // Rows show their title on one line and their time.
  auto display = [&](int row, int sub) {
    // Sends the view the request for text that an owner-data list sends its parent for a cell. The
    // text is copied before info goes out of scope; null becomes an empty string.
    NMLVDISPINFOW info;
    info.hdr.hwndFrom = view->getList();
    info.hdr.idFrom = CQueryBarView::kListId;
    info.hdr.code = LVN_GETDISPINFOW;
    info.item.iItem = row;
    info.item.iSubItem = sub;
    info.item.mask = LVIF_TEXT | LVIF_IMAGE;
    ::SendMessageW(window, WM_NOTIFY, CQueryBarView::kListId, LPARAM(&info));
    return std::string(info.item.pszText ? info.item.pszText : "");
  };
  EXPECT_EQ(display(0, 0), "Two lines and tab");
  EXPECT_EQ(display(1, 0), "Report 498");
  EXPECT_FALSE(display(1, 1).empty());

  // Progress below the list's count inserts nothing.
  view->onFetchProgress(10, 20);
  // 10 is below the 500 rows already there, so the list keeps its count, but the status text still
  // follows the call: 10 of 20 reads "retrieved." since the numbers differ.
  EXPECT_EQ(itemCount(view->getList()), kReports);
  EXPECT_EQ(statusText(view->getStatusBar()), "10 documents retrieved.");
}

TEST_F(QueryBarViewTest, StatusTextsOfTheMediatorTheRunnerAndAContactSearch) {
  CSearchStatusInfo info;
  struct Case {
    // found goes into streamSize and returned into documentCount. With code 200, 50 and 20 give
    // "20 documents of 50 returned."; equal numbers drop the "of" part, as 7 and 7 do, and 1 takes
    // the singular.
    int code, found, returned;
    std::string text, shown;
  } cases[] = {
      {200, 50, 20, "", "20 documents of 50 returned."},
      {200, 1, 1, "", "1 document returned."},
      {200, 7, 7, "", "7 documents returned."},
      {201, 0, 0, "fetching", "Busy... fetching"},
      {203, 0, 0, "q", "Searching..."},
      {204, 0, 0, "q", "Refining..."},
      {205, 0, 0, "bad", "ERR: bad"},
  };
  for (const Case& c : cases) {
    info.streamSize = c.found;
    info.documentCount = c.returned;
    view->onStatus(c.code, c.text, info);
    EXPECT_EQ(statusText(view->getStatusBar()), c.shown) << c.code;
  }
  // 202 must leave the text alone, so what stands is the text of the table's last row; 205 has to
  // stay last there.
  view->onStatus(202, "x", info);
  EXPECT_EQ(statusText(view->getStatusBar()), "ERR: bad");

  view->onQueryError(nullptr);
  EXPECT_EQ(statusText(view->getStatusBar()), "An unknown error occured.");
  CComObject<TestError>* error = nullptr;
  ASSERT_EQ(CComObject<TestError>::CreateInstance(&error), S_OK);
  // CreateInstance hands out the object with a reference count of zero. This reference keeps it
  // alive through the call; after Release the pointer must not be used.
  error->AddRef();
  view->onQueryError(error);
  error->Release();
  // The LONG is negative, yet it is shown as its eight hexadecimal digits without a sign.
  EXPECT_EQ(statusText(view->getStatusBar()), "Error 80040e14: Syntax error");

  // A contact's title comes first only while the contact filter is on.
  view->setStatusPrefix("Ann Smith");
  view->onFetchProgress(3, 3);
  EXPECT_EQ(statusText(view->getStatusBar()), "3 documents found.");
  bar->getSearchModel()->setCrmEnabled(true);
  view->onFetchProgress(3, 9);
  EXPECT_EQ(statusText(view->getStatusBar()), "Ann Smith - 3 documents retrieved.");
  bar->getSearchModel()->setCrmEnabled(false);

  // The contact icon: 203 and 204 set it while the contact filter is on and
  // remove it otherwise; every other status leaves it as it is.
  const struct {
    bool crm;
    int code;
    bool icon;
  } icons[] = {
      {true, 203, true},  {false, 200, true},  {false, 205, true},  {false, 203, false}, {true, 200, false},
      {true, 204, true},  {true, 201, true},   {false, 204, false}, {true, 205, false},
  };
  // The rows form one sequence, since each starts from the icon the row before left. After 203
  // sets it, 200 and 205 keep it with the filter off; once 203 has removed it, 200 does not bring
  // it back with the filter on.
  for (const auto& c : icons) {
    bar->getSearchModel()->setCrmEnabled(c.crm);
    view->onStatus(c.code, "q", info);
    EXPECT_EQ(::SendMessageW(view->getStatusBar(), SB_GETICON, 0, 0) != 0, c.icon) << c.code << " " << c.crm;
  }
  bar->getSearchModel()->setCrmEnabled(false);
}

TEST_F(QueryBarViewTest, TheCacheKeepsTwoHundredRowsAndFollowsDeletions) {
  search();
  ASSERT_TRUE(waitForRows(kReports));
  // Builds an exact range: after clearing, the first call caches one row and the second extends
  // the range to the other end. An assertion that fails in here leaves only the lambda, not the
  // test.
  auto fill = [&](int from, int to) {
    view->clearCache();
    view->ensureCached(from);
    view->ensureCached(to);
    ASSERT_EQ(view->firstCachedRow(), from);
    ASSERT_EQ(view->cachedCount(), to - from + 1);
  };
  struct Case {
    // Starting from 0 to 199, row 250 moves the range to 51 to 250, the 200 rows that end with it;
    // downward from 300 to 499, row 150 gives 150 to 349. Rows 450 and 99 are too far away, so the
    // cache starts again with that row alone. Row 100 is already inside and changes nothing.
    int from, to, row, first, count;
  } cases[] = {
      {0, 199, 450, 450, 1},   {0, 199, 400, 201, 200}, {0, 199, 250, 51, 200},
      {300, 499, 150, 150, 200}, {300, 499, 99, 99, 1},   {0, 199, 100, 0, 200},
  };
  for (const Case& c : cases) {
    fill(c.from, c.to);
    view->ensureCached(c.row);
    EXPECT_EQ(view->firstCachedRow(), c.first) << c.from << " " << c.row;
    EXPECT_EQ(view->cachedCount(), c.count) << c.from << " " << c.row;
    CResultItemInfo* item = view->cachedItem(c.row);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(static_cast<CLumoraViewDocumentADO*>(item->document)->getRow(), c.row);
  }

  // A deletion before the range moves the range; one inside it removes
  // only that row's item, and the items after it address their new rows.
  fill(100, 299);
  ILumoraQuery* query = view->getQuery();
  auto urlOf = [&](long row) {
    VARIANT url;
    EXPECT_EQ(query->get_row(row, _variant_t("url"), &url), S_OK);
    return std::string(_variant_t(url));
  };
  // Read before the deletion, because afterwards the same document is row 149.
  const std::string at150 = urlOf(150);
  ASSERT_EQ(query->deleteRow(50), S_OK);
  // The query drops the row first, then the cache is told the old row number. Row 50 lies before
  // 100 to 299, so the range becomes 99 to 298 with the same 200 items.
  view->removeCachedRow(50);
  EXPECT_EQ(view->firstCachedRow(), 99);
  EXPECT_EQ(view->cachedCount(), 200);
  CResultItemInfo* moved = view->cachedItem(149);
  moved->load();
  EXPECT_EQ(moved->url, at150);

  const std::string at201 = urlOf(201);
  ASSERT_EQ(query->deleteRow(200), S_OK);
  view->removeCachedRow(200);
  // Row 200 was inside 99 to 298: its item goes and the later ones move down by one, which leaves
  // 99 to 297 and makes old row 201 the new row 200.
  EXPECT_EQ(view->cachedCount(), 199);
  CResultItemInfo* next = view->cachedItem(200);
  EXPECT_EQ(next->document->getPropertyText("url"), at201);
  EXPECT_EQ(static_cast<CLumoraViewDocumentADO*>(next->document)->getRow(), 200);
  // After the range: nothing changes.
  view->removeCachedRow(400);
  EXPECT_EQ(view->firstCachedRow(), 99);
  EXPECT_EQ(view->cachedCount(), 199);
}

TEST_F(QueryBarViewTest, ShowingTwiceAnimatesOnceAndClosingHidesAndTellsTheOwner) {
  HWND window = bar->getViewWindow();
  bar->showQueryBar();
  EXPECT_TRUE(IsWindowVisible(window));
  RECT first;
  GetWindowRect(window, &first);
  bar->showQueryBar();
  RECT second;
  GetWindowRect(window, &second);
  EXPECT_TRUE(EqualRect(&first, &second));

  ::SendMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindowVisible(window));
  // Messages are pumped because the command need not have arrived when SendMessageW returns.
  EXPECT_TRUE(pumpUntil([&] { return !ownerWindow.commands.empty(); }, 10000));
  EXPECT_EQ(ownerWindow.commands, std::vector<int>{CQueryBarView::kLauncherShow});
  EXPECT_TRUE(IsWindow(window));
}

TEST_F(QueryBarViewTest, TheBuiltInToolbarAndItsTooltips) {
  HWND toolbar = view->getToolbar();
  EXPECT_EQ(::SendMessageW(toolbar, TB_BUTTONCOUNT, 0, 0), 4);
  RECT gap;
  ::SendMessageW(toolbar, TB_GETITEMRECT, 0, LPARAM(&gap));
  // Item 0 keeps room for the query box, so its width must match the box's 210 checked below; the
  // other three items are the labelled buttons.
  EXPECT_EQ(gap.right - gap.left, 210);
  char text[64] = {};
  ::SendMessageW(toolbar, TB_GETBUTTONTEXTW, CQueryBarView::kSearch, LPARAM(text));
  EXPECT_STREQ(text, "Search");
  ::SendMessageW(toolbar, TB_GETBUTTONTEXTW, CQueryBarView::kRefine, LPARAM(text));
  EXPECT_STREQ(text, "Refine");
  ::SendMessageW(toolbar, TB_GETBUTTONTEXTW, CQueryBarView::kNote, LPARAM(text));
  EXPECT_STREQ(text, "L-Note");
  RECT box;
  GetWindowRect(view->getQueryBox().m_hWnd, &box);
  EXPECT_EQ(box.right - box.left, 210);
  for (auto [id, tip] : {std::pair{CQueryBarView::kSearch, "Search Lumora."},
                         std::pair{CQueryBarView::kRefine, "Refine current Stream."},
                         std::pair{CQueryBarView::kNote, "Open Lumora L-Note application."}, std::pair{7, ""}}) {
    NMTTDISPINFOW info;
    info.hdr.hwndFrom = nullptr;
    info.hdr.idFrom = UINT_PTR(id);
    info.hdr.code = TTN_GETDISPINFOW;
    ::SendMessageW(bar->getViewWindow(), WM_NOTIFY, 0, LPARAM(&info));
    EXPECT_STREQ(info.lpszText ? info.lpszText : "", tip) << id;
  }
}

TEST(QueryWindowDecoratorTest, ColoursFollowTheState) {
  CQueryWindowDecorator decorator;
  decorator.subclass(nullptr, nullptr, nullptr);
  const COLORREF c = RGB(200, 100, 40);
  decorator.setColors(c, 1.0f, 0.75f);
  EXPECT_EQ(decorator.getHotBackColor(), c);
  // The third argument scales the dropped colour channel by channel: 200, 100 and 40 times 0.75
  // are 150, 75 and 30.
  EXPECT_EQ(decorator.getDroppedBackColor(), RGB(150, 75, 30));
  decorator.setColors(c, 0.5f, 0.5f);
  EXPECT_EQ(decorator.getHotBackColor(), RGB(100, 50, 20));
  decorator.setFrameColor(RGB(1, 2, 3));
  const COLORREF face = GetSysColor(COLOR_BTNFACE);
  struct Case {
    // Both factors are 0.5 by now, so states 2 and 3 share the background 100, 50, 20. State 1
    // changes only the frame, to the button face blended with 0.8.
    int state;
    COLORREF frame, back;
  } cases[] = {
      {0, face, face},
      {1, CQueryWindowDecorator::blend(face, 0.8f), face},
      {2, RGB(1, 2, 3), RGB(100, 50, 20)},
      {3, RGB(1, 2, 3), RGB(100, 50, 20)},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(decorator.getFrameColor(k.state), k.frame) << k.state;
    EXPECT_EQ(decorator.getBackColor(k.state), k.back) << k.state;
  }
  EXPECT_EQ(decorator.getState(), 0);
  decorator.setEditHot(true);
  EXPECT_EQ(decorator.getState(), 2);
  decorator.setDropped(true);
  // Both flags are set now, and dropped wins over hot.
  EXPECT_EQ(decorator.getState(), 3);
}

TEST(RgbColorTest, ParsesThreeNumbers) {
  struct Case {
    // Blank pieces between commas are skipped, so " 10 ,, 20,30 " gives 10, 20, 30. Missing
    // numbers are zero, as in "7", and empty or blank text fails.
    const char* text;
    bool ok;
    int r, g, b;
  } cases[] = {
      {"1,2,3", true, 1, 2, 3}, {" 10 ,, 20,30 ", true, 10, 20, 30}, {"7", true, 7, 0, 0},
      {"", false, 0, 0, 0},     {"   ", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    RgbColor colour;
    EXPECT_EQ(colour.parse(c.text), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(colour.value(), RGB(c.r, c.g, c.b)) << c.text;
  }
}

// The default application for text/plain is made a desktop entry that copies its file to
// opened.txt, so the content of the copy proves which document was opened.
TEST_F(QueryBarViewTest, ADoubleClickOpensTheRowsDocumentThroughTheDesktop) {
  const std::string root = bustest::SessionEnvironment::root();
  const std::string opened = root + "/opened.txt";
  fs::create_directories(root + "/data/applications");
  fs::create_directories(root + "/config");
  {
    // The enclosing braces close this stream, and so flush the file, before the double click; the
    // other two streams are temporaries that close with their statement.
    std::ofstream desktop(root + "/data/applications/qbopen.desktop");
    desktop << "[Desktop Entry]\nType=Application\nName=Open\nExec=cp %f " << opened
            << "\nMimeType=text/plain;\n";
    std::ofstream(root + "/config/mimeapps.list") << "[Default Applications]\ntext/plain=qbopen.desktop\n";
    fs::create_directories(root + "/fixture");
    // Row 1 is report 498, the second newest, and its path is numbered 1000 + 498.
    std::ofstream(root + "/fixture/report1498.txt") << "row one";
  }
  search();
  ASSERT_TRUE(waitForRows(kReports));
  NMITEMACTIVATE click;
  click.hdr.hwndFrom = view->getList();
  click.hdr.idFrom = CQueryBarView::kListId;
  click.hdr.code = NM_DBLCLK;
  click.iItem = 1;
  ::SendMessageW(bar->getViewWindow(), WM_NOTIFY, CQueryBarView::kListId, LPARAM(&click));
  // Existence alone is not enough, as the copy may still be empty; 7 is the length of "row one".
  ASSERT_TRUE(pumpUntil([&] { return fs::exists(opened) && fs::file_size(opened) == 7; }, 30000));
  std::ifstream in(opened);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "row one");
  // No row: nothing is opened.
  click.iItem = -1;
  ::SendMessageW(bar->getViewWindow(), WM_NOTIFY, CQueryBarView::kListId, LPARAM(&click));
}
