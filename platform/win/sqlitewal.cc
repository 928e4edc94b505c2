/*
 * Asks the database for its journal mode and sends the change only when the answer is not "wal".
 * Both steps are repeated, with growing pauses, while SQLite reports busy or locked; another
 * error, or too little time left, ends the loop with that error.
 */
#include "platform/win/sqlitewal.h"

#include <strings.h>

#include <chrono>
#include <thread>

namespace sqlitewal {

namespace {

// Runs a journal mode pragma; `wal` says whether its answer is "wal".
int journalMode(sqlite3* db, const char* sql, bool* wal) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) {
    const unsigned char* mode = sqlite3_column_text(statement, 0);
    *wal = mode && strcasecmp(reinterpret_cast<const char*>(mode), "wal") == 0;
    rc = SQLITE_OK;
  }
  sqlite3_finalize(statement);
  return rc;
}

}  // namespace

int enter(sqlite3* db, int boundMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    bool wal = false;
    int rc = journalMode(db, "PRAGMA journal_mode", &wal);
    if (rc == SQLITE_OK && !wal) rc = journalMode(db, "PRAGMA journal_mode = WAL", &wal);
    if (rc == SQLITE_OK) return SQLITE_OK;
    // The low byte is the primary code, so an extended code counts too: SQLITE_BUSY_SNAPSHOT, 517,
    // gives 5, SQLITE_BUSY.
    const int primary = rc & 0xff;
    if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) ||
        std::chrono::steady_clock::now() + pause > deadline)
      return rc;
    std::this_thread::sleep_for(pause);
    // Pauses double from 1 ms to 64 ms and stay there.
    if (pause < std::chrono::milliseconds(50)) pause *= 2;
  }
}

}  // namespace sqlitewal
