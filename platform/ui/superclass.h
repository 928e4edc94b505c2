// What superclassing and finding a control's class need beyond the class
// table of window.h: a window's class name (GetClassNameW), and the edge
// styles a superclassed view and its frame are made with.
#pragma once

#include "platform/ui/window.h"

// Kept in the style; the layer draws no edge for them.
constexpr DWORD WS_EX_WINDOWEDGE = 0x00000100;
constexpr DWORD WS_EX_CLIENTEDGE = 0x00000200;

// Copies the class name (cut to fit, zero-terminated); its length, or 0
// with ERROR_INVALID_WINDOW_HANDLE for a window of no thread of this
// process.
int GetClassNameW(HWND hwnd, char* name, int size);
inline int GetClassName(HWND h, char* n, int s) { return GetClassNameW(h, n, s); }
