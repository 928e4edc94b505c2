/*
 * Answers the service family's COM calls for an index service and its catalog object almost
 * entirely from constants, without reaching an indexer. The one value that comes from outside is
 * the service's pause state, which get_paused fetches from the user settings on each call, so
 * nothing is cached between calls. Getters check the out pointer first and answer E_POINTER when
 * it is null; control calls accept and succeed without keeping anything.
 */
#include "indexsvc/qorLumoraSvc/indexservice.h"

#include "platform/com/enumvariant.h"

namespace {

// "true" exactly: any other text, or no attribute, is "not paused".
bool userSettingsSayPaused() {
  IPropertiesPtr properties;
  HRESULT hr = properties.CreateInstance(CLSID_Properties);
  if (FAILED(hr)) ComThrow(hr);
  BSTR paused;
  ComCheck(properties->getAttributeByPath("CIS", "paused", &paused));
  // The comparison is case-sensitive: "True" or "1" counts as not paused.
  return paused == "true";
}

}  // namespace

// ---------------------------------------------------------------- IndexService

HRESULT CIndexService::get_name(BSTR* value) {
  if (!value) return E_POINTER;
  *value = "Index Service";
  return S_OK;
}

HRESULT CIndexService::get_description(BSTR* value) {
  if (!value) return E_POINTER;
  *value = "Controls the Content and Meta-Data indexing function of Brevimark Lumora";
  return S_OK;
}

HRESULT CIndexService::get_enabled(VARIANT_BOOL* value) {
  if (!value) return E_POINTER;
  *value = VARIANT_TRUE;
  return S_OK;
}

HRESULT CIndexService::get_paused(VARIANT_BOOL* value) {
  if (!value) return E_POINTER;
  // ComThrow and ComCheck raise exceptions, which must not cross the COM boundary; they become the
  // HRESULT here, and value stays unwritten.
  try {
    *value = userSettingsSayPaused() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  } catch (...) {
    return ComResultOfCurrentException();
  }
}

// The argument is dropped, so a following get_paused still answers what the settings say.
HRESULT CIndexService::pause(VARIANT_BOOL) { return S_OK; }
HRESULT CIndexService::start() { return S_OK; }
HRESULT CIndexService::stop() { return S_OK; }
HRESULT CIndexService::updateFromSettings() { return S_OK; }

HRESULT CIndexService::get__NewEnum(IUnknown** value) {
  if (!value) return E_POINTER;
  *value = nullptr;
  IEnumVARIANT* enumerator = nullptr;
  HRESULT hr = com::createEnumVariant({}, &enumerator);
  // The result was nulled beforehand, so a failed creation hands the caller a null pointer.
  if (SUCCEEDED(hr)) *value = enumerator;
  return hr;
}

// The collection holds no catalog: every index is out of range.
HRESULT CIndexService::get_Item(LONG, VARIANT* value) {
  if (!value) return E_POINTER;
  return E_INVALIDARG;
}

HRESULT CIndexService::get_Count(LONG* value) {
  if (!value) return E_POINTER;
  *value = 0;
  return S_OK;
}

// ---------------------------------------------------------------- IndexCatalog

HRESULT CIndexCatalog::get_paused(VARIANT_BOOL* value) {
  if (!value) return E_POINTER;
  *value = VARIANT_FALSE;
  return S_OK;
}

HRESULT CIndexCatalog::pause(VARIANT_BOOL) { return S_OK; }
HRESULT CIndexCatalog::start() { return S_OK; }
HRESULT CIndexCatalog::stop() { return S_OK; }
HRESULT CIndexCatalog::updateFromSettings() { return S_OK; }
