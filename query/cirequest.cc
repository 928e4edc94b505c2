#include "query/cirequest.h"

#include "runtime/files.h"

#include <gio/gio.h>

#include <string>

// The library's compiled resources (query/CMakeLists.txt).
extern "C" GResource* lumora_resources_lumora_queryrunner_get_resource(void);

namespace qorquery {

std::string stylesheetText() {
  // Named here so that the resources are linked (and registered) wherever
  // the runner is.
  lumora_resources_lumora_queryrunner_get_resource();
  std::string text = loadResourceText("libqorQuery.so", 23, "CIREQUEST.XSL");
  if (text.empty()) _com_issue_errorex(E_FAIL, "The query stylesheet is missing from the library.");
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
