// qorFeedsDisplay as a program: registration, and items of feeds that
// open in full handed to the browser without a window.
#include "feedsdisplay/feedsdisplay.h"

#include "feedstest.h"
#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

std::string program() { return feedstest::built("feedsdisplay/qorFeedsDisplay"); }

bool waitForFile(const std::string& path, int seconds = 30) {
  // Looks every 20 ms, 50 times a second, so the default of 30 seconds makes 1500 tries. Polling
  // is needed because the handler is a process of its own and may write after the program has
  // ended. An empty file counts as not yet written.
  for (int i = 0; i < seconds * 50; ++i, usleep(20000))
    if (!bustest::readFile(path).empty()) return true;
  return false;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }
};

TEST_F(Program, RegistrationInEitherSpellingWritesTheTypeAndTheDesktopsDefault) {
  for (const char* spelling : {"/RegServer", "-regserver"}) {
    SCOPED_TRACE(spelling);
    // Clears what the previous spelling wrote; the missing command key confirms it. Without this
    // the second round could pass on the first round's entries.
    ASSERT_EQ(bustest::run({program(), "-UnregServer"}), 0);
    EXPECT_EQ(bustest::classesValue("Brevimark Lumora FeedsDisplay\\shell\\open\\command", nullptr),
              "<no key>");
    ASSERT_EQ(bustest::run({program(), spelling}), 0);
    EXPECT_EQ(bustest::classesValue(".qzitem", nullptr), "Brevimark Lumora FeedsDisplay");
    EXPECT_EQ(bustest::classesValue(".qzitem\\PersistentHandler", nullptr),
              "{32E04D1D-5E47-11D7-B40F-00D009EF4932}");
    EXPECT_EQ(bustest::classesValue("Brevimark Lumora FeedsDisplay\\shell\\open\\command", nullptr),
              "\"" + program() + "\" %1 %2");
    EXPECT_EQ(bustest::classesValue("Brevimark Lumora FeedsDisplay\\DefaultIcon", nullptr),
              "\"" + program() + "\",0");
    EXPECT_EQ(bustest::classesValue("AppID\\qorFeedsDisplay.EXE", "AppID"),
              "{47600601-B6EA-11D7-B433-00D009EF4932}");
  }
  // The desktop's own view is asked here, beyond the class entries checked above. The handler is
  // returned with a reference that the caller must release.
  GAppInfo* handler = g_app_info_get_default_for_type("application/x-lumora-feeditem", FALSE);
  ASSERT_NE(handler, nullptr);
  EXPECT_STREQ(g_app_info_get_id(handler), "lumora-qorfeedsdisplay.desktop");
  g_object_unref(handler);
  gboolean uncertain = FALSE;
  // No content is passed, so the type is guessed from the name alone and the file need not exist.
  gchar* type = g_content_type_guess("/n/item.qzitem", nullptr, 0, &uncertain);
  EXPECT_STREQ(type, "application/x-lumora-feeditem");
  g_free(type);
}

// Nothing here closes a window, so the program's return with 0 shows that it did not stay in a
// message loop. The recording handler takes the browser's place, so the article's address is never
// fetched.
TEST_F(Program, AnItemOfAFullFeedGoesToTheBrowserWithoutAWindow) {
  feedstest::setUserSettings(
      "<properties><feeds><feeds-list><feed url='http://127.0.0.1/rss' open-mode='full'/>"
      "</feeds-list></feeds></properties>");
  const std::string item = feedstest::writeTemp(
      "full.qzitem",
      "<item><title>Full</title><link>http://127.0.0.1:9/article?id=7</link>"
      "<feed-url>http://127.0.0.1/rss</feed-url></item>");
  // The handler appends to its record, so lines from earlier launches must go first.
  unlink(feedstest::launchRecord().c_str());
  std::string err;
  EXPECT_EQ(bustest::run({program(), item}, nullptr, &err), 0);
  ASSERT_TRUE(waitForFile(feedstest::launchRecord())) << err;
  // The whole record is compared, so a second launch or an extra argument would fail the test as
  // well.
  EXPECT_EQ(bustest::readFile(feedstest::launchRecord()), "http://127.0.0.1:9/article?id=7\n");
}

}  // namespace
