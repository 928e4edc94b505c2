// Where a test clicks an item's check box in the folder tree.
#pragma once

#include "platform/ui/window.h"

#include <gtest/gtest.h>

#include <cstring>

namespace admintest {

// The client point of the item's check box.
inline LPARAM boxPoint(HWND tree, HTREEITEM item) {
  RECT r{};
  std::memcpy(static_cast<void*>(&r), &item, sizeof item);
  EXPECT_TRUE(SendMessageW(tree, TVM_GETITEMRECT, TRUE, LPARAM(&r)));
  // The box lies left of the text, before the folder's icon.
  const int y = (r.top + r.bottom) / 2;
  for (int x = r.left - 1; x >= 0; --x) {
    TVHITTESTINFO hit{};
    hit.pt = POINT{x, y};
    SendMessageW(tree, TVM_HITTEST, 0, LPARAM(&hit));
    if (hit.flags == TVHT_ONITEMSTATEICON) return MAKELPARAM(x - 6, y);
  }
  ADD_FAILURE() << "no check box left of the item's text";
  return MAKELPARAM(r.left - 10, y);
}

}  // namespace admintest
