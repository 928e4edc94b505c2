// JitThumbnail: a document's thumbnail made now, for a caller about to show
// it. `thumbnail(path)` looks the document up in the store by its key; a
// document whose "thumbnail-flag" is 1 or 0 (or unreadable) needs nothing
// (S_OK). Otherwise a private one-shot agent serves it and the call waits
// up to 8 s: S_OK when the agent finished, E_FAIL when not; either way the
// record's flag becomes 1 or 0, so that the queue leaves it alone.
// `exists(path)` tells whether the document's thumbnail file exists. A key
// the store does not hold, or a store that cannot be reached, gives
// E_INVALIDARG from both; a record the store returns but that cannot be
// read gives E_FAIL.
//
// An agent that does not finish in time is stopped; its maker is ended by
// the launcher at a deadline just past the wait, and the agent and its
// event are freed only once its thread has ended. The flag is written into
// the record as read again after the agent, so the agent's own update and
// any other change made meanwhile stay.
//
// No state: each call builds what it needs; calls run in parallel.
#pragma once

#include "thumbservice/qortmonitor.h"

class CJitThumbnail : public CComObjectRootEx<CComMultiThreadModel>,
                      public CComCoClass<CJitThumbnail, &CLSID_JitThumbnail>,
                      public IDispatchImpl<IJitThumbnail, &IID_IJitThumbnail,
                                           &LIBID_qorTMonitorLib> {
 public:
  BEGIN_COM_MAP(CJitThumbnail)
  COM_INTERFACE_ENTRY(IJitThumbnail)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  // How long a call waits for its agent.
  static constexpr DWORD kWait = 8000;

  HRESULT thumbnail(BSTR path) override;
  HRESULT exists(BSTR path, VARIANT_BOOL* result) override;
};
