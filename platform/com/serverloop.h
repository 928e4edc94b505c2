// The loop of a local server program: its classes are registered
// suspended, the shutdown monitor started, then the classes resumed; the
// thread's message loop runs until the idle shutdown or SIGINT, SIGTERM or
// SIGHUP quits it, and the classes are revoked and the monitor stopped.
#pragma once

#include "platform/com/module.h"

#include <functional>

namespace com {

// `serving` runs once the classes take calls. Returns the first failure of
// the start (everything started before it undone), else S_OK at the end.
HRESULT serveClassObjects(CServerAppModule& module, DWORD flags,
                          const std::function<void()>& serving = {});

// For a server program that ends without serving (one that serves only
// beside the tray, say): when the bus started it for a call, the calls
// waiting for it fail now, rather than at the bus's start time-out (25 s).
void declineWaitingCalls();

}  // namespace com
