// The PIM road from a calendar file in the profile's Calendar folder to the
// session's listing: every occurrence libical's own iterator gives the same
// file, in local time; a series the pattern cannot hold is listed at its
// start with a line in the log; an item's own hostile time zone is never
// expanded.
#include "pim_support.h"

#include "platform/com/testing/bustest.h"
#include "platform/mail/testing/mailfixture.h"
#include "runtime/datetime.h"

#include <gtest/gtest.h>
#include <libical/ical.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

// Its own program: beside the session tests' files its listings came back incomplete.
namespace roadtest {

using pimtest::CTestPimStore;
namespace fs = std::filesystem;
using Dates = std::vector<std::string>;

// Evaluated while the program's statics are initialized, before the first test runs; only the call
// matters, not the value.
const bool session [[maybe_unused]] = pimtest::addSession();

// The zone in which expected dates are printed, and the one a start without a zone is taken to be
// in.
constexpr char kMachineZone[] = "Europe/Berlin";

// New York changes its clocks on other Sundays than Berlin, so for some weeks a year the two are
// five hours apart and not six. The row of 80 occurrences runs from 24 February to 28 November
// 2025 and crosses all four changes.
const char kNewYork[] =
    "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:20070311T020000\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\nTZNAME:EDT\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nDTSTART:20071104T020000\r\nTZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\nTZNAME:EST\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
const char kBerlin[] =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:19810329T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nTZNAME:CEST\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nDTSTART:19961027T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nTZNAME:CET\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

// Berlin's rules under a name of another system.
const char kWesternEurope[] =
    "BEGIN:VTIMEZONE\r\nTZID:W. Europe Standard Time\r\n"
    "BEGIN:STANDARD\r\nDTSTART:16011028T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
    "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:16010325T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";

// The system's name of the zones the files define under other names.
std::string systemName(const std::string& tzid) {
  // Other names pass unchanged, also the empty one, which libicalRoad later turns into the
  // machine's zone.
  return tzid == "W. Europe Standard Time" ? "Europe/Berlin" : tzid;
}

// `start` is appended directly to DTSTART, so it begins with its own delimiter, as in
// ":20250106T090000" or ";VALUE=DATE:20250106". `extra` must be empty or whole lines that end in
// CRLF.
std::string calendarOf(const std::string& zones, const std::string& start, const std::string& rule,
                       const std::string& extra = "") {
  return std::string(mailtest::kCalendarHead) + zones +
         "BEGIN:VEVENT\r\nUID:road@lumora.test\r\nDTSTAMP:20250101T000000Z\r\nSUMMARY:Road series\r\n"
         "DTSTART" + start + "\r\nRRULE:" + rule + "\r\n" + extra +
         "LAST-MODIFIED:20250101T000000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// ---- the oracle: libical's iterator, and the C library's zones for local time

// Civil times of a zone and instants, through TZ; the machine's zone after.
struct Zones {
  // mktime reads the civil time in whatever zone TZ names, so the zone is switched, the instant
  // taken, and the machine's zone put back. This changes the environment of the whole process and
  // does not suit concurrent threads.
  static time_t instant(const std::string& zone, const icaltimetype& civil) {
    setenv("TZ", zone.c_str(), 1);
    tzset();
    struct tm t {};
    t.tm_year = civil.year - 1900;
    t.tm_mon = civil.month - 1;
    t.tm_mday = civil.day;
    t.tm_hour = civil.is_date ? 0 : civil.hour;
    t.tm_min = civil.is_date ? 0 : civil.minute;
    // A negative flag leaves it to the C library to decide whether daylight time applies on that
    // date.
    t.tm_isdst = -1;
    const time_t at = mktime(&t);
    setenv("TZ", kMachineZone, 1);
    tzset();
    return at;
  }
  static icaltimetype civil(const std::string& zone, time_t at) {
    setenv("TZ", zone.c_str(), 1);
    // localtime_r is not required to look at TZ again by itself, hence the explicit tzset.
    tzset();
    struct tm t {};
    localtime_r(&at, &t);
    setenv("TZ", kMachineZone, 1);
    tzset();
    // Starting from the null time leaves the result without a zone and not marked as a date.
    icaltimetype c = icaltime_null_time();
    c.year = t.tm_year + 1900, c.month = t.tm_mon + 1, c.day = t.tm_mday, c.hour = t.tm_hour, c.minute = t.tm_min;
    return c;
  }
};

// Times in UTC, floating times and plain dates carry no TZID and give the empty string.
std::string tzidOf(icalproperty* p) {
  icalparameter* tzid = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER);
  return tzid ? icalparameter_get_tzid(tzid) : "";
}

// A property's time as a civil time of the series' zone.
icaltimetype seriesCivil(const icaltimetype& t, const std::string& tzid, const std::string& zone) {
  // The zone is cleared on the copy while the tests below still look at `t`. Dates and floating
  // times come back as they are, and so do times already in the series' zone.
  icaltimetype c = t;
  c.zone = nullptr;
  if (t.is_date) return c;
  // The exclusion 20250109T083000Z in a Berlin series becomes 09:30 here, which is the key of that
  // day's occurrence.
  if (icaltime_is_utc(t)) return Zones::civil(zone, icaltime_as_timet(c));
  if (!tzid.empty() && tzid != zone) return Zones::civil(zone, Zones::instant(tzid, c));
  return c;
}

// Fixed width makes text order the same as time order: 6 January 2025 at 09:30 gives
// "202501060930". An all-day date gets 0000 for its time.
std::string key(const icaltimetype& c) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d", c.year, c.month, c.day, c.is_date ? 0 : c.hour,
                c.is_date ? 0 : c.minute);
  return text;
}

// Every occurrence of the file's series by libical's iterator, RDATEs added and
// EXDATEs taken out, as local "YYYY-MM-DD hh:mm".
Dates libicalRoad(const std::string& text) {
  icalcomponent* calendar = icalparser_parse_string(text.c_str());
  icalcomponent* event = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT);
  icalproperty* dtstart = icalcomponent_get_first_property(event, ICAL_DTSTART_PROPERTY);
  const icaltimetype start = icalproperty_get_dtstart(dtstart);
  std::string zone = systemName(tzidOf(dtstart));
  if (icaltime_is_utc(start)) zone = "UTC";
  // Floating and all-day starts have no zone of their own and count as local time.
  if (zone.empty()) zone = kMachineZone;
  icalrecurrencetype rule = icalproperty_get_rrule(icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY));
  // The iterator runs on civil times, so UNTIL has to be one too. 20250110T083000Z becomes 09:30
  // in Berlin, and the occurrence at exactly that time stays in.
  if (!icaltime_is_null_time(rule.until)) rule.until = seriesCivil(rule.until, "", zone);
  icaltimetype floatingStart = start;
  // Without a zone the iterator repeats the wall-clock time, and the offset is applied only in the
  // conversion at the end.
  floatingStart.zone = nullptr;
  // Keyed by civil time, so an added date that falls on an occurrence is listed once, and an
  // exclusion finds its occurrence by key.
  std::map<std::string, icaltimetype> set;
  icalrecur_iterator* it = icalrecur_iterator_new(rule, floatingStart);
  // The size limit ends the loop for a rule with neither COUNT nor UNTIL.
  for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t) && set.size() < 2000;
       t = icalrecur_iterator_next(it))
    set[key(t)] = t;
  icalrecur_iterator_free(it);
  for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_RDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(event, ICAL_RDATE_PROPERTY)) {
    const icaltimetype c = seriesCivil(icalproperty_get_rdate(p).time, systemName(tzidOf(p)), zone);
    set[key(c)] = c;
  }
  // Exclusions come after the added dates and so win over them. Only an exact time removes
  // anything: in the "excluded dates" row 10:00 on 8 January misses the 09:30 occurrence, and 6, 8
  // and 10 January remain.
  for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_EXDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(event, ICAL_EXDATE_PROPERTY))
    set.erase(key(seriesCivil(icalproperty_get_exdate(p), systemName(tzidOf(p)), zone)));
  // The set holds plain values without zone pointers, so it can outlive the calendar.
  icalcomponent_free(calendar);
  Dates local;
  for (const auto& [k, c] : set) {
    const icaltimetype l = Zones::civil(kMachineZone, Zones::instant(zone, c));
    char line[32];
    std::snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d", l.year, l.month, l.day, l.hour, l.minute);
    local.push_back(line);
  }
  // The map is in the order of the series' zone. Sorting the local texts gives the same order that
  // listNew uses.
  std::sort(local.begin(), local.end());
  return local;
}

// ---- the road

class RoadTest : public ::testing::Test {
 protected:
  // The profile and its settings are written before the session is created. The first listing then
  // records the items already there, so that listNew can leave them out.
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    pimtest::Profile::write();
    pimtest::setPimSetting("recurring-events", "true");
    pimtest::setPimSetting("recurring-cutoff", "30");
    session_.CreateInstance("QORPimSession.OutlookSession", nullptr, CLSCTX_LOCAL_SERVER);
    ASSERT_TRUE(session_);
    for (const auto& insert : list()) known_.insert(entryOf(insert.id));
  }
  void TearDown() override {
    // The interface pointer is released while COM is still initialized in this thread.
    session_ = nullptr;
    CoUninitialize();
  }

  // Cuts the id at the first ';' or '|', so all occurrences of one series share an entry. An id
  // with neither mark is returned whole.
  static std::string entryOf(const std::string& id) { return id.substr(0, id.find_first_of(";|")); }

  std::vector<CTestPimStore::Insert> list() {
    CComObject<CTestPimStore>* store = nullptr;
    IPimStorePtr storePtr = pimtest::newStore(&store);
    VARIANT_BOOL completed = VARIANT_FALSE;
    EXPECT_EQ(session_->getItemIDs(storePtr, 2, &completed), S_OK);
    // A listing that did not complete would be compared as if it were whole, so this is checked in
    // each call.
    EXPECT_EQ(completed, VARIANT_TRUE);
    return store->inserts();
  }

  // The dates listed of the items not in the profile before; `plain` counts
  // those listed as single appointments.
  Dates listNew(int* plain = nullptr) {
    Dates dates;
    for (const auto& insert : list()) {
      if (known_.count(entryOf(insert.id))) continue;
      // An id without ';' is taken for a single appointment. The count tells a series listed
      // through its recurrence from one that fell back to its start, even when the dates agree.
      if (plain && insert.id.find(';') == std::string::npos) ++*plain;
      dates.push_back(pimtest::dateText(insert.date));
    }
    std::sort(dates.begin(), dates.end());
    return dates;
  }

  static std::string file(const std::string& name) { return pimtest::Profile::root() + "/Calendar/" + name; }

  pimtest::TrayMutex tray_;
  IPimSessionPtr session_;
  std::set<std::string> known_;
};

// Compares the session's listing with the list libical computes from the same text, row by row.
TEST_F(RoadTest, EverySeriesListsLibicalsOccurrencesInLocalTime) {
  // Some rows differ in one detail only. Every two weeks on Monday and Sunday gives 6, 12, 20 and
  // 26 January with weeks from Monday, but 6, 19 and 20 January, then 2 February, with WKST=SU.
  // The UTC row recurs on Mondays at 23:30, which is Tuesday 00:30 in Berlin.
  const struct {
    const char* name;
    std::string text;
  } rows[] = {
      {"daily", calendarOf(kBerlin, ";TZID=Europe/Berlin:20250106T093000", "FREQ=DAILY;INTERVAL=2;COUNT=5")},
      {"weekly every two weeks from Monday",
       calendarOf("", ":20250106T090000", "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,SU;COUNT=4")},
      {"weekly every two weeks from Sunday",
       calendarOf("", ":20250106T090000", "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,SU;WKST=SU;COUNT=6")},
      {"weekly, UTC across midnight", calendarOf("", ":20250106T233000Z", "FREQ=WEEKLY;BYDAY=MO;COUNT=3")},
      {"every weekend day", calendarOf("", ":20250104T100000", "FREQ=DAILY;BYDAY=SA,SU;COUNT=6")},
      {"monthly on the 31st", calendarOf(kBerlin, ";TZID=Europe/Berlin:20250131T093000", "FREQ=MONTHLY;COUNT=4")},
      {"monthly, the last day", calendarOf("", ":20250131T093000", "FREQ=MONTHLY;BYMONTHDAY=-1;COUNT=4")},
      {"monthly, a start that is no occurrence",
       calendarOf("", ":20250110T120000", "FREQ=MONTHLY;BYMONTHDAY=15;COUNT=3")},
      {"monthly, second Tuesday", calendarOf("", ":20250114T100000", "FREQ=MONTHLY;BYDAY=2TU;COUNT=5")},
      {"monthly, last weekday", calendarOf("", ":20250131T100000", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;COUNT=5")},
      {"monthly, every Monday", calendarOf("", ":20250106T100000", "FREQ=MONTHLY;BYDAY=MO;COUNT=6")},
      {"yearly, last Sunday of March", calendarOf("", ":20240331T110000", "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;COUNT=3")},
      {"yearly on 29 February", calendarOf("", ":20200229T100000", "FREQ=YEARLY;UNTIL=20250301T000000Z")},
      {"yearly, a month day without a month", calendarOf("", ":20240110T080000", "FREQ=YEARLY;BYMONTHDAY=20;COUNT=2")},
      {"an occurrence at UNTIL",
       calendarOf(kBerlin, ";TZID=Europe/Berlin:20250106T093000", "FREQ=DAILY;UNTIL=20250110T083000Z")},
      {"excluded dates",
       calendarOf(kBerlin, ";TZID=Europe/Berlin:20250106T093000", "FREQ=DAILY;COUNT=5",
                  "EXDATE;TZID=Europe/Berlin:20250107T093000\r\nEXDATE;TZID=Europe/Berlin:20250108T100000\r\n"
                  "EXDATE:20250109T083000Z\r\n")},
      {"added dates", calendarOf("", ":20250106T090000", "FREQ=WEEKLY;COUNT=2", "RDATE:20250108T090000\r\n")},
      {"all day", calendarOf("", ";VALUE=DATE:20250106", "FREQ=WEEKLY;COUNT=3")},
      {"New York across both changes of both zones",
       calendarOf(kNewYork, ";TZID=America/New_York:20250224T090000", "FREQ=WEEKLY;BYDAY=MO,FR;COUNT=80")},
      {"a zone no system knows by name",
       calendarOf(kWesternEurope, ";TZID=W. Europe Standard Time:20250320T093000", "FREQ=WEEKLY;BYDAY=TH;COUNT=6")},
      {"a start in the spring-forward gap",
       calendarOf(kBerlin, ";TZID=Europe/Berlin:20250329T023000", "FREQ=DAILY;COUNT=3")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row overwrites the same file, so the previous row's series is gone from the next
    // listing.
    mailtest::ProfileFixture::write(file("road.ics"), row.text);
    const Dates expected = libicalRoad(row.text);
    // Two empty lists would compare equal, so a row for which libical finds nothing must fail
    // here.
    ASSERT_FALSE(expected.empty());
    int plain = 0;
    EXPECT_EQ(listNew(&plain), expected);
    EXPECT_EQ(plain, 0);
  }
}

// A series the pattern cannot hold is listed at its start, with the rule in the log.
TEST_F(RoadTest, ARefusedSeriesIsItsFirstOccurrenceAndALogLine) {
  const pimtest::LogCursor log;
  // Two numbered weekdays in one month, the first Monday and the first Friday. 6 January 2025 is
  // that first Monday, so the single date expected is also the series' start.
  mailtest::ProfileFixture::write(file("refused.ics"),
                                  calendarOf("", ":20250106T090000", "FREQ=MONTHLY;BYDAY=1MO,1FR;COUNT=4"));
  int plain = 0;
  EXPECT_EQ(listNew(&plain), Dates{"2025-01-06 09:00"});
  EXPECT_EQ(plain, 1);
  // The line is waited for because the session writes it from its own process.
  EXPECT_TRUE(log.waitFor("Series \"Road series\" shown at its first occurrence only: RRULE:FREQ=MONTHLY", 5000))
      << log.text();
}

// A file's own zone of minutely rules is never expanded: its items are read
// in the system's zone of their TZID, or in local time, at once and in little memory.
TEST_F(RoadTest, AnItemsMinutelyZoneIsNotExpanded) {
  // Both rules fire every minute from 1970, half a minute apart. Expanding just one of them up to
  // 2025 would give about 29 million changes.
  auto hostileZone = [](const std::string& tzid) {
    return "BEGIN:VTIMEZONE\r\nTZID:" + tzid +
           "\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
           "RRULE:FREQ=MINUTELY\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:19700101T000030\r\n"
           "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nRRULE:FREQ=MINUTELY\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
  };
  // LAST-MODIFIED names the zone as well as DTSTART, so reading either time meets it. `rule` is
  // empty or a whole line that ends in CRLF, and the TZID in the UID keeps the two items apart.
  auto single = [](const std::string& zone, const std::string& tzid, const std::string& rule) {
    return std::string(mailtest::kCalendarHead) + zone + "BEGIN:VEVENT\r\nUID:" + tzid +
           "@lumora.test\r\nDTSTAMP:20250101T000000Z\r\nDTSTART;TZID=" + tzid + ":20250601T120000\r\n" +
           rule + "SUMMARY:Hostile\r\nLAST-MODIFIED;TZID=" + tzid + ":20250101T000000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  // One zone has a name the system does not know; the other puts the same minutely rules under a
  // name it does know.
  mailtest::ProfileFixture::write(file("hostile1.ics"), single(hostileZone("Hostile/Minutes"), "Hostile/Minutes", ""));
  mailtest::ProfileFixture::write(file("hostile2.ics"),
                                  single(hostileZone("America/New_York"), "America/New_York", "RRULE:FREQ=DAILY;COUNT=2\r\n"));
  const auto begun = std::chrono::steady_clock::now();
  const Dates listed = listNew();
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  // Local time for the zone no system knows; New York's own for the other.
  EXPECT_EQ(listed, (Dates{"2025-06-01 12:00", "2025-06-01 18:00", "2025-06-02 18:00"}));
  EXPECT_LT(seconds, 20.0);
  // The session runs as a local server, so its memory is read from that process and not from the
  // test's own.
  const pid_t pid = pimtest::serverPid(session_);
  ASSERT_GT(pid, 0);
  const std::string status = pimtest::readFile("/proc/" + std::to_string(pid) + "/status");
  // VmHWM is the peak resident size, so memory that was used for a moment and freed again still
  // counts.
  const size_t at = status.find("VmHWM:");
  ASSERT_NE(at, std::string::npos);
  // Skips the six characters of the label; stol then passes over the blanks and stops at the unit.
  // The limit is 200 MiB, expressed in kB.
  EXPECT_LT(std::stol(status.substr(at + 6)), 200L * 1024) << "kB at the session's peak";
}

}  // namespace roadtest
