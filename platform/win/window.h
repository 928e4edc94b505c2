// Windows that other programs find by title or class, and the messages
// they post to them; usable without a display.
//
// Stands in for FindWindowW, FindWindowExW, IsWindow, PostMessageW,
// SetForegroundWindow and RegisterWindowMessageW across programs. An HWND
// is an opaque number (owner pid in the high 32 bits, a serial below) that
// means the same window in every program.
//
// On the session bus a published window owns
//   com.brevimark.Lumora.Window.x<hex of the lower-cased UTF-8 title>
// (object /window, interface com.brevimark.Lumora.Window, method
// PostMessage(u msg, t wParam, x lParam), Handle(s class) -> t) and
//   com.brevimark.Lumora.WindowClass.x<hex of the lower-cased class>.h<hex of the handle>
// (object /window/h<hex of the handle>, PostMessage and SetForeground).
// A title or class whose name would exceed the bus's 255 characters is not
// findable (logged once). Titles are found without case, as on Windows.
//
// A window takes from other programs only the message numbers it declares
// (`PublishedWindow::accepts`): numbers that carry pointers never cross.
// Other numbers are dropped and logged.
//
// Windows of this process (published or not) are served by the window
// layer that registered itself with SetWindowHost; without one, only other
// programs' windows are known.
#pragma once

#include "platform/win/msgloop.h"
#include "platform/win/types.h"

#include <unistd.h>

#include <functional>
#include <set>
#include <string>

// Thread-safe. Null when no top-level window matches (a null class or
// title matches any).
HWND FindWindowW(const char* className, const char* title);
// The next matching top-level window after `after` (null: the first), in
// the order of their handles. `parent` must be null (top-level windows).
HWND FindWindowExW(HWND parent, HWND after, const char* className, const char* title);
// Whether the window exists, in this or another program.
BOOL IsWindow(HWND hwnd);
// Queues the message for the window's thread; FALSE with
// ERROR_INVALID_WINDOW_HANDLE when there is no such window. Posts to
// another program's window are one-way: one it drops does not fail here.
BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
BOOL SetForegroundWindow(HWND hwnd);
// The same number, 0xC000 to 0xFFFF, for the same name (without case) in
// every program of the user; 0 on failure.
UINT RegisterWindowMessageW(const char* name);

inline HWND FindWindow(const char* c, const char* t) { return FindWindowW(c, t); }
inline HWND FindWindowEx(HWND p, HWND a, const char* c, const char* t) {
  return FindWindowExW(p, a, c, t);
}
inline BOOL PostMessage(HWND h, UINT m, WPARAM w, LPARAM l) { return PostMessageW(h, m, w, l); }
inline UINT RegisterWindowMessage(const char* name) { return RegisterWindowMessageW(name); }

constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;

namespace winwindow {

// A new handle of this process.
HWND newHandle();
// The process that owns `hwnd`.
inline pid_t ownerOf(HWND hwnd) { return pid_t(uint64_t(reinterpret_cast<uintptr_t>(hwnd)) >> 32); }
inline bool isLocal(HWND hwnd) { return hwnd && ownerOf(hwnd) == getpid(); }

// The bus names of a title and of a window of a class; empty when too long.
std::string titleName(const std::string& title);
std::string className(const std::string& windowClass, HWND hwnd);

// The window layer of this process.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual bool post(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) = 0;
  virtual bool exists(HWND hwnd) = 0;
  virtual bool setForeground(HWND hwnd) = 0;
};
void SetWindowHost(WindowHost* host);

// Makes a top-level window findable. Its title may change later
// (setPublishedTitle); the handle stays until unpublish. False when no
// session bus can be reached (the window then is findable only here).
struct PublishedWindow {
  HWND hwnd = nullptr;
  std::string windowClass;
  std::string title;
  std::set<UINT> accepts;  // what other programs may post
};
bool publish(const PublishedWindow& window);
void setPublishedTitle(HWND hwnd, const std::string& title);
// Replaces the numbers a published window takes from other programs.
void setAccepted(HWND hwnd, const std::set<UINT>& accepts);
void unpublish(HWND hwnd);
// How many posts from other programs were dropped (numbers not declared).
uint64_t droppedForeignPosts();

}  // namespace winwindow
