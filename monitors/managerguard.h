// The COM boundary of the source managers' methods (feeds, mail): every
// failure logged once through the manager's log and turned into an HRESULT.
#pragma once

#include "runtime/exceptions.h"
#include "runtime/logger.h"

#include <exception>
#include <string>

template <class Operation>
HRESULT managerGuarded(MailLog& log, const char* method, Operation&& operation) {
  try {
    operation();
    return S_OK;
  } catch (HRESULT hr) {
    log.logHResult(hr, __FILE__, __LINE__);
    return hr;
  } catch (const CLumoraException& e) {
    log.logLumoraException(e, __FILE__, __LINE__);
    return E_FAIL;
  } catch (const _com_error& e) {
    log.logComError(e, __FILE__, __LINE__);
    return e.Error();
  } catch (const std::exception& e) {
    log.logException(e, __FILE__, __LINE__);
    return E_FAIL;
  } catch (...) {
    log.log(std::string(method) + ": unknown exception", __FILE__, __LINE__);
    return E_FAIL;
  }
}
