#include "archiver/mediaripper.h"

#include "platform/ui/window.h"
#include "platform/win/volumes/volumes.h"
#include "runtime/exceptions.h"
#include "runtime/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kTemplate[] = "<lumora-archive><file/></lumora-archive>";
constexpr char kShadowExtension[] = "qzarc";

timespec unixTime(const FILETIME& ft) {
  const uint64_t ticks = fileTimeTicks(ft) - kFileTimeUnixEpoch;
  return timespec{time_t(ticks / 10000000), long(ticks % 10000000) * 100};
}

// The path of `path` below `root` (both without trailing "/").
std::string relativeTo(const std::string& root, const std::string& path) {
  if (path.size() <= root.size()) return {};
  return path.substr(root.size() + 1);
}

// A shadow path the file system takes: each name at most NAME_MAX bytes,
// the whole path below PATH_MAX.
bool fits(const std::string& shadowPath) {
  if (shadowPath.size() >= PATH_MAX) return false;
  size_t start = 0;
  while (start < shadowPath.size()) {
    size_t end = shadowPath.find('/', start);
    if (end == std::string::npos) end = shadowPath.size();
    if (end - start > NAME_MAX) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

MediaRipper::MediaRipper(CSimpleLogger& log) : log_(log) {
  dom_ = MSXML2::createDOMDocument(true);
  dom_->setProperty("SelectionLanguage", "XPath");
  // A failed archive is rolled back and made again: one flush per shadow
  // file would only slow the walk.
  dom_->setProperty("SyncOnSave", false);
}

DWORD MediaRipper::rip(ArchiveJob& job, HANDLE cancelEvent) {
  cancelled_ = false;
  cancelEvent_ = cancelEvent;
  DWORD count = 0;
  const std::string root = job.drive;
  WIN32_FIND_DATAW data;
  HANDLE handle = FindFirstFileW(makePath(root, "*", "*").c_str(), &data);
  if (handle != INVALID_HANDLE_VALUE) {
    try {
      walk(job, root, handle, data, count);
    } catch (...) {
      FindClose(handle);
      throw;
    }
    FindClose(handle);
  }
  if (cancelled_) {
    log_.write("MediaRipper was canceled. throwing\n");
    throw CLumoraStopException();
  }
  return count;
}

void MediaRipper::walk(ArchiveJob& job, const std::string& directoryPath, HANDLE findHandle,
                       WIN32_FIND_DATAW& findData, DWORD& count) {
  do {
    if (WaitForSingleObject(cancelEvent_, 0) != WAIT_TIMEOUT) {
      log_.write("MediaRipper received cancel signal. Canceling\n");
      cancelled_ = true;
    }
    if (cancelled_) break;
    const std::string name = findData.cFileName;
    if (name == "." || name == "..") continue;
    const std::string sourcePath = makePath(directoryPath, name, "");
    // A link could lead back up the medium or off it.
    if (findData.isLink) {
      log_.write("MediaRipper skipped a link: " + sourcePath + "\n");
      continue;
    }
    const std::string relative = relativeTo(job.drive, sourcePath);
    if (findData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      const std::string target = makePath(job.archiveDirectory, relative, "");
      if (!fits(target)) {
        log_.write("MediaRipper skipped " + sourcePath + ": its archive folder does not fit.\n");
        continue;
      }
      WIN32_FIND_DATAW subData;
      HANDLE sub = FindFirstFileW(makePath(sourcePath, "*", "*").c_str(), &subData);
      if (sub == INVALID_HANDLE_VALUE) continue;
      createDirectories(target);
      try {
        walk(job, sourcePath, sub, subData, count);
      } catch (...) {
        FindClose(sub);
        throw;
      }
      FindClose(sub);
      continue;
    }
    const std::string shadowPath = makePath(job.archiveDirectory, relative, kShadowExtension);
    if (!fits(shadowPath)) {
      log_.write("MediaRipper skipped " + sourcePath + ": its shadow file name does not fit.\n");
      continue;
    }
    writeShadow(job, sourcePath, shadowPath, findData, count);
  } while (!cancelled_ && FindNextFileW(findHandle, &findData));
}

void MediaRipper::writeShadow(ArchiveJob& job, const std::string& sourcePath,
                              const std::string& shadowPath, const WIN32_FIND_DATAW& entry,
                              DWORD& count) {
  if (dom_->loadXML(kTemplate) != VARIANT_TRUE) _com_issue_error(E_FAIL);
  MSXML2::IXMLDOMElementPtr file = dom_->selectSingleNode("/*/file");
  if (!file) _com_issue_error(E_FAIL);
  file->setAttribute("archive-name", _variant_t(job.archiveName));
  file->setAttribute("ripped-path", _variant_t(sourcePath));
  file->setAttribute("volume-label", _variant_t(job.volumeLabel));
  file->setAttribute("volume-serial-number", _variant_t(std::to_string(uint32_t(job.volumeSerialNumber))));
  file->setAttribute("original-drive-letter", _variant_t(job.drive));
  file->setAttribute("original-root-path", _variant_t(job.rootPath));
  dom_->save(_variant_t(shadowPath));

  const int fd = open(shadowPath.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  const timespec times[2] = {unixTime(entry.ftLastAccessTime), unixTime(entry.ftLastWriteTime)};
  futimens(fd, times);
  fchmod(fd, 0444);
  ++count;
  if (job.processingField) SetWindowTextW(job.processingField, (" " + sourcePath).c_str());
  close(fd);
}
