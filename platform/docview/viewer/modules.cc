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
using OpenPicture = ShownDocument* (*)(const char*);

// `entry` of `module`, a file beside this library's real one (the program
// reaches the library through a link in another folder); loaded once,
// never unloaded. Null when it does not load.
void* moduleEntry(const char* module, const char* entry) {
  Dl_info self{};
  if (!dladdr(reinterpret_cast<void*>(&moduleEntry), &self) || !self.dli_fname) return nullptr;
  char real[PATH_MAX];
  if (!realpath(self.dli_fname, real)) return nullptr;
  const std::string path = (std::filesystem::path(real).parent_path() / module).string();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    std::fprintf(stderr, "qorDocView: %s\n", dlerror());
    return nullptr;
  }
  return dlsym(handle, entry);
}

template <typename Entry>
Entry loadOnce(std::once_flag& once, Entry& entry, const char* module, const char* name) {
  std::call_once(once, [&] { entry = reinterpret_cast<Entry>(moduleEntry(module, name)); });
  return entry;
}

}  // namespace

std::unique_ptr<ShownDocument> openHtml(const std::string& path, bool message) {
  static std::once_flag once;
  static OpenHtml entry = nullptr;
  const OpenHtml open = loadOnce(once, entry, kHtmlModule, kOpenHtmlEntry);
  return std::unique_ptr<ShownDocument>(open ? open(path.c_str(), message ? 1 : 0) : nullptr);
}

std::unique_ptr<ShownDocument> openPicture(const std::string& path) {
  static std::once_flag once;
  static OpenPicture entry = nullptr;
  const OpenPicture open = loadOnce(once, entry, kPictureModule, kOpenPictureEntry);
  return std::unique_ptr<ShownDocument>(open ? open(path.c_str()) : nullptr);
}

}  // namespace docview
