// A small HTTP/1.1 server on 127.0.0.1 for tests: each connection carries
// one request, answered by the handler on a thread of its own. Besides
// plain answers it plays the servers a client must survive: one that never
// answers, one that sends its answer a byte at a time, one that answers
// with raw bytes of the test's choosing, one that holds back the last byte
// of its answer until the test lets it go. Destroying the server ends every
// connection at once, the slow ones included. Header only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httptest {

struct HttpRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Without regard to case; empty when absent.
  std::string header(const std::string& name) const {
    for (const auto& [key, value] : headers)
      if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return {};
  }
};

struct HttpAnswer {
  int status = 200;
  std::string reason = "OK";
  // No Content-Type header when empty.
  std::string contentType = "text/xml; charset=utf-8";
  std::string body{};
  bool hangUp = false;  // close the connection without answering
  // More header lines, after Content-Type.
  std::vector<std::pair<std::string, std::string>> headers{};
  // Keep the connection open and never answer (until the server ends).
  bool never = false;
  // Send the answer a byte at a time, this long apart.
  std::chrono::milliseconds byteInterval{0};
  // When set, these bytes are the whole answer, status line and headers
  // included.
  std::string raw{};
  // When set, called with the connection once all but the last byte of the
  // answer went out (or failed to); the last byte follows when it returns.
  // A server that stalls, trickles, or holds its answer for the test. The
  // server's end does not cut it short: it must return within a bound.
  std::function<void(int connection)> beforeLastByte{};
};

class HttpServer {
 public:
  using Handler = std::function<HttpAnswer(const HttpRequest&)>;

  explicit HttpServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
        listen(listener_, 64) ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length))
      std::abort();
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { serve(); });
  }

  ~HttpServer() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    close(listener_);
    std::vector<std::thread> connections;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      connections.swap(connections_);
    }
    for (std::thread& t : connections) t.join();
  }

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // Whether the client closed `connection` within `wait`.
  static bool hungUp(int connection, std::chrono::milliseconds wait) {
    pollfd p{connection, POLLRDHUP, 0};
    return poll(&p, 1, int(wait.count())) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Every request received so far.
  std::vector<HttpRequest> requests() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
  }
  void setHandler(Handler handler) {
    std::lock_guard<std::mutex> hold(mutex_);
    handler_ = std::move(handler);
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> hold(mutex_);
      connections_.emplace_back([this, fd] { answer(fd); });
    }
  }

  // Waits up to `interval` or until the server ends; false when it ends.
  bool pause(std::chrono::milliseconds interval) {
    std::unique_lock<std::mutex> hold(mutex_);
    return !wake_.wait_for(hold, interval, [this] { return stopping_.load(); });
  }

  static bool sendAll(int fd, const char* data, size_t size) {
    size_t sent = 0;
    while (sent < size) {
      const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += size_t(n);
    }
    return true;
  }

  HttpRequest readRequest(int fd) {
    std::string data;
    char buffer[8192];
    size_t headerEnd = std::string::npos;
    size_t wanted = 0;
    HttpRequest request;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int ready = poll(&p, 1, 100);
      if (stopping_) break;
      if (ready <= 0) continue;
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      data.append(buffer, size_t(got));
      if (headerEnd == std::string::npos &&
          (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
        size_t at = data.find("\r\n");
        const std::string first = data.substr(0, at);
        const size_t sp = first.find(' ');
        request.method = first.substr(0, sp);
        request.path = first.substr(sp + 1, first.find(' ', sp + 1) - sp - 1);
        while (at < headerEnd) {
          const size_t next = data.find("\r\n", at + 2);
          const std::string line = data.substr(at + 2, next - at - 2);
          const size_t colon = line.find(':');
          if (colon != std::string::npos) {
            size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            request.headers.emplace_back(line.substr(0, colon), line.substr(v));
          }
          at = next;
        }
        wanted = size_t(std::atol(request.header("Content-Length").c_str()));
      }
      if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + wanted) break;
    }
    if (headerEnd != std::string::npos) request.body = data.substr(headerEnd + 4, wanted);
    return request;
  }

  void answer(int fd) {
    const HttpRequest request = readRequest(fd);
    Handler handler;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      requests_.push_back(request);
      handler = handler_;
    }
    const HttpAnswer reply = handler ? handler(request) : HttpAnswer{};
    if (reply.never) {
      while (pause(std::chrono::milliseconds(1000))) {
      }
    } else if (!reply.hangUp) {
      std::string text = reply.raw;
      if (text.empty()) {
        text = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
        if (!reply.contentType.empty()) text += "Content-Type: " + reply.contentType + "\r\n";
        for (const auto& [name, value] : reply.headers) text += name + ": " + value + "\r\n";
        text += "Content-Length: " + std::to_string(reply.body.size()) +
                "\r\nConnection: close\r\n\r\n" + reply.body;
      }
      if (reply.beforeLastByte && !text.empty()) {
        sendAll(fd, text.data(), text.size() - 1);
        reply.beforeLastByte(fd);
        sendAll(fd, &text.back(), 1);
      } else if (reply.byteInterval.count() > 0) {
        for (size_t i = 0; i < text.size(); ++i)
          if (!sendAll(fd, &text[i], 1) || !pause(reply.byteInterval)) break;
      } else {
        sendAll(fd, text.data(), text.size());
      }
    }
    shutdown(fd, SHUT_RDWR);
    close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  Handler handler_;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace httptest
