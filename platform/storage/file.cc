// The storage file: its database, share lock and pending transaction.
#include "platform/storage/internal.h"

#include "platform/win/folders.h"
#include "platform/win/sqlitewal.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace storage_detail {
namespace {

// "LMSG" in the database header marks a storage file of this layer.
constexpr int kApplicationId = 0x4C4D5347;
// Stored as user_version in a new file. checkFormat recognises a file by its application id and
// its element table.
constexpr int kSchemaVersion = 1;

HRESULT errnoError(int error) {
  switch (error) {
    case ENOENT:
      return STG_E_FILENOTFOUND;
    case ENOTDIR:
      return STG_E_PATHNOTFOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return STG_E_ACCESSDENIED;
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
      return STG_E_MEDIUMFULL;
    case ENOMEM:
      return STG_E_INSUFFICIENTMEMORY;
    case ENAMETOOLONG:
      return STG_E_INVALIDNAME;
    default:
      return E_FAIL;
  }
}

// A missing file of a path whose folder is missing too is a missing path.
HRESULT missingFileError(const std::string& path) {
  // Without a slash, or with only the leading one, the folder is the current one or the root, so
  // only the file can be missing. For "/a/b/c" the folder tested is "/a/b".
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return STG_E_FILENOTFOUND;
  struct stat st;
  if (stat(path.substr(0, slash).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return STG_E_PATHNOTFOUND;
  return STG_E_FILENOTFOUND;
}

// Files the database keeps beside a file. A new file must not find old
// ones: the database would take a stale journal for its own.
void removeSidecars(const std::string& path) {
  // Results are ignored: usually there is nothing to remove.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
}

// ---- share modes between openers, in this process or another. Each file
// has a lock file in the runtime folder, named by the file's device and
// inode; an opener holds shared locks on the bytes that say what it does
// and what it denies, checked and taken under the gate byte. Open file
// description locks belong to the opener's own descriptor, so openers in
// one process see each other, and closing one never drops another's.
enum LockByte : off_t { kGate = 0, kReading = 1, kWriting = 2, kDenyingRead = 3, kDenyingWrite = 4 };

bool setLock(int fd, int command, short type, off_t byte) {
  // Zeroed because open file description locks require l_pid to be 0.
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  for (;;) {
    if (fcntl(fd, command, &lock) == 0) return true;
    // A signal can interrupt the waiting form of the call, which is then simply repeated; other
    // errors are left in errno for the caller.
    if (errno != EINTR) return false;
  }
}

// Asks whether a write lock on the byte would be possible, without taking it. Such a lock
// conflicts with shared and exclusive locks alike, but not with those of `fd` itself. A query that
// fails counts as held, so that doubt refuses the opener.
bool heldByOther(int fd, off_t byte) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return true;
  return lock.l_type != F_UNLCK;
}

// Records in the lock file what this opener does and denies, or returns STG_E_SHAREVIOLATION when
// that clashes with another. The locks last as long as the descriptor in `out`, which the caller
// must keep open and close.
HRESULT acquireShareLock(const struct stat& st, DWORD mode, int* out) {
  const std::string runtime = folders::runtime();
  if (runtime.empty()) return STG_E_ACCESSDENIED;
  const std::string folder = runtime + "/storage";
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errnoError(errno);
  char name[64];
  // Device and inode name the file itself, so openers that use different paths or hard links still
  // meet at one lock file. Device 0x801 and inode 0x1f give "/801-1f.lock".
  snprintf(name, sizeof name, "/%" PRIx64 "-%" PRIx64 ".lock", uint64_t(st.st_dev),
           uint64_t(st.st_ino));
  const int fd = ::open((folder + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError(errno);

  // The low two bits hold the access: read is 0, write 1, read and write 2. Hence "not write"
  // means reading and "not read" means writing, and mode 2 is both.
  const DWORD access = mode & 3;
  const DWORD share = mode & 0x70;
  const bool reading = access != STGM_WRITE;
  const bool writing = access != STGM_READ;
  const bool denyRead = share == STGM_SHARE_DENY_READ || share == STGM_SHARE_EXCLUSIVE;
  const bool denyWrite = share == STGM_SHARE_DENY_WRITE || share == STGM_SHARE_EXCLUSIVE;

  // Waits for the gate, since looking and locking must be one step: otherwise two openers could
  // each find the bytes free and then both lock them.
  if (!setLock(fd, F_OFD_SETLKW, F_WRLCK, kGate)) {
    const int error = errno;
    ::close(fd);
    return errnoError(error);
  }
  // One writer per file, whatever it shares.
  const bool conflict = (reading && heldByOther(fd, kDenyingRead)) ||
                        (writing && (heldByOther(fd, kDenyingWrite) || heldByOther(fd, kWriting))) ||
                        (denyRead && heldByOther(fd, kReading)) ||
                        (denyWrite && heldByOther(fd, kWriting));
  bool taken = !conflict;
  // Shared locks let several openers hold the same byte. An opener that reads and denies writing
  // holds bytes 1 and 4; a second one that reads and denies nothing gets in, while one that wants
  // to write finds byte 4 held and is refused.
  if (taken && reading) taken = setLock(fd, F_OFD_SETLK, F_RDLCK, kReading);
  if (taken && writing) taken = setLock(fd, F_OFD_SETLK, F_RDLCK, kWriting);
  if (taken && denyRead) taken = setLock(fd, F_OFD_SETLK, F_RDLCK, kDenyingRead);
  if (taken && denyWrite) taken = setLock(fd, F_OFD_SETLK, F_RDLCK, kDenyingWrite);
  // Only the gate opens again; the other bytes stay locked for the life of the descriptor.
  setLock(fd, F_OFD_SETLK, F_UNLCK, kGate);
  // Closing the descriptor also drops locks taken before a later one failed.
  if (!taken) {
    ::close(fd);
    return STG_E_SHAREVIOLATION;
  }
  *out = fd;
  return S_OK;
}

// The column numbers follow ELEMENT_COLUMNS, so the two must change together.
void readElement(sqlite3_stmt* s, Element* e) {
  e->id = sqlite3_column_int64(s, 0);
  e->parent = sqlite3_column_int64(s, 1);
  e->name = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
  e->type = DWORD(sqlite3_column_int(s, 3));
  e->size = uint64_t(sqlite3_column_int64(s, 4));
  e->clsid = CLSID{};
  // A NULL or a blob of another length leaves the class identifier all zero.
  if (sqlite3_column_bytes(s, 5) == int(sizeof(CLSID)))
    memcpy(&e->clsid, sqlite3_column_blob(s, 5), sizeof(CLSID));
  e->stateBits = DWORD(sqlite3_column_int64(s, 6));
  e->ctime = sqlite3_column_int64(s, 7);
  e->mtime = sqlite3_column_int64(s, 8);
}

// The root's NULL parent reads as 0. Only the length of the content is selected, so listing
// elements does not fetch their data.
#define ELEMENT_COLUMNS \
  "id, IFNULL(parent, 0), name, type, length(data), clsid, state, ctime, mtime"

// The statement's single step: S_OK with a row, S_FALSE without.
HRESULT stepOnce(sqlite3_stmt* s, bool writing) {
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) return S_OK;
  if (rc == SQLITE_DONE) return S_FALSE;
  return sqliteError(rc, writing);
}

}  // namespace

// The low byte of an extended result code is the primary one: SQLITE_IOERR_NOMEM is 3082, and 3082
// & 0xFF is 10, SQLITE_IOERR. `writing` only chooses between the two fault codes for I/O errors.
// SQLITE_ROW and SQLITE_DONE would end as E_FAIL, so callers sort them out first.
HRESULT sqliteError(int rc, bool writing) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
      return S_OK;
    case SQLITE_FULL:
    case SQLITE_TOOBIG:
      return STG_E_MEDIUMFULL;
    case SQLITE_IOERR:
      if (rc == SQLITE_IOERR_NOMEM) return STG_E_INSUFFICIENTMEMORY;
      return writing ? STG_E_WRITEFAULT : STG_E_READFAULT;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return STG_E_LOCKVIOLATION;
    case SQLITE_NOMEM:
      return STG_E_INSUFFICIENTMEMORY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_CANTOPEN:
      return STG_E_ACCESSDENIED;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return STG_E_DOCFILECORRUPT;
    default:
      return E_FAIL;
  }
}

// Ticks are FILETIME units of 100 nanoseconds since 1601, kept signed because that is how the
// database stores integers.
int64_t nowTicks() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return int64_t(fileTimeTicks(ft));
}

FILETIME toFileTime(int64_t ticks) { return fileTimeFromTicks(uint64_t(ticks)); }

HRESULT checkName(const char* name) {
  if (!name || !*name) return STG_E_INVALIDNAME;
  const size_t length = strlen(name);
  // Checked first, as the count below relies on well-formed lead and continuation bytes.
  if (!g_utf8_validate(name, gssize(length), nullptr)) return STG_E_INVALIDNAME;
  size_t units = 0;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\' || c == ':' || c == '!') return STG_E_INVALIDNAME;
    // Continuation bytes are skipped and the lead byte counts for the character. A two-byte letter
    // is one unit, a four-byte character two, so sixteen of the latter make 32 units and are
    // refused.
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;  // a character beyond the BMP is a pair
  }
  return units <= 31 ? S_OK : STG_E_INVALIDNAME;
}

// ---------------------------------------------------------------- opening
HRESULT File::create(const std::string& path, DWORD mode, std::shared_ptr<File>* out) {
  return attach(path, mode, true, out);
}

HRESULT File::open(const std::string& path, DWORD mode, std::shared_ptr<File>* out) {
  return attach(path, mode, false, out);
}

// Each pass finds or creates the file, takes the share lock, confirms that the path still leads to
// the locked file, and only then opens the database and checks or sets up its format. `out` is set
// only on success.
HRESULT File::attach(const std::string& path, DWORD mode, bool create,
                     std::shared_ptr<File>* out) {
  // A path replaced under us (between looking at it and locking it) is
  // looked at again, a few times.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // True when this pass made the file; a failure while locking, opening or initialising it then
    // removes it again.
    bool fresh = false;
    struct stat st;
    if (create) {
      // O_EXCL makes the file system decide in one step who created the file, so two creators
      // cannot both take it for new.
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        fstat(fd, &st);
        // The database opens the file itself; a descriptor of ours closed
        // later would drop its locks.
        ::close(fd);
        fresh = true;
        removeSidecars(path);
      } else if (errno != EEXIST) {
        // With O_CREAT, ENOENT means that the folder is missing, not the file.
        return errno == ENOENT ? STG_E_PATHNOTFOUND : errnoError(errno);
      } else if (!(mode & STGM_CREATE)) {
        return STG_E_FILEALREADYEXISTS;
      }
    }
    if (!fresh) {
      if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
          if (create) continue;  // removed since O_EXCL saw it
          return missingFileError(path);
        }
        return errnoError(errno);
      }
      if (!S_ISREG(st.st_mode)) return STG_E_ACCESSDENIED;
    }

    int lockFd = -1;
    HRESULT hr = acquireShareLock(st, mode, &lockFd);
    if (FAILED(hr)) {
      if (fresh) unlink(path.c_str());
      return hr;
    }
    struct stat now;
    // The lock belongs to an inode. If the path now leads to another file, the lock guards the
    // wrong one, so it is dropped and the path looked at afresh.
    if (stat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      ::close(lockFd);
      continue;
    }

    std::shared_ptr<File> file(new File);
    // From here the File owns the descriptor, and its close, also run by the destructor, lets it
    // go.
    file->lockFd_ = lockFd;
    file->path_ = path;
    file->mode_ = mode;
    file->writable_ = (mode & 3) != STGM_READ;
    file->transacted_ = (mode & STGM_TRANSACTED) != 0;
    // Recursive, because close takes the same lock on the failure paths. Being declared after
    // `file`, the guard unlocks before the File can be destroyed.
    std::lock_guard<std::recursive_mutex> hold(file->lock_);

    // Without SQLITE_OPEN_CREATE a path that vanishes meanwhile is an error and not a new empty
    // database.
    const int flags =
        (file->writable_ ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_FULLMUTEX;
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      // SQLite usually returns a handle even when opening fails, and it has to be closed; a null
      // handle does no harm.
      sqlite3_close_v2(db);
      file->close();
      if (fresh) unlink(path.c_str());
      return sqliteError(rc, false);
    }
    file->db_ = db;
    sqlite3_extended_result_codes(db, 1);
    // Waits up to five seconds for another connection's database lock before the call ends as
    // STG_E_LOCKVIOLATION.
    sqlite3_busy_timeout(db, 5000);
    // SQLite falls back to read-only when it may not write the file and still reports success, so
    // a writer has to ask.
    if (file->writable_ && sqlite3_db_readonly(db, "main") == 1) {
      file->close();
      return STG_E_ACCESSDENIED;
    }

    if (fresh) {
      hr = file->initialize();
      if (FAILED(hr)) {
        file->close();
        unlink(path.c_str());
        removeSidecars(path);
        return hr;
      }
    } else {
      bool ours = false;
      hr = file->checkFormat(&ours);
      if (FAILED(hr)) {
        file->close();
        return hr;
      }
      // Opening refuses a file of another kind. Creating, which got this far only with
      // STGM_CREATE, removes it and starts another pass, where O_EXCL can make a new one.
      if (!ours) {
        file->close();
        if (!create) return STG_E_FILEALREADYEXISTS;
        // Another kind of file is replaced by a new storage file.
        if (unlink(path.c_str()) != 0 && errno != ENOENT) return errnoError(errno);
        removeSidecars(path);
        continue;
      }
    }

    // Foreign keys are off by default, are set per connection, and cannot be switched inside a
    // transaction, so this comes before beginPending. The cascade that deletes a storage's
    // contents depends on it.
    hr = file->exec("PRAGMA foreign_keys=ON", false);
    if (SUCCEEDED(hr) && file->transacted_ && file->writable_) hr = file->beginPending();
    // An existing storage file is emptied, not replaced. In transacted mode this happens inside
    // the pending transaction, so revert brings the old elements back.
    if (SUCCEEDED(hr) && create && !fresh) hr = file->change([&] { return file->empty(); });
    if (FAILED(hr)) {
      file->close();
      return hr;
    }
    *out = std::move(file);
    return S_OK;
  }
  // Four passes in a row found the path changed or had to replace the file; the caller is told
  // that someone else is using it.
  return STG_E_SHAREVIOLATION;
}

HRESULT File::initialize() {
  HRESULT hr = sqliteError(sqlitewal::enter(db_), true);
  if (FAILED(hr)) return hr;
  // Marker, table and root appear in one transaction, so a concurrent opener never sees the
  // application id without the table.
  hr = exec("BEGIN IMMEDIATE", true);
  if (FAILED(hr)) return hr;
  char sql[1024];
  const int64_t now = nowTicks();
  // The root is the one row made with a NULL parent. NOCASE applies to the unique rule as well, so
  // "Data" and "data" cannot both exist in one storage. Deleting a row deletes everything below
  // it.
  snprintf(sql, sizeof sql,
           "PRAGMA application_id=%d;"
           "PRAGMA user_version=%d;"
           "CREATE TABLE element("
           " id INTEGER PRIMARY KEY,"
           " parent INTEGER REFERENCES element(id) ON DELETE CASCADE,"
           " name TEXT NOT NULL COLLATE NOCASE,"
           " type INTEGER NOT NULL,"
           " data BLOB NOT NULL DEFAULT x'',"
           " clsid BLOB,"
           " state INTEGER NOT NULL DEFAULT 0,"
           " ctime INTEGER NOT NULL,"
           " mtime INTEGER NOT NULL,"
           " UNIQUE(parent, name));"
           "INSERT INTO element(id, parent, name, type, ctime, mtime)"
           " VALUES(%" PRId64 ", NULL, '', %u, %" PRId64 ", %" PRId64 ");",
           kApplicationId, kSchemaVersion, kRootId, STGTY_STORAGE, now, now);
  hr = exec(sql, true);
  if (SUCCEEDED(hr)) hr = exec("COMMIT", true);
  // Also needed when COMMIT itself failed. The result is ignored so that the first error is the
  // one returned.
  if (FAILED(hr)) exec("ROLLBACK", true);
  return hr;
}

HRESULT File::checkFormat(bool* ours) {
  *ours = false;
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, "PRAGMA application_id", -1, &s, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(s);
  // A database that never set an application id reports 0, and so does an empty file, which SQLite
  // accepts as a database; neither is taken for a storage file.
  const int id = rc == SQLITE_ROW ? sqlite3_column_int(s, 0) : 0;
  sqlite3_finalize(s);
  // Not being a database is an answer, not a failure: S_OK with `ours` false.
  if ((rc & 0xFF) == SQLITE_NOTADB) return S_OK;
  if (rc != SQLITE_ROW) return sqliteError(rc, false);
  if (id != kApplicationId) return S_OK;
  // The marker alone is not enough; the element table must be there too.
  rc = sqlite3_prepare_v2(db_, "SELECT 1 FROM sqlite_schema WHERE type='table' AND name='element'",
                          -1, &s, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(s);
  sqlite3_finalize(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return sqliteError(rc, false);
  *ours = rc == SQLITE_ROW;
  return S_OK;
}

HRESULT File::empty() {
  Query q = query("DELETE FROM element WHERE id<>?1");
  if (!q) return sqliteError(sqlite3_errcode(db_), true);
  sqlite3_bind_int64(q.get(), 1, kRootId);
  // A statement that returns no rows ends with S_FALSE, so here and in the other changes only
  // FAILED tells an error.
  HRESULT hr = stepOnce(q.get(), true);
  if (FAILED(hr)) return hr;
  return touch(kRootId);
}

File::~File() { close(); }

// Statements are finalised before the database closes, and the share lock goes last, so no other
// opener is let in while this one still has the database open. A second call finds nothing left to
// do, which matters because attach closes on failure and the destructor follows.
void File::close() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  statements_.clear();
  if (db_) {
    // An open transaction at this point holds changes nobody committed; they are dropped.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  if (lockFd_ >= 0) {
    ::close(lockFd_);
    lockFd_ = -1;
  }
}

// ---------------------------------------------------------------- changes
HRESULT File::exec(const char* sql, bool writing) {
  // After close, calls that need the database answer STG_E_REVERTED.
  if (!db_) return STG_E_REVERTED;
  return sqliteError(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), writing);
}

// IMMEDIATE takes the database's write lock now, so a conflict shows here and not at the first
// change.
HRESULT File::beginPending() { return exec("BEGIN IMMEDIATE", true); }

HRESULT File::commit() {
  if (!db_) return STG_E_REVERTED;
  // In direct mode change has already committed each step, so there is nothing left to write.
  if (!transacted_ || !writable_) return S_OK;
  // Autocommit is on exactly when no transaction is open.
  if (sqlite3_get_autocommit(db_)) return beginPending();  // nothing pending
  const HRESULT hr = exec("COMMIT", true);
  // A commit the database could not finish may have ended the transaction;
  // either way the next changes need one.
  if (sqlite3_get_autocommit(db_)) beginPending();
  // The result is that of the COMMIT. Should the new transaction have failed to start, change
  // tries again before its next step.
  return hr;
}

// Throws away everything since the last commit and starts the next pending transaction. Without
// transacted mode there is nothing to undo and the call succeeds.
HRESULT File::revert() {
  if (!db_) return STG_E_REVERTED;
  if (!transacted_ || !writable_) return S_OK;
  if (!sqlite3_get_autocommit(db_)) {
    const HRESULT hr = exec("ROLLBACK", true);
    if (FAILED(hr)) return hr;
  }
  return beginPending();
}

// Runs `body` so that its statements take effect together or not at all. In transacted mode they
// form a savepoint within the pending transaction and still await commit; in direct mode they are
// a transaction of their own, committed before the return.
HRESULT File::change(const std::function<HRESULT()>& body) {
  if (!db_) return STG_E_REVERTED;
  if (!writable_) return STG_E_ACCESSDENIED;
  if (transacted_) {
    if (sqlite3_get_autocommit(db_)) {
      const HRESULT hr = beginPending();
      if (FAILED(hr)) return hr;
    }
    HRESULT hr = exec("SAVEPOINT change", true);
    if (FAILED(hr)) return hr;
    hr = body();
    // ROLLBACK TO undoes the changes but leaves the savepoint in place, so the RELEASE below is
    // needed after a failure as well.
    if (FAILED(hr)) exec("ROLLBACK TO change", true);
    // Fails only when the database already ended the whole transaction.
    exec("RELEASE change", true);
    return hr;
  }
  HRESULT hr = exec("BEGIN IMMEDIATE", true);
  if (FAILED(hr)) return hr;
  hr = body();
  if (SUCCEEDED(hr)) hr = exec("COMMIT", true);
  // SQLite ends the transaction by itself after some errors, such as a full disk, and a ROLLBACK
  // would then have nothing to act on.
  if (FAILED(hr) && !sqlite3_get_autocommit(db_)) exec("ROLLBACK", true);
  return hr;
}

// Prepares each SQL text once and keeps the statement until close, which finalises it. As a text
// has only one statement, a query must be finished before the same text is asked for again. An
// empty Query means a closed file or a failed prepare; callers then look at db_ and the database's
// last error.
Query File::query(const char* sql) {
  if (!db_) return Query(nullptr);
  auto found = statements_.find(sql);
  if (found != statements_.end()) return Query(found->second);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return Query(nullptr);
  }
  statements_[sql] = s;
  return Query(s);
}

// ---------------------------------------------------------------- elements
HRESULT File::child(int64_t parent, const std::string& name, Element* out) {
  // The name column's NOCASE collation applies, so ASCII case is ignored in the lookup.
  Query q = query("SELECT " ELEMENT_COLUMNS " FROM element WHERE parent=?1 AND name=?2");
  if (!q) return db_ ? sqliteError(sqlite3_errcode(db_), false) : STG_E_REVERTED;
  sqlite3_bind_int64(q.get(), 1, parent);
  sqlite3_bind_text(q.get(), 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
  const HRESULT hr = stepOnce(q.get(), false);
  if (hr == S_FALSE) return STG_E_FILENOTFOUND;
  if (FAILED(hr)) return hr;
  readElement(q.get(), out);
  return S_OK;
}

HRESULT File::element(int64_t id, int64_t parent, const std::string& name, DWORD type,
                      Element* out) {
  // The id alone does not prove that this is still the same element: SQLite may give the id of a
  // deleted row to a new one. Parent, name and type must match too, with 0 for the root's parent;
  // otherwise the answer is STG_E_REVERTED.
  Query q = query("SELECT " ELEMENT_COLUMNS
                  " FROM element WHERE id=?1 AND IFNULL(parent, 0)=?2 AND name=?3 AND type=?4");
  if (!q) return db_ ? sqliteError(sqlite3_errcode(db_), false) : STG_E_REVERTED;
  sqlite3_bind_int64(q.get(), 1, id);
  sqlite3_bind_int64(q.get(), 2, parent);
  sqlite3_bind_text(q.get(), 3, name.data(), int(name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(q.get(), 4, int(type));
  const HRESULT hr = stepOnce(q.get(), false);
  if (hr == S_FALSE) return STG_E_REVERTED;
  if (FAILED(hr)) return hr;
  readElement(q.get(), out);
  return S_OK;
}

// Adds an element without content and fills `out` to match the new row. Removing the old element,
// inserting and touching the parent are separate statements, which hold together only inside
// change.
HRESULT File::insert(int64_t parent, const std::string& name, DWORD type, bool replace,
                     Element* out) {
  Element existing;
  HRESULT hr = child(parent, name, &existing);
  if (SUCCEEDED(hr)) {
    if (!replace) return STG_E_FILEALREADYEXISTS;
    // Takes the old element's whole subtree with it through the cascade.
    hr = destroy(existing.id);
    if (FAILED(hr)) return hr;
  } else if (hr != STG_E_FILENOTFOUND) {
    return hr;
  }
  const int64_t now = nowTicks();
  {
    Query q = query(
        "INSERT INTO element(parent, name, type, ctime, mtime) VALUES(?1, ?2, ?3, ?4, ?4)");
    if (!q) return sqliteError(sqlite3_errcode(db_), true);
    sqlite3_bind_int64(q.get(), 1, parent);
    sqlite3_bind_text(q.get(), 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(q.get(), 3, int(type));
    sqlite3_bind_int64(q.get(), 4, now);
    hr = stepOnce(q.get(), true);
    if (FAILED(hr)) return hr;
  }
  out->id = sqlite3_last_insert_rowid(db_);
  out->parent = parent;
  out->name = name;
  out->type = type;
  // These are the column defaults of the new row, so it need not be read back.
  out->size = 0;
  out->clsid = CLSID{};
  out->stateBits = 0;
  out->ctime = out->mtime = now;
  return touch(parent);
}

// Contents below the element go with it. An id that does not exist is no error, and the parent's
// modification time is left to the caller.
HRESULT File::destroy(int64_t id) {
  Query q = query("DELETE FROM element WHERE id=?1");
  if (!q) return sqliteError(sqlite3_errcode(db_), true);
  sqlite3_bind_int64(q.get(), 1, id);
  const HRESULT hr = stepOnce(q.get(), true);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT File::touch(int64_t id) {
  Query q = query("UPDATE element SET mtime=?2 WHERE id=?1");
  if (!q) return sqliteError(sqlite3_errcode(db_), true);
  sqlite3_bind_int64(q.get(), 1, id);
  sqlite3_bind_int64(q.get(), 2, nowTicks());
  const HRESULT hr = stepOnce(q.get(), true);
  return FAILED(hr) ? hr : S_OK;
}

// Gives one page of children in name order, starting behind `after`; passing the last name
// received continues the list. Unlike a row offset, this neither skips nor repeats the remaining
// names when others are deleted between pages. Order ignores ASCII case: with a, B and c, the page
// after "a" starts with B.
HRESULT File::children(int64_t parent, const std::string& after, int limit,
                       std::vector<Element>* out) {
  out->clear();
  Query q = query("SELECT " ELEMENT_COLUMNS
                  " FROM element WHERE parent=?1 AND name>?2 ORDER BY name LIMIT ?3");
  if (!q) return db_ ? sqliteError(sqlite3_errcode(db_), false) : STG_E_REVERTED;
  sqlite3_bind_int64(q.get(), 1, parent);
  sqlite3_bind_text(q.get(), 2, after.data(), int(after.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(q.get(), 3, limit);
  for (;;) {
    const HRESULT hr = stepOnce(q.get(), false);
    // Running out of rows is the normal end, also for an empty storage. After an error `out` keeps
    // the rows read until then.
    if (hr == S_FALSE) return S_OK;
    if (FAILED(hr)) return hr;
    out->emplace_back();
    readElement(q.get(), &out->back());
  }
}

// ---------------------------------------------------------------- content
HRESULT File::readData(int64_t id, uint64_t offset, void* buffer, ULONG cb, ULONG* read) {
  *read = 0;
  Element e;
  {
    Query q = query("SELECT length(data) FROM element WHERE id=?1");
    if (!q) return db_ ? sqliteError(sqlite3_errcode(db_), false) : STG_E_REVERTED;
    sqlite3_bind_int64(q.get(), 1, id);
    const HRESULT hr = stepOnce(q.get(), false);
    // No row means that the element was deleted while the caller still held its id.
    if (hr == S_FALSE) return STG_E_REVERTED;
    if (FAILED(hr)) return hr;
    e.size = uint64_t(sqlite3_column_int64(q.get(), 0));
  }
  // Reading at or beyond the end is no error: the call succeeds with 0 bytes read.
  if (cb == 0 || offset >= e.size) return S_OK;
  // With 10 bytes stored, offset 8 and 5 wanted, min(5, 10 - 8) = 2 bytes are read.
  const ULONG n = ULONG(std::min<uint64_t>(cb, e.size - offset));
  sqlite3_blob* blob = nullptr;
  // The blob interface reads just this range instead of loading the whole content through a query.
  int rc = sqlite3_blob_open(db_, "main", "element", "data", id, 0, &blob);
  if (rc == SQLITE_OK) rc = sqlite3_blob_read(blob, buffer, int(n), int(offset));
  sqlite3_blob_close(blob);
  if (rc != SQLITE_OK) return sqliteError(rc, false);
  *read = n;
  return S_OK;
}

HRESULT File::resizeData(int64_t id, uint64_t size) {
  // A new value of -1 only asks for the limit. The test comes before any memory is reserved for
  // the size.
  if (size > uint64_t(sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, -1))) return STG_E_MEDIUMFULL;
  std::vector<uint8_t> bytes;
  {
    Query q = query("SELECT data FROM element WHERE id=?1");
    if (!q) return sqliteError(sqlite3_errcode(db_), false);
    sqlite3_bind_int64(q.get(), 1, id);
    const HRESULT hr = stepOnce(q.get(), false);
    if (hr == S_FALSE) return STG_E_REVERTED;
    if (FAILED(hr)) return hr;
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(q.get(), 0));
    // Copied, since SQLite's pointer holds only while the statement stays on its row. Empty
    // content gives a null pointer and length 0, which copies nothing.
    bytes.assign(data, data + sqlite3_column_bytes(q.get(), 0));
  }
  // Growing adds zero bytes at the end; shrinking cuts the end off.
  bytes.resize(size, 0);
  Query q = query("UPDATE element SET data=?2, mtime=?3 WHERE id=?1");
  if (!q) return sqliteError(sqlite3_errcode(db_), true);
  sqlite3_bind_int64(q.get(), 1, id);
  // A null pointer would bind NULL, which the data column forbids, so empty content gets a
  // non-null pointer with length 0. SQLITE_STATIC makes no copy; `bytes` outlives the step that
  // reads it.
  sqlite3_bind_blob64(q.get(), 2, bytes.empty() ? "" : static_cast<const void*>(bytes.data()),
                      bytes.size(), SQLITE_STATIC);
  sqlite3_bind_int64(q.get(), 3, nowTicks());
  const HRESULT hr = stepOnce(q.get(), true);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT File::writeData(int64_t id, uint64_t offset, const void* buffer, ULONG cb) {
  uint64_t size = 0;
  {
    Query q = query("SELECT length(data) FROM element WHERE id=?1");
    if (!q) return sqliteError(sqlite3_errcode(db_), false);
    sqlite3_bind_int64(q.get(), 1, id);
    const HRESULT hr = stepOnce(q.get(), false);
    if (hr == S_FALSE) return STG_E_REVERTED;
    if (FAILED(hr)) return hr;
    size = uint64_t(sqlite3_column_int64(q.get(), 0));
  }
  // Writing nothing neither extends the content nor changes its modification time, but a missing
  // element has already been reported.
  if (cb == 0) return S_OK;
  const uint64_t end = offset + cb;
  if (end > size) {
    // Blob writes cannot change a value's length, so the content is extended first. With 10 bytes
    // stored, 5 bytes at offset 15 give an end of 20: bytes 10 to 14 stay zero and 15 to 19 take
    // the buffer.
    const HRESULT hr = resizeData(id, end);
    if (FAILED(hr)) return hr;
  }
  sqlite3_blob* blob = nullptr;
  int rc = sqlite3_blob_open(db_, "main", "element", "data", id, 1, &blob);
  if (rc == SQLITE_OK) rc = sqlite3_blob_write(blob, buffer, int(cb), int(offset));
  const int closed = sqlite3_blob_close(blob);
  // Closing a written blob can itself fail, so its result counts when the write succeeded.
  if (rc == SQLITE_OK) rc = closed;
  if (rc != SQLITE_OK) return sqliteError(rc, true);
  // resizeData has already set the modification time; a write within the old size has not, because
  // the blob interface changes only the data.
  return end > size ? S_OK : touch(id);
}

}  // namespace storage_detail
