// Run as a second local user against the first user's session: tries the
// first user's bus, a pipe of the first user's runtime folder (through
// XDG_RUNTIME_DIR), the socket of a program's direct connections (a call
// on it, as a program of the first user makes one) and the first user's
// files, and prints one line for each attempt: "<what> refused" or
// "<what> REACHED: <detail>".
//
//   comSecondUserProbe <bus address> <pipe name> <direct socket> <path>...
#include "platform/win/pipe.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  GError* error = nullptr;
  std::string uniqueName;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      argv[1],
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus) {
    uniqueName = g_dbus_connection_get_unique_name(bus);
    std::printf("bus REACHED: %s\n", uniqueName.c_str());
  } else {
    std::printf("bus refused\n");
    g_error_free(error);
  }

  char answer[256];
  DWORD read = 0;
  if (CallNamedPipeW(argv[2], "probe", 5, answer, sizeof answer, &read, 2000))
    std::printf("pipe REACHED: %.*s\n", int(read), answer);
  else
    std::printf("pipe refused\n");

  // Any answer, even an error, is a reached server.
  sd_bus* direct = nullptr;
  sd_bus_message* hello = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error callError = SD_BUS_ERROR_NULL;
  const std::string address = std::string("unix:path=") + argv[3];
  int r = sd_bus_new(&direct);
  if (r >= 0) r = sd_bus_set_address(direct, address.c_str());
  if (r >= 0) r = sd_bus_start(direct);
  if (r >= 0)
    r = sd_bus_message_new_method_call(direct, &hello, nullptr, "/", "com.brevimark.Lumora.Direct",
                                       "Hello");
  if (r >= 0) r = sd_bus_message_append(hello, "s", uniqueName.c_str());
  if (r >= 0) r = sd_bus_message_set_expect_reply(hello, 0);
  if (r >= 0) r = sd_bus_send(direct, hello, nullptr);
  if (r >= 0)
    r = sd_bus_call_method(direct, nullptr, "/classes/00000000_0000_0000_0000_000000000001",
                           "com.brevimark.Lumora.ClassFactory", "CreateInstance", &callError,
                           &reply, "s", "{00000000-0000-0000-C000-000000000046}");
  if (reply || sd_bus_error_has_name(&callError, "com.brevimark.Lumora.Error"))
    std::printf("direct REACHED: %s\n", callError.message ? callError.message : "an answer");
  else
    std::printf("direct refused\n");
  sd_bus_error_free(&callError);
  if (reply) sd_bus_message_unref(reply);
  if (hello) sd_bus_message_unref(hello);
  if (direct) sd_bus_flush_close_unref(direct);
  if (bus) g_object_unref(bus);

  for (int i = 4; i < argc; ++i) {
    if (DIR* dir = opendir(argv[i])) {
      std::printf("%s REACHED: listed\n", argv[i]);
      closedir(dir);
      continue;
    }
    int fd = open(argv[i], O_RDONLY);
    char byte;
    if (fd >= 0 && ::read(fd, &byte, 1) >= 0)
      std::printf("%s REACHED: read\n", argv[i]);
    else
      std::printf("%s refused\n", argv[i]);
    if (fd >= 0) close(fd);
  }
  return 0;
}
