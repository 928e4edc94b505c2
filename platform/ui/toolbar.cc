// The toolbar ("ToolbarWindow32"): one row of buttons with images from up
// to three image lists (normal, hot, disabled) and texts beside or below
// them. A click is WM_COMMAND to the parent; a check button toggles first;
// a drop-down button's arrow (or the whole of a whole-drop-down button)
// sends TBN_DROPDOWN instead. Flat toolbars track the button under the
// pointer; with TBSTYLE_TOOLTIPS the parent is asked for each button's tip.
#include "platform/ui/commctrl_internal.h"
#include "platform/ui/internal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

using namespace ui_detail;

namespace {

constexpr int kPad = 3;         // around images and texts
constexpr int kArrowWidth = 13; // a drop-down button's arrow part
constexpr int kWholeArrow = 10; // the arrow drawn in a whole-drop-down button
// Width of a separator whose image field is zero or less; a positive image field is itself the
// separator's width.
constexpr int kSeparator = 8;

// One entry of the row. The text is the button's own copy, so strings added to the toolbar later
// do not change it. For a separator, image holds a width in pixels instead of an image index.
struct Button {
  int image = 0;
  int command = 0;
  BYTE state = 0;
  BYTE style = 0;
  uintptr_t data = 0;
  std::string text;
  // A positive width is taken as it stands, with no arrow part added to it.
  int width = 0;  // TBIF_SIZE; 0: measured
  RECT rect;      // placed by layout
};

// State of one toolbar window, shared through the map below. hotIndex and pressed are positions in
// buttons, with -1 for none, so they lose their meaning when entries move.
struct Toolbar {
  HWND hwnd = nullptr;
  // The parent given at creation; it receives WM_COMMAND and the tooltip's forwarded questions.
  HWND notify = nullptr;
  DWORD style = 0, exStyle = 0;
  std::vector<Button> buttons;
  std::vector<std::string> strings;
  HIMAGELIST images = nullptr, hot = nullptr, disabled = nullptr;
  // With the two default sizes, a button with an image and no text needs 16 + 2 * 3 = 22 by 15 + 2
  // * 3 = 21, so the 24 by 22 minimum decides.
  SIZE bitmap{16, 15};
  SIZE button{24, 22};
  // Zero hides the texts; other values all give a single line.
  int maxTextRows = 1;
  int hotIndex = -1;
  int pressed = -1;       // pressed by the mouse, while the button is down
  bool pressedIn = false; // the pointer is still over it
  HWND tooltip = nullptr;
  HFONT font = nullptr;
  bool tracking = false;
  // Set while place() moves the window, to stop the resulting WM_SIZE from placing it again.
  bool placing = false;
  int height = 22;  // of the row, after layout
};

std::mutex gMutex;
// The map is allocated once and not destroyed at exit, so a message that arrives during shutdown
// can still look up its window.
std::map<HWND, std::shared_ptr<Toolbar>>& controls() {
  static auto* m = new std::map<HWND, std::shared_ptr<Toolbar>>;
  return *m;
}
// Returns a shared reference, so the toolbar outlives its map entry while a handler still runs.
// The lock covers the lookup alone: handlers send messages that come back here, and the mutex is
// not recursive.
std::shared_ptr<Toolbar> control(HWND hwnd) {
  std::lock_guard hold(gMutex);
  auto it = controls().find(hwnd);
  return it == controls().end() ? nullptr : it->second;
}

HFONT fontOf(const Toolbar& tb) {
  return tb.font ? tb.font : reinterpret_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

bool isSeparator(const Button& b) { return b.style & BTNS_SEP; }
bool isHidden(const Button& b) { return b.state & TBSTATE_HIDDEN; }
// An indeterminate button counts as disabled even when its enabled bit is set; drawing and mouse
// handling both rely on this.
bool isEnabled(const Button& b) { return (b.state & TBSTATE_ENABLED) && !(b.state & TBSTATE_INDETERMINATE); }
// True when the arrow is a target of its own beside the button. A drop-down button without the
// extended style has no arrow, and a whole-drop-down button has one that is not a separate target.
bool splitArrow(const Toolbar& tb, const Button& b) {
  return (b.style & BTNS_DROPDOWN) && !(b.style & BTNS_WHOLEDROPDOWN) && (tb.exStyle & TBSTYLE_EX_DRAWDDARROWS);
}
// Extra width that layout() adds to a measured button and paintButton() takes off again to find
// the body: 10 for a whole-drop-down button, 13 for a split one, otherwise 0.
int arrowWidth(const Toolbar& tb, const Button& b) {
  if (b.style & BTNS_WHOLEDROPDOWN) return kWholeArrow;
  return splitArrow(tb, b) ? kArrowWidth : 0;
}

// Whether the button's text is drawn (with MIXEDBUTTONS only show-text
// buttons show theirs; the others' serve as tips).
bool textShown(const Toolbar& tb, const Button& b) {
  if (b.text.empty() || tb.maxTextRows == 0) return false;
  if (tb.exStyle & TBSTYLE_EX_MIXEDBUTTONS) return b.style & BTNS_SHOWTEXT;
  return true;
}
// The normal list decides whether there is an image; the hot and disabled lists just replace it
// while painting.
bool hasImage(const Toolbar& tb, const Button& b) {
  return tb.images && b.image >= 0 && b.image < ImageList_GetImageCount(tb.images);
}

// DT_CALCRECT measures without drawing. The caller must have selected the toolbar's font into dc
// first, or the size is that of another font.
SIZE textSize(HDC dc, const std::string& text) {
  RECT r{0, 0, 0, 0};
  DrawTextW(dc, text.c_str(), -1, &r, DT_CALCRECT | DT_SINGLELINE);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

// Places every button in one row; texts beside images with TBSTYLE_LIST,
// below them otherwise.
void place(Toolbar& tb);

// Works in two passes, because the common width and height are known only after every button has
// been measured. Anything that changes texts, fonts, styles, sizes or visibility must end here,
// since hit testing, painting and the tooltip all use the rectangles it stores.
void layout(Toolbar& tb) {
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, fontOf(tb));
  const bool list = tb.style & TBSTYLE_LIST;
  std::vector<SIZE> need(tb.buttons.size(), SIZE{0, 0});
  // The configured button size is a lower bound: measuring can raise these two values but not
  // reduce them.
  int widest = tb.button.cx, tallest = tb.button.cy;
  for (size_t i = 0; i < tb.buttons.size(); ++i) {
    const Button& b = tb.buttons[i];
    if (isSeparator(b) || isHidden(b)) continue;
    const SIZE t = textShown(tb, b) ? textSize(dc, b.text) : SIZE{0, 0};
    // Beside-text mode leaves out the image space when a button has text and no image. Otherwise
    // the space is kept even without an image, so that buttons line up.
    const bool image = !list || hasImage(tb, b) || !textShown(tb, b);
    SIZE n;
    if (list) {
      // For a 16 by 15 image and a text of 40 by 13 this gives 6 + 16 + 40 + 3 = 65 wide, and the
      // next line gives 6 + 15 = 21 high. The extra padding separates image and text, so it is
      // added when both are there.
      n.cx = 2 * kPad + (image ? tb.bitmap.cx : 0) + (t.cx ? t.cx + (image ? kPad : 0) : 0);
      n.cy = 2 * kPad + std::max(image ? int(tb.bitmap.cy) : 0, int(t.cy));
    } else {
      // The same image and text stacked give 6 + 40 = 46 wide and 6 + 15 + 13 + 1 = 35 high; the
      // single pixel is the gap between image and text.
      n.cx = 2 * kPad + std::max(int(tb.bitmap.cx), int(t.cx));
      n.cy = 2 * kPad + tb.bitmap.cy + (t.cy ? t.cy + 1 : 0);
    }
    need[i] = n;
    // Autosize buttons keep their own width, so a long text on one of them does not widen the
    // others. In list mode each button is measured for itself.
    if (!list && !(b.style & BTNS_AUTOSIZE)) widest = std::max(widest, int(n.cx));
    tallest = std::max(tallest, int(n.cy));
  }
  SelectObject(dc, old);
  DeleteDC(dc);
  int x = 0;
  // The divider line takes the top two pixels of the window, and the row starts below it.
  const int top = (tb.style & CCS_NODIVIDER) ? 0 : 2;
  for (size_t i = 0; i < tb.buttons.size(); ++i) {
    Button& b = tb.buttons[i];
    int width;
    // A hidden button keeps its place in the vector but takes no room, so indexes stay the same
    // whether or not it is shown.
    if (isHidden(b)) width = 0;
    else if (isSeparator(b)) width = b.image > 0 ? b.image : kSeparator;
    else if (b.width > 0) width = b.width;
    else if (list || (b.style & BTNS_AUTOSIZE)) width = std::max(int(need[i].cx), list ? 0 : int(tb.bitmap.cx) + 2 * kPad);
    else width = widest;
    // The arrow is added after the common width is chosen: a 24 pixel split button becomes 37
    // wide, while its plain neighbours stay at 24. Buttons with a set width skip this.
    if (!isSeparator(b) && !isHidden(b) && b.width <= 0) {
      if (list && !(b.style & BTNS_AUTOSIZE)) width = std::max(width, int(tb.button.cx));
      width += arrowWidth(tb, b);
    }
    b.rect = RECT{x, top, x + width, top + tallest};
    x += width;
  }
  tb.height = tallest + top;
  // The tooltip keeps its own copy of each rectangle, so it must be told whenever buttons move.
  // Hidden buttons and separators get an empty one, which no pointer position can hit.
  if (tb.tooltip) {
    for (const Button& b : tb.buttons) {
      TTTOOLINFOW info;
      info.hwnd = tb.hwnd;
      info.uId = UINT_PTR(b.command);
      info.rect = (isSeparator(b) || isHidden(b)) ? RECT{0, 0, 0, 0} : b.rect;
      SendMessageW(tb.tooltip, TTM_NEWTOOLRECTW, 0, LPARAM(&info));
    }
  }
  InvalidateRect(tb.hwnd, nullptr, TRUE);
  // Comes last because the window's height is taken from tb.height, which was set above.
  place(tb);
}

// A button wholly or partly outside the client area is not shown when the
// toolbar hides clipped buttons.
bool clipped(const Toolbar& tb, const Button& b) {
  if (!(tb.exStyle & TBSTYLE_EX_HIDECLIPPEDBUTTONS)) return false;
  RECT c;
  GetClientRect(tb.hwnd, &c);
  // The row starts at the left edge, so only the right and bottom edges are tested. In a client
  // area 100 wide, a button spanning 80 to 104 is left out entirely instead of being cut.
  return b.rect.right > c.right || b.rect.bottom > c.bottom;
}

// Returns the index of the button at p, or -1. Separators are found too, so callers that need a
// usable button must check for them. PtInRect leaves out the right and bottom edges, so a point on
// a shared border belongs to the button on the right.
int hitTest(const Toolbar& tb, POINT p) {
  for (size_t i = 0; i < tb.buttons.size(); ++i) {
    const Button& b = tb.buttons[i];
    if (isHidden(b) || clipped(tb, b)) continue;
    if (PtInRect(&b.rect, p)) return int(i);
  }
  return -1;
}

// Commands identify buttons in most messages and in the tooltip. If two buttons share one, the
// first is found.
int indexOf(const Toolbar& tb, int command) {
  for (size_t i = 0; i < tb.buttons.size(); ++i)
    if (tb.buttons[i].command == command) return int(i);
  return -1;
}

// Values below 0x10000 are positions in the string pool: with two strings stored, 1 gives the
// second and 5 gives an empty text. -1 means no text, and other values are read as a pointer to
// zero-ended text, which must be valid during the call.
std::string stringOf(const Toolbar& tb, intptr_t iString) {
  if (iString >= 0 && iString < 0x10000) return size_t(iString) < tb.strings.size() ? tb.strings[size_t(iString)] : "";
  if (iString == -1 || iString == 0) return "";
  return reinterpret_cast<const char*>(iString);
}

// Registers the button under its command, the id that later updates, removal and text questions
// use. The text is left as a callback, so the tooltip asks with WM_NOTIFY when it needs it.
void addTool(Toolbar& tb, const Button& b) {
  if (!tb.tooltip || isSeparator(b)) return;
  TTTOOLINFOW info;
  info.hwnd = tb.hwnd;
  info.uId = UINT_PTR(b.command);
  info.rect = b.rect;
  info.lpszText = LPSTR_TEXTCALLBACKW;
  SendMessageW(tb.tooltip, TTM_ADDTOOLW, 0, LPARAM(&info));
}
void removeTool(Toolbar& tb, const Button& b) {
  if (!tb.tooltip) return;
  TTTOOLINFOW info;
  info.hwnd = tb.hwnd;
  info.uId = UINT_PTR(b.command);
  SendMessageW(tb.tooltip, TTM_DELTOOLW, 0, LPARAM(&info));
}

// A negative position or one past the end appends. The button's rectangle is not placed yet when
// its tool is added, so the caller must run layout() afterwards, which sends the tooltip the real
// one.
bool insert(Toolbar& tb, int at, const TBBUTTON& in) {
  Button b;
  b.image = in.iBitmap;
  b.command = in.idCommand;
  b.state = in.fsState;
  b.style = in.fsStyle;
  b.data = in.dwData;
  b.text = stringOf(tb, in.iString);
  at = (at < 0 || size_t(at) > tb.buttons.size()) ? int(tb.buttons.size()) : at;
  tb.buttons.insert(tb.buttons.begin() + at, b);
  addTool(tb, b);
  return true;
}

// Both indexes must be valid or -1, since they are used to read the commands. The old command is
// read before hotIndex changes, and the new index is stored before the parent is told, so a
// handler that asks for the hot item gets the new one.
void setHot(Toolbar& tb, int index) {
  if (index == tb.hotIndex) return;
  NMTBHOTITEM nm;
  nm.idOld = tb.hotIndex >= 0 ? tb.buttons[size_t(tb.hotIndex)].command : 0;
  nm.idNew = index >= 0 ? tb.buttons[size_t(index)].command : 0;
  nm.dwFlags = HICF_MOUSE | (index < 0 ? HICF_LEAVING : 0);
  tb.hotIndex = index;
  InvalidateRect(tb.hwnd, nullptr, TRUE);
  notifyParent(tb.hwnd, TBN_HOTITEMCHANGE, &nm.hdr);
}

void drawArrow(HDC dc, int cx, int cy, bool enabled) {
  const POINT tri[3] = {{cx - 3, cy - 1}, {cx + 3, cy - 1}, {cx, cy + 2}};
  HBRUSH brush = GetSysColorBrush(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT);
  HGDIOBJ oldBrush = SelectObject(dc, brush);
  // Without a pen the polygon is filled but not outlined, which keeps the triangle small. The
  // system brush belongs to the system and is not deleted here.
  HGDIOBJ oldPen = SelectObject(dc, GetStockObject(NULL_PEN));
  Polygon(dc, tri, 3);
  SelectObject(dc, oldPen);
  SelectObject(dc, oldBrush);
}

// Draws one button from its state: background and edge first, then the arrow, then image and text
// in what is left of the body. The toolbar's font must already be selected into dc.
void paintButton(Toolbar& tb, HDC dc, size_t i) {
  const Button& b = tb.buttons[i];
  RECT r = b.rect;
  if (isSeparator(b)) {
    if (tb.style & TBSTYLE_FLAT) {
      RECT line{(r.left + r.right) / 2 - 1, r.top + 2, (r.left + r.right) / 2 + 1, r.bottom - 2};
      DrawEdge(dc, &line, EDGE_ETCHED, BF_LEFT);
    }
    return;
  }
  const bool enabled = isEnabled(b);
  // Pressed either by the mouse, while the pointer is still over the button, or by the state bit
  // that dropDown() and TB_PRESSBUTTON set.
  const bool down = (tb.pressed == int(i) && tb.pressedIn) || (b.state & TBSTATE_PRESSED);
  const bool checked = b.state & TBSTATE_CHECKED;
  const bool hot = enabled && tb.hotIndex == int(i);
  const bool flat = tb.style & TBSTYLE_FLAT;
  if (checked && !down) FillRect(dc, &r, GetSysColorBrush(COLOR_BTNHIGHLIGHT));
  // The order matters: pressed or checked wins over hot. A flat button that is none of these gets
  // no edge at all.
  if (down || checked) DrawEdge(dc, &r, flat ? BDR_SUNKENOUTER : EDGE_SUNKEN, BF_RECT);
  else if (hot && flat) DrawEdge(dc, &r, BDR_RAISEDINNER, BF_RECT);
  else if (!flat) DrawEdge(dc, &r, EDGE_RAISED, BF_RECT);
  const int arrow = arrowWidth(tb, b);
  RECT body{r.left, r.top, r.right - arrow, r.bottom};
  if (arrow) {
    if (splitArrow(tb, b) && (hot || down) && flat) {
      RECT split{body.right, r.top, r.right, r.bottom};
      DrawEdge(dc, &split, BDR_RAISEDINNER, BF_LEFT);
    }
    drawArrow(dc, r.right - arrow / 2 - 1, (r.top + r.bottom) / 2, enabled);
  }
  // Image and text move one pixel right and down while the button is pressed, which makes it look
  // pushed in.
  const int shift = down ? 1 : 0;
  const bool list = tb.style & TBSTYLE_LIST;
  const bool text = textShown(tb, b);
  int x = body.left + kPad + shift, y = body.top + kPad + shift;
  if (hasImage(tb, b)) {
    HIMAGELIST images = (!enabled && tb.disabled) ? tb.disabled : (hot && tb.hot) ? tb.hot : tb.images;
    // The hot and disabled lists may be shorter than the normal one; an index they lack falls back
    // to the normal image. hasImage() has already checked the index against that list.
    if (images != tb.images && b.image >= ImageList_GetImageCount(images)) images = tb.images;
    // Stacked images are centred: in a body from 0 to 24, a 16 pixel image starts at (0 + 24 - 16)
    // / 2 = 4. In list mode it is centred vertically instead and starts at the left padding.
    int ix = list ? x : (body.left + body.right - tb.bitmap.cx) / 2 + shift;
    int iy = list ? (body.top + body.bottom - tb.bitmap.cy) / 2 + shift : y;
    ImageList_Draw(images, b.image, dc, ix, iy, ILD_TRANSPARENT);
    // Moves the text's start past the image, along the direction in which the two are laid out.
    if (list) x = ix + tb.bitmap.cx + kPad;
    else y = iy + tb.bitmap.cy + 1;
  }
  if (text) {
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
    RECT t{x, y, body.right - kPad + shift, body.bottom - kPad + shift};
    UINT format = DT_SINGLELINE | DT_END_ELLIPSIS | ((b.style & BTNS_NOPREFIX) ? DT_NOPREFIX : 0);
    format |= list ? (DT_LEFT | DT_VCENTER) : DT_CENTER;
    // DT_VCENTER centres within the rectangle, so in list mode the text gets the full height of
    // the button and not the padded one.
    if (list) t.top = body.top + shift, t.bottom = body.bottom + shift;
    DrawTextW(dc, b.text.c_str(), -1, &t, format);
  }
}

void paint(Toolbar& tb) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(tb.hwnd, &ps);
  if (!dc) return;
  RECT c;
  GetClientRect(tb.hwnd, &c);
  // Fills the whole client area itself, because WM_ERASEBKGND reports the background as done
  // without drawing.
  FillRect(dc, &c, GetSysColorBrush(COLOR_BTNFACE));
  if (!(tb.style & CCS_NODIVIDER)) {
    RECT line{c.left, c.top, c.right, c.top + 2};
    DrawEdge(dc, &line, EDGE_ETCHED, BF_TOP);
  }
  HGDIOBJ old = SelectObject(dc, fontOf(tb));
  for (size_t i = 0; i < tb.buttons.size(); ++i)
    if (!isHidden(tb.buttons[i]) && !clipped(tb, tb.buttons[i])) paintButton(tb, dc, i);
  SelectObject(dc, old);
  EndPaint(tb.hwnd, &ps);
}

// The width of all shown buttons and the row's height.
SIZE idealSize(const Toolbar& tb) {
  int right = 0;
  for (const Button& b : tb.buttons)
    if (!isHidden(b)) right = std::max(right, int(b.rect.right));
  return SIZE{right, tb.height};
}

// Without CCS_NORESIZE the toolbar spans its parent's width, as high as
// its buttons, along the top (or bottom) unless told not to move.
void place(Toolbar& tb) {
  // SetWindowPos sends WM_SIZE back to this window, whose handler calls place() again; the flag
  // ends that recursion.
  if ((tb.style & CCS_NORESIZE) || tb.placing) return;
  HWND parent = GetParent(tb.hwnd);
  RECT pc{0, 0, 0, 0};
  if (parent) GetClientRect(parent, &pc);
  RECT mine;
  GetWindowRect(tb.hwnd, &mine);
  POINT at{mine.left, mine.top};
  if (parent) ScreenToClient(parent, &at);
  const int x = (tb.style & CCS_NOPARENTALIGN) ? at.x : 0;
  // CCS_BOTTOM consists of several bits that other alignment styles share, so it must be compared
  // as a whole and not just tested for being nonzero.
  const int y = (tb.style & CCS_NOPARENTALIGN) ? at.y : ((tb.style & CCS_BOTTOM) == CCS_BOTTOM ? pc.bottom - tb.height : 0);
  tb.placing = true;
  SetWindowPos(tb.hwnd, nullptr, x, y, pc.right - x, tb.height, SWP_NOZORDER | SWP_NOACTIVATE);
  tb.placing = false;
}

// Checks a check button (of a group: unchecks the others of its group).
void toggle(Toolbar& tb, size_t i) {
  Button& b = tb.buttons[i];
  // BTNS_CHECKGROUP combines the check and group bits, and both must be there.
  if ((b.style & BTNS_CHECKGROUP) == BTNS_CHECKGROUP) {
    // A checked group button stays checked when clicked, so a click cannot leave its group without
    // a choice.
    if (b.state & TBSTATE_CHECKED) return;
    // A group is an unbroken run of buttons with the group bit. With a separator at 0 and group
    // buttons at 1 to 3, checking 2 clears 1, stops at 0, and then clears 3.
    for (size_t j = i; j-- > 0 && (tb.buttons[j].style & BTNS_GROUP);) tb.buttons[j].state &= ~TBSTATE_CHECKED;
    for (size_t j = i + 1; j < tb.buttons.size() && (tb.buttons[j].style & BTNS_GROUP); ++j)
      tb.buttons[j].state &= ~TBSTATE_CHECKED;
    b.state |= TBSTATE_CHECKED;
  } else {
    b.state ^= TBSTATE_CHECKED;
  }
}

// Sends TBN_DROPDOWN for button i, shown pressed meanwhile.
void dropDown(Toolbar& tb, size_t i) {
  NMTOOLBARW nm;
  // A copy, because the parent's handler may add or delete buttons, which would invalidate a
  // reference. It also keeps the state from before the pressed bit is set.
  const Button b = tb.buttons[i];
  nm.iItem = b.command;
  nm.tbButton.iBitmap = b.image;
  nm.tbButton.idCommand = b.command;
  nm.tbButton.fsState = b.state;
  nm.tbButton.fsStyle = b.style;
  nm.tbButton.dwData = b.data;
  nm.rcButton = b.rect;
  tb.buttons[i].state |= TBSTATE_PRESSED;
  InvalidateRect(tb.hwnd, nullptr, TRUE);
  // Paints at once, since the handler may run a menu and not return until that closes.
  UpdateWindow(tb.hwnd);
  notifyParent(tb.hwnd, TBN_DROPDOWN, &nm.hdr);

  auto again = control(tb.hwnd);  // the handler may have destroyed the toolbar
  if (!again) return;
  // Looks the button up again by command, as the handler may have moved or removed it. The
  // caller's shared reference keeps tb itself valid.
  const int index = indexOf(tb, b.command);
  if (index >= 0) tb.buttons[size_t(index)].state &= ~TBSTATE_PRESSED;
  InvalidateRect(tb.hwnd, nullptr, TRUE);
}

// The mouse messages go to the toolbar, so the tooltip learns of them only through this relay.
void relayToTip(Toolbar& tb, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!tb.tooltip) return;
  MSG msg{tb.hwnd, message, wParam, lParam, 0};
  SendMessageW(tb.tooltip, TTM_RELAYEVENT, 0, LPARAM(&msg));
}

// Window procedure of the class. The state is created in WM_CREATE and dropped in WM_NCDESTROY;
// messages outside that span go to the default procedure. The local shared reference keeps the
// state alive even if a parent's handler destroys the window in the middle of a message.
LRESULT toolbarProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CREATE) {
    auto tb = std::make_shared<Toolbar>();
    tb->hwnd = hwnd;
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
    tb->style = DWORD(cs->style);
    tb->notify = cs->hwndParent;
    {
      // The lock must be released before layout() runs, because moving the window sends messages
      // that call control() and take the same mutex.
      std::lock_guard hold(gMutex);
      controls()[hwnd] = tb;
    }
    if (tb->style & TBSTYLE_TOOLTIPS) tb->tooltip = createTooltip(hwnd);
    layout(*tb);
    return 0;
  }
  if (message == WM_NCDESTROY) {
    std::lock_guard hold(gMutex);
    controls().erase(hwnd);
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  auto p = control(hwnd);
  if (!p) return DefWindowProcW(hwnd, message, wParam, lParam);
  Toolbar& tb = *p;
  switch (message) {
    case WM_DESTROY:
      // The field is cleared before the tooltip is destroyed, so messages handled meanwhile do not
      // reach a dying window.
      if (tb.tooltip) DestroyWindow(std::exchange(tb.tooltip, nullptr));
      return 0;
    case WM_PAINT:
      paint(tb);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_SIZE:
      place(tb);
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_SETFONT:
      tb.font = reinterpret_cast<HFONT>(wParam);
      layout(tb);
      return 0;
    case WM_GETFONT:
      return LRESULT(tb.font);
    case WM_NOTIFY: {
      // The tooltip's questions go to the parent; a button whose text is
      // not shown answers with that text when the parent gives none.
      auto* hdr = reinterpret_cast<NMHDR*>(lParam);
      if (!hdr || hdr->hwndFrom != tb.tooltip) return 0;
      const LRESULT r = SendMessageW(tb.notify, WM_NOTIFY, wParam, lParam);
      if (hdr->code == TTN_GETDISPINFOW) {
        auto* info = reinterpret_cast<NMTTDISPINFOW*>(lParam);
        const bool none = (!info->lpszText || IS_INTRESOURCE(info->lpszText)) && !info->szText[0];
        // idFrom is the command the tool was registered under. The lookup comes after the parent
        // has answered, so changes made by its handler are taken into account.
        const int index = indexOf(tb, int(hdr->idFrom));
        if (none && index >= 0 && !textShown(tb, tb.buttons[size_t(index)]))
          copyText(tb.buttons[size_t(index)].text, info->szText, sizeof info->szText);
      }
      return r;
    }
    case WM_MOUSEMOVE: {
      relayToTip(tb, message, wParam, lParam);
      const POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      const int at = hitTest(tb, pt);
      // While a button is held down, leaving it releases its look and coming back presses it
      // again; pressed itself stays set, so the release can still count.
      if (tb.pressed >= 0) {
        const bool in = at == tb.pressed;
        if (in != tb.pressedIn) {
          tb.pressedIn = in;
          InvalidateRect(hwnd, nullptr, TRUE);
        }
      }
      if (tb.style & TBSTYLE_FLAT) {
        const bool usable = at >= 0 && !isSeparator(tb.buttons[size_t(at)]) && isEnabled(tb.buttons[size_t(at)]);
        // During a press only the pressed button can be hot, so dragging over its neighbours does
        // not light them up.
        setHot(tb, usable && (tb.pressed < 0 || tb.pressed == at) ? at : -1);
      }
      // A leave request is used up by one WM_MOUSELEAVE, which clears the flag, so the next move
      // has to ask again.
      if (!tb.tracking) {
        TRACKMOUSEEVENT track;
        track.dwFlags = TME_LEAVE;
        track.hwndTrack = hwnd;
        tb.tracking = TrackMouseEvent(&track);
      }
      return 0;
    }
    case WM_MOUSELEAVE:
      tb.tracking = false;
      relayToTip(tb, message, wParam, lParam);
      if (tb.pressed < 0) setHot(tb, -1);
      return 0;
    case WM_LBUTTONDOWN:
    // The class has CS_DBLCLKS, so the second of two quick presses arrives as a double click;
    // treating it as a press keeps fast clicking from losing every other click.
    case WM_LBUTTONDBLCLK: {
      relayToTip(tb, message, wParam, lParam);
      const POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      const int at = hitTest(tb, pt);
      if (at < 0) return 0;
      const Button& b = tb.buttons[size_t(at)];
      if (isSeparator(b) || !isEnabled(b)) return 0;
      // Drop-downs act on the press, not the release. On a split button from 0 to 37 the arrow
      // begins at x = 24, so 23 still presses the body. A drop-down button without a separate
      // arrow opens from anywhere.
      if ((b.style & BTNS_WHOLEDROPDOWN) || (splitArrow(tb, b) && pt.x >= b.rect.right - kArrowWidth) ||
          ((b.style & BTNS_DROPDOWN) && !splitArrow(tb, b))) {
        dropDown(tb, size_t(at));
        return 0;
      }
      tb.pressed = at;
      tb.pressedIn = true;
      // Capture brings the moves and the release here even when the pointer has left the window.
      SetCapture(hwnd);
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    }
    case WM_LBUTTONUP: {
      relayToTip(tb, message, wParam, lParam);
      if (tb.pressed < 0) return 0;
      // The press is ended before anything is sent, so messages that arrive during the calls below
      // find no button held.
      const int index = std::exchange(tb.pressed, -1);
      const bool in = tb.pressedIn;
      tb.pressedIn = false;
      ReleaseCapture();
      InvalidateRect(hwnd, nullptr, TRUE);
      // The index is checked again because buttons may have been removed or disabled since the
      // press.
      if (!in || size_t(index) >= tb.buttons.size() || !isEnabled(tb.buttons[size_t(index)])) return 0;
      // Toggling comes before WM_COMMAND, so a parent that asks for the check state in its handler
      // gets the new one.
      if (tb.buttons[size_t(index)].style & BTNS_CHECK) toggle(tb, size_t(index));
      const int command = tb.buttons[size_t(index)].command;
      SendMessageW(tb.notify, WM_COMMAND, MAKEWPARAM(command, BN_CLICKED), LPARAM(hwnd));
      return 0;
    }
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
      relayToTip(tb, message, wParam, lParam);
      return 0;
    case TB_BUTTONSTRUCTSIZE:
      return 0;
    case TB_SETIMAGELIST: {
      HIMAGELIST old = std::exchange(tb.images, reinterpret_cast<HIMAGELIST>(lParam));
      layout(tb);
      return LRESULT(old);
    }
    case TB_GETIMAGELIST:
      return LRESULT(tb.images);
    case TB_SETHOTIMAGELIST: {
      HIMAGELIST old = std::exchange(tb.hot, reinterpret_cast<HIMAGELIST>(lParam));
      InvalidateRect(hwnd, nullptr, TRUE);
      return LRESULT(old);
    }
    case TB_GETHOTIMAGELIST:
      return LRESULT(tb.hot);
    case TB_SETDISABLEDIMAGELIST: {
      HIMAGELIST old = std::exchange(tb.disabled, reinterpret_cast<HIMAGELIST>(lParam));
      InvalidateRect(hwnd, nullptr, TRUE);
      return LRESULT(old);
    }
    case TB_GETDISABLEDIMAGELIST:
      return LRESULT(tb.disabled);
    case TB_SETBITMAPSIZE:
      tb.bitmap = SIZE{LOWORD(uintptr_t(lParam)), HIWORD(uintptr_t(lParam))};
      layout(tb);
      return TRUE;
    case TB_SETBUTTONSIZE:
      tb.button = SIZE{LOWORD(uintptr_t(lParam)), HIWORD(uintptr_t(lParam))};
      layout(tb);
      return TRUE;
    case TB_GETBUTTONSIZE: {
      int w = tb.button.cx;
      for (const Button& b : tb.buttons)
        if (!isSeparator(b) && !isHidden(b)) {
          w = b.rect.right - b.rect.left;
          break;
        }
      // The divider's two pixels are part of the row's height but not of a button's: 24 with a
      // divider gives 22.
      return MAKELONG(w, tb.height - ((tb.style & CCS_NODIVIDER) ? 0 : 2));
    }
    case TB_SETMAXTEXTROWS:
      tb.maxTextRows = int(wParam);
      layout(tb);
      return TRUE;
    case TB_SETSTYLE:
      tb.style = DWORD(lParam);
      // The message carries toolbar styles, so the child and visible bits are put back; without
      // them the window's stored style would no longer match its real state.
      SetWindowLongPtrW(hwnd, GWL_STYLE, LONG_PTR(tb.style) | WS_CHILD | (IsWindowVisible(hwnd) ? WS_VISIBLE : 0));
      layout(tb);
      return 0;
    case TB_GETSTYLE:
      return tb.style;
    case TB_SETEXTENDEDSTYLE: {
      const DWORD old = tb.exStyle;
      // A nonzero wParam is a mask of the bits to change: old 5, mask 4 and value 0 give 1. A zero
      // mask replaces the whole style.
      tb.exStyle = wParam ? (old & ~DWORD(wParam)) | (DWORD(lParam) & DWORD(wParam)) : DWORD(lParam);
      layout(tb);
      return old;
    }
    case TB_GETEXTENDEDSTYLE:
      return tb.exStyle;
    case TB_ADDSTRINGW: {
      // Strings each ended by a zero, the list by a second zero.
      if (wParam || !lParam) return -1;
      // The index of the first new string is the result: with three strings stored, adding two
      // puts them at 3 and 4 and returns 3.
      const int first = int(tb.strings.size());
      for (const char* s = reinterpret_cast<const char*>(lParam); *s; s += std::strlen(s) + 1)
        tb.strings.emplace_back(s);
      return first;
    }
    case TB_ADDBUTTONSW:
    case TB_INSERTBUTTONW: {
      auto* in = reinterpret_cast<const TBBUTTON*>(lParam);
      if (!in) return FALSE;
      if (message == TB_ADDBUTTONSW) {
        // Each button is appended, so the array's order is kept. One layout() after the loop
        // serves them all.
        for (WPARAM i = 0; i < wParam; ++i) insert(tb, -1, in[i]);
      } else {
        insert(tb, int(wParam), *in);
      }
      layout(tb);
      return TRUE;
    }
    case TB_DELETEBUTTON: {
      if (wParam >= tb.buttons.size()) return FALSE;
      removeTool(tb, tb.buttons[wParam]);
      tb.buttons.erase(tb.buttons.begin() + long(wParam));
      // Positions after the erased button have shifted, so both stored indexes are dropped instead
      // of pointing at a neighbour.
      tb.hotIndex = -1;
      tb.pressed = -1;
      layout(tb);
      return TRUE;
    }
    case TB_BUTTONCOUNT:
      return LRESULT(tb.buttons.size());
    case TB_COMMANDTOINDEX:
      return indexOf(tb, int(wParam));
    case TB_GETBUTTON: {
      auto* out = reinterpret_cast<TBBUTTON*>(lParam);
      if (!out || wParam >= tb.buttons.size()) return FALSE;
      const Button& b = tb.buttons[wParam];
      out->iBitmap = b.image;
      out->idCommand = b.command;
      out->fsState = b.state;
      out->fsStyle = b.style;
      out->dwData = b.data;
      // The pool index is not kept once the text is copied, so no text is reported here;
      // TB_GETBUTTONTEXTW gives it.
      out->iString = intptr_t(-1);
      return TRUE;
    }
    case TB_GETITEMRECT:
    case TB_GETRECT: {
      auto* r = reinterpret_cast<RECT*>(lParam);
      // TB_GETRECT names the button by command, TB_GETITEMRECT by position.
      const int index = message == TB_GETRECT ? indexOf(tb, int(wParam)) : int(wParam);
      if (!r || index < 0 || size_t(index) >= tb.buttons.size()) return FALSE;
      *r = tb.buttons[size_t(index)].rect;
      return TRUE;
    }
    case TB_HITTEST: {
      auto* pt = reinterpret_cast<POINT*>(lParam);
      if (!pt) return -1;
      const int at = hitTest(tb, *pt);
      // A miss must be negative: with five buttons it is -6, and with none it is -1.
      return at >= 0 ? at : -1 - int(tb.buttons.size());
    }
    case TB_GETHOTITEM:
      return tb.hotIndex;
    case TB_SETHOTITEM: {
      const int old = tb.hotIndex;
      setHot(tb, int(wParam) >= 0 && wParam < tb.buttons.size() ? int(wParam) : -1);
      return old;
    }
    case TB_ENABLEBUTTON:
    case TB_CHECKBUTTON:
    case TB_PRESSBUTTON:
    case TB_HIDEBUTTON:
    case TB_INDETERMINATE: {
      const int index = indexOf(tb, int(wParam));
      if (index < 0) return FALSE;
      const BYTE flag = message == TB_ENABLEBUTTON ? TBSTATE_ENABLED
                        : message == TB_CHECKBUTTON ? TBSTATE_CHECKED
                        : message == TB_PRESSBUTTON ? TBSTATE_PRESSED
                        : message == TB_HIDEBUTTON  ? TBSTATE_HIDDEN
                                                    : TBSTATE_INDETERMINATE;
      BYTE& state = tb.buttons[size_t(index)].state;
      if (LOWORD(uintptr_t(lParam))) state |= flag;
      else state &= BYTE(~flag);
      // Hiding or showing moves the buttons that follow; the other flags change only how this one
      // is drawn.
      if (message == TB_HIDEBUTTON) layout(tb);
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case TB_ISBUTTONENABLED:
    case TB_ISBUTTONCHECKED:
    case TB_ISBUTTONPRESSED:
    case TB_ISBUTTONHIDDEN: {
      const int index = indexOf(tb, int(wParam));
      if (index < 0) return 0;
      const BYTE flag = message == TB_ISBUTTONENABLED ? TBSTATE_ENABLED
                        : message == TB_ISBUTTONCHECKED ? TBSTATE_CHECKED
                        : message == TB_ISBUTTONPRESSED ? TBSTATE_PRESSED
                                                        : TBSTATE_HIDDEN;
      return (tb.buttons[size_t(index)].state & flag) ? 1 : 0;
    }
    case TB_SETSTATE: {
      const int index = indexOf(tb, int(wParam));
      if (index < 0) return FALSE;
      // The exclusive or keeps the bits that differ, so the row is laid out again only when the
      // hidden bit changes.
      const bool hiddenChanged = (tb.buttons[size_t(index)].state ^ BYTE(lParam)) & TBSTATE_HIDDEN;
      tb.buttons[size_t(index)].state = BYTE(lParam);
      if (hiddenChanged) layout(tb);
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case TB_GETSTATE: {
      const int index = indexOf(tb, int(wParam));
      return index < 0 ? -1 : tb.buttons[size_t(index)].state;
    }
    case TB_GETBUTTONINFOW:
    case TB_SETBUTTONINFOW: {
      auto* info = reinterpret_cast<TBBUTTONINFOW*>(lParam);
      if (!info) return -1;
      const int index = (info->dwMask & TBIF_BYINDEX) ? int(wParam) : indexOf(tb, int(wParam));
      if (index < 0 || size_t(index) >= tb.buttons.size()) return -1;
      Button& b = tb.buttons[size_t(index)];
      if (message == TB_GETBUTTONINFOW) {
        if (info->dwMask & TBIF_COMMAND) info->idCommand = b.command;
        if (info->dwMask & TBIF_IMAGE) info->iImage = b.image;
        if (info->dwMask & TBIF_STATE) info->fsState = b.state;
        if (info->dwMask & TBIF_STYLE) info->fsStyle = b.style;
        if (info->dwMask & TBIF_LPARAM) info->lParam = b.data;
        // The placed width, including any arrow part. Setting the same value back keeps the button
        // as wide as it was, because set widths get no arrow added.
        if (info->dwMask & TBIF_SIZE) info->cx = WORD(b.rect.right - b.rect.left);
        if ((info->dwMask & TBIF_TEXT) && info->pszText) copyText(b.text, info->pszText, info->cchText);
        return index;
      }
      const int oldCommand = b.command;
      if (info->dwMask & TBIF_COMMAND) b.command = info->idCommand;
      if (info->dwMask & TBIF_IMAGE) b.image = info->iImage;
      if (info->dwMask & TBIF_STATE) b.state = info->fsState;
      if (info->dwMask & TBIF_STYLE) b.style = info->fsStyle;
      if (info->dwMask & TBIF_LPARAM) b.data = info->lParam;
      if (info->dwMask & TBIF_SIZE) b.width = info->cx;
      if ((info->dwMask & TBIF_TEXT) && info->pszText) b.text = info->pszText;
      // The tooltip knows the tool by its command, so the old id has to be removed through a copy
      // that still carries it before the new one is added.
      if (b.command != oldCommand) {
        Button old = b;
        old.command = oldCommand;
        removeTool(tb, old);
        addTool(tb, b);
      }
      layout(tb);
      return TRUE;
    }
    case TB_GETBUTTONTEXTW: {
      const int index = indexOf(tb, int(wParam));
      if (index < 0) return -1;
      const std::string& text = tb.buttons[size_t(index)].text;
      // The message carries no buffer size: the caller's buffer must hold the text and its ending
      // zero. A null lParam asks for the length alone, which does not count that zero.
      if (lParam) std::memcpy(reinterpret_cast<char*>(lParam), text.c_str(), text.size() + 1);
      return LRESULT(text.size());
    }
    case TB_AUTOSIZE:
      // layout() ends in place(), which reads the parent's client area afresh, so a parent can
      // send this after its own size has changed.
      layout(tb);
      return 0;
    case TB_GETMAXSIZE:
    case TB_GETIDEALSIZE: {
      auto* size = reinterpret_cast<SIZE*>(lParam);
      if (!size) return FALSE;
      const SIZE s = idealSize(tb);
      // TB_GETIDEALSIZE fills one field and leaves the other as it was: the width for a zero
      // wParam, the height otherwise. TB_GETMAXSIZE fills both.
      if (message == TB_GETMAXSIZE || !wParam) size->cx = s.cx;
      if (message == TB_GETMAXSIZE || wParam) size->cy = s.cy;
      return TRUE;
    }
    case TB_GETTOOLTIPS:
      return LRESULT(tb.tooltip);
    case TB_SETTOOLTIPS:
      tb.tooltip = reinterpret_cast<HWND>(wParam);
      // The buttons already have their rectangles, so they can be registered with the new tooltip
      // without another layout.
      for (const Button& b : tb.buttons) addTool(tb, b);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

}  // namespace

namespace ui_detail {

void registerToolbarClass() {
  // The initializer of a function's static runs once, even when threads arrive together, so
  // repeated calls do not register the class again.
  static bool done = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &toolbarProc;
    wc.lpszClassName = TOOLBARCLASSNAMEW;
    wc.style = CS_DBLCLKS;
    RegisterClassExW(&wc);
    return true;
  }();
  (void)done;
}

}  // namespace ui_detail
