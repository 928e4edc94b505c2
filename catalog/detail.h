// Helpers shared by the catalog library's sources; not part of its face.
#pragma once

#include "platform/com/com.h"
#include "platform/com/ptr.h"
#include "platform/win/types.h"

#include <string>

namespace catalog_detail {

// The registry path of the content index below HKEY_LOCAL_MACHINE, with
// its trailing backslash, and of one catalog.
inline constexpr char kIndexerBase[] = "System\\CurrentControlSet\\Control\\ContentIndex\\";
std::string catalogBase(const std::string& name);  // "...\Catalogs\<name>\"

// A catalog name as a registry key name: E_INVALIDARG for an empty name or
// one holding '\', which would address another key.
void checkCatalogKeyName(const std::string& name);

// The indexing service's IndexerAccessor::regWrite(name, value), on an
// object made for this one call. Failures throw _com_error.
void regWrite(const std::string& name, const VARIANT& value);

// Converts a qualified attribute text ("-1", "4294967295", "42") to the
// 32-bit value regWrite sends as VT_UI4; DISP_E_TYPEMISMATCH otherwise.
VARIANT dwordOf(const std::string& text);

// The wrapped interface of an IDispatch handed out by the index (released).
template <class I>
_com_ptr_t<I> as(IDispatch* object) {
  I* raw = nullptr;
  HRESULT hr = object ? object->QueryInterface(uuidof<I>(), reinterpret_cast<void**>(&raw))
                      : E_POINTER;
  if (object) object->Release();
  ComCheck(hr);
  _com_ptr_t<I> typed;
  typed.Attach(raw);
  return typed;
}

}  // namespace catalog_detail
