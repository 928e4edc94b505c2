// The library's exports: the five rundll32 entry points, each forwarding
// its text to its body, and the four module entries (no class is served).
#include "platform/win/folders.h"
#include "platform/win/memorybound.h"
#include "runtime/files.h"
#include "shell/openarchive.h"
#include "shell/openmessage.h"
#include "shell/outlook.h"
#include "shell/registration.h"

#define QORSHELL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::string libraryPath() { return getModuleFileName(reinterpret_cast<const void*>(&libraryPath)); }

std::string text(const char* commandLine) { return commandLine ? commandLine : ""; }

}  // namespace

QORSHELL_EXPORT void OpenArchiveW(HWND, HINSTANCE, const char* commandLine, int) {
  // The process exists for this one open of a disc image, which is outside
  // input: a hostile one must fail its own allocation, not take the
  // machine's memory.
  memorybound::limitProcess(memorybound::serverShare());
  qorshell::openArchive(text(commandLine));
}

QORSHELL_EXPORT void OpenMessageW(HWND, HINSTANCE, const char* commandLine, int) {
  qorshell::openMessage(text(commandLine));
}

QORSHELL_EXPORT void OpenPimW(HWND, HINSTANCE, const char* commandLine, int) {
  qorshell::openPim(text(commandLine));
}

QORSHELL_EXPORT void SendEmailW(HWND, HINSTANCE, const char* commandLine, int) {
  qorshell::sendEmail(text(commandLine));
}

QORSHELL_EXPORT void SendFileW(HWND, HINSTANCE, const char* commandLine, int) {
  qorshell::sendFile(text(commandLine));
}

QORSHELL_EXPORT HRESULT DllRegisterServer() {
  try {
    return qorshell::registerLibrary(libraryPath());
  } catch (...) {
    return E_FAIL;
  }
}

QORSHELL_EXPORT HRESULT DllUnregisterServer() {
  try {
    return qorshell::unregisterLibrary(libraryPath());
  } catch (...) {
    return E_FAIL;
  }
}

QORSHELL_EXPORT HRESULT DllCanUnloadNow() { return S_OK; }

QORSHELL_EXPORT HRESULT DllGetClassObject(REFCLSID, REFIID, void** object) {
  if (object) *object = nullptr;
  return CLASS_E_CLASSNOTAVAILABLE;
}
