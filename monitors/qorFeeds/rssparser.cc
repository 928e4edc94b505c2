/*
 * Loads one RSS document into a DOM and reads its channel and items into records. loadURL sends a
 * path to the XML parser directly and any other address through an HTTP request; both leave the
 * result in `document`, which parse then queries by XPath. Building an item edits that DOM, since
 * the children it consumes are taken out. Two process-wide records, each under its own lock, serve
 * the HTTP side: the transfers in flight with their limits, and a single fetch started ahead. Bad
 * content is thrown as CRSSException and transfer or file failures as _com_error, but a failing
 * item is only logged and skipped.
 */
#include "monitors/qorFeeds/rssparser.h"

#include "runtime/identifiers.h"

#include <glib.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <sstream>

using namespace MSXML2;

namespace {

constexpr char kDublinCore[] = "http://purl.org/dc/elements/1.1/";
constexpr char kRdf[] = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr char kRss10[] = "http://purl.org/rss/1.0/";

// A macro rather than a function, so that __FILE__ and __LINE__ name the place that failed.
#define RSS_FAIL(text) throw CRSSException((text), __FILE__, __LINE__)

// ---- the fetches in flight, so that a stopping monitor can end them
struct Transfers {
  std::mutex lock;
  // Checked when a request registers to be sent, not when it is opened: openRequest still works
  // while this is set.
  bool stopped = false;
  std::set<IXMLHTTPRequest*> running;
  long connectMs = 30000;
  long receiveMs = 30000;
  long totalMs = IXMLHTTPRequest::kDefaultTotalTimeout;
};

Transfers& transfers() {
  static Transfers t;
  return t;
}

// Registers a request for the length of its exchange.
class RunningTransfer {
 public:
  explicit RunningTransfer(const IXMLHTTPRequestPtr& request) : request_(request) {
    Transfers& t = transfers();
    std::lock_guard<std::mutex> hold(t.lock);
    // Throwing here means the destructor does not run, which is right because nothing has been
    // inserted yet.
    if (t.stopped) _com_issue_errorex(E_ABORT, "The feed fetches are stopped.");
    t.running.insert(request_.GetInterfacePtr());
  }
  ~RunningTransfer() {
    Transfers& t = transfers();
    std::lock_guard<std::mutex> hold(t.lock);
    t.running.erase(request_.GetInterfacePtr());
  }
  RunningTransfer(const RunningTransfer&) = delete;
  RunningTransfer& operator=(const RunningTransfer&) = delete;

 private:
  // Holds a reference, so the raw pointer in `running` stays valid until the destructor has erased
  // it.
  IXMLHTTPRequestPtr request_;
};

// The charset parameter of a Content-Type, without quotes; empty when none.
std::string charsetOf(const std::string& contentType) {
  // The search runs on a lower-cased copy but the value is cut from the original; lower-casing
  // byte by byte keeps the length, so offsets fit both. For 'text/xml; Charset="UTF-8"; a=b' the
  // cut gives '"UTF-8"' and the result is 'UTF-8'.
  std::string lower = contentType;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  size_t at = lower.find("charset=");
  if (at == std::string::npos) return {};
  at += 8;
  size_t end = contentType.find(';', at);
  std::string value = contentType.substr(at, end == std::string::npos ? end : end - at);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  // Quotes go only as a matching pair; the size check keeps a lone quote from counting as both
  // ends.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return value;
}

// True for the UTF-16 mark in either byte order and for the three-byte UTF-8 mark. getHTTPText
// then leaves the HTTP charset aside.
bool hasByteOrderMark(const std::vector<uint8_t>& b) {
  return (b.size() >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) ||
         (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF);
}

// A selection that finds nothing gives an empty string, so a channel without a title or link is no
// error.
std::string textOf(const IXMLDOMNodePtr& node) { return node ? node->get_text() : std::string(); }

std::string printed(const CRSSDateTime& date) {
  std::ostringstream text;
  date.print(text);
  return text.str();
}

// A request opened with the limits of the moment, not yet sent.
IXMLHTTPRequestPtr openRequest(const std::string& address) {
  IXMLHTTPRequestPtr request = createXMLHTTPRequest();
  request->open("GET", address, _variant_t(false));
  {
    Transfers& t = transfers();
    std::lock_guard<std::mutex> hold(t.lock);
    // The limits are copied into the request under the lock, so one request gets a consistent set.
    // The receive limit is passed twice, for sending as well as receiving.
    request->setTimeouts(0, t.connectMs, t.receiveMs, t.receiveMs);
    request->setResponseLimits(t.totalMs, IXMLHTTPRequest::kDefaultMaxResponseBytes);
  }
  request->setRequestHeader("If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT");
  return request;
}

void sendRequest(const IXMLHTTPRequestPtr& request) {
  // The request was opened as synchronous, so send returns when the exchange is over and this
  // scope covers all of it. An abort has to come from another thread.
  RunningTransfer running(request);
  request->send();
}

// ---- the one fetch started ahead of the loadURL that takes it
struct Prefetch {
  std::mutex lock;
  std::string address;
  // Null means that no fetch is held; `address` and `sent` have a meaning only while this is set.
  IXMLHTTPRequestPtr request;
  std::future<void> sent;
};

Prefetch& prefetched() {
  static Prefetch p;
  return p;
}

// The prefetched request of `address`, sent; null when none was started.
IXMLHTTPRequestPtr takePrefetched(const std::string& address) {
  Prefetch& p = prefetched();
  std::future<void> sent;
  IXMLHTTPRequestPtr request;
  {
    std::lock_guard<std::mutex> hold(p.lock);
    // A fetch for another address stays where it is; only an exact match takes it.
    if (!p.request || p.address != address) return nullptr;
    request = std::move(p.request);
    sent = std::move(p.sent);
    p.request = nullptr;
    p.address.clear();
  }
  // Waits outside the lock, so that a slow download does not block other users of the record.
  // get() rethrows what the fetching thread threw; there is no second attempt.
  sent.get();  // the fetch's own failure, as a fetch made here would throw it
  return request;
}

}  // namespace

// ------------------------------------------------------------------ items
namespace {

// The first text or CDATA child of an element, as a text() step finds it.
IXMLDOMNodePtr firstTextOf(const IXMLDOMNodePtr& element) {
  // Looks at direct children only: '<title><b>x</b> y</title>' gives ' y', and
  // '<title><b>x</b></title>' gives null.
  for (IXMLDOMNodePtr child = element->get_firstChild(); child; child = child->get_nextSibling()) {
    const DOMNodeType type = child->get_nodeType();
    if (type == NODE_TEXT || type == NODE_CDATA_SECTION) return child;
  }
  return nullptr;
}

}  // namespace

CRSSItem::CRSSItem(const IXMLDOMElementPtr& item, const std::string& rssNamespace) {
  // Tells whether the item is in a namespace at all; one inherited from a default declaration
  // counts, with no prefix in the markup.
  const bool prefixed = !item->get_namespaceURI().empty();
  // As a selection with the undeclared prefix "rss:" would fail.
  if (prefixed && rssNamespace.empty())
    _com_issue_errorex(E_FAIL, "An item in a namespace in a document without one.");
  const std::string noNamespace;
  // Children must be in the same namespace as the fields sought: in a plain RSS 2.0 item a
  // 'media:title' is not taken for the title.
  const std::string& ns = prefixed ? rssNamespace : noNamespace;

  // One walk over the children finds, for each field, the first child of
  // its name that has text (as "name/text()" would), and the first guid
  // with an isPermaLink attribute (as "guid/@isPermaLink").
  enum Field { kTitle, kLink, kDescription, kGuid, kPubDate, kDcDate, kFields };
  // In the order of the first five Field values, which index it. kDcDate has no entry because it
  // is matched by the Dublin Core namespace.
  static const char* const kNames[] = {"title", "link", "description", "guid", "pubDate"};
  IXMLDOMNodePtr element[kFields];
  std::string text[kFields];
  std::string permaLink;
  bool permaLinkFound = false;
  for (IXMLDOMNodePtr child = item->get_firstChild(); child; child = child->get_nextSibling()) {
    if (child->get_nodeType() != NODE_ELEMENT) continue;
    const std::string name = child->get_baseName();
    const std::string uri = child->get_namespaceURI();
    int field = -1;
    if (uri == ns) {
      for (int f = kTitle; f <= kPubDate; ++f)
        if (name == kNames[f]) field = f;
    } else if (uri == kDublinCore && name == "date") {
      field = kDcDate;
    }
    if (field < 0) continue;
    // Stands before the check for a field already found, because the attribute and the text may
    // come from different guids. '<guid>a</guid><guid isPermaLink="true"/>' gives guid 'a' and
    // permaLink 'true', so 'a' becomes the link.
    if (field == kGuid && !permaLinkFound) {
      const _variant_t value = IXMLDOMElementPtr(child)->getAttribute("isPermaLink");
      if (value.vt == VT_BSTR) {
        permaLinkFound = true;
        permaLink = value.bstrVal;
      }
    }
    // An element without text does not occupy its field, so a later sibling of the same name can
    // still fill it.
    if (element[field]) continue;
    if (IXMLDOMNodePtr textNode = firstTextOf(child)) {
      // Only noted here; removing the child during the walk would cut it off from its next
      // sibling.
      element[field] = child;
      text[field] = textNode->get_text();
    }
  }
  // Call only for a field that was found. Further children of the same name stay in the item and
  // so in remainderXml.
  auto consume = [&](Field field) { item->removeChild(element[field]); };

  if (element[kTitle]) {
    title = text[kTitle];
    consume(kTitle);
  }
  if (element[kLink]) {
    link = text[kLink];
    // The weakest source of the key: a non-empty rdf:about replaces it, and a non-empty guid
    // replaces both.
    key = link;
    consume(kLink);
  }
  if (element[kDescription]) {
    description = text[kDescription];
    consume(kDescription);
  }
  {
    const _variant_t about = item->getAttribute("rdf:about");
    if (about.vt == VT_BSTR && !about.bstrVal.empty()) key = about.bstrVal;
  }
  if (element[kGuid]) {
    const std::string& guid = text[kGuid];
    if (!guid.empty()) {
      key = guid;
      // Replaces even a link element's text, but only for the exact value 'true'; a guid without
      // the attribute gives just the key.
      if (permaLink == "true") link = guid;
    }
    consume(kGuid);
  }
  if (title.empty() && link.empty() && description.empty()) RSS_FAIL("No content in item");
  // pubDate wins over dc:date. When both are present, the dc:date is not consumed and stays in
  // remainderXml.
  if (element[kPubDate]) {
    dateText = text[kPubDate];
    date = CRSSDateTime::fromRFC822(dateText);
    consume(kPubDate);
  } else if (element[kDcDate]) {
    dateText = text[kDcDate];
    date = CRSSDateTime::fromISO8601(dateText);
    consume(kDcDate);
  }
  // Second try for a text that is not in the format its element calls for.
  if (date.isNull()) date = CRSSDateTime::fromAny(dateText);
  // Has to follow every consume call, or consumed children would be stored twice, as fields and in
  // the remainder.
  remainderXml = item->get_xml();
  // Reached without a link, rdf:about or guid. The hash is taken while the key is still empty and
  // is then cached, so such an item has the key 'hash:' followed by its own version.
  if (key.empty()) key = "hash:" + getVersion();
}

const std::string& CRSSItem::getVersion() {
  if (!version.empty()) return version;
  CMD5Hash hash;
  if (!hash.isValid()) RSS_FAIL("CMD5Hash::CMD5Hash failed");
  // The order is part of the result: another order would change the versions, and also the keys
  // made from them.
  for (const std::string* text : {&description, &key, &link, &title})
    if (!text->empty()) hash.update(*text);
  const BYTE* digest = hash.getValue();
  const DWORD length = hash.getLength();
  if (!digest || !length) RSS_FAIL("CMD5Hash failed");
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (DWORD i = 0; i < length; ++i) {
    // High half first: the byte 0x3C becomes '3c'.
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 15]);
  }
  version = text;
  return version;
}

// ------------------------------------------------------------------ transfers
void CRSSParser::stopTransfers() {
  std::vector<IXMLHTTPRequestPtr> running;
  {
    Transfers& t = transfers();
    std::lock_guard<std::mutex> hold(t.lock);
    // Set under the same lock that guards registration, so a request is either in the set copied
    // below or refused when it tries to register.
    t.stopped = true;
    // Takes a reference to each request while the lock is held; once it is released, the fetching
    // thread may erase its entry and let go of the request.
    for (IXMLHTTPRequest* request : t.running) running.emplace_back(request);
  }
  // Outside the lock: the fetching thread takes it to leave.
  for (const IXMLHTTPRequestPtr& request : running) request->abort();
}

void CRSSParser::prefetch(const std::string& address) {
  // Must come first: assigning over the future of a std::async task waits for that task, and here
  // that would happen under the lock and without an abort.
  dropPrefetch();
  if (address.empty() || address[0] == '/' || address.compare(0, 7, "file://") == 0) return;
  IXMLHTTPRequestPtr request;
  try {
    request = openRequest(address);
  } catch (const _com_error&) {
    return;  // the loadURL of the address meets the same failure itself
  }
  Prefetch& p = prefetched();
  std::lock_guard<std::mutex> hold(p.lock);
  p.address = address;
  p.request = request;
  // The lambda holds its own reference, so the request outlives its removal from the record while
  // the thread is sending.
  p.sent = std::async(std::launch::async, [request] { sendRequest(request); });
}

void CRSSParser::dropPrefetch() {
  Prefetch& p = prefetched();
  std::future<void> sent;
  IXMLHTTPRequestPtr request;
  {
    std::lock_guard<std::mutex> hold(p.lock);
    request = std::move(p.request);
    sent = std::move(p.sent);
    p.request = nullptr;
    p.address.clear();
  }
  if (!request) return;
  // Aborted before the wait, so that get() does not sit through the rest of a download nobody
  // wants.
  request->abort();
  try {
    sent.get();
  } catch (...) {
    // An unused fetch's failure is nobody's.
  }
}

void CRSSParser::allowTransfers() {
  Transfers& t = transfers();
  std::lock_guard<std::mutex> hold(t.lock);
  t.stopped = false;
}

// Affects requests opened from now on; those already open keep the limits they were given.
void CRSSParser::setTransferTimeouts(long connectMs, long receiveMs, long totalMs) {
  Transfers& t = transfers();
  std::lock_guard<std::mutex> hold(t.lock);
  t.connectMs = connectMs;
  t.receiveMs = receiveMs;
  t.totalMs = totalMs;
}

std::string CRSSParser::loggedAddress(const std::string& address) {
  std::string shown = address;
  const size_t cut = shown.find_first_of("?#");
  if (cut != std::string::npos) shown.resize(cut);
  const size_t scheme = shown.find("://");
  if (scheme != std::string::npos) {
    const size_t host = scheme + 3;
    const size_t path = shown.find('/', host);
    // Searches backwards from the first slash of the path: an '@' inside the password is removed
    // with it, while one in the path stays.
    const size_t at = shown.rfind('@', path == std::string::npos ? shown.size() : path);
    if (at != std::string::npos && at >= host) shown.erase(host, at + 1 - host);
  }
  return shown;
}

std::string CRSSParser::loggedHeaders(const std::string& headers) {
  std::string shown;
  for (size_t begin = 0; begin < headers.size();) {
    size_t end = headers.find('\n', begin);
    end = end == std::string::npos ? headers.size() : end + 1;
    static const std::string kCookie = "set-cookie";
    const std::string line = headers.substr(begin, end - begin);
    // Compares just the start of the line and ignores case, so 'Set-Cookie2' is dropped too. Other
    // lines are copied with their line ends.
    if (strncasecmp(line.c_str(), kCookie.c_str(), kCookie.size()) != 0) shown += line;
    begin = end;
  }
  return shown;
}

// ------------------------------------------------------------------ the parser
void CRSSParser::loadURL(const std::string& address) {
  log("CRSSParser::loadURL: " + loggedAddress(address), __FILE__, __LINE__);
  static const std::string kFileScheme = "file://";
  if (address.compare(0, kFileScheme.size(), kFileScheme) == 0 &&
      address.size() > kFileScheme.size() && address[kFileScheme.size()] == '/')
    getFileText(address.substr(kFileScheme.size()));
  else if (!address.empty() && address[0] == '/')
    getFileText(address);
  else
    getHTTPText(address);
  parse();
}

IXMLDOMDocument2Ptr CRSSParser::prepare(IXMLDOMDocument2Ptr doc) {
  // The selections in parse are XPath and rely on this.
  doc->setProperty("SelectionLanguage", "XPath");
  doc->put_validateOnParse(VARIANT_FALSE);
  return doc;
}

void CRSSParser::getFileText(const std::string& path) {
  log("CRSSParser::getFileText: " + path, __FILE__, __LINE__);
  document = prepare(createDOMDocument(true));
  // The parser takes the encoding from the byte-order mark or the
  // declaration.
  if (document->load(_variant_t(path)) == VARIANT_TRUE) return;
  // Separates a file that is missing or cannot be read, thrown as _com_error, from bad XML, which
  // checkLoaded reports as CRSSException.
  const HRESULT code = document->get_parseError()->get_errorCode();
  if (code == XML_E_FILENOTFOUND)
    _com_issue_errorex(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "The feed file is not there: " + path);
  if (isLoadReadError(code))
    _com_issue_errorex(code, document->get_parseError()->get_reason());
  checkLoaded(VARIANT_FALSE);
}

void CRSSParser::getHTTPText(const std::string& address) {
  IXMLHTTPRequestPtr request = takePrefetched(address);
  if (!request) {
    request = openRequest(address);
    sendRequest(request);
  }
  // State 4 is a completed exchange; status, headers and body are read only after this check.
  if (request->get_readyState() != 4) _com_issue_errorex(E_ABORT, "The feed fetch was stopped.");
  log("HTTP status: " + request->get_statusText() + "\n" +
          loggedHeaders(request->getAllResponseHeaders()),
      __FILE__, __LINE__);
  if (request->get_status() != 200) RSS_FAIL("HTTP failed");

  const std::string charset = charsetOf(request->getResponseHeader("Content-Type"));
  const std::vector<uint8_t> body = request->get_responseBody();
  if (!charset.empty() && !hasByteOrderMark(body)) {
    // The server's charset outranks the declaration.
    gsize written = 0;
    GError* error = nullptr;
    gchar* text = g_convert(reinterpret_cast<const gchar*>(body.data()), gssize(body.size()),
                            "UTF-8", charset.c_str(), nullptr, &written, &error);
    if (text) {
      document = prepare(createDOMDocument(true));
      // Built with the converted length, not up to the first zero byte.
      const VARIANT_BOOL loaded = document->loadXML(std::string(text, written));
      g_free(text);
      checkLoaded(loaded);
      return;
    }
    // A charset that g_convert does not know, or that does not fit the bytes, is no failure: the
    // document parsed from the response itself is used below.
    log("HTTP charset " + charset + " not used: " + std::string(error->message), __FILE__,
        __LINE__);
    g_error_free(error);
  }
  IXMLDOMDocument2Ptr parsed = request->get_responseXML();
  // `document` is set before checkLoaded, which reads the parse error and the root from it.
  document = prepare(parsed);
  checkLoaded(parsed->get_parseError()->get_errorCode() == 0 ? VARIANT_TRUE : VARIANT_FALSE);
}

void CRSSParser::checkLoaded(VARIANT_BOOL loaded) {
  if (loaded != VARIANT_TRUE) {
    IXMLDOMParseErrorPtr error = document->get_parseError();
    char code[16];
    // The cast shows a negative code as its 32 bits: -2147467259 prints as 80004005. That is at
    // most eight digits, so the buffer suffices.
    std::snprintf(code, sizeof code, "%X", unsigned(error->get_errorCode()));
    log("XML parse error 0x" + std::string(code) + ": " + error->get_reason() + " at line " +
            std::to_string(error->get_line()) + ", column " +
            std::to_string(error->get_linepos()) + ":\n" + error->get_srcText(),
        __FILE__, __LINE__);
    RSS_FAIL("XML parse error");
  }
  if (!document->get_documentElement()) RSS_FAIL("Empty document");
}

std::string CRSSParser::getNamespace() {
  IXMLDOMElementPtr root = document->get_documentElement();
  if (!root) RSS_FAIL("Empty document");
  const std::string base = root->get_baseName();
  if (base == "rss") return root->get_namespaceURI();
  if (base == "RDF" && root->get_namespaceURI() == kRdf) {
    // The root of an RDF feed is in the RDF namespace, so the first element below it tells the RSS
    // one; an empty root counts as RSS 1.0. The path names no element and so needs no declared
    // prefix.
    IXMLDOMNodePtr first = document->selectSingleNode("/*/*");
    return first ? first->get_namespaceURI() : std::string(kRss10);
  }
  RSS_FAIL("Not an RSS document");
}

void CRSSParser::parse() {
  title.clear();
  link.clear();
  items.clear();
  const std::string ns = getNamespace();
  const std::string prefix = ns.empty() ? "" : "rss:";
  std::string declarations = std::string("xmlns:dc='") + kDublinCore + "' xmlns:rdf='" + kRdf + "'";
  if (!ns.empty()) declarations += " xmlns:rss='" + ns + "'";
  document->setProperty("SelectionNamespaces", declarations);

  IXMLDOMNodePtr channel = document->selectSingleNode("/*/" + prefix + "channel");
  if (channel) {
    std::string text;
    // The first of the three elements that has text decides. If its text is unreadable, fromAny
    // tries that same text; the other elements are not consulted.
    if (IXMLDOMNodePtr node = channel->selectSingleNode(prefix + "pubDate/text()")) {
      text = node->get_text();
      date = CRSSDateTime::fromRFC822(text);
    } else if (IXMLDOMNodePtr node = channel->selectSingleNode(prefix + "lastBuildDate/text()")) {
      text = node->get_text();
      date = CRSSDateTime::fromRFC822(text);
    } else if (IXMLDOMNodePtr node = channel->selectSingleNode("dc:date/text()")) {
      text = node->get_text();
      date = CRSSDateTime::fromISO8601(text);
    }
    if (date.isNull()) date = CRSSDateTime::fromAny(text);
    if (!date.isNull()) log("Feed date: " + printed(date), __FILE__, __LINE__);
    title = textOf(channel->selectSingleNode(prefix + "title/text()"));
    log("Feed name: " + title, __FILE__, __LINE__);
    link = textOf(channel->selectSingleNode(prefix + "link/text()"));
    log("Feed link: " + link, __FILE__, __LINE__);
  }

  // Searched at any depth, because items lie inside the channel in RSS 2.0 but beside it in RSS
  // 1.0. They are read even when there is no channel.
  IXMLDOMNodeListPtr found = document->selectNodes("//" + prefix + "item");
  const long count = found->get_length();
  items.reserve(size_t(count));
  for (long i = 0; i < count; ++i) {
    try {
      // If the constructor throws, emplace_back adds nothing and the loop goes on: three items of
      // which one has no content give two records.
      const CRSSItem& item = items.emplace_back(IXMLDOMElementPtr(found->get_item(i)), ns);
      // Logged by the parser, whose log has found its folder already.
      log("[" + item.key + "] " + (item.title.empty() ? item.link : item.title), __FILE__,
          __LINE__);
    } catch (const CRSSException& e) {
      log(e.getMessage() + " (" + e.getFile() + ", line " + std::to_string(e.getLine()) + ")",
          __FILE__, __LINE__);
    } catch (const _com_error& e) {
      logComError(e, __FILE__, __LINE__);
    }
  }
}
