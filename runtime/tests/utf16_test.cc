// UTF-8 <-> UTF-16, well-formed and ill-formed.
#include "runtime/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(Utf16, IllFormedBytesBecomeOneReplacementEach) {
  const struct {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"plain", u"plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC", u"caf\u00E9 \u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"a\0b"s, u"a\0b"s},
      {"\0\xC3\xA9\0"s, u"\0\u00E9\0"s},
      {"\x80", u"\uFFFD"},
      {"\xFF\xFE", u"\uFFFD\uFFFD"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                  // overlong "/"
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},          // overlong, three bytes
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},          // a surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xE2\x82", u"\uFFFD\uFFFD"},                  // cut at the end
      {"x\xE2\x82y", u"x\uFFFD\uFFFDy"},              // cut in the middle
      {"\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},  // five-byte form
      {"ok\xC3\xA9\xC3ok", u"ok\u00E9\uFFFDok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.utf8));
    EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16);
  }
}

TEST(Utf16, NextUtf8ReadsOneCharacterOrConsumesOneByte) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC3(\0"s;
  size_t pos = 0;
  char32_t c = 0;
  const struct {
    bool ok;
    char32_t c;
    size_t pos;
  } steps[] = {{true, U'a', 1},       {true, U'\u00E9', 3}, {true, U'\u20AC', 6},
               {true, U'\U0001F600', 10}, {false, 0, 11},      {true, U'(', 12},
               {true, U'\0', 13}};
  for (const auto& step : steps) {
    const bool ok = nextUtf8(text, pos, c);
    EXPECT_EQ(ok, step.ok) << pos;
    if (step.ok) {
      EXPECT_EQ(c, step.c) << pos;
    }
    EXPECT_EQ(pos, step.pos);
  }
}

TEST(Utf16, UnpairedSurrogatesBecomeReplacementsAndTheRestRoundTrips) {
  EXPECT_EQ(utf16ToUtf8(u"\U0001F600 caf\u00E9"), "\xF0\x9F\x98\x80 caf\xC3\xA9");
  EXPECT_EQ(utf16ToUtf8(u"a\xD800"s + u"b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
  EXPECT_EQ(utf16ToUtf8(u"\0x"s), "\0x"s);
  std::string out;
  appendUtf8(out, 0x110000);
  appendUtf8(out, 0xD800);
  appendUtf8(out, U'\U0010FFFF');
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD\xF4\x8F\xBF\xBF");
}

}  // namespace
