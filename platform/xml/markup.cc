/*
 * Escapes text in a single pass over its bytes, so the ampersand of a reference just written is
 * not escaped again; a<b becomes a&lt;b.
 */
#include "platform/xml/markup.h"

namespace MSXML2 {

namespace {

void escapeInto(std::string& out, const std::string& text, bool attribute) {
  out.reserve(out.size() + text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += attribute ? "&quot;" : "\""; break;
      // A parser reads a literal tab or line feed in an attribute value as a space; a reference
      // keeps it.
      case '\t': out += attribute ? "&#9;" : "\t"; break;
      case '\n': out += attribute ? "&#10;" : "\n"; break;
      // Needed in element text too, where a parser turns a literal CR into LF.
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
}

std::string escape(const std::string& text, bool attribute) {
  std::string out;
  escapeInto(out, text, attribute);
  return out;
}

}  // namespace

std::string escapeXmlText(const std::string& text) { return escape(text, false); }
std::string escapeXmlAttribute(const std::string& value) { return escape(value, true); }
void appendXmlAttribute(std::string& out, const std::string& value) { escapeInto(out, value, true); }

}  // namespace MSXML2
