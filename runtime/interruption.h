// The interruption check of a long walk: a mail, PIM or feeds session listing
// into its store asks the service that steers it whether the user wants the
// walk stopped. Asking crosses the bus, so only every fourth check of the
// process asks; a service that cannot be asked counts as "go on" (logged).
#pragma once

#include "runtime/logger.h"

#include <atomic>
#include <string>

namespace QOR {

// `MonitorPtr` is the smart pointer of the service's monitor interface (one
// with `get_interrupted`); `who` starts the log lines ("CFeed").
template <class MonitorPtr>
bool serviceWantsInterruption(const CLSID& service, MailLog& log, const char* who) {
  // One count per kind of service; a lost increment only shifts which call asks.
  static std::atomic<unsigned> checks{0};
  if (++checks % 4 != 0) return false;
  bool interrupted = false;
  try {
    MonitorPtr monitor;
    HRESULT hr = monitor.CreateInstance(service, nullptr, CLSCTX_ALL);
    if (FAILED(hr)) _com_issue_error(hr);
    VARIANT_BOOL value = VARIANT_FALSE;
    hr = monitor->get_interrupted(&value);
    if (FAILED(hr)) _com_issue_error(hr);
    interrupted = value == VARIANT_TRUE;
  } catch (const _com_error& e) {
    log.logComError(e, __FILE__, __LINE__);
  } catch (...) {
    log.log(std::string(who) + "::throwIfInterrupted: unknown exception", __FILE__, __LINE__);
  }
  if (interrupted) log.log(std::string(who) + "::throwIfInterrupted: Interrupted", __FILE__, __LINE__);
  return interrupted;
}

}  // namespace QOR
