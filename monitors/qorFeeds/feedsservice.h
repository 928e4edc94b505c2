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

#include "monitors/qorFeeds/feedsmonitor.h"
#include "monitors/qormonitor.h"
#include "monitors/sourceservice.h"
#include "monitors/workerslot.h"

class CFeedsService
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CFeedsService, &CLSID_FeedsService>,
      public CSourceService<CFeedsService, IFeedsMonitor, &IID_IFeedsMonitor, CFeedsLog> {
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

  static constexpr const char kServicesValue[] = "Brevimark Lumora Feeds Service";

  // The road, for CSourceService.
  using Monitor = CFeedsMonitor;
  using Server = void;
  static constexpr const char kClassName[] = "CFeedsService";
  static constexpr const char kElement[] = "feeds";
  static constexpr const char kName[] = "Feeds Service";
  static constexpr const char kDescription[] = "Periodically checks your feeds";
  static constexpr const char kMonitorWords[] = "feeds monitor";
  static constexpr const char* kServerWords = nullptr;
  static constexpr bool kHasServer = false;
  static constexpr const char* kWakeupEventName = CFeedsMonitor::kWakeupEventName;
  static CWorkerSlot<CFeedsMonitor>& monitorSlot();
  bool isEnabled();
  CFeedsMonitor* makeMonitor();
};
