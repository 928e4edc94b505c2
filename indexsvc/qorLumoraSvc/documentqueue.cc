#include "indexsvc/qorLumoraSvc/documentqueue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace {

constexpr const char kEmptyQueue[] = "<document-monitor><queue/></document-monitor>";

std::string attributeText(const MSXML2::IXMLDOMElementPtr& element, const char* name) {
  _variant_t value = element->getAttribute(name);
  return value.vt == VT_BSTR ? value.bstrVal : std::string();
}

}  // namespace

// ---------------------------------------------------------------- CDocumentRequest

CDocumentRequest::CDocumentRequest(std::string filename, std::string id, bool force,
                                   std::string catalogType)
    : filename(std::move(filename)),
      id(std::move(id)),
      force(force),
      catalogType(std::move(catalogType)) {}

CDocumentRequest::CDocumentRequest(const MSXML2::IXMLDOMNodePtr& node) {
  MSXML2::IXMLDOMElementPtr element = node;
  if (!element) _com_issue_errorex(E_INVALIDARG, "A document request must be an element.");
  filename = attributeText(element, "filename");
  catalogType = attributeText(element, "catalog-type");
  force = attributeText(element, "force") == "true";
  id = attributeText(element, "id");
}

MSXML2::IXMLDOMElementPtr CDocumentRequest::toElement(
    const MSXML2::IXMLDOMDocumentPtr& document) const {
  MSXML2::IXMLDOMElementPtr element = document->createElement("document-request");
  element->setAttribute("filename", _variant_t(filename));
  element->setAttribute("catalog-type", _variant_t(catalogType));
  element->setAttribute("force", _variant_t(force ? "true" : "false"));
  element->setAttribute("id", _variant_t(id));
  return element;
}

// ---------------------------------------------------------------- CDocumentQueue

CDocumentQueue::CDocumentQueue(std::string path, CSimpleLogger& log,
                               std::chrono::milliseconds saveInterval)
    : path_(std::move(path)), log_(log), interval_(saveInterval) {
  reset();
  saver_ = std::thread([this] { saverLoop(); });
}

CDocumentQueue::~CDocumentQueue() {
  {
    std::lock_guard<std::mutex> hold(saverLock_);
    stopping_ = true;
  }
  saverWake_.notify_all();
  saver_.join();
  closeJournal();
}

void CDocumentQueue::reset() {
  document_ = MSXML2::createDOMDocument(true);
  document_->setProperty("SelectionLanguage", "XPath");
  document_->loadXML(kEmptyQueue);
  queue_ = document_->selectSingleNode("//queue");
  indexRequests();
}

void CDocumentQueue::indexRequests() {
  requests_.clear();
  byFilename_.clear();
  nextNumber_ = 0;
  if (!queue_) return;
  MSXML2::IXMLDOMNodeListPtr list = queue_->selectNodes("document-request");
  while (MSXML2::IXMLDOMElementPtr element = list->nextNode())
    add(element, attributeText(element, "filename"));
}

CDocumentQueue::Requests::iterator CDocumentQueue::add(const MSXML2::IXMLDOMNodePtr& element,
                                                       std::string filename) {
  auto request = requests_.insert(requests_.end(), Request{element, std::move(filename),
                                                           nextNumber_++});
  byFilename_[request->filename].push_back(request);
  return request;
}

void CDocumentQueue::take(Requests::iterator request) {
  auto found = byFilename_.find(request->filename);
  if (found != byFilename_.end()) {
    std::vector<Requests::iterator>& same = found->second;
    for (auto it = same.begin(); it != same.end(); ++it) {
      if (*it != request) continue;
      same.erase(it);
      break;
    }
    if (same.empty()) byFilename_.erase(found);
  }
  requests_.erase(request);
}

bool CDocumentQueue::load() {
  QOR::Mutex hold(lock_);
  // The journal went on from the queue as it was.
  closeJournal();
  MSXML2::IXMLDOMDocument2Ptr loaded = MSXML2::createDOMDocument(true);
  loaded->setProperty("SelectionLanguage", "XPath");
  if (loaded->load(_variant_t(path_)) != VARIANT_TRUE) {
    reset();
    return false;
  }
  document_ = loaded;
  queue_ = document_->selectSingleNode("//queue");
  indexRequests();
  return true;
}

bool CDocumentQueue::recover() {
  QOR::Mutex hold(lock_);
  const bool loaded = load();
  if (!loaded) keepUnreadableFile();
  if (replayJournal().value_or(0) > 0) {
    // The file takes what the journal held, and a new journal begins (the
    // old one may end in a line cut short).
    try {
      saveLocked();
    } catch (const _com_error&) {
      // The old journal still continues the old file; the saver tries again.
      changed();
    }
  }
  return loaded;
}

void CDocumentQueue::keepUnreadableFile() {
  struct stat file {};
  if (::lstat(path_.c_str(), &file) != 0) return;
  // The queue's requests are documents already filtered whose records are
  // still to be written: the empty queue that follows must not replace them
  // unseen, whatever made the file unreadable for now.
  char stamp[32];
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::string kept = path_ + ".unreadable-" + stamp;
  struct stat taken {};
  for (int n = 2; ::lstat(kept.c_str(), &taken) == 0; ++n)
    kept = path_ + ".unreadable-" + stamp + "-" + std::to_string(n);
  std::ostringstream text;
  if (::rename(path_.c_str(), kept.c_str()) != 0) {
    text << "The document queue " << path_ << " cannot be read, nor moved aside to " << kept
         << ": " << std::strerror(errno) << "\n";
    log_.write(text.str(), __FILE__, __LINE__);
    return;
  }
  const std::string journal = path_ + "-journal";
  if (::rename(journal.c_str(), (kept + "-journal").c_str()) != 0 && errno != ENOENT) {
    text << "The document queue's journal " << journal << " could not be moved beside " << kept
         << ": " << std::strerror(errno) << "\n";
    log_.write(text.str(), __FILE__, __LINE__);
    text.str("");
  }
  text << "The document queue " << path_ << " cannot be read; it is kept as " << kept
       << " and the queue begins empty\n";
  log_.write(text.str(), __FILE__, __LINE__);
}

std::optional<size_t> CDocumentQueue::replayJournal() {
  std::ifstream in(path_ + "-journal", std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  struct stat file {};
  if (::stat(path_.c_str(), &file) != 0) return std::nullopt;
  std::ostringstream expected;
  expected << "queue " << file.st_ino << " " << file.st_size;
  if (line != expected.str() || !queue_) return std::nullopt;

  std::unordered_map<uint64_t, Requests::iterator> byNumber;
  for (auto it = requests_.begin(); it != requests_.end(); ++it) byNumber[it->number] = it;
  MSXML2::IXMLDOMDocument2Ptr scratch = MSXML2::createDOMDocument(true);
  size_t replayed = 0;
  // A last line without its end was cut short by the process's end: the
  // change it began was never given back to its caller.
  while (std::getline(in, line) && !in.eof()) {
    if (line.size() > 1 && line[0] == '+' && scratch->loadXML(line.substr(1)) == VARIANT_TRUE) {
      CDocumentRequest request(scratch->get_documentElement());
      MSXML2::IXMLDOMNodePtr element = queue_->appendChild(request.toElement(document_));
      auto added = add(element, request.filename);
      byNumber[added->number] = added;
    } else if (line.size() > 1 && line[0] == '-') {
      auto found = byNumber.find(std::strtoull(line.c_str() + 1, nullptr, 10));
      if (found == byNumber.end()) continue;
      queue_->removeChild(found->second->element);
      take(found->second);
      byNumber.erase(found);
    } else {
      std::ostringstream text;
      text << "The document queue's journal " << path_ << "-journal has a line it cannot read: "
           << line.substr(0, 80) << "\n";
      log_.write(text.str(), __FILE__, __LINE__);
      break;
    }
    ++replayed;
  }
  return replayed;
}

void CDocumentQueue::journal(const std::string& line) {
  if (journal_ < 0) {
    // No journal continues the file yet: the whole queue, this change
    // included, goes to the file, and a journal begins behind it. After a
    // failure only the saver tries again, not every change.
    if (journalFailing_) return;
    try {
      saveLocked();
    } catch (const _com_error&) {
      journalFailing_ = true;
      return;
    }
    // It counts as the saver's: the next save waits one interval.
    std::lock_guard<std::mutex> hold(saverLock_);
    lastSave_ = std::chrono::steady_clock::now();
    return;
  }
  const std::string text = line + "\n";
  if (::write(journal_, text.data(), text.size()) == ssize_t(text.size())) return;
  if (!journalFailing_) {
    std::ostringstream message;
    message << "Cannot write the document queue's journal " << path_ << "-journal: "
            << std::strerror(errno) << "\n";
    log_.write(message.str(), __FILE__, __LINE__);
  }
  journalFailing_ = true;
  // Without its line the journal no longer tells the queue: the next save
  // starts a new one.
  closeJournal();
}

void CDocumentQueue::closeJournal() {
  if (journal_ >= 0) ::close(journal_);
  journal_ = -1;
}

void CDocumentQueue::saveLocked() {
  document_->save(_variant_t(path_));
  // The journal begins again, numbering the requests as the file orders them.
  closeJournal();
  uint64_t number = 0;
  for (Request& request : requests_) request.number = number++;
  nextNumber_ = number;
  journalFailing_ = true;
  struct stat file {};
  if (::stat(path_.c_str(), &file) != 0) return;
  const std::string journalPath = path_ + "-journal";
  const int fd =
      ::open(journalPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::ostringstream header;
  header << "queue " << file.st_ino << " " << file.st_size << "\n";
  const std::string text = header.str();
  if (::write(fd, text.data(), text.size()) != ssize_t(text.size())) {
    ::close(fd);
    return;
  }
  journal_ = fd;
  journalFailing_ = false;
}

bool CDocumentQueue::hasQueue() const {
  QOR::Mutex hold(lock_);
  return bool(queue_);
}

void CDocumentQueue::append(const CDocumentRequest& request) {
  {
    QOR::Mutex hold(lock_);
    MSXML2::IXMLDOMNodePtr element = queue_->appendChild(request.toElement(document_));
    add(element, request.filename);
    journal("+" + element->get_xml());
  }
  changed();
}

std::vector<MSXML2::IXMLDOMNodePtr> CDocumentQueue::requests() const {
  QOR::Mutex hold(lock_);
  std::vector<MSXML2::IXMLDOMNodePtr> out;
  out.reserve(requests_.size());
  for (const Request& request : requests_) out.push_back(request.element);
  return out;
}

std::optional<std::string> CDocumentQueue::queuedId(const std::string& filename) const {
  QOR::Mutex hold(lock_);
  auto found = byFilename_.find(filename);
  if (found == byFilename_.end()) return std::nullopt;
  return attributeText(found->second.front()->element, "id");
}

void CDocumentQueue::remove(const MSXML2::IXMLDOMNodePtr& element) {
  {
    QOR::Mutex hold(lock_);
    MSXML2::IXMLDOMNodePtr parent = element->get_parentNode();
    if (!parent) return;
    parent->removeChild(element);
    // Only the queue's own requests are indexed and journalled.
    if (!(parent == queue_)) return;
    auto found = byFilename_.find(attributeText(element, "filename"));
    if (found == byFilename_.end()) return;
    for (Requests::iterator request : found->second) {
      if (!(request->element == element)) continue;
      const uint64_t number = request->number;
      take(request);
      journal("-" + std::to_string(number));
      break;
    }
  }
  changed();
}

size_t CDocumentQueue::size() const {
  QOR::Mutex hold(lock_);
  return requests_.size();
}

std::string CDocumentQueue::xml() const {
  QOR::Mutex hold(lock_);
  return document_->get_xml();
}

void CDocumentQueue::save() {
  {
    std::lock_guard<std::mutex> hold(saverLock_);
    dirty_ = false;
    lastSave_ = std::chrono::steady_clock::now();
  }
  try {
    QOR::Mutex hold(lock_);
    saveLocked();
  } catch (...) {
    changed();
    throw;
  }
}

void CDocumentQueue::changed() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(saverLock_);
    // Only a saver waiting for a change needs waking: one that waits out the
    // interval already has one, and waking it per change cost a thread
    // switch per request.
    wake = !dirty_;
    dirty_ = true;
  }
  if (wake) saverWake_.notify_all();
}

void CDocumentQueue::saveNow() {
  try {
    QOR::Mutex hold(lock_);
    saveLocked();
    failing_ = false;
  } catch (const _com_error& e) {
    // A failure is written once, not at every retry.
    if (!failing_) {
      std::ostringstream text;
      text << "Cannot save the document queue " << path_ << ": " << e << "\n";
      log_.write(text.str(), __FILE__, __LINE__);
    }
    failing_ = true;
    std::lock_guard<std::mutex> hold(saverLock_);
    dirty_ = true;
  }
}

void CDocumentQueue::saverLoop() {
  std::unique_lock<std::mutex> hold(saverLock_);
  for (;;) {
    saverWake_.wait(hold, [this] { return dirty_ || stopping_; });
    if (!dirty_) return;
    // At most one save per interval; the first change after a quiet spell is
    // written at once.
    if (lastSave_)
      saverWake_.wait_until(hold, *lastSave_ + interval_, [this] { return stopping_; });
    dirty_ = false;
    lastSave_ = std::chrono::steady_clock::now();
    const bool last = stopping_;
    hold.unlock();
    saveNow();
    hold.lock();
    if (last && !dirty_) return;
    if (last && failing_) return;
  }
}
