// The zip writer of "Create Zip File": a new archive, files added
// compressed (deflate at its strongest), then completed on disk. Nothing is
// written to the archive's path until it is completed, so a writer that
// failed or was deleted before leaves any earlier file there as it was.
#pragma once

#include <string>

class Zipper {
 public:
  virtual ~Zipper() = default;
  // Each answers false when it failed; no error leaves them.
  // Starts a new archive at the path (replacing a file there once
  // completed); a second call drops the first archive.
  virtual bool createArchive(const std::string& archivePath) = 0;
  // Adds the file under its name (without folders); a name already in
  // the archive gets " (2)", " (3)"... before its extension.
  virtual bool addFile(const std::string& filePath) = 0;
  // Writes the archive. It stays completed: later calls answer false.
  virtual bool completeArchive() = 0;
};

// A new writer owned by the caller; null when it cannot be made.
Zipper* createZipper();
