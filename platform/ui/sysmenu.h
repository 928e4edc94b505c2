// The window menu of a top-level window (GetSystemMenu): Restore, Move,
// Size, Minimize, Maximize and Close, chosen as WM_SYSCOMMAND numbers.
// Each window has its own copy, made on first request and destroyed with
// the window; its greying persists until the window reverts it.
#pragma once

#include "platform/ui/menu.h"

// bRevert TRUE: the menu goes back to its first state and null is returned.
HMENU GetSystemMenu(HWND hwnd, BOOL bRevert);
