#include "broker/qorLumora/keptthreads.h"

#include "runtime/daemon.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace qorlumora {

struct CKeptThreads::State {
  std::mutex lock;
  std::condition_variable work;   // a task or the close, for idle threads
  std::condition_variable ended;  // a thread ended
  std::deque<Task> tasks;
  size_t kept = 0;
  size_t idle = 0;
  size_t alive = 0;
  size_t started = 0;
  bool closed = false;
};

namespace {

class CKeptThread : public CDaemon {
 public:
  CKeptThread(const std::string& name, std::shared_ptr<CKeptThreads::State> state)
      : CDaemon(name, true, false, false), state_(std::move(state)) {}

 protected:
  DWORD run() override {
    CKeptThreads::State& s = *state_;
    std::unique_lock<std::mutex> hold(s.lock);
    for (;;) {
      ++s.idle;
      s.work.wait(hold, [&] { return !s.tasks.empty() || s.closed; });
      --s.idle;
      if (s.tasks.empty()) return 0;
      CKeptThreads::Task task = std::move(s.tasks.front());
      s.tasks.pop_front();
      hold.unlock();
      task();
      // What the task holds is let go before the thread waits again.
      task = nullptr;
      hold.lock();
      if (s.closed || s.idle >= s.kept) return 0;
    }
  }

  // Also after a task that threw.
  void exitInstance() override {
    std::lock_guard<std::mutex> hold(state_->lock);
    --state_->alive;
    state_->ended.notify_all();
  }

 private:
  std::shared_ptr<CKeptThreads::State> state_;
};

}  // namespace

CKeptThreads::CKeptThreads(const std::string& name, size_t kept)
    : state_(std::make_shared<State>()), name_(name) {
  state_->kept = kept;
}

CKeptThreads::~CKeptThreads() { close(30000); }

bool CKeptThreads::run(Task task) {
  if (!task) return false;
  std::lock_guard<std::mutex> hold(state_->lock);
  if (state_->closed) return false;
  // Every queued task has an idle thread that will take it.
  if (state_->idle > state_->tasks.size()) {
    state_->tasks.push_back(std::move(task));
    state_->work.notify_one();
    return true;
  }
  // Started under the lock: the new thread takes a task only after the
  // task is queued, and a failed start leaves nothing queued.
  auto* thread = new CKeptThread(name_, state_);
  if (thread->start() == 0) {
    delete thread;
    return false;
  }
  ++state_->alive;
  ++state_->started;
  state_->tasks.push_back(std::move(task));
  return true;
}

bool CKeptThreads::close(unsigned timeoutMs) {
  std::unique_lock<std::mutex> hold(state_->lock);
  state_->closed = true;
  state_->work.notify_all();
  return state_->ended.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                [&] { return state_->alive == 0; });
}

size_t CKeptThreads::started() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->started;
}

size_t CKeptThreads::alive() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->alive;
}

size_t CKeptThreads::idle() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->idle;
}

CKeptThreads& contentIndexWorkers() {
  // Never destroyed: idle threads wait on it until the process ends.
  static CKeptThreads* workers = new CKeptThreads("CIWorker", 4);
  return *workers;
}

}  // namespace qorlumora
