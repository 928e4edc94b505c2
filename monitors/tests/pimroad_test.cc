// The PIM manager, the PIM monitor's cycle and the PIM server in this
// process, over the real settings servers, the PIM stores of the session
// and the stand-in Outlook session of pim_support.h listing items the test
// writes. The PIM catalog is paused, so that no indexer is started; the
// server is driven through the pipe by the real pipe client.
#include "monitors/qorPim/pimmanager.h"
#include "monitors/qorPim/pimmonitor.h"
#include "monitors/qorPim/pimserver.h"
#include "monitors/qorPim/pimstore.h"
#include "monitors/qorPim/pimstorefactory.h"
#include "monitors/workerslot.h"
#include "pim_support.h"
#include "runtime/datetime.h"
#include "runtime/logger.h"
#include "runtime/pipeclients.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

namespace fs = std::filesystem;
using pimtest::Item;

namespace {

const std::string kMore =
    "<CIS><catalogs><catalog catalog-type='pim' paused='true'/></catalogs></CIS>"
    "<pim rescan-catalog='false' test-session-release='400'/>";

const std::string kAllKinds =
    "<contacts enabled='true'/><calendar enabled='true'/><notes enabled='true'/>"
    "<tasks enabled='true'/>";

// Stubs of the PIM folder by name ("34/1234.qzcontact").
std::map<std::string, fs::path> stubs(const std::string& folder) {
  std::map<std::string, fs::path> found;
  if (!fs::exists(folder)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) found[fs::relative(entry.path(), folder).string()] = entry.path();
  return found;
}

DATE localDate(int year, int month, int day, int hour, int minute) {
  return CMapiDateTime(year, month, day, hour, minute, 0).toVariantTime();
}

void setItems(const std::vector<Item>& items) {
  std::lock_guard<std::mutex> hold(pimtest::items().lock);
  pimtest::items().items = items;
}

class PimRoadTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    pimtest::serviceState() = mailtest::ServiceState::kEnabled;
    ASSERT_NO_FATAL_FAILURE(pimtest::usePimSession(pimtest::systemSettings(GetParam(), kMore), true));
    ASSERT_NO_FATAL_FAILURE(
        pimtest::setUserPim("item-rate='400' check-interval='1' idle-trigger='1'", kAllKinds));
    pimtest::items().reset();
    folder_ = pimtest::pimFolder();
    fs::remove_all(folder_ + ".system");
    fs::remove_all(folder_);
    factory_ = std::make_unique<CPimStoreFactory>();
    store_ = CPimStoreFactory::getStore();
    ASSERT_NE(store_, nullptr);
  }
  void TearDown() override { factory_.reset(); }

  IPimManagerPtr manager() {
    CComObject<CPimManager>* object = nullptr;
    EXPECT_EQ(CComObject<CPimManager>::CreateInstance(&object), S_OK);
    return IPimManagerPtr(static_cast<IPimManager*>(object));
  }

  std::string folder_;
  std::unique_ptr<CPimStoreFactory> factory_;
  CPimStore* store_ = nullptr;
};

// ---------------------------------------------------------------- the manager

TEST_P(PimRoadTest, StubPathsFollowTheLocalIdAndTheKind) {
  struct Case {
    LONG type;
    const char* extension;
  };
  for (const Case& c : {Case{pimContact, "qzcontact"}, Case{pimEvent, "qzevent"},
                        Case{pimNote, "qznote"}, Case{pimTask, "qztask"}}) {
    const std::string key = std::string("k") + c.extension;
    CLumoraDocument document(key);
    document.setProperty("item-type", std::to_string(c.type));
    store_->insertDocument(document);
    const std::string localId = store_->getDocument(key).getProperty("local-id");
    BSTR stub;
    ASSERT_EQ(manager()->key2stub(key, &stub), S_OK);
    char folder[8];
    std::snprintf(folder, sizeof folder, "%02d", std::stoi(localId) % 100);
    EXPECT_EQ(std::string(stub), folder_ + "/" + folder + "/" + localId + "." + c.extension);
    EXPECT_TRUE(fs::is_directory(fs::path(std::string(stub)).parent_path()));
    BSTR back;
    ASSERT_EQ(manager()->stub2key(stub, &back), S_OK);
    EXPECT_EQ(std::string(back), key);
    // The extension is not looked at.
    ASSERT_EQ(manager()->stub2key(folder_ + "/00/" + localId + ".qztask", &back), S_OK);
    EXPECT_EQ(std::string(back), key);
  }
  for (const char* type : {"3", "0"}) {
    CLumoraDocument document(std::string("odd") + type);
    document.setProperty("item-type", type);
    store_->insertDocument(document);
    BSTR stub = "unset";
    EXPECT_EQ(manager()->key2stub(std::string("odd") + type, &stub), E_FAIL);
    EXPECT_EQ(std::string(stub), "unset");
  }
  BSTR key;
  EXPECT_NE(manager()->stub2key(folder_ + "/00/notanumber.qznote", &key), S_OK);
}

TEST_P(PimRoadTest, SessionsOnlyForThePimClient) {
  IPimSessionPtr session;
  EXPECT_EQ(manager()->openSession("Eudora", &session), E_FAIL);
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(manager()->openEnabledSession(&session), S_OK);
  EXPECT_NE(session, nullptr);
}

TEST_P(PimRoadTest, DeleteItemRemovesTheStubTheItemAndTheRecord) {
  setItems({{"Contact|1", pimContact, 1000.0, "1", "<item/>"}});
  CPimMonitor monitor;
  ASSERT_TRUE(monitor.initInstance());
  LONG checkSize = 0;
  ASSERT_TRUE(monitor.cycle(*store_, checkSize));
  const std::string stub = CPimManager::stubPath(*store_, folder_, "contact");
  ASSERT_TRUE(fs::exists(stub));
  // The session refusing would change nothing here: its answer is logged.
  ASSERT_EQ(manager()->deleteItem(stub), S_OK);
  EXPECT_FALSE(fs::exists(stub));
  EXPECT_FALSE(store_->containsKey("contact"));
  EXPECT_EQ(pimtest::items().deleted, (std::vector<std::string>{"Contact|1 1"}));
  monitor.exitInstance();
}

TEST_P(PimRoadTest, DeleteItemDeletesInPlaceOfTheStubOnlyAStubOfItsKind) {
  // A note record whose computed stub is not there; the path names a file
  // of the same number.
  auto noteAt = [&](const std::string& folder, const char* extension) {
    CLumoraDocument document(std::string("note"));
    document.setProperty("item-type", "4");
    store_->insertDocument(document);
    const std::string path =
        folder + "/" + store_->getDocument("note").getProperty("local-id") + extension;
    fs::create_directories(folder);
    montest::writeFile(path, "keep");
    return path;
  };
  struct Case {
    std::string folder;
    const char* extension;
    bool deleted;
  };
  // A path that is no stub of the record's kind in the PIM folder names no
  // item: it is refused before the item, its record or any file is touched.
  for (const Case& c : {Case{folder_ + ".other", ".qznote", false},
                        Case{folder_ + "/00", ".doc", false},
                        Case{folder_ + "/00", ".qzcontact", false},
                        Case{folder_ + "/00", ".qznote", true}}) {
    const std::string path = noteAt(c.folder, c.extension);
    SCOPED_TRACE(path);
    ASSERT_EQ(manager()->deleteItem(path), c.deleted ? S_OK : E_INVALIDARG);
    EXPECT_EQ(fs::exists(path), !c.deleted);
    EXPECT_EQ(store_->containsKey("note"), !c.deleted);
    if (store_->containsKey("note")) store_->removeDocument("note");
  }
}

// ---------------------------------------------------------------- the monitor

TEST_P(PimRoadTest, ACycleStubsEveryKindAndDeletesVanishedItems) {
  const DATE date = localDate(2004, 1, 15, 9, 30);
  setItems({{"C1", pimContact, date, "1", ""},
            {"E1", pimEvent, date + 1, "1", ""},
            {"N1", pimNote, date + 2, "1", ""},
            {"T1", pimTask, date + 3, "1", ""}});
  CPimMonitor monitor;
  ASSERT_TRUE(monitor.initInstance());
  LONG checkSize = 0;
  ASSERT_TRUE(monitor.cycle(*store_, checkSize));
  auto found = stubs(folder_);
  ASSERT_EQ(found.size(), 4u);
  std::map<std::string, int> extensions;
  for (const auto& [name, path] : found) {
    ++extensions[path.extension().string()];
    EXPECT_EQ(fs::file_size(path), 0u);
  }
  EXPECT_EQ(extensions, (std::map<std::string, int>{
                            {".qzcontact", 1}, {".qzevent", 1}, {".qznote", 1}, {".qztask", 1}}));
  const CLumoraDocument contact = store_->getDocument("c1");
  EXPECT_EQ(contact.getProperty("item-id"), "C1");
  EXPECT_EQ(contact.getProperty("item-type"), "1");
  EXPECT_EQ(contact.getProperty("item-version"), "1");
  struct stat info {};
  ASSERT_EQ(stat(CPimManager::stubPath(*store_, folder_, "c1").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtime, 1074177000);  // New York, -5 h
  // Kind by kind.
  EXPECT_EQ(pimtest::items().masks, (std::vector<LONG>{pimContact, pimEvent, pimNote, pimTask}));
  EXPECT_EQ(pimtest::items().logons, (std::vector<std::string>{"user:quorvand"}));
  // Notes disabled: the next complete listing removes the note.
  ASSERT_NO_FATAL_FAILURE(pimtest::setUserPim(
      "item-rate='400'", "<contacts enabled='true'/><tasks enabled='true'/>"
                         "<calendar enabled='false'/><journal enabled='true'/>"));
  {
    std::lock_guard<std::mutex> hold(pimtest::items().lock);
    pimtest::items().masks.clear();
  }
  ASSERT_TRUE(monitor.cycle(*store_, checkSize));
  EXPECT_EQ(pimtest::items().masks, (std::vector<LONG>{pimContact, pimTask}));
  EXPECT_FALSE(store_->containsKey("n1"));
  EXPECT_FALSE(store_->containsKey("e1"));
  EXPECT_EQ(stubs(folder_).size(), 2u);
  monitor.exitInstance();
}

TEST_P(PimRoadTest, AChangedItemRewritesItsStubInPlace) {
  const DATE date = localDate(2004, 7, 15, 9, 30);
  setItems({{"E1", pimEvent, date, "v1", ""}});
  CPimMonitor monitor;
  ASSERT_TRUE(monitor.initInstance());
  LONG checkSize = 0;
  ASSERT_TRUE(monitor.cycle(*store_, checkSize));
  const std::string stub = CPimManager::stubPath(*store_, folder_, "e1");
  store_->setFiltered("e1", true);
  // Unchanged: nothing is written again.
  ASSERT_TRUE(monitor.cycle(*store_, checkSize));
  setItems({{"E1", pimEvent, date + 1, "v2", ""}});
  ASSERT_TRUE(monitor.cycle(*store_, checkSize));
  EXPECT_EQ(CPimManager::stubPath(*store_, folder_, "e1"), stub);
  EXPECT_EQ(stubs(folder_).size(), 1u);
  EXPECT_EQ(store_->getDocument("e1").getProperty("item-version"), "v2");
  struct stat info {};
  ASSERT_EQ(stat(stub.c_str(), &info), 0);
  EXPECT_EQ(info.st_mtime, 1089898200 + 86400);
  monitor.exitInstance();
}

// A changed item whose stub cannot be written again (here a folder holds
// its path) keeps its record and its stub path, so that nothing is left
// without a record; once the stub can be written it is, in place.
TEST_P(PimRoadTest, AStubThatCannotBeRewrittenKeepsItsRecord) {
  const DATE date = localDate(2004, 7, 15, 9, 30);
  setItems({{"E1", pimEvent, date, "v1", ""}});
  CPimMonitor monitor;
  ASSERT_TRUE(monitor.initInstance());
  LONG checkSize = 0;
  ASSERT_TRUE(monitor.cycle(*store_, checkSize));
  const std::string stub = CPimManager::stubPath(*store_, folder_, "e1");
  ASSERT_TRUE(fs::remove(stub));
  ASSERT_TRUE(fs::create_directories(stub + "/blocked"));
  setItems({{"E1", pimEvent, date + 1, "v2", ""}});
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(monitor.cycle(*store_, checkSize));
    ASSERT_TRUE(store_->containsKey("e1"));
    EXPECT_EQ(CPimManager::stubPath(*store_, folder_, "e1"), stub);
    EXPECT_EQ(store_->getDocument("e1").getProperty("item-version"), "v1");
    EXPECT_TRUE(stubs(folder_).empty());
  }
  fs::remove_all(stub);
  ASSERT_TRUE(monitor.cycle(*store_, checkSize));
  EXPECT_EQ(store_->getDocument("e1").getProperty("item-version"), "v2");
  EXPECT_EQ(stubs(folder_), (std::map<std::string, fs::path>{{fs::relative(stub, folder_), stub}}));
  monitor.exitInstance();
}

TEST_P(PimRoadTest, AnIncompleteListingDeletesNothing) {
  setItems({{"A", pimNote, 1000.0, "1", ""}, {"B", pimNote, 1001.0, "1", ""}});
  CPimMonitor monitor;
  ASSERT_TRUE(monitor.initInstance());
  LONG checkSize = 0;
  ASSERT_TRUE(monitor.cycle(*store_, checkSize));
  // An item that could not be read: what was listed is stubbed, nothing
  // unlisted is deleted.
  setItems({{"A", pimNote, 1000.0, "1", ""}, {"C", pimNote, 1002.0, "1", ""}});
  pimtest::items().complete = false;
  EXPECT_FALSE(monitor.cycle(*store_, checkSize));
  EXPECT_TRUE(store_->containsKey("b"));
  EXPECT_TRUE(store_->containsKey("c"));
  EXPECT_EQ(stubs(folder_).size(), 3u);
  monitor.exitInstance();
}

INSTANTIATE_TEST_SUITE_P(Stores, PimRoadTest, ::testing::Values("xml", "jet"));

// ---------------------------------------------------------------- the server

class PimServerTest : public PimRoadTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PimRoadTest::SetUp());
    out_ = folder_ + ".out";
    fs::remove_all(out_);
    fs::create_directories(out_);
    fs::create_directories(getDefaultLogDirectory());
    wakeup_ = CreateEventW(nullptr, TRUE, FALSE, CPimMonitor::kWakeupEventName);
    ResetEvent(wakeup_);
    server_ = new CPimServer();
    server_->start();
    ASSERT_TRUE(pimtest::waitFor([] { return namedMutexExists(CPimServer::kBeaconName); }));
  }
  void TearDown() override {
    if (server_) CPimServer::finish(server_);
    EXPECT_FALSE(namedMutexExists(CPimServer::kBeaconName));
    CloseHandle(wakeup_);
    PimRoadTest::TearDown();
  }
  // An item with its record; the stub's path.
  std::string item(const std::string& id, LONG type, const std::string& file) {
    {
      std::lock_guard<std::mutex> hold(pimtest::items().lock);
      pimtest::items().items.push_back({id, type, 1000.0, "1", file});
    }
    CLumoraDocument document(CPimStore::itemKey(id));
    document.setProperty("item-id", id);
    document.setProperty("item-type", std::to_string(type));
    store_->insertDocument(document);
    return CPimManager::stubPath(*store_, folder_, CPimStore::itemKey(id));
  }
  HRESULT get(const std::string& stub, const std::string& savePath, bool complete = false) {
    CPimServerClient client;
    return client.get(stub, savePath, complete, 0, 30000);
  }

  std::string out_;
  CPimServer* server_ = nullptr;
  HANDLE wakeup_ = nullptr;
};

TEST_P(PimServerTest, FetchesMarkFilteredAndKeepTheContactsXml) {
  const std::string contact =
      item("C1", pimContact, "<item><file-as>Doe</file-as><company-name>Acme</company-name></item>");
  const std::string note = item("N1", pimNote, "a note");
  EXPECT_EQ(get("", ""), S_OK);
  EXPECT_EQ(pimtest::items().sessions, 0);
  const LONG before = CPimStore::getContactsModifiedCount();
  ASSERT_EQ(get(contact, out_ + "/c.xml"), S_OK);
  ASSERT_EQ(get(note, out_ + "/n.txt"), S_OK);
  EXPECT_EQ(montest::readFile(out_ + "/n.txt"), "a note");
  // Every fetch marks, complete or not.
  EXPECT_EQ(store_->getFilteredCount(true), 2);
  EXPECT_NE(store_->getDocument("c1").getProperty("item-xml").find("Acme"), std::string::npos);
  EXPECT_EQ(CPimStore::getContactsModifiedCount(), before + 1);
  EXPECT_EQ(store_->getContactsXML()->selectNodes("/contacts/item")->get_length(), 1);
  EXPECT_EQ(pimtest::items().fetched, (std::vector<std::string>{"C1 1", "N1 4"}));
  // A stub without a record: E_FAIL.
  EXPECT_EQ(get(folder_ + "/77/77.qznote", out_ + "/x"), E_FAIL);
  const std::string csv = montest::readFile(getDefaultLogDirectory() + "/pim-performance.csv");
  EXPECT_NE(csv.find("," + fs::path(note).stem().string() + ",n.txt,"), std::string::npos) << csv;
  EXPECT_EQ(csv.find("complete"), std::string::npos) << csv;
}

TEST_P(PimServerTest, TheSessionIsRenewedAtThe257thConnectionAndReleasedWhenIdle) {
  const std::string a = item("A", pimNote, "x");
  ASSERT_EQ(get(a, out_ + "/a"), S_OK);
  for (int i = 2; i <= 256; ++i) ASSERT_EQ(get(a, out_ + "/a"), S_OK) << i;
  EXPECT_EQ(pimtest::items().sessions, 1);
  ASSERT_EQ(get(a, out_ + "/a"), S_OK);
  EXPECT_EQ(pimtest::items().sessions, 2);
}

TEST_P(PimServerTest, TheMonitorIsWokenBelowATenth) {
  const std::string a = item("A", pimNote, "x");
  for (int i = 0; i < 100; ++i) {
    CLumoraDocument document("fill" + std::to_string(i));
    document.setProperty("item-type", "4");
    store_->insertDocument(document);
  }
  // 101 documents, none listed: the first fetch marks A and sees 100.
  ASSERT_EQ(get(a, out_ + "/a"), S_OK);
  for (int i = 0; i < 90; ++i) store_->setFiltered("fill" + std::to_string(i), true);
  ASSERT_EQ(get(a, out_ + "/a"), S_OK);  // 10 left: not below a tenth
  EXPECT_NE(WaitForSingleObject(wakeup_, 0), WAIT_OBJECT_0);
  store_->setFiltered("fill90", true);
  ASSERT_EQ(get(a, out_ + "/a"), S_OK);  // 9
  EXPECT_EQ(WaitForSingleObject(wakeup_, 0), WAIT_OBJECT_0);
}

INSTANTIATE_TEST_SUITE_P(Stores, PimServerTest, ::testing::Values("xml", "jet"));

}  // namespace
