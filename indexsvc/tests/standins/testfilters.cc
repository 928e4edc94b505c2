// A filter library whose registration entry points leave a trace: each call
// appends "register" or "unregister" and a line break to the file named by
// $SVC_REGISTRATION_LOG.
#include "platform/win/types.h"

#include <cstdio>
#include <cstdlib>

namespace {

HRESULT trace(const char* what) {
  const char* log = std::getenv("SVC_REGISTRATION_LOG");
  if (!log) return E_FAIL;
  FILE* file = std::fopen(log, "a");
  if (!file) return E_FAIL;
  std::fprintf(file, "%s\n", what);
  std::fclose(file);
  return S_OK;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  return trace("register");
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  return trace("unregister");
}
