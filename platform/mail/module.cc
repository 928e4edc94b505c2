// The library's COM exports: the object model's application class, and the
// registration of the layer as the machine's mail, contacts and calendar
// client.
#include "platform/com/module.h"
#include "platform/com/registration.h"
#include "platform/mail/objectmodel.h"
#include "platform/win/registry.h"

namespace {

// Exports the library's COM entry points and writes the registry entries that make it a mail,
// contacts and calendar client. COM class registration goes through g_module, which is initialised
// with the object map while the library loads. DllRegisterServer registers the classes first and
// then writes the client keys with setText; DllUnregisterServer deletes those keys, clears
// defaults with removeDefault and unregisters the classes last.
CComModule g_module;

BEGIN_OBJECT_MAP(g_objects)
OBJECT_ENTRY(CLSID_Application, mapi::provider::om::CApplication)
END_OBJECT_MAP()

const HRESULT g_initialised [[maybe_unused]] = g_module.Init(g_objects, nullptr, &LIBID_Outlook);

// Serves as the subkey name, as the default value written on registration and as the text
// removeDefault compares with, so the three uses have to stay equal.
constexpr const char kClient[] = "Microsoft Outlook";
constexpr const char kOldClient[] = "Outlook Express";

// Creates the key if it is absent; an empty `name` sets the key's default value.
LSTATUS setText(HKEY root, const std::string& path, const char* name, const std::string& text) {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  // REG_SZ data counts its terminating null, hence size() + 1: "abc" is stored as 4 bytes.
  status = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          DWORD(text.size() + 1));
  RegCloseKey(key);
  return status;
}

// The default of a client category, removed only when it names this layer.
void removeDefault(const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  // A longer value makes the query fail with ERROR_MORE_DATA, so it counts as another client's
  // default and stays.
  char value[64] = {};
  DWORD size = sizeof value, type = 0;
  if (RegQueryValueExW(key, "", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
      type == REG_SZ && std::string(value) == kClient)
    RegDeleteValueW(key, "");
  RegCloseKey(key);
}

}  // namespace

COM_DLL_CLASS_EXPORTS(g_module)

// The mail client entries name this library as both clients' MAPI library;
// the contacts and calendar entries make it their default.
extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  HRESULT hr = g_module.RegisterServer(TRUE);
  if (FAILED(hr)) return hr;
  const std::string library = g_module.modulePath();
  const std::string mail = "Software\\Clients\\Mail";
  // From here the first failed write skips the later ones and its status becomes the result;
  // entries already written stay. Access denied, 5, is returned as 0x80070005.
  LSTATUS status = setText(HKEY_LOCAL_MACHINE, mail, "", kClient);
  if (status == ERROR_SUCCESS) status = setText(HKEY_LOCAL_MACHINE, mail + "\\" + kClient, "DLLPathEx", library);
  if (status == ERROR_SUCCESS) status = setText(HKEY_LOCAL_MACHINE, mail + "\\" + kClient, "DLLPath", library);
  if (status == ERROR_SUCCESS) status = setText(HKEY_LOCAL_MACHINE, mail + "\\" + kOldClient, "DLLPath", library);
  for (const char* category : {"Software\\Clients\\Contacts", "Software\\Clients\\Calendar"}) {
    if (status == ERROR_SUCCESS) status = setText(HKEY_LOCAL_MACHINE, category, "", kClient);
    if (status == ERROR_SUCCESS)
      status = setText(HKEY_LOCAL_MACHINE, std::string(category) + "\\" + kClient, "", kClient);
  }
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(DWORD(status));
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  for (const char* category : {"Software\\Clients\\Mail", "Software\\Clients\\Contacts", "Software\\Clients\\Calendar"}) {
    // The results of the deletions are ignored, so a key that is already gone does not keep the
    // COM classes from being unregistered.
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, (std::string(category) + "\\" + kClient).c_str());
    removeDefault(category);
  }
  SHDeleteKeyW(HKEY_LOCAL_MACHINE, (std::string("Software\\Clients\\Mail\\") + kOldClient).c_str());
  return g_module.UnregisterServer(TRUE);
}
