// The relays library module and its four exports.
#include "platform/com/module.h"
#include "platform/com/registration.h"
#include "relays/relay.h"

namespace {

// Stands before the object map and `initialized` because namespace-scope objects of one source are
// built in order of definition, and Init needs a constructed module.
CComModule _Module;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_WaitressRelay, CWaitressRelay)
OBJECT_ENTRY(CLSID_RetrieverRelay, CRetrieverRelay)
OBJECT_ENTRY(CLSID_DocumentActivityRelay, CDocumentActivityRelay)
END_OBJECT_MAP()

const HRESULT initialized [[maybe_unused]] = _Module.Init(ObjectMap, nullptr, &LIBID_QORRELAYSLib);

}  // namespace

COM_DLL_EXPORTS(_Module)
