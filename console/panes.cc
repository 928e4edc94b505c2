/*
 * Draws and arranges the right side of the console. The container shows one current pane at a
 * time: it paints that pane's title and description itself and places the pane's window in the
 * body below. A pane holds a check-box list, whose rows are found by the key in column 1, and
 * optionally a strip of pictures under it. User clicks on check boxes go to the listener, while
 * changes made by the program are held back by a flag. Cells whose text ends in a percent sign are
 * drawn as progress bars, and the four concrete panes only supply columns and first rows.
 */
#include "console/panes.h"

#include "platform/ui/customdraw.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

using console::kFrameColour;
using console::kTitleColour;

// ---------------------------------------------------------------- geometry

console::PaneLayout console::layoutPane(const RECT& c, bool hasTitle, bool hasDescription, double ratio) {
  // The rectangle is a client area, so its left and top are taken as 0. For 400 by 300 with a
  // title, a description and a ratio of 0.25, the title spans 2 to 20, the description 22 to 92
  // (282 * 0.25, rounded down to 70) and the body 96 to 298.
  PaneLayout out;
  out.hasTitle = hasTitle;
  // Without a title the rectangle has no height but keeps its position and width, since the
  // description takes its top, left and right from it.
  out.title = hasTitle ? RECT{2, 2, c.right - 2, 20} : RECT{2, 2, c.right - 2, 2};
  LONG below = out.title.bottom;
  if (hasDescription) {
    out.hasDescription = true;
    const LONG top = out.title.bottom + 2;
    LONG bottom = top + LONG(std::floor(double(c.bottom - out.title.bottom + 2) * ratio));
    if (bottom >= c.bottom) bottom = c.bottom - 2;
    out.description = RECT{out.title.left, top, out.title.right, bottom};
    below = bottom;
  }
  // A ratio of 1 means there is no body, and this holds even when there is no description.
  if (ratio < 1) {
    out.hasBody = true;
    out.body = RECT{2, below + 4, c.right - 2, c.bottom - 2};
  }
  return out;
}

// A list narrower than the minimum gets columns sized for the minimum and scrolls sideways: at a
// minimum of 600 and a list of 400, 13 percent gives 78. Rounding down keeps columns that sum to
// 100 percent, as those of the four panes do, from exceeding the basis.
std::vector<int> console::columnWidths(const std::vector<int>& percents, int listWidth, int minimumWidth) {
  std::vector<int> widths;
  const int basis = std::max(listWidth, minimumWidth);
  for (int percent : percents)
    widths.push_back(int16_t(std::floor(double(percent) * double(basis) * 0.01)));
  return widths;
}

// ---------------------------------------------------------------- container

void CPaneContainer::setImageList(HIMAGELIST list, int width, int height) {
  // The container owns the list from here on and destroys it in OnDestroy(), so the caller must
  // not.
  images_ = list;
  imageWidth_ = width;
  imageHeight_ = height;
}

// Places the new pane before showing it, so that it does not appear at its old size. A null pane
// leaves the container blank.
void CPaneContainer::showPane(CViewPane* pane) {
  if (current_ && current_ != pane && current_->IsWindow()) current_->ShowWindow(SW_HIDE);
  current_ = pane;
  layout();
  InvalidateRect(m_hWnd, nullptr, TRUE);
  if (pane && pane->IsWindow()) pane->ShowWindow(SW_SHOW);
}

// Uses the same layoutPane() arguments as OnPaint(); the two must stay alike, or the pane's window
// would cover the painted title or description.
void CPaneContainer::layout() {
  if (!m_hWnd || !current_ || !current_->IsWindow()) return;
  RECT c;
  GetClientRect(&c);
  const console::PaneLayout l = console::layoutPane(c, !current_->title().empty(),
                                                    !current_->description().empty(),
                                                    current_->descriptionRatio());
  if (l.hasBody)
    current_->MoveWindow(l.body.left, l.body.top, std::max<LONG>(0, l.body.right - l.body.left),
                         std::max<LONG>(0, l.body.bottom - l.body.top));
  else
    current_->MoveWindow(0, 0, 0, 0);
  InvalidateRect(m_hWnd, nullptr, TRUE);
}

LRESULT CPaneContainer::OnSize(UINT, WPARAM, LPARAM lParam, BOOL&) {
  // The size is 0 by 0 when minimized; skipping it leaves the pane's window as it was.
  if (lParam) layout();
  return 0;
}

LRESULT CPaneContainer::OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled) {
  if (images_) ImageList_Destroy(images_);
  images_ = nullptr;
  // Lets the default handling of the message go on after the image list is released.
  handled = FALSE;
  return 0;
}

LRESULT CPaneContainer::OnPaint(UINT, WPARAM, LPARAM, BOOL&) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(m_hWnd, &ps);
  if (!dc) return 0;
  RECT c;
  GetClientRect(&c);
  FillRect(dc, &ps.rcPaint, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  if (current_) {
    SetBkMode(dc, TRANSPARENT);
    // A negative height asks for the height of the characters, a positive one for that of the
    // whole cell.
    HFONT normal = CreateFontW(-11, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, CLEARTYPE_QUALITY, 0, "Tahoma");
    HFONT bold = CreateFontW(-12, 0, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, CLEARTYPE_QUALITY, 0, "Tahoma");
    HPEN pen = CreatePen(PS_SOLID, 1, kFrameColour);
    HBRUSH title = CreateSolidBrush(kTitleColour);
    HGDIOBJ oldPen = SelectObject(dc, pen), oldBrush = SelectObject(dc, title),
            oldFont = SelectObject(dc, bold);
    const console::PaneLayout l = console::layoutPane(c, !current_->title().empty(),
                                                      !current_->description().empty(),
                                                      current_->descriptionRatio());
    if (l.hasTitle) {
      RECT t = l.title;
      RoundRect(dc, t.left, t.top, t.right, t.bottom, 5, 5);
      // An index of -1 stands for the container's default image. An index outside the list draws
      // no image, and the title then keeps the full width.
      const int image = current_->imageIndex() != -1 ? current_->imageIndex() : defaultImage_;
      if (images_ && image >= 0 && image < ImageList_GetImageCount(images_)) {
        ImageList_Draw(images_, image, dc, t.left + 5, t.top + 1, ILD_TRANSPARENT);
        // Moves the left edge past the image, so the title is centred in what remains.
        t.left += imageWidth_ + 7;
      }
      SetTextColor(dc, RGB(0, 0, 0));
      DrawTextW(dc, current_->title().c_str(), -1, &t,
                DT_WORD_ELLIPSIS | DT_NOPREFIX | DT_EXTERNALLEADING | DT_VCENTER | DT_CENTER |
                    DT_SINGLELINE);
    }
    if (l.hasDescription) {
      SelectObject(dc, GetStockObject(WHITE_BRUSH));
      RECT d = l.description;
      Rectangle(dc, d.left, d.top, d.right, d.bottom);
      InflateRect(&d, -3, -3);
      SelectObject(dc, normal);
      DrawTextW(dc, current_->description().c_str(), -1, &d, DT_END_ELLIPSIS | DT_NOPREFIX | DT_WORDBREAK);
    }
    // The old objects go back first, because a GDI object must not be deleted while it is selected
    // into a device context.
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    SelectObject(dc, oldFont);
    DeleteObject(pen);
    DeleteObject(title);
    DeleteObject(normal);
    DeleteObject(bold);
  }
  EndPaint(m_hWnd, &ps);
  return 0;
}

// ---------------------------------------------------------------- strip

CThumbnailStrip::~CThumbnailStrip() {
  // The strip owns its bitmaps: addPicture() loads them, and they are deleted here or when pushed
  // out.
  for (HBITMAP picture : pictures_) DeleteObject(picture);
}

// A width smaller than the two borders gives 0, not a negative count.
int CThumbnailStrip::cellsThatFit(int width) {
  return std::max(0, (width - 2 * kBorder) / (kCellWidth + kGap));
}

LRESULT CThumbnailStrip::OnCreate(UINT, WPARAM, LPARAM, BOOL&) {
  // CViewPane::OnSize() asks for this mark before it gives up list height to the strip.
  created_ = true;
  return 0;
}

// Pictures that arrive while the strip is hidden are dropped, not queued, and so are files that
// cannot be loaded. The newest goes to the front; at kMost the oldest is deleted before the
// insertion, so the limit is not exceeded.
void CThumbnailStrip::addPicture(const std::string& path) {
  if (!created_ || !m_hWnd || !IsWindowVisible()) return;
  HBITMAP picture = static_cast<HBITMAP>(LoadImageW(nullptr, path.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE));
  if (!picture) return;
  if (pictures_.size() >= size_t(kMost)) {
    DeleteObject(pictures_.back());
    pictures_.pop_back();
  }
  pictures_.push_front(picture);
  InvalidateRect(m_hWnd, nullptr, TRUE);
}

LRESULT CThumbnailStrip::OnPaint(UINT, WPARAM, LPARAM, BOOL&) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(m_hWnd, &ps);
  if (!dc) return 0;
  RECT c;
  GetClientRect(&c);
  paint(dc, c);
  EndPaint(m_hWnd, &ps);
  return 0;
}

void CThumbnailStrip::paint(HDC dc, const RECT& c) const {
  HPEN pen = CreatePen(PS_SOLID, 1, kFrameColour);
  HGDIOBJ oldPen = SelectObject(dc, pen), oldBrush = SelectObject(dc, GetStockObject(WHITE_BRUSH));
  Rectangle(dc, c.left, c.top, c.right, c.bottom);
  RECT inner = c;
  InflateRect(&inner, -kBorder, -kBorder);
  const int count = std::min<int>(int(pictures_.size()), (inner.right - inner.left) / (kCellWidth + kGap));
  HDC source = CreateCompatibleDC(dc);
  // With no brush, the Rectangle() in the loop draws just a frame and leaves the picture inside it
  // untouched.
  SelectObject(dc, GetStockObject(NULL_BRUSH));
  for (int i = 0; i < count; ++i) {
    // Counts from the right edge: picture 0, the newest, touches it, and each older one lies a
    // cell and a gap further left. Those that do not fit are the oldest.
    const int x = inner.right - (i + 1) * kCellWidth - i * kGap;
    BITMAP info{};
    GetObjectW(pictures_[size_t(i)], sizeof info, &info);
    HGDIOBJ old = SelectObject(source, pictures_[size_t(i)]);
    StretchBlt(dc, x, inner.top, kCellWidth, kCellHeight, source, 0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
    // Takes the bitmap out of the memory context, so that it can be selected again at the next
    // paint and deleted later.
    SelectObject(source, old);
    Rectangle(dc, x, inner.top, x + kCellWidth, inner.top + kCellHeight);
  }
  DeleteDC(source);
  SelectObject(dc, oldPen);
  SelectObject(dc, oldBrush);
  DeleteObject(pen);
}

// ---------------------------------------------------------------- pane

CViewPane::CViewPane(const char* listName, UINT listId, std::vector<Column> columns, int minimumWidth,
                     std::vector<std::string> initialRows, bool withStrip)
    : listName_(listName),
      listId_(listId),
      columns_(std::move(columns)),
      minimumWidth_(minimumWidth),
      initialRows_(std::move(initialRows)),
      withStrip_(withStrip) {}

CViewPane::~CViewPane() = default;

// Created with no size and not visible; the container's showPane() places and shows it.
HWND CViewPane::create(CPaneContainer* container) {
  container_ = container;
  return Create(container->m_hWnd, RECT{0, 0, 0, 0}, nullptr, WS_CHILD | WS_CLIPCHILDREN | WS_CLIPSIBLINGS);
}

LRESULT CViewPane::OnCreate(UINT, WPARAM, LPARAM, BOOL&) {
  list_ = CreateWindowExW(0, WC_LISTVIEWW, listName_,
                          WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL |
                              LVS_NOSORTHEADER,
                          0, 0, 0, 0, m_hWnd, reinterpret_cast<HMENU>(UINT_PTR(listId_)), nullptr, nullptr);
  list_.SetExtendedListViewStyle(LVS_EX_LABELTIP | LVS_EX_CHECKBOXES);
  // The width of 5 is a placeholder until OnSize() applies the percentages. Columns must exist
  // before setRows(), which writes the key into column 1.
  for (size_t i = 0; i < columns_.size(); ++i)
    list_.InsertColumn(int(i), columns_[i].text, columns_[i].centred ? LVCFMT_CENTER : LVCFMT_LEFT, 5);
  setRows(initialRows_);
  if (withStrip_)
    strip_.Create(m_hWnd, RECT{0, 0, 0, 0}, nullptr, WS_CHILD | WS_VISIBLE);
  return 0;
}

LRESULT CViewPane::OnSize(UINT, WPARAM, LPARAM lParam, BOOL&) {
  const int width = LOWORD(lParam), height = HIWORD(lParam);
  // A zero size is what the container gives a pane without a body; the list then keeps its earlier
  // column widths.
  if (!width || !height || !list_.m_hWnd) return 0;
  int listHeight = height;
  if (withStrip_ && strip_.created()) {
    const int stripHeight = CThumbnailStrip::kCellHeight + 2 * CThumbnailStrip::kBorder;
    strip_.MoveWindow(0, height - stripHeight, width, stripHeight);
    listHeight = height - stripHeight - 4;
  }
  // In a pane lower than the strip the remaining height is negative, so it is held at 0.
  list_.MoveWindow(0, 0, width, std::max(0, listHeight));
  std::vector<int> percents;
  for (const Column& column : columns_) percents.push_back(column.percent);
  const std::vector<int> widths = console::columnWidths(percents, width, minimumWidth_);
  for (size_t i = 0; i < widths.size(); ++i) list_.SetColumnWidth(int(i), widths[i]);
  return 0;
}

// A hidden pane needs no repaint, as showPane() invalidates the container when the pane comes up.
void CViewPane::invalidateContainer() {
  if (m_hWnd && IsWindowVisible() && container_ && container_->m_hWnd) InvalidateRect(container_->m_hWnd, nullptr, TRUE);
}

void CViewPane::setTitle(const std::string& text) {
  // Setting the same text again causes no repaint, which spares the container flicker on repeated
  // updates.
  if (text == title_) return;
  title_ = text;
  invalidateContainer();
}

void CViewPane::setDescription(const std::string& text) {
  if (text == description_) return;
  description_ = text;
  invalidateContainer();
}

// Values outside (0, 1] are ignored and the old ratio stays. The new one takes effect at the
// container's next layout.
void CViewPane::setDescriptionRatio(double value) {
  if (value > 0 && value <= 1) ratio_ = value;
}

void CViewPane::enableList(bool enable) {
  listEnabled_ = enable;
  if (list_.m_hWnd) list_.EnableWindow(enable);
}

// Replaces the rows, so the texts and check marks they had are lost and must be set again. Does
// nothing before the list exists.
void CViewPane::setRows(const std::vector<std::string>& keys) {
  if (!list_.m_hWnd) return;
  // Inserting a row into a list with check boxes sends state changes of its own; without the flag
  // they could reach the listener as clicks.
  suppress_ = true;
  list_.DeleteAllItems();
  for (const std::string& key : keys) {
    const int row = list_.InsertItem(list_.GetItemCount(), "");
    list_.SetItemText(row, 1, key.c_str());
  }
  suppress_ = false;
}

// Compares column 1 exactly, since column 0 holds the check box. The first of equal keys wins, and
// -1 stands for no match.
int CViewPane::findRow(const std::string& key) const {
  if (!list_.m_hWnd) return -1;
  for (int row = 0, n = list_.GetItemCount(); row < n; ++row)
    if (list_.GetItemText(row, 1) == key) return row;
  return -1;
}

void CViewPane::updateRow(const std::string& key, const std::vector<std::string>& values, int firstValueColumn) {
  const int row = findRow(key);
  if (row < 0) return;
  // The first value lands one column after firstValueColumn: with 1 it goes to column 2, "Status"
  // in the four panes. An unknown key is ignored before this point.
  for (size_t i = 0; i < values.size(); ++i)
    list_.SetItemText(row, firstValueColumn + 1 + int(i), values[i].c_str());
}

bool CViewPane::isChecked(const std::string& key) const {
  const int row = findRow(key);
  if (row < 0) return false;
  // The state image index sits in bits 12 to 15, with 1 for an empty box and 2 for a ticked one:
  // 0x2000 shifted by 12 is 2, hence checked.
  return (list_.GetItemState(row, LVIS_STATEIMAGEMASK) >> 12) != 1;
}

void CViewPane::setChecked(const std::string& key, bool checked) {
  const int row = findRow(key);
  if (row < 0) return;
  // Keeps a mark set by the program from coming back through onCheckChanged() as if the user had
  // clicked.
  suppress_ = true;
  list_.SetCheckState(row, checked);
  suppress_ = false;
}

LRESULT CViewPane::OnNotify(UINT, WPARAM, LPARAM lParam, BOOL& handled) {
  auto* hdr = reinterpret_cast<NMHDR*>(lParam);
  if (!hdr || hdr->hwndFrom != list_.m_hWnd) {
    handled = FALSE;
    return 0;
  }
  if (hdr->code == NM_CUSTOMDRAW) return customDraw(hdr);
  if (hdr->code == LVN_ITEMCHANGED && !suppress_) {
    auto* change = reinterpret_cast<NMLISTVIEW*>(hdr);
    // Selection and focus changes arrive with the same notification, so the old and new state are
    // compared in the image bits alone. A negative item index stands for the whole list and is
    // left out.
    if ((change->uChanged & LVIF_STATE) &&
        ((change->uNewState ^ change->uOldState) & LVIS_STATEIMAGEMASK) && change->iItem >= 0) {
      const std::string key = list_.GetItemText(change->iItem, 1);
      const bool checked = (change->uNewState & LVIS_STATEIMAGEMASK) >> 12 != 1;
      if (!key.empty() && listener_) listener_->onCheckChanged(this, key, checked);
    }
  }
  return 0;
}

// The list asks in stages: the answer to the first requests a call per row, the answer to that a
// call per cell. Without either, the cell stage would not come.
LRESULT CViewPane::customDraw(NMHDR* hdr) {
  auto* draw = reinterpret_cast<NMLVCUSTOMDRAW*>(hdr);
  if (draw->nmcd.dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
  if (draw->nmcd.dwDrawStage == CDDS_ITEMPREPAINT) return CDRF_NOTIFYSUBITEMDRAW;
  if (draw->nmcd.dwDrawStage == (CDDS_ITEMPREPAINT | CDDS_SUBITEM)) {
    const int row = int(draw->nmcd.dwItemSpec);
    const std::string text = list_.GetItemText(row, draw->iSubItem);
    const bool selected = list_.GetItemState(row, LVIS_SELECTED) & LVIS_SELECTED;
    // When the bar has been drawn, the list must skip its own text, or it would paint over it.
    if (drawProgressCell(draw->nmcd.hdc, draw->nmcd.rc, text, selected)) return CDRF_SKIPDEFAULT;
  }
  return CDRF_DODEFAULT;
}

// Returns false for text without a final percent sign, leaving the cell to the list. For "40%" in
// a cell 108 wide, the two insets leave a bar of 100, of which 40 are filled. The number should
// lie within 0 to 100, as nothing here limits it.
bool drawProgressCell(HDC dc, const RECT& cell, const std::string& text, bool selected) {
  if (text.empty() || text.back() != '%') return false;
  FillRect(dc, &cell, GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW));
  RECT bar = cell;
  InflateRect(&bar, -3, -2);
  RoundRect(dc, bar.left, bar.top, bar.right, bar.bottom, 2, 2);
  InflateRect(&bar, -1, -1);
  const int value = std::atoi(text.c_str());
  RECT filled = bar, rest = bar;
  filled.right = bar.left + MulDiv(value, bar.right - bar.left, 100);
  rest.left = filled.right;
  const int mode = SetBkMode(dc, TRANSPARENT);
  if (!selected) {
    FillRect(dc, &filled, GetSysColorBrush(COLOR_HOTLIGHT));
    FillRect(dc, &rest, GetSysColorBrush(COLOR_WINDOW));
    const UINT flags = DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX;
    // Draws the text twice at the same place, clipped once to the filled part and once to the
    // rest, so that a digit crossing the border changes colour there and stays readable on both
    // sides.
    for (const auto& [part, colour] : {std::pair{filled, COLOR_WINDOW}, std::pair{rest, COLOR_WINDOWTEXT}}) {
      if (part.right <= part.left) continue;
      // Clip regions add up by intersection; without the restore, the second part would be clipped
      // to nothing.
      const int saved = SaveDC(dc);
      IntersectClipRect(dc, part.left, part.top, part.right, part.bottom);
      SetTextColor(dc, GetSysColor(colour));
      RECT where = bar;
      DrawTextW(dc, text.c_str(), -1, &where, flags);
      RestoreDC(dc, saved);
    }
  } else {
    FillRect(dc, &filled, GetSysColorBrush(COLOR_WINDOW));
    FillRect(dc, &rest, GetSysColorBrush(COLOR_WINDOW));
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    RECT where = bar;
    DrawTextW(dc, text.c_str(), -1, &where, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  }
  SetBkMode(dc, mode);
  return true;
}

// ---------------------------------------------------------------- the four panes

CActivityViewPane::CActivityViewPane()
    : CViewPane("ActivityViewPane", 1037,
                {{"Pause", 10, false}, {"Activity", 20, false}, {"Status", 22, false},
                 {"Progress", 18, true}, {"Completed", 15, true}, {"Remaining", 15, true}},
                0, {"Indexing"}, false) {}

CCatalogViewPane::CCatalogViewPane()
    : CViewPane("CatalogViewPane", 1000,
                {{"Pause", 8, false}, {"Catalog", 13, false}, {"Status", 12, false},
                 {"Progress", 12, true}, {"Indexed", 10, true}, {"To Index", 10, true},
                 {"Deferred", 10, true}, {"To Thumbnail", 13, true}, {"State", 12, false}},
                600, {}, false) {}

CMonitorViewPane::CMonitorViewPane()
    : CViewPane("MonitorViewPane", 1039,
                {{"Pause", 10, false}, {"Monitor", 16, false}, {"Status", 22, false},
                 {"Schedule", 25, true}, {"Message", 27, true}},
                0, {}, false) {}

CThumbnailViewPane::CThumbnailViewPane()
    : CViewPane("ThumbnailViewPane", 1038,
                {{"Pause", 10, false}, {"Thumbnailer", 20, false}, {"Status", 22, false},
                 {"Progress", 18, true}, {"Completed", 15, true}, {"Remaining", 15, true}},
                0, {"Thumbnailing"}, true) {}
