/*
 * Keeps one connection to the thumbnail service's event source and turns an XML event into at most
 * one listener call. connect makes the source and a sink that points back here; onDocumentActivity
 * then parses the event with one reused XML document, drops it unless its reason is the handled
 * one, and finds the listener by lower-cased path. disconnect takes the connection down, and is
 * also the way out of a connect that fails halfway.
 */
#include "viewer/panes/querybaractivity.h"

#include "platform/com/com.h"
#include "platform/com/ptr.h"
#include "thumbservice/qortmonitor.h"

#include <cwctype>

namespace {

constexpr int kThumbnailed = 3;

}  // namespace

CQueryBarActivity::CQueryBarActivity() {
  try {
    document_ = MSXML2::createDOMDocument(true);
    document_->setProperty("SelectionLanguage", "XPath");
  } catch (...) {
    // Without a parser the object still stands, but onDocumentActivity drops events at its first
    // test.
    document_ = nullptr;
  }
}

CQueryBarActivity::~CQueryBarActivity() {
  disconnect();
  document_ = nullptr;
  QOR::Mutex hold(lock_);
  listeners_.clear();
}

// In a UTF-8 locale the bytes C3 89 are read as U+00C9, lowered to U+00E9 and written back as C3
// A9.
std::string CQueryBarActivity::lowerCased(const std::string& path) {
  // Paths are UTF-8: lower-case each character, not each byte.
  std::wstring wide;
  std::mbstate_t state{};
  const char* p = path.c_str();
  const char* end = p + path.size();
  while (p < end) {
    wchar_t c;
    const size_t n = std::mbrtowc(&c, p, size_t(end - p), &state);
    if (n == size_t(-1) || n == size_t(-2) || n == 0) {
      // Not valid in the locale: keep the byte, lower-cased if ASCII.
      wide.push_back(wchar_t(std::towlower(wchar_t((unsigned char)*p))));
      // The conversion state is unspecified after an invalid sequence, so it starts afresh one
      // byte further on.
      state = std::mbstate_t{};
      ++p;
      continue;
    }
    wide.push_back(wchar_t(std::towlower(wint_t(c))));
    p += n;
  }
  std::string out;
  char buffer[MB_LEN_MAX];
  state = std::mbstate_t{};
  for (wchar_t c : wide) {
    const size_t n = std::wcrtomb(buffer, c, &state);
    if (n == size_t(-1)) {
      out.push_back(char(c));
      state = std::mbstate_t{};
    } else {
      out.append(buffer, n);
    }
  }
  return out;
}

void CQueryBarActivity::connect() {
  // When already connected, the source and sink are kept and just the interval is set again.
  if (!source_ && !sink_) {
    void* created = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ThumbnailActivityMonitor, nullptr, CLSCTX_ALL, IID_IUnknown, &created)) ||
        !created)
      return;
    source_ = static_cast<IUnknown*>(created);
    sink_ = new CDocumentActivitySink;
    sink_->listener = this;
    if (FAILED(sink_->advise(source_))) {
      disconnect();
      return;
    }
  }
  if (!source_) return;
  CComPtr<IDocumentActivity> activity;
  if (FAILED(source_->QueryInterface(IID_IDocumentActivity, reinterpret_cast<void**>(&activity.p))) ||
      FAILED(activity->put_interval(0)))
    disconnect();
}

void CQueryBarActivity::disconnect() {
  if (sink_) {
    // Cleared first, so that the sink no longer points here while it unadvises. The source is
    // released last because unadvise still needs it.
    sink_->listener = nullptr;
    sink_->unadvise(source_);
    delete sink_;
    sink_ = nullptr;
  }
  if (source_) {
    source_->Release();
    source_ = nullptr;
  }
}

void CQueryBarActivity::registerListener(CQueryBarActivityListener* listener) {
  if (!listener) return;
  const std::string key = lowerCased(listener->getPath());
  QOR::Mutex hold(lock_);
  listeners_.emplace(key, listener);
}

void CQueryBarActivity::unregisterListener(CQueryBarActivityListener* listener) {
  if (!listener) return;
  const std::string key = lowerCased(listener->getPath());
  QOR::Mutex hold(lock_);
  // Erased by path, not by pointer, so getPath must still answer as it did when the listener
  // registered.
  listeners_.erase(key);
}

void CQueryBarActivity::onDocumentActivity(const std::string& xml) {
  if (!document_) return;
  MSXML2::IXMLDOMElementPtr element;
  long reason = -1;
  try {
    if (document_->loadXML(xml) != VARIANT_TRUE) return;
    element = document_->selectSingleNode("//document-state");
    if (!element) return;
    _variant_t value = element->getAttribute("reason");
    if (value.vt == VT_NULL || value.vt == VT_EMPTY) return;
    reason = long(value);
  } catch (...) {
    return;
  }
  if (reason != kThumbnailed) return;
  std::string path;
  try {
    _variant_t value = element->getAttribute("path");
    if (value.vt != VT_NULL && value.vt != VT_EMPTY) path = std::string(_bstr_t(value));
  } catch (...) {
    return;
  }
  CQueryBarActivityListener* listener = nullptr;
  {
    QOR::Mutex hold(lock_);
    auto it = listeners_.find(lowerCased(path));
    if (it != listeners_.end()) listener = it->second;
  }
  // Called without the list's lock: the listener takes its own.
  if (listener) listener->onDocumentState(element);
}
