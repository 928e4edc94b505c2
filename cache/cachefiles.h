// The retrieval cache's folders and files: the cache root, the names that
// outside parties choose (page script's document ids, a remote server's
// extensions, the broker's kitchen ids), the unpacking of a server's zip
// archive and the clean-up thread of a temporary file.
#pragma once

#include "runtime/daemon.h"

#include <cstdint>
#include <string>

namespace qorcache {

// "Temporary Brevimark Files" under $XDG_CACHE_HOME/Brevimark/Lumora;
// created when `create` (failures are not reported). Empty when there is
// no home folder.
std::string cacheRoot(bool create);
// "Downloads" under $XDG_CACHE_HOME/Brevimark/Lumora: where a Download
// without a target path puts its file; created when missing.
std::string downloadFolder();

// True for a name that may become one file name: not empty, not "." or
// "..", no "/" or "\", no control character, at most `maxBytes` bytes.
bool isSafeName(const std::string& name, size_t maxBytes = 200);

// The longest document id a retriever accepts: its file names add at most
// ".tn.xml" and "_p0.<extension>".
constexpr size_t kMaxDocIdBytes = 200;
// The longest extension taken from a remote server.
constexpr size_t kMaxExtensionBytes = 32;
// The most an archive may unpack to, and the most an out-of-band download
// may bring.
constexpr uint64_t kMaxUnpackedBytes = 1ull << 30;

// Extracts the regular files of the zip archive `archive` into `folder`,
// keeping their sub-folders and replacing existing files. Entries whose
// name is absolute, leads outside `folder` (through ".." or a link on the
// way) or that are links themselves are skipped, and extraction stops when
// the entries would unpack to more than `maxBytes`. False when the archive
// cannot be read or an entry cannot be written; what was written stays.
bool unpackArchive(const std::string& archive, const std::string& folder,
                   uint64_t maxBytes = kMaxUnpackedBytes);

// Deletes a file that resists deletion: tries again every 200 ms while the
// file exists. Deletes itself when done.
class CCleanupThread : public CDaemon {
 public:
  explicit CCleanupThread(std::string fileName);

 protected:
  DWORD run() override;

 private:
  std::string fileName_;
};

// Starts a clean-up thread for `fileName`; false when it cannot start.
bool startCleanup(const std::string& fileName);

}  // namespace qorcache
