// Registration of servers: "RegServer" and "UnregServer" of programs,
// DllRegisterServer and DllUnregisterServer of libraries.
//
// Stands in for the registry scripts of ATL servers. Everything is written
// under HKEY_CLASSES_ROOT from a class's type library description:
//   <ProgID>                 = description, \CLSID = {clsid}
//   <version-independent>    = description, \CLSID, \CurVer = <ProgID>
//   CLSID\{clsid}            = description; ProgID, VersionIndependentProgID,
//                              Programmable, TypeLib = {libid}, value AppID
//   CLSID\{clsid}\LocalServer32 = "<program path>" (quoted), value
//                              SingleUse = 1 for a single-use class
//   CLSID\{clsid}\InprocServer32 = <library path>, value ThreadingModel
//   AppID\{appid} = <program name>; AppID\<program name> (or the library's
//                              appidkey), value AppID
//   TypeLib\{libid}\<major.minor> = help string, \0\linux = module path
// and, for a program, the D-Bus activation file
//   $XDG_DATA_HOME/dbus-1/services/com.brevimark.Lumora.<program>.service
//   ([D-BUS Service], Name=com.brevimark.Lumora.<program>,
//    Exec=<program path> -Embedding).
// Unregistration removes all of it; a ProgID that names another class now is
// left alone.
#pragma once

#include "platform/com/dispatch.h"

#include <string>

namespace com {

HRESULT registerClass(const CoClassInfo& info, const std::string& modulePath, bool localServer);
HRESULT unregisterClass(const CoClassInfo& info);
HRESULT registerTypeLibrary(const TypeLibInfo& lib, const std::string& modulePath);
HRESULT unregisterTypeLibrary(const TypeLibInfo& lib);
// Nothing when the library has no AppID.
HRESULT registerAppId(const TypeLibInfo& lib, const std::string& programPath);
HRESULT unregisterAppId(const TypeLibInfo& lib, const std::string& programPath);

std::string activationFilePath(const std::string& programPath);
HRESULT writeActivationFile(const std::string& programPath);
HRESULT removeActivationFile(const std::string& programPath);

}  // namespace com

// The exports by which a process makes a library's objects: the class
// objects of the module's map, and whether the library may be unloaded,
// which is when no object or lock of the module is held and `alsoUnloadable`
// (an expression) holds too, for a library whose objects live in part
// elsewhere.
#define COM_DLL_CLASS_EXPORTS_IF(module, alsoUnloadable)                               \
  extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(         \
      REFCLSID clsid, REFIID iid, void** object) {                                     \
    return (module).GetClassObject(clsid, iid, object);                                \
  }                                                                                    \
  extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {        \
    return (module).GetLockCount() == 0 && (alsoUnloadable) ? S_OK : S_FALSE;          \
  }
#define COM_DLL_CLASS_EXPORTS(module) COM_DLL_CLASS_EXPORTS_IF(module, true)

// The exports that write and remove the module's registrations; a library
// that registers more than its classes writes its own.
#define COM_DLL_REGISTRATION_EXPORTS(module)                                           \
  extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {      \
    return (module).RegisterServer(TRUE);                                              \
  }                                                                                    \
  extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {    \
    return (module).UnregisterServer(TRUE);                                            \
  }

// The four exports of an in-process server library, over its module.
#define COM_DLL_EXPORTS(module) \
  COM_DLL_CLASS_EXPORTS(module) \
  COM_DLL_REGISTRATION_EXPORTS(module)
