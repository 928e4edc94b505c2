// Locks and scoped holders.
//
// Each holder acquires in its constructor and releases in its destructor,
// so an exception that passes through the scope releases what the scope
// took. None is copyable. Failures of the release calls are ignored.
//
//  QOR::CriticalSection   the in-process lock; re-entrant for its owner.
//  QOR::Mutex             holds a CriticalSection for a scope.
//  QOR::SuspendMutex      leaves one level of a CriticalSection the thread
//                         holds, for a scope (a blocking wait inside a
//                         QOR::Mutex scope), and takes it back at the end.
//  QOR::CAutoHandle       closes a kernel handle.
//  CNamedMutex            the cross-process lock: a named mutex obtained for
//                         the scope. Its constructor throws when the mutex
//                         cannot be created or obtained, so guarded code
//                         never runs unguarded.
//  CLocalNamedMutex       a CNamedMutex in the "Local\" namespace.
//  QOR::ThreadPriority    sets the current thread's priority for a scope.
//  QOR::PriorityClass     sets the process's priority class for a scope.
//  CAutoErase<T>          erases a key from a set at the end of a scope.
#pragma once

#include "platform/win/kernel.h"

#include <mutex>
#include <set>
#include <string>

// A kernel-object name with its namespace prefix ("Global\" or "Local\")
// kept and every other backslash replaced by "_": names that differ only
// there denote one object.
std::string makeKernelObjectName(const std::string& name);

namespace QOR {

class CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  virtual ~CriticalSection() = default;

  void enter() { lock_.lock(); }
  void leave() { lock_.unlock(); }

 private:
  std::recursive_mutex lock_;
};

class Mutex {
 public:
  explicit Mutex(CriticalSection& cs) : cs_(cs) { cs_.enter(); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  virtual ~Mutex() { cs_.leave(); }

 private:
  CriticalSection& cs_;
};

// REQUIRES: the calling thread holds `cs`.
class SuspendMutex {
 public:
  explicit SuspendMutex(CriticalSection& cs) : cs_(cs) { cs_.leave(); }
  SuspendMutex(const SuspendMutex&) = delete;
  SuspendMutex& operator=(const SuspendMutex&) = delete;
  virtual ~SuspendMutex() { cs_.enter(); }

 private:
  CriticalSection& cs_;
};

class CAutoHandle {
 public:
  explicit CAutoHandle(HANDLE handle) : handle_(handle) {}
  CAutoHandle(const CAutoHandle&) = delete;
  CAutoHandle& operator=(const CAutoHandle&) = delete;
  virtual ~CAutoHandle() { close(); }

  HANDLE get() const { return handle_; }
  // Closes the handle unless it is INVALID_HANDLE_VALUE, then holds
  // INVALID_HANDLE_VALUE. A null handle is passed to CloseHandle like any
  // other; its failure is ignored.
  void close() {
    if (handle_ != INVALID_HANDLE_VALUE) {
      CloseHandle(handle_);
      handle_ = INVALID_HANDLE_VALUE;
    }
  }

 private:
  HANDLE handle_;
};

// Must be destroyed on the thread that made it.
class ThreadPriority {
 public:
  explicit ThreadPriority(int priority)
      : thread_(GetCurrentThread()), saved_(GetThreadPriority(thread_)) {
    SetThreadPriority(thread_, priority);
  }
  ThreadPriority(const ThreadPriority&) = delete;
  ThreadPriority& operator=(const ThreadPriority&) = delete;
  virtual ~ThreadPriority() { SetThreadPriority(thread_, saved_); }

 private:
  HANDLE thread_;
  int saved_;
};

class PriorityClass {
 public:
  explicit PriorityClass(DWORD priorityClass)
      : process_(GetCurrentProcess()), saved_(GetPriorityClass(process_)) {
    SetPriorityClass(process_, priorityClass);
  }
  PriorityClass(const PriorityClass&) = delete;
  PriorityClass& operator=(const PriorityClass&) = delete;
  virtual ~PriorityClass() { SetPriorityClass(process_, saved_); }

 private:
  HANDLE process_;
  DWORD saved_;
};

}  // namespace QOR

class CNamedMutex {
 public:
  // Creates or opens the mutex of the normalised name and waits for it up
  // to `timeout` ms (INFINITE: until obtained; an abandoned mutex counts as
  // obtained). Throws CLumoraException (code HRESULT_FROM_WIN32 of the
  // error) when it cannot be created or the wait fails, and
  // CLumoraTimeoutException when the time-out passes; the handle is closed
  // first.
  CNamedMutex(const std::string& name, DWORD timeout);
  CNamedMutex(const CNamedMutex&) = delete;
  CNamedMutex& operator=(const CNamedMutex&) = delete;
  // Releases the mutex, then closes the handle.
  virtual ~CNamedMutex();

 private:
  HANDLE mutex_ = nullptr;
};

class CLocalNamedMutex : public CNamedMutex {
 public:
  CLocalNamedMutex(const std::string& name, DWORD timeout)
      : CNamedMutex("Local\\" + name, timeout) {}
};

template <class T>
class CAutoErase {
 public:
  CAutoErase(std::set<T>& set, T key) : set_(set), key_(key) {}
  CAutoErase(const CAutoErase&) = delete;
  CAutoErase& operator=(const CAutoErase&) = delete;
  virtual ~CAutoErase() { set_.erase(key_); }

 private:
  std::set<T>& set_;
  T key_;
};
