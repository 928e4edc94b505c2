// The input watch: the X server's idle time, polled.
#include "idle/internal.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <xcb/xcb.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace idle_detail {
namespace {

constexpr int kConnectAttempts = 10;
constexpr int kConnectRetryMilliseconds = 100;
// How long a display may take to answer a new connection. Xlib waits for
// the server's first answer without a bound, and holds its process-wide
// lock meanwhile: a socket whose server never answers would hold the
// hook's creator, and every later connection of its process, for good.
constexpr auto kConnectBound = std::chrono::seconds(3);

enum class Probe { kAnswered, kRefused, kSilent };

// Whether the display answers a connection within `bound`, asked through
// a connection of XCB's own (which takes no lock of Xlib's) on a thread of
// its own. A server that never answers leaves only that thread waiting,
// until its socket closes.
Probe probeDisplay(const std::string& name, std::chrono::milliseconds bound) {
  struct Attempt {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool answered = false;
  };
  auto attempt = std::make_shared<Attempt>();
  std::thread([attempt, name] {
    xcb_connection_t* connection = xcb_connect(name.c_str(), nullptr);
    const bool answered = !xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    std::lock_guard<std::mutex> hold(attempt->lock);
    attempt->answered = answered;
    attempt->finished = true;
    attempt->done.notify_all();
  }).detach();
  std::unique_lock<std::mutex> hold(attempt->lock);
  if (!attempt->done.wait_for(hold, bound, [&] { return attempt->finished; })) return Probe::kSilent;
  return attempt->answered ? Probe::kAnswered : Probe::kRefused;
}

// A lost X connection must end the watch, never the process. Xlib's
// handler for a broken connection is process-wide: ours lets the per-
// display exit handler of a watched display return (the display is dead
// from then on), and hands every other display to the handler before it.
std::mutex handlersLock;
std::set<Display*> watchedDisplays;
XIOErrorHandler previousHandler = nullptr;
bool handlerInstalled = false;

int onConnectionBroken(Display* display) {
  {
    std::lock_guard<std::mutex> hold(handlersLock);
    if (watchedDisplays.count(display)) return 0;
  }
  return previousHandler ? previousHandler(display) : 0;
}

void onConnectionExit(Display*, void* lost) {
  static_cast<std::atomic<bool>*>(lost)->store(true);
}

void pulse(HANDLE event) {
  SetEvent(event);
  ResetEvent(event);
}

}  // namespace

struct InputWatch::Connection {
  Display* display = nullptr;
  XScreenSaverInfo* info = nullptr;
  std::atomic<bool> lost{false};

  ~Connection() {
    if (info) XFree(info);
    if (display) {
      XCloseDisplay(display);
      std::lock_guard<std::mutex> hold(handlersLock);
      watchedDisplays.erase(display);
    }
  }
};

std::unique_ptr<InputWatch> InputWatch::start(SharedSection* section, HANDLE keyboardEvent,
                                              HANDLE mouseEvent, DWORD* error,
                                              std::string* detail) {
  auto connection = std::make_unique<Connection>();
  // A busy server may turn a connection away for a moment (its queue of
  // new clients is short); only a display that stays away is missing.
  const char* variable = getenv("DISPLAY");
  const std::string name = variable ? variable : "";
  const auto deadline = std::chrono::steady_clock::now() + kConnectBound;
  Probe probe = Probe::kRefused;
  for (int attempt = 0; attempt < kConnectAttempts && !name.empty(); ++attempt) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    probe = probeDisplay(name, left);
    if (probe == Probe::kSilent) break;
    if (probe == Probe::kAnswered && (connection->display = XOpenDisplay(name.c_str()))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kConnectRetryMilliseconds));
  }
  if (!connection->display) {
    *error = ERROR_NOT_READY;
    *detail = std::string(probe == Probe::kSilent ? "no answer from the X display \"" : "no X display \"") + name + "\"";
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> hold(handlersLock);
    watchedDisplays.insert(connection->display);
    if (!handlerInstalled) {
      previousHandler = XSetIOErrorHandler(onConnectionBroken);
      handlerInstalled = true;
    }
  }
  XSetIOErrorExitHandler(connection->display, onConnectionExit, &connection->lost);
  int eventBase = 0, errorBase = 0;
  if (!XScreenSaverQueryExtension(connection->display, &eventBase, &errorBase) ||
      !(connection->info = XScreenSaverAllocInfo())) {
    *error = ERROR_NOT_SUPPORTED;
    *detail = "the X display has no screen-saver extension";
    return nullptr;
  }
  std::unique_ptr<InputWatch> watch(new InputWatch);
  watch->connection_ = std::move(connection);
  watch->section_ = section;
  watch->keyboardEvent_ = keyboardEvent;
  watch->mouseEvent_ = mouseEvent;
  watch->thread_ = std::thread([w = watch.get()] { w->run(); });
  return watch;
}

InputWatch::~InputWatch() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void InputWatch::run() {
  Display* display = connection_->display;
  const Window root = DefaultRootWindow(display);
  auto pointer = [&](int* x, int* y) {
    Window rootReturn, child;
    int windowX, windowY;
    unsigned mask;
    return XQueryPointer(display, root, &rootReturn, &child, x, y, &windowX, &windowY, &mask);
  };
  int x = 0, y = 0;
  if (pointer(&x, &y)) {
    section_->lastMousePoint[0] = x;
    section_->lastMousePoint[1] = y;
  }
  // The moment of the last input, as this clock sees it: the time the
  // server's answer arrived less the idle time it gives. Reply delays only
  // make it later, so the earliest value since the last input seen is the
  // best one; a later moment by more than the tolerance is new input.
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> lastInput;
  std::unique_lock<std::mutex> hold(lock_);
  while (!wake_.wait_for(hold, std::chrono::milliseconds(kPollMilliseconds),
                         [&] { return stopping_; })) {
    if (connection_->lost) break;
    if (!XScreenSaverQueryInfo(display, root, connection_->info) || connection_->lost) continue;
    const Clock::time_point input =
        Clock::now() - std::chrono::milliseconds(connection_->info->idle);
    if (!lastInput || input < *lastInput) {
      lastInput = input;
      continue;
    }
    if (input - *lastInput <= std::chrono::milliseconds(kToleranceMilliseconds)) continue;
    lastInput = input;
    if (pointer(&x, &y) &&
        (x != section_->lastMousePoint[0] || y != section_->lastMousePoint[1])) {
      section_->lastMousePoint[0] = x;
      section_->lastMousePoint[1] = y;
      pulse(mouseEvent_);
    } else {
      pulse(keyboardEvent_);
    }
  }
  if (connection_->lost && CIdleHook::m_logger)
    CIdleHook::m_logger->write("input watch: the X connection is lost; no more input is seen\n",
                               __FILE__, __LINE__);
}

}  // namespace idle_detail
