// Filters that misbehave on purpose, for the content index's tests: one
// crashes its process, one hangs, one hands out garbage, one eats memory,
// one keeps memory it took, one waits until the test lets it go. Each is
// registered for an extension of its own.
#include "platform/com/module.h"
#include "platform/com/object.h"
#include "platform/index/chunkfilter.h"
#include "platform/index/filterreg.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

inline constexpr CLSID CLSID_CrashFilter = makeGuid("68AF999E-D644-4EA6-A1A1-BA578292A3A8");
inline constexpr CLSID CLSID_CrashHandler = makeGuid("96229009-6610-4D24-801E-8C6ECDD0BEA8");
inline constexpr CLSID CLSID_HangFilter = makeGuid("1E85374A-BF8E-48C8-AAFB-87101A1FAAAE");
inline constexpr CLSID CLSID_HangHandler = makeGuid("60FD0062-F4E9-4547-A6AA-86DD79AF2A34");
inline constexpr CLSID CLSID_GarbageFilter = makeGuid("D417B3C5-84E9-41E2-932D-479E9371FCC0");
inline constexpr CLSID CLSID_GarbageHandler = makeGuid("54B38340-C603-4EEC-AB53-75D20FE9B00B");
inline constexpr CLSID CLSID_HogFilter = makeGuid("926966E8-7E01-4C77-8776-1DB182E75DCE");
inline constexpr CLSID CLSID_HogHandler = makeGuid("B351A0F5-733F-4BDF-9328-94FDAC09ED54");
inline constexpr CLSID CLSID_KeepFilter = makeGuid("0B6F0D2E-5C7A-4E51-9A43-2C8D6E1F7A90");
inline constexpr CLSID CLSID_KeepHandler = makeGuid("7C2E9B41-3D85-4F06-B1A7-5E94C0D3A862");
inline constexpr CLSID CLSID_GateFilter = makeGuid("3F8A2C61-9B4E-4D17-8E25-61C0A7D4B9E3");
inline constexpr CLSID CLSID_GateHandler = makeGuid("A2D75E90-4C1B-4F38-9D06-E7B3158C2A4F");

template <class T, const CLSID* clsid>
class Base : public CComObjectRootEx<CComMultiThreadModel>,
             public CComCoClass<T, clsid>,
             public ci::ChunkFilter {
 public:
  DECLARE_NOT_AGGREGATABLE(T)
  BEGIN_COM_MAP(Base)
    COM_INTERFACE_ENTRY(IFilter)
    COM_INTERFACE_ENTRY(IPersistFile)
  END_COM_MAP()
  HRESULT GetClassID(CLSID* id) override {
    *id = *clsid;
    return S_OK;
  }
};

// Gives a first chunk, then dies in the middle of the document.
class CCrashFilter : public Base<CCrashFilter, &CLSID_CrashFilter> {
 protected:
  HRESULT prepare(const std::string&) override {
    addContents("before the crash");
    return S_OK;
  }

 public:
  SCODE GetText(ULONG* n, WCHAR* buffer) override {
    std::raise(SIGSEGV);
    return ChunkFilter::GetText(n, buffer);
  }
};

// Never returns from its first chunk.
class CHangFilter : public Base<CHangFilter, &CLSID_HangFilter> {
 protected:
  HRESULT prepare(const std::string&) override { return S_OK; }

 public:
  SCODE GetChunk(STAT_CHUNK*) override {
    for (;;) pause();
  }
};

// Chunks without end, each claiming more text than the buffer holds, text
// that is not UTF-8, value chunks with unknown types and null values.
class CGarbageFilter : public Base<CGarbageFilter, &CLSID_GarbageFilter> {
 protected:
  HRESULT prepare(const std::string&) override { return S_OK; }

 public:
  SCODE GetChunk(STAT_CHUNK* stat) override {
    ++n_;
    *stat = STAT_CHUNK{};
    stat->idChunk = n_;
    stat->flags = (n_ % 3 == 0) ? CHUNK_VALUE : CHUNK_TEXT;
    stat->attribute.guidPropSet = PSGUID_STORAGE;
    stat->attribute.psProperty.ulKind = PRSPEC_PROPID;
    stat->attribute.psProperty.propid = PID_STG_CONTENTS;
    return S_OK;
  }
  SCODE GetText(ULONG* n, WCHAR* buffer) override {
    static const char bytes[] = "garbage\xff\xfe\xc3 text ";
    ULONG len = sizeof bytes - 1;
    std::memcpy(buffer, bytes, std::min(len, *n));
    *n = *n + 1000;  // more than the buffer
    return FILTER_S_LAST_TEXT;
  }
  SCODE GetValue(PROPVARIANT** value) override {
    if (n_ % 2) {
      *value = nullptr;
      return S_OK;
    }
    auto* pv = static_cast<PROPVARIANT*>(CoTaskMemAlloc(sizeof(PROPVARIANT)));
    PropVariantInit(pv);
    pv->vt = 0x7777;
    *value = pv;
    return FILTER_S_LAST_VALUES;
  }

 private:
  ULONG n_ = 0;
};

// Takes address space until none is left, then fails the way a program
// without memory does.
class CHogFilter : public Base<CHogFilter, &CLSID_HogFilter> {
 protected:
  HRESULT prepare(const std::string&) override {
    std::vector<void*> blocks;
    for (;;) {
      void* p = std::malloc(64u << 20);
      if (!p) std::abort();
      blocks.push_back(p);
    }
  }
};

// Gives the id of its host process as the text "hostpid<pid>"; for a
// ".grow" file it first takes 64 MiB and keeps them for the host's life.
class CKeepFilter : public Base<CKeepFilter, &CLSID_KeepFilter> {
 protected:
  HRESULT prepare(const std::string& path) override {
    if (path.size() > 5 && path.compare(path.size() - 5, 5, ".grow") == 0) {
      static std::vector<void*> kept;
      const size_t n = 64u << 20;
      void* p = std::malloc(n);
      if (!p) return E_OUTOFMEMORY;
      std::memset(p, 1, n);
      kept.push_back(p);
    }
    addContents("hostpid" + std::to_string(getpid()));
    return S_OK;
  }
};

// Holds its document until the test lets it go: the file names a control
// folder, where the filter makes "entered" once it has read the file and
// then waits (two minutes at most) for "release" to appear.
class CGateFilter : public Base<CGateFilter, &CLSID_GateFilter> {
 protected:
  HRESULT prepare(const std::string& path) override {
    std::ifstream in(path);
    std::string control;
    std::getline(in, control);
    in.close();
    std::ofstream(control + "/entered").put('x');
    for (int i = 0; i < 6000 && access((control + "/release").c_str(), F_OK) != 0; ++i)
      usleep(20 * 1000);
    addContents("gatedtext");
    return S_OK;
  }
};

CComModule g_module;

BEGIN_OBJECT_MAP(g_objects)
OBJECT_ENTRY(CLSID_CrashFilter, CCrashFilter)
OBJECT_ENTRY(CLSID_HangFilter, CHangFilter)
OBJECT_ENTRY(CLSID_GarbageFilter, CGarbageFilter)
OBJECT_ENTRY(CLSID_HogFilter, CHogFilter)
OBJECT_ENTRY(CLSID_KeepFilter, CKeepFilter)
OBJECT_ENTRY(CLSID_GateFilter, CGateFilter)
END_OBJECT_MAP()

const bool g_initialised [[maybe_unused]] = (g_module.Init(g_objects), true);

std::vector<ci::FilterRegistration> registrations() {
  return {
      {CLSID_CrashFilter, "Crash", CLSID_CrashHandler, "Crash handler", {".crash"}},
      {CLSID_HangFilter, "Hang", CLSID_HangHandler, "Hang handler", {".hang"}},
      {CLSID_GarbageFilter, "Garbage", CLSID_GarbageHandler, "Garbage handler", {".garbage"}},
      {CLSID_HogFilter, "Hog", CLSID_HogHandler, "Hog handler", {".hog"}},
      {CLSID_KeepFilter, "Keep", CLSID_KeepHandler, "Keep handler", {".grow", ".stay"}},
      {CLSID_GateFilter, "Gate", CLSID_GateHandler, "Gate handler", {".gate"}},
  };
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
