/*
 * Wraps one XML document and reads or writes it through XPath. The attribute accessors go through
 * element(), which turns a missing element into an error, while parseQuery() walks the query
 * elements and caches what it finds in members. The query getters run parseQuery() again on each
 * call, so they follow edits made straight to the document. summarize() reaches the same name,
 * description and query text from a scan of the raw text, so its selection rules and
 * parseQuery()'s must change together. A document has to be in place before text is loaded or an
 * attribute is set.
 */
#include "viewer/search/lumorastream.h"

#include "runtime/identifiers.h"
#include "platform/xml/scan.h"

#include <vector>

namespace {

// The id element has no attributes yet, so reading a name before one is set throws. The "query"
// parameter is present with an empty value because setParameter() changes existing elements and
// does not create them.
const char kTemplate[] =
    "<stream><id/><manualstream/><request><command name=\"Search\"><parameter name=\"query\" "
    "value=\"\"/></command></request></stream>";

// An empty document as a stream's: XPath selection.
MSXML2::IXMLDOMDocument2Ptr newStreamDocument() {
  MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument(true);
  if (doc) doc->setProperty("SelectionLanguage", "XPath");
  return doc;
}

std::string parameterPath(const std::string& name) {
  return "/*/request/command[@name='Search']/parameter[@name='" + name + "']";
}

}  // namespace

// reset() has to come first: renewGuid() writes to the id element, and without a document it would
// throw E_POINTER.
CLumoraStream::CLumoraStream() {
  reset();
  renewGuid();
}

CLumoraStream::CLumoraStream(const std::string& xml) {
  // The text replaces the document whatever it holds (a text that does not
  // parse leaves it empty): the template is not parsed first.
  m_document = newStreamDocument();
  // If no document could be made, this throws CLumoraStreamException, whereas the default
  // constructor fails with a plain _com_error.
  setXML(xml);
}

// fromWizard is copied by hand because the XML text does not carry it. The cached query and sort
// members start empty here and are filled by the next parseQuery().
CLumoraStream::CLumoraStream(const CLumoraStream& other) : m_fromWizard(other.m_fromWizard) {
  m_document = newStreamDocument();
  setXML(other.getXML());
}

// The cached members are copied as values although the document is shared. After a later change
// through one stream, the other's cached members stay as they are until its own parseQuery().
CLumoraStream& CLumoraStream::operator=(const CLumoraStream& other) {
  if (this != &other) {
    m_document = other.m_document;
    m_hasOriginQuery = other.m_hasOriginQuery;
    m_userQuery = other.m_userQuery;
    m_wizardQuery = other.m_wizardQuery;
    m_queryText = other.m_queryText;
    m_sortOrder = other.m_sortOrder;
    m_sortField = other.m_sortField;
    m_fromWizard = other.m_fromWizard;
  }
  return *this;
}

CLumoraStream::~CLumoraStream() = default;

void CLumoraStream::reset() {
  // Dropped before the new document is made, so that a failed creation leaves the stream with no
  // document, and later accessors throw, instead of leaving the old content in place.
  m_document = nullptr;
  m_hasOriginQuery = false;
  m_userQuery.clear();
  m_wizardQuery.clear();
  m_queryText.clear();
  m_fromWizard = false;
  MSXML2::IXMLDOMDocument2Ptr doc = newStreamDocument();
  if (!doc) return;
  doc->loadXML(kTemplate);
  m_document = doc;
}

void CLumoraStream::renewGuid() { setGuid(createGuidString()); }

std::string CLumoraStream::getXML() const {
  try {
    // Raised inside the try so that a missing document also reaches the caller as
    // CLumoraStreamException, carrying E_POINTER.
    if (!m_document) _com_issue_error(E_POINTER);
    return m_document->get_xml();
  } catch (const _com_error& e) {
    throw CLumoraStreamException("Cannot get stream XML", e.Error());
  }
}

// Loads into the existing document object, so streams that share it through assignment see the new
// text too. The cached query members are not touched until the next parseQuery().
void CLumoraStream::setXML(const std::string& xml) {
  try {
    if (!m_document) _com_issue_error(E_POINTER);
    m_document->loadXML(xml);
  } catch (const _com_error& e) {
    throw CLumoraStreamException("Cannot set stream XML", e.Error());
  }
}

MSXML2::IXMLDOMNodePtr CLumoraStream::getRequest() const {
  if (!m_document) _com_issue_error(E_POINTER);
  return m_document->selectSingleNode("/*/request");
}

std::string CLumoraStream::getRequestXML() const {
  MSXML2::IXMLDOMNodePtr request = getRequest();
  MSXML2::IXMLDOMDocument2Ptr copy = MSXML2::createDOMDocument(true);
  // The deep clone matters: appending the node itself would move it out of the stream's document.
  // With no request element the result is the text of an empty document.
  if (request) copy->appendChild(request->cloneNode(VARIANT_TRUE));
  return copy->get_xml();
}

MSXML2::IXMLDOMNodePtr CLumoraStream::getXPath(const std::string& xpath) const {
  try {
    if (!m_document) throw CLumoraStreamException(E_POINTER);
    return m_document->selectSingleNode(xpath);
  } catch (const CLumoraStreamException&) {
    // Rethrown ahead of the other handlers; otherwise the catch-all would replace the E_POINTER
    // error with the "non-COM error" one.
    throw;
  } catch (const _com_error& e) {
    throw CLumoraStreamException(e.Error());
  } catch (...) {
    throw CLumoraStreamException("non-COM error in getXPath");
  }
}

void CLumoraStream::setXPath(const std::string& xpath, const MSXML2::IXMLDOMNodePtr& node) {
  try {
    if (!m_document) throw CLumoraStreamException(E_POINTER);
    MSXML2::IXMLDOMNodePtr target = m_document->selectSingleNode(xpath);
    // A clone is appended so the caller's node stays in its own tree. A null node is ignored just
    // like a path without a match.
    if (target && node) target->appendChild(node->cloneNode(VARIANT_TRUE));
  } catch (const CLumoraStreamException&) {
    throw;
  } catch (const _com_error& e) {
    throw CLumoraStreamException(e.Error());
  } catch (...) {
    throw CLumoraStreamException("non-COM error in setXPath");
  }
}

// Never returns null, so callers can dereference the result directly.
MSXML2::IXMLDOMElementPtr CLumoraStream::element(const std::string& xpath) const {
  if (!m_document) _com_issue_error(E_POINTER);
  MSXML2::IXMLDOMElementPtr e = m_document->selectSingleNode(xpath);
  if (!e) _com_issue_error(E_POINTER);
  return e;
}

std::string CLumoraStream::attribute(const std::string& xpath, const std::string& name) const {
  return _bstr_t(element(xpath)->getAttribute(name)).str();
}

std::string CLumoraStream::getIdAttribute(const std::string& name) const {
  return attribute("/*/id", name);
}

void CLumoraStream::setIdAttribute(const std::string& name, const std::string& value) {
  element("/*/id")->setAttribute(name, value);
}

// Checks the variant types before converting, so a missing attribute means false here where
// attribute() would throw. A missing id element still throws. The flag comparison is exact: "True"
// with a non-empty id gives false.
bool CLumoraStream::isManualStream() const {
  MSXML2::IXMLDOMElementPtr id = element("/*/id");
  _variant_t flag = id->getAttribute("manual-stream");
  _variant_t stream = id->getAttribute("manual-stream-id");
  if (flag.vt != VT_BSTR || stream.vt != VT_BSTR) return false;
  return !std::string(stream).empty() && std::string(flag) == "true";
}

std::string CLumoraStream::getParameter(const std::string& name) const {
  return attribute(parameterPath(name), "value");
}

// The new value shows up in getQueryText() only if the document has no user or wizard query and no
// query under an order, because parseQuery() prefers those.
void CLumoraStream::setParameter(const std::string& name, const std::string& value) {
  element(parameterPath(name))->setAttribute("value", value);
}

// Chooses the query text by priority: user and wizard queries joined, then either one alone, then
// the first query under an order, then the "query" parameter. Old results are cleared first, so a
// throw cannot leave the previous query behind.
void CLumoraStream::parseQuery() {
  m_userQuery.clear();
  m_wizardQuery.clear();
  m_queryText.clear();
  m_sortOrder.clear();
  m_sortField.clear();
  m_hasOriginQuery = false;
  if (!m_document) _com_issue_error(E_POINTER);
  // One pass instead of four: the first match, in document order, of
  // "//query[@origin='user']", "//query[@origin='wizard']", "//order/query"
  // and "//order/sort" (the dialogs read this for every saved stream).
  MSXML2::IXMLDOMElementPtr user, wizard, orderQuery, sort;
  MSXML2::IXMLDOMNodeListPtr found = m_document->selectNodes("//query | //order/sort");
  // Repeats by hand the test that the step "order" makes in XPath: an element of that name in no
  // namespace. The type check also rejects the document node, which is the parent of a root
  // element.
  const auto isOrder = [](const MSXML2::IXMLDOMNodePtr& node) {
    return node && node->get_nodeType() == MSXML2::NODE_ELEMENT &&
           node->get_nodeName() == "order" && node->get_namespaceURI().empty();
  };
  for (long i = 0; i < found->get_length(); ++i) {
    MSXML2::IXMLDOMElementPtr element = found->get_item(i);
    if (!element) continue;
    const bool inOrder = isOrder(element->get_parentNode());
    // The XPath selects a sort only under an order, so no parent check is needed here; a query is
    // selected anywhere and does need it.
    if (element->get_nodeName() == "sort") {
      if (!sort) sort = element;
      continue;
    }
    // No continue here: the same element can be both the first order query and the first user or
    // wizard query.
    if (inOrder && !orderQuery) orderQuery = element;
    _variant_t origin = element->getAttribute("origin");
    if (origin.vt != VT_BSTR) continue;
    const std::string text = _bstr_t(origin).str();
    if (text == "user" && !user) user = element;
    if (text == "wizard" && !wizard) wizard = element;
  }
  m_hasOriginQuery = user || wizard;
  if (user && wizard) {
    m_userQuery = _bstr_t(user->getAttribute("raw-query")).str();
    m_wizardQuery = _bstr_t(wizard->getAttribute("raw-query")).str();
    // The parentheses keep each part's operators together: "a or b" and "c" become "(a or b) and
    // (c)".
    m_queryText = "(" + m_userQuery + ") and (" + m_wizardQuery + ")";
  } else if (user) {
    m_userQuery = _bstr_t(user->getAttribute("raw-query")).str();
    m_queryText = m_userQuery;
  } else if (wizard) {
    m_wizardQuery = _bstr_t(wizard->getAttribute("raw-query")).str();
    m_queryText = m_wizardQuery;
  } else {
    // A query without a recognised origin is reported as the user's. An order query that lacks
    // raw-query throws here; it does not fall through to the parameter.
    m_userQuery =
        orderQuery ? _bstr_t(orderQuery->getAttribute("raw-query")).str() : getQueryParameter();
    m_queryText = m_userQuery;
  }
  if (sort) {
    m_sortField = _bstr_t(sort->getAttribute("field")).str();
    m_sortOrder = _bstr_t(sort->getAttribute("order")).str();
  }
  // The defaults cover a missing sort element or empty attributes. A sort element that lacks one
  // of the attributes has already thrown above.
  if (m_sortField.empty()) m_sortField = "creation-time";
  if (m_sortOrder.empty()) m_sortOrder = "descending";
}

// On false, the contents of out are not to be used: name and description may already have been
// moved into it before a query check fails.
bool CLumoraStream::summarize(std::string_view xml, Summary& out) {
  // The elements the getters select, each the first in document order:
  // "/*/id", the query parameter, and the ones parseQuery looks at.
  struct Found {
    bool seen = false, has = false;
    std::string value;
    void take(const MSXML2::ScannedElement& e, std::string_view attribute) {
      seen = true;
      std::string_view v;
      has = e.attribute(attribute, v);
      value.assign(v);
    }
  };
  Found name, description, parameter, user, wizard, orderQuery, sortField, sortOrder;
  // Per open element: whether it is an "order", and whether it is on the
  // query parameter's path ("request" under the root, then its "Search"
  // command).
  std::vector<char> isOrder{0}, onPath{0};
  const bool read = MSXML2::scanElements(xml, [&](const MSXML2::ScannedElement& e) {
    isOrder.resize(size_t(e.depth));
    onPath.resize(size_t(e.depth));
    const bool plain = e.namespaceURI.empty();
    const bool parentIsOrder = isOrder.back() != 0, parentOnPath = onPath.back() != 0;
    std::string_view attribute;
    bool path = false;
    if (plain && e.depth == 2 && e.name == "id" && !name.seen) {
      name.take(e, "name");
      description.take(e, "description");
    } else if (plain && e.depth == 2 && e.name == "request") {
      path = true;
    } else if (plain && e.depth == 3 && parentOnPath && e.name == "command") {
      path = e.attribute("name", attribute) && attribute == "Search";
    } else if (plain && e.depth == 4 && parentOnPath && e.name == "parameter" && !parameter.seen) {
      // A parameter with another name is not marked as seen, so the search goes on to the next
      // one.
      if (e.attribute("name", attribute) && attribute == "query") parameter.take(e, "value");
    }
    if (plain && e.name == "query") {
      if (parentIsOrder && !orderQuery.seen) orderQuery.take(e, "raw-query");
      if (e.attribute("origin", attribute)) {
        if (attribute == "user" && !user.seen) user.take(e, "raw-query");
        if (attribute == "wizard" && !wizard.seen) wizard.take(e, "raw-query");
      }
    } else if (plain && e.name == "sort" && parentIsOrder && !sortField.seen) {
      sortField.take(e, "field");
      sortOrder.take(e, "order");
    }
    isOrder.push_back(plain && e.name == "order" && e.prefix.empty());
    onPath.push_back(path);
  });
  // Where a getter would throw, the caller's stream throws the same.
  if (!read || !name.has || !description.has) return false;
  // The summary has no sort fields, but parseQuery() throws on an incomplete sort element, and
  // getQueryText() with it.
  if (sortField.seen && (!sortField.has || !sortOrder.has)) return false;
  out.name = std::move(name.value);
  out.description = std::move(description.value);
  if (user.seen && wizard.seen) {
    if (!user.has || !wizard.has) return false;
    out.queryText = "(" + user.value + ") and (" + wizard.value + ")";
  } else if (user.seen || wizard.seen) {
    Found& only = user.seen ? user : wizard;
    if (!only.has) return false;
    out.queryText = std::move(only.value);
  } else if (orderQuery.seen) {
    if (!orderQuery.has) return false;
    out.queryText = std::move(orderQuery.value);
  } else {
    // Also covers a document with no such parameter, since has then stays false.
    if (!parameter.has) return false;
    out.queryText = std::move(parameter.value);
  }
  return true;
}

// Parses anew and so can throw on a malformed stream. getSortField() and getSortOrder() do not
// parse; they return what the last parse or setter left.
bool CLumoraStream::hasOriginQuery() {
  parseQuery();
  return m_hasOriginQuery;
}

std::string CLumoraStream::getUserQuery() {
  parseQuery();
  return m_userQuery;
}

std::string CLumoraStream::getWizardQuery() {
  parseQuery();
  return m_wizardQuery;
}

std::string CLumoraStream::getQueryText() {
  parseQuery();
  return m_queryText;
}

// Writes to the same first sort element that parseQuery() reads, so the value survives a new
// parse. Without such an element just the member changes, and the next parseQuery() resets it.
void CLumoraStream::setSortField(const std::string& field) {
  if (field.empty()) return;
  m_sortField = field;
  if (!m_document) _com_issue_error(E_POINTER);
  MSXML2::IXMLDOMElementPtr sort = m_document->selectSingleNode("//order/sort");
  if (sort) sort->setAttribute("field", field);
}

void CLumoraStream::setSortOrder(const std::string& order) {
  if (order.empty()) return;
  // Set before the document check, so a stream without a document throws with the member already
  // changed.
  m_sortOrder = order;
  if (!m_document) _com_issue_error(E_POINTER);
  MSXML2::IXMLDOMElementPtr sort = m_document->selectSingleNode("//order/sort");
  if (sort) sort->setAttribute("order", order);
}
