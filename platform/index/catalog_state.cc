/*
 * Keeps a catalog's stopped state as the mere presence of an empty marker file in its folder.
 */
#include "platform/index/catalog_state.h"
#include "platform/index/common.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ci {

void setCatalogStopped(const std::string& catalogFolder, bool stopped) {
  const std::string marker = catalogFolder + "/" + kStoppedMarker;
  if (!stopped) {
    // ENOENT means already not stopped, so repeated clearing succeeds.
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT)
      throw Error(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
                  "Cannot remove " + marker + ": " + std::strerror(errno));
    return;
  }
  // Without O_EXCL, an existing marker opens normally; O_NOFOLLOW makes a symlink there fail.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    throw Error(errno == ENOENT ? HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) : HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
                "Cannot write " + marker + ": " + std::strerror(errno));
  ::close(fd);
}

}  // namespace ci
