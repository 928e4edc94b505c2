/*
 * Translates between column names and XML names with tables the constructor fills from the
 * stylesheet's field elements. The look-ups only read them, and a name without an entry comes back
 * unchanged.
 */
#include "query/fieldmap.h"

namespace qorquery {

FieldMap::FieldMap(const MSXML2::IXMLDOMDocument2Ptr& stylesheet) {
  MSXML2::IXMLDOMNodeListPtr fields = stylesheet->selectNodes("/*/xsl:variable/field");
  for (long i = 0; i < fields->get_length(); ++i) {
    MSXML2::IXMLDOMElementPtr field = fields->get_item(i);
    if (!field) continue;
    _variant_t name = field->getAttribute("name");
    _variant_t match = field->getAttribute("match");
    if (name.vt != VT_BSTR || match.vt != VT_BSTR) continue;
    const std::string column = _bstr_t(name).str();
    const std::string xmlName = _bstr_t(match).str();
    // The first entry of a name wins, as the first node of an XPath look-up.
    toXml_.emplace(column, xmlName);
    // Each direction keeps its own first entry: two columns sharing an XML name both lead to it,
    // but it leads back to the first.
    toColumn_.emplace(xmlName, column);
    // The attribute's presence counts, whatever its value.
    if (field->getAttribute("undoEmailHack").vt == VT_BSTR) email_.insert(column);
  }
}

std::string FieldMap::toXmlName(const std::string& column) const {
  auto it = toXml_.find(column);
  return it == toXml_.end() ? column : it->second;
}

std::string FieldMap::toColumn(const std::string& xmlName) const {
  auto it = toColumn_.find(xmlName);
  return it == toColumn_.end() ? xmlName : it->second;
}

bool FieldMap::carriesEmailAddress(const std::string& column) const {
  return email_.count(column) != 0;
}

}  // namespace qorquery
