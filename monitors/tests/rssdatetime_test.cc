// RSS dates: every reading of the grammar, the zones and the failures, as
// one table.
#include "monitors/qorFeeds/rssdatetime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Selects the CRSSDateTime entry point that read() calls for a row. The choice matters because the
// grammars differ: "2003-10-07" fails as kISO8601 for want of the T, while kAny reads it as
// midnight of that day.
enum Reading { kRFC822, kISO8601, kAny };

// One row of the table and one run of RSSDateTimeTest. The last two fields together give three
// outcomes: a time with an empty failure, null with a failure text, and null with an empty
// failure, which is how empty text reads.
struct Case {
  Reading reading;
  const char* text;
  // The UTC time "YYYY-MM-DD hh:mm:ss", or null for a failed reading.
  const char* utc;
  // The failure text of a failed reading ("" for none).
  const char* failure;
};

// Prints the fields just as the date holds them and converts no zone, so for a result of toLocal()
// the text is local time in spite of the name.
std::string utcText(const CRSSDateTime& date) {
  const SYSTEMTIME& st = date.getSystemTime();
  // Six 16-bit fields of at most five digits, five separators and the final null come to 36
  // characters, so even nonsense values are not cut short.
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay,
                st.wHour, st.wMinute, st.wSecond);
  return text;
}

// The default branch is what serves kAny. A new Reading without a case of its own would therefore
// go to fromAny unnoticed.
CRSSDateTime read(Reading reading, const std::string& text) {
  switch (reading) {
    case kRFC822: return CRSSDateTime::fromRFC822(text);
    case kISO8601: return CRSSDateTime::fromISO8601(text);
    default: return CRSSDateTime::fromAny(text);
  }
}

// An offset in the text is taken away to reach UTC: 10:00 at -0500 gives 15:00, and 23:30 at -0100
// on 31 December 2099 rolls over into 2100. ISO text without a zone counts as UTC. The letters
// follow RFC 822, where A is an hour behind UTC (10:00 A gives 11:00) and N an hour ahead. Tests
// are named by row position, so a row put in the middle renames those after it.
const Case kCases[] = {
    // Three spellings of one time.
    {kRFC822, "Tue, 07 Oct 2003 10:00:00 GMT", "2003-10-07 10:00:00", ""},
    {kRFC822, "7 Oct 2003 10:00 GMT", "2003-10-07 10:00:00", ""},
    {kRFC822, "07 Oct 03 10:00:00 +0000", "2003-10-07 10:00:00", ""},
    // Zones: numeric with and without colon, military, named.
    {kRFC822, "Tue, 07 Oct 2003 10:00:00 -0500", "2003-10-07 15:00:00", ""},
    {kRFC822, "Tue, 07 Oct 2003 10:00:00 -05:00", "2003-10-07 15:00:00", ""},
    {kRFC822, "Tue, 07 Oct 2003 10:00:00 N", "2003-10-07 09:00:00", ""},
    {kRFC822, "Tue, 07 Oct 2003 10:00:00 A", "2003-10-07 11:00:00", ""},
    {kRFC822, "Tue, 07 Oct 2003 10:00:00 M", "2003-10-07 22:00:00", ""},
    {kRFC822, "Tue, 07 Oct 2003 10:00:00 Y", "2003-10-06 22:00:00", ""},
    {kRFC822, "Tue, 07 Oct 2003 10:00:00 Z", "2003-10-07 10:00:00", ""},
    {kRFC822, "Tue, 07 Oct 2003 10:00:00 EDT", "2003-10-07 14:00:00", ""},
    {kRFC822, "Tue, 07 Oct 2003 10:00:00 NST", "2003-10-07 13:30:00", ""},
    {kRFC822, "Tue, 07 Oct 2003 10:00:00 AKST", "2003-10-07 19:00:00", ""},
    {kRFC822, "Tue, 07 Oct 2003 10:00:00 UT", "2003-10-07 10:00:00", ""},
    {kRFC822, "Thu, 31 Dec 2099 23:30:00 -0100", "2100-01-01 00:30:00", ""},
    // Two-digit years are this century.
    {kRFC822, "01 Jan 99 00:00 GMT", "2099-01-01 00:00:00", ""},
    // Grammar failures.
    {kRFC822, "Tue,07 Oct 2003 10:00:00 GMT", nullptr, "Missing required space after weekday"},
    {kRFC822, "Tue, Oct 2003 10:00:00 GMT", nullptr, "Missing required day"},
    {kRFC822, "Tue, 007 Oct 2003 10:00:00 GMT", nullptr, "Missing required space after day"},
    {kRFC822, "Tue, 07 oct 2003 10:00:00 GMT", nullptr, "oct is not a valid month"},
    {kRFC822, "Tue, 07 Oct2003 10:00:00 GMT", nullptr, "Missing required space after month"},
    {kRFC822, "Tue, 07 Oct 3 10:00:00 GMT", nullptr, "Missing required year"},
    {kRFC822, "Tue, 07 Oct 203 10:00:00 GMT", nullptr, "Year must be 2 or 4 digits"},
    {kRFC822, "Tue, 07 Oct 20031 10:00:00 GMT", nullptr, "Missing required space after year"},
    {kRFC822, "Tue, 07 Oct 2003 1:00:00 GMT", nullptr, "Missing required hour"},
    {kRFC822, "Tue, 07 Oct 2003 10.00 GMT", nullptr, "Missing required colon after hour"},
    {kRFC822, "Tue, 07 Oct 2003 10:0 GMT", nullptr, "Missing required minute"},
    {kRFC822, "Tue, 07 Oct 2003 10:00: GMT", nullptr, "Missing required second"},
    {kRFC822, "Tue, 07 Oct 2003 10:00:00", nullptr, "Missing required space after time"},
    {kRFC822, "Tue, 07 Oct 2003 10:00:00 ", nullptr, "Missing required time zone"},
    {kRFC822, "Tue, 07 Oct 2003 10:00:00 gmt", nullptr, "gmt is not a valid time zone"},
    {kRFC822, "Tue, 07 Oct 2003 10:00:00 GMT ", nullptr, "GMT  is not a valid time zone"},
    {kRFC822, "Tue, 07 Oct 2003 10:00:00 J", nullptr, "J is not a valid time zone"},
    {kRFC822, "Tue, 07 Oct 2003 10:00:00 z", nullptr, "z is not a valid time zone"},
    {kRFC822, "Tue, 07 Oct 2003 10:00:00 +5", nullptr, "Missing required time zone hour"},
    {kRFC822, "Tue, 07 Oct 2003 10:00:00 +05:0", nullptr, "Missing required time zone minute"},
    // Fits the grammar, names no real time: a failed reading, not an error.
    {kRFC822, "Sat, 30 Feb 2003 10:00:00 GMT", nullptr, "Invalid date"},
    {kRFC822, "Tue, 07 Oct 2003 25:00:00 GMT", nullptr, "Invalid date"},
    {kRFC822, "Tue, 07 Oct 2003 10:61:00 GMT", nullptr, "Invalid date"},
    {kRFC822, "31 Apr 2003 10:00 GMT", nullptr, "Invalid date"},
    {kRFC822, "00 Oct 2003 10:00 GMT", nullptr, "Invalid date"},

    {kISO8601, "2003-10-07T10:00:00Z", "2003-10-07 10:00:00", ""},
    {kISO8601, "2003-10-07T10:00:00", "2003-10-07 10:00:00", ""},
    {kISO8601, "2003-10-07T10:00:00.123456Z", "2003-10-07 10:00:00", ""},
    {kISO8601, "2003-10-07T10:00:00+02:00", "2003-10-07 08:00:00", ""},
    {kISO8601, "2003-10-07T10:00:00+0530", "2003-10-07 04:30:00", ""},
    {kISO8601, "2003-10-07T01:00:00+02:00", "2003-10-06 23:00:00", ""},
    {kISO8601, "2003-10-07T10:00:00-08:00", "2003-10-07 18:00:00", ""},
    {kISO8601, "03-10-07T10:00:00Z", nullptr, "Missing required year"},
    {kISO8601, "2003/10/07T10:00:00Z", nullptr, "Missing required dash after year"},
    {kISO8601, "2003-1-07T10:00:00Z", nullptr, "Missing required month"},
    {kISO8601, "2003-10/07T10:00:00Z", nullptr, "Missing required dash after month"},
    {kISO8601, "2003-10-7T10:00:00Z", nullptr, "Missing required day"},
    {kISO8601, "2003-10-07", nullptr, "Missing required T before time"},
    {kISO8601, "2003-10-07 10:00:00Z", nullptr, "Missing required T before time"},
    {kISO8601, "2003-10-07T1:00:00Z", nullptr, "Missing required hour"},
    {kISO8601, "2003-10-07T10-00:00Z", nullptr, "Missing required colon after hour"},
    {kISO8601, "2003-10-07T10:0:00Z", nullptr, "Missing required minute"},
    {kISO8601, "2003-10-07T10:00Z", nullptr, "Missing required colon after minute"},
    {kISO8601, "2003-10-07T10:00:0Z", nullptr, "Missing required second"},
    {kISO8601, "2003-10-07T10:00:00.", nullptr, "Missing required fractional second"},
    {kISO8601, "2003-10-07T10:00:00+05301", nullptr, "Invalid data at end of time zone: 1"},
    {kISO8601, "2003-10-07T10:00:00+05:30x", nullptr, "Invalid data at end of time zone: x"},
    {kISO8601, "2003-13-07T10:00:00Z", nullptr, "Invalid date"},
    {kISO8601, "2003-02-30T10:00:00Z", nullptr, "Invalid date"},
    {kISO8601, "2003-10-07T24:00:00Z", nullptr, "Invalid date"},

    // The any-format reading: RFC 822, ISO 8601, then the locale reading.
    {kAny, "Tue, 07 Oct 2003 10:00:00 GMT", "2003-10-07 10:00:00", ""},
    {kAny, "2003-10-07T10:00:00+02:00", "2003-10-07 08:00:00", ""},
    {kAny, "2003-10-07", "2003-10-07 00:00:00", ""},
    {kAny, "10/7/2003 10:30", "2003-10-07 10:30:00", ""},
    {kAny, "October 7, 2003", "2003-10-07 00:00:00", ""},
    {kAny, "yesterday", nullptr, "COleDateTime::ParseDateTime failed"},
    {kAny, "Sat, 30 Feb 2003 10:00:00 GMT", nullptr, "COleDateTime::ParseDateTime failed"},

    // Empty text: null without a failure, from every entry point.
    {kRFC822, "", nullptr, ""},
    {kISO8601, "", nullptr, ""},
    {kAny, "", nullptr, ""},
};

// Case holds bare pointers, which stay valid when gtest copies a row because they point to string
// literals.
class RSSDateTimeTest : public ::testing::TestWithParam<Case> {};

TEST_P(RSSDateTimeTest, Reads) {
  const Case& c = GetParam();
  // The test's name gives only a row number, so the text itself has to be put into the failure
  // message.
  SCOPED_TRACE(c.text);
  const CRSSDateTime date = read(c.reading, c.text);
  // A null utc marks a row that must not yield a time. In that case the time wrongly read is
  // printed.
  if (c.utc) {
    EXPECT_FALSE(date.isNull());
    EXPECT_EQ(utcText(date), c.utc);
  } else {
    EXPECT_TRUE(date.isNull()) << utcText(date);
  }
  // Checked for good rows as well: "10/7/2003 10:30" reaches the locale reading only after the two
  // stricter grammars have turned it down, and none of their failure text may remain on the
  // result.
  EXPECT_EQ(date.failure, c.failure);
}

INSTANTIATE_TEST_SUITE_P(Table, RSSDateTimeTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // Names are built from the index because gtest wants them unique and
                           // free of spaces and punctuation. The texts meet neither rule: the
                           // empty one alone occurs three times.
                           return "Row" + std::to_string(info.index);
                         });

// Calls the locale reading directly, which the table reaches only through fromAny.
TEST(RSSDateTime, LocaleReadingOfEmptyTextIsNullWithoutFailure) {
  const CRSSDateTime date = CRSSDateTime::fromLocaleText("");
  EXPECT_TRUE(date.isNull());
  EXPECT_EQ(date.failure, "");
}

// The minutes say how far a zone is ahead of UTC, the amount taken from the written time. EST is
// -300, so 10:00 EST becomes 10:00 plus five hours, 15:00 UTC. An empty zone is 0.
TEST(RSSDateTime, ZoneTableAndMilitaryLetters) {
  const struct {
    const char* zone;
    int minutes;
  } zones[] = {{"", 0},       {"UT", 0},     {"UTC", 0},    {"GMT", 0},     {"EST", -300},
               {"EDT", -240}, {"CST", -360}, {"CDT", -300}, {"MST", -420},  {"MDT", -360},
               {"PST", -480}, {"PDT", -420}, {"AKST", -540}, {"AKDT", -480}, {"HST", -600},
               {"NST", -210}, {"NDT", -150}, {"AST", -240}, {"ADT", -180},  {"A", -60},
               {"I", -540},   {"K", -600},   {"M", -720},   {"N", 60},      {"Y", 720},
               {"Z", 0},      {"+0130", 90}, {"-01:30", -90}};
  for (const auto& z : zones) EXPECT_EQ(CRSSDateTime::parseTimeZone(z.zone), z.minutes) << z.zone;
  // Zone names are case-sensitive, J belongs to no zone, and digits need a sign in front.
  for (const char* bad : {"J", "est", "Gmt", "XYZ", "1"}) {
    // The error is thrown as a plain std::string. EXPECT_THROW checks that type, so throwing an
    // exception class instead would fail here.
    EXPECT_THROW(CRSSDateTime::parseTimeZone(bad), std::string) << bad;
  }
}

// Two dates, one on each side of the end of daylight time, show that the offset is looked up for
// the date itself and not for today.
TEST(RSSDateTime, ToLocalFollowsTheTimeZone) {
  setenv("TZ", "America/New_York", 1);
  // The C library keeps the zone it last read, so tzset() must follow each change of TZ.
  tzset();
  // 7 October still has daylight time, four hours behind UTC: 14:00 becomes 10:00. 7 December is
  // five hours behind: 09:00.
  const CRSSDateTime summer = CRSSDateTime::fromRFC822("Tue, 07 Oct 2003 14:00:00 GMT").toLocal();
  const CRSSDateTime winter = CRSSDateTime::fromRFC822("Sun, 07 Dec 2003 14:00:00 GMT").toLocal();
  // Both conversions must be finished before TZ goes. The checks below only print stored fields,
  // so they no longer depend on the zone.
  unsetenv("TZ");
  tzset();
  EXPECT_EQ(utcText(summer), "2003-10-07 10:00:00");
  EXPECT_EQ(utcText(winter), "2003-12-07 09:00:00");
}

// The failure has to survive both the copy constructor and assignment, since the readers hand
// their result back by value and callers look at the failure afterwards.
TEST(RSSDateTime, CopiesKeepTheFailure) {
  const CRSSDateTime failed = CRSSDateTime::fromISO8601("2003-10-07");
  CRSSDateTime copy(failed);
  EXPECT_EQ(copy.failure, "Missing required T before time");
  CRSSDateTime assigned;
  // The target starts as a default date, so the failure found on it can only have come from the
  // assignment.
  assigned = failed;
  EXPECT_EQ(assigned.failure, "Missing required T before time");
}

}  // namespace
