/*
 * Brings up the services around the whole test run and supplies the search requests and folder
 * paths that tests ask for. A static initializer registers the environment with GoogleTest, which
 * then calls its hooks: settings are written, services started and, at the end, stopped. The
 * request is assembled node by node in a DOM document, and the folder functions share one helper
 * that asks the settings object.
 */
#include "session.h"

#include "platform/com/com.h"
#include "platform/com/testing/sessionenv.h"
#include "querylang/querylang.h"
#include "settings/qorproperties.h"

#include <gtest/gtest.h>

namespace {

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("viewer-querybar", kWithBus) {}

 protected:
  void prepareFolders() override { querybartest::writeSettings(root()); }
  void setUpSession() override {
    std::string err;
    ASSERT_TRUE(querybartest::startServices(LUMORA_BUILD_DIR, &err)) << err;
  }
  void tearDownSession() override { querybartest::stopServices(); }
};

// Registration has to happen before RUN_ALL_TESTS, which static initialization ensures. GoogleTest
// takes ownership of the object and deletes it, so nothing here may.
const auto* const session [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(new Session);

}  // namespace

namespace querybartest {

// The whole query text becomes a single hit-list term: "red fox" gives one term "red fox", while
// the parsed tree carries the query's structure.
MSXML2::IXMLDOMDocument2Ptr makeRequest(const std::string& query) {
  MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument(true);
  doc->setProperty("SelectionLanguage", "XPath");
  doc->loadXML("<request><command name='Search'><order version='2'><fields/></order></command></request>");
  MSXML2::IXMLDOMNodePtr order = doc->selectSingleNode("/request/command/order");
  MSXML2::IXMLDOMNodePtr fields = doc->selectSingleNode("/request/command/order/fields");
  for (const char* name : {"id", "summary", "creation-time", "title", "content-type", "url", "subject", "from", "to",
                           "catalog-type", "message-size"}) {
    MSXML2::IXMLDOMElementPtr field = doc->createElement("field");
    field->setAttribute("name", _variant_t(name));
    fields->appendChild(field);
  }
  MSXML2::IXMLDOMElementPtr catalogs = doc->createElement("catalogs");
  catalogs->setAttribute("enable", _variant_t("yes"));
  MSXML2::IXMLDOMElementPtr catalog = doc->createElement("catalog");
  catalog->setAttribute("name", _variant_t(kLocalCatalog));
  catalog->setAttribute("type", _variant_t("local"));
  catalog->setAttribute("enable", _variant_t("yes"));
  catalogs->appendChild(catalog);
  order->appendChild(catalogs);
  CParseStatus status;
  MSXML2::IXMLDOMDocument2Ptr tree = parseQuery(status, query);
  EXPECT_TRUE(status.ok) << query;
  // A failed parse is reported above without stopping the function. If the tree has no root
  // element, the order simply goes without a query node.
  if (MSXML2::IXMLDOMElementPtr root = tree->get_documentElement()) order->appendChild(root);
  MSXML2::IXMLDOMElementPtr hitList = doc->createElement("hit-list");
  MSXML2::IXMLDOMElementPtr term = doc->createElement("term");
  term->put_text(query);
  hitList->appendChild(term);
  order->appendChild(hitList);
  MSXML2::IXMLDOMElementPtr sort = doc->createElement("sort");
  sort->setAttribute("field", _variant_t("creation-time"));
  sort->setAttribute("order", _variant_t("descending"));
  order->appendChild(sort);
  return doc;
}

namespace {

// The getter comes in as a member pointer, so both folders share the creation of the settings
// object and the check of both results.
std::string userFolder(HRESULT (IProperties::*get)(BSTR*)) {
  IPropertiesPtr settings;
  ComCheck(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
  BSTR folder;
  ComCheck(((*settings).*get)(&folder));
  return folder;
}

}  // namespace

std::string userEmailFolder() { return userFolder(&IProperties::getUserEmailPath); }

std::string userFeedsFolder() { return userFolder(&IProperties::getUserFeedsPath); }

}  // namespace querybartest
