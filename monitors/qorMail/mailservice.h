// MailService ("QORMonitor.MailService"): the control handle of the mail
// monitor and the message server. Every object, whoever made it, steers the
// one monitor and the one server of the process: while mail is enabled
// ("email" attribute "enabled") the server runs, paused or not, so that
// messages stubbed already can still be fetched; the monitor runs while
// mail is enabled and not paused. Stopping never waits: a detached thread
// ends the monitor or server, destroys it and only then gives back the
// module lock that kept the process alive while it ran. A monitor or server
// found without its running beacon is ended the same way and replaced.
#pragma once

#include "monitors/qorMail/mailmonitor.h"
#include "monitors/qorMail/messageserver.h"
#include "monitors/qormonitor.h"
#include "monitors/sourceservice.h"
#include "monitors/workerslot.h"

class CMailService
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CMailService, &CLSID_MailService>,
      public CSourceService<CMailService, IMailMonitor, &IID_IMailMonitor, CMailLog> {
 public:
  BEGIN_COM_MAP(CMailService)
  COM_INTERFACE_ENTRY(IMailMonitor)
  COM_INTERFACE_ENTRY(ILumoraActivity)
  COM_INTERFACE_ENTRY(ILumoraControl)
  COM_INTERFACE_ENTRY(ILumoraObject)
  COM_INTERFACE_ENTRY(ILumoraSchedule)
  COM_INTERFACE_ENTRY(ILumoraService)
  COM_INTERFACE_ENTRY2(IDispatch, ILumoraControl)
  END_COM_MAP()

  static constexpr const char kServicesValue[] = "Brevimark Lumora Email Service";

  // The road, for CSourceService.
  using Monitor = CMailMonitor;
  using Server = CMessageServer;
  static constexpr const char kClassName[] = "CMailService";
  static constexpr const char kElement[] = "email";
  static constexpr const char kName[] = "Mail Service";
  static constexpr const char kDescription[] =
      "Periodically checks your email client and synchronizes your email with Brevimark Lumora";
  static constexpr const char kMonitorWords[] = "email monitor";
  static constexpr const char kServerWords[] = "message server";
  static constexpr bool kHasServer = true;
  static constexpr const char* kWakeupEventName = CMailMonitor::kWakeupEventName;
  static CWorkerSlot<CMailMonitor>& monitorSlot();
  static CWorkerSlot<CMessageServer>& serverSlot();
  bool isEnabled();
  CMailMonitor* makeMonitor();
  CMessageServer* makeServer();
};
