// The RSS parser in this process: where a feed comes from, its encodings,
// the channel, what is not RSS, and fetches that stall or are stopped.
#include "monitor_support.h"
#include "monitors/qorFeeds/rssfeed.h"
#include "monitors/qorFeeds/rssparser.h"
#include "runtime/logger.h"
#include "runtime/testing/httpserver.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using httptest::HttpAnswer;
using httptest::HttpRequest;
using httptest::HttpServer;
using namespace std::chrono_literals;

// The folder comes back as given, with no slash added, so callers put their own "/" before the
// file name.
std::string tempFolder() {
  const char* tmp = getenv("TMPDIR");
  return tmp ? tmp : "/tmp";
}

// The result is cut by the byte count that g_convert reports, not at the first zero byte: in
// UTF-16 an ASCII letter has a zero as one of its two bytes. g_convert returns null for text that
// the target encoding cannot hold, which fails the running test.
std::string convert(const std::string& utf8, const char* to) {
  gsize written = 0;
  gchar* out = g_convert(utf8.data(), gssize(utf8.size()), to, "UTF-8", nullptr, &written, nullptr);
  EXPECT_NE(out, nullptr) << to;
  std::string bytes(out ? out : "", written);
  g_free(out);
  return bytes;
}

// Works on its own copy and changes only the first match. A missing text fails the test but
// returns the copy unchanged, so a fixture that no longer holds the expected declaration is
// noticed.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A plain copy of one item's strings, which outlives the parser it came from. Equality covers all
// six fields, but the printer below leaves out link and remainder, so two items that print alike
// in a failure may differ in one of those.
struct Item {
  std::string title, description, link, key, version, remainder;
  bool operator==(const Item&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Item& i) {
  return os << i.title << "|" << i.description << "|" << i.key << "|" << i.version;
}

struct Reading {
  std::string title, link;
  std::vector<Item> items;
};

// Uses a new parser for each call and copies out what the tests compare. Exceptions of loadURL
// pass through, which is what lets comError and rssError tell how a load failed.
Reading read(const std::string& address) {
  CRSSParser parser;
  parser.loadURL(address);
  Reading r{parser.title, parser.link, {}};
  for (CRSSItem& i : parser.items)
    r.items.push_back({i.title, i.description, i.link, i.key, i.getVersion(), i.remainderXml});
  return r;
}

// Turns a thrown _com_error into its HRESULT, and no throw into S_OK. An exception of another type
// is not caught here and fails the test that called it.
HRESULT comError(const std::function<void()>& f) {
  try {
    f();
  } catch (const _com_error& e) {
    return e.Error();
  }
  return S_OK;
}

// The counterpart of comError for the parser's own exceptions. An empty string means that nothing
// was thrown.
std::string rssError(const std::function<void()>& f) {
  try {
    f();
  } catch (const CRSSException& e) {
    return e.what();
  }
  return "";
}

// Stopping, allowing and the time limits are set by static calls on CRSSParser, so they are shared
// by all tests in the process and have to be put back after each one.
class ParserTest : public ::testing::Test {
 protected:
  // S_OK is demanded, not just success: S_FALSE would mean that COM was already initialised on
  // this thread, so an earlier test left its initialisation unbalanced.
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  void TearDown() override {
    // Runs after a failed assertion too, so a test that returns early while transfers are stopped
    // does not make the next one end with E_ABORT.
    CRSSParser::allowTransfers();
    CRSSParser::setTransferTimeouts(30000, 30000, MSXML2::IXMLHTTPRequest::kDefaultTotalTimeout);
    CoUninitialize();
  }
};

TEST_F(ParserTest, FilesByAddressAndByPath) {
  const std::string path = montest::feedFile("rss20.xml");
  const Reading byPath = read(path);
  const Reading byAddress = read("file://" + path);
  EXPECT_EQ(byPath.title, "Lighthouse Log");
  ASSERT_EQ(byPath.items.size(), 5u);
  // The comparison takes in keys and versions, so neither may depend on how the address of the
  // file was written.
  EXPECT_EQ(byAddress.items, byPath.items);

  // The scheme is matched with case: this is no file and no web address.
  EXPECT_EQ(comError([&] { read("FILE://" + path); }), E_INVALIDARG);
  // A missing file gives the same error by path and by address.
  EXPECT_EQ(comError([&] { read("/nowhere/feed.xml"); }), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(comError([&] { read("file:///nowhere/feed.xml"); }),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

// One feed written in several encodings reads the same.
TEST_F(ParserTest, EncodingsFromTheByteOrderMarkTheDeclarationOrTheServer) {
  const std::string utf8 = montest::readFile(montest::feedFile("nonascii.xml"));
  const Reading expected = read(montest::feedFile("nonascii.xml"));
  // The reference reading is checked against literal texts first. Without this, a mistake made
  // alike in all encodings would pass the comparisons below.
  ASSERT_EQ(expected.title, "Café Ångström");
  ASSERT_EQ(expected.items.size(), 1u);
  EXPECT_EQ(expected.items[0].title, "Crème brûlée, ½ price");
  EXPECT_EQ(expected.items[0].description, "Größe: groß - très bien");

  // The converter to UTF-16LE writes no byte order mark, so FF FE is put in front. The declaration
  // is changed as well, to agree with the bytes.
  const std::string utf16 =
      "\xFF\xFE" + convert(replaced(utf8, "encoding=\"UTF-8\"", "encoding=\"UTF-16\""), "UTF-16LE");
  const std::string latin1 =
      convert(replaced(utf8, "encoding=\"UTF-8\"", "encoding=\"ISO-8859-1\""), "ISO-8859-1");
  // These bytes still declare UTF-8 but are Latin-1: é is the single byte E9. They read correctly
  // only if the charset of the HTTP answer wins over the declaration, so they are not among the
  // files below, which have no answer to name one.
  const std::string undeclaredLatin1 = convert(utf8, "ISO-8859-1");
  const std::string folder = tempFolder();
  for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"utf16.xml", utf16},
                                    {"latin1.xml", latin1}}) {
    SCOPED_TRACE(name);
    montest::writeFile(folder + "/" + name, bytes);
    const Reading file = read(folder + "/" + name);
    EXPECT_EQ(file.title, expected.title);
    EXPECT_EQ(file.items, expected.items);
    EXPECT_EQ(read("file://" + folder + "/" + name).items, expected.items);
  }

  // Over HTTP: the declaration, or the charset of the answer, which wins.
  HttpServer server([&](const HttpRequest& r) {
    HttpAnswer a;
    a.contentType = "application/rss+xml";
    if (r.path == "/declared") a.body = latin1;
    if (r.path == "/utf16") a.body = utf16;
    if (r.path == "/charset") {
      a.body = undeclaredLatin1;
      // The charset stands in quotes here, and without quotes in "/header" and "/raw"; both forms
      // have to be understood.
      a.contentType = "text/xml; charset=\"ISO-8859-1\"";
    }
    if (r.path == "/header") {
      a.body = undeclaredLatin1;
      // The type is given through the header list instead, with another spelling of the header's
      // name and the charset in small letters, so the match may not depend on case.
      a.contentType.clear();
      a.headers = {{"Content-type", "application/xml;charset=iso-8859-1"}};
    }
    if (r.path == "/raw") {
      // No length: the body ends with the connection.
      a.raw = "HTTP/1.0 200 OK\r\nContent-Type: text/xml; charset=ISO-8859-1\r\n\r\n" +
              undeclaredLatin1;
    }
    return a;
  });
  for (const char* path : {"/declared", "/utf16", "/charset", "/header", "/raw"}) {
    SCOPED_TRACE(path);
    const Reading web = read(server.url(path));
    EXPECT_EQ(web.title, expected.title);
    EXPECT_EQ(web.items, expected.items);
  }
}

// Each feed offers its channel date in another form, and the expected texts are in UTC.
TEST_F(ParserTest, ChannelDates) {
  struct Case {
    const char* feed;
    const char* utc;  // null: no channel date
  } cases[] = {
      {"rss091.xml", "2003-10-07 10:00:00"},      // pubDate
      {"rss20.xml", "2003-10-08 12:30:00"},       // lastBuildDate
      {"rss20dcdate.xml", "2003-10-07 08:00:00"}, // dc:date only
      {"rss10.xml", "2003-10-07 10:00:00"},
      {"rss20nodates.xml", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.feed);
    CRSSParser parser;
    parser.loadURL(montest::feedFile(c.feed));
    if (c.utc) {
      EXPECT_EQ(montest::dateText(parser.date.toVariantTime()), c.utc);
    } else {
      EXPECT_TRUE(parser.date.isNull());
    }
    // A feed without dates must still give its items; this also shows that the null date above
    // does not come from a feed that was read as empty.
    EXPECT_FALSE(parser.items.empty());
  }
}

// Checks which element supplies an item's key and link. The order of preference can be followed
// step by step in itemsBySelections below: guid, then rdf:about, then link, then a hash.
TEST_F(ParserTest, ItemsAndTheirKeys) {
  CRSSParser parser;
  parser.loadURL(montest::feedFile("rss20.xml"));
  ASSERT_EQ(parser.items.size(), 5u);  // the item with nothing but a category is dropped
  const CRSSItem& horn = parser.items[0];
  EXPECT_EQ(horn.key, "tag:lighthouse.example,2003:horn");  // a guid without isPermaLink
  EXPECT_EQ(horn.link, "http://lighthouse.example/2003/10/horn");
  EXPECT_EQ(horn.dateText, "Tue, 07 Oct 2003 22:15:00 +0200");
  // Elements that became fields are gone from the remainder; only what the parser has no field for
  // stays, still wrapped in its item element.
  EXPECT_EQ(horn.remainderXml, "<item><category>Repairs</category></item>");
  EXPECT_EQ(parser.items[1].link, "http://lighthouse.example/2003/10/lamp");  // "true"
  EXPECT_EQ(parser.items[2].link, "http://lighthouse.example/2003/10/gulls");  // "True"
  // The guid is the key whatever its isPermaLink says, but "True" with a capital does not make it
  // the link, so key and link differ here.
  EXPECT_EQ(parser.items[2].key, "http://lighthouse.example/guid/gulls");
  // An item with nothing to name it gets a key made from its version. Only the prefix is compared,
  // so the test does not depend on the hash itself.
  EXPECT_EQ(parser.items[3].key.substr(0, 5), "hash:");
  EXPECT_EQ(parser.items[4].title, "Second title");

  CRSSParser rdf;
  rdf.loadURL(montest::feedFile("rss10.xml"));
  ASSERT_EQ(rdf.items.size(), 2u);
  EXPECT_EQ(rdf.items[0].key, "http://rdf.example/one");
  EXPECT_EQ(rdf.items[1].key, "http://rdf.example/two.html");

  CRSSParser empty;
  empty.loadURL(montest::feedFile("rdfempty.xml"));
  // An RDF document without items is an empty feed, not an error.
  EXPECT_TRUE(empty.items.empty());
}

TEST_F(ParserTest, WhatIsNotRss) {
  HttpServer server([](const HttpRequest& r) {
    HttpAnswer a;
    if (r.path == "/gone") {
      a.status = 404;
      a.reason = "Not Found";
    } else if (r.path == "/moved") {
      // 304 is no error in HTTP, but it brings no feed to read, so the parser has to treat it like
      // any other failed answer.
      a.status = 304;
      a.reason = "Not Modified";
    } else {
      a.body = montest::readFile(montest::feedFile("rss091.xml"));
    }
    return a;
  });
  EXPECT_EQ(rssError([&] { read(server.url("/gone")); }), "HTTP failed");
  EXPECT_EQ(rssError([&] { read(server.url("/moved")); }), "HTTP failed");
  // Atom is well-formed XML, so this error has to come from looking at the document, while the
  // next feed already fails in the XML parser.
  EXPECT_EQ(rssError([&] { read(montest::feedFile("atom.xml")); }), "Not an RSS document");
  EXPECT_EQ(rssError([&] { read(montest::feedFile("notxml.html")); }), "XML parse error");
  // The fixed If-Modified-Since asks for the whole feed every time.
  read(server.url("/feed"));
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().header("If-Modified-Since"), "Mon, 01 Jan 2001 00:00:00 GMT");
}

// The feeds log tells which feed was fetched and how the server answered,
// but not the password or token in its address, nor the cookies it set.
TEST_F(ParserTest, TheLogKeepsNoSecretsOfTheAddressOrTheAnswer) {
  HttpServer server([](const HttpRequest&) {
    HttpAnswer a;
    a.body = montest::readFile(montest::feedFile("rss091.xml"));
    a.headers = {{"Set-Cookie", "session=cookie-secret-1; Path=/"},
                 {"set-cookie", "other=cookie-secret-2"},
                 {"X-Served-By", "the-test-server"}};
    return a;
  });
  fs::create_directories(getDefaultLogDirectory());
  const std::string log = getDefaultLogDirectory() + "/qorFeeds.log";
  // Removes what earlier tests logged, so that the searches below see only this fetch. A log that
  // does not exist yet is no error for remove.
  fs::remove(log);
  std::string address = server.url("/private/feed.xml") + "?token=query-secret#fragment-secret";
  address.insert(address.find("://") + 3, "someone:password-secret@");
  read(address);
  const std::string text = montest::readFile(log);
  for (const char* secret : {"password-secret", "query-secret", "fragment-secret", "someone",
                             "cookie-secret-1", "cookie-secret-2"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  // The address must still be there without its secret parts. A log that is empty, or that drops
  // the whole address, would pass the loop above but fails here.
  EXPECT_NE(text.find(server.url("/private/feed.xml")), std::string::npos) << text;
  EXPECT_NE(text.find("the-test-server"), std::string::npos) << text;
}

// A server that answers nothing, or a byte now and then: the fetch ends
// within its limits with a COM error, which getFeedItems returns.
TEST_F(ParserTest, StalledServersEndWithinTheTimeouts) {
  // The last limit, on the whole transfer, is 60 seconds and so beyond the 30 seconds allowed
  // below. Both fetches therefore have to be ended by one of the 2-second limits.
  CRSSParser::setTransferTimeouts(2000, 2000, 60000);
  HttpServer server([](const HttpRequest& r) {
    HttpAnswer a;
    a.body = montest::readFile(montest::feedFile("rss091.xml"));
    if (r.path == "/never") a.never = true;
    // The pause between bytes is far longer than the limits, so having received something does not
    // save the transfer.
    if (r.path == "/trickle") a.byteInterval = 60s;
    return a;
  });
  for (const char* path : {"/never", "/trickle"}) {
    SCOPED_TRACE(path);
    CComObject<CRSSFeed>* feed = nullptr;
    ASSERT_EQ(CComObject<CRSSFeed>::CreateInstance(&feed), S_OK);
    // CreateInstance returns an object with no references yet. The holder takes the first one and
    // frees the feed at the end of the round.
    IFeedPtr holder(static_cast<IFeed*>(feed));
    ASSERT_EQ(holder->connect("<feed url='" + server.url(path) + "'/>"), S_OK);
    CComObject<montest::CTestFeedsStore>* store = nullptr;
    IFeedsStorePtr storeHolder = montest::newStore(&store);
    const auto start = std::chrono::steady_clock::now();
    // 7 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so finding it unchanged afterwards
    // shows that a failed call leaves the output alone.
    VARIANT_BOOL completed = 7;
    EXPECT_EQ(holder->getFeedItems(storeHolder, &completed), HRESULT_FROM_WIN32(12002));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(completed, 7);
    // A fetch that fails must not leave items in the store.
    EXPECT_TRUE(store->inserts().empty());
  }
}

// The stopping thread ends a fetch at once, whatever the limits, and no
// new fetch starts until fetches are allowed again.
TEST_F(ParserTest, StopEndsAFetchInFlight) {
  HttpServer server([](const HttpRequest&) {
    HttpAnswer a;
    a.never = true;
    return a;
  });
  // The fetch runs on a thread of its own, which needs its own COM initialisation. The future is
  // declared after the server and so destroyed first; its destructor waits for the thread, which
  // therefore never uses a server that is gone.
  auto fetch = std::async(std::launch::async, [&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const HRESULT hr = comError([&] { read(server.url("/feed")); });
    CoUninitialize();
    return hr;
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Waits until the server has seen the request, so that the stop meets a transfer in flight and
  // not one that has yet to start. The deadline keeps a broken fetch from hanging the test.
  while (server.requests().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(fetch.wait_for(200ms), std::future_status::timeout);  // it waits for the answer

  const auto stopped = std::chrono::steady_clock::now();
  // Called from this thread while the other one is blocked in its load; the stop has to reach
  // across threads.
  CRSSParser::stopTransfers();
  ASSERT_EQ(fetch.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fetch.get(), E_ABORT);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);

  // The stop stays in force after the first fetch has ended, so a later one is refused in the same
  // way until allowTransfers.
  EXPECT_EQ(comError([&] { read(server.url("/again")); }), E_ABORT);
  CRSSParser::allowTransfers();
  // A second server is needed, as the first one never answers.
  HttpServer fine([](const HttpRequest&) {
    HttpAnswer a;
    a.body = montest::readFile(montest::feedFile("rss091.xml"));
    return a;
  });
  EXPECT_EQ(read(fine.url("/feed")).items.size(), 2u);
}

}  // namespace

namespace {

// The stored item XML as the document road writes it: itemDocument, then
// the feed lines appended, then saved.
std::string itemXmlThroughDocument(const CRSSItem& item, const std::string& name,
                                   const std::string& link, const std::string& url) {
  // The slow but plain way to the same text, kept as the reference for CRSSFeed::itemXml. The DOM
  // does the escaping and the serialising here, so itemXml has to match it byte for byte.
  MSXML2::IXMLDOMDocument2Ptr doc = CRSSFeed::itemDocument(item);
  MSXML2::IXMLDOMElementPtr root = doc->get_documentElement();
  for (const auto& [tag, text] : {std::pair<const char*, const std::string&>{"feed-name", name},
                                  {"feed-link", link},
                                  {"feed-url", url}}) {
    // Each of the three elements has a line break in front of it, and none follows the last one.
    root->appendChild(doc->createTextNode("\n"));
    MSXML2::IXMLDOMElementPtr element = doc->createElement(tag);
    element->put_text(text);
    root->appendChild(element);
  }
  return doc->get_xml();
}

}  // namespace

TEST_F(ParserTest, ItemXmlIsWrittenAsTheDocumentRoadWroteIt) {
  // Each item's remainder and texts are one case: escapes, empty texts,
  // namespaces, CDATA, blanks (dropped by a load), attributes, non-ASCII.
  const std::string feed =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<rss version=\"2.0\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
      " xmlns:media=\"http://search.yahoo.com/mrss/\">\n<channel>\n"
      "<title>Caf\xC3\xA9 &amp; \"Co\" &lt;news&gt;</title><link>http://x.example/?a=1&amp;b=2</link>\n"
      "<item><title>Plain</title></item>\n"
      "<item><title>A &amp; B &lt;c&gt; \"q\" 'a'</title>"
      "<description>&lt;p&gt;Para&amp;nbsp;&lt;/p&gt;\r\nline two&#13;</description>"
      "<link>http://x.example/?a=1&amp;b=2</link><guid>k&amp;1</guid>"
      "<pubDate>Tue, 07 Oct 2003 22:15:00 +0200</pubDate></item>\n"
      "<item><description><![CDATA[<b>bold</b> & raw]]></description>"
      "<category domain=\"a&amp;b &quot;q&quot;\">One</category>\n  <category>Two</category>\n"
      "<dc:creator>Ann</dc:creator><media:content url=\"http://x.example/m.jpg\"/></item>\n"
      "<item><title>  </title><link>http://x.example/l</link><comments><![CDATA[a> <b]]></comments>"
      "<source url=\"http://s.example/\">S\xE2\x82\xAC</source><x:y xmlns:x=\"urn:x\" x:a=\"1\">"
      "t<!-- c --> <z/></x:y></item>\n"
      "<item><title>Blank kept</title><foo xml:space=\"preserve\">   </foo></item>\n"
      "<item><title>Empty child</title><enclosure url=\"u\" length=\"0\" type=\"a/b\"></enclosure>"
      "<tab>\t</tab></item>\n"
      "</channel>\n</rss>\n";
  // Blanks inherited as kept from the channel are dropped by a load of the
  // remainder alone.
  const std::string preserving =
      "<rss version=\"2.0\"><channel xml:space=\"preserve\"><title>P</title>\n"
      "<item> <title>Kept</title>\n <category>C</category> <x> </x></item></channel></rss>";
  // The process id keeps test processes that run at the same time from overwriting each other's
  // file.
  const std::string path = tempFolder() + "/itemxml-" + std::to_string(getpid()) + ".xml";
  size_t checked = 0;
  for (const std::string& text : {feed, preserving}) {
    montest::writeFile(path, text);
    CRSSParser parser;
    parser.loadURL(path);
    // The file can go at once, because the items and the channel's texts are used from memory from
    // here on.
    std::remove(path.c_str());
    ASSERT_FALSE(parser.items.empty());
    // One set of lines has characters that need escaping, the other is all empty, where the form
    // of an empty element matters.
    const std::vector<std::tuple<std::string, std::string, std::string>> feedLines = {
        {parser.title, parser.link, "http://x.example/feed?x=<1>&y=\"2\""},
        {"", "", ""},
    };
    for (const auto& [name, link, url] : feedLines) {
      for (CRSSItem& item : parser.items) {
        const std::string expected = itemXmlThroughDocument(item, name, link, url);
        EXPECT_EQ(CRSSFeed::itemXml(item, name, link, url), expected) << item.remainderXml;
        ++checked;
      }
    }
  }
  // The first feed has six items and the second one, and each is written with two sets of feed
  // lines: (6 + 1) * 2 = 14. An item lost by the parser would otherwise just go unchecked.
  EXPECT_EQ(checked, 14u);
  // An item without a remainder.
  CRSSItem bare;
  // With an empty remainder there is no XML to start from, so both ways have to build the item
  // element themselves.
  bare.title = "t";
  EXPECT_EQ(CRSSFeed::itemXml(bare, "n", "l", "u"), itemXmlThroughDocument(bare, "n", "l", "u"));
}

TEST_F(ParserTest, APrefetchedFeedIsTakenByItsLoadAndDroppedOtherwise) {
  HttpServer server([](const HttpRequest& r) {
    HttpAnswer a;
    if (r.path == "/stall") {
      a.never = true;
    } else if (r.path == "/gone") {
      a.status = 404;
      a.reason = "Not Found";
    } else {
      a.body = montest::readFile(montest::feedFile("rss091.xml"));
    }
    return a;
  });
  // Counts the requests for one path, which tells whether a load used the prefetched answer or
  // asked the server again.
  auto count = [&](const std::string& path) {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  };
  // Taken: one request serves the load.
  CRSSParser::prefetch(server.url("/a"));
  EXPECT_EQ(read(server.url("/a")).items.size(), 2u);
  EXPECT_EQ(count("/a"), 1u);
  // Another address is fetched on its own; a dropped prefetch is not reused.
  CRSSParser::prefetch(server.url("/b"));
  EXPECT_EQ(read(server.url("/c")).items.size(), 2u);
  EXPECT_EQ(count("/c"), 1u);
  CRSSParser::dropPrefetch();
  // The dropped prefetch may or may not have reached the server, so the check below is relative to
  // this count and not to a fixed number.
  const size_t before = count("/b");
  EXPECT_EQ(read(server.url("/b")).items.size(), 2u);
  EXPECT_EQ(count("/b"), before + 1);
  // A failure reaches the load as a fetch of its own would give it.
  CRSSParser::prefetch(server.url("/gone"));
  EXPECT_EQ(rssError([&] { read(server.url("/gone")); }), "HTTP failed");
  // A stalled prefetch is ended by dropping it, and by a stop.
  for (const bool stop : {false, true}) {
    // The second round finds the first round's request already recorded, so waiting for any
    // request to "/stall" would not do; it has to be one more than now.
    const size_t stalls = count("/stall");
    CRSSParser::prefetch(server.url("/stall"));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (count("/stall") == stalls && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    ASSERT_GT(count("/stall"), stalls);
    const auto started = std::chrono::steady_clock::now();
    if (stop) {
      CRSSParser::stopTransfers();
      // The load must neither wait for the stalled prefetch nor start a fetch of its own while
      // transfers are stopped.
      EXPECT_EQ(comError([&] { read(server.url("/stall")); }), E_ABORT);
      CRSSParser::allowTransfers();
    } else {
      // The time check after this covers the call itself: dropping may not wait for an answer that
      // never comes.
      CRSSParser::dropPrefetch();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  }
}

namespace {

// All that is compared of an item in the walk test. The date is held as text, with "null" for
// none, so that the default equality and the printer work on it.
struct Fields {
  std::string title, link, description, key, dateText, date, remainder, version;
  bool operator==(const Fields&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Fields& f) {
  return os << "[" << f.key << "] title=" << f.title << " link=" << f.link
            << " description=" << f.description << " date=" << f.dateText << " (" << f.date
            << ") remainder=" << f.remainder;
}

Fields fieldsOf(CRSSItem& item) {
  return {item.title,    item.link,
          item.description, item.key,
          item.dateText, item.date.isNull() ? "null" : montest::dateText(item.date.toVariantTime()),
          item.remainderXml, item.getVersion()};
}

// The items of a feed read with one selection per field, as the parser
// read them before it walked each item's children once: the reference.
// An item that the reading refuses is an empty optional.
std::vector<std::optional<Fields>> itemsBySelections(const std::string& text) {
  using namespace MSXML2;
  IXMLDOMDocument2Ptr doc = createDOMDocument(true);
  doc->setProperty("SelectionLanguage", "XPath");
  EXPECT_EQ(doc->loadXML(text), VARIANT_TRUE);
  IXMLDOMElementPtr root = doc->get_documentElement();
  std::string ns = root->get_namespaceURI();
  // In RSS 1.0 the root belongs to the RDF namespace and says nothing about the items. The
  // namespace of its first child, such as channel, is used instead, or the RSS 1.0 one if the root
  // has no child.
  if (root->get_baseName() == "RDF") {
    IXMLDOMNodePtr first = doc->selectSingleNode("/*/*");
    ns = first ? first->get_namespaceURI() : "http://purl.org/rss/1.0/";
  }
  std::string declarations =
      "xmlns:dc='http://purl.org/dc/elements/1.1/' "
      "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'";
  // An unprefixed name in XPath means no namespace, even where the document has a default one.
  // Items in a namespace are therefore only found through the rss prefix bound here.
  if (!ns.empty()) declarations += " xmlns:rss='" + ns + "'";
  doc->setProperty("SelectionNamespaces", declarations);
  IXMLDOMNodeListPtr found = doc->selectNodes(ns.empty() ? "//item" : "//rss:item");
  std::vector<std::optional<Fields>> items;
  for (long i = 0; i < found->get_length(); ++i) {
    IXMLDOMElementPtr item = found->get_item(i);
    CRSSItem read;
    try {
      const std::string prefix = item->get_namespaceURI().empty() ? "" : "rss:";
      // Finds the first text node directly inside a named child, keeps its text and removes the
      // whole child. An element without text of its own is passed over and stays:
      // <title/><title>second</title> gives "second". Text after a comment is lost: <title>a<!-- c
      // -->b</title> gives "a".
      auto take = [&](const std::string& xpath, std::string& into) {
        IXMLDOMNodePtr node = item->selectSingleNode(xpath);
        if (!node) return false;
        into = node->get_text();
        item->removeChild(node->get_parentNode());
        return true;
      };
      take(prefix + "title/text()", read.title);
      // The key is set here first, then overwritten by a non-empty rdf:about and at last by a
      // non-empty guid, so the order of these steps is the order of preference.
      if (take(prefix + "link/text()", read.link)) read.key = read.link;
      take(prefix + "description/text()", read.description);
      const _variant_t about = item->getAttribute("rdf:about");
      if (about.vt == VT_BSTR && !about.bstrVal.empty()) read.key = about.bstrVal;
      // Looked up before take removes the guid, as the attribute would go with it. It is the first
      // isPermaLink of any guid in the item: for <guid isPermaLink="true"/><guid>k2</guid> the
      // attribute comes from the first and the text from the second, so k2 becomes the link.
      IXMLDOMNodePtr permaLink = item->selectSingleNode(prefix + "guid/@isPermaLink");
      std::string guid;
      if (take(prefix + "guid/text()", guid) && !guid.empty()) {
        read.key = guid;
        if (permaLink && permaLink->get_text() == "true") read.link = guid;
      }
      // Tested after the guid, which may have supplied the link. An item with only a plain guid
      // has a key but none of these three, and is refused.
      if (read.title.empty() && read.link.empty() && read.description.empty()) {
        items.emplace_back();
        continue;
      }
      // dc:date is only tried when there is no pubDate text. An item with both keeps its dc:date
      // in the remainder.
      if (take(prefix + "pubDate/text()", read.dateText))
        read.date = CRSSDateTime::fromRFC822(read.dateText);
      else if (take("dc:date/text()", read.dateText))
        read.date = CRSSDateTime::fromISO8601(read.dateText);
      // The last try for a text that the expected format did not fit. An item whose date still
      // cannot be read is kept, with a null date.
      if (read.date.isNull()) read.date = CRSSDateTime::fromAny(read.dateText);
      // Has to come after all the takes, since it writes out whatever they left in the item.
      read.remainderXml = item->get_xml();
      if (read.key.empty()) read.key = "hash:" + read.getVersion();
      items.push_back(fieldsOf(read));
    } catch (const _com_error&) {
      // One item that cannot be read counts as refused and does not end the reading of the others.
      items.emplace_back();
    }
  }
  return items;
}

}  // namespace

// Every field of every family's items, read by the one walk over each item's
// children, is what one selection per field read; refused items are skipped
// and the others kept.
TEST_F(ParserTest, EachItemsFieldsAreFoundByOneWalkAsBySelections) {
  struct Case {
    const char* name;
    std::string feed;
    size_t kept;  // items the parser keeps
  };
  const std::string dc = " xmlns:dc=\"http://purl.org/dc/elements/1.1/\"";
  const std::string content = " xmlns:content=\"http://purl.org/rss/1.0/modules/content/\"";
  const std::string media = " xmlns:media=\"http://search.yahoo.com/mrss/\"";
  const Case cases[] = {
      {"rss 2.0, every field",
       "<rss version=\"2.0\"" + dc + content + media + "><channel><title>C</title>"
       "<item><title>T &amp; U</title><link>http://x.example/1</link>"
       "<description><![CDATA[<p>D</p>]]></description><author>a@x.example</author>"
       "<category domain=\"d\">K</category><comments>http://x.example/c</comments>"
       "<enclosure url=\"http://x.example/e.mp3\" length=\"1\" type=\"audio/mpeg\"/>"
       "<guid isPermaLink=\"false\">g1</guid><pubDate>Tue, 07 Oct 2003 22:15:00 +0200</pubDate>"
       "<source url=\"http://s.example/\">S</source><dc:date>2001-01-01T00:00:00Z</dc:date>"
       "<content:encoded><![CDATA[<p>full</p>]]></content:encoded>"
       "<media:title>not the title</media:title><dc:creator>Ann</dc:creator></item>"
       "<item><media:title>M</media:title><title>after a foreign title</title></item>"
       "</channel></rss>",
       2},
      {"rss 2.0, dc:date and repeated or odd children",
       "<rss version=\"2.0\"" + dc + "><channel>"
       "<item><title/><title>second</title><dc:date>2003-10-07T10:00:00+02:00</dc:date>"
       "<guid>no-permalink</guid><guid isPermaLink=\"true\">late</guid></item>"
       "<item><title>a<!-- c -->b</title><title>c</title><link><b>x</b></link>"
       "<link>http://x.example/2</link><guid isPermaLink=\"true\"/><guid>k2</guid></item>"
       "<item><category>nothing else</category></item>"
       "<item><description>d only</description><pubDate>not a date at all</pubDate></item>"
       "<item><title><![CDATA[cdata title]]></title><guid isPermaLink=\"True\">G</guid>"
       "<pubDate>Mon, 06 Oct 2003 07:00:00 EST</pubDate><pubDate>Tue, 07 Oct 2003 07:00:00 EST"
       "</pubDate></item>"
       "<item><guid>only a guid</guid></item>"
       "</channel></rss>",
       4},
      {"rss 2.0 in a namespace",
       "<rss xmlns=\"http://backend.userland.com/rss2\" version=\"2.0\"" + dc + "><channel>"
       "<item><title>N</title><link>http://x.example/n</link><guid>gn</guid>"
       "<x:title xmlns:x=\"urn:x\">foreign</x:title><dc:date>2003-10-07T10:00:00Z</dc:date>"
       "</item><item><description>d</description><category>c</category></item>"
       "</channel></rss>",
       2},
      {"rss 1.0",
       "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\""
       " xmlns=\"http://purl.org/rss/1.0/\"" + dc + content + ">"
       "<channel rdf:about=\"http://r.example/\"><title>R</title></channel>"
       "<item rdf:about=\"http://r.example/one\"><title>One</title>"
       "<link>http://r.example/one.html</link><dc:date>2003-10-07T10:00:00+02:00</dc:date>"
       "<dc:subject>S</dc:subject><content:encoded><![CDATA[<p>one</p>]]></content:encoded>"
       "</item><item rdf:about=\"\"><description>Two</description></item>"
       "<item><title xmlns=\"\">outside the namespace</title></item>"
       "</rdf:RDF>",
       2},
      {"rss 0.91",
       "<rss version=\"0.91\"><channel><title>O</title><item><title>Old</title>"
       "<link>http://o.example/</link><description>d</description></item></channel></rss>",
       1},
      {"an item in a namespace where the document has none",
       "<rss version=\"2.0\"><channel><item xmlns=\"urn:other\"><title>X</title></item>"
       "<item><title>Y</title></item></channel></rss>",
       1},
  };
  const std::string path = tempFolder() + "/walk-" + std::to_string(getpid()) + ".xml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    montest::writeFile(path, c.feed);
    CRSSParser parser;
    parser.loadURL(path);
    std::remove(path.c_str());
    std::vector<Fields> walked;
    for (CRSSItem& item : parser.items) walked.push_back(fieldsOf(item));
    std::vector<Fields> selected;
    // Refused items are left out here because the parser does not list them; the order of the rest
    // must be the same on both sides.
    for (const auto& item : itemsBySelections(c.feed))
      if (item) selected.push_back(*item);
    EXPECT_EQ(walked, selected);
    // The two readings could agree and both be wrong, for instance by finding nothing, so the
    // number of items is also fixed by hand for each feed.
    EXPECT_EQ(walked.size(), c.kept);
  }
  // What the walk takes and what it leaves, named.
  montest::writeFile(path, cases[0].feed);
  CRSSParser parser;
  parser.loadURL(path);
  std::remove(path.c_str());
  ASSERT_EQ(parser.items.size(), 2u);
  const CRSSItem& full = parser.items[0];
  EXPECT_EQ(full.title, "T & U");
  EXPECT_EQ(full.description, "<p>D</p>");
  EXPECT_EQ(full.key, "g1");
  EXPECT_EQ(full.link, "http://x.example/1");
  // 22:15 at +0200 is 20:15 UTC. This is the pubDate; the item's dc:date of 2001 is not used and
  // stays in the remainder, as checked next.
  EXPECT_EQ(montest::dateText(full.date.toVariantTime()), "2003-10-07 20:15:00");
  for (const char* kept : {"<dc:date>2001-01-01T00:00:00Z</dc:date>",
                           "<content:encoded><![CDATA[<p>full</p>]]></content:encoded>",
                           "<media:title>not the title</media:title>", "<author>",
                           "<category domain=\"d\">K</category>", "<enclosure ", "<source "})
    EXPECT_NE(full.remainderXml.find(kept), std::string::npos) << kept;
  // "<title>" does not match inside "<media:title>", so the foreign title that has to stay does
  // not disturb this search. "<guid" is left open because the element has an attribute.
  for (const char* taken : {"<title>", "<link>", "<description>", "<guid", "<pubDate>"})
    EXPECT_EQ(full.remainderXml.find(taken), std::string::npos) << taken;
  // The media:title that comes first in this item must not be taken for its title: the namespace
  // counts as well as the local name.
  EXPECT_EQ(parser.items[1].title, "after a foreign title");
}
