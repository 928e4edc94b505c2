/*
 * Takes a file's stamp with a single stat call, compares stamps field by field, and judges from
 * the times in one whether it can stand for what a read found.
 */
#include "runtime/filestamp.h"

#include <sys/stat.h>

#include <algorithm>

namespace {

constexpr double kStampGrainSeconds = 0.1;

}  // namespace

bool FileStamp::operator==(const FileStamp& o) const {
  return valid && o.valid && device == o.device && inode == o.inode && size == o.size &&
         modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
         changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
}

FileStamp stampOf(const std::string& path) {
  FileStamp stamp;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return stamp;
  stamp = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  return stamp;
}

bool stampIsSettled(const FileStamp& stamp, const timespec& readStarted) {
  auto seconds = [](const timespec& t) { return double(t.tv_sec) + double(t.tv_nsec) / 1e9; };
  // The later of the two times counts: after a change at 10.00 s, a read begun at 10.05 s is not
  // settled, one begun at 10.20 s is.
  return seconds(readStarted) - std::max(seconds(stamp.modified), seconds(stamp.changed)) >
         kStampGrainSeconds;
}
