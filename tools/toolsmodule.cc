// The tools library module and its four exports.
#include "tools/toolsmodule.h"

#include "platform/com/registration.h"
#include "platform/win/lazylibrary.h"
#include "runtime/files.h"
#include "tools/base64.h"
#include "tools/crossdomainhelper.h"
#include "tools/fileversion.h"
#include "tools/hashstorage.h"
#include "tools/mailadmin.h"
#include "tools/mimetypes.h"
#include "tools/pimadmin.h"
#include "tools/queryparser.h"
#include "tools/timeutility.h"
#include "tools/uimodule.h"

#include <gio/gio.h>

#include <atomic>

CToolsModule _Module;

namespace {

// The module of the classes that show pages, pop-ups and menus, opened at
// the first of them and kept for the life of the process (their objects
// and windows may outlive any caller's hold on them).
struct UiModule {
  explicit UiModule(const std::string& path) : library(path.c_str()) {
    library.bind(getClassObject, "DllGetClassObject");
    library.bind(canUnloadNow, "DllCanUnloadNow");
  }
  LazyLibrary library;
  HRESULT (*getClassObject)(REFCLSID, REFIID, void**) = nullptr;
  HRESULT (*canUnloadNow)() = nullptr;
};

std::atomic<UiModule*> openedUiModule{nullptr};

UiModule& uiModule() {
  static UiModule* const module = [] {
    auto* opened =
        new UiModule(makePath(getDirectoryPath(_Module.getModulePath()), qortools::kUiModule, ""));
    openedUiModule.store(opened);
    return opened;
  }();
  return *module;
}

HRESULT createInUiModule(REFCLSID clsid, IUnknown* outer, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  UiModule& ui = uiModule();
  if (!ui.library.loaded()) return ComReportError(CO_E_ERRORINDLL, ui.library.failure());
  CComPtr<IClassFactory> factory;
  HRESULT hr = ui.getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  return factory->CreateInstance(outer, iid, object);
}

// A class of the table whose objects the module makes.
template <const CLSID* clsid>
struct CUiClass {
  static HRESULT _CreateInstance(IUnknown* outer, REFIID iid, void** object) {
    return createInUiModule(*clsid, outer, iid, object);
  }
};

// Every class the library serves, those of the module among them; the type
// library also describes Download, which the retrieval cache serves.
BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_Base64, CBase64)
OBJECT_ENTRY(CLSID_MimeTypes, CMimeTypes)
OBJECT_ENTRY(CLSID_Cookie, CUiClass<&CLSID_Cookie>)
OBJECT_ENTRY(CLSID_CrossDomainHelper, CCrossDomainHelper)
OBJECT_ENTRY(CLSID_HashStorage, CHashStorage)
OBJECT_ENTRY(CLSID_MailAdmin, CMailAdmin)
OBJECT_ENTRY(CLSID_FileVersion, CFileVersion)
OBJECT_ENTRY(CLSID_QueryParser, CQueryParser)
OBJECT_ENTRY(CLSID_TimeUtility, CTimeUtility)
OBJECT_ENTRY(CLSID_PimAdmin, CPimAdmin)
OBJECT_ENTRY(CLSID_ContextMenuHelper, CUiClass<&CLSID_ContextMenuHelper>)
OBJECT_ENTRY(CLSID_Glyph, CUiClass<&CLSID_Glyph>)
OBJECT_ENTRY(CLSID_QORDialog, CUiClass<&CLSID_QORDialog>)
OBJECT_ENTRY(CLSID_QORPopup, CUiClass<&CLSID_QORPopup>)
OBJECT_ENTRY(CLSID_QORPopup2, CUiClass<&CLSID_QORPopup2>)
END_OBJECT_MAP()

const HRESULT initialized [[maybe_unused]] = _Module.initLibrary();

}  // namespace

HRESULT CToolsModule::initLibrary() {
  HRESULT hr = Init(ObjectMap, nullptr, &LIBID_QORTOOLSLib);
  modulePath_ = modulePath();
  return hr;
}

namespace qortools {

std::optional<std::string> loadResource(const std::string& name) {
  std::string path = std::string("/com/brevimark/Lumora/res/") + kResourceModule + "/";
  for (char c : name) path += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data ? data : "", size);
  g_bytes_unref(bytes);
  return text;
}

}  // namespace qortools

namespace {

// The module's objects hold the module's locks, not this library's.
bool uiModuleUnloadable() {
  const UiModule* ui = openedUiModule.load();
  return !ui || !ui->canUnloadNow || ui->canUnloadNow() == S_OK;
}

}  // namespace

COM_DLL_CLASS_EXPORTS_IF(_Module, uiModuleUnloadable())
COM_DLL_REGISTRATION_EXPORTS(_Module)
