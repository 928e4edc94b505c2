// DocTypeManager: the class behind the administration program's filter
// settings page. Per file extension it chooses the persistent handler, the
// simple filter plug-in, the XML filter and the thumbnailer, lists the
// extensions and the filters as XML, and restores the defaults. Every call
// works on the registry; the class keeps no state.
//
// Writes below HKEY_LOCAL_MACHINE go through `regWrite`, in the shape of
// the indexing service's IIndexerAccessor::regWrite: the name is a path
// below HKEY_LOCAL_MACHINE whose last part is the value name (empty: the
// default value); the key is created when missing; a text is written as
// REG_SZ; the missing value deletes the named value, or with an empty
// value name the key and all its subkeys.
#pragma once

#include "filters/qordoctypes.h"
#include "platform/com/object.h"

#include <string>

namespace qorfilters {

inline constexpr const char kSimpleFiltersKey[] = "SOFTWARE\\QOR\\Lumora\\Filters\\ISimpleFileFilter";
inline constexpr const char kSimpleAdapterKey[] =
    "SOFTWARE\\QOR\\Lumora\\Filters\\SimpleFileFilterAdapter";
inline constexpr const char kXmlFiltersKey[] = "SOFTWARE\\QOR\\Lumora\\Filters\\XMLFilter";
inline constexpr const char kXmlProxyFilterKey[] = "SOFTWARE\\QOR\\Lumora\\Filters\\XMLProxyFilter";
inline constexpr const char kInternalThumbnailer[] = "Internal Thumbnailer";

// Throws _com_error with the Win32 error of a failing write.
void regWrite(const std::string& name, const VARIANT& value);

// DocTypeManager::SetFilter, for callers inside the library.
HRESULT setExtensionFilter(const std::string& extension, const std::string& guid);
// Whether `extension` (with or without its dot) names an extension and no
// other registry key: not empty, no "\", no NUL. The setters answer
// E_INVALIDARG otherwise.
bool isExtensionName(const std::string& extension);

class CDocTypeManager : public CComObjectRootEx<CComSingleThreadModel>,
                        public CComCoClass<CDocTypeManager, &CLSID_DocTypeManager>,
                        public IDispatchImpl<ILumoraDocTypeManager> {
 public:
  BEGIN_COM_MAP(CDocTypeManager)
    COM_INTERFACE_ENTRY(ILumoraDocTypeManager)
    COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT SetFilter(BSTR extension, BSTR guid) override;
  HRESULT GetFilter(BSTR extension, BSTR* guid) override;
  HRESULT EnumExtensions(BSTR* extensionsXml) override;
  HRESULT EnumFilters(BSTR* filtersXml) override;
  HRESULT EnumSimpleFilters(BSTR* simpleFiltersXml) override;
  HRESULT EnumXmlFilters(BSTR* xmlFiltersXml) override;
  HRESULT GetISimpleFilterGuid(BSTR extension, BSTR* guid) override;
  HRESULT SetISimpleFilter(BSTR extension, BSTR simpleGuid) override;
  HRESULT GetXMLFilterName(BSTR extension, BSTR* name) override;
  HRESULT SetXMLFilter(BSTR extension, BSTR name) override;
  HRESULT GetThumbnailer(BSTR extension, BSTR* thumbnailer) override;
  HRESULT SetThumbnailer(BSTR extension, BSTR thumbnailer) override;
  HRESULT RestoreDefaults() override;
};

}  // namespace qorfilters
