// The registry reader of the shared run time.
#include "runtime/registrykey.h"

#include <cstring>
#include <new>
#include <vector>

namespace QOR {

CRegistryKey::CRegistryKey(HKEY root, const std::string& path, REGSAM access) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, access, &key) == ERROR_SUCCESS) key_ = key;
}

CRegistryKey::~CRegistryKey() {
  if (key_) RegCloseKey(key_);
}

// Reads in two calls: the first asks only for type and size, the second fetches the data. A value
// that grows in between makes the second call fail, which throws rather than returning a cut text.
std::string CRegistryKey::getString(const std::string& valueName) const {
  if (!key_) return {};
  DWORD type = REG_NONE;
  DWORD size = 0;
  if (RegQueryValueExW(key_, valueName.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ) || size == 0)
    return {};
  std::vector<char> data;
  try {
    data.resize(size_t(size) + 1);  // room for a zero the writer may have left out
  } catch (const std::bad_alloc&) {
    _com_issue_error(E_OUTOFMEMORY);
  }
  if (DWORD e = RegQueryValueExW(key_, valueName.c_str(), nullptr, &type,
                                 reinterpret_cast<BYTE*>(data.data()), &size))
    _com_issue_error(HRESULT_FROM_WIN32(e));
  // The second call has updated size, so the zero lands right behind the bytes really read.
  data[size] = 0;
  std::string text(data.data());
  if (type != REG_EXPAND_SZ) return text;

  // The stored size is only a first guess. With 12 stored and 40 needed, the first pass fails the
  // test below, room becomes 40 and the second pass fits.
  DWORD room = size;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::vector<char> expanded;
    try {
      expanded.resize(room);
    } catch (const std::bad_alloc&) {
      _com_issue_error(E_OUTOFMEMORY);
    }
    DWORD needed = ExpandEnvironmentStringsW(text.c_str(), expanded.data(), room);
    if (needed == 0) _com_issue_error(HRESULT_FROM_WIN32(GetLastError()));
    if (needed <= room) return std::string(expanded.data());
    room = needed;
  }
  return {};
}

bool CRegistryKey::getValueInfo(const std::string& valueName, DWORD* type, DWORD* size) const {
  if (!key_) return false;
  // The results go through locals, so a failed query leaves the caller's variables alone; either
  // pointer may be null.
  DWORD t = REG_NONE;
  DWORD n = 0;
  if (RegQueryValueExW(key_, valueName.c_str(), nullptr, &t, nullptr, &n) != ERROR_SUCCESS)
    return false;
  if (type) *type = t;
  if (size) *size = n;
  return true;
}

}  // namespace QOR

std::string getProductRegistryPath() {
  return std::string("SOFTWARE\\") + kRegistryMakerWord + "\\" + kRegistryProductWord;
}

namespace registrykey_detail {

bool productKeySaysConfigured() {
  // Read access is all a reader needs; asking for write access too made an
  // installation whose key the user may not write look unconfigured.
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, getProductRegistryPath().c_str(), 0, KEY_READ, &h) !=
      ERROR_SUCCESS)
    return false;
  // A value larger than this buffer makes the query fail and so counts as not configured.
  char value[256];
  DWORD size = sizeof value;
  DWORD type = REG_NONE;
  LSTATUS e = RegQueryValueExW(h, "configured", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(h);
  if (e != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  // The length is bounded by size because stored text may lack its terminating zero. The
  // comparison is exact: "Yes" does not count, and a REG_EXPAND_SZ is compared unexpanded.
  return std::string(value, strnlen(value, size)) == "yes";
}

}  // namespace registrykey_detail
