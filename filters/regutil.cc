/*
 * Wraps the registry calls so that failed reads come back as an empty optional, false or an empty
 * list, and failed writes as the Win32 error. The forms that take a path open the key, hand it to
 * the open-key forms and close it again.
 */
#include "filters/regutil.h"

#include <cstring>

namespace qorfilters::reg {

std::optional<std::string> readString(HKEY key, const char* name, DWORD maxBytes) {
  if (!key) return std::nullopt;
  // A value longer than maxBytes makes the query fail and so reads as missing, never as cut text.
  std::string buffer(maxBytes, '\0');
  DWORD type = 0, size = maxBytes;
  if (RegQueryValueExW(key, name && *name ? name : nullptr, nullptr, &type,
                       reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS)
    return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  // Stored text may lack its terminator or have bytes after it, so the length is bounded by the
  // size read: "ab\0cd" gives "ab".
  buffer.resize(strnlen(buffer.data(), size));
  return buffer;
}

std::optional<std::string> readString(HKEY root, const std::string& path, const char* name,
                                      DWORD maxBytes) {
  Key key(root, path, KEY_READ);
  return key ? readString(key.get(), name, maxBytes) : std::nullopt;
}

std::optional<DWORD> valueType(HKEY key, const char* name) {
  DWORD type = 0, size = 0;
  if (!key || RegQueryValueExW(key, name && *name ? name : nullptr, nullptr, &type, nullptr,
                               &size) != ERROR_SUCCESS)
    return std::nullopt;
  return type;
}

bool keyExists(HKEY root, const std::string& path) {
  return bool(Key(root, path, KEY_READ));
}

LSTATUS writeString(HKEY key, const char* name, const std::string& value) {
  return RegSetValueExW(key, name && *name ? name : nullptr, 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(value.c_str()), DWORD(value.size() + 1));
}

LSTATUS writeString(HKEY root, const std::string& path, const char* name,
                    const std::string& value) {
  HKEY key = nullptr;
  LSTATUS s = RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                              nullptr, &key, nullptr);
  if (s != ERROR_SUCCESS) return s;
  s = writeString(key, name, value);
  RegCloseKey(key);
  return s;
}

std::vector<std::string> subkeys(HKEY root, const std::string& path) {
  std::vector<std::string> names;
  Key key(root, path, KEY_READ);
  if (!key) return names;
  for (DWORD i = 0;; ++i) {
    char name[256];
    // Reset on each pass because the call overwrites it with the length of the name found.
    DWORD length = sizeof name;
    if (RegEnumKeyExW(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    names.emplace_back(name, length);
  }
  return names;
}

}  // namespace qorfilters::reg
