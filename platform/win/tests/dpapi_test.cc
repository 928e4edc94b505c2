// Data protection under the user's key file.
#include "platform/win/dpapi.h"

#include "platform/win/kernel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The tests share one configuration folder for the whole suite, so the key file made by the first
// protection is still there for later tests unless one removes it.
class DpapiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/dpapi.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Returns the protected bytes as a copy and frees the buffer the call allocated. A null entropy
  // passes no entropy blob at all, which is a different case from an empty string: that one passes
  // a single zero byte.
  static std::vector<BYTE> protect(const std::string& plain, const char* entropy,
                                   const char* description = nullptr) {
    DATA_BLOB in{DWORD(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    // The terminating zero is counted, so "{one}" gives 6 bytes. unprotect has to count the same
    // way, or the entropy would not match.
    DATA_BLOB e{entropy ? DWORD(strlen(entropy) + 1) : 0,
                reinterpret_cast<BYTE*>(const_cast<char*>(entropy))};
    DATA_BLOB out;
    EXPECT_TRUE(CryptProtectData(&in, description, entropy ? &e : nullptr, nullptr, nullptr,
                                 CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE, &out));
    std::vector<BYTE> blob(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return blob;
  }

  // The plain text, or nullopt with the last error.
  static std::optional<std::string> unprotect(std::vector<BYTE> blob, const char* entropy,
                                              std::string* description = nullptr) {
    DATA_BLOB in{DWORD(blob.size()), blob.data()};
    DATA_BLOB e{entropy ? DWORD(strlen(entropy) + 1) : 0,
                reinterpret_cast<BYTE*>(const_cast<char*>(entropy))};
    DATA_BLOB out;
    char* desc = nullptr;
    // The description is asked for only when the caller wants it; it comes back in a buffer of its
    // own, freed apart from the data.
    if (!CryptUnprotectData(&in, description ? &desc : nullptr, entropy ? &e : nullptr, nullptr,
                            nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
      return std::nullopt;
    std::string plain(reinterpret_cast<char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    if (description) {
      *description = desc;
      LocalFree(desc);
    }
    return plain;
  }

  static std::string root_;
};

std::string DpapiTest::root_;

TEST_F(DpapiTest, RoundTripsUnderAPrivateKeyFile) {
  // The explicit length of 14 keeps the zero byte and what follows it; built from the literal
  // alone, the string would end after 8 characters.
  const std::string plain("account \0 data", 14);
  std::vector<BYTE> blob = protect(plain, "{entropy}", "label");
  EXPECT_EQ(std::string(blob.begin(), blob.end()).find("account"), std::string::npos);
  std::string description;
  EXPECT_EQ(unprotect(blob, "{entropy}", &description), plain);
  EXPECT_EQ(description, "label");
  // Each protection is new.
  EXPECT_NE(protect(plain, "{entropy}"), blob);
  // Empty text has to come back as an empty string, which is distinct from the nullopt of a
  // failure.
  EXPECT_EQ(unprotect(protect("", nullptr), nullptr), "");

  const std::string key = root_ + "/Brevimark/Lumora/secret.key";
  struct stat st;
  // The protections above have already run, so the key file must exist by now.
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

TEST_F(DpapiTest, AnotherEntropyADamagedBlobOrAnotherKeyFails) {
  std::vector<BYTE> blob = protect("secret", "{one}");
  const struct {
    const char* what;
    std::vector<BYTE> blob;
    const char* entropy;
  } cases[] = {
      {"other entropy", blob, "{two}"},
      {"no entropy", blob, nullptr},
      {"flipped byte", [&] { auto b = blob; b[b.size() / 2] ^= 1; return b; }(), "{one}"},
      {"cut short", std::vector<BYTE>(blob.begin(), blob.begin() + 10), "{one}"},
      {"empty", {}, "{one}"},
  };
  // Each kind of mismatch or damage has to report the same error, down to a single flipped bit in
  // the middle of the blob.
  for (const auto& c : cases) {
    EXPECT_FALSE(unprotect(c.blob, c.entropy)) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA) << c.what;
  }
  // A new key file: the old blob no longer opens.
  const std::string key = root_ + "/Brevimark/Lumora/secret.key";
  // With the file gone, a key still held in memory would open the old blob and fail the next
  // check. The last check shows that a new key is then made and used by both calls.
  fs::remove(key);
  EXPECT_FALSE(unprotect(blob, "{one}"));
  EXPECT_EQ(unprotect(protect("again", "{one}"), "{one}"), "again");
}

// The first call lacks the input blob, the second the place for the result.
TEST_F(DpapiTest, NullArgumentsAreRefused) {
  DATA_BLOB out;
  EXPECT_FALSE(CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  DATA_BLOB in{0, nullptr};
  EXPECT_FALSE(CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
