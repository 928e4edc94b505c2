// Shell folders on the XDG base directories, file attributes and
// temporary file names.
#include "platform/win/folders.h"

#include <dlfcn.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace {

// Callback for nftw: a result other than 0 from remove ends the walk at that entry.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  chmod(path, 0700);
  return remove(path);
}

// Follows symbolic links, so a link to a folder counts as one; a missing path gives false.
bool isFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The temporary stream is closed at the end of the statement, so the text is in the file when this
// returns.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A temporary home: HOME and the XDG variables point into a fresh folder
// (whose sub-folders do not exist yet) for the life of the fixture.
class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/lumora-folders-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // TearDown restores just the variables named here, so a variable that a test changes has to be
    // in this list.
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                             "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "TMPDIR"}) {
      const char* old = std::getenv(name);
      // nullopt records that the variable was unset, which is not the same as set to an empty
      // string; TearDown unsets it again in that case.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    set("HOME", root_ + "/home");
    // Only the home is made. The data, config, state and tmp folders stay missing so that tests
    // can see which calls create them.
    mkdir((root_ + "/home").c_str(), 0700);
    set("XDG_DATA_HOME", root_ + "/data");
    set("XDG_CONFIG_HOME", root_ + "/config");
    set("XDG_STATE_HOME", root_ + "/state");
    set("TMPDIR", root_ + "/tmp");
    // Left unset so that the cache folder falls back to .cache below the temporary home.
    unsetenv("XDG_CACHE_HOME");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    nftw(root_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
  void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

  std::string root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Each folder goes through three calls: the first names the missing folder and answers S_FALSE,
// the second creates it because of the flag, the third finds it and answers S_OK.
TEST_F(FoldersTest, EachFolderByItsCsidl) {
  const struct {
    int csidl;
    std::string path;
  } cases[] = {
      {CSIDL_APPDATA, root_ + "/data"},
      {CSIDL_COMMON_APPDATA, root_ + "/state"},
      {CSIDL_PERSONAL, root_ + "/home/Documents"},
      {CSIDL_DESKTOPDIRECTORY, root_ + "/home/Desktop"},
      {CSIDL_FAVORITES, root_ + "/data/Favorites"},
      {CSIDL_SENDTO, root_ + "/data/Brevimark/Lumora/SendTo"},
  };
  for (const auto& c : cases) {
    std::string path;
    EXPECT_EQ(SHGetFolderPathW(nullptr, c.csidl, nullptr, 0, path), S_FALSE) << c.path;
    EXPECT_EQ(path, c.path);
    EXPECT_FALSE(isFolder(c.path)) << "not created without the flag";
    EXPECT_EQ(SHGetFolderPathW(nullptr, c.csidl | CSIDL_FLAG_CREATE, nullptr, 0, path), S_OK);
    EXPECT_TRUE(isFolder(c.path));
    EXPECT_EQ(SHGetFolderPathW(nullptr, c.csidl, nullptr, 0, path), S_OK);

    std::string special;
    // The older function has to give the same path for the same number, here without asking for
    // creation.
    EXPECT_TRUE(SHGetSpecialFolderPathW(nullptr, special, c.csidl, FALSE));
    EXPECT_EQ(special, c.path);
  }
  std::string path;
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x24 /* CSIDL_WINDOWS */, nullptr, 0, path), E_INVALIDARG);
}

// A relative value counts as unset: "relative/state" gives .local/state below the home, not a path
// below the current folder. Favorites has no variable of its own and follows the data folder to
// its fallback.
TEST_F(FoldersTest, UnsetOrRelativeVariablesFallBackUnderHome) {
  unsetenv("XDG_DATA_HOME");
  set("XDG_STATE_HOME", "relative/state");
  std::string path;
  SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, path);
  EXPECT_EQ(path, root_ + "/home/.local/share");
  SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path);
  EXPECT_EQ(path, root_ + "/home/.local/state");
  SHGetFolderPathW(nullptr, CSIDL_FAVORITES, nullptr, 0, path);
  EXPECT_EQ(path, root_ + "/home/.local/share/Favorites");
}

// $HOME at the start of an entry is replaced by the home, and a backslash before a quote is taken
// away. The file is rewritten between calls in one process, so each look-up has to read its
// present content.
TEST_F(FoldersTest, UserDirsComeFromTheirConfigurationFile) {
  mkdir((root_ + "/config").c_str(), 0700);
  writeFile(root_ + "/config/user-dirs.dirs",
            "# written by xdg-user-dirs-update\n"
            "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
            "XDG_DOCUMENTS_DIR=\"/srv/docs/with \\\"quote\\\"\"\n"
            "XDG_MUSIC_DIR=\"$HOME/Musik\"\n");
  std::string path;
  SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, 0, path);
  EXPECT_EQ(path, root_ + "/home/Schreibtisch");
  SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, 0, path);
  EXPECT_EQ(path, "/srv/docs/with \"quote\"");

  // An entry naming just the home is passed over in favour of home/Documents; the next file checks
  // the same with a slash at the end.
  writeFile(root_ + "/config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME\"\nXDG_DESKTOP_DIR=relative\n");
  SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, 0, path);
  EXPECT_EQ(path, root_ + "/home/Documents") << "the home itself names no documents folder";
  writeFile(root_ + "/config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n");
  SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, 0, path);
  EXPECT_EQ(path, root_ + "/home/Documents");
  SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, 0, path);
  EXPECT_EQ(path, root_ + "/home/Desktop") << "a malformed entry is ignored";
}

TEST_F(FoldersTest, RuntimeRegistryTemporaryAndProgramFolders) {
  set("XDG_RUNTIME_DIR", root_ + "/run");
  mkdir((root_ + "/run").c_str(), 0700);
  const std::string runtime = folders::runtime();
  EXPECT_EQ(runtime, root_ + "/run/Brevimark/Lumora");
  struct stat st;
  ASSERT_EQ(stat(runtime.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A runtime folder open to others is narrowed; one that is a file is refused.
  chmod(runtime.c_str(), 0755);
  // The call itself must put the mode back from 0755 to 0700, as the stat after it shows.
  EXPECT_EQ(folders::runtime(), runtime);
  ASSERT_EQ(stat(runtime.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  set("XDG_RUNTIME_DIR", root_ + "/runfile");
  // The folders above are made by hand with proper modes, so that the plain file in the last place
  // is the one thing wrong. The answer is then an empty string.
  mkdir((root_ + "/runfile").c_str(), 0700);
  mkdir((root_ + "/runfile/Brevimark").c_str(), 0700);
  writeFile(root_ + "/runfile/Brevimark/Lumora", "not a folder");
  EXPECT_EQ(folders::runtime(), "");

  EXPECT_EQ(folders::registry(), root_ + "/config/Brevimark/Lumora/registry");
  EXPECT_TRUE(isFolder(root_ + "/config/Brevimark/Lumora/registry"));

  EXPECT_EQ(folders::temporary(), root_ + "/tmp");
  // The private temporary folder is this user's alone, under the cache.
  const std::string own = folders::privateTemporary(false);
  EXPECT_EQ(own, root_ + "/home/.cache/Brevimark/Lumora/temp");
  // With false the folder is only named; with true it is also created, under the same path.
  EXPECT_FALSE(isFolder(own));
  EXPECT_EQ(folders::privateTemporary(true), own);
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  set("XDG_CACHE_HOME", root_ + "/cache");
  EXPECT_EQ(folders::privateTemporary(false), root_ + "/cache/Brevimark/Lumora/temp");
  set("TMPDIR", root_ + "/tmp///");
  EXPECT_EQ(folders::temporary(), root_ + "/tmp");
  std::string tempPath;
  // The result ends in exactly one slash although TMPDIR ended in three, and the return value is
  // its length without the zero: the root plus the 5 characters of "/tmp/".
  EXPECT_EQ(GetTempPathW(tempPath), DWORD(root_.size() + 5));
  EXPECT_EQ(tempPath, root_ + "/tmp/");
  unsetenv("TMPDIR");
  EXPECT_EQ(folders::temporary(), "/tmp");

  // A test program lives in the build tree, not in a "bin" folder.
  // The program's name as it was started, whichever test program holds this.
  EXPECT_EQ(folders::executable(), std::string(LUMORA_TEST_BINARY_DIR) + "/" + program_invocation_short_name);
  EXPECT_EQ(folders::program(), LUMORA_TEST_BINARY_DIR);
  std::string module;
  // The address of a function compiled into this program stands for its module, so the answer is
  // the program's own file.
  EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<const void*>(&isFolder), module),
            DWORD(folders::executable().size()));
  EXPECT_EQ(module, folders::executable());
  // A function of libc's own that no sanitizer's runtime stands in for.
  const std::string libc = folders::moduleFile(dlsym(RTLD_DEFAULT, "gnu_get_libc_version"));
  // An address inside libc must lead to the library's file and not to the program's.
  EXPECT_NE(libc.find("/libc.so"), std::string::npos) << "a shared library names its own file: " << libc;
  EXPECT_EQ(libc[0], '/');
}

// Without XDG_RUNTIME_DIR the runtime folder's usual name lies in a folder
// every user may write: whoever makes it first must not keep this user's
// programs from starting, nor see into their folder.
TEST_F(FoldersTest, ARuntimeFolderAnotherUserCouldTakeIsNeverUsed) {
  // Without this variable the runtime folder is looked for at TMPDIR/lumora-<uid>, the usual name
  // that each case below fills differently.
  unsetenv("XDG_RUNTIME_DIR");
  const std::string uid = std::to_string(getuid());
  const std::string record = root_ + "/state/Brevimark/Lumora/runtime-" + [] {
    // The buffer is zeroed and one byte is held back, so the name is terminated even when
    // gethostname cuts it. The host name is part of the record's file name.
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return std::string(name);
  }();
  std::string mine = root_ + "/mine";
  mkdir(mine.c_str(), 0700);
  const struct {
    const char* what;
    std::function<void(const std::string&)> make;  // what lies at the usual name
    const char* why;                              // empty: the usual name serves
  } cases[] = {
      {"nothing", [](const std::string&) {}, ""},
      {"this user's own folder", [](const std::string& p) { mkdir(p.c_str(), 0700); }, ""},
      {"another user's folder",
       [](const std::string& p) {
         mkdir(p.c_str(), 0700);
         // Giving a folder away needs the right to change owners, on Linux root or CAP_CHOWN;
         // without it this assertion fails.
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       },
       "it belongs to user 65534"},
      {"a link to a folder of this user's",
       [&](const std::string& p) { ASSERT_EQ(symlink(mine.c_str(), p.c_str()), 0); },
       "it is a symbolic link"},
      {"a folder of this user's open to all",
       [](const std::string& p) {
         mkdir(p.c_str(), 0700);
         // mkdir's mode is reduced by the umask, so chmod sets the exact bits. The expected
         // message says 777 because it leaves out the sticky bit of 01777.
         chmod(p.c_str(), 01777);
       },
       "other users may use it (mode 777)"},
      {"a file", [](const std::string& p) { writeFile(p, "x"); }, "it is not a folder"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a temporary folder of its own, tmp0 to tmp5. The part after the loop goes
    // back to tmp2, the case of another user's folder, so moving the cases means changing that
    // number.
    const std::string tmp = root_ + "/tmp" + std::to_string(n++);
    mkdir(tmp.c_str(), 01777);
    set("TMPDIR", tmp);
    const std::string usual = tmp + "/lumora-" + uid;
    c.make(usual);
    // Googletest allows one capture of stderr at a time, so each has to be fetched before the next
    // begins.
    testing::internal::CaptureStderr();
    const std::string folder = folders::runtime();
    const std::string told = testing::internal::GetCapturedStderr();
    struct stat st{};
    // lstat does not follow links, so a returned symbolic link would fail the folder check even if
    // its target were fine.
    ASSERT_EQ(lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    if (!*c.why) {
      EXPECT_EQ(folder, usual);
      EXPECT_EQ(told, "");
      continue;
    }
    // The substitute is the usual name with a dot and six more characters. From the second refused
    // case on, the record still names the whole folder of the case before, under another TMPDIR;
    // the prefix check shows that it is not taken up here.
    EXPECT_EQ(folder.rfind(usual + ".", 0), 0u) << folder;
    EXPECT_EQ(folder.size(), usual.size() + 7) << folder;
    EXPECT_NE(told.find(folder), std::string::npos) << told;
    EXPECT_NE(told.find(c.why), std::string::npos) << told;
    // Named in the user's own state folder, for every program of the user.
    std::ifstream in(record);
    std::string named;
    std::getline(in, named);
    EXPECT_EQ(named, folder);
    // A second call has to come back to the recorded folder instead of making another.
    EXPECT_EQ(folders::runtime(), folder);
  }

  // The private folder stays the user's runtime folder while it is whole,
  // also once the usual name is free; one that vanished (a restart cleared
  // the temporary folder) is made anew.
  const std::string usual = root_ + "/tmp2/lumora-" + uid;
  set("TMPDIR", root_ + "/tmp2");
  testing::internal::CaptureStderr();
  // The record now names the folder of the loop's last case, and the usual name in tmp2 still
  // belongs to user 65534, so a private folder below tmp2 is expected.
  const std::string first = folders::runtime();
  testing::internal::GetCapturedStderr();
  ASSERT_NE(first, usual);
  // The usual name would serve again from here on, yet the recorded folder has to win, or programs
  // started before and after would use different folders.
  ASSERT_EQ(chown(usual.c_str(), getuid(), getgid()), 0);
  EXPECT_EQ(folders::runtime(), first);
  // Made by hand in the shape the loop checked, a dot and six characters, and written into the
  // record. With the first folder removed, only the record can lead to this one.
  const std::string another = usual + ".byhand";
  mkdir(another.c_str(), 0700);
  writeFile(record, another + "\n");
  rmdir(first.c_str());
  EXPECT_EQ(folders::runtime(), another) << "the recorded folder is the one every program uses";
  // The usual name is taken again and the recorded folder removed, so neither can serve and a new
  // private folder has to appear.
  ASSERT_EQ(chown(usual.c_str(), 65534, 65534), 0);
  rmdir(another.c_str());
  testing::internal::CaptureStderr();
  const std::string renewed = folders::runtime();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(renewed.rfind(usual + ".", 0), 0u) << renewed;
  EXPECT_NE(renewed, another);
  EXPECT_TRUE(isFolder(renewed));
}

// Files get the archive attribute and folders the directory one; a missing write permission adds
// read-only, and a leading dot in the last name adds hidden. A slash at the end does not change
// which name is last, and .git/config is not hidden by the folder above it.
TEST_F(FoldersTest, AttributesAreDerivedFromTheFile) {
  const std::string dir = root_ + "/scope";
  mkdir(dir.c_str(), 0700);
  mkdir((dir + "/.git").c_str(), 0700);
  writeFile(dir + "/plain.txt", "x");
  writeFile(dir + "/locked.txt", "x");
  chmod((dir + "/locked.txt").c_str(), 0444);
  writeFile(dir + "/.hidden", "x");
  writeFile(dir + "/.git/config", "x");
  const struct {
    std::string path;
    DWORD attributes;
  } cases[] = {
      {dir + "/plain.txt", FILE_ATTRIBUTE_ARCHIVE},
      {dir + "/locked.txt", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY},
      {dir + "/.hidden", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN},
      {dir, FILE_ATTRIBUTE_DIRECTORY},
      {dir + "/.git", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN},
      {dir + "/.git/", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN},
      {dir + "/.git/config", FILE_ATTRIBUTE_ARCHIVE},
  };
  for (const auto& c : cases) EXPECT_EQ(GetFileAttributesW(c.path.c_str()), c.attributes) << c.path;

  // Cleared so that the code read below must come from the failing call.
  SetLastError(0);
  EXPECT_EQ(GetFileAttributesW((dir + "/missing").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A missing last name gives ERROR_FILE_NOT_FOUND, while a path that goes on below a plain file
  // gives ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(GetFileAttributesW((dir + "/plain.txt/below").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  // Within a scope, a dot-folder between the root and the file hides it;
  // one above the root does not.
  EXPECT_EQ(fileAttributesInScope(dir + "/.git/config", dir),
            FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN);
  // Here the dot-folder is the scope's root, so it does not count as lying between root and file.
  EXPECT_EQ(fileAttributesInScope(dir + "/.git/config", dir + "/.git"), FILE_ATTRIBUTE_ARCHIVE);
  // A slash at the end of the root must not change the answer.
  EXPECT_EQ(fileAttributesInScope(dir + "/.git/config", dir + "/"),
            FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN);
  // The file lies outside this scope, so only its own attributes remain.
  EXPECT_EQ(fileAttributesInScope(dir + "/.git/config", root_ + "/other"), FILE_ATTRIBUTE_ARCHIVE);

  // Setting read-only alone still reads back with the archive attribute, since that follows from
  // being a file. FILE_ATTRIBUTE_NORMAL then takes read-only away again.
  EXPECT_TRUE(SetFileAttributesW((dir + "/plain.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesW((dir + "/plain.txt").c_str()),
            FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(SetFileAttributesW((dir + "/plain.txt").c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesW((dir + "/plain.txt").c_str()), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_FALSE(SetFileAttributesW((dir + "/missing").c_str(), FILE_ATTRIBUTE_NORMAL));
}

TEST_F(FoldersTest, TempFileNamesAreNewAndNamedFromThePrefix) {
  const std::string dir = root_ + "/logs";
  mkdir(dir.c_str(), 0700);
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    std::string path;
    // The number 0 asks the function to pick one itself and create the file. The prefix is cut to
    // three characters, XMSLONG to XMS, and the returned number stands in the name in upper-case
    // hexadecimal.
    const UINT n = GetTempFileNameW(dir.c_str(), "XMSLONG", 0, path);
    ASSERT_NE(n, 0u);
    char hex[8];
    std::snprintf(hex, sizeof hex, "%X", n);
    EXPECT_EQ(path, dir + "/XMS" + hex + ".tmp");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // The files stay in the folder, so each round has to find a number not yet used there.
    EXPECT_TRUE(names.insert(path).second) << "each call a new file";
  }

  std::string path;
  // A number given by the caller is used as it is, 0x1A2B becoming "ab1A2B.tmp", and the same
  // number is returned.
  EXPECT_EQ(GetTempFileNameW(dir.c_str(), "ab", 0x1A2B, path), 0x1A2Bu);
  EXPECT_EQ(path, dir + "/ab1A2B.tmp");
  struct stat st;
  EXPECT_NE(stat(path.c_str(), &st), 0) << "a given number creates nothing";

  // A folder that does not exist gives 0, the one result that means failure.
  EXPECT_EQ(GetTempFileNameW((root_ + "/missing").c_str(), "x", 0, path), 0u);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

}  // namespace
