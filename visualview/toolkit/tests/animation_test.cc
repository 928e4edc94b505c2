/*
 * Checks how animations turn tick numbers into widget positions, how the heartbeat posts those
 * ticks, and how widget timers post their event. The first tests pass chosen tick numbers in by
 * hand, so no thread or clock takes part. Two later tests put a Stepper in place of the real
 * sleep, which lets a background thread go on only when told to. Posted records come out of the
 * SDL queue as heap objects that the taker must delete, tick payloads included.
 */
#include "visualview/toolkit/animation.h"

#include "sdl_fixture.h"
#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/heartbeat.h"
#include "visualview/toolkit/widget.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A sleep that ends only when the test says so; `step` lets one sleep end
// and returns once the thread is asleep again (its loop has gone round).
class Stepper {
 public:
  void sleep(int ms) {
    // Counts sleeps begun, not sleeps in progress: the total only grows, so waitAsleep(2) is met
    // by two threads or by one thread on its second round.
    std::unique_lock<std::mutex> lock(mutex_);
    lastMs_ = ms;
    ++asleep_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return permits_ > 0 || released_; });
    if (permits_ > 0) --permits_;
  }
  bool waitAsleep(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return asleep_ >= count; });
  }
  // Needs the thread to be asleep already: otherwise the sleep it is about to begin would be taken
  // for the end of a whole round.
  bool step() {
    int target;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++permits_;
      // Read under the lock that grants the permit, before the woken thread can begin its next
      // sleep and raise the total.
      target = asleep_ + 1;
      changed_.notify_all();
    }
    return waitAsleep(target);
  }
  void releaseAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int lastMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastMs_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int asleep_ = 0;
  int permits_ = 0;
  int lastMs_ = 0;
  bool released_ = false;
};

class AnimationTest : public SdlTest {
 protected:
  void TearDown() override { drain(); }
  static std::vector<CUserEvent*> takeAll() {
    std::vector<CUserEvent*> records;
    SDL_Event event;
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_ALLEVENTS) > 0) {
      if (CUserEvent* record = userEventOf(event)) records.push_back(record);
    }
    return records;
  }
  static void drain() {
    for (CUserEvent* record : takeAll()) {
      // A tick's payload is a heap int, deleted through its real type before the record that
      // points to it.
      if (record->code == USER_EVENT_TICK) delete static_cast<int*>(record->payload);
      delete record;
    }
  }
  // Waits up to ten seconds for one user event.
  static CUserEvent* waitEvent() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    SDL_Event event;
    while (std::chrono::steady_clock::now() < deadline) {
      if (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_ALLEVENTS) > 0) return userEventOf(event);
      std::this_thread::sleep_for(1ms);
    }
    return nullptr;
  }
};

struct Placed {
  int tick;
  int x;
  bool finished;
};

void expectSteps(int durationMs, const std::vector<Placed>& steps) {
  CWidget widget(0, 0, 0);
  widget.setAnimation(new CMoveAnimation(0, 0, 40, 0, durationMs));
  for (const Placed& step : steps) {
    ASSERT_NE(widget.animation(), nullptr) << "before tick " << step.tick;
    int tick = step.tick;
    CDirtyRegion region;
    widget.onTick(&tick, &region);
    EXPECT_EQ(widget.x(), step.x) << "tick " << step.tick;
    EXPECT_EQ(widget.animation() == nullptr, step.finished) << "tick " << step.tick;
  }
}

// 150 ms give 4 frames, so 40 pixels are covered in steps of 10. The first tick seen, here 7,
// already shows the first step, and the animation is dropped one tick after the last step, at 11.
TEST_F(AnimationTest, StepsOnConsecutiveTicks) {
  expectSteps(150, {{7, 10, false}, {8, 20, false}, {9, 30, false}, {10, 40, false}, {11, 40, true}});
}

// Tick 10 comes right after 7, so three frames are made up at once: 10 + 3 * 10 = 40.
TEST_F(AnimationTest, MissedTicksAreCaughtUp) {
  expectSteps(150, {{7, 10, false}, {10, 40, false}, {11, 40, true}});
}

TEST_F(AnimationTest, NoFramesJumpsToTheTarget) { expectSteps(20, {{3, 40, true}}); }

TEST_F(AnimationTest, FramesAreThirtyPerSecondCut) {
  // The frame count is ms * 30 / 1000, cut: 150 gives 4.5 and so 4, 34 gives 1.02 and so 1, 20
  // gives 0.6 and so 0.
  struct Case {
    int ms, frames;
  } cases[] = {{1000, 30}, {150, 4}, {20, 0}, {34, 1}, {0, 0}};
  for (const Case& c : cases) {
    CAnimation animation(c.ms, false);
    EXPECT_EQ(animation.totalFrames(), c.frames) << c.ms;
  }
}

TEST_F(AnimationTest, ARepeatingAnimationStartsOverAndStopEndsIt) {
  CAnimation animation(100, true);  // 3 frames
  int tick = 0;
  for (; tick < 4; ++tick) {
    animation.update(nullptr, tick);
    animation.advance(tick);
  }
  EXPECT_FALSE(animation.isFinished());
  animation.update(nullptr, tick);
  // The run has started over, so the index is back before frame 0.
  EXPECT_EQ(animation.frameIndex(), -1);
  EXPECT_EQ(animation.stop(), 0);
  EXPECT_TRUE(animation.isFinished());
}

TEST_F(AnimationTest, TheCountFollowsTheLiveAnimations) {
  // The count is shared by the whole process, so the test compares with its starting value and not
  // with zero.
  int before = animationCount().load();
  {
    CMoveAnimation a(0, 0, 1, 1, 100);
    CTargetMoveAnimation b(nullptr, 0, 0, 1, 1, 100);
    EXPECT_EQ(animationCount().load(), before + 2);
  }
  EXPECT_EQ(animationCount().load(), before);
}

TEST_F(AnimationTest, ATargetMoveAnimationMovesItsTarget) {
  CWidget holder(0, 0, 0);
  CWidget target(0, 0, 0);
  holder.setAnimation(new CTargetMoveAnimation(&target, 0, 0, 0, 40, 150));
  for (int tick = 0; tick < 5; ++tick) {
    CDirtyRegion region;
    holder.onTick(&tick, &region);
  }
  EXPECT_EQ(target.y(), 40);
  EXPECT_EQ(holder.y(), 0);
  EXPECT_EQ(holder.animation(), nullptr);
}

TEST_F(AnimationTest, TheHeartbeatTicksOnlyWhileSomethingAnimatesAndOneTickAtATime) {
  auto stepper = std::make_shared<Stepper>();
  // The lambda holds its own reference, so the Stepper lives on if the thread is still inside
  // sleep when the test returns.
  startAnimationHeartbeatWith([stepper](int ms) { stepper->sleep(ms); });
  ASSERT_TRUE(stepper->waitAsleep(1));
  EXPECT_EQ(stepper->lastMs(), 33);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(stepper->step());
  EXPECT_TRUE(takeAll().empty());

  auto animation = std::make_unique<CAnimation>(1000, false);
  ASSERT_TRUE(stepper->step());
  ASSERT_TRUE(stepper->step());  // the first tick is not taken yet: no second one
  std::vector<CUserEvent*> ticks = takeAll();
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0]->code, USER_EVENT_TICK);
  // Tick numbers count posted ticks: the five idle rounds and the held-back one use up no number.
  EXPECT_EQ(*static_cast<int*>(ticks[0]->payload), 0);
  delete static_cast<int*>(ticks[0]->payload);
  delete ticks[0];
  animationTickTaken();
  ASSERT_TRUE(stepper->step());
  ticks = takeAll();
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(*static_cast<int*>(ticks[0]->payload), 1);
  delete static_cast<int*>(ticks[0]->payload);
  delete ticks[0];
  animationTickTaken();

  animation.reset();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(stepper->step());
  EXPECT_TRUE(takeAll().empty());
  // Stopped while the thread still sleeps: once released, sleep returns at once and a running loop
  // would spin.
  stopAnimationHeartbeat();
  stepper->releaseAll();
}

TEST_F(AnimationTest, TheRealHeartbeatTicksOnceAnAnimationExists) {
  startAnimationHeartbeat();
  CAnimation animation(1000, true);
  CUserEvent* tick = waitEvent();
  ASSERT_NE(tick, nullptr);
  EXPECT_EQ(tick->code, USER_EVENT_TICK);
  delete static_cast<int*>(tick->payload);
  delete tick;
  stopAnimationHeartbeat();
}

class CountedTimer : public CWidgetTimer {
 public:
  CountedTimer(std::atomic<bool>* gone, int value) : CWidgetTimer(500, value, nullptr, nullptr, 4), gone_(gone) {}
  ~CountedTimer() override { gone_->store(true); }

 private:
  // Must outlive the timer, whose destructor writes to it, possibly on another thread.
  std::atomic<bool>* gone_;
};

TEST_F(AnimationTest, WidgetTimersPostOnceUnlessCancelled) {
  auto stepper = std::make_shared<Stepper>();
  auto saved = widgetTimerSleeper();
  widgetTimerSleeper() = [stepper](int ms) { stepper->sleep(ms); };

  std::atomic<bool> cancelledGone{false};
  CWidgetTimer::Handle cancelled = CWidgetTimer::start(new CountedTimer(&cancelledGone, 1));
  ASSERT_TRUE(cancelled);
  ASSERT_TRUE(stepper->waitAsleep(1));
  EXPECT_EQ(stepper->lastMs(), 500);
  cancelled.cancel();
  std::atomic<bool> postedGone{false};
  CWidgetTimer::Handle posted = CWidgetTimer::start(new CountedTimer(&postedGone, 2));
  ASSERT_TRUE(stepper->waitAsleep(2));
  stepper->releaseAll();

  CUserEvent* event = waitEvent();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->code, USER_EVENT_WIDGET_TIMER);
  EXPECT_EQ(event->value, 2);
  EXPECT_EQ(event->value2, 4);
  delete event;
  // Both flags live on this stack, so the test waits for both timers to be gone. After that
  // nothing can post late, and the empty queue below shows that the cancelled timer sent nothing.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(postedGone.load() && cancelledGone.load()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(postedGone.load());
  ASSERT_TRUE(cancelledGone.load());
  posted.cancel();  // after it posted and deleted itself: harmless
  EXPECT_TRUE(takeAll().empty());
  widgetTimerSleeper() = saved;
}

}  // namespace
