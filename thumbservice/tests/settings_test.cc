// ThumbnailMonitorAccessor::isThumbnailable and the e-mail setting of the
// system settings document, read through the indexing service's settings
// class (served here by thumbTestSettings over "system.xml").
#include "platform/com/testing/bustest.h"
#include "platform/com/wire.h"
#include "thumb_test_support.h"
#include "thumbservice/qortmonitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace {

// Asks the monitor's accessor whether files can have thumbnails while system.xml is rewritten
// between the questions. The settings server is registered once for the suite, and each test gets
// an accessor of its own. A test writes the settings first and then calls ask, so the answer
// reflects the file as it stands at that call.
class SettingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(thumbtest::run({thumbtest::built("thumbservice/thumbTestSettings"), "-RegServer"}),
              0);
  }
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(accessor.CreateInstance("qorTMonitor.ThumbnailMonitorAccessor"), S_OK);
  }
  void TearDown() override {
    // The accessor is released before COM shuts down on this thread.
    accessor = nullptr;
    CoUninitialize();
  }

  void writeSettings(const std::string& xml) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next question is asked.
    std::ofstream(thumbtest::stateFolder() + "/system.xml", std::ios::trunc) << xml;
  }
  LONG ask(const std::string& path) {
    // Starts at -1, which is neither answer, so a call that leaves it unset cannot pass for a 0 or
    // 1.
    LONG answer = -1;
    EXPECT_EQ(accessor->isThumbnailable(path, &answer), S_OK) << path;
    return answer;
  }

  IThumbnailMonitorAccessorPtr accessor;
};

// A missing email attribute counts as "true", but an empty one does not: it gives 0, as "yes"
// does. The upper-case MHT name shows that the extension's case is ignored too.
TEST_F(SettingsTest, EmailSettingDecidesForMessages) {
  const struct {
    const char* settings;
    LONG message;
  } rows[] = {
      {"<properties/>", 1},  // no setting: "true"
      {"<properties><thumbnail email='true'/></properties>", 1},
      {"<properties><thumbnail email='TRUE'/></properties>", 1},  // case does not matter
      {"<properties><thumbnail email='false'/></properties>", 0},
      {"<properties><thumbnail email='yes'/></properties>", 0},
      {"<properties><thumbnail email=''/></properties>", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.settings);
    writeSettings(row.settings);
    EXPECT_EQ(ask("/mail/message.eml"), row.message);
    EXPECT_EQ(ask("/mail/MESSAGE.MHT"), row.message);
    // Other types do not read the setting.
    EXPECT_EQ(ask("/docs/photo.jpg"), 1);
    EXPECT_EQ(ask("/docs/song.mp3"), 0);
  }
}

// The bare key is enough, as no maker is named in it. Nothing removes the key afterwards, so the
// test uses an extension that the other tests do not ask about.
TEST_F(SettingsTest, MessagesOffStillAnswerForARegisteredMaker) {
  writeSettings("<properties><thumbnail email='false'/></properties>");
  ASSERT_EQ(ask("/mail/message.nws"), 0);
  ASSERT_TRUE(thumbtest::createClassesKey(".nws\\QORThumbnail"));
  EXPECT_EQ(ask("/mail/message.nws"), 1);
  EXPECT_EQ(ask("/mail/message.eml"), 0);
}

TEST_F(SettingsTest, ARunOfMessagesReadsTheSettingThroughOneSettingsObject) {
  writeSettings("<properties><thumbnail email='false'/></properties>");
  // The monitor has to exist before the first question, or the creation it should count would be
  // missed.
  bustest::CallMonitor creations(
      com::busNameForProgram(thumbtest::built("thumbservice/thumbTestSettings")), "CreateInstance");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ask("/mail/m" + std::to_string(i) + ".eml"), 0);
  std::vector<std::string> seen;
  ASSERT_TRUE(creations.callsUntilNow(&seen));
  const std::string settings = bustest::classPath(guidToString(CLSID_SystemProperties));
  // Five questions lead to one creation of the settings class, so the accessor keeps the object
  // between calls.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), settings), 1);
  // The kept object still reads the setting as it is now.
  writeSettings("<properties><thumbnail email='true'/></properties>");
  EXPECT_EQ(ask("/mail/m.eml"), 1);
}

}  // namespace
