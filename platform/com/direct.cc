// Direct connections: calls between two programs go over a socket between
// them, not through the bus daemon, speaking the same D-Bus messages
// through sd-bus. The server side accepts on a socket of its own in the
// runtime folder and reads every new connection on one thread, which hands
// each call to its object's apartment as the bus's own thread does; a
// connection whose calls go to one apartment is then read where they run:
// by the STA's own thread, or for the MTA by a thread of its own that runs
// them itself. The client side keeps one connection per thread and server process (an
// sd-bus object is single-threaded) and makes its call on the calling
// thread.
#include "platform/com/direct.h"

#include "platform/com/internal.h"
#include "platform/com/wire.h"
#include "platform/win/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace com::detail {

// ---------------------------------------------------------------- values
namespace {

HRESULT appendValue(sd_bus_message* m, GVariant* value);

HRESULT appendChildren(sd_bus_message* m, GVariant* container) {
  const gsize n = g_variant_n_children(container);
  for (gsize i = 0; i < n; ++i) {
    GVariant* child = g_variant_get_child_value(container, i);
    HRESULT hr = appendValue(m, child);
    g_variant_unref(child);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT appendValue(sd_bus_message* m, GVariant* value) {
  const char* type = g_variant_get_type_string(value);
  int r = 0;
  switch (type[0]) {
    case 'b': {
      int b = g_variant_get_boolean(value);
      r = sd_bus_message_append_basic(m, 'b', &b);
      break;
    }
    case 'y': {
      uint8_t v = g_variant_get_byte(value);
      r = sd_bus_message_append_basic(m, 'y', &v);
      break;
    }
    case 'n': {
      int16_t v = g_variant_get_int16(value);
      r = sd_bus_message_append_basic(m, 'n', &v);
      break;
    }
    case 'q': {
      uint16_t v = g_variant_get_uint16(value);
      r = sd_bus_message_append_basic(m, 'q', &v);
      break;
    }
    case 'i': {
      int32_t v = g_variant_get_int32(value);
      r = sd_bus_message_append_basic(m, 'i', &v);
      break;
    }
    case 'u': {
      uint32_t v = g_variant_get_uint32(value);
      r = sd_bus_message_append_basic(m, 'u', &v);
      break;
    }
    case 'x': {
      int64_t v = g_variant_get_int64(value);
      r = sd_bus_message_append_basic(m, 'x', &v);
      break;
    }
    case 't': {
      uint64_t v = g_variant_get_uint64(value);
      r = sd_bus_message_append_basic(m, 't', &v);
      break;
    }
    case 'd': {
      double v = g_variant_get_double(value);
      r = sd_bus_message_append_basic(m, 'd', &v);
      break;
    }
    case 's': {
      // A GVariant's text is valid UTF-8 with no zero byte already: copied
      // once, not checked again character by character.
      gsize length = 0;
      const char* text = g_variant_get_string(value, &length);
      char* space = nullptr;
      r = sd_bus_message_append_string_space(m, length, &space);
      if (r >= 0) memcpy(space, text, length);
      break;
    }
    case 'o':
    case 'g':
      r = sd_bus_message_append_basic(m, type[0], g_variant_get_string(value, nullptr));
      break;
    case 'v': {
      GVariant* inner = g_variant_get_variant(value);
      r = sd_bus_message_open_container(m, 'v', g_variant_get_type_string(inner));
      HRESULT hr = r < 0 ? S_OK : appendValue(m, inner);
      g_variant_unref(inner);
      if (FAILED(hr)) return hr;
      if (r >= 0) r = sd_bus_message_close_container(m);
      break;
    }
    case 'a':
      if (type[1] == 'y') {
        gsize size = 0;
        const void* data = g_variant_get_fixed_array(value, &size, 1);
        r = sd_bus_message_append_array(m, 'y', data, size);
        break;
      }
      r = sd_bus_message_open_container(m, 'a', type + 1);
      if (r >= 0) {
        if (HRESULT hr = appendChildren(m, value); FAILED(hr)) return hr;
        r = sd_bus_message_close_container(m);
      }
      break;
    case '(':
    case '{': {
      // The contents without the brackets.
      const std::string contents(type + 1, strlen(type) - 2);
      r = sd_bus_message_open_container(m, type[0] == '(' ? 'r' : 'e', contents.c_str());
      if (r >= 0) {
        if (HRESULT hr = appendChildren(m, value); FAILED(hr)) return hr;
        r = sd_bus_message_close_container(m);
      }
      break;
    }
    default:
      return E_INVALIDARG;
  }
  return r < 0 ? HRESULT(E_OUTOFMEMORY) : S_OK;
}

GVariant* readValue(sd_bus_message* m, char type, const char* contents, bool borrow);

// A value whose serialized form lies in the message's own buffer, which it
// keeps: a large text or byte array is neither copied nor checked again.
GVariant* inMessage(sd_bus_message* m, const GVariantType* type, const void* data, size_t size) {
  return g_variant_new_from_data(
      type, data, size, TRUE,
      [](gpointer held) { sd_bus_message_unref(static_cast<sd_bus_message*>(held)); },
      sd_bus_message_ref(m));
}

// The values up to the end of the current container (floating), or false
// with none kept. Gathered, then made into their container at once: a
// GVariantBuilder checks each value's type again as it is added.
struct Children {
  std::vector<GVariant*> values;
  ~Children() {
    for (GVariant* value : values) g_variant_unref(g_variant_ref_sink(value));
  }
  // The container of them (floating); none are kept here after.
  template <class Make>
  GVariant* take(Make make) {
    GVariant* container = make(values.data(), values.size());
    values.clear();
    return container;
  }
};

bool readChildren(sd_bus_message* m, Children* children, bool borrow) {
  for (;;) {
    char type = 0;
    const char* contents = nullptr;
    const int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r < 0) return false;
    if (r == 0) return true;
    GVariant* child = readValue(m, type, contents, borrow);
    if (!child) return false;
    children->values.push_back(child);
  }
}

// A container of type `type` (a, r or e) whose items' type is `contents`.
GVariant* readContainer(sd_bus_message* m, char type, const char* contents, bool borrow) {
  if (sd_bus_message_enter_container(m, type, contents) < 0) return nullptr;
  Children children;
  if (!readChildren(m, &children, borrow) || sd_bus_message_exit_container(m) < 0)
    return nullptr;
  if (type == 'a') {
    const GVariantType* item = G_VARIANT_TYPE(contents);
    return children.take([item](GVariant** values, gsize n) {
      return g_variant_new_array(item, values, n);
    });
  }
  if (type == 'e') {
    if (children.values.size() != 2) return nullptr;
    return children.take([](GVariant** values, gsize) {
      return g_variant_new_dict_entry(values[0], values[1]);
    });
  }
  return children.take([](GVariant** values, gsize n) { return g_variant_new_tuple(values, n); });
}

// A floating value, or null when the message does not hold one there.
// `borrow`: texts and byte arrays stay in the message, which they keep
// (for a message read, used and let go on the connection's own thread).
GVariant* readValue(sd_bus_message* m, char type, const char* contents, bool borrow) {
  union {
    int b;
    uint8_t y;
    int16_t n;
    uint16_t q;
    int32_t i;
    uint32_t u;
    int64_t x;
    uint64_t t;
    double d;
    const char* s;
  } v;
  switch (type) {
    case 'b':
      return sd_bus_message_read_basic(m, type, &v.b) < 0 ? nullptr : g_variant_new_boolean(v.b);
    case 'y':
      return sd_bus_message_read_basic(m, type, &v.y) < 0 ? nullptr : g_variant_new_byte(v.y);
    case 'n':
      return sd_bus_message_read_basic(m, type, &v.n) < 0 ? nullptr : g_variant_new_int16(v.n);
    case 'q':
      return sd_bus_message_read_basic(m, type, &v.q) < 0 ? nullptr : g_variant_new_uint16(v.q);
    case 'i':
      return sd_bus_message_read_basic(m, type, &v.i) < 0 ? nullptr : g_variant_new_int32(v.i);
    case 'u':
      return sd_bus_message_read_basic(m, type, &v.u) < 0 ? nullptr : g_variant_new_uint32(v.u);
    case 'x':
      return sd_bus_message_read_basic(m, type, &v.x) < 0 ? nullptr : g_variant_new_int64(v.x);
    case 't':
      return sd_bus_message_read_basic(m, type, &v.t) < 0 ? nullptr : g_variant_new_uint64(v.t);
    case 'd':
      return sd_bus_message_read_basic(m, type, &v.d) < 0 ? nullptr : g_variant_new_double(v.d);
    case 's':
      // sd-bus has checked the text (UTF-8, no zero byte) as GVariant wants
      // it; its serialized form is the text and its terminating zero.
      if (sd_bus_message_read_basic(m, type, &v.s) < 0) return nullptr;
      return borrow ? inMessage(m, G_VARIANT_TYPE_STRING, v.s, strlen(v.s) + 1)
                    : g_variant_new_string(v.s);
    case 'o':
      return sd_bus_message_read_basic(m, type, &v.s) < 0 ? nullptr
                                                          : g_variant_new_object_path(v.s);
    case 'g':
      return sd_bus_message_read_basic(m, type, &v.s) < 0 ? nullptr : g_variant_new_signature(v.s);
    case 'v': {
      if (sd_bus_message_enter_container(m, 'v', contents) < 0) return nullptr;
      char inner = 0;
      const char* innerContents = nullptr;
      if (sd_bus_message_peek_type(m, &inner, &innerContents) <= 0) return nullptr;
      GVariant* value = readValue(m, inner, innerContents, borrow);
      if (!value) return nullptr;
      if (sd_bus_message_exit_container(m) < 0) {
        g_variant_unref(g_variant_ref_sink(value));
        return nullptr;
      }
      return g_variant_new_variant(value);
    }
    case 'a':
      if (contents && strcmp(contents, "y") == 0) {
        const void* data = nullptr;
        size_t size = 0;
        if (sd_bus_message_read_array(m, 'y', &data, &size) < 0) return nullptr;
        return borrow ? inMessage(m, G_VARIANT_TYPE_BYTESTRING, size ? data : nullptr, size)
                      : g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, size, 1);
      }
      return readContainer(m, 'a', contents, borrow);
    case 'r':
    case 'e':
      return readContainer(m, type, contents, borrow);
    default:
      return nullptr;
  }
}

// The message's body as a tuple (owned), or null when it cannot be read.
GVariant* readBody(sd_bus_message* m, bool borrow) {
  Children children;
  if (!readChildren(m, &children, borrow)) return nullptr;
  return g_variant_ref_sink(children.take(
      [](GVariant** values, gsize n) { return g_variant_new_tuple(values, n); }));
}

HRESULT appendBody(sd_bus_message* m, GVariant* body) {
  return body ? appendChildren(m, body) : S_OK;
}

// The wire's (qv) values written straight into a message, and the bytes
// they take there (within a few per item), for the bus's bound. Without a
// message (a reply no one waits for) it only counts.
class MessageWriter final : public WireWriter {
 public:
  explicit MessageWriter(sd_bus_message* m) : m_(m) {}
  size_t size() const { return size_; }
  bool basic(VARTYPE vt, char type, const void* value) override {
    const char signature[] = {type, 0};
    return item(vt, signature, [&] { return sd_bus_message_append_basic(m_, type, value); });
  }
  bool text(VARTYPE vt, std::string&& text) override {
    size_ += text.size();
    // Checked already: copied once, not checked again character by
    // character.
    return item(vt, "s", [&] {
      char* space = nullptr;
      const int r = sd_bus_message_append_string_space(m_, text.size(), &space);
      if (r >= 0) memcpy(space, text.data(), text.size());
      return r;
    });
  }
  bool bytes(VARTYPE vt, const uint8_t* data, size_t size) override {
    size_ += size;
    return item(vt, "ay", [&] { return sd_bus_message_append_array(m_, 'y', data, size); });
  }
  bool object(VARTYPE vt, const char* owner, const char* path) override {
    size_ += strlen(owner) + strlen(path);
    return item(vt, "(so)", [&] {
      int r = sd_bus_message_open_container(m_, 'r', "so");
      if (r >= 0) r = sd_bus_message_append_basic(m_, 's', owner);
      if (r >= 0) r = sd_bus_message_append_basic(m_, 'o', path);
      if (r >= 0) r = sd_bus_message_close_container(m_);
      return r;
    });
  }
  bool openList() override {
    size_ += kPerItem;
    return !m_ || sd_bus_message_open_container(m_, 'a', "(qv)") >= 0;
  }
  bool closeList() override { return !m_ || sd_bus_message_close_container(m_) >= 0; }
  bool openArrayItem(VARTYPE vt) override {
    size_ += kPerItem;
    return !m_ || (openItem(vt, "a(qv)") && sd_bus_message_open_container(m_, 'a', "(qv)") >= 0);
  }
  bool closeArrayItem() override {
    return !m_ || (sd_bus_message_close_container(m_) >= 0 && closeItem());
  }

 private:
  // A (qv): its alignment, tag, signature and their padding.
  static constexpr size_t kPerItem = 16;
  template <class Append>
  bool item(VARTYPE vt, const char* signature, Append append) {
    size_ += kPerItem + strlen(signature);
    if (!m_) return true;
    return openItem(vt, signature) && append() >= 0 && closeItem();
  }
  bool openItem(VARTYPE vt, const char* signature) {
    const uint16_t tag = vt;
    return sd_bus_message_open_container(m_, 'r', "qv") >= 0 &&
           sd_bus_message_append_basic(m_, 'q', &tag) >= 0 &&
           sd_bus_message_open_container(m_, 'v', signature) >= 0;
  }
  bool closeItem() {
    return sd_bus_message_close_container(m_) >= 0 && sd_bus_message_close_container(m_) >= 0;
  }
  sd_bus_message* m_;
  size_t size_ = 0;
};

// The wire's (qv) values read straight from a message, at its read
// position: texts and byte arrays point into it.
class MessageReader final : public WireReader {
 public:
  explicit MessageReader(sd_bus_message* m) : m_(m) {}
  bool enter(VARTYPE* vt, const char** type) override {
    if (failed) return false;
    if (lists_ > 0 && sd_bus_message_at_end(m_, 0) > 0) return false;
    char kind = 0;
    uint16_t tag = 0;
    if (sd_bus_message_enter_container(m_, 'r', "qv") <= 0 ||
        sd_bus_message_read_basic(m_, 'q', &tag) <= 0 ||
        sd_bus_message_peek_type(m_, &kind, type) <= 0 || kind != 'v' || !*type ||
        sd_bus_message_enter_container(m_, 'v', *type) <= 0)
      return fail();
    *vt = tag;
    return true;
  }
  bool leave() override {
    return (sd_bus_message_exit_container(m_) >= 0 && sd_bus_message_exit_container(m_) >= 0) ||
           fail();
  }
  bool basic(char type, void* value) override {
    return sd_bus_message_read_basic(m_, type, value) > 0 || fail();
  }
  bool text(const char** text, size_t* size) override {
    if (sd_bus_message_read_basic(m_, 's', text) <= 0) return fail();
    *size = strlen(*text);
    return true;
  }
  bool bytes(const void** data, size_t* size) override {
    if (sd_bus_message_read_array(m_, 'y', data, size) < 0) return fail();
    if (!*size) *data = nullptr;
    return true;
  }
  bool object(const char** owner, const char** path) override {
    return (sd_bus_message_enter_container(m_, 'r', "so") > 0 &&
            sd_bus_message_read_basic(m_, 's', owner) > 0 &&
            sd_bus_message_read_basic(m_, 'o', path) > 0 &&
            sd_bus_message_exit_container(m_) >= 0) ||
           fail();
  }
  bool openList() override {
    if (sd_bus_message_enter_container(m_, 'a', "(qv)") < 0) return fail();
    ++lists_;
    return true;
  }
  bool closeList() override {
    if (sd_bus_message_exit_container(m_) < 0) return fail();
    --lists_;
    return true;
  }

 private:
  bool fail() {
    failed = true;
    return false;
  }
  sd_bus_message* m_;
  int lists_ = 0;
};

}  // namespace

// ---------------------------------------------------------------- server side
struct DirectPeer;

namespace {
// The peer connection this thread works on under its lock, if any.
thread_local const sd_bus* heldConnection = nullptr;

// The calls of the MTA that arrive on one connection run on a thread that
// is that connection's, in their order: what one client thread sends (its
// one-way events too) runs in the order it was sent, as in an STA. Once
// they have come a few times it reads the connection too and runs each
// call as it reads it: one wake-up per call, not two.
// While a call it runs waits for its own call out, it runs no other: the
// calls that arrive meanwhile (a call back in, or one the client's STA
// makes for a third program) run on the pool beside it, as calls of the
// MTA may, and never inside the waiting call, whose locks they could
// need. One-way calls (events) wait behind it: no one waits for them, and
// they keep their order.
// A call that waits for anything else (a lock, an event, a thread's end)
// may wait for what one of the connection's next calls brings: the reading
// thread watches each worker, and one that has waited inside one call for
// a while with calls behind it is let go (see DirectServer::lookAtWorkers).
struct Worker {
  Worker(DirectServer* server, const std::shared_ptr<DirectPeer>& peer);
  ~Worker() {
    g_source_destroy(source);
    g_source_unref(source);
    g_main_context_unref(context);
  }

  DirectServer* const server;
  // Its connection, and what it is for telling whether a call came on it.
  const std::weak_ptr<DirectPeer> peer;
  const DirectPeer* const owner;
  GMainContext* context = g_main_context_new();
  GSource* source = nullptr;
  std::atomic<bool> done{false};
  // Let go: its connection has another worker, which takes its calls.
  std::atomic<bool> retired{false};
  // Calls out its current call waits for (nested only through the pool).
  std::atomic<int> waiting{0};
  // Calls running on it, and how many have started: what its watcher sees.
  std::atomic<int> running{0};
  std::atomic<uint64_t> started{0};
  std::atomic<pid_t> thread{0};
  // The watcher's own: the call it saw running last, and for how many
  // rounds since.
  uint64_t seen = 0;
  int rounds = 0;
  std::mutex mutex;
  std::deque<Task> queue;
  // Before the connection's next messages: a call handed on runs before a
  // later one that this thread reads itself.
  static constexpr int kPriority = G_PRIORITY_HIGH;

  // A call handed on by the thread that read it; false when this worker
  // was let go (its connection's new one takes it).
  bool offer(Task& task, bool oneWay) {
    if (waiting.load() > 0 && !oneWay) {
      Apartment::mta()->post(std::move(task));
      return true;
    }
    bool first = false;
    {
      std::lock_guard<std::mutex> hold(mutex);
      if (retired) return false;
      first = queue.empty();
      queue.push_back(std::move(task));
    }
    if (first) g_main_context_wakeup(context);
    return true;
  }
  bool hasTasks() {
    std::lock_guard<std::mutex> hold(mutex);
    return !queue.empty();
  }
  void runOne() {
    Task task;
    {
      std::lock_guard<std::mutex> hold(mutex);
      if (queue.empty()) return;
      task = std::move(queue.front());
      queue.pop_front();
    }
    run(task);
  }
  // Runs `task` where the watcher sees it.
  void run(Task& task);
  // Lets go of this worker for `next`: its calls not yet run go there, in
  // their order, and it ends after the call it is in.
  void retire(Worker& next) {
    std::deque<Task> left;
    {
      std::lock_guard<std::mutex> hold(mutex);
      retired = true;
      left.swap(queue);
    }
    for (Task& task : left) next.offer(task, true);
    done = true;
    g_main_context_wakeup(context);
  }
};

// A call read on the worker's own thread runs there at once.
struct RunHere : MtaTaskTarget {
  explicit RunHere(Worker* worker) : worker(worker) {}
  void take(Task task) override { worker->run(task); }
  Worker* worker;
};

struct WorkerSource {
  GSource base;
  Worker* worker;
};

// Not while its current call waits: what was queued before runs after it.
gboolean workerPrepare(GSource* source, gint* timeout) {
  *timeout = -1;
  Worker* worker = reinterpret_cast<WorkerSource*>(source)->worker;
  return worker->waiting.load() == 0 && worker->hasTasks();
}
gboolean workerCheck(GSource* source) {
  Worker* worker = reinterpret_cast<WorkerSource*>(source)->worker;
  return worker->waiting.load() == 0 && worker->hasTasks();
}
gboolean workerDispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<WorkerSource*>(source)->worker->runOne();
  return G_SOURCE_CONTINUE;
}
GSourceFuncs workerFuncs = {&workerPrepare, &workerCheck, &workerDispatch, nullptr, nullptr,
                            nullptr};

Worker::Worker(DirectServer* server, const std::shared_ptr<DirectPeer>& peer)
    : server(server), peer(peer), owner(peer.get()) {
  source = g_source_new(&workerFuncs, sizeof(WorkerSource));
  reinterpret_cast<WorkerSource*>(source)->worker = this;
  // Never dispatched inside itself (see workerPrepare); recursive so that
  // no dispatch costs wake-up writes (see readOn).
  g_source_set_can_recurse(source, TRUE);
  g_source_set_priority(source, kPriority);
  g_source_attach(source, context);
}

// The worker this thread is, if any: its calls out wait on its context,
// where its connection goes on being read.
thread_local Worker* tWorker = nullptr;

gpointer runWorker(gpointer data) {
  std::unique_ptr<std::shared_ptr<Worker>> held(static_cast<std::shared_ptr<Worker>*>(data));
  Worker& worker = **held;
  tWorker = &worker;
  worker.thread = gettid();
  enterPoolThread();
  // Its context is not the thread's default, as on a thread of the pool: a
  // call that pumps its thread's messages would run the connection's next
  // calls inside it, and what a call starts there (a watch, a reply)
  // would end with the connection.
  // What was handed on before the connection ended still runs.
  while (!worker.done.load() || worker.hasTasks()) g_main_context_iteration(worker.context, TRUE);
  tWorker = nullptr;
  return nullptr;
}

// Whether thread `tid` of this process sleeps in the kernel (waits), rather
// than runs or waits for a processor.
bool sleeping(pid_t tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(tid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = 0;
  // "tid (name) state ...": the name may hold anything, the last ')' ends it.
  const char* end = strrchr(text, ')');
  return end && end[1] == ' ' && end[2] != 'R';
}
}  // namespace

// A connection a client made to this process. Its sd-bus object is used by
// the reading thread and by the apartments that answer: under `mutex`.
struct DirectPeer {
  std::mutex mutex;
  sd_bus* bus = nullptr;
  // What this connection's messages hold on to, kept after `bus` is let go
  // while answers to its calls are still under way.
  const sd_bus* connection = nullptr;
  pid_t pid = 0;
  std::string client;  // its unique bus name, once it said it
  // What reads the connection: one source on the reading thread or on its
  // worker, or one on each context of the STA it lives in. Under `mutex`.
  std::vector<GSource*> sources;
  std::vector<GMainContext*> contexts;
  std::shared_ptr<Apartment> home;
  // Made when its first call goes to the MTA, replaced when it is let go;
  // ends with the connection. Under `mutex`.
  std::shared_ptr<Worker> worker;
  bool onWorker = false;
  // The apartment its calls went to, which should read it, and how many
  // calls in a row went elsewhere than to the apartment reading it. Under
  // `mutex`, and only the thread reading it changes them.
  std::shared_ptr<Apartment> wantedHome;
  int callsElsewhere = 0;
  bool closed = false;

  // `mutex` held, and this thread known to hold it (for tests that watch
  // the calls into sd-bus).
  class Hold {
   public:
    explicit Hold(DirectPeer& peer) : hold_(peer.mutex), previous_(heldConnection) {
      heldConnection = peer.connection;
    }
    ~Hold() { heldConnection = previous_; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::lock_guard<std::mutex> hold_;
    const sd_bus* previous_;
  };

  // Answers `call` (when its caller waits) with what `make` builds, and
  // lets the call go. Every use of the connection's sd-bus object, whose
  // counts are not atomic, the messages' included, is under `mutex`.
  template <class Make>
  void answer(sd_bus_message* call, Make make) {
    bool wantsWrite = false;
    {
      Hold hold(*this);
      sd_bus_message* reply = nullptr;
      const bool made =
          !closed && sd_bus_message_get_expect_reply(call) > 0 && make(call, &reply);
      wantsWrite = sendLocked(call, made ? reply : nullptr, reply);
    }
    // What the socket did not take at once the reading thread (or the
    // apartment) writes when it polls again.
    if (wantsWrite) wakeReaders();
  }
  // Sends `reply` (newReply's; null for none) and lets it and `call` go.
  void sendReply(sd_bus_message* call, sd_bus_message* reply) {
    bool wantsWrite = false;
    {
      Hold hold(*this);
      wantsWrite = sendLocked(call, reply, reply);
    }
    if (wantsWrite) wakeReaders();
  }
  // Under `mutex`: sends `reply` when there is one, lets `made` (the reply
  // or what was begun of it) and `call` go; whether the socket is left to
  // write.
  bool sendLocked(sd_bus_message* call, sd_bus_message* reply, sd_bus_message* made) {
    bool wantsWrite = false;
    // A client gone while its call ran fails the write: the connection is
    // then closing, which sd-bus lets no one ask for its events.
    if (reply && !closed && sd_bus_send(bus, reply, nullptr) >= 0)
      wantsWrite = (sd_bus_get_events(bus) & POLLOUT) != 0;
    if (made) sd_bus_message_unref(made);
    sd_bus_message_unref(call);
    return wantsWrite;
  }
  // A reply to `call` for filling outside the lock, when its caller waits
  // and can be answered; null otherwise.
  sd_bus_message* newReply(sd_bus_message* call) {
    Hold hold(*this);
    sd_bus_message* reply = nullptr;
    if (closed || sd_bus_message_get_expect_reply(call) <= 0 ||
        sd_bus_message_new_method_return(call, &reply) < 0)
      return nullptr;
    return reply;
  }
  // Lets go of a reply newReply made that will not be sent.
  void dropReply(sd_bus_message* reply) {
    if (!reply) return;
    Hold hold(*this);
    sd_bus_message_unref(reply);
  }
  void wakeReaders() {
    std::vector<GMainContext*> waking;
    {
      Hold hold(*this);
      waking = contexts;
    }
    for (GMainContext* context : waking) g_main_context_wakeup(context);
  }
  // Whether `source` still reads it (another thread may have taken the
  // reading over meanwhile); under `mutex`.
  bool readBy(GSource* source) const {
    return std::find(sources.begin(), sources.end(), source) != sources.end();
  }
  // The sources that read it, taken out for destroying; under `mutex`.
  std::vector<GSource*> takeSources() {
    std::vector<GSource*> taken;
    taken.swap(sources);
    contexts.clear();
    home.reset();
    onWorker = false;
    return taken;
  }
};

struct DirectServer {
  Bus* bus = nullptr;
  std::string address;
  std::string path;
  int listener = -1;
  GMainContext* context = nullptr;
  // The source that waits for connections; null while listening pauses.
  GSource* listening = nullptr;
  // A descriptor kept free, so that a process out of descriptors can still
  // take a waiting connection off the queue to close it (see accept).
  int reserve = -1;
  // Connections open now, counted against connectionBound.
  std::atomic<size_t> connectionsOpen{0};
  std::chrono::steady_clock::time_point lastRefusalTold{};
  std::mutex peersMutex;
  std::map<std::string, int> connectionsOf;  // client -> open connections
  // The connections each STA reads.
  std::map<const Apartment*, std::vector<std::weak_ptr<DirectPeer>>> homed;
  // The connections' workers, and whether a timer on the reading thread
  // watches them (only while one of them runs a call).
  std::vector<std::weak_ptr<Worker>> workers;
  std::atomic<bool> watching{false};

  void accept();
  // Stops waiting for connections for a moment (on the reading thread),
  // when none can be taken off the queue now.
  void pauseListening();
  void listen();
  // Closes a connection just taken off the queue (-1: closed already), and
  // says why now and then.
  void refuse(int fd, const char* why);
  // The answer to a Hello: the client is `client` when the bus says so.
  void helloChecked(const std::shared_ptr<DirectPeer>& peer, GSource* reading,
                    const std::string& client, bool known);
  // Hands a call that `reading` (one of the connection's sources) read to
  // its apartment.
  void serve(const std::shared_ptr<DirectPeer>& peer, sd_bus_message* message, GSource* reading);
  void hangUp(const std::shared_ptr<DirectPeer>& peer);
  // Reads `peer` on `context` (the reading thread's or an apartment's);
  // under the peer's mutex.
  void readOn(const std::shared_ptr<DirectPeer>& peer, GMainContext* context);
  // Moves the reading of `peer` from `reading` to the apartment its calls
  // go to (an STA's thread, or its own worker for the MTA); false when that
  // STA has closed or another thread reads it now.
  bool moveHome(const std::shared_ptr<DirectPeer>& peer, GSource* reading);
  void leaveApartment(const Apartment* apartment);
  // The connection's worker, made and started at its first use.
  std::shared_ptr<Worker> workerOf(const std::shared_ptr<DirectPeer>& peer);
  // A new worker for `peer`; under peersMutex and the peer's mutex.
  std::shared_ptr<Worker> startWorker(const std::shared_ptr<DirectPeer>& peer);
  // Starts the timer that watches the workers, unless it runs.
  void watch();
  // One look at the workers: each that has waited inside one call since
  // the last look, with calls of its connection behind it, is let go. True
  // while the timer should go on.
  bool lookAtWorkers();
  void letGo(const std::shared_ptr<Worker>& worker, const std::shared_ptr<DirectPeer>& peer);
};

namespace {

struct PeerSource {
  GSource base;
  std::shared_ptr<DirectPeer>* peer;
  DirectServer* server;
  // Null while the connection is not read (its Hello is being checked).
  gpointer tag;
  GIOCondition events;
};

// Changing a source's events wakes its context: only when they change.
void pollFor(GSource* source, gpointer tag, GIOCondition* current, int busEvents) {
  const auto wanted = GIOCondition(G_IO_IN | (busEvents & POLLOUT ? G_IO_OUT : 0));
  if (wanted == *current) return;
  *current = wanted;
  g_source_modify_unix_fd(source, tag, wanted);
}

gboolean peerPrepare(GSource* source, gint* timeout) {
  auto* s = reinterpret_cast<PeerSource*>(source);
  *timeout = -1;
  if (!s->tag) return FALSE;
  DirectPeer& peer = **s->peer;
  DirectPeer::Hold hold(peer);
  if (peer.closed) return FALSE;
  // Closing (a write failed): processing it ends the connection.
  if (sd_bus_is_open(peer.bus) <= 0) return TRUE;
  const int events = sd_bus_get_events(peer.bus);
  if (events < 0) return TRUE;
  pollFor(source, s->tag, &s->events, events);
  // Messages read but not yet handed on: sd-bus asks for no reading then.
  return (events & POLLIN) == 0;
}

gboolean peerCheck(GSource* source) {
  auto* s = reinterpret_cast<PeerSource*>(source);
  return s->tag && g_source_query_unix_fd(source, s->tag) != 0;
}

int collect(sd_bus_message* message, void* data, sd_bus_error*) {
  static_cast<std::vector<sd_bus_message*>*>(data)->push_back(sd_bus_message_ref(message));
  return 1;
}

gboolean peerDispatch(GSource* source, GSourceFunc, gpointer) {
  auto* s = reinterpret_cast<PeerSource*>(source);
  std::shared_ptr<DirectPeer> peer = *s->peer;
  std::vector<sd_bus_message*> messages;
  bool lost = false;
  // One message at a time: the connection's worker runs a call as it reads
  // it, so that what comes after a call that waits stays where whoever
  // reads the connection next finds it; and a caller waits for one call's
  // answer, which a read until the socket is empty would put off by one
  // more read each time. What sd-bus read already makes the next
  // dispatch come at once (see peerPrepare).
  {
    DirectPeer::Hold hold(*peer);
    if (peer->closed) return G_SOURCE_REMOVE;
    // Handed on outside the lock: answering takes it.
    sd_bus_slot* slot = nullptr;
    sd_bus_add_filter(peer->bus, &slot, &collect, &messages);
    for (;;) {
      const int r = sd_bus_process(peer->bus, nullptr);
      if (r < 0) lost = true;
      if (r <= 0 || !messages.empty()) break;
    }
    sd_bus_slot_unref(slot);
    if (sd_bus_is_open(peer->bus) <= 0) lost = true;
  }
  for (sd_bus_message* message : messages) s->server->serve(peer, message, source);
  {
    // An apartment may be answering one of them meanwhile.
    DirectPeer::Hold hold(*peer);
    for (sd_bus_message* message : messages) sd_bus_message_unref(message);
  }
  if (lost) {
    s->server->hangUp(peer);
    return G_SOURCE_REMOVE;
  }
  // The reading thread hands the connection to the apartment that its calls
  // go to: that thread then reads them itself, one wake-up per call instead
  // of two. What sd-bus read already it finds queued.
  if (s->server->moveHome(peer, source)) return G_SOURCE_REMOVE;
  return G_SOURCE_CONTINUE;
}

void peerFinalize(GSource* source) { delete reinterpret_cast<PeerSource*>(source)->peer; }

GSourceFuncs peerFuncs = {&peerPrepare, &peerCheck, &peerDispatch, &peerFinalize, nullptr,
                          nullptr};

gpointer runReader(gpointer data) {
  auto* context = static_cast<GMainContext*>(data);
  g_main_context_push_thread_default(context);
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  g_main_loop_run(loop);
  return nullptr;
}

// Binds `listener` in `folder`: "com-<pid>", or the next free name when a
// live process of another pid namespace holds it. A file of that name that
// nothing answers on is what a dead process left: replaced.
bool bindSocket(int listener, const std::string& folder, std::string* bound, std::string* why) {
  const std::string base = folder + "/com-" + std::to_string(getpid());
  for (int n = 0; n < 16; ++n) {
    const std::string path = n == 0 ? base : base + "." + std::to_string(n);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
      *why = "the runtime folder's path is too long for a socket: " + path;
      return false;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    auto* a = reinterpret_cast<sockaddr*>(&address);
    if (bind(listener, a, sizeof address) == 0) {
      *bound = path;
      return true;
    }
    if (errno != EADDRINUSE) {
      *why = "bind " + path + ": " + strerror(errno);
      return false;
    }
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live = probe >= 0 && connect(probe, a, sizeof address) == 0;
    if (probe >= 0) close(probe);
    if (live) continue;
    unlink(path.c_str());
    if (bind(listener, a, sizeof address) == 0) {
      *bound = path;
      return true;
    }
  }
  *why = "no free socket name in " + folder;
  return false;
}

// Sockets that processes killed before they could remove them left in
// `folder`: a name whose process is gone and on which nothing answers.
void removeStaleSockets(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    if (strncmp(entry->d_name, "com-", 4) != 0) continue;
    char* end = nullptr;
    const long pid = strtol(entry->d_name + 4, &end, 10);
    if (end == entry->d_name + 4 || (*end && *end != '.') || pid <= 0) continue;
    if (kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
    const std::string path = folder + "/" + entry->d_name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) continue;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) continue;
    if (connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno == ECONNREFUSED)
      unlink(path.c_str());
    close(probe);
  }
  closedir(dir);
}

gboolean onListener(gint, GIOCondition, gpointer server) {
  static_cast<DirectServer*>(server)->accept();
  return G_SOURCE_CONTINUE;
}

}  // namespace

DirectServer* startDirectServer(Bus* bus, std::string* why) {
  // A large call or answer allocates and frees its message and its text on
  // every call. With the allocator's defaults each such buffer grows the
  // heap and the free gives it back at once: a page fault per page and a
  // flush of every processor's address cache that runs a thread of the
  // process, which cost ten times the call's own work. Buffers up to a
  // message of some megabytes stay in the heap, and a few megabytes of
  // free heap are kept for the next call.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  const std::string folder = folders::runtime();
  if (folder.empty()) {
    *why = "no private runtime folder";
    return nullptr;
  }
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) {
    *why = std::string("socket: ") + strerror(errno);
    return nullptr;
  }
  removeStaleSockets(folder);
  std::string path;
  if (!bindSocket(listener, folder, &path, why) || listen(listener, 128) != 0) {
    if (why->empty()) *why = "listen: " + std::string(strerror(errno));
    close(listener);
    return nullptr;
  }
  auto* server = new DirectServer;
  server->bus = bus;
  server->listener = listener;
  server->path = path;
  server->address = "unix:path=" + path;
  server->context = g_main_context_new();
  server->reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  server->listen();
  g_thread_unref(g_thread_new("com-direct", &runReader, server->context));
  return server;
}

const std::string& directAddress(const DirectServer* server) { return server->address; }

void directApartmentClosing(DirectServer* server, const Apartment* apartment) {
  if (server) server->leaveApartment(apartment);
}

void stopDirectServer(DirectServer* server) {
  if (!server || server->path.empty()) return;
  unlink(server->path.c_str());
  server->path.clear();
}

namespace {

// A connection that has not said who it is by then is closed: until it has,
// it holds a descriptor and a place for nothing.
constexpr guint kHelloSeconds = 5;

// How many connections one process takes at once. Each holds a descriptor,
// and one more for its worker once it calls the free-threaded apartment; a
// quarter of what the process may open leaves the rest to its own work
// (files, stores, its calls out). Read at each connection: the limit can
// change under a running process.
size_t connectionBound() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 16;
  return std::max<size_t>(size_t(limit.rlim_cur) / 4, 8);
}

struct HelloWait {
  DirectServer* server;
  std::weak_ptr<DirectPeer> peer;
};

gboolean onHelloLate(gpointer data) {
  auto* wait = static_cast<HelloWait*>(data);
  std::shared_ptr<DirectPeer> peer = wait->peer.lock();
  // Only the reading thread names the client, and this runs there.
  if (peer && peer->client.empty()) wait->server->hangUp(peer);
  return G_SOURCE_REMOVE;
}

struct HelloCheck {
  DirectServer* server;
  std::weak_ptr<DirectPeer> peer;
  GSource* reading;
  std::string client;
};

void onHelloChecked(GObject* connection, GAsyncResult* result, gpointer data) {
  std::unique_ptr<HelloCheck> check(static_cast<HelloCheck*>(data));
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, nullptr);
  guint32 pid = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
  }
  if (std::shared_ptr<DirectPeer> peer = check->peer.lock())
    check->server->helloChecked(peer, check->reading, check->client, reply && pid != 0 &&
                                                                        pid_t(pid) == peer->pid);
  g_source_unref(check->reading);
}

gboolean onListenAgain(gpointer server) {
  static_cast<DirectServer*>(server)->listen();
  return G_SOURCE_REMOVE;
}

}  // namespace

void DirectServer::listen() {
  if (reserve < 0) reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  listening = g_unix_fd_source_new(listener, G_IO_IN);
  g_source_set_callback(listening, G_SOURCE_FUNC(&onListener), this, nullptr);
  g_source_attach(listening, context);
}

void DirectServer::pauseListening() {
  if (!listening) return;
  g_source_destroy(listening);
  g_source_unref(listening);
  listening = nullptr;
  GSource* again = g_timeout_source_new(250);
  g_source_set_callback(again, &onListenAgain, this, nullptr);
  g_source_attach(again, context);
  g_source_unref(again);
}

void DirectServer::refuse(int fd, const char* why) {
  if (fd >= 0) close(fd);
  const auto now = std::chrono::steady_clock::now();
  if (now - lastRefusalTold < std::chrono::minutes(1)) return;
  lastRefusalTold = now;
  syslog(LOG_WARNING, "%s: a connection is refused: %s (%zu open)", path.c_str(), why,
         connectionsOpen.load());
}

void DirectServer::accept() {
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
      // Out of descriptors, the connection would stay on the queue and the
      // socket ready for ever: the kept one takes it off to be closed.
      if (reserve < 0) {
        pauseListening();
        return;
      }
      close(reserve);
      reserve = -1;
      fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      const int error = errno;
      if (fd >= 0) close(fd);
      // Taken again before anything else may take the place.
      reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        if (error != EAGAIN) pauseListening();
        return;
      }
      refuse(-1, "no descriptor is left");
      continue;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // The folder is the user's alone; a peer of another user is refused
    // all the same.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.uid != getuid()) {
      close(fd);
      continue;
    }
    if (connectionsOpen.load() >= connectionBound()) {
      refuse(fd, "as many connections are open as this process takes");
      continue;
    }
    auto peer = std::make_shared<DirectPeer>();
    peer->pid = credentials.pid;
    sd_id128_t id{};
    for (auto& byte : id.bytes) byte = uint8_t(g_random_int());
    if (sd_bus_new(&peer->bus) < 0 || sd_bus_set_fd(peer->bus, fd, fd) < 0 ||
        sd_bus_set_server(peer->bus, 1, id) < 0 || sd_bus_start(peer->bus) < 0) {
      if (peer->bus) sd_bus_unref(peer->bus);
      close(fd);
      continue;
    }
    peer->connection = peer->bus;
    ++connectionsOpen;
    {
      DirectPeer::Hold hold(*peer);
      readOn(peer, context);
    }
    GSource* late = g_timeout_source_new_seconds(kHelloSeconds);
    g_source_set_callback(late, &onHelloLate, new HelloWait{this, peer},
                          [](gpointer wait) { delete static_cast<HelloWait*>(wait); });
    g_source_attach(late, context);
    g_source_unref(late);
  }
}

void DirectServer::helloChecked(const std::shared_ptr<DirectPeer>& peer, GSource* reading,
                                const std::string& client, bool known) {
  if (!known) {
    hangUp(peer);
    return;
  }
  {
    DirectPeer::Hold hold(*peer);
    if (peer->closed || g_source_is_destroyed(reading)) return;
    peer->client = client;
    // Read again: what came after the Hello waits in the socket or in
    // what sd-bus read already.
    auto* s = reinterpret_cast<PeerSource*>(reading);
    s->tag = g_source_add_unix_fd(reading, sd_bus_get_fd(peer->bus), G_IO_IN);
    s->events = G_IO_IN;
  }
  std::lock_guard<std::mutex> hold(peersMutex);
  ++connectionsOf[client];
}

void DirectServer::readOn(const std::shared_ptr<DirectPeer>& peer, GMainContext* on) {
  GSource* source = g_source_new(&peerFuncs, sizeof(PeerSource));
  auto* s = reinterpret_cast<PeerSource*>(source);
  s->peer = new std::shared_ptr<DirectPeer>(peer);
  s->server = this;
  s->tag = g_source_add_unix_fd(source, sd_bus_get_fd(peer->bus), G_IO_IN);
  s->events = G_IO_IN;
  // A worker reads its connection while the call it runs waits for its own
  // call out. A source that cannot recurse also has its descriptor taken
  // out of the poll and put back around each dispatch, which writes to the
  // context's wake-up twice and reads it once more.
  g_source_set_can_recurse(source, TRUE);
  peer->sources.push_back(source);
  peer->contexts.push_back(on);
  g_source_attach(source, on);
}

bool DirectServer::moveHome(const std::shared_ptr<DirectPeer>& peer, GSource* source) {
  {
    DirectPeer::Hold hold(*peer);
    if (!peer->wantedHome) return false;
  }
  // Under peersMutex: an apartment that closes after this finds the
  // connection among its own, and one that closed before is seen closed.
  std::lock_guard<std::mutex> holdPeers(peersMutex);
  std::shared_ptr<Apartment> apartment;
  std::vector<GSource*> reading;
  bool sta = false;
  {
    DirectPeer::Hold hold(*peer);
    if (peer->closed || !peer->readBy(source)) return false;
    apartment = std::move(peer->wantedHome);
    if (!apartment) return false;
    sta = apartment->kind() == Apartment::Kind::STA;
    if (sta && !apartment->isOpen()) return false;
    reading = peer->takeSources();
    if (sta) {
      // Both of the apartment's contexts: its thread's message loop, and
      // the one it iterates alone while it waits for its own calls.
      readOn(peer, apartment->comContext());
      readOn(peer, apartment->loopContext());
      peer->home = apartment;
    } else if (peer->worker) {
      readOn(peer, peer->worker->context);
      peer->onWorker = true;
    } else {
      readOn(peer, context);
    }
  }
  // The source dispatching now is removed by its answer; the STA's other
  // one, when an STA read the connection, is on this same thread.
  for (GSource* source : reading) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  if (sta) homed[apartment.get()].push_back(peer);
  return true;
}

void DirectServer::leaveApartment(const Apartment* apartment) {
  std::vector<std::weak_ptr<DirectPeer>> peers;
  {
    std::lock_guard<std::mutex> holdPeers(peersMutex);
    auto it = homed.find(apartment);
    if (it == homed.end()) return;
    peers = std::move(it->second);
    homed.erase(it);
  }
  for (const std::weak_ptr<DirectPeer>& weak : peers) {
    std::shared_ptr<DirectPeer> peer = weak.lock();
    if (!peer) continue;
    std::vector<GSource*> reading;
    {
      DirectPeer::Hold hold(*peer);
      if (peer->closed || peer->home.get() != apartment) continue;
      reading = peer->takeSources();
      readOn(peer, context);
    }
    for (GSource* source : reading) {
      g_source_destroy(source);
      g_source_unref(source);
    }
  }
}

namespace {

// A call read by another thread goes to the connection's worker, made then.
struct HandOn : MtaTaskTarget {
  HandOn(DirectServer* server, const std::shared_ptr<DirectPeer>& peer, bool oneWay)
      : server(server), peer(peer), oneWay(oneWay) {}
  void take(Task task) override {
    // A worker let go meanwhile refuses it: its connection has a new one.
    while (!server->workerOf(peer)->offer(task, oneWay)) {
    }
  }
  DirectServer* server;
  const std::shared_ptr<DirectPeer>& peer;
  const bool oneWay;
};

// How long a call may wait inside a worker (for anything but its own call
// out) before the calls behind it go to another; and how many times that
// long it may run without waiting.
constexpr guint kWaitingMs = 100;
constexpr int kRunningRounds = 20;

gboolean onWatch(gpointer server) {
  return static_cast<DirectServer*>(server)->lookAtWorkers() ? G_SOURCE_CONTINUE
                                                             : G_SOURCE_REMOVE;
}

}  // namespace

void DirectServer::serve(const std::shared_ptr<DirectPeer>& peer, sd_bus_message* message,
                         GSource* reading) {
  uint8_t type = 0;
  if (sd_bus_message_get_type(message, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return;
  const char* iface = sd_bus_message_get_interface(message);
  const char* member = sd_bus_message_get_member(message);
  const char* path = sd_bus_message_get_path(message);
  if (peer->client.empty()) {
    // The first message names the client's connection on the bus, by which
    // its references are counted: believed when the bus says that name is
    // the process at the other end of this socket. Asked without waiting,
    // so that this thread goes on reading its other connections; the
    // connection is not read meanwhile.
    const char* name = nullptr;
    auto* s = reinterpret_cast<PeerSource*>(reading);
    if (g_strcmp0(iface, kDirectInterface) != 0 || g_strcmp0(member, "Hello") != 0 ||
        sd_bus_message_read_basic(message, 's', &name) <= 0 || !name || name[0] != ':' ||
        !s->tag) {
      hangUp(peer);
      return;
    }
    {
      DirectPeer::Hold hold(*peer);
      g_source_remove_unix_fd(reading, s->tag);
      s->tag = nullptr;
    }
    g_dbus_connection_call(bus->connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                           g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &onHelloChecked,
                           new HelloCheck{this, peer, g_source_ref(reading), name});
    return;
  }
  auto* invocation = new Invocation;
  invocation->peer = peer;
  bool here = false;
  bool oneWay = false;
  {
    // An apartment may be answering, and letting go of, another call of
    // this connection meanwhile.
    DirectPeer::Hold hold(*peer);
    invocation->call = sd_bus_message_ref(message);
    oneWay = sd_bus_message_get_expect_reply(message) <= 0;
    here = tWorker && tWorker->owner == peer.get() && !tWorker->retired.load() &&
           tWorker->waiting.load() == 0;
  }
  std::shared_ptr<Apartment> servedIn;
  invocation->postedTo = &servedIn;
  const char* signature = sd_bus_message_get_signature(message, 1);
  // An Invoke's arguments are read where it runs, straight into its
  // values. Others are copied: the call is answered, and its arguments let
  // go, on another thread.
  const bool invoke = g_strcmp0(iface, kDispatchInterface) == 0 && g_strcmp0(member, "Invoke") == 0;
  GVariant* params = invoke ? nullptr : readBody(message, false);
  {
    // A call of the MTA runs on the connection's worker: at once when this
    // is it and free, else handed on to it (or to the pool beside it).
    RunHere runHere{tWorker};
    HandOn handOn{this, peer, oneWay};
    PostMtaTaskTo target(here ? static_cast<MtaTaskTarget*>(&runHere) : &handOn);
    // A call into the STA whose thread reads this connection runs here.
    RunInThisSta staHere;
    if (!iface || !path || !member || (!params && !invoke) ||
        !bus->serve(peer->client, path, iface, member, signature ? signature : "", params,
                    invocation)) {
      returnDirectError(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                        std::string("No such method: ") + (member ? member : ""));
    }
  }
  if (params) g_variant_unref(params);
  if (!servedIn) return;
  DirectPeer::Hold hold(*peer);
  // Let go while the call ran: another thread reads the connection now.
  if (!peer->readBy(reading)) return;
  // A connection that no apartment reads yet goes to the first one its
  // calls go to; one that an apartment reads, only once a few calls in a
  // row have gone to another (a client that calls into both moves it
  // seldom).
  const bool there = servedIn->kind() == Apartment::Kind::STA ? peer->home == servedIn
                                                               : peer->onWorker;
  if (there) {
    peer->callsElsewhere = 0;
    return;
  }
  constexpr int kCallsBeforeMoving = 3;
  if ((!peer->home && !peer->onWorker) || ++peer->callsElsewhere >= kCallsBeforeMoving) {
    peer->callsElsewhere = 0;
    peer->wantedHome = std::move(servedIn);
  }
}

std::shared_ptr<Worker> DirectServer::workerOf(const std::shared_ptr<DirectPeer>& peer) {
  {
    DirectPeer::Hold hold(*peer);
    if (peer->worker) return peer->worker;
  }
  std::lock_guard<std::mutex> holdPeers(peersMutex);
  DirectPeer::Hold hold(*peer);
  if (!peer->worker) peer->worker = startWorker(peer);
  return peer->worker;
}

std::shared_ptr<Worker> DirectServer::startWorker(const std::shared_ptr<DirectPeer>& peer) {
  auto worker = std::make_shared<Worker>(this, peer);
  // A connection already ended: it runs what it is handed, then ends.
  if (peer->closed) worker->done = true;
  g_thread_unref(g_thread_new("com-worker", &runWorker, new std::shared_ptr<Worker>(worker)));
  workers.push_back(worker);
  return worker;
}

void Worker::run(Task& task) {
  ++started;
  ++running;
  // Only while some worker runs a call: an idle server has no timer.
  if (!server->watching.load()) server->watch();
  task();
  --running;
}

void DirectServer::watch() {
  if (watching.exchange(true)) return;
  GSource* timer = g_timeout_source_new(kWaitingMs);
  g_source_set_callback(timer, &onWatch, this, nullptr);
  g_source_attach(timer, context);
  g_source_unref(timer);
}

bool DirectServer::lookAtWorkers() {
  // Cleared first: a worker that starts a call after its look below finds
  // no timer and starts one.
  watching = false;
  bool busy = false;
  std::lock_guard<std::mutex> holdPeers(peersMutex);
  std::vector<std::pair<std::shared_ptr<Worker>, std::shared_ptr<DirectPeer>>> stuck;
  for (auto it = workers.begin(); it != workers.end();) {
    std::shared_ptr<Worker> worker = it->lock();
    if (!worker || worker->retired) {
      it = workers.erase(it);
      continue;
    }
    ++it;
    const uint64_t started = worker->started;
    if (worker->running == 0) continue;
    busy = true;
    // A call that waits for its own call out goes on reading (and handing
    // on) its connection.
    if (started != worker->seen || worker->waiting > 0) {
      worker->seen = started;
      worker->rounds = 0;
      continue;
    }
    // A thread that runs, or waits only for a processor, goes on by
    // itself; one that sleeps in the kernel may wait for the next call.
    if (++worker->rounds < kRunningRounds && !sleeping(worker->thread)) continue;
    std::shared_ptr<DirectPeer> peer = worker->peer.lock();
    if (!peer) continue;
    bool behind = worker->hasTasks();
    if (!behind) {
      DirectPeer::Hold hold(*peer);
      if (!peer->closed && peer->onWorker && peer->worker == worker) {
        // Read and not yet handed on, or not yet read.
        const int events = sd_bus_get_events(peer->bus);
        pollfd ready{sd_bus_get_fd(peer->bus), POLLIN, 0};
        behind = (events >= 0 && !(events & POLLIN)) || poll(&ready, 1, 0) > 0;
      }
    }
    if (behind) stuck.emplace_back(std::move(worker), std::move(peer));
  }
  for (auto& [worker, peer] : stuck) letGo(worker, peer);
  if (!busy) return false;
  // Another timer started meanwhile: this one ends.
  return !watching.exchange(true);
}

void DirectServer::letGo(const std::shared_ptr<Worker>& worker,
                         const std::shared_ptr<DirectPeer>& peer) {
  std::shared_ptr<Worker> next;
  std::vector<GSource*> reading;
  {
    DirectPeer::Hold hold(*peer);
    if (peer->closed || peer->worker != worker) return;
    // Still in the call it was seen waiting in, and not in a call out: it
    // holds no call it read and has not yet handed on, which the thread
    // that reads the connection from now on would overtake (or, the
    // connection ending meanwhile, hand to a worker that has ended).
    if (worker->running == 0 || worker->started != worker->seen || worker->waiting > 0) return;
    next = startWorker(peer);
    peer->worker = next;
    // This thread reads it from now on, until its calls move it again.
    if (peer->onWorker) {
      reading = peer->takeSources();
      readOn(peer, context);
    }
    peer->wantedHome.reset();
    peer->callsElsewhere = 0;
    // Under the lock: a call read meanwhile by the worker let go is seen
    // to be for the new one.
    worker->retire(*next);
  }
  for (GSource* source : reading) {
    g_source_destroy(source);
    g_source_unref(source);
  }
}

void DirectServer::hangUp(const std::shared_ptr<DirectPeer>& peer) {
  std::vector<GSource*> reading;
  {
    DirectPeer::Hold hold(*peer);
    if (peer->closed) return;
    peer->closed = true;
    --connectionsOpen;
    if (peer->client.empty()) {
      // Nothing was said on it, and a flush would wait for the end of a
      // greeting that may never come.
      sd_bus_close(peer->bus);
      sd_bus_unref(peer->bus);
    } else {
      sd_bus_flush_close_unref(peer->bus);
    }
    peer->bus = nullptr;
    reading = peer->takeSources();
    if (peer->worker) {
      peer->worker->done = true;
      g_main_context_wakeup(peer->worker->context);
    }
  }
  for (GSource* source : reading) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  if (peer->client.empty()) return;
  bool last = false;
  {
    std::lock_guard<std::mutex> hold(peersMutex);
    last = --connectionsOf[peer->client] == 0;
    if (last) connectionsOf.erase(peer->client);
  }
  // The client's last connection closed: it ended, or it goes on without
  // calling us. The bus knows which.
  if (last) bus->checkClient(peer->client);
}

bool directConnectionHeld(const sd_bus* connection) {
  return connection && heldConnection == connection;
}

bool directWantsReply(const Invocation* invocation) {
  return sd_bus_message_get_expect_reply(invocation->call) > 0;
}

void returnDirect(Invocation* invocation, GVariant* body) {
  if (body) g_variant_ref_sink(body);
  invocation->peer->answer(invocation->call, [body](sd_bus_message* call, sd_bus_message** reply) {
    return sd_bus_message_new_method_return(call, reply) >= 0 &&
           SUCCEEDED(appendBody(*reply, body));
  });
  if (body) g_variant_unref(body);
  delete invocation;
}

HRESULT readDirectInvoke(Bus& bus, Invocation* invocation, const std::string& client,
                         const char** member, uint32_t* flags, std::vector<VARIANT>* args,
                         bool* unreadable) {
  *unreadable = false;
  MessageReader reader(invocation->call);
  HRESULT hr = RPC_S_CALL_FAILED;
  if (sd_bus_message_read_basic(invocation->call, 's', member) > 0 &&
      sd_bus_message_read_basic(invocation->call, 'u', flags) > 0)
    hr = decodeArgs(bus, reader, client, args);
  else
    reader.failed = true;
  *unreadable = reader.failed;
  return hr;
}

HRESULT returnDirectInvoke(Bus& bus, Invocation* invocation, VARIANT&& result,
                           std::vector<VARIANT>&& byref, MarshalContext& ctx) {
  // Filled outside the connection's lock: the values' objects are exported
  // meanwhile, under locks of their own. Written alike when no one waits
  // for it, so that what they export is the same.
  sd_bus_message* reply = invocation->peer->newReply(invocation->call);
  MessageWriter writer(reply);
  HRESULT hr = encodeVariant(bus, std::move(result), ctx, writer);
  if (SUCCEEDED(hr)) hr = encodeArgs(bus, std::move(byref), ctx, writer);
  // The same bound as on the bus: a client may call either way.
  if (SUCCEEDED(hr) && writer.size() > kMaxMessageBytes)
    hr = ComReportError(E_OUTOFMEMORY, tooLarge("The reply is", writer.size()));
  if (FAILED(hr)) {
    invocation->peer->dropReply(reply);
    return hr;
  }
  invocation->peer->sendReply(invocation->call, reply);
  delete invocation;
  return S_OK;
}

void returnDirectError(Invocation* invocation, const char* name, const std::string& text) {
  invocation->peer->answer(invocation->call, [&](sd_bus_message* call, sd_bus_message** reply) {
    const sd_bus_error error = SD_BUS_ERROR_MAKE_CONST(name, text.c_str());
    return sd_bus_message_new_method_error(call, reply, &error) >= 0;
  });
  delete invocation;
}

// ---------------------------------------------------------------- client side
// A connection of a thread to one server process.
struct DirectConnection {
  sd_bus* bus = nullptr;
  // Read on the apartment's COM context while its thread waits for a reply;
  // the thread may leave its apartment and enter another.
  GSource* source = nullptr;
  GMainContext* sourceContext = nullptr;
  bool lost = false;
  // A reply came in the current dispatch.
  bool replied = false;
  void detach() {
    if (!source) return;
    g_source_destroy(source);
    g_source_unref(source);
    g_main_context_unref(sourceContext);
    source = nullptr;
    sourceContext = nullptr;
  }
  ~DirectConnection() {
    detach();
    if (bus) sd_bus_flush_close_unref(bus);
  }
  void attach(GMainContext* context);
};

namespace {

struct ConnectionSource {
  GSource base;
  DirectConnection* connection;
  gpointer tag;
  GIOCondition events;
};

gboolean connectionPrepare(GSource* source, gint* timeout) {
  auto* s = reinterpret_cast<ConnectionSource*>(source);
  *timeout = -1;
  if (s->connection->lost) return FALSE;
  if (sd_bus_is_open(s->connection->bus) <= 0) return TRUE;
  const int events = sd_bus_get_events(s->connection->bus);
  if (events < 0) return TRUE;
  pollFor(source, s->tag, &s->events, events);
  return (events & POLLIN) == 0;
}

gboolean connectionCheck(GSource* source) {
  auto* s = reinterpret_cast<ConnectionSource*>(source);
  return !s->connection->lost && g_source_query_unix_fd(source, s->tag) != 0;
}

gboolean connectionDispatch(GSource* source, GSourceFunc, gpointer) {
  auto* s = reinterpret_cast<ConnectionSource*>(source);
  // Until a reply has come: a waiting caller goes on at once, and reading
  // on until the socket is empty would cost one more read each time. What
  // came after the reply is read at the next dispatch.
  s->connection->replied = false;
  while (!s->connection->replied) {
    const int r = sd_bus_process(s->connection->bus, nullptr);
    if (r < 0) {
      s->connection->lost = true;
      // A closed socket polls ready for good: the context's other waits
      // would spin on it.
      g_source_remove_unix_fd(source, s->tag);
      return G_SOURCE_REMOVE;
    }
    if (r == 0) break;
  }
  return G_SOURCE_CONTINUE;
}

GSourceFuncs connectionFuncs = {&connectionPrepare, &connectionCheck, &connectionDispatch,
                                nullptr, nullptr, nullptr};

}  // namespace

void DirectConnection::attach(GMainContext* context) {
  if (sourceContext == context) return;
  detach();
  source = g_source_new(&connectionFuncs, sizeof(ConnectionSource));
  auto* s = reinterpret_cast<ConnectionSource*>(source);
  s->connection = this;
  s->tag = g_source_add_unix_fd(source, sd_bus_get_fd(bus), G_IO_IN);
  s->events = G_IO_IN;
  // Never dispatched inside itself (it only reads); recursive all the same,
  // so that no dispatch costs two wake-up writes and a read (see readOn).
  g_source_set_can_recurse(source, TRUE);
  // A reply that has come goes to its caller before what came with it on
  // the thread's other connections, which waits for the thread's next
  // turn (as what comes a moment after the reply does). Among that is the
  // release a server sends just after its answer, of an object it was
  // passed: read before the next call, it ends the object's place here, so
  // that each call passes the object under a new path and the server asks
  // once more which interfaces it has; read after, the path stays.
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_attach(source, context);
  sourceContext = g_main_context_ref(context);
}

namespace {

// This thread's connections. Kept in its COM state, not in a thread_local:
// the main thread's are gone before the exit handlers and static
// destructors, which still release the proxies they hold.
std::map<std::string, std::shared_ptr<DirectConnection>>& connections() {
  return threadState().connections;
}

// The servers' sockets, each asked once of its bus connection. Never
// destroyed, for the same reason.
struct Addresses {
  std::mutex mutex;
  std::map<std::string, std::string> byOwner;
};
Addresses& addresses() {
  static Addresses* addresses = new Addresses;
  return *addresses;
}

HRESULT addressOf(Bus& bus, const std::string& owner, std::string* address) {
  Addresses& known = addresses();
  {
    std::lock_guard<std::mutex> hold(known.mutex);
    auto it = known.byOwner.find(owner);
    if (it != known.byOwner.end()) {
      *address = it->second;
      return S_OK;
    }
  }
  GVariant* reply = nullptr;
  HRESULT hr = bus.call(owner, "/", kDirectInterface, "Address", nullptr, &reply, nullptr,
                        nullptr, false);
  if (FAILED(hr)) return hr;
  const char* text = nullptr;
  g_variant_get(reply, "(&s)", &text);
  *address = text;
  g_variant_unref(reply);
  std::lock_guard<std::mutex> hold(known.mutex);
  known.byOwner[owner] = *address;
  return S_OK;
}

HRESULT unavailable(Bus& bus, const std::string& owner) {
  connections().erase(owner);
  bus.ownerVanished(owner);
  return ComReportError(RPC_S_SERVER_UNAVAILABLE, hresultMessage(RPC_S_SERVER_UNAVAILABLE));
}

HRESULT connectionTo(Bus& bus, const std::string& owner,
                     std::shared_ptr<DirectConnection>* out) {
  auto it = connections().find(owner);
  if (it != connections().end() && !it->second->lost) {
    *out = it->second;
    return S_OK;
  }
  std::string address;
  HRESULT hr = addressOf(bus, owner, &address);
  if (FAILED(hr)) return hr;
  auto connection = std::make_shared<DirectConnection>();
  int r = sd_bus_new(&connection->bus);
  if (r >= 0) r = sd_bus_set_address(connection->bus, address.c_str());
  if (r >= 0) r = sd_bus_start(connection->bus);
  sd_bus_message* hello = nullptr;
  if (r >= 0)
    r = sd_bus_message_new_method_call(connection->bus, &hello, nullptr, "/", kDirectInterface,
                                       "Hello");
  if (r >= 0) r = sd_bus_message_append_basic(hello, 's', bus.uniqueName().c_str());
  if (r >= 0) r = sd_bus_message_set_expect_reply(hello, 0);
  if (r >= 0) r = sd_bus_send(connection->bus, hello, nullptr);
  if (hello) sd_bus_message_unref(hello);
  if (r < 0) return unavailable(bus, owner);
  *out = connection;
  connections()[owner] = std::move(connection);
  return S_OK;
}

struct Pending {
  DirectConnection* connection = nullptr;
  sd_bus_message* reply = nullptr;
  bool done = false;
};

int onReply(sd_bus_message* message, void* data, sd_bus_error*) {
  auto* pending = static_cast<Pending*>(data);
  pending->reply = sd_bus_message_ref(message);
  pending->done = true;
  pending->connection->replied = true;
  return 1;
}

// A call that failed with the error `name`: the server's HRESULT, or the
// connection's end (sd-bus answers the calls in flight with NoReply then).
HRESULT failure(Bus& bus, const std::string& owner, const DirectConnection& connection,
                const std::string& name, const std::string& text) {
  if (name.empty() || name == "org.freedesktop.DBus.Error.NoReply" ||
      sd_bus_is_open(connection.bus) <= 0)
    return unavailable(bus, owner);
  HRESULT hr = E_FAIL;
  std::string description;
  if (name == kErrorName && parseErrorText(text, &hr, &description)) {
    ComSetErrorInfo(description);
    return hr;
  }
  ComSetErrorInfo(text);
  if (name == "org.freedesktop.DBus.Error.InvalidArgs") return E_INVALIDARG;
  if (name == "org.freedesktop.DBus.Error.NoMemory") return E_OUTOFMEMORY;
  return RPC_E_DISCONNECTED;
}

}  // namespace

namespace {

using MessagePtr = std::unique_ptr<sd_bus_message, sd_bus_message* (*)(sd_bus_message*)>;

// A call to `owner` over this thread's connection to it, its body written
// by `fill`; its answer, unless it is one-way, in *answer.
template <class Fill>
HRESULT exchange(Bus& bus, const std::string& owner, const std::string& path, const char* iface,
                 const char* method, Fill fill, bool oneWay, MessagePtr* answer) {
  // Held: a call made while this one waits may end the connection.
  std::shared_ptr<DirectConnection> connection;
  HRESULT hr = connectionTo(bus, owner, &connection);
  if (FAILED(hr)) return hr;
  sd_bus_message* made = nullptr;
  if (sd_bus_message_new_method_call(connection->bus, &made, nullptr, path.c_str(), iface,
                                     method) < 0)
    return unavailable(bus, owner);
  MessagePtr message(made, &sd_bus_message_unref);
  hr = fill(message.get());
  if (FAILED(hr)) return hr;
  if (oneWay) {
    sd_bus_message_set_expect_reply(message.get(), 0);
    int r = sd_bus_send(connection->bus, message.get(), nullptr);
    // Written before the thread goes on: a thread that waits elsewhere next
    // would hold back an event or a Release.
    if (r >= 0) r = sd_bus_flush(connection->bus);
    return r < 0 ? unavailable(bus, owner) : S_OK;
  }
  sd_bus_message* reply = nullptr;
  std::shared_ptr<Apartment> sta = threadState().apartment;
  GMainContext* serving = sta && sta->isCurrent() ? sta->comContext()
                          : tWorker                ? tWorker->context
                                                   : nullptr;
  // Counted before the call goes out: a call back in that it causes finds
  // the worker busy.
  struct Waiting {
    explicit Waiting(Worker* worker) : worker(worker) {
      if (worker) ++worker->waiting;
    }
    ~Waiting() {
      if (worker) --worker->waiting;
    }
    Worker* worker;
  } waiting(tWorker);
  if (serving) {
    // An apartment serves calls into it while it waits (calls back); a
    // worker goes on reading its connection.
    connection->attach(serving);
    Pending pending;
    pending.connection = connection.get();
    sd_bus_slot* slot = nullptr;
    if (sd_bus_call_async(connection->bus, &slot, message.get(), &onReply, &pending,
                          UINT64_MAX) < 0)
      return unavailable(bus, owner);
    while (!pending.done && !connection->lost) g_main_context_iteration(serving, TRUE);
    sd_bus_slot_unref(slot);
    if (!pending.done) return unavailable(bus, owner);
    reply = pending.reply;
  } else {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call(connection->bus, message.get(), UINT64_MAX, &error, &reply);
    if (r < 0) {
      const std::string name = error.name ? error.name : "";
      const std::string text = error.message ? error.message : "";
      sd_bus_error_free(&error);
      return failure(bus, owner, *connection, name, text);
    }
  }
  answer->reset(reply);
  if (const sd_bus_error* error = sd_bus_message_get_error(reply))
    return failure(bus, owner, *connection, error->name ? error->name : "",
                   error->message ? error->message : "");
  return S_OK;
}

}  // namespace

HRESULT directCall(Bus& bus, const std::string& owner, const std::string& path,
                   const char* iface, const char* method, GVariant* params, GVariant** reply,
                   bool oneWay) {
  if (reply) *reply = nullptr;
  if (params) g_variant_ref_sink(params);
  std::unique_ptr<GVariant, void (*)(GVariant*)> heldParams(params, [](GVariant* v) {
    if (v) g_variant_unref(v);
  });
  auto fill = [params](sd_bus_message* message) -> HRESULT {
    if (FAILED(appendBody(message, params)))
      return ComReportError(E_INVALIDARG, "The call's arguments cannot be sent");
    return S_OK;
  };
  MessagePtr answer(nullptr, &sd_bus_message_unref);
  HRESULT hr = exchange(bus, owner, path, iface, method, fill, oneWay, &answer);
  if (FAILED(hr) || !reply || oneWay) return hr;
  *reply = readBody(answer.get(), true);
  if (!*reply) return ComReportError(RPC_S_CALL_FAILED, "The reply cannot be read");
  return S_OK;
}

HRESULT directInvoke(Bus& bus, const std::string& owner, const std::string& path,
                     const char* member, WORD flags, std::vector<VARIANT>& args,
                     MarshalContext& ctx, bool oneWay, VARIANT* result,
                     std::vector<VARIANT>* byref) {
  auto fill = [&](sd_bus_message* message) -> HRESULT {
    const uint32_t wireFlags = flags;
    if (sd_bus_message_append_basic(message, 's', member) < 0 ||
        sd_bus_message_append_basic(message, 'u', &wireFlags) < 0)
      return ComReportError(E_INVALIDARG, "The call's arguments cannot be sent");
    MessageWriter writer(message);
    HRESULT hr = encodeArgs(bus, args, ctx, writer);
    if (FAILED(hr)) return hr;
    // Within the bus's own bound, so that a call is refused alike either way.
    if (writer.size() > kMaxMessageBytes)
      return ComReportError(E_OUTOFMEMORY, tooLarge("The call's arguments are", writer.size()));
    return S_OK;
  };
  MessagePtr answer(nullptr, &sd_bus_message_unref);
  HRESULT hr = exchange(bus, owner, path, kDispatchInterface, "Invoke", fill, oneWay, &answer);
  if (FAILED(hr) || oneWay) return hr;
  const char* signature = sd_bus_message_get_signature(answer.get(), 1);
  if (!signature || strcmp(signature, "(qv)a(qv)") != 0)
    return ComReportError(RPC_S_CALL_FAILED, "The reply cannot be read");
  MessageReader reader(answer.get());
  VARIANT decoded;
  std::vector<VARIANT> outs;
  hr = decodeVariant(bus, reader, owner, &decoded);
  if (SUCCEEDED(hr)) hr = decodeArgs(bus, reader, owner, &outs);
  if (reader.failed) return ComReportError(RPC_S_CALL_FAILED, "The reply cannot be read");
  if (FAILED(hr)) return hr;
  if (result) *result = std::move(decoded);
  if (byref) *byref = std::move(outs);
  return S_OK;
}

}  // namespace com::detail
