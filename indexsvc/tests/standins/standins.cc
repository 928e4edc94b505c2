// The stand-in servers (an in-process library):
//  - MimeTypes.getMimeType: "txt" text/plain, "jpg" image/jpeg, "png"
//    image/png, any other extension application/octet-stream; "fail" fails
//    with E_FAIL; "slow" answers text/plain once the file named by
//    $SVC_STANDIN_RELEASE exists (at most 60 s later), and first creates
//    that name + ".entered" so a test knows the look-up is under way. Each
//    look-up appends its extension and a newline to the file named by
//    $SVC_STANDIN_MIME_CALLS.
//  - ThumbnailMonitorAccessor.isThumbnailable: 1 for ".jpg" and ".png"
//    files, 0 for others; a path holding "thumbfail" fails with E_FAIL.
//    Each call appends its path and a newline to the file named by
//    $SVC_STANDIN_THUMBNAIL_CALLS.
//    Each accessor appends "+" to the file named by $SVC_STANDIN_ACCESSORS
//    when it is made and "-" when it is released.
#include "indexsvc/tests/standins/standins.h"
#include "platform/com/module.h"
#include "platform/com/registration.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void waitForRelease() {
  const char* release = std::getenv("SVC_STANDIN_RELEASE");
  if (!release) return;
  const std::string entered = std::string(release) + ".entered";
  if (FILE* marker = std::fopen(entered.c_str(), "w")) std::fclose(marker);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::access(release, F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Appends `text` to the file named by the environment variable, if set.
void note(const char* variable, const std::string& text) {
  const char* path = std::getenv(variable);
  if (!path) return;
  if (FILE* file = std::fopen(path, "a")) {
    std::fputs(text.c_str(), file);
    std::fclose(file);
  }
}

void noteAccessor(const char* mark) { note("SVC_STANDIN_ACCESSORS", mark); }

}  // namespace

class CMimeTypesStandIn : public CComObjectRootEx<CComMultiThreadModel>,
                          public CComCoClass<CMimeTypesStandIn, &CLSID_MimeTypes>,
                          public IDispatchImpl<IMimeTypesStandIn> {
 public:
  BEGIN_COM_MAP(CMimeTypesStandIn)
  COM_INTERFACE_ENTRY(IMimeTypesStandIn)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT getMimeType(BSTR fileExt, BSTR* mimeType) override {
    note("SVC_STANDIN_MIME_CALLS", std::string(fileExt) + "\n");
    const std::string ext = lower(fileExt);
    if (ext == "fail") return ComReportError(E_FAIL, "the MIME table failed on purpose");
    if (ext == "slow") {
      waitForRelease();
      *mimeType = "text/plain";
    } else if (ext == "txt") {
      *mimeType = "text/plain";
    } else if (ext == "jpg") {
      *mimeType = "image/jpeg";
    } else if (ext == "png") {
      *mimeType = "image/png";
    } else {
      *mimeType = "application/octet-stream";
    }
    return S_OK;
  }
};

class CThumbnailAccessorStandIn
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CThumbnailAccessorStandIn, &CLSID_ThumbnailMonitorAccessor>,
      public IDispatchImpl<IThumbnailAccessorStandIn> {
 public:
  BEGIN_COM_MAP(CThumbnailAccessorStandIn)
  COM_INTERFACE_ENTRY(IThumbnailAccessorStandIn)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT FinalConstruct() {
    noteAccessor("+");
    return S_OK;
  }
  void FinalRelease() { noteAccessor("-"); }

  HRESULT isThumbnailable(BSTR docpath, LONG* result) override {
    note("SVC_STANDIN_THUMBNAIL_CALLS", std::string(docpath) + "\n");
    if (docpath.find("thumbfail") != std::string::npos)
      return ComReportError(E_FAIL, "the thumbnail service failed on purpose");
    const std::string path = lower(docpath);
    *result = endsWith(path, ".jpg") || endsWith(path, ".png") ? 1 : 0;
    return S_OK;
  }
};

CComModule _Module;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_MimeTypes, CMimeTypesStandIn)
OBJECT_ENTRY(CLSID_ThumbnailMonitorAccessor, CThumbnailAccessorStandIn)
END_OBJECT_MAP()

namespace {
const HRESULT initialized [[maybe_unused]] =
    _Module.Init(ObjectMap, nullptr, &LIBID_SvcStandInsLib);
}

COM_DLL_EXPORTS(_Module)
