// The File Types page in the settings sheet over the real filter library's
// document type manager and the session's own registry: the rows it lists,
// what Add, Edit, Remove and the in-place drop-down change, what OK writes
// and Cancel leaves, Restore Default acting at once, and failures shown.
#include "admin/settings/adminsheet.h"
#include "admin/settings/filterspage.h"
#include "admin/settings/listview.h"
#include "admin/settings/pagebox.h"

#include "catalog/ciutility.h"
#include "filters/qordoctypes.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/registry.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string built(const std::string& relative) { return std::string(LUMORA_BUILD_DIR) + "/" + relative; }

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("filetypes-test", kWithBus) {}

 protected:
  void prepareFolders() override {
    // The settings start with an empty catalogs element; these tests work on filter registrations,
    // which live in the registry.
    fs::create_directories(root() + "/state/Brevimark/Lumora");
    bustest::writeFile(root() + "/state/Brevimark/Lumora/system.xml",
                       "<properties><CIS indexing-speed='normal'><catalogs/></CIS></properties>");
  }
  void setUpSession() override {
    std::string err;
    // ASSERT_TRUE leaves the function at the first failure, so COM is not initialised and the
    // index not started when a registration fails.
    for (const std::string& program :
         {built("platform/index/ciservice"), built("indexsvc/qorLumoraSvc"), built("settings/qorProperties")})
      ASSERT_TRUE(bustest::registerServer(program, &err)) << program << ": " << err;
    ASSERT_TRUE(bustest::registerLibrary(built("platform/index/libindexadmin.so"), false, &err)) << err;
    ASSERT_TRUE(bustest::registerLibrary(built("filters/libqorFilters.so"), false, &err)) << err;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // The index is started once here for the whole session, after the programs and libraries it
    // may need are registered.
    CCIUtility utility;
    ASSERT_TRUE(utility.startCI(30));
  }
};

const auto* const gSession = ::testing::AddGlobalTestEnvironment(new Session);

// Polls `done` on the calling thread every 20 ms and gives false once the time is up. The steady
// clock keeps the limit independent of changes to the system time.
template <class F>
bool waitFor(F done, int seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// ---------------------------------------------------------------- the registry

const char kWord[] = "{11111111-0000-0000-0000-0000000000A1}";
const char kText[] = "{11111111-0000-0000-0000-0000000000A2}";
const char kSimple[] = "{33333333-0000-0000-0000-0000000000B1}";
// An extension whose PersistentHandler is this class names its real filter elsewhere, under
// SimpleFileFilterAdapter in the Filters key.
const char kAdapter[] = "{32E04D13-5E47-11D7-B40F-00D009EF4932}";
// Works like kAdapter for XML filters: the extension's entry under XMLProxyFilter holds the
// filter's name, such as "Conv".
const char kXmlProxy[] = "{32E04D19-5E47-11D7-B40F-00D009EF4932}";
// The GUID is the interface id of IFilter. A handler class names its filter class under this
// subkey, which is how resetRegistry sets up the two plain handlers.
const char kAddin[] = "PersistentAddinsRegistered\\{89BCB740-6119-101A-BCB7-00DD010655AF}";
const char kFilters[] = "SOFTWARE\\QOR\\Lumora\\Filters";
// 311 characters long, to show that the page and the write on OK keep a text whole where a short
// fixed buffer would cut it.
const std::string kLongThumbnailer = "/opt/" + std::string(300, 't') + "/thumb";
const std::string kLongExtension = ".averyveryverylongextensionnameforrows";

// Creates the key when it is missing; a null name sets the key's default value. The size counts
// the terminating zero, as REG_SZ data requires.
void setValue(const std::string& key, const char* name, const std::string& value) {
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle,
                            nullptr),
            ERROR_SUCCESS)
      << key;
  EXPECT_EQ(RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           DWORD(value.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(handle);
}

void setHandler(const std::string& extension, const std::string& handler) {
  setValue("SOFTWARE\\Classes\\" + extension + "\\PersistentHandler", nullptr, handler);
}

// Serves both resetRegistry, which deletes these keys, and sorted(), which drops rows not listed
// here. It includes the extensions the tests add themselves, such as ".doc2" and ".good". An
// extension used by a new test belongs here too, or its key outlives the test.
const char* const kExtensions[] = {".doc", ".txt",   ".ss",     ".cv",    ".qzpd", ".qzarc", ".qzitem",
                                   ".orph", ".it's", ".zz",     ".doc2",  ".new",  ".o'k",   ".a\\b",
                                   ".good"};

// Two handlers, one simple and one XML filter, and the extensions that use
// them, the quietly skipped ones among them; nothing else of the tests'.
void resetRegistry() {
  // Deleting comes before writing, so values an earlier test put under these extensions,
  // thumbnailers included, don't survive into the next one.
  for (const char* extension : kExtensions) SHDeleteKeyW(HKEY_LOCAL_MACHINE, (std::string("SOFTWARE\\Classes\\") + extension).c_str());
  SHDeleteKeyW(HKEY_LOCAL_MACHINE, ("SOFTWARE\\Classes\\" + kLongExtension).c_str());
  // Removes the entire Filters key, so the simple and XML filters and the per-extension entries
  // below it are written afresh.
  SHDeleteKeyW(HKEY_LOCAL_MACHINE, kFilters);
  for (const auto& [handler, text] : {std::pair{kWord, "Word filter"}, std::pair{kText, "Text filter"}}) {
    const std::string key = std::string("SOFTWARE\\Classes\\CLSID\\") + handler;
    setValue(key, nullptr, text);
    setValue(key + "\\" + kAddin, nullptr, "{22222222-0000-0000-0000-000000000001}");
  }
  // The simple filter is registered under its class id and the XML filter under a plain name. The
  // per-extension entries below refer to them by exactly these.
  setValue(std::string(kFilters) + "\\ISimpleFileFilter\\" + kSimple, nullptr, "Simple one");
  setValue(std::string(kFilters) + "\\XMLFilter\\Conv", nullptr, "Converter");
  setValue(std::string(kFilters) + "\\XMLFilter\\Conv", "command", "conv %1");

  setHandler(".doc", kWord);
  setHandler(".txt", kText);
  setValue("SOFTWARE\\Classes\\.txt\\QORThumbnail", nullptr, kLongThumbnailer);
  // Takes two values: the adapter as handler, then the simple filter for ".ss" under the Filters
  // key. The page is expected to show "Simple one", not the adapter.
  setHandler(".ss", kAdapter);
  setValue(std::string(kFilters) + "\\SimpleFileFilterAdapter\\.ss", nullptr, kSimple);
  setHandler(".cv", kXmlProxy);
  setValue(std::string(kFilters) + "\\XMLProxyFilter\\.cv", nullptr, "Conv");
  setHandler(".qzpd", kWord);
  setHandler(".qzarc", kText);
  setHandler(".qzitem", kWord);
  // This class id is registered nowhere in this set-up, so the page has no filter name for ".orph"
  // and leaves it out.
  setHandler(".orph", "{99999999-0000-0000-0000-000000000009}");
  setHandler(".it's", kText);
  setHandler(".zz", kWord);
  setValue("SOFTWARE\\Classes\\.zz\\QORThumbnail", nullptr, "/opt/zz-thumb");
  setHandler(kLongExtension, kText);
}

ILumoraDocTypeManagerPtr manager() {
  ILumoraDocTypeManagerPtr object;
  EXPECT_EQ(object.CreateInstance(CLSID_DocTypeManager, nullptr, CLSCTX_ALL), S_OK);
  return object;
}

std::string filterOf(const std::string& extension) {
  BSTR text;
  return SUCCEEDED(manager()->GetFilter(extension, &text)) ? text : std::string("<none>");
}

std::string thumbnailerOf(const std::string& extension) {
  BSTR text;
  return SUCCEEDED(manager()->GetThumbnailer(extension, &text)) ? text : std::string("<none>");
}

// ---------------------------------------------------------------- the page

struct Row {
  std::string extension, filter, thumbnailer;
  bool operator==(const Row&) const = default;
};

// Cuts the thumbnailer to 40 characters but adds its full length, so a truncated long path still
// shows up in a failure message.
std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << row.extension << "|" << row.filter << "|" << row.thumbnailer.substr(0, 40) << " ("
             << row.thumbnailer.size() << ")";
}

HWND listOf(HWND page) { return GetDlgItem(page, CDocumentFiltersPage::kList); }

// The driver thread calls this while the sheet runs on another. SendMessageW blocks until the
// list's thread has answered, so the cells are read one by one from a live list.
std::vector<Row> rows(HWND page) {
  HWND list = listOf(page);
  std::vector<Row> result;
  const int count = int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  for (int row = 0; row < count; ++row)
    result.push_back({cellText(list, row, 0), cellText(list, row, 1), cellText(list, row, 2)});
  return result;
}

// The rows of the tests' own extensions (the session's other registrations
// may add rows of their own), by extension.
std::vector<Row> sorted(std::vector<Row> list) {
  // Drops rows for extensions that are neither in kExtensions nor the long one.
  std::erase_if(list, [](const Row& row) {
    return row.extension != kLongExtension && std::find(std::begin(kExtensions), std::end(kExtensions),
                                                        row.extension) == std::end(kExtensions);
  });
  std::sort(list.begin(), list.end(), [](const Row& a, const Row& b) { return a.extension < b.extension; });
  return list;
}

// Gives -1 when the extension has no row. The comparison is exact, so ".doc" doesn't find ".DOC".
// Callers that index rows() with the result rely on the row being there.
int rowOf(HWND page, const std::string& extension) {
  const std::vector<Row> all = rows(page);
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].extension == extension) return int(i);
  return -1;
}

// Sets selection and focus together, as a click would. The row goes in the message's wParam, so
// the item carries just the state and its mask.
void select(HWND page, int row) {
  LVITEMW item;
  item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  item.state = LVIS_SELECTED | LVIS_FOCUSED;
  SendMessageW(listOf(page), LVM_SETITEMSTATE, WPARAM(row), LPARAM(&item));
}

// A window of the sheet's thread that counts the marks posted to it. A
// message sent from another thread may be handled before messages posted
// ahead of it; a posted mark comes after them.
std::atomic<int> gMarks{0};
// Created in SetUp on the thread that later runs the sheet, so marks travel through the same
// message queue as the commands posted to the page.
HWND gMarker = nullptr;
constexpr UINT kMark = WM_APP + 1;

// The counter is atomic because it rises on the sheet's thread while the driver thread reads it.
LRESULT markerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kMark) {
    ++gMarks;
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

HWND makeMarker() {
  // A window class can be registered once per process under a name, while each test makes its own
  // window, so the result is kept in a static.
  static const bool registered = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &markerProc;
    wc.lpszClassName = "FileTypesTestMarker";
    return RegisterClassExW(&wc) != 0;
  }();
  if (!registered) return nullptr;
  return CreateWindowExW(0, "FileTypesTestMarker", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
}

// The page's thread has handled what was posted to it before.
void settle(HWND) {
  // The count is read before the mark is posted; read afterwards, it might already include the
  // mark and the wait would run out. Call this from the driver thread, since on the sheet's own
  // thread the wait would keep the mark from being handled.
  const int before = gMarks.load();
  ASSERT_TRUE(PostMessageW(gMarker, kMark, 0, 0));
  EXPECT_TRUE(waitFor([&] { return gMarks.load() > before; }));
}

// Posted and not sent: a send would hold the driver until the handler returns, while the driver is
// the one that has to work the dialog the button opens.
void press(HWND page, int id) {
  PostMessageW(page, WM_COMMAND, MAKEWPARAM(id, 0), LPARAM(GetDlgItem(page, id)));
}

// A dialog once its thumbnailer list is filled, the last step of its set-up.
HWND dialogNamed(const char* title, int thumbnailers) {
  // Passing 0 for `thumbnailers` skips the check of the list, for a dialog that has none.
  // Otherwise the combo must hold at least two entries before the dialog counts as ready.
  HWND window = nullptr;
  const bool up = waitFor([&] {
    window = FindWindowW(nullptr, title);
    return window && (!thumbnailers || SendDlgItemMessageW(window, thumbnailers, CB_GETCOUNT, 0, 0) >= 2);
  });
  EXPECT_TRUE(up) << title;
  return up ? window : nullptr;
}

// Waits for the dialog to be gone and then for a mark, so that the page has handled the posted
// messages before its rows are read.
void closeWith(HWND page, HWND dialog, int button) {
  PostMessageW(dialog, WM_COMMAND, button, 0);
  EXPECT_TRUE(waitFor([&] { return !IsWindow(dialog); }));
  settle(page);
}

void chooseEntry(HWND dialog, int id, const std::string& text) {
  HWND combo = GetDlgItem(dialog, id);
  const LRESULT at = SendMessageW(combo, CB_FINDSTRINGEXACT, WPARAM(-1), LPARAM(text.c_str()));
  ASSERT_GE(at, 0) << text;
  // CB_SETCURSEL sends no notification of its own, so the CBN_SELCHANGE a user's choice would
  // cause is sent by hand. Without it the dialog would not learn of the change.
  SendMessageW(combo, CB_SETCURSEL, WPARAM(at), 0);
  SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), LPARAM(combo));
}

std::string selectedEntry(HWND dialog, int id) {
  HWND combo = GetDlgItem(dialog, id);
  const LRESULT at = SendMessageW(combo, CB_GETCURSEL, 0, 0);
  if (at < 0) return "<none>";
  // CB_GETLBTEXT takes no buffer size, so the buffer has to be larger than the longest entry a
  // test reads.
  char text[512] = {};
  SendMessageW(combo, CB_GETLBTEXT, WPARAM(at), LPARAM(text));
  return text;
}

// Add with `typed`, the filter entry `filter` (none when empty).
void add(HWND page, const std::string& typed, const std::string& filter) {
  press(page, CDocumentFiltersPage::kAdd);
  HWND dialog = dialogNamed("Add Extension", CAddExtensionDlg::kThumbnailer);
  // dialogNamed has already recorded the failure, so leaving here is enough.
  if (!dialog) return;
  SetDlgItemTextW(dialog, CAddExtensionDlg::kExtension, typed.c_str());
  if (!filter.empty()) chooseEntry(dialog, CAddExtensionDlg::kFilter, filter);
  // The dialog is expected to close on OK for rejected input as well; closeWith fails otherwise.
  closeWith(page, dialog, IDOK);
}

// Stands in for the page's message boxes while it lives: it records caption and text and answers
// IDOK, so no window waits for a user. The hook is global and the destructor clears it, so two of
// these must not overlap.
class Boxes {
 public:
  Boxes() {
    setPageBoxHook([this](HWND, const std::string& text, const std::string& caption, UINT) {
      std::lock_guard<std::mutex> hold(lock_);
      seen_.push_back(caption + "|" + text);
      return IDOK;
    });
  }
  ~Boxes() { setPageBoxHook(nullptr); }
  // Empties the record as it returns it, so a later call reports just the boxes shown since. The
  // lock is there because boxes may be recorded on the sheet's thread while the driver takes them.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> hold(lock_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex lock_;
  std::vector<std::string> seen_;
};

// Collects what the sheet reports through its own error box. TearDown fails the test when anything
// is in here.
std::vector<std::string> gErrors;
void recordError(HWND, const std::string& text, const std::string& caption) {
  gErrors.push_back(caption + "|" + text);
}

class FileTypesTest : public ::testing::Test {
 protected:
  // The registry is rebuilt before each test, so what one test writes through OK doesn't decide
  // the rows of the next.
  void SetUp() override {
    resetRegistry();
    AdminSheet::setErrorBox(&recordError);
    gErrors.clear();
    // On this thread, which runs the sheet.
    gMarker = makeMarker();
    ASSERT_NE(gMarker, nullptr);
  }
  void TearDown() override {
    DestroyWindow(gMarker);
    gMarker = nullptr;
    AdminSheet::setErrorBox(nullptr);
    // A test's chooser captures that test's local variables by reference, so it has to be unset
    // before another test could call it.
    CThumbnailerChoice::setChooser(nullptr);
    EXPECT_TRUE(gErrors.empty()) << gErrors.front();
  }

  // Opens the sheet with the page alone; `drive` works it from a second
  // thread and answers IDOK or IDCANCEL for the sheet. The sheet's result.
  int runSheet(CDocumentFiltersPage& page, const std::function<int(HWND page)>& drive, bool loaded = true) {
    AdminSheet sheet({&page}, {&page});
    // DoModal occupies the test's own thread until the sheet closes, so the clicks have to come
    // from a second one.
    std::thread driver([&] {
      HWND window = nullptr, current = nullptr;
      // The list exists before the page has finished loading; the in-place combo is taken as the
      // sign that it has. With `loaded` false the list alone is enough.
      const bool up = waitFor([&] {
        window = AdminSheet::runningWindow();
        current = window ? PropSheet_GetCurrentPageHwnd(window) : nullptr;
        return current && GetDlgItem(current, CDocumentFiltersPage::kList) &&
               (!loaded || GetDlgItem(current, CFilterListCtrl::kComboId));
      });
      EXPECT_TRUE(up);
      if (!up) {
        // Without this close the modal sheet would stay open and DoModal would not return.
        if (window) PostMessageW(window, WM_CLOSE, 0, 0);
        return;
      }
      const int button = drive(current);
      // OK goes through the sheet's button; other answers close the window, which serves as
      // Cancel.
      if (button == IDOK) PropSheet_PressButton(window, PSBTN_OK);
      else PostMessageW(window, WM_CLOSE, 0, 0);
    });
    const int result = sheet.DoModal(nullptr);
    // Joining before the return lets tests read, without a lock, the variables that `drive`
    // filled.
    driver.join();
    return result;
  }
};

TEST_F(FileTypesTest, RowsAreTheManagersExtensionsWithAKnownFilter) {
  CDocumentFiltersPage page;
  std::vector<Row> shown;
  std::vector<std::string> comboEntries;
  UINT focusedFirst = 0;
  runSheet(page, [&](HWND current) -> int {
    shown = rows(current);
    // The list taking the focus with no row selected selects the first.
    HWND list = listOf(current);
    LVITEMW none;
    none.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    none.state = 0;
    // Row -1 applies the state to every row, which clears selection and focus throughout the list.
    SendMessageW(list, LVM_SETITEMSTATE, WPARAM(-1), LPARAM(&none));
    // Sent directly, so the check doesn't depend on the desktop giving the window the real focus.
    SendMessageW(list, WM_SETFOCUS, 0, 0);
    focusedFirst = UINT(SendMessageW(list, LVM_GETITEMSTATE, 0, LVIS_SELECTED | LVIS_FOCUSED));
    HWND combo = GetDlgItem(current, CFilterListCtrl::kComboId);
    for (int i = 0; i < int(SendMessageW(combo, CB_GETCOUNT, 0, 0)); ++i) {
      char text[256] = {};
      SendMessageW(combo, CB_GETLBTEXT, WPARAM(i), LPARAM(text));
      comboEntries.push_back(text);
    }
    return IDCANCEL;
  });
  // Not ".qz*", not ".orph" (no such filter); ".it's" and the long texts whole.
  EXPECT_EQ(sorted(shown), sorted({{".doc", "Word filter", "Internal Thumbnailer"},
                                   {".txt", "Text filter", kLongThumbnailer},
                                   {".ss", "Simple one", "Internal Thumbnailer"},
                                   {".cv", "Converter", "Internal Thumbnailer"},
                                   {".it's", "Text filter", "Internal Thumbnailer"},
                                   {".zz", "Word filter", "/opt/zz-thumb"},
                                   {kLongExtension, "Text filter", "Internal Thumbnailer"}}));
  EXPECT_EQ(focusedFirst, LVIS_SELECTED | LVIS_FOCUSED);
  // Sorted, every filter once.
  std::vector<std::string> ours;
  // Filters that the registered library brings along may be in the combo too, so the comparison is
  // limited to the four names set up here.
  for (const std::string& entry : comboEntries)
    if (entry == "Converter" || entry == "Simple one" || entry == "Text filter" || entry == "Word filter")
      ours.push_back(entry);
  EXPECT_EQ(ours, (std::vector<std::string>{"Converter", "Simple one", "Text filter", "Word filter"}));
  // The parameters are copies because the comparison lowers them in place: the order checked
  // ignores case.
  EXPECT_TRUE(std::is_sorted(comboEntries.begin(), comboEntries.end(), [](std::string a, std::string b) {
    for (auto* t : {&a, &b}) std::transform(t->begin(), t->end(), t->begin(), ::tolower);
    return a < b;
  }));
}

TEST_F(FileTypesTest, AddTakesItsCasesAndCancelWritesNothing) {
  Boxes boxes;
  // "doc2" gets its dot added, and ".DOC" counts as new beside ".doc" because case matters. The
  // captions differ between the messages and are compared exactly as shown.
  const struct {
    const char* typed;
    const char* filter;
    const char* box;    // shown, or null
    const char* added;  // the new last row's extension, or null
  } cases[] = {
      {"doc2", "Word filter", nullptr, ".doc2"},
      {".DOC", "Text filter", nullptr, ".DOC"},
      {".doc", "Word filter", "Document Filters|Extension already exists!", nullptr},
      {"", "Word filter", "Document Filters|You must type an extension!", nullptr},
      {"new", "", "DocumentFilters|You must select a Filter for a new extension", nullptr},
  };
  CDocumentFiltersPage page;
  runSheet(page, [&](HWND current) -> int {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.typed);
      const std::vector<Row> before = rows(current);
      add(current, c.typed, c.filter);
      const std::vector<Row> after = rows(current);
      EXPECT_EQ(boxes.take(), c.box ? std::vector<std::string>{c.box} : std::vector<std::string>{});
      if (c.added) {
        EXPECT_EQ(after.size(), before.size() + 1);
        // The size is tested again because EXPECT_EQ doesn't stop the test, and a row that was
        // never added would make the comparison misleading.
        if (after.size() == before.size() + 1) EXPECT_EQ(after.back(), (Row{c.added, c.filter, "Internal Thumbnailer"}));
      } else {
        EXPECT_EQ(after, before);
      }
    }
    // Edit and Remove without a selected row do nothing.
    const size_t count = rows(current).size();
    select(current, 0);
    LVITEMW none;
    // Only the selection is cleared here, so row 0 may keep the focus. Edit and Remove must go by
    // the selected row, not the focused one.
    none.stateMask = LVIS_SELECTED;
    none.state = 0;
    SendMessageW(listOf(current), LVM_SETITEMSTATE, WPARAM(-1), LPARAM(&none));
    press(current, CDocumentFiltersPage::kEdit);
    press(current, CDocumentFiltersPage::kRemove);
    // Both commands were only posted; without the wait, the checks below could pass before they
    // had been handled.
    settle(current);
    EXPECT_FALSE(FindWindowW(nullptr, "Edit Extension"));
    EXPECT_EQ(rows(current).size(), count);
    // Removed, then cancelled.
    select(current, rowOf(current, ".txt"));
    press(current, CDocumentFiltersPage::kRemove);
    settle(current);
    EXPECT_EQ(rowOf(current, ".txt"), -1);
    return IDCANCEL;
  });
  EXPECT_EQ(filterOf(".doc2"), "<none>");
  EXPECT_EQ(filterOf(".txt"), kText);
  // Cancel keeps the removal from the registry, but the page object still lists it.
  EXPECT_TRUE(page.removedExtensions() == std::vector<std::string>{".txt"});
}

TEST_F(FileTypesTest, OkWritesEveryKindOfRow) {
  Boxes boxes;
  // One answer is used up per "Browse...", in this order. The list must hold as many answers as
  // the test browses, since the chooser takes the front without checking.
  std::vector<std::string> chosen = {"/usr/bin/true", "/usr/bin/env", ""};
  CThumbnailerChoice::setChooser([&](HWND) {
    std::string next = chosen.front();
    chosen.erase(chosen.begin());
    return next;
  });
  CDocumentFiltersPage page;
  std::vector<std::string> browsing;
  // The starting values differ, so the comparison at the end fails if the driver left before
  // measuring.
  int comboLeft = -1, cellLeft = -2;
  const int result = runSheet(page, [&](HWND current) -> int {
    // Edit ".doc": the simple filter, a program browsed for twice, then Cancel.
    select(current, rowOf(current, ".doc"));
    press(current, CDocumentFiltersPage::kEdit);
    HWND dialog = dialogNamed("Edit Extension", CEditExtensionDlg::kThumbnailer);
    if (!dialog) return IDCANCEL;
    char shown[64] = {};
    GetDlgItemTextW(dialog, CEditExtensionDlg::kExtension, shown, sizeof shown);
    browsing.push_back(shown);
    browsing.push_back(selectedEntry(dialog, CEditExtensionDlg::kFilter));
    chooseEntry(dialog, CEditExtensionDlg::kFilter, "Simple one");
    chooseEntry(dialog, CEditExtensionDlg::kThumbnailer, "Browse...");
    // Browsing selects the program that was picked: "/usr/bin/true" first, then "/usr/bin/env".
    // After the third answer the choice is back at "Internal Thumbnailer".
    browsing.push_back(selectedEntry(dialog, CEditExtensionDlg::kThumbnailer));
    chooseEntry(dialog, CEditExtensionDlg::kThumbnailer, "Browse...");
    browsing.push_back(selectedEntry(dialog, CEditExtensionDlg::kThumbnailer));
    chooseEntry(dialog, CEditExtensionDlg::kThumbnailer, "Browse...");
    browsing.push_back(selectedEntry(dialog, CEditExtensionDlg::kThumbnailer));
    // A program browsed for earlier stays in the list as an entry, so it can be chosen again
    // without browsing.
    chooseEntry(dialog, CEditExtensionDlg::kThumbnailer, "/usr/bin/env");
    closeWith(current, dialog, IDOK);

    // ".cv" to a plain handler through the in-place drop-down.
    HWND list = listOf(current);
    const int cv = rowOf(current, ".cv");
    select(current, cv);
    // Return on the selected row opens the drop-down in place.
    SendMessageW(list, WM_KEYDOWN, VK_RETURN, 0);
    settle(current);
    HWND combo = GetDlgItem(current, CFilterListCtrl::kComboId);
    EXPECT_TRUE(IsWindowVisible(combo));
    RECT comboRect{}, cell{};
    GetWindowRect(combo, &comboRect);
    // LVM_GETITEMRECT reads from `left` which part of the row to measure and then overwrites it
    // with the result.
    cell.left = LVIR_BOUNDS;
    SendMessageW(list, LVM_GETITEMRECT, WPARAM(cv), LPARAM(&cell));
    POINT origin{cell.left, cell.top};
    ClientToScreen(list, &origin);
    comboLeft = comboRect.left;
    // The filter is the second column, so the combo must begin where the first one ends: the row's
    // left edge in screen coordinates plus the width of column 0.
    cellLeft = origin.x + int(SendMessageW(list, LVM_GETCOLUMNWIDTH, 0, 0));
    const LRESULT at = SendMessageW(combo, CB_FINDSTRINGEXACT, WPARAM(-1), LPARAM("Word filter"));
    SendMessageW(combo, CB_SETCURSEL, WPARAM(at), 0);
    SendMessageW(current, WM_COMMAND, MAKEWPARAM(CFilterListCtrl::kComboId, CBN_SELCHANGE), LPARAM(combo));
    // The row shows the new filter as soon as the choice is made; the registry follows on OK.
    EXPECT_EQ(rows(current)[size_t(cv)].filter, "Word filter");
    // Selecting another row hides it.
    select(current, rowOf(current, ".zz"));
    EXPECT_FALSE(IsWindowVisible(combo));

    // An extension with a quote; ".zz" unchanged while its thumbnailer
    // changes behind the page's back; the long one removed.
    add(current, "o'k", "Word filter");
    // The row still holds "/opt/zz-thumb" from loading. OK writes the rows' thumbnailers back, so
    // that value is expected to replace this one.
    setValue("SOFTWARE\\Classes\\.zz\\QORThumbnail", nullptr, "/opt/elsewhere");
    select(current, rowOf(current, kLongExtension));
    press(current, CDocumentFiltersPage::kRemove);
    settle(current);
    return IDOK;
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(boxes.take(), std::vector<std::string>{});
  EXPECT_EQ(browsing, (std::vector<std::string>{".doc", "Word filter", "/usr/bin/true", "/usr/bin/env",
                                                 "Internal Thumbnailer"}));
  EXPECT_EQ(comboLeft, cellLeft);
  // A simple filter is stored in two steps: the adapter becomes the extension's handler, and
  // GetISimpleFilterGuid tells which simple filter lies behind it.
  EXPECT_EQ(filterOf(".doc"), kAdapter);
  BSTR text;
  ASSERT_EQ(manager()->GetISimpleFilterGuid(".doc", &text), S_OK);
  EXPECT_EQ(text, kSimple);
  EXPECT_EQ(thumbnailerOf(".doc"), "/usr/bin/env");
  EXPECT_EQ(filterOf(".cv"), kWord);
  EXPECT_EQ(filterOf(".o'k"), kWord);
  EXPECT_EQ(filterOf(kLongExtension), "NULL");
  // Unchanged handlers get no SetFilter, only their thumbnailer again, whole.
  EXPECT_EQ(bustest::classesValue(".zz\\PersistentHandler", "QORLumoraNewExtensionKey"), "<no value>");
  EXPECT_EQ(thumbnailerOf(".zz"), "/opt/zz-thumb");
  EXPECT_EQ(bustest::classesValue(".txt\\PersistentHandler", "QORLumoraNewExtensionKey"), "<no value>");
  EXPECT_EQ(thumbnailerOf(".txt"), kLongThumbnailer);
  EXPECT_EQ(bustest::classesValue(".it's\\PersistentHandler", "QORLumoraNewExtensionKey"), "<no value>");
}

// The in-place drop-down goes as soon as the list scrolls under it, by
// the wheel or by a click on the list's scroll bar.
TEST_F(FileTypesTest, TheDropDownHidesWhenTheListScrolls) {
  // Thirty more rows make the list longer than its window, so that there is something to scroll.
  std::vector<std::string> extra;
  for (int i = 0; i < 30; ++i) {
    extra.push_back(".s" + std::to_string(100 + i));
    setHandler(extra.back(), kWord);
  }
  CDocumentFiltersPage page;
  struct Seen {
    // Keeps "scrolled" apart from "hidden", so a drop-down that vanished without the list moving
    // fails the test too.
    std::string how;
    bool shownBefore = false, scrolled = false, hiddenAfter = false;
  };
  std::vector<Seen> seen;
  runSheet(page, [&](HWND current) -> int {
    HWND list = listOf(current);
    HWND combo = GetDlgItem(current, CFilterListCtrl::kComboId);
    RECT client{};
    GetClientRect(list, &client);
    POINT middle{client.right / 2, client.bottom / 2};
    // The wheel message carries screen coordinates, while the button message uses client ones.
    // That is why just this point is converted.
    ClientToScreen(list, &middle);
    // A wheel delta of -120 is one notch towards the user and scrolls down. The click lands 4
    // pixels inside the bottom right corner, at the lower end of the scroll bar.
    const struct {
      const char* how;
      UINT message;
      WPARAM wParam;
      LPARAM lParam;
    } cases[] = {
        {"wheel", WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(-120)), MAKELPARAM(middle.x, middle.y)},
        {"scroll bar", WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(client.right - 4, client.bottom - 4)},
    };
    for (const auto& c : cases) {
      Seen s{c.how};
      // Brings the list back to the top, since the first case leaves it scrolled, and the top row
      // has to be visible for the drop-down to open on it.
      SendMessageW(list, LVM_ENSUREVISIBLE, 0, FALSE);
      select(current, 0);
      SendMessageW(list, WM_KEYDOWN, VK_RETURN, 0);
      settle(current);
      s.shownBefore = IsWindowVisible(combo);
      const LRESULT top = SendMessageW(list, LVM_GETTOPINDEX, 0, 0);
      SendMessageW(list, c.message, c.wParam, c.lParam);
      // Ends the press, so that the scroll bar doesn't go on holding the mouse into the checks.
      if (c.message == WM_LBUTTONDOWN) SendMessageW(list, WM_LBUTTONUP, 0, c.lParam);
      settle(current);
      s.scrolled = SendMessageW(list, LVM_GETTOPINDEX, 0, 0) != top;
      s.hiddenAfter = !IsWindowVisible(combo);
      seen.push_back(s);
    }
    return IDCANCEL;
  });
  // These extensions aren't in kExtensions, so resetRegistry would not remove them.
  for (const std::string& extension : extra)
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, ("SOFTWARE\\Classes\\" + extension).c_str());
  ASSERT_EQ(seen.size(), 2u);
  for (const Seen& s : seen) {
    EXPECT_TRUE(s.shownBefore) << s.how;
    EXPECT_TRUE(s.scrolled) << s.how;
    EXPECT_TRUE(s.hiddenAfter) << s.how;
  }
}

// Runs `work` on GTK's thread and waits for it to have run.
bool onGtk(const std::function<void()>& work) {
  // Held through a shared pointer, so a job that runs after the caller has given up waiting still
  // finds its own record.
  struct Job {
    std::function<void()> work;
    std::atomic<bool> done{false};
  };
  auto job = std::make_shared<Job>();
  job->work = work;
  // GLib allows idle sources to be added from other threads; the callback runs on the thread that
  // runs the main loop. It removes itself after one run, and the destroy function then frees the
  // heap copy of the pointer.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) {
        auto& held = *static_cast<std::shared_ptr<Job>*>(p);
        held->work();
        // Set after the work has run, so a caller that sees it true can also read what the work
        // stored.
        held->done = true;
        return gboolean(G_SOURCE_REMOVE);
      },
      new std::shared_ptr<Job>(job), [](gpointer p) { delete static_cast<std::shared_ptr<Job>*>(p); });
  return waitFor([&] { return job->done.load(); });
}

// Picks `path` in the shown file dialog titled `title` and presses Open.
bool pickInFileDialog(const std::string& title, const std::string& path) {
  GtkWidget* dialog = nullptr;
  const bool shown = waitFor([&] {
    // The widgets are touched on GTK's thread alone, because GTK isn't thread-safe. The driver
    // thread just polls the result.
    onGtk([&] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w; w = w->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)) &&
            title == gtk_window_get_title(GTK_WINDOW(w->data)))
          dialog = GTK_WIDGET(w->data);
      // Frees the list itself; the windows in it still belong to GTK.
      g_list_free(windows);
    });
    return dialog != nullptr;
  });
  if (!shown) return false;
  onGtk([&] { gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), path.c_str()); });
  // The folder loads before the file is selected.
  const bool selected = waitFor([&] {
    // Compares the chooser's current file with the wanted path until they match. Answering sooner
    // could accept the dialog with nothing selected.
    bool same = false;
    onGtk([&] {
      gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      same = chosen && path == chosen;
      g_free(chosen);
    });
    return same;
  });
  if (!selected) return false;
  onGtk([&] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT); });
  // True means the dialog was answered, not that the program accepted the file; the caller checks
  // that separately.
  return true;
}

// The desktop's file dialog takes a thumbnailer only when it is a regular
// file with an execute bit; a plain file is refused with its message.
TEST_F(FileTypesTest, BrowseTakesOnlyAProgramFromTheFileDialog) {
  Boxes boxes;
  const std::string folder = bustest::SessionEnvironment::root() + "/browse";
  fs::create_directories(folder);
  const std::string plain = folder + "/notes.txt", program = folder + "/maker.sh";
  // Both files have the same content and differ in the execute bits alone, so those decide the
  // outcome. chmod sets the mode exactly, whatever the process's umask did at creation.
  for (const auto& [path, mode] : {std::pair{plain, 0644}, std::pair{program, 0755}}) {
    bustest::writeFile(path, "#!/bin/sh\n");
    ASSERT_EQ(chmod(path.c_str(), mode_t(mode)), 0) << path;
  }
  std::atomic<int> picked{0};
  // choose() blocks on its open dialog, so the picking runs on a second thread. The paths are in
  // the order of the two choose() calls: the plain file first, then the program.
  std::thread driver([&] {
    for (const std::string& path : {plain, program})
      if (pickInFileDialog("Choose a Thumbnailer Executable", path)) ++picked;
  });
  const std::string refused = CThumbnailerChoice::choose(nullptr);
  const std::string taken = CThumbnailerChoice::choose(nullptr);
  driver.join();
  EXPECT_EQ(picked.load(), 2);
  EXPECT_EQ(refused, "");
  EXPECT_EQ(taken, program);
  const std::vector<std::string> shown = boxes.take();
  ASSERT_EQ(shown.size(), 1u);
  // The message must name the full path in quotes, and the accepted program must not add a box of
  // its own.
  EXPECT_NE(shown[0].find("\"" + plain + "\" is not a program."), std::string::npos) << shown[0];
}

TEST_F(FileTypesTest, AFailingRowIsShownAndTheOthersStillWritten) {
  Boxes boxes;
  CDocumentFiltersPage page;
  const int result = runSheet(page, [&](HWND current) -> int {
    // The backslash is also the registry's key separator. Writing this row is expected to fail and
    // to leave no key behind.
    add(current, "a\\b", "Word filter");
    // Added after the failing row, so it is written only if the page goes on past the failure.
    add(current, "good", "Text filter");
    return IDOK;
  });
  // A failed row doesn't keep the sheet open: OK still ends it with 1.
  EXPECT_EQ(result, 1);
  const std::vector<std::string> seen = boxes.take();
  ASSERT_EQ(seen.size(), 1u);
  // The caption before the bar is empty here. The text after the prefix is left open, since it
  // depends on the error.
  EXPECT_EQ(seen[0].rfind("|COM Exception: ", 0), 0u) << seen[0];
  EXPECT_EQ(filterOf(".good"), kText);
  EXPECT_EQ(bustest::classesValue(".a\\b\\PersistentHandler", nullptr), "<no key>");
}

TEST_F(FileTypesTest, RestoreDefaultActsAtOnceAndCancelInItsDialogDoesNothing) {
  // Moves ".txt" away from the "Text filter" that the set-up gave it, so that restoring the
  // defaults has a visible effect.
  ASSERT_EQ(manager()->SetFilter(".txt", kWord), S_OK);
  // Cancel comes first, because confirming changes the registry and the second round would then no
  // longer start from "Word filter".
  for (int button : {IDCANCEL, IDOK}) {
    SCOPED_TRACE(button);
    CDocumentFiltersPage page;
    std::string before, after;
    runSheet(page, [&](HWND current) -> int {
      before = rows(current)[size_t(rowOf(current, ".txt"))].filter;
      select(current, rowOf(current, ".zz"));
      press(current, CDocumentFiltersPage::kRemove);
      press(current, CDocumentFiltersPage::kRestoreDefault);
      // This dialog has no thumbnailer list to wait for, hence the 0.
      HWND dialog = dialogNamed("Restore Defaults", 0);
      if (dialog) closeWith(current, dialog, button);
      after = rows(current)[size_t(rowOf(current, ".txt"))].filter;
      return IDCANCEL;
    });
    EXPECT_EQ(before, "Word filter");
    EXPECT_EQ(after, button == IDOK ? "Text filter" : "Word filter");
    // The sheet itself is cancelled in both rounds, so a change seen here was written by the
    // dialog and not by the sheet's OK.
    EXPECT_EQ(filterOf(".txt"), button == IDOK ? kText : kWord);
    // The removal stays remembered, though Cancel writes it nowhere.
    EXPECT_EQ(page.removedExtensions(), std::vector<std::string>{".zz"});
    EXPECT_EQ(filterOf(".zz"), kWord);
  }
}

TEST_F(FileTypesTest, WithoutTheManagerThePageOpensEmptyAndOkTellsOfTheFailure) {
  // The class's library entry, emptied for this test and put back.
  const std::string key = "CLSID\\{B8E73B4C-6D87-4C72-8364-FA3EBDD47465}\\InprocServer32";
  HKEY handle = nullptr;
  // The handle stays open until the value is put back, because setLibrary writes through it both
  // times.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_ALL_ACCESS, &handle), ERROR_SUCCESS);
  char library[4096] = {};
  DWORD type = 0, size = sizeof library;
  ASSERT_EQ(RegQueryValueExW(handle, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(library), &size),
            ERROR_SUCCESS);
  const auto setLibrary = [&](const std::string& path) {
    EXPECT_EQ(RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                             DWORD(path.size() + 1)),
              ERROR_SUCCESS);
  };
  // With no library path the manager can't be created, which is the failure the page has to
  // survive.
  setLibrary("");
  Boxes boxes;
  CDocumentFiltersPage page;
  // Starts at a value other than the expected 0, so a driver that never read the rows is noticed.
  size_t count = 99;
  const int result = runSheet(
      page,
      [&](HWND current) -> int {
        // The sheet is run with `loaded` false, because waiting for the combo here could time out.
        count = rows(current).size();
        return IDOK;
      },
      false);
  // Put back before the checks, because an ASSERT that failed first would leave the manager
  // unusable for later tests.
  setLibrary(library);
  RegCloseKey(handle);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(count, 0u);
  const std::vector<std::string> seen = boxes.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rfind("|COM Exception: ", 0), 0u) << seen[0];
  // Shows both that the manager can be created again and that OK on the empty page changed nothing
  // for ".doc".
  EXPECT_EQ(filterOf(".doc"), kWord);
}

}  // namespace
