// The command bar and the frame helpers of the bars (atlctrlw.h).
#include "platform/ui/atlctrlw.h"

#include "platform/ui/internal.h"
#include "platform/ui/superclass.h"

#include <glib.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// Guards the map alone, not the bar objects it points to.
std::mutex gMutex;
// From a toolbar window to the object that drives it. Create adds the entry; WM_NCDESTROY or the
// destructor, whichever comes first, removes it.
std::map<HWND, CCommandBarCtrl*>& bars() {
  static auto* m = new std::map<HWND, CCommandBarCtrl*>;
  return *m;
}
CCommandBarCtrl* barOf(HWND hwnd) {
  std::lock_guard hold(gMutex);
  auto it = bars().find(hwnd);
  return it == bars().end() ? nullptr : it->second;
}

// A top-level item's button command: its position, above the ids menus use.
constexpr int kFirstButton = 0xFF00;

// Posted to the bar: open top-level menu wParam (a key asked for it).
constexpr UINT kOpenMenu = WM_USER + 0x7F0;

// The letter after the first single '&' of a menu's text, upper case; 0
// without one.
char mnemonic(const char* text) {
  for (const char* c = text; *c; ++c) {
    if (*c != '&') continue;
    // A doubled '&' is a literal one and both are skipped: "A&&B &File" gives 'F'.
    if (c[1] == '&') {
      ++c;
      continue;
    }
    // A '&' that ends the text gives 0, the same as no mnemonic.
    return char(g_ascii_toupper(c[1]));
  }
  return 0;
}

// Alt with a top-level item's letter opens that menu, F10 the first; for
// the visible bar of the window the key came to.
bool openByKey(HWND root, UINT message, WPARAM key) {
  // Collected under the lock and used after it: the SendMessageW below runs Proc, whose barOf
  // takes gMutex again.
  std::vector<std::pair<HWND, HMENU>> candidates;
  {
    std::lock_guard hold(gMutex);
    for (auto& [hwnd, bar] : bars()) {
      // The owner may itself be a child window, so the search climbs to the first window without
      // WS_CHILD and compares that one with root.
      HWND owner = bar->GetOwner();
      while (owner && (GetWindowLongPtrW(owner, GWL_STYLE) & WS_CHILD)) owner = GetParent(owner);
      if (owner == root && bar->GetMenu()) candidates.emplace_back(hwnd, bar->GetMenu());
    }
  }
  for (auto& [hwnd, menu] : candidates) {
    if (!IsWindowVisible(hwnd)) continue;
    int index = -1;
    // WM_KEYDOWN stands for F10 and takes the first menu; otherwise the key is compared with each
    // item's upper-case letter and the first match wins.
    if (message == WM_KEYDOWN) {
      index = 0;
    } else {
      for (int i = 0; i < GetMenuItemCount(menu) && index < 0; ++i) {
        char text[256] = {};
        GetMenuStringW(menu, UINT(i), text, sizeof text, MF_BYPOSITION);
        if (mnemonic(text) == char(key)) index = i;
      }
    }
    // With no match or a disabled item, the next bar of the same window gets its chance.
    if (index < 0 || !::SendMessageW(hwnd, TB_ISBUTTONENABLED, WPARAM(kFirstButton + index), 0)) continue;
    // Opened from the bar's own loop, not inside the key's delivery.
    return PostMessageW(hwnd, kOpenMenu, WPARAM(index), 0) != FALSE;
  }
  return false;
}

// Compares the class name exactly, so a toolbar under another class name does not count.
bool isToolbar(HWND hwnd) {
  char name[64] = {};
  return GetClassNameW(hwnd, name, sizeof name) > 0 && std::strcmp(name, TOOLBARCLASSNAMEW) == 0;
}

}  // namespace

// The window is not destroyed here. Once the entry is gone, Proc passes its messages to
// DefWindowProcW.
CCommandBarCtrl::~CCommandBarCtrl() {
  if (m_hWnd) {
    std::lock_guard hold(gMutex);
    bars().erase(m_hWnd);
  }
  if (m_images) ImageList_Destroy(m_images);
}

// Takes over the list on success and destroys the one held before; a null list changes nothing. A
// command of 0 uses up no picture, so {10, 0, 11} maps 10 to picture 0 and 11 to picture 1.
BOOL CCommandBarCtrl::LoadImages(HIMAGELIST images, const std::vector<UINT>& buttons) {
  if (!images) return FALSE;
  if (m_images) ImageList_Destroy(m_images);
  m_images = images;
  m_pictures.clear();
  int picture = 0;
  for (UINT command : buttons)
    if (command) m_pictures[command] = picture++;
  return TRUE;
}

// When the file cannot be loaded, the present pictures stay.
BOOL CCommandBarCtrl::LoadImages(const char* file, const std::vector<UINT>& buttons, int cx, COLORREF key) {
  HIMAGELIST images = ImageList_LoadImageW(nullptr, file, cx, 0, key, IMAGE_BITMAP, LR_LOADFROMFILE | LR_CREATEDIBSECTION);
  return images ? LoadImages(images, buttons) : FALSE;
}

HWND CCommandBarCtrl::Create(HWND parent, const RECT& rect, const char* name, DWORD style, DWORD exStyle, UINT id) {
  InitCommonControls();
  HWND hwnd = CreateWindowExW(exStyle, TOOLBARCLASSNAMEW, name ? name : "", style, rect.left, rect.top,
                              rect.right - rect.left, rect.bottom - rect.top, parent,
                              reinterpret_cast<HMENU>(uintptr_t(id)), nullptr, nullptr);
  if (!hwnd) return nullptr;
  m_hWnd = hwnd;
  m_owner = parent;
  {
    // The entry has to exist before the window procedure is replaced, or Proc would find no bar
    // and keep messages from the toolbar.
    std::lock_guard hold(gMutex);
    bars()[hwnd] = this;
  }
  m_toolbarProc = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(hwnd, GWLP_WNDPROC, LONG_PTR(&CCommandBarCtrl::Proc)));
  // The same function is passed for each bar; it finds the right one by walking the map.
  ui_detail::setKeyMenuHandler(&openByKey);
  ::SendMessageW(hwnd, TB_SETMAXTEXTROWS, 1, 0);
  ::SendMessageW(hwnd, TB_SETBITMAPSIZE, 0, MAKELONG(0, 0));
  return hwnd;
}

// Builds the buttons from the menu as it is now; this call must be repeated for later changes in
// the top-level items to show. A null menu leaves the bar empty.
BOOL CCommandBarCtrl::AttachMenu(HMENU menu) {
  if (!m_hWnd) return FALSE;
  while (::SendMessageW(m_hWnd, TB_BUTTONCOUNT, 0, 0) > 0) ::SendMessageW(m_hWnd, TB_DELETEBUTTON, 0, 0);
  m_menu = menu;
  const int count = menu ? GetMenuItemCount(menu) : 0;
  for (int i = 0; i < count; ++i) {
    char text[256] = {};
    GetMenuStringW(menu, UINT(i), text, sizeof text, MF_BYPOSITION);
    TBBUTTON b;
    b.iBitmap = I_IMAGENONE;
    // The command carries the position: item 2 becomes 0xFF02. OpenMenu, Proc and openByKey rely
    // on this sum.
    b.idCommand = kFirstButton + i;
    b.fsState = TBSTATE_ENABLED;
    b.fsStyle = BTNS_BUTTON | BTNS_AUTOSIZE | BTNS_SHOWTEXT;
    b.iString = intptr_t(text);
    // A state without TBSTATE_ENABLED is a disabled button, which neither the mouse nor a key
    // opens.
    if (GetMenuState(menu, UINT(i), MF_BYPOSITION) & (MF_GRAYED | MF_DISABLED)) b.fsState = 0;
    ::SendMessageW(m_hWnd, TB_ADDBUTTONSW, 1, LPARAM(&b));
  }
  return TRUE;
}

// Returns only when the menu has closed. TRUE means that the index was valid, not that a command
// was chosen.
BOOL CCommandBarCtrl::OpenMenu(int index) {
  if (!m_hWnd || !m_menu || index < 0 || index >= GetMenuItemCount(m_menu)) return FALSE;
  RECT r;
  ::SendMessageW(m_hWnd, TB_GETITEMRECT, WPARAM(index), LPARAM(&r));
  POINT at{r.left, r.bottom};
  ::ClientToScreen(m_hWnd, &at);
  const int command = kFirstButton + index;
  ::SendMessageW(m_hWnd, TB_PRESSBUTTON, WPARAM(command), TRUE);
  // Draws the pressed button at once, before the menu's own loop takes over.
  UpdateWindow(m_hWnd);
  // Kept in a local because the window can be destroyed while the menu is open, and WM_NCDESTROY
  // then clears m_hWnd.
  HWND self = m_hWnd;
  // An override that answers true has shown its own menu, and the popup below is left out.
  if (!OnOpeningMenu(index, at)) {
    if (HMENU popup = GetSubMenu(m_menu, index)) {
      // The button's rectangle in screen coordinates, which the menu must not cover; each corner
      // is converted separately.
      RECT exclude = r;
      ::ClientToScreen(m_hWnd, reinterpret_cast<POINT*>(&exclude.left));
      ::ClientToScreen(m_hWnd, reinterpret_cast<POINT*>(&exclude.right));
      TPMPARAMS params;
      params.rcExclude = exclude;
      // The settings for the next menu come before TrackPopupMenuEx, and menuLeftBy is read after
      // it.
      ui_detail::nextMenuLeavable();
      if (m_images) ui_detail::nextMenuPictures(m_images, m_pictures);
      TrackPopupMenuEx(popup, TPM_LEFTALIGN | TPM_TOPALIGN | TPM_LEFTBUTTON, at.x, at.y, m_owner, &params);
      // Left or Right out of the menu: its neighbour, past disabled items.
      if (const int by = ui_detail::menuLeftBy(); by && ::IsWindow(self)) {
        const int n = GetMenuItemCount(m_menu);
        for (int step = 1; step < n; ++step) {
          // The second modulo keeps the result in range when going left: with n 4, index 0 and by
          // -1, the first gives -1 and the whole gives 3.
          const int next = ((index + by * step) % n + n) % n;
          if (::SendMessageW(self, TB_ISBUTTONENABLED, WPARAM(kFirstButton + next), 0)) {
            // Posted, not called, so that this call first returns and releases its button.
            PostMessageW(self, kOpenMenu, WPARAM(next), 0);
            break;
          }
        }
      }
    }
  }
  if (::IsWindow(self)) ::SendMessageW(self, TB_PRESSBUTTON, WPARAM(command), FALSE);
  return TRUE;
}

LRESULT CCommandBarCtrl::Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  CCommandBarCtrl* bar = barOf(hwnd);
  if (!bar) return DefWindowProcW(hwnd, message, wParam, lParam);
  // Messages go to the toolbar's procedure directly; sending them to hwnd would come back here.
  const WNDPROC toolbar = bar->m_toolbarProc;
  switch (message) {
    // A menu opens on the press. The toolbar sees neither the press nor the release, so it does
    // not track a click of its own.
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      const int index = int(CallWindowProcW(toolbar, hwnd, TB_HITTEST, 0, LPARAM(&pt)));
      if (index >= 0 && CallWindowProcW(toolbar, hwnd, TB_ISBUTTONENABLED, WPARAM(kFirstButton + index), 0))
        bar->OpenMenu(index);
      return 0;
    }
    case WM_LBUTTONUP:
      return 0;
    case kOpenMenu:
      bar->OpenMenu(int(wParam));
      return 0;
    case WM_MENUSELECT:
      // A menu shown with the bar as its owner (an override's own) is the
      // frame's menu as much as the bar's: its prompts are the frame's.
      if (::IsWindow(bar->m_owner)) return ::SendMessageW(bar->m_owner, message, wParam, lParam);
      return 0;
    case WM_NCDESTROY: {
      {
        std::lock_guard hold(gMutex);
        bars().erase(hwnd);
      }
      // Tells the object that its window is gone: its methods then refuse, and the destructor
      // leaves the map alone.
      bar->m_hWnd = nullptr;
      return CallWindowProcW(toolbar, hwnd, message, wParam, lParam);
    }
    default:
      return CallWindowProcW(toolbar, hwnd, message, wParam, lParam);
  }
}

HWND CreateSimpleReBarCtrl(HWND parent, DWORD style, UINT id) {
  InitCommonControls();
  // A border needs the divider style off, and no style given means one.
  if (style & CCS_NODIVIDER) style &= ~WS_BORDER;
  else if (!(style & WS_BORDER)) style |= CCS_NODIVIDER;
  HWND rebar = CreateWindowExW(WS_EX_TOOLWINDOW, REBARCLASSNAMEW, nullptr, style, 0, 0, 100, 100, parent,
                               reinterpret_cast<HMENU>(uintptr_t(id)), nullptr, nullptr);
  if (!rebar) return nullptr;
  REBARINFO info;
  if (!SendMessageW(rebar, RB_SETBARINFO, 0, LPARAM(&info))) {
    // Nobody else has the handle yet, so a rebar that cannot be set up is destroyed before null is
    // returned.
    DestroyWindow(rebar);
    return nullptr;
  }
  return rebar;
}

BOOL AddSimpleReBarBandCtrl(HWND rebar, HWND band, int id, const char* title, BOOL newRow, int width,
                            BOOL fullWidthAlways) {
  if (!IsWindow(rebar) || !IsWindow(band)) return FALSE;
  REBARBANDINFOW info;
  info.fMask = RBBIM_CHILD | RBBIM_CHILDSIZE | RBBIM_STYLE | RBBIM_ID | RBBIM_SIZE | RBBIM_IDEALSIZE;
  // A copy, because lpText is not const. It lives until the band is inserted at the end.
  std::string text = title ? title : "";
  if (title) {
    info.fMask |= RBBIM_TEXT;
    info.lpText = text.data();
  }
  info.fStyle = RBBS_CHILDEDGE | (newRow ? RBBS_BREAK : 0);
  info.hwndChild = band;
  // An id of 0 is numbered by the bands already there: the third band gets ATL_IDW_BAND_FIRST + 2.
  info.wID = id ? UINT(id) : ATL_IDW_BAND_FIRST + UINT(SendMessageW(rebar, RB_GETBANDCOUNT, 0, 0));
  const int buttons = isToolbar(band) ? int(SendMessageW(band, TB_BUTTONCOUNT, 0, 0)) : 0;
  RECT r;
  if (buttons > 0) {
    SendMessageW(band, TB_GETITEMRECT, WPARAM(buttons - 1), LPARAM(&r));
    // The right edge of the last button is the width of the whole row of buttons.
    info.cx = UINT(width ? width : r.right);
    info.cyMinChild = UINT(r.bottom - r.top);
    if (fullWidthAlways) {
      info.cxMinChild = info.cx;
    } else if (!title) {
      // Without a title the band stays wide enough for its first button; with one it may shrink to
      // nothing.
      SendMessageW(band, TB_GETITEMRECT, 0, LPARAM(&r));
      info.cxMinChild = UINT(r.right);
    } else {
      info.cxMinChild = 0;
    }
    // A band too short for its toolbar shows a chevron and hides the
    // buttons that do not fit.
    info.fStyle |= RBBS_USECHEVRON;
    SIZE ideal{0, 0};
    SendMessageW(band, TB_GETIDEALSIZE, FALSE, LPARAM(&ideal));
    info.cxIdeal = UINT(ideal.cx);
    SendMessageW(band, TB_SETEXTENDEDSTYLE, TBSTYLE_EX_HIDECLIPPEDBUTTONS, TBSTYLE_EX_HIDECLIPPEDBUTTONS);
  } else {
    // A child that is no toolbar, or has no buttons, is measured as it stands, so it needs its
    // size before this call.
    GetWindowRect(band, &r);
    info.cx = UINT(width ? width : r.right - r.left);
    info.cxMinChild = fullWidthAlways ? info.cx : 0;
    info.cyMinChild = UINT(r.bottom - r.top);
    info.cxIdeal = info.cx;
  }
  return SendMessageW(rebar, RB_INSERTBANDW, WPARAM(-1), LPARAM(&info)) != 0;
}

HWND CreateSimpleStatusBarCtrl(HWND parent, const char* text, DWORD style, UINT id) {
  // The class must be registered before the window is created. Position and size are zero, as a
  // status bar places itself.
  InitCommonControls();
  return CreateWindowExW(0, STATUSCLASSNAMEW, text, style, 0, 0, 0, 0, parent,
                         reinterpret_cast<HMENU>(uintptr_t(id)), nullptr, nullptr);
}
