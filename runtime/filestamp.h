// The identity of a file at one moment (device, inode, size, modification
// and change times): what tells one version of a file from another without
// reading it.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

struct FileStamp {
  bool valid = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  // Never equal when either stamp is not valid.
  bool operator==(const FileStamp& o) const;
};

// Not valid when the file cannot be found.
FileStamp stampOf(const std::string& path);

// File times tick coarsely: a file changed as recently as that before a
// read began may change again under the same stamp, so what was read then
// is not kept.
bool stampIsSettled(const FileStamp& stamp, const timespec& readStarted);
