#include "svc_support.h"

#include "indexsvc/qorLumoraSvc/service.h"
#include "platform/win/msgloop.h"

#include <glib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace svctest {

namespace fs = std::filesystem;

namespace {

// The bus and what it starts form one process group, so all of it ends
// together.
void ownProcessGroup(gpointer) { setpgid(0, 0); }

}  // namespace

Session& Session::get() {
  static Session* session = new Session;
  static const bool cleaned [[maybe_unused]] = [] {
    std::atexit([] { delete session; });
    return true;
  }();
  return *session;
}

Session::Session() {
  std::string base = fs::temp_directory_path().string() + "/svc-session-XXXXXX";
  if (!mkdtemp(base.data())) std::abort();
  root_ = base;
  for (const char* folder : {"home", "data/dbus-1/services", "config", "state", "cache",
                             "runtime", "tmp"})
    fs::create_directories(fs::path(root_) / folder);
  chmod((root_ + "/runtime").c_str(), 0700);
  setenv("HOME", (root_ + "/home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
  setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root_ + "/runtime").c_str(), 1);
  setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
  // No bus until one is asked for: nothing reaches another session's.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root_ + "/no-bus").c_str(), 1);
  fs::create_directories(dataFolder() + "/Debug");
}

Session::~Session() {
  if (bus_ > 0) {
    ::kill(-bus_, SIGKILL);
    int status = 0;
    waitpid(bus_, &status, 0);
  }
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string Session::stateFolder() const {
  const std::string folder = root_ + "/state/Brevimark/Lumora";
  fs::create_directories(folder);
  return folder;
}

std::string Session::dataFolder() const {
  const std::string folder = root_ + "/data/Brevimark/Lumora";
  fs::create_directories(folder);
  return folder;
}

bool Session::startBus() {
  if (bus_ > 0) return true;
  const std::string config = root_ + "/session.conf";
  writeFile(config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <keep_umask/>\n"
            "  <listen>unix:dir=" + root_ + "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <servicedir>" + root_ + "/data/dbus-1/services</servicedir>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n");
  std::string configArg = "--config-file=" + config;
  char* argv[] = {const_cast<char*>("dbus-daemon"), configArg.data(),
                  const_cast<char*>("--nofork"), const_cast<char*>("--print-address=1"), nullptr};
  GPid pid = 0;
  gint out = -1;
  GError* error = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, argv, nullptr,
                                GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
                                ownProcessGroup, nullptr, &pid, nullptr, &out, nullptr, &error)) {
    g_error_free(error);
    return false;
  }
  bus_ = pid;
  std::string address;
  char c;
  while (read(out, &c, 1) == 1 && c != '\n') address += c;
  close(out);
  if (address.empty()) return false;
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return true;
}

int Session::run(const std::vector<std::string>& argv, std::string* out, std::string* err) const {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gchar* stdoutText = nullptr;
  gchar* stderrText = nullptr;
  gint status = 0;
  GError* error = nullptr;
  gboolean ok = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                             &stdoutText, &stderrText, &status, &error);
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

pid_t Session::ownerPid(const std::string& busName) const {
  std::string out;
  if (run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
           "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
           busName},
          &out) != 0)
    return 0;
  // "(uint32 1234,)"
  size_t digits = out.find_first_of("0123456789", out.find(' '));
  return digits == std::string::npos ? 0 : pid_t(std::stol(out.substr(digits)));
}

std::string built(const std::string& name) {
  return std::string(LUMORA_TEST_BINARY_DIR) + "/" + name;
}

std::string builtInTree(const std::string& relative) {
  return std::string(LUMORA_BUILD_DIR) + "/" + relative;
}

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

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
  GMainContext* context = GetThreadMainContext();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(context, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string logs() {
  std::string text;
  const std::string folder = Session::get().dataFolder() + "/Debug";
  for (const auto& entry : fs::directory_iterator(folder)) text += readFile(entry.path());
  return text;
}

std::string systemSettings(bool hashtable, const std::string& more) {
  std::string text = "<properties><stores>";
  text += std::string("<storage class='documents' type='hashtable' name='docs.stg' selected='") +
          (hashtable ? "true" : "false") + "'/>";
  text += std::string("<storage class='documents' type='jet' name='docs.qzstore' selected='") +
          (hashtable ? "false" : "true") + "' provider='Microsoft.Jet.OLEDB.4.0;'/>";
  text += "</stores>" + more + "</properties>";
  return text;
}

void serveInProcess(const std::string& systemXml) {
  Session& session = Session::get();
  if (!systemXml.empty()) writeFile(session.stateFolder() + "/system.xml", systemXml);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  qorlumorasvc::loadSystemSettings();
  static const HRESULT registered [[maybe_unused]] =
      qorlumorasvc::registerClassObjects(CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE);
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

}  // namespace svctest
