// Running a filter library's registration entry point.
//
// A filter library registers itself through its DllRegisterServer (and
// unregisters through DllUnregisterServer). Those run in a filter host
// process of their own ("cifilterhost --register LIBRARY", started from an
// argv, never through a shell), so that a library that crashes or hangs
// there harms nothing else: the content index daemon registers the
// "DLLsToRegister" libraries so, and so does the indexing service when
// that list changes.
#pragma once

#include "platform/win/types.h"

#include <optional>
#include <string>

namespace ci {

// The filter host beside the running program ("<program folder>/cifilterhost").
std::string filterHostPath();

// Exit codes of runRegistration beyond the host's own (0 registered, 1 not).
constexpr DWORD kRegistrationTimedOut = 0xFFFFFFFEu;

// Runs the entry point of `library` in `host` and waits for it, at most
// `timeoutMs` (INFINITE: without a bound); a host still running then is
// killed and the result is kRegistrationTimedOut. The host's exit code, or
// nothing (last error set) when the host cannot be started.
std::optional<DWORD> runRegistration(const std::string& host, const std::string& library,
                                     bool unregister, DWORD timeoutMs);

}  // namespace ci
