// GUID texts, MD5 digests and the stop watch.
#include "runtime/identifiers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

namespace {

std::string hexOf(const BYTE* bytes, DWORD length) {
  std::string out;
  char two[3];
  // A null pointer gives an empty text, so a digest that could not be made shows up as a failed
  // comparison and not as a crash.
  for (DWORD i = 0; bytes && i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// Uses the overload that takes a pointer and a length, so NUL bytes are hashed like others. The
// text tests below take their expected digests from here.
std::string md5OfBytes(const std::string& bytes) {
  CMD5Hash hash;
  EXPECT_TRUE(hash.update(bytes.data(), DWORD(bytes.size())));
  return hexOf(hash.getValue(), hash.getLength());
}

TEST(Cguid, PrintsItsGuidWithBracesAndNewOnesDiffer) {
  const GUID g = makeGuid("a5d7817e-ecea-4562-9a2d-7b8bc7ccc549");
  Cguid given(&g);
  EXPECT_EQ(given.getString().str(), "{A5D7817E-ECEA-4562-9A2D-7B8BC7CCC549}");
  EXPECT_EQ(&given.getString(), &given.getString()) << "made once and kept";
  EXPECT_EQ(given.getGuid(), g);

  Cguid a, b;
  EXPECT_NE(a.getGuid(), b.getGuid());
  EXPECT_NE(a.getString().str(), b.getString().str());
  EXPECT_TRUE(std::regex_match(a.getString().str(),
                               std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})")));
}

TEST(CreateGuidString, ThirtySixCharactersWithoutBraces) {
  const std::string a = createGuidString(), b = createGuidString();
  EXPECT_EQ(a.size(), 36u);
  EXPECT_TRUE(std::regex_match(a, std::regex(R"([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})")))
      << a;
  EXPECT_NE(a, b);
}

TEST(CMD5Hash, KnownDigestsOfBytes) {
  // The test suite of RFC 1321.
  const struct {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(md5OfBytes(c.input), c.digest) << c.input;

  // Pieces hash like their concatenation.
  CMD5Hash pieces;
  // The input is cut at byte 8 of 14, and the digest must equal that of "message digest" in the
  // table above.
  EXPECT_TRUE(pieces.update("message ", 8));
  EXPECT_TRUE(pieces.update("digest", 6));
  EXPECT_EQ(hexOf(pieces.getValue(), pieces.getLength()), "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST(CMD5Hash, TextIsHashedAsUtf16LittleEndian) {
  // The expected bytes carry explicit lengths because they contain NULs. For U+1F600, subtracting
  // 0x10000 leaves 0xF600; its upper ten bits, 0x3D, give the unit D83D and its lower ten, 0x200,
  // give DE00, stored low byte first as 3D D8 00 DE.
  const struct {
    std::string text;
    std::string utf16le;
  } cases[] = {
      {"abc", std::string("a\0b\0c\0", 6)},
      {"\xC3\xA9", std::string("\xE9\0", 2)},                   // U+00E9
      {"\xE2\x82\xAC", std::string("\xAC\x20", 2)},              // U+20AC
      {"\xF0\x9F\x98\x80", std::string("\x3D\xD8\x00\xDE", 4)},  // U+1F600, a surrogate pair
      {std::string("a\0b", 3), std::string("a\0\0\0b\0", 6)},        // a NUL is a unit of its own
      {"x\xC3\xA9y", std::string("x\0\xE9\0y\0", 6)},               // ASCII around U+00E9
  };
  for (const auto& c : cases) {
    CMD5Hash text;
    EXPECT_TRUE(text.update(c.text));
    EXPECT_EQ(hexOf(text.getValue(), text.getLength()), md5OfBytes(c.utf16le));
    EXPECT_NE(hexOf(text.getValue(), text.getLength()), md5OfBytes(c.text))
        << "differs from the digest of the narrow bytes";

    // The same text as a _bstr_t must give the same digest, so callers can use either type.
    CMD5Hash bstr;
    EXPECT_TRUE(bstr.update(_bstr_t(c.text)));
    EXPECT_EQ(hexOf(bstr.getValue(), bstr.getLength()), md5OfBytes(c.utf16le));
  }
  // A default _bstr_t holds no string at all. It hashes like an empty text, and update still
  // reports success.
  CMD5Hash nothing;
  EXPECT_TRUE(nothing.update(_bstr_t()));
  EXPECT_EQ(hexOf(nothing.getValue(), nothing.getLength()), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(CMD5Hash, TheDigestIsReadOnceAndKept) {
  CMD5Hash hash;
  ASSERT_TRUE(hash.isValid());
  EXPECT_TRUE(hash.update(std::string("abc")));
  EXPECT_EQ(hash.getLength(), 16u);
  // Reading the value finishes the hash. From then on update returns false and changes nothing,
  // and further reads return the same pointer.
  const BYTE* first = hash.getValue();
  const std::string value = hexOf(first, 16);
  EXPECT_FALSE(hash.update("more", 4)) << "the hash is finished";
  EXPECT_EQ(hash.getValue(), first);
  EXPECT_EQ(hexOf(hash.getValue(), 16), value);
}

TEST(CStopWatch, LapsAndElapsedTimes) {
  CStopWatch watch;
  const DWORD start = watch.start();
  const DWORD finish = watch.finish();
  EXPECT_LT(finish, 1000u);

  watch.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const DWORD middle = watch.lap("middle");
  const DWORD total = watch.finish();
  EXPECT_GE(middle, start);
  EXPECT_GE(total, 30u);
  // The points are numbered from the start: 0 is start, 1 is the lap and 2 is finish. The two
  // parts must add up to the total exactly, which holds when the differences come from the same
  // stored times.
  EXPECT_EQ(watch.elapsed(0, 2), total);
  EXPECT_GE(watch.elapsed(0, 1), 30u);
  EXPECT_EQ(watch.elapsed(0, 1) + watch.elapsed(1, 2), total);

  // With points 0 to 2 recorded, these pairs run backwards, are equal or name a point that does
  // not exist. Each gives 0, where an unsigned subtraction could wrap to a huge number.
  const struct {
    int from, to;
  } zero[] = {{1, 0}, {2, 2}, {0, 3}, {-1, 2}, {3, 4}, {2, 1}};
  for (const auto& c : zero) EXPECT_EQ(watch.elapsed(c.from, c.to), 0u) << c.from << "," << c.to;

  watch.start();  // forgets the earlier points
  // After the restart only point 0 exists, so point 1 is out of range again.
  EXPECT_EQ(watch.elapsed(0, 1), 0u);
}

}  // namespace
