// The system's own file types indexed through the content index (ciservice
// and its filter host) with the filter library registered: a mail stub
// fetched from a message server of the test's own, a zip archive, music, a
// saved stream, a feed item and a saved web page.
#include "easydrive.h"
#include "runtime/testing/fetchserver.h"
#include "platform/index/client.h"
#include "platform/index/config.h"
#include "runtime/pipeclients.h"

#include <sqlite3.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

namespace {

namespace client = ci::client;
// Follows files from disk to a searchable index. The suite setup starts the item services and a
// message server, writes the fixtures, creates a catalog and indexes the folder once. The tests
// then read the finished SQLite database: match() tells which documents hold a word, property()
// which value a document got. Both helpers use the folders that the setup stored, so the tests
// share one index and do not change it.
constexpr const char kCatalog[] = "OwnTypes";
// Kept without braces because the registry value names use it that way; property() adds them for
// its query.
constexpr const char kLumoraSet[] = "AA69B8CB-2620-4097-81F9-1CC3D0E15C2C";

const char kMessage[] =
    "From: Ann <ann@example.org>\r\nSubject: Harbour plans\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
    "--XX\r\nContent-Type: text/plain\r\n\r\nThe lighthouse keeper sends greetings.\r\n"
    "--XX\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"plan.pdf\"\r\n\r\nPDF\r\n"
    "--XX--\r\n";

class OwnTypesIndexing : public ::testing::Test {
 protected:
  // The order matters: the server and the fixtures must exist before indexing, since the stub's
  // message is fetched while it runs, and the properties are registered on the catalog before its
  // first document goes in.
  static void SetUpTestSuite() {
    easydrive::startItemServices();
    easydrive::setFilterIdleTimeout(600000);
    // Every request gets the same message, whatever its key. The server is a static member so that
    // it outlives this function.
    server_ = std::make_unique<fetchtest::FetchServer>(
        kMessageServerPipe, kMessageServerReadyEvent, [](const std::string&, const std::string& save) {
          filterstest::writeFile(save, kMessage);
          return S_OK;
        });
    docs_ = filterstest::newFolder("owndocs");
    writeFixtures();
    location_ = filterstest::newFolder("owncatalogs");
    client::createCatalog(kCatalog, location_);
    registerProperties();
    ASSERT_NO_FATAL_FAILURE(filterstest::indexFolder(kCatalog, docs_));
  }
  // The indexer stops first, so that it is not left fetching from a server that is already gone.
  static void TearDownTestSuite() {
    filterstest::stopIndexer();
    server_.reset();
  }

  static void registerProperties() {
    HKEY key = nullptr;
    const std::string path = std::string(ci::kContentIndexKey) + "\\Catalogs\\" + kCatalog + "\\Properties";
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    // Property 13 is registered with a different type string from the rest; it is the one the mail
    // test compares with a byte count.
    for (int id : {6, 9, 10, 11, 13}) {
      const char* type = id == 13 ? "19,4,1,1" : "31,4,1,1";
      const std::string name = std::string(kLumoraSet) + " " + std::to_string(id);
      // The size of a REG_SZ value includes the terminating zero, hence the + 1.
      RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(type), DWORD(strlen(type) + 1));
    }
    RegCloseKey(key);
  }

  static void writeFixtures() {
    // The stub's own text lacks the word searched for later, so a hit on "lighthouse" must come
    // from the fetched message.
    filterstest::writeFile(docs_ + "/item.qzm", "stub");
    int error = 0;
    zip_t* z = zip_open((docs_ + "/bundle.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    static const char member[] = "quokka habitat survey";
    // libzip reads the buffer as late as zip_close and, with the last argument 0, does not free
    // it. The static array stays valid that long; sizeof less one leaves out the terminating zero,
    // giving 21 bytes.
    zip_file_add(z, "survey.txt", zip_source_buffer(z, member, sizeof member - 1, 0), 0);
    zip_close(z);
    // The explicit length keeps the leading zero, the ID3 encoding byte, which would otherwise end
    // the literal at once.
    std::string tag = std::string("\0Marimba", 8);
    // A frame is id, four size bytes, two flag bytes and data: 4 + 4 + 2 + 8 = 18 bytes here.
    std::string frame = std::string("TIT2") + std::string("\0\0\0", 3) + char(tag.size()) + std::string(2, '\0') + tag;
    // Nine literal bytes and the frame size, 18, make the ten-byte tag header. One size byte is
    // enough while the frame stays below 128 bytes.
    filterstest::writeFile(docs_ + "/song.mp3", std::string("ID3\x03\x00\x00\x00\x00\x00", 9) +
                                                    char(frame.size()) + frame + std::string(64, '\x55'));
    filterstest::writeFile(docs_ + "/saved.qzs",
                           "<stream><id guid=\"G\" name=\"Wombat watch\" description=\"nightly\"/></stream>");
    filterstest::writeFile(docs_ + "/news.qzitem",
                           "<item><feed-name>Coast News</feed-name><feed-url>http://c.example/</feed-url>"
                           "<title>Pelican count</title><description>record numbers</description></item>");
    filterstest::writeFile(docs_ + "/page.qzhttp", "<html><body>narwhal sighting</body></html>");
  }

  static std::string property(const std::string& name, int id) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(ci::config::databasePath(location_).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    std::string col, value = "<none>";
    sqlite3_prepare_v2(db, "SELECT col FROM properties WHERE propset = ? AND propid = ?", -1, &st, nullptr);
    const std::string braced = std::string("{") + kLumoraSet + "}";
    sqlite3_bind_text(st, 1, braced.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 2, id);
    if (sqlite3_step(st) == SQLITE_ROW) col = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    if (!col.empty()) {
      // A column name can't be a bound parameter, so it is joined into the SQL; the path is bound.
      sqlite3_prepare_v2(db, ("SELECT " + col + " FROM documents WHERE path = ?").c_str(), -1, &st, nullptr);
      const std::string path = docs_ + "/" + name;
      sqlite3_bind_text(st, 1, path.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
        value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return value;
  }

  // Returns full paths as a set, so a test can demand exactly the expected files without depending
  // on the order of the rows.
  static std::set<std::string> match(const std::string& words) {
    std::set<std::string> out;
    sqlite3* db = nullptr;
    sqlite3_open_v2(ci::config::databasePath(location_).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT path FROM documents WHERE docid IN (SELECT rowid FROM content WHERE content MATCH ?)",
                       -1, &st, nullptr);
    sqlite3_bind_text(st, 1, words.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    // The statement must be finalized first: sqlite3_close refuses to close a connection that
    // still has one.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "---- filter logs:\n" << filterstest::filterLogs() << "----\n";
  }

  static inline std::unique_ptr<fetchtest::FetchServer> server_;
  static inline std::string docs_, location_;
};

TEST_F(OwnTypesIndexing, MailStubGetsTheFetchedMessage) {
  EXPECT_EQ(match("lighthouse"), std::set<std::string>{docs_ + "/item.qzm"});
  EXPECT_EQ(property("item.qzm", 9), "1");
  EXPECT_EQ(property("item.qzm", 10), "plan.pdf");
  // The size is that of the fetched message, not the four bytes of the stub.
  EXPECT_EQ(property("item.qzm", 13), std::to_string(sizeof kMessage - 1));
  // Nothing fetched stays behind once the filter is done.
  size_t left = 0;
  // startItemServices is called again here just for the repository path it returns.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(easydrive::startItemServices() + "/temp"))
    ++left;
  EXPECT_EQ(left, 0u);
}

TEST_F(OwnTypesIndexing, EachOwnTypeIsSearchable) {
  struct Row {
    const char* word;
    const char* file;
  } rows[] = {{"quokka", "bundle.zip"}, {"survey", "bundle.zip"}, {"marimba", "song.mp3"},
              {"wombat", "saved.qzs"},  {"pelican", "news.qzitem"}, {"narwhal", "page.qzhttp"}};
  // The words are lower case while some fixtures write "Marimba" or "Wombat", so the search has to
  // ignore case. Comparing whole sets also fails if a word turns up in a second file.
  for (const Row& r : rows) EXPECT_EQ(match(r.word), std::set<std::string>{docs_ + "/" + r.file}) << r.word;
  EXPECT_NE(property("bundle.zip", 6).find("Files: 1"), std::string::npos) << property("bundle.zip", 6);
}

}  // namespace
