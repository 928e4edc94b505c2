// Windows on GTK 3: the table of windows, their procedures and messages,
// and the GTK events turned into those messages.
#include "platform/ui/window.h"

#include "platform/ui/atlwin.h"
#include "platform/ui/gdi_internal.h"
#include "platform/ui/internal.h"
#include "platform/ui/nonclient.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

using namespace ui_detail;

namespace {

// `name` owns the bytes that wc.lpszClassName points at, so the caller's string may go away once
// the class is registered. A map node does not move, so that pointer holds until the class is
// erased; a copied ClassInfo would still point into the original's `name`.
struct ClassInfo {
  WNDCLASSEXW wc;
  std::string name;
};

// `m` guards the two maps and the three handles; the fields of a Window are guarded by
// ui_detail::lock() instead. Where both are held, lock() comes first (see GW_HWNDNEXT in
// GetWindow), so taking lock() while holding `m` could deadlock. The windows are shared pointers:
// one erased in the middle of a message stays alive for whoever has already found it.
struct Table {
  std::mutex m;
  std::map<std::string, ClassInfo> classes;  // by case-folded name
  std::map<HWND, std::shared_ptr<Window>> windows;
  std::atomic<uint64_t> unhandled{0};
  HWND capture = nullptr;
  HWND focus = nullptr;
  HWND active = nullptr;
};

// Allocated once and not deleted, so threads and GTK callbacks that still run while the program
// exits find the table intact.
Table& table() {
  static auto* t = new Table;
  return *t;
}

// Class names match without regard to case: "Button" and "BUTTON" fold to the same key. Every
// lookup in `classes` has to go through here, or a class registered in another case is missed. The
// name must not be null.
std::string fold(const char* name) {
  gchar* f = g_utf8_casefold(name, -1);
  std::string out = f;
  g_free(f);
  return out;
}

// Each successful registration takes the next number, so a name that is unregistered and
// registered again gets a new atom. Classes are looked up by name, not by this number.
std::atomic<ATOM> gNextAtom{0xC000};

// The key being handled, for GetKeyState.
thread_local guint tKeyModifiers = 0;

// One filter for each thread, set by SetThreadMessageFilter and run by RunThreadMessageFilter; a
// null `fn` means none. `context` goes back to `fn` as it was given.
struct ThreadFilter {
  MessageFilterFn fn = nullptr;
  void* context = nullptr;
};
thread_local ThreadFilter tFilter;

LRESULT dispatchWindowMessage(const MSG& msg);

// The way in for callers that hold nothing but a handle. A handle missing from this program's
// table answers false. setForeground acts on a window with a GtkWindow; for a child or a
// message-only window it does nothing on the main thread, and still returns what runOnMain
// reports.
class Host final : public winwindow::WindowHost {
 public:
  bool post(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) override {
    auto w = find(hwnd);
    if (!w) return false;
    return msgloop_detail::postWindowMessage(w->threadId, hwnd, message, wParam, lParam);
  }
  bool exists(HWND hwnd) override { return find(hwnd) != nullptr; }
  bool setForeground(HWND hwnd) override {
    auto w = find(hwnd);
    if (!w) return false;
    return runOnMain([&] {
      if (w->top) gtk_window_present(GTK_WINDOW(w->top));
    });
  }
};

// The static's initialiser runs once even when several threads arrive together, and later calls
// cost one check. Registering a class and creating a window both come through here, so the
// dispatcher is in place before the first window can be posted to.
void installLayer() {
  static bool done = [] {
    static Host host;
    winwindow::SetWindowHost(&host);
    msgloop_detail::setWindowDispatcher(&dispatchWindowMessage);
    return true;
  }();
  (void)done;
}

// Runs a queued message on the thread that made the window. A window destroyed since the message
// was queued gives 0, and so does a call on another thread: unlike SendMessageW, this does not
// carry the message across.
LRESULT dispatchWindowMessage(const MSG& msg) {
  auto w = find(msg.hwnd);
  if (!w) return 0;
  if (w->threadId != GetCurrentThreadId()) return 0;
  return callProc(w, msg.message, msg.wParam, msg.lParam);
}

// ---------------------------------------------------------------- GTK events
HWND hwndOf(gpointer data) { return static_cast<HWND>(data); }

// GDK counts the buttons left, middle, right as 1, 2, 3, so button 3 is the right one and button 2
// the middle one.
WPARAM keyState(guint state) {
  WPARAM k = 0;
  if (state & GDK_BUTTON1_MASK) k |= MK_LBUTTON;
  if (state & GDK_BUTTON3_MASK) k |= MK_RBUTTON;
  if (state & GDK_BUTTON2_MASK) k |= MK_MBUTTON;
  if (state & GDK_SHIFT_MASK) k |= MK_SHIFT;
  if (state & GDK_CONTROL_MASK) k |= MK_CONTROL;
  return k;
}

// Double clicks by this layer's own rule (time, distance, same window and
// button), so that CS_DBLCLKS and GetDoubleClickTime agree.
struct LastPress {
  HWND hwnd = nullptr;
  guint button = 0;
  guint32 time = 0;
  double x = 0, y = 0;
  // Set when that press completed a double click, so that it cannot begin another. Four quick
  // presses in one place come out as single, double, single, double.
  bool wasDouble = false;
} gLastPress;

// While a window holds the capture (SetCapture), the pointer's moves and
// releases over its program's other windows go to it, in its coordinates.
HWND capturedTarget(HWND hwnd, POINT* p) {
  HWND capture = GetCapture();
  // With no capture, a capture already here, or a captured window that is gone, both window and
  // point stay as they are. Otherwise the point goes by way of the screen: (5,5) in a window whose
  // client origin is (110,60) is (115,65) on the screen, and (15,25) in a capture window whose
  // origin is (100,40).
  if (!capture || capture == hwnd || !IsWindow(capture)) return hwnd;
  ClientToScreen(hwnd, p);
  ScreenToClient(capture, p);
  return capture;
}

std::atomic<MouseObserver> gMouseObserver{nullptr};

// The observer hears of the message after the procedure has returned and cannot change the result;
// by then the procedure may have destroyed `hwnd`. The pointer is loaded once, so clearing it on
// another thread cannot fall between the test and the call.
LRESULT sendMouse(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  const LRESULT r = SendMessageW(hwnd, message, wParam, lParam);
  if (MouseObserver observe = gMouseObserver.load()) observe(hwnd, message, wParam, lParam);
  return r;
}

gboolean onButtonPress(GtkWidget*, GdkEventButton* e, gpointer data) {
  if (e->type != GDK_BUTTON_PRESS) return TRUE;  // GDK's own 2- and 3-press
  HWND hwnd = hwndOf(data);
  if (nonClientMouse(hwnd, reinterpret_cast<GdkEvent*>(e))) return TRUE;
  auto w = find(hwnd);
  if (!w) return FALSE;
  // The metric is the full width of the allowed box, 4 here, so the second press may lie up to 2
  // pixels away on either side.
  const int dx = GetSystemMetrics(SM_CXDOUBLECLK) / 2, dy = GetSystemMetrics(SM_CYDOUBLECLK) / 2;
  // The times are unsigned 32-bit milliseconds, so the difference stays right when the server's
  // clock wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
  const bool isDouble = !gLastPress.wasDouble && gLastPress.hwnd == hwnd &&
                        gLastPress.button == e->button &&
                        e->time - gLastPress.time <= GetDoubleClickTime() &&
                        std::abs(e->x - gLastPress.x) <= dx && std::abs(e->y - gLastPress.y) <= dy;
  gLastPress = {hwnd, e->button, e->time, e->x, e->y, isDouble};
  // A class without CS_DBLCLKS gets a plain second press. The pair is recorded as a double all the
  // same, so the rhythm of singles and doubles does not depend on the class.
  const bool dbl = isDouble && (w->classStyle & CS_DBLCLKS);
  UINT msg;
  switch (e->button) {
    case 1: msg = dbl ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN; break;
    case 2: msg = dbl ? WM_MBUTTONDBLCLK : WM_MBUTTONDOWN; break;
    case 3: msg = dbl ? WM_RBUTTONDBLCLK : WM_RBUTTONDOWN; break;
    default: return FALSE;
  }
  // GDK's state is the one before the event: the button now going down is not in it yet and is
  // added by hand. onButtonRelease has the opposite case and takes the released button out.
  WPARAM keys = keyState(e->state);
  keys |= e->button == 1 ? MK_LBUTTON : e->button == 2 ? MK_MBUTTON : MK_RBUTTON;
  sendMouse(hwnd, msg, keys, MAKELPARAM(int(e->x), int(e->y)));
  return TRUE;
}

gboolean onButtonRelease(GtkWidget*, GdkEventButton* e, gpointer data) {
  if (nonClientMouse(hwndOf(data), reinterpret_cast<GdkEvent*>(e))) return TRUE;
  UINT msg;
  switch (e->button) {
    case 1: msg = WM_LBUTTONUP; break;
    case 2: msg = WM_MBUTTONUP; break;
    case 3: msg = WM_RBUTTONUP; break;
    default: return FALSE;
  }
  WPARAM keys = keyState(e->state);
  keys &= ~(e->button == 1 ? MK_LBUTTON : e->button == 2 ? MK_MBUTTON : MK_RBUTTON);
  POINT p{int(e->x), int(e->y)};
  HWND target = capturedTarget(hwndOf(data), &p);
  sendMouse(target, msg, keys, MAKELPARAM(p.x, p.y));
  return TRUE;
}

// Fires once for each request. trackHover is cleared before the message, so a handler of
// WM_MOUSEHOVER may ask again. hoverTimer is zeroed because returning G_SOURCE_REMOVE ends the
// source, and a later g_source_remove must not name it. The lock is let go before ScreenToClient
// and the message, which take it themselves.
gboolean hoverElapsed(gpointer data) {
  HWND hwnd = hwndOf(data);
  POINT p{};
  if (auto w = find(hwnd)) {
    std::lock_guard hold(lock());
    w->hoverTimer = 0;
    if (!w->trackHover) return G_SOURCE_REMOVE;
    w->trackHover = false;
  } else {
    return G_SOURCE_REMOVE;
  }
  GetCursorPos(&p);
  ScreenToClient(hwnd, &p);
  SendMessageW(hwnd, WM_MOUSEHOVER, 0, MAKELPARAM(p.x, p.y));
  return G_SOURCE_REMOVE;
}

// Each move starts the wait afresh, so WM_MOUSEHOVER comes after the pointer has rested for
// hoverMs. TrackMouseEvent itself only sets the flag and the time; the timer begins here, with
// motion.
void restartHover(const std::shared_ptr<Window>& w) {
  std::lock_guard hold(lock());
  if (!w->trackHover) return;
  if (w->hoverTimer) g_source_remove(w->hoverTimer);
  w->hoverTimer = g_timeout_add(w->hoverMs, &hoverElapsed, w->hwnd);
}

gboolean onMotion(GtkWidget*, GdkEventMotion* e, gpointer data) {
  HWND hwnd = hwndOf(data);
  if (nonClientMouse(hwnd, reinterpret_cast<GdkEvent*>(e))) return TRUE;
  // The hover wait belongs to the window under the pointer, so it is restarted before a capture
  // can redirect `hwnd`.
  if (auto w = find(hwnd)) restartHover(w);
  POINT p{int(e->x), int(e->y)};
  hwnd = capturedTarget(hwnd, &p);
  sendMouse(hwnd, WM_MOUSEMOVE, keyState(e->state), MAKELPARAM(p.x, p.y));
  return TRUE;
}

// Takes and clears both leave requests and the hover in one step under the lock, then sends
// without it. Each request is thus answered once, and a handler may make a new one from inside
// WM_MOUSELEAVE.
gboolean onLeave(GtkWidget*, GdkEventCrossing* e, gpointer data) {
  HWND hwnd = hwndOf(data);
  auto w = find(hwnd);
  if (!w) return FALSE;
  bool send, sendNonClient;
  {
    std::lock_guard hold(lock());
    send = w->trackLeave;
    sendNonClient = w->trackNonClientLeave;
    w->trackLeave = false;
    w->trackNonClientLeave = false;
    w->trackHover = false;
    if (w->hoverTimer) g_source_remove(w->hoverTimer);
    w->hoverTimer = 0;
  }
  if (sendNonClient) SendMessageW(hwnd, WM_NCMOUSELEAVE, 0, 0);
  if (send) SendMessageW(hwnd, WM_MOUSELEAVE, 0, 0);
  return FALSE;
}

// Turns a scroll into wheel units, positive away from the user. GDK's smooth delta_y grows
// downward, hence the minus: 0.5 becomes -60 with a WHEEL_DELTA of 120. Sideways scrolls, and
// smooth steps too small to make one unit, give 0 and are left to GTK. Unlike the other mouse
// messages, this one carries screen coordinates.
gboolean onScroll(GtkWidget*, GdkEventScroll* e, gpointer data) {
  int delta = 0;
  if (e->direction == GDK_SCROLL_UP) delta = WHEEL_DELTA;
  else if (e->direction == GDK_SCROLL_DOWN) delta = -WHEEL_DELTA;
  else if (e->direction == GDK_SCROLL_SMOOTH) delta = int(-e->delta_y * WHEEL_DELTA);
  if (!delta) return FALSE;
  SendMessageW(hwndOf(data), WM_MOUSEWHEEL, MAKEWPARAM(int(keyState(e->state)), delta),
               MAKELPARAM(int(e->x_root), int(e->y_root)));
  return TRUE;
}

// Letters of either case give the upper-case code, so 'q' and 'Q' are both 0x51, and the keypad's
// Enter counts as Return. 0 means the key has no code here: onKey then sends no key message for
// it, but may still send its character, as for an accented letter.
UINT virtualKey(guint keyval) {
  if (keyval >= GDK_KEY_a && keyval <= GDK_KEY_z) return UINT('A' + (keyval - GDK_KEY_a));
  if (keyval >= GDK_KEY_A && keyval <= GDK_KEY_Z) return UINT(keyval);
  if (keyval >= GDK_KEY_0 && keyval <= GDK_KEY_9) return UINT(keyval);
  if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F12) return VK_F1 + (keyval - GDK_KEY_F1);
  switch (keyval) {
    case GDK_KEY_BackSpace: return VK_BACK;
    case GDK_KEY_Tab: case GDK_KEY_ISO_Left_Tab: return VK_TAB;
    case GDK_KEY_Return: case GDK_KEY_KP_Enter: return VK_RETURN;
    case GDK_KEY_Shift_L: case GDK_KEY_Shift_R: return VK_SHIFT;
    case GDK_KEY_Control_L: case GDK_KEY_Control_R: return VK_CONTROL;
    case GDK_KEY_Alt_L: case GDK_KEY_Alt_R: return VK_MENU;
    case GDK_KEY_Escape: return VK_ESCAPE;
    case GDK_KEY_space: return VK_SPACE;
    case GDK_KEY_Page_Up: return VK_PRIOR;
    case GDK_KEY_Page_Down: return VK_NEXT;
    case GDK_KEY_End: return VK_END;
    case GDK_KEY_Home: return VK_HOME;
    case GDK_KEY_Left: return VK_LEFT;
    case GDK_KEY_Up: return VK_UP;
    case GDK_KEY_Right: return VK_RIGHT;
    case GDK_KEY_Down: return VK_DOWN;
    case GDK_KEY_Insert: return VK_INSERT;
    case GDK_KEY_Delete: return VK_DELETE;
    default: return 0;
  }
}

// Key input passes the owning thread's message filter, then the procedure.
void deliverKey(HWND hwnd, UINT message, WPARAM key, LPARAM info, guint state) {
  auto w = find(hwnd);
  if (!w) return;
  // The filter and tKeyModifiers are both thread-local, so they have to be used on the window's
  // own thread; set on GTK's thread, the modifiers would be invisible to a GetKeyState call in the
  // procedure. The filter gets the message by pointer and may rewrite it, so what is sent
  // afterwards comes from `msg` and not from the arguments.
  runOn(w->inbox, [&] {
    tKeyModifiers = state;
    MSG msg{hwnd, message, key, info, GetTickCount()};
    if (!RunThreadMessageFilter(&msg)) SendMessageW(hwnd, msg.message, msg.wParam, msg.lParam);
    tKeyModifiers = 0;
  });
}

gboolean onKey(GtkWidget*, GdkEventKey* e, gpointer data) {
  HWND hwnd = hwndOf(data);
  const UINT vk = virtualKey(e->keyval);
  const bool alt = e->state & GDK_MOD1_MASK;
  const bool down = e->type == GDK_KEY_PRESS;
  // Laid out as Win32 does: a repeat count of 1 in the low word, the hardware code in bits 16 to
  // 23, Alt in bit 29, and bits 30 and 31 both set for a release. Key code 38 (0x26) without Alt
  // gives 0x00260001 pressed and 0xC0260001 released.
  const LPARAM info = LPARAM(1 | (e->hardware_keycode & 0xFF) << 16 | (alt ? 1 << 29 : 0) |
                             (down ? 0 : (3u << 30)));
  if (vk) deliverKey(hwnd, down ? (alt ? WM_SYSKEYDOWN : WM_KEYDOWN) : (alt ? WM_SYSKEYUP : WM_KEYUP),
                     vk, info, e->state);
  // Characters come from presses without Control. Return, Escape and Backspace have fixed control
  // codes; another key gives its Unicode value, and a key such as Shift gives 0 and sends nothing.
  // The window is looked up again because the key message just delivered may have destroyed it.
  if (down && !(e->state & GDK_CONTROL_MASK)) {
    const gunichar c = vk == VK_RETURN ? '\r' : vk == VK_ESCAPE ? 0x1B : vk == VK_BACK ? 8 : gdk_keyval_to_unicode(e->keyval);
    if (c && find(hwnd)) deliverKey(hwnd, alt ? WM_SYSCHAR : WM_CHAR, c, info, e->state);
  }
  return TRUE;
}

gboolean onFocus(GtkWidget*, GdkEventFocus* e, gpointer data) {
  focusChanged(hwndOf(data), e->in);
  return FALSE;
}

void onActive(GObject* top, GParamSpec*, gpointer data) {
  HWND hwnd = hwndOf(data);
  const bool active = gtk_window_is_active(GTK_WINDOW(top));
  {
    Table& t = table();
    std::lock_guard hold(t.m);
    // On losing activation the entry is cleared only if it still names this window: when another
    // window has become active first, the late loss of this one must not erase it.
    if (active) t.active = hwnd;
    else if (t.active == hwnd) t.active = nullptr;
  }
  SendMessageW(hwnd, WM_NCACTIVATE, active, 0);
  SendMessageW(hwnd, WM_ACTIVATE, active ? WA_ACTIVE : WA_INACTIVE, 0);
}

// TRUE keeps GTK from destroying the window by itself. The request travels as WM_SYSCOMMAND, then
// WM_CLOSE, then DestroyWindow, each step taken by DefWindowProcW, so the window's procedure can
// stop it at either message.
gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  SendMessageW(hwndOf(data), WM_SYSCOMMAND, SC_CLOSE, 0);
  return TRUE;
}

// The move and size flags come from comparing the rectangles, not from what a caller asked. From
// (0,0,100,50) to (10,0,110,50) only SWP_NOSIZE is set. When neither place nor size differs, no
// message goes out, whatever `extra` holds.
void sendPositionChanged(HWND hwnd, const RECT& before, const RECT& after, UINT extra) {
  WINDOWPOS pos{hwnd, nullptr, after.left, after.top, after.right - after.left,
                after.bottom - after.top, SWP_NOZORDER | SWP_NOACTIVATE | extra};
  if (before.left == after.left && before.top == after.top) pos.flags |= SWP_NOMOVE;
  if (before.right - before.left == after.right - after.left &&
      before.bottom - before.top == after.bottom - after.top)
    pos.flags |= SWP_NOSIZE;
  if ((pos.flags & (SWP_NOMOVE | SWP_NOSIZE)) == (SWP_NOMOVE | SWP_NOSIZE)) return;
  SendMessageW(hwnd, WM_WINDOWPOSCHANGED, 0, LPARAM(&pos));
}

// Main thread, under lock(): a top-level's place or size is asked of GTK
// and X from here on.
void noteAsked(Window& w, bool size) {
  // Must run before the GTK calls it covers: their requests then carry this serial or a later one,
  // and onConfigure can tell an older event by its smaller number. A size, unlike a place, waits
  // in GTK until the next layout, which is what sizeInGtk records.
  w.askedSerial = nextRequestSerial();
  if (size) w.sizeInGtk = true;
}

// Each configure event of a top-level with the serial of the last request
// the server had done when it made it.
GdkFilterReturn onTopEvent(GdkXEvent* native, GdkEvent*, gpointer data) {
  unsigned long serial;
  SIZE size;
  if (!configureSerial(native, &serial, &size)) return GDK_FILTER_CONTINUE;
  if (auto w = find(hwndOf(data))) {
    std::lock_guard hold(lock());
    // Queued in order of arrival for onConfigure, which sees GDK's form of the same event without
    // its serial and matches the two by size. The length is capped at 64, oldest out first, so
    // entries that are never matched cannot pile up.
    w->configureSerials.emplace_back(serial, size);
    if (w->configureSerials.size() > 64) w->configureSerials.pop_front();
  }
  return GDK_FILTER_CONTINUE;
}

// GTK sends a top-level's new size in the layout phase of its frame clock:
// the serial before it, and after it the size is on its way.
void onLayoutBegins(GdkFrameClock*, gpointer data) {
  if (auto w = find(hwndOf(data))) {
    std::lock_guard hold(lock());
    if (w->sizeInGtk) w->layoutSerial = nextRequestSerial();
  }
}
void onLayoutEnds(GdkFrameClock*, gpointer data) {
  if (auto w = find(hwndOf(data))) {
    std::lock_guard hold(lock());
    if (w->sizeInGtk && w->layoutSerial) {
      w->sizeInGtk = false;
      // From here the size counts as sent, and events made before the layout began are stale. With
      // a request noted at serial 100 and a layout starting at 140, a configure event of serial
      // 120 still shows the old size and is refused. The maximum keeps a later request, noted
      // during the layout, from being lowered.
      w->askedSerial = std::max(w->askedSerial, w->layoutSerial);
    }
    w->layoutSerial = 0;
  }
}

gboolean onConfigure(GtkWidget* top, GdkEventConfigure* e, gpointer data) {
  HWND hwnd = hwndOf(data);
  auto w = find(hwnd);
  if (!w) return FALSE;
  int x = e->x, y = e->y;
  // The corner of the window manager's frame in root coordinates, which is the point
  // gtk_window_move places; taking another corner would make the rectangle drift when a program
  // moves a window to where it was told it is.
  if (GdkWindow* gw = gtk_widget_get_window(top)) gdk_window_get_root_origin(gw, &x, &y);
  RECT before, after;
  {
    std::lock_guard hold(lock());
    before = w->rect;
    // Configure events trail the requests: one made before the newest
    // request (or while GTK still holds a size) must not undo the
    // rectangle that request has set.
    unsigned long serial = ~0ul;
    auto& seen = w->configureSerials;
    // Entries ahead of the match are dropped as older. If no entry has this event's size, the
    // queue ends up empty and the serial stays at its maximum, so the event is accepted unless GTK
    // still holds a size.
    while (!seen.empty()) {
      const auto [s, z] = seen.front();
      seen.pop_front();
      if (z.cx == e->width && z.cy == e->height) {
        serial = s;
        break;
      }
    }
    if (serial >= w->askedSerial && !w->sizeInGtk)
      w->rect = RECT{x, y, x + e->width, y + e->height};
    after = w->rect;
  }
  // Done before the message below, because the default handling of WM_WINDOWPOSCHANGED reads the
  // client rectangle for WM_SIZE.
  if (before.right - before.left != after.right - after.left || before.bottom - before.top != after.bottom - after.top)
    recalcClientInset(hwnd);
  sendPositionChanged(hwnd, before, after, 0);
  return FALSE;
}

gboolean onWindowState(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  HWND hwnd = hwndOf(data);
  auto w = find(hwnd);
  if (!w) return FALSE;
  bool iconic = e->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
  bool zoomed = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  RECT r;
  {
    std::lock_guard hold(lock());
    // GTK reports other state bits here too, such as focus; only a change in minimised or
    // maximised goes further.
    if (iconic == w->iconic && zoomed == w->zoomed) return FALSE;
    w->iconic = iconic;
    w->zoomed = zoomed;
    r = w->rect;
  }
  SendMessageW(hwnd, WM_SIZE, iconic ? SIZE_MINIMIZED : zoomed ? SIZE_MAXIMIZED : SIZE_RESTORED,
               MAKELPARAM(r.right - r.left, r.bottom - r.top));
  return FALSE;
}

void onRealize(GtkWidget*, gpointer data) {
  if (auto w = find(hwndOf(data))) showCursorOn(w);
}

// The GTK part of a window: a GtkLayout (a surface of its own with no
// size of its own), inside a GtkWindow for a top-level.
void makeGtkPart(const std::shared_ptr<Window>& w, GtkWidget* parentArea) {
  GtkWidget* area = gtk_layout_new(nullptr, nullptr);
  gtk_widget_set_can_focus(area, TRUE);
  gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                  GDK_POINTER_MOTION_MASK | GDK_SCROLL_MASK | GDK_KEY_PRESS_MASK |
                                  GDK_KEY_RELEASE_MASK | GDK_ENTER_NOTIFY_MASK |
                                  GDK_LEAVE_NOTIFY_MASK | GDK_FOCUS_CHANGE_MASK |
                                  GDK_STRUCTURE_MASK | GDK_EXPOSURE_MASK);
  // The callbacks get the handle, not a pointer to the Window. They look it up with find(), so an
  // event that arrives after the window has left the table finds nothing instead of freed memory.
  gpointer data = w->hwnd;
  g_signal_connect(area, "button-press-event", G_CALLBACK(onButtonPress), data);
  g_signal_connect(area, "button-release-event", G_CALLBACK(onButtonRelease), data);
  g_signal_connect(area, "motion-notify-event", G_CALLBACK(onMotion), data);
  g_signal_connect(area, "leave-notify-event", G_CALLBACK(onLeave), data);
  g_signal_connect(area, "scroll-event", G_CALLBACK(onScroll), data);
  g_signal_connect(area, "key-press-event", G_CALLBACK(onKey), data);
  g_signal_connect(area, "key-release-event", G_CALLBACK(onKey), data);
  g_signal_connect(area, "focus-in-event", G_CALLBACK(onFocus), data);
  g_signal_connect(area, "focus-out-event", G_CALLBACK(onFocus), data);
  // A widget or window of zero size is not possible in GTK, so an empty rectangle still gets one
  // pixel each way here; w->rect keeps the real size.
  const int width = std::max<int>(w->rect.right - w->rect.left, 1);
  const int height = std::max<int>(w->rect.bottom - w->rect.top, 1);
  w->area = area;
  attachPainting(w);
  g_signal_connect(area, "realize", G_CALLBACK(onRealize), data);
  if (w->child) {
    gtk_widget_set_size_request(area, width, height);
    const POINT o = childOrigin(w->parent);
    gtk_layout_put(GTK_LAYOUT(parentArea), area, w->rect.left + o.x, w->rect.top + o.y);
    return;
  }
  GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->top = top;
  gtk_window_set_title(GTK_WINDOW(top), w->title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(top), (w->style & WS_CAPTION) == WS_CAPTION);
  gtk_window_set_resizable(GTK_WINDOW(top), TRUE);
  if (w->exStyle & WS_EX_TOOLWINDOW) {
    gtk_window_set_type_hint(GTK_WINDOW(top), GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(top), TRUE);
  }
  if (w->exStyle & WS_EX_TOPMOST) gtk_window_set_keep_above(GTK_WINDOW(top), TRUE);
  if (w->exStyle & WS_EX_NOACTIVATE) gtk_window_set_accept_focus(GTK_WINDOW(top), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(top), width, height);
  gtk_window_move(GTK_WINDOW(top), w->rect.left, w->rect.top);
  // A size request is also a minimum. With the full size requested here, neither the user nor a
  // program could make the top-level smaller than it was at first.
  gtk_widget_set_size_request(area, 1, 1);
  gtk_container_add(GTK_CONTAINER(top), area);
  gtk_widget_add_events(top, GDK_STRUCTURE_MASK);
  g_signal_connect(top, "configure-event", G_CALLBACK(onConfigure), data);
  g_signal_connect(top, "delete-event", G_CALLBACK(onDelete), data);
  g_signal_connect(top, "window-state-event", G_CALLBACK(onWindowState), data);
  g_signal_connect(top, "notify::is-active", G_CALLBACK(onActive), data);
  g_signal_connect(top, "realize", G_CALLBACK(onRealize), data);
  if (auto owner = find(w->parent); owner && owner->top)
    gtk_window_set_transient_for(GTK_WINDOW(top), GTK_WINDOW(owner->top));
  // Realized at once, though not yet shown, because the event filter and the frame clock below
  // need the GdkWindow. The two layout handlers bracket GTK's own: one is connected to run before
  // the default handler, the other after it.
  gtk_widget_realize(top);
  GdkWindow* gw = gtk_widget_get_window(top);
  gdk_window_add_filter(gw, &onTopEvent, data);
  GdkFrameClock* clock = gdk_window_get_frame_clock(gw);
  g_signal_connect(clock, "layout", G_CALLBACK(onLayoutBegins), data);
  g_signal_connect_after(clock, "layout", G_CALLBACK(onLayoutEnds), data);
}

void destroyGtkPart(const std::shared_ptr<Window>& w) {
  if (w->hoverTimer) g_source_remove(w->hoverTimer);
  w->hoverTimer = 0;
  GtkWidget* widget = w->top ? w->top : w->area;
  // Cleared before the widget is destroyed, so whatever runs during the destruction and looks at
  // this window sees that it has no GTK part. Destroying a top-level takes its area, and the child
  // areas inside it, along.
  w->top = w->area = nullptr;
  detachPainting(w);
  if (widget) gtk_widget_destroy(widget);
}

// A child shown in a mapped parent has its place only from the parent's
// next layout; until then GTK finds no window of it under the pointer, and
// a click already queued there goes to the parent (the second of two quick
// clicks where a wizard's Finish takes Next's place). Win32 hit-tests a
// shown window at once: it is placed now, as the layout would place it.
void placeNow(GtkWidget* widget) {
  GtkWidget* parent = gtk_widget_get_parent(widget);
  if (!GTK_IS_LAYOUT(parent) || !gtk_widget_get_mapped(widget)) return;
  int x = 0, y = 0;
  gtk_container_child_get(GTK_CONTAINER(parent), widget, "x", &x, "y", &y, nullptr);
  GtkRequisition size;
  gtk_widget_get_preferred_size(widget, &size, nullptr);
  GtkAllocation place{x, y, size.width, size.height};
  gtk_widget_size_allocate(widget, &place);
}

// Main thread only. A child knows just shown and hidden; the minimise, maximise and restore
// commands apply to a top-level. Whether mapping takes the focus has to be settled before the
// widget is shown, and the area is shown first so that the window does not appear empty.
void applyShow(const std::shared_ptr<Window>& w, int command) {
  GtkWidget* widget = w->top ? w->top : w->area;
  if (!widget) return;
  if (command == SW_HIDE) {
    gtk_widget_hide(widget);
    return;
  }
  if (w->top) {
    const bool noActivate = command == SW_SHOWNOACTIVATE || command == SW_SHOWNA ||
                            command == SW_SHOWMINNOACTIVE || (w->exStyle & WS_EX_NOACTIVATE);
    gtk_window_set_focus_on_map(GTK_WINDOW(w->top), !noActivate);
    gtk_widget_show(w->area);
  }
  gtk_widget_show(widget);
  if (!w->top) {
    placeNow(widget);
    return;
  }
  switch (command) {
    case SW_SHOWMINIMIZED: case SW_MINIMIZE: case SW_SHOWMINNOACTIVE:
      gtk_window_iconify(GTK_WINDOW(w->top));
      break;
    case SW_SHOWMAXIMIZED:
      gtk_window_maximize(GTK_WINDOW(w->top));
      break;
    case SW_RESTORE: case SW_SHOWNORMAL:
      gtk_window_deiconify(GTK_WINDOW(w->top));
      gtk_window_unmaximize(GTK_WINDOW(w->top));
      break;
    default:
      break;
  }
}

// find() for calls that report failure the Win32 way, by setting the last error for an unknown
// handle.
std::shared_ptr<Window> need(HWND hwnd) {
  auto w = find(hwnd);
  if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return w;
}

void destroyTree(const std::shared_ptr<Window>& w, bool top);

}  // namespace

namespace ui_detail {

void setMouseObserver(MouseObserver observer) { gMouseObserver.store(observer); }

void focusChanged(HWND hwnd, bool in) {
  Table& t = table();
  HWND other;
  {
    std::lock_guard hold(t.m);
    // The window that had the focus goes with WM_SETFOCUS as the one losing it; it is null when
    // that window's focus-out came first and cleared the entry. The table changes before the
    // message, so GetFocus inside a handler already gives the new state.
    other = t.focus;
    if (in) t.focus = hwnd;
    else if (t.focus == hwnd) t.focus = nullptr;
  }
  SendMessageW(hwnd, in ? WM_SETFOCUS : WM_KILLFOCUS, WPARAM(in ? other : nullptr), 0);
}

// Guards the fields of every Window. It is a plain mutex and cannot be taken twice by one thread,
// so it has to be released before SendMessageW, ClientToScreen, GetClientRect or a callback, which
// take it themselves or run code that does.
std::mutex& lock() {
  static std::mutex m;
  return m;
}

// The result keeps the Window object alive, not the window: it may be destroyed and leave the
// table while the caller holds the pointer. Code that has sent a message in between looks the
// handle up again.
std::shared_ptr<Window> find(HWND hwnd) {
  if (!hwnd) return nullptr;
  Table& t = table();
  std::lock_guard hold(t.m);
  auto it = t.windows.find(hwnd);
  return it == t.windows.end() ? nullptr : it->second;
}

HCURSOR classCursor(const std::string& className) {
  Table& t = table();
  std::lock_guard hold(t.m);
  auto it = t.classes.find(fold(className.c_str()));
  return it == t.classes.end() ? nullptr : it->second.wc.hCursor;
}

// The cursor belongs to the class, so the change reaches every window whose cursor is looked up
// through classCursor. `previous` is written only on success and must not be null.
bool setClassCursor(HWND hwnd, HCURSOR cursor, HCURSOR* previous) {
  auto w = find(hwnd);
  if (!w) return false;
  Table& t = table();
  std::lock_guard hold(t.m);
  auto it = t.classes.find(fold(w->className.c_str()));
  if (it == t.classes.end()) return false;
  *previous = it->second.wc.hCursor;
  it->second.wc.hCursor = cursor;
  return true;
}

std::vector<std::shared_ptr<Window>> allWindows() {
  Table& t = table();
  std::lock_guard hold(t.m);
  std::vector<std::shared_ptr<Window>> all;
  all.reserve(t.windows.size());
  for (auto& [hwnd, w] : t.windows) all.push_back(w);
  return all;
}

// Runs the procedure on the calling thread, which has to be the window's own. The pointer is
// copied under the lock, so a procedure may replace itself and the change counts from the next
// message. Exceptions end here, since the callers include GTK's C callbacks. Such a message
// answers 0: from WM_NCCREATE that refuses the window, from WM_CREATE it lets creation go on.
LRESULT callProc(const std::shared_ptr<Window>& w, UINT message, WPARAM wParam, LPARAM lParam) {
  WNDPROC proc;
  {
    std::lock_guard hold(lock());
    proc = w->proc;
  }
  if (!proc) return DefWindowProcW(w->hwnd, message, wParam, lParam);
  try {
    return proc(w->hwnd, message, wParam, lParam);
  } catch (const std::exception& e) {
    ++table().unhandled;
    g_warning("window %p, message 0x%04x: unhandled exception: %s", static_cast<void*>(w->hwnd),
              message, e.what());
  } catch (...) {
    ++table().unhandled;
    g_warning("window %p, message 0x%04x: unhandled exception", static_cast<void*>(w->hwnd),
              message);
  }
  return 0;
}

}  // namespace ui_detail

// ---------------------------------------------------------------- classes
ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
  if (!wc || !wc->lpszClassName || !*wc->lpszClassName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  installLayer();
  Table& t = table();
  std::lock_guard hold(t.m);
  auto [it, inserted] = t.classes.try_emplace(fold(wc->lpszClassName));
  if (!inserted) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  it->second.wc = *wc;
  it->second.name = wc->lpszClassName;
  it->second.wc.lpszClassName = it->second.name.c_str();
  return gNextAtom++;
}

// Windows already made keep working, for they hold their own copies of the procedure, style and
// background. Their class cursor is looked up by name, so that is gone with the class.
BOOL UnregisterClassW(const char* className, HINSTANCE) {
  if (!className) return FALSE;
  Table& t = table();
  std::lock_guard hold(t.m);
  return t.classes.erase(fold(className)) ? TRUE : FALSE;
}

// The lpszClassName in the result points into the table's own entry, not at the name passed in,
// and is good until the class is unregistered.
BOOL GetClassInfoExW(HINSTANCE, const char* className, WNDCLASSEXW* wc) {
  if (!className || !wc) return FALSE;
  Table& t = table();
  std::lock_guard hold(t.m);
  auto it = t.classes.find(fold(className));
  if (it == t.classes.end()) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return FALSE;
  }
  *wc = it->second.wc;
  return TRUE;
}

// ---------------------------------------------------------------- windows
HWND CreateWindowExW(DWORD exStyle, const char* className, const char* title, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menuOrId, HINSTANCE instance,
                     void* param) {
  installLayer();
  WNDCLASSEXW wc;
  if (!className || !GetClassInfoExW(instance, className, &wc)) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  auto w = std::make_shared<Window>();
  w->hwnd = winwindow::newHandle();
  w->className = wc.lpszClassName;
  w->classStyle = wc.style;
  w->background = wc.hbrBackground;
  w->proc = wc.lpfnWndProc;
  w->style = style;
  w->exStyle = exStyle;
  w->messageOnly = parent == HWND_MESSAGE;
  w->child = (style & WS_CHILD) && !w->messageOnly;
  w->parent = w->messageOnly ? nullptr : parent;
  // Checked before the window enters the table or its parent's list, so that this refusal leaves
  // nothing to undo.
  if (w->child && !find(parent)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  w->id = w->child ? LONG_PTR(reinterpret_cast<uintptr_t>(menuOrId)) : 0;
  w->instance = instance;
  w->title = title ? title : "";
  // The window belongs to the thread that creates it from here on: its messages run there, and
  // DestroyWindow refuses any other thread.
  w->inbox = currentInbox();
  w->threadId = GetCurrentThreadId();
  // A default x settles y as well, and a default width settles the height: CW_USEDEFAULT for the
  // width gives 640 by 480 whatever height was passed.
  if (x == CW_USEDEFAULT) x = y = 0;
  if (width == CW_USEDEFAULT) {
    width = 640;
    height = 480;
  }
  w->rect = RECT{x, y, x + std::max(width, 0), y + std::max(height, 0)};
  w->visible = false;
  {
    // Entered before the GTK part is made and before the first message, because SendMessageW and
    // the event callbacks reach a window only through this table.
    Table& t = table();
    std::lock_guard hold(t.m);
    t.windows[w->hwnd] = w;
  }
  if (w->child) {
    auto p = find(parent);
    std::lock_guard hold(lock());
    p->children.push_back(w->hwnd);
  }

  // The GTK part exists before WM_CREATE, where children are made.
  if (!w->messageOnly) {
    auto p = w->child ? find(parent) : nullptr;
    runOnMain([&] {
      // A child whose parent has no surface, such as a child of a message-only window, gets no GTK
      // part either; it still has its handle and its messages.
      if (w->child && !p->area) return;
      makeGtkPart(w, p ? p->area : nullptr);
    });
  }

  CREATESTRUCTW cs;
  cs.lpCreateParams = param;
  cs.hInstance = instance;
  cs.hMenu = menuOrId;
  cs.hwndParent = parent;
  cs.x = x;
  cs.y = y;
  cs.cx = width;
  cs.cy = height;
  cs.style = LONG(style);
  cs.lpszName = w->title.c_str();
  cs.lpszClass = w->className.c_str();
  cs.dwExStyle = exStyle;
  // A 0 from WM_NCCREATE or a -1 from WM_CREATE undoes the creation through DestroyWindow, so the
  // procedure also sees WM_DESTROY and WM_NCDESTROY. The client inset is worked out between the
  // two, so that WM_CREATE can already read a right client rectangle and place children by it.
  const bool ncCreated = SendMessageW(w->hwnd, WM_NCCREATE, 0, LPARAM(&cs));
  if (ncCreated) recalcClientInset(w->hwnd);
  if (!ncCreated || SendMessageW(w->hwnd, WM_CREATE, 0, LPARAM(&cs)) == -1) {
    DestroyWindow(w->hwnd);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  {
    std::lock_guard hold(lock());
    // Until this is set, endSession passes the window over, so one still inside WM_CREATE is not
    // asked about the end of the session.
    w->created = true;
  }
  if (!w->child && !w->messageOnly) {
    winwindow::PublishedWindow pub;
    pub.hwnd = w->hwnd;
    pub.windowClass = w->className;
    pub.title = w->title;
    winwindow::publish(pub);
  }
  if (style & WS_VISIBLE) {
    {
      std::lock_guard hold(lock());
      // ShowWindow takes this bit for the present state. Left set, it would make the window look
      // shown already, and WM_SHOWWINDOW and the bringing to the front would be skipped.
      w->style &= ~WS_VISIBLE;
    }
    ShowWindow(w->hwnd, SW_SHOW);
  }
  return w->hwnd;
}

namespace {

// Tears down in a fixed order: WM_DESTROY to the parent before its children, then the GTK part,
// then WM_NCDESTROY, then the table entry. `top` marks the root of the tree; the widgets of the
// children go with the root's. The flag `destroying` makes a second call return at once, as when a
// WM_DESTROY handler destroys the same window again.
void destroyTree(const std::shared_ptr<Window>& w, bool top) {
  {
    std::lock_guard hold(lock());
    if (w->destroying) return;
    w->destroying = true;
  }
  Table& t = table();
  {
    std::lock_guard hold(t.m);
    if (t.capture == w->hwnd) t.capture = nullptr;
  }
  SendMessageW(w->hwnd, WM_DESTROY, 0, 0);
  std::vector<HWND> children;
  {
    std::lock_guard hold(lock());
    // A copy, because the handlers run below may add or remove children and would upset a walk
    // over the list itself. A child already gone by its turn is skipped by find().
    children = w->children;
  }
  for (HWND c : children)
    if (auto cw = find(c)) {
      // A child of another thread is destroyed on its own thread.
      runOn(cw->inbox, [&] { destroyTree(cw, false); });
    }
  if (top) {
    // A message-only window has no GTK part: its thread never waits for
    // the main one.
    if (!w->messageOnly) runOnMain([&] { destroyGtkPart(w); });
    if (!w->child) winwindow::unpublish(w->hwnd);
  }
  msgloop_detail::forgetWindow(w->hwnd);
  SendMessageW(w->hwnd, WM_NCDESTROY, 0, 0);
  {
    std::lock_guard hold(t.m);
    // Only after WM_NCDESTROY, which could not be delivered without the entry. From here the
    // handle is unknown, and the Window lives on only in pointers still held.
    t.windows.erase(w->hwnd);
    if (t.focus == w->hwnd) t.focus = nullptr;
    if (t.active == w->hwnd) t.active = nullptr;
  }
  // Only the root leaves its parent's list. The others have parents that are being destroyed with
  // them, so their lists are left alone.
  if (w->child && top)
    if (auto p = find(w->parent)) {
      std::lock_guard hold(lock());
      std::erase(p->children, w->hwnd);
    }
}

}  // namespace

BOOL DestroyWindow(HWND hwnd) {
  auto w = need(hwnd);
  if (!w) return FALSE;
  if (w->threadId != GetCurrentThreadId()) {
    // Win32 refuses; the layer's callers destroy from the owner only.
    SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
    return FALSE;
  }
  {
    std::lock_guard hold(lock());
    if (w->visible && !w->destroying) {
      w->visible = false;
    }
  }
  // Hidden first, so that the window leaves the screen at once and not only when the handlers of
  // the whole tree have finished.
  if (!w->messageOnly)
    runOnMain([&] {
      GtkWidget* widget = w->top ? w->top : w->area;
      if (widget) gtk_widget_hide(widget);
    });
  destroyTree(w, true);
  return TRUE;
}

LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return proc ? proc(hwnd, message, wParam, lParam) : 0;
}

// On the window's own thread this is a plain call of the procedure; from another it is carried to
// that thread, and the caller gets the result back. The handle is checked again over there, since
// the window may have been destroyed in the meantime; the answer is then 0.
LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto w = find(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  LRESULT result = 0;
  if (w->threadId == GetCurrentThreadId()) return callProc(w, message, wParam, lParam);
  runOn(w->inbox, [&] {
    if (find(hwnd)) result = callProc(w, message, wParam, lParam);
  });
  return result;
}

LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto w = find(hwnd);
  if (!w) return 0;
  // The painting side gets the first look, so a message it answers does not reach the cases below.
  if (LRESULT r; defWindowProcGdi(hwnd, message, wParam, lParam, &r)) return r;
  switch (message) {
    case WM_NCCREATE:
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_SETTEXT: {
      const std::string text = lParam ? reinterpret_cast<const char*>(lParam) : "";
      {
        std::lock_guard hold(lock());
        w->title = text;
      }
      runOnMain([&] {
        if (w->top) gtk_window_set_title(GTK_WINDOW(w->top), text.c_str());
      });
      if (!w->child && !w->messageOnly) winwindow::setPublishedTitle(hwnd, text);
      return TRUE;
    }
    case WM_GETTEXT: {
      if (!wParam || !lParam) return 0;
      std::string text;
      {
        std::lock_guard hold(lock());
        text = w->title;
      }
      // Never inside a character.
      size_t n = std::min<size_t>(text.size(), wParam - 1);
      while (n > 0 && n < text.size() && (uint8_t(text[n]) & 0xC0) == 0x80) --n;
      // Text is UTF-8 and sizes count bytes. The title "aé" is 61 C3 A9; with room for 3, two
      // bytes could be copied, but the third is a continuation byte, so the cut moves back to 1
      // and the result is "a". The terminator always fits, since n is at most wParam - 1.
      memcpy(reinterpret_cast<char*>(lParam), text.data(), n);
      reinterpret_cast<char*>(lParam)[n] = 0;
      return LRESULT(n);
    }
    case WM_GETTEXTLENGTH: {
      std::lock_guard hold(lock());
      return LRESULT(w->title.size());
    }
    case WM_WINDOWPOSCHANGED: {
      auto* pos = reinterpret_cast<WINDOWPOS*>(lParam);
      if (!pos) return 0;
      RECT client;
      GetClientRect(hwnd, &client);
      // WM_MOVE and WM_SIZE are born here. A procedure that handles WM_WINDOWPOSCHANGED itself and
      // does not pass it on gets neither. WM_SIZE carries the client size, not the window's.
      if (!(pos->flags & SWP_NOMOVE)) SendMessageW(hwnd, WM_MOVE, 0, MAKELPARAM(pos->x, pos->y));
      if (!(pos->flags & SWP_NOSIZE)) {
        bool iconic, zoomed;
        {
          std::lock_guard hold(lock());
          iconic = w->iconic;
          zoomed = w->zoomed;
        }
        SendMessageW(hwnd, WM_SIZE, iconic ? SIZE_MINIMIZED : zoomed ? SIZE_MAXIMIZED : SIZE_RESTORED,
                     MAKELPARAM(client.right, client.bottom));
      }
      return 0;
    }
    case WM_SYSCOMMAND:
      // The low four bits are not part of the command, so 0xF062 is handled like SC_CLOSE, 0xF060.
      switch (wParam & 0xFFF0) {
        case SC_CLOSE: SendMessageW(hwnd, WM_CLOSE, 0, 0); break;
        case SC_MINIMIZE: ShowWindow(hwnd, SW_MINIMIZE); break;
        case SC_MAXIMIZE: ShowWindow(hwnd, SW_SHOWMAXIMIZED); break;
        case SC_RESTORE: ShowWindow(hwnd, SW_RESTORE); break;
        default: break;
      }
      return 0;
    case WM_RBUTTONUP: {
      // The button message has client coordinates, while WM_CONTEXTMENU takes screen ones.
      POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      ClientToScreen(hwnd, &p);
      SendMessageW(hwnd, WM_CONTEXTMENU, WPARAM(hwnd), MAKELPARAM(p.x, p.y));
      return 0;
    }
    case WM_CONTEXTMENU:
    case WM_MOUSEWHEEL:
      // Unhandled, they go on to the parent.
      if (w->child) return SendMessageW(w->parent, message, wParam, lParam);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_NCACTIVATE:
      return TRUE;
    case WM_NCHITTEST:
      return 1;  // HTCLIENT
    case WM_ERASEBKGND:
      return 0;
    default:
      return 0;
  }
}

LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
  auto w = need(hwnd);
  if (!w) return 0;
  std::lock_guard hold(lock());
  switch (index) {
    case GWLP_WNDPROC: return LONG_PTR(w->proc);
    case GWLP_HINSTANCE: return LONG_PTR(w->instance);
    case GWLP_HWNDPARENT: return LONG_PTR(w->parent);
    case GWLP_ID: return w->id;
    case GWL_STYLE: return LONG_PTR(w->style);
    case GWL_EXSTYLE: return LONG_PTR(w->exStyle);
    case GWLP_USERDATA: return w->userData;
    default:
      // Indexes from 0 up are slots of the window's own, kept in a map: each index holds a full
      // value, so slots 0 and 4 do not overlap, and one not yet written reads as 0.
      if (index >= 0) return w->extra.count(index) ? w->extra[index] : 0;
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
  }
}

// Returns the value before, so 0 can mean either a former 0 or a failure. Only the stored value
// changes: a new style here sends no message and touches no widget, and a new procedure takes
// effect with the next message.
LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
  auto w = need(hwnd);
  if (!w) return 0;
  std::lock_guard hold(lock());
  LONG_PTR before = 0;
  switch (index) {
    case GWLP_WNDPROC:
      before = LONG_PTR(w->proc);
      w->proc = reinterpret_cast<WNDPROC>(value);
      break;
    case GWLP_ID:
      before = w->id;
      w->id = value;
      break;
    case GWL_STYLE:
      before = LONG_PTR(w->style);
      w->style = DWORD(value);
      break;
    case GWL_EXSTYLE:
      before = LONG_PTR(w->exStyle);
      w->exStyle = DWORD(value);
      break;
    case GWLP_USERDATA:
      before = w->userData;
      w->userData = value;
      break;
    default:
      if (index >= 0) {
        before = w->extra.count(index) ? w->extra[index] : 0;
        w->extra[index] = value;
        break;
      }
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
  }
  return before;
}

BOOL SetWindowTextW(HWND hwnd, const char* text) {
  if (!find(hwnd)) return FALSE;
  return SendMessageW(hwnd, WM_SETTEXT, 0, LPARAM(text ? text : "")) ? TRUE : FALSE;
}

int GetWindowTextW(HWND hwnd, char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  buffer[0] = 0;
  return int(SendMessageW(hwnd, WM_GETTEXT, WPARAM(size), LPARAM(buffer)));
}

int GetWindowTextLengthW(HWND hwnd) { return int(SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0)); }

// The title may change between the two calls. The second one reports how much it really copied,
// and the string is cut to that; a title that has grown is cut to the first length.
std::string GetWindowTextString(HWND hwnd) {
  const int n = GetWindowTextLengthW(hwnd);
  std::string text(size_t(n) + 1, '\0');
  text.resize(size_t(GetWindowTextW(hwnd, text.data(), n + 1)));
  return text;
}

DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId) {
  if (processId) *processId = hwnd ? DWORD(winwindow::ownerOf(hwnd)) : 0;
  auto w = find(hwnd);
  return w ? w->threadId : 0;
}

// The two locks are taken one after the other, not nested, and the callback runs with neither, so
// it may call back into this layer. The list is fixed before the first call: a callback that
// destroys windows may still be given their handles afterwards. Returning 0 from it ends the walk
// with FALSE.
BOOL EnumThreadWindows(DWORD threadId, WNDENUMPROC callback, LPARAM lParam) {
  std::vector<std::shared_ptr<Window>> all;
  {
    Table& t = table();
    std::lock_guard hold(t.m);
    for (auto& [hwnd, w] : t.windows) all.push_back(w);
  }
  std::vector<HWND> tops;
  {
    std::lock_guard fields(lock());
    for (auto& w : all)
      if (w->threadId == threadId && !w->child && !w->messageOnly && !w->destroying) tops.push_back(w->hwnd);
  }
  for (HWND hwnd : tops)
    if (!callback(hwnd, lParam)) return FALSE;
  return TRUE;
}

HWND GetParent(HWND hwnd) {
  auto w = find(hwnd);
  if (!w) return nullptr;
  std::lock_guard hold(lock());
  // For a child this is its parent; for a top-level it is the owner, or null without one.
  return w->parent;
}

HWND GetWindow(HWND hwnd, UINT relation) {
  auto w = find(hwnd);
  if (!w) return nullptr;
  std::lock_guard hold(lock());
  switch (relation) {
    case GW_CHILD:
      return w->children.empty() ? nullptr : w->children.front();
    case GW_OWNER:
      return w->child ? nullptr : w->parent;
    case GW_HWNDNEXT: {
      if (!w->child) return nullptr;
      // find() takes the table's mutex while lock() is held, which sets the order for the two.
      // Siblings follow in the order they joined this parent, which raising or lowering a window
      // does not change.
      auto p = find(w->parent);
      if (!p) return nullptr;
      auto it = std::find(p->children.begin(), p->children.end(), hwnd);
      if (it == p->children.end() || ++it == p->children.end()) return nullptr;
      return *it;
    }
    default:
      return nullptr;
  }
}

// Looks at direct children only. If several have the same id, the one that joined the parent first
// wins.
HWND GetDlgItem(HWND parent, int id) {
  auto p = find(parent);
  if (!p) return nullptr;
  std::vector<HWND> children;
  {
    std::lock_guard hold(lock());
    children = p->children;
  }
  for (HWND c : children)
    if (auto cw = find(c); cw && cw->id == id) return c;
  return nullptr;
}

int GetDlgCtrlID(HWND hwnd) { return int(GetWindowLongPtrW(hwnd, GWLP_ID)); }

BOOL IsChild(HWND parent, HWND hwnd) {
  // Climbs while the window is a child, so a top-level is not a child of its owner, and a window
  // is not a child of itself.
  for (auto w = find(hwnd); w && w->child; w = find(w->parent))
    if (w->parent == parent) return TRUE;
  return FALSE;
}

BOOL IsWindowVisible(HWND hwnd) {
  // The window and every parent up to the top-level must have WS_VISIBLE; a shown child in a
  // hidden parent gives FALSE.
  for (auto w = find(hwnd); w; w = w->child ? find(w->parent) : nullptr) {
    std::lock_guard hold(lock());
    if (!(w->style & WS_VISIBLE)) return FALSE;
    if (!w->child) return TRUE;
  }
  return FALSE;
}

BOOL IsWindowEnabled(HWND hwnd) {
  auto w = find(hwnd);
  if (!w) return FALSE;
  std::lock_guard hold(lock());
  return (w->style & WS_DISABLED) ? FALSE : TRUE;
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
  auto w = find(hwnd);
  if (!w) return FALSE;
  bool wasDisabled;
  {
    std::lock_guard hold(lock());
    wasDisabled = w->style & WS_DISABLED;
    if (enable) w->style &= ~WS_DISABLED;
    else w->style |= WS_DISABLED;
  }
  runOnMain([&] {
    if (w->area) gtk_widget_set_sensitive(w->top ? w->top : w->area, enable);
  });
  // Equal means nothing changed: a disabled window disabled again has true on both sides.
  // WM_ENABLE is sent only for a real change, and the result tells whether the window was disabled
  // before.
  if (wasDisabled == !enable) return wasDisabled;
  SendMessageW(hwnd, WM_ENABLE, enable, 0);
  return wasDisabled;
}

BOOL IsIconic(HWND hwnd) {
  auto w = find(hwnd);
  if (!w) return FALSE;
  std::lock_guard hold(lock());
  return w->iconic;
}

BOOL IsZoomed(HWND hwnd) {
  auto w = find(hwnd);
  if (!w) return FALSE;
  std::lock_guard hold(lock());
  return w->zoomed;
}

BOOL ShowWindow(HWND hwnd, int command) {
  auto w = need(hwnd);
  if (!w) return FALSE;
  bool wasVisible;
  {
    std::lock_guard hold(lock());
    wasVisible = w->style & WS_VISIBLE;
  }
  const bool show = command != SW_HIDE;
  // Sent before the style bit changes, so a handler still sees the old state, and only when the
  // window really goes from hidden to shown or back. The command itself is applied below in either
  // case, since a visible window may still be minimised or restored.
  if (show != wasVisible) SendMessageW(hwnd, WM_SHOWWINDOW, show, 0);
  {
    std::lock_guard hold(lock());
    if (show) w->style |= WS_VISIBLE;
    else w->style &= ~WS_VISIBLE;
    w->visible = show;
  }
  runOnMain([&] { applyShow(w, command); });
  // Only a top-level newly shown by SW_SHOW or SW_SHOWNORMAL is brought to the front. The other
  // commands, and WS_EX_NOACTIVATE, leave the active window alone.
  if (show && !wasVisible && (command == SW_SHOW || command == SW_SHOWNORMAL) && !w->child &&
      !(w->exStyle & WS_EX_NOACTIVATE))
    runOnMain([&] {
      if (w->top) gtk_window_present(GTK_WINDOW(w->top));
    });
  return wasVisible;
}

HWND SetParent(HWND hwnd, HWND newParent) {
  auto w = need(hwnd);
  auto to = find(newParent);
  if (!w || !to) return nullptr;
  HWND from;
  {
    std::lock_guard hold(lock());
    if (!w->child) return nullptr;
    from = w->parent;
  }
  if (from == newParent) return from;
  // Walks up from the new parent; meeting the window itself would close a loop, in which the
  // climbs through parents elsewhere would not end.
  for (HWND up = newParent; up; up = GetParent(up))
    if (up == hwnd) return nullptr;  // into itself
  auto old = find(from);
  runOnMain([&] {
    if (!w->area || !old || !old->area || !to->area) return;
    // Removing the area from its container drops the container's reference, which would destroy it
    // with everything inside. This extra one carries it over to the new parent, which then holds
    // its own.
    g_object_ref(w->area);
    gtk_container_remove(GTK_CONTAINER(old->area), w->area);
    const POINT o = childOrigin(newParent);
    RECT r;
    {
      std::lock_guard hold(lock());
      r = w->rect;
    }
    gtk_layout_put(GTK_LAYOUT(to->area), w->area, r.left + o.x, r.top + o.y);
    g_object_unref(w->area);
  });
  std::lock_guard hold(lock());
  if (old) std::erase(old->children, hwnd);
  to->children.push_back(hwnd);
  w->parent = newParent;
  return from;
}

BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
  auto w = need(hwnd);
  if (!w) return FALSE;
  RECT before;
  {
    std::lock_guard hold(lock());
    before = w->rect;
  }
  // From here on the numbers in `pos` count, not the arguments: the procedure gets it in
  // WM_WINDOWPOSCHANGING and may change place, size and flags. For a part the caller leaves alone,
  // the present values are filled in, so the handler sees a whole rectangle.
  WINDOWPOS pos{hwnd, insertAfter, x, y, cx, cy, flags};
  if (flags & SWP_NOMOVE) {
    pos.x = before.left;
    pos.y = before.top;
  }
  if (flags & SWP_NOSIZE) {
    pos.cx = before.right - before.left;
    pos.cy = before.bottom - before.top;
  }
  SendMessageW(hwnd, WM_WINDOWPOSCHANGING, 0, LPARAM(&pos));
  if (!(pos.flags & SWP_NOSIZE)) {
    MINMAXINFO mm;
    mm.ptMinTrackSize = POINT{1, 1};
    mm.ptMaxTrackSize = POINT{GetSystemMetrics(SM_CXSCREEN) + 12, GetSystemMetrics(SM_CYSCREEN) + 12};
    mm.ptMaxSize = POINT{GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    SendMessageW(hwnd, WM_GETMINMAXINFO, 0, LPARAM(&mm));
    // std::clamp needs its lower bound not above the upper one, so a maximum below the minimum is
    // raised to it: with a minimum of 300 and a maximum of 200, a width of 250 becomes 300. The
    // minimum wins.
    pos.cx = std::clamp<int>(pos.cx, mm.ptMinTrackSize.x, std::max(mm.ptMinTrackSize.x, mm.ptMaxTrackSize.x));
    pos.cy = std::clamp<int>(pos.cy, mm.ptMinTrackSize.y, std::max(mm.ptMinTrackSize.y, mm.ptMaxTrackSize.y));
  }
  const RECT after{pos.x, pos.y, pos.x + pos.cx, pos.y + pos.cy};
  {
    std::lock_guard hold(lock());
    w->rect = after;
  }
  runOnMain([&] {
    if (w->top) {
      if ((pos.flags & (SWP_NOMOVE | SWP_NOSIZE)) != (SWP_NOMOVE | SWP_NOSIZE)) {
        // Set again here: an event read since the line above is older.
        std::lock_guard hold(lock());
        w->rect = after;
        noteAsked(*w, !(pos.flags & SWP_NOSIZE));
      }
      if (!(pos.flags & SWP_NOMOVE)) gtk_window_move(GTK_WINDOW(w->top), pos.x, pos.y);
      if (!(pos.flags & SWP_NOSIZE)) {
        // A window the user may not resize (a dialog) keeps its default
        // size as its least: the program's size becomes that default.
        if (!gtk_window_get_resizable(GTK_WINDOW(w->top)))
          gtk_window_set_default_size(GTK_WINDOW(w->top), std::max(pos.cx, 1), std::max(pos.cy, 1));
        gtk_window_resize(GTK_WINDOW(w->top), std::max(pos.cx, 1), std::max(pos.cy, 1));
      }
      if (!(pos.flags & SWP_NOZORDER)) {
        if (insertAfter == HWND_TOPMOST) gtk_window_set_keep_above(GTK_WINDOW(w->top), TRUE);
        else if (insertAfter == HWND_NOTOPMOST) gtk_window_set_keep_above(GTK_WINDOW(w->top), FALSE);
        if (GdkWindow* gw = gtk_widget_get_window(w->top)) {
          if (insertAfter == HWND_BOTTOM) gdk_window_lower(gw);
          else gdk_window_raise(gw);
        }
      }
    } else if (w->area) {
      if (auto p = find(w->parent); p && p->area && !(pos.flags & SWP_NOMOVE)) {
        // A child's rectangle counts from its parent's client area, while gtk_layout_move counts
        // from the parent's surface; childOrigin is the difference.
        const POINT o = childOrigin(w->parent);
        gtk_layout_move(GTK_LAYOUT(p->area), w->area, pos.x + o.x, pos.y + o.y);
      }
      if (!(pos.flags & SWP_NOSIZE))
        gtk_widget_set_size_request(w->area, std::max(pos.cx, 1), std::max(pos.cy, 1));
      if (!(pos.flags & SWP_NOZORDER))
        if (GdkWindow* gw = gtk_widget_get_window(w->area)) {
          if (insertAfter == HWND_BOTTOM) gdk_window_lower(gw);
          else gdk_window_raise(gw);
        }
    }
  });
  // Before the message at the end, whose default handling reads the client rectangle and would
  // otherwise report the size from before.
  if (!(pos.flags & SWP_NOSIZE) || (pos.flags & SWP_FRAMECHANGED)) recalcClientInset(hwnd);
  if (pos.flags & SWP_SHOWWINDOW) ShowWindow(hwnd, (pos.flags & SWP_NOACTIVATE) ? SW_SHOWNA : SW_SHOW);
  if (pos.flags & SWP_HIDEWINDOW) ShowWindow(hwnd, SW_HIDE);
  sendPositionChanged(hwnd, before, after, pos.flags & (SWP_SHOWWINDOW | SWP_HIDEWINDOW));
  return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL) {
  return SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
  auto w = need(hwnd);
  if (!w || !rect) return FALSE;
  RECT r;
  {
    std::lock_guard hold(lock());
    r = w->rect;
  }
  // A child's rectangle is kept relative to its parent's client area. A child at (10,20) whose
  // parent has its client origin at (103,122) is at (113,142) on the screen.
  if (w->child) {
    POINT origin{0, 0};
    ClientToScreen(w->parent, &origin);
    r.left += origin.x;
    r.right += origin.x;
    r.top += origin.y;
    r.bottom += origin.y;
  }
  *rect = r;
  return TRUE;
}

BOOL GetClientRect(HWND hwnd, RECT* rect) {
  auto w = need(hwnd);
  if (!w || !rect) return FALSE;
  std::lock_guard hold(lock());
  // The inset is what the non-client parts take on each side: a window of 200 by 100 with 2 on
  // every side has a client area of 196 by 96. A window smaller than its inset gets 0, not a
  // negative size.
  const RECT& in = w->clientInset;
  *rect = RECT{0, 0, std::max<LONG>(0, w->rect.right - w->rect.left - in.left - in.right),
               std::max<LONG>(0, w->rect.bottom - w->rect.top - in.top - in.bottom)};
  return TRUE;
}

BOOL ClientToScreen(HWND hwnd, POINT* point) {
  if (!point) return FALSE;
  // Adds the place and the inset of each level up to the top-level, with the lock taken anew for
  // each. If a parent is missing on the way, the result is FALSE and the point has already been
  // moved by the levels passed.
  for (auto w = find(hwnd); w; w = w->child ? find(w->parent) : nullptr) {
    std::lock_guard hold(lock());
    point->x += w->rect.left + w->clientInset.left;
    point->y += w->rect.top + w->clientInset.top;
    if (!w->child) return TRUE;
  }
  return FALSE;
}

BOOL ScreenToClient(HWND hwnd, POINT* point) {
  if (!point) return FALSE;
  // Converts the origin, not the caller's point, so that the point stays untouched when the window
  // is unknown.
  POINT origin{0, 0};
  if (!ClientToScreen(hwnd, &origin)) return FALSE;
  point->x -= origin.x;
  point->y -= origin.y;
  return TRUE;
}

BOOL BringWindowToTop(HWND hwnd) {
  return SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

namespace {
// The widget itself or its first descendant that takes the focus (GTK's
// own traversal skips widgets not yet shown).
GtkWidget* focusable(GtkWidget* widget) {
  if (gtk_widget_get_can_focus(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = focusable(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}
}  // namespace

// Returns the focus as it was. The table is not changed here: it follows when GTK reports the
// focus event and focusChanged runs, so GetFocus may still give the old window right after this
// call.
HWND SetFocus(HWND hwnd) {
  HWND before = GetFocus();
  auto w = find(hwnd);
  if (!w) return before;
  runOnMain([&] {
    if (!w->area) return;
    if (w->top) gtk_window_present(GTK_WINDOW(w->top));
    // A control's surface passes the focus to its widget.
    if (GtkWidget* target = focusable(w->area)) gtk_widget_grab_focus(target);
  });
  return before;
}

HWND GetFocus() {
  Table& t = table();
  std::lock_guard hold(t.m);
  return t.focus;
}

HWND GetActiveWindow() {
  Table& t = table();
  std::lock_guard hold(t.m);
  return t.active;
}

// The capture is an entry in the table, which capturedTarget reads for moves and releases; no grab
// is made on the display. The loser is told after the lock is released, so GetCapture inside its
// handler already names the new window.
HWND SetCapture(HWND hwnd) {
  Table& t = table();
  HWND before;
  {
    std::lock_guard hold(t.m);
    before = t.capture;
    t.capture = hwnd;
  }
  if (before && before != hwnd) SendMessageW(before, WM_CAPTURECHANGED, 0, LPARAM(hwnd));
  return before;
}

BOOL ReleaseCapture() {
  Table& t = table();
  HWND before;
  {
    std::lock_guard hold(t.m);
    before = t.capture;
    t.capture = nullptr;
  }
  if (before) SendMessageW(before, WM_CAPTURECHANGED, 0, 0);
  return TRUE;
}

HWND GetCapture() {
  Table& t = table();
  std::lock_guard hold(t.m);
  return t.capture;
}

BOOL TrackMouseEvent(TRACKMOUSEEVENT* track) {
  if (!track) return FALSE;
  auto w = need(track->hwndTrack);
  if (!w) return FALSE;
  std::lock_guard hold(lock());
  // TME_CANCEL clears the very flags that the same call without it would set; requests not named
  // in dwFlags stay as they are.
  const bool on = !(track->dwFlags & TME_CANCEL);
  if ((track->dwFlags & TME_LEAVE) && (track->dwFlags & TME_NONCLIENT)) w->trackNonClientLeave = on;
  else if (track->dwFlags & TME_LEAVE) w->trackLeave = on;
  if (track->dwFlags & TME_HOVER) {
    w->trackHover = on;
    w->hoverMs = track->dwHoverTime == HOVER_DEFAULT ? 400 : track->dwHoverTime;
  }
  return TRUE;
}

BOOL GetCursorPos(POINT* point) {
  if (!point) return FALSE;
  bool ok = runOnMain([&] {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    int x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    *point = POINT{x, y};
  });
  return ok;
}

UINT GetDoubleClickTime() {
  // Read once and kept for the life of the program, so a later change of the desktop setting is
  // not seen. It is 500 ms if the setting could not be read.
  static UINT ms = [] {
    int value = 500;
    runOnMain([&] {
      g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &value, nullptr);
    });
    return UINT(value);
  }();
  return ms;
}

BOOL AnimateWindow(HWND hwnd, DWORD ms, DWORD flags) {
  auto w = need(hwnd);
  if (!w) return FALSE;
  RECT r;
  GetWindowRect(hwnd, &r);
  const bool hide = flags & AW_HIDE;
  if (!(flags & AW_SLIDE) || !w->top) {
    ShowWindow(hwnd, hide ? SW_HIDE : (flags & AW_ACTIVATE) ? SW_SHOW : SW_SHOWNA);
    return TRUE;
  }
  // A slide grows (or shrinks) the window from the side it slides from.
  const int width = r.right - r.left, height = r.bottom - r.top;
  // About one step every 15 ms and at least one: 200 ms makes 13 steps of 15384 microseconds each.
  const int steps = std::max<int>(1, int(ms / 15));
  if (!hide) ShowWindow(hwnd, (flags & AW_ACTIVATE) ? SW_SHOW : SW_SHOWNA);
  for (int i = 1; i <= steps; ++i) {
    const double f = hide ? 1.0 - double(i) / steps : double(i) / steps;
    int cx = width, cy = height, x = r.left, y = r.top;
    if (flags & (AW_HOR_POSITIVE | AW_HOR_NEGATIVE)) cx = std::max(1, int(width * f));
    if (flags & (AW_VER_POSITIVE | AW_VER_NEGATIVE)) cy = std::max(1, int(height * f));
    // Sliding in the negative direction keeps the far edge fixed. A window 300 wide with its right
    // edge at 800 is 23 wide at x 777 on the first of 13 steps when it appears.
    if (flags & AW_HOR_NEGATIVE) x = r.right - cx;
    if (flags & AW_VER_NEGATIVE) y = r.bottom - cy;
    runOnMain([&] {
      {
        // The window's rectangle stays the whole one while it slides.
        std::lock_guard hold(lock());
        noteAsked(*w, true);
      }
      gtk_window_move(GTK_WINDOW(w->top), x, y);
      gtk_window_resize(GTK_WINDOW(w->top), cx, cy);
      gdk_display_flush(gdk_display_get_default());
    });
    g_usleep(gulong(ms) * 1000 / gulong(steps));
  }
  if (hide) ShowWindow(hwnd, SW_HIDE);
  // Puts back the full rectangle after hiding too, so that the next show does not bring up the
  // one-pixel remainder of the slide.
  SetWindowPos(hwnd, nullptr, r.left, r.top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  // The slide ends with the window at its place: once GTK has sent the
  // last size (bounded).
  const bool onMain = mainInbox() == currentInbox();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    if (hide) break;
    {
      std::lock_guard hold(lock());
      if (!w->sizeInGtk) break;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    // On the main thread nobody else runs GTK's loop, and without it the layout that clears
    // sizeInGtk would not come. Another thread just sleeps and looks again.
    if (onMain) while (g_main_context_iteration(nullptr, FALSE)) {}
    g_usleep(2000);
  }
  return TRUE;
}

int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXSCREEN:
    case SM_CYSCREEN: {
      // The answer when the main thread could not be asked. Otherwise the primary monitor counts,
      // or the first one if none is marked primary.
      int v = index == SM_CXSCREEN ? 1024 : 768;
      runOnMain([&] {
        GdkRectangle g;
        gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default())
                                     ?: gdk_display_get_monitor(gdk_display_get_default(), 0),
                                 &g);
        v = index == SM_CXSCREEN ? g.width : g.height;
      });
      return v;
    }
    case SM_CXVSCROLL: case SM_CYHSCROLL: return 17;
    case SM_CYCAPTION: return 19;
    case SM_CXBORDER: case SM_CYBORDER: return 1;
    case SM_CXICON: case SM_CYICON: return 32;
    case SM_CXSMICON: case SM_CYSMICON: return 16;
    case SM_CXDOUBLECLK: case SM_CYDOUBLECLK: return 4;
    default: return 0;
  }
}

BOOL SystemParametersInfoW(UINT action, UINT, void* pvParam, UINT) {
  if (action != SPI_GETWORKAREA || !pvParam) return FALSE;
  auto* rect = static_cast<RECT*>(pvParam);
  return runOnMain([&] {
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = gdk_display_get_primary_monitor(d) ?: gdk_display_get_monitor(d, 0);
    GdkRectangle g;
    gdk_monitor_get_workarea(m, &g);
    *rect = RECT{g.x, g.y, g.x + g.width, g.y + g.height};
  });
}

// A fixed palette that does not follow the desktop's theme. An unknown index gives 0, which is
// also black, so a caller cannot tell the two apart.
COLORREF GetSysColor(int index) {
  switch (index) {
    case COLOR_SCROLLBAR: return RGB(212, 208, 200);
    case COLOR_BACKGROUND: return RGB(58, 110, 165);
    case COLOR_ACTIVECAPTION: return RGB(10, 36, 106);
    case COLOR_WINDOW: return RGB(255, 255, 255);
    case COLOR_WINDOWFRAME: return RGB(0, 0, 0);
    case COLOR_WINDOWTEXT: return RGB(0, 0, 0);
    case COLOR_HIGHLIGHT: return RGB(10, 36, 106);
    case COLOR_HIGHLIGHTTEXT: return RGB(255, 255, 255);
    case COLOR_BTNFACE: return RGB(212, 208, 200);
    case COLOR_BTNSHADOW: return RGB(128, 128, 128);
    case COLOR_GRAYTEXT: return RGB(128, 128, 128);
    case COLOR_BTNTEXT: return RGB(0, 0, 0);
    case COLOR_BTNHIGHLIGHT: return RGB(255, 255, 255);
    case COLOR_3DDKSHADOW: return RGB(64, 64, 64);
    case COLOR_3DLIGHT: return RGB(212, 208, 200);
    case COLOR_INFOTEXT: return RGB(0, 0, 0);
    case COLOR_INFOBK: return RGB(255, 255, 225);
    case COLOR_HOTLIGHT: return RGB(0, 0, 128);
    default: return 0;
  }
}

// ---------------------------------------------------------------- accelerators
namespace {
struct AccelTable {
  std::vector<ACCEL> entries;
};
}  // namespace

HACCEL CreateAcceleratorTableW(const ACCEL* entries, int count) {
  if (!entries || count <= 0) return nullptr;
  // The entries are copied, so the caller's array may go. The handle is the table's address, owned
  // by the caller until DestroyAcceleratorTable.
  auto* t = new AccelTable{std::vector<ACCEL>(entries, entries + count)};
  return reinterpret_cast<HACCEL>(t);
}

BOOL DestroyAcceleratorTable(HACCEL table) {
  delete reinterpret_cast<AccelTable*>(table);
  return TRUE;
}

// Gives the modifiers that came with the key being handled on this thread, not those held at this
// moment; outside of key handling everything reads as up. The high bit makes the result negative
// when down, which is why callers test for less than 0. GetAsyncKeyState asks the display instead.
int16_t GetKeyState(int virtualKey) {
  guint state = tKeyModifiers;
  bool down = false;
  switch (virtualKey) {
    case VK_SHIFT: down = state & GDK_SHIFT_MASK; break;
    case VK_CONTROL: down = state & GDK_CONTROL_MASK; break;
    case VK_MENU: down = state & GDK_MOD1_MASK; break;
    default: break;
  }
  return down ? int16_t(0x8000) : 0;
}

int16_t GetAsyncKeyState(int virtualKey) {
  guint state = 0;
  runOnMain([&] {
    if (GdkDisplay* display = gdk_display_get_default())
      state = gdk_keymap_get_modifier_state(gdk_keymap_get_for_display(display));
  });
  bool down = false;
  switch (virtualKey) {
    case VK_SHIFT: down = state & GDK_SHIFT_MASK; break;
    case VK_CONTROL: down = state & GDK_CONTROL_MASK; break;
    case VK_MENU: down = state & GDK_MOD1_MASK; break;
    default: break;
  }
  return down ? int16_t(0x8000) : 0;
}

int TranslateAcceleratorW(HWND hwnd, HACCEL table, MSG* msg) {
  auto* t = reinterpret_cast<AccelTable*>(table);
  if (!t || !msg || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN)) return 0;
  const bool shift = GetKeyState(VK_SHIFT) < 0, control = GetKeyState(VK_CONTROL) < 0,
             alt = GetKeyState(VK_MENU) < 0;
  for (const ACCEL& a : t->entries) {
    if (!(a.fVirt & FVIRTKEY) || a.key != msg->wParam) continue;
    // The modifiers must match exactly: Ctrl+Shift+S does not set off an entry for Ctrl+S. The
    // first entry that fits wins, and entries without FVIRTKEY are passed over. The 1 in the high
    // word tells the procedure that the command came from an accelerator.
    if (bool(a.fVirt & FSHIFT) != shift || bool(a.fVirt & FCONTROL) != control ||
        bool(a.fVirt & FALT) != alt)
      continue;
    SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(a.cmd, 1), 0);
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------- the layer
void AcceptFromOtherPrograms(HWND hwnd, std::initializer_list<UINT> messages) {
  auto w = find(hwnd);
  if (!w || w->child || w->messageOnly) return;
  winwindow::PublishedWindow pub;
  pub.hwnd = hwnd;
  {
    std::lock_guard hold(lock());
    pub.windowClass = w->className;
    pub.title = w->title;
  }
  pub.accepts.insert(messages.begin(), messages.end());
  winwindow::setAccepted(hwnd, pub.accepts);
}

uint64_t UnhandledWindowExceptions() { return table().unhandled.load(); }

bool HaveDisplay() {
  // Stays false when runOnMain does not get to run the function, which is the whole test.
  bool have = false;
  runOnMain([&] { have = true; });
  return have;
}

void SetThreadMessageFilter(MessageFilterFn filter, void* context) {
  // Holds for the calling thread and replaces its earlier filter; a null one removes it.
  tFilter = ThreadFilter{filter, context};
}

namespace {
std::atomic<ui_detail::KeyMenuHandler> gKeyMenu{nullptr};
}

void ui_detail::setKeyMenuHandler(KeyMenuHandler handler) { gKeyMenu = handler; }

bool RunThreadMessageFilter(MSG* msg) {
  if (tFilter.fn && tFilter.fn(tFilter.context, msg)) return true;
  // What accelerators left: the menu keys.
  const ui_detail::KeyMenuHandler keyMenu = gKeyMenu;
  if (!keyMenu || !msg->hwnd) return false;
  // Reads the modifiers that deliverKey or FilterWidgetKey set before the call; without them every
  // key would look plain.
  const bool plain = !(tKeyModifiers & (GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK));
  const bool letter = (msg->wParam >= 'A' && msg->wParam <= 'Z') || (msg->wParam >= '0' && msg->wParam <= '9');
  // Two kinds of key go to the menu: Alt with a letter or digit, and F10 (VK_F1 + 9) without
  // Shift, Control or Alt. They are offered to the top-level above the window, found by climbing
  // while WS_CHILD is set.
  if (!(msg->message == WM_SYSKEYDOWN && letter) && !(msg->message == WM_KEYDOWN && msg->wParam == VK_F1 + 9 && plain))
    return false;
  HWND root = msg->hwnd;
  while (root && (GetWindowLongPtrW(root, GWL_STYLE) & WS_CHILD)) root = GetParent(root);
  return root && keyMenu(root, msg->message, msg->wParam);
}

BOOL FilterWidgetKey(HWND hwnd, const GdkEventKey* e) {
  const UINT vk = virtualKey(e->keyval);
  if (!vk || !find(hwnd)) return FALSE;
  const bool alt = e->state & GDK_MOD1_MASK;
  const bool down = e->type == GDK_KEY_PRESS;
  const LPARAM info = LPARAM(1 | (e->hardware_keycode & 0xFF) << 16 | (alt ? 1 << 29 : 0) |
                             (down ? 0 : (3u << 30)));
  MSG msg{hwnd, down ? (alt ? WM_SYSKEYDOWN : WM_KEYDOWN) : (alt ? WM_SYSKEYUP : WM_KEYUP), vk, info,
          GetTickCount()};
  // The old value is put back and not zeroed, so a call made while another key is being handled on
  // this thread leaves that key's modifiers intact. Only the filter runs here: the window's
  // procedure does not get the key, and one without a virtual code is left to the widget.
  const guint saved = tKeyModifiers;
  tKeyModifiers = e->state;
  const bool taken = RunThreadMessageFilter(&msg);
  tKeyModifiers = saved;
  return taken ? TRUE : FALSE;
}

// ---------------------------------------------------------------- C++ windows
namespace ui_detail {

namespace {
// Hands an object to the procedure of the window it is creating, before the handle is known and
// setThunk can be used. Thread-local works because CreateWindowExW sends its first messages on the
// calling thread.
thread_local void* tCreating = nullptr;
}

void setThunk(HWND hwnd, void* object) {
  if (auto w = find(hwnd)) {
    std::lock_guard hold(lock());
    w->thunk = object;
  }
}

void* thunk(HWND hwnd) {
  auto w = find(hwnd);
  if (!w) return nullptr;
  std::lock_guard hold(lock());
  return w->thunk;
}

void setCreating(void* object) { tCreating = object; }

// Empties the slot as it reads, so a second window created inside the first one's messages does
// not pick up the same object.
void* takeCreating() {
  void* object = tCreating;
  tCreating = nullptr;
  return object;
}

}  // namespace ui_detail

// ---------------------------------------------------------------- session end
// Top-level windows are asked in the order they were made; the answers of
// all decide (unless the session ends whatever they say), and only those
// asked hear the outcome.
bool ui_detail::endSession(bool forced) {
  std::vector<HWND> tops;
  {
    Table& t = table();
    std::lock_guard hold(t.m);
    for (auto& [hwnd, w] : t.windows)
      if (!w->child && !w->messageOnly && w->created) tops.push_back(hwnd);
  }
  std::vector<HWND> asked;
  bool agreed = true;
  for (HWND hwnd : tops) {
    // A window asked earlier may have destroyed this one while it answered. The first refusal ends
    // the asking unless `forced`: of three windows where the second refuses, the first two hear
    // WM_ENDSESSION with FALSE and the third hears nothing. When forced, all are asked and the
    // result stays true.
    if (!find(hwnd)) continue;
    asked.push_back(hwnd);
    if (!SendMessageW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF) && !forced) {
      agreed = false;
      break;
    }
  }
  for (HWND hwnd : asked)
    if (find(hwnd)) SendMessageW(hwnd, WM_ENDSESSION, agreed ? TRUE : FALSE, ENDSESSION_LOGOFF);
  return agreed;
}
