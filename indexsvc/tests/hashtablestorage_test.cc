// The hashtable storage file: its layout, its records and its failures.
#include "indexsvc/hashtablestorage.h"

#include "hashtable_support.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

namespace {

// Keys and values here are the raw bytes of the text, one per character, and not the UTF-16 of the
// hashtable front. The lengths expected below are therefore plain character counts.
CHashtableKey key(const std::string& text) { return CHashtableKey(bytesOf(text)); }
CHashtableValue value(const std::string& text) { return CHashtableValue(bytesOf(text)); }
std::string text(const CHashtableBlob& blob) { return std::string(blob.bytes().begin(), blob.bytes().end()); }

class HashtableStorage : public HashtableFolder {
 protected:
  std::unique_ptr<CCompoundHashtableStorage> openNew(int buckets, int mode = 0) {
    // The check below is an EXPECT because a gtest ASSERT returns without a value and cannot be
    // used in a function that returns one. A failed open therefore still hands back the storage,
    // closed.
    auto storage = std::make_unique<CCompoundHashtableStorage>();
    EXPECT_TRUE(storage->open(path(), buckets, mode));
    return storage;
  }
  std::set<std::string> allKeys(CCompoundHashtableStorage& storage) {
    // The walk belongs to the caller. Collecting into a set hides a key that comes twice, so a
    // test for duplicates has to count for itself.
    std::unique_ptr<CHashtableKeyIterator> walk(storage.keyIterator());
    std::set<std::string> out;
    while (walk->hasNext()) out.insert(text(walk->next()));
    return out;
  }
};

TEST_F(HashtableStorage, NewFileHasItsHeaderBucketsAndValues) {
  auto storage = openNew(503);
  EXPECT_EQ(storage->getBucketCount(), 503);
  const auto header = stream(path(), "hashtable.hdr");
  ASSERT_TRUE(header);
  ASSERT_EQ(header->size(), 40u);
  EXPECT_EQ(Bytes(header->begin(), header->begin() + 8), (Bytes{'q', 0, 'o', 0, 'r', 0, 'h', 0}));
  // After the eight-byte mark come eight longs; those at offsets 16 and 36 equal the bucket count
  // and the other six are zero.
  for (size_t at = 8; at < 40; at += 4) {
    const uint32_t expected = at == 16 || at == 36 ? 503 : 0;
    EXPECT_EQ(longAt(*header, at), expected) << "offset " << at;
  }
  const auto buckets = names(path(), "buckets");
  ASSERT_EQ(buckets.size(), 503u);
  // Compared as sets, so the order in which the storage lists its buckets does not matter.
  std::set<std::string> expected;
  for (int i = 0; i < 503; ++i) expected.insert("bucket_" + std::to_string(i));
  EXPECT_EQ(std::set<std::string>(buckets.begin(), buckets.end()), expected);
  // The first, a middle and the last bucket stand for the rest: an unused bucket holds only its
  // counter, at zero.
  for (const char* bucket : {"bucket_0", "bucket_250", "bucket_502"}) {
    EXPECT_EQ(names(path(), std::string("buckets/") + bucket), std::vector<std::string>{"bucket.hdr"});
    EXPECT_EQ(stream(path(), std::string("buckets/") + bucket + "/bucket.hdr"), (Bytes{0, 0, 0, 0}));
  }
  EXPECT_EQ(names(path(), "values"), std::vector<std::string>{"values.hdr"});
  EXPECT_EQ(stream(path(), "values/values.hdr"), (Bytes{0, 0, 0, 0}));
}

TEST_F(HashtableStorage, KeysOfOneBucketChain) {
  auto storage = openNew(503);
  // 5 and 508 both land in bucket 5.
  storage->putEntry(5, key("first"), value("x"));
  storage->putEntry(508, key("second"), value("yy"));
  storage->commit();
  // Key streams are numbered within their bucket and value streams over the whole file. Both
  // counters hold the next free number, so after two puts each of them is 2.
  EXPECT_EQ(names(path(), "buckets/bucket_5"),
            (std::vector<std::string>{"bucket.hdr", "k0.key", "k1.key"}));
  EXPECT_EQ(stream(path(), "buckets/bucket_5/bucket.hdr"), (Bytes{2, 0, 0, 0}));
  EXPECT_EQ(names(path(), "values"), (std::vector<std::string>{"v0.val", "v1.val", "values.hdr"}));
  EXPECT_EQ(stream(path(), "values/values.hdr"), (Bytes{2, 0, 0, 0}));
  // The record: hash, key length, value number, value length, key.
  Bytes record{0xFC, 1, 0, 0, 6, 0, 1, 0, 0, 0, 2, 0};  // 508 = 0x1FC
  for (char c : std::string("second")) record.push_back(BYTE(c));
  EXPECT_EQ(stream(path(), "buckets/bucket_5/k1.key"), record);
  EXPECT_EQ(stream(path(), "values/v1.val"), bytesOf("yy"));
  EXPECT_EQ(text(storage->getEntry(5, key("first"))), "x");
  EXPECT_EQ(text(storage->getEntry(508, key("second"))), "yy");

  // With one bucket every key shares it; removing one leaves the others.
  storage.reset();
  // The old file can go only after the reset above has closed it; openNew then starts from an
  // empty table.
  std::filesystem::remove(path());
  storage = openNew(1);
  for (int i = 0; i < 12; ++i)
    storage->putEntry(DWORD(i * 7919), key("key" + std::to_string(i)), value("value" + std::to_string(i)));
  // Any hash modulo 1 is 0, so the twelve keys share bucket 0 and only a comparison of the keys
  // tells them apart.
  EXPECT_TRUE(storage->removeEntry(5 * 7919, key("key5")));
  for (int i = 0; i < 12; ++i) {
    const std::string expected = i == 5 ? "key not found" : "no exception";
    // For the removed key getEntry throws before the inner comparison runs, so failureOf returns
    // "key not found"; for the others it returns "no exception" and the inner check compares the
    // value.
    EXPECT_EQ(failureOf([&] {
                EXPECT_EQ(text(storage->getEntry(DWORD(i * 7919), key("key" + std::to_string(i)))),
                          "value" + std::to_string(i));
              }),
              expected)
        << i;
  }
  storage->commit();
  EXPECT_EQ(names(path(), "buckets/bucket_0").size(), 12u) << "bucket.hdr and eleven keys";
}

TEST_F(HashtableStorage, ReplacingAValueKeepsItsNumbers) {
  auto storage = openNew(503);
  storage->putEntry(9, key("k"), value("ab"));
  storage->commit();
  // Kept as the reference: a replacement of equal length must leave this record the same byte for
  // byte.
  const auto before = stream(path(), "buckets/bucket_9/k0.key");
  ASSERT_TRUE(before);

  // The same length: only the value stream changes.
  storage->putEntry(9, key("k"), value("cd"));
  storage->commit();
  EXPECT_EQ(stream(path(), "buckets/bucket_9/k0.key"), before);
  EXPECT_EQ(stream(path(), "values/v0.val"), bytesOf("cd"));

  // Another length: the record carries it; the numbers stay.
  storage->putEntry(9, key("k"), value("longer"));
  storage->commit();
  const auto after = stream(path(), "buckets/bucket_9/k0.key");
  ASSERT_TRUE(after);
  // Byte 10 starts the value's length, now 6 for "longer". The long at offset 6 is the value's
  // number, still 0, so the record goes on pointing at v0.val.
  EXPECT_EQ(after->at(10), 6);
  EXPECT_EQ(longAt(*after, 6), 0u);
  EXPECT_EQ(names(path(), "buckets/bucket_9"), (std::vector<std::string>{"bucket.hdr", "k0.key"}));
  EXPECT_EQ(names(path(), "values"), (std::vector<std::string>{"v0.val", "values.hdr"}));
  EXPECT_EQ(text(storage->getEntry(9, key("k"))), "longer");

  // An empty value is stored as an empty stream.
  storage->putEntry(9, key("k"), CHashtableValue());
  // Read without a commit: the storage sees its own pending changes.
  EXPECT_EQ(storage->getEntry(9, key("k")).size(), 0);
}

TEST_F(HashtableStorage, RemovedKeysComeBackWithNewNumbers) {
  auto storage = openNew(503);
  storage->putEntry(3, key("k"), value("v"));
  EXPECT_TRUE(storage->removeEntry(3, key("k")));
  // Removing an absent key is no error; the result false tells it from a removal that took place.
  EXPECT_FALSE(storage->removeEntry(3, key("k")));
  EXPECT_EQ(failureOf([&] { storage->getEntry(3, key("k")); }), "key not found");
  storage->commit();
  EXPECT_EQ(names(path(), "buckets/bucket_3"), std::vector<std::string>{"bucket.hdr"});
  EXPECT_EQ(names(path(), "values"), std::vector<std::string>{"values.hdr"});
  // Removal does not turn the counters back. The first put spent number 0 in the bucket and in the
  // values, so this one becomes k1.key and v1.val.
  storage->putEntry(3, key("k"), value("again"));
  storage->commit();
  EXPECT_EQ(names(path(), "buckets/bucket_3"), (std::vector<std::string>{"bucket.hdr", "k1.key"}));
  EXPECT_EQ(names(path(), "values"), (std::vector<std::string>{"v1.val", "values.hdr"}));
}

TEST_F(HashtableStorage, AnEmptyKeyLivesInBucketZero) {
  auto storage = openNew(503);
  EXPECT_EQ(hashtableKeyHash(nullptr, 0), 0u);
  storage->putEntry(0, CHashtableKey(), value("nothing"));
  storage->commit();
  // An empty key leaves just the twelve fixed bytes of the record. Hash, key length and value
  // number are all 0, and the 7 is the length of "nothing".
  EXPECT_EQ(stream(path(), "buckets/bucket_0/k0.key"), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0}));
  EXPECT_EQ(text(storage->getEntry(0, CHashtableKey())), "nothing");
}

TEST_F(HashtableStorage, IteratorsWalkEverythingOnce) {
  auto storage = openNew(7);
  // Hashes 0 to 19 over 7 buckets put three keys in each of buckets 0 to 5 and two in bucket 6, so
  // the walk has to cross chains as well as buckets.
  for (int i = 0; i < 20; ++i)
    storage->putEntry(DWORD(i), key("k" + std::to_string(i)), value("v" + std::to_string(i)));
  std::unique_ptr<CHashtableKeyIterator> keys(storage->keyIterator());
  std::multiset<std::string> seen;
  while (keys->hasNext()) seen.insert(text(keys->next()));
  // The multiset counts what the walk returned and the set counts distinct keys; only when both
  // are 20 was nothing missed or repeated.
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 20u);
  EXPECT_FALSE(keys->hasNext());
  // Hash 100 lands in bucket 2, which the walk has already passed. The new key shows up only after
  // reset(), which makes 21.
  storage->putEntry(100, key("late"), value("x"));
  EXPECT_FALSE(keys->hasNext()) << "a finished walk stays finished";
  keys->reset();
  size_t again = 0;
  while (keys->hasNext()) {
    keys->next();
    ++again;
  }
  EXPECT_EQ(again, 21u);

  std::unique_ptr<CHashtableValueIterator> values(storage->valueIterator());
  std::set<std::string> contents;
  while (values->hasNext()) contents.insert(text(values->next()));
  EXPECT_EQ(contents.size(), 21u);
  EXPECT_TRUE(contents.count("v7"));
  EXPECT_FALSE(values->hasNext());

  // The base class stands for an empty walk: next() past the end returns an empty key and does not
  // throw.
  CHashtableKeyIterator base;
  EXPECT_FALSE(base.hasNext());
  EXPECT_EQ(base.next().size(), 0);
}

TEST_F(HashtableStorage, RecordsSurviveAReopen) {
  {
    auto storage = openNew(503);
    storage->putEntry(1, key("a"), value("alpha"));
    // 504 modulo 503 is 1, so this key shares bucket 1 with "a".
    storage->putEntry(504, key("b"), value("beta"));
    // close() commits what is pending, so no commit is called before it.
    EXPECT_TRUE(storage->close());
    EXPECT_FALSE(storage->isOpen());
  }
  {
    // Uncommitted changes die with the object.
    CCompoundHashtableStorage storage;
    // The 11 must not be used for an existing file: hash 504 modulo 11 is 9, and "b" would be
    // sought in bucket 9 although it lies in bucket 1.
    ASSERT_TRUE(storage.open(path(), 11, 1));
    EXPECT_EQ(storage.getBucketCount(), 503) << "the file's count wins";
    storage.putEntry(2, key("lost"), value("x"));
  }
  CCompoundHashtableStorage storage;
  ASSERT_TRUE(storage.open(path(), 0, 2));
  EXPECT_EQ(text(storage.getEntry(1, key("a"))), "alpha");
  EXPECT_EQ(text(storage.getEntry(504, key("b"))), "beta");
  EXPECT_EQ(failureOf([&] { storage.getEntry(2, key("lost")); }), "key not found");
  // Numbers go on from the file's counters.
  storage.putEntry(1, key("c"), value("gamma"));
  storage.commit();
  // Bucket 1 held k0 and k1 after the first block, so "c" becomes k2. Its value becomes v2, the
  // number the uncommitted put would have taken.
  EXPECT_EQ(names(path(), "buckets/bucket_1"),
            (std::vector<std::string>{"bucket.hdr", "k0.key", "k1.key", "k2.key"}));
  EXPECT_TRUE(stream(path(), "values/v2.val")) << "the lost put spent no number of the file";
}

TEST_F(HashtableStorage, OversizeKeysAndValuesAreRefused) {
  auto storage = openNew(503);
  // The record keeps each length in two bytes, so 65535 is the largest key or value it can
  // describe; one byte more would wrap to a length of 0.
  const std::string longest(65535, 'k');
  storage->putEntry(4, key(longest), value(longest));
  EXPECT_EQ(text(storage->getEntry(4, key(longest))).size(), 65535u);
  const std::string over(65536, 'o');
  EXPECT_EQ(failureOf([&] { storage->putEntry(4, key(over), value("v")); }),
            "storage: Key longer than 65535 bytes|80070057");
  EXPECT_EQ(failureOf([&] { storage->putEntry(4, key("k"), value(over)); }),
            "storage: Value longer than 65535 bytes|80070057");
  // The refusal comes before anything is written, so the key of the refused value does not exist
  // either.
  EXPECT_EQ(failureOf([&] { storage->getEntry(4, key("k")); }), "key not found");
  storage->commit();
  EXPECT_EQ(stream(path(), "values/values.hdr"), (Bytes{1, 0, 0, 0})) << "no number was spent";
}

// A storage whose open failed refuses work instead of dividing by a zero
// bucket count.
TEST_F(HashtableStorage, AFailedOpenLeavesAClosedStorage) {
  // The temporary stream closes the file at the end of this statement, so the text is complete
  // before the open below.
  std::ofstream(path("foreign.stg")) << "some other file";
  {
    // The block releases the new storage at once; held open, it would block the opens at the end
    // of the test.
    IStoragePtr empty;
    ASSERT_EQ(StgCreateStorageEx(path("headerless.stg").c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                 STGFMT_STORAGE, 0, nullptr, nullptr, IID_IStorage,
                                 reinterpret_cast<void**>(&empty)),
              S_OK);
  }
  {
    IStoragePtr root;
    ASSERT_EQ(StgCreateStorageEx(path("zero.stg").c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                 STGFMT_STORAGE, 0, nullptr, nullptr, IID_IStorage,
                                 reinterpret_cast<void**>(&root)),
              S_OK);
    IStreamPtr header;
    ASSERT_EQ(root->CreateStream("hashtable.hdr", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &header), S_OK);
    // A header of the right size but all zeros, with neither the mark nor a bucket count. The
    // storage is opened without STGM_TRANSACTED, so the write needs no commit.
    const Bytes zeros(40, 0);
    ASSERT_EQ(header->Write(zeros.data(), 40, nullptr), S_OK);
  }
  struct Case {
    std::string file;
    int buckets;
    int mode;
  } cases[] = {
      {path("missing/folder.stg"), 503, 1},
      {path("absent.stg"), 503, 2},
      {path("foreign.stg"), 503, 1},
      {path("zero.stg"), 503, 1},
      {path("new.stg"), 0, 0},
      {path("new.stg"), 503, 3},
  };
  // The cases are a folder that does not exist, an absent file in mode 2 (which never creates), a
  // file that is no storage, a zeroed header, a new file with no buckets and a mode that is not
  // known.
  for (const auto& c : cases) {
    CCompoundHashtableStorage storage;
    EXPECT_FALSE(storage.open(c.file, c.buckets, c.mode)) << c.file;
    EXPECT_FALSE(storage.isOpen());
    EXPECT_EQ(storage.getBucketCount(), 0);
    const std::string refused = "storage: Hashtable storage is not open|8000ffff";
    EXPECT_EQ(failureOf([&] { storage.putEntry(1, key("k"), value("v")); }), refused);
    EXPECT_EQ(failureOf([&] { storage.getEntry(1, key("k")); }), refused);
    EXPECT_EQ(failureOf([&] { storage.removeEntry(1, key("k")); }), refused);
    EXPECT_EQ(failureOf([&] { storage.commit(); }), refused);
    EXPECT_EQ(failureOf([&] { delete storage.keyIterator(); }), refused);
    EXPECT_EQ(failureOf([&] { delete storage.valueIterator(); }), refused);
    EXPECT_TRUE(storage.close()) << "nothing to close";
  }
  // 80030003 is STG_E_PATHNOTFOUND, which the missing folder gives. open() itself only returns
  // false, so the cause is found in the log.
  EXPECT_NE(logText().find("*open: _com_error hr: 80030003"), std::string::npos) << logText();
  // A storage file that holds nothing was never created to the end: mode 1
  // creates it now, mode 2 does not.
  CCompoundHashtableStorage storage;
  // Mode 2 goes first: once mode 1 has created the table, the file would no longer be empty and
  // this open would succeed.
  EXPECT_FALSE(storage.open(path("headerless.stg"), 5, 2));
  ASSERT_TRUE(storage.open(path("headerless.stg"), 5, 1));
  EXPECT_EQ(storage.getBucketCount(), 5);
}

TEST_F(HashtableStorage, ASecondOpenerIsRefused) {
  auto first = openNew(17);
  CCompoundHashtableStorage second;
  EXPECT_FALSE(second.open(path(), 17, 1));
  // 80030020 is STG_E_SHAREVIOLATION. The refusal lasts only as long as the first storage is open,
  // as the open after its close shows.
  EXPECT_NE(logText().find("*open: _com_error hr: 80030020"), std::string::npos);
  first->close();
  EXPECT_TRUE(second.open(path(), 17, 1));
}

// A write that fails reaches the caller (the file's counter was damaged, so
// the new key's stream name is taken already).
TEST_F(HashtableStorage, AFailedPutIsReported) {
  {
    auto storage = openNew(1);
    storage->putEntry(0, key("a"), value("1"));
    storage->close();
  }
  damage(path(), [](IStorage* root) {
    IStoragePtr buckets, bucket;
    ASSERT_EQ(root->OpenStorage("buckets", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, &buckets), S_OK);
    ASSERT_EQ(buckets->OpenStorage("bucket_0", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, &bucket), S_OK);
    IStreamPtr counter;
    ASSERT_EQ(bucket->OpenStream("bucket.hdr", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &counter), S_OK);
    // Overwrites the bucket's counter, which was 1 after one put, with 0. The next new key then
    // asks for k0.key, which "a" already has.
    const BYTE zero[4] = {};
    ASSERT_EQ(counter->Write(zero, 4, nullptr), S_OK);
  });
  CCompoundHashtableStorage storage;
  ASSERT_TRUE(storage.open(path(), 1, 2));
  // The caller gets a general message but the original code, 80030050 (STG_E_FILEALREADYEXISTS);
  // the log keeps the same code.
  EXPECT_EQ(failureOf([&] { storage.putEntry(0, key("b"), value("2")); }),
            "storage: Cannot put entry|80030050");
  EXPECT_NE(logText().find("*putEntry: _com_error hr: 80030050"), std::string::npos);
  EXPECT_EQ(text(storage.getEntry(0, key("a"))), "1");
}

TEST_F(HashtableStorage, AFailedCommitIsReported) {
  // Runs in the child process of EXPECT_EXIT, so the file size limit and the ignored signal do not
  // touch the other tests. Exit status 2 means the open failed, 1 that the commit ended in some
  // other way and 0 the expected failure.
  auto commitUnderLimit = [&] {
    CCompoundHashtableStorage storage;
    if (!storage.open(path(), 3, 0)) _exit(2);
    // Pending in the transaction; the commit has to write them.
    for (int i = 0; i < 3; ++i)
      storage.putEntry(DWORD(i), key("k" + std::to_string(i)), value(std::string(20000, 'v')));
    // By default SIGXFSZ ends the process when a write passes the limit; ignored, it lets the
    // write fail with an error that commit() can report.
    signal(SIGXFSZ, SIG_IGN);
    // Set only after the open and the puts, so that the commit is what meets it: three values of
    // 20000 bytes cannot fit into 8192.
    struct rlimit limit {8192, 8192};
    setrlimit(RLIMIT_FSIZE, &limit);
    const std::string failure = failureOf([&] { storage.commit(); });
    // Both a write fault and a full medium are accepted, as either may describe the failed write.
    // _exit skips the destructors, so nothing after the commit can change the result.
    _exit(failure == "storage: Cannot commit hashtable storage|8003001d" ||
                  failure == "storage: Cannot commit hashtable storage|80030070"
              ? 0
              : 1);
  };
  EXPECT_EXIT(commitUnderLimit(), ::testing::ExitedWithCode(0), "");
}

TEST_F(HashtableStorage, AKeyWhoseValueIsGoneCanBeRemoved) {
  {
    auto storage = openNew(503);
    storage->putEntry(8, key("k"), value("v"));
    storage->close();
  }
  damage(path(), [](IStorage* root) {
    IStoragePtr values;
    ASSERT_EQ(root->OpenStorage("values", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, &values), S_OK);
    // Only the value's stream goes; the key's record stays and still points at number 0.
    ASSERT_EQ(values->DestroyElement("v0.val"), S_OK);
  });
  CCompoundHashtableStorage storage;
  ASSERT_TRUE(storage.open(path(), 503, 1));
  // The key is there but its value is not, and the two failures stay distinct. The removal below
  // has to work all the same, or such a key could never be cleared.
  EXPECT_EQ(failureOf([&] { storage.getEntry(8, key("k")); }), "value not found");
  EXPECT_TRUE(storage.removeEntry(8, key("k")));
  EXPECT_EQ(failureOf([&] { storage.getEntry(8, key("k")); }), "key not found");
  // A value stream shorter than its record is damage, not a short value.
  storage.putEntry(8, key("k"), value("four"));
  // Stores the pending removal and put, and frees the file for damage(), which opens it
  // exclusively.
  storage.close();
  damage(path(), [](IStorage* root) {
    IStoragePtr values;
    ASSERT_EQ(root->OpenStorage("values", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, &values), S_OK);
    IStreamPtr v;
    // The new value is v1.val because number 0 was spent on the first put. Cut to 2 of its 4
    // bytes, it no longer fills the length in its record.
    ASSERT_EQ(values->OpenStream("v1.val", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &v), S_OK);
    ULARGE_INTEGER size{};
    size.QuadPart = 2;
    ASSERT_EQ(v->SetSize(size), S_OK);
  });
  ASSERT_TRUE(storage.open(path(), 503, 1));
  EXPECT_EQ(failureOf([&] { storage.getEntry(8, key("k")); }), "storage: |8003001e");
}

// Readers share the storage with a writer: every read sees a whole record.
TEST_F(HashtableStorage, ReadersAndWritersShareOneStorage) {
  // A single bucket makes the writer and both readers meet in the same chain.
  auto storage = openNew(1);
  // Stored before the threads start and never removed, so a reader that misses this key has found
  // an error.
  storage->putEntry(0, key("stable"), value("s"));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (int i = 0; i < 150; ++i) {
      // An exception that leaves a thread's function ends the program, so each thread catches its
      // own and counts it.
      try {
        const std::string churn = "churn" + std::to_string(i % 5);
        storage->putEntry(0, key(churn), value(std::string(size_t(1 + i % 7), 'c')));
        storage->putEntry(0, key("stable"), value(std::string(size_t(1 + i % 3), 's')));
        // Odd rounds remove the key they have just put, so the chain grows and shrinks while the
        // readers walk it.
        if (i % 2) storage->removeEntry(0, key(churn));
      } catch (...) {
        ++failures;
      }
    }
    // Set even when puts have failed, because the readers loop until they see it.
    done = true;
  });
  auto reader = [&] {
    while (!done) {
      try {
        const std::string got = text(storage->getEntry(0, key("stable")));
        // The writer stores one to three letters s, so an empty, longer or mixed value would be a
        // half-written record.
        if (got.empty() || got.size() > 3 || got.find_first_not_of('s') != std::string::npos) ++failures;
        if (!allKeys(*storage).count("stable")) ++failures;
      } catch (...) {
        ++failures;
      }
    }
  };
  std::thread first(reader), second(reader);
  // The writer is joined first, as its flag is what lets the readers finish.
  writer.join();
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
