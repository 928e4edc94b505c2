// Run-time libraries over dlopen.
#include "platform/win/module.h"

#include "platform/win/folders.h"
#include "platform/win/kernel.h"

#include <dlfcn.h>
#include <strings.h>

#include <string>

namespace {

// Windows libraries whose services a layer of the system provides.
struct LibraryName {
  const char* windows;
  const char* shared;
};
constexpr LibraryName kLibraryNames[] = {
    {"mapi32.dll", "liblumora_mail.so"},
    {"mapi32", "liblumora_mail.so"},
};

// Three tries in turn: a copy already in the process, the loader's own search, then the folder of
// this layer's library; the first that succeeds is used. Each successful dlopen, the RTLD_NOLOAD
// one included, adds a reference, which one FreeLibrary gives back.
void* openByName(const std::string& name) {
  if (void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) return handle;
  if (void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
  // Beside this layer's library: the system's libraries share one folder.
  const std::string self = folders::moduleFile(reinterpret_cast<const void*>(&LoadLibraryExW));
  const size_t slash = self.rfind('/');
  if (slash == std::string::npos) return nullptr;
  // If this layer's library is /opt/a/libx.so, slash + 1 keeps "/opt/a/" and the name is appended
  // to that.
  return dlopen((self.substr(0, slash + 1) + name).c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

HMODULE LoadLibraryExW(const char* name, void* file, DWORD) {
  if (!name || !*name || file) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string wanted = name;
  void* handle = nullptr;
  if (wanted.find('/') != std::string::npos) {
    handle = dlopen(wanted.c_str(), RTLD_NOW | RTLD_LOCAL);
  } else {
    // The comparison ignores case, so "MAPI32.DLL" becomes "liblumora_mail.so"; a name outside the
    // table goes on unchanged.
    for (const LibraryName& entry : kLibraryNames)
      if (strcasecmp(entry.windows, name) == 0) wanted = entry.shared;
    handle = openByName(wanted);
  }
  if (!handle) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HMODULE>(handle);
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  if (!module || !name) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // A symbol whose address is null is reported as not found too.
  void* symbol = dlsym(module, name);
  if (!symbol) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
  if (!module || dlclose(module) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
