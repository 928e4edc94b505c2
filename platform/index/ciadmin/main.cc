// ciadmin: a developer's look into the content index.
//
//   ciadmin create CATALOG FOLDER [LOCATION]   a catalog over FOLDER (its files
//                                              in LOCATION, by default the
//                                              product's state folder)
//   ciadmin remove CATALOG [--files]
//   ciadmin list                               catalogs with state and counts
//   ciadmin status CATALOG
//   ciadmin scopes CATALOG
//   ciadmin add-scope CATALOG PATH [--exclude]
//   ciadmin start | stop                       the indexer
//   ciadmin start-catalog | stop-catalog | pause | continue | merge CATALOG
//   ciadmin rescan CATALOG [--full]
//   ciadmin wait CATALOG [SECONDS]             until nothing is left to filter
//   ciadmin rows CATALOG [WORDS]               the documents, or those whose
//                                              text matches WORDS (FTS5 syntax)
#include "platform/index/client.h"
#include "platform/index/config.h"
#include "platform/index/store.h"
#include "platform/win/folders.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Returns 2, so that main can tell a wrong command line apart from a command that failed, which
// gives 1.
int usage() {
  std::fputs(
      "usage: ciadmin create CATALOG FOLDER [LOCATION] | remove CATALOG [--files] | list |\n"
      "       status CATALOG | scopes CATALOG | add-scope CATALOG PATH [--exclude] |\n"
      "       start | stop | start-catalog|stop-catalog|pause|continue|merge CATALOG |\n"
      "       rescan CATALOG [--full] | wait CATALOG [SECONDS] | rows CATALOG [WORDS]\n",
      stderr);
  return 2;
}

// Formats a FILETIME tick count without any time zone conversion; a value that cannot be converted
// prints as "?".
std::string when(int64_t ticks) {
  FILETIME ft = fileTimeFromTicks(uint64_t(ticks));
  SYSTEMTIME st;
  if (!FileTimeToSystemTime(&ft, &st)) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u/%02u/%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay,
                st.wHour, st.wMinute, st.wSecond);
  return buf;
}

void printStatus(const std::string& name) {
  auto s = ci::client::catalogStatus(name);
  std::printf("%s: %s, %u documents, %u to filter, %u delayed, %u failed, %u skipped names%s%s\n",
              name.c_str(), s.state.c_str(), s.total, s.toFilter, s.delayed, s.failed,
              s.skippedNames, s.scanning ? ", scanning" : "", s.merging ? ", merging" : "");
  // The second line appears only when one of its two counts is not zero.
  if (s.unreadableFolders || s.failedWrites)
    std::printf("  %u unreadable folders, %u failed writes\n", s.unreadableFolders, s.failedWrites);
  if (!s.reason.empty()) std::printf("  %s\n", s.reason.c_str());
}

// Reads the catalog's SQLite file directly instead of asking the indexer, and opens it read-only
// so that it cannot change the index. The result is the exit status; an unknown catalog throws to
// main's handler.
int rows(const std::string& catalog, const std::string& words) {
  auto info = ci::config::findCatalog(catalog);
  if (!info) throw ci::Error(ci::CI_E_CATALOG_NOT_FOUND, "No catalog named \"" + catalog + "\"");
  sqlite3* db = nullptr;
  const std::string path = ci::config::databasePath(info->location);
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "ciadmin: cannot open %s\n", path.c_str());
    // SQLite usually hands back a handle even when opening fails, so it must be closed here too.
    sqlite3_close(db);
    return 1;
  }
  // The cached properties, named by their keys.
  std::vector<std::pair<std::string, std::string>> columns;
  sqlite3_stmt* st = nullptr;
  // The number after the column name's first character is compared as an integer; as text, 10
  // would sort before 2.
  sqlite3_prepare_v2(db,
                     "SELECT col, propset, coalesce(propid, propname), friendly FROM properties "
                     "WHERE active ORDER BY CAST(substr(col, 2) AS INTEGER)",
                     -1, &st, nullptr);
  // If the statement could not be prepared, st is null and the loop is skipped: the documents are
  // then listed without cached properties.
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    const char* friendly = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
    // Without a friendly name the label is the property set followed by the property's id or,
    // where that is null, its name.
    std::string label = friendly ? friendly
                                 : std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))) +
                                       " " + reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
    columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), label);
  }
  sqlite3_finalize(st);
  // These five fixed columns take result indexes 0 to 4, so property i is read at 5 + i below.
  // Adding a column here means changing that offset as well.
  std::string sql = "SELECT path, size, write, attrib, status";
  // SQL parameters can stand for values but not for column names, so the names are put into the
  // text itself.
  for (const auto& c : columns) sql += ", " + c.first;
  sql += " FROM documents";
  // Both searches use ?1, so one bind serves them. A propertytext rowid carries the document id
  // above its low 10 bits: rowid 5125 >> 10 gives document 5. UNION drops the duplicates when a
  // document matches in both tables.
  if (!words.empty())
    sql += " WHERE docid IN (SELECT rowid FROM content WHERE content MATCH ?1 UNION "
           "SELECT rowid >> 10 FROM propertytext WHERE propertytext MATCH ?1)";
  sql += " ORDER BY path";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "ciadmin: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return 1;
  }
  // The parameter exists only when the WHERE clause was added. As the words are bound, a mistake
  // in their FTS5 syntax shows up when the statement is stepped, not when it is prepared.
  if (!words.empty()) sqlite3_bind_text(st, 1, words.c_str(), -1, SQLITE_TRANSIENT);
  int n = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    ++n;
    std::printf("%s\n  size %lld, written %s UTC, attrib 0x%llx, %s\n",
                reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                static_cast<long long>(sqlite3_column_int64(st, 1)),
                when(sqlite3_column_int64(st, 2)).c_str(),
                static_cast<long long>(sqlite3_column_int64(st, 3)),
                sqlite3_column_int(st, 4) == 0   ? "filtered"
                : sqlite3_column_int(st, 4) == 1 ? "filtered in part"
                                                 : "failed");
    for (size_t i = 0; i < columns.size(); ++i) {
      // A null value means the document lacks this property; its text would be a null pointer,
      // which printf must not get for %s.
      if (sqlite3_column_type(st, int(5 + i)) == SQLITE_NULL) continue;
      std::printf("  %s = %s\n", columns[i].second.c_str(),
                  reinterpret_cast<const char*>(sqlite3_column_text(st, int(5 + i))));
    }
  }
  // The message has to be fetched before the handle is closed. Rows already printed stay, and the
  // count below covers just those, but the exit status becomes 1.
  if (rc != SQLITE_DONE) std::fprintf(stderr, "ciadmin: %s\n", sqlite3_errmsg(db));
  // The statement goes first, because sqlite3_close refuses to close a connection that still has
  // unfinalized statements.
  sqlite3_finalize(st);
  sqlite3_close(db);
  std::printf("%d document%s\n", n, n == 1 ? "" : "s");
  return rc == SQLITE_DONE ? 0 : 1;
}

}  // namespace

// Picks the command by name and by its least number of arguments; a known command with too few
// falls through to the usage text. Failures thrown as ci::Error become a message and status 1.
int main(int argc, char** argv) {
  using namespace ci;
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  // A missing argument reads as an empty string, so optional flags can be compared without
  // checking argc first.
  auto arg = [&](int i) { return i < argc ? std::string(argv[i]) : std::string(); };
  try {
    if (cmd == "create" && argc >= 4) {
      std::string location = arg(4);
      if (location.empty()) {
        std::string state;
        SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, state);
        // For a catalog named "docs" the default ends in "/catalogs/docs" below the product's
        // folder in the common application data.
        location = state + "/" + kProductFolder + "/catalogs/" + arg(2);
      }
      auto info = client::createCatalog(arg(2), location);
      // The scope needs an existing catalog, and it is added before an indexer that is not yet
      // running gets started.
      client::addScope(info.name, {arg(3), false, ""});
      if (!client::isIndexerRunning()) client::startIndexer();
      std::printf("catalog %s at %s\n", info.name.c_str(), info.location.c_str());
    } else if (cmd == "remove" && argc >= 3) {
      client::removeCatalog(arg(2), arg(3) == "--files");
    } else if (cmd == "list") {
      bool running = client::isIndexerRunning();
      std::printf("indexer %s\n", running ? "running" : "stopped");
      for (const auto& c : client::catalogs()) {
        // With the indexer stopped, each catalog is listed with its location instead of its state
        // and counts.
        if (running)
          printStatus(c.name);
        else
          std::printf("%s at %s\n", c.name.c_str(), c.location.c_str());
      }
    } else if (cmd == "status" && argc >= 3) {
      printStatus(arg(2));
    } else if (cmd == "scopes" && argc >= 3) {
      for (const auto& s : client::scopes(arg(2)))
        std::printf("%s%s%s\n", s.path.c_str(), s.exclude ? " (excluded)" : "",
                    s.logon.empty() ? "" : (" as " + s.logon).c_str());
    } else if (cmd == "add-scope" && argc >= 4) {
      client::addScope(arg(2), {arg(3), arg(4) == "--exclude", ""});
    } else if (cmd == "start") {
      client::startIndexer();
    } else if (cmd == "stop") {
      client::stopIndexer();
      client::waitForIndexer(false, 30000);
    } else if (cmd == "start-catalog" && argc >= 3) {
      client::startCatalog(arg(2));
    } else if (cmd == "stop-catalog" && argc >= 3) {
      client::stopCatalog(arg(2));
    } else if (cmd == "pause" && argc >= 3) {
      client::pauseCatalog(arg(2));
    } else if (cmd == "continue" && argc >= 3) {
      client::continueCatalog(arg(2));
    } else if (cmd == "merge" && argc >= 3) {
      client::forceMasterMerge(arg(2));
    } else if (cmd == "rescan" && argc >= 3) {
      client::rescanCatalog(arg(2), arg(3) == "--full");
    } else if (cmd == "wait" && argc >= 3) {
      // Without a number the wait lasts up to 3600 seconds, one hour; the client call takes
      // milliseconds.
      int seconds = argc >= 4 ? std::atoi(argv[3]) : 3600;
      if (!client::waitUntilIdle(arg(2), seconds * 1000)) {
        std::fprintf(stderr, "ciadmin: %s is still busy\n", argv[2]);
        return 1;
      }
      printStatus(arg(2));
    } else if (cmd == "rows" && argc >= 3) {
      std::string words;
      // The remaining arguments are joined with single spaces into one FTS5 expression: "rows docs
      // red car" searches for "red car", which FTS5 takes as both words. With no words the string
      // stays empty and rows lists every document.
      for (int i = 3; i < argc; ++i) words += (words.empty() ? "" : " ") + std::string(argv[i]);
      return rows(arg(2), words);
    } else {
      return usage();
    }
  } catch (const ci::Error& e) {
    std::fprintf(stderr, "ciadmin: %s (0x%08X)\n", e.what(), unsigned(e.hr()));
    return 1;
  }
  return 0;
}
