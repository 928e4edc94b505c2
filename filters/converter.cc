/*
 * Turns the filter command registered for an extension into a child process whose standard output
 * lands in a file. converterCommand finds the command text, converterArguments splits it and fills
 * in the path, and runConverter starts the result and waits, with a limit that converterTimeoutMs
 * can supply. The functions share no state; the environment is read for %NAME% and also handed to
 * the child.
 */
#include "filters/converter.h"

#include "filters/doctypemanager.h"
#include "filters/regutil.h"
#include "platform/index/config.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace qorfilters {

namespace {

HRESULT fromErrno(int error) {
  switch (error) {
    case ENOENT: return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    case EACCES:
    case EPERM: return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    default: return E_FAIL;
  }
}

bool isNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Makes one pass from left to right and does not look again at inserted text, so a path that
// itself contains "%1" or "%HOME%" comes through unchanged. "%%1" gives "%1": the pair becomes one
// "%" and the "1" is then copied.
std::string expandWord(const std::string& word, const std::string& path) {
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '%' || i + 1 >= word.size()) {
      out += word[i];
      continue;
    }
    if (word[i + 1] == '%') {
      out += '%';
      ++i;
    } else if (word[i + 1] == '1') {
      out += path;
      ++i;
    } else {
      // With HOME set to /root, "%HOME%/x" has end at 5; the four characters from 1 are looked up,
      // and i moves to the closing "%".
      size_t end = i + 1;
      while (end < word.size() && isNameCharacter(word[end])) ++end;
      const char* value = nullptr;
      if (end < word.size() && word[end] == '%' && end > i + 1)
        value = std::getenv(word.substr(i + 1, end - i - 1).c_str());
      if (value) {
        out += value;
        i = end;
      } else {
        // Only the "%" is consumed here, so the name behind it is copied by the next rounds.
        out += '%';
      }
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> converterCommand(const std::string& extension) {
  auto name = reg::readString(HKEY_LOCAL_MACHINE, std::string(kXmlProxyFilterKey) + "\\" + extension,
                              nullptr, 4096);
  if (!name || name->empty() || name->find('\\') != std::string::npos) return std::nullopt;
  auto command = reg::readString(HKEY_LOCAL_MACHINE, std::string(kXmlFiltersKey) + "\\" + *name,
                                 "command", 4096);
  if (!command || command->empty()) return std::nullopt;
  return command;
}

std::vector<std::string> converterArguments(const std::string& command, const std::string& path) {
  std::vector<std::string> argv;
  std::string word;
  bool inWord = false, quoted = false;
  for (char c : command) {
    if (c == '"') {
      quoted = !quoted;
      // Marking the word here lets "" produce an empty argument instead of nothing.
      inWord = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      // Expansion comes after the split, so blanks in the path cannot make further arguments.
      if (inWord) argv.push_back(expandWord(word, path));
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) argv.push_back(expandWord(word, path));
  return argv;
}

DWORD converterTimeoutMs() {
  DWORD idle = ci::config::kDefaultFilterIdleTimeoutMs;
  try {
    idle = ci::config::filterIdleTimeoutMs();
  } catch (...) {
  }
  // An idle time of 90000 gives 45000, 300000 is cut to 60000, and 150 gives 75, raised to 100.
  DWORD bound = idle / 2;
  if (bound > 60000) bound = 60000;
  if (bound < 100) bound = 100;
  return bound;
}

HRESULT runConverter(const std::vector<std::string>& argv, const std::string& outputPath,
                     DWORD timeoutMs) {
  if (argv.empty()) return E_INVALIDARG;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Group 0 makes the child's pid its group id, which the kill by negative pid below depends on.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  // A blocked or ignored signal would otherwise be inherited through exec.
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return fromErrno(error);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    // Zero means still running. An error other than an interruption means there is no child left
    // to wait for.
    if (done == pid || (done < 0 && errno != EINTR)) return S_OK;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The converter and whatever it started.
  kill(-pid, SIGKILL);
  int status = 0;
  // The killed child must still be reaped, or it would stay a zombie.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
}

}  // namespace qorfilters
