// Run as a second local user against the first user's session: tries the
// first user's bus, a pipe of the first user's runtime folder (through
// XDG_RUNTIME_DIR) and the first user's files, and prints one line for
// each attempt: "<what> refused" or "<what> REACHED: <detail>".
//
//   comSecondUserProbe <bus address> <pipe name> <path>...
#include "platform/win/pipe.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      argv[1],
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus) {
    std::printf("bus REACHED: %s\n", g_dbus_connection_get_unique_name(bus));
    g_object_unref(bus);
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

  for (int i = 3; i < argc; ++i) {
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
