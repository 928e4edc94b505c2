// A program the tests start in their own session: its end and exit code
// are polled, and it is killed if the test leaves it running.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace setuptest {

inline std::string built(const std::string& relative) { return std::string(LUMORA_BUILD_DIR) + "/" + relative; }

class Program {
 public:
  // An empty argument passes none; each "NAME=value" of `environment`
  // replaces that variable of the test's own.
  Program(const std::string& program, const std::string& argument,
          const std::vector<std::string>& environment = {}) {
    std::string path = program, arg = argument;
    char* argv[] = {path.data(), argument.empty() ? nullptr : arg.data(), nullptr};
    std::vector<std::string> variables;
    for (char** v = environ; *v; ++v) {
      bool replaced = false;
      for (const std::string& e : environment)
        replaced = replaced || std::strncmp(*v, e.c_str(), e.find('=') + 1) == 0;
      if (!replaced) variables.push_back(*v);
    }
    variables.insert(variables.end(), environment.begin(), environment.end());
    std::vector<char*> env;
    for (std::string& v : variables) env.push_back(v.data());
    env.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, env.data()) != 0) pid_ = -1;
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Whether it has ended, with its exit code (-1 when killed by a signal).
  bool ended(int* code) {
    int status = 0;
    if (!ended_ && pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    *code = code_;
    return ended_;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int code_ = -1;
};

}  // namespace setuptest
