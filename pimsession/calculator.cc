// Next-date calculators: civil-date arithmetic on year, month and day.
#include "pimsession/recurrence.h"

#include "platform/win/kernel.h"

#include <chrono>

namespace {

using namespace std::chrono;

// The span of dates a SYSTEMTIME in a FILETIME can hold.
constexpr int kFirstYear = 1601;
constexpr int kLastYear = 30827;

bool representable(const year_month_day& ymd) {
  return ymd.ok() && int(ymd.year()) >= kFirstYear && int(ymd.year()) <= kLastYear;
}

year_month_day civil(int y, int m, int d) {
  return year_month_day(year(y), month(unsigned(m)), day(unsigned(d)));
}

}  // namespace

CRecurrenceCalculator::CRecurrenceCalculator(CRecurrence& recurrence)
    : recurrence(recurrence), startDay(recurrence.getStartDate().getSystemTime().wDay) {}

void CRecurrenceCalculator::noNextDate(const char* who, const char* file, int line) {
  log(std::string(who) + ": no next date", file, line);
  throw HRESULT(E_FAIL);
}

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
  if (monthNumber == 2 &&
      (yearNumber % 400 == 0 || (yearNumber % 4 == 0 && yearNumber % 100 != 0)))
    return 29;
  return kDays[monthNumber - 1];
}

int CRecurrenceCalculator::dayOfMonthFor(int monthNumber, int yearNumber) {
  const ULONG mask = recurrence.getDayMask();
  const int length = daysInMonth(monthNumber, yearNumber);
  if (mask == 0) return startDay < 29 ? startDay : std::min<int>(startDay, length);
  // Weekdays follow each other, so one weekday gives the month's others.
  const int first = dayOfWeek(1, monthNumber, yearNumber);
  auto matches = [&](int d) { return (mask >> ((first + d - 1) % 7)) & 1; };
  const ULONG nth = recurrence.getNthOrDay();
  if (nth > 4) {
    for (int d = length; d >= 1; --d)
      if (matches(d)) return d;
  } else {
    ULONG seen = 0;
    for (int d = 1; d <= length; ++d)
      if (matches(d) && ++seen >= nth) return d;
  }
  noNextDate("CRecurrenceCalculator::dayOfMonthFor", __FILE__, __LINE__);
}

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
  const ULONG mask = recurrence.getDayMask() & 0x7F;
  if (interval == 0 || mask == 0)
    noNextDate("CWeeklyRecurrenceCalculator::nextDate", __FILE__, __LINE__);
  const SYSTEMTIME& t = date.getSystemTime();
  int w = dayOfWeek(t.wDay, t.wMonth, t.wYear);
  long d = 0;
  do {
    d += 1;
    w = (w + 1) % 7;
    if (w == 0) d += 7 * long(interval) - 7;
  } while (!((mask >> w) & 1));
  return addDays(date, d);
}

CMapiDateTime CMonthlyRecurrenceCalculator::nextDate(const CMapiDateTime& date) {
  const ULONG interval = recurrence.getInterval();
  if (interval == 0) noNextDate("CMonthlyRecurrenceCalculator::nextDate", __FILE__, __LINE__);
  const SYSTEMTIME& t = date.getSystemTime();
  const long long m = (long long)interval + t.wMonth - 1;
  const long long y = t.wYear + m / 12;
  if (y > kLastYear) noNextDate("CMonthlyRecurrenceCalculator::nextDate", __FILE__, __LINE__);
  const int monthNumber = int(m % 12 + 1);
  return CMapiDateTime(int(y), monthNumber, dayOfMonthFor(monthNumber, int(y)), 0, 0, 0);
}

CMapiDateTime CYearlyRecurrenceCalculator::nextDate(const CMapiDateTime& date) {
  const ULONG interval = recurrence.getInterval();
  if (interval == 0) noNextDate("CYearlyRecurrenceCalculator::nextDate", __FILE__, __LINE__);
  const SYSTEMTIME& t = date.getSystemTime();
  const long long y = (long long)t.wYear + interval;
  if (y > kLastYear) noNextDate("CYearlyRecurrenceCalculator::nextDate", __FILE__, __LINE__);
  return CMapiDateTime(int(y), t.wMonth, dayOfMonthFor(t.wMonth, int(y)), 0, 0, 0);
}
