// The version functions on the blocks the build places in its libraries.
#include "platform/win/folders.h"
#include "platform/win/kernel.h"
#include "platform/win/version.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Reads UTF-16 units byte by byte, low byte first, so the pointer needs no alignment. It stops at
// a zero unit or after length units, and a unit of 0x80 or above becomes '?', so a mismatch still
// prints readably.
std::string text16(const void* units, UINT length) {
  std::string out;
  const auto* p = static_cast<const uint8_t*>(units);
  for (UINT i = 0; i < length; ++i) {
    const unsigned unit = p[2 * i] | (p[2 * i + 1] << 8);
    if (!unit) break;
    out += unit < 0x80 ? char(unit) : '?';
  }
  return out;
}

std::vector<uint8_t> blockOf(const std::string& path) {
  // The 7 is a marker: the check for 0 below passes only if the size call wrote to the handle.
  DWORD handle = 7;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  EXPECT_EQ(handle, 0u);
  std::vector<uint8_t> block(size);
  if (size) {
    EXPECT_TRUE(GetFileVersionInfoW(path.c_str(), handle, size, block.data()));
  }
  return block;
}

// This layer's own library, which the build gave a block.
std::string library() { return folders::moduleFile(reinterpret_cast<const void*>(&VerQueryValueW)); }

TEST(VersionInfo, ReadsTheFixedPartStringsAndTranslation) {
  std::vector<uint8_t> block = blockOf(library());
  ASSERT_FALSE(block.empty()) << library();
  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), "\\", &value, &length));
  // Here length counts bytes, while for the strings below it counts characters.
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // Two 16-bit halves per word: 0x00020001 is 2.1 and 439 is 0.439, which gives the 2,1,0,439 of
  // the string checked below.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00020001u);
  EXPECT_EQ(fixed->dwFileVersionLS, 439u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00020001u);
  EXPECT_EQ(fixed->dwProductVersionLS, 439u);
  ASSERT_TRUE(VerQueryValueW(block.data(), "\\StringFileInfo\\040904b0\\ProductVersion", &value,
                             &length));
  // "2,1,0,439" has nine characters, and the terminator makes ten.
  EXPECT_EQ(length, 10u);  // with its zero
  EXPECT_EQ(text16(value, length), "2,1,0,439");
  // The same path style in another letter case must still match, in the block names as well as in
  // the value name.
  ASSERT_TRUE(VerQueryValueW(block.data(), "\\stringfileinfo\\040904B0\\FILEDESCRIPTION", &value,
                             &length));
  EXPECT_EQ(text16(value, length), "liblumora_win.so");
  ASSERT_TRUE(VerQueryValueW(block.data(), "\\VarFileInfo\\Translation", &value, &length));
  ASSERT_EQ(length, 4u);
  const auto* words = static_cast<const uint8_t*>(value);
  // The pair is language then code page, the same two numbers that spell the string table's key
  // 040904b0.
  EXPECT_EQ(words[0] | (words[1] << 8), 0x0409);
  EXPECT_EQ(words[2] | (words[3] << 8), 0x04b0);
  for (const char* missing : {"\\StringFileInfo\\040704b0\\ProductVersion",
                              "\\StringFileInfo\\040904b0\\NoSuchName", "\\NoSuchBlock"})
    EXPECT_FALSE(VerQueryValueW(block.data(), missing, &value, &length)) << missing;
}

TEST(VersionInfo, FilesWithoutABlock) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string plain = std::string(tmp && *tmp ? tmp : "/tmp") + "/version_test_plain.txt";
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before it is queried.
  std::ofstream(plain) << "text, no ELF";
  const struct {
    std::string path;
    DWORD error;
  } rows[] = {
      {plain, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {folders::executable(), ERROR_RESOURCE_DATA_NOT_FOUND},  // test programs carry none
      {plain + ".missing", ERROR_FILE_NOT_FOUND},
  };
  for (const auto& row : rows) {
    // Clearing the last error first keeps a code left by an earlier row from satisfying the check.
    SetLastError(0);
    DWORD handle = 7;
    EXPECT_EQ(GetFileVersionInfoSizeW(row.path.c_str(), &handle), 0u) << row.path;
    EXPECT_EQ(GetLastError(), row.error) << row.path;
    char data[64];
    EXPECT_FALSE(GetFileVersionInfoW(row.path.c_str(), 0, sizeof data, data));
  }
  std::remove(plain.c_str());
}

TEST(VersionInfo, ABufferTooSmallOrABrokenBlockIsRefused) {
  const DWORD size = GetFileVersionInfoSizeW(library().c_str(), nullptr);
  ASSERT_GT(size, 8u);
  // Four bytes short of the reported size, which must be refused and not filled in part.
  std::vector<uint8_t> small(size - 4);
  EXPECT_FALSE(GetFileVersionInfoW(library().c_str(), 0, DWORD(small.size()), small.data()));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<uint8_t> block = blockOf(library());
  void* value = nullptr;
  UINT length = 0;
  // The first two bytes hold the block's length, low byte first. The header takes six bytes, so a
  // length of 8 leaves room for one UTF-16 character of the key.
  block[0] = 8;  // the root's length cuts through its own key
  block[1] = 0;
  EXPECT_FALSE(VerQueryValueW(block.data(), "\\", &value, &length));
  EXPECT_FALSE(VerQueryValueW(block.data(), "\\StringFileInfo\\040904b0\\ProductVersion", &value,
                              &length));
}

}  // namespace
