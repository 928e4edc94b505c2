// Tests that need a second process start their own program again as a
// child running one action, and keep each test program's registry and
// runtime folders to itself.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_child {

// Points XDG_CONFIG_HOME and XDG_RUNTIME_DIR at a new folder of this
// program (removed at exit). Children inherit it.
void isolateFolders();

// This program, started with "--child" and `args`; its standard output is
// read through readLine.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills a child still running
  bool started() const { return pid_ > 0; }
  // The next line the child printed (without its newline); empty on
  // time-out or end of output.
  std::string readLine(int timeoutMs = 10000);
  // Waits for the end; the exit code, or -1.
  int wait();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// For main(): when argv holds "--child", the child's arguments (else none).
bool childArguments(int argc, char** argv, std::vector<std::string>* args);

}  // namespace testing_child
