#include "runtime/keptobject.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

struct CKeptObjectBase::Keeper {
  std::mutex lock;
  std::condition_variable wake;
  std::chrono::milliseconds keepFor;
  std::function<std::shared_ptr<void>()> drop;
  int uses = 0;
  std::chrono::steady_clock::time_point last;
  // A thread waits to let the object go (it ends once it has).
  bool running = false;
  bool stopping = false;

  static void wait(std::shared_ptr<Keeper> self) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::shared_ptr<void> leaving;
    {
      std::unique_lock<std::mutex> hold(self->lock);
      while (!self->stopping) {
        if (self->uses > 0) {
          self->wake.wait(hold);
          continue;
        }
        const auto due = self->last + self->keepFor;
        if (std::chrono::steady_clock::now() < due) {
          self->wake.wait_until(hold, due);
          continue;
        }
        leaving = self->drop();
        break;
      }
      self->running = false;
    }
    // Released outside the lock: its call to the server may take a while.
    leaving.reset();
    CoUninitialize();
  }
};

CKeptObjectBase::CKeptObjectBase(std::chrono::milliseconds keepFor,
                                 std::function<std::shared_ptr<void>()> drop)
    : keeper_(std::make_shared<Keeper>()) {
  keeper_->keepFor = keepFor;
  keeper_->drop = std::move(drop);
}

CKeptObjectBase::~CKeptObjectBase() {
  std::lock_guard<std::mutex> hold(keeper_->lock);
  keeper_->stopping = true;
  keeper_->wake.notify_all();
}

std::mutex& CKeptObjectBase::lock() { return keeper_->lock; }

void CKeptObjectBase::begin() {
  ++keeper_->uses;
  keeper_->last = std::chrono::steady_clock::now();
  if (keeper_->running) return;
  try {
    std::thread(&Keeper::wait, keeper_).detach();
    keeper_->running = true;
  } catch (const std::system_error&) {
    // Without a keeper the object stays until the next use finds one.
  }
}

void CKeptObjectBase::end() {
  --keeper_->uses;
  keeper_->last = std::chrono::steady_clock::now();
  keeper_->wake.notify_all();
}
