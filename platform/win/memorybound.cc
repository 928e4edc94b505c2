/*
 * Caps the address space with RLIMIT_AS, either outright or while a Headroom object lives, whose
 * destructor restores the earlier limits if its own was applied. mappedBytes() supplies the
 * current mapping size that a limit can be measured from, and 0 stands for a failed read.
 * serverShare() only computes a size and changes no limit.
 */
#include "platform/win/memorybound.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace memorybound {

bool limitProcess(uint64_t bytes) {
  if (kAboveShadow) bytes += mappedBytes();
  const rlimit bound{rlim_t(bytes), rlim_t(bytes)};
  return setrlimit(RLIMIT_AS, &bound) == 0;
}

uint64_t serverShare() {
  constexpr uint64_t kGiB = uint64_t(1) << 30;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  const uint64_t physical = pages > 0 && pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize) : 2 * kGiB;
  // 16 GiB of memory gives 8, cut to 4 GiB.
  return std::clamp(physical / 2, kGiB, 4 * kGiB);
}

uint64_t mappedBytes() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return 0;
  unsigned long long pages = 0;
  const bool read = std::fscanf(statm, "%llu", &pages) == 1;
  std::fclose(statm);
  return read ? pages * uint64_t(sysconf(_SC_PAGESIZE)) : 0;
}

Headroom::Headroom(uint64_t headroom) {
  const uint64_t mapped = mappedBytes();
  if (mapped == 0 || getrlimit(RLIMIT_AS, &previous_) != 0) return;
  rlim_t wanted = rlim_t(mapped + headroom);
  if (previous_.rlim_max != RLIM_INFINITY) wanted = std::min(wanted, previous_.rlim_max);
  // A limit already at or below the wanted one is kept.
  if (previous_.rlim_cur != RLIM_INFINITY && previous_.rlim_cur <= wanted) return;
  const rlimit bound{wanted, previous_.rlim_max};
  set_ = setrlimit(RLIMIT_AS, &bound) == 0;
}

Headroom::~Headroom() {
  if (set_) setrlimit(RLIMIT_AS, &previous_);
}

}  // namespace memorybound
