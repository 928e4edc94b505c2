// The thumbnail monitor accessor.
#include "thumbservice/thumbnailmonitoraccessor.h"

#include "platform/win/registry.h"
#include "runtime/document.h"
#include "runtime/files.h"
#include "runtime/keptobject.h"
#include "settings/qorproperties.h"
#include "thumbservice/comobjects.h"
#include "thumbservice/thumbnailmonitor.h"
#include "thumbservice/thumbnailqueue.h"

#include <strings.h>

#include <cstdint>
#include <mutex>
#include <sstream>

namespace {

// The indexing service's system settings class.
constexpr CLSID kSystemPropertiesClass = makeGuid("34389F07-2F6D-4D4B-B477-5F73A1C3A2BE");

// /*/thumbnail/@email of the system settings, "true" by default (and
// without a settings object). Asked for every mail document, of one
// settings object kept while the documents come.
bool emailThumbnails() {
  // Allocated once and never deleted, so no destructor runs for it while the process ends. `made`
  // starts false and tells afterwards whether there was a settings object to ask.
  static auto* settings = new CKeptObject<IqorPropertiesPtr>(kSystemPropertiesClass);
  VARIANT value;
  bool made = false;
  const HRESULT hr = settings->call(
      [&](const IqorPropertiesPtr& object) {
        return object->getXPath("/*/thumbnail/@email", _variant_t("true"), &value);
      },
      &made);
  // The two failures differ: with no settings object mail counts as enabled, but a failed call on
  // an existing object throws, and isThumbnailable turns that into its 0 answer.
  if (!made) return true;
  ComCheck(hr);
  // Only the word itself counts: "True" passes, "1" or "yes" does not.
  return strcasecmp(_bstr_t(value).c_str(), "true") == 0;
}

// Only whether the key opens matters, so the handle is closed at once. A key that exists but
// cannot be read counts as absent.
bool canOpen(const std::string& key) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
    return false;
  RegCloseKey(handle);
  return true;
}

// A thumbnail maker registered for the extension itself.
bool registeredForThumbnails(const std::string& extension) {
  // The extension is a key name: a backslash would reach another key.
  if (extension.find('\\') != std::string::npos) return false;
  // For the extension "abc" this looks first for the key ".abc\QORThumbnail" and then for the
  // value "QORLumoraTempPH" in ".abc\PersistentHandler".
  const std::string key = "." + extension;
  if (canOpen(key + "\\QORThumbnail")) return true;
  HKEY handler = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, (key + "\\PersistentHandler").c_str(), 0, KEY_READ,
                    &handler) != ERROR_SUCCESS)
    return false;
  // With null type and data pointers the query asks only whether the value exists; what it holds
  // plays no part.
  const bool temporary =
      RegQueryValueExW(handler, "QORLumoraTempPH", nullptr, nullptr, nullptr, nullptr) ==
      ERROR_SUCCESS;
  RegCloseKey(handler);
  return temporary;
}

// What every accessor of the process shares, under `lock`.
struct Shared {
  // Recursive because members call each other while holding it: clearThumbnails calls pause, which
  // locks again on the same thread.
  std::recursive_mutex lock;
  // Null before the first accessor and again after the last release or a reap, so users of it
  // check it under the lock first.
  CThumbnailMonitor* monitor = nullptr;
  // Accessors constructed and not yet released, except that reap sets it to 0 while some may still
  // be alive.
  int accessors = 0;
  // Handles of the monitor's thread, filled by start() and closed by stop(), the last release or
  // reap. A monitor can exist while these are empty.
  CDaemon::ThreadHandles thread;
};

// The initialisation of a local static is thread-safe, so the first calls may come from several
// bus threads at once.
Shared& shared() {
  static Shared* state = new Shared;  // outlives every accessor and the reaper
  return *state;
}

// A wait of 0 only polls the event and never blocks. Call it with the lock held, since stop()
// closes these handles under the same lock.
bool monitorRunning(const Shared& state) {
  return state.monitor && state.thread.runningEvent &&
         WaitForSingleObject(state.thread.runningEvent, 0) == WAIT_OBJECT_0;
}

// Changes the stored setting only. The monitor keeps its old flag until its thread reloads, so
// callers follow this with signalSettingsChanged. A failed write throws _com_error.
void writePaused(bool paused) {
  IqorPropertiesPtr settings = createRunning<IqorProperties>(kSystemPropertiesClass);
  ComCheck(settings->setXPath("/*/thumbnail/@paused", _variant_t(paused ? "true" : "false")));
}

// A catalog type names one folder below the thumbnails folder.
bool plainFolderName(const std::string& name) {
  // The length 3 is given because the third character is a NUL, at which a plain literal would
  // end. "mail" passes; "", "..", "a/b" and "a\b" do not. The name is joined to a path whose files
  // are then deleted, so it must not lead elsewhere.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Lets the construction and release lines of one object be matched in the log.
std::string address(const void* object) {
  std::ostringstream text;
  text << std::hex << reinterpret_cast<uintptr_t>(object);
  return text.str();
}

}  // namespace

CThumbnailMonitorAccessor::CThumbnailMonitorAccessor() : logger_("qortna.log", false, true) {}

HRESULT CThumbnailMonitorAccessor::FinalConstruct() {
  Shared& state = shared();
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  logger_.write("Final Construct: " + address(this) + "\n");
  ++state.accessors;
  // Tested and created under the lock, so two accessors constructed at the same time share one
  // monitor.
  if (!state.monitor) {
    state.monitor = new CThumbnailMonitor;
    logger_.write("created monitor\n");
  }
  // The failure is not returned. With a null pointer isThumbnailable answers 0, and
  // queueJITRequest therefore refuses every document.
  if (FAILED(mimeTypes_.CreateInstance(CLSID_MimeTypes, nullptr, CLSCTX_ALL))) mimeTypes_ = nullptr;
  return S_OK;
}

void CThumbnailMonitorAccessor::FinalRelease() {
  Shared& state = shared();
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  logger_.write("Final Release: " + address(this) + "\n");
  // The count can fall below zero. If reap set it to 0 with two accessors alive, the first release
  // makes it -1, finds no monitor, and puts it back to 0; the second does the same.
  if (--state.accessors <= 0) {
    if (state.monitor) {
      if (CDaemon::isRunning(&state.thread)) {
        logger_.write("stopping monitor from finalRelease of Accessor\n");
        // The thread works on the monitor's members, so it must have ended before the delete
        // below; hence the wait has no limit.
        CDaemon::stop(&state.thread, INFINITE, false);
      }
      CDaemon::closeHandles(&state.thread);
      delete state.monitor;
      state.monitor = nullptr;
    }
    state.accessors = 0;
    logger_.write("reference count is zero, deleted monitor\n");
  }
  mimeTypes_ = nullptr;
}

// Works in two locked steps with an unlocked wait between them: it notes the monitor's thread,
// gives the accessors time to end it in the normal way, and stops the monitor itself only if that
// did not happen.
void CThumbnailMonitorAccessor::reap(DWORD waitMs) {
  Shared& state = shared();
  CSimpleLogger log("tnr", true, true);
  bool kill = false;
  HANDLE thread = nullptr;
  {
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    kill = state.monitor != nullptr;
    log.write(std::string("reaper called. kill is ") + (kill ? "true" : "false"));
    // The handle stays null for a monitor that was never started. The wait is then skipped and
    // `kill` stays true.
    if (kill && state.accessors > 0) thread = state.thread.thread;
  }
  // The lock must not be held here: FinalRelease and stop() need it to end the thread, and holding
  // it would make this wait run to its time-out.
  if (kill && thread) {
    log.write("reaper: waiting for monitor to die\n");
    // Only a time-out keeps `kill` true; a thread that ended in time needs no stopping.
    kill = WaitForSingleObject(thread, waitMs) == WAIT_TIMEOUT;
  }
  if (kill) {
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    // Looked at again because the last accessor may have deleted the monitor while the lock was
    // free.
    if (state.monitor) {
      log.write("reaper: forceably killing the monitor\n");
      // A thread cannot be killed: a monitor that does not end within the
      // bounded wait is abandoned, and the process ends around it.
      const bool ended = CDaemon::stop(&state.thread, 5000, false);
      CDaemon::closeHandles(&state.thread);
      // A thread that is still running goes on using the object, so it is deleted only when the
      // thread has ended.
      if (ended) delete state.monitor;
      state.monitor = nullptr;
      state.accessors = 0;
      log.write("reaper: had to forceably kill the monitor\n");
    }
  }
  log.write("reaper: ends.\n");
}

namespace {

// The monitor's flags; 0 without a monitor.
template <class Read>
HRESULT monitorFlag(LONG* result, Read read) {
  if (!result) return E_POINTER;
  Shared& state = shared();
  // The lock keeps the monitor from being deleted while `read` looks at it. The flag is the one
  // last loaded by the monitor's thread, so a new setting shows only after the reload.
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  *result = state.monitor && read(*state.monitor) ? 1 : 0;
  return S_OK;
}

CThumbnailRequest jitRequest(const std::string& docpath, const std::string& id,
                             const std::string& catalogType) {
  CThumbnailRequest request;
  request.source = docpath;
  request.id = id;
  try {
    request.destination = getThumbnailPath(id, catalogType);
  } catch (const std::exception&) {
    // Both callers catch only _com_error, so a failure to form the path is turned into one here
    // and reaches the client as E_INVALIDARG.
    _com_issue_errorex(E_INVALIDARG, "No thumbnail path for id " + id);
  }
  // Type 1 marks a just-in-time request; the pipe agent gives it another priority class than the
  // rest.
  request.type = 1;
  return request;
}

}  // namespace

HRESULT CThumbnailMonitorAccessor::get_numInQueue(BSTR* counts) {
  if (!counts) return E_POINTER;
  std::lock_guard<std::recursive_mutex> hold(shared().lock);
  *counts = CThumbnailQueue::instance().getCounts();
  return S_OK;
}

HRESULT CThumbnailMonitorAccessor::get_enabled(LONG* result) {
  return monitorFlag(result, [](CThumbnailMonitor& m) { return m.isEnabled(); });
}

HRESULT CThumbnailMonitorAccessor::get_paused(LONG* result) {
  return monitorFlag(result, [](CThumbnailMonitor& m) { return m.isPaused(); });
}

HRESULT CThumbnailMonitorAccessor::get_jitEnabled(LONG* result) {
  return monitorFlag(result, [](CThumbnailMonitor& m) { return m.isJitEnabled(); });
}

HRESULT CThumbnailMonitorAccessor::get_backgroundEnabled(LONG* result) {
  return monitorFlag(result, [](CThumbnailMonitor& m) { return m.isBackgroundEnabled(); });
}

HRESULT CThumbnailMonitorAccessor::get_running(LONG* result) {
  if (!result) return E_POINTER;
  Shared& state = shared();
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  *result = monitorRunning(state) ? 1 : 0;
  return S_OK;
}

HRESULT CThumbnailMonitorAccessor::start() {
  Shared& state = shared();
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  if (!state.monitor) return E_FAIL;
  // Covers a thread that was never started and one that has ended. Its old handles are closed
  // before start() fills in new ones. A running monitor is left alone, so a repeated call does no
  // harm.
  if (!state.thread.thread || !CDaemon::isRunning(&state.thread)) {
    CDaemon::closeHandles(&state.thread);
    logger_.write("starting monitor\n");
    state.monitor->start(&state.thread, THREAD_PRIORITY_BELOW_NORMAL);
    // Gives the thread up to five seconds to report itself running, so that a get_running right
    // after this call can already answer 1. The result is S_OK whether or not the event came.
    if (state.thread.runningEvent) WaitForSingleObject(state.thread.runningEvent, 5000);
  }
  return S_OK;
}

HRESULT CThumbnailMonitorAccessor::stop() {
  Shared& state = shared();
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  if (!state.monitor) return E_FAIL;
  // Stopping a monitor that is not running succeeds and does nothing. The lock is held until the
  // thread has ended, so other members wait that long. The monitor object itself stays and can be
  // started again.
  if (monitorRunning(state)) {
    logger_.write("stopping monitor\n");
    CDaemon::stop(&state.thread, INFINITE, false);
    CDaemon::closeHandles(&state.thread);
  }
  return S_OK;
}

HRESULT CThumbnailMonitorAccessor::pause(LONG action) {
  Shared& state = shared();
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  if (!state.monitor) return E_FAIL;
  // Any nonzero action means pause, so 5 and 1 are the same. When the flag already agrees, nothing
  // is written or signalled.
  if (state.monitor->isPaused() == (action != 0)) return S_OK;
  try {
    // The setting is written before the signal, since the thread reloads on the signal and could
    // otherwise read the old value.
    writePaused(action != 0);
  } catch (const _com_error& e) {
    return e.Error();
  }
  state.monitor->signalSettingsChanged();
  return S_OK;
}

HRESULT CThumbnailMonitorAccessor::syncSettings() {
  Shared& state = shared();
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  if (state.monitor) state.monitor->signalSettingsChanged();
  return S_OK;
}

HRESULT CThumbnailMonitorAccessor::queueJITRequest(BSTR docpath, BSTR id, BSTR catalogType) {
  try {
    LONG jit = 0, running = 0, thumbnailable = 0;
    ComCheck(get_jitEnabled(&jit));
    ComCheck(get_running(&running));
    // Without a running thread nobody would take the request from the queue, so the client is told
    // at once.
    if (!jit || !running) return E_FAIL;
    // This may ask other COM objects and the registry, so it runs before the lock is taken and
    // does not hold up other accessors.
    ComCheck(isThumbnailable(docpath, &thumbnailable));
    if (!thumbnailable) return E_FAIL;
    const CThumbnailRequest request = jitRequest(docpath, id, catalogType);
    Shared& state = shared();
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    // The monitor is tested again because the last checks were made under separate holds of the
    // lock.
    if (state.monitor && !state.monitor->addJITRequest(request)) return E_FAIL;
    return S_OK;
  } catch (const _com_error& e) {
    return e.Error();
  }
}

HRESULT CThumbnailMonitorAccessor::dequeueJITRequest(BSTR docpath, BSTR id, BSTR catalogType) {
  try {
    // Built from the same three values as when it was queued. The flags and the file type are not
    // checked, so a request can be withdrawn after just-in-time work was switched off.
    const CThumbnailRequest request = jitRequest(docpath, id, catalogType);
    Shared& state = shared();
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    if (state.monitor && !state.monitor->removeJITRequest(request)) return E_FAIL;
    return S_OK;
  } catch (const _com_error& e) {
    return e.Error();
  }
}

HRESULT CThumbnailMonitorAccessor::clearThumbnails(BSTR xml) {
  Shared& state = shared();
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  // Set only when the pause was made here, so that a pause the user had chosen is still in force
  // afterwards.
  bool pausedHere = false;
  HRESULT result = S_OK;
  try {
    if (state.monitor && !state.monitor->isPaused()) {
      ComCheck(pause(1));
      pausedHere = true;
    }
    IqorPropertiesPtr settings = createRunning<IqorProperties>(kSystemPropertiesClass);
    BSTR folder;
    ComCheck(settings->getApplicationDataPath(&folder));
    const std::string thumbnails = makePath(folder, "thumbnails", "");
    MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
    document->setProperty("SelectionLanguage", "XPath");
    if (document->loadXML(xml) != VARIANT_TRUE)
      _com_issue_errorex(E_INVALIDARG, document->get_parseError()->get_reason());
    MSXML2::IXMLDOMNodeListPtr catalogs = document->selectNodes("/*/catalog");
    while (MSXML2::IXMLDOMElementPtr catalog = catalogs->nextNode()) {
      const std::string type = _bstr_t(catalog->getAttribute("catalog-type")).str();
      // A refused name skips only its own entry; the other catalogs are still cleared.
      if (!plainFolderName(type)) {
        logger_.write("clearThumbnails: skipped catalog-type \"" + type + "\"\n");
        continue;
      }
      deleteFiles(makePath(thumbnails, type, ""), "*", true, true, true, true);
    }
  } catch (const _com_error& e) {
    result = e.Error();
  }
  if (pausedHere) {
    // Written directly: the monitor may not have reloaded the pause yet.
    try {
      // pause(0) would not do: if the monitor has not reloaded yet, its flag still says not
      // paused, pause would return early, and the setting would stay "true".
      writePaused(false);
      if (state.monitor) state.monitor->signalSettingsChanged();
    } catch (const _com_error& e) {
      // The first error is the one returned; a failure to resume is reported only when the
      // clearing itself went well.
      if (SUCCEEDED(result)) result = e.Error();
    }
  }
  return result;
}

HRESULT CThumbnailMonitorAccessor::isThumbnailable(BSTR docpath, LONG* result) {
  if (!result) return E_POINTER;
  *result = 0;
  try {
    const std::string extension = getFileExtension(docpath);
    BSTR type;
    ComCheck(mimeTypes_->getMimeType(extension, &type));
    // The type is compared first, so the mail setting is fetched only for mail. Mail with the
    // setting off skips just the MIME check; a registration for its extension can still give 1.
    if (type != "message/rfc822" || emailThumbnails()) {
      VARIANT_BOOL enabled = VARIANT_FALSE;
      ComCheck(mimeTypes_->isThumbnailEnabled(type, &enabled));
      if (enabled) {
        *result = 1;
        return S_OK;
      }
    }
    *result = registeredForThumbnails(extension) ? 1 : 0;
  } catch (...) {
    *result = 0;
  }
  return S_OK;
}
