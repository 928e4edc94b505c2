// PimService ("QORMonitor.PimService"): the control handle of the PIM
// monitor and the PIM server (monitors/sourceservice.h). The PIM road is
// enabled while any child of the "pim" settings element ("contacts",
// "calendar", "notes", "tasks") has "enabled" "true"; "paused" is the
// "pim" element's.
#pragma once

#include "monitors/qorPim/pimmonitor.h"
#include "monitors/qorPim/pimserver.h"
#include "monitors/qormonitor.h"
#include "monitors/sourceservice.h"
#include "monitors/workerslot.h"
#include "settings/qorproperties.h"


class CPimService
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CPimService, &CLSID_PimService>,
      public CSourceService<CPimService, IPimMonitor, &IID_IPimMonitor, CPimLog> {
 public:
  BEGIN_COM_MAP(CPimService)
  COM_INTERFACE_ENTRY(IPimMonitor)
  COM_INTERFACE_ENTRY(ILumoraActivity)
  COM_INTERFACE_ENTRY(ILumoraControl)
  COM_INTERFACE_ENTRY(ILumoraObject)
  COM_INTERFACE_ENTRY(ILumoraSchedule)
  COM_INTERFACE_ENTRY(ILumoraService)
  COM_INTERFACE_ENTRY2(IDispatch, ILumoraControl)
  END_COM_MAP()

  static constexpr const char kServicesValue[] = "Brevimark Lumora PIM Service";

  // The road, for CSourceService.
  using Monitor = CPimMonitor;
  using Server = CPimServer;
  static constexpr const char kClassName[] = "CPimService";
  static constexpr const char kElement[] = "pim";
  static constexpr const char kName[] = "PIM Service";
  static constexpr const char kDescription[] =
      "Periodically checks your PIM items and synchronizes them with Brevimark Lumora";
  static constexpr const char kMonitorWords[] = "PIM monitor";
  static constexpr const char kServerWords[] = "PIM server";
  static constexpr bool kHasServer = true;
  static constexpr const char* kWakeupEventName = CPimMonitor::kWakeupEventName;
  static CWorkerSlot<CPimMonitor>& monitorSlot();
  static CWorkerSlot<CPimServer>& serverSlot();
  bool isEnabled();
  CPimMonitor* makeMonitor();
  CPimServer* makeServer();
};
