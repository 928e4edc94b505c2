// libindexadmin.so: the in-process server of the administration objects.
#include "platform/com/module.h"
#include "platform/com/registration.h"
#include "platform/index/indexadmin/admin.h"

namespace {

CComModule g_module;

BEGIN_OBJECT_MAP(g_objects)
OBJECT_ENTRY(CLSID_AdminIndexServer, indexadmin::CAdminIndexServer)
END_OBJECT_MAP()

const HRESULT g_initialised [[maybe_unused]] =
    g_module.Init(g_objects, nullptr, &LIBID_IndexAdminLib);

}  // namespace

COM_DLL_EXPORTS(g_module)
