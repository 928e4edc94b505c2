// The command bar (a menu bar drawn as a flat toolbar, so that it can sit
// in a rebar band) and the frame helpers that put bars into a rebar.
#pragma once

#include "platform/ui/atlctrls.h"
#include "platform/ui/menu.h"

#include <map>
#include <vector>

constexpr UINT ATL_IDW_TOOLBAR = 0xE800;
constexpr UINT ATL_IDW_STATUS_BAR = 0xE801;
constexpr UINT ATL_IDW_COMMAND_BAR = 0xE802;
constexpr UINT ATL_IDW_BAND_FIRST = 0xEB00;

constexpr DWORD ATL_SIMPLE_CMDBAR_PANE_STYLE = WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS |
                                               CCS_NODIVIDER | CCS_NORESIZE | CCS_NOPARENTALIGN |
                                               TBSTYLE_TOOLTIPS | TBSTYLE_FLAT | TBSTYLE_LIST;
constexpr DWORD ATL_SIMPLE_TOOLBAR_PANE_STYLE = WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS |
                                                CCS_NODIVIDER | CCS_NORESIZE | CCS_NOPARENTALIGN |
                                                TBSTYLE_TOOLTIPS | TBSTYLE_FLAT;
constexpr DWORD ATL_SIMPLE_REBAR_STYLE = WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS |
                                         RBS_VARHEIGHT | RBS_BANDBORDERS | RBS_AUTOSIZE;
constexpr DWORD ATL_SIMPLE_REBAR_NOBORDER_STYLE = ATL_SIMPLE_REBAR_STYLE | CCS_NODIVIDER;
constexpr DWORD ATL_SIMPLE_STATUSBAR_STYLE = WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS |
                                             SBARS_SIZEGRIP;

// A menu bar as a toolbar: one button per top-level item of the attached
// menu; a click on one opens that item's menu below it, owned by the
// window the bar was created for (its WM_INITMENUPOPUP, WM_MENUSELECT and
// WM_COMMAND go there, also when a rebar holds the bar; a menu shown with
// the bar itself as owner has its WM_MENUSELECT passed on there too).
class CCommandBarCtrl : public CWindow {
 public:
  CCommandBarCtrl() = default;
  CCommandBarCtrl(const CCommandBarCtrl&) = delete;
  CCommandBarCtrl& operator=(const CCommandBarCtrl&) = delete;
  virtual ~CCommandBarCtrl();

  HWND Create(HWND parent, const RECT& rect = RECT{}, const char* name = nullptr,
              DWORD style = ATL_SIMPLE_CMDBAR_PANE_STYLE, DWORD exStyle = 0, UINT id = ATL_IDW_COMMAND_BAR);
  // Shows `menu`'s top-level items (the bar keeps the handle; the caller
  // still owns the menu).
  BOOL AttachMenu(HMENU menu);
  HMENU GetMenu() const { return m_menu; }
  // Opens top-level menu `index` as a click on its button does; false when
  // there is none.
  BOOL OpenMenu(int index);
  // The window the menus belong to.
  HWND GetOwner() const { return m_owner; }
  // Pictures beside the menus' entries: a toolbar's, one per button of
  // `buttons` in order (0 is a separator, with none), beside the entries
  // of the same commands. The bar keeps `images`.
  BOOL LoadImages(HIMAGELIST images, const std::vector<UINT>& buttons);
  // The same from a toolbar bitmap file: pictures `cx` wide, `key` clear.
  BOOL LoadImages(const char* file, const std::vector<UINT>& buttons, int cx, COLORREF key);

 protected:
  // Before top-level menu `index` opens at `at` (screen: its button's
  // bottom-left corner): true when the override showed something of its
  // own instead.
  virtual bool OnOpeningMenu(int index, POINT at) { return false; }

 private:
  static LRESULT Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  HMENU m_menu = nullptr;
  HWND m_owner = nullptr;
  WNDPROC m_toolbarProc = nullptr;
  HIMAGELIST m_images = nullptr;
  std::map<UINT, int> m_pictures;  // picture by command
};

// The frame helpers of the bars. A rebar along its parent's top (with the
// tool-window extended style); null when it cannot be made.
HWND CreateSimpleReBarCtrl(HWND parent, DWORD style = ATL_SIMPLE_REBAR_STYLE, UINT id = ATL_IDW_TOOLBAR);
// Adds `band` as a band: its least size from its window (a toolbar's from
// its last button; a chevron when it has buttons and hides those that do
// not fit), `title` before it, on a new row when `newRow`; `width` 0 takes
// the band's own. `fullWidthAlways`: the band is never shorter than `width`.
BOOL AddSimpleReBarBandCtrl(HWND rebar, HWND band, int id = 0, const char* title = nullptr, BOOL newRow = FALSE,
                            int width = 0, BOOL fullWidthAlways = FALSE);
HWND CreateSimpleStatusBarCtrl(HWND parent, const char* text, DWORD style = ATL_SIMPLE_STATUSBAR_STYLE,
                               UINT id = ATL_IDW_STATUS_BAR);
