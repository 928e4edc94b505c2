// The catalogs as a whole and the filtering threads with their hosts.
#include "ciservice/daemon.h"

#include "platform/index/protocol.h"
#include "platform/win/folders.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace ciservice {

namespace {

// The address space a filter host may use before its filter is stopped.
constexpr uint64_t kFilterMemoryLimit = 2ull << 30;
// A host that holds more than this after a document ends and a fresh one
// takes the next: a large document's heap is seldom given back (a 50 MB
// one-line page left 635 MB), and up to four idle hosts would keep it for
// good. A host with its filters loaded holds a few tens of MB, so most
// documents cost no restart, and a restart costs only a process start
// (the filter libraries come from the page cache). The environment's
// LUMORA_FILTER_HOST_RECYCLE_MB sets another (the tests use a small one).
constexpr uint64_t kFilterRecycleBytes = 256ull << 20;
// The most text the daemon keeps of one document.
constexpr size_t kMaxTextBytes = 16u << 20;

std::string lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = char(g_ascii_tolower(c));
  return out;
}

// The milliseconds waited for a processor, from an open schedstat file
// ("<run ns> <wait ns> <slices>"); read once per document, so kept open.
int64_t waitOf(int fd) {
  if (fd < 0) return 0;
  char text[96];
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  text[n] = 0;
  unsigned long long run = 0, wait = 0;
  return std::sscanf(text, "%llu %llu", &run, &wait) == 2 ? int64_t(wait / 1000000) : 0;
}

// A filter host process and the daemon's end of its socket.
class Host {
 public:
  ~Host() {
    kill();
    if (threadStat_ >= 0) close(threadStat_);
  }

  bool start(const Indexer& indexer) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    ProcessStart ps;
    ps.argv = {indexer.filterHostPath(), "--fd", std::to_string(fds[1]), "--memory-limit",
               std::to_string(indexer.filterMemoryLimit()), "--recycle-above",
               std::to_string(indexer.filterRecycleBytes()), "--parent",
               std::to_string(getpid())};
    ps.inheritFds = {fds[1]};
    DWORD pid = 0;
    process_ = CreateProcessArgv(ps, &pid);
    pid_ = pid;
    close(fds[1]);
    if (!process_) {
      close(fds[0]);
      syslog(LOG_ERR, "cannot start the filter host %s", indexer.filterHostPath().c_str());
      return false;
    }
    fd_ = fds[0];
    reader_.reset(fd_);
    hostStat_ = open(("/proc/" + std::to_string(pid_) + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
    if (threadStat_ < 0)
      threadStat_ = open(("/proc/self/task/" + std::to_string(gettid()) + "/schedstat").c_str(),
                         O_RDONLY | O_CLOEXEC);
    return true;
  }

  bool running() const { return process_ != nullptr; }

  // Milliseconds the host and this thread (its reader) have spent
  // runnable but waiting for a processor (/proc/.../schedstat): time a busy
  // machine took, not the filter.
  int64_t waitedForCpuMs() const {
    if (!pid_) return 0;
    return waitOf(hostStat_) + waitOf(threadStat_);
  }
  int fd() const { return fd_; }
  // The host's answers, read through a buffer.
  ci::protocol::FrameReader& reader() { return reader_; }

  void kill() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    reader_.reset(-1);
    if (hostStat_ >= 0) close(hostStat_);
    hostStat_ = -1;
    if (process_) {
      TerminateProcess(process_, 1);
      WaitForSingleObject(process_, 5000);
      CloseHandle(process_);
    }
    process_ = nullptr;
    pid_ = 0;
  }

  // The host said it ends after its document: it is let go (and killed
  // only if it does not end by itself).
  void retire() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    reader_.reset(-1);
    if (process_) WaitForSingleObject(process_, 5000);
    kill();
  }

  // The host ended by itself (a crash): its exit code, after reaping it.
  DWORD reap() {
    DWORD code = 0;
    if (process_) {
      WaitForSingleObject(process_, 2000);
      GetExitCodeProcess(process_, &code);
    }
    kill();
    return code;
  }

 private:
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  int fd_ = -1;
  ci::protocol::FrameReader reader_;
  int hostStat_ = -1;    // /proc/<host>/schedstat
  int threadStat_ = -1;  // this worker thread's, opened with its first host
};

}  // namespace

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void becomeIdleThread() {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE);
  // I/O at the idle class as well (ioprio_set: this thread, class 3).
  syscall(SYS_ioprio_set, 1, 0, 3 << 13);
}

Indexer::Indexer()
    : main_(g_main_context_default()),
      filterMemoryLimit_(kFilterMemoryLimit),
      filterRecycleBytes_(kFilterRecycleBytes) {
  if (const char* mb = getenv("LUMORA_FILTER_HOST_RECYCLE_MB")) {
    const uint64_t n = g_ascii_strtoull(mb, nullptr, 10);
    if (n > 0 && n < (1ull << 20)) filterRecycleBytes_ = n << 20;
  }
  std::string dir = folders::executable();
  dir = dir.substr(0, dir.rfind('/'));
  filterHost_ = dir + "/cifilterhost";
  startPool();
}

Indexer::~Indexer() { shutdown(); }

void Indexer::startPool() {
  // Half the processors the daemon may run on, not the machine's: confined
  // to two of eight, four threads would each keep a filter host of their
  // own and start it afresh after every recycle, for no gain.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const long cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                         ? CPU_COUNT(&allowed)
                         : sysconf(_SC_NPROCESSORS_ONLN);
  int n = int(std::clamp<long>(cores / 2, 1, 4));
  for (int i = 0; i < n; ++i) {
    workers_.emplace_back([this, i] { worker(i); });
    // Named before the daemon answers anyone: a look at its threads
    // tells how many filter.
    pthread_setname_np(workers_.back().native_handle(), "ci-filter");
  }
}

void Indexer::shutdown() {
  if (stopping_.exchange(true)) return;
  wake();
  for (std::thread& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  std::map<std::string, std::shared_ptr<Catalog>> catalogs;
  {
    std::lock_guard hold(m_);
    catalogs.swap(catalogs_);
  }
  // The catalogs keep the state they had: the next start applies its rules.
  for (auto& [name, c] : catalogs) c->close();
}

std::shared_ptr<Catalog> Indexer::find(const std::string& name) {
  std::lock_guard hold(m_);
  auto it = catalogs_.find(lower(name));
  return it == catalogs_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Catalog>> Indexer::all() {
  std::vector<std::shared_ptr<Catalog>> out;
  std::lock_guard hold(m_);
  for (auto& [name, c] : catalogs_) out.push_back(c);
  return out;
}

void Indexer::reconcile() {
  if (stopping_) return;
  filterTimeoutMs_ = ci::config::filterIdleTimeoutMs();
  std::vector<CatalogInfo> wanted = ci::config::catalogs();
  std::map<std::string, CatalogInfo> byName;
  for (const CatalogInfo& c : wanted) byName[lower(c.name)] = c;

  std::vector<std::shared_ptr<Catalog>> gone;
  {
    std::lock_guard hold(m_);
    for (auto it = catalogs_.begin(); it != catalogs_.end();) {
      auto w = byName.find(it->first);
      if (w == byName.end() || w->second.location != it->second->info().location) {
        gone.push_back(it->second);
        it = catalogs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : gone) c->close();  // no longer a catalog: nothing to say

  for (const CatalogInfo& info : wanted) {
    std::shared_ptr<Catalog> c = find(info.name);
    bool fresh = !c;
    if (fresh) {
      c = std::make_shared<Catalog>(*this, info);
      std::lock_guard hold(m_);
      catalogs_[lower(info.name)] = c;
    }
    std::vector<ScopeInfo> scopes;
    try {
      scopes = ci::config::scopes(info.name);
    } catch (const ci::Error&) {
      continue;
    }
    c->configure(scopes, ci::config::properties(info.name));
    // An inactive catalog is not started with the indexer; it may be
    // started by hand.
    if (fresh) {
      if (info.inactive) c->stop();
      else c->start();
    }
  }
  wake();
}

std::shared_ptr<Catalog> Indexer::takeNext(Job* job, int64_t* waitMs) {
  std::vector<std::shared_ptr<Catalog>> list = all();
  *waitMs = 1000;
  if (list.empty()) return nullptr;
  size_t start;
  {
    std::lock_guard hold(m_);
    start = turn_++;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    auto& c = list[(start + i) % list.size()];
    if (c->takeNext(job)) return c;
    if (c->state() == CatalogState::Running) {
      int64_t next = c->nextReadyInMs();
      if (next >= 0) *waitMs = std::min(*waitMs, std::max<int64_t>(next, 5));
    }
  }
  return nullptr;
}

void Indexer::wake() {
  {
    std::lock_guard hold(workMutex_);
    ++workGeneration_;
  }
  work_.notify_all();
}

bool Indexer::userActive() {
  std::shared_ptr<UserActivity> a;
  {
    std::lock_guard hold(activityMutex_);
    a = activity_;
  }
  return a && a->userActive();
}

void Indexer::setUserActivity(std::shared_ptr<UserActivity> activity) {
  {
    std::lock_guard hold(activityMutex_);
    activity_ = std::move(activity);
  }
  wake();
}

void Indexer::worker(int index) {
  becomeIdleThread();
  Host host;
  uint64_t request = 0;
  while (!stopping_) {
    uint64_t generation;
    {
      std::lock_guard hold(workMutex_);
      generation = workGeneration_;
    }
    auto waitFor = [&](int64_t ms) {
      std::unique_lock lock(workMutex_);
      work_.wait_for(lock, std::chrono::milliseconds(ms),
                     [&] { return stopping_.load() || workGeneration_ != generation; });
    };
    if (userActive()) {
      // Giving way: nothing is filtered while the user works.
      waitFor(1000);
      continue;
    }
    Job job;
    int64_t waitMs = 1000;
    std::shared_ptr<Catalog> catalog = takeNext(&job, &waitMs);
    if (!catalog) {
      waitFor(waitMs);
      continue;
    }

    struct stat st;
    // A link that leads outside the catalog's scopes is not opened: the
    // write step removes it from the index like a file that is gone.
    const bool refusedLink = lstat(job.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
                             !catalog->linkAllowed(job.path);
    if (refusedLink || stat(job.path.c_str(), &st) != 0) {
      // Gone: the write step removes it from the index.
      ci::FilteredDocument gone;
      gone.path = job.path;
      catalog->deliver(job, std::move(gone));
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      catalog->dropJob(job);
      continue;
    }
    ci::FilteredDocument doc;
    doc.path = job.path;
    doc.size = st.st_size;
    doc.write = ci::fileTimeOf(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // Read before the filter reads it: a change meanwhile is seen again.
    doc.tags = ci::fileTagsOf(job.path);

    if (!host.running() && !host.start(*this)) {
      doc.status = ci::CatalogStore::kFailed;
      doc.result = CO_E_SERVER_EXEC_FAILURE;
      catalog->deliver(job, std::move(doc));
      waitFor(1000);
      continue;
    }
    const uint64_t id = ++request;
    ci::protocol::Writer w('F');
    w.u64(id).str(job.path);
    bool done = false;
    bool hostEnds = false;
    if (ci::protocol::writeFrame(host.fd(), w.frame())) {
      const int64_t timeout = filterTimeoutMs_.load();
      const int64_t margin = std::clamp<int64_t>(timeout / 10, 1000, 60000);
      int64_t deadline = nowMs() + timeout + margin;
      int64_t waited = host.waitedForCpuMs();
      size_t textBytes = 0;
      while (!done) {
        int64_t left = deadline - nowMs();
        if (stopping_) break;
        pollfd p{host.fd(), POLLIN, 0};
        // A frame already read in needs no wait.
        int r = host.reader().ready() ? 1
                : left > 0            ? poll(&p, 1, int(std::min<int64_t>(left, 500)))
                                      : 0;
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) {
          if (left - 500 > 0 && !stopping_) continue;
          // The filter's time is the time it could run: what it spent
          // waiting for a processor (idle priority on a busy machine) is
          // added to its deadline.
          int64_t nowWaited = host.waitedForCpuMs();
          if (nowWaited > waited && !stopping_) {
            deadline += nowWaited - waited;
            waited = nowWaited;
            continue;
          }
          syslog(LOG_WARNING, "filter of %s did not finish in %lld ms; stopped",
                 job.path.c_str(), static_cast<long long>(timeout + margin));
          host.kill();
          doc.status = ci::CatalogStore::kFailed;
          doc.result = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
          break;
        }
        char type;
        std::string payload;
        if (r < 0 || !host.reader().take(&type, &payload)) {
          DWORD code = host.reap();
          syslog(LOG_WARNING, "filter host ended (code %u) while filtering %s", unsigned(code),
                 job.path.c_str());
          doc.status = ci::CatalogStore::kFailed;
          doc.result = E_UNEXPECTED;
          break;
        }
        ci::protocol::Reader in(payload);
        if (type == 'T') {
          ci::PropertyKey key = in.key();
          std::string text = in.str();
          if (in.bad() || textBytes + text.size() > kMaxTextBytes) continue;
          textBytes += text.size();
          if (key.isContents()) {
            doc.contents += text;
          } else {
            doc.texts.push_back({std::move(key), std::move(text)});
          }
        } else if (type == 'V') {
          ci::PropertyKey key = in.key();
          ci::PropertyValue value = in.value();
          if (!in.bad()) doc.values.push_back({std::move(key), std::move(value)});
        } else if (type == 'E') {
          uint64_t got = in.u64();
          doc.result = HRESULT(in.u32());
          doc.status = in.u8();
          in.str();
          hostEnds = in.u8() != 0;
          if (got == id && !in.bad()) {
            done = true;
          } else {
            host.kill();
            doc.status = ci::CatalogStore::kFailed;
            doc.result = E_UNEXPECTED;
            break;
          }
        }
      }
    } else {
      host.reap();
      doc.status = ci::CatalogStore::kFailed;
      doc.result = E_UNEXPECTED;
    }
    if (hostEnds) host.retire();
    if (stopping_ && !done) {
      catalog->dropJob(job);
      break;
    }
    catalog->deliver(job, std::move(doc));
  }
  (void)index;
}

}  // namespace ciservice
