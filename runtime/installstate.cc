// Whether the installation has been configured.
#include "platform/com/com.h"
#include "platform/com/dispatch.h"
#include "platform/com/ptr.h"
#include "runtime/registrykey.h"

#include <vector>

namespace {
// The indexing service's installation settings object.
constexpr CLSID kSystemPropertiesClass = makeGuid("34389F07-2F6D-4D4B-B477-5F73A1C3A2BE");
}  // namespace

// Asks the settings object first, and the product key only when that reports no user. An object
// that cannot be created or a failed call answers false without trying the key.
bool isConfigured() {
  try {
    CComPtr<IUnknown> settings;
    if (FAILED(settings.CoCreateInstance(kSystemPropertiesClass, nullptr, CLSCTX_ALL))) return false;
    std::vector<VARIANT> args(2);
    args[0].vt = VT_BSTR;
    args[0].bstrVal = "/*/user";
    args[1] = vtMissing;
    VARIANT user;
    if (FAILED(com::InvokeByName(settings.p, "getXPath", DISPATCH_METHOD, args, &user))) return false;
    // VT_ERROR with DISP_E_PARAMNOTFOUND is COM's mark for an omitted value; a result of another
    // kind counts as configured.
    if (!(user.vt == VT_ERROR && user.scode == DISP_E_PARAMNOTFOUND)) return true;
    return registrykey_detail::productKeySaysConfigured();
  } catch (const _com_error&) {
    return false;
  }
}
