// Worker threads that stay for the next task when theirs ends.
//
// Starting a thread for every order, and letting it end, cost a search
// about 2 ms; a kept thread only needs waking. A task never waits for
// another one: when every kept thread is busy, a new thread starts for it,
// and at most `kept` threads stay idle afterwards (the others end). Each
// thread is a CDaemon of the given name, so an exception that leaves a task
// is logged as for any worker, and that thread ends.
//
// `close` refuses new tasks, lets the idle threads end, and waits (bounded)
// for the tasks in hand; a thread still busy then is abandoned and ends on
// its own when its task does.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace qorlumora {

class CKeptThreads {
 public:
  using Task = std::function<void()>;

  CKeptThreads(const std::string& name, size_t kept);
  // Closes, waiting up to 30 s for the tasks in hand.
  ~CKeptThreads();
  CKeptThreads(const CKeptThreads&) = delete;
  CKeptThreads& operator=(const CKeptThreads&) = delete;

  // Runs `task` on an idle thread, else on a new one. False, with the task
  // dropped unrun, when closed or when no thread can start. The task is
  // destroyed on its thread as soon as it has run.
  bool run(Task task);
  // True when every thread has ended within `timeoutMs`.
  bool close(unsigned timeoutMs);

  // Threads started so far, those not yet ended, and those waiting for a
  // task.
  size_t started() const;
  size_t alive() const;
  size_t idle() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::string name_;
};

// The content-index chefs' threads ("CIWorker"), kept for the process's
// life.
CKeptThreads& contentIndexWorkers();

}  // namespace qorlumora
