// Windows file attributes from a file's mode, the one rule of the platform
// (see folders.h): read-only = no owner write bit, directory, archive for
// regular files, hidden as the caller judges it; never system.
#pragma once

#include "platform/win/types.h"

// Used where a listing has the mode already (a medium's, an image's).
DWORD fileAttributesFromMode(unsigned mode, bool hidden);
