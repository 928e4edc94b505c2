// The PDF filter (libpdffilt.so): each page's text as contents, the
// document's title as the summary information title. A library of its own,
// so that only a filter host that meets a PDF loads poppler.
#include "platform/com/registration.h"
#include "platform/index/cifilters/cifilters.h"
#include "platform/index/common.h"
#include "platform/index/filterreg.h"

#include <poppler.h>

namespace {

using cifilters::FilterObject;

inline constexpr CLSID CLSID_PdfFilter = makeGuid("91335C85-BD44-425E-A0F1-3316A4C3DDFA");
inline constexpr CLSID CLSID_PdfPersistentHandler = makeGuid("CBBF6F34-5F83-46B2-9759-A21CFA354A28");

// The text kept of one document: as much as a plain text file gives.
constexpr size_t kMaxText = 32u << 20;

class CPdfFilter : public FilterObject<CPdfFilter, &CLSID_PdfFilter> {
 protected:
  HRESULT prepare(const std::string& path) override {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    PopplerDocument* document = uri ? poppler_document_new_from_file(uri, nullptr, &error) : nullptr;
    g_free(uri);
    if (!document) {
      // A locked document cannot be read without its password; anything
      // else is no readable PDF.
      const HRESULT hr = error && g_error_matches(error, POPPLER_ERROR, POPPLER_ERROR_ENCRYPTED)
                             ? E_ACCESSDENIED
                             : FILTER_E_UNKNOWNFORMAT;
      if (error) g_error_free(error);
      return hr;
    }
    if (gchar* title = poppler_document_get_title(document)) {
      const std::string text = ci::repairUtf8(title);
      if (!text.empty()) addValue(FMTID_SummaryInformation, PIDSI_TITLE, text);
      g_free(title);
    }
    size_t total = 0;
    const int pages = poppler_document_get_n_pages(document);
    for (int i = 0; i < pages; ++i) {
      PopplerPage* page = poppler_document_get_page(document, i);
      if (!page) continue;
      gchar* text = poppler_page_get_text(page);
      g_object_unref(page);
      if (!text) continue;
      std::string utf8 = ci::repairUtf8(text);
      g_free(text);
      if (total + utf8.size() > kMaxText) {
        cutShort();
        break;
      }
      total += utf8.size();
      if (!utf8.empty()) addContents(utf8);
    }
    g_object_unref(document);
    return S_OK;
  }
};

CComModule g_module;

BEGIN_OBJECT_MAP(g_objects)
OBJECT_ENTRY(CLSID_PdfFilter, CPdfFilter)
END_OBJECT_MAP()

const bool g_initialised [[maybe_unused]] = (g_module.Init(g_objects), true);

std::vector<ci::FilterRegistration> registrations() {
  return {{CLSID_PdfFilter, "PDF Filter", CLSID_PdfPersistentHandler, "PDF persistent handler", {".pdf"}}};
}

}  // namespace

COM_DLL_CLASS_EXPORTS(g_module)

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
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
