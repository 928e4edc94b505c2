// Reading the recurrence pattern into the model: the layout, the unit
// conversions, the end types, deleted and changed occurrences, and patterns
// that are malformed or shorter than they announce.
#include "recurrence_support.h"

#include <gtest/gtest.h>

#include <functional>

using namespace recurtest;

namespace {

// Everything a test may vary in a call of `readPattern`. Left unchanged it is a weekly series on
// Mondays at 09:30, so a case states only its differences.
struct Read {
  PatternBytes pattern;
  std::vector<DATE> changed;
  // Supplies the time of day, which the model rounds to the nearest minute: 09:29:40 is read as
  // 570, that is 09:30.
  DATE start = automation(2004, 5, 3, 9, 30);
};

// Turns a thrown HRESULT into a return value, so that success and failure are compared alike.
// `bytes`, when given, replaces the pattern's own bytes, for input that is cut short or too long.
// The end date 06/28 is always passed, and whether it is used depends on the pattern's end type.
HRESULT load(CRecurrence& recurrence, const Read& in, const std::vector<BYTE>* bytes = nullptr) {
  try {
    recurrence.readPattern(bytes ? *bytes : in.pattern.bytes(), in.start, automation(2004, 5, 3),
                           automation(2004, 6, 28), "Team meeting", in.changed);
    return S_OK;
  } catch (HRESULT hr) {
    return hr;
  }
}

struct Case {
  const char* name;
  // Edits the default input in place before it is read.
  std::function<void(Read&)> change;
  HRESULT result;
  // Null in cases that must fail, where the model's content is not examined.
  std::function<void(const CRecurrence&)> check;
  const char* logged;  // a text the log must hold, or null
};

// The set is already in order, so the list is ascending whatever the order of input. A text
// without a time shows that the date lies at midnight.
std::vector<std::string> texts(const CRecurrence::DateSet& dates) {
  std::vector<std::string> list;
  for (const CMapiDateTime& d : dates) list.push_back(text(d));
  return list;
}

// In the last two cases 4 bytes remain from offset 42 of 46. The count 0x40000001 needs 4 *
// 1073741825 = 4294967300 bytes, which in 32 bits would wrap to 4 and seem to fit; the size must
// therefore be worked out in a wider type. The count of 2 needs 8 bytes and fails without any
// wrapping.
const Case kCases[] = {
    {"weekly Monday, the magic word read", [](Read&) {}, S_OK,
     [](const CRecurrence& r) {
       EXPECT_EQ(r.getType(), recurWeekly);
       EXPECT_EQ(r.getInterval(), 1u);
       EXPECT_EQ(r.getDayMask(), 0x02u);
       EXPECT_EQ(r.getTimeOfDay(), 570u);
       EXPECT_EQ(text(r.getStartDate()), "05/03/2004");
       // Null although `load` passes 06/28: the end date counts only if the pattern says that the
       // series ends.
       EXPECT_TRUE(r.getEndDate().isNull());
       EXPECT_EQ(r.getTitle(), "Team meeting");
     },
     "Team meeting { at 09:30 weekly on Monday starting 05/03/2004 }\n"},
    {"another version word", [](Read& in) { in.pattern.magic = 0x30053004; }, E_FAIL, nullptr,
     "Invalid magic number 0x30053004\n"},
    {"daily 1440 minutes",
     [](Read& in) {
       // A daily period is in minutes, so 1440 is one day and 4320 is three.
       in.pattern.frequency = 0x200A, in.pattern.patternType = 0, in.pattern.period = 1440;
       // Pattern type 0 has no data words; one left here would be read as the fields that follow.
       in.pattern.data.clear();
     },
     S_OK,
     [](const CRecurrence& r) {
       EXPECT_EQ(r.getType(), recurDaily);
       EXPECT_EQ(r.getInterval(), 1u);
     },
     "{ at 09:30 daily starting 05/03/2004 }"},
    {"daily 4320 minutes",
     [](Read& in) {
       in.pattern.frequency = 0x200A, in.pattern.patternType = 0, in.pattern.period = 4320;
       in.pattern.data.clear();
     },
     S_OK, [](const CRecurrence& r) { EXPECT_EQ(r.getInterval(), 3u); }, nullptr},
    {"every weekday, mask 0x3E",
     [](Read& in) { in.pattern.frequency = 0x200A, in.pattern.data = {0x3E}; }, S_OK,
     [](const CRecurrence& r) {
       // Stored under the daily frequency but read as a weekly series, since only a weekly one has
       // a day mask. Under this frequency 0x3F is refused, as the next case shows.
       EXPECT_EQ(r.getType(), recurWeekly);
       EXPECT_EQ(r.getInterval(), 1u);
       EXPECT_EQ(r.getDayMask(), 0x3Eu);
     },
     nullptr},
    {"every weekday with Sunday, mask 0x3F",
     [](Read& in) { in.pattern.frequency = 0x200A, in.pattern.data = {0x3F}; }, E_FAIL, nullptr,
     "Unexpected recurrence days 0x3f\n"},
    {"yearly period 12",
     [](Read& in) { in.pattern.frequency = 0x200D, in.pattern.patternType = 2, in.pattern.period = 12, in.pattern.data = {3}; },
     S_OK,
     [](const CRecurrence& r) {
       EXPECT_EQ(r.getType(), recurYearly);
       // Yearly periods are in months: 12 gives 1 and 24 gives 2.
       EXPECT_EQ(r.getInterval(), 1u);
     },
     nullptr},
    {"yearly period 24",
     [](Read& in) { in.pattern.frequency = 0x200D, in.pattern.patternType = 2, in.pattern.period = 24, in.pattern.data = {3}; },
     S_OK, [](const CRecurrence& r) { EXPECT_EQ(r.getInterval(), 2u); }, nullptr},
    {"pattern type 3: mask and nth",
     [](Read& in) { in.pattern.frequency = 0x200C, in.pattern.patternType = 3, in.pattern.data = {0x04, 2}; },
     S_OK,
     [](const CRecurrence& r) {
       EXPECT_EQ(r.getType(), recurMonthly);
       // Type 3 has two data words, the day mask first and then the week of the month.
       EXPECT_EQ(r.getDayMask(), 0x04u);
       EXPECT_EQ(r.getNthOrDay(), 2u);
     },
     "{ at 09:30 monthly on the 2nd Tuesday starting 05/03/2004 }"},
    {"pattern type 2: day of the month",
     [](Read& in) { in.pattern.frequency = 0x200C, in.pattern.patternType = 2, in.pattern.data = {15}; },
     S_OK,
     [](const CRecurrence& r) {
       // Type 2 has a single word, the day. The mask must stay 0, because that is what marks
       // `nthOrDay` as a day of the month.
       EXPECT_EQ(r.getDayMask(), 0u);
       EXPECT_EQ(r.getNthOrDay(), 15u);
     },
     nullptr},
    {"pattern type 0 reads no data bytes",
     [](Read& in) {
       in.pattern.frequency = 0x200A, in.pattern.patternType = 0, in.pattern.period = 1440;
       in.pattern.data.clear();
       // Sets the fields behind the absent data. If the reader took a data word anyway, each of
       // them would be read from the wrong place and the checks below would fail.
       in.pattern.endType = 0x2022, in.pattern.occurrenceCount = 7;
       in.pattern.deleted = {minutes(2004, 5, 5)};
     },
     S_OK,
     [](const CRecurrence& r) {
       EXPECT_EQ(r.getDayMask(), 0u);
       EXPECT_EQ(r.getOccurrenceCount(), 7u);
       EXPECT_EQ(texts(r.getDeletedDates()), std::vector<std::string>{"05/05/2004"});
     },
     nullptr},
    {"end type 0x2021: ends on a date", [](Read& in) { in.pattern.endType = 0x2021, in.pattern.occurrenceCount = 9; }, S_OK,
     [](const CRecurrence& r) {
       EXPECT_EQ(text(r.getEndDate()), "06/28/2004");
       // The count is kept even when the series ends on a date.
       EXPECT_EQ(r.getOccurrenceCount(), 9u);
     },
     "{ at 09:30 weekly on Monday starting 05/03/2004 ending 06/28/2004 }"},
    {"end type 0x2022: after 10", [](Read& in) { in.pattern.endType = 0x2022, in.pattern.occurrenceCount = 10; }, S_OK,
     [](const CRecurrence& r) {
       // The end comes from the date passed in and is not worked out from the count: ten Mondays
       // from 05/03 would end on 07/05.
       EXPECT_EQ(text(r.getEndDate()), "06/28/2004");
       EXPECT_EQ(r.getOccurrenceCount(), 10u);
     },
     nullptr},
    {"end type 0x2023: never", [](Read& in) { in.pattern.endType = 0x2023, in.pattern.occurrenceCount = 10; }, S_OK,
     [](const CRecurrence& r) {
       EXPECT_TRUE(r.getEndDate().isNull());
       // The pattern says 10, but a series without an end must report 0, so that no reader takes
       // the leftover count for a limit.
       EXPECT_EQ(r.getOccurrenceCount(), 0u);
     },
     nullptr},
    {"end type 0xFFFFFFFF: never", [](Read& in) { in.pattern.endType = 0xFFFFFFFF, in.pattern.occurrenceCount = 10; }, S_OK,
     [](const CRecurrence& r) {
       EXPECT_TRUE(r.getEndDate().isNull());
       EXPECT_EQ(r.getOccurrenceCount(), 0u);
     },
     nullptr},
    {"end type 0x1234: logged, no end", [](Read& in) { in.pattern.endType = 0x1234, in.pattern.occurrenceCount = 10; }, S_OK,
     [](const CRecurrence& r) {
       // An unknown end type does not make reading fail. It is logged and treated like "never".
       EXPECT_TRUE(r.getEndDate().isNull());
       EXPECT_EQ(r.getOccurrenceCount(), 0u);
     },
     "Unrecognized range 0x1234: assuming no end date\n"},
    {"deleted dates with and without a time land on one day",
     [](Read& in) { in.pattern.deleted = {minutes(2004, 5, 17, 9, 30), minutes(2004, 5, 17), minutes(2004, 5, 10, 23, 59)}; },
     S_OK,
     [](const CRecurrence& r) {
       // Three entries give two days. The time is cut off, not rounded, so 05/10 23:59 stays on
       // 05/10.
       EXPECT_EQ(texts(r.getDeletedDates()), (std::vector<std::string>{"05/10/2004", "05/17/2004"}));
     },
     "except on 05/10/2004, 05/17/2004 }"},
    {"changed starts: 0 adds nothing, 14:15 keeps its time",
     [](Read& in) { in.changed = {0, automation(2004, 5, 10, 14, 15)}; }, S_OK,
     [](const CRecurrence& r) {
       // Unlike deleted dates, changed starts keep their time. A start of 0 is skipped, or it
       // would appear as an occurrence of its own.
       EXPECT_EQ(texts(r.getAdditionalDates()), std::vector<std::string>{"05/10/2004 14:15"});
     },
     nullptr},
    {"start time rounds to the nearest minute",
     [](Read& in) { in.start = automation(2004, 5, 3, 9, 29) + 40.0 / 86400; }, S_OK,
     [](const CRecurrence& r) { EXPECT_EQ(r.getTimeOfDay(), 570u); }, nullptr},
    {"frequency byte 0x0E", [](Read& in) { in.pattern.frequency = 0x200E; }, E_FAIL, nullptr,
     "Unexpected recurrence type 0xe\n"},
    {"unknown pattern type", [](Read& in) { in.pattern.patternType = 7; }, E_FAIL, nullptr,
     "Unexpected pattern type 0x7\n"},
    {"deleted count larger than the bytes",
     [](Read& in) { in.pattern.deleted = {minutes(2004, 5, 17)}, in.pattern.deletedCount = 0x40000001; },
     E_FAIL, nullptr, "Recurrence pattern truncated: 46 bytes, field at offset 42 needs 4294967300\n"},
    {"deleted count one more than the bytes",
     [](Read& in) { in.pattern.deleted = {minutes(2004, 5, 17)}, in.pattern.deletedCount = 2; },
     E_FAIL, nullptr, "Recurrence pattern truncated: 46 bytes, field at offset 42 needs 8\n"},
};

// GoogleTest finds this by overload and uses it to show the parameter; otherwise it would dump the
// struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PatternTest : public ::testing::TestWithParam<Case> {
 protected:
  // Made anew for each case with the fixture, before the test body reads anything.
  LogFolder logs_;
};

TEST_P(PatternTest, Reads) {
  const Case& c = GetParam();
  Read in;
  c.change(in);
  CRecurrence recurrence;
  EXPECT_EQ(load(recurrence, in), c.result);
  if (c.check) c.check(recurrence);
  if (c.logged) {
    EXPECT_NE(logs_.pimLog().find(c.logged), std::string::npos) << logs_.pimLog();
  }
}

INSTANTIATE_TEST_SUITE_P(Layout, PatternTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must differ. Two case names that become equal after
                           // the replacement would stop the program at start-up.
                           std::string name = info.param.name;
                           // The cast matters: `isalnum` is undefined for negative values, which a
                           // plain `char` may hold.
                           for (char& ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// Cutting the pattern at each possible length reaches the bounds check of every field, including
// cuts in the middle of one.
TEST(PatternBounds, EveryShorterPrefixFailsWithALogLine) {
  LogFolder logs;
  Read in;
  in.pattern.frequency = 0x200C, in.pattern.patternType = 3, in.pattern.data = {0x04, 2};
  in.pattern.deleted = {minutes(2004, 5, 11), minutes(2004, 6, 8)};
  const std::vector<BYTE> whole = in.pattern.bytes();
  // Against the 46 bytes of a weekly pattern with one deleted date, this one has a second data
  // word and a second date, 4 bytes each.
  ASSERT_EQ(whole.size(), 54u);
  // Starts at 0, so empty input must fail in the same way.
  for (size_t size = 0; size < whole.size(); ++size) {
    const std::vector<BYTE> prefix(whole.begin(), whole.begin() + long(size));
    CRecurrence recurrence;
    EXPECT_EQ(load(recurrence, in, &prefix), E_FAIL) << size;
    // The log grows over the whole loop, so the size in the text ties the line to this round. The
    // preceding "truncated: " keeps 5 from matching 15.
    EXPECT_NE(logs.pimLog().find("Recurrence pattern truncated: " + std::to_string(size) + " bytes"),
              std::string::npos)
        << size;
  }
  // The full length must succeed, which shows that the failures above come from the cut alone.
  CRecurrence recurrence;
  EXPECT_EQ(load(recurrence, in, &whole), S_OK);
  EXPECT_EQ(recurrence.getDeletedDates().size(), 2u);
}

TEST(PatternBounds, IntervalZeroAndMaskZeroYieldTheStartOnly) {
  // The periods 1000 and 11 are not zero themselves but become so in whole units: 1000 / 1440 days
  // and 11 / 12 years both give interval 0.
  const std::function<void(Read&)> changes[] = {
      [](Read& in) { in.pattern.frequency = 0x200A, in.pattern.patternType = 0, in.pattern.period = 0, in.pattern.data.clear(); },
      [](Read& in) { in.pattern.frequency = 0x200A, in.pattern.patternType = 0, in.pattern.period = 1000, in.pattern.data.clear(); },
      [](Read& in) { in.pattern.period = 0; },
      [](Read& in) { in.pattern.data = {0}; },
      [](Read& in) { in.pattern.frequency = 0x200C, in.pattern.patternType = 2, in.pattern.period = 0, in.pattern.data = {3}; },
      [](Read& in) { in.pattern.frequency = 0x200D, in.pattern.patternType = 2, in.pattern.period = 11, in.pattern.data = {3}; },
  };
  for (const auto& change : changes) {
    Read in;
    change(in);
    CRecurrence recurrence;
    // Such patterns are read without an error. It is the walk over the occurrences that has to
    // cope with them.
    ASSERT_EQ(load(recurrence, in), S_OK);
    EXPECT_EQ(occurrences(recurrence), std::vector<std::string>{"05/03/2004 09:30"});
  }
}

TEST(PatternBounds, BytesAfterTheDeletedDatesAreIgnored) {
  Read in;
  std::vector<BYTE> bytes = in.pattern.bytes();
  // The filler is not zero, so reading past the announced dates would be likely to show in the
  // result.
  bytes.insert(bytes.end(), 64, 0xEE);
  CRecurrence recurrence;
  EXPECT_EQ(load(recurrence, in, &bytes), S_OK);
  EXPECT_EQ(recurrence.getDayMask(), 0x02u);
}

}  // namespace
