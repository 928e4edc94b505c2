// Outside presses, seen in GDK's event handler before GTK delivers them.
#include "platform/ui/presswatch.h"

#include "platform/ui/internal.h"

#include <gtk/gtk.h>

#include <map>
#include <vector>

namespace ui {
namespace {

struct Watch {
  HWND window;
  std::function<void()> pressed;
};
std::map<unsigned, Watch>& watches() {
  static std::map<unsigned, Watch> all;
  return all;
}
unsigned lastCookie = 0;
bool installed = false;

// The top-level GdkWindow of the window's GTK part, or null.
GdkWindow* gdkTop(HWND window) {
  auto w = ui_detail::find(window);
  if (!w) return nullptr;
  GtkWidget* widget = w->top ? w->top : w->area;
  if (!widget) return nullptr;
  GdkWindow* gdk = gtk_widget_get_window(gtk_widget_get_toplevel(widget));
  return gdk ? gdk_window_get_toplevel(gdk) : nullptr;
}

void onEvent(GdkEvent* event, gpointer) {
  const bool press = event->type == GDK_BUTTON_PRESS || event->type == GDK_KEY_PRESS;
  if (press && !watches().empty() && event->any.window) {
    GdkWindow* target = gdk_window_get_toplevel(event->any.window);
    // Callbacks are copied out of the map first: one that ends its own watch, or starts another,
    // would otherwise change the map in the middle of the loop over it.
    std::vector<std::function<void()>> due;
    for (auto& [cookie, watch] : watches())
      if (gdkTop(watch.window) != target) due.push_back(watch.pressed);
    for (auto& pressed : due) pressed();
  }
  // This handler stands in place of GTK's own, so every event, press or not, has to be handed on
  // here or no widget would receive it.
  gtk_main_do_event(event);
}

}  // namespace

unsigned WatchOutsidePresses(HWND window, std::function<void()> pressed) {
  if (!ui_detail::onMainThread() || !ui_detail::gtkReady() || !gdkTop(window)) return 0;
  if (!installed) {
    // Set once and left in place; with no watches onEvent only forwards.
    gdk_event_handler_set(&onEvent, nullptr, nullptr);
    installed = true;
  }
  // Counting up before use makes the first cookie 1, which keeps 0 free to mean failure.
  watches()[++lastCookie] = Watch{window, std::move(pressed)};
  return lastCookie;
}

void UnwatchOutsidePresses(unsigned cookie) { watches().erase(cookie); }

}  // namespace ui
