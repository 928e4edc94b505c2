// The query library's catalog functions against the test's own daemon and
// registry: CIState's record, SetCatalogState's state words and changes,
// LocateCatalogsW's walk over the catalogs that hold a folder.
#include "ci_env.h"

#include "platform/index/ciquery.h"
#include "platform/index/client.h"
#include "platform/index/config.h"
#include "platform/win/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

namespace {

using namespace ci;

constexpr int kWaitMs = 60000;

std::vector<std::string> located(const std::string& scope) {
  std::vector<std::string> out;
  for (ULONG i = 0;; ++i) {
    char machine[256], catalog[256];
    ULONG machineLength = sizeof machine, catalogLength = sizeof catalog;
    HRESULT hr = LocateCatalogsW(scope.c_str(), i, machine, &machineLength, catalog,
                                 &catalogLength);
    if (hr != S_OK) {
      EXPECT_EQ(hr, S_FALSE) << scope;
      return out;
    }
    EXPECT_STREQ(machine, ".");
    EXPECT_EQ(machineLength, 1u);
    EXPECT_EQ(catalogLength, std::strlen(catalog));
    out.push_back(catalog);
  }
}

TEST(LocateCatalogsTest, TheCatalogsHoldingAPathAreWalkedInOrder) {
  const std::string root = citest::newFolder("locate");
  // Outer covers all of root but its "outer-ex" folder; Inner covers
  // root/a but not root/a/ex; Other covers root/o.
  const std::string outer = "LocOuter", inner = "locINNER", other = "LocOther";
  config::createCatalog(outer, citest::newFolder("cat"));
  config::createCatalog(inner, citest::newFolder("cat"));
  config::createCatalog(other, citest::newFolder("cat"));
  config::addScope(outer, {root, false, ""});
  config::addScope(outer, {root + "/outer-ex", true, ""});
  config::addScope(inner, {root + "/a", false, ""});
  config::addScope(inner, {root + "/a/ex", true, ""});
  config::addScope(other, {root + "/o", false, ""});

  // Each case names the catalogs that hold the path; they come in the
  // catalogs' own enumeration order.
  struct Case {
    std::string scope;
    std::set<std::string> catalogs;
  } cases[] = {
      {root, {outer}},
      {root + "/", {outer}},
      {root + "/file.txt", {outer}},
      {root + "/a", {outer, inner}},
      {root + "/a/deep/er", {outer, inner}},
      {root + "/a/ex", {outer}},
      {root + "/a/ex/f", {outer}},
      {root + "/outer-ex", {}},
      {root + "/o/x", {outer, other}},
      {root + "/ab", {outer}},
      {root + "-sibling", {}},
      {"/", {}},
  };
  auto inOrder = [](const std::set<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& k : config::catalogs())
      if (names.count(k.name)) out.push_back(k.name);
    return out;
  };
  for (const Case& c : cases) EXPECT_EQ(located(c.scope), inOrder(c.catalogs)) << c.scope;

  // What another process changes is walked at the next call: a scope added
  // and one made an exclusion.
  ASSERT_EQ(located(root + "/o/z"), inOrder({outer, other}));
  ASSERT_EQ(citest::runProgram("ciadmin", "add-scope " + inner + " " + root + "/o/z"), 0);
  EXPECT_EQ(located(root + "/o/z"), inOrder({outer, inner, other}));
  ASSERT_EQ(citest::runProgram("ciadmin", "add-scope " + other + " " + root + "/o/z --exclude"), 0);
  EXPECT_EQ(located(root + "/o/z"), inOrder({outer, inner}));

  // Buffers that are too small are not written; the sizes needed come back.
  char machine[256] = "untouched", catalog[4] = "abc";
  ULONG machineLength = sizeof machine, catalogLength = sizeof catalog;
  EXPECT_EQ(LocateCatalogsW((root + "/o").c_str(), 1, machine, &machineLength, catalog,
                            &catalogLength),
            HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(machineLength, 2u);
  EXPECT_EQ(catalogLength, located(root + "/o")[1].size() + 1);
  EXPECT_STREQ(machine, "untouched");
  EXPECT_STREQ(catalog, "abc");
  EXPECT_EQ(LocateCatalogsW("relative/folder", 0, machine, &machineLength, catalog,
                            &catalogLength),
            E_INVALIDARG);
  EXPECT_EQ(LocateCatalogsW(nullptr, 0, machine, &machineLength, catalog, &catalogLength),
            E_INVALIDARG);

  // A catalog that leaves is no longer found.
  config::removeCatalog(inner, true);
  EXPECT_EQ(located(root + "/a"), std::vector<std::string>{outer});
  config::removeCatalog(outer, true);
  config::removeCatalog(other, true);
}

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    name_ = "State" + std::to_string(++n);
    docs_ = citest::newFolder("docs");
    location_ = citest::newFolder("catalog");
    if (!client::isIndexerRunning()) client::startIndexer();
  }

  CI_STATE state(HRESULT expect = S_OK) {
    CI_STATE s;
    std::memset(&s, 0xEE, sizeof s);
    s.cbStruct = sizeof s;
    EXPECT_EQ(CIState(name_.c_str(), ".", &s), expect);
    return s;
  }

  DWORD word() {
    DWORD w = 0xFFFF;
    EXPECT_EQ(SetCatalogState(name_.c_str(), ".", CICAT_GET_STATE, &w), S_OK);
    return w;
  }

  std::string name_, docs_, location_;
};

TEST_F(StateTest, CIStateAnswersTheCountsAndStateBits) {
  for (int i = 0; i < 5; ++i)
    citest::writeFile(docs_ + "/f" + std::to_string(i) + ".txt", "kilo lima " + std::to_string(i));
  client::createCatalog(name_, location_);
  client::addScope(name_, {docs_, false, ""});
  ASSERT_TRUE(client::waitUntilIdle(name_, kWaitMs));

  CI_STATE s = state();
  EXPECT_EQ(s.cbStruct, 60u);
  EXPECT_EQ(s.cTotalDocuments, 5u);
  EXPECT_EQ(s.cDocuments, 0u);
  EXPECT_EQ(s.cSecQDocuments, 0u);
  EXPECT_EQ(s.cPendingScans, 0u);
  EXPECT_EQ(s.cFilteredDocuments, 5u);
  EXPECT_EQ(s.eState, 0u);  // "Running"
  EXPECT_EQ(s.cPersistentIndex, 1u);
  EXPECT_EQ(s.cQueries, 0u);

  // Paused: read-only, and the new file waits to be filtered.
  client::pauseCatalog(name_);
  citest::writeFile(docs_ + "/late.txt", "mike");
  for (int i = 0; i < 200 && s.cDocuments == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s = state();
  }
  EXPECT_EQ(s.cDocuments, 1u);
  EXPECT_EQ(s.cTotalDocuments, 6u);
  EXPECT_EQ(s.eState & CI_STATE_READ_ONLY, CI_STATE_READ_ONLY);
  client::continueCatalog(name_);
  ASSERT_TRUE(client::waitUntilIdle(name_, kWaitMs));
  s = state();
  EXPECT_EQ(s.eState, 0u);
  EXPECT_EQ(s.cTotalDocuments, 6u);

  // A shorter record is filled as far as it goes; one that does not reach
  // eState is refused.
  struct Case {
    DWORD size;
    HRESULT result;
  } cases[] = {{32, S_OK}, {40, S_OK}, {28, E_INVALIDARG}, {0, E_INVALIDARG}};
  for (const Case& c : cases) {
    CI_STATE part;
    std::memset(&part, 0xEE, sizeof part);
    part.cbStruct = c.size;
    EXPECT_EQ(CIState(name_.c_str(), nullptr, &part), c.result) << c.size;
    if (c.result != S_OK) continue;
    EXPECT_EQ(part.cbStruct, c.size);
    EXPECT_EQ(part.eState, 0u);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&part);
    for (size_t i = c.size; i < sizeof part; ++i) ASSERT_EQ(bytes[i], 0xEE) << c.size;
  }
  EXPECT_EQ(CIState(name_.c_str(), "otherhost", &s), HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(CIState(nullptr, ".", &s), E_INVALIDARG);
  EXPECT_EQ(CIState(name_.c_str(), ".", nullptr), E_INVALIDARG);
  s.cbStruct = sizeof s;
  EXPECT_EQ(CIState("NoSuchCatalog", ".", &s), CI_E_CATALOG_NOT_FOUND);
  client::removeCatalog(name_, true);
}

TEST_F(StateTest, ANewFileCountsInTheTotalWhileItIsFiltered) {
  // A filter that hangs until it is stopped keeps its file in flight.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kContentIndexKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // Long enough that a loaded machine still looks while the hanging filter
  // runs.
  DWORD timeout = 6000;
  RegSetValueExW(key, "FilterIdleTimeout", 0, REG_DWORD, reinterpret_cast<BYTE*>(&timeout), 4);
  RegCloseKey(key);
  citest::writeFile(docs_ + "/one.txt", "november");
  client::createCatalog(name_, location_);
  client::addScope(name_, {docs_, false, ""});
  // The other file is filtered first: with one filtering thread, a hanging
  // filter taken first would hold it back.
  ASSERT_TRUE(client::waitUntilIdle(name_, kWaitMs));
  citest::writeFile(docs_ + "/stuck.hang", "x");

  // Until the hanging filter is stopped, one file is left to filter and
  // both count.
  CI_STATE s{};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    s = state();
    if (s.cDocuments == 1 && s.cPendingScans == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < end);
  EXPECT_EQ(s.cDocuments, 1u);
  EXPECT_EQ(s.cTotalDocuments, 2u);
  ASSERT_TRUE(client::waitUntilIdle(name_, kWaitMs));
  s = state();
  EXPECT_EQ(s.cDocuments, 0u);
  EXPECT_EQ(s.cTotalDocuments, 2u);
  EXPECT_EQ(client::catalogStatus(name_).failed, 1u);
  client::removeCatalog(name_, true);
}

TEST_F(StateTest, SetCatalogStateAnswersAndChangesTheState) {
  client::createCatalog(name_, location_);
  client::addScope(name_, {docs_, false, ""});
  ASSERT_TRUE(client::waitUntilIdle(name_, kWaitMs));
  EXPECT_EQ(word(), CICAT_WRITABLE);

  // Each change answers the state before it.
  struct Case {
    DWORD change;
    DWORD before;
    DWORD after;
  } cases[] = {
      {CICAT_READONLY, CICAT_WRITABLE, CICAT_READONLY},
      {CICAT_WRITABLE, CICAT_READONLY, CICAT_WRITABLE},
      {CICAT_STOPPED, CICAT_WRITABLE, CICAT_STOPPED},
      {CICAT_STOPPED, CICAT_STOPPED, CICAT_STOPPED},
      {CICAT_WRITABLE, CICAT_STOPPED, CICAT_WRITABLE},
      {CICAT_WRITABLE, CICAT_WRITABLE, CICAT_WRITABLE},
  };
  for (const Case& c : cases) {
    DWORD before = 0xFFFF;
    EXPECT_EQ(SetCatalogState(name_.c_str(), ".", c.change, &before), S_OK) << c.change;
    EXPECT_EQ(before, c.before) << c.change;
    EXPECT_EQ(word(), c.after) << c.change;
  }
  DWORD w = 0xFFFF;
  EXPECT_EQ(SetCatalogState(name_.c_str(), ".", CICAT_NO_QUERY, &w), E_INVALIDARG);
  EXPECT_EQ(SetCatalogState(name_.c_str(), ".", CICAT_GET_STATE | CICAT_STOPPED, &w), E_INVALIDARG);
  EXPECT_EQ(w, 0xFFFFu);
  EXPECT_EQ(SetCatalogState("NoSuchCatalog", ".", CICAT_GET_STATE, &w), CI_E_CATALOG_NOT_FOUND);
  EXPECT_EQ(SetCatalogState(name_.c_str(), "otherhost", CICAT_GET_STATE, &w),
            HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(SetCatalogState(name_.c_str(), nullptr, CICAT_GET_STATE, nullptr), S_OK);

  // With the indexer stopped every catalog answers stopped; unknown names
  // still fail.
  client::stopIndexer();
  ASSERT_TRUE(client::waitForIndexer(false, 30000));
  EXPECT_EQ(word(), CICAT_STOPPED);
  EXPECT_EQ(SetCatalogState("NoSuchCatalog", ".", CICAT_GET_STATE, &w), CI_E_CATALOG_NOT_FOUND);
  EXPECT_EQ(SetCatalogState(name_.c_str(), ".", CICAT_STOPPED, &w), S_OK);
  EXPECT_FALSE(client::isIndexerRunning());
  client::startIndexer();
  EXPECT_EQ(word(), CICAT_WRITABLE);
  client::removeCatalog(name_, true);
}

}  // namespace
