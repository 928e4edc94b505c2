#include "skin/selectedskin.h"

#include "platform/com/com.h"
#include "platform/ui/dialog.h"
#include "settings/qorproperties.h"

namespace Kivels {

std::string skinFailureMessage(const std::string& name) {
  return "Error: The selected skin: " + name +
         " cannot be loaded. Brevimark Lumora will proceed without using a skin.";
}

bool loadSelectedSkin(CKivel& skin, bool evenWhenDisabled) {
  std::string selected;
  try {
    IqorPropertiesPtr settings;
    ComCheck(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
    auto read = [&](const char* xpath, const char* fallback) {
      VARIANT value;
      ComCheck(settings->getXPath(xpath, _variant_t(fallback), &value));
      _variant_t held(value);
      return held.vt == VT_EMPTY || held.vt == VT_NULL ? std::string(fallback) : std::string(_bstr_t(held).str());
    };
    if (!evenWhenDisabled && read("/*/skins/@enabled", "true") != "true") return false;
    selected = read("/*/skins/@selected", "default");
  } catch (const _com_error&) {
    return false;
  }
  try {
    if (skin.load(selected)) return true;
  } catch (const CKivelException&) {
    // A description that reads but lacks what the library needs is not
    // the missing skin the box tells of: the program goes on unskinned.
    return false;
  }
  MessageBoxW(nullptr, skinFailureMessage(selected).c_str(), "Brevimark Lumora", MB_OK);
  return false;
}

}  // namespace Kivels
