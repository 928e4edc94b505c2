/*
 * Answers two yes-or-no questions about a class from its entry under CLSID in HKEY_CLASSES_ROOT,
 * read afresh on each call; a key that cannot be opened counts as no.
 */
#include "platform/html/classes.h"

#include "platform/win/registry.h"
#include "platform/win/types.h"

namespace html {

bool isHostProcessClass(REFCLSID clsid) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, ("CLSID\\" + guidToString(clsid)).c_str(), 0, KEY_READ,
                    &key) != ERROR_SUCCESS)
    return false;
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  // A missing value, a type other than REG_DWORD and a zero all give false.
  const bool set = RegQueryValueExW(key, "HostProcess", nullptr, &type,
                                    reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
                   type == REG_DWORD && value != 0;
  RegCloseKey(key);
  return set;
}

bool isControlClass(REFCLSID clsid) {
  HKEY key = nullptr;
  // The key's presence alone decides; nothing in it is read.
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, ("CLSID\\" + guidToString(clsid) + "\\Control").c_str(), 0,
                    KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

}  // namespace html
