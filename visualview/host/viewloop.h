// The view thread's loop: a platform/win message loop (the thread's own
// GMainContext) that drains SDL's event queue each time it wakes. Any
// thread reaches it through pushUserEvent, which queues the SDL event and
// wakes this loop.
#pragma once

#include "platform/win/msgloop.h"

#include <SDL/SDL.h>

#include <atomic>
#include <functional>

class CViewLoop {
 public:
  // Receives each SDL event taken from the queue, on the loop's thread. A
  // user event's record is deleted after the handler returns, and with a
  // tick (code 12) its tick number too.
  using EventHandler = std::function<void(const SDL_Event&)>;

  // `pumpVideo`: the loop's thread owns SDL's video and gathers its input
  // (SDL_PumpEvents) before draining.
  CViewLoop(EventHandler handler, bool pumpVideo);
  CViewLoop(const CViewLoop&) = delete;
  CViewLoop& operator=(const CViewLoop&) = delete;
  ~CViewLoop();

  // Runs on the calling thread until `quit`; thread messages other than the
  // loop's own are dispatched (DispatchMessageW). One loop runs at a time.
  // Returns the quit code.
  int run();
  // From any thread; false when the loop is not running.
  bool quit(int exitCode);
  // Wakes the running loop, if any, to drain SDL's queue: for events
  // pushed with SDL_PushEvent. From any thread.
  static void wakeRunning() { wake(); }
  // The thread of the running loop, 0 when none runs.
  DWORD threadId() const { return threadId_.load(); }

 private:
  static void wake();
  void drain();
  void handle(const SDL_Event& event);

  EventHandler handler_;
  bool pumpVideo_;
  std::atomic<DWORD> threadId_{0};
  std::atomic<bool> quitAsked_{false};
  std::atomic<int> quitCode_{0};
};
