// The desktop application and file system objects' library and its four exports.
#include "platform/com/module.h"
#include "platform/com/registration.h"
#include "platform/ui/shellapp/filesystemobject.h"
#include "platform/ui/shellapp/shellapplication.h"

namespace {

CComModule _Module;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_ShellApplication, CShellApplication)
OBJECT_ENTRY(CLSID_FileSystemObject, CFileSystemObject)
END_OBJECT_MAP()

const HRESULT initialized [[maybe_unused]] = _Module.Init(ObjectMap, nullptr, &LIBID_LumoraShellAppLib);

}  // namespace

COM_DLL_EXPORTS(_Module)
