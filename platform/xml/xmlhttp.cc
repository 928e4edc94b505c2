// The XMLHTTP request object on libcurl.
#include <arpa/inet.h>
#include <iconv.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "platform/xml/internals.h"
#include "platform/xml/lazylibs.h"

namespace MSXML2 {
namespace {

constexpr HRESULT kPending = HRESULT(0x8000000Au);  // E_PENDING

// `text` points at a string literal, so a Status can be copied freely and nothing has to be
// released.
struct Status {
  long code;
  const char* text;
};

// WinINet error codes for exchanges that got no HTTP answer.
Status transportStatus(CURLcode rc) {
  // Several curl codes share one number where the caller sees the same event: a reset while
  // sending, while receiving or in mid-body all give 12030. A code not listed here falls to 12152,
  // so a failed transfer still gets a non-zero status, which perform and sendWith rely on to tell
  // failure from success.
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {12007, "The server name or address could not be resolved"};
    case CURLE_COULDNT_CONNECT:
      return {12029, "A connection with the server could not be established"};
    case CURLE_OPERATION_TIMEDOUT:
      return {12002, "The operation timed out"};
    case CURLE_TOO_MANY_REDIRECTS:
      return {12156, "The redirection failed"};
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {12006, "The URL does not use a recognized protocol"};
    case CURLE_PEER_FAILED_VERIFICATION:
      return {12045, "The certificate authority is invalid or incorrect"};
    case CURLE_SSL_CONNECT_ERROR:
      return {12157, "An error occurred in the secure channel support"};
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return {12030, "The connection with the server was terminated abnormally"};
    default:
      return {12152, "The server returned an invalid or unrecognized response"};
  }
}

// Stands in when the status line carries no phrase, as HTTP/2 answers do: "HTTP/2 404" then reads
// as "Not Found". Codes not listed yield an empty string, never null.
const char* reasonPhrase(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

// Works byte by byte, so offsets found in the result also fit the original string; charsetOf
// depends on that. The cast matters because std::tolower is undefined for negative char values.
std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// CR and LF are in the set because header lines arrive from libcurl with their line ending
// attached. A string of blanks alone gives an empty one.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Converts `in` from the charset `from` to UTF-8. False means that iconv does not know the
// charset, or that bad input left nothing in `out`; text with some replaced bytes still counts as
// converted, and empty input succeeds with an empty `out`.
bool convert(const std::string& in, const char* from, std::string& out) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == iconv_t(-1)) return false;
  out.clear();
  std::vector<char> buf(in.size() * 4 + 16);
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  bool ok = true;
  while (srcLeft > 0) {
    // Each round starts again at the front of the buffer, while `src` and `srcLeft` carry the
    // position on. The buffer can therefore fill up (E2BIG) without loss: what was produced is
    // appended first, then the loop resumes.
    char* dst = buf.data();
    size_t dstLeft = buf.size();
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(buf.data(), size_t(dst - buf.data()));
    if (r == size_t(-1)) {
      if (errno == E2BIG) continue;
      // An undecodable byte becomes U+FFFD and decoding goes on.
      out += "\xEF\xBF\xBD";
      ++src;
      --srcLeft;
      ok = false;
    }
  }
  iconv_close(cd);
  return ok || !out.empty();
}

// An IP address with IPv4-mapped IPv6 addresses taken as IPv4.
struct Address {
  bool v6 = false;
  // The unused tail must stay zero for IPv4, since whole arrays are compared and isWildcard looks
  // at all sixteen bytes.
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
};

std::optional<Address> parseAddress(const char* text) {
  Address a;
  if (inet_pton(AF_INET, text, a.bytes.data()) == 1) return a;
  if (inet_pton(AF_INET6, text, a.bytes.data()) != 1) return std::nullopt;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a.bytes.data(), mapped, 12) == 0) {
    // Moves the embedded IPv4 address to the front and clears the rest, which still holds the FF
    // FF marker and the old copy.
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
    return a;
  }
  a.v6 = true;
  return a;
}

bool isLoopback(const Address& a) {
  if (!a.v6) return a.bytes[0] == 127;
  static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a.bytes.data(), one, 16) == 0;
}

bool isWildcard(const Address& a) {
  return std::all_of(a.bytes.begin(), a.bytes.end(), [](uint8_t b) { return b == 0; });
}

// "0100007F" or four such words, as the kernel prints a socket address in
// /proc/net/tcp(6): each 32-bit word in this machine's byte order.
std::optional<Address> parseProcAddress(const std::string& hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  uint8_t raw[16] = {};
  // Parsing a word as a number and storing it back in native order restores the bytes as they
  // stood in memory. On a little-endian machine "0100007F" becomes 0x0100007F, stored as 7F 00 00
  // 01, that is 127.0.0.1.
  for (size_t w = 0; w < hex.size() / 8; ++w) {
    char* end = nullptr;
    const std::string word = hex.substr(w * 8, 8);
    uint32_t v = uint32_t(std::strtoul(word.c_str(), &end, 16));
    if (!end || *end) return std::nullopt;
    std::memcpy(raw + w * 4, &v, 4);
  }
  char text[INET6_ADDRSTRLEN];
  // The detour through text lets parseAddress fold IPv4-mapped addresses from the tcp6 table into
  // IPv4.
  if (!inet_ntop(hex.size() == 8 ? AF_INET : AF_INET6, raw, text, sizeof text)) return std::nullopt;
  return parseAddress(text);
}

// Whether a listener bound to `bound` takes connections to `peer`.
bool takesConnectionsTo(const Address& bound, const Address& peer) {
  // An IPv6 wildcard listener may take IPv4 connections too.
  if (isWildcard(bound) && (bound.v6 || !peer.v6)) return true;
  return bound.bytes == peer.bytes && bound.v6 == peer.v6;
}

// The owners of the TCP listeners on `port` that take connections to
// `peer`, asked of the kernel's socket table through sock_diag: only the
// listening sockets come back, where /proc/net/tcp lists every socket of
// the machine. False when the kernel cannot be asked this way.
bool listenerOwnersFromKernel(const Address& peer, int port, std::vector<uid_t>* owners) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  bool complete = true;
  // A dump request covers one address family, so the question is put twice over the same socket,
  // and the first dump is read to its end before the second is asked for.
  for (const int family : {AF_INET, AF_INET6}) {
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // The dump flag makes the kernel send every matching socket, spread over as many messages as
    // needed and closed by NLMSG_DONE.
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.header.nlmsg_seq = uint32_t(family);
    ask.request.sdiag_family = uint8_t(family);
    ask.request.sdiag_protocol = IPPROTO_TCP;
    // The field is a bit mask of TCP states: TCP_LISTEN is 10, so bit 10 (0x400) asks for
    // listeners alone.
    ask.request.idiag_states = 1u << TCP_LISTEN;
    // The port id left at zero addresses the message to the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        ssize_t(sizeof ask)) {
      complete = false;
      break;
    }
    bool done = false;
    alignas(nlmsghdr) char buffer[16384];
    // One recv may hold several netlink messages, and the dump may need several recvs. Only
    // NLMSG_DONE ends it well; an error or an empty read marks the list as incomplete.
    while (!done && complete) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        complete = false;
        break;
      }
      int left = int(n);
      // NLMSG_NEXT advances the pointer and also reduces `left`, and NLMSG_OK stops the walk
      // before a header that would run past what was received.
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
           h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        // Anything but a full socket record, the kernel's refusal included, makes the whole answer
        // unusable, and listenerOwners then turns to /proc.
        if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          complete = false;
          break;
        }
        const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // State and port are checked here because the request asked for listeners on any port. The
        // kernel gives the port in network byte order, hence ntohs before the comparison.
        if (socket->idiag_state != TCP_LISTEN || ntohs(socket->id.idiag_sport) != port) continue;
        Address bound;
        if (socket->idiag_family == AF_INET) {
          // The address is already in network byte order, the order inet_pton gives, so it is
          // copied as it is.
          std::memcpy(bound.bytes.data(), socket->id.idiag_src, 4);
        } else {
          char text[INET6_ADDRSTRLEN];
          if (!inet_ntop(AF_INET6, socket->id.idiag_src, text, sizeof text)) continue;
          // Goes through parseAddress so that a socket bound to an IPv4-mapped address compares as
          // IPv4.
          std::optional<Address> parsed = parseAddress(text);
          if (!parsed) continue;
          bound = *parsed;
        }
        if (takesConnectionsTo(bound, peer)) owners->push_back(uid_t(socket->idiag_uid));
      }
    }
  }
  ::close(fd);
  return complete;
}

// The owners of the listening sockets of this network namespace that take
// connections to `peer`:`port`.
std::vector<uid_t> listenerOwners(const Address& peer, int port) {
  std::vector<uid_t> owners;
  if (listenerOwnersFromKernel(peer, port, &owners)) return owners;
  // A dump that broke off may have added some owners already; the tables are read from the start,
  // so the partial list is dropped.
  owners.clear();
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // A table that cannot be opened, such as tcp6 on a kernel without IPv6, simply yields no
    // lines.
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      char local[64], remote[64], state[8];
      unsigned long uid = 0;
      // sl local rem st tx:rx tr:when retrnsmt uid
      if (std::sscanf(line.c_str(), " %*[^:]: %63s %63s %7s %*s %*s %*s %lu", local, remote, state,
                      &uid) != 4)
        continue;
      if (std::strcmp(state, "0A") != 0) continue;  // TCP_LISTEN
      std::string at(local);
      size_t colon = at.find(':');
      if (colon == std::string::npos) continue;
      // The port is printed as plain hexadecimal, unlike the address: "1F90" is 8080.
      if (std::strtol(at.c_str() + colon + 1, nullptr, 16) != port) continue;
      std::optional<Address> bound = parseProcAddress(at.substr(0, colon));
      if (!bound) continue;
      if (takesConnectionsTo(*bound, peer)) owners.push_back(uid_t(uid));
    }
  }
  return owners;
}

// Why a connection to `ip`:`port` must carry nothing: a peer on this machine
// whose listening socket belongs to another user of it (any of them can bind
// a free port first). A peer is on this machine when it is a loopback
// address or the connection's own local address (any address of this
// machine's interfaces, which the kernel connects over loopback). Empty when
// the peer may be spoken to.
std::string foreignLoopbackPeer(const char* ip, const char* localIp, int port) {
  // libcurl passes both addresses as text. A missing or unreadable peer address ends in a refusal,
  // while a missing local address only switches off the own-address test below.
  std::optional<Address> peer = ip ? parseAddress(ip) : std::nullopt;
  if (!peer) return "The server's address cannot be read; nothing was sent to it.";
  const std::optional<Address> local = localIp ? parseAddress(localIp) : std::nullopt;
  const bool ownAddress = local && local->v6 == peer->v6 && local->bytes == peer->bytes;
  // Peers on other machines leave here, so the socket tables are read for local connections only.
  if (!isLoopback(*peer) && !ownAddress) return {};
  const std::string where = std::string(ip) + " port " + std::to_string(port);
  // The listener stays while it takes connections; a second look covers a
  // table that changed while it was read.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // An empty list means that no listener was found, not that the port is free to use: the
    // connection exists, so someone accepted it. Hence the retry, and the refusal once both looks
    // find nothing.
    std::vector<uid_t> owners = listenerOwners(*peer, port);
    if (owners.empty()) continue;
    // Every matching listener must belong to the effective user. A wildcard listener and one bound
    // to the exact address can both match, and the table does not say which of them took this
    // connection.
    for (uid_t owner : owners)
      if (owner != geteuid())
        return "The server at " + where + " on this computer belongs to another user (uid " +
               std::to_string(owner) + "); nothing was sent to it.";
    return {};
  }
  return "The owner of the server at " + where + " on this computer cannot be found; nothing was sent to it.";
}

// The answers all exchanges of the process are receiving, against the
// process's budget for them.
struct ProcessResponses {
  std::atomic<uint64_t> budget{0};  // 0: none
  std::atomic<uint64_t> inFlight{0};
  // Highest value `inFlight` has reached since setProcessResponseBudget last reset it.
  std::atomic<uint64_t> peak{0};

  // False, counting nothing, when `bytes` more would pass the budget.
  bool reserve(uint64_t bytes) {
    // The limit is read once per call; a budget changed meanwhile applies from the next
    // reservation.
    const uint64_t limit = budget.load();
    uint64_t now = inFlight.load();
    do {
      // Written as a subtraction so that a huge `bytes` cannot wrap the sum, with `now > limit`
      // tested first because the budget may have been lowered below what is already held. With a
      // limit of 100 and 90 in flight, 10 more pass and 11 are refused.
      if (limit && (now > limit || bytes > limit - now)) return false;
    } while (!inFlight.compare_exchange_weak(now, now + bytes));
    uint64_t highest = peak.load();
    // Raises the peak only while it is lower than this reservation's total; if another thread
    // stores a higher one, the loop ends without touching it.
    while (highest < now + bytes && !peak.compare_exchange_weak(highest, now + bytes)) {
    }
    return true;
  }
  // Must be called with exactly what reserve granted: the counter is unsigned and would wrap below
  // zero.
  void giveBack(uint64_t bytes) { inFlight.fetch_sub(bytes); }
};

ProcessResponses& processResponses() {
  static ProcessResponses responses;
  return responses;
}

// libcurl, loaded and initialised on first use.
const lazy::Curl& curlApi() {
  const char* why = "";
  // Fills `why` with the reason when the library cannot be had, which then becomes the text of the
  // error thrown.
  const lazy::Curl* api = lazy::curl(&why);
  if (!api) throw _com_error(E_FAIL, why);
  static std::once_flag once;
  // curl_global_init must not run twice at once, and requests may start on several threads.
  std::call_once(once, [api] { api->global_init(CURL_GLOBAL_DEFAULT); });
  return *api;
}

void ensureCurl() { curlApi(); }

// libcurl reads its option as a long, a curl_off_t or a pointer: nothing
// else may go through its variable arguments.
template <class T>
CURLcode setOption(CURL* c, CURLoption option, T value) {
  static_assert(std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> || std::is_pointer_v<T>);
  return curlApi().easy_setopt(c, option, value);
}

// One request that can be reused through open, setRequestHeader and send. perform runs the
// transfer on the caller's thread or on `worker`; libcurl then calls onConnected, onHeader, onBody
// and onProgress, which fill the answer fields, and advance moves readyState from 1 to 4. `mu`
// guards the fields but is never held while the handler runs, so a handler may call back into the
// object.
class HttpRequest final : public IXMLHTTPRequest {
 public:
  // A running transfer sees `aborted` in onProgress and stops, so the join ends. The lock is
  // released before it because the worker needs `mu` to finish. When the worker itself drops the
  // last reference, the destructor runs on that thread, and joining itself would deadlock; it is
  // detached instead.
  ~HttpRequest() override {
    std::thread t;
    {
      std::lock_guard l(mu);
      aborted = true;
      t = std::move(worker);
    }
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else t.join();
    }
  }

  // Request, set by open/setRequestHeader/send.
  std::mutex mu;
  long readyState = 0;
  uint64_t generation = 0;  // bumped by open and abort; stale transfers drop their results
  // Set by send and cleared by open and abort; it keeps a second send or a late header out while
  // readyState is still 1.
  bool sent = false;
  bool async = true;
  // Stays true from abort until the next open.
  bool aborted = false;
  std::string method, url, user, password;
  bool hasCredentials = false;
  std::vector<std::pair<std::string, std::string>> requestHeaders;
  long resolveTimeout = 0, connectTimeout = 60000, sendTimeout = 30000, receiveTimeout = 30000;
  long totalTimeout = kDefaultTotalTimeout;
  uint64_t maxResponseBytes = kDefaultMaxResponseBytes;
  // Kept across open and abort, so it is set once for all exchanges of the object.
  std::function<void()> handler;
  std::thread worker;

  // Answer.
  long status = 0;
  std::string statusText;
  std::vector<std::pair<std::string, std::string>> responseHeaders;
  std::string body;
  // The type sendWith proposes for the request body, not the type of the answer, which stands in
  // `responseHeaders`.
  std::string contentType;

  // Sets readyState and calls the handler outside the lock, unless the
  // transfer went stale meanwhile.
  void advance(uint64_t gen, long state) {
    std::function<void()> h;
    {
      std::lock_guard l(mu);
      // States only move forward, so perform can ask for 2, 3 and 4 at the end without repeating
      // those the callbacks have announced.
      if (gen != generation || aborted || readyState >= state) return;
      readyState = state;
      // Copied so that the call needs no lock and the handler may replace itself while it runs.
      h = handler;
    }
    if (h) {
      try {
        h();
      } catch (...) {
        // The handler's failure is its own; the exchange goes on.
      }
    }
  }

  // What the libcurl callbacks share during one perform. It lives on perform's stack, used by the
  // transferring thread alone, so its own fields need no lock.
  struct Transfer {
    Transfer(HttpRequest* self, uint64_t gen, uint64_t maxBytes)
        : self(self), gen(gen), maxBytes(maxBytes) {}
    // Covers the way out by exception; after a normal end `counted` is already zero and nothing is
    // given back twice.
    ~Transfer() { giveBack(); }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    HttpRequest* self;
    uint64_t gen;
    uint64_t maxBytes;
    bool headersDone = false;
    bool bodyStarted = false;
    uint64_t received = 0;  // headers and decoded body of every answer so far
    uint64_t counted = 0;   // of those, what the process's budget holds for it
    // Why the transfer was stopped here rather than by the transport.
    long refusedStatus = 0;
    std::string refusal;

    // False once the answer outgrows its cap or the process's budget.
    bool take(size_t bytes) {
      received += bytes;
      // An answer of exactly `maxBytes` passes. Redirects and interim answers add to the same sum,
      // so a chain of them cannot exceed the cap either.
      if (received > maxBytes) {
        refuseTooLarge();
        return false;
      }
      if (!processResponses().reserve(bytes)) {
        refusedStatus = 12152;
        refusal = "The answers this program is receiving together would be larger than its limit of " +
                  std::to_string(processResponses().budget.load()) + " bytes.";
        return false;
      }
      // Counted only once the reservation is granted, so giveBack returns exactly what was taken.
      counted += bytes;
      return true;
    }
    void refuseTooLarge() {
      refusedStatus = 12152;
      refusal = "The answer is larger than the limit of " + std::to_string(maxBytes) + " bytes.";
    }
    void giveBack() {
      processResponses().giveBack(counted);
      counted = 0;
    }
  };

  // Gets the addresses of the connection in use, not those of the URL, so a host name or a
  // redirect that leads to this machine is checked as well.
  static int onConnected(void* p, char* peerIp, char* localIp, int peerPort, int) {
    auto* t = static_cast<Transfer*>(p);
    std::string why = foreignLoopbackPeer(peerIp, localIp, peerPort);
    if (why.empty()) return CURL_PREREQFUNC_OK;
    t->refusedStatus = ERROR_ACCESS_DENIED;
    t->refusal = why;
    return CURL_PREREQFUNC_ABORT;
  }

  // libcurl calls this once per header line, the status line and the closing blank line included.
  // Returning less than it was given ends the transfer.
  static size_t onHeader(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    if (!t->take(size * n)) return 0;
    std::string line(data, size * n);
    HttpRequest* r = t->self;
    {
      std::lock_guard l(r->mu);
      // Lines for an outdated exchange are swallowed without being stored; onProgress is what
      // stops it.
      if (t->gen != r->generation) return size * n;
      if (line.rfind("HTTP/", 0) == 0) {
        // A new answer (after 1xx or a redirect): forget the previous one.
        r->responseHeaders.clear();
        // "HTTP/1.1 404 Not Found" has its blanks at 8 and 12: the status is read from 9 on, the
        // text from 13 on.
        size_t sp = line.find(' ');
        r->status = sp == std::string::npos ? 0 : std::strtol(line.c_str() + sp + 1, nullptr, 10);
        size_t sp2 = sp == std::string::npos ? std::string::npos : line.find(' ', sp + 1);
        r->statusText = sp2 == std::string::npos ? std::string() : trim(line.substr(sp2 + 1));
        if (r->statusText.empty()) r->statusText = reasonPhrase(r->status);
        return size * n;
      }
      std::string t2 = trim(line);
      if (!t2.empty()) {
        size_t colon = t2.find(':');
        if (colon != std::string::npos)
          r->responseHeaders.emplace_back(trim(t2.substr(0, colon)), trim(t2.substr(colon + 1)));
        return size * n;
      }
    }
    // The blank line that ends the headers of the final answer.
    bool final = true;
    {
      std::lock_guard l(r->mu);
      // Two kinds of blank line do not count: that of an interim 1xx answer, and that of a
      // redirect with a Location, which libcurl follows. A 304 has no Location as a rule and is
      // final.
      if (r->status < 200) final = false;
      if (r->status >= 300 && r->status < 400)
        for (auto& [k, v] : r->responseHeaders)
          if (lower(k) == "location") final = false;
    }
    // The lock is released by now, as advance takes it again.
    if (final && !t->headersDone) {
      t->headersDone = true;
      r->advance(t->gen, 2);
    }
    return size * n;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    if (!t->take(size * n)) return 0;
    HttpRequest* r = t->self;
    {
      std::lock_guard l(r->mu);
      // Returning 0 for a non-empty block makes libcurl stop at once, without waiting for the next
      // progress call.
      if (t->gen != r->generation || r->aborted) return 0;
      r->body.append(data, size * n);
    }
    if (!t->bodyStarted) {
      t->bodyStarted = true;
      // State 2 has to come before 3, even when onHeader did not judge the headers final, as with
      // a 3xx whose body is delivered.
      if (!t->headersDone) {
        t->headersDone = true;
        r->advance(t->gen, 2);
      }
      r->advance(t->gen, 3);
    }
    return size * n;
  }

  // A non-zero result ends the transfer. libcurl calls this while idle too, which is how abort and
  // the destructor get through to a silent connection.
  static int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(p);
    std::lock_guard l(t->self->mu);
    return t->gen != t->self->generation || t->self->aborted ? 1 : 0;
  }

  // Runs one exchange; the transport failure, if any (0 for none).
  long perform(uint64_t gen, const std::string& payload) {
    std::string m, u, usr, pwd, payloadType;
    std::vector<std::pair<std::string, std::string>> headers;
    long connectMs, receiveMs, totalMs;
    uint64_t maxBytes;
    bool credentials;
    {
      // Everything the transfer needs is copied in one go, so later calls to the setters cannot
      // change it halfway, and libcurl runs without the lock.
      std::lock_guard l(mu);
      m = method;
      u = url;
      usr = user;
      pwd = password;
      credentials = hasCredentials;
      headers = requestHeaders;
      connectMs = connectTimeout;
      // libcurl's connect timeout includes the name lookup, so the two are added: 5000 and 60000
      // give 65000 ms. With no connect timeout, the resolve timeout has no effect.
      if (resolveTimeout > 0 && connectMs > 0) connectMs += resolveTimeout;
      // The low-speed rule below watches both directions with one value, so the more patient of
      // the two is used.
      receiveMs = std::max(sendTimeout, receiveTimeout);
      totalMs = totalTimeout;
      maxBytes = maxResponseBytes;
      payloadType = contentType;
    }
    CURL* c = curlApi().easy_init();
    if (!c) throw _com_error(E_OUTOFMEMORY);
    Transfer t(this, gen, maxBytes);
    setOption(c, CURLOPT_URL, u.c_str());
    // Limits redirects as well as the first address, so an answer cannot lead to file: or another
    // scheme libcurl supports.
    setOption(c, CURLOPT_PROTOCOLS_STR, "http,https");
    setOption(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    setOption(c, CURLOPT_FOLLOWLOCATION, 1L);
    setOption(c, CURLOPT_MAXREDIRS, 10L);
    // Keeps libcurl from using signals for its timeouts, which would not suit transfers on several
    // threads.
    setOption(c, CURLOPT_NOSIGNAL, 1L);
    setOption(c, CURLOPT_ACCEPT_ENCODING, "");
    if (connectMs > 0) setOption(c, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
    if (totalMs > 0) setOption(c, CURLOPT_TIMEOUT_MS, totalMs);
    // An answer that declares its length is refused before it is read.
    setOption(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(std::min<uint64_t>(maxBytes, INT64_MAX)));
    if (receiveMs > 0) {
      // No byte for that long ends the exchange.
      setOption(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
      // The option counts whole seconds: 30000 ms gives 30, while 500 ms would give 0, which
      // switches the check off, and is raised to 1.
      setOption(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, receiveMs / 1000));
    }
    if (credentials) {
      setOption(c, CURLOPT_USERNAME, usr.c_str());
      setOption(c, CURLOPT_PASSWORD, pwd.c_str());
      // With two schemes offered, libcurl first learns from the server which it accepts and then
      // picks the stronger.
      setOption(c, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    }
    // POST and PUT count as having a body even when it is empty, so that a length of zero is sent.
    // A payload given with GET or HEAD is ignored further down.
    bool hasBody = !payload.empty() || m == "POST" || m == "PUT";
    if (m == "GET") {
      setOption(c, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
      setOption(c, CURLOPT_NOBODY, 1L);
    } else {
      if (m != "POST") setOption(c, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    if (hasBody && m != "GET" && m != "HEAD") {
      // Switches on sending a body; the method name set through CURLOPT_CUSTOMREQUEST still
      // stands, so a PUT goes out as PUT.
      setOption(c, CURLOPT_POST, 1L);
      // Must come before CURLOPT_COPYPOSTFIELDS, which copies as many bytes as this says; without
      // it the copy would stop at the first zero byte.
      setOption(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(payload.size()));
      setOption(c, CURLOPT_COPYPOSTFIELDS, payload.c_str());
    }
    curl_slist* list = nullptr;
    bool typed = false;
    for (auto& [k, v] : headers) {
      if (lower(k) == "content-type") typed = true;
      std::string line = v.empty() ? k + ";" : k + ": " + v;  // "Name;" sends an empty value
      list = curlApi().slist_append(list, line.c_str());
    }
    // A Content-Type set by the caller wins over the one that goes with the kind of body sent.
    if (hasBody && !typed && !payloadType.empty())
      list = curlApi().slist_append(list, ("Content-Type: " + payloadType).c_str());
    else if (hasBody && !typed)
      list = curlApi().slist_append(list, "Content-Type:");  // no form type of curl's own
    // A name without a value removes the header, so libcurl does not announce a body with "Expect:
    // 100-continue" and wait for the server's consent.
    list = curlApi().slist_append(list, "Expect:");
    // libcurl keeps the pointer and does not copy the list, so it may be freed only after
    // easy_perform.
    setOption(c, CURLOPT_HTTPHEADER, list);
    setOption(c, CURLOPT_HEADERFUNCTION, onHeader);
    setOption(c, CURLOPT_HEADERDATA, &t);
    setOption(c, CURLOPT_WRITEFUNCTION, onBody);
    setOption(c, CURLOPT_WRITEDATA, &t);
    setOption(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    setOption(c, CURLOPT_XFERINFODATA, &t);
    // Progress reporting is off by default, and onProgress would never be called without this.
    setOption(c, CURLOPT_NOPROGRESS, 0L);
    // Runs on every connection, before a byte of the request goes out.
    setOption(c, CURLOPT_PREREQFUNCTION, onConnected);
    setOption(c, CURLOPT_PREREQDATA, &t);
    CURLcode rc = curlApi().easy_perform(c);
    curlApi().slist_free_all(list);
    curlApi().easy_cleanup(c);
    // The exchange is over: its answer no longer counts against the
    // process's budget once the caller can see it end.
    t.giveBack();
    long failure = 0;
    {
      std::lock_guard l(mu);
      // The fields now belong to a newer open or were given up by abort, so nothing is written and
      // no failure is reported.
      if (gen != generation || aborted) return 0;
      // Here libcurl refused the declared length on its own, before take saw the body; the caller
      // gets the same message in both cases.
      if (rc == CURLE_FILESIZE_EXCEEDED) t.refuseTooLarge();
      // A refusal in a callback reaches this point as a general curl abort code, so the recorded
      // reason goes first.
      if (rc != CURLE_OK && t.refusedStatus) {
        std::string().swap(body);  // its memory too, not only its length
        status = t.refusedStatus;
        statusText = t.refusal;
        failure = t.refusedStatus;
      } else if (rc != CURLE_OK) {
        Status s = transportStatus(rc);
        status = s.code;
        statusText = s.text;
        failure = s.code;
      }
    }
    // An answer without a body, or a failure before any header, still passes through 2 and 3 on
    // its way to 4. Failures end in state 4 too, with the reason in the status fields.
    if (!t.headersDone) advance(gen, 2);
    advance(gen, 3);
    advance(gen, 4);
    return failure;
  }
};

// The downcast holds because createXMLHTTPRequest builds an HttpRequest for each request it hands
// out.
HttpRequest* impl(IXMLHTTPRequest* p) { return static_cast<HttpRequest*>(p); }
const HttpRequest* impl(const IXMLHTTPRequest* p) { return static_cast<const HttpRequest*>(p); }

// Only the known names are raised to upper case: "get" becomes "GET", while "patch" stays as
// written, since method names are case-sensitive in HTTP.
std::string upperMethod(const std::string& m) {
  static const char* known[] = {"DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT"};
  std::string u = m;
  for (char& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
  for (const char* k : known)
    if (u == k) return u;
  return m;
}

// Common end of the send overloads. Synchronous requests run here and throw on a transport
// failure; asynchronous ones return at once and show it through state 4 and the status. An HTTP
// error such as 404 is not a failure in either case.
void sendWith(IXMLHTTPRequest* self, const std::string& payload, const std::string& type) {
  HttpRequest* r = impl(self);
  uint64_t gen;
  bool async;
  std::thread old;
  {
    std::lock_guard l(r->mu);
    if (r->readyState != 1 || r->sent) throwError(E_FAIL, "The request must be opened before it is sent.");
    r->sent = true;
    r->contentType = type;
    gen = r->generation;
    async = r->async;
    // Assigning to a std::thread that is still joinable ends the program, so an earlier worker is
    // taken out first and joined without the lock it may need.
    old = std::move(r->worker);
  }
  if (old.joinable()) old.join();
  if (!async) {
    long failure = r->perform(gen, payload);
    // get_statusText works here because perform has already reached state 4. An unresolved host,
    // 12007, is thrown as 0x80072EE7.
    if (failure) throwError(HRESULT_FROM_WIN32(DWORD(failure)), r->get_statusText());
    return;
  }
  IXMLHTTPRequestPtr keep(self);  // the exchange outlives the caller's references
  // Held until `worker` is assigned: the new thread needs `mu` to begin, so a handler that calls
  // abort finds its own thread there.
  std::lock_guard l(r->mu);
  r->worker = std::thread([keep, r, gen, payload]() mutable {
    // An exception that left the thread function would end the process.
    try {
      r->perform(gen, payload);
    } catch (...) {
    }
    keep = nullptr;  // may delete the object: its destructor detaches this thread
  });
}

}  // namespace

IXMLHTTPRequestPtr createXMLHTTPRequest() {
  // Throws here when libcurl cannot be loaded, so the caller learns of it before setting up a
  // request.
  ensureCurl();
  return IXMLHTTPRequestPtr(new HttpRequest);
}

IXMLHTTPRequest::~IXMLHTTPRequest() = default;

void IXMLHTTPRequest::open(const std::string& method, const std::string& url, const _variant_t& async,
                           const _variant_t& user, const _variant_t& password) {
  std::string scheme = lower(url.substr(0, url.find(':')));
  if ((scheme != "http" && scheme != "https") || url.find("://") == std::string::npos)
    throwError(E_INVALIDARG, "Only http and https addresses can be opened: " + url);
  if (method.empty()) throwError(E_INVALIDARG, "The method is missing.");
  bool isAsync = true;
  // A missing or empty argument means asynchronous. Other types go by their text: a number 0 turns
  // into "0" and makes the request synchronous.
  if (!(async.vt == VT_ERROR && async.scode == DISP_E_PARAMNOTFOUND) && async.vt != VT_EMPTY)
    isAsync = async.vt == VT_BOOL ? async.boolVal != VARIANT_FALSE : _bstr_t(static_cast<const VARIANT&>(async)).str() != "0";
  // Only a string counts as given.
  auto given = [](const _variant_t& v, std::string& out) {
    if (v.vt == VT_BSTR) {
      out = v.bstrVal;
      return true;
    }
    return false;
  };
  // Stops the previous exchange and, unless called from its own handler, waits for it, before the
  // fields it writes to are reset. It takes the lock itself, so it must stay outside the block
  // below.
  abort();
  HttpRequest* r = impl(this);
  uint64_t gen;
  {
    std::lock_guard l(r->mu);
    gen = ++r->generation;
    r->aborted = false;
    r->sent = false;
    r->method = upperMethod(method);
    r->url = url;
    r->async = isAsync;
    r->user.clear();
    r->password.clear();
    // The user name alone decides whether credentials are used; a password without one is stored
    // but not sent.
    r->hasCredentials = given(user, r->user);
    given(password, r->password);
    r->requestHeaders.clear();
    r->status = 0;
    r->statusText.clear();
    r->responseHeaders.clear();
    r->body.clear();
    // advance refuses to go to a state already reached, so the count starts again below 1.
    r->readyState = 0;
  }
  r->advance(gen, 1);
}

void IXMLHTTPRequest::setRequestHeader(const std::string& header, const std::string& value) {
  HttpRequest* r = impl(this);
  std::lock_guard l(r->mu);
  if (r->readyState != 1 || r->sent) throwError(E_FAIL, "Headers can be set only between open and send.");
  // A colon in the name or a line break in either part would end the field early and turn the rest
  // into something else. A name set twice is kept and sent twice.
  if (header.empty() || header.find_first_of(":\r\n") != std::string::npos ||
      value.find_first_of("\r\n") != std::string::npos)
    throwError(E_INVALIDARG, "The header is not valid: " + header);
  r->requestHeaders.emplace_back(header, value);
}

void IXMLHTTPRequest::send() { sendWith(this, std::string(), std::string()); }

void IXMLHTTPRequest::send(const std::string& body) {
  sendWith(this, body, "text/plain; charset=UTF-8");
}

void IXMLHTTPRequest::send(const IXMLDOMNodePtr& body) {
  // A null node means a request without a body.
  if (!body) {
    send();
    return;
  }
  sendWith(this, body->get_xml(), "text/xml; charset=UTF-8");
}

void IXMLHTTPRequest::abort() {
  HttpRequest* r = impl(this);
  std::thread t;
  {
    std::lock_guard l(r->mu);
    // The marks are set under the lock and the thread is joined outside it, since the transfer
    // must take `mu` to notice them. The handler is not called for the return to state 0.
    r->aborted = true;
    ++r->generation;
    r->readyState = 0;
    r->sent = false;
    t = std::move(r->worker);
  }
  if (t.joinable()) {
    // Reached when the handler itself calls abort or open; the detached thread holds its own
    // reference to the object and finishes as a stale transfer.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

void IXMLHTTPRequest::put_onreadystatechange(std::function<void()> handler) {
  HttpRequest* r = impl(this);
  std::lock_guard l(r->mu);
  r->handler = std::move(handler);
}

// Milliseconds, read when an exchange starts, so a running one keeps its old values. Zero or less
// leaves the matching curl option unset.
void IXMLHTTPRequest::setTimeouts(long resolveTimeout, long connectTimeout, long sendTimeout,
                                  long receiveTimeout) {
  HttpRequest* r = impl(this);
  std::lock_guard l(r->mu);
  r->resolveTimeout = resolveTimeout;
  r->connectTimeout = connectTimeout;
  r->sendTimeout = sendTimeout;
  r->receiveTimeout = receiveTimeout;
}

// Applies from the next exchange, like the timeouts. A `totalTimeout` of zero or less sets no
// overall limit, but a `maxBytes` of zero refuses any answer.
void IXMLHTTPRequest::setResponseLimits(long totalTimeout, uint64_t maxBytes) {
  HttpRequest* r = impl(this);
  std::lock_guard l(r->mu);
  r->totalTimeout = totalTimeout;
  r->maxResponseBytes = maxBytes;
}

void IXMLHTTPRequest::setProcessResponseBudget(uint64_t bytes) {
  ProcessResponses& responses = processResponses();
  responses.budget = bytes;
  // The peak restarts from what is being received now, so a later reading covers only the time
  // since this call.
  responses.peak = responses.inFlight.load();
}

uint64_t IXMLHTTPRequest::processResponseBytes() { return processResponses().inFlight.load(); }

uint64_t IXMLHTTPRequest::processResponsePeak() { return processResponses().peak.load(); }

long IXMLHTTPRequest::get_readyState() const {
  // Locking changes the mutex, which a const object would not allow.
  auto* r = const_cast<HttpRequest*>(impl(this));
  std::lock_guard l(r->mu);
  return r->readyState;
}

namespace {
// Runs `f` under the lock once the exchange has ended, and throws E_PENDING before that. `f` must
// not call another getter, which would lock again. The `auto` return type copies the result, so no
// reference escapes the lock.
template <class F>
auto whenDone(const IXMLHTTPRequest* p, F f) {
  auto* r = const_cast<HttpRequest*>(impl(p));
  std::lock_guard l(r->mu);
  if (r->readyState != 4) throwError(kPending, "The data necessary to complete this operation is not yet available.");
  return f(*r);
}

std::string charsetOf(const std::string& contentType) {
  std::string ct = lower(contentType);
  size_t at = ct.find("charset=");
  if (at == std::string::npos) return {};
  // 8 is the length of "charset=". From `text/html; charset="ISO-8859-1"; x=1` this takes the
  // rest, cuts it at the semicolon and strips the quotes, leaving ISO-8859-1.
  std::string cs = contentType.substr(at + 8);
  size_t end = cs.find(';');
  if (end != std::string::npos) cs = cs.substr(0, end);
  cs = trim(cs);
  if (cs.size() >= 2 && (cs.front() == '"' || cs.front() == '\'')) cs = cs.substr(1, cs.size() - 2);
  return cs;
}
}  // namespace

long IXMLHTTPRequest::get_status() const {
  return whenDone(this, [](HttpRequest& r) { return r.status; });
}

std::string IXMLHTTPRequest::get_statusText() const {
  return whenDone(this, [](HttpRequest& r) { return r.statusText; });
}

std::string IXMLHTTPRequest::getResponseHeader(const std::string& header) const {
  return whenDone(this, [&](HttpRequest& r) {
    // Names are compared without regard to case. Repeated headers are joined in order of arrival,
    // as in "a, b"; an absent one gives an empty string.
    std::string want = lower(header), out;
    for (auto& [k, v] : r.responseHeaders)
      if (lower(k) == want) out += (out.empty() ? "" : ", ") + v;
    return out;
  });
}

std::string IXMLHTTPRequest::getAllResponseHeaders() const {
  return whenDone(this, [](HttpRequest& r) {
    std::string out;
    for (auto& [k, v] : r.responseHeaders) out += k + ": " + v + "\r\n";
    return out;
  });
}

std::vector<uint8_t> IXMLHTTPRequest::get_responseBody() const {
  return whenDone(this, [](HttpRequest& r) { return std::vector<uint8_t>(r.body.begin(), r.body.end()); });
}

std::string IXMLHTTPRequest::get_responseText() const {
  std::string body, type;
  // Only the copying is done under the lock; the conversion works on the copies.
  whenDone(this, [&](HttpRequest& r) {
    body = r.body;
    for (auto& [k, v] : r.responseHeaders)
      if (lower(k) == "content-type") type = v;
    return 0;
  });
  std::string charset = lower(charsetOf(type));
  auto bom = [&](const char* b, size_t n) { return body.size() >= n && std::memcmp(body.data(), b, n) == 0; };
  std::string out;
  // A byte order mark outranks the charset of the header and is not part of the text returned.
  if (bom("\xEF\xBB\xBF", 3)) return body.substr(3);
  if (bom("\xFF\xFE", 2)) return convert(body.substr(2), "UTF-16LE", out) ? out : body;
  if (bom("\xFE\xFF", 2)) return convert(body.substr(2), "UTF-16BE", out) ? out : body;
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii") return body;
  // When iconv does not know the charset, the bytes are returned as they came.
  return convert(body, charset.c_str(), out) ? out : body;
}

IXMLDOMDocumentPtr IXMLHTTPRequest::get_responseXML() const {
  std::string body;
  whenDone(this, [&](HttpRequest& r) {
    body = r.body;
    return 0;
  });
  IXMLDOMDocument2Ptr doc = createDOMDocument(true);
  auto* d = static_cast<DocumentImpl*>(doc.GetInterfacePtr());
  ParseInput in;
  // Points into the local copy, which must outlive the parse. The bytes go in unconverted, unlike
  // in get_responseText.
  in.data = body.data();
  in.size = body.size();
  in.url = impl(this)->url;
  auto* error = new IXMLDOMParseError;
  // The smart pointer is attached before parsing, so the error object is held by the document
  // while parseDocument fills it in through `error`.
  d->parseError = IXMLDOMParseErrorPtr(error);
  // Text that cannot be parsed throws nothing here: the caller gets the document without a new
  // tree and finds the reason in its parseError.
  if (xmlDocPtr tree = parseDocument(in, *error)) d->replaceTree(tree);
  return doc;
}

}  // namespace MSXML2
