// Jabber: a small Jabber (XMPP) client over one TCP connection (class
// CJabber, ProgID "Qorp2p.Jabber").
//
// It opens the connection and the XML stream, logs in with the
// "jabber:iq:auth" query, sends raw text or whole elements (filling in an
// empty id attribute on request), cuts the incoming stream into top-level
// elements (CStackSAX) and pairs each reply with the request that carries
// the same id, reporting both through _IJabberEvents.
//
// Apartment-threaded: calls and events run on the creating thread, whose
// message loop must run (the socket's operations complete there).
//
// Beyond the plain protocol:
//  - Every value put into the log-in query and the stream header is XML
//    escaped.
//  - dataSent never carries a password: the content of every "password"
//    element in the reported text is blanked. Sent text is never logged.
//  - A log-in reply of type "error", or holding an error element, reports a
//    non-zero code: the element's legacy "code" when it has one, else the
//    code of its error condition (not-authorized 401, ...), else 500.
//  - Requests are kept for pairing only when they carry an id, and at most
//    kMaxPendingRequests of them (the oldest goes first); a reply, the end
//    of the session (endSession, a close by the server, a refused stream)
//    drops them.
//  - A stream that the splitter refuses (not well-formed, not UTF-8, or a
//    stanza past its size bound) ends the session: the splitter is reset,
//    the connection closed, and the sinks get `error` (Number 0, the reason
//    as description, Scode E_FAIL, Source "Jabber") and then `sessionEnd`.
//  - A synchronous startSession whose attempt fails (refused, host unknown)
//    returns E_FAIL at once instead of waiting out its 5 s; the socket then
//    stays in its error state until endSession, as the control's does.
//  - Elements go out alone (sendElement never sends an XML declaration in
//    mid-stream). A received element is reported as the DOM writes it.
//  - A sink that runs this thread's message loop while it hears an event
//    may do so: text that arrives meanwhile waits until the element in
//    hand has been dispatched.
#pragma once

#include "jabber/qorp2p.h"
#include "jabber/stacksax.h"
#include "jabber/winsock.h"
#include "platform/com/object.h"
#include "platform/com/ocidl.h"
#include "platform/win/kernel.h"
#include "platform/xml/msxml.h"

#include <memory>
#include <string>

class CJabber : public CComObjectRootEx<CComSingleThreadModel>,
                public CComCoClass<CJabber, &CLSID_Jabber>,
                public IObjectWithSiteImpl<CJabber>,
                public IConnectionPointContainerImpl<CJabber>,
                public IDispatchImpl<IJabber, &IID_IJabber, &LIBID_QORP2PLib>,
                public IProvideClassInfo2Impl<&CLSID_Jabber, &DIID__IJabberEvents>,
                public CWinSockListener,
                public CStackSAX,
                public CProxy_IJabberEvents<CJabber> {
 public:
  static constexpr size_t kMaxPendingRequests = 256;
  static constexpr DWORD kConnectTimeout = 5000;

  DECLARE_NOT_AGGREGATABLE(CJabber)

  BEGIN_COM_MAP(CJabber)
  COM_INTERFACE_ENTRY(IJabber)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IObjectWithSite)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  COM_INTERFACE_ENTRY(IProvideClassInfo2)
  COM_INTERFACE_ENTRY(IProvideClassInfo)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CJabber)
  CONNECTION_POINT_ENTRY(DIID__IJabberEvents)
  END_CONNECTION_POINT_MAP()

  CJabber();
  ~CJabber();

  HRESULT FinalConstruct();
  void FinalRelease();

  // IJabber
  HRESULT get_domain(BSTR* value) override;
  HRESULT put_domain(BSTR value) override;
  HRESULT get_node(BSTR* value) override;
  HRESULT put_node(BSTR value) override;
  HRESULT get_resource(BSTR* value) override;
  HRESULT put_resource(BSTR value) override;
  HRESULT startSession(VARIANT_BOOL async) override;
  HRESULT endSession() override;
  HRESULT put_password(BSTR value) override;
  HRESULT sendElement(BSTR xml, VARIANT idPrefix, BSTR* id) override;
  HRESULT get_port(LONG* value) override;
  HRESULT put_port(LONG value) override;
  HRESULT get_jid(BSTR* value) override;
  HRESULT get_autoLogin(VARIANT_BOOL* value) override;
  HRESULT put_autoLogin(VARIANT_BOOL value) override;
  HRESULT authenticate() override;
  HRESULT get_connected(VARIANT_BOOL* value) override;
  HRESULT sendData(BSTR data) override;
  HRESULT get_socketState(int16_t* value) override;

  // CWinSockListener
  void onDataArrival(LONG bytesTotal) override;
  void onConnect() override;
  void onSendComplete() override;
  void onClose() override;
  void onError(int16_t number, const std::string& description, LONG scode,
               const std::string& source, const std::string& helpFile, LONG helpContext,
               VARIANT_BOOL* cancelDisplay) override;

  // The requests waiting for their reply.
  size_t pendingRequestCount() const;

 protected:
  // CStackSAX
  void onDocumentStart() override;
  void onElementStart(const std::string& name, const std::string& startTag) override;
  void onElementEnd(const std::string& name, const std::string& text) override;
  void onParseError(const std::string& reason) override;

 private:
  // The stream was refused: the session ends as a close would end it.
  void streamRefused(const std::string& reason);
  // The element dispatch of a top-level element of the stream.
  void dispatchElement(const std::string& text);
  // Removes and returns the pending request with this id, or null.
  MSXML2::IXMLDOMNodePtr takePendingRequest(const std::string& id);
  void clearPendingRequests();

  std::string domain_;
  LONG port_ = 5222;
  std::string node_;
  std::string resource_;
  std::string password_;
  bool autoLogin_ = true;
  LONG nextId_ = 1;
  std::string sentText_;
  std::unique_ptr<CWinSock> socket_;
  MSXML2::IXMLDOMDocument2Ptr pendingRequests_;
  HANDLE sessionEvent_ = nullptr;
  std::string parseError_;
  // Received text waiting while the splitter is busy with earlier text.
  std::string backlog_;
  bool splitting_ = false;
};

namespace qorp2p {

// The text with the content of every "password" element (any prefix)
// emptied; an element still open at the end is emptied to the end.
std::string blankPasswords(const std::string& text);

// What a log-in reply reports: code 0 and an empty description for
// success; otherwise a non-zero code and a description.
struct LoginResult {
  LONG code = 0;
  std::string description;
};
LoginResult readLoginReply(const MSXML2::IXMLDOMDocument2Ptr& reply);

// The legacy code of a stanza error condition ("not-authorized" 401, ...);
// 0 for a name that is no condition.
LONG errorConditionCode(const std::string& condition);

}  // namespace qorp2p
