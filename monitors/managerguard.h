// The COM boundaries of the source roads (feeds, mail): the managers' methods,
// each failure logged once through the manager's log and turned into an
// HRESULT; and the store accessors' methods, which the viewer asks often and
// which answer without logging.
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

template <class Operation>
HRESULT accessorGuarded(Operation&& operation) {
  try {
    operation();
    return S_OK;
  } catch (const CLumoraStorageException&) {
    return E_FAIL;
  } catch (const _com_error& e) {
    return e.Error();
  } catch (...) {
    return E_FAIL;
  }
}
