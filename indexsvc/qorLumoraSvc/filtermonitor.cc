/*
 * Keeps the filter library registered while other software edits the content index's registration
 * list. The constructor reads the value that serves as the first basis of comparison, and the
 * daemon thread then repeats one pass: arm a notification, read, compare, perhaps register, wait.
 * seen_ and changeEvent_ carry state between passes, so the event must exist before run and is
 * closed after it. Registration itself happens in a separate host process, and errors of a pass
 * are logged without ending the thread.
 */
#include "indexsvc/qorLumoraSvc/filtermonitor.h"

#include "platform/com/com.h"
#include "platform/index/common.h"
#include "platform/index/filterhost.h"
#include "platform/win/folders.h"
#include "platform/win/registry.h"
#include "runtime/exceptions.h"
#include "runtime/files.h"

#include <unistd.h>

#include <optional>
#include <sstream>

#ifndef LUMORA_INSTALL_LIBDIR
#define LUMORA_INSTALL_LIBDIR "lib"
#endif

namespace {

constexpr const char kFilterLibrary[] = "libqorFilters.so";

// The whole value, whatever its size; nothing when it cannot be read (a
// missing value reads as empty).
std::optional<std::vector<BYTE>> readValue(HKEY key) {
  // The value can grow between asking its size and reading it, so the pair is repeated up to four
  // times. If it keeps growing the result is nothing, which watchOnce treats as unreadable and
  // does not compare.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = 0;
    LSTATUS status = RegQueryValueExW(key, "DLLsToRegister", nullptr, nullptr, nullptr, &size);
    if (status == ERROR_FILE_NOT_FOUND) return std::vector<BYTE>();
    if (status != ERROR_SUCCESS) return std::nullopt;
    std::vector<BYTE> data(size);
    status = RegQueryValueExW(key, "DLLsToRegister", nullptr, nullptr, data.data(), &size);
    if (status == ERROR_MORE_DATA) continue;  // grew in between
    if (status == ERROR_FILE_NOT_FOUND) return std::vector<BYTE>();
    if (status != ERROR_SUCCESS) return std::nullopt;
    // The value may also have shrunk; size now holds the bytes really read. Leftover zero bytes
    // would make an equal value look different in watchOnce.
    data.resize(size);
    return data;
  }
  return std::nullopt;
}

// The value now; nothing when the key cannot be opened or read.
std::optional<std::vector<BYTE>> currentValue() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ci::kContentIndexKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return std::nullopt;
  std::optional<std::vector<BYTE>> value = readValue(key);
  RegCloseKey(key);
  return value;
}

}  // namespace

CFilterMonitor* CFilterMonitor::instance_ = nullptr;

CFilterMonitor::CFilterMonitor() : CFilterMonitor(defaultLibraryPath(), ci::filterHostPath()) {}

// seen_ is filled here and not on the thread, so a change between construction and the first pass
// is found by that pass.
CFilterMonitor::CFilterMonitor(std::string libraryPath, std::string hostPath)
    : CDaemon("CFilterMonitor", false, true, false),
      logger_("FMN", true, true),
      libraryPath_(std::move(libraryPath)),
      hostPath_(std::move(hostPath)),
      seen_(currentValue()) {
  instance_ = this;
}

CFilterMonitor::~CFilterMonitor() {
  // A monitor made later has already replaced the pointer, and the end of the older one must not
  // clear it.
  if (instance_ == this) instance_ = nullptr;
}

CFilterMonitor* CFilterMonitor::instance() { return instance_; }

std::string CFilterMonitor::defaultLibraryPath() {
  const std::string beside = makePath(getExecutableDirectory(), kFilterLibrary, "");
  // Only existence is tested, and only for this place; the fallback path is returned whether or
  // not a library is there.
  if (::access(beside.c_str(), F_OK) == 0) return beside;
  return makePath(makePath(folders::program(), LUMORA_INSTALL_LIBDIR, ""), kFilterLibrary, "");
}

bool CFilterMonitor::initInstance() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // A manual-reset event, initially unsignalled: it stays signalled until watchOnce resets it.
  changeEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return true;
}

void CFilterMonitor::exitInstance() {
  if (changeEvent_) CloseHandle(changeEvent_);
  changeEvent_ = nullptr;
  CoUninitialize();
}

void CFilterMonitor::registerFilters() { runRegistration(libraryPath_, true); }

DWORD CFilterMonitor::runRegistration(const std::string& path, bool registerLibrary) {
  // The third argument is true for unregistering, hence the negation. No result means that the
  // host did not run, which is told apart from any exit code it may return.
  std::optional<DWORD> code =
      ci::runRegistration(hostPath_, path, !registerLibrary, kRegistrationTimeout);
  if (!code)
    throw CLumoraRegistryException("Could not execute '" + hostPath_ +
                                   (registerLibrary ? " --register " : " --unregister ") + path +
                                   "'");
  return *code;
}

DWORD CFilterMonitor::run() {
  for (;;) {
    try {
      if (!watchOnce()) return 0;
    } catch (const _com_error& e) {
      std::ostringstream text;
      text << "COM error in monitor loop: " << std::hex << uint32_t(e.Error()) << " "
           << e.Description().str() << "\n";
      logger_.write(text.str(), __FILE__, __LINE__);
    } catch (...) {
      logger_.write("Unknown error in monitor loop.\n", __FILE__, __LINE__);
    }
  }
}

bool CFilterMonitor::watchOnce() {
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, ci::kContentIndexKey, 0,
                                 KEY_READ | KEY_WRITE, &key);
  if (status != ERROR_SUCCESS) {
    logger_.write("Cannot open DLLsToRegister key: " + std::to_string(status) + "\n", __FILE__,
                  __LINE__);
  } else {
    // Armed before the value is read: a change in between still wakes us.
    status = RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, changeEvent_, TRUE);
    if (status != ERROR_SUCCESS)
      logger_.write("Could not set up registry monitor: " + std::to_string(status) + "\n",
                    __FILE__, __LINE__);
  }
  if (status != ERROR_SUCCESS) {
    // Logged once; from now on the thread only waits to be stopped.
    if (key) RegCloseKey(key);
    WaitForSingleObject(getStopEvent(), INFINITE);
    return false;
  }
  struct Closer {
    HKEY key;
    ~Closer() { RegCloseKey(key); }
  } closer{key};
  // Compared with the value of the last comparison, not of this arming, so
  // that a change made while the last registration ran is not lost.
  std::optional<std::vector<BYTE>> now = readValue(key);
  // Both sides are optionals: an unreadable value is skipped and leaves seen_ as it was, while an
  // empty seen_ differs from any value read, so the first successful read after a failed one
  // registers.
  if (now && now != seen_) {
    // Stored before registering: if registerFilters throws, run starts another pass that finds the
    // values equal and waits, instead of failing in a tight loop.
    seen_ = std::move(now);
    logger_.write("DLLsToRegister key has changed!\n", __FILE__, __LINE__);
    registerFilters();
  }
  HANDLE events[2] = {getStopEvent(), changeEvent_};
  // The stop event comes first because the lowest signalled index is returned, so a stop wins over
  // a simultaneous change. A failed wait also ends the thread.
  if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return false;
  // Without this the next wait would return at once. A change arriving before the next arming is
  // not lost, since the value is read again after it.
  ResetEvent(changeEvent_);
  return true;
}
