// ShellExecute: documents go to the desktop's handler of their type (a
// recording handler here), what would run code is refused, the system's
// own programs start from an argv.
#include "platform/ui/shell.h"

#include "uitest.h"
#include "xinput.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path) << content;
  chmod(path.c_str(), mode);
}

// Each test runs as a process of its own beside the others, so each gets a
// desktop of its own, set before GLib first reads the folders: two
// processes rewriting one handler list would see each other's half-written
// files.
[[maybe_unused]] const bool ownDesktop = [] {
  const std::string base = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") +
                           "/shell-desktop-" + std::to_string(getpid());
  setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
  return true;
}();

// A desktop whose handler of plain text records what it was given.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/shell-" + std::to_string(getpid());
    g_mkdir_with_parents((root_ + "/apps").c_str(), 0700);
    g_mkdir_with_parents((std::string(g_get_user_data_dir()) + "/applications").c_str(), 0700);
    g_mkdir_with_parents(g_get_user_config_dir(), 0700);
    record_ = root_ + "/opened";
    writeFile(root_ + "/apps/record", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + record_ + ".part\nmv " + record_ +
                                          ".part " + record_ + "\n",
              0755);
    writeFile(std::string(g_get_user_data_dir()) + "/applications/lumora-recorder.desktop",
              "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + root_ +
                  "/apps/record %f\nMimeType=text/plain;\n");
    writeFile(std::string(g_get_user_config_dir()) + "/mimeapps.list",
              "[Default Applications]\ntext/plain=lumora-recorder.desktop\n");
  }
  std::string opened() {
    std::string got;
    uitest::waitFor([&] {
      got = readFile(record_);
      return !got.empty();
    });
    return got;
  }
  std::string root_, record_;
};

TEST_F(Desktop, OpenGivesADocumentToTheHandlerOfItsType) {
  const std::string doc = root_ + "/notes.txt";
  writeFile(doc, "plain words\n");
  EXPECT_GT(intptr_t(ShellExecuteW(nullptr, "open", doc.c_str(), nullptr, nullptr, 1)), 32);
  EXPECT_EQ(opened(), doc + "\n");
}

TEST_F(Desktop, OpenRefusesWhatWouldRunCode) {
  struct Case {
    const char* name;
    const char* content;
    mode_t mode;
  } cases[] = {
      {"run.sh", "#!/bin/sh\ntouch pwned\n", 0755},        // an executable script
      {"notes.txt", "#!/bin/sh\ntouch pwned\n", 0644},     // a script by its first line
      {"tool", "\x7f" "ELF", 0755},                         // a program
      {"launch.desktop", "[Desktop Entry]\nType=Application\nExec=touch pwned\n", 0644},
  };
  for (const Case& c : cases) {
    const std::string path = root_ + "/" + c.name;
    writeFile(path, c.content, c.mode);
    EXPECT_EQ(intptr_t(ShellExecuteW(nullptr, nullptr, path.c_str(), nullptr, nullptr, 1)), SE_ERR_ACCESSDENIED)
        << c.name;
    SHELLEXECUTEINFOW info;
    info.lpFile = path.c_str();
    EXPECT_FALSE(ShellExecuteExW(&info)) << c.name;
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << c.name;
    unlink(path.c_str());
  }
  // Nothing reached the handler; a plain document still does.
  const std::string doc = root_ + "/after.txt";
  writeFile(doc, "plain\n");
  EXPECT_GT(intptr_t(ShellExecuteW(nullptr, nullptr, doc.c_str(), nullptr, nullptr, 1)), 32);
  EXPECT_EQ(opened(), doc + "\n");
}

// The system's stubs are empty files, which GLib calls plain text: they go
// to the handler of the type their name gives.
TEST_F(Desktop, AnEmptyStubOpensWithTheHandlerOfItsNamesType) {
  const std::string data = g_get_user_data_dir();
  g_mkdir_with_parents((data + "/mime/packages").c_str(), 0700);
  writeFile(data + "/mime/packages/lumora-test.xml",
            "<?xml version=\"1.0\"?>\n<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">"
            "<mime-type type=\"application/x-lumora-test-stub\"><glob pattern=\"*.qzteststub\"/></mime-type>"
            "</mime-info>\n");
  ASSERT_EQ(system(("update-mime-database '" + data + "/mime'").c_str()), 0);
  writeFile(data + "/applications/lumora-stub.desktop",
            "[Desktop Entry]\nType=Application\nName=Stub\nExec=" + root_ +
                "/apps/record stub %f\nMimeType=application/x-lumora-test-stub;\n");
  writeFile(std::string(g_get_user_config_dir()) + "/mimeapps.list",
            "[Default Applications]\ntext/plain=lumora-recorder.desktop\n"
            "application/x-lumora-test-stub=lumora-stub.desktop\n");
  const std::string stub = root_ + "/rx7.qzteststub";
  writeFile(stub, "");
  EXPECT_GT(intptr_t(ShellExecuteW(nullptr, nullptr, stub.c_str(), nullptr, nullptr, 1)), 32);
  EXPECT_EQ(opened(), "stub\n" + stub + "\n");
}

TEST_F(Desktop, ExplorerWithoutAFileManagerOpensTheFolderOfTheFile) {
  writeFile(std::string(g_get_user_data_dir()) + "/applications/lumora-recorder.desktop",
            "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + root_ +
                "/apps/record %f\nMimeType=text/plain;inode/directory;\n");
  writeFile(std::string(g_get_user_config_dir()) + "/mimeapps.list",
            "[Default Applications]\ntext/plain=lumora-recorder.desktop\ninode/directory=lumora-recorder.desktop\n");
  const std::string folder = root_ + "/with blanks";
  g_mkdir_with_parents(folder.c_str(), 0700);
  writeFile(folder + "/a b.txt", "words\n");
  // No file manager owns its name on this bus: the folder opens.
  const std::string parameters = "/e,/select,\"" + folder + "/a b.txt\"";
  EXPECT_GT(intptr_t(ShellExecuteW(nullptr, nullptr, "explorer.exe", parameters.c_str(), nullptr, 1)), 32);
  EXPECT_EQ(opened(), folder + "\n");
}

TEST_F(Desktop, MissingFilesOtherVerbsAndSchemesFail) {
  EXPECT_EQ(intptr_t(ShellExecuteW(nullptr, "open", (root_ + "/none.txt").c_str(), nullptr, nullptr, 1)), SE_ERR_FNF);
  EXPECT_EQ(intptr_t(ShellExecuteW(nullptr, "print", (root_ + "/apps/record").c_str(), nullptr, nullptr, 1)),
            SE_ERR_NOASSOC);
  EXPECT_EQ(intptr_t(ShellExecuteW(nullptr, nullptr, "smb://host/share", nullptr, nullptr, 1)), SE_ERR_NOASSOC);
  // Another program than the system's own is not started.
  EXPECT_EQ(intptr_t(ShellExecuteW(nullptr, "open", "rundll32", "x.dll,Entry", nullptr, 1)), SE_ERR_FNF);
}

TEST(ShellPrograms, TheSystemsOwnProgramStartsFromAnArgvNeverAShell) {
  const std::string out = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/echo-" +
                          std::to_string(getpid());
  setenv("LUMORA_ECHO_OUT", out.c_str(), 1);
  SHELLEXECUTEINFOW info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpFile = "platform_ui_argv_echo.exe";
  info.lpParameters = "\"/tmp/a b.xml\" x;touch${IFS}pwned $(id) \\\"q\\\"";
  ASSERT_TRUE(ShellExecuteExW(&info));
  ASSERT_NE(info.hProcess, nullptr);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
  CloseHandle(info.hProcess);
  EXPECT_EQ(readFile(out), "/tmp/a b.xml\nx;touch${IFS}pwned\n$(id)\n\"q\"\n");
  unlink(out.c_str());
}

TEST(ShellPrograms, CommandLinesSplitAsWindowsDoes) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"", {}},
      {"a b  c", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"\"\"", {""}},
      {"a\\\\\"b c\"", {"a\\b c"}},
      {"a\\\"b", {"a\"b"}},
      {"C:\\dir\\file", {"C:\\dir\\file"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

}  // namespace
