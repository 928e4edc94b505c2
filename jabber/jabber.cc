/*
 * Runs one Jabber client stream over a CWinSock and reports its course as events. startSession
 * connects, onConnect sends the stream header, and onDataArrival feeds incoming text to the
 * CStackSAX splitter, whose callbacks pass each finished child of the stream root to
 * dispatchElement. Requests sent with an id through sendElement wait in pendingRequests_ until an
 * element with that id arrives, and both are then reported together. A sink may end the session or
 * release this object during an event, so the socket callbacks hold a reference to it, and those
 * that go on using the socket check its state again.
 */
#include "jabber/jabber.h"

#include "platform/xml/markup.h"
#include "platform/win/msgloop.h"
#include "runtime/identifiers.h"

#include <glib.h>


namespace {

constexpr char kStreamNamespace[] = "http://etherx.jabber.org/streams";
constexpr char kStanzaErrorNamespace[] = "urn:ietf:params:xml:ns:xmpp-stanzas";
constexpr char kDefaultIdPrefix[] = "QOR";

// The caller's id prefix as text; the default when it is missing, not
// text or empty.
std::string idPrefixOf(const VARIANT& prefix) {
  // VT_ERROR is how COM passes an optional argument that was left out.
  if (prefix.vt == VT_EMPTY || prefix.vt == VT_NULL || prefix.vt == VT_ERROR)
    return kDefaultIdPrefix;
  VARIANT text;
  if (FAILED(VariantChangeType(&text, &prefix, 0, VT_BSTR)) || text.bstrVal.empty())
    return kDefaultIdPrefix;
  return text.bstrVal;
}

// A missing attribute and an empty one both give an empty string; only present tells them apart.
// sendElement depends on that, as an empty id asks for a generated one and a missing id does not.
std::string attributeText(const MSXML2::IXMLDOMElementPtr& element, const char* name,
                          bool* present = nullptr) {
  _variant_t value = element->getAttribute(name);
  if (present) *present = value.vt == VT_BSTR;
  return value.vt == VT_BSTR ? value.bstrVal : std::string();
}

}  // namespace

namespace qorp2p {

// Scans the text instead of parsing it, since sent text may be an unclosed stream header or
// several elements in a row. Both tags of a password element stay and only what is between them is
// dropped, so a password of abc comes out as an empty element.
std::string blankPasswords(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t lt = text.find('<', i);
    if (lt == std::string::npos) break;
    const size_t nameStart = lt + 1;
    size_t nameEnd = text.find_first_of(" \t\r\n/>", nameStart);
    if (nameEnd == std::string::npos) nameEnd = text.size();
    const std::string name = text.substr(nameStart, nameEnd - nameStart);
    const size_t colon = name.find(':');
    // The prefix is ignored, so x:password is blanked too. In a closing tag the slash ends the
    // name at once, which leaves it empty, and the tag is copied like any other.
    const std::string local = colon == std::string::npos ? name : name.substr(colon + 1);
    if (local != "password") {
      out.append(text, i, nameEnd - i);
      i = nameEnd;
      continue;
    }
    const size_t gt = text.find('>', nameEnd);
    if (gt == std::string::npos) break;
    out.append(text, i, gt + 1 - i);
    i = gt + 1;
    if (text[gt - 1] == '/') continue;  // <password/> holds nothing
    const size_t close = text.find("</" + name, i);
    // A password cut off at the end of the text is blanked to the end.
    i = close == std::string::npos ? text.size() : close;
  }
  if (i < text.size()) out.append(text, i, std::string::npos);
  return out;
}

// Gives the older numeric code for an XMPP stanza error condition, for example 401 for
// not-authorized. Several conditions share a code, so the mapping cannot be reversed. An unknown
// or empty condition gives 0, which readLoginReply replaces.
LONG errorConditionCode(const std::string& condition) {
  static const struct {
    const char* name;
    LONG code;
  } kConditions[] = {
      {"bad-request", 400},          {"conflict", 409},
      {"feature-not-implemented", 501}, {"forbidden", 403},
      {"gone", 302},                 {"internal-server-error", 500},
      {"item-not-found", 404},       {"jid-malformed", 400},
      {"not-acceptable", 406},       {"not-allowed", 405},
      {"not-authorized", 401},       {"payment-required", 402},
      {"recipient-unavailable", 404}, {"redirect", 302},
      {"registration-required", 407}, {"remote-server-not-found", 404},
      {"remote-server-timeout", 504}, {"resource-constraint", 500},
      {"service-unavailable", 503},  {"subscription-required", 407},
      {"undefined-condition", 500},  {"unexpected-request", 400},
  };
  for (const auto& c : kConditions)
    if (condition == c.name) return c.code;
  return 0;
}

// The reply counts as an error when it holds an error element or its root has type error. The code
// comes from the first source that gives one: the code attribute, the named condition, then 500.
// An error without a code attribute but with a conflict child gives 409; an empty error element
// gives 500 and undefined-condition.
LoginResult readLoginReply(const MSXML2::IXMLDOMDocument2Ptr& reply) {
  LoginResult result;
  MSXML2::IXMLDOMElementPtr root = reply->get_documentElement();
  // Matches by local name, so the error is found in whatever namespace it comes. The query needs
  // XPath as the document's selection language, which dispatchElement sets.
  MSXML2::IXMLDOMElementPtr error = reply->selectSingleNode("//*[local-name()='error']");
  const bool errorType = root && attributeText(root, "type") == "error";
  if (!error && !errorType) return result;

  std::string condition;
  if (error) {
    // The legacy code: its leading digits.
    const std::string code = attributeText(error, "code");
    // Stops at the first character that is not a digit, so 401x reads as 401. Nine digits at most
    // keep the value below the 32-bit limit.
    for (size_t k = 0; k < code.size() && k < 9 && code[k] >= '0' && code[k] <= '9'; ++k)
      result.code = result.code * 10 + (code[k] - '0');
    result.description = error->get_text();
    // The condition is the child's element name; a text child holds wording for people and is
    // passed over.
    MSXML2::IXMLDOMNodePtr named = error->selectSingleNode(
        std::string("*[namespace-uri()='") + kStanzaErrorNamespace + "' and local-name()!='text']");
    if (named) condition = named->get_baseName();
  }
  if (result.code == 0) result.code = errorConditionCode(condition);
  // An error is never reported as success.
  if (result.code == 0) result.code = 500;
  if (result.description.empty())
    result.description = condition.empty() ? "undefined-condition" : condition;
  return result;
}

}  // namespace qorp2p

CJabber::CJabber() = default;

CJabber::~CJabber() = default;

HRESULT CJabber::FinalConstruct() {
  // Manual reset: once onConnect has set it, it stays set until the next startSession.
  sessionEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!sessionEvent_) return E_FAIL;
  try {
    // The children of the messages root are the requests that still wait for an answer, oldest
    // first.
    pendingRequests_ = MSXML2::createDOMDocument(false);
    pendingRequests_->setProperty("SelectionLanguage", "XPath");
    if (pendingRequests_->loadXML("<messages/>") != VARIANT_TRUE) return E_FAIL;
  } catch (const _com_error& e) {
    return e.Error();
  }
  socket_ = std::make_unique<CWinSock>(this);
  return S_OK;
}

// The session ends while the socket still exists, and the socket is detached from this object
// before it is destroyed. The null checks cover a FinalConstruct that returned early.
void CJabber::FinalRelease() {
  endSession();
  if (socket_) socket_->detach();
  socket_.reset();
  if (sessionEvent_) CloseHandle(sessionEvent_);
  sessionEvent_ = nullptr;
}

HRESULT CJabber::get_domain(BSTR* value) {
  if (!value) return E_POINTER;
  *value = domain_;
  return S_OK;
}

// Used both as the host to connect to and as the to attribute of the stream header.
HRESULT CJabber::put_domain(BSTR value) {
  domain_ = value;
  return S_OK;
}

HRESULT CJabber::get_node(BSTR* value) {
  if (!value) return E_POINTER;
  *value = node_;
  return S_OK;
}

HRESULT CJabber::put_node(BSTR value) {
  node_ = value;
  return S_OK;
}

HRESULT CJabber::get_resource(BSTR* value) {
  if (!value) return E_POINTER;
  *value = resource_;
  return S_OK;
}

HRESULT CJabber::put_resource(BSTR value) {
  resource_ = value;
  return S_OK;
}

// Goes out in authenticate; onSendComplete blanks it in the text it reports.
HRESULT CJabber::put_password(BSTR value) {
  password_ = value;
  return S_OK;
}

HRESULT CJabber::get_port(LONG* value) {
  if (!value) return E_POINTER;
  *value = port_;
  return S_OK;
}

HRESULT CJabber::put_port(LONG value) {
  port_ = value;
  return S_OK;
}

HRESULT CJabber::get_jid(BSTR* value) {
  if (!value) return E_POINTER;
  *value = node_ + "@" + domain_ + "/" + resource_;
  return S_OK;
}

HRESULT CJabber::get_autoLogin(VARIANT_BOOL* value) {
  if (!value) return E_POINTER;
  *value = autoLogin_ ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// Only VARIANT_TRUE, which is -1, switches this on; a plain 1 counts as off.
HRESULT CJabber::put_autoLogin(VARIANT_BOOL value) {
  autoLogin_ = value == VARIANT_TRUE;
  return S_OK;
}

// Tells only the state of the socket: it is already true before the stream is open or the login
// answered.
HRESULT CJabber::get_connected(VARIANT_BOOL* value) {
  if (!value) return E_POINTER;
  *value = socket_->get_State() == CWinSock::sckConnected ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CJabber::get_socketState(int16_t* value) {
  if (!value) return E_POINTER;
  *value = socket_->get_State();
  return S_OK;
}

// Refuses a socket in any state but closed, the error state included, so endSession comes first
// after a failure. With async set it returns once the attempt is under way, and the outcome
// arrives as events. Otherwise it returns when onConnect has set sessionEvent_, or fails on a
// timeout, a quit message or a failed attempt.
HRESULT CJabber::startSession(VARIANT_BOOL async) {
  if (socket_->get_State() != CWinSock::sckClosed) return E_FAIL;
  // A signal left from an earlier connection would end the wait below at once.
  ResetEvent(sessionEvent_);
  HRESULT hr = socket_->Connect(domain_, port_);
  if (FAILED(hr) || async) return hr;

  // Wait for the connection while this thread's messages go on.
  const UINT_PTR timer = SetTimer(nullptr, 0, kConnectTimeout, nullptr);
  hr = S_OK;
  for (;;) {
    if (MsgWaitForMultipleObjects(1, &sessionEvent_, FALSE, INFINITE, QS_ALLINPUT) ==
        WAIT_OBJECT_0)
      break;
    MSG msg;
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      // The timer belongs to no window, so its message is recognised by id; other timers of this
      // thread are dispatched as usual.
      if (msg.message == WM_TIMER && msg.wParam == timer) {
        hr = E_FAIL;
        break;
      }
      if (msg.message == WM_QUIT) {
        // The loop above ours must still see it.
        PostQuitMessage(int(msg.wParam));
        hr = E_FAIL;
        break;
      }
      DispatchMessageW(&msg);
    }
    // A refused or failed attempt is over: no Connect will come.
    if (socket_->get_State() == CWinSock::sckError ||
        socket_->get_State() == CWinSock::sckClosed) {
      hr = E_FAIL;
      break;
    }
  }
  // The loop is left only by break, so the timer is removed on every way out.
  KillTimer(nullptr, timer);
  return hr;
}

// Fires no event of its own, unlike onClose. The splitter is reset because the next session begins
// a new XML document.
HRESULT CJabber::endSession() {
  if (socket_) socket_->Close();
  CStackSAX::reset();
  clearPendingRequests();
  sentText_.clear();
  backlog_.clear();
  return S_OK;
}

// The fixed id login is how dispatchElement recognises the answer. The query goes through
// sendData, not sendElement, so it is not kept among the pending requests with its password.
HRESULT CJabber::authenticate() {
  using MSXML2::escapeXmlText;
  std::string query = "<iq type=\"set\" id=\"login\"><query xmlns=\"jabber:iq:auth\"><username>" +
                      escapeXmlText(node_) + "</username><password>" +
                      escapeXmlText(password_) + "</password>";
  if (!resource_.empty()) query += "<resource>" + escapeXmlText(resource_) + "</resource>";
  query += "</query></iq>";
  sendData(query);
  return S_OK;
}

HRESULT CJabber::sendData(BSTR data) {
  HRESULT hr = socket_->SendData(data);
  if (FAILED(hr)) return hr;
  // Recorded only after the socket has taken the text; onSendComplete reports it.
  sentText_ += data;
  return S_OK;
}

// An id the caller filled in is kept, an empty one is generated, and an element without the
// attribute is sent but not remembered. The id argument is written only when one is generated.
HRESULT CJabber::sendElement(BSTR xml, VARIANT idPrefix, BSTR* id) {
  try {
    MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(false);
    if (document->loadXML(xml) != VARIANT_TRUE) return E_POINTER;
    MSXML2::IXMLDOMElementPtr root = document->get_documentElement();
    if (!root) return E_POINTER;
    bool hasId = false;
    std::string currentId = attributeText(root, "id", &hasId);
    if (hasId && currentId.empty()) {
      // With nextId_ at 7 and no prefix given, the id starts with QOR-7- and ends in a GUID.
      currentId = idPrefixOf(idPrefix) + "-" + std::to_string(nextId_++) + "-" + createGuidString();
      root->setAttribute("id", _variant_t(currentId));
      if (id) *id = currentId;
    }
    // The element alone: a declaration or comment around it has no place
    // in the middle of a stream.
    HRESULT hr = sendData(root->get_xml());
    if (FAILED(hr)) return hr;
    // Only a request with an id can be answered.
    if (!currentId.empty()) {
      MSXML2::IXMLDOMElementPtr pending = pendingRequests_->get_documentElement();
      pending->appendChild(root);
      // New requests are appended, so the first child is the oldest and goes first. An answer to a
      // dropped request is still reported, with an empty request text.
      while (pendingRequestCount() > kMaxPendingRequests)
        pending->removeChild(pending->get_firstChild());
    }
    return S_OK;
  } catch (const _com_error& e) {
    return e.Error();
  }
}

size_t CJabber::pendingRequestCount() const {
  MSXML2::IXMLDOMElementPtr pending = pendingRequests_->get_documentElement();
  size_t n = 0;
  for (MSXML2::IXMLDOMNodePtr node = pending->get_firstChild(); node; node = node->get_nextSibling())
    ++n;
  return n;
}

// Removes what it finds, so a second element with the same id is reported without a request. If
// two requests share an id, the older one is taken first. Null when none matches.
MSXML2::IXMLDOMNodePtr CJabber::takePendingRequest(const std::string& id) {
  MSXML2::IXMLDOMElementPtr pending = pendingRequests_->get_documentElement();
  // Compared as text: an id is never part of an expression.
  for (MSXML2::IXMLDOMNodePtr node = pending->get_firstChild(); node; node = node->get_nextSibling()) {
    MSXML2::IXMLDOMElementPtr element = node;
    if (element && attributeText(element, "id") == id) return pending->removeChild(node);
  }
  return nullptr;
}

// Loading a bare root drops all the children at once. A failure is swallowed so that the end of
// the session goes on.
void CJabber::clearPendingRequests() {
  try {
    pendingRequests_->loadXML("<messages/>");
  } catch (const _com_error&) {
  }
}

void CJabber::onConnect() {
  CComPtr<IUnknown> self(GetUnknown());
  // Set before the event is fired, so a waiting startSession is released whatever the sinks do.
  SetEvent(sessionEvent_);
  Fire_sessionStart();
  // A sink may have ended the session, and then no header may be sent.
  if (socket_->get_State() != CWinSock::sckConnected) return;
  // The stream element is left open on purpose of the protocol: the whole session is one XML
  // document, and the elements sent later are its children.
  sendData(std::string("<?xml version=\"1.0\" ?><stream:stream to=\"") +
           MSXML2::escapeXmlAttribute(domain_) + "\" xmlns=\"jabber:client\" xmlns:stream=\"" +
           kStreamNamespace + "\">");
}

void CJabber::onSendComplete() {
  if (sentText_.empty()) return;
  CComPtr<IUnknown> self(GetUnknown());
  // Several sends may be reported as one text. It is copied and cleared before the event, so what
  // a sink sends meanwhile collects for the next report.
  const std::string reported = qorp2p::blankPasswords(sentText_);
  sentText_.clear();
  Fire_dataSent(reported);
}

void CJabber::onDataArrival(LONG) {
  CComPtr<IUnknown> self(GetUnknown());
  std::string text;
  socket_->GetData(&text);
  if (text.empty()) return;
  if (!g_utf8_validate(text.data(), gssize(text.size()), nullptr)) {
    streamRefused("text that is not UTF-8");
    return;
  }
  Fire_dataReceived(text);
  // A sink may have ended the session meanwhile.
  if (socket_->get_State() != CWinSock::sckConnected) return;
  backlog_ += text;
  // A sink that runs this thread's loop while it hears an element lets the
  // next read in here; the splitter is still busy, so that text waits.
  if (splitting_) return;
  // Suppose a sink runs the message loop while element A is handled and B arrives: the inner call
  // appends B to backlog_ and returns, and the loop here feeds B once A is done. Feeding B at once
  // would re-enter a splitter that is halfway through A.
  splitting_ = true;
  while (!backlog_.empty() && socket_->get_State() == CWinSock::sckConnected) {
    const std::string next = std::move(backlog_);
    backlog_.clear();
    try {
      feed(next);
    } catch (const CStackSAX::ParseError&) {
      // onParseError has stored the reason by the time the exception gets here, if the splitter
      // gave one.
      streamRefused(parseError_.empty() ? "parse error" : parseError_);
    } catch (...) {
      streamRefused("parse error");
    }
  }
  splitting_ = false;
}

// Everything is closed and emptied before the events, so the sinks see a session that is already
// over. The caller, onDataArrival, holds the reference that keeps this object alive through them.
void CJabber::streamRefused(const std::string& reason) {
  socket_->Close();
  CStackSAX::reset();
  clearPendingRequests();
  sentText_.clear();
  backlog_.clear();
  Fire_error(0, reason, E_FAIL, "Jabber");
  Fire_sessionEnd();
}

// The stream ended without a fault of its own, so sessionEnd is fired and no error.
void CJabber::onClose() {
  CComPtr<IUnknown> self(GetUnknown());
  socket_->Close();
  CStackSAX::reset();
  clearPendingRequests();
  backlog_.clear();
  Fire_sessionEnd();
}

// Only passes the error on; it neither closes the socket nor fires sessionEnd. Setting
// cancelDisplay tells the socket that the error needs no message of its own.
void CJabber::onError(int16_t number, const std::string& description, LONG scode,
                      const std::string& source, const std::string&, LONG,
                      VARIANT_BOOL* cancelDisplay) {
  CComPtr<IUnknown> self(GetUnknown());
  Fire_error(number, description, scode, source);
  if (cancelDisplay) *cancelDisplay = VARIANT_TRUE;
}

// Waits for the start of the peer's document, so the login follows the stream header that
// onConnect sent.
void CJabber::onDocumentStart() {
  if (autoLogin_) authenticate();
}

void CJabber::onElementStart(const std::string&, const std::string&) {
  // Depth 1 is the stream root and depth 2 its direct children. Each child is later loaded as a
  // document by itself, where a prefix declared only on the root would be unknown.
  if (depth() == 2) copyNamespaceDeclarations();
}

void CJabber::onElementEnd(const std::string&, const std::string& text) {
  // The ended element no longer counts here, so depth 1 means that a direct child of the root is
  // complete.
  if (depth() != 1) return;
  // Keeps the root from gathering the text of every element over a long session.
  top().content.clear();
  try {
    dispatchElement(text);
  } catch (const _com_error&) {
    // A failure while handling one element is not the stream's fault.
  }
}

void CJabber::onParseError(const std::string& reason) { parseError_ = reason; }

// Text that does not load as a document is dropped without an event. A login reply is reported
// twice, first as an ordinary element and then as an authentication result.
void CJabber::dispatchElement(const std::string& text) {
  MSXML2::IXMLDOMDocument2Ptr response = MSXML2::createDOMDocument(false);
  response->setProperty("SelectionLanguage", "XPath");
  if (response->loadXML(text) != VARIANT_TRUE) return;
  MSXML2::IXMLDOMElementPtr root = response->get_documentElement();
  bool hasId = false;
  const std::string id = attributeText(root, "id", &hasId);
  std::string request;
  if (hasId && !id.empty()) {
    if (MSXML2::IXMLDOMNodePtr node = takePendingRequest(id)) request = node->get_xml();
  }
  Fire_elementReceived(id, response->get_xml(), request);
  if (id == "login") {
    const qorp2p::LoginResult result = qorp2p::readLoginReply(response);
    Fire_authenticationResult(result.code, result.description);
  }
}
