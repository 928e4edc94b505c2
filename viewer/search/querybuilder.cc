/*
 * Builds a stream from a wizard's answers by editing a private stylesheet and stamping it. The
 * constructor takes the stylesheet from the order template and makes an empty answer document,
 * which is filled through getDocument before buildStream runs. buildStream then reads that
 * document section by section, moving query trees under the stylesheet's order element and passing
 * plain values to setStylesheetParameter, which escapes their braces. The contact query and colour
 * blend functions stand apart and touch none of this state.
 */
#include "viewer/search/querybuilder.h"

#include <algorithm>

namespace {

std::string attributeText(const MSXML2::IXMLDOMElementPtr& element, const char* name) {
  // An absent attribute comes back as a null variant, not a string, so callers see missing and
  // empty alike.
  _variant_t value = element->getAttribute(name);
  return value.vt == VT_BSTR ? value.bstrVal : std::string();
}

// The moved tree's attributes are literal in the stylesheet, so their
// braces must not start expressions there.
void escapeTree(const MSXML2::IXMLDOMNodePtr& node) {
  if (MSXML2::IXMLDOMNamedNodeMapPtr attributes = node->get_attributes())
    for (long i = 0; i < attributes->get_length(); ++i) {
      MSXML2::IXMLDOMNodePtr attribute = attributes->get_item(i);
      attribute->put_text(escapeBraces(attribute->get_text()));
    }
  MSXML2::IXMLDOMNodeListPtr children = node->get_childNodes();
  for (long i = 0; children && i < children->get_length(); ++i) {
    MSXML2::IXMLDOMNodePtr child = children->get_item(i);
    // Only attributes are escaped on the way down. XSLT 1.0 gives braces in element text no
    // meaning, so escaping them there would change the text.
    if (child->get_nodeType() == MSXML2::NODE_ELEMENT) escapeTree(child);
  }
}

}  // namespace

std::string queryPhrase(std::string value) {
  std::replace(value.begin(), value.end(), '"', ' ');
  return "\"" + value + "\"";
}

std::string buildContactQuery(const std::string& fileAs, const std::string& firstName,
                              const std::string& lastName, const std::string& fullName,
                              const std::string& email, const std::string& companyName,
                              bool emailOnly) {
  // Without an "@", find gives npos and substr keeps the whole value; with a leading "@" the user
  // part is empty and its term is left out.
  const std::string user = email.substr(0, email.find('@'));
  std::string text = "(";
  bool written = false;
  // Joins terms with " OR ". The flag is needed because text already holds the opening bracket, so
  // testing it for emptiness would not tell the first term from later ones.
  auto term = [&](const std::string& body) {
    if (written) text += " OR ";
    text += body;
    written = true;
  };
  if (!user.empty()) term("(" + queryPhrase(user) + ")");
  if (!emailOnly) {
    if (!firstName.empty() && !lastName.empty())
      term("(" + queryPhrase(firstName) + " AND " + queryPhrase(lastName) + ")");
    if (!companyName.empty()) term("(" + queryPhrase(companyName) + ")");
  }
  // Added whatever the other arguments hold, so the outer brackets are never left empty. With user
  // "ann" and emailOnly set, the result is ("ann") OR the card's title test, inside one outer
  // pair.
  term("( (title contains " + queryPhrase(fileAs) +
       ") AND (content-type = \"application/x-lumora-contact\"))");
  return text + ")";
}

uint32_t blendColor(uint32_t from, uint32_t to, double t) {
  // Returns the whole of `to`, top byte included; below 1 only the three low bytes are blended and
  // the top byte comes out zero.
  if (t >= 1.0) return to;
  uint32_t result = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    const double a = double((from >> shift) & 0xFF);
    const double b = double((to >> shift) & 0xFF);
    // From 10 to 21 at t = 0.5 gives 15.5, stored as 15; from 21 to 10 gives 15 as well.
    const auto channel = static_cast<int>(a + (b - a) * t);
    result |= uint32_t(channel & 0xFF) << shift;
  }
  return result;
}

// The initializer calls into orderTemplate_, so that member must stay declared before stylesheet_
// in the class.
CQueryBuilder::CQueryBuilder() : stylesheet_(orderTemplate_.getStylesheet()) {
  document_ = MSXML2::createDOMDocument(true);
  if (!document_) _com_issue_error(E_OUTOFMEMORY);
  document_->setProperty("SelectionLanguage", "XPath");
  document_->loadXML("<query-builder/>");
}

void CQueryBuilder::setStylesheetParameter(const std::string& name, const std::string& value) {
  // Every Search parameter of the stylesheet, compared in code: the name
  // never becomes part of an XPath.
  MSXML2::IXMLDOMNodeListPtr parameters =
      stylesheet_->selectNodes("//request/command[@name='Search']/parameter");
  for (long i = 0; i < parameters->get_length(); ++i) {
    MSXML2::IXMLDOMElementPtr parameter = parameters->get_item(i);
    if (attributeText(parameter, "name") != name) continue;
    parameter->setAttribute("value", escapeBraces(value));
    // Stops at the first parameter with this name; a later one of the same name keeps its value.
    return;
  }
}

bool CQueryBuilder::buildStream(CLumoraStream& stream) {
  std::string queryText;
  if (MSXML2::IXMLDOMNodePtr query2 = document_->selectSingleNode("//query2")) {
    // Read before the loop below detaches trees, since a user query sitting directly under query2
    // would no longer be found afterwards.
    if (MSXML2::IXMLDOMElementPtr user = document_->selectSingleNode("//query[@origin='user']"))
      queryText = attributeText(user, "raw-query");
    MSXML2::IXMLDOMNodePtr order = stylesheet_->selectSingleNode("//order");
    MSXML2::IXMLDOMNodeListPtr trees = query2->selectNodes("query");
    for (long i = 0; i < trees->get_length(); ++i) {
      MSXML2::IXMLDOMNodePtr tree = query2->removeChild(trees->get_item(i));
      escapeTree(tree);
      if (order) order->appendChild(tree);
    }
  }
  setStylesheetParameter("query", queryText);
  if (MSXML2::IXMLDOMElementPtr sort = document_->selectSingleNode("//sort")) {
    const std::string field = sort->get_text();
    const std::string order = attributeText(sort, "order");
    // The sort goes to two places: the order's own sort element, if there is one, and the Search
    // parameters. Writing the element directly bypasses setStylesheetParameter, hence the explicit
    // escaping.
    if (MSXML2::IXMLDOMElementPtr target = stylesheet_->selectSingleNode("//order/sort")) {
      target->setAttribute("field", escapeBraces(field));
      target->setAttribute("order", escapeBraces(order));
    }
    setStylesheetParameter("sort-order", order);
    setStylesheetParameter("sort-field", field);
  }
  if (MSXML2::IXMLDOMElementPtr flags = document_->selectSingleNode("//query")) {
    setStylesheetParameter("query-content", attributeText(flags, "content"));
    setStylesheetParameter("query-title", attributeText(flags, "title"));
    setStylesheetParameter("query-filename", attributeText(flags, "filename"));
  }
  if (MSXML2::IXMLDOMElementPtr types = document_->selectSingleNode("//types")) {
    const std::string action = attributeText(types, "action");
    std::string list;
    MSXML2::IXMLDOMNodeListPtr choices = types->selectNodes("type");
    for (long i = 0; i < choices->get_length(); ++i) {
      MSXML2::IXMLDOMElementPtr type = choices->get_item(i);
      // A type counts as chosen unless it says "no", so one without the attribute is listed. Types
      // a and b give "a,b" for include and "!a,!b" for exclude.
      if (attributeText(type, "selected") == "no") continue;
      if (!list.empty()) list += ",";
      if (action == "exclude") list += "!";
      list += attributeText(type, "name");
    }
    // With another action the stylesheet keeps its own document types.
    if (action == "include" || action == "exclude") setStylesheetParameter("document-types", list);
  }
  if (MSXML2::IXMLDOMElementPtr date = document_->selectSingleNode("//date-constraint")) {
    const std::string value = attributeText(date, "value");
    setStylesheetParameter("date-constraint", value);
    if (value == "range") {
      setStylesheetParameter("date1", attributeText(date, "date1"));
      setStylesheetParameter("date2", attributeText(date, "date2"));
    } else if (value == "before" || value == "after") {
      setStylesheetParameter("date1", attributeText(date, "date1"));
    } else {
      setStylesheetParameter("date1", "");
      setStylesheetParameter("date2", "");
    }
  }
  return orderTemplate_.stampStream(stylesheet_, stream);
}
