// Another process for the administration tests: creates the class named
// on its command line (a class of the test program that hands out its
// administration object), drives the catalog named there through it,
// prints what it saw and leaves the catalog paused.
//   ciadmin_peer <CLSID> <catalog>
#include "platform/com/ptr.h"
#include "platform/index/indexadmin.h"

#include <cstdio>

namespace {

// Takes over the caller's reference: QueryInterface adds one for the result and Release drops the
// one passed in. A null object or a refused interface gives an empty pointer, which main reports
// as E_NOINTERFACE.
template <class I>
_com_ptr_t<I> as(IDispatch* object) {
  _com_ptr_t<I> typed;
  if (object) object->QueryInterface(uuidof<I>(), reinterpret_cast<void**>(&typed));
  if (object) object->Release();
  return typed;
}

int fail(const char* what, HRESULT hr) {
  std::printf("%s failed: 0x%08X\n", what, unsigned(hr));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Status 2 means unusable arguments, status 1 a failed call reported by fail().
  if (argc != 3) return 2;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  CLSID clsid;
  if (FAILED(CLSIDFromString(argv[1], &clsid))) return 2;
  _com_ptr_t<IAdminIndexServer> admin;
  // Asking for a local server alone keeps the object in another process, so the calls below cross
  // a process boundary.
  HRESULT hr = admin.CreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER);
  if (FAILED(hr)) return fail("CreateInstance", hr);
  VARIANT_BOOL running = VARIANT_FALSE;
  if (FAILED(hr = admin->IsRunning(&running))) return fail("IsRunning", hr);
  std::printf("running %d\n", running == VARIANT_TRUE ? 1 : 0);

  IDispatch* object = nullptr;
  if (FAILED(hr = admin->GetCatalogByName(argv[2], &object))) return fail("GetCatalogByName", hr);
  _com_ptr_t<ICatAdm> catalog = as<ICatAdm>(object);
  if (!catalog) return fail("ICatAdm", E_NOINTERFACE);
  std::string name, location;
  if (FAILED(hr = catalog->get_CatalogName(&name))) return fail("CatalogName", hr);
  if (FAILED(hr = catalog->get_CatalogLocation(&location))) return fail("CatalogLocation", hr);
  std::printf("catalog %s at %s\n", name.c_str(), location.c_str());
  LONG total = -1;
  if (FAILED(hr = catalog->get_TotalDocumentCount(&total))) return fail("TotalDocumentCount", hr);
  std::printf("total %ld\n", long(total));

  VARIANT_BOOL found = VARIANT_FALSE;
  if (FAILED(hr = catalog->FindFirstScope(&found))) return fail("FindFirstScope", hr);
  // GetScope hands out the scope the walk stands on; FindNextScope moves on and rewrites found,
  // which ends the loop. object can be reused because as() has already released it.
  while (found == VARIANT_TRUE) {
    if (FAILED(hr = catalog->GetScope(&object))) return fail("GetScope", hr);
    _com_ptr_t<IScopeAdm> scope = as<IScopeAdm>(object);
    if (!scope) return fail("IScopeAdm", E_NOINTERFACE);
    std::string path;
    if (FAILED(hr = scope->get_Path(&path))) return fail("Path", hr);
    std::printf("scope %s\n", path.c_str());
    if (FAILED(hr = catalog->FindNextScope(&found))) return fail("FindNextScope", hr);
  }
  VARIANT_BOOL isRunning = VARIANT_FALSE;
  if (FAILED(hr = catalog->IsCatalogRunning(&isRunning))) return fail("IsCatalogRunning", hr);
  // Printed before the pause below, so a catalog that was running shows R here although it is left
  // paused.
  std::printf("state %s\n", isRunning == VARIANT_TRUE ? "R" : "-");
  if (FAILED(hr = catalog->PauseCatalog())) return fail("PauseCatalog", hr);
  // The remaining interface pointers are dropped by hand, since their destructors would otherwise
  // run after CoUninitialize.
  catalog = nullptr;
  admin = nullptr;
  CoUninitialize();
  return 0;
}
