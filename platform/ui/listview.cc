// The list view ("SysListView32") in report form: columns under a header,
// rows of text with check boxes and small icons, selection and focus,
// sorting, label edits in an "Edit" control, the start of row drags, an
// insertion mark, and owner data (rows asked for with LVN_GETDISPINFOW only
// when they are drawn or read). Other view modes are shown as a report.
//
// It runs wholly on its own thread as a window procedure, drawing with the
// window layer's painting; the label edit's keys come from the main thread.
#include "platform/ui/commctrl_internal.h"
#include "platform/ui/customdraw.h"
#include "platform/ui/internal.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <utility>
#include <map>
#include <set>

using namespace ui_detail;

namespace {

// Private messages of the control to itself.
constexpr UINT kEndEdit = WM_USER + 0x7F00;      // wParam: an EditEnd; lParam: the edit
// Posted by endEdit once the edit is hidden, so that its window goes away in a later turn of the
// message loop.
constexpr UINT kDestroyEdit = WM_USER + 0x7F01;  // lParam: the edit
constexpr UINT_PTR kEditTimer = 0x4C56;
// The side of a check box or small icon in pixels, and also the width of one indent step.
constexpr int kIconSize = 16;
constexpr int kScrollWidth = 16;
// A press turns into a drag when the pointer has moved more than this many pixels along either
// axis; a move of exactly 4 is still a click.
constexpr int kDragDistance = 4;

// How a label edit ends.
enum EditEnd : WPARAM { kCommit = 0, kCancel = 1, kFocusLeft = 2 };

// A column's place in the vector is its place on screen, while `subItem` says which of a row's
// texts it shows. The two may differ, so code that reads text goes through `subItem` and code that
// measures goes by index.
struct Column {
  std::string text;
  int width = 50;
  int fmt = LVCFMT_LEFT;
  int subItem = 0;
};

// A row the control stores itself; owner-data lists have none. `text` and `callback` have the same
// length and at least one entry, which fitSubItems keeps true. `state` holds the LVIS_ flags
// together with the state image number, which starts at bit 12.
struct Item {
  std::vector<std::string> text;  // by subitem
  std::vector<bool> callback;     // the text is asked for (LPSTR_TEXTCALLBACKW)
  int image = I_IMAGENONE;
  UINT state = 0;
  LPARAM param = 0;
  int indent = 0;
};

// All that one list view knows. Rows come either from `items` or, with LVS_OWNERDATA, from
// `ownerCount` and the owner fields; count, valid and stateOf hide the difference from the rest.
// Row fields use -1 for no row. The image lists and the font are only borrowed: nothing here
// destroys them.
struct ListView {
  HWND hwnd = nullptr;
  DWORD style = 0, ex = 0;
  std::vector<Column> columns;
  std::vector<Item> items;
  // Owner data: the row count, and the states the control keeps itself.
  int ownerCount = 0;
  // Kept sorted, which lets nextItem find the next selected row without walking the whole list,
  // and lets LVM_SETITEMCOUNT cut off the end in one go.
  std::set<int> ownerSelected;
  int ownerFocused = -1;
  int ownerDropHilited = -1;
  int top = 0;
  // Rows are found by dividing by `rowHeight`, so it must never be 0. The header height is 0 while
  // no header shows, which lets the row geometry use it without asking.
  int rowHeight = 18, headerHeight = 0;
  HIMAGELIST small = nullptr, stateImages = nullptr, normal = nullptr;
  HFONT font = nullptr;
  COLORREF bk = RGB(255, 255, 255), text = RGB(0, 0, 0), textBk = RGB(255, 255, 255);
  int selectionMark = -1;
  LVINSERTMARK insertMark;
  // The label edit.
  HWND edit = nullptr;
  // Belongs to `edit`: beginEdit sets both and endEdit clears both. paint leaves this row's first
  // cell undrawn.
  int editRow = -1;
  int pendingEditRow = -1;  // a click on the focused row's label, waiting for the timer
  // A press that may become a click, a drag or a label edit.
  bool pressed = false;
  // Where the button went down, in client coordinates. mouseMove measures the drag distance from
  // here and reports this point, not the current one, with LVN_BEGINDRAG.
  POINT pressAt;
  int pressRow = -1;
  bool dragStarted = false;
  bool deferSelect = false;  // select only the pressed row when the press ends without a drag
  bool editOnRelease = false;
  // The scroll bar's thumb while dragged.
  bool thumbDrag = false;
  // How far below the thumb's top edge it was gripped. Subtracting it while dragging keeps the
  // thumb from jumping under the pointer.
  int thumbGrab = 0;
  // The label tip: a cut cell's whole text, shown over the cell.
  HWND tip = nullptr;
  // The cell the tip is showing; a negative `tipRow` means that no tip is up, even when the `tip`
  // window exists.
  int tipRow = -1, tipSubItem = -1;
};

// Guards the map of views and not the records in it, which are worked on by the window's own
// thread.
std::mutex gMutex;
std::map<HWND, std::shared_ptr<ListView>>& views() {
  static auto* m = new std::map<HWND, std::shared_ptr<ListView>>;
  return *m;
}
// The answer shares ownership, so a record stays alive through the message being handled even when
// the window is destroyed during it.
std::shared_ptr<ListView> view(HWND hwnd) {
  std::lock_guard hold(gMutex);
  auto it = views().find(hwnd);
  return it == views().end() ? nullptr : it->second;
}

bool ownerData(const ListView& lv) { return lv.style & LVS_OWNERDATA; }
int count(const ListView& lv) { return ownerData(lv) ? lv.ownerCount : int(lv.items.size()); }
bool valid(const ListView& lv, int row) { return row >= 0 && row < count(lv); }
bool checkBoxes(const ListView& lv) { return lv.ex & LVS_EX_CHECKBOXES; }
bool hasStateIcon(const ListView& lv) { return checkBoxes(lv) || lv.stateImages; }

// ---------------------------------------------------------------- geometry
RECT client(const ListView& lv) {
  RECT r;
  GetClientRect(lv.hwnd, &r);
  return r;
}
bool showsHeader(const ListView& lv) { return !(lv.style & LVS_NOCOLUMNHEADER) && !lv.columns.empty(); }
// Whole rows that fit under the header. With a client height of 200, a header of 24 and rows of
// 20, 176 / 20 gives 8. A window lower than its header gives 0, so callers that page or divide by
// this raise it to 1.
int perPage(const ListView& lv) {
  const RECT r = client(lv);
  return std::max(0, int(r.bottom - lv.headerHeight) / lv.rowHeight);
}
bool needsScrollBar(const ListView& lv) { return count(lv) > perPage(lv) && !(lv.style & LVS_NOSCROLL); }
// The highest first row that still fills the page: 100 rows at 8 a page give 92. When not even one
// row fits, the page counts as 1 and the last row can still be reached.
int maxTop(const ListView& lv) { return std::max(0, count(lv) - std::max(1, perPage(lv))); }

// The sum of the widths before `column`. An index equal to the column count gives the right edge
// of the last one, so `columnLeft(i + 1)` works as the right edge of column i: widths 50 and 80
// give 0, 50 and 130.
int columnLeft(const ListView& lv, size_t column) {
  int x = 0;
  for (size_t i = 0; i < column && i < lv.columns.size(); ++i) x += lv.columns[i].width;
  return x;
}
int totalWidth(const ListView& lv) {
  if (lv.columns.empty()) return client(lv).right;
  return columnLeft(lv, lv.columns.size());
}

// Works for rows outside the view too, which then lie above the header or below the window. With a
// header of 24, rows of 20 and `top` 5, row 7 spans 64 to 84.
RECT rowRect(const ListView& lv, int row) {
  RECT r;
  r.left = 0;
  r.right = std::max<int>(totalWidth(lv), client(lv).right - (needsScrollBar(lv) ? kScrollWidth : 0));
  r.top = lv.headerHeight + (row - lv.top) * lv.rowHeight;
  r.bottom = r.top + lv.rowHeight;
  return r;
}

// A picture the list does not show keeps an empty rectangle at 0, 0; users check for the picture
// before using it.
struct CellParts {
  RECT stateIcon{}, icon{}, label{};
};
// The parts of a row's first cell.
CellParts firstCell(const ListView& lv, int row, int indent) {
  const RECT r = rowRect(lv, row);
  CellParts p;
  // Lays out from left to right, 2 pixels apart. Without an indent, a state icon starts at 2, the
  // small icon at 20 and the label at 38; a missing picture gives its room to the next part.
  int x = r.left + 2 + indent * kIconSize;
  const int top = r.top + (lv.rowHeight - kIconSize) / 2;
  if (hasStateIcon(lv)) {
    p.stateIcon = {x, top, x + kIconSize, top + kIconSize};
    x += kIconSize + 2;
  }
  if (lv.small) {
    p.icon = {x, top, x + kIconSize, top + kIconSize};
    x += kIconSize + 2;
  }
  const int end = lv.columns.empty() ? r.right : columnLeft(lv, 1);
  // A column narrower than its pictures leaves an empty label rather than one whose right edge
  // lies left of its left edge.
  p.label = {x, r.top, std::max(x, end), r.bottom};
  return p;
}

// ---------------------------------------------------------------- notifications
NMLISTVIEW listNotice(int row, int subItem = 0) {
  NMLISTVIEW nm;
  nm.iItem = row;
  nm.iSubItem = subItem;
  return nm;
}

// What a cell says, asking the parent when the row is the parent's.
std::string cellText(ListView& lv, int row, int subItem) {
  // Stored text is answered directly. For a callback text or an owner-data row the parent is asked
  // on each call, as nothing is cached, so loops over many rows cost one notification a row.
  if (!valid(lv, row)) return {};
  if (!ownerData(lv)) {
    Item& it = lv.items[size_t(row)];
    const size_t s = size_t(subItem);
    if (s >= it.text.size()) return {};
    if (!it.callback[s]) return it.text[s];
  }
  NMLVDISPINFOW di;
  char buffer[1024] = {0};
  di.item.mask = LVIF_TEXT;
  di.item.iItem = row;
  di.item.iSubItem = subItem;
  di.item.pszText = buffer;
  di.item.cchTextMax = int(sizeof buffer);
  // The parent gets the row's own parameter, by which it can find its data without the index.
  if (!ownerData(lv)) di.item.lParam = lv.items[size_t(row)].param;
  notifyParent(lv.hwnd, LVN_GETDISPINFOW, &di.hdr);
  if (!di.item.pszText || di.item.pszText == LPSTR_TEXTCALLBACKW) return {};
  // The parent may fill the buffer or point `pszText` at a string of its own. The length is
  // bounded either way: by the buffer's 1024 bytes, or by 65536 for a foreign string.
  return std::string(di.item.pszText, strnlen(di.item.pszText, di.item.pszText == buffer ? sizeof buffer : 65536));
}

// The image and state image of an owner-data row, from the parent.
void ownerImageAndState(ListView& lv, int row, int* image, UINT* stateImage) {
  NMLVDISPINFOW di;
  di.item.iItem = row;
  di.item.mask = (lv.small ? LVIF_IMAGE : 0) | (hasStateIcon(lv) ? LVIF_STATE : 0);
  di.item.stateMask = LVIS_STATEIMAGEMASK;
  di.item.iImage = I_IMAGENONE;
  // Without small icons, check boxes or state images there is nothing to ask, and the caller's
  // defaults stay.
  if (!di.item.mask) return;
  notifyParent(lv.hwnd, LVN_GETDISPINFOW, &di.hdr);
  *image = di.item.iImage;
  *stateImage = di.item.state & LVIS_STATEIMAGEMASK;
}

// For owner data the flags are put together from the control's own fields and carry no state
// image; that comes from the parent while painting.
UINT stateOf(const ListView& lv, int row) {
  if (!valid(lv, row)) return 0;
  if (!ownerData(lv)) return lv.items[size_t(row)].state;
  return (lv.ownerSelected.count(row) ? LVIS_SELECTED : 0) | (lv.ownerFocused == row ? LVIS_FOCUSED : 0) |
         (lv.ownerDropHilited == row ? LVIS_DROPHILITED : 0);
}

void invalidateRow(const ListView& lv, int row) {
  RECT r = rowRect(lv, row);
  // Widened to the client's edge so that the full width of the line is repainted, whatever the
  // columns cover.
  r.right = client(lv).right;
  InvalidateRect(lv.hwnd, &r, TRUE);
}
void invalidateAll(const ListView& lv) { InvalidateRect(lv.hwnd, nullptr, TRUE); }

bool setState(ListView& lv, int row, UINT state, UINT mask);

// Applies to one row; false when the parent refused the change.
bool setOneState(ListView& lv, int row, UINT state, UINT mask) {
  // All changes of selection, focus and check marks made by the mouse, the keys or messages come
  // through here: work out the new state, let the parent refuse, take the focus or single
  // selection from other rows, store, repaint, and tell the parent.
  if (!valid(lv, row)) return false;
  if (ownerData(lv)) mask &= ~LVIS_STATEIMAGEMASK;  // the parent's
  const UINT old = stateOf(lv, row);
  // Bits outside `mask` keep their value. A selected row (2) given state 1 with mask 3 ends as 1:
  // focused and no longer selected.
  const UINT now = (old & ~mask) | (state & mask);
  // No change means no notifications, so callers may set a state without checking it first.
  if (now == old) return true;
  NMLISTVIEW nm = listNotice(row);
  nm.uNewState = now;
  nm.uOldState = old;
  nm.uChanged = LVIF_STATE;
  if (!ownerData(lv)) {
    nm.lParam = lv.items[size_t(row)].param;
    // A non-zero answer to LVN_ITEMCHANGING refuses the change. Owner-data lists are not asked and
    // only hear of it afterwards.
    if (notifyParent(lv.hwnd, LVN_ITEMCHANGING, &nm.hdr)) return false;
    // The parent may have deleted rows while it handled the notification, so the index is checked
    // again.
    if (!valid(lv, row)) return false;
  }
  // One focused row; one selected row in a single-selection list.
  if ((now & LVIS_FOCUSED) && !(old & LVIS_FOCUSED))
    for (int other = 0; other < count(lv); ++other)
      if (other != row && (stateOf(lv, other) & LVIS_FOCUSED)) setOneState(lv, other, 0, LVIS_FOCUSED);
  // The previous row is cleared by a call of this same function, so the parent hears that it lost
  // the selection before it hears of the new one.
  if ((now & LVIS_SELECTED) && !(old & LVIS_SELECTED) && (lv.style & LVS_SINGLESEL))
    for (int other = 0; other < count(lv); ++other)
      if (other != row && (stateOf(lv, other) & LVIS_SELECTED)) setOneState(lv, other, 0, LVIS_SELECTED);
  if (ownerData(lv)) {
    if (now & LVIS_SELECTED) lv.ownerSelected.insert(row);
    else lv.ownerSelected.erase(row);
    if (now & LVIS_FOCUSED) lv.ownerFocused = row;
    else if (lv.ownerFocused == row) lv.ownerFocused = -1;
    if (now & LVIS_DROPHILITED) lv.ownerDropHilited = row;
    else if (lv.ownerDropHilited == row) lv.ownerDropHilited = -1;
  } else {
    lv.items[size_t(row)].state = now;
  }
  // A newly selected row becomes the anchor from which Shift extends. moveFocus puts the old
  // anchor back after it has selected a range.
  if ((now & LVIS_SELECTED) && !(old & LVIS_SELECTED)) lv.selectionMark = row;
  invalidateRow(lv, row);
  // Sent after the state is stored, so a parent that reads the row back from its handler sees the
  // new state.
  notifyParent(lv.hwnd, LVN_ITEMCHANGED, &nm.hdr);
  return true;
}

// Row -1 means each row in turn; any other value goes straight to setOneState.
bool setState(ListView& lv, int row, UINT state, UINT mask) {
  if (row != -1) return setOneState(lv, row, state, mask);
  if (ownerData(lv) && (mask & LVIS_SELECTED) && !(state & LVIS_SELECTED)) {
    // Clearing a large owner-data selection tells the parent once.
    if (lv.ownerSelected.empty()) return true;
    lv.ownerSelected.clear();
    NMLISTVIEW nm = listNotice(-1);
    nm.uOldState = LVIS_SELECTED;
    nm.uChanged = LVIF_STATE;
    invalidateAll(lv);
    notifyParent(lv.hwnd, LVN_ITEMCHANGED, &nm.hdr);
    mask &= ~LVIS_SELECTED;
    if (!mask) return true;
  }
  bool all = true;
  // setOneState stands left of `&&` so that the remaining rows are still changed after one was
  // refused.
  for (int r = 0; r < count(lv); ++r) all = setOneState(lv, r, state, mask) && all;
  return all;
}

void selectOnly(ListView& lv, int row) {
  if (ownerData(lv)) {
    // A copy, because setOneState erases from `ownerSelected`, which would invalidate the iterator
    // of a loop over the set itself.
    std::vector<int> others(lv.ownerSelected.begin(), lv.ownerSelected.end());
    for (int r : others)
      if (r != row) setOneState(lv, r, 0, LVIS_SELECTED);
  } else {
    for (int r = 0; r < count(lv); ++r)
      if (r != row && (stateOf(lv, r) & LVIS_SELECTED)) setOneState(lv, r, 0, LVIS_SELECTED);
  }
  // Comes last, so the parent sees the old rows deselected first, and a row that was not selected
  // before becomes the new selection mark.
  setOneState(lv, row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
}

void endEdit(ListView& lv, bool cancelled, HWND which);

// ---------------------------------------------------------------- scrolling
void scrollTo(ListView& lv, int top) {
  // Callers may ask for any row, even a negative one; paging and the wheel rely on this clamp.
  top = std::clamp(top, 0, maxTop(lv));
  if (top == lv.top) return;
  lv.top = top;
  // The edit is a child window at a fixed place and would not move with its row, so scrolling ends
  // it and offers its text to the parent as usual.
  if (lv.edit) endEdit(lv, false, lv.edit);
  invalidateAll(lv);
}

void ensureVisible(ListView& lv, int row) {
  if (!valid(lv, row)) return;
  // Scrolls by as little as needed: with 8 rows a page and `top` 0, row 10 makes `top` 3, so rows
  // 3 to 10 show. A row above the view becomes the first one.
  const int page = std::max(1, perPage(lv));
  if (row < lv.top) scrollTo(lv, row);
  else if (row >= lv.top + page) scrollTo(lv, row - page + 1);
}

RECT scrollTrack(const ListView& lv) {
  const RECT c = client(lv);
  return {c.right - kScrollWidth, lv.headerHeight, c.right, c.bottom};
}
RECT scrollThumb(const ListView& lv) {
  const RECT t = scrollTrack(lv);
  const int n = std::max(1, count(lv));
  const int span = t.bottom - t.top;
  // The thumb covers the share of the track that the page has of the rows, but at least 12 pixels
  // so that it can be gripped. A track of 200 with 10 of 100 rows on the page gives a thumb of 20
  // and a travel of 180; at `top` 45 of 90 it starts 90 below the track's top.
  const int length = std::max(12, span * perPage(lv) / n);
  const int travel = std::max(1, span - length);
  const int top = t.top + (maxTop(lv) ? travel * lv.top / maxTop(lv) : 0);
  return {t.left, top, t.right, top + length};
}

// ---------------------------------------------------------------- hit testing
int hitTest(ListView& lv, LVHITTESTINFO* info) {
  info->iItem = -1;
  info->iSubItem = 0;
  const POINT p = info->pt;
  const RECT c = client(lv);
  if (p.y < lv.headerHeight || p.x < 0) {
    info->flags = p.y < 0 ? LVHT_ABOVE : LVHT_NOWHERE;
    return -1;
  }
  if (p.y >= c.bottom) {
    info->flags = LVHT_BELOW;
    return -1;
  }
  // With a header of 24, rows of 20 and `top` 5, y 70 gives 5 + 46 / 20 = 7. The test for the
  // header above keeps the difference from being negative.
  const int row = lv.top + (p.y - lv.headerHeight) / lv.rowHeight;
  if (!valid(lv, row) || p.x >= totalWidth(lv)) {
    info->flags = LVHT_NOWHERE;
    return -1;
  }
  const int indent = ownerData(lv) ? 0 : lv.items[size_t(row)].indent;
  const CellParts parts = firstCell(lv, row, indent);
  // The pictures are tested before the label. With LVS_EX_FULLROWSELECT the label reaches to the
  // end of the last column, so a click in any column counts as one on the label.
  if (hasStateIcon(lv) && PtInRect(&parts.stateIcon, p)) info->flags = LVHT_ONITEMSTATEICON;
  else if (lv.small && PtInRect(&parts.icon, p)) info->flags = LVHT_ONITEMICON;
  else if (p.x >= parts.label.left && (p.x < parts.label.right || (lv.ex & LVS_EX_FULLROWSELECT)))
    info->flags = LVHT_ONITEMLABEL;
  else info->flags = LVHT_NOWHERE;
  if (info->flags == LVHT_NOWHERE && !(lv.ex & LVS_EX_FULLROWSELECT) && p.x >= parts.label.right) {
    // Right of the first column: on the row, not on its label.
    info->flags = LVHT_NOWHERE;
    for (size_t i = 1; i < lv.columns.size(); ++i)
      if (p.x >= columnLeft(lv, i) && p.x < columnLeft(lv, i + 1)) info->iSubItem = lv.columns[i].subItem;
    return -1;
  }
  // A point in the indent or in the gaps between the pictures also arrives here: it gets its row,
  // with LVHT_NOWHERE as the flag.
  for (size_t i = 0; i < lv.columns.size(); ++i)
    if (p.x >= columnLeft(lv, i) && p.x < columnLeft(lv, i + 1)) info->iSubItem = lv.columns[i].subItem;
  info->iItem = row;
  return row;
}

// ---------------------------------------------------------------- painting
void paint(ListView& lv) {
  // Draws in layers from back to front: background, rows, insertion mark, header, scroll bar. Each
  // later part covers what earlier ones left in its place. Notifications go out in the middle of
  // this, so row data is read afresh for each row.
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(lv.hwnd, &ps);
  if (!dc) return;
  const RECT c = client(lv);
  HBRUSH bk = CreateSolidBrush(lv.bk);
  FillRect(dc, &c, bk);
  DeleteObject(bk);
  HGDIOBJ oldFont = SelectObject(dc, lv.font ? HGDIOBJ(lv.font) : GetStockObject(DEFAULT_GUI_FONT));
  SetBkMode(dc, TRANSPARENT);
  const bool scroll = needsScrollBar(lv);
  const int right = c.right - (scroll ? kScrollWidth : 0);
  // While a label is edited the keyboard is in the edit, a child of the list, and the selection
  // should keep its focused colours.
  const bool focused = GetFocus() == lv.hwnd || (lv.edit && GetFocus() == lv.edit);

  const int n = count(lv);
  // One row more than fits completely, for the one cut off at the bottom: with `top` 5 and 8 rows
  // a page, rows 5 to 13 are drawn.
  const int last = std::min(n - 1, lv.top + perPage(lv));
  // The owner learns the range before the first row is asked for and can fetch those rows
  // together.
  if (ownerData(lv) && lv.top <= last) {
    NMLVCACHEHINT hint;
    hint.iFrom = lv.top;
    hint.iTo = last;
    notifyParent(lv.hwnd, LVN_ODCACHEHINT, &hint.hdr);
  }
  NMLVCUSTOMDRAW draw{};
  draw.nmcd.hdc = dc;
  draw.nmcd.rc = c;
  draw.nmcd.dwDrawStage = CDDS_PREPAINT;
  // The parent's answer to the first stage decides whether it is asked again for each row; without
  // CDRF_NOTIFYITEMDRAW the rows cost no custom draw messages.
  const bool itemDraw = (lv.style & LVS_TYPEMASK) == LVS_REPORT &&
                        (notifyParent(lv.hwnd, NM_CUSTOMDRAW, &draw.nmcd.hdr) & CDRF_NOTIFYITEMDRAW);
  // The count is read again for each row because the parent may remove rows while it answers a
  // notification.
  for (int row = lv.top; row <= last && row < count(lv); ++row) {
    RECT r = rowRect(lv, row);
    // Rows outside the part to be painted are skipped before the parent is asked for their text or
    // pictures.
    if (r.top >= ps.rcPaint.bottom || r.bottom <= ps.rcPaint.top) continue;
    const UINT state = stateOf(lv, row);
    int image = I_IMAGENONE, indent = 0;
    UINT stateImage = 0;
    if (ownerData(lv)) {
      ownerImageAndState(lv, row, &image, &stateImage);
    } else {
      const Item& it = lv.items[size_t(row)];
      image = it.image;
      indent = it.indent;
      stateImage = it.state & LVIS_STATEIMAGEMASK;
    }
    const CellParts parts = firstCell(lv, row, indent);
    // Without the focus the selection is hidden unless LVS_SHOWSELALWAYS is set; it is then drawn
    // in the button colour instead of the highlight.
    const bool selected = (state & LVIS_SELECTED) && (focused || (lv.style & LVS_SHOWSELALWAYS));
    const bool hilite = (state & LVIS_DROPHILITED) || selected;
    RECT sel = parts.label;
    if (lv.ex & LVS_EX_FULLROWSELECT) sel.right = std::min<LONG>(right, totalWidth(lv));
    if (hilite) {
      const int colour = focused || (state & LVIS_DROPHILITED) ? COLOR_HIGHLIGHT : COLOR_BTNFACE;
      FillRect(dc, &sel, GetSysColorBrush(colour));
    }
    if (hasStateIcon(lv) && stateImage) {
      // State images count from 1, with 0 for none, while image lists count from 0. A state of
      // 0x2000 gives 2: the second image of the list, or a ticked box when the list has no state
      // images.
      const int index = int(stateImage >> 12);
      if (lv.stateImages) ImageList_Draw(lv.stateImages, index - 1, dc, parts.stateIcon.left, parts.stateIcon.top, ILD_TRANSPARENT);
      else drawCheckBox(dc, parts.stateIcon, index == 2);
    }
    if (lv.small && image >= 0) ImageList_Draw(lv.small, image, dc, parts.icon.left, parts.icon.top, ILD_TRANSPARENT);
    bool subItemDraw = false;
    if (itemDraw) {
      draw.nmcd.dwDrawStage = CDDS_ITEMPREPAINT;
      draw.nmcd.rc = r;
      draw.nmcd.dwItemSpec = UINT_PTR(row);
      draw.nmcd.uItemState = (selected ? CDIS_SELECTED : 0) | (state & LVIS_FOCUSED ? CDIS_FOCUS : 0);
      draw.nmcd.lItemlParam = ownerData(lv) ? 0 : lv.items[size_t(row)].param;
      draw.iSubItem = 0;
      subItemDraw = notifyParent(lv.hwnd, NM_CUSTOMDRAW, &draw.nmcd.hdr) & CDRF_NOTIFYSUBITEMDRAW;
    }
    const size_t columns = std::max<size_t>(1, lv.columns.size());
    for (size_t col = 0; col < columns; ++col) {
      // The first cell starts after the row's pictures; the others span their whole column.
      RECT cell = col == 0 ? parts.label : RECT{columnLeft(lv, col), r.top, columnLeft(lv, col + 1), r.bottom};
      if (cell.left >= right) break;
      cell.right = std::min<LONG>(cell.right, right);
      const int subItem = lv.columns.empty() ? 0 : lv.columns[col].subItem;
      // The edit control lies over this label, so the old text is not drawn beneath it.
      if (col == 0 && row == lv.editRow) continue;
      if (subItemDraw && col > 0) {
        draw.nmcd.dwDrawStage = CDDS_ITEMPREPAINT | CDDS_SUBITEM;
        draw.nmcd.rc = cell;
        draw.iSubItem = subItem;
        draw.clrText = lv.text;
        draw.clrTextBk = lv.textBk;
        // CDRF_SKIPDEFAULT says that the parent has drawn the cell itself. Otherwise the
        // background mode is set again below, as the parent's handler had the same DC to work
        // with.
        if (notifyParent(lv.hwnd, NM_CUSTOMDRAW, &draw.nmcd.hdr) & CDRF_SKIPDEFAULT) continue;
        SetBkMode(dc, TRANSPARENT);
      }
      const std::string text = cellText(lv, row, subItem);
      const bool light = hilite && (col == 0 || (lv.ex & LVS_EX_FULLROWSELECT)) &&
                         (focused || (state & LVIS_DROPHILITED));
      SetTextColor(dc, light ? GetSysColor(COLOR_HIGHLIGHTTEXT) : lv.text);
      InflateRect(&cell, -3, 0);
      // The lowest two bits of the format hold the alignment; the rest are flags that do not
      // matter for drawing text.
      const int fmt = lv.columns.empty() ? LVCFMT_LEFT : lv.columns[col].fmt & 3;
      DrawTextW(dc, text.c_str(), -1, &cell,
                DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS |
                    (fmt == LVCFMT_RIGHT ? DT_RIGHT : fmt == LVCFMT_CENTER ? DT_CENTER : DT_LEFT));
    }
    if (focused && (state & LVIS_FOCUSED)) DrawFocusRect(dc, &sel);
    if (lv.ex & LVS_EX_GRIDLINES) {
      MoveToEx(dc, 0, r.bottom - 1, nullptr);
      LineTo(dc, right, r.bottom - 1);
    }
  }
  // The insertion mark: a line between rows.
  if (valid(lv, lv.insertMark.iItem)) {
    RECT r = rowRect(lv, lv.insertMark.iItem);
    // The mark is 2 pixels high and lies on the edge between two rows: at the row's top, or at its
    // bottom with LVIM_AFTER.
    const int y = (lv.insertMark.dwFlags & LVIM_AFTER) ? r.bottom - 1 : r.top;
    RECT bar{0, y - 1, std::min<int>(right, totalWidth(lv)), y + 1};
    FillRect(dc, &bar, GetSysColorBrush(COLOR_WINDOWTEXT));
  }
  if (showsHeader(lv)) {
    for (size_t col = 0; col < lv.columns.size(); ++col) {
      RECT h{columnLeft(lv, col), 0, columnLeft(lv, col + 1), lv.headerHeight};
      if (h.left >= c.right) break;
      FillRect(dc, &h, GetSysColorBrush(COLOR_BTNFACE));
      DrawEdge(dc, &h, EDGE_RAISED, BF_RECT);
      SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
      InflateRect(&h, -4, 0);
      const int fmt = lv.columns[col].fmt & 3;
      DrawTextW(dc, lv.columns[col].text.c_str(), -1, &h,
                DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS |
                    (fmt == LVCFMT_RIGHT ? DT_RIGHT : fmt == LVCFMT_CENTER ? DT_CENTER : DT_LEFT));
    }
    // Fills the header's strip right of the last column, where rows drawn across the full width
    // would otherwise have no header above them.
    RECT rest{totalWidth(lv), 0, c.right, lv.headerHeight};
    if (rest.left < rest.right) {
      FillRect(dc, &rest, GetSysColorBrush(COLOR_BTNFACE));
      DrawEdge(dc, &rest, EDGE_RAISED, BF_RECT);
    }
  }
  if (scroll) {
    const RECT track = scrollTrack(lv);
    FillRect(dc, &track, GetSysColorBrush(COLOR_SCROLLBAR));
    RECT thumb = scrollThumb(lv);
    FillRect(dc, &thumb, GetSysColorBrush(COLOR_BTNFACE));
    DrawEdge(dc, &thumb, EDGE_RAISED, BF_RECT);
  }
  // The list's font must not stay selected in a DC that is being given back.
  SelectObject(dc, oldFont);
  EndPaint(lv.hwnd, &ps);
}

// Has to run again when the font changes and when columns come or go, as the header shows only
// while there are columns. It does not repaint; callers do that.
void measureRows(ListView& lv) {
  HDC dc = GetDC(lv.hwnd);
  HGDIOBJ old = SelectObject(dc, lv.font ? HGDIOBJ(lv.font) : GetStockObject(DEFAULT_GUI_FONT));
  TEXTMETRICW tm;
  GetTextMetricsW(dc, &tm);
  SelectObject(dc, old);
  ReleaseDC(lv.hwnd, dc);
  // A text height of 15 gives rows of 19 and a header of 23. The lower bound of 17 leaves room for
  // a 16-pixel icon with small fonts.
  lv.rowHeight = std::max<int>(kIconSize + 1, tm.tmHeight + 4);
  lv.headerHeight = showsHeader(lv) ? tm.tmHeight + 8 : 0;
}

// Measures with the same font as paint, so the result can be compared with a cell's width.
int textWidth(ListView& lv, const std::string& text) {
  HDC dc = GetDC(lv.hwnd);
  HGDIOBJ old = SelectObject(dc, lv.font ? HGDIOBJ(lv.font) : GetStockObject(DEFAULT_GUI_FONT));
  SIZE size;
  GetTextExtentPoint32W(dc, text.c_str(), int(text.size()), &size);
  SelectObject(dc, old);
  ReleaseDC(lv.hwnd, dc);
  return size.cx;
}

// ---------------------------------------------------------------- label edits

HWND beginEdit(ListView& lv, int row) {
  // Starts the edit of a row's first text and answers the edit window, or null when the row is not
  // valid or the parent refuses. An edit already open is finished first, with its text offered to
  // the parent.
  if (lv.edit) endEdit(lv, false, lv.edit);
  if (!valid(lv, row)) return nullptr;
  // Must come before the edit is placed: scrolling moves the row, and scrollTo closes an open
  // edit.
  ensureVisible(lv, row);
  NMLVDISPINFOW di;
  const std::string before = cellText(lv, row, 0);
  // The parent gets a writable copy, so the text the edit starts with is the one read above.
  std::string copy = before;
  di.item.mask = LVIF_TEXT;
  di.item.iItem = row;
  di.item.pszText = copy.data();
  di.item.cchTextMax = int(copy.size() + 1);
  if (!ownerData(lv)) di.item.lParam = lv.items[size_t(row)].param;
  if (notifyParent(lv.hwnd, LVN_BEGINLABELEDITW, &di.hdr)) return nullptr;
  // The parent's handler may have removed the row or started another edit in the meantime.
  if (!valid(lv, row) || lv.edit) return nullptr;
  const CellParts parts = firstCell(lv, row, ownerData(lv) ? 0 : lv.items[size_t(row)].indent);
  RECT r = parts.label;
  // Leaves at least 60 pixels to type in when the column is narrow.
  r.right = std::max<LONG>(r.right, r.left + 60);
  HWND edit = CreateWindowExW(0, "Edit", before.c_str(), WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL,
                              r.left, r.top, r.right - r.left, r.bottom - r.top, lv.hwnd, nullptr, nullptr, nullptr);
  if (!edit) return nullptr;
  lv.edit = edit;
  lv.editRow = row;
  invalidateRow(lv, row);
  HWND self = lv.hwnd;
  // GTK's signals must be connected on the main thread. The handlers run there later too, so they
  // are given the edit's window handle and reach the list by message, never touching `lv` from the
  // wrong thread.
  runOnMain([&] {
    GtkWidget* entry = editEntry(edit, true);
    if (!entry) return;
    auto finish = +[](GtkWidget* widget, gpointer data) {
      HWND e = static_cast<HWND>(data);
      SendMessageW(GetParent(e), kEndEdit, kCommit, LPARAM(e));
      (void)widget;
    };
    g_signal_connect(entry, "activate", G_CALLBACK(finish), edit);
    g_signal_connect(entry, "key-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer data) -> gboolean {
                       HWND ed = static_cast<HWND>(data);
                       if (e->keyval == GDK_KEY_Escape) {
                         SendMessageW(GetParent(ed), kEndEdit, kCancel, LPARAM(ed));
                         // TRUE stops the key here, so the entry itself does not handle Escape, or
                         // Tab below, as well.
                         return TRUE;
                       }
                       if (e->keyval == GDK_KEY_Tab || e->keyval == GDK_KEY_ISO_Left_Tab) {
                         SendMessageW(GetParent(ed), kEndEdit, kCommit, LPARAM(ed));
                         return TRUE;
                       }
                       return FALSE;
                     }),
                     edit);
    g_signal_connect(entry, "focus-out-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventFocus*, gpointer data) -> gboolean {
                       HWND ed = static_cast<HWND>(data);
                       // Judged once the focus has settled: the window
                       // losing the keyboard leaves the edit open.
                       PostMessageW(GetParent(ed), kEndEdit, kFocusLeft, LPARAM(ed));
                       return FALSE;
                     }),
                     edit);
  });
  (void)self;
  // The focus goes in after the handlers are connected, so the first keys already find them. The
  // message that follows selects the whole text, and typing replaces it.
  SetFocus(edit);
  SendMessageW(edit, EM_SETSEL, 0, -1);
  return edit;
}

void endEdit(ListView& lv, bool cancelled, HWND which) {
  // One edit can be ended several times: Enter commits it, and hiding it then makes the focus
  // leave, which posts kEndEdit once more. The late message names an edit that is no longer the
  // current one and is dropped here.
  if (!lv.edit || which != lv.edit) return;
  HWND edit = lv.edit;
  const int row = lv.editRow;
  // Cleared before the calls below, which can lead back into endEdit through focus changes or the
  // parent's handler.
  lv.edit = nullptr;
  lv.editRow = -1;
  std::string text = GetWindowTextString(edit);
  // Read before the window is hidden, since hiding it may move the focus. The list takes the focus
  // back only if the edit had it, so a click elsewhere is respected.
  const bool hadFocus = GetFocus() == edit;
  ShowWindow(edit, SW_HIDE);
  // Destroyed later: this may run inside the edit's own key handling.
  PostMessageW(lv.hwnd, kDestroyEdit, 0, LPARAM(edit));
  if (hadFocus) SetFocus(lv.hwnd);
  invalidateRow(lv, row);
  if (!valid(lv, row)) return;
  NMLVDISPINFOW di;
  di.item.mask = LVIF_TEXT;
  di.item.iItem = row;
  // A null text tells the parent that the edit was cancelled.
  di.item.pszText = cancelled ? nullptr : text.data();
  di.item.cchTextMax = int(text.size() + 1);
  if (!ownerData(lv)) di.item.lParam = lv.items[size_t(row)].param;
  const LRESULT accepted = notifyParent(lv.hwnd, LVN_ENDLABELEDITW, &di.hdr);
  // A non-zero answer accepts the new text. It is stored only for rows whose text the control
  // keeps; for callback texts and owner data the parent has to store it.
  if (!cancelled && accepted && valid(lv, row) && !ownerData(lv)) {
    Item& it = lv.items[size_t(row)];
    if (!it.callback[0]) it.text[0] = text;
    invalidateRow(lv, row);
  }
}

// ---------------------------------------------------------------- items
void fitSubItems(Item& it, size_t n) {
  // Grows both vectors together and never shrinks them, so texts of later subitems survive.
  if (it.text.size() < n) {
    it.text.resize(n);
    it.callback.resize(n, false);
  }
}

// Compares without case and in the order of the user's locale: below 0, 0 or above 0, like strcmp.
// Both inserting in sorted lists and searching use it, so they agree on which texts are equal.
int compareText(const std::string& a, const std::string& b) {
  gchar* fa = g_utf8_casefold(a.c_str(), -1);
  gchar* fb = g_utf8_casefold(b.c_str(), -1);
  const int r = g_utf8_collate(fa, fb);
  g_free(fa);
  g_free(fb);
  return r;
}

int insertItem(ListView& lv, const LVITEMW* in) {
  // Rows are added by their first text; the other subitems are set afterwards with setItem. An
  // owner-data list has no rows of its own to add to.
  if (!in || ownerData(lv) || in->iSubItem != 0) return -1;
  Item it;
  fitSubItems(it, 1);
  if (in->mask & LVIF_TEXT) {
    if (in->pszText == LPSTR_TEXTCALLBACKW) it.callback[0] = true;
    else if (in->pszText) it.text[0] = in->pszText;
  }
  if (in->mask & LVIF_IMAGE) it.image = in->iImage;
  if (in->mask & LVIF_PARAM) it.param = in->lParam;
  if (in->mask & LVIF_INDENT) it.indent = in->iIndent;
  UINT state = (in->mask & LVIF_STATE) ? (in->state & in->stateMask) : 0;
  // Image 1 is the empty check box, so a new row shows one unless the caller chose a state image.
  if (checkBoxes(lv) && !(state & LVIS_STATEIMAGEMASK)) state |= INDEXTOSTATEIMAGEMASK(1);
  // Selection and focus are held back and set through setOneState once the row is in place, so
  // that other rows lose them where needed and the parent is told.
  it.state = state & ~(LVIS_SELECTED | LVIS_FOCUSED);
  // An index past the end appends the row, and a negative one puts it first.
  int at = std::clamp(in->iItem, 0, count(lv));
  if (lv.style & (LVS_SORTASCENDING | LVS_SORTDESCENDING)) {
    const bool down = lv.style & LVS_SORTDESCENDING;
    // True when `a` goes before `b` in the list's order; the sign is turned round for descending
    // lists.
    const auto before = [down](const Item& a, const Item& b) {
      const int c = compareText(b.text[0], a.text[0]);
      return down ? c < 0 : c > 0;
    };
    // After the last equal text, so equal texts keep their insertion order.
    // A list filled in its own order takes each row at its end after one
    // comparison.
    if (lv.items.empty() || !before(it, lv.items.back())) {
      at = count(lv);
    } else {
      // Needs rows that are already in order. Inserting "B" into A, B, C finds C as the first row
      // that must follow it, and so gives index 2.
      at = int(std::upper_bound(lv.items.begin(), lv.items.end(), it, before) - lv.items.begin());
    }
  }
  lv.items.insert(lv.items.begin() + at, std::move(it));
  // Rows from `at` on have moved down by one, and the rows remembered by index move with them. The
  // value -1 is never reached, as `at` is at least 0.
  if (lv.editRow >= at) ++lv.editRow;
  if (lv.insertMark.iItem >= at) ++lv.insertMark.iItem;
  if (lv.selectionMark >= at) ++lv.selectionMark;
  NMLISTVIEW nm = listNotice(at);
  nm.lParam = lv.items[size_t(at)].param;
  notifyParent(lv.hwnd, LVN_INSERTITEM, &nm.hdr);
  if (state & (LVIS_SELECTED | LVIS_FOCUSED)) setOneState(lv, at, state, LVIS_SELECTED | LVIS_FOCUSED);
  invalidateAll(lv);
  return at;
}

// Called once the row is out of the count. Indexes after it move up by one and those naming it are
// cleared: when row 3 goes, a mark on 5 becomes 4 and a mark on 3 becomes -1.
void removedRow(ListView& lv, int row) {
  if (lv.editRow == row && lv.edit) endEdit(lv, true, lv.edit);
  if (lv.editRow > row) --lv.editRow;
  if (lv.insertMark.iItem == row) lv.insertMark.iItem = -1;
  else if (lv.insertMark.iItem > row) --lv.insertMark.iItem;
  if (lv.selectionMark == row) lv.selectionMark = -1;
  else if (lv.selectionMark > row) --lv.selectionMark;
  if (lv.pressRow == row) lv.pressRow = -1;
  // With fewer rows the view could start too far down and leave empty space at the bottom.
  lv.top = std::clamp(lv.top, 0, maxTop(lv));
}

bool deleteItem(ListView& lv, int row) {
  if (!valid(lv, row)) return false;
  if (ownerData(lv)) {
    // The owner has dropped the row from its data: the rows after it move
    // up, their selection with them.
    std::set<int> selected;
    // Deleting row 5 from a selection of 2, 5 and 7 leaves 2 and 6.
    for (int r : lv.ownerSelected)
      if (r != row) selected.insert(r > row ? r - 1 : r);
    lv.ownerSelected = std::move(selected);
    if (lv.ownerFocused == row) lv.ownerFocused = -1;
    else if (lv.ownerFocused > row) --lv.ownerFocused;
    if (lv.ownerDropHilited == row) lv.ownerDropHilited = -1;
    else if (lv.ownerDropHilited > row) --lv.ownerDropHilited;
    --lv.ownerCount;
    removedRow(lv, row);
    invalidateAll(lv);
    return true;
  }
  NMLISTVIEW nm = listNotice(row);
  nm.lParam = lv.items[size_t(row)].param;
  // Sent while the row still exists, so the parent can still read it and release what its
  // parameter stands for.
  notifyParent(lv.hwnd, LVN_DELETEITEM, &nm.hdr);
  if (!valid(lv, row)) return false;
  lv.items.erase(lv.items.begin() + row);
  removedRow(lv, row);
  invalidateAll(lv);
  return true;
}

bool deleteAll(ListView& lv) {
  if (lv.edit) endEdit(lv, true, lv.edit);
  if (!ownerData(lv) && !lv.items.empty()) {
    NMLISTVIEW nm = listNotice(-1);
    // A non-zero answer to LVN_DELETEALLITEMS spares the parent a separate LVN_DELETEITEM for each
    // row.
    const bool quiet = notifyParent(lv.hwnd, LVN_DELETEALLITEMS, &nm.hdr) != 0;
    if (!quiet)
      for (size_t i = 0; i < lv.items.size(); ++i) {
        NMLISTVIEW one = listNotice(int(i));
        one.lParam = lv.items[i].param;
        notifyParent(lv.hwnd, LVN_DELETEITEM, &one.hdr);
      }
  }
  // The rows go only after the notifications, so the indexes and parameters sent above were still
  // true. Everything that refers to a row is reset with them.
  lv.items.clear();
  lv.ownerCount = 0;
  lv.ownerSelected.clear();
  lv.ownerFocused = lv.ownerDropHilited = -1;
  lv.top = 0;
  lv.insertMark.iItem = -1;
  lv.selectionMark = -1;
  lv.pressRow = -1;
  invalidateAll(lv);
  return true;
}

BOOL getItem(ListView& lv, LVITEMW* out) {
  if (!out || !valid(lv, out->iItem)) return FALSE;
  const int row = out->iItem;
  if (ownerData(lv)) {
    // The control itself knows the selection and focus of owner-data rows, so they are answered
    // here and LVIF_STATE is taken out of the question to the parent.
    if (out->mask & LVIF_STATE) out->state = stateOf(lv, row) & out->stateMask;
    if (out->mask & (LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM | LVIF_INDENT)) {
      NMLVDISPINFOW di;
      di.item = *out;
      di.item.mask &= ~LVIF_STATE;
      notifyParent(lv.hwnd, LVN_GETDISPINFOW, &di.hdr);
      // The parent may write into the caller's buffer directly, and then nothing is left to do. If
      // it set another pointer, that text is copied into the buffer.
      if ((out->mask & LVIF_TEXT) && di.item.pszText != out->pszText && out->pszText)
        copyText(di.item.pszText && di.item.pszText != LPSTR_TEXTCALLBACKW ? di.item.pszText : "", out->pszText,
                 out->cchTextMax);
      if (out->mask & LVIF_IMAGE) out->iImage = di.item.iImage;
      if (out->mask & LVIF_PARAM) out->lParam = di.item.lParam;
      if (out->mask & LVIF_INDENT) out->iIndent = di.item.iIndent;
    }
    return TRUE;
  }
  Item& it = lv.items[size_t(row)];
  if (out->mask & LVIF_TEXT) {
    // Goes through cellText so that a callback text is fetched from the parent.
    if (out->pszText && out->cchTextMax > 0) copyText(cellText(lv, row, out->iSubItem), out->pszText, out->cchTextMax);
  }
  if (out->mask & LVIF_IMAGE) out->iImage = it.image;
  if (out->mask & LVIF_PARAM) out->lParam = it.param;
  if (out->mask & LVIF_INDENT) out->iIndent = it.indent;
  if (out->mask & LVIF_STATE) out->state = it.state & out->stateMask;
  return TRUE;
}

BOOL setItem(ListView& lv, const LVITEMW* in) {
  if (!in || !valid(lv, in->iItem)) return FALSE;
  const int row = in->iItem;
  if (ownerData(lv)) {
    // Selection and focus are the only things the control keeps for an owner-data row; other
    // fields are ignored and the call still succeeds.
    if (in->mask & LVIF_STATE) setOneState(lv, row, in->state, in->stateMask);
    return TRUE;
  }
  Item& it = lv.items[size_t(row)];
  if (in->mask & LVIF_TEXT) {
    // Setting subitem 2 of a row with one text grows it to three, leaving subitem 1 empty.
    fitSubItems(it, size_t(std::max(0, in->iSubItem)) + 1);
    const size_t s = size_t(std::max(0, in->iSubItem));
    it.callback[s] = in->pszText == LPSTR_TEXTCALLBACKW;
    it.text[s] = in->pszText && in->pszText != LPSTR_TEXTCALLBACKW ? in->pszText : "";
  }
  // Image, parameter, indent and state belong to the whole row, so they are taken only along with
  // subitem 0.
  if (in->iSubItem == 0) {
    if (in->mask & LVIF_IMAGE) it.image = in->iImage;
    if (in->mask & LVIF_PARAM) it.param = in->lParam;
    if (in->mask & LVIF_INDENT) it.indent = in->iIndent;
    // Comes last because it notifies the parent, whose handler may change the rows; `it` is not
    // used after this.
    if (in->mask & LVIF_STATE) setOneState(lv, row, in->state, in->stateMask);
  }
  invalidateRow(lv, row);
  return TRUE;
}

// Searches after `start`, so passing -1 begins at the first row and passing each answer back walks
// through the matches until -1. A row must have all the flags asked for; with none, each row
// matches.
int nextItem(ListView& lv, int start, UINT flags) {
  const UINT wanted = flags & (LVNI_FOCUSED | LVNI_SELECTED | LVNI_CUT | LVNI_DROPHILITED);
  if (flags & LVNI_ABOVE) return valid(lv, start - 1) ? start - 1 : -1;
  if (flags & LVNI_BELOW) {
    for (int r = start + 1; r < count(lv); ++r)
      if ((stateOf(lv, r) & wanted) == wanted) return r;
    return -1;
  }
  if (ownerData(lv) && wanted == LVNI_SELECTED) {
    // With rows 2 and 6 selected, start 2 gives 6 and start 6 gives -1.
    auto it = lv.ownerSelected.upper_bound(start);
    return it == lv.ownerSelected.end() ? -1 : *it;
  }
  if (ownerData(lv) && wanted == LVNI_FOCUSED) return lv.ownerFocused > start ? lv.ownerFocused : -1;
  for (int r = std::max(0, start + 1); r < count(lv); ++r)
    if ((stateOf(lv, r) & wanted) == wanted) return r;
  return -1;
}

int findItem(ListView& lv, int start, const LVFINDINFOW* find) {
  if (!find) return -1;
  const int n = count(lv);
  const int first = start + 1;
  // Without LVFI_WRAP the search ends at the last row. With it, n rows are looked at and the start
  // row comes last: 5 rows and start 3 give 4, 0, 1, 2, 3.
  const int span = (find->flags & LVFI_WRAP) ? n : n - std::max(0, first);
  for (int k = 0; k < span; ++k) {
    const int r = (std::max(0, first) + k) % std::max(1, n);
    if (find->flags & LVFI_PARAM) {
      if (!ownerData(lv) && lv.items[size_t(r)].param == find->lParam) return r;
      continue;
    }
    if (!find->psz) return -1;
    const std::string text = cellText(lv, r, 0);
    const std::string wanted = find->psz;
    if (find->flags & LVFI_PARTIAL) {
      if (text.size() >= wanted.size() && compareText(text.substr(0, wanted.size()), wanted) == 0) return r;
    } else if (compareText(text, wanted) == 0) {
      return r;
    }
  }
  return -1;
}

void sortItems(ListView& lv, LPARAM param, PFNLVCOMPARE compare, bool byIndex) {
  if (!compare || ownerData(lv)) return;
  // Indexes are sorted first and the rows moved afterwards. The parent's function may read rows
  // from the list while comparing, and with LVM_SORTITEMSEX it is given these indexes, so they
  // must stay true until the sort is done.
  std::vector<size_t> order(lv.items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // A stable sort keeps rows that compare equal in their present order, so sorting by one column
  // and then another leaves the first as the tie-breaker.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return byIndex ? compare(LPARAM(a), LPARAM(b), param) < 0
                   : compare(lv.items[a].param, lv.items[b].param, param) < 0;
  });
  std::vector<Item> sorted;
  sorted.reserve(order.size());
  // Each row moves as a whole, so its selection, focus and check mark go with it.
  for (size_t i : order) sorted.push_back(std::move(lv.items[i]));
  lv.items = std::move(sorted);
  invalidateAll(lv);
}

// ---------------------------------------------------------------- mouse and keys
void moveFocus(ListView& lv, int row, bool extend) {
  if (!valid(lv, row)) return;
  if (extend && !(lv.style & LVS_SINGLESEL) && valid(lv, lv.selectionMark)) {
    const int from = std::min(lv.selectionMark, row), to = std::max(lv.selectionMark, row);
    // Selecting the range moves the mark, so it is kept and put back. With the mark on 3,
    // extending to 6 selects 3 to 6, and going back to 5 then leaves 3 to 5.
    const int mark = lv.selectionMark;
    for (int r = 0; r < count(lv); ++r)
      setOneState(lv, r, (r >= from && r <= to) ? LVIS_SELECTED : 0, LVIS_SELECTED);
    setOneState(lv, row, LVIS_FOCUSED, LVIS_FOCUSED);
    lv.selectionMark = mark;
  } else {
    selectOnly(lv, row);
  }
  ensureVisible(lv, row);
}

void toggleCheck(ListView& lv, int row) {
  // Owner-data rows keep their check marks with the parent, so nothing is toggled for them here.
  if (!checkBoxes(lv) || ownerData(lv) || !valid(lv, row)) return;
  const UINT image = stateOf(lv, row) & LVIS_STATEIMAGEMASK;
  // A ticked box (image 2) becomes empty (image 1); any other state becomes ticked. Going through
  // setOneState lets the parent refuse it.
  setOneState(lv, row, INDEXTOSTATEIMAGEMASK(image == INDEXTOSTATEIMAGEMASK(2) ? 1 : 2), LVIS_STATEIMAGEMASK);
}

NMITEMACTIVATE activation(const ListView& lv, LPARAM lParam, const LVHITTESTINFO& hit) {
  NMITEMACTIVATE nm;
  nm.iItem = hit.iItem;
  nm.iSubItem = hit.iSubItem;
  nm.ptAction = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  // GetKeyState answers a negative value while the key is down.
  if (GetKeyState(VK_SHIFT) < 0) nm.uKeyFlags |= 0x0004;   // LVKF_SHIFT
  if (GetKeyState(VK_CONTROL) < 0) nm.uKeyFlags |= 0x0002;  // LVKF_CONTROL
  (void)lv;
  return nm;
}

void buttonDown(ListView& lv, WPARAM keys, LPARAM lParam, bool right) {
  // The order matters: the open edit is finished first, as that may change rows, and then the
  // scroll bar, the header and the rows are tried in turn. The press is only recorded here;
  // whether it is a click, a drag or a label edit is settled by mouseMove and buttonUp.
  if (lv.edit) endEdit(lv, false, lv.edit);
  SetFocus(lv.hwnd);
  const POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  if (!right && needsScrollBar(lv) && p.x >= scrollTrack(lv).left && p.y >= lv.headerHeight) {
    const RECT thumb = scrollThumb(lv);
    // A press above or below the thumb moves by a page; one on it starts a drag, which mouseMove
    // carries on.
    if (p.y < thumb.top) scrollTo(lv, lv.top - perPage(lv));
    else if (p.y >= thumb.bottom) scrollTo(lv, lv.top + perPage(lv));
    else {
      lv.thumbDrag = true;
      lv.thumbGrab = p.y - thumb.top;
    }
    return;
  }
  if (!right && showsHeader(lv) && p.y < lv.headerHeight) {
    if (lv.style & LVS_NOSORTHEADER) return;
    for (size_t i = 0; i < lv.columns.size(); ++i)
      if (p.x >= columnLeft(lv, i) && p.x < columnLeft(lv, i + 1)) {
        // The clicked column travels in iSubItem as its position, with -1 for the row.
        NMLISTVIEW nm = listNotice(-1, int(i));
        nm.ptAction = p;
        notifyParent(lv.hwnd, LVN_COLUMNCLICK, &nm.hdr);
      }
    return;
  }
  LVHITTESTINFO hit;
  hit.pt = p;
  const int row = hitTest(lv, &hit);
  lv.pressed = !right;
  lv.pressAt = p;
  lv.pressRow = row;
  lv.dragStarted = false;
  lv.deferSelect = false;
  lv.editOnRelease = false;
  if (row < 0) {
    // A press on empty space clears the selection, unless Ctrl is held to add to it.
    if (!(keys & MK_CONTROL)) setState(lv, -1, 0, LVIS_SELECTED);
    return;
  }
  if (!right && hit.flags == LVHT_ONITEMSTATEICON && checkBoxes(lv)) {
    toggleCheck(lv, row);
    // The press is used up by the check box: the row is not selected, and no drag or click
    // notification follows.
    lv.pressed = false;
    return;
  }
  const UINT state = stateOf(lv, row);
  if (!right && (keys & MK_CONTROL) && !(lv.style & LVS_SINGLESEL)) {
    // Ctrl turns the selection of this one row on or off and gives it the focus in both cases.
    setOneState(lv, row, (state & LVIS_SELECTED) ? LVIS_FOCUSED : LVIS_SELECTED | LVIS_FOCUSED,
                LVIS_SELECTED | LVIS_FOCUSED);
  } else if (!right && (keys & MK_SHIFT)) {
    moveFocus(lv, row, true);
  } else if (state & LVIS_SELECTED) {
    // A press on a selected row may start a drag of the whole selection.
    lv.deferSelect = true;
    // A label is edited by a click on a row that already was selected and focused; the first click
    // on a row just selects it.
    lv.editOnRelease = !right && (lv.style & LVS_EDITLABELS) && hit.flags == LVHT_ONITEMLABEL &&
                       (state & LVIS_FOCUSED) && GetWindowLongPtrW(lv.hwnd, GWL_STYLE) & LVS_EDITLABELS;
    setOneState(lv, row, LVIS_FOCUSED, LVIS_FOCUSED);
  } else {
    selectOnly(lv, row);
  }
}

// ---------------------------------------------------------------- label tips
void hideLabelTip(ListView& lv) {
  // The window is kept for the next cut cell and destroyed with the list; only its display is
  // switched off.
  if (lv.tipRow < 0) return;
  lv.tipRow = lv.tipSubItem = -1;
  if (!lv.tip) return;
  TTTOOLINFOW tool;
  tool.hwnd = lv.hwnd;
  SendMessageW(lv.tip, TTM_TRACKACTIVATE, FALSE, LPARAM(&tool));
}

// Over a cell whose text the column cuts, the whole text in a tip laid over
// the cell; elsewhere none.
void updateLabelTip(ListView& lv, POINT p) {
  LVHITTESTINFO hit;
  hit.pt = p;
  if (!(lv.ex & LVS_EX_LABELTIP) || lv.pressed || lv.edit || hitTest(lv, &hit) < 0) {
    hideLabelTip(lv);
    return;
  }
  const int row = hit.iItem;
  // hitTest answers a subitem, while the geometry goes by column, so the column showing it is
  // looked up again.
  size_t col = 0;
  while (col < lv.columns.size() && lv.columns[col].subItem != hit.iSubItem) ++col;
  if (col == lv.columns.size()) col = 0;
  const int indent = ownerData(lv) ? 0 : lv.items[size_t(row)].indent;
  RECT cell = col == 0 ? firstCell(lv, row, indent).label
                       : RECT{columnLeft(lv, col), rowRect(lv, row).top, columnLeft(lv, col + 1), rowRect(lv, row).bottom};
  // The same 3 pixels at each side that paint leaves, so the text counts as cut exactly when it
  // does not fit the width it is drawn in.
  InflateRect(&cell, -3, 0);
  const std::string text = cellText(lv, row, hit.iSubItem);
  if (text.empty() || textWidth(lv, text) <= cell.right - cell.left) {
    hideLabelTip(lv);
    return;
  }
  // The tip already shows this cell; sending it all again with each mouse move would be wasted.
  if (row == lv.tipRow && hit.iSubItem == lv.tipSubItem) return;
  TTTOOLINFOW tool;
  tool.hwnd = lv.hwnd;
  // Clicks and moves pass through the tip to the cell below.
  tool.uFlags = TTF_TRACK | TTF_ABSOLUTE | TTF_TRANSPARENT;
  // Made on first use, so lists whose texts fit never create one.
  if (!lv.tip) {
    lv.tip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, 0, 0,
                             0, 0, lv.hwnd, nullptr, nullptr, nullptr);
    if (!lv.tip) return;
    tool.lpszText = const_cast<char*>("");
    SendMessageW(lv.tip, TTM_ADDTOOLW, 0, LPARAM(&tool));
  }
  lv.tipRow = row;
  lv.tipSubItem = hit.iSubItem;
  tool.lpszText = const_cast<char*>(text.c_str());
  // Text and place are set before the tip is switched on, so it does not appear with those of the
  // previous cell.
  SendMessageW(lv.tip, TTM_UPDATETIPTEXTW, 0, LPARAM(&tool));
  POINT at{cell.left, cell.top};
  ClientToScreen(lv.hwnd, &at);
  SendMessageW(lv.tip, TTM_TRACKPOSITION, 0, MAKELPARAM(at.x, at.y));
  SendMessageW(lv.tip, TTM_TRACKACTIVATE, TRUE, LPARAM(&tool));
  TRACKMOUSEEVENT track;
  // Asks for WM_MOUSELEAVE, which is what hides the tip when the pointer leaves the list without
  // passing another cell.
  track.dwFlags = TME_LEAVE;
  track.hwndTrack = lv.hwnd;
  TrackMouseEvent(&track);
}

void mouseMove(ListView& lv, WPARAM keys, LPARAM lParam) {
  const POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  updateLabelTip(lv, p);
  if (lv.thumbDrag) {
    const RECT track = scrollTrack(lv);
    const RECT thumb = scrollThumb(lv);
    const int travel = std::max<int>(1, (track.bottom - track.top) - (thumb.bottom - thumb.top));
    // The reverse of scrollThumb: with a travel of 180 and a highest top of 90, a thumb 90 pixels
    // down the track gives row 45. The product is made in 64 bits because a list of millions of
    // rows would overflow an int.
    scrollTo(lv, int(int64_t(p.y - lv.thumbGrab - track.top) * maxTop(lv) / travel));
    return;
  }
  if (!lv.pressed || !(keys & MK_LBUTTON) || lv.dragStarted || lv.pressRow < 0) return;
  if (std::abs(p.x - lv.pressAt.x) <= kDragDistance && std::abs(p.y - lv.pressAt.y) <= kDragDistance) return;
  lv.dragStarted = true;
  // The drag takes the whole selection along, so reducing it to the pressed row is called off, and
  // so is the label edit.
  lv.deferSelect = false;
  lv.editOnRelease = false;
  NMLISTVIEW nm = listNotice(lv.pressRow);
  nm.ptAction = lv.pressAt;
  if (!ownerData(lv) && valid(lv, lv.pressRow)) nm.lParam = lv.items[size_t(lv.pressRow)].param;
  notifyParent(lv.hwnd, LVN_BEGINDRAG, &nm.hdr);
}

void buttonUp(ListView& lv, LPARAM lParam, bool right) {
  if (lv.thumbDrag) {
    lv.thumbDrag = false;
    return;
  }
  const bool wasPressed = lv.pressed || right;
  lv.pressed = false;
  // A press that became a drag, or was used up by a check box, ends without a click notification.
  if (!wasPressed || lv.dragStarted) return;
  LVHITTESTINFO hit;
  hit.pt = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  hitTest(lv, &hit);
  // The press left the selection alone in case a drag followed. None did, so the click now selects
  // just this row.
  if (lv.deferSelect && hit.iItem == lv.pressRow && valid(lv, lv.pressRow)) selectOnly(lv, lv.pressRow);
  if (lv.editOnRelease && hit.iItem == lv.pressRow) {
    lv.pendingEditRow = lv.pressRow;
    // Waits for the double-click time: a second click in that time opens the item instead, and its
    // handler stops this timer.
    SetTimer(lv.hwnd, kEditTimer, GetDoubleClickTime(), nullptr);
  }
  NMITEMACTIVATE nm = activation(lv, lParam, hit);
  notifyParent(lv.hwnd, right ? NM_RCLICK : NM_CLICK, &nm.hdr);
}

void keyDown(ListView& lv, WPARAM key) {
  NMLVKEYDOWN kd;
  kd.wVKey = WORD(key);
  // The parent hears of the key first. Its handler may change the rows, so the count and the focus
  // are read afterwards.
  notifyParent(lv.hwnd, LVN_KEYDOWN, &kd.hdr);
  const int n = count(lv);
  if (!n) return;
  int focus = nextItem(lv, -1, LVNI_FOCUSED);
  const bool shift = GetKeyState(VK_SHIFT) < 0;
  // One row less than a page, so that a row of the old page stays in view.
  const int page = std::max(1, perPage(lv) - 1);
  switch (key) {
    // Works without a focused row too: focus -1 gives row 0.
    case VK_UP: moveFocus(lv, std::max(0, focus - 1), shift); break;
    case VK_DOWN: moveFocus(lv, focus < 0 ? 0 : std::min(n - 1, focus + 1), shift); break;
    case VK_PRIOR: moveFocus(lv, std::max(0, focus - page), shift); break;
    // With 10 rows, focus 4 and a step of 7, the target 11 is cut to row 9.
    case VK_NEXT: moveFocus(lv, std::min(n - 1, std::max(0, focus) + page), shift); break;
    case VK_HOME: moveFocus(lv, 0, shift); break;
    case VK_END: moveFocus(lv, n - 1, shift); break;
    case VK_SPACE:
      if (focus >= 0) toggleCheck(lv, focus);
      break;
    case VK_F1 + 1:  // F2
      if ((lv.style & LVS_EDITLABELS) && focus >= 0) beginEdit(lv, focus);
      break;
    case VK_RETURN: {
      NMHDR hdr;
      notifyParent(lv.hwnd, NM_RETURN, &hdr);
      if (focus >= 0) {
        NMITEMACTIVATE nm;
        nm.iItem = focus;
        notifyParent(lv.hwnd, LVN_ITEMACTIVATE, &nm.hdr);
      }
      break;
    }
    default:
      break;
  }
}

// ---------------------------------------------------------------- the procedure
LRESULT listMessage(ListView& lv, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT:
      paint(lv);
      return 0;
    // Claims the background as erased; paint fills the whole client area itself, and erasing first
    // would only flicker.
    case WM_ERASEBKGND:
      return 1;
    case WM_SIZE:
      // A higher window fits more rows, which lowers the last possible first row.
      lv.top = std::clamp(lv.top, 0, maxTop(lv));
      invalidateAll(lv);
      return 0;
    case WM_SETFONT:
      lv.font = reinterpret_cast<HFONT>(wParam);
      measureRows(lv);
      if (lParam) invalidateAll(lv);
      return 0;
    case WM_GETFONT:
      return LRESULT(lv.font);
    case WM_SETFOCUS:
    case WM_KILLFOCUS: {
      NMHDR hdr;
      notifyParent(lv.hwnd, message == WM_SETFOCUS ? NM_SETFOCUS : NM_KILLFOCUS, &hdr);
      invalidateAll(lv);
      return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
      buttonDown(lv, wParam, lParam, message == WM_RBUTTONDOWN);
      return 0;
    case WM_MOUSEMOVE:
      mouseMove(lv, wParam, lParam);
      return 0;
    case WM_MOUSELEAVE:
      hideLabelTip(lv);
      return 0;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
      buttonUp(lv, lParam, message == WM_RBUTTONUP);
      if (message == WM_RBUTTONUP) return DefWindowProcW(lv.hwnd, message, wParam, lParam);
      return 0;
    case WM_LBUTTONDBLCLK: {
      // The first click of the pair may have set the timer for a label edit; a double click must
      // not start one.
      KillTimer(lv.hwnd, kEditTimer);
      lv.pendingEditRow = -1;
      LVHITTESTINFO hit;
      hit.pt = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      // The second press of a quick pair arrives as a double click, so it has to toggle the box
      // like a single one, or every other fast click would be lost.
      if (hitTest(lv, &hit) >= 0 && hit.flags == LVHT_ONITEMSTATEICON && checkBoxes(lv)) {
        toggleCheck(lv, hit.iItem);
        return 0;
      }
      NMITEMACTIVATE nm = activation(lv, lParam, hit);
      notifyParent(lv.hwnd, NM_DBLCLK, &nm.hdr);
      if (hit.iItem >= 0) notifyParent(lv.hwnd, LVN_ITEMACTIVATE, &nm.hdr);
      return 0;
    }
    case WM_TIMER:
      if (wParam == kEditTimer) {
        // A window timer repeats until it is stopped, and this one is meant to fire once.
        KillTimer(lv.hwnd, kEditTimer);
        const int row = std::exchange(lv.pendingEditRow, -1);
        // The row may have gone or lost the focus while the timer ran.
        if (valid(lv, row) && (stateOf(lv, row) & LVIS_FOCUSED)) beginEdit(lv, row);
        return 0;
      }
      return DefWindowProcW(lv.hwnd, message, wParam, lParam);
    case WM_MOUSEWHEEL:
      // Three rows for each notch: a delta of 120 turned away from the user lowers the top row by
      // 3.
      scrollTo(lv, lv.top - GET_WHEEL_DELTA_WPARAM(wParam) * 3 / WHEEL_DELTA);
      return 0;
    case WM_KEYDOWN:
      keyDown(lv, wParam);
      return 0;
    case kEndEdit: {
      HWND edit = reinterpret_cast<HWND>(lParam);
      if (wParam == kFocusLeft) {
        bool kept = false;
        runOnMain([&] {
          GtkWidget* entry = editEntry(edit, false);
          // gtk_widget_is_focus tells whether the entry is the focus widget of its own window,
          // which stays true when the whole window loses the keyboard. The edit then remains open;
          // it ends when the focus went to another widget.
          kept = entry && gtk_widget_is_focus(entry);
        });
        if (kept) return 0;
      }
      endEdit(lv, wParam == kCancel, edit);
      return 0;
    }
    case kDestroyEdit:
      // By now endEdit has let go of this handle; the comparison keeps an edit still in use from
      // being destroyed.
      if (reinterpret_cast<HWND>(lParam) != lv.edit) DestroyWindow(reinterpret_cast<HWND>(lParam));
      return 0;

    case LVM_GETITEMCOUNT:
      return count(lv);
    case LVM_SETITEMCOUNT:
      if (ownerData(lv)) {
        lv.ownerCount = std::max(0, int(wParam));
        // The set is sorted, so the rows past the new end are one stretch from lower_bound on.
        for (auto it = lv.ownerSelected.lower_bound(lv.ownerCount); it != lv.ownerSelected.end();)
          it = lv.ownerSelected.erase(it);
        if (lv.ownerFocused >= lv.ownerCount) lv.ownerFocused = -1;
        if (lv.editRow >= lv.ownerCount && lv.edit) endEdit(lv, true, lv.edit);
        lv.top = std::clamp(lv.top, 0, maxTop(lv));
        invalidateAll(lv);
      }
      return TRUE;
    case LVM_INSERTITEMW:
      return insertItem(lv, reinterpret_cast<const LVITEMW*>(lParam));
    case LVM_DELETEITEM:
      return deleteItem(lv, int(wParam));
    case LVM_DELETEALLITEMS:
      return deleteAll(lv);
    case LVM_GETITEMW:
      return getItem(lv, reinterpret_cast<LVITEMW*>(lParam));
    case LVM_SETITEMW:
      return setItem(lv, reinterpret_cast<const LVITEMW*>(lParam));
    case LVM_GETITEMTEXTW: {
      auto* item = reinterpret_cast<LVITEMW*>(lParam);
      if (!item || !item->pszText || item->cchTextMax <= 0) return 0;
      return copyText(valid(lv, int(wParam)) ? cellText(lv, int(wParam), item->iSubItem) : std::string(),
                      item->pszText, item->cchTextMax);
    }
    case LVM_SETITEMTEXTW: {
      auto* item = reinterpret_cast<LVITEMW*>(lParam);
      if (!item) return FALSE;
      // Works on a copy: the row comes from wParam and just the text is to be set, whatever the
      // caller's structure says in those fields.
      LVITEMW copy = *item;
      copy.mask = LVIF_TEXT;
      copy.iItem = int(wParam);
      return setItem(lv, &copy);
    }
    case LVM_GETITEMSTATE:
      // The state images of owner-data rows belong to the parent, so they are left out of the
      // answer.
      return stateOf(lv, int(wParam)) & UINT(lParam) &
             (ownerData(lv) ? ~LVIS_STATEIMAGEMASK : ~0u);
    case LVM_SETITEMSTATE: {
      auto* item = reinterpret_cast<LVITEMW*>(lParam);
      if (!item) return FALSE;
      return setState(lv, int(intptr_t(wParam)), item->state, item->stateMask);
    }
    case LVM_GETNEXTITEM:
      return nextItem(lv, int(intptr_t(wParam)), UINT(lParam));
    case LVM_GETSELECTEDCOUNT: {
      if (ownerData(lv)) return LRESULT(lv.ownerSelected.size());
      int n = 0;
      for (const Item& it : lv.items) n += (it.state & LVIS_SELECTED) ? 1 : 0;
      return n;
    }
    case LVM_GETSELECTIONMARK:
      return lv.selectionMark;
    case LVM_SETSELECTIONMARK:
      return std::exchange(lv.selectionMark, int(lParam));
    case LVM_FINDITEMW:
      return findItem(lv, int(intptr_t(wParam)), reinterpret_cast<const LVFINDINFOW*>(lParam));
    case LVM_SORTITEMS:
    case LVM_SORTITEMSEX:
      sortItems(lv, LPARAM(wParam), reinterpret_cast<PFNLVCOMPARE>(lParam), message == LVM_SORTITEMSEX);
      return TRUE;

    case LVM_INSERTCOLUMNW: {
      auto* col = reinterpret_cast<const LVCOLUMNW*>(lParam);
      if (!col) return -1;
      Column c;
      if (col->mask & LVCF_TEXT) c.text = col->pszText ? col->pszText : "";
      if (col->mask & LVCF_WIDTH) c.width = col->cx;
      if (col->mask & LVCF_FMT) c.fmt = col->fmt;
      const int at = std::clamp(int(wParam), 0, int(lv.columns.size()));
      // Without LVCF_SUBITEM a column shows the subitem of the position where it was inserted.
      c.subItem = (col->mask & LVCF_SUBITEM) ? col->iSubItem : at;
      lv.columns.insert(lv.columns.begin() + at, c);
      // The first column brings the header with it, which moves the rows down.
      measureRows(lv);
      invalidateAll(lv);
      return at;
    }
    case LVM_SETCOLUMNW:
    case LVM_GETCOLUMNW: {
      auto* col = reinterpret_cast<LVCOLUMNW*>(lParam);
      if (!col || wParam >= lv.columns.size()) return FALSE;
      Column& c = lv.columns[wParam];
      if (message == LVM_GETCOLUMNW) {
        if ((col->mask & LVCF_TEXT) && col->pszText) copyText(c.text, col->pszText, col->cchTextMax);
        if (col->mask & LVCF_WIDTH) col->cx = c.width;
        if (col->mask & LVCF_FMT) col->fmt = c.fmt;
        if (col->mask & LVCF_SUBITEM) col->iSubItem = c.subItem;
        return TRUE;
      }
      if (col->mask & LVCF_TEXT) c.text = col->pszText ? col->pszText : "";
      if (col->mask & LVCF_WIDTH) c.width = col->cx;
      if (col->mask & LVCF_FMT) c.fmt = col->fmt;
      if (col->mask & LVCF_SUBITEM) c.subItem = col->iSubItem;
      invalidateAll(lv);
      return TRUE;
    }
    case LVM_DELETECOLUMN:
      if (wParam >= lv.columns.size()) return FALSE;
      // Row texts are left as they are. The remaining columns still find theirs, since they name
      // them by `subItem` and not by position.
      lv.columns.erase(lv.columns.begin() + long(wParam));
      measureRows(lv);
      invalidateAll(lv);
      return TRUE;
    case LVM_GETCOLUMNWIDTH:
      return wParam < lv.columns.size() ? lv.columns[wParam].width : 0;
    case LVM_SETCOLUMNWIDTH: {
      if (wParam >= lv.columns.size()) return FALSE;
      Column& c = lv.columns[wParam];
      // The width is the low 16 bits read with their sign, so the negative autosize values come
      // through as such.
      int width = int(int16_t(LOWORD(uintptr_t(lParam))));
      if (width == LVSCW_AUTOSIZE || width == LVSCW_AUTOSIZE_USEHEADER) {
        int widest = width == LVSCW_AUTOSIZE_USEHEADER ? textWidth(lv, c.text) + 12 : 0;
        // At most 2000 rows are measured, which limits the notifications a long owner-data list
        // has to answer.
        for (int r = 0; r < count(lv) && r < 2000; ++r)
          widest = std::max(widest, textWidth(lv, cellText(lv, r, c.subItem)) + 8);
        // The first column also has to hold the row's pictures: texts needing 98 pixels behind a
        // label that starts at 38 give a width of 136.
        if (wParam == 0) widest += firstCell(lv, lv.top, 0).label.left;
        // The last column, when sized by its header, also takes up the room left in the window.
        if (width == LVSCW_AUTOSIZE_USEHEADER && wParam + 1 == lv.columns.size())
          widest = std::max<int>(widest, client(lv).right - columnLeft(lv, wParam));
        width = widest;
      }
      c.width = std::max(0, width);
      invalidateAll(lv);
      return TRUE;
    }
    case LVM_SETEXTENDEDLISTVIEWSTYLE: {
      const DWORD old = lv.ex;
      // A mask of 0 means that the whole style is replaced; otherwise the bits outside the mask
      // stay.
      const DWORD mask = wParam ? DWORD(wParam) : ~0u;
      lv.ex = (lv.ex & ~mask) | (DWORD(lParam) & mask);
      // Rows added before the check boxes were switched on have no state image yet; they get the
      // empty box, as insertItem gives to new ones.
      if ((lv.ex & LVS_EX_CHECKBOXES) && !(old & LVS_EX_CHECKBOXES))
        for (Item& it : lv.items)
          if (!(it.state & LVIS_STATEIMAGEMASK)) it.state |= INDEXTOSTATEIMAGEMASK(1);
      invalidateAll(lv);
      return old;
    }
    case LVM_GETEXTENDEDLISTVIEWSTYLE:
      return lv.ex;
    case LVM_SETIMAGELIST: {
      HIMAGELIST list = reinterpret_cast<HIMAGELIST>(lParam);
      HIMAGELIST* slot = wParam == LVSIL_SMALL ? &lv.small : wParam == LVSIL_STATE ? &lv.stateImages : &lv.normal;
      invalidateAll(lv);
      // The previous list is handed back to the caller and not destroyed.
      return LRESULT(std::exchange(*slot, list));
    }
    case LVM_GETIMAGELIST:
      return LRESULT(wParam == LVSIL_SMALL ? lv.small : wParam == LVSIL_STATE ? lv.stateImages : lv.normal);
    case LVM_GETBKCOLOR:
      return lv.bk;
    case LVM_SETBKCOLOR:
      lv.bk = COLORREF(lParam) == CLR_NONE ? GetSysColor(COLOR_WINDOW) : COLORREF(lParam);
      invalidateAll(lv);
      return TRUE;
    case LVM_FIRST + 35:  // LVM_GETTEXTCOLOR
      return lv.text;
    case LVM_FIRST + 36:  // LVM_SETTEXTCOLOR
      lv.text = COLORREF(lParam);
      invalidateAll(lv);
      return TRUE;
    case LVM_FIRST + 37:  // LVM_GETTEXTBKCOLOR
      return lv.textBk;
    case LVM_FIRST + 38:  // LVM_SETTEXTBKCOLOR
      lv.textBk = COLORREF(lParam);
      return TRUE;

    case LVM_GETITEMRECT: {
      auto* r = reinterpret_cast<RECT*>(lParam);
      if (!r || !valid(lv, int(wParam))) return FALSE;
      const int row = int(wParam);
      const CellParts parts = firstCell(lv, row, ownerData(lv) ? 0 : lv.items[size_t(row)].indent);
      // The caller says in `left` which part it wants, and the rectangle then overwrites it, so it
      // must be set anew before each call.
      switch (r->left) {
        case LVIR_ICON: *r = lv.small ? parts.icon : parts.stateIcon; break;
        case LVIR_LABEL: *r = parts.label; break;
        case LVIR_SELECTBOUNDS: {
          RECT b = rowRect(lv, row);
          b.left = hasStateIcon(lv) ? parts.stateIcon.left : parts.label.left;
          b.right = std::min<LONG>(b.right, totalWidth(lv));
          *r = b;
          break;
        }
        default: {
          RECT b = rowRect(lv, row);
          b.right = std::min<LONG>(b.right, totalWidth(lv));
          *r = b;
          break;
        }
      }
      return TRUE;
    }
    case LVM_GETITEMPOSITION: {
      auto* p = reinterpret_cast<POINT*>(lParam);
      if (!p || !valid(lv, int(wParam))) return FALSE;
      const RECT r = rowRect(lv, int(wParam));
      *p = {r.left, r.top};
      return TRUE;
    }
    case LVM_HITTEST:
    case LVM_SUBITEMHITTEST: {
      auto* info = reinterpret_cast<LVHITTESTINFO*>(lParam);
      return info ? hitTest(lv, info) : -1;
    }
    case LVM_ENSUREVISIBLE:
      ensureVisible(lv, int(wParam));
      return valid(lv, int(wParam));
    case LVM_SCROLL:
      // The distance comes in pixels and is cut to whole rows: 45 pixels with rows of 20 scroll by
      // 2.
      scrollTo(lv, lv.top + int(lParam) / lv.rowHeight);
      return TRUE;
    case LVM_GETTOPINDEX:
      return lv.top;
    case LVM_GETCOUNTPERPAGE:
      return perPage(lv);
    case LVM_REDRAWITEMS:
      for (int r = int(wParam); r <= int(lParam); ++r) invalidateRow(lv, r);
      return TRUE;
    case LVM_UPDATE:
      invalidateRow(lv, int(wParam));
      return TRUE;
    case LVM_EDITLABELW:
      // A negative row cancels the edit that is open, without taking over its text.
      if (int(intptr_t(wParam)) < 0) {
        if (lv.edit) endEdit(lv, true, lv.edit);
        return 0;
      }
      return LRESULT(beginEdit(lv, int(wParam)));
    case LVM_GETEDITCONTROL:
      return LRESULT(lv.edit);
    case LVM_SETINSERTMARK: {
      auto* mark = reinterpret_cast<const LVINSERTMARK*>(lParam);
      if (!mark) return FALSE;
      // The row with the old mark is repainted as well as the new one, or the old line would stay
      // on screen.
      if (valid(lv, lv.insertMark.iItem)) invalidateRow(lv, lv.insertMark.iItem);
      lv.insertMark = *mark;
      if (valid(lv, mark->iItem)) invalidateRow(lv, mark->iItem);
      return TRUE;
    }
    case LVM_GETINSERTMARK: {
      auto* mark = reinterpret_cast<LVINSERTMARK*>(lParam);
      if (!mark) return FALSE;
      *mark = lv.insertMark;
      return TRUE;
    }
    case LVM_INSERTMARKHITTEST: {
      auto* p = reinterpret_cast<const POINT*>(wParam);
      auto* mark = reinterpret_cast<LVINSERTMARK*>(lParam);
      if (!p || !mark) return FALSE;
      const int offset = p->y - lv.headerHeight;
      const int row = lv.top + (offset >= 0 ? offset / lv.rowHeight : -1);
      mark->iItem = -1;
      mark->dwFlags = 0;
      if (valid(lv, row)) {
        // The half of the row under the point decides the side. With rows of 20 and `top` 5, an
        // offset of 33 is row 6 at 13 pixels, in the lower half, so the mark goes after it.
        const bool lower = offset % lv.rowHeight >= lv.rowHeight / 2;
        mark->iItem = row;
        mark->dwFlags = lower ? LVIM_AFTER : 0;
      }
      return TRUE;
    }
    default:
      return DefWindowProcW(lv.hwnd, message, wParam, lParam);
  }
}

// Creates the record at WM_CREATE, passes messages to listMessage while it exists, and drops it at
// WM_NCDESTROY. Messages before and after that go to the default procedure.
LRESULT listViewProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
    auto lv = std::make_shared<ListView>();
    lv->hwnd = hwnd;
    lv->style = DWORD(cs->style);
    lv->bk = lv->textBk = GetSysColor(COLOR_WINDOW);
    lv->text = GetSysColor(COLOR_WINDOWTEXT);
    {
      std::lock_guard hold(gMutex);
      views()[hwnd] = lv;
    }
    measureRows(*lv);
    return 0;
  }
  if (message == WM_NCDESTROY) {
    std::lock_guard hold(gMutex);
    views().erase(hwnd);
    // The record is gone from the map by now, but a message still being handled further up the
    // stack holds its own reference.
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  auto lv = view(hwnd);
  if (!lv) return DefWindowProcW(hwnd, message, wParam, lParam);
  if (message == WM_DESTROY) {
    KillTimer(hwnd, kEditTimer);
    if (lv->tip) DestroyWindow(std::exchange(lv->tip, nullptr));
    // The edit and the rows are ended while the window can still notify its parent, so the parent
    // gets its LVN_DELETEITEM notices and can release the rows' data.
    if (lv->edit) endEdit(*lv, true, lv->edit);
    deleteAll(*lv);
    return 0;
  }
  // The style may change after creation (SetWindowLongPtr).
  lv->style = DWORD(GetWindowLongPtrW(hwnd, GWL_STYLE));
  return listMessage(*lv, message, wParam, lParam);
}

}  // namespace

namespace ui_detail {

void registerListViewClass() {
  // The initialiser of a static local runs once, even when several threads call this at the same
  // time, so the class is registered a single time.
  static bool done = [] {
    WNDCLASSEXW wc;
    // Without CS_DBLCLKS the window would get a second WM_LBUTTONDOWN instead of WM_LBUTTONDBLCLK,
    // and rows could not be opened by a double click.
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = &listViewProc;
    wc.lpszClassName = WC_LISTVIEWW;
    RegisterClassExW(&wc);
    return true;
  }();
  (void)done;
}

}  // namespace ui_detail
