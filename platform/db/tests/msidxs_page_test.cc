// Queries for words many documents hold, sorted by WRITE or PATH: their
// first page is read apart from the rest, and the result must be the one a
// plain reading gives: the same rows in the same order (equal rows by
// catalog, then in the order the catalog holds them) with the same RANK.
#include "msidxs_fixture.h"

#include "db_test_support.h"
#include "platform/win/msgloop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

using namespace ADODB;
using namespace msxtest;

namespace {

constexpr const char* kDeclaration =
    "SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 3 AS LUMORA_CONTENT_TYPE";
constexpr const char* kVisible =
    "NOT ((LUMORA_CONTENT_TYPE IS NULL) OR (attrib >= 0x2 AND attrib <= 0x6) OR (attrib >= 0x22 AND attrib <= 0x26))";

// What the test knows of a document it wrote.
struct Known {
  size_t catalog;  // its place in the statement's FROM
  int64_t docid;
  std::string path;
  int64_t write;
  std::set<std::string> words;
  bool visible;
};

class MsidxsPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new dbtest::TempDir();
    // Big: 3000 documents, "common" in 90% of them (enough to walk the
    // WRITE order), only 97 different times (many equal WRITE values), some
    // hidden or without a content type. Small: 500 more at the same times.
    big = add("Big", 0, 3000, [](int i) { return i % 10 != 0; });
    small = add("Small", 1, 500, [](int) { return true; });
    // Old: "ancient" only in its 2000 oldest of 11,500 documents, so that a
    // walk from the newest gives up.
    old = std::make_unique<Catalog>("Old", dir->file("old"));
    old->cacheSystemProperties();
    sqlite3_exec(old->db(), "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < 11500; ++i) {
      Document d;
      d.path = "/old/" + std::to_string(100000 + i) + ".txt";
      d.write = ticks(2001, 1, 1) + int64_t(i) * 10000000;
      d.contents = i < 2000 ? "ancient times" : "recent times";
      d.values = {text(kLumoraSet, 3, "text/plain")};
      old->add(d);
    }
    sqlite3_exec(old->db(), "COMMIT", nullptr, nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    big.reset();
    small.reset();
    old.reset();
    delete dir;
    dir = nullptr;
    known.clear();
  }

  template <class Holds>
  static std::unique_ptr<Catalog> add(const std::string& name, size_t place, int count, Holds holdsCommon) {
    auto c = std::make_unique<Catalog>(name, dir->file(name));
    c->cacheSystemProperties();
    sqlite3_exec(c->db(), "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < count; ++i) {
      Document d;
      // Paths do not follow the writing order.
      d.path = "/" + name + "/" + std::to_string((i * 7919) % 10007) + ".txt";
      d.write = ticks(2004, 1, 1) + int64_t((i * 31) % 97) * 10000000;
      std::string body;
      std::set<std::string> words;
      if (holdsCommon(i)) {
        for (int n = 0; n <= i % 4; ++n) body += "common ";
        words.insert("common");
      }
      if (i % 3 == 0) {
        body += "rare ";
        words.insert("rare");
      }
      for (int n = 0; n < i % 11; ++n) body += "filler ";
      d.contents = body;
      d.attrib = i % 37 == 5 ? 0x22 : 0x20;
      const bool typed = i % 41 != 3;
      if (typed) d.values = {text(kLumoraSet, 3, "text/plain")};
      const int64_t docid = c->add(d);
      known.push_back({place, docid, d.path, d.write, words, typed && d.attrib == 0x20});
    }
    sqlite3_exec(c->db(), "COMMIT", nullptr, nullptr, nullptr);
    return c;
  }

  void SetUp() override {
    conn = connect();
    conn->Execute(kDeclaration, nullptr, adCmdUnspecified);
  }

  // The paths a plain reading gives: visible documents of the catalogs at
  // these places that hold `word` and not `without`, in the result's order.
  static std::vector<std::string> expected(const std::set<size_t>& places, const std::string& word,
                                           const std::string& without, const std::string& by, bool descending) {
    std::vector<const Known*> rows;
    for (const Known& k : known)
      if (places.count(k.catalog) && k.visible && k.words.count(word) && !k.words.count(without)) rows.push_back(&k);
    std::stable_sort(rows.begin(), rows.end(), [&](const Known* a, const Known* b) {
      if (by == "PATH" && a->path != b->path) return descending ? a->path > b->path : a->path < b->path;
      if (by == "WRITE" && a->write != b->write) return descending ? a->write > b->write : a->write < b->write;
      return std::tie(a->catalog, a->docid) < std::tie(b->catalog, b->docid);
    });
    std::vector<std::string> out;
    for (const Known* k : rows) out.push_back(k->path);
    return out;
  }

  static std::string query(const std::string& from, const std::string& condition, const std::string& order,
                           const std::string& columns = "PATH, RANK") {
    return "SELECT " + columns + " FROM " + from + " WHERE (SIZE >= 0) AND (" + condition + ") AND " + kVisible +
           (order.empty() ? std::string() : " ORDER BY " + order);
  }

  // PATH -> RANK of every row.
  std::map<std::string, long> ranks(const std::string& sql) {
    std::map<std::string, long> out;
    const std::vector<std::string> paths = column(conn, sql, "PATH");
    const std::vector<std::string> values = column(conn, sql, "RANK");
    for (size_t i = 0; i < paths.size(); ++i) out[paths[i]] = std::stol(values[i]);
    return out;
  }

  static dbtest::TempDir* dir;
  static std::unique_ptr<Catalog> big, small, old;
  static std::vector<Known> known;
  _ConnectionPtr conn;
};

dbtest::TempDir* MsidxsPage::dir = nullptr;
std::unique_ptr<Catalog> MsidxsPage::big, MsidxsPage::small, MsidxsPage::old;
std::vector<Known> MsidxsPage::known;

const std::string kBig = "\"Big\"..SCOPE()";
const std::string kBoth = "(TABLE \"Big\"..SCOPE() UNION ALL TABLE \"Small\"..SCOPE())";
const std::string kCommon = "CONTAINS( ALL, '\"common\"' )";

TEST_F(MsidxsPage, EveryRowComesInThePlainOrder) {
  struct Case {
    std::string from;
    std::set<size_t> places;
    std::string condition, word, without, by;
    bool descending;
  };
  const std::string notRare = "(" + kCommon + ") AND NOT (CONTAINS( ALL, '\"rare\"' ))";
  const Case cases[] = {
      {kBig, {0}, kCommon, "common", "", "WRITE", true},
      {kBig, {0}, kCommon, "common", "", "WRITE", false},
      {kBig, {0}, kCommon, "common", "", "PATH", true},
      {kBig, {0}, kCommon, "common", "", "PATH", false},
      {kBig, {0}, notRare, "common", "rare", "WRITE", true},
      // A small catalog beside a big one; equal WRITE values across both.
      {kBoth, {0, 1}, kCommon, "common", "", "WRITE", true},
      {kBoth, {0, 1}, kCommon, "common", "", "WRITE", false},
      {kBoth, {0, 1}, kCommon, "common", "", "PATH", false},
      // Too few documents anywhere to walk: read at once.
      {kBoth, {0, 1}, "CONTAINS( ALL, '\"rare\"' )", "rare", "", "WRITE", true},
  };
  for (const Case& c : cases) {
    const std::string sql = query(c.from, c.condition, c.by + (c.descending ? " DESC" : " ASC"));
    const std::vector<std::string> want = expected(c.places, c.word, c.without, c.by, c.descending);
    ASSERT_GT(want.size(), 150u);
    EXPECT_EQ(column(conn, sql), want) << sql;

    _RecordsetPtr rs;
    rs.CreateInstance();
    rs->CursorLocation = adUseClient;
    rs->Open(sql, conn, adOpenStatic, adLockReadOnly, adCmdText);
    EXPECT_EQ(long(rs->RecordCount), long(want.size())) << sql;
  }
}

TEST_F(MsidxsPage, RanksAreThoseOfAPlainReading) {
  // Sorted by FILENAME the statement is read at once.
  for (const std::string& from : {kBig, kBoth}) {
    const std::map<std::string, long> paged = ranks(query(from, kCommon, "WRITE DESC"));
    const std::map<std::string, long> plain = ranks(query(from, kCommon, "FILENAME"));
    EXPECT_EQ(paged, plain) << from;
    std::set<long> distinct;
    for (const auto& [path, rank] : paged) distinct.insert(rank);
    EXPECT_GT(distinct.size(), 3u);
  }
  // A condition on RANK keeps the same rows: those above the middle rank.
  const std::map<std::string, long> plain = ranks(query(kBig, kCommon, "FILENAME"));
  std::vector<long> values;
  for (const auto& [path, rank] : plain) values.push_back(rank);
  std::nth_element(values.begin(), values.begin() + long(values.size() / 2), values.end());
  const long middle = values[values.size() / 2];
  std::vector<std::string> want;
  for (const auto& [path, rank] : plain)
    if (rank > middle) want.push_back(path);
  ASSERT_FALSE(want.empty());
  ASSERT_LT(want.size(), plain.size());
  std::vector<std::string> got =
      column(conn, query(kBig, kCommon + ") AND (RANK > " + std::to_string(middle), "WRITE DESC"));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

TEST_F(MsidxsPage, AWalkThatFindsTooLittleGivesWayToThePlainReading) {
  const std::vector<std::string> paths =
      column(conn, query("\"Old\"..SCOPE()", "CONTAINS( ALL, '\"ancient\"' )", "WRITE DESC"));
  ASSERT_EQ(paths.size(), 2000u);
  EXPECT_EQ(paths.front(), "/old/101999.txt");
  EXPECT_EQ(paths.back(), "/old/100000.txt");
  // A walk that meets its other conditions rarely reads everything itself.
  std::vector<std::string> some;
  for (const std::string& p : expected({0}, "common", "", "WRITE", true))
    if (p.find("/Big/10") == 0) some.push_back(p);
  ASSERT_GT(some.size(), 0u);
  ASSERT_LT(some.size(), 100u);
  EXPECT_EQ(column(conn, query(kBig, kCommon + ") AND (PATH LIKE '/Big/10%'", "WRITE DESC")), some);
}

// The query runner's road: the first FetchProgress brings the first page,
// FetchComplete the rest, in the same order as a plain reading.
struct Sink : ConnectionEvents, RecordsetEvents {
  std::vector<std::pair<long, long>> progress;
  bool complete = false;
  bool failed = false;
  HRESULT ExecuteComplete(long, const ErrorPtr& error, EventStatusEnum*, const _CommandPtr&, const _RecordsetPtr&,
                          const _ConnectionPtr&) override {
    if (error) {
      failed = true;
      PostQuitMessage(0);
    }
    return S_OK;
  }
  HRESULT FetchProgress(long p, long max, EventStatusEnum*, const _RecordsetPtr&) override {
    progress.emplace_back(p, max);
    return S_OK;
  }
  HRESULT FetchComplete(const ErrorPtr& error, EventStatusEnum*, const _RecordsetPtr&) override {
    failed = error != nullptr;
    complete = true;
    PostQuitMessage(0);
    return S_OK;
  }
};

TEST_F(MsidxsPage, TheAsynchronousRoadGivesThePageFirstAndThenEveryRow) {
  const std::string sql = query(kBoth, kCommon, "WRITE DESC", "WRITE, PATH");
  const std::vector<std::string> want = expected({0, 1}, "common", "", "WRITE", true);
  _RecordsetPtr rs;
  rs.CreateInstance();
  auto sink = std::make_shared<Sink>();
  conn->Advise(sink);
  rs->Advise(sink);
  rs->CursorLocation = adUseClient;
  rs->Properties->GetItem("Initial Fetch Size")->Value = _variant_t(int32_t(0));
  rs->Properties->GetItem("Background Fetch Size")->Value = _variant_t(int32_t(100));
  rs->Open(sql, conn, adOpenStatic, adLockBatchOptimistic, 113);
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0)) DispatchMessageW(&m);
  ASSERT_TRUE(sink->complete);
  ASSERT_FALSE(sink->failed);
  ASSERT_FALSE(sink->progress.empty());
  EXPECT_EQ(sink->progress.front().first, 100);
  EXPECT_GE(sink->progress.front().second, 100);
  EXPECT_EQ(sink->progress.back(), std::make_pair(long(want.size()), long(want.size())));
  rs->PutRefActiveConnection(nullptr);
  ASSERT_EQ(long(rs->RecordCount), long(want.size()));
  std::vector<std::string> got;
  for (rs->MoveFirst(); !rs->EndOfFile; rs->MoveNext())
    got.push_back(std::string(_bstr_t(_variant_t(rs->Fields->GetItem("PATH")->Value))));
  EXPECT_EQ(got, want);
}

TEST_F(MsidxsPage, ARecordsetClosedAfterItsFirstPageLetsGo) {
  for (int i = 0; i < 3; ++i) {
    _RecordsetPtr rs;
    rs.CreateInstance();
    rs->CursorLocation = adUseServer;
    rs->Open(query(kBig, kCommon, "WRITE DESC"), conn, adOpenForwardOnly, adLockReadOnly, adCmdText);
    EXPECT_FALSE(rs->EndOfFile);
    rs->Close();
  }
  EXPECT_EQ(column(conn, query(kBig, kCommon, "WRITE DESC")), expected({0}, "common", "", "WRITE", true));
}

}  // namespace
