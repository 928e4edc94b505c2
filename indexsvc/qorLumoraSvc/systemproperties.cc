/*
 * Serves the installation settings and a few folder paths to COM callers. Each interface method
 * does its work in a lambda handed to logged(), which turns an exception into an HRESULT, a log
 * entry and error info, so that none crosses the COM boundary. A method with an output pointer
 * checks it first and answers a null one with E_POINTER, without a log entry.
 */
#include "indexsvc/qorLumoraSvc/systemproperties.h"

#include "runtime/files.h"

using namespace qorlumorasvc;

namespace {

constexpr const char kCreationFailure[] =
    "A step of the path that carries a condition matches nothing and cannot be created.";

}  // namespace

CSystemProperties::CSystemProperties() : logger("SYP", true, true) {}

// The line number comes from the caller's __LINE__, so the log points at the method that failed
// and not at this helper.
template <class Body>
HRESULT CSystemProperties::logged(int line, Body&& body) {
  try {
    body();
    return S_OK;
  } catch (const _com_error& e) {
    logger.write("COM error " + hexCode(e.Error()) + " " + e.ErrorMessage() + "\n", __FILE__,
                 line);
    // Takes no argument, so it has to be called while the handler still holds the exception.
    return ComResultOfCurrentException();
  } catch (const CPropertyServer::CCreationException&) {
    logger.write(std::string(kCreationFailure) + "\n", __FILE__, line);
    return ComReportError(E_FAIL, kCreationFailure);
  } catch (const std::exception& e) {
    logger.write(e, __FILE__, line);
    return ComResultOfCurrentException();
  } catch (...) {
    logger.write("unknown exception\n", __FILE__, line);
    return ComReportError(E_FAIL, "unknown exception");
  }
}

HRESULT CSystemProperties::getXPath(BSTR xpath, VARIANT defaultValue, VARIANT* value) {
  if (!value) return E_POINTER;
  return logged(__LINE__, [&] { *value = systemSettings()->getXPath(xpath, defaultValue); });
}

HRESULT CSystemProperties::setXPath(BSTR xpath, VARIANT value) {
  return logged(__LINE__, [&] { writeSystemSettings(xpath, value); });
}

HRESULT CSystemProperties::getApplicationDataPath(BSTR* path) {
  if (!path) return E_POINTER;
  return logged(__LINE__, [&] { *path = applicationDataPath(); });
}

HRESULT CSystemProperties::getExecutableDirectoryPath(BSTR* path) {
  if (!path) return E_POINTER;
  return logged(__LINE__, [&] { *path = getExecutableDirectory(); });
}

HRESULT CSystemProperties::getTempPath(BSTR* path) {
  if (!path) return E_POINTER;
  return logged(__LINE__, [&] {
    // The output is assigned last; when the folder cannot be created it stays untouched and the
    // caller gets E_FAIL.
    const std::string temp = makePath(applicationDataPath(), "temp", "");
    if (!createDirectories(temp))
      _com_issue_errorex(E_FAIL, "The temporary folder " + temp + " cannot be created.");
    *path = temp;
  });
}
