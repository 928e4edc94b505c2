/*
 * Keeps a list of run streams in step with one XML file for each in a history folder. Construction
 * settles the folder, reads the valid entries newest first and trims the surplus from the end.
 * After that add puts a stream at the front, first removing entries with the same query text or
 * identifier, and clear empties the list; both then raise the change event. Removal goes through
 * removeEntry, which drops the list entry and its file together.
 */
#include "viewer/search/searchhistory.h"

#include "platform/win/folders.h"
#include "runtime/files.h"
#include "runtime/logger.h"
#include "runtime/textcase.h"
#include "settings/qorproperties.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>

namespace {

CSimpleLogger& historyLog() {
  static CSimpleLogger log("HIS", true, true);
  return log;
}

void logLine(const std::string& text) { historyLog().write(text + "\n"); }

// Eight, four, four, four and twelve upper-case hexadecimal digits.
bool isGuidText(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      // Hyphens stand at 8, 13, 18 and 23, leaving 32 digits. isxdigit also accepts "a" to "f",
      // which the islower test then rejects.
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c)) ||
               std::islower(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

bool lastWrite(const std::string& path, struct timespec& when) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  when = st.st_mtim;
  return true;
}

}  // namespace

// A file whose time cannot be read keeps time zero and so sorts among the oldest. Equal times give
// false both ways, as sorting requires.
bool isNewerHistoryFile(const std::string& a, const std::string& b) {
  struct timespec ta{}, tb{};
  lastWrite(a, ta);
  lastWrite(b, tb);
  return ta.tv_sec != tb.tv_sec ? ta.tv_sec > tb.tv_sec : ta.tv_nsec > tb.tv_nsec;
}

CSearchHistory::CSearchHistory(const std::string& folder) {
  initFolder(folder);
  load();
  trim(limit_);
}

void CSearchHistory::initFolder(const std::string& folder) {
  folder_ = folder;
  if (folder_.empty()) {
    try {
      IPropertiesPtr properties;
      HRESULT hr = properties.CreateInstance(CLSID_Properties);
      if (FAILED(hr)) _com_issue_error(hr);
      BSTR directory;
      hr = properties->getApplicationDirectoryPath(&directory);
      if (FAILED(hr)) _com_issue_error(hr);
      folder_ = makePath(directory, ".history", "");
    } catch (...) {
      // Any failure to get the folder, thrown or returned, ends up here and leads to the temporary
      // folder below.
      folder_.clear();
    }
  }
  if (folder_.empty()) {
    const std::string temporary = folders::privateTemporary(true);
    folder_ = temporary.empty() ? std::string() : temporary + "/lumora/streams";
    logLine("CSearchHistory: no application folder; the history lives in " + folder_);
  }
  if (!folder_.empty() && !isDirectory(folder_)) createDirectories(folder_);
}

void CSearchHistory::load() {
  std::vector<std::string> files;
  std::error_code error;
  // Uses the error-code forms, so a folder that cannot be listed ends the loop and is logged
  // instead of throwing out of the constructor.
  for (std::filesystem::directory_iterator it(folder_, error), end; !error && it != end;
       it.increment(error)) {
    const std::filesystem::path& path = it->path();
    if (path.extension() != ".xml" || path.stem().empty()) continue;
    std::error_code kind;
    if (!it->is_regular_file(kind)) continue;
    files.push_back(path.string());
  }
  if (error) logLine("CSearchHistory::load: cannot list " + folder_ + ": " + error.message());
  std::stable_sort(files.begin(), files.end(), isNewerHistoryFile);
  for (const std::string& file : files) {
    CLumoraStream stream;
    MSXML2::IXMLDOMDocument2Ptr document = stream.getDocument();
    const std::string title = getFileBaseName(file);
    bool loaded = false;
    try {
      // The order matters: the stream's identifier means something only once its document is
      // loaded, and the chain stops at the first failure.
      loaded = document && document->load(_variant_t(file)) == VARIANT_TRUE &&
               stream.getGuid() == title && isGuidText(title);
    } catch (...) {
      loaded = false;
    }
    if (!loaded) {
      logLine("CSearchHistory::load: not a history entry, left alone: " + file);
      continue;
    }
    entries_.push_back({stream, file});
  }
}

std::string CSearchHistory::entryPath(const std::string& guid) const {
  return makePath(folder_, guid, "xml");
}

bool CSearchHistory::deleteEntryFile(const std::string& guid) {
  return ::unlink(entryPath(guid).c_str()) == 0;
}

void CSearchHistory::saveEntryFile(const std::string& guid, const CLumoraStream& stream) {
  MSXML2::IXMLDOMDocument2Ptr document = stream.getDocument();
  if (!document) _com_issue_error(E_POINTER);
  // Written beside and renamed in place all the same; a new entry lost to
  // a crash is only a search less in the list, not worth a flush to disk
  // on every search.
  document->setProperty("SyncOnSave", false);
  document->save(_variant_t(entryPath(guid)));
}

void CSearchHistory::removeEntry(size_t index) {
  // Copied first, because erasing the entry destroys the string that names its file.
  const std::string file = entries_[index].file;
  entries_.erase(entries_.begin() + std::ptrdiff_t(index));
  if (::unlink(file.c_str()) != 0) logLine("CSearchHistory: cannot delete " + file);
}

// Removes from the back, where the oldest entries are. A negative count is treated as 0.
bool CSearchHistory::trim(int count) {
  while (int(entries_.size()) > std::max(count, 0)) removeEntry(entries_.size() - 1);
  return true;
}

void CSearchHistory::add(const CLumoraStream& stream) {
  CLumoraStream copy(stream);
  const std::string query = copy.getQueryText();
  // The identifier names the entry's file: one that came with a stream
  // from elsewhere (a shared stream file) may hold a path.
  if (!isGuidText(copy.getGuid())) copy.renewGuid();
  const std::string guid = copy.getGuid();
  int index = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    // At most one entry is removed here. If the match stood at 3, the event later reports 3, its
    // place before the move.
    if (QOR::equalsIgnoringCase(entries_[i].stream.getQueryText(), query)) {
      removeEntry(i);
      index = int(i);
      break;
    }
  }
  // A stream run again under its identifier with another query would
  // otherwise leave two entries on one file.
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].stream.getGuid() == guid) {
      removeEntry(i);
      break;
    }
  }
  // Makes room for the entry about to be added: with a limit of 15 the list shrinks to 14 and ends
  // at 15.
  trim(limit_ - 1);
  // Must follow the removals, since an old entry with this identifier has the same file and
  // unlinking it later would delete the new one. It precedes the insertion, so a save that throws
  // leaves no entry without a file.
  saveEntryFile(guid, copy);
  entries_.insert(entries_.begin(), Entry{copy, entryPath(guid)});
  historyChangeEvent(index);
}

void CSearchHistory::clear() {
  trim(0);
  // Raised after the trim, so listeners find the list already empty.
  historyChangeEvent(-1);
}
