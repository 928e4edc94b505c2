// IndexerAccessor and the document monitor's housekeeping against a real
// content index: ciservice and its filter host run on the test's own bus
// with two catalogs ("LumoraLocal" over a folder of files, "LumoraMail"
// without scopes); a test filter marks "*.lum" files with the system's
// content type.
#include "catalog/ciutility.h"
#include "indexsvc/qorLumoraSvc/documentmonitor.h"
#include "indexsvc/qorLumoraSvc/indexeraccessor.h"
#include "indexsvc/qorLumoraSvc/jetdocumentstore.h"
#include "indexsvc/qorLumoraSvc/service.h"
#include "indexsvc/qorlumorasvc.h"
#include "platform/index/ciquery.h"
#include "platform/index/client.h"
#include "platform/com/wire.h"
#include "platform/index/filterhost.h"
#include "platform/win/registry.h"
#include "runtime/document.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "svc_support.h"

namespace {

using svctest::Session;

constexpr const char kLocal[] = "LumoraLocal";
constexpr const char kMail[] = "LumoraMail";
constexpr const char kIndexKey[] = "System\\CurrentControlSet\\Control\\ContentIndex";

std::string catalogsSettings(const std::string& housekeeping = {}) {
  return "<CIS>" + housekeeping +
         "<catalogs>"
         "<catalog catalog-type='local' catalog-name='LumoraLocal'/>"
         "<catalog catalog-type='email' catalog-name='LumoraMail'/>"
         "<catalog catalog-type='feeds' catalog-name='LumoraFeeds'/>"
         "<catalog catalog-type='pim' catalog-name='LumoraPim'/>"
         "<catalog catalog-type='net' catalog-name='LumoraNet'/>"
         "</catalogs></CIS>";
}

std::string docs() { return Session::get().root() + "/home/docs"; }

// Writes a file, making its folders.
void put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  svctest::writeFile(path, text);
}

std::string file(const std::string& name, const std::string& text = "words of the file") {
  const std::string path = docs() + "/" + name;
  put(path, text);
  return path;
}

void setText(const std::string& keyPath, const char* name, const std::string& text) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 DWORD(text.size() + 1));
  RegCloseKey(key);
}

// The session's content index, its two catalogs and the programs the bus
// starts; `settings` is system.xml.
void prepareIndex(const std::string& settings) {
  Session& session = Session::get();
  svctest::writeFile(session.stateFolder() + "/system.xml", settings);
  std::string err;
  ASSERT_EQ(session.run({svctest::built("qorLumoraSvc"), "RegServer"}, nullptr, &err), 0) << err;
  ASSERT_EQ(session.run({svctest::builtInTree("platform/index/ciservice"), "-RegServer"}, nullptr,
                        &err),
            0)
      << err;
  ASSERT_EQ(session.run({svctest::builtInTree("platform/com/qorregsvr"),
                         svctest::builtInTree("platform/index/libindexadmin.so")},
                        nullptr, &err),
            0)
      << err;
  ASSERT_EQ(ci::runRegistration(svctest::builtInTree("platform/index/cifilterhost"),
                                svctest::built("libsvcContentFilter.so"), false, 30000)
                .value_or(99),
            0u);
  ASSERT_TRUE(session.startBus());
  file("a.lum", "alpha");
  file("b.lum", "beta");
  file("c.txt", "gamma");
  // The property cache keeps the system's content type.
  for (const char* catalog : {kLocal, kMail}) {
    ci::client::createCatalog(catalog, session.stateFolder() + "/catalogs/" + catalog);
    setText(std::string(kIndexKey) + "\\Catalogs\\" + catalog + "\\Properties",
            "AA69B8CB-2620-4097-81F9-1CC3D0E15C2C 3", "31,64,1,1");
  }
  ci::client::addScope(kLocal, ci::config::ScopeInfo{docs(), false, ""});
}

void stopIndex() {
  if (ci::client::isIndexerRunning()) {
    ci::client::stopIndexer();
    ci::client::waitForIndexer(false, 60000);
  }
}

std::vector<std::string> primaryKeys(const std::string& xml) {
  std::vector<std::string> keys;
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  if (document->loadXML(xml) != VARIANT_TRUE) return {"<not xml>"};
  if (std::string(document->get_documentElement()->get_nodeName()) != "index-primary-keys")
    return {"<wrong root>"};
  MSXML2::IXMLDOMNodeListPtr list = document->selectNodes("/index-primary-keys/primary-key");
  while (MSXML2::IXMLDOMNodePtr key = list->nextNode()) keys.push_back(key->get_text());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// ---------------------------------------------------------------- over the bus

class IndexerAccessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepareIndex(svctest::systemSettings(false, catalogsSettings())));
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(accessor.CreateInstance(CLSID_IndexerAccessor, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "---- logs of the session:\n" << svctest::logs() << "----\n";
    accessor = nullptr;
    stopIndex();
    CoUninitialize();
  }
  IIndexerAccessorPtr accessor;
};

TEST_F(IndexerAccessorTest, ControlsTheIndexerAndItsCatalogsByKind) {
  ASSERT_TRUE(com::objectLocation(accessor, nullptr, nullptr)) << "served by qorLumoraSvc";
  LONG flag = -1;
  ASSERT_EQ(accessor->isIndexerRunning(&flag), S_OK);
  EXPECT_EQ(flag, 0);
  // No counts while the indexer is stopped; the [out] value stays.
  ULONG count = 77;
  EXPECT_EQ(accessor->getCatalogTotalCount(kLocal, ".", &count), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(accessor->getCatalogToIndexCount(kLocal, ".", &count), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(count, 77u);
  ULONG state = 0;
  ASSERT_EQ(accessor->getCatalogState(kLocal, ".", &state), S_OK);
  EXPECT_EQ(state, CICAT_STOPPED);

  ASSERT_EQ(accessor->startIndexer(_variant_t(10)), S_OK);
  ASSERT_EQ(accessor->isIndexerRunning(&flag), S_OK);
  EXPECT_EQ(flag, 1);
  EXPECT_TRUE(svctest::waitFor([&] {
    return accessor->getCatalogTotalCount(kLocal, ".", &count) == S_OK && count == 3;
  }, 120000)) << count;
  ASSERT_TRUE(ci::client::waitUntilIdle(kLocal, 120000));
  ASSERT_EQ(accessor->getCatalogToIndexCount(kLocal, ".", &count), S_OK);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(accessor->getCatalogDeferredCount(kMail, ".", &count), S_OK);
  EXPECT_EQ(count, 0u);
  // A catalog the index does not have counts 0.
  ASSERT_EQ(accessor->getCatalogTotalCount("NoSuchCatalog", ".", &count), S_OK);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(accessor->getCatalogStatus(kLocal, ".", &state), S_OK);
  EXPECT_EQ(state & CI_STATE_READ_ONLY, 0u);

  // Kinds become names through the settings.
  const struct {
    tagCatalogType type;
    HRESULT hr;
    const char* name;
  } names[] = {{CATTYPE_LOCAL, S_OK, kLocal},
               {CATTYPE_EMAIL, S_OK, kMail},
               {CATTYPE_NET, S_OK, "LumoraNet"},
               {CATTYPE_ALL, E_INVALIDARG, ""},
               {CATTYPE_UNKNOWN, E_INVALIDARG, ""},
               {tagCatalogType(7), E_INVALIDARG, ""}};
  for (const auto& n : names) {
    BSTR name = "";
    EXPECT_EQ(accessor->getCatalogName(n.type, &name), n.hr) << n.type;
    EXPECT_EQ(name, n.name) << n.type;
  }

  // States by kind; CATTYPE_ALL needs every kind (feeds, pim and net have
  // no catalog in the index).
  ASSERT_EQ(accessor->isCatalogRunning(CATTYPE_LOCAL, &flag), S_OK);
  EXPECT_EQ(flag, 1);
  ASSERT_EQ(accessor->isCatalogRunning(CATTYPE_ALL, &flag), S_OK);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(accessor->isCatalogPaused(CATTYPE_UNKNOWN, &flag), E_INVALIDARG);

  ASSERT_EQ(accessor->pauseCatalog(CATTYPE_LOCAL, _variant_t(5)), S_OK);
  ASSERT_EQ(accessor->isCatalogPaused(CATTYPE_LOCAL, &flag), S_OK);
  EXPECT_EQ(flag, 1);
  ASSERT_EQ(accessor->getCatalogState(kLocal, ".", &state), S_OK);
  EXPECT_EQ(state, CICAT_READONLY);
  ASSERT_EQ(accessor->continueCatalog(CATTYPE_LOCAL, _variant_t(5)), S_OK);
  ASSERT_EQ(accessor->isCatalogPaused(CATTYPE_LOCAL, &flag), S_OK);
  EXPECT_EQ(flag, 0);
  ASSERT_EQ(accessor->stopCatalog(CATTYPE_EMAIL, _variant_t(5)), S_OK);
  ASSERT_EQ(accessor->isCatalogRunning(CATTYPE_EMAIL, &flag), S_OK);
  EXPECT_EQ(flag, 0);
  ASSERT_EQ(accessor->getCatalogState(kMail, ".", &state), S_OK);
  EXPECT_EQ(state, CICAT_STOPPED);
  ASSERT_EQ(accessor->startCatalog(CATTYPE_EMAIL, _variant_t(5)), S_OK);
  ASSERT_EQ(accessor->isCatalogRunning(CATTYPE_EMAIL, &flag), S_OK);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(accessor->startCatalog(CATTYPE_UNKNOWN, vtMissing), E_INVALIDARG);

  // Scopes.
  BSTR xml;
  ASSERT_EQ(accessor->getScopes(CATTYPE_LOCAL, &xml), S_OK);
  EXPECT_EQ(xml, "<scopes><scope path=\"" + docs() + "\" exclude=\"false\"/></scopes>");
  EXPECT_EQ(accessor->getScopes(CATTYPE_ALL, &xml), E_INVALIDARG);
  ASSERT_EQ(accessor->getScopes(CATTYPE_EMAIL, &xml), S_OK);
  EXPECT_EQ(xml, "<scopes/>");

  // The documents the system's filter marked, over every configured catalog
  // the index has.
  ASSERT_EQ(accessor->pkQuery(&xml), S_OK);
  EXPECT_EQ(primaryKeys(xml), (std::vector<std::string>{docs() + "/a.lum", docs() + "/b.lum"}));

  // Maintenance calls.
  EXPECT_EQ(accessor->forceMerge(CATTYPE_LOCAL), S_OK);
  EXPECT_EQ(accessor->rescanCatalogs(CATTYPE_FEEDS, VARIANT_TRUE), S_OK);
  EXPECT_EQ(accessor->rescanCatalogs(CATTYPE_LOCAL, VARIANT_FALSE), S_OK);
  const std::string d = file("d.lum", "delta");
  EXPECT_EQ(accessor->rescanScope(CATTYPE_LOCAL, docs() + "/", VARIANT_TRUE), S_OK);
  EXPECT_TRUE(svctest::waitFor([&] {
    return accessor->getCatalogTotalCount(kLocal, ".", &count) == S_OK && count == 4;
  }, 30000)) << count;

  IDispatch* admin = nullptr;
  ASSERT_EQ(accessor->get_indexerAdmin(&admin), S_OK);
  ASSERT_NE(admin, nullptr);
  admin->Release();

  ASSERT_EQ(accessor->stopIndexer(_variant_t(10)), S_OK);
  ASSERT_EQ(accessor->isIndexerRunning(&flag), S_OK);
  EXPECT_EQ(flag, 0);
}

// ---------------------------------------------------------------- registry and services

// The type and bytes of a value below HKEY_LOCAL_MACHINE; type 0 when there
// is none, REG_NONE (-1 as DWORD) when the key is missing.
std::pair<DWORD, std::string> regValue(const std::string& keyPath, const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return {DWORD(-1), ""};
  char data[256];
  DWORD size = sizeof data, type = 0;
  std::pair<DWORD, std::string> out{0, ""};
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) ==
      ERROR_SUCCESS)
    out = {type, std::string(data, size)};
  RegCloseKey(key);
  return out;
}

std::string dword(DWORD value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

class ServiceCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Session& session = Session::get();
    svctest::writeFile(session.stateFolder() + "/system.xml",
                       svctest::systemSettings(false, catalogsSettings()));
    ASSERT_EQ(session.run({svctest::built("qorLumoraSvc"), "RegServer"}), 0);
    ASSERT_TRUE(session.startBus());
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(accessor.CreateInstance(CLSID_IndexerAccessor, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  }
  void TearDown() override {
    accessor = nullptr;
    CoUninitialize();
  }
  IIndexerAccessorPtr accessor;
};

TEST_F(ServiceCallsTest, RegistryWritesStayInTheIndexAndProductKeys) {
  const std::string index = std::string(kIndexKey) + "\\";
  VARIANT i2;
  i2.vt = VT_I2;
  i2.iVal = 7;
  VARIANT r8;
  r8.vt = VT_R8;
  r8.dblVal = 1.5;
  VARIANT error;
  error.vt = VT_ERROR;
  error.scode = E_FAIL;
  double half = 1.5;
  const struct {
    std::string name;
    VARIANT value;
    HRESULT hr;
    const char* key;    // where the value lands (null: nothing to look at)
    const char* value_;
    DWORD type;
    std::string bytes;
  } cases[] = {
      // The content index's keys, created when missing.
      {index + "FilterIdleTimeout", _variant_t(ULONG(9000)), S_OK, kIndexKey, "FilterIdleTimeout",
       REG_DWORD, dword(9000)},
      {index + "Catalogs\\New\\Digits", _variant_t("123"), S_OK,
       "System\\CurrentControlSet\\Control\\ContentIndex\\Catalogs\\New", "Digits", REG_SZ,
       std::string("123", 4)},
      {index + "Short", i2, S_OK, kIndexKey, "Short", REG_DWORD, dword(7)},
      {index + "Real", r8, S_OK, kIndexKey, "Real", REG_BINARY,
       std::string(reinterpret_cast<const char*>(&half), 8)},
      {index + "Bad", error, E_INVALIDARG, kIndexKey, "Bad", 0, ""},
      // The product's keys; a name ending in "\" sets the default value.
      {"Software\\QOR\\Lumora\\Filters\\XMLProxyFilter\\.foo\\", _variant_t("Name"), S_OK,
       "Software\\QOR\\Lumora\\Filters\\XMLProxyFilter\\.foo", nullptr, REG_SZ,
       std::string("Name", 5)},
      {"SOFTWARE\\qor\\lumora\\configured", _variant_t(ULONG(1)), S_OK, "Software\\QOR\\Lumora",
       "configured", REG_DWORD, dword(1)},
      {"software\\classes\\.foo\\PersistentHandler\\", _variant_t("{X}"), S_OK,
       "Software\\Classes\\.foo\\PersistentHandler", nullptr, REG_SZ, std::string("{X}", 4)},
      // Anything else is refused and nothing is written.
      {"Software\\Other\\Value", _variant_t("x"), E_ACCESSDENIED, "Software\\Other", "Value",
       DWORD(-1), ""},
      {"System\\CurrentControlSet\\Services\\x\\Start", _variant_t(ULONG(2)), E_ACCESSDENIED,
       "System\\CurrentControlSet\\Services\\x", "Start", DWORD(-1), ""},
      {"System\\CurrentControlSet\\Control\\ContentIndexEvil\\v", _variant_t("x"),
       E_ACCESSDENIED, "System\\CurrentControlSet\\Control\\ContentIndexEvil", "v", DWORD(-1), ""},
      {"Software\\Classes\\CLSID\\{X}\\InprocServer32\\", _variant_t("/tmp/evil.so"),
       E_ACCESSDENIED, "Software\\Classes\\CLSID\\{X}\\InprocServer32", nullptr, DWORD(-1), ""},
      {"Software\\\\QOR\\Lumora\\x", _variant_t("x"), E_ACCESSDENIED, nullptr, nullptr, 0, ""},
      {"NoBackslash", _variant_t("x"), E_ACCESSDENIED, nullptr, nullptr, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accessor->regWrite(c.name, c.value), c.hr) << c.name;
    if (c.key) {
      EXPECT_EQ(regValue(c.key, c.value_), std::make_pair(c.type, c.bytes)) << c.name;
    }
  }

  // The missing value deletes a value, or with a trailing "\" a key and its
  // sub-keys; the roots themselves stay.
  setText("Software\\QOR\\Lumora\\Gone\\Deeper", "v", "x");
  setText("Software\\QOR\\Lumora\\Kept", "v", "x");
  setText("Software\\QOR\\Lumora\\Kept", "w", "y");
  EXPECT_EQ(accessor->regWrite("Software\\QOR\\Lumora\\Kept\\v", vtMissing), S_OK);
  EXPECT_EQ(regValue("Software\\QOR\\Lumora\\Kept", "v").first, 0u);
  EXPECT_EQ(regValue("Software\\QOR\\Lumora\\Kept", "w").first, DWORD(REG_SZ));
  EXPECT_EQ(accessor->regWrite("Software\\QOR\\Lumora\\Gone\\", vtMissing), S_OK);
  EXPECT_EQ(regValue("Software\\QOR\\Lumora\\Gone\\Deeper", "v").first, DWORD(-1));
  EXPECT_EQ(accessor->regWrite("Software\\QOR\\Lumora\\", vtMissing), E_ACCESSDENIED);
  EXPECT_EQ(accessor->regWrite(index, vtMissing), E_ACCESSDENIED);
  EXPECT_EQ(regValue("Software\\QOR\\Lumora\\Kept", "w").first, DWORD(REG_SZ));
  EXPECT_EQ(regValue(kIndexKey, "FilterIdleTimeout").first, DWORD(REG_DWORD));
  EXPECT_NE(svctest::logs().find("regWrite refused for Software\\Other\\Value"),
            std::string::npos);
}

TEST_F(ServiceCallsTest, StopServiceStopsOnlyTheSystemsOwnServices) {
  // Over the bus S_FALSE arrives as S_OK; the answers themselves are
  // checked in process below.
  EXPECT_EQ(accessor->stopService("sshd"), E_INVALIDARG);
  EXPECT_EQ(accessor->stopService("dbus"), E_INVALIDARG);
  EXPECT_EQ(accessor->stopService(""), E_INVALIDARG);

  // The service stops itself on request: its program ends.
  const pid_t pid = Session::get().ownerPid("com.brevimark.Lumora.qorLumoraSvc");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(accessor->stopService("QORLUMORASVC"), S_OK);
  accessor = nullptr;
  EXPECT_TRUE(svctest::processEnds(pid, 60000));
}

TEST(StopServiceInProcess, AnswersWhetherTheServiceRan) {
  ASSERT_NO_FATAL_FAILURE(prepareIndex(svctest::systemSettings(false, catalogsSettings())));
  svctest::serveInProcess({});
  IIndexerAccessorPtr accessor;
  ASSERT_EQ(accessor.CreateInstance(CLSID_IndexerAccessor, nullptr, CLSCTX_INPROC_SERVER), S_OK);
  ASSERT_FALSE(com::objectLocation(accessor, nullptr, nullptr));
  EXPECT_EQ(accessor->stopService("cisvc"), S_FALSE);
  EXPECT_EQ(accessor->stopService("QORTMonitor"), S_FALSE);
  ci::client::startIndexer();
  ASSERT_TRUE(ci::client::isIndexerRunning());
  EXPECT_EQ(accessor->stopService("CISVC"), S_OK);
  EXPECT_TRUE(ci::client::waitForIndexer(false, 60000));
  EXPECT_EQ(accessor->stopService("cisvc"), S_FALSE);
  // In process the [out] value of a refused kind is written too.
  LONG paused = 5;
  EXPECT_EQ(accessor->isCatalogPaused(CATTYPE_UNKNOWN, &paused), E_INVALIDARG);
  EXPECT_EQ(paused, 0);
}

// ---------------------------------------------------------------- housekeeping

class HousekeepingTest : public ::testing::Test {
 protected:
  // `idle`: wait until the local catalog has nothing left to do.
  void start(const std::string& housekeeping, bool idle = true) {
    ASSERT_NO_FATAL_FAILURE(
        prepareIndex(svctest::systemSettings(false, catalogsSettings(housekeeping))));
    svctest::serveInProcess({});
    ci::client::startIndexer();
    ASSERT_TRUE(svctest::waitFor([] { return ci::client::catalogStatus(kLocal).total >= 3; },
                                 120000));
    if (idle) {
      ASSERT_TRUE(ci::client::waitUntilIdle(kLocal, 120000));
    }
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "---- logs of the session:\n" << svctest::logs() << "----\n";
    CDocumentMonitor::releaseInstance();
    releaseDocumentStore();
    stopIndex();
  }

  // A record of `key` in the store with a thumbnail file; its id.
  std::string record(const std::string& key, const std::string& type,
                     const std::string& contentType = "text/plain") {
    CLumoraDocument document{std::string(key)};
    document.setProperty("catalog-type", type);
    document.setProperty("content-type", contentType);
    getDocumentStore()->insertDocument(document);
    return document.getId();
  }
  bool has(const std::string& key) { return getDocumentStore()->containsKey(key); }

  void sync() {
    CDocumentMonitor::Use monitor = CDocumentMonitor::getInstance();
    ASSERT_TRUE(monitor);
    monitor->syncDeletions();
  }
};

TEST_F(HousekeepingTest, SyncRemovesOnlyRecordsWhoseFilesLeftASettledCatalog) {
  ASSERT_NO_FATAL_FAILURE(start("<housekeeping sync='false' rescan='false' merge='false'/>"));
  namespace fs = std::filesystem;
  const std::string a = docs() + "/a.lum";
  record(a, "local");
  const std::string gone = docs() + "/gone.lum";
  const std::string goneId = record(gone, "local");
  const std::string goneThumbnail = getThumbnailPath(goneId, "local");
  put(goneThumbnail, "jpeg");
  const std::string page = docs() + "/page.html";
  const std::string pageId = record(page, "local", "application/x-tidewells-webpage");
  const std::string pageFile = getPagePath(pageId);
  put(pageFile, "html");
  // The mail catalog is stopped, the feeds catalog is not in the index, the
  // other kinds are no catalog kinds at all.
  ci::client::stopCatalog(kMail);
  record("/mail/1", "email");
  record("/feeds/1", "feeds");
  record("/odd/1", "../..");
  record("/odd/2", "Local");
  // A thumbnail folder that leads out of the thumbnails: nothing is deleted
  // through it.
  const std::string outside = Session::get().root() + "/outside";
  fs::create_directories(outside);
  svctest::writeFile(outside + "/victim.jpg", "precious");
  const std::string thumbnails = getApplicationDataPath() + "/thumbnails/local";
  fs::create_directories(thumbnails);
  fs::create_directory_symlink(outside, thumbnails + "/abc");
  CLumoraDocument linked{docs() + "/linked.lum"};
  linked.setProperty("catalog-type", "local");
  linked.setProperty("id", "victimabc");
  getDocumentStore()->insertDocument(linked);

  sync();
  EXPECT_TRUE(has(a));
  EXPECT_FALSE(has(gone));
  EXPECT_FALSE(svctest::exists(goneThumbnail));
  EXPECT_FALSE(has(page));
  EXPECT_FALSE(svctest::exists(pageFile));
  for (const char* kept : {"/mail/1", "/feeds/1", "/odd/1", "/odd/2"})
    EXPECT_TRUE(has(kept)) << kept;
  EXPECT_FALSE(has(docs() + "/linked.lum"));
  EXPECT_EQ(svctest::readFile(outside + "/victim.jpg"), "precious");
  const std::string logs = svctest::logs();
  EXPECT_NE(logs.find("Deleting thumbnail: " + goneThumbnail), std::string::npos);
  EXPECT_NE(logs.find("Deleting URL shadow content: " + pageFile), std::string::npos);
  EXPECT_NE(logs.find("...Synchronization of missing indexer keys ends."), std::string::npos);

  // A paused catalog (as while it is re-indexed or being changed) loses no
  // record; once it runs with nothing left to do, the next sync removes it.
  ci::client::pauseCatalog(kLocal);
  const std::string later = docs() + "/later.lum";
  record(later, "local");
  sync();
  EXPECT_TRUE(has(later));
  ci::client::continueCatalog(kLocal);
  ASSERT_TRUE(svctest::waitFor([] { return ci::client::catalogState(kLocal) == "running"; },
                               10000));
  ASSERT_TRUE(ci::client::waitUntilIdle(kLocal, 30000));
  sync();
  EXPECT_FALSE(has(later));
  EXPECT_TRUE(has(a));
  // Through the storage accessor too.
  record(later, "local");
  ILumoraStorageAccessorPtr storage;
  ASSERT_EQ(storage.CreateInstance(CLSID_LumoraStorageAccessor, nullptr, CLSCTX_INPROC_SERVER),
            S_OK);
  EXPECT_EQ(storage->syncDeletions(), S_OK);
  EXPECT_FALSE(has(later));
}

// A file the settled index holds without the content-type mark (here one
// the test filter does not mark, as a file filtered before its catalog kept
// the property) keeps its record; once the file leaves the index, the
// record goes.
TEST_F(HousekeepingTest, SyncKeepsRecordsOfFilesTheIndexHoldsWithoutTheirMark) {
  ASSERT_NO_FATAL_FAILURE(start("<housekeeping sync='false' rescan='false' merge='false'/>"));
  const std::string unmarked = docs() + "/c.txt";
  const std::string id = record(unmarked, "local");
  const std::string thumbnail = getThumbnailPath(id, "local");
  put(thumbnail, "jpeg");
  sync();
  EXPECT_TRUE(has(unmarked));
  EXPECT_TRUE(svctest::exists(thumbnail));
  std::filesystem::remove(unmarked);
  ASSERT_TRUE(svctest::waitFor([] { return ci::client::catalogStatus(kLocal).total == 2; }, 60000));
  ASSERT_TRUE(ci::client::waitUntilIdle(kLocal, 60000));
  sync();
  EXPECT_FALSE(has(unmarked));
  EXPECT_FALSE(svctest::exists(thumbnail));
}

TEST_F(HousekeepingTest, CyclesMergeAfterTheCountAndRescanStalledCatalogs) {
  file("stuck.hang", "never filtered");
  ASSERT_NO_FATAL_FAILURE(start(
      "<housekeeping interval='300' merge-count='1' rescan-cycles='2' rescan-force='false' "
      "sync='false'/>",
      false));
  CDocumentMonitor::Use monitor = CDocumentMonitor::getInstance();
  ASSERT_TRUE(monitor);
  for (const char* name : {"x.lum", "y.lum"}) {
    CDocumentRequest request(docs() + "/" + name, "", false, "local");
    monitor->hook(request);
  }
  // Two requests processed: more than the count of 1.
  EXPECT_TRUE(svctest::waitFor([] {
    return svctest::logs().find("Indexer forced merge complete") != std::string::npos;
  }, 15000));
  EXPECT_NE(svctest::logs().find("Indexer forced merge begins...processed count: 2"),
            std::string::npos);
  // The local catalog cannot finish its stuck file: the same non-zero counts
  // at two passes make it stalled. The mail catalog has nothing to index
  // and is never rescanned.
  EXPECT_TRUE(svctest::waitFor([] {
    return svctest::logs().find("rescanCatalog: Rescan complete for catalog LumoraLocal") !=
           std::string::npos;
  }, 15000));
  const std::string logs = svctest::logs();
  EXPECT_NE(logs.find("rescanCatalog: Catalog LumoraLocal toIndex has not changed in"),
            std::string::npos);
  EXPECT_NE(logs.find("rescanCatalog: Rescan begins for catalog: LumoraLocal force flag is "
                      "false. Will now rescan."),
            std::string::npos);
  EXPECT_EQ(logs.find("Rescan begins for catalog: LumoraMail"), std::string::npos);
  EXPECT_NE(logs.find("...housekeeping cycle ends."), std::string::npos);
}

// The store was cut to half its length while the service was down: its
// next start keeps it aside, a new store takes its place, and every catalog
// kind is rescanned in full, so that its documents pass the filter hook
// (and reach the new store) again.
TEST_F(HousekeepingTest, ADamagedStoreIsMadeAnewAndFilledAgainByAFullRescan) {
  ASSERT_NO_FATAL_FAILURE(start("<housekeeping sync='false' rescan='false' merge='false'/>"));
  const std::string kept = docs() + "/a.lum";
  std::string path;
  {
    std::shared_ptr<CStore> store = getDocumentStore();
    path = dynamic_cast<CJetDocumentStore&>(*store).getFilePath();
    for (int i = 0; i < 200; ++i) record(docs() + "/old/" + std::to_string(i), "local");
    record(kept, "local");
  }
  releaseDocumentStore();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  ASSERT_EQ(truncate(path.c_str(), st.st_size / 2), 0);
  const uint32_t filtered = ci::client::catalogStatus(kLocal).filteredSinceStart;
  // The hook's look-up starts the store.
  EXPECT_FALSE(has(kept));
  ASSERT_TRUE(CDocumentMonitor::getInstance());
  ASSERT_TRUE(svctest::waitFor([] {
    const std::string logs = svctest::logs();
    return logs.find("A full rescan of catalog kind 1 fills the new document store again.") != std::string::npos &&
           logs.find("A full rescan of catalog kind 2 fills the new document store again.") != std::string::npos;
  }, 20000));
  // Every document of the local catalog is filtered again.
  EXPECT_TRUE(svctest::waitFor(
      [&] { return ci::client::catalogStatus(kLocal).filteredSinceStart >= filtered + 3; }, 120000));
  const std::string logs = svctest::logs();
  const size_t line = logs.find("the store " + path + " is damaged (");
  ASSERT_NE(line, std::string::npos);
  size_t aside = 0;
  const std::filesystem::path where(path);
  for (const auto& entry : std::filesystem::directory_iterator(where.parent_path()))
    if (entry.path().filename().string().rfind(where.filename().string() + ".damaged-", 0) == 0 &&
        logs.find("kept as " + entry.path().string(), line) != std::string::npos)
      ++aside;
  EXPECT_EQ(aside, 1u);
}

TEST_F(HousekeepingTest, ForcedRescansVisitEveryRunningCatalog) {
  ASSERT_NO_FATAL_FAILURE(start(
      "<housekeeping interval='300' merge='false' rescan-cycles='1' sync='false'/>"));
  ASSERT_TRUE(CDocumentMonitor::getInstance());
  EXPECT_TRUE(svctest::waitFor([] {
    const std::string logs = svctest::logs();
    return logs.find("Rescan complete for catalog LumoraLocal") != std::string::npos &&
           logs.find("Rescan complete for catalog LumoraMail") != std::string::npos;
  }, 15000));
  EXPECT_NE(svctest::logs().find("Rescan begins for catalog: LumoraMail force flag is true"),
            std::string::npos);
  EXPECT_EQ(svctest::logs().find("forced merge"), std::string::npos);
}

}  // namespace
