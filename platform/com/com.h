// COM on Linux: the contract of platform/com.
//
// Stands in for <objbase.h>/<ocidl.h> (CoInitializeEx, CoCreateInstance,
// class objects and their registration, ProgIDs, OleRun, connection
// points, error info). Automation is in dispatch.h, smart pointers in
// ptr.h, the object and module implementation helpers in object.h and
// module.h, registration ("RegServer") in registration.h.
//
// Where objects live:
//  - the process's own class table (CoRegisterClassObject) is looked up
//    first; such objects are created in-process, without the bus;
//  - in-process servers are shared libraries registered under
//    CLSID\{...}\InprocServer32 with their path: loaded with dlopen (never
//    unloaded), entered through DllGetClassObject;
//  - local servers are programs on the D-Bus session bus. Program P owns
//    "com.brevimark.Lumora.P" (P = the file name of LocalServer32's path);
//    the bus starts it on the first creation. A class registered single-use
//    is started by the client itself, one process per object.
//  The wire form (object paths, the Dispatch and ClassFactory interfaces,
//  VARIANT as (qv)) is described in wire.h.
//
// Apartments: CoInitializeEx(COINIT_APARTMENTTHREADED) makes the calling
// thread a single-threaded apartment: objects created or handed out on it
// are called on it, from its message loop (the thread's GLib context) or
// while it waits for one of its own outgoing calls (then only COM calls are
// dispatched, no timers or other sources). Other threads, the worker pool
// and objects of free-threaded classes (CComMultiThreadModel) form the
// multithreaded apartment: the incoming calls one thread of another program
// makes into it run in their order on one thread of the apartment; the
// calls awaiting an answer that arrive while that thread's call waits for
// its own call out (one-way calls wait behind it), and those that come
// through the bus, run on a worker pool. A call that waits
// for anything else (a lock, an event) for a tenth of a second or more does
// not hold back those behind it, which go on in their order on another
// thread.
//
// Errors: functions return HRESULTs and never throw. A failed call through
// a proxy leaves its description in the thread's error info
// (ComGetErrorInfo); ComThrow turns both into a _com_error.
#pragma once

#include "platform/win/types.h"
#include "platform/win/unknwn.h"

#include <string>

// ---------------------------------------------------------------- IIDs
// The IID of an interface type: uuidof<IFoo>(). Interfaces declare theirs
// with COM_DECLARE_INTERFACE (generated headers do it for their types).
template <class I>
struct InterfaceTraits;

template <class I>
constexpr const IID& uuidof() {
  return InterfaceTraits<I>::iid;
}

#define COM_DECLARE_INTERFACE(I, iidConstant)      \
  template <>                                      \
  struct InterfaceTraits<I> {                      \
    static constexpr const IID& iid = iidConstant; \
  };

COM_DECLARE_INTERFACE(IUnknown, IID_IUnknown)
COM_DECLARE_INTERFACE(IDispatch, IID_IDispatch)

// ---------------------------------------------------------------- codes
constexpr HRESULT CO_E_NOTINITIALIZED = HRESULT(0x800401F0u);
constexpr HRESULT CO_E_DLLNOTFOUND = HRESULT(0x800401F8u);
constexpr HRESULT CO_E_ERRORINDLL = HRESULT(0x800401F9u);
constexpr HRESULT CO_E_OBJNOTCONNECTED = HRESULT(0x800401FDu);
constexpr HRESULT CO_E_SERVER_STOPPING = HRESULT(0x80080006u);
constexpr HRESULT RPC_E_CHANGED_MODE = HRESULT(0x80010106u);
constexpr HRESULT RPC_E_WRONG_THREAD = HRESULT(0x8001010Eu);
constexpr HRESULT RPC_S_SERVER_UNAVAILABLE = HRESULT(0x800706BAu);
constexpr HRESULT RPC_S_CALL_FAILED = HRESULT(0x800706BEu);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = HRESULT(0x80040202u);
constexpr HRESULT SELFREG_E_CLASS = HRESULT(0x80040201u);

// ---------------------------------------------------------------- contexts
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;  // 0x17

constexpr DWORD REGCLS_SINGLEUSE = 0;
constexpr DWORD REGCLS_MULTIPLEUSE = 1;
constexpr DWORD REGCLS_MULTI_SEPARATE = 2;
constexpr DWORD REGCLS_SUSPENDED = 4;

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

// ---------------------------------------------------------------- interfaces
struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};
inline constexpr IID IID_IClassFactory = makeGuid("00000001-0000-0000-C000-000000000046");
COM_DECLARE_INTERFACE(IClassFactory, IID_IClassFactory)

struct IConnectionPointContainer;

// One outgoing (event) interface of an object. Advise takes a reference on
// the sink; cookies are never 0.
struct IConnectionPoint : IUnknown {
  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
  virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
  virtual HRESULT Unadvise(DWORD cookie) = 0;

 protected:
  ~IConnectionPoint() = default;
};
inline constexpr IID IID_IConnectionPoint = makeGuid("B196B286-BAB4-101A-B69C-00AA00341D07");
COM_DECLARE_INTERFACE(IConnectionPoint, IID_IConnectionPoint)

// CONNECT_E_NOCONNECTION for an interface the object does not source. On a
// proxy, FindConnectionPoint always succeeds and Advise gives that error.
struct IConnectionPointContainer : IUnknown {
  virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};
inline constexpr IID IID_IConnectionPointContainer =
    makeGuid("B196B284-BAB4-101A-B69C-00AA00341D07");
COM_DECLARE_INTERFACE(IConnectionPointContainer, IID_IConnectionPointContainer)

// Marks an object that may be called on any thread: objects answering it
// (those of CComMultiThreadModel classes) are called in the MTA when called
// from another process.
struct IAgileObject : IUnknown {
 protected:
  ~IAgileObject() = default;
};
inline constexpr IID IID_IAgileObject = makeGuid("94EA2B94-E9CC-49E0-C0FF-EE64CA8F5B90");
COM_DECLARE_INTERFACE(IAgileObject, IID_IAgileObject)

// ---------------------------------------------------------------- apartments
// S_OK for the first initialisation of the thread, S_FALSE for a further
// one of the same kind, RPC_E_CHANGED_MODE when the thread already is of
// the other kind. Each success needs a CoUninitialize. A thread that never
// calls it is treated as part of the multithreaded apartment.
HRESULT CoInitializeEx(void* reserved, DWORD coInit);
HRESULT CoInitialize(void* reserved);
// The last CoUninitialize of a single-threaded apartment first runs the
// calls already queued for it (so calls in flight are answered), then
// disconnects the objects it handed out: later calls fail with
// RPC_E_DISCONNECTED.
void CoUninitialize();
// Cuts every other process's hold on the object: its export ends (calls
// fail with RPC_E_DISCONNECTED), its connections made for them are
// unadvised, and releases or calls still queued for it never touch it. An
// object whose owner decides its life calls this before it goes.
HRESULT CoDisconnectObject(IUnknown* object, DWORD reserved);

// ---------------------------------------------------------------- other threads
namespace com {
// What CoMarshalInterThreadInterfaceInStream carries: a reference to
// `object` (asked for `iid`) that any thread of this process may use. Calls
// through it from other threads run in the apartment of the calling thread
// (the object's), the caller waiting as for a call to another program
// (an STA caller serves its own COM calls meanwhile); interface values
// passed along become such references to their own apartment. Objects of
// the MTA, free-threaded objects and proxies come back as they are. Only
// described automation interfaces can be reached through a reference.
HRESULT marshalInterThread(REFIID iid, IUnknown* object, void** reference);
}  // namespace com

// ---------------------------------------------------------------- creation
// Looks in the process's class table, then (with CLSCTX_INPROC_SERVER) the
// InprocServer32 library, then (with CLSCTX_LOCAL_SERVER) the local server.
// REGDB_E_CLASSNOTREG when none is registered for the contexts asked for;
// CO_E_SERVER_EXEC_FAILURE when the server cannot be started or does not
// offer the class; CLASS_E_NOAGGREGATION for an outer object with a local
// server. A creation whose server vanished under it is tried once more.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         void** object);
// The class object itself (process table or in-process library only).
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID iid,
                         void** object);

// HKCR\<progid>\CLSID (or through CurVer), the ProgID matched without case.
// CO_E_CLASSSTRING when there is none.
HRESULT CLSIDFromProgID(const char* progId, CLSID* clsid);
// A braced CLSID text, or else a ProgID.
HRESULT CLSIDFromString(const char* text, CLSID* clsid);
HRESULT IIDFromString(const char* text, IID* iid);
// HKCR\CLSID\{clsid}\ProgID. REGDB_E_CLASSNOTREG when there is none.
HRESULT ProgIDFromCLSID(REFCLSID clsid, std::string* progId);
std::string StringFromCLSID(REFCLSID clsid);

// Puts an object into the running state: every object here runs once it
// exists, so this is S_OK for any object, E_INVALIDARG for null.
HRESULT OleRun(IUnknown* object);

// ---------------------------------------------------------------- class objects
// Offers `classObject` (an IClassFactory) for creations of `clsid`. With
// CLSCTX_LOCAL_SERVER it is exported on the bus at /classes/<C>, and the
// process takes its bus name "com.brevimark.Lumora.<program>" once a
// multiple-use class object is available (not suspended); a process started
// for a single-use class instead writes its unique bus name to the client.
// A REGCLS_SINGLEUSE class object serves one creation from another process.
// The class object is called in the registering thread's apartment.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD context, DWORD flags,
                              DWORD* cookie);
HRESULT CoRevokeClassObject(DWORD cookie);
// Suspend: no new creations from other processes; the process gives up its
// bus name (so the next creation starts a new server) and creations that
// were already on their way fail with CO_E_SERVER_STOPPING, which makes the
// client try once more. Calls on existing objects go on.
HRESULT CoSuspendClassObjects();
// Makes the class objects registered with REGCLS_SUSPENDED available.
HRESULT CoResumeClassObjects();

// The process's server lock: an ATL-less server's alternative to a module.
ULONG CoAddRefServerProcess();
ULONG CoReleaseServerProcess();

// ---------------------------------------------------------------- errors
// The calling thread's error info: set by an object before it returns a
// failure (ComReportError), by a proxy when a call failed in another
// process, and by _com_error-raising helpers. Reading takes it.
void ComSetErrorInfo(const std::string& description, const std::string& source = {});
bool ComGetErrorInfo(std::string* description, std::string* source = nullptr);
void ComClearErrorInfo();

// Sets the thread's error info and returns hr, for a method's return
// statement (AtlReportError).
HRESULT ComReportError(HRESULT hr, const std::string& description,
                       const std::string& source = {});
// Throws _com_error(hr) with the thread's error info (taken), or with the
// system's text for hr when there is none.
[[noreturn]] void ComThrow(HRESULT hr);
// ComThrow when hr failed.
inline void ComCheck(HRESULT hr) {
  if (FAILED(hr)) ComThrow(hr);
}
// In a catch block at a COM boundary: the HRESULT for the exception being
// handled (a _com_error's own code and description, E_FAIL with the text of
// any other exception), with its description left in the error info.
HRESULT ComResultOfCurrentException();
