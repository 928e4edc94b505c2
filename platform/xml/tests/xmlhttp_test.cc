// XMLHTTP against a small HTTP server on 127.0.0.1 that the test runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/xml/msxml.h"
#include "runtime/testing/httpserver.h"

using namespace MSXML2;
using namespace std::chrono_literals;

namespace {

// `size` zero bytes, gzip-compressed.
std::string gzipOfZeros(size_t size) {
  GConverter* gz = G_CONVERTER(g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 9));
  // The single convert call must finish in this buffer, so the size is a generous bound: 40 MiB of
  // zeros gets 83,886 + 4,096 = 87,982 bytes, about twice what deflate needs at its best ratio of
  // roughly 1000 to 1.
  std::string in(size, '\0'), out(size / 500 + 4096, '\0');
  gsize read = 0, written = 0;
  GConverterResult r = g_converter_convert(gz, in.data(), in.size(), out.data(), out.size(),
                                           G_CONVERTER_INPUT_AT_END, &read, &written, nullptr);
  g_object_unref(gz);
  EXPECT_EQ(r, G_CONVERTER_FINISHED);
  // Cuts the buffer to the bytes produced; the zero padding behind them would otherwise go out as
  // part of the gzip body.
  out.resize(written);
  return out;
}

// What the server saw of one request. soapActionPresent tells a header sent with an empty value
// from one not sent, which the string alone cannot.
struct Recorded {
  std::string method, path, body, contentType, ifModifiedSince, soapAction, authorization;
  bool soapActionPresent = false;
};

// Answers one request per connection, from a table of paths.
class TestServer {
 public:
  // The port in addr stays 0, so the kernel picks a free one and getsockname reads it back. The
  // thread starts last, once listener_ and port_ are set; clients that connect earlier wait in the
  // backlog.
  TestServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread notices stop_ at its next poll time-out. Only after the join is the listener
  // closed, so serve cannot poll or accept on a closed descriptor.
  ~TestServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Returns a copy made under the lock, because the server thread overwrites last_ with the next
  // request.
  Recorded last() {
    std::lock_guard l(mu_);
    return last_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The 50 ms limit bounds how long an idle server takes to see stop_.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  // Finds a header whatever its case in the request; name must be given in lower case. The value
  // comes from head itself and keeps its case. A missing header gives an empty string, so callers
  // that care pass present.
  static std::string header(const std::string& head, const std::string& name, bool* present = nullptr) {
    std::string lower = head;
    for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    size_t at = lower.find("\r\n" + name + ":");
    if (present) *present = at != std::string::npos;
    if (at == std::string::npos) return {};
    // The 3 covers the CR LF before the name and the colon after it. Lowering changed no lengths,
    // so a position found in lower is valid in head.
    size_t start = at + 3 + name.size();
    size_t end = head.find("\r\n", start);
    std::string v = head.substr(start, end - start);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }

  void handle(int c) {
    std::string data;
    char buf[4096];
    size_t headEnd;
    // One recv may bring part of the head or the head with some body, so reading goes on until the
    // blank line turns up. A client that hangs up first gets no answer.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, size_t(n));
    }
    // Keeps the CR LF that ends the last header line, which header looks for as the end of the
    // value.
    std::string head = data.substr(0, headEnd + 2);
    // Without the header, strtoul reads an empty string and gives 0, so the body loop is skipped.
    size_t length = std::strtoul(header(head, "content-length").c_str(), nullptr, 10);
    std::string body = data.substr(headEnd + 4);
    while (body.size() < length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      body.append(buf, size_t(n));
    }
    Recorded r;
    r.method = head.substr(0, head.find(' '));
    // The request line is method, path and version with single blanks between: the path runs from
    // the first blank to the second.
    size_t p1 = head.find(' ') + 1;
    r.path = head.substr(p1, head.find(' ', p1) - p1);
    r.body = body;
    r.contentType = header(head, "content-type");
    r.ifModifiedSince = header(head, "if-modified-since");
    r.soapAction = header(head, "soapaction", &r.soapActionPresent);
    r.authorization = header(head, "authorization");
    {
      std::lock_guard l(mu_);
      // Stored before any answer goes out, so a test that calls last after send returns finds its
      // own request. After a redirect that is the second request, for /xml.
      last_ = r;
    }
    std::string status = "200 OK", type = "text/xml", extra, answer;
    if (r.path == "/xml") {
      answer = "<?xml version='1.0'?><r><v>1</v></r>";
      // The same header twice, so a test can compare the joined value with the raw header list.
      extra = "X-Test: a\r\nX-Test: b\r\n";
    } else if (r.path == "/echo") {
      type = "text/plain";
      answer = r.method + ":" + r.body;
    } else if (r.path == "/latin1") {
      type = "text/plain; charset=ISO-8859-1";
      answer = "caf\xE9";
    } else if (r.path == "/redirect") {
      status = "302 Found";
      extra = "Location: /xml\r\n";
    } else if (r.path == "/notxml") {
      answer = "plain words";
    } else if (r.path == "/auth" && r.authorization.empty()) {
      // A request without credentials is challenged; one that brings them gets its Authorization
      // value back as the body, which shows the test exactly what was sent.
      status = "401 Unauthorized";
      extra = "WWW-Authenticate: Basic realm=\"test\"\r\n";
    } else if (r.path == "/auth") {
      type = "text/plain";
      answer = r.authorization;
    } else if (r.path == "/trickle") {
      // One byte of a long answer every 100 ms, for 30 s or until the
      // client hangs up.
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000\r\n\r\n";
      // With MSG_NOSIGNAL a client that has hung up makes send fail here; without it SIGPIPE would
      // end the whole test process.
      if (::send(c, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
      for (int i = 0; i < 300 && !stop_; ++i) {
        if (::send(c, "x", 1, MSG_NOSIGNAL) < 0) return;
        std::this_thread::sleep_for(100ms);
      }
      return;
    } else if (r.path == "/bomb") {
      // Static, so the 40 MiB are compressed once, at the first request for this path.
      static const std::string bomb = gzipOfZeros(size_t(40) << 20);
      extra = "Content-Encoding: gzip\r\n";
      answer = bomb;
    } else if (r.path.rfind("/bytes/", 0) == 0 || r.path.rfind("/stream/", 0) == 0) {
      // "/stream/n" sends no length: the client learns the size by reading.
      type = "text/plain";
      // The count follows the second slash: in /bytes/2000 the search from position 1 finds it at
      // 6, and the digits start at 7.
      answer.assign(std::strtoul(r.path.c_str() + r.path.find('/', 1) + 1, nullptr, 10), 'x');
      // The letter after the first slash tells /stream/ from /bytes/. With no Content-Length, the
      // end of the body is the close that serve makes after this return.
      if (r.path[1] == 's') {
        std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + answer;
        ::send(c, response.data(), response.size(), MSG_NOSIGNAL);
        return;
      }
    } else if (r.path == "/slow") {
      // Waits up to 3 s, or until the client hangs up.
      for (int i = 0; i < 60 && !stop_; ++i) {
        pollfd p{c, POLLIN | POLLRDHUP, 0};
        // Readable with nothing to read, or an error, means the client has hung up. This lets the
        // server thread go on to the next connection soon after an abort.
        if (::poll(&p, 1, 50) > 0 && ::recv(c, buf, sizeof buf, MSG_DONTWAIT) <= 0) return;
      }
      answer = "<late/>";
    } else {
      status = "404 Not Found";
      answer = "<missing/>";
    }
    // The length is that of the body as sent, so for /bomb it is the compressed size. Connection:
    // close tells the client not to reuse the connection, since serve closes it after one answer.
    std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\n" + extra +
                           "Content-Length: " + std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" +
                           answer;
    ::send(c, response.data(), response.size(), MSG_NOSIGNAL);
  }

  int listener_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it on the test's thread while serve and handle read it on
  // theirs.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  Recorded last_;
};

// Lets the kernel choose a free port and gives it up again, so that a connect to it on loopback is
// refused at once instead of timing out.
int closedPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);  // nothing listens there now
  return ntohs(addr.sin_port);
}

// Each test gets a server of its own. As a fixture member it is destroyed after the test body, so
// requests local to the body go before it.
class XmlHttp : public ::testing::Test {
 protected:
  TestServer server;
};

TEST_F(XmlHttp, SynchronousGetWithHeadersAndResponseXml) {
  IXMLHTTPRequestPtr http = createXMLHTTPRequest();
  std::vector<long> states;
  // Set before open, because the expected list starts with state 1.
  http->put_onreadystatechange([&] { states.push_back(http->get_readyState()); });
  http->open("GET", server.url("/xml"), false);
  http->setRequestHeader("If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT");
  http->send();
  EXPECT_EQ(states, (std::vector<long>{1, 2, 3, 4}));
  EXPECT_EQ(http->get_status(), 200);
  EXPECT_EQ(http->get_statusText(), "OK");
  EXPECT_EQ(http->getResponseHeader("content-type"), "text/xml");
  // Lookup ignores the case of the name and joins repeated headers with a comma and a blank;
  // getAllResponseHeaders keeps them as two lines.
  EXPECT_EQ(http->getResponseHeader("X-TEST"), "a, b");
  EXPECT_EQ(http->getResponseHeader("absent"), "");
  EXPECT_NE(http->getAllResponseHeaders().find("X-Test: a\r\nX-Test: b\r\n"), std::string::npos);
  EXPECT_EQ(server.last().ifModifiedSince, "Mon, 01 Jan 2001 00:00:00 GMT");
  IXMLDOMDocumentPtr xml = http->get_responseXML();
  EXPECT_EQ(xml->get_parseError()->errorCode, 0);
  EXPECT_EQ(xml->selectSingleNode("/r/v")->get_text(), "1");
  EXPECT_EQ(http->get_responseText(), "<?xml version='1.0'?><r><v>1</v></r>");
}

TEST_F(XmlHttp, PostBodiesAndMethods) {
  IXMLHTTPRequestPtr http = createXMLHTTPRequest();
  // The lower-case method reaches the server as POST.
  http->open("post", server.url("/echo"), false);
  // A header set to an empty value must still be sent; the record tells it from an absent one.
  http->setRequestHeader("SOAPAction", "");
  IXMLDOMDocument2Ptr envelope = createDOMDocument();
  ASSERT_EQ(envelope->loadXML("<SOAP:Envelope xmlns:SOAP='urn:s'><SOAP:Body/></SOAP:Envelope>"), VARIANT_TRUE);
  http->send(IXMLDOMNodePtr(envelope));
  // The body is the document written out anew, not the text it was loaded from: the single quotes
  // have become double ones.
  EXPECT_EQ(http->get_responseText(), "POST:<SOAP:Envelope xmlns:SOAP=\"urn:s\"><SOAP:Body/></SOAP:Envelope>");
  Recorded r = server.last();
  // No Content-Type was set, so this is the one a document body gets by itself. The PUT below
  // shows that a caller's own type is kept.
  EXPECT_EQ(r.contentType, "text/xml; charset=UTF-8");
  EXPECT_TRUE(r.soapActionPresent);
  EXPECT_EQ(r.soapAction, "");

  http->open("PUT", server.url("/echo"), false);
  http->setRequestHeader("Content-Type", "application/x-thing");
  // The string goes out byte for byte as UTF-8: the two bytes C3 A9 come back unchanged.
  http->send(std::string("caf\xC3\xA9"));
  EXPECT_EQ(http->get_responseText(), "PUT:caf\xC3\xA9");
  EXPECT_EQ(server.last().contentType, "application/x-thing");
}

TEST_F(XmlHttp, StatusRedirectAndCharset) {
  struct Row {
    const char* path;
    long status;
    const char* statusText;
    std::string text;
  };
  // A 404 is an ordinary result that does not throw, a redirect is followed and reports the final
  // answer, and the Latin-1 byte E9 comes back as UTF-8 C3 A9.
  const Row rows[] = {
      {"/nowhere", 404, "Not Found", "<missing/>"},
      {"/redirect", 200, "OK", "<?xml version='1.0'?><r><v>1</v></r>"},
      {"/latin1", 200, "OK", "caf\xC3\xA9"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    IXMLHTTPRequestPtr http = createXMLHTTPRequest();
    http->open("GET", server.url(row.path), false);
    http->send();
    EXPECT_EQ(http->get_status(), row.status);
    EXPECT_EQ(http->get_statusText(), row.statusText);
    EXPECT_EQ(http->get_responseText(), row.text);
  }
}

// A body that does not parse is no failure of the exchange: send returns normally, and the
// document handed out carries the parse error and no root element.
TEST_F(XmlHttp, ResponseThatIsNotXml) {
  IXMLHTTPRequestPtr http = createXMLHTTPRequest();
  http->open("GET", server.url("/notxml"), false);
  http->send();
  IXMLDOMDocumentPtr xml = http->get_responseXML();
  EXPECT_NE(xml->get_parseError()->errorCode, 0);
  EXPECT_FALSE(xml->get_documentElement());
}

TEST_F(XmlHttp, AsynchronousSendReportsOnItsOwnThread) {
  IXMLHTTPRequestPtr http = createXMLHTTPRequest();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<long> states;
  std::thread::id doneOn;
  http->put_onreadystatechange([&] {
    // Read before mu is taken, so the test makes no call into the request while it holds its own
    // lock.
    long s = http->get_readyState();
    std::lock_guard l(mu);
    states.push_back(s);
    if (s == 4) {
      doneOn = std::this_thread::get_id();
      cv.notify_all();
    }
  });
  http->open("POST", server.url("/echo"));  // async by default
  // Opened but not sent: there is no status yet, and asking for one throws.
  EXPECT_THROW(http->get_status(), _com_error);
  http->send(std::string("body"));
  std::unique_lock l(mu);
  // The predicate looks at the recorded states, so a completion that came before this wait is not
  // missed. The 10 s limit turns a lost report into a failure instead of a hang.
  ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return !states.empty() && states.back() == 4; }));
  EXPECT_EQ(states, (std::vector<long>{1, 2, 3, 4}));
  // Completion has to be reported on another thread than the one that called send.
  EXPECT_NE(doneOn, std::this_thread::get_id());
  l.unlock();
  EXPECT_EQ(http->get_responseText(), "POST:body");
}

TEST_F(XmlHttp, StatusBeforeCompletionIsPending) {
  IXMLHTTPRequestPtr http = createXMLHTTPRequest();
  try {
    http->get_status();
    FAIL();
  } catch (const _com_error& e) {
    // 0x8000000A is E_PENDING, the COM code for data that is not available yet.
    EXPECT_EQ(e.Error(), HRESULT(0x8000000Au));
  }
  EXPECT_EQ(http->get_readyState(), 0);
  // Both calls need an open request and throw on a fresh object.
  EXPECT_THROW(http->setRequestHeader("a", "b"), _com_error);
  EXPECT_THROW(http->send(), _com_error);
  // Other schemes are refused by open itself, before anything could be sent or a local file read.
  EXPECT_THROW(http->open("GET", "ftp://127.0.0.1/x", false), _com_error);
  EXPECT_THROW(http->open("GET", "file:///etc/passwd", false), _com_error);
}

TEST_F(XmlHttp, ServerThatDoesNotListen) {
  std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/soap";
  IXMLHTTPRequestPtr sync = createXMLHTTPRequest();
  sync->open("POST", url, false);
  try {
    sync->send(std::string("x"));
    FAIL() << "send succeeded";
  } catch (const _com_error& e) {
    // The same number appears twice: wrapped as an HRESULT in the exception, and plain as the
    // status. The failed exchange still ends in state 4.
    EXPECT_EQ(e.Error(), HRESULT_FROM_WIN32(12029));
  }
  EXPECT_EQ(sync->get_readyState(), 4);
  EXPECT_EQ(sync->get_status(), 12029);

  IXMLHTTPRequestPtr async = createXMLHTTPRequest();
  // Atomic, since the handler may run on the request's thread while this one polls it.
  std::atomic<bool> done{false};
  async->put_onreadystatechange([&] {
    if (async->get_readyState() == 4) done = true;
  });
  async->open("POST", url, true);
  // No exception is expected here: the failure of an asynchronous exchange reaches the caller
  // through state 4 and the status.
  async->send(std::string("x"));
  // Polls for at most 200 times 25 ms, 5 s in all.
  for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(done);
  EXPECT_EQ(async->get_status(), 12029);
  EXPECT_FALSE(async->get_statusText().empty());
  EXPECT_EQ(async->get_responseText(), "");
}

TEST_F(XmlHttp, AbortStopsTheExchangeAndTheReports) {
  IXMLHTTPRequestPtr http = createXMLHTTPRequest();
  std::atomic<int> completions{0};
  http->put_onreadystatechange([&] {
    if (http->get_readyState() == 4) ++completions;
  });
  http->open("GET", server.url("/slow"), true);
  http->send();
  // Gives the exchange time to get under way, so that abort has something to interrupt.
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  http->abort();
  // /slow holds its answer for 3 s, so returning within 2.5 s means that abort did not sit the
  // answer out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_EQ(http->get_readyState(), 0);
  // Leaves time for a late completion report to arrive, which would make the count below wrong.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(completions, 0);
  // The object can be used again.
  http->open("GET", server.url("/xml"), false);
  http->send();
  EXPECT_EQ(http->get_status(), 200);
  // The handler stays set across abort and the second open; the one completion counted is that of
  // the second exchange.
  EXPECT_EQ(completions, 1);
}

TEST_F(XmlHttp, AnAsynchronousRequestOutlivesItsLastReference) {
  std::atomic<bool> done{false};
  {
    IXMLHTTPRequestPtr http = createXMLHTTPRequest();
    XmlPtr<IXMLHTTPRequest>* self = &http;
    (void)self;
    // The handler takes a plain pointer. A captured smart pointer would be a reference of its own
    // and keep the object alive, and the test would prove nothing. The pointer is valid as long as
    // the running exchange holds the request.
    http->put_onreadystatechange([&done, raw = http.GetInterfacePtr()] {
      if (raw->get_readyState() == 4) done = true;
    });
    http->open("GET", server.url("/xml"), true);
    http->send();
  }
  for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(done);
}

TEST_F(XmlHttp, AnExchangeEndsAtItsTotalTimeLimit) {
  // The server sends a byte every 100 ms: never idle long enough for the
  // receive time-out, so only the total limit ends it.
  IXMLHTTPRequestPtr http = createXMLHTTPRequest();
  // 1000 ms in total, while /trickle would go on for about 30 s. The byte limit stays at its
  // default so that only time can end the exchange.
  http->setResponseLimits(1000, IXMLHTTPRequest::kDefaultMaxResponseBytes);
  http->open("GET", server.url("/trickle"), false);
  auto start = std::chrono::steady_clock::now();
  try {
    http->send();
    FAIL() << "send succeeded";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), HRESULT_FROM_WIN32(12002));
  }
  // Well under the 30 s the server would take, with ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(http->get_status(), 12002);
}

TEST_F(XmlHttp, AnAnswerOverItsByteLimitIsRefused) {
  struct Row {
    const char* path;
    uint64_t limit;
    long status;
  };
  // Both ways of learning the size are tried above and below the limit, so a check that looks only
  // at the declared length would fail the /stream/ row.
  const Row rows[] = {
      {"/bytes/2000", 1000, 12152},   // a declared length over the limit
      {"/stream/2000", 1000, 12152},  // no length: counted while read
      {"/stream/1000", 2000, 200},
      {"/bytes/1000", 2000, 200},
      // 40 MiB once decoded, 40 KiB on the wire: the decoded size counts.
      {"/bomb", IXMLHTTPRequest::kDefaultMaxResponseBytes, 12152},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    IXMLHTTPRequestPtr http = createXMLHTTPRequest();
    http->setResponseLimits(IXMLHTTPRequest::kDefaultTotalTimeout, row.limit);
    http->open("GET", server.url(row.path), false);
    if (row.status == 200) {
      http->send();
      // The expected size is the number after the last slash of the path: 1000 for /stream/1000.
      EXPECT_EQ(http->get_responseBody().size(), std::strtoul(std::strrchr(row.path, '/') + 1, nullptr, 10));
    } else {
      try {
        http->send();
        ADD_FAILURE() << "send succeeded";
      } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), HRESULT_FROM_WIN32(DWORD(row.status)));
      }
      // The message has to name the reason, as the status number alone does not say that a limit
      // was hit.
      EXPECT_NE(http->get_statusText().find("larger than the limit"), std::string::npos)
          << http->get_statusText();
      EXPECT_TRUE(http->get_responseBody().empty());  // nothing of a refused answer is kept
    }
    EXPECT_EQ(http->get_status(), row.status);
  }
}

// Servers that flood together: each answer fits its own cap, all of them
// together do not fit the process's budget. Each server holds the last
// byte of its answer until every exchange still running holds the rest, so
// the answers are all in memory at once unless the budget refuses some.
TEST(XmlHttpBudget, AnswersReceivedTogetherStayWithinTheProcessBudget) {
  constexpr uint64_t kBudget = uint64_t(1) << 20;
  // 600 KiB are 614,400 bytes. Two answers make 1,228,800, more than the budget of 1,048,576, so
  // at most one of the four can be complete.
  constexpr size_t kAnswer = size_t(600) << 10;  // two do not fit
  constexpr int kFloods = 4;
  // The budget belongs to the process, so it is set back to 0 on every way out, a failed ASSERT
  // included. Declared first, it is destroyed after the server and the requests.
  struct Unset {
    ~Unset() { IXMLHTTPRequest::setProcessResponseBudget(0); }
  } unset;
  IXMLHTTPRequest::setProcessResponseBudget(kBudget);

  // mu guards release and ended. They are declared before the server and the requests whose
  // callbacks use them, so they are destroyed later.
  std::mutex mu;
  std::condition_variable changed;
  bool release = false;
  int ended = 0;
  httptest::HttpServer server([&](const httptest::HttpRequest&) {
    httptest::HttpAnswer answer{200, "OK", "text/plain", std::string(kAnswer, 'x')};
    // Runs on the server's side with the answer all but sent. The 20 s limit lets the server
    // finish even if the test gives up without setting release.
    answer.beforeLastByte = [&](int) {
      std::unique_lock l(mu);
      changed.wait_for(l, 20s, [&] { return release; });
    };
    return answer;
  });

  std::vector<IXMLHTTPRequestPtr> floods;
  for (int i = 0; i < kFloods; ++i) {
    IXMLHTTPRequestPtr http = createXMLHTTPRequest();
    // A plain pointer taken by value: the local http is gone at the end of this pass, before the
    // report need come. The copy in floods keeps the object itself alive.
    http->put_onreadystatechange([&, raw = http.GetInterfacePtr()] {
      if (raw->get_readyState() != 4) return;
      std::lock_guard l(mu);
      // Counts refused and successful exchanges alike, so the loop below can tell how many are
      // still running.
      ++ended;
      changed.notify_all();
    });
    http->open("GET", server.url("/flood"), true);
    http->send();
    floods.push_back(http);
  }
  {
    // Until each exchange still running holds all but the last byte: only
    // refused ones can have ended yet.
    std::unique_lock l(mu);
    const auto end = std::chrono::steady_clock::now() + 20s;
    // The target sinks as exchanges end. With four running it is 4 times 614,399 bytes, which the
    // budget rules out; with three refused it is 614,399, which the last one reaches. Waiting on
    // changed frees mu, so the handlers can count meanwhile.
    while (IXMLHTTPRequest::processResponseBytes() < uint64_t(kFloods - ended) * (kAnswer - 1) &&
           std::chrono::steady_clock::now() < end)
      changed.wait_for(l, 20ms);  // the bytes arrive without a signal
    release = true;
    changed.notify_all();
    // Needed before the results are read: from here on no exchange is running.
    ASSERT_TRUE(changed.wait_for(l, 20s, [&] { return ended == kFloods; }));
  }
  // The peak is checked too, because the current total could have gone over the budget and come
  // down again.
  EXPECT_LE(IXMLHTTPRequest::processResponsePeak(), kBudget);
  int refused = 0;
  for (const IXMLHTTPRequestPtr& http : floods) {
    if (http->get_status() == 200) {
      EXPECT_EQ(http->get_responseBody().size(), kAnswer);
      continue;
    }
    ++refused;
    EXPECT_EQ(http->get_status(), 12152);
    // 1048576 is kBudget, so the message names the shared budget and not the limit of a single
    // request.
    EXPECT_NE(http->get_statusText().find("limit of 1048576 bytes"), std::string::npos)
        << http->get_statusText();
    EXPECT_TRUE(http->get_responseBody().empty());
  }
  // At least three of four, because two answers exceed the budget together.
  EXPECT_GE(refused, kFloods - 1);
  // What the refused exchanges held was given back: one more answer fits.
  EXPECT_EQ(IXMLHTTPRequest::processResponseBytes(), 0u);
  // A second server without the hold on the last byte. Its answer takes 614,400 of the 1,048,576
  // bytes, so it fits only if the earlier exchanges gave their share back.
  httptest::HttpServer plain([&](const httptest::HttpRequest&) {
    return httptest::HttpAnswer{200, "OK", "text/plain", std::string(kAnswer, 'y')};
  });
  IXMLHTTPRequestPtr after = createXMLHTTPRequest();
  after->open("GET", plain.url("/after"), false);
  after->send();
  EXPECT_EQ(after->get_status(), 200);
  EXPECT_EQ(after->get_responseBody().size(), kAnswer);
}

// The server runs in this very process and so under the same user. This is the counterpart to the
// tests with ForeignListener, where the same kind of request is refused.
TEST_F(XmlHttp, ASameUserLoopbackServerGetsTheRequestWithItsCredentials) {
  IXMLHTTPRequestPtr http = createXMLHTTPRequest();
  http->open("GET", server.url("/auth"), false, _variant_t("alice"), _variant_t("secret"));
  http->send();
  EXPECT_EQ(http->get_status(), 200);
  EXPECT_EQ(http->get_responseText(), "Basic YWxpY2U6c2VjcmV0");  // alice:secret
}

// A server of another user: a child process that becomes uid 65534 before
// it makes its listening socket, takes one connection and reports how many
// bytes arrived on it.
class ForeignListener {
 public:
  ForeignListener(int family, const char* address) {
    // One pipe brings the port from the child, the other the byte count. If a pipe cannot be made,
    // port_ stays -1 and the tests stop at their check of port.
    int ports[2], counts[2];
    if (::pipe2(ports, O_CLOEXEC) != 0 || ::pipe2(counts, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) serve(family, address, ports[1], counts[1]);  // does not return
    ::close(ports[1]);
    ::close(counts[1]);
    // With its own write ends closed, this process reads end of file when the child dies, instead
    // of waiting out the poll.
    counts_ = counts[0];
    pollfd p{ports[0], POLLIN, 0};
    // A short read means that the child died before reporting. A child that could not listen sends
    // -1 itself, and a time-out leaves the initial -1.
    if (::poll(&p, 1, 10000) == 1 && ::read(ports[0], &port_, sizeof port_) != sizeof port_) port_ = -1;
    ::close(ports[0]);
  }
  ~ForeignListener() {
    if (counts_ >= 0) ::close(counts_);
    // The check matters: kill with a pid of -1 would signal every process it may reach. The child
    // is killed because it may still wait for a connection, then reaped so that no zombie remains.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  // Bytes the child received on its connection; -1 when it saw none.
  long received() {
    long n = -1;
    pollfd p{counts_, POLLIN, 0};
    // 15 s is more than the 5 s the child spends reading. The child writes its count once, so only
    // the first call can return it.
    if (::poll(&p, 1, 15000) == 1 && ::read(counts_, &n, sizeof n) != sizeof n) n = -1;
    return n;
  }

 private:
  // Runs in the forked child and leaves through _exit, so the exit handlers and buffered output
  // copied from the test process do not run a second time.
  [[noreturn]] static void serve(int family, const char* address, int portOut, int countOut) {
    int port = -1;
    int s = -1;
    // The group goes first, since after setuid the process may no longer change it. The socket is
    // made last and so belongs to uid 65534. If either change fails, no socket is made and -1 is
    // reported.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) s = ::socket(family, SOCK_STREAM, 0);
    // Zeroed storage big enough for both families. The port stays 0, so the kernel picks one, and
    // getsockname writes it back here.
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, address, &a->sin_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, address, &a->sin6_addr);
      len = sizeof *a;
    }
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(s, 4) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                     : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    (void)!::write(portOut, &port, sizeof port);
    if (port < 0) ::_exit(1);
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) ::_exit(1);
    int c = ::accept(s, nullptr, nullptr);
    long total = 0;
    char buf[4096];
    // Until the client hangs up, or 5 s with the request still coming.
    for (int i = 0; i < 100; ++i) {
      // 100 passes of 50 ms make the 5 s. A quiet pass just goes round again, so bytes that come
      // late are still counted.
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 50) != 1) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      total += n;
    }
    (void)!::write(countOut, &total, sizeof total);
    ::_exit(0);
  }

  // The -1 values mean not started; the destructor then neither closes nor kills.
  pid_t pid_ = -1;
  int port_ = -1;
  int counts_ = -1;
};

// The user's own server reached at an address of this machine that is not a
// loopback one (a LAN address a server list names): the connection runs over
// loopback all the same, and another user's listener there gets nothing. The
// address is made in a private network namespace, on its loopback device, so
// that no traffic can leave the machine.
TEST(XmlHttpLoopback, AServerOfAnotherUserAtThisMachinesOwnAddressGetsNoByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and uid 65534";
  const char* own = "192.0.2.1";
  // The variable marks the second run. The first run only starts this same program again under
  // unshare, with a filter for this one test, and takes its exit status as the result.
  if (!std::getenv("LUMORA_XMLHTTP_OWN_ADDRESS")) {
    char self[4096];
    // readlink adds no terminating zero, so one byte is kept free for it.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    const std::string command = std::string("LUMORA_XMLHTTP_OWN_ADDRESS=1 unshare -n '") + self +
                                "' --gtest_filter=XmlHttpLoopback.AServerOfAnotherUserAtThisMachinesOwnAddressGetsNoByte";
    EXPECT_EQ(std::system(command.c_str()), 0) << "the run in a private network namespace failed";
    return;
  }
  // A new network namespace starts with its loopback device down, so that is brought up before the
  // address is added. The /32 covers this single address.
  ASSERT_EQ(std::system((std::string("ip link set lo up && ip addr add ") + own + "/32 dev lo").c_str()), 0);
  // Tries a listener on the wildcard address and one on the exact address.
  for (const char* bound : {"0.0.0.0", own}) {
    SCOPED_TRACE(std::string("bound to ") + bound);
    ForeignListener listener(AF_INET, bound);
    ASSERT_GT(listener.port(), 0) << "the listener did not start";
    IXMLHTTPRequestPtr http = createXMLHTTPRequest();
    http->setTimeouts(0, 5000, 3000, 3000);
    http->open("POST", "http://" + std::string(own) + ":" + std::to_string(listener.port()) + "/soap", false,
               _variant_t("alice"), _variant_t("secret"));
    try {
      http->send(std::string("<user>alice</user><password>secret</password>"));
      ADD_FAILURE() << "send succeeded";
    } catch (const _com_error& e) {
      EXPECT_EQ(e.Error(), E_ACCESSDENIED);
    }
    EXPECT_NE(http->get_statusText().find("belongs to another user"), std::string::npos)
        << http->get_statusText();
    // 0 and not -1: the child did see a connection, but neither the credentials nor the body came
    // over it.
    EXPECT_EQ(listener.received(), 0);
  }
}

TEST(XmlHttpLoopback, AServerOfAnotherUserGetsNoByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a listener as another user (uid 65534)";
  struct Row {
    int family;
    const char* bound;
    const char* host;
  };
  // bound is what the listener binds to and host what the URL says. They differ for the wildcard
  // and localhost rows, and an IPv6 address needs brackets in a URL.
  const Row rows[] = {
      {AF_INET, "127.0.0.1", "127.0.0.1"},
      {AF_INET, "0.0.0.0", "127.0.0.1"},
      {AF_INET, "127.0.0.1", "localhost"},
      {AF_INET6, "::1", "[::1]"},
      {AF_INET6, "::", "127.0.0.1"},  // a dual-stack wildcard takes IPv4 too
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.bound) + " reached as " + row.host);
    ForeignListener listener(row.family, row.bound);
    ASSERT_GT(listener.port(), 0) << "the listener did not start";
    IXMLHTTPRequestPtr http = createXMLHTTPRequest();
    // Short bounds: without the check the silent listener would hold the
    // exchange until these end.
    http->setTimeouts(0, 5000, 3000, 3000);
    const std::string url = "http://" + std::string(row.host) + ":" + std::to_string(listener.port()) + "/soap";
    http->open("POST", url, false, _variant_t("alice"), _variant_t("secret"));
    try {
      http->send(std::string("<user>alice</user><password>secret</password>"));
      ADD_FAILURE() << "send succeeded";
    } catch (const _com_error& e) {
      EXPECT_EQ(e.Error(), E_ACCESSDENIED);
    }
    // Win32 code 5 is access denied, the code inside E_ACCESSDENIED, so status and exception agree
    // as in the other failure tests.
    EXPECT_EQ(http->get_status(), 5);
    EXPECT_NE(http->get_statusText().find("belongs to another user"), std::string::npos)
        << http->get_statusText();
    EXPECT_EQ(listener.received(), 0);
  }
}

}  // namespace
