/*
 * Builds the search request for a query text and reads requests back into a document stream.
 * buildSearchRequest fills a fixed template with the text and, where it parses, the query tree;
 * readRequest replaces the stream's hit terms and catalogs, then either its sort or its contact
 * filter. Both work on the order element of version 2, and the servers named in the template are
 * of the kind readRequest turns into status entries.
 */
#include "visualview/host/orderrequest.h"

#include "platform/com/com.h"
#include "querylang/querylang.h"

#include <stdexcept>

namespace {

// The query value here is a filler that buildSearchRequest overwrites. Its selectors depend on the
// names of these elements and on the order's version, so both must change together.
const char kSearchTemplate[] =
    "<request xmlns:msxsl=\"urn:schemas-microsoft-com:xslt\">"
    "<command name=\"Search\">"
    "<parameter name=\"range\" value=\"0,+50\"/>"
    "<parameter name=\"sort-field\" value=\"creation-time\"/>"
    "<parameter name=\"sort-order\" value=\"descending\"/>"
    "<parameter name=\"select-list\" value=\"id, vdksummary, summary, creation-time, source-device, title, "
    "owner, content-type, locked, locker, thumbnail, property-list, from, parts-files, url\"/>"
    "<parameter name=\"future-docs\" value=\"no\"/>"
    "<parameter name=\"query\" value=\"tootsie\"/>"
    "<parameter name=\"query-content\" value=\"yes\"/>"
    "<parameter name=\"query-title\" value=\"yes\"/>"
    "<parameter name=\"stream\" value=\"\"/>"
    "<parameter name=\"document-types\" value=\"\"/>"
    "<parameter name=\"date-constraint\" value=\"none\"/>"
    "<parameter name=\"date1\" value=\"none\"/>"
    "<parameter name=\"date2\" value=\"none\"/>"
    "<parameter name=\"return-doc-ops\" value=\"true\"/>"
    "<parameter name=\"return-thumbnails\" value=\"false\"/>"
    "<order version=\"2\">"
    "<fields>"
    "<field name=\"id\"/><field name=\"summary\"/><field name=\"creation-time\"/>"
    "<field name=\"last-accessed-time\"/><field name=\"last-modified-time\"/><field name=\"title\"/>"
    "<field name=\"content-type\"/><field name=\"url\"/><field name=\"subject\"/>"
    "<field name=\"num-attachments\"/><field name=\"attachment-info\"/><field name=\"message-size\"/>"
    "</fields>"
    "<sort field=\"creation-time\" order=\"descending\"/>"
    "</order>"
    "</command>"
    "<servers><name>My Computer</name><name>Production</name></servers>"
    "</request>";

constexpr const char* kOrder = "/request/command/order[@version = '2']";

// The attribute's text; std::runtime_error when the element lacks it.
std::string requiredAttribute(const MSXML2::IXMLDOMElementPtr& element, const char* name) {
  _variant_t value = element->getAttribute(name);
  // An absent attribute comes back as a variant that holds no string; an empty one is still a
  // string and passes.
  if (value.vt != VT_BSTR) throw std::runtime_error(std::string("Missing attribute ") + name);
  return value.bstrVal;
}

}  // namespace

std::string buildSearchRequest(const std::string& queryText) {
  CParseStatus status;
  MSXML2::IXMLDOMDocument2Ptr tree = parseQuery(status, queryText);
  MSXML2::IXMLDOMDocument2Ptr request = MSXML2::createDOMDocument(true);
  if (request->loadXML(kSearchTemplate) != VARIANT_TRUE) throw _com_error(E_FAIL);
  request->setProperty("SelectionLanguage", "XPath");
  MSXML2::IXMLDOMNodePtr value = request->selectSingleNode("*/command/parameter[@name = 'query']/@value");
  // Set before the tree is tried, so the request carries the text even when it does not parse or
  // the tree cannot be attached.
  value->put_text(queryText);
  if (status.ok && tree) {
    try {
      MSXML2::IXMLDOMNodePtr order = request->selectSingleNode("*/command/order[@version = '2']");
      MSXML2::IXMLDOMElementPtr root = tree->get_documentElement();
      if (order && root) order->appendChild(root);
    } catch (const _com_error&) {
      // The request then goes without a query tree.
    }
  }
  return request->get_xml();
}

CStatusEntryArray readRequest(const MSXML2::IXMLDOMDocument2Ptr& request, CDocumentStream& stream,
                              RequestRun run) {
  const bool strict = run == RequestRun::kQueryObject;
  request->setProperty("SelectionLanguage", "XPath");

  stream.hitTerms.clear();
  MSXML2::IXMLDOMNodeListPtr terms = request->selectNodes(std::string(kOrder) + "/hit-list/term");
  for (long i = 0; i < terms->get_length(); ++i) stream.hitTerms.push_back(terms->get_item(i)->get_text());

  stream.catalogs.deleteAll();
  MSXML2::IXMLDOMNodeListPtr catalogs = request->selectNodes(std::string(kOrder) + "/catalogs/catalog");
  for (long i = 0; i < catalogs->get_length(); ++i) {
    try {
      MSXML2::IXMLDOMElementPtr element = catalogs->get_item(i);
      // The entry joins the stream only after all four attributes were read. When one is missing,
      // the unique_ptr frees the entry, and the loop goes on with the next catalog or, for a query
      // object run, the exception leaves the method with the earlier catalogs already added.
      auto info = std::make_unique<CCatalogInfo>();
      info->name = requiredAttribute(element, "name");
      info->displayName = requiredAttribute(element, "display-name");
      info->description = requiredAttribute(element, "description");
      info->enabled = requiredAttribute(element, "enable") == "yes";
      stream.catalogs.add(info.release());
    } catch (...) {
      if (strict) throw;
    }
  }

  CStatusEntryArray servers;
  // Query object runs end in this branch: they return no status entries and leave the contact
  // filter as it was.
  if (strict) {
    MSXML2::IXMLDOMElementPtr sort = request->selectSingleNode(std::string(kOrder) + "/sort");
    if (!sort) throw std::runtime_error("The request has no sort");
    stream.sortField = requiredAttribute(sort, "field");
    stream.sortDescending = requiredAttribute(sort, "order") == "descending";
    return servers;
  }

  MSXML2::IXMLDOMNodeListPtr names = request->selectNodes("/request/servers/name");
  servers = CStatusEntryArray(static_cast<int>(names->get_length()));
  for (int i = 0; i < servers.count(); ++i) {
    servers.at(i) = CStatusEntry{names->get_item(i)->get_text(), "In Progress", "", -1};
  }

  stream.contactFilter.clear();
  try {
    // No crm element means an empty filter, and an enable other than "yes" gives a filter with
    // that one key.
    if (MSXML2::IXMLDOMElementPtr crm = request->selectSingleNode(std::string(kOrder) + "/crm")) {
      const std::string enable = requiredAttribute(crm, "enable");
      stream.contactFilter["enable"] = enable;
      if (enable == "yes") {
        MSXML2::IXMLDOMElementPtr contact = request->selectSingleNode(std::string(kOrder) + "/crm/contact");
        if (!contact) throw std::runtime_error("No contact");
        for (const char* key : {"full-name", "email", "company", "job-title"}) {
          stream.contactFilter[key] = requiredAttribute(contact, key);
        }
      }
    }
  } catch (...) {
    // A filter is kept whole or not at all: with full-name and email read but company missing, the
    // two are dropped along with enable, and the method still returns the servers.
    stream.contactFilter.clear();
  }
  return servers;
}
