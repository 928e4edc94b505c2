/*
 * Looks up a window by handle and copies its class name, read under the shared window lock, into
 * the caller's buffer as a terminated and possibly shortened string.
 */
#include "platform/ui/superclass.h"

#include "platform/ui/internal.h"

#include <algorithm>
#include <cstring>

int GetClassNameW(HWND hwnd, char* name, int size) {
  std::shared_ptr<ui_detail::Window> w = ui_detail::find(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (!name || size <= 0) return 0;
  std::string className;
  {
    std::lock_guard<std::mutex> guard(ui_detail::lock());
    className = w->className;
  }
  // One byte stays free for the terminator: with size 4, "Edit" is cut to "Edi" and 3 is returned.
  const size_t n = std::min(className.size(), size_t(size - 1));
  std::memcpy(name, className.data(), n);
  name[n] = '\0';
  return int(n);
}
