// The section shared by the library's users in the session.
#include "idle/internal.h"

#include "platform/win/folders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace idle_detail {
namespace {

// Every user of the section holds a shared lock on its file for the life
// of the process. The first user (the only one that can lock it
// exclusively) empties it first, so the section lives as long as someone
// uses it, as a shared data section of a library does.
SharedSection* mapSection() {
  const std::string folder = folders::runtime();
  if (folder.empty()) return nullptr;
  const int fd = open((folder + "/qorShar").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, sizeof(SharedSection)) != 0) {
      close(fd);
      return nullptr;
    }
  }
  // Blocks only while a first user is emptying it.
  while (flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) {
      close(fd);
      return nullptr;
    }
  }
  void* memory = mmap(nullptr, sizeof(SharedSection), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  // The descriptor stays open: it holds the lock.
  return static_cast<SharedSection*>(memory);
}

}  // namespace

SharedSection* sharedSection() {
  static SharedSection* const section = mapSection();
  return section;
}

void setText(char* field, size_t size, const std::string& text) {
  const size_t n = std::min(text.size(), size - 1);
  memcpy(field, text.data(), n);
  memset(field + n, 0, size - n);
}

void appendDebugMessage(SharedSection* section, const std::string& text) {
  const size_t used = strnlen(section->debugMessage, sizeof section->debugMessage);
  if (used + text.size() + 1 > sizeof section->debugMessage) return;
  memcpy(section->debugMessage + used, text.data(), text.size());
  section->debugMessage[used + text.size()] = '\0';
}

}  // namespace idle_detail
