// The non-client area: hit codes and the messages of a window's frame.
//
// Every mouse event of a window first asks it WM_NCHITTEST (screen
// coordinates). HTCLIENT gives the client messages (client coordinates);
// any other code gives WM_NCMOUSEMOVE, WM_NCLBUTTONDOWN, ... with the code
// in wParam and the screen point in lParam. DefWindowProc answers
// WM_NCHITTEST with HTCLIENT inside the client area, HTBORDER in the rest
// of the window, and turns WM_NCLBUTTONDOWN with HTCAPTION into a move and
// with an edge or corner code into a size of the window, sending
// WM_ENTERSIZEMOVE, WM_MOVING or WM_SIZING (whose handlers may change the
// proposed rectangle), and WM_EXITSIZEMOVE when the button is released.
//
// WM_NCCALCSIZE (wParam FALSE, lParam the proposed window rectangle in
// the parent's coordinates, turned into the client rectangle by the
// handler) is sent after WM_NCCREATE and whenever the window's size
// changes; the client area, its DCs and the children move by its answer.
#pragma once

#include "platform/ui/window.h"

constexpr UINT WM_NCMOUSEMOVE = 0x00A0;
constexpr UINT WM_NCLBUTTONDOWN = 0x00A1;
constexpr UINT WM_NCLBUTTONUP = 0x00A2;
constexpr UINT WM_NCLBUTTONDBLCLK = 0x00A3;
constexpr UINT WM_NCRBUTTONDOWN = 0x00A4;
constexpr UINT WM_NCRBUTTONUP = 0x00A5;
constexpr UINT WM_NCMBUTTONDOWN = 0x00A7;
constexpr UINT WM_NCMBUTTONUP = 0x00A8;
constexpr UINT WM_SIZING = 0x0214;
constexpr UINT WM_NCMOUSELEAVE = 0x02A2;

constexpr LRESULT HTERROR = -2;
constexpr LRESULT HTTRANSPARENT = -1;
constexpr LRESULT HTNOWHERE = 0;
constexpr LRESULT HTCLIENT = 1;
constexpr LRESULT HTCAPTION = 2;
constexpr LRESULT HTSYSMENU = 3;
constexpr LRESULT HTMINBUTTON = 8;
constexpr LRESULT HTMAXBUTTON = 9;
constexpr LRESULT HTLEFT = 10;
constexpr LRESULT HTRIGHT = 11;
constexpr LRESULT HTTOP = 12;
constexpr LRESULT HTTOPLEFT = 13;
constexpr LRESULT HTTOPRIGHT = 14;
constexpr LRESULT HTBOTTOM = 15;
constexpr LRESULT HTBOTTOMLEFT = 16;
constexpr LRESULT HTBOTTOMRIGHT = 17;
constexpr LRESULT HTBORDER = 18;
constexpr LRESULT HTOBJECT = 19;
constexpr LRESULT HTCLOSE = 20;
constexpr LRESULT HTHELP = 21;

// WM_SIZING
constexpr WPARAM WMSZ_LEFT = 1;
constexpr WPARAM WMSZ_RIGHT = 2;
constexpr WPARAM WMSZ_TOP = 3;
constexpr WPARAM WMSZ_TOPLEFT = 4;
constexpr WPARAM WMSZ_TOPRIGHT = 5;
constexpr WPARAM WMSZ_BOTTOM = 6;
constexpr WPARAM WMSZ_BOTTOMLEFT = 7;
constexpr WPARAM WMSZ_BOTTOMRIGHT = 8;

// TrackMouseEvent: with TME_LEAVE, WM_NCMOUSELEAVE when the pointer leaves
// the window.
constexpr DWORD TME_NONCLIENT = 0x00000010;

struct NCCALCSIZE_PARAMS {
  RECT rgrc[3];
  WINDOWPOS* lppos = nullptr;
};
