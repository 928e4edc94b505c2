// Keys typed into a dialog control (an edit box, a combo box's edit
// field) normally go to the control alone. A program whose message loop
// must see them first, as a query box that runs on Enter, asks for it per
// control.
#pragma once

#include "platform/ui/window.h"

// From now on every key pressed or released in `control` passes its
// thread's message filter as the control's key message first; a key the
// filter takes never reaches the control. FALSE for a window that is not
// such a control. Call on the thread that runs the control's loop.
BOOL PassControlKeysToFilter(HWND control);
