/*
 * Passes calls from outside the broker to the shared Jabber client and fires the client's events
 * again to the session's own sinks. Plain calls go through `JabberClient::call`; events come back
 * through the sink made in `FinalConstruct`. `sendElementAndWait` joins the two paths: it records
 * an id and the permitted senders, sends, then sleeps until `elementReceived` stores a matching
 * stanza. The fields those two share are guarded by `wait_`, which must not be held during a call
 * to the client.
 */
#include "broker/qorLumora/jabbersession.h"

#include "runtime/identifiers.h"

#include <algorithm>
#include <chrono>

using qorlumora::JabberClient;

namespace {

std::string attributeOf(const MSXML2::IXMLDOMElementPtr& element, const char* name) {
  _variant_t value = element->getAttribute(name);
  return value.vt == VT_BSTR ? value.bstrVal : std::string();
}

// The sender of a stanza, read from its start tag.
std::string senderOf(const std::string& xml) {
  MSXML2::IXMLDOMDocument2Ptr d = MSXML2::createDOMDocument(true);
  if (d->loadXML(xml) != VARIANT_TRUE || !d->get_documentElement()) return {};
  return attributeOf(d->get_documentElement(), "from");
}

}  // namespace

HRESULT CJabberSession::FinalConstruct() {
  CComObject<CJabberSink>* sink = nullptr;
  HRESULT hr = CComObject<CJabberSink>::CreateInstance(&sink);
  if (FAILED(hr)) return E_FAIL;
  sink_ = sink;
  // Without a client the session still exists; its calls fail.
  sink_->attach(this);
  return S_OK;
}

void CJabberSession::FinalRelease() {
  // The sink holds a plain pointer to this session, so that pointer is cleared before the session
  // goes, whoever else still holds the sink.
  if (sink_) sink_->detach();
  sink_.Release();
}

HRESULT CJabberSession::get_connected(VARIANT_BOOL* pVal) {
  if (!pVal) return E_POINTER;
  return JabberClient::instance().call([&](IJabber* jabber) { return jabber->get_connected(pVal); });
}

HRESULT CJabberSession::get_jid(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  return JabberClient::instance().call([&](IJabber* jabber) { return jabber->get_jid(pVal); });
}

HRESULT CJabberSession::sendElement(BSTR xml, VARIANT idPrefix, BSTR* id) {
  if (!id) return E_POINTER;
  return JabberClient::instance().call(
      [&](IJabber* jabber) { return jabber->sendElement(xml, idPrefix, id); });
}

HRESULT CJabberSession::sendElementAndWait(BSTR xmlIn, BSTR* xmlOut, LONG milliseconds,
                                           VARIANT_BOOL* pVal) {
  if (!xmlOut || !pVal) return E_POINTER;
  *xmlOut = std::string();
  *pVal = VARIANT_FALSE;
  MSXML2::IXMLDOMDocument2Ptr stanza = MSXML2::createDOMDocument(true);
  if (stanza->loadXML(xmlIn) != VARIANT_TRUE || !stanza->get_documentElement()) return E_POINTER;
  MSXML2::IXMLDOMElementPtr root = stanza->get_documentElement();
  // The id is known before the stanza leaves, so no answer is missed.
  std::string id = attributeOf(root, "id");
  if (id.empty()) {
    id = "LMR-" + createGuidString();
    root->setAttribute("id", id);
  }
  {
    // Claims the session's single wait; a second caller gets E_FAIL at once. The empty
    // `awaitedId_` keeps `elementReceived` from matching until the senders are known. The lock is
    // dropped before `get_jid`, which needs the client's thread while that thread may be waiting
    // for `wait_`.
    std::lock_guard<std::mutex> hold(wait_);
    if (waiting_) return E_FAIL;
    waiting_ = true;
    hasAnswer_ = false;
    awaitedId_.clear();
  }
  std::vector<std::string> senders;
  const std::string to = attributeOf(root, "to");
  if (!to.empty()) {
    senders.push_back(qorlumora::bareJid(to));
  } else {
    // Addressed to the account itself: its server or the account answers.
    BSTR jid;
    if (SUCCEEDED(get_jid(&jid))) {
      const std::string bare = qorlumora::bareJid(jid);
      senders.push_back(bare);
      // For the JID node@domain/pc the list gets "node@domain" and "domain". Without an '@' the
      // whole JID is added again, as npos + 1 wraps to 0.
      senders.push_back(bare.substr(bare.find('@') + 1));
    }
    senders.push_back(std::string());
  }
  {
    std::lock_guard<std::mutex> hold(wait_);
    awaitedId_ = id;
    senders_ = senders;
  }
  const std::string text = stanza->get_xml();
  const HRESULT hr = JabberClient::instance().call([&](IJabber* jabber) {
    BSTR given;
    return jabber->sendElement(text, vtMissing, &given);
  });
  // An answer that came during the send has already set `hasAnswer_`, so the wait ends at once. A
  // negative time counts as 0, a single check.
  std::unique_lock<std::mutex> hold(wait_);
  if (SUCCEEDED(hr))
    answered_.wait_for(hold, std::chrono::milliseconds(std::max<LONG>(milliseconds, 0)),
                       [&] { return hasAnswer_; });
  waiting_ = false;
  awaitedId_.clear();
  if (FAILED(hr)) return hr;
  if (hasAnswer_) {
    *xmlOut = reply_;
    *pVal = VARIANT_TRUE;
  }
  // A time-out is S_OK too; only `pVal` tells it from an answer.
  return S_OK;
}

void CJabberSession::sessionStart() { Fire_sessionStart(); }
void CJabberSession::sessionEnd() { Fire_sessionEnd(); }
void CJabberSession::authenticationResult(LONG error, const std::string& description) {
  Fire_authenticationResult(error, description);
}
void CJabberSession::dataSent(const std::string& data) { Fire_dataSent(data); }
void CJabberSession::dataReceived(const std::string& data) { Fire_dataReceived(data); }
void CJabberSession::error(int16_t number, const std::string& description, LONG scode,
                           const std::string& source) {
  Fire_error(number, description, scode, source);
}

void CJabberSession::elementReceived(const std::string& id, const std::string& xmlResponse,
                                     const std::string& xmlRequest) {
  {
    std::lock_guard<std::mutex> hold(wait_);
    // The id is compared first, so only a candidate answer is parsed for its sender. The first
    // match is kept; later ones leave `reply_` alone.
    if (waiting_ && !hasAnswer_ && !awaitedId_.empty() && id == awaitedId_) {
      const std::string sender = qorlumora::bareJid(senderOf(xmlResponse));
      if (std::find(senders_.begin(), senders_.end(), sender) != senders_.end()) {
        reply_ = xmlResponse;
        hasAnswer_ = true;
        answered_.notify_all();
      }
    }
  }
  // Fired with `wait_` released, since a sink that calls `sendElementAndWait` locks it again.
  Fire_elementReceived(id, xmlResponse, xmlRequest);
}
