// The module of the tools' classes that show pages, pop-ups and menus, and
// the two exports libqortools.so looks up in it (it registers nothing itself).
#include "tools/uimodule.h"

#include "platform/com/module.h"
#include "platform/com/registration.h"
#include "runtime/files.h"
#include "tools/contextmenuhelper.h"
#include "tools/cookie.h"
#include "tools/glyph.h"
#include "tools/qordialog.h"
#include "tools/qorpopup.h"
#include "tools/toolsmodule.h"

namespace {

CComModule uiModule;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_Cookie, CCookie)
OBJECT_ENTRY(CLSID_ContextMenuHelper, CContextMenuHelper)
OBJECT_ENTRY(CLSID_Glyph, CGlyph)
OBJECT_ENTRY(CLSID_QORDialog, CQORDialog)
OBJECT_ENTRY(CLSID_QORPopup, CQORPopup)
OBJECT_ENTRY(CLSID_QORPopup2, CQORPopup2)
END_OBJECT_MAP()

const HRESULT initialized [[maybe_unused]] = uiModule.Init(ObjectMap, nullptr, &LIBID_QORTOOLSLib);

}  // namespace

namespace qortools {

std::string toolsLibraryPath() {
  return makePath(getDirectoryPath(uiModule.modulePath()), kResourceModule, "");
}

}  // namespace qortools

COM_DLL_CLASS_EXPORTS(uiModule)
