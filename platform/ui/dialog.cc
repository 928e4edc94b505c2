// Dialogs from templates: the dialog class, modal runs, dialog items, the
// keys of a dialog, and the message box.
#include "platform/ui/dialog.h"

#include "platform/ui/commctrl_internal.h"
#include "platform/ui/controls_internal.h"
#include "platform/ui/dlgcode.h"
#include "platform/ui/superclass.h"
#include "platform/ui/internal.h"
#include "platform/ui/widget.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

using namespace ui_detail;

namespace {

// Class name of a dialog window. createDialog makes windows of it, and collectTabStops compares
// against it to tell a nested dialog from an ordinary control.
constexpr char kDialogClass[] = "#32770";

// What a dialog needs beyond its window. It is shared by pointer because a modal run keeps reading
// ended and result after the window, and with it the entry in dialogs(), may be gone. The base
// units stay as measured at creation, so MapDialogRect converts with the same figures that placed
// the controls.
struct DialogState {
  bool modal = false;
  bool ended = false;
  INT_PTR result = 0;
  int defId = 0;  // 0: none set
  double baseX = 6, baseY = 13;
};

// Guards the dialogs() and templates() maps, not the fields of a DialogState. It is not recursive,
// so nothing that could re-enter this code, such as SendMessageW, may be called while it is held.
std::mutex gMutex;
std::map<HWND, std::shared_ptr<DialogState>>& dialogs() {
  // Allocated once and left alive, so a window destroyed during process exit still finds a valid
  // map. templates() does the same.
  static auto* m = new std::map<HWND, std::shared_ptr<DialogState>>;
  return *m;
}
std::shared_ptr<DialogState> state(HWND hwnd) {
  std::lock_guard hold(gMutex);
  auto it = dialogs().find(hwnd);
  return it == dialogs().end() ? nullptr : it->second;
}

std::map<std::pair<HINSTANCE, int>, DialogTemplate>& templates() {
  static auto* m = new std::map<std::pair<HINSTANCE, int>, DialogTemplate>;
  return *m;
}

// The messages whose answer is the dialog procedure's own return value;
// for the others it says "handled" and the answer is DWLP_MSGRESULT.
bool answersDirectly(UINT message) {
  return message == WM_INITDIALOG || (message >= 0x0132 && message <= 0x0138) ||  // WM_CTLCOLOR*
         message == 0x0037 ||                                                   // WM_QUERYDRAGICON
         message == 0x0039 || message == 0x002E || message == 0x002F;           // WM_COMPAREITEM, WM_VKEYTOITEM, WM_CHARTOITEM
}

LRESULT dialogWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Null until createDialog stores the procedure after the controls are made; messages before that
  // go straight to DefDlgProcW.
  auto proc = reinterpret_cast<DLGPROC>(GetWindowLongPtrW(hwnd, DWLP_DLGPROC));
  if (proc) {
    const INT_PTR r = proc(hwnd, message, wParam, lParam);
    // Returned even when it is zero, so for these messages the default handling is not consulted.
    if (answersDirectly(message)) return r;
    if (r) return GetWindowLongPtrW(hwnd, DWLP_MSGRESULT);
  }
  return DefDlgProcW(hwnd, message, wParam, lParam);
}

void registerDialogClass() {
  // The initialiser of a function static runs once, even when several threads make their first
  // dialog together. The control classes are registered with it because createDialog makes its
  // items right afterwards.
  static bool done = [] {
    registerControlClasses();
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &dialogWindowProc;
    wc.lpszClassName = kDialogClass;
    wc.style = CS_DBLCLKS;
    RegisterClassExW(&wc);
    return true;
  }();
  (void)done;
}

// The base units of a font of the dialog family: the average width of the
// letters and the line height, in pixels at 96 dpi. On the main thread.
void measureBaseUnits(int points, double* x, double* y) {
  PangoFontMap* map = pango_cairo_font_map_get_default();
  PangoContext* context = pango_font_map_create_context(map);
  pango_cairo_context_set_resolution(context, 96);
  PangoLayout* layout = pango_layout_new(context);
  PangoFontDescription* font = pango_font_description_from_string(kDialogFontFamily);
  pango_font_description_set_size(font, points * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", -1);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  *x = std::max(1.0, std::round(w / 52.0));
  *y = std::max(1, h);
  // The description, layout and context are owned here and released; the font map is Pango's
  // shared default and must not be.
  pango_font_description_free(font);
  g_object_unref(layout);
  g_object_unref(context);
}

// Text extents in the dialog font, wrapped at `wrap` pixels.
void measureText(const std::string& text, int points, int wrap, int* width, int* height) {
  PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
  pango_cairo_context_set_resolution(context, 96);
  PangoLayout* layout = pango_layout_new(context);
  PangoFontDescription* font = pango_font_description_from_string(kDialogFontFamily);
  pango_font_description_set_size(font, points * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  // Pango takes widths in its own units, PANGO_SCALE to a pixel. Shorter text still reports its
  // natural width, so a small message gives a small box.
  pango_layout_set_width(layout, wrap * PANGO_SCALE);
  // Breaks between words where it can, and inside a word only when that word alone is wider than
  // the line.
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_text(layout, text.c_str(), -1);
  pango_layout_get_pixel_size(layout, width, height);
  pango_font_description_free(font);
  g_object_unref(layout);
  g_object_unref(context);
}

// With a base of 6, 50 units become 50 * 6 / 4 = 75 pixels.
int toPixelsX(double base, int units) { return int(std::lround(units * base / 4.0)); }
// With a base of 13, 14 units become 14 * 13 / 8 = 22.75, rounded to 23 pixels.
int toPixelsY(double base, int units) { return int(std::lround(units * base / 8.0)); }

void sendCommand(HWND dialog, int id) {
  SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), LPARAM(GetDlgItem(dialog, id)));
}

// The dialog's child window holding the focus widget: a control, or a
// window whose surface holds it (a hosted view).
HWND childHoldingFocus(HWND dialog, GtkWidget* focus) {
  if (!focus) return nullptr;
  if (HWND control = controlOfWidget(focus)) return control;
  // Not a known control, so look for a direct child whose surface widget is the focus widget or
  // one of its ancestors.
  for (HWND h = GetWindow(dialog, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) {
    GtkWidget* area = GetWindowSurfaceWidget(h);
    if (area && (focus == area || gtk_widget_is_ancestor(focus, area))) return h;
  }
  return nullptr;
}

// Whether the child asks for the key itself (WM_GETDLGCODE).
bool childWantsKey(HWND child, GdkEventKey* e, UINT vk) {
  // Builds the key message the child would have received: repeat count 1 in the low word and the
  // hardware key code in bits 16 to 23. Key code 36 gives 36 * 65536 + 1 = 2359297.
  MSG msg{child, WM_KEYDOWN, vk, LPARAM(1 | (e->hardware_keycode & 0xFF) << 16), GetTickCount()};
  const LRESULT code = SendMessageW(child, WM_GETDLGCODE, vk, LPARAM(&msg));
  if (code & DLGC_WANTALLKEYS) return true;
  // DLGC_WANTTAB claims Tab alone; Enter and Escape are left to the child only by
  // DLGC_WANTALLKEYS.
  return vk == VK_TAB && (code & DLGC_WANTTAB);
}

// The tab stops under `parent` in the order the controls were made; a
// child dialog made as a control (a property sheet's page) lends its own
// tab stops in its place.
void collectTabStops(HWND parent, std::vector<HWND>& stops) {
  for (HWND h = GetWindow(parent, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) {
    // A hidden or disabled nested dialog is skipped here together with its contents, so the pages
    // of a property sheet that are not showing add no stops.
    if (!IsWindowVisible(h) || !IsWindowEnabled(h)) continue;
    const LONG_PTR style = GetWindowLongPtrW(h, GWL_STYLE);
    char name[16] = {};
    if ((style & DS_CONTROL) && GetClassNameW(h, name, sizeof name) > 0 && std::strcmp(name, kDialogClass) == 0)
      collectTabStops(h, stops);
    else if (style & WS_TABSTOP)
      stops.push_back(h);
  }
}

// Enter and Escape of a dialog, before the focused widget sees them. On
// the main thread.
gboolean onDialogKey(GtkWidget* top, GdkEventKey* e, gpointer data) {
  // Returning FALSE lets GTK carry on to the focused widget, TRUE ends the key here. The tests run
  // from the most specific claim on the key to the dialog's own default, so their order matters.
  HWND dialog = static_cast<HWND>(data);
  // Combinations with Ctrl or Alt are not dialog keys.
  if (e->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) return FALSE;
  GtkWidget* focusWidget = gtk_window_get_focus(GTK_WINDOW(top));
  // A label edit ends on its own keys.
  if (widgetOwnsKeys(focusWidget)) return FALSE;
  const UINT vk = e->keyval == GDK_KEY_Escape ? VK_ESCAPE
                  : (e->keyval == GDK_KEY_Tab || e->keyval == GDK_KEY_ISO_Left_Tab) ? VK_TAB
                  : (e->keyval == GDK_KEY_Return || e->keyval == GDK_KEY_KP_Enter) ? VK_RETURN
                                                                                   : 0;
  if (!vk) return FALSE;
  // A hosted view takes Enter and Tab as its page's own.
  if (HWND holder = childHoldingFocus(dialog, focusWidget); holder && childWantsKey(holder, e, vk))
    return FALSE;
  if (e->keyval == GDK_KEY_Escape) {
    // Sent whether or not a control has this id; boxProc relies on that to let Escape close a box
    // that has only an OK button.
    sendCommand(dialog, IDCANCEL);
    return TRUE;
  }
  if (e->keyval == GDK_KEY_Tab || e->keyval == GDK_KEY_ISO_Left_Tab) {
    // The tab stops in the order the controls were made.
    const bool back = e->keyval == GDK_KEY_ISO_Left_Tab || (e->state & GDK_SHIFT_MASK);
    std::vector<HWND> stops;
    collectTabStops(dialog, stops);
    // Tab is swallowed even with nowhere to go, which keeps GTK from moving the focus by its own
    // rules.
    if (stops.empty()) return TRUE;
    HWND focus = controlOfWidget(gtk_window_get_focus(GTK_WINDOW(top)));
    auto at = std::find(stops.begin(), stops.end(), focus);
    // Used as it stands when the focus is on none of the stops: forward starts at the first,
    // backward at the last.
    size_t next = 0;
    if (at != stops.end()) {
      const size_t i = size_t(at - stops.begin());
      // Wraps at both ends. Adding the size before subtracting keeps the unsigned value from going
      // below zero: with 3 stops, back from 0 is (0 + 3 - 1) % 3 = 2.
      next = back ? (i + stops.size() - 1) % stops.size() : (i + 1) % stops.size();
    } else if (back) {
      next = stops.size() - 1;
    }
    SetFocus(stops[next]);
    return TRUE;
  }
  if (e->keyval != GDK_KEY_Return && e->keyval != GDK_KEY_KP_Enter) return FALSE;
  HWND focus = controlOfWidget(gtk_window_get_focus(GTK_WINDOW(top)));
  // A control that takes returns itself, such as a multi-line edit, gets Enter as text.
  if (focus && wantsReturn(focus)) return FALSE;
  int id;
  if (focus && isPushButton(focus)) {
    id = GetDlgCtrlID(focus);
  } else {
    // Asked by message and not read from the state, so a dialog procedure can answer for itself.
    // The DC_HASDEFID mark in the high word separates a real id from the plain 0 that means none
    // is set.
    const LRESULT def = SendMessageW(dialog, DM_GETDEFID, 0, 0);
    id = HIWORD(uintptr_t(def)) == DC_HASDEFID ? LOWORD(uintptr_t(def)) : IDOK;
  }
  HWND button = GetDlgItem(dialog, id);
  // A disabled button must not be triggered from the keyboard. If no control has the id, the
  // command is still sent, with a null handle.
  if (button && !IsWindowEnabled(button)) {
    gtk_widget_error_bell(top);
    return TRUE;
  }
  sendCommand(dialog, id);
  return TRUE;
}

// Makes the window hidden, records its state, makes the controls, then runs WM_INITDIALOG. Returns
// null if a step fails or the procedure destroys the dialog meanwhile. Showing a modal dialog is
// left to the caller, which disables the owner first.
HWND createDialog(HINSTANCE module, const DialogTemplate* tmpl, HWND owner, DLGPROC proc,
                  LPARAM param, bool modal) {
  if (!tmpl || !HaveDisplay()) return nullptr;
  registerDialogClass();
  auto st = std::make_shared<DialogState>();
  st->modal = modal;
  // Must come before any conversion below, since sizes and positions depend on the measured font.
  // The GTK and Pango work is run on the main thread whichever thread makes the dialog.
  runOnMain([&] { measureBaseUnits(tmpl->fontSize, &st->baseX, &st->baseY); });
  const int cx = toPixelsX(st->baseX, tmpl->cx), cy = toPixelsY(st->baseY, tmpl->cy);
  int x = toPixelsX(st->baseX, tmpl->x), y = toPixelsY(st->baseY, tmpl->y);
  // A child dialog (a property page) lies in its parent's client area.
  const bool child = (tmpl->style & WS_CHILD) && owner && !modal;
  RECT around;
  if (child) {
    // Placed as the template says, in the parent's client coordinates.
  } else if ((tmpl->style & DS_CENTER) || (!tmpl->x && !tmpl->y)) {
    // Centred over the owner, or in the work area when there is no owner or its rectangle cannot
    // be read. Between 0 and 1000, a dialog 300 wide starts at (0 + 1000 - 300) / 2 = 350.
    if (!owner || !GetWindowRect(owner, &around)) SystemParametersInfoW(SPI_GETWORKAREA, 0, &around, 0);
    x = (around.left + around.right - cx) / 2;
    y = (around.top + around.bottom - cy) / 2;
  } else if (owner) {
    // The template's position counts from the owner's client area, while a popup is placed in
    // screen coordinates.
    POINT origin{0, 0};
    ClientToScreen(owner, &origin);
    x += origin.x;
    y += origin.y;
  }
  // WS_VISIBLE is dropped in both cases so that the dialog does not appear before its controls
  // exist and WM_INITDIALOG has run; the template's own flag is looked at again at the end.
  const DWORD style = child ? (tmpl->style & ~(WS_VISIBLE | WS_POPUP | WS_CAPTION | WS_THICKFRAME)) | WS_CHILD
                            : (tmpl->style & ~(WS_VISIBLE | WS_CHILD)) | WS_POPUP;
  HWND hwnd = CreateWindowExW(tmpl->exStyle, kDialogClass, tmpl->title.c_str(), style, x, y, cx, cy,
                              owner, nullptr, module, nullptr);
  if (!hwnd) return nullptr;
  {
    // Recorded before WM_INITDIALOG, because the procedure may call EndDialog or send DM_SETDEFID
    // from there and both look the state up.
    std::lock_guard hold(gMutex);
    dialogs()[hwnd] = st;
  }
  auto w = find(hwnd);
  runOnMain([&] {
    if (!w || !w->top) return;
    GtkStyleContext* sc = gtk_widget_get_style_context(w->top);
    gtk_style_context_add_class(sc, dialogStyleClass(tmpl->fontSize).c_str());
    gtk_window_set_resizable(GTK_WINDOW(w->top), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(w->top), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_widget_set_can_focus(w->area, FALSE);
    // Connected to the top-level widget, which sees a key before the focused widget does.
    g_signal_connect(w->top, "key-press-event", G_CALLBACK(onDialogKey), hwnd);
  });
  HWND firstTab = nullptr;
  for (const DialogItemTemplate& item : tmpl->items) {
    const DWORD itemStyle = item.style | WS_CHILD | WS_VISIBLE;
    HWND c = CreateWindowExW(item.exStyle, item.className.c_str(), item.text.c_str(), itemStyle,
                             toPixelsX(st->baseX, item.x), toPixelsY(st->baseY, item.y),
                             toPixelsX(st->baseX, item.cx), toPixelsY(st->baseY, item.cy), hwnd,
                             reinterpret_cast<HMENU>(intptr_t(item.id)), module, nullptr);
    if (!c) {
      g_warning("dialog \"%s\": control %d of class \"%s\" could not be made", tmpl->title.c_str(),
                item.id, item.className.c_str());
      // One missing control abandons the whole dialog. The procedure is not set yet, so it hears
      // nothing of this window.
      DestroyWindow(hwnd);
      return nullptr;
    }
    if (!firstTab && (item.style & WS_TABSTOP) && !(item.style & WS_DISABLED)) firstTab = c;
    // The first default push button in the template gives the id for Enter; the procedure can
    // still change it with DM_SETDEFID during WM_INITDIALOG.
    if (!st->defId && g_ascii_strcasecmp(item.className.c_str(), "Button") == 0 &&
        (item.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
      st->defId = item.id;
    if (item.style & WS_DISABLED) EnableWindow(c, FALSE);
  }
  // Set only now, so that notifications sent while the controls are being made do not reach a
  // procedure that has not had WM_INITDIALOG.
  SetWindowLongPtrW(hwnd, DWLP_DLGPROC, LONG_PTR(proc));
  // A nonzero answer asks for the focus on the first enabled tab stop; zero means the procedure
  // has placed it itself.
  if (SendMessageW(hwnd, WM_INITDIALOG, WPARAM(firstTab), param) && firstTab) SetFocus(firstTab);
  if (!IsWindow(hwnd)) return nullptr;
  if (!modal && (tmpl->style & WS_VISIBLE)) ShowWindow(hwnd, SW_SHOW);
  return hwnd;
}

const DialogTemplate* findTemplate(HINSTANCE module, const char* name) {
  // Templates are keyed by number, so a name given as a real string finds nothing.
  if (!IS_INTRESOURCE(name)) return nullptr;
  auto& t = templates();
  std::lock_guard hold(gMutex);
  auto it = t.find({module, int(reinterpret_cast<uintptr_t>(name))});
  // Templates registered under a null module serve as a fallback for every module; the module's
  // own entry wins.
  if (it == t.end()) it = t.find({nullptr, int(reinterpret_cast<uintptr_t>(name))});
  return it == t.end() ? nullptr : &it->second;
}

void forget(HWND hwnd) {
  std::lock_guard hold(gMutex);
  dialogs().erase(hwnd);
}

}  // namespace

const DialogTemplate* ui_detail::findDialogTemplate(HINSTANCE module, const char* name) {
  return findTemplate(module, name);
}

void RegisterDialogTemplate(HINSTANCE module, int id, const DialogTemplate& tmpl) {
  std::lock_guard hold(gMutex);
  templates()[{module, id}] = tmpl;
}

INT_PTR DialogBoxIndirectParamW(HINSTANCE module, const DialogTemplate* tmpl, HWND owner,
                                DLGPROC proc, LPARAM param) {
  // The owner of a dialog is a top-level window.
  while (owner && (GetWindowLongPtrW(owner, GWL_STYLE) & WS_CHILD)) owner = GetParent(owner);
  HWND hwnd = createDialog(module, tmpl, owner, proc, param, true);
  if (!hwnd) return -1;
  // Held for the whole run: WM_NCDESTROY removes the map entry, but ended and result must still be
  // readable afterwards.
  auto st = state(hwnd);
  // Remembered so that an owner already disabled, for instance by an outer modal run, is not
  // enabled when this one ends.
  const bool ownerWasEnabled = owner && IsWindowEnabled(owner);
  if (ownerWasEnabled) EnableWindow(owner, FALSE);
  // EndDialog may already have been called during WM_INITDIALOG; then the dialog is never shown
  // and the loop below does not start.
  if (!st->ended) ShowWindow(hwnd, SW_SHOW);
  MSG msg;
  bool quit = false;
  while (!st->ended && IsWindow(hwnd)) {
    const BOOL r = GetMessageW(&msg, nullptr, 0, 0);
    if (r <= 0) {
      quit = true;
      break;
    }
    if (!RunThreadMessageFilter(&msg)) DispatchMessageW(&msg);
  }
  // Enabled before the dialog is destroyed, so that the activation can return to the owner; a
  // disabled window cannot take it.
  if (ownerWasEnabled) EnableWindow(owner, TRUE);
  // The answer given to EndDialog comes first; otherwise 0 when the loop was stopped by a quit, or
  // -1 when the window was destroyed without an answer.
  const INT_PTR result = st->ended ? st->result : (quit ? 0 : -1);
  if (IsWindow(hwnd)) DestroyWindow(hwnd);
  forget(hwnd);
  // The loop above took WM_QUIT, which belongs to the outer loop.
  if (quit) PostQuitMessage(int(msg.wParam));
  return result;
}

INT_PTR DialogBoxParamW(HINSTANCE module, const char* templateName, HWND owner, DLGPROC proc,
                        LPARAM param) {
  const DialogTemplate* tmpl = findTemplate(module, templateName);
  if (!tmpl) {
    SetLastError(1812);  // ERROR_RESOURCE_NAME_NOT_FOUND
    return -1;
  }
  // The found template lives in the shared map, where registering the same id again assigns over
  // it. Creation reads the template even after WM_INITDIALOG has run the caller's code, so it
  // works on a copy.
  const DialogTemplate copy = *tmpl;
  return DialogBoxIndirectParamW(module, &copy, owner, proc, param);
}

HWND CreateDialogIndirectParamW(HINSTANCE module, const DialogTemplate* tmpl, HWND owner,
                                DLGPROC proc, LPARAM param) {
  HWND hwnd = createDialog(module, tmpl, owner, proc, param, false);
  return hwnd;
}

HWND CreateDialogParamW(HINSTANCE module, const char* templateName, HWND owner, DLGPROC proc,
                        LPARAM param) {
  const DialogTemplate* tmpl = findTemplate(module, templateName);
  if (!tmpl) {
    SetLastError(1812);
    return nullptr;
  }
  const DialogTemplate copy = *tmpl;
  return CreateDialogIndirectParamW(module, &copy, owner, proc, param);
}

// Only records the answer and hides the window. The dialog procedure is usually still running on
// it, so destruction waits for DialogBoxIndirectParamW, or for the owner of a modeless dialog.
// Called twice before the loop looks, the later result counts.
BOOL EndDialog(HWND dialog, INT_PTR result) {
  auto st = state(dialog);
  if (!st) return FALSE;
  st->result = result;
  st->ended = true;
  if (st->modal) {
    // The modal loop wakes, sees the end and leaves.
    PostMessageW(dialog, WM_NULL, 0, 0);
    ShowWindow(dialog, SW_HIDE);
  } else {
    ShowWindow(dialog, SW_HIDE);
  }
  return TRUE;
}

LRESULT DefDlgProcW(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE:
      // The close box is Cancel.
      PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), LPARAM(GetDlgItem(dialog, IDCANCEL)));
      return 0;
    case DM_GETDEFID: {
      auto st = state(dialog);
      // Without DC_HASDEFID in the answer, onDialogKey falls back to IDOK.
      if (!st || !st->defId) return 0;
      return MAKELONG(st->defId, DC_HASDEFID);
    }
    case DM_SETDEFID:
      if (auto st = state(dialog)) st->defId = int(wParam);
      return TRUE;
    case WM_NCDESTROY:
      // Drops the map's share of the state with the window. The modal run calls forget again
      // later, which does nothing when the entry is gone.
      forget(dialog);
      return DefWindowProcW(dialog, message, wParam, lParam);
    default:
      return DefWindowProcW(dialog, message, wParam, lParam);
  }
}

BOOL IsDialogMessageW(HWND dialog, MSG* msg) {
  // Dialog keys are handled where GTK delivers them; a posted message is
  // the loop's to dispatch.
  (void)dialog;
  (void)msg;
  return FALSE;
}

BOOL MapDialogRect(HWND dialog, RECT* rect) {
  auto st = state(dialog);
  if (!st || !rect) return FALSE;
  // Converted in place, each edge by itself, with the rounding createDialog uses.
  rect->left = toPixelsX(st->baseX, rect->left);
  rect->right = toPixelsX(st->baseX, rect->right);
  rect->top = toPixelsY(st->baseY, rect->top);
  rect->bottom = toPixelsY(st->baseY, rect->bottom);
  return TRUE;
}

LONG GetDialogBaseUnits() {
  double x = 6, y = 13;
  runOnMain([&] { measureBaseUnits(8, &x, &y); });
  // The horizontal unit is in the low word and the vertical one in the high word: 6 and 13 give 13
  // * 65536 + 6 = 851974.
  return MAKELONG(int(x), int(y));
}

BOOL SetDlgItemTextW(HWND dialog, int id, const char* text) {
  HWND item = GetDlgItem(dialog, id);
  return item ? SetWindowTextW(item, text) : FALSE;
}

UINT GetDlgItemTextW(HWND dialog, int id, char* buffer, int size) {
  HWND item = GetDlgItem(dialog, id);
  if (!item) {
    // A missing control leaves an empty, terminated string, so the caller's buffer is readable
    // either way.
    if (buffer && size > 0) buffer[0] = 0;
    return 0;
  }
  return UINT(GetWindowTextW(item, buffer, size));
}

std::string GetDlgItemTextString(HWND dialog, int id) {
  HWND item = GetDlgItem(dialog, id);
  return item ? GetWindowTextString(item) : std::string();
}

BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL isSigned) {
  // The same bits are read two ways: 0xFFFFFFFF becomes "-1" when signed and "4294967295" when
  // not.
  const std::string text = isSigned ? std::to_string(int(value)) : std::to_string(value);
  return SetDlgItemTextW(dialog, id, text.c_str());
}

// Accepts a decimal number with spaces around it and nothing else: " 42 " gives 42, while "42x"
// and an empty text fail. Failure returns 0, which is also a valid value, so only `translated`
// tells them apart.
UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL isSigned) {
  const std::string text = GetDlgItemTextString(dialog, id);
  const char* p = text.c_str();
  while (*p == ' ') ++p;
  char* end = nullptr;
  // strtoll and strtoull set errno on overflow but do not clear it on success.
  errno = 0;
  // strtoull would take a minus sign and wrap the value round. Skipping the call leaves `end`
  // null, which fails the test below.
  const long long v = isSigned ? strtoll(p, &end, 10) : (*p == '-' ? -1 : (long long)strtoull(p, &end, 10));
  bool ok = end && end != p && errno == 0;
  if (ok) {
    while (*end == ' ') ++end;
    ok = *end == 0;
  }
  // The parse is 64 bits wide, so values that do not fit the 32-bit result are refused here:
  // 4294967296 fails in both modes.
  if (ok) ok = isSigned ? (v >= INT32_MIN && v <= INT32_MAX) : (v >= 0 && v <= UINT32_MAX);
  if (translated) *translated = ok;
  return ok ? UINT(v) : 0;
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
  HWND item = GetDlgItem(dialog, id);
  if (!item) return FALSE;
  SendMessageW(item, BM_SETCHECK, check, 0);
  return TRUE;
}

// A missing control reads as 0, the same as BST_UNCHECKED.
UINT IsDlgButtonChecked(HWND dialog, int id) {
  return UINT(SendDlgItemMessageW(dialog, id, BM_GETCHECK, 0, 0));
}

BOOL CheckRadioButton(HWND dialog, int first, int last, int check) {
  // Gaps in the id range are skipped. A `check` outside the range clears the whole group.
  for (int id = first; id <= last; ++id)
    if (HWND item = GetDlgItem(dialog, id)) SendMessageW(item, BM_SETCHECK, id == check ? BST_CHECKED : BST_UNCHECKED, 0);
  return TRUE;
}

LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
  HWND item = GetDlgItem(dialog, id);
  return item ? SendMessageW(item, message, wParam, lParam) : 0;
}

// ---------------------------------------------------------------- message box
namespace {

struct BoxButton {
  int id;
  const char* text;
};

// The order is both the layout from left to right and the index that the MB_DEFBUTTON flags count
// in.
std::vector<BoxButton> boxButtons(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {{IDOK, "OK"}, {IDCANCEL, "Cancel"}};
    case MB_ABORTRETRYIGNORE: return {{IDABORT, "&Abort"}, {IDRETRY, "&Retry"}, {IDIGNORE, "&Ignore"}};
    case MB_YESNOCANCEL: return {{IDYES, "&Yes"}, {IDNO, "&No"}, {IDCANCEL, "Cancel"}};
    case MB_YESNO: return {{IDYES, "&Yes"}, {IDNO, "&No"}};
    case MB_RETRYCANCEL: return {{IDRETRY, "&Retry"}, {IDCANCEL, "Cancel"}};
    default: return {{IDOK, "OK"}};
  }
}

// Icon names for the "Static" item of the box; null means no icon, and MessageBoxW then reserves
// no room for one.
const char* boxIcon(UINT type) {
  switch (type & MB_ICONMASK) {
    case MB_ICONHAND: return "dialog-error";
    case MB_ICONQUESTION: return "dialog-question";
    case MB_ICONEXCLAMATION: return "dialog-warning";
    case MB_ICONASTERISK: return "dialog-information";
    default: return nullptr;
  }
}

// Lives on the stack of MessageBoxW, which outlasts the modal run; the dialog keeps only a pointer
// to it in DWLP_USER.
struct BoxData {
  std::vector<BoxButton> buttons;
  int defaultId;
};

INT_PTR boxProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* box = reinterpret_cast<BoxData*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG:
      box = reinterpret_cast<BoxData*>(lParam);
      SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
      SendMessageW(hwnd, DM_SETDEFID, WPARAM(box->defaultId), 0);
      SetFocus(GetDlgItem(hwnd, box->defaultId));
      // The focus was just set on the default button; TRUE would make createDialog move it to the
      // first one.
      return FALSE;
    case WM_COMMAND: {
      if (!box) return FALSE;
      int id = LOWORD(wParam);
      const bool has = std::any_of(box->buttons.begin(), box->buttons.end(),
                                   [&](const BoxButton& b) { return b.id == id; });
      // Escape and the close box: Cancel where there is one, OK for a
      // lone OK button, nothing otherwise.
      if (!has && id == IDCANCEL && box->buttons.size() == 1) id = IDOK;
      else if (!has) return TRUE;
      EndDialog(hwnd, id);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

int MessageBoxW(HWND owner, const char* text, const char* caption, UINT type) {
  const std::string body = text ? text : "";
  const std::string title = caption ? caption : "Error";
  if (!HaveDisplay()) {
    g_warning("message box \"%s\" could not be shown: %s", title.c_str(), body.c_str());
    return 0;
  }
  BoxData box;
  box.buttons = boxButtons(type);
  // The flag's index is held to the last button: MB_DEFBUTTON3 gives 0x200 >> 8 = 2, which becomes
  // 1 in a box with two buttons.
  const size_t defIndex = std::min<size_t>((type & MB_DEFMASK) >> 8, box.buttons.size() - 1);
  box.defaultId = box.buttons[defIndex].id;

  // Laid out in pixels, written in dialog units of the box's font.
  double bx = 6, by = 13;
  int textW = 0, textH = 0;
  runOnMain([&] {
    measureBaseUnits(8, &bx, &by);
    measureText(body, 8, 420, &textW, &textH);
  });
  // Rounds up, so that converting back does not cut the text. With a base of 6, 100 pixels become
  // 67 units, which createDialog turns into 101 pixels.
  auto ux = [&](int px) { return short(std::ceil(px * 4.0 / bx)); };
  auto uy = [&](int px) { return short(std::ceil(px * 8.0 / by)); };
  const char* icon = boxIcon(type);
  const short margin = 7, iconSize = icon ? ux(48) : 0, gap = icon ? 7 : 0;
  const short buttonW = 50, buttonH = 14, spacing = 6;
  const short textX = short(margin + iconSize + gap);
  const short textCx = short(ux(textW) + 2), textCy = std::max<short>(uy(textH) + 1, icon ? uy(48) : 8);
  // Three buttons take 3 * 50 + 2 * 6 = 162 units.
  const short buttonsW = short(box.buttons.size() * buttonW + (box.buttons.size() - 1) * spacing);
  DialogTemplate t;
  t.title = title;
  t.style = WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_CENTER;
  // Wide enough for the text with its icon or for the row of buttons, whichever needs more.
  t.cx = std::max<short>(short(textX + textCx + margin), short(buttonsW + 2 * margin));
  t.cy = short(margin + textCy + 10 + buttonH + margin);
  if (icon) t.items.push_back({"Static", IDC_STATIC, icon, SS_ICON, margin, margin, iconSize, uy(48)});
  // SS_NOPREFIX keeps an ampersand in the message as a plain character; in the button texts it
  // marks the access key.
  t.items.push_back({"Static", 0xFFFF, body, SS_LEFT | SS_NOPREFIX, textX, margin, textCx, textCy});
  short x = short((t.cx - buttonsW) / 2);
  for (const BoxButton& b : box.buttons) {
    t.items.push_back({"Button", b.id, b.text,
                       DWORD(WS_TABSTOP | (b.id == box.defaultId ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON)), x,
                       short(t.cy - margin - buttonH), buttonW, buttonH});
    x = short(x + buttonW + spacing);
  }
  const INT_PTR r = DialogBoxIndirectParamW(nullptr, &t, owner, &boxProc, LPARAM(&box));
  // Button ids start at 1, so 0 (the run was stopped by a quit) and -1 (no dialog was made, or it
  // was destroyed unanswered) both mean that nobody chose. The text is logged so that the message
  // is not lost.
  if (r <= 0) {
    g_warning("message box \"%s\" could not be shown: %s", title.c_str(), body.c_str());
    return 0;
  }
  return int(r);
}
