// The Base64 object, through its interface and by name as page script
// calls it.
#include "runtime/utf16.h"
#include "tools/qortools.h"
#include "tools_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

class Base64Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(toolstest::registerLibrary(toolstest::library())); }
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(base64.CreateInstance("Qortools.Base64"), S_OK);
  }
  void TearDown() override {
    base64 = nullptr;
    CoUninitialize();
  }

  std::string encode(const std::string& text) {
    BSTR out = "unset";
    EXPECT_EQ(base64->EncodeMBCSString(text, &out), S_OK);
    return out;
  }
  std::string decode(const std::string& text) {
    BSTR out = "unset";
    EXPECT_EQ(base64->DecodeMBCSString(text, &out), S_OK);
    return out;
  }
  std::string encodeBytes(const std::string& bytes) { return run(&IBase64::EncodeByteArray, bytes); }
  std::string decodeBytes(const std::string& bytes) { return run(&IBase64::DecodeByteArray, bytes); }

  IBase64Ptr base64;

 private:
  std::string run(HRESULT (IBase64::*method)(VARIANT*), const std::string& bytes) {
    VARIANT array;
    array.vt = VT_ARRAY | VT_UI1;
    array.parray = std::make_shared<SAFEARRAY>();
    array.parray->bytes.assign(bytes.begin(), bytes.end());
    EXPECT_EQ((base64.GetInterfacePtr()->*method)(&array), S_OK);
    EXPECT_EQ(array.vt, VT_ARRAY | VT_UI1);
    if (!array.parray) return "<no array>";
    return std::string(array.parray->bytes.begin(), array.parray->bytes.end());
  }
};

// Bytes as Base64 by length: three bytes give four characters, two bytes
// one "=", one byte "==", none nothing at all.
const struct {
  std::string bytes;
  std::string text;
} kPairs[] = {
    {"", ""},
    {"M", "TQ=="},
    {"Ma", "TWE="},
    {"Man", "TWFu"},
    {"Many", "TWFueQ=="},
    {"hello world", "aGVsbG8gd29ybGQ="},
    {std::string("\x00\xff\xfe", 3), "AP/+"},
    {std::string("\xfb\xff", 2), "+/8="},
    {"\xc3\xa9t\xc3\xa9", "w6l0w6k="},  // "été" in the multibyte form
};

TEST_F(Base64Test, TextsAndByteArraysEncodeAndDecode) {
  for (const auto& pair : kPairs) {
    SCOPED_TRACE(pair.text);
    EXPECT_EQ(encodeBytes(pair.bytes), pair.text);
    EXPECT_EQ(decodeBytes(pair.text), pair.bytes);
    if (pair.bytes.find('\0') == std::string::npos && pair.bytes != "\xfb\xff") {
      EXPECT_EQ(encode(pair.bytes), pair.text);
      EXPECT_EQ(decode(pair.text), pair.bytes);
    }
  }
}

TEST_F(Base64Test, ByteArraysOfEveryLengthRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  for (size_t n = 0; n <= 9; ++n) {
    const std::string bytes = all.substr(100, n);
    const std::string text = encodeBytes(bytes);
    // Four characters per started group of three, no padding bytes beyond.
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4) << n;
    EXPECT_EQ(text.find('\0'), std::string::npos) << n;
    EXPECT_EQ(decodeBytes(text), bytes) << n;
  }
  EXPECT_EQ(decodeBytes(encodeBytes(all)), all);
}

TEST_F(Base64Test, DecodingIsLenient) {
  const struct {
    std::string text;
    std::string bytes;
  } rows[] = {
      {"TWFu\n", "Man"},            // a line break after the last group is ignored
      {"TWFu\r\n", "Man"},
      {"TW\nFu", "Mb\x85"},         // inside, it corrupts the bytes that follow
      {"TWFuTQ", "Man"},            // a partial last group is lost
      {"TWFuTWE", "Man"},
      {"TQ", ""},                   // shorter than a group
      {"T", ""},
      {"=", ""},
      {"TQ==\n", std::string("M\x0f", 2)},  // only the last two characters count as padding
      {"T=Fu", "O\xd1n"},           // a misplaced "=" gives wrong bytes, no error
  };
  for (const auto& row : rows) EXPECT_EQ(decodeBytes(row.text), row.bytes) << row.text;
}

TEST_F(Base64Test, MultibyteDecodingStopsAtTheFirstZeroByte) {
  EXPECT_EQ(decode("QQBC"), "A");   // 41 00 42
  EXPECT_EQ(decode("AEE="), "");    // 00 41
  // Bytes that are not UTF-8 still come back as text.
  EXPECT_EQ(decode("/w=="), "\xef\xbf\xbd");
  EXPECT_EQ(decode(""), "");
}

TEST_F(Base64Test, UnicodeStringsAreByteStrings) {
  BSTR packed;
  ASSERT_EQ(base64->EncodeUnicodeString("A", &packed), S_OK);
  // "A" is the two bytes 41 00: "QQA=", four bytes, two UTF-16 units.
  const std::u16string units = utf8ToUtf16(packed);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0], char16_t('Q' | ('Q' << 8)));
  EXPECT_EQ(units[1], char16_t('A' | ('=' << 8)));

  for (const std::string text : {"", "A", "Lumora", "\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac",
                                 "\xf0\x9f\x93\x81 folder"}) {
    BSTR encoded, decoded;
    ASSERT_EQ(base64->EncodeUnicodeString(text, &encoded), S_OK);
    ASSERT_EQ(base64->DecodeUnicodeString(encoded, &decoded), S_OK);
    EXPECT_EQ(decoded, text);
    // Packed two characters to a unit.
    std::u16string source = utf8ToUtf16(text);
    EXPECT_EQ(utf8ToUtf16(encoded).size(), (source.size() * 2 + 2) / 3 * 2) << text;
  }
  // A decoded byte string of odd length: its last unit ends in a zero byte.
  BSTR odd;
  ASSERT_EQ(base64->DecodeUnicodeString(utf16ToUtf8(u"\u5151\u3d3d"), &odd), S_OK);  // "QQ=="
  EXPECT_EQ(odd, "A");
}

TEST_F(Base64Test, ArraysMustBeByteArrays) {
  VARIANT text;
  text.vt = VT_BSTR;
  text.bstrVal = "TWFu";
  EXPECT_EQ(base64->DecodeByteArray(&text), DISP_E_TYPEMISMATCH);
  VARIANT empty;
  EXPECT_EQ(base64->EncodeByteArray(&empty), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(base64->EncodeByteArray(nullptr), DISP_E_TYPEMISMATCH);
}

TEST_F(Base64Test, PageScriptCallsByName) {
  std::vector<VARIANT> args(1);
  args[0].vt = VT_ARRAY | VT_UI1;
  args[0].parray = std::make_shared<SAFEARRAY>();
  args[0].parray->bytes = {'M', 'a', 'n'};
  VARIANT result;
  std::vector<VARIANT> byref;
  ASSERT_EQ(com::InvokeByName(base64, "encodebytearray", DISPATCH_METHOD, args, &result, &byref),
            S_OK);
  ASSERT_EQ(byref.size(), 1u);
  ASSERT_EQ(byref[0].vt, VT_ARRAY | VT_UI1);
  EXPECT_EQ(std::string(byref[0].parray->bytes.begin(), byref[0].parray->bytes.end()), "TWFu");

  std::vector<VARIANT> text(1);
  text[0].vt = VT_BSTR;
  text[0].bstrVal = "TWFu";
  ASSERT_EQ(com::InvokeByName(base64, "DecodeMBCSString", DISPATCH_METHOD, text, &result), S_OK);
  ASSERT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(result.bstrVal, "Man");
}

}  // namespace
