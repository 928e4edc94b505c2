#include "launcher/exemodule.h"

#include "platform/win/kernel.h"
#include "runtime/files.h"
#include "runtime/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>

namespace {

std::mutex& logLock() {
  static std::mutex lock;
  return lock;
}

std::string fileLine(const std::string& message, const char* file, int line) {
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%m/%d/%y %H:%M:%S ", &local);
  std::string text = stamp;
  if (file) {
    const std::string path = file;
    const size_t cut = path.find_last_of('/');
    text += cut == std::string::npos ? path : path.substr(cut + 1);
    if (line != 0) text += ", line " + std::to_string(line);
    text += ": ";
  }
  return text + message + "\n";
}

}  // namespace

void CExeModule::log(const std::string& message, const char* file, int line) {
  std::lock_guard<std::mutex> hold(logLock());
  fprintf(stderr, "%s\n", message.c_str());
  // The repository is asked for once per process, as the file's path is
  // resolved once: each question costs three calls on the bus and a launch
  // logs a dozen lines. Whether the folder exists is tested for every line,
  // so creating or removing it still switches the file on and off.
  static std::optional<std::string> folder;
  if (!folder) {
    try {
      folder = getDefaultLogDirectory();
    } catch (...) {
      return;
    }
  }
  if (!isDirectory(*folder)) return;
  static const std::string path = [&] {
    const std::string p = makePath(*folder, "qorLaunch", "log");
    fprintf(stderr, "logPath: %s\n", p.c_str());
    return p;
  }();
  const std::string text = fileLine(message, file, line);
  // One write in append mode: lines of several launchers never interleave.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, text.data(), text.size()) < 0) {
  }
  close(fd);
}

void CExeModule::logLastError(const char* operation, const char* file, int line) {
  const DWORD error = GetLastError();
  log(std::string(operation) + " failed, error = " + std::to_string(error), file, line);
}
