// Diagnostics of the filter library: its log folder, and the one way every
// COM method of the library turns what it caught into its result.
#pragma once

#include "runtime/logger.h"

#include <string>

namespace qorfilters {

// The folder "Debug.Filter" beside the shared "Debug" log folder; entries
// are written only while it exists.
std::string filterLogDirectory();
// The same beside `logDirectory`, the shared folder as already resolved.
std::string filterLogDirectory(const std::string& logDirectory);

// In a catch block at a COM method's edge: logs the exception (a
// _com_error with its code, anything else as "<method>: unknown
// exception") and returns its HRESULT, E_FAIL for anything but a
// _com_error or a thrown HRESULT.
HRESULT logCurrentException(CSimpleLogger& logger, const char* method);

}  // namespace qorfilters
