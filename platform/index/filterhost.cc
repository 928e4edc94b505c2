/*
 * Locates the filter host program and runs it as a child process for one library at a time,
 * turning the bounded wait into the host's exit code, a timeout code or nothing.
 */
#include "platform/index/filterhost.h"

#include "platform/win/folders.h"
#include "platform/win/kernel.h"

namespace ci {

std::string filterHostPath() {
  const std::string exe = folders::executable();
  return exe.substr(0, exe.rfind('/')) + "/cifilterhost";
}

std::optional<DWORD> runRegistration(const std::string& host, const std::string& library,
                                     bool unregister, DWORD timeoutMs) {
  ProcessStart start;
  start.argv = {host, unregister ? "--unregister" : "--register", library};
  DWORD pid = 0;
  HANDLE process = CreateProcessArgv(start, &pid);
  if (!process) return std::nullopt;
  DWORD code = 1;
  if (WaitForSingleObject(process, timeoutMs) == WAIT_TIMEOUT) {
    TerminateProcess(process, 1);
    // Gives the killed host up to five seconds to end; the timeout code is returned either way.
    WaitForSingleObject(process, 5000);
    code = kRegistrationTimedOut;
  } else {
    GetExitCodeProcess(process, &code);
  }
  CloseHandle(process);
  return code;
}

}  // namespace ci
