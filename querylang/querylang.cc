/*
 * Turns query text into an XML document by way of records, then nodes, then XML text that a new
 * document loads. The search words go into the status on the way, and buildHitList makes its
 * document from them alone, without the tree.
 */
#include "querylang/querylang.h"

namespace {

// loadXML reports a bad document through its result; here that is an error
// of the XML layer like any other, so it is raised as one.
void loadOrThrow(const MSXML2::IXMLDOMDocument2Ptr& doc, const std::string& xml) {
  if (doc->loadXML(xml) == VARIANT_TRUE) return;
  MSXML2::IXMLDOMParseErrorPtr error = doc->get_parseError();
  _com_issue_errorex(error->get_errorCode(), error->get_reason());
}

}  // namespace

MSXML2::IXMLDOMDocument2Ptr parseQuery(CParseStatus& status, const std::string& text) {
  MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument(true);
  if (text.empty()) {
    status.ok = true;
    return doc;
  }
  ParseRecordPtr record;
  if (text == "*") {
    record.reset(new ParseRecord);
    record->kind = ParseRecord::kTerm;
    record->text.push_back('*');
    status.ok = true;
  } else {
    bool ok = false;
    record = parseText(text, ok);
    status.ok = ok;
  }
  std::unique_ptr<CQueryNode> root = createParseTree(std::move(record));
  // Also reached when the grammar completed no query; status.terms is left as it was.
  if (!root) {
    status.ok = false;
    return doc;
  }
  loadOrThrow(doc, root->toXml());
  doc->get_documentElement()->setAttribute("raw-query", text);
  // Set last: if loading throws, status.terms keeps its earlier value although ok has already been
  // written.
  status.terms = root->getTerms();
  return doc;
}

MSXML2::IXMLDOMDocument2Ptr buildHitList(const CParseStatus& status) {
  MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument(true);
  loadOrThrow(doc, "<hit-list />");
  MSXML2::IXMLDOMElementPtr root = doc->get_documentElement();
  if (status.terms) {
    for (const std::string& word : *status.terms) {
      MSXML2::IXMLDOMElementPtr term = doc->createElement("term");
      term->put_text(word);
      root->appendChild(term);
    }
  }
  return doc;
}
