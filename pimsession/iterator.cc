// The occurrence iterators: the calculated series, the changed occurrences
// and their merge.
#include "pimsession/recurrence.h"

#include <deque>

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
      timeOfDay(recurrence.getTimeOfDay()) {
  if (calculator) next = skip(recurrence.getStartDate());
}

CRecurrenceIterator::CCalculatedRecurrenceIterator::~CCalculatedRecurrenceIterator() {
  delete calculator;
}

CMapiDateTime CRecurrenceIterator::CCalculatedRecurrenceIterator::following(
    const CMapiDateTime& date) {
  // A series that cannot move on ends here; its failure is logged already.
  try {
    CMapiDateTime result = calculator->nextDate(CMapiDateTime(date, 0));
    if (date < result) return result;
  } catch (HRESULT) {
  }
  return CMapiDateTime();
}

CMapiDateTime CRecurrenceIterator::CCalculatedRecurrenceIterator::skip(CMapiDateTime candidate) {
  while (!candidate.isNull()) {
    if (!endDate.isNull() && endDate < candidate) return CMapiDateTime();
    if (deletedDates.find(candidate) == deletedDates.end()) {
      candidate.setTimeOfDay(int(timeOfDay));
      // The cut-off is a moment: an occurrence later on its day is past it.
      if (!cutoff.isNull() && cutoff < candidate) return CMapiDateTime();
      return candidate;
    }
    if (!cutoff.isNull() && cutoff < candidate) return CMapiDateTime();
    candidate = following(candidate);
  }
  return candidate;
}

void CRecurrenceIterator::CCalculatedRecurrenceIterator::setCutoff(const CMapiDateTime& date) {
  cutoff = date;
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
  next = skip(following(next));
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

void CRecurrenceIterator::setRangeStart(const CMapiDateTime& from) {
  while (anyLeft() && peekNextOccurrence() < from) advance();
}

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
  calculated.nextOccurrence();
  return additional.nextOccurrence();
}

CMapiDateTime CRecurrenceIterator::peekNextOccurrence() {
  if (!additional.hasNextOccurrence()) return calculated.peekNextOccurrence();
  if (!calculated.hasNextOccurrence()) return additional.peekNextOccurrence();
  const CMapiDateTime a = additional.peekNextOccurrence();
  const CMapiDateTime c = calculated.peekNextOccurrence();
  return c < a ? c : a;
}

std::ostream& CRecurrenceIterator::print(std::ostream& os) {
  const std::ios_base::fmtflags flags = os.flags();
  os << std::dec << count + 1 << ": ";
  CAbstractRecurrenceIterator::print(os);
  os.flags(flags);
  return os;
}
