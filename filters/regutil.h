// Small registry helpers of the filter library: string values of keys
// named by path, and subkey enumeration. Nothing here throws; a key or
// value that cannot be read reads as missing.
#pragma once

#include "platform/win/registry.h"

#include <optional>
#include <string>
#include <vector>

namespace qorfilters::reg {

// A value of `path` under `root` when it is text (REG_SZ or REG_EXPAND_SZ,
// as stored) and at most `maxBytes` long with its terminator; `name` null
// or empty is the default value.
std::optional<std::string> readString(HKEY root, const std::string& path, const char* name,
                                      DWORD maxBytes = 512);
// The same through a key that is open already.
std::optional<std::string> readString(HKEY key, const char* name, DWORD maxBytes = 512);
// The value's type, when it exists.
std::optional<DWORD> valueType(HKEY key, const char* name);
bool keyExists(HKEY root, const std::string& path);
// Sets a REG_SZ value (the key created when missing); the Win32 error.
LSTATUS writeString(HKEY root, const std::string& path, const char* name,
                    const std::string& value);
LSTATUS writeString(HKEY key, const char* name, const std::string& value);
// The names of the key's subkeys (at most 255 bytes each), in enumeration
// order; empty when the key cannot be opened.
std::vector<std::string> subkeys(HKEY root, const std::string& path);

// Closes the key when it goes.
class Key {
 public:
  Key() = default;
  Key(HKEY root, const std::string& path, REGSAM access) {
    if (RegOpenKeyExW(root, path.c_str(), 0, access, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~Key() {
    if (key_) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  explicit operator bool() const { return key_ != nullptr; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace qorfilters::reg
