// Reading a text's elements and attributes in document order without
// building a tree, for callers that need a few values out of many
// documents. A scan answers only where a document loaded from the same text
// (loadXML) would load and hold the same elements and attribute values;
// everywhere else it declines, and the caller loads the document instead.
#pragma once

#include <functional>
#include <string_view>

namespace MSXML2 {

// An element met by a scan. The views hold only during the visit.
class ScannedElement {
 public:
  int depth;  // 1 for the document element
  std::string_view name, prefix, namespaceURI;  // local name; empty when none
  // The value of the attribute `name` (without a prefix) as getAttribute
  // reads it; false when the element has none.
  bool attribute(std::string_view name, std::string_view& value) const;

 private:
  friend struct ScanAccess;
  const unsigned char** attributes_ = nullptr;  // five entries per attribute, as libxml2 gives them
  int count_ = 0;
};

// Visits every element of `text` in document order. False, at any point of
// the visits, when the text does not load or the scan cannot vouch for what
// the loaded document would hold: any error or warning of the parser, a
// document type declaration, nesting near the DOM's limit. An exception of
// the visitor ends the scan and reaches the caller.
bool scanElements(std::string_view text, const std::function<void(const ScannedElement&)>& visit);

}  // namespace MSXML2
