// Paths, folders, temporary files, removal and machine questions.
#include "runtime/files.h"

#include "temp_folder.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The directory path drops its closing slash except for the root, while the directory part keeps
// it. The extension starts after the last dot of the name, but a leading dot starts none:
// ".profile" is all base name, whereas ".config.bak" splits into ".config" and "bak". Dots in a
// folder's name do not count, as "/a.dir/file" shows.
TEST(PathPieces, SplitAsDirectoryNameAndExtension) {
  const struct {
    const char* path;
    const char* directoryPath;
    const char* directoryPart;
    const char* fileName;
    const char* baseName;
    const char* extension;
  } cases[] = {
      {"/home/u/docs/report.final.pdf", "/home/u/docs", "/home/u/docs/", "report.final.pdf",
       "report.final", "pdf"},
      {"/report.pdf", "/", "/", "report.pdf", "report", "pdf"},
      {"/home/u/docs/", "/home/u/docs", "/home/u/docs/", "", "", ""},
      {"/", "/", "/", "", "", ""},
      {"report", "", "", "report", "report", ""},
      {"rel/dir/a.b", "rel/dir", "rel/dir/", "a.b", "a", "b"},
      {"/home/u/.profile", "/home/u", "/home/u/", ".profile", ".profile", ""},
      {"/home/u/.config.bak", "/home/u", "/home/u/", ".config.bak", ".config", "bak"},
      {"/home/u/..x.y", "/home/u", "/home/u/", "..x.y", "..x", "y"},
      {"/home/u/name.", "/home/u", "/home/u/", "name.", "name", ""},
      {"/a.dir/file", "/a.dir", "/a.dir/", "file", "file", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getDirectoryPath(c.path), c.directoryPath) << c.path;
    EXPECT_EQ(getDirectoryPart(c.path), c.directoryPart) << c.path;
    EXPECT_EQ(getFileName(c.path), c.fileName) << c.path;
    EXPECT_EQ(getFileBaseName(c.path), c.baseName) << c.path;
    EXPECT_EQ(getFileExtension(c.path), c.extension) << c.path;
    EXPECT_EQ(getDrivePart(c.path), "") << c.path;
  }
}

// A slash or dot that is already there is not doubled: "/data/" with "docs" and ".qzstore" gives
// the same path as "/data", "docs" and "qzstore". An empty directory adds no slash and an empty
// extension no dot, but an empty name still gets both, as in "/data/.xml".
TEST(PathPieces, MakePathInsertsOnlyMissingSeparators) {
  const struct {
    const char *directory, *name, *extension, *path;
  } cases[] = {
      {"/data", "docs", "qzstore", "/data/docs.qzstore"},
      {"/data/", "docs", ".qzstore", "/data/docs.qzstore"},
      {"/data", "DocumentQueue", "", "/data/DocumentQueue"},
      {"", "name", "xml", "name.xml"},
      {"/", "etc", "", "/etc"},
      {"/data", "", "xml", "/data/.xml"},
  };
  for (const auto& c : cases) EXPECT_EQ(makePath(c.directory, c.name, c.extension), c.path);
}

// With true as the last argument the paths are compared as text, so none of them needs to exist.
// The match must end at a separator: "/a" holds "/a/b" but not "/ab". A path is not under itself,
// an empty root or path holds nothing, and letter case counts.
TEST(PathPieces, IsPathUnderWhenStrictlyBelow) {
  const struct {
    const char *root, *path;
    bool under;
  } cases[] = {
      {"/a", "/a/b", true},      {"/a", "/ab", false},     {"/a", "/a", false},
      {"/a/", "/a/b", true},     {"/a/", "/a/", false},    {"/", "/a", true},
      {"", "/a", false},         {"/a", "", false},        {"/A", "/a/b", false},
      {"/a/b", "/a", false},     {"/a", "/a/b/c/d", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isPathUnder(c.root, c.path, true), c.under) << c.root << " " << c.path;
}

TEST(PathPieces, IsPathUnderNormalizesUnlessTold) {
  TempFolder folder;
  const std::string real = folder / "real";
  const std::string link = folder / "link";
  mkdir(real.c_str(), 0700);
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  EXPECT_TRUE(isPathUnder(real, link + "/file", false)) << "links resolved";
  EXPECT_FALSE(isPathUnder(real, link + "/file", true)) << "taken as given";
  // Neither "x" nor "sub/new" exists, so normalizing must also cope with paths whose last parts
  // are missing.
  EXPECT_TRUE(isPathUnder(real + "/x/..", real + "/./sub/new", false)) << "dots resolved";
  EXPECT_FALSE(isPathUnder(real + "/", real, false)) << "a folder is not under itself";
  // This resolves to "realm/a" beside the folder. The text "real" is a prefix of "realm", so a
  // comparison that ignored separators would wrongly say yes.
  EXPECT_FALSE(isPathUnder(real, real + "/../realm/a", false));
}

TEST(PathPieces, ShortAndLongFormsAreThePathItself) {
  TempFolder folder;
  EXPECT_EQ(getShortPath(folder.path()), folder.path());
  // The short form needs an existing path and answers with an empty text otherwise; the long form
  // hands a missing path back unchanged.
  EXPECT_EQ(getShortPath(folder / "missing"), "");
  EXPECT_EQ(getLongPath(folder / "missing/x"), folder / "missing/x");
}

TEST(PathPieces, NetworkShareRootsFromTheMountTable) {
  // The lines have the layout of Linux's mountinfo: the fifth field is the mount point, and the
  // file system type follows the lone dash. A space in a mount point is written as the octal
  // escape \040, which has to be decoded before it can match a real path.
  const std::string mounts =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 0:35 / /mnt/nas rw,relatime shared:20 - nfs4 nas:/export rw\n"
      "41 22 0:36 / /media/My\\040Share rw - cifs //server/share rw\n"
      "42 22 0:37 / /mnt/nas/local rw - ext4 /dev/sdb1 rw\n"
      "43 22 0:38 / /run/user/1000/gvfs rw - fuse.gvfsd-fuse gvfsd-fuse rw\n"
      "44 22 0:39 / /home/u/remote rw - fuse.sshfs u@host:/ rw\n";
  // The deepest mount holding the path decides: "/mnt/nas/local/a" lies below the nfs4 mount but
  // on an ext4 one, so it has no share root. "/mnt/nasty/a" only shares leading letters with
  // "/mnt/nas". Under gvfs each share is a folder directly below the single mount, so the root
  // takes one more path piece, and the mount itself is no share.
  const struct {
    const char *path, *root;
  } cases[] = {
      {"/home/u/docs/a.txt", ""},
      {"/mnt/nas/docs/a.txt", "/mnt/nas"},
      {"/mnt/nas", "/mnt/nas"},
      {"/mnt/nasty/a", ""},
      {"/mnt/nas/local/a", ""},
      {"/media/My Share/x", "/media/My Share"},
      {"/run/user/1000/gvfs/smb-share:server=s,share=d/x/y", "/run/user/1000/gvfs/smb-share:server=s,share=d"},
      {"/run/user/1000/gvfs", ""},
      {"/home/u/remote/file", "/home/u/remote"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(files_detail::networkShareRoot(c.path, mounts), c.root) << c.path;

  // Neither "not" nor "yet" exists, so the question must also be answered for paths still to be
  // created. The test expects its temporary folder to lie on a local file system.
  TempFolder local;
  EXPECT_FALSE(isUncPath(local.path()));
  EXPECT_EQ(getUncShareRoot(local / "not/yet"), "");
}

// "*.*" matches every name here, even one without a dot, as it does on Windows, but letter case
// counts. A "?" stands for exactly one character, so "a?" takes "ab" and not "abc".
TEST(PathPieces, WildcardPatterns) {
  const struct {
    const char *name, *pattern;
    bool matches;
  } cases[] = {
      {"a.qzm", "*.qzm", true},  {"a.qzmx", "*.qzm", false}, {"noext", "*.*", true},
      {".hidden", "*", true},    {".hidden", "*.*", true},   {"a.QZM", "*.qzm", false},
      {"ab", "a?", true},        {"abc", "a?", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(files_detail::matchesPattern(c.name, c.pattern), c.matches) << c.name << " " << c.pattern;
}

// Members are built in the order declared and destroyed in reverse, so home_ is in place for the
// whole life of folder_. The tests read HOME, TMPDIR and the XDG variables and expect the library
// to use the same values.
class FilesTest : public ::testing::Test {
 protected:
  ScopedHome home_;
  TempFolder folder_;
};

TEST_F(FilesTest, ApplicationDataFoldersAreCreatedOnRequest) {
  const std::string user = std::string(getenv("XDG_DATA_HOME")) + "/Brevimark/Lumora";
  const std::string common = std::string(getenv("XDG_STATE_HOME")) + "/Brevimark/Lumora";
  // The order of these calls matters: this one must run before the folder is made, because a
  // missing folder is answered with the program's own directory.
  EXPECT_EQ(getUserApplicationDataFolder(false), getExecutableDirectory()) << "missing, not made";
  EXPECT_FALSE(isDirectory(user));
  EXPECT_EQ(getUserApplicationDataFolder(true), user);
  EXPECT_TRUE(isDirectory(user));
  EXPECT_EQ(getUserApplicationDataFolder(false), user);
  EXPECT_EQ(getCommonApplicationDataFolder(true), common);
  // Asks without creation, and gets the common folder only because the line before has just made
  // it.
  EXPECT_EQ(getApplicationDataFolder(false, false), common);

  const std::string home = getenv("HOME");
  EXPECT_EQ(getMyDocumentsFolder(), home + "/Documents");
  EXPECT_TRUE(isDirectory(home + "/Documents"));
  EXPECT_EQ(getDesktopFolder(), home + "/Desktop");
  EXPECT_EQ(getFavoritesFolder(), std::string(getenv("XDG_DATA_HOME")) + "/Favorites");
}

// Never called: only its address is used, as a place inside the test program's own code.
int moduleProbe() { return 1; }

TEST_F(FilesTest, ExecutablePaths) {
  // The program's name as it was started, whichever test program holds this.
  EXPECT_EQ(getExecutablePath(), std::string(LUMORA_TEST_BINARY_DIR) + "/" + program_invocation_short_name);
  EXPECT_EQ(getExecutableDirectory(), LUMORA_TEST_BINARY_DIR);
  // A module is the file that holds the code: the program for its own
  // functions, the run-time library for the run time's.
  EXPECT_EQ(getModuleFileName(reinterpret_cast<const void*>(&moduleProbe)), getExecutablePath());
  EXPECT_EQ(getModuleFileName(reinterpret_cast<const void*>(&getBuildNumber)),
            std::string(LUMORA_TEST_BINARY_DIR) + "/liblumora_runtime.so");
}

TEST_F(FilesTest, CreateDirectoriesMakesTheMissingParents) {
  EXPECT_FALSE(createDirectories(""));
  const std::string deep = folder_ / "a/b/c";
  EXPECT_TRUE(createDirectories(deep));
  EXPECT_TRUE(isDirectory(deep));
  EXPECT_TRUE(createDirectories(deep)) << "existing";
  writeFile(folder_ / "file", "x");
  // An existing path is a success only if it is a folder. A plain file fails, both as the last
  // piece and as a parent.
  EXPECT_FALSE(createDirectories(folder_ / "file"));
  EXPECT_FALSE(createDirectories(folder_ / "file/below"));
}

TEST_F(FilesTest, UniqueTempPathsAreNewAndStay) {
  const std::regex fourHex("XMS[0-9a-f]{4}\\.xml");
  const std::string a = createUniqueTempPath(folder_.path(), "XMS", "xml", false);
  const std::string b = createUniqueTempPath(folder_.path(), "XMS", "xml", false);
  // The first call leaves its file behind, which is what keeps the second from handing out the
  // same name.
  EXPECT_NE(a, b);
  for (const auto& p : {a, b}) {
    EXPECT_EQ(getDirectoryPath(p), folder_.path());
    EXPECT_TRUE(std::regex_match(getFileName(p), fourHex)) << p;
    struct stat st;
    // The call creates an empty file and does not merely suggest a name, so the name is already
    // taken when the caller gets it.
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
  }

  // Without arguments the folder comes from TMPDIR, and both the prefix and the extension are
  // "tmp".
  const std::string defaults = createUniqueTempPath();
  EXPECT_EQ(getDirectoryPath(defaults), getenv("TMPDIR"));
  EXPECT_TRUE(std::regex_match(getFileName(defaults), std::regex("tmp[0-9a-f]{4}\\.tmp"))) << defaults;

  // An empty extension also drops the dot, so the folder's name ends after the four hex digits.
  const std::string folder = createTempDirectory(folder_.path(), "tmp", "");
  EXPECT_TRUE(std::regex_match(getFileName(folder), std::regex("tmp[0-9a-f]{4}"))) << folder;
  EXPECT_TRUE(isDirectory(folder));

  // A folder that does not exist is not created; the failure shows as an empty path.
  EXPECT_EQ(createUniqueTempPath(folder_ / "missing", "x", "y", false), "");
}

TEST_F(FilesTest, UniqueTempPathsSkipTakenNames) {
  // Fill the folder so that every call must step past taken names.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string p = createUniqueTempPath(folder_.path(), "", "t", false);
    ASSERT_FALSE(p.empty());
    EXPECT_TRUE(seen.insert(p).second) << p;
  }
  // Fifty files for fifty calls: each call leaves exactly one, with no trial files beside it.
  EXPECT_EQ(listFolder(folder_.path()).size(), 50u);
}

TEST_F(FilesTest, DeleteFilesEmptiesAndRemovesATree) {
  const std::string top = folder_ / "top";
  createDirectories(top + "/sub/deeper");
  createDirectories(top + "/empty");
  for (const char* f : {"/a.txt", "/b.qzm", "/sub/c.qzm", "/sub/deeper/d.txt", "/.hidden"})
    writeFile(top + f, "x");
  const std::string outside = folder_ / "outside";
  createDirectories(outside);
  writeFile(outside + "/keep", "x");
  // The link sits inside the tree and points out of it. The tree can only vanish if the link
  // itself is removed, while the file behind it must stay.
  ASSERT_EQ(symlink(outside.c_str(), (top + "/sub/link").c_str()), 0);

  // The tree holds a hidden file, nested files and an empty folder. Since the top folder can go
  // only when it is empty, its absence proves that all of them were reached.
  deleteFiles(top, "*.*", true, true, true, true);
  EXPECT_FALSE(isDirectory(top));
  EXPECT_EQ(readFile(outside + "/keep"), "x") << "a link is never followed";
}

TEST_F(FilesTest, DeleteFilesLeavesReadOnlyFilesAndTheFoldersAboveThem) {
  const std::string top = folder_ / "top";
  createDirectories(top + "/sub");
  writeFile(top + "/a.txt", "x");
  writeFile(top + "/sub/locked.txt", "x");
  // On Linux, unlinking a file needs write permission on its folder, not on the file. The mode
  // 0444 would not stop the removal by itself, so deleteFiles has to look at it.
  chmod((top + "/sub/locked.txt").c_str(), 0444);
  deleteFiles(top, "*", true, true, true, false);
  // The file a.txt is gone, but "sub" stays because it still holds the locked file, and so "top"
  // stays as well.
  EXPECT_EQ(listFolder(top), std::vector<std::string>{"sub"});
  EXPECT_EQ(listFolder(top + "/sub"), std::vector<std::string>{"locked.txt"});

  deleteFiles(top, "*", true, true, true, true);
  EXPECT_FALSE(isDirectory(top));
}

// Runs `body` in a child process without the capabilities that let root
// ignore permission bits, so that a test run as root meets them too.
void withoutOverride(const std::function<void()>& body) {
  // The capabilities are dropped in a child so that the test program keeps its own. What the body
  // does to files is visible afterwards, but changes to memory and failed expectations stay in the
  // child, so the checks belong after the call.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    // Reads the current sets first, so that only the chosen bits change. _exit skips the exit
    // handlers and buffers copied from the parent, which must not run twice.
    if (syscall(SYS_capget, &header, data) != 0) _exit(2);
    // Version 3 spreads the capabilities over two 32-bit words: cap / 32 picks the word and cap %
    // 32 the bit. These three have the numbers 1, 2 and 3, so bits 1 to 3 of the first word are
    // cleared.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
      data[cap / 32].effective &= ~(1u << (cap % 32));
    if (syscall(SYS_capset, &header, data) != 0) _exit(2);
    body();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Without write permission on a folder its entries cannot be unlinked;
// deleting read-only entries gives the owner that permission back first.
TEST_F(FilesTest, DeleteFilesEmptiesAFolderWithoutWritePermission) {
  const std::string top = folder_ / "top";
  createDirectories(top + "/locked/inner");
  writeFile(top + "/locked/a.txt", "x");
  writeFile(top + "/locked/inner/b.txt", "x");
  // 0500 leaves read and search permission: the folder can be listed and entered, but nothing in
  // it can be unlinked.
  chmod((top + "/locked/inner").c_str(), 0500);
  chmod((top + "/locked").c_str(), 0500);

  withoutOverride([&] { deleteFiles(top, "*", true, true, true, false); });
  EXPECT_EQ(listFolder(top + "/locked"), (std::vector<std::string>{"a.txt", "inner"}))
      << "only deleteReadOnly lifts the lock";

  withoutOverride([&] { deleteFiles(top, "*.*", true, true, true, true); });
  EXPECT_FALSE(isDirectory(top));
  // Reached only when the removal failed. It gives the write permission back, outer folder first,
  // so that the leftovers can be cleaned up.
  if (isDirectory(top)) {
    chmod((top + "/locked").c_str(), 0700);
    chmod((top + "/locked/inner").c_str(), 0700);
  }
}

TEST_F(FilesTest, DeleteFilesByPatternWithoutRecursion) {
  const std::string top = folder_ / "mail";
  createDirectories(top + "/old.qzm");
  createDirectories(top + "/full");
  writeFile(top + "/full/x", "x");
  writeFile(top + "/a.qzm", "x");
  writeFile(top + "/a.txt", "x");
  // "old.qzm" is a folder that matches the pattern and is empty, and it goes along with a.qzm.
  // "full" neither matches nor is empty, and its content is not touched.
  deleteFiles(top, "*.qzm", false, true, false, false);
  EXPECT_EQ(listFolder(top), (std::vector<std::string>{"a.txt", "full"}));

  // Without removeSubdirectories nothing but files goes.
  createDirectories(top + "/kept");
  // "kept" is empty and matches "*", yet it stays; of the entries in this folder only a.txt goes.
  deleteFiles(top, "*", false, false, false, false);
  EXPECT_EQ(listFolder(top), (std::vector<std::string>{"full", "kept"}));
}

TEST_F(FilesTest, ReadTextFile) {
  // After the mark FF FE the bytes are read as UTF-16 little-endian and come back as UTF-8: 61 00
  // gives "a", E9 00 gives C3 A9, and AC 20 gives E2 82 AC. With an odd size the bytes cannot all
  // be whole units, so the text comes back untouched, mark included. Inputs with NUL bytes need an
  // explicit length, because the string would otherwise end at the first one.
  const struct {
    const char* what;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"utf-8", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"utf-16 with mark", std::string("\xFF\xFE" "a\0\xE9\0\xAC\x20", 8), "a\xC3\xA9\xE2\x82\xAC"},
      {"mark and odd size", std::string("\xFF\xFE" "a\0b", 5), std::string("\xFF\xFE" "a\0b", 5)},
      {"mark alone", "\xFF\xFE", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    const std::string path = folder_ / "text";
    writeFile(path, c.bytes);
    EXPECT_EQ(readTextFile(path).str(), c.text) << c.what;
  }
  try {
    readTextFile(folder_ / "missing");
    // Reached only if the call returns, so a missing file cannot pass for an empty text.
    ADD_FAILURE() << "no exception";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  }
}

TEST_F(FilesTest, RunProgramStartsWithArgumentsInItsOwnFolder) {
  const std::string bin = folder_ / "bin dir";
  createDirectories(bin);
  const std::string program = bin + "/report";
  // The script writes to a relative name, so finding "out" beside it already shows which folder it
  // ran in. The brackets show where each argument begins and ends.
  writeFile(program, "#!/bin/sh\n/bin/pwd -P > out\nfor a in \"$@\"; do echo \"[$a]\" >> out; done\n");
  chmod(program.c_str(), 0700);
  // The output is read right after the call, so the call must not return before the script has
  // ended. Quotes group words and are removed, and a backslash keeps a quote inside double quotes,
  // giving three arguments.
  ASSERT_TRUE(runProgram(program, "-x 'two words' \"three\\\" quoted\"", true));
  // The script prints its folder with links resolved, so the expected path must be resolved too.
  // realpath allocates the result, which is freed below.
  char* real = realpath(bin.c_str(), nullptr);
  EXPECT_EQ(readFile(bin + "/out"), std::string(real) + "\n[-x]\n[two words]\n[three\" quoted]\n");
  free(real);

  // The script's first redirection truncates "out", so no argument of the earlier run can remain
  // in it.
  ASSERT_TRUE(runProgram(program, "", true));
  EXPECT_EQ(readFile(bin + "/out").find('['), std::string::npos) << "no arguments";
  EXPECT_FALSE(runProgram(folder_ / "no-such-program", "", true));
  EXPECT_FALSE(runProgram(program, "'unbalanced", true));
}

TEST(Machine, Questions) {
  EXPECT_EQ(getBuildNumber(), 439);
  const struct {
    const char* host;
    bool local;
  } hosts[] = {{"localhost", true}, {"LocalHost", true}, {"127.0.0.1", true}, {"127.1", true},
               {"127.0.0.2", false}, {"10.255.255.254", false}, {"", false}, {"nohost.invalid", false}};
  for (const auto& h : hosts) EXPECT_EQ(isLocalHost(h.host), h.local) << h.host;
}

TEST(Text, LowerCaseAndCounts) {
  const struct {
    std::string in, out;
  } lower[] = {
      {"ABC def", "abc def"},
      {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},  // ÄÖÜ
      {"\xCE\xA3", "\xCF\x83"},                                  // Σ
      {"A\xFF" "B", "a\xFF" "b"},                                // a stray byte stays
  };
  for (const auto& c : lower) EXPECT_EQ(toLower(c.in), c.out);
  // Only A-Z: other letters keep their case.
  EXPECT_EQ(toLowerAscii("Z@[AbC.QZM\xC3\x84"), "z@[abc.qzm\xC3\x84");

  EXPECT_EQ(appendChar("ab", U'c'), "abc");
  EXPECT_EQ(appendChar("", U'\u20AC'), "\xE2\x82\xAC");
  EXPECT_EQ(formatNumber(42), "42");
  EXPECT_EQ(formatNumber(255, "%04x"), "00ff");
  // Adds up the character codes as decimal text: 65 + 66 gives "131". A character beyond U+FFFF
  // counts as its two UTF-16 surrogates, as the next case shows: 55357 + 56832 = 112189.
  EXPECT_EQ(sumOfCharacters("AB"), "131");
  EXPECT_EQ(sumOfCharacters("\xF0\x9F\x98\x80"), std::to_string(0xD83D + 0xDE00));
  EXPECT_EQ(sumOfCharacters(""), "0");
}

TEST(Resources, TextsOfAModuleAreFoundByTheModulesFileNameAndTheirOwnName) {
  // This program carries "RESOURCE_FIXTURE.XML" as the module "libfixture.so".
  const std::string expected = "<fixture>text of a resource</fixture>\n";
  // Only the file name of the module's path counts, and the resource's name is found in either
  // letter case. An unknown resource or another module gives an empty text, not an error.
  EXPECT_EQ(loadResourceText("/opt/lumora/lib/libfixture.so", 23, "resource_fixture.xml"), expected);
  EXPECT_EQ(loadResourceText("libfixture.so", 23, "RESOURCE_FIXTURE.XML"), expected);
  EXPECT_EQ(loadResourceText("libfixture.so", 23, "missing.xml"), "");
  EXPECT_EQ(loadResourceText("libother.so", 23, "resource_fixture.xml"), "");
}

}  // namespace

// A folder swapped for a link to somewhere else is not followed: only what
// lies in the folder itself is deleted.
TEST_F(FilesTest, DeleteFilesFollowsNoLinkInPlaceOfTheFolder) {
  const std::string outside = folder_ / "outside";
  createDirectories(outside + "/sub");
  writeFile(outside + "/keep", "x");
  writeFile(outside + "/sub/keep", "x");
  const std::string top = folder_ / "top";
  // Here the link is the very folder passed in, unlike the link inside a tree tested earlier, so
  // the check must cover the starting path too.
  ASSERT_EQ(symlink(outside.c_str(), top.c_str()), 0);

  deleteFiles(top, "*.*", true, true, true, true);
  EXPECT_EQ(readFile(outside + "/keep"), "x");
  EXPECT_EQ(readFile(outside + "/sub/keep"), "x");
}

TEST_F(FilesTest, MoveAsideNeverReplacesAFileKeptBefore) {
  const std::string file = folder_ / "user.xml";
  std::vector<std::string> kept;
  for (const char* text : {"one", "two", "three"}) {
    // Written anew in each round, because moveAside renames the file away. The first free name is
    // taken: ".bad", then ".bad.1", then ".bad.2", so the oldest copy keeps the plain suffix.
    writeFile(file, text);
    kept.push_back(moveAside(file, ".bad"));
  }
  EXPECT_EQ(kept, (std::vector<std::string>{file + ".bad", file + ".bad.1", file + ".bad.2"}));
  EXPECT_EQ(readFile(file + ".bad"), "one");
  EXPECT_EQ(readFile(file + ".bad.1"), "two");
  EXPECT_EQ(readFile(file + ".bad.2"), "three");
  EXPECT_FALSE(fs::exists(file));
  // Cleared so that the ENOENT checked below must come from this call. The empty result alone
  // would not say why the move failed.
  errno = 0;
  EXPECT_EQ(moveAside(file, ".bad"), "");
  EXPECT_EQ(errno, ENOENT);
}
