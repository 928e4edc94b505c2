/*
 * Keeps a process-wide table from made-up handle numbers to heap blocks and answers each call by
 * looking the handle up under one mutex. GlobalAlloc adds an entry, GlobalLock and GlobalUnlock
 * move its lock count, GlobalSize reads it and GlobalFree removes it. The count is bookkeeping
 * only: a block is freed even while it is locked.
 */
#include "platform/win/globalmem.h"

#include "platform/win/kernel.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

namespace {

struct Block {
  void* bytes;
  size_t size;
  bool moveable;
  unsigned locks = 0;
};

std::mutex& tableLock() {
  static std::mutex lock;
  return lock;
}

// Handles are numbers of this table, never addresses, so that a stale or
// foreign handle is refused instead of read.
std::unordered_map<HGLOBAL, Block>& table() {
  // Allocated once and never deleted, so calls made while the process exits still find it.
  static auto* blocks = new std::unordered_map<HGLOBAL, Block>;
  return *blocks;
}

uintptr_t nextHandle = 0x10000;

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, size_t bytes) {
  // malloc(0) may answer null; a block of no bytes still needs an address.
  void* memory = (flags & GMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1)
                                         : std::malloc(bytes ? bytes : 1);
  if (!memory) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(tableLock());
  // Raised only under the lock, so no two blocks share a number: the first handle is 0x10010, the
  // next 0x10020.
  nextHandle += 16;
  HGLOBAL handle = reinterpret_cast<HGLOBAL>(nextHandle);
  table().emplace(handle, Block{memory, bytes, (flags & GMEM_MOVEABLE) != 0});
  return handle;
}

void* GlobalLock(HGLOBAL block) {
  std::lock_guard<std::mutex> guard(tableLock());
  auto it = table().find(block);
  if (it == table().end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // A fixed block's count stays zero, so GlobalUnlock on it answers ERROR_NOT_LOCKED.
  if (it->second.moveable) ++it->second.locks;
  return it->second.bytes;
}

BOOL GlobalUnlock(HGLOBAL block) {
  std::lock_guard<std::mutex> guard(tableLock());
  auto it = table().find(block);
  if (it == table().end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (it->second.locks == 0) {
    SetLastError(ERROR_NOT_LOCKED);
    return FALSE;
  }
  if (--it->second.locks > 0) return TRUE;
  SetLastError(ERROR_SUCCESS);
  return FALSE;
}

size_t GlobalSize(HGLOBAL block) {
  std::lock_guard<std::mutex> guard(tableLock());
  auto it = table().find(block);
  if (it == table().end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return it->second.size;
}

HGLOBAL GlobalFree(HGLOBAL block) {
  void* bytes = nullptr;
  {
    std::lock_guard<std::mutex> guard(tableLock());
    auto it = table().find(block);
    if (it == table().end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return block;
    }
    bytes = it->second.bytes;
    table().erase(it);
  }
  std::free(bytes);
  return nullptr;
}
