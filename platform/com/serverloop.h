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

}  // namespace com
