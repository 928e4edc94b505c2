// The Jabber side of the broker: its one Jabber client, the sink that
// relays the client's events, and the Jabber chef.
//
// The client (a `Jabber` object of qorp2p) is owned by the broker and made
// on first use from the user's settings "/*/p2p/jabber": `domain`, `port`,
// `resource`, `node` and `password` (kept protected: Base64 of a DPAPI
// blob; never in the clear), then connected and logged in. It is
// apartment-threaded, so it lives on a thread of its own that runs its
// message loop; every call to it runs there. Without settings, or when it
// cannot log in, every use fails with E_POINTER.
//
// The Jabber chef sends the shuttle request in a `message` stanza to the
// peer's node@domain/server with an id it chose before sending, and takes
// as the answer only a stanza with that id from that peer's bare JID:
//   "Complete"      the answer's `shuttle-response` element (in any
//                   namespace)
//   "XML Error"     an answer that is not XML
//   "Jabber Error"  any other answer; or no answer within the reply time
//                   ("/*/p2p/jabber/@reply-timeout", ms, 60000 by default);
//                   or a message that could not be sent (`Cook` then
//                   returns the error; the chef is finished without report)
//   "Canceled"      aborted first
// Answers are finished on the chef's own waiting thread, never on the
// client's, so a report that waits for the waitress never holds up the
// client. Debug dumps of the message hold no password.
#pragma once

#include "broker/qorLumora/kitchen.h"
#include "jabber/qorp2p.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace qorlumora {

// Receives the Jabber client's events; each does nothing unless replaced.
class CJabberListener {
 public:
  virtual void sessionStart() {}
  virtual void sessionEnd() {}
  virtual void authenticationResult(LONG error, const std::string& description) {}
  virtual void dataSent(const std::string& data) {}
  virtual void dataReceived(const std::string& data) {}
  virtual void elementReceived(const std::string& id, const std::string& xmlResponse,
                               const std::string& xmlRequest) {}
  virtual void error(int16_t number, const std::string& description, LONG scode,
                     const std::string& source) {}

 protected:
  ~CJabberListener() = default;
};

// The broker's Jabber client.
class JabberClient {
 public:
  static JabberClient& instance();

  // Runs `work` with the connected, logged-in client on the client's
  // thread. E_POINTER when there is no client.
  HRESULT call(const std::function<HRESULT(IJabber*)>& work);
  // Advises / unadvises an _IJabberEvents sink on the client (made when
  // missing, not connected). E_POINTER when there is no client.
  HRESULT advise(IUnknown* sink, DWORD* cookie);
  HRESULT unadvise(DWORD cookie);

  // The reply time of Jabber chefs.
  std::chrono::milliseconds replyTimeout();

  class Host;

 private:
  JabberClient() = default;
  std::shared_ptr<Host> host();
  std::mutex mutex_;
  std::shared_ptr<Host> host_;
};

// The stored form of a Jabber password: Base64 of its DPAPI blob, and back
// (empty when it does not open).
std::string protectPassword(const std::string& password);
std::string unprotectPassword(const std::string& stored);

// The bare JID ("node@domain", lower-cased) of a full or bare JID.
std::string bareJid(const std::string& jid);

// Offers the Jabber chef to the kitchens.
void registerJabberChef();

}  // namespace qorlumora

// Relays the Jabber client's events to its listener; a sink without a
// listener drops them.
class CJabberSink : public CComObjectRootEx<CComMultiThreadModel>,
                    public IDispatchImpl<_IJabberEvents> {
 public:
  BEGIN_COM_MAP(CJabberSink)
  COM_INTERFACE_ENTRY(_IJabberEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  // Sets the listener and advises on the client; E_POINTER without one.
  HRESULT attach(qorlumora::CJabberListener* listener);
  // Clears the listener (waiting for an event being relayed) and
  // unadvises. Never call it from inside a relayed event with other locks
  // held.
  void detach();
  bool attached();

  HRESULT sessionStart() override;
  HRESULT sessionEnd() override;
  HRESULT authenticationResult(LONG error, BSTR description) override;
  HRESULT dataSent(BSTR data) override;
  HRESULT dataReceived(BSTR data) override;
  HRESULT elementReceived(BSTR id, BSTR xmlResponse, BSTR xmlRequest) override;
  HRESULT error(int16_t Number, BSTR description, LONG Scode, BSTR Source) override;

 private:
  template <class F>
  void relay(F f) {
    std::lock_guard<std::recursive_mutex> hold(guard_);
    if (listener_) f(listener_);
  }
  std::recursive_mutex guard_;
  qorlumora::CJabberListener* listener_ = nullptr;
  DWORD cookie_ = 0;
};

class CJabberChef : public qorlumora::CChefBase<CJabberChef>, public qorlumora::CJabberListener {
 public:
  BEGIN_COM_MAP(CJabberChef)
  COM_INTERFACE_ENTRY(IChef)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT Cook(IOrder* order, VARIANT_BOOL async) override;
  HRESULT abort() override;

  void elementReceived(const std::string& id, const std::string& xmlResponse,
                       const std::string& xmlRequest) override;

  // The `message` stanza for the shuttle request (id and body empty).
  MSXML2::IXMLDOMDocument2Ptr buildMessage(const MSXML2::IXMLDOMDocument2Ptr& shuttle);

 protected:
  void finishOrder(bool canceled) override;

 private:
  // The chef's waiting thread: finishes with the answer, or at the time-out.
  void wait(std::chrono::milliseconds timeout);
  void stopWaiting();

  CComPtr<CComObject<CJabberSink>> sink_;
  std::mutex state_;  // guards the fields below; taken inside completion_
  std::condition_variable changed_;
  std::string messageId_;
  std::string peer_;  // the bare JID the message went to
  std::string reply_;
  bool replied_ = false;
  bool timedOut_ = false;
  bool stop_ = false;
};
