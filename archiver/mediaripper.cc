/*
 * Walks a medium and writes for each accepted file a small read-only XML file, its shadow, at the
 * same relative place below the archive's folder. rip prepares the text common to all shadows and
 * resets the counters, walk goes through the folders recursively, and writeShadow creates one
 * file. Entries that cannot be mapped into the archive are logged and skipped, while a shadow that
 * cannot be created or written ends the rip with an exception. The counters, the set of walked
 * folders and the DOM belong to the object, so it can do only one rip at a time.
 */
#include "archiver/mediaripper.h"

#include "platform/ui/window.h"
#include "platform/win/volumes/volumes.h"
#include "runtime/exceptions.h"
#include "runtime/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Must keep the elements that head_ and tail_ spell out, since a shadow may be written either way
// and should read the same.
constexpr char kTemplate[] = "<lumora-archive><file/></lumora-archive>";
constexpr char kShadowExtension[] = "qzarc";

timespec unixTime(const FILETIME& ft) {
  // A FILETIME counts steps of 100 ns, ten million to the second. 25000000 steps past the Unix
  // epoch give 2 seconds, and the remaining 5000000 times 100 give 500000000 ns.
  const uint64_t ticks = fileTimeTicks(ft) - kFileTimeUnixEpoch;
  return timespec{time_t(ticks / 10000000), long(ticks % 10000000) * 100};
}

// The path of `path` below `root` (both without trailing "/").
std::string relativeTo(const std::string& root, const std::string& path) {
  if (path.size() <= root.size()) return {};
  // Expects path to begin with root and does not check it: "/media/cd" and "/media/cd/a/b" give
  // "a/b".
  return path.substr(root.size() + 1);
}

// A shadow path the file system takes: each name at most NAME_MAX bytes,
// the whole path below PATH_MAX.
bool fits(const std::string& shadowPath) {
  // PATH_MAX includes the terminating null, so a length equal to it is already too long; NAME_MAX
  // does not, so a name of exactly that length passes below.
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

// Text the DOM writes into an attribute as it stands: printable ASCII but
// the markup characters, and whole UTF-8 sequences.
bool plainText(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // The apostrophe may stay, because the attributes are written in double quotes.
      if (c < 0x20 || c == 0x7f || c == '&' || c == '<' || c == '>' || c == '"') return false;
      ++i;
      continue;
    }
    size_t more = 0;
    uint32_t code = 0;
    // 0xc0 and 0xc1 could only begin overlong forms, and bytes above 0xf4 would lead beyond
    // Unicode, so neither is accepted as a first byte.
    if (c >= 0xc2 && c <= 0xdf) more = 1, code = c & 0x1f;
    else if (c >= 0xe0 && c <= 0xef) more = 2, code = c & 0x0f;
    else if (c >= 0xf0 && c <= 0xf4) more = 3, code = c & 0x07;
    else return false;
    if (i + more >= text.size()) return false;
    for (size_t k = 1; k <= more; ++k) {
      const auto t = static_cast<unsigned char>(text[i + k]);
      if ((t & 0xc0) != 0x80) return false;
      // Each following byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and then 0x20AC.
      code = (code << 6) | (t & 0x3f);
    }
    // Overlong forms, surrogates, beyond Unicode and non-characters go the
    // DOM's way.
    if ((more == 2 && code < 0x800) || (more == 3 && code < 0x10000) || (code >= 0xd800 && code <= 0xdfff) ||
        code > 0x10ffff || code == 0xfffe || code == 0xffff)
      return false;
    i += more + 1;
  }
  return true;
}

HRESULT errnoResult(int error) { return HRESULT_FROM_WIN32(win32ErrorFromErrno(error)); }

// A new file at `path`; what stands there already (a file, a link) is
// left as it is: EEXIST.
int createShadowFile(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// The names come from the medium: a path they make must stay below the
// archive's folder, whatever the listing let through.
bool staysBelow(const std::string& folder, const std::string& path) {
  // The file system reads a path only up to its first null byte, so with one inside, the path
  // checked and the path opened would differ.
  return path.find('\0') == std::string::npos && isPathUnder(folder, path, false);
}

bool writeAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    // write may take only part of the text, so the loop goes on from what is done. An interrupted
    // call is repeated, and a result of 0 counts as failure so that the loop cannot spin.
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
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
  const std::string serial = std::to_string(uint32_t(job.volumeSerialNumber));
  // The job's values are the same for every shadow and are tested once here; the source path is
  // tested for each file. head_ and tail_ hold the values unescaped and are used only when both
  // tests pass.
  jobIsPlain_ = plainText(job.archiveName) && plainText(job.volumeLabel) && plainText(job.drive) &&
                plainText(job.rootPath);
  head_ = "<lumora-archive><file archive-name=\"" + job.archiveName + "\" ripped-path=\"";
  tail_ = "\" volume-label=\"" + job.volumeLabel + "\" volume-serial-number=\"" + serial +
          "\" original-drive-letter=\"" + job.drive + "\" original-root-path=\"" + job.rootPath +
          "\"/></lumora-archive>\n";
  DWORD count = 0;
  walked_.clear();
  entries_ = 0;
  depth_ = 0;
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
  // walk reports a cancel through the flag alone, so each level closes its search handle in the
  // ordinary way before the exception is thrown here.
  if (cancelled_) {
    log_.write("MediaRipper was canceled. throwing\n");
    throw CLumoraStopException();
  }
  return count;
}

void MediaRipper::walk(ArchiveJob& job, const std::string& directoryPath, HANDLE findHandle,
                       WIN32_FIND_DATAW& findData, DWORD& count) {
  // The caller has already fetched the first entry and keeps ownership of the handle. A continue
  // inside this loop jumps to its condition, so a skipped entry still moves the search forward.
  do {
    // Polls without waiting. Any result but a timeout, a failed wait included, is taken as a
    // cancel.
    if (WaitForSingleObject(cancelEvent_, 0) != WAIT_TIMEOUT) {
      log_.write("MediaRipper received cancel signal. Canceling\n");
      cancelled_ = true;
    }
    if (cancelled_) break;
    const std::string name = findData.cFileName;
    // Puts the folder being walked into the set as well. The root never passes the insert further
    // down, so without this a record that leads back to it would be walked again.
    if (name == ".") walked_.insert(findData.fileIndex);
    if (name == "." || name == "..") continue;
    if (entries_ == kMaxEntries) {
      log_.write("MediaRipper stopped at " + std::to_string(kMaxEntries) + " entries of the medium.\n");
      // Raises the count past the limit so that the outer levels leave their loops too, without
      // logging the message again. The shadows written so far remain, and rip returns normally.
      ++entries_;
    }
    if (entries_ > kMaxEntries) break;
    ++entries_;
    const std::string sourcePath = makePath(directoryPath, name, "");
    if (!volumes::isListableName(name)) {
      log_.write("MediaRipper skipped an entry of " + directoryPath + " whose name is no file name.\n");
      continue;
    }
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
      if (!staysBelow(job.archiveDirectory, target)) {
        log_.write("MediaRipper skipped " + sourcePath + ": its archive folder is outside the archive.\n");
        continue;
      }
      // An image's folder record may point at any folder, its own parents
      // too: each folder is walked once.
      if (!walked_.insert(findData.fileIndex).second) {
        log_.write("MediaRipper skipped " + sourcePath + ": the folder was walked already (a loop on the medium).\n");
        continue;
      }
      if (depth_ >= kMaxDepth) {
        log_.write("MediaRipper skipped " + sourcePath + ": the folder lies deeper than " +
                   std::to_string(kMaxDepth) + " levels.\n");
        continue;
      }
      WIN32_FIND_DATAW subData;
      // Opened before the target folder is made, so a folder that cannot be listed leaves no empty
      // one in the archive.
      HANDLE sub = FindFirstFileW(makePath(sourcePath, "*", "*").c_str(), &subData);
      if (sub == INVALID_HANDLE_VALUE) continue;
      createDirectories(target);
      ++depth_;
      try {
        walk(job, sourcePath, sub, subData, count);
      } catch (...) {
        --depth_;
        FindClose(sub);
        throw;
      }
      --depth_;
      FindClose(sub);
      continue;
    }
    // The extension is added to the full name, so "a/b.txt" becomes "a/b.txt.qzarc" and files that
    // differ only in their own extension stay apart.
    const std::string shadowPath = makePath(job.archiveDirectory, relative, kShadowExtension);
    if (!fits(shadowPath)) {
      log_.write("MediaRipper skipped " + sourcePath + ": its shadow file name does not fit.\n");
      continue;
    }
    if (!staysBelow(job.archiveDirectory, shadowPath)) {
      log_.write("MediaRipper skipped " + sourcePath + ": its shadow file is outside the archive.\n");
      continue;
    }
    writeShadow(job, sourcePath, shadowPath, findData, count);
  } while (!cancelled_ && FindNextFileW(findHandle, &findData));
}

void MediaRipper::writeShadow(ArchiveJob& job, const std::string& sourcePath,
                              const std::string& shadowPath, const WIN32_FIND_DATAW& entry,
                              DWORD& count) {
  int fd = createShadowFile(shadowPath);
  if (fd < 0 && errno == EEXIST) {
    log_.write("MediaRipper skipped " + sourcePath + ": a file stands at its shadow path already.\n");
    return;
  }
  if (fd < 0) _com_issue_error(errnoResult(errno));
  if (jobIsPlain_ && plainText(sourcePath)) {
    // Nothing to escape: the same bytes the DOM would save, in one write.
    if (!writeAll(fd, head_ + sourcePath + tail_)) {
      // Saved before close and unlink, which may change errno. A write that returned 0 need not
      // have set it, hence EIO as the substitute.
      const int error = errno ? errno : EIO;
      close(fd);
      unlink(shadowPath.c_str());
      _com_issue_error(errnoResult(error));
    }
  } else {
    // The DOM saves over the empty file this walk has just made its own.
    close(fd);
    try {
      saveThroughDom(job, sourcePath, shadowPath);
    } catch (...) {
      unlink(shadowPath.c_str());
      throw;
    }
    fd = open(shadowPath.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
  }
  // Set after the content, since writing would move the modification time again. futimens expects
  // the access time first.
  const timespec times[2] = {unixTime(entry.ftLastAccessTime), unixTime(entry.ftLastWriteTime)};
  futimens(fd, times);
  // The descriptor was opened for writing earlier, so the read-only mode affects only later opens.
  fchmod(fd, 0444);
  ++count;
  if (job.processingField) SetWindowTextW(job.processingField, (" " + sourcePath).c_str());
  close(fd);
}

void MediaRipper::saveThroughDom(const ArchiveJob& job, const std::string& sourcePath,
                                 const std::string& shadowPath) {
  // Loading the template again replaces the whole tree, so nothing of the previous file remains.
  // setAttribute takes the raw values, and the DOM escapes them when it saves.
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
}
