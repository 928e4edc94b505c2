// The query runner library's module and its four exports.
#include "platform/com/module.h"
#include "platform/com/registration.h"
#include "query/adotest.h"
#include "query/lumoraquery.h"

namespace {

CComModule _Module;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_LumoraQuery, CLumoraQuery)
OBJECT_ENTRY(CLSID_CADOTest, CCADOTest)
END_OBJECT_MAP()

const HRESULT initialized [[maybe_unused]] = _Module.Init(ObjectMap, nullptr, &LIBID_qorQueryLib);

}  // namespace

COM_DLL_EXPORTS(_Module)
