// Kitchens and chefs.
//
// A kitchen stands for one server of the list and makes the chef of that
// server's protocol: "jabber" a Jabber chef, "ci" a content-index chef,
// anything else a SOAP chef. A chef cooks one order for one server: it
// writes its server's entry into the order's response and tells its
// advised sinks (IChefEvents) once that it is done. `CChefBase` holds what
// every chef shares (sinks, finishing once under the completion lock,
// abort, the server entry, debug dumps); `CChefSink` relays `done` to its
// listener (the waitress) under the listener's report lock.
//
// Lock order: a chef's completion lock, then its object lock (sink map);
// the sink's report lock is taken inside the completion lock.
#pragma once

#include "broker/qorLumora/broker.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace qorlumora {

// The chefs a kitchen can make, by the server's protocol.
enum class ChefKind { Jabber, ContentIndex, Soap };
ChefKind chefKindOf(const MSXML2::IXMLDOMDocumentPtr& serverDocument);

// Makes a new chef of its kind, handed the server's XML. The Jabber and
// SOAP chefs register theirs; a kind without a maker cannot be cooked for.
using ChefMaker = std::function<HRESULT(const std::string& serverXml, IChef** chef)>;
void setChefMaker(ChefKind kind, ChefMaker maker);
// Registers the maker of a chef class that takes its server through
// `setServerXml`.
template <class Chef>
void registerChefClass(ChefKind kind) {
  setChefMaker(kind, [](const std::string& serverXml, IChef** chef) -> HRESULT {
    CComObject<Chef>* object = nullptr;
    HRESULT hr = CComObject<Chef>::CreateInstance(&object);
    if (FAILED(hr)) return hr;
    CComPtr<IChef> held(static_cast<IChef*>(object));
    hr = object->setServerXml(serverXml);
    if (FAILED(hr)) return hr;
    *chef = held.Detach();
    return S_OK;
  });
}

// "0X80070005": an HRESULT as the chefs' error contents write it.
std::string hresultText(HRESULT hr);

// The explanation of a caught _com_error: its description, else the
// system's text for its code.
std::string explanationOf(const _com_error& error);

// What every chef shares; see the file comment.
class CChefCore : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IChef> {
 public:
  HRESULT FinalConstruct();
  void FinalRelease();

  // IChef, all but Cook.
  HRESULT ChefAdvise(IUnknown* pEvents, LONG* pnCookie) override;
  HRESULT ChefUnadvise(LONG nCookie) override;
  HRESULT get_xml(BSTR* pVal) override;
  HRESULT get_serverName(BSTR* pVal) override;
  HRESULT abort() override;

  // Loads the server element's text into the chef's server document.
  HRESULT setServerXml(const std::string& text);
  virtual std::string getCommandProtocol() { return "default"; }

 protected:
  virtual ~CChefCore() = default;
  // Writes the server entry, drops the order and notifies the sinks.
  // Called at most once, under the completion lock, while not finished.
  virtual void finishOrder(bool canceled) = 0;

  // Runs finishOrder(canceled) unless finished; then finished. Returns
  // whether this call finished the chef.
  bool finishOnce(bool canceled);
  bool isFinished();

  // Replaces (or appends) this server's `server` element in the order's
  // response: attributes name, protocol, url, status; `content` (of any
  // document) as its only child.
  void writeServerEntry(const std::string& status, const MSXML2::IXMLDOMNodePtr& content);
  void notifyDone();
  // The end of a finishOrder: the server entry written when there is an
  // order (a failure to write it is swallowed, so that the sinks still
  // hear), the order dropped, the sinks notified.
  void endOrder(const std::string& status, const MSXML2::IXMLDOMNodePtr& content);
  void dumpToDebugFolder(const MSXML2::IXMLDOMDocumentPtr& document);
  // The IChef of this object, for the sinks.
  IChef* self() { return static_cast<IChef*>(this); }

  MSXML2::IXMLDOMDocument2Ptr serverDocument_;
  CComPtr<IOrder> order_;
  std::recursive_mutex completion_;
  bool finished_ = false;

 private:
  std::map<LONG, CComPtr<IChefEvents>> sinks_;
};

template <class T>
class CChefBase : public CChefCore {};

// Relays IChefEvents::done to its listener under the listener's report
// lock; a sink without a listener drops the report.
class CChefListener {
 public:
  virtual void chefDone(IChef* chef) = 0;

 protected:
  ~CChefListener() = default;
};

class CChefSink : public CComObjectRootEx<CComMultiThreadModel>, public IChefEvents {
 public:
  BEGIN_COM_MAP(CChefSink)
  COM_INTERFACE_ENTRY(IChefEvents)
  END_COM_MAP()

  HRESULT done(IChef* pChef) override;
  void setListener(CChefListener* listener) { listener_ = listener; }
  void setMutex(std::shared_ptr<std::recursive_mutex> mutex) { mutex_ = std::move(mutex); }

 private:
  std::atomic<CChefListener*> listener_{nullptr};
  std::shared_ptr<std::recursive_mutex> mutex_;
};

}  // namespace qorlumora

class CKitchen : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IKitchen> {
 public:
  BEGIN_COM_MAP(CKitchen)
  COM_INTERFACE_ENTRY(IKitchen)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT FinalConstruct();

  HRESULT createChef(IChef** chef) override;
  HRESULT get_xml(BSTR* pVal) override;
  // Jabber node "@" domain, else soap ip "." port; E_FAIL when neither.
  HRESULT get_uniqueId(BSTR* pVal) override;

  HRESULT setServerXml(const std::string& text);

 private:
  MSXML2::IXMLDOMDocument2Ptr serverDocument_;
};

namespace qorlumora {
// A new kitchen for the server element's text.
HRESULT makeKitchen(const std::string& serverXml, IKitchen** kitchen);
}  // namespace qorlumora
