// What the content-index tests of the roads share.
#include "index_support.h"

#include "monitor_support.h"
#include "platform/com/testing/bustest.h"
#include "platform/index/client.h"
#include "platform/index/config.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace montest {

// Sets up a catalog through the index client, then answers queries by opening that catalog's
// SQLite database directly and read-only, so results show only what the indexer has already
// committed. Callers therefore poll the queries until a document appears.
void prepareIndex(const std::string& catalog, const std::string& location,
                  const std::string& scope) {
  static bool registered = false;
  if (!registered) {
    std::string err;
    ASSERT_EQ(bustest::run({built("platform/index/ciservice"), "-RegServer"}, nullptr, &err), 0)
        << err;
    for (const char* library :
         {"platform/index/libindexadmin.so", "tools/libqortools.so", "filters/libqorFilters.so"})
      ASSERT_TRUE(bustest::registerLibrary(built(library), false, &err)) << library << err;
    // Reached only once all registrations succeed: a failed ASSERT returns from the function
    // earlier, so the next call tries them again.
    registered = true;
  }
  ci::client::createCatalog(catalog, location);
  ci::client::addScope(catalog, ci::config::ScopeInfo{scope, false, ""});
}

std::set<std::string> indexMatch(const std::string& location, const std::string& word) {
  std::set<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(ci::config::databasePath(location).c_str(), &db, SQLITE_OPEN_READONLY,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it must still be closed.
    sqlite3_close(db);
    return out;
  }
  // Waits up to 5 s for a lock held by a writer instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT path FROM documents WHERE docid IN (SELECT rowid FROM content "
                         "WHERE content MATCH ?)",
                         -1, &st, nullptr) == SQLITE_OK) {
    // Binding keeps quotes in the word out of the SQL, but MATCH still parses it as a full-text
    // query.
    sqlite3_bind_text(st, 1, word.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW)
      out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  }
  // Finalizing a null statement does nothing, so a failed prepare may pass through here too.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::string indexDocuments(const std::string& location) {
  std::string out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(ci::config::databasePath(location).c_str(), &db, SQLITE_OPEN_READONLY,
                      nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "no catalog database";
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT * FROM documents", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        // An SQL NULL comes back as a null pointer, which std::string cannot take.
        const unsigned char* text = sqlite3_column_text(st, i);
        out += std::string(sqlite3_column_name(st, i)) + "=" +
               (text ? reinterpret_cast<const char*>(text) : "NULL") + " ";
      }
      out += "\n";
    }
  } else {
    // The message belongs to the connection, so it is copied before the close.
    out = sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

void stopIndexerQuietly() {
  try {
    if (ci::client::isIndexerRunning()) {
      ci::client::stopIndexer();
      ci::client::waitForIndexer(false, 30000);
    }
  } catch (...) {
  }
}

}  // namespace montest
