/*
 * Draws a vertical strip of tabs and turns mouse input into selections, working from rectangles
 * cached in tabs_. A resize or a switched tab clears layoutValid_, and the next paint, mouse move
 * or press lays the strip out again before using the rectangles. Mouse moves set hot_, while
 * tracking_ tells whether the pointer is being followed; a tab is drawn highlighted when both
 * agree. A press goes to the owner as a kSelect message carrying the tab's command.
 */
#include "viewer/panes/channeltabs.h"

#include "platform/ui/wingdi.h"
#include "viewer/search/querybuilder.h"

#include <algorithm>

namespace {
constexpr int kInner = 3, kIcon = 16, kGap = 4, kTextInset = 2, kSpacing = 5, kLeft = 1, kRight = 3;
}  // namespace

HWND CChannelTabs::create(HWND owner, const RECT& rect) {
  owner_ = owner;
  return Create(owner, rect, nullptr, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS);
}

// An index out of range is ignored. Before the window exists the flag is still stored, and the
// first layout picks it up.
void CChannelTabs::setTabEnabled(int index, bool enabled) {
  if (index < 0 || index >= int(tabs_.size())) return;
  tabs_[size_t(index)].enabled = enabled;
  layoutValid_ = false;
  if (m_hWnd) ::InvalidateRect(m_hWnd, nullptr, TRUE);
}

LRESULT CChannelTabs::OnCreate(UINT, WPARAM, LPARAM, BOOL& handled) {
  background_ = GetSysColor(COLOR_BTNFACE);
  normalFill_ = blendColor(RGB(255, 255, 255), background_, 0.7);
  hotFill_ = blendColor(RGB(255, 255, 255), background_, 0.35);
  text_ = GetSysColor(COLOR_BTNTEXT);
  normalBorder_ = blendColor(RGB(0, 0, 0), background_, 0.5);
  // A COLORREF holds blue in its high byte, so 0x800000 is a dark blue.
  hotBorder_ = blendColor(0x800000, GetSysColor(COLOR_HIGHLIGHT), 0.8);
  LOGFONTW lf{};
  GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof lf, &lf);
  // Angles are in tenths of a degree counterclockwise: 2700 is 270 degrees, which makes the text
  // run downwards. Orientation is set to the same angle, as GDI expects in its compatible graphics
  // mode.
  lf.lfEscapement = 2700;
  lf.lfOrientation = 2700;
  lf.lfWeight = 400;
  font_ = CreateFontIndirectW(&lf);
  HDC screen = GetDC(nullptr);
  // A negative lfHeight means character height, so the magnitude is taken. The next line converts
  // it from pixels to points: 11 pixels at 96 dpi give 8.
  const int height = lf.lfHeight < 0 ? -lf.lfHeight : lf.lfHeight;
  textOffset_ = MulDiv(height, 72, GetDeviceCaps(screen, LOGPIXELSY));
  ReleaseDC(nullptr, screen);
  layoutValid_ = false;
  // Leaves the message unhandled so that default processing still runs.
  handled = FALSE;
  return 0;
}

LRESULT CChannelTabs::OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled) {
  // The strip took ownership of the list in setImageList.
  if (images_) ImageList_Destroy(images_);
  images_ = nullptr;
  if (font_) DeleteObject(font_);
  font_ = nullptr;
  handled = FALSE;
  return 0;
}

LRESULT CChannelTabs::OnSize(UINT, WPARAM, LPARAM, BOOL& handled) {
  layoutValid_ = false;
  handled = FALSE;
  return 0;
}

void CChannelTabs::layoutTabs() {
  RECT client;
  GetClientRect(&client);
  HDC dc = GetDC(m_hWnd);
  HGDIOBJ old = font_ ? SelectObject(dc, font_) : nullptr;
  int y = client.top + 4;
  for (TabItem& tab : tabs_) {
    if (!tab.enabled) {
      // A disabled tab gets an empty rectangle and does not advance y, so the tabs after it move
      // up.
      tab.rect = RECT{};
      continue;
    }
    RECT measure{0, 0, 0, 0};
    DrawTextW(dc, tab.label.c_str(), -1, &measure, DT_CALCRECT | DT_SINGLELINE);
    // The font runs downwards: the label's length lies along y.
    const int w = std::max(measure.right - measure.left, measure.bottom - measure.top);
    // With a label 50 long the height is 4 + 6 + 16 + 50 = 76: the first tab spans y = 4 to 80 and
    // the next starts at 85.
    tab.rect = RECT{client.left + kLeft, y, client.right - kRight, y + kGap + 2 * kInner + kIcon + w};
    y = tab.rect.bottom + kSpacing;
  }
  if (old) SelectObject(dc, old);
  ReleaseDC(m_hWnd, dc);
  layoutValid_ = true;
}

int CChannelTabs::hitTest(POINT p) const {
  for (size_t i = 0; i < tabs_.size(); ++i)
    if (tabs_[i].enabled && PtInRect(&tabs_[i].rect, p)) return int(i);
  return -1;
}

// Repaints what changes when the highlight moves from a to b, where -1 stands for no tab. Two real
// indexes give the union of both rectangles, and two -1 values repaint the whole strip.
void CChannelTabs::invalidateTabs(int a, int b) {
  if (a == -1 && b == -1) {
    ::InvalidateRect(m_hWnd, nullptr, FALSE);
    return;
  }
  RECT r;
  if (a == -1)
    r = tabs_[size_t(b)].rect;
  else if (b == -1)
    r = tabs_[size_t(a)].rect;
  else
    UnionRect(&r, &tabs_[size_t(a)].rect, &tabs_[size_t(b)].rect);
  ::InvalidateRect(m_hWnd, &r, FALSE);
}

LRESULT CChannelTabs::OnMouseMove(UINT, WPARAM, LPARAM lParam, BOOL&) {
  if (!layoutValid_) layoutTabs();
  const int h = hitTest(POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
  bool changed = h != hot_;
  const int previous = hot_;
  hot_ = h;
  // Windows drops a TME_LEAVE request once it has delivered WM_MOUSELEAVE, so it must be made
  // again after each leave.
  if (!tracking_ && h != -1) {
    TRACKMOUSEEVENT track{sizeof(TRACKMOUSEEVENT), TME_LEAVE, m_hWnd, 0};
    TrackMouseEvent(&track);
    tracking_ = true;
    // hot_ survives a leave, so the pointer may return to the same tab with h equal to hot_. The
    // highlight still has to be repainted then.
    changed = true;
  }
  if (changed) invalidateTabs(previous, h);
  return 0;
}

LRESULT CChannelTabs::OnMouseLeave(UINT, WPARAM, LPARAM, BOOL&) {
  if (tracking_) {
    // Cleared before the repaint, so that OnPaint draws the tab in its normal colours although
    // hot_ still names it.
    tracking_ = false;
    if (hot_ >= 0 && hot_ < int(tabs_.size())) ::InvalidateRect(m_hWnd, &tabs_[size_t(hot_)].rect, FALSE);
  }
  return 0;
}

LRESULT CChannelTabs::OnLButtonDown(UINT, WPARAM, LPARAM lParam, BOOL&) {
  tracking_ = false;
  if (!layoutValid_) layoutTabs();
  const int h = hitTest(POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
  // SendMessageW returns after the owner has dealt with the selection.
  if (h != -1) ::SendMessageW(owner_, kSelect, 0, LPARAM(tabs_[size_t(h)].command));
  return 0;
}

LRESULT CChannelTabs::OnPaint(UINT, WPARAM, LPARAM, BOOL&) {
  PAINTSTRUCT ps;
  HDC dc = ::BeginPaint(m_hWnd, &ps);
  if (!layoutValid_) layoutTabs();
  RECT client;
  GetClientRect(&client);
  HPEN border = CreatePen(PS_SOLID, 1, normalBorder_);
  HGDIOBJ oldPen = SelectObject(dc, border);
  MoveToEx(dc, client.right - 1, client.top, nullptr);
  LineTo(dc, client.right - 1, client.bottom - 1);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, text_);
  HGDIOBJ oldFont = font_ ? SelectObject(dc, font_) : nullptr;
  HPEN hotPen = CreatePen(PS_SOLID, 1, hotBorder_);
  HBRUSH normalBrush = CreateSolidBrush(normalFill_), hotBrush = CreateSolidBrush(hotFill_);
  HGDIOBJ oldBrush = SelectObject(dc, normalBrush);
  for (size_t i = 0; i < tabs_.size(); ++i) {
    const TabItem& tab = tabs_[i];
    if (!tab.enabled) continue;
    const bool hot = tracking_ && int(i) == hot_;
    SelectObject(dc, hot ? hotBrush : normalBrush);
    SelectObject(dc, hot ? hotPen : border);
    Rectangle(dc, tab.rect.left, tab.rect.top, tab.rect.right, tab.rect.bottom);
    // An image index of -1, or one beyond the list, leaves the tab with its label alone.
    if (images_ && tab.image >= 0 && tab.image < ImageList_GetImageCount(images_))
      ImageList_Draw(images_, tab.image, dc, tab.rect.left + (tab.rect.right - tab.rect.left - kIcon) / 2,
                     tab.rect.top + kInner, ILD_TRANSPARENT);
    // With text turned to run downwards, the glyphs extend leftwards from the given x, so x is
    // moved right by the font's size. The label starts 3 + 16 + 3 = 22 below the tab's top, past
    // the icon.
    TextOutW(dc, tab.rect.left + 8 + textOffset_ + kTextInset, tab.rect.top + kInner + kIcon + kInner,
             tab.label.c_str(), int(tab.label.size()));
  }
  // The old objects go back first, since GDI objects must not be deleted while selected into a
  // device context.
  SelectObject(dc, oldBrush);
  SelectObject(dc, oldPen);
  if (oldFont) SelectObject(dc, oldFont);
  DeleteObject(normalBrush);
  DeleteObject(hotBrush);
  DeleteObject(hotPen);
  DeleteObject(border);
  ::EndPaint(m_hWnd, &ps);
  return 0;
}

LRESULT CChannelTabs::OnEraseBackground(UINT, WPARAM wParam, LPARAM, BOOL&) {
  RECT box;
  HDC dc = reinterpret_cast<HDC>(wParam);
  if (GetClipBox(dc, &box) != 0) {
    HBRUSH brush = CreateSolidBrush(background_);
    FillRect(dc, &box, brush);
    DeleteObject(brush);
  }
  // Nonzero tells Windows that the background is already erased.
  return 1;
}
