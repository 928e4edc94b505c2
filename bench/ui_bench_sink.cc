// The receiving end of ui_bench's posts between programs: a window found
// by its title and, beside it, a plain bus object taking the same
// arguments. Each counts what arrives; a closing message (WM_USER+2, or
// the method "Done") prints "done <count>" and starts the count again.
// Prints "ready <unique bus name>" once both are there.
#include "platform/ui/window.h"

#include <gio/gio.h>

#include <cstdio>

namespace {

long gCount = 0;

LRESULT proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_USER + 1) {
    ++gCount;
    return 0;
  }
  if (message == WM_USER + 2) {
    printf("done %ld\n", gCount);
    fflush(stdout);
    gCount = 0;
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

const char kIntrospection[] =
    "<node><interface name='com.brevimark.Lumora.UiBenchSink'>"
    "<method name='PostMessage'><arg type='u' direction='in'/><arg type='t' direction='in'/>"
    "<arg type='x' direction='in'/></method>"
    "<method name='Done'/></interface></node>";

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant*, GDBusMethodInvocation* invocation, gpointer) {
  if (g_str_equal(method, "PostMessage")) {
    ++gCount;
  } else {
    printf("done %ld\n", gCount);
    fflush(stdout);
    gCount = 0;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace

int main() {
  WNDCLASSEXW wc;
  wc.lpfnWndProc = &proc;
  wc.lpszClassName = "LumoraUiBenchSink";
  if (!RegisterClassExW(&wc)) return 3;
  HWND hwnd = CreateWindowExW(0, "LumoraUiBenchSink", "Lumora UiBench Sink", WS_POPUP, 0, 0, 10, 10,
                              nullptr, nullptr, nullptr, nullptr);
  if (!hwnd) return 4;
  AcceptFromOtherPrograms(hwnd, {WM_USER + 1, WM_USER + 2});
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!c) return 5;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {&onCall, nullptr, nullptr, {}};
  if (!g_dbus_connection_register_object(c, "/bench", info->interfaces[0], &vtable, nullptr, nullptr,
                                         nullptr))
    return 6;
  printf("ready %s\n", g_dbus_connection_get_unique_name(c));
  fflush(stdout);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}
