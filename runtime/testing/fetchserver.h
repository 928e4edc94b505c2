// A server of the source monitors' item fetch pipes for tests, speaking the
// packet the monitors read (1052 bytes: key and save path as 261 UTF-16LE
// units each at 0 and 522, "complete" at 1044, the result at 1048). Like
// the monitors it sets its ready event, takes one connection, reads one
// packet, answers and disconnects, over and over until it is destroyed.
// Header only.
#pragma once

#include "platform/win/kernel.h"
#include "platform/win/pipe.h"
#include "runtime/utf16.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fetchtest {

// The layout, written out here rather than taken from the clients so that
// a test of the clients checks it.
constexpr size_t kPacket = 1052;
constexpr size_t kSavePathAt = 522;
constexpr size_t kResultAt = 1048;
constexpr size_t kTextUnits = 261;

// A packet's text field starting at `p` (up to its terminating zero) as
// UTF-8.
inline std::string field(const unsigned char* p) {
  std::u16string units;
  for (size_t i = 0; i < kTextUnits; ++i) {
    const char16_t u = char16_t(p[2 * i] | p[2 * i + 1] << 8);
    if (!u) break;
    units.push_back(u);
  }
  return utf16ToUtf8(units);
}

class FetchServer {
 public:
  // How the reply is sent: the result written into the packet, the packet
  // sent back as it came, or a reply shorter than a packet.
  enum class Answer { kWriteResult, kLeaveResult, kShortReply };
  // Serves one request (the packet's key and save path): its result.
  using Serve = std::function<HRESULT(const std::string& key, const std::string& savePath)>;

  // Answers every request with `result`.
  FetchServer(const char* pipe, const char* event, Answer answer, HRESULT result = S_OK)
      : FetchServer(
            pipe, event, [result](const std::string&, const std::string&) { return result; },
            answer) {}
  FetchServer(const char* pipe, const char* event, Serve serve,
              Answer answer = Answer::kWriteResult)
      : answer_(answer), serve_(std::move(serve)), name_(pipe) {
    pipe_ = CreateNamedPipeW(pipe, PIPE_ACCESS_DUPLEX,
                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, kPacket,
                             kPacket, NMPWAIT_WAIT_FOREVER, nullptr);
    ready_ = CreateEventW(nullptr, FALSE, FALSE, event);
    thread_ = std::thread([this] { run(); });
  }
  ~FetchServer() {
    stop_ = true;
    // Wake a server waiting for a client, as the monitors' owners do.
    HANDLE h = CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           0, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    thread_.join();
    CloseHandle(ready_);
    CloseHandle(pipe_);
  }
  FetchServer(const FetchServer&) = delete;
  FetchServer& operator=(const FetchServer&) = delete;

  bool ok() const { return pipe_ != INVALID_HANDLE_VALUE && ready_ != nullptr; }

  // The packets received so far, as they came.
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  // The (key, save path) of every request so far.
  std::vector<std::pair<std::string, std::string>> requests() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& p : received()) {
      const auto* b = reinterpret_cast<const unsigned char*>(p.data());
      out.emplace_back(field(b), field(b + kSavePathAt));
    }
    return out;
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
        {
          std::lock_guard<std::mutex> lock(mu_);
          received_.emplace_back(reinterpret_cast<char*>(packet), n);
        }
        const HRESULT hr = serve_(field(packet), field(packet + kSavePathAt));
        if (answer_ == Answer::kWriteResult)
          for (int i = 0; i < 4; ++i) packet[kResultAt + i] = uint8_t(uint32_t(hr) >> (8 * i));
        const DWORD size = answer_ == Answer::kShortReply ? 1000 : kPacket;
        WriteFile(pipe_, packet, size, &n, nullptr);
        FlushFileBuffers(pipe_);
      }
      DisconnectNamedPipe(pipe_);
    }
  }

  Answer answer_;
  Serve serve_;
  std::string name_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  HANDLE ready_ = nullptr;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> received_;
  std::thread thread_;
};

}  // namespace fetchtest
