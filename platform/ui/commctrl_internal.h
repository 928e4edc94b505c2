// What the common controls share inside the window layer.
#pragma once

#include "platform/ui/commctrl.h"

#include <string>

typedef struct _GtkWidget GtkWidget;

namespace ui_detail {

// Registers each class once.
void registerListViewClass();
void registerTreeViewClass();
void registerTabClass();
void registerUpDownClass();
void registerTrackbarClass();
void registerTooltipClass();
void registerToolbarClass();
void registerStatusBarClass();
void registerRebarClass();
void registerMonthCalClass();
void registerComboBoxExClass();
// A tooltip owned by a control, for the control to relay its mouse to.
HWND createTooltip(HWND owner);
// The height of a tab strip's row of tabs.
int tabStripHeight(HWND tab);

// Sends WM_NOTIFY with `hdr` (filled in here) to the control's parent.
LRESULT notifyParent(HWND control, UINT code, NMHDR* hdr);

// A check box of a list or tree (13 pixels square) in `box`.
void drawCheckBox(HDC dc, const RECT& box, bool checked);

// The GtkEntry of an "Edit" control, or null. Marks it as one that takes
// Enter, Escape and Tab itself (a label edit), when `ownsKeys`.
GtkWidget* editEntry(HWND edit, bool ownsKeys);
// Whether a dialog leaves the keys of this focused widget to it.
bool widgetOwnsKeys(GtkWidget* widget);

// Copies `text` into a caller's buffer of `size` bytes (cut on a character
// boundary, always ended); the bytes copied.
int copyText(const std::string& text, char* buffer, int size);

}  // namespace ui_detail
