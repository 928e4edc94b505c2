// The web site of the server application: created, found, started,
// stopped and deleted through the directory objects of the web service.
#include "setupaid/setupaid.h"

#include "platform/adsi/adsi.h"
#include "platform/com/enumvariant.h"
#include "platform/com/ptr.h"
#include "setupaid/helpers.h"

#include <string>
#include <vector>

namespace {

template <class I>
CComPtr<I> bindAs(const std::string& path) {
  CComPtr<I> object;
  if (FAILED(ADsGetObject(path.c_str(), uuidof<I>(), reinterpret_cast<void**>(&object.p))))
    return nullptr;
  return object;
}

// Asks an object for another interface. A null object is accepted and gives null back, so a caller
// may pass on the result of a failed step and test once afterwards.
template <class I>
CComPtr<I> as(IUnknown* object) {
  CComPtr<I> wanted;
  if (!object || FAILED(object->QueryInterface(uuidof<I>(), reinterpret_cast<void**>(&wanted.p))))
    return nullptr;
  return wanted;
}

// Wraps text as a BSTR variant, the form in which Put is given string properties here.
VARIANT text(const std::string& value) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = value;
  return v;
}

}  // namespace

namespace setupaid {

// The new site's ADsPath, or "" when none was made.
std::string createWebServer(const std::string& comment, int32_t port, const std::string& path) {
  CComPtr<IADsContainer> service = bindAs<IADsContainer>(adsi::kW3svcPath);
  if (!service) return {};
  // Sites are named by number, and the first number that GetObject cannot find is tried. With
  // sites 1 and 2 present, both lookups succeed and Create is called for "3". After 1000 taken
  // numbers the result is "".
  for (int n = 1; n <= 1000; ++n) {
    const std::string name = std::to_string(n);
    CComPtr<IUnknown> existing;
    if (SUCCEEDED(service->GetObject("IIsWebServer", name, &existing.p))) continue;
    CComPtr<IUnknown> created;
    const HRESULT hr = service->Create("IIsWebServer", name, &created.p);
    // Another installer took the number between the look and the take.
    if (hr == HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)) continue;
    // The cast stands before the test of hr because it accepts a null object. After a failed
    // Create it gives null, and the next line returns for either reason.
    CComPtr<IADs> site = as<IADs>(created);
    if (FAILED(hr) || !site) return {};
    CComPtr<IADsContainer> siteContainer = as<IADsContainer>(created);
    CComPtr<IUnknown> rootObject;
    CComPtr<IADs> root;
    BSTR sitePath;
    // The order matters: Put changes the property cache and SetInfo writes it, so the site is
    // stored before its ROOT directory is created below it. Port 8080 gives the binding ":8080:",
    // with the address before and the host name after left empty. The first step that fails ends
    // the chain and leads to the Delete below.
    if (SUCCEEDED(site->Put("ServerComment", text(comment))) &&
        SUCCEEDED(site->Put("ServerBindings", text(":" + std::to_string(port) + ":"))) &&
        SUCCEEDED(site->SetInfo()) && siteContainer &&
        SUCCEEDED(siteContainer->Create("IIsWebVirtualDir", "ROOT", &rootObject.p)) &&
        (root = as<IADs>(rootObject)) && SUCCEEDED(root->Put("Path", text(path))) &&
        SUCCEEDED(root->SetInfo()) && SUCCEEDED(site->get_ADsPath(&sitePath)))
      return sitePath;
    // A refused value leaves no half-made site holding the number.
    service->Delete("IIsWebServer", name);
    return {};
  }
  return {};
}

// The web sites in enumeration order; what was found before a failure.
std::vector<CComPtr<IADs>> enumerateWebServers() {
  std::vector<CComPtr<IADs>> sites;
  CComPtr<IADsContainer> service = bindAs<IADsContainer>(adsi::kW3svcPath);
  if (!service) return sites;
  CComPtr<IUnknown> items;
  if (FAILED(service->get__NewEnum(&items.p))) return sites;
  CComPtr<IEnumVARIANT> walk = as<IEnumVARIANT>(items);
  if (!walk) return sites;
  for (;;) {
    VARIANT item;
    ULONG fetched = 0;
    // Next answers S_FALSE at the end of the list, so anything but S_OK with one item ends the
    // walk.
    if (walk->Next(1, &item, &fetched) != S_OK || fetched != 1) break;
    // An IDispatch pointer is also an IUnknown pointer, so both variant types can be read through
    // punkVal. Any other type becomes null and ends the walk.
    CComPtr<IADs> object = as<IADs>(item.vt == VT_UNKNOWN || item.vt == VT_DISPATCH ? item.punkVal
                                                                                    : nullptr);
    if (!object) break;
    BSTR className;
    if (FAILED(object->get_Class(&className))) break;
    // Children of other classes are stepped over and the walk goes on, unlike an object whose
    // class cannot be read.
    if (className == "IIsWebServer") sites.push_back(object);
  }
  return sites;
}

}  // namespace setupaid

extern "C" {

// The answer rests on whether the web service's directory object can be bound. Exceptions are
// turned into 0 because they must not cross the C interface.
int32_t IsIIsInstalled(void) {
  try {
    // Declared before the COM pointers of the block, so that it is destroyed after them.
    CComInitializer com;
    return bindAs<IADs>(adsi::kW3svcPath) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// Returns 1 as soon as the site exists. The buffer is filled only when the application on the
// site's root was also created and its settings stored, so a caller must not read the path from
// the return value alone.
int32_t CreateZRSWebServer(const char* comment, int32_t port, const char* path, char* buffer,
                           int32_t size) {
  try {
    CComInitializer com;
    const std::string site =
        setupaid::createWebServer(comment ? comment : "", port, path ? path : "");
    if (site.empty()) return 0;
    // The site stands even when its application cannot be made.
    if (CComPtr<IISApp> application = bindAs<IISApp>(site + "/ROOT")) {
      if (SUCCEEDED(application->AppCreate(VARIANT_FALSE))) {
        VARIANT yes;
        yes.vt = VT_I2;
        // -1 is Automation's value for true (all bits set), passed here as a 2-byte integer.
        yes.iVal = -1;
        if (SUCCEEDED(application->Put("AppFriendlyName", text("ZRS Application"))) &&
            SUCCEEDED(application->Put("AccessScript", yes)) && SUCCEEDED(application->SetInfo()))
          setupaid::copyOutputText(site, buffer, size);
      }
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

int32_t GetWebServer(int32_t port, char* buffer, int32_t size) {
  try {
    CComInitializer com;
    const std::string wanted = ":" + std::to_string(port) + ":";
    for (const CComPtr<IADs>& site : setupaid::enumerateWebServers()) {
      VARIANT bindings;
      // A site without bindings is passed over.
      if (FAILED(site->Get("ServerBindings", &bindings))) continue;
      // The type, the array pointer and the element count are tested in this order before the
      // first element is read as text.
      if (bindings.vt != (VT_ARRAY | VT_VARIANT) || !bindings.parray ||
          bindings.parray->variants.empty() || bindings.parray->variants[0].vt != VT_BSTR)
        continue;
      if (bindings.parray->variants[0].bstrVal.find(wanted) == std::string::npos) continue;
      BSTR path;
      // A matching site whose path cannot be read does not end the search; the next site may still
      // answer.
      if (FAILED(site->get_ADsPath(&path))) continue;
      setupaid::copyOutputText(path, buffer, size);
      return 1;
    }
    return 0;
  } catch (...) {
    return 0;
  }
}

int32_t StartWebServer(const char* path) {
  try {
    CComInitializer com;
    CComPtr<IADsServiceOperations> site = bindAs<IADsServiceOperations>(path ? path : "");
    // 1 means that the path was bound to a service object and that Start reported success; a null
    // pointer never reaches the call.
    return site && SUCCEEDED(site->Start()) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int32_t StopWebServer(const char* path) {
  try {
    CComInitializer com;
    CComPtr<IADsServiceOperations> site = bindAs<IADsServiceOperations>(path ? path : "");
    return site && SUCCEEDED(site->Stop()) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int32_t DeleteADsPath(const char* path) {
  try {
    CComInitializer com;
    // The directory deletes a child through its container, so the object is bound first to learn
    // its parent, class and name.
    CComPtr<IADs> object = bindAs<IADs>(path ? path : "");
    if (!object) return 0;
    BSTR parentPath, className, name;
    if (FAILED(object->get_Parent(&parentPath)) || FAILED(object->get_Class(&className)) ||
        FAILED(object->get_Name(&name)))
      return 0;
    CComPtr<IADsContainer> parent = bindAs<IADsContainer>(parentPath);
    // Drops this function's own reference to the object before its parent is asked to delete it.
    object.Release();
    return parent && SUCCEEDED(parent->Delete(className, name)) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int32_t GetADsGUID(const char* path, char* buffer, int32_t size) {
  try {
    CComInitializer com;
    CComPtr<IADs> object = bindAs<IADs>(path ? path : "");
    if (!object) return 0;
    BSTR guid;
    // The return value tells that the object exists. A GUID that cannot be read still gives 1 and
    // leaves the buffer untouched.
    if (SUCCEEDED(object->get_GUID(&guid))) setupaid::copyOutputText(guid, buffer, size);
    return 1;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
