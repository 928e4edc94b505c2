// The zones an item's times are read in. libical expands a VTIMEZONE's rules
// from their start to the year asked for, so a file's own zone with minutely
// rules costs minutes and hundreds of MB: such a zone is never used.
#include "platform/mail/provider.h"

#include <libical/ical.h>

namespace mapi::provider {
namespace {

// Beyond this many transitions up to kLastCheckedYear a zone is refused.
constexpr int kMaxZoneDates = 500;
constexpr int kLastCheckedYear = 2040;

bool boundedRules(icalcomponent* vtimezone) {
  int dates = 0;
  for (icalcomponent* part = icalcomponent_get_first_component(vtimezone, ICAL_ANY_COMPONENT); part;
       part = icalcomponent_get_next_component(vtimezone, ICAL_ANY_COMPONENT)) {
    for (icalproperty* p = icalcomponent_get_first_property(part, ICAL_RDATE_PROPERTY); p;
         p = icalcomponent_get_next_property(part, ICAL_RDATE_PROPERTY))
      if (++dates > kMaxZoneDates) return false;
    icalproperty* start = icalcomponent_get_first_property(part, ICAL_DTSTART_PROPERTY);
    for (icalproperty* p = icalcomponent_get_first_property(part, ICAL_RRULE_PROPERTY); p;
         p = icalcomponent_get_next_property(part, ICAL_RRULE_PROPERTY)) {
      const icalrecurrencetype rule = icalproperty_get_rrule(p);
      if (rule.freq != ICAL_YEARLY_RECURRENCE && rule.freq != ICAL_MONTHLY_RECURRENCE) return false;
      if (!start) return false;
      icaltimetype from = icalproperty_get_dtstart(start);
      from.zone = nullptr;
      icalrecur_iterator* it = icalrecur_iterator_new(rule, from);
      if (!it) return false;
      for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t) && t.year <= kLastCheckedYear;
           t = icalrecur_iterator_next(it)) {
        if (++dates > kMaxZoneDates) {
          icalrecur_iterator_free(it);
          return false;
        }
      }
      icalrecur_iterator_free(it);
    }
  }
  return true;
}

}  // namespace

icaltimezone* systemZone(const char* tzid) {
  if (!tzid || !*tzid) return nullptr;
  if (icaltimezone* zone = icaltimezone_get_builtin_timezone_from_tzid(tzid)) return zone;
  return icaltimezone_get_builtin_timezone(tzid);
}

icaltimezone* boundedZone(const icaltimezone* given) {
  auto* zone = const_cast<icaltimezone*>(given);
  if (!zone || zone == icaltimezone_get_utc_timezone()) return zone;
  icalcomponent* vtimezone = icaltimezone_get_component(zone);
  const char* tzid = icaltimezone_get_tzid(zone);
  if (vtimezone && boundedRules(vtimezone)) return zone;
  return systemZone(tzid);
}

icaltimetype boundedTime(icaltimetype t) {
  if (t.zone && !icaltime_is_utc(t)) t.zone = boundedZone(t.zone);
  return t;
}

}  // namespace mapi::provider
