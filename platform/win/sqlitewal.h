// Puts an SQLite database into write-ahead logging.
#pragma once

#include <sqlite3.h>

namespace sqlitewal {

// Sets `db` to write-ahead logging, waiting up to `boundMs` for other
// connections. SQLite never consults the busy handler for this change:
// two processes opening a new database at once had one of them fail with
// "database is locked". The mode is kept in the file, so a database
// already in it takes no lock at all. SQLITE_OK once the pragma has
// answered (a database that cannot log ahead, such as one in memory,
// keeps its own mode, as SQLite decides), else the last error.
int enter(sqlite3* db, int boundMs = 10000);

}  // namespace sqlitewal
