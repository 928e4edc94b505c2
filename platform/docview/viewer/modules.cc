#include "platform/docview/viewer/document.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

namespace docview {

namespace {

using OpenHtml = ShownDocument* (*)(const char*, int);

// The module beside this library's real file (the program reaches the
// library through a link in another folder); loaded once, never unloaded.
OpenHtml htmlEntry() {
  static OpenHtml entry = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    Dl_info self{};
    if (!dladdr(reinterpret_cast<void*>(&htmlEntry), &self) || !self.dli_fname) return;
    char real[PATH_MAX];
    if (!realpath(self.dli_fname, real)) return;
    const std::string module = (std::filesystem::path(real).parent_path() / kHtmlModule).string();
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
      std::fprintf(stderr, "qorDocView: %s\n", dlerror());
      return;
    }
    entry = reinterpret_cast<OpenHtml>(dlsym(handle, kOpenHtmlEntry));
  });
  return entry;
}

}  // namespace

std::unique_ptr<ShownDocument> openHtml(const std::string& path, bool message) {
  const OpenHtml open = htmlEntry();
  return std::unique_ptr<ShownDocument>(open ? open(path.c_str(), message ? 1 : 0) : nullptr);
}

}  // namespace docview
