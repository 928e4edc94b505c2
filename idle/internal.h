// Inside qorLumoraSys: the shared section, the input watch and the state a
// monitor shares with its thread.
#pragma once

#include "idle/idle.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace idle_detail {

// Shared by every process of the session that uses the library; all zero
// when its first user maps it. Texts are UTF-8 and end with a NUL.
struct SharedSection {
  char keyboardEventName[96];
  char mouseEventName[96];
  // Non-zero while a creator's input watch runs: the creator's process id.
  uint64_t keyboardHook;
  uint64_t mouseHook;
  int32_t lastMousePoint[2];
  // "HOOK" from the creator, then a blank and the name of each monitor
  // thread that started; an append that would not fit is left out.
  char debugMessage[1024];
};

// The session's section, mapped at the first call; null when it cannot be
// (no private runtime folder).
SharedSection* sharedSection();
// Appends `text` when it fits whole.
void appendDebugMessage(SharedSection* section, const std::string& text);
// Copies `text` into a field of `size` bytes, cut to fit.
void setText(char* field, size_t size, const std::string& text);

// Polls the X server's idle time on a thread of its own and pulses the
// events (manual reset: a set followed by a reset releases every waiter).
class InputWatch {
 public:
  // Milliseconds between polls.
  static constexpr unsigned kPollMilliseconds = 100;
  // Input closer than this to the input seen before is not told apart
  // from it (the jitter of the server's answers stays below it).
  static constexpr unsigned kToleranceMilliseconds = 50;

  // Connects to the display of DISPLAY. Null when there is none
  // (`error` ERROR_NOT_READY) or it lacks the screen-saver extension
  // (ERROR_NOT_SUPPORTED); `detail` says which.
  static std::unique_ptr<InputWatch> start(SharedSection* section, HANDLE keyboardEvent,
                                           HANDLE mouseEvent, DWORD* error, std::string* detail);
  InputWatch(const InputWatch&) = delete;
  InputWatch& operator=(const InputWatch&) = delete;
  // Stops the thread and closes the display.
  ~InputWatch();

 private:
  InputWatch() = default;
  void run();

  struct Connection;
  std::unique_ptr<Connection> connection_;
  SharedSection* section_ = nullptr;
  HANDLE keyboardEvent_ = nullptr;
  HANDLE mouseEvent_ = nullptr;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// What a monitor shares with its thread, which may outlive it.
struct MonitorState {
  std::atomic<bool> idle{false};
  // Held while the listener is called; a monitor going away clears the
  // listener under it.
  std::mutex lock;
  CIdleEventListener* listener = nullptr;
};

}  // namespace idle_detail
