#include "ci_env.h"

#include "platform/index/client.h"
#include "platform/win/kernel.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace citest {

namespace {

std::string g_root;
HANDLE g_bus = nullptr;

void makeDirs(const std::string& path) {
  std::string cur;
  std::stringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    cur += "/" + part;
    mkdir(cur.c_str(), 0700);
  }
}

void removeTree(const std::string& path) {
  std::vector<std::string> argv = {"/bin/rm", "-rf", path};
  ProcessStart ps;
  ps.argv = argv;
  DWORD pid;
  HANDLE h = CreateProcessArgv(ps, &pid);
  if (h) {
    WaitForSingleObject(h, 30000);
    CloseHandle(h);
  }
}

void setUp();

class Environment : public ::testing::Environment {
 public:
  void SetUp() override { setUp(); }
  void TearDown() override {
    try {
      if (ci::client::isIndexerRunning()) {
        ci::client::stopIndexer();
        ci::client::waitForIndexer(false, 20000);
      }
    } catch (...) {
    }
    if (g_bus) {
      TerminateProcess(g_bus, 0);
      WaitForSingleObject(g_bus, 5000);
      CloseHandle(g_bus);
      g_bus = nullptr;
    }
    if (!g_root.empty() && !getenv("CITEST_KEEP")) removeTree(g_root);
  }
};

void startBus() {
  const std::string conf = g_root + "/session.conf";
  std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                         "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>session</type><keep_umask/>"
                         "<listen>unix:tmpdir=" + g_root + "</listen><auth>EXTERNAL</auth>"
                         "<servicedir>" + g_root + "/data/dbus-1/services</servicedir>"
                         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ProcessStart ps;
  ps.argv = {"dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile",
             "--print-address=" + std::to_string(fds[1])};
  ps.inheritFds = {fds[1]};
  DWORD pid;
  g_bus = CreateProcessArgv(ps, &pid);
  close(fds[1]);
  ASSERT_NE(g_bus, nullptr);
  std::string address;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') address += c;
  close(fds[0]);
  ASSERT_FALSE(address.empty());
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

void setUp() {
  const char* tmp = getenv("TMPDIR");
  std::string base = tmp && *tmp == '/' ? tmp : "/tmp";
  std::string pattern = base + "/citest.XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  g_root = pattern;
  for (const char* dir : {"home", "data", "config", "state", "cache", "run", "tmp",
                          "data/dbus-1/services"})
    makeDirs(g_root + "/" + dir);
  chmod((g_root + "/run").c_str(), 0700);
  setenv("HOME", (g_root + "/home").c_str(), 1);
  setenv("XDG_DATA_HOME", (g_root + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (g_root + "/config").c_str(), 1);
  setenv("XDG_STATE_HOME", (g_root + "/state").c_str(), 1);
  setenv("XDG_CACHE_HOME", (g_root + "/cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (g_root + "/run").c_str(), 1);
  setenv("TMPDIR", (g_root + "/tmp").c_str(), 1);
  startBus();
  ASSERT_EQ(runProgram("ciservice", "-RegServer"), 0);
  // The fixture filters, registered from this process.
  void* lib = dlopen(programPath("libcitestfilters.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer"));
  ASSERT_NE(reg, nullptr);
  ASSERT_EQ(reg(), S_OK);
}

}  // namespace

// Before the first test of every program of this folder (never while
// the tests are only listed).
::testing::Environment* const g_environment [[maybe_unused]] =
    ::testing::AddGlobalTestEnvironment(new Environment);

const std::string& root() { return g_root; }

std::string newFolder(const std::string& name) {
  static int n = 0;
  std::string path = g_root + "/" + name + std::to_string(++n);
  makeDirs(path);
  return path;
}

void writeFile(const std::string& path, const std::string& bytes) {
  makeDirs(path.substr(0, path.rfind('/')));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string programPath(const std::string& program) {
  return std::string(LUMORA_TEST_BINARY_DIR) + "/" + program;
}

int runProgram(const std::string& program, const std::string& args) {
  ProcessStart ps;
  ps.argv = {programPath(program)};
  std::stringstream in(args);
  std::string a;
  while (in >> a) ps.argv.push_back(a);
  DWORD pid;
  HANDLE h = CreateProcessArgv(ps, &pid);
  if (!h) return -1;
  WaitForSingleObject(h, 60000);
  DWORD code = 255;
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  return int(code);
}

}  // namespace citest
