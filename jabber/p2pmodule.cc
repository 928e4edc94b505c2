// The module of libqorp2p.so and its four exports.
#include "jabber/handlers.h"
#include "jabber/jabber.h"
#include "platform/com/module.h"
#include "platform/com/registration.h"

namespace {

CComModule p2pModule;

// Each entry ties a class ID to the class created for it; the table must stand before the Init
// call below, which takes it.
BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_Jabber, CJabber)
OBJECT_ENTRY(CLSID_SubscriptionHandler, CSubscriptionHandler)
OBJECT_ENTRY(CLSID_ConnectionHandler, CConnectionHandler)
END_OBJECT_MAP()

const HRESULT initialized [[maybe_unused]] = p2pModule.Init(ObjectMap, nullptr, &LIBID_QORP2PLib);

}  // namespace

COM_DLL_EXPORTS(p2pModule)
