// The tools library module and its four exports.
#include "tools/toolsmodule.h"

#include "platform/com/registration.h"
#include "tools/base64.h"
#include "tools/contextmenuhelper.h"
#include "tools/cookie.h"
#include "tools/crossdomainhelper.h"
#include "tools/fileversion.h"
#include "tools/glyph.h"
#include "tools/hashstorage.h"
#include "tools/mailadmin.h"
#include "tools/mimetypes.h"
#include "tools/pimadmin.h"
#include "tools/qordialog.h"
#include "tools/qorpopup.h"
#include "tools/queryparser.h"
#include "tools/timeutility.h"

#include <gio/gio.h>

CToolsModule _Module;

namespace {

// Only the classes this library implements; the type library also
// describes Download, which the retrieval cache serves.
BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_Base64, CBase64)
OBJECT_ENTRY(CLSID_MimeTypes, CMimeTypes)
OBJECT_ENTRY(CLSID_Cookie, CCookie)
OBJECT_ENTRY(CLSID_CrossDomainHelper, CCrossDomainHelper)
OBJECT_ENTRY(CLSID_HashStorage, CHashStorage)
OBJECT_ENTRY(CLSID_MailAdmin, CMailAdmin)
OBJECT_ENTRY(CLSID_FileVersion, CFileVersion)
OBJECT_ENTRY(CLSID_QueryParser, CQueryParser)
OBJECT_ENTRY(CLSID_TimeUtility, CTimeUtility)
OBJECT_ENTRY(CLSID_PimAdmin, CPimAdmin)
OBJECT_ENTRY(CLSID_ContextMenuHelper, CContextMenuHelper)
OBJECT_ENTRY(CLSID_Glyph, CGlyph)
OBJECT_ENTRY(CLSID_QORDialog, CQORDialog)
OBJECT_ENTRY(CLSID_QORPopup, CQORPopup)
OBJECT_ENTRY(CLSID_QORPopup2, CQORPopup2)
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

COM_DLL_EXPORTS(_Module)
