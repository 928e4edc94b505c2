// The hashtable front: text keys and values, the key hash, open and close.
#include "indexsvc/hashtable.h"

#include "hashtable_support.h"

#include <algorithm>
#include <memory>

namespace {

class Hashtable : public HashtableFolder {};

TEST_F(Hashtable, TextTravelsAsUtf16) {
  CHashtable table(path(), 0, 503);
  ASSERT_TRUE(table.isOpen());
  const std::string key = "abcdefgh";
  table.put(key, std::string("value"));
  EXPECT_EQ(table.get(key), "value");
  // stream() opens the file on its own and would not see the put before it is committed.
  table.commit();
  const DWORD hash = hashtableKeyHash(CHashtable::keyFromText(key).data(), 16);
  const std::string bucket = "buckets/bucket_" + std::to_string(hash % 503);
  const auto record = stream(path(), bucket + "/k0.key");
  ASSERT_TRUE(record);
  ASSERT_EQ(record->size(), 12u + 16u) << "eight characters are sixteen bytes";
  EXPECT_EQ(longAt(*record, 0), hash);
  // Byte 4 starts the key's length and byte 10 the value's, both counted in bytes: 8 characters
  // give 16, and 5 give 10.
  EXPECT_EQ((*record)[4], 16);
  EXPECT_EQ((*record)[10], 10) << "the value's five characters";
  EXPECT_EQ(Bytes(record->begin() + 12, record->begin() + 16), (Bytes{'a', 0, 'b', 0}));
  EXPECT_EQ(stream(path(), "values/v0.val"), (Bytes{'v', 0, 'a', 0, 'l', 0, 'u', 0, 'e', 0}));

  // Characters beyond ASCII, and beyond the basic plane (a surrogate pair).
  const std::string wide = "Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80";
  // The literal above is split before the letter e because a hex escape would otherwise take that
  // letter as one more digit.
  table.put(wide, wide);
  EXPECT_EQ(table.get(wide), wide);
  EXPECT_EQ(CHashtable::keyFromText(wide).size(), 2 * (6 + 2)) << "six characters and a pair";
  EXPECT_EQ(CHashtable::keyFromText("").size(), 0);
  EXPECT_EQ(CHashtable::keyFromText("").data(), nullptr);
  EXPECT_EQ(CHashtable::textFromBlob(CHashtableValue()), "");
  // An odd last byte is no character.
  EXPECT_EQ(CHashtable::textFromBlob(CHashtableValue(Bytes{'A', 0, 'B'})), "A");
}

TEST_F(Hashtable, KeyHash) {
  // Each byte is folded in as h * 113 + byte, starting from h = 0: the key {1, 2, 3} gives 1, then
  // 115, then 12998.
  struct Case {
    Bytes key;
    DWORD expected;
  } cases[] = {
      {{}, 0},
      {{1}, 1},
      {{1, 2}, 113 + 2},
      {{'a', 0}, 97 * 113},
      {{1, 2, 3}, (1 * 113 + 2) * 113 + 3},
  };
  for (const auto& c : cases) EXPECT_EQ(hashtableKeyHash(c.key.data(), c.key.size()), c.expected);
  // Long keys wrap in 32 bits and keep the low 27.
  const Bytes longKey(1000, 0xFF);
  // The 64-bit h cannot overflow, since it is cut to 32 bits after each step. Cutting to 27 bits
  // once at the end is enough, because the low bits of a product or sum depend only on the low
  // bits of its operands.
  uint64_t h = 0;
  for (BYTE b : longKey) h = (h * 113 + b) & 0xFFFFFFFFu;
  EXPECT_EQ(hashtableKeyHash(longKey.data(), longKey.size()), DWORD(h & 0x7FFFFFF));
  EXPECT_LT(hashtableKeyHash(longKey.data(), longKey.size()), 1u << 27);
}

TEST_F(Hashtable, KeysAreFoundAfterAReopen) {
  {
    // The block ends this table's hold on the file before the next table opens it; a second opener
    // would be refused.
    CHashtable table(path(), 1, 503);
    table.put("document-1", std::string("one"));
    table.put("document-2", std::string("two"));
    EXPECT_EQ(table.get("document-1"), "one");
    EXPECT_EQ(table.get("document-2"), "two");
    EXPECT_EQ(failureOf([&] { table.get("document-3"); }), "key not found");
    EXPECT_TRUE(table.remove("document-2"));
    EXPECT_FALSE(table.remove("document-2"));
    // Blobs and text meet in the same bytes, so the value {'x', 0} reads back below as the text
    // "x".
    table.put(CHashtable::keyFromText("blob"), CHashtableValue(Bytes{'x', 0}));
    table.close();
    EXPECT_FALSE(table.isOpen());
    ASSERT_TRUE(table.open(path(), 1, 503));
    EXPECT_EQ(table.get("document-1"), "one");
  }
  // The file keeps the 503 buckets it was created with although 7 are asked for. Taking the hash
  // modulo 7 could look for a key in the wrong bucket.
  CHashtable table(path(), 1, 7);
  EXPECT_EQ(table.get("document-1"), "one");
  EXPECT_EQ(table.get("blob"), "x");
  EXPECT_EQ(failureOf([&] { table.get("document-2"); }), "key not found");
  // The iterator belongs to the caller, who has to delete it.
  std::unique_ptr<CHashtableKeyIterator> keys(table.keys());
  std::vector<std::string> found;
  while (keys->hasNext()) found.push_back(CHashtable::textFromBlob(keys->next()));
  // Sorted so that the test does not depend on the order of the walk.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"blob", "document-1"}));
}

TEST_F(Hashtable, AClosedFrontRefusesWork) {
  // The constructor does not throw when the open fails; isOpen() tells the caller.
  CHashtable table(path("no/such/folder.stg"), 1, 503);
  EXPECT_FALSE(table.isOpen());
  const std::string refused = "storage: Hashtable is not open|8000ffff";
  EXPECT_EQ(failureOf([&] { table.put("k", std::string("v")); }), refused);
  EXPECT_EQ(failureOf([&] { table.get("k"); }), refused) << "not open is no absent key";
  EXPECT_EQ(failureOf([&] { table.remove("k"); }), refused);
  EXPECT_EQ(failureOf([&] { table.commit(); }), refused);
  // The delete frees the iterator in case the call returns one instead of throwing.
  EXPECT_EQ(failureOf([&] { delete table.keys(); }), refused);
  EXPECT_EQ(failureOf([&] { delete table.values(); }), refused);
  EXPECT_EQ(failureOf([&] { table.close(); }), "no exception");
  EXPECT_EQ(failureOf([&] { table.clear(); }), "no exception");

  // Cleared, an open front is closed too; open brings it back.
  ASSERT_TRUE(table.open(path(), 1, 5));
  table.put("k", std::string("v"));
  table.clear();
  EXPECT_EQ(failureOf([&] { table.get("k"); }), refused);
  ASSERT_TRUE(table.open(path(), 1, 5));
  EXPECT_EQ(table.get("k"), "v") << "clear committed before closing";
}

// A file that fails while reading is reported as such, never as an absent
// key.
TEST_F(Hashtable, ADamagedValueIsNoAbsentKey) {
  {
    // No commit is called here: leaving the block has to store the put, because damage() expects
    // v0.val in the file.
    CHashtable table(path(), 0, 1);
    table.put("k", std::string("value"));
  }
  damage(path(), [](IStorage* root) {
    IStoragePtr values;
    ASSERT_EQ(root->OpenStorage("values", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, &values), S_OK);
    IStreamPtr v;
    ASSERT_EQ(values->OpenStream("v0.val", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &v), S_OK);
    ULARGE_INTEGER size{};
    // The record still gives 10 bytes for the value, so a stream of 1 byte makes the read come up
    // short, reported as 8003001e (STG_E_READFAULT).
    size.QuadPart = 1;
    ASSERT_EQ(v->SetSize(size), S_OK);
  });
  CHashtable table(path(), 1, 1);
  EXPECT_EQ(failureOf([&] { table.get("k"); }), "storage: |8003001e");
}

}  // namespace
