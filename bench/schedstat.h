// Where a benchmark's processor time went: every thread of a process, as
// the scheduler counts it (/proc/<pid>/task/*/schedstat), so that a call
// between two programs can be split into the caller's and the server's
// work beside its wall time.
//   const benchschedstat::Usage before = benchschedstat::usage(server);
//   ... the calls ...
//   double serverUs = (benchschedstat::usage(server).ns - before.ns) / 1000 / calls;
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <string>

namespace benchschedstat {

// Processor time (nanoseconds) and the times a thread was put on a
// processor (each wake-up is one), over every thread of `pid` so far.
struct Usage {
  double ns = 0, runs = 0;
};

inline Usage usage(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  Usage total;
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return total;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
    double ns = 0, waited = 0, runs = 0;
    if (in >> ns >> waited >> runs) {
      total.ns += ns;
      total.runs += runs;
    }
  }
  closedir(dir);
  return total;
}

}  // namespace benchschedstat
