/*
 * Opens a shared library once in the constructor and resolves symbols on request, keeping the text
 * of the first failure only.
 */
#include "platform/win/lazylibrary.h"

#include <dlfcn.h>

LazyLibrary::LazyLibrary(const char* soname) {
  library_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!library_) failure_ = std::string("Cannot load ") + soname + ": " + dlerror();
}

void* LazyLibrary::find(const char* name) {
  if (!library_) return nullptr;
  void* symbol = dlsym(library_, name);
  if (!symbol && failure_.empty()) failure_ = std::string("No function ") + name;
  return symbol;
}
