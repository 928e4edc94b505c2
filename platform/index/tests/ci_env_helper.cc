#include "ci_env.h"

#include "platform/com/testing/sessionenv.h"
#include "platform/index/client.h"
#include "platform/win/kernel.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace citest {

namespace {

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

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("citest", kWithBus, "CITEST_KEEP") {}

 protected:
  void setUpSession() override {
    ASSERT_EQ(runProgram("ciservice", "-RegServer"), 0);
    // The fixture filters, registered from this process.
    void* lib = dlopen(programPath("libcitestfilters.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
  }
  void tearDownSession() override {
    try {
      if (ci::client::isIndexerRunning()) {
        ci::client::stopIndexer();
        ci::client::waitForIndexer(false, 20000);
      }
    } catch (...) {
    }
  }
};

}  // namespace

// Before the first test of every program of this folder (never while
// the tests are only listed).
::testing::Environment* const g_environment [[maybe_unused]] =
    ::testing::AddGlobalTestEnvironment(new Session);

const std::string& root() { return bustest::SessionEnvironment::root(); }

std::string newFolder(const std::string& name) {
  static int n = 0;
  std::string path = root() + "/" + name + std::to_string(++n);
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
