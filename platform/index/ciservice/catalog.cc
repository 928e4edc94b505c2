// One running catalog: its queue of files to filter, its thread (the only
// user of its database) and its file monitor.
#include "ciservice/daemon.h"

#include "platform/win/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ciservice {

namespace {

// A file that changes is filtered once it has been left alone this long,
// and one that keeps changing at the latest this long after its first
// change.
constexpr int64_t kSettleMs = 300;
constexpr int64_t kMaxSettleMs = 3000;
// A catalog that cannot be opened or written is tried again after these
// waits, doubling.
constexpr int64_t kRetryFirstMs = 1000;
constexpr int64_t kRetryMaxMs = 30000;
// A write batch is committed when no further work arrives for this long,
// or when it is this old or this big.
constexpr int64_t kBatchIdleMs = 30;
constexpr int64_t kBatchMaxMs = 1000;
constexpr size_t kBatchMaxOps = 2000;
// Filtered documents wait for the writer in memory; past these the
// filtering threads take no more files of the catalog until it commits, so
// a slow writer costs time, never memory.
constexpr uint32_t kMaxUnwritten = 512;
constexpr uint64_t kMaxUnwrittenBytes = 32u << 20;

uint64_t textBytesOf(const ci::FilteredDocument& d) {
  uint64_t n = d.contents.size();
  for (const auto& t : d.texts) n += t.text.size();
  return n;
}
// An IN_MOVED_FROM without its IN_MOVED_TO after this long left the scopes.
constexpr guint kMoveWaitMs = 100;

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

bool under(const std::string& path, const std::string& prefix) {
  if (prefix == "/") return !path.empty() && path[0] == '/';
  return path.size() >= prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
         (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// Folders whose files are made by the kernel: never indexed through a link.
constexpr const char* kSystemFolders[] = {"/proc", "/sys", "/dev"};

std::string resolved(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string out = real;
  free(real);
  return out;
}

std::string join(const std::string& dir, const char* name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + name;
}

}  // namespace

const char* stateName(CatalogState s) {
  switch (s) {
    case CatalogState::Running: return "running";
    case CatalogState::Paused: return "paused";
    default: return "stopped";
  }
}

struct Catalog::Op {
  enum Kind { Put, Remove, RemoveUnder, Rename, RenameUnder, Scan, Purge, Merge, Properties, Check };
  Kind kind;
  std::string path;
  std::string to;
  bool full = false;
  ci::FilteredDocument document;
  bool isNew = false;  // a Put of a file the catalog did not hold
};

Catalog::Catalog(Indexer& indexer, CatalogInfo info)
    : indexer_(indexer), info_(std::move(info)), ops_(new std::deque<Op>) {}

Catalog::~Catalog() {
  close();
  delete ops_;
}

void Catalog::markStopped(bool stopped) {
  try {
    ci::setCatalogStopped(ci::config::catalogFolder(info_.location), stopped);
  } catch (const std::exception& e) {
    syslog(LOG_WARNING, "catalog %s: %s", info_.name.c_str(), e.what());
  }
}

void Catalog::start() {
  if (thread_.joinable()) {
    // Still trying to open its database: try again now.
    {
      std::lock_guard hold(m_);
      retryNow_ = true;
    }
    opsChanged_.notify_all();
    return;
  }
  if (state_.load() != CatalogState::Stopped) return;
  markStopped(false);
  {
    std::lock_guard hold(m_);
    stopping_ = false;
    ops_->clear();
    pending_.clear();
    ready_.clear();
    delayed_.clear();
    pendingNew_ = 0;
    unwritten_ = 0;
    newUnwritten_ = 0;
    unwrittenBytes_ = 0;
    pendingScans_ = 0;
    filteredSinceStart_ = 0;
    retryNow_ = false;
    reason_.clear();
  }
  openWatcher();
  state_ = CatalogState::Running;
  // Queued before the thread runs: a database that cannot be opened marks
  // the catalog stopped at once, and a rescan asked for after that would
  // be dropped, leaving the reopened catalog without its walk and watches.
  post(Op{Op::Properties, {}, {}, false, {}});
  rescan("", false);
  thread_ = std::thread([this] { run(); });
  syslog(LOG_INFO, "catalog %s started", info_.name.c_str());
}

void Catalog::stop() {
  // Queries are refused from now on, also when the catalog was not running.
  markStopped(true);
  close();
}

void Catalog::close() {
  if (state_.load() == CatalogState::Stopped && !thread_.joinable()) return;
  state_ = CatalogState::Stopped;
  {
    std::lock_guard hold(m_);
    stopping_ = true;
  }
  opsChanged_.notify_all();
  if (thread_.joinable()) thread_.join();
  // The thread may have found its database again meanwhile.
  state_ = CatalogState::Stopped;
  closeWatcher();
  std::lock_guard hold(m_);
  pending_.clear();
  ready_.clear();
  delayed_.clear();
  inflight_.clear();
  ops_->clear();
  pendingNew_ = 0;
  unwritten_ = 0;
  newUnwritten_ = 0;
  unwrittenBytes_ = 0;
  pendingScans_ = 0;
  syslog(LOG_INFO, "catalog %s stopped", info_.name.c_str());
}

void Catalog::pause() {
  CatalogState running = CatalogState::Running;
  state_.compare_exchange_strong(running, CatalogState::Paused);
}

void Catalog::resume() {
  CatalogState paused = CatalogState::Paused;
  if (state_.compare_exchange_strong(paused, CatalogState::Running)) indexer_.wake();
}

CatalogStatus Catalog::status() {
  CatalogStatus s;
  s.state = state_.load();
  std::lock_guard hold(m_);
  // The waiting files are those whose current entry in delayed_ lies ahead
  // (older entries of a path are stale); a scan's thousands of ready files
  // are not walked.
  const int64_t now = nowMs();
  for (auto it = delayed_.upper_bound(now); it != delayed_.end(); ++it) {
    auto p = pending_.find(it->second);
    if (p != pending_.end() && p->second.notBefore == it->first) ++s.delayed;
  }
  s.toFilter = uint32_t(pending_.size() + inflight_.size() + unwritten_);
  // New files count from the moment they are noticed, also while they are
  // filtered and written.
  s.total = uint32_t(documents_ + pendingNew_ + newUnwritten_);
  s.failed = uint32_t(failed_);
  s.skippedNames = uint32_t(skippedNames_.size());
  s.unreadableFolders = uint32_t(unreadableFolders_.size());
  s.failedWrites = failedWrites_;
  s.reason = reason_;
  s.pendingScans = pendingScans_;
  s.pendingChanges = uint32_t(ops_->size()) + uncommittedOps_;
  s.scanning = scanning_;
  s.merging = merging_;
  s.filteredSinceStart = filteredSinceStart_;
  s.indexSize = uint64_t(sizeBytes_);
  s.userActive = indexer_.userActive();
  return s;
}

void Catalog::configure(const std::vector<ScopeInfo>& scopes,
                        const std::vector<ci::config::PropertyRegistration>& properties) {
  bool scopesChanged, propertiesChanged;
  {
    std::lock_guard hold(m_);
    scopesChanged = scopes != scopes_;
    propertiesChanged = properties.size() != properties_.size();
    for (size_t i = 0; !propertiesChanged && i < properties.size(); ++i)
      propertiesChanged = !(properties[i].key == properties_[i].key) ||
                          properties[i].vt != properties_[i].vt;
    scopes_ = scopes;
    properties_ = properties;
  }
  if (state_.load() == CatalogState::Stopped) return;
  if (propertiesChanged) post(Op{Op::Properties, {}, {}, false, {}});
  if (scopesChanged) {
    // Watches follow the new scopes: start over with a fresh monitor.
    closeWatcher();
    openWatcher();
    {
      std::lock_guard hold(m_);
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (!ci::config::inScope(scopes_, it->first)) {
          if (it->second.isNew) --pendingNew_;
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
    }
    post(Op{Op::Purge, {}, {}, false, {}});
    rescan("", false);
  }
}

std::vector<ScopeInfo> Catalog::scopes() {
  std::lock_guard hold(m_);
  return scopes_;
}

void Catalog::rescan(const std::string& path, bool full) {
  if (state_.load() == CatalogState::Stopped) return;
  if (path.empty()) {
    for (const ScopeInfo& s : scopes())
      if (!s.exclude) post(Op{Op::Scan, s.path, {}, full, {}});
  } else {
    post(Op{Op::Scan, path, {}, full, {}});
  }
}

void Catalog::merge() { post(Op{Op::Merge, {}, {}, false, {}}); }

void Catalog::post(Op op) {
  {
    std::lock_guard hold(m_);
    if (stopping_) return;
    if (op.kind == Op::Scan) ++pendingScans_;
    ops_->push_back(std::move(op));
  }
  opsChanged_.notify_one();
}

// ---------------------------------------------------------------- queue

void Catalog::touch(const std::string& path, int64_t delayMs, bool isNew) {
  {
    std::lock_guard hold(m_);
    if (stopping_ || !ci::config::inScope(scopes_, path)) return;
    const int64_t now = nowMs();
    int64_t at = now + delayMs;
    auto [it, inserted] = pending_.try_emplace(path);
    if (inserted) it->second.since = now;
    // Each change waits for the file to settle, but not for ever.
    at = std::min(at, it->second.since + kMaxSettleMs);
    if (inserted) {
      it->second.notBefore = at;
      it->second.isNew = isNew;
      if (isNew) ++pendingNew_;
      if (delayMs <= 0)
        ready_.push_back(path);
      else
        delayed_.emplace(at, path);
    } else if (at > it->second.notBefore) {
      it->second.notBefore = at;
      delayed_.emplace(at, path);
    }
  }
  indexer_.wake();
}

void Catalog::unqueueUnder(const std::string& prefix) {
  std::lock_guard hold(m_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (under(it->first, prefix)) {
      if (it->second.isNew) --pendingNew_;
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Catalog::writerBehind() const {
  return unwritten_ >= kMaxUnwritten || unwrittenBytes_ >= kMaxUnwrittenBytes;
}

bool Catalog::takeNext(Job* job) {
  if (state_.load() != CatalogState::Running) return false;
  std::lock_guard hold(m_);
  if (stopping_ || writerBehind()) return false;
  const int64_t now = nowMs();
  while (!delayed_.empty() && delayed_.begin()->first <= now) {
    std::string path = std::move(delayed_.begin()->second);
    delayed_.erase(delayed_.begin());
    auto it = pending_.find(path);
    if (it != pending_.end() && it->second.notBefore <= now) ready_.push_back(std::move(path));
  }
  while (!ready_.empty()) {
    std::string path = std::move(ready_.front());
    ready_.pop_front();
    auto it = pending_.find(path);
    if (it == pending_.end() || it->second.notBefore > now) continue;
    if (inflight_.count(path)) {
      // Filtered once more after the pass that is running now.
      it->second.notBefore = now + kSettleMs;
      delayed_.emplace(it->second.notBefore, path);
      continue;
    }
    job->path = path;
    job->isNew = it->second.isNew;
    if (it->second.isNew) {
      --pendingNew_;
      ++newUnwritten_;
    }
    pending_.erase(it);
    inflight_.insert(std::move(path));
    return true;
  }
  return false;
}

int64_t Catalog::nextReadyInMs() {
  std::lock_guard hold(m_);
  if (writerBehind()) return -1;  // the writer's commit wakes the threads
  if (!ready_.empty()) return 0;
  if (delayed_.empty()) return -1;
  return std::max<int64_t>(0, delayed_.begin()->first - nowMs());
}

void Catalog::deliver(const Job& job, ci::FilteredDocument document) {
  {
    std::lock_guard hold(m_);
    inflight_.erase(job.path);
    if (stopping_) {
      if (job.isNew && newUnwritten_) --newUnwritten_;
      return;
    }
    ++unwritten_;
    unwrittenBytes_ += textBytesOf(document);
    ops_->push_back(Op{Op::Put, job.path, {}, false, std::move(document), job.isNew});
  }
  opsChanged_.notify_one();
}

void Catalog::dropJob(const Job& job) {
  std::lock_guard hold(m_);
  inflight_.erase(job.path);
  if (job.isNew && newUnwritten_) --newUnwritten_;
}

// ---------------------------------------------------------------- catalog thread

void Catalog::noteTrouble(const std::string& reason) {
  std::lock_guard hold(m_);
  if (reason != reason_) syslog(LOG_ERR, "catalog %s: %s", info_.name.c_str(), reason.c_str());
  reason_ = reason;
}

bool Catalog::waitToRetry(int64_t ms) {
  std::unique_lock lock(m_);
  opsChanged_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_ || retryNow_; });
  retryNow_ = false;
  return !stopping_;
}

void Catalog::run() {
  becomeIdleThread();
  std::unique_ptr<ci::CatalogStore> store;
  // A catalog that cannot be opened says why and is stopped for queries
  // until it can; the work queued meanwhile waits.
  bool stoppedHere = false;
  for (int64_t wait = kRetryFirstMs;; wait = std::min(wait * 2, kRetryMaxMs)) {
    try {
      store = std::make_unique<ci::CatalogStore>(ci::config::databasePath(info_.location));
      std::lock_guard hold(m_);
      documents_ = store->documentCount();
      failed_ = store->failedCount();
      sizeBytes_ = store->sizeInBytes();
      reason_.clear();
      break;
    } catch (const std::exception& e) {
      store.reset();
      noteTrouble(std::string("the catalog cannot be opened: ") + e.what());
      if (!stoppedHere) {
        stoppedHere = true;
        markStopped(true);
        state_ = CatalogState::Stopped;
      }
      if (!waitToRetry(wait)) return;
    }
  }
  if (stoppedHere) {
    std::lock_guard hold(m_);
    if (stopping_) return;
    markStopped(false);
    state_ = CatalogState::Running;
    syslog(LOG_INFO, "catalog %s opened", info_.name.c_str());
  }
  // The ops of the open transaction, kept until it is committed: a commit
  // that fails (a full disk) is rolled back and the batch applied again
  // later.
  std::vector<Op> batch;
  bool batchBroken = false;
  auto writeBatch = [&] {
    bool again = batchBroken;
    for (int64_t wait = kRetryFirstMs;; wait = std::min(wait * 2, kRetryMaxMs)) {
      try {
        if (again) {
          store->rollback();
          store->begin();
          store_ = store.get();
          for (Op& op : batch) apply(op);
        }
        store->commit();
        std::lock_guard hold(m_);
        reason_.clear();
        break;
      } catch (const std::exception& e) {
        try {
          store->rollback();
        } catch (const std::exception&) {
        }
        {
          std::lock_guard hold(m_);
          ++failedWrites_;
        }
        noteTrouble(std::string("the catalog cannot be written: ") + e.what());
        // Stopped meanwhile: what the batch held is found again from the
        // files at the next start.
        if (!waitToRetry(wait)) break;
        again = true;
      }
    }
    batch.clear();
    batchBroken = false;
  };
  size_t batchOps = 0;
  uint32_t batchPuts = 0;
  uint32_t batchNewPuts = 0;
  uint64_t batchBytes = 0;
  int64_t batchStart = 0;
  auto commit = [&] {
    writeBatch();
    std::optional<int64_t> docs, failed, size;
    try {
      docs = store->documentCount();
      failed = store->failedCount();
      size = store->sizeInBytes();
    } catch (const std::exception& e) {
      syslog(LOG_ERR, "catalog %s: %s", info_.name.c_str(), e.what());
    }
    const bool puts = batchPuts > 0;
    {
      std::lock_guard hold(m_);
      unwritten_ -= std::min(unwritten_, batchPuts);
      newUnwritten_ -= std::min(newUnwritten_, batchNewPuts);
      unwrittenBytes_ -= std::min(unwrittenBytes_, batchBytes);
      if (docs) documents_ = *docs;
      if (failed) failed_ = *failed;
      if (size) sizeBytes_ = *size;
      uncommittedOps_ = 0;
    }
    batchOps = 0;
    batchPuts = 0;
    batchNewPuts = 0;
    batchBytes = 0;
    // Threads held back by writerBehind() may go on.
    if (puts) indexer_.wake();
  };
  for (;;) {
    Op op;
    {
      std::unique_lock lock(m_);
      if (batchOps > 0) {
        // Held-back filtering waits for this commit: no idle wait first.
        if (ops_->empty() && writerBehind()) {
          lock.unlock();
          commit();
          continue;
        }
        if (!opsChanged_.wait_for(lock, std::chrono::milliseconds(kBatchIdleMs),
                                  [&] { return stopping_ || !ops_->empty(); }) ||
            ops_->empty() || nowMs() - batchStart > kBatchMaxMs || batchOps >= kBatchMaxOps) {
          lock.unlock();
          commit();
          continue;
        }
      } else {
        opsChanged_.wait(lock, [&] { return stopping_ || !ops_->empty(); });
      }
      if (stopping_) {
        // Results already filtered are kept; scans and merges wait for the
        // next start.
        while (!ops_->empty() && ops_->front().kind != Op::Put) ops_->pop_front();
        if (ops_->empty()) break;
      }
      op = std::move(ops_->front());
      ops_->pop_front();
      ++uncommittedOps_;
    }
    const uint64_t putBytes = op.kind == Op::Put ? textBytesOf(op.document) : 0;
    try {
      if (op.kind == Op::Scan || op.kind == Op::Merge || op.kind == Op::Properties) {
        if (batchOps) commit();
        store_ = store.get();
        store->begin();
        batch.push_back(op);
        apply(batch.back());
        commit();
      } else {
        batch.push_back(std::move(op));
        if (batchOps == 0) {
          store->begin();
          batchStart = nowMs();
        }
        store_ = store.get();
        apply(batch.back());
        ++batchOps;
        if (op.kind == Op::Put) {
          ++batchPuts;
          if (op.isNew) ++batchNewPuts;
          batchBytes += putBytes;
        }
      }
    } catch (const std::exception& e) {
      syslog(LOG_ERR, "catalog %s: %s", info_.name.c_str(), e.what());
      const bool batched = !(op.kind == Op::Scan || op.kind == Op::Merge || op.kind == Op::Properties);
      if (op.kind == Op::Put) {
        ++batchPuts;
        if (op.isNew) ++batchNewPuts;
        batchBytes += putBytes;
      }
      if (store->storageFailing()) {
        // The database, not the op: the whole batch is written again later.
        if (batched) ++batchOps;
        batchBroken = true;
        commit();
      } else if (!batch.empty()) {
        // This op alone cannot be written; the others go on.
        batch.pop_back();
      }
    }
  }
  if (batchOps) commit();
  store_ = nullptr;
}

void Catalog::apply(Op& op) {
  ci::CatalogStore& store = *store_;
  switch (op.kind) {
    case Op::Put: {
      struct stat st;
      // A file deleted or moved while it was filtered leaves the index, as
      // do one replaced by a folder or a pipe, a link turned to lead
      // elsewhere and a file whose folder left the scopes (or was excluded)
      // meanwhile.
      const bool link = lstat(op.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
      if ((link ? stat(op.path.c_str(), &st) != 0 || !linkAllowed(op.path)
                : lstat(op.path.c_str(), &st) != 0) ||
          !S_ISREG(st.st_mode) || !ci::config::inScope(scopes(), op.path)) {
        store.remove(op.path);
        return;
      }
      op.document.attrib = attribOf(op.path);
      store.put(op.document);
      std::lock_guard hold(m_);
      ++filteredSinceStart_;
      return;
    }
    case Op::Remove: store.remove(op.path); return;
    case Op::RemoveUnder: store.removeUnder(op.path); return;
    case Op::Rename: store.rename(op.path, op.to, attribOf(op.to)); return;
    case Op::RenameUnder:
      for (const std::string& p : store.pathsUnder(op.path)) {
        std::string moved = op.to + p.substr(op.path.size());
        store.rename(p, moved, attribOf(moved));
      }
      return;
    case Op::Scan: {
      {
        std::lock_guard hold(m_);
        scanning_ = true;
      }
      scan(op.path, op.full);
      std::lock_guard hold(m_);
      scanning_ = false;
      if (pendingScans_) --pendingScans_;
      return;
    }
    case Op::Purge: {
      std::vector<ScopeInfo> scopes = this->scopes();
      store.removeIf([&](const std::string& p) { return !ci::config::inScope(scopes, p); });
      return;
    }
    case Op::Merge: {
      {
        std::lock_guard hold(m_);
        merging_ = true;
      }
      try {
        store.optimize();
      } catch (...) {
        std::lock_guard hold(m_);
        merging_ = false;
        throw;
      }
      std::lock_guard hold(m_);
      merging_ = false;
      return;
    }
    case Op::Properties: {
      std::vector<ci::config::PropertyRegistration> props;
      {
        std::lock_guard hold(m_);
        props = properties_;
      }
      store.syncProperties(props);
      return;
    }
    case Op::Check: {
      struct stat st;
      if (stat(op.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        store.remove(op.path);
        return;
      }
      auto known = store.statsUnder(op.path);
      consider(op.path, st, false, known);
      return;
    }
  }
}

uint32_t Catalog::attribOf(const std::string& path) {
  std::string root;
  {
    std::lock_guard hold(m_);
    for (const ScopeInfo& s : scopes_)
      if (!s.exclude && under(path, s.path) && s.path.size() > root.size()) root = s.path;
  }
  DWORD a = fileAttributesInScope(path, root);
  return a == INVALID_FILE_ATTRIBUTES ? 0 : a;
}

void Catalog::skipName(const std::string& path) {
  std::lock_guard hold(m_);
  if (skippedNames_.insert(path).second)
    syslog(LOG_WARNING, "catalog %s: skipped a file whose name is not UTF-8: %s",
           info_.name.c_str(), ci::repairUtf8(path).c_str());
}

bool Catalog::linkAllowed(const std::string& path) {
  const std::string target = resolved(path);
  if (target.empty()) return false;
  for (const char* system : kSystemFolders)
    if (under(target, system)) return false;
  std::vector<ScopeInfo> scopes = this->scopes();
  if (ci::config::inScope(scopes, target)) return true;
  // The scopes as written may pass through links themselves.
  for (ScopeInfo& s : scopes) {
    std::string real = resolved(s.path);
    if (!real.empty()) s.path = std::move(real);
  }
  return ci::config::inScope(scopes, target);
}

bool Catalog::wantsDirectory(const std::string& dir) {
  std::lock_guard hold(m_);
  if (ci::config::inScope(scopes_, dir)) return true;
  for (const ScopeInfo& s : scopes_)
    if (!s.exclude && under(s.path, dir)) return true;
  return false;
}

void Catalog::scan(const std::string& root, bool full) {
  ci::CatalogStore& store = *store_;
  // Committed with the scan: a restart finishes what the rescan queued.
  if (full) store.markForRefilter(root);
  auto known = store.statsUnder(root);
  struct stat st;
  const bool there = lstat(root.c_str(), &st) == 0;
  if (there && S_ISDIR(st.st_mode)) {
    if (wantsDirectory(root)) walk(root, full, known, 0);
  } else if (there && S_ISREG(st.st_mode)) {
    consider(root, st, full, known);
  } else {
    bool isScope = false;
    for (const ScopeInfo& s : scopes()) isScope |= s.path == root && !s.exclude;
    if (isScope) awaitScope(root);
  }
  bool stopping;
  {
    std::lock_guard hold(m_);
    stopping = stopping_;
  }
  if (stopping) return;
  // What the walk did not meet is gone (or out of the scopes now).
  for (const auto& [path, stat] : known) {
    store.remove(path);
    std::lock_guard hold(m_);
    auto it = pending_.find(path);
    if (it != pending_.end()) {
      if (it->second.isNew) --pendingNew_;
      pending_.erase(it);
    }
  }
}

void Catalog::walk(const std::string& dir, bool full,
                   std::unordered_map<std::string, ci::DocumentStat>& known, int depth) {
  if (depth > 256) return;
  {
    std::lock_guard hold(m_);
    if (stopping_) return;
  }
  // Watch first, then read: a file made in between is seen by one or both.
  addWatch(dir);
  DIR* d = opendir(dir.c_str());
  if (!d) {
    const int error = errno;
    // Gone meanwhile is no fault; anything else is counted and said once.
    if (error == ENOENT) return;
    // What the catalog holds of it stays until it can be read again.
    for (auto it = known.begin(); it != known.end();) {
      if (under(it->first, dir)) it = known.erase(it);
      else ++it;
    }
    std::lock_guard hold(m_);
    if (unreadableFolders_.insert(dir).second)
      syslog(LOG_WARNING, "catalog %s: cannot read the folder %s: %s", info_.name.c_str(),
             ci::repairUtf8(dir).c_str(), strerror(error));
    return;
  }
  {
    std::lock_guard hold(m_);
    unreadableFolders_.erase(dir);
  }
  std::vector<std::string> subdirs;
  while (dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    std::string path = join(dir, e->d_name);
    if (!ci::isValidUtf8(e->d_name)) {
      skipName(path);
      continue;
    }
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // Linked files are indexed under the link's path; linked folders are
      // not followed (they may loop).
      if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (!linkAllowed(path)) {
        syslog(LOG_NOTICE, "catalog %s: skipped a link that leads outside its scopes: %s",
               info_.name.c_str(), ci::repairUtf8(path).c_str());
        continue;
      }
    }
    if (S_ISDIR(st.st_mode)) {
      subdirs.push_back(std::move(path));
    } else if (S_ISREG(st.st_mode)) {
      bool in;
      {
        std::lock_guard hold(m_);
        in = ci::config::inScope(scopes_, path);
      }
      if (in) consider(path, st, full, known);
    }
  }
  closedir(d);
  for (const std::string& sub : subdirs)
    if (wantsDirectory(sub)) walk(sub, full, known, depth + 1);
}

void Catalog::consider(const std::string& path, const struct stat& st, bool full,
                       std::unordered_map<std::string, ci::DocumentStat>& known) {
  const int64_t write = ci::fileTimeOf(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  auto it = known.find(path);
  if (it == known.end()) {
    touch(path, 0, true);
    return;
  }
  // Keywords live in an attribute of the file: changing them changes
  // neither its size nor its time.
  if (full || it->second.refilter || it->second.size != st.st_size || it->second.write != write ||
      ci::fileTagsOf(path) != it->second.tags) {
    touch(path, 0, false);
  } else {
    uint32_t attrib = attribOf(path);
    if (attrib != it->second.attrib) store_->setAttrib(path, attrib);
  }
  known.erase(it);
}

// ---------------------------------------------------------------- watches

void Catalog::openWatcher() {
  std::lock_guard hold(watchMutex_);
  if (inotify_ >= 0) return;
  inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) {
    syslog(LOG_ERR, "catalog %s: no file monitor: %s", info_.name.c_str(), strerror(errno));
    return;
  }
  watchSource_ = g_unix_fd_add(inotify_, G_IO_IN, &Catalog::watchReady, this);
  appearInotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (appearInotify_ >= 0)
    appearSource_ = g_unix_fd_add(appearInotify_, G_IO_IN, &Catalog::appearReady, this);
}

void Catalog::closeWatcher() {
  std::lock_guard hold(watchMutex_);
  if (watchSource_) g_source_remove(watchSource_);
  watchSource_ = 0;
  if (moveTimer_) g_source_remove(moveTimer_);
  moveTimer_ = 0;
  moves_.clear();
  if (inotify_ >= 0) ::close(inotify_);
  inotify_ = -1;
  watches_.clear();
  if (appearSource_) g_source_remove(appearSource_);
  appearSource_ = 0;
  if (appearInotify_ >= 0) ::close(appearInotify_);
  appearInotify_ = -1;
  appearWatches_.clear();
  awaitedScopes_.clear();
}

void Catalog::awaitScope(const std::string& path) {
  {
    std::lock_guard hold(watchMutex_);
    if (appearInotify_ < 0) return;
    awaitedScopes_.insert(path);
  }
  checkAwaitedScopes();
}

// Watches the nearest folder above each awaited scope that is there, then
// looks: a folder made in between is seen by one or both.
void Catalog::checkAwaitedScopes() {
  std::vector<std::string> back;
  {
    std::lock_guard hold(watchMutex_);
    if (appearInotify_ < 0) return;
    for (const auto& [wd, dir] : appearWatches_) inotify_rm_watch(appearInotify_, wd);
    appearWatches_.clear();
    for (auto it = awaitedScopes_.begin(); it != awaitedScopes_.end();) {
      std::string dir = *it;
      while (dir.size() > 1) {
        const size_t slash = dir.rfind('/');
        dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
        const int wd = inotify_add_watch(appearInotify_, dir.c_str(),
                                         IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                             IN_ONLYDIR);
        if (wd >= 0) {
          appearWatches_[wd] = dir;
          break;
        }
      }
      struct stat st;
      if (lstat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        back.push_back(*it);
        it = awaitedScopes_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const std::string& scope : back) {
    syslog(LOG_INFO, "catalog %s: the scope folder %s is back", info_.name.c_str(),
           ci::repairUtf8(scope).c_str());
    post(Op{Op::Scan, scope, {}, false, {}});
  }
}

gboolean Catalog::appearReady(gint, GIOCondition, gpointer self) {
  auto* c = static_cast<Catalog*>(self);
  alignas(inotify_event) char buffer[16 * 1024];
  {
    std::lock_guard hold(c->watchMutex_);
    while (c->appearInotify_ >= 0 && read(c->appearInotify_, buffer, sizeof buffer) > 0) {
    }
  }
  c->checkAwaitedScopes();
  return G_SOURCE_CONTINUE;
}

void Catalog::addWatch(const std::string& dir) {
  std::lock_guard hold(watchMutex_);
  if (inotify_ < 0) return;
  int wd = inotify_add_watch(inotify_, dir.c_str(), kWatchMask);
  if (wd < 0) {
    static std::atomic<bool> told{false};
    if (errno == ENOSPC && !told.exchange(true))
      syslog(LOG_WARNING, "catalog %s: out of file watches; raise fs.inotify.max_user_watches",
             info_.name.c_str());
    return;
  }
  watches_[wd] = dir;
}

void Catalog::forgetWatchesUnder(const std::string& prefix) {
  std::lock_guard hold(watchMutex_);
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (under(it->second, prefix)) {
      inotify_rm_watch(inotify_, it->first);
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
}

void Catalog::renameWatches(const std::string& from, const std::string& to) {
  std::lock_guard hold(watchMutex_);
  for (auto& [wd, dir] : watches_)
    if (under(dir, from)) dir = to + dir.substr(from.size());
}

gboolean Catalog::watchReady(gint, GIOCondition, gpointer self) {
  static_cast<Catalog*>(self)->onWatchEvents();
  return G_SOURCE_CONTINUE;
}

void Catalog::flushMoves() {
  std::map<uint32_t, Move> left;
  {
    std::lock_guard hold(watchMutex_);
    left.swap(moves_);
  }
  for (const auto& [cookie, move] : left) {
    // Moved out of every watched folder: gone from the catalog.
    if (move.dir) {
      forgetWatchesUnder(move.path);
      unqueueUnder(move.path);
      post(Op{Op::RemoveUnder, move.path, {}, false, {}});
    } else {
      unqueueUnder(move.path);
      post(Op{Op::Remove, move.path, {}, false, {}});
    }
  }
}

void Catalog::onWatchEvents() {
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    ssize_t n;
    {
      std::lock_guard hold(watchMutex_);
      if (inotify_ < 0) return;
      n = read(inotify_, buffer, sizeof buffer);
    }
    if (n <= 0) break;
    for (char* p = buffer; p < buffer + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        rescan("", false);
        continue;
      }
      std::string dir;
      {
        std::lock_guard hold(watchMutex_);
        auto it = watches_.find(ev->wd);
        if (it == watches_.end()) continue;
        dir = it->second;
        if (ev->mask & IN_IGNORED) {
          watches_.erase(it);
          continue;
        }
      }
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // A scope's own folder went away; folders below one are reported
        // by their parent.
        bool isScope = false;
        for (const ScopeInfo& s : scopes()) isScope |= s.path == dir && !s.exclude;
        if (isScope) {
          // A folder moved away keeps its watches: they would report its
          // files under the scope's path.
          if (ev->mask & IN_MOVE_SELF) forgetWatchesUnder(dir);
          unqueueUnder(dir);
          post(Op{Op::RemoveUnder, dir, {}, false, {}});
          // The same path may be made again (a restore, a new clone).
          awaitScope(dir);
        }
        continue;
      }
      if (ev->len == 0) continue;
      const char* name = ev->name;
      const std::string path = join(dir, name);
      if (!ci::isValidUtf8(name)) {
        skipName(path);
        continue;
      }
      const bool isDir = ev->mask & IN_ISDIR;
      if (ev->mask & IN_MOVED_FROM) {
        std::lock_guard hold(watchMutex_);
        moves_[ev->cookie] = Move{path, isDir, nowMs()};
        if (!moveTimer_)
          moveTimer_ = g_timeout_add(kMoveWaitMs, [](gpointer self) -> gboolean {
            auto* c = static_cast<Catalog*>(self);
            {
              std::lock_guard hold(c->watchMutex_);
              c->moveTimer_ = 0;
            }
            c->flushMoves();
            return G_SOURCE_REMOVE;
          }, this);
        continue;
      }
      if (ev->mask & IN_MOVED_TO) {
        std::optional<Move> from;
        {
          std::lock_guard hold(watchMutex_);
          auto it = moves_.find(ev->cookie);
          if (it != moves_.end()) {
            from = it->second;
            moves_.erase(it);
          }
        }
        std::vector<ScopeInfo> sc = scopes();
        bool inTo = isDir ? wantsDirectory(path) : ci::config::inScope(sc, path);
        if (!from) {
          if (isDir) {
            if (inTo) post(Op{Op::Scan, path, {}, false, {}});
          } else {
            touch(path, kSettleMs, true);
          }
          continue;
        }
        bool inFrom = ci::config::inScope(sc, from->path);
        if (isDir) {
          renameWatches(from->path, path);
          unqueueUnder(from->path);
          if (inFrom && inTo) {
            // The rows follow at once; the files are filtered again so that
            // everything derived from their paths follows too.
            post(Op{Op::RenameUnder, from->path, path, false, {}});
            post(Op{Op::Scan, path, {}, true, {}});
          } else if (inFrom) {
            forgetWatchesUnder(path);
            post(Op{Op::RemoveUnder, from->path, {}, false, {}});
          } else if (inTo) {
            post(Op{Op::Scan, path, {}, false, {}});
          }
        } else {
          unqueueUnder(from->path);
          if (inFrom && inTo) {
            post(Op{Op::Rename, from->path, path, false, {}});
            touch(path, kSettleMs, false);
          } else if (inFrom) {
            post(Op{Op::Remove, from->path, {}, false, {}});
          } else if (inTo) {
            touch(path, kSettleMs, true);
          }
        }
        continue;
      }
      if (ev->mask & IN_DELETE) {
        unqueueUnder(path);
        post(Op{isDir ? Op::RemoveUnder : Op::Remove, path, {}, false, {}});
        continue;
      }
      if (isDir) {
        if ((ev->mask & IN_CREATE) && wantsDirectory(path)) post(Op{Op::Scan, path, {}, false, {}});
        continue;
      }
      if (ev->mask & (IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY)) {
        touch(path, kSettleMs, (ev->mask & IN_CREATE) != 0);
      } else if (ev->mask & IN_ATTRIB) {
        post(Op{Op::Check, path, {}, false, {}});
      }
    }
  }
}

}  // namespace ciservice
