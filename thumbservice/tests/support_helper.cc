// What the thumbnail service tests share.
#include "thumb_test_support.h"

#include "platform/win/registry.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace thumbtest {

namespace fs = std::filesystem;

namespace {

std::string& rootFolder() {
  static std::string folder;
  return folder;
}

void ownProcessGroup(gpointer) { setpgid(0, 0); }

class Session : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "thumb-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    rootFolder() = pattern;
    const struct {
      const char* variable;
      const char* folder;
    } folders[] = {{"HOME", "home"},           {"XDG_DATA_HOME", "data"},
                   {"XDG_CONFIG_HOME", "config"}, {"XDG_STATE_HOME", "state"},
                   {"XDG_CACHE_HOME", "cache"},  {"XDG_RUNTIME_DIR", "runtime"},
                   {"TMPDIR", "tmp"}};
    for (const auto& f : folders) {
      const std::string path = pattern + "/" + f.folder;
      fs::create_directories(path);
      setenv(f.variable, path.c_str(), 1);
    }
    fs::create_directories(pattern + "/data/dbus-1/services");
    chmod((pattern + "/runtime").c_str(), 0700);
    startBus();
    ASSERT_EQ(run({built("platform/com/qorregsvr"), built("tools/libqortools.so")}), 0);
    ASSERT_EQ(run({built("thumbservice/qorTMonitor"), "-RegServer"}), 0);
  }

  void TearDown() override {
    // The bus and every server it started.
    if (bus_ > 0) {
      kill(-bus_, SIGKILL);
      int status = 0;
      waitpid(bus_, &status, 0);
    }
    std::error_code ignored;
    if (!rootFolder().empty()) fs::remove_all(rootFolder(), ignored);
  }

 private:
  void startBus() {
    const std::string root = rootFolder();
    const std::string config = root + "/session.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC "
                             "\"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <keep_umask/>\n"
                             "  <listen>unix:dir=" << root << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <servicedir>" << root << "/data/dbus-1/services</servicedir>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    std::string configArg = "--config-file=" + config;
    const char* argv[] = {"dbus-daemon", configArg.c_str(), "--nofork", "--print-address=1",
                          nullptr};
    GPid pid = 0;
    int out = -1;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                         G_SPAWN_SEARCH_PATH, ownProcessGroup, nullptr, &pid,
                                         nullptr, &out, nullptr, &error))
        << (error ? error->message : "");
    bus_ = pid;
    std::string address;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (address.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char chunk[512];
      ssize_t n = read(out, chunk, sizeof chunk);
      if (n <= 0) break;
      address.append(chunk, size_t(n));
    }
    close(out);
    ASSERT_NE(address.find('\n'), std::string::npos) << "the bus did not start";
    address.resize(address.find('\n'));
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }

  pid_t bus_ = -1;
};

const auto* const session [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(new Session);

}  // namespace

std::string built(const std::string& relativePath) {
  return std::string(LUMORA_BUILD_DIR) + "/" + relativePath;
}

int run(const std::vector<std::string>& argv, std::string* err) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gchar* errText = nullptr;
  gint status = 0;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                    &errText, &status, &error)) {
    if (err) *err = error->message;
    g_error_free(error);
    return -1;
  }
  if (err) *err = errText ? errText : "";
  g_free(errText);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t ownerPid(const std::string& busName) {
  gchar* out = nullptr;
  gint status = 0;
  const char* argv[] = {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                        "--object-path", "/org/freedesktop/DBus", "--method",
                        "org.freedesktop.DBus.GetConnectionUnixProcessID", busName.c_str(),
                        nullptr};
  if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr,
                    GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                    nullptr, &out, nullptr, &status, nullptr))
    return 0;
  // "(uint32 1234,)"
  std::string text = out ? out : "";
  g_free(out);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  size_t digits = text.find_first_of("0123456789", text.find(' '));
  return digits == std::string::npos ? 0 : pid_t(std::stol(text.substr(digits)));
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

std::string stateFolder() {
  const std::string folder = rootFolder() + "/state/Brevimark/Lumora";
  fs::create_directories(folder);
  return folder;
}

bool createClassesKey(const std::string& key, const char* value) {
  HKEY handle = nullptr;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_WRITE, nullptr, &handle, nullptr) != ERROR_SUCCESS)
    return false;
  bool ok = true;
  if (value)
    ok = RegSetValueExW(handle, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1) ==
         ERROR_SUCCESS;
  RegCloseKey(handle);
  return ok;
}

}  // namespace thumbtest
