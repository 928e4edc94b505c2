/*
 * Stores streams as XML files in one folder and serves them through COM methods. An interface call
 * logs itself and goes through streamCall to the process's single CStreamManagerImpl, whose
 * operations run inside streamOperation, so that failures climb as CLumoraStreamException and are
 * reported with E_FAIL. Each operation calls init first, since folder_ is empty until then. Reads
 * and listings share readStream and its kept_ map, guarded by keptLock_; writes, removals and
 * renames drop the titles they touch from that map before they change the files.
 */
#include "broker/qorLumora/streammanager.h"

#include "platform/xml/markup.h"
#include "runtime/files.h"
#include "runtime/textcase.h"
#include "settings/qorproperties.h"
#include "viewer/search/lumorastream.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <sstream>

namespace qorlumora {

namespace {

constexpr const char kExtension[] = ".qzs";

// Loads the stream file at `path` into the document of `stream`.
void loadStreamFile(CLumoraStream& stream, const std::string& path) {
  MSXML2::IXMLDOMDocument2Ptr document = stream.getDocument();
  if (!document) throw CLumoraStreamException("Cannot read stream file " + path, E_POINTER);
  // A missing or malformed file shows in the result of load, so the reason has to be fetched from
  // the parse error.
  if (document->load(_variant_t(path)) != VARIANT_TRUE) {
    MSXML2::IXMLDOMParseErrorPtr error = document->get_parseError();
    throw CLumoraStreamException("Cannot read stream file " + path + ": " + error->reason,
                                 error->errorCode);
  }
}

// An identity attribute that the stream may lack; empty then.
std::string optionalAttribute(const CLumoraStream& stream, const std::string& name) {
  try {
    return stream.getIdAttribute(name);
  } catch (const _com_error&) {
    // Only a COM error reads as an absent attribute; other exceptions go on to the caller.
    return std::string();
  }
}

std::string errnoText(int error) {
  std::ostringstream text;
  text << " (error " << error << ")";
  return text.str();
}

void checkName(const std::string& name) {
  if (!isValidStreamName(name))
    throw CLumoraStreamException("Not a stream name: " + name, E_INVALIDARG);
}

// The file title a stream is read by: the name without the extension.
std::string titleOf(const std::string& name) {
  std::string title = name;
  const size_t n = title.size();
  // The length test keeps a bare ".qzs" whole. Letter case is ignored and one extension is cut:
  // "Work.QZS" gives "Work", "Work.qzs.qzs" gives "Work.qzs".
  if (n > 4 && strcasecmp(title.c_str() + n - 4, kExtension) == 0) title.resize(n - 4);
  // Checked after the cut, which can uncover a bad name: "...qzs" becomes "..", which is refused.
  checkName(title);
  return title;
}

// A COM error inside an operation becomes a stream exception; any other
// failure too, with `anonymous` as its message.
template <class F>
auto streamOperation(const char* anonymous, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const CLumoraStreamException&) {
    // Passed on unchanged, so that an error from a nested streamOperation keeps its message and
    // code.
    throw;
  } catch (const _com_error& e) {
    throw CLumoraStreamException(e.description().empty() ? e.ErrorMessage() : e.description(),
                                 e.Error());
  } catch (...) {
    throw CLumoraStreamException(anonymous, E_FAIL);
  }
}

}  // namespace

bool isValidStreamName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Unsigned, because a plain char can be negative for bytes from 0x80 up; those would count as
  // below 0x20 and names with non-ASCII letters would be refused.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || std::string_view("\\/:*?\"<>|").find(char(c)) != std::string_view::npos)
      return false;
  return true;
}

CStreamManagerImpl::CStreamManagerImpl() : logger_("STM", true, true) {}

CStreamManagerImpl::~CStreamManagerImpl() {
  std::ostringstream text;
  text << "StreamManagerImpl Destruct: " << std::hex << reinterpret_cast<uintptr_t>(this) << "\n";
  logger_.write(text.str());
}

CStreamManagerImpl& CStreamManagerImpl::instance() {
  // Allocated and not deleted, so a call that arrives during process exit still finds it. The
  // language runs this initialiser once even when threads race here.
  static CStreamManagerImpl* impl = new CStreamManagerImpl;
  return *impl;
}

// A failure leaves initialized_ false, so the next operation tries again. After success folder_ is
// not written any more, and later reads of it need no lock_.
bool CStreamManagerImpl::init() {
  std::lock_guard<std::mutex> hold(lock_);
  if (initialized_) return true;
  IPropertiesPtr settings;
  ComCheck(settings.CreateInstance(CLSID_Properties));
  BSTR folder;
  ComCheck(settings->getUserStreamsPath(&folder));
  folder_ = folder;
  if (isDirectory(folder_)) {
    initialized_ = true;
    logger_.write("Initialized successfully.\n");
    return true;
  }
  logger_.write("Creating user streams path: " + folder_ + "\n");
  if (createDirectories(folder_)) {
    initialized_ = true;
    return true;
  }
  logger_.write("Could not create user streams directory: " + folder_ + "\n");
  return false;
}

std::string CStreamManagerImpl::pathOf(const std::string& title) const {
  return makePath(folder_, title, "qzs");
}

namespace {

bool operator==(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The change time counts beside the modification time because a program can set the latter back,
// while the system stamps the former itself.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim == b.st_mtim && a.st_ctim == b.st_ctim;
}

}  // namespace

// Answers from kept_ when the file's stat equals the recorded one; otherwise parses the file,
// repairs its name if needed and records the result under the condition further down. keptLock_ is
// held only around the map, not while parsing, so two threads may parse the same file at once and
// the later one overwrites the entry.
std::shared_ptr<const CStreamManagerImpl::Read> CStreamManagerImpl::readStream(const std::string& title, int folder) {
  const std::string path = pathOf(title);
  const std::string file = folder == AT_FDCWD ? path : title + kExtension;
  struct stat before {};
  const bool present = ::fstatat(folder, file.c_str(), &before, 0) == 0;
  {
    std::lock_guard<std::mutex> hold(keptLock_);
    auto it = kept_.find(title);
    if (it != kept_.end()) {
      if (present && sameFile(before, it->second.file)) return it->second.read;
      // Dropped now, so that the outdated entry does not linger when the load below throws.
      kept_.erase(it);
    }
  }
  // The clock the file system stamps its times with.
  timespec reading{};
  clock_gettime(CLOCK_REALTIME_COARSE, &reading);
  CLumoraStream stream;
  loadStreamFile(stream, path);
  // A stream saved without a name takes its file's.
  const std::string stored = optionalAttribute(stream, "name");
  bool repaired = false;
  // A file copied or renamed by hand still holds its former name and guid; it takes the file title
  // as name and a renewed guid. The repair is saved, so the next read finds the names equal.
  // Letter case alone is no mismatch: the name "Work" in work.qzs stands.
  if (strcasecmp(stored.c_str(), title.c_str()) != 0) {
    stream.setName(title);
    stream.renewGuid();
    stream.getDocument()->save(_variant_t(path));
    // The first stat describes the file before this save, so this read is not kept; a later one
    // can be.
    repaired = true;
  }
  auto read = std::make_shared<const Read>(Read{stream.getXML(), stream.getName(),
                                                 optionalAttribute(stream, "description"),
                                                 optionalAttribute(stream, "guid")});
  struct stat after {};
  // With the last change at second 100.9 and the read at 101.2, the text is kept, since a later
  // write gets a different time. Changed at 101.1 and read at 101.2, it is not. The second stat
  // catches a file that was rewritten or replaced while it was being parsed.
  if (present && !repaired && before.st_ctim.tv_sec < reading.tv_sec &&
      ::fstatat(folder, file.c_str(), &after, 0) == 0 && sameFile(before, after)) {
    std::lock_guard<std::mutex> hold(keptLock_);
    kept_[title] = Kept{after, read};
  }
  return read;
}

// An unknown title is no error. A reader that still holds the shared Read keeps its texts.
void CStreamManagerImpl::forget(const std::string& title) {
  std::lock_guard<std::mutex> hold(keptLock_);
  kept_.erase(title);
}

std::string CStreamManagerImpl::getStream(const std::string& name) {
  return streamOperation("Anonymous error reading stream.", [&] {
    init();
    return readStream(titleOf(name))->xml;
  });
}

void CStreamManagerImpl::putStream(const std::string& streamXML) {
  streamOperation("Anonymous error writing stream.", [&] {
    init();
    CLumoraStream stream(streamXML);
    MSXML2::IXMLDOMDocument2Ptr document = stream.getDocument();
    if (!document) throw CLumoraStreamException("Cannot set stream XML", E_POINTER);
    MSXML2::IXMLDOMParseErrorPtr error = document->get_parseError();
    if (error->errorCode != 0)
      throw CLumoraStreamException("Cannot set stream XML: " + error->reason, error->errorCode);
    // The name inside the XML decides which file is written, and a bad one is refused before the
    // disk is touched.
    const std::string name = stream.getName();
    checkName(name);
    forget(name);
    document->save(_variant_t(pathOf(name)));
    // Names are one stream in any letter case, but this file system tells
    // "Work.qzs" from "work.qzs": the new file replaces the others, which
    // go only once it is written.
    for (const std::string& title : titlesDifferingInCase(name)) {
      forget(title);
      // Only logged: the new file is already in place, so the call still succeeds.
      if (::unlink(pathOf(title).c_str()) != 0)
        logger_.write("Cannot Delete Replaced Stream File: " + pathOf(title) + errnoText(errno) + "\n");
    }
  });
}

std::vector<std::string> CStreamManagerImpl::titlesDifferingInCase(const std::string& name) const {
  std::vector<std::string> titles;
  DIR* dir = opendir(folder_.c_str());
  if (!dir) return titles;
  while (dirent* entry = readdir(dir)) {
    const std::string file = entry->d_name;
    // More than 4 characters means that a title stands before the extension. The match is exact
    // because pathOf builds its paths with a lower-case "qzs".
    if (file.size() <= 4 || file.compare(file.size() - 4, 4, kExtension) != 0) continue;
    const std::string title = file.substr(0, file.size() - 4);
    // The exact name is left out, or putStream would delete the file it has just saved. For
    // "Work", work.qzs and WORK.qzs qualify.
    if (title != name && QOR::equalsIgnoringCase(title, name)) titles.push_back(title);
  }
  closedir(dir);
  return titles;
}

std::string CStreamManagerImpl::enumStreams() {
  return streamOperation("Anonymous error enumerating streams.", [&] {
    init();
    // Written as the list's document would write itself: a "stream" element
    // per stream, its three attributes in order, each escaped for double
    // quotes; an empty list is one empty element.
    std::string streams;
    DIR* dir = opendir(folder_.c_str());
    // A folder that cannot be opened lists as empty instead of failing.
    if (!dir) return std::string("<streams/>");
    // Entries come in directory order, which is not sorted.
    while (dirent* entry = readdir(dir)) {
      const std::string file = entry->d_name;
      if (file.size() <= 4 || file.compare(file.size() - 4, 4, kExtension) != 0) continue;
      const std::string title = file.substr(0, file.size() - 4);
      try {
        // The inner streamOperation turns any failure into an exception caught below, so one bad
        // file costs its own entry and not the whole listing.
        const auto stream = streamOperation("Anonymous error reading stream.",
                                            [&] { return readStream(titleOf(title), dirfd(dir)); });
        // Text is appended only after the read succeeded, so a skipped file leaves no half-written
        // element.
        streams += "<stream name=\"";
        MSXML2::appendXmlAttribute(streams, stream->name);
        streams += "\" description=\"";
        MSXML2::appendXmlAttribute(streams, stream->description);
        streams += "\" guid=\"";
        MSXML2::appendXmlAttribute(streams, stream->guid);
        streams += "\"/>";
      } catch (const CLumoraStreamException& e) {
        logger_.write("Skipping unreadable stream " + file + ": " + e.getMessage() + "\n");
      } catch (const _com_error& e) {
        logger_.write("Skipping unreadable stream " + file + ": ");
        logger_.write(e);
      }
    }
    // Also closes the descriptor that readStream was given through dirfd.
    closedir(dir);
    return streams.empty() ? std::string("<streams/>") : "<streams>" + streams + "</streams>";
  });
}

void CStreamManagerImpl::removeStream(const std::string& name) {
  streamOperation("Anonymous error removing stream.", [&] {
    init();
    // Unlike in getStream the name is taken as given: a trailing ".qzs" counts as part of the
    // title.
    checkName(name);
    const std::string path = pathOf(name);
    forget(name);
    if (::unlink(path.c_str()) != 0) {
      // Saved at once, since the logging that follows may change errno.
      const int error = errno;
      logger_.write("Cannot Delete Stream File: " + path + errnoText(error) + "\n");
      // A missing file is error 2 (ENOENT), which gives 0x80070002 here.
      throw CLumoraStreamException("Cannot Delete Stream File: " + path,
                                   HRESULT_FROM_WIN32(DWORD(error)));
    }
  });
}

void CStreamManagerImpl::renameStream(const std::string& oldName, const std::string& newName) {
  streamOperation("Anonymous error renaming stream.", [&] {
    init();
    checkName(oldName);
    checkName(newName);
    const std::string from = pathOf(oldName);
    const std::string to = pathOf(newName);
    forget(oldName);
    forget(newName);
    // RENAME_NOREPLACE makes the kernel refuse an existing target in the same step, with no gap
    // between a check and the rename. The XML inside still holds the old name; the next readStream
    // sees the mismatch, stores the new title and renews the guid.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      const int error = errno;
      const std::string text = "Cannot Rename Stream File: " + from + " to: " + to;
      logger_.write(text + errnoText(error) + "\n");
      throw CLumoraStreamException(text, HRESULT_FROM_WIN32(DWORD(error)));
    }
  });
}

}  // namespace qorlumora

using qorlumora::CStreamManagerImpl;

CStreamManager::CStreamManager() : logger_("STP", true, true) {}

void CStreamManager::logCall(const char* what) {
  // Every call writes one: formatted without a stream object, whose
  // construction cost more than the entry.
  char text[96];
  // The address is that of the shared implementation, so it is the same for every object; the
  // first call creates it.
  std::snprintf(text, sizeof text, "StreamManager %s: %" PRIxPTR "\n", what,
                reinterpret_cast<uintptr_t>(&CStreamManagerImpl::instance()));
  logger_.write(text);
}

HRESULT CStreamManager::FinalConstruct() {
  logCall("FinalConstruct");
  return S_OK;
}

void CStreamManager::FinalRelease() { logCall("FinalRelease"); }

namespace {

// Exceptions must not cross a COM boundary, so those of f end here. A stream exception is logged
// and its message reported to the caller; anything else gives a bare E_FAIL.
template <class F>
HRESULT streamCall(F&& f) {
  try {
    f();
    return S_OK;
  } catch (const CLumoraStreamException& e) {
    CStreamManagerImpl::instance().logger().write(e.getMessage() + "\n");
    return ComReportError(E_FAIL, e.getMessage());
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace

HRESULT CStreamManager::getStream(BSTR name, BSTR* streamXML) {
  logCall("getStream");
  // The lambda assigns through this pointer only after the read succeeded, so a failure leaves the
  // caller's value as it was.
  if (!streamXML) return E_POINTER;
  return streamCall([&] { *streamXML = CStreamManagerImpl::instance().getStream(name); });
}

HRESULT CStreamManager::putStream(BSTR streamXML) {
  logCall("putStream");
  return streamCall([&] { CStreamManagerImpl::instance().putStream(streamXML); });
}

HRESULT CStreamManager::enumStreams(BSTR* streamListXML) {
  logCall("enumStream");
  if (!streamListXML) return E_POINTER;
  return streamCall([&] { *streamListXML = CStreamManagerImpl::instance().enumStreams(); });
}

HRESULT CStreamManager::removeStream(BSTR guid) {
  logCall("removeStream");
  return streamCall([&] { CStreamManagerImpl::instance().removeStream(guid); });
}

// A new name that is already taken comes back as E_FAIL, and both files stay as they were.
HRESULT CStreamManager::renameStream(BSTR oldname, BSTR newname) {
  logCall("renameStream");
  return streamCall([&] { CStreamManagerImpl::instance().renameStream(oldname, newname); });
}
