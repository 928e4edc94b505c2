// What the COM layer's tests share.
#include "com_test_support.h"

#include "platform/win/msgloop.h"

#include <glib.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace comtest {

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
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gchar* stdoutText = nullptr;
  gchar* stderrText = nullptr;
  gint status = 0;
  GError* error = nullptr;
  gboolean ok = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                             &stdoutText, &stderrText, &status, &error);
  if (!ok) {
    if (err) *err = error->message;
    g_error_free(error);
    return -1;
  }
  if (out) *out = stdoutText ? stdoutText : "";
  if (err) *err = stderrText ? stderrText : "";
  g_free(stdoutText);
  g_free(stderrText);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string built(const std::string& name) { return std::string(LUMORA_TEST_BINARY_DIR) + "/" + name; }

bool registerServer(const std::string& program) {
  return runProgram({built(program), "-RegServer"}) == 0;
}

bool processEnds(long pid, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (kill(pid_t(pid), 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace comtest
