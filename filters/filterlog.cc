/*
 * Locates the library's log folder and translates the exception in flight into an HRESULT.
 */
#include "filters/filterlog.h"

#include "runtime/files.h"

namespace qorfilters {

std::string filterLogDirectory() {
  try {
    return filterLogDirectory(getDefaultLogDirectory());
  } catch (...) {
    // An unresolved log folder gives an empty name instead of an exception.
    return {};
  }
}

std::string filterLogDirectory(const std::string& logDirectory) {
  return makePath(getDirectoryPath(logDirectory), "Debug.Filter", "");
}

HRESULT logCurrentException(CSimpleLogger& logger, const char* method) {
  try {
    // Rethrows the current exception to sort it by type; outside a catch block this would
    // terminate the process.
    throw;
  } catch (const _com_error& e) {
    logger.write(e);
    return e.Error();
  } catch (HRESULT hr) {
    logger.stream() << method << ": HRESULT 0x" << std::hex << uint32_t(hr) << "\n";
    logger.write(logger.stream(), nullptr, -1);
    return hr;
  } catch (...) {
    logger.write(std::string(method) + ": unknown exception\n");
    return E_FAIL;
  }
}

}  // namespace qorfilters
