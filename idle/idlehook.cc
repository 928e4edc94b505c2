// The idle hook: the creator's events, mutex and input watch.
#include "idle/internal.h"

#include "runtime/identifiers.h"
#include "runtime/locks.h"

#include <unistd.h>

#include <sstream>

using idle_detail::SharedSection;

// Creates and tears down the session's idle hook. The creator takes a named mutex, publishes two
// freshly named events in the shared section, starts the input watch that pulses them, and
// releases the mutex once all of it is in place. Monitors take the same mutex before they read the
// names, so they don't see them half written. A failed step undoes the earlier ones and yields
// null.
CIdleHook* CIdleHook::m_instance = nullptr;
CSimpleLogger* CIdleHook::m_logger = nullptr;

namespace {

constexpr char kSyncMutexName[] = "Global\\qorIdleHookSync";

// createIdleHook may be called from several threads.
std::mutex creationLock;

void log(const std::string& text) {
  if (CIdleHook::m_logger) CIdleHook::m_logger->write(text + "\n", __FILE__, __LINE__);
}

std::string hex(uint64_t value) {
  std::ostringstream text;
  text << std::hex << value;
  return text.str();
}

void endLogger() {
  if (!CIdleHook::m_logger) return;
  log("Logger ends.");
  delete CIdleHook::m_logger;
  CIdleHook::m_logger = nullptr;
}

}  // namespace

CIdleHook* CIdleHook::createIdleHook() {
  std::lock_guard<std::mutex> hold(creationLock);
  if (!m_logger) {
    m_logger = new CSimpleLogger("HOK", true, true);
    log("Logger started.");
  }

  HANDLE mutex = CreateMutexW(nullptr, TRUE, kSyncMutexName);
  // Read at once: CreateMutexW can return a handle and still set ERROR_ALREADY_EXISTS, and mapping
  // the section may overwrite the value.
  const DWORD mutexError = GetLastError();
  SharedSection* section = idle_detail::sharedSection();
  // An existing mutex means someone else has it open, as a living hook does, and logs 183. A
  // section that cannot be mapped logs ERROR_NOT_ENOUGH_MEMORY, 8, whatever the mutex gave.
  if (!mutex || mutexError == ERROR_ALREADY_EXISTS || !section) {
    log("**Error creating/opening MUTEX: " +
        std::to_string(!section ? DWORD(ERROR_NOT_ENOUGH_MEMORY) : mutexError));
    if (mutex) {
      ReleaseMutex(mutex);
      CloseHandle(mutex);
    }
    // The logger of a hook that lives stays.
    if (!m_instance) endLogger();
    return nullptr;
  }

  log("We ARE the creator!");
  m_instance = new CIdleHook;
  log("created the CIdleHook singleton");
  m_instance->mutex_ = mutex;
  section->lastMousePoint[0] = section->lastMousePoint[1] = 0;

  // One fresh id ends both names, so a hook made again differs from the one before, which is how
  // running monitors notice it. With an id of 36 characters the longer name takes 67 of its 96
  // bytes.
  const std::string guid = createGuidString();
  idle_detail::setText(section->keyboardEventName, sizeof section->keyboardEventName,
                       "Global\\qorUserActiveKbdEvent." + guid);
  idle_detail::setText(section->mouseEventName, sizeof section->mouseEventName,
                       "Global\\qorUserActiveMouseEvent." + guid);
  log(std::string("Keyboard event name: ") + section->keyboardEventName);
  log(std::string("Mouse event name: ") + section->mouseEventName);

  // Manual reset, pulsed: one input releases every monitor that waits.
  m_instance->keyboardEvent_ = CreateEventW(nullptr, TRUE, FALSE, section->keyboardEventName);
  log(std::string("userActiveKbdEvent creation: ") +
      (m_instance->keyboardEvent_ ? "successful" : "failed") +
      " GetLastError returns: " + std::to_string(GetLastError()));
  m_instance->mouseEvent_ = CreateEventW(nullptr, TRUE, FALSE, section->mouseEventName);
  log(std::string("userActiveMouseEvent creation: ") +
      (m_instance->mouseEvent_ ? "successful" : "failed") +
      " GetLastError returns: " + std::to_string(GetLastError()));

  DWORD error = 0;
  std::string detail;
  if (m_instance->keyboardEvent_ && m_instance->mouseEvent_)
    m_instance->watch_ = idle_detail::InputWatch::start(section, m_instance->keyboardEvent_,
                                                        m_instance->mouseEvent_, &error, &detail);
  else
    error = ERROR_INVALID_HANDLE, detail = "no events to pulse";
  if (!m_instance->watch_) {
    log("set keyboard hook FAILED! error: " + std::to_string(error) + " (" + detail + ")");
    // Nothing stays behind: the mutex goes, so a later call can try again.
    ReleaseMutex(mutex);
    // The destructor takes the mutex again, closes the handles and, as m_instance still points
    // here, ends the logger; the two calls after it then find nothing left to do.
    delete m_instance;
    m_instance = nullptr;
    endLogger();
    return nullptr;
  }
  // The process id marks whose watch runs; the destructor clears both fields only when it finds
  // its own id there.
  section->keyboardHook = section->mouseHook = uint64_t(getpid());

  idle_detail::appendDebugMessage(section, "HOOK");
  log(std::string("Hook complete. keyboardEventName: (") + section->keyboardEventName +
      ") mouseEventName: (" + section->mouseEventName + ") keybard hook: " +
      hex(section->keyboardHook) + " mouse hook: " + hex(section->mouseHook) +
      " debugMessage: " + section->debugMessage);

  ReleaseMutex(mutex);
  m_instance->hooked_ = m_instance->keyboardEvent_ && m_instance->mouseEvent_;
  return m_instance;
}

CIdleHook::~CIdleHook() {
  log("Destroying the Idle Hook!");
  if (mutex_) WaitForSingleObject(mutex_, INFINITE);
  // The watch pulses these events: it goes first.
  watch_.reset();
  SharedSection* section = idle_detail::sharedSection();
  if (section && section->keyboardHook == uint64_t(getpid())) {
    log("unhooking keyboard.");
    section->keyboardHook = 0;
    log("unhooking mouse.");
    section->mouseHook = 0;
  }
  if (keyboardEvent_) CloseHandle(keyboardEvent_);
  if (mouseEvent_) CloseHandle(mouseEvent_);
  keyboardEvent_ = mouseEvent_ = nullptr;
  if (mutex_) {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
    mutex_ = nullptr;
  }
  // The watch's thread writes through m_logger too, so the logger may go only after watch_.reset()
  // has joined that thread.
  if (m_instance == this) {
    m_instance = nullptr;
    endLogger();
  }
}
