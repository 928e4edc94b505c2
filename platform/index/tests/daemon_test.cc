// The daemon end to end: a real session bus (the test's own), ciservice
// started by activation, real filter hosts and the built-in and fixture
// filters, real files watched by the daemon.
#include "ci_env.h"

#include "platform/db/ado.h"
#include "platform/index/catalog_state.h"
#include "platform/index/client.h"
#include "platform/index/config.h"
#include "platform/win/registry.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace {

using namespace ci;

constexpr int kWaitMs = 60000;

// Polls `done` until it holds or `ms` have passed.
bool waitFor(const std::function<bool()>& done, int ms = kWaitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The process that serves `name` on the test's bus (the indexer's name
// by default; the bus's own name: the bus).
pid_t indexerPid(const char* name = kBusName) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return 0;
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  g_object_unref(bus);
  if (!r) return 0;
  guint32 pid = 0;
  g_variant_get(r, "(u)", &pid);
  g_variant_unref(r);
  return pid_t(pid);
}

// Sets a variable in the environment of the programs the test's bus
// starts (the indexer among them).
void setActivationEnvironment(const char* name, const char* value) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GVariantBuilder vars;
  g_variant_builder_init(&vars, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&vars, "{ss}", name, value);
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "UpdateActivationEnvironment", g_variant_new("(a{ss})", &vars), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  g_object_unref(bus);
  ASSERT_NE(r, nullptr) << error->message;
  g_variant_unref(r);
}

void stopIndexerIfRunning() {
  if (!client::isIndexerRunning()) return;
  client::stopIndexer();
  ASSERT_TRUE(client::waitForIndexer(false, 30000));
}

struct Row {
  int status = -1;
  std::string title;
};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    name_ = "Daemon" + std::to_string(++n);
    docs_ = citest::newFolder("docs");
    location_ = citest::newFolder("catalog");
    setTimeout(3000);
  }

  static void setTimeout(DWORD ms) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kContentIndexKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, "FilterIdleTimeout", 0, REG_DWORD, reinterpret_cast<BYTE*>(&ms), 4);
    RegCloseKey(key);
  }

  // A catalog over docs_, with the mail subject in its property cache.
  void createCatalog(bool start = true) {
    client::createCatalog(name_, location_);
    HKEY key = nullptr;
    std::string path = std::string(kContentIndexKey) + "\\Catalogs\\" + name_ + "\\Properties";
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const char value[] = "31,4,1,1";
    RegSetValueExW(key, "AA568EEC-E0E5-11CF-8FDA-00AA00A14F93 5", 0, REG_SZ,
                   reinterpret_cast<const BYTE*>(value), sizeof value);
    RegCloseKey(key);
    client::addScope(name_, {docs_, false, ""});
    if (start && !client::isIndexerRunning()) client::startIndexer();
  }

  void waitIdle(int bound = kWaitMs) {
    // Let the file monitor's events arrive first.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(client::waitUntilIdle(name_, bound));
  }

  std::map<std::string, Row> rows() {
    std::map<std::string, Row> out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(config::databasePath(location_).c_str(), &db, SQLITE_OPEN_READONLY,
                              nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT path, status, (SELECT col FROM properties WHERE "
                                 "friendly = 'DOCTITLE') FROM documents",
                                 -1, &st, nullptr),
              SQLITE_OK);
    std::string titleCol;
    while (sqlite3_step(st) == SQLITE_ROW) {
      Row r;
      r.status = sqlite3_column_int(st, 1);
      titleCol = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
      out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = r;
    }
    sqlite3_finalize(st);
    if (!titleCol.empty()) {
      sqlite3_prepare_v2(db, ("SELECT path, " + titleCol + " FROM documents").c_str(), -1, &st,
                         nullptr);
      while (sqlite3_step(st) == SQLITE_ROW)
        if (sqlite3_column_type(st, 1) != SQLITE_NULL)
          out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))].title =
              reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }

  // Paths whose text (or property text) matches.
  std::set<std::string> match(const std::string& words) {
    std::set<std::string> out;
    sqlite3* db = nullptr;
    sqlite3_open_v2(config::databasePath(location_).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT path FROM documents WHERE docid IN (SELECT rowid FROM "
                                 "content WHERE content MATCH ?)",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, words.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW)
      out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  // Each document's full-text contents, by path.
  std::map<std::string, std::string> contents() {
    std::map<std::string, std::string> out;
    sqlite3* db = nullptr;
    sqlite3_open_v2(config::databasePath(location_).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT d.path, c.contents FROM documents d JOIN content c ON "
                                 "c.rowid = d.docid",
                                 -1, &st, nullptr),
              SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(st, 1);
      out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
          text ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  std::string subject(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(config::databasePath(location_).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    std::string col, value = "<none>";
    sqlite3_prepare_v2(db,
                       "SELECT col FROM properties WHERE propset = "
                       "'{AA568EEC-E0E5-11CF-8FDA-00AA00A14F93}' AND propid = 5 AND active",
                       -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) col = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    if (!col.empty()) {
      sqlite3_prepare_v2(db, ("SELECT " + col + " FROM documents WHERE path = ?").c_str(), -1,
                         &st, nullptr);
      sqlite3_bind_text(st, 1, path.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
        value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return value;
  }

  void writeFixtures() {
    citest::writeFile(docs_ + "/notes.txt", "alpha bravo charlie\n");
    citest::writeFile(docs_ + "/sub/page.html",
                      "<html><head><title>Annual Report</title><script>var hidden = "
                      "'scriptword';</script></head><body><p>delta echo</p></body></html>");
    citest::writeFile(docs_ + "/sub/deeper/mail.eml",
                      "From: Alice <alice@example.com>\r\nTo: Bob <bob@example.org>\r\n"
                      "Subject: Quarterly invoice\r\nContent-Type: text/plain; charset=utf-8\r\n"
                      "\r\nfoxtrot golf\r\n");
  }

  std::string name_, docs_, location_;
};

TEST_F(DaemonTest, IndexesTextHtmlAndMailThroughTheFilterHost) {
  writeFixtures();
  createCatalog();
  waitIdle();
  client::CatalogStatus s = client::catalogStatus(name_);
  EXPECT_EQ(s.state, "running");
  EXPECT_EQ(s.toFilter, 0u);
  EXPECT_EQ(s.total, 3u);
  EXPECT_EQ(s.failed, 0u);
  auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  for (const auto& [path, row] : r) EXPECT_EQ(row.status, 0) << path;
  EXPECT_EQ(match("bravo"), std::set<std::string>{docs_ + "/notes.txt"});
  EXPECT_EQ(match("echo"), std::set<std::string>{docs_ + "/sub/page.html"});
  EXPECT_TRUE(match("scriptword").empty());
  EXPECT_EQ(r[docs_ + "/sub/page.html"].title, "Annual Report");
  EXPECT_EQ(match("golf"), std::set<std::string>{docs_ + "/sub/deeper/mail.eml"});
  // Mail headers: the cached subject, and the addresses as searchable text.
  EXPECT_EQ(subject(docs_ + "/sub/deeper/mail.eml"), "Quarterly invoice");
  EXPECT_EQ(match("bob"), std::set<std::string>{docs_ + "/sub/deeper/mail.eml"});
  EXPECT_EQ(match("annual"), std::set<std::string>{docs_ + "/sub/page.html"});
}

// A word of a PDF is found: the PDF filter runs in the filter host as the
// others do; one that is no PDF inside fails alone.
TEST_F(DaemonTest, APdfsWordsAreFoundThroughTheFilterHost) {
  citest::writeFile(docs_ + "/notes.pdf", citest::pdfBytes({"glimmerpane harbour"}, "Field Notes"));
  citest::writeFile(docs_ + "/broken.pdf", "%PDF-1.4 not really");
  createCatalog();
  waitIdle();
  EXPECT_EQ(match("glimmerpane"), std::set<std::string>{docs_ + "/notes.pdf"});
  auto r = rows();
  EXPECT_EQ(r[docs_ + "/notes.pdf"].status, 0);
  EXPECT_EQ(r[docs_ + "/notes.pdf"].title, "Field Notes");
  EXPECT_NE(r[docs_ + "/broken.pdf"].status, 0);
}

// The daemon's threads that filter, each with a host of its own.
int filteringThreads(pid_t daemon) {
  int n = 0;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(daemon) + "/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "ci-filter") ++n;
  }
  return n;
}

// Started by the bus, the daemon runs on the processors the bus may use:
// it filters on half of those (one to four), whatever the machine has.
TEST_F(DaemonTest, FiltersOnHalfTheProcessorsItMayRunOn) {
  ASSERT_NO_FATAL_FAILURE(stopIndexerIfRunning());
  const pid_t bus = indexerPid("org.freedesktop.DBus");
  ASSERT_GT(bus, 0);
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(sched_getaffinity(bus, sizeof before, &before), 0);
  struct Restore {
    pid_t bus;
    cpu_set_t set;
    ~Restore() { sched_setaffinity(bus, sizeof set, &set); }
  } restore{bus, before};
  std::vector<int> processors;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &before)) processors.push_back(c);
  const int all = int(processors.size());
  struct Case {
    int processors;
    int threads;
  };
  for (const Case& c : {Case{1, 1}, Case{all, std::clamp(all / 2, 1, 4)}}) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < c.processors; ++i) CPU_SET(processors[size_t(i)], &set);
    ASSERT_EQ(sched_setaffinity(bus, sizeof set, &set), 0);
    client::startIndexer();
    ASSERT_TRUE(client::waitForIndexer(true, kWaitMs));
    const pid_t daemon = indexerPid();
    ASSERT_GT(daemon, 0);
    EXPECT_EQ(filteringThreads(daemon), c.threads) << "on " << c.processors << " of " << all;
    ASSERT_NO_FATAL_FAILURE(stopIndexerIfRunning());
  }
}

TEST_F(DaemonTest, ChangedDeletedAndMovedFilesFollow) {
  writeFixtures();
  createCatalog();
  waitIdle();
  citest::writeFile(docs_ + "/notes.txt", "hotel india\n");
  ASSERT_EQ(unlink((docs_ + "/sub/deeper/mail.eml").c_str()), 0);
  citest::writeFile(docs_ + "/later.txt", "juliet\n");
  waitIdle();
  EXPECT_EQ(match("hotel"), std::set<std::string>{docs_ + "/notes.txt"});
  EXPECT_TRUE(match("bravo").empty());
  EXPECT_TRUE(match("golf").empty());
  EXPECT_EQ(match("juliet"), std::set<std::string>{docs_ + "/later.txt"});
  EXPECT_EQ(rows().count(docs_ + "/sub/deeper/mail.eml"), 0u);

  // A folder moved within the scope: its documents follow; one moved out
  // of the scope leaves.
  ASSERT_EQ(rename((docs_ + "/sub").c_str(), (docs_ + "/moved").c_str()), 0);
  waitIdle();
  auto r = rows();
  EXPECT_EQ(r.count(docs_ + "/sub/page.html"), 0u);
  ASSERT_EQ(r.count(docs_ + "/moved/page.html"), 1u);
  EXPECT_EQ(r[docs_ + "/moved/page.html"].status, 0);
  EXPECT_EQ(match("echo"), std::set<std::string>{docs_ + "/moved/page.html"});
  std::string outside = citest::newFolder("outside");
  ASSERT_EQ(rename((docs_ + "/moved").c_str(), (outside + "/moved").c_str()), 0);
  waitIdle();
  EXPECT_TRUE(match("echo").empty());
  EXPECT_EQ(client::catalogStatus(name_).total, 2u);
}

TEST_F(DaemonTest, ARestartDoesNotRefilterUnchangedFiles) {
  writeFixtures();
  createCatalog();
  waitIdle();
  client::stopIndexer();
  ASSERT_TRUE(client::waitForIndexer(false, 30000));
  // Changed while nothing watched.
  citest::writeFile(docs_ + "/notes.txt", "kilo lima mike\n");
  client::startIndexer();
  waitIdle();
  client::CatalogStatus s = client::catalogStatus(name_);
  EXPECT_EQ(s.filteredSinceStart, 1u);
  EXPECT_EQ(s.total, 3u);
  EXPECT_EQ(match("lima"), std::set<std::string>{docs_ + "/notes.txt"});
  EXPECT_EQ(match("golf").size(), 1u);
}

TEST_F(DaemonTest, MisbehavingFiltersFailAloneAndTheOthersAreIndexed) {
  for (const char* ext : {"crash", "hang", "garbage", "hog"})
    citest::writeFile(docs_ + "/bad." + ext, "x");
  for (int i = 0; i < 6; ++i)
    citest::writeFile(docs_ + "/good" + std::to_string(i) + ".txt", "november oscar\n");
  createCatalog();
  waitIdle();
  auto r = rows();
  EXPECT_EQ(r.size(), 10u);
  for (const char* ext : {"crash", "hang", "hog"})
    EXPECT_EQ(r[docs_ + "/bad." + ext].status, 2) << ext;
  // Garbage is cut off at the limits and kept for what it is.
  EXPECT_NE(r[docs_ + "/bad.garbage"].status, -1);
  EXPECT_EQ(match("november").size(), 6u);
  client::CatalogStatus s = client::catalogStatus(name_);
  EXPECT_EQ(s.failed, 3u);
  EXPECT_EQ(s.toFilter, 0u);
  // The catalog goes on: a new file after the failures is indexed.
  citest::writeFile(docs_ + "/after.txt", "papa quebec\n");
  waitIdle();
  EXPECT_EQ(match("quebec").size(), 1u);
}

TEST_F(DaemonTest, APausedCatalogFiltersNothingUntilContinued) {
  createCatalog();
  ASSERT_TRUE(client::waitUntilIdle(name_, kWaitMs));
  client::pauseCatalog(name_);
  EXPECT_EQ(client::catalogState(name_), "paused");
  writeFixtures();
  // The files are noticed and queued, and stay queued.
  client::CatalogStatus s;
  for (int i = 0; i < 400; ++i) {
    s = client::catalogStatus(name_);
    if (s.toFilter == 3 && s.pendingScans == 0 && s.delayed == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(s.toFilter, 3u);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(client::catalogStatus(name_).toFilter, 3u);
  EXPECT_TRUE(rows().empty());
  client::continueCatalog(name_);
  EXPECT_EQ(client::catalogState(name_), "running");
  waitIdle();
  EXPECT_EQ(rows().size(), 3u);
}

TEST_F(DaemonTest, StoppedCatalogsAndAStoppedIndexerAnswerStateCalls) {
  writeFixtures();
  createCatalog();
  waitIdle();
  client::stopCatalog(name_);
  EXPECT_EQ(client::catalogState(name_), "stopped");
  try {
    client::forceMasterMerge(name_);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.hr(), CI_E_CATALOG_STOPPED);
  }
  client::startCatalog(name_);
  waitIdle();
  client::forceMasterMerge(name_);
  waitIdle();
  EXPECT_EQ(match("bravo").size(), 1u);

  client::stopIndexer();
  ASSERT_TRUE(client::waitForIndexer(false, 30000));
  EXPECT_FALSE(client::isIndexerRunning());
  try {
    client::catalogStatus(name_);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.hr(), CI_E_NOT_RUNNING);
  }
  // Configuration needs no running indexer and does not start it.
  client::setCatalogInactive(name_, true);
  client::addScope(name_, {docs_ + "/extra", true, ""});
  EXPECT_EQ(client::scopes(name_).size(), 2u);
  EXPECT_FALSE(client::isIndexerRunning());
  EXPECT_EQ(client::findCatalog(name_)->name, name_);
  // An inactive catalog is not started with the indexer.
  client::startIndexer();
  EXPECT_EQ(client::catalogState(name_), "stopped");
  client::startCatalog(name_);
  EXPECT_EQ(client::catalogState(name_), "running");
}

// A query through the query provider, in the calling process: the paths
// holding `word`, or the failure's HRESULT.
struct Answer {
  HRESULT hr = S_OK;
  std::vector<std::string> paths;
};

Answer query(const std::string& catalog, const std::string& word) {
  using namespace ADODB;
  Answer a;
  try {
    _ConnectionPtr conn;
    conn.CreateInstance();
    conn->Open("provider=msidxs;", "", "", adConnectUnspecified);
    _RecordsetPtr rs;
    rs.CreateInstance();
    rs->CursorLocation = adUseClient;
    rs->Open("SELECT PATH FROM \"" + catalog + "\"..SCOPE() WHERE CONTAINS(ALL, '\"" + word + "\"')", conn,
             adOpenStatic, adLockReadOnly, adCmdText);
    for (; !rs->EndOfFile; rs->MoveNext())
      a.paths.push_back(std::string(_bstr_t(_variant_t(rs->Fields->GetItem("PATH")->Value))));
  } catch (const _com_error& e) {
    a.hr = e.Error();
  }
  return a;
}

// Stopped catalogs refuse queries, paused ones answer; the state lasts
// while the indexer is down, and its next start applies its rules.
TEST_F(DaemonTest, QueriesFollowTheCatalogsState) {
  writeFixtures();
  createCatalog();
  waitIdle();
  const std::string folder = config::catalogFolder(location_);
  const std::vector<std::string> notes{docs_ + "/notes.txt"};
  auto answers = [&] {
    Answer a = query(name_, "bravo");
    EXPECT_EQ(a.hr, S_OK);
    return a.paths == notes;
  };
  auto refuses = [&] { return query(name_, "bravo").hr == CI_E_CATALOG_STOPPED; };
  EXPECT_TRUE(answers());
  EXPECT_FALSE(isCatalogStopped(folder));

  client::pauseCatalog(name_);
  EXPECT_TRUE(answers());
  client::stopCatalog(name_);
  EXPECT_TRUE(refuses());
  EXPECT_TRUE(isCatalogStopped(folder));
  client::startCatalog(name_);
  EXPECT_TRUE(answers());

  // Stopped when the indexer ends: still refused while it is down; started
  // with the indexer (it is not inactive).
  client::stopCatalog(name_);
  client::stopIndexer();
  ASSERT_TRUE(client::waitForIndexer(false, 30000));
  EXPECT_TRUE(refuses());
  client::startIndexer();
  EXPECT_EQ(client::catalogState(name_), "running");
  EXPECT_TRUE(answers());

  // Running when the indexer ends: answered from its files while it is
  // down; inactive, so stopped by the next start.
  client::setCatalogInactive(name_, true);
  client::stopIndexer();
  ASSERT_TRUE(client::waitForIndexer(false, 30000));
  EXPECT_TRUE(answers());
  client::startIndexer();
  EXPECT_EQ(client::catalogState(name_), "stopped");
  EXPECT_TRUE(refuses());
  client::startCatalog(name_);
  EXPECT_TRUE(answers());
}

TEST_F(DaemonTest, NamesThatAreNotUtf8AreSkippedAndCounted) {
  writeFixtures();
  citest::writeFile(docs_ + "/bad\xff" "name.txt", "sierra\n");
  createCatalog();
  waitIdle();
  client::CatalogStatus s = client::catalogStatus(name_);
  EXPECT_EQ(s.skippedNames, 1u);
  EXPECT_EQ(s.total, 3u);
  EXPECT_TRUE(match("sierra").empty());
}

// A link is indexed only when it leads into an included scope: never to the
// process's own environment, a device, or a file outside every scope.
TEST_F(DaemonTest, LinksAreIndexedOnlyWhenTheyLeadIntoAScope) {
  writeFixtures();
  const std::string outside = citest::newFolder("elsewhere");
  citest::writeFile(outside + "/secret.txt", "tangoxylophone\n");
  struct Link {
    const char* name;
    std::string target;
    bool indexed;
  } links[] = {
      {"environ.txt", "/proc/self/environ", false},
      {"status.txt", "/proc/self/status", false},
      {"secret.txt", outside + "/secret.txt", false},
      {"inside.txt", docs_ + "/notes.txt", true},
      {"relative.txt", "sub/page.html", true},
  };
  for (const Link& l : links) ASSERT_EQ(symlink(l.target.c_str(), (docs_ + "/" + l.name).c_str()), 0);
  createCatalog();
  // The excluded folder gets its file only once the exclusion is in place:
  // what the first scan found before it is not this test's matter.
  client::addScope(name_, {docs_ + "/excluded", true, ""});
  waitIdle();
  citest::writeFile(docs_ + "/excluded/hidden.txt", "umbrellazebra\n");
  // Links made while the catalog watches go the same way.
  ASSERT_EQ(symlink("/proc/self/environ", (docs_ + "/later-environ.txt").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/secret.txt").c_str(), (docs_ + "/later-secret.txt").c_str()), 0);
  ASSERT_EQ(symlink((docs_ + "/notes.txt").c_str(), (docs_ + "/later-inside.txt").c_str()), 0);
  ASSERT_EQ(symlink((docs_ + "/excluded/hidden.txt").c_str(), (docs_ + "/later-excluded.txt").c_str()), 0);
  waitIdle();
  auto r = rows();
  for (const Link& l : links) EXPECT_EQ(r.count(docs_ + "/" + l.name), l.indexed ? 1u : 0u) << l.name;
  EXPECT_EQ(r.count(docs_ + "/later-environ.txt"), 0u);
  EXPECT_EQ(r.count(docs_ + "/later-secret.txt"), 0u);
  EXPECT_EQ(r.count(docs_ + "/later-excluded.txt"), 0u);
  EXPECT_EQ(r.count(docs_ + "/later-inside.txt"), 1u);
  EXPECT_TRUE(match("tangoxylophone").empty());
  EXPECT_TRUE(match("umbrellazebra").empty());
  EXPECT_TRUE(match("VmRSS").empty());
  EXPECT_EQ(match("bravo"),
            (std::set<std::string>{docs_ + "/notes.txt", docs_ + "/inside.txt", docs_ + "/later-inside.txt"}));
}

// A file being filtered when its folder is excluded does not come back
// into the index when its filter ends (here the ".gate" filter holds it
// until the folder is out, with one filtering thread or four, whichever
// file it takes first).
TEST_F(DaemonTest, AFileFilteredWhileItsFolderIsExcludedStaysOut) {
  setTimeout(120000);
  writeFixtures();
  const std::string control = citest::newFolder("gate");
  const std::string held = docs_ + "/excluded/slow.gate";
  citest::writeFile(held, control + "\n");
  createCatalog();
  ASSERT_TRUE(waitFor([&] { return access((control + "/entered").c_str(), F_OK) == 0; }));
  client::addScope(name_, {docs_ + "/excluded", true, ""});
  citest::writeFile(control + "/release", "");
  waitIdle();
  auto r = rows();
  EXPECT_EQ(r.count(held), 0u);
  EXPECT_EQ(r.size(), 3u);
  EXPECT_EQ(client::catalogStatus(name_).total, 3u);
  EXPECT_TRUE(match("gatedtext").empty());
}

// A second daemon of the same user, here on a bus of its own, would write
// the same catalogs: it refuses to start, and the first goes on.
TEST_F(DaemonTest, ASecondIndexerOfTheUserRefusesToStart) {
  writeFixtures();
  createCatalog();
  waitIdle();
  const std::string command = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + citest::root() +
                              "/no-bus timeout 60 " + citest::programPath("ciservice") + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buffer[256];
  while (size_t n = fread(buffer, 1, sizeof buffer, p)) output.append(buffer, n);
  const int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << output;
  EXPECT_NE(output.find("already running (process "), std::string::npos) << output;
  EXPECT_TRUE(client::isIndexerRunning());
  citest::writeFile(docs_ + "/after.txt", "victor whiskey\n");
  waitIdle();
  EXPECT_EQ(match("whiskey").size(), 1u);
}

// A file appended to more often than it takes to settle is still indexed
// within seconds, while it goes on changing.
TEST_F(DaemonTest, AFileThatKeepsChangingIsIndexedWhileItChanges) {
  createCatalog();
  waitIdle();
  const std::string path = docs_ + "/growing.log";
  citest::writeFile(path, "alphagrowing\n");
  bool indexed = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; !indexed && std::chrono::steady_clock::now() < end; ++i) {
    std::ofstream(path, std::ios::app) << "line " << i << "\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (i % 5 == 0) indexed = !match("alphagrowing").empty();
  }
  EXPECT_TRUE(indexed);
}

// Folders that cannot be read are counted (and logged); the rest is
// indexed.
TEST_F(DaemonTest, UnreadableFoldersAreCounted) {
  writeFixtures();
  // A folder whose path is longer than a path may be cannot be opened by
  // its path, whoever runs the test.
  int fd = open(docs_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::string part(200, 'd');
  size_t length = docs_.size();
  while (length < 4200) {
    ASSERT_EQ(mkdirat(fd, part.c_str(), 0700), 0);
    int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    length += part.size() + 1;
  }
  int file = openat(fd, "deep.txt", O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(write(file, "deepword\n", 9), 9);
  close(file);
  close(fd);
  createCatalog();
  waitIdle();
  client::CatalogStatus s = client::catalogStatus(name_);
  EXPECT_EQ(s.unreadableFolders, 1u);
  EXPECT_EQ(s.total, 3u);
  EXPECT_EQ(match("bravo").size(), 1u);
}

// A catalog whose folder cannot be opened says why, and starts by itself
// once the folder is mended.
TEST_F(DaemonTest, ACatalogThatCannotBeOpenedSaysWhyAndStartsWhenMended) {
  writeFixtures();
  createCatalog();
  waitIdle();
  client::stopIndexer();
  ASSERT_TRUE(client::waitForIndexer(false, 30000));
  const std::string folder = config::catalogFolder(location_);
  ASSERT_EQ(rename(folder.c_str(), (folder + ".away").c_str()), 0);
  citest::writeFile(folder, "not a folder");
  client::startIndexer();
  client::CatalogStatus s;
  EXPECT_TRUE(waitFor([&] {
    s = client::catalogStatus(name_);
    return !s.reason.empty();
  }));
  EXPECT_EQ(s.state, "stopped");
  EXPECT_NE(s.reason.find("cannot be opened"), std::string::npos) << s.reason;
  ASSERT_EQ(unlink(folder.c_str()), 0);
  ASSERT_EQ(rename((folder + ".away").c_str(), folder.c_str()), 0);
  EXPECT_TRUE(waitFor([&] { return client::catalogState(name_) == "running"; }));
  waitIdle();
  s = client::catalogStatus(name_);
  EXPECT_EQ(s.reason, "");
  EXPECT_EQ(s.total, 3u);
  citest::writeFile(docs_ + "/after.txt", "romeo sierra\n");
  // The indexer runs at idle priority: on a busy machine its file monitor
  // may see the new file well after the catalog last looked idle.
  EXPECT_TRUE(waitFor([&] { return match("romeo").size() == 1; }));
}

// Writes that fail (a full disk; here a file-size limit on the daemon)
// are counted, said in the status and retried: nothing is lost once the
// space is back.
TEST_F(DaemonTest, FailedWritesAreRetriedAndShown) {
  writeFixtures();
  createCatalog();
  waitIdle();
  const pid_t pid = indexerPid();
  ASSERT_GT(pid, 0);
  struct Limit {
    pid_t pid;
    explicit Limit(pid_t p) : pid(p) {
      // The soft limit only: raising a hard one again needs a privilege.
      rlimit tiny{1, RLIM_INFINITY};
      EXPECT_EQ(prlimit(pid, RLIMIT_FSIZE, &tiny, nullptr), 0);
    }
    ~Limit() { lift(); }
    void lift() {
      rlimit none{RLIM_INFINITY, RLIM_INFINITY};
      prlimit(pid, RLIMIT_FSIZE, &none, nullptr);
    }
  } limit(pid);
  citest::writeFile(docs_ + "/full.txt", "xray yankee\n");
  client::CatalogStatus s;
  EXPECT_TRUE(waitFor([&] {
    s = client::catalogStatus(name_);
    return s.failedWrites > 0;
  }));
  EXPECT_NE(s.reason.find("cannot be written"), std::string::npos) << s.reason;
  EXPECT_TRUE(match("yankee").empty());
  limit.lift();
  EXPECT_TRUE(waitFor([&] { return match("yankee").size() == 1; }));
  waitIdle();
  s = client::catalogStatus(name_);
  EXPECT_EQ(s.reason, "");
  EXPECT_EQ(s.total, 4u);
  EXPECT_EQ(indexerPid(), pid);
}

// A full rescan that the daemon's end cuts short (kill -9 after the walk,
// before the files were filtered) is finished after the restart.
TEST_F(DaemonTest, AFullRescanCutShortIsFinishedAfterARestart) {
  writeFixtures();
  createCatalog();
  waitIdle();
  client::pauseCatalog(name_);
  client::rescanCatalog(name_, true);
  client::CatalogStatus s;
  ASSERT_TRUE(waitFor([&] {
    s = client::catalogStatus(name_);
    return s.pendingScans == 0 && s.pendingChanges == 0 && s.toFilter == 3;
  })) << s.pendingScans << " " << s.toFilter;
  const pid_t pid = indexerPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(client::waitForIndexer(false, 30000));
  client::startIndexer();
  if (client::catalogState(name_) == "paused") client::continueCatalog(name_);
  waitIdle();
  s = client::catalogStatus(name_);
  EXPECT_EQ(s.filteredSinceStart, 3u);
  EXPECT_EQ(s.total, 3u);
  // Done once: the next restart filters nothing again.
  client::stopIndexer();
  ASSERT_TRUE(client::waitForIndexer(false, 30000));
  client::startIndexer();
  waitIdle();
  EXPECT_EQ(client::catalogStatus(name_).filteredSinceStart, 0u);
}

// An indexer that died is started again by the next call that needs it,
// and goes on watching its scopes; one that was stopped stays stopped.
TEST_F(DaemonTest, AKilledIndexerIsStartedAgainByTheNextCallAndWatchesAgain) {
  writeFixtures();
  createCatalog();
  waitIdle();
  const pid_t pid = indexerPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(client::waitForIndexer(false, 30000));
  EXPECT_EQ(client::catalogStatus(name_).state, "running");
  EXPECT_TRUE(client::isIndexerRunning());
  EXPECT_NE(indexerPid(), pid);
  citest::writeFile(docs_ + "/late.txt", "zeppelin quokka\n");
  EXPECT_TRUE(waitFor([&] { return match("quokka") == std::set<std::string>{docs_ + "/late.txt"}; }))
      << "a file made after the restart was never indexed";

  client::stopIndexer();
  ASSERT_TRUE(client::waitForIndexer(false, 30000));
  try {
    client::catalogStatus(name_);
    ADD_FAILURE() << "a stopped indexer answered";
  } catch (const ci::Error& e) {
    EXPECT_EQ(e.hr(), CI_E_NOT_RUNNING);
  }
  EXPECT_FALSE(client::isIndexerRunning());
}

// An empty file is an empty document, whatever filter its type has: none
// is called to fail on it.
// An empty file is an empty document when its filter finds nothing to
// read, but its filter runs: a type may keep its content elsewhere, as the
// fixture filters below give text whatever the file holds.
TEST_F(DaemonTest, EmptyFilesAreEmptyDocumentsYetTheirFiltersRun) {
  for (const char* name : {"empty.eml", "empty.txt", "empty.html", "empty.crash", "empty.garbage"})
    citest::writeFile(docs_ + "/" + name, "");
  createCatalog();
  waitIdle();
  auto r = rows();
  EXPECT_EQ(r.size(), 5u);
  for (const char* name : {"empty.eml", "empty.txt", "empty.html"})
    EXPECT_EQ(r[docs_ + "/" + name].status, 0) << name;
  EXPECT_EQ(r[docs_ + "/empty.crash"].status, 2);
  EXPECT_NE(r[docs_ + "/empty.garbage"].status, 2);
  EXPECT_EQ(client::catalogStatus(name_).failed, 1u);
}

// Documents that a filter reads only in part (its size cap) are recorded
// as filtered in part, with what was read.
TEST_F(DaemonTest, DocumentsReadInPartAreRecordedSo) {
  std::string big = "<html><body><p>firstpart</p><!--";
  big.append(33u << 20, 'x');
  big += "--><p>lastpart</p></body></html>";
  citest::writeFile(docs_ + "/big.html", big);
  citest::writeFile(docs_ + "/whole.html", "<html><body><p>wholepart</p></body></html>");
  // Reading 32 MB is the point here, not the filter's time limit: a loaded
  // machine must not turn it into a failed document.
  setTimeout(120000);
  createCatalog();
  // Longer than that limit: the one filtering thread of a 2-core machine
  // reads the 32 MB there, beside other tests.
  waitIdle(3 * kWaitMs);
  auto r = rows();
  EXPECT_EQ(r[docs_ + "/big.html"].status, 1);
  EXPECT_EQ(r[docs_ + "/whole.html"].status, 0);
  EXPECT_EQ(match("firstpart").size(), 1u);
  EXPECT_TRUE(match("lastpart").empty());
}

// A filter host that holds more than its threshold after a document ends,
// and a fresh one takes the next document: none is lost or failed. The
// fixture filter writes the id of its host into each document.
TEST_F(DaemonTest, AHostThatGrewPastItsThresholdIsStartedAfresh) {
  constexpr int kGrow = 6, kStay = 12;
  for (int i = 0; i < kGrow; ++i)
    citest::writeFile(docs_ + "/doc" + std::to_string(i) + ".grow", "x");
  for (int i = 0; i < kStay; ++i)
    citest::writeFile(docs_ + "/doc" + std::to_string(i) + ".stay", "x");
  // Well above what a host holds before it grows, well below the 64 MiB a
  // ".grow" document adds.
  struct Threshold {
    Threshold() {
      setActivationEnvironment("LUMORA_FILTER_HOST_RECYCLE_MB", "40");
      stopIndexerIfRunning();
    }
    ~Threshold() {
      setActivationEnvironment("LUMORA_FILTER_HOST_RECYCLE_MB", "");
      stopIndexerIfRunning();
    }
  } threshold;
  createCatalog();
  // A fresh host per grown document: on a loaded 2-core machine the starts
  // alone can take longer than the usual bound.
  waitIdle(3 * kWaitMs);
  auto r = rows();
  EXPECT_EQ(r.size(), size_t(kGrow + kStay));
  for (const auto& [path, row] : r) EXPECT_EQ(row.status, 0) << path;
  EXPECT_EQ(client::catalogStatus(name_).failed, 0u);
  std::set<std::string> growHosts, allHosts;
  for (const auto& [path, text] : contents()) {
    const size_t at = text.find("hostpid");
    ASSERT_NE(at, std::string::npos) << path;
    const std::string pid = text.substr(at, text.find_first_not_of("hostpid0123456789", at) - at);
    allHosts.insert(pid);
    if (path.ends_with(".grow")) growHosts.insert(pid);
  }
  // No host filtered two growing documents: each ended after its own.
  EXPECT_EQ(growHosts.size(), size_t(kGrow));
  // The others do not end their host: at most one host for each filtering
  // thread (four at most) and one after each growing document.
  EXPECT_LE(allHosts.size(), size_t(4 + kGrow));
}

// A scope folder removed or moved away and made again at the same path (a
// restore, a new clone) is indexed again, and so is what comes later.
TEST_F(DaemonTest, AScopeFolderMadeAgainIsIndexedAgain) {
  writeFixtures();
  createCatalog();
  waitIdle();
  const std::string away = citest::newFolder("away");
  const struct {
    const char* what;
    std::function<void()> takeAway;
  } cases[] = {
      {"removed", [&] { ASSERT_EQ(std::system(("rm -rf '" + docs_ + "'").c_str()), 0); }},
      {"moved away", [&] { ASSERT_EQ(rename(docs_.c_str(), (away + "/docs").c_str()), 0); }},
  };
  int n = 0;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    const std::string word = "recreated" + std::string(1, char('a' + n++));
    row.takeAway();
    ASSERT_EQ(mkdir(docs_.c_str(), 0700), 0);
    citest::writeFile(docs_ + "/back.txt", word + "\n");
    EXPECT_TRUE(waitFor([&] { return match(word) == std::set<std::string>{docs_ + "/back.txt"}; }));
    citest::writeFile(docs_ + "/sub/later.txt", word + "later\n");
    EXPECT_TRUE(waitFor([&] { return match(word + "later").size() == 1; }));
    waitIdle();
    EXPECT_TRUE(match("bravo").empty());
    EXPECT_EQ(client::catalogStatus(name_).total, 2u);
  }
  // What happens in the folder moved away is not the scope's.
  citest::writeFile(away + "/docs/elsewhere.txt", "elsewhereword\n");
  citest::writeFile(docs_ + "/last.txt", "lastword\n");
  EXPECT_TRUE(waitFor([&] { return match("lastword").size() == 1; }));
  waitIdle();
  EXPECT_TRUE(match("elsewhereword").empty());
}

// A file replaced by a folder or a pipe while it is filtered: what its
// filter read is not written under a path that is no longer a file. The
// fixture ".gate" filter holds the document until the test lets it go.
// A filter host keeps its registry look-ups for one document at most: a
// handler another process registers while the hosts run serves the next
// document of its type, which the hosts took for a type without a filter.
TEST_F(DaemonTest, AHandlerRegisteredWhileTheHostsRunServesTheNextDocument) {
  auto defaultOf = [](const std::string& path) {
    HKEY key = nullptr;
    std::string value(256, '\0');
    DWORD size = DWORD(value.size());
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return std::string();
    if (RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(value.data()),
                         &size) != ERROR_SUCCESS)
      size = 0;
    RegCloseKey(key);
    value.resize(size);
    while (!value.empty() && value.back() == '\0') value.pop_back();
    return value;
  };
  const std::string textHandler = defaultOf(".txt\\PersistentHandler");
  ASSERT_FALSE(textHandler.empty());
  for (int i = 0; i < 4; ++i)
    citest::writeFile(docs_ + "/before" + std::to_string(i) + ".cilater", "kilo lima\n");
  citest::writeFile(docs_ + "/notes.txt", "alpha bravo\n");
  createCatalog();
  waitIdle();
  ASSERT_EQ(rows().size(), 5u);
  EXPECT_EQ(match("kilo"), std::set<std::string>{});
  EXPECT_EQ(match("alpha"), std::set<std::string>{docs_ + "/notes.txt"});

  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, ".cilater\\PersistentHandler", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(textHandler.c_str()),
                 DWORD(textHandler.size() + 1));
  RegCloseKey(key);
  for (int i = 0; i < 4; ++i)
    citest::writeFile(docs_ + "/after" + std::to_string(i) + ".cilater", "mike november\n");
  waitIdle();
  std::set<std::string> after;
  for (int i = 0; i < 4; ++i) after.insert(docs_ + "/after" + std::to_string(i) + ".cilater");
  EXPECT_EQ(match("mike"), after);
  EXPECT_EQ(match("kilo"), std::set<std::string>{});
  RegDeleteTreeW(HKEY_CLASSES_ROOT, ".cilater");
}

TEST_F(DaemonTest, AFileReplacedWhileFilteredLeavesTheIndex) {
  setTimeout(120000);
  createCatalog();
  waitIdle();
  const struct {
    const char* what;
    std::function<void(const std::string&)> replace;
  } cases[] = {
      {"by a folder",
       [](const std::string& path) {
         ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
         citest::writeFile(path + "/in.txt", "x\n");
       }},
      {"by a pipe", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
  };
  int n = 0;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    const std::string control = citest::newFolder("gate");
    const std::string path = docs_ + "/replaced" + std::to_string(n++) + ".gate";
    // Indexed once, so that its removal shows in the catalog.
    citest::writeFile(control + "/release", "");
    citest::writeFile(path, control + "\n");
    ASSERT_TRUE(waitFor([&] { return rows().count(path) == 1; }));
    ASSERT_EQ(unlink((control + "/release").c_str()), 0);
    ASSERT_EQ(unlink((control + "/entered").c_str()), 0);
    // Changed: filtered again, and held.
    citest::writeFile(path, control + "\n");
    ASSERT_TRUE(waitFor([&] { return access((control + "/entered").c_str(), F_OK) == 0; }));
    ASSERT_EQ(unlink(path.c_str()), 0);
    row.replace(path);
    ASSERT_TRUE(waitFor([&] { return rows().count(path) == 0; }));
    citest::writeFile(control + "/release", "");
    waitIdle();
    EXPECT_EQ(rows().count(path), 0u);
    EXPECT_TRUE(match("gatedtext").empty());
  }
}

// A catalog that cannot be made leaves no folder of its own behind.
TEST_F(DaemonTest, ACatalogThatCannotBeMadeLeavesNoFolders) {
  createCatalog();
  const struct {
    const char* what;
    std::function<std::string(const std::string&)> location;
  } cases[] = {
      {"a path longer than any",
       [](std::string base) {
         while (base.size() < PATH_MAX + 100) base += "/a";
         return base;
       }},
      {"a name longer than any",
       [](const std::string& base) { return base + "/made/" + std::string(NAME_MAX + 1, 'n') + "/cat"; }},
  };
  int n = 0;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    const std::string base = citest::newFolder("places");
    try {
      client::createCatalog(name_ + "x" + std::to_string(n++), row.location(base));
      ADD_FAILURE() << "made";
    } catch (const Error& e) {
      EXPECT_EQ(e.hr(), HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE)) << e.what();
    }
    EXPECT_EQ(rmdir(base.c_str()), 0) << "left behind in " << base;
  }
}

TEST_F(DaemonTest, RemovedScopesAndCatalogsLeave) {
  writeFixtures();
  createCatalog();
  waitIdle();
  client::addScope(name_, {docs_ + "/sub", true, ""});
  waitIdle();
  EXPECT_EQ(rows().size(), 1u);
  client::removeCatalog(name_, true);
  EXPECT_FALSE(client::findCatalog(name_));
  EXPECT_NE(access(config::catalogFolder(location_).c_str(), F_OK), 0);
  EXPECT_EQ(access(docs_.c_str(), F_OK), 0);
}

}  // namespace
