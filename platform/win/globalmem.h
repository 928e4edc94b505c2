// Global memory blocks: GlobalAlloc, GlobalLock, GlobalUnlock, GlobalSize
// and GlobalFree, through which a library hands a block to a caller that
// frees it.
//
// A handle is an opaque number of this process that names one block; the
// block's bytes stay at one address for its whole life, so GMEM_MOVEABLE
// and GMEM_FIXED differ only in that GlobalLock counts the locks of a
// moveable block. Unknown handles fail with ERROR_INVALID_HANDLE rather
// than touching memory. Thread-safe.
#pragma once

#include "platform/win/types.h"

#include <cstddef>

using HGLOBAL = void*;

constexpr DWORD ERROR_NOT_LOCKED = 158;

constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;

// A new block of `bytes` (zeroed with GMEM_ZEROINIT); null with
// ERROR_NOT_ENOUGH_MEMORY when it cannot be had.
HGLOBAL GlobalAlloc(UINT flags, size_t bytes);
// The block's first byte (and one more lock on a moveable block); null for
// an unknown handle.
void* GlobalLock(HGLOBAL block);
// TRUE while the block stays locked; FALSE with ERROR_SUCCESS when this was
// its last lock, or with ERROR_NOT_LOCKED when it was not locked.
BOOL GlobalUnlock(HGLOBAL block);
// The size asked for; 0 for an unknown handle.
size_t GlobalSize(HGLOBAL block);
// Null when freed; the handle itself (ERROR_INVALID_HANDLE) when unknown.
HGLOBAL GlobalFree(HGLOBAL block);
