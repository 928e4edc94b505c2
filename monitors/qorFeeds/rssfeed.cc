/*
 * Turns an RSS feed, named by the url attribute of a small XML description, into stored items, one
 * XML document or an HTML page. doConnect must come first: it keeps the description, from which
 * getAddress takes the address for each parse. doGetFeedItems stores every item as the XML text
 * that itemXml builds, and doItem2html later reads the same element names to make the page. The
 * description is shared between calls and guarded by feedDocumentLock_.
 */
#include "monitors/qorFeeds/rssfeed.h"

#include "monitors/qorFeeds/htmlclean.h"
#include "platform/xml/markup.h"

using namespace MSXML2;

namespace {

// A text that does not parse raises no error here and gives a document without a root, so callers
// must allow for a missing root. The XPath property matters for MSXML 3, which otherwise reads
// queries in its older pattern language.
IXMLDOMDocument2Ptr newDocument(const std::string& xml) {
  IXMLDOMDocument2Ptr doc = createDOMDocument(true);
  doc->setProperty("SelectionLanguage", "XPath");
  doc->loadXML(xml);
  return doc;
}

// A line feed, then the element with the text, under `parent`.
void appendLine(const IXMLDOMDocument2Ptr& doc, const IXMLDOMNodePtr& parent,
                const IXMLDOMNodePtr& child) {
  parent->appendChild(doc->createTextNode("\n"));
  parent->appendChild(child);
}

void appendText(const IXMLDOMDocument2Ptr& doc, const IXMLDOMNodePtr& parent,
                const std::string& name, const std::string& text) {
  IXMLDOMElementPtr element = doc->createElement(name);
  element->put_text(text);
  appendLine(doc, parent, element);
}

// A missing root, a missing node and a failed query all read as an empty string, so callers need
// only one test.
std::string textAt(const IXMLDOMNodePtr& root, const std::string& xpath) {
  if (!root) return {};
  try {
    IXMLDOMNodePtr node = root->selectSingleNode(xpath);
    return node ? node->get_text() : std::string();
  } catch (const _com_error&) {
    return {};
  }
}

}  // namespace

HRESULT CRSSFeed::FinalConstruct() {
  log("CRSSFeed::FinalConstruct", __FILE__, __LINE__);
  return S_OK;
}

void CRSSFeed::FinalRelease() {
  log("CRSSFeed::FinalRelease", __FILE__, __LINE__);
  try {
    // ATL calls FinalRelease from the object's destructor, where an escaping exception would end
    // the process; hence the handlers for everything.
    std::lock_guard<std::mutex> hold(feedDocumentLock_);
    feedDocument = nullptr;
  } catch (const _com_error& e) {
    logComError(e, __FILE__, __LINE__);
  } catch (...) {
    log("CRSSFeed::FinalRelease: unknown exception", __FILE__, __LINE__);
  }
}

bool CRSSFeed::doConnect(const std::string& feedXML) {
  // An unreadable description leaves an empty document: the address reads
  // fail later.
  IXMLDOMDocument2Ptr doc = newDocument(feedXML);
  // The parse is finished before the lock is taken, so other calls wait only for the pointer to be
  // exchanged.
  std::lock_guard<std::mutex> hold(feedDocumentLock_);
  feedDocument = doc;
  return true;
}

std::string CRSSFeed::getAddress() {
  IXMLDOMDocument2Ptr doc;
  {
    std::lock_guard<std::mutex> hold(feedDocumentLock_);
    // Copying the pointer takes a reference, so the query can run without the lock even if
    // doConnect or FinalRelease changes the member meanwhile.
    doc = feedDocument;
  }
  IXMLDOMNodePtr url = doc ? doc->selectSingleNode("/*/@url") : nullptr;
  // No description, no root and no url attribute all end here as a _com_error with E_POINTER.
  if (!url) _com_issue_error(E_POINTER);
  return url->get_text();
}

// This and doFetchItem throw a bare HRESULT, which a handler for _com_error does not catch.
void CRSSFeed::doDeleteItem(const std::string&) { throw HRESULT(E_NOTIMPL); }

std::string CRSSFeed::doFetchItem(const std::string&) { throw HRESULT(E_NOTIMPL); }

IXMLDOMDocument2Ptr CRSSFeed::itemDocument(const CRSSItem& item) {
  IXMLDOMDocument2Ptr doc = newDocument("<item/>");
  IXMLDOMElementPtr root = doc->get_documentElement();
  appendText(doc, root, "title", item.title);
  appendText(doc, root, "description", item.description);
  appendText(doc, root, "link", item.link);
  appendText(doc, root, "key", item.key);
  appendText(doc, root, "date", item.dateText);
  root->appendChild(doc->createTextNode("\n"));
  IXMLDOMDocument2Ptr remainder = createDOMDocument(true);
  // The remainder is parsed apart from the item, so one that does not parse is left out and the
  // other fields still stand.
  if (remainder->loadXML(item.remainderXml) == VARIANT_TRUE)
    if (IXMLDOMElementPtr element = remainder->get_documentElement()) root->appendChild(element);
  root->appendChild(doc->createTextNode("\n"));
  return doc;
}

namespace {

// Writes by hand what appendText does through the DOM, with the short form for an empty text. The
// name goes out unescaped and must be a valid element name.
void appendTextLine(std::string& out, const char* name, const std::string& text) {
  out += "\n<";
  out += name;
  if (text.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  out += escapeXmlText(text);
  out += "</";
  out += name;
  out += '>';
}

// Whether the remainder's markup is written unchanged by a load and save:
// a whitespace-only text node (dropped by a load) or anything that is not
// one element takes the document road.
bool remainderKeepsItsBytes(const std::string& xml) {
  // "<a/>", with 4 characters, is the shortest element there is. An empty remainder therefore
  // takes the document road, where the load fails and nothing is added.
  if (xml.size() < 4 || xml.front() != '<' || xml.back() != '>') return false;
  for (size_t at = xml.find('>'); at != std::string::npos; at = xml.find('>', at + 1)) {
    size_t next = at + 1;
    while (next < xml.size() && (xml[next] == ' ' || xml[next] == '\t' || xml[next] == '\n' ||
                                 xml[next] == '\r'))
      ++next;
    // "<a> <b/></a>" has only a blank between two tags and is refused. In "<a>x <b/></a>" the
    // blank belongs to a text with other characters, so it passes.
    if (next > at + 1 && next < xml.size() && xml[next] == '<') return false;
  }
  return true;
}

}  // namespace

std::string CRSSFeed::itemXml(const CRSSItem& item, const std::string& feedName,
                              const std::string& feedLink, const std::string& feedUrl) {
  std::string out;
  // Only an estimate to save reallocations; escaping can make the text longer, and the string then
  // grows as usual.
  out.reserve(item.title.size() + item.description.size() + item.remainderXml.size() + 256);
  out += "<item>";
  appendTextLine(out, "title", item.title);
  appendTextLine(out, "description", item.description);
  appendTextLine(out, "link", item.link);
  appendTextLine(out, "key", item.key);
  appendTextLine(out, "date", item.dateText);
  out += '\n';
  if (remainderKeepsItsBytes(item.remainderXml)) {
    out += item.remainderXml;
  } else {
    IXMLDOMDocument2Ptr remainder = createDOMDocument(true);
    if (remainder->loadXML(item.remainderXml) == VARIANT_TRUE)
      if (IXMLDOMElementPtr element = remainder->get_documentElement()) out += element->get_xml();
  }
  out += '\n';
  appendTextLine(out, "feed-name", feedName);
  appendTextLine(out, "feed-link", feedLink);
  appendTextLine(out, "feed-url", feedUrl);
  out += "</item>";
  return out;
}

std::string CRSSFeed::doFeed2xml() {
  const std::string address = getAddress();
  CRSSParser parser;
  // A parse error is not caught here and reaches the caller, whereas doGetFeedItems logs it and
  // stops.
  parser.loadURL(address);
  IXMLDOMDocument2Ptr doc = newDocument("<feed/>");
  IXMLDOMElementPtr root = doc->get_documentElement();
  appendText(doc, root, "title", parser.title);
  appendText(doc, root, "link", parser.link);
  appendText(doc, root, "url", address);
  for (const CRSSItem& item : parser.items)
    appendLine(doc, root, itemDocument(item)->get_documentElement());
  root->appendChild(doc->createTextNode("\n"));
  return doc->get_xml();
}

void CRSSFeed::doGetFeedItems(const IFeedsStorePtr& store) {
  const std::string address = getAddress();
  CRSSParser parser;
  try {
    parser.loadURL(address);
  } catch (const CRSSException& e) {
    // Not RSS, not XML, not there: the pass is over and stores nothing.
    log(e.getMessage() + " (" + e.getFile() + ", line " + std::to_string(e.getLine()) + ")",
        __FILE__, __LINE__);
    return;
  }
  // Taken once, so all items without a usable date in this pass get the same time.
  const CRSSDateTime now = CRSSDateTime::now();
  for (CRSSItem& item : parser.items) {
    try {
      const std::string& version = item.getVersion();

      CRSSDateTime date = item.date;
      if (date.isNull()) date = parser.date;
      // A date ahead of now is a publisher's clock error: the channel's
      // earlier date is the better one.
      if (now < item.date && !parser.date.isNull() && parser.date < item.date) date = parser.date;
      if (date.isNull()) date = now;
      // The dates so far are UTC, while the store is given local time.
      const DATE local = date.toLocal().toVariantTime();

      const HRESULT hr =
          store->insert(item.key, local, version, itemXml(item, parser.title, parser.link, address));
      // Raised as an exception so that a refused insert is logged with its key by the handlers
      // below. They sit inside the loop, so the remaining items are still stored.
      if (FAILED(hr)) _com_issue_error(hr);
    } catch (const _com_error& e) {
      logComError(e, __FILE__, __LINE__);
      log(" at [" + item.key + "]", __FILE__, __LINE__);
    } catch (HRESULT hr) {
      logComError(_com_error(hr), __FILE__, __LINE__);
      log(" at [" + item.key + "]", __FILE__, __LINE__);
    } catch (const std::exception& e) {
      logException(e, __FILE__, __LINE__);
      log(" at [" + item.key + "]", __FILE__, __LINE__);
    }
  }
}

std::string CRSSFeed::doItem2html(const std::string& itemXML) {
  IXMLDOMDocument2Ptr doc = newDocument(itemXML);
  IXMLDOMNodePtr root;
  try {
    // An itemXML that does not parse has no root; every field then reads as empty and the page
    // comes out without content.
    root = doc->selectSingleNode("/*");
  } catch (const _com_error&) {
  }
  std::string title = textAt(root, "title/text()");
  const std::string link = textAt(root, "link/text()");
  const std::string description = textAt(root, "description/text()");
  std::string feedName = textAt(root, "feed-name/text()");
  const std::string feedLink = textAt(root, "feed-link/text()");
  if (title.empty()) title = link;
  if (feedName.empty()) feedName = feedLink;
  // A reference to one of the two strings, not a copy, so neither may change before the page title
  // is written. The fallbacks above run first: an item without a title shows its link, and a feed
  // without a name shows its address.
  const std::string& pageTitle = title.empty() ? feedName : title;

  // The page shows remote text: names are written as text, links only when
  // they are web or mail addresses, the description without script.
  std::string html = "<html><head><title>" + escapeXmlText(pageTitle) + "</title></head>\n<body>";
  if (!title.empty()) {
    html += "<h3>";
    const bool linked = isWritableLink(link);
    // The address goes into a quoted attribute and needs the attribute escaping; the title beside
    // it is element text.
    if (linked) html += "<a href=\"" + escapeXmlAttribute(link) + "\">";
    html += escapeXmlText(title);
    if (linked) html += "</a>";
    html += "</h3>\n<p>";
  }
  // The description is the one value written as markup instead of escaped text, so it has to pass
  // through cleanItemHtml first.
  if (!description.empty()) html += cleanItemHtml(description) + "\n<p>";
  if (!feedName.empty()) {
    const bool linked = isWritableLink(feedLink);
    // The brackets belong to the link: a linked name shows as [News], one without a writable
    // address as plain News.
    if (linked) html += "[<a href=\"" + escapeXmlAttribute(feedLink) + "\">";
    html += escapeXmlText(feedName);
    if (linked) html += "</a>]";
  }
  html += "\n</body></html>";
  return html;
}
