// CDocumentActivitySink: hands the text of each document-activity event
// (_IDocumentActivityEvents::documentActivity, raised by the indexing
// service's DocumentActivityMonitor and the thumbnail service's
// ThumbnailActivityMonitor) to one listener of its owner, unread.
//
// The sink is the owner's own object, not a class others create: AddRef
// and Release answer 1 and the owner deletes it (which disconnects it). To stop, the owner clears
// `listener` first, then unadvises, so that an event already on its way
// reaches nobody. Events arrive in the apartment of the thread that
// advised (its message loop must run).
#pragma once

#include "indexsvc/qorlumorasvc.h"

#include <mutex>
#include <string>

class CDocumentActivityListener {
 public:
  virtual void onDocumentActivity(const std::string& xml) = 0;

 protected:
  ~CDocumentActivityListener() = default;
};

class CDocumentActivitySink : public IDispatchImpl<_IDocumentActivityEvents> {
 public:
  CDocumentActivitySink() = default;
  CDocumentActivitySink(const CDocumentActivitySink&) = delete;
  CDocumentActivitySink& operator=(const CDocumentActivitySink&) = delete;
  // Cuts the source's remote hold: its last release may still be on the way.
  virtual ~CDocumentActivitySink();

  // Not owned; null: nobody listens.
  CDocumentActivityListener* listener = nullptr;

  // Connects to the source's _IDocumentActivityEvents connection point and
  // keeps the cookie.
  HRESULT advise(IUnknown* source);
  // Disconnects with the kept cookie; S_OK when not connected.
  HRESULT unadvise(IUnknown* source);

  // A null text reaches the listener as "".
  HRESULT documentActivity(BSTR xml) override;

  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT QueryInterface(REFIID iid, void** object) override;

 private:
  DWORD cookie_ = 0;
};

// The sink for an owner in the multithreaded apartment, whose events run on
// the COM pool while the owner may be ending: the object counts its
// references (a call on its way holds one), and `setListener` waits for a
// call inside the listener, so that once it returns the old listener is
// never reached again. Made with CComObject and held by a counted pointer.
class CSharedDocumentActivitySink : public CComObjectRootEx<CComMultiThreadModel>,
                                    public IDispatchImpl<_IDocumentActivityEvents> {
 public:
  BEGIN_COM_MAP(CSharedDocumentActivitySink)
  COM_INTERFACE_ENTRY(_IDocumentActivityEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  // Null: nobody listens.
  void setListener(CDocumentActivityListener* listener);
  HRESULT advise(IUnknown* source);
  HRESULT unadvise(IUnknown* source);
  HRESULT documentActivity(BSTR xml) override;

 private:
  std::mutex lock_;
  CDocumentActivityListener* listener_ = nullptr;
  DWORD cookie_ = 0;
};
