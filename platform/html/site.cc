#include "platform/html/site.h"

#include "platform/com/ptr.h"

namespace html {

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
