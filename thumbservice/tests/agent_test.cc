// The one-shot thumbnail agent: the launcher runs the build's thumbnail
// maker for each request, and the document is marked in the real store.
#include "runtime/files.h"
#include "runtime/logger.h"
#include "thumb_test_support.h"
#include "thumbservice/thumbnailagent.h"
#include "thumbmaker/packet.h"
#include "thumbservice/thumbnailpipeagent.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include "indexsvc/qorlumorasvc.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

bool makePng(const std::string& path, int width, int height) {
  fs::create_directories(fs::path(path).parent_path());
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.2, 0.5, 0.8);
  cairo_paint(cr);
  cairo_destroy(cr);
  const bool saved = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return saved;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The width and height of a baseline or progressive JPEG; {0, 0} when the
// file is none.
std::pair<int, int> jpegSize(const std::string& path) {
  const std::string data = readFile(path);
  if (data.size() < 4 || uint8_t(data[0]) != 0xFF || uint8_t(data[1]) != 0xD8) return {0, 0};
  size_t at = 2;
  while (at + 9 < data.size()) {
    if (uint8_t(data[at]) != 0xFF) return {0, 0};
    const uint8_t marker = uint8_t(data[at + 1]);
    const size_t length = uint8_t(data[at + 2]) << 8 | uint8_t(data[at + 3]);
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2)
      return {uint8_t(data[at + 7]) << 8 | uint8_t(data[at + 8]),
              uint8_t(data[at + 5]) << 8 | uint8_t(data[at + 6])};
    at += 2 + length;
  }
  return {0, 0};
}

class AgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { thumbtest::registerStoreServers(); }

  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(store.CreateInstance(CLSID_LumoraStorageAccessor, nullptr, CLSCTX_ALL), S_OK);
    ASSERT_EQ(store->clearStorage(), S_OK);
    folder = thumbtest::stateFolder() + "/files/" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(getDefaultLogDirectory());
    done = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    agent = makeAgent();
    ASSERT_NE(agent->start(&handles), 0u);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "---- agent logs:\n" << agentLogs() << "----\n";
    EXPECT_TRUE(CDaemon::stop(&handles, 30000, false));
    CDaemon::closeHandles(&handles);
    delete agent;
    CloseHandle(done);
    store = nullptr;
    CoUninitialize();
  }

  virtual CThumbnailAgent* makeAgent() { return new CThumbnailAgent(done, 120000, false); }

  // The request of a stored file (flag 2).
  CThumbnailRequest stored(const std::string& path) {
    EXPECT_EQ(store->insertDocument(thumbtest::recordXml(path, 2, "local")), S_OK);
    BSTR xml;
    EXPECT_EQ(store->getDocument(path, &xml), S_OK);
    return CThumbnailQueue::requestFromRecord(CLumoraDocument(_bstr_t(xml)));
  }

  // Posts and waits until the agent has marked the document; the bound lies
  // beyond the agent's own time-out, which is what decides a slow maker.
  void serve(const CThumbnailRequest& request) {
    ASSERT_EQ(WaitForSingleObject(done, 0), WAIT_OBJECT_0);
    agent->postRequest(request);
    ASSERT_EQ(WaitForSingleObject(done, 150000), WAIT_OBJECT_0);
  }

  static std::string requestLog() {
    return readFile(getDefaultLogDirectory() + "/thumbnail-request.csv");
  }

  // Every "TAG" log of the session, one after the other.
  static std::string agentLogs() {
    std::string text;
    for (const auto& entry : fs::directory_iterator(getDefaultLogDirectory()))
      if (entry.path().filename().string().rfind("TAG", 0) == 0) text += readFile(entry.path());
    return text;
  }

  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  ILumoraStorageAccessorPtr store;
  std::string folder;
  HANDLE done = nullptr;
  CThumbnailAgent* agent = nullptr;
  CDaemon::ThreadHandles handles;
};

TEST_F(AgentTest, MakesTheThumbnailAndMarksTheDocument) {
  ASSERT_TRUE(makePng(folder + "/wide.png", 640, 320));
  const CThumbnailRequest request = stored(folder + "/wide.png");
  ASSERT_FALSE(fs::exists(request.destination));
  serve(request);
  EXPECT_EQ(jpegSize(request.destination), std::make_pair(200, 100));
  EXPECT_EQ(thumbtest::storedProperty(request.source, "thumbnail-flag"), "1");
  EXPECT_EQ(thumbtest::storedProperty(request.source, "force-thumbnail"), "true");
  const std::string log = requestLog();
  EXPECT_NE(log.find(request.source + ","), std::string::npos) << log;
  EXPECT_NE(log.find(",0," + thumbtest::built("thumbmaker/qorThumbnail")), std::string::npos) << log;
}

TEST_F(AgentTest, AnUpToDateThumbnailIsNotMadeAgainButStillMarked) {
  ASSERT_TRUE(makePng(folder + "/a.png", 50, 50));
  const CThumbnailRequest request = stored(folder + "/a.png");
  fs::create_directories(fs::path(request.destination).parent_path());
  std::ofstream(request.destination) << "kept";
  fs::last_write_time(request.destination, fs::last_write_time(request.source) + std::chrono::seconds(5));
  const std::string before = requestLog();
  serve(request);
  EXPECT_EQ(readFile(request.destination), "kept");
  EXPECT_EQ(requestLog(), before);
  EXPECT_EQ(thumbtest::storedProperty(request.source, "thumbnail-flag"), "1");

  // An older thumbnail is made anew.
  fs::last_write_time(request.destination, fs::last_write_time(request.source) - std::chrono::seconds(5));
  ASSERT_EQ(store->updateDocument(thumbtest::recordXml(request.source, 2, "local")), S_OK);
  serve(request);
  EXPECT_EQ(jpegSize(request.destination), std::make_pair(50, 50));
}

TEST_F(AgentTest, AMakerThatFailsStillMarksTheDocument) {
  // A maker of the extension's own, which fails.
  const std::string maker = folder + "/failing-maker";
  fs::create_directories(folder);
  std::ofstream(maker) << "#!/bin/sh\nexit 1\n";
  fs::permissions(maker, fs::perms::owner_all);
  ASSERT_TRUE(thumbtest::registerMaker("zzf", maker));

  thumbtest::writeFileAged(folder + "/drawing.zzf", "not a picture", 10);
  const CThumbnailRequest request = stored(folder + "/drawing.zzf");
  serve(request);
  EXPECT_FALSE(fs::exists(request.destination));
  EXPECT_EQ(thumbtest::storedProperty(request.source, "thumbnail-flag"), "1");
  EXPECT_NE(requestLog().find(request.source + ",") , std::string::npos);
  EXPECT_NE(requestLog().find("," + maker), std::string::npos);
}

class PipeAgentTest : public AgentTest {
 protected:
  CThumbnailAgent* makeAgent() override { return new CThumbnailPipeAgent(done, 120000, false); }
};

TEST_F(PipeAgentTest, OnePersistentMakerServesEveryRequest) {
  std::vector<CThumbnailRequest> requests;
  for (int i = 0; i < 3; ++i) {
    const std::string path = folder + "/p" + std::to_string(i) + ".png";
    ASSERT_TRUE(makePng(path, 150 + 75 * i, 300));
    requests.push_back(stored(path));
  }
  for (const CThumbnailRequest& request : requests) serve(request);
  EXPECT_EQ(jpegSize(requests[0].destination), std::make_pair(100, 200));
  EXPECT_EQ(jpegSize(requests[2].destination), std::make_pair(200, 200));
  for (const CThumbnailRequest& request : requests) {
    EXPECT_EQ(thumbtest::storedProperty(request.source, "thumbnail-flag"), "1");
    EXPECT_NE(requestLog().find(request.source + ","), std::string::npos);
  }
  const std::string logs = agentLogs();
  EXPECT_EQ(count(logs, "Received response to connect packet."), 1u) << logs;
  EXPECT_EQ(count(logs, "work packet outcome=ok"), 3u) << logs;

  // The end of the thread tells the maker to go, even though it ends
  // through the stop event.
  ASSERT_TRUE(CDaemon::stop(&handles, 30000, false));
  EXPECT_EQ(count(agentLogs(), "Received response to disconnect packet."), 1u) << agentLogs();
}

// The queue hands a document out under the key it read, and the agent
// marks that key as it is, a network path's included: marked under any
// other form, the document would stay waiting and be handed out for ever.
TEST_F(PipeAgentTest, TheDocumentIsMarkedUnderTheKeyTheQueueRead) {
  const CThumbnailRequest request = stored("\\\\server\\share\\report.png");
  const size_t failures = count(agentLogs(), "Exception while trying to update thumbnail flag.");
  serve(request);
  EXPECT_EQ(thumbtest::storedProperty(request.source, "thumbnail-flag"), "1");
  EXPECT_EQ(count(agentLogs(), "Exception while trying to update thumbnail flag."), failures);
}

TEST_F(PipeAgentTest, FilesWithAMakerOfTheirOwnGoTheOneShotWay) {
  const std::string maker = folder + "/own-maker";
  fs::create_directories(folder);
  std::ofstream(maker) << "#!/bin/sh\nexit 0\n";
  fs::permissions(maker, fs::perms::owner_all);
  ASSERT_TRUE(thumbtest::registerMaker("zzo", maker));
  thumbtest::writeFileAged(folder + "/x.zzo", "data", 10);
  const CThumbnailRequest request = stored(folder + "/x.zzo");
  serve(request);
  EXPECT_NE(requestLog().find(request.source + ","), std::string::npos);
  EXPECT_NE(requestLog().find("," + maker), std::string::npos);
  EXPECT_EQ(count(agentLogs(), "sending work packet"), 0u);
  EXPECT_EQ(thumbtest::storedProperty(request.source, "thumbnail-flag"), "1");
}

TEST(PipeAgentStartTest, APipeNameTooLongForASocketServesNothing) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  fs::create_directories(getDefaultLogDirectory());
  CThumbnailPipeAgent::setPipePrefixForTesting("\\\\.\\pipe\\Brevimark\\Lumora\\" +
                                               std::string(120, 'x') + "\\");
  HANDLE done = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  auto* agent = new CThumbnailPipeAgent(done, 120000, false);
  CDaemon::ThreadHandles handles;
  ASSERT_NE(agent->start(&handles), 0u);
  EXPECT_EQ(WaitForSingleObject(handles.thread, 30000), WAIT_OBJECT_0);
  std::string logs;
  for (const auto& entry : fs::directory_iterator(getDefaultLogDirectory()))
    if (entry.path().filename().string().rfind("TAG", 0) == 0) logs += readFile(entry.path());
  EXPECT_NE(logs.find("Caught an exception in initInstance. 206 Cannot create named pipe"),
            std::string::npos)
      << logs;
  CDaemon::closeHandles(&handles);
  delete agent;
  CloseHandle(done);
  CThumbnailPipeAgent::setPipePrefixForTesting(kThumbnailAgentPipePrefix);
  CoUninitialize();
}

TEST_F(AgentTest, RequestLogLinesStayWellFormed) {
  const struct {
    const char* source;
    const char* line;
  } rows[] = {
      {"/p/a.png", "/p/a.png,12,0,/bin/maker"},
      {"/p/a,b.png", "\"/p/a,b.png\",12,0,/bin/maker"},
      {"/p/say \"hi\".png", "\"/p/say \"\"hi\"\".png\",12,0,/bin/maker"},
      {"/p/two\nlines.png", "\"/p/two\nlines.png\",12,0,/bin/maker"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(CThumbnailAgent::requestLogLine(row.source, 12, S_OK, "/bin/maker"), row.line);
  EXPECT_EQ(CThumbnailAgent::requestLogLine("/p/a.png", 3, E_FAIL, "/m,n"),
            "/p/a.png,3,80004005,\"/m,n\"");
}

}  // namespace
