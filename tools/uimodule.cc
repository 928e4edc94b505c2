// The module of the tools' classes that show pages, pop-ups and menus, and
// the two exports libqortools.so looks up in it (it registers nothing itself).
#include "tools/uimodule.h"

#include "platform/com/module.h"
#include "platform/com/registration.h"
#include "platform/ui/shlobj.h"
#include "runtime/files.h"
#include "runtime/zipper.h"
#include "tools/contextmenuhelper.h"
#include "tools/cookie.h"
#include "tools/glyph.h"
#include "tools/qordialog.h"
#include "tools/qorpopup.h"
#include "tools/toolsmodule.h"

#include <memory>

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

// The menus' Send To writes its compressed folders with the system's zip
// writer, which the windowing layer does not have.
HRESULT compressForSendTo(const std::string& archive, const std::vector<std::string>& files) {
  std::unique_ptr<Zipper> zipper(createZipper());
  if (!zipper || !zipper->createArchive(archive)) return E_FAIL;
  for (const std::string& file : files)
    if (!zipper->addFile(file)) return E_FAIL;
  return zipper->completeArchive() ? S_OK : E_FAIL;
}
const bool compressorSet [[maybe_unused]] = (SetSendToCompressor(&compressForSendTo), true);

}  // namespace

namespace qortools {

std::string toolsLibraryPath() {
  return makePath(getDirectoryPath(uiModule.modulePath()), kResourceModule, "");
}

}  // namespace qortools

COM_DLL_CLASS_EXPORTS(uiModule)
