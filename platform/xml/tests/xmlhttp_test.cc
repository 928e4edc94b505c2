// XMLHTTP against a small HTTP server on 127.0.0.1 that the test runs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/xml/msxml.h"

using namespace MSXML2;
using namespace std::chrono_literals;

namespace {

struct Recorded {
  std::string method, path, body, contentType, ifModifiedSince, soapAction;
  bool soapActionPresent = false;
};

// Answers one request per connection, from a table of paths.
class TestServer {
 public:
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
  ~TestServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  Recorded last() {
    std::lock_guard l(mu_);
    return last_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  static std::string header(const std::string& head, const std::string& name, bool* present = nullptr) {
    std::string lower = head;
    for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    size_t at = lower.find("\r\n" + name + ":");
    if (present) *present = at != std::string::npos;
    if (at == std::string::npos) return {};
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
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, size_t(n));
    }
    std::string head = data.substr(0, headEnd + 2);
    size_t length = std::strtoul(header(head, "content-length").c_str(), nullptr, 10);
    std::string body = data.substr(headEnd + 4);
    while (body.size() < length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      body.append(buf, size_t(n));
    }
    Recorded r;
    r.method = head.substr(0, head.find(' '));
    size_t p1 = head.find(' ') + 1;
    r.path = head.substr(p1, head.find(' ', p1) - p1);
    r.body = body;
    r.contentType = header(head, "content-type");
    r.ifModifiedSince = header(head, "if-modified-since");
    r.soapAction = header(head, "soapaction", &r.soapActionPresent);
    {
      std::lock_guard l(mu_);
      last_ = r;
    }
    std::string status = "200 OK", type = "text/xml", extra, answer;
    if (r.path == "/xml") {
      answer = "<?xml version='1.0'?><r><v>1</v></r>";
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
    } else if (r.path == "/slow") {
      // Waits up to 3 s, or until the client hangs up.
      for (int i = 0; i < 60 && !stop_; ++i) {
        pollfd p{c, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 50) > 0 && ::recv(c, buf, sizeof buf, MSG_DONTWAIT) <= 0) return;
      }
      answer = "<late/>";
    } else {
      status = "404 Not Found";
      answer = "<missing/>";
    }
    std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\n" + extra +
                           "Content-Length: " + std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" +
                           answer;
    ::send(c, response.data(), response.size(), MSG_NOSIGNAL);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  Recorded last_;
};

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

class XmlHttp : public ::testing::Test {
 protected:
  TestServer server;
};

TEST_F(XmlHttp, SynchronousGetWithHeadersAndResponseXml) {
  IXMLHTTPRequestPtr http = createXMLHTTPRequest();
  std::vector<long> states;
  http->put_onreadystatechange([&] { states.push_back(http->get_readyState()); });
  http->open("GET", server.url("/xml"), false);
  http->setRequestHeader("If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT");
  http->send();
  EXPECT_EQ(states, (std::vector<long>{1, 2, 3, 4}));
  EXPECT_EQ(http->get_status(), 200);
  EXPECT_EQ(http->get_statusText(), "OK");
  EXPECT_EQ(http->getResponseHeader("content-type"), "text/xml");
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
  http->open("post", server.url("/echo"), false);
  http->setRequestHeader("SOAPAction", "");
  IXMLDOMDocument2Ptr envelope = createDOMDocument();
  ASSERT_EQ(envelope->loadXML("<SOAP:Envelope xmlns:SOAP='urn:s'><SOAP:Body/></SOAP:Envelope>"), VARIANT_TRUE);
  http->send(IXMLDOMNodePtr(envelope));
  EXPECT_EQ(http->get_responseText(), "POST:<SOAP:Envelope xmlns:SOAP=\"urn:s\"><SOAP:Body/></SOAP:Envelope>");
  Recorded r = server.last();
  EXPECT_EQ(r.contentType, "text/xml; charset=UTF-8");
  EXPECT_TRUE(r.soapActionPresent);
  EXPECT_EQ(r.soapAction, "");

  http->open("PUT", server.url("/echo"), false);
  http->setRequestHeader("Content-Type", "application/x-thing");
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
    long s = http->get_readyState();
    std::lock_guard l(mu);
    states.push_back(s);
    if (s == 4) {
      doneOn = std::this_thread::get_id();
      cv.notify_all();
    }
  });
  http->open("POST", server.url("/echo"));  // async by default
  EXPECT_THROW(http->get_status(), _com_error);
  http->send(std::string("body"));
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return !states.empty() && states.back() == 4; }));
  EXPECT_EQ(states, (std::vector<long>{1, 2, 3, 4}));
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
    EXPECT_EQ(e.Error(), HRESULT(0x8000000Au));
  }
  EXPECT_EQ(http->get_readyState(), 0);
  EXPECT_THROW(http->setRequestHeader("a", "b"), _com_error);
  EXPECT_THROW(http->send(), _com_error);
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
    EXPECT_EQ(e.Error(), HRESULT_FROM_WIN32(12029));
  }
  EXPECT_EQ(sync->get_readyState(), 4);
  EXPECT_EQ(sync->get_status(), 12029);

  IXMLHTTPRequestPtr async = createXMLHTTPRequest();
  std::atomic<bool> done{false};
  async->put_onreadystatechange([&] {
    if (async->get_readyState() == 4) done = true;
  });
  async->open("POST", url, true);
  async->send(std::string("x"));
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
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  http->abort();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_EQ(http->get_readyState(), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(completions, 0);
  // The object can be used again.
  http->open("GET", server.url("/xml"), false);
  http->send();
  EXPECT_EQ(http->get_status(), 200);
  EXPECT_EQ(completions, 1);
}

TEST_F(XmlHttp, AnAsynchronousRequestOutlivesItsLastReference) {
  std::atomic<bool> done{false};
  {
    IXMLHTTPRequestPtr http = createXMLHTTPRequest();
    XmlPtr<IXMLHTTPRequest>* self = &http;
    (void)self;
    http->put_onreadystatechange([&done, raw = http.GetInterfacePtr()] {
      if (raw->get_readyState() == 4) done = true;
    });
    http->open("GET", server.url("/xml"), true);
    http->send();
  }
  for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(done);
}

}  // namespace
