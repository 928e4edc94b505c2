/*
 * Paces animations with tick events from a background thread, and turns tick numbers into frame
 * counts and widget positions. The heartbeat pushes a tick only while the animation count is above
 * zero and the last tick has been reported taken. On each tick an animation needs update before
 * advance: update works out the skipped frames, advance consumes them. One-shot widget timers
 * sleep on threads of their own and push into the same event queue.
 */
#include "visualview/toolkit/animation.h"

#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/heartbeat.h"
#include "visualview/toolkit/widget.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

namespace {

constexpr int kTickPeriodMs = 33;

std::atomic<int> g_animationCount{0};

// Rounds toward zero at 30 frames a second: 50 ms gives 1 frame, 20 ms gives none.
int framesOf(int durationMs) { return static_cast<int>(durationMs * 0.001 * 30); }

// What the heartbeat thread and its starter share: the thread may outlive
// any pointer to its object.
struct HeartbeatState {
  std::atomic<bool> stopRequested{false};
  // A tick is in SDL's queue and not yet taken: the queue holds 128 events,
  // so the heartbeat never has more than one tick waiting.
  std::atomic<bool> tickPending{false};
};

std::mutex g_heartbeatMutex;
std::shared_ptr<HeartbeatState> g_heartbeat;

class CAnimationHeartbeat : public CDaemon {
 public:
  CAnimationHeartbeat(std::shared_ptr<HeartbeatState> state, std::function<void(int)> sleeper)
      : CDaemon("AnimationHeartbeat", true, false, false), state_(std::move(state)), sleeper_(std::move(sleeper)) {}

 protected:
  DWORD run() override {
    while (!state_->stopRequested.load()) {
      sleeper_(kTickPeriodMs);
      if (state_->stopRequested.load() || g_animationCount.load() <= 0 || state_->tickPending.load()) {
        continue;
      }
      int* payload = new int(tickNumber_);
      // Set before the push: the tick may be taken at once, and setting the flag afterwards would
      // undo that clearing and block every later tick.
      state_->tickPending.store(true);
      // Only a pushed tick uses up a number, so periods passed over while one was pending leave no
      // gap. After a failed push the payload is still ours to free.
      if (pushUserEvent(USER_EVENT_TICK, 0, nullptr, payload, 0)) {
        ++tickNumber_;
      } else {
        state_->tickPending.store(false);
        delete payload;
      }
    }
    return 0;
  }

 private:
  std::shared_ptr<HeartbeatState> state_;
  std::function<void(int)> sleeper_;
  int tickNumber_ = 0;
};

void sleepMilliseconds(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

std::atomic<int>& animationCount() { return g_animationCount; }

void startAnimationHeartbeatWith(std::function<void(int)> sleeper) {
  g_animationCount.store(0);
  // Each start gets fresh flags; an earlier thread keeps its own state alive and ends once its
  // sleep returns.
  auto state = std::make_shared<HeartbeatState>();
  {
    std::lock_guard<std::mutex> lock(g_heartbeatMutex);
    if (g_heartbeat) {
      g_heartbeat->stopRequested.store(true);
    }
    g_heartbeat = state;
  }
  auto* heartbeat = new CAnimationHeartbeat(state, std::move(sleeper));
  if (heartbeat->start(nullptr, THREAD_PRIORITY_NORMAL) == 0) {
    delete heartbeat;
  }
}

void startAnimationHeartbeat() { startAnimationHeartbeatWith(sleepMilliseconds); }

// Does not wait for the thread, which sees the flag only after its current sleep.
void stopAnimationHeartbeat() {
  std::lock_guard<std::mutex> lock(g_heartbeatMutex);
  if (g_heartbeat) {
    g_heartbeat->stopRequested.store(true);
    g_heartbeat.reset();
  }
}

void animationTickTaken() {
  std::lock_guard<std::mutex> lock(g_heartbeatMutex);
  if (g_heartbeat) {
    g_heartbeat->tickPending.store(false);
  }
}

CAnimation::CAnimation(int durationMs, bool repeat)
    : durationMs_(durationMs), totalFrames_(framesOf(durationMs)), remainingFrames_(totalFrames_), repeat_(repeat) {
  ++g_animationCount;
}

CAnimation::~CAnimation() { --g_animationCount; }

void CAnimation::update(CWidget*, int tick) {
  // A repeating animation starts its next run here, on the update after the one that used up its
  // frames.
  if (remainingFrames_ <= 0 && repeat_) {
    totalFrames_ = remainingFrames_ = framesOf(durationMs_);
    frameIndex_ = -1;
    lastTick_ = -1;
    finished_ = false;
  }
  // Ticks missed since the last advance: 4 then 7 gives 2. The first tick of a run counts none.
  skipped_ = lastTick_ == -1 ? 0 : tick - lastTick_ - 1;
  // Tells ahead whether advance will use up the frames: of 30, at index 27 with 2 skipped, 30 - 27
  // - 2 - 1 = 0, so this is the last step.
  if (totalFrames_ - frameIndex_ - skipped_ - 1 <= 0) {
    finished_ = true;
  }
}

bool CAnimation::isFinished() const { return remainingFrames_ <= 0 && !repeat_; }

int CAnimation::stop() {
  remainingFrames_ = 0;
  // Without this the next update would begin a new run.
  repeat_ = false;
  return 0;
}

void CAnimation::advance(int tick) {
  if (remainingFrames_ > 0) {
    lastTick_ = tick;
    frameIndex_ += skipped_ + 1;
    remainingFrames_ = totalFrames_ - frameIndex_;
  }
}

CMoveAnimation::CMoveAnimation(int fromX, int fromY, int toX, int toY, int durationMs)
    : CAnimation(durationMs, false),
      toX_(toX),
      toY_(toY),
      currentX_(static_cast<float>(fromX)),
      currentY_(static_cast<float>(fromY)),
      // With no frames the first tick jumps to the target; the step is unused.
      stepX_(totalFrames() ? static_cast<float>(toX - fromX) / totalFrames() : 0.0f),
      stepY_(totalFrames() ? static_cast<float>(toY - fromY) / totalFrames() : 0.0f) {}

CMoveAnimation::~CMoveAnimation() = default;

// Covers skipped frames in one step, so late ticks do not slow the move: a step of 2.5 with one
// skipped adds 5. Positions stay fractional and are cut to whole pixels only for the widget.
void CMoveAnimation::moveWidget(CWidget* widget) {
  int n = skipped() + 1;
  currentX_ += n * stepX_;
  currentY_ += n * stepY_;
  if (!widget) {
    return;
  }
  if (finished()) {
    // Lands exactly on the target, whatever rounding the added steps have gathered.
    widget->moveTo(toX_, toY_);
  } else {
    widget->moveTo(static_cast<int>(currentX_), static_cast<int>(currentY_));
  }
}

void CMoveAnimation::update(CWidget* widget, int tick) {
  CAnimation::update(widget, tick);
  moveWidget(widget);
}

CTargetMoveAnimation::CTargetMoveAnimation(CWidget* target, int fromX, int fromY, int toX, int toY, int durationMs)
    : CMoveAnimation(fromX, fromY, toX, toY, durationMs), target_(target) {}

CTargetMoveAnimation::~CTargetMoveAnimation() = default;

void CTargetMoveAnimation::update(CWidget*, int tick) {
  CAnimation::update(target_, tick);
  moveWidget(target_);
}

void CWidgetTimer::Handle::cancel() {
  if (cancelled_) {
    cancelled_->store(true);
  }
}

CWidgetTimer::CWidgetTimer(int delayMs, int value, void* source, void* payload, intptr_t value2)
    : CDaemon("WidgetTimer", true, false, false),
      delayMs_(delayMs),
      value_(value),
      source_(source),
      payload_(payload),
      value2_(value2),
      cancelled_(std::make_shared<std::atomic<bool>>(false)) {}

CWidgetTimer::Handle CWidgetTimer::start(CWidgetTimer* timer) {
  Handle handle;
  // Taken before the thread starts, so the timer is not touched after a successful start.
  handle.cancelled_ = timer->cancelled_;
  if (timer->CDaemon::start(nullptr, THREAD_PRIORITY_NORMAL) == 0) {
    delete timer;
    return Handle();
  }
  return handle;
}

void CWidgetTimer::cancel() { cancelled_->store(true); }

DWORD CWidgetTimer::run() {
  widgetTimerSleeper()(delayMs_);
  // Checked once, after the full delay: a cancel neither shortens the sleep nor withdraws an event
  // already pushed.
  if (!cancelled_->load()) {
    pushUserEvent(USER_EVENT_WIDGET_TIMER, value_, source_, payload_, value2_);
  }
  return 0;
}

// Returns a reference so the sleeper can be replaced; timer threads read it without a lock, so
// replace it before starting any.
std::function<void(int)>& widgetTimerSleeper() {
  static std::function<void(int)> sleeper = sleepMilliseconds;
  return sleeper;
}
