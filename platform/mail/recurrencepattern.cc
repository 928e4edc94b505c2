// The recurrence pattern encoder: an iCalendar series as the values of a
// recurring appointment message, exactly or not at all.
#include "platform/mail/mapi.h"

#include "platform/mail/provider.h"
#include "platform/mail/recurrencelayout.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <tuple>

namespace mapi {
namespace {

using pattern::kVersion;
constexpr WORD kDaily = 0x200A;
constexpr WORD kWeekly = 0x200B;
constexpr WORD kMonthly = 0x200C;
constexpr WORD kYearly = 0x200D;
constexpr WORD kPatternDay = 0x0000;
constexpr WORD kPatternWeek = 0x0001;
constexpr WORD kPatternMonth = pattern::kPatternMonth;
constexpr WORD kPatternMonthNth = 0x0003;
constexpr WORD kPatternMonthEnd = pattern::kPatternMonthEnd;
using pattern::kEndsAfterCount;
using pattern::kEndsOnDate;
using pattern::kNeverEnds;
constexpr ULONG kWeekdays = pattern::kEveryWeekdayMask;
constexpr ULONG kLastWeek = 5;
// Beyond this many occurrences a COUNT is not expanded, nor an UNTIL rule counted.
constexpr int kMaxCounted = 100000;

// A civil date and time of day in the series' zone; minutes < 0 for a date.
struct Civil {
  int year = 0;
  int month = 0;
  int day = 0;
  int minutes = 0;
  bool operator<(const Civil& o) const {
    return std::tie(year, month, day, minutes) < std::tie(o.year, o.month, o.day, o.minutes);
  }
  bool operator==(const Civil& o) const {
    return year == o.year && month == o.month && day == o.day && minutes == o.minutes;
  }
  bool sameDay(const Civil& o) const { return year == o.year && month == o.month && day == o.day; }
};

std::chrono::sys_days daysOf(const Civil& c) {
  using namespace std::chrono;
  return sys_days(year_month_day(year(c.year), month(unsigned(c.month)), day(unsigned(c.day))));
}

// 0 Sunday to 6 Saturday.
unsigned weekdayOf(const Civil& c) { return std::chrono::weekday(daysOf(c)).c_encoding(); }

DATE toDate(const Civil& c, bool withTime) {
  SYSTEMTIME st{};
  st.wYear = WORD(c.year);
  st.wMonth = WORD(c.month);
  st.wDay = WORD(c.day);
  if (withTime && c.minutes > 0) {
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
  const sys_days epoch{year_month_day(year(1601), January, std::chrono::day(1))};
  return ULONG((daysOf(c) - epoch).count() * 1440);
}

Civil civilOf(const struct tm& t) {
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour * 60 + t.tm_min};
}

// The local automation date of an instant.
DATE localDate(int64_t instant) {
  const time_t t = time_t(instant);
  struct tm local {};
  localtime_r(&t, &local);
  return toDate(civilOf(local), true);
}

// The series' zone: its times are civil times of this zone (null: local time).
class SeriesZone {
 public:
  icaltimezone* zone = nullptr;
  std::string name;  // what the appointment carries; empty for local time

  Civil civilOfInstant(int64_t instant) const {
    if (!zone) {
      const time_t t = time_t(instant);
      struct tm local {};
      localtime_r(&t, &local);
      return civilOf(local);
    }
    const icaltimetype t = icaltime_from_timet_with_zone(time_t(instant), 0, zone);
    return {t.year, t.month, t.day, t.hour * 60 + t.minute};
  }

  // A property's time as a civil time of the series: dates and floating times as written.
  bool civil(icaltimetype t, Civil& out) const {
    if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t)) return false;
    if (t.is_date) {
      out = {t.year, t.month, t.day, -1};
    } else if (!icaltime_is_utc(t) && !t.zone) {
      out = {t.year, t.month, t.day, t.hour * 60 + t.minute};
    } else {
      out = civilOfInstant(provider::unixOfIcalTime(t));
    }
    return true;
  }
};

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

// What the pattern holds of a rule; `why` names what it cannot.
struct Shape {
  WORD frequency = 0;
  WORD patternType = kPatternDay;
  ULONG period = 0;
  ULONG mask = 0;
  ULONG nthOrDay = 0;
  const char* why = nullptr;
};

// The weekday mask (bit 0 Sunday) of BYDAY; false when a day has a position.
bool plainWeekdays(const icalrecurrencetype& rule, ULONG& mask) {
  mask = 0;
  for (short value : listOf(rule.by_day)) {
    if (icalrecurrencetype_day_position(value) != 0) return false;
    mask |= 1u << (int(icalrecurrencetype_day_day_of_week(value)) - 1);
  }
  return true;
}

// The nth weekday within a month: BYDAY=2TU, BYDAY=-1FR, or plain weekdays
// and one BYSETPOS. The pattern's position counts the days of its mask, 1 to
// 4 or the last; a fifth one exists in some months only.
bool nthWeekday(const icalrecurrencetype& rule, Shape& s) {
  const std::vector<short> days = listOf(rule.by_day);
  const std::vector<short> positions = listOf(rule.by_set_pos);
  int position = 0;
  if (positions.empty()) {
    if (days.size() != 1) return (s.why = "several weekdays with a position each"), false;
    position = icalrecurrencetype_day_position(days[0]);
    s.mask = 1u << (int(icalrecurrencetype_day_day_of_week(days[0])) - 1);
  } else {
    if (positions.size() != 1) return (s.why = "several BYSETPOS values"), false;
    if (!plainWeekdays(rule, s.mask)) return (s.why = "BYSETPOS with positioned weekdays"), false;
    position = positions[0];
  }
  if (position == -1) {
    s.nthOrDay = kLastWeek;
  } else if (position >= 1 && position <= 4) {
    s.nthOrDay = ULONG(position);
  } else {
    return (s.why = "a weekday position other than 1 to 4 or the last"), false;
  }
  s.patternType = kPatternMonthNth;
  return true;
}

// The day-of-month forms: BYMONTHDAY of one day, the last day, or the start's day.
bool monthDay(const icalrecurrencetype& rule, const Civil& start, Shape& s) {
  const std::vector<short> days = listOf(rule.by_month_day);
  if (!listOf(rule.by_set_pos).empty()) return (s.why = "BYSETPOS with month days"), false;
  if (days.size() > 1) return (s.why = "several month days"), false;
  if (days.empty()) {
    s.patternType = kPatternMonth;
    s.nthOrDay = ULONG(start.day);
  } else if (days[0] == -1) {
    s.patternType = kPatternMonthEnd;
    s.nthOrDay = 31;
  } else if (days[0] >= 1 && days[0] <= 31) {
    s.patternType = kPatternMonth;
    s.nthOrDay = ULONG(days[0]);
  } else {
    return (s.why = "a month day counted from the end other than the last"), false;
  }
  return true;
}

Shape shapeOf(const icalrecurrencetype& rule, const Civil& start) {
  Shape s;
  if (rule.interval < 1 || rule.rscale) return (s.why = "an interval or calendar scale"), s;
  if (!listOf(rule.by_second).empty() || !listOf(rule.by_minute).empty() ||
      !listOf(rule.by_hour).empty() || !listOf(rule.by_year_day).empty() ||
      !listOf(rule.by_week_no).empty())
    return (s.why = "BYSECOND, BYMINUTE, BYHOUR, BYYEARDAY or BYWEEKNO"), s;
  const bool byDay = !listOf(rule.by_day).empty();
  const bool byMonthDay = !listOf(rule.by_month_day).empty();
  const bool bySetPos = !listOf(rule.by_set_pos).empty();
  const std::vector<short> months = listOf(rule.by_month);
  const ULONG interval = ULONG(rule.interval);
  switch (rule.freq) {
    case ICAL_DAILY_RECURRENCE:
      if (byMonthDay || !months.empty() || bySetPos) return (s.why = "a daily rule with BYMONTH, BYMONTHDAY or BYSETPOS"), s;
      if (!byDay) {
        s.frequency = kDaily;
        s.period = interval * 1440;
        return s;
      }
      // Some weekdays every day: a weekly series of those days.
      if (interval != 1 || !plainWeekdays(rule, s.mask)) return (s.why = "a daily rule with weekdays every few days"), s;
      s.patternType = kPatternWeek;
      s.frequency = s.mask == kWeekdays ? kDaily : kWeekly;
      s.period = 1;
      return s;
    case ICAL_WEEKLY_RECURRENCE:
      if (byMonthDay || !months.empty() || bySetPos) return (s.why = "a weekly rule with BYMONTH, BYMONTHDAY or BYSETPOS"), s;
      if (!plainWeekdays(rule, s.mask)) return (s.why = "a weekly rule with positioned weekdays"), s;
      if (s.mask == 0) s.mask = 1u << weekdayOf(start);
      s.frequency = kWeekly;
      s.patternType = kPatternWeek;
      s.period = interval;
      return s;
    case ICAL_MONTHLY_RECURRENCE:
      if (!months.empty()) return (s.why = "a monthly rule with BYMONTH"), s;
      s.frequency = kMonthly;
      s.period = interval;
      if (byDay && byMonthDay) return (s.why = "weekdays and month days together"), s;
      if (byDay) {
        ULONG mask = 0;
        if (!bySetPos && plainWeekdays(rule, mask)) {
          // Every such weekday of every month: a weekly series.
          if (interval != 1) return (s.why = "every weekday of every few months"), s;
          s.frequency = kWeekly;
          s.patternType = kPatternWeek;
          s.mask = mask;
          s.period = 1;
          return s;
        }
        nthWeekday(rule, s);
        return s;
      }
      monthDay(rule, start, s);
      return s;
    case ICAL_YEARLY_RECURRENCE: {
      s.frequency = kYearly;
      s.period = interval * 12;
      // One month a year: BYMONTH's, else the start's. A month day without
      // BYMONTH stays in the start's month, as libical reads it.
      if (months.size() > 1) return (s.why = "several months"), s;
      if (byDay && byMonthDay) return (s.why = "weekdays and month days together"), s;
      if (byDay) {
        if (months.empty()) return (s.why = "weekdays of the year"), s;
        nthWeekday(rule, s);
        return s;
      }
      monthDay(rule, start, s);
      return s;
    }
    default:
      s.why = "a frequency below a day";
      return s;
  }
}

bool isOverride(icalcomponent* event) {
  return icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY) != nullptr;
}

std::string ruleText(icalcomponent* master) {
  icalproperty* p = icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY);
  const char* text = p ? icalproperty_get_value_as_string(p) : nullptr;
  return text ? text : "";
}

HRESULT refuse(RecurrencePattern& pattern, icalcomponent* master, const std::string& why) {
  pattern.refusal = "RRULE:" + ruleText(master) + ": " + why;
  return E_NOTIMPL;
}

// The series' civil time as a floating time, for libical's rule expansion
// without any zone.
icaltimetype floating(const Civil& c) {
  icaltimetype t = icaltime_null_time();
  t.year = c.year;
  t.month = c.month;
  t.day = c.day;
  if (c.minutes < 0) {
    t.is_date = 1;
  } else {
    t.hour = c.minutes / 60;
    t.minute = c.minutes % 60;
  }
  return t;
}

Civil civilOfFloating(icaltimetype t) { return {t.year, t.month, t.day, t.is_date ? -1 : t.hour * 60 + t.minute}; }

}  // namespace

HRESULT encodeRecurrencePattern(icalcomponent* component, RecurrencePattern& pattern) {
  if (!component) return E_INVALIDARG;
  pattern.refusal.clear();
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
  if (icalcomponent_count_properties(master, ICAL_RRULE_PROPERTY) > 1 ||
      icalcomponent_get_first_property(master, ICAL_EXRULE_PROPERTY))
    return refuse(pattern, master, "more than one rule");

  icalproperty* startProperty = icalcomponent_get_first_property(master, ICAL_DTSTART_PROPERTY);
  if (!startProperty) return E_INVALIDARG;
  const icaltimetype dtstart = icalproperty_get_datetime_with_component(startProperty, master);
  if (icaltime_is_null_time(dtstart) || !icaltime_is_valid_time(dtstart)) return E_INVALIDARG;

  // The zone the series is calculated in, carried to whoever expands it.
  SeriesZone series;
  if (!dtstart.is_date && icaltime_is_utc(dtstart)) {
    series.zone = icaltimezone_get_utc_timezone();
    series.name = "UTC";
  } else if (!dtstart.is_date && dtstart.zone) {
    const char* tzid = icaltimezone_get_tzid(const_cast<icaltimezone*>(dtstart.zone));
    if (icaltimezone* system = provider::systemZone(tzid)) {
      series.zone = system;
      const char* location = icaltimezone_get_location(system);
      series.name = location ? location : "";
      if (series.name.empty()) return refuse(pattern, master, std::string("the time zone ") + (tzid ? tzid : "") + " has no name");
    } else if (icaltimezone* own = provider::boundedZone(dtstart.zone)) {
      // A zone no system knows by name travels as its own definition.
      icalcomponent* definition = icaltimezone_get_component(own);
      const char* text = definition ? icalcomponent_as_ical_string(definition) : nullptr;
      if (!text) return refuse(pattern, master, std::string("the time zone ") + (tzid ? tzid : "") + " has no definition");
      series.zone = own;
      series.name = text;
    }
    // A zone of unbounded rules and no system name: local time.
  }
  const Civil start = {dtstart.year, dtstart.month, dtstart.day,
                       dtstart.is_date ? -1 : dtstart.hour * 60 + dtstart.minute};

  const icalrecurrencetype rule =
      icalproperty_get_rrule(icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY));
  const Shape shape = shapeOf(rule, start);
  if (shape.why) return refuse(pattern, master, shape.why);

  // The rule's occurrences from the start, as libical reads them: the first,
  // and for COUNT the last. The start itself is none unless the rule gives it.
  icalrecurrencetype open = rule;
  open.count = 0;
  open.until = icaltime_null_time();
  Civil first, last;
  ULONG count = 0;
  ULONG endType = kNeverEnds;
  Civil until;
  const bool hasUntil = !icaltime_is_null_time(rule.until);
  if (hasUntil) {
    icaltimetype u = rule.until;
    if (!series.civil(u, until)) return E_INVALIDARG;
    // An UNTIL date ends the series after that day's occurrence.
    if (until.minutes < 0) until.minutes = 24 * 60;
    endType = kEndsOnDate;
  }
  if (rule.count > 0) endType = kEndsAfterCount;
  {
    icalrecur_iterator* expansion = icalrecur_iterator_new(open, floating(start));
    if (!expansion) return refuse(pattern, master, "a rule libical cannot expand");
    int seen = 0;
    for (icaltimetype t = icalrecur_iterator_next(expansion); !icaltime_is_null_time(t);
         t = icalrecur_iterator_next(expansion)) {
      const Civil c = civilOfFloating(t);
      if (hasUntil && until < Civil{c.year, c.month, c.day, c.minutes < 0 ? 0 : c.minutes}) break;
      if (seen == 0) first = c;
      last = c;
      ++seen;
      if (rule.count > 0 && seen >= rule.count) break;
      if (endType == kNeverEnds) break;
      if (seen >= kMaxCounted) {
        if (rule.count > 0) {
          icalrecur_iterator_free(expansion);
          return refuse(pattern, master, "a COUNT too large to expand");
        }
        seen = 0;  // counted no further: the end day comes from UNTIL
        break;
      }
    }
    icalrecur_iterator_free(expansion);
    if (first.year == 0) return E_INVALIDARG;
    count = ULONG(seen);
  }
  const int timeOfDay = start.minutes < 0 ? 0 : start.minutes;
  Civil endDay = last;
  if (hasUntil && count == 0) {
    // Past the counting budget: the last day is UNTIL's, or the day before
    // when UNTIL comes before that day's time of the series.
    endDay = until;
    if (until.minutes < timeOfDay) {
      const std::chrono::year_month_day before{daysOf(until) - std::chrono::days(1)};
      endDay = {int(before.year()), int(unsigned(before.month())), int(unsigned(before.day())), 0};
    }
  }

  // Deleted instances: EXDATEs that are occurrences, and the original days of
  // overrides. RDATEs become added occurrences unless excluded.
  std::set<Civil> excluded;
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_EXDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_EXDATE_PROPERTY)) {
    Civil c;
    if (series.civil(icalproperty_get_datetime_with_component(p, master), c)) excluded.insert(c);
  }
  std::set<ULONG> deleted;
  for (const Civil& c : excluded)
    if (c.minutes < 0 || c.minutes == timeOfDay || start.minutes < 0) deleted.insert(dayMinutes(c));
  std::set<DATE> changed;
  std::vector<int64_t> added;
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_RDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_RDATE_PROPERTY)) {
    const icaldatetimeperiodtype value = icalproperty_get_rdate(p);
    if (!icalperiodtype_is_null_period(value.period)) return refuse(pattern, master, "an RDATE period");
    icaltimetype t = value.time;
    if (icalparameter* tzid = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER)) {
      const char* name = icalparameter_get_tzid(tzid);
      icaltimezone* zone = icalcomponent_isa(component) == ICAL_VCALENDAR_COMPONENT
                               ? icalcomponent_get_timezone(component, name)
                               : nullptr;
      t = icaltime_set_timezone(&t, zone ? zone : provider::systemZone(name));
    }
    Civil c;
    if (!series.civil(t, c)) continue;
    if (c.minutes < 0) c.minutes = timeOfDay;
    if (excluded.count(c)) continue;
    int64_t instant = 0;
    if (t.is_date || (!icaltime_is_utc(t) && !t.zone)) {
      // A date or floating time of the series' zone.
      icaltimetype at = floating(c);
      at.zone = series.zone;
      instant = series.zone ? provider::unixOfIcalTime(at) : provider::unixOfIcalTime(floating(c));
    } else {
      instant = provider::unixOfIcalTime(t);
    }
    added.push_back(instant);
    changed.insert(localDate(instant));
  }
  for (icalcomponent* e : events) {
    const char* eventUid = icalcomponent_get_uid(e);
    if (!isOverride(e) || (uid && eventUid && std::strcmp(uid, eventUid) != 0)) continue;
    icalproperty* recurrenceId = icalcomponent_get_first_property(e, ICAL_RECURRENCEID_PROPERTY);
    Civil original;
    if (!recurrenceId || !series.civil(icalproperty_get_datetime_with_component(recurrenceId, e), original)) continue;
    deleted.insert(dayMinutes(original));
    icalproperty* moved = icalcomponent_get_first_property(e, ICAL_DTSTART_PROPERTY);
    const icaltimetype movedStart = moved ? icalproperty_get_datetime_with_component(moved, e) : icaltime_null_time();
    if (!icaltime_is_null_time(movedStart) && icaltime_is_valid_time(movedStart))
      changed.insert(localDate(provider::unixOfIcalTime(movedStart)));
  }

  PatternWriter out;
  out.u32(kVersion);
  out.u16(shape.frequency);
  out.u16(shape.patternType);
  out.u16(0);  // calendar type: Gregorian
  out.u32(0);  // first date-time
  out.u32(shape.period);
  out.u32(0);  // sliding flag
  if (shape.patternType == kPatternWeek) {
    out.u32(shape.mask);
  } else if (shape.patternType == kPatternMonth || shape.patternType == kPatternMonthEnd) {
    out.u32(shape.nthOrDay);
  } else if (shape.patternType == kPatternMonthNth) {
    out.u32(shape.mask);
    out.u32(shape.nthOrDay);
  }
  out.u32(endType);
  out.u32(endType == kNeverEnds ? 0 : count);
  out.u32(ULONG(int(rule.week_start) - 1));
  out.u32(ULONG(deleted.size()));
  for (ULONG minutes : deleted) out.u32(minutes);
  // No modified instances, the range, then the times of day of the series.
  out.u32(0);
  out.u32(dayMinutes(first));
  out.u32(endType == kNeverEnds ? pattern::kNoEndMinutes : dayMinutes(endDay));
  out.u32(pattern::kVersion2);
  out.u32(pattern::kVersion2);
  out.u32(ULONG(timeOfDay));
  out.u32(ULONG(timeOfDay));
  out.u16(0);  // exceptions: kept as attachments
  out.u32(0);
  out.u32(0);

  pattern.state = std::move(out.bytes);
  pattern.start = toDate(Civil{first.year, first.month, first.day, timeOfDay}, true);
  pattern.rangeStart = toDate(first, false);
  pattern.rangeEnd = endType == kNeverEnds ? toDate(Civil{4500, 8, 31, 0}, false) : toDate(endDay, false);
  pattern.timeZone = series.name;
  const char* summary = icalcomponent_get_summary(master);
  pattern.subject = summary ? summary : "";
  pattern.changedStarts.assign(changed.begin(), changed.end());
  pattern.addedStarts = std::move(added);
  return S_OK;
}

}  // namespace mapi
