// The Jabber session (class `JabberSession`): gives programs outside the
// broker the broker's Jabber client (jabberchef.h): whether it is
// connected, its JID, sending stanzas, sending one and waiting for its
// answer, and every event of the client, fired again to the session's own
// sinks (_IJabberEvents). Without a client every call fails with
// E_POINTER.
//
// `sendElementAndWait` gives the stanza an id of its own before sending
// (unless it carries one), so an answer that comes before the send returns
// is not missed, and takes as the answer only a stanza with that id from
// the bare JID the stanza went to (from the account itself or its server
// when it names no addressee). One wait at a time per session.
#pragma once

#include "broker/qorLumora/jabberchef.h"

#include <condition_variable>

class CJabberSession : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CJabberSession, &CLSID_JabberSession>,
                       public IConnectionPointContainerImpl<CJabberSession>,
                       public IDispatchImpl<IJabberSession>,
                       public CProxy_IJabberEvents<CJabberSession>,
                       public qorlumora::CJabberListener {
 public:
  BEGIN_COM_MAP(CJabberSession)
  COM_INTERFACE_ENTRY(IJabberSession)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CJabberSession)
  CONNECTION_POINT_ENTRY(DIID__IJabberEvents)
  END_CONNECTION_POINT_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT get_connected(VARIANT_BOOL* pVal) override;
  HRESULT get_jid(BSTR* pVal) override;
  HRESULT sendElement(BSTR xml, VARIANT idPrefix, BSTR* id) override;
  HRESULT sendElementAndWait(BSTR xmlIn, BSTR* xmlOut, LONG milliseconds,
                             VARIANT_BOOL* pVal) override;

  // CJabberListener: each event goes on to the session's sinks.
  void sessionStart() override;
  void sessionEnd() override;
  void authenticationResult(LONG error, const std::string& description) override;
  void dataSent(const std::string& data) override;
  void dataReceived(const std::string& data) override;
  void elementReceived(const std::string& id, const std::string& xmlResponse,
                       const std::string& xmlRequest) override;
  void error(int16_t number, const std::string& description, LONG scode,
             const std::string& source) override;

 private:
  CComPtr<CComObject<CJabberSink>> sink_;
  std::mutex wait_;
  std::condition_variable answered_;
  bool waiting_ = false;
  bool hasAnswer_ = false;
  std::string awaitedId_;
  std::vector<std::string> senders_;  // bare JIDs an answer may come from
  std::string reply_;
};
