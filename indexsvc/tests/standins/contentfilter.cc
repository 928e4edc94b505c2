// A filter as the system's own filters behave for the index: for files
// named "*.lum" it gives the text of the file and marks the document with
// the system's content type (property 3 of the system's property set,
// "text/x-lumora-test"), so that the service's index queries list it. Files
// named "*.hang" never finish filtering (the catalog then stalls).
#include "platform/com/module.h"
#include "platform/com/object.h"
#include "platform/index/chunkfilter.h"
#include "platform/index/filterreg.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

inline constexpr CLSID CLSID_LumFilter = makeGuid("5B0E2C4A-9F61-4D2B-8E3A-1C7D9A40B6E2");
inline constexpr CLSID CLSID_LumHandler = makeGuid("C3A91F07-2D84-4B6E-A5F0-7E12D8B94C31");
inline constexpr CLSID CLSID_HangFilter = makeGuid("E4D0B6A2-3C18-4F5E-9A27-6B81C0D3F954");
inline constexpr CLSID CLSID_HangHandler = makeGuid("0F7C3E91-A2B4-4D68-8E15-C9A7B3D2E4F6");
inline constexpr GUID kLumoraPropertySet = makeGuid("AA69B8CB-2620-4097-81F9-1CC3D0E15C2C");

class CLumFilter : public CComObjectRootEx<CComMultiThreadModel>,
                   public CComCoClass<CLumFilter, &CLSID_LumFilter>,
                   public ci::ChunkFilter {
 public:
  DECLARE_NOT_AGGREGATABLE(CLumFilter)
  BEGIN_COM_MAP(CLumFilter)
  COM_INTERFACE_ENTRY(IFilter)
  COM_INTERFACE_ENTRY(IPersistFile)
  END_COM_MAP()
  HRESULT GetClassID(CLSID* id) override {
    *id = CLSID_LumFilter;
    return S_OK;
  }

 protected:
  HRESULT prepare(const std::string& path) override {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    addContents(text.str());
    addValue(kLumoraPropertySet, 3, "text/x-lumora-test");
    return S_OK;
  }
};

class CHangFilter : public CComObjectRootEx<CComMultiThreadModel>,
                    public CComCoClass<CHangFilter, &CLSID_HangFilter>,
                    public ci::ChunkFilter {
 public:
  DECLARE_NOT_AGGREGATABLE(CHangFilter)
  BEGIN_COM_MAP(CHangFilter)
  COM_INTERFACE_ENTRY(IFilter)
  COM_INTERFACE_ENTRY(IPersistFile)
  END_COM_MAP()
  HRESULT GetClassID(CLSID* id) override {
    *id = CLSID_HangFilter;
    return S_OK;
  }
  SCODE GetChunk(STAT_CHUNK*) override {
    for (;;) pause();
  }

 protected:
  HRESULT prepare(const std::string&) override { return S_OK; }
};

CComModule g_module;

BEGIN_OBJECT_MAP(g_objects)
OBJECT_ENTRY(CLSID_LumFilter, CLumFilter)
OBJECT_ENTRY(CLSID_HangFilter, CHangFilter)
END_OBJECT_MAP()

const bool g_initialised [[maybe_unused]] = (g_module.Init(g_objects), true);

std::vector<ci::FilterRegistration> registrations() {
  return {{CLSID_LumFilter, "Lumora test content", CLSID_LumHandler, "Lumora test handler",
           {".lum"}},
          {CLSID_HangFilter, "Lumora test hang", CLSID_HangHandler, "Lumora hang handler",
           {".hang"}}};
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid,
                                                                            REFIID iid,
                                                                            void** object) {
  return g_module.GetClassObject(clsid, iid, object);
}
extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return S_FALSE; }
extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  return ci::registerFilters(registrations(), g_module.modulePath());
}
extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  return ci::unregisterFilters(registrations());
}
