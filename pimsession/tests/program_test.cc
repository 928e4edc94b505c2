// The program qorPimSession against the mail layer's PIM folders on a
// private session bus: registration, one process per session, the lazy
// log-on, the item list by mask with its dates and versions, recurring
// series expanded up to the cut-off, the folder log, deletions and an
// interrupted walk.
#include "pim_support.h"

#include "platform/com/testing/bustest.h"
#include "platform/mail/mapi.h"
#include "platform/mail/testing/mailfixture.h"
#include "platform/win/memorybound.h"
#include "platform/win/registry.h"
#include "runtime/datetime.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <cstring>
#include <sstream>
#include <regex>
#include <set>

namespace {

using pimtest::CTestPimStore;
namespace fs = std::filesystem;

// Drives the session program from outside, through COM, and checks what arrives in a recording
// store. This constant adds the shared environment before the tests run. The fixture then rewrites
// the profile and settings for each of its tests, and a typical test creates a session, lists
// items by mask and compares identifiers, dates and versions with the profile's contents. Profile
// folder, settings, registry and log outlive a single test, so a test that changes the
// registration or spoils the profile puts it back at its end.
const bool session [[maybe_unused]] = pimtest::addSession();

const std::string kClsid = "CLSID\\{E17C2732-A054-11D7-B42E-00D009EF4932}";
const std::string kAppId = "{E17C2730-A054-11D7-B42E-00D009EF4932}";
const char kMapiApps[] = "SOFTWARE\\Microsoft\\Windows Messaging Subsystem\\MSMapiApps";

std::string program() { return pimtest::built("pimsession/qorPimSession"); }

// A value under MSMapiApps: "<no key>", "<no value>" or its text.
std::string mapiAppsValue(const std::string& name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMapiApps, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return "<no key>";
  // Zeroed, and read with strnlen below, because the size of a stored string normally counts its
  // terminator, which must not end up in the result.
  char data[512] = {};
  DWORD size = sizeof data, type = 0;
  const LSTATUS status =
      RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return "<no value>";
  return std::string(data, strnlen(data, size));
}

IPimSessionPtr createSession() {
  IPimSessionPtr session;
  // An expectation, since a function with a result cannot use ASSERT. If creation fails the
  // pointer comes back null, which tests check before they use it.
  EXPECT_EQ(session.CreateInstance("QORPimSession.OutlookSession", nullptr, CLSCTX_LOCAL_SERVER),
            S_OK);
  return session;
}

std::string versionOf(DATE date) {
  // Goes through the automation conversion from date to text, so the expected version follows the
  // same formatting rules and no date format is written into the tests.
  return _bstr_t(static_cast<const VARIANT&>(_variant_t(date, VT_DATE))).str();
}

DATE nowLocal() { return _variant_t(CUtilities::getCurrentTime(true)).date; }

class ProgramTest : public ::testing::Test {
 protected:
  // COM comes first, because saving a setting creates an object. Rewriting the profile and both
  // settings undoes deletions and changed values from an earlier test.
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    pimtest::Profile::write();
    pimtest::setPimSetting("recurring-events", "true");
    pimtest::setPimSetting("recurring-cutoff", "30");
  }
  // Runs after the test body has ended, so the COM pointers that are local to it have been
  // released by then.
  void TearDown() override { CoUninitialize(); }

  // A listing into a new store: its inserts.
  std::vector<CTestPimStore::Insert> list(const IPimSessionPtr& session, long mask,
                                          VARIANT_BOOL expectCompleted = VARIANT_TRUE) {
    CComObject<CTestPimStore>* store = nullptr;
    IPimStorePtr storePtr = pimtest::newStore(&store);
    // Neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a call that leaves the result unset
    // fails the comparison below.
    VARIANT_BOOL completed = 0x1234;
    EXPECT_EQ(session->getItemIDs(storePtr, mask, &completed), S_OK);
    EXPECT_EQ(completed, expectCompleted);
    // The copy is taken while storePtr still keeps the store alive.
    return store->inserts();
  }

  // As a member it is built before SetUp and destroyed after TearDown, so the mutex is held for
  // the whole of a fixture test. The registration test uses no fixture and so runs without it.
  pimtest::TrayMutex tray_;
};

TEST(RegistrationTest, RegServerWithoutTheTrayAndUnregServerKeepsTheParentKeys) {
  // Starts from a known state, since the session's setup has already registered the program.
  ASSERT_EQ(pimtest::run({program(), "-UnregServer"}), 0);
  EXPECT_EQ(mapiAppsValue("qorPimSession.exe"), "<no value>");
  // Another spelling of the switch on purpose: a slash and lower case here, a dash and mixed case
  // in the other calls.
  ASSERT_EQ(pimtest::run({program(), "/regserver"}), 0);
  EXPECT_EQ(mapiAppsValue("qorPimSession.exe"), "Microsoft Outlook");
  // The program is entered twice under MSMapiApps, by file name and by full path, and both entries
  // must go when it is unregistered.
  EXPECT_EQ(mapiAppsValue(program()), "Microsoft Outlook");
  EXPECT_EQ(bustest::classesValue(kClsid, nullptr), "OutlookSession Class");
  EXPECT_EQ(bustest::classesValue(kClsid + "\\LocalServer32", nullptr), "\"" + program() + "\"");
  EXPECT_EQ(bustest::classesValue(kClsid, "AppID"), kAppId);
  EXPECT_EQ(bustest::classesValue("QORPimSession.OutlookSession\\CurVer", nullptr),
            "QORPimSession.OutlookSession.1");
  EXPECT_EQ(bustest::classesValue("AppID\\" + kAppId, nullptr), "qorPimSession");

  ASSERT_EQ(pimtest::run({program(), "-UnregServer"}), 0);
  EXPECT_EQ(mapiAppsValue("qorPimSession.exe"), "<no value>");
  EXPECT_EQ(mapiAppsValue(program()), "<no value>");
  EXPECT_EQ(bustest::classesValue(kClsid, nullptr), "<no key>");
  EXPECT_EQ(bustest::classesValue("AppID\\" + kAppId, nullptr), "<no key>");
  // The parent keys stay.
  HKEY key = nullptr;
  // mapiAppsValue() already tells a missing key from a missing value; opening the key directly
  // states the point of this check by itself.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMapiApps, 0, KEY_READ, &key), ERROR_SUCCESS);
  if (key) RegCloseKey(key);

  // Tests that run later in this process create sessions by program name, so the class must be
  // registered again.
  ASSERT_EQ(pimtest::run({program(), "-RegServer"}), 0);
}

// Its own process, logged on by the first listing and not by connect, the
// family event held while it serves, and its end after the release.
TEST_F(ProgramTest, ASessionRunsInItsOwnProcessAndLogsOnAtTheFirstListing) {
  // Taken before the session exists, so a log-on during creation or connect would show up in the
  // check below.
  pimtest::LogCursor log;
  IPimSessionPtr session = createSession();
  ASSERT_TRUE(session);
  // Must be asked while the session is held; the number is needed after the release to watch the
  // process end.
  const pid_t pid = pimtest::serverPid(session);
  ASSERT_GT(pid, 0);
  EXPECT_NE(pid, getpid());
  // Opening succeeds only if the event already exists, so a handle proves that someone holds it.
  // It is closed at once so that the test does not keep the event alive itself.
  HANDLE family = OpenEventW(EVENT_ALL_ACCESS, FALSE, "Global\\QOR_Lumora pim shutdown event");
  EXPECT_NE(family, nullptr);
  if (family) CloseHandle(family);

  EXPECT_EQ(session->connect("someone", "secret"), S_OK);
  // connect() has returned S_OK by now, yet no log-on is in the log; the listing that follows
  // brings it.
  EXPECT_EQ(log.text().find("CMapiSession::logon"), std::string::npos);
  EXPECT_FALSE(list(session, 1).empty());
  EXPECT_NE(log.text().find("CMapiSession::logon"), std::string::npos);
  EXPECT_EQ(session->disconnect(), S_OK);
  // A second log-off, with nothing left to log off from, must succeed too.
  EXPECT_EQ(session->disconnect(), S_OK);

  session = nullptr;
  // The process must outlive its last client for at least a second, and then end within another 20
  // seconds.
  EXPECT_FALSE(pimtest::processEnds(pid, 1000));
  EXPECT_TRUE(pimtest::processEnds(pid, 20000));
}

// The session reads what others made: its address space is bounded, as the
// filter host's is.
TEST_F(ProgramTest, TheSessionServesUnderAnAddressSpaceBound) {
  IPimSessionPtr session = createSession();
  ASSERT_TRUE(session);
  const pid_t pid = pimtest::serverPid(session);
  ASSERT_GT(pid, 0);
  // The kernel lists a process's limits here, one per row: a label, the soft limit, the hard limit
  // and the unit.
  const std::string limits = pimtest::readFile("/proc/" + std::to_string(pid) + "/limits");
  const size_t line = limits.find("Max address space");
  ASSERT_NE(line, std::string::npos) << limits;
  // The label itself contains spaces, so reading starts behind it; the first two words are then
  // the soft and the hard limit.
  std::istringstream fields(limits.substr(line + std::strlen("Max address space")));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_NE(soft, "unlimited");
  // Under the sanitizers the bound lies above their shadow memory.
  if (memorybound::kAboveShadow) return;
  // The bound must lie between 1 GiB (1073741824 bytes) and 4 GiB (4294967296 bytes), both
  // included.
  EXPECT_LE(std::stoull(soft), 4ull << 30);
  EXPECT_GE(std::stoull(soft), 1ull << 30);
}

TEST_F(ProgramTest, TheMaskChoosesTheKindsAndEachIsDatedByItsRule) {
  IPimSessionPtr session = createSession();
  ASSERT_TRUE(session);
  struct Row {
    long mask;
    std::set<long> types;
  };
  // The mask is a sum of item types: 1 contacts, 2 appointments, 4 notes, 8 tasks. So 9 must give
  // contacts and tasks and nothing else.
  for (const Row& row : {Row{1, {1}}, Row{8, {8}}, Row{9, {1, 8}}, Row{15, {1, 2, 4, 8}}}) {
    SCOPED_TRACE(row.mask);
    std::set<long> types;
    for (const auto& insert : list(session, row.mask)) types.insert(insert.type);
    EXPECT_EQ(types, row.types);
  }

  // An identifier is two hexadecimal parts joined by a bar. An occurrence of a series also has a
  // semicolon and a decimal number before the bar.
  const std::regex plain("^[0-9A-F]+\\|[0-9A-F]+$");
  const std::regex occurrence("^[0-9A-F]+;[0-9]+\\|[0-9A-F]+$");
  // Keyed by date, which works because the plain items have seven different dates. Two items with
  // the same date would overwrite each other and fail the size check below.
  std::map<std::string, CTestPimStore::Insert> plainItems;
  for (const auto& insert : list(session, 15)) {
    if (std::regex_match(insert.id, occurrence)) continue;
    EXPECT_TRUE(std::regex_match(insert.id, plain)) << insert.id;
    plainItems[pimtest::dateText(insert.date)] = insert;
  }
  struct Expected {
    const char* date;  // local
    long type;
    DATE modified;
  };
  // Times are Berlin time, while the profile's stamps are mostly UTC: 08:00 on 1 February becomes
  // 09:00, but 17:00 on 31 March becomes 19:00, as summer time has begun.
  const Expected expected[] = {
      // contacts and notes by their last modification
      {"2026-02-01 09:00", 1, pimtest::localDate(2026, 2, 1, 9, 0)},
      {"2026-03-01 10:15", 1, pimtest::localDate(2026, 3, 1, 10, 15)},
      {"2026-02-13 08:00", 4, pimtest::localDate(2026, 2, 13, 8, 0)},
      // an appointment by its start
      {"2026-03-10 09:00", 2, pimtest::localDate(2026, 1, 5, 13, 0)},
      // tasks by due date, else start, else last modification
      {"2026-03-31 19:00", 8, pimtest::localDate(2026, 2, 10, 8, 0)},
      {"2026-04-05 12:00", 8, pimtest::localDate(2026, 2, 11, 8, 0)},
      {"2026-02-12 08:00", 8, pimtest::localDate(2026, 2, 12, 8, 0)},
  };
  EXPECT_EQ(plainItems.size(), std::size(expected));
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.date);
    auto it = plainItems.find(e.date);
    ASSERT_NE(it, plainItems.end());
    EXPECT_EQ(it->second.type, e.type);
    // The version follows the last modification even where the date does not: the appointment of
    // 10 March has the version of 5 January.
    EXPECT_EQ(it->second.version, versionOf(e.modified));
  }
}

// Occurrences up to now plus the cut-off: the moved one at its new start,
// the excluded one never, each under the series' entry with its minutes
// and with the series' version; nothing of the series when off.
TEST_F(ProgramTest, RecurringSeriesReportTheirOccurrencesUpToTheCutoff) {
  IPimSessionPtr session = createSession();
  ASSERT_TRUE(session);
  struct Row {
    const char* enabled;
    const char* cutoff;
    int days;  // -1: no occurrences at all
  };
  // The third value is the number of days expected to count: 1500 is held to 999, a negative or
  // non-numeric cut-off counts as 0, "TRUE" works like "true", and "yes" leaves the series off.
  const Row rows[] = {{"true", "30", 30},  {"TRUE", "1500", 999}, {"true", "-5", 0},
                      {"true", "abc", 0},  {"yes", "30", -1},     {"false", "30", -1}};
  const DATE start = pimtest::Profile::seriesStart();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.enabled) + " " + row.cutoff);
    pimtest::setPimSetting("recurring-events", row.enabled);
    pimtest::setPimSetting("recurring-cutoff", row.cutoff);
    // Taken anew for each row, right before the listing, because the session measures its cut-off
    // from the current time.
    const DATE cutoff = nowLocal() + std::max(row.days, 0);
    std::set<std::string> expected;
    if (row.days >= 0) {
      // The start lies 36 days back. With a cut-off of 0 days, k runs to 5 and leaves 0, 3, 4 and
      // 5; with 30 days it runs to 9, since 7 * 9 - 36 is 27.
      for (int k = 0; start + 7 * k <= cutoff; ++k)
        if (k != 1 && k != 2) expected.insert(pimtest::dateText(start + 7 * k));
      // The moved occurrence: 15 days after the start and 4.5 hours later than 09:30, which is
      // 14:00. At 21 days ago it lies inside any cut-off used here.
      expected.insert(pimtest::dateText(start + 15 + 4.5 / 24));
    }
    std::set<std::string> reported, entries;
    int single = 0;
    for (const auto& insert : list(session, 2)) {
      const size_t semicolon = insert.id.find(';');
      // No semicolon means an item of its own, here the dentist appointment. It must be reported
      // once in every row, whether series are on or off.
      if (semicolon == std::string::npos) {
        ++single;
        continue;
      }
      entries.insert(insert.id.substr(0, semicolon));
      const std::string minutes = insert.id.substr(semicolon + 1, insert.id.find('|') - semicolon - 1);
      // The number between semicolon and bar is the occurrence's own start in minutes, so the
      // moved one carries its new time.
      EXPECT_EQ(minutes, std::to_string(CMapiDateTime(insert.date).toMinutes()));
      // LAST-MODIFIED of the series is 10:00 UTC, so 11:00 in Berlin. The moved occurrence has no
      // stamp of its own and is expected with the same version.
      EXPECT_EQ(insert.version, versionOf(pimtest::localDate(2026, 2, 1, 11, 0)));
      reported.insert(pimtest::dateText(insert.date));
    }
    EXPECT_EQ(single, 1);
    EXPECT_EQ(reported, expected);
    // The part before the semicolon names the series' entry and must be the same for its
    // occurrences. With series off the set is empty, hence "at most one".
    EXPECT_LE(entries.size(), 1u);
  }
}

// A daily series that began four years ago reports its latest occurrences,
// today's among them, not its first thousand.
TEST_F(ProgramTest, ADailySeriesBegunFourYearsAgoShowsTodaysOccurrence) {
  std::time_t now = std::time(nullptr);
  std::tm day{};
  localtime_r(&now, &day);
  std::tm first = day;
  // 1461 days, four years with one leap day. mktime below turns the far negative day of the month
  // into a real date, and noon keeps that date from slipping.
  first.tm_mday -= 4 * 365 + 1;
  first.tm_hour = 12;
  std::mktime(&first);
  char start[64];
  std::snprintf(start, sizeof start, "%04d%02d%02dT000500", first.tm_year + 1900, first.tm_mon + 1,
                first.tm_mday);
  mailtest::ProfileFixture::write(
      pimtest::Profile::root() + "/Calendar/daily.ics",
      std::string(mailtest::kCalendarHead) +
          "BEGIN:VEVENT\r\nUID:daily@lumora.test\r\nDTSTAMP:20220101T000000Z\r\nDTSTART:" + start +
          "\r\nDURATION:PT15M\r\nRRULE:FREQ=DAILY\r\nSUMMARY:Stand-up\r\n"
          "LAST-MODIFIED:20220101T000000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  IPimSessionPtr session = createSession();
  ASSERT_TRUE(session);
  char today[64];
  std::snprintf(today, sizeof today, "%04d-%02d-%02d 00:05", day.tm_year + 1900, day.tm_mon + 1,
                day.tm_mday);
  std::map<std::string, std::set<std::string>> bySeries;
  for (const auto& insert : list(session, 2)) {
    const size_t semicolon = insert.id.find(';');
    if (semicolon != std::string::npos)
      bySeries[insert.id.substr(0, semicolon)].insert(pimtest::dateText(insert.date));
  }
  // The identifier does not say which series it belongs to, so the count decides: with a cut-off
  // of 30 days the weekly series has about nine occurrences, the daily one far more than 100.
  const auto daily = std::find_if(bySeries.begin(), bySeries.end(),
                                  [](const auto& entry) { return entry.second.size() > 100; });
  ASSERT_NE(daily, bySeries.end());
  // From 1461 days ago to 30 days ahead there are about 1490 occurrences. The latest 1000 begin
  // some 969 days ago and include today; the first 1000 would end about 462 days ago.
  EXPECT_EQ(daily->second.size(), 1000u);
  EXPECT_EQ(daily->second.count(today), 1u) << "from " << *daily->second.begin() << " to "
                                            << *daily->second.rbegin();
}

// A listing that could not read a collection, an item or the folder of all
// of them ends incomplete, so that the monitor deletes nothing; so does a
// collection the profile names that is not there. Only the layer's own
// collection, never made, is empty and its listing complete.
TEST_F(ProgramTest, AListingThatCannotReadAFolderOrItemEndsIncomplete) {
  const std::string base = pimtest::Profile::root();
  struct Row {
    const char* name;
    std::function<void()> spoil;
    bool needsPermissions;
    VARIANT_BOOL completed;
  };
  // Each row damages a fresh profile in one way and states whether the listing may still call
  // itself complete. The flag marks rows that rest on file permissions alone.
  const Row rows[] = {
      {"a collection unreadable", [&] { fs::permissions(base + "/Contacts", fs::perms::none); }, true,
       VARIANT_FALSE},
      {"an item unreadable", [&] { fs::permissions(base + "/Contacts/jane.vcf", fs::perms::none); }, true,
       VARIANT_FALSE},
      {"a collection not a folder",
       [&] {
         // Puts a regular file in the folder's place, so the path exists but cannot be listed.
         fs::remove_all(base + "/Contacts");
         mailtest::ProfileFixture::write(base + "/Contacts", "not a folder");
       },
       false, VARIANT_FALSE},
      {"an item that cannot be opened",
       [&] { fs::create_symlink(base + "/nowhere", base + "/Contacts/gone.vcf"); }, false, VARIANT_FALSE},
      {"the folder of all gone", [&] { fs::rename(base, base + ".away"); }, false, VARIANT_FALSE},
      {"a named collection gone", [&] { fs::remove_all(base + "/Contacts"); }, false, VARIANT_FALSE},
      {"a named collection a link to a disk not mounted",
       [&] {
         // The link itself exists but its target does not, unlike the row above, where nothing is
         // left at the path.
         fs::remove_all(base + "/Contacts");
         fs::create_symlink(base + "/media/disk/Contacts", base + "/Contacts");
       },
       false, VARIANT_FALSE},
      {"the layer's own collection never made",
       [&] {
         // Clears the configured path and saves it; reading the profile again then gives the path
         // the layer falls back to, and that folder is removed.
         mapi::Profile profile = mapi::Profile::read();
         profile.contacts.clear();
         ASSERT_EQ(profile.write(), S_OK);
         fs::remove_all(mapi::Profile::read().contacts);
       },
       false, VARIANT_TRUE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needsPermissions && geteuid() == 0) continue;  // root reads everything
    // Must come before the damage: it rebuilds the folders and also restores the profile entry
    // that the last row clears.
    pimtest::Profile::write();
    row.spoil();
    IPimSessionPtr session = createSession();
    ASSERT_TRUE(session);
    // The inserts are not looked at; the check is the completion flag inside list().
    list(session, 15, row.completed);
    session = nullptr;
    std::error_code ec;
    // Gives the rights back so that the next Profile::write() can delete the folder. Errors are
    // ignored, because in several rows these paths no longer exist.
    fs::permissions(base + "/Contacts", fs::perms::owner_all, ec);
    fs::permissions(base + "/Contacts/jane.vcf", fs::perms::owner_read | fs::perms::owner_write, ec);
    // Leftovers of the renamed folder would otherwise stay in the session folder.
    fs::remove_all(base + ".away", ec);
  }
  pimtest::Profile::write();
}

// A store that asks the session to log off while it is being filled.
class CDisconnectingStore : public CTestPimStore {
 public:
  HRESULT insert(BSTR itemID, LONG itemType, DATE itemDate, BSTR itemVersion) override {
    // Records first, so the item that triggers the log-off is counted like the others.
    const HRESULT hr = CTestPimStore::insert(itemID, itemType, itemDate, itemVersion);
    // Calls back into the session while its getItemIDs is still waiting for this insert to return.
    // Comparing with 2 makes it happen once, in the middle of the walk.
    if (++calls_ == 2 && session_) disconnectResult_ = session_->disconnect();
    return hr;
  }
  IPimSessionPtr session_;
  int calls_ = 0;
  // Starts as a failure, so the S_OK the test looks for proves that the log-off was really called.
  HRESULT disconnectResult_ = E_UNEXPECTED;
};

TEST_F(ProgramTest, ALogoffDuringTheWalkWaitsForItsEnd) {
  IPimSessionPtr session = createSession();
  ASSERT_TRUE(session);
  // A normal listing first gives the number of items the disturbed walk must reach.
  const size_t expected = list(session, 15).size();
  ASSERT_EQ(session->disconnect(), S_OK);
  CComObject<CDisconnectingStore>* store = nullptr;
  ASSERT_EQ(CComObject<CDisconnectingStore>::CreateInstance(&store), S_OK);
  IPimStorePtr holder(static_cast<IPimStore*>(store));
  store->session_ = session;
  VARIANT_BOOL completed = VARIANT_FALSE;
  ASSERT_EQ(session->getItemIDs(holder, 15, &completed), S_OK);
  // Store and session would otherwise keep each other's lifetime tied together: the store's
  // reference would hold the session until the store itself is gone.
  store->session_ = nullptr;
  EXPECT_EQ(store->disconnectResult_, S_OK);
  // The walk ends complete and with the full count, so the log-off neither cut it short nor
  // failed.
  EXPECT_EQ(completed, VARIANT_TRUE);
  EXPECT_EQ(store->inserts().size(), expected);
}

TEST_F(ProgramTest, TheLogCountsEachFolderAndItsSubfolders) {
  IPimSessionPtr session = createSession();
  ASSERT_TRUE(session);
  // Made after the session but before the listing, so the text holds the lines of this one walk.
  pimtest::LogCursor log;
  list(session, 15);
  const std::string text = log.text();
  for (const char* line : {"startFolder: Inbox (IPF.Note)", "startFolder: Contacts (IPF.Contact)",
                           "startFolder: Calendar (IPF.Appointment)", "startFolder: Tasks (IPF.Task)",
                           "startFolder: Notes (IPF.StickyNote)"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  struct Delta {
    const char* folder;
    int delta;
  };
  // Folders count stored items, not occurrences, so the weekly series adds 1 to Calendar. Inbox
  // has no mail of its own and shows the sum of its subfolders: 2 + 2 + 3 + 1 = 8.
  for (const Delta& d : {Delta{"Contacts", 2}, Delta{"Calendar", 2}, Delta{"Tasks", 3},
                         Delta{"Notes", 1}, Delta{"Inbox", 8}}) {
    // The item count is left open because it depends on the order in which the folders are walked;
    // the delta does not.
    const std::regex line("endFolder:   " + std::string(d.folder) +
                          ", item count == [0-9]+, delta == " + std::to_string(d.delta) + "\n");
    EXPECT_TRUE(std::regex_search(text, line)) << d.folder;
  }
  EXPECT_NE(text.find("endFolder:   Inbox, item count == 8, delta == 8"), std::string::npos);
}

TEST_F(ProgramTest, DeletionsRemoveItemsAndSingleOccurrences) {
  IPimSessionPtr session = createSession();
  ASSERT_TRUE(session);
  std::vector<CTestPimStore::Insert> before = list(session, 15);
  // Finds an identifier by type and date. An empty string means no such item, which the test uses
  // both to demand an item and to prove it gone.
  auto find = [](const std::vector<CTestPimStore::Insert>& inserts, long type, const std::string& date) {
    for (const auto& i : inserts)
      if (i.type == type && pimtest::dateText(i.date) == date) return i.id;
    return std::string();
  };
  const DATE start = pimtest::Profile::seriesStart();
  // Three weeks after the start, the first date behind the excluded and the moved one that still
  // follows the plain rule.
  const std::string occurrence = find(before, 2, pimtest::dateText(start + 21));
  const std::string other = find(before, 2, pimtest::dateText(start + 28));
  ASSERT_FALSE(occurrence.empty());
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(session->deleteItem(occurrence, 2), S_OK);
  std::vector<CTestPimStore::Insert> after = list(session, 2);
  EXPECT_TRUE(find(after, 2, pimtest::dateText(start + 21)).empty());
  // Not just still there but with the same identifier: deleting one occurrence must not change how
  // the others are named.
  EXPECT_EQ(find(after, 2, pimtest::dateText(start + 28)), other);

  // The series, a contact, a task and a note, each by its plain identifier.
  const std::string series = other.substr(0, other.find(';')) + other.substr(other.find('|'));
  struct Row {
    long type;
    std::string id;
  };
  // Cutting the minutes out of an occurrence's identifier, as from "AB;123|CD" to "AB|CD", names
  // the whole series.
  const Row rows[] = {{2, series},
                      {1, find(before, 1, "2026-03-01 10:15")},
                      {8, find(before, 8, "2026-02-12 08:00")},
                      {4, find(before, 4, "2026-02-13 08:00")}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    ASSERT_FALSE(row.id.empty());
    EXPECT_EQ(session->deleteItem(row.id, row.type), S_OK);
  }
  after = list(session, 15);
  // The part before the bar is the series' entry, which its occurrences would carry too, so this
  // catches both the series and leftovers of it.
  for (const auto& insert : after) EXPECT_EQ(insert.id.find(series.substr(0, series.find('|'))), std::string::npos);
  auto counts = [](const std::vector<CTestPimStore::Insert>& inserts) {
    std::map<long, int> n;
    for (const auto& i : inserts) ++n[i.type];
    return n;
  };
  // One contact of two, the single appointment, and two tasks of three remain. Type 4 is missing
  // from the map because the one note was deleted.
  EXPECT_EQ(counts(after), (std::map<long, int>{{1, 1}, {2, 1}, {8, 2}}));

  // An identifier without a vertical bar fails at once, without a retry.
  pimtest::LogCursor log;
  // The cursor was made just before, so a retry logged by the earlier deletions cannot disturb the
  // check that follows.
  EXPECT_EQ(session->deleteItem("0011AA", 1), E_FAIL);
  EXPECT_EQ(log.text().find("retry"), std::string::npos);
}

// The PIM service is this program's own object until the real one exists:
// it lets the first question pass and stops the walk at the second.
int asked = 0;

// The class factory creates this object when the session asks for the service, so the test has no
// pointer to it. That is why the count lives in a variable outside the class.
class CFakePimService : public CComObjectRootEx<CComMultiThreadModel>,
                        public CComCoClass<CFakePimService, &CLSID_PimService>,
                        public IDispatchImpl<IPimMonitor, &IID_IPimMonitor, &LIBID_QORMonitor> {
 public:
  BEGIN_COM_MAP(CFakePimService)
  COM_INTERFACE_ENTRY(IPimMonitor)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  DECLARE_NOT_AGGREGATABLE(CFakePimService)
  HRESULT get_interrupted(VARIANT_BOOL* p) override {
    *p = ++asked >= 2 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT wakeup() override { return S_OK; }
};

TEST_F(ProgramTest, AnInterruptedWalkSucceedsIncompleteWithWhatItReported) {
  IPimSessionPtr complete = createSession();
  // Counted before the fake service is registered, so the walk runs to its end and gives the
  // number the interrupted one must stay below.
  const size_t all = list(complete, 15).size();
  complete = nullptr;

  const std::string key = "CLSID\\{C9C183FD-D99B-11D7-B444-00D009EF4932}";
  HKEY classes = nullptr;
  // Names this test program as the server of the class, next to the running class object
  // registered further down.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (key + "\\LocalServer32").c_str(), 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &classes, nullptr),
            ERROR_SUCCESS);
  char self[4096] = {};
  // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string command = "\"" + std::string(self) + "\"";
  // No value name means the key's default value. The size includes the terminator, as a registry
  // string needs.
  RegSetValueExW(classes, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                 DWORD(command.size() + 1));
  RegCloseKey(classes);
  DWORD cookie = 0;
  IClassFactory* factory = CComClassFactory::create(&CFakePimService::_CreateInstance);
  ASSERT_EQ(CoRegisterClassObject(CLSID_PimService, factory, CLSCTX_LOCAL_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  // The registration holds its own reference to the factory, so this one can go; the cookie is
  // what ends the registration later.
  factory->Release();

  // Back to zero before the session exists, so that the count covers this walk alone.
  asked = 0;
  IPimSessionPtr session = createSession();
  ASSERT_TRUE(session);
  const std::vector<CTestPimStore::Insert> reported = list(session, 15, VARIANT_FALSE);
  // Exactly two questions: the walk must go on after the first answer and stop asking after the
  // second.
  EXPECT_EQ(asked, 2);
  // What was found before the interruption must have been reported, but not the full list.
  EXPECT_GE(reported.size(), 1u);
  EXPECT_LT(reported.size(), all);

  // Withdraws the class object and then its registry entry, so that later sessions do not find the
  // fake and stop early.
  CoRevokeClassObject(cookie);
  RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
}

}  // namespace
