// Next-date calculation and the occurrence iterator: the calculators'
// arithmetic, deleted days, the range's end, the cut-off, changed
// occurrences, the 1000 cap, and series that cannot move on.
#include "recurrence_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

using namespace recurtest;

namespace {

using Dates = std::vector<std::string>;

// A null `end` leaves the series open, so the caller needs a cut-off or relies on the 1000 cap. In
// `dayMask` bit 0 is Sunday and bit 6 Saturday: 0x12 is Monday and Thursday, 0x3E Monday to
// Friday. `nthOrDay` depends on the mask: with a mask it is the week of the month, where 5 means
// the last one; with mask 0 it is a day of the month.
Model series(RecurrenceType type, ULONG interval, const CMapiDateTime& start, ULONG timeOfDay,
             ULONG dayMask = 0, ULONG nthOrDay = 0, const CMapiDateTime& end = {}) {
  Model m;
  m.type = type;
  m.interval = interval;
  m.startDate = start;
  m.timeOfDay = timeOfDay;
  m.dayMask = dayMask;
  m.nthOrDay = nthOrDay;
  m.endDate = end;
  return m;
}

// Times of day are minutes since midnight, so this is 570.
constexpr ULONG k0930 = 9 * 60 + 30;

// The first day decides which days share a week, which shows only when weeks are skipped. With
// interval 2 from Monday 05/03 and weeks from Monday (1), Sunday 05/09 closes the starting week
// and is produced. Were weeks counted from Sunday, 05/09 would open the skipped week.
Model weeksFrom(Model m, ULONG firstDay) {
  m.firstDayOfWeek = firstDay;
  return m;
}

// With this flag a month lacking the pattern's day is not skipped: a series on the 31st falls on
// 02/29 and 04/30 in 2004.
Model lastDays(Model m) {
  m.monthEnd = true;
  return m;
}

// Takes the model by value, so a base series can be extended without altering it. A moved
// occurrence needs both lists: its old day goes in `deleted` and its new start in `changed`,
// otherwise the calculated one would appear as well.
Model with(Model m, std::vector<CMapiDateTime> deleted, std::vector<CMapiDateTime> changed = {}) {
  m.deletedDates.insert(deleted.begin(), deleted.end());
  m.additionalDates.insert(changed.begin(), changed.end());
  return m;
}

// Each row is walked to its end by a fresh iterator. A row must be bounded by an end date, a
// cut-off or the cap, and its exact list shows both missing and surplus dates.
TEST(Calculation, EdgeCases) {
  struct Case {
    const char* name;
    Model model;
    CMapiDateTime cutoff;  // none when null
    Dates expected;        // with `capped`: the first and the last of 1000
    // Set where the full list would be too long to write out. The size is then checked separately,
    // and only the two outer dates are compared.
    bool capped = false;
  };
  // In the capped row the first day plus 999 more gives 01/27/2007, so the change in 2010 is never
  // reached. In the row with changes, 05/04 09:30 is both calculated and changed but comes once,
  // while 05/05 is deleted and returns at 14:15. The change of 04/30 lies before the start date
  // and is still produced, because the start date bounds only the calculated part.
  const Case cases[] = {
      {"daily interval 2 up to the cut-off", series(recurDaily, 2, day(2004, 5, 3), k0930), day(2004, 5, 10, 12, 0),
       {"05/03/2004 09:30", "05/05/2004 09:30", "05/07/2004 09:30", "05/09/2004 09:30"}},
      {"weekly interval 2 on Monday and Thursday",
       series(recurWeekly, 2, day(2004, 5, 3), k0930, 0x12, 0, day(2004, 5, 31)), {},
       {"05/03/2004 09:30", "05/06/2004 09:30", "05/17/2004 09:30", "05/20/2004 09:30",
        "05/31/2004 09:30"}},
      {"weekly interval 2 on Monday and Sunday, weeks from Monday",
       weeksFrom(series(recurWeekly, 2, day(2004, 5, 3), k0930, 0x03, 0, day(2004, 5, 31)), 1), {},
       {"05/03/2004 09:30", "05/09/2004 09:30", "05/17/2004 09:30", "05/23/2004 09:30",
        "05/31/2004 09:30"}},
      {"every weekday from a Friday", series(recurWeekly, 1, day(2004, 5, 7), 0, 0x3E, 0, day(2004, 5, 12)), {},
       {"05/07/2004", "05/10/2004", "05/11/2004", "05/12/2004"}},
      // Months without the day have no occurrence.
      {"monthly on the 31st", series(recurMonthly, 1, day(2004, 1, 31), 0, 0, 31, day(2004, 5, 31)), {},
       {"01/31/2004", "03/31/2004", "05/31/2004"}},
      {"monthly on the 30th", series(recurMonthly, 1, day(2004, 1, 30), 0, 0, 30, day(2004, 3, 30)), {},
       {"01/30/2004", "03/30/2004"}},
      {"monthly on the last day", lastDays(series(recurMonthly, 1, day(2004, 1, 31), 0, 0, 31, day(2004, 4, 30))), {},
       {"01/31/2004", "02/29/2004", "03/31/2004", "04/30/2004"}},
      {"monthly on the pattern's day, not the start's", series(recurMonthly, 1, day(2004, 1, 15), 0, 0, 15, day(2004, 3, 31)), {},
       {"01/15/2004", "02/15/2004", "03/15/2004"}},
      {"second Tuesday", series(recurMonthly, 1, day(2004, 1, 13), 0, 0x04, 2, day(2004, 3, 31)), {},
       {"01/13/2004", "02/10/2004", "03/09/2004"}},
      {"last Friday of May", series(recurMonthly, 1, day(2004, 4, 30), 0, 0x20, 5, day(2004, 5, 31)), {},
       {"04/30/2004", "05/28/2004"}},
      {"every 13 months crosses the year", series(recurMonthly, 13, day(2004, 12, 15), 0, 0, 15, day(2006, 1, 31)), {},
       {"12/15/2004", "01/15/2006"}},
      {"yearly from 29 February", series(recurYearly, 1, day(2004, 2, 29), 0, 0, 29, day(2008, 12, 31)), {},
       {"02/29/2004", "02/29/2008"}},
      {"yearly on the last Monday of May", series(recurYearly, 1, day(2004, 5, 31), 0, 0x02, 5, day(2006, 12, 31)), {},
       {"05/31/2004", "05/30/2005", "05/29/2006"}},
      {"a deleted start and deleted days",
       with(series(recurDaily, 1, day(2004, 5, 3), k0930, 0, 0, day(2004, 5, 7)),
            {day(2004, 5, 3), day(2004, 5, 4), day(2004, 5, 6)}), {},
       {"05/05/2004 09:30", "05/07/2004 09:30"}},
      {"the end day is produced", series(recurDaily, 2, day(2004, 5, 3), k0930, 0, 0, day(2004, 5, 7)), {},
       {"05/03/2004 09:30", "05/05/2004 09:30", "05/07/2004 09:30"}},
      {"a change equal to a calculated occurrence comes once, one before the range first",
       with(series(recurDaily, 1, day(2004, 5, 3), k0930, 0, 0, day(2004, 5, 5)), {day(2004, 5, 5)},
            {day(2004, 4, 30, 14, 15), day(2004, 5, 4, 9, 30), day(2004, 5, 5, 14, 15)}), {},
       {"04/30/2004 14:15", "05/03/2004 09:30", "05/04/2004 09:30", "05/05/2004 14:15"}},
      {"changes stop at the cut-off",
       with(series(recurDaily, 7, day(2004, 5, 3), k0930), {},
            {day(2004, 5, 4, 14, 15), day(2004, 5, 20, 14, 15), day(2004, 6, 1)}),
       day(2004, 5, 20, 12, 0),
       {"05/03/2004 09:30", "05/04/2004 14:15", "05/10/2004 09:30", "05/17/2004 09:30"}},
      {"at most 1000, though both parts have more",
       with(series(recurDaily, 1, day(2004, 5, 3), k0930), {}, {day(2010, 1, 1, 8, 0)}), {},
       {"05/03/2004 09:30", "01/27/2007 09:30"}, true},
      {"a cut-off on the first day before its time", series(recurDaily, 1, day(2004, 5, 3), k0930),
       day(2004, 5, 3, 9, 0), {}},
  };
  for (const Case& c : cases) {
    Model model = c.model;
    CRecurrenceIterator it(model);
    // A null date here means that no cut-off is wanted, so it must not be handed on as one.
    if (!c.cutoff.isNull()) it.setCutoff(c.cutoff);
    const Dates all = occurrences(it);
    // Must hold for capped rows too, although their series have further dates.
    EXPECT_FALSE(it.hasNextOccurrence()) << c.name;
    if (c.capped) {
      ASSERT_EQ(all.size(), 1000u) << c.name;
      EXPECT_EQ((Dates{all.front(), all.back()}), c.expected) << c.name;
      // The cap ends `hasNextOccurrence` only. Dates remain behind it, so a peek still succeeds,
      // unlike on a series that has really run out.
      EXPECT_NO_THROW(it.peekNextOccurrence()) << c.name;
    } else {
      EXPECT_EQ(all, c.expected) << c.name;
    }
  }
}

TEST(Calculation, ACutoffBeforeTheTimeOfALaterDayEndsBeforeThatDay) {
  // Compared with the day at 00:00, 05/05 09:30 would pass, though it is
  // after the cut-off.
  Model model = series(recurDaily, 1, day(2004, 5, 3), k0930);
  CRecurrenceIterator it(model);
  it.setCutoff(day(2004, 5, 5, 8, 0));
  EXPECT_EQ(occurrences(it), (Dates{"05/03/2004 09:30", "05/04/2004 09:30"}));
}

// Checks the calculated part alone first, then the whole iterator, so that a failure shows which
// of the two lets the date through.
TEST(Calculation, ACutoffOnTheFirstDayBeforeItsTimeLeavesNothing) {
  Model model = series(recurDaily, 1, day(2004, 5, 3), k0930);
  CRecurrenceIterator::CCalculatedRecurrenceIterator calculated(model);
  // The start is already waiting before any cut-off is known. `setCutoff` therefore has to test
  // the waiting date again; applying the limit only to later steps would let 05/03 09:30 out.
  ASSERT_TRUE(calculated.hasNextOccurrence());
  calculated.setCutoff(day(2004, 5, 3, 9, 0));
  EXPECT_FALSE(calculated.hasNextOccurrence());
  CRecurrenceIterator it(model);
  it.setCutoff(day(2004, 5, 3, 9, 0));
  EXPECT_FALSE(it.hasNextOccurrence());
  // Moving the cut-off to the occurrence's own time does not bring it back. A caller who wants a
  // later limit needs a new iterator.
  it.setCutoff(day(2004, 5, 3, 9, 30));  // once exhausted, it stays so
  EXPECT_FALSE(it.hasNextOccurrence());
}

TEST(Calculation, TheCapCountsFromTheRangeAskedFor) {
  // A daily series begun ten years before the range: counted from its start,
  // the 1000 would end in 1997 and report nothing of the range.
  Model model = series(recurDaily, 1, day(1994, 5, 3), k0930);
  // One change lies before the range and must be dropped; the other lies inside it and must be
  // merged in order of time.
  model.additionalDates = {day(1999, 1, 1, 8, 0), day(2004, 5, 4, 14, 15)};
  CRecurrenceIterator it(model);
  it.setRangeStart(day(2004, 5, 3));
  it.setCutoff(day(2004, 5, 31, 23, 0));
  const Dates in = occurrences(it);
  // The days 05/03 to 05/31 give 29 calculated occurrences, and the change of 05/04 14:15 makes
  // 30. A count of 31 would mean that the change of 1999 slipped in.
  ASSERT_EQ(in.size(), 30u);
  EXPECT_EQ(in[0], "05/03/2004 09:30");
  EXPECT_EQ(in[1], "05/04/2004 09:30");
  EXPECT_EQ(in[2], "05/04/2004 14:15");
  EXPECT_EQ(in.back(), "05/31/2004 09:30");

  CRecurrenceIterator open(model);
  // One minute after the occurrence of 05/03, so the range must be compared with date and time
  // together. By day alone, 05/03 09:30 would still come first.
  open.setRangeStart(day(2004, 5, 3, 9, 31));
  const Dates capped = occurrences(open);
  // Without a cut-off the cap ends the walk, and the skipped years must not have used up any of
  // it.
  ASSERT_EQ(capped.size(), 1000u);
  EXPECT_EQ(capped.front(), "05/04/2004 09:30");
}

// `print` shows what comes next without taking it: after two occurrences the number is 3 and the
// date is 05/17.
TEST(Calculation, PrintNamesTheNextNumberAndOccurrence) {
  Model model = series(recurWeekly, 1, day(2004, 5, 3), k0930, 0x02);
  CRecurrenceIterator it(model);
  it.nextOccurrence();
  it.nextOccurrence();
  std::ostringstream out;
  // The stream is left in hex on purpose. `print` must write its own numbers in decimal, where 17
  // would otherwise become 11, and then restore the format so that 255 comes out as ff.
  out << std::hex;
  it.print(out) << 255;
  EXPECT_EQ(out.str(), "3: 05/17/2004 09:30ff");
  // Minutes are counted from 1601: 147315 days of 1440 minutes, plus 570 for 09:30.
  EXPECT_EQ(minutes(2004, 5, 3, 9, 30), 212134170u);
  // Two weeks after the start is 14 * 1440 = 20160 minutes more. The value also proves that
  // printing did not consume the third occurrence.
  EXPECT_EQ(ULONG(it.nextOccurrence().toMinutes()), 212154330u);
}

TEST(Calculation, ExhaustedIteratorsFail) {
  LogFolder logs;
  // Start and end on the same day leave exactly one occurrence, so the iterator is spent after a
  // single step.
  Model model = series(recurDaily, 1, day(2004, 5, 3), 0, 0, 0, day(2004, 5, 3));
  CRecurrenceIterator it(model);
  EXPECT_EQ(occurrences(it), Dates{"05/03/2004"});
  EXPECT_THROW(it.peekNextOccurrence(), HRESULT);
  EXPECT_THROW(it.nextOccurrence(), HRESULT);
  // The model has no changed occurrences, so this part is exhausted from the beginning.
  CRecurrenceIterator::CAdditionalRecurrenceIterator additional(model);
  EXPECT_THROW(additional.nextOccurrence(), HRESULT);
  const std::string log = logs.pimLog();
  // With no changes in the model, failures of the whole iterator are logged under the name of its
  // calculated part. Peeking and taking have different texts, so each is looked for separately.
  EXPECT_NE(log.find("CRecurrenceIterator::CCalculatedRecurrenceIterator::peekNextOccurrence: no next date"), std::string::npos);
  EXPECT_NE(log.find("CRecurrenceIterator::CCalculatedRecurrenceIterator::nextOccurrence: no next occurrence"), std::string::npos);
  EXPECT_NE(log.find("CRecurrenceIterator::CAdditionalRecurrenceIterator::nextOccurrence: no next occurrence"), std::string::npos);
}

// A calculator that cannot find a later date throws, as `NextDates` shows for a weekly interval of
// 0. The iterator must turn that into a normal end of the series, neither passing the exception on
// nor looping.
TEST(Calculation, SeriesThatCannotMoveOnYieldTheirStartOnly) {
  struct Case {
    const char* name;
    Model model;
  };
  // Mask 0x80 lies outside the seven weekday bits and so behaves like mask 0. The start is
  // produced even in these rows, though no weekday matches it.
  const Case cases[] = {
      {"daily interval 0", series(recurDaily, 0, day(2004, 5, 3), k0930)},
      {"weekly interval 0", series(recurWeekly, 0, day(2004, 5, 3), k0930, 0x02)},
      {"weekly mask 0", series(recurWeekly, 1, day(2004, 5, 3), k0930, 0)},
      {"weekly mask without a weekday", series(recurWeekly, 1, day(2004, 5, 3), k0930, 0x80)},
      {"monthly interval 0", series(recurMonthly, 0, day(2004, 5, 3), k0930, 0, 3)},
      {"monthly nth of no weekday", series(recurMonthly, 1, day(2004, 5, 3), k0930, 0x80, 2)},
      {"yearly interval 0", series(recurYearly, 0, day(2004, 5, 3), k0930, 0, 3)},
      {"no type", series(recurNone, 1, day(2004, 5, 3), k0930)},
  };
  for (const Case& c : cases) {
    Model model = c.model;
    CRecurrenceIterator it(model);
    EXPECT_EQ(occurrences(it), Dates{"05/03/2004 09:30"}) << c.name;
    EXPECT_FALSE(it.hasNextOccurrence()) << c.name;
    // Deleted, the start leaves nothing, and the walk still ends.
    model.deletedDates = {day(2004, 5, 3)};
    // Passes the model rather than `it`, which is already spent, so that a new walk sees the
    // deletion.
    EXPECT_EQ(occurrences(model), Dates{}) << c.name;
  }
}

// A model whose calculator counts its steps.
class Counted : public Model {
 public:
  explicit Counted(const Model& m) : Model(m) {}
  // Shared by every calculator this model creates, so several iterators over one model add to the
  // same count.
  long steps = 0;
  // The caller owns the returned object. It keeps a reference to `steps`, so the model must
  // outlive it.
  CRecurrenceCalculator* createCalculator() override {
    struct Counting : CRecurrenceCalculator {
      Counting(CRecurrence& r, CRecurrenceCalculator* inner, long& steps)
          : CRecurrenceCalculator(r), inner(inner), steps(steps) {}
      // Counts before delegating, so a call that ends in an exception is counted too.
      CMapiDateTime nextDate(const CMapiDateTime& date) override {
        ++steps;
        return inner->nextDate(date);
      }
      std::unique_ptr<CRecurrenceCalculator> inner;
      long& steps;
    };
    // The qualified call is essential: plain `createCalculator()` would enter this override again
    // without end.
    return new Counting(*this, Model::createCalculator(), steps);
  }
};

// The latest occurrences up to a cut-off of a series begun long before are
// found near the cut-off, not by walking from the start; they are the same.
TEST(Calculation, TheLatestOccurrencesAreFoundNearTheCutoff) {
  const CMapiDateTime cutoff = day(2026, 12, 17, 12, 0);
  // The intervals above 1 matter because a jump towards the cut-off must keep the rhythm counted
  // from 1601; landing one day or one week off gives other dates. The 29 February series has only
  // 103 occurrences by the cut-off, so there the latest 1000 are simply all of them.
  const struct {
    const char* name;
    Model model;
  } cases[] = {
      {"daily from 1601", series(recurDaily, 1, day(1601, 1, 1), k0930)},
      {"every 3 days from 1601", series(recurDaily, 3, day(1601, 1, 2), k0930)},
      {"weekly every 2 weeks from 1601", weeksFrom(series(recurWeekly, 2, day(1601, 1, 1), k0930, 0x13), 1)},
      {"monthly on the 31st from 1601", series(recurMonthly, 1, day(1601, 1, 31), k0930, 0, 31)},
      {"monthly on the second Tuesday from 1601", series(recurMonthly, 1, day(1601, 1, 9), k0930, 0x04, 2)},
      {"yearly on 29 February from 1604", series(recurYearly, 1, day(1604, 2, 29), k0930, 0, 29)},
  };
  for (const auto& c : cases) {
    // The whole walk, as the road took it before.
    Counted whole(c.model);
    CRecurrenceIterator probe(whole);
    probe.setCutoff(cutoff);
    CMapiDateTime from;
    // Yields in `from` where the last 1000 occurrences begin. A second iterator on the same model
    // then lists them from there, which gives the reference result.
    ASSERT_TRUE(probe.startOfLast(CRecurrenceIterator::kMaxOccurrences, from)) << c.name;
    CRecurrenceIterator walked(whole);
    walked.setCutoff(cutoff);
    walked.setRangeStart(from);
    const Dates expected = occurrences(walked);

    // A separate model, so that its count holds only the steps of the short way.
    Counted near(c.model);
    CRecurrenceIterator latest(near);
    latest.startAtLatest(near, cutoff);
    EXPECT_EQ(occurrences(latest), expected) << c.name;
    // The daily series has over 155000 days between its start and the cut-off, so a walk from the
    // start cannot stay under this bound.
    EXPECT_LT(near.steps, 20000) << c.name << ": the whole walk took " << whole.steps;
  }
}

TEST(Calculators, NextDates) {
  LogFolder logs;
  Model weekly = series(recurWeekly, 0, day(2004, 5, 3), 0, 0x02);
  std::unique_ptr<CRecurrenceCalculator> calculator(weekly.createCalculator());
  EXPECT_THROW(calculator->nextDate(day(2004, 5, 3)), HRESULT);
  Model none = series(recurNone, 1, day(2004, 5, 3), 0);
  // A series without a type still gets a calculator object, not a null pointer. Its `nextDate` is
  // what fails.
  std::unique_ptr<CRecurrenceCalculator> null(none.createCalculator());
  try {
    null->nextDate(day(2004, 5, 3));
    ADD_FAILURE() << "no throw";
  } catch (HRESULT hr) {
    EXPECT_EQ(hr, E_FAIL);
  }
  EXPECT_NE(logs.pimLog().find("CNullRecurrenceCalculator::nextDate: no next date\n"), std::string::npos);
  EXPECT_NE(logs.pimLog().find("CWeeklyRecurrenceCalculator::nextDate: no next date\n"), std::string::npos);

  Model daily = series(recurDaily, 3, day(2004, 2, 27), k0930);
  std::unique_ptr<CRecurrenceCalculator> d(daily.createCalculator());
  // The time of day is dropped: 09:30 goes in and a bare date comes out, although the model has a
  // time. Three days from 02/27 pass 02/29, since 2004 is a leap year.
  EXPECT_EQ(text(d->nextDate(day(2004, 2, 27, 9, 30))), "03/01/2004");
  EXPECT_EQ(text(d->nextDate(day(2004, 12, 30))), "01/02/2005");
}

TEST(Calculators, Helpers) {
  LogFolder logs;
  Model model = series(recurMonthly, 1, day(2004, 1, 31), 0);
  std::unique_ptr<CRecurrenceCalculator> c(model.createCalculator());
  // Arguments are day, month, year, and the result counts from Sunday as 0. It is thus the number
  // of the matching bit in a day mask: Monday gives 1, and 1 << 1 is 0x02.
  EXPECT_EQ(c->dayOfWeek(3, 5, 2004), 1);
  EXPECT_EQ(c->dayOfWeek(1, 1, 1601), 1);
  EXPECT_EQ(c->dayOfWeek(29, 2, 2004), 0);
  // 1900 and 2000 cover the century rule: only centuries divisible by 400 are leap years.
  const struct {
    int month, year, days;
  } lengths[] = {{1, 2004, 31}, {2, 2004, 29}, {2, 2003, 28}, {2, 1900, 28}, {2, 2000, 29},
                 {4, 2004, 30}, {12, 2004, 31}};
  for (const auto& l : lengths) EXPECT_EQ(c->daysInMonth(l.month, l.year), l.days) << l.month << " " << l.year;
  // Without a day of its own the pattern takes the start's, in the months that have it.
  EXPECT_EQ(c->dayOfMonthFor(2, 2004), 0);
  // 0 means that the month has no such day. April is not shortened to the 30th, because the model
  // does not ask for month ends.
  EXPECT_EQ(c->dayOfMonthFor(4, 2004), 0);
  EXPECT_EQ(c->dayOfMonthFor(3, 2004), 31);
  try {
    c->daysInMonth(13, 2004);
    ADD_FAILURE() << "no throw";
  } catch (HRESULT hr) {
    EXPECT_EQ(hr, E_FAIL);
  }
  try {
    // 30 February is refused by the system's own date conversion. Its error 87 reaches the caller
    // as an HRESULT, whereas a bad month above gives plain E_FAIL.
    c->dayOfWeek(30, 2, 2004);
    ADD_FAILURE() << "no throw";
  } catch (HRESULT hr) {
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
  }
  EXPECT_NE(logs.pimLog().find("Invalid month 13\n"), std::string::npos);
  EXPECT_NE(logs.pimLog().find("SystemTimeToFileTime failed, error = 87\n"), std::string::npos);

  // nth 0 with a mask gives the first matching day; the pattern's day wins over the start's.
  Model first = series(recurMonthly, 1, day(2004, 1, 5), 0, 0x40, 0);
  std::unique_ptr<CRecurrenceCalculator> f(first.createCalculator());
  // Mask 0x40 is Saturday, and 1 May 2004 is one.
  EXPECT_EQ(f->dayOfMonthFor(5, 2004), 1);
  Model early = series(recurMonthly, 1, day(2004, 1, 28), 0, 0, 3);
  std::unique_ptr<CRecurrenceCalculator> e(early.createCalculator());
  EXPECT_EQ(e->dayOfMonthFor(2, 2005), 3);
}

}  // namespace
