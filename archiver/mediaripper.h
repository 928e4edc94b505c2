// The medium walk: one archive shadow file (".qzarc") for every file of the
// chosen medium, in the archive's directory under the file's path on the
// medium. Only listings are read, never a file's contents.
//
// Links (Rock Ridge or on a mounted disc) are never followed and get no
// shadow file; folders of another file system below a mount point are not
// listed; an entry whose shadow path would not fit the file system is
// logged and skipped. The count is the number of shadow files written.
//
// Every path made of the medium's names stays below the archive's folder:
// an entry whose name is no single file name, or whose path would lead
// elsewhere, is logged and skipped. Each folder is walked once (an image's
// folder record may point back at a parent), at most kMaxDepth levels
// deep, and the walk ends after kMaxEntries entries; each is logged.
//
// Shadow files are saved without an XML declaration (UTF-8), then get the
// entry's access and write times and mode 0444. What already stands at a
// shadow path (a file, a link) is left as it is and the entry logged and
// skipped. Text that needs escaping goes through the DOM; a shadow file the
// DOM saved that cannot be reopened keeps its own times, stays writable and
// is not counted.
#pragma once

#include "archiver/archivejob.h"
#include "platform/win/kernel.h"
#include "platform/xml/msxml.h"
#include "runtime/logger.h"

#include <cstdint>
#include <set>
#include <string>

struct WIN32_FIND_DATAW;

class MediaRipper {
 public:
  static constexpr int kMaxDepth = 128;
  static constexpr DWORD kMaxEntries = 1000000;

  // `log`: the program's log.
  explicit MediaRipper(CSimpleLogger& log);

  // Walks the job's medium; `cancelEvent` (manual reset) is polled before
  // each entry. Throws CLumoraStopException ("Stop!") when cancelled, with
  // the shadow files written so far left on disk; a DOM or write failure
  // passes on as _com_error.
  DWORD rip(ArchiveJob& job, HANDLE cancelEvent);

 private:
  void walk(ArchiveJob& job, const std::string& directoryPath, HANDLE findHandle,
            WIN32_FIND_DATAW& findData, DWORD& count);
  void writeShadow(ArchiveJob& job, const std::string& sourcePath, const std::string& shadowPath,
                   const WIN32_FIND_DATAW& entry, DWORD& count);
  void saveThroughDom(const ArchiveJob& job, const std::string& sourcePath, const std::string& shadowPath);

  CSimpleLogger& log_;
  MSXML2::IXMLDOMDocument2Ptr dom_;
  // The shadow file's text around the ripped path, for a job whose values
  // need no escaping.
  std::string head_, tail_;
  bool jobIsPlain_ = false;
  bool cancelled_ = false;
  HANDLE cancelEvent_ = nullptr;
  // The folders walked in this rip, by their identity on the medium.
  std::set<uint64_t> walked_;
  DWORD entries_ = 0;
  int depth_ = 0;
};
