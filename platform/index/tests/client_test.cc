// The daemon's client on the test's own session bus: the connections it
// makes, as the bus announces them to a watcher.
#include "ci_env.h"

#include "platform/index/client.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

// A connection of its own to the session bus (never the process's shared one).
GDBusConnection* privateConnection() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  EXPECT_NE(address, nullptr) << (error ? error->message : "");
  if (!address) return nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  EXPECT_NE(c, nullptr) << (error ? error->message : "");
  g_clear_error(&error);
  return c;
}

// Each new client of the bus, in the order the bus announced them.
void onNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
  const gchar* name = nullptr;
  const gchar* before = nullptr;
  const gchar* after = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &before, &after);
  if (name[0] == ':' && before[0] == '\0' && after[0] != '\0')
    static_cast<std::vector<std::string>*>(data)->push_back(name);
}

// A program that asks the daemon's state again and again (ciadmin wait polls
// every 50 ms) stays one client of the bus.
TEST(ClientTest, RepeatedCallsStayOneClientOfTheBus) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GDBusConnection* watcher = privateConnection();
  ASSERT_NE(watcher, nullptr);
  std::vector<std::string> clients;
  const guint subscription = g_dbus_connection_signal_subscribe(
      watcher, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onNameOwnerChanged, &clients,
      nullptr);
  // A call after the subscription: the bus has taken its match rule once it
  // answers.
  GVariant* id = g_dbus_connection_call_sync(watcher, "org.freedesktop.DBus",
                                             "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                             "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                             G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  ASSERT_NE(id, nullptr);
  g_variant_unref(id);

  for (int i = 0; i < 5; ++i) EXPECT_FALSE(ci::client::isIndexerRunning());

  // A client that joins after the calls is announced after every client
  // that they made.
  GDBusConnection* last = privateConnection();
  ASSERT_NE(last, nullptr);
  const std::string lastName = g_dbus_connection_get_unique_name(last);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto seen = [&] { return std::find(clients.begin(), clients.end(), lastName) != clients.end(); };
  // Wakes the blocking iterations, so that the bound is kept.
  GSource* tick = g_timeout_source_new(100);
  g_source_set_callback(tick, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr, nullptr);
  g_source_attach(tick, context);
  while (!seen() && std::chrono::steady_clock::now() < end) g_main_context_iteration(context, TRUE);
  g_source_destroy(tick);
  g_source_unref(tick);
  ASSERT_TRUE(seen());
  const size_t made = size_t(std::find(clients.begin(), clients.end(), lastName) - clients.begin());
  // One (none when the process had its connection already).
  EXPECT_LE(made, 1u) << "new clients of the bus for five calls";

  g_dbus_connection_signal_unsubscribe(watcher, subscription);
  g_object_unref(last);
  g_object_unref(watcher);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace
