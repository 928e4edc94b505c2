// Expanding recurring series: the road's own expansion (the encoder's
// pattern, read and walked by CRecurrenceIterator, each occurrence in local
// time) beside libical's own iterator over the same series with the same
// conversion, in the same run. Half the series are in New York's zone, the
// machine in Berlin's. The PIM walk expands every series of the calendar on
// every cycle; the road must keep within twice libical's time ("ratio" of
// their rates at least 0.5).
//   build/bench/recurrence_bench
#include "pimsession/recurrence.h"
#include "platform/mail/mapi.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kSeries = 1000;
constexpr int kLimit = 1000;

const char kNewYork[] =
    "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:20070311T020000\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nDTSTART:20071104T020000\r\nTZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

struct Series {
  std::string rule;
  std::string start;  // civil time of the series' zone
  icaltimezone* zone = nullptr;  // null: floating local time
  std::unique_ptr<CRecurrence> recurrence;
};

// The covered kinds in turn, with starts and endings spread over the years.
std::string ruleFor(int i, int& year, int& month, int& day) {
  static const char* const kDays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  year = 2000 + i % 7;
  month = 1 + i % 12;
  day = 1 + i % 31;
  std::string rule;
  switch (i % 11) {
    case 0: rule = "FREQ=DAILY;INTERVAL=" + std::to_string(1 + i % 3); break;
    case 1: rule = "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR"; break;
    case 2: rule = "FREQ=WEEKLY;BYDAY=MO,WE,FR;WKST=SU"; break;
    case 3: rule = "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,SU"; break;
    case 4: rule = "FREQ=MONTHLY;BYMONTHDAY=" + std::to_string(day); break;
    case 5: rule = "FREQ=MONTHLY;BYDAY=" + std::to_string(1 + i % 4) + kDays[i % 7]; break;
    case 6: rule = "FREQ=MONTHLY;INTERVAL=3;BYDAY=-1FR"; break;
    case 7: rule = "FREQ=MONTHLY;BYMONTHDAY=-1"; break;
    case 8: rule = "FREQ=DAILY;BYDAY=SA,SU"; break;
    case 9: rule = "FREQ=MONTHLY;BYDAY=TU"; break;
    default: rule = "FREQ=YEARLY;BYMONTHDAY=" + std::to_string(day); break;
  }
  switch (i % 3) {
    case 0: break;
    case 1: rule += ";COUNT=" + std::to_string(50 + i % 400); break;
    default: rule += ";UNTIL=" + std::to_string(year + 3) + "1231T235959Z"; break;
  }
  return rule;
}

std::vector<Series>& series() {
  static std::vector<Series> all = [] {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    std::vector<Series> list;
    for (int i = 0; i < kSeries; ++i) {
      int year, month, day;
      Series s;
      s.rule = ruleFor(i, year, month, day);
      char start[32];
      std::snprintf(start, sizeof start, "%04d%02d%02dT093000", year, month, std::min(day, 28));
      s.start = start;
      const bool newYork = i % 2 == 0;
      if (newYork) s.zone = icaltimezone_get_builtin_timezone("America/New_York");
      const std::string text = std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n") +
                               (newYork ? kNewYork : "") + "BEGIN:VEVENT\r\nUID:b" + std::to_string(i) +
                               "\r\nDTSTART" + (newYork ? ";TZID=America/New_York:" : ":") + s.start +
                               "\r\nRRULE:" + s.rule + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
      icalcomponent* calendar = icalparser_parse_string(text.c_str());
      mapi::RecurrencePattern pattern;
      if (mapi::encodeRecurrencePattern(calendar, pattern) != S_OK)
        throw std::runtime_error("cannot encode " + s.rule + ": " + pattern.refusal);
      icalcomponent_free(calendar);
      s.recurrence = std::make_unique<CRecurrence>();
      s.recurrence->setTimeZone(pattern.timeZone);
      s.recurrence->readPattern(pattern.state, pattern.start, pattern.rangeStart, pattern.rangeEnd,
                                pattern.subject, pattern.changedStarts);
      list.push_back(std::move(s));
    }
    return list;
  }();
  return all;
}

long expandOurs() {
  long n = 0;
  for (Series& s : series()) {
    CRecurrenceIterator it(*s.recurrence);
    while (it.hasNextOccurrence()) {
      benchmark::DoNotOptimize(it.nextOccurrence());
      ++n;
    }
  }
  return n;
}

// libical's iterator, each occurrence made an instant in the series' zone and
// a local civil time.
long expandLibical() {
  long n = 0;
  for (Series& s : series()) {
    icalrecurrencetype rule = icalrecurrencetype_from_string(s.rule.c_str());
    if (!icaltime_is_null_time(rule.until) && s.zone) rule.until = icaltime_convert_to_zone(rule.until, s.zone);
    rule.until.zone = nullptr;
    icalrecur_iterator* it = icalrecur_iterator_new(rule, icaltime_from_string(s.start.c_str()));
    int count = 0;
    for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t) && count < kLimit;
         t = icalrecur_iterator_next(it)) {
      time_t at;
      if (s.zone) {
        at = icaltime_as_timet_with_zone(t, s.zone);
      } else {
        struct tm civil {};
        civil.tm_year = t.year - 1900, civil.tm_mon = t.month - 1, civil.tm_mday = t.day;
        civil.tm_hour = t.hour, civil.tm_min = t.minute, civil.tm_isdst = -1;
        at = mktime(&civil);
      }
      struct tm local {};
      localtime_r(&at, &local);
      benchmark::DoNotOptimize(local);
      ++count;
    }
    icalrecur_iterator_free(it);
    n += count;
  }
  return n;
}

void BM_RecurrenceIterator(benchmark::State& state) {
  series();
  long n = 0;
  for (auto _ : state) n += expandOurs();
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_RecurrenceIterator)->Unit(benchmark::kMillisecond);

void BM_LibicalIterator(benchmark::State& state) {
  series();
  long n = 0;
  for (auto _ : state) n += expandLibical();
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_LibicalIterator)->Unit(benchmark::kMillisecond);

// Both in turn within each iteration: occurrences per second of each and their ratio.
void BM_Ratio(benchmark::State& state) {
  series();
  using Clock = std::chrono::steady_clock;
  double oursSeconds = 0, libicalSeconds = 0;
  long ours = 0, libical = 0;
  for (auto _ : state) {
    const auto a = Clock::now();
    ours += expandOurs();
    const auto b = Clock::now();
    libical += expandLibical();
    const auto c = Clock::now();
    oursSeconds += std::chrono::duration<double>(b - a).count();
    libicalSeconds += std::chrono::duration<double>(c - b).count();
  }
  const double oursRate = ours / oursSeconds;
  const double libicalRate = libical / libicalSeconds;
  state.counters["ours_per_s"] = oursRate;
  state.counters["libical_per_s"] = libicalRate;
  state.counters["ratio"] = oursRate / libicalRate;
}
BENCHMARK(BM_Ratio)->Unit(benchmark::kMillisecond);

}  // namespace
