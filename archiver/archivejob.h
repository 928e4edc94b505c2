// The record through which the New and Delete dialogs, the workers and the
// medium walk meet.
//
// A "drive" is the medium's root as the drive list names it: the mount
// point of a disc, or the path of a disc image file, without a trailing
// "/". The root path is the drive and "/"; a file of the medium is the root
// path and its path on the medium.
#pragma once

#include "platform/win/msgloop.h"
#include "platform/win/types.h"

#include <string>

struct ArchiveJob {
  HWND dialog = nullptr;
  // Shows the current path; null when there is none.
  HWND processingField = nullptr;
  std::string archiveName;
  std::string drive;
  std::string rootPath;
  std::string volumeLabel;
  DWORD volumeSerialNumber = 0;
  std::string archiveDirectory;
  int state = 0;
  int errorCode = 0;
  LONG documentCount = 0;
  LONG lastToIndex = 0;
  LONG lastDeferred = 0;
  LONG lastTotal = 0;
};
