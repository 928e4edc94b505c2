/*
 * Tests reading registry values through `QOR::CRegistryKey`, `getProductRegistryPath` and
 * `productKeySaysConfigured`. The tests write values with the plain registry calls, mostly through
 * `setValue`, and read them back through the code under test, so a wrong result points to the
 * reading side. The registry is kept in files below `XDG_CONFIG_HOME`, which `main` points at a
 * temporary folder before the tests run. The tests share that registry, so the fixture deletes
 * both keys after each one.
 */
#include "runtime/registrykey.h"

#include "temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace {

const char kTestKey[] = "Software\\LumoraTest\\RegistryKey";

// Creates the key if it is absent, then stores exactly `bytes.size()` bytes. No terminator is
// added, so callers can store unterminated or empty data on purpose. The handle is closed even
// when the write fails, and the write's error is returned.
LSTATUS setValue(HKEY root, const char* path, const char* name, DWORD type, const std::string& bytes) {
  HKEY k = nullptr;
  LSTATUS e = RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (e) return e;
  e = RegSetValueExW(k, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()), DWORD(bytes.size()));
  RegCloseKey(k);
  return e;
}

// The zero counts towards `size()`: `sz("text")` has 5 bytes. Appending the literal "\0" would add
// nothing, as it reads as an empty string.
std::string sz(const std::string& text) { return text + std::string(1, '\0'); }

class RegistryKeyTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too. The results are ignored because a test may have created only
  // one of the keys, or neither.
  void TearDown() override {
    SHDeleteKeyW(HKEY_CURRENT_USER, kTestKey);
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, getProductRegistryPath().c_str());
  }
};

TEST_F(RegistryKeyTest, GetStringReadsTextValues) {
  // Fixes the expansion so the results can be compared. In the "grows" case 25 stored bytes, zero
  // included, become 46 characters.
  setenv("SystemRoot", "/opt/lumora-system-root", 1);
  const uint32_t number = 7;
  struct Case {
    const char* name;
    DWORD type;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"", REG_SZ, sz("default value"), "default value"},
      {"plain", REG_SZ, sz("text"), "text"},
      {"unterminated", REG_SZ, "no zero", "no zero"},
      {"expand", REG_EXPAND_SZ, sz("%SystemRoot%\\system32"), "/opt/lumora-system-root\\system32"},
      // The expansion is longer than the stored value: the second try fits.
      {"grows", REG_EXPAND_SZ, sz("%SystemRoot%%SystemRoot%"), "/opt/lumora-system-root/opt/lumora-system-root"},
      {"unset", REG_EXPAND_SZ, sz("%LUMORA_NOT_SET%"), "%LUMORA_NOT_SET%"},
      {"dword", REG_DWORD, std::string(reinterpret_cast<const char*>(&number), 4), ""},
      {"multi", REG_MULTI_SZ, std::string("a\0b\0\0", 5), ""},
      {"empty", REG_SZ, "", ""},
  };
  // An empty name writes the key's default value. The names are distinct, so all the values stand
  // side by side before the key is opened once for reading.
  for (const Case& c : cases) ASSERT_EQ(setValue(HKEY_CURRENT_USER, kTestKey, c.name, c.type, c.bytes), ERROR_SUCCESS);
  QOR::CRegistryKey key(HKEY_CURRENT_USER, kTestKey, KEY_READ);
  ASSERT_TRUE(key.isOpen());
  for (const Case& c : cases) EXPECT_EQ(key.getString(c.name), c.expected) << c.name;
  // A missing value reads the same as an empty one; `getValueInfo` is the call that tells them
  // apart.
  EXPECT_EQ(key.getString("missing"), "");
}

TEST_F(RegistryKeyTest, AKeyThatDoesNotOpenReadsEmpty) {
  QOR::CRegistryKey key(HKEY_CURRENT_USER, "Software\\LumoraTest\\NoSuchKey", KEY_READ);
  EXPECT_FALSE(key.isOpen());
  EXPECT_EQ(key.getString(""), "");
}

TEST_F(RegistryKeyTest, GetValueInfoGivesTypeAndStoredSize) {
  ASSERT_EQ(setValue(HKEY_CURRENT_USER, kTestKey, "", REG_EXPAND_SZ, sz("%HOME%")), ERROR_SUCCESS);
  ASSERT_EQ(setValue(HKEY_CURRENT_USER, kTestKey, "plain", REG_SZ, sz("text")), ERROR_SUCCESS);
  ASSERT_EQ(setValue(HKEY_CURRENT_USER, kTestKey, "empty", REG_SZ, ""), ERROR_SUCCESS);
  QOR::CRegistryKey key(HKEY_CURRENT_USER, kTestKey, KEY_READ);
  // 99 matches no type or size stored here, so it shows whether a call wrote to its outputs.
  DWORD type = 99, size = 99;
  ASSERT_TRUE(key.getValueInfo("", &type, &size));
  EXPECT_EQ(type, REG_EXPAND_SZ);
  // Six characters and the zero: the size is that of the stored text, not of its expansion.
  EXPECT_EQ(size, 7u);
  // Value names are matched without regard to case.
  ASSERT_TRUE(key.getValueInfo("PLAIN", &type, &size));
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 5u);
  // A value of zero bytes still exists, and a caller that wants only the type may pass null for
  // the size.
  ASSERT_TRUE(key.getValueInfo("empty", &type, nullptr));
  EXPECT_EQ(type, REG_SZ);
  // Set back so that the failing call below can be seen to leave both outputs alone.
  type = size = 99;
  EXPECT_FALSE(key.getValueInfo("missing", &type, &size));
  EXPECT_EQ(type, 99u);
  EXPECT_EQ(size, 99u);
  QOR::CRegistryKey closed(HKEY_CURRENT_USER, "Software\\LumoraTest\\NoSuchKey", KEY_READ);
  EXPECT_FALSE(closed.getValueInfo("", &type, &size));
}

TEST_F(RegistryKeyTest, ProductRegistryPath) { EXPECT_EQ(getProductRegistryPath(), "SOFTWARE\\QOR\\Lumora"); }

TEST_F(RegistryKeyTest, ProductKeySaysConfigured) {
  const std::string product = getProductRegistryPath();
  EXPECT_FALSE(registrykey_detail::productKeySaysConfigured());  // no key
  // Creates the key with no value in it, which separates a missing value from the missing key
  // checked above.
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, product.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_FALSE(registrykey_detail::productKeySaysConfigured());  // no value
  // Only a REG_SZ of exactly "yes" counts: another case, a trailing blank or another type gives
  // false, and so does a text of 301 bytes.
  struct Case {
    DWORD type;
    std::string bytes;
    bool configured;
  } cases[] = {
      {REG_SZ, sz("yes"), true},
      {REG_SZ, sz("Yes"), false},
      {REG_SZ, sz("no"), false},
      {REG_SZ, sz("yes "), false},
      {REG_BINARY, "yes", false},
      {REG_SZ, sz(std::string(300, 'y')), false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(setValue(HKEY_LOCAL_MACHINE, product.c_str(), "configured", c.type, c.bytes), ERROR_SUCCESS);
    EXPECT_EQ(registrykey_detail::productKeySaysConfigured(), c.configured) << c.bytes;
  }
}

TEST_F(RegistryKeyTest, ConfiguredIsReadWithoutWriteAccess) {
  // A product key the user may only read still tells the installation state.
  ASSERT_EQ(setValue(HKEY_LOCAL_MACHINE, getProductRegistryPath().c_str(), "configured", REG_SZ, sz("yes")),
            ERROR_SUCCESS);
  // The file behind HKEY_LOCAL_MACHINE. The value is written first because chmod needs the file to
  // exist.
  const std::string hive = std::string(getenv("XDG_CONFIG_HOME")) + "/Brevimark/Lumora/registry/machine.db";
  ASSERT_EQ(chmod(hive.c_str(), 0400), 0);
  HKEY writable = nullptr;
  // Shows that the file mode took effect; otherwise the check below would prove nothing about
  // read-only access.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, getProductRegistryPath().c_str(), 0, KEY_READ | KEY_WRITE, &writable),
            ERROR_ACCESS_DENIED);
  EXPECT_TRUE(registrykey_detail::productKeySaysConfigured());
  // Without this, the deletion in `TearDown` and later writes would be refused. The checks in
  // between use EXPECT, so a failure there still reaches this line.
  ASSERT_EQ(chmod(hive.c_str(), 0600), 0);
}

}  // namespace

int main(int argc, char** argv) {
  // The registry files stay open for the life of the process: one config
  // folder of its own for this program.
  static TempFolder folder;
  const std::string config = folder / "config";
  mkdir(config.c_str(), 0700);
  // Must come before the first registry call, since files once opened are kept.
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
