// What the archiver's windows share: the program's archive database and
// log, the archives folder, and how a worker reaches the archive catalog.
#pragma once

#include "archiver/archivestore.h"
#include "archiver/archiveworker.h"
#include "runtime/logger.h"

#include <functional>
#include <memory>
#include <string>

struct ArchiverServices {
  CJetArchiveStore* store = nullptr;
  CSimpleLogger* log = nullptr;
  // "<data folder>/archives".
  std::string archivesFolder;
  // A new catalog link for each worker, which keeps it until it ends.
  std::function<std::unique_ptr<ArchiveCatalog>()> makeCatalog;
  // Between a worker's ticks (tests shorten it).
  DWORD tickInterval = 500;
  // The disc image file the user picks in the New dialog; empty when none.
  // Unset: the file chooser.
  std::function<std::string(HWND owner)> chooseImage;
};

// Starts the Delete Archive operation of `name` on its own thread: its
// checklist window shows the six steps, and `notify` (the list pane, or
// null) gets WM_USER+100 when it ends.
void startDeleteArchive(const ArchiverServices& services, HWND notify, const std::string& name);
