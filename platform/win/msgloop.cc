// Thread message queues on GLib main contexts.
#include "platform/win/msgloop.h"

#include "platform/win/callcontext.h"
#include "platform/win/kernel_detail.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <deque>
#include <map>
#include <thread>

using namespace win_detail;

namespace {

// Waits on futex words in a thread of its own and reports through an
// eventfd, so that MsgWaitForMultipleObjects can poll kernel objects
// together with the GLib context's file descriptors.
class FutexWatcher {
 public:
  FutexWatcher() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~FutexWatcher() { close(fd_); }
  int fd() const { return fd_; }

  // The detached thread keeps its own shared_ptr, so the object and its descriptor outlive the
  // queue's reference until run() returns.
  static void startThread(const std::shared_ptr<FutexWatcher>& w) {
    std::thread([w] { w->run(); }).detach();
  }

  // Hands the words and the values they are expected to hold to the watcher thread. The cancel
  // word goes last with its present value, so that disarm() can end the wait by changing it even
  // when no object does. Each arm() must be followed by a disarm() before the next one.
  void arm(const std::vector<std::atomic<uint32_t>*>& words, const std::vector<uint32_t>& values) {
    std::lock_guard lock(m_);
    words_ = words;
    values_ = values;
    words_.push_back(&cancel_);
    values_.push_back(cancel_.load());
    armed_ = true;
    cv_.notify_all();
  }

  // Ends the watch and waits until the watcher no longer reads the words.
  void disarm() {
    cancel_.fetch_add(1);
    futexWakeAll(cancel_);
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !armed_; });
    uint64_t v;
    // Takes back the signal of the round that just ended; left in place, it would end the next
    // poll at once. The descriptor is non-blocking.
    [[maybe_unused]] ssize_t n = read(fd_, &v, sizeof v);
  }

  void quit() {
    std::lock_guard lock(m_);
    quit_ = true;
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return armed_ || quit_; });
      if (quit_) return;
      // The copies let the wait run without the lock.
      auto words = words_;
      auto values = values_;
      lock.unlock();
      futexWaitMany(words, values, nullptr);
      const uint64_t one = 1;
      // Written before armed_ is cleared: once disarm() sees the round over, the signal is already
      // there to be drained.
      [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
      lock.lock();
      armed_ = false;
      cv_.notify_all();
    }
  }

  int fd_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::atomic<uint32_t>*> words_;
  std::vector<uint32_t> values_;
  std::atomic<uint32_t> cancel_{0};
  bool armed_ = false;
  bool quit_ = false;
};

// One timer of a queue. GLib holds its address as callback data, so it lives behind a unique_ptr
// and does not move when the vector grows. `pending` is a flag and not a count: three expiries
// before the thread looks give one WM_TIMER.
struct ThreadTimer {
  HWND hwnd;
  UINT_PTR id;
  TIMERPROC proc;
  GSource* source;
  bool pending = false;
};

struct MessageQueue {
  DWORD threadId = 0;
  GMainContext* context = nullptr;
  bool pushed = false;
  int postFd = -1;            // readable while posted messages may wait
  GSource* postSource = nullptr;

  std::mutex m;               // guards `posted`
  std::deque<MSG> posted;
  // Raised after each push. A waiter reads it before it looks at the queue and then waits for it
  // to differ, so a post in between ends the wait at once.
  std::atomic<uint32_t> postWord{0};
  std::atomic<int> waiters{0};  // the owner waiting for posts (GetMessageW, MsgWait...)

  // Owner thread only.
  bool quit = false;
  int quitCode = 0;
  std::vector<std::unique_ptr<ThreadTimer>> timers;
  UINT_PTR nextTimerId = 1;
  std::function<void(const MSG&)> handler;
  std::shared_ptr<FutexWatcher> watcher;

  // On the owner thread as it ends; a poster may still hold the queue.
  void shutdown();
  ~MessageQueue();
};

struct Registry {
  std::mutex m;
  std::map<DWORD, std::shared_ptr<MessageQueue>> queues;
};

Registry& registry() {
  // Never destroyed, so that threads that end or post while the process's static objects go away
  // still find it.
  static auto* r = new Registry;
  return *r;
}

// The source that wakes the context when a message is posted. It is never
// ready (a plain poll record, not a unix-fd source, which GLib would count
// as ready whenever its descriptor is): its check only drains the eventfd, so an iteration returns after
// the wake (and GetMessageW looks at the queue) without the source counting
// as input or keeping a foreign loop busy.
struct PostSource {
  GSource base;
  GPollFD poll;
};

gboolean postPrepare(GSource*, gint* timeout) {
  *timeout = -1;
  return FALSE;
}

gboolean postCheck(GSource* s) {
  auto* p = reinterpret_cast<PostSource*>(s);
  if (p->poll.revents & G_IO_IN) {
    uint64_t v;
    [[maybe_unused]] ssize_t n = read(p->poll.fd, &v, sizeof v);
  }
  return FALSE;
}

gboolean postDispatch(GSource*, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }

GSourceFuncs gPostSourceFuncs = {postPrepare, postCheck, postDispatch, nullptr, nullptr, nullptr};

// Runs on the thread that iterates the context. It only marks the timer, which take() later turns
// into a message; the source stays attached and fires again after the next interval.
gboolean timerFired(gpointer data) {
  static_cast<ThreadTimer*>(data)->pending = true;
  return G_SOURCE_CONTINUE;
}

void MessageQueue::shutdown() {
  for (auto& t : timers) {
    g_source_destroy(t->source);
    g_source_unref(t->source);
  }
  // Only after the sources are destroyed, as their callbacks point at these timers.
  timers.clear();
  if (postSource) {
    g_source_destroy(postSource);
    g_source_unref(postSource);
    postSource = nullptr;
  }
  if (watcher) watcher->quit();
  watcher.reset();
  handler = nullptr;
  // Only a context that currentQueue() made and pushed is popped; one that was already the
  // thread's default, or GLib's global one, is left as it was.
  if (pushed) g_main_context_pop_thread_default(context);
  pushed = false;
}

MessageQueue::~MessageQueue() {
  // Closed here and not in shutdown(), because a poster that took its reference before the queue
  // left the registry may still write to the descriptor.
  if (postFd >= 0) close(postFd);
  if (context) g_main_context_unref(context);
}

// Ends the queue with its thread.
struct QueueHolder {
  std::shared_ptr<MessageQueue> queue;
  ~QueueHolder() {
    if (!queue) return;
    {
      auto& r = registry();
      std::lock_guard lock(r.m);
      // Unregistering comes first, so that no new poster can find the queue while shutdown() takes
      // it apart.
      r.queues.erase(queue->threadId);
    }
    queue->shutdown();
    queue.reset();
  }
};
thread_local QueueHolder tQueue;

MessageQueue& currentQueue() {
  // The thread's kernel record first, so that it outlives the queue at exit.
  const DWORD id = GetCurrentThreadId();
  if (!tQueue.queue) {
    auto q = std::make_shared<MessageQueue>();
    q->threadId = id;
    const bool mainThread = syscall(SYS_gettid) == getpid();
    // An existing thread-default context is kept, so that sources others attached to it run while
    // this thread waits. Failing that, the main thread takes the global context, and any other
    // thread gets a new one.
    if (GMainContext* current = g_main_context_get_thread_default()) {
      q->context = g_main_context_ref(current);
    } else if (mainThread) {
      q->context = g_main_context_ref(g_main_context_default());
    } else {
      q->context = g_main_context_new();
      g_main_context_push_thread_default(q->context);
      q->pushed = true;
    }
    q->postFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    q->postSource = g_source_new(&gPostSourceFuncs, sizeof(PostSource));
    auto* ps = reinterpret_cast<PostSource*>(q->postSource);
    ps->poll = GPollFD{q->postFd, G_IO_IN, 0};
    g_source_add_poll(q->postSource, &ps->poll);
    g_source_attach(q->postSource, q->context);
    tQueue.queue = q;
    auto& r = registry();
    std::lock_guard lock(r.m);
    // Registered last: from here on other threads may post, and they need the finished postFd.
    r.queues[id] = q;
  }
  return *tQueue.queue;
}

// Counts the calling thread as waiting for posts from before it last
// looks at its queue until it stops waiting.
class Waiting {
 public:
  explicit Waiting(MessageQueue& q) : q_(q) { q_.waiters.fetch_add(1); }
  ~Waiting() { q_.waiters.fetch_sub(1); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  MessageQueue& q_;
};

HWND const kThreadMessagesOnly = reinterpret_cast<HWND>(intptr_t(-1));

// WM_QUIT passes whatever the window and range. Otherwise a null hwnd accepts every message, and
// the range includes both ends: with min and max both WM_TIMER, only WM_TIMER passes.
bool passes(const MSG& m, HWND hwnd, UINT filterMin, UINT filterMax) {
  if (m.message == WM_QUIT) return true;
  if (hwnd == kThreadMessagesOnly ? m.hwnd != nullptr : hwnd && m.hwnd != hwnd) return false;
  if ((filterMin || filterMax) && (m.message < filterMin || m.message > filterMax)) return false;
  return true;
}

// Looks for the next message in retrieval order, on the owner thread only. The lock covers just
// the posted messages, since the quit flag and the timers belong to the owner. Without `remove`
// nothing changes, and the same message is found again.
bool take(MessageQueue& q, MSG* out, HWND hwnd, UINT filterMin, UINT filterMax, bool remove) {
  {
    std::lock_guard lock(q.m);
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
      if (!passes(*it, hwnd, filterMin, filterMax)) continue;
      *out = *it;
      if (remove) q.posted.erase(it);
      return true;
    }
  }
  if (q.quit) {
    *out = MSG{nullptr, WM_QUIT, WPARAM(q.quitCode), 0, GetTickCount()};
    if (remove) q.quit = false;
    return true;
  }
  for (auto& t : q.timers) {
    if (!t->pending) continue;
    // The timer's procedure travels in lParam, where DispatchMessageW picks it up.
    MSG m{t->hwnd, WM_TIMER, t->id, reinterpret_cast<LPARAM>(t->proc), GetTickCount()};
    if (!passes(m, hwnd, filterMin, filterMax)) continue;
    *out = m;
    if (remove) t->pending = false;
    return true;
  }
  return false;
}

constexpr DWORD kPostedBits = QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
// What remains for GLib sources: 0x4FF less the posted and timer bits (0x118) is 0x4E7.
constexpr DWORD kOtherInputBits = QS_ALLINPUT & ~(kPostedBits | QS_TIMER);

bool inputQueued(MessageQueue& q, DWORD mask) {
  if (mask & kPostedBits) {
    std::lock_guard lock(q.m);
    // A pending quit counts as a posted message, as it is retrieved through the same calls.
    if (!q.posted.empty() || q.quit) return true;
  }
  if (mask & QS_TIMER)
    for (auto& t : q.timers)
      if (t->pending) return true;
  return false;
}

std::atomic<LRESULT (*)(const MSG&)> gWindowDispatcher{nullptr};

bool postToThread(DWORD threadId, const MSG& msg) {
  std::shared_ptr<MessageQueue> q;
  {
    auto& r = registry();
    std::lock_guard lock(r.m);
    auto it = r.queues.find(threadId);
    // The reference is copied out under the registry lock, so the queue stays alive after the lock
    // is released even if its thread ends meanwhile.
    if (it != r.queues.end()) q = it->second;
  }
  if (!q) return false;
  {
    std::lock_guard lock(q->m);
    q->posted.push_back(msg);
  }
  // The order matters: push, raise the word, then read `waiters`. The waiting side raises
  // `waiters` before it looks at the queue, so either this thread sees the waiter or the waiter
  // sees the message.
  q->postWord.fetch_add(1);
  // Only a thread that waits for its messages needs waking; one that does
  // not yet wait looks at its queue before it does.
  if (q->waiters.load() == 0) return true;
  // The owner may sleep in either of two ways: on the futex word in MsgWaitForMultipleObjectsEx,
  // or in a GLib poll that watches postFd. Both are woken.
  futexWakeAll(q->postWord);
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(q->postFd, &one, sizeof one);
  return true;
}

}  // namespace

namespace msgloop_detail {

bool postWindowMessage(DWORD threadId, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return postToThread(threadId, MSG{hwnd, message, wParam, lParam, GetTickCount()});
}

void setWindowDispatcher(LRESULT (*dispatch)(const MSG& msg)) { gWindowDispatcher = dispatch; }

void forgetWindow(HWND hwnd) {
  auto& q = currentQueue();
  for (auto it = q.timers.begin(); it != q.timers.end();) {
    if ((*it)->hwnd != hwnd) {
      ++it;
      continue;
    }
    // The source goes before its timer, which the callback points at. This reaches only the timers
    // and messages of the calling thread, so it has to run on the window's own thread.
    g_source_destroy((*it)->source);
    g_source_unref((*it)->source);
    it = q.timers.erase(it);
  }
  std::lock_guard lock(q.m);
  std::erase_if(q.posted, [&](const MSG& m) { return m.hwnd == hwnd; });
}

}  // namespace msgloop_detail

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!postToThread(threadId, MSG{nullptr, message, wParam, lParam, GetTickCount()})) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  return TRUE;
}

void PostQuitMessage(int exitCode) {
  auto& q = currentQueue();
  // No wake is needed: the caller owns the queue and finds the flag at its next look. A second
  // call before WM_QUIT is taken replaces the exit code.
  q.quit = true;
  q.quitCode = exitCode;
}

BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  auto& q = currentQueue();
  // Must come before the first take(): a message posted after that look then finds a waiter and
  // wakes the poll.
  const Waiting waiting(q);
  while (!take(q, msg, hwnd, filterMin, filterMax, true)) g_main_context_iteration(q.context, TRUE);
  return msg->message != WM_QUIT;
}

BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto& q = currentQueue();
  // One iteration that does not block lets due timers mark themselves and runs GLib sources that
  // are ready. Callbacks may therefore run in here even when nothing is removed or returned.
  g_main_context_iteration(q.context, FALSE);
  return take(q, msg, hwnd, filterMin, filterMax, removeFlags & PM_REMOVE) ? TRUE : FALSE;
}

LRESULT DispatchMessageW(const MSG* msg) {
  if (!msg) return 0;
  if (msg->message == WM_TIMER && msg->lParam) {
    reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, UINT_PTR(msg->wParam),
                                             GetTickCount());
    return 0;
  }
  if (msg->hwnd) {
    auto dispatch = gWindowDispatcher.load();
    // Without a window layer the message is dropped and the result is 0.
    return dispatch ? dispatch(*msg) : 0;
  }
  auto& q = currentQueue();
  if (q.handler) {
    auto handler = q.handler;  // it may replace itself
    handler(*msg);
  }
  return 0;
}

void SetThreadMessageHandler(std::function<void(const MSG&)> handler) {
  currentQueue().handler = std::move(handler);
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT ms, TIMERPROC proc) {
  auto& q = currentQueue();
  ThreadTimer* timer = nullptr;
  // A null window with id 0 never matches, so it always makes a new timer.
  for (auto& t : q.timers)
    if (t->hwnd == hwnd && t->id == id && (hwnd || id)) timer = t.get();
  if (!timer) {
    if (!hwnd) {
      // A new thread timer gets an id of its own.
      auto used = [&](UINT_PTR candidate) {
        return std::any_of(q.timers.begin(), q.timers.end(),
                           [&](auto& t) { return !t->hwnd && t->id == candidate; });
      };
      do {
        // An id asked for with a null window but not in use is not kept: SetTimer(nullptr, 7, ...)
        // without a timer 7 gets the next number of the counter. The counter skips 0, which means
        // failure, and after it wraps round used() passes over ids still taken.
        id = q.nextTimerId++;
        if (q.nextTimerId == 0) q.nextTimerId = 1;
      } while (used(id));
    } else if (id == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    q.timers.push_back(std::make_unique<ThreadTimer>(ThreadTimer{hwnd, id, proc, nullptr}));
    timer = q.timers.back().get();
  } else {
    g_source_destroy(timer->source);
    g_source_unref(timer->source);
    // An expiry of the old interval that was not yet taken is dropped with it.
    timer->pending = false;
  }
  timer->proc = proc;
  // The interval is at least 10 ms: 3 becomes 10, 250 stays. The reference from g_source_new is
  // kept in the timer, beside the context's own, which is why ending a timer takes both a destroy
  // and an unref.
  timer->source = g_timeout_source_new(std::max<UINT>(ms, 10));
  g_source_set_callback(timer->source, timerFired, timer, nullptr);
  g_source_attach(timer->source, q.context);
  return timer->id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  auto& q = currentQueue();
  auto it = std::find_if(q.timers.begin(), q.timers.end(),
                         [&](auto& t) { return t->hwnd == hwnd && t->id == id; });
  if (it == q.timers.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  g_source_destroy((*it)->source);
  g_source_unref((*it)->source);
  // An expiry that was marked but not yet taken goes with the timer; a WM_TIMER already retrieved
  // can still be dispatched.
  q.timers.erase(it);
  return TRUE;
}

GMainContext* GetThreadMainContext() { return currentQueue().context; }

namespace {
thread_local GMainContext* tCallContext = nullptr;
}  // namespace

void SetThreadCallContext(GMainContext* context) { tCallContext = context; }
GMainContext* GetThreadCallContext() { return tCallContext; }

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms,
                                DWORD wakeMask) {
  return MsgWaitForMultipleObjectsEx(count, handles, ms, wakeMask, waitAll ? MWMO_WAITALL : 0);
}

// Each pass looks at everything that can end the wait, in the order APCs, objects, queued
// messages, GLib sources, time-out, and then sleeps until something may have changed. A wake
// proves nothing by itself, so the loop starts again from the top. Without the context it sleeps
// on futex words alone; with it, it polls GLib's descriptors while the watcher covers the words.
// Inside the loop, every return but the one with tryNow's own result calls passOnWakes() first.
DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD ms, DWORD wakeMask,
                                  DWORD flags) {
  auto& q = currentQueue();
  WaitSet set(count, handles, flags & MWMO_WAITALL);
  if (!set.ok()) return WAIT_FAILED;
  const bool alertable = flags & MWMO_ALERTABLE;
  std::shared_ptr<ThreadObject> self = alertable ? currentThread() : nullptr;
  std::optional<Waiting> waiting;
  // Without a posted bit in the mask this thread is not counted, and posters do not wake it.
  if (wakeMask & kPostedBits) waiting.emplace(q);
  struct timespec deadline{};
  // Fixed once, so that repeated wakes do not lengthen the wait: with 500 ms given and a wake
  // after 200, the next pass has 300 left.
  if (ms != INFINITE) deadline = deadlineAfter(ms);
  // The value just past the objects: with two handles, 0 and 1 are objects and 2 is input.
  const DWORD input = WAIT_OBJECT_0 + count;

  // GLib sources count as input only for the masks that ask for them, and
  // only while this thread can own the context.
  const bool useContext = (wakeMask & (kOtherInputBits | QS_TIMER)) &&
                          g_main_context_acquire(q.context);
  // Gives the context back on each way out; the pointer is null when it was not acquired.
  struct ContextRelease {
    GMainContext* c;
    ~ContextRelease() {
      if (c) g_main_context_release(c);
    }
  } release{useContext ? q.context : nullptr};

  std::vector<GPollFD> fds;
  std::vector<std::atomic<uint32_t>*> words;
  std::vector<uint32_t> values;
  for (;;) {
    // Both words are read before the APCs and the queue are looked at. Read later, a wake that
    // fell between the look and the read would go unnoticed.
    const uint32_t wake = self ? self->wakeWord.load() : 0;
    const uint32_t posts = q.postWord.load();
    if (self && self->runApcs()) {
      set.passOnWakes();
      return WAIT_IO_COMPLETION;
    }
    set.snapshot();
    const DWORD r = set.tryNow();
    if (r != WAIT_TIMEOUT) return r;
    if (inputQueued(q, wakeMask)) {
      set.passOnWakes();
      return input;
    }
    gint priority = 0, glibTimeout = -1, nfds = 0;
    if (useContext && g_main_context_prepare(q.context, &priority)) {
      set.passOnWakes();
      return input;
    }
    const DWORD left = ms == INFINITE ? INFINITE : msUntil(deadline);
    if (left == 0) {
      set.passOnWakes();
      return WAIT_TIMEOUT;
    }

    words = set.words();
    values = set.values();
    if (self) {
      words.push_back(&self->wakeWord);
      values.push_back(wake);
    }
    if (!useContext) {
      words.push_back(&q.postWord);
      values.push_back(posts);
      futexWaitMany(words, values, ms == INFINITE ? nullptr : &deadline);
      continue;
    }

    // Poll the context's descriptors with the objects' watcher beside them.
    fds.resize(std::max<size_t>(fds.size(), 8));
    for (;;) {
      // One slot is held back for the watcher. With 8 slots GLib is offered 7; if it needs 10, the
      // array grows to 18 and the query is repeated.
      nfds = g_main_context_query(q.context, priority, &glibTimeout, fds.data(), gint(fds.size()) - 1);
      if (size_t(nfds) < fds.size()) break;
      fds.resize(size_t(nfds) + 8);
    }
    // Posted messages were looked at above; the mask may not want them.
    for (gint i = 0; i < nfds; ++i)
      if (fds[size_t(i)].fd == q.postFd && !(wakeMask & kPostedBits)) fds[size_t(i)].events = 0;
    bool watching = !words.empty();
    if (watching) {
      if (!q.watcher) {
        // Made at the first wait that needs it and kept for later ones, so the thread is started
        // once per queue.
        q.watcher = std::make_shared<FutexWatcher>();
        FutexWatcher::startThread(q.watcher);
      }
      q.watcher->arm(words, values);
      fds[size_t(nfds)] = GPollFD{q.watcher->fd(), G_IO_IN, 0};
    }
    int timeout = left == INFINITE ? -1 : int(std::min<DWORD>(left, INT32_MAX));
    // The shorter limit wins, -1 meaning none: 500 ms left and a GLib time-out of 120 give 120.
    if (glibTimeout >= 0 && (timeout < 0 || glibTimeout < timeout)) timeout = glibTimeout;
    g_poll(fds.data(), guint(nfds + (watching ? 1 : 0)), timeout);
    // Must come before anything that returns: the words belong to the wait's objects, which the
    // watcher may not read once the caller goes on.
    if (watching) q.watcher->disarm();
    // A source that is ready now (descriptor, time-out) is input; a wake of
    // the context alone is not.
    const bool otherInput = g_main_context_check(q.context, priority, fds.data(), nfds);
    // The sources are only reported, not dispatched; they run when the caller next iterates the
    // context, for example through PeekMessageW.
    if (otherInput) {
      set.passOnWakes();
      return input;
    }
  }
}
