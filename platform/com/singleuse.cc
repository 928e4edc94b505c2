/*
 * Takes the descriptor out of the shared state under busMutex, so only one caller closes it.
 */
#include "platform/com/singleuse.h"

#include "platform/com/internal.h"

#include <unistd.h>

#include <mutex>

void CoRefuseSingleUse() {
  com::detail::ProcessState& ps = com::detail::processState();
  int fd = -1;
  {
    std::lock_guard<std::mutex> hold(ps.busMutex);
    fd = ps.singleUseFd;
    ps.singleUseFd = -1;
  }
  if (fd >= 0) close(fd);
}
