// What superclassing and finding a control's class need beyond the class
// table of window.h: a window's class name (GetClassNameW).
#pragma once

#include "platform/ui/window.h"

// Copies the class name (cut to fit, zero-terminated); its length, or 0
// with ERROR_INVALID_WINDOW_HANDLE for a window of no thread of this
// process.
int GetClassNameW(HWND hwnd, char* name, int size);
inline int GetClassName(HWND h, char* n, int s) { return GetClassNameW(h, n, s); }
