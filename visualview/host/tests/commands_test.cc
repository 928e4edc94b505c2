// The view's own commands, with scripted dialogs, a recording shell, a
// recording stand-in of the preview program and a real host window.
#include "visualview/host/commands.h"

#include "platform/ui/window.h"
#include "visualview/host/documents.h"
#include "visualview/host/eventloop.h"
#include "visualview/host/viewwindow.h"
#include "visualview/toolkit/textwidgets.h"
#include "runtime/mailto.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// A document of a given path, a contact when it has an address.
class TestDocument : public CResultDocument {
 public:
  TestDocument(std::string path, std::string email = {}) : CResultDocument(nullptr), path_(std::move(path)) {
    details.email1 = std::move(email);
  }
  std::string getPath() const override { return path_; }
  bool isPimItem() override { return !details.email1.empty(); }

 private:
  std::string path_;
};

class ScriptedDialogs : public CCommandDialogs {
 public:
  std::string name;  // empty: Cancel
  bool replace = false;
  int replaceAsked = 0;
  std::vector<std::string> errors;

  bool askArchiveName(std::string* chosen) override {
    *chosen = name;
    return !name.empty();
  }
  bool askReplace(const std::string&) override {
    ++replaceAsked;
    return replace;
  }
  void showError(const std::string& text) override { errors.push_back(text); }
};

class RecordingShell : public CViewShell {
 public:
  std::vector<std::string> addresses;
  bool openDocument(const std::string&) override { return true; }
  void exploreDocument(const std::string&) override {}
  void openAddress(const std::string& address) override { addresses.push_back(address); }
  void showError(const std::string&) override {}
};

std::vector<UINT> g_posted;
LRESULT hostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message >= 10000) {
    g_posted.push_back(message);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/commands-test-XXXXXX";
    folder = mkdtemp(pattern);
    setCommandDialogs(&dialogs);
    setViewShell(&shell);
  }
  void TearDown() override {
    setCommandDialogs(nullptr);
    setViewShell(nullptr);
    setViewExecutableFolder("");
    setViewHostWindow(nullptr);
    std::system(("rm -rf '" + folder + "'").c_str());
  }
  std::string write(const std::string& name, const std::string& content) {
    std::ofstream(folder + "/" + name, std::ios::binary) << content;
    return folder + "/" + name;
  }

  std::string folder;
  ScriptedDialogs dialogs;
  RecordingShell shell;
};

TEST(ZipArchiveName, AddsTheExtensionUnlessItIsZip) {
  EXPECT_EQ(zipArchiveName("/d/Photos"), "/d/Photos.zip");
  EXPECT_EQ(zipArchiveName("/d/Photos.ZIP"), "/d/Photos.ZIP");
  EXPECT_EQ(zipArchiveName("/d/Photos.zip.bak"), "/d/Photos.zip.bak.zip");
  EXPECT_EQ(zipArchiveName("/d.zip/Photos"), "/d.zip/Photos.zip");
}

TEST(MailtoAddress, EncodesAllButTheAddressCharacters) {
  EXPECT_EQ(QOR::mailtoUrl("ann.lee@example.org"), "mailto:ann.lee@example.org");
  EXPECT_EQ(QOR::mailtoUrl("a b@x.org?bcc=c@y.org&body=z"), "mailto:a%20b@x.org%3Fbcc%3Dc@y.org%26body%3Dz");
  EXPECT_EQ(QOR::mailtoUrl("a%\n@x"), "mailto:a%25%0A@x");
}

TEST_F(CommandsTest, SendEmailOpensTheEncodedAddress) {
  TestDocument contact("/p/c.qzc", "a b@x.org");
  executeViewCommand("10004", nullptr, nullptr, {&contact});
  EXPECT_EQ(shell.addresses, (std::vector<std::string>{"mailto:a%20b@x.org"}));
}

TEST_F(CommandsTest, KeywordsAndPreserveOnlyPostToTheHost) {
  WNDCLASSEXW wc;
  wc.lpfnWndProc = &hostProc;
  wc.lpszClassName = "CommandsTestHost";
  RegisterClassExW(&wc);
  HWND host = CreateWindowExW(0, "CommandsTestHost", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(host, nullptr);
  setViewHostWindow(host);
  g_posted.clear();
  TestDocument document(write("a.txt", "a"));
  for (const char* id : {"10002", "10005", "10006"}) executeViewCommand(id, nullptr, nullptr, {&document});
  MSG msg;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_posted.size() < 3 && std::chrono::steady_clock::now() < end) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  EXPECT_EQ(g_posted, (std::vector<UINT>{10002, 10005, 10006}));
  EXPECT_TRUE(shell.addresses.empty());
  EXPECT_TRUE(dialogs.errors.empty());
  DestroyWindow(host);
}

TEST_F(CommandsTest, PreviewWritesTheRequestAndStartsThePreviewProgramWithItsPath) {
  // The stand-in keeps its arguments and the request file it was given.
  const std::string program = write("qorPreview", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"" + folder +
                                                      "/args.tmp\"\ncp \"$1\" \"" + folder +
                                                      "/request.xml\"\nmv \"" + folder + "/args.tmp\" \"" + folder +
                                                      "/args\"\n");
  chmod(program.c_str(), 0700);
  setViewExecutableFolder(folder + "/");
  TestDocument document("/home/u/report one.pdf");
  executeViewCommand("10003", nullptr, nullptr, {&document});
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (access((folder + "/args").c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::istringstream args(readFile(folder + "/args"));
  std::string count, path;
  std::getline(args, count);
  std::getline(args, path);
  EXPECT_EQ(count, "1");
  EXPECT_NE(path.find("/prv"), std::string::npos);
  EXPECT_EQ(path.substr(path.size() - 4), ".xml");
  EXPECT_NE(readFile(folder + "/request.xml").find("<preview><file>/home/u/report one.pdf</file><terms/></preview>"),
            std::string::npos);
  unlink(path.c_str());
}

// No preview program to start: its request file is not left behind.
TEST_F(CommandsTest, ARequestThePreviewProgramNeverGotIsRemoved) {
  const std::string temp = folder + "/temp";
  ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
  const char* saved = getenv("TMPDIR");
  const std::string before = saved ? saved : "";
  setenv("TMPDIR", temp.c_str(), 1);
  const std::string probe = writePreviewRequest("/probe.txt", {});
  ASSERT_EQ(probe.rfind(temp + "/", 0), 0u) << probe;
  unlink(probe.c_str());
  setViewExecutableFolder(folder + "/no-programs/");
  TestDocument document("/home/u/report.pdf");
  executeViewCommand("10003", nullptr, nullptr, {&document});
  if (saved) setenv("TMPDIR", before.c_str(), 1); else unsetenv("TMPDIR");
  EXPECT_TRUE(std::filesystem::is_empty(temp));
}

TEST_F(CommandsTest, ThePreviewRequestHoldsTheTermsInOrder) {
  const std::string request = writePreviewRequest("/a & b.txt", {"alpha", "beta"});
  ASSERT_FALSE(request.empty());
  EXPECT_NE(readFile(request).find("<preview><file>/a &amp; b.txt</file><terms><term>alpha</term><term>beta</term>"
                                   "</terms></preview>"),
            std::string::npos);
  unlink(request.c_str());
}

TEST_F(CommandsTest, CreateZipFileNamesAsksAndWrites) {
  TestDocument a(write("a.txt", "alpha")), b(write("b.txt", "beta"));
  dialogs.name = folder + "/Photos";
  executeViewCommand("10007", nullptr, nullptr, {&a, &b});
  int error = 0;
  zip_t* archive = zip_open((folder + "/Photos.zip").c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(zip_get_num_entries(archive, 0), 2);
  EXPECT_GE(zip_name_locate(archive, "b.txt", 0), 0);
  zip_close(archive);
  EXPECT_EQ(dialogs.replaceAsked, 0);

  // An existing name asks; No leaves the file untouched.
  const std::string existing = write("Old.ZIP", "keep me");
  dialogs.name = existing;
  executeViewCommand("10007", nullptr, nullptr, {&a});
  EXPECT_EQ(dialogs.replaceAsked, 1);
  EXPECT_EQ(readFile(existing), "keep me");
  // Cancel writes nothing.
  dialogs.name.clear();
  executeViewCommand("10007", nullptr, nullptr, {&a});
  EXPECT_TRUE(dialogs.errors.empty());
}

TEST_F(CommandsTest, AFailingAddLeavesNoArchiveAndTellsTheUser) {
  TestDocument a(write("a.txt", "alpha")), missing(folder + "/missing.txt");
  dialogs.name = folder + "/out.zip";
  executeViewCommand("10007", nullptr, nullptr, {&a, &missing});
  EXPECT_EQ(access((folder + "/out.zip").c_str(), F_OK), -1);
  ASSERT_EQ(dialogs.errors.size(), 1u);
  // Replacing an existing archive that fails keeps the old one.
  const std::string existing = write("old.zip", "old");
  dialogs.name = existing;
  dialogs.replace = true;
  executeViewCommand("10007", nullptr, nullptr, {&a, &missing});
  EXPECT_EQ(readFile(existing), "old");
  EXPECT_EQ(dialogs.errors.size(), 2u);
}

}  // namespace
