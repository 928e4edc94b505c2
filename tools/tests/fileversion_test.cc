// The file version object on the build's own version blocks.
#include "runtime/files.h"
#include "tools/qortools.h"
#include "tools_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

class FileVersionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(toolstest::registerLibrary(toolstest::library())); }
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(version.CreateInstance("Qortools.FileVersion"), S_OK);
  }
  void TearDown() override {
    version = nullptr;
    CoUninitialize();
  }

  std::string text(const std::string& name, HRESULT expected = S_OK) {
    BSTR value = "unset";
    EXPECT_EQ(version->getStringValue(name, &value), expected) << name;
    return value;
  }
  // "a.b.c.d" of the file or product version.
  std::string numbers(bool product) {
    ULONG ms = 0, ls = 0;
    EXPECT_EQ(product ? version->get_productVersionMS(&ms) : version->get_fileVersionMS(&ms), S_OK);
    EXPECT_EQ(product ? version->get_productVersionLS(&ls) : version->get_fileVersionLS(&ls), S_OK);
    return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." +
           std::to_string(ls >> 16) + "." + std::to_string(ls & 0xFFFF);
  }

  IFileVersionPtr version;
};

TEST_F(FileVersionTest, ReadsTheLibrarysOwnBlock) {
  ASSERT_EQ(version->put_path(toolstest::library()), S_OK);
  BSTR path;
  ASSERT_EQ(version->get_path(&path), S_OK);
  EXPECT_EQ(path, toolstest::library());
  EXPECT_EQ(numbers(false), "2.1.0.439");
  EXPECT_EQ(numbers(true), "2.1.0.439");
  EXPECT_EQ(text("ProductVersion"), "2,1,0,439");
  EXPECT_EQ(text("ProductVersion"), kProductVersionText);  // one source for both
  EXPECT_EQ(text("FileDescription"), "qortools Module");
  EXPECT_EQ(text("OriginalFilename"), "libqortools.so");
  EXPECT_EQ(text("OLESelfRegister"), "");
  EXPECT_EQ(text("productversion"), "2,1,0,439");  // keys compare without case
  EXPECT_EQ(text("NoSuchName", E_INVALIDARG), "unset");
  EXPECT_EQ(text("", E_INVALIDARG), "unset");
  // Programs carry a block too.
  ASSERT_EQ(version->put_path(std::string(LUMORA_BUILD_DIR) + "/settings/qorProperties"), S_OK);
  EXPECT_EQ(text("FileDescription"), "qorProperties");
  EXPECT_EQ(numbers(true), "2.1.0.439");
}

TEST_F(FileVersionTest, NothingBeforeAPathIsAccepted) {
  ULONG number = 7;
  BSTR value = "unset";
  EXPECT_EQ(version->get_fileVersionMS(&number), E_FAIL);
  EXPECT_EQ(version->get_fileVersionLS(&number), E_FAIL);
  EXPECT_EQ(version->get_productVersionMS(&number), E_FAIL);
  EXPECT_EQ(version->get_productVersionLS(&number), E_FAIL);
  EXPECT_EQ(version->getStringValue("ProductVersion", &value), E_FAIL);
  EXPECT_EQ(number, 7u);
  EXPECT_EQ(value, "unset");
  ASSERT_EQ(version->put_path(toolstest::root() + "/missing.so"), E_INVALIDARG);
  EXPECT_EQ(version->get_productVersionMS(&number), E_FAIL);
}

TEST_F(FileVersionTest, AFileWithoutABlockKeepsTheEarlierFile) {
  ASSERT_EQ(version->put_path(toolstest::library()), S_OK);
  const std::string plain = toolstest::root() + "/plain.txt";
  std::ofstream(plain) << "no version here\n";
  for (const std::string& path :
       {plain, std::string("/proc/self/exe"), toolstest::root() + "/missing.so", std::string()}) {
    EXPECT_EQ(version->put_path(path), E_INVALIDARG) << path;
    BSTR kept;
    ASSERT_EQ(version->get_path(&kept), S_OK);
    EXPECT_EQ(kept, toolstest::library());
    EXPECT_EQ(numbers(true), "2.1.0.439");
    EXPECT_EQ(text("FileDescription"), "qortools Module");
  }
}

TEST_F(FileVersionTest, StringsOfAnotherLanguageTableAreNotRead) {
  ASSERT_EQ(version->put_path(std::string(LUMORA_TEST_BINARY_DIR) + "/libtools_otherlanguage.so"),
            S_OK);
  EXPECT_EQ(numbers(false), "2.1.0.439");
  EXPECT_EQ(text("ProductVersion", E_INVALIDARG), "unset");
  EXPECT_EQ(text("FileDescription", E_INVALIDARG), "unset");
}

}  // namespace
