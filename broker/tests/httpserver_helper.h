// A tiny HTTP/1.1 server on 127.0.0.1 for tests: each connection carries
// one request, answered by the handler on a thread of its own.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brokertest {

struct HttpRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const;  // without regard to case
};

struct HttpAnswer {
  int status = 200;
  std::string reason = "OK";
  std::string contentType = "text/xml; charset=utf-8";
  std::string body;
  bool hangUp = false;  // close the connection without answering
};

class HttpServer {
 public:
  using Handler = std::function<HttpAnswer(const HttpRequest&)>;
  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // Every request received so far.
  std::vector<HttpRequest> requests() const;
  void setHandler(Handler handler);

 private:
  void serve();
  void answer(int fd);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace brokertest
