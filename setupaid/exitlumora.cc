// Stopping a running system before its files are replaced.
#include "setupaid/setupaid.h"

#include "platform/win/kernel.h"
#include "platform/win/msgloop.h"
#include "platform/win/window.h"
#include "runtime/testlength.h"

namespace {

enum class Running { kNo, kYes, kUnknown };

// Whether a program of the system still holds the running event.
Running running() {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_Running");
  if (!event) return Running::kUnknown;
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  CloseHandle(event);
  return existed ? Running::kYes : Running::kNo;
}

// The second of the waits below; tests shorten it (LUMORA_SETUPAID_SECOND).
DWORD second() {
  static const DWORD value = DWORD(lengthShortenedForTests("LUMORA_SETUPAID_SECOND", 1000));
  return value;
}

}  // namespace

extern "C" {

int32_t exitLumora(void) {
  try {
    HANDLE shutdown = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_UI_Shutdown");
    if (shutdown && GetLastError() == ERROR_ALREADY_EXISTS) {
      SetEvent(shutdown);
    } else if (HWND tray = FindWindowW(nullptr, "Lumora TrayUI")) {
      // A tray that does not watch its event closes on the message.
      PostMessageW(tray, WM_CLOSE, 0, 0);
      Sleep(7 * second());
    }
    if (shutdown) CloseHandle(shutdown);
    for (int i = 0; i < 30; ++i) {
      if (running() != Running::kYes) break;
      Sleep(second());
    }
    return running() == Running::kNo ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int32_t Test(void*, void*, char*, int32_t) { return exitLumora(); }

}  // extern "C"
