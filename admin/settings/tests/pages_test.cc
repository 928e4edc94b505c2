// The Catalogs, Performance, View and Skins pages in the settings sheet, over the
// build tree's settings servers and content index on a bus of the test's
// own: what they show of the stored settings, what they store after OK,
// their refusals, and that a failed save is shown rather than passed for
// success.
#include "admin/settings/adminsheet.h"
#include "admin/settings/catalogspage.h"
#include "admin/settings/pagebox.h"
#include "admin/settings/performancepage.h"
#include "admin/settings/viewpages.h"
#include "admin/setup/qorlmradmin.h"
#include "admin/settings/tests/sheetdriver.h"

#include "catalog/ciutility.h"
#include "indexsvc/qorlumorasvc.h"
#include "monitors/qormonitor.h"
#include "platform/com/object.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/registry.h"
#include "runtime/document.h"
#include "runtime/registrykey.h"
#include "thumbservice/qortmonitor.h"
#include "tray/progressdlg.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string built(const std::string& relative) { return std::string(LUMORA_BUILD_DIR) + "/" + relative; }

// Names the registry value that the indexing speed controls and its number for each speed. The
// performance test moves the speed to "lazy" and expects to find the 30000 from this table in the
// registry.
const char kRegistryKeys[] =
    "<registry-keys><key id='performance' name='StartupDelay' w2k='true' wxp='true' instant='10000' "
    "lazy='30000' normal='15000'/></registry-keys>";

// type, name
const char* const kCatalogs[][2] = {{"local", "PgLocal"}, {"email", "PgMail"}, {"pim", "PgPim"},
                                    {"feeds", "PgFeeds"}, {"archive", "PgArchive"}};

// None of the catalogs has an is-default attribute, so a test can tell from "<missing>" that the
// page has written nothing.
std::string catalogs() {
  std::string xml;
  for (const auto& c : kCatalogs)
    xml += std::string("<catalog catalog-type='") + c[0] + "' catalog-name='" + c[1] + "'><scopes/></catalog>";
  return xml;
}

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("pages-test", kWithBus) {}

 protected:
  // The file must be in place before a settings server reads the system settings for the first
  // time, so it is written here and not in setUpSession.
  void prepareFolders() override {
    fs::create_directories(root() + "/state/Brevimark/Lumora");
    bustest::writeFile(root() + "/state/Brevimark/Lumora/system.xml",
                       std::string("<properties><CIS indexing-speed='normal'><catalogs>") + catalogs() +
                           "</catalogs>" + kRegistryKeys + "</CIS></properties>");
  }
  // The order matters: the servers are registered first, then the mutex stands in for the tray
  // program, and only then is the indexer started and given its catalogs.
  void setUpSession() override {
    std::string err;
    for (const std::string& program : {built("platform/index/ciservice"), built("indexsvc/qorLumoraSvc"),
                                       built("settings/qorProperties"), built("monitors/qorMonitor"),
                                       built("thumbservice/qorTMonitor")})
      ASSERT_TRUE(bustest::registerServer(program, &err)) << program << ": " << err;
    ASSERT_TRUE(bustest::registerLibrary(built("platform/index/libindexadmin.so"), false, &err)) << err;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // The monitor server starts only beside a running tray program.
    tray_ = CreateMutexW(nullptr, FALSE, "Global\\QOR_Lumora_UI_Running");
    CCIUtility utility;
    ASSERT_TRUE(utility.startCI(30));
    // The catalogs get the names the settings file uses, so that each stored catalog has one in
    // the index to match.
    for (const auto& c : kCatalogs) utility.createCatalog(c[1], root() + "/catalogs/" + c[1]);
    // A paused catalog lets the Catalogs test tell the two lists apart: it expects this one in the
    // list of defaults but not in the list for reindexing.
    utility.pauseCatalog("PgPim", 30);
  }
  void tearDownSession() override {
    if (tray_) CloseHandle(tray_);
  }

 private:
  // Held open for the whole session, because the named mutex vanishes with its last handle.
  HANDLE tray_ = nullptr;
};

const auto* const gSession = ::testing::AddGlobalTestEnvironment(new Session);

using admintest::waitFor;

// The class id chooses between the user's and the system's settings; both answer through the same
// interface.
IqorPropertiesPtr settingsObject(const CLSID& clsid) {
  IqorPropertiesPtr properties;
  EXPECT_EQ(properties.CreateInstance(clsid, nullptr, CLSCTX_ALL), S_OK);
  return properties;
}

// The value is turned into text before it is compared, so it does not matter which variant type
// the server returns. An absent setting gives "<missing>".
std::string setting(const CLSID& clsid, const std::string& xpath) {
  VARIANT value;
  EXPECT_EQ(settingsObject(clsid)->getXPath(xpath, _variant_t("<missing>"), &value), S_OK);
  _variant_t held(value);
  held.ChangeType(VT_BSTR);
  return _bstr_t(held).str();
}

// For an element the value is the XML that replaces it whole, old attributes included; for an
// attribute it is the plain text.
void setSetting(const CLSID& clsid, const std::string& xpath, const std::string& value) {
  ASSERT_EQ(settingsObject(clsid)->setXPath(xpath, _variant_t(value.c_str())), S_OK) << xpath;
}

std::string systemSetting(const std::string& xpath) { return setting(CLSID_SystemProperties, xpath); }
std::string userSetting(const std::string& xpath) { return setting(CLSID_Properties, xpath); }

// Gives -1 when the key or the value is absent or the value is not a DWORD. The wider return type
// keeps that apart from every number a DWORD can hold.
long long startupDelay() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\ContentIndex", 0, KEY_READ,
                    &key) != ERROR_SUCCESS)
    return -1;
  DWORD type = 0, data = 0, size = sizeof data;
  const LSTATUS rc =
      RegQueryValueExW(key, "StartupDelay", nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS && type == REG_DWORD ? (long long)data : -1;
}

// Lets a case tell "not written" from a number left by the case before. If the key is absent there
// is nothing to delete.
void clearStartupDelay() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\ContentIndex", 0, KEY_ALL_ACCESS,
                    &key) != ERROR_SUCCESS)
    return;
  RegDeleteValueW(key, "StartupDelay");
  RegCloseKey(key);
}

bool checked(HWND page, int id) { return SendMessageW(GetDlgItem(page, id), BM_GETCHECK, 0, 0) == BST_CHECKED; }
bool enabled(HWND page, int id) { return IsWindowEnabled(GetDlgItem(page, id)); }
// BM_SETCHECK changes the box without telling the page. Use click() where the page has to react at
// once, for instance by enabling other controls.
void check(HWND page, int id, bool on) {
  SendMessageW(GetDlgItem(page, id), BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
}
// A click as the page sees it: the state, then the command.
void click(HWND page, int id, bool on) {
  check(page, id, on);
  // A zero in the high word is BN_CLICKED, the code a button sends when the user clicks it.
  SendMessageW(page, WM_COMMAND, MAKEWPARAM(id, 0), LPARAM(GetDlgItem(page, id)));
}
std::string text(HWND window) {
  char buffer[512] = {};
  GetWindowTextW(window, buffer, sizeof buffer);
  return buffer;
}

// Goes up with each page box and is not set back between tests, so runSheet compares it with an
// earlier reading and not with a fixed number.
std::atomic<int> gBoxCount{0};

// Records every page box and answers the restart question as told.
class Boxes {
 public:
  Boxes() {
    // The hook replaces the real box, so nothing waits for a user. It holds this object, so the
    // destructor has to remove it, and two of these must not live at the same time.
    setPageBoxHook([this](HWND, const std::string& text, const std::string& caption, UINT) {
      std::lock_guard<std::mutex> hold(lock_);
      seen_.push_back(caption + "|" + text);
      // Counted after the text is stored and with the lock still held, so whoever sees the new
      // count and then calls seen() finds the text there.
      ++gBoxCount;
      return answer_;
    });
  }
  ~Boxes() { setPageBoxHook(nullptr); }
  // Must be set before the box comes up; the hook returns it to the page as the button pressed.
  void answer(int answer) {
    std::lock_guard<std::mutex> hold(lock_);
    answer_ = answer;
  }
  std::vector<std::string> seen() {
    // Returns a copy made under the lock, so the caller can go through it while more boxes are
    // being recorded.
    std::lock_guard<std::mutex> hold(lock_);
    return seen_;
  }

 private:
  // Guards both the recorded boxes and the answer, as a box need not come up on the thread that
  // reads them.
  std::mutex lock_;
  std::vector<std::string> seen_;
  int answer_ = IDOK;
};

// Errors of the sheet itself, kept apart from the pages' own boxes. None is expected in any test
// here.
std::vector<std::string> gErrors;
void recordError(HWND, const std::string& text, const std::string& caption) {
  gErrors.push_back(caption + "|" + text);
}

// Opens the sheet on `start`; `act` gets the sheet and its current page,
// then OK is pressed until the sheet ends (at most `presses` times, `act`
// again between them). The sheet's result.
int runSheet(const std::vector<CConfigPage*>& tree, const std::vector<CConfigPage*>& save,
             const std::string& start, const std::function<void(HWND sheet, HWND page, int press)>& act,
             int presses = 1) {
  // The callback receives the sheet once it is open; what driveSheet returns is the sheet's own
  // result, 1 after OK.
  return admintest::driveSheet(tree, save, start, [&](HWND window, HWND) {
    for (int press = 0; press < presses; ++press) {
      // The page window is asked for again before each press, because `act` may have switched
      // pages.
      act(window, PropSheet_GetCurrentPageHwnd(window), press);
      // The press is carried out later: wait for the sheet to end or refuse.
      const int boxes = gBoxCount;
      PropSheet_PressButton(window, PSBTN_OK);
      // Either the sheet is gone or a new box shows that something was refused or asked. If `act`
      // has already cancelled the sheet, there is no running window and the wait ends at once.
      EXPECT_TRUE(waitFor([&] { return !AdminSheet::runningWindow() || gBoxCount != boxes; }));
      if (!AdminSheet::runningWindow()) return;
    }
    // The last press left the sheet open. It is closed as if cancelled, since driveSheet would
    // otherwise not come back.
    PostMessageW(window, WM_CLOSE, 0, 0);
  });
}

// Shared by the tests of all four pages. The stored settings are not put back between tests, so
// each test first stores the elements it depends on.
class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AdminSheet::setErrorBox(&recordError);
    gErrors.clear();
  }
  void TearDown() override {
    AdminSheet::setErrorBox(nullptr);
    // One test installs a chooser that refers to a local variable of its own, so it must not stay
    // in place for the next.
    CViewPage::setPictureChooser(nullptr);
    EXPECT_TRUE(gErrors.empty()) << gErrors.front();
  }
};

// ---------------------------------------------------------------- Performance

const char kIdleRefused[] = "Invalid Value: Idle Minutes|Please enter a value between 1 and 1440.";
// Caption and text joined by a bar, as Boxes records them. The whole string is compared, so a
// change of wording has to be made here too.
const char kRestartQuestion[] =
    "Brevimark Lumora|The Indexing Service must be restarted for performance changes to take effect.\n"
    "Is it OK to restart the Indexing Service now?\n"
    "(If you decide to cancel, the changes will take effect the next time you start Lumora.)";

// Each case stores its settings, opens the page, notes what it shows, makes its changes and
// presses OK. A refused value keeps the sheet open for a second press with 7, which is then the
// value stored.
TEST_F(PagesTest, PerformanceShowsRefusesAndStoresItsEdgeCases) {
  // On the indexing slider 0 is lazy, 1 normal and 2 instant. "Lazy" with a capital is not
  // recognised: it shows as normal and is saved as normal, which counts as a change and brings the
  // question. The idle box is enabled only with thumbnails on and their speed "idle". Without a
  // stored idle time, 1 is saved.
  const struct {
    const char* name;
    const char* thumbnail;  // the stored "/*/thumbnail" element
    const char* speed;      // the stored indexing speed
    const char* typed;      // into the idle minutes first, then "7" when refused
    int indexPosition;      // -1: left alone
    int answer;             // to the restart question
    // Shown.
    bool thumbnailsChecked;
    int shownIndexPosition;
    bool idleEnabled;
    // Stored.
    std::vector<std::string> boxes;
    const char* storedSpeed;
    const char* storedIdle;
    long long startupDelay;  // -1: not written
  } cases[] = {
      {"zero refused", "<thumbnail enabled='TRUE'><background speed='idle' idleTime='015'/></thumbnail>",
       "normal", "0", -1, IDYES, true, 1, true, {kIdleRefused}, "normal", "7", -1},
      {"1441 refused", "<thumbnail enabled='true'><background speed='idle'/></thumbnail>", "normal", "1441",
       -1, IDYES, true, 1, true, {kIdleRefused}, "normal", "7", -1},
      {"empty refused", "<thumbnail enabled='true'><background speed='idle'/></thumbnail>", "normal", "", -1,
       IDYES, true, 1, true, {kIdleRefused}, "normal", "7", -1},
      {"one taken, thumbnails ask nothing", "<thumbnail enabled='false'><background speed='fast'/></thumbnail>",
       "normal", "1", -1, IDYES, false, 1, false, {}, "normal", "1", -1},
      {"1440 taken", "<thumbnail enabled='true'><background speed='slow'/></thumbnail>", "instant", "1440", -1,
       IDYES, true, 2, false, {}, "instant", "1440", -1},
      {"mixed case speed saved as normal, No", "<thumbnail/>", "Lazy", nullptr, -1, IDNO, true, 1, false,
       {kRestartQuestion}, "normal", "1", -1},
      {"a new speed with Yes restarts", "<thumbnail/>", "normal", nullptr, 0, IDYES, true, 1, false,
       {kRestartQuestion}, "lazy", "1", 30000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setSetting(CLSID_SystemProperties, "/*/thumbnail", c.thumbnail);
    setSetting(CLSID_SystemProperties, "/*/CIS/@indexing-speed", c.speed);
    // Cleared in each round, so that the value read at the end can only have been written by this
    // case.
    clearStartupDelay();
    Boxes boxes;
    boxes.answer(c.answer);
    CPerformancePage page;
    bool thumbnailsChecked = false, idleEnabled = false;
    int indexPosition = -1;
    const int result = runSheet({&page}, {&page}, "",
                                [&](HWND, HWND current, int press) {
                                  // The second press is reached only while the sheet is still
                                  // open, as it is after a refused value.
                                  if (press == 1) {
                                    SetWindowTextW(GetDlgItem(current, CPerformancePage::kIdleMinutes), "7");
                                    return;
                                  }
                                  // Read only at the first press and before any change; reading
                                  // again at the second would overwrite what the page showed on
                                  // opening.
                                  thumbnailsChecked = checked(current, CPerformancePage::kThumbnails);
                                  idleEnabled = enabled(current, CPerformancePage::kIdleMinutes);
                                  indexPosition = int(SendDlgItemMessageW(current, CPerformancePage::kIndexingSpeed,
                                                                          TBM_GETPOS, 0, 0));
                                  if (c.typed)
                                    SetWindowTextW(GetDlgItem(current, CPerformancePage::kIdleMinutes), c.typed);
                                  // Setting the position sends the page no scroll message, so the
                                  // page has to read the slider when it saves.
                                  if (c.indexPosition >= 0)
                                    SendDlgItemMessageW(current, CPerformancePage::kIndexingSpeed, TBM_SETPOS, TRUE,
                                                        c.indexPosition);
                                },
                                2);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(thumbnailsChecked, c.thumbnailsChecked);
    EXPECT_EQ(indexPosition, c.shownIndexPosition);
    EXPECT_EQ(idleEnabled, c.idleEnabled);
    EXPECT_EQ(boxes.seen(), c.boxes);
    EXPECT_EQ(systemSetting("/*/CIS/@indexing-speed"), c.storedSpeed);
    EXPECT_EQ(systemSetting("/*/thumbnail/background/@idleTime"), c.storedIdle);
    // The registry is written only with a new speed and a Yes. With No the speed is still saved,
    // but the value stays absent and reads as -1.
    EXPECT_EQ(startupDelay(), c.startupDelay);
  }
  CCIUtility utility;
  // The last case restarted the indexer. It has to be running again, also for the tests that
  // follow in this session.
  EXPECT_TRUE(utility.isIndexerRunning());
}

// Three readings of the idle box: off at speed "medium", on after the slider moves to "idle", and
// off again once thumbnails are unticked, although the speed is still "idle".
TEST_F(PagesTest, PerformanceFollowsItsEnablingRule) {
  setSetting(CLSID_SystemProperties, "/*/thumbnail", "<thumbnail enabled='true'><background speed='medium'/></thumbnail>");
  Boxes boxes;
  CPerformancePage page;
  std::vector<bool> idle, speed;
  runSheet({&page}, {&page}, "", [&](HWND sheet, HWND current, int) {
    idle.push_back(enabled(current, CPerformancePage::kIdleMinutes));
    SendDlgItemMessageW(current, CPerformancePage::kThumbnailSpeed, TBM_SETPOS, TRUE, 0);
    // Moving the slider by message tells the page nothing, so the scroll message a user would
    // cause is sent by hand.
    SendMessageW(current, WM_HSCROLL, 0, LPARAM(GetDlgItem(current, CPerformancePage::kThumbnailSpeed)));
    idle.push_back(enabled(current, CPerformancePage::kIdleMinutes));
    click(current, CPerformancePage::kThumbnails, false);
    idle.push_back(enabled(current, CPerformancePage::kIdleMinutes));
    for (int id : {int(CPerformancePage::kThumbnailSpeed), 1144, 1147, int(CPerformancePage::kBackground),
                   int(CPerformancePage::kJustInTime), int(CPerformancePage::kIndexingSpeed)})
      speed.push_back(enabled(current, id));
    (void)sheet;
  });
  EXPECT_EQ(idle, (std::vector<bool>{false, true, false}));
  // Unticking the thumbnails disables all the thumbnail controls; only the indexing speed, the
  // last in the list, stays enabled.
  EXPECT_EQ(speed, (std::vector<bool>{false, false, false, false, false, true}));
  EXPECT_EQ(systemSetting("/*/thumbnail/@enabled"), "false");
  // The slider's position is saved even though the thumbnails, and the slider with them, are
  // switched off.
  EXPECT_EQ(systemSetting("/*/thumbnail/background/@speed"), "idle");
}

// ---------------------------------------------------------------- View and Skins

std::string makeSkins() {
  const std::string folder = bustest::makeSessionRoot("pages-skins");
  const auto skin = [&](const std::string& name, const std::string& xml) {
    fs::create_directories(folder + "/" + name);
    // Without XML the folder is made but gets no skin.xml.
    if (!xml.empty()) bustest::writeFile(folder + "/" + name + "/skin.xml", xml);
  };
  skin("Default", "<skin><about><description>Plain</description><author>Ann</author></about></skin>");
  skin("Ocean", "<skin include='yes'><about><description>Blue</description></about></skin>");
  // From here on each folder has its own reason not to be listed: this one its name, "Hidden" its
  // include='false', "Empty" the missing file and "NotASkin" a root element other than skin. Only
  // "Default" and "Ocean" are expected in the list.
  skin("CVS", "<skin/>");
  skin("Hidden", "<skin include='false'/>");
  skin("Empty", "");
  skin("NotASkin", "<theme/>");
  return folder;
}

// One row as text. The defaulted comparison lets whole lists be checked with a single EXPECT_EQ.
struct Row {
  std::string skin, description, author;
  bool operator==(const Row&) const = default;
};

// Reads the three columns of each row from the list control itself, so the check covers what a
// user would see.
std::vector<Row> rows(HWND page) {
  HWND list = GetDlgItem(page, CSkinsPage::kList);
  std::vector<Row> result;
  const int count = int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  for (int row = 0; row < count; ++row) {
    Row r;
    for (int column = 0; column < 3; ++column) {
      char buffer[256] = {};
      LVITEMW item;
      item.iSubItem = column;
      item.pszText = buffer;
      item.cchTextMax = sizeof buffer;
      SendMessageW(list, LVM_GETITEMTEXTW, WPARAM(row), LPARAM(&item));
      (column == 0 ? r.skin : column == 1 ? r.description : r.author) = buffer;
    }
    result.push_back(r);
  }
  return result;
}

// Goes through all the rows so that exactly one ends up selected, because selecting a row by
// message does not clear the others in a list that allows several. The mask keeps every other
// state bit as it is.
void selectRow(HWND page, int row) {
  HWND list = GetDlgItem(page, CSkinsPage::kList);
  const int count = int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  for (int other = 0; other < count; ++other) {
    LVITEMW item;
    item.stateMask = LVIS_SELECTED;
    item.state = other == row ? LVIS_SELECTED : 0;
    SendMessageW(list, LVM_SETITEMSTATE, WPARAM(other), LPARAM(&item));
  }
}

TEST_F(PagesTest, SkinsListsTheSkinFoldersAndWritesWhetherARestartIsNeeded) {
  const std::string folder = makeSkins();
  // Names are matched without case: "ocean" selects "Ocean", is saved with the folder's spelling
  // and does not count as a change. "yes" shows as off, so ticking the box is a change. The
  // unknown "gone" falls back to the first row, "Default". Dirty is "true" only when the skin or
  // the switch has really changed.
  const struct {
    const char* name;
    const char* stored;  // the "/*/skins" element
    int select;          // row to select, -1 to leave
    int enable;          // 1 tick, 0 clear, -1 leave
    bool shownEnabled;
    const char* shownSelected;
    const char* enabled, *selected, *dirty;
  } cases[] = {
      {"unchanged", "<skins enabled='true' selected='ocean'/>", -1, -1, true, "Ocean", "true", "Ocean", "false"},
      {"case only", "<skins enabled='true' selected='default'/>", 0, -1, true, "Default", "true", "Default",
       "false"},
      {"another skin", "<skins enabled='true' selected='Default'/>", 1, -1, true, "Default", "true", "Ocean",
       "true"},
      {"yes is off here", "<skins enabled='yes' selected='Default'/>", -1, 1, false, "Default", "true",
       "Default", "true"},
      {"unknown name, first row", "<skins enabled='true' selected='gone'/>", -1, 0, true, "Default", "false",
       "Default", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setSetting(CLSID_Properties, "/*/skins", c.stored);
    Boxes boxes;
    // Declared before the skins page, which keeps a pointer to it, so that it is destroyed after
    // it.
    CViewPage view;
    CSkinsPage page(&view, folder);
    std::vector<Row> shown;
    bool shownEnabled = false;
    std::string shownSelected;
    EXPECT_EQ(runSheet({&page}, {&page}, "", [&](HWND, HWND current, int) {
                shown = rows(current);
                shownEnabled = checked(current, CSkinsPage::kEnabled);
                const int row = int(SendDlgItemMessageW(current, CSkinsPage::kList, LVM_GETNEXTITEM, WPARAM(-1),
                                                        LVNI_SELECTED));
                // Without a selected row the message returns -1, which must not be used as an
                // index.
                shownSelected = row >= 0 ? rows(current)[size_t(row)].skin : "";
                if (c.select >= 0) selectRow(current, c.select);
                if (c.enable >= 0) click(current, CSkinsPage::kEnabled, c.enable == 1);
              }),
              1);
    // The same list is expected in every case, since the stored setting influences the selection
    // only. "Ocean" names no author, so that column is blank.
    EXPECT_EQ(shown, (std::vector<Row>{{"Default", "Plain", "Ann"}, {"Ocean", "Blue", ""}}));
    EXPECT_EQ(shownEnabled, c.shownEnabled);
    EXPECT_EQ(shownSelected, c.shownSelected);
    EXPECT_EQ(userSetting("/*/skins/@enabled"), c.enabled);
    EXPECT_EQ(userSetting("/*/skins/@selected"), c.selected);
    EXPECT_EQ(userSetting("/*/skins/@dirty"), c.dirty);
    EXPECT_TRUE(boxes.seen().empty());
  }
}

// With no rows there is nothing to select, so a bare OK replaces the stored "Ocean" by "default",
// and that counts as a change.
TEST_F(PagesTest, WithoutSkinFoldersTheSelectionSavedIsDefault) {
  setSetting(CLSID_Properties, "/*/skins", "<skins enabled='true' selected='Ocean'/>");
  const std::string none = bustest::makeSessionRoot("pages-noskins");
  CViewPage view;
  CSkinsPage page(&view, none);
  runSheet({&page}, {&page}, "", [](HWND, HWND, int) {});
  EXPECT_EQ(userSetting("/*/skins/@selected"), "default");
  EXPECT_EQ(userSetting("/*/skins/@dirty"), "true");
}

// All that the View page shows, gathered in one value so that a case can be checked with a single
// comparison.
struct ViewShown {
  bool tiled = false, stretched = false, transparent = false, custom = false;
  std::string cards;
  std::vector<bool> enabled;  // 1309, 1310, 1258, 1257, 1293, 1294
  bool operator==(const ViewShown&) const = default;
};

// gtest finds this by its name and prints a failed comparison with it; otherwise it would dump the
// bytes of the struct.
void PrintTo(const ViewShown& s, std::ostream* out) {
  *out << "tiled " << s.tiled << " stretched " << s.stretched << " transparent " << s.transparent << " custom "
       << s.custom << " cards " << s.cards << " enabled";
  for (bool e : s.enabled) *out << " " << e;
}

ViewShown viewShown(HWND page) {
  ViewShown s;
  s.tiled = checked(page, CViewPage::kTiled);
  s.stretched = checked(page, CViewPage::kStretched);
  s.transparent = checked(page, CViewPage::kTransparent);
  s.custom = checked(page, CViewPage::kCustomPicture);
  s.cards = text(GetDlgItem(page, CViewPage::kCards));
  // The same order as in the comment on the field. The expected lists of the test rely on it.
  for (int id : {1309, 1310, 1258, 1257, 1293, 1294}) s.enabled.push_back(enabled(page, id));
  return s;
}

// Stores two viewers, of which "classic" is the selected one although the page edits the other.
// The tests then expect a save to move the selection to that other viewer. `background` is put in
// as ready-made attributes.
void setView(const std::string& background, const std::string& skins) {
  setSetting(CLSID_Properties, "/*/view",
             "<view cards='20'><card transparent='1'/><viewer name='classic' selected='true'/>"
             "<viewer name='x' selected='false'><background " + background + "/></viewer></view>");
  setSetting(CLSID_Properties, "/*/skins", skins);
}

TEST_F(PagesTest, ViewShowsAndStoresTheEdgeCasesOfTheStoredSettings) {
  const std::vector<bool> all{true, true, true, true, true, true};
  const std::vector<bool> none{false, false, false, false, false, false};
  // A stored style of "default" is shown and saved as stretched without counting as a change.
  // "yes" counts as on for this page, unlike on the Skins page. Without the override only 1309 and
  // 1310 stay enabled; with skins off nothing does. Changing the cards or the transparency leaves
  // dirty "false", changing the style sets it.
  const struct {
    const char* name;
    const char* background;
    const char* skins;
    std::function<void(HWND)> edit;
    ViewShown shown;
    const char* style, *cards, *transparent, *dirty;
  } cases[] = {
      {"style default shows and saves stretched", "style='default' override-skin='true'",
       "<skins enabled='true'/>", nullptr, {false, true, true, true, "20", all}, "stretched", "20", "true",
       "false"},
      {"yes counts as enabled here", "style='tiled' override-skin='false'", "<skins enabled='yes'/>", nullptr,
       {true, false, true, false, "20", {true, true, false, false, false, false}}, "tiled", "20", "true",
       "false"},
      {"skins off disable the background", "style='tiled' override-skin='true'", "<skins enabled='false'/>",
       nullptr, {true, false, true, true, "20", none}, "tiled", "20", "true", "false"},
      {"cards and transparency alone leave dirty false", "style='tiled' override-skin='true'",
       "<skins enabled='true'/>",
       [](HWND page) {
         SetWindowTextW(GetDlgItem(page, CViewPage::kCards), "33");
         check(page, CViewPage::kTransparent, false);
       },
       {true, false, true, true, "20", all}, "tiled", "33", "false", "false"},
      {"tiled to stretched is dirty", "style='tiled' override-skin='true'", "<skins enabled='true'/>",
       [](HWND page) {
         // Checking one radio button by message does not clear the others of its group, so both
         // have to be set.
         check(page, CViewPage::kTiled, false);
         check(page, CViewPage::kStretched, true);
       },
       {true, false, true, true, "20", all}, "stretched", "20", "true", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setView(c.background, c.skins);
    Boxes boxes;
    CViewPage page;
    ViewShown shown;
    EXPECT_EQ(runSheet({&page}, {&page}, "", [&](HWND, HWND current, int) {
                // Read before the edit, so the expected state is always that of the stored
                // settings and not of the change.
                shown = viewShown(current);
                if (c.edit) c.edit(current);
              }),
              1);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(userSetting("/*/view/viewer[@name='x']/background/@style"), c.style);
    EXPECT_EQ(userSetting("/*/view/@cards"), c.cards);
    EXPECT_EQ(userSetting("/*/view/card/@transparent"), c.transparent);
    EXPECT_EQ(userSetting("/*/view/@dirty"), c.dirty);
    // Saving moves the selection from "classic" to the viewer this page edits, even in the cases
    // that change nothing.
    EXPECT_EQ(userSetting("/*/view/viewer[@name='classic']/@selected"), "false");
    EXPECT_EQ(userSetting("/*/view/viewer[@name='x']/@selected"), "true");
    EXPECT_TRUE(boxes.seen().empty());
  }
}

// Two refusals in one sheet: pictures that are turned down as soon as they are chosen, and a
// number of cards that is turned down at OK. The second press corrects the number and saves.
TEST_F(PagesTest, ViewRefusesCardsOutOfRangeAndPicturesThatAreNotRaster) {
  setView("style='tiled' override-skin='true' image=''", "<skins enabled='true'/>");
  const std::string folder = bustest::makeSessionRoot("pages-pictures");
  const std::string icon = folder + "/picture.ico", svg = folder + "/drawing.svg", png = folder + "/tile.png";
  // A 1x1 icon, a small drawing and a 1x1 PNG.
  const unsigned char ico[] = {0, 0, 1, 0, 1, 0, 1, 1, 0, 0, 1, 0, 32, 0, 48, 0, 0, 0, 22, 0, 0, 0, 40, 0, 0, 0,
                               1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 32, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 0, 0};
  // The length is given because the data holds zero bytes, at which a plain C string would end.
  bustest::writeFile(icon, std::string(reinterpret_cast<const char*>(ico), sizeof ico));
  // A well-formed drawing, so it can only be refused for its kind and not because it is damaged.
  bustest::writeFile(svg, "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'><rect width='4' "
                          "height='4'/></svg>");
  const unsigned char pngBytes[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
      0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05,
      0x00, 0x01, 0xff, 0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42,
      0x60, 0x82};
  bustest::writeFile(png, std::string(reinterpret_cast<const char*>(pngBytes), sizeof pngBytes));
  std::string offered;
  // Stands in for the file dialog. It reads `offered` when it is called, so each Browse below
  // receives the file set just before it.
  CViewPage::setPictureChooser([&](const std::string&) { return offered; });
  Boxes boxes;
  CViewPage page;
  std::vector<std::string> pathShown;
  const int result = runSheet({&page}, {&page}, "",
                              [&](HWND, HWND current, int press) {
                                if (press == 1) {
                                  SetWindowTextW(GetDlgItem(current, CViewPage::kCards), "50");
                                  return;
                                }
                                for (const std::string& file : {icon, svg, png}) {
                                  offered = file;
                                  SendMessageW(current, WM_COMMAND, MAKEWPARAM(CViewPage::kBrowse, 0), 0);
                                  // Noted after every Browse: the two refused files leave the path
                                  // as it was, and only the PNG replaces it.
                                  pathShown.push_back(text(GetDlgItem(current, CViewPage::kPicturePath)));
                                }
                                // One more than the upper limit, so OK is refused. The 50 typed
                                // for the second press is exactly the limit and is taken.
                                SetWindowTextW(GetDlgItem(current, CViewPage::kCards), "51");
                              },
                              2);
  EXPECT_EQ(result, 1);
  // Guards against an empty list, should the callback not have run; the check below then fails
  // with a message instead of reading a missing element.
  const std::string builtIn = pathShown.empty() ? "" : pathShown.front();
  EXPECT_NE(builtIn.find("/backgrounds/background.jpg"), std::string::npos) << builtIn;
  EXPECT_EQ(pathShown, (std::vector<std::string>{builtIn, builtIn, png}));
  // In the order in which they came up: one box for each refused picture and one for the cards.
  // The PNG brings none.
  EXPECT_EQ(boxes.seen(),
            (std::vector<std::string>{
                "Stream View Background Image|The background tile image file:\n" + icon +
                    "\nis not a valid image file or is corrupted.",
                "Stream View Background Image|The background tile image file:\n" + svg +
                    "\nis not a valid image file or is corrupted.",
                "View Settings|The number of document cards must be between 10 and 50.",
            }));
  EXPECT_EQ(userSetting("/*/view/viewer[@name='x']/background/@image"), png);
  EXPECT_EQ(userSetting("/*/view/@cards"), "50");
  EXPECT_EQ(userSetting("/*/view/@dirty"), "true");
}

// The settings server ends while the sheet is open: the page's write fails
// and says so, rather than OK passing for success.
void endServer(const char* busName) {
  const pid_t server = bustest::ownerPid(busName);
  // Must hold before the kill: a pid of 0 would signal the whole process group of the test, and -1
  // every process it may signal.
  ASSERT_GT(server, 0) << busName;
  // SIGKILL cannot be caught, so the server gets no chance to finish or store anything.
  ASSERT_EQ(kill(server, SIGKILL), 0);
  // Waits until the bus no longer gives the dead process as the owner of the name. A newly started
  // server under the same name would also end the wait.
  ASSERT_TRUE(waitFor([&] { return bustest::ownerPid(busName) != server; }));
}

// The sheet opens with the server alive, so the page loads as usual, and the server is ended just
// before OK. The sheet still returns 1, which is why the box is the only sign that nothing was
// saved.
TEST_F(PagesTest, AFailedSaveOfPerformanceOrSkinsIsShown) {
  const std::string folder = makeSkins();
  for (const char* which : {"Skins", "Performance"}) {
    SCOPED_TRACE(which);
    const bool skins = std::string(which) == "Skins";
    Boxes boxes;
    CViewPage view;
    CSkinsPage skinsPage(&view, folder);
    CPerformancePage performance;
    // The cast gives both branches of the choice a common type; the two page classes are otherwise
    // unrelated to each other.
    CConfigPage* page = skins ? static_cast<CConfigPage*>(&skinsPage) : &performance;
    EXPECT_EQ(runSheet({page}, {page}, "", [&](HWND, HWND, int) {
                endServer(skins ? "com.brevimark.Lumora.qorProperties" : "com.brevimark.Lumora.qorLumoraSvc");
              }),
              1);
    const std::vector<std::string> seen = boxes.seen();
    ASSERT_EQ(seen.size(), 1u);
    // rfind with position 0 only tests whether the text starts with this. The rest is the error's
    // own text and is not compared.
    EXPECT_EQ(seen[0].rfind("|COM Exception: ", 0), 0u) << seen[0];
  }
}

// ---------------------------------------------------------------- Catalogs

std::vector<std::string> listRows(HWND page, int id) {
  HWND list = GetDlgItem(page, id);
  std::vector<std::string> result;
  const int count = int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  for (int row = 0; row < count; ++row) {
    std::string line;
    for (int column = 0; column < 2; ++column) {
      char buffer[256] = {};
      LVITEMW item;
      item.iSubItem = column;
      item.pszText = buffer;
      item.cchTextMax = sizeof buffer;
      SendMessageW(list, LVM_GETITEMTEXTW, WPARAM(row), LPARAM(&item));
      // A row becomes "name|system name", and in the list of defaults its check mark follows.
      line += std::string(column ? "|" : "") + buffer;
    }
    if (id == CCatalogsPage::kDefaultList) {
      // The number of the state image sits in bits 12 to 15. In a list with check boxes, 1 is the
      // empty box and 2 the checked one.
      const UINT state = UINT(SendMessageW(list, LVM_GETITEMSTATE, WPARAM(row), LVIS_STATEIMAGEMASK));
      line += ((state & LVIS_STATEIMAGEMASK) >> 12) == 2 ? " [x]" : " [ ]";
    }
    result.push_back(line);
  }
  return result;
}

// Goes through the list control, which notifies the page just as a user's click would. That is how
// the page gets the chance to refuse the change and check the row again.
void setRowChecked(HWND page, int row, bool on) {
  LVITEMW item;
  item.stateMask = LVIS_STATEIMAGEMASK;
  item.state = INDEXTOSTATEIMAGEMASK(on ? 2 : 1);
  SendDlgItemMessageW(page, CCatalogsPage::kDefaultList, LVM_SETITEMSTATE, WPARAM(row), LPARAM(&item));
}

// "<missing>" as long as no page has written the attribute for a catalog of this type.
std::string isDefault(const char* type) {
  return systemSetting(std::string("/*/CIS/catalogs/catalog[@catalog-type='") + type + "']/@is-default");
}

// Caption and text of the refusal, joined as Boxes records them.
const char kLastCatalog[] = "Catalog Selection|At least one catalog must be selected!";

TEST_F(PagesTest, CatalogsListsTheCatalogsItMayAndWritesTheirDefaultsOnOkOnly) {
  // Mail switched off, feeds and PIM on.
  setSetting(CLSID_Properties, "/*/email", "<email enabled='false'/>");
  setSetting(CLSID_Properties, "/*/feeds", "<feeds><feeds-list><feed enabled='true'/></feeds-list></feeds>");
  setSetting(CLSID_Properties, "/*/pim", "<pim><calendar enabled='true'/></pim>");
  // Cancel goes first and OK second. Both do the same to the page, so the difference in what is
  // stored comes from the button alone.
  for (bool ok : {false, true}) {
    SCOPED_TRACE(ok ? "OK" : "Cancel");
    // Stored afresh without any is-default attribute, so that after Cancel "<missing>" proves that
    // nothing was written.
    setSetting(CLSID_SystemProperties, "/*/CIS/catalogs", "<catalogs>" + catalogs() + "</catalogs>");
    Boxes boxes;
    CCatalogsPage page;
    CPerformancePage other;
    std::vector<std::string> shown, reindexable, afterReturn;
    bool reindexEnabled = true;
    runSheet({&page, &other}, {&page, &other}, "Catalogs", [&](HWND sheet, HWND current, int) {
      shown = listRows(current, CCatalogsPage::kDefaultList);
      reindexable = listRows(current, CCatalogsPage::kReindexList);
      reindexEnabled = IsWindowEnabled(GetDlgItem(current, CCatalogsPage::kReindex));
      // Only PgLocal and PgPim start out checked. Clearing PgLocal works; PgPim is then the last
      // one, so clearing it is refused, and the page checks it again.
      for (int row = 0; row < int(shown.size()); ++row) setRowChecked(current, row, false);
      // To the Performance page and back: the changed marks must survive the switch, although
      // nothing has been stored yet.
      PropSheet_SetCurSel(sheet, nullptr, 1);
      PropSheet_SetCurSel(sheet, nullptr, 0);
      // The page is asked for again, since the sheet decides which window is the current one after
      // the switch.
      afterReturn = listRows(PropSheet_GetCurrentPageHwnd(sheet), CCatalogsPage::kDefaultList);
      if (!ok) {
        PropSheet_PressButton(sheet, PSBTN_CANCEL);
        waitFor([] { return !AdminSheet::runningWindow(); });
      }
    });
    EXPECT_EQ(shown, (std::vector<std::string>{"My Files (documents on this PC)|PgLocal [x]", "PIM (events, tasks, contacts, and notes)|PgPim [x]",
                                               "RSS (news feeds and blogs)|PgFeeds [ ]", "Archives (CD-ROM archives)|PgArchive [ ]"}));
    EXPECT_EQ(reindexable, (std::vector<std::string>{"My Files (documents on this PC)|PgLocal", "RSS (news feeds and blogs)|PgFeeds"}));
    // No row is selected yet, and the button is enabled only with a selection.
    EXPECT_FALSE(reindexEnabled);
    // Unchecking the last row is refused and the row checked again.
    EXPECT_EQ(afterReturn, (std::vector<std::string>{"My Files (documents on this PC)|PgLocal [ ]", "PIM (events, tasks, contacts, and notes)|PgPim [x]",
                                                     "RSS (news feeds and blogs)|PgFeeds [ ]", "Archives (CD-ROM archives)|PgArchive [ ]"}));
    // A single box although all the rows were cleared: the rows after PgPim were not checked, so
    // clearing them asked nothing.
    EXPECT_EQ(boxes.seen(), std::vector<std::string>{kLastCatalog});
    EXPECT_EQ(isDefault("local"), ok ? "false" : "<missing>");
    EXPECT_EQ(isDefault("pim"), ok ? "true" : "<missing>");
    EXPECT_EQ(isDefault("archive"), ok ? "false" : "<missing>");
    // Mail is switched off, so its catalog is not on the page, and a save leaves it untouched.
    EXPECT_EQ(isDefault("email"), "<missing>");
  }
}

// Runs once with No and once with Yes. In both rounds exactly one box comes up, the sheet can be
// used again afterwards and the catalog is running.
TEST_F(PagesTest, ReindexAsksFirstAndRunsWithTheSheetServed) {
  for (int answer : {IDNO, IDYES}) {
    SCOPED_TRACE(answer == IDYES ? "Yes" : "No");
    Boxes boxes;
    boxes.answer(answer);
    CCatalogsPage page;
    bool enabledAfter = false;
    runSheet({&page}, {&page}, "", [&](HWND sheet, HWND current, int) {
      LVITEMW item;
      item.stateMask = LVIS_SELECTED;
      item.state = LVIS_SELECTED;
      // Selects row 0, which is the local catalog; this is what enables the button checked next.
      SendDlgItemMessageW(current, CCatalogsPage::kReindexList, LVM_SETITEMSTATE, 0, LPARAM(&item));
      EXPECT_TRUE(IsWindowEnabled(GetDlgItem(current, CCatalogsPage::kReindex)));
      // A sent message returns only when the page has finished with it, so the next line sees the
      // sheet as the reindex left it.
      SendMessageW(current, WM_COMMAND, MAKEWPARAM(CCatalogsPage::kReindex, 0), 0);
      enabledAfter = IsWindowEnabled(sheet);
    });
    const std::vector<std::string> seen = boxes.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rfind("Brevimark Lumora|Re-Indexing will empty the existing index(es)", 0), 0u) << seen[0];
    EXPECT_TRUE(enabledAfter);
    CCIUtility utility;
    EXPECT_TRUE(utility.isCatalogRunning("PgLocal"));
  }
}

// A progress window of this process is up.
bool progressWindowShown() {
  // Goes through all top-level windows with this title, because another process on the same
  // display may have one too. Only a window of this process counts.
  for (HWND window = FindWindowExW(nullptr, nullptr, nullptr, "Lumora Progress"); window;
       window = FindWindowExW(nullptr, window, nullptr, "Lumora Progress")) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == DWORD(getpid())) return true;
  }
  return false;
}

// A customizer that cannot be made fails the reindex after the monitors
// were paused: the error is shown and the progress window still goes.
TEST_F(PagesTest, AReindexThatFailsAfterPausingDismissesItsProgressWindow) {
  const std::string key = getProductRegistryPath() + "\\customize\\{E66EC2D0-87C9-4fa3-9B16-1906FB502B65}\\broken";
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle,
                            nullptr),
            ERROR_SUCCESS);
  const std::string missing = "No.Such.Customizer";
  // The size includes the terminating zero, which belongs to the data of a REG_SZ value.
  ASSERT_EQ(RegSetValueExW(handle, "", 0, REG_SZ, reinterpret_cast<const BYTE*>(missing.c_str()),
                           DWORD(missing.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(handle);
  Boxes boxes;
  // Yes, so that the reindex really starts and gets as far as the customizer.
  boxes.answer(IDYES);
  CCatalogsPage page;
  runSheet({&page}, {&page}, "", [&](HWND, HWND current, int) {
    LVITEMW item;
    item.stateMask = LVIS_SELECTED;
    item.state = LVIS_SELECTED;
    SendDlgItemMessageW(current, CCatalogsPage::kReindexList, LVM_SETITEMSTATE, 0, LPARAM(&item));
    SendMessageW(current, WM_COMMAND, MAKEWPARAM(CCatalogsPage::kReindex, 0), 0);
  });
  // Done before the checks, because a failed ASSERT leaves the test at once and the broken
  // customizer would then spoil the reindexes of later tests.
  SHDeleteKeyW(HKEY_LOCAL_MACHINE, (getProductRegistryPath() + "\\customize").c_str());
  const std::vector<std::string> seen = boxes.seen();
  // First the question whether to reindex, then the error.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].rfind("Brevimark Lumora|COM error = ", 0), 0u) << seen[1];
  // The window lives on this thread, which serves it while waiting.
  EXPECT_TRUE(waitFor([] {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    return !progressWindowShown();
  }));
}


// ---------------------------------------------------------------- Reindex's questions

// What the reindex asked of the two monitors, in order; shared by the
// recorders below, which stand in for the services under their class ids.
std::mutex gCallsLock;
// To be touched only with gCallsLock held, as the recorders may be called on other threads than
// the test's.
std::vector<std::string> gCalls;
// Set by the document recorder while it is asked to clear, so it stays 0 when the documents are
// kept.
size_t gProgressHeight = 0;

// The single way into the list for all recorders, so the order of the entries is the order of the
// calls across both monitors and the customizer.
void record(const std::string& call) {
  std::lock_guard<std::mutex> hold(gCallsLock);
  gCalls.push_back(call);
}

// The client height of this process's progress window, 0 when none is up.
size_t progressClientHeight() {
  // As in progressWindowShown, windows of other processes with the same title are passed over.
  for (HWND window = FindWindowExW(nullptr, nullptr, nullptr, "Lumora Progress"); window;
       window = FindWindowExW(nullptr, window, nullptr, "Lumora Progress")) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    RECT client{};
    if (process == DWORD(getpid()) && GetClientRect(window, &client)) return size_t(client.bottom - client.top);
  }
  return 0;
}

// Takes the place of the document monitor while a LocalClass has it registered. It does no work
// and only notes the calls, so the test can check their order and the XML they carry.
class CRecordingDocumentMonitor : public CComObjectRootEx<CComMultiThreadModel>,
                                  public IDispatchImpl<IQORDocumentMonitor> {
 public:
  BEGIN_COM_MAP(CRecordingDocumentMonitor)
  COM_INTERFACE_ENTRY(IQORDocumentMonitor)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  DECLARE_NOT_AGGREGATABLE(CRecordingDocumentMonitor)
  HRESULT pause() override {
    // Expected twice in a reindex, before the stores are cleared and after. The call takes no
    // argument, so pausing and resuming leave the same entry.
    record("documents pause");
    return S_OK;
  }
  HRESULT clearDocuments(BSTR xml) override {
    // The checklist is up while the stores are cleared.
    gProgressHeight = progressClientHeight();
    record("documents clear " + std::string(xml));
    return S_OK;
  }
  // Succeeds without leaving an entry, so a call to it does not disturb the expected list.
  HRESULT start() override { return S_OK; }
};

// Takes the place of the thumbnail service. Only the calls the pages are expected to make succeed
// and are noted; the rest return E_NOTIMPL, so a page that relied on one of them would meet an
// error.
class CRecordingThumbnailMonitor : public CComObjectRootEx<CComMultiThreadModel>,
                                   public IDispatchImpl<IThumbnailMonitorAccessor> {
 public:
  BEGIN_COM_MAP(CRecordingThumbnailMonitor)
  COM_INTERFACE_ENTRY(IThumbnailMonitorAccessor)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  DECLARE_NOT_AGGREGATABLE(CRecordingThumbnailMonitor)
  HRESULT get_numInQueue(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_enabled(LONG*) override { return E_NOTIMPL; }
  HRESULT get_paused(LONG*) override { return E_NOTIMPL; }
  HRESULT get_running(LONG*) override { return E_NOTIMPL; }
  HRESULT get_jitEnabled(LONG*) override { return E_NOTIMPL; }
  HRESULT get_backgroundEnabled(LONG*) override { return E_NOTIMPL; }
  HRESULT clearThumbnails(BSTR xml) override {
    record("thumbnails clear " + std::string(xml));
    return S_OK;
  }
  HRESULT pause(LONG action) override {
    // The number is part of the entry, because it tells the two calls apart: the tests expect 1
    // when the reindex begins and 0 when it is over.
    record("thumbnails pause " + std::to_string(action));
    return S_OK;
  }
  HRESULT start() override { return E_NOTIMPL; }
  HRESULT stop() override { return E_NOTIMPL; }
  // Reads the stored setting at the moment of the call. The entry therefore shows whether the page
  // had already written its settings when it told the service.
  HRESULT syncSettings() override {
    // What the service would read when told to.
    record("thumbnails syncSettings, enabled " + systemSetting("/*/thumbnail/@enabled"));
    return S_OK;
  }
  HRESULT queueJITRequest(BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
  HRESULT dequeueJITRequest(BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
  HRESULT startBatch() override { return E_NOTIMPL; }
  HRESULT stopBatch() override { return E_NOTIMPL; }
  HRESULT isThumbnailable(BSTR, LONG*) override { return E_NOTIMPL; }
};

// Answers each question with what the test set for its text; a question it
// has no answer for is left as it came.
class CAnsweringCustomizer : public CComObjectRootEx<CComMultiThreadModel>, public ICustomizer {
 public:
  BEGIN_COM_MAP(CAnsweringCustomizer)
  COM_INTERFACE_ENTRY(ICustomizer)
  END_COM_MAP()
  DECLARE_NOT_AGGREGATABLE(CAnsweringCustomizer)
  static inline std::map<std::string, std::string> answers;
  // The question arrives as an XML document whose text names it, and the answer goes back as an
  // attribute on its root. The question is noted whether or not there is an answer, so the test
  // can also check that it was asked at the right moment.
  HRESULT ask(long, IUnknown* question) override {
    MSXML2::IXMLDOMDocument* raw = nullptr;
    if (!question || FAILED(question->QueryInterface(MSXML2::IID_IXMLDOMDocument, reinterpret_cast<void**>(&raw))) ||
        !raw)
      return E_POINTER;
    MSXML2::IXMLDOMDocumentPtr document(raw);
    // The query handed out one reference and the smart pointer took its own, so the first has to
    // be given back.
    raw->Release();
    MSXML2::IXMLDOMElementPtr root = document->get_documentElement();
    const std::string text = root->get_text();
    record("asked " + text);
    auto answer = answers.find(text);
    // Changes the caller's own document, and this is how the page gets to see the answer.
    if (answer != answers.end()) root->setAttribute("answer", _variant_t(answer->second.c_str()));
    return S_OK;
  }
};

// Used in two places that must agree: the class registered in this process and the registry value
// that names the customizer.
constexpr char kCustomizerClass[] = "{7B1D2E3F-4A5B-4C6D-8E9F-0A1B2C3D4E5F}";

// Registers a class object of this process for `clsid` while it lives.
class LocalClass {
 public:
  // Two ways to name the class: as text for the customizer, whose id also goes into the registry,
  // and as a constant for the services.
  LocalClass(const char* clsidText, CComClassFactory::Creator creator) {
    CLSID clsid;
    EXPECT_EQ(CLSIDFromString(clsidText, &clsid), S_OK);
    register_(clsid, creator);
  }
  LocalClass(const CLSID& clsid, CComClassFactory::Creator creator) { register_(clsid, creator); }
  ~LocalClass() {
    // The cookie stays 0 when the registration failed, and there is then nothing to revoke.
    if (cookie_) CoRevokeClassObject(cookie_);
  }

 private:
  void register_(const CLSID& clsid, CComClassFactory::Creator creator) {
    IClassFactory* factory = CComClassFactory::create(creator);
    // Multiple use, because one registration has to serve every creation for as long as this
    // object lives, over all the cases of a test.
    EXPECT_EQ(CoRegisterClassObject(clsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_), S_OK);
    // COM holds its own reference to the registered factory until it is revoked, so the one from
    // create() is given up here.
    factory->Release();
  }
  DWORD cookie_ = 0;
};

// Selects every row of the reindex list and presses Reindex; the rows'
// system names.
std::vector<std::string> reindexAll(HWND page) {
  std::vector<std::string> names;
  HWND list = GetDlgItem(page, CCatalogsPage::kReindexList);
  for (int row = 0, n = int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); row < n; ++row) {
    LVITEMW item;
    item.stateMask = LVIS_SELECTED;
    item.state = LVIS_SELECTED;
    SendMessageW(list, LVM_SETITEMSTATE, WPARAM(row), LPARAM(&item));
    char buffer[128] = {};
    LVITEMW text;
    // The second column holds the name the catalog has in the index; the first one is the text for
    // the user.
    text.iSubItem = 1;
    text.pszText = buffer;
    text.cchTextMax = sizeof buffer;
    SendMessageW(list, LVM_GETITEMTEXTW, WPARAM(row), LPARAM(&text));
    names.push_back(buffer);
  }
  // Returns when the reindex is over, so the caller can check its effects as soon as the sheet has
  // ended.
  SendMessageW(page, WM_COMMAND, MAKEWPARAM(CCatalogsPage::kReindex, 0), 0);
  return names;
}

// Three catalogs reindexed: a checklist of five steps, the monitors paused
// and resumed around it, each store cleared unless a customizer answers its
// question with other than "yes".
TEST_F(PagesTest, ReindexClearsTheStoresACustomizerDoesNotRefuseWithAFiveStepChecklist) {
  // Mail and feeds are switched on so that their catalogs can be reindexed together with the local
  // one, which makes the three the test expects.
  setSetting(CLSID_Properties, "/*/email", "<email enabled='true'/>");
  setSetting(CLSID_Properties, "/*/feeds", "<feeds><feeds-list><feed enabled='true'/></feeds-list></feeds>");
  // Registered before the sheet opens and kept until the test ends, so that the page finds the
  // recorders in place of the real services in every case.
  LocalClass documents(CLSID_QORDocumentMonitor, &CRecordingDocumentMonitor::_CreateInstance);
  LocalClass thumbnails(CLSID_ThumbnailMonitorAccessor,
                        &CRecordingThumbnailMonitor::_CreateInstance);
  LocalClass customizer(kCustomizerClass, &CAnsweringCustomizer::_CreateInstance);
  const std::string key = getProductRegistryPath() + "\\customize\\{E66EC2D0-87C9-4fa3-9B16-1906FB502B65}\\test";
  // Names the reindexed kinds in the order of the rows. It is compared as text, hence the double
  // quotes, which are what the serialised XML has.
  const std::string request = "<catalogs><catalog catalog-type=\"local\"/><catalog catalog-type=\"email\"/>"
                              "<catalog catalog-type=\"feeds\"/></catalogs>";
  // Each store is decided by itself: "no" for the documents still lets the thumbnails go. Anything
  // other than "yes" keeps a store, as "later" shows. With no customizer registered nothing is
  // asked and both stores are cleared.
  const struct {
    const char* documentsAnswer;  // null: no customizer registered
    const char* thumbnailsAnswer;
    bool documentsCleared, thumbnailsCleared;
  } cases[] = {
      {nullptr, nullptr, true, true},   {"yes", "yes", true, true}, {"no", "yes", false, true},
      {"yes", "later", true, false},    {"", "no", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.documentsAnswer ? c.documentsAnswer : "<no customizer>") + " / " +
                 (c.thumbnailsAnswer ? c.thumbnailsAnswer : ""));
    // Removes the customizer of the case before, so the first case really runs without one.
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, (getProductRegistryPath() + "\\customize").c_str());
    CAnsweringCustomizer::answers.clear();
    if (c.documentsAnswer) {
      HKEY handle = nullptr;
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle,
                                nullptr),
                ERROR_SUCCESS);
      // The size of the array counts the terminating zero too, as the registry expects for text.
      ASSERT_EQ(RegSetValueExW(handle, "", 0, REG_SZ, reinterpret_cast<const BYTE*>(kCustomizerClass),
                               DWORD(sizeof kCustomizerClass)),
                ERROR_SUCCESS);
      RegCloseKey(handle);
      CAnsweringCustomizer::answers = {{"clear-document-store", c.documentsAnswer},
                                       {"clear-thumbnails", c.thumbnailsAnswer}};
    }
    {
      // Emptied right before the sheet opens, so that the list holds the calls of this case alone.
      std::lock_guard<std::mutex> hold(gCallsLock);
      gCalls.clear();
    }
    gProgressHeight = 0;
    Boxes boxes;
    boxes.answer(IDYES);
    CCatalogsPage page;
    std::vector<std::string> reindexed;
    runSheet({&page}, {&page}, "", [&](HWND, HWND current, int) { reindexed = reindexAll(current); });
    EXPECT_EQ(reindexed, (std::vector<std::string>{"PgLocal", "PgMail", "PgFeeds"}));
    // The full sequence: both monitors paused, each store's question directly before its clearing,
    // and both monitors resumed at the end whatever the answers were.
    std::vector<std::string> expected = {"documents pause", "thumbnails pause 1"};
    if (c.documentsAnswer) expected.push_back("asked clear-document-store");
    if (c.documentsCleared) expected.push_back("documents clear " + request);
    if (c.documentsAnswer) expected.push_back("asked clear-thumbnails");
    if (c.thumbnailsCleared) expected.push_back("thumbnails clear " + request);
    expected.insert(expected.end(), {"documents pause", "thumbnails pause 0"});
    {
      std::lock_guard<std::mutex> hold(gCallsLock);
      EXPECT_EQ(gCalls, expected);
    }
    // The height is measured inside the clearing of the documents, so it can be checked only in
    // the cases that clear them.
    if (c.documentsCleared) EXPECT_EQ(gProgressHeight, size_t(CProgressDlg::checklistHeight(5)));
    // Only the question whether to reindex; a customizer's refusal brings up no box of its own.
    EXPECT_EQ(boxes.seen().size(), 1u);
    CCIUtility utility;
    // The catalogs must be running again after each case, since the next one reindexes them once
    // more.
    for (const char* name : {"PgLocal", "PgMail", "PgFeeds"}) EXPECT_TRUE(utility.isCatalogRunning(name)) << name;
  }
  // Later tests must not find this customizer, whose class ends with this test.
  SHDeleteKeyW(HKEY_LOCAL_MACHINE, (getProductRegistryPath() + "\\customize").c_str());
}

// The same reindex through the indexing and thumbnail services
// themselves: the reindexed kinds lose their records and thumbnails, the
// other kinds keep theirs.
TEST_F(PagesTest, ReindexClearsTheRecordsAndThumbnailsOfTheReindexedKindsOnly) {
  setSetting(CLSID_Properties, "/*/email", "<email enabled='true'/>");
  setSetting(CLSID_Properties, "/*/feeds", "<feeds><feeds-list><feed enabled='true'/></feeds-list></feeds>");
  // Describes the store for the documents, and is written before the storage object is created.
  setSetting(CLSID_SystemProperties, "/*/stores",
             "<stores><storage class='documents' type='jet' name='docs.qzstore' selected='true' "
             "provider='Microsoft.Jet.OLEDB.4.0;'/></stores>");
  ILumoraStorageAccessorPtr store;
  ASSERT_EQ(store.CreateInstance(CLSID_LumoraStorageAccessor, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  IqorPropertiesPtr system = settingsObject(CLSID_SystemProperties);
  BSTR dataFolder;
  ASSERT_EQ(system->getApplicationDataPath(&dataFolder), S_OK);
  // The thumbnails lie in one folder for each kind of catalog, so clearing a kind can be seen from
  // its folder.
  const std::string thumbnails = std::string(dataFolder) + "/thumbnails";
  // "net" has no catalog in this session, and the PIM catalog is paused and not offered for
  // reindexing, so the records and thumbnails of both must survive.
  const struct {
    const char* type;
    bool cleared;
  } kinds[] = {{"local", true}, {"email", true}, {"feeds", true}, {"net", false}, {"pim", false}};
  // One record and one thumbnail for every kind, those to be kept included, so that both
  // directions are checked.
  for (const auto& k : kinds) {
    CLumoraDocument record(std::string("/records/") + k.type);
    record.setProperty("catalog-type", k.type);
    ASSERT_EQ(store->insertDocument(record.getXML().str()), S_OK) << k.type;
    fs::create_directories(thumbnails + "/" + k.type);
    bustest::writeFile(thumbnails + "/" + k.type + "/one.jpg", "jpeg");
  }
  Boxes boxes;
  boxes.answer(IDYES);
  CCatalogsPage page;
  std::vector<std::string> reindexed;
  runSheet({&page}, {&page}, "", [&](HWND, HWND current, int) { reindexed = reindexAll(current); });
  EXPECT_EQ(reindexed, (std::vector<std::string>{"PgLocal", "PgMail", "PgFeeds"}));
  for (const auto& k : kinds) {
    BSTR xml;
    // E_INVALIDARG is how the store answers for a record it does not have; a record that is still
    // there gives S_OK.
    EXPECT_EQ(store->getDocument(std::string("/records/") + k.type, &xml), k.cleared ? E_INVALIDARG : S_OK) << k.type;
    EXPECT_EQ(fs::exists(thumbnails + "/" + k.type + "/one.jpg"), !k.cleared) << k.type;
  }
}

// The thumbnail service is told to read its settings again after OK has
// written them, and not on Cancel.
TEST_F(PagesTest, PerformanceOkTellsTheThumbnailServiceAfterWritingAndCancelDoesNot) {
  LocalClass thumbnails(CLSID_ThumbnailMonitorAccessor, &CRecordingThumbnailMonitor::_CreateInstance);
  for (bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "OK" : "Cancel");
    setSetting(CLSID_SystemProperties, "/*/thumbnail", "<thumbnail enabled='true'><background speed='idle'/></thumbnail>");
    // Stored as a recognised speed that the test does not change, so OK has no reason to ask about
    // a restart, and the check for no boxes can hold.
    setSetting(CLSID_SystemProperties, "/*/CIS/@indexing-speed", "normal");
    {
      std::lock_guard<std::mutex> hold(gCallsLock);
      gCalls.clear();
    }
    Boxes boxes;
    CPerformancePage page;
    runSheet({&page}, {&page}, "", [&](HWND sheet, HWND current, int) {
      // A change that would be worth telling the service about, made in both rounds, so that with
      // Cancel the missing call is due to the button.
      click(current, CPerformancePage::kThumbnails, false);
      if (!ok) {
        PropSheet_PressButton(sheet, PSBTN_CANCEL);
        // The sheet has to be gone before the callback returns, because runSheet goes on to press
        // OK.
        waitFor([] { return !AdminSheet::runningWindow(); });
      }
    });
    std::lock_guard<std::mutex> hold(gCallsLock);
    // "enabled false" is the new value, read from the stored settings during the call. Had the
    // service been told before the save, the entry would say "true".
    EXPECT_EQ(gCalls, ok ? std::vector<std::string>{"thumbnails syncSettings, enabled false"} : std::vector<std::string>{});
    EXPECT_TRUE(boxes.seen().empty());
  }
}

// Refuses every creation: a service that does not answer.
class CRefusingFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid != IID_IUnknown && iid != IID_IClassFactory) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  // The counts are constants because the object lives on the stack of the test and must not delete
  // itself. Its registration therefore has to be revoked before it goes out of scope.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown*, REFIID, void** object) override {
    *object = nullptr;
    return CO_E_SERVER_EXEC_FAILURE;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

// A source service that cannot be asked counts as on: its catalog is
// listed even where its settings say off.
TEST_F(PagesTest, AFeedsServiceThatDoesNotAnswerLeavesItsCatalogListed) {
  // The feeds are switched off in the settings, so with a service that answers the catalog is left
  // out. If it is listed all the same, that comes from the service not answering.
  setSetting(CLSID_Properties, "/*/email", "<email enabled='false'/>");
  setSetting(CLSID_Properties, "/*/feeds", "<feeds><feeds-list><feed enabled='false'/></feeds-list></feeds>");
  for (bool answering : {true, false}) {
    SCOPED_TRACE(answering ? "the service answers" : "the service does not answer");
    // Made in both rounds but registered only in the second; it stays alive until after its
    // registration has been revoked.
    CRefusingFactory refusing;
    DWORD cookie = 0;
    if (!answering)
      ASSERT_EQ(CoRegisterClassObject(CLSID_FeedsService, &refusing, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
                S_OK);
    CCatalogsPage page;
    std::vector<std::string> shown;
    runSheet({&page}, {&page}, "", [&](HWND, HWND current, int) {
      shown = listRows(current, CCatalogsPage::kDefaultList);
      // Cancelled, so that neither round stores anything that could influence the other.
      PropSheet_PressButton(GetParent(current), PSBTN_CANCEL);
      waitFor([] { return !AdminSheet::runningWindow(); });
    });
    // Before the checks and before the factory goes out of scope, as COM still holds a pointer to
    // it until then.
    if (cookie) CoRevokeClassObject(cookie);
    // The bar before the name and the space after it, which comes from the check mark, make sure
    // that the whole system name is matched.
    const bool listed = std::any_of(shown.begin(), shown.end(),
                                    [](const std::string& row) { return row.find("|PgFeeds ") != std::string::npos; });
    EXPECT_EQ(listed, !answering) << ::testing::PrintToString(shown);
  }
}

}  // namespace
