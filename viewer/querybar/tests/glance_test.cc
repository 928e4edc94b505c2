// The query bar's glance card, its just-in-time thumbnails, its activity
// list and the streams list, in process under Xvfb over a real catalog and
// the real query runner, with the shipped skin. The thumbnail service's two
// classes are stand-ins in this process's class table: the accessor writes
// down the requests and can hold one inside its call; the activity monitor
// raises the events the test gives it.
#include "viewer/querybar/querybar.h"
#include "viewer/querybar/querybarview.h"

#include "session.h"

#include "msidxs_fixture.h"
#include "platform/com/com.h"
#include "platform/com/object.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/ui/commctrl.h"
#include "runtime/document.h"
#include "skin/kivel.h"
#include "thumbservice/qortmonitor.h"
#include "viewer/search/searchmodel.h"
#include "viewer/search/streammediator.h"
#include "viewer/search/substreamsmodel.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <strings.h>

#include <condition_variable>
#include <functional>
#include <thread>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace fs = std::filesystem;
using querybartest::pumpUntil;

namespace {

// Evaluated during static initialisation, so the private registry is in place before the suite
// creates its catalog and bars.
const bool g_registryPlaced [[maybe_unused]] = (msxtest::usePrivateRegistry(), true);

// ---------------------------------------------------------------- stand-ins

std::mutex g_lock;
// Signalled for a new call and for an opened gate. Threads wait on it for either reason, hence
// notify_all: notify_one might wake a thread whose condition does not hold.
std::condition_variable g_changed;
// In the order of arrival, guarded by g_lock, and emptied by SetUp before each test.
std::vector<std::string> g_calls;
// The service's four switches as the accessor reports them. These values let thumbnails be
// requested.
LONG g_enabled = 1, g_paused = 0, g_running = 1, g_jit = 1;
// A request for this path waits inside its call until the gate opens.
std::string g_heldPath;
bool g_gateOpen = true;

void record(const std::string& call) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_calls.push_back(call);
  g_changed.notify_all();
}

// Returns a copy, so a test can compare it while the daemon's thread goes on recording.
std::vector<std::string> calls() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_calls;
}

// Answers the four switches and takes thumbnail requests; the rest is E_NOTIMPL. The threading
// model is the multi-threaded one because the glance's daemon calls it from its own thread while
// the test's thread carries on.
class CRecordingAccessor : public CComObjectRootEx<CComMultiThreadModel>,
                           public CComCoClass<CRecordingAccessor>,
                           public IDispatchImpl<IThumbnailMonitorAccessor> {
 public:
  BEGIN_COM_MAP(CRecordingAccessor)
  COM_INTERFACE_ENTRY(IThumbnailMonitorAccessor)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  DECLARE_NOT_AGGREGATABLE(CRecordingAccessor)

  HRESULT get_numInQueue(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_enabled(LONG* v) override { return flag(v, g_enabled); }
  HRESULT get_paused(LONG* v) override { return flag(v, g_paused); }
  HRESULT get_running(LONG* v) override { return flag(v, g_running); }
  HRESULT get_jitEnabled(LONG* v) override { return flag(v, g_jit); }
  HRESULT get_backgroundEnabled(LONG*) override { return E_NOTIMPL; }
  HRESULT clearThumbnails(BSTR) override { return E_NOTIMPL; }
  HRESULT pause(LONG) override { return E_NOTIMPL; }
  HRESULT start() override { return E_NOTIMPL; }
  HRESULT stop() override { return E_NOTIMPL; }
  HRESULT syncSettings() override { return E_NOTIMPL; }
  HRESULT queueJITRequest(BSTR path, BSTR id, BSTR type) override {
    // Recorded before the wait, so waitForCalls can tell a test that the daemon is now inside this
    // call. It must also come before g_lock is taken below, since record locks the same mutex and
    // that mutex is not recursive.
    record("queue " + fs::path(path).filename().string() + " " + id + " " + type);
    std::unique_lock<std::mutex> hold(g_lock);
    // Waiting gives g_lock up, so tests can still read the calls and open the gate. With alpha.txt
    // held and the gate closed, a request for gamma.txt passes straight through.
    g_changed.wait(hold, [&] { return g_gateOpen || path != g_heldPath; });
    return S_OK;
  }
  HRESULT dequeueJITRequest(BSTR path, BSTR, BSTR) override {
    // Recorded without id and type, so a withdrawal reads "dequeue alpha.txt". The gate does not
    // hold it.
    record("dequeue " + fs::path(path).filename().string());
    return S_OK;
  }
  HRESULT startBatch() override { return E_NOTIMPL; }
  HRESULT stopBatch() override { return E_NOTIMPL; }
  HRESULT isThumbnailable(BSTR, LONG*) override { return E_NOTIMPL; }

 private:
  static HRESULT flag(LONG* v, LONG value) {
    std::lock_guard<std::mutex> hold(g_lock);
    *v = value;
    return S_OK;
  }
};

class CActivityStandIn;
CActivityStandIn* g_activity = nullptr;

// Has no activity of its own: it offers the connection point, and fireState or a test raises the
// events through it.
class CActivityStandIn : public CComObjectRootEx<CComSingleThreadModel>,
                         public IConnectionPointContainerImpl<CActivityStandIn>,
                         public CProxy_IDocumentActivityEvents<CActivityStandIn>,
                         public IDispatchImpl<IDocumentActivity> {
 public:
  BEGIN_COM_MAP(CActivityStandIn)
  COM_INTERFACE_ENTRY(IDocumentActivity)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()
  BEGIN_CONNECTION_POINT_MAP(CActivityStandIn)
  CONNECTION_POINT_ENTRY(DIID__IDocumentActivityEvents)
  END_CONNECTION_POINT_MAP()
  DECLARE_NOT_AGGREGATABLE(CActivityStandIn)

  HRESULT FinalConstruct() {
    g_activity = this;
    return S_OK;
  }
  void FinalRelease() {
    // The view and a test may each have an instance. Releasing an older one must not clear the
    // pointer to a newer one; when the newer one goes, the older is not put back.
    if (g_activity == this) g_activity = nullptr;
  }
  HRESULT get_interval(LONG* v) override {
    *v = interval;
    return S_OK;
  }
  HRESULT put_interval(LONG v) override {
    interval = v;
    return S_OK;
  }
  HRESULT reset() override { return S_OK; }
  // Starts at a value that the activity test does not expect, so reading 0 there proves that
  // connecting has set it.
  LONG interval = -1;
};

// Puts a class into this process's class table, where later CoCreateInstance calls find it. The
// registration keeps its own reference to the factory, so the local one can be released.
void registerStandIn(REFCLSID clsid, CComClassFactory::Creator creator) {
  DWORD cookie = 0;
  IClassFactory* factory = CComClassFactory::create(creator);
  ASSERT_EQ(CoRegisterClassObject(clsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  factory->Release();
}

// Raises one document state event. The path goes into a single-quoted XML attribute unescaped, so
// it must not contain an apostrophe, an ampersand or a "<". A failed assertion leaves just this
// helper, and the calling test runs on.
void fireState(const std::string& path, int reason, const char* success) {
  ASSERT_NE(g_activity, nullptr);
  g_activity->Fire_documentActivity("<document-activity><document-state path='" + path + "' reason='" +
                                    std::to_string(reason) + "' success='" + success + "'/></document-activity>");
}

// Makes a picture of one blue colour with the given opacity, creating its folder if needed. It
// returns false when the file cannot be written.
bool writePng(const std::string& path, int width, int height, double alpha) {
  fs::create_directories(fs::path(path).parent_path());
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  // SOURCE stores the colour with its alpha as given, instead of blending it over what the surface
  // holds.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0.0, 0.0, 1.0, alpha);
  cairo_paint(cr);
  cairo_destroy(cr);
  const bool saved = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return saved;
}

// ---------------------------------------------------------------- fixture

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

int itemCount(HWND list) { return int(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); }

// One catalog row and its file. For contacts, notes and events the summary holds the item's XML,
// from which the card takes its fields.
struct Fixture {
  std::string name, contentType, summary, from, title;
  int64_t size = 100;
};

std::string folder() { return bustest::SessionEnvironment::root() + "/glance"; }

// third and only have a single address, in email3 and email1, to test which one the card picks;
// full fills the other contact fields. alpha.txt has 1024 bytes, the smallest size shown in KB.
const Fixture kFixtures[] = {
    {"alpha.txt", "text/plain", "alpha body", "", "Alpha", 1024},
    {"beta.txt", "text/plain", "", "", "Beta"},
    {"gamma.txt", "text/plain", "", "", "Gamma"},
    {"third.qzcontact", "application/x-lumora-contact", "<item><email3>third@example.org</email3></item>", "",
     "Third"},
    {"only.qzcontact", "application/x-lumora-contact", "<item><email1>only@example.org</email1></item>", "", "Only"},
    {"full.qzcontact", "application/x-lumora-contact",
     "<item><email2>full@example.org</email2><company-name>Acme</company-name><home-phone>555</home-phone>"
     "<web-page>http://acme.example</web-page><mailing-address>1 Road\nTown\nShire\nLand</mailing-address></item>",
     "", "Full"},
    {"news.qzitem", "application/x-lumora-feed-item", "story", "Planet News", "News"},
    {"memo.qznote", "application/x-lumora-note", "<item><body>remember this</body></item>", "", "Memo"},
    {"trip.qzevent", "application/x-lumora-event", "<item><location>Harbour</location></item>", "", "Trip"},
};

// The catalog and the skin are made once for the suite; each test gets a new bar that has already
// searched and lists the fixtures.
class GlanceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    // Must come before the first bar is created, so that the bar finds these classes and not the
    // real thumbnail service.
    registerStandIn(CLSID_ThumbnailMonitorAccessor, &CRecordingAccessor::_CreateInstance);
    registerStandIn(CLSID_ThumbnailActivityMonitor, &CActivityStandIn::_CreateInstance);
    const std::string root = bustest::SessionEnvironment::root();
    fs::create_directories(root + "/catalogs");
    fs::create_directories(folder());
    catalog_ = new msxtest::Catalog(querybartest::kLocalCatalog, root + "/catalogs/glance");
    catalog_->cacheSystemProperties();
    int i = 0;
    for (const Fixture& f : kFixtures) {
      msxtest::Document d;
      d.path = folder() + "/" + f.name;
      std::ofstream(d.path) << std::string(size_t(f.size), 'x');
      d.size = f.size;
      d.write = msxtest::ticks(2006, 1, 1) + int64_t(i++) * 600000000LL;
      // The shared word "glance" makes SetUp's search find all the fixtures, while a search for
      // "alpha" finds one. The streams test uses that.
      d.contents = "glance " + f.title;
      // Properties 4 and 14, here "id-Alpha" and "local" for alpha.txt, come back as the id and
      // type of the thumbnail request and also name the thumbnail's file.
      d.values = {msxtest::text(msxtest::kLumoraSet, 3, f.contentType),
                  msxtest::text(msxtest::kLumoraSet, 4, "id-" + f.title),
                  msxtest::text(msxtest::kLumoraSet, 11, f.title),
                  msxtest::text(msxtest::kLumoraSet, 14, "local")};
      if (!f.summary.empty()) d.values.push_back(msxtest::text(msxtest::kLumoraSet, 6, f.summary));
      if (!f.from.empty()) d.values.push_back(msxtest::text(msxtest::kLumoraSet, 12, f.from));
      catalog_->add(d);
    }
    skin_ = new Kivels::CKivel(LUMORA_DEFAULT_SKINS);
    ASSERT_TRUE(skin_->load("default"));
  }
  static void TearDownTestSuite() {
    delete skin_;
    delete catalog_;
    CoUninitialize();
  }

  void SetUp() override {
    {
      // The shared state is reset before the bar exists, as the accessor reads it once the card
      // asks for a thumbnail.
      std::lock_guard<std::mutex> hold(g_lock);
      g_calls.clear();
      g_enabled = 1, g_paused = 0, g_running = 1, g_jit = 1;
      g_heldPath.clear();
      g_gateOpen = true;
    }
    owner = ownerWindow.Create(nullptr, RECT{0, 0, 10, 10}, "owner", WS_POPUP);
    bar = new CQueryBar(skin_, nullptr);
    ASSERT_TRUE(bar->create(owner));
    view = bar->getView();
    ASSERT_NE(view, nullptr);
    glance = view->getGlance();
    ASSERT_NE(glance, nullptr);
    card = glance->m_hWnd;
    CSearchModel* model = bar->getSearchModel();
    model->setMode(0);
    model->setQuery("glance", true);
    model->search();
    const int n = int(std::size(kFixtures));
    // Tests may use the rows as soon as SetUp returns, so it waits for the list itself to show the
    // full count.
    ASSERT_TRUE(pumpUntil([&] { return itemCount(view->getList()) == n; }, 30000)) << itemCount(view->getList());
  }
  void TearDown() override {
    {
      // Opened before the bar goes: a daemon still held inside a request could not finish, and
      // closing the card would wait for it in vain.
      std::lock_guard<std::mutex> hold(g_lock);
      g_gateOpen = true;
      g_changed.notify_all();
    }
    // A failed assertion in SetUp may leave no bar, and TearDown still runs then.
    if (bar) {
      bar->destroy();
      delete bar;
    }
    ownerWindow.DestroyWindow();
  }

  // The row of the fixture named `name`, -1 when none.
  int rowOf(const std::string& name) {
    for (int row = 0; row < itemCount(view->getList()); ++row) {
      CResultItemInfo* item = view->cachedItem(row);
      // The url is not there until the record is loaded.
      item->load();
      if (fs::path(item->url).filename() == name) return row;
    }
    return -1;
  }

  // The user selects a row: the list notifies the view.
  CResultItemInfo* select(const std::string& name) {
    // Sends the notification a list would send, then waits until the card holds the record,
    // because it reaches the card by a posted message. If the card already has this record the
    // wait ends at once, possibly with that message still in the queue.
    const int row = rowOf(name);
    EXPECT_GE(row, 0) << name;
    NMLISTVIEW change{};
    change.hdr.hwndFrom = view->getList();
    change.hdr.idFrom = CQueryBarView::kListId;
    change.hdr.code = LVN_ITEMCHANGED;
    change.iItem = row;
    ::SendMessageW(bar->getViewWindow(), WM_NOTIFY, CQueryBarView::kListId, LPARAM(&change));
    CResultItemInfo* item = view->cachedItem(row);
    EXPECT_TRUE(pumpUntil([&] { return glance->getRecord() == item; }, 10000)) << name;
    return item;
  }

  // Paints the card now and gives the picture it drew.
  std::string paintCard() {
    ::InvalidateRect(card, nullptr, TRUE);
    ::UpdateWindow(card);
    // UpdateWindow paints before it returns, so this names the picture of the paint just asked
    // for.
    return glance->lastPicture();
  }

  // Waits for the total since SetUp, not for n further calls. It blocks without pumping messages,
  // so the calls must come from another thread. False means that 20 seconds passed.
  bool waitForCalls(size_t n) {
    std::unique_lock<std::mutex> hold(g_lock);
    return g_changed.wait_for(hold, std::chrono::seconds(20), [&] { return g_calls.size() >= n; });
  }

  static msxtest::Catalog* catalog_;
  static Kivels::CKivel* skin_;
  Owner ownerWindow;
  HWND owner = nullptr;
  CQueryBar* bar = nullptr;
  CQueryBarView* view = nullptr;
  CQueryBarGlance* glance = nullptr;
  HWND card = nullptr;
};

msxtest::Catalog* GlanceTest::catalog_ = nullptr;
Kivels::CKivel* GlanceTest::skin_ = nullptr;

using Lines = std::vector<CGlanceFieldLine>;

}  // namespace

// The unit changes at exactly 1024 and 1048576. One byte below a megabyte is 1023.999 KB, which
// rounds to "1024.0 KB". Negative sizes stay in bytes, and there is no unit above MB: 3221225472
// bytes read "3072.0 MB".
TEST(GlanceSizeTest, BytesKilobytesAndMegabytes) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 bytes"},      {1023, "1023 bytes"}, {1024, "1.0 KB"},  {1048575, "1024.0 KB"},
      {3145728, "3.0 MB"}, {-5, "-5 bytes"},     {1536, "1.5 KB"},  {3221225472LL, "3072.0 MB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(glanceSizeText(n), text) << n;
}

// A line is a label, a value and a number, which is 1 for a single line of text and 4 for the
// four-line address. Contacts separate their fields with empty lines that carry 8. The label width
// goes with the kind: 100 for contacts, 75 for notes and events, 65 for the feed item and the
// file.
TEST_F(GlanceTest, FieldLinesOfEachKindFromTheRunnersRows) {
  struct Case {
    const char* name;
    int labelWidth;
    Lines lines;
  } cases[] = {
      {"third.qzcontact", 100, {{"Email:", "third@example.org", 1}, {"", "", 8}}},
      {"only.qzcontact", 100, {{"Email:", "only@example.org", 1}, {"", "", 8}}},
      {"full.qzcontact",
       100,
       {{"Email:", "full@example.org", 1},
        {"", "", 8},
        {"Company:", "Acme", 1},
        {"", "", 8},
        {"Home Phone:", "555", 1},
        {"", "", 8},
        {"Web Page:", "http://acme.example", 1},
        {"", "", 8},
        {"Address:", "1 Road\nTown\nShire\nLand", 4}}},
      {"memo.qznote", 75, {}},
      {"trip.qzevent", 75, {{"Location:", "Harbour", 1}, {"Date:", "*", 1}}},
      {"news.qzitem", 65, {{"Size:", "100 bytes", 1}, {"Date:", "*", 1}, {"Type:", "Feed", 1},
                           {"Feed:", "Planet News", 1}}},
      {"alpha.txt", 65, {{"Path:", "*", 1}, {"Size:", "1.0 KB", 1}, {"Date:", "*", 1},
                         {"Type:", "text/plain", 1}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int row = rowOf(c.name);
    ASSERT_GE(row, 0);
    CResultItemInfo* item = view->cachedItem(row);
    // The fields come from what this puts into the record, so it has to run before
    // glanceFieldLines.
    loadGlanceRecord(*item);
    int width = 0;
    Lines lines = glanceFieldLines(*item, &width);
    EXPECT_EQ(width, c.labelWidth);
    // "*": the row's own date text or path.
    for (size_t i = 0; i < c.lines.size() && i < lines.size(); ++i)
      if (c.lines[i].value == "*") {
        EXPECT_FALSE(lines[i].value.empty()) << c.lines[i].label;
        // Copies the actual value into the expectation, so the whole lists can be compared below.
        // A missing or extra line still fails there.
        c.lines[i].value = lines[i].value;
      }
    EXPECT_EQ(lines, c.lines);
  }
  CResultItemInfo* file = view->cachedItem(rowOf("alpha.txt"));
  EXPECT_EQ(file->url, folder() + "/alpha.txt");
}

TEST_F(GlanceTest, SelectionHandsTheRowToTheCardAndANewSearchTakesItAway) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // With thumbnails off the daemon takes no reference, so the counts below concern just the
    // cache and the card.
    g_jit = 0;
  }
  EXPECT_FALSE(IsWindowVisible(card));
  CResultItemInfo* item = select("beta.txt");
  EXPECT_TRUE(IsWindowVisible(card));
  // The cache's reference and the card's.
  EXPECT_EQ(item->references.load(), 2);
  EXPECT_EQ(paintCard(), "stock");
  // The card never takes the activation from the bar.
  EXPECT_NE(GetWindowLongPtrW(card, GWL_EXSTYLE) & WS_EX_NOACTIVATE, 0);

  // Another row: the first goes back to the cache's one reference.
  CResultItemInfo* other = select("gamma.txt");
  // The view still caches the first record, which is why the pointer may be read after the card
  // has let it go.
  EXPECT_EQ(item->references.load(), 1);
  EXPECT_EQ(other->references.load(), 2);

  // 0 drops the record and leaves the card as it is.
  ::SendMessageW(card, CQueryBarGlance::kSetRecord, 0, 0);
  EXPECT_EQ(glance->getRecord(), nullptr);
  EXPECT_EQ(other->references.load(), 1);
  EXPECT_TRUE(IsWindowVisible(card));

  // A new search's start drops the record too; the search slides the card out.
  select("gamma.txt");
  CSearchStatusInfo info;
  view->onStatus(203, "", info);
  EXPECT_EQ(glance->getRecord(), nullptr);
  CLumoraStream stream;
  view->onSearch(0, 0, false, false, stream);
  EXPECT_FALSE(IsWindowVisible(card));
}

TEST_F(GlanceTest, TheCardFollowsTheBarAndTheStreamsListSitsAboveIt) {
  CQueryBarStreamsList* streams = view->getStreamsList();
  ASSERT_NE(streams, nullptr);
  bar->showQueryBar();
  select("beta.txt");
  HWND window = bar->getViewWindow();
  ::SetWindowPos(window, nullptr, 400, 200, 500, 300, SWP_NOZORDER | SWP_NOACTIVATE);
  RECT r, c, s;
  ASSERT_TRUE(pumpUntil(
      [&] {
        GetWindowRect(window, &r);
        GetWindowRect(card, &c);
        GetWindowRect(streams->m_hWnd, &s);
        // With the bar at left 400, right 900 and top 200, the card's left edge is 800 + 100 - 900
        // = 0, so it overlaps the bar by 100 less its own offset. The list's top is 200 - 125 - 3
        // = 72.
        return c.left == 2 * r.left + 100 - r.right && c.top == r.top && s.left == r.left &&
               s.top == r.top - 125 - 3;
      },
      10000))
      << r.left << "," << r.top << " card " << c.left << "," << c.top << " list " << s.left << "," << s.top;
  EXPECT_EQ(s.right - s.left, 450);

  // Closing the bar hides the card and the list with it.
  ::SendMessageW(window, WM_COMMAND, CQueryBarView::kStreams, 0);
  // The list has to be seen open first, or finding it hidden after the close would prove nothing.
  EXPECT_TRUE(IsWindowVisible(streams->m_hWnd));
  ::SendMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindowVisible(card));
  EXPECT_FALSE(IsWindowVisible(streams->m_hWnd));
  EXPECT_FALSE(IsWindowVisible(window));
}

TEST_F(GlanceTest, TheStreamsListShowsSavedStreamsByNameAndOpensTheChosenOne) {
  CSubstreamsModel* substreams = bar->getSearchModel()->getSubstreams();
  ASSERT_NE(substreams, nullptr);
  // Created against the order of their names, so a list in order of creation would fail the
  // sorting check.
  ASSERT_TRUE(substreams->createStream("Zulu", "last one", "glance", {}, "", ""));
  ASSERT_TRUE(substreams->createStream("Mike", "middle one", "alpha", {}, "", ""));
  CQueryBarStreamsList* streams = view->getStreamsList();
  ASSERT_NE(streams, nullptr);
  HWND list = streams->getList();
  HWND window = bar->getViewWindow();
  ::SendMessageW(window, WM_COMMAND, CQueryBarView::kStreams, 0);
  ASSERT_TRUE(IsWindowVisible(streams->m_hWnd));
  // Reads a cell through the control's own message, so the test sees what the list shows. Longer
  // texts are cut to fit the buffer.
  auto text = [&](int row, int sub) {
    char buffer[256] = {};
    LVITEMW item;
    item.iSubItem = sub;
    item.pszText = buffer;
    item.cchTextMax = int(sizeof buffer);
    ::SendMessageW(list, LVM_GETITEMTEXTW, WPARAM(row), LPARAM(&item));
    return std::string(buffer);
  };
  std::vector<std::string> names;
  for (int row = 0; row < itemCount(list); ++row) names.push_back(text(row, 0));
  // A lower bound, since the list may hold streams besides these two.
  ASSERT_GE(names.size(), 2u);
  std::string all;
  for (const std::string& name : names) all += name + ";";
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  })) << all;
  const int mike = int(std::find(names.begin(), names.end(), "Mike") - names.begin());
  // When the name is missing, find returns the end, which makes the index equal to the size.
  ASSERT_LT(mike, int(names.size()));
  EXPECT_EQ(text(mike, 1), "middle one");

  // A double click without a selected row opens nothing and keeps the list.
  NMHDR click{list, UINT_PTR(CQueryBarStreamsList::kListId), NM_DBLCLK};
  ::SendMessageW(streams->m_hWnd, WM_NOTIFY, CQueryBarStreamsList::kListId, LPARAM(&click));
  EXPECT_TRUE(IsWindowVisible(streams->m_hWnd));
  // With "Mike" selected it hides and runs that stream's search in the bar.
  LVITEMW state;
  // The mask names the state bits to change; the control leaves the others alone.
  state.stateMask = LVIS_SELECTED;
  state.state = LVIS_SELECTED;
  ::SendMessageW(list, LVM_SETITEMSTATE, WPARAM(mike), LPARAM(&state));
  ::SendMessageW(streams->m_hWnd, WM_NOTIFY, CQueryBarStreamsList::kListId, LPARAM(&click));
  EXPECT_FALSE(IsWindowVisible(streams->m_hWnd));
  // Mike's query is "alpha", found in a single fixture, so the list shrinks to one row once that
  // search has run.
  EXPECT_TRUE(pumpUntil([&] { return itemCount(view->getList()) == 1; }, 30000)) << itemCount(view->getList());

  // The command again shows it; twice hides it.
  ::SendMessageW(window, WM_COMMAND, CQueryBarView::kStreams, 0);
  EXPECT_TRUE(IsWindowVisible(streams->m_hWnd));
  ::SendMessageW(window, WM_COMMAND, CQueryBarView::kStreams, 0);
  EXPECT_FALSE(IsWindowVisible(streams->m_hWnd));
}

TEST_F(GlanceTest, AThumbnailIsAskedForOnceAndTheCardRepaintsWhenItIsMade) {
  ASSERT_TRUE(view->getActivity().isConnected());
  CResultItemInfo* item = select("alpha.txt");
  EXPECT_EQ(paintCard(), "stock");
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(calls(), std::vector<std::string>{"queue alpha.txt id-Alpha local"});
  CQueryBarGlance::CQueryBarGlanceJITDaemon* daemon = glance->getDaemon();
  // The call is recorded before it returns, so the daemon may not be waiting yet. An event raised
  // before currentUrl is set would reach nobody.
  ASSERT_TRUE(pumpUntil([&] { return !daemon->currentUrl().empty(); }, 10000));
  // The daemon holds a reference while it waits.
  EXPECT_EQ(item->references.load(), 3);

  // The service makes the picture; its report names the path in other
  // letter case. Other reasons and other paths change nothing.
  const std::string thumbnail = getThumbnailPath("id-Alpha", "local");
  // The picture must be on disk before the event, because the repaint that follows loads it from
  // there.
  ASSERT_TRUE(writePng(thumbnail, 20, 10, 1.0));
  std::string upper = item->url;
  for (char& ch : upper) ch = char(toupper(ch));
  // Right path with the wrong reason, then the right reason with another path. The daemon must
  // still be waiting for alpha.txt afterwards.
  fireState(upper, 1, "true");
  fireState(folder() + "/beta.txt", 3, "true");
  EXPECT_EQ(daemon->currentUrl(), item->url);
  fireState(upper, 3, "true");
  // The test asks for no paint here, so "thumbnail" shows that the event alone made the card
  // repaint.
  ASSERT_TRUE(pumpUntil([&] { return glance->lastPicture() == "thumbnail"; }, 20000)) << glance->lastPicture();
  // The daemon has given its reference back, leaving those of the cache and the card.
  ASSERT_TRUE(pumpUntil([&] { return item->references.load() == 2; }, 10000));
  // Painted again: no second request.
  EXPECT_EQ(paintCard(), "thumbnail");
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(GlanceTest, AFailedThumbnailRepaintsNothingAndIsNotAskedForAgain) {
  CResultItemInfo* item = select("beta.txt");
  paintCard();
  ASSERT_TRUE(waitForCalls(1));
  ASSERT_TRUE(pumpUntil([&] { return !glance->getDaemon()->currentUrl().empty(); }, 10000));
  // A picture on disk that only a repaint would show.
  ASSERT_TRUE(writePng(getThumbnailPath("id-Beta", "local"), 20, 10, 1.0));
  fireState(item->url, 3, "false");
  // The daemon hands its reference back after any repaint request.
  ASSERT_TRUE(pumpUntil([&] { return item->references.load() == 2; }, 20000));
  // The picture on disk would have made this "thumbnail" if the failure had caused a repaint.
  EXPECT_EQ(glance->lastPicture(), "stock");
  // Taken away so that the next paint finds no thumbnail and would have a reason to ask again.
  fs::remove(getThumbnailPath("id-Beta", "local"));
  EXPECT_EQ(paintCard(), "stock");
  EXPECT_EQ(calls().size(), 1u);
  // The list tells of the row again (its focus or selection changed): the
  // card shows the same record and does not ask for it again.
  const int references = item->references.load();
  // The card already holds this record, so select returns at once and the new notice may still be
  // on its way with a reference of its own.
  EXPECT_EQ(select("beta.txt"), item);
  // The notice's reference, taken as it was posted, is given back once the
  // card has taken the record.
  ASSERT_TRUE(pumpUntil([&] { return item->references.load() == references; }, 10000));
  EXPECT_TRUE(glance->isThumbnailRequested());
  EXPECT_EQ(paintCard(), "stock");
  EXPECT_EQ(calls().size(), 1u);
}

// While the daemon is held on alpha.txt, beta.txt is chosen and then replaced by gamma.txt. When
// the call returns, alpha.txt is withdrawn and gamma.txt queued. beta.txt is neither queued nor
// withdrawn, as the daemon never got to it.
TEST_F(GlanceTest, QuickSelectionsQueueOnlyTheNewestAndWithdrawTheOneBefore) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_heldPath = folder() + "/alpha.txt";
    g_gateOpen = false;
  }
  select("alpha.txt");
  paintCard();
  // The daemon is inside the service's call for A.
  ASSERT_TRUE(waitForCalls(1));
  select("beta.txt");
  paintCard();
  CResultItemInfo* c = select("gamma.txt");
  paintCard();
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_gateOpen = true;
    g_changed.notify_all();
  }
  ASSERT_TRUE(waitForCalls(3));
  EXPECT_EQ(calls(), (std::vector<std::string>{"queue alpha.txt id-Alpha local", "dequeue alpha.txt",
                                               "queue gamma.txt id-Gamma local"}));
  // After the third call is recorded the daemon still has to begin its wait, and the late report
  // below must meet it waiting.
  ASSERT_TRUE(pumpUntil([&] { return glance->getDaemon()->currentUrl() == c->url; }, 10000));
  // A report of A that was already on its way ends nothing of C's wait.
  MSXML2::IXMLDOMDocument2Ptr late = MSXML2::createDOMDocument(true);
  late->loadXML("<document-state path='" + folder() + "/alpha.txt' reason='3' success='true'/>");
  // Handed straight to the daemon, past the activity list, which would have compared the path
  // itself.
  glance->getDaemon()->onDocumentState(late->get_documentElement());
  EXPECT_EQ(glance->getDaemon()->currentUrl(), c->url);

  // Closing the card while it waits withdraws the request (C's: it is
  // still waited for).
  ::DestroyWindow(card);
  EXPECT_EQ(calls().back(), "dequeue gamma.txt");
  // Checked without pumping: by the time DestroyWindow returns, both the card and the daemon have
  // let the record go.
  EXPECT_EQ(c->references.load(), 1);
}

TEST_F(GlanceTest, WithoutJustInTimeThumbnailsNothingIsAsked) {
  // Pairs a switch with the value that forbids requests. For paused that is 1, for the others 0.
  const std::pair<LONG*, LONG> switches[] = {{&g_enabled, 0}, {&g_paused, 1}, {&g_running, 0}, {&g_jit, 0}};
  for (const auto& [flag, value] : switches) {
    {
      std::lock_guard<std::mutex> hold(g_lock);
      // Restores the other switches first, so one switch at a time has to be enough to prevent a
      // request.
      g_enabled = 1, g_paused = 0, g_running = 1, g_jit = 1;
      *flag = value;
    }
    EXPECT_FALSE(CQueryBarGlance::isJitAvailable());
    select("beta.txt");
    EXPECT_EQ(paintCard(), "stock");
    ::SendMessageW(card, CQueryBarGlance::kSetRecord, 0, 0);
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(GlanceTest, PicturesTakeTheSkinsBackgroundWhereTheyAreTransparent) {
  CQueryBarGlance::Pixels pixels;
  const std::string clear = folder() + "/clear.png", half = folder() + "/half.png";
  ASSERT_TRUE(writePng(clear, 4, 3, 0.0));
  ASSERT_TRUE(writePng(half, 4, 3, 0.5));
  const COLORREF back = glance->pictureBackground();
  EXPECT_EQ(back, RGB(255, 255, 240));
  ASSERT_TRUE(glance->readPicture(clear, {}, &pixels));
  EXPECT_EQ(pixels.width, 4);
  EXPECT_EQ(pixels.height, 3);
  // The fully transparent blue must turn into the opaque background, here 0xFFFFFFF0. A COLORREF
  // keeps red in its lowest byte and these pixels keep blue there, so the channels are put
  // together one by one.
  EXPECT_EQ(pixels.argb[0], 0xFF000000u | (GetRValue(back) << 16) | (GetGValue(back) << 8) | GetBValue(back));
  ASSERT_TRUE(glance->readPicture(half, {}, &pixels));
  // Half transparent pixels keep their alpha: 0.5 of 255 rounds to 128, which is 0x80.
  EXPECT_EQ(pixels.argb[0] >> 24, 0x80u) << std::hex << pixels.argb[0];
  // The stock picture of the tools library; an unreadable file is none.
  EXPECT_TRUE(glance->readPicture({}, "generic-tn.png", &pixels));
  EXPECT_GT(pixels.width, 16);
  std::ofstream(folder() + "/broken.png") << "not a picture";
  EXPECT_FALSE(glance->readPicture(folder() + "/broken.png", {}, &pixels));

  // A thumbnail that cannot be read gives the outline.
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // Keeps the daemon out, so no request or later repaint can change the picture checked below.
    g_jit = 0;
  }
  select("gamma.txt");
  const std::string thumbnail = getThumbnailPath("id-Gamma", "local");
  fs::create_directories(fs::path(thumbnail).parent_path());
  std::ofstream(thumbnail) << "not a picture";
  // An unreadable thumbnail gives "outline", whereas a missing one gives "stock".
  EXPECT_EQ(paintCard(), "outline");
  // The fixture's id is the same in the other tests, which would find the broken file for
  // gamma.txt as well.
  fs::remove(thumbnail);
}

namespace {

// A listener that writes down the paths of the events it is handed.
struct Waiter : CQueryBarActivityListener {
  explicit Waiter(std::string p) : path(std::move(p)) {}
  std::string getPath() override { return path; }
  void onDocumentState(const MSXML2::IXMLDOMElementPtr& element) override {
    seen.push_back(std::string(_bstr_t(element->getAttribute("path"))));
    // Runs inside the event handler, after the path is noted, so a test can act while the activity
    // list is still handing the event out.
    if (during) during();
  }
  std::string path;
  std::vector<std::string> seen;
  std::function<void()> during;
};

}  // namespace

TEST_F(GlanceTest, TheActivityListHandsThumbnailedEventsToTheWaiterOfThePath) {
  CQueryBarActivity activity;
  activity.disconnect();  // harmless before any connect
  activity.connect();
  ASSERT_TRUE(activity.isConnected());
  EXPECT_EQ(g_activity->interval, 0);
  // first and second differ just in letter case and therefore compete for one entry in the list.
  Waiter first("/Docs/Report.TXT"), second("/docs/report.txt"), other("/docs/other.txt");
  activity.registerListener(&first);
  activity.registerListener(&second);  // the first of a path stays
  activity.registerListener(&other);
  // Reason 3 is the one passed on; a missing or non-numeric reason is ignored. In the second case
  // other.txt has reason 3 but follows another state, and it is not handed out: just the first
  // state of an event counts. A failure is passed on, leaving the listener to read success.
  struct Case {
    std::string xml;
    std::vector<std::string> first, other;
  } cases[] = {
      {"<a><document-state path='/DOCS/report.txt' reason='3' success='true'/></a>", {"/DOCS/report.txt"}, {}},
      {"<a><document-state path='/docs/report.txt' reason='1'/>"
       "<document-state path='/docs/other.txt' reason='3'/></a>",
       {}, {}},
      {"<a><document-state path='/docs/other.txt'/></a>", {}, {}},
      {"<a><document-state path='/docs/other.txt' reason='x'/></a>", {}, {}},
      {"not xml", {}, {}},
      {"<a><other/></a>", {}, {}},
      {"<a><document-state path='/docs/other.txt' reason='3' success='false'/></a>", {}, {"/docs/other.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    first.seen.clear();
    other.seen.clear();
    g_activity->Fire_documentActivity(c.xml);
    EXPECT_EQ(first.seen, c.first);
    EXPECT_EQ(other.seen, c.other);
  }
  EXPECT_TRUE(second.seen.empty());

  // A listener may register another while it is handed its event: the
  // list's lock is not held then (else the other thread waits for ever).
  Waiter late("/docs/late.txt");
  std::mutex m;
  std::condition_variable done;
  bool registered = false, registeredInTime = false;
  std::thread registrar;
  // Registers from a second thread and waits inside the handler. If the list kept its lock during
  // the call, that thread would block and the wait would run out after 20 seconds. The flag would
  // then be false, and the test would fail instead of hanging.
  first.during = [&] {
    registrar = std::thread([&] {
      activity.registerListener(&late);
      std::lock_guard<std::mutex> hold(m);
      registered = true;
      done.notify_all();
    });
    std::unique_lock<std::mutex> hold(m);
    registeredInTime = done.wait_for(hold, std::chrono::seconds(20), [&] { return registered; });
  };
  first.seen.clear();
  fireState("/docs/report.txt", 3, "true");
  // The thread was started in the handler and must be joined before its std::thread is destroyed.
  // Joining here also ensures that late is registered for the next event.
  registrar.join();
  EXPECT_TRUE(registeredInTime);
  fireState("/docs/late.txt", 3, "true");
  EXPECT_EQ(late.seen, std::vector<std::string>{"/docs/late.txt"});

  // Unregistering takes the path's entry away; then nothing arrives.
  activity.unregisterListener(&other);
  other.seen.clear();
  fireState("/docs/other.txt", 3, "true");
  EXPECT_TRUE(other.seen.empty());
  activity.disconnect();
  activity.disconnect();
  EXPECT_FALSE(activity.isConnected());
}

TEST_F(GlanceTest, LosingTheActivationToTheCardOrTheListKeepsTheBarOpen) {
  HWND window = bar->getViewWindow();
  bar->showQueryBar();
  // For WM_ACTIVATE, LPARAM names the window that gains the activation. That is how the bar tells
  // its own windows from others.
  for (HWND ours : {card, view->getStreamsList()->m_hWnd}) {
    ::SendMessageW(window, WM_ACTIVATE, WA_INACTIVE, LPARAM(ours));
    ::SendMessageW(window, WM_NULL, 0, 0);
  }
  // Any other window closes it: the owner hears of it once.
  ::SendMessageW(window, WM_ACTIVATE, WA_INACTIVE, LPARAM(owner));
  ASSERT_TRUE(pumpUntil([&] { return !IsWindowVisible(window); }, 10000));
  // The hidden window and the owner's command are awaited one after the other, since neither has
  // to be there when SendMessage returns.
  ASSERT_TRUE(pumpUntil([&] { return !ownerWindow.commands.empty(); }, 10000));
  EXPECT_EQ(ownerWindow.commands, std::vector<int>{CQueryBarView::kLauncherShow});
}

// Uses no fixture, since that one loads the skin, so it initialises COM and builds its bar by
// hand.
TEST(UnskinnedGlanceTest, WithoutTheSkinThereIsACardButNoStreamsList) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  Owner ownerWindow;
  HWND owner = ownerWindow.Create(nullptr, RECT{0, 0, 10, 10}, "owner", WS_POPUP);
  auto* plain = new CQueryBar(nullptr, nullptr);
  ASSERT_TRUE(plain->create(owner));
  CQueryBarView* unskinned = plain->getView();
  ASSERT_NE(unskinned->getGlance(), nullptr);
  // The streams command is sent below all the same: it must cope with there being no list.
  EXPECT_EQ(unskinned->getStreamsList(), nullptr);
  HWND window = plain->getViewWindow();
  ::SendMessageW(window, WM_COMMAND, CQueryBarView::kStreams, 0);
  // Only the card keeps the bar open.
  plain->showQueryBar();
  ::SendMessageW(window, WM_ACTIVATE, WA_INACTIVE, LPARAM(unskinned->getGlance()->m_hWnd));
  ::SendMessageW(window, WM_ACTIVATE, WA_INACTIVE, 0);
  EXPECT_TRUE(pumpUntil([&] { return !ownerWindow.commands.empty(); }, 10000));
  // A single command: losing the activation to the card sent none, and losing it to no window at
  // all sent this one.
  EXPECT_EQ(ownerWindow.commands, std::vector<int>{CQueryBarView::kLauncherShow});
  plain->destroy();
  delete plain;
  ownerWindow.DestroyWindow();
  CoUninitialize();
}

// The record must stay valid for as long as the daemon's thread is stuck in the service's call,
// even though the card is gone. The daemon's own reference sees to that.
TEST_F(GlanceTest, ClosingTheCardWhileTheServiceHangsInACallLeavesTheDaemonToFinishAlone) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_heldPath = folder() + "/alpha.txt";
    g_gateOpen = false;
  }
  CResultItemInfo* item = select("alpha.txt");
  paintCard();
  ASSERT_TRUE(waitForCalls(1));
  // The card waits its five seconds for the thread, then goes without it.
  ::DestroyWindow(card);
  // Reached with the gate still closed, which shows that closing the card does not wait for the
  // hanging call without limit.
  EXPECT_FALSE(IsWindow(card));
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_gateOpen = true;
    g_changed.notify_all();
  }
  // The call returns; the thread withdraws the request and lets the record go.
  ASSERT_TRUE(waitForCalls(2));
  EXPECT_EQ(calls().back(), "dequeue alpha.txt");
  // The cache's reference is the one left. It also keeps item valid for this check.
  EXPECT_TRUE(pumpUntil([&] { return item->references.load() == 1; }, 20000));
}
