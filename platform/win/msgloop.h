// The thread message queue and message loop, on GLib.
//
// Stands in for the thread-message part of the Win32 window manager:
// PostThreadMessageW, PostQuitMessage, GetMessageW, PeekMessageW,
// DispatchMessageW, SetTimer/KillTimer and MsgWaitForMultipleObjects(Ex).
//
// A thread has a message queue from its first call to one of these
// functions on itself (or to GetThreadMainContext); PostThreadMessageW to a
// thread without one fails with ERROR_INVALID_THREAD_ID, as on Win32. Each
// such thread has one GMainContext, pushed as its thread-default context;
// the process's main thread uses GLib's global default context (the one GTK
// runs on). GetMessageW and PeekMessageW iterate that context, so GLib
// sources attached to it (D-Bus, COM, GTK) are dispatched while the thread
// waits for messages, the way Win32 delivers sent messages and calls inside
// GetMessage.
//
// Retrieval order: posted messages in posting order, then WM_QUIT from
// PostQuitMessage, then WM_TIMER of due timers (at most one pending per
// timer). GetMessageW returns FALSE for WM_QUIT, whatever the filter.
//
// Messages of windows (MSG::hwnd set) are queued by the window layer
// (msgloop_detail) and dispatched to it; windows found by title in other
// programs are in platform/win/window.h.
#pragma once

#include "platform/win/kernel.h"
#include "platform/win/types.h"

#include <functional>

typedef struct _GMainContext GMainContext;

struct HWND__;
using HWND = HWND__*;
using UINT_PTR = uintptr_t;

struct MSG {
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  DWORD time = 0;  // GetTickCount when posted
};

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr UINT PM_NOYIELD = 0x0002;

// Wake masks. Posted messages answer QS_POSTMESSAGE/QS_ALLPOSTMESSAGE, due
// timers QS_TIMER; a ready GLib source of the thread's context (input,
// drawing, calls from other programs) answers the other input bits.
constexpr DWORD QS_KEY = 0x0001;
constexpr DWORD QS_MOUSEMOVE = 0x0002;
constexpr DWORD QS_MOUSEBUTTON = 0x0004;
constexpr DWORD QS_POSTMESSAGE = 0x0008;
constexpr DWORD QS_TIMER = 0x0010;
constexpr DWORD QS_PAINT = 0x0020;
constexpr DWORD QS_SENDMESSAGE = 0x0040;
constexpr DWORD QS_HOTKEY = 0x0080;
constexpr DWORD QS_ALLPOSTMESSAGE = 0x0100;
constexpr DWORD QS_RAWINPUT = 0x0400;
constexpr DWORD QS_MOUSE = QS_MOUSEMOVE | QS_MOUSEBUTTON;
constexpr DWORD QS_INPUT = QS_MOUSE | QS_KEY | QS_RAWINPUT;
constexpr DWORD QS_ALLEVENTS = QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY;
constexpr DWORD QS_ALLINPUT = QS_ALLEVENTS | QS_SENDMESSAGE;

constexpr DWORD MWMO_WAITALL = 0x0001;
constexpr DWORD MWMO_ALERTABLE = 0x0002;
constexpr DWORD MWMO_INPUTAVAILABLE = 0x0004;

using TIMERPROC = void (*)(HWND hwnd, UINT message, UINT_PTR id, DWORD time);

// Thread-safe; from any thread. FALSE with ERROR_INVALID_THREAD_ID when the
// thread has no message queue.
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// Asks the calling thread's loop to end: its GetMessageW returns FALSE
// (WM_QUIT, wParam = exitCode) once the posted messages are taken.
void PostQuitMessage(int exitCode);
// Waits for a message of the calling thread (hwnd null: any; (HWND)-1:
// thread messages only; else that window's; min = max = 0: any number).
// TRUE for a message, FALSE for WM_QUIT.
BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax);
// As GetMessageW without waiting: FALSE when no message matches.
BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
// WM_TIMER with a TIMERPROC in lParam calls it; any other message of a
// window goes to the window layer, a thread message to the calling
// thread's handler (SetThreadMessageHandler), when it has one.
LRESULT DispatchMessageW(const MSG* msg);
// The handler DispatchMessageW gives the calling thread's messages to
// (replaces an earlier one; an empty function removes it).
void SetThreadMessageHandler(std::function<void(const MSG&)> handler);

// Timers of the calling thread. With hwnd null the id is chosen here
// (unless `id` names an existing thread timer, which is then reset) and
// returned; with a window the timer is (hwnd, id). Intervals below 10 ms
// are 10 ms. 0 on failure.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT ms, TIMERPROC proc);
BOOL KillTimer(HWND hwnd, UINT_PTR id);

// Waits for the objects (as WaitForMultipleObjects) or for input of the
// calling thread matching wakeMask, which returns WAIT_OBJECT_0 + count.
// Input counts while it is available (the MWMO_INPUTAVAILABLE reading):
// a message left in the queue ends the next wait at once. Objects come
// before input when both are ready.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms,
                                DWORD wakeMask);
DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD ms, DWORD wakeMask,
                                  DWORD flags);

// The calling thread's GMainContext (creating its queue on first use).
GMainContext* GetThreadMainContext();

inline BOOL PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  return PostThreadMessageW(threadId, message, wParam, lParam);
}
inline BOOL GetMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  return GetMessageW(msg, hwnd, filterMin, filterMax);
}
inline BOOL PeekMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
  return PeekMessageW(msg, hwnd, filterMin, filterMax, removeFlags);
}
inline LRESULT DispatchMessage(const MSG* msg) { return DispatchMessageW(msg); }

// The window layer's side of the queues.
namespace msgloop_detail {
// Queues a message of `hwnd` on a thread, after what is already posted;
// false when the thread has no queue.
bool postWindowMessage(DWORD threadId, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Where DispatchMessageW sends the messages of windows.
void setWindowDispatcher(LRESULT (*dispatch)(const MSG& msg));
// Ends the calling thread's timers of a window and drops its queued messages.
void forgetWindow(HWND hwnd);
}  // namespace msgloop_detail
