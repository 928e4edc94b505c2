// The archive database: its five columns, the record's properties in and
// out, the two list queries and a store folder that cannot be made.
#include "archiver/archivestore.h"

#include "platform/win/volumes/testing/isoimage.h"
#include "runtime/document.h"
#include "runtime/exceptions.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Gives each test a new folder and points XDG_DATA_HOME at it, so that the store, which finds its
// own directory, works there and not in the user's data. The variable has to be set before a store
// is started.
class ArchiveStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/archivestore-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static CLumoraDocument record(const std::string& name, const std::string& label, const std::string& count,
                                const std::string& serial) {
    CLumoraDocument doc(name);
    doc.setProperty("volume-label", label);
    doc.setProperty("archive-date", "2004/06/15 12:20:30");
    doc.setProperty("document-count", count);
    doc.setProperty("volume-serial-number", serial);
    return doc;
  }

  std::string dir_;
};

TEST_F(ArchiveStoreTest, ANewDatabaseHasTheFiveColumnsAndKeepsTheRecord) {
  const std::string db = dir_ + "/data/Brevimark/Lumora/archives/archives.db";
  EXPECT_EQ(CJetArchiveStore::archiveStoreDirectory(), dir_ + "/data/Brevimark/Lumora/archives");
  {
    // The block ends the store's life before the file is opened directly below, so what is read
    // there is what the store left on disk.
    CJetArchiveStore store;
    store.start();
    ASSERT_TRUE(fs::exists(db));
    // The serial number is the largest unsigned 32-bit value. It would not fit a signed 32-bit
    // column, so getting the same text back shows that it is kept whole.
    CLumoraDocument photos = record("Photos", "PHOTOS_2004", "5", "4294967295");
    store.insertDocument(photos);
    CLumoraDocument blank = record("Blank", "", "0", "17");
    store.insertDocument(blank);
    EXPECT_TRUE(store.containsKey("Photos"));
    EXPECT_FALSE(store.containsKey("Other"));
    CLumoraDocument back = store.getDocument("Photos");
    EXPECT_EQ(back.getProperty("volume-label"), "PHOTOS_2004");
    EXPECT_EQ(back.getProperty("document-count"), "5");
    EXPECT_EQ(back.getProperty("volume-serial-number"), "4294967295");
    EXPECT_FALSE(back.getProperty("archive-date").empty());
    // An empty label comes back as an empty string and does not make the read fail.
    EXPECT_EQ(store.getDocument("Blank").getProperty("volume-label"), "");

    ADODB::_RecordsetPtr rows = store.query("select DocumentKey, VolumeLabel, VolumeSerialNumber from Documents");
    int n = 0;
    for (; !rows->EndOfFile; rows->MoveNext()) ++n;
    EXPECT_EQ(n, 2);
    rows = store.query("select DocumentKey, VolumeLabel, VolumeSerialNumber, ArchiveDate, DocumentCount from Documents");
    EXPECT_FALSE(rows->EndOfFile);
    rows = nullptr;

    // An update touches none of the archive's columns.
    back.setProperty("document-count", "99");
    store.updateDocument(back);
    EXPECT_EQ(store.getDocument("Photos").getProperty("document-count"), "5");
    store.removeDocument("Blank");
    EXPECT_FALSE(store.containsKey("Blank"));
    store.stop();
  }
  // Read as any program reads it: the columns in their order, ArchiveName
  // empty, the count an integer.
  sqlite3* handle = nullptr;
  // Opened read-only, so the check itself cannot alter or create the database.
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(handle, "PRAGMA table_info(Documents)", -1, &stmt, nullptr), SQLITE_OK);
  // In each row of table_info, column 1 holds the column's name.
  std::vector<std::string> columns;
  while (sqlite3_step(stmt) == SQLITE_ROW) columns.push_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
  sqlite3_finalize(stmt);
  // Guards the next check, where `end() - 5` would be out of range with fewer than five columns.
  ASSERT_GE(columns.size(), 5u);
  // Only the last five are compared, since the table has other columns, such as DocumentKey,
  // before them.
  EXPECT_EQ(std::vector<std::string>(columns.end() - 5, columns.end()),
            (std::vector<std::string>{"ArchiveName", "VolumeLabel", "ArchiveDate", "DocumentCount",
                                      "VolumeSerialNumber"}));
  // typeof gives the type of the stored value, not the declared one: a count kept as the text "5"
  // would show as "text".
  ASSERT_EQ(sqlite3_prepare_v2(handle,
                               "select ArchiveName, typeof(DocumentCount), DocumentCount, VolumeSerialNumber "
                               "from Documents where DocumentKey = 'Photos'",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_type(stmt, 0), SQLITE_NULL);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)), "integer");
  EXPECT_EQ(sqlite3_column_int(stmt, 2), 5);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)), "4294967295");
  sqlite3_finalize(stmt);
  sqlite3_close(handle);

  // A second start opens the same file again.
  CJetArchiveStore again;
  // Finding Photos but not Blank shows that both the insert and the removal outlived the first
  // store, and that starting on an existing file does not empty it.
  again.start();
  EXPECT_TRUE(again.containsKey("Photos"));
  EXPECT_FALSE(again.containsKey("Blank"));
}

// An ordinary file takes the directory's name, so the folder cannot be created whatever rights the
// test runs with. The start must then throw with both the message, line end included, and the
// code; FAIL catches a start that returns normally.
TEST_F(ArchiveStoreTest, AStoreFolderThatCannotBeMadeFailsTheStart) {
  fs::create_directories(dir_ + "/data/Brevimark/Lumora");
  isoimage::writeFile(dir_ + "/data/Brevimark/Lumora/archives", "a file where the folder goes");
  CJetArchiveStore store;
  try {
    store.start();
    FAIL() << "started";
  } catch (const CLumoraStorageException& e) {
    EXPECT_EQ(e.getMessage(), "CJetArchiveStore::start: Failed to create Archive store directory.\n");
    EXPECT_EQ(e.getCode(), E_FAIL);
  }
}

}  // namespace
