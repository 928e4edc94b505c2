// The occurrence iterators: the calculated series, the changed occurrences
// and their merge.
#include "pimsession/recurrence.h"

#include <libical/ical.h>

#include <chrono>
#include <ctime>
#include <deque>

namespace {

// How far before a range the series is taken up: enough periods to hold the
// range's occurrences even where some months lack the series' day.
constexpr long kPeriodsBefore = 4 * long(CRecurrenceIterator::kMaxOccurrences);

constexpr int kLastPlainYear = 2437;

// The zone of a name, or one made from a VTIMEZONE (`made`).
icaltimezone* zoneNamed(const std::string& name, bool& made) {
  // `made` tells the caller who owns the zone: one built from a definition must be freed by the
  // caller, while the UTC and built-in zones belong to libical.
  made = false;
  if (name.empty()) return nullptr;
  if (name == "UTC") return icaltimezone_get_utc_timezone();
  if (name.rfind("BEGIN:VTIMEZONE", 0) != 0) return icaltimezone_get_builtin_timezone(name.c_str());
  icalcomponent* definition = icalparser_parse_string(name.c_str());
  if (!definition) return nullptr;
  icaltimezone* zone = icaltimezone_new();
  // On success the zone takes over the definition; on failure it has not, so both are freed here.
  if (!icaltimezone_set_component(zone, definition)) {
    icaltimezone_free(zone, 1);
    icalcomponent_free(definition);
    return nullptr;
  }
  made = true;
  return zone;
}

// Reads the clock fields as if they were UTC. Subtracting the true instant then leaves the zone's
// offset: 01:00 on 1 January 1970 gives 3600.
long long civilSeconds(const icaltimetype& t) {
  using namespace std::chrono;
  const sys_days d{year_month_day(year(t.year), month(unsigned(t.month)), day(unsigned(t.day)))};
  return (long long)d.time_since_epoch().count() * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

}  // namespace

std::ostream& CAbstractRecurrenceIterator::print(std::ostream& os) {
  peekNextOccurrence().print(os);
  return os;
}

// ---- calculated part

CRecurrenceIterator::CCalculatedRecurrenceIterator::CCalculatedRecurrenceIterator(
    CRecurrence& recurrence)
    : calculator(recurrence.createCalculator()),
      endDate(recurrence.getEndDate()),
      deletedDates(recurrence.getDeletedDates()),
      timeOfDay(recurrence.getTimeOfDay()),
      zone(zoneNamed(recurrence.getTimeZone(), ownZone)) {
  if (!recurrence.getTimeZone().empty() && !zone)
    recurrence.log("Unknown time zone " + recurrence.getTimeZone().substr(0, 80) +
                       ": the series is in local time",
                   __FILE__, __LINE__);
  // The start date is itself the first candidate, taken without a check against the pattern.
  // Without a calculator there are no calculated occurrences.
  if (calculator) next = skip(recurrence.getStartDate());
}

CRecurrenceIterator::CCalculatedRecurrenceIterator::~CCalculatedRecurrenceIterator() {
  delete calculator;
  if (ownZone) icaltimezone_free(zone, 1);
}

// The next series day after `date`, or a null date when the series ends.
CMapiDateTime CRecurrenceIterator::CCalculatedRecurrenceIterator::following(
    const CMapiDateTime& date) {
  // A series that cannot move on ends here; its failure is logged already.
  try {
    CMapiDateTime result = calculator->nextDate(CMapiDateTime(date, 0));
    // A result that is not later would keep the loop in `skip` from ending, so it counts as the
    // end of the series.
    if (date < result) return result;
  } catch (HRESULT) {
  }
  return CMapiDateTime();
}

CMapiDateTime CRecurrenceIterator::CCalculatedRecurrenceIterator::occurrenceOn(
    const CMapiDateTime& day) const {
  CMapiDateTime at(day);
  at.setTimeOfDay(int(timeOfDay));
  // Without a zone the series' time already is local time and needs no conversion.
  if (!zone) return at;
  const SYSTEMTIME& s = at.getSystemTime();
  icaltimetype t = icaltime_null_time();
  t.year = s.wYear;
  t.month = s.wMonth;
  t.day = s.wDay;
  t.hour = s.wHour;
  t.minute = s.wMinute;
  t.zone = zone;
  // Zone rules repeat with the calendar every 400 years: far years are
  // converted 400-year spans back, where libical's expansion of the zone
  // already reaches, instead of expanding it again for each new year.
  int shiftedYears = 0;
  if (t.year > kLastPlainYear) {
    // Rounds up to whole 400-year spans: 2438 moves back 400 years to 2038, and 2900 moves back
    // 800 to 2100. The span is added again to the final year.
    shiftedYears = (t.year - kLastPlainYear + 399) / 400 * 400;
    t.year -= shiftedYears;
  }
  time_t instant = icaltime_as_timet_with_zone(t, zone);
  const icaltimetype back = icaltime_from_timet_with_zone(instant, 0, zone);
  // Converting there and back changes the clock only when the wanted time does not exist in the
  // zone on that day.
  if (back.hour != t.hour || back.minute != t.minute || back.day != t.day) {
    // A time in the gap of a change to summer time is read with the offset
    // before the change.
    const time_t before = instant - 86400;
    // For New York, 02:30 on the day of the change takes the previous day's offset of -18000
    // seconds, giving 07:30 UTC, which is 03:30 summer time.
    const long long offset = civilSeconds(icaltime_from_timet_with_zone(before, 0, zone)) - before;
    instant = time_t(civilSeconds(t) - offset);
  }
  struct tm local {};
  // The instant is shown in this process's own zone, so the result may fall on another calendar
  // day than the series day.
  localtime_r(&instant, &local);
  return CMapiDateTime(local.tm_year + 1900 + shiftedYears, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                       local.tm_min, local.tm_sec);
}

// Gives the first occurrence from `candidate` on that is not deleted, or null past the end date or
// the cut-off. Deleted dates and the end date are compared with the series day, before any zone
// conversion; a candidate equal to the end date still counts.
CMapiDateTime CRecurrenceIterator::CCalculatedRecurrenceIterator::skip(CMapiDateTime candidate) {
  while (!candidate.isNull()) {
    if (!endDate.isNull() && endDate < candidate) return CMapiDateTime();
    if (deletedDates.find(candidate) == deletedDates.end()) {
      const CMapiDateTime at = occurrenceOn(candidate);
      // The cut-off is a moment: an occurrence later on its day is past it.
      if (!cutoff.isNull() && cutoff < at) return CMapiDateTime();
      // The series day is kept apart from the converted moment: the next step must start from it,
      // or a shift to a neighbouring local day would upset the pattern.
      nextDay = candidate;
      return at;
    }
    // A deleted day is never converted, so it is tested here as well; otherwise a run of deleted
    // days would be followed beyond the cut-off.
    if (!cutoff.isNull() && cutoff < candidate) return CMapiDateTime();
    candidate = following(candidate);
  }
  return candidate;
}

// Moves the series close to `target` without stepping through every occurrence before it. It only
// moves forward, and a failure leaves the position as it was, which costs time but loses nothing.
void CRecurrenceIterator::CCalculatedRecurrenceIterator::moveTowards(const CMapiDateTime& target) {
  if (next.isNull() || target.isNull() || !(nextDay < target)) return;
  CMapiDateTime day = nextDay;
  try {
    day = calculator->dayTowards(nextDay, target, kPeriodsBefore);
  } catch (HRESULT) {
    return;
  }
  if (day == nextDay || !(nextDay < day)) return;
  next = skip(following(day));
}

void CRecurrenceIterator::CCalculatedRecurrenceIterator::setCutoff(const CMapiDateTime& date) {
  cutoff = date;
  // `next` was worked out before this cut-off was known, so it is tested now. An occurrence
  // exactly at the cut-off stays. Once cleared, `next` is not brought back by a later cut-off.
  if (!next.isNull() && !cutoff.isNull() && cutoff < next) next.clear();
}

bool CRecurrenceIterator::CCalculatedRecurrenceIterator::hasNextOccurrence() {
  return !next.isNull();
}

CMapiDateTime CRecurrenceIterator::CCalculatedRecurrenceIterator::nextOccurrence() {
  if (next.isNull()) {
    log("CRecurrenceIterator::CCalculatedRecurrenceIterator::nextOccurrence: no next occurrence",
        __FILE__, __LINE__);
    throw HRESULT(E_FAIL);
  }
  CMapiDateTime result(next);
  next = skip(following(nextDay));
  return result;
}

CMapiDateTime CRecurrenceIterator::CCalculatedRecurrenceIterator::peekNextOccurrence() {
  if (next.isNull()) {
    log("CRecurrenceIterator::CCalculatedRecurrenceIterator::peekNextOccurrence: no next date",
        __FILE__, __LINE__);
    throw HRESULT(E_FAIL);
  }
  return next;
}

// ---- additional part

CRecurrenceIterator::CAdditionalRecurrenceIterator::CAdditionalRecurrenceIterator(
    CRecurrence& recurrence)
    : additionalDates(recurrence.getAdditionalDates()), cursor(additionalDates.begin()) {}

void CRecurrenceIterator::CAdditionalRecurrenceIterator::applyCutoff() {
  // Relies on the dates being in ascending order: when one is past the cut-off, so are the rest,
  // and the cursor goes to the end.
  if (cursor != additionalDates.end() && !cutoff.isNull() && cutoff < *cursor)
    cursor = additionalDates.end();
}

void CRecurrenceIterator::CAdditionalRecurrenceIterator::setCutoff(const CMapiDateTime& date) {
  cutoff = date;
  applyCutoff();
}

bool CRecurrenceIterator::CAdditionalRecurrenceIterator::hasNextOccurrence() {
  return cursor != additionalDates.end();
}

CMapiDateTime CRecurrenceIterator::CAdditionalRecurrenceIterator::nextOccurrence() {
  if (cursor == additionalDates.end()) {
    log("CRecurrenceIterator::CAdditionalRecurrenceIterator::nextOccurrence: no next occurrence",
        __FILE__, __LINE__);
    throw HRESULT(E_FAIL);
  }
  CMapiDateTime result(*cursor);
  ++cursor;
  applyCutoff();
  return result;
}

CMapiDateTime CRecurrenceIterator::CAdditionalRecurrenceIterator::peekNextOccurrence() {
  if (cursor == additionalDates.end()) {
    log("CRecurrenceIterator::CAdditionalRecurrenceIterator::peekNextOccurrence: no next date",
        __FILE__, __LINE__);
    throw HRESULT(E_FAIL);
  }
  return *cursor;
}

// ---- merged

CRecurrenceIterator::CRecurrenceIterator(CRecurrence& recurrence)
    : additional(recurrence), calculated(recurrence) {}

void CRecurrenceIterator::setCutoff(const CMapiDateTime& cutoff) {
  additional.setCutoff(cutoff);
  calculated.setCutoff(cutoff);
}

// Uses advance, not nextOccurrence, so the occurrences passed over do not count towards
// kMaxOccurrences. One exactly at `from` is kept.
void CRecurrenceIterator::setRangeStart(const CMapiDateTime& from) {
  while (anyLeft() && peekNextOccurrence() < from) advance();
}

// Places the iterator so that it gives the last kMaxOccurrences occurrences up to the cut-off.
// Finding where they begin uses up an iterator, so a second one over the same series does the
// search, with the same cut-off and jump. If it finds none, this iterator is not moved further.
void CRecurrenceIterator::startAtLatest(CRecurrence& recurrence, const CMapiDateTime& cutoff) {
  setCutoff(cutoff);
  calculated.moveTowards(cutoff);
  CRecurrenceIterator probe(recurrence);
  probe.setCutoff(cutoff);
  probe.calculated.moveTowards(cutoff);
  CMapiDateTime from;
  if (probe.startOfLast(kMaxOccurrences, from)) setRangeStart(from);
}

// Runs the iterator to its end, holding only the latest `count` occurrences: with ten of them and
// a count of 3, `start` is the eighth. Without a cut-off or an end date the run could be very
// long.
bool CRecurrenceIterator::startOfLast(ULONG count, CMapiDateTime& start) {
  std::deque<CMapiDateTime> last;
  while (anyLeft()) {
    last.push_back(advance());
    if (last.size() > count) last.pop_front();
  }
  if (last.empty()) return false;
  start = last.front();
  return true;
}

bool CRecurrenceIterator::anyLeft() {
  return additional.hasNextOccurrence() || calculated.hasNextOccurrence();
}

// The limit counts what nextOccurrence has handed out, so an endless series still ends for a
// caller that asks here before each step.
bool CRecurrenceIterator::hasNextOccurrence() { return anyLeft() && count < kMaxOccurrences; }

CMapiDateTime CRecurrenceIterator::nextOccurrence() {
  count += 1;
  return advance();
}

CMapiDateTime CRecurrenceIterator::advance() {
  if (!additional.hasNextOccurrence()) return calculated.nextOccurrence();
  if (!calculated.hasNextOccurrence()) return additional.nextOccurrence();
  const CMapiDateTime a = additional.peekNextOccurrence();
  const CMapiDateTime c = calculated.peekNextOccurrence();
  if (a < c) return additional.nextOccurrence();
  if (c < a) return calculated.nextOccurrence();
  // Both parts hold the same moment: the calculated one is dropped so that the occurrence comes
  // out once, as the additional one.
  calculated.nextOccurrence();
  return additional.nextOccurrence();
}

// Must choose as advance does, including the additional one on a tie, so that the date seen here
// is the one handed out next.
CMapiDateTime CRecurrenceIterator::peekNextOccurrence() {
  if (!additional.hasNextOccurrence()) return calculated.peekNextOccurrence();
  if (!calculated.hasNextOccurrence()) return additional.peekNextOccurrence();
  const CMapiDateTime a = additional.peekNextOccurrence();
  const CMapiDateTime c = calculated.peekNextOccurrence();
  return c < a ? c : a;
}

// Puts the number of the coming occurrence, counted from 1, before its date. Decimal is forced for
// the number, and the stream's own format flags are put back afterwards.
std::ostream& CRecurrenceIterator::print(std::ostream& os) {
  const std::ios_base::fmtflags flags = os.flags();
  os << std::dec << count + 1 << ": ";
  CAbstractRecurrenceIterator::print(os);
  os.flags(flags);
  return os;
}
