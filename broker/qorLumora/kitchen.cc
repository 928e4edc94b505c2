/*
 * Turns a server's XML description into a chef for its protocol, and holds the finishing steps
 * that chefs share. A kitchen loads the description, picks the kind from it and calls the maker
 * registered for that kind, which must be there before `createChef`. A chef finishes through
 * `finishOnce`, which calls its `finishOrder` at most once; `endOrder` then writes the result into
 * the order's response, releases the order and tells the advised sinks. `completion_` guards the
 * finish, while the object lock guards the sinks during advising and notifying.
 */
#include "broker/qorLumora/kitchen.h"

#include "broker/qorLumora/order.h"

#include <cstdint>
#include <cstdio>

namespace qorlumora {

namespace {

std::mutex makersLock;
// Made on first use, so a maker registered during another file's static initialization finds the
// table ready.
std::map<ChefKind, ChefMaker>& makers() {
  static std::map<ChefKind, ChefMaker> table;
  return table;
}

std::string textOf(const MSXML2::IXMLDOMNodePtr& root, const std::string& xpath, bool* found) {
  MSXML2::IXMLDOMNodePtr node = root->selectSingleNode(xpath);
  if (found) *found = node != nullptr;
  return node ? node->get_text() : std::string();
}

}  // namespace

// Soap is the fallback: a missing or unknown protocol, or an empty document, ends there. The
// comparison is case-sensitive, so "ci" gives ContentIndex but "CI" gives Soap.
ChefKind chefKindOf(const MSXML2::IXMLDOMDocumentPtr& serverDocument) {
  if (serverDocument->selectSingleNode("server[@protocol='jabber']")) return ChefKind::Jabber;
  if (serverDocument->selectSingleNode("server[@protocol='ci']")) return ChefKind::ContentIndex;
  return ChefKind::Soap;
}

void setChefMaker(ChefKind kind, ChefMaker maker) {
  std::lock_guard<std::mutex> hold(makersLock);
  makers()[kind] = std::move(maker);
}

// ---------------------------------------------------------------- chef core

HRESULT CChefCore::FinalConstruct() {
  try {
    serverDocument_ = MSXML2::createDOMDocument(true);
    serverDocument_->setProperty("SelectionLanguage", "XPath");
    return S_OK;
  } catch (...) {
    return resultOfCurrentException();
  }
}

void CChefCore::FinalRelease() {
  std::lock_guard<std::recursive_mutex> hold(completion_);
  sinks_.clear();
  order_.Release();
}

// The cookie is the low 32 bits of the sink's pointer: 0x112345678 gives 0x12345678. Advising the
// same pointer twice therefore keeps one entry, and one unadvise removes it. A pointer without
// IChefEvents is still accepted, as a null entry that `notifyDone` skips.
HRESULT CChefCore::ChefAdvise(IUnknown* pEvents, LONG* pnCookie) {
  if (!pnCookie) return E_POINTER;
  *pnCookie = LONG(uint32_t(reinterpret_cast<uintptr_t>(pEvents)));
  CComPtr<IChefEvents> events;
  if (pEvents) pEvents->QueryInterface(IID_IChefEvents, reinterpret_cast<void**>(&events.p));
  ObjectLock hold(this);
  sinks_[*pnCookie] = events;
  return S_OK;
}

HRESULT CChefCore::ChefUnadvise(LONG nCookie) {
  ObjectLock hold(this);
  return sinks_.erase(nCookie) ? S_OK : E_INVALIDARG;
}

HRESULT CChefCore::get_xml(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  try {
    *pVal = serverDocument_->get_documentElement() ? serverDocument_->get_xml() : std::string();
    return S_OK;
  } catch (...) {
    return resultOfCurrentException();
  }
}

HRESULT CChefCore::get_serverName(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  try {
    *pVal = textOf(serverDocument_, "//name", nullptr);
    return S_OK;
  } catch (...) {
    return resultOfCurrentException();
  }
}

HRESULT CChefCore::abort() {
  try {
    finishOnce(true);
  } catch (...) {
    return resultOfCurrentException();
  }
  return S_OK;
}

HRESULT CChefCore::setServerXml(const std::string& text) {
  try {
    return serverDocument_->loadXML(text) == VARIANT_TRUE ? S_OK : S_FALSE;
  } catch (...) {
    return resultOfCurrentException();
  }
}

std::string hresultText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0X%08X", unsigned(hr));
  return text;
}

std::string explanationOf(const _com_error& error) {
  return error.description().empty() ? error.ErrorMessage() : error.description();
}

// The mutex is recursive so that a call back on the same thread from within `finishOrder`, such as
// `abort`, returns false instead of deadlocking. Other threads wait here until the finish is over.
bool CChefCore::finishOnce(bool canceled) {
  std::lock_guard<std::recursive_mutex> hold(completion_);
  if (finished_) return false;
  // Set first: a failing finish must not leave the chef open for a second one.
  finished_ = true;
  finishOrder(canceled);
  return true;
}

bool CChefCore::isFinished() {
  std::lock_guard<std::recursive_mutex> hold(completion_);
  return finished_;
}

void CChefCore::writeServerEntry(const std::string& status, const MSXML2::IXMLDOMNodePtr& content) {
  CComPtr<IOrderAdmin> admin = orderAdmin(order_);
  if (!admin) ComThrow(E_POINTER);
  const std::string name = textOf(serverDocument_, "//name", nullptr);
  const std::string protocol = textOf(serverDocument_, "/server/@protocol", nullptr);
  std::string url;
  if (serverDocument_->selectSingleNode("/server[@protocol='soap']/soap"))
    url = textOf(serverDocument_, "//soap/protocol", nullptr) + "://" +
          textOf(serverDocument_, "//soap/ip", nullptr) + ":" +
          textOf(serverDocument_, "//soap/port", nullptr) + "/";

  MSXML2::IXMLDOMDocument2Ptr response = admin->responseDocument();
  MSXML2::IXMLDOMElementPtr entry = response->createElement("server");
  entry->setAttribute("name", name);
  entry->setAttribute("protocol", protocol);
  entry->setAttribute("url", url);
  entry->setAttribute("status", status);
  if (content) entry->appendChild(content);

  MSXML2::IXMLDOMElementPtr root = response->get_documentElement();
  if (!root) ComThrow(E_POINTER);
  // Each name should have one entry: with "a" and "b" present, a new "b" takes the old one's place
  // and a "c" goes to the end. The [@name] filter ensures that the attribute read below exists.
  MSXML2::IXMLDOMNodeListPtr servers = root->selectNodes("server[@name]");
  for (long i = 0; i < servers->get_length(); ++i) {
    MSXML2::IXMLDOMElementPtr old = servers->get_item(i);
    if (old && _variant_t(old->getAttribute("name")).bstrVal == name) {
      old->get_parentNode()->replaceChild(entry, old);
      return;
    }
  }
  root->appendChild(entry);
}

// A failure to write the entry is swallowed so that the sinks still hear that the chef is done.
// Without an order nothing is written, but they are told all the same.
void CChefCore::endOrder(const std::string& status, const MSXML2::IXMLDOMNodePtr& content) {
  try {
    if (order_) writeServerEntry(status, content);
  } catch (...) {
  }
  order_.Release();
  notifyDone();
}

void CChefCore::notifyDone() {
  std::map<LONG, CComPtr<IChefEvents>> sinks;
  {
    // Copied under the lock and called outside it, so a sink may unadvise from within `done`
    // without upsetting the loop. The copy holds references, so a sink removed meanwhile can still
    // be called once.
    ObjectLock hold(this);
    sinks = sinks_;
  }
  CComPtr<IChef> chef(self());
  for (auto& [cookie, sink] : sinks) {
    if (!sink) continue;
    try {
      sink->done(chef);
    } catch (...) {
      // One sink's failure does not keep the others from hearing.
    }
  }
}

void CChefCore::dumpToDebugFolder(const MSXML2::IXMLDOMDocumentPtr& document) {
  qorlumora::dumpToDebugFolder(document, "chf");
}

// ---------------------------------------------------------------- chef sink

HRESULT CChefSink::done(IChef* pChef) {
  // The local copy keeps the mutex alive until `hold`, declared after it, has unlocked. The
  // listener is read only under the lock, so one cleared by a thread holding this mutex is not
  // called afterwards.
  std::shared_ptr<std::recursive_mutex> mutex = mutex_;
  if (!mutex) return S_OK;
  std::lock_guard<std::recursive_mutex> hold(*mutex);
  if (CChefListener* listener = listener_.load()) listener->chefDone(pChef);
  return S_OK;
}

HRESULT makeKitchen(const std::string& serverXml, IKitchen** kitchen) {
  if (!kitchen) return E_POINTER;
  *kitchen = nullptr;
  CComObject<CKitchen>* object = nullptr;
  HRESULT hr = CComObject<CKitchen>::CreateInstance(&object);
  if (FAILED(hr)) return hr;
  // Takes the first reference, so an early return frees the kitchen. XML that does not parse gives
  // S_FALSE, which is no failure here: the caller still gets a kitchen, with S_OK.
  CComPtr<IKitchen> held(object);
  hr = object->setServerXml(serverXml);
  if (FAILED(hr)) return hr;
  *kitchen = held.Detach();
  return S_OK;
}

}  // namespace qorlumora

// ---------------------------------------------------------------- kitchen

HRESULT CKitchen::FinalConstruct() {
  try {
    serverDocument_ = MSXML2::createDOMDocument(true);
    serverDocument_->setProperty("SelectionLanguage", "XPath");
    return S_OK;
  } catch (...) {
    return qorlumora::resultOfCurrentException();
  }
}

HRESULT CKitchen::setServerXml(const std::string& text) {
  try {
    return serverDocument_->loadXML(text) == VARIANT_TRUE ? S_OK : S_FALSE;
  } catch (...) {
    return qorlumora::resultOfCurrentException();
  }
}

HRESULT CKitchen::createChef(IChef** chef) {
  if (!chef) return E_POINTER;
  *chef = nullptr;
  try {
    const qorlumora::ChefKind kind = qorlumora::chefKindOf(serverDocument_);
    qorlumora::ChefMaker maker;
    {
      // The maker is copied out and run without the lock, so it can take its time or call
      // `setChefMaker` itself.
      std::lock_guard<std::mutex> hold(qorlumora::makersLock);
      auto found = qorlumora::makers().find(kind);
      if (found != qorlumora::makers().end()) maker = found->second;
    }
    if (!maker)
      return ComReportError(CLASS_E_CLASSNOTAVAILABLE,
                            "No chef serves the protocol of this server");
    return maker(serverDocument_->get_xml(), chef);
  } catch (...) {
    return qorlumora::resultOfCurrentException();
  }
}

HRESULT CKitchen::get_xml(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  try {
    *pVal = serverDocument_->get_documentElement() ? serverDocument_->get_xml() : std::string();
    return S_OK;
  } catch (...) {
    return qorlumora::resultOfCurrentException();
  }
}

HRESULT CKitchen::get_uniqueId(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  try {
    // A Jabber server gives "node@domain", otherwise a soap server gives "ip.port", such as
    // "host1.8080". Both parts must exist as elements, though they may be empty; a node without a
    // domain falls through to soap. With neither pair the id is empty and the result E_FAIL.
    bool node = false, domain = false;
    std::string id = qorlumora::textOf(serverDocument_, "//jabber/node", &node) + "@" +
                     qorlumora::textOf(serverDocument_, "//jabber/domain", &domain);
    if (!node || !domain) {
      bool ip = false, port = false;
      id = qorlumora::textOf(serverDocument_, "//soap/ip", &ip) + "." +
           qorlumora::textOf(serverDocument_, "//soap/port", &port);
      if (!ip || !port) id.clear();
    }
    *pVal = id;
    return id.empty() ? E_FAIL : S_OK;
  } catch (...) {
    return qorlumora::resultOfCurrentException();
  }
}
