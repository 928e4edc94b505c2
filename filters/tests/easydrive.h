// Drives a filter as the content index's filter host does (Load, Init,
// GetChunk until the end, GetText / GetValue until their end) and keeps
// what it gave. Header only: used by the tests of the library's own file
// filters.
#pragma once

#include "filters_env.h"
#include "indexsvc/qorlumorasvc.h"
#include "platform/com/ptr.h"
#include "platform/com/testing/bustest.h"
#include "platform/index/filter.h"
#include "platform/win/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace easydrive {

struct Chunk {
  STAT_CHUNK stat;
  std::string text;                 // text chunks
  std::vector<std::string> values;  // value chunks: each value as text ("u:N" for VT_UI4)
};

struct Run {
  HRESULT load = E_FAIL;
  HRESULT init = E_FAIL;
  HRESULT end = S_OK;  // what ended the chunks
  std::vector<Chunk> chunks;
  // All text chunks joined.
  std::string text() const {
    std::string all;
    for (const Chunk& c : chunks)
      if (c.stat.flags & CHUNK_TEXT) all += c.text;
    return all;
  }
  // The values of the chunks of property (set, id).
  std::vector<std::string> values(const GUID& set, PROPID id) const {
    std::vector<std::string> out;
    for (const Chunk& c : chunks)
      if ((c.stat.flags & CHUNK_VALUE) && c.stat.attribute.guidPropSet == set &&
          c.stat.attribute.psProperty.ulKind == PRSPEC_PROPID && c.stat.attribute.psProperty.propid == id)
        out.insert(out.end(), c.values.begin(), c.values.end());
    return out;
  }
};

inline std::string valueText(const PROPVARIANT& pv) {
  switch (pv.vt) {
    case VT_LPWSTR: return pv.pwszVal ? pv.pwszVal : "";
    case VT_UI4: return "u:" + std::to_string(pv.ulVal);
    default: return "vt:" + std::to_string(pv.vt);
  }
}

// Drives an existing filter object; `bufferUnits` small on purpose so that
// text comes in pieces.
inline Run driveFilter(IFilter* filter, const std::string& path, ULONG flags = IFILTER_INIT_APPLY_INDEX_ATTRIBUTES,
                       ULONG bufferUnits = 7) {
  Run run;
  CComPtr<IPersistFile> persist;
  filter->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist.p));
  run.load = persist ? persist->Load(path.c_str(), STGM_READ) : E_NOINTERFACE;
  if (FAILED(run.load)) return run;
  ULONG out = 0;
  run.init = filter->Init(flags, 0, nullptr, &out);
  if (FAILED(run.init)) return run;
  for (int guard = 0; guard < 10000; ++guard) {
    Chunk c;
    HRESULT hr = filter->GetChunk(&c.stat);
    if (hr != S_OK) {
      run.end = hr;
      break;
    }
    if (c.stat.flags & CHUNK_TEXT) {
      std::vector<char> buffer(bufferUnits);
      for (int pieces = 0; pieces < 100000; ++pieces) {
        ULONG n = bufferUnits;
        HRESULT t = filter->GetText(&n, buffer.data());
        if (FAILED(t)) break;
        c.text.append(buffer.data(), n);
        if (t == FILTER_S_LAST_TEXT) break;
      }
    } else {
      for (int values = 0; values < 100; ++values) {
        PROPVARIANT* pv = nullptr;
        if (filter->GetValue(&pv) != S_OK || !pv) break;
        c.values.push_back(valueText(*pv));
        PropVariantClear(pv);
        CoTaskMemFree(pv);
      }
    }
    run.chunks.push_back(std::move(c));
  }
  return run;
}

// Creates the class as the host does (through its registration) and drives it.
inline Run drive(const CLSID& clsid, const std::string& path,
                 ULONG flags = IFILTER_INIT_APPLY_INDEX_ATTRIBUTES, ULONG bufferUnits = 7) {
  CComPtr<IFilter> filter;
  HRESULT hr = filter.CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER);
  if (FAILED(hr)) {
    Run failed;
    failed.load = hr;
    return failed;
  }
  return driveFilter(filter, path, flags, bufferUnits);
}

// The built-in filters of the content index and this library, registered
// with the proxy in front of every handler, as an installation has them.
inline void registerLibraries() {
  static bool done = false;
  if (done) return;
  done = true;
  filterstest::root();
  std::string err;
  ASSERT_TRUE(bustest::registerLibrary(filterstest::built("platform/index/libcifilters.so"), false, &err))
      << err;
  ASSERT_TRUE(filterstest::registerFilters());
}

// The settings servers and the filter library registered on a session bus
// of the program's own, with a user repository folder in the installation
// settings (where the item filters keep their temporary files); returns
// that folder.
inline std::string startItemServices() {
  static std::string repository;
  if (!repository.empty()) return repository;
  filterstest::startServices("items");
  repository = filterstest::newFolder("repository");
  IqorPropertiesPtr settings;
  EXPECT_EQ(settings.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL), S_OK);
  if (settings) {
    EXPECT_EQ(settings->setXPath("/*/repository/user/@location", _variant_t(repository)), S_OK);
  }
  return repository;
}

// FilterIdleTimeout of the content index, in milliseconds (0: none).
inline void setFilterIdleTimeout(DWORD ms) {
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ContentIndex", 0, nullptr,
                  0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (ms)
    RegSetValueExW(key, "FilterIdleTimeout", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&ms), sizeof ms);
  else
    RegDeleteValueW(key, "FilterIdleTimeout");
  RegCloseKey(key);
}

}  // namespace easydrive
