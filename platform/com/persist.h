// IPersist and IPersistFile, which both document filters and image
// extractors implement: a caller creates the class, asks for IPersistFile
// and loads a file before asking for the interface that does the work.
// Paths are UTF-8, as every string of the COM layer.
#pragma once

#include "platform/com/com.h"
#include "platform/win/types.h"
#include "platform/win/unknwn.h"

#include <cstdlib>
#include <cstring>

using LPOLESTR = char*;
using LPCOLESTR = const char*;

// One allocator for the whole process, so that memory handed from a
// library to its caller (or back) is freed by the same allocator.
inline void* CoTaskMemAlloc(size_t size) { return std::malloc(size ? size : 1); }
inline void* CoTaskMemRealloc(void* p, size_t size) { return std::realloc(p, size ? size : 1); }
inline void CoTaskMemFree(void* p) { std::free(p); }
// A CoTaskMemAlloc copy of `text` (null when out of memory).
inline char* CoTaskMemStrdup(const char* text) {
  size_t n = std::strlen(text) + 1;
  char* p = static_cast<char*>(CoTaskMemAlloc(n));
  if (p) std::memcpy(p, text, n);
  return p;
}

struct IPersist : IUnknown {
  virtual HRESULT GetClassID(CLSID* pClassID) = 0;

 protected:
  ~IPersist() = default;
};

constexpr DWORD STGM_READ = 0x0;
constexpr DWORD STGM_WRITE = 0x1;
constexpr DWORD STGM_READWRITE = 0x2;
constexpr DWORD STGM_SHARE_DENY_NONE = 0x40;

struct IPersistFile : IPersist {
  virtual HRESULT IsDirty() = 0;
  virtual HRESULT Load(LPCOLESTR pszFileName, DWORD dwMode) = 0;
  virtual HRESULT Save(LPCOLESTR pszFileName, BOOL fRemember) = 0;
  virtual HRESULT SaveCompleted(LPCOLESTR pszFileName) = 0;
  virtual HRESULT GetCurFile(LPOLESTR* ppszFileName) = 0;

 protected:
  ~IPersistFile() = default;
};

inline constexpr IID IID_IPersist = makeGuid("0000010C-0000-0000-C000-000000000046");
inline constexpr IID IID_IPersistFile = makeGuid("0000010B-0000-0000-C000-000000000046");
COM_DECLARE_INTERFACE(IPersist, IID_IPersist)
COM_DECLARE_INTERFACE(IPersistFile, IID_IPersistFile)
