#include "platform/com/testing/bustest.h"

#include "platform/win/registry.h"

#include <gio/gio.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace bustest {

namespace fs = std::filesystem;

namespace {

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The bus and what it starts form one process group, so all of it ends
// together.
void ownProcessGroup(gpointer) { setpgid(0, 0); }

GSpawnFlags searchFlag(const std::vector<std::string>* env) {
  return env ? G_SPAWN_SEARCH_PATH_FROM_ENVP : G_SPAWN_SEARCH_PATH;
}

}  // namespace

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

int run(const std::vector<std::string>& argv, std::string* out, std::string* err,
        const std::vector<std::string>* env) {
  std::vector<char*> argp = pointers(argv);
  std::vector<char*> envp;
  if (env) envp = pointers(*env);
  gchar* stdoutText = nullptr;
  gchar* stderrText = nullptr;
  gint status = 0;
  GError* error = nullptr;
  gboolean ok = g_spawn_sync(nullptr, argp.data(), env ? envp.data() : nullptr, searchFlag(env),
                             nullptr, nullptr, &stdoutText, &stderrText, &status, &error);
  if (!ok) {
    if (err) *err = error->message;
    g_error_free(error);
    return -1;
  }
  if (out) *out = stdoutText ? stdoutText : "";
  if (err) *err = stderrText ? stderrText : "";
  g_free(stdoutText);
  g_free(stderrText);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string makeSessionRoot(const std::string& prefix) {
  std::string root = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(root.data())) return {};
  for (const char* folder : {"home", "data/dbus-1/services", "config", "state", "cache",
                             "runtime", "tmp"})
    fs::create_directories(fs::path(root) / folder);
  chmod((root + "/runtime").c_str(), 0700);
  return root;
}

std::vector<std::pair<std::string, std::string>> sessionVariables(const std::string& root) {
  return {{"HOME", root + "/home"},           {"XDG_DATA_HOME", root + "/data"},
          {"XDG_CONFIG_HOME", root + "/config"}, {"XDG_STATE_HOME", root + "/state"},
          {"XDG_CACHE_HOME", root + "/cache"},  {"XDG_RUNTIME_DIR", root + "/runtime"},
          {"TMPDIR", root + "/tmp"}};
}

void useSessionFolders(const std::string& root) {
  for (const auto& [variable, value] : sessionVariables(root))
    setenv(variable.c_str(), value.c_str(), 1);
}

pid_t startBus(const std::string& root, std::string* address,
               const std::vector<std::string>* env) {
  const std::string config = root + "/session.conf";
  writeFile(config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <keep_umask/>\n"
            "  <listen>unix:dir=" + root + "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <servicedir>" + root + "/data/dbus-1/services</servicedir>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n");
  const std::vector<std::string> argv = {"dbus-daemon", "--config-file=" + config, "--nofork",
                                         "--print-address=1"};
  std::vector<char*> argp = pointers(argv);
  std::vector<char*> envp;
  if (env) envp = pointers(*env);
  GPid pid = 0;
  int out = -1;
  GError* error = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, argp.data(), env ? envp.data() : nullptr,
                                GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | searchFlag(env)),
                                ownProcessGroup, nullptr, &pid, nullptr, &out, nullptr, &error)) {
    g_error_free(error);
    return -1;
  }
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char chunk[512];
    ssize_t n = read(out, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, size_t(n));
  }
  close(out);
  if (text.find('\n') == std::string::npos || text.find('\n') == 0) {
    stopBus(pid);
    return -1;
  }
  *address = text.substr(0, text.find('\n'));
  return pid;
}

void stopBus(pid_t bus) {
  if (bus <= 0) return;
  ::kill(-bus, SIGKILL);
  int status = 0;
  waitpid(bus, &status, 0);
}

pid_t ownerPid(const std::string& busName, const std::vector<std::string>* env) {
  std::string out;
  if (run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
           "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
           busName},
          &out, nullptr, env) != 0)
    return 0;
  // "(uint32 1234,)"
  size_t digits = out.find_first_of("0123456789", out.find(' '));
  return digits == std::string::npos ? 0 : pid_t(std::stol(out.substr(digits)));
}

bool setActivationEnvironment(const std::string& name, const std::string& value) {
  // The argument in GVariant text form: {'name': 'value'}.
  auto quoted = [](const std::string& text) {
    GVariant* string = g_variant_ref_sink(g_variant_new_string(text.c_str()));
    gchar* printed = g_variant_print(string, FALSE);
    std::string out = printed;
    g_free(printed);
    g_variant_unref(string);
    return out;
  };
  return run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
              "/org/freedesktop/DBus", "--method",
              "org.freedesktop.DBus.UpdateActivationEnvironment",
              "{" + quoted(name) + ": " + quoted(value) + "}"}) == 0;
}

bool processEnds(pid_t pid, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // A process that ended but is not yet reaped by its parent has ended too.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    size_t close = text.rfind(')');
    if (!stat || close == std::string::npos || text.substr(close + 2, 1) == "Z") return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

std::string classesValue(const std::string& key, const char* name) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
    return "<no key>";
  char buffer[1024];
  DWORD size = sizeof buffer;
  std::string value = "<no value>";
  if (RegQueryValueExW(handle, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) ==
      ERROR_SUCCESS)
    value.assign(buffer, size > 0 ? size - 1 : 0);
  RegCloseKey(handle);
  return value;
}

bool registerServer(const std::string& program, std::string* err) {
  // Callers assert on the answer alone; a registration that fails once in a
  // thousand runs must leave its cause in the test's output.
  std::string text;
  int status = run({program, "-RegServer"}, nullptr, &text);
  if (status != 0)
    std::fprintf(stderr, "registering %s failed (%d): %s\n", program.c_str(), status, text.c_str());
  if (err) *err = text;
  return status == 0;
}

bool registerLibrary(const std::string& library, bool unregister, std::string* err) {
  std::vector<std::string> argv = {LUMORA_QORREGSVR};
  if (unregister) argv.push_back("-u");
  argv.push_back(library);
  return run(argv, nullptr, err) == 0;
}

// ---------------------------------------------------------------- CallMonitor

struct CallMonitor::State {
  GDBusConnection* connection = nullptr;
  std::string destination;
  std::string member;
  std::mutex lock;
  std::vector<std::string> paths;
  std::string failure;

  static GDBusMessage* onMessage(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                 gpointer data) {
    // The monitor's own replies pass; what it watches goes no further.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
      return message;
    State* self = static_cast<std::shared_ptr<State>*>(data)->get();
    const char* path = g_dbus_message_get_path(message);
    if (path && self->member == (g_dbus_message_get_member(message) ?: "")) {
      std::lock_guard<std::mutex> hold(self->lock);
      self->paths.push_back(path);
    }
    g_object_unref(message);
    return nullptr;
  }
};

CallMonitor::CallMonitor(const std::string& destination, const std::string& member)
    : state_(std::make_shared<State>()) {
  state_->destination = destination;
  state_->member = member;
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address)
    state_->connection = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  g_free(address);
  if (state_->connection) {
    // The filter runs on the bus library's thread and may outlive this
    // object: it holds the state until the library lets it go.
    g_dbus_connection_add_filter(
        state_->connection, &State::onMessage, new std::shared_ptr<State>(state_),
        [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
    const std::string rule =
        "type='method_call',member='" + member + "',destination='" + destination + "'";
    const gchar* rules[] = {rule.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        state_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(^asu)", rules, 0u),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply) g_variant_unref(reply);
  }
  if (error) {
    state_->failure = error->message;
    g_error_free(error);
  }
}

CallMonitor::~CallMonitor() {
  if (state_->connection) {
    g_dbus_connection_close_sync(state_->connection, nullptr, nullptr);
    g_object_unref(state_->connection);
    state_->connection = nullptr;
  }
}

namespace {
constexpr const char kMarkerPath[] = "/call_monitor/marker";
}  // namespace

bool CallMonitor::callsUntilNow(std::vector<std::string>* paths, int timeoutMs) {
  paths->clear();
  if (!state_->failure.empty()) {
    std::fprintf(stderr, "CallMonitor: %s\n", state_->failure.c_str());
    return false;
  }
  // A marker call of the watched kind, sent now: the bus routes the calls
  // in the order they come, so every earlier one reaches the monitor first.
  // (Its destination answers that there is no such object; nobody waits.)
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "CallMonitor: %s\n", error->message);
    g_error_free(error);
    return false;
  }
  GDBusMessage* marker = g_dbus_message_new_method_call(
      state_->destination.c_str(), kMarkerPath, "com.brevimark.Lumora.CallMonitor",
      state_->member.c_str());
  g_dbus_message_set_flags(marker, GDBusMessageFlags(G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED |
                                                     G_DBUS_MESSAGE_FLAGS_NO_AUTO_START));
  const bool sent = g_dbus_connection_send_message(bus, marker, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                                   nullptr, &error) &&
                    g_dbus_connection_flush_sync(bus, nullptr, &error);
  g_object_unref(marker);
  g_object_unref(bus);
  if (!sent) {
    std::fprintf(stderr, "CallMonitor: %s\n", error->message);
    g_error_free(error);
    return false;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    {
      std::lock_guard<std::mutex> hold(state_->lock);
      for (size_t i = 0; i < state_->paths.size(); ++i)
        if (state_->paths[i] == kMarkerPath) {
          paths->assign(state_->paths.begin(), state_->paths.begin() + i);
          state_->paths.erase(state_->paths.begin() + i);
          return true;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < end);
  std::fprintf(stderr, "CallMonitor: the marker call never came\n");
  return false;
}

std::string classPath(const std::string& braced) {
  std::string path = "/classes/";
  for (char c : braced) {
    if (c == '{' || c == '}') continue;
    path += c == '-' ? '_' : c;
  }
  return path;
}

}  // namespace bustest
