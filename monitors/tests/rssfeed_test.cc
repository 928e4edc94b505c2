// RSSFeed created over the bus in qorMonitor, reading feeds that a test
// HTTP server on 127.0.0.1 serves, into a feeds store served by this
// process: the item XML byte for byte, keys, versions and dates; feed2xml
// and item2html.
#include "monitor_support.h"
#include "monitors/qorFeeds/rssdatetime.h"
#include "runtime/testing/httpserver.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

using httptest::HttpAnswer;
using httptest::HttpRequest;
using httptest::HttpServer;
using montest::CTestFeedsStore;

// Feeds by path: the fixture files under /feeds/, and texts the tests set.
class FeedServer {
 public:
  // The handler captures this, so a FeedServer must stay at one address for as long as its server
  // runs.
  FeedServer()
      : server_([this](const HttpRequest& r) { return answer(r); }) {}

  std::string url(const std::string& path) const { return server_.url(path); }
  // Replaces whatever the path served before, so a test can change a feed between two passes
  // without changing its address.
  void set(const std::string& path, const std::string& body) {
    std::lock_guard<std::mutex> hold(lock_);
    texts_[path] = body;
  }

 private:
  // Looks in three places in turn: the texts set by tests, the fixture files, then the 404 page.
  // Requests may come in on another thread than the test's, hence the lock around texts_.
  HttpAnswer answer(const HttpRequest& r) {
    HttpAnswer a;
    a.contentType = "application/rss+xml";
    {
      // The inner block lets go of the lock before any file is read.
      std::lock_guard<std::mutex> hold(lock_);
      const auto found = texts_.find(r.path);
      if (found != texts_.end()) {
        a.body = found->second;
        return a;
      }
    }
    // rfind with position 0 asks whether the path starts with "/feeds/". A path containing ".." is
    // refused, so a request cannot climb out of the fixture folder.
    if (r.path.rfind("/feeds/", 0) == 0 && r.path.find("..") == std::string::npos) {
      // Seven characters is the length of "/feeds/": "/feeds/rss20.xml" becomes "rss20.xml".
      a.body = montest::readFile(montest::feedFile(r.path.substr(7)));
      // An empty fixture cannot be told from a missing one and falls through to the 404.
      if (!a.body.empty()) return a;
    }
    a.status = 404;
    a.reason = "Not Found";
    a.contentType = "text/html";
    a.body = "<html><body>Not found</body></html>";
    return a;
  }

  std::mutex lock_;
  std::map<std::string, std::string> texts_;
  // Declared last so that it is built after the lock and the map its handler uses, and destroyed
  // before them.
  HttpServer server_;
};

// The tray mutex and the HTTP server live for the whole suite, while COM is entered and left
// around each test. Interface pointers held as locals of a test body are gone before TearDown
// calls CoUninitialize, and new tests should keep to that.
class FeedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // qorMonitor serves only while the tray's mutex is held, so this must exist before the first
    // CreateInstance of the suite.
    tray_ = new montest::TrayMutex;
    server_ = new FeedServer;
  }
  static void TearDownTestSuite() {
    delete server_;
    delete tray_;
  }
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // creation the caller gets a null pointer.
  static IFeedPtr openFeed(const std::string& address) {
    IFeedPtr feed;
    EXPECT_EQ(feed.CreateInstance(CLSID_RSSFeed, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
    if (feed) {
      // The address goes into the attribute unescaped, so it must not contain a double quote, an
      // ampersand or "<".
      EXPECT_EQ(feed->connect("<feed url=\"" + address + "\"/>"), S_OK);
    }
    return feed;
  }

  // The inserts of one pass; `hr` and `completed` as getFeedItems left them.
  static std::vector<CTestFeedsStore::Insert> pass(const std::string& address,
                                                   HRESULT* hr = nullptr,
                                                   VARIANT_BOOL* completed = nullptr) {
    CComObject<CTestFeedsStore>* store = nullptr;
    // The holder keeps the store alive while the raw pointer is used to read what arrived. It must
    // outlast the call of inserts() at the end.
    IFeedsStorePtr holder = montest::newStore(&store);
    IFeedPtr feed = openFeed(address);
    // 7 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a flag that getFeedItems never
    // wrote can be recognised.
    VARIANT_BOOL done = 7;
    const HRESULT result = feed ? feed->getFeedItems(holder, &done) : E_FAIL;
    // A caller that passes hr judges the result itself. For the others anything but S_OK fails the
    // test here.
    if (hr) {
      *hr = result;
    } else {
      EXPECT_EQ(result, S_OK) << address;
    }
    if (completed) *completed = done;
    return store->inserts();
  }

  // The port changes from run to run.
  static std::string stable(std::string text) {
    const std::string base = server_->url("");
    // Each search starts again at the front, so the loop ends only because the replacement does
    // not contain the base: it has the word PORT where the base has digits.
    for (size_t at; (at = text.find(base)) != std::string::npos;)
      text.replace(at, base.size(), "http://127.0.0.1:PORT");
    return text;
  }

  // This layout is what the .items golden files hold, so a change to a label or a line break here
  // alters the expected text of every feed kind.
  static std::string listing(const std::vector<CTestFeedsStore::Insert>& inserts) {
    std::string text;
    for (const auto& i : inserts)
      text += "key: " + i.key + "\nversion: " + i.version + "\ndate: " + montest::dateText(i.date) +
              "\n" + i.xml + "\n\n";
    return stable(text);
  }

  static montest::TrayMutex* tray_;
  static FeedServer* server_;
};

// Static because SetUpTestSuite is static and runs before any test object exists. They are null
// outside the suite's run.
montest::TrayMutex* FeedTest::tray_ = nullptr;
FeedServer* FeedTest::server_ = nullptr;

// Every kind of feed, its items as the store receives them. The dates are
// local (America/New_York) times.
TEST_F(FeedTest, ItemsOfEachKindOfFeed) {
  for (const char* name : {"rss091", "rss20", "rss20ns", "rss20dcdate", "rss10", "rdfempty"}) {
    SCOPED_TRACE(name);
    // The name picks both sides: "rss20" fetches /feeds/rss20.xml and is compared with the golden
    // text rss20.items.
    const std::string actual = listing(pass(server_->url("/feeds/" + std::string(name) + ".xml")));
    EXPECT_EQ(actual, montest::golden(std::string(name) + ".items", actual));
  }
}

// The key says which item it is, the version whether its content changed. The feed has two items
// with links and one with nothing but a description, because the last must get its key in another
// way.
TEST_F(FeedTest, KeysAndVersionsStayOverPassesAndFollowTheContent) {
  const std::string before =
      "<rss version='2.0'><channel><title>V</title>"
      "<item><title>A</title><link>http://v.example/a</link><description>one</description>"
      "<category>x</category></item>"
      "<item><title>B</title><link>http://v.example/b</link><description>two</description></item>"
      "<item><description>only a description</description></item>"
      "</channel></rss>";
  server_->set("/versions.xml", before);
  const auto first = pass(server_->url("/versions.xml"));
  // Each pass makes a new feed object and a new empty store, so equal keys and versions must come
  // from the content and not from anything remembered in the store.
  const auto second = pass(server_->url("/versions.xml"));
  // A fatal check, since the loop below indexes three entries.
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(second.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(first[i].key, second[i].key);
    EXPECT_EQ(first[i].version, second[i].version);
    EXPECT_EQ(first[i].version.size(), 32u);
  }
  // With neither title nor link to go by, the key is made from the version. For such an item a
  // changed description therefore means a new key too.
  EXPECT_EQ(first[2].key, "hash:" + first[2].version);

  // Another category: nothing visible changed. Another description: that
  // item's version alone.
  std::string changed = before;
  // 11 is the length of "<category>x" and 5 that of ">two<", so each call swaps exactly the text
  // it found. Were the text missing, replace would throw instead of leaving the feed unchanged.
  changed.replace(changed.find("<category>x"), 11, "<category>y");
  changed.replace(changed.find(">two<"), 5, ">TWO<");
  server_->set("/versions.xml", changed);
  const auto third = pass(server_->url("/versions.xml"));
  ASSERT_EQ(third.size(), 3u);
  EXPECT_EQ(third[0].version, first[0].version);
  EXPECT_NE(third[1].version, first[1].version);
  // The link of B is the same, so its key holds while its version moves: the same item with new
  // content.
  EXPECT_EQ(third[1].key, first[1].key);
  EXPECT_EQ(third[2].version, first[2].version);
}

// gmtime_r gives UTC fields, which makes the literal GMT true: 0 becomes "Thu, 01 Jan 1970
// 00:00:00 GMT". The reader knows only English month names, so this relies on the C locale for %b.
std::string rfc822(time_t t) {
  struct tm utc;
  gmtime_r(&t, &utc);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// The local DATE of a UTC time.
DATE localDate(time_t t) {
  // Goes through text and back so that the expected value has whole seconds and the same zone
  // rules as a date read from a feed.
  return CRSSDateTime::fromRFC822(rfc822(t)).toLocal().toVariantTime();
}

// An item's own date counts unless it is missing, unreadable or a day ahead of the channel's. The
// channel's date then stands in, and without one an undated item gets the time of the pass.
TEST_F(FeedTest, DatesFallBackToTheChannelOrThePass) {
  const time_t now = time(nullptr);
  // An hour in the past, so that a fallback to the channel cannot be mistaken for one to the time
  // of the pass. The item dated tomorrow is then 25 hours ahead of its channel.
  const std::string channelDate = rfc822(now - 3600);
  const std::string tomorrow = rfc822(now + 86400);
  server_->set("/dated.xml",
               "<rss version='2.0'><channel><title>D</title><pubDate>" + channelDate +
                   "</pubDate>"
                   "<item><title>ahead</title><pubDate>" + tomorrow + "</pubDate></item>"
                   "<item><title>undated</title></item>"
                   "<item><title>bad</title><pubDate>Sat, 30 Feb 2003 10:00:00 GMT</pubDate></item>"
                   "<item><title>old</title><pubDate>Tue, 07 Oct 2003 10:00:00 GMT</pubDate></item>"
                   "</channel></rss>");
  server_->set("/undated.xml",
               "<rss version='2.0'><channel><title>U</title>"
               "<item><title>ahead</title><pubDate>" + tomorrow + "</pubDate></item>"
               "<item><title>undated</title></item>"
               "</channel></rss>");

  const auto dated = pass(server_->url("/dated.xml"));
  ASSERT_EQ(dated.size(), 4u);
  const std::string channel = montest::dateText(localDate(now - 3600));
  EXPECT_EQ(montest::dateText(dated[0].date), channel);  // a day ahead of the channel
  EXPECT_EQ(montest::dateText(dated[1].date), channel);  // none of its own
  EXPECT_EQ(montest::dateText(dated[2].date), channel);  // one that names no real day
  EXPECT_EQ(montest::dateText(dated[3].date), "2003-10-07 06:00:00");  // local time
  // Only the date handed to the store falls back. The item's XML keeps the text the feed gave.
  EXPECT_NE(dated[2].xml.find("<date>Sat, 30 Feb 2003 10:00:00 GMT</date>"), std::string::npos);

  // A DATE counts days, so 2.0 / 86400 is two seconds. The margin on both sides absorbs the
  // fractions that localDate drops.
  const DATE before = localDate(time(nullptr)) - 2.0 / 86400;
  const auto undated = pass(server_->url("/undated.xml"));
  const DATE after = localDate(time(nullptr)) + 2.0 / 86400;
  ASSERT_EQ(undated.size(), 2u);
  // The same date that was replaced above is kept here: without a channel date there is nothing to
  // measure it against.
  EXPECT_EQ(montest::dateText(undated[0].date), montest::dateText(localDate(now + 86400)));
  EXPECT_GE(undated[1].date, before);
  EXPECT_LE(undated[1].date, after);
}

// An Atom feed, an HTML page and a 404 answer are treated alike: the server did answer, so the
// pass succeeds, is complete and has no items.
TEST_F(FeedTest, WhatIsNotAnRssFeedStoresNothing) {
  for (const char* path : {"/feeds/atom.xml", "/feeds/notxml.html", "/missing.xml"}) {
    SCOPED_TRACE(path);
    // Both start with values other than the expected ones, so a call that writes nothing cannot
    // pass.
    HRESULT hr = E_UNEXPECTED;
    VARIANT_BOOL completed = 7;
    EXPECT_TRUE(pass(server_->url(path), &hr, &completed).empty());
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(completed, VARIANT_TRUE);
    BSTR xml = "unchanged";
    // Unlike getFeedItems, feed2xml has no empty result to offer: it fails and leaves the caller's
    // string alone.
    EXPECT_EQ(openFeed(server_->url(path))->feed2xml(&xml), E_FAIL);
    EXPECT_EQ(xml, "unchanged");
  }
}

TEST_F(FeedTest, AnUnreachableServerIsAComError) {
  int port;
  {
    // Started only to learn a port number. Once the block ends the server is gone and nothing
    // listens on that port.
    HttpServer gone([](const HttpRequest&) { return HttpAnswer{}; });
    port = gone.port();
  }
  const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/feed.xml";
  HRESULT hr = S_OK;
  VARIANT_BOOL completed = 7;
  EXPECT_TRUE(pass(address, &hr, &completed).empty());
  // A refused connection, unlike a 404, is an error of the pass: the Win32 code reaches the caller
  // wrapped in an HRESULT.
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(12029));
  EXPECT_EQ(completed, 7);  // left as the caller set it
}

// connect accepts even a description that is not XML. The missing address shows only when the feed
// is used.
TEST_F(FeedTest, WithoutAnAddressTheFeedAnswersEPointer) {
  for (const char* description : {"", "<feed/>", "not xml"}) {
    SCOPED_TRACE(description);
    IFeedPtr feed;
    ASSERT_EQ(feed.CreateInstance(CLSID_RSSFeed, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
    // The empty string stands for a feed on which connect was never called.
    if (*description) {
      EXPECT_EQ(feed->connect(description), S_OK);
    }
    BSTR xml;
    EXPECT_EQ(feed->feed2xml(&xml), E_POINTER);
    CComObject<CTestFeedsStore>* store = nullptr;
    // A real store is passed, so E_POINTER can only be about the address.
    IFeedsStorePtr holder = montest::newStore(&store);
    VARIANT_BOOL completed;
    EXPECT_EQ(feed->getFeedItems(holder, &completed), E_POINTER);
  }
}

TEST_F(FeedTest, DeleteAndFetchAreNotImplemented) {
  IFeedPtr feed = openFeed(server_->url("/feeds/rss20.xml"));
  EXPECT_EQ(feed->deleteItem("http://lighthouse.example/2003/10/horn"), E_NOTIMPL);
  // Preset so that the check below can show that the refused call leaves the output argument
  // alone.
  BSTR path = "unchanged";
  EXPECT_EQ(feed->fetchItem("http://lighthouse.example/2003/10/horn", &path), E_NOTIMPL);
  EXPECT_EQ(path, "unchanged");
}

TEST_F(FeedTest, Feed2xmlListsTheChannelAndItsItems) {
  for (const char* name : {"rss091", "rss10"}) {
    SCOPED_TRACE(name);
    BSTR xml;
    ASSERT_EQ(openFeed(server_->url("/feeds/" + std::string(name) + ".xml"))->feed2xml(&xml), S_OK);
    // The channel's text may hold the server's address, so the port is replaced before the
    // comparison.
    const std::string actual = stable(xml);
    EXPECT_EQ(actual, montest::golden(std::string(name) + ".feed", actual));
  }
}

// The expected page is compared whole, line breaks included, so any change to the page's frame
// touches every row.
struct PageCase {
  const char* name;
  const char* itemXml;
  const char* html;
};

// Titles and feed names are text and are escaped again in the page, while a description is
// unescaped once and written as markup, after filtering. Script, style, svg, math, frames, objects
// and forms go with their content, but an unknown element leaves its text behind. A refused
// address costs only the attribute: " JavaScript:x()" leaves <a>a</a>, in spite of the leading
// space and the capitals. The colon in "page?a=b:c" comes after the question mark and so names no
// scheme.
const PageCase kPages[] = {
    {"every field",
     "<item><title>T</title><link>http://x.example/t</link><description>&lt;b&gt;D&lt;/b&gt;</description>"
     "<feed-name>F</feed-name><feed-link>http://x.example/</feed-link></item>",
     "<html><head><title>T</title></head>\n"
     "<body><h3><a href=\"http://x.example/t\">T</a></h3>\n"
     "<p><b>D</b>\n"
     "<p>[<a href=\"http://x.example/\">F</a>]\n"
     "</body></html>"},
    {"no title: the link is the heading and the page title",
     "<item><link>http://x.example/t</link><feed-name>F</feed-name></item>",
     "<html><head><title>http://x.example/t</title></head>\n"
     "<body><h3><a href=\"http://x.example/t\">http://x.example/t</a></h3>\n"
     "<p>F\n"
     "</body></html>"},
    {"no feed name: the feed link names the feed",
     "<item><title>T</title><feed-link>https://x.example/</feed-link></item>",
     "<html><head><title>T</title></head>\n"
     "<body><h3>T</h3>\n"
     "<p>[<a href=\"https://x.example/\">https://x.example/</a>]\n"
     "</body></html>"},
    {"only a description",
     "<item><description>just this</description></item>",
     "<html><head><title></title></head>\n<body>just this\n<p>\n</body></html>"},
    {"not xml", "<item>", "<html><head><title></title></head>\n<body>\n</body></html>"},
    {"names are text",
     "<item><title>&lt;script&gt;alert(1)&lt;/script&gt; &amp; co</title>"
     "<feed-name>&lt;i&gt;F&lt;/i&gt;</feed-name></item>",
     "<html><head><title>&lt;script&gt;alert(1)&lt;/script&gt; &amp; co</title></head>\n"
     "<body><h3>&lt;script&gt;alert(1)&lt;/script&gt; &amp; co</h3>\n"
     "<p>&lt;i&gt;F&lt;/i&gt;\n"
     "</body></html>"},
    {"only web and mail links are written, quotes escaped",
     "<item><title>T</title><link>javascript:alert(1)</link>"
     "<feed-name>F</feed-name><feed-link>mailto:a@x.example?subject=\"hi\"</feed-link></item>",
     "<html><head><title>T</title></head>\n"
     "<body><h3>T</h3>\n"
     "<p>[<a href=\"mailto:a@x.example?subject=&quot;hi&quot;\">F</a>]\n"
     "</body></html>"},
    {"a link that closes the attribute",
     "<item><title>T</title><link>http://x.example/\"&gt;&lt;script&gt;x()&lt;/script&gt;</link></item>",
     "<html><head><title>T</title></head>\n"
     "<body><h3><a href=\"http://x.example/&quot;&gt;&lt;script&gt;x()&lt;/script&gt;\">T</a></h3>\n"
     "<p>\n</body></html>"},
    {"script, handlers, javascript: addresses, frames, objects and forms leave the description",
     "<item><description>&lt;p onclick=\"x()\" class=\"k\"&gt;Hi&lt;script&gt;x()&lt;/script&gt;"
     "&lt;a href=\" JavaScript:x()\"&gt;a&lt;/a&gt;&lt;a href=\"http://x.example/\"&gt;b&lt;/a&gt;"
     "&lt;iframe src=\"http://x.example/\"&gt;&lt;/iframe&gt;&lt;object data=\"x\"&gt;o&lt;/object&gt;"
     "&lt;form action=\"http://x.example/\"&gt;&lt;input name=\"p\"&gt;&lt;/form&gt;"
     "&lt;img src=\"http://x.example/i.png\" onerror=\"x()\"&gt;&lt;/p&gt;</description></item>",
     "<html><head><title></title></head>\n"
     "<body><p class=\"k\">Hi<a>a</a><a href=\"http://x.example/\">b</a></p>"
     "<img src=\"http://x.example/i.png\">\n<p>\n</body></html>"},
    {"style inside svg, which a browser reads as markup, goes with the svg",
     "<item><description>&lt;svg&gt;&lt;style&gt;&lt;img src=x onerror=alert(1)&gt;&lt;/style&gt;"
     "&lt;/svg&gt;after</description></item>",
     "<html><head><title></title></head>\n<body>after\n<p>\n</body></html>"},
    {"so does math with its nested style",
     "<item><description>&lt;math&gt;&lt;mtext&gt;&lt;table&gt;&lt;mglyph&gt;&lt;style&gt;"
     "&lt;img src=x onerror=alert(1)&gt;&lt;/style&gt;&lt;/mglyph&gt;&lt;/table&gt;&lt;/mtext&gt;"
     "&lt;/math&gt;after</description></item>",
     "<html><head><title></title></head>\n<body>after\n<p>\n</body></html>"},
    {"refresh, base, link, style and comments go; unknown elements leave their text",
     "<item><description>&lt;meta http-equiv=\"refresh\" content=\"0;url=http://x.example/\"&gt;"
     "&lt;base href=\"http://x.example/\"&gt;&lt;link rel=\"stylesheet\" href=\"http://x.example/s\"&gt;"
     "&lt;style&gt;body{background:url(http://x.example/b)}&lt;/style&gt;&lt;!-- note --&gt;"
     "&lt;custom-tag data-x=\"1\"&gt;kept &lt;i style=\"color:red\" id=\"z\"&gt;text&lt;/i&gt;&lt;/custom-tag&gt;"
     "</description></item>",
     "<html><head><title></title></head>\n<body>kept <i>text</i>\n<p>\n</body></html>"},
    {"only web, mail and scheme-less addresses stay",
     "<item><description>&lt;a href=\"data:text/html,x\"&gt;d&lt;/a&gt;&lt;a href=\"file:///etc/passwd\"&gt;f&lt;/a&gt;"
     "&lt;a href=\"vbscript:x\"&gt;v&lt;/a&gt;&lt;a href=\"page?a=b:c\"&gt;r&lt;/a&gt;"
     "&lt;img src=\"HTTPS://x.example/p.png\" alt=\"p\"&gt;</description></item>",
     "<html><head><title></title></head>\n<body><a>d</a><a>f</a><a>v</a><a href=\"page?a=b:c\">r</a>"
     "<img src=\"HTTPS://x.example/p.png\" alt=\"p\">\n<p>\n</body></html>"},
};

// One object, never connected, renders all the pages: item2html works from its argument alone and
// needs no address.
TEST_F(FeedTest, Item2htmlPages) {
  IFeedPtr feed;
  ASSERT_EQ(feed.CreateInstance(CLSID_RSSFeed, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  for (const PageCase& c : kPages) {
    SCOPED_TRACE(c.name);
    BSTR html;
    ASSERT_EQ(feed->item2html(c.itemXml, &html), S_OK);
    // Not fatal, so one wrong page does not hide the rows after it.
    EXPECT_EQ(html, c.html);
  }
}

// Feeds the XML a store received straight back into item2html, which ties the two formats
// together: a field renamed on the writing side alone would drop out of the page.
TEST_F(FeedTest, Item2htmlOfAStoredItem) {
  const auto inserts = pass(server_->url("/feeds/rss091.xml"));
  // Must be fatal, because inserts[0] is read below.
  ASSERT_FALSE(inserts.empty());
  IFeedPtr feed;
  ASSERT_EQ(feed.CreateInstance(CLSID_RSSFeed, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  BSTR html;
  ASSERT_EQ(feed->item2html(inserts[0].xml, &html), S_OK);
  EXPECT_EQ(html,
            "<html><head><title>Tide tables for October</title></head>\n"
            "<body><h3><a href=\"http://harbour.example/tides/october\">Tide tables for October</a></h3>\n"
            "<p>High water at <b>06:12</b> &amp; 18:40.\n"
            "<p>[<a href=\"http://harbour.example/\">Harbour Notes</a>]\n"
            "</body></html>");
}

}  // namespace
