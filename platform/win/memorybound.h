// Memory bounds of a process, where the original platform would put a worker
// into a job object with a memory limit: the address-space limit
// (RLIMIT_AS), so that an allocation past the bound fails in the process
// that asked for it instead of the kernel killing some other program.
#pragma once

#include <sys/resource.h>

#include <cstdint>

namespace memorybound {

// AddressSanitizer and ThreadSanitizer reserve terabytes of address space
// for their shadow memory before main: under them a process's bound lies
// that far above the bytes it is given (what it maps when bounded).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kAboveShadow = true;
#else
inline constexpr bool kAboveShadow = false;
#endif

// Bounds this process (and what it starts from now on) to `bytes` of
// address space, soft and hard limit alike. False, errno set, when refused.
bool limitProcess(uint64_t bytes);

// The bound of a server that reads what others send it (mail, PIM items):
// half the machine's memory, at least 1 GiB and at most 4 GiB.
uint64_t serverShare();

// Bytes of address space the process maps now; 0 when unknown.
uint64_t mappedBytes();

// For the span of one costly step (decoding a picture whose size comes
// from the file), the soft limit lies `headroom` bytes above what the
// process maps now (never above the hard limit), so that the step's
// allocations fail instead of growing without end; the old soft limit
// comes back at the end. The process should run nothing else meanwhile:
// its other threads share the bound.
class Headroom {
 public:
  explicit Headroom(uint64_t headroom);
  ~Headroom();
  Headroom(const Headroom&) = delete;
  Headroom& operator=(const Headroom&) = delete;

 private:
  rlimit previous_{};
  bool set_ = false;
};

}  // namespace memorybound
