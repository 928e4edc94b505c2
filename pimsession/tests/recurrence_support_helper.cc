/*
 * Writes recurrence patterns as the bytes the reader parses, and gives tests short ways to build
 * dates and to print the occurrences of a model. Expected and actual dates both go through
 * CMapiDateTime, so they compare in one form. LogFolder and ScopedZone change state of the whole
 * process when constructed and undo it when destroyed, so a test holds them as locals around the
 * code it runs.
 */
#include "recurrence_support.h"

#include "runtime/logger.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace recurtest {

std::vector<BYTE> PatternBytes::bytes() const {
  std::vector<BYTE> out;
  auto put = [&](ULONG v, int width) {
    // Low byte first: 0x200B becomes 0B 20.
    for (int i = 0; i < width; ++i) out.push_back(BYTE(v >> (8 * i)));
  };
  put(magic, 4);
  put(frequency, 2);
  put(patternType, 2);
  put(0, 2);
  put(0, 4);
  put(period, 4);
  put(0, 4);
  for (ULONG v : data) put(v, 4);
  put(endType, 4);
  put(occurrenceCount, 4);
  put(firstDayOfWeek, 4);
  // A count set by the test is written as it is, even when it disagrees with the values that
  // follow.
  put(deletedCount < 0 ? ULONG(deleted.size()) : ULONG(deletedCount), 4);
  for (ULONG v : deleted) put(v, 4);
  return out;
}

CMapiDateTime day(int year, int month, int dayOfMonth, int hour, int minute) {
  return CMapiDateTime(year, month, dayOfMonth, hour, minute, 0);
}

DATE automation(int year, int month, int dayOfMonth, int hour, int minute) {
  return day(year, month, dayOfMonth, hour, minute).toVariantTime();
}

ULONG minutes(int year, int month, int dayOfMonth, int hour, int minute) {
  return ULONG(day(year, month, dayOfMonth, hour, minute).toMinutes());
}

std::string text(const CMapiDateTime& date) {
  std::ostringstream out;
  date.print(out);
  return out.str();
}

std::vector<std::string> occurrences(CRecurrenceIterator& iterator) {
  std::vector<std::string> list;
  while (iterator.hasNextOccurrence()) list.push_back(text(iterator.nextOccurrence()));
  return list;
}

std::vector<std::string> occurrences(CRecurrence& recurrence) {
  CRecurrenceIterator iterator(recurrence);
  return occurrences(iterator);
}

LogFolder::LogFolder() {
  std::string pattern = std::filesystem::temp_directory_path() / "pimlog.XXXXXX";
  // mkdtemp replaces the X characters in place, so the string holds the real path afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  mkdir((root_ + "/Debug").c_str(), 0700);
  // The resolver captures a copy and so does not depend on this object.
  const std::string root = root_;
  setRepositoryLocationResolver([root] { return std::optional<std::string>(root); });
}

LogFolder::~LogFolder() {
  setRepositoryLocationResolver({});
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::string LogFolder::pimLog() const {
  std::ifstream in(root_ + "/Debug/qorPim.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ScopedZone::ScopedZone(const char* zone) {
  const char* old = std::getenv("TZ");
  // Keeps an unset TZ apart from an empty one, so the destructor restores the right state.
  had_ = old != nullptr;
  if (old) saved_ = old;
  setenv("TZ", zone, 1);
  tzset();
}

ScopedZone::~ScopedZone() {
  if (had_) {
    setenv("TZ", saved_.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace recurtest
