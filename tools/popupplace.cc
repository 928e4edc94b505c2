// Where a pop-up goes.
#include "tools/popupplace.h"

namespace qortools {

// Holds a rectangle on the desktop by moving left and top, then rebuilding right and bottom from
// the saved size: 900..1100 on a desk 0..1000 becomes 800..1000.
RECT clampToDesktop(RECT r, const RECT& desk) {
  const LONG w = r.right - r.left, h = r.bottom - r.top;
  if (r.top + h > desk.bottom) r.top = desk.bottom - h;
  if (r.left + w > desk.right) r.left = desk.right - w;
  if (r.top < desk.top) r.top = desk.top;
  if (r.left < desk.left) r.left = desk.left;
  r.right = r.left + w;
  r.bottom = r.top + h;
  return r;
}

}  // namespace qortools
