// The search history over a real folder.
#include "viewer/search/searchhistory.h"

#include "platform/com/com.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace fs = std::filesystem;

namespace {

// Checks the search history against a real folder of XML files, one for each entry, by comparing
// the list in memory with what lies on disk. The fixture clears a folder named after the test; a
// test fills the history through add, or writes files before constructing it, and then matches
// files() against entryFilesOf(). This recorder keeps the index of every change notice in order,
// which tells a new entry (0) from a moved one (its old position) and from a clear (-1).
class Recorder : public CSearchHistoryEventReceiver {
 public:
  std::vector<int> indexes;
  void onHistoryChange(int index) override { indexes.push_back(index); }
};

// The tests count on a GUID of its own for every stream made here, because the GUID becomes the
// entry's file name.
CLumoraStream streamFor(const std::string& query) {
  CLumoraStream stream;
  stream.setParameter("query", query);
  return stream;
}

class SearchHistoryTest : public ::testing::Test {
 protected:
  // Process id and test name keep parallel runs apart. The folder is only removed, not made, so a
  // test that writes files before constructing a history must create it first.
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    folder_ = fs::path(tmp ? tmp : "/tmp") /
              ("history-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Lists folders as well as files, but not what is inside them. The iterator throws when the
  // folder is missing.
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder_)) names.insert(e.path().filename().string());
    return names;
  }
  // Equality with files() shows both that no entry lacks its file and that no file is left without
  // an entry.
  std::set<std::string> entryFilesOf(CSearchHistory& history) const {
    std::set<std::string> names;
    for (int i = 0; i < history.getCount(); ++i) names.insert(history[i].getGuid() + ".xml");
    return names;
  }
  // An entry file written by an earlier run, dated `age` seconds ago.
  std::string writeEntry(const std::string& query, int age) {
    CLumoraStream stream = streamFor(query);
    const std::string path = (folder_ / (stream.getGuid() + ".xml")).string();
    stream.getDocument()->save(_variant_t(path));
    // Files written within moments of each other would hardly differ in time, so the date is set
    // by hand to fix their order.
    const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(age);
    fs::last_write_time(path, when);
    return stream.getGuid();
  }

  fs::path folder_;
};

TEST_F(SearchHistoryTest, TheSameQueryInAnotherCaseMovesToTheFront) {
  CSearchHistory history(folder_.string());
  Recorder recorder;
  history.hookHistoryChangeEvent(&recorder, &CSearchHistoryEventReceiver::onHistoryChange);
  history.add(streamFor("mail"));
  history.add(streamFor("budget"));
  history.add(streamFor("report"));
  // The newest stands first, so after three adds index 2 is "mail".
  const std::string oldGuid = history[2].getGuid();
  history.add(streamFor("Mail"));
  ASSERT_EQ(history.getCount(), 3);
  EXPECT_EQ(history[0].getQueryText(), "Mail");
  EXPECT_EQ(history[1].getQueryText(), "report");
  // Three new entries each report 0; "Mail" then matches "mail" at index 2 and reports that old
  // position.
  EXPECT_EQ(recorder.indexes, (std::vector<int>{0, 0, 0, 2}));
  EXPECT_EQ(files(), entryFilesOf(history));
  // The new stream brings its own GUID, so the replaced entry's file has to go.
  EXPECT_FALSE(fs::exists(folder_ / (oldGuid + ".xml")));

  history.clear();
  EXPECT_EQ(history.getCount(), 0);
  EXPECT_EQ(recorder.indexes.back(), -1);
  EXPECT_TRUE(files().empty());
}

TEST_F(SearchHistoryTest, NeverMoreThanFifteenAndTheOldestGoesFirst) {
  CSearchHistory history(folder_.string());
  // Sixteen adds, q0 to q15, exceed the limit by one: q0 drops out and q1 ends up last.
  for (int i = 0; i < 16; ++i) history.add(streamFor("q" + std::to_string(i)));
  ASSERT_EQ(history.getCount(), 15);
  EXPECT_EQ(history[0].getQueryText(), "q15");
  EXPECT_EQ(history[14].getQueryText(), "q1");
  EXPECT_EQ(files(), entryFilesOf(history));
}

TEST_F(SearchHistoryTest, AStartOverTwentyFilesKeepsTheFifteenNewest) {
  fs::create_directories(folder_);
  std::vector<std::string> guids;
  // Ages run from 100 to 2000 seconds, so guids[0] is the newest and guids[15] to guids[19] are
  // the five to be deleted.
  for (int i = 0; i < 20; ++i) guids.push_back(writeEntry("q" + std::to_string(i), 100 * (i + 1)));
  CSearchHistory history(folder_.string());
  ASSERT_EQ(history.getCount(), 15);
  EXPECT_EQ(history[0].getGuid(), guids[0]);
  EXPECT_EQ(history[14].getGuid(), guids[14]);
  for (int i = 15; i < 20; ++i) EXPECT_FALSE(fs::exists(folder_ / (guids[i] + ".xml"))) << i;
  EXPECT_EQ(files(), entryFilesOf(history));
}

TEST_F(SearchHistoryTest, FilesThatAreNotEntriesAreLeftAlone) {
  fs::create_directories(folder_);
  const std::string good = writeEntry("kept", 10);
  // A truncated entry, an entry under another file's name, other XML, a
  // foreign file and a folder that looks like an entry.
  const std::string truncated = writeEntry("cut", 20);
  fs::resize_file(folder_ / (truncated + ".xml"), 30);
  const std::string moved = writeEntry("moved", 30);
  // The name still has the form of a GUID but no longer agrees with the one inside the file.
  fs::rename(folder_ / (moved + ".xml"), folder_ / "11111111-2222-3333-4444-555555555555.xml");
  std::ofstream(folder_ / "notes.xml") << "<notes/>";
  std::ofstream(folder_ / "readme.txt") << "text";
  fs::create_directories(folder_ / "AAAAAAAA-2222-3333-4444-555555555555.xml");
  // Taken before the history is constructed, so that a file removed while loading would show up
  // too.
  const std::set<std::string> before = files();

  CSearchHistory history(folder_.string());
  ASSERT_EQ(history.getCount(), 1);
  EXPECT_EQ(history[0].getGuid(), good);
  // Adding more and clearing touches only the history's own files.
  history.add(streamFor("new"));
  history.clear();
  // Only the good entry may be missing at the end, since "new" was both added and cleared.
  std::set<std::string> after = before;
  after.erase(good + ".xml");
  EXPECT_EQ(files(), after);
}

TEST_F(SearchHistoryTest, AStreamRunAgainWithAnotherQueryKeepsOneEntryPerFile) {
  CSearchHistory history(folder_.string());
  CLumoraStream saved = streamFor("first");
  history.add(saved);
  // The stream keeps its GUID when its query changes, so both adds name the same file and must
  // leave a single entry.
  saved.setParameter("query", "second");
  history.add(saved);
  ASSERT_EQ(history.getCount(), 1);
  EXPECT_EQ(history[0].getQueryText(), "second");
  history.clear();
  EXPECT_TRUE(files().empty());
}

// Mend: an identifier that is not a GUID (a stream file from elsewhere can
// carry a path) never names a file; the entry gets a GUID of its own.
TEST_F(SearchHistoryTest, AnIdentifierThatIsNotAGuidNamesNoFile) {
  // Lies beside the test's folder, exactly where "../" plus its stem plus ".xml" leads from inside
  // that folder.
  const fs::path victim = folder_.parent_path() / (folder_.filename().string() + "-victim.xml");
  { std::ofstream(victim) << "<kept/>"; }
  CSearchHistory history(folder_.string());
  for (const std::string& guid : {"../" + victim.stem().string(), std::string("a3f0c2de-0000-4000-8000-00000000000a"),
                                 std::string("")}) {
    CLumoraStream stream = streamFor("query " + guid);
    stream.setGuid(guid);
    history.add(stream);
    EXPECT_NE(history[0].getGuid(), guid);
    EXPECT_EQ(files().count(history[0].getGuid() + ".xml"), 1u) << guid;
  }
  EXPECT_EQ(files(), entryFilesOf(history));
  history.clear();
  // Read only after the clear, because adding could overwrite the file and clearing could delete
  // it.
  std::ifstream kept(victim);
  std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "<kept/>");
  fs::remove(victim);
}

TEST_F(SearchHistoryTest, AMissingFolderIsMadeAndAnIndexOutOfRangeFails) {
  CSearchHistory history((folder_ / "deeper" / ".history").string());
  EXPECT_TRUE(fs::is_directory(folder_ / "deeper" / ".history"));
  // The history is empty, so even index 0 is out of range.
  EXPECT_THROW(history[0], std::out_of_range);
}

TEST_F(SearchHistoryTest, TheFolderIsTheSettingsServersApplicationFolderWithHistory) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  {
    CSearchHistory history;
    const std::string data = std::string(std::getenv("XDG_DATA_HOME")) + "/Brevimark/Lumora";
    EXPECT_EQ(history.getFolder(), data + "/.history");
    EXPECT_TRUE(fs::is_directory(history.getFolder()));
    history.add(streamFor("kept across runs"));
  }
  // A second history must find the entry on disk, as the first one is already destroyed. The count
  // of 1 needs a folder that was empty at the start, hence the clear below.
  CSearchHistory again;
  ASSERT_EQ(again.getCount(), 1);
  EXPECT_EQ(again[0].getQueryText(), "kept across runs");
  again.clear();
  CoUninitialize();
}

}  // namespace
