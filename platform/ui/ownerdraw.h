// Owner-drawn controls: what a window that paints a button itself is given
// (WM_DRAWITEM, and OCM_DRAWITEM when a parent reflects it to the control).
#pragma once

#include "platform/ui/wingdi.h"

constexpr UINT WM_DRAWITEM = 0x002B;
constexpr UINT OCM__BASE = 0x2000;  // WM_USER + 0x1C00
constexpr UINT OCM_DRAWITEM = OCM__BASE + WM_DRAWITEM;

constexpr DWORD BS_OWNERDRAW = 0x000B;

constexpr UINT ODT_BUTTON = 4;
constexpr UINT ODA_DRAWENTIRE = 0x0001;
constexpr UINT ODA_SELECT = 0x0002;
constexpr UINT ODS_SELECTED = 0x0001;
constexpr UINT ODS_DISABLED = 0x0004;
constexpr UINT ODS_FOCUS = 0x0010;

struct DRAWITEMSTRUCT {
  UINT CtlType = 0;
  UINT CtlID = 0;
  UINT itemID = 0;
  UINT itemAction = 0;
  UINT itemState = 0;
  HWND hwndItem = nullptr;
  HDC hDC = nullptr;
  RECT rcItem;
  uintptr_t itemData = 0;
};
using LPDRAWITEMSTRUCT = DRAWITEMSTRUCT*;
