// Base types: error texts, GUIDs, VARIANT ownership and conversions, times.
#include "platform/win/types.h"

#include "platform/win/kernel.h"
#include "platform/win/unknwn.h"

#include <uuid/uuid.h>

#include <cerrno>
#include <chrono>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <sys/random.h>
#include <sys/time.h>

// ---------------------------------------------------------------- messages
namespace {

// One row of a message table. The text points to a string literal, so a pointer returned from a
// lookup stays valid for the life of the program.
struct CodeText {
  uint32_t code;
  const char* text;
};

// The texts the system's messages show (English system messages).
constexpr CodeText kWin32Texts[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough storage is available to process this command."},
    {11, "An attempt was made to load a program with an incorrect format."},
    {13, "The data is invalid."},
    {14, "Not enough storage is available to complete this operation."},
    {18, "There are no more files."},
    {21, "The device is not ready."},
    {29, "The system cannot write to the specified device."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of the file."},
    {38, "Reached the end of the file."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {110, "The system cannot open the device or file specified."},
    {112, "There is not enough space on the disk."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {144, "The directory is not a subdirectory of the root directory."},
    {145, "The directory is not empty."},
    {183, "Cannot create a file when that file already exists."},
    {206, "The filename or extension is too long."},
    {230, "The pipe state is invalid."},
    {231, "All pipe instances are busy."},
    {232, "The pipe is being closed."},
    {233, "No process is on the other end of the pipe."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {288, "Attempt to release mutex not owned by caller."},
    {298, "Too many posts were made to a semaphore."},
    {535, "There is a process on other end of the pipe."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {997, "Overlapped I/O operation is in progress."},
    {998, "Invalid access to memory location."},
    {1004, "Invalid flags."},
    {1005, "The volume does not contain a recognized file system. Please make sure that all required file system drivers are loaded and that the volume is not corrupted."},
    {1010, "The configuration registry key is invalid."},
    {1060, "The specified service does not exist as an installed service."},
    {1062, "The service has not been started."},
    {1392, "The file or directory is corrupted and unreadable."},
    {1444, "Invalid thread identifier."},
    {1460, "This operation returned because the timeout period expired."},
};

// Looked up by the full 32-bit code, before any Win32 text is tried. The "%1" in some storage
// texts is returned as it stands, because hresultMessage inserts nothing.
constexpr CodeText kHresultTexts[] = {
    {0x80004001u, "Not implemented"},
    {0x80004002u, "No such interface supported"},
    {0x80004003u, "Invalid pointer"},
    {0x80004004u, "Operation aborted"},
    {0x80004005u, "Unspecified error"},
    {0x8000FFFFu, "Catastrophic failure"},
    {0x80020001u, "Unknown interface."},
    {0x80020003u, "Member not found."},
    {0x80020004u, "Parameter not found."},
    {0x80020005u, "Type mismatch."},
    {0x80020006u, "Unknown name."},
    {0x80020008u, "Bad variable type."},
    {0x80020009u, "Exception occurred."},
    {0x8002000Au, "Out of present range."},
    {0x8002000Bu, "Invalid index."},
    {0x8002000Eu, "Invalid number of parameters."},
    {0x8002000Fu, "Parameter not optional."},
    {0x80040110u, "Class does not support aggregation (or class object is remote)"},
    {0x80040111u, "ClassFactory cannot supply requested class"},
    {0x80040154u, "Class not registered"},
    {0x800401F3u, "Invalid class string"},
    {0x80080005u, "Server execution failed"},
    {0x80010108u, "The object invoked has disconnected from its clients."},
    {0x80010105u, "The server threw an exception."},
    {0x80030002u, "%1 could not be found."},
    {0x80030003u, "The path %1 could not be found."},
    {0x80030005u, "Access Denied."},
    {0x80030050u, "%1 already exists."},
};

template <size_t N>
const char* findText(const CodeText (&table)[N], uint32_t code) {
  // A linear scan, so the rows need no order; if a code were listed twice, the first row would
  // win. A null result tells the caller to try its next source.
  for (const auto& e : table)
    if (e.code == code) return e.text;
  return nullptr;
}

std::string unknownError(uint32_t code) {
  // The prefix takes 16 characters, the eight hex digits and the terminator 9 more, so 25 of the
  // 40 bytes are used at most.
  char buf[40];
  std::snprintf(buf, sizeof buf, "Unknown error 0x%08X", code);
  return buf;
}

}  // namespace

std::string win32ErrorMessage(DWORD error) {
  if (const char* t = findText(kWin32Texts, error)) return t;
  return unknownError(error);
}

// Tries the sources from specific to general: the HRESULT table, the Win32 table, the IDispatch
// range, then the bare number. For example 0x80070005 is not in the first table, so its low half 5
// gives "Access is denied."
std::string hresultMessage(HRESULT hr) {
  const uint32_t code = uint32_t(hr);
  if (const char* t = findText(kHresultTexts, code)) return t;
  // Success codes and Win32 codes wrapped as HRESULTs carry the Win32 text.
  if (code < 0x10000u) {
    // S_OK is 0 and so reads "The operation completed successfully."
    if (const char* t = findText(kWin32Texts, code)) return t;
  } else if ((code & 0xFFFF0000u) == 0x80070000u) {
    if (const char* t = findText(kWin32Texts, code & 0xFFFFu)) return t;
  }
  // The number is the distance from 0x80040200, so 0x80040201 reads "IDispatch error #1". Listed
  // codes of the same facility, such as 0x80040154, were answered above and lie below this range.
  if (code > 0x80040200u && code <= 0x8004FFFFu)
    return "IDispatch error #" + std::to_string(code - 0x80040200u);
  return unknownError(code);
}

// ---------------------------------------------------------------- GUID
// By hand, not through printf: the content index spells a property's set
// for every value of every document it stores.
std::string guidToString(const GUID& g) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Filling with hyphens first means that positions 9, 14, 19 and 24, which no put call touches,
  // already hold the separators.
  std::string out(38, '-');
  // Writes the lowest hex digit at the right end and works leftwards, so leading zeros come out by
  // themselves: put(10, 0x2B, 4) gives 002B at positions 10 to 13.
  auto put = [&](size_t at, uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i, v >>= 4) out[at + size_t(i)] = kHex[v & 0xF];
  };
  out[0] = '{';
  put(1, g.Data1, 8);
  put(10, g.Data2, 4);
  put(15, g.Data3, 4);
  put(20, g.Data4[0], 2);
  put(22, g.Data4[1], 2);
  for (size_t i = 2; i < 8; ++i) put(25 + 2 * (i - 2), g.Data4[i], 2);
  out[37] = '}';
  return out;
}

// Accepts 36 characters, or 38 with both braces, and hex digits in either case. Surrounding blanks
// or a single brace fail the length or brace test. Failure is reported as nullopt, without an
// exception.
std::optional<GUID> guidFromString(std::string_view text) {
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return std::nullopt;
  // Gives -1 for a character that is not a hex digit, which also catches a hyphen in the wrong
  // place.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  uint8_t bytes[16];
  size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    // The hyphens of the 36-character form stand at these offsets. Sixteen digit pairs and four
    // hyphens make exactly 36, so reading text[pos + 1] stays inside the view.
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    int hi = hex(text[pos]), lo = hex(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = uint8_t(hi * 16 + lo);
    pos += 2;
  }
  GUID g;
  // The bytes were read in printed order, so the integer fields are put together high byte first.
  // Shifting gives the same GUID on a machine of either byte order, which a memcpy into Data1
  // would not.
  g.Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) |
            bytes[3];
  g.Data2 = uint16_t((bytes[4] << 8) | bytes[5]);
  g.Data3 = uint16_t((bytes[6] << 8) | bytes[7]);
  std::memcpy(g.Data4, bytes + 8, 8);
  return g;
}

// Makes a random (version 4) GUID from 16 random bytes. If the kernel's generator fails, libuuid
// fills the whole buffer instead, and both ways end in the same byte-to-field step.
GUID newGuid() {
  uuid_t u;
  // The kernel's generator alone: libuuid's random form reseeds and mixes a
  // second generator at every call, which cost a record store a twentieth
  // of its time.
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from what it has. Another error ends it with got short of 16, which selects the fallback.
  while (got < sizeof u) {
    const ssize_t n = getrandom(u + got, sizeof u - got, 0);
    if (n > 0) {
      got += size_t(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == sizeof u) {
    // These two lines set the version and variant bits. The third printed group then starts with 4
    // and the fourth with 8, 9, A or B. The other 122 bits stay random.
    u[6] = uint8_t((u[6] & 0x0F) | 0x40);
    u[8] = uint8_t((u[8] & 0x3F) | 0x80);
  } else {
    uuid_generate_random(u);
  }
  GUID g;
  g.Data1 = (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
  g.Data2 = uint16_t((u[4] << 8) | u[5]);
  g.Data3 = uint16_t((u[6] << 8) | u[7]);
  std::memcpy(g.Data4, u + 8, 8);
  return g;
}

// ---------------------------------------------------------------- times
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  using namespace std::chrono;
  // Days since 1970-01-01 in the Gregorian calendar, negative before it: 2000-03-01 gives 11017.
  // Month and day must be valid already, so callers with outside input check it with
  // validSystemTime first.
  return sys_days(year(int(y)) / month(m) / day(d)).time_since_epoch().count();
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  using namespace std::chrono;
  // The inverse of daysFromCivil, for negative day counts too: -1 gives 1969-12-31.
  const year_month_day date{sys_days(days(z))};
  y = int(date.year());
  m = unsigned(date.month());
  d = unsigned(date.day());
}

unsigned daysInMonth(int64_t y, unsigned m) {
  using namespace std::chrono;
  // Leap years come from the calendar itself: February has 29 days in 2000 and 28 in 1900.
  return unsigned((year(int(y)) / month(m) / last).day());
}

namespace {

WORD dayOfWeek(int64_t daysSince1970) {
  using namespace std::chrono;
  // Sunday is 0, as SYSTEMTIME counts. Day 0, 1970-01-01, gives 4, a Thursday.
  return WORD(weekday(sys_days(days(daysSince1970))).c_encoding());
}

// The year limits come from the caller: 1601 to 30827 for FILETIME, 100 to 9999 for DATE.
// wDayOfWeek is not looked at, so a caller may leave it inconsistent.
bool validSystemTime(const SYSTEMTIME& st, int minYear, int maxYear) {
  // The month is tested before daysInMonth uses it, so that call sees only 1 to 12.
  return st.wYear >= minYear && st.wYear <= maxYear && st.wMonth >= 1 && st.wMonth <= 12 &&
         st.wDay >= 1 && st.wDay <= daysInMonth(st.wYear, st.wMonth) && st.wHour < 24 &&
         st.wMinute < 60 && st.wSecond < 60 && st.wMilliseconds < 1000;
}

// Seconds since 1970 (UTC) plus milliseconds, from and to SYSTEMTIME fields.
SYSTEMTIME systemTimeFromUnix(int64_t seconds, unsigned millis) {
  int64_t days = seconds / 86400, rem = seconds % 86400;
  // Division truncates toward zero, so moments before 1970 need a step down to the previous
  // midnight. For -1 second, days is 0 and rem is -1; they become -1 and 86399, which is
  // 1969-12-31 23:59:59.
  if (rem < 0) { rem += 86400; --days; }
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  SYSTEMTIME st;
  st.wYear = WORD(y);
  st.wMonth = WORD(m);
  st.wDay = WORD(d);
  st.wDayOfWeek = dayOfWeek(days);
  st.wHour = WORD(rem / 3600);
  st.wMinute = WORD(rem / 60 % 60);
  st.wSecond = WORD(rem % 60);
  st.wMilliseconds = WORD(millis);
  return st;
}

// Milliseconds are left out, so callers carry them separately. The fields are taken as UTC; for
// local fields the result is a count on the local clock, which utcFromLocal expects.
int64_t unixFromSystemTime(const SYSTEMTIME& st) {
  return daysFromCivil(st.wYear, st.wMonth, st.wDay) * 86400 + st.wHour * 3600 +
         st.wMinute * 60 + st.wSecond;
}

// Subtracting this negative value turns a day count from 1970 into a DATE day number, so
// 1970-01-01 is DATE 25569. Adding it goes the other way.
constexpr int64_t kDateEpochDays = -25569;  // 1899-12-30 relative to 1970-01-01
constexpr double kMinDate = -657434.0;       // 0100-01-01
constexpr double kMaxDate = 2958466.0;       // 10000-01-01 (exclusive)

// Offset of local time from UTC, in seconds, at a UTC moment.
bool localOffsetAt(int64_t unixSeconds, long& offset) {
  // Uses the process's own time zone rules. The offset is positive east of UTC, and is left
  // unwritten when the conversion fails.
  time_t t = time_t(unixSeconds);
  struct tm tm;
  if (!localtime_r(&t, &tm)) return false;
  offset = tm.tm_gmtoff;
  return true;
}

// The UTC moment of a local wall-clock time (the earlier one when ambiguous).
bool utcFromLocal(int64_t localSeconds, int64_t& utc) {
  // The offset depends on the UTC moment, which is what is being sought, so it is looked up twice:
  // first as if the local time were UTC, then at the resulting guess. Take a zone that goes from
  // UTC-5 to UTC-4 at 07:00 UTC, and local 04:00 that day. The first lookup gives -5 hours and a
  // guess of 09:00, the second gives -4 hours and the answer 08:00.
  long off1;
  if (!localOffsetAt(localSeconds, off1)) return false;
  int64_t guess = localSeconds - off1;
  long off2;
  if (!localOffsetAt(guess, off2)) return false;
  utc = localSeconds - off2;
  return true;
}

}  // namespace

void GetSystemTimeAsFileTime(FILETIME* ft) {
  struct timespec ts;
  // A FILETIME counts 100-nanosecond ticks, hence ten million per second and nanoseconds divided
  // by 100. kFileTimeUnixEpoch then moves the start from 1970 back to 1601.
  clock_gettime(CLOCK_REALTIME, &ts);
  *ft = fileTimeFromTicks(uint64_t(ts.tv_sec) * 10000000u + uint64_t(ts.tv_nsec) / 100u +
                          kFileTimeUnixEpoch);
}

void GetSystemTime(SYSTEMTIME* st) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  *st = systemTimeFromUnix(ts.tv_sec, unsigned(ts.tv_nsec / 1000000));
}

void GetLocalTime(SYSTEMTIME* st) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // If the offset cannot be found, it stays 0 and the result is the UTC time, as this function has
  // no way to report failure.
  long off = 0;
  localOffsetAt(ts.tv_sec, off);
  *st = systemTimeFromUnix(ts.tv_sec + off, unsigned(ts.tv_nsec / 1000000));
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
  if (!ft || !st) { SetLastError(ERROR_INVALID_PARAMETER); return FALSE; }
  const uint64_t ticks = fileTimeTicks(*ft);
  // A tick count with the top bit set would turn negative as a signed number, so it is refused
  // before any arithmetic.
  if (ticks > uint64_t(std::numeric_limits<int64_t>::max())) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Whole seconds are counted from 1601 and then moved to 1970. The rest of the ticks is cut to
  // whole milliseconds, so 19,999 ticks give 1 ms.
  const int64_t secs1601 = int64_t(ticks / 10000000u);
  *st = systemTimeFromUnix(secs1601 - int64_t(kFileTimeUnixEpoch / 10000000u),
                           unsigned(ticks % 10000000u / 10000u));
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
  // The lower limit of 1601 keeps the second count below from being negative, which the cast to an
  // unsigned type depends on.
  if (!st || !ft || !validSystemTime(*st, 1601, 30827)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int64_t secs = unixFromSystemTime(*st) + int64_t(kFileTimeUnixEpoch / 10000000u);
  *ft = fileTimeFromTicks(uint64_t(secs) * 10000000u + uint64_t(st->wMilliseconds) * 10000u);
  return TRUE;
}

// Makes a DATE: whole days from 1899-12-30, with the time of day as the fraction. Milliseconds are
// dropped. This function and its inverse report failure by the return value alone and leave the
// last error as it was.
int SystemTimeToVariantTime(const SYSTEMTIME* st, DATE* date) {
  if (!st || !date || !validSystemTime(*st, 100, 9999)) return FALSE;
  const int64_t days = daysFromCivil(st->wYear, st->wMonth, st->wDay) - kDateEpochDays;
  // The fraction grows away from zero on both sides, so for negative days it is subtracted.
  // 1899-12-29 06:00 is day -1 with 0.25, giving -1.25 and not -0.75.
  const double fraction = (st->wHour * 3600 + st->wMinute * 60 + st->wSecond) / 86400.0;
  *date = days >= 0 ? double(days) + fraction : double(days) - fraction;
  return TRUE;
}

int VariantTimeToSystemTime(DATE date, SYSTEMTIME* st) {
  // Written as a negated range test so that a NaN, which fails each comparison, is refused too.
  if (!st || !(date >= kMinDate && date < kMaxDate)) return FALSE;
  // Truncation takes the day number and the absolute remainder gives the time of day: -1.25 splits
  // into day -1 and 21600 seconds, which is 06:00 on 1899-12-29.
  int64_t days = int64_t(std::trunc(date));
  int64_t seconds = std::llround(std::fabs(date - double(days)) * 86400.0);
  // Rounding to whole seconds can reach a full day, as with a fraction of 0.999999. It is carried
  // into the next day, since an hour of 24 does not exist.
  if (seconds >= 86400) { seconds -= 86400; ++days; }
  const int64_t unixDays = days + kDateEpochDays;
  SYSTEMTIME r = systemTimeFromUnix(unixDays * 86400 + seconds, 0);
  // The carry above can push the last moment of 9999 into the year 10000, which is past the range
  // of DATE.
  if (r.wYear > 9999) return FALSE;
  *st = r;
  return TRUE;
}

DATE localVariantTimeFromUnix(int64_t seconds) {
  const time_t t = time_t(seconds);
  // Zeroed because the result of localtime_r is not checked. On failure the day of month stays 0,
  // SystemTimeToVariantTime refuses the fields, and the function returns 0.
  struct tm local {};
  localtime_r(&t, &local);
  SYSTEMTIME st{};
  st.wYear = WORD(local.tm_year + 1900);
  st.wMonth = WORD(local.tm_mon + 1);
  st.wDay = WORD(local.tm_mday);
  st.wHour = WORD(local.tm_hour);
  st.wMinute = WORD(local.tm_min);
  st.wSecond = WORD(local.tm_sec);
  DATE date = 0;
  SystemTimeToVariantTime(&st, &date);
  return date;
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* utc,
                                     SYSTEMTIME* local) {
  long off;
  // Only the process's own zone is supported, so a zone argument that is not null is an error. The
  // order matters: the pointers and fields are checked before the seconds are computed from them.
  if (zone || !utc || !local || !validSystemTime(*utc, 1601, 30827) ||
      !localOffsetAt(unixFromSystemTime(*utc), off)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *local = systemTimeFromUnix(unixFromSystemTime(*utc) + off, utc->wMilliseconds);
  return TRUE;
}

BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* local,
                                     SYSTEMTIME* utc) {
  // The mirror of SystemTimeToTzSpecificLocalTime with the same limits. The offset has to be found
  // from the local time here, which is the work of utcFromLocal.
  int64_t u;
  if (zone || !local || !utc || !validSystemTime(*local, 1601, 30827) ||
      !utcFromLocal(unixFromSystemTime(*local), u)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *utc = systemTimeFromUnix(u, local->wMilliseconds);
  return TRUE;
}

namespace {
constexpr int64_t kTicksPerSecond = 10000000;
// Drops the part below a second. Ticks before 1970 give a negative count.
int64_t fileTimeUnixSeconds(uint64_t ticks) {
  return int64_t(ticks / kTicksPerSecond) - int64_t(kFileTimeUnixEpoch / kTicksPerSecond);
}
}  // namespace

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) {
  // The offset is added to the full tick count and not to the whole seconds, so the 100-nanosecond
  // part of the time survives.
  long off;
  if (!utc || !local || !localOffsetAt(fileTimeUnixSeconds(fileTimeTicks(*utc)), off)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *local = fileTimeFromTicks(uint64_t(int64_t(fileTimeTicks(*utc)) + off * kTicksPerSecond));
  return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc) {
  int64_t u;
  if (!local || !utc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The whole seconds serve only to find the zone shift u - secs. That shift is then applied to
  // the original ticks, which keeps the fraction of a second.
  const int64_t secs = fileTimeUnixSeconds(fileTimeTicks(*local));
  if (!utcFromLocal(secs, u)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *utc = fileTimeFromTicks(uint64_t(int64_t(fileTimeTicks(*local)) + (u - secs) * kTicksPerSecond));
  return TRUE;
}

// ---------------------------------------------------------------- VARIANT
namespace {

// Takes the reference that a copied object pointer needs. Clear gives it back, so the two must
// cover the same types. A null pointer is a valid object value and is skipped in both.
void addRefValue(const VARIANT& v) {
  if (v.vt == VT_UNKNOWN && v.punkVal) v.punkVal->AddRef();
  if (v.vt == VT_DISPATCH && v.pdispVal) v.pdispVal->AddRef();
}

}  // namespace

// llVal carries the numbers and the pointers, which share its storage, so copying it copies
// whichever one vt names. An array is copied into a new SAFEARRAY, so replacing elements in one
// variant does not go through the shared pointer of the other.
VARIANT::VARIANT(const VARIANT& o) : vt(o.vt), llVal(o.llVal), bstrVal(o.bstrVal) {
  if (o.parray) parray = std::make_shared<SAFEARRAY>(*o.parray);
  addRefValue(*this);
}

// The object reference moves with the pointer, so there is no AddRef here.
VARIANT::VARIANT(VARIANT&& o) noexcept
    : vt(o.vt), llVal(o.llVal), bstrVal(std::move(o.bstrVal)), parray(std::move(o.parray)) {
  // The source must end up as VT_EMPTY, otherwise its destructor would release the reference that
  // this variant now owns.
  o.vt = VT_EMPTY;
  o.llVal = 0;
  o.bstrVal.clear();
}

VARIANT& VARIANT::operator=(const VARIANT& o) {
  if (this != &o) {
    // The copy is finished, with its own reference or array, before the old value is released. If
    // copying throws, this variant keeps its value.
    VARIANT copy(o);
    *this = std::move(copy);
  }
  return *this;
}

VARIANT& VARIANT::operator=(VARIANT&& o) noexcept {
  if (this != &o) {
    // The old value must go before the fields are overwritten, or its object pointer would be lost
    // without a Release. The self-assignment test protects the value from this step.
    Clear();
    vt = o.vt;
    llVal = o.llVal;
    bstrVal = std::move(o.bstrVal);
    parray = std::move(o.parray);
    o.vt = VT_EMPTY;
    o.llVal = 0;
    o.bstrVal.clear();
  }
  return *this;
}

VARIANT::~VARIANT() { Clear(); }

void VARIANT::Clear() {
  // Reset first: a Release may run code that looks at this variant again.
  const VARTYPE old = vt;
  // Both pointers are saved before llVal is zeroed, as that wipes the storage they share. Only the
  // saved type decides below which one is released. A second Clear finds VT_EMPTY and releases
  // nothing.
  IUnknown* unk = punkVal;
  IDispatch* disp = pdispVal;
  vt = VT_EMPTY;
  llVal = 0;
  bstrVal.clear();
  parray.reset();
  if (old == VT_UNKNOWN && unk) unk->Release();
  if (old == VT_DISPATCH && disp) disp->Release();
}

HRESULT VariantCopy(VARIANT* dst, const VARIANT* src) {
  if (!dst || !src) return E_INVALIDARG;
  // A VT_BYREF variant holds a pointer to the caller's data and not a value, so it is refused and
  // dst keeps what it had.
  if (src->vt & VT_BYREF) return DISP_E_BADVARTYPE;
  *dst = *src;
  return S_OK;
}

namespace {

// A number on its way between variant types.
struct Number {
  // The kind names the one field that holds the value. Keeping 64-bit integers apart from doubles
  // matters because a double is exact only up to 2^53.
  enum Kind { Signed, Unsigned, Real } kind = Signed;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  double asReal() const { return kind == Signed ? double(i) : kind == Unsigned ? double(u) : d; }
};

Number fromSigned(int64_t v) { Number n; n.kind = Number::Signed; n.i = v; return n; }
Number fromUnsigned(uint64_t v) { Number n; n.kind = Number::Unsigned; n.u = v; return n; }
Number fromReal(double v) { Number n; n.kind = Number::Real; n.d = v; return n; }

// Returns a view into the same characters, so the text passed in must outlive the result. The
// unsigned char casts here and in the functions below are required: the ctype functions are
// undefined for negative values other than EOF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Compares byte by byte after the length test, so it folds letters of one byte and treats longer
// UTF-8 sequences as separate bytes.
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Text to number: decimal with optional thousands separators, fraction and
// exponent, or "&H" hexadecimal / "&O" octal. DISP_E_TYPEMISMATCH when the
// text is not a number, DISP_E_OVERFLOW when it is too large for any type.
HRESULT parseNumber(std::string_view text, Number& out) {
  std::string_view s = trim(text);
  if (s.empty()) return DISP_E_TYPEMISMATCH;
  // More than two characters are needed, so a bare "&H" goes on to the decimal part and fails
  // there for want of a digit.
  if (s.size() > 2 && s[0] == '&' && (s[1] == 'H' || s[1] == 'h' || s[1] == 'O' || s[1] == 'o')) {
    const int base = (s[1] == 'H' || s[1] == 'h') ? 16 : 8;
    uint64_t v = 0;
    for (char c : s.substr(2)) {
      int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                  : (base == 16 && std::isxdigit(static_cast<unsigned char>(c)))
                      ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                      : -1;
      if (digit < 0 || digit >= base) return DISP_E_TYPEMISMATCH;
      // Tests before multiplying, because unsigned arithmetic would wrap silently. The limit is
      // the largest v for which v * base + digit still fits in 64 bits.
      if (v > (std::numeric_limits<uint64_t>::max() - digit) / base) return DISP_E_OVERFLOW;
      v = v * base + digit;
    }
    // Hexadecimal literals of up to 32 bits are two's complement, like "&HFFFFFFFF" = -1.
    if (v <= 0xFFFFFFFFu) out = fromSigned(v > 0x7FFFFFFFu ? int64_t(int32_t(uint32_t(v))) : int64_t(v));
    else out = fromUnsigned(v);
    return S_OK;
  }
  // Collects a cleaned copy for the C conversion functions: separators are dropped, and the sign
  // is put in front at the end.
  std::string digits;
  size_t i = 0;
  bool negative = false;
  if (s[i] == '+' || s[i] == '-') { negative = s[i] == '-'; ++i; }
  bool anyDigit = false, isReal = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (std::isdigit(static_cast<unsigned char>(c))) { digits += c; anyDigit = true; }
    else if (c == ',' && anyDigit && !isReal) continue;
    else break;
  }
  // Digits on one side of the point are enough, so "5." and ".5" are numbers while "." alone fails
  // the anyDigit test.
  if (i < s.size() && s[i] == '.') {
    isReal = true;
    digits += '.';
    for (++i; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
      digits += s[i];
      anyDigit = true;
    }
  }
  if (!anyDigit) return DISP_E_TYPEMISMATCH;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    isReal = true;
    digits += 'e';
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) digits += s[i++];
    bool expDigit = false;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
      digits += s[i];
      expDigit = true;
    }
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" are not numbers.
    if (!expDigit) return DISP_E_TYPEMISMATCH;
  }
  // Whatever is left over, such as the unit in "12 kg", makes the whole text not a number.
  if (i != s.size()) return DISP_E_TYPEMISMATCH;
  if (negative) digits.insert(digits.begin(), '-');
  // The C functions set errno on failure but do not clear it on success. A stale ERANGE would send
  // a good integer down the floating-point path.
  errno = 0;
  if (!isReal) {
    char* end = nullptr;
    if (negative) {
      long long v = std::strtoll(digits.c_str(), &end, 10);
      // An integer too large for 64 bits is not an error here. It falls through to strtod and
      // becomes a Real with less precision.
      if (errno != ERANGE) { out = fromSigned(v); return S_OK; }
    } else {
      unsigned long long v = std::strtoull(digits.c_str(), &end, 10);
      if (errno != ERANGE) {
        // Unsigned is used just for values above the signed maximum, so 9223372036854775807 is
        // Signed and 9223372036854775808 is Unsigned.
        out = v <= uint64_t(std::numeric_limits<int64_t>::max()) ? fromSigned(int64_t(v)) : fromUnsigned(v);
        return S_OK;
      }
    }
    errno = 0;
  }
  const double d = std::strtod(digits.c_str(), nullptr);
  // ERANGE is also set for results too small to represent, and those are accepted. Only an
  // infinite result, as from "1e400", is an overflow.
  if (errno == ERANGE && std::isinf(d)) return DISP_E_OVERFLOW;
  out = fromReal(d);
  return S_OK;
}

// Integer value of a number, rounding halves to even as OLE does.
HRESULT toInteger(const Number& n, int64_t lo, uint64_t hi, bool wantUnsigned, int64_t& si,
                  uint64_t& ui) {
  switch (n.kind) {
    case Number::Signed:
      // The lower bound is compared as signed and the upper as unsigned, with the sign tested
      // first. Otherwise -1 would turn into a huge unsigned number.
      if (n.i < lo || (n.i >= 0 && uint64_t(n.i) > hi)) return DISP_E_OVERFLOW;
      si = n.i;
      ui = uint64_t(n.i);
      return S_OK;
    case Number::Unsigned:
      if (n.u > hi) return DISP_E_OVERFLOW;
      si = int64_t(n.u);
      ui = n.u;
      return S_OK;
    case Number::Real: {
      if (std::isnan(n.d)) return DISP_E_OVERFLOW;
      // In the default rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
      // Rounding comes before the range test, so 255.5 becomes 256 and overflows a byte.
      const double r = std::nearbyint(n.d);
      // The upper bound is hi + 1, built by halving first because hi + 1 itself would wrap for the
      // 64-bit maximum. For hi = 255 it is (127 + 1) * 2 = 256, and for the unsigned 64-bit
      // maximum exactly 2^64. double(hi) would round up there and blur the limit.
      if (r < double(lo) || r >= std::ldexp(double(hi / 2 + 1), 1)) return DISP_E_OVERFLOW;
      if (wantUnsigned) {
        ui = uint64_t(r);
        si = int64_t(ui);
      } else {
        si = int64_t(r);
        ui = uint64_t(si);
      }
      return S_OK;
    }
  }
  return DISP_E_TYPEMISMATCH;
}

std::string formatReal(double d, int precision) {
  // Handled apart because "%G" would print a negative zero as "-0".
  if (d == 0) return "0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*G", precision, d);
  return buf;
}

std::string formatCurrency(int64_t scaled) {
  const bool negative = scaled < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude does not
  // fit in the signed type.
  const uint64_t mag = negative ? uint64_t(0) - uint64_t(scaled) : uint64_t(scaled);
  std::string s = std::to_string(mag / 10000);
  if (const unsigned frac = unsigned(mag % 10000)) {
    char buf[8];
    // The padding to four digits keeps the place value: 10050 is 1 with a fraction of 50, written
    // "0050", and trimmed to "1.005".
    std::snprintf(buf, sizeof buf, "%04u", frac);
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return negative ? "-" + s : s;
}

// The date text of the default (English, United States) locale.
std::string formatDate(DATE date) {
  SYSTEMTIME st;
  if (!VariantTimeToSystemTime(date, &st)) return {};
  // Day 0 stands for a time without a date, so 0.25 prints as "6:00:00 AM".
  const bool hasDate = std::trunc(date) != 0;
  const bool hasTime = st.wHour || st.wMinute || st.wSecond;
  char buf[64];
  std::string out;
  if (hasDate) {
    std::snprintf(buf, sizeof buf, "%u/%u/%u", st.wMonth, st.wDay, st.wYear);
    out = buf;
  }
  // A date at midnight prints without a time. With no date the time is printed in any case, so the
  // value 0 gives "12:00:00 AM".
  if (hasTime || !hasDate) {
    unsigned h12 = st.wHour % 12 == 0 ? 12 : st.wHour % 12;
    std::snprintf(buf, sizeof buf, "%u:%02u:%02u %s", h12, st.wMinute, st.wSecond,
                  st.wHour < 12 ? "AM" : "PM");
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return out;
}

int monthFromName(std::string_view word) {
  static constexpr const char* kMonths[] = {"january", "february", "march",     "april",
                                            "may",     "june",     "july",      "august",
                                            "september", "october", "november", "december"};
  // Three letters are the shortest form that tells the months apart, as "mar" and "may" show. From
  // there any beginning of the name matches, so "Sept" gives 9. The result 0 means that the word
  // is no month.
  if (word.size() < 3) return 0;
  for (int m = 0; m < 12; ++m) {
    std::string_view full = kMonths[m];
    if (word.size() <= full.size() && equalsNoCase(word, full.substr(0, word.size()))) return m + 1;
  }
  return 0;
}

bool isWeekdayName(std::string_view word) {
  static constexpr const char* kDays[] = {"sunday", "monday", "tuesday", "wednesday",
                                          "thursday", "friday", "saturday"};
  if (word.size() < 3) return false;
  for (std::string_view full : kDays)
    if (word.size() <= full.size() && equalsNoCase(word, full.substr(0, word.size()))) return true;
  return false;
}

// Text to date. Accepts "YYYY-MM-DD", "M/D/YYYY", "Month D, YYYY" and
// "D Month YYYY" dates, each optionally followed (after a blank or 'T') by a
// time "h[:mm[:ss[.fff]]]" with optional AM/PM and a trailing 'Z', or a time
// alone (a date of 1899-12-30). Two-digit years 0-29 are 2000-2029, 30-99
// are 1930-1999.
HRESULT parseDate(std::string_view text, DATE& out) {
  std::string_view s = trim(text);
  if (s.empty()) return DISP_E_TYPEMISMATCH;
  // Tokens: numbers, words and separators.
  struct Token { enum { Num, Word, Sep } kind; std::string_view text; int value = 0; int digits = 0; };
  std::vector<Token> tokens;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    if (std::isspace(c)) { ++i; continue; }
    if (std::isdigit(c)) {
      size_t j = i;
      long v = 0;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) {
        // Only the first nine digits are added up, so the value fits in an int however long the
        // run is. The digit count still covers the whole run.
        if (j - i < 9) v = v * 10 + (s[j] - '0');
        ++j;
      }
      tokens.push_back({Token::Num, s.substr(i, j - i), int(v), int(j - i)});
      i = j;
    } else if (std::isalpha(c)) {
      size_t j = i;
      while (j < s.size() && std::isalpha(static_cast<unsigned char>(s[j]))) ++j;
      tokens.push_back({Token::Word, s.substr(i, j - i)});
      i = j;
    } else {
      tokens.push_back({Token::Sep, s.substr(i, 1)});
      ++i;
    }
  }
  size_t p = 0;
  // These three helpers include the bounds check, so the patterns below can look ahead past the
  // last token.
  auto isSep = [&](size_t k, char c) { return k < tokens.size() && tokens[k].kind == Token::Sep && tokens[k].text[0] == c; };
  auto isNum = [&](size_t k) { return k < tokens.size() && tokens[k].kind == Token::Num; };
  auto isWord = [&](size_t k) { return k < tokens.size() && tokens[k].kind == Token::Word; };
  // The number of digits decides, not the value: "04" is 2004 and "30" is 1930, while "0030" stays
  // 30 and is refused later as below 100.
  auto fullYear = [](const Token& t) { return t.digits <= 2 ? (t.value < 30 ? 2000 + t.value : 1900 + t.value) : t.value; };

  // The default date is day 0 of DATE, so a time alone ends up as a bare fraction.
  int year = 1899, month = 12, day = 30;
  bool haveDate = false;
  // An optional leading weekday name ("Tue," or "Tuesday").
  if (isWord(p) && isWeekdayName(tokens[p].text)) {
    ++p;
    if (isSep(p, ',')) ++p;
  }
  // Each branch matches one whole date form before it moves p, and their order does not matter
  // because their first tokens differ. When none matches, p stays put and the text is tried as a
  // time alone.
  if (isNum(p) && isSep(p + 1, '-') && isNum(p + 2) && isSep(p + 3, '-') && isNum(p + 4)) {
    year = fullYear(tokens[p]);
    month = tokens[p + 2].value;
    day = tokens[p + 4].value;
    // A first number with fewer than four digits cannot be the year, so "3-1-04" is read as March
    // 1, 2004.
    if (tokens[p].digits < 4) {  // D-M-Y is not a form we read; M-D-Y is
      month = tokens[p].value;
      day = tokens[p + 2].value;
      year = fullYear(tokens[p + 4]);
    }
    p += 5;
    haveDate = true;
  } else if (isNum(p) && isSep(p + 1, '/') && isNum(p + 2) && isSep(p + 3, '/') && isNum(p + 4)) {
    if (tokens[p].digits == 4) {
      year = tokens[p].value; month = tokens[p + 2].value; day = tokens[p + 4].value;
    } else {
      month = tokens[p].value; day = tokens[p + 2].value; year = fullYear(tokens[p + 4]);
    }
    p += 5;
    haveDate = true;
  } else if (isWord(p) && monthFromName(tokens[p].text) && isNum(p + 1)) {
    month = monthFromName(tokens[p].text);
    day = tokens[p + 1].value;
    size_t q = p + 2;
    if (isSep(q, ',')) ++q;
    if (!isNum(q)) return DISP_E_TYPEMISMATCH;
    year = fullYear(tokens[q]);
    p = q + 1;
    haveDate = true;
  } else if (isNum(p) && isWord(p + 1) && monthFromName(tokens[p + 1].text) && isNum(p + 2)) {
    day = tokens[p].value;
    month = monthFromName(tokens[p + 1].text);
    year = fullYear(tokens[p + 2]);
    p += 3;
    haveDate = true;
  }
  if (haveDate && p < tokens.size() && isWord(p) && (tokens[p].text == "T" || tokens[p].text == "t")) ++p;
  // "2004-03-01T13:05" tokenises the 'T' with the digits after it as a word only when
  // separated; a glued "T13" arrives as word "T" then a number, handled above.
  int hour = 0, minute = 0, second = 0;
  bool haveTime = false;
  if (isNum(p)) {
    hour = tokens[p].value;
    ++p;
    bool colon = false;
    // The colon is consumed only with a number behind it. A dangling one, as in "13:", stays in
    // the token list and makes the text fail.
    if (isSep(p, ':') && isNum(p + 1)) {
      minute = tokens[p + 1].value;
      p += 2;
      colon = true;
      if (isSep(p, ':') && isNum(p + 1)) {
        second = tokens[p + 1].value;
        p += 2;
        if (isSep(p, '.') && isNum(p + 1)) p += 2;  // fractions of a second are dropped
      }
    }
    bool ampm = false;
    if (isWord(p) && (equalsNoCase(tokens[p].text, "AM") || equalsNoCase(tokens[p].text, "PM"))) {
      if (hour < 1 || hour > 12) return DISP_E_TYPEMISMATCH;
      const bool pm = equalsNoCase(tokens[p].text, "PM");
      // The remainder turns 12 into 0 before the half day is added, so 12 AM is hour 0, 12 PM is
      // 12 and 1 PM is 13.
      hour = hour % 12 + (pm ? 12 : 0);
      ++p;
      ampm = true;
    }
    // A number alone is not a time. This refusal is what lets convert go on to read a text such as
    // "38000" as a date serial.
    if (!colon && !ampm) return DISP_E_TYPEMISMATCH;
    haveTime = true;
  }
  if (haveTime && isWord(p) && (tokens[p].text == "Z" || tokens[p].text == "z")) ++p;
  // All tokens must have been used, so extra text after a valid date is an error.
  if (p != tokens.size() || (!haveDate && !haveTime)) return DISP_E_TYPEMISMATCH;
  // The month is checked first because daysInMonth needs one from 1 to 12. The day test then
  // refuses dates such as February 30.
  if (month < 1 || month > 12 || day < 1 || year < 100 || year > 9999 ||
      day > int(daysInMonth(year, unsigned(month))) || hour > 23 || minute > 59 || second > 59)
    return DISP_E_TYPEMISMATCH;
  SYSTEMTIME st;
  st.wYear = WORD(year);
  st.wMonth = WORD(month);
  st.wDay = WORD(day);
  st.wHour = WORD(hour);
  st.wMinute = WORD(minute);
  st.wSecond = WORD(second);
  return SystemTimeToVariantTime(&st, &out) ? S_OK : DISP_E_TYPEMISMATCH;
}

bool isNumericType(VARTYPE t) {
  switch (t) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_INT:
    case VT_UINT: case VT_I8: case VT_UI8: case VT_R4: case VT_R8: case VT_CY: case VT_DATE:
    case VT_BOOL:
      return true;
    default:
      return false;
  }
}

// The value of a numeric, boolean, date or empty variant as a Number.
bool numberOf(const VARIANT& v, Number& n) {
  switch (v.vt) {
    case VT_EMPTY: n = fromSigned(0); return true;
    // The cast brings back the sign: the byte 0xFF is -1 as VT_I1 and 255 as VT_UI1.
    case VT_I1: n = fromSigned(int8_t(v.bVal)); return true;
    case VT_UI1: n = fromSigned(v.bVal); return true;
    case VT_I2: n = fromSigned(v.iVal); return true;
    case VT_UI2: n = fromSigned(uint16_t(v.iVal)); return true;
    case VT_I4: case VT_INT: n = fromSigned(v.lVal); return true;
    case VT_UI4: case VT_UINT: n = fromSigned(v.ulVal); return true;
    case VT_I8: n = fromSigned(v.llVal); return true;
    case VT_UI8: n = fromUnsigned(v.ullVal); return true;
    case VT_R4: n = fromReal(v.fltVal); return true;
    case VT_R8: n = fromReal(v.dblVal); return true;
    case VT_DATE: n = fromReal(v.date); return true;
    case VT_BOOL: n = fromSigned(v.boolVal ? -1 : 0); return true;
    case VT_CY:
      // Whole amounts stay integers, so large ones keep all their digits. A stored 30000 is the
      // integer 3, while 12500 becomes the double 1.25.
      if (v.llVal % 10000 == 0) n = fromSigned(v.llVal / 10000);
      else n = fromReal(double(v.llVal) / 10000.0);
      return true;
    default:
      return false;
  }
}

HRESULT toText(const VARIANT& v, unsigned short flags, std::string& out) {
  switch (v.vt) {
    case VT_EMPTY: out.clear(); return S_OK;
    case VT_BSTR: out = v.bstrVal; return S_OK;
    case VT_BOOL:
      if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)) out = v.boolVal ? "True" : "False";
      else out = v.boolVal ? "-1" : "0";
      return S_OK;
    // 7 and 15 are the digits a float and a double hold reliably, so 0.1 prints as "0.1" without
    // the noise of its binary form.
    case VT_R4: out = formatReal(v.fltVal, 7); return S_OK;
    case VT_R8: out = formatReal(v.dblVal, 15); return S_OK;
    case VT_CY: out = formatCurrency(v.llVal); return S_OK;
    case VT_DATE:
      // Checked here because formatDate answers an impossible date with empty text, which would
      // look like success.
      if (!(v.date >= kMinDate && v.date < kMaxDate)) return DISP_E_OVERFLOW;
      out = formatDate(v.date);
      return S_OK;
    case VT_UI8: out = std::to_string(v.ullVal); return S_OK;
    default: {
      Number n;
      if (!numberOf(v, n)) return DISP_E_TYPEMISMATCH;
      // Reading n.i is right only because the types that numberOf turns into Unsigned or Real have
      // their own cases above. A new type of that sort needs a case as well.
      out = std::to_string(n.i);
      return S_OK;
    }
  }
}

HRESULT toNumber(const VARIANT& src, Number& n) {
  if (src.vt == VT_BSTR) return parseNumber(src.bstrVal, n);
  return numberOf(src, n) ? S_OK : DISP_E_TYPEMISMATCH;
}

// Converts src into out, which must be a different variant, as out is cleared while src may still
// be needed. The order of the tests counts: special types and objects are dealt with first, then
// text, boolean and date targets, and the numeric switch gets what remains.
HRESULT convert(const VARIANT& src, unsigned short flags, VARTYPE vt, VARIANT& out) {
  if ((src.vt & (VT_BYREF | VT_VECTOR)) || (vt & (VT_BYREF | VT_VECTOR))) return DISP_E_BADVARTYPE;
  // Same type means a plain copy, which also covers arrays, VT_NULL and VT_ERROR. These have few
  // or no other conversions below.
  if (src.vt == vt) { out = src; return S_OK; }
  if ((src.vt & VT_ARRAY) || (vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
  if (vt == VT_EMPTY) { out.Clear(); return S_OK; }
  if (vt == VT_NULL) {
    out.Clear();
    out.vt = VT_NULL;
    return S_OK;
  }
  if (src.vt == VT_NULL || src.vt == VT_ERROR) return DISP_E_TYPEMISMATCH;
  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    if (src.vt != VT_UNKNOWN && src.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
    IUnknown* unk = src.vt == VT_UNKNOWN ? src.punkVal : src.pdispVal;
    out.Clear();
    if (vt == VT_UNKNOWN) {
      // The pointer was only borrowed from src, so out needs a reference of its own.
      if (unk) unk->AddRef();
      out.vt = VT_UNKNOWN;
      out.punkVal = unk;
      return S_OK;
    }
    void* disp = nullptr;
    if (unk) {
      // QueryInterface already adds the reference that out will own, so no AddRef follows. On
      // failure out is still empty. A null object skips the call and becomes a null VT_DISPATCH.
      HRESULT hr = unk->QueryInterface(IID_IDispatch, &disp);
      if (FAILED(hr)) return hr;
    }
    out.vt = VT_DISPATCH;
    out.pdispVal = static_cast<IDispatch*>(disp);
    return S_OK;
  }
  if (src.vt == VT_UNKNOWN || src.vt == VT_DISPATCH) return DISP_E_TYPEMISMATCH;

  if (vt == VT_BSTR) {
    std::string text;
    HRESULT hr = toText(src, flags, text);
    if (FAILED(hr)) return hr;
    out.Clear();
    out.vt = VT_BSTR;
    out.bstrVal = std::move(text);
    return S_OK;
  }
  if (vt == VT_BOOL) {
    bool value;
    if (src.vt == VT_BSTR) {
      std::string_view t = trim(src.bstrVal);
      if (equalsNoCase(t, "True") || equalsNoCase(t, "#TRUE#")) value = true;
      else if (equalsNoCase(t, "False") || equalsNoCase(t, "#FALSE#")) value = false;
      else {
        Number n;
        // Text that is neither word is read as a number, so "0" is false and "-1" or "2.5" is
        // true.
        HRESULT hr = parseNumber(t, n);
        if (FAILED(hr)) return hr;
        value = n.asReal() != 0 || (n.kind == Number::Unsigned && n.u != 0);
      }
    } else {
      Number n;
      if (!numberOf(src, n)) return DISP_E_TYPEMISMATCH;
      value = n.kind == Number::Real ? n.d != 0 : n.kind == Number::Signed ? n.i != 0 : n.u != 0;
    }
    out.Clear();
    out.vt = VT_BOOL;
    out.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  if (vt == VT_DATE) {
    double d;
    if (src.vt == VT_BSTR) {
      HRESULT hr = parseDate(src.bstrVal, d);
      if (FAILED(hr)) {
        // A number in text is a date serial, as OLE reads it.
        Number n;
        // If the number reading fails too, the caller gets the error of the date reading.
        if (FAILED(parseNumber(src.bstrVal, n))) return hr;
        d = n.asReal();
      }
    } else {
      Number n;
      if (!numberOf(src, n)) return DISP_E_TYPEMISMATCH;
      d = n.asReal();
    }
    // Needed because serials from numbers were not checked so far. The negated form refuses a NaN
    // as well.
    if (!(d >= kMinDate && d < kMaxDate)) return DISP_E_OVERFLOW;
    out.Clear();
    out.vt = VT_DATE;
    out.date = d;
    return S_OK;
  }
  if (!isNumericType(vt)) return DISP_E_BADVARTYPE;

  Number n;
  HRESULT hr = toNumber(src, n);
  if (FAILED(hr)) return hr;
  // Booleans count as -1 in signed types and as all bits set in unsigned ones.
  const bool boolAllBits = src.vt == VT_BOOL && src.boolVal;
  int64_t si = 0;
  uint64_t ui = 0;
  auto integer = [&](int64_t lo, uint64_t hi, bool wantUnsigned) -> HRESULT {
    if (boolAllBits && wantUnsigned) {
      si = int64_t(hi);
      ui = hi;
      return S_OK;
    }
    return toInteger(n, lo, hi, wantUnsigned, si, ui);
  };
  // The result is built apart, so a failed case leaves out alone. The cases may store a value even
  // when hr reports an error, because r is then dropped after the switch.
  VARIANT r;
  r.vt = vt;
  switch (vt) {
    case VT_I1: hr = integer(-128, 127, false); r.bVal = uint8_t(int8_t(si)); break;
    case VT_UI1: hr = integer(0, 255, true); r.bVal = uint8_t(ui); break;
    case VT_I2: hr = integer(-32768, 32767, false); r.iVal = int16_t(si); break;
    case VT_UI2: hr = integer(0, 65535, true); r.iVal = int16_t(uint16_t(ui)); break;
    case VT_I4: case VT_INT:
      hr = integer(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), false);
      r.lVal = int32_t(si);
      break;
    case VT_UI4: case VT_UINT:
      hr = integer(0, std::numeric_limits<uint32_t>::max(), true);
      r.ulVal = uint32_t(ui);
      break;
    case VT_I8:
      hr = integer(std::numeric_limits<int64_t>::min(), uint64_t(std::numeric_limits<int64_t>::max()), false);
      r.llVal = si;
      break;
    case VT_UI8:
      hr = integer(0, std::numeric_limits<uint64_t>::max(), true);
      r.ullVal = ui;
      break;
    case VT_R4: {
      const double d = n.asReal();
      // Only finite values can overflow, so an infinity passes through as a float infinity.
      if (std::isfinite(d) && std::fabs(d) > FLT_MAX) hr = DISP_E_OVERFLOW;
      r.fltVal = float(d);
      break;
    }
    case VT_R8: r.dblVal = n.asReal(); break;
    case VT_CY: {
      // Currency keeps four decimals in a 64-bit integer.
      const double scaled = std::nearbyint(n.asReal() * 10000.0);
      // Whole numbers are scaled in integer arithmetic, since a double loses digits above 2^53.
      // The bounds keep n.i * 10000 within 64 bits.
      if (n.kind == Number::Signed && n.i > -922337203685477 && n.i < 922337203685477) {
        r.llVal = n.i * 10000;
      } else if (!(scaled >= -9.2233720368547758e18 && scaled < 9.2233720368547758e18)) {
        hr = DISP_E_OVERFLOW;
      } else {
        // The value was rounded to four decimals, halves to even: 1.23456 becomes 12345.6 and is
        // stored as 12346, which is 1.2346.
        r.llVal = int64_t(scaled);
      }
      break;
    }
    default: return DISP_E_BADVARTYPE;
  }
  if (FAILED(hr)) return hr;
  out = std::move(r);
  return S_OK;
}

}  // namespace

HRESULT VariantChangeType(VARIANT* dst, const VARIANT* src, unsigned short flags, VARTYPE vt) {
  if (!dst || !src) return E_INVALIDARG;
  // Converting into a temporary lets dst and src be the same variant, and
  // leaves dst untouched on failure.
  VARIANT result;
  HRESULT hr = convert(*src, flags, vt, result);
  if (FAILED(hr)) return hr;
  *dst = std::move(result);
  return S_OK;
}

// ---------------------------------------------------------------- comutil
_bstr_t::_bstr_t(const VARIANT& v) {
  if (v.vt == VT_BSTR) {
    s_ = v.bstrVal;
    return;
  }
  VARIANT text;
  // Other types go through the general conversion, so the number 5 gives "5". One with no text
  // form, such as VT_NULL, throws a _com_error.
  HRESULT hr = VariantChangeType(&text, &v, 0, VT_BSTR);
  if (FAILED(hr)) _com_issue_error(hr);
  s_ = std::move(text.bstrVal);
}

_bstr_t _com_error::Description() const {
  return description_.empty() ? _bstr_t() : _bstr_t(description_);
}

_bstr_t _com_error::Source() const { return source_.empty() ? _bstr_t() : _bstr_t(source_); }

void _com_issue_error(HRESULT hr) { throw _com_error(hr); }

void _com_issue_errorex(HRESULT hr, const std::string& description, const std::string& source) {
  throw _com_error(hr, description, source);
}

_variant_t::_variant_t(IUnknown* p, bool addRef) {
  vt = VT_UNKNOWN;
  punkVal = p;
  // Without addRef the variant takes over the reference the caller holds. The destructor releases
  // it in either case, so the caller must not release it again.
  if (p && addRef) p->AddRef();
}

_variant_t::_variant_t(IDispatch* p, bool addRef) {
  vt = VT_DISPATCH;
  pdispVal = p;
  if (p && addRef) p->AddRef();
}

namespace {
// Turns the HRESULT style into exceptions for the operators below. The result is returned by value
// and owns what it holds.
VARIANT convertedOrThrow(const VARIANT& v, VARTYPE t) {
  VARIANT out;
  HRESULT hr = VariantChangeType(&out, &v, 0, t);
  if (FAILED(hr)) _com_issue_error(hr);
  return out;
}
}  // namespace

_variant_t::operator int32_t() const {
  // A matching type is read directly, anything else is converted with its rounding and range
  // rules: the text "2.5" gives 2, and "abc" throws.
  return vt == VT_I4 ? lVal : convertedOrThrow(*this, VT_I4).lVal;
}
_variant_t::operator int64_t() const {
  return vt == VT_I8 ? llVal : convertedOrThrow(*this, VT_I8).llVal;
}
_variant_t::operator uint32_t() const {
  return vt == VT_UI4 ? ulVal : convertedOrThrow(*this, VT_UI4).ulVal;
}
_variant_t::operator double() const {
  return vt == VT_R8 ? dblVal : convertedOrThrow(*this, VT_R8).dblVal;
}
_variant_t::operator bool() const {
  // Compared with VARIANT_FALSE, so any stored value other than that counts as true, not just
  // VARIANT_TRUE.
  return (vt == VT_BOOL ? boolVal : convertedOrThrow(*this, VT_BOOL).boolVal) != VARIANT_FALSE;
}

void _variant_t::ChangeType(VARTYPE t, const VARIANT* src) {
  // Without a source the variant converts itself, which works because VariantChangeType builds its
  // result in a temporary. If the conversion throws, the old value is still there.
  HRESULT hr = VariantChangeType(this, src ? src : this, 0, t);
  if (FAILED(hr)) _com_issue_error(hr);
}

namespace {
// VT_ERROR with this code is the COM convention for an optional argument that was left out. As a
// VT_ERROR it does not convert to text or numbers, so using it as a value by mistake is reported.
_variant_t makeMissing() {
  _variant_t v;
  v.vt = VT_ERROR;
  v.scode = DISP_E_PARAMNOTFOUND;
  return v;
}
}  // namespace

// Constructed at run time during static initialization, so initializers in other source files
// cannot count on it being ready.
const _variant_t vtMissing = makeMissing();
