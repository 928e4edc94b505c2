// Where a pop-up goes: its rectangle held on the desktop.
#pragma once

#include "platform/ui/window.h"

namespace qortools {

// Moved up and left when it passes the bottom or right edge of `desk`,
// then down and right when it passes the top or left edge, so that one
// larger than the desktop keeps to its top left. The size is kept.
RECT clampToDesktop(RECT rect, const RECT& desk);

}  // namespace qortools
