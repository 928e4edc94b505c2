/*
 * Starts the running program again through /proc/self/exe with its standard output on a pipe,
 * which the parent reads line by line with a time limit. The folders are handed over through the
 * environment, so isolateFolders has to run before a Child is made if the two are to share them.
 */
#include "childprocess.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace testing_child {

namespace {
std::string g_root;

// FTW_DEPTH reaches a folder after its contents, so it is empty when removed; FTW_PHYS removes
// links without following them.
void removeRoot() {
  if (g_root.empty()) return;
  nftw(
      g_root.c_str(),
      [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
}
}  // namespace

void isolateFolders() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/lw-XXXXXX";
  if (!mkdtemp(pattern.data())) abort();
  g_root = pattern;
  std::string config = g_root + "/config", run = g_root + "/run";
  mkdir(config.c_str(), 0700);
  mkdir(run.c_str(), 0700);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  atexit(removeRoot);
}

Child::Child(const std::vector<std::string>& args) {
  int fds[2];
  // Both ends close in the child at exec; the copy that dup2 puts on descriptor 1 does not carry
  // the flag and stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> all = {"/proc/self/exe", "--child"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this end open, read would not report the end of the child's output.
  close(fds[1]);
  out_ = fds[0];
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

std::string Child::readLine(int timeoutMs) {
  for (;;) {
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    pollfd p{out_, POLLIN, 0};
    // The limit holds for each wait, so a line arriving in pieces can take longer in total.
    if (poll(&p, 1, timeoutMs) <= 0) return {};
    char buf[512];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return {};
    buffered_.append(buf, size_t(n));
  }
}

int Child::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  if (waitpid(pid_, &status, 0) != pid_) return -1;
  // Once reaped, the number may be given to another process; clearing it keeps the destructor from
  // killing that one.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool childArguments(int argc, char** argv, std::vector<std::string>* args) {
  if (argc < 2 || strcmp(argv[1], "--child") != 0) return false;
  args->assign(argv + 2, argv + argc);
  return true;
}

}  // namespace testing_child
