// iCalendar events through the pattern encoder and the pattern reader, and
// the iterator's dates beside libical's own expansion of the same rules.
#include "recurrence_support.h"

#include "platform/mail/mapi.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

using namespace recurtest;

namespace {

using Dates = std::vector<std::string>;

// Each event text must bring its own closing CRLF, since END:VCALENDAR follows it directly;
// several events, such as a series and its override, are passed as one joined string.
std::string calendar(const std::string& events) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brevimark//Lumora tests//EN\r\n" + events +
         "END:VCALENDAR\r\n";
}

// The extra text lands between RRULE and END:VEVENT, so it has to be whole lines that end in CRLF.
// The fixed UID ties an override written out by hand in a test to the series made here.
std::string event(const std::string& start, const std::string& rule, const std::string& extra = "",
                  const std::string& summary = "Meeting") {
  return "BEGIN:VEVENT\r\nUID:series@lumora.test\r\nSUMMARY:" + summary + "\r\nDTSTART:" + start +
         "\r\nRRULE:" + rule + "\r\n" + extra + "END:VEVENT\r\n";
}

struct Loaded {
  mapi::RecurrencePattern pattern;
  CRecurrence recurrence;
};

// Parses the text, encodes the component and fills the recurrence from the pattern alone, which is
// why the component can be freed before the reading. The checks are EXPECTs because a function
// with a return value cannot use ASSERT: a failed encoding is reported with its text and the load
// goes on.
std::unique_ptr<Loaded> load(const std::string& text) {
  auto loaded = std::make_unique<Loaded>();
  icalcomponent* component = icalparser_parse_string(text.c_str());
  EXPECT_NE(component, nullptr);
  EXPECT_EQ(mapi::encodeRecurrencePattern(component, loaded->pattern), S_OK) << text;
  icalcomponent_free(component);
  const mapi::RecurrencePattern& p = loaded->pattern;
  loaded->recurrence.setTimeZone(p.timeZone);
  loaded->recurrence.readPattern(p.state, p.start, p.rangeStart, p.rangeEnd, p.subject,
                                 p.changedStarts);
  return loaded;
}

std::string describe(CRecurrence& recurrence) {
  std::ostringstream out;
  recurrence.describe(out);
  return out.str();
}

class RoundTrip : public ::testing::Test {
 protected:
  // A member, so the zone is set before each test body and lasts as long as it. With UTC as the
  // local zone, the Z times of the rules read the same in the expected dates.
  ScopedZone zone_{"UTC"};
};

TEST_F(RoundTrip, BiweeklyTuesdayThursdayWithAnExcludedDay) {
  // 4 May 2004 is a Tuesday, so the weeks that count are those of 4 and 18 May and of 1, 15 and 29
  // June. The EXDATE takes out 18 May but leaves its Thursday, the 20th; the Thursday after 29
  // June is 1 July, past UNTIL. Nine dates less one make eight.
  auto loaded = load(calendar(event("20040504T093000Z",
                                    "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH;UNTIL=20040629T235959Z",
                                    "EXDATE:20040518T093000Z\r\n", "Team meeting")));
  EXPECT_EQ(describe(loaded->recurrence),
            "{ at 09:30 every 2 weeks on Tuesday Thursday starting 05/04/2004 ending 06/29/2004 "
            "except on 05/18/2004 }");
  EXPECT_EQ(loaded->recurrence.getTitle(), "Team meeting");
  EXPECT_EQ(occurrences(loaded->recurrence),
            (Dates{"05/04/2004 09:30", "05/06/2004 09:30", "05/20/2004 09:30", "06/01/2004 09:30",
                   "06/03/2004 09:30", "06/15/2004 09:30", "06/17/2004 09:30", "06/29/2004 09:30"}));
}

TEST_F(RoundTrip, Series) {
  // 7 May 2004 is a Friday, so the weekday rule goes on at Monday the 10th; 29 February skips the
  // years without one; the override replaces the second of its four dates instead of adding a
  // fifth.
  const struct {
    const char* name;
    std::string text;
    Dates expected;
  } cases[] = {
      {"every weekday", calendar(event("20040507T081500Z", "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR;COUNT=7")),
       {"05/07/2004 08:15", "05/10/2004 08:15", "05/11/2004 08:15", "05/12/2004 08:15",
        "05/13/2004 08:15", "05/14/2004 08:15", "05/17/2004 08:15"}},
      {"last Friday every 3 months",
       calendar(event("20040130T160000Z", "FREQ=MONTHLY;INTERVAL=3;BYDAY=-1FR;COUNT=4")),
       {"01/30/2004 16:00", "04/30/2004 16:00", "07/30/2004 16:00", "10/29/2004 16:00"}},
      {"yearly on 29 February", calendar(event("20040229T100000Z", "FREQ=YEARLY;UNTIL=20120301T000000Z")),
       {"02/29/2004 10:00", "02/29/2008 10:00", "02/29/2012 10:00"}},
      {"ten daily occurrences", calendar(event("20040503T070000Z", "FREQ=DAILY;COUNT=10")),
       {"05/03/2004 07:00", "05/04/2004 07:00", "05/05/2004 07:00", "05/06/2004 07:00",
        "05/07/2004 07:00", "05/08/2004 07:00", "05/09/2004 07:00", "05/10/2004 07:00",
        "05/11/2004 07:00", "05/12/2004 07:00"}},
      {"an override moved to 14:15",
       calendar(event("20040503T093000Z", "FREQ=WEEKLY;BYDAY=MO;COUNT=4") +
                "BEGIN:VEVENT\r\nUID:series@lumora.test\r\nSUMMARY:Meeting\r\n"
                "RECURRENCE-ID:20040510T093000Z\r\nDTSTART:20040510T141500Z\r\nEND:VEVENT\r\n"),
       {"05/03/2004 09:30", "05/10/2004 14:15", "05/17/2004 09:30", "05/24/2004 09:30"}},
      {"monthly on the 15th", calendar(event("20040115T120000Z", "FREQ=MONTHLY;BYMONTHDAY=15;COUNT=3")),
       {"01/15/2004 12:00", "02/15/2004 12:00", "03/15/2004 12:00"}},
      {"yearly on the last Monday of May",
       calendar(event("20040531T090000Z", "FREQ=YEARLY;BYMONTH=5;BYDAY=-1MO;COUNT=3")),
       {"05/31/2004 09:00", "05/30/2005 09:00", "05/29/2006 09:00"}},
  };
  for (const auto& c : cases) EXPECT_EQ(occurrences(load(c.text)->recurrence), c.expected) << c.name;
}

TEST_F(RoundTrip, ASeriesWithoutEndRunsToTheCap) {
  auto loaded = load(calendar(event("20040503T093000Z", "FREQ=WEEKLY;BYDAY=MO")));
  // With neither COUNT nor UNTIL the end date is null, and the walk has to be stopped by a cap;
  // exactly 1000 dates show that it was neither cut short nor left running.
  EXPECT_TRUE(loaded->recurrence.getEndDate().isNull());
  EXPECT_EQ(occurrences(loaded->recurrence).size(), 1000u);
}

TEST(RoundTripZone, TimesWithAZoneBecomeLocalTime) {
  ScopedZone zone("Europe/Berlin");
  // 07:30 UTC is 09:30 in Berlin in summer; the override's 12:15 UTC is 14:15.
  auto loaded = load(calendar(
      event("20040503T073000Z", "FREQ=DAILY;COUNT=3", "EXDATE:20040504T073000Z\r\n") +
      "BEGIN:VEVENT\r\nUID:series@lumora.test\r\nRECURRENCE-ID:20040505T073000Z\r\n"
      "DTSTART:20040505T121500Z\r\nEND:VEVENT\r\n"));
  // COUNT=3 gives 3, 4 and 5 May; the EXDATE removes the 4th and the override moves the 5th, both
  // matched although they are written in UTC.
  EXPECT_EQ(occurrences(loaded->recurrence), (Dates{"05/03/2004 09:30", "05/05/2004 14:15"}));
  // The start date has no time of day: 570 minutes are the 09:30 added back, and 212134170 - 570 =
  // 212133600 is exactly 147315 days of 1440 minutes, the days from 1 January 1601 to 3 May 2004.
  EXPECT_EQ(ULONG(loaded->recurrence.getStartDate().toMinutes()) + 570, 212134170u);
}

// A series of another zone keeps that zone's hour in local time in every
// year up to where libical ends its expansions, the far ones too (the C
// library's zones as the oracle).
TEST(RoundTripZone, ASeriesOfAnotherZoneKeepsItsHourInEveryYear) {
  ScopedZone zone("Europe/Berlin");
  auto loaded = load(calendar(
      "BEGIN:VEVENT\r\nUID:ny@lumora.test\r\nDTSTART;TZID=America/New_York:20250704T233000\r\n"
      "RRULE:FREQ=YEARLY;COUNT=550\r\nEND:VEVENT\r\n"));
  EXPECT_EQ(loaded->pattern.timeZone, "America/New_York");
  Dates expected;
  // COUNT=550 from 2025 ends in 2574. 23:30 on 4 July 2025 in New York is 03:30 UTC and 05:30 in
  // Berlin on the 5th, so the expected day differs from the rule's.
  for (int year = 2025; year < 2025 + 550; ++year) {
    struct tm civil {};
    civil.tm_year = year - 1900, civil.tm_mon = 6, civil.tm_mday = 4, civil.tm_hour = 23, civil.tm_min = 30;
    // A negative tm_isdst lets mktime decide whether summer time holds. TZ has to be New York for
    // mktime and Berlin for localtime_r, with tzset after each change because localtime_r need not
    // read TZ itself; Berlin comes last, so it is also in force for the walk below.
    civil.tm_isdst = -1;
    setenv("TZ", "America/New_York", 1);
    tzset();
    const time_t at = mktime(&civil);
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    struct tm local {};
    localtime_r(&at, &local);
    expected.push_back(text(CMapiDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                          local.tm_min, 0)));
  }
  const Dates mine = occurrences(loaded->recurrence);
  // The length of the common start lets a failure name the first differing date instead of
  // printing 550 of them; the size check at the end catches surplus dates, which the common start
  // does not see.
  size_t same = 0;
  while (same < mine.size() && same < expected.size() && mine[same] == expected[same]) ++same;
  EXPECT_EQ(same, expected.size()) << (same < mine.size() ? mine[same] : "none") << " for "
                                   << (same < expected.size() ? expected[same] : "none");
  EXPECT_EQ(mine.size(), expected.size());
}

// ---- beside libical

Dates libicalDates(const std::string& rule, const std::string& start, size_t limit) {
  icalrecur_iterator* it =
      icalrecur_iterator_new(icalrecurrencetype_from_string(rule.c_str()), icaltime_from_string(start.c_str()));
  Dates dates;
  // The iterator gives a null time once the rule is exhausted; a rule without an end is held by
  // the limit.
  for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t) && dates.size() < limit;
       t = icalrecur_iterator_next(it))
    dates.push_back(text(CMapiDateTime(t.year, t.month, t.day, t.hour, t.minute, 0)));
  icalrecur_iterator_free(it);
  return dates;
}

Dates ours(const std::string& rule, const std::string& start) {
  return occurrences(load(calendar(event(start, rule)))->recurrence);
}

TEST(BesideLibical, AgreeOnEveryRuleThePatternHolds) {
  ScopedZone zone("UTC");
  // Rule and start, the start without a zone: libical gets it as it stands and ours gets a Z,
  // which under UTC names the same hour.
  const std::pair<const char*, const char*> rules[] = {
      {"FREQ=DAILY", "20040503T093000"},
      {"FREQ=DAILY;INTERVAL=3;COUNT=40", "20040503T093000"},
      {"FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR", "20040507T081500"},
      {"FREQ=DAILY;BYDAY=SA,SU;COUNT=30", "20040507T081500"},
      {"FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH;WKST=SU", "20040503T093000"},
      {"FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,WE;WKST=SU", "20040502T180000"},
      {"FREQ=WEEKLY;INTERVAL=3;BYDAY=TU,SA;UNTIL=20060101T000000", "20040504T093000"},
      // Weeks from WKST, Monday unless given.
      {"FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,SU", "20040503T093000"},
      {"FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,SU;WKST=SU", "20040503T093000"},
      {"FREQ=WEEKLY;INTERVAL=3;BYDAY=TU,FR;WKST=WE", "20040504T093000"},
      {"FREQ=WEEKLY", "20040503T093000"},
      {"FREQ=MONTHLY;BYDAY=2TU", "20040113T100000"},
      {"FREQ=MONTHLY;INTERVAL=3;BYDAY=-1FR", "20040130T160000"},
      {"FREQ=MONTHLY;BYDAY=FR;BYSETPOS=-1;COUNT=30", "20040130T160000"},
      {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=3", "20040105T160000"},
      {"FREQ=MONTHLY;BYDAY=MO;COUNT=20", "20040105T160000"},
      {"FREQ=MONTHLY;BYMONTHDAY=15", "20040115T120000"},
      {"FREQ=MONTHLY;INTERVAL=5;BYMONTHDAY=28", "20040128T120000"},
      // Months without the day have no occurrence; the start need not be one.
      {"FREQ=MONTHLY;BYMONTHDAY=31", "20040131T120000"},
      {"FREQ=MONTHLY;INTERVAL=2;COUNT=12", "20040130T120000"},
      {"FREQ=MONTHLY;BYMONTHDAY=15;COUNT=3", "20040110T120000"},
      {"FREQ=MONTHLY;BYMONTHDAY=-1", "20040131T120000"},
      // libical's expansion ends in the year 2582: yearly rules end before it.
      {"FREQ=YEARLY;BYMONTH=5;BYDAY=-1MO;COUNT=500", "20040531T090000"},
      {"FREQ=YEARLY;BYMONTH=11;BYDAY=4TH;UNTIL=25001231T000000", "20041125T170000"},
      {"FREQ=YEARLY;INTERVAL=2;COUNT=250", "20040310T080000"},
      {"FREQ=YEARLY;UNTIL=25001231T000000", "20040229T100000"},
      {"FREQ=YEARLY;BYMONTH=3;COUNT=100", "20040110T080000"},
      {"FREQ=YEARLY;BYMONTHDAY=20;COUNT=100", "20040110T080000"},
  };
  for (const auto& [rule, start] : rules) {
    const Dates mine = ours(rule, start + std::string("Z"));
    // An empty list would set libical's limit to zero, and the two would agree on nothing at all.
    ASSERT_FALSE(mine.empty()) << rule;
    const Dates theirs = libicalDates(rule, start, mine.size());
    size_t same = 0;
    while (same < mine.size() && same < theirs.size() && mine[same] == theirs[same]) ++same;
    EXPECT_EQ(mine, theirs) << rule << " first difference at " << same << " of " << mine.size() << "/" << theirs.size();
  }
}

}  // namespace
