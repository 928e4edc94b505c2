// The hashtable document store.
#include "indexsvc/lumorastorage.h"

#include "hashtable_support.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

// A store that finds its file the simple way, and counts its inserts.
class TestStore : public CLumoraStorage {
 public:
  int inserts = 0;
  void open(const std::string& path) override { openHashtable(path, 7); }
  void insertDocument(CLumoraDocument& document) override {
    ++inserts;
    CLumoraStorage::insertDocument(document);
  }
};

CLumoraDocument record(const std::string& key, const std::string& title = "title") {
  CLumoraDocument document(key);
  document.setProperty("title", title);
  return document;
}

class LumoraStorage : public HashtableFolder {
 protected:
  void SetUp() override {
    HashtableFolder::SetUp();
    store_.open(path());
  }
  void TearDown() override {
    store_.stop();
    HashtableFolder::TearDown();
  }
  TestStore store_;
};

TEST_F(LumoraStorage, InsertGivesAnIdOnce) {
  CLumoraDocument document = record("/docs/a.txt");
  store_.insertDocument(document);
  const std::string id = document.getId();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(store_.getDocument("/docs/a.txt").getId(), id);
  store_.insertDocument(document);
  EXPECT_EQ(document.getId(), id);
  EXPECT_EQ(store_.getDocument("/docs/a.txt").getId(), id);
}

TEST_F(LumoraStorage, OneRecordPerKey) {
  CLumoraDocument first = record("k", "first");
  CLumoraDocument second = record("k", "second");
  store_.insertDocument(first);
  store_.insertDocument(second);
  EXPECT_EQ(store_.getDocument("k").getProperty("title"), "second");
  EXPECT_EQ(store_.getKeys(), std::vector<std::string>{"k"});

  // Update runs the store's own insert.
  CLumoraDocument third = record("k", "third");
  store_.inserts = 0;
  store_.updateDocument(third);
  EXPECT_EQ(store_.inserts, 1);
  EXPECT_EQ(store_.getDocument("k").getProperty("title"), "third");
}

TEST_F(LumoraStorage, AbsentKeys) {
  EXPECT_EQ(failureOf([&] { store_.getDocument("never"); }), "document not found: never");
  EXPECT_FALSE(store_.containsKey("never"));
  EXPECT_EQ(failureOf([&] { store_.removeDocument("never"); }), "no exception");
  CLumoraDocument document = record("there");
  store_.insertDocument(document);
  EXPECT_TRUE(store_.containsKey("there"));
  store_.removeDocument("there");
  EXPECT_FALSE(store_.containsKey("there"));
}

TEST_F(LumoraStorage, DocumentsAsXml) {
  MSXML2::IXMLDOMDocument2Ptr empty = store_.toXML();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->get_documentElement()->get_xml(), "<documents/>");
  for (const char* key : {"a", "b", "c"}) {
    CLumoraDocument document = record(key, std::string("title of ") + key);
    store_.insertDocument(document);
  }
  MSXML2::IXMLDOMDocument2Ptr all = store_.toXML();
  ASSERT_TRUE(all);
  MSXML2::IXMLDOMNodeListPtr documents = all->selectNodes("/documents/document");
  EXPECT_EQ(documents->get_length(), 3);
  EXPECT_TRUE(all->selectSingleNode("/documents/document/properties/property[@name='key' and @value='b']"));
  std::vector<std::string> keys = store_.getKeys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));

  // What a hashtable cannot answer.
  EXPECT_EQ(store_.getDocumentCount(""), 0);
  EXPECT_EQ(store_.getAggregateCounts("catalog-type", "").str(), "<counts/>");
  EXPECT_FALSE(store_.toXML("", 10));
  EXPECT_FALSE(store_.flush());
  EXPECT_EQ(failureOf([&] { store_.getDocument(LONG(1)); }),
            "storage: getDocument(long id) not implemented|80004005");
  EXPECT_EQ(failureOf([&] { store_.start(); }), "storage: Undefined exception|ffffffff");
  CLumoraDocument keyless{_bstr_t("<document><properties/></document>")};
  EXPECT_EQ(failureOf([&] { store_.insertDocument(keyless); }), "storage: Invalid key.|80004005");
}

TEST_F(LumoraStorage, RecordsSurviveAStopAndAReopen) {
  CLumoraDocument document = record("kept", "a title with <markup> & \"quotes\"");
  store_.insertDocument(document);
  store_.stop();
  store_.open(path());
  EXPECT_EQ(store_.getDocument("kept").getProperty("title"), "a title with <markup> & \"quotes\"");
  EXPECT_EQ(store_.getPath(), path());
}

TEST_F(LumoraStorage, OversizeRecordsAreRefused) {
  // 40000 characters of title are more than 65535 bytes of UTF-16.
  CLumoraDocument big = record("big", std::string(40000, 't'));
  EXPECT_EQ(failureOf([&] { store_.insertDocument(big); }),
            "storage: Cannot insert document|80070057");
  EXPECT_FALSE(store_.containsKey("big"));
  CLumoraDocument longKey = record(std::string(33000, 'k'));
  EXPECT_EQ(failureOf([&] { store_.insertDocument(longKey); }),
            "storage: Cannot insert document|80070057");
  CLumoraDocument update = record("big", std::string(40000, 'u'));
  EXPECT_EQ(failureOf([&] { store_.updateDocument(update); }),
            "storage: Cannot insert document|80070057");
}

// A store that is not open says so instead of pretending.
TEST_F(LumoraStorage, AStoreThatIsNotOpenRefusesWork) {
  CLumoraDocument document = record("k");
  auto refusals = [&](TestStore& store) {
    const std::string code = "|8000ffff";
    EXPECT_EQ(failureOf([&] { store.insertDocument(document); }), "storage: Cannot insert document" + code);
    EXPECT_EQ(failureOf([&] { store.removeDocument("k"); }), "storage: Cannot remove document" + code);
    EXPECT_EQ(failureOf([&] { store.getDocument("k"); }), "storage: Cannot get document" + code);
    EXPECT_EQ(failureOf([&] { store.commit(); }), "storage: Error on commit of storage." + code);
    EXPECT_EQ(failureOf([&] { store.clear(); }), "storage: Error on clear of storage." + code);
    EXPECT_EQ(failureOf([&] { store.getKeys(); }), "storage: Cannot get keys" + code);
    EXPECT_FALSE(store.toXML());
  };
  TestStore fresh;
  refusals(fresh);
  store_.insertDocument(document);
  store_.clear();
  refusals(store_);
  store_.stop();
  refusals(store_);
  EXPECT_EQ(failureOf([&] { store_.stop(); }), "no exception");
  TestStore elsewhere;
  EXPECT_EQ(failureOf([&] { elsewhere.open(path("missing/folder.stg")); }),
            "storage: Cannot open hashtable storage|80004005");
  refusals(elsewhere);
  // The file is held by one store at a time.
  EXPECT_EQ(failureOf([&] { store_.open(path()); }), "no exception");
  TestStore second;
  EXPECT_EQ(failureOf([&] { second.open(path()); }), "storage: Cannot open hashtable storage|80004005");
}

TEST_F(LumoraStorage, AFailedWriteIsReported) {
  CLumoraDocument first = record("first");
  store_.insertDocument(first);
  store_.stop();
  // Every bucket's counter goes back to 0, so the next new key's stream
  // name is taken.
  damage(path(), [](IStorage* root) {
    IStoragePtr buckets;
    ASSERT_EQ(root->OpenStorage("buckets", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, &buckets), S_OK);
    for (int i = 0; i < 7; ++i) {
      IStoragePtr bucket;
      ASSERT_EQ(buckets->OpenStorage(("bucket_" + std::to_string(i)).c_str(), nullptr,
                                     STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, &bucket), S_OK);
      IStreamPtr counter;
      ASSERT_EQ(bucket->OpenStream("bucket.hdr", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &counter), S_OK);
      const BYTE zero[4] = {};
      ASSERT_EQ(counter->Write(zero, 4, nullptr), S_OK);
    }
  });
  store_.open(path());
  // Some key shares the first one's bucket.
  bool reported = false;
  for (int i = 0; i < 20 && !reported; ++i) {
    CLumoraDocument other = record("other" + std::to_string(i));
    const std::string failure = failureOf([&] { store_.insertDocument(other); });
    if (failure != "no exception") {
      EXPECT_EQ(failure, "storage: Cannot insert document|80030050");
      EXPECT_FALSE(store_.containsKey(other.getKey()));
      reported = true;
    }
  }
  EXPECT_TRUE(reported);
  EXPECT_EQ(store_.getDocument("first").getKey(), "first");
}

TEST_F(LumoraStorage, ThreadsWorkWhileTheTableIsClearedStoppedAndOpened) {
  std::atomic<bool> working{true};
  // The monitor has no fairness between readers and writers, so on a loaded
  // machine four busy readers could keep a writer out for good: a writer
  // asks the workers to hold back before their next operation, and gets in
  // once the operations in flight have ended.
  std::atomic<bool> writerWaiting{false};
  std::atomic<int> done{0};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&, w] {
      for (int i = 0; working; ++i) {
        while (writerWaiting && working) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::string key = "/w" + std::to_string(w) + "/" + std::to_string(i % 20);
        try {
          CLumoraDocument document = record(key);
          store_.insertDocument(document);
          store_.getDocument(key);
          store_.getKeys();
          ++done;
        } catch (const CLumoraDocumentNotFoundException&) {
        } catch (const CLumoraStorageException& e) {
          // A closed table says so; nothing else may fail.
          if (e.getCode() != E_UNEXPECTED) ++unexpected;
        }
      }
    });
  auto asWriter = [&](auto&& call) {
    writerWaiting = true;
    call();
    writerWaiting = false;
  };
  for (int round = 0; round < 16; ++round) {
    while (done < round * 4) std::this_thread::yield();
    asWriter([&] { store_.clear(); });
    // The workers meet the closed table between these two.
    if (round % 2) asWriter([&] { store_.stop(); });
    std::this_thread::yield();
    asWriter([&] { store_.open(path()); });
  }
  // And they work on after the last opening.
  while (done < 16 * 4) std::this_thread::yield();
  working = false;
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(unexpected, 0);
  EXPECT_GE(done, 16 * 4);
}

}  // namespace
