#include "broker/qorLumora/waitress.h"

#include "broker/qorLumora/order.h"
#include "broker/qorLumora/roster.h"
#include "querylang/querylang.h"
#include "runtime/files.h"

namespace {

std::string attributeText(const MSXML2::IXMLDOMNodePtr& node, const std::string& name) {
  MSXML2::IXMLDOMElementPtr element = node;
  if (!element) return {};
  _variant_t value = element->getAttribute(name);
  return value.vt == VT_BSTR ? value.bstrVal : std::string();
}

}  // namespace

HRESULT CWaitress::FinalConstruct() {
  reportLock_ = std::make_shared<std::recursive_mutex>();
  CComObject<CRoster>* roster = nullptr;
  HRESULT hr = CComObject<CRoster>::CreateInstance(&roster);
  if (FAILED(hr)) return hr;
  roster_ = roster;
  CComObject<qorlumora::CChefSink>* sink = nullptr;
  hr = CComObject<qorlumora::CChefSink>::CreateInstance(&sink);
  if (FAILED(hr)) return hr;
  sink_ = sink;
  sink->setMutex(reportLock_);
  sink->setListener(this);
  return S_OK;
}

void CWaitress::FinalRelease() {
  std::lock_guard<std::recursive_mutex> hold(*reportLock_);
  if (sink_) sink_->setListener(nullptr);
  sink_.Release();
  roster_.Release();
}

CComPtr<IUnknown> CWaitress::identity(IUnknown* object) {
  CComPtr<IUnknown> unknown;
  if (object) object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown.p));
  return unknown;
}

HRESULT CWaitress::order(IOrder* order, VARIANT_BOOL async) {
  if (!order) return E_POINTER;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (current_) return ComReportError(E_FAIL, "The waitress is serving another order");
    current_ = order;
    stopWatch_.start();
  }
  CComPtr<IOrderAdmin> admin = qorlumora::orderAdmin(order);
  if (!admin) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    current_.Release();
    return ComReportError(E_FAIL, "The order is not an order of the broker");
  }
  MSXML2::IXMLDOMDocument2Ptr request = admin->requestDocument();
  try {
    admin->responseDocument()->loadXML("<response></response>");
  } catch (...) {
  }
  admin->setStatus(OS_PENDING);
  // Held while serving; given back on failure or by the last report.
  GetUnknown()->AddRef();
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    waiting_ = async == VARIANT_FALSE;
    completed_ = false;
  }

  HRESULT hr = S_OK;
  try {
    if (!parseQueryParameter(request)) hr = E_FAIL;
  } catch (...) {
    hr = qorlumora::resultOfCurrentException();
  }
  if (SUCCEEDED(hr)) hr = startChefs(order, request);
  if (FAILED(hr)) return failOrder(order);

  std::unique_lock<std::recursive_mutex> hold(lock_);
  if (waiting_) {
    completion_.wait(hold, [this] { return completed_; });
    waiting_ = false;
  }
  return S_OK;
}

bool CWaitress::parseQueryParameter(const MSXML2::IXMLDOMDocument2Ptr& request) {
  if (request->selectSingleNode("/request/command/query")) return true;
  MSXML2::IXMLDOMNodePtr parameter =
      request->selectSingleNode("/request/command/parameter[@name='query']");
  // A command without a query (a document request) has nothing to parse.
  if (!parameter) return true;
  CParseStatus status;
  MSXML2::IXMLDOMDocument2Ptr tree = parseQuery(status, attributeText(parameter, "value"));
  if (!status.ok) return false;
  if (tree && tree->get_documentElement()) parameter->appendChild(tree->get_documentElement());
  return true;
}

HRESULT CWaitress::startChefs(IOrder* order, const MSXML2::IXMLDOMDocument2Ptr& request) {
  MSXML2::IXMLDOMNodeListPtr names = request->selectNodes("/request/servers/name");
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (long i = 0; i < names->get_length(); ++i) {
    CComPtr<IKitchen> kitchen;
    HRESULT hr = roster_->Item(_variant_t(names->get_item(i)->get_text()), &kitchen);
    if (FAILED(hr)) return hr;
    CComPtr<IChef> chef;
    hr = kitchen->createChef(&chef);
    if (FAILED(hr)) return hr;
    LONG cookie = 0;
    hr = chef->ChefAdvise(static_cast<IChefEvents*>(sink_.p), &cookie);
    if (FAILED(hr)) return hr;
    IUnknown* key = identity(chef).p;
    chefs_[key] = ChefEntry{chef, cookie};
    if (FAILED(chef->Cook(order, VARIANT_TRUE))) {
      chef->ChefUnadvise(cookie);
      chefs_.erase(key);
    }
  }
  return chefs_.empty() ? E_FAIL : S_OK;
}

HRESULT CWaitress::failOrder(IOrder* order) {
  ChefMap started;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    started.swap(chefs_);
  }
  // Outside the lock: a chef that is finishing waits for it in its report.
  for (auto& [key, entry] : started) {
    entry.chef->ChefUnadvise(entry.cookie);
    entry.chef->abort();
  }
  if (CComPtr<IOrderAdmin> admin = qorlumora::orderAdmin(order)) admin->setStatus(OS_ERROR);
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    waiting_ = false;
    current_.Release();
  }
  GetUnknown()->Release();
  return ComReportError(E_FAIL, "The order could not be given to its servers");
}

HRESULT CWaitress::abort(BSTR server) {
  ChefMap chefs;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    chefs = chefs_;
  }
  for (auto& [key, entry] : chefs) {
    if (server.empty()) {
      entry.chef->abort();
      continue;
    }
    BSTR name;
    if (SUCCEEDED(entry.chef->get_serverName(&name)) && name == server) {
      entry.chef->abort();
      break;
    }
  }
  return S_OK;
}

void CWaitress::chefDone(IChef* chef) {
  CComPtr<IUnknown> key = identity(chef);
  ChefEntry entry;
  bool last = false;
  CComPtr<IOrder> order;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    auto found = chefs_.find(key.p);
    // A chef of an order that failed to start, or of one already done.
    if (found == chefs_.end()) return;
    entry = found->second;
    chefs_.erase(found);
    last = chefs_.empty();
    order = current_;
  }
  entry.chef->ChefUnadvise(entry.cookie);
  if (!order) return;
  try {
    merge(order);
  } catch (...) {
    // A failed merge leaves the servers' own entries; the order goes on.
  }

  if (last) {
    if (CComPtr<IOrderAdmin> admin = qorlumora::orderAdmin(order)) {
      admin->setStatus(OS_COMPLETE);
      const std::string folder = qorlumora::debugFolder();
      if (!folder.empty()) {
        const std::string path = createUniqueTempPath(folder, std::string("ord"), std::string("xml"));
        if (!path.empty()) admin->save(path);
      }
    }
    std::lock_guard<std::recursive_mutex> hold(lock_);
    stopWatch_.finish();
    writeTimingLine(order);
    current_.Release();
    completed_ = true;
    completion_.notify_all();
  }

  try {
    Fire_orderStatus(last ? OS_COMPLETE : OS_PENDING, static_cast<IDispatch*>(order.p));
  } catch (...) {
  }
  if (last) GetUnknown()->Release();
}

void CWaitress::merge(IOrder* order) {
  CComPtr<IOrderAdmin> admin = qorlumora::orderAdmin(order);
  if (!admin) return;
  MSXML2::IXMLDOMDocument2Ptr response = admin->responseDocument();
  if (response->selectNodes("//command[@name='Search']")->get_length() <= 1) return;

  MSXML2::IXMLDOMDocument2Ptr stylesheet = MSXML2::createDOMDocument(true);
  if (stylesheet->loadXML(qorlumora::loadResourceText("MERGE.XSL")) != VARIANT_TRUE) return;
  stylesheet->setProperty("SelectionNamespaces",
                          "xmlns:xsl='http://www.w3.org/1999/XSL/Transform'");
  // The request's own sort steers the merge; without one, newest first.
  MSXML2::IXMLDOMDocument2Ptr request = admin->requestDocument();
  std::string field = attributeText(
      request->selectSingleNode("/request/command[@name='Search']/parameter[@name='sort-field']"),
      "value");
  std::string direction = attributeText(
      request->selectSingleNode("/request/command[@name='Search']/parameter[@name='sort-order']"),
      "value");
  if (MSXML2::IXMLDOMNodePtr sort =
          request->selectSingleNode("/request/command[@name='Search']/order/sort")) {
    if (field.empty()) field = attributeText(sort, "field");
    if (direction.empty()) direction = attributeText(sort, "order");
  }
  if (!field.empty())
    stylesheet->selectSingleNode("/*/xsl:variable[@name='sort-key']")->put_text(field);
  if (direction == "ascending" || direction == "descending")
    stylesheet->selectSingleNode("/*/xsl:variable[@name='order']")->put_text(direction);

  MSXML2::IXMLDOMDocument2Ptr merged = MSXML2::createDOMDocument(true);
  response->transformNodeToObject(stylesheet, merged);
  MSXML2::IXMLDOMElementPtr result = merged->get_documentElement();
  if (!result) return;
  if (MSXML2::IXMLDOMNodePtr old = response->selectSingleNode("//server[@merged]"))
    old->get_parentNode()->replaceChild(result, old);
  else
    response->get_documentElement()->appendChild(result);
}

void CWaitress::writeTimingLine(IOrder* order) {
  std::string query = "*";
  if (CComPtr<IOrderAdmin> admin = qorlumora::orderAdmin(order)) {
    if (MSXML2::IXMLDOMNodePtr raw =
            admin->requestDocument()->selectSingleNode("/request/command/order/query/@raw-query"))
      query = raw->get_text();
  }
  qorlumora::_Module.writeTiming(std::to_string(stopWatch_.elapsed(0, 1)) + "," + query + "\n");
}
