// The RSS Feeds page's list: the stored form, the row texts, the sorted
// insert and the OPML exchange over files of the test's own.
#include "admin/settings/feedlist.h"

#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// GoogleTest takes ownership of the environment, so nothing here deletes it. Registering from a
// static's initialiser puts it in place before the tests run.
const auto* const gSession =
    ::testing::AddGlobalTestEnvironment(new bustest::SessionEnvironment("feedlist-test"));

const std::string& root() { return bustest::SessionEnvironment::root(); }

// Joins name and address so that one vector comparison checks both together with the order.
std::vector<std::string> names(const std::vector<FeedEntry>& feeds) {
  std::vector<std::string> out;
  for (const FeedEntry& f : feeds) out.push_back(f.name + "|" + f.url);
  return out;
}

// Binary mode keeps the byte-order mark and encoded bytes as given. The stream closes on return,
// so the content is on disk before an import reads it.
void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

TEST(FeedList, TheWizardsDefaultListAndTheRowTexts) {
  // The last two feeds lack a name or an address and are dropped, which leaves three of the five.
  const auto feeds = parseFeedsList(
      "<feeds-list><feed name='news' url='http://a/1'/><feed name='News' url='http://a/2'/>"
      "<feed name='alpha' url='http://a/3' enabled='false'/><feed url='http://no-name'/>"
      "<feed name='no url'/></feeds-list>");
  // Equal names keep their order of arrival; "alpha" goes before both.
  EXPECT_EQ(names(feeds), (std::vector<std::string>{"alpha|http://a/3", "news|http://a/1", "News|http://a/2"}));
  // This feed has no attributes beyond name and address, so the texts show the defaults.
  EXPECT_EQ(expiresText(feeds[1]), "Every 7 days");
  EXPECT_EQ(openAsText(feeds[1]), "Summary");
  EXPECT_FALSE(feeds[0].enabled);
  EXPECT_TRUE(feeds[1].enabled && feeds[1].expire);

  // Whole days are shown as days and other intervals as hours: 48 gives 2 days, 36 stays 36 hours.
  // With expire off the interval doesn't matter.
  const struct {
    bool expire;
    uint16_t hours;
    const char* text;
  } cases[] = {{true, 48, "Every 2 days"}, {true, 36, "Every 36 hours"}, {true, 24, "Every 1 days"},
               {true, 1, "Every 1 hours"}, {false, 48, "Never"}};
  for (const auto& c : cases) {
    FeedEntry feed;
    feed.expire = c.expire;
    feed.expireInterval = c.hours;
    EXPECT_EQ(expiresText(feed), c.text);
  }
  FeedEntry full;
  full.openMode = 1;
  EXPECT_EQ(openAsText(full), "Full article");
  // Malformed stored XML throws, whereas importOpml answers a malformed file with an empty list.
  EXPECT_THROW(parseFeedsList("<feeds-list>"), _com_error);
}

TEST(FeedList, StoredFormReadsBack) {
  std::vector<FeedEntry> feeds;
  // The values are name, address, enabled, expire, interval in hours and open mode, where 1 is
  // written as "full" and 0 as "summary".
  insertSorted(feeds, {"b", "http://b", true, false, 36, 1});
  insertSorted(feeds, {"a", "http://a", false, true, 48, 0});
  const std::string xml = feedsListXml(feeds);
  EXPECT_EQ(xml,
            "<feeds-list>\n<feed name=\"a\" url=\"http://a\" enabled=\"false\" expire=\"true\" "
            "expire-interval=\"48\" open-mode=\"summary\"/>\n<feed name=\"b\" url=\"http://b\" enabled=\"true\" "
            "expire=\"false\" expire-interval=\"36\" open-mode=\"full\"/>\n</feeds-list>");
  EXPECT_EQ(parseFeedsList(xml), feeds);
  EXPECT_EQ(enabledAddresses(feeds), std::set<std::string>{"http://b"});
  EXPECT_EQ(feedsListXml({}), "<feeds-list/>");
}

TEST(FeedList, OpmlImportFindsTheFeedsOfAnyEncoding) {
  // Covers nested outlines, three spellings of the address attribute, an outline with just
  // htmlUrl, which is skipped, a repeated address, which is kept, and a missing title, which gives
  // an empty name.
  const std::string body =
      "<body><outline text='folder'><outline title='One' xmlUrl='http://one'/>"
      "<outline title='Caf\xC3\xA9' XMLURL='http://two'/></outline>"
      "<outline title='Page' htmlUrl='http://page'/><outline title='Known' xmlurl='http://known'/>"
      "<outline title='One again' xmlUrl='http://one'/><outline xmlurl='http://untitled'/></body>";
  const std::vector<std::string> expected{"One|http://one", "Caf\xC3\xA9|http://two", "One again|http://one",
                                          "|http://untitled"};
  const std::string dir = root() + "/opml";
  fs::create_directories(dir);
  // UTF-8 without a declaration.
  writeBytes(dir + "/utf8.opml", "<opml>" + body + "</opml>");
  // ISO-8859-1 by its declaration.
  std::string latin = "<?xml version='1.0' encoding='ISO-8859-1'?><opml>" + body + "</opml>";
  // Swaps the two UTF-8 bytes of the accented letter for its single ISO-8859-1 byte, so that the
  // content matches the declaration.
  latin.replace(latin.find("\xC3\xA9"), 2, "\xE9");
  writeBytes(dir + "/latin.opml", latin);
  // UTF-16LE after a byte-order mark.
  const std::string text = "<opml>" + body + "</opml>";
  std::string wide = "\xFF\xFE";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = text[i];
    char16_t unit = c;
    // Joins a two-byte UTF-8 sequence into one unit: C3 A9 gives (03 << 6) | 29, which is E9.
    // Handling the lead byte C3 alone is enough, because that letter is the one non-ASCII
    // character in the text.
    if (c == 0xC3) {
      unit = char16_t(((c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
      i += 2;
    } else {
      ++i;
    }
    // The low byte goes first, as the FF FE mark announces.
    wide += char(unit & 0xFF);
    wide += char(unit >> 8);
  }
  writeBytes(dir + "/utf16.opml", wide);
  for (const char* file : {"utf8.opml", "latin.opml", "utf16.opml"})
    EXPECT_EQ(names(importOpml(dir + "/" + file, {"http://known"})), expected) << file;
  for (const FeedEntry& f : importOpml(dir + "/utf8.opml", {})) EXPECT_TRUE(f.enabled);

  // No entity of the file is fetched: the document is refused whole.
  writeBytes(dir + "/secret.txt", "http://secret");
  writeBytes(dir + "/entity.opml", "<!DOCTYPE opml [<!ENTITY x SYSTEM 'file://" + dir +
                                       "/secret.txt'>]><opml><body><outline title='x' xmlUrl='&x;'/></body></opml>");
  EXPECT_TRUE(importOpml(dir + "/entity.opml", {}).empty());
  EXPECT_TRUE(importOpml(dir + "/missing.opml", {}).empty());
  writeBytes(dir + "/broken.opml", "<opml><body>");
  EXPECT_TRUE(importOpml(dir + "/broken.opml", {}).empty());
}

TEST(FeedList, ExportImportsBackTheSame) {
  std::vector<FeedEntry> feeds;
  // The ampersands and quotes have to be escaped on export for the file to read back.
  insertSorted(feeds, {"Zeta & co", "http://z?a=1&b=2", false, true, 168, 0});
  insertSorted(feeds, {"alpha \"q\"", "http://a", true, false, 24, 1});
  const std::string file = root() + "/export.opml";
  ASSERT_TRUE(exportOpml(file, feeds));
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // rfind with position 0 matches at the very start alone, so the declaration must open the file.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\"?>", 0), 0u) << text;
  EXPECT_NE(text.find("<title>Lumora Feeds</title>"), std::string::npos) << text;
  EXPECT_NE(text.find("xmlurl="), std::string::npos) << text;
  // Compares names and addresses alone; the enabled and expiry values are not part of this check.
  EXPECT_EQ(names(importOpml(file, {})), names(feeds));
  EXPECT_FALSE(exportOpml(root() + "/no/such/folder/x.opml", feeds));
}

}  // namespace
