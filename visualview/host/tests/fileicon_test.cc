// File icons need the desktop's icon theme: GTK on an X server of the
// test's own.
#include "visualview/host/utilities.h"

#include "platform/xml/msxml.h"
#include "visualview/host/documents.h"

#include "platform/ui/tests/xinput.h"
#include "visualview/toolkit/imagecache.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <SDL/SDL.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

// One red pixel.
const unsigned char kGif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00,
                              0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00,
                              0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};

class FileIconTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_NOPARACHUTE), 0) << SDL_GetError();
  }
  static void TearDownTestSuite() { SDL_Quit(); }
  void SetUp() override {
    char pattern[] = "/tmp/fileicon-test-XXXXXX";
    folder = mkdtemp(pattern);
    setViewDataFolder(folder + "/");
    mkdir((folder + "/glance").c_str(), 0700);
    write("glance/doc.gif", std::string(reinterpret_cast<const char*>(kGif), sizeof kGif));
  }
  void TearDown() override { std::system(("rm -rf '" + folder + "'").c_str()); }
  std::string write(const std::string& name, const std::string& content) {
    std::ofstream out(folder + "/" + name, std::ios::binary);
    out << content;
    return folder + "/" + name;
  }

  std::string folder;
};

TEST_F(FileIconTest, AMissingFileGivesTheDocumentGlyph) {
  for (const std::string& path : {std::string(), folder + "/missing.txt"}) {
    SDL_Surface* icon = getFileIconSurface(path);
    ASSERT_NE(icon, nullptr) << path;
    EXPECT_EQ(icon->w, 1);
    SDL_FreeSurface(icon);
  }
}

TEST_F(FileIconTest, IconsAreSharedPerExtensionButNotForPrograms) {
  CImageCache& cache = CImageCache::instance();
  ASSERT_EQ(cache.find("txt"), nullptr);
  SDL_Surface* first = getFileIconSurface(write("a.txt", "a"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->w, 16);
  EXPECT_EQ(first->format->BitsPerPixel, 32);
  SDL_Surface* held = cache.find("txt");
  ASSERT_NE(held, nullptr) << "the first icon of an extension is held";
  SDL_FreeSurface(held);
  SDL_Surface* second = getFileIconSurface(write("b.txt", "b"));
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);  // each caller owns a copy
  EXPECT_EQ(second->w, 16);
  SDL_FreeSurface(first);
  SDL_FreeSurface(second);

  SDL_Surface* program = getFileIconSurface(write("tool.exe", "x"));
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(cache.find("exe"), nullptr);
  SDL_FreeSurface(program);
}

// A document shows its file's icon; mail shows its glyph picture, as does
// a file that is gone.
TEST_F(FileIconTest, ADocumentsIconIsItsFilesIconAndMailsItsGlyph) {
  SDL_Surface* glyph = SDL_CreateRGBSurface(SDL_SWSURFACE, 3, 3, 32, 0xFF0000, 0xFF00, 0xFF, 0);
  ASSERT_NE(glyph, nullptr);
  ASSERT_EQ(SDL_SaveBMP(glyph, (folder + "/glance/mailIn.png").c_str()), 0);
  SDL_FreeSurface(glyph);
  const struct {
    std::string path;
    const char* type;
    int width;
  } cases[] = {
      {write("notes.txt", "n"), "text/plain", 16},
      {write("r0001.eml", "m"), "message/rfc822", 3},
      {folder + "/gone.txt", "text/plain", 1},
  };
  for (const auto& c : cases) {
    MSXML2::IXMLDOMDocument2Ptr dom = MSXML2::createDOMDocument(true);
    ASSERT_EQ(dom->loadXML("<document><attribute><name>url</name><value>" + c.path +
                           "</value></attribute><attribute><name>content-type</name><value>" + c.type +
                           "</value></attribute></document>"),
              VARIANT_TRUE);
    CResultDocument document(dom->get_documentElement());
    SDL_Surface* icon = document.getIcon();
    ASSERT_NE(icon, nullptr) << c.path;
    EXPECT_EQ(icon->w, c.width) << c.path;
    SDL_FreeSurface(icon);
  }
}

TEST(FormatDate, WritesTheUsersLocale) {
  setenv("LC_ALL", "C", 1);
  SYSTEMTIME st{};
  st.wYear = 2004;
  st.wMonth = 5;
  st.wDay = 6;
  st.wHour = 7;
  st.wMinute = 8;
  st.wSecond = 9;
  CDate date;
  ASSERT_TRUE(SystemTimeToVariantTime(&st, &date.date));
  date.status = CDate::kValid;
  EXPECT_EQ(formatDate(date, "%x %X"), "05/06/04 07:08:09");
  EXPECT_EQ(formatDate(date, "%c"), "Thu May  6 07:08:09 2004");
  date.status = CDate::kInvalid;
  EXPECT_EQ(formatDate(date, "%c"), "");
  unsetenv("LC_ALL");
}

}  // namespace
