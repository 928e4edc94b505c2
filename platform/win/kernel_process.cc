// Processes: started from an argv with posix_spawn, watched through pidfds.
#include "platform/win/kernel_detail.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <thread>

extern char** environ;

using namespace win_detail;

namespace {

constexpr idtype_t kPidfdIdType = idtype_t(3);  // P_PIDFD

ObjectState* newProcessState() {
  auto* st = new ObjectState;
  initState(*st, ObjType::Process, {}, false);
  return st;
}

// Stores the exit code first and sets the state word to 1 last, so a waiter woken by the futex
// finds the code in place. A null info means no status was collected: exitCode then stays empty,
// and GetExitCodeProcess answers ERROR_NOT_SUPPORTED.
void finish(ProcessObject& p, const siginfo_t* info) {
  {
    std::lock_guard lock(p.m);
    if (info) {
      if (info->si_code == CLD_EXITED) {
        p.exitCode = DWORD(info->si_status);
      } else if (p.terminateCode) {
        // A kill asked for through TerminateProcess reports the caller's code; without one,
        // SIGKILL (9) gives 128 + 9 = 137.
        p.exitCode = *p.terminateCode;
      } else {
        // Ended by a signal it did not handle: the shell's convention.
        p.exitCode = DWORD(128 + info->si_status);
      }
    }
    if (p.pidfd >= 0) {
      close(p.pidfd);
      // The -1 keeps the destructor from closing a number that may by then belong to another file.
      p.pidfd = -1;
    }
  }
  p.state().word.store(1);
  futexWakeAll(p.state().word);
}

// Watches every started or opened process until it ends; reaps children.
struct Reaper {
  std::mutex m;
  int wakeFd = -1;
  std::vector<std::shared_ptr<ProcessObject>> watched;
  std::map<pid_t, std::weak_ptr<ProcessObject>> children;

  // The first call creates the eventfd and the thread while holding m, so run() cannot copy the
  // list before p is in it. Later calls rely on the write to end a poll already in progress, after
  // which the loop picks up the new pidfd.
  void add(const std::shared_ptr<ProcessObject>& p) {
    std::lock_guard lock(m);
    if (wakeFd < 0) {
      wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      std::thread([this] { run(); }).detach();
    }
    watched.push_back(p);
    // Lets OpenProcess return this object for a child; a second object would never receive the
    // exit status, which can be collected only once.
    if (p->child) children[p->pid] = p;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
  }

  void run() {
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<ProcessObject>> polled;
    for (;;) {
      {
        std::lock_guard lock(m);
        fds.assign(1, pollfd{wakeFd, POLLIN, 0});
        // poll runs without the lock on this copy, whose shared pointers keep the objects alive.
        // Slot 0 is the eventfd, so fds[i] belongs to polled[i - 1].
        polled = watched;
        for (auto& p : polled) fds.push_back(pollfd{p->pidfd, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        uint64_t v;
        // Reading resets the counter; left unread, the eventfd would make every following poll
        // return at once.
        [[maybe_unused]] ssize_t n = read(wakeFd, &v, sizeof v);
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        auto& p = polled[i - 1];
        siginfo_t info{};
        bool reaped = false;
        if (p->child) {
          while (waitid(kPidfdIdType, id_t(p->pidfd), &info, WEXITED) != 0 && errno == EINTR) {
          }
          // info starts zeroed, so si_pid still being 0 means waitid collected nothing, and
          // finish() gets no status.
          reaped = info.si_pid != 0;
        }
        finish(*p, reaped ? &info : nullptr);
        std::lock_guard lock(m);
        std::erase(watched, p);
        if (p->child) children.erase(p->pid);
      }
    }
  }

  std::shared_ptr<ProcessObject> child(pid_t pid) {
    std::lock_guard lock(m);
    auto it = children.find(pid);
    return it == children.end() ? nullptr : it->second.lock();
  }
};

Reaper& reaper() {
  // Never deleted, because the detached thread uses it until the process exits.
  static auto* r = new Reaper;
  return *r;
}

// Without pidfds (old kernels) each child gets a thread that waits for it.
void watchWithoutPidfd(const std::shared_ptr<ProcessObject>& p) {
  std::thread([p] {
    siginfo_t info{};
    while (waitid(P_PID, id_t(p->pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    finish(*p, info.si_pid ? &info : nullptr);
  }).detach();
}

DWORD spawnError(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOEXEC: return 193;  // ERROR_BAD_EXE_FORMAT
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM:
    case EAGAIN: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_INVALID_PARAMETER;
  }
}

std::shared_ptr<ProcessObject> processOf(HANDLE h) {
  auto o = lookup(h);
  if (!o) return nullptr;
  if (o->type() != ObjType::Process) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return std::static_pointer_cast<ProcessObject>(o);
}

}  // namespace

namespace win_detail {

ProcessObject::ProcessObject() : KObject(ObjType::Process, newProcessState(), nullptr) {}

ProcessObject::~ProcessObject() {
  if (pidfd >= 0) close(pidfd);
}

std::shared_ptr<ProcessObject> currentProcessObject() {
  // Created once and never freed. It is not given to the reaper; the self flag makes
  // TerminateProcess exit directly instead of sending a signal.
  static auto* self = [] {
    auto p = std::make_shared<ProcessObject>();
    p->pid = getpid();
    p->self = true;
    return new std::shared_ptr<ProcessObject>(p);
  }();
  return *self;
}

}  // namespace win_detail

// Prepares environment, arguments, descriptors and signal state, spawns, then hands the child to
// the reaper, or to a waiting thread if no pidfd can be opened. Returns null with the last error
// set when the input is invalid or the spawn fails.
HANDLE CreateProcessArgv(const ProcessStart& start, DWORD* processId) {
  if (start.argv.empty() || start.argv[0].empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The environment: ours, with the extra entries added or replacing.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& extra : start.extraEnv) {
    const size_t eq = extra.find('=');
    // A nonempty name is required: "A=1" passes, "A" and "=1" are refused.
    if (eq == std::string::npos || eq == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    // The key keeps its '=', so "PATH=" removes "PATH=/bin" but leaves "PATHS=x" alone. Of two
    // extra entries with one name, the later wins.
    const std::string key = extra.substr(0, eq + 1);
    std::erase_if(env, [&](const std::string& s) { return s.compare(0, key.size(), key) == 0; });
    env.push_back(extra);
  }
  std::vector<char*> envp, argv;
  // Taken only now that env is complete, since growing the vector could move the strings and leave
  // these pointers dangling.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = start.argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!start.workingDirectory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, start.workingDirectory.c_str());
  // Only the named descriptors cross over (a dup2 onto itself clears
  // close-on-exec); every other one above stderr is closed.
  std::set<int> keep(start.inheritFds.begin(), start.inheritFds.end());
  int highest = 2;
  for (int fd : keep) {
    if (fd < 0) continue;
    posix_spawn_file_actions_adddup2(&actions, fd, fd);
    highest = std::max(highest, fd);
  }
  // With 5 and 7 kept, highest is 7: this closes 3, 4 and 6, and closefrom takes 8 and up. With
  // nothing kept, closing starts at 3.
  for (int fd = 3; fd < highest; ++fd)
    if (!keep.count(fd)) posix_spawn_file_actions_addclose(&actions, fd);
  posix_spawn_file_actions_addclosefrom_np(&actions, highest + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked mask and ignored signals would otherwise survive the exec, so the child starts with
  // nothing blocked and default actions.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const bool search = start.argv[0].find('/') == std::string::npos;
  const int r = search ? posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data())
                       : posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (r != 0) {
    SetLastError(spawnError(r));
    return nullptr;
  }

  auto p = std::make_shared<ProcessObject>();
  p->pid = pid;
  p->child = true;
  p->pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  if (p->pidfd >= 0) {
    fcntl(p->pidfd, F_SETFD, FD_CLOEXEC);
    reaper().add(p);
  } else {
    watchWithoutPidfd(p);
  }
  if (processId) *processId = DWORD(pid);
  return addHandle(p);
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
  auto p = processOf(process);
  if (!p) return FALSE;
  if (!exitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lock(p->m);
  // Checked before the state word, because finish() stores the code before it sets the word.
  if (p->exitCode) {
    *exitCode = *p->exitCode;
    return TRUE;
  }
  if (p->state().word.load() == 0) {
    *exitCode = STILL_ACTIVE;
    return TRUE;
  }
  // Ended, but not our child: its exit status went to its own parent.
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL TerminateProcess(HANDLE process, DWORD exitCode) {
  auto p = processOf(process);
  if (!p) return FALSE;
  if (p->self) _exit(int(exitCode));
  int fd;
  {
    std::lock_guard lock(p->m);
    if (p->state().word.load() != 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    // Set before the signal goes out, so finish() finds it however soon the process ends.
    p->terminateCode = exitCode;
    fd = p->pidfd;
    // The reaper closes the pidfd only under this lock, so it stays valid
    // for the signal below while the process has not been reaped.
    const long r = fd >= 0 ? syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0)
                           : kill(p->pid, SIGKILL);
    // ESRCH counts as success: the process was already gone.
    if (r != 0 && errno != ESRCH) {
      SetLastError(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  return TRUE;
}

DWORD GetCurrentProcessId() { return DWORD(getpid()); }

DWORD GetProcessId(HANDLE process) {
  auto p = processOf(process);
  return p ? DWORD(p->pid) : 0;
}

// Tries this process, then known children, then any other process of the same user. The access and
// inheritance arguments are ignored.
HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
  if (processId == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (pid_t(processId) == getpid()) return addHandle(currentProcessObject());
  if (auto c = reaper().child(pid_t(processId))) return addHandle(c);
  struct stat st;
  const std::string proc = "/proc/" + std::to_string(processId);
  if (stat(proc.c_str(), &st) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (st.st_uid != getuid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const int fd = int(syscall(SYS_pidfd_open, pid_t(processId), 0));
  if (fd < 0) {
    SetLastError(errno == ESRCH ? ERROR_INVALID_PARAMETER : ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  auto p = std::make_shared<ProcessObject>();
  p->pid = pid_t(processId);
  p->pidfd = fd;
  // child is not set here, so the reaper notes the end without a status.
  reaper().add(p);
  return addHandle(p);
}
