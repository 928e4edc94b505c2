/*
 * Reads feed dates with small cursor helpers that move a shared position through the text, one
 * field after the other. A grammar error throws Failure, which the RFC 822 and ISO 8601 readings
 * catch and turn into a null date with its reason. Both end in build, which checks the fields and
 * shifts them to UTC by the offset from parseTimeZone. fromAny tries the readings in turn and
 * takes the first that is not null.
 */
#include "monitors/qorFeeds/rssdatetime.h"

#include <cstdint>
#include <map>

namespace {

// Minutes east of UTC, looked up with case.
const std::map<std::string, int>& zoneTable() {
  static const std::map<std::string, int> table = {
      {"UT", 0},       {"UTC", 0},      {"GMT", 0},      {"EST", -300},  {"EDT", -240},
      {"CST", -360},   {"CDT", -300},   {"MST", -420},   {"MDT", -360},  {"PST", -480},
      {"PDT", -420},   {"AKST", -540},  {"AKDT", -480},  {"HST", -600},  {"NST", -210},
      {"NDT", -150},   {"AST", -240},   {"ADT", -180}};
  return table;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits at `at`; false (nothing consumed) otherwise.
bool digits(const std::string& text, size_t& at, size_t count, int& value) {
  if (at + count > text.size()) return false;
  int v = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!isDigit(text[at + i])) return false;
    v = v * 10 + (text[at + i] - '0');
  }
  value = v;
  at += count;
  return true;
}

// Only counts and leaves the position alone, so a caller can choose how many digits to read before
// it reads them.
size_t digitRun(const std::string& text, size_t at) {
  size_t n = 0;
  while (at + n < text.size() && isDigit(text[at + n])) ++n;
  return n;
}

// Moves on only when the character matches. Callers can therefore use it for optional characters,
// such as the colon in a zone, by not treating false as a failure.
bool expect(const std::string& text, size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

// A grammar failure, turned into a null date by the readings.
struct Failure {
  std::string text;
};

// Never returns, so the code after a failed check can rely on the field having been read.
[[noreturn]] void fail(std::string text) { throw Failure{std::move(text)}; }

// The date of the fields at the zone's offset, as UTC; "Invalid date" when
// the fields name no real time.
CRSSDateTime build(int year, int month, int day, int hour, int minute, int second, int zone) {
  SYSTEMTIME st{};
  st.wYear = WORD(year);
  st.wMonth = WORD(month);
  st.wDay = WORD(day);
  st.wHour = WORD(hour);
  st.wMinute = WORD(minute);
  st.wSecond = WORD(second);
  FILETIME ft;
  // Windows does the calendar check here: it refuses impossible days and hours, and years before
  // 1601.
  if (!SystemTimeToFileTime(&st, &ft)) fail("Invalid date");
  // As toUTC does, without the intermediate dates: feeds hold thousands.
  const int64_t ticks = int64_t(uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) -
                        int64_t(zone) * 600000000;
  // A file time counts ticks of 100 ns, so a minute is 600000000 of them. Zones east of UTC are
  // ahead, hence the subtraction: 10:00 at +120 becomes 08:00. Midnight on 1 January 1601 at +60
  // would give a negative count, which the check below turns into a failure.
  ft.dwLowDateTime = DWORD(uint64_t(ticks));
  ft.dwHighDateTime = DWORD(uint64_t(ticks) >> 32);
  SYSTEMTIME utc;
  // Shifted out of the range of file times.
  if (ticks < 0 || !FileTimeToSystemTime(&ft, &utc)) fail("Invalid date");
  return CRSSDateTime(utc);
}

// parseTimeZone throws a plain string, which the readings do not catch. Turned into a Failure, a
// bad zone ends as a null date like other grammar errors.
int timeZone(const std::string& text) {
  try {
    return CRSSDateTime::parseTimeZone(text);
  } catch (const std::string& failure) {
    fail(failure);
  }
}

constexpr int64_t kTicksPerMinute = 600000000;

}  // namespace

CRSSDateTime::CRSSDateTime(int year, int month, int day, int hour, int minute, int second)
    : CMapiDateTime(year, month, day, hour, minute, second) {}
CRSSDateTime::CRSSDateTime(DATE date) : CMapiDateTime(date) {}
CRSSDateTime::CRSSDateTime(const FILETIME& ft) : CMapiDateTime(ft) {}
CRSSDateTime::CRSSDateTime(const SYSTEMTIME& st) : CMapiDateTime(st) {}
CRSSDateTime::CRSSDateTime(const CMapiDateTime& date) : CMapiDateTime(date) {}
// The date part stays at its default, the null date. Callers test isNull; the text only says why.
CRSSDateTime::CRSSDateTime(const std::string& failureText) : failure(failureText) {}

int CRSSDateTime::parseTimeZone(const std::string& text) {
  if (text.empty()) return 0;
  const char first = text[0];
  if (first == '+' || first == '-') {
    size_t at = 1;
    int hours = 0, minutes = 0;
    if (!digits(text, at, 2, hours)) throw std::string("Missing required time zone hour");
    // The result is ignored because the colon is optional: "+0530" and "+05:30" both give 5 * 60 +
    // 30 = 330.
    expect(text, at, ':');
    if (!digits(text, at, 2, minutes)) throw std::string("Missing required time zone minute");
    if (at < text.size()) throw "Invalid data at end of time zone: " + text.substr(at);
    const int offset = hours * 60 + minutes;
    return first == '-' ? -offset : offset;
  }
  if (text.size() == 1) {
    // Military zones, signed as RFC 822 prints them.
    if (first >= 'A' && first <= 'I') return -(first - 'A' + 1) * 60;
    if (first >= 'K' && first <= 'M') return -(first - 'K' + 10) * 60;
    // The other half of the alphabet counts upwards: N is 60 and Y is 12 * 60 = 720.
    if (first >= 'N' && first <= 'Y') return (first - 'N' + 1) * 60;
    if (first == 'Z') return 0;
    throw text + " is not a valid time zone";
  }
  const auto& table = zoneTable();
  const auto found = table.find(text);
  if (found == table.end()) throw text + " is not a valid time zone";
  return found->second;
}

CRSSDateTime CRSSDateTime::fromRFC822(const std::string& text) {
  if (text.empty()) return CRSSDateTime();
  try {
    size_t at = 0;
    const size_t comma = text.find(',');
    if (comma != std::string::npos) {
      // The weekday's own text is not examined.
      at = comma + 1;
      if (!expect(text, at, ' ')) fail("Missing required space after weekday");
    }
    // One or two digits make a day, so "7 Oct" and "07 Oct" read alike. Of "123" only 12 is taken,
    // and the missing space after it then fails the reading.
    const size_t dayDigits = std::min<size_t>(digitRun(text, at), 2);
    int day = 0;
    if (dayDigits == 0 || !digits(text, at, dayDigits, day)) fail("Missing required day");
    if (!expect(text, at, ' ')) fail("Missing required space after day");
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The position is at most the length of the text, since a space was just consumed, so substr
    // cannot throw. At the end it yields an empty month, which matches no name.
    const std::string monthText = text.substr(at, 3);
    int month = 0;
    for (int m = 0; m < 12 && !month; ++m)
      if (monthText == kMonths[m]) month = m + 1;
    if (!month) fail(monthText + " is not a valid month");
    at += 3;
    if (!expect(text, at, ' ')) fail("Missing required space after month");
    const size_t yearDigits = digitRun(text, at);
    int year = 0;
    if (yearDigits < 2) fail("Missing required year");
    if (yearDigits == 3) fail("Year must be 2 or 4 digits");
    // "03" becomes 2003. Of a run longer than four digits, four are read, and the next digit fails
    // the test for a space.
    if (yearDigits == 2) {
      digits(text, at, 2, year);
      year += 2000;
    } else {
      digits(text, at, 4, year);
    }
    if (!expect(text, at, ' ')) fail("Missing required space after year");
    int hour = 0, minute = 0, second = 0;
    if (!digits(text, at, 2, hour)) fail("Missing required hour");
    if (!expect(text, at, ':')) fail("Missing required colon after hour");
    if (!digits(text, at, 2, minute)) fail("Missing required minute");
    // Seconds are optional: without a second colon the && stops and second stays 0. Once the colon
    // is there, two digits must follow.
    if (expect(text, at, ':') && !digits(text, at, 2, second)) fail("Missing required second");
    if (!expect(text, at, ' ')) fail("Missing required space after time");
    // Checked here because parseTimeZone takes an empty text as UTC, which only the ISO reading
    // allows.
    if (at >= text.size()) fail("Missing required time zone");
    return build(year, month, day, hour, minute, second, timeZone(text.substr(at)));
  } catch (const Failure& f) {
    return CRSSDateTime(f.text);
  }
}

CRSSDateTime CRSSDateTime::fromISO8601(const std::string& text) {
  if (text.empty()) return CRSSDateTime();
  try {
    size_t at = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(text, at, 4, year)) fail("Missing required year");
    if (!expect(text, at, '-')) fail("Missing required dash after year");
    if (!digits(text, at, 2, month)) fail("Missing required month");
    if (!expect(text, at, '-')) fail("Missing required dash after month");
    if (!digits(text, at, 2, day)) fail("Missing required day");
    if (!expect(text, at, 'T')) fail("Missing required T before time");
    if (!digits(text, at, 2, hour)) fail("Missing required hour");
    if (!expect(text, at, ':')) fail("Missing required colon after hour");
    if (!digits(text, at, 2, minute)) fail("Missing required minute");
    if (!expect(text, at, ':')) fail("Missing required colon after minute");
    if (!digits(text, at, 2, second)) fail("Missing required second");
    // The fraction is optional, but a dot without digits fails. It has to be skipped because the
    // rest of the text is read as the zone.
    if (expect(text, at, '.')) {
      // The fraction is read over and not used.
      const size_t n = digitRun(text, at);
      if (n == 0) fail("Missing required fractional second");
      at += n;
    }
    // In "2003-10-07T10:00:00.123+02:00" the rest is "+02:00", or 120 minutes, and the result is
    // 08:00 UTC. With nothing left the offset is 0.
    return build(year, month, day, hour, minute, second, timeZone(text.substr(at)));
  } catch (const Failure& f) {
    return CRSSDateTime(f.text);
  }
}

CRSSDateTime CRSSDateTime::fromLocaleText(const std::string& text) {
  if (text.empty()) return CRSSDateTime();
  VARIANT in;
  in.vt = VT_BSTR;
  in.bstrVal = text;
  VARIANT out;
  if (SUCCEEDED(VariantChangeType(&out, &in, 0, VT_DATE))) {
    SYSTEMTIME st{};
    if (VariantTimeToSystemTime(out.date, &st)) return CRSSDateTime(st);
  }
  return CRSSDateTime(std::string("COleDateTime::ParseDateTime failed"));
}

// A null date is the sign to go on, so a text that fits a grammar but names no real time is also
// tried by the next reading. When all three fail, the failure text is that of the locale reading.
CRSSDateTime CRSSDateTime::fromAny(const std::string& text) {
  if (text.empty()) return CRSSDateTime();
  CRSSDateTime date = fromRFC822(text);
  if (!date.isNull()) return date;
  date = fromISO8601(text);
  if (!date.isNull()) return date;
  return fromLocaleText(text);
}

CRSSDateTime CRSSDateTime::toUTC(int minutes) const {
  FILETIME ft;
  toFileTime(ft);
  // The two halves are joined so that the subtraction can borrow across them. Positive minutes
  // make the time earlier, as in build.
  uint64_t ticks = uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
  ticks = uint64_t(int64_t(ticks) - int64_t(minutes) * kTicksPerMinute);
  ft.dwLowDateTime = DWORD(ticks);
  ft.dwHighDateTime = DWORD(ticks >> 32);
  return CRSSDateTime(ft);
}

CRSSDateTime CRSSDateTime::now() { return CRSSDateTime(CMapiDateTime::now()); }

CRSSDateTime CRSSDateTime::toLocal() const { return CRSSDateTime(toLocalTime()); }
