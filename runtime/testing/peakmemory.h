// The peak resident size of the test's own process, for tests that bound
// what one step may take: reset it, run the step, read the peak. Header
// only.
#pragma once

#include <fstream>
#include <string>

namespace memtest {

// Starts a new peak at the process's present size.
inline void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak resident size in kB since the last reset; -1 when unknown.
inline long peakKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace memtest
