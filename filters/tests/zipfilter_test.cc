// The zip archive filter over archives made with libzip, its members read
// by the built-in filters through their registration.
#include "easydrive.h"
#include "filters/properties.h"
#include "filters/zipfilter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <filesystem>

namespace {

using namespace qorfilters;
namespace fs = std::filesystem;

// Tests the zip filter as a whole through easydrive, and its unpacker LibzipUnZipper directly.
// makeZip() writes an archive from these records; the filter then unpacks members into an extract
// folder, reads each through the filter registered for its type, and adds a summary chunk. Many
// tests set a limit on nesting, unpacked bytes or time and check that reading stops there, still
// gives the summary and reports a partial result where content was left out. Budgets and clocks
// have to be set on the object before it is driven.
struct Entry {
  std::string name;
  std::string data;
  bool folder = false;
  bool symlink = false;
};

// Returns void because the ASSERT macros need it; a failed one leaves only this helper, with the
// failure recorded for the test.
void makeZip(const std::string& path, const std::vector<Entry>& entries, bool store = false) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_TRUE(z) << error;
  for (const Entry& e : entries) {
    if (e.folder) {
      zip_dir_add(z, e.name.c_str(), 0);
      continue;
    }
    // libzip reads the data only at zip_close and, through the last argument of zip_source_buffer,
    // then releases it with free(); hence a malloc copy. The extra byte avoids a request for zero
    // bytes when the member is empty.
    char* copy = static_cast<char*>(malloc(e.data.size() + 1));
    memcpy(copy, e.data.data(), e.data.size());
    zip_source_t* src = zip_source_buffer(z, copy, e.data.size(), 1);
    zip_int64_t idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(idx, 0) << e.name;
    if (store) zip_set_file_compression(z, zip_uint64_t(idx), ZIP_CM_STORE, 0);
    // On Unix the file mode sits in the upper 16 bits of the external attributes. The member's
    // data is then the link's target.
    if (e.symlink)
      zip_file_set_external_attributes(z, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX,
                                       zip_uint32_t(S_IFLNK | 0777) << 16);
  }
  // The archive is written out only here, so an error in any member can still surface at this
  // point.
  ASSERT_EQ(zip_close(z), 0);
}

std::string fileBytes(const std::string& path) { return filterstest::readFile(path); }

class ZipFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    easydrive::registerLibraries();
    // Large enough that the deadline plays no part, except in the tests that set the limit or the
    // clock themselves.
    easydrive::setFilterIdleTimeout(600000);
    folder_ = filterstest::newFolder("zip-" + std::string(
        ::testing::UnitTest::GetInstance()->current_test_info()->name()));
  }
  std::string folder_;
};

TEST_F(ZipFilter, MembersGiveTheirNameTheirTextAndASummary) {
  const std::string path = folder_ + "/docs.zip";
  makeZip(path, {{"a.txt", "alpha words here"}, {"sub/", "", true}, {"sub/b.txt", "beta text"}});
  easydrive::Run run = easydrive::drive(CLSID_ArchiveFilter, path);
  ASSERT_EQ(run.load, S_OK);
  ASSERT_EQ(run.init, S_OK);
  EXPECT_EQ(run.end, FILTER_E_END_OF_CHUNKS);
  const std::string text = run.text();
  EXPECT_NE(text.find("a.txt\n"), std::string::npos) << text;
  EXPECT_NE(text.find("alpha words here"), std::string::npos) << text;
  EXPECT_NE(text.find("b.txt\n"), std::string::npos) << text;
  EXPECT_NE(text.find("beta text"), std::string::npos) << text;
  std::vector<std::string> summary = run.values(kLumoraPropertySet, kPropSummary);
  ASSERT_EQ(summary.size(), 1u) << "one value per summary chunk";
  // The folder entry is not counted: three entries, two files.
  EXPECT_EQ(summary[0].rfind("Files: 2\n", 0), 0u) << summary[0];
  // Chunk ids run on across members.
  for (size_t i = 0; i < run.chunks.size(); ++i) EXPECT_EQ(run.chunks[i].stat.idChunk, i + 1);
}

TEST_F(ZipFilter, FoldersOnlyAndMembersWithoutAFilterGiveNamesOnly) {
  const std::string folders = folder_ + "/folders.zip";
  makeZip(folders, {{"x/", "", true}, {"x/y/", "", true}});
  easydrive::Run run = easydrive::drive(CLSID_ArchiveFilter, folders);
  // With no files there is only the summary chunk, and its count is 0.
  ASSERT_EQ(run.chunks.size(), 1u);
  EXPECT_EQ(run.chunks[0].values.at(0).rfind("Files: 0\n", 0), 0u);

  const std::string names = folder_ + "/names.zip";
  makeZip(names, {{"notes.url", "[InternetShortcut]\nURL=http://x/\n"}, {"data.unknownext", "zzz"}});
  run = easydrive::drive(CLSID_ArchiveFilter, names);
  // Comparing the whole text shows that neither member adds anything after its name.
  EXPECT_EQ(run.text(), "notes.url\ndata.unknownext\n");
}

TEST_F(ZipFilter, NamesThatLeaveTheFolderAndLinksAreNeverUnpacked) {
  // The archive lies one folder down, so that names climbing out of it land inside this test's own
  // folder, where they can be checked.
  const std::string outside = folder_ + "/outside";
  fs::create_directories(outside);
  const std::string path = outside + "/evil.zip";
  // The process id keeps the absolute name apart from that of another run on the same machine.
  makeZip(path, {{"../escaped.txt", "escaped"},
                 {"/tmp/absolute-" + std::to_string(getpid()) + ".txt", "absolute"},
                 {"sub/../../up.txt", "up"},
                 {"link.txt", "/etc/passwd", false, true},
                 {"good.txt", "good text"}});
  easydrive::Run run = easydrive::drive(CLSID_ArchiveFilter, path);
  // The whole text is compared, so not even the names of the refused members may appear.
  EXPECT_EQ(run.text(), "good.txt\ngood text") << "only the safe member";
  EXPECT_FALSE(fs::exists(outside + "/escaped.txt"));
  EXPECT_FALSE(fs::exists(folder_ + "/up.txt"));
  EXPECT_FALSE(fs::exists("/tmp/absolute-" + std::to_string(getpid()) + ".txt"));
  // Would be found if the link had been followed to /etc/passwd.
  EXPECT_EQ(run.text().find("root:"), std::string::npos);
}

TEST_F(ZipFilter, NestedArchivesStopAtTheDepthLimit) {
  // Level n holds "level<n>.txt" and the archive of level n + 1.
  std::string inner = folder_ + "/l5.zip";
  makeZip(inner, {{"level5.txt", "deepest"}});
  // Builds from the inside out: each round wraps the previous archive next to a text file, so
  // inner ends up as l1.zip, the outermost.
  for (int level = 4; level >= 1; --level) {
    const std::string outer = folder_ + "/l" + std::to_string(level) + ".zip";
    makeZip(outer, {{"level" + std::to_string(level) + ".txt", "words" + std::to_string(level)},
                    {fs::path(inner).filename().string(), fileBytes(inner)}});
    inner = outer;
  }
  easydrive::Run run = easydrive::drive(CLSID_ArchiveFilter, inner);
  const std::string text = run.text();
  // Five levels are built, and the check further down needs an archive one level past the limit. A
  // limit above 4 would therefore need more levels here.
  for (int level = 1; level <= kMaxNesting; ++level)
    EXPECT_NE(text.find("words" + std::to_string(level)), std::string::npos) << level << text;
  EXPECT_EQ(text.find("words" + std::to_string(kMaxNesting + 1)), std::string::npos) << text;
  // The refused archive still gives its name.
  EXPECT_NE(text.find("l" + std::to_string(kMaxNesting + 1) + ".zip\n"), std::string::npos) << text;
  // What was left out makes the whole read in part, through every level.
  EXPECT_EQ(run.end, FILTER_E_PARTIALLY_FILTERED);
}

// An archive read whole ends as such; one whose content was left out ends
// read in part, whatever left it out.
TEST_F(ZipFilter, ArchivesCutShortAreReadInPart) {
  // A skipped link counts as whole, since it has no content to miss, while a refused name counts
  // as partial. In the budget row the first 3000 bytes fit into 4000 and the second 3000 do not.
  const struct {
    const char* what;
    std::vector<Entry> entries;
    int64_t budget;
    HRESULT end;
  } rows[] = {
      {"whole", {{"one.txt", "alpha"}, {"two.txt", "beta"}}, kMaxUnpackedBytes, FILTER_E_END_OF_CHUNKS},
      {"a link, which holds no content", {{"link.txt", "/etc/passwd", false, true}, {"one.txt", "alpha"}},
       kMaxUnpackedBytes, FILTER_E_END_OF_CHUNKS},
      {"over the unpacking budget", {{"one.txt", std::string(3000, 'a')}, {"two.txt", std::string(3000, 'b')}},
       4000, FILTER_E_PARTIALLY_FILTERED},
      {"a name that leaves the folder", {{"../up.txt", "up"}, {"one.txt", "alpha"}}, kMaxUnpackedBytes,
       FILTER_E_PARTIALLY_FILTERED},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string path = folder_ + "/cut" + std::to_string(n++) + ".zip";
    makeZip(path, row.entries);
    CComObject<CArchiveFilter>* object = nullptr;
    ASSERT_EQ(CComObject<CArchiveFilter>::CreateInstance(&object), S_OK);
    // Made directly rather than by class id, because the budget is set through the class itself
    // and has to be in place before driving.
    CComPtr<IFilter> filter(object);
    object->setUnpackingBudget(row.budget);
    easydrive::Run run = easydrive::driveFilter(filter, path);
    ASSERT_EQ(run.init, S_OK);
    EXPECT_EQ(run.end, row.end);
    EXPECT_EQ(run.values(kLumoraPropertySet, kPropSummary).size(), 1u) << "the summary comes first";
  }
}

TEST_F(ZipFilter, UnpackingStopsAtTheBudget) {
  const std::string path = folder_ + "/big.zip";
  makeZip(path, {{"one.bin", std::string(3000, 'a')}, {"two.bin", std::string(3000, 'b')}});
  const std::string extract = filterstest::newFolder("zip-budget-extract");
  // The same sizes as in the budget row above, seen from the unpacker: the folder is set first,
  // then the archive opened, then members fetched one by one.
  LibzipUnZipper unzipper(4000);
  ASSERT_TRUE(unzipper.setExtractPath(extract));
  ASSERT_TRUE(unzipper.openFile(path));
  EXPECT_EQ(unzipper.next(), extract + "/one.bin");
  EXPECT_EQ(fs::file_size(extract + "/one.bin"), 3000u);
  // A refusal is told by returning the extract folder itself instead of a member's path, with the
  // reason in lastRefusal().
  EXPECT_EQ(unzipper.next(), extract) << "refused: over the budget";
  EXPECT_NE(unzipper.lastRefusal().find("limit"), std::string::npos);
  // The refused member leaves no partial file behind.
  EXPECT_FALSE(fs::exists(extract + "/two.bin"));
  EXPECT_TRUE(unzipper.cleanup());
  EXPECT_FALSE(fs::exists(extract));
}

TEST_F(ZipFilter, ExtractFolderIsGoneAfterRelease) {
  const std::string path = folder_ + "/one.zip";
  makeZip(path, {{"a.txt", "alpha"}});
  std::string extract;
  {
    CComPtr<IFilter> filter;
    ASSERT_EQ(filter.CoCreateInstance(CLSID_ArchiveFilter, nullptr, CLSCTX_INPROC_SERVER), S_OK);
    easydrive::Run run = easydrive::driveFilter(filter, path);
    ASSERT_EQ(run.init, S_OK);
    // The member file is removed as soon as its text was read.
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
      if (entry.path().filename().string().rfind("arc", 0) == 0) extract = entry.path();
    // The folder is found by its "arc" prefix in the temporary folder, which works only while the
    // filter still holds it.
    ASSERT_FALSE(extract.empty());
    EXPECT_FALSE(fs::exists(extract + "/a.txt"));
  }
  // The scope's end released the last reference, and the folder went with it.
  EXPECT_FALSE(fs::exists(extract));
}

TEST(ZipSummary, LinesAndPercent) {
  // Sizes round down to whole KB: 3000 gives 2 and 1000 gives 0. The percentage is the part saved,
  // also rounded down: 2000 of 3000 is 66. A total of 0 gives 0% instead of a division by zero.
  struct Case {
    int32_t total, compressed;
    const char* expected;
  } cases[] = {
      {3000, 1000, "Files: 1\nSize: 2KB\nCompressed: 0KB\nPercent Compressed: 66%\n"},
      {0, 0, "Files: 1\nSize: 0KB\nCompressed: 0KB\nPercent Compressed: 0%\n"},
      {4096, 4096, "Files: 1\nSize: 4KB\nCompressed: 4KB\nPercent Compressed: 0%\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(archiveSummary(false, 1, 1, c.total, c.compressed), c.expected) << c.total;
  std::string late = archiveSummary(true, 0, 7, 0, 0);
  EXPECT_EQ(late.rfind("Brevimark Lumora was unable to index some of the documents contained in "
                       "this .zip file.  Brevimark Lumora indexed 0 files out of 7.",
                       0),
            0u);
  // After the notice and a blank line comes the usual block, whose count is the archive's 7 files,
  // not the 0 indexed.
  EXPECT_NE(late.find(".\n\nFiles: 7\n"), std::string::npos);
}

TEST_F(ZipFilter, NoTimeBudgetGivesOnlyTheSummary) {
  easydrive::setFilterIdleTimeout(0);
  const std::string path = folder_ + "/late.zip";
  makeZip(path, {{"a.txt", "alpha"}});
  easydrive::Run run = easydrive::drive(CLSID_ArchiveFilter, path);
  // Restored before the checks, because a failed ASSERT would leave the test early and pass the
  // zero limit on to later ones.
  easydrive::setFilterIdleTimeout(600000);
  ASSERT_EQ(run.chunks.size(), 1u);
  EXPECT_NE(run.chunks[0].values.at(0).find("indexed 0 files out of 1"), std::string::npos);
}

TEST_F(ZipFilter, NotAnArchiveFailsInit) {
  const std::string path = folder_ + "/plain.zip";
  filterstest::writeFile(path, "not a zip at all");
  easydrive::Run run = easydrive::drive(CLSID_ArchiveFilter, path);
  // A file that is no archive is reported by Init, with no text or summary expected.
  EXPECT_EQ(run.init, E_FAIL);
}

TEST_F(ZipFilter, ANameTooLongForTheFileSystemIsShortenedAndTheWalkGoesOn) {
  std::string cjk;
  // Three bytes a character make 270, past the 255 bytes that common Linux file systems allow for
  // one name.
  for (int i = 0; i < 90; ++i) cjk += "\xe6\x96\x87";  // 270 bytes
  const std::string path = folder_ + "/long.zip";
  // The long name occurs once as a file and once as a folder, so both kinds of path component need
  // shortening.
  makeZip(path, {{cjk + ".txt", "kilo words"}, {"dir" + cjk + "/inner.txt", "lima words"}, {"good.txt", "good text"}});
  easydrive::Run run = easydrive::drive(CLSID_ArchiveFilter, path);
  ASSERT_EQ(run.init, S_OK);
  EXPECT_EQ(run.end, FILTER_E_END_OF_CHUNKS);
  const std::string text = run.text();
  // Only the name on disk is shortened; the text still carries the archive's full name.
  EXPECT_NE(text.find(cjk + ".txt\nkilo words"), std::string::npos) << "its own name, its text";
  EXPECT_NE(text.find("inner.txt\nlima words"), std::string::npos);
  EXPECT_NE(text.find("good.txt\ngood text"), std::string::npos);
  EXPECT_EQ(run.values(kLumoraPropertySet, kPropSummary).at(0).rfind("Files: 3\n", 0), 0u);
}

TEST_F(ZipFilter, FolderEntriesCountAgainstTheBudget) {
  const std::string path = folder_ + "/folders.zip";
  std::vector<Entry> entries;
  for (int i = 0; i < 20; ++i) entries.push_back({"f" + std::to_string(i) + "/", "", true});
  makeZip(path, entries);
  const std::string extract = filterstest::newFolder("zip-folder-budget");
  // A folder has no data, yet each costs kEntryCost. Of the 20 entries ten use up the budget and
  // ten are refused.
  LibzipUnZipper unzipper(10 * kEntryCost);
  ASSERT_TRUE(unzipper.setExtractPath(extract));
  ASSERT_TRUE(unzipper.openFile(path));
  int refused = 0;
  // A refusal does not end the walk: hasNext() goes on until all entries have been seen.
  while (unzipper.hasNext()) {
    unzipper.next();
    if (unzipper.lastRefusal().find("limit") != std::string::npos) ++refused;
  }
  EXPECT_EQ(refused, 10);
  size_t made = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(extract)) ++made;
  EXPECT_EQ(made, 10u);
  EXPECT_TRUE(unzipper.cleanup());
}

TEST_F(ZipFilter, TheWalkOverEntriesWithoutTextStopsAtTheDeadline) {
  const std::string path = folder_ + "/late-folders.zip";
  makeZip(path, {{"a/", "", true}, {"b/", "", true}, {"c/", "", true}, {"z.txt", "zulu"}});
  CComObject<CArchiveFilter>* object = nullptr;
  ASSERT_EQ(CComObject<CArchiveFilter>::CreateInstance(&object), S_OK);
  CComPtr<IFilter> filter(object);
  // Init and the first look at the clock see the start; then the
  // deadline has long passed.
  int calls = 0;
  // The outcome depends on how often the clock is read: calls one and two give the start, later
  // ones a time past the deadline. Another read before the walk would move the point where it
  // stops.
  object->setClock([&calls] { return ++calls <= 2 ? int64_t(1000000) : int64_t(2000000); });
  easydrive::Run run = easydrive::driveFilter(filter, path);
  ASSERT_EQ(run.init, S_OK);
  EXPECT_EQ(run.text().find("z.txt"), std::string::npos) << run.text();
  const std::vector<std::string> summary = run.values(kLumoraPropertySet, kPropSummary);
  ASSERT_EQ(summary.size(), 1u);
  // Running out of time among the folders still counts as late, so the summary carries the notice.
  EXPECT_NE(summary[0].find("unable to index"), std::string::npos) << summary[0];
}

TEST_F(ZipFilter, MembersThatNameAnotherFileAreNotFollowed) {
  const std::string path = folder_ + "/redirect.zip";
  makeZip(path, {{"secret.txt.qzarc", "<lumora-archive><file ripped-path=\"/etc/hostname\"/></lumora-archive>"},
                 {"page.url", "[InternetShortcut]\nURL=http://127.0.0.1/\n"}});
  easydrive::Run run = easydrive::drive(CLSID_ArchiveFilter, path);
  // Only the names come out; neither the file named by ripped-path nor the URL is read.
  EXPECT_EQ(run.text(), "secret.txt.qzarc\npage.url\n");
  // Both are named as not followed, the shadow file too.
  const std::string logs = filterstest::filterLogs();
  for (const char* member : {"/secret.txt.qzarc\n", "/page.url\n"}) {
    // Goes through the log lines with the phrase and compares each line's end with the member.
    // "/page.url" and its newline are 10 characters, so the comparison starts 9 before the
    // newline. The leading slash keeps a longer name with the same ending from matching.
    bool named = false;
    for (size_t at = logs.find("names another file: "); at != std::string::npos && !named;
         at = logs.find("names another file: ", at + 1))
      named = logs.compare(logs.find('\n', at) - std::strlen(member) + 1, std::strlen(member), member) == 0;
    EXPECT_TRUE(named) << member;
  }
}

TEST_F(ZipFilter, ExtractFoldersOfDeadFiltersAreRemovedAtFirstUse) {
  // In a new process, so that its first archive filter is this test's.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string temp = fs::temp_directory_path().string();
  // The first two have hexadecimal digits after "arc", like an extract folder; the third does not
  // and must be left alone.
  const std::string dead = temp + "/arcdead", live = temp + "/arcbeef", other = temp + "/arcnothex";
  filterstest::writeFile(dead + "/member.txt", "left by a killed filter host");
  filterstest::writeFile(live + "/member.txt", "in use");
  filterstest::writeFile(other + "/keep.txt", "not an extract folder");
  const int held = open(live.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  // The lock is all that tells the live folder from the dead one. It is shared because the
  // threadsafe style runs this test again from its start in the child, which takes the same lock
  // while the parent still holds it; an exclusive one would block there.
  ASSERT_EQ(flock(held, LOCK_SH), 0);
  const std::string path = folder_ + "/one.zip";
  makeZip(path, {{"a.txt", "alpha"}});
  // The exit code names the check that failed: 1 the archive did not open, 2 the dead folder is
  // still there, 3 the locked folder lost its file, 4 the folder with the other name is gone.
  EXPECT_EXIT(
      {
        const bool loaded = easydrive::drive(CLSID_ArchiveFilter, path).init == S_OK;
        std::exit(!loaded ? 1 : fs::exists(dead) ? 2 : !fs::exists(live + "/member.txt") ? 3 : !fs::exists(other) ? 4 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  close(held);
  // The dead folder is normally gone by now; remove_all does not mind a missing path.
  for (const std::string& folder : {dead, live, other}) fs::remove_all(folder);
}

}  // namespace
