// The feeds stores, their factory, the accessor and the feeds manager in
// this process, over the real settings servers of the session. The feeds
// service they ask at their last release is a stand-in in this process's
// class table, enabled or not as the test says.
#include "monitor_support.h"
#include "monitors/qorFeeds/feedsmanager.h"
#include "monitors/qorFeeds/feedsstore.h"
#include "monitors/qorFeeds/feedsstoreaccessor.h"
#include "monitors/qorFeeds/feedsstorefactory.h"
#include "monitors/qorFeeds/rssfeed.h"
#include "runtime/exceptions.h"
#include "runtime/files.h"
#include "platform/db/testing/commitfault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <filesystem>
#include <future>

namespace fs = std::filesystem;

namespace {

std::atomic<bool> serviceEnabled{true};

class CFakeFeedsService : public CComObjectRootEx<CComMultiThreadModel>,
                          public IDispatchImpl<ILumoraService> {
 public:
  BEGIN_COM_MAP(CFakeFeedsService)
  COM_INTERFACE_ENTRY(ILumoraService)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  DECLARE_NOT_AGGREGATABLE(CFakeFeedsService)
  HRESULT get_name(BSTR* value) override {
    *value = "Feeds Service";
    return S_OK;
  }
  HRESULT get_description(BSTR* value) override {
    *value = "";
    return S_OK;
  }
  HRESULT get_enabled(VARIANT_BOOL* value) override {
    *value = serviceEnabled ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
};

void registerFakeService() {
  static const bool registered = [] {
    DWORD cookie = 0;
    IClassFactory* factory = CComClassFactory::create(&CFakeFeedsService::_CreateInstance);
    EXPECT_EQ(CoRegisterClassObject(CLSID_FeedsService, factory, CLSCTX_INPROC_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    factory->Release();
    return true;
  }();
  (void)registered;
}

// Whether the call throws CLumoraDocumentNotFoundException.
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

// A file with its folders.
void put(const std::string& path, const std::string& text = "<item/>") {
  fs::create_directories(fs::path(path).parent_path());
  montest::writeFile(path, text);
}

// A stored document as the monitor writes it.
void storeDocument(CFeedsStore& store, const std::string& key, const std::string& url,
                   const std::string& version, const std::string& birth = {}) {
  CLumoraDocument document(key);
  document.setProperty("feed-url", url);
  document.setProperty("item-version", version);
  if (!birth.empty()) document.setProperty("item-birthdate", birth);
  store.insertDocument(document);
}

class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    registerFakeService();
    serviceEnabled = true;
    montest::useSettingsServers(montest::systemSettings(GetParam()));
    folder_ = montest::feedsFolder();
    fs::remove_all(folder_ + ".system");
    fs::remove_all(folder_);
    factory_ = std::make_unique<CFeedsStoreFactory>();
    store_ = CFeedsStoreFactory::getStore();
    ASSERT_NE(store_, nullptr);
  }
  void TearDown() override { factory_.reset(); }

  IFeedsStorePtr com() { return IFeedsStorePtr(static_cast<IFeedsStore*>(store_)); }

  std::string folder_;
  std::unique_ptr<CFeedsStoreFactory> factory_;
  CFeedsStore* store_ = nullptr;
};

// ---------------------------------------------------------------- both stores

TEST_P(StoreTest, ItemsOfACycle) {
  IFeedsStorePtr store = com();
  ASSERT_EQ(store->open(), S_OK);
  ASSERT_EQ(store->insert("a", 100.0, "v1", "<item>a</item>"), S_OK);
  ASSERT_EQ(store->insert("b", 200.0, "v2", "<item>b</item>"), S_OK);
  EXPECT_EQ(store_->getItemCount(), 2);
  EXPECT_EQ(store_->getItemDate("b"), 200.0);
  EXPECT_EQ(store_->getItemVersion("a"), "v1");
  EXPECT_EQ(store_->getItemXML("b").str(), "<item>b</item>");
  EXPECT_TRUE(notFound([&] { store_->getItemDate("c"); }));
  EXPECT_TRUE(notFound([&] { store_->getItemVersion("c"); }));
  EXPECT_TRUE(notFound([&] { store_->getItemXML("c"); }));
  // The one read gives what the three give.
  for (const char* key : {"a", "b"}) {
    const CFeedsStore::CItemFields fields = store_->getItemFields(key);
    EXPECT_EQ(fields.date, store_->getItemDate(key)) << key;
    EXPECT_EQ(fields.version, store_->getItemVersion(key)) << key;
    EXPECT_EQ(fields.xml.str(), store_->getItemXML(key).str()) << key;
  }
  EXPECT_TRUE(notFound([&] { store_->getItemFields("c"); }));
  // The read of many keys: their order, none for a missing key, a key given
  // twice, and no keys.
  {
    const auto many = store_->getItemFields(std::vector<std::string>{"b", "c", "a", "b"});
    ASSERT_EQ(many.size(), 4u);
    EXPECT_FALSE(many[1]);
    for (size_t i : {0u, 2u, 3u}) {
      ASSERT_TRUE(many[i]) << i;
      const std::string key = i == 2 ? "a" : "b";
      EXPECT_EQ(many[i]->date, store_->getItemDate(key)) << i;
      EXPECT_EQ(many[i]->version, store_->getItemVersion(key)) << i;
      EXPECT_EQ(many[i]->xml.str(), store_->getItemXML(key).str()) << i;
    }
    EXPECT_TRUE(store_->getItemFields(std::vector<std::string>{}).empty());
  }

  std::vector<std::string> keys;
  store_->getNewItemKeys(keys, 0);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a"}));
  store_->getNewItemKeys(keys, 1);
  EXPECT_EQ(keys, (std::vector<std::string>{"b"}));

  // Each key tells whether it had a document: none has one yet.
  std::vector<bool> unstored;
  store_->getNewItemKeys(keys, unstored, 0);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(unstored, (std::vector<bool>{true, true}));

  // A document of the same version is not new; another version is.
  storeDocument(*store_, "b", "http://f/", "v2");
  storeDocument(*store_, "a", "http://f/", "old");
  store_->getNewItemKeys(keys, 0);
  EXPECT_EQ(keys, (std::vector<std::string>{"a"}));
  ASSERT_EQ(store->insert("c", 50.0, "v3", "<item>c</item>"), S_OK);
  store_->getNewItemKeys(keys, unstored, 0);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(unstored, (std::vector<bool>{false, true}));

  store_->putNewItemCount(3);
  ASSERT_EQ(store->open(), S_OK);
  EXPECT_EQ(store_->getItemCount(), 0);
  EXPECT_EQ(store_->getNewItemCount(), 3);
}

TEST_P(StoreTest, DisabledKeysSkipPreservedStubs) {
  storeDocument(*store_, "on", "http://on/", "1");
  storeDocument(*store_, "off", "http://off/", "1");
  storeDocument(*store_, "kept", "http://off/", "1");
  const std::string escaped = "http://on/?a=1&b=<2>&c=\"3\"\t\xC3\xA9";
  storeDocument(*store_, "escaped", escaped, "1");
  storeDocument(*store_, "near", escaped + " ", "1");
  storeDocument(*store_, "gone", "http://off/", "1");
  // Stubs exist for all but "gone"; the one of "kept" is preserved.
  for (const char* key : {"on", "off", "kept", "escaped", "near"})
    put(CFeedsManager::stubPath(*store_, folder_, key), "<item/>");
  const std::string kept = CFeedsManager::stubPath(*store_, folder_, "kept");
  chmod(kept.c_str(), 0400);

  std::vector<std::string> keys;
  store_->getDisabledKeys({"http://on/", escaped}, keys);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"gone", "near", "off"}));
  chmod(kept.c_str(), 0600);
}

TEST_P(StoreTest, ExpiredKeysByBirthDate) {
  // The birth dates in the variant conversion's own text form.
  storeDocument(*store_, "early", "http://f/", "1", "3/1/2004 1:04:59 PM");
  storeDocument(*store_, "equal", "http://f/", "1", "3/1/2004 1:05:00 PM");
  storeDocument(*store_, "unborn", "http://f/", "1");
  storeDocument(*store_, "other", "http://g/", "1", "3/1/2004 1:00:00 PM");
  CLumoraDocument expired(std::string("gone"));
  expired.setProperty("feed-url", "http://f/");
  expired.setProperty("item-birthdate", "3/1/2004 1:00:00 PM");
  expired.setProperty("item-expired", "true");
  store_->insertDocument(expired);
  for (const char* key : {"early", "equal", "unborn", "other", "gone"})
    put(CFeedsManager::stubPath(*store_, folder_, key), "<item/>");

  _variant_t cutoff("3/1/2004 1:05:00 PM");
  cutoff.ChangeType(VT_DATE);
  std::vector<std::string> keys;
  store_->getExpiredKeys({{"http://f/", cutoff.date}}, keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"early"}));
}

// A disabled service at the last release empties the documents; an
// enabled one keeps them for the next store.
TEST_P(StoreTest, LastReleaseClearsOnlyWhenDisabled) {
  storeDocument(*store_, "k", "http://f/", "1");
  factory_.reset();
  factory_ = std::make_unique<CFeedsStoreFactory>();
  store_ = CFeedsStoreFactory::getStore();
  ASSERT_NE(store_, nullptr);
  EXPECT_TRUE(store_->containsKey("k"));

  serviceEnabled = false;
  factory_.reset();
  serviceEnabled = true;
  factory_ = std::make_unique<CFeedsStoreFactory>();
  store_ = CFeedsStoreFactory::getStore();
  ASSERT_NE(store_, nullptr);
  EXPECT_FALSE(store_->containsKey("k"));
}

// The accessor names a document by its stub; a removed one gives no XML.
TEST_P(StoreTest, AccessorReadsByStub) {
  storeDocument(*store_, "k", "http://f/", "1");
  const std::string stub = CFeedsManager::stubPath(*store_, folder_, "k");
  IFeedsStoreAccessorPtr accessor;
  CComObject<CFeedsStoreAccessor>* object = nullptr;
  ASSERT_EQ(CComObject<CFeedsStoreAccessor>::CreateInstance(&object), S_OK);
  accessor = static_cast<IFeedsStoreAccessor*>(object);
  BSTR xml = "unchanged";
  ASSERT_EQ(accessor->get(stub, &xml), S_OK);
  EXPECT_NE(xml.find("http://f/"), std::string::npos) << xml;

  store_->removeDocument("k");
  xml = "unchanged";
  EXPECT_EQ(accessor->get(stub, &xml), S_OK);
  EXPECT_EQ(xml, "unchanged");
  EXPECT_EQ(accessor->get(folder_ + "/07/seven.qzitem", &xml), DISP_E_TYPEMISMATCH);

  LONG count = -1;
  store_->putNewItemCount(4);
  EXPECT_EQ(accessor->getNewItemCount(&count), S_OK);
  EXPECT_EQ(count, 4);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values("jet", "xml"));

// ---------------------------------------------------------------- the Jet store

class JetStoreTest : public StoreTest {};

TEST_P(JetStoreTest, KeysAndDuplicates) {
  IFeedsStorePtr store = com();
  ASSERT_EQ(store->open(), S_OK);
  ASSERT_EQ(store->insert("k", 1.0, "v", "<first/>"), S_OK);
  EXPECT_EQ(store->insert("k", 2.0, "w", "<second/>"), S_OK);
  EXPECT_EQ(store_->getItemXML("k").str(), "<first/>");
  EXPECT_EQ(store_->getItemCount(), 1);
  EXPECT_EQ(store->insert(std::string(255, 'x'), 1.0, "v", "<x/>"), S_OK);
  EXPECT_EQ(store->insert(std::string(256, 'y'), 1.0, "v", "<y/>"), E_FAIL);
  EXPECT_EQ(store->insert("", 1.0, "v", "<z/>"), E_FAIL);
  EXPECT_EQ(store_->getItemCount(), 2);
  // Keys compare exactly.
  EXPECT_EQ(store->insert("K", 1.0, "v", "<upper/>"), S_OK);
  EXPECT_EQ(store_->getItemCount(), 3);
}

// The counters live in the file: they survive a new cycle and a new store.
TEST_P(JetStoreTest, CountersLastBeyondTheStore) {
  EXPECT_EQ(store_->getNewItemCount(), 0);
  EXPECT_EQ(store_->getTotalItemCount(), 0);
  store_->putNewItemCount(5);
  store_->putTotalItemCount(42);
  factory_.reset();
  factory_ = std::make_unique<CFeedsStoreFactory>();
  store_ = CFeedsStoreFactory::getStore();
  ASSERT_NE(store_, nullptr);
  ASSERT_EQ(com()->open(), S_OK);
  EXPECT_EQ(store_->getNewItemCount(), 5);
  EXPECT_EQ(store_->getTotalItemCount(), 42);
}

TEST_P(JetStoreTest, ItemsExistOnlyAfterTheFirstOpen) {
  EXPECT_THROW(store_->getItemCount(), CLumoraStorageException);
  ASSERT_EQ(com()->open(), S_OK);
  EXPECT_EQ(store_->getItemCount(), 0);
}

// Every tenth open of a store object compacts (the backup side file).
TEST_P(JetStoreTest, TheTenthOpenCompacts) {
  const std::string backup = folder_ + ".system/feeds.bak";
  for (int i = 1; i <= 9; ++i) ASSERT_EQ(com()->open(), S_OK);
  EXPECT_FALSE(fs::exists(backup));
  ASSERT_EQ(com()->open(), S_OK);
  EXPECT_TRUE(fs::exists(backup));
}

// The items of a batch reach the file in one commit, at its end; inside it
// the store reads them as usual.
TEST_P(JetStoreTest, ABatchOfItemsCommitsAtItsEnd) {
  ASSERT_EQ(com()->open(), S_OK);
  ADODB::_ConnectionPtr other;
  other.CreateInstance();
  other->Open("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + folder_ + ".system/feeds.qzstore");
  auto committed = [&] {
    ADODB::_RecordsetPtr rows;
    rows.CreateInstance();
    rows->Open("select count(*) as N from Items", other, ADODB::adOpenForwardOnly,
               ADODB::adLockReadOnly, ADODB::adCmdText);
    return int32_t(_variant_t(rows->Fields->GetItem("N")->GetValue()));
  };
  store_->beginItemBatch();
  // Until its first insert (while the feed downloads) the batch locks
  // nothing: another connection writes at once.
  other->Execute("insert into Items (ItemKey, ItemDate, ItemVersion, ItemXML) values ('z', 1, 'v', "
                 "'<item/>')",
                 nullptr, ADODB::adCmdText | ADODB::adExecuteNoRecords);
  EXPECT_EQ(committed(), 1);
  ASSERT_EQ(com()->insert("a", 100.0, "v1", "<item>a</item>"), S_OK);
  ASSERT_EQ(com()->insert("b", 200.0, "v2", "<item>b</item>"), S_OK);
  // A duplicate stays S_OK and changes nothing inside a batch too.
  ASSERT_EQ(com()->insert("a", 300.0, "v3", "<item>c</item>"), S_OK);
  EXPECT_EQ(com()->insert("", 300.0, "v3", "<item>c</item>"), E_FAIL);
  EXPECT_EQ(store_->getItemCount(), 3);
  EXPECT_EQ(store_->getItemVersion("a"), "v1");
  EXPECT_EQ(committed(), 1);
  store_->endItemBatch();
  EXPECT_EQ(committed(), 3);
  // Without a batch, each insert commits by itself.
  ASSERT_EQ(com()->insert("d", 400.0, "v4", "<item>d</item>"), S_OK);
  EXPECT_EQ(committed(), 4);
  other->Close();
}

// The records the monitor writes for a run of stubs commit together at the
// run's end; inside it the store reads them as usual.
TEST_P(JetStoreTest, ABatchOfDocumentsCommitsAtItsEnd) {
  ASSERT_EQ(com()->open(), S_OK);
  ADODB::_ConnectionPtr other;
  other.CreateInstance();
  other->Open("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + folder_ + ".system/feeds.qzstore");
  auto committed = [&] {
    ADODB::_RecordsetPtr rows;
    rows.CreateInstance();
    rows->Open("select count(*) as N from Documents", other, ADODB::adOpenForwardOnly,
               ADODB::adLockReadOnly, ADODB::adCmdText);
    return int32_t(_variant_t(rows->Fields->GetItem("N")->GetValue()));
  };
  store_->beginDocumentBatch();
  storeDocument(*store_, "a", "http://f/", "v1");
  storeDocument(*store_, "b", "http://f/", "v2");
  EXPECT_TRUE(store_->containsKey("b"));
  EXPECT_EQ(store_->getDocument("a").getProperty("item-version"), "v1");
  EXPECT_EQ(committed(), 0);
  store_->endDocumentBatch();
  EXPECT_EQ(committed(), 2);
  // Outside a batch each record commits by itself; a second end is no commit.
  store_->endDocumentBatch();
  storeDocument(*store_, "c", "http://f/", "v3");
  EXPECT_EQ(committed(), 3);
  other->Close();
}

// The record store's insert and update through one statement keep what the
// recordset stored: the same columns, values and types, the same local ids.
class RecordsetInsertStore : public CFeedsJetADOStore {
 public:
  bool insertColumns(const CLumoraDocument&, std::vector<std::string>&,
                     std::vector<_variant_t>&) override {
    return false;
  }
  bool updateColumns(const CLumoraDocument&, std::vector<std::string>&,
                     std::vector<_variant_t>&) override {
    return false;
  }
};

TEST_P(JetStoreTest, BothWriteRoadsStoreTheSameRows) {
  struct Case {
    std::string key, version, expired, birth;
  };
  const std::string longVersion = std::string(255, 'v');
  const std::vector<Case> cases = {
      {"urn:a", "0123456789abcdef0123456789abcdef", "", "3/1/2004 1:05:00 PM"},
      {"http://f/b?x=1&y=<2>", "v2", "true", "12/31/2025 11:59:59 PM"},
      {"hash:\xc3\xa9t\xc3\xa9 \xe2\x82\xac", longVersion, "false", ""},
      {"no version", "", "", ""},
  };
  fs::create_directories(folder_ + ".roads");
  std::vector<std::vector<std::vector<_variant_t>>> tables;
  std::vector<std::vector<std::string>> localIds;
  for (const std::string road : {"statement", "recordset"}) {
    const std::string path = folder_ + ".roads/" + road + ".qzstore";
    std::unique_ptr<CFeedsJetADOStore> store =
        road == "statement" ? std::make_unique<CFeedsJetADOStore>()
                            : std::make_unique<RecordsetInsertStore>();
    store->open(path);
    localIds.emplace_back();
    for (const Case& c : cases) {
      CLumoraDocument document(c.key);
      document.setId("{6B29FC40-CA47-1067-B31D-00DD010662DA}");
      document.setProperty("feed-url", "http://f/\xe2\x82\xac");
      if (!c.version.empty()) document.setProperty("item-version", c.version);
      if (!c.expired.empty()) document.setProperty("item-expired", c.expired);
      if (!c.birth.empty()) document.setProperty("item-birthdate", c.birth);
      store->insertDocument(document);
      localIds.back().push_back(document.getProperty("local-id"));
    }
    // A document without an id gets one, and a second row of a key is refused.
    CLumoraDocument fresh(std::string("fresh"));
    store->insertDocument(fresh);
    EXPECT_EQ(fresh.getId().size(), 36u) << road;
    CLumoraDocument again(cases[0].key);
    EXPECT_THROW(store->insertDocument(again), CLumoraStorageException) << road;
    // Updates: a changed version, an expiry set and cleared; only the row of
    // the key changes. A key not stored is no row at all.
    for (size_t i = 0; i + 1 < cases.size(); ++i) {
      CLumoraDocument document = store->getDocument(cases[i].key);
      document.setProperty("item-version", cases[cases.size() - 1 - i].version);
      document.setProperty("item-expired", i == 1 ? "false" : "true");
      store->updateDocument(document);
    }
    CLumoraDocument missing(std::string("missing"));
    EXPECT_THROW(store->updateDocument(missing), CLumoraDocumentNotFoundException) << road;
    EXPECT_FALSE(store->containsKey("missing")) << road;
    store->stop();

    ADODB::_ConnectionPtr connection;
    connection.CreateInstance();
    connection->Open("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + path);
    ADODB::_RecordsetPtr rows;
    rows.CreateInstance();
    rows->Open("select * from Documents where DocumentKey <> 'fresh' order by LocalId",
               connection, ADODB::adOpenForwardOnly, ADODB::adLockReadOnly, ADODB::adCmdText);
    tables.emplace_back();
    for (; !rows->GetEndOfFile(); rows->MoveNext()) {
      tables.back().emplace_back();
      for (int32_t i = 0; i < rows->Fields->GetCount(); ++i)
        tables.back().back().push_back(rows->Fields->GetItem(_variant_t(i))->GetValue());
    }
    rows->Close();
    connection->Close();
  }
  ASSERT_EQ(tables[0].size(), cases.size());
  ASSERT_EQ(tables[1].size(), cases.size());
  EXPECT_EQ(localIds[0], localIds[1]);
  EXPECT_EQ(localIds[0].front(), "1");
  for (size_t row = 0; row < cases.size(); ++row) {
    ASSERT_EQ(tables[0][row].size(), tables[1][row].size());
    for (size_t field = 0; field < tables[0][row].size(); ++field) {
      const _variant_t& a = tables[0][row][field];
      const _variant_t& b = tables[1][row][field];
      EXPECT_EQ(a.vt, b.vt) << cases[row].key << " field " << field;
      if (a.vt != VT_NULL && b.vt != VT_NULL)
        EXPECT_EQ(std::string(_bstr_t(a)), std::string(_bstr_t(b)))
            << cases[row].key << " field " << field;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Jet, JetStoreTest, ::testing::Values("jet"));

// ---------------------------------------------------------------- the XML store

// A Jet store whose commits can be made to fail for real (see
// CCommitFault): the fault is in place before the store opens its file.
class JetStoreFaultTest : public StoreTest {
 protected:
  void SetUp() override {
    fault_ = std::make_unique<CCommitFault>();
    StoreTest::SetUp();
  }
  void TearDown() override {
    StoreTest::TearDown();
    fault_.reset();
  }
  // Rows of `table` committed to the file, read by a connection of its own.
  int committed(const char* table) {
    ADODB::_ConnectionPtr other;
    other.CreateInstance();
    other->Open("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + folder_ + ".system/feeds.qzstore");
    ADODB::_RecordsetPtr rows;
    rows.CreateInstance();
    rows->Open(std::string("select count(*) as N from ") + table, other, ADODB::adOpenForwardOnly,
               ADODB::adLockReadOnly, ADODB::adCmdText);
    const int count = int32_t(_variant_t(rows->Fields->GetItem("N")->GetValue()));
    rows->Close();
    other->Close();
    return count;
  }

  std::unique_ptr<CCommitFault> fault_;
};

// A feed's items come on threads of the feed's own, the batch is begun at
// the first and ended by its caller; its commit fails. The feed object was
// told each was stored, so each is, with what it gave.
TEST_P(JetStoreFaultTest, ItemsOfABatchWhoseCommitFailsAreStoredAllTheSame) {
  ASSERT_EQ(com()->open(), S_OK);
  store_->beginItemBatch();
  auto insertOnAThreadOfItsOwn = [&](const char* key, DATE date, const char* version) {
    return std::async(std::launch::async, [&, key, date, version] {
             CoInitializeEx(nullptr, COINIT_MULTITHREADED);
             const HRESULT hr = com()->insert(key, date, version, std::string("<item>") + key + "</item>");
             CoUninitialize();
             return hr;
           }).get();
  };
  EXPECT_EQ(insertOnAThreadOfItsOwn("a", 100.0, "v1"), S_OK);
  EXPECT_EQ(insertOnAThreadOfItsOwn("b", 200.0, "v2"), S_OK);
  EXPECT_EQ(com()->insert("c", 300.0, "v3", "<item>c</item>"), S_OK);
  EXPECT_EQ(committed("Items"), 0);
  fault_->armFor(GetCurrentThreadId());
  store_->endItemBatch();
  EXPECT_EQ(fault_->failures(), 1);
  EXPECT_EQ(committed("Items"), 3);
  EXPECT_EQ(store_->getItemVersion("b"), "v2");
  EXPECT_EQ(std::string(store_->getItemXML("a")), "<item>a</item>");
  EXPECT_EQ(store_->getItemDate("c"), 300.0);
}

// A run of records whose commit fails: none is stored, and the caller is
// told so.
TEST_P(JetStoreFaultTest, ARunOfDocumentsWhoseCommitFailsIsReportedNotStored) {
  ASSERT_EQ(com()->open(), S_OK);
  storeDocument(*store_, "kept", "http://f/", "v0");
  store_->beginDocumentBatch();
  storeDocument(*store_, "a", "http://f/", "v1");
  storeDocument(*store_, "b", "http://f/", "v2");
  fault_->armFor(GetCurrentThreadId());
  EXPECT_FALSE(store_->endDocumentBatch());
  EXPECT_EQ(fault_->failures(), 1);
  EXPECT_EQ(committed("Documents"), 1);
  EXPECT_FALSE(store_->containsKey("a"));
  // The next run commits as usual.
  store_->beginDocumentBatch();
  storeDocument(*store_, "a", "http://f/", "v1");
  EXPECT_TRUE(store_->endDocumentBatch());
  EXPECT_EQ(committed("Documents"), 2);
}

INSTANTIATE_TEST_SUITE_P(Jet, JetStoreFaultTest, ::testing::Values("jet"));

class XmlStoreTest : public StoreTest {};

TEST_P(XmlStoreTest, DuplicatesFailAndCountsAreLive) {
  IFeedsStorePtr store = com();
  ASSERT_EQ(store->insert("k", 1.0, "v", "<first/>"), S_OK);
  EXPECT_EQ(store->insert("k", 2.0, "w", "<second/>"), E_FAIL);
  EXPECT_EQ(store_->getItemXML("k").str(), "<first/>");
  EXPECT_EQ(store->insert("", 1.0, "v", "<empty-key/>"), S_OK);
  EXPECT_EQ(store_->getTotalItemCount(), 2);
  store_->putTotalItemCount(42);
  EXPECT_EQ(store_->getTotalItemCount(), 2);
}

TEST_P(XmlStoreTest, EqualDatesInOrdinalOrder) {
  IFeedsStorePtr store = com();
  for (const char* key : {"b", "a", "B", "c"}) ASSERT_EQ(store->insert(key, 5.0, "v", "<i/>"), S_OK);
  ASSERT_EQ(store->insert("new", 6.0, "v", "<i/>"), S_OK);
  std::vector<std::string> keys;
  store_->getNewItemKeys(keys, 0);
  EXPECT_EQ(keys, (std::vector<std::string>{"new", "B", "a", "b", "c"}));
}

// The end of a cycle writes the file, so a crash later keeps it.
TEST_P(XmlStoreTest, EndOfCycleWritesTheFile) {
  storeDocument(*store_, "k", "http://f/", "1");
  const std::string file = folder_ + ".system/feeds.xml";
  EXPECT_FALSE(fs::exists(file) && montest::readFile(file).find("http://f/") != std::string::npos);
  store_->endCycle();
  EXPECT_NE(montest::readFile(file).find("http://f/"), std::string::npos);
}

// Feed objects insert on several threads while the accessor's threads read
// the counts and the monitor reads the new keys: none is lost.
TEST_P(XmlStoreTest, ConcurrentInsertsAndReads) {
  IFeedsStorePtr store = com();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i)
        if (store->insert("k" + std::to_string(t) + "-" + std::to_string(i), i, "v", "<i/>") != S_OK)
          ++failures;
    });
  threads.emplace_back([&] {
    std::vector<std::string> keys;
    for (int i = 0; i < 50; ++i) {
      store_->getTotalItemCount();
      store_->getNewItemKeys(keys, 10);
      storeDocument(*store_, "d" + std::to_string(i), "http://f/", "v");
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(store_->getItemCount(), 8000);
  EXPECT_EQ(store_->getKeys().size(), 50u);
}

INSTANTIATE_TEST_SUITE_P(Xml, XmlStoreTest, ::testing::Values("xml"));

// ---------------------------------------------------------------- the factory

class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    registerFakeService();
  }
};

TEST_F(FactoryTest, NoSelectedRowMakesAJetStore) {
  montest::useSettingsServers(montest::systemSettings(""));
  CFeedsStoreFactory factory;
  EXPECT_NE(dynamic_cast<CJetFeedsStore*>(CFeedsStoreFactory::getStore()), nullptr);
}

TEST_F(FactoryTest, AnUnknownTypeMakesNoStoreAndNoAccessor) {
  for (const char* type : {"Jet", "XML", "hashtable"}) {
    montest::useSettingsServers(montest::systemSettings(type));
    CFeedsStoreFactory factory;
    EXPECT_EQ(CFeedsStoreFactory::getStore(), nullptr) << type;
    CComObject<CFeedsStoreAccessor>* accessor = nullptr;
    EXPECT_EQ(CComObject<CFeedsStoreAccessor>::CreateInstance(&accessor), E_OUTOFMEMORY) << type;
  }
}

TEST_F(FactoryTest, FactoriesShareOneStore) {
  montest::useSettingsServers(montest::systemSettings("xml"));
  auto first = std::make_unique<CFeedsStoreFactory>();
  CFeedsStore* store = CFeedsStoreFactory::getStore();
  ASSERT_NE(store, nullptr);
  auto second = std::make_unique<CFeedsStoreFactory>();
  EXPECT_EQ(CFeedsStoreFactory::getStore(), store);
  first.reset();
  EXPECT_EQ(CFeedsStoreFactory::getStore(), store);
  second.reset();
  EXPECT_EQ(CFeedsStoreFactory::getStore(), nullptr);
  CFeedsStoreFactory third;
  EXPECT_NE(CFeedsStoreFactory::getStore(), nullptr);
}

// A factory hands out only the store it holds a reference to: one whose
// own making failed never hands out the store another factory made later,
// which that one may free.
TEST_F(FactoryTest, AFactoryHandsOutOnlyTheStoreItHolds) {
  montest::useSettingsServers(montest::systemSettings("hashtable"));
  CFeedsStoreFactory failed;
  montest::useSettingsServers(montest::systemSettings("xml"));
  auto made = std::make_unique<CFeedsStoreFactory>();
  ASSERT_NE(made->store(), nullptr);
  EXPECT_EQ(failed.store(), nullptr);
  EXPECT_THROW(failed.require("m"), std::runtime_error);
  EXPECT_EQ(&made->require("m"), made->store());
  made.reset();
  EXPECT_EQ(CFeedsStoreFactory::getStore(), nullptr);
}

// ---------------------------------------------------------------- the manager

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    registerFakeService();
    montest::useSettingsServers(montest::systemSettings("xml"));
    folder_ = montest::feedsFolder();
    fs::remove_all(folder_ + ".system");
    fs::remove_all(folder_);
    factory_ = std::make_unique<CFeedsStoreFactory>();
    store_ = CFeedsStoreFactory::getStore();
    ASSERT_NE(store_, nullptr);
    CComObject<CFeedsManager>* object = nullptr;
    ASSERT_EQ(CComObject<CFeedsManager>::CreateInstance(&object), S_OK);
    manager_ = static_cast<IFeedsManager*>(object);
  }
  void TearDown() override {
    manager_ = nullptr;
    factory_.reset();
  }

  // Documents "key1" to "key<n>", numbered 1 to n by the store.
  void fill(int n) {
    for (int i = 1; i <= n; ++i) {
      CLumoraDocument document("key" + std::to_string(i));
      store_->insertDocument(document);
    }
  }

  std::string folder_;
  std::unique_ptr<CFeedsStoreFactory> factory_;
  CFeedsStore* store_ = nullptr;
  IFeedsManagerPtr manager_;
};

TEST_F(ManagerTest, StubsAndKeys) {
  struct Case {
    int localId;
    const char* stub;
  };
  fill(134);
  for (const Case& c : {Case{7, "/07/7.qzitem"}, Case{100, "/00/100.qzitem"},
                        Case{134, "/34/134.qzitem"}}) {
    const std::string key = "key" + std::to_string(c.localId);
    BSTR stub;
    ASSERT_EQ(manager_->key2stub(key, &stub), S_OK);
    EXPECT_EQ(stub, folder_ + c.stub);
    EXPECT_TRUE(fs::is_directory(getDirectoryPath(stub))) << stub;
    BSTR back;
    ASSERT_EQ(manager_->stub2key(stub, &back), S_OK);
    EXPECT_EQ(back, key);
    ASSERT_EQ(manager_->stub2key(getFileName(stub), &back), S_OK);
    EXPECT_EQ(back, key);
    ASSERT_EQ(manager_->stub2key("/elsewhere/" + getFileName(stub), &back), S_OK);
    EXPECT_EQ(back, key);
  }
  BSTR key;
  EXPECT_EQ(manager_->stub2key(folder_ + "/07/seven.qzitem", &key), DISP_E_TYPEMISMATCH);
}

TEST_F(ManagerTest, PreservedItems) {
  const std::string stub = folder_ + "/07/7.qzitem";
  put(stub, "<item/>");
  VARIANT_BOOL preserved = VARIANT_TRUE;
  ASSERT_EQ(manager_->isPreservedItem(stub, &preserved), S_OK);
  EXPECT_EQ(preserved, VARIANT_FALSE);
  ASSERT_EQ(manager_->preserveItem(stub), S_OK);
  ASSERT_EQ(manager_->isPreservedItem(stub, &preserved), S_OK);
  EXPECT_EQ(preserved, VARIANT_TRUE);
  ASSERT_EQ(manager_->unpreserveItem(stub), S_OK);
  ASSERT_EQ(manager_->isPreservedItem(stub, &preserved), S_OK);
  EXPECT_EQ(preserved, VARIANT_FALSE);

  const std::string missing = folder_ + "/08/8.qzitem";
  EXPECT_EQ(manager_->preserveItem(missing), S_OK);
  EXPECT_EQ(manager_->unpreserveItem(missing), S_OK);
  ASSERT_EQ(manager_->isPreservedItem(missing, &preserved), S_OK);
  EXPECT_EQ(preserved, VARIANT_FALSE);
  EXPECT_FALSE(fs::exists(missing));

  // Only stubs of the feeds folder are marked.
  for (const std::string& other : {montest::feedsFolder() + ".other/9.qzitem",
                                   folder_ + "/09/9.doc", folder_ + "/../9.qzitem"}) {
    SCOPED_TRACE(other);
    put(other, "mine");
    EXPECT_EQ(manager_->preserveItem(other), E_INVALIDARG);
    EXPECT_EQ(fs::status(other).permissions() & fs::perms::owner_write, fs::perms::owner_write);
    fs::permissions(other, fs::perms::owner_write, fs::perm_options::remove);
    EXPECT_EQ(manager_->unpreserveItem(other), E_INVALIDARG);
    EXPECT_EQ(fs::status(other).permissions() & fs::perms::owner_write, fs::perms::none);
    fs::remove(other);
  }
}

TEST_F(ManagerTest, DeleteItemRemovesStubAndDocument) {
  fill(8);
  BSTR stub;
  ASSERT_EQ(manager_->key2stub("key7", &stub), S_OK);
  put(stub, "<item/>");
  ASSERT_EQ(manager_->deleteItem(stub), S_OK);
  EXPECT_FALSE(fs::exists(stub));
  EXPECT_FALSE(store_->containsKey("key7"));
  // The stub already gone: the document still goes.
  ASSERT_EQ(manager_->deleteItem(folder_ + "/08/8.qzitem"), S_OK);
  EXPECT_FALSE(store_->containsKey("key8"));
}

// A path outside the feeds folder, or not a stub, is refused even when its
// name leads to an item: neither the file nor the item goes.
TEST_F(ManagerTest, DeleteItemTakesOnlyAStub) {
  fill(10);
  for (const std::string& other : {montest::feedsFolder() + ".other/9.qzitem",
                                   folder_ + "/10/10.doc", folder_ + "/../9.qzitem"}) {
    SCOPED_TRACE(other);
    put(other, "mine");
    EXPECT_EQ(manager_->deleteItem(other), E_INVALIDARG);
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(store_->containsKey("key" + fs::path(other).stem().string()));
    fs::remove(other);
  }
}

TEST_F(ManagerTest, OpenFeedWithUnreadableXml) {
  // The feed class served in this process, as in qorMonitor.
  static const bool registered = [] {
    DWORD cookie = 0;
    IClassFactory* factory = CComClassFactory::create(&CRSSFeed::_CreateInstance);
    return factory && CoRegisterClassObject(CLSID_RSSFeed, factory, CLSCTX_INPROC_SERVER,
                                            REGCLS_MULTIPLEUSE, &cookie) == S_OK;
  }();
  ASSERT_TRUE(registered);
  IFeedPtr feed;
  ASSERT_EQ(manager_->openFeed("<not xml", &feed), S_OK);
  EXPECT_NE(feed, nullptr);
}

}  // namespace

// A record's feed-url read from its text is what its document reads; a text
// in another form is left to the document.
TEST(RecordFeedUrlTest, TheTextGivesWhatTheDocumentReads) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  const std::vector<std::vector<std::pair<std::string, std::string>>> records = {
      {},
      {{"key", "k"}},
      {{"key", "k"}, {"feed-url", "http://x.example/feed.xml"}, {"local-id", "7"}},
      {{"feed-url", "a&b<c>d\"e'f\tg\nh\ri \xC3\xA9"}, {"item-version", "v"}},
      {{"feed-url", ""}, {"x", "y"}},
      {{"feed-url-2", "no"}, {"feed-urls", "no"}},
  };
  for (const auto& properties : records) {
    CLumoraDocument document{_bstr_t("<document><properties/></document>")};
    for (const auto& [name, value] : properties) document.setProperty(name, value);
    const std::string xml = document.getXML().str();
    SCOPED_TRACE(xml);
    std::string feedUrl = "unset";
    ASSERT_TRUE(recordFeedUrl(xml, feedUrl));
    EXPECT_EQ(feedUrl, CLumoraDocument(_bstr_t(xml)).getProperty("feed-url"));
  }
  for (const char* other : {
           "<?xml version=\"1.0\"?><document><properties/></document>",
           "<document><properties><property value=\"v\" name=\"feed-url\"/></properties></document>",
           "<document><properties><property name='feed-url' value='v'/></properties></document>",
           "<document><properties><property name=\"feed-url\" value=\"v\" /></properties></document>",
           "<document><properties><property name=\"feed-url\" value=\"&#65;\"/></properties></document>",
           "<document><properties><!-- c --></properties></document>",
           "<document><properties><property name=\"feed-url\" value=\"v\"></property>"
           "</properties></document>",
           "<document><properties></properties><property name=\"feed-url\" value=\"v\"/></document>",
           "<document><properties><property name=\"feed-url\" value=\"v\"/>",
           "<record/>",
       }) {
    SCOPED_TRACE(other);
    std::string feedUrl;
    EXPECT_FALSE(recordFeedUrl(other, feedUrl));
  }
  CoUninitialize();
}
