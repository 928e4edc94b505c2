// The library's exports: class objects and registration.
#include "platform/com/registration.h"
#include "platform/index/cifilters/cifilters.h"
#include "platform/index/filterreg.h"
#include "platform/win/folders.h"

using namespace cifilters;

namespace {

// Must stay above g_initialised: objects in one source file are constructed in order of
// definition, and that initialiser calls Init on this module.
CComModule g_module;

BEGIN_OBJECT_MAP(g_objects)
OBJECT_ENTRY(CLSID_TextFilter, CTextFilter)
OBJECT_ENTRY(CLSID_HtmlFilter, CHtmlFilter)
OBJECT_ENTRY(CLSID_MailFilter, CMailFilter)
OBJECT_ENTRY(CLSID_NullFilter, CNullFilter)
END_OBJECT_MAP()

const bool g_initialised [[maybe_unused]] = (g_module.Init(g_objects), true);

// One table serves both DllRegisterServer and DllUnregisterServer, so what is removed matches what
// was added. A new filter needs an entry here and one in the object map. The null filter lists no
// extensions.
std::vector<ci::FilterRegistration> registrations() {
  return {
      {CLSID_TextFilter, "Plain Text Filter", CLSID_TextPersistentHandler,
       "Plain Text persistent handler", {".txt", ".text", ".log", ".csv", ".ini"}},
      {CLSID_HtmlFilter, "HTML Filter", CLSID_HtmlPersistentHandler, "HTML persistent handler",
       {".htm", ".html"}},
      {CLSID_MailFilter, "Internet Mail Filter", CLSID_MailPersistentHandler,
       "Internet Mail persistent handler", {".eml"}},
      {CLSID_NullFilter, "Null Filter", CLSID_NullPersistentHandler, "Null persistent handler",
       {}},
  };
}

}  // namespace

COM_DLL_CLASS_EXPORTS(g_module)

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  // Building the table allocates and may throw. Callers of this C export expect an HRESULT, so an
  // exception ends here as E_FAIL.
  try {
    return ci::registerFilters(registrations(), g_module.modulePath());
  } catch (...) {
    return E_FAIL;
  }
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  try {
    return ci::unregisterFilters(registrations());
  } catch (...) {
    return E_FAIL;
  }
}
