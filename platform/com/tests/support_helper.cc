// What the COM layer's tests share.
#include "com_test_support.h"

#include "platform/com/testing/bustest.h"
#include "platform/win/msgloop.h"

#include <glib.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace comtest {

// Runs the thread's main context until done() holds. done() is tested before the deadline, so a
// condition that already holds succeeds even with a timeout of 0. The iteration does not block, so
// a change made by another thread is noticed after at most one short sleep.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs) {
  GMainContext* context = GetThreadMainContext();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(context, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int runProgram(const std::vector<std::string>& argv, std::string* out, std::string* err) {
  return bustest::run(argv, out, err);
}

std::string built(const std::string& name) { return std::string(LUMORA_TEST_BINARY_DIR) + "/" + name; }

// These tests are of registration itself: the programs always register.
bool registerServer(const std::string& program) {
  return bustest::registerServer(built(program), nullptr, bustest::kRealRegistration);
}

// Polls with signal 0, which tests for the process without delivering anything. Only ESRCH counts
// as the end, as EPERM would mean a live process of another user. A child of the caller that has
// exited still exists here until it is reaped.
bool processEnds(long pid, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (kill(pid_t(pid), 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace comtest
