// CIFilterHook: what the proxy filter calls once per filtered document.
//
// `hook` returns at once with the document's identifier (the stored
// record's, a queued request's, or a new GUID text) and queues the
// document's request for the document monitor, which is created on first
// use. A paused monitor, or none, gives an empty identifier. A failure of
// the document store or of the queue is the call's result (logged), with
// an empty identifier.
#pragma once

#include "indexsvc/qorLumoraSvc/service.h"

class CCIFilterHook : public CComObjectRootEx<CComMultiThreadModel>,
                      public CComCoClass<CCIFilterHook, &CLSID_CIFilterHook>,
                      public IDispatchImpl<ICIFilterHook> {
 public:
  CCIFilterHook();
  DECLARE_NOT_AGGREGATABLE(CCIFilterHook)

  BEGIN_COM_MAP(CCIFilterHook)
  COM_INTERFACE_ENTRY(ICIFilterHook)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT hook(BSTR filename, BSTR catalogType, LONG force, BSTR* id) override;
  // The folder of the service's program.
  HRESULT getInstallPath(BSTR* path) override;

  // The failure result of an exception's code: an HRESULT as it is, a
  // system error code as its HRESULT, anything else E_FAIL.
  static HRESULT resultOfCode(LONG code);

 private:
  CSimpleLogger logger;
};
