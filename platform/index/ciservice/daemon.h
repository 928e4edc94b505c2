// ciservice: the content index daemon. The only writer of the catalogs:
// it watches their scopes, queues changed files, filters them through its
// filter hosts and writes the results.
//
// Threads: the main thread runs the GLib loop (D-Bus, file monitors,
// registry changes); each running catalog has one thread that owns its
// database (writes in batched transactions, scans); a pool of filtering
// threads, each with its own cifilterhost process, takes ready files from
// the catalogs in turn. Catalog and filtering threads run at idle priority.
#pragma once

#include "platform/index/config.h"
#include "platform/index/store.h"
#include "platform/win/kernel.h"

#include <glib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ciservice {

using ci::config::CatalogInfo;
using ci::config::ScopeInfo;

// The hook through which indexing gives way while the user is active. The
// default answers "never"; an idle monitor installs its own.
class UserActivity {
 public:
  virtual ~UserActivity() = default;
  virtual bool userActive() = 0;
};

enum class CatalogState { Running, Paused, Stopped };
const char* stateName(CatalogState s);

struct CatalogStatus {
  CatalogState state = CatalogState::Stopped;
  uint32_t total = 0;          // documents in the catalog and new files queued
  uint32_t toFilter = 0;       // queued, being filtered, or filtered and not yet written
  uint32_t delayed = 0;        // queued files waiting for their changes to settle
  uint32_t failed = 0;         // documents whose filter failed
  uint32_t skippedNames = 0;   // files skipped because their names are not UTF-8
  uint32_t unreadableFolders = 0;  // folders of the scopes that could not be read
  uint32_t failedWrites = 0;   // writes to the catalog that failed (and are retried)
  std::string reason;          // why the catalog is stopped or cannot write; empty when well
  uint32_t pendingScans = 0;
  uint32_t pendingChanges = 0;  // index changes (removals, moves...) not yet written
  uint32_t filteredSinceStart = 0;
  bool scanning = false;
  bool merging = false;
  bool userActive = false;
  uint64_t indexSize = 0;      // bytes of the database
};

class Indexer;

// A file waiting to be filtered.
struct Job {
  std::string path;
  bool isNew = false;
};

class Catalog {
 public:
  Catalog(Indexer& indexer, CatalogInfo info);
  ~Catalog();

  const std::string& name() const { return info_.name; }
  const CatalogInfo& info() const { return info_; }

  // start() and stop() also say so to the query provider (the stop marker
  // of platform/index/catalog_state.h); close() stops without, as the
  // daemon does when it ends.
  void start();
  void stop();
  void close();
  void pause();
  void resume();
  CatalogState state() const { return state_.load(); }
  CatalogStatus status();

  // Scopes and properties from the registry; changes are applied.
  void configure(const std::vector<ScopeInfo>& scopes,
                 const std::vector<ci::config::PropertyRegistration>& properties);
  std::vector<ScopeInfo> scopes();

  // Rescans `path` (a scope, or "" for every scope); `full` refilters every
  // file, otherwise only new and changed ones.
  void rescan(const std::string& path, bool full);
  void merge();

  // Filtering threads: the next ready file, or false.
  bool takeNext(Job* job);
  // A file taken by takeNext has been filtered (or could not be).
  void deliver(const Job& job, ci::FilteredDocument document);
  void dropJob(const Job& job);
  int64_t nextReadyInMs();

  // The main thread's file monitor.
  void onWatchEvents();

  // A symbolic link is indexed only when it leads into an included scope
  // of this catalog, never into the kernel's or the devices' folders.
  bool linkAllowed(const std::string& path);

 private:
  struct Op;
  struct Pending {
    int64_t notBefore = 0;
    int64_t since = 0;  // when it was first queued
    bool isNew = false;
  };
  void post(Op op);
  void markStopped(bool stopped);
  void run();
  // The catalog thread waits before it tries the database again: false
  // when the catalog stops meanwhile.
  bool waitToRetry(int64_t ms);
  void noteTrouble(const std::string& reason);
  void apply(Op& op);
  void scan(const std::string& root, bool full);
  void walk(const std::string& dir, bool full, std::unordered_map<std::string, ci::DocumentStat>& known,
            int depth);
  void consider(const std::string& path, const struct stat& st, bool full,
                std::unordered_map<std::string, ci::DocumentStat>& known);
  bool wantsDirectory(const std::string& dir);
  // With m_ held: so much filtered text waits for the writer that no more
  // files are taken until it commits.
  bool writerBehind() const;
  void touch(const std::string& path, int64_t delayMs, bool isNew);
  void unqueueUnder(const std::string& prefix);
  uint32_t attribOf(const std::string& path);
  void skipName(const std::string& path);
  // Watches
  void openWatcher();
  void closeWatcher();
  void addWatch(const std::string& dir);
  void forgetWatchesUnder(const std::string& prefix);
  void renameWatches(const std::string& from, const std::string& to);
  void flushMoves();
  static gboolean watchReady(gint fd, GIOCondition condition, gpointer self);
  // A scope folder that is not there (removed, moved away, not made yet)
  // is scanned again when it appears.
  void awaitScope(const std::string& path);
  void checkAwaitedScopes();
  static gboolean appearReady(gint fd, GIOCondition condition, gpointer self);

  Indexer& indexer_;
  CatalogInfo info_;
  std::atomic<CatalogState> state_{CatalogState::Stopped};

  std::mutex m_;  // guards everything below up to the thread
  std::vector<ScopeInfo> scopes_;
  std::vector<ci::config::PropertyRegistration> properties_;
  std::unordered_map<std::string, Pending> pending_;
  std::deque<std::string> ready_;
  std::multimap<int64_t, std::string> delayed_;
  std::unordered_set<std::string> inflight_;
  uint32_t unwritten_ = 0;
  uint32_t pendingNew_ = 0;
  uint32_t newUnwritten_ = 0;  // new files taken for filtering, not yet written
  uint64_t unwrittenBytes_ = 0;  // the text that the unwritten_ documents hold
  std::deque<Op>* ops_ = nullptr;
  std::condition_variable opsChanged_;
  std::thread thread_;
  bool stopping_ = false;
  uint32_t pendingScans_ = 0;
  uint32_t uncommittedOps_ = 0;  // applied or being applied, not yet committed
  bool scanning_ = false;
  bool merging_ = false;
  int64_t documents_ = 0;
  int64_t failed_ = 0;
  int64_t sizeBytes_ = 0;
  uint32_t filteredSinceStart_ = 0;
  std::set<std::string> skippedNames_;
  std::set<std::string> unreadableFolders_;
  uint32_t failedWrites_ = 0;
  std::string reason_;
  bool retryNow_ = false;
  ci::CatalogStore* store_ = nullptr;  // the catalog thread's store, while it runs

  // Watches: wd -> directory, guarded by watchMutex_ (the catalog thread adds).
  std::mutex watchMutex_;
  int inotify_ = -1;
  guint watchSource_ = 0;
  std::unordered_map<int, std::string> watches_;
  struct Move {
    std::string path;
    bool dir;
    int64_t at;
  };
  std::map<uint32_t, Move> moves_;  // IN_MOVED_FROM waiting for its IN_MOVED_TO
  guint moveTimer_ = 0;
  // Scope folders awaited, and the nearest folders above them that are
  // there, watched through a monitor of their own (one monitor gives one
  // folder one watch, which would merge with the scopes' own).
  std::set<std::string> awaitedScopes_;
  int appearInotify_ = -1;
  guint appearSource_ = 0;
  std::unordered_map<int, std::string> appearWatches_;
};

class Indexer {
 public:
  Indexer();
  ~Indexer();

  // Reads the registry and makes the catalogs match it (main thread).
  void reconcile();
  void shutdown();

  std::shared_ptr<Catalog> find(const std::string& name);
  std::vector<std::shared_ptr<Catalog>> all();

  // Filtering threads: the next job of any running catalog, in turn.
  std::shared_ptr<Catalog> takeNext(Job* job, int64_t* waitMs);
  // Wakes the filtering threads (new work, a catalog continued).
  void wake();
  bool userActive();
  void setUserActivity(std::shared_ptr<UserActivity> activity);

  DWORD filterTimeoutMs() const { return filterTimeoutMs_.load(); }
  const std::string& filterHostPath() const { return filterHost_; }
  uint64_t filterMemoryLimit() const { return filterMemoryLimit_; }
  // What a filter host may hold after a document and still take the next.
  uint64_t filterRecycleBytes() const { return filterRecycleBytes_; }
  GMainContext* mainContext() const { return main_; }

 private:
  void startPool();
  void worker(int index);

  GMainContext* main_;
  std::mutex m_;
  std::map<std::string, std::shared_ptr<Catalog>> catalogs_;  // by lower-case name
  size_t turn_ = 0;
  std::mutex workMutex_;
  std::condition_variable work_;
  uint64_t workGeneration_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> workers_;
  std::atomic<DWORD> filterTimeoutMs_{ci::config::kDefaultFilterIdleTimeoutMs};
  std::string filterHost_;
  uint64_t filterMemoryLimit_;
  uint64_t filterRecycleBytes_;
  std::shared_ptr<UserActivity> activity_;
  std::mutex activityMutex_;
};

// Time in milliseconds on the monotonic clock.
int64_t nowMs();
// Runs at idle priority (CPU and I/O) from now on, on the calling thread.
void becomeIdleThread();

}  // namespace ciservice
