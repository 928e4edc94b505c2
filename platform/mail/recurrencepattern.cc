// The recurrence pattern encoder: an iCalendar series as the values of a
// recurring appointment message.
#include "platform/mail/mapi.h"

#include "platform/mail/recurrencelayout.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <set>

namespace mapi {
namespace {

using pattern::kVersion;
constexpr WORD kDaily = 0x200A;
constexpr WORD kWeekly = 0x200B;
constexpr WORD kMonthly = 0x200C;
constexpr WORD kYearly = 0x200D;
constexpr WORD kPatternDay = 0x0000;
constexpr WORD kPatternWeek = 0x0001;
constexpr WORD kPatternMonth = 0x0002;
constexpr WORD kPatternMonthNth = 0x0003;
using pattern::kEndsAfterCount;
using pattern::kEndsOnDate;
using pattern::kNeverEnds;
constexpr ULONG kWeekdays = pattern::kEveryWeekdayMask;
constexpr ULONG kLastWeek = 5;
// Counting the occurrences of an UNTIL rule stops here.
constexpr int kMaxCounted = 1000000;

// A local civil date and time of day.
struct Civil {
  int year = 0;
  int month = 0;
  int day = 0;
  int minutes = 0;
};

// The time of a property as local civil time: a zone or UTC is converted,
// a floating time or a date is taken as it is.
bool localCivil(icaltimetype t, Civil& out) {
  if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t)) return false;
  if (!t.is_date && (icaltime_is_utc(t) || t.zone)) {
    const time_t instant = icaltime_as_timet_with_zone(t, t.zone ? t.zone : icaltimezone_get_utc_timezone());
    struct tm local {};
    if (!localtime_r(&instant, &local)) return false;
    out = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour * 60 + local.tm_min};
    return true;
  }
  out = {t.year, t.month, t.day, t.is_date ? 0 : t.hour * 60 + t.minute};
  return true;
}

// 0 Sunday to 6 Saturday.
unsigned weekdayOf(const Civil& c) {
  using namespace std::chrono;
  return weekday(sys_days(year_month_day(year(c.year), month(unsigned(c.month)),
                                         day(unsigned(c.day))))).c_encoding();
}

bool propertyCivil(icalproperty* property, icalcomponent* owner, Civil& out) {
  return property && localCivil(icalproperty_get_datetime_with_component(property, owner), out);
}

DATE toDate(const Civil& c, bool withTime) {
  SYSTEMTIME st{};
  st.wYear = WORD(c.year);
  st.wMonth = WORD(c.month);
  st.wDay = WORD(c.day);
  if (withTime) {
    st.wHour = WORD(c.minutes / 60);
    st.wMinute = WORD(c.minutes % 60);
  }
  DATE date = 0;
  SystemTimeToVariantTime(&st, &date);
  return date;
}

// Minutes since 1601-01-01 00:00 of the day's midnight.
ULONG dayMinutes(const Civil& c) {
  using namespace std::chrono;
  const sys_days day{year_month_day(year(c.year), month(unsigned(c.month)), std::chrono::day(unsigned(c.day)))};
  const sys_days epoch{year_month_day(year(1601), January, std::chrono::day(1))};
  return ULONG((day - epoch).count() * 1440);
}

class PatternWriter {
 public:
  void u16(WORD v) { put(v, 2); }
  void u32(ULONG v) { put(v, 4); }
  std::vector<BYTE> bytes;

 private:
  void put(ULONG v, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(BYTE(v >> (8 * i)));
  }
};

template <size_t N>
std::vector<short> listOf(const short (&values)[N]) {
  std::vector<short> list;
  for (size_t i = 0; i < N && values[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) list.push_back(values[i]);
  return list;
}

// The weekday mask (bit 0 Sunday) and the one position shared by BYDAY and
// BYSETPOS: 0 none, 1 to 4, 5 the last. False when they cannot be one mask
// and one position.
bool weekdaysOf(const icalrecurrencetype& rule, ULONG& mask, ULONG& nth) {
  mask = 0;
  int position = 0;
  bool first = true;
  for (short value : listOf(rule.by_day)) {
    const int p = icalrecurrencetype_day_position(value);
    if (!first && p != position) return false;
    position = p;
    first = false;
    mask |= 1u << (int(icalrecurrencetype_day_day_of_week(value)) - 1);
  }
  const std::vector<short> setPositions = listOf(rule.by_set_pos);
  if (!setPositions.empty()) {
    if (setPositions.size() != 1 || position != 0 || mask == 0) return false;
    position = setPositions[0];
  }
  if (position == -1) {
    nth = kLastWeek;
  } else if (position >= 0 && position <= 4) {
    nth = ULONG(position);
  } else {
    return false;
  }
  return true;
}

// Monthly and yearly data: the nth weekday, or a day of the month.
bool monthData(const icalrecurrencetype& rule, const Civil& start, WORD& patternType,
               ULONG& mask, ULONG& nthOrDay) {
  const std::vector<short> days = listOf(rule.by_month_day);
  if (!listOf(rule.by_day).empty()) {
    if (!days.empty() || !weekdaysOf(rule, mask, nthOrDay) || nthOrDay == 0) return false;
    patternType = kPatternMonthNth;
    return true;
  }
  if (!listOf(rule.by_set_pos).empty() || days.size() > 1) return false;
  if (days.size() == 1 && (days[0] < 1 || days[0] > 31)) return false;
  patternType = kPatternMonth;
  mask = 0;
  nthOrDay = days.empty() ? ULONG(start.day) : ULONG(days[0]);
  return true;
}

bool isOverride(icalcomponent* event) {
  return icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY) != nullptr;
}

}  // namespace

HRESULT encodeRecurrencePattern(icalcomponent* component, RecurrencePattern& pattern) {
  if (!component) return E_INVALIDARG;
  // The series' event, then its overrides.
  std::vector<icalcomponent*> events;
  if (icalcomponent_isa(component) == ICAL_VEVENT_COMPONENT) {
    events.push_back(component);
  } else {
    for (icalcomponent* e = icalcomponent_get_first_component(component, ICAL_VEVENT_COMPONENT); e;
         e = icalcomponent_get_next_component(component, ICAL_VEVENT_COMPONENT))
      events.push_back(e);
  }
  icalcomponent* master = nullptr;
  for (icalcomponent* e : events)
    if (!isOverride(e) && icalcomponent_get_first_property(e, ICAL_RRULE_PROPERTY)) {
      master = e;
      break;
    }
  if (!master) return E_INVALIDARG;
  const char* uid = icalcomponent_get_uid(master);

  icalproperty* startProperty = icalcomponent_get_first_property(master, ICAL_DTSTART_PROPERTY);
  Civil start;
  if (!propertyCivil(startProperty, master, start)) return E_INVALIDARG;
  const icaltimetype dtstart = icalproperty_get_datetime_with_component(startProperty, master);
  const icalrecurrencetype rule =
      icalproperty_get_rrule(icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY));
  if (rule.interval < 1 || rule.rscale) return E_NOTIMPL;
  if (!listOf(rule.by_second).empty() || !listOf(rule.by_minute).empty() ||
      !listOf(rule.by_hour).empty() || !listOf(rule.by_year_day).empty() ||
      !listOf(rule.by_week_no).empty())
    return E_NOTIMPL;

  WORD frequency = 0;
  WORD patternType = kPatternDay;
  ULONG period = ULONG(rule.interval);
  ULONG mask = 0;
  ULONG nthOrDay = 0;
  const std::vector<short> months = listOf(rule.by_month);
  switch (rule.freq) {
    case ICAL_DAILY_RECURRENCE:
      frequency = kDaily;
      if (!listOf(rule.by_month_day).empty() || !months.empty() || !listOf(rule.by_set_pos).empty())
        return E_NOTIMPL;
      if (!listOf(rule.by_day).empty()) {
        // Only the every-weekday form, whose period of 1 counts weeks.
        if (!weekdaysOf(rule, mask, nthOrDay) || mask != kWeekdays || nthOrDay != 0 ||
            rule.interval != 1)
          return E_NOTIMPL;
        patternType = kPatternWeek;
        period = 1;
      } else {
        period = ULONG(rule.interval) * 1440;
      }
      break;
    case ICAL_WEEKLY_RECURRENCE:
      frequency = kWeekly;
      patternType = kPatternWeek;
      if (!listOf(rule.by_month_day).empty() || !months.empty() || !listOf(rule.by_set_pos).empty())
        return E_NOTIMPL;
      if (!weekdaysOf(rule, mask, nthOrDay) || nthOrDay != 0) return E_NOTIMPL;
      if (mask == 0) mask = 1u << weekdayOf(start);
      break;
    case ICAL_MONTHLY_RECURRENCE:
      frequency = kMonthly;
      if (!months.empty() || !monthData(rule, start, patternType, mask, nthOrDay)) return E_NOTIMPL;
      break;
    case ICAL_YEARLY_RECURRENCE:
      frequency = kYearly;
      period = ULONG(rule.interval) * 12;
      // The month is the start's: the pattern has no field for another.
      if (months.size() > 1 || (months.size() == 1 && months[0] != start.month)) return E_NOTIMPL;
      if (!monthData(rule, start, patternType, mask, nthOrDay)) return E_NOTIMPL;
      break;
    default:
      return E_NOTIMPL;
  }

  // The range's end: the day of the last occurrence, found by expanding the rule.
  ULONG endType = kNeverEnds;
  ULONG count = 0;
  Civil last;
  if (rule.count > 0 || !icaltime_is_null_time(rule.until)) {
    endType = rule.count > 0 ? kEndsAfterCount : kEndsOnDate;
    icalrecur_iterator* expansion = icalrecur_iterator_new(rule, dtstart);
    if (!expansion) return E_NOTIMPL;
    icaltimetype instance = icaltime_null_time();
    for (icaltimetype t = icalrecur_iterator_next(expansion);
         !icaltime_is_null_time(t) && int(count) < kMaxCounted; t = icalrecur_iterator_next(expansion)) {
      instance = t;
      ++count;
    }
    icalrecur_iterator_free(expansion);
    if (count == 0 || !localCivil(instance, last)) return E_INVALIDARG;
  }

  // Deleted instances: excluded days and the original days of overrides.
  std::set<ULONG> deleted;
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_EXDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_EXDATE_PROPERTY)) {
    Civil day;
    if (propertyCivil(p, master, day)) deleted.insert(dayMinutes(day));
  }
  std::set<DATE> changed;
  for (icalcomponent* e : events) {
    const char* eventUid = icalcomponent_get_uid(e);
    if (!isOverride(e) || (uid && eventUid && std::strcmp(uid, eventUid) != 0)) continue;
    icalproperty* recurrenceId = icalcomponent_get_first_property(e, ICAL_RECURRENCEID_PROPERTY);
    Civil original;
    if (!propertyCivil(recurrenceId, e, original)) continue;
    deleted.insert(dayMinutes(original));
    Civil moved = original;
    propertyCivil(icalcomponent_get_first_property(e, ICAL_DTSTART_PROPERTY), e, moved);
    changed.insert(toDate(moved, true));
  }

  PatternWriter out;
  out.u32(kVersion);
  out.u16(frequency);
  out.u16(patternType);
  out.u16(0);  // calendar type: Gregorian
  out.u32(0);  // first date-time
  out.u32(period);
  out.u32(0);  // sliding flag
  if (patternType == kPatternWeek) {
    out.u32(mask);
  } else if (patternType == kPatternMonth) {
    out.u32(nthOrDay);
  } else if (patternType == kPatternMonthNth) {
    out.u32(mask);
    out.u32(nthOrDay);
  }
  out.u32(endType);
  out.u32(count);
  out.u32(ULONG(int(rule.week_start) - 1));
  out.u32(ULONG(deleted.size()));
  for (ULONG minutes : deleted) out.u32(minutes);

  pattern.state = std::move(out.bytes);
  pattern.start = toDate(start, true);
  pattern.rangeStart = toDate(start, false);
  pattern.rangeEnd = endType == kNeverEnds ? toDate(Civil{4500, 8, 31, 0}, false) : toDate(last, false);
  const char* summary = icalcomponent_get_summary(master);
  pattern.subject = summary ? summary : "";
  pattern.changedStarts.assign(changed.begin(), changed.end());
  return S_OK;
}

}  // namespace mapi
