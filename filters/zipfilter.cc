/*
 * Indexes an archive by unpacking one entry at a time into a temporary folder and running the
 * filter registered for each unpacked file. LibzipUnZipper does the unpacking and keeps entries
 * inside the folder; CArchiveFilter turns the results into chunks and ends with a summary
 * property. Init must come before GetChunk, which drives the unpacking. A process-wide table of
 * extract folders lets an archive found inside another one inherit its depth and its unpacking
 * budget. File locks keep folders of live filters apart from abandoned ones, which are swept once
 * per process.
 */
#include "filters/zipfilter.h"

#include "filters/properties.h"
#include "platform/win/registry.h"
#include "platform/win/folders.h"
#include "runtime/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace qorfilters {

namespace {

// The extract folders of this process's archive filters, so that an archive
// unpacked from another one knows how deep it lies and shares its budget.
struct Extraction {
  // 1 for an archive that lies in no registered extract folder, one more for each archive around
  // it.
  int depth;
  // Bytes that may still be unpacked, shared by an archive and the ones nested in it. Atomic,
  // because the unzippers draw on it without holding g_extractionsLock.
  std::shared_ptr<std::atomic<int64_t>> budget;
};
// Guards the table below; take it for every lookup, insertion and removal.
std::mutex g_extractionsLock;
// The key is the extract folder's path. An entry is added by openFile and removed by
// setExtractPath or the destructor.
std::map<std::string, Extraction>& extractions() {
  static std::map<std::string, Extraction> map;
  return map;
}

// A name part that the file system takes (at most NAME_MAX bytes): a longer
// one is cut at a character boundary, keeping a short extension.
std::string fittingName(const std::string& part) {
  if (part.size() <= NAME_MAX) return part;
  const size_t dot = part.rfind('.');
  // The 16 bytes include the dot. What follows a dot further from the end is treated as part of
  // the name and may be cut.
  const std::string extension = dot != std::string::npos && part.size() - dot <= 16 ? part.substr(dot) : "";
  // With a NAME_MAX of 255, a 300-byte name ending in ".pdf" keeps 251 bytes plus the extension.
  // part[keep] is the first byte dropped; while it is a UTF-8 continuation byte, the cut would
  // split a character and moves back.
  size_t keep = NAME_MAX - extension.size();
  while (keep > 0 && (static_cast<unsigned char>(part[keep]) & 0xC0) == 0x80) --keep;
  return part.substr(0, keep) + extension;
}

// The entry name as a path relative to the extract folder, or nothing when
// it is absolute or climbs out. Both "/" and "\" separate names.
std::optional<std::string> safeRelativePath(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return std::nullopt;
  std::string result, part;
  // Ends the current part. Empty parts and "." vanish, so "a//./b\c.txt" becomes "a/b/c.txt". Any
  // ".." refuses the whole name, even "a/../b", which would stay inside.
  auto flush = [&]() -> bool {
    if (part == "..") return false;
    if (!part.empty() && part != ".") result += (result.empty() ? "" : "/") + fittingName(part);
    part.clear();
    return true;
  };
  for (char c : name) {
    if (c == '/' || c == '\\') {
      if (!flush()) return std::nullopt;
    } else if (c == '\0') {
      return std::nullopt;
    } else {
      part += c;
    }
  }
  // The last part has no separator after it and needs its own flush. A name such as "./" leaves
  // nothing over and is refused too.
  if (!flush() || result.empty()) return std::nullopt;
  return result;
}

// Creates the folders of `relative` below `root` (each a real folder, never
// a link). False when one exists as something else.
bool makeFolders(const std::string& root, const std::string& relative) {
  // For "a/b" this checks or makes root/a and then root/a/b; root itself must exist already.
  // Folders made before a failure stay and go with the cleanup.
  std::string path = root;
  size_t start = 0;
  while (start < relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    path += "/" + relative.substr(start, slash - start);
    struct stat st{};
    // lstat looks at the link itself, so a link to a folder is not taken for a folder and nothing
    // is written through it.
    if (lstat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
    } else if (mkdir(path.c_str(), 0700) != 0) {
      return false;
    }
    start = slash + 1;
  }
  return true;
}

// Saturates instead of wrapping: 3000000000 becomes 2147483647, where a plain cast would give a
// negative number.
int32_t clamp32(uint64_t value) { return int32_t(std::min<uint64_t>(value, INT32_MAX)); }

// Extract folders are "arc" and four hexadecimal digits in the temporary
// folder (createTempDirectory's names).
bool isExtractFolderName(const std::string& name) {
  // Decides what the sweep may delete, so it must stay in step with the "arc" prefix used in
  // newExtractFolder.
  return name.size() == 7 && name.compare(0, 3, "arc") == 0 &&
         std::all_of(name.begin() + 3, name.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Held while an extract folder is made and locked, and while dead ones are
// removed, so that a new folder is never taken for a dead one. -1 when the
// lock file cannot be had (the work goes on without it).
int lockExtractFolders(const std::string& temp) {
  // The user id in the name gives each user a lock file of their own.
  const std::string path = makePath(temp, "extract-folders-" + std::to_string(geteuid()), "lock");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Waits until another holder is done. Closing the returned descriptor ends the lock, so the
  // caller must close it; the file itself stays.
  if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// Removes the extract folders of filters that are gone (a killed filter
// host): a live filter holds a shared lock on its folder.
void removeDeadExtractFolders(const std::string& temp) {
  DIR* d = opendir(temp.c_str());
  if (!d) return;
  // The names are collected first and the folder is closed, because deleting entries during
  // readdir leaves open which ones it still reports.
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (isExtractFolderName(e->d_name)) names.push_back(e->d_name);
  closedir(d);
  for (const std::string& name : names) {
    const std::string path = temp + "/" + name;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    // The checks use the open descriptor, so they concern the very folder that is locked. LOCK_NB
    // fails at once while a live filter holds its shared lock. flock belongs to the open file, so
    // this also works between two filters of one process.
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0)
      deleteFiles(path, "*.*", true, true, true, true);
    close(fd);
  }
}

std::once_flag g_sweepOnce;

}  // namespace

std::string archiveSummary(bool timeUp, int32_t taken, int32_t fileCount, int32_t totalSize,
                           int32_t compressedSize) {
  std::string text;
  if (timeUp) {
    text += "Brevimark Lumora was unable to index some of the documents contained in this .zip "
            "file.  Brevimark Lumora indexed " +
            std::to_string(taken) + " files out of " + std::to_string(fileCount) +
            ".  You may be able to successfully index the remaining items by creating a separate "
            ".zip file for them.\n\n";
  }
  text += "Files: " + std::to_string(fileCount) + "\n";
  // Whole kilobytes, rounded down: 1023 bytes show as 0KB.
  text += "Size: " + std::to_string(totalSize / 1024) + "KB\n";
  text += "Compressed: " + std::to_string(compressedSize / 1024) + "KB\n";
  // An empty archive (or one of empty members) compresses nothing.
  int percent = totalSize == 0 ? 0 : int((1.0 - double(compressedSize) / double(totalSize)) * 100.0);
  // 4000 bytes packed into 1000 give 75. Members that grew when packed give a negative figure: 100
  // bytes in 150 give -50.
  text += "Percent Compressed: " + std::to_string(percent) + "%\n";
  return text;
}

// ---------------------------------------------------------------- LibzipUnZipper

LibzipUnZipper::LibzipUnZipper(int64_t budget) : initialBudget_(budget) {}

// Closes the archive and leaves the table, but does not delete unpacked files; that is left to
// cleanup.
LibzipUnZipper::~LibzipUnZipper() {
  if (archive_) zip_discard(archive_);
  // An object that did not register must not erase an entry under its path.
  if (registered_) {
    std::lock_guard<std::mutex> lock(g_extractionsLock);
    extractions().erase(extractPath_);
  }
}

// Call it before openFile, which registers the folder under this path. The old entry is removed
// first, while its key is still known.
bool LibzipUnZipper::setExtractPath(const std::string& path) {
  if (registered_) {
    std::lock_guard<std::mutex> lock(g_extractionsLock);
    extractions().erase(extractPath_);
    registered_ = false;
  }
  extractPath_ = path;
  return true;
}

bool LibzipUnZipper::openFile(const std::string& path) {
  if (archive_) {
    zip_discard(archive_);
    archive_ = nullptr;
  }
  archivePath_ = path;
  tooDeep_ = false;
  depth_ = 1;
  budget_.reset();
  {
    // Held over both the search for an enclosing archive and the registration, so that the table
    // does not change between them.
    std::lock_guard<std::mutex> lock(g_extractionsLock);
    for (const auto& [folder, extraction] : extractions()) {
      if (isPathUnder(folder, path, true)) {
        // An outer archive at depth 1 unpacks x.zip into its folder; opening that x.zip finds the
        // folder and gets depth 2. Its own folder is registered with 2, so an archive found in
        // there gets 3.
        depth_ = extraction.depth + 1;
        budget_ = extraction.budget;
        break;
      }
    }
    if (depth_ > kMaxNesting) {
      refusal_ = "archive nested too deeply";
      tooDeep_ = true;
      return false;
    }
    // Only an archive without a registered one around it starts a new budget. A nested one draws
    // on the shared amount, so nesting does not multiply what may be unpacked.
    if (!budget_) budget_ = std::make_shared<std::atomic<int64_t>>(initialBudget_);
    extractions()[extractPath_] = Extraction{depth_, budget_};
    registered_ = true;
  }
  int error = 0;
  archive_ = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!archive_) return false;
  entries_ = zip_get_num_entries(archive_, 0);
  if (entries_ < 0) entries_ = 0;
  nextIndex_ = 0;
  return true;
}

// Refused entries do not stop the loop, since unpack returns the extract folder's path for them;
// an entry whose name cannot be read does.
bool LibzipUnZipper::extractAll() {
  while (hasNext())
    if (next().empty()) return false;
  return true;
}

bool LibzipUnZipper::cleanup() {
  if (!extractPath_.empty()) deleteFiles(extractPath_, "*.*", true, true, true, true);
  return true;
}

bool LibzipUnZipper::hasNext() { return archive_ && nextIndex_ < entries_; }

std::string LibzipUnZipper::next() {
  if (!archive_ || nextIndex_ >= entries_) return {};
  // The index moves on before the entry is unpacked, so an entry that fails is not tried again.
  return unpack(nextIndex_++);
}

// The result tells the cases apart: an empty string when the name cannot be read, the extract
// folder for a refused entry, a path below it for a folder or an unpacked file. Callers can skip
// whatever stat calls a directory. refusal_, link_ and entryName_ describe this entry until the
// next call.
std::string LibzipUnZipper::unpack(int64_t index) {
  refusal_.clear();
  link_ = false;
  entryName_.clear();
  const char* rawName = zip_get_name(archive_, zip_uint64_t(index), ZIP_FL_ENC_GUESS);
  if (!rawName) return {};
  const std::string name = rawName;
  entryName_ = name;
  std::optional<std::string> relative = safeRelativePath(name);
  if (!relative) {
    refusal_ = "name leaves the extract folder: " + name;
    return extractPath_;
  }
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  // For entries made on Unix the upper 16 bits of the attributes hold the file mode: 0xA1FF0000
  // gives 0120777, a symbolic link.
  if (zip_file_get_external_attributes(archive_, zip_uint64_t(index), 0, &opsys, &attributes) == 0 &&
      opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK) {
    refusal_ = "symbolic link: " + name;
    // Keeps links apart from other refusals: GetChunk does not count a skipped link as lost
    // content.
    link_ = true;
    return extractPath_;
  }
  // Every entry costs something, so that a flood of empty entries or
  // folders ends at the budget too.
  if (budget_->fetch_sub(kEntryCost) < kEntryCost) {
    // fetch_sub has already taken the cost and left the balance below zero. Setting it to 0 keeps
    // the shared amount at "used up" for the other archives that draw on it.
    budget_->store(0);
    refusal_ = "unpacking limit reached at " + name;
    return extractPath_;
  }
  if (!name.empty() && (name.back() == '/' || name.back() == '\\')) {
    if (!makeFolders(extractPath_, *relative)) refusal_ = "folder cannot be made: " + name;
    return extractPath_ + "/" + *relative;
  }
  const size_t slash = relative->rfind('/');
  // An archive need not list a folder before the files in it, so the parents are made here as
  // well.
  if (slash != std::string::npos && !makeFolders(extractPath_, relative->substr(0, slash))) {
    refusal_ = "folder cannot be made: " + name;
    return extractPath_;
  }
  const std::string target = extractPath_ + "/" + *relative;
  struct stat st{};
  // A later entry with the same name replaces the earlier file. That also covers two long names
  // that fittingName shortened to the same text.
  if (lstat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      refusal_ = "name taken by a folder: " + name;
      return extractPath_;
    }
    unlink(target.c_str());
  }
  // Opened before the target is created, so that an entry libzip cannot open leaves no empty file
  // behind.
  zip_file_t* in = zip_fopen_index(archive_, zip_uint64_t(index), 0);
  if (!in) {
    refusal_ = "entry cannot be read: " + name;
    return extractPath_;
  }
  // O_EXCL insists on a new file, which is why an existing one was unlinked above.
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    zip_fclose(in);
    refusal_ = "entry cannot be created (" + std::string(std::strerror(errno)) + "): " + name;
    return extractPath_;
  }
  bool ok = true;
  char buffer[65536];
  for (;;) {
    zip_int64_t n = zip_fread(in, buffer, sizeof buffer);
    if (n < 0) {
      ok = false;
      refusal_ = "entry cannot be read: " + name;
      break;
    }
    if (n == 0) break;
    // The budget counts what is really written, whatever the entry claims.
    if (budget_->fetch_sub(n) < n) {
      // fetch_sub returns the amount before the subtraction: with 1000 bytes left, a block of 4096
      // is refused before it is written, while a block of exactly 1000 still passes and leaves 0.
      budget_->store(0);
      ok = false;
      refusal_ = "unpacking limit reached at " + name;
      break;
    }
    const char* p = buffer;
    zip_int64_t left = n;
    // write may take less than it was given, so the rest is offered again; whatever is left after
    // an error marks the entry as failed.
    while (left > 0) {
      ssize_t w = write(fd, p, size_t(left));
      if (w <= 0) break;
      p += w;
      left -= w;
    }
    if (left > 0) {
      ok = false;
      refusal_ = "entry cannot be written: " + name;
      break;
    }
  }
  zip_fclose(in);
  close(fd);
  if (!ok) {
    // A partly written file is removed, so a returned target path stands for a complete entry.
    unlink(target.c_str());
    return extractPath_;
  }
  return target;
}

// This and the two size methods read the archive's directory and unpack nothing; without an open
// archive they return 0.
int32_t LibzipUnZipper::getFileCount() {
  int64_t count = 0;
  for (int64_t i = 0; archive_ && i < entries_; ++i) {
    const char* name = zip_get_name(archive_, zip_uint64_t(i), 0);
    if (name && *name && name[std::strlen(name) - 1] != '/') ++count;
  }
  return clamp32(uint64_t(count));
}

// Adds up the sizes the archive claims, for the summary. The unpacking limit does not rely on
// them.
int32_t LibzipUnZipper::getTotalSize() {
  uint64_t total = 0;
  zip_stat_t st;
  for (int64_t i = 0; archive_ && i < entries_; ++i)
    if (zip_stat_index(archive_, zip_uint64_t(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
      total += st.size;
  return clamp32(total);
}

int32_t LibzipUnZipper::getCompressedSize() {
  uint64_t total = 0;
  zip_stat_t st;
  for (int64_t i = 0; archive_ && i < entries_; ++i)
    if (zip_stat_index(archive_, zip_uint64_t(i), 0, &st) == 0 && (st.valid & ZIP_STAT_COMP_SIZE))
      total += st.comp_size;
  return clamp32(total);
}

// ---------------------------------------------------------------- CArchiveFilter

HRESULT CArchiveFilter::FinalConstruct() {
  m_unzipper = std::make_unique<LibzipUnZipper>();
  m_summaryDone = false;
  m_timeUp = false;
  m_takenCount = 0;
  return EasyIFilterBase::FinalConstruct();
}

void CArchiveFilter::FinalRelease() {
  log("FinalRelease\n");
  // Order matters: first the member's filter lets go of its file, then the folder is emptied while
  // its lock still marks it as live, and the lock goes last.
  releaseMember();
  if (m_unzipper) {
    log(m_unzipper->cleanup() ? "Cleanup Succeeded\n" : "Cleanup Failed!\n");
    m_unzipper.reset();
  }
  releaseExtractFolder();
}

void CArchiveFilter::releaseExtractFolder() {
  // Closing the descriptor gives up the shared lock, after which a sweep may take the folder for a
  // dead one.
  if (m_extractLock >= 0) close(m_extractLock);
  m_extractLock = -1;
}

// Release the previous folder first, since m_extractLock is overwritten here. Returns an empty
// string when no folder can be made.
std::string CArchiveFilter::newExtractFolder() {
  const std::string temp = folders::temporary();
  const int guard = lockExtractFolders(temp);
  std::call_once(g_sweepOnce, [&] { removeDeadExtractFolders(temp); });
  const std::string folder = createTempDirectory(temp, std::string("arc"), std::string());
  if (!folder.empty()) {
    m_extractLock = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The guard is still held, so no other filter that holds it can sweep the folder between its
    // creation and this lock.
    if (m_extractLock >= 0) flock(m_extractLock, LOCK_SH);
  }
  if (guard >= 0) close(guard);
  return folder;
}

// Seconds, from m_clock when one is set and otherwise from the system.
int64_t CArchiveFilter::now() const { return m_clock ? m_clock() : int64_t(std::time(nullptr)); }

void CArchiveFilter::releaseMember() {
  m_spIFilter.Release();
  m_spPersist.Release();
}

SCODE CArchiveFilter::Init(ULONG grfFlags, ULONG cAttributes, const FULLPROPSPEC* aAttributes,
                           ULONG* pFlags) {
  try {
    HRESULT hr = EasyIFilterBase::Init(grfFlags, cAttributes, aAttributes, pFlags);
    if (hr != S_OK) return hr;
    if (!m_unzipper) return E_FAIL;
    // A new pass starts from an empty folder of its own.
    releaseMember();
    m_unzipper->cleanup();
    releaseExtractFolder();
    m_memberPath.clear();
    m_namePending = false;
    m_summaryDone = false;
    m_summaryGiven = false;
    m_timeUp = false;
    m_partial = false;
    m_tooDeep = false;
    m_takenCount = 0;
    m_extractFolder = newExtractFolder();
    log("Archive Filter is now going to attempt to open " + m_fileName + ".\n");
    if (m_extractFolder.empty() || !m_unzipper->setExtractPath(m_extractFolder)) {
      log("Zipper: setExtractPath Failed!\n");
      return E_FAIL;
    }
    if (!m_unzipper->openFile(m_fileName)) {
      auto* z = dynamic_cast<LibzipUnZipper*>(m_unzipper.get());
      if (z && !z->lastRefusal().empty()) log("Zipper: " + z->lastRefusal() + "\n");
      // The archive that holds this one hears that its member was cut.
      if (z && z->refusedAsTooDeep()) {
        m_tooDeep = true;
        // S_OK on purpose: the outer openMember drops a member whose Init gives anything else. The
        // first GetChunk then returns FILTER_E_PARTIALLY_FILTERED, which the outer GetChunk
        // records in m_partial.
        return S_OK;
      }
      log("Zipper: openFile Failed!\n");
      return E_FAIL;
    }
    m_grfFlags = grfFlags;
    DWORD timeout = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ContentIndex", 0,
                      KEY_READ, &key) == ERROR_SUCCESS) {
      log("Opened up the indexer key!\n");
      DWORD type = 0, value = 0, size = sizeof value;
      if (RegQueryValueExW(key, "FilterIdleTimeout", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                           &size) == ERROR_SUCCESS &&
          type == REG_DWORD) {
        timeout = value;
        log("Indexer says timeout is " + std::to_string(timeout) + " ms.\n");
      }
      RegCloseKey(key);
    }
    // The timeout is in milliseconds, the clock in seconds, and a minute is held back: 900000 ms
    // puts the deadline 840 seconds from now.
    m_deadline = now() + timeout / 1000 - 60;
    log("timeout at: " + std::to_string(m_deadline) + "\n");
    return S_OK;
  } catch (HRESULT hr) {
    return hr;
  } catch (...) {
    return E_FAIL;
  }
}

// Finds the member's filter by extension and takes it through creation, Load and Init, each step
// only if the one before succeeded. Failure is logged but not returned: the member then
// contributes its name and no content. A nested archive comes through here as well, and its own
// openFile finds the enclosing folder.
void CArchiveFilter::openMember() {
  const std::string extension = "." + getFileExtension(m_memberPath);
  log("extension is " + extension + "\n");
  std::string text;
  HRESULT hr = easyfilter::persistentHandlerOf(extension, &text);
  if (hr == S_OK) {
    log("Just called GetFilter: " + text + "\n");
    const std::string saved = easyfilter::savedFilterOf(text, 512);
    // Such a handler would go on to index a file named by the member's content instead of the
    // member itself.
    if (easyfilter::redirectingHandler(text, saved)) {
      log("Not following a member that names another file: " + m_memberPath + "\n");
      hr = E_FAIL;
    } else {
      text = saved;
      log("Filter: " + text + "\n");
      CComPtr<IFilter> filter;
      hr = filter.CoCreateInstance(text.c_str(), nullptr, CLSCTX_ALL);
      if (SUCCEEDED(hr)) {
        log("Filter found!\n");
        m_spIFilter = filter;
        hr = m_spIFilter.QueryInterface(&m_spPersist.p);
      }
      if (SUCCEEDED(hr)) {
        log("IPersist found!\nCalling Load() on m_spPersist!\n");
        hr = m_spPersist->Load(m_memberPath.c_str(), STGM_READ);
      }
      if (SUCCEEDED(hr)) {
        log("Calling Init() on m_spIFilter!\n");
        ULONG flags = 0;
        hr = m_spIFilter->Init(m_grfFlags, 0, nullptr, &flags);
      }
    }
  }
  // Compared with S_OK, not tested with FAILED, so a success code such as S_FALSE also drops the
  // filter.
  if (hr != S_OK) {
    m_logStream << "ArchiveFilter: member filter failed, code = 0x" << std::hex << unsigned(hr)
                << std::dec << "\n";
    m_logger.write(m_logStream, nullptr, -1);
    releaseMember();
  }
}

// Works as a state machine over several calls. For an archive holding just a.txt: a text chunk
// with the name, then the text chunks of the member's filter, then the summary as a value chunk,
// then the end code. When the time is up, the remaining entries are skipped and the summary
// follows directly.
SCODE CArchiveFilter::GetChunk(STAT_CHUNK* pStat) {
  if (!pStat) return E_POINTER;
  try {
    if (m_tooDeep) return FILTER_E_PARTIALLY_FILTERED;
    if (!m_emitChunks && !m_emitProperties) return FILTER_E_END_OF_CHUNKS;
    if (!m_unzipper) return FILTER_E_END_OF_CHUNKS;
    if (now() > m_deadline) m_timeUp = true;
    while (m_spIFilter && !m_timeUp) {
      SCODE sc = m_spIFilter->GetChunk(pStat);
      if (sc == FILTER_E_PARTIALLY_FILTERED) m_partial = true;
      // Any other code ends this member, errors included, and the method goes on to the next
      // entry.
      if (sc != S_OK) break;
      if (pStat->flags & CHUNK_VALUE) {
        log("Smashing a property\n");
        // Values of members are not passed on, but the value is still fetched and freed before the
        // next chunk is asked for.
        PROPVARIANT* pv = nullptr;
        if (m_spIFilter->GetValue(&pv) == S_OK && pv) {
          PropVariantClear(pv);
          CoTaskMemFree(pv);
        }
        continue;
      }
      // The member filters number their chunks independently; the archive's own counter keeps the
      // ids unique across members.
      pStat->idChunk = ++m_chunkId;
      return S_OK;
    }
    releaseMember();
    // The finished member is deleted before the next is unpacked, so the folder does not fill up
    // with the whole archive.
    if (!m_memberPath.empty()) {
      chmod(m_memberPath.c_str(), 0600);
      if (unlink(m_memberPath.c_str()) == 0)
        log(" File deleted successfully.");
      else
        log("Error:" + std::to_string(errno) + " When trying to delete " + m_memberPath + ".\n");
      m_memberPath.clear();
    }
    bool more = m_unzipper->hasNext();
    while (more && !m_timeUp) {
      // Entries that give no chunk (folders, refused ones) take time too.
      if (now() > m_deadline) {
        m_timeUp = true;
        break;
      }
      std::string path = m_unzipper->next();
      ++m_takenCount;
      if (path.empty()) return FILTER_E_END_OF_CHUNKS;
      auto* z = dynamic_cast<LibzipUnZipper*>(m_unzipper.get());
      if (z && !z->lastRefusal().empty()) {
        log("Refused: " + z->lastRefusal() + "\n");
        if (!z->refusedAsLink()) m_partial = true;
      }
      struct stat st{};
      // Folders and refused entries both end here, because unpack answers a refusal with the
      // extract folder.
      if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        more = m_unzipper->hasNext();
        continue;
      }
      m_memberPath = path;
      log("Extracted: " + path + "\n");
      *pStat = STAT_CHUNK{};
      pStat->attribute.guidPropSet = PSGUID_STORAGE;
      pStat->attribute.psProperty.ulKind = PRSPEC_PROPID;
      pStat->attribute.psProperty.propid = PID_STG_CONTENTS;
      pStat->flags = CHUNK_TEXT;
      pStat->idChunk = pStat->idChunkSource = ++m_chunkId;
      pStat->breakType = CHUNK_EOS;
      pStat->locale = easyfilter::kSystemDefaultLocale;
      m_namePending = true;
      // The member's own name, also when it had to be shortened on disk.
      std::string name = z ? z->lastEntryName() : std::string();
      const size_t slash = name.find_last_of("/\\");
      if (slash != std::string::npos) name.erase(0, slash + 1);
      m_nameText = (name.empty() ? getFileName(path) : name) + "\n";
      // The filter is prepared now, but its chunks begin with the next call; this one delivers the
      // name.
      openMember();
      return S_OK;
    }
    if (m_summaryDone) {
      log("Ending Filtering at: " + std::to_string(now()) + ", time up at " +
          std::to_string(m_deadline) + "\n");
      // Time running out and content lost in a member or a refused entry are both reported as
      // partial, which is also how an outer archive learns of it.
      return m_partial || m_timeUp ? FILTER_E_PARTIALLY_FILTERED : FILTER_E_END_OF_CHUNKS;
    }
    log("going to do summary.\n");
    *pStat = STAT_CHUNK{};
    pStat->attribute.guidPropSet = kLumoraPropertySet;
    pStat->attribute.psProperty.ulKind = PRSPEC_PROPID;
    pStat->attribute.psProperty.propid = 6;
    pStat->flags = CHUNK_VALUE;
    pStat->breakType = CHUNK_EOS;
    pStat->locale = easyfilter::kSystemDefaultLocale;
    pStat->idChunk = pStat->idChunkSource = ++m_chunkId;
    // Lets GetValue deliver the summary and makes the next call return the end code.
    m_summaryDone = true;
    return S_OK;
  } catch (HRESULT hr) {
    return hr;
  } catch (const _com_error& e) {
    return e.Error();
  } catch (...) {
    return E_FAIL;
  }
}

SCODE CArchiveFilter::GetText(ULONG* pcwcBuffer, WCHAR* awcBuffer) {
  if (!pcwcBuffer || !awcBuffer) return E_POINTER;
  log("calling GetText\n");
  if (m_namePending) {
    log("Going to send filename to text.\n");
    // The name is handed out whole, over several calls when the buffer is small.
    easyfilter::giveText(m_nameText, pcwcBuffer, awcBuffer);
    // giveText takes what it handed out off the front of m_nameText, so an empty string means that
    // the name is complete.
    if (!m_nameText.empty()) return S_OK;
    m_namePending = false;
    return FILTER_S_LAST_TEXT;
  }
  if (m_spIFilter) return m_spIFilter->GetText(pcwcBuffer, awcBuffer);
  return FILTER_E_NO_MORE_TEXT;
}

SCODE CArchiveFilter::GetValue(PROPVARIANT** ppPropValue) {
  if (!ppPropValue) return E_POINTER;
  log("calling GetValue\n");
  // One value per summary chunk: a reader that asks until
  // FILTER_E_NO_MORE_VALUES must come to an end.
  if (!m_unzipper || !m_summaryDone || m_spIFilter) return FILTER_E_NO_VALUES;
  if (m_summaryGiven) return FILTER_E_NO_MORE_VALUES;
  if (m_timeUp) log("Going to try to get the filename: " + m_memberPath + "\n");
  std::string summary =
      archiveSummary(m_timeUp, m_takenCount, m_unzipper->getFileCount(),
                     m_unzipper->getTotalSize(), m_unzipper->getCompressedSize());
  PROPVARIANT* pv = easyfilter::newStringValue(summary);
  if (!pv) return E_OUTOFMEMORY;
  *ppPropValue = pv;
  // Set only after the value has been made, so a call that ran out of memory can be repeated.
  m_summaryGiven = true;
  return S_OK;
}

SCODE CArchiveFilter::BindRegion(FILTERREGION origPos, REFIID riid, void** ppunk) {
  log("calling BindRegion");
  if (m_spIFilter) return m_spIFilter->BindRegion(origPos, riid, ppunk);
  return E_NOTIMPL;
}

}  // namespace qorfilters
