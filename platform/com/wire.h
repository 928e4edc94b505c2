// The COM wire form between programs on the D-Bus session bus.
//
// Bus names: program P owns "com.brevimark.Lumora.P".
// Class objects: /classes/<CLSID upper case, no braces, '-' -> '_'>,
//   interface com.brevimark.Lumora.ClassFactory:
//     CreateInstance(s iid) -> o        the new object, counted for the caller
// Objects: /objects/<n> (n never reused within a process),
//   interface com.brevimark.Lumora.Dispatch:
//     Invoke(s member, u flags, a(qv) args) -> ((qv) result, a(qv) byref)
//         member matched without case; flags DISPATCH_METHOD 1,
//         PROPERTYGET 2, PROPERTYPUT 4; args = the [in] and [in,out]
//         parameters in declaration order; result = the [out,retval] value
//         (VT_EMPTY when none); byref = every [out] and [in,out] parameter
//         in declaration order
//     QueryInterface(s iid) -> b
//     AddRef(), Release()                 references counted per caller
//     Advise(s iid, o sink) -> u          sink = an object of the caller
//     Unadvise(u cookie)
// VARIANT as (qv): VT_BSTR s, VT_I2 n, VT_I4/VT_INT i, VT_UI4/VT_UINT u,
//   VT_UI1 y, VT_I8 x, VT_R8/VT_DATE d, VT_BOOL b, VT_ERROR i,
//   VT_EMPTY/VT_NULL b false, VT_ARRAY|VT_UI1 ay, VT_ARRAY|VT_VARIANT a(qv),
//   VT_DISPATCH/VT_UNKNOWN (so) = owner's unique bus name and object path
//   (a null reference is ("", "/")). VT_R4 travels widened as VT_R8; other
//   types, and text that is not UTF-8 or holds a zero byte, are refused
//   (DISP_E_BADVARTYPE).
//   A reference that arrives is a proxy, or the receiver's own object.
//   Documents cross by value as their text (see ByValueMarshaller).
// Errors: the D-Bus error com.brevimark.Lumora.Error, text "0x%08X description".
// Calls carry no time-out. Events are one-way Invokes on the sink. A
// successful call's HRESULT arrives as S_OK (the reply has no place for
// S_FALSE and the like).
// Direct connections: every process that uses the layer also listens on a
// socket of its own in the runtime folder, and the layer's calls between
// two programs go there, not through the bus. Interface
// com.brevimark.Lumora.Direct:
//   Address() -> s          at "/" on the bus: the socket's D-Bus address
//   Hello(s uniqueName)     one-way, the first message on a connection: the
//                           caller's unique bus name, believed when the bus
//                           says that name is the peer's process
// Then the same messages as on the bus (objects, class objects, errors).
// A peer of another user is refused, and so is a connection beyond what
// the process takes at once (a quarter of its descriptor limit) or when it
// has no descriptor left: closed at once, so its caller fails at once. A
// connection that has not said Hello within a few seconds is closed. A caller keeps one connection per
// thread and server process; when a connection closes, the calls waiting
// on it fail with RPC_S_SERVER_UNAVAILABLE and the server's objects held
// through it are dead; the server drops a client's references when its
// last connection closes and the client has left the bus. A server still
// answers the same calls on its bus connection.
#pragma once

#include "platform/com/com.h"
#include "platform/com/ptr.h"

#include <string>
#include <vector>

typedef struct _GVariant GVariant;

namespace com {

inline constexpr const char kBusNamePrefix[] = "com.brevimark.Lumora.";
inline constexpr const char kClassFactoryInterface[] = "com.brevimark.Lumora.ClassFactory";
inline constexpr const char kDispatchInterface[] = "com.brevimark.Lumora.Dispatch";
inline constexpr const char kErrorName[] = "com.brevimark.Lumora.Error";
inline constexpr const char kDirectInterface[] = "com.brevimark.Lumora.Direct";

// "/classes/71F906C4_4E32_11D5_B692_0050DA713C12".
std::string classObjectPath(REFCLSID clsid);
// "com.brevimark.Lumora.<program>" for a program path or file name;
// characters a bus name cannot hold become '_'.
std::string busNameForProgram(const std::string& programPath);
// "0x%08X description".
std::string errorText(HRESULT hr, const std::string& description);
// Parses errorText's form; false when the text is not of that form.
bool parseErrorText(const std::string& text, HRESULT* hr, std::string* description);

// Where a proxy's object lives: its owner's unique bus name and path. False
// for objects of this process.
bool objectLocation(IUnknown* object, std::string* owner, std::string* path);
// This process's unique bus name; empty while it has not used the bus.
std::string uniqueBusName();
// Whether this process has connected to the session bus.
bool busConnected();

// A VARIANT in the wire's (qv) form, carried to another process of this
// user by other means than a Dispatch call (the browser layer's messages
// between a view and its page), which takes it up with variantFromWire.
// Object references are exported for `receiver` (its unique bus name) as
// for an argument of a call to it; `lingering` keeps the references of
// third parties' objects that the receiver has yet to take up: hold them
// until it has answered. Connects to the bus when needed.
HRESULT variantToWire(const VARIANT& value, const std::string& receiver, GVariant** out,
                      std::vector<CComPtr<IUnknown>>* lingering);
// Connects this process to the session bus when it has not yet; its
// unique bus name.
HRESULT connectBus(std::string* uniqueName);
// Takes up a value that `sender` (its unique bus name) made with
// variantToWire.
HRESULT variantFromWire(GVariant* value, const std::string& sender, VARIANT* out);
// A call out that cannot be made while its callee waits on us.
inline constexpr HRESULT RPC_E_CANTCALLOUT_ININPUTSYNCCALL = HRESULT(0x8001010Du);
// Whether this thread is serving a call from `busName` (a unique bus name)
// whose caller waits for the answer: that caller answers nothing more until
// it has it.
bool servingCallFrom(const std::string& busName);

}  // namespace com
