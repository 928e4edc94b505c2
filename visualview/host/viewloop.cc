#include "visualview/host/viewloop.h"

#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/heartbeat.h"

namespace {

// Private thread messages of the loop.
constexpr UINT kWakeMessage = WM_APP + 0x3F0;
constexpr UINT kQuitMessage = WM_APP + 0x3F1;

std::atomic<DWORD> g_loopThread{0};
// A wake message is queued and not yet taken: pushes coalesce into it, so a
// flood of events never floods the thread's message queue.
std::atomic<bool> g_wakePending{false};
// How many events one input may set off in a row before the input behind
// it is read again.
constexpr size_t kMostSetOff = 128;

bool isInput(const SDL_Event& event) {
  switch (event.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      return true;
    default:
      return false;
  }
}

}  // namespace

CViewLoop::CViewLoop(EventHandler handler, bool pumpVideo) : handler_(std::move(handler)), pumpVideo_(pumpVideo) {}

CViewLoop::~CViewLoop() = default;

void CViewLoop::wake() {
  DWORD thread = g_loopThread.load();
  if (thread != 0 && !g_wakePending.exchange(true)) {
    if (!PostThreadMessageW(thread, kWakeMessage, 0, 0)) {
      g_wakePending.store(false);
    }
  }
}

void CViewLoop::handle(const SDL_Event& event) {
  CUserEvent* record = userEventOf(event);
  if (record && record->code == USER_EVENT_TICK) {
    animationTickTaken();
  }
  handler_(event);
  if (record) {
    if (record->code == USER_EVENT_TICK) {
      delete static_cast<int*>(record->payload);
    }
    delete record;
  }
}

void CViewLoop::drain() {
  if (pumpVideo_) {
    SDL_PumpEvents();
  }
  SDL_Event event;
  for (;;) {
    // Cleared before each look at the queue: an event pushed from here on
    // posts a new wake. A handler's own message loop (a message box) takes
    // the wakes posted meanwhile, which would leave none to come.
    g_wakePending.store(false);
    if (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_ALLEVENTS) <= 0) break;
    if (!isInput(event)) {
      handle(event);
      continue;
    }
    // A press selects its card through an event of its own: behind a key
    // already waiting in the queue, a Delete pressed right after the click
    // would act on the selection before it. What an input sets off is
    // taken before the next input, unless it keeps setting off more.
    std::deque<SDL_Event> setOff;
    struct Hold {
      explicit Hold(std::deque<SDL_Event>* into) { holdOwnUserEvents(into); }
      ~Hold() { holdOwnUserEvents(nullptr); }
    } hold(&setOff);
    handle(event);
    for (size_t taken = 0; !setOff.empty(); ++taken) {
      if (taken == kMostSetOff) holdOwnUserEvents(nullptr);
      const SDL_Event next = setOff.front();
      setOff.pop_front();
      handle(next);
    }
  }
}

int CViewLoop::run() {
  GetThreadMainContext();  // the thread's queue exists before anyone wakes it
  DWORD self = GetCurrentThreadId();
  threadId_.store(self);
  g_loopThread.store(self);
  g_wakePending.store(false);
  quitAsked_.store(false);
  // A quit of an earlier loop on this thread that was not taken.
  MSG stale;
  while (PeekMessageW(&stale, nullptr, kQuitMessage, kQuitMessage, PM_REMOVE)) {
  }
  setUserEventWaker(&CViewLoop::wake);
  MSG msg;
  drain();
  // The quit is a flag as well as a message: a handler's own message loop
  // may take the message.
  while (!quitAsked_.load() && GetMessageW(&msg, nullptr, 0, 0)) {
    if (!msg.hwnd && msg.message == kQuitMessage) break;
    if (msg.hwnd || msg.message != kWakeMessage) {
      DispatchMessageW(&msg);
    }
    drain();
  }
  const int exitCode = quitAsked_.load() ? quitCode_.load() : 0;
  setUserEventWaker(nullptr);
  g_loopThread.store(0);
  threadId_.store(0);
  return exitCode;
}

bool CViewLoop::quit(int exitCode) {
  DWORD thread = threadId_.load();
  if (thread == 0) return false;
  quitCode_.store(exitCode);
  quitAsked_.store(true);
  // The loop's own thread looks at the flag before it waits again.
  if (thread != GetCurrentThreadId()) PostThreadMessageW(thread, kQuitMessage, 0, 0);
  return true;
}
