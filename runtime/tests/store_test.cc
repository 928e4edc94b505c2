// The defaults of the document store interface.
#include "runtime/store.h"

#include "runtime/exceptions.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// A store with only the operations every store must supply: records in a
// map, usable once started.
class MinimalStore : public CStore {
 public:
  using CStore::getDocument;
  using CStore::getKeys;
  using CStore::toXML;

  // `emplace` keeps an existing record, so inserting a key twice leaves the first XML in place.
  // `updateDocument` replaces it, or adds the record if the key is new.
  void insertDocument(CLumoraDocument& document) override { records_.emplace(document.getKey(), document.getXML()); }
  void updateDocument(CLumoraDocument& document) override { records_[document.getKey()] = document.getXML(); }
  void removeDocument(const std::string& key) override { records_.erase(key); }
  // The started check comes first, so a stopped store throws the storage exception even for a key
  // it lacks. Otherwise the document is rebuilt from the stored XML.
  CLumoraDocument getDocument(const std::string& key) override {
    if (!started_) throw CLumoraStorageException("MinimalStore::getDocument: Not started");
    auto found = records_.find(key);
    if (found == records_.end()) throw CLumoraDocumentNotFoundException(key);
    return CLumoraDocument(found->second);
  }
  CLumoraDocument getDocument(LONG localId) override { throw CLumoraDocumentNotFoundException(std::to_string(localId)); }
  void commit() override {}
  void clear() override { records_.clear(); }
  // The map yields the keys in sorted order, whatever the order of insertion.
  void getKeys(std::vector<std::string>& keys) override {
    keys.clear();
    for (const auto& record : records_) keys.push_back(record.first);
  }
  MSXML2::IXMLDOMDocument2Ptr toXML() override { return nullptr; }
  void open(const std::string&) override { start(); }
  void start() override { started_ = true; }
  void stop() override { started_ = false; }
  bool flush() override { return true; }

 private:
  // Checked only by `getDocument`; records can be inserted and listed while the store is stopped.
  bool started_ = false;
  std::map<std::string, _bstr_t> records_;
};

// `MinimalStore` overrides none of the counting calls, nor `toXML` with arguments, so these
// results come from `CStore` itself. The configuration document exists from construction but has
// no root element, so code that reads it has to allow for a null one.
TEST(Store, DefaultsOfTheOptionalOperations) {
  MinimalStore store;
  EXPECT_EQ(store.getDocumentCount("where anything"), 0);
  EXPECT_EQ(store.getAggregateCounts("Column", "").str(), "<counts/>");
  EXPECT_FALSE(store.toXML("", 10));
  ASSERT_TRUE(store.configuration);
  EXPECT_FALSE(store.configuration->get_documentElement());
  EXPECT_EQ(store.configuration->getProperty("SelectionLanguage").bstrVal, "XPath");
}

// `containsKey` turns an exception from `getDocument` into false. The same stored key is therefore
// absent before `start` and present after it, so false alone does not prove that a record is
// missing.
TEST(Store, ContainsKeyCountsEveryFailureAsAbsent) {
  MinimalStore store;
  CLumoraDocument document(std::string("k"));
  store.insertDocument(document);
  EXPECT_FALSE(store.containsKey("k"));  // not started: getDocument throws
  store.start();
  EXPECT_TRUE(store.containsKey("k"));
  EXPECT_FALSE(store.containsKey("missing"));
}

TEST(Store, GetKeysEmptiesTheListFirst) {
  MinimalStore store;
  EXPECT_TRUE(store.getKeys().empty());
  CLumoraDocument document(std::string("k"));
  store.insertDocument(document);
  // Stale entries show that the list is replaced, not appended to: two old names go in and only
  // "k" comes out.
  std::vector<std::string> keys = {"old", "older"};
  store.getKeys(keys);
  EXPECT_EQ(keys, std::vector<std::string>{"k"});
  EXPECT_EQ(store.getKeys(), std::vector<std::string>{"k"});
}

}  // namespace
