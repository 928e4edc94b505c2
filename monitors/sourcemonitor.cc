/*
 * Runs the cycles of a source on a worker thread, with the derived class supplying the folder, the
 * wait time and the cycle itself. initInstance must come first, because it sets ready_, without
 * which run returns at once, and folder_, which requestRescan hands to the indexer. Each round of
 * run then goes from prepareWait through a wait on events to runCycle, publishing its status and
 * next wake-up time in the user settings. Exceptions inside a round are logged and passed to
 * onError, which ends the loop through the stop event when they come too fast.
 */
#include "monitors/sourcemonitor.h"

#include "monitors/qormonitor.h"
#include "monitors/roadsupport.h"
#include "platform/win/folders.h"
#include "runtime/datetime.h"
#include "runtime/exceptions.h"
#include "runtime/files.h"
#include "settings/qorproperties.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {

// A local-time DATE as seconds since 1970 (UTC).
int64_t utcSeconds(DATE localDate) {
  FILETIME ft{};
  CMapiDateTime(localDate).toUniversalTime().toFileTime(ft);
  // A FILETIME counts 100-nanosecond ticks from 1601, so the ticks up to 1970 are subtracted and
  // the rest divided by ten million: 116444736010000000 ticks give 1 second.
  const int64_t ticks = (int64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (ticks - 116444736000000000LL) / 10000000LL;
}

}  // namespace

CSourceMonitor::CSourceMonitor(const CSourceMonitorNames& names)
    : CIdleListeningMonitor(names.threadName, names.logPrefix),
      names_(names),
      wakeupEvent_(CreateEventW(nullptr, TRUE, FALSE, names.wakeupEventName)) {}

CSourceMonitor::~CSourceMonitor() = default;

std::string CSourceMonitor::attribute(const char* name) {
  return userAttribute(names_.element, name);
}

void CSourceMonitor::setAttribute(const char* name, const std::string& value) {
  setUserAttribute(names_.element, name, value);
}

LONG CSourceMonitor::number(const char* name) {
  _variant_t value(attribute(name));
  value.ChangeType(VT_I4);
  // The floor of 1 keeps a zero or negative setting from reaching the caller.
  return std::max<LONG>(value.lVal, 1);
}

bool CSourceMonitor::flag(const char* name) {
  std::string text;
  try {
    text = attribute(name);
  } catch (const _com_error&) {
  }
  const bool on = lowered(text) == "true";
  if (on) write(std::string(name) + ": true");
  return on;
}

bool CSourceMonitor::initInstance() {
  write("Initializing monitor.");
  ready_ = false;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  try {
    folder_ = userFolder();
    createDirectories(folder_);
    if (!isDirectory(folder_)) {
      write(std::string("initInstance: Could not create ") + names_.scopeWords + " directory.");
      return false;
    }
    // Set as soon as the folder exists: failures after this point, in the indexer or the flags,
    // are logged but still let the thread run.
    ready_ = true;
    if (!catalogPaused()) {
      write("Starting the indexer.");
      // The inner try keeps an indexer failure from skipping the flag reads below.
      try {
        IIndexerAccessorPtr indexer;
        ComCheck(indexer.CreateInstance(CLSID_IndexerAccessor, nullptr, CLSCTX_ALL));
        ComCheck(indexer->startIndexer(vtMissing));
        ComCheck(indexer->startCatalog(tagCatalogType(names_.catalogType), vtMissing));
      } catch (const _com_error& e) {
        logger_.write(e, __FILE__, __LINE__);
      }
    }
    tracing_ = flag("tracing");
    turbo_ = flag("turbo");
    readFlags();
  } catch (const _com_error& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (const std::exception& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (...) {
    write("initInstance: unknown exception");
  }
  return ready_;
}

void CSourceMonitor::exitInstance() {
  write("Exiting monitor.");
  dropIdleMonitor();
  CoUninitialize();
}

bool CSourceMonitor::catalogPaused() {
  return systemXPath(std::string("/*/CIS/catalogs/catalog[@catalog-type='") + names_.catalogKind +
                         "']/@paused",
                     "false") == "true";
}

void CSourceMonitor::onError() {
  const time_t now = time(nullptr);
  // Times are whole seconds. Three errors with the same time value take the count to 0, 1 and 2,
  // and the third sets the stop event; an error in a later second starts again at 0.
  if (now > lastErrorTime_) {
    errorCount_ = 0;
  } else if (++errorCount_ >= 2) {
    SetEvent(getStopEvent());
  }
  lastErrorTime_ = now;
}

DWORD CSourceMonitor::run() {
  if (!ready_) return 0;
  write("Running.");
  // Declared outside the try so that the mutex object lives until run returns.
  std::unique_ptr<CNamedMutex> beacon;
  try {
    beacon = std::make_unique<CNamedMutex>(names_.beaconName, INFINITE);
  } catch (const CLumoraException& e) {
    logger_.logLastError("CreateMutex", __FILE__, __LINE__);
    return 0;
  }
  // Signalling the event before the loop makes the first wait return at once, so the first cycle
  // need not sit out a full interval.
  if (!SetEvent(wakeupEvent_.get())) logger_.logLastError("SetEvent", __FILE__, __LINE__);

  while (!isStopped(0)) {
    try {
      write("Preparing to wait.");
      const DWORD timeout = prepareWait();
      const bool idleMode = inIdleMode();
      write((idleMode ? std::string("Idle mode: System is ") + (isIdle() ? "idle." : "active.")
                      : std::string(names_.backgroundLabel)) +
            " Begin waiting " + std::to_string(timeout) + " millis");
      setAttribute("status", "Waiting");
      {
        // Whole seconds are enough for the displayed time: a time-out of 90500 ms counts as 90 s.
        // The leading zero is cut below, so "09:05 AM" is stored as "9:05 AM".
        const time_t end = time(nullptr) + timeout / 1000;
        struct tm local {};
        localtime_r(&end, &local);
        char text[32];
        strftime(text, sizeof text, "%I:%M %p", &local);
        setAttribute("wakeup", text[0] == '0' ? text + 1 : text);
      }
      const HANDLE events[] = {getStopEvent(), wakeupEvent_.get(), idleChangeEvent()};
      // The idle event is last in the array so that a count of 2 leaves it out. When several
      // events are signalled the lowest index is reported, so a stop wins over a wake-up.
      const DWORD result = WaitForMultipleObjects(idleMode ? 3 : 2, events, FALSE, timeout);
      if (result == WAIT_OBJECT_0) {
        write("Received a stop event. Stopping.");
        continue;
      } else if (result == WAIT_OBJECT_0 + 1) {
        write("Received a wake-up event.");
        // Resetting before the cycle rather than after it keeps a wake-up that arrives during the
        // cycle for the next wait.
        if (!ResetEvent(wakeupEvent_.get())) logger_.logLastError("ResetEvent", __FILE__, __LINE__);
      } else if (result == WAIT_OBJECT_0 + 2) {
        write("Change in idle state.");
      } else if (result == WAIT_TIMEOUT) {
        write("Wait timeout.");
      } else {
        logger_.logLastError("WaitForMultipleObjects", __FILE__, __LINE__);
        // Caught by the std::exception handler below, so a wait that keeps failing counts towards
        // the limit in onError instead of spinning forever.
        throw std::runtime_error("run: WaitForMultipleObjects failed");
      }
      // In idle mode no cycle runs while the user is active, even after a wake-up, whose event has
      // been reset by now.
      if (idleMode && !isIdle()) continue;
      setAttribute("status", "Scanning");
      setAttribute("wakeup", "");
      write("Cycle begins...");
      if (!runCycle()) break;
    } catch (const CLumoraStorageException& e) {
      logger_.write(e, __FILE__, __LINE__);
      onError();
    } catch (const _com_error& e) {
      logger_.write(e, __FILE__, __LINE__);
      onError();
    } catch (const std::exception& e) {
      logger_.write(e, __FILE__, __LINE__);
      onError();
    } catch (...) {
      write("run: unknown exception");
      onError();
    }
  }
  return 0;
}

void CSourceMonitor::requestRescan() {
  try {
    if (catalogPaused()) return;
    const std::string scope = names_.scopeWords;
    // An absent attribute reads as "false", so rescans happen only where the system settings ask
    // for them.
    if (systemXPath(std::string("/*/") + names_.element + "/@rescan-catalog", "false") == "false") {
      write("Skipping rescan of " + scope + " scope.");
      return;
    }
    write("Requesting a rescan of " + scope + " scope.");
    const tagCatalogType type = tagCatalogType(names_.catalogType);
    IIndexerAccessorPtr indexer;
    ComCheck(indexer.CreateInstance(CLSID_IndexerAccessor, nullptr, CLSCTX_ALL));
    ComCheck(indexer->startIndexer(vtMissing));
    ComCheck(indexer->startCatalog(type, vtMissing));
    ComCheck(indexer->rescanScope(type, folder_, VARIANT_FALSE));
  } catch (const _com_error& e) {
    logger_.write(e, __FILE__, __LINE__);
  }
}

bool CSourceMonitor::writeEmptyStub(const std::string& path, DATE localDate) {
  // O_TRUNC empties a file already at this path, and mode 0600 gives a new one to its owner alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    logger_.logLastError("CreateFile", __FILE__, __LINE__);
    return false;
  }
  ::close(fd);
  // A failure to set the date is only logged: the stub exists, so the result is still true.
  if (!setFileTime(path, utcSeconds(localDate)))
    logger_.logLastError("SetFileTime", __FILE__, __LINE__);
  return true;
}

bool CSourceMonitor::removeStub(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  // errno is translated into the Win32 last error first, for logLastError to report.
  SetLastError(win32ErrorFromErrno(errno));
  logger_.logLastError("DeleteFile", __FILE__, __LINE__);
  return false;
}
