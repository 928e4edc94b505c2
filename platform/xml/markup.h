// Text put into XML markup written by hand (stanzas, query trees, error
// answers): escaping for element text and for attribute values in double
// quotes.
#pragma once

#include <string>

namespace MSXML2 {

// '&', '<' and '>' as entity references.
std::string escapeXmlText(const std::string& text);
// As escapeXmlText, and '"', TAB, LF and CR as references, so that the
// value reads back unchanged from between double quotes.
std::string escapeXmlAttribute(const std::string& value);
// escapeXmlAttribute's text added to `out`.
void appendXmlAttribute(std::string& out, const std::string& value);

}  // namespace MSXML2
