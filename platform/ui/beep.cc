/*
 * Rings the default GDK display's bell on the main thread and counts each request, even when there
 * is no display.
 */
#include "platform/ui/beep.h"

#include "platform/ui/internal.h"

#include <gtk/gtk.h>

#include <atomic>

namespace {
std::atomic<uint64_t> beeps{0};
}

BOOL MessageBeep(UINT) {
  ++beeps;
  bool rang = false;
  ui_detail::runOnMain([&] {
    if (GdkDisplay* display = gdk_display_get_default()) {
      gdk_display_beep(display);
      rang = true;
    }
  });
  return rang ? TRUE : FALSE;
}

uint64_t MessageBeepCount() { return beeps; }
