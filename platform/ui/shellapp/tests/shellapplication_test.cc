// The desktop's application object as page script makes it: registered
// with its ProgID to be made in the hosting program, opening documents
// through the desktop's handler (a recording one of the test's desktop),
// and failing with the cause when nothing may or can open them.
#include "platform/com/com.h"
#include "platform/com/dispatch.h"
#include "platform/com/testing/bustest.h"
#include "platform/html/site.h"
#include "platform/ui/shellapp/shellapp.h"

#include "../../tests/desktopfixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using uitest::DesktopEnvironment;

class Session : public DesktopEnvironment {
 public:
  Session() : DesktopEnvironment("shellapp") {}

 protected:
  // Registered before the desktop points XDG_DATA_DIRS into the session:
  // a registration run under such a variable is never taken from the
  // build's record of it, and would start qorregsvr in every test. It
  // writes registry keys only and needs no bus.
  void prepareFolders() override {
    std::string err;
    ASSERT_TRUE(bustest::registerLibrary(std::string(LUMORA_BUILD_DIR) + "/platform/ui/shellapp/liblumora_shellapp.so",
                                         false, &err))
        << err;
    DesktopEnvironment::prepareFolders();
  }
};

const auto* const session [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(new Session);

class ShellApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }

  // ShellExecute with the file alone, as a script that leaves out the
  // optional arguments calls it; the error's description in `why`.
  HRESULT open(const std::string& file, std::string* why = nullptr, const char* verb = nullptr) {
    CComPtr<IDispatch> shell;
    HRESULT hr = shell.CoCreateInstance("Shell.Application");
    if (FAILED(hr)) return hr;
    std::vector<VARIANT> args(1);
    args[0].vt = VT_BSTR;
    args[0].bstrVal = file;
    if (verb) {
      args.resize(4);
      args[3].vt = VT_BSTR;
      args[3].bstrVal = verb;
    }
    VARIANT result;
    hr = com::InvokeByName(shell, "ShellExecute", DISPATCH_METHOD, args, &result);
    std::string description;
    ComGetErrorInfo(&description);
    if (why) *why = description;
    return hr;
  }
};

}  // namespace

TEST_F(ShellApplicationTest, IsMadeByItsProgIdInTheProgramHostingThePage) {
  EXPECT_EQ(bustest::classesValue("Shell.Application\\CLSID", nullptr), guidToString(CLSID_ShellApplication));
  EXPECT_TRUE(html::isHostProcessClass(CLSID_ShellApplication));
  CComPtr<IShellDispatch2> shell;
  EXPECT_EQ(shell.CoCreateInstance(CLSID_ShellApplication), S_OK);
}

TEST_F(ShellApplicationTest, ADocumentGoesToTheDesktopsHandlerOfItsType) {
  const std::string root = DesktopEnvironment::root();
  const struct {
    const char* name;
    const char* verb;  // null: left out
  } rows[] = {{"default verb.txt", nullptr}, {"empty verb.txt", ""}, {"open verb.txt", "open"}};
  size_t n = DesktopEnvironment::calls("recorder").size();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = root + "/" + row.name;
    uitest::writeText(path, "a note\n");
    ASSERT_EQ(open(path, nullptr, row.verb), S_OK);
    const auto calls = DesktopEnvironment::waitCalls("recorder", ++n);
    ASSERT_EQ(calls.size(), n);
    EXPECT_EQ(calls.back(), path + "|");
  }
}

TEST_F(ShellApplicationTest, WhatCannotOrMayNotBeOpenedFailsWithItsCause) {
  const std::string root = DesktopEnvironment::root();
  uitest::writeText(root + "/unknown.lumora-nohandler", std::string("\x01\x02\x03\x04", 4));
  uitest::writeText(root + "/program.sh", "#!/bin/sh\ntouch " + root + "/ran\n", 0755);
  uitest::writeText(root + "/present.txt", "here\n");
  const size_t before = DesktopEnvironment::calls("recorder").size();
  const struct {
    std::string file;
    const char* verb;
    HRESULT hr;
    const char* said;  // in the description
  } rows[] = {
      {root + "/missing.txt", nullptr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "missing.txt"},
      {root + "/unknown.lumora-nohandler", nullptr, HRESULT_FROM_WIN32(1155), "No program opens"},
      {root + "/program.sh", nullptr, E_ACCESSDENIED, "would run a program"},
      {root + "/present.txt", "print", HRESULT_FROM_WIN32(1155), "No program opens"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    std::string why;
    EXPECT_EQ(open(row.file, &why, row.verb), row.hr);
    EXPECT_NE(why.find(row.said), std::string::npos) << why;
  }
  // Only a document that opens reaches the handler; none of the above did.
  uitest::writeText(root + "/after.txt", "after\n");
  ASSERT_EQ(open(root + "/after.txt"), S_OK);
  const auto calls = DesktopEnvironment::waitCalls("recorder", before + 1);
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls.back(), root + "/after.txt|");
  EXPECT_FALSE(g_file_test((root + "/ran").c_str(), G_FILE_TEST_EXISTS));
}

// Page script asks whether a thumbnail or document file exists through
// the file system object made by its ProgID.
TEST_F(ShellApplicationTest, TheFileSystemObjectTellsFilesFromFoldersAndMissingPaths) {
  EXPECT_TRUE(html::isHostProcessClass(CLSID_FileSystemObject));
  CComPtr<IDispatch> files;
  ASSERT_EQ(files.CoCreateInstance("Scripting.FileSystemObject"), S_OK);
  const std::string root = DesktopEnvironment::root();
  uitest::writeText(root + "/here.jpg", "x");
  uitest::writeText(root + "/empty.jpg", "");
  ASSERT_EQ(symlink((root + "/here.jpg").c_str(), (root + "/link.jpg").c_str()), 0);
  ASSERT_EQ(symlink((root + "/gone.jpg").c_str(), (root + "/dangling.jpg").c_str()), 0);
  const struct {
    std::string path;
    bool exists;
  } rows[] = {{root + "/here.jpg", true},      {root + "/empty.jpg", true},  {root + "/link.jpg", true},
              {root + "/dangling.jpg", false}, {root + "/gone.jpg", false},  {root, false},
              {"", false},                     {"relative-nothing.jpg", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    std::vector<VARIANT> args(1);
    args[0].vt = VT_BSTR;
    args[0].bstrVal = row.path;
    VARIANT result;
    ASSERT_EQ(com::InvokeByName(files, "FileExists", DISPATCH_METHOD, args, &result), S_OK);
    ASSERT_EQ(result.vt, VT_BOOL);
    EXPECT_EQ(result.boolVal == VARIANT_TRUE, row.exists);
  }
}
