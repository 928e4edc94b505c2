// Time and date: conversions between SYSTEMTIME, FILETIME, OLE DATE, time_t,
// minutes since 1601 and the text forms of settings, stores and stub files.
//
// Local time is the process's time zone (TZ, else /etc/localtime, from the
// tz database); conversions apply the daylight-saving rule of the date
// converted, not of today. The system answers version checks as Windows XP
// SP2 (5.1.2600).
#pragma once

#include "platform/win/types.h"
#include "runtime/logger.h"

#include <clocale>
#include <cstdint>
#include <ostream>
#include <string>

class CUtilities {
 public:
  virtual ~CUtilities() = default;

  // Days of a month by its number: index 0 holds 32, February always 28.
  // The month is not validated (REQUIRES: 0 <= month <= 12).
  static int getDaysInMonth(int month);
  static bool utcToLocalFileTime(const FILETIME& utc, FILETIME& local);
  // Local to UTC with the rule of the local time's own date, checked by
  // converting back; the plain conversion when that check cannot be met.
  static bool localToUtcFileTime(const FILETIME& local, FILETIME& utc);
  static bool LocalSystemTimeToSystemTime(const SYSTEMTIME& local, SYSTEMTIME& utc);
  // A VT_DATE of the current local (or UTC) time.
  static VARIANT getCurrentTime(bool local);

  // VerifyVersionInfo's comparison conditions.
  static constexpr int VER_EQUAL = 1;
  static constexpr int VER_GREATER = 2;
  static constexpr int VER_GREATER_EQUAL = 3;
  static constexpr int VER_LESS = 4;
  static constexpr int VER_LESS_EQUAL = 5;
  // The system's major and minor version each meet their condition.
  static bool checkWindowsVersion(DWORD major, int majorCondition, DWORD minor,
                                  int minorCondition);
  static bool isWindows2000();        // 5 == major, 0 == minor
  static bool isWindows2000Family();  // 5 == major, minor >= 0
  static bool isWindowsXP();          // 5 == major, 1 == minor
  static bool isWindowsXPOr2003();    // 5 == major, minor >= 1
};

namespace datetime_detail {
// checkWindowsVersion against a given system version.
bool versionMeets(DWORD systemMajor, DWORD systemMinor, DWORD major, int majorCondition,
                  DWORD minor, int minorCondition);
}  // namespace datetime_detail

// A date for the mail and PIM code: one SYSTEMTIME; all fields 0 is the
// null date. Failing conversions are logged to "MapiDateTime.log" and
// thrown as a plain HRESULT: HRESULT_FROM_WIN32 of the last error for the
// SYSTEMTIME/FILETIME calls, E_FAIL for the DATE calls.
class CMapiDateTime : public MailLog {
 public:
  CMapiDateTime();
  CMapiDateTime(int year, int month, int day, int hour, int minute, int second);
  explicit CMapiDateTime(DATE date);
  explicit CMapiDateTime(const SYSTEMTIME& st);
  CMapiDateTime(const CMapiDateTime& other);
  // The date part of `date` with the time of day `minutes` after midnight.
  CMapiDateTime(const CMapiDateTime& date, int minutes);
  explicit CMapiDateTime(const FILETIME& ft);
  // Minutes since 1601-01-01 00:00.
  explicit CMapiDateTime(LONG minutes);

  // The current UTC time.
  static CMapiDateTime now();

  void clear();
  bool isNull() const;
  void setTimeOfDay(int hour, int minute);
  void setTimeOfDay(int minutes);

  CMapiDateTime& operator=(const CMapiDateTime& other);
  CMapiDateTime& operator=(const SYSTEMTIME& st);
  CMapiDateTime& operator=(DATE date);
  void fromMinutes(LONG minutes);

  DATE toVariantTime() const;
  void toFileTime(FILETIME& ft) const;
  // Whole minutes since 1601, truncated.
  LONG toMinutes() const;
  CMapiDateTime toLocalTime() const;
  CMapiDateTime toUniversalTime() const;
  const SYSTEMTIME& getSystemTime() const { return time_; }

  // All 16 bytes equal.
  bool operator==(const CMapiDateTime& other) const;
  // Year, month, day, hour, minute, second, milliseconds; not the weekday.
  bool operator<(const CMapiDateTime& other) const;

  // "MM/dd/yyyy", then, unless the time is midnight, " HH:mm" and, when the
  // seconds are not 0, ":ss".
  void print(std::ostream& os) const;

 private:
  SYSTEMTIME time_{};
};

// ---- text forms and file times. Times are seconds since 1970 (UTC).
// "yyyy/mm/dd hh:mm:ss" read as local time; missing or non-numeric fields
// count as 0. Throws CAtlException(E_INVALIDARG) for a time mktime rejects.
int64_t parseTimeText(const std::string& text);
// parseTimeText, written back as "%04d/%02d/%02d %02d:%02d:%02d" in local time.
std::string normalizeTimeText(const std::string& text);
// Whole days from the first to the second, truncated.
int64_t daysBetween(const std::string& first, const std::string& second);
// Calendar months from the first's month to the second's, both counted.
int monthsBetween(const std::string& first, const std::string& second);
// "yyyy-mm-ddThh:mm:ss.f" read as local time; the fraction and any zone are
// ignored. Throws CAtlException(E_INVALIDARG) for a time mktime rejects.
int64_t parseIsoTime(const std::string& text);
// The ctime form ("Wed Jan 02 02:03:55 1980") read as local time.
int64_t parseCTimeText(const std::string& text);
// The current local time in the ctime form, without a newline.
std::string currentTimeText();
// Sets the file's access and modification times to `time` (the file system
// keeps no creation time). False when the file cannot be changed.
bool setFileTime(const std::string& path, int64_t time);
bool setFileTimeFromParts(const std::string& path, int year, int month, int day, int hour,
                          int minute);
bool setFileTimeFromText(const std::string& path, const std::string& text);

// ---- strftime patterns written for the Windows C run time.
// The pattern in the C library's form, for strftime_l under `locale`. The
// "#" flag drops the leading zeros of numbers ("%#d" becomes "%-d", and so
// for H, I, j, m, M, S, U, w, W, y, Y); "%#x" becomes the locale's long date
// (the date(1) form of the locale without its time of day and zone) and
// "%#c" that long date followed by the locale's time ("%X"); on any other
// conversion the flag is dropped. Everything else is left as it is.
std::string toLibcTimePattern(const std::string& pattern, locale_t locale);
