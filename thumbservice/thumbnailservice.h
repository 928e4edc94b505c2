// ThumbnailService: the thumbnail service's entry among the system's
// services. It answers its name and description and, from the user
// settings, whether thumbnails are enabled and paused (each exactly
// "true"); its control members do nothing, since the monitor is controlled
// through ThumbnailMonitorAccessor.
#pragma once

#include "thumbservice/qortmonitor.h"

class CThumbnailService : public CComObjectRootEx<CComMultiThreadModel>,
                          public CComCoClass<CThumbnailService, &CLSID_ThumbnailService>,
                          public IDispatchImpl<ILumoraObject>,
                          public IDispatchImpl<ILumoraService>,
                          public IDispatchImpl<ILumoraActivity>,
                          public IDispatchImpl<ILumoraControl>,
                          public IDispatchImpl<ILumoraSchedule> {
 public:
  BEGIN_COM_MAP(CThumbnailService)
  COM_INTERFACE_ENTRY(ILumoraObject)
  COM_INTERFACE_ENTRY(ILumoraService)
  COM_INTERFACE_ENTRY(ILumoraActivity)
  COM_INTERFACE_ENTRY(ILumoraControl)
  COM_INTERFACE_ENTRY(ILumoraSchedule)
  COM_INTERFACE_ENTRY2(IDispatch, ILumoraControl)
  END_COM_MAP()

  HRESULT get_name(BSTR* value) override;
  HRESULT get_description(BSTR* value) override;
  // Each reading creates the user settings object; its failure is the result.
  HRESULT get_enabled(VARIANT_BOOL* value) override;
  HRESULT get_paused(VARIANT_BOOL* value) override;
  HRESULT pause(VARIANT_BOOL) override { return S_OK; }
  HRESULT start() override { return S_OK; }
  HRESULT stop() override { return S_OK; }
  HRESULT updateFromSettings() override { return S_OK; }
};
