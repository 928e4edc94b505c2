// Stubs made from the item XML without a document, and their files
// written unnamed and linked, or beside and renamed.
#include "monitor_support.h"
#include "monitors/qorFeeds/rssfeed.h"
#include "monitors/qorFeeds/rssparser.h"
#include "monitors/qorFeeds/stubfile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string scratch(const std::string& name) {
  const char* tmp = getenv("TMPDIR");
  const std::string folder = std::string(tmp ? tmp : "/tmp") + "/stubfile-" +
                             std::to_string(getpid()) + "-" + name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

struct Saved {
  std::string bytes, feedUrl;
};

// What the document road writes: a load, "/*/feed-url/text()", a save.
Saved throughDocument(const std::string& xml, const std::string& folder) {
  MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument(true);
  doc->setProperty("SelectionLanguage", "XPath");
  EXPECT_EQ(doc->loadXML(xml), VARIANT_TRUE) << xml;
  Saved saved;
  if (MSXML2::IXMLDOMNodePtr url = doc->selectSingleNode("/*/feed-url/text()"))
    saved.feedUrl = url->get_text();
  doc->setProperty("SyncOnSave", false);
  const std::string path = folder + "/saved.qzitem";
  doc->save(_variant_t(path));
  saved.bytes = montest::readFile(path);
  fs::remove(path);
  return saved;
}

// Every file in `folder`, by name.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

HRESULT writeError(const std::string& path, const std::string& bytes, bool replacing,
                   std::optional<time_t> when = std::nullopt) {
  try {
    stubfile::write(path, bytes, replacing, when);
  } catch (const _com_error& e) {
    return e.Error();
  }
  return S_OK;
}

class StubFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  void TearDown() override {
    stubfile::allowUnnamedFiles(true);
    CoUninitialize();
  }
};

// The item XML that the feeds store: every item of every fixture feed, with
// feed lines that need escapes and with empty ones. Each goes straight to
// its bytes, which are the document road's.
TEST_F(StubFileTest, StoredItemsGiveTheDocumentRoadsBytesWithoutADocument) {
  const std::string folder = scratch("stored");
  size_t checked = 0;
  for (const char* feed : {"rss20.xml", "rss20ns.xml", "rss20dcdate.xml", "rss20nodates.xml",
                           "rss10.xml", "rss091.xml", "nonascii.xml"}) {
    SCOPED_TRACE(feed);
    CRSSParser parser;
    parser.loadURL(montest::feedFile(feed));
    ASSERT_FALSE(parser.items.empty());
    for (const CRSSItem& item : parser.items) {
      for (const std::string& url : {std::string("http://x.example/f?a=<1>&b=\"2\""), std::string()}) {
        const std::string xml = CRSSFeed::itemXml(item, parser.title + " & \"co\"", parser.link, url);
        Saved direct;
        ASSERT_TRUE(stubfile::directBytes(xml, direct.bytes, direct.feedUrl)) << xml;
        const Saved saved = throughDocument(xml, folder);
        EXPECT_EQ(direct.bytes, saved.bytes);
        EXPECT_EQ(direct.feedUrl, saved.feedUrl);
        EXPECT_EQ(direct.feedUrl, url);
        ++checked;
      }
    }
  }
  EXPECT_GE(checked, 20u);
  fs::remove_all(folder);
}

// Markup of every kind: what goes straight gives the document road's bytes
// and feed-url; what does not is left to the document road.
TEST_F(StubFileTest, MarkupGoesStraightOnlyWhereItsSavedFormIsKnown) {
  struct Case {
    std::string xml;
    bool direct;
  } cases[] = {
      {"<item>\n<title>a</title>\n</item>", true},
      {"  <item/>\n", true},
      {"<item><a></a><b>  </b><c>&#13;\n\t</c><d>x&#13;y</d></item>", true},
      {"<item><t>x &amp; y &lt; z &gt; \"q\" 'a' caf\xC3\xA9</t></item>", true},
      {"<item><!-- c --><![CDATA[ x ]]>  <feed-url>u&amp;v&lt;</feed-url></item>", true},
      {"<item><feed-url/><feed-url><!--c--><![CDATA[cd]]>t</feed-url></item>", true},
      {"<item><x><feed-url>deep</feed-url></x><feed-url>  </feed-url></item>", true},
      {"<item><a xmlns:p=\"urn:p\" p:b=\"1\" c=\"&quot;&#10;&#9;&#13;&amp;&lt;&gt;'\"/></item>",
       true},
      {"<item><p:a xmlns:p=\"urn:p\"><p:b/>text</p:a><feed-url>u</feed-url></item>", true},
      {"<item><t>a > b</t></item>", false},
      {"<item><t a='1'/></item>", false},
      {"<item><t a=\"&apos;\"/></item>", false},
      {"<item><t a=\"x\ty\"/></item>", false},
      {"<item><t>&#233;</t></item>", false},
      {"<item><t>&nbsp;</t></item>", false},
      {"<?xml version=\"1.0\"?><item/>", false},
      {"<!DOCTYPE item><item/>", false},
      {"<item><?pi x?></item>", false},
      {"<item xml:space=\"preserve\"> <a/> </item>", false},
      {"<item xmlns=\"urn:d\"><feed-url>u</feed-url></item>", false},
      {"<item><feed-url xmlns=\"urn:d\">u</feed-url></item>", false},
      {"<item><a c=\"1\" xmlns:p=\"urn:p\"/></item>", false},
      {"<item><a /></item>", false},
      {"<item><a  b=\"1\"/></item>", false},
      {"<item>\r\n</item>", false},
      {"<item>t</item><x/>", false},
      {"<item>", false},
      {"<item><a></b></item>", false},
      {"<item></item >", false},
      {"<item>\x01</item>", false},
      {"<item>\xC3</item>", false},
      {"<item>\xEF\xBF\xBE</item>", false},
      {"\xEF\xBB\xBF<item/>", false},
      {"text<item/>", false},
  };
  const std::string folder = scratch("markup");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    Saved direct;
    EXPECT_EQ(stubfile::directBytes(c.xml, direct.bytes, direct.feedUrl), c.direct);
    if (!c.direct) continue;
    const Saved saved = throughDocument(c.xml, folder);
    EXPECT_EQ(direct.bytes, saved.bytes);
    EXPECT_EQ(direct.feedUrl, saved.feedUrl);
  }
  fs::remove_all(folder);
}

// Both times of a file, as seconds.
std::pair<time_t, time_t> timesOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return {info.st_atim.tv_sec, info.st_mtim.tv_sec};
}

// New, replaced and leftover stubs, unnamed-and-linked and by the rename
// road (as where O_TMPFILE is missing): the folder ends with the stub alone,
// dated as asked.
TEST_F(StubFileTest, StubsAreWrittenWholeByEitherRoad) {
  const mode_t mask = umask(022);
  umask(mask);
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "renamed");
    stubfile::allowUnnamedFiles(unnamed);
    const std::string folder = scratch(unnamed ? "unnamed" : "renamed");
    const std::string stub = folder + "/7.qzitem";

    const time_t itemDate = 1065520800;
    // Times read before the content: a read moves the access time on.
    ASSERT_EQ(writeError(stub, "<item>new</item>\n", false, itemDate), S_OK);
    EXPECT_EQ(timesOf(stub), std::make_pair(itemDate, itemDate));
    EXPECT_EQ(montest::readFile(stub), "<item>new</item>\n");
    EXPECT_EQ(modeOf(stub), 0666 & ~mask);
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"7.qzitem"});

    // A preserved (read-only) stub rewritten stays read-only.
    ASSERT_EQ(chmod(stub.c_str(), 0444), 0);
    ASSERT_EQ(writeError(stub, "<item>changed</item>\n", true, itemDate + 60), S_OK);
    EXPECT_EQ(timesOf(stub), std::make_pair(itemDate + 60, itemDate + 60));
    EXPECT_EQ(montest::readFile(stub), "<item>changed</item>\n");
    EXPECT_EQ(modeOf(stub), mode_t(0444));

    // A leftover file where a new stub goes is replaced; without a date it
    // keeps the time of its writing.
    const time_t before = time(nullptr);
    ASSERT_EQ(writeError(stub, "<item>again</item>\n", false), S_OK);
    EXPECT_EQ(montest::readFile(stub), "<item>again</item>\n");
    EXPECT_GE(timesOf(stub).second, before);
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"7.qzitem"});

    // No folder: an error, and no file.
    EXPECT_EQ(writeError(folder + "/none/8.qzitem", "x", false),
              HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"7.qzitem"});
    fs::remove_all(folder);
  }
}

// A write that fails half-way (the file size limit) leaves the old stub
// whole, makes no new one and leaves no temporary file.
TEST_F(StubFileTest, AWriteThatFailsLeavesTheOldStubWhole) {
  const std::string big(64 * 1024, 'x');
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
  struct rlimit limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  const rlimit original = limit;
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "renamed");
    stubfile::allowUnnamedFiles(unnamed);
    const std::string folder = scratch(unnamed ? "limit-unnamed" : "limit-renamed");
    const std::string stub = folder + "/9.qzitem";
    montest::writeFile(stub, "<item>old</item>\n");
    limit.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const HRESULT replaced = writeError(stub, big, true);
    const HRESULT made = writeError(folder + "/10.qzitem", big, false);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &original), 0);
    EXPECT_TRUE(FAILED(replaced));
    EXPECT_TRUE(FAILED(made));
    EXPECT_EQ(montest::readFile(stub), "<item>old</item>\n");
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"9.qzitem"});
    fs::remove_all(folder);
  }
  sigaction(SIGXFSZ, &old, nullptr);
}

}  // namespace
