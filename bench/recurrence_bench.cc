// Expanding recurring series: CRecurrenceIterator beside libical's own
// iterator over the same rules, in the same run. The PIM walk expands every
// series of the calendar on every cycle; the goal is at least twice
// libical's rate.
//   build/bench/recurrence_bench
#include "pimsession/recurrence.h"
#include "platform/mail/mapi.h"

#include <benchmark/benchmark.h>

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

struct Series {
  std::string rule;
  std::string start;  // floating local time
  std::unique_ptr<CRecurrence> recurrence;
};

// The covered kinds in turn, with starts and endings spread over the years.
std::string ruleFor(int i, int& year, int& month, int& day) {
  static const char* const kDays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  year = 2000 + i % 7;
  month = 1 + i % 12;
  day = 1 + i % 28;
  std::string rule;
  switch (i % 8) {
    case 0: rule = "FREQ=DAILY;INTERVAL=" + std::to_string(1 + i % 3); break;
    case 1: rule = "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR"; break;
    case 2: rule = "FREQ=WEEKLY;BYDAY=MO,WE,FR;WKST=SU"; break;
    case 3: rule = "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH;WKST=SU"; break;
    case 4: rule = "FREQ=MONTHLY;BYMONTHDAY=" + std::to_string(day); break;
    case 5: rule = "FREQ=MONTHLY;BYDAY=" + std::to_string(1 + i % 4) + kDays[i % 7]; break;
    case 6: rule = "FREQ=MONTHLY;INTERVAL=3;BYDAY=-1FR"; break;
    default: rule = "FREQ=YEARLY;BYMONTHDAY=" + std::to_string(day); break;
  }
  switch (i % 3) {
    case 0: break;
    case 1: rule += ";COUNT=" + std::to_string(50 + i % 400); break;
    default: rule += ";UNTIL=" + std::to_string(year + 3) + "1231T235959"; break;
  }
  return rule;
}

// The starts must be days of their series, as a stored appointment's are.
std::string startFor(const std::string& rule, int year, int month, int day) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02dT093000", year, month, day);
  icalrecur_iterator* it = icalrecur_iterator_new(icalrecurrencetype_from_string(rule.c_str()),
                                                  icaltime_from_string(text));
  icaltimetype first = icalrecur_iterator_next(it);
  icalrecur_iterator_free(it);
  std::snprintf(text, sizeof text, "%04d%02d%02dT093000", first.year, first.month, first.day);
  return text;
}

std::vector<Series>& series() {
  static std::vector<Series> all = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    std::vector<Series> list;
    for (int i = 0; i < kSeries; ++i) {
      int year, month, day;
      Series s;
      s.rule = ruleFor(i, year, month, day);
      s.start = startFor(s.rule, year, month, day);
      const std::string text = "BEGIN:VEVENT\r\nUID:b" + std::to_string(i) + "\r\nDTSTART:" + s.start +
                               "\r\nRRULE:" + s.rule + "\r\nEND:VEVENT\r\n";
      icalcomponent* event = icalparser_parse_string(text.c_str());
      mapi::RecurrencePattern pattern;
      if (mapi::encodeRecurrencePattern(event, pattern) != S_OK)
        throw std::runtime_error("cannot encode " + s.rule);
      icalcomponent_free(event);
      s.recurrence = std::make_unique<CRecurrence>();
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

long expandLibical() {
  long n = 0;
  for (Series& s : series()) {
    icalrecur_iterator* it = icalrecur_iterator_new(icalrecurrencetype_from_string(s.rule.c_str()),
                                                    icaltime_from_string(s.start.c_str()));
    int count = 0;
    for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t) && count < kLimit;
         t = icalrecur_iterator_next(it)) {
      benchmark::DoNotOptimize(t);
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
