// Time and date conversions and text forms.
#include "runtime/datetime.h"

#include "platform/win/kernel.h"
#include "runtime/exceptions.h"

#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <vector>

namespace {

// The version the system answers: Windows XP SP2 (5.1.2600).
constexpr DWORD kSystemMajor = 5;
constexpr DWORD kSystemMinor = 1;

// FILETIME ticks are 100 ns long, so a minute is 60 * 10,000,000 of them.
constexpr uint64_t kTicksPerMinute = 600000000ull;

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

uint64_t ticks(const FILETIME& ft) { return fileTimeTicks(ft); }

// Falls back to E_FAIL when no error code is set, so that a caller throwing the result never
// throws a success code.
HRESULT lastErrorResult() {
  const DWORD error = GetLastError();
  return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

bool meets(DWORD actual, int condition, DWORD wanted) {
  switch (condition) {
    case CUtilities::VER_EQUAL: return actual == wanted;
    case CUtilities::VER_GREATER: return actual > wanted;
    case CUtilities::VER_GREATER_EQUAL: return actual >= wanted;
    case CUtilities::VER_LESS: return actual < wanted;
    case CUtilities::VER_LESS_EQUAL: return actual <= wanted;
    default: return false;
  }
}

// Follows std::getline: an empty text gives no parts, and a trailing separator adds no empty last
// part. Between separators, empty parts are kept unless skipEmpty is set, so "2024//5" split at
// '/' keeps the 5 at index 2.
std::vector<std::string> split(const std::string& text, char separator, bool skipEmpty) {
  std::vector<std::string> parts;
  std::string part;
  std::stringstream in(text);
  while (std::getline(in, part, separator))
    if (!skipEmpty || !part.empty()) parts.push_back(part);
  return parts;
}

// The C library's text-to-integer reading: a missing or non-numeric field is 0.
int field(const std::vector<std::string>& parts, size_t i) {
  return i < parts.size() ? std::atoi(parts[i].c_str()) : 0;
}

// Seconds since 1970 for a local wall-clock time, or -1 when mktime cannot represent it. Fields
// are not range-checked: mktime carries the excess over, so 30 February 2024 becomes 1 March 2024.
int64_t localTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value makes mktime work out for itself whether daylight saving applies on that
  // date.
  tm.tm_isdst = -1;
  return int64_t(mktime(&tm));
}

struct tm localFields(int64_t time) {
  const time_t t = time_t(time);
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace

// ---- CUtilities

int CUtilities::getDaysInMonth(int month) {
  // Entries 1 to 12 are the months, with February at 28 in every year; entry 0 gives 32. REQUIRES:
  // month from 0 to 12, as the index is not checked.
  static const int kDays[] = {32, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDays[month];
}

// Goes through SYSTEMTIME because SystemTimeToTzSpecificLocalTime applies the daylight-saving rule
// of the converted date. SYSTEMTIME ends at milliseconds, so finer ticks are dropped.
bool CUtilities::utcToLocalFileTime(const FILETIME& utc, FILETIME& local) {
  SYSTEMTIME u, l;
  return FileTimeToSystemTime(&utc, &u) && SystemTimeToTzSpecificLocalTime(nullptr, &u, &l) &&
         SystemTimeToFileTime(&l, &local);
}

// LocalFileTimeToFileTime applies today's offset, which can be wrong for a date in the other half
// of the year. The first answer is therefore converted back and accepted only when it reproduces
// the local time.
bool CUtilities::localToUtcFileTime(const FILETIME& local, FILETIME& utc) {
  FILETIME first;
  if (LocalFileTimeToFileTime(&local, &first)) {
    FILETIME back;
    if (utcToLocalFileTime(first, back)) {
      if (back == local) {
        utc = first;
        return true;
      }
      // Off by the difference of the two rules: correct by it and check again.
      const int64_t corrected = int64_t(ticks(local)) + (int64_t(ticks(local)) - int64_t(ticks(back)));
      // Example: a zone at UTC+1 in winter and UTC+2 in summer, run in winter for 12:00 in July.
      // The first try gives 11:00 UTC, which reads back as 13:00; the corrected 11:00 local gives
      // 10:00 UTC, which reads back as 12:00 and is accepted.
      const FILETIME candidate = fileTimeFromTicks(uint64_t(corrected));
      FILETIME second, again;
      if (LocalFileTimeToFileTime(&candidate, &second) && utcToLocalFileTime(second, again) &&
          again == local) {
        utc = second;
        return true;
      }
    }
  }
  // A local time that no UTC time maps to, such as one in the hour skipped in spring, can never
  // pass the check above. It gets the plain conversion, so false means that the conversion itself
  // failed.
  return LocalFileTimeToFileTime(&local, &utc) != FALSE;
}

bool CUtilities::LocalSystemTimeToSystemTime(const SYSTEMTIME& local, SYSTEMTIME& utc) {
  if (TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc)) return true;
  FILETIME l, u;
  return SystemTimeToFileTime(&local, &l) && localToUtcFileTime(l, u) &&
         FileTimeToSystemTime(&u, &utc);
}

VARIANT CUtilities::getCurrentTime(bool local) {
  SYSTEMTIME st;
  if (local) {
    GetLocalTime(&st);
  } else {
    GetSystemTime(&st);
  }
  // The variant is a VT_DATE that holds no trace of whether it is local or UTC; its date stays 0
  // if the conversion fails.
  VARIANT v;
  v.vt = VT_DATE;
  v.date = 0;
  SystemTimeToVariantTime(&st, &v.date);
  return v;
}

// Compares against the constants above, not the host: with 5.1, isWindowsXP, isWindowsXPOr2003 and
// isWindows2000Family are true and isWindows2000 is false.
bool CUtilities::checkWindowsVersion(DWORD major, int majorCondition, DWORD minor,
                                     int minorCondition) {
  return datetime_detail::versionMeets(kSystemMajor, kSystemMinor, major, majorCondition, minor,
                                       minorCondition);
}

bool CUtilities::isWindows2000() { return checkWindowsVersion(5, VER_EQUAL, 0, VER_EQUAL); }
bool CUtilities::isWindows2000Family() {
  return checkWindowsVersion(5, VER_EQUAL, 0, VER_GREATER_EQUAL);
}
bool CUtilities::isWindowsXP() { return checkWindowsVersion(5, VER_EQUAL, 1, VER_EQUAL); }
bool CUtilities::isWindowsXPOr2003() {
  return checkWindowsVersion(5, VER_EQUAL, 1, VER_GREATER_EQUAL);
}

bool datetime_detail::versionMeets(DWORD systemMajor, DWORD systemMinor, DWORD major,
                                   int majorCondition, DWORD minor, int minorCondition) {
  return meets(systemMajor, majorCondition, major) && meets(systemMinor, minorCondition, minor);
}

// ---- CMapiDateTime

CMapiDateTime::CMapiDateTime() : MailLog("MapiDateTime.log") {}

// Stores the fields unchecked; an impossible date shows up only when the value is converted or
// printed. wDayOfWeek is not set here.
CMapiDateTime::CMapiDateTime(int year, int month, int day, int hour, int minute, int second)
    : CMapiDateTime() {
  time_.wYear = WORD(year);
  time_.wMonth = WORD(month);
  time_.wDay = WORD(day);
  time_.wHour = WORD(hour);
  time_.wMinute = WORD(minute);
  time_.wSecond = WORD(second);
}

CMapiDateTime::CMapiDateTime(DATE date) : CMapiDateTime() { *this = date; }

CMapiDateTime::CMapiDateTime(const SYSTEMTIME& st) : CMapiDateTime() { time_ = st; }

CMapiDateTime::CMapiDateTime(const CMapiDateTime& other) : MailLog(other), time_(other.time_) {}

// Keeps the date of the other value and replaces its time of day, given in minutes after midnight:
// 90 gives 01:30:00.
CMapiDateTime::CMapiDateTime(const CMapiDateTime& date, int minutes) : CMapiDateTime(date) {
  setTimeOfDay(minutes);
}

// Failures in this class are thrown as a bare HRESULT, not as an exception object, so a handler
// must catch that type.
CMapiDateTime::CMapiDateTime(const FILETIME& ft) : CMapiDateTime() {
  if (!FileTimeToSystemTime(&ft, &time_)) {
    logLastError("FileTimeToSystemTime", __FILE__, __LINE__);
    throw lastErrorResult();
  }
}

CMapiDateTime::CMapiDateTime(LONG minutes) : CMapiDateTime() { fromMinutes(minutes); }

CMapiDateTime CMapiDateTime::now() {
  SYSTEMTIME st;
  GetSystemTime(&st);
  return CMapiDateTime(st);
}

void CMapiDateTime::clear() { time_ = SYSTEMTIME{}; }

// Null means every field is zero. Month 0 is no real month, so converting or printing a null value
// throws; test for null first.
bool CMapiDateTime::isNull() const { return time_ == SYSTEMTIME{}; }

void CMapiDateTime::setTimeOfDay(int hour, int minute) {
  time_.wHour = WORD(hour);
  time_.wMinute = WORD(minute);
  time_.wSecond = 0;
  time_.wMilliseconds = 0;
}

// No range check: 1439 gives 23:59, while 1440 gives hour 24, which print refuses.
void CMapiDateTime::setTimeOfDay(int minutes) { setTimeOfDay(minutes / 60, minutes % 60); }

// Copies the time only; unlike the copy constructor it leaves the MailLog base of this object as
// it was.
CMapiDateTime& CMapiDateTime::operator=(const CMapiDateTime& other) {
  time_ = other.time_;
  return *this;
}

CMapiDateTime& CMapiDateTime::operator=(const SYSTEMTIME& st) {
  time_ = st;
  return *this;
}

CMapiDateTime& CMapiDateTime::operator=(DATE date) {
  if (!VariantTimeToSystemTime(date, &time_)) {
    log("VariantTimeToSystemTime failed!", __FILE__, __LINE__);
    throw HRESULT(E_FAIL);
  }
  return *this;
}

// Minutes count from 1 January 1601, the FILETIME origin: 1440 gives 2 January 1601, 00:00. A
// negative count wraps to a tick value with the top bit set, which FileTimeToSystemTime refuses,
// so it throws.
void CMapiDateTime::fromMinutes(LONG minutes) {
  const FILETIME ft = fileTimeFromTicks(uint64_t(int64_t(minutes)) * kTicksPerMinute);
  if (!FileTimeToSystemTime(&ft, &time_)) {
    logLastError("FileTimeToSystemTime", __FILE__, __LINE__);
    throw lastErrorResult();
  }
}

DATE CMapiDateTime::toVariantTime() const {
  DATE date = 0;
  if (!SystemTimeToVariantTime(&time_, &date)) {
    const_cast<CMapiDateTime*>(this)->log("SystemTimeToVariantTime failed!", __FILE__, __LINE__);
    throw HRESULT(E_FAIL);
  }
  return date;
}

void CMapiDateTime::toFileTime(FILETIME& ft) const {
  if (!SystemTimeToFileTime(&time_, &ft)) {
    const_cast<CMapiDateTime*>(this)->logLastError("SystemTimeToFileTime", __FILE__, __LINE__);
    throw lastErrorResult();
  }
}

// Inverse of fromMinutes, rounded down to the whole minute: seconds and milliseconds are lost on a
// round trip.
LONG CMapiDateTime::toMinutes() const {
  FILETIME ft;
  toFileTime(ft);
  return LONG(ticks(ft) / kTicksPerMinute);
}

// Takes the stored fields as UTC. The object does not record its zone, so the caller must know it;
// converting twice shifts the time twice.
CMapiDateTime CMapiDateTime::toLocalTime() const {
  SYSTEMTIME local;
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &time_, &local)) {
    const_cast<CMapiDateTime*>(this)->logLastError("SystemTimeToTzSpecificLocalTime", __FILE__,
                                                   __LINE__);
    throw lastErrorResult();
  }
  return CMapiDateTime(local);
}

CMapiDateTime CMapiDateTime::toUniversalTime() const {
  SYSTEMTIME utc;
  if (!CUtilities::LocalSystemTimeToSystemTime(time_, utc)) {
    const_cast<CMapiDateTime*>(this)->logLastError("TzSpecificLocalTimeToSystemTime", __FILE__,
                                                   __LINE__);
    throw lastErrorResult();
  }
  return CMapiDateTime(utc);
}

bool CMapiDateTime::operator==(const CMapiDateTime& other) const { return time_ == other.time_; }

// Compares from the largest unit down and leaves out wDayOfWeek. Both values must be in the same
// zone for the order to mean anything.
bool CMapiDateTime::operator<(const CMapiDateTime& other) const {
  const SYSTEMTIME& a = time_;
  const SYSTEMTIME& b = other.time_;
  if (a.wYear != b.wYear) return a.wYear < b.wYear;
  if (a.wMonth != b.wMonth) return a.wMonth < b.wMonth;
  if (a.wDay != b.wDay) return a.wDay < b.wDay;
  if (a.wHour != b.wHour) return a.wHour < b.wHour;
  if (a.wMinute != b.wMinute) return a.wMinute < b.wMinute;
  if (a.wSecond != b.wSecond) return a.wSecond < b.wSecond;
  return a.wMilliseconds < b.wMilliseconds;
}

// Writes month/day/year, then hours and minutes unless the time is midnight, then seconds unless
// zero: "03/05/2024", "03/05/2024 14:30", "03/05/2024 14:30:07". Milliseconds are not shown.
void CMapiDateTime::print(std::ostream& os) const {
  auto* self = const_cast<CMapiDateTime*>(this);
  // The date must name a real day, as the locale formatter demands.
  SYSTEMTIME day = time_;
  // The time of day is cleared so that this check judges the date alone; a bad time is reported
  // separately below, after the date has already been written to the stream.
  day.wHour = day.wMinute = day.wSecond = day.wMilliseconds = 0;
  FILETIME ignored;
  if (!SystemTimeToFileTime(&day, &ignored)) {
    self->logLastError("GetDateFormat", __FILE__, __LINE__);
    throw lastErrorResult();
  }
  char text[32];
  std::snprintf(text, sizeof text, "%02u/%02u/%04u", time_.wMonth, time_.wDay, time_.wYear);
  os << text;
  if (time_.wHour == 0 && time_.wMinute == 0 && time_.wSecond == 0) return;
  if (time_.wHour > 23 || time_.wMinute > 59 || time_.wSecond > 59) {
    // No system call has failed here, so the error is set by hand for logLastError and
    // lastErrorResult to pick up.
    SetLastError(ERROR_INVALID_PARAMETER);
    self->logLastError("GetTimeFormat", __FILE__, __LINE__);
    throw lastErrorResult();
  }
  std::snprintf(text, sizeof text, " %02u:%02u", time_.wHour, time_.wMinute);
  os << text;
  if (time_.wSecond != 0) {
    std::snprintf(text, sizeof text, ":%02u", time_.wSecond);
    os << text;
  }
}

// ---- text forms and file times

int64_t parseTimeText(const std::string& text) {
  // Without a blank, the whole text is the date and the time is midnight. The test for npos below
  // matters: npos + 1 is 0, which would read the date again as the time.
  const size_t blank = text.find(' ');
  const std::string datePart = text.substr(0, blank);
  const std::string timePart = blank == std::string::npos ? std::string() : text.substr(blank + 1);
  const auto date = split(datePart, '/', false);
  const auto time = split(timePart, ':', false);
  const int64_t t = localTime(field(date, 0), field(date, 1), field(date, 2), field(time, 0),
                              field(time, 1), field(time, 2));
  if (t == -1) throw CAtlException(E_INVALIDARG);
  return t;
}

// Parsing and printing again pads the fields and carries over excess ones: "2024/2/30 7:5" becomes
// "2024/03/01 07:05:00".
std::string normalizeTimeText(const std::string& text) {
  const struct tm tm = localFields(parseTimeText(text));
  char out[64];
  std::snprintf(out, sizeof out, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

// Counts full spans of 86400 seconds, not changes of date: from 23:00 to 01:00 the next day is 0.
// Negative when the second time is earlier, rounded toward zero.
int64_t daysBetween(const std::string& first, const std::string& second) {
  return (parseTimeText(second) - parseTimeText(first)) / 86400;
}

// Counts calendar months with both ends included and ignores the days: the same month gives 1, and
// November 2023 to February 2024 gives 12 - 11 + 2 + 1 = 4.
int monthsBetween(const std::string& first, const std::string& second) {
  const struct tm a = localFields(parseTimeText(first));
  const struct tm b = localFields(parseTimeText(second));
  return (b.tm_year - a.tm_year) * 12 - (a.tm_mon + 1) + (b.tm_mon + 1) + 1;
}

int64_t parseIsoTime(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, fraction = 0;
  // Reading stops at the first mismatch and the remaining fields stay 0, so a bare date means
  // midnight. The fraction is dropped, and a zone suffix is not read: the time is taken as local.
  std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%d", &year, &month, &day, &hour, &minute,
              &second, &fraction);
  const int64_t t = localTime(year, month, day, hour, minute, second);
  if (t == -1) throw CAtlException(E_INVALIDARG);
  return t;
}

int64_t parseCTimeText(const std::string& text) {
  // Empty parts are skipped because ctime pads a one-digit day with a second blank, as in "Mar
  // 5".
  const auto parts = split(text, ' ', true);
  auto indexOf = [](const char* const* names, int count, const std::string& name) {
    int i = 0;
    while (i < count && name != names[i]) ++i;
    // An unknown name gives count; for a month that is 12, which mktime carries into January of
    // the next year.
    return i;
  };
  struct tm tm {};
  if (parts.size() > 0) tm.tm_wday = indexOf(kWeekdays, 7, parts[0]);
  if (parts.size() > 1) tm.tm_mon = indexOf(kMonths, 12, parts[1]);
  if (parts.size() > 2) tm.tm_mday = std::atoi(parts[2].c_str());
  if (parts.size() > 3) {
    const auto time = split(parts[3], ':', false);
    tm.tm_hour = field(time, 0);
    tm.tm_min = field(time, 1);
    tm.tm_sec = field(time, 2);
  }
  if (parts.size() > 4) tm.tm_year = std::atoi(parts[4].c_str()) - 1900;
  tm.tm_isdst = -1;
  // Unlike parseTimeText and parseIsoTime, this returns -1 on failure instead of throwing.
  return int64_t(mktime(&tm));
}

// Uses the English tables rather than the locale, so that parseCTimeText can read the text back.
std::string currentTimeText() {
  const time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char out[64];
  std::snprintf(out, sizeof out, "%s %s %02d %02d:%02d:%02d %d", kWeekdays[tm.tm_wday],
                kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                tm.tm_year + 1900);
  return out;
}

bool setFileTime(const std::string& path, int64_t time) {
  // Opened for writing first, so a read-only file is refused as Win32 does.
  const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct timespec times[2];
  times[0].tv_sec = time_t(time);
  times[0].tv_nsec = 0;
  // futimens takes the access time first and the modification time second; both get the same
  // value.
  times[1] = times[0];
  const bool ok = futimens(fd, times) == 0;
  close(fd);
  return ok;
}

// A time mktime cannot represent gives false here, whereas setFileTimeFromText lets the
// CAtlException of parseTimeText out.
bool setFileTimeFromParts(const std::string& path, int year, int month, int day, int hour,
                          int minute) {
  const int64_t t = localTime(year, month, day, hour, minute, 0);
  return t != -1 && setFileTime(path, t);
}

bool setFileTimeFromText(const std::string& path, const std::string& text) {
  return setFileTime(path, parseTimeText(text));
}

namespace {

// The locale's date(1) form without its time of day and zone: what the
// locale shows as a long date. The separator in front of each removed
// conversion goes with it.
std::string longDatePattern(locale_t locale) {
  // _DATE_FMT is a glibc extension. A null locale or an empty answer falls back to the pattern
  // below, which this function reduces to "%a %b %e %Y".
  const char* full = locale ? nl_langinfo_l(_DATE_FMT, locale) : nullptr;
  const std::string text = full && *full ? full : "%a %b %e %H:%M:%S %Z %Y";
  std::vector<std::string> tokens;  // conversions and the literal runs between them
  for (size_t i = 0; i < text.size();) {
    size_t end = i;
    if (text[i] == '%') {
      end = i + 1;
      while (end < text.size() && std::strchr("-_0^#EO", text[end])) ++end;
      // A conversion is '%', any flags and one letter; the limit keeps a '%' at the very end of
      // the text within bounds.
      end = std::min(end + 1, text.size());
    } else {
      while (end < text.size() && text[end] != '%') ++end;
    }
    tokens.push_back(text.substr(i, end - i));
    i = end;
  }
  std::vector<std::string> kept;
  for (const std::string& token : tokens) {
    const bool timeOfDay = token.size() > 1 && token[0] == '%' &&
                           std::strchr("HIklMSrRTXpPZz", token.back()) != nullptr;
    if (!timeOfDay) {
      kept.push_back(token);
      continue;
    }
    // Only a run made up wholly of separators is dropped, so literal words of the locale survive.
    // In "%e %H:%M", %H removes the blank and %M the colon, leaving "%e".
    if (!kept.empty() && kept.back()[0] != '%' &&
        kept.back().find_first_not_of(" :.,-/") == std::string::npos)
      kept.pop_back();
  }
  std::string out;
  for (const std::string& token : kept) out += token;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

// Translates the '#' flag of Microsoft's strftime for the C library here: "%#d" becomes "%-d" (no
// leading zero), "%#x" the long date, "%#c" the long date and time. On other conversions the flag
// is dropped.
std::string toLibcTimePattern(const std::string& pattern, locale_t locale) {
  std::string out;
  out.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%' || i + 1 >= pattern.size()) {
      out += pattern[i];
      continue;
    }
    if (pattern[i + 1] != '#' || i + 2 >= pattern.size()) {
      // Copies both characters at once, so that the second '%' of "%%" is not taken for the start
      // of a conversion: "%%#d" stays as it is.
      out += pattern.substr(i, 2);
      ++i;
      continue;
    }
    const char conversion = pattern[i + 2];
    i += 2;
    if (std::strchr("dHIjmMSUwWyY", conversion)) {
      out += "%-";
      out += conversion;
    } else if (conversion == 'x') {
      out += longDatePattern(locale);
    } else if (conversion == 'c') {
      out += longDatePattern(locale) + " %X";
    } else {
      out += '%';
      out += conversion;
    }
  }
  return out;
}
