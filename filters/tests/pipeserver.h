// A pipe server of the source monitors' kind for the filters' tests: it
// sets its ready event, takes one connection, reads one 1052-byte fetch
// packet, lets `serve` write the item into the packet's save path, writes
// the result into the packet and sends it back. Header only.
#pragma once

#include "platform/win/kernel.h"
#include "platform/win/pipe.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pipeserver {

constexpr size_t kPacket = 1052;

// UTF-16LE text of a packet field (up to its terminating zero) as UTF-8.
inline std::string field(const unsigned char* p) {
  std::u16string units;
  for (size_t i = 0; i < 261; ++i) {
    char16_t u = char16_t(p[2 * i] | p[2 * i + 1] << 8);
    if (!u) break;
    units.push_back(u);
  }
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size())
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | c >> 6);
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | c >> 12);
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | c >> 18);
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

class Server {
 public:
  using Serve = std::function<HRESULT(const std::string& key, const std::string& savePath)>;

  Server(const char* pipe, const char* event, Serve serve) : name_(pipe), serve_(std::move(serve)) {
    pipe_ = CreateNamedPipeW(pipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                             1, kPacket, kPacket, NMPWAIT_WAIT_FOREVER, nullptr);
    ready_ = CreateEventW(nullptr, FALSE, FALSE, event);
    thread_ = std::thread([this] { run(); });
  }
  ~Server() {
    stop_ = true;
    HANDLE h = CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    thread_.join();
    CloseHandle(ready_);
    CloseHandle(pipe_);
  }
  bool ok() const { return pipe_ != INVALID_HANDLE_VALUE && ready_ != nullptr; }
  // The (key, save path) of every request served.
  std::vector<std::pair<std::string, std::string>> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void run() {
    while (!stop_) {
      SetEvent(ready_);
      if (!ConnectNamedPipe(pipe_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) break;
      if (stop_) break;
      unsigned char packet[kPacket];
      DWORD n = 0;
      if (ReadFile(pipe_, packet, sizeof packet, &n, nullptr) && n == kPacket) {
        const std::string key = field(packet), save = field(packet + 522);
        {
          std::lock_guard<std::mutex> lock(mu_);
          requests_.emplace_back(key, save);
        }
        HRESULT hr = serve_(key, save);
        for (int i = 0; i < 4; ++i) packet[1048 + i] = uint8_t(uint32_t(hr) >> (8 * i));
        WriteFile(pipe_, packet, kPacket, &n, nullptr);
        FlushFileBuffers(pipe_);
      }
      DisconnectNamedPipe(pipe_);
    }
  }

  std::string name_;
  Serve serve_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  HANDLE ready_ = nullptr;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> requests_;
  std::thread thread_;
};

}  // namespace pipeserver
