// The field map of the query stylesheet, read once from the stylesheet's
// document: SQL column names (`name`) to the XML names of orders and rows
// (`match`) and back, and the columns whose values carry e-mail addresses
// as "display;;address" (`undoEmailHack`).
//
// Names are looked up as given, never placed into an XPath expression; a
// name the map does not know passes through unchanged.
#pragma once

#include "platform/xml/msxml.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace qorquery {

class FieldMap {
 public:
  FieldMap() = default;
  // Reads "/*/xsl:variable/field" of the stylesheet (its SelectionNamespaces
  // must bind xsl). Throws _com_error when the document cannot be read.
  explicit FieldMap(const MSXML2::IXMLDOMDocument2Ptr& stylesheet);

  std::string toXmlName(const std::string& column) const;
  std::string toColumn(const std::string& xmlName) const;
  bool carriesEmailAddress(const std::string& column) const;
  size_t size() const { return toXml_.size(); }

 private:
  std::unordered_map<std::string, std::string> toXml_;
  std::unordered_map<std::string, std::string> toColumn_;
  std::unordered_set<std::string> email_;
};

}  // namespace qorquery
