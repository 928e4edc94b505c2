#include "broker/qorLumora/waitress.h"

#include "broker/qorLumora/order.h"
#include "broker/qorLumora/roster.h"
#include "querylang/querylang.h"
#include "runtime/files.h"

#include <chrono>
#include <map>
#include <mutex>
#include <utility>

namespace {

std::string attributeText(const MSXML2::IXMLDOMNodePtr& node, const std::string& name) {
  MSXML2::IXMLDOMElementPtr element = node;
  if (!element) return {};
  _variant_t value = element->getAttribute(name);
  return value.vt == VT_BSTR ? value.bstrVal : std::string();
}

// "MERGE.XSL" with its sort key and direction set (empty: the sheet's
// own), loaded and compiled once per process for each pair (the XML layer
// keeps a document's compiled form while the document is not edited); null
// when the resource does not load.
MSXML2::IXMLDOMDocument2Ptr mergeStylesheet(const std::string& field, const std::string& direction) {
  static std::mutex lock;
  static std::map<std::pair<std::string, std::string>, MSXML2::IXMLDOMDocument2Ptr> sheets;
  const auto key = std::make_pair(field, direction);
  {
    std::lock_guard<std::mutex> hold(lock);
    auto found = sheets.find(key);
    if (found != sheets.end()) return found->second;
  }
  MSXML2::IXMLDOMDocument2Ptr stylesheet = MSXML2::createDOMDocument(true);
  if (stylesheet->loadXML(qorlumora::loadResourceText("MERGE.XSL")) != VARIANT_TRUE) return nullptr;
  stylesheet->setProperty("SelectionNamespaces",
                          "xmlns:xsl='http://www.w3.org/1999/XSL/Transform'");
  if (!field.empty())
    stylesheet->selectSingleNode("/*/xsl:variable[@name='sort-key']")->put_text(field);
  if (!direction.empty())
    stylesheet->selectSingleNode("/*/xsl:variable[@name='order']")->put_text(direction);
  std::lock_guard<std::mutex> hold(lock);
  // Sort fields come from requests: a bound on what is kept.
  if (sheets.size() >= 64) sheets.clear();
  return sheets.emplace(key, stylesheet).first->second;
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
  const auto called = std::chrono::steady_clock::now();
  uint64_t ticket = 0;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (state_ != State::Idle) return ComReportError(E_FAIL, "The waitress is serving another order");
    state_ = State::Starting;
    current_ = order;
    ticket = ++taken_;
    reportsWhileStarting_ = 0;
    stopWatch_.start();
  }
  CComPtr<IOrderAdmin> admin = qorlumora::orderAdmin(order);
  if (!admin) {
    endOrder(ticket);
    return ComReportError(E_FAIL, "The order is not an order of the broker");
  }
  MSXML2::IXMLDOMDocument2Ptr request = admin->requestDocument();
  qorlumora::CStageRecord* stages = admin->stages();
  qorlumora::CStageTimer reset(stages, "waitress.reset");
  try {
    admin->responseDocument()->loadXML("<response></response>");
  } catch (...) {
  }
  admin->setStatus(OS_PENDING);
  reset.stop();
  // Held while serving; given back by the step that ends the order.
  GetUnknown()->AddRef();

  ChefMap dropped;
  bool failed = false;
  bool complete = false;
  {
    // A copy: the mutex outlives this waitress when the reference below is the last.
    std::shared_ptr<std::recursive_mutex> reportLock = reportLock_;
    std::lock_guard<std::recursive_mutex> reports(*reportLock);
    int pending = 0;
    {
      std::lock_guard<std::recursive_mutex> hold(lock_);
      HRESULT hr = S_OK;
      try {
        {
          qorlumora::CStageTimer parse(stages, "waitress.parse");
          parseQueryParameter(request);
        }
        qorlumora::CStageTimer start(stages, "waitress.startChefs");
        hr = startChefs(order, request);
      } catch (...) {
        hr = qorlumora::resultOfCurrentException();
      }
      if (FAILED(hr) || (chefs_.empty() && reportsWhileStarting_ == 0)) {
        // Decided under the lock that every report takes: a chef of this
        // order that reports from now on is not found and is dropped.
        failed = true;
        dropped.swap(chefs_);
        admin->setStatus(OS_ERROR);
      } else {
        state_ = State::Serving;
        complete = chefs_.empty();
        pending = complete ? reportsWhileStarting_ - 1 : reportsWhileStarting_;
      }
    }
    if (failed) {
      endOrder(ticket);
    } else {
      // The reports heard while starting, each announced as a report is.
      for (int i = 0; i < pending; ++i) fire(OS_PENDING, order);
      if (complete) {
        completeOrder(order);
        fire(OS_COMPLETE, order);
        stages->flush();
      }
    }
    if (failed || complete) GetUnknown()->Release();
  }
  // Nothing of this waitress is touched from here on when the order ended.
  if (failed) {
    // Outside the locks: a chef that is finishing waits for them in its report.
    for (auto& [key, entry] : dropped) {
      entry.chef->ChefUnadvise(entry.cookie);
      entry.chef->abort();
    }
    return ComReportError(E_FAIL, "The order could not be given to its servers");
  }
  if (complete) return S_OK;

  if (async == VARIANT_FALSE) {
    if (qorlumora::CStageRecord::enabled())
      stages->add("waitress.untilWait", std::chrono::duration<double, std::milli>(
                                            std::chrono::steady_clock::now() - called).count());
    {
      std::unique_lock<std::recursive_mutex> hold(lock_);
      completion_.wait(hold, [this, ticket] { return ended_ >= ticket; });
    }
    stages->addSinceMark("waitress.ended", "waitress.wakeCaller");
    // The whole call as the broker sees it; the rest of the client's wait
    // is the bus. Lands on the order's next line (the response's).
    if (qorlumora::CStageRecord::enabled())
      stages->add("waitress.orderCall", std::chrono::duration<double, std::milli>(
                                            std::chrono::steady_clock::now() - called).count());
  }
  return S_OK;
}

void CWaitress::parseQueryParameter(const MSXML2::IXMLDOMDocument2Ptr& request) {
  if (request->selectSingleNode("/request/command/query")) return;
  MSXML2::IXMLDOMNodePtr parameter =
      request->selectSingleNode("/request/command/parameter[@name='query']");
  // A command without a query (a document request) has nothing to parse.
  if (!parameter) return;
  CParseStatus status;
  MSXML2::IXMLDOMDocument2Ptr tree = parseQuery(status, attributeText(parameter, "value"));
  if (tree && tree->get_documentElement()) parameter->appendChild(tree->get_documentElement());
}

HRESULT CWaitress::startChefs(IOrder* order, const MSXML2::IXMLDOMDocument2Ptr& request) {
  qorlumora::_Module.roster().refresh();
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
  return S_OK;
}

void CWaitress::endOrder(uint64_t ticket) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  state_ = State::Idle;
  current_.Release();
  ended_ = ticket;
  completion_.notify_all();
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
  bool starting = false;
  CComPtr<IOrder> order;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    auto found = chefs_.find(key.p);
    // A chef of an order that failed to start, or of one already done.
    if (found == chefs_.end()) return;
    entry = found->second;
    chefs_.erase(found);
    // Only the start's own thread gets here while starting (it holds the
    // report lock): the start decides what this report means.
    starting = state_ == State::Starting;
    if (starting) ++reportsWhileStarting_;
    last = chefs_.empty();
    order = current_;
  }
  entry.chef->ChefUnadvise(entry.cookie);
  if (!order) return;
  CComPtr<IOrderAdmin> admin = qorlumora::orderAdmin(order);
  qorlumora::CStageRecord* stages = admin ? admin->stages() : nullptr;
  if (stages) stages->addSinceMark("chef.done", "chef.reportToWaitress");
  try {
    qorlumora::CStageTimer timer(stages, "waitress.merge");
    merge(order);
  } catch (...) {
    // A failed merge leaves the servers' own entries; the order goes on.
  }
  if (starting) return;

  if (last) {
    qorlumora::CStageTimer timer(stages, "waitress.complete");
    completeOrder(order);
  }
  {
    qorlumora::CStageTimer timer(stages, "waitress.events");
    fire(last ? OS_COMPLETE : OS_PENDING, order);
  }
  if (last && stages) stages->flush();
  if (last) GetUnknown()->Release();
}

void CWaitress::completeOrder(IOrder* order) {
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
  if (CComPtr<IOrderAdmin> admin = qorlumora::orderAdmin(order))
    if (admin->stages()) admin->stages()->markNow("waitress.ended");
  endOrder(taken_);
}

void CWaitress::fire(tagOrderStatus status, IOrder* order) {
  try {
    Fire_orderStatus(status, static_cast<IDispatch*>(order));
  } catch (...) {
  }
}

void CWaitress::merge(IOrder* order) {
  CComPtr<IOrderAdmin> admin = qorlumora::orderAdmin(order);
  if (!admin) return;
  MSXML2::IXMLDOMDocument2Ptr response = admin->responseDocument();
  // Only the order's own entries count: what a remote server answered sits
  // whole inside its entry and may hold any element, a merged mark too.
  if (response->selectNodes("/*/server[not(@merged)]//command[@name='Search']")->get_length() <= 1) return;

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
  if (direction != "ascending" && direction != "descending") direction.clear();
  MSXML2::IXMLDOMDocument2Ptr stylesheet = mergeStylesheet(field, direction);
  if (!stylesheet) return;

  MSXML2::IXMLDOMDocument2Ptr merged = MSXML2::createDOMDocument(true);
  response->transformNodeToObject(stylesheet, merged);
  MSXML2::IXMLDOMElementPtr result = merged->get_documentElement();
  if (!result) return;
  if (MSXML2::IXMLDOMNodePtr old = response->selectSingleNode("/*/server[@merged]"))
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
