// Initialisation files read and written as shortcuts hold them.
#include "platform/win/profile.h"

#include "platform/win/kernel.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct IniFile {
  explicit IniFile(const std::string& text) {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp && *tmp ? tmp : "/tmp") + "/profile-XXXXXX";
    const int fd = mkstemp(path.data());
    EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
  }
  ~IniFile() { unlink(path.c_str()); }
  std::string text() const {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }
  std::string get(const char* section, const char* key, DWORD size = 256) const {
    char out[256] = {};
    GetPrivateProfileStringW(section, key, "(default)", out, size, path.c_str());
    return out;
  }
  std::string path;
};

}  // namespace

TEST(PrivateProfile, ReadsValuesWithoutRegardToCase) {
  IniFile ini("; comment\r\n[InternetShortcut]\r\n URL = http://a.example/x?y=1 \r\n"
              "[Other]\r\nURL=no\r\n");
  const struct {
    const char *section, *key, *expected;
  } cases[] = {
      {"InternetShortcut", "URL", "http://a.example/x?y=1"},
      {"internetshortcut", "url", "http://a.example/x?y=1"},
      {"Other", "URL", "no"},
      {"Missing", "URL", "(default)"},
      {"Other", "Missing", "(default)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ini.get(c.section, c.key), c.expected);
  EXPECT_EQ(ini.get("InternetShortcut", "URL", 5), "http");
  char out[16];
  EXPECT_EQ(GetPrivateProfileStringW("a", "b", "dflt", out, sizeof out, "/no/such/file"), 4u);
  EXPECT_STREQ(out, "dflt");
}

TEST(PrivateProfile, WritesInPlace) {
  IniFile ini("[InternetShortcut]\r\nURL=http://a.example/\r\n\r\n[Lumora]\r\nHTMLFILE=old\r\n");
  struct stat before {};
  stat(ini.path.c_str(), &before);
  ASSERT_TRUE(WritePrivateProfileStringW("Lumora", "HTMLFILE", "/p/new.html", ini.path.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringW("InternetShortcut", "IconIndex", "1", ini.path.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringW("New", "Key", "v", ini.path.c_str()));
  EXPECT_EQ(ini.text(),
            "[InternetShortcut]\r\nURL=http://a.example/\r\nIconIndex=1\r\n\r\n"
            "[Lumora]\r\nHTMLFILE=/p/new.html\r\n[New]\r\nKey=v\r\n");
  struct stat after {};
  stat(ini.path.c_str(), &after);
  EXPECT_EQ(after.st_mode, before.st_mode);
  // A value cannot add lines of its own.
  EXPECT_FALSE(WritePrivateProfileStringW("Lumora", "HTMLFILE", "x\r\n[Evil]", ini.path.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ini.get("Lumora", "HTMLFILE"), "/p/new.html");
  EXPECT_FALSE(WritePrivateProfileStringW("S", "K", "v", "/no/such/folder/file.ini"));
}

// A shortcut is never left empty or cut: a file that cannot be read is not
// written, and the new text replaces the old whole, through a link too.
TEST(PrivateProfile, AFileIsReplacedWholeOrNotAtAll) {
  IniFile ini("[InternetShortcut]\r\nURL=http://a.example/\r\n");
  ASSERT_EQ(chmod(ini.path.c_str(), 0200), 0);
  if (access(ini.path.c_str(), R_OK) != 0) {  // not when the tests run as root
    EXPECT_FALSE(WritePrivateProfileStringW("Lumora", "HTMLFILE", "/p/new.html", ini.path.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  ASSERT_EQ(chmod(ini.path.c_str(), 0640), 0);
  EXPECT_EQ(ini.text(), "[InternetShortcut]\r\nURL=http://a.example/\r\n");

  const std::string link = ini.path + ".lnk";
  ASSERT_EQ(symlink(ini.path.c_str(), link.c_str()), 0);
  ASSERT_TRUE(WritePrivateProfileStringW("Lumora", "HTMLFILE", "/p/new.html", link.c_str()));
  struct stat info {};
  ASSERT_EQ(lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  ASSERT_EQ(stat(ini.path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(ini.text(), "[InternetShortcut]\r\nURL=http://a.example/\r\n[Lumora]\r\nHTMLFILE=/p/new.html\r\n");
  unlink(link.c_str());
  // No temporary file is left beside it.
  const std::string folder = ini.path.substr(0, ini.path.rfind('/'));
  const std::string base = ini.path.substr(ini.path.rfind('/') + 1);
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name != base && name.rfind(base, 0) == 0) << name;
  }
}

// A shortcut we may not write (read-only, or another user's) is refused and
// left as it was, where a rename would have replaced it and taken it over.
TEST(PrivateProfile, AFileWeMayNotWriteIsRefused) {
  const std::string text = "[InternetShortcut]\r\nURL=http://a.example/\r\n";
  IniFile readOnly(text);
  ASSERT_EQ(chmod(readOnly.path.c_str(), 0444), 0);
  EXPECT_FALSE(WritePrivateProfileStringW("Lumora", "HTMLFILE", "/p/new.html", readOnly.path.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(readOnly.text(), text);
  if (geteuid() == 0) {  // only root can give a file to another user
    IniFile foreign(text);
    ASSERT_EQ(chown(foreign.path.c_str(), 12345, 12345), 0);
    EXPECT_FALSE(WritePrivateProfileStringW("Lumora", "HTMLFILE", "/p/new.html", foreign.path.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    struct stat info {};
    ASSERT_EQ(stat(foreign.path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 12345u);
    EXPECT_EQ(foreign.text(), text);
  }
}

// A writer killed between its temporary and the rename leaves the temporary;
// the next write removes it, but never one a live writer holds.
TEST(PrivateProfile, ATemporaryLeftByAKilledWriterIsRemoved) {
  IniFile ini("[InternetShortcut]\r\nURL=http://a.example/\r\n");
  const std::string stale = ini.path + ".Ab12Cd", held = ini.path + ".Zz9Yy8";
  for (const std::string& p : {stale, held}) std::ofstream(p) << "[InternetShortcut]\r\n";
  const int holder = open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  ASSERT_TRUE(WritePrivateProfileStringW("Lumora", "HTMLFILE", "/p/new.html", ini.path.c_str()));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(held));
  close(holder);
  unlink(held.c_str());
  EXPECT_EQ(ini.get("Lumora", "HTMLFILE"), "/p/new.html");
}
