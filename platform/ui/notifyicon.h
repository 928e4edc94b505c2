// The notification icon: Shell_NotifyIcon.
//
// The icon is a StatusNotifierItem on the session bus when a
// StatusNotifierWatcher is there, else an XEmbed tray icon. What the user
// does with it arrives as the icon's callback message posted to its
// window, wParam the icon's id and lParam the mouse message: an activation
// is WM_LBUTTONDOWN, WM_LBUTTONUP, a second one within the double-click
// time WM_LBUTTONDBLCLK, WM_LBUTTONUP; the context menu request
// WM_RBUTTONDOWN, WM_RBUTTONUP. The program pops up its own menu.
//
// Texts are UTF-8; the tip keeps at most 127 characters, the balloon
// title 63 and its text 255, never cut inside a character. A balloon is a
// desktop notification (libnotify).
//
// Callable from any thread; the bus work runs on the main thread's loop.
#pragma once

#include "platform/ui/window.h"

constexpr DWORD NIM_ADD = 0x00000000;
constexpr DWORD NIM_MODIFY = 0x00000001;
constexpr DWORD NIM_DELETE = 0x00000002;
constexpr DWORD NIM_SETVERSION = 0x00000004;

constexpr UINT NIF_MESSAGE = 0x00000001;
constexpr UINT NIF_ICON = 0x00000002;
constexpr UINT NIF_TIP = 0x00000004;
constexpr UINT NIF_STATE = 0x00000008;
constexpr UINT NIF_INFO = 0x00000010;

constexpr DWORD NIIF_NONE = 0x00000000;
constexpr DWORD NIIF_INFO = 0x00000001;
constexpr DWORD NIIF_WARNING = 0x00000002;
constexpr DWORD NIIF_ERROR = 0x00000003;

struct NOTIFYICONDATAW {
  DWORD cbSize = sizeof(NOTIFYICONDATAW);
  HWND hWnd = nullptr;
  UINT uID = 0;
  UINT uFlags = 0;
  UINT uCallbackMessage = 0;
  HICON hIcon = nullptr;
  // Win32's 128, 256 and 64 characters, in UTF-8.
  char szTip[128 * 4] = {};
  DWORD dwState = 0;
  DWORD dwStateMask = 0;
  char szInfo[256 * 4] = {};
  UINT uTimeout = 0;
  char szInfoTitle[64 * 4] = {};
  DWORD dwInfoFlags = 0;
};
using NOTIFYICONDATA = NOTIFYICONDATAW;

// The icon shows as the themed icon "lumora" whatever hIcon is (icons are
// the painting half's).
BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data);
inline BOOL Shell_NotifyIcon(DWORD m, NOTIFYICONDATAW* d) { return Shell_NotifyIconW(m, d); }
