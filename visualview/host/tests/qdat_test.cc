#include "visualview/host/qdat.h"

#include <SDL/SDL.h>
#include <SDL/SDL_image.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "visualview/toolkit/picturestream.h"

namespace {

// Bytes that compress but are not one repeated value.
std::string sampleBytes(size_t n) {
  std::string bytes(n, '\0');
  uint32_t state = 12345;
  for (size_t i = 0; i < n; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>("abcdefgh"[(state >> 16) & 7] + (i % 3));
  }
  return bytes;
}

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/qdat-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readAll(QDAT::Stream* stream, long piece) {
  std::string out;
  std::vector<char> buffer(static_cast<size_t>(piece));
  for (long got; (got = stream->read(buffer.data(), piece)) > 0;) out.append(buffer.data(), static_cast<size_t>(got));
  return out;
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    big = sampleBytes(30000);
    entries = {{"images/a.gif", "GIF89a-small"}, {"empty.txt", ""}, {"data/big.bin", big}};
    QDAT::writeArchive(folder.file("packed.dat"), "qorLumoraQ", entries, true);
    QDAT::writeArchive(folder.file("stored.dat"), "qorLumoraQ", entries, false);
  }
  TempFolder folder;
  std::string big;
  std::vector<QDAT::EntrySource> entries;
};

TEST_F(ArchiveTest, LookupTurnsBackslashesIntoSlashesAndKeepsCase) {
  QDAT::Archive archive(folder.file("packed.dat"), false);
  EXPECT_EQ(archive.header().version, 256);
  EXPECT_EQ(archive.header().compressed, 1);
  EXPECT_EQ(archive.header().name, "qorLumoraQ");
  ASSERT_EQ(archive.directory().count(), 3);
  struct Case {
    const char* name;
    bool found;
  } cases[] = {{"images\\a.gif", true}, {"images/a.gif", true}, {"Images\\a.gif", false},
               {"images\\A.gif", false}, {"a.gif", false},      {"data\\big.bin", true}};
  for (const Case& c : cases) {
    std::unique_ptr<QDAT::Stream> stream(archive.openEntry(c.name));
    EXPECT_EQ(stream != nullptr, c.found) << c.name;
  }
  EXPECT_EQ(archive.openEntry(-1), nullptr);
  EXPECT_EQ(archive.openEntry(3), nullptr);
}

TEST_F(ArchiveTest, PiecesOfEverySizeGiveTheSameBytes) {
  for (const char* file : {"packed.dat", "stored.dat"}) {
    QDAT::Archive archive(folder.file(file), false);
    for (long piece : {1L, 100L, 20000L, 40000L}) {
      std::unique_ptr<QDAT::Stream> stream(archive.openEntry("data/big.bin"));
      ASSERT_NE(stream, nullptr);
      EXPECT_EQ(readAll(stream.get(), piece), big) << file << " in pieces of " << piece;
    }
    std::unique_ptr<QDAT::Stream> empty(archive.openEntry("empty.txt"));
    char c;
    EXPECT_EQ(empty->read(&c, 1), 0) << file;
    // An uncompressed entry ends at its size although the file goes on.
    std::unique_ptr<QDAT::Stream> first(archive.openEntry(0));
    EXPECT_EQ(readAll(first.get(), 4096), "GIF89a-small") << file;
  }
}

TEST_F(ArchiveTest, SeeksOfACompressedEntry) {
  QDAT::Archive archive(folder.file("packed.dat"), false);
  std::unique_ptr<QDAT::Stream> stream(archive.openEntry("data/big.bin"));
  std::string head(3000, '\0');
  ASSERT_EQ(stream->read(head.data(), 3000), 3000);
  EXPECT_EQ(stream->seek(3000, 0), 3000);
  EXPECT_EQ(stream->seek(0, 1), 3000);
  std::string next(10, '\0');
  ASSERT_EQ(stream->read(next.data(), 10), 10);
  EXPECT_EQ(next, big.substr(3000, 10));
  EXPECT_EQ(stream->seek(0, 0), 0);
  EXPECT_EQ(readAll(stream.get(), 777), big);
  EXPECT_EQ(stream->seek(5000, 0), 5000);
  EXPECT_EQ(readAll(stream.get(), 999), big.substr(5000));
  EXPECT_EQ(stream->seek(0, 2), -1);
}

TEST_F(ArchiveTest, SeeksOfAStoredEntryCountFromItsStart) {
  QDAT::Archive archive(folder.file("stored.dat"), false);
  EXPECT_EQ(archive.header().compressed, 0);
  std::unique_ptr<QDAT::Stream> stream(archive.openEntry("data/big.bin"));
  EXPECT_EQ(stream->seek(5000, 0), 5000);
  EXPECT_EQ(stream->seek(0, 1), 5000);
  std::string piece(4, '\0');
  ASSERT_EQ(stream->read(piece.data(), 4), 4);
  EXPECT_EQ(piece, big.substr(5000, 4));
  EXPECT_EQ(stream->seek(-4, 2), 29996);
  EXPECT_EQ(readAll(stream.get(), 100), big.substr(29996));
  EXPECT_EQ(stream->seek(0, 7), -1);
}

// A header of the given fields, then the directory, then `tail`.
std::string headerBytes(const std::string& magic, int compressed, long count,
                        const std::vector<std::pair<long, long>>& places, const std::string& tail) {
  std::string out;
  auto i32 = [&](long v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((static_cast<uint32_t>(v) >> s) & 0xFF));
  };
  auto i16 = [&](int v) {
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
  };
  i32(static_cast<long>(magic.size()));
  out += magic;
  i16(256);
  i16(compressed);
  i32(1);
  out += "n";
  i16(0);
  i32(count);
  for (const auto& [offset, size] : places) {
    i32(1);
    out += "e";
    i32(offset);
    i32(size);
  }
  return out + tail;
}

TEST_F(ArchiveTest, DamagedArchivesAreRefusedWithoutLargeAllocations) {
  std::string good = headerBytes("|QDAT|", 0, 1, {{38, 4}}, "data");
  ASSERT_EQ(good.size(), 42u);
  {
    writeBytes(folder.file("good.dat"), good);
    QDAT::Archive archive(folder.file("good.dat"), false);
    std::unique_ptr<QDAT::Stream> stream(archive.openEntry("e"));
    EXPECT_EQ(readAll(stream.get(), 10), "data");
  }
  std::string hugeMagic = good;
  hugeMagic[0] = '\x7f';  // a magic string of two gigabytes
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"bad magic", headerBytes("|QDAX|", 0, 1, {{38, 4}}, "data")},
      {"short magic", headerBytes("|QDA", 0, 0, {}, "")},
      {"a magic longer than the file", hugeMagic},
      {"truncated header", good.substr(0, 15)},
      {"truncated directory", good.substr(0, 30)},
      {"a count of 2^31 - 1", headerBytes("|QDAT|", 0, 2147483647L, {{38, 4}}, "data")},
      {"a negative count", headerBytes("|QDAT|", 0, -1, {}, "")},
      {"a negative offset", headerBytes("|QDAT|", 0, 1, {{-5, 4}}, "data")},
      {"a size past the end", headerBytes("|QDAT|", 0, 1, {{38, 5}}, "data")},
      {"an offset past the end", headerBytes("|QDAT|", 0, 1, {{43, 0}}, "data")},
      {"an empty file", ""},
  };
  for (const Case& c : cases) {
    writeBytes(folder.file("bad.dat"), c.bytes);
    try {
      QDAT::Archive archive(folder.file("bad.dat"), false);
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const QDAT::Exception& e) {
      EXPECT_STREQ(e.what(), "File is not a valid archive.") << c.what;
    }
  }
}

TEST_F(ArchiveTest, MissingFilesRaiseTheirOwnTexts) {
  try {
    QDAT::Archive archive(folder.file("none.dat"), false);
    ADD_FAILURE();
  } catch (const QDAT::Exception& e) {
    EXPECT_STREQ(e.what(), "Archive file not found.");
  }
  try {
    QDAT::FileStream stream(folder.file("none.bin"));
    ADD_FAILURE();
  } catch (const QDAT::IOException& e) {
    EXPECT_STREQ(e.what(), "File not found.");
  }
}

TEST_F(ArchiveTest, ACorruptCompressedEntryDeliversNothingFurther) {
  std::string bytes = fileBytes(folder.file("packed.dat"));
  // Spoil the middle of the big entry's compressed data.
  QDAT::Archive intact(folder.file("packed.dat"), false);
  const QDAT::DirectoryEntry& entry = intact.directory().entries[2];
  for (long i = entry.offset + 20; i < entry.offset + 60; ++i) bytes[static_cast<size_t>(i)] ^= 0x5A;
  writeBytes(folder.file("corrupt.dat"), bytes);
  QDAT::Archive archive(folder.file("corrupt.dat"), false);
  std::unique_ptr<QDAT::Stream> stream(archive.openEntry("data/big.bin"));
  std::string got = readAll(stream.get(), 1000);
  EXPECT_LT(got.size(), big.size());
  char c;
  EXPECT_EQ(stream->read(&c, 1), 0);
}

TEST_F(ArchiveTest, TheCipherLayerRoundTrips) {
  std::vector<unsigned char> key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::string plain = sampleBytes(10001);
  QDAT::CipherStream encipher(new QDAT::MemoryStream(plain), QDAT::CipherStream::kEncipher, key);
  std::string secret = readAll(&encipher, 333);
  ASSERT_EQ(secret.size(), plain.size());
  EXPECT_NE(secret.substr(0, 64), plain.substr(0, 64));
  QDAT::CipherStream decipher(new QDAT::MemoryStream(secret), QDAT::CipherStream::kDecipher, key);
  EXPECT_EQ(readAll(&decipher, 4096), plain);
}

const unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x02,
    0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00, 0x00, 0x72, 0xb6, 0x0d, 0x24, 0x00, 0x00, 0x00, 0x15, 0x49, 0x44, 0x41,
    0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x0c, 0x81, 0xf4, 0x7f, 0x2e, 0x11, 0xb9, 0x06, 0x00, 0x40, 0xf2,
    0x06, 0xb7, 0x1b, 0x84, 0x15, 0x43, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

TEST_F(ArchiveTest, APngEntryDecodesThroughThePictureStream) {
  std::string png(reinterpret_cast<const char*>(kPng), sizeof kPng);
  QDAT::writeArchive(folder.file("pictures.dat"), "p", {{"images/dot.png", png}}, true);
  QDAT::Archive archive(folder.file("pictures.dat"), false);
  SDL_RWops* rw = archivePictureStream(archive.openEntry("images\\dot.png"));
  ASSERT_NE(rw, nullptr);
  SDL_Surface* picture = IMG_LoadTyped_RW(rw, 1, const_cast<char*>("PNG"));
  ASSERT_NE(picture, nullptr) << IMG_GetError();
  ASSERT_EQ(picture->w, 2);
  ASSERT_EQ(picture->h, 2);
  auto at = [picture](int x, int y) {
    Uint32 value = *reinterpret_cast<Uint32*>(static_cast<Uint8*>(picture->pixels) + y * picture->pitch + x * 4);
    Uint8 r, g, b, a;
    SDL_GetRGBA(value, picture->format, &r, &g, &b, &a);
    return std::vector<int>{r, g, b, a};
  };
  EXPECT_EQ(at(0, 0), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(at(1, 0), (std::vector<int>{0, 255, 0, 255}));
  EXPECT_EQ(at(0, 1), (std::vector<int>{0, 0, 255, 255}));
  EXPECT_EQ(at(1, 1), (std::vector<int>{10, 20, 30, 128}));
  SDL_FreeSurface(picture);
}

}  // namespace
