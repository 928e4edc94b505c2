// The built view's resource archive: every file the build drew is an entry
// of the same bytes, the pictures the view names decode from it, and the
// hidden mode's sound is the 35,354-byte wave the audio loader reads.
#include "visualview/host/qdat.h"
#include "visualview/host/utilities.h"
#include "visualview/toolkit/imagecache.h"

#include <SDL/SDL.h>
#include <SDL/SDL_image.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace {

const std::string kData = std::string(LUMORA_BUILD_DIR) + "/share/lumora/visualview/";

std::string readEntry(QDAT::Archive& archive, const std::string& name) {
  std::unique_ptr<QDAT::Stream> entry(archive.openEntry(name));
  if (!entry) return {};
  std::string bytes;
  char chunk[4096];
  for (long n; (n = entry->read(chunk, sizeof chunk)) > 0;) bytes.append(chunk, size_t(n));
  return bytes;
}

// Both surfaces as 32-bit RGBA, compared pixel for pixel.
bool samePixels(SDL_Surface* a, SDL_Surface* b) {
  if (!a || !b || a->w != b->w || a->h != b->h) return false;
  SDL_PixelFormat format{};
  format.BitsPerPixel = 32;
  format.BytesPerPixel = 4;
  format.Rmask = 0xff;
  format.Gmask = 0xff00;
  format.Bmask = 0xff0000;
  format.Amask = 0xff000000u;
  format.Gshift = 8;
  format.Bshift = 16;
  format.Ashift = 24;
  SDL_Surface* x = SDL_ConvertSurface(a, &format, SDL_SWSURFACE);
  SDL_Surface* y = SDL_ConvertSurface(b, &format, SDL_SWSURFACE);
  bool same = x && y;
  for (int row = 0; same && row < x->h; ++row)
    same = std::memcmp(static_cast<Uint8*>(x->pixels) + row * x->pitch, static_cast<Uint8*>(y->pixels) + row * y->pitch,
                       size_t(x->w) * 4) == 0;
  if (x) SDL_FreeSurface(x);
  if (y) SDL_FreeSurface(y);
  return same;
}

class BuiltInResources : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_NOPARACHUTE), 0) << SDL_GetError();
    setViewDataFolder(kData);
  }
  static void TearDownTestSuite() { SDL_Quit(); }
};

TEST_F(BuiltInResources, EveryDrawnFileIsAnEntryOfTheSameBytes) {
  QDAT::Archive archive(kData + "qorLumoraQ.dat", false);
  EXPECT_EQ(archive.header().compressed, 1);
  std::set<std::string> names;
  for (const QDAT::DirectoryEntry& entry : archive.directory().entries) names.insert(entry.name);
  size_t files = 0;
  for (const char* folder : {"images", "glance", "thumbnails", "backgrounds"}) {
    for (const auto& item : std::filesystem::recursive_directory_iterator(kData + folder)) {
      if (!item.is_regular_file()) continue;
      ++files;
      const std::string name = item.path().lexically_relative(kData).generic_string();
      ASSERT_TRUE(names.count(name)) << name;
      std::ifstream in(item.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      EXPECT_EQ(readEntry(archive, name), bytes.str()) << name;
    }
  }
  EXPECT_EQ(names.size(), files);
}

TEST_F(BuiltInResources, ThePicturesTheViewNamesDecodeFromTheArchiveAsOnDisk) {
  std::vector<std::string> paths(precachePaths());
  for (const char* path :
       {"images\\sshot.png", "images\\lumoraQOR.png", "images\\serv_check.png", "images\\serv_alert.png",
        "images\\searchstatusbox.png", "images\\scrollbar_uparrow.png", "images\\scrollbar_downarrow_pressed.png",
        "images\\tn_ok.png", "images\\tn_cancel_hover.png", "glance\\doc.gif", "glance\\document.gif",
        "glance\\mailIn.png", "glance\\mailInAttach.png", "glance\\mailOut.png", "glance\\mailOutAttach.png",
        "glance\\generic-gf.png", "glance\\text-gf.png", "thumbnails\\generic-tn.png", "thumbnails\\contact-tn.png",
        "backgrounds\\background.jpg"})
    paths.push_back(path);
  ASSERT_EQ(paths.size(), 17u + 20u);
  for (const std::string& path : paths) {
    SDL_Surface* fromArchive = loadImageFromArchive(path);
    ASSERT_NE(fromArchive, nullptr) << path;
    std::string file = path;
    std::replace(file.begin(), file.end(), '\\', '/');
    SDL_Surface* fromDisk = IMG_Load((kData + file).c_str());
    EXPECT_TRUE(samePixels(fromArchive, fromDisk)) << path;
    SDL_FreeSurface(fromArchive);
    if (fromDisk) SDL_FreeSurface(fromDisk);
  }
  // Names compare exactly: another case is no entry.
  EXPECT_EQ(loadImageFromArchive("Images\\sshot.png"), nullptr);
}

TEST_F(BuiltInResources, TheHiddenSoundIsAWaveOf35354Bytes) {
  QDAT::Archive archive(kData + "qorLumoraQ.dat", false);
  const std::string bytes = readEntry(archive, "images\\qnugtohs.wav");
  ASSERT_EQ(bytes.size(), 35354u);
  EXPECT_EQ(bytes.compare(0, 4, "RIFF"), 0);
  EXPECT_EQ(bytes.compare(8, 4, "WAVE"), 0);
  SDL_AudioSpec spec;
  Uint8* samples = nullptr;
  Uint32 length = 0;
  ASSERT_NE(SDL_LoadWAV_RW(SDL_RWFromConstMem(bytes.data(), int(bytes.size())), 1, &spec, &samples, &length), nullptr)
      << SDL_GetError();
  EXPECT_EQ(spec.freq, 22050);
  EXPECT_EQ(spec.channels, 1);
  EXPECT_EQ(length, 35354u - 44u);
  // Not silence: the shot is heard.
  EXPECT_TRUE(std::any_of(samples, samples + length, [](Uint8 s) { return s < 100 || s > 156; }));
  SDL_FreeWAV(samples);
}

}  // namespace
