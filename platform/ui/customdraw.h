// Custom drawing of list views: NM_CUSTOMDRAW with NMLVCUSTOMDRAW.
//
// A report list asks its parent before it paints (CDDS_PREPAINT); when the
// answer holds CDRF_NOTIFYITEMDRAW it asks again before each row
// (CDDS_ITEMPREPAINT), and when that answer holds CDRF_NOTIFYSUBITEMDRAW,
// before each cell after the first column's label (CDDS_ITEMPREPAINT |
// CDDS_SUBITEM, with rc the cell's rectangle and iSubItem its sub-item).
// CDRF_SKIPDEFAULT for a cell leaves its drawing to the parent, which draws
// on hdc meanwhile. The list's font is selected into hdc and its text
// background is transparent.
#pragma once

#include "platform/ui/commctrl.h"

constexpr UINT NM_CUSTOMDRAW = UINT(-12);

constexpr DWORD CDDS_PREPAINT = 0x00000001;
constexpr DWORD CDDS_POSTPAINT = 0x00000002;
constexpr DWORD CDDS_ITEM = 0x00010000;
constexpr DWORD CDDS_SUBITEM = 0x00020000;
constexpr DWORD CDDS_ITEMPREPAINT = CDDS_ITEM | CDDS_PREPAINT;

constexpr LRESULT CDRF_DODEFAULT = 0x00000000;
constexpr LRESULT CDRF_SKIPDEFAULT = 0x00000004;
constexpr LRESULT CDRF_NOTIFYITEMDRAW = 0x00000020;
constexpr LRESULT CDRF_NOTIFYSUBITEMDRAW = 0x00000020;

constexpr UINT CDIS_SELECTED = 0x0001;
constexpr UINT CDIS_FOCUS = 0x0010;

struct NMCUSTOMDRAW {
  NMHDR hdr;
  DWORD dwDrawStage;
  HDC hdc;
  RECT rc;
  UINT_PTR dwItemSpec;   // the row
  UINT uItemState;       // CDIS_ flags
  LPARAM lItemlParam;
};

struct NMLVCUSTOMDRAW {
  NMCUSTOMDRAW nmcd;
  COLORREF clrText;
  COLORREF clrTextBk;
  int iSubItem;
};
