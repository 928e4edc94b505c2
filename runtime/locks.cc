// Named kernel objects and the cross-process lock.
#include "runtime/locks.h"

#include "runtime/exceptions.h"

std::string makeKernelObjectName(const std::string& name) {
  static const std::string kGlobal = "Global\\";
  static const std::string kLocal = "Local\\";
  std::string prefix;
  if (name.compare(0, kGlobal.size(), kGlobal) == 0) {
    prefix = kGlobal;
  } else if (name.compare(0, kLocal.size(), kLocal) == 0) {
    prefix = kLocal;
  }
  std::string rest = name.substr(prefix.size());
  for (char& c : rest)
    if (c == '\\') c = '_';
  return prefix + rest;
}

CNamedMutex::CNamedMutex(const std::string& name, DWORD timeout) {
  const std::string kernelName = makeKernelObjectName(name);
  mutex_ = CreateMutexW(nullptr, FALSE, kernelName.c_str());
  if (!mutex_) {
    const DWORD error = GetLastError();
    throw CLumoraException(HRESULT_FROM_WIN32(error),
                           "CreateMutex failed for \"" + kernelName + "\", error = " +
                               std::to_string(error));
  }
  const DWORD wait = WaitForSingleObject(mutex_, timeout);
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) return;
  const DWORD error = GetLastError();
  CloseHandle(mutex_);
  mutex_ = nullptr;
  if (wait == WAIT_TIMEOUT)
    throw CLumoraTimeoutException(HRESULT_FROM_WIN32(ERROR_TIMEOUT),
                                  "Timeout waiting for \"" + kernelName + "\"");
  throw CLumoraException(HRESULT_FROM_WIN32(error),
                         "WaitForSingleObject failed for \"" + kernelName + "\", error = " +
                             std::to_string(error));
}

CNamedMutex::~CNamedMutex() {
  if (mutex_) {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
}
