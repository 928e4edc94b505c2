/*
 * Passes a filtered document to the document monitor and turns whatever goes wrong into a COM
 * result. The exception handlers log first, then derive the result from the exception's code, so
 * no C++ exception raised by the queueing crosses the COM boundary.
 */
#include "indexsvc/qorLumoraSvc/cifilterhook.h"

#include "indexsvc/qorLumoraSvc/documentmonitor.h"
#include "runtime/files.h"

HRESULT CCIFilterHook::resultOfCode(LONG code) {
  // -1 is the exceptions' "no code"; a positive code is a system error.
  if (code == -1 || code == 0) return E_FAIL;
  // Code 5 becomes 0x80070005; returned as it is, a positive number would read as success.
  if (code > 0) return HRESULT_FROM_WIN32(DWORD(code));
  return HRESULT(code);
}

CCIFilterHook::CCIFilterHook() : logger("HOK", true, true) {}

HRESULT CCIFilterHook::hook(BSTR filename, BSTR catalogType, LONG force, BSTR* id) {
  if (!id) return E_POINTER;
  id->clear();
  try {
    // Holds the monitor's lifetime lock shared until the try block ends, so the monitor cannot be
    // destroyed during the call.
    CDocumentMonitor::Use monitor = CDocumentMonitor::getInstance();
    if (!monitor) return S_OK;
    CDocumentRequest request(filename, "", force != 0, catalogType);
    // Fills in request.id, or leaves it untouched when the monitor is paused or stopping.
    monitor->hook(request);
    *id = request.id;
    return S_OK;
  } catch (const _com_error& e) {
    logger.write("hook " + filename + ": ", __FILE__, __LINE__);
    logger.write(e);
    return ComResultOfCurrentException();
  } catch (const CLumoraException& e) {
    logger.write("hook " + filename + ": " + e.getMessage() + ", code = " + e.getCodeText() + "\n",
                 __FILE__, __LINE__);
    return ComReportError(resultOfCode(e.getCode()), e.getMessage());
  } catch (const CLumoraDocumentException& e) {
    logger.write("hook " + filename + ": " + e.getMessage() + "\n", __FILE__, __LINE__);
    return ComReportError(resultOfCode(e.getCode()), e.getMessage());
  } catch (...) {
    logger.write("hook " + filename + ": unknown exception\n", __FILE__, __LINE__);
    return ComResultOfCurrentException();
  }
}

HRESULT CCIFilterHook::getInstallPath(BSTR* path) {
  if (!path) return E_POINTER;
  *path = getDirectoryPath(getExecutablePath());
  return S_OK;
}
