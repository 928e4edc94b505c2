// The registry on SQLite: one file per hive, one connection per hive and
// process, a change log per hive for notifications across processes.
#include "platform/win/registry.h"

#include "platform/win/folders.h"
#include "platform/win/sqlitewal.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace registry_detail {

constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;
// Change-log rows kept per hive; a notification armed before the oldest kept
// row fires at the next change of any kind (it cannot tell what it missed).
constexpr int64_t kChangesKept = 4096;

constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | 0x0020 /*create link*/ |
                                0x00010000 /*delete*/ | 0x00040000 /*write DAC*/ |
                                0x00080000 /*write owner*/;

// Change kinds in the log. NAME and LAST_SET are the notification filter
// bits; a deleted key is told to every notification on it or below it.
constexpr int kChangeName = REG_NOTIFY_CHANGE_NAME;
constexpr int kChangeLastSet = REG_NOTIFY_CHANGE_LAST_SET;
constexpr int kChangeDeleted = 0x100;

struct SqlError {
  int rc;
};

uint64_t nowTicks() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 10000000u + uint64_t(ts.tv_nsec) / 100u + kFileTimeUnixEpoch;
}

// ---------------------------------------------------------------- names

bool validUtf8(std::string_view s) { return g_utf8_validate(s.data(), gssize(s.size()), nullptr); }

// Each character upper-cased on its own (no expansions), the way Windows
// compares registry names; also the enumeration order of subkeys.
std::string foldName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    gunichar c = g_utf8_get_char(p);
    char buf[6];
    int n = g_unichar_to_utf8(g_unichar_toupper(c), buf);
    out.append(buf, size_t(n));
    p = g_utf8_next_char(p);
  }
  return out;
}

// Splits a key path into its names; empty components are skipped.
// ERROR_INVALID_PARAMETER for a name that is too long or not UTF-8.
DWORD splitPath(const char* path, std::vector<std::string>* names) {
  names->clear();
  if (!path) return ERROR_SUCCESS;
  std::string_view rest(path);
  while (!rest.empty()) {
    size_t cut = rest.find('\\');
    std::string_view name = rest.substr(0, cut);
    if (!name.empty()) {
      if (name.size() > kMaxKeyName || !validUtf8(name)) return ERROR_INVALID_PARAMETER;
      names->emplace_back(name);
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return ERROR_SUCCESS;
}

DWORD checkValueName(const char* name, std::string* folded) {
  std::string_view n = name ? std::string_view(name) : std::string_view();
  if (n.size() > kMaxValueName || !validUtf8(n)) return ERROR_INVALID_PARAMETER;
  *folded = foldName(n);
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------- hives

struct Hive {
  int slot = 0;           // 0 for "machine", 1 for "user"
  std::string name;       // "machine", "user"
  std::string classesPath;  // the key HKCR lays over, in this hive
  std::string file;
  std::string stampName;  // touched after every committed change
  std::mutex mu;
  sqlite3* db = nullptr;
  int stampFd = -1;
  int64_t classesId = 0;  // 0 when the hive lacks it
  std::unordered_map<const char*, sqlite3_stmt*> statements;
};

// A thread's own read-only connection to a hive, for the reads of its
// RegistryReadScope (see below), with its prepared statements.
struct Reader {
  sqlite3* db = nullptr;
  bool failed = false;   // it cannot be opened: the thread reads as without a scope
  bool reading = false;  // its read transaction is open
  std::unordered_map<const char*, sqlite3_stmt*> statements;
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    for (auto& [sql, s] : statements) sqlite3_finalize(s);
    if (db) sqlite3_close(db);
  }
};

// What a thread's RegistryReadScope objects share: their depth, the
// thread's readers by hive slot, and the reader whose connection a hive's
// statements use at the moment (none: the hive's own connection).
struct ThreadReads {
  int depth = 0;
  Reader readers[2];
  Reader* active[2] = {nullptr, nullptr};
};
thread_local ThreadReads t_reads;

// A prepared statement of a hive, cached and reset after use, on the
// hive's connection (callers hold the hive's mutex) or, inside a read of
// a RegistryReadScope, on the thread's own.
class Stmt {
 public:
  Stmt(Hive& h, const char* sql) {
    Reader* r = t_reads.active[h.slot];
    auto& statements = r ? r->statements : h.statements;
    auto it = statements.find(sql);
    if (it != statements.end()) {
      s_ = it->second;
    } else {
      int rc = sqlite3_prepare_v3(r ? r->db : h.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr);
      if (rc != SQLITE_OK) throw SqlError{rc};
      statements.emplace(sql, s_);
    }
  }
  ~Stmt() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& bind(int i, int64_t v) {
    check(sqlite3_bind_int64(s_, i, v));
    return *this;
  }
  Stmt& bind(int i, std::string_view t) {
    check(sqlite3_bind_text(s_, i, t.data(), int(t.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Stmt& bindBlob(int i, const void* p, size_t n) {
    check(n ? sqlite3_bind_blob(s_, i, p, int(n), SQLITE_TRANSIENT) : sqlite3_bind_zeroblob(s_, i, 0));
    return *this;
  }
  bool step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw SqlError{rc};
  }
  void run() {
    while (step()) {
    }
  }
  int64_t i64(int c) { return sqlite3_column_int64(s_, c); }
  bool isNull(int c) { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
  std::string text(int c) {
    const unsigned char* t = sqlite3_column_text(s_, c);
    return t ? std::string(reinterpret_cast<const char*>(t), size_t(sqlite3_column_bytes(s_, c)))
             : std::string();
  }
  std::string blob(int c) {
    const void* b = sqlite3_column_blob(s_, c);
    return b ? std::string(static_cast<const char*>(b), size_t(sqlite3_column_bytes(s_, c)))
             : std::string();
  }

 private:
  static void check(int rc) {
    if (rc != SQLITE_OK) throw SqlError{rc};
  }
  sqlite3_stmt* s_ = nullptr;
};

void exec(Hive& h, const char* sql) {
  int rc = sqlite3_exec(h.db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw SqlError{rc};
}

// A hive file without its owner write bit is read-only (checked by the bit,
// not by access(), so that it holds for every user alike).
bool hiveWritable(const Hive& h) {
  struct stat st {};
  if (stat(h.file.c_str(), &st) != 0) return false;
  return (st.st_mode & S_IWUSR) != 0;
}

int64_t findChild(Hive& h, int64_t parent, const std::string& folded) {
  Stmt q(h, "SELECT id FROM keys WHERE parent = ?1 AND uname = ?2");
  q.bind(1, parent).bind(2, folded);
  return q.step() ? q.i64(0) : 0;
}

int64_t findPath(Hive& h, int64_t from, const std::vector<std::string>& names, size_t count) {
  int64_t id = from;
  for (size_t i = 0; i < count && id; ++i) id = findChild(h, id, foldName(names[i]));
  return id;
}

bool keyExists(Hive& h, int64_t id) {
  Stmt q(h, "SELECT 1 FROM keys WHERE id = ?1");
  q.bind(1, id);
  return q.step();
}

// The key's full path in the hive, folded: "" for the root, "\A\B" below it.
std::string keyPath(Hive& h, int64_t id) {
  Stmt q(h,
         "WITH RECURSIVE up(id, parent, uname, depth) AS ("
         " SELECT id, parent, uname, 0 FROM keys WHERE id = ?1"
         " UNION ALL SELECT k.id, k.parent, k.uname, up.depth + 1 FROM keys k JOIN up ON k.id = up.parent)"
         " SELECT uname FROM up WHERE parent IS NOT NULL ORDER BY depth DESC");
  q.bind(1, id);
  std::string path;
  while (q.step()) path += "\\" + q.text(0);
  return path;
}

int64_t changeSeq(Hive& h) {
  Stmt q(h, "SELECT seq FROM sqlite_sequence WHERE name = 'changes'");
  return q.step() ? q.i64(0) : 0;
}

void logChange(Hive& h, const std::string& path, int kind) {
  Stmt ins(h, "INSERT INTO changes(path, kind) VALUES(?1, ?2)");
  ins.bind(1, path).bind(2, int64_t(kind)).run();
}

void touchKey(Hive& h, int64_t id) {
  Stmt up(h, "UPDATE keys SET written = ?2 WHERE id = ?1");
  up.bind(1, id).bind(2, int64_t(nowTicks())).run();
}

void initSchema(Hive& h) {
  exec(h, "BEGIN IMMEDIATE");
  try {
    exec(h,
         "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER,"
         " name TEXT NOT NULL, uname TEXT NOT NULL, written INTEGER NOT NULL);"
         "CREATE UNIQUE INDEX IF NOT EXISTS keys_by_name ON keys(parent, uname);"
         "CREATE TABLE IF NOT EXISTS vals(id INTEGER PRIMARY KEY AUTOINCREMENT, key INTEGER NOT NULL,"
         " name TEXT NOT NULL, uname TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL);"
         "CREATE UNIQUE INDEX IF NOT EXISTS vals_by_name ON vals(key, uname);"
         "CREATE TABLE IF NOT EXISTS changes(seq INTEGER PRIMARY KEY AUTOINCREMENT,"
         " path TEXT NOT NULL, kind INTEGER NOT NULL);");
    Stmt root(h, "INSERT OR IGNORE INTO keys(id, parent, name, uname, written) VALUES(1, NULL, '', '', ?1)");
    root.bind(1, int64_t(nowTicks())).run();
    // The key HKCR lays over exists in every hive from the start, as on Windows.
    std::vector<std::string> names;
    splitPath(h.classesPath.c_str(), &names);
    int64_t id = 1;
    for (const std::string& n : names) {
      int64_t child = findChild(h, id, foldName(n));
      if (!child) {
        Stmt ins(h, "INSERT INTO keys(parent, name, uname, written) VALUES(?1, ?2, ?3, ?4)");
        ins.bind(1, id).bind(2, n).bind(3, foldName(n)).bind(4, int64_t(nowTicks())).run();
        child = sqlite3_last_insert_rowid(h.db);
      }
      id = child;
    }
    h.classesId = id;
    exec(h, "COMMIT");
  } catch (...) {
    sqlite3_exec(h.db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void initReadOnly(Hive& h) {
  std::vector<std::string> names;
  splitPath(h.classesPath.c_str(), &names);
  h.classesId = findPath(h, 1, names, names.size());
}

DWORD openHive(Hive& h) {
  std::string folder = folders::registry();
  if (folder.empty()) return ERROR_CANTOPEN;
  h.file = folder + "/" + h.name + ".db";
  bool exists = access(h.file.c_str(), F_OK) == 0;
  bool writable = !exists || hiveWritable(h);
  int flags = (writable ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) |
              SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(h.file.c_str(), &h.db, flags, nullptr) != SQLITE_OK) {
    sqlite3_close(h.db);
    h.db = nullptr;
    return ERROR_CANTOPEN;
  }
  if (!exists) chmod(h.file.c_str(), 0600);  // the registry is the user's own
  try {
    sqlite3_busy_timeout(h.db, 10000);
    if (writable) {
      if (int rc = sqlitewal::enter(h.db); rc != SQLITE_OK) throw SqlError{rc};
      exec(h, "PRAGMA synchronous = NORMAL");
      initSchema(h);
      std::string stamp = folder + "/" + h.stampName;
      h.stampFd = open(stamp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } else {
      initReadOnly(h);
    }
  } catch (const SqlError&) {
    for (auto& [sql, s] : h.statements) sqlite3_finalize(s);
    h.statements.clear();
    sqlite3_close(h.db);
    h.db = nullptr;
    return ERROR_CANTOPEN;
  }
  return ERROR_SUCCESS;
}

enum HiveId { kMachine = 0, kUser = 1 };

// The hive of this process, opened on first use. Null with *error set when
// it cannot be opened.
Hive* hive(HiveId which, DWORD* error) {
  static std::mutex mu;
  static Hive* hives[2] = {nullptr, nullptr};
  std::lock_guard<std::mutex> lock(mu);
  if (!hives[which]) {
    auto h = std::make_unique<Hive>();
    h->slot = which;
    h->name = which == kMachine ? "machine" : "user";
    h->classesPath = which == kMachine ? "SOFTWARE\\Classes" : "Software\\Classes";
    h->stampName = h->name + ".changed";
    DWORD e = openHive(*h);
    if (e != ERROR_SUCCESS) {
      *error = e;
      return nullptr;
    }
    hives[which] = h.release();  // lives as long as the process
  }
  return hives[which];
}

// ---- reads together

// The thread's reader of the hive while a RegistryReadScope lives on the
// thread; null otherwise, or when the reader cannot be opened.
Reader* togetherReader(Hive& h) {
  if (t_reads.depth == 0) return nullptr;
  Reader& r = t_reads.readers[h.slot];
  if (r.failed) return nullptr;
  if (!r.db) {
    if (sqlite3_open_v2(h.file.c_str(), &r.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      sqlite3_close(r.db);
      r.db = nullptr;
      r.failed = true;
      return nullptr;
    }
    sqlite3_busy_timeout(r.db, 10000);
  }
  return &r;
}

// Ends the reader's read transaction: its next read sees the hive anew.
void endTogether(Reader& r) {
  if (!r.reading) return;
  r.reading = false;
  if (sqlite3_exec(r.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    sqlite3_exec(r.db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Runs `body` on the reader's connection, in its read transaction (begun
// by the first read).
template <class F>
DWORD readTogether(Hive& h, Reader& r, F&& body) {
  struct Active {
    Active(Hive& h, Reader& r) : slot(h.slot) { t_reads.active[slot] = &r; }
    ~Active() { t_reads.active[slot] = nullptr; }
    int slot;
  } active(h, r);
  try {
    if (!r.reading) {
      Stmt(h, "BEGIN").run();
      r.reading = true;
    }
    return body();
  } catch (const SqlError&) {
    endTogether(r);
    return ERROR_REGISTRY_IO_FAILED;
  }
}

// Runs `body`, whose statements read the hive one by one, on their own
// (inside a RegistryReadScope: in the thread's read transaction).
template <class F>
DWORD readStatements(Hive& h, F&& body) {
  if (Reader* r = togetherReader(h)) return readTogether(h, *r, body);
  try {
    return body();
  } catch (const SqlError&) {
    return ERROR_REGISTRY_IO_FAILED;
  }
}

std::atomic<uint64_t> g_round{0};

// What this process kept in the current round may be older than its own
// change: the next look-up reads the count again.
void noteOwnChange() {
  uint64_t round = g_round.load();
  while (round != 0 && !g_round.compare_exchange_weak(round, round + 1)) {
  }
}

// Runs `body` in a write transaction of the hive; logs go to the change
// table and, after the commit, the stamp file tells other processes.
template <class F>
DWORD writeTransaction(Hive& h, F&& body) {
  // The thread's reads after its own write see it.
  if (t_reads.depth > 0) endTogether(t_reads.readers[h.slot]);
  if (!hiveWritable(h)) return ERROR_ACCESS_DENIED;
  try {
    exec(h, "BEGIN IMMEDIATE");
  } catch (const SqlError&) {
    return ERROR_REGISTRY_IO_FAILED;
  }
  DWORD e;
  try {
    int64_t before = changeSeq(h);
    e = body();
    if (e == ERROR_SUCCESS) {
      int64_t after = changeSeq(h);
      if (after != before) {
        Stmt prune(h, "DELETE FROM changes WHERE seq <= ?1");
        prune.bind(1, after - kChangesKept).run();
      }
      exec(h, "COMMIT");
      if (after != before) noteOwnChange();
      if (after != before && h.stampFd >= 0) {
        [[maybe_unused]] ssize_t n = pwrite(h.stampFd, &after, sizeof after, 0);
      }
      return ERROR_SUCCESS;
    }
  } catch (const SqlError&) {
    e = ERROR_REGISTRY_IO_FAILED;
  }
  sqlite3_exec(h.db, "ROLLBACK", nullptr, nullptr, nullptr);
  return e;
}

// Runs `body` on a read snapshot of the hive.
// BEGIN and COMMIT are prepared once: parsing them again for every read
// cost as much as the read.
template <class F>
DWORD readTransaction(Hive& h, F&& body) {
  if (Reader* r = togetherReader(h)) return readTogether(h, *r, body);
  try {
    Stmt(h, "BEGIN").run();
  } catch (const SqlError&) {
    return ERROR_REGISTRY_IO_FAILED;
  }
  DWORD e;
  try {
    e = body();
  } catch (const SqlError&) {
    e = ERROR_REGISTRY_IO_FAILED;
  }
  try {
    Stmt(h, "COMMIT").run();
  } catch (const SqlError&) {
    sqlite3_exec(h.db, "COMMIT", nullptr, nullptr, nullptr);
  }
  return e;
}

}  // namespace registry_detail

// ---------------------------------------------------------------- handles

namespace registry_detail {

// A key as a handle sees it: its place in one hive, or, below
// HKEY_CLASSES_ROOT, in both (HKLM's first).
struct Loc {
  Hive* hive;
  int64_t id;
};

struct SubkeyEntry {
  std::string name;
  uint64_t written;
};
struct ValueEntry {
  std::string name;
  DWORD type;
  std::string data;
};

struct KeyObject {
  std::vector<Loc> locs;
  REGSAM access = 0;
  // Enumeration snapshots, valid while no hive of the key has changed.
  std::mutex mu;
  std::vector<int64_t> keysVersion, valuesVersion;
  std::vector<SubkeyEntry> keys;
  std::vector<ValueEntry> values;
};

}  // namespace registry_detail

// What an HKEY points to (the predefined keys have one each, made on first use).
struct HKEY__ : registry_detail::KeyObject {};

namespace registry_detail {

std::mutex g_handlesMu;
std::unordered_set<HKEY> g_handles;

bool isPredefined(HKEY k) {
  return k == HKEY_CLASSES_ROOT || k == HKEY_CURRENT_USER || k == HKEY_LOCAL_MACHINE;
}

// The handle object behind a predefined key, made on first use.
HKEY predefinedKey(HKEY k, DWORD* error) {
  static std::mutex mu;
  static HKEY made[3] = {nullptr, nullptr, nullptr};
  size_t slot = size_t(reinterpret_cast<uintptr_t>(k) - 0x80000000u);
  std::lock_guard<std::mutex> lock(mu);
  if (made[slot]) return made[slot];
  auto key = std::make_unique<HKEY__>();
  key->access = KEY_ALL_ACCESS;
  if (k == HKEY_CLASSES_ROOT) {
    for (HiveId which : {kMachine, kUser}) {
      Hive* h = hive(which, error);
      if (!h) return nullptr;
      if (h->classesId) key->locs.push_back({h, h->classesId});
    }
  } else {
    Hive* h = hive(k == HKEY_LOCAL_MACHINE ? kMachine : kUser, error);
    if (!h) return nullptr;
    key->locs.push_back({h, 1});
  }
  made[slot] = key.release();
  return made[slot];
}

// The handle object of hKey, or null with *error set.
HKEY lookup(HKEY k, DWORD* error) {
  if (isPredefined(k)) return predefinedKey(k, error);
  std::lock_guard<std::mutex> lock(g_handlesMu);
  if (k && g_handles.count(k)) return k;
  *error = ERROR_INVALID_HANDLE;
  return nullptr;
}

HKEY newHandle(std::vector<Loc> locs, REGSAM access) {
  auto* key = new HKEY__;
  key->locs = std::move(locs);
  key->access = access;
  std::lock_guard<std::mutex> lock(g_handlesMu);
  g_handles.insert(key);
  return key;
}

// The key's places that still exist; ERROR_KEY_DELETED when none does.
DWORD liveLocs(HKEY key, std::vector<Loc>* out) {
  out->clear();
  for (const Loc& l : key->locs) {
    std::lock_guard<std::mutex> lock(l.hive->mu);
    DWORD e = readStatements(*l.hive, [&]() -> DWORD {
      if (keyExists(*l.hive, l.id)) out->push_back(l);
      return ERROR_SUCCESS;
    });
    if (e) return e;
  }
  return out->empty() ? ERROR_KEY_DELETED : ERROR_SUCCESS;
}

bool wantsWrite(REGSAM access) { return (access & kWriteRights) != 0; }

// ---------------------------------------------------------------- notifications

struct Shot {
  HANDLE event = nullptr;  // our own duplicate of the caller's event
  std::atomic<bool> done{false};
  void fire() {
    if (done.exchange(true)) return;
    SetEvent(event);
    CloseHandle(event);
  }
};

struct Arm {
  Hive* hive;
  std::string path;  // folded, as keyPath gives it
  bool subtree;
  DWORD filter;
  int64_t since;  // changes after this sequence number count
  std::shared_ptr<Shot> shot;
  HKEY owner;
};

bool underOrAt(const std::string& path, const std::string& top) {
  return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
                         path[top.size()] == '\\');
}

bool matches(const Arm& a, const std::string& path, int kind) {
  if (kind == kChangeDeleted) {
    if (underOrAt(a.path, path)) return true;  // the watched key itself is gone
    return a.subtree && underOrAt(path, a.path) &&
           (a.filter & (REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET)) != 0;
  }
  if (!(a.filter & DWORD(kind))) return false;
  return path == a.path || (a.subtree && underOrAt(path, a.path));
}

// One thread per process watches the registry folder with inotify; every
// committed change rewrites its hive's stamp file, so every process wakes
// and checks its armed notifications against the change log.
class Watcher {
 public:
  static Watcher& instance() {
    static Watcher* w = new Watcher;  // never destroyed: its thread outlives main
    return *w;
  }

  DWORD add(std::vector<Arm> arms) {
    std::lock_guard<std::mutex> lock(mu_);
    if (DWORD e = start(); e != ERROR_SUCCESS) return e;
    for (Arm& a : arms) arms_.push_back(std::move(a));
    wake();  // a change may have landed between reading `since` and now
    return ERROR_SUCCESS;
  }

  // Fires and drops the notifications armed on a key being closed.
  void closed(HKEY owner) {
    std::vector<std::shared_ptr<Shot>> fire;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = std::remove_if(arms_.begin(), arms_.end(), [&](const Arm& a) {
        if (a.owner != owner) return false;
        fire.push_back(a.shot);
        return true;
      });
      arms_.erase(it, arms_.end());
    }
    for (auto& s : fire) s->fire();
  }

 private:
  DWORD start() {
    if (started_) return ERROR_SUCCESS;
    std::string folder = folders::registry();
    if (folder.empty()) return ERROR_CANTOPEN;
    inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inotify_ < 0 || wake_ < 0 ||
        inotify_add_watch(inotify_, folder.c_str(),
                          IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) < 0) {
      if (inotify_ >= 0) close(inotify_);
      if (wake_ >= 0) close(wake_);
      inotify_ = wake_ = -1;
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    std::thread([this] { loop(); }).detach();
    started_ = true;
    return ERROR_SUCCESS;
  }

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
  }

  void loop() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      bool check = false;
      if (fds[1].revents) {
        uint64_t n;
        while (read(wake_, &n, sizeof n) > 0) {
        }
        check = true;
      }
      if (fds[0].revents) {
        ssize_t len;
        while ((len = read(inotify_, buf, sizeof buf)) > 0) {
          for (char* p = buf; p < buf + len;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            if (ev->len && std::string_view(ev->name).ends_with(".changed")) check = true;
            p += sizeof(inotify_event) + ev->len;
          }
        }
      }
      if (check) checkAll();
    }
  }

  struct Change {
    int64_t seq;
    std::string path;
    int kind;
  };

  void checkAll() {
    std::vector<Arm> arms;
    {
      std::lock_guard<std::mutex> lock(mu_);
      arms = arms_;
    }
    std::map<Hive*, int64_t> oldest;
    for (const Arm& a : arms) {
      auto [it, fresh] = oldest.emplace(a.hive, a.since);
      if (!fresh) it->second = std::min(it->second, a.since);
    }
    std::set<Shot*> fired;
    std::vector<std::shared_ptr<Shot>> fire;
    for (auto [h, since] : oldest) {
      std::vector<Change> changes;
      int64_t firstKept = 0;
      {
        std::lock_guard<std::mutex> lock(h->mu);
        try {
          Stmt first(*h, "SELECT MIN(seq) FROM changes");
          if (first.step() && !first.isNull(0)) firstKept = first.i64(0);
          Stmt q(*h, "SELECT seq, path, kind FROM changes WHERE seq > ?1 ORDER BY seq");
          q.bind(1, since);
          while (q.step()) changes.push_back({q.i64(0), q.text(1), int(q.i64(2))});
        } catch (const SqlError&) {
          continue;
        }
      }
      if (changes.empty()) continue;
      for (Arm& a : arms) {
        if (a.hive != h) continue;
        // An arm older than the kept log may have missed its change.
        bool hit = firstKept > a.since + 1;
        for (const Change& c : changes)
          if (c.seq > a.since && matches(a, c.path, c.kind)) hit = true;
        if (hit) {
          if (fired.insert(a.shot.get()).second) fire.push_back(a.shot);
        } else {
          a.since = std::max(a.since, changes.back().seq);
        }
      }
    }
    {
      // Drop the fired arms; the others need not look at the same rows again.
      std::lock_guard<std::mutex> lock(mu_);
      std::vector<Arm> keep;
      for (Arm& a : arms_) {
        if (fired.count(a.shot.get())) continue;
        for (const Arm& c : arms)
          if (c.shot == a.shot && c.hive == a.hive) a.since = std::max(a.since, c.since);
        keep.push_back(std::move(a));
      }
      arms_.swap(keep);
    }
    for (auto& s : fire) s->fire();
  }

  std::mutex mu_;
  std::vector<Arm> arms_;
  bool started_ = false;
  int inotify_ = -1;
  int wake_ = -1;
};

// ---------------------------------------------------------------- enumeration snapshots

DWORD hiveVersions(const std::vector<Loc>& locs, std::vector<int64_t>* out) {
  out->clear();
  for (const Loc& l : locs) {
    std::lock_guard<std::mutex> lock(l.hive->mu);
    DWORD e = readStatements(*l.hive, [&]() -> DWORD {
      out->push_back(changeSeq(*l.hive));
      return ERROR_SUCCESS;
    });
    if (e) return e;
  }
  return ERROR_SUCCESS;
}

// Subkeys of the key's places, merged (first place's spelling wins),
// ordered by folded name. Caller holds key->mu.
DWORD snapshotKeys(HKEY key, bool fresh) {
  std::vector<int64_t> version;
  if (DWORD e = hiveVersions(key->locs, &version)) return e;
  if (!fresh && version == key->keysVersion) return ERROR_SUCCESS;
  std::map<std::string, SubkeyEntry> merged;
  for (const Loc& l : key->locs) {
    std::lock_guard<std::mutex> lock(l.hive->mu);
    DWORD e = readTransaction(*l.hive, [&]() -> DWORD {
      if (!keyExists(*l.hive, l.id)) return ERROR_SUCCESS;
      Stmt q(*l.hive, "SELECT name, uname, written FROM keys WHERE parent = ?1");
      q.bind(1, l.id);
      while (q.step()) merged.emplace(q.text(1), SubkeyEntry{q.text(0), uint64_t(q.i64(2))});
      return ERROR_SUCCESS;
    });
    if (e) return e;
  }
  key->keys.clear();
  for (auto& [folded, entry] : merged) key->keys.push_back(std::move(entry));
  key->keysVersion = version;
  return ERROR_SUCCESS;
}

// Values of the key's places in creation order, first place's first.
DWORD snapshotValues(HKEY key, bool fresh) {
  std::vector<int64_t> version;
  if (DWORD e = hiveVersions(key->locs, &version)) return e;
  if (!fresh && version == key->valuesVersion) return ERROR_SUCCESS;
  std::unordered_set<std::string> seen;
  std::vector<ValueEntry> values;
  for (const Loc& l : key->locs) {
    std::lock_guard<std::mutex> lock(l.hive->mu);
    DWORD e = readTransaction(*l.hive, [&]() -> DWORD {
      if (!keyExists(*l.hive, l.id)) return ERROR_SUCCESS;
      Stmt q(*l.hive, "SELECT name, uname, type, data FROM vals WHERE key = ?1 ORDER BY id");
      q.bind(1, l.id);
      while (q.step())
        if (seen.insert(q.text(1)).second) values.push_back({q.text(0), DWORD(q.i64(2)), q.blob(3)});
      return ERROR_SUCCESS;
    });
    if (e) return e;
  }
  key->values = std::move(values);
  key->valuesVersion = version;
  return ERROR_SUCCESS;
}

// Copies `data` under the size protocol of RegQueryValueExW.
DWORD copyData(const std::string& data, BYTE* out, DWORD* cbData) {
  if (out && !cbData) return ERROR_INVALID_PARAMETER;
  if (!cbData) return ERROR_SUCCESS;
  DWORD room = *cbData;
  *cbData = DWORD(data.size());
  if (!out) return ERROR_SUCCESS;
  if (room < data.size()) return ERROR_MORE_DATA;
  if (!data.empty()) memcpy(out, data.data(), data.size());
  return ERROR_SUCCESS;
}

// Copies a name under the size protocol of RegEnumKeyExW (*cch: buffer
// bytes in, name bytes without the zero out).
DWORD copyName(const std::string& name, char* out, DWORD* cch) {
  if (!out || !cch) return ERROR_INVALID_PARAMETER;
  if (*cch < name.size() + 1) return ERROR_MORE_DATA;
  memcpy(out, name.c_str(), name.size() + 1);
  *cch = DWORD(name.size());
  return ERROR_SUCCESS;
}

// Deletes the key `id` and everything below it, logging the change.
void deleteSubtree(Hive& h, int64_t id, int64_t parent) {
  std::string path = keyPath(h, id);
  Stmt vals(h,
            "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id)"
            " DELETE FROM vals WHERE key IN sub");
  vals.bind(1, id).run();
  Stmt keys(h,
            "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id)"
            " DELETE FROM keys WHERE id IN sub");
  keys.bind(1, id).run();
  logChange(h, path, kChangeDeleted);
  logChange(h, keyPath(h, parent), kChangeName);
  touchKey(h, parent);
}

bool hasSubkeys(Hive& h, int64_t id) {
  Stmt q(h, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
  q.bind(1, id);
  return q.step();
}

}  // namespace registry_detail

using namespace registry_detail;

// ---------------------------------------------------------------- the API

LSTATUS RegOpenKeyExW(HKEY hKey, const char* subKey, DWORD options, REGSAM samDesired,
                      PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  DWORD e = ERROR_SUCCESS;
  HKEY parent = lookup(hKey, &e);
  if (!parent) return e;
  std::vector<std::string> names;
  if ((e = splitPath(subKey, &names))) return e;
  // Each place of the parent is looked at in one read transaction: starting
  // one costs more than the lookups of a whole path.
  bool anyLive = false;
  std::vector<Loc> found;
  for (const Loc& l : parent->locs) {
    std::lock_guard<std::mutex> lock(l.hive->mu);
    int64_t id = 0;
    e = readTransaction(*l.hive, [&]() -> DWORD {
      if (!keyExists(*l.hive, l.id)) return ERROR_SUCCESS;
      anyLive = true;
      id = findPath(*l.hive, l.id, names, names.size());
      return ERROR_SUCCESS;
    });
    if (e) return e;
    if (!id) continue;
    if (wantsWrite(samDesired) && !hiveWritable(*l.hive)) return ERROR_ACCESS_DENIED;
    found.push_back({l.hive, id});
  }
  if (!anyLive) return ERROR_KEY_DELETED;
  if (found.empty()) return ERROR_FILE_NOT_FOUND;
  *result = newHandle(std::move(found), samDesired);
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY hKey, const char* subKey, DWORD reserved, const char* keyClass,
                        DWORD options, REGSAM samDesired, LPSECURITY_ATTRIBUTES security,
                        PHKEY result, DWORD* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  DWORD e = ERROR_SUCCESS;
  HKEY parent = lookup(hKey, &e);
  if (!parent) return e;
  std::vector<std::string> names;
  if ((e = splitPath(subKey, &names))) return e;
  std::vector<Loc> from;
  if ((e = liveLocs(parent, &from))) return e;

  // The deepest existing part of the path decides where the rest is made:
  // in the first place (HKLM before HKCU) that holds that part.
  for (size_t depth = names.size() + 1; depth-- > 0;) {
    std::vector<Loc> found;
    for (const Loc& l : from) {
      std::lock_guard<std::mutex> lock(l.hive->mu);
      try {
        if (int64_t id = findPath(*l.hive, l.id, names, depth)) found.push_back({l.hive, id});
      } catch (const SqlError&) {
        return ERROR_REGISTRY_IO_FAILED;
      }
    }
    if (found.empty()) continue;
    if (depth == names.size()) {  // it exists
      for (const Loc& l : found)
        if (wantsWrite(samDesired) && !hiveWritable(*l.hive)) return ERROR_ACCESS_DENIED;
      *result = newHandle(std::move(found), samDesired);
      if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
      return ERROR_SUCCESS;
    }
    if (!(parent->access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    Hive& h = *found.front().hive;
    int64_t id = found.front().id;
    std::lock_guard<std::mutex> lock(h.mu);
    e = writeTransaction(h, [&]() -> DWORD {
      // Another process may have made part of it meanwhile.
      if (!keyExists(h, id)) return ERROR_KEY_DELETED;
      for (size_t i = depth; i < names.size(); ++i) {
        std::string folded = foldName(names[i]);
        if (int64_t child = findChild(h, id, folded)) {
          id = child;
          continue;
        }
        Stmt ins(h, "INSERT INTO keys(parent, name, uname, written) VALUES(?1, ?2, ?3, ?4)");
        ins.bind(1, id).bind(2, names[i]).bind(3, folded).bind(4, int64_t(nowTicks())).run();
        int64_t child = sqlite3_last_insert_rowid(h.db);
        logChange(h, keyPath(h, id), kChangeName);
        touchKey(h, id);
        id = child;
      }
      return ERROR_SUCCESS;
    });
    if (e) return e;
    *result = newHandle({{&h, id}}, samDesired);
    if (disposition) *disposition = REG_CREATED_NEW_KEY;
    return ERROR_SUCCESS;
  }
  return ERROR_KEY_DELETED;
}

LSTATUS RegCloseKey(HKEY hKey) {
  if (isPredefined(hKey)) return ERROR_SUCCESS;
  {
    std::lock_guard<std::mutex> lock(g_handlesMu);
    if (!hKey || !g_handles.erase(hKey)) return ERROR_INVALID_HANDLE;
  }
  Watcher::instance().closed(hKey);
  delete hKey;
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY hKey, const char* valueName, DWORD* reserved, DWORD* type,
                         BYTE* data, DWORD* cbData) {
  DWORD e = ERROR_SUCCESS;
  HKEY key = lookup(hKey, &e);
  if (!key) return e;
  if (!(key->access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  if (data && !cbData) return ERROR_INVALID_PARAMETER;
  std::string folded;
  if ((e = checkValueName(valueName, &folded))) return e;
  bool anyKey = false;
  for (const Loc& l : key->locs) {
    std::lock_guard<std::mutex> lock(l.hive->mu);
    bool got = false;
    DWORD t = 0;
    std::string bytes;
    e = readTransaction(*l.hive, [&]() -> DWORD {
      if (!keyExists(*l.hive, l.id)) return ERROR_SUCCESS;
      anyKey = true;
      Stmt q(*l.hive, "SELECT type, data FROM vals WHERE key = ?1 AND uname = ?2");
      q.bind(1, l.id).bind(2, folded);
      if (q.step()) {
        got = true;
        t = DWORD(q.i64(0));
        bytes = q.blob(1);
      }
      return ERROR_SUCCESS;
    });
    if (e) return e;
    if (got) {
      if (type) *type = t;
      return copyData(bytes, data, cbData);
    }
  }
  return anyKey ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
}

LSTATUS RegSetValueExW(HKEY hKey, const char* valueName, DWORD reserved, DWORD type,
                       const BYTE* data, DWORD cbData) {
  DWORD e = ERROR_SUCCESS;
  HKEY key = lookup(hKey, &e);
  if (!key) return e;
  if (!(key->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  if (!data && cbData) return ERROR_NOACCESS;
  std::string folded;
  if ((e = checkValueName(valueName, &folded))) return e;
  std::vector<Loc> locs;
  if ((e = liveLocs(key, &locs))) return e;
  Hive& h = *locs.front().hive;
  int64_t id = locs.front().id;
  std::lock_guard<std::mutex> lock(h.mu);
  return writeTransaction(h, [&]() -> DWORD {
    if (!keyExists(h, id)) return ERROR_KEY_DELETED;
    Stmt up(h,
            "INSERT INTO vals(key, name, uname, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
            " ON CONFLICT(key, uname) DO UPDATE SET type = excluded.type, data = excluded.data");
    up.bind(1, id).bind(2, valueName ? valueName : "").bind(3, folded).bind(4, int64_t(type));
    up.bindBlob(5, data, cbData).run();
    touchKey(h, id);
    logChange(h, keyPath(h, id), kChangeLastSet);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteValueW(HKEY hKey, const char* valueName) {
  DWORD e = ERROR_SUCCESS;
  HKEY key = lookup(hKey, &e);
  if (!key) return e;
  if (!(key->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  std::string folded;
  if ((e = checkValueName(valueName, &folded))) return e;
  std::vector<Loc> locs;
  if ((e = liveLocs(key, &locs))) return e;
  bool deleted = false;
  for (const Loc& l : locs) {
    Hive& h = *l.hive;
    std::lock_guard<std::mutex> lock(h.mu);
    bool present = false;
    e = readTransaction(h, [&]() -> DWORD {
      Stmt q(h, "SELECT 1 FROM vals WHERE key = ?1 AND uname = ?2");
      q.bind(1, l.id).bind(2, folded);
      present = q.step();
      return ERROR_SUCCESS;
    });
    if (e) return e;
    if (!present) continue;
    e = writeTransaction(h, [&]() -> DWORD {
      Stmt del(h, "DELETE FROM vals WHERE key = ?1 AND uname = ?2");
      del.bind(1, l.id).bind(2, folded).run();
      if (sqlite3_changes(h.db) == 0) return ERROR_SUCCESS;
      deleted = true;
      touchKey(h, l.id);
      logChange(h, keyPath(h, l.id), kChangeLastSet);
      return ERROR_SUCCESS;
    });
    if (e) return e;
  }
  return deleted ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

namespace registry_detail {

enum class DeleteMode { kLeafOnly, kWholeTree, kContentsOnly };

DWORD deleteKeys(HKEY hKey, const char* subKey, DeleteMode mode) {
  DWORD e = ERROR_SUCCESS;
  HKEY key = lookup(hKey, &e);
  if (!key) return e;
  std::vector<std::string> names;
  if ((e = splitPath(subKey, &names))) return e;
  if (names.empty() && mode != DeleteMode::kContentsOnly && isPredefined(hKey))
    return ERROR_ACCESS_DENIED;  // a hive's root stays
  std::vector<Loc> locs;
  if ((e = liveLocs(key, &locs))) return e;
  // Find every place first, so that a refusal changes nothing.
  std::vector<Loc> targets;
  for (const Loc& l : locs) {
    std::lock_guard<std::mutex> lock(l.hive->mu);
    try {
      int64_t id = findPath(*l.hive, l.id, names, names.size());
      if (!id) continue;
      if (!hiveWritable(*l.hive)) return ERROR_ACCESS_DENIED;
      if (mode == DeleteMode::kLeafOnly && hasSubkeys(*l.hive, id)) return ERROR_ACCESS_DENIED;
      targets.push_back({l.hive, id});
    } catch (const SqlError&) {
      return ERROR_REGISTRY_IO_FAILED;
    }
  }
  if (targets.empty()) return ERROR_FILE_NOT_FOUND;
  for (const Loc& t : targets) {
    Hive& h = *t.hive;
    std::lock_guard<std::mutex> lock(h.mu);
    e = writeTransaction(h, [&]() -> DWORD {
      if (!keyExists(h, t.id)) return ERROR_SUCCESS;  // gone meanwhile
      if (mode == DeleteMode::kLeafOnly && hasSubkeys(h, t.id)) return ERROR_ACCESS_DENIED;
      if (mode == DeleteMode::kContentsOnly) {
        std::vector<int64_t> children;
        {
          Stmt q(h, "SELECT id FROM keys WHERE parent = ?1");
          q.bind(1, t.id);
          while (q.step()) children.push_back(q.i64(0));
        }
        for (int64_t child : children) deleteSubtree(h, child, t.id);
        Stmt vals(h, "DELETE FROM vals WHERE key = ?1");
        vals.bind(1, t.id).run();
        if (sqlite3_changes(h.db) > 0) {
          touchKey(h, t.id);
          logChange(h, keyPath(h, t.id), kChangeLastSet);
        }
        return ERROR_SUCCESS;
      }
      Stmt parent(h, "SELECT parent FROM keys WHERE id = ?1");
      parent.bind(1, t.id);
      if (!parent.step() || parent.isNull(0)) return ERROR_ACCESS_DENIED;
      int64_t parentId = parent.i64(0);
      deleteSubtree(h, t.id, parentId);
      return ERROR_SUCCESS;
    });
    if (e) return e;
  }
  return ERROR_SUCCESS;
}

}  // namespace registry_detail

LSTATUS RegDeleteKeyW(HKEY hKey, const char* subKey) {
  return deleteKeys(hKey, subKey, DeleteMode::kLeafOnly);
}

LSTATUS RegDeleteTreeW(HKEY hKey, const char* subKey) {
  return deleteKeys(hKey, subKey, DeleteMode::kContentsOnly);
}

LSTATUS SHDeleteKeyW(HKEY hKey, const char* subKey) {
  return deleteKeys(hKey, subKey, DeleteMode::kWholeTree);
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD index, char* name, DWORD* cchName, DWORD* reserved,
                      char* keyClass, DWORD* cchClass, FILETIME* lastWriteTime) {
  DWORD e = ERROR_SUCCESS;
  HKEY key = lookup(hKey, &e);
  if (!key) return e;
  if (!(key->access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  std::vector<Loc> locs;
  if ((e = liveLocs(key, &locs))) return e;
  std::lock_guard<std::mutex> lock(key->mu);
  if ((e = snapshotKeys(key, index == 0))) return e;
  if (index >= key->keys.size()) return ERROR_NO_MORE_ITEMS;
  const SubkeyEntry& entry = key->keys[index];
  if ((e = copyName(entry.name, name, cchName))) return e;
  if (keyClass && cchClass) {
    if (*cchClass < 1) return ERROR_MORE_DATA;
    keyClass[0] = 0;
  }
  if (cchClass) *cchClass = 0;
  if (lastWriteTime) *lastWriteTime = fileTimeFromTicks(entry.written);
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD index, char* valueName, DWORD* cchValueName,
                      DWORD* reserved, DWORD* type, BYTE* data, DWORD* cbData) {
  DWORD e = ERROR_SUCCESS;
  HKEY key = lookup(hKey, &e);
  if (!key) return e;
  if (!(key->access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  if (data && !cbData) return ERROR_INVALID_PARAMETER;
  std::vector<Loc> locs;
  if ((e = liveLocs(key, &locs))) return e;
  std::lock_guard<std::mutex> lock(key->mu);
  if ((e = snapshotValues(key, index == 0))) return e;
  if (index >= key->values.size()) return ERROR_NO_MORE_ITEMS;
  const ValueEntry& v = key->values[index];
  if (type) *type = v.type;
  DWORD nameError = copyName(v.name, valueName, cchValueName);
  if (nameError == ERROR_INVALID_PARAMETER) return nameError;
  DWORD dataError = copyData(v.data, data, cbData);
  return nameError ? nameError : dataError;
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, char* keyClass, DWORD* cchClass, DWORD* reserved,
                         DWORD* subKeys, DWORD* maxSubKeyLen, DWORD* maxClassLen, DWORD* values,
                         DWORD* maxValueNameLen, DWORD* maxValueLen,
                         DWORD* cbSecurityDescriptor, FILETIME* lastWriteTime) {
  DWORD e = ERROR_SUCCESS;
  HKEY key = lookup(hKey, &e);
  if (!key) return e;
  if (!(key->access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  std::vector<Loc> locs;
  if ((e = liveLocs(key, &locs))) return e;
  uint64_t written = 0;
  for (const Loc& l : locs) {
    std::lock_guard<std::mutex> lock(l.hive->mu);
    e = readStatements(*l.hive, [&]() -> DWORD {
      Stmt q(*l.hive, "SELECT written FROM keys WHERE id = ?1");
      q.bind(1, l.id);
      if (q.step()) written = std::max(written, uint64_t(q.i64(0)));
      return ERROR_SUCCESS;
    });
    if (e) return e;
  }
  std::lock_guard<std::mutex> lock(key->mu);
  if ((e = snapshotKeys(key, true)) || (e = snapshotValues(key, true))) return e;
  if (keyClass && cchClass) {
    if (*cchClass < 1) return ERROR_MORE_DATA;
    keyClass[0] = 0;
  }
  if (cchClass) *cchClass = 0;
  DWORD longestKey = 0, longestName = 0, largest = 0;
  for (const SubkeyEntry& k : key->keys) longestKey = std::max(longestKey, DWORD(k.name.size()));
  for (const ValueEntry& v : key->values) {
    longestName = std::max(longestName, DWORD(v.name.size()));
    largest = std::max(largest, DWORD(v.data.size()));
  }
  if (subKeys) *subKeys = DWORD(key->keys.size());
  if (maxSubKeyLen) *maxSubKeyLen = longestKey;
  if (maxClassLen) *maxClassLen = 0;
  if (values) *values = DWORD(key->values.size());
  if (maxValueNameLen) *maxValueNameLen = longestName;
  if (maxValueLen) *maxValueLen = largest;
  if (cbSecurityDescriptor) *cbSecurityDescriptor = 0;
  if (lastWriteTime) *lastWriteTime = fileTimeFromTicks(written);
  return ERROR_SUCCESS;
}

LSTATUS RegNotifyChangeKeyValue(HKEY hKey, BOOL watchSubtree, DWORD filter, HANDLE event,
                                BOOL asynchronous) {
  DWORD e = ERROR_SUCCESS;
  HKEY key = lookup(hKey, &e);
  if (!key) return e;
  if (!(key->access & KEY_NOTIFY)) return ERROR_ACCESS_DENIED;
  filter &= ~REG_NOTIFY_THREAD_AGNOSTIC;
  if (!filter || (filter & ~DWORD(0xF))) return ERROR_INVALID_PARAMETER;
  if (asynchronous && !event) return ERROR_INVALID_PARAMETER;
  std::vector<Loc> locs;
  if ((e = liveLocs(key, &locs))) return e;

  HANDLE own = nullptr;
  if (asynchronous) {
    if (!DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &own, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
      return ERROR_INVALID_HANDLE;
  } else {
    own = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!own) return GetLastError();
  }
  HANDLE wait = nullptr;
  if (!asynchronous && !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &wait, 0,
                                        FALSE, DUPLICATE_SAME_ACCESS)) {
    CloseHandle(own);
    return ERROR_INVALID_HANDLE;
  }
  auto shot = std::make_shared<Shot>();
  shot->event = own;
  std::vector<Arm> arms;
  for (const Loc& l : locs) {
    std::lock_guard<std::mutex> lock(l.hive->mu);
    try {
      arms.push_back({l.hive, keyPath(*l.hive, l.id), watchSubtree != FALSE, filter,
                      changeSeq(*l.hive), shot, asynchronous ? key : nullptr});
    } catch (const SqlError&) {
      e = ERROR_REGISTRY_IO_FAILED;
      break;
    }
  }
  if (!e) e = Watcher::instance().add(std::move(arms));
  if (e) {
    shot->done = true;
    CloseHandle(own);
    if (wait) CloseHandle(wait);
    return e;
  }
  if (!asynchronous) {
    WaitForSingleObject(wait, INFINITE);
    CloseHandle(wait);
  }
  return ERROR_SUCCESS;
}

DWORD ExpandEnvironmentStringsW(const char* src, char* dst, DWORD size) {
  if (!src) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string out;
  std::string_view rest(src);
  while (!rest.empty()) {
    size_t open = rest.find('%');
    out.append(rest.substr(0, open));
    if (open == std::string_view::npos) break;
    rest.remove_prefix(open);
    size_t close = rest.find('%', 1);
    if (close == std::string_view::npos) {
      out.append(rest);
      break;
    }
    std::string name(rest.substr(1, close - 1));
    const char* value = name.empty() ? nullptr : getenv(name.c_str());
    if (value) {
      out.append(value);
      rest.remove_prefix(close + 1);
    } else {
      // Not a variable: keep the text, and let the closing '%' open the next one.
      out.append(rest.substr(0, close));
      rest.remove_prefix(close);
    }
  }
  DWORD needed = DWORD(out.size() + 1);
  if (dst && size >= needed) memcpy(dst, out.c_str(), needed);
  return needed;
}

void RegistryBeginRound() { g_round.fetch_add(1); }

uint64_t RegistryRound() { return g_round.load(); }

LSTATUS RegistryRoundChangeCount(HKEY root, uint64_t* count) {
  const uint64_t round = g_round.load();
  if (round == 0 || !isPredefined(root) || !count) return RegQueryChangeCount(root, count);
  DWORD e = ERROR_SUCCESS;
  HKEY key = lookup(root, &e);
  if (!key) return e;
  // The sequence of each hive as the current round first read it, shared
  // by the roots over it (the classes lie over both hives, the user's keys
  // and the machine's over one each): a filter host reads each hive once
  // per document instead of once for every root it asks.
  struct Read {
    uint64_t round = 0;
    int64_t seq = 0;
  };
  static std::mutex lock;
  static Read reads[2];
  uint64_t sum = 0;
  for (const Loc& l : key->locs) {
    Read& kept = reads[l.hive->slot];
    int64_t seq = 0;
    bool known = false;
    {
      std::lock_guard<std::mutex> hold(lock);
      if (kept.round == round) {
        seq = kept.seq;
        known = true;
      }
    }
    if (!known) {
      std::vector<int64_t> versions;
      if ((e = hiveVersions({l}, &versions))) return e;
      seq = versions.front();
      std::lock_guard<std::mutex> hold(lock);
      if (kept.round < round) kept = {round, seq};
      else if (kept.round == round) seq = kept.seq;
    }
    sum += uint64_t(seq);
  }
  *count = sum;
  return ERROR_SUCCESS;
}

LSTATUS RegQueryChangeCount(HKEY hKey, uint64_t* count) {
  if (!count) return ERROR_INVALID_PARAMETER;
  DWORD e = ERROR_SUCCESS;
  HKEY key = lookup(hKey, &e);
  if (!key) return e;
  // The change log's sequence: every write that changes anything logs a
  // row in its own transaction, and the sequence never goes back.
  std::vector<int64_t> versions;
  if ((e = hiveVersions(key->locs, &versions))) return e;
  uint64_t sum = 0;
  for (int64_t v : versions) sum += uint64_t(v);
  *count = sum;
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------- reads together

RegistryReadScope::RegistryReadScope() { ++t_reads.depth; }

RegistryReadScope::~RegistryReadScope() {
  if (--t_reads.depth > 0) return;
  for (Reader& r : t_reads.readers) endTogether(r);
}
