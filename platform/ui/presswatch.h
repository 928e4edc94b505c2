// Button and key presses anywhere in the program outside one window: what a
// pop-up that never takes the focus closes on. The press goes on to its
// target afterwards, whatever the callback did.
#pragma once

#include "platform/ui/window.h"

#include <functional>

namespace ui {

// From now on `pressed` runs on the main thread for each button press (in
// a window's frame or client area, any button) and each key press the
// program receives outside `window` and its descendants, before the press
// reaches its target; including presses on pages and other widgets that
// make no window messages. Returns a cookie for UnwatchOutsidePresses; 0
// without a display or for a window with no GTK part. Main thread only.
unsigned WatchOutsidePresses(HWND window, std::function<void()> pressed);
// Ends a watch; a cookie that is not watching (or 0) is ignored. The
// callback may end its own watch.
void UnwatchOutsidePresses(unsigned cookie);

}  // namespace ui
