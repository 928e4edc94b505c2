// IndexService and IndexCatalog: the index service as the console and the
// tray program see it through the service family of interfaces.
//
// IndexService names and describes itself, is always enabled, and reads its
// pause state from the user's settings (the attribute "paused" of the
// section "CIS", exactly "true"), written there by whoever paused it. Its
// control calls change nothing: the indexer is controlled elsewhere. Its
// collection of catalogs is empty. IndexCatalog is never paused and its
// control calls change nothing either.
#pragma once

#include "indexsvc/qorLumoraSvc/service.h"

class CIndexService : public CComObjectRootEx<CComMultiThreadModel>,
                      public CComCoClass<CIndexService, &CLSID_IndexService>,
                      public IDispatchImpl<IIndexService>,
                      public IDispatchImpl<ILumoraActivity>,
                      public IDispatchImpl<ILumoraCollection>,
                      public IDispatchImpl<ILumoraControl>,
                      public IDispatchImpl<ILumoraObject>,
                      public IDispatchImpl<ILumoraSchedule>,
                      public IDispatchImpl<ILumoraService> {
 public:
  DECLARE_NOT_AGGREGATABLE(CIndexService)

  BEGIN_COM_MAP(CIndexService)
  COM_INTERFACE_ENTRY(IIndexService)
  COM_INTERFACE_ENTRY(ILumoraActivity)
  COM_INTERFACE_ENTRY(ILumoraCollection)
  COM_INTERFACE_ENTRY(ILumoraControl)
  COM_INTERFACE_ENTRY(ILumoraObject)
  COM_INTERFACE_ENTRY(ILumoraSchedule)
  COM_INTERFACE_ENTRY(ILumoraService)
  COM_INTERFACE_ENTRY2(IDispatch, ILumoraControl)
  END_COM_MAP()

  // ILumoraService
  HRESULT get_name(BSTR* value) override;
  HRESULT get_description(BSTR* value) override;
  HRESULT get_enabled(VARIANT_BOOL* value) override;
  // ILumoraControl. get_paused creates the user settings object per call;
  // a failure there is the result.
  HRESULT get_paused(VARIANT_BOOL* value) override;
  HRESULT pause(VARIANT_BOOL pause) override;
  HRESULT start() override;
  HRESULT stop() override;
  HRESULT updateFromSettings() override;
  // ILumoraCollection over the (empty) list of catalog objects; items are
  // counted from 1. get__NewEnum answers a new IEnumVARIANT over them.
  HRESULT get__NewEnum(IUnknown** value) override;
  HRESULT get_Item(LONG index, VARIANT* value) override;
  HRESULT get_Count(LONG* value) override;
};

class CIndexCatalog : public CComObjectRootEx<CComMultiThreadModel>,
                      public CComCoClass<CIndexCatalog, &CLSID_IndexCatalog>,
                      public IDispatchImpl<IIndexCatalog>,
                      public IDispatchImpl<ILumoraActivity>,
                      public IDispatchImpl<ILumoraControl>,
                      public IDispatchImpl<ILumoraObject> {
 public:
  DECLARE_NOT_AGGREGATABLE(CIndexCatalog)

  BEGIN_COM_MAP(CIndexCatalog)
  COM_INTERFACE_ENTRY(IIndexCatalog)
  COM_INTERFACE_ENTRY(ILumoraActivity)
  COM_INTERFACE_ENTRY(ILumoraControl)
  COM_INTERFACE_ENTRY(ILumoraObject)
  COM_INTERFACE_ENTRY2(IDispatch, ILumoraControl)
  END_COM_MAP()

  HRESULT get_paused(VARIANT_BOOL* value) override;
  HRESULT pause(VARIANT_BOOL pause) override;
  HRESULT start() override;
  HRESULT stop() override;
  HRESULT updateFromSettings() override;
};
