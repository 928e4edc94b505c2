// A filter library whose registration entry points leave a trace: each call
// appends "register" or "unregister" and a line break to the file named by
// $SVC_REGISTRATION_LOG. When $SVC_REGISTRATION_GATE names a file, a call
// then waits (30 s at most) until that file exists.
#include "platform/win/types.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

HRESULT trace(const char* what) {
  const char* log = std::getenv("SVC_REGISTRATION_LOG");
  if (!log) return E_FAIL;
  FILE* file = std::fopen(log, "a");
  if (!file) return E_FAIL;
  std::fprintf(file, "%s\n", what);
  std::fclose(file);
  if (const char* gate = std::getenv("SVC_REGISTRATION_GATE")) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (access(gate, F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return S_OK;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  return trace("register");
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  return trace("unregister");
}
