/*
 * Shows message boxes through a replaceable hook.
 */
#include "admin/settings/pagebox.h"

#include "platform/ui/dialog.h"

#include <mutex>

namespace {

std::mutex gMutex;
PageBoxHook gHook;

}  // namespace

void setPageBoxHook(PageBoxHook hook) {
  std::lock_guard<std::mutex> lock(gMutex);
  gHook = std::move(hook);
}

int pageMessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type) {
  PageBoxHook hook;
  {
    // The hook is copied under the lock but called after its release, so it may call
    // setPageBoxHook without deadlocking.
    std::lock_guard<std::mutex> lock(gMutex);
    hook = gHook;
  }
  if (hook) return hook(owner, text, caption, type);
  return MessageBoxW(owner, text.c_str(), caption.c_str(), type);
}
