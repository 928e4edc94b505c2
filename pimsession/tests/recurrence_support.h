// Shared pieces of the recurrence tests: a pattern writer, a model filled by
// hand, dates, the expansion of a model and a log folder to read lines from.
#pragma once

#include "pimsession/recurrence.h"

#include <string>
#include <vector>

namespace recurtest {

// A recurrence model whose fields a test sets directly.
class Model : public CRecurrence {
 public:
  using CRecurrence::additionalDates;
  using CRecurrence::dayMask;
  using CRecurrence::deletedDates;
  using CRecurrence::endDate;
  using CRecurrence::firstDayOfWeek;
  using CRecurrence::monthEnd;
  using CRecurrence::interval;
  using CRecurrence::nthOrDay;
  using CRecurrence::startDate;
  using CRecurrence::timeOfDay;
  using CRecurrence::type;
};

// The fields of a recurrence pattern, written little-endian as the reader takes them.
struct PatternBytes {
  ULONG magic = 0x30043004;
  WORD frequency = 0x200B;
  WORD patternType = 1;
  ULONG period = 1;
  std::vector<ULONG> data{0x02};  // pattern-specific data
  ULONG endType = 0x2023;
  ULONG occurrenceCount = 0;
  ULONG firstDayOfWeek = 0;
  std::vector<ULONG> deleted;
  // The deleted count written; the number of deleted values when negative.
  long long deletedCount = -1;

  std::vector<BYTE> bytes() const;
};

// A date at 00:00 or at a time, as a model holds it.
CMapiDateTime day(int year, int month, int dayOfMonth, int hour = 0, int minute = 0);
// The same as an automation date.
DATE automation(int year, int month, int dayOfMonth, int hour = 0, int minute = 0);
// Minutes since 1601 of a local date and time.
ULONG minutes(int year, int month, int dayOfMonth, int hour = 0, int minute = 0);

// A date printed: "MM/dd/yyyy" and " HH:mm" unless at midnight.
std::string text(const CMapiDateTime& date);
// Every occurrence the iterator yields, printed.
std::vector<std::string> occurrences(CRecurrenceIterator& iterator);
std::vector<std::string> occurrences(CRecurrence& recurrence);

// Points the log folder at a fresh "Debug" folder for its life.
class LogFolder {
 public:
  LogFolder();
  ~LogFolder();
  // What "qorPim.log" holds so far.
  std::string pimLog() const;

 private:
  std::string root_;
};

// Sets TZ for its life (and restores it).
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone);
  ~ScopedZone();

 private:
  std::string saved_;
  bool had_;
};

}  // namespace recurtest
