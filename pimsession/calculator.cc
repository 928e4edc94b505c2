// Next-date calculators: civil-date arithmetic on year, month and day.
#include "pimsession/recurrence.h"

#include "platform/win/kernel.h"

#include <algorithm>
#include <bit>
#include <chrono>

namespace {

using namespace std::chrono;

// The span of dates a SYSTEMTIME in a FILETIME can hold.
constexpr int kFirstYear = 1601;
constexpr int kLastYear = 30827;

// ok() refuses days that the month lacks, such as 31 April, before the year is held to the range.
bool representable(const year_month_day& ymd) {
  return ymd.ok() && int(ymd.year()) >= kFirstYear && int(ymd.year()) <= kLastYear;
}

year_month_day civil(int y, int m, int d) {
  return year_month_day(year(y), month(unsigned(m)), day(unsigned(d)));
}

}  // namespace

// The start's day of the month is kept because dayOfMonthFor falls back on it when the series
// names no day itself.
CRecurrenceCalculator::CRecurrenceCalculator(CRecurrence& recurrence)
    : recurrence(recurrence), startDay(recurrence.getStartDate().getSystemTime().wDay) {}

// Never returns. The thrown HRESULT is what the calculated iterator catches to end its series.
void CRecurrenceCalculator::noNextDate(const char* who, const char* file, int line) {
  log(std::string(who) + ": no next date", file, line);
  throw HRESULT(E_FAIL);
}

// Sunday is 0 and Saturday 6, the same numbering as the bits of the day mask. A date outside the
// range is reported as the Win32 conversion would report it, through the last error and an
// HRESULT.
int CRecurrenceCalculator::dayOfWeek(int dayOfMonth, int monthNumber, int yearNumber) {
  const year_month_day ymd = civil(yearNumber, monthNumber, dayOfMonth);
  if (!representable(ymd)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    logLastError("SystemTimeToFileTime", __FILE__, __LINE__);
    throw HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
  }
  return int(weekday(sys_days(ymd)).c_encoding());
}

int CRecurrenceCalculator::daysInMonth(int monthNumber, int yearNumber) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (monthNumber < 1 || monthNumber > 12) {
    log("Invalid month " + std::to_string(monthNumber), __FILE__, __LINE__);
    throw HRESULT(E_FAIL);
  }
  // Century years are leap years only when divisible by 400: February has 29 days in 2000 but 28
  // in 2100.
  if (monthNumber == 2 &&
      (yearNumber % 400 == 0 || (yearNumber % 4 == 0 && yearNumber % 100 != 0)))
    return 29;
  return kDays[monthNumber - 1];
}

// Finds the series' day in one month. Without a day mask, 0 means that the month lacks the day,
// and the monthly and yearly calculators then try a later month or year: day 31 gives 0 for April,
// while a month-end series gives 30.
int CRecurrenceCalculator::dayOfMonthFor(int monthNumber, int yearNumber) {
  const ULONG mask = recurrence.getDayMask();
  const int length = daysInMonth(monthNumber, yearNumber);
  if (mask == 0) {
    if (recurrence.isMonthEnd()) return length;
    const int wanted = recurrence.getNthOrDay() ? int(recurrence.getNthOrDay()) : int(startDay);
    return wanted <= length ? wanted : 0;
  }
  // Weekdays follow each other, so one weekday gives the month's others.
  const int first = dayOfWeek(1, monthNumber, yearNumber);
  // In a month that begins on a Wednesday (3), day 6 gives (3 + 5) % 7 = 1, so bit 1, Monday, is
  // tested.
  auto matches = [&](int d) { return (mask >> ((first + d - 1) % 7)) & 1; };
  const ULONG nth = recurrence.getNthOrDay();
  // Anything above 4 means the last matching day, so the search runs backwards; a fifth Monday
  // need not exist, a last one does.
  if (nth > 4) {
    for (int d = length; d >= 1; --d)
      if (matches(d)) return d;
  } else {
    ULONG seen = 0;
    // Days of all masked weekdays are counted together: with Monday to Friday and nth 2, a month
    // that begins on a Saturday gives day 4, its first Tuesday. An nth of 0 acts like 1.
    for (int d = 1; d <= length; ++d)
      if (matches(d) && ++seen >= nth) return d;
  }
  // Reached only when the mask has no bit among the seven weekdays, since each weekday occurs at
  // least four times in a month.
  noNextDate("CRecurrenceCalculator::dayOfMonthFor", __FILE__, __LINE__);
}

// Works on a running day count, so months and years carry over by themselves: 30 January 2024 plus
// 3 days is 2 February. The time of day is dropped.
CMapiDateTime CRecurrenceCalculator::addDays(const CMapiDateTime& date, long days) {
  const SYSTEMTIME& t = date.getSystemTime();
  dayOfWeek(t.wDay, t.wMonth, t.wYear);  // validates the date
  const year_month_day next(sys_days(civil(t.wYear, t.wMonth, t.wDay)) + std::chrono::days(days));
  if (!representable(next)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    logLastError("FileTimeToSystemTime", __FILE__, __LINE__);
    throw HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
  }
  return CMapiDateTime(int(next.year()), int(unsigned(next.month())), int(unsigned(next.day())),
                       0, 0, 0);
}

CMapiDateTime CNullRecurrenceCalculator::nextDate(const CMapiDateTime&) {
  noNextDate("CNullRecurrenceCalculator::nextDate", __FILE__, __LINE__);
}

CMapiDateTime CDailyRecurrenceCalculator::nextDate(const CMapiDateTime& date) {
  const ULONG interval = recurrence.getInterval();
  if (interval == 0) noNextDate("CDailyRecurrenceCalculator::nextDate", __FILE__, __LINE__);
  return addDays(date, long(interval));
}

CMapiDateTime CWeeklyRecurrenceCalculator::nextDate(const CMapiDateTime& date) {
  const ULONG interval = recurrence.getInterval();
  // Higher bits match no weekday; if they alone were left in, the search loop below would not end.
  const ULONG mask = recurrence.getDayMask() & 0x7F;
  if (interval == 0 || mask == 0)
    noNextDate("CWeeklyRecurrenceCalculator::nextDate", __FILE__, __LINE__);
  const int firstDay = int(recurrence.getFirstDayOfWeek() % 7);
  const SYSTEMTIME& t = date.getSystemTime();
  int w = dayOfWeek(t.wDay, t.wMonth, t.wYear);
  long d = 0;
  do {
    d += 1;
    w = (w + 1) % 7;
    // Entering a new week skips the weeks between. With interval 2, weeks from Monday, and Monday
    // and Wednesday set, a Wednesday moves 5 + 7 = 12 days to a Monday, while a Monday moves just
    // 2 days to its Wednesday.
    if (w == firstDay) d += 7 * long(interval) - 7;
  } while (!((mask >> w) & 1));
  return addDays(date, d);
}

namespace {
// A month or year without the series' day (the 31st, 29 February) is passed
// over; within this many steps every such series meets its day again.
constexpr int kMaxDaylessSteps = 400;
}  // namespace

CMapiDateTime CMonthlyRecurrenceCalculator::nextDate(const CMapiDateTime& date) {
  const ULONG interval = recurrence.getInterval();
  if (interval == 0) noNextDate("CMonthlyRecurrenceCalculator::nextDate", __FILE__, __LINE__);
  const SYSTEMTIME& t = date.getSystemTime();
  long long y = t.wYear;
  int monthNumber = t.wMonth;
  for (int step = 0; step < kMaxDaylessSteps; ++step) {
    // Months count from zero here, so the carry is a plain division: November with interval 3
    // gives 3 + 11 - 1 = 13, one year on and month 2, February. The wide type keeps a huge
    // interval from overflowing.
    const long long m = (long long)interval + monthNumber - 1;
    y += m / 12;
    // Checked before the year is narrowed to int and handed to the date functions.
    if (y > kLastYear) break;
    monthNumber = int(m % 12 + 1);
    // Only the month of the given date matters, not its day. A monthly series on the 31st goes
    // from January to 31 March, because February yields 0.
    if (const int d = dayOfMonthFor(monthNumber, int(y))) return CMapiDateTime(int(y), monthNumber, d, 0, 0, 0);
  }
  noNextDate("CMonthlyRecurrenceCalculator::nextDate", __FILE__, __LINE__);
}

CMapiDateTime CYearlyRecurrenceCalculator::nextDate(const CMapiDateTime& date) {
  const ULONG interval = recurrence.getInterval();
  if (interval == 0) noNextDate("CYearlyRecurrenceCalculator::nextDate", __FILE__, __LINE__);
  const SYSTEMTIME& t = date.getSystemTime();
  long long y = t.wYear;
  for (int step = 0; step < kMaxDaylessSteps; ++step) {
    y += interval;
    if (y > kLastYear) break;
    // A yearly series on 29 February goes from 2096 to 2104, as 2097 to 2103 yield 0.
    if (const int d = dayOfMonthFor(t.wMonth, int(y))) return CMapiDateTime(int(y), t.wMonth, d, 0, 0, 0);
  }
  noNextDate("CYearlyRecurrenceCalculator::nextDate", __FILE__, __LINE__);
}

// Jumps from `day` to a point some `periods` occurrences short of `target`, without visiting the
// dates between. The result is a place to call nextDate from and need not be an occurrence. When
// there is nothing to gain, `day` itself comes back.
CMapiDateTime CRecurrenceCalculator::dayTowards(const CMapiDateTime& day, const CMapiDateTime& target,
                                                long periods) {
  const SYSTEMTIME& from = day.getSystemTime();
  const SYSTEMTIME& to = target.getSystemTime();
  const long long interval = recurrence.getInterval();
  if (interval <= 0 || !(day < target)) return day;
  const sys_days a = sys_days(civil(from.wYear, from.wMonth, from.wDay));
  const sys_days b = sys_days(civil(to.wYear, to.wMonth, to.wDay));
  switch (recurrence.getType()) {
    case recurDaily:
    case recurWeekly: {
      // Whole periods keep the weekday and the week's place in the series.
      const long long length = recurrence.getType() == recurDaily ? interval : 7 * interval;
      // A week of several days holds as many occurrences.
      const int perWeek = recurrence.getType() == recurWeekly ? std::popcount(recurrence.getDayMask() & 0x7F) : 1;
      // The periods are rounded up to whole steps of the series. Every second week on three
      // weekdays, 140 days apart, with 10 periods: 140 / 14 - (10 + 2) / 3 = 6 steps, so 84 days.
      // The max keeps an empty mask from dividing by zero.
      const long long whole = (b - a).count() / length - (periods + perWeek - 1) / std::max(perWeek, 1);
      return whole > 0 ? addDays(day, long(whole * length)) : day;
    }
    case recurMonthly:
    case recurYearly: {
      const long long unit = recurrence.getType() == recurMonthly ? interval : 12 * interval;
      const long long months = (to.wYear - from.wYear) * 12LL + to.wMonth - from.wMonth;
      // Every third month from November 2020 to November 2030 with 4 periods: 120 / 3 - 4 = 36
      // steps, or 108 months, which gives 1 November 2029.
      const long long whole = months / unit - periods;
      if (whole <= 0) return day;
      // Only the month counts for the next date: its first day stands for it.
      const long long m = from.wMonth - 1 + whole * unit;
      return CMapiDateTime(int(from.wYear + m / 12), int(m % 12 + 1), 1, 0, 0, 0);
    }
    default: return day;
  }
}
