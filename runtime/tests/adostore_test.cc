// The document store over ADO, on real database files.
#include "runtime/adostore.h"

#include "runtime/files.h"
#include "runtime/logger.h"
#include "store_support.h"
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class AdoStore : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(folder().c_str(), 0700);
    store_.open(file());
  }
  void TearDown() override { store_.stop(); }

  std::string folder() const { return home_.root() / "docs"; }
  std::string file() const { return folder() + "/docs.qzstore"; }

  // The stored XML of a key, read past the store's own record building.
  std::string storedXml(const std::string& key) {
    ADODB::_RecordsetPtr rs = store_.query("select DocumentXML from Documents where DocumentKey = ?", key);
    return _bstr_t(rs->Fields->GetItem("DocumentXML")->GetValue()).str();
  }

  void insertTagged(const std::string& key, int flag, double time, const std::string& catalog) {
    CLumoraDocument document = makeRecord(key);
    document.setProperty("thumbnail-flag", std::to_string(flag));
    document.setProperty("stream-time", std::to_string(time));
    document.setProperty("catalog-type", catalog);
    store_.insertDocument(document);
  }

  ScopedHome home_;
  TaggedStore store_;
};

TEST_F(AdoStore, InsertGivesIdAndLocalIdButStoresOnlyTheId) {
  CLumoraDocument document = makeRecord("/home/u/a.txt");
  store_.insertDocument(document);
  EXPECT_EQ(document.getId().size(), 36u);
  EXPECT_EQ(document.getProperty("local-id"), "1");
  const std::string xml = storedXml("/home/u/a.txt");
  EXPECT_NE(xml.find(document.getId()), std::string::npos);
  EXPECT_EQ(xml.find("local-id"), std::string::npos);

  const CLumoraDocument read = store_.getDocument("/home/u/a.txt");
  EXPECT_EQ(read.getProperty("title"), "title");
  EXPECT_EQ(read.getProperty("local-id"), "1");
  EXPECT_EQ(read.getProperty("CatalogType"), "");  // the columns come back as properties
  EXPECT_EQ(store_.getDocument(LONG(1)).getKey(), "/home/u/a.txt");

  CLumoraDocument second = makeRecord("b");
  store_.insertDocument(second);
  EXPECT_EQ(second.getProperty("local-id"), "2");
}

TEST_F(AdoStore, KeysUpTo255CharactersAreStored) {
  const std::string smiles = [] {
    std::string s;
    for (int i = 0; i < 128; ++i) s += "\xf0\x9f\x98\x80";  // 2 UTF-16 units each
    return s;
  }();
  const std::string accents = [] {
    std::string s;
    for (int i = 0; i < 255; ++i) s += "\xc3\xa9";
    return s;
  }();
  const struct {
    std::string key;
    const char* failure;
  } cases[] = {
      {std::string(255, 'k'), "no exception"},
      {std::string(256, 'k'), "CADOStore::insertDocument: Key too long|80004005"},
      {accents, "no exception"},
      {smiles, "CADOStore::insertDocument: Key too long|80004005"},
      {"", "CADOStore::insertDocument: Empty or missing key|80004005"},
  };
  for (const auto& c : cases) {
    CLumoraDocument document(c.key);
    EXPECT_EQ(storeFailure([&] { store_.insertDocument(document); }), c.failure) << c.key.size();
    if (std::string(c.failure) == "no exception") {
      EXPECT_EQ(store_.getDocument(c.key).getKey(), c.key);
    } else {
      EXPECT_FALSE(!c.key.empty() && store_.containsKey(c.key));
    }
  }
  CLumoraDocument again(std::string(255, 'k'));
  EXPECT_EQ(storeMessage([&] { store_.insertDocument(again); }), "CADOStore::insertDocument: _com_error");
}

TEST_F(AdoStore, MissingRecords) {
  CLumoraDocument missing = makeRecord("nowhere");
  EXPECT_EQ(storeFailure([&] { store_.updateDocument(missing); }), "not found: nowhere");
  EXPECT_EQ(storeFailure([&] { store_.getDocument("nowhere"); }), "not found: nowhere");
  EXPECT_EQ(storeFailure([&] { EXPECT_FALSE(store_.findDocument("nowhere").has_value()); }), "no exception");
  EXPECT_EQ(storeFailure([&] { store_.getDocument(LONG(42)); }), "not found: 42");
  EXPECT_EQ(storeFailure([&] { store_.removeDocument("nowhere"); }), "no exception");
  EXPECT_FALSE(store_.containsKey("nowhere"));

  // A row without XML counts as missing, and is logged.
  const std::string debug = getDefaultLogDirectory();
  ASSERT_TRUE(createDirectories(debug));
  store_.execute("insert into Documents (DocumentKey) values (?)", std::string("bare"));
  EXPECT_EQ(storeFailure([&] { store_.getDocument("bare"); }), "not found: bare");
  EXPECT_EQ(storeFailure([&] { EXPECT_FALSE(store_.findDocument("bare").has_value()); }), "no exception");
  EXPECT_TRUE(store_.containsKey("bare"));
  std::string text;
  for (const std::string& name : listFolder(debug))
    if (name.rfind("ADO", 0) == 0) text += readFile(debug + "/" + name);
  EXPECT_NE(text.find("DocumentXML is null for DocumentKey = bare"), std::string::npos) << text;
}

TEST_F(AdoStore, UpdateReplacesTheRecordAndRemoveDeletesIt) {
  CLumoraDocument document = makeRecord("k", "first");
  store_.insertDocument(document);
  CLumoraDocument changed = makeRecord("k", "second");
  store_.updateDocument(changed);
  EXPECT_EQ(changed.getId().size(), 36u);
  EXPECT_EQ(store_.getDocument("k").getProperty("title"), "second");
  EXPECT_EQ(store_.getDocument("k").getProperty("local-id"), "1");
  ASSERT_TRUE(store_.findDocument("k").has_value());
  EXPECT_EQ(store_.findDocument("k")->getXML(), store_.getDocument("k").getXML());
  store_.removeDocument("k");
  EXPECT_FALSE(store_.containsKey("k"));
  EXPECT_EQ(store_.getDocumentCount(""), 0);
}

TEST_F(AdoStore, ListsAndCounts) {
  for (int i = 0; i < 5; ++i) insertTagged("k" + std::to_string(i), i % 2 + 1, 40000 + i, i < 3 ? "local" : "email");
  EXPECT_EQ(store_.toXML("", 2)->selectNodes("/documents/document")->get_length(), 2);
  EXPECT_EQ(store_.toXML()->selectNodes("/documents/document")->get_length(), 5);
  std::vector<std::string> keys = {"stale"};
  store_.getKeys(keys);
  EXPECT_EQ(keys.size(), 5u);
  EXPECT_EQ(store_.getKeys().size(), 5u);
  store_.clear();
  EXPECT_TRUE(store_.getKeys().empty());
  EXPECT_EQ(store_.toXML()->get_documentElement()->get_xml(), "<documents/>");
}

TEST_F(AdoStore, ConstraintsSelectByTheStoresColumns) {
  insertTagged("a", 2, 40001, "local");
  insertTagged("b", 2, 40003, "email");
  insertTagged("c", 1, 40002, "local");
  insertTagged("d", 2, 40002, "it's \"quoted\"");
  const struct {
    const char* constraint;
    LONG count;
  } cases[] = {
      {"", 4},
      {"WHERE ThumbnailFlag = 2", 3},
      {"where ThumbnailFlag <> 2", 1},
      {"where ThumbnailFlag != 2 or CatalogType = 'email'", 2},
      {"where CatalogType = 'local' and not ThumbnailFlag = 1", 1},
      {"where (CatalogType = 'local' or CatalogType = 'email') and ThumbnailFlag >= 2", 2},
      {"where CatalogType is null", 0},
      {"where CatalogType is not null", 4},
      {"where [CatalogType] like 'loc%'", 2},
      {"where Documents.CatalogType not like 'loc%'", 2},
      {"where CatalogType = 'it''s \"quoted\"'", 1},
      {"where CatalogType = \"it's \"\"quoted\"\"\"", 1},
      {"where DocumentKey = 'a' or DocumentKey = 'x'' or ''1''=''1'", 1},
      {"where LocalId > -1 order by LocalId", 4},
      {"ORDER BY StreamTime DESC", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(store_.getDocumentCount(c.constraint), c.count) << c.constraint;

  MSXML2::IXMLDOMNodeListPtr ordered =
      store_.toXML("WHERE ThumbnailFlag = 2 ORDER BY StreamTime DESC", 0)->selectNodes("/documents/document");
  ASSERT_EQ(ordered->get_length(), 3);
  std::string order;
  for (long i = 0; i < 3; ++i)
    order += ordered->get_item(i)->selectSingleNode("properties/property[@name='key']/@value")->get_text();
  EXPECT_EQ(order, "bda");

  MSXML2::IXMLDOMDocument2Ptr counts = MSXML2::createDOMDocument(true);
  counts->loadXML(store_.getAggregateCounts("CatalogType", "where ThumbnailFlag = 2").str());
  EXPECT_EQ(counts->selectNodes("/counts/count")->get_length(), 3);
  EXPECT_EQ(counts->selectSingleNode("/counts/count[@column='local']/@count")->get_text(), "1");
  counts->loadXML(store_.getAggregateCounts("catalogtype", "").str());
  EXPECT_EQ(counts->selectSingleNode("/counts/count[@column='local']/@count")->get_text(), "2");
}

// Constraints and column names reach the database only as the store's own
// column names and bound values: anything else is refused, and nothing is
// changed.
TEST_F(AdoStore, ConstraintsCannotCarryStatements) {
  for (int i = 0; i < 3; ++i) insertTagged("k" + std::to_string(i), 2, 40000, "local");
  const char* const refused[] = {
      "where 1 = 1",
      "where DocumentKey = 'a' or 1=1",
      "; DELETE FROM Documents",
      "where DocumentKey = 'a'; DELETE FROM Documents",
      "where DocumentKey = 'a' -- comment",
      "where Nope = 1",
      "where Other.DocumentKey = 'a'",
      "where DocumentKey in (select DocumentKey from Documents)",
      "where DocumentKey = (select max(DocumentKey) from Documents)",
      "union select * from Documents",
      "where ThumbnailFlag = 2 union select 1",
      "where [DocumentKey]] = 'a'",
      "where DocumentKey = 'unterminated",
      "where DocumentKey = DocumentXML",
      "where lower(DocumentKey) = 'k1'",
      "order by 1",
      "where ((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((ThumbnailFlag = 2",
  };
  for (const char* constraint : refused) {
    EXPECT_EQ(storeFailure([&] { store_.getDocumentCount(constraint); }),
              "CADOStore::getDocumentCount:: _com_error|80040e14")
        << constraint;
    EXPECT_EQ(storeFailure([&] { store_.toXML(constraint, 0); }), "CADOStore::toXML: _com_error|80040e14")
        << constraint;
    EXPECT_EQ(store_.getAggregateCounts("CatalogType", constraint).str(), "<counts/>") << constraint;
  }
  EXPECT_EQ(store_.getAggregateCounts("CatalogType", "order by CatalogType").str(), "<counts/>");
  const char* const columns[] = {"Nope", "CatalogType) FROM Documents; DELETE FROM Documents --",
                                 "[CatalogType]", "*", ""};
  for (const char* column : columns) EXPECT_EQ(store_.getAggregateCounts(column, "").str(), "<counts/>") << column;
  EXPECT_EQ(store_.getDocumentCount(""), 3);
}

// A statement of several values binds each in order, as its own type; a
// refused one passes the database's error on.
TEST_F(AdoStore, RunBindsEveryValueInOrder) {
  store_.run("insert into Documents (DocumentKey, DocumentXML, ThumbnailFlag, StreamTime, "
             "CatalogType) values (?, ?, ?, ?, ?)",
             {_variant_t("k"), _variant_t("<document><properties/></document>"),
              _variant_t(int32_t(7)), _variant_t(40000.5, VT_DATE), _variant_t("mail")});
  ADODB::_RecordsetPtr rs = store_.query(
      "select ThumbnailFlag, StreamTime, CatalogType from Documents where DocumentKey = ?",
      std::string("k"));
  ASSERT_FALSE(rs->GetEndOfFile());
  EXPECT_EQ(int32_t(_variant_t(rs->Fields->GetItem("ThumbnailFlag")->GetValue())), 7);
  const _variant_t time = rs->Fields->GetItem("StreamTime")->GetValue();
  EXPECT_EQ(time.vt, VT_DATE);
  EXPECT_EQ(time.date, 40000.5);
  EXPECT_EQ(_bstr_t(rs->Fields->GetItem("CatalogType")->GetValue()).str(), "mail");
  try {
    store_.run("insert into Documents (DocumentKey) values (?)", {_variant_t("k")});
    FAIL() << "a duplicate key was stored";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), ADODB::DB_E_INTEGRITYVIOLATION);
  }
  EXPECT_THROW(store_.run("insert into Documents (DocumentKey) values (?)", {}), _com_error);
}

TEST_F(AdoStore, StartStopAndNotConnected) {
  EXPECT_EQ(storeFailure([&] { store_.start(); }), "CADOStore::start: Already started|80004005");
  store_.stop();
  store_.stop();
  CLumoraDocument document = makeRecord("k");
  const struct {
    std::function<void()> call;
    const char* failure;
  } cases[] = {
      {[&] { store_.insertDocument(document); }, "CADOStore::insertDocument: Not connected|80004005"},
      {[&] { store_.updateDocument(document); }, "CADOStore::updateDocument: Not connected|80004005"},
      {[&] { store_.removeDocument("k"); }, "CADOStore::execute: Not connected|80004005"},
      {[&] { store_.clear(); }, "CADOStore::execute: Not connected|80004005"},
      {[&] { store_.getDocument("k"); }, "CADOStore::query: Not connected|80004005"},
      {[&] { store_.getDocumentCount("where x = 1"); }, "CADOStore::query: Not connected|80004005"},
      {[&] { store_.getKeys(); }, "CADOStore::query: Not connected|80004005"},
      {[&] { store_.openTable("Documents"); }, "CADOStore::openTable: Not connected|80004005"},
      {[&] { store_.run("delete from Documents", {}); }, "CADOStore::run: Not connected|80004005"},
  };
  for (const auto& c : cases) EXPECT_EQ(storeFailure(c.call), c.failure);
  store_.start();
  EXPECT_TRUE(store_.flush());
  store_.insertDocument(document);
  EXPECT_TRUE(store_.containsKey("k"));

  TaggedStore pathless;
  EXPECT_EQ(storeFailure([&] { pathless.start(); }), "CADOStore::start: Missing or empty store path|80004005");
  EXPECT_EQ(pathless.getStorePath(), "");
  EXPECT_EQ(store_.getStorePath(), file());
}

TEST_F(AdoStore, TracingWritesEnteringAndLeavingLines) {
  const std::string debug = getDefaultLogDirectory();
  ASSERT_TRUE(createDirectories(debug));
  store_.stop();
  store_.configuration->loadXML("<storage tracing='TRUE'/>");
  store_.start();
  store_.getDocumentCount("");
  std::string text;
  for (const std::string& name : listFolder(debug))
    if (name.rfind("ADO", 0) == 0) text += readFile(debug + "/" + name);
  EXPECT_NE(text.find("entering getDocumentCount\n"), std::string::npos) << text;
  EXPECT_NE(text.find("leaving  getDocumentCount\n"), std::string::npos) << text;
  EXPECT_NE(text.find("leaving  start\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("entering start\n"), std::string::npos) << text;  // tracing was off then
}

// A start whose schema step fails leaves the store stopped, and the next
// start finishes the work instead of answering "Already started".
TEST_F(AdoStore, ARestartRepairsAFailedStart) {
  const std::string path = folder() + "/fresh.qzstore";
  {
    TaggedStore fresh;
    fresh.failSchemaOnce = true;
    EXPECT_EQ(storeFailure([&] { fresh.open(path); }),
              "TaggedStore::extendSchema: failed on purpose|80004005");
    EXPECT_EQ(storeMessage([&] { fresh.getKeys(); }), "CADOStore::query: Not connected");
    fresh.start();
    EXPECT_EQ(fresh.schemaCalls, 2);
    CLumoraDocument document = makeRecord("k");
    document.setProperty("catalog-type", "local");
    fresh.insertDocument(document);
    EXPECT_EQ(document.getProperty("local-id"), "1");
    EXPECT_EQ(fresh.getDocument("k").getProperty("CatalogType"), "local");
    fresh.stop();
  }
  {
    TaggedStore again;
    again.failUpdateStoreOnce = true;
    EXPECT_EQ(storeFailure([&] { again.open(path); }), "CJetADOStore::updateStore: _com_error|80004005");
    EXPECT_EQ(storeMessage([&] { again.getKeys(); }), "CADOStore::query: Not connected");
    again.start();
    EXPECT_EQ(again.updateStoreCalls, 2);
    EXPECT_EQ(again.schemaCalls, 0);
    EXPECT_EQ(again.getDocument("k").getProperty("title"), "title");
    again.stop();
  }
}

TEST_F(AdoStore, ThreadsShareOneStore) {
  constexpr int kThreads = 4;
  constexpr int kEach = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
        try {
          CLumoraDocument document = makeRecord(key, "one");
          store_.insertDocument(document);
          CLumoraDocument changed = makeRecord(key, "two");
          store_.updateDocument(changed);
          if (store_.getDocument(key).getProperty("title") != "two") ++failures;
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(store_.getDocumentCount(""), kThreads * kEach);
}

}  // namespace
