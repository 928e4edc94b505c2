// Time and date: conversions across daylight-saving changes in named zones,
// the text forms, CMapiDateTime and the version checks.
#include "runtime/datetime.h"

#include "runtime/files.h"
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <sstream>

namespace {

// Puts the process into a tz-database zone for a scope.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    // The value is copied into a string, because the setenv below may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    // The C library keeps the zone it has read, so tzset makes it take up the new TZ at once.
    tzset();
  }
  ~ScopedZone() {
    // An unset TZ and an empty one mean different things to the C library; the optional keeps them
    // apart so that the old state returns exactly. TZ belongs to the process, so scopes must not
    // overlap between threads.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Month and day count from 1. Nothing is checked here, and the weekday and milliseconds are not
// set, so a test that depends on the weekday sets it itself.
SYSTEMTIME at(int y, int mo, int d, int h, int mi, int s = 0) {
  SYSTEMTIME st;
  st.wYear = WORD(y);
  st.wMonth = WORD(mo);
  st.wDay = WORD(d);
  st.wHour = WORD(h);
  st.wMinute = WORD(mi);
  st.wSecond = WORD(s);
  return st;
}

// Weekday and milliseconds are left out on purpose: a conversion may fill in the weekday, while
// the expected values from at() do not carry it.
std::string text(const SYSTEMTIME& st) {
  char out[64];
  std::snprintf(out, sizeof out, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay,
                st.wHour, st.wMinute, st.wSecond);
  return out;
}

FILETIME fileTime(const SYSTEMTIME& st) {
  FILETIME ft;
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
  return ft;
}

// Local wall-clock times on both sides of each change, and the UTC times
// they name (the offset of the local time's own date, not of today's).
struct ZoneCase {
  const char* zone;
  SYSTEMTIME local;
  SYSTEMTIME utc;
};
// In Berlin clocks jump from 02:00 to 03:00 on 31 March 2024: 01:30 is still UTC+1 and gives
// 00:30, while 03:30 is UTC+2 and gives 01:30. Skipped and repeated hours are left out, so every
// row can be converted in both directions. The last row also carries the five hours of New York
// winter time over the end of a year.
const ZoneCase kZoneCases[] = {
    {"Europe/Berlin", at(2024, 3, 31, 1, 30), at(2024, 3, 31, 0, 30)},
    {"Europe/Berlin", at(2024, 3, 31, 3, 30), at(2024, 3, 31, 1, 30)},
    {"Europe/Berlin", at(2024, 10, 27, 1, 30), at(2024, 10, 26, 23, 30)},
    {"Europe/Berlin", at(2024, 10, 27, 3, 30), at(2024, 10, 27, 2, 30)},
    {"Europe/Berlin", at(2003, 12, 15, 12, 0), at(2003, 12, 15, 11, 0)},
    {"Europe/Berlin", at(2003, 7, 15, 12, 0), at(2003, 7, 15, 10, 0)},
    {"America/New_York", at(2024, 3, 10, 1, 30), at(2024, 3, 10, 6, 30)},
    {"America/New_York", at(2024, 3, 10, 3, 30), at(2024, 3, 10, 7, 30)},
    {"America/New_York", at(2024, 11, 3, 0, 30), at(2024, 11, 3, 4, 30)},
    {"America/New_York", at(2024, 11, 3, 2, 30), at(2024, 11, 3, 7, 30)},
    {"America/New_York", at(2003, 12, 31, 23, 59, 59), at(2004, 1, 1, 4, 59, 59)},
};

TEST(CUtilities, LocalToUtcAcrossDaylightSavingChanges) {
  for (const auto& c : kZoneCases) {
    // The zone is set anew for each row and restored at the end of the loop body, so the order of
    // the rows does not matter.
    ScopedZone zone(c.zone);
    SYSTEMTIME utc;
    ASSERT_TRUE(CUtilities::LocalSystemTimeToSystemTime(c.local, utc)) << c.zone;
    EXPECT_EQ(text(utc), text(c.utc)) << c.zone << " " << text(c.local);

    // The file-time route is compared in ticks, which also catches a difference below one second
    // that text() would hide.
    FILETIME ft;
    ASSERT_TRUE(CUtilities::localToUtcFileTime(fileTime(c.local), ft));
    EXPECT_EQ(fileTimeTicks(ft), fileTimeTicks(fileTime(c.utc))) << c.zone << " " << text(c.local);

    // The way back takes its offset from the UTC moment, so a row fails here if the two directions
    // disagree about the side of the change.
    FILETIME back;
    ASSERT_TRUE(CUtilities::utcToLocalFileTime(fileTime(c.utc), back));
    EXPECT_EQ(fileTimeTicks(back), fileTimeTicks(fileTime(c.local))) << c.zone << " " << text(c.utc);
  }
}

TEST(CUtilities, AnAmbiguousLocalTimeNamesOneOfItsTwoMoments) {
  // At 02:30 on 27 October Berlin's clocks show the same time twice: at UTC+2 it is 00:30 UTC, and
  // an hour later at UTC+1 it is 01:30 UTC.
  const struct {
    const char* zone;
    SYSTEMTIME local, first, second;
  } cases[] = {
      {"Europe/Berlin", at(2024, 10, 27, 2, 30), at(2024, 10, 27, 0, 30), at(2024, 10, 27, 1, 30)},
      {"America/New_York", at(2024, 11, 3, 1, 30), at(2024, 11, 3, 5, 30), at(2024, 11, 3, 6, 30)},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.zone);
    SYSTEMTIME utc;
    ASSERT_TRUE(CUtilities::LocalSystemTimeToSystemTime(c.local, utc));
    // Either moment is accepted, since the local time alone cannot tell them apart. What must hold
    // is that the chosen one converts back to the same local time.
    EXPECT_TRUE(text(utc) == text(c.first) || text(utc) == text(c.second)) << c.zone << " " << text(utc);
    FILETIME back;
    ASSERT_TRUE(CUtilities::utcToLocalFileTime(fileTime(utc), back));
    EXPECT_EQ(fileTimeTicks(back), fileTimeTicks(fileTime(c.local))) << c.zone;
  }
}

TEST(CMapiDateTime, LocalAndUniversalConversionsFollowTheZone) {
  // The same table checks the class, so CMapiDateTime and CUtilities must agree on each change.
  for (const auto& c : kZoneCases) {
    ScopedZone zone(c.zone);
    EXPECT_EQ(text(CMapiDateTime(c.utc).toLocalTime().getSystemTime()), text(c.local)) << c.zone;
    EXPECT_EQ(text(CMapiDateTime(c.local).toUniversalTime().getSystemTime()), text(c.utc)) << c.zone;
  }
}

TEST(CUtilities, CurrentTimeDiffersByTheZoneOffset) {
  ScopedZone zone("America/New_York");
  const VARIANT local = CUtilities::getCurrentTime(true);
  const VARIANT utc = CUtilities::getCurrentTime(false);
  ASSERT_EQ(local.vt, VT_DATE);
  ASSERT_EQ(utc.vt, VT_DATE);
  const time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  // A VT_DATE counts days, so the difference times 86400 is in seconds. New York lies west of UTC,
  // which makes it -18000 in winter and -14400 in summer. The 2 s leave room for the clock moving
  // between the two readings.
  EXPECT_NEAR((local.date - utc.date) * 86400.0, double(tm.tm_gmtoff), 2.0);
}

TEST(CUtilities, DaysInMonthTable) {
  // Index 0 is no month and yields 32. February is 28 here, as the function is given no year and
  // cannot know a leap year.
  const int expected[] = {32, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int m = 0; m <= 12; ++m) EXPECT_EQ(CUtilities::getDaysInMonth(m), expected[m]) << m;
}

TEST(CUtilities, VersionChecksAnswerWindowsXpSp2) {
  EXPECT_FALSE(CUtilities::isWindows2000());
  EXPECT_TRUE(CUtilities::isWindows2000Family());
  EXPECT_TRUE(CUtilities::isWindowsXP());
  EXPECT_TRUE(CUtilities::isWindowsXPOr2003());

  using datetime_detail::versionMeets;
  // versionMeets takes the system's major and minor, then the wanted major with its operator and
  // the wanted minor with its operator. Both comparisons must hold: 6.1 fails on the major
  // although its minor fits, and 5.0 fails on the minor.
  constexpr int EQ = CUtilities::VER_EQUAL, GE = CUtilities::VER_GREATER_EQUAL;
  const struct {
    DWORD major, minor;
    bool xpOr2003;
  } systems[] = {{5, 0, false}, {5, 1, true}, {5, 2, true}, {6, 0, false}, {6, 1, false}, {4, 1, false}};
  for (const auto& s : systems)
    EXPECT_EQ(versionMeets(s.major, s.minor, 5, EQ, 1, GE), s.xpOr2003) << s.major << "." << s.minor;
  EXPECT_TRUE(versionMeets(6, 0, 5, CUtilities::VER_GREATER, 0, GE));
  // The minor comparison holds, 1 against 1, but 5 is not less than 5, so the result is false.
  EXPECT_FALSE(versionMeets(5, 1, 5, CUtilities::VER_LESS, 1, GE));
  EXPECT_TRUE(versionMeets(5, 1, 5, CUtilities::VER_LESS_EQUAL, 2, CUtilities::VER_LESS));
}

TEST(TimeText, NormalizeDaysAndMonths) {
  // UTC has no clock changes, so each day below has 24 hours. It also makes the last second of
  // 1969 exactly -1, which the exception case at the end needs.
  ScopedZone zone("UTC");
  // A field that cannot be read counts as zero: "x:4" becomes 00:04. A day past the end of its
  // month rolls over: February 2004 has 29 days, so the 30th becomes 1 March.
  const struct {
    const char* in;
    const char* out;
  } normalized[] = {
      {"2004/1/2 3:4:5", "2004/01/02 03:04:05"},
      {"2004/01/02", "2004/01/02 00:00:00"},
      {"2004/1/2 x:4", "2004/01/02 00:04:00"},
      {"2004/02/30 00:00:00", "2004/03/01 00:00:00"},
      {"999/12/31 23:59:59", "0999/12/31 23:59:59"},
  };
  for (const auto& c : normalized) EXPECT_EQ(normalizeTimeText(c.in), c.out) << c.in;

  // Only whole days count, cut towards zero: 36 hours give 1, and 36 hours backwards give -1, not
  // -2.
  EXPECT_EQ(daysBetween("2004/01/01 00:00:00", "2004/01/02 12:00:00"), 1);
  EXPECT_EQ(daysBetween("2004/01/02 12:00:00", "2004/01/01 00:00:00"), -1);
  EXPECT_EQ(daysBetween("2004/01/01 00:00:00", "2004/01/01 23:59:59"), 0);

  // Both end months count and the days play no part: December 2003 to January 2004 is 12 + (1 -
  // 12) + 1 = 2. Two dates in one month therefore give 1, and going back by one month gives 0.
  EXPECT_EQ(monthsBetween("2003/12/05 10:00:00", "2004/01/20 10:00:00"), 2);
  EXPECT_EQ(monthsBetween("2003/12/01 00:00:00", "2003/12/31 23:59:59"), 1);
  EXPECT_EQ(monthsBetween("2004/01/01 00:00:00", "2003/12/01 00:00:00"), 0);
  EXPECT_EQ(monthsBetween("2003/01/15 00:00:00", "2004/03/15 00:00:00"), 15);

  // The one second before 1970 is what mktime reports as its failure.
  try {
    parseTimeText("1969/12/31 23:59:59");
    ADD_FAILURE() << "no exception";
  } catch (const CAtlException& e) {
    EXPECT_EQ(HRESULT(e), E_INVALIDARG);
  }
}

TEST(TimeText, ReadsLocalTimeOfTheZone) {
  ScopedZone zone("Europe/Berlin");
  // A day over the spring change is 23 hours: no whole day.
  EXPECT_EQ(daysBetween("2024/03/30 12:00:00", "2024/03/31 12:00:00"), 0);
  // Berlin is still on summer time on 7 October, so 10:00 there is two hours ahead of UTC.
  EXPECT_EQ(parseTimeText("2003/10/07 10:00:00"), 1065513600);  // 08:00 UTC
  // The fraction and the offset after it are dropped and the rest is read as Berlin time. The "Z"
  // in the next check is ignored the same way, so the result is again 08:00 UTC.
  EXPECT_EQ(parseIsoTime("2003-10-07T10:00:00.123+05:30"), 1065513600) << "zone ignored";
  EXPECT_EQ(parseIsoTime("2003-10-07T10:00:00Z"), 1065513600);
  EXPECT_EQ(parseCTimeText("Tue Oct 07 10:00:00 2003"), 1065513600);
  EXPECT_EQ(parseCTimeText("Tue Oct  7 10:00:00 2003"), 1065513600) << "padding blanks";
  EXPECT_EQ(parseCTimeText("Tue Foo 07 10:00:00 2003"), parseTimeText("2004/01/07 10:00:00"))
      << "an unknown month counts as the one after December";

  const std::string now = currentTimeText();
  EXPECT_TRUE(std::regex_match(now, std::regex(R"((Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2} \d{4})")))
      << now;
  // The text holds local time in whole seconds; reading it back in the same zone must give the
  // present moment. The tolerance covers the cut fraction and a second that passes in between.
  EXPECT_NEAR(double(parseCTimeText(now)), double(time(nullptr)), 2.0);
}

TEST(TimeText, SetsFileTimesToTheMomentNamed) {
  ScopedZone zone("America/New_York");
  TempFolder folder;
  const std::string file = folder / "stub.qzm";
  writeFile(file, "x");
  // In October New York is at UTC-4, so 10:00 is 14:00 UTC. Both the access and the modification
  // time are set.
  ASSERT_TRUE(setFileTimeFromText(file, "2003/10/07 10:00:00"));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1065535200);  // 14:00 UTC
  EXPECT_EQ(st.st_atime, 1065535200);

  // In January the offset is UTC-5: 09:30 becomes 14:30 UTC, so the offset must come from the date
  // given and not from the previous call.
  ASSERT_TRUE(setFileTimeFromParts(file, 2024, 1, 15, 9, 30));
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1705329000);  // 14:30 UTC

  EXPECT_FALSE(setFileTime(folder / "missing", 0));
  EXPECT_FALSE(setFileTime(folder.path(), 0)) << "a folder is not a file";
}

class MapiDateTimeTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, and home_ is a member, so it exists before SetUp
  // reads XDG_DATA_HOME.
  void SetUp() override {
    debug_ = std::string(getenv("XDG_DATA_HOME")) + "/Brevimark/Lumora/Debug";
    createDirectories(debug_);
  }
  std::string log() const { return readFile(debug_ + "/MapiDateTime.log"); }

  ScopedHome home_;
  std::string debug_;
};

TEST_F(MapiDateTimeTest, MinutesSince1601) {
  const SYSTEMTIME epoch = CMapiDateTime(LONG(0)).getSystemTime();
  EXPECT_EQ(text(epoch), "1601-01-01 00:00:00");
  // Both ends of the non-negative range are covered. The largest LONG lies in the year 5684, so
  // the value must pass through without overflowing on the way.
  for (LONG n : {LONG(0), LONG(1), LONG(59), LONG(1440), LONG(211853340), LONG(2147483647)})
    EXPECT_EQ(CMapiDateTime(n).toMinutes(), n);
  EXPECT_EQ(CMapiDateTime(2003, 10, 7, 10, 30, 59).toMinutes(),
            CMapiDateTime(2003, 10, 7, 10, 30, 0).toMinutes())
      << "whole minutes, truncated";
  CMapiDateTime later;
  // One day and 61 minutes after the start of 1601 is 2 January, 01:01.
  later.fromMinutes(1440 + 61);
  EXPECT_EQ(text(later.getSystemTime()), "1601-01-02 01:01:00");
}

TEST_F(MapiDateTimeTest, PrintsDateAndTimeAsTheLocaleFormatterDoes) {
  // A time of midnight is not printed at all, and seconds appear only when they are not zero;
  // "00:00:09" shows that the seconds alone bring back the whole time. The last row takes its date
  // from another value and its time from 875 minutes, 14 * 60 + 35, so the 01:02:03 of that value
  // is dropped.
  const struct {
    CMapiDateTime value;
    const char* printed;
  } cases[] = {
      {CMapiDateTime(2004, 1, 2, 0, 0, 0), "01/02/2004"},
      {CMapiDateTime(2004, 1, 2, 13, 5, 0), "01/02/2004 13:05"},
      {CMapiDateTime(2004, 1, 2, 13, 5, 9), "01/02/2004 13:05:09"},
      {CMapiDateTime(2004, 12, 31, 0, 0, 9), "12/31/2004 00:00:09"},
      {CMapiDateTime(CMapiDateTime(2004, 2, 29, 1, 2, 3), 875), "02/29/2004 14:35"},
  };
  for (const auto& c : cases) {
    std::ostringstream s;
    c.value.print(s);
    EXPECT_EQ(s.str(), c.printed);
  }
}

TEST_F(MapiDateTimeTest, FailingConversionsAreLoggedAndThrown) {
  // Catches only an HRESULT thrown as such. A function that throws nothing yields S_OK, which
  // matches none of the expected codes, so a missing exception fails the check.
  auto thrown = [](auto f) -> HRESULT {
    try {
      f();
    } catch (HRESULT hr) {
      return hr;
    }
    return S_OK;
  };
  std::ostringstream sink;
  // The date and the time are formatted separately. 30 February fails in the date part; the next
  // value has a valid date and fails only at hour 25, which gives the second log entry its own
  // cause.
  EXPECT_EQ(thrown([&] { CMapiDateTime(2004, 2, 30, 0, 0, 0).print(sink); }),
            HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(thrown([&] { CMapiDateTime(2004, 2, 3, 25, 0, 0).print(sink); }),
            HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
  // A billion days lies far outside the dates a variant time can hold.
  EXPECT_EQ(thrown([] { CMapiDateTime d(1e9); }), E_FAIL);
  // A value that was never set has no month or day, so it cannot become a variant time.
  EXPECT_EQ(thrown([] { CMapiDateTime().toVariantTime(); }), E_FAIL);
  EXPECT_EQ(thrown([] { CMapiDateTime(2004, 13, 1, 0, 0, 0).toMinutes(); }),
            HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
  // All 64 bits set is above the largest file time that can be converted, so the constructor
  // itself throws.
  EXPECT_EQ(thrown([] { CMapiDateTime d(fileTimeFromTicks(~0ull)); }),
            HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));

  // Read only after all the failures above, each of which must have left its entry. Error 87 is
  // ERROR_INVALID_PARAMETER, the code that the matching exceptions carry.
  const std::string text = log();
  for (const char* entry : {"GetDateFormat failed, error = 87\n", "GetTimeFormat failed, error = 87\n",
                            "VariantTimeToSystemTime failed!\n", "SystemTimeToVariantTime failed!\n",
                            "SystemTimeToFileTime failed, error = 87\n",
                            "FileTimeToSystemTime failed, error = 87\n"})
    EXPECT_NE(text.find(entry), std::string::npos) << entry << "\n" << text;
}

TEST_F(MapiDateTimeTest, NullComparisonAndDates) {
  CMapiDateTime value;
  EXPECT_TRUE(value.isNull());
  value = at(2004, 5, 6, 7, 8, 9);
  EXPECT_FALSE(value.isNull());
  // Setting the time of day keeps the date and clears the seconds: the 9 from 07:08:09 is gone.
  value.setTimeOfDay(23, 59);
  EXPECT_EQ(text(value.getSystemTime()), "2004-05-06 23:59:00");
  // With one argument the time is given in minutes since midnight, so 61 means 01:01.
  value.setTimeOfDay(61);
  EXPECT_EQ(text(value.getSystemTime()), "2004-05-06 01:01:00");
  value.clear();
  EXPECT_TRUE(value.isNull());

  SYSTEMTIME monday = at(2004, 5, 6, 7, 8, 9);
  // 6 May 2004 was a Thursday. The weekday is kept as given and not worked out from the date, so
  // two values for the same moment can differ in this field alone.
  monday.wDayOfWeek = 1;
  const CMapiDateTime a(monday), b(at(2004, 5, 6, 7, 8, 9));
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a) << "the weekday takes no part in the order";
  EXPECT_FALSE(a == b) << "but equality compares every field";
  // Each neighbour differs first in another field: the year, the second, the day. In the first
  // pair the earlier value has the larger month, day and time, so the order must be decided by the
  // year.
  const CMapiDateTime order[] = {CMapiDateTime(2003, 12, 31, 23, 59, 59), CMapiDateTime(2004, 1, 1, 0, 0, 0),
                                 CMapiDateTime(2004, 1, 1, 0, 0, 1), CMapiDateTime(2004, 1, 2, 0, 0, 0)};
  for (size_t i = 0; i + 1 < std::size(order); ++i) {
    EXPECT_TRUE(order[i] < order[i + 1]) << i;
    // The reverse must be false as well, otherwise the order would not be strict and sorting by it
    // would be undefined.
    EXPECT_FALSE(order[i + 1] < order[i]) << i;
  }

  // A variant date counts days from 30 December 1899, and its fraction is the part of the day, so
  // .5 is noon.
  const CMapiDateTime fromDate(38023.5);  // 2004-02-06 12:00
  EXPECT_EQ(text(fromDate.getSystemTime()), "2004-02-06 12:00:00");
  EXPECT_DOUBLE_EQ(fromDate.toVariantTime(), 38023.5);
}

TEST(TimePattern, HashFlagBecomesTheLibcForms) {
  // The "C" locale is the same on every machine, so the expected patterns do not depend on the
  // user's settings.
  locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
  ASSERT_NE(c, locale_t(0));
  // The flag turns into "-" for numeric fields and "%#x" and "%#c" into long forms. A "%" at the
  // end or a "%#" with no letter after it passes through unchanged, so the function must not read
  // beyond the end of the text.
  const struct {
    const char* windows;
    const char* libc;
  } rows[] = {
      {"%#d.%#m.%#Y", "%-d.%-m.%-Y"},
      {"%#I:%M %p", "%-I:%M %p"},
      {"%#H %#j %#M %#S %#U %#w %#W %#y", "%-H %-j %-M %-S %-U %-w %-W %-y"},
      {"%#x", "%a %b %e %Y"},
      {"%#c", "%a %b %e %Y %X"},
      {"%#A %#B %#p %#%", "%A %B %p %%"},  // the flag means nothing here
      {"%Y-%m-%d %%#d", "%Y-%m-%d %%#d"},  // an escaped "%" starts no conversion
      {"100%", "100%"},
      {"%#", "%#"},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(toLibcTimePattern(row.windows, c), row.libc) << row.windows;
  freelocale(c);
}

TEST(TimePattern, LongDateKeepsTheLocaleOrderWithoutTheTime) {
  // Without a locale the C library's own date(1) form is the base.
  EXPECT_EQ(toLibcTimePattern("%#x", locale_t(0)), "%a %b %e %Y");
  locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
  // Everything starts at zero because strftime works out nothing by itself: the weekday has to be
  // set by hand to match 1 March 2004, a Monday. Years count from 1900 and months from 0. The time
  // 13:05 is there so that it would show in the output if the long date still contained it.
  struct tm t{};
  t.tm_year = 104;
  t.tm_mon = 2;
  t.tm_mday = 1;
  t.tm_hour = 13;
  t.tm_min = 5;
  t.tm_wday = 1;
  char out[64];
  // strftime_l returns 0 when the text does not fit. The expected text has two blanks before the 1
  // because "%e" pads the day, while "%#d" and "%#m" come out without padding.
  ASSERT_GT(strftime_l(out, sizeof out, toLibcTimePattern("%#d/%#m %#x", c).c_str(), &t, c), 0u);
  EXPECT_STREQ(out, "1/3 Mon Mar  1 2004");
  freelocale(c);
}

}  // namespace
