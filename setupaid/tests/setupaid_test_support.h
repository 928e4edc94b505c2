// What the setup helper's tests share: the library as an installer loads
// it, the command as a script runs it, and a session with the system's
// settings servers.
#pragma once

#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace setupaidtest {

inline std::string built(const std::string& relative) {
  return std::string(LUMORA_BUILD_DIR) + "/" + relative;
}

// libSetupAid.so of the build, loaded once.
inline void* library() {
  static void* handle = dlopen(built("setupaid/libSetupAid.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  return handle;
}

template <class F>
F* entry(const char* name) {
  return reinterpret_cast<F*>(library() ? dlsym(library(), name) : nullptr);
}

// "setupaid <arguments>": its exit status and its output's lines.
inline int setupaid(const std::vector<std::string>& arguments, std::vector<std::string>* lines) {
  std::vector<std::string> argv = {built("setupaid/setupaid")};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::string out;
  const int status = bustest::run(argv, &out);
  lines->clear();
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    lines->push_back(out.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return status;
}

// A session with a private bus and the settings servers, the content
// index behind them and the scriptable tools registered.
class Session : public bustest::SessionEnvironment {
 public:
  explicit Session(const char* prefix) : SessionEnvironment(prefix, kWithBus, "SETUPAID_TEST_KEEP") {}

 protected:
  void setUpSession() override {
    std::string err;
    for (const char* program : {"platform/index/ciservice", "indexsvc/qorLumoraSvc",
                                "settings/qorProperties", "monitors/qorMonitor",
                                "thumbservice/qorTMonitor"})
      ASSERT_TRUE(bustest::registerServer(built(program), &err)) << program << ": " << err;
    ASSERT_TRUE(bustest::registerLibrary(built("platform/index/libindexadmin.so"), false, &err)) << err;
    ASSERT_TRUE(bustest::registerLibrary(built("tools/libqortools.so"), false, &err)) << err;
  }
};

}  // namespace setupaidtest
