/*
 * Carries one TCP connection on GIO's asynchronous calls and turns their completions into listener
 * events, with received bytes waiting in inbox and unsent texts in outbox. Each operation takes
 * along an Op naming the generation it was started in, and its callback discards the result when
 * that generation has passed. drop() advances the generation, which is how Close, Connect and the
 * destructor disown whatever is in flight. Once connected, a read is kept pending while the
 * connection stays up, and writes run one at a time until outbox is empty. After an error or a
 * close by the peer, Close must come before the next Connect.
 */
#include "jabber/winsock.h"

#include "platform/win/msgloop.h"

#include <gio/gio.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <deque>
#include <vector>

namespace {

constexpr size_t kReadSize = 64 * 1024;

constexpr int16_t sckTimedout = 10060;
constexpr int16_t sckConnectionRefused = 10061;
constexpr int16_t sckHostNotFound = 11001;
constexpr int16_t sckNetworkUnreachable = 10051;
constexpr int16_t sckHostUnreachable = 10065;
constexpr int16_t sckConnectAborted = 10053;
constexpr int16_t sckConnectionReset = 10054;

int16_t errorNumber(const GError* error) {
  // Error codes only have meaning within their domain, so the domain is settled before the switch
  // looks at the code.
  if (error->domain == G_RESOLVER_ERROR) return sckHostNotFound;
  if (error->domain != G_IO_ERROR) return sckConnectAborted;
  switch (error->code) {
    case G_IO_ERROR_CONNECTION_REFUSED: return sckConnectionRefused;
    case G_IO_ERROR_TIMED_OUT: return sckTimedout;
    case G_IO_ERROR_NETWORK_UNREACHABLE: return sckNetworkUnreachable;
    case G_IO_ERROR_HOST_UNREACHABLE: return sckHostUnreachable;
    case G_IO_ERROR_BROKEN_PIPE:  // also G_IO_ERROR_CONNECTION_CLOSED
      return sckConnectionReset;
    default: return sckConnectAborted;
  }
}

// Where text may be cut so that no UTF-8 sequence is split: the start of
// an unfinished sequence at the end, else the whole length.
size_t completeUtf8Length(const std::string& text) {
  const size_t size = text.size();
  // Walks back to the last lead byte, at most four bytes since no sequence is longer. With "a" E2
  // 82, back 1 is a continuation byte and back 2 finds E2, which needs 3 bytes but has 2, so the
  // cut falls at 1.
  for (size_t back = 1; back <= 4 && back <= size; ++back) {
    const auto c = static_cast<unsigned char>(text[size - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    size_t length = 1;
    if ((c & 0xE0) == 0xC0) length = 2;
    else if ((c & 0xF0) == 0xE0) length = 3;
    else if ((c & 0xF8) == 0xF0) length = 4;
    return length > back ? size - back : size;
  }
  // Reached for an empty text or four continuation bytes in a row; malformed input is handed out
  // whole instead of waiting for a rest that cannot come.
  return size;
}

}  // namespace

struct CWinSock::Impl : std::enable_shared_from_this<Impl> {
  // One asynchronous operation: it finds its socket again only while the
  // connection it belongs to is still the current one.
  struct Op {
    std::weak_ptr<Impl> impl;
    uint64_t generation;
    // GIO uses this memory until the operation completes, even after a cancel, so it belongs to
    // the Op and not to the Impl, which may be gone by then.
    std::vector<char> buffer;
  };

  explicit Impl(CWinSockListener* listener) : listener(listener) {}
  ~Impl() { drop(); }

  // The raw pointer travels through GIO as user data. The callback takes it back into a
  // unique_ptr, and since cancelled operations complete through the same callback, they release
  // theirs too.
  Op* newOp() { return new Op{weak_from_this(), generation, {}}; }
  static std::shared_ptr<Impl> current(const Op& op) {
    std::shared_ptr<Impl> impl = op.impl.lock();
    if (!impl || impl->generation != op.generation) return nullptr;
    return impl;
  }

  void drop() {
    // Advanced first, so that completions already queued find themselves stale whatever state the
    // rest is in.
    ++generation;
    if (cancellable) {
      g_cancellable_cancel(cancellable);
      g_object_unref(cancellable);
      cancellable = nullptr;
    }
    if (connection) {
      // The streams still have the cancelled operations pending; closing
      // the socket itself ends the connection now.
      g_socket_close(g_socket_connection_get_socket(connection), nullptr);
      g_object_unref(connection);
      connection = nullptr;
    }
    inbox.clear();
    outbox.clear();
    written = 0;
    writing = false;
    state = sckClosed;
  }

  // Sets the state before the event, so a listener asking for it sees sckError. The connection
  // stays until Close, and the error remains the caller's to free.
  void fail(const GError* error) {
    state = sckError;
    const int16_t number = errorNumber(error);
    VARIANT_BOOL cancelDisplay = VARIANT_FALSE;
    if (listener)
      listener->onError(number, error->message ? error->message : "", errorResult(number),
                        "Winsock", "", 0, &cancelDisplay);
  }

  static void connected(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Op> op(static_cast<Op*>(data));
    GError* error = nullptr;
    GSocketConnection* connection =
        g_socket_client_connect_to_host_finish(G_SOCKET_CLIENT(source), result, &error);
    std::shared_ptr<Impl> impl = current(*op);
    if (!impl) {
      // The connect may have succeeded just before it was disowned; finish has then handed over a
      // reference that nobody else would release.
      if (connection) g_object_unref(connection);
      if (error) g_error_free(error);
      return;
    }
    if (!connection) {
      impl->fail(error);
      g_error_free(error);
      return;
    }
    impl->connection = connection;
    GSocket* socket = g_socket_connection_get_socket(connection);
    // Stanzas are small and answered one by one.
    g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
    impl->state = sckConnected;
    // The read starts before the event because the listener may call Close in onConnect, after
    // which there is no connection to read from.
    impl->read();
    if (impl->listener) impl->listener->onConnect();
  }

  void read() {
    Op* op = newOp();
    op->buffer.resize(kReadSize);
    g_input_stream_read_async(g_io_stream_get_input_stream(G_IO_STREAM(connection)),
                              op->buffer.data(), op->buffer.size(), G_PRIORITY_DEFAULT,
                              cancellable, &Impl::received, op);
  }

  static void received(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Op> op(static_cast<Op*>(data));
    GError* error = nullptr;
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
    std::shared_ptr<Impl> impl = current(*op);
    if (!impl) {
      if (error) g_error_free(error);
      return;
    }
    if (n < 0) {
      impl->fail(error);
      g_error_free(error);
      return;
    }
    if (n == 0) {
      impl->state = sckClosing;
      if (impl->listener) impl->listener->onClose();
      return;
    }
    // Bytes the listener left earlier stay in front: 100 left and 50 new are announced as 150.
    impl->inbox.append(op->buffer.data(), size_t(n));
    const uint64_t generation = impl->generation;
    if (impl->listener) impl->listener->onDataArrival(LONG(impl->inbox.size()));
    // The listener may have closed the connection meanwhile.
    if (impl->generation == generation && impl->state == sckConnected) impl->read();
  }

  void write() {
    writing = true;
    Op* op = newOp();
    const std::string& front = outbox.front();
    // A write may accept only part of the text. If 4 of 10 bytes went out, the next call copies
    // the remaining 6, and the text leaves the queue once written reaches 10.
    op->buffer.assign(front.begin() + std::ptrdiff_t(written), front.end());
    g_output_stream_write_async(g_io_stream_get_output_stream(G_IO_STREAM(connection)),
                                op->buffer.data(), op->buffer.size(), G_PRIORITY_DEFAULT,
                                cancellable, &Impl::sent, op);
  }

  static void sent(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Op> op(static_cast<Op*>(data));
    GError* error = nullptr;
    const gssize n = g_output_stream_write_finish(G_OUTPUT_STREAM(source), result, &error);
    std::shared_ptr<Impl> impl = current(*op);
    if (!impl) {
      if (error) g_error_free(error);
      return;
    }
    if (n < 0) {
      impl->writing = false;
      impl->outbox.clear();
      impl->written = 0;
      impl->fail(error);
      g_error_free(error);
      return;
    }
    impl->written += size_t(n);
    if (impl->written >= impl->outbox.front().size()) {
      impl->outbox.pop_front();
      impl->written = 0;
    }
    if (!impl->outbox.empty()) {
      impl->write();
      return;
    }
    // Cleared before the event, so that a SendData made inside onSendComplete starts a write of
    // its own.
    impl->writing = false;
    if (impl->listener) impl->listener->onSendComplete();
  }

  CWinSockListener* listener;
  int16_t state = sckClosed;
  uint64_t generation = 0;
  GCancellable* cancellable = nullptr;
  GSocketConnection* connection = nullptr;
  std::string inbox;
  std::deque<std::string> outbox;
  size_t written = 0;  // of outbox.front()
  bool writing = false;
};

CWinSock::CWinSock(CWinSockListener* listener) : impl_(std::make_shared<Impl>(listener)) {
  // GIO completes its operations on the thread-default context of the
  // thread that starts them: that must be this thread's message loop, which
  // exists (and is made the default) from its first use.
  GetThreadMainContext();
}

CWinSock::~CWinSock() {
  // When the listener destroys this object during an event, the running callback still holds the
  // Impl and must find no listener afterwards.
  impl_->listener = nullptr;
  impl_->drop();
}

HRESULT CWinSock::Connect(const std::string& host, LONG port) {
  if (impl_->state != sckClosed) return errorResult(sckBadState);
  // The range check also keeps the cast to guint16 below from changing the port.
  if (port <= 0 || port > 65535 || host.empty()) return E_INVALIDARG;
  impl_->drop();
  impl_->cancellable = g_cancellable_new();
  GSocketClient* client = g_socket_client_new();
  g_socket_client_connect_to_host_async(client, host.c_str(), guint16(port), impl_->cancellable,
                                        &Impl::connected, impl_->newOp());
  g_object_unref(client);
  impl_->state = sckConnecting;
  return S_OK;
}

HRESULT CWinSock::SendData(const std::string& text) {
  if (impl_->state != sckConnected) return errorResult(sckBadState);
  // Nothing is queued for an empty text, so it brings no onSendComplete.
  if (text.empty()) return S_OK;
  impl_->outbox.push_back(text);
  if (!impl_->writing) impl_->write();
  return S_OK;
}

HRESULT CWinSock::GetData(std::string* text) {
  if (!text) return E_POINTER;
  const size_t n = completeUtf8Length(impl_->inbox);
  text->assign(impl_->inbox, 0, n);
  impl_->inbox.erase(0, n);
  return S_OK;
}

HRESULT CWinSock::Close() {
  impl_->drop();
  return S_OK;
}

int16_t CWinSock::get_State() const { return impl_->state; }

// Counts raw bytes, including an unfinished sequence at the end, so GetData may return less than
// this.
LONG CWinSock::get_BytesReceived() const { return LONG(impl_->inbox.size()); }

void CWinSock::detach() { impl_->listener = nullptr; }
