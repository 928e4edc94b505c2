/*
 * Counts retiring threads in one process-wide record: retireOnThread raises the count and starts a
 * detached thread, which lowers it after the worker's ending and the module unlock, while
 * waitForRetiredWorkers sleeps until the count is zero or its time is up.
 */
#include "monitors/workerslot.h"

#include "platform/com/object.h"
#include "platform/win/kernel.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

bool namedMutexExists(const char* name) {
  HANDLE mutex = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name);
  if (!mutex) return false;
  CloseHandle(mutex);
  return true;
}

namespace {

struct Retiring {
  std::mutex lock;
  std::condition_variable ended;
  int running = 0;
};

Retiring& retiring() {
  // Never destroyed: a retiring thread may still count down while the
  // program's statics go.
  static Retiring* r = new Retiring;
  return *r;
}

}  // namespace

void retireOnThread(std::function<void()> finish) {
  Retiring& r = retiring();
  {
    std::lock_guard<std::mutex> hold(r.lock);
    // Raised here and not on the new thread, so a wait begun right after this call already counts
    // the worker.
    ++r.running;
  }
  std::thread([finish = std::move(finish), &r] {
    finish();
    com::moduleUnlock();
    std::lock_guard<std::mutex> hold(r.lock);
    --r.running;
    r.ended.notify_all();
  }).detach();
}

bool waitForRetiredWorkers(DWORD milliseconds) {
  Retiring& r = retiring();
  std::unique_lock<std::mutex> hold(r.lock);
  return r.ended.wait_for(hold, std::chrono::milliseconds(milliseconds),
                          [&] { return r.running == 0; });
}
