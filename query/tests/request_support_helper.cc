/*
 * Turns a plain Order into a request document and that into the SQL of the content index.
 * makeRequest starts from a fixed skeleton and appends catalogs, the parsed query tree and the
 * sort to the order element, each only if the Order asks for it. toSql runs the result through the
 * stylesheet, which is loaded once and shared by later calls. selectOf and declarationsOf go the
 * whole way from an Order on each call and read one part of the outcome.
 */
#include "request_support.h"

#include "query/cirequest.h"
#include "querylang/querylang.h"

#include <gtest/gtest.h>

namespace querytest {

const std::vector<std::string>& defaultFields() {
  static const std::vector<std::string> fields = {
      "id",    "summary",      "creation-time", "last-accessed-time", "last-modified-time",
      "title", "content-type", "url",           "subject",            "from",
      "to",    "num-attachments", "attachment-info", "catalog-type",  "message-size"};
  return fields;
}

MSXML2::IXMLDOMDocument2Ptr makeRequest(const Order& order) {
  MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument(true);
  doc->loadXML("<request><command name='Search'><order version='2'><fields/></order></command></request>");
  MSXML2::IXMLDOMNodePtr node = doc->selectSingleNode("/request/command/order");
  MSXML2::IXMLDOMNodePtr fields = doc->selectSingleNode("/request/command/order/fields");
  for (const std::string& name : order.fields.empty() ? defaultFields() : order.fields) {
    MSXML2::IXMLDOMElementPtr field = doc->createElement("field");
    field->setAttribute("name", _variant_t(name));
    fields->appendChild(field);
  }
  // With withCatalogs off the element is left out; an empty list with it on still gives a catalogs
  // element, only without children. Tests tell the two apart.
  if (order.withCatalogs) {
    MSXML2::IXMLDOMElementPtr catalogs = doc->createElement("catalogs");
    catalogs->setAttribute("enable", _variant_t(order.catalogsEnabled ? "yes" : "no"));
    for (const Catalog& c : order.catalogs) {
      MSXML2::IXMLDOMElementPtr catalog = doc->createElement("catalog");
      catalog->setAttribute("name", _variant_t(c.name));
      catalog->setAttribute("type", _variant_t(c.type));
      catalog->setAttribute("enable", _variant_t(c.enabled ? "yes" : "no"));
      catalogs->appendChild(catalog);
    }
    node->appendChild(catalogs);
  }
  if (!order.query.empty()) {
    CParseStatus status;
    MSXML2::IXMLDOMDocument2Ptr tree = parseQuery(status, order.query);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_TRUE(status.ok) << order.query;
    // The root is moved out of the parser's document; a text that yields no root leaves the order
    // without a query.
    if (MSXML2::IXMLDOMElementPtr root = tree->get_documentElement()) node->appendChild(root);
  }
  if (!order.sortField.empty()) {
    MSXML2::IXMLDOMElementPtr sort = doc->createElement("sort");
    sort->setAttribute("field", _variant_t(order.sortField));
    sort->setAttribute("order", _variant_t(order.sortOrder));
    node->appendChild(sort);
  }
  return doc;
}

MSXML2::IXMLDOMDocument2Ptr toSql(const MSXML2::IXMLDOMDocument2Ptr& request) {
  // Runs on the first call only. The extension functions the stylesheet uses must be registered
  // before a transform calls them.
  static MSXML2::IXMLDOMDocument2Ptr stylesheet = [] {
    qorquery::registerRequestFunctions();
    return qorquery::loadStylesheet(qorquery::stylesheetText());
  }();
  MSXML2::IXMLDOMDocument2Ptr sql = MSXML2::createDOMDocument(false);
  request->transformNodeToObject(stylesheet, sql);
  return sql;
}

std::string selectOf(const Order& order) {
  return toSql(makeRequest(order))->selectSingleNode("/sql/query")->get_text();
}

std::vector<std::string> declarationsOf(const Order& order) {
  std::vector<std::string> out;
  MSXML2::IXMLDOMNodeListPtr fields = toSql(makeRequest(order))->selectNodes("/sql/fields/field");
  for (long i = 0; i < fields->get_length(); ++i) out.push_back(fields->get_item(i)->get_text());
  return out;
}

}  // namespace querytest
