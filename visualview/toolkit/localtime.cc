/*
 * Converts OLE dates from universal to local time through SYSTEMTIME, and local SYSTEMTIME values
 * to universal time through FILETIME.
 */
#include "visualview/toolkit/localtime.h"

CDate toLocalTime(const CDate& date) {
  SYSTEMTIME universal;
  if (date.status != CDate::kValid || !VariantTimeToSystemTime(date.date, &universal)) {
    // The fields of an unreadable date are all -1: no conversion accepts them.
    return date;
  }
  universal.wDayOfWeek = static_cast<WORD>(-1);
  universal.wMilliseconds = 0;
  SYSTEMTIME local;
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local)) {
    return date;
  }
  CDate result;
  result.status = SystemTimeToVariantTime(&local, &result.date) ? CDate::kValid : CDate::kInvalid;
  return result;
}

// If either of the first two conversions fails, the result stays all zero; its month 0 is no real
// month, which tells it from a time.
SYSTEMTIME localToUniversalTime(const SYSTEMTIME& local) {
  FILETIME localFile;
  FILETIME universalFile;
  SYSTEMTIME universal{};
  if (SystemTimeToFileTime(&local, &localFile) && LocalFileTimeToFileTime(&localFile, &universalFile)) {
    FileTimeToSystemTime(&universalFile, &universal);
  }
  return universal;
}
