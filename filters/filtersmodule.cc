// The filter library module, its class table and its four exports.
#include "filters/filtersmodule.h"

#include "filters/arcshadowfilter.h"
#include "filters/doctypemanager.h"
#include "filters/feeditemfilter.h"
#include "filters/mailitemfilter.h"
#include "filters/mp3filter.h"
#include "filters/nullfilefilter.h"
#include "filters/oggfilter.h"
#include "filters/pimitemfilter.h"
#include "filters/proxyfilter.h"
#include "filters/qorfilters.h"
#include "filters/registration.h"
#include "filters/savedstreamfilter.h"
#include "filters/simplefilteradapter.h"
#include "filters/urlfilter.h"
#include "filters/xmlfilter.h"
#include "filters/zipfilter.h"
#include "platform/com/registration.h"
#include "runtime/registrykey.h"

// Must stay defined above `initialized`: objects of one source file are constructed in the order
// of their definitions, and that initializer already calls initLibrary on this one.
CFiltersModule _Module;

namespace {

using namespace qorfilters;

// The class table: one line per class of the library.
BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_LumoraCISProxyFilter, CLumoraCISProxyFilter)
OBJECT_ENTRY(CLSID_XMLFilter, CXMLFilter)
OBJECT_ENTRY(CLSID_XMLProxyFilter, CXMLProxyFilter)
OBJECT_ENTRY(CLSID_SimpleFileFilterAdapter, CSimpleFileFilterAdapter)
OBJECT_ENTRY(CLSID_NullFileFilter, CNullFileFilter)
OBJECT_ENTRY(CLSID_DocTypeManager, CDocTypeManager)
OBJECT_ENTRY(CLSID_Mp3Filter, CMp3Filter)
OBJECT_ENTRY(CLSID_OggVorbisFilter, COggVorbisFilter)
OBJECT_ENTRY(CLSID_URLFilter, CURLFilter)
OBJECT_ENTRY(CLSID_QzsFilter, CQzsFilter)
OBJECT_ENTRY(CLSID_EmailFilter, CEmailFilter)
OBJECT_ENTRY(CLSID_PimFilter, CPimFilter)
OBJECT_ENTRY(CLSID_HttpItemFilter, CHttpItemFilter)
OBJECT_ENTRY(CLSID_FeedItemFilter, CFeedItemFilter)
OBJECT_ENTRY(CLSID_ArchiveFilter, CArchiveFilter)
OBJECT_ENTRY(CLSID_QzarcFilter, CQzarcFilter)
END_OBJECT_MAP()

const HRESULT initialized [[maybe_unused]] = _Module.initLibrary();

}  // namespace

// Runs while the library is being loaded, so the class table and path are set before an export can
// be called.
HRESULT CFiltersModule::initLibrary() {
  HRESULT hr = Init(ObjectMap, nullptr, nullptr);
  modulePath_ = modulePath();
  return hr;
}

std::set<GUID> CFiltersModule::classIds() const {
  std::set<GUID> ids;
  // The table ends with an entry whose clsid pointer is null. Without it the walk would run past
  // the array.
  for (const com::ObjectMapEntry* e = ObjectMap; e->clsid; ++e) ids.insert(*e->clsid);
  return ids;
}

COM_DLL_CLASS_EXPORTS(_Module)

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  // An exception must not leave an exported C function, so it becomes E_FAIL here.
  try {
    HRESULT hr = _Module.RegisterServer(TRUE);
    // The library's own entries are written only after the COM classes have been registered; a
    // failure there is returned as it is.
    if (FAILED(hr)) return hr;
    return registerLibrary(_Module.getModulePath(), _Module.classIds(), isConfigured());
  } catch (...) {
    return E_FAIL;
  }
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  try {
    // Same order as in registration: the COM classes first, then the library's own entries for the
    // same path and class ids.
    HRESULT hr = _Module.UnregisterServer(TRUE);
    if (FAILED(hr)) return hr;
    return unregisterLibrary(_Module.getModulePath(), _Module.classIds());
  } catch (...) {
    return E_FAIL;
  }
}
