/*
 * Runs one target program from start to clean-up: it gives the target a private temporary folder,
 * starts it by vfork and exec, waits for it or watches it through ptrace and its standard error,
 * then kills what is left and deletes the folder. The order is initInstance, run, exitInstance,
 * which runHere follows on the calling thread. Tracing ties the target to the thread that started
 * it, so initInstance and run belong on the same thread. killTarget may come from another thread;
 * lock_ and the killed_ and reaped_ flags keep it in step with creation and reaping.
 */
#include "launcher/launchdaemon.h"

#include "launcher/exemodule.h"
#include "platform/win/folders.h"
#include "runtime/files.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace {

constexpr int32_t kNormal = 32, kIdle = 64, kHigh = 128, kRealTime = 256, kBelowNormal = 16384,
                  kAboveNormal = 32768;
constexpr size_t kLongestDebugString = 2048;

#define LOG(message) CExeModule::log(message, __FILE__, __LINE__)
#define LOG_LAST_ERROR(operation) CExeModule::logLastError(operation, __FILE__, __LINE__)

// LOG_LAST_ERROR reads GetLastError, so an errno has to be translated and stored here before it is
// logged.
void setLastErrno(int error) { SetLastError(win32ErrorFromErrno(error)); }

std::string hex8(uint32_t code) {
  char text[16];
  snprintf(text, sizeof text, "%08x", code);
  return text;
}

// The exception code a signal stands for; 0 when there is none.
uint32_t exceptionCode(int signal) {
  switch (signal) {
    case SIGSEGV:
      return 0xC0000005;
    case SIGILL:
      return 0xC000001D;
    case SIGFPE:
      return 0xC0000094;
    default:
      return 0;
  }
}

// The child's report to its parent before exec: 'T' when tracing was
// refused, 'E' and the errno when exec failed.
struct ChildReport {
  char kind;
  int error;
};

// Called in the vforked child, hence nothing but a system call on a small local record. Pipe
// writes this short are not split, so the parent reads whole records.
void report(int fd, char kind, int error) {
  const ChildReport r{kind, error};
  if (write(fd, &r, sizeof r) < 0) {
  }
}

}  // namespace

CLaunchDaemon::CLaunchDaemon(const std::string& name, const std::vector<std::string>& arguments,
                             const std::string& commandLine, int32_t priority, int32_t timeout,
                             bool debug, bool autoDelete)
    : CDaemon("LaunchDaemon", autoDelete, true, true),
      name_(name),
      arguments_(arguments),
      commandLine_(commandLine),
      priority_(priority),
      timeout_(timeout),
      debug_(debug) {}

CLaunchDaemon::~CLaunchDaemon() {
  // exitInstance sets both descriptors to -1 after closing them, which keeps this from closing
  // them a second time.
  if (pidfd_ >= 0) close(pidfd_);
  if (stderr_ >= 0) close(stderr_);
}

std::string CLaunchDaemon::privateTemp() const {
  std::lock_guard<std::mutex> hold(lock_);
  return privateTemp_;
}

bool CLaunchDaemon::initInstance() {
  try {
    // The environment comes first because createTargetProcess builds the target's envp from it.
    if (!prepareEnvironment() || !createTargetProcess()) {
      LOG_LAST_ERROR("load");
      return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool CLaunchDaemon::prepareEnvironment() {
  const std::string folder = createTempDirectory({}, std::string("tmp"), std::string());
  if (folder.empty()) {
    setLastErrno(errno);
    LOG_LAST_ERROR("createTempDirectory");
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    privateTemp_ = folder;
  }
  // The target's own environment; the launcher's stays as it is.
  environment_.clear();
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    // The inherited entries are left out, not just followed by new ones, since a lookup normally
    // stops at the first entry of a name.
    if (entry.rfind("TMP=", 0) == 0 || entry.rfind("TEMP=", 0) == 0 ||
        entry.rfind("TMPDIR=", 0) == 0)
      continue;
    environment_.push_back(entry);
  }
  for (const char* variable : {"TMP=", "TEMP=", "TMPDIR="})
    environment_.push_back(variable + folder);
  return true;
}

bool CLaunchDaemon::createTargetProcess() {
  // Held until the target is running and pid_ is set. A concurrent killTarget therefore either
  // comes first and prevents the creation, or finds a process to kill.
  std::lock_guard<std::mutex> hold(lock_);
  LOG("Loading process " + name_);
  if (killed_) {
    SetLastError(1223);  // ERROR_CANCELLED
    LOG_LAST_ERROR("CreateProcess");
    return false;
  }
  LOG("Command line: " + commandLine_);
  switch (priority_) {
    case kNormal:
    case kIdle:
    case kBelowNormal:
      break;
    case kHigh:
    case kRealTime:
    case kAboveNormal:
      LOG("Priority class " + std::to_string(priority_) +
          " needs privileges; the process starts at normal priority");
      priority_ = kNormal;
      break;
    default:
      // 0 matches none of the branches in the child, so the target keeps the priority it inherits
      // from the launcher.
      priority_ = 0;
  }
  const std::string startFolder = getExecutableDirectory();

  // Everything the child needs is ready before the fork: after it, the
  // child may only make system calls.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name_.c_str()));
  for (const auto& a : arguments_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : environment_) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) {
    setLastErrno(errno);
    LOG_LAST_ERROR("CreateProcess");
    return false;
  }
  int errors[2] = {-1, -1};
  if (debug_ && pipe2(errors, O_CLOEXEC) != 0) {
    setLastErrno(errno);
    close(status[0]);
    close(status[1]);
    LOG_LAST_ERROR("CreateProcess");
    return false;
  }
  const bool debug = debug_;
  const int32_t priority = priority_;
  // The child shares the launcher's memory until its exec instead of
  // copying the page tables of a large process with several threads; this
  // thread waits meanwhile. No handler of the launcher may run in it.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = vfork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    if (debug) {
      // The copy made by dup2 does not carry the close-on-exec flag, so standard error stays
      // connected to the pipe in the target.
      dup2(errors[1], STDERR_FILENO);
      if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) report(status[1], 'T', errno);
    }
    if (priority == kIdle) {
      sched_param param{};
      sched_setscheduler(0, SCHED_IDLE, &param);
    } else if (priority == kBelowNormal) {
      setpriority(PRIO_PROCESS, 0, 10);
    } else if (priority == kNormal) {
      setpriority(PRIO_PROCESS, 0, 0);
    }
    if (chdir(startFolder.c_str()) != 0) {
    }
    // Marks every descriptor from 3 up as close-on-exec instead of closing it now: the status pipe
    // must stay open to report a failed exec.
    syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    // No PATH search takes place, so the name must be a path. The call returns only on failure.
    execve(argv[0], argv.data(), envp.data());
    report(status[1], 'E', errno);
    // A plain exit would run the launcher's own exit handlers and flush its buffers in the memory
    // both processes share.
    _exit(127);
  }
  // Saved at once, because the calls that follow may change errno.
  const int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // The parent's copy of the writing end must go, or the read loop below would never see the end
  // of the pipe.
  close(status[1]);
  if (debug_) close(errors[1]);
  if (pid < 0) {
    close(status[0]);
    if (debug_) close(errors[0]);
    setLastErrno(forkError);
    LOG_LAST_ERROR("CreateProcess");
    return false;
  }
  // Read to the end: exec closes the child's end.
  int execError = 0;
  traced_ = debug_;
  ChildReport r;
  ssize_t got;
  while ((got = read(status[0], &r, sizeof r)) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (got != sizeof r) continue;
    if (r.kind == 'T') traced_ = false;
    if (r.kind == 'E') execError = r.error;
  }
  close(status[0]);
  if (execError) {
    // Collects the failed child so that no zombie remains. pid_ is not set on this path, so
    // exitInstance finds nothing to kill.
    while (waitpid(pid, nullptr, __WALL) < 0 && errno == EINTR) {
    }
    if (debug_) close(errors[0]);
    setLastErrno(execError);
    LOG_LAST_ERROR("CreateProcess");
    return false;
  }
  if (debug_ && !traced_) {
    static std::once_flag once;
    std::call_once(once, [] { LOG("The system refuses tracing: targets are watched untraced"); });
  }
  if (traced_) {
    // A traced exec always stops the target: waited for here, not polled.
    int stop = 0;
    while (waitpid(pid, &stop, __WALL) < 0 && errno == EINTR) {
    }
    if (WIFSTOPPED(stop)) {
      // The target must not outlive its tracer.
      ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_EXITKILL));
      // The trap belongs to the exec itself and is withheld; a different signal is passed on to
      // the target.
      const int signal = WSTOPSIG(stop) == SIGTRAP ? 0 : WSTOPSIG(stop);
      ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(intptr_t(signal)));
    } else {
      // The target ended before its exec stop and waitpid has consumed that status, so it is kept
      // for debugLoop to handle as its first event.
      earlyEnd_ = stop;
      ended_ = true;
    }
  }
  pid_ = pid;
  // Refers to this very process even if its number is reused. If the call fails it is -1: kills
  // then go by pid, and poll skips the entry.
  pidfd_ = int(syscall(SYS_pidfd_open, pid, 0));
  if (debug_) {
    stderr_ = errors[0];
    // Lets readDebugStrings drain the pipe and return when it is empty, without holding up the
    // debug loop.
    fcntl(stderr_, F_SETFL, fcntl(stderr_, F_GETFL) | O_NONBLOCK);
  }
  LOG("Loaded process " + name_ + " successfully");
  return true;
}

DWORD CLaunchDaemon::run() {
  if (debug_) {
    LOG("CLaunchDaemon: Debugging process...");
    exitCode_ = debugLoop();
  } else {
    LOG("CLaunchDaemon: NOT Debugging process...");
    exitCode_ = waitUndebugged();
  }
  LOG("CLaunchDaemon: run is ending.");
  return DWORD(exitCode_);
}

int32_t CLaunchDaemon::waitUndebugged() {
  int status = 0;
  // Waits without lock_, so that killTarget can get in and end the wait. timeout_ plays no part
  // here, and the target's own status is not passed on.
  while (waitpid(pid_, &status, __WALL) < 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> hold(lock_);
  reaped_ = true;
  return 0;
}

// Returns the target's exit status, the exception code of a fatal signal, or -1 for other signals,
// failed waits and a timeout. The timeout runs from the start or the last signal stop; debug
// output does not extend it, and a negative value means no limit.
int32_t CLaunchDaemon::debugLoop() {
  using Clock = std::chrono::steady_clock;
  LOG("debugLoop begins...");
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ < 0 ? 0 : timeout_);
  int slice = 1;
  for (;;) {
    int status = earlyEnd_;
    const pid_t got = ended_ ? pid_ : waitpid(pid_, &status, WNOHANG | __WALL);
    ended_ = false;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      setLastErrno(errno);
      LOG_LAST_ERROR("WaitForDebugEvent");
      return -1;
    }
    if (got == pid_ && (WIFEXITED(status) || WIFSIGNALED(status))) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        // From here on the pid may be given to another process, so killTarget must no longer
        // signal it.
        reaped_ = true;
      }
      // What the target wrote before it ended is still in the pipe and is logged before the
      // result.
      readDebugStrings(true);
      if (WIFEXITED(status)) {
        LOG("Process Exit. ContinueDebug returns: true");
        return WEXITSTATUS(status);
      }
      const uint32_t code = exceptionCode(WTERMSIG(status));
      LOG("Caught exception, code = " + hex8(code ? code : uint32_t(WTERMSIG(status))));
      // SIGSEGV gives 0xC0000005, which is -1073741819 as a signed number; SIGKILL has no code and
      // gives -1.
      return code ? int32_t(code) : -1;
    }
    if (got == pid_ && WIFSTOPPED(status)) {
      int signal = WSTOPSIG(status);
      if (signal == SIGTRAP) {
        signal = 0;
      } else {
        const uint32_t code = exceptionCode(signal);
        LOG("First-chance exception, code = " + hex8(code ? code : uint32_t(signal)));
      }
      // Handing the signal back lets the target's own handler, or the default action, deal with
      // it; a trap is swallowed as 0.
      if (traced_ && ptrace(PTRACE_CONT, pid_, nullptr, reinterpret_cast<void*>(intptr_t(signal))) != 0) {
        setLastErrno(errno);
        LOG_LAST_ERROR("ContinueDebugEvent");
        return -1;
      }
      deadline = Clock::now() + std::chrono::milliseconds(timeout_ < 0 ? 0 : timeout_);
      slice = 1;
      continue;
    }
    // No event yet.
    const auto now = Clock::now();
    int wait = slice;
    if (timeout_ >= 0) {
      if (now >= deadline) {
        SetLastError(WAIT_TIMEOUT_ERROR);
        LOG_LAST_ERROR("WaitForDebugEvent");
        return -1;
      }
      // The cast rounds down, so one is added to avoid spinning with zero waits just before the
      // deadline: 2.6 ms left gives a wait of at most 3.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      if (left < wait) wait = int(left);
    }
    // The end wakes the wait through the process descriptor at once; a
    // signal stop only through waitpid, hence the slices.
    pollfd fds[2] = {{pidfd_, POLLIN, 0}, {stderr_, POLLIN, 0}};
    // The process descriptor's result needs no test, as the waitpid at the top of the loop
    // collects the end.
    if (poll(fds, 2, wait) > 0 && fds[1].revents) {
      if (!readDebugStrings(false)) {
        // Closed by the target: stop watching it, or poll reports it forever.
        close(stderr_);
        stderr_ = -1;
      }
    }
    // Quiet waits grow from 1 to 2, 4, 8 and 16 ms, and a signal stop sets them back to 1.
    if (slice < 16) slice *= 2;
  }
}

// Logs complete lines and keeps the rest in pending_ for the next call: "ab", newline, "cd" logs
// ab and keeps cd. Returns false once the writing side is closed or there is no pipe, while a
// merely empty pipe gives true.
bool CLaunchDaemon::readDebugStrings(bool toEnd) {
  char buffer[4096];
  bool open = stderr_ >= 0;
  while (open) {
    const ssize_t got = read(stderr_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) open = false;
    if (got <= 0) break;
    pending_.append(buffer, size_t(got));
    size_t end;
    while ((end = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      // This is the tail of an overlong line whose beginning was already discarded; normal logging
      // resumes after its newline.
      if (skipping_) {
        skipping_ = false;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() >= kLongestDebugString || line.empty()) continue;
      LOG("Process debug string: " + line);
    }
    // A line this long is skipped; what is left of it too.
    if (pending_.size() >= kLongestDebugString) {
      pending_.clear();
      skipping_ = true;
    }
  }
  // A last line without a newline would otherwise be lost.
  if (toEnd && !skipping_ && !pending_.empty()) LOG("Process debug string: " + pending_);
  if (toEnd) pending_.clear();
  return open;
}

void CLaunchDaemon::exitInstance() {
  try {
    LOG("CLaunchDaemon: exit instance.");
    {
      std::lock_guard<std::mutex> hold(lock_);
      // No target outlives its watch.
      if (pid_ > 0 && !reaped_) {
        if (pidfd_ >= 0)
          syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
        else
          kill(pid_, SIGKILL);
        // The kill only requests the end; waiting for it here means the target is gone before its
        // folder is deleted.
        while (waitpid(pid_, nullptr, __WALL) < 0 && errno == EINTR) {
        }
        reaped_ = true;
      }
      if (pidfd_ >= 0) close(pidfd_);
      if (stderr_ >= 0) close(stderr_);
      pidfd_ = stderr_ = -1;
      // Makes a later killTarget return without signalling.
      pid_ = 0;
      LOG("CLaunchDaemon: closed process and thread handles.");
    }
    LOG("CLaunchDaemon: resetting environment.");
    resetEnvironment();
  } catch (...) {
  }
}

void CLaunchDaemon::resetEnvironment() {
  std::string folder;
  {
    std::lock_guard<std::mutex> hold(lock_);
    folder = privateTemp_;
  }
  // Without a created folder the path is empty and must not reach deleteFiles. The deletion runs
  // outside lock_ on a copy of the path.
  if (!folder.empty()) deleteFiles(folder, "*.*", true, true, true, true);
}

void CLaunchDaemon::runHere() {
  try {
    if (initInstance()) run();
  } catch (...) {
    LOG("Unknown exception");
  }
  // Stands outside the try so that it follows a failed start or an exception too; the temporary
  // folder may exist even if no target was created.
  exitInstance();
}

void CLaunchDaemon::killTarget() {
  try {
    std::lock_guard<std::mutex> hold(lock_);
    // A kill before the creation keeps the target from being created.
    killed_ = true;
    // Only the signal is sent from here; reaping is left to the thread that runs the target.
    if (pid_ <= 0 || reaped_) return;
    LOG("killTarget calling TerminateProcess");
    if (pidfd_ >= 0)
      syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    else
      kill(pid_, SIGKILL);
    LOG("killTarget: TerminateProcess completes");
  } catch (...) {
  }
}
