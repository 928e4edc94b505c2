#include "indexsvc/qorLumoraSvc/documentqueue.h"

#include "runtime/document.h"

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
}

void CDocumentQueue::reset() {
  document_ = MSXML2::createDOMDocument(true);
  document_->setProperty("SelectionLanguage", "XPath");
  document_->loadXML(kEmptyQueue);
  queue_ = document_->selectSingleNode("//queue");
}

bool CDocumentQueue::load() {
  QOR::Mutex hold(lock_);
  MSXML2::IXMLDOMDocument2Ptr loaded = MSXML2::createDOMDocument(true);
  loaded->setProperty("SelectionLanguage", "XPath");
  if (loaded->load(_variant_t(path_)) != VARIANT_TRUE) {
    reset();
    return false;
  }
  document_ = loaded;
  queue_ = document_->selectSingleNode("//queue");
  return true;
}

bool CDocumentQueue::hasQueue() const {
  QOR::Mutex hold(lock_);
  return bool(queue_);
}

void CDocumentQueue::append(const CDocumentRequest& request) {
  {
    QOR::Mutex hold(lock_);
    queue_->appendChild(request.toElement(document_));
  }
  changed();
}

std::vector<MSXML2::IXMLDOMNodePtr> CDocumentQueue::requests() const {
  QOR::Mutex hold(lock_);
  std::vector<MSXML2::IXMLDOMNodePtr> out;
  if (!queue_) return out;
  MSXML2::IXMLDOMNodeListPtr list = queue_->selectNodes("document-request");
  while (MSXML2::IXMLDOMNodePtr node = list->nextNode()) out.push_back(node);
  return out;
}

std::optional<std::string> CDocumentQueue::queuedId(const std::string& filename) const {
  // A file name is matched as a whole, whatever quotes it holds.
  std::optional<std::string> literal = xpathStringLiteral(filename);
  if (!literal) return std::nullopt;
  QOR::Mutex hold(lock_);
  if (!queue_) return std::nullopt;
  MSXML2::IXMLDOMElementPtr element =
      queue_->selectSingleNode("document-request[@filename=" + *literal + "]");
  if (!element) return std::nullopt;
  return attributeText(element, "id");
}

void CDocumentQueue::remove(const MSXML2::IXMLDOMNodePtr& element) {
  {
    QOR::Mutex hold(lock_);
    MSXML2::IXMLDOMNodePtr parent = element->get_parentNode();
    if (!parent) return;
    parent->removeChild(element);
  }
  changed();
}

size_t CDocumentQueue::size() const {
  QOR::Mutex hold(lock_);
  return queue_ ? size_t(queue_->selectNodes("document-request")->get_length()) : 0;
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
    document_->save(_variant_t(path_));
  } catch (...) {
    changed();
    throw;
  }
}

void CDocumentQueue::changed() {
  {
    std::lock_guard<std::mutex> hold(saverLock_);
    dirty_ = true;
  }
  saverWake_.notify_all();
}

void CDocumentQueue::saveNow() {
  try {
    QOR::Mutex hold(lock_);
    document_->save(_variant_t(path_));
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
