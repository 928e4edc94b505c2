// Time in the widget tree: the animation heartbeat (user event 12 every
// 33 ms while the animation count is positive), animations counted in
// frames of 30 per second, and one-shot widget timers (user event 10).
#pragma once

#include "runtime/daemon.h"

#include <atomic>
#include <cstdint>
#include <memory>

class CWidget;

// The live keep-alive users of the heartbeat. Every animation counts
// itself; other widgets may raise and lower it for a while.
std::atomic<int>& animationCount();

// Resets the count and starts the one heartbeat of the view thread.
void startAnimationHeartbeat();
// Asks the heartbeat to end; it ends within one period and deletes itself.
void stopAnimationHeartbeat();

class CAnimation {
 public:
  CAnimation(int durationMs, bool repeat);
  CAnimation(const CAnimation&) = delete;
  CAnimation& operator=(const CAnimation&) = delete;
  virtual ~CAnimation();

  virtual void update(CWidget* widget, int tick);
  virtual bool isFinished() const;
  virtual int stop();
  void advance(int tick);

  int totalFrames() const { return totalFrames_; }
  int frameIndex() const { return frameIndex_; }
  int skipped() const { return skipped_; }

 protected:
  bool finished() const { return finished_; }

 private:
  int durationMs_;
  int lastTick_ = -1;
  int skipped_ = 0;
  int totalFrames_;
  int remainingFrames_;
  int frameIndex_ = -1;
  bool finished_ = false;
  bool repeat_;
};

class CMoveAnimation : public CAnimation {
 public:
  CMoveAnimation(int fromX, int fromY, int toX, int toY, int durationMs);
  ~CMoveAnimation() override;
  void update(CWidget* widget, int tick) override;

 protected:
  // Steps the position and places `widget` there.
  void moveWidget(CWidget* widget);

 private:
  int toX_;
  int toY_;
  float currentX_;
  float currentY_;
  float stepX_;
  float stepY_;
};

class CTargetMoveAnimation : public CMoveAnimation {
 public:
  CTargetMoveAnimation(CWidget* target, int fromX, int fromY, int toX, int toY, int durationMs);
  ~CTargetMoveAnimation() override;
  void update(CWidget* widget, int tick) override;

 private:
  CWidget* target_;
};

// One delay on a thread of its own; posts user event 10 with its values
// unless cancelled. The timer deletes itself when its thread ends; holder
// and thread share the cancel state, so `cancel` through the handle that
// `start` returns is safe at any time, also after the timer is gone.
class CWidgetTimer : public CDaemon {
 public:
  // What a holder keeps to cancel the timer.
  class Handle {
   public:
    Handle() = default;
    void cancel();
    explicit operator bool() const { return static_cast<bool>(cancelled_); }

   private:
    friend class CWidgetTimer;
    std::shared_ptr<std::atomic<bool>> cancelled_;
  };

  CWidgetTimer(int delayMs, int value, void* source, void* payload, intptr_t value2);

  // Starts the thread at normal priority; the handle stays valid after the
  // timer deleted itself. An empty handle when no thread could be started
  // (the timer is then deleted).
  static Handle start(CWidgetTimer* timer);
  // Cancels a timer that the caller knows is alive (its thread has not
  // ended); holders use `Handle::cancel`.
  void cancel();

 protected:
  DWORD run() override;

 private:
  int delayMs_;
  int value_;
  void* source_;
  void* payload_;
  intptr_t value2_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};
