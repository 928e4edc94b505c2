// The animation control ("SysAnimate32"). Its clip is not a video: any
// clip opened shows as a spinner that turns while the control plays.
#pragma once

#include "platform/ui/window.h"

constexpr char ANIMATE_CLASSW[] = "SysAnimate32";
constexpr char ANIMATE_CLASS[] = "SysAnimate32";
constexpr DWORD ICC_ANIMATE_CLASS = 0x00000080;

constexpr DWORD ACS_CENTER = 0x0001;
constexpr DWORD ACS_TRANSPARENT = 0x0002;
constexpr DWORD ACS_AUTOPLAY = 0x0004;
constexpr DWORD ACS_TIMER = 0x0008;

constexpr UINT ACM_OPENW = WM_USER + 103;  // lParam the clip (a resource id), 0 closes
constexpr UINT ACM_OPEN = ACM_OPENW;
constexpr UINT ACM_PLAY = WM_USER + 101;   // wParam repeat (-1 for ever), lParam MAKELONG(from, to)
constexpr UINT ACM_STOP = WM_USER + 102;
constexpr UINT ACM_ISPLAYING = WM_USER + 104;

// Registers the class; the common controls' initialisation does not.
void InitAnimateControl();
