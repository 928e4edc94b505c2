#include "indexsvc/qorLumoraSvc/neighbours.h"

#include <vector>

namespace {

CComPtr<IDispatch> create(REFCLSID clsid) {
  CComPtr<IDispatch> object;
  HRESULT hr = object.CoCreateInstance(clsid, nullptr, CLSCTX_ALL);
  if (FAILED(hr)) ComThrow(hr);
  return object;
}

// The out value of a one-result member: its retval, or else its only
// [out] parameter.
_variant_t call(IDispatch* object, const char* member, std::vector<VARIANT> args) {
  VARIANT result;
  std::vector<VARIANT> byref;
  HRESULT hr = com::InvokeByName(object, member, DISPATCH_METHOD, args, &result, &byref);
  if (FAILED(hr)) ComThrow(hr);
  if (result.vt != VT_EMPTY) return _variant_t(result);
  if (byref.size() == 1) return _variant_t(byref.front());
  _com_issue_errorex(DISP_E_TYPEMISMATCH, std::string(member) + " gave no value.");
}

}  // namespace

CMimeTypesClient::CMimeTypesClient() : object_(create(CLSID_MimeTypes)) {}

std::string CMimeTypesClient::getMimeType(const std::string& extension) {
  return _bstr_t(call(object_, "getMimeType", {_variant_t(extension)}));
}

bool isThumbnailable(const std::string& path) {
  CComPtr<IDispatch> accessor = create(CLSID_ThumbnailMonitorAccessor);
  return int32_t(call(accessor, "isThumbnailable", {_variant_t(path)})) != 0;
}
