// The registry reader of the shared run time, the product's registry key
// and the installation state.
//
//  QOR::CRegistryKey   opens a key for its lifetime (never throws when
//                      opening: a key that cannot be opened reads as empty)
//                      and reads string values and the type and size of
//                      a value.
//  getProductRegistryPath  "SOFTWARE\QOR\Lumora", below HKEY_LOCAL_MACHINE.
//  isConfigured        whether the first-run wizard has set the
//                      installation up; never throws.
#pragma once

#include "platform/win/registry.h"

#include <string>

// The maker's and the product's words of the registry path.
inline constexpr const char kRegistryMakerWord[] = "QOR";
inline constexpr const char kRegistryProductWord[] = "Lumora";

namespace QOR {

class CRegistryKey {
 public:
  // RegOpenKeyExW(root, path, 0, access); a failure leaves the key closed.
  CRegistryKey(HKEY root, const std::string& path, REGSAM access);
  CRegistryKey(const CRegistryKey&) = delete;
  CRegistryKey& operator=(const CRegistryKey&) = delete;
  virtual ~CRegistryKey();

  bool isOpen() const { return key_ != nullptr; }

  // The value as text: a REG_SZ as stored, a REG_EXPAND_SZ with its
  // %NAME% parts expanded. Empty for a closed key, a missing or empty
  // value, or a value of another type. Throws _com_error: E_OUTOFMEMORY
  // when the buffer cannot be had, HRESULT_FROM_WIN32 of the error when
  // the read or the expansion fails. An expansion that does not fit after
  // a second try gives an empty text.
  std::string getString(const std::string& valueName) const;

  // The type (REG_SZ, REG_EXPAND_SZ...) and the stored size in bytes of a
  // value, for readers to whom the type matters. False, with both left as
  // they were, for a closed key or a missing value.
  bool getValueInfo(const std::string& valueName, DWORD* type, DWORD* size) const;

 private:
  HKEY key_ = nullptr;
};

}  // namespace QOR

std::string getProductRegistryPath();

// True when the installation settings (the indexing service's
// SystemProperties) hold "/*/user", or else when the product's key holds
// the value "configured" equal to "yes". False when the settings object
// cannot be reached or fails, and for a missing key or value.
bool isConfigured();

namespace registrykey_detail {
// The registry half of isConfigured: the product's key, opened for reading,
// holds the REG_SZ value "configured" equal to "yes" (read into 256 bytes).
bool productKeySaysConfigured();
}  // namespace registrykey_detail
