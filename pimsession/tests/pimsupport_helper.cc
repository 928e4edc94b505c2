// What the PIM session's bus tests share.
#include "pim_support.h"

#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/com/wire.h"
#include "platform/mail/mapi.h"
#include "platform/mail/testing/mailfixture.h"
#include "runtime/logger.h"
#include "settings/qorproperties.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

namespace pimtest {

namespace fs = std::filesystem;

namespace {

// Builds the environment in which the bus tests run and gives them tools to fill, drive and
// observe a PIM session. The environment handed to GoogleTest sets the time zone and library path,
// writes a system configuration, registers the servers and lays down the first profile. Tests can
// write that profile again to undo what they changed. The iCalendar and vCard texts use fixed
// stamps except for the weekly series, which is placed relative to today. The recording store, the
// date helpers and the log cursor then turn what a session did into values a test can compare.
class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("pim-test", kWithBus) {
    // Before the bus starts: the servers it starts inherit the zone.
    setenv("TZ", "Europe/Berlin", 1);
    // Makes this process take up the new zone as well, since the helpers below turn local times
    // into dates with localtime_r and mktime.
    tzset();
    // Installed, the mail layer lies beside the platform's libraries, where
    // "mapi32.dll" is looked for; in the build tree the servers are told.
    const std::string layer = mailtest::libraryPath();
    // Cuts the file name off, so "/b/mail/libx.so" gives "/b/mail". The loader reads this variable
    // when a program starts, so it serves the child processes and not the running test.
    setenv("LD_LIBRARY_PATH", layer.substr(0, layer.rfind('/')).c_str(), 1);
  }

 protected:
  void prepareFolders() override {
    const std::string state = root() + "/state/Brevimark/Lumora";
    fs::create_directories(state);
    fs::create_directories(root() + "/repository");
    std::FILE* system = std::fopen((state + "/system.xml").c_str(), "w");
    if (system) {
      std::fprintf(system, "<system><repository><user location=\"%s/repository\"/></repository></system>",
                   root().c_str());
      std::fclose(system);
    }
  }
  void setUpSession() override {
    // The log folder switches the logs on.
    fs::create_directories(getDefaultLogDirectory());
    // Receives the reason from whichever registration fails. ASSERT_TRUE leaves the function at
    // the first failure, so the later servers and the profile are then not set up.
    std::string err;
    ASSERT_TRUE(bustest::registerServer(built("thumbservice/thumbTestSettings"), &err)) << err;
    ASSERT_TRUE(bustest::registerServer(built("settings/qorProperties"), &err)) << err;
    ASSERT_TRUE(bustest::registerServer(built("pimsession/qorPimSession"), &err)) << err;
    ASSERT_TRUE(bustest::registerLibrary(mailtest::libraryPath(), false, &err)) << err;
    Profile::write();
  }
};

// "YYYYMMDDThhmmss" of a local day `offset` days from today at a time.
std::string icalLocal(int offset, int hour, int minute) {
  std::time_t now = std::time(nullptr);
  std::tm day{};
  localtime_r(&now, &day);
  // May leave the range of the month; mktime carries it over. On 5 March 2026 an offset of -36
  // gives day -31, which becomes 28 January.
  day.tm_mday += offset;
  // Noon lies far from the hour at which the clocks change, so a one-hour shift cannot move the
  // result to a neighbouring day.
  day.tm_hour = 12;
  day.tm_min = day.tm_sec = 0;
  // Lets mktime find out whether summer time holds on the target day; today's flag could be wrong
  // for a date weeks away.
  day.tm_isdst = -1;
  std::time_t noon = std::mktime(&day);
  localtime_r(&noon, &day);
  char text[32];
  // Takes the date from the normalised day but the hour and minute straight from the arguments.
  // Without a "Z" or a zone the text is a floating local time.
  std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d00", day.tm_year + 1900, day.tm_mon + 1,
                day.tm_mday, hour, minute);
  return text;
}

// REV is in UTC: 08:00 on 1 February is 09:00 in Berlin, the time the program test expects for
// this contact. The escaped comma, the "\\n" and the markup characters in NOTE are there to be
// parsed.
const char kContact[] =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Jane Q. Doe\r\nN:Doe;Jane;Q.;;\r\nTITLE:Engineer\r\n"
    "ORG:Acme Corp;R&D\r\nTEL;TYPE=WORK,VOICE:+49 30 1234\r\nTEL;TYPE=WORK,FAX:+49 30 1235\r\n"
    "TEL;TYPE=HOME:+49 30 9876\r\nTEL;TYPE=CELL:+49 170 5555\r\n"
    "ADR;TYPE=HOME:;;1 Home St;Berlin;;10115;Germany\r\n"
    "ADR;TYPE=WORK,PREF:;;2 Work Ave;Berlin;BE;10117;Germany\r\n"
    "ADR:;;3 Other Rd;Hamburg;;20095;\r\n"
    "EMAIL;TYPE=INTERNET:jane@example.org\r\nEMAIL;TYPE=INTERNET:jane.doe@work.example\r\n"
    "EMAIL:jd@else.example\r\nURL:https://jane.example.org/\r\nCATEGORIES:Friends,Work\r\n"
    "NOTE:Met at the conference\\, 2025.\\nLikes <tea> & cake.\r\n"
    "REV:2026-02-01T08:00:00Z\r\nEND:VCARD\r\n";

// A sparse card without FN, mail or address. Its REV differs from the other card's, which lets a
// test tell the two contacts apart by date alone.
const char kContactPlain[] =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Smith;John;;;\r\nTEL;TYPE=HOME:555\r\n"
    "REV:2026-03-01T09:15:00Z\r\nEND:VCARD\r\n";

using mailtest::kCalendarHead;

// The appointment's date and its version come from different fields: it starts on 10 March at
// 09:00 Berlin time, while LAST-MODIFIED 12:00 UTC on 5 January is 13:00 local.
std::string single() {
  return std::string(kCalendarHead) +
         "BEGIN:VEVENT\r\nUID:single@lumora.test\r\nDTSTAMP:20260101T000000Z\r\n"
         "DTSTART;TZID=Europe/Berlin:20260310T090000\r\nDTEND;TZID=Europe/Berlin:20260310T100000\r\n"
         "SUMMARY:Dentist\r\nLOCATION:Main St 5\r\nDESCRIPTION:Bring the card\r\n"
         "LAST-MODIFIED:20260105T120000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The second VEVENT shares the UID and names the start it replaces in RECURRENCE-ID, so that start
// must match the rule's 09:30 exactly; the same holds for EXDATE.
std::string series() {
  // In days from today the rule gives -36, -29, -22, -15, -8, -1, 6 and so on. Day -29 is excluded
  // and -22 moves to -21. Profile::seriesStart() repeats this number, so change both together.
  const int first = -36;
  return std::string(kCalendarHead) +
         "BEGIN:VEVENT\r\nUID:weekly@lumora.test\r\nDTSTAMP:20260101T000000Z\r\n"
         "DTSTART:" + icalLocal(first, 9, 30) + "\r\nDTEND:" + icalLocal(first, 10, 30) + "\r\n"
         "RRULE:FREQ=WEEKLY\r\nEXDATE:" + icalLocal(first + 7, 9, 30) + "\r\n"
         "SUMMARY:Team meeting\r\nLOCATION:Room 1\r\nLAST-MODIFIED:20260201T100000Z\r\n"
         "END:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:weekly@lumora.test\r\nDTSTAMP:20260101T000000Z\r\n"
         "RECURRENCE-ID:" + icalLocal(first + 14, 9, 30) + "\r\n"
         "DTSTART:" + icalLocal(first + 15, 14, 0) + "\r\nDTEND:" + icalLocal(first + 15, 15, 0) +
         "\r\nSUMMARY:Team meeting (moved)\r\nLOCATION:Room 2\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The body must consist of whole lines ending in CRLF, because END:VTODO follows it directly.
std::string task(const std::string& body) {
  return std::string(kCalendarHead) + "BEGIN:VTODO\r\n" + body + "END:VTODO\r\nEND:VCALENDAR\r\n";
}

}  // namespace

// GoogleTest takes ownership of the environment and deletes it. The returned value lets a
// namespace-scope constant make the call before the tests run.
bool addSession() {
  ::testing::AddGlobalTestEnvironment(new Session);
  return true;
}

std::string built(const std::string& relativePath) {
  return std::string(LUMORA_BUILD_DIR) + "/" + relativePath;
}

std::string readFile(const std::string& path) { return bustest::readFile(path); }

int run(const std::vector<std::string>& argv) { return bustest::run(argv); }

bool processEnds(pid_t pid, int timeoutMs) { return bustest::processEnds(pid, timeoutMs); }

// Asks for the bus name that owns the object, then for the process behind that name. Zero means
// that no location was found, so callers check for a positive number.
pid_t serverPid(IUnknown* object) {
  std::string owner;
  if (!com::objectLocation(object, &owner, nullptr)) return 0;
  return bustest::ownerPid(owner);
}

std::string Profile::root() { return bustest::SessionEnvironment::root() + "/pim"; }

void Profile::write() {
  const std::string base = root();
  std::error_code ec;
  // Also removes files that a test added, such as another calendar file. A folder that does not
  // exist yet is no error here.
  fs::remove_all(base, ec);
  for (const char* sub : {"/Mail/cur", "/Mail/new", "/Mail/tmp"}) fs::create_directories(base + sub);
  mailtest::ProfileFixture::write(base + "/Contacts/jane.vcf", kContact);
  mailtest::ProfileFixture::write(base + "/Contacts/john.vcf", kContactPlain);
  mailtest::ProfileFixture::write(base + "/Calendar/single.ics", single());
  mailtest::ProfileFixture::write(base + "/Calendar/weekly.ics", series());
  // The three tasks cover three ways of dating: this one has a due date and a start, the next only
  // a start, the last neither. The program test relies on these counts: two contacts, two calendar
  // files, three tasks and one note.
  mailtest::ProfileFixture::write(
      base + "/Tasks/taxes.ics",
      task("UID:task@lumora.test\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:File taxes\r\n"
           "DTSTART:20260301T080000Z\r\nDUE:20260331T170000Z\r\nSTATUS:IN-PROCESS\r\n"
           "PRIORITY:2\r\nDESCRIPTION:Forms in the drawer\r\n"
           "LAST-MODIFIED:20260210T070000Z\r\n"));
  mailtest::ProfileFixture::write(
      base + "/Tasks/start.ics",
      task("UID:start@lumora.test\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Paint the fence\r\n"
           "DTSTART:20260405T100000Z\r\nLAST-MODIFIED:20260211T070000Z\r\n"));
  mailtest::ProfileFixture::write(
      base + "/Tasks/plants.ics",
      task("UID:plants@lumora.test\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Water plants\r\n"
           "LAST-MODIFIED:20260212T070000Z\r\n"));
  mailtest::ProfileFixture::write(
      base + "/Notes/plumber.ics",
      std::string(kCalendarHead) +
          "BEGIN:VJOURNAL\r\nUID:note@lumora.test\r\nDTSTAMP:20260101T000000Z\r\n"
          "SUMMARY:Call the plumber\r\nLAST-MODIFIED:20260213T070000Z\r\nEND:VJOURNAL\r\n"
          "END:VCALENDAR\r\n");
  ASSERT_EQ(mailtest::writeStoresProfile(base), S_OK);
}

DATE Profile::seriesStart() {
  // Uses the same offset and time as series(), so both name the same start. From "20260128T093000"
  // the pieces read 2026, 01 and 28.
  const std::string text = icalLocal(-36, 9, 30);
  return localDate(std::stoi(text.substr(0, 4)), std::stoi(text.substr(4, 2)),
                   std::stoi(text.substr(6, 2)), 9, 30);
}

// Creates a COM object, so COM must be initialised on the calling thread first. A failed assertion
// leaves this function but does not stop the test that called it.
void setPimSetting(const std::string& attribute, const std::string& value) {
  IPropertiesPtr properties;
  ASSERT_EQ(properties.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(properties->setAttributeByPath("pim", attribute, value), S_OK);
  ASSERT_EQ(properties->save(), S_OK);
}

// Created without taking ownership: the name exists as long as a handle is open, which is what
// makes it visible to other processes.
TrayMutex::TrayMutex() : mutex_(CreateMutexW(nullptr, FALSE, "Global\\QOR_Lumora_UI_Running")) {}

TrayMutex::~TrayMutex() {
  if (mutex_) CloseHandle(mutex_);
}

HRESULT CTestPimStore::insert(BSTR itemID, LONG itemType, DATE itemDate, BSTR itemVersion) {
  // Calls from the session may arrive on another thread than the one that reads the list.
  std::lock_guard<std::mutex> hold(lock_);
  inserts_.push_back({itemID, itemType, itemDate, itemVersion});
  return S_OK;
}

std::vector<CTestPimStore::Insert> CTestPimStore::inserts() {
  std::lock_guard<std::mutex> hold(lock_);
  // Returns a copy made under the lock, so the caller can walk it while further inserts arrive.
  return inserts_;
}

std::map<long, std::vector<CTestPimStore::Insert>> CTestPimStore::byType() {
  std::map<long, std::vector<Insert>> out;
  // Walks a copy, so the lock is not held here. A type without items has no entry in the map,
  // which matters when maps are compared.
  for (const Insert& i : inserts()) out[i.type].push_back(i);
  return out;
}

IPimStorePtr newStore(CComObject<CTestPimStore>** store) {
  EXPECT_EQ(CComObject<CTestPimStore>::CreateInstance(store), S_OK);
  // A new CComObject starts with no references, and this pointer takes the first. The raw pointer
  // given back through `store` stays valid only while some reference is held.
  return IPimStorePtr(static_cast<IPimStore*>(*store));
}

std::string dateText(DATE date) {
  SYSTEMTIME st{};
  VariantTimeToSystemTime(date, &st);
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u", st.wYear, st.wMonth, st.wDay,
                st.wHour, st.wMinute);
  return text;
}

// Takes the fields as they stand, with no zone conversion and zero seconds. If the conversion
// refuses them, the result stays 0, which is 30 December 1899.
DATE localDate(int year, int month, int day, int hour, int minute) {
  SYSTEMTIME st{};
  st.wYear = WORD(year);
  st.wMonth = WORD(month);
  st.wDay = WORD(day);
  st.wHour = WORD(hour);
  st.wMinute = WORD(minute);
  DATE date = 0;
  SystemTimeToVariantTime(&st, &date);
  return date;
}

LogCursor::LogCursor() : path_(getDefaultLogDirectory() + "/qorPim.log") {
  std::error_code ec;
  const auto size = fs::file_size(path_, ec);
  // With no log file yet, the cursor stands at 0 and everything written later counts as new.
  offset_ = ec ? 0 : size_t(size);
}

std::string LogCursor::text() const {
  std::string all;
  std::error_code ec;
  if (fs::exists(path_, ec)) all = bustest::readFile(path_);
  // A file no longer than the offset gives an empty text; this also keeps substr within its range.
  return all.size() > offset_ ? all.substr(offset_) : std::string();
}

// Reads the log again about every 20 ms and looks before it checks the deadline, so even a timeout
// of 0 gets one look. The steady clock keeps changes of the system time out of the wait.
bool LogCursor::waitFor(const std::string& needle, int timeoutMs) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (text().find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace pimtest
