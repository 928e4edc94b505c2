/*
 * Enumerates the subkeys of an area's registry key, resolves each default value to a class,
 * creates the object and passes it the document. Registry handles belong to a small owner class,
 * so they are closed on every way out, including the COM errors that are thrown from inside the
 * loop.
 */
#include "viewer/shell/customizations.h"

#include "platform/win/registry.h"
#include "runtime/registrykey.h"

#include <cstring>

namespace {

class Key {
 public:
  Key(HKEY parent, const std::string& path) {
    if (RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~Key() {
    if (key_) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

bool defaultValue(HKEY key, std::string* text) {
  // Holds 452 bytes, of which 451 are offered to the query. A longer value makes the query fail,
  // and its subkey is then passed over.
  char buffer[113 * 4] = {};
  DWORD size = sizeof buffer - 1;
  DWORD type = 0;
  if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return false;
  *text = std::string(buffer, strnlen(buffer, size));
  return true;
}

}  // namespace

void readCustomizations(const std::string& area, int code, IUnknown* document) {
  Key areaKey(HKEY_LOCAL_MACHINE, getProductRegistryPath() + "\\customize\\" + area);
  if (!areaKey.get()) return;
  for (DWORD index = 0;; ++index) {
    char name[257] = {};
    DWORD length = sizeof name - 1;
    if (RegEnumKeyExW(areaKey.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    Key subkey(areaKey.get(), std::string(name, length));
    if (!subkey.get()) continue;
    std::string named;
    if (!defaultValue(subkey.get(), &named)) continue;
    CLSID clsid;
    // Only the first character decides: a brace means a class identifier, and anything else, even
    // an empty value, is looked up as a program identifier.
    HRESULT hr = !named.empty() && named[0] == '{' ? CLSIDFromString(named.c_str(), &clsid)
                                                   : CLSIDFromProgID(named.c_str(), &clsid);
    if (FAILED(hr)) _com_issue_error(hr);
    ICustomization* customizer = nullptr;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_ICustomization, reinterpret_cast<void**>(&customizer));
    if (FAILED(hr)) _com_issue_error(hr);
    if (!customizer) _com_issue_error(E_NOINTERFACE);
    customizer->customize(code, document);
    customizer->Release();
  }
}
