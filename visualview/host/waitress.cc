/*
 * Keeps one COM object for the process, created by the first call that finds none; the global
 * holds its own reference, apart from those handed to callers.
 */
#include "visualview/host/waitress.h"

#include "platform/com/com.h"

#include <mutex>

namespace {

std::mutex g_lock;
IWaitress* g_waitress = nullptr;

}  // namespace

IWaitress* getSharedWaitress(bool reference) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_waitress) {
    IWaitress* waitress = nullptr;
    if (FAILED(CoCreateInstance(CLSID_Waitress, nullptr, CLSCTX_ALL, IID_IWaitress,
                                reinterpret_cast<void**>(&waitress))) ||
        !waitress)
      return nullptr;
    OleRun(waitress);
    g_waitress = waitress;
  }
  if (!reference) return nullptr;
  g_waitress->AddRef();
  return g_waitress;
}

void releaseSharedWaitress() {
  IWaitress* waitress;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    waitress = g_waitress;
    g_waitress = nullptr;
  }
  // Released outside the lock: g_lock is not recursive, so a release that came back here would
  // deadlock.
  if (waitress) waitress->Release();
}
