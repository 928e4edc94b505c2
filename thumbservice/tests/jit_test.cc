// JitThumbnail as clients meet it: qorTMonitor started by the bus, the
// indexing service's real store and the launcher running the build's
// thumbnail maker (or a slow maker of an extension's own).
#include "runtime/document.h"
#include "thumb_test_support.h"
#include "thumbservice/qortmonitor.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include "indexsvc/qorlumorasvc.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool makePng(const std::string& path, int width, int height) {
  fs::create_directories(fs::path(path).parent_path());
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.9, 0.2, 0.2);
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

class JitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { thumbtest::registerStoreServers(); }

  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(store.CreateInstance(CLSID_LumoraStorageAccessor, nullptr, CLSCTX_ALL), S_OK);
    ASSERT_EQ(store->clearStorage(), S_OK);
    ASSERT_EQ(jit.CreateInstance(CLSID_JitThumbnail, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
    folder = thumbtest::stateFolder() + "/files/" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(folder);
  }
  void TearDown() override {
    jit = nullptr;
    store = nullptr;
    CoUninitialize();
  }

  std::string addRecord(const std::string& path, int flag) {
    EXPECT_EQ(store->insertDocument(thumbtest::recordXml(path, flag, "local")), S_OK);
    return getThumbnailPath(thumbtest::storedProperty(path, "id"), "local");
  }

  // A maker for files of `extension` that records its pid in "maker.pid"
  // and then sleeps for `seconds`.
  std::string registerSlowMaker(const std::string& extension, int seconds) {
    const std::string maker = folder + "/slow-maker";
    std::ofstream(maker) << "#!/bin/sh\necho $$ > '" << folder << "/maker.pid'\nexec sleep "
                         << seconds << "\n";
    fs::permissions(maker, fs::perms::owner_all);
    EXPECT_TRUE(thumbtest::registerMaker(extension, maker));
    return maker;
  }

  ILumoraStorageAccessorPtr store;
  IJitThumbnailPtr jit;
  std::string folder;
};

TEST_F(JitTest, ADocumentThatNeedsNoPictureAnswersAtOnce) {
  // 1 done, 0 not wanted, and a flag that is no number: no attempt.
  const struct {
    const char* name;
    const char* flag;
  } rows[] = {{"done.png", "1"}, {"unwanted.png", "0"}, {"odd.png", "x"}, {"none.png", nullptr}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = folder + "/" + row.name;
    ASSERT_TRUE(makePng(path, 100, 100));
    CLumoraDocument record(path);
    record.setProperty("catalog-type", "local");
    if (row.flag) record.setProperty("thumbnail-flag", row.flag);
    ASSERT_EQ(store->insertDocument(record.getXML()), S_OK);
    const std::string before = thumbtest::storedProperty(path, "thumbnail-flag");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(jit->thumbnail(path), S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    const std::string thumbnail = getThumbnailPath(thumbtest::storedProperty(path, "id"), "local");
    EXPECT_FALSE(fs::exists(thumbnail));
    VARIANT_BOOL exists = VARIANT_TRUE;
    EXPECT_EQ(jit->exists(path, &exists), S_OK);
    EXPECT_EQ(exists, VARIANT_FALSE);
    EXPECT_EQ(thumbtest::storedProperty(path, "thumbnail-flag"), before);
  }
}

TEST_F(JitTest, AWaitingDocumentGetsItsPictureAndKeepsTheAgentsUpdate) {
  // A quick maker of the extension's own, so that the 8 s hold on a loaded
  // machine: it writes the destination (its second argument, quoted).
  const std::string maker = folder + "/quick-maker";
  std::ofstream(maker) << "#!/bin/sh\nd=\"$2\"; d=\"${d#\\\"}\"; d=\"${d%\\\"}\"\n"
                          "printf picture > \"$d\"\n";
  fs::permissions(maker, fs::perms::owner_all);
  ASSERT_TRUE(thumbtest::registerMaker("zzj", maker));
  const std::string path = folder + "/photo.zzj";
  thumbtest::writeFileAged(path, "data", 10);
  const std::string thumbnail = addRecord(path, 2);
  VARIANT_BOOL exists = VARIANT_TRUE;
  ASSERT_EQ(jit->exists(path, &exists), S_OK);
  EXPECT_EQ(exists, VARIANT_FALSE);

  EXPECT_EQ(jit->thumbnail(path), S_OK);
  EXPECT_EQ(readFile(thumbnail), "picture");
  EXPECT_EQ(thumbtest::storedProperty(path, "thumbnail-flag"), "1");
  // The agent's mark is not written over by the record read before it ran.
  EXPECT_EQ(thumbtest::storedProperty(path, "force-thumbnail"), "true");
  ASSERT_EQ(jit->exists(path, &exists), S_OK);
  EXPECT_EQ(exists, VARIANT_TRUE);

  // A deleted thumbnail does not exist, whatever the flag says.
  fs::remove(thumbnail);
  ASSERT_EQ(jit->exists(path, &exists), S_OK);
  EXPECT_EQ(exists, VARIANT_FALSE);
}

TEST_F(JitTest, AnUnknownKeyIsAnInvalidArgument) {
  EXPECT_EQ(jit->thumbnail(folder + "/never-stored.png"), E_INVALIDARG);
  // (A failed call brings back no out value across processes.)
  VARIANT_BOOL exists = VARIANT_TRUE;
  EXPECT_EQ(jit->exists(folder + "/never-stored.png", &exists), E_INVALIDARG);
}

TEST_F(JitTest, AMakerSlowerThanTheWaitIsStoppedAndTheDocumentLeftAlone) {
  registerSlowMaker("zzs", 60);
  const std::string path = folder + "/drawing.zzs";
  thumbtest::writeFileAged(path, "data", 10);
  addRecord(path, 2);

  auto call = std::async(std::launch::async, [&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    HRESULT hr;
    {
      IJitThumbnailPtr own;
      hr = own.CreateInstance(CLSID_JitThumbnail, nullptr, CLSCTX_LOCAL_SERVER);
      if (SUCCEEDED(hr)) hr = own->thumbnail(path);
    }
    CoUninitialize();
    return hr;
  });
  // While the maker runs, someone else changes the record.
  const std::string pidFile = folder + "/maker.pid";
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(pidFile) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(pidFile));
  BSTR xml;
  ASSERT_EQ(store->getDocument(path, &xml), S_OK);
  CLumoraDocument changed{_bstr_t(xml)};
  changed.setProperty("title", "changed meanwhile");
  ASSERT_EQ(store->updateDocument(changed.getXML()), S_OK);

  ASSERT_EQ(call.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(call.get(), E_FAIL);
  EXPECT_EQ(thumbtest::storedProperty(path, "thumbnail-flag"), "0");
  EXPECT_EQ(thumbtest::storedProperty(path, "title"), "changed meanwhile");
  // The maker was stopped, not left to run out its minute.
  const pid_t maker = pid_t(std::stol(readFile(pidFile)));
  EXPECT_TRUE(thumbtest::processEnds(maker, 10000));

  // Left alone from now on.
  fs::remove(pidFile);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(jit->thumbnail(path), S_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(fs::exists(pidFile));
}

}  // namespace
