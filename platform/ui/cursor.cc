#include "platform/ui/cursor.h"

#include "platform/ui/internal.h"
#include "platform/win/kernel.h"

#include <gtk/gtk.h>

#include <map>
#include <mutex>

using namespace ui_detail;

namespace {

// A handle is the address of its row; the GDK cursor is made on the main
// thread when first shown, for the display the windows are on.
struct Stock {
  uintptr_t id;
  GdkCursorType type;
  GdkCursor* cursor = nullptr;
};

Stock gStock[] = {
    {32512, GDK_LEFT_PTR},
    {32513, GDK_XTERM},
    {32514, GDK_WATCH},
    {32515, GDK_CROSSHAIR},
    {32644, GDK_SB_H_DOUBLE_ARROW},
    {32645, GDK_SB_V_DOUBLE_ARROW},
    {32649, GDK_HAND2},
};

Stock* stockOf(HCURSOR cursor) {
  for (Stock& s : gStock)
    if (reinterpret_cast<HCURSOR>(&s) == cursor) return &s;
  return nullptr;
}

// Each thread's own cursor, as Win32 keeps one per thread's input state,
// so that a worker's wait cursor and the main thread's, ending in any
// order, never leave one behind. The newest one set is shown.
struct Slot {
  HCURSOR cursor;
  uint64_t order;
};
std::mutex gSlotsLock;
std::map<DWORD, Slot> gSlots;
uint64_t gOrder = 0;

HCURSOR current() {
  std::lock_guard hold(gSlotsLock);
  const Slot* newest = nullptr;
  for (auto& [thread, slot] : gSlots)
    if (!newest || slot.order > newest->order) newest = &slot;
  return newest ? newest->cursor : nullptr;
}

GdkCursor* gdkCursorOf(HCURSOR cursor) {
  Stock* s = stockOf(cursor);
  if (!s) return nullptr;
  if (!s->cursor) s->cursor = gdk_cursor_new_for_display(gdk_display_get_default(), s->type);
  return s->cursor;
}

void showOn(const std::shared_ptr<Window>& w, HCURSOR processCursor) {
  GtkWidget* widget = w->top ? w->top : w->area;
  GdkWindow* surface = widget ? gtk_widget_get_window(widget) : nullptr;
  if (!surface) return;
  gdk_window_set_cursor(surface, gdkCursorOf(processCursor ? processCursor : classCursor(w->className)));
}

// On the main thread: every window shows what it should now.
void showEverywhere() {
  if (!gtkReady()) return;
  const HCURSOR processCursor = current();
  for (auto& w : allWindows()) showOn(w, processCursor);
  // The caller may block the main thread next: the server must have it now.
  gdk_display_flush(gdk_display_get_default());
}

gboolean showEverywhereOnce(gpointer) {
  showEverywhere();
  return G_SOURCE_REMOVE;
}

void showSoon() {
  if (onMainThread())
    showEverywhere();
  else
    // Not waited for: a worker holding a wait cursor must not depend on a
    // main thread that may be waiting for it.
    g_idle_add(showEverywhereOnce, nullptr);
}

}  // namespace

namespace ui_detail {

void showCursorOn(const std::shared_ptr<Window>& w) { showOn(w, current()); }

}  // namespace ui_detail

HCURSOR LoadCursorW(HINSTANCE instance, const char* name) {
  const auto id = reinterpret_cast<uintptr_t>(name);
  if (!instance)
    for (Stock& s : gStock)
      if (s.id == id) return reinterpret_cast<HCURSOR>(&s);
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return nullptr;
}

HCURSOR GetCursor() { return current(); }

HCURSOR SetCursor(HCURSOR cursor) {
  if (cursor && !stockOf(cursor)) {
    SetLastError(ERROR_INVALID_CURSOR_HANDLE);
    return nullptr;
  }
  HCURSOR previous = nullptr;
  {
    std::lock_guard hold(gSlotsLock);
    auto it = gSlots.find(GetCurrentThreadId());
    if (it != gSlots.end()) {
      previous = it->second.cursor;
      if (cursor)
        it->second = Slot{cursor, ++gOrder};
      else
        gSlots.erase(it);
    } else if (cursor) {
      gSlots[GetCurrentThreadId()] = Slot{cursor, ++gOrder};
    }
  }
  if (previous != cursor) showSoon();
  return previous;
}

ULONG_PTR SetClassLongPtrW(HWND hwnd, int index, LONG_PTR value) {
  if (index != GCLP_HCURSOR) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  const auto cursor = reinterpret_cast<HCURSOR>(value);
  if (cursor && !stockOf(cursor)) {
    SetLastError(ERROR_INVALID_CURSOR_HANDLE);
    return 0;
  }
  HCURSOR previous = nullptr;
  if (!setClassCursor(hwnd, cursor, &previous)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (previous != cursor) showSoon();
  return reinterpret_cast<ULONG_PTR>(previous);
}

ULONG_PTR GetClassLongPtrW(HWND hwnd, int index) {
  if (index != GCLP_HCURSOR) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  auto w = find(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return reinterpret_cast<ULONG_PTR>(classCursor(w->className));
}
