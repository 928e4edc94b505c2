// The customisation hook: objects an installation registers under the
// product key's "customize\<area>" are each handed a document at the
// system's fixed points, and may read or change it. Each subkey's default
// value names one object (a class identifier in braces or a program
// identifier); the subkeys' registry order is the order of the calls.
#pragma once

#include "platform/com/com.h"

#include <string>

struct ICustomization : IUnknown {
  // The result is not used.
  virtual HRESULT customize(int code, IUnknown* document) = 0;

 protected:
  ~ICustomization() = default;
};
inline constexpr IID IID_ICustomization = makeGuid("BC8E14DC-582A-46C3-84A1-BA02A3B787B2");
COM_DECLARE_INTERFACE(ICustomization, IID_ICustomization)

// The browser view's area: the viewer's Application class.
inline constexpr const char kViewerCustomizationArea[] = "{ED961DD4-E12B-4B7A-89F0-9E64222C8B62}";
// What the browser view hands over: its view configuration document.
constexpr int kViewConfigurationCode = 3;

// Calls every customisation object of `area` with `code` and `document`. A
// missing area key and subkeys that cannot be read are passed over; an
// object that cannot be made or offers no ICustomization ends the pass
// with its COM error (_com_error), the later ones uncalled.
void readCustomizations(const std::string& area, int code, IUnknown* document);
