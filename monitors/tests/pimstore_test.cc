// The PIM stores, their factory and the accessor in this process, over the
// real settings servers of the session. The PIM service they ask at their
// last release is a stand-in, enabled, disabled or failing as the test says.
#include "monitors/qorPim/pimmanager.h"
#include "monitors/qorPim/pimstore.h"
#include "monitors/qorPim/pimstoreaccessor.h"
#include "monitors/qorPim/pimstorefactory.h"
#include "pim_support.h"
#include "runtime/exceptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using mailtest::ServiceState;

namespace {

template <class F>
bool notFound(F&& call) {
  try {
    call();
  } catch (const CLumoraDocumentNotFoundException&) {
    return true;
  } catch (...) {
  }
  return false;
}

// The message of a storage exception the call throws, or "" for none.
template <class F>
std::string storageFailure(F&& call) {
  try {
    call();
  } catch (const CLumoraStorageException& e) {
    return e.getMessage();
  }
  return {};
}

// A record as the monitor writes it.
void stubbed(CPimStore& store, const std::string& key, LONG type, const std::string& version,
             const std::string& itemXML = {}) {
  CLumoraDocument document(key);
  document.setProperty("item-id", key);
  document.setProperty("item-type", std::to_string(type));
  document.setProperty("item-version", version);
  if (!itemXML.empty()) document.setProperty("item-xml", itemXML);
  store.insertDocument(document);
}

class PimStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    pimtest::serviceState() = ServiceState::kEnabled;
    ASSERT_NO_FATAL_FAILURE(pimtest::usePimSession(pimtest::systemSettings(GetParam()), true));
    folder_ = pimtest::pimFolder();
    fs::remove_all(folder_ + ".system");
    fs::remove_all(folder_);
    open();
  }
  void TearDown() override { factory_.reset(); }

  void open() {
    factory_ = std::make_unique<CPimStoreFactory>();
    store_ = CPimStoreFactory::getStore();
    ASSERT_NE(store_, nullptr);
  }
  void reopen() {
    factory_.reset();
    ASSERT_EQ(CPimStoreFactory::getStore(), nullptr);
    open();
  }
  IPimStorePtr com() { return IPimStorePtr(static_cast<IPimStore*>(store_)); }
  std::vector<std::string> newKeys(LONG max) {
    std::vector<std::string> keys;
    store_->getNewItemKeys(keys, max);
    return keys;
  }
  std::vector<std::string> deletedKeys() {
    std::vector<std::string> keys;
    store_->getDeletedKeys(keys);
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  std::string folder_;
  std::unique_ptr<CPimStoreFactory> factory_;
  CPimStore* store_ = nullptr;
};

TEST_P(PimStoreTest, ItemKeysAndTheListing) {
  IPimStorePtr store = com();
  ASSERT_EQ(store->open(), S_OK);
  ASSERT_EQ(store->insert("ABC|Tail", pimContact, 100.0, "v1"), S_OK);
  ASSERT_EQ(store->insert("Event", pimEvent, 200.0, BSTR()), S_OK);
  EXPECT_EQ(store_->getItemCount(), 2);
  EXPECT_EQ(store_->getItemID("abc"), "ABC|Tail");
  EXPECT_EQ(store_->getItemType("abc"), pimContact);
  EXPECT_EQ(store_->getItemVersion("abc"), "v1");
  EXPECT_DOUBLE_EQ(store_->getItemDate("event"), 200.0);
  EXPECT_EQ(store_->getItemType("event"), pimEvent);
  EXPECT_TRUE(notFound([&] { store_->getItemID("missing"); }));
  EXPECT_TRUE(notFound([&] { store_->getItemVersion("missing"); }));
  // The same letters without the bar give the same key.
  EXPECT_NE(store->insert("abc", pimTask, 1.0, "x"), S_OK);
  EXPECT_EQ(CPimStore::itemKey("ABC|Tail"), CPimStore::itemKey("abc"));
  EXPECT_EQ(CPimStore::itemKey("|Tail"), "");
}

TEST_P(PimStoreTest, NewChangedAndDeletedItems) {
  stubbed(*store_, "old", pimNote, "1");
  stubbed(*store_, "same", pimNote, "1");
  stubbed(*store_, "changed", pimNote, "1");
  store_->openItems();
  // Right after open every document counts as deleted.
  EXPECT_EQ(deletedKeys(), (std::vector<std::string>{"changed", "old", "same"}));
  store_->insertItem("same", pimNote, 10.0, "1");
  store_->insertItem("changed", pimNote, 20.0, "2");
  store_->insertItem("new1", pimTask, 30.0, "1");
  store_->insertItem("new2", pimTask, 5.0, "1");
  store_->insertItem("new3", pimEvent, 40.0, "1");
  EXPECT_EQ(newKeys(0), (std::vector<std::string>{"new3", "new1", "changed", "new2"}));
  EXPECT_EQ(newKeys(2), (std::vector<std::string>{"new3", "new1"}));
  EXPECT_EQ(deletedKeys(), (std::vector<std::string>{"old"}));
}

TEST_P(PimStoreTest, FilteredCounts) {
  stubbed(*store_, "a", pimNote, "1");
  stubbed(*store_, "b", pimNote, "1");
  stubbed(*store_, "c", pimNote, "1");
  // Never set counts as not filtered.
  EXPECT_EQ(store_->getFilteredCount(false), 3);
  EXPECT_EQ(store_->getFilteredCount(true), 0);
  store_->setFiltered("a", true);
  store_->setFiltered("a", true);
  store_->setFiltered("b", true);
  store_->setFiltered("c", false);
  EXPECT_EQ(store_->getFilteredCount(true), 2);
  EXPECT_EQ(store_->getFilteredCount(false), 1);
  EXPECT_TRUE(notFound([&] { store_->setFiltered("none", true); }));
  // A removed document leaves both counts; a clear empties them.
  store_->removeDocument("a");
  EXPECT_EQ(store_->getFilteredCount(true), 1);
  EXPECT_EQ(store_->getFilteredCount(false), 1);
  store_->clear();
  EXPECT_EQ(store_->getFilteredCount(true), 0);
  EXPECT_EQ(store_->getFilteredCount(false), 0);
}

TEST_P(PimStoreTest, TheTotalCount) {
  store_->openItems();
  store_->insertItem("a", pimNote, 1.0, "");
  store_->insertItem("b", pimNote, 1.0, "");
  store_->putTotalItemCount(7);
  EXPECT_EQ(store_->getTotalItemCount(), GetParam() == "xml" ? 2 : 7);
}

TEST_P(PimStoreTest, ContactChangesAreCounted) {
  const LONG before = CPimStore::getContactsModifiedCount();
  stubbed(*store_, "c1", pimContact, "1");
  EXPECT_EQ(CPimStore::getContactsModifiedCount(), before + 1);
  stubbed(*store_, "e1", pimEvent, "1");
  EXPECT_EQ(CPimStore::getContactsModifiedCount(), before + 1);
  CLumoraDocument contact = store_->getDocument("c1");
  contact.setProperty("item-xml", "<item/>");
  store_->updateDocument(contact);
  EXPECT_EQ(CPimStore::getContactsModifiedCount(), before + 2);
  store_->removeDocument("c1");
  EXPECT_EQ(CPimStore::getContactsModifiedCount(), before + 3);
  // No document: nothing to count (the XML store refuses the removal).
  try {
    store_->removeDocument("nothing");
  } catch (const CLumoraDocumentNotFoundException&) {
  }
  EXPECT_EQ(CPimStore::getContactsModifiedCount(), before + 3);
}

TEST_P(PimStoreTest, TheContactsDocument) {
  EXPECT_EQ(store_->getContactsXML()->selectNodes("/contacts/*")->get_length(), 0);
  stubbed(*store_, "c1", pimContact, "1",
          "<item><file-as>Doe, Jane</file-as><company-name>Acme</company-name></item>");
  stubbed(*store_, "c2", pimContact, "1");  // not fetched yet
  stubbed(*store_, "c3", pimContact, "1", "<item><broken></item>");
  stubbed(*store_, "e1", pimEvent, "1", "<item><subject>x</subject></item>");
  MSXML2::IXMLDOMDocument2Ptr contacts = store_->getContactsXML();
  MSXML2::IXMLDOMNodeListPtr items = contacts->selectNodes("/contacts/item");
  ASSERT_EQ(items->get_length(), 1) << contacts->get_xml();
  EXPECT_EQ(contacts->selectSingleNode("/contacts/item/company-name")->get_text(), "Acme");
  EXPECT_EQ(contacts->selectSingleNode("/contacts/item/local-id")->get_text(),
            store_->getDocument("c1").getProperty("local-id"));
}

TEST_P(PimStoreTest, TheLastReleaseClearsOnlyWhenDisabled) {
  stubbed(*store_, "a", pimNote, "1");
  // The service cannot be asked: the documents stay, and are saved.
  pimtest::serviceState() = ServiceState::kFailing;
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_TRUE(store_->containsKey("a"));
  pimtest::serviceState() = ServiceState::kDisabled;
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_FALSE(store_->containsKey("a"));
}

// ---------------------------------------------------------------- the XML store

class XmlPimStoreTest : public PimStoreTest {};

TEST_P(XmlPimStoreTest, DuplicatesEqualDatesAndAnyKey) {
  store_->openItems();
  store_->insertItem("m", pimNote, 50.0, "1");
  store_->insertItem("a", pimNote, 50.0, "1");
  EXPECT_EQ(newKeys(0), (std::vector<std::string>{"a", "m"}));
  EXPECT_EQ(storageFailure([&] { store_->insertItem("M|2", pimNote, 1.0, "1"); }),
            "CBasicPimStore::insertItem: key 'm' already exists");
  EXPECT_EQ(com()->insert("A", pimNote, 3.0, "1"), E_FAIL);
  EXPECT_EQ(storageFailure([&] { store_->insertItem(std::string(300, 'k'), 1, 1.0, ""); }), "");
  EXPECT_EQ(storageFailure([&] { store_->insertItem("", 1, 1.0, ""); }), "");
}

TEST_P(XmlPimStoreTest, AMissingVersionIsNewWhenTheListedOneIsNot) {
  CLumoraDocument document(std::string("k"));
  document.setProperty("item-type", "4");
  store_->insertDocument(document);
  store_->openItems();
  store_->insertItem("k", pimNote, 1.0, "v");
  EXPECT_EQ(newKeys(0), (std::vector<std::string>{"k"}));
  store_->openItems();
  store_->insertItem("k", pimNote, 1.0, "");
  EXPECT_TRUE(newKeys(0).empty());
}

// The file keeps no Filtered flags: what it holds was stubbed by an
// earlier run and counts as filtered.
TEST_P(XmlPimStoreTest, AfterARestartEveryDocumentCountsAsDeletedAndFiltered) {
  stubbed(*store_, "a", pimNote, "1");
  stubbed(*store_, "b", pimNote, "1");
  store_->setFiltered("a", true);
  store_->openItems();
  store_->insertItem("a", pimNote, 1.0, "1");
  store_->insertItem("b", pimNote, 1.0, "1");
  EXPECT_TRUE(deletedKeys().empty());
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(deletedKeys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(store_->getFilteredCount(false), 0);
  EXPECT_EQ(store_->getFilteredCount(true), 2);
  EXPECT_EQ(store_->getItemCount(), 0);
}

TEST_P(XmlPimStoreTest, TheEndOfACycleWritesTheFile) {
  stubbed(*store_, "a", pimNote, "1");
  const std::string file = folder_ + ".system/pim.xml";
  store_->endCycle();
  ASSERT_TRUE(fs::exists(file));
  EXPECT_NE(montest::readFile(file).find("item-version"), std::string::npos);
}

// ---------------------------------------------------------------- the Jet store

class JetPimStoreTest : public PimStoreTest {};

TEST_P(JetPimStoreTest, KeysOf255CharactersAndTheirLimit) {
  store_->openItems();
  EXPECT_EQ(storageFailure([&] { store_->insertItem(std::string(255, 'k'), 1, 1.0, ""); }), "");
  EXPECT_EQ(storageFailure([&] { store_->insertItem(std::string(256, 'l'), 1, 1.0, ""); }),
            "CJetPimStore::insertItem: Key too long");
  EXPECT_EQ(storageFailure([&] { store_->insertItem("|tail", 1, 1.0, ""); }),
            "CJetPimStore::insertItem: Empty or missing key");
  EXPECT_NE(com()->insert(BSTR(), 1, 1.0, BSTR()), S_OK);
  EXPECT_EQ(store_->getItemCount(), 1);
}

TEST_P(JetPimStoreTest, ADuplicateKeyFailsInTheDatabase) {
  store_->openItems();
  store_->insertItem("Dup", 1, 1.0, "");
  EXPECT_EQ(storageFailure([&] { store_->insertItem("dup|2", 1, 2.0, ""); }),
            "CJetPimStore::insertItem: _com_error");
  EXPECT_EQ(store_->getItemID("dup"), "Dup");
}

TEST_P(JetPimStoreTest, ListingOperationsBeforeTheFirstListingFail) {
  EXPECT_EQ(store_->getTotalItemCount(), 0);
  EXPECT_EQ(storageFailure([&] { store_->getItemCount(); }),
            "CJetPimStore::getItemCount: _com_error");
  store_->openItems();
  EXPECT_EQ(store_->getItemCount(), 0);
  EXPECT_EQ(storageFailure([&] { store_->setFiltered("", true); }),
            "CJetPimStore::setFiltered: Empty or missing key");
}

// Every tenth listing of a store object compacts the file (through its
// backup side file), and the documents survive it.
TEST_P(JetPimStoreTest, TheTenthListingCompacts) {
  const std::string backup = folder_ + ".system/pim.bak";
  stubbed(*store_, "a", pimContact, "1");
  for (int i = 1; i <= 9; ++i) store_->openItems();
  EXPECT_FALSE(fs::exists(backup));
  store_->openItems();
  EXPECT_TRUE(fs::exists(backup));
  EXPECT_EQ(store_->getDocument("a").getProperty("item-version"), "1");
}

TEST_P(JetPimStoreTest, AnUpdateKeepsTheLocalIdAndTheFilteredFlag) {
  stubbed(*store_, "a", pimEvent, "1");
  store_->setFiltered("a", true);
  const std::string localId = store_->getDocument("a").getProperty("local-id");
  CLumoraDocument document = store_->getDocument("a");
  document.setProperty("item-version", "2");
  store_->updateDocument(document);
  EXPECT_EQ(store_->getDocument("a").getProperty("local-id"), localId);
  EXPECT_EQ(store_->getFilteredCount(true), 1);
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(store_->getFilteredCount(true), 1);
  store_->openItems();
  store_->insertItem("a", pimEvent, 1.0, "2");
  EXPECT_TRUE(newKeys(0).empty());
}

// ---------------------------------------------------------------- the accessor

TEST_P(PimStoreTest, TheAccessor) {
  stubbed(*store_, "abc", pimContact, "1", "<item><company-name>Acme</company-name></item>");
  const std::string stub = CPimManager::stubPath(*store_, folder_, "abc");
  CComObject<CPimStoreAccessor>* object = nullptr;
  ASSERT_EQ(CComObject<CPimStoreAccessor>::CreateInstance(&object), S_OK);
  IPimStoreAccessorPtr accessor(static_cast<IPimStoreAccessor*>(object));
  BSTR xml;
  ASSERT_EQ(accessor->get(stub, &xml), S_OK);
  EXPECT_NE(std::string(xml).find("abc"), std::string::npos) << std::string(xml);
  BSTR contacts;
  ASSERT_EQ(accessor->getContactsXML(&contacts), S_OK);
  EXPECT_NE(std::string(contacts).find("<company-name>Acme</company-name>"), std::string::npos)
      << std::string(contacts);
  LONG before = -1;
  ASSERT_EQ(accessor->getContactsModifiedCount(&before), S_OK);
  store_->removeDocument("abc");
  LONG after = -1;
  ASSERT_EQ(accessor->getContactsModifiedCount(&after), S_OK);
  EXPECT_EQ(after, before + 1);
  BSTR untouched = "";
  EXPECT_EQ(accessor->get(stub, &untouched), S_OK);
  EXPECT_EQ(std::string(untouched), "");
}

INSTANTIATE_TEST_SUITE_P(Stores, PimStoreTest, ::testing::Values("xml", "jet"));
INSTANTIATE_TEST_SUITE_P(Xml, XmlPimStoreTest, ::testing::Values("xml"));
INSTANTIATE_TEST_SUITE_P(Jet, JetPimStoreTest, ::testing::Values("jet"));

// ---------------------------------------------------------------- no store

TEST(PimStoreFactoryTest, AnUnknownStorageTypeMakesNoStore) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ASSERT_NO_FATAL_FAILURE(pimtest::usePimSession(pimtest::systemSettings("odd"), true));
  CPimStoreFactory factory;
  EXPECT_EQ(CPimStoreFactory::getStore(), nullptr);
  CComObject<CPimStoreAccessor>* object = nullptr;
  EXPECT_EQ(CComObject<CPimStoreAccessor>::CreateInstance(&object), E_OUTOFMEMORY);
}

}  // namespace
