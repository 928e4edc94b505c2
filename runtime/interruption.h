// The interruption check of a long walk: a mail, PIM or feeds session listing
// into its store asks the service that steers it whether the user wants the
// walk stopped. Asking crosses the bus, so only every fourth check of the
// process asks; a service that cannot be asked counts as "go on" (logged).
#pragma once

#include "runtime/logger.h"

#include <atomic>
#include <exception>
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

// The COM boundary of a session's calls (feed, mail): every failure logged
// once and turned into an HRESULT. `Interrupted` ends a walk that reports its
// completion (`pCompleted`) with S_OK and VARIANT_FALSE; elsewhere it fails.
template <class Interrupted, class Operation>
HRESULT guardSessionCall(MailLog& log, const char* method, Operation&& operation,
                         VARIANT_BOOL* pCompleted) {
  try {
    operation();
    return S_OK;
  } catch (HRESULT hr) {
    log.logComErrorWithText("COM Error", _com_error(hr), __FILE__, __LINE__);
    return hr;
  } catch (const Interrupted& e) {
    log.logException(e, __FILE__, __LINE__);
    if (!pCompleted) return E_FAIL;
    *pCompleted = VARIANT_FALSE;
    return S_OK;
  } catch (const _com_error& e) {
    log.logComErrorWithText("COM Error", e, __FILE__, __LINE__);
    return e.Error();
  } catch (const std::exception& e) {
    log.logException(e, __FILE__, __LINE__);
    return E_FAIL;
  } catch (...) {
    log.log(std::string(method) + ": unknown exception", __FILE__, __LINE__);
    return E_FAIL;
  }
}

}  // namespace QOR
