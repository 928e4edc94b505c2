#include "query/cirequest.h"

#include <gio/gio.h>

#include <string>

// The library's compiled resources (query/CMakeLists.txt).
extern "C" GResource* lumora_resources_lumora_queryrunner_get_resource(void);

namespace qorquery {

std::string stylesheetText() {
  GBytes* bytes = g_resource_lookup_data(lumora_resources_lumora_queryrunner_get_resource(),
                                         "/com/brevimark/Lumora/res/libqorQuery.so/CIREQUEST.XSL",
                                         G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) _com_issue_errorex(E_FAIL, "The query stylesheet is missing from the library.");
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data ? data : "", size);
  g_bytes_unref(bytes);
  return text;
}

MSXML2::IXMLDOMDocument2Ptr loadStylesheet(const std::string& text) {
  MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument(false);
  if (doc->loadXML(text) != VARIANT_TRUE)
    _com_issue_errorex(E_FAIL, "The query stylesheet does not load: " + doc->get_parseError()->reason);
  doc->setProperty("SelectionNamespaces",
                   _variant_t("xmlns:xsl='http://www.w3.org/1999/XSL/Transform'"));
  return doc;
}

}  // namespace qorquery
