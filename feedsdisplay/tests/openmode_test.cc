// The open-mode decision: which item addresses go to the browser.
#include "feedsdisplay/openmode.h"

#include "feedstest.h"
#include "platform/com/com.h"

#include <gtest/gtest.h>

namespace {

TEST(OpenMode, OnlyAbsoluteWebAddressesGoToTheBrowser) {
  struct Case {
    const char* link;
    bool web;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/item", true},
      {"HTTPS://example.org/a?b=c", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"x", false},
      {"http://", false},
      {"http:/x", false},
      {"ftp://example.org/file", false},
      {"/usr/bin/xterm", false},
      {"http://exa mple.org/", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(feedsdisplay::isWebAddress(c.link), c.web) << c.link;
}

// The second feed's address is itself a piece of a query. Compared as plain text it finds its own
// entry, "window"; pasted into a query it could have selected the first feed's "full". The longer
// variant equals no address and gives nothing, as does the capital A, since case counts.
TEST(OpenMode, TheFeedIsFoundByComparingItsAddressNotByAQuery) {
  const std::string list =
      "<feeds-list><feed url='http://a.example/rss' open-mode='full'/>"
      "<feed url=\"x' or @open-mode='full\" open-mode='window'/>"
      "<feed url='http://c.example/rss'/></feeds-list>";
  EXPECT_EQ(feedsdisplay::openModeOf(list, "http://a.example/rss"), "full");
  EXPECT_EQ(feedsdisplay::openModeOf(list, "x' or @open-mode='full"), "window");
  EXPECT_EQ(feedsdisplay::openModeOf(list, "x' or @open-mode='full'] | //feed[@url='"), "");
  EXPECT_EQ(feedsdisplay::openModeOf(list, "http://c.example/rss"), "");
  EXPECT_EQ(feedsdisplay::openModeOf(list, "http://A.example/rss"), "");
  EXPECT_EQ(feedsdisplay::openModeOf("<feeds-list", "http://a.example/rss"), "");
}

class Decision : public ::testing::Test {
 protected:
  // The settings and the decision both go through COM objects, so each test needs COM on its
  // thread.
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }
  std::string item(const std::string& link, const std::string& feedUrl) {
    // Each call overwrites the same file, so a path is good only until the next call. The texts go
    // into the XML as they are and must already be escaped.
    return feedstest::writeTemp("decision.qzitem", "<item><title>T</title><link>" + link +
                                                       "</link><feed-url>" + feedUrl +
                                                       "</feed-url></item>");
  }
};

// Only a web link whose feed is marked "full" is returned. In the last case the parser turns each
// &apos; into a quote, so the feed address reads as a query condition; it equals neither listed
// address, and the item is shown.
TEST_F(Decision, AFullFeedsWebItemOpensInTheBrowserAndNothingElseDoes) {
  feedstest::setUserSettings(
      "<properties><feeds><feeds-list>"
      "<feed url='http://full.example/rss' open-mode='full'/>"
      "<feed url='http://window.example/rss'/>"
      "</feeds-list></feeds></properties>");
  struct Case {
    std::string link;
    std::string feedUrl;
    bool toBrowser;
  };
  const Case cases[] = {
      {"http://127.0.0.1/a", "http://full.example/rss", true},
      {"https://127.0.0.1/a", "http://full.example/rss", true},
      {"http://127.0.0.1/a", "http://window.example/rss", false},
      {"file:///etc/passwd", "http://full.example/rss", false},
      {"javascript:alert(1)", "http://full.example/rss", false},
      {"x", "http://full.example/rss", false},
      {"", "http://full.example/rss", false},
      {"http://127.0.0.1/a", "x&apos; or @open-mode=&apos;full", false},
  };
  for (const Case& c : cases) {
    const std::string address = feedsdisplay::addressToOpenInFull(item(c.link, c.feedUrl));
    EXPECT_EQ(address, c.toBrowser ? c.link : "") << c.link << " of " << c.feedUrl;
  }
  // A file that cannot be loaded leaves both addresses empty, and an empty link is no web address.
  EXPECT_EQ(feedsdisplay::addressToOpenInFull("/no/such.qzitem"), "");
}

}  // namespace
