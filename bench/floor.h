// The floor of a call between two programs on this machine, measured in the
// run that measures the calls: a byte each way over a socket pair between
// this process and a child, many round trips. Nothing between two processes
// answers faster, so a call's cost is stated as its ratio to this; a ratio
// holds its meaning on a loaded or a faster machine where a time does not.
//   const benchfloor::Floor floor = benchfloor::measure();
//   std::printf("%.1fx the floor\n", callUs / floor.us);
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace benchfloor {

struct Floor {
  double us = 0;        // median over the batches of the mean round trip
  double fastestUs = 0;  // the fastest batch
  int roundTrips = 0;
};

// `batches` of `perBatch` round trips; the median of the batches' means
// leaves out a batch that the machine's other work interrupted, and a mean
// per batch is what the benchmarks report for a call. Returns us == 0 when
// no child could be started.
inline Floor measure(int batches = 21, int perBatch = 500) {
  Floor floor;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return floor;
  const pid_t child = fork();
  if (child < 0) {
    close(pair[0]);
    close(pair[1]);
    return floor;
  }
  if (child == 0) {
    // Only async-signal-safe calls: the parent may have other threads.
    close(pair[0]);
    char byte;
    while (read(pair[1], &byte, 1) == 1)
      if (write(pair[1], &byte, 1) != 1) break;
    _exit(0);
  }
  close(pair[1]);
  using Clock = std::chrono::steady_clock;
  std::vector<double> means;
  bool broken = false;
  char byte = 'x';
  // One unmeasured batch first: the child's first wake-ups fault its pages in.
  for (int batch = -1; batch < batches && !broken; ++batch) {
    const auto start = Clock::now();
    for (int i = 0; i < perBatch; ++i)
      if (write(pair[0], &byte, 1) != 1 || read(pair[0], &byte, 1) != 1) {
        broken = true;
        break;
      }
    if (batch >= 0 && !broken)
      means.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                      perBatch);
  }
  close(pair[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (broken || means.empty()) return floor;
  std::sort(means.begin(), means.end());
  floor.us = means[means.size() / 2];
  floor.fastestUs = means.front();
  floor.roundTrips = int(means.size()) * perBatch;
  return floor;
}

// What one item costs beyond a baseline's item, in floors: the measure of
// a walk that makes one call between programs per item where the baseline
// makes none. `rate` and `baselineRate` are items per second.
inline double floorsBeyond(double rate, double baselineRate, const Floor& floor) {
  if (rate <= 0 || baselineRate <= 0 || floor.us <= 0) return 0;
  return (1e6 / rate - 1e6 / baselineRate) / floor.us;
}

// "floor 41.2 us (fastest batch 38.0 us, 10500 round trips), load 4.10"
inline void print(const char* label, const Floor& floor) {
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("%s %.2f us per round trip (fastest batch %.2f us, %d round trips), load %.2f\n",
              label, floor.us, floor.fastestUs, floor.roundTrips, load[0]);
}

}  // namespace benchfloor
