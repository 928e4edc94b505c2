/*
 * Converts feed lists between memory and two XML forms: the feeds-list, which holds a feed's
 * settings, and OPML, which holds a title and an address per feed. parseFeedsList sorts by name
 * through insertSorted, while importOpml keeps the file's order and drops addresses the caller
 * already has. Text that does not parse is a COM error from parseFeedsList but an empty result
 * from importOpml.
 */
#include "admin/settings/feedlist.h"

#include "platform/xml/msxml.h"
#include "runtime/utf16.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace {

// Compares byte by byte in lower case, and if one text begins with the other, the shorter comes
// first: "News" sorts before "news daily". The casts to unsigned char are needed because tolower
// is undefined for negative values, which bytes above 127 could give.
int compareIgnoringCase(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int x = std::tolower(static_cast<unsigned char>(a[i]));
    const int y = std::tolower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// A missing attribute comes back as a variant that is not a string. present lets the caller tell
// that from an attribute that is there but empty, as both return empty text.
std::string attributeText(const MSXML2::IXMLDOMElementPtr& element, const char* name, bool* present) {
  _variant_t value = element->getAttribute(name);
  *present = value.vt == VT_BSTR;
  return *present ? _bstr_t(value).str() : std::string();
}

}  // namespace

// Whole days are shown as days, anything else as hours: 168 gives "Every 7 days", 36 gives "Every
// 36 hours".
std::string expiresText(const FeedEntry& feed) {
  if (!feed.expire) return "Never";
  if (feed.expireInterval % 24 != 0) return "Every " + std::to_string(feed.expireInterval) + " hours";
  return "Every " + std::to_string(feed.expireInterval / 24) + " days";
}

std::string openAsText(const FeedEntry& feed) { return feed.openMode == 1 ? "Full article" : "Summary"; }

// The list must already be sorted. The test is for strictly greater, so a feed whose name equals
// existing ones goes after them and equal names keep their order of arrival.
size_t sortedInsertIndex(const std::vector<FeedEntry>& feeds, const std::string& name) {
  for (size_t i = 0; i < feeds.size(); ++i)
    if (compareIgnoringCase(feeds[i].name, name) > 0) return i;
  return feeds.size();
}

void insertSorted(std::vector<FeedEntry>& feeds, FeedEntry feed) {
  // The position is worked out in its own statement, while feed still has its name; the next line
  // moves it away.
  const size_t at = sortedInsertIndex(feeds, feed.name);
  feeds.insert(feeds.begin() + std::ptrdiff_t(at), std::move(feed));
}

std::vector<FeedEntry> parseFeedsList(const std::string& xml) {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  document->setProperty("SelectionLanguage", "XPath");
  if (document->loadXML(xml) != VARIANT_TRUE)
    _com_issue_errorex(document->get_parseError()->get_errorCode(),
                       "The feed list does not parse: " + document->get_parseError()->get_reason());
  std::vector<FeedEntry> feeds;
  MSXML2::IXMLDOMNodeListPtr list = document->selectNodes("/feeds-list/feed");
  for (long i = 0; i < list->get_length(); ++i) {
    MSXML2::IXMLDOMElementPtr element = list->get_item(i);
    bool hasUrl = false, hasName = false, present = false;
    FeedEntry feed;
    feed.url = attributeText(element, "url", &hasUrl);
    feed.name = attributeText(element, "name", &hasName);
    // An entry needs both attributes to be kept, though either may be empty.
    if (!hasUrl || !hasName) continue;
    const std::string enabled = attributeText(element, "enabled", &present);
    // On unless the text is exactly "false"; a missing attribute or any other text leaves the feed
    // enabled. expire below follows the same rule.
    feed.enabled = !(present && enabled == "false");
    const std::string expire = attributeText(element, "expire", &present);
    feed.expire = !(present && expire == "false");
    const std::string interval = attributeText(element, "expire-interval", &present);
    char* end = nullptr;
    const long hours = present ? std::strtol(interval.c_str(), &end, 10) : -1;
    // Testing present first matters, as end is null when the attribute is missing. Text that is
    // empty, not a plain number or outside 0 to 65535, the range of uint16_t, gives 168 hours:
    // "48" stays 48, "70000" becomes 168.
    feed.expireInterval = (present && !interval.empty() && *end == '\0' && hours >= 0 && hours <= 65535)
                              ? uint16_t(hours)
                              : 168;
    feed.openMode = attributeText(element, "open-mode", &present) == "full" ? 1 : 0;
    insertSorted(feeds, std::move(feed));
  }
  return feeds;
}

// Writes the attribute names and words that parseFeedsList reads. The interval is stored even when
// expire is off, so it survives a round trip. The newline nodes put each feed on its own line, and
// an empty list gives a bare element.
std::string feedsListXml(const std::vector<FeedEntry>& feeds) {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  document->setProperty("SelectionLanguage", "XPath");
  MSXML2::IXMLDOMElementPtr list = document->createElement("feeds-list");
  document->appendChild(list);
  for (const FeedEntry& feed : feeds) {
    list->appendChild(document->createTextNode("\n"));
    MSXML2::IXMLDOMElementPtr element = document->createElement("feed");
    element->setAttribute("name", _variant_t(feed.name));
    element->setAttribute("url", _variant_t(feed.url));
    element->setAttribute("enabled", _variant_t(feed.enabled ? "true" : "false"));
    element->setAttribute("expire", _variant_t(feed.expire ? "true" : "false"));
    element->setAttribute("expire-interval", _variant_t(std::to_string(feed.expireInterval)));
    element->setAttribute("open-mode", _variant_t(feed.openMode == 1 ? "full" : "summary"));
    list->appendChild(element);
  }
  if (!feeds.empty()) list->appendChild(document->createTextNode("\n"));
  return document->get_xml();
}

// An address listed more than once appears once here, and one enabled entry is enough to include
// it.
std::set<std::string> enabledAddresses(const std::vector<FeedEntry>& feeds) {
  std::set<std::string> out;
  for (const FeedEntry& feed : feeds)
    if (feed.enabled) out.insert(feed.url);
  return out;
}

std::vector<FeedEntry> importOpml(const std::string& file, const std::set<std::string>& known) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  document->setProperty("SelectionLanguage", "XPath");
  bool parsed;
  // FF FE at the start marks little-endian UTF-16. Those bytes are joined in pairs, low byte
  // first, so 41 00 becomes 0x0041, and handed over as UTF-8 text. A file of odd length takes the
  // other branch.
  if (bytes.size() >= 2 && bytes.size() % 2 == 0 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) {
    std::u16string wide;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      wide.push_back(char16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8)));
    parsed = document->loadXML(utf16ToUtf8(wide)) == VARIANT_TRUE;
  } else {
    // The bytes as they are: the parser honours their declaration, else
    // reads UTF-8.
    parsed = document->load(_variant_t(file)) == VARIANT_TRUE;
  }
  std::vector<FeedEntry> feeds;
  if (!parsed) return feeds;
  // Finds outlines at any depth under body. XPath compares names case-sensitively, so translate
  // lowers the attribute's name first, and both xmlUrl and xmlurl match.
  MSXML2::IXMLDOMNodeListPtr outlines = document->selectNodes(
      "/*/body//outline[@*[translate(local-name(),'ABCDEFGHIJKLMNOPQRSTUVWXYZ',"
      "'abcdefghijklmnopqrstuvwxyz') = 'xmlurl']]");
  for (long i = 0; i < outlines->get_length(); ++i) {
    MSXML2::IXMLDOMNodePtr outline = outlines->get_item(i);
    MSXML2::IXMLDOMNodePtr address = outline->selectSingleNode(
        "@*[translate(local-name(),'ABCDEFGHIJKLMNOPQRSTUVWXYZ','abcdefghijklmnopqrstuvwxyz') = 'xmlurl']");
    MSXML2::IXMLDOMNodePtr title = outline->selectSingleNode("@title");
    FeedEntry feed;
    feed.url = address ? address->get_text() : std::string();
    feed.name = title ? title->get_text() : std::string();
    // Addresses are compared exactly. The set is not extended in the loop, so an address that
    // occurs twice in the file is returned twice.
    if (known.count(feed.url)) continue;
    feeds.push_back(std::move(feed));
  }
  return feeds;
}

// Stores name and address alone, so enabled, expiry and open mode are not in the file. importOpml
// can read it back, since it accepts xmlurl in any case.
bool exportOpml(const std::string& file, const std::vector<FeedEntry>& feeds) {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  document->appendChild(document->createProcessingInstruction("xml", "version=\"1.0\""));
  MSXML2::IXMLDOMElementPtr opml = document->createElement("opml");
  document->appendChild(opml);
  MSXML2::IXMLDOMElementPtr head = document->createElement("head");
  opml->appendChild(head);
  MSXML2::IXMLDOMElementPtr title = document->createElement("title");
  title->put_text("Lumora Feeds");
  head->appendChild(title);
  MSXML2::IXMLDOMElementPtr body = document->createElement("body");
  opml->appendChild(body);
  for (const FeedEntry& feed : feeds) {
    body->appendChild(document->createTextNode("\n"));
    MSXML2::IXMLDOMElementPtr outline = document->createElement("outline");
    outline->setAttribute("title", _variant_t(feed.name));
    outline->setAttribute("xmlurl", _variant_t(feed.url));
    body->appendChild(outline);
  }
  body->appendChild(document->createTextNode("\n"));
  // A failed write, such as to a path that can't be created, gives false. COM errors while the
  // document is being built are outside this block and pass on to the caller.
  try {
    document->save(_variant_t(file));
    return true;
  } catch (const _com_error&) {
    return false;
  }
}
