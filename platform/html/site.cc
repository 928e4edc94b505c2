#include "platform/html/site.h"

#include "platform/com/ptr.h"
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
  const bool set = RegQueryValueExW(key, "HostProcess", nullptr, &type,
                                    reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
                   type == REG_DWORD && value != 0;
  RegCloseKey(key);
  return set;
}

bool isControlClass(REFCLSID clsid) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, ("CLSID\\" + guidToString(clsid) + "\\Control").c_str(), 0,
                    KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

HWND siteWindow(IUnknown* site) {
  CComPtr<IOleWindow> container;
  if (!site ||
      FAILED(site->QueryInterface(IID_IOleWindow, reinterpret_cast<void**>(&container.p))) ||
      !container)
    return nullptr;
  HWND window = nullptr;
  if (FAILED(container->GetWindow(&window)) || !window) return nullptr;
  // The control is a child: its top-level window shows the page.
  while (window && (GetWindowLongPtrW(window, GWL_STYLE) & WS_CHILD))
    window = GetParent(window);
  return window;
}

}  // namespace html
