// The second process of the kernel-object tests. Commands:
//   event-set NAME                 set the named event
//   event-wait NAME MS             wait for the named event: exit 0 when set, 1 on time-out
//   hold NAME                      create the named event (signalled) and sleep until killed
//   mutex-hold NAME READY          take the named mutex, set the named event READY, sleep
//   exit CODE                      exit with CODE
//   args FILE                      write the arguments after FILE, one per line, to FILE
//   env NAME FILE                  write the value of NAME to FILE ("<unset>" when unset)
//   cwd FILE                       write the working folder to FILE
//   fd N                           exit 0 when descriptor N is open, 1 when not
//   sleep MS                       sleep, then exit 0
//   wakes-of-sets N                set an unwaited event N times, with every
//                                  futex wake of the process trapped and
//                                  counted: exit with the count (at most
//                                  100), 97 when a wake was not trapped
#include "platform/win/kernel.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

static std::atomic<int> gWakes{0};

static void countWake(int, siginfo_t*, void*) { ++gWakes; }

// From here on each futex wake of the process (shared or private) traps to
// countWake instead of reaching the kernel.
static bool trapFutexWakes() {
  struct sigaction action = {};
  action.sa_sigaction = countWake;
  action.sa_flags = SA_SIGINFO;
  if (sigaction(SIGSYS, &action, nullptr) != 0) return false;
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_futex, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, uint32_t(FUTEX_CMD_MASK)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FUTEX_WAKE, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
  };
  struct sock_fprog program = {sizeof code / sizeof code[0], code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

static void writeFile(const char* path, const std::string& text) {
  FILE* f = std::fopen(path, "w");
  if (!f) std::exit(90);
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

int main(int argc, char** argv) {
  if (argc < 2) return 99;
  const std::string cmd = argv[1];
  if (cmd == "event-set" && argc == 3) {
    HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]);
    return e && SetEvent(e) ? 0 : 2;
  }
  if (cmd == "event-wait" && argc == 4) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, argv[2]);
    if (!e) return 2;
    return WaitForSingleObject(e, DWORD(std::atoi(argv[3]))) == WAIT_OBJECT_0 ? 0 : 1;
  }
  if (cmd == "hold" && argc == 3) {
    if (!CreateEventW(nullptr, TRUE, TRUE, argv[2])) return 2;
    for (;;) pause();
  }
  if (cmd == "mutex-hold" && argc == 4) {
    HANDLE m = CreateMutexW(nullptr, FALSE, argv[2]);
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
    if (!m || !ready || WaitForSingleObject(m, 5000) != WAIT_OBJECT_0) return 2;
    SetEvent(ready);
    for (;;) pause();
  }
  if (cmd == "exit" && argc == 3) return std::atoi(argv[2]);
  if (cmd == "args" && argc >= 3) {
    std::string text;
    for (int i = 3; i < argc; ++i) text += std::string(argv[i]) + "\n";
    writeFile(argv[2], text);
    return 0;
  }
  if (cmd == "env" && argc == 4) {
    const char* v = std::getenv(argv[2]);
    writeFile(argv[3], v ? v : "<unset>");
    return 0;
  }
  if (cmd == "cwd" && argc == 3) {
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return 2;
    writeFile(argv[2], buf);
    return 0;
  }
  if (cmd == "fd" && argc == 3) return fcntl(std::atoi(argv[2]), F_GETFD) >= 0 ? 0 : 1;
  if (cmd == "sleep" && argc == 3) {
    usleep(useconds_t(std::atoi(argv[2])) * 1000);
    return 0;
  }
  if (cmd == "wakes-of-sets" && argc == 3) {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!e || !trapFutexWakes()) return 2;
    uint32_t word = 0;
    syscall(SYS_futex, &word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    if (gWakes != 1) return 97;
    gWakes = 0;
    for (int i = std::atoi(argv[2]); i > 0; --i) SetEvent(e);
    return gWakes > 100 ? 100 : gWakes.load();
  }
  return 98;
}
