// Mouse cursors, on GDK.
//
// Stands in for the Win32 cursor calls the programs make: LoadCursorW with
// the system's stock cursors (IDC_*), SetCursor, a window class's cursor
// (SetClassLongPtrW with GCLP_HCURSOR) and the window library's
// wait-cursor object (CWaitCursor).
//
// Win32 has one cursor on the screen, which every window puts back from its
// class when the mouse moves over it. Here each thread has its cursor, set
// by SetCursor; the one set most recently by any thread that still has one
// is shown over every window of this layer in the process (and over those
// made while it is set). When no thread has one (SetCursor(nullptr)), each
// window shows its class cursor (the theme's default when its class has
// none). GTK controls that draw their own cursor (text boxes, web views)
// keep it over their own area.
//
// Any thread: the change reaches the windows on the main thread; from the
// main thread it is sent to the display before SetCursor returns, so work
// that then blocks the main thread runs under the new cursor.
#pragma once

#include "platform/ui/window.h"

using ULONG_PTR = uintptr_t;
constexpr DWORD ERROR_INVALID_CURSOR_HANDLE = 1402;
constexpr DWORD ERROR_INVALID_INDEX = 1413;
constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

// Stock cursors, as the resource ids Win32 gives them.
inline const char* const IDC_ARROW = reinterpret_cast<const char*>(uintptr_t(32512));
inline const char* const IDC_IBEAM = reinterpret_cast<const char*>(uintptr_t(32513));
inline const char* const IDC_WAIT = reinterpret_cast<const char*>(uintptr_t(32514));
inline const char* const IDC_CROSS = reinterpret_cast<const char*>(uintptr_t(32515));
inline const char* const IDC_SIZEWE = reinterpret_cast<const char*>(uintptr_t(32644));
inline const char* const IDC_SIZENS = reinterpret_cast<const char*>(uintptr_t(32645));
inline const char* const IDC_HAND = reinterpret_cast<const char*>(uintptr_t(32649));

// A stock cursor (`instance` null, `name` one of the IDC_ ids above); the
// handle lasts as long as the process. Null with ERROR_RESOURCE_NAME_NOT_FOUND
// for anything else (the programs keep no cursors among their resources).
HCURSOR LoadCursorW(HINSTANCE instance, const char* name);
inline HCURSOR LoadCursor(HINSTANCE instance, const char* name) { return LoadCursorW(instance, name); }

// Makes `cursor` the calling thread's cursor (above); answers the one it
// replaces (null when the thread had none). A handle LoadCursorW did not give changes
// nothing and answers null with ERROR_INVALID_CURSOR_HANDLE.
HCURSOR SetCursor(HCURSOR cursor);

// The cursor shown now over this layer's windows: the one set most recently
// by any thread that still has one; null when none is (each window then
// shows its class cursor).
HCURSOR GetCursor();

// GCLP_HCURSOR is the only index here: the class cursor of `hwnd`'s class,
// shown at once over every window of that class. Answers the previous one
// (0 when it had none, or on failure, with the last error set).
constexpr int GCLP_HCURSOR = -12;
ULONG_PTR SetClassLongPtrW(HWND hwnd, int index, LONG_PTR value);
ULONG_PTR GetClassLongPtrW(HWND hwnd, int index);
inline ULONG_PTR SetClassLongPtr(HWND hwnd, int index, LONG_PTR value) {
  return SetClassLongPtrW(hwnd, index, value);
}

// The wait cursor for the object's life: the cursor it replaced comes back
// when it ends, also when an exception unwinds past it. One thread's objects
// nest (they end in the reverse order of their making, as scopes do).
class CWaitCursor {
 public:
  explicit CWaitCursor(bool set = true, const char* cursor = IDC_WAIT)
      : cursor_(LoadCursorW(nullptr, cursor)) {
    if (set) Set();
  }
  ~CWaitCursor() { Restore(); }
  CWaitCursor(const CWaitCursor&) = delete;
  CWaitCursor& operator=(const CWaitCursor&) = delete;

  bool Set() {
    if (set_ || !cursor_) return false;
    previous_ = SetCursor(cursor_);
    set_ = true;
    return true;
  }
  bool Restore() {
    if (!set_) return false;
    SetCursor(previous_);
    set_ = false;
    return true;
  }

 private:
  HCURSOR cursor_;
  HCURSOR previous_ = nullptr;
  bool set_ = false;
};
