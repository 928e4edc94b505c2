/*
 * Fills streams by running a stylesheet over the broker's roster and then placing a parsed query
 * into the resulting order. The constructor loads the stylesheet and keeps the order it produces
 * as a default for streams that have none. applyTo() stamps first, composes the query next and
 * writes name and description last, because stamping replaces the whole document. One roster
 * object serves all stamps, and the last default output is reused while the roster text stays the
 * same.
 */
#include "viewer/search/ordertemplate.h"

#include "broker/qorlumora.h"
#include "querylang/querylang.h"
#include "runtime/files.h"
#include "runtime/identifiers.h"

namespace {

// Raises an error instead of returning null, so the callers use the result unchecked.
MSXML2::IXMLDOMDocument2Ptr newDocument() {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  if (!document) _com_issue_error(E_OUTOFMEMORY);
  document->setProperty("SelectionLanguage", "XPath");
  return document;
}

MSXML2::IXMLDOMDocument2Ptr documentOf(const std::string& text) {
  MSXML2::IXMLDOMDocument2Ptr document = newDocument();
  if (document->loadXML(text) != VARIANT_TRUE) _com_issue_error(E_FAIL);
  return document;
}

}  // namespace

// For example, "{a}" becomes "{{a}}".
std::string escapeBraces(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '{' || c == '}') out += c;
  }
  return out;
}

std::string readRoster(IRosterPtr& roster) {
  BSTR xml;
  HRESULT hr = E_FAIL;
  // The roster answers with the servers of the moment, so one object serves
  // every stamp; a broker that went away since gets one new object.
  for (int attempt = 0; attempt < 2 && FAILED(hr); ++attempt) {
    // The first attempt uses the object held, or makes one; the second always makes a new one. A
    // failed creation is raised at once without another attempt.
    if (attempt > 0 || !roster) {
      roster = nullptr;
      hr = roster.CreateInstance(CLSID_Roster, nullptr, CLSCTX_ALL);
      if (FAILED(hr)) _com_issue_error(hr);
    }
    hr = roster->get_xml(&xml);
  }
  if (FAILED(hr)) {
    // Drops the object that failed, so the next call starts with a new one.
    roster = nullptr;
    _com_issue_error(hr);
  }
  return std::string(xml);
}

MSXML2::IXMLDOMDocument2Ptr transformRoster(const MSXML2::IXMLDOMDocument2Ptr& stylesheet,
                                            IRosterPtr& roster) {
  MSXML2::IXMLDOMDocument2Ptr servers = newDocument();
  servers->loadXML(readRoster(roster));
  MSXML2::IXMLDOMDocument2Ptr output = newDocument();
  servers->transformNodeToObject(stylesheet, output);
  return output;
}

// The transformation also fills roster_, which later stamps reuse. The first order element is
// copied into a document of its own, and a stylesheet that yields none makes construction fail.
COrderTemplate::COrderTemplate() {
  const std::string text = loadResourceText(kViewerModule, 23, "ORDER2_XSL_TEMPLATE");
  stylesheet_ = newDocument();
  if (stylesheet_->loadXML(text) != VARIANT_TRUE) _com_issue_error(E_FAIL);
  MSXML2::IXMLDOMDocument2Ptr output = transformRoster(stylesheet_, roster_);
  MSXML2::IXMLDOMNodePtr order = output->selectSingleNode("//order");
  if (!order) _com_issue_error(E_FAIL);
  defaultOrder_ = documentOf(order->get_xml());
}

// Copies through the text because stylesheet_ must stay unchanged: stampDefault() decides by the
// roster text alone whether its stored output still holds.
MSXML2::IXMLDOMDocument2Ptr COrderTemplate::getStylesheet() const {
  return documentOf(stylesheet_->get_xml());
}

void COrderTemplate::newGuid(CLumoraStream& stream) { stream.setGuid(createGuidString()); }

void COrderTemplate::newManualStreamId(CLumoraStream& stream) {
  stream.setManualStreamId(createGuidString());
}

bool COrderTemplate::stampStream(const MSXML2::IXMLDOMDocument2Ptr& stylesheet,
                                 CLumoraStream& stream) {
  try {
    MSXML2::IXMLDOMDocument2Ptr output = transformRoster(stylesheet, roster_);
    stream.setXML(output->get_xml());
    // The identity is written after setXML(), which would otherwise overwrite it. The fresh
    // manual-stream-id does not make the stream manual, since isManualStream() also requires the
    // flag to be "true".
    newGuid(stream);
    stream.setManualStream(false);
    newManualStreamId(stream);
    return true;
  } catch (...) {
    return false;
  }
}

// Works on a separate copy of the stream's document and writes it back at the end, so a query that
// does not parse changes nothing. A missing command element or a COM failure is thrown, not
// returned as false.
bool COrderTemplate::composeQuery(CLumoraStream& stream, const std::string& queryText) {
  MSXML2::IXMLDOMDocument2Ptr request = documentOf(stream.getXML());
  MSXML2::IXMLDOMNodePtr order = request->selectSingleNode("/*/request/command/order");
  if (!order) {
    MSXML2::IXMLDOMNodePtr command = request->selectSingleNode("/*/request/command");
    if (!command) _com_issue_error(E_POINTER);
    // Appending moves a node out of its document, so a new copy is used each time; otherwise
    // defaultOrder_ would lose its root at the first use.
    MSXML2::IXMLDOMDocument2Ptr fresh = documentOf(defaultOrder_->get_xml());
    order = command->appendChild(fresh->get_documentElement());
  }
  const std::string text = queryText == "*" ? std::string() : queryText;
  CParseStatus status;
  MSXML2::IXMLDOMDocument2Ptr tree = parseQuery(status, text);
  if (!status.ok) return false;
  // Without a tree, the order keeps whatever query and hit-list it already has.
  if (tree && !tree->get_xml().empty() && tree->get_documentElement()) {
    if (MSXML2::IXMLDOMNodePtr old = order->selectSingleNode("query")) order->removeChild(old);
    order->appendChild(documentOf(tree->get_xml())->get_documentElement());
    // The old hit list goes even when the new query produces none, so it cannot remain beside a
    // query it was not built for. buildHitList() takes the status that parseQuery() filled and so
    // has to follow it.
    if (MSXML2::IXMLDOMNodePtr old = order->selectSingleNode("hit-list")) order->removeChild(old);
    MSXML2::IXMLDOMDocument2Ptr hits = buildHitList(status);
    if (hits && hits->get_documentElement()) order->appendChild(hits->get_documentElement());
  }
  stream.setXML(request->get_xml());
  return true;
}

bool COrderTemplate::stampDefault(CLumoraStream& stream) {
  try {
    std::string roster = readRoster(roster_);
    // The transformation is skipped while the roster text equals that of the last stamp; any
    // difference in the text, even in order, runs it again.
    if (stamped_.empty() || roster != stampedRoster_) {
      MSXML2::IXMLDOMDocument2Ptr servers = newDocument();
      servers->loadXML(roster);
      MSXML2::IXMLDOMDocument2Ptr output = newDocument();
      servers->transformNodeToObject(stylesheet_, output);
      stamped_ = output->get_xml();
      stampedRoster_ = std::move(roster);
    }
    stream.setXML(stamped_);
    // The stored text is the same for every stream, so each one needs its own identifiers after
    // loading it.
    newGuid(stream);
    stream.setManualStream(false);
    newManualStreamId(stream);
    return true;
  } catch (...) {
    // Emptying the stored output forces a new transformation on the next call, whichever step
    // failed.
    stamped_.clear();
    return false;
  }
}

bool COrderTemplate::applyTo(const std::string& name, const std::string& description,
                             const std::string& queryText, CLumoraStream& stream) {
  if (!stampDefault(stream)) return false;
  // A false here leaves the stream already stamped with the default document and new identifiers,
  // but without the given name and description.
  if (!composeQuery(stream, queryText)) return false;
  stream.setName(name);
  stream.setDescription(description);
  return true;
}

// The empty name and description are still written as attributes, so getName() and
// getDescription() return empty text and do not throw.
bool COrderTemplate::applyDefault(CLumoraStream& stream) { return applyTo("", "", "", stream); }
