// The rebar ("ReBarWindow32"): bands in rows along its parent's top edge,
// each holding a child window (taken into the rebar), a title and a
// gripper. A band whose child is narrower than its ideal width shows a
// chevron, whose click is RBN_CHEVRONPUSHED; a change of the bar's height
// is RBN_HEIGHTCHANGE (and RBN_AUTOSIZE with RBS_AUTOSIZE).
#include "platform/ui/commctrl_internal.h"
#include "platform/ui/internal.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

using namespace ui_detail;

namespace {

constexpr int kGripper = 8;
constexpr int kChevron = 14;
constexpr int kTitleGap = 4;
constexpr int kRowBorder = 2;  // between rows with RBS_BANDBORDERS
constexpr int kEdge = 2;       // a band's child edge (RBBS_CHILDEDGE), above and below

// Most fields are what the program asked for through setBand. `rect`, `childRect` and `chevron`
// are worked out by layout and then read by painting, child placement and clicks; layout skips
// hidden bands, whose values stay as they were.
struct Band {
  UINT style = 0;
  std::string text;
  HWND child = nullptr;
  UINT minWidth = 0, minHeight = 0;
  UINT width = 0;  // asked for; 0: the least
  UINT id = 0;
  // Stored and given back only; layout sizes the child by minHeight.
  UINT childHeight = 0, maxChildHeight = 0;
  UINT ideal = 0;
  LPARAM lParam = 0;
  COLORREF fore = CLR_DEFAULT, back = CLR_DEFAULT;
  RECT rect;       // placed by layout
  RECT childRect;
  bool chevron = false;
};

// `style` is taken once at WM_CREATE. `height` and `rows` are the results of the last layout, and
// `height` is also what update compares with to notice a change.
struct Rebar {
  HWND hwnd = nullptr;
  DWORD style = 0;
  std::vector<Band> bands;
  COLORREF background = CLR_DEFAULT;
  HFONT font = nullptr;
  int height = 0;
  int rows = 0;
  // True while update resizes the bar's own window.
  bool placing = false;
};

std::mutex gMutex;
std::map<HWND, std::shared_ptr<Rebar>>& controls() {
  static auto* m = new std::map<HWND, std::shared_ptr<Rebar>>;
  return *m;
}
// The returned owner keeps the Rebar alive even if its window is destroyed during a message.
std::shared_ptr<Rebar> control(HWND hwnd) {
  std::lock_guard hold(gMutex);
  auto it = controls().find(hwnd);
  return it == controls().end() ? nullptr : it->second;
}

HFONT fontOf(const Rebar& rb) {
  return rb.font ? rb.font : reinterpret_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}
bool hidden(const Band& b) { return b.style & RBBS_HIDDEN; }

// The part before the child: gripper and title.
int header(const Rebar& rb, const Band& b, HDC dc, bool alone) {
  // Two pixels of lead, then the gripper and the title. With a gripper and a title 30 wide that is
  // 2 + 8 + 30 + 4 = 44. paint repeats these conditions and steps, so both must change together.
  int w = 2;
  if (!(b.style & RBBS_NOGRIPPER) && !(b.style & RBBS_FIXEDSIZE) && (!alone || (b.style & RBBS_GRIPPERALWAYS)))
    w += kGripper;
  if (!b.text.empty() && !(b.style & RBBS_HIDETITLE)) {
    SIZE s{0, 0};
    GetTextExtentPoint32W(dc, b.text.c_str(), int(b.text.size()), &s);
    w += s.cx + kTitleGap;
  }
  (void)rb;
  return w;
}

// Lays the bands out in rows over the rebar's width; the bar's height.
int layout(Rebar& rb, int width) {
  // Needed only to measure titles in the bar's font, hence no window behind it.
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, fontOf(rb));
  std::vector<std::vector<size_t>> rows;
  for (size_t i = 0; i < rb.bands.size(); ++i) {
    if (hidden(rb.bands[i])) continue;
    // A row starts only at a band with RBBS_BREAK; bands do not wrap for lack of width. A hidden
    // band is passed over together with its break.
    if (rows.empty() || (rb.bands[i].style & RBBS_BREAK)) rows.emplace_back();
    rows.back().push_back(i);
  }
  const int visibleBands = int(std::count_if(rb.bands.begin(), rb.bands.end(), [](const Band& b) { return !hidden(b); }));
  int y = 0;
  int tallest = 0;
  for (auto& row : rows)
    for (size_t i : row) {
      const Band& b = rb.bands[i];
      const int edge = (b.style & RBBS_CHILDEDGE) ? 2 * kEdge : 0;
      // The greatest height in the whole bar, which every row gets unless RBS_VARHEIGHT is set.
      // Rows needing 22 and 30 both become 30; with the style they stay 22 and 30.
      tallest = std::max(tallest, int(b.minHeight) + edge);
    }
  for (size_t r = 0; r < rows.size(); ++r) {
    auto& row = rows[r];
    int rowHeight = 0;
    for (size_t i : row) {
      const Band& b = rb.bands[i];
      const int edge = (b.style & RBBS_CHILDEDGE) ? 2 * kEdge : 0;
      rowHeight = std::max(rowHeight, int(b.minHeight) + edge);
    }
    if (!(rb.style & RBS_VARHEIGHT)) rowHeight = tallest;
    // Widths: each its asked width (at least its least); the last takes
    // the rest; too wide, bands give up room from the right.
    std::vector<int> heads(row.size()), least(row.size()), widths(row.size());
    int total = 0;
    for (size_t k = 0; k < row.size(); ++k) {
      const Band& b = rb.bands[row[k]];
      heads[k] = header(rb, b, dc, visibleBands == 1);
      // Chevron room is counted for bands that may show one, whether or not they do at this width.
      least[k] = heads[k] + int(b.minWidth) + ((b.style & RBBS_USECHEVRON) ? kChevron : 0);
      widths[k] = std::max(least[k], int(b.width));
      total += widths[k];
    }
    int excess = total - width;
    // `excess` is negative here, so subtracting it widens the last band: bands of 300 in a bar of
    // 400 add 100 to it.
    if (excess < 0 && !row.empty()) widths.back() -= excess;
    // Widths 200 and 150 with leasts 100 and 80 in a bar of 300 leave an excess of 50; the last
    // band shrinks to 100 and the first is untouched. Once all are at their least, the row runs
    // past the right edge.
    for (size_t k = row.size(); excess > 0 && k-- > 0;) {
      const int give = std::min(widths[k] - least[k], excess);
      widths[k] -= give;
      excess -= give;
    }
    int x = 0;
    for (size_t k = 0; k < row.size(); ++k) {
      Band& b = rb.bands[row[k]];
      b.rect = RECT{x, y, x + widths[k], y + rowHeight};
      const int edge = (b.style & RBBS_CHILDEDGE) ? kEdge : 0;
      int childRight = b.rect.right - 2;
      const int childLeft = x + heads[k];
      // Compared before room for the chevron is taken off. A child space from 44 to 198 is 154
      // wide; with an ideal of 200 the chevron shows and the child ends at 184.
      b.chevron = (b.style & RBBS_USECHEVRON) && b.ideal > 0 && childRight - childLeft < int(b.ideal);
      if (b.chevron) childRight -= kChevron;
      const int childHeight = int(b.minHeight);
      // Centres the child between the edges: 22 high in a row of 30 without an edge, it starts 4
      // down. The max keeps a child from starting above its band.
      const int top = y + edge + std::max(0, (rowHeight - 2 * edge - childHeight) / 2);
      // A band too narrow for its head gives an empty child area instead of a negative width.
      b.childRect = RECT{childLeft, top, std::max(childLeft, childRight), top + childHeight};
      x += widths[k];
    }
    y += rowHeight;
    // Only between rows, so the last one adds no border to the bar's height.
    if ((rb.style & RBS_BANDBORDERS) && r + 1 < rows.size()) y += kRowBorder;
  }
  SelectObject(dc, old);
  DeleteDC(dc);
  rb.rows = int(rows.size());
  return y;
}

void placeChildren(Rebar& rb) {
  for (const Band& b : rb.bands) {
    if (!b.child) continue;
    if (hidden(b)) {
      ShowWindow(b.child, SW_HIDE);
      continue;
    }
    SetWindowPos(b.child, nullptr, b.childRect.left, b.childRect.top, b.childRect.right - b.childRect.left,
                 b.childRect.bottom - b.childRect.top, SWP_NOZORDER | SWP_NOACTIVATE);
    // Tests the child's own style bit, since IsWindowVisible would also be false while the rebar
    // itself is hidden.
    if (!(GetWindowLongPtrW(b.child, GWL_STYLE) & WS_VISIBLE)) ShowWindow(b.child, SW_SHOWNA);
  }
}

// Lays out over the current width, takes the height the bands need (along
// the parent's top edge unless told otherwise) and tells the parent when
// that height changed.
void update(Rebar& rb) {
  RECT c;
  GetClientRect(rb.hwnd, &c);
  int width = c.right;
  HWND parent = GetParent(rb.hwnd);
  // An aligned bar takes its width from the parent's client area; the others lay out over their
  // own present width.
  const bool align = !(rb.style & (CCS_NORESIZE | CCS_NOPARENTALIGN));
  if (align && parent) {
    RECT pc;
    GetClientRect(parent, &pc);
    width = pc.right;
  }
  const int old = rb.height;
  rb.height = layout(rb, width);
  placeChildren(rb);
  if (!rb.placing && !(rb.style & CCS_NORESIZE)) {
    // The resize below sends WM_SIZE to this same window, whose handler would call update again;
    // the flag stops that.
    rb.placing = true;
    if (align) {
      RECT pc{0, 0, 0, 0};
      if (parent) GetClientRect(parent, &pc);
      // CCS_BOTTOM consists of two bits, one of which is CCS_TOP, so the whole value has to be
      // compared.
      const bool bottom = (rb.style & CCS_BOTTOM) == CCS_BOTTOM;
      SetWindowPos(rb.hwnd, nullptr, 0, bottom ? pc.bottom - rb.height : 0, width, rb.height,
                   SWP_NOZORDER | SWP_NOACTIVATE);
    } else {
      SetWindowPos(rb.hwnd, nullptr, 0, 0, width, rb.height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    rb.placing = false;
  }
  InvalidateRect(rb.hwnd, nullptr, TRUE);
  // Sent last, with the new height stored and the window placed. If the parent lays itself out in
  // reply and resizes the bar, the nested update finds the same height and sends nothing more.
  if (rb.height != old) {
    NMHDR hdr;
    notifyParent(rb.hwnd, RBN_HEIGHTCHANGE, &hdr);
    if (rb.style & RBS_AUTOSIZE) {
      NMRBAUTOSIZE nm;
      nm.fChanged = TRUE;
      GetClientRect(rb.hwnd, &nm.rcTarget);
      nm.rcActual = nm.rcTarget;
      notifyParent(rb.hwnd, RBN_AUTOSIZE, &nm.hdr);
    }
  }
}

// Fills the space layout took from the child: for a band ending at 200 it spans 184 to 198.
// Painting and clicks both use it, so what is drawn is what can be pressed.
RECT chevronRect(const Band& b) { return RECT{b.rect.right - 2 - kChevron, b.rect.top + 1, b.rect.right - 2, b.rect.bottom - 1}; }

void paint(Rebar& rb) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(rb.hwnd, &ps);
  if (!dc) return;
  RECT c;
  GetClientRect(rb.hwnd, &c);
  // Null when the system's face colour serves. Only a brush made here is deleted at the end;
  // system brushes must not be.
  HBRUSH own = rb.background == CLR_DEFAULT ? nullptr : CreateSolidBrush(rb.background);
  FillRect(dc, &c, own ? own : GetSysColorBrush(COLOR_BTNFACE));
  HGDIOBJ old = SelectObject(dc, fontOf(rb));
  SetBkMode(dc, TRANSPARENT);
  const int visibleBands = int(std::count_if(rb.bands.begin(), rb.bands.end(), [](const Band& b) { return !hidden(b); }));
  for (const Band& b : rb.bands) {
    if (hidden(b)) continue;
    int x = b.rect.left + 2;
    if (!(b.style & RBBS_NOGRIPPER) && !(b.style & RBBS_FIXEDSIZE) &&
        (visibleBands > 1 || (b.style & RBBS_GRIPPERALWAYS))) {
      RECT grip{x, b.rect.top + 2, x + 3, b.rect.bottom - 2};
      DrawEdge(dc, &grip, BDR_RAISEDINNER, BF_RECT);
      x += kGripper;
    }
    if (!b.text.empty() && !(b.style & RBBS_HIDETITLE)) {
      // The title may run up to the child's left edge, which header() placed after the measured
      // text.
      RECT t{x, b.rect.top, b.childRect.left, b.rect.bottom};
      SetTextColor(dc, b.fore == CLR_DEFAULT ? GetSysColor(COLOR_BTNTEXT) : b.fore);
      DrawTextW(dc, b.text.c_str(), -1, &t, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    }
    if (b.chevron) {
      // Two small right-pointing angles.
      const RECT r = chevronRect(b);
      const int cy = (r.top + r.bottom) / 2;
      HPEN pen = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_BTNTEXT));
      HGDIOBJ oldPen = SelectObject(dc, pen);
      for (int dx : {3, 7}) {
        MoveToEx(dc, r.left + dx, cy - 3, nullptr);
        LineTo(dc, r.left + dx + 3, cy);
        LineTo(dc, r.left + dx - 1, cy + 4);
      }
      SelectObject(dc, oldPen);
      DeleteObject(pen);
    }
    if (rb.style & RBS_BANDBORDERS) {
      RECT edge = b.rect;
      // One pixel lower than the band, so that the line reaches into the gap layout leaves between
      // rows.
      edge.bottom += 1;
      DrawEdge(dc, &edge, EDGE_ETCHED, BF_BOTTOM | (b.rect.left > 0 ? BF_LEFT : 0));
    }
  }
  SelectObject(dc, old);
  if (own) DeleteObject(own);
  EndPaint(rb.hwnd, &ps);
}

// Takes only the fields named in fMask, so a band being changed keeps the rest and a new one keeps
// its defaults. Callers run update afterwards, as nothing is laid out here.
void setBand(Rebar& rb, Band& b, const REBARBANDINFOW& info) {
  if (info.fMask & RBBIM_STYLE) b.style = info.fStyle;
  if (info.fMask & RBBIM_COLORS) {
    b.fore = info.clrFore;
    b.back = info.clrBack;
  }
  if (info.fMask & RBBIM_TEXT) b.text = info.lpText ? info.lpText : "";
  if (info.fMask & RBBIM_CHILD) {
    // The replaced child is hidden, not destroyed, and its parent is not changed back.
    if (b.child && b.child != info.hwndChild) ShowWindow(b.child, SW_HIDE);
    b.child = info.hwndChild;
    // The rebar holds its bands' windows.
    if (b.child && GetParent(b.child) != rb.hwnd) SetParent(b.child, rb.hwnd);
  }
  if (info.fMask & RBBIM_CHILDSIZE) {
    b.minWidth = info.cxMinChild;
    b.minHeight = info.cyMinChild;
    b.childHeight = info.cyChild;
    b.maxChildHeight = info.cyMaxChild;
  }
  if (info.fMask & RBBIM_SIZE) b.width = info.cx;
  if (info.fMask & RBBIM_ID) b.id = info.wID;
  if (info.fMask & RBBIM_IDEALSIZE) b.ideal = info.cxIdeal;
  if (info.fMask & RBBIM_LPARAM) b.lParam = info.lParam;
}

void getBand(const Band& b, REBARBANDINFOW& info) {
  if (info.fMask & RBBIM_STYLE) info.fStyle = b.style;
  if (info.fMask & RBBIM_COLORS) {
    info.clrFore = b.fore;
    info.clrBack = b.back;
  }
  if ((info.fMask & RBBIM_TEXT) && info.lpText) copyText(b.text, info.lpText, int(info.cch));
  if (info.fMask & RBBIM_CHILD) info.hwndChild = b.child;
  if (info.fMask & RBBIM_CHILDSIZE) {
    info.cxMinChild = b.minWidth;
    info.cyMinChild = b.minHeight;
    info.cyChild = b.childHeight;
    info.cyMaxChild = b.maxChildHeight;
  }
  // Gives the width the band has after layout, not the one asked for: a lone band set to 100 in a
  // bar of 400 reports 400.
  if (info.fMask & RBBIM_SIZE) info.cx = UINT(b.rect.right - b.rect.left);
  if (info.fMask & RBBIM_ID) info.wID = b.id;
  if (info.fMask & RBBIM_IDEALSIZE) info.cxIdeal = b.ideal;
  if (info.fMask & RBBIM_LPARAM) info.lParam = b.lParam;
  // The gripper and title part, as layout measured it.
  if (info.fMask & RBBIM_HEADERSIZE) info.cxHeader = UINT(b.childRect.left - b.rect.left);
}

LRESULT rebarProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Makes the state the other messages work on. Messages before this one, or after WM_NCDESTROY,
  // find no entry and go to DefWindowProcW.
  if (message == WM_CREATE) {
    auto rb = std::make_shared<Rebar>();
    rb->hwnd = hwnd;
    rb->style = DWORD(reinterpret_cast<CREATESTRUCTW*>(lParam)->style);
    std::lock_guard hold(gMutex);
    controls()[hwnd] = rb;
    return 0;
  }
  if (message == WM_NCDESTROY) {
    std::lock_guard hold(gMutex);
    controls().erase(hwnd);
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  auto p = control(hwnd);
  if (!p) return DefWindowProcW(hwnd, message, wParam, lParam);
  Rebar& rb = *p;
  switch (message) {
    case WM_PAINT:
      paint(rb);
      return 0;
    case WM_ERASEBKGND:
      // paint fills the whole client area itself, so erasing first would only flicker.
      return 1;
    case WM_SIZE:
      if (!rb.placing) update(rb);
      return 0;
    case WM_SETFONT:
      rb.font = reinterpret_cast<HFONT>(wParam);
      update(rb);
      return 0;
    case WM_GETFONT:
      return LRESULT(rb.font);
    case WM_NOTIFY:
    case WM_COMMAND:
      // What the bands' windows tell goes on to the rebar's parent.
      return GetParent(hwnd) ? SendMessageW(GetParent(hwnd), message, wParam, lParam) : 0;
    // Only chevrons react to a click. The parent gets the band's index, its id and lParam, and the
    // chevron's rectangle in the rebar's client coordinates, where a menu can be placed.
    case WM_LBUTTONDOWN: {
      const POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      for (size_t i = 0; i < rb.bands.size(); ++i) {
        const Band& b = rb.bands[i];
        if (hidden(b) || !b.chevron) continue;
        const RECT r = chevronRect(b);
        if (!PtInRect(&r, pt)) continue;
        NMREBARCHEVRON nm;
        nm.uBand = UINT(i);
        nm.wID = b.id;
        nm.lParam = b.lParam;
        nm.rc = r;
        notifyParent(hwnd, RBN_CHEVRONPUSHED, &nm.hdr);
        return 0;
      }
      return 0;
    }
    // Image lists are not kept: setting is accepted without effect, and RB_GETBARINFO gives back a
    // null list.
    case RB_SETBARINFO:
      return TRUE;
    case RB_GETBARINFO: {
      auto* info = reinterpret_cast<REBARINFO*>(lParam);
      if (info) info->himl = nullptr;
      return TRUE;
    }
    case RB_INSERTBANDW: {
      auto* info = reinterpret_cast<const REBARBANDINFOW*>(lParam);
      if (!info) return FALSE;
      Band b;
      setBand(rb, b, *info);
      // A negative or too large position appends. With three bands, -1 and 7 both give 3, while 1
      // inserts before the present band 1.
      const int at = int(wParam) < 0 || size_t(wParam) > rb.bands.size() ? int(rb.bands.size()) : int(wParam);
      rb.bands.insert(rb.bands.begin() + at, b);
      update(rb);
      return TRUE;
    }
    case RB_SETBANDINFOW: {
      auto* info = reinterpret_cast<const REBARBANDINFOW*>(lParam);
      if (!info || wParam >= rb.bands.size()) return FALSE;
      setBand(rb, rb.bands[wParam], *info);
      update(rb);
      return TRUE;
    }
    case RB_GETBANDINFOW: {
      auto* info = reinterpret_cast<REBARBANDINFOW*>(lParam);
      if (!info || wParam >= rb.bands.size()) return FALSE;
      getBand(rb.bands[wParam], *info);
      return TRUE;
    }
    case RB_DELETEBAND: {
      if (wParam >= rb.bands.size()) return FALSE;
      // The child window is not destroyed with its band, only hidden.
      if (HWND child = rb.bands[wParam].child) ShowWindow(child, SW_HIDE);
      rb.bands.erase(rb.bands.begin() + long(wParam));
      update(rb);
      return TRUE;
    }
    case RB_GETBANDCOUNT:
      return LRESULT(rb.bands.size());
    case RB_GETROWCOUNT:
      return rb.rows;
    case RB_GETROWHEIGHT:
      // wParam is the index of a band, and the height is that of the row it lies in.
      return wParam < rb.bands.size() ? rb.bands[wParam].rect.bottom - rb.bands[wParam].rect.top : 0;
    case RB_GETBARHEIGHT:
      return rb.height;
    case RB_GETRECT: {
      auto* r = reinterpret_cast<RECT*>(lParam);
      if (!r || wParam >= rb.bands.size()) return FALSE;
      *r = rb.bands[wParam].rect;
      return TRUE;
    }
    case RB_IDTOINDEX:
      for (size_t i = 0; i < rb.bands.size(); ++i)
        if (rb.bands[i].id == UINT(wParam)) return LRESULT(i);
      return -1;
    case RB_SHOWBAND:
      if (wParam >= rb.bands.size()) return FALSE;
      // A hidden band keeps its index and settings; layout just leaves it out.
      if (lParam) rb.bands[wParam].style &= ~RBBS_HIDDEN;
      else rb.bands[wParam].style |= RBBS_HIDDEN;
      update(rb);
      return TRUE;
    case RB_SETBKCOLOR: {
      // Returns the colour set before; CLR_DEFAULT stands for the system's button face.
      const COLORREF old = std::exchange(rb.background, COLORREF(lParam));
      InvalidateRect(hwnd, nullptr, TRUE);
      return old;
    }
    case RB_GETBKCOLOR:
      return rb.background;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

}  // namespace

namespace ui_detail {

void registerRebarClass() {
  // The initialiser of a static runs once, also with several threads, so repeated calls do not
  // register the class again.
  static bool done = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &rebarProc;
    wc.lpszClassName = REBARCLASSNAMEW;
    RegisterClassExW(&wc);
    return true;
  }();
  (void)done;
}

}  // namespace ui_detail
