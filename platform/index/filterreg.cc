/*
 * Writes and removes the registry entries that lead from a file extension to a persistent handler
 * and from there to a filter class and its library. The small helpers read and write one value
 * below HKEY_CLASSES_ROOT, and the two public functions walk the same registration list with them.
 * Registration overwrites the filter's own entries but fills the shared ones only when unset;
 * removal compares the shared ones first.
 */
#include "platform/index/filterreg.h"

#include "platform/index/filter.h"
#include "platform/win/registry.h"

#include <cstring>
#include <optional>

namespace ci {

namespace {

std::optional<std::string> readDefault(const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return std::nullopt;
  std::optional<std::string> out;
  char buf[1024];
  DWORD type = 0, size = sizeof buf;
  // A value that does not fit the 1024 bytes, or is not REG_SZ, reads as unset. strnlen drops the
  // terminator that the stored size includes.
  if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) ==
          ERROR_SUCCESS &&
      type == REG_SZ)
    out = std::string(buf, strnlen(buf, size));
  RegCloseKey(key);
  return out;
}

HRESULT writeValue(const std::string& path, const char* name, const std::string& value) {
  HKEY key = nullptr;
  LSTATUS e = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (e != ERROR_SUCCESS) return HRESULT_FROM_WIN32(DWORD(e));
  e = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     DWORD(value.size() + 1));
  RegCloseKey(key);
  return e == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(DWORD(e));
}

// Writes the default value unless one (non-empty) is there.
HRESULT writeDefaultIfUnset(const std::string& path, const std::string& value) {
  auto current = readDefault(path);
  if (current && !current->empty()) return S_OK;
  return writeValue(path, nullptr, value);
}

// Compares parsed GUIDs, not their text; a missing or unparsable value matches nothing.
bool sameGuid(const std::optional<std::string>& text, const CLSID& id) {
  if (!text) return false;
  auto g = guidFromString(*text);
  return g && *g == id;
}

std::string addinKey(const CLSID& handler) {
  return "CLSID\\" + guidToString(handler) + "\\PersistentAddinsRegistered\\" +
         guidToString(IID_IFilter);
}

}  // namespace

HRESULT registerFilters(const std::vector<FilterRegistration>& filters,
                        const std::string& libraryPath) {
  for (const FilterRegistration& f : filters) {
    const std::string filterKey = "CLSID\\" + guidToString(f.filter);
    HRESULT hr = writeValue(filterKey, nullptr, f.description);
    if (SUCCEEDED(hr)) hr = writeValue(filterKey + "\\InprocServer32", nullptr, libraryPath);
    if (SUCCEEDED(hr)) hr = writeValue(filterKey + "\\InprocServer32", "ThreadingModel", "Both");
    if (SUCCEEDED(hr))
      hr = writeDefaultIfUnset("CLSID\\" + guidToString(f.handler), f.handlerDescription);
    if (SUCCEEDED(hr)) hr = writeDefaultIfUnset(addinKey(f.handler), guidToString(f.filter));
    // After a failure the loop still runs but writes nothing, so hr keeps the first error. Entries
    // written before it stay.
    for (const std::string& ext : f.extensions)
      if (SUCCEEDED(hr))
        hr = writeDefaultIfUnset(ext + "\\PersistentHandler", guidToString(f.handler));
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT unregisterFilters(const std::vector<FilterRegistration>& filters) {
  for (const FilterRegistration& f : filters) {
    for (const std::string& ext : f.extensions)
      if (sameGuid(readDefault(ext + "\\PersistentHandler"), f.handler))
        SHDeleteKeyW(HKEY_CLASSES_ROOT, (ext + "\\PersistentHandler").c_str());
    // The filter entry lies below the handler's key, so it must be read before that key goes. If
    // another filter is named there, the whole handler key stays.
    if (sameGuid(readDefault(addinKey(f.handler)), f.filter))
      SHDeleteKeyW(HKEY_CLASSES_ROOT, ("CLSID\\" + guidToString(f.handler)).c_str());
    SHDeleteKeyW(HKEY_CLASSES_ROOT, ("CLSID\\" + guidToString(f.filter)).c_str());
  }
  return S_OK;
}

}  // namespace ci
