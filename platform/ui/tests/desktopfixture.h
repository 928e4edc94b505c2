// A desktop of fixtures for the shell's tests, on a bus and folders of the
// test's own: recording programs as text/plain's default ("Recorder") and
// one more of that type ("Other Viewer"), three Send To entries, an icon
// theme, and a recording file manager. XDG_DATA_DIRS holds only fixtures
// (and the content-type database, which names no program).
#pragma once

#include "platform/com/testing/sessionenv.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace uitest {

// A file that does not exist reads as an empty string. calls() relies on this for a program that
// was never started.
inline std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeText(const std::string& path, const std::string& content, mode_t mode = 0644) {
  gchar* dir = g_path_get_dirname(path.c_str());
  g_mkdir_with_parents(dir, 0700);
  g_free(dir);
  // The temporary stream is closed at the end of this statement, so the content is written out
  // before chmod. chmod then sets the exact mode, whatever the umask is.
  std::ofstream(path) << content;
  chmod(path.c_str(), mode);
}

// A 16-pixel square of one colour (RGBA), as PNG.
inline void writeIcon(const std::string& path, uint32_t rgba) {
  // gdk_pixbuf_save does not create folders, so the parents are made first.
  gchar* dir = g_path_get_dirname(path.c_str());
  g_mkdir_with_parents(dir, 0700);
  g_free(dir);
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  gdk_pixbuf_fill(p, rgba);
  gdk_pixbuf_save(p, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(p);
}

// Writes the desktop's fixtures into `r` and the session's XDG folders,
// and points XDG_DATA_DIRS at them; before GLib first reads the folders.
inline void prepareDesktop(const std::string& r) {
  // Both variables must be set by now: a std::string cannot be built from the null that getenv
  // returns otherwise.
  const std::string data = getenv("XDG_DATA_HOME"), config = getenv("XDG_CONFIG_HOME");
  // The script takes the log's path as its first argument and appends the others as one line, so
  // "record x.log a b" adds "a|b|". Quoting "$@" keeps an argument with spaces whole. A start
  // without further arguments still adds an empty line, which counts as a call.
  writeText(r + "/apps/record",
            "#!/bin/sh\nout=\"$1\"\nshift\nline=\"\"\nfor a in \"$@\"; do line=\"$line$a|\"; done\n"
            "printf '%s\\n' \"$line\" >> \"$out\"\n",
            0755);
  // Writes a desktop entry whose Exec line runs the script with a log named after `program`.
  // `args` brings its own leading space and `more` its own line ends. The paths go into Exec
  // unquoted, so `r` must not contain spaces or other characters that Exec reserves.
  auto entry = [&](const std::string& path, const std::string& name, const std::string& program,
                   const std::string& args, const std::string& more) {
    writeText(path, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + r + "/apps/record " + r +
                        "/" + program + ".log" + args + "\n" + more);
  };
  entry(data + "/applications/lumora-recorder.desktop", "Recorder", "recorder", " %F", "MimeType=text/plain;\n");
  entry(data + "/applications/lumora-other.desktop", "Other Viewer", "other", " %F", "MimeType=text/plain;\n");
  // %U passes URIs, whereas the %F of the other entries passes local paths; the logs differ
  // accordingly.
  entry(data + "/applications/lumora-folders.desktop", "Folders", "folders", " %U",
        "MimeType=inode/directory;\n");
  // GIO finds a type's programs through the folder's cache.
  writeText(data + "/applications/mimeinfo.cache",
            "[MIME Cache]\ntext/plain=lumora-recorder.desktop;lumora-other.desktop;\n"
            "inode/directory=lumora-folders.desktop;\n");
  // The cache names two programs for text/plain; this list makes the recorder the default of the
  // two.
  writeText(config + "/mimeapps.list",
            "[Default Applications]\ntext/plain=lumora-recorder.desktop\n"
            "inode/directory=lumora-folders.desktop\n");
  const std::string sendTo = data + "/Brevimark/Lumora/SendTo";
  entry(sendTo + "/a-archive.desktop", "Archive", "archive", " %F", "Icon=lumora-archive\n");
  // The \t becomes a real tab in the Name line, between the label and "Ctrl+M".
  entry(sendTo + "/b-mail.desktop", "Mail Recipient\tCtrl+M", "mail", " %F", "Icon=lumora-mail\n");
  // Without a field code in Exec, the files are not passed on, and a start logs an empty line.
  entry(sendTo + "/c-nofiles.desktop", "No Files", "nofiles", "", "Icon=lumora-nofiles\n");
  // The fixtures' share: the content-type database and an icon theme.
  const std::string share = r + "/share";
  // symlink does not create its parent folder, so the share has to exist first.
  g_mkdir_with_parents(share.c_str(), 0700);
  // The machine's content-type database is linked in because XDG_DATA_DIRS will no longer lead to
  // it.
  symlink("/usr/share/mime", (share + "/mime").c_str());
  const std::string theme = share + "/icons/hicolor";
  // Icons are looked up in the folders that Directories names, each described by a section of its
  // own. The status folder is Scalable from 8 to 512, so its 16-pixel images also serve requests
  // for other sizes.
  writeText(theme + "/index.theme",
            "[Icon Theme]\nName=Hicolor\nDirectories=16x16/mimetypes,16x16/places,16x16/apps,16x16/status\n\n"
            "[16x16/mimetypes]\nSize=16\nContext=MimeTypes\nType=Fixed\n\n"
            "[16x16/places]\nSize=16\nContext=Places\nType=Fixed\n\n"
            "[16x16/apps]\nSize=16\nContext=Applications\nType=Fixed\n\n"
            "[16x16/status]\nSize=16\nContext=Status\nType=Scalable\nMinSize=8\nMaxSize=512\n");
  // The colours differ by kind, so a pixel tells a file's icon from a folder's or a program's.
  // Here it is red 0x20, green 0x80, blue 0xC0, fully opaque.
  writeIcon(theme + "/16x16/mimetypes/text-x-generic.png", 0x2080C0FF);
  writeIcon(theme + "/16x16/places/folder.png", 0xE0A020FF);
  // These names must match the Icon= keys of the Send To entries above.
  for (const char* app : {"lumora-archive", "lumora-mail", "lumora-nofiles"})
    writeIcon(theme + "/16x16/apps/" + app + ".png", 0x40C040FF);
  // What GTK itself asks of any theme.
  for (const char* status : {"image-missing", "dialog-warning", "dialog-question", "dialog-information",
                             "dialog-error"})
    writeIcon(theme + "/16x16/status/" + status + ".png", 0x808080FF);
  // Replaces the old value instead of adding to it, so programs installed on the machine stay out
  // of the lists.
  setenv("XDG_DATA_DIRS", share.c_str(), 1);
  }

class DesktopEnvironment : public bustest::SessionEnvironment {
 public:
  explicit DesktopEnvironment(const char* prefix) : SessionEnvironment(prefix, kWithBus) {}

  static std::string root() { return SessionEnvironment::root(); }
  // Each program's calls so far, one line per start, its arguments each
  // followed by "|".
  static std::vector<std::string> calls(const std::string& program) {
    // Reads the whole log afresh on each call, so the result is a snapshot that later starts do
    // not change.
    std::vector<std::string> out;
    std::istringstream in(readText(root() + "/" + program + ".log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Waits (bounded) until the program was started `n` times.
  static std::vector<std::string> waitCalls(const std::string& program, size_t n) {
    // A steady clock keeps the limit at ten seconds even if the system time is changed meanwhile.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> got;
    // The log is read before the clock is checked, so there is at least one reading, and n = 0
    // returns at once. After the limit the caller gets what there is, possibly fewer than `n`
    // lines, and has to check the size.
    while ((got = calls(program)).size() < n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return got;
  }

 protected:
  void prepareFolders() override { prepareDesktop(root()); }
};

// org.freedesktop.FileManager1 on the session bus, recording the URIs of
// each ShowItemProperties, on a thread of its own.
class RecordingFileManager {
 public:
  // Returns once the thread has finished its attempt to connect and take the name, so a caller can
  // ask owned() straight away.
  RecordingFileManager() {
    std::promise<void> started;
    std::future<void> ready = started.get_future();
    // Started in the constructor's body, when the members declared after thread_ exist too. The
    // thread uses `started` by reference, which is why the constructor has to wait for it.
    thread_ = std::thread([this, &started] {
      GMainContext* context = g_main_context_new();
      // GDBus delivers an object's calls in the context that was the thread's default at
      // registration. Pushing this one first makes the handler run in the loop below.
      g_main_context_push_thread_default(context);
      loop_ = g_main_loop_new(context, FALSE);
      gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      // A connection of its own, not the process's shared one, so it can be closed when the thread
      // ends.
      GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
          address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItemProperties'>"
          "<arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
          "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
          "</interface></node>",
          nullptr);
      // The lambda captures nothing, since it has to convert to a C function pointer; the object
      // arrives through `self`.
      static const GDBusInterfaceVTable table = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* call, gpointer self) {
            auto* me = static_cast<RecordingFileManager*>(self);
            GVariantIter* it = nullptr;
            const gchar* startup = nullptr;
            // The iterator is allocated here and must be freed. The "&s" strings are borrowed from
            // `params`, so each URI is copied into a std::string before the handler returns.
            g_variant_get(params, "(as&s)", &it, &startup);
            std::vector<std::string> uris;
            const gchar* uri = nullptr;
            while (g_variant_iter_next(it, "&s", &uri)) uris.push_back(uri);
            g_variant_iter_free(it);
            {
              // One lock covers both vectors, so the entries at the same index belong to the same
              // call.
              std::lock_guard hold(me->m_);
              me->calls_.push_back(uris);
              me->methods_.push_back(method);
            }
            // The reply follows the recording: a caller that has its answer will find its call in
            // calls().
            g_dbus_method_invocation_return_value(call, nullptr);
          },
          nullptr, nullptr, {}};
      if (bus) {
        // The object is registered before the name is requested, so that a client which sees the
        // name also finds the object.
        g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &table, this,
                                          nullptr, nullptr);
        GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                  nullptr);
        if (r) {
          owned_ = true;
          g_variant_unref(r);
        }
      }
      // Reached without a connection too; otherwise the constructor would wait forever.
      started.set_value();
      g_main_loop_run(loop_);
      if (bus) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
      }
      g_dbus_node_info_unref(node);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
    ready.wait();
  }
  ~RecordingFileManager() {
    GMainContext* context = g_main_loop_get_context(loop_);
    // The quit is queued in the loop's own context, so it runs inside the loop. Called directly,
    // it would be lost if g_main_loop_run had not started yet.
    g_main_context_invoke(context, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, loop_);
    // The thread uses the members until it ends, so it must be joined before they are destroyed.
    // Destroying a joinable std::thread would also terminate the process.
    thread_.join();
  }
  // False when there is no connection or the name request brought no reply.
  bool owned() const { return owned_; }
  std::vector<std::vector<std::string>> calls() {
    // Returns a copy made under the lock, because the handler may append at any time.
    std::lock_guard hold(m_);
    return calls_;
  }
  // The method of each call, in order.
  std::vector<std::string> methods() {
    std::lock_guard hold(m_);
    return methods_;
  }

 private:
  std::thread thread_;
  // Created and released by the thread. It is set before the constructor returns, so the
  // destructor can use it without a lock.
  GMainLoop* loop_ = nullptr;
  bool owned_ = false;
  std::mutex m_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<std::string> methods_;
};

// g_filename_to_uri needs an absolute path; for a relative one it returns null and the result is
// empty. Special characters are escaped, a space as %20.
inline std::string fileUri(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

}  // namespace uitest
