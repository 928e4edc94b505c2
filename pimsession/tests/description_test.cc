// The one-line description of a recurrence, character for character.
#include "recurrence_support.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>

using namespace recurtest;

namespace {

// One series and the exact text it must give. A null `end` stands for a series without an end.
struct Case {
  const char* name;
  RecurrenceType type;
  ULONG interval;
  ULONG timeOfDay;
  ULONG dayMask;
  // Read as a week number when `dayMask` is set, where 5 is written as "last", and as a day of the
  // month when the mask is 0.
  ULONG nthOrDay;
  CMapiDateTime start;
  CMapiDateTime end;
  std::vector<CMapiDateTime> deleted;
  const char* expected;
};

// Sets no title, so the text starts at the brace; with a title, that would come first.
std::string describe(const Case& c) {
  Model model;
  model.type = c.type;
  model.interval = c.interval;
  model.timeOfDay = c.timeOfDay;
  model.dayMask = c.dayMask;
  model.nthOrDay = c.nthOrDay;
  model.startDate = c.start;
  model.endDate = c.end;
  for (const CMapiDateTime& d : c.deleted) model.deletedDates.insert(d);
  std::ostringstream out;
  model.describe(out);
  return out.str();
}

TEST(Description, Table) {
  // An interval of 1 has its own word, such as "daily", while larger ones are written as "every 3
  // days". An end equal to the start is left out. The two deleted dates are given in reverse and
  // must come out ascending, because the model keeps them in a set.
  const Case cases[] = {
      {"daily", recurDaily, 1, 7 * 60, 0, 0, day(2004, 5, 3), {}, {},
       "{ at 07:00 daily starting 05/03/2004 }"},
      {"every 3 days", recurDaily, 3, 7 * 60, 0, 0, day(2004, 5, 3), {}, {},
       "{ at 07:00 every 3 days starting 05/03/2004 }"},
      {"every weekday", recurWeekly, 1, 8 * 60 + 15, 0x3E, 0, day(2004, 5, 3), {}, {},
       "{ at 08:15 weekly on Monday Tuesday Wednesday Thursday Friday starting 05/03/2004 }"},
      {"last Friday every 3 months", recurMonthly, 3, 16 * 60, 0x20, 5, day(2004, 1, 30), {}, {},
       "{ at 16:00 every 3 months on the last Friday starting 01/30/2004 }"},
      {"monthly on the 21st", recurMonthly, 1, 12 * 60, 0, 21, day(2004, 1, 21), {}, {},
       "{ at 12:00 monthly on the 21st starting 01/21/2004 }"},
      {"monthly on the 12th", recurMonthly, 1, 12 * 60, 0, 12, day(2004, 1, 12), {}, {},
       "{ at 12:00 monthly on the 12th starting 01/12/2004 }"},
      {"yearly on the 29th", recurYearly, 1, 10 * 60, 0, 29, day(2004, 2, 29), {}, {},
       "{ at 10:00 yearly on the 29th starting 02/29/2004 }"},
      {"end equal to start", recurDaily, 1, 7 * 60, 0, 0, day(2004, 5, 3), day(2004, 5, 3), {},
       "{ at 07:00 daily starting 05/03/2004 }"},
      {"two deleted dates", recurMonthly, 1, 9 * 60, 0, 15, day(2004, 2, 15), day(2004, 6, 15),
       {day(2004, 4, 15), day(2004, 3, 15)},
       "{ at 09:00 monthly on the 15th starting 02/15/2004 ending 06/15/2004 except on 03/15/2004, "
       "04/15/2004 }"},
      {"biweekly Tuesday Thursday", recurWeekly, 2, 9 * 60 + 30, 0x14, 0, day(2004, 5, 4),
       day(2004, 6, 29), {day(2004, 5, 18)},
       "{ at 09:30 every 2 weeks on Tuesday Thursday starting 05/04/2004 ending 06/29/2004 except "
       "on 05/18/2004 }"},
      {"no type writes no frequency", recurNone, 1, 14 * 60 + 5, 0, 0, day(2004, 5, 3), {}, {},
       "{ at 14:05 starting 05/03/2004 }"},
      {"second Tuesday", recurMonthly, 1, 0, 0x04, 2, day(2004, 1, 13), {}, {},
       "{ at 00:00 monthly on the 2nd Tuesday starting 01/13/2004 }"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(c), c.expected) << c.name;
}

TEST(Description, KeepsTheStreamFormat) {
  Model model;
  model.type = recurDaily;
  model.interval = 12;
  model.timeOfDay = 9 * 60 + 5;
  model.startDate = day(2004, 5, 3);
  std::ostringstream out;
  // Both settings would spoil a description that relied on the stream's state: in hex the interval
  // 12 would read c, and with this fill the time 09:05 would read *9:*5.
  out << std::hex << std::setfill('*');
  model.describe(out);
  // Shows that the caller's settings survive: 255 is still written in hex, and 1 in a width of 4
  // is still padded with asterisks.
  out << 255 << std::setw(4) << 1;
  EXPECT_EQ(out.str(), "{ at 09:05 every 12 days starting 05/03/2004 }ff***1");
}

// 11, 12 and 13 take "th" in spite of their last digit, while 21, 22 and 23 follow it.
TEST(Description, Ordinals) {
  const std::pair<unsigned, const char*> cases[] = {
      {1, "1st"},   {2, "2nd"},   {3, "3rd"},   {4, "4th"},   {11, "11th"}, {12, "12th"},
      {13, "13th"}, {20, "20th"}, {21, "21st"}, {22, "22nd"}, {23, "23rd"}, {30, "30th"},
      {31, "31st"}, {0, "0th"},
  };
  for (const auto& [n, expected] : cases) {
    std::ostringstream out;
    // In hex 30 would be written as 1e, so `ordinal` must choose decimal itself.
    out << std::hex;
    CRecurrence::ordinal(n, out);
    EXPECT_EQ(out.str(), expected) << n;
  }
}

}  // namespace
