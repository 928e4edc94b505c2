// Outside converter programs of the XML conversion filter. A converter is
// an installed XML filter: its command is read from the machine's registry
// where the administration program lists the XML filters
// (HKEY_LOCAL_MACHINE "SOFTWARE\QOR\Lumora\Filters\XMLFilter\<name>",
// value "command"), never from a file being filtered. It is run from an
// argv (never by a shell), with its standard output captured in a file and
// a bound on its run time.
#pragma once

#include "platform/win/types.h"

#include <optional>
#include <string>
#include <vector>

namespace qorfilters {

// The command of the XML filter chosen for `extension` (with its dot):
// the name stored under "...\XMLProxyFilter\<extension>" looked up under
// "...\XMLFilter\<name>"; nothing when either is missing or empty.
std::optional<std::string> converterCommand(const std::string& extension);

// The argv of a command: words are separated by blanks, double quotes
// group a word (and are dropped). In each word "%%" is a "%", "%1" the
// file's path and "%NAME%" the value of the environment variable NAME when
// it is set; any other "%" stays. The path is never split or expanded.
std::vector<std::string> converterArguments(const std::string& command, const std::string& path);

// How long a converter may run: half the content index's
// "FilterIdleTimeout" (so that the filter host is not killed first), at
// most 60 seconds.
DWORD converterTimeoutMs();

// Runs `argv` with its standard output written to `outputPath` (created
// anew, mode 0600), standard input and error on /dev/null, in a process
// group of its own. S_OK when it ended within `timeoutMs` (whatever its exit
// status); HRESULT_FROM_WIN32(ERROR_TIMEOUT) when it had to be killed;
// HRESULT_FROM_WIN32 of the error when the file or the process cannot be
// made.
HRESULT runConverter(const std::vector<std::string>& argv, const std::string& outputPath,
                     DWORD timeoutMs);

}  // namespace qorfilters
