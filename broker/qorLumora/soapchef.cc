/*
 * Sends one order to a server as a SOAP post and turns the outcome into a status and a content
 * node for the order. Cook claims the order, opens the request, builds and wraps the shuttle
 * request and sends it; the sink passes state changes to onReadyStateChange, which finishes the
 * chef once the exchange is completed. The order, the finished flag, the request and the sink are
 * shared between threads under `completion_`. That lock is released before a sink's `guard` is
 * taken, because a state change takes them the other way round.
 */
#include "broker/qorLumora/soapchef.h"

#include "broker/qorLumora/order.h"
#include "broker/qorLumora/shuttle.h"

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

constexpr const char kSoapNamespace[] =
    "xmlns:SOAP-ENV='http://schemas.xmlsoap.org/soap/envelope/'";

// Both settings are atomic because they can be changed while chefs on other threads read them. A
// new time limit reaches only requests prepared afterwards.
std::atomic<long long> retryDelayMs{2000};
std::atomic<long> timeLimitMs{MSXML2::IXMLHTTPRequest::kDefaultTotalTimeout};

std::string textOf(const MSXML2::IXMLDOMNodePtr& root, const std::string& xpath) {
  MSXML2::IXMLDOMNodePtr node = root->selectSingleNode(xpath);
  return node ? node->get_text() : std::string();
}

// The text is set as a node's text, not parsed, so characters such as "<" in it cannot change the
// structure. With a null parent the element is created but left unattached.
MSXML2::IXMLDOMElementPtr newElement(const MSXML2::IXMLDOMDocumentPtr& document,
                                     const MSXML2::IXMLDOMNodePtr& parent, const std::string& name,
                                     const std::string& text) {
  MSXML2::IXMLDOMElementPtr element = document->createElement(name);
  element->put_text(text);
  if (parent) parent->appendChild(element);
  return element;
}

}  // namespace

namespace qorlumora {

// The text must be well-formed XML; otherwise this throws E_FAIL.
MSXML2::IXMLDOMElementPtr textElement(const std::string& xml) {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  if (document->loadXML(xml) != VARIANT_TRUE) _com_issue_error(E_FAIL);
  return document->get_documentElement();
}

// Built node by node: explanations and reasons may hold markup characters.
MSXML2::IXMLDOMElementPtr comResponse(HRESULT hr, const std::string& explanation) {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  MSXML2::IXMLDOMElementPtr root = document->createElement("COM-Response");
  document->appendChild(root);
  newElement(document, root, "hresult", hresultText(hr));
  newElement(document, root, "explanation", explanation);
  return root;
}

MSXML2::IXMLDOMElementPtr xmlResponse(const MSXML2::IXMLDOMParseErrorPtr& error) {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  MSXML2::IXMLDOMElementPtr root = document->createElement("XML-Response");
  document->appendChild(root);
  // Room for "0x", eight digits and the terminating zero, 11 characters in all; an error code of
  // 31 gives "0x0000001f".
  char code[16];
  std::snprintf(code, sizeof code, "0x%08x", unsigned(error->get_errorCode()));
  newElement(document, root, "error", code);
  newElement(document, root, "explanation", error->get_reason());
  newElement(document, root, "line", std::to_string(error->get_line()));
  newElement(document, root, "linepos", std::to_string(error->get_linepos()));
  newElement(document, root, "filepos", std::to_string(error->get_filepos()));
  return root;
}

void registerSoapChef() {
  registerChefClass<CSoapChef>(ChefKind::Soap);
}

}  // namespace qorlumora

// Receives the exchange's ready-state changes. `guard` keeps a change and
// the chef's letting go apart; while an exchange runs, `holder` keeps the
// chef alive for the answer.
struct CSoapChef::CRequestSink {
  // Recursive because onReadyStateChange, called with the guard held, locks it again to let go of
  // the chef.
  std::recursive_mutex guard;
  CSoapChef* chef = nullptr;
  CComPtr<IChef> holder;

  void onreadystatechange() {
    std::lock_guard<std::recursive_mutex> hold(guard);
    // Cleared once the chef has finished or detached, so a late change is dropped here.
    if (!chef) return;
    CComPtr<IChef> keep = holder;  // the chef may let go of the sink inside
    chef->onReadyStateChange();
  }
};

void CSoapChef::setRetryDelay(std::chrono::milliseconds delay) { retryDelayMs = delay.count(); }

std::chrono::milliseconds CSoapChef::retryDelay() {
  return std::chrono::milliseconds(retryDelayMs.load());
}

void CSoapChef::setTimeLimit(std::chrono::milliseconds limit) { timeLimitMs = long(limit.count()); }

// The request is stopped before the base class cleans up, so no state change can reach a chef that
// is being taken apart.
void CSoapChef::FinalRelease() {
  detachRequest(true);
  CChefCore::FinalRelease();
}

HRESULT CSoapChef::Cook(IOrder* order, VARIANT_BOOL async) {
  if (!order) return E_POINTER;
  {
    std::lock_guard<std::recursive_mutex> hold(completion_);
    // A chef cooks once: a finished chef could never report again.
    if (order_ || finished_) return E_FAIL;
    order_ = order;
  }
  const bool isAsync = async != VARIANT_FALSE;
  MSXML2::IXMLDOMDocument2Ptr envelope;
  try {
    // The request is opened before the document is built, so a failure in either step has to undo
    // it through detachRequest in the handlers below.
    prepareRequest(isAsync);
    MSXML2::IXMLDOMDocument2Ptr shuttle =
        qorlumora::buildShuttleRequest(serverDocument_, order, getCommandProtocol());
    MSXML2::IXMLDOMDocument2Ptr stylesheet = MSXML2::createDOMDocument(true);
    if (stylesheet->loadXML(qorlumora::loadResourceText("ENVELOPE.XSL")) != VARIANT_TRUE)
      _com_issue_errorex(E_FAIL, "The envelope stylesheet cannot be read");
    envelope = MSXML2::createDOMDocument(true);
    shuttle->transformNodeToObject(stylesheet, envelope);
    dumpToDebugFolder(qorlumora::withoutPasswords(envelope));
  } catch (const _com_error& error) {
    failCook(error);
    detachRequest(true);
    return ComReportError(error.Error(), qorlumora::explanationOf(error));
  } catch (...) {
    const HRESULT hr = qorlumora::resultOfCurrentException();
    failCook(_com_error(hr));
    detachRequest(true);
    return hr;
  }

  // The answer may come before the send returns: "In Progress" is written
  // first, and the answer's entry replaces it.
  if (isAsync) {
    // Checking and writing under one lock keeps this entry from overwriting the result of an abort
    // that came first. A failed write is ignored, as the entry only shows progress.
    std::lock_guard<std::recursive_mutex> hold(completion_);
    try {
      if (!finished_) writeServerEntry("In Progress", nullptr);
    } catch (...) {
    }
  }
  MSXML2::IXMLHTTPRequestPtr request;
  {
    // The local pointer keeps the request alive through the send, which runs without the lock so
    // that an answer or an abort on another thread can take it.
    std::lock_guard<std::recursive_mutex> hold(completion_);
    request = request_;
  }
  try {
    if (!request) _com_issue_errorex(E_POINTER, "No HTTP request was prepared");
    request->send(MSXML2::IXMLDOMNodePtr(envelope));
  } catch (const _com_error& error) {
    // A failed exchange reports through the ready state; a send that
    // never started one ends the chef as a failed cook.
    bool ended = false;
    try {
      // Ready state 4 means completed: the sink has heard of the failure, so Cook returns S_OK and
      // the server entry tells the outcome. If the state cannot be read, the send counts as never
      // started.
      ended = request && request->get_readyState() == 4;
    } catch (...) {
    }
    if (!ended) {
      failCook(error);
      detachRequest(true);
      return ComReportError(error.Error(), qorlumora::explanationOf(error));
    }
  }
  return S_OK;
}

HRESULT CSoapChef::abort() {
  // Canceling comes first, so the order is marked canceled before stopping the exchange can
  // produce an outcome of its own.
  const HRESULT hr = CChefCore::abort();
  MSXML2::IXMLHTTPRequestPtr request;
  {
    std::lock_guard<std::recursive_mutex> hold(completion_);
    request = request_;
  }
  if (!request) return FAILED(hr) ? hr : E_POINTER;
  // The request object stays in `request_`, so a repeated abort returns the base class's result
  // instead of E_POINTER.
  detachRequest(false);
  return hr;
}

void CSoapChef::finishOrder(bool canceled) {
  std::string status;
  MSXML2::IXMLDOMNodePtr content;
  try {
    if (canceled) {
      status = "Canceled";
      content = qorlumora::textElement("<User-Response>Canceled</User-Response>");
    } else {
      const std::string text = request_ ? request_->get_responseText() : std::string();
      long code = 0;
      std::string explanation;
      if (request_) {
        code = request_->get_status();
        explanation = request_->get_statusText();
      }
      MSXML2::IXMLDOMDocument2Ptr answer = MSXML2::createDOMDocument(true);
      answer->setProperty("SelectionLanguage", "XPath");
      const bool parsed = answer->loadXML(text) == VARIANT_TRUE;
      // Binds the SOAP-ENV prefix for the fault query below. It stands for the namespace, so the
      // answer may use another prefix for it.
      if (parsed) answer->setProperty("SelectionNamespaces", kSoapNamespace);
      // What came of an exchange that broke off is only the part of an
      // answer that arrived before it: its parse error would hide why.
      const bool brokeOff = MSXML2::isTransportFailure(code);
      // The order of the cases decides. A `shuttle-response` wins whatever the HTTP status is;
      // text that does not parse comes next, then a fault. The rest becomes "HTTP Error", for
      // example a 404 with an empty body, or well-formed XML that holds neither element.
      if (parsed && (content = answer->selectSingleNode("//*[local-name() = 'shuttle-response']"))) {
        status = "Complete";
      } else if (!parsed && !text.empty() && !brokeOff) {
        status = "XML Error";
        content = qorlumora::xmlResponse(answer->get_parseError());
      } else if (parsed && !brokeOff && (content = answer->selectSingleNode("//SOAP-ENV:Fault"))) {
        status = "SOAP Error";
      } else {
        status = "HTTP Error";
        MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
        MSXML2::IXMLDOMElementPtr root = document->createElement("HTTP-Response");
        document->appendChild(root);
        newElement(document, root, "status", std::to_string(code));
        newElement(document, root, "explanation", explanation);
        content = root;
      }
    }
  } catch (const _com_error& error) {
    // Reading the answer can itself fail. The error then becomes the content, and if even that
    // cannot be built the order still ends, with the status alone.
    status = "COM Error";
    try {
      content = qorlumora::comResponse(error.Error(), qorlumora::explanationOf(error));
    } catch (...) {
      content = nullptr;
    }
  } catch (...) {
    status = "COM Error";
    content = nullptr;
  }
  endOrder(status, content);
}

void CSoapChef::prepareRequest(bool async) {
  const std::string method = textOf(serverDocument_, "//soap/method");
  // The pieces are joined as they stand: the path has to bring its own leading slash, and a
  // missing element leaves its place empty.
  const std::string url = textOf(serverDocument_, "//soap/protocol") + "://" +
                          textOf(serverDocument_, "//soap/ip") + ":" +
                          textOf(serverDocument_, "//soap/port") +
                          textOf(serverDocument_, "//soap/path");
  // If the first attempt fails, the half-made request is dropped, the calling thread sleeps for
  // the delay, 2000 ms by default, and a new one is tried. A second failure is rethrown at once,
  // without another pause.
  for (int attempt = 1;; ++attempt) {
    try {
      createRequest();
      MSXML2::IXMLHTTPRequestPtr request;
      std::shared_ptr<CRequestSink> sink;
      {
        std::lock_guard<std::recursive_mutex> hold(completion_);
        request = request_;
        sink = sink_;
      }
      // The callback shares ownership of the sink, not of the chef directly, so a change arriving
      // after a detach still finds a live object to ask.
      request->put_onreadystatechange([sink] { sink->onreadystatechange(); });
      request->setResponseLimits(timeLimitMs.load(), qorlumora::kSoapAnswerBytes);
      request->open(method, url, _variant_t(async));
      // XMLHTTP takes request headers only after open.
      request->setRequestHeader("SOAPAction", "");
      return;
    } catch (...) {
      detachRequest(true);
      if (attempt >= 2) throw;
      std::this_thread::sleep_for(retryDelay());
    }
  }
}

// The sink's `holder` adds a reference to the chef, which in turn owns the sink. This cycle keeps
// the chef alive during the exchange and lasts until detachRequest or onReadyStateChange clears
// `holder`. Request and sink are stored under one lock so that they are seen as a pair.
void CSoapChef::createRequest() {
  MSXML2::IXMLHTTPRequestPtr request = MSXML2::createXMLHTTPRequest();
  auto sink = std::make_shared<CRequestSink>();
  sink->chef = this;
  sink->holder = static_cast<IChef*>(this);
  std::lock_guard<std::recursive_mutex> hold(completion_);
  request_ = request;
  sink_ = sink;
}

void CSoapChef::detachRequest(bool release) {
  std::shared_ptr<CRequestSink> sink;
  MSXML2::IXMLHTTPRequestPtr request;
  {
    std::lock_guard<std::recursive_mutex> hold(completion_);
    // Taking the sink out means a second call finds none and only aborts the request again.
    sink.swap(sink_);
    request = request_;
    if (release) request_ = nullptr;
  }
  // The sink's reference to this chef is let go last: it may be the last.
  CComPtr<IChef> keep;
  if (sink) {
    // Waits for a state change running on another thread. Once `chef` is null, changes caused by
    // the abort below no longer reach this object.
    std::lock_guard<std::recursive_mutex> hold(sink->guard);
    sink->chef = nullptr;
    keep.Attach(sink->holder.Detach());
  }
  if (request) {
    try {
      request->abort();
    } catch (...) {
    }
  }
}

void CSoapChef::onReadyStateChange() {
  MSXML2::IXMLHTTPRequestPtr request;
  {
    std::lock_guard<std::recursive_mutex> hold(completion_);
    request = request_;
  }
  // The states before completion carry nothing to report.
  if (!request || request->get_readyState() != 4) return;
  // Finishing may drop the other references to this chef, and its members are still used below.
  CComPtr<IChef> keep(static_cast<IChef*>(this));
  finishOnce(false);
  // The exchange is over: the sink lets go of the chef.
  std::shared_ptr<CRequestSink> sink;
  {
    std::lock_guard<std::recursive_mutex> hold(completion_);
    sink = sink_;
  }
  if (sink) {
    std::lock_guard<std::recursive_mutex> hold(sink->guard);
    sink->chef = nullptr;
    sink->holder.Release();
  }
}

// Ends the chef without a report, since Cook's return value tells the caller. An entry that cannot
// be written is ignored, so the chef is still marked finished and the order released; a later Cook
// then gets E_FAIL.
void CSoapChef::failCook(const _com_error& error) {
  std::lock_guard<std::recursive_mutex> hold(completion_);
  try {
    if (order_ && !finished_)
      writeServerEntry("COM Error",
                       qorlumora::comResponse(error.Error(), qorlumora::explanationOf(error)));
  } catch (...) {
  }
  finished_ = true;
  order_.Release();
}
