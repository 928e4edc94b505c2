/*
 * Gives picture statics their window procedure, built around one process-wide map from window to
 * bitmap handle, guarded by a mutex. STM_SETIMAGE stores a handle, fits the window to the bitmap
 * and invalidates it; a later WM_PAINT looks the handle up again and copies the pixels. The map
 * holds bare handles, and WM_NCDESTROY drops the window's entry.
 */
#include "platform/ui/bitmapstatic.h"

#include <map>
#include <mutex>

namespace {

std::mutex gLock;

std::map<HWND, HBITMAP>& pictures() {
  static std::map<HWND, HBITMAP> map;
  return map;
}

HBITMAP pictureOf(HWND hwnd) {
  std::lock_guard hold(gLock);
  auto it = pictures().find(hwnd);
  return it == pictures().end() ? nullptr : it->second;
}

void paint(HWND hwnd) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  if (HBITMAP picture = pictureOf(hwnd)) {
    BITMAP info{};
    if (GetObjectW(picture, sizeof info, &info)) {
      HDC source = CreateCompatibleDC(dc);
      HGDIOBJ previous = SelectObject(source, picture);
      BitBlt(dc, 0, 0, info.bmWidth, info.bmHeight, source, 0, 0, SRCCOPY);
      // The picture is taken out before the DC is deleted, so that the caller's bitmap does not
      // stay selected in it.
      SelectObject(source, previous);
      DeleteDC(source);
    }
  }
  EndPaint(hwnd, &ps);
}

LRESULT setPicture(HWND hwnd, HBITMAP picture) {
  HBITMAP previous;
  {
    // The lock ends before the window calls below: they may send messages to this window, and
    // pictureOf takes the same non-recursive mutex.
    std::lock_guard hold(gLock);
    HBITMAP& slot = pictures()[hwnd];
    previous = slot;
    slot = picture;
  }
  BITMAP info{};
  if (picture && GetObjectW(picture, sizeof info, &info))
    SetWindowPos(hwnd, nullptr, 0, 0, info.bmWidth, info.bmHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  InvalidateRect(hwnd, nullptr, TRUE);
  return LRESULT(previous);
}

}  // namespace

namespace ui_detail {

bool isBitmapStatic(HWND hwnd) { return (GetWindowLongPtrW(hwnd, GWL_STYLE) & SS_TYPEMASK) == SS_BITMAP; }

LRESULT bitmapStaticProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCDESTROY: {
      std::lock_guard hold(gLock);
      pictures().erase(hwnd);
      break;
    }
    case STM_SETIMAGE:
      return wParam == IMAGE_BITMAP ? setPicture(hwnd, reinterpret_cast<HBITMAP>(lParam)) : 0;
    case STM_GETIMAGE:
      return wParam == IMAGE_BITMAP ? LRESULT(pictureOf(hwnd)) : 0;
    case WM_PAINT:
      paint(hwnd);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace ui_detail
