// Menus: pop-up menus built at run time or loaded from data, their checks
// and greying, and TrackPopupMenu on a GTK menu.
//
// A menu is data until it is tracked: each TrackPopupMenu builds the GTK
// menu afresh from it, so changes between two pop-ups show. A greyed
// (or disabled) item cannot be chosen.
#pragma once

#include "platform/ui/dialog.h"

#include <string>
#include <vector>

constexpr UINT MF_BYCOMMAND = 0x00000000;
constexpr UINT MF_BYPOSITION = 0x00000400;
constexpr UINT MF_STRING = 0x00000000;
constexpr UINT MF_ENABLED = 0x00000000;
constexpr UINT MF_GRAYED = 0x00000001;
constexpr UINT MF_DISABLED = 0x00000002;
constexpr UINT MF_UNCHECKED = 0x00000000;
constexpr UINT MF_CHECKED = 0x00000008;
constexpr UINT MF_POPUP = 0x00000010;
constexpr UINT MF_HILITE = 0x00000080;
constexpr UINT MF_SEPARATOR = 0x00000800;
constexpr UINT MF_DEFAULT = 0x00001000;
constexpr UINT MFS_GRAYED = 0x00000003;
constexpr UINT MFS_DISABLED = MFS_GRAYED;
constexpr UINT MFS_CHECKED = MF_CHECKED;
constexpr UINT MFS_ENABLED = 0;
constexpr UINT MFS_DEFAULT = MF_DEFAULT;
constexpr UINT MFT_STRING = 0;
constexpr UINT MFT_SEPARATOR = MF_SEPARATOR;

// To a tracked menu's owner before the menu, and each sub-menu, shows:
// wParam the menu, LOWORD(lParam) the sub-menu's position in its parent.
constexpr UINT WM_INITMENUPOPUP = 0x0117;
// To a tracked menu's owner as the user highlights an entry: LOWORD(wParam)
// the command (a sub-menu's entry: its position), HIWORD(wParam) MF_HILITE
// with the entry's MF_POPUP, MF_CHECKED, MF_GRAYED; lParam the menu that
// holds the entry. Once more as the menu closes: HIWORD(wParam) 0xFFFF and
// lParam null.
constexpr UINT WM_MENUSELECT = 0x011F;
// To a tracked menu's owner first of all and last of all (after the close's
// WM_MENUSELECT, before the choice is told); wParam TRUE.
constexpr UINT WM_ENTERMENULOOP = 0x0211;
constexpr UINT WM_EXITMENULOOP = 0x0212;

constexpr UINT MIIM_STATE = 0x00000001;
constexpr UINT MIIM_ID = 0x00000002;
constexpr UINT MIIM_SUBMENU = 0x00000004;
constexpr UINT MIIM_DATA = 0x00000020;
constexpr UINT MIIM_STRING = 0x00000040;
constexpr UINT MIIM_FTYPE = 0x00000100;

struct MENUITEMINFOW {
  UINT cbSize = sizeof(MENUITEMINFOW);
  UINT fMask = 0;
  UINT fType = 0;
  UINT fState = 0;
  UINT wID = 0;
  HMENU hSubMenu = nullptr;
  void* hbmpChecked = nullptr;
  void* hbmpUnchecked = nullptr;
  uintptr_t dwItemData = 0;
  char* dwTypeData = nullptr;  // the text (UTF-8)
  UINT cch = 0;                // its buffer's size, for GetMenuItemInfo
  void* hbmpItem = nullptr;
};
using MENUITEMINFO = MENUITEMINFOW;

constexpr UINT TPM_LEFTALIGN = 0x0000;
constexpr UINT TPM_CENTERALIGN = 0x0004;
constexpr UINT TPM_RIGHTALIGN = 0x0008;
constexpr UINT TPM_TOPALIGN = 0x0000;
constexpr UINT TPM_VCENTERALIGN = 0x0010;
constexpr UINT TPM_BOTTOMALIGN = 0x0020;
constexpr UINT TPM_LEFTBUTTON = 0x0000;
constexpr UINT TPM_RIGHTBUTTON = 0x0002;
constexpr UINT TPM_NONOTIFY = 0x0080;
constexpr UINT TPM_RETURNCMD = 0x0100;

// A menu as data, as a resource holds it.
struct MenuTemplateItem {
  std::string text;  // empty with MF_SEPARATOR
  UINT id = 0;
  UINT flags = MF_STRING;
  std::vector<MenuTemplateItem> items;  // of a pop-up (MF_POPUP)
};

void RegisterMenuTemplate(HINSTANCE module, int id, const std::vector<MenuTemplateItem>& items);
// A menu bar (of the template's items); null when there is no such template.
HMENU LoadMenuW(HINSTANCE module, const char* name);
HMENU CreateMenu();
HMENU CreatePopupMenu();
// Destroys the menu and its sub-menus.
BOOL DestroyMenu(HMENU menu);
BOOL IsMenu(HMENU menu);

// `item` is the command id, or the sub-menu with MF_POPUP.
BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR item, const char* text);
BOOL InsertMenuW(HMENU menu, UINT position, UINT flags, UINT_PTR item, const char* text);
BOOL InsertMenuItemW(HMENU menu, UINT item, BOOL byPosition, const MENUITEMINFOW* info);
BOOL GetMenuItemInfoW(HMENU menu, UINT item, BOOL byPosition, MENUITEMINFOW* info);
BOOL SetMenuItemInfoW(HMENU menu, UINT item, BOOL byPosition, const MENUITEMINFOW* info);
// Removes the item; DeleteMenu also destroys its sub-menu.
BOOL RemoveMenu(HMENU menu, UINT item, UINT flags);
BOOL DeleteMenu(HMENU menu, UINT item, UINT flags);
BOOL ModifyMenuW(HMENU menu, UINT item, UINT flags, UINT_PTR newItem, const char* text);
int GetMenuItemCount(HMENU menu);
// The id at the position; -1 (as UINT) for a sub-menu or none.
UINT GetMenuItemID(HMENU menu, int position);
HMENU GetSubMenu(HMENU menu, int position);
// The text, cut to size - 1 bytes never inside a character; its length.
int GetMenuStringW(HMENU menu, UINT item, char* buffer, int size, UINT flags);
// MF_GRAYED, MF_CHECKED, ... of the item; -1 (as UINT) when there is none.
UINT GetMenuState(HMENU menu, UINT item, UINT flags);
// The previous state (MF_ENABLED, MF_GRAYED, MF_DISABLED), -1 for none.
UINT EnableMenuItem(HMENU menu, UINT item, UINT flags);
// The previous state (MF_CHECKED or MF_UNCHECKED), -1 for none.
DWORD CheckMenuItem(HMENU menu, UINT item, UINT flags);
BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition);
// What an entry without text shows where Win32 would have its owner draw
// it: a name (a tab's second part right-aligned) and an icon (a GIcon's
// string form, or empty). The entry's text stays empty.
BOOL SetMenuItemLook(HMENU menu, UINT item, BOOL byPosition, const char* name, const char* icon);

// Shows the menu at (x, y) and waits for the choice, serving the calling
// thread's messages meanwhile. The owner is sent WM_INITMENUPOPUP for the
// menu, and for a sub-menu each time its entry is selected while it is
// closed; the sub-menu then shows its data as it is after that. It is sent
// WM_MENUSELECT for each entry highlighted and as the menu closes, before
// the choice is told. TPM_RETURNCMD: the chosen id, 0 for none;
// otherwise WM_COMMAND with the id is posted to `owner` and the answer is
// whether an item was chosen.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const RECT* rect);
struct TPMPARAMS {
  UINT cbSize = sizeof(TPMPARAMS);
  RECT rcExclude;
};
BOOL TrackPopupMenuEx(HMENU menu, UINT flags, int x, int y, HWND owner, TPMPARAMS* params);

inline HMENU LoadMenu(HINSTANCE m, const char* n) { return LoadMenuW(m, n); }
inline BOOL AppendMenu(HMENU m, UINT f, UINT_PTR i, const char* t) { return AppendMenuW(m, f, i, t); }
inline BOOL InsertMenuItem(HMENU m, UINT i, BOOL p, const MENUITEMINFOW* info) {
  return InsertMenuItemW(m, i, p, info);
}
inline int GetMenuString(HMENU m, UINT i, char* b, int n, UINT f) { return GetMenuStringW(m, i, b, n, f); }
