// What a dialog's child window asks to handle itself of the keys the
// dialog would otherwise take (Enter, Escape, Tab, the arrows): its answer
// to WM_GETDLGCODE, whose lParam is the key's MSG (or null).
#pragma once

#include "platform/ui/window.h"

constexpr UINT WM_GETDLGCODE = 0x0087;
constexpr LRESULT DLGC_WANTARROWS = 0x0001;
constexpr LRESULT DLGC_WANTTAB = 0x0002;
constexpr LRESULT DLGC_WANTALLKEYS = 0x0004;
constexpr LRESULT DLGC_WANTMESSAGE = 0x0004;
constexpr LRESULT DLGC_HASSETSEL = 0x0008;
constexpr LRESULT DLGC_WANTCHARS = 0x0080;
