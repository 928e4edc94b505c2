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

#include "monitors/qormonitor.h"
#include "runtime/logger.h"

#include <functional>

class CMailService : public CComObjectRootEx<CComMultiThreadModel>,
                     public CComCoClass<CMailService, &CLSID_MailService>,
                     public IDispatchImpl<IMailMonitor, &IID_IMailMonitor, &LIBID_QORMonitor>,
                     public IDispatchImpl<ILumoraActivity>,
                     public IDispatchImpl<ILumoraControl>,
                     public IDispatchImpl<ILumoraObject>,
                     public IDispatchImpl<ILumoraSchedule>,
                     public IDispatchImpl<ILumoraService>,
                     public CMailLog {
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

  // IMailMonitor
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

  static constexpr const char kServicesValue[] = "Brevimark Lumora Email Service";

 private:
  bool isEnabled();
  bool isPaused();
  void startMonitor();
  void stopMonitor();
  void startServer();
  void stopServer();
  HRESULT guarded(const char* method, const std::function<void()>& body);
};
