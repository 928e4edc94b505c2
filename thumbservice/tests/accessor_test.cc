// ThumbnailMonitorAccessor::isThumbnailable, asked of qorTMonitor as the
// indexing service asks it: through the bus, the program started by
// activation. The indexing service's settings class is not there, so the
// e-mail setting has its default.
#include "platform/com/wire.h"
#include "thumb_test_support.h"
#include "thumbservice/qortmonitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

class AccessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(accessor.CreateInstance(CLSID_ThumbnailMonitorAccessor, nullptr, CLSCTX_LOCAL_SERVER),
              S_OK);
  }
  void TearDown() override {
    accessor = nullptr;
    CoUninitialize();
  }

  LONG ask(const std::string& path) {
    LONG answer = -1;
    EXPECT_EQ(accessor->isThumbnailable(path, &answer), S_OK) << path;
    return answer;
  }

  IThumbnailMonitorAccessorPtr accessor;
};

TEST_F(AccessorTest, ServedByTheActivatedProgram) {
  std::string owner;
  ASSERT_TRUE(com::objectLocation(accessor, &owner, nullptr));
  const pid_t server = thumbtest::ownerPid("com.brevimark.Lumora.qorTMonitor");
  EXPECT_GT(server, 0);
  EXPECT_NE(server, getpid());
  EXPECT_EQ(thumbtest::ownerPid(owner), server);
  // By ProgID, in any case.
  IThumbnailMonitorAccessorPtr second;
  ASSERT_EQ(second.CreateInstance("QORTMONITOR.thumbnailmonitoraccessor"), S_OK);
  LONG answer = -1;
  ASSERT_EQ(second->isThumbnailable("/pictures/a.png", &answer), S_OK);
  EXPECT_EQ(answer, 1);
}

TEST_F(AccessorTest, AnswersFromTheTypeOfTheFile) {
  const struct {
    const char* path;
    LONG answer;
  } rows[] = {
      {"/home/u/Pictures/holiday.jpg", 1},
      {"/home/u/Pictures/HOLIDAY.JPG", 1},
      {"/p/scan.tif", 1},
      {"/p/icon.png", 1},
      {"/p/report.pdf", 1},
      {"/p/page.htm", 1},
      {"/p/notes.txt", 1},
      {"/p/mail.eml", 1},  // e-mail thumbnails are on unless the settings say otherwise
      {"/p/song.mp3", 0},
      {"/p/movie.avi", 0},
      {"/p/bundle.zip", 0},
      {"/p/program.exe", 0},
      {"/p/unknown.qqq", 0},
      {"/p/no-extension", 0},
      {"/p.jpg/inside", 0},  // a dot in a folder name is no extension
      {"/p/.jpg", 0},        // nor is the leading dot of a name
      {"", 0},
  };
  for (const auto& row : rows) EXPECT_EQ(ask(row.path), row.answer) << row.path;
}

TEST_F(AccessorTest, ThumbnailMakersRegisteredForAnExtension) {
  ASSERT_EQ(ask("/p/drawing.zzq"), 0);
  ASSERT_TRUE(thumbtest::createClassesKey(".zzq\\QORThumbnail"));
  EXPECT_EQ(ask("/p/drawing.zzq"), 1);
  EXPECT_EQ(ask("/p/drawing.ZZQ"), 1);  // registry keys are named without case

  ASSERT_TRUE(thumbtest::createClassesKey(".zzr\\PersistentHandler"));
  EXPECT_EQ(ask("/p/sheet.zzr"), 0);
  ASSERT_TRUE(thumbtest::createClassesKey(".zzr\\PersistentHandler", "QORLumoraTempPH"));
  EXPECT_EQ(ask("/p/sheet.zzr"), 1);

  // A name cannot reach the key of another extension through a backslash.
  ASSERT_TRUE(thumbtest::createClassesKey(".zzs\\sub\\QORThumbnail"));
  EXPECT_EQ(ask("/p/file.zzs\\sub"), 0);
  EXPECT_EQ(ask("/p/file.zzs"), 0);
}

TEST_F(AccessorTest, CalledByNameAsScriptCallsIt) {
  std::vector<VARIANT> args(1);
  args[0].vt = VT_BSTR;
  args[0].bstrVal = "/p/photo.jpeg";
  VARIANT result;
  ASSERT_EQ(com::InvokeByName(accessor, "ISTHUMBNAILABLE", DISPATCH_METHOD, args, &result), S_OK);
  ASSERT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 1);
}

}  // namespace
