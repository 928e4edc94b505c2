// qorregsvr: registers an in-process server library, or removes its
// registration, through the library's own DllRegisterServer or
// DllUnregisterServer.
//   qorregsvr [-u] <library>
// The library is registered under its absolute path. Exit status 0 on
// success; a failure is printed with its HRESULT and description.
#include "platform/com/com.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  bool unregister = false;
  const char* library = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-u") == 0 || std::strcmp(argv[i], "/u") == 0) {
      unregister = true;
    } else if (!library) {
      library = argv[i];
    } else {
      library = nullptr;
      break;
    }
  }
  if (!library) {
    std::fprintf(stderr, "usage: qorregsvr [-u] <library>\n");
    return 2;
  }
  char resolved[PATH_MAX];
  if (!realpath(library, resolved)) {
    std::fprintf(stderr, "qorregsvr: %s: %s\n", library, std::strerror(errno));
    return 1;
  }
  void* handle = dlopen(resolved, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "qorregsvr: %s\n", dlerror());
    return 1;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto call = reinterpret_cast<HRESULT (*)()>(dlsym(handle, entry));
  if (!call) {
    std::fprintf(stderr, "qorregsvr: %s has no %s\n", resolved, entry);
    return 1;
  }
  HRESULT hr = call();
  if (FAILED(hr)) {
    std::string description;
    if (!ComGetErrorInfo(&description)) description = hresultMessage(hr);
    std::fprintf(stderr, "qorregsvr: %s of %s failed: 0x%08X %s\n", entry, resolved,
                 unsigned(hr), description.c_str());
    return 1;
  }
  return 0;
}
