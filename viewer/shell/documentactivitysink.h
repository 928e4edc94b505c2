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
