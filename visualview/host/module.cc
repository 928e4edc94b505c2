// The library's COM entry points. It serves no class: registration writes
// its (empty) type library and its application identifier.
#include "platform/com/module.h"
#include "platform/com/registration.h"
#include "platform/win/registry.h"
#include "visualview/qorLumoraQ.h"

namespace {

// Declared ahead of g_initialised, whose initialiser calls Init on it: variables of one file are
// initialised in the order they are declared.
CComModule g_module;

BEGIN_OBJECT_MAP(g_objects)
END_OBJECT_MAP()

const HRESULT g_initialised [[maybe_unused]] = g_module.Init(g_objects, nullptr, &LIBID_qorLumoraQLib);

constexpr char kAppIdName[] = "qorLumoraQ";
constexpr char kAppIdKey[] = "AppID\\qorLumoraQ.DLL";

// Creates the key if it is missing, else opens it, and writes one string value; a null name sets
// the key's default value. The size counts the closing zero, as REG_SZ expects.
LSTATUS setText(const std::string& path, const char* name, const std::string& text) {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  status = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), DWORD(text.size() + 1));
  RegCloseKey(key);
  return status;
}

std::string appIdText() { return guidToString(*TypeLib_qorLumoraQLib.appId); }

}  // namespace

COM_DLL_CLASS_EXPORTS(g_module)

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  HRESULT hr = com::registerTypeLibrary(TypeLib_qorLumoraQLib, g_module.modulePath());
  if (FAILED(hr)) return hr;
  LSTATUS status = setText("AppID\\" + appIdText(), nullptr, kAppIdName);
  // The two entries refer to each other: identifier to name above, name to identifier here.
  if (status == ERROR_SUCCESS) status = setText(kAppIdKey, "AppID", appIdText());
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(DWORD(status));
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  // The results of the deletions are ignored, so keys already gone do not fail the call; only the
  // type library's result is returned.
  SHDeleteKeyW(HKEY_CLASSES_ROOT, kAppIdKey);
  SHDeleteKeyW(HKEY_CLASSES_ROOT, ("AppID\\" + appIdText()).c_str());
  return com::unregisterTypeLibrary(TypeLib_qorLumoraQLib);
}
