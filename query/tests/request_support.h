// Order requests for the query runner's tests: the default stream's fields,
// chosen catalogs, a sort, and the query tree of a text parsed by the query
// language.
#pragma once

#include "platform/xml/msxml.h"

#include <string>
#include <vector>

namespace querytest {

struct Catalog {
  std::string name;
  std::string type = "local";
  bool enabled = true;
};

struct Order {
  std::vector<std::string> fields;  // empty: the default stream's fields
  std::vector<Catalog> catalogs;
  bool catalogsEnabled = true;
  bool withCatalogs = true;
  std::string query;                // parsed with parseQuery; empty: no tree
  std::string sortField = "creation-time";
  std::string sortOrder = "descending";
};

// The fields a default stream asks for.
const std::vector<std::string>& defaultFields();

MSXML2::IXMLDOMDocument2Ptr makeRequest(const Order& order);

// The CI query document of the request, made with the built stylesheet.
MSXML2::IXMLDOMDocument2Ptr toSql(const MSXML2::IXMLDOMDocument2Ptr& request);
// Its SELECT statement, and its declarations.
std::string selectOf(const Order& order);
std::vector<std::string> declarationsOf(const Order& order);

}  // namespace querytest
