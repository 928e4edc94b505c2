// The thumbnail service's entry among the services.
#include "thumbservice/thumbnailservice.h"

#include "settings/qorproperties.h"

namespace {

// Answers the service's fixed name and description and reads its two switches, each time through a
// properties object newly created in userSetting; get_enabled and get_paused differ only in the
// attribute name they pass.
HRESULT userSetting(const char* attribute, VARIANT_BOOL* value) {
  if (!value) return E_POINTER;
  *value = VARIANT_FALSE;
  IPropertiesPtr properties;
  HRESULT hr = properties.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL);
  // The answer was set to false beforehand, so a caller who gets this error code still finds a
  // defined value.
  if (FAILED(hr)) return hr;
  BSTR text;
  hr = properties->getAttributeByPath("thumbnail", attribute, &text);
  if (FAILED(hr)) return hr;
  *value = text == "true" ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

}  // namespace

HRESULT CThumbnailService::get_name(BSTR* value) {
  if (!value) return E_POINTER;
  *value = "Thumbnail Service";
  return S_OK;
}

HRESULT CThumbnailService::get_description(BSTR* value) {
  if (!value) return E_POINTER;
  *value = "Creates thumbnail images of your documents.";
  return S_OK;
}

HRESULT CThumbnailService::get_enabled(VARIANT_BOOL* value) { return userSetting("enabled", value); }

HRESULT CThumbnailService::get_paused(VARIANT_BOOL* value) { return userSetting("paused", value); }
