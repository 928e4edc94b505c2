// Makes a real commit fail, for tests of what follows one: the first
// CCommitFault puts a thin layer over SQLite's default file system (for the
// rest of the process: connections opened through it may outlive any one
// test), and once armed, the next write to a write-ahead log that matches
// fails with an I/O error. In WAL mode a transaction's pages reach the log
// when it commits, so the next matching COMMIT fails on the road every
// commit takes, and SQLite rolls the transaction back. Connections opened
// before the first CCommitFault was made are not affected: make it before
// the store starts.
#pragma once

#include "platform/win/kernel.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

class CCommitFault {
 public:
  CCommitFault() {
    static std::once_flag installed;
    std::call_once(installed, [] {
      base_ = sqlite3_vfs_find(nullptr);
      if (!base_) throw std::runtime_error("CCommitFault: no default file system");
      vfs_ = *base_;
      vfs_.szOsFile = int(sizeof(File)) + base_->szOsFile;
      vfs_.zName = "lumora-commit-fault";
      vfs_.xOpen = &CCommitFault::open;
      vfs_.pNext = nullptr;
      if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) throw std::runtime_error("sqlite3_vfs_register failed");
    });
    disarm();
  }
  CCommitFault(const CCommitFault&) = delete;
  CCommitFault& operator=(const CCommitFault&) = delete;
  ~CCommitFault() { disarm(); }

  // The next write-ahead-log write of `thread` fails (once).
  void armFor(DWORD thread) { arm(thread, ""); }
  // The next write to the write-ahead log of the database file `path`, by
  // any thread, fails (once).
  void armForFile(const std::string& path) { arm(0, path + "-wal"); }
  void disarm() {
    std::lock_guard<std::mutex> hold(lock_);
    armed_ = false;
  }
  // How many writes failed since the process began.
  int failures() const { return failures_; }

 private:
  struct File {
    sqlite3_file base;  // methods_ of this layer
    bool wal;
    char name[512];
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  static void arm(DWORD thread, const std::string& wal) {
    std::lock_guard<std::mutex> hold(lock_);
    thread_ = thread;
    wal_ = wal;
    armed_ = true;
  }
  // True once for the write the armed fault waits for.
  static bool strikes(const File& file) {
    if (!file.wal) return false;
    std::lock_guard<std::mutex> hold(lock_);
    if (!armed_) return false;
    if (thread_ != 0 && thread_ != GetCurrentThreadId()) return false;
    if (!wal_.empty() && wal_ != file.name) return false;
    armed_ = false;
    ++failures_;
    return true;
  }

  static File* of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }

  static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    File* wrapped = of(file);
    std::memset(wrapped, 0, sizeof(File));
    const int rc = base_->xOpen(base_, name, wrapped->real(), flags, outFlags);
    if (rc != SQLITE_OK) {
      wrapped->base.pMethods = nullptr;
      return rc;
    }
    wrapped->wal = (flags & SQLITE_OPEN_WAL) != 0;
    if (name) std::strncpy(wrapped->name, name, sizeof wrapped->name - 1);
    std::lock_guard<std::mutex> hold(lock_);
    // Once per layer: every real file of the base file system shares its
    // methods, and the versions must match them.
    const sqlite3_io_methods* real = wrapped->real()->pMethods;
    if (!methodsReady_) {
      methods_ = *real;
      methods_.xClose = [](sqlite3_file* f) {
        sqlite3_file* r = of(f)->real();
        return r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
      };
      methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
        sqlite3_file* r = of(f)->real();
        return r->pMethods->xRead(r, b, n, o);
      };
      methods_.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
        if (strikes(*of(f))) return SQLITE_IOERR_WRITE;
        sqlite3_file* r = of(f)->real();
        return r->pMethods->xWrite(r, b, n, o);
      };
      methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 s) {
        return of(f)->real()->pMethods->xTruncate(of(f)->real(), s);
      };
      methods_.xSync = [](sqlite3_file* f, int flags) {
        return of(f)->real()->pMethods->xSync(of(f)->real(), flags);
      };
      methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* s) {
        return of(f)->real()->pMethods->xFileSize(of(f)->real(), s);
      };
      methods_.xLock = [](sqlite3_file* f, int l) { return of(f)->real()->pMethods->xLock(of(f)->real(), l); };
      methods_.xUnlock = [](sqlite3_file* f, int l) {
        return of(f)->real()->pMethods->xUnlock(of(f)->real(), l);
      };
      methods_.xCheckReservedLock = [](sqlite3_file* f, int* r) {
        return of(f)->real()->pMethods->xCheckReservedLock(of(f)->real(), r);
      };
      methods_.xFileControl = [](sqlite3_file* f, int op, void* a) {
        return of(f)->real()->pMethods->xFileControl(of(f)->real(), op, a);
      };
      methods_.xSectorSize = [](sqlite3_file* f) {
        return of(f)->real()->pMethods->xSectorSize(of(f)->real());
      };
      methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
        return of(f)->real()->pMethods->xDeviceCharacteristics(of(f)->real());
      };
      if (real->iVersion >= 2) {
        methods_.xShmMap = [](sqlite3_file* f, int p, int s, int e, void volatile** m) {
          return of(f)->real()->pMethods->xShmMap(of(f)->real(), p, s, e, m);
        };
        methods_.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
          return of(f)->real()->pMethods->xShmLock(of(f)->real(), o, n, fl);
        };
        methods_.xShmBarrier = [](sqlite3_file* f) { of(f)->real()->pMethods->xShmBarrier(of(f)->real()); };
        methods_.xShmUnmap = [](sqlite3_file* f, int d) {
          return of(f)->real()->pMethods->xShmUnmap(of(f)->real(), d);
        };
      }
      if (real->iVersion >= 3) {
        methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
          return of(f)->real()->pMethods->xFetch(of(f)->real(), o, n, p);
        };
        methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
          return of(f)->real()->pMethods->xUnfetch(of(f)->real(), o, p);
        };
      }
      methodsReady_ = true;
    }
    wrapped->base.pMethods = &methods_;
    return SQLITE_OK;
  }

  static inline sqlite3_vfs* base_ = nullptr;
  static inline sqlite3_vfs vfs_{};
  static inline sqlite3_io_methods methods_{};
  static inline bool methodsReady_ = false;
  static inline std::mutex lock_;
  static inline bool armed_ = false;
  static inline DWORD thread_ = 0;
  static inline std::string wal_;
  static inline std::atomic<int> failures_{0};
};
