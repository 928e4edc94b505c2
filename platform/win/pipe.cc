// Named pipes on AF_UNIX SOCK_SEQPACKET sockets.
//
// A server process owns a pipe name through a lock file beside the socket
// and listens on the socket; a thread per name (the listener) accepts
// clients, checks their user and hands each to a listening instance. The
// first message of a connection is the client's hello and the listener's
// answer, so that a client learns at once whether an instance took it:
//   client 'C' (connect) -> 'W' (an instance has you) or 'B' (busy)
//   client 'P' (probe)   -> 'T' + default time-out (uint32 LE), then 'A'
//                           once an instance listens; the probe then ends.
// Overlapped reads and writes that cannot finish at once run on a thread of
// their own until they can, are cancelled, or the end is closed.
#include "platform/win/pipe.h"

#include "platform/win/folders.h"
#include "platform/win/kernel_detail.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pipe_detail {

// Handles of pipe ends are kernel handles of their own kind.
constexpr auto kPipeObject = static_cast<win_detail::ObjType>(0x50495045);  // "PIPE"

constexpr char kHelloConnect = 'C';
constexpr char kHelloProbe = 'P';
constexpr char kWelcome = 'W';
constexpr char kBusy = 'B';
constexpr char kTimeoutInfo = 'T';
constexpr char kAvailable = 'A';
// How long a client waits for the listener's first answer: it answers at
// once unless its process is stuck.
constexpr int kHandshakeMs = 10000;
// Stands in for a default time-out of 0, so a probe is told 50 ms and the listener does not
// announce 0.
constexpr DWORD kDefaultWaitWhenZero = 50;

using Clock = std::chrono::steady_clock;

bool failWith(DWORD error) {
  SetLastError(error);
  return false;
}

DWORD errorFromErrno(int e) {
  switch (e) {
    case ENOENT:
    // A socket file with nobody listening on it means the same to a client as no file: the pipe
    // does not exist.
    case ECONNREFUSED: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EAGAIN: return ERROR_PIPE_BUSY;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN: return ERROR_NO_DATA;
    case ENOMEM:
    case ENOBUFS:
    // A SOCK_SEQPACKET message goes out whole or not at all, so one too large for the socket's
    // send buffer fails here instead of being split.
    case EMSGSIZE: return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    default: return ERROR_BAD_PIPE;
  }
}

// Compares the effective user the kernel recorded for the peer with our own. If the credentials
// cannot be read, the peer counts as another user. The listener uses this on clients and dial on
// servers.
bool sameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

// ---------------------------------------------------------------- names

// The socket path of a pipe name, or an error.
DWORD socketPath(const char* name, std::string* path) {
  // The name is folded to lower case because pipe names ignore case and file names do not. With
  // the prefix gone, each backslash becomes a dot: "\\.\pipe\App\One" ends as the file "app.one"
  // in the runtime folder.
  static constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
  static constexpr std::string_view kProduct = "brevimark\\lumora\\";
  if (!name) return ERROR_INVALID_NAME;
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  std::string_view rest(lower);
  if (!rest.starts_with(kPrefix)) return ERROR_INVALID_NAME;
  rest.remove_prefix(kPrefix.size());
  // This part is optional: a name with it and the same name without it lead to the same socket.
  if (rest.starts_with(kProduct)) rest.remove_prefix(kProduct.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos ||
      rest.find('\0') != std::string_view::npos)
    return ERROR_INVALID_NAME;
  std::string flat(rest);
  std::replace(flat.begin(), flat.end(), '\\', '.');
  // Checked after the replacement, because a rest made of one or two backslashes also turns into
  // "." or "..", which are directories and not files in the folder.
  if (flat == "." || flat == "..") return ERROR_INVALID_NAME;
  std::string folder = folders::runtime();
  if (folder.empty()) return ERROR_PATH_NOT_FOUND;
  *path = folder + "/" + flat;
  // sun_path holds 108 bytes on Linux and addressOf also copies the terminator, so 107 characters
  // is the longest path that passes.
  if (path->size() >= sizeof(sockaddr_un::sun_path)) return ERROR_FILENAME_EXCED_RANGE;
  return ERROR_SUCCESS;
}

// The path must already fit sun_path with its terminator; socketPath makes sure of that, and
// nothing is checked here.
sockaddr_un addressOf(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

// ---------------------------------------------------------------- small socket helpers

// Waits for `fd` to become readable (or hung up); false on time-out.
// `ms` < 0 waits for ever.
bool waitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // let the read report it
  }
}

// MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE. MSG_DONTWAIT keeps the
// listener, which sends while holding its mutex, from stalling on one client; a full queue is
// therefore a failure too.
bool sendControl(int fd, const void* data, size_t size) {
  return send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT) == ssize_t(size);
}

// Reads one control message; its length, 0 at end of stream, -1 on error,
// -2 on time-out.
ssize_t recvControl(int fd, void* buf, size_t size, int ms) {
  if (!waitReadable(fd, ms)) return -2;
  ssize_t n;
  do n = recv(fd, buf, size, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  return n;
}

void closeSocket(int fd) {
  // Lets dropConnection run on an end that has no connection.
  if (fd < 0) return;
  shutdown(fd, SHUT_RDWR);  // wakes every poll on it, dups included, and tells the peer
  close(fd);
}

// ---------------------------------------------------------------- pipe ends

struct Op {
  enum Kind { kConnect, kRead, kWrite } kind;
  // The OVERLAPPED and the buffers are the caller's and are held as plain pointers, so they must
  // stay valid until the operation ends.
  OVERLAPPED* ov;
  void* readBuf = nullptr;
  const void* writeBuf = nullptr;
  DWORD size = 0;
  // Set once, by End::finish under End::mu; whoever finds it set must leave the OVERLAPPED alone.
  bool done = false;
  // Eventfd that the operation's thread polls beside the socket. It stays -1 for a connect, which
  // has no thread.
  int cancelFd = -1;
};

// The byte count is stored before the status. A reader that loads Internal with acquire and finds
// it no longer pending therefore also sees the matching count.
void storeResult(OVERLAPPED* ov, DWORD error, DWORD bytes) {
  __atomic_store_n(&ov->InternalHigh, uintptr_t(bytes), __ATOMIC_RELEASE);
  __atomic_store_n(&ov->Internal, uintptr_t(error), __ATOMIC_RELEASE);
}

struct Listener;

struct End {
  // A server end starts as kListening, becomes kConnected through Listener::assign, kClosing when
  // a read or write finds the peer gone, and kDisconnected through DisconnectNamedPipe, from where
  // ConnectNamedPipe makes it listen again. A client end starts as kConnected. kClosed is final.
  enum State { kListening, kConnected, kDisconnected, kClosing, kClosed };

  bool server = false;
  bool overlapped = false;
  std::shared_ptr<Listener> listener;
  std::mutex mu;  // guards everything below
  // Wakes a blocking ConnectNamedPipe; notified when a client is assigned and when the connection
  // is dropped.
  std::condition_variable cv;
  int fd = -1;
  State state = kClosed;
  std::string partial;  // the unread rest of a message read in part
  bool hasPartial = false;
  std::vector<std::shared_ptr<Op>> ops;

  // Ends an operation (caller holds mu).
  void finish(const std::shared_ptr<Op>& op, DWORD error, DWORD bytes) {
    // The operation's thread, CancelIo, a disconnect and a close can all try to end the same
    // operation; the first one decides the result.
    if (op->done) return;
    op->done = true;
    // The result must be in place before the event is set, or a woken waiter could still read
    // STATUS_PENDING.
    storeResult(op->ov, error, bytes);
    SetEvent(op->ov->hEvent);
    // Gets the operation's thread out of poll. That thread closes cancelFd only after it has held
    // mu and left its loop, so the descriptor is still open here.
    if (op->cancelFd >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(op->cancelFd, &one, sizeof one);
    }
    ops.erase(std::remove(ops.begin(), ops.end(), op), ops.end());
  }

  void finishAll(DWORD error) {
    // Works on a copy because finish erases from ops; the copy also keeps each Op alive meanwhile.
    auto all = ops;
    for (auto& op : all) finish(op, error, 0);
  }

  // Drops the connection (caller holds mu).
  void dropConnection(State next, DWORD opError) {
    // The shutdown inside wakes blocked readers and writers through their dups. They then need mu,
    // so by the time they try again they see the new state and return its error.
    closeSocket(fd);
    fd = -1;
    partial.clear();
    hasPartial = false;
    state = next;
    finishAll(opError);
    cv.notify_all();
  }

  // ERROR_SUCCESS is 0, which lets callers test the result directly. A peer that has gone is a
  // broken pipe to a reader but ERROR_NO_DATA to a writer.
  DWORD stateError(bool reading) const {
    switch (state) {
      case kConnected: return ERROR_SUCCESS;
      case kListening: return ERROR_PIPE_LISTENING;
      case kDisconnected: return ERROR_PIPE_NOT_CONNECTED;
      case kClosing: return reading ? ERROR_BROKEN_PIPE : ERROR_NO_DATA;
      default: return ERROR_INVALID_HANDLE;
    }
  }

  // One read attempt (caller holds mu): ERROR_SUCCESS, ERROR_MORE_DATA,
  // ERROR_IO_PENDING when nothing is there yet, or the failure.
  DWORD tryRead(void* buf, DWORD size, DWORD* got) {
    *got = 0;
    if (DWORD e = stateError(true)) return e;
    // The rest of a message is served before the socket is looked at. A 10-byte message read with
    // 4-byte buffers gives 4 and 4 bytes with ERROR_MORE_DATA, then 2 bytes with ERROR_SUCCESS.
    if (hasPartial) {
      DWORD n = DWORD(std::min<size_t>(size, partial.size()));
      memcpy(buf, partial.data(), n);
      *got = n;
      partial.erase(0, n);
      if (!partial.empty()) return ERROR_MORE_DATA;
      hasPartial = false;
      return ERROR_SUCCESS;
    }
    // Asks for the length of the next message without taking it: MSG_TRUNC reports the full length
    // even for an empty buffer. It has to be known first, since receiving into a short buffer
    // would discard the rest of the message.
    ssize_t len = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (len < 0) {
      if (errno == EAGAIN || errno == EINTR) return ERROR_IO_PENDING;
      // Linux reports this when the peer closed with data of ours still unread; it is treated like
      // a normal end of stream.
      if (errno == ECONNRESET) len = 0;
      else return errorFromErrno(errno);
    }
    if (len == 0) {  // the other end has gone: nothing sends empty messages
      // Later calls now fail in stateError without touching the socket. The descriptor itself
      // stays open until dropConnection.
      state = kClosing;
      return ERROR_BROKEN_PIPE;
    }
    if (size_t(len) <= size) {
      ssize_t n = recv(fd, buf, size, MSG_DONTWAIT);
      if (n < 0) return errorFromErrno(errno);
      *got = DWORD(n);
      return ERROR_SUCCESS;
    }
    // The message is longer than the buffer, so it is taken off the socket whole and what does not
    // fit is kept in partial. A read of size 0 ends up here too: it returns no bytes,
    // ERROR_MORE_DATA, and keeps the whole message.
    std::string whole(size_t(len), '\0');
    ssize_t n = recv(fd, whole.data(), whole.size(), MSG_DONTWAIT);
    if (n < 0) return errorFromErrno(errno);
    whole.resize(size_t(n));
    memcpy(buf, whole.data(), size);
    *got = size;
    partial = whole.substr(size);
    hasPartial = true;
    return ERROR_MORE_DATA;
  }

  // One write attempt (caller holds mu), results as tryRead.
  DWORD tryWrite(const void* buf, DWORD size, DWORD* put) {
    *put = 0;
    if (DWORD e = stateError(false)) return e;
    // An empty message would look like end of stream to the reader at the other end, so none is
    // sent and the write just succeeds.
    if (size == 0) return ERROR_SUCCESS;
    ssize_t n = send(fd, buf, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return ERROR_IO_PENDING;
      // Only a peer that has gone changes the state; after other failures, such as a message that
      // is too large, the end stays connected.
      if (errno == EPIPE || errno == ECONNRESET) state = kClosing;
      return errorFromErrno(errno);
    }
    *put = DWORD(n);
    return ERROR_SUCCESS;
  }
};

// What a handle holds; the end is closed with the last handle.
class PipeObject : public win_detail::KObject {
 public:
  explicit PipeObject(std::shared_ptr<End> e)
      : KObject(kPipeObject, newState(), nullptr), end(std::move(e)) {}
  ~PipeObject() override;
  std::shared_ptr<End> end;

 private:
  static win_detail::ObjectState* newState() {
    auto* st = new win_detail::ObjectState;
    win_detail::initState(*st, kPipeObject, {}, false);
    return st;
  }
};

HANDLE handleFor(std::shared_ptr<End> end) {
  return win_detail::addHandle(std::make_shared<PipeObject>(std::move(end)));
}

std::shared_ptr<End> endOf(HANDLE h) {
  auto o = win_detail::lookup(h);
  if (!o) return nullptr;
  // Must come before the cast below, as handles of other kinds can be looked up here as well.
  if (o->type() != kPipeObject) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return static_cast<PipeObject&>(*o).end;
}

// ---------------------------------------------------------------- the listener

struct Listener {
  std::string path, lockPath;
  // All three are held until stopListener closes them; holding lockFd open is what keeps the name
  // ours.
  int listenFd = -1, lockFd = -1, wakeFd = -1;
  DWORD defaultTimeout = kDefaultWaitWhenZero;
  DWORD maxInstances = 1;
  std::mutex mu;  // guards the lists; taken before any End::mu
  // Plain pointers that do not keep an End alive; ~PipeObject removes its end under mu before
  // letting go of it.
  std::vector<End*> instances;
  std::vector<int> fresh;   // accepted, hello not read yet
  std::vector<int> probes;  // waiting for a listening instance
  bool stopping = false;
  std::thread thread;

  // Makes the loop's poll return so that it looks at stopping and the instances again. It takes no
  // lock, so it may be called with an End::mu held, as ConnectNamedPipe does, without breaking the
  // lock order.
  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
  }

  // Gives the client to a listening instance; false when none listens.
  // Caller holds mu.
  bool assign(int client) {
    for (End* e : instances) {
      std::lock_guard<std::mutex> lock(e->mu);
      if (e->state != End::kListening) continue;
      // Sent under e->mu and before the state changes. A server write needs the same mutex and
      // kConnected, so no pipe data can reach the client ahead of the welcome.
      if (!sendControl(client, &kWelcome, 1)) {
        close(client);  // it gave up meanwhile; the instance keeps listening
        return true;
      }
      e->fd = client;
      e->state = End::kConnected;
      // Copied because finish erases from ops. Overlapped connects are completed here; a blocking
      // one is woken through cv below.
      auto all = e->ops;
      for (auto& op : all)
        if (op->kind == Op::kConnect) e->finish(op, ERROR_SUCCESS, 0);
      e->cv.notify_all();
      return true;
    }
    return false;
  }

  // Caller holds mu. The answer can go out of date as soon as each End::mu is released, so it is a
  // hint for probes and not a reservation.
  bool anyListening() {
    for (End* e : instances) {
      std::lock_guard<std::mutex> lock(e->mu);
      if (e->state == End::kListening) return true;
    }
    return false;
  }

  // Takes over the descriptor: every path either stores it in an instance, fresh or probes, or
  // closes it. Caller holds mu.
  void hello(int client) {
    char c = 0;
    ssize_t n = recv(client, &c, 1, MSG_DONTWAIT);
    // The client has connected but not spoken yet; it is parked so that the loop polls it and
    // calls hello again.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      fresh.push_back(client);
      return;
    }
    if (n == 1 && c == kHelloConnect) {
      if (!assign(client)) {
        sendControl(client, &kBusy, 1);
        close(client);
      }
      return;
    }
    if (n == 1 && c == kHelloProbe) {
      // The time-out goes out low byte first: 5000 is 0x1388 and is sent as 0x88, 0x13, 0, 0 after
      // the 'T'.
      unsigned char info[5] = {uint8_t(kTimeoutInfo), uint8_t(defaultTimeout),
                               uint8_t(defaultTimeout >> 8), uint8_t(defaultTimeout >> 16),
                               uint8_t(defaultTimeout >> 24)};
      // This goes out even if an instance is free, because waitForInstance reads it before it
      // looks for the 'A'. The socket keeps the two messages apart.
      if (!sendControl(client, info, sizeof info)) {
        close(client);
      } else if (anyListening()) {
        sendControl(client, &kAvailable, 1);
        close(client);
      } else {
        probes.push_back(client);
      }
      return;
    }
    close(client);  // gone, or not one of ours
  }

  void loop() {
    for (;;) {
      std::vector<pollfd> fds;
      {
        // The descriptors are copied under mu, but poll runs without it, so instances can be
        // created and closed meanwhile. The copy stays good because only this thread changes fresh
        // and probes.
        std::lock_guard<std::mutex> lock(mu);
        if (stopping) break;
        fds.push_back({listenFd, POLLIN, 0});
        fds.push_back({wakeFd, POLLIN, 0});
        for (int f : fresh) fds.push_back({f, POLLIN, 0});
        for (int f : probes) fds.push_back({f, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) continue;
      if (fds[1].revents) {
        uint64_t n;
        // Resets the eventfd's counter; left unread, it would make every later poll return at
        // once.
        [[maybe_unused]] ssize_t r = read(wakeFd, &n, sizeof n);
      }
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) break;
      // Probes that hung up (or said more) are done with.
      for (size_t i = 2; i < fds.size(); ++i) {
        // Entries 0 and 1 are the listening socket and the eventfd. New clients are accepted only
        // after this pass, so a number closed here cannot come back as another client while old
        // entries are still being matched.
        if (!fds[i].revents) continue;
        int f = fds[i].fd;
        if (auto it = std::find(probes.begin(), probes.end(), f); it != probes.end()) {
          probes.erase(it);
          close(f);
        } else if (auto jt = std::find(fresh.begin(), fresh.end(), f); jt != fresh.end()) {
          fresh.erase(jt);
          hello(f);
        }
      }
      for (;;) {
        // The listening socket is non-blocking, so the loop empties the queue and ends when
        // accept4 fails. It runs on each wake-up, whatever caused it.
        int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) break;
        if (!sameUser(c)) {
          close(c);  // another user's process: never seen by the server
          continue;
        }
        hello(c);
      }
      if (!probes.empty() && anyListening()) {
        // Every waiting probe is told, even if a single instance is free. The clients then compete
        // for it with 'C'; a loser gets 'B', and CallNamedPipeW waits again.
        for (int f : probes) {
          sendControl(f, &kAvailable, 1);
          close(f);
        }
        probes.clear();
      }
    }
    std::lock_guard<std::mutex> lock(mu);
    // Clients still waiting for an answer learn from the end of stream that the server has gone.
    for (int f : fresh) close(f);
    for (int f : probes) close(f);
    fresh.clear();
    probes.clear();
  }
};

struct Registry {
  // The outermost lock: the order is Registry::mu, then Listener::mu, then End::mu.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Listener>> byPath;
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: handles may close during exit
  return *r;
}

// Takes the name for this process: a lock file beside the socket, held for
// as long as the process serves the name.
DWORD ownName(Listener& l) {
  for (;;) {
    int fd = open(l.lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return errorFromErrno(errno);
    // The lock goes with this open file, so a second open conflicts even within one process. The
    // kernel releases it when the process dies, so a file left by a crash does not block the name.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      return ERROR_PIPE_BUSY;
    }
    // The owner before us may have unlinked the file between our open and lock.
    struct stat held {}, named {};
    // Without this comparison two processes could both believe they own the name, one holding a
    // lock on the deleted file and one on its replacement. On a mismatch the loop opens the file
    // again.
    if (fstat(fd, &held) == 0 && stat(l.lockPath.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      l.lockFd = fd;
      return ERROR_SUCCESS;
    }
    close(fd);
  }
}

DWORD startListener(Listener& l) {
  if (DWORD e = ownName(l)) return e;
  auto fail = [&](DWORD e) {
    if (l.listenFd >= 0) close(l.listenFd);
    if (l.wakeFd >= 0) close(l.wakeFd);
    l.listenFd = l.wakeFd = -1;
    // Unlinked while the lock is still held; after the close, this could delete a file that a new
    // owner has just locked.
    unlink(l.lockPath.c_str());
    close(l.lockFd);
    l.lockFd = -1;
    return e;
  };
  // Allowed only because ownName succeeded, which shows that no live process serves the name. bind
  // would fail if the old file were still there.
  unlink(l.path.c_str());  // left by an owner that died
  l.listenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  l.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l.listenFd < 0 || l.wakeFd < 0) return fail(errorFromErrno(errno));
  sockaddr_un a = addressOf(l.path);
  if (bind(l.listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail(errorFromErrno(errno));
  chmod(l.path.c_str(), 0600);
  if (listen(l.listenFd, SOMAXCONN) != 0) {
    unlink(l.path.c_str());
    return fail(errorFromErrno(errno));
  }
  // The thread uses the Listener by reference, so the object must live until stopListener has
  // joined the thread.
  l.thread = std::thread([&l] { l.loop(); });
  return ERROR_SUCCESS;
}

// Must be called without l.mu held, because the loop needs that mutex to see stopping and the join
// would otherwise wait for ever.
void stopListener(Listener& l) {
  {
    std::lock_guard<std::mutex> lock(l.mu);
    l.stopping = true;
  }
  l.wake();
  if (l.thread.joinable()) l.thread.join();
  // Both files go while the lock is still held. A new owner can take the name only afterwards, so
  // its socket is not the one removed here.
  unlink(l.path.c_str());
  unlink(l.lockPath.c_str());
  close(l.listenFd);
  close(l.wakeFd);
  close(l.lockFd);
}

PipeObject::~PipeObject() {
  std::shared_ptr<Listener> l = end->listener;
  if (l) {
    auto& r = registry();
    // Held to the end of this branch, so CreateNamedPipeW can neither pick up a listener that is
    // stopping nor try to start one while the old lock is held. The listener thread does not take
    // this mutex, so joining it under the lock is fine.
    std::lock_guard<std::mutex> regLock(r.mu);
    bool last;
    {
      std::lock_guard<std::mutex> lock(l->mu);
      // The end leaves the list first, so the listener can no longer hand it a client while it is
      // being closed.
      l->instances.erase(std::remove(l->instances.begin(), l->instances.end(), end.get()),
                         l->instances.end());
      last = l->instances.empty();
    }
    {
      std::lock_guard<std::mutex> lock(end->mu);
      end->dropConnection(End::kClosed, ERROR_OPERATION_ABORTED);
    }
    if (last) {
      // The last instance takes the name with it: the thread, the socket file and the lock file
      // all go.
      stopListener(*l);
      r.byPath.erase(l->path);
    }
    return;
  }
  // A client end has no listener, so there is only the connection to drop.
  std::lock_guard<std::mutex> lock(end->mu);
  end->dropConnection(End::kClosed, ERROR_OPERATION_ABORTED);
}

// ---------------------------------------------------------------- client side

// Connects to the pipe's socket and checks the server's user.
int dial(const std::string& path, DWORD* error) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = errorFromErrno(errno);
    return -1;
  }
  sockaddr_un a = addressOf(path);
  int r;
  do r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    *error = errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : errorFromErrno(errno);
    close(fd);
    return -1;
  }
  // Checked before the hello, so nothing is sent to a server run by another user.
  if (!sameUser(fd)) {
    *error = ERROR_ACCESS_DENIED;
    close(fd);
    return -1;
  }
  return fd;
}

// Waits for a listening instance; *usedWait gets the wait that applied.
bool waitForInstance(const std::string& path, DWORD timeout, DWORD* usedWait) {
  DWORD e = ERROR_SUCCESS;
  int fd = dial(path, &e);
  if (fd < 0) return failWith(e);
  unsigned char info[5];
  ssize_t n = -1;
  if (sendControl(fd, &kHelloProbe, 1)) n = recvControl(fd, info, sizeof info, kHandshakeMs);
  // The first answer must be the 5-byte time-out message. Silence for kHandshakeMs is a time-out;
  // anything else, including a closed connection, counts as no such pipe.
  if (n != 5 || info[0] != uint8_t(kTimeoutInfo)) {
    close(fd);
    return failWith(n == -2 ? ERROR_SEM_TIMEOUT : ERROR_FILE_NOT_FOUND);
  }
  DWORD wait = timeout;
  if (wait == NMPWAIT_USE_DEFAULT_WAIT)
    wait = DWORD(info[1]) | DWORD(info[2]) << 8 | DWORD(info[3]) << 16 | DWORD(info[4]) << 24;
  if (usedWait) *usedWait = wait;
  char c = 0;
  // poll takes a signed int and waits for ever on a negative one, so large waits are capped:
  // 3000000000 ms becomes 2147483647.
  n = recvControl(fd, &c, 1, wait == NMPWAIT_WAIT_FOREVER ? -1 : int(std::min<DWORD>(wait, INT32_MAX)));
  close(fd);
  if (n == 1 && c == kAvailable) return true;
  return failWith(n == -2 ? ERROR_SEM_TIMEOUT : ERROR_FILE_NOT_FOUND);
}

// Runs a blocking read or write on the end: attempts until one does not
// have to wait.
template <class Attempt>
DWORD blocking(End& e, bool forWrite, Attempt attempt) {
  std::unique_lock<std::mutex> lock(e.mu);
  for (;;) {
    DWORD r = attempt();
    if (r != ERROR_IO_PENDING) return r;
    // The wait happens without the mutex, so another thread may close e.fd and its number may be
    // reused. The dup still refers to the same socket, and the shutdown in closeSocket wakes it.
    int watch = dup(e.fd);
    if (watch < 0) return errorFromErrno(errno);
    lock.unlock();
    pollfd p{watch, short(forWrite ? POLLOUT : POLLIN), 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    close(watch);
    lock.lock();
  }
}

// Starts an overlapped read or write that has to wait; a thread of its own
// finishes it.
DWORD startPending(const std::shared_ptr<End>& end, std::shared_ptr<Op> op) {
  // Caller holds end->mu, so the new thread cannot touch the operation before it is in ops and
  // marked pending.
  End& e = *end;
  int watch = dup(e.fd);
  if (watch < 0) return errorFromErrno(errno);
  op->cancelFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (op->cancelFd < 0) {
    close(watch);
    return errorFromErrno(errno);
  }
  storeResult(op->ov, DWORD(STATUS_PENDING), 0);
  ResetEvent(op->ov->hEvent);
  e.ops.push_back(op);
  // The captured pointers keep the End and the Op alive even if the last handle is closed while
  // this thread runs.
  std::thread([end, op, watch] {
    bool forWrite = op->kind == Op::kWrite;
    for (;;) {
      pollfd p[2] = {{watch, short(forWrite ? POLLOUT : POLLIN), 0}, {op->cancelFd, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(end->mu);
      if (op->done) break;  // cancelled, disconnected or closed
      DWORD got = 0;
      DWORD r = forWrite ? end->tryWrite(op->writeBuf, op->size, &got)
                         : end->tryRead(op->readBuf, op->size, &got);
      // Being ready is no promise: another read or write may have been faster, so this one goes
      // back to waiting.
      if (r == ERROR_IO_PENDING) continue;
      end->finish(op, r, got);
      break;
    }
    close(watch);
    close(op->cancelFd);
  }).detach();
  return ERROR_IO_PENDING;
}

// Read or write with the Win32 rules for overlapped and blocking handles.
BOOL transfer(HANDLE h, bool forWrite, void* readBuf, const void* writeBuf, DWORD size, DWORD* done,
              OVERLAPPED* ov) {
  if (done) *done = 0;
  std::shared_ptr<End> end = endOf(h);
  if (!end) return FALSE;
  if (!readBuf && !writeBuf && size) return failWith(ERROR_NOACCESS);
  DWORD got = 0;
  auto attempt = [&] {
    return forWrite ? end->tryWrite(writeBuf, size, &got) : end->tryRead(readBuf, size, &got);
  };
  DWORD r;
  if (ov && end->overlapped) {
    // A pending operation reports its end through this event, so it is required even if the
    // transfer could finish at once.
    if (!ov->hEvent) return failWith(ERROR_INVALID_PARAMETER);
    // The attempt and the queuing share one hold of the mutex, so no disconnect or cancel can fall
    // between them.
    std::lock_guard<std::mutex> lock(end->mu);
    r = attempt();
    if (r == ERROR_IO_PENDING) {
      auto op = std::make_shared<Op>();
      op->kind = forWrite ? Op::kWrite : Op::kRead;
      op->ov = ov;
      op->readBuf = readBuf;
      op->writeBuf = writeBuf;
      op->size = size;
      // As in Win32, a started operation returns FALSE with ERROR_IO_PENDING; any other error
      // means that it was not started.
      return failWith(startPending(end, op));
    }
  } else {
    // Also taken when an overlapped end is used without an OVERLAPPED, and when a blocking end is
    // given one.
    r = blocking(*end, forWrite, attempt);
  }
  // A transfer that finishes at once still fills in the OVERLAPPED and sets its event.
  // ERROR_MORE_DATA counts as finished with data, although the call returns FALSE.
  if (ov && (r == ERROR_SUCCESS || r == ERROR_MORE_DATA)) {
    storeResult(ov, r, got);
    if (ov->hEvent) SetEvent(ov->hEvent);
  }
  if (done) *done = got;
  return r == ERROR_SUCCESS ? TRUE : failWith(r);
}

}  // namespace pipe_detail

using namespace pipe_detail;

bool HasOverlappedIoCompleted(const OVERLAPPED* ov) {
  return __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE) != STATUS_PENDING;
}

HANDLE CreateNamedPipeW(const char* name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                        DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeout,
                        LPSECURITY_ATTRIBUTES security) {
  std::string path;
  if (DWORD e = socketPath(name, &path)) {
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  if (maxInstances == 0 || maxInstances > PIPE_UNLIMITED_INSTANCES) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto& r = registry();
  // Held until the new end is in the instance list, so the count checked below cannot change
  // through another create, and the listener cannot be stopped in between.
  std::lock_guard<std::mutex> regLock(r.mu);
  std::shared_ptr<Listener> l;
  if (auto it = r.byPath.find(path); it != r.byPath.end()) {
    l = it->second;
    std::lock_guard<std::mutex> lock(l->mu);
    if (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    // The limit is the one given when the listener was started; the values passed with later
    // instances are not used.
    if (l->maxInstances != PIPE_UNLIMITED_INSTANCES && l->instances.size() >= l->maxInstances) {
      SetLastError(ERROR_PIPE_BUSY);
      return INVALID_HANDLE_VALUE;
    }
  } else {
    l = std::make_shared<Listener>();
    l->path = path;
    l->lockPath = path + ".lock";
    l->maxInstances = maxInstances;
    l->defaultTimeout = defaultTimeout ? defaultTimeout : kDefaultWaitWhenZero;
    if (DWORD e = startListener(*l)) {
      // A busy lock means that another process serves the name. A caller that insists on being
      // first gets the same error as when the name is taken within this process.
      SetLastError(e == ERROR_PIPE_BUSY && (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE)
                       ? ERROR_ACCESS_DENIED
                       : e);
      return INVALID_HANDLE_VALUE;
    }
    r.byPath.emplace(path, l);
  }
  auto end = std::make_shared<End>();
  end->server = true;
  end->overlapped = (openMode & FILE_FLAG_OVERLAPPED) != 0;
  end->listener = l;
  end->state = End::kListening;
  {
    std::lock_guard<std::mutex> lock(l->mu);
    l->instances.push_back(end.get());
  }
  l->wake();  // a waiting probe may go on now
  return handleFor(end);
}

BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED ov) {
  std::shared_ptr<End> end = endOf(pipe);
  if (!end) return FALSE;
  if (!end->server) return failWith(ERROR_INVALID_FUNCTION);
  std::unique_lock<std::mutex> lock(end->mu);
  switch (end->state) {
    case End::kConnected: return failWith(ERROR_PIPE_CONNECTED);
    case End::kClosing: return failWith(ERROR_NO_DATA);
    case End::kDisconnected:
      end->state = End::kListening;
      // Probes may be waiting for just this change, and the listener would not notice it without
      // being woken.
      end->listener->wake();
      break;
    case End::kListening: break;
    default: return failWith(ERROR_INVALID_HANDLE);
  }
  if (ov && end->overlapped) {
    if (!ov->hEvent) return failWith(ERROR_INVALID_PARAMETER);
    auto op = std::make_shared<Op>();
    op->kind = Op::kConnect;
    op->ov = ov;
    storeResult(ov, DWORD(STATUS_PENDING), 0);
    ResetEvent(ov->hEvent);
    // No thread is started for a connect: Listener::assign finishes it when a client comes, or a
    // cancel, disconnect or close does.
    end->ops.push_back(op);
    return failWith(ERROR_IO_PENDING);
  }
  end->cv.wait(lock, [&] { return end->state != End::kListening; });
  if (end->state == End::kConnected) {
    if (ov && ov->hEvent) {
      storeResult(ov, ERROR_SUCCESS, 0);
      SetEvent(ov->hEvent);
    }
    return TRUE;
  }
  // The wait also ends when another thread closes the handle or disconnects the pipe.
  return failWith(end->state == End::kClosed ? ERROR_OPERATION_ABORTED : ERROR_PIPE_NOT_CONNECTED);
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
  std::shared_ptr<End> end = endOf(pipe);
  if (!end) return FALSE;
  if (!end->server) return failWith(ERROR_INVALID_FUNCTION);
  std::lock_guard<std::mutex> lock(end->mu);
  if (end->state == End::kClosed) return failWith(ERROR_INVALID_HANDLE);
  end->dropConnection(End::kDisconnected, ERROR_PIPE_NOT_CONNECTED);
  return TRUE;
}

BOOL WaitNamedPipeW(const char* name, DWORD timeout) {
  std::string path;
  if (DWORD e = socketPath(name, &path)) return failWith(e);
  return waitForInstance(path, timeout, nullptr) ? TRUE : FALSE;
}

HANDLE CreateFileW(const char* name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE templateFile) {
  std::string path;
  DWORD e = socketPath(name, &path);
  if (!e && disposition != OPEN_EXISTING) e = ERROR_INVALID_PARAMETER;
  int fd = e ? -1 : dial(path, &e);
  if (fd < 0) {
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  char c = 0;
  ssize_t n = -1;
  if (sendControl(fd, &kHelloConnect, 1)) n = recvControl(fd, &c, 1, kHandshakeMs);
  if (n != 1 || c != kWelcome) {
    close(fd);
    SetLastError(n == 1 && c == kBusy ? ERROR_PIPE_BUSY
                 : n == -2            ? ERROR_SEM_TIMEOUT
                                      : ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Blocking mode was needed only for connecting; from here on waiting is done with poll.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto end = std::make_shared<End>();
  end->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
  end->fd = fd;
  end->state = End::kConnected;
  return handleFor(end);
}

BOOL TransactNamedPipe(HANDLE pipe, const void* inBuffer, DWORD inSize, void* outBuffer,
                       DWORD outSize, DWORD* bytesRead, LPOVERLAPPED ov) {
  if (bytesRead) *bytesRead = 0;
  std::shared_ptr<End> end = endOf(pipe);
  if (!end) return FALSE;
  {
    std::lock_guard<std::mutex> lock(end->mu);
    // An unread message would be taken for the reply to this request, so the call refuses to start
    // while one is there, in partial or on the socket.
    if (DWORD e = end->stateError(true)) return failWith(e);
    char probe;
    if (end->hasPartial || recv(end->fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
      return failWith(ERROR_PIPE_BUSY);
  }
  DWORD put = 0;
  // The request is written without the OVERLAPPED, so it may block; only the reading of the reply
  // can be left pending.
  if (!transfer(pipe, true, nullptr, inBuffer, inSize, &put, nullptr)) return FALSE;
  return transfer(pipe, false, outBuffer, nullptr, outSize, bytesRead, ov);
}

BOOL CallNamedPipeW(const char* name, const void* inBuffer, DWORD inSize, void* outBuffer,
                    DWORD outSize, DWORD* bytesRead, DWORD timeout) {
  if (bytesRead) *bytesRead = 0;
  std::string path;
  if (DWORD e = socketPath(name, &path)) return failWith(e);
  // Another client may take the instance between the wait and the connect:
  // try again while the time lasts, as the Win32 call does.
  const auto start = Clock::now();
  DWORD wait = timeout;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (;;) {
    DWORD left = wait;
    if (wait != NMPWAIT_WAIT_FOREVER && wait != NMPWAIT_USE_DEFAULT_WAIT) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      // With a timeout of 200 and 150 ms spent, 50 are left. Once the time is used up it passes 1,
      // because 0 is NMPWAIT_USE_DEFAULT_WAIT and would start the server's default wait.
      left = spent >= wait ? 1 : DWORD(wait - spent);
    }
    DWORD used = wait;
    if (!waitForInstance(path, left, &used)) return FALSE;
    // The server's default is known only after the first probe; from then on it is the limit for
    // all tries together.
    if (wait == NMPWAIT_USE_DEFAULT_WAIT) wait = used;
    h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    if (GetLastError() != ERROR_PIPE_BUSY) return FALSE;
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (wait != NMPWAIT_WAIT_FOREVER && spent >= wait) return failWith(ERROR_PIPE_BUSY);
  }
  BOOL ok = TransactNamedPipe(h, inBuffer, inSize, outBuffer, outSize, bytesRead, nullptr);
  // Saved because CloseHandle may change the last error. A reply longer than outBuffer fails with
  // ERROR_MORE_DATA, and its rest is lost with the handle.
  DWORD error = GetLastError();
  CloseHandle(h);
  if (!ok) SetLastError(error);
  return ok;
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* bytesRead, LPOVERLAPPED ov) {
  if (!buffer && size) return failWith(ERROR_NOACCESS);
  // Gives a read of size 0 a valid address when the caller passes no buffer.
  char none;
  return transfer(file, false, buffer ? buffer : &none, nullptr, size, bytesRead, ov);
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* bytesWritten, LPOVERLAPPED ov) {
  if (!buffer && size) return failWith(ERROR_NOACCESS);
  return transfer(file, true, nullptr, buffer ? buffer : "", size, bytesWritten, ov);
}

BOOL FlushFileBuffers(HANDLE file) { return FlushFileBuffersWithin(file, INFINITE); }

BOOL FlushFileBuffersWithin(HANDLE file, DWORD milliseconds) {
  std::shared_ptr<End> end = endOf(file);
  if (!end) return FALSE;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int queued = 0;
    {
      std::lock_guard<std::mutex> lock(end->mu);
      if (end->state == End::kClosing) return TRUE;  // nobody left to read it
      if (DWORD e = end->stateError(false)) return failWith(e);
      // Asks how much sent data the peer has not taken yet. A wait of 0 ms therefore makes one
      // check and then times out if anything is queued.
      if (ioctl(end->fd, SIOCOUTQ, &queued) != 0) return failWith(errorFromErrno(errno));
    }
    if (queued <= 0) return TRUE;
    if (milliseconds != INFINITE &&
        std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(milliseconds))
      return failWith(ERROR_SEM_TIMEOUT);
    // A 1 ms sleep between checks, taken outside the mutex so that reads, writes and a close can
    // go on.
    poll(nullptr, 0, 1);
  }
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED ov, DWORD* bytesTransferred, BOOL wait) {
  if (!ov) return failWith(ERROR_INVALID_PARAMETER);
  if (!endOf(file)) return FALSE;
  while (!HasOverlappedIoCompleted(ov)) {
    if (!wait) return failWith(ERROR_IO_INCOMPLETE);
    if (WaitForSingleObject(ov->hEvent, INFINITE) == WAIT_FAILED) return FALSE;
  }
  DWORD error = DWORD(__atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE));
  // Read only after Internal is no longer pending, which is what makes the count valid; see
  // storeResult.
  if (bytesTransferred) *bytesTransferred = DWORD(ov->InternalHigh);
  return error == ERROR_SUCCESS ? TRUE : failWith(error);
}

BOOL CancelIo(HANDLE file) {
  std::shared_ptr<End> end = endOf(file);
  if (!end) return FALSE;
  std::lock_guard<std::mutex> lock(end->mu);
  // Ends every pending operation on this end, whichever thread started it. Calls that block are
  // not in ops and go on waiting.
  end->finishAll(ERROR_OPERATION_ABORTED);
  return TRUE;
}
