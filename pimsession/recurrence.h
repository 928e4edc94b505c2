// The recurrence model of a recurring appointment, the next-date calculators
// and the occurrence iterator.
//
// Calendar arithmetic works on civil dates (year, month, day), never through
// time_t, so daylight saving cannot move a day. Occurrence times are local
// civil times; as minutes since 1601 they are what `CMapiDateTime(LONG)`
// counts.
//
// Failures are one line in "qorPim.log" and a thrown HRESULT.
#pragma once

#include "platform/win/types.h"
#include "runtime/datetime.h"
#include "runtime/logger.h"

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

enum RecurrenceType { recurNone = 0, recurDaily = 1, recurWeekly = 2, recurMonthly = 3, recurYearly = 4 };

class CRecurrenceCalculator;

class CRecurrence : public CPimLog {
 public:
  using DateSet = std::set<CMapiDateTime>;

  CRecurrence() = default;
  virtual ~CRecurrence() = default;

  // A new calculator for `type`, owned by the caller; null when none can be made.
  virtual CRecurrenceCalculator* createCalculator();
  // One line of English in braces; the stream's format flags are kept.
  virtual std::ostream& describe(std::ostream& os);
  // n followed by its English ordinal suffix: 1st, 2nd, 3rd, 4th, 11th, 21st.
  static std::ostream& ordinal(unsigned n, std::ostream& os);

  // Fills the model from the values an appointment keeps of its series: the
  // recurrence pattern bytes, the appointment's start (its time of day gives
  // `timeOfDay`), the first and last day of the range, the subject and the
  // start of every changed occurrence (a value of 0 is passed over). Dates
  // are automation dates in local time. Every field is read only within
  // `pattern`; a pattern shorter than what it announces fails. Logs the
  // title and the description. Throws E_FAIL after one log line.
  void readPattern(const std::vector<BYTE>& pattern, DATE start, DATE rangeStart, DATE rangeEnd,
                   const std::string& subject, const std::vector<DATE>& changedStarts);
  // The zone the pattern's days and time of day are in (an Olson name,
  // "UTC" or a VTIMEZONE; empty: local time). Occurrences are given in local time.
  void setTimeZone(const std::string& zone) { timeZone = zone; }

  const DateSet& getAdditionalDates() const { return additionalDates; }
  const DateSet& getDeletedDates() const { return deletedDates; }
  ULONG getOccurrenceCount() const { return occurrenceCount; }
  ULONG getDayMask() const { return dayMask; }
  const CMapiDateTime& getEndDate() const { return endDate; }
  ULONG getNthOrDay() const { return nthOrDay; }
  ULONG getInterval() const { return interval; }
  const CMapiDateTime& getStartDate() const { return startDate; }
  ULONG getTimeOfDay() const { return timeOfDay; }
  std::string getTitle() const { return title; }
  RecurrenceType getType() const { return type; }
  ULONG getFirstDayOfWeek() const { return firstDayOfWeek; }
  bool isMonthEnd() const { return monthEnd; }
  const std::string& getTimeZone() const { return timeZone; }

 protected:
  DateSet additionalDates;
  DateSet deletedDates;
  ULONG occurrenceCount = 0;
  ULONG dayMask = 0;
  CMapiDateTime endDate;
  ULONG nthOrDay = 0;
  ULONG interval = 0;
  CMapiDateTime startDate;
  ULONG timeOfDay = 0;
  std::string title;
  RecurrenceType type = recurNone;
  // 0 Sunday to 6 Saturday: where the weeks of a weekly series begin.
  ULONG firstDayOfWeek = 0;
  // The last day of each month, whatever its length.
  bool monthEnd = false;
  std::string timeZone;
};

// ---- next-date calculators

class CRecurrenceCalculator : public CPimLog {
 public:
  explicit CRecurrenceCalculator(CRecurrence& recurrence);
  virtual ~CRecurrenceCalculator() = default;

  // The next day of the series after `date`, at 00:00. A series that cannot
  // move on (no next day, an interval of 0, no weekday to stop on) logs and
  // throws E_FAIL.
  virtual CMapiDateTime nextDate(const CMapiDateTime& date) = 0;

  // 0 Sunday to 6 Saturday; a day that is no real date after 1601 logs and
  // throws HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER).
  int dayOfWeek(int day, int month, int year);
  // Gregorian month lengths; a month outside 1 to 12 logs and throws E_FAIL.
  int daysInMonth(int month, int year);
  // The day of the series in that month: the nth (5 = last) weekday of the
  // mask, or, without a mask, the pattern's day of the month (the range
  // start's when it gives none) or the month's last day; 0 when the month
  // has no such day.
  int dayOfMonthFor(int month, int year);
  // A day before `target` from which `nextDate` goes on with the series as
  // from `day`, a day of the series: at least `periods` of its periods
  // before `target`, and never before `day`.
  CMapiDateTime dayTowards(const CMapiDateTime& day, const CMapiDateTime& target, long periods);

 protected:
  // Logs "<who>: no next date" and throws E_FAIL.
  [[noreturn]] void noNextDate(const char* who, const char* file, int line);
  // `date` plus `days`, at 00:00.
  CMapiDateTime addDays(const CMapiDateTime& date, long days);

  CRecurrence& recurrence;
  WORD startDay;
};

class CNullRecurrenceCalculator : public CRecurrenceCalculator {
 public:
  using CRecurrenceCalculator::CRecurrenceCalculator;
  CMapiDateTime nextDate(const CMapiDateTime& date) override;
};

class CDailyRecurrenceCalculator : public CRecurrenceCalculator {
 public:
  using CRecurrenceCalculator::CRecurrenceCalculator;
  CMapiDateTime nextDate(const CMapiDateTime& date) override;
};

// Weeks begin on the pattern's first day of the week.
class CWeeklyRecurrenceCalculator : public CRecurrenceCalculator {
 public:
  using CRecurrenceCalculator::CRecurrenceCalculator;
  CMapiDateTime nextDate(const CMapiDateTime& date) override;
};

class CMonthlyRecurrenceCalculator : public CRecurrenceCalculator {
 public:
  using CRecurrenceCalculator::CRecurrenceCalculator;
  CMapiDateTime nextDate(const CMapiDateTime& date) override;
};

class CYearlyRecurrenceCalculator : public CRecurrenceCalculator {
 public:
  using CRecurrenceCalculator::CRecurrenceCalculator;
  CMapiDateTime nextDate(const CMapiDateTime& date) override;
};

// ---- iterators

class CAbstractRecurrenceIterator : public CPimLog {
 public:
  virtual ~CAbstractRecurrenceIterator() = default;
  virtual bool hasNextOccurrence() = 0;
  virtual CMapiDateTime nextOccurrence() = 0;
  virtual CMapiDateTime peekNextOccurrence() = 0;
  // The next occurrence, printed.
  virtual std::ostream& print(std::ostream& os);
};

// Every occurrence of a series in ascending order: the calculated days without
// the deleted ones, up to the range's end, merged with the changed
// occurrences; at most 1000 of them. The recurrence must outlive the iterator.
class CRecurrenceIterator : public CAbstractRecurrenceIterator {
 public:
  static constexpr ULONG kMaxOccurrences = 1000;

  explicit CRecurrenceIterator(CRecurrence& recurrence);

  // No occurrence after `cutoff` (compared with its time of day).
  void setCutoff(const CMapiDateTime& cutoff);
  // Occurrences that start before `from` are passed over and not counted, so
  // the 1000 are counted from the range asked for.
  void setRangeStart(const CMapiDateTime& from);
  // Readies the iterator for the latest kMaxOccurrences occurrences up to
  // `cutoff`, without walking the series from its start.
  void startAtLatest(CRecurrence& recurrence, const CMapiDateTime& cutoff);
  // The first of the last `count` occurrences up to the cut-off (the first
  // occurrence when there are fewer), found by passing over them all, so this
  // iterator is spent afterwards. False when there is none.
  bool startOfLast(ULONG count, CMapiDateTime& start);

  bool hasNextOccurrence() override;
  CMapiDateTime nextOccurrence() override;
  CMapiDateTime peekNextOccurrence() override;
  // The number the next occurrence will have, ": " and the occurrence.
  std::ostream& print(std::ostream& os) override;

  class CCalculatedRecurrenceIterator : public CAbstractRecurrenceIterator {
   public:
    explicit CCalculatedRecurrenceIterator(CRecurrence& recurrence);
    ~CCalculatedRecurrenceIterator() override;
    CCalculatedRecurrenceIterator(const CCalculatedRecurrenceIterator&) = delete;
    CCalculatedRecurrenceIterator& operator=(const CCalculatedRecurrenceIterator&) = delete;

    void setCutoff(const CMapiDateTime& date);
    // Moves on to the series' days some periods before `target`, when those
    // are ahead.
    void moveTowards(const CMapiDateTime& target);
    bool hasNextOccurrence() override;
    CMapiDateTime nextOccurrence() override;
    CMapiDateTime peekNextOccurrence() override;

   private:
    // The first day from `candidate` on that is in the range and not deleted,
    // at the series' time in local time; null when there is none.
    CMapiDateTime skip(CMapiDateTime candidate);
    // The occurrence on `day` at the series' time, in local time.
    CMapiDateTime occurrenceOn(const CMapiDateTime& day) const;
    // The calculator's next day, or null when the series cannot move on.
    CMapiDateTime following(const CMapiDateTime& date);

    CRecurrenceCalculator* calculator;
    const CMapiDateTime& endDate;
    const CRecurrence::DateSet& deletedDates;
    CMapiDateTime cutoff;
    CMapiDateTime next;
    // The day of `next` in the series' own zone.
    CMapiDateTime nextDay;
    ULONG timeOfDay;
    // The series' zone; null for local time.
    struct _icaltimezone* zone = nullptr;
    // Made from a VTIMEZONE for this iterator.
    bool ownZone = false;
  };

  class CAdditionalRecurrenceIterator : public CAbstractRecurrenceIterator {
   public:
    explicit CAdditionalRecurrenceIterator(CRecurrence& recurrence);
    void setCutoff(const CMapiDateTime& date);
    bool hasNextOccurrence() override;
    CMapiDateTime nextOccurrence() override;
    CMapiDateTime peekNextOccurrence() override;

   private:
    void applyCutoff();

    const CRecurrence::DateSet& additionalDates;
    CRecurrence::DateSet::const_iterator cursor;
    CMapiDateTime cutoff;
  };

 private:
  // Whether either part has an occurrence left, whatever the count.
  bool anyLeft();
  // The next occurrence of the merged parts, moving past it.
  CMapiDateTime advance();

  CAdditionalRecurrenceIterator additional;
  CCalculatedRecurrenceIterator calculated;
  ULONG count = 0;
};
