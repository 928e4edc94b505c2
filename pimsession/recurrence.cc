// The recurrence model: reading the pattern and describing the series.
#include "pimsession/recurrence.h"

#include "platform/mail/recurrencelayout.h"

#include <cmath>
#include <iomanip>
#include <new>
#include <sstream>

namespace {

constexpr ULONG kMagic = mapi::pattern::kVersion;
using mapi::pattern::kEndsAfterCount;
using mapi::pattern::kEndsOnDate;
using mapi::pattern::kEveryWeekdayMask;
using mapi::pattern::kNeverEnds;
// Taken as a series without end, like kNeverEnds, but without the log line an unknown end type
// gets.
constexpr ULONG kNoEndType = 0xFFFFFFFF;

// Both word lists are indexed by RecurrenceType, so their order must follow the enum; `describe`
// never uses entry 0.
const char* const kSingleWords[] = {"", "daily", "weekly", "monthly", "yearly"};
const char* const kUnitWords[] = {"", "days", "weeks", "months", "years"};
const char* const kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};

std::string hexText(ULONG value) {
  std::ostringstream text;
  text << std::hex << value;
  return text.str();
}

// Little-endian fields of the pattern, each read only within its bytes.
class PatternReader {
 public:
  // Keeps references only: the bytes and the owner, which logs the failures, must outlive the
  // reader.
  PatternReader(const std::vector<BYTE>& data, CRecurrence& owner) : data_(data), owner_(owner) {}

  ULONG u16() { return ULONG(take(2)); }
  ULONG u32() { return take(4); }
  void skip(size_t bytes) { need(bytes), pos_ += bytes; }
  size_t remaining() const { return data_.size() - pos_; }

  // Fails the pattern: it is shorter than what it announces.
  [[noreturn]] void truncated(size_t wanted) {
    owner_.log("Recurrence pattern truncated: " + std::to_string(data_.size()) +
                   " bytes, field at offset " + std::to_string(pos_) + " needs " +
                   std::to_string(wanted),
               __FILE__, __LINE__);
    throw HRESULT(E_FAIL);
  }

 private:
  // `pos_` moves only after this check, so `remaining` cannot wrap below zero. Comparing with what
  // is left also avoids a sum that could overflow.
  void need(size_t bytes) {
    if (remaining() < bytes) truncated(bytes);
  }
  // The lowest byte comes first: the bytes 04 30 give 0x04 | 0x30 << 8 = 0x3004.
  ULONG take(size_t bytes) {
    need(bytes);
    ULONG value = 0;
    for (size_t i = 0; i < bytes; ++i) value |= ULONG(data_[pos_ + i]) << (8 * i);
    pos_ += bytes;
    return value;
  }

  const std::vector<BYTE>& data_;
  CRecurrence& owner_;
  size_t pos_ = 0;
};

CMapiDateTime dayOf(DATE date) {
  CMapiDateTime day(date);
  day.setTimeOfDay(0);
  return day;
}

}  // namespace

CRecurrenceCalculator* CRecurrence::createCalculator() {
  switch (type) {
    case recurDaily: return new (std::nothrow) CDailyRecurrenceCalculator(*this);
    case recurWeekly: return new (std::nothrow) CWeeklyRecurrenceCalculator(*this);
    case recurMonthly: return new (std::nothrow) CMonthlyRecurrenceCalculator(*this);
    case recurYearly: return new (std::nothrow) CYearlyRecurrenceCalculator(*this);
    default: return new (std::nothrow) CNullRecurrenceCalculator(*this);
  }
}

// Needs a fresh model: dates are added to the sets, and fields the pattern type does not carry
// keep their value. Members are filled as the bytes are read, so after a throw the model is only
// partly set.
void CRecurrence::readPattern(const std::vector<BYTE>& pattern, DATE start, DATE rangeStart,
                              DATE rangeEnd, const std::string& subject,
                              const std::vector<DATE>& changedStarts) {
  title = subject;
  PatternReader in(pattern, *this);
  const ULONG magic = in.u32();
  if (magic != kMagic) {
    log("Invalid magic number 0x" + hexText(magic), __FILE__, __LINE__);
    throw HRESULT(E_FAIL);
  }
  // Only the low byte tells the frequency: 0x200A becomes 0x0A, the daily case below.
  const ULONG frequency = in.u16() & 0xFF;
  const ULONG patternType = in.u16();
  in.skip(2 + 4);  // calendar type, first date-time
  const ULONG period = in.u32();
  in.skip(4);  // sliding flag
  // The pattern type decides whether 0, 4 or 8 bytes follow, so a wrong case here would shift
  // every later field.
  switch (patternType) {
    case 0x0000: break;
    case 0x0001: dayMask = in.u32(); break;
    case 0x0002:
    case 0x000A: nthOrDay = in.u32(); break;
    case 0x0004:
    case 0x000C:
      nthOrDay = in.u32();
      monthEnd = true;
      break;
    case 0x0003:
    case 0x000B:
      dayMask = in.u32();
      nthOrDay = in.u32();
      break;
    default:
      // Its data has no known length, so nothing after it can be found.
      log("Unexpected pattern type 0x" + hexText(patternType), __FILE__, __LINE__);
      throw HRESULT(E_FAIL);
  }
  ULONG endType = in.u32();
  const ULONG count = in.u32();
  // The remainder keeps the day within 0 to 6 whatever the pattern holds.
  firstDayOfWeek = in.u32() % 7;
  const ULONG deletedCount = in.u32();
  // Checked before the loop, and by division so that a huge count cannot overflow. With 24 bytes
  // left, a count of 10 exceeds 24 / 4 = 6 and fails as needing 40.
  if (deletedCount > in.remaining() / 4) in.truncated(size_t(deletedCount) * 4);

  if (endType == kNoEndType) {
    endType = kNeverEnds;
  } else if (endType != kEndsOnDate && endType != kEndsAfterCount && endType != kNeverEnds) {
    log("Unrecognized range 0x" + hexText(endType) + ": assuming no end date", __FILE__, __LINE__);
    endType = kNeverEnds;
  }
  interval = period;
  occurrenceCount = endType != kNeverEnds ? count : 0;

  for (ULONG i = 0; i < deletedCount; ++i) {
    CMapiDateTime day(LONG(in.u32()));
    // Deleted instances are kept as whole days, whereas the changed starts further down keep their
    // time of day.
    day.setTimeOfDay(0);
    deletedDates.insert(day);
  }

  // The time of day of the series in its own zone, when the pattern goes on
  // past the deleted instances: the modified ones, the range, two versions,
  // then the start's minutes after midnight.
  ULONG startOffset = 0xFFFFFFFF;
  // A short tail is no failure: `startOffset` then keeps its initial value, which the 1440 test
  // below rejects. The 20 bytes are the 16 skipped plus the 4 of the offset.
  if (in.remaining() >= 4) {
    const ULONG modifiedCount = in.u32();
    if (modifiedCount <= in.remaining() / 4) {
      in.skip(size_t(modifiedCount) * 4);
      if (in.remaining() >= 20) {
        in.skip(16);
        startOffset = in.u32();
      }
    }
  }

  startDate = dayOf(rangeStart);
  // Without a usable offset the time comes from the fraction of `start`: 0.395833 * 1440 is just
  // under 570, and adding 0.5 before the cut gives 570, or 09:30.
  timeOfDay = startOffset < 1440 ? startOffset : ULONG((start - std::floor(start)) * 1440 + 0.5);
  if (endType != kNeverEnds) endDate = dayOf(rangeEnd);

  for (DATE changed : changedStarts)
    if (changed != 0) additionalDates.insert(CMapiDateTime(changed));

  // The period's unit depends on the frequency. Daily counts minutes, so 4320 / 1440 gives every 3
  // days; yearly counts months, so 24 / 12 gives every 2 years. Weekly and monthly keep the period
  // set above.
  switch (frequency) {
    case 0x0A:
      type = recurDaily;
      if (period == 1) {
        // The every-weekday form: its period counts weeks.
        type = recurWeekly;
        if (dayMask != kEveryWeekdayMask) {
          log("Unexpected recurrence days 0x" + hexText(dayMask), __FILE__, __LINE__);
          throw HRESULT(E_FAIL);
        }
      } else {
        interval = period / 1440;
      }
      break;
    case 0x0B: type = recurWeekly; break;
    case 0x0C: type = recurMonthly; break;
    case 0x0D:
      type = recurYearly;
      interval = period / 12;
      break;
    default:
      log("Unexpected recurrence type 0x" + hexText(frequency), __FILE__, __LINE__);
      throw HRESULT(E_FAIL);
  }

  std::ostringstream line;
  line << title << " ";
  describe(line);
  log(line.str(), __FILE__, __LINE__);
}

std::ostream& CRecurrence::describe(std::ostream& os) {
  const std::ios_base::fmtflags flags = os.flags();
  const char fill = os.fill();
  os << std::dec << "{ at " << std::setfill('0') << std::setw(2) << timeOfDay / 60 << ":"
     << std::setw(2) << timeOfDay % 60;
  os.fill(fill);
  // Guards the word lists against a type outside the enum's daily to yearly range.
  const bool known = type >= recurDaily && type <= recurYearly;
  if (known && interval == 1) {
    os << " " << kSingleWords[type];
  } else if (known) {
    os << " every " << interval << " " << kUnitWords[type];
  }
  if (dayMask != 0) {
    os << " on";
    // With a weekday mask the number is a position in the month, and 5 or more means the last one;
    // without a mask it is printed as a plain day.
    if (nthOrDay >= 5) {
      os << " the last";
    } else if (nthOrDay != 0) {
      os << " the ";
      ordinal(nthOrDay, os);
    }
    // Bit 0 is Sunday, so a mask of 0x3E lists Monday to Friday.
    for (int bit = 0; bit < 7; ++bit)
      if (dayMask & (1u << bit)) os << " " << kWeekdays[bit];
  } else if (nthOrDay != 0) {
    os << " on the ";
    ordinal(nthOrDay, os);
  }
  os << " starting ";
  startDate.print(os);
  // An end on the start day itself is left out.
  if (!endDate.isNull() && startDate < endDate) {
    os << " ending ";
    endDate.print(os);
  }
  if (!deletedDates.empty()) {
    os << " except on ";
    const char* separator = "";
    for (const CMapiDateTime& date : deletedDates) {
      os << separator;
      date.print(os);
      separator = ", ";
    }
  }
  os << " }";
  os.flags(flags);
  return os;
}

// 4 to 20 are settled first, or 11, 12 and 13 would get the endings of 1, 2 and 3. Beyond that the
// last digit decides: 22 % 10 = 2 gives 22nd. The number is forced to decimal because the caller's
// stream may be set to hex.
std::ostream& CRecurrence::ordinal(unsigned n, std::ostream& os) {
  const std::ios_base::fmtflags flags = os.flags();
  os << std::dec << n;
  os.flags(flags);
  if (n >= 4 && n <= 20) return os << "th";
  switch (n % 10) {
    case 1: return os << "st";
    case 2: return os << "nd";
    case 3: return os << "rd";
    default: return os << "th";
  }
}
