#include "monitors/workerslot.h"

#include "platform/com/object.h"
#include "platform/win/kernel.h"

#include <thread>

bool namedMutexExists(const char* name) {
  HANDLE mutex = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name);
  if (!mutex) return false;
  CloseHandle(mutex);
  return true;
}

void retireOnThread(std::function<void()> finish) {
  std::thread([finish = std::move(finish)] {
    finish();
    com::moduleUnlock();
  }).detach();
}
