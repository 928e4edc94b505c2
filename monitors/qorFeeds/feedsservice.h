// FeedsService ("QORMonitor.FeedsService"): the control handle of the feeds
// monitor. Every object, whoever made it, steers the one monitor of the
// process: start and updateFromSettings run it while some feed is enabled
// and the feeds are not paused, and stop it otherwise; stop and pause stop
// it. Stopping never waits: a detached thread stops the monitor (aborting
// its fetches), destroys it and only then gives back the module lock that
// kept the process alive while it ran. A monitor found without its running
// beacon (its thread ended by itself, or not yet begun) is stopped and
// destroyed the same way before a new one starts.
#pragma once

#include "monitors/qormonitor.h"
#include "runtime/logger.h"

#include <functional>

class CFeedsService : public CComObjectRootEx<CComMultiThreadModel>,
                      public CComCoClass<CFeedsService, &CLSID_FeedsService>,
                      public IDispatchImpl<IFeedsMonitor, &IID_IFeedsMonitor, &LIBID_QORMonitor>,
                      public IDispatchImpl<ILumoraActivity>,
                      public IDispatchImpl<ILumoraControl>,
                      public IDispatchImpl<ILumoraObject>,
                      public IDispatchImpl<ILumoraSchedule>,
                      public IDispatchImpl<ILumoraService>,
                      public CFeedsLog {
 public:
  BEGIN_COM_MAP(CFeedsService)
  COM_INTERFACE_ENTRY(IFeedsMonitor)
  COM_INTERFACE_ENTRY(ILumoraActivity)
  COM_INTERFACE_ENTRY(ILumoraControl)
  COM_INTERFACE_ENTRY(ILumoraObject)
  COM_INTERFACE_ENTRY(ILumoraSchedule)
  COM_INTERFACE_ENTRY(ILumoraService)
  COM_INTERFACE_ENTRY2(IDispatch, ILumoraControl)
  END_COM_MAP()

  // IFeedsMonitor
  HRESULT get_interrupted(VARIANT_BOOL* pInterrupted) override;
  HRESULT wakeup() override;
  // ILumoraControl
  HRESULT get_paused(VARIANT_BOOL* value) override;
  HRESULT pause(VARIANT_BOOL pause) override;
  HRESULT start() override;
  HRESULT stop() override;
  HRESULT updateFromSettings() override;
  // ILumoraService
  HRESULT get_name(BSTR* value) override;
  HRESULT get_description(BSTR* value) override;
  HRESULT get_enabled(VARIANT_BOOL* value) override;

  static constexpr const char kServicesValue[] = "Brevimark Lumora Feeds Service";

 private:
  bool isEnabled();
  bool isPaused();
  void startMonitor();
  void stopMonitor();
  HRESULT guarded(const char* method, const std::function<void()>& body);
};
