/*
 * Images are loaded through a process-wide cache from an archive and a folder that each test
 * builds afresh under /tmp. Callers get their own copy of a held image and must free it, while the
 * cache keeps its original. Because the cache and its read counter outlive a single test, the
 * tests compare counts with a value taken beforehand, and some need paths that nothing has loaded
 * yet.
 */
#include "visualview/toolkit/imagecache.h"

#include "sdl_fixture.h"
#include "visualview/host/qdat.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

namespace {

const unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x02,
    0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00, 0x00, 0x72, 0xb6, 0x0d, 0x24, 0x00, 0x00, 0x00, 0x15, 0x49, 0x44, 0x41,
    0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x0c, 0x81, 0xf4, 0x7f, 0x2e, 0x11, 0xb9, 0x06, 0x00, 0x40, 0xf2,
    0x06, 0xb7, 0x1b, 0x84, 0x15, 0x43, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

class ImageCacheTest : public SdlTest {
 protected:
  void SetUp() override {
    SdlTest::SetUp();
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/imagecache-test-XXXXXX";
    folder = mkdtemp(pattern);
    setViewDataFolder(folder);
    png.assign(reinterpret_cast<const char*>(kPng), sizeof kPng);
    std::vector<QDAT::EntrySource> entries{{"images/sshot.png", png}};
    for (const std::string& path : precachePaths()) {
      std::string name = path;
      // Callers name images with backslashes, but the archive entries are stored with forward
      // slashes.
      std::replace(name.begin(), name.end(), '\\', '/');
      entries.push_back({name, png});
    }
    QDAT::writeArchive(folder + "/qorLumoraQ.dat", "qorLumoraQ", entries, true);
    mkdir((folder + "/images").c_str(), 0700);
    mkdir((folder + "/backgrounds").c_str(), 0700);
    // This image is left out of the archive on purpose, so that loading it has to fall back to the
    // folder.
    writeFile("images/disk.png");
    // A second folder that differs only in case; it relies on a file system that tells the two
    // apart.
    mkdir((folder + "/Images").c_str(), 0700);
    writeFile("Images/a.png");
    writeFile("backgrounds/background.png");
    writeFile("absolute.png");
  }
  void TearDown() override { std::system(("rm -rf '" + folder + "'").c_str()); }
  void writeFile(const std::string& name) {
    std::ofstream out(folder + "/" + name, std::ios::binary);
    out << png;
  }
  // Every image file and archive entry holds the same small picture, so this one check fits them
  // all. The half-transparent pixel shows that alpha survives loading and copying.
  static void expectDot(SDL_Surface* s) {
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->w, 2);
    EXPECT_EQ(pixelAt(s, 0, 0), rgb(255, 0, 0));
    EXPECT_EQ(pixelAt(s, 1, 1), (Rgba{10, 20, 30, 128}));
  }

  std::string folder;
  std::string png;
};

TEST_F(ImageCacheTest, AHeldImageIsReadOnceAndCopiedForEveryCaller) {
  CImageCache& cache = CImageCache::instance();
  int before = cache.reads();
  SDL_Surface* a = cache.load("images\\sshot.png");
  SDL_Surface* b = cache.load("images\\sshot.png");
  expectDot(a);
  expectDot(b);
  EXPECT_NE(a, b);
  // Two loads cost one read, provided the path was not held before this test.
  EXPECT_EQ(cache.reads(), before + 1);
  SDL_FreeSurface(a);
  // The cache still finds the image after a caller freed its copy, so the copies do not share the
  // held surface.
  SDL_Surface* c = cache.find("images\\sshot.png");
  expectDot(c);
  SDL_FreeSurface(b);
  SDL_FreeSurface(c);
}

TEST_F(ImageCacheTest, WhereEachPathIsReadFromAndWhatIsHeld) {
  CImageCache& cache = CImageCache::instance();
  // A held path is read once for two loads. By default only the lower-case images folder is held,
  // and the hold flag extends this to other paths, even absolute ones. A failed load is not
  // remembered, so a missing file counts two reads.
  struct Case {
    std::string path;
    bool hold;
    bool found;
    int readsForTwoLoads;
    bool held;
  } cases[] = {
      {"images\\disk.png", false, true, 1, true},             // from disk: the archive lacks it
      {"backgrounds\\background.png", false, true, 2, false},  // not a held folder
      {"Images\\a.png", false, true, 2, false},
      {folder + "/absolute.png", false, true, 2, false},
      {folder + "/absolute.png", true, true, 1, true},  // asked to hold: absolute paths too
      {"images\\missing.png", false, false, 2, false},
      {"C:\\pictures\\a.png", false, false, 2, false},
  };
  for (const Case& c : cases) {
    int before = cache.reads();
    for (int i = 0; i < 2; ++i) {
      SDL_Surface* s = cache.load(c.path, c.hold);
      EXPECT_EQ(s != nullptr, c.found) << c.path;
      if (s) expectDot(s);
      // The surface is null in the rows that are not found, which SDL_FreeSurface accepts.
      SDL_FreeSurface(s);
    }
    EXPECT_EQ(cache.reads() - before, c.readsForTwoLoads) << c.path;
    SDL_Surface* held = cache.find(c.path);
    EXPECT_EQ(held != nullptr, c.held) << c.path;
    SDL_FreeSurface(held);
  }
}

TEST_F(ImageCacheTest, InsertKeepsTheFirstSurface) {
  CImageCache& cache = CImageCache::instance();
  SDL_Surface* first = filledSurface(1, 1, 1, 2, 3);
  SDL_Surface* second = filledSurface(1, 1, 4, 5, 6);
  EXPECT_TRUE(cache.insert("png", first));
  EXPECT_FALSE(cache.insert("png", second));
  // A refused surface stays with the caller, who has to free it; the accepted one belongs to the
  // cache and is not freed here.
  SDL_FreeSurface(second);
  SDL_Surface* copy = cache.find("png");
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, first);
  EXPECT_EQ(pixelAt(copy, 0, 0), rgb(1, 2, 3));
  SDL_FreeSurface(copy);
}

TEST_F(ImageCacheTest, EightThreadsLoadingThePrecachePathsLeaveOneEntryEach) {
  CImageCache& cache = CImageCache::instance();
  size_t before = cache.heldCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (const std::string& path : precachePaths()) precacheImage(path);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(precachePaths().size(), 17u);
  // All eight threads ask for the same 17 paths, 136 calls in total, yet each path may add only
  // one entry. The sum holds only if none of them was held before, so this test has to come before
  // the one that starts the precache threads.
  EXPECT_EQ(cache.heldCount(), before + 17);
  for (const std::string& path : precachePaths()) {
    SDL_Surface* s = cache.find(path);
    expectDot(s);
    SDL_FreeSurface(s);
  }
}

}  // namespace

namespace {

// The view's shutdown ends the precache threads: stopping waits for every
// one started, whether still asleep or loading, and a second stop finds
// none.
TEST_F(ImageCacheTest, StoppingThePrecacheWaitsForEveryThreadStarted) {
  for (int i = 0; i < 3; ++i) startImagePrecacheThread();
  EXPECT_TRUE(stopImagePrecache(std::chrono::seconds(30)));
  // Taken after the stop returned, so a thread that was still loading would show up as a higher
  // count below.
  const int reads = CImageCache::instance().reads();
  // With no time to wait, true can only mean that no thread is left.
  EXPECT_TRUE(stopImagePrecache(std::chrono::milliseconds(0)));
  // Nothing loads once the stop returned.
  EXPECT_EQ(CImageCache::instance().reads(), reads);
  // A stop does not stay: a later start runs until it is stopped again.
  startImagePrecacheThread();
  // True means that the new thread ended within the limit; false would mean that it was still
  // running after 30 seconds.
  EXPECT_TRUE(stopImagePrecache(std::chrono::seconds(30)));
}

}  // namespace
