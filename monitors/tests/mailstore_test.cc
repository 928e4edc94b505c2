// The mail stores, their factory and the accessor in this process, over the
// real settings servers of the session. The mail service they ask at their
// last release is a stand-in, enabled, disabled or failing as the test says.
#include "mail_support.h"
#include "monitors/qorMail/mailmanager.h"
#include "monitors/qorMail/mailstore.h"
#include "monitors/qorMail/mailstoreaccessor.h"
#include "monitors/qorMail/mailstorefactory.h"
#include "runtime/exceptions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using mailtest::ServiceState;

namespace {

// True only when the call throws CLumoraDocumentNotFoundException. A normal return and an
// exception of another type both give false, so a failed expectation does not tell which of the
// two happened.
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
  // Only storage exceptions are caught. One of another type leaves the helper and fails the
  // running test.
  try {
    call();
  } catch (const CLumoraStorageException& e) {
    return e.getMessage();
  }
  return {};
}

// A document as the monitor writes it.
void stubbed(CMailStore& store, const std::string& key, const std::string& id) {
  // The key is given apart from the identifier, and a scan matches documents by key. It has to be
  // what messageKey makes of the identifier: "B" needs "rb", or the message is listed as new
  // although its document exists.
  CLumoraDocument document(key);
  document.setProperty("message-id", id);
  document.setProperty("short-stub", "true");
  store.insertDocument(document);
}

// The parameter is the storage type written to the system settings, so each test body runs against
// the store that type selects. Each test starts with empty folders and a new factory, and reopen()
// stands for a restart in between.
class MailStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Set anew for each test, as the state is shared by the process and a disabled service makes
    // the store clear itself at its last release.
    mailtest::serviceState() = ServiceState::kEnabled;
    ASSERT_NO_FATAL_FAILURE(mailtest::useMailSession(mailtest::systemSettings(GetParam()), true));
    folder_ = mailtest::emailFolder();
    // The store's own files lie in the ".system" folder beside the e-mail folder. Both must go
    // before open(), or the store would load the documents of an earlier test.
    fs::remove_all(folder_ + ".system");
    fs::remove_all(folder_);
    open();
  }
  void TearDown() override { factory_.reset(); }

  void open() {
    // The factory comes first: getStore() is static and gives null while no factory exists.
    factory_ = std::make_unique<CMailStoreFactory>();
    store_ = CMailStoreFactory::getStore();
    ASSERT_NE(store_, nullptr);
  }
  // Dropping the factory is the last release of the store, which saves or clears the documents.
  // The null check proves that the old store is gone, so what a test reads afterwards was loaded
  // again. Pointers taken from store_ before this call are stale.
  void reopen() {
    factory_.reset();
    ASSERT_EQ(CMailStoreFactory::getStore(), nullptr);
    open();
  }
  // The same store through its COM interface, for calls that answer with an HRESULT where store_
  // throws.
  IMailStorePtr com() { return IMailStorePtr(static_cast<IMailStore*>(store_)); }
  // The keys stay in the order the store gives, because that order is under test. A max of 0 means
  // no limit.
  std::vector<std::string> newKeys(LONG max) {
    std::vector<std::string> keys;
    store_->getNewMessageKeys(keys, max);
    return keys;
  }
  std::vector<std::string> deletedKeys() {
    std::vector<std::string> keys;
    store_->getDeletedKeys(keys);
    // Sorted so that tests compare only which keys are deleted, whatever order the store lists
    // them in.
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  std::string folder_;
  std::unique_ptr<CMailStoreFactory> factory_;
  // Not owned: valid only while factory_ lives, and fetched again by each open().
  CMailStore* store_ = nullptr;
};

TEST_P(MailStoreTest, MessageKeys) {
  IMailStorePtr store = com();
  ASSERT_EQ(store->open(), S_OK);
  // Only VARIANT_TRUE is sent.
  ASSERT_EQ(store->insert("One@Example", 100.0, VARIANT_BOOL(1)), S_OK);
  // The key ends before the bar and is in lower case, so "ABC|17" is found as "rabc", while
  // getMessageID still gives the whole identifier.
  ASSERT_EQ(store->insert("ABC|17", 200.0, VARIANT_FALSE), S_OK);
  // VARIANT_TRUE gives the prefix "s" instead of "r": the message is under "ssent", and "rsent" is
  // not found below.
  ASSERT_EQ(store->insert("Sent", 300.0, VARIANT_TRUE), S_OK);
  EXPECT_EQ(store_->getMessageCount(), 3);
  EXPECT_EQ(store_->getMessageID("rone@example"), "One@Example");
  EXPECT_EQ(store_->getMessageID("rabc"), "ABC|17");
  EXPECT_EQ(store_->getMessageID("ssent"), "Sent");
  EXPECT_DOUBLE_EQ(store_->getMessageDate("rabc"), 200.0);
  EXPECT_TRUE(notFound([&] { store_->getMessageID("rsent"); }));
  EXPECT_TRUE(notFound([&] { store_->getMessageDate("rmissing"); }));
  // Lower case reaches beyond ASCII: the umlaut changes too.
  EXPECT_EQ(CMailStore::messageKey("ÄBC|x", false), "räbc");
}

TEST_P(MailStoreTest, NewAndDeletedMessages) {
  stubbed(*store_, "rold", "old");
  stubbed(*store_, "rb", "B");
  store_->openMessages();
  // Right after open every document counts as deleted.
  EXPECT_EQ(deletedKeys(), (std::vector<std::string>{"rb", "rold"}));
  store_->insertMessage("A", 10.0, false);
  store_->insertMessage("B", 20.0, false);
  store_->insertMessage("C", 30.0, false);
  store_->insertMessage("D", 40.0, false);
  store_->insertMessage("E", 5.0, false);
  // B has a document and is not new. The others come newest first, by the dates 40, 30, 10 and 5.
  EXPECT_EQ(newKeys(0), (std::vector<std::string>{"rd", "rc", "ra", "re"}));
  // The limit cuts off the oldest, "re" with date 5.
  EXPECT_EQ(newKeys(3), (std::vector<std::string>{"rd", "rc", "ra"}));
  // The scan met "rb", so only the document without a message is left as deleted.
  EXPECT_EQ(deletedKeys(), (std::vector<std::string>{"rold"}));
}

TEST_P(MailStoreTest, FilteredCounts) {
  stubbed(*store_, "ra", "a");
  stubbed(*store_, "rb", "b");
  stubbed(*store_, "rc", "c");
  // Never set counts as not filtered.
  EXPECT_EQ(store_->getFilteredCount(false), 3);
  EXPECT_EQ(store_->getFilteredCount(true), 0);
  store_->setFiltered("ra", true);
  store_->setFiltered("rb", true);
  store_->setFiltered("rc", false);
  EXPECT_EQ(store_->getFilteredCount(true), 2);
  EXPECT_EQ(store_->getFilteredCount(false), 1);
  store_->setFiltered("rb", false);
  EXPECT_EQ(store_->getFilteredCount(true), 1);
  // A call that fails must leave the counts as they were.
  EXPECT_TRUE(notFound([&] { store_->setFiltered("rnone", true); }));
  EXPECT_EQ(store_->getFilteredCount(true), 1);
  // A removed document leaves both counts.
  store_->removeDocument("ra");
  EXPECT_EQ(store_->getFilteredCount(true), 0);
  EXPECT_EQ(store_->getFilteredCount(false), 2);
  // One filtered and one unfiltered document remain, so clear() has to bring both counts down from
  // 1.
  store_->setFiltered("rc", true);
  store_->clear();
  EXPECT_EQ(store_->getFilteredCount(true), 0);
  EXPECT_EQ(store_->getFilteredCount(false), 0);
}

TEST_P(MailStoreTest, TheTotalCount) {
  store_->openMessages();
  store_->insertMessage("a", 1.0, false);
  store_->insertMessage("b", 1.0, false);
  store_->putTotalMessageCount(500);
  // The XML store ignores the number put and counts the two messages of the scan; the Jet store
  // gives back the 500.
  if (GetParam() == "xml")
    EXPECT_EQ(store_->getTotalMessageCount(), 2);
  else
    EXPECT_EQ(store_->getTotalMessageCount(), 500);
}

TEST_P(MailStoreTest, TheLastReleaseClearsOnlyWhenDisabled) {
  stubbed(*store_, "ra", "a");
  // The service cannot be asked: the documents stay, and are saved.
  mailtest::serviceState() = ServiceState::kFailing;
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_TRUE(store_->containsKey("ra"));
  // The state must change before reopen(), because the store asks the service while it is being
  // released there.
  mailtest::serviceState() = ServiceState::kDisabled;
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_FALSE(store_->containsKey("ra"));
}

// ---------------------------------------------------------------- the XML store

class XmlMailStoreTest : public MailStoreTest {};

TEST_P(XmlMailStoreTest, EqualDatesInKeyOrder) {
  store_->openMessages();
  store_->insertMessage("m", 50.0, true);
  store_->insertMessage("m", 50.0, false);
  store_->insertMessage("a", 50.0, true);
  // With equal dates the key decides, not the order of insertion. "m" appears twice because sent
  // and received messages have different keys.
  EXPECT_EQ(newKeys(0), (std::vector<std::string>{"rm", "sa", "sm"}));
}

TEST_P(XmlMailStoreTest, ADuplicateKeyInOneScan) {
  store_->openMessages();
  store_->insertMessage("Dup", 1.0, false);
  // "dup|2" also becomes "rdup". The second insert is refused and the first record keeps its
  // identifier.
  EXPECT_EQ(storageFailure([&] { store_->insertMessage("dup|2", 2.0, false); }),
            "CBasicMailStore::insertMessage: key 'rdup' already exists");
  EXPECT_EQ(store_->getMessageID("rdup"), "Dup");
  EXPECT_EQ(com()->insert("DUP", 3.0, VARIANT_FALSE), E_FAIL);
  // Any length, and the empty identifier.
  EXPECT_EQ(storageFailure([&] { store_->insertMessage(std::string(300, 'k'), 1.0, false); }), "");
  EXPECT_EQ(storageFailure([&] { store_->insertMessage("", 1.0, false); }), "");
}

// The file keeps no Filtered flags: what it holds was stubbed by an
// earlier run and counts as filtered, while new records count as not.
TEST_P(XmlMailStoreTest, AfterARestartEveryDocumentCountsAsDeletedAndFiltered) {
  stubbed(*store_, "ra", "a");
  stubbed(*store_, "rb", "b");
  store_->setFiltered("ra", true);
  store_->openMessages();
  store_->insertMessage("a", 1.0, false);
  store_->insertMessage("b", 1.0, false);
  // In the same run the scan has met both keys; reopen() below loses those marks.
  EXPECT_TRUE(deletedKeys().empty());
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(deletedKeys(), (std::vector<std::string>{"ra", "rb"}));
  // Even "rb", which was never set, counts as filtered after the restart.
  EXPECT_EQ(store_->getFilteredCount(false), 0);
  EXPECT_EQ(store_->getFilteredCount(true), 2);
  stubbed(*store_, "rc", "c");
  EXPECT_EQ(store_->getFilteredCount(false), 1);
  store_->removeDocument("ra");
  EXPECT_EQ(store_->getFilteredCount(true), 1);
}

TEST_P(XmlMailStoreTest, TheEndOfACycleWritesTheFile) {
  stubbed(*store_, "ra", "a");
  const std::string file = folder_ + ".system/email.xml";
  // The file is written while the store is still open, without waiting for its last release.
  store_->endCycle();
  ASSERT_TRUE(fs::exists(file));
  EXPECT_NE(montest::readFile(file).find("ra"), std::string::npos);
}

TEST_P(XmlMailStoreTest, ScansFetchesAndRemovalsAtOnce) {
  for (int i = 0; i < 200; ++i) stubbed(*store_, "rk" + std::to_string(i), std::to_string(i));
  std::thread scanner([&] {
    for (int round = 0; round < 20; ++round) {
      // Starts the list of messages anew. Without it the second round would insert duplicate keys,
      // and an exception leaving a thread ends the whole process.
      store_->openMessages();
      for (int i = 0; i < 200; ++i) store_->insertMessage("k" + std::to_string(i), i, false);
      std::vector<std::string> keys;
      store_->getNewMessageKeys(keys, 0);
      store_->getDeletedKeys(keys);
    }
  });
  std::thread filter([&] {
    for (int i = 0; i < 200; ++i) {
      try {
        store_->setFiltered("rk" + std::to_string(i), true);
      } catch (const CLumoraDocumentNotFoundException&) {
        // Removed meanwhile.
      }
    }
  });
  std::thread remover([&] {
    // Removes the even numbers, so 100 of the 200 documents remain.
    for (int i = 0; i < 200; i += 2) store_->removeDocument("rk" + std::to_string(i));
  });
  scanner.join();
  filter.join();
  remover.join();
  // How many are filtered depends on the threads, but each remaining document must be in exactly
  // one of the counts.
  EXPECT_EQ(store_->getFilteredCount(true) + store_->getFilteredCount(false), 100);
  // The sum alone would also be 100 with counts of 110 and -10.
  EXPECT_LE(store_->getFilteredCount(true), 100);
}

// ---------------------------------------------------------------- the Jet store

class JetMailStoreTest : public MailStoreTest {};

TEST_P(JetMailStoreTest, KeysOf255CharactersAndTheirLimit) {
  store_->openMessages();
  // The prefix counts towards the limit: 254 characters make a key of 255, which fits, and 255
  // make one of 256, which does not.
  EXPECT_EQ(storageFailure([&] { store_->insertMessage(std::string(254, 'k'), 1.0, false); }), "");
  EXPECT_EQ(storageFailure([&] { store_->insertMessage(std::string(255, 'l'), 1.0, false); }),
            "CJetMailStore::insertMessage: Key too long");
  // The refused message left no record behind.
  EXPECT_EQ(store_->getMessageCount(), 1);
}

TEST_P(JetMailStoreTest, ADuplicateKeyInOneScanFailsInTheDatabase) {
  store_->openMessages();
  store_->insertMessage("Dup", 1.0, false);
  EXPECT_EQ(storageFailure([&] { store_->insertMessage("dup|2", 2.0, false); }),
            "CJetMailStore::insertMessage: _com_error");
  EXPECT_EQ(store_->getMessageID("rdup"), "Dup");
}

TEST_P(JetMailStoreTest, ScanOperationsBeforeTheFirstScanFail) {
  // No openMessages() has run on this fresh store. The total count below needs no scan and is
  // simply 0.
  EXPECT_EQ(storageFailure([&] { store_->getMessageCount(); }),
            "CJetMailStore::getMessageCount: _com_error");
  std::vector<std::string> keys;
  EXPECT_EQ(storageFailure([&] { store_->getDeletedKeys(keys); }),
            "CJetMailStore::getDeletedKeys: _com_error");
  EXPECT_EQ(store_->getTotalMessageCount(), 0);
}

TEST_P(JetMailStoreTest, FilteredSurvivesARestart) {
  stubbed(*store_, "ra", "a");
  stubbed(*store_, "rb", "b");
  store_->setFiltered("ra", true);
  ASSERT_NO_FATAL_FAILURE(reopen());
  // Unlike in the XML store, "rb" is still unfiltered after the restart.
  EXPECT_EQ(store_->getFilteredCount(true), 1);
  EXPECT_EQ(store_->getFilteredCount(false), 1);
}

// ---------------------------------------------------------------- the accessor

TEST_P(MailStoreTest, TheAccessorGivesTheRecordOfAStub) {
  stubbed(*store_, "rabc", "ABC");
  const std::string stub = CMailManager::stubPath(*store_, folder_, "rabc");
  CComObject<CMailStoreAccessor>* object = nullptr;
  ASSERT_EQ(CComObject<CMailStoreAccessor>::CreateInstance(&object), S_OK);
  // CreateInstance returns an object without a reference; the smart pointer takes the first one
  // and later frees it.
  IMailStoreAccessorPtr accessor(static_cast<IMailStoreAccessor*>(object));
  BSTR xml;
  ASSERT_EQ(accessor->get(stub, &xml), S_OK);
  EXPECT_NE(std::string(xml).find("ABC"), std::string::npos) << std::string(xml);
  store_->removeDocument("rabc");
  BSTR untouched = "";
  // A stub whose record is gone is no error: the result is S_OK with an empty text, so the HRESULT
  // alone does not show it.
  EXPECT_EQ(accessor->get(stub, &untouched), S_OK);
  EXPECT_EQ(std::string(untouched), "");
  store_->openMessages();
  store_->insertMessage("x", 1.0, false);
  // One message and a total of 1, so the counting XML store and the Jet store, which keeps the
  // number, give the same answer.
  store_->putTotalMessageCount(1);
  LONG count = -1;
  ASSERT_EQ(accessor->getTotalMessageCount(&count), S_OK);
  EXPECT_EQ(count, 1);
}

// The derived suites run only their own tests, so the shared ones run once for each store. A new
// storage type has to be added here.
INSTANTIATE_TEST_SUITE_P(Stores, MailStoreTest, ::testing::Values("xml", "jet"));
INSTANTIATE_TEST_SUITE_P(Xml, XmlMailStoreTest, ::testing::Values("xml"));
INSTANTIATE_TEST_SUITE_P(Jet, JetMailStoreTest, ::testing::Values("jet"));

// ---------------------------------------------------------------- no store

TEST(MailStoreFactoryTest, AnUnknownStorageTypeMakesNoStore) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ASSERT_NO_FATAL_FAILURE(mailtest::useMailSession(mailtest::systemSettings("odd"), true));
  CMailStoreFactory factory;
  EXPECT_EQ(CMailStoreFactory::getStore(), nullptr);
  CComObject<CMailStoreAccessor>* object = nullptr;
  // Without a store the accessor already fails at creation, not at its first call.
  EXPECT_EQ(CComObject<CMailStoreAccessor>::CreateInstance(&object), E_OUTOFMEMORY);
}

}  // namespace
