// Whether an open Jet database is whole, for its owner to tell a damaged
// file from a disk that refuses.
#pragma once

#include "platform/db/ado.h"

#include <string>

namespace JRO {
// "" when SQLite's quick check finds the database of `connection` whole,
// else its first complaint on one line (for example "*** in database main
// *** Page 7: btreeInitPage() returns error code 11"). Reads the whole file. Fails with
// _com_error as any read does; a file that is not a database fails with
// HRESULT_FROM_WIN32(ERROR_BAD_FORMAT), one whose damage stops the check with
// HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT). adErrFeatureNotAvailable for a
// provider other than Jet.
std::string checkDatabase(const ADODB::_ConnectionPtr& connection);
}  // namespace JRO
