#include "httpserver_helper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace brokertest {

std::string HttpRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return {};
}

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
      listen(listener_, 16) ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length))
    std::abort();
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  stopping_ = true;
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

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_;
}

void HttpServer::setHandler(Handler handler) {
  std::lock_guard<std::mutex> hold(mutex_);
  handler_ = std::move(handler);
}

void HttpServer::serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> hold(mutex_);
    connections_.emplace_back([this, fd] { answer(fd); });
  }
}

void HttpServer::answer(int fd) {
  std::string data;
  char buffer[8192];
  size_t headerEnd = std::string::npos;
  size_t wanted = 0;
  HttpRequest request;
  for (;;) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    data.append(buffer, size_t(got));
    if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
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
  Handler handler;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    requests_.push_back(request);
    handler = handler_;
  }
  const HttpAnswer reply = handler ? handler(request) : HttpAnswer{};
  if (!reply.hangUp) {
    const std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason +
                             "\r\nContent-Type: " + reply.contentType +
                             "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                             "\r\nConnection: close\r\n\r\n" + reply.body;
    size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += size_t(n);
    }
  }
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

}  // namespace brokertest
