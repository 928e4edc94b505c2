// qorPimSession: the PIM session server, a local COM server whose one class
// is single-use: every session object lives in a process of its own.
//   qorPimSession [-RegServer | -UnregServer | -Embedding]
// It serves only while the tray program runs, at idle priority, and ends
// about two seconds after its object is released.
#include "pimsession/outlooksession.h"
#include "platform/win/registry.h"
#include "runtime/sessionserver.h"

namespace {

CExeModule _Monitor("Global\\QOR_Lumora pim shutdown event");
CComModule _Module;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_OutlookSession, COutlookSession)
END_OBJECT_MAP()

const char kMapiApps[] = "SOFTWARE\\Microsoft\\Windows Messaging Subsystem\\MSMapiApps";
const char kClient[] = "Microsoft Outlook";

// The program's entries among the mail layer's client programs: one named
// by its path (the full path: there are no short names) and one by its file
// name. Removal takes the two values and leaves the keys.
void registerMapiApps(bool registering) {
  const std::string names[] = {_Module.modulePath(), "qorPimSession.exe"};
  HKEY key = nullptr;
  if (registering) {
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMapiApps, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
      return;
    for (const std::string& name : names)
      RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(kClient),
                     DWORD(sizeof kClient));
  } else {
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMapiApps, 0, KEY_WRITE, &key) != ERROR_SUCCESS) return;
    for (const std::string& name : names) RegDeleteValueW(key, name.c_str());
  }
  RegCloseKey(key);
}

}  // namespace

int main(int argc, char** argv) {
  return QOR::runSessionServer(_Module, _Monitor, ObjectMap, &LIBID_QORPimSession, argc, argv,
                               registerMapiApps);
}
