#include "platform/ui/widget.h"

#include "platform/ui/internal.h"

GtkWidget* GetWindowSurfaceWidget(HWND hwnd) {
  if (!ui_detail::onMainThread()) return nullptr;
  auto w = ui_detail::find(hwnd);
  if (!w) return nullptr;
  std::lock_guard<std::mutex> hold(ui_detail::lock());
  return w->area;
}
