// The feed item and web page filters, over the library's XML filter and the
// built-in HTML filter.
#include "easydrive.h"
#include "filters/feeditemfilter.h"
#include "filters/properties.h"

#include <filesystem>

namespace {

using namespace qorfilters;
namespace fs = std::filesystem;

// Joins the words with single blanks, so the length is count * word + count - 1: 25 times "word"
// makes 124 characters.
std::string words(size_t count, const std::string& word) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += (i ? " " : "") + word;
  return text;
}

// Tags go, runs of blanks shrink to one and a tab stays. A line break is dropped without a blank
// in its place, which is why "big" and "world" run together.
TEST(FeedItemText, SummaryOfADescription) {
  EXPECT_EQ(summaryOfDescription("<p>Hello   big\r\nworld</p>"), "Hello bigworld");
  EXPECT_EQ(summaryOfDescription("a\tb"), "a\tb");
  // 400 characters of words: cut after the last blank within 320.
  const std::string many = words(100, "abc");  // 399 characters
  // Each "abc " takes four characters, so the blanks stand at offsets 3, 7 and so on up to 319.
  // The first 320 characters therefore end in a blank, which is kept before the dots, and the
  // result has 323 characters.
  std::string summary = summaryOfDescription(many);
  EXPECT_EQ(summary, many.substr(0, 320) + "...");
  EXPECT_EQ(summary.substr(summary.size() - 4), " ...");
  // Without a blank to cut at, the dots count towards the limit: 317 + 3 = 320.
  EXPECT_EQ(summaryOfDescription(std::string(400, 'x')), std::string(317, 'x') + "...");
  // Characters count, not bytes.
  EXPECT_EQ(shortenText("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4), "\xC3\xA9...");
  // Text within the limit comes back unchanged. The five characters above, with a limit of 4, keep
  // one character and gain three dots.
  EXPECT_EQ(shortenText("short", 80), "short");
}

// SetUp runs before each test, but startItemServices does its work once per program and afterwards
// just returns the folder it kept.
class ItemFilters : public ::testing::Test {
 protected:
  void SetUp() override { easydrive::startItemServices(); }
};

// The cases walk down the sources of the title: the item's own title, then its description
// shortened to 80 characters, then the feed's name when the item has neither.
TEST_F(ItemFilters, FeedItemValues) {
  struct Case {
    std::string body;
    std::string title;
  } cases[] = {
      {"<title>Headline</title><description>&lt;b&gt;Body&lt;/b&gt; text</description>", "Headline"},
      {"<description>" + words(25, "word") + "</description>", shortenText(words(25, "word"), 80)},
      {"", "Daily News"},
  };
  for (const Case& c : cases) {
    // The folder and file are the same in each round, so each item overwrites the last one.
    const std::string path = filterstest::newFolder("feeds") + "/item.qzitem";
    const std::string xml = "<item><feed-name>Daily News</feed-name><feed-url>http://news.example/rss</feed-url>" +
                            c.body + "</item>";
    filterstest::writeFile(path, xml);
    easydrive::Run run = easydrive::drive(CLSID_FeedItemFilter, path);
    ASSERT_EQ(run.load, S_OK);
    EXPECT_EQ(run.values(kLumoraPropertySet, kPropFeedName), std::vector<std::string>{"Daily News"});
    EXPECT_EQ(run.values(kLumoraPropertySet, kPropFrom), std::vector<std::string>{"Daily News"});
    EXPECT_EQ(run.values(kLumoraPropertySet, kPropFeedUrl), std::vector<std::string>{"http://news.example/rss"});
    // The "u:" prefix comes from valueText and shows that the size was given as VT_UI4, not as
    // text.
    EXPECT_EQ(run.values(kLumoraPropertySet, kPropFileSize),
              std::vector<std::string>{"u:" + std::to_string(xml.size())});
    EXPECT_EQ(run.values(kLumoraPropertySet, kPropTitle), std::vector<std::string>{c.title});
    EXPECT_NE(run.text().find("Daily News"), std::string::npos);
  }
}

TEST_F(ItemFilters, WebPageThroughAPrivateCopy) {
  const std::string path = filterstest::newFolder("pages") + "/page.qzhttp";
  const std::string html = "<html><head><title>Saved</title></head><body>Kingfisher sighting</body></html>";
  filterstest::writeFile(path, html);
  std::string temp;
  {
    // The object is made directly, not through drive(), because temporaryFile() is a method of the
    // class and not of IFilter.
    CComObject<CHttpItemFilter>* object = nullptr;
    ASSERT_EQ(CComObject<CHttpItemFilter>::CreateInstance(&object), S_OK);
    CComPtr<IFilter> filter(object);
    easydrive::Run run = easydrive::driveFilter(filter, path);
    ASSERT_EQ(run.load, S_OK);
    // The path has to be read while the filter lives. The end of this block drops the last
    // reference, and the copy must be gone after that.
    temp = object->temporaryFile();
    // The mask leaves the plain permission bits, which must be exactly 0600: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(fs::status(temp).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(run.text().find("Kingfisher"), std::string::npos) << run.text();
    EXPECT_EQ(run.values(kLumoraPropertySet, kPropFileSize),
              std::vector<std::string>{"u:" + std::to_string(html.size())});
  }
  EXPECT_FALSE(fs::exists(temp));
  // A page that does not exist already fails in Load, so drive() returns before Init.
  easydrive::Run missing = easydrive::drive(CLSID_HttpItemFilter, path + ".gone");
  EXPECT_EQ(missing.load, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

}  // namespace

namespace {

using namespace qorfilters;

// Before Load, GetCurFile, Init and GetChunk all fail with E_FAIL. The same object is then driven
// in full, so those early failures must leave no trace in it.
TEST_F(ItemFilters, ProxyBaseBeforeLoadAndChunkNumbering) {
  CComObject<CFeedItemFilter>* object = nullptr;
  ASSERT_EQ(CComObject<CFeedItemFilter>::CreateInstance(&object), S_OK);
  CComPtr<IFilter> filter(object);
  CComPtr<IPersistFile> persist;
  filter->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist.p));
  LPOLESTR name = nullptr;
  EXPECT_EQ(persist->GetCurFile(&name), E_FAIL);
  ULONG flags = 0;
  STAT_CHUNK chunk;
  EXPECT_EQ(filter->Init(0x10, 0, nullptr, &flags), E_FAIL);
  EXPECT_EQ(filter->GetChunk(&chunk), E_FAIL);

  const std::string path = filterstest::newFolder("feeds") + "/n.qzitem";
  // The item has no feed-url and no description, yet the filter's own six chunks are still
  // expected.
  filterstest::writeFile(path, "<item><feed-name>F</feed-name><title>T</title></item>");
  easydrive::Run run = easydrive::driveFilter(filter, path);
  ASSERT_EQ(run.load, S_OK);
  ASSERT_EQ(persist->GetCurFile(&name), S_OK);
  EXPECT_STREQ(name, path.c_str());
  CoTaskMemFree(name);
  // Own chunks go on from the XML filter's last id, six of them, each with one value.
  ASSERT_GE(run.chunks.size(), 7u);
  // Starts at the second chunk, as each id is compared with the one before it. This covers the
  // step from the XML filter's chunks to the filter's own too.
  for (size_t i = 1; i < run.chunks.size(); ++i)
    EXPECT_EQ(run.chunks[i].stat.idChunk, run.chunks[i - 1].stat.idChunk + 1);
  // The property set tells the filter's own chunks from those of the XML filter. Six of them and a
  // total of at least seven mean that the XML filter gave at least one.
  size_t own = 0;
  for (const auto& c : run.chunks)
    if (c.stat.attribute.guidPropSet == kLumoraPropertySet) {
      ++own;
      EXPECT_EQ(c.values.size(), 1u);
      EXPECT_EQ(c.stat.breakType, CHUNK_EOS);
    }
  EXPECT_EQ(own, 6u);
  EXPECT_EQ(run.end, FILTER_E_END_OF_CHUNKS);
}

}  // namespace
