/*
 * Collects progress figures for the configured catalogs in repeated rounds on a worker thread, and
 * pauses or resumes a catalog on request. A round loads two XML documents, lets each catalog take
 * its counts from them and from the index, and then derives the overall and thumbnail percentages,
 * so later steps build on earlier ones. Pause control and the state texts bypass the rounds and
 * ask the index or the settings at the time of the call. The arithmetic and text rules are free
 * functions that need no catalog object. A single manager per process is created on demand and
 * torn down under one mutex.
 */
#include "console/catalogactivity.h"

#include "catalog/catalogaccessor.h"
#include "catalog/ciutility.h"
#include "indexsvc/qorlumorasvc.h"
#include "monitors/qormonitor.h"
#include "platform/index/ciquery.h"
#include "platform/win/kernel.h"
#include "thumbservice/qortmonitor.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

// Callers mostly use the returned pointer as a temporary, so the COM object is released at the end
// of that one statement and nothing is held between rounds.
template <class I>
_com_ptr_t<I> makeObject(const CLSID& clsid, DWORD context = CLSCTX_ALL) {
  _com_ptr_t<I> object;
  ComCheck(object.CreateInstance(clsid, nullptr, context));
  return object;
}

constexpr DWORD kAllContexts = 0x17;

// The cast to unsigned keeps a failure code at eight digits, for example E_INVALIDARG as 80070057.
std::string hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", unsigned(hr));
  return text;
}

// The attribute's text; `present` false (and "") when the element or the
// attribute is missing.
std::string attributeOf(const MSXML2::IXMLDOMNodePtr& node, const char* name, bool* present) {
  *present = false;
  // The assignment queries for the element interface. A null node, such as a selectSingleNode
  // without a match, gives a null element and ends below as "not present".
  MSXML2::IXMLDOMElementPtr element = node;
  if (!element) return {};
  _variant_t value = element->getAttribute(name);
  // A missing attribute arrives as VT_NULL. One that exists but is empty passes on with `present`
  // true and "", which toInt32 then rejects.
  if (value.vt == VT_NULL || value.vt == VT_EMPTY) return {};
  *present = true;
  return _bstr_t(value).str();
}

bool serviceEnabled(const CLSID& clsid) {
  VARIANT_BOOL enabled = VARIANT_FALSE;
  ComCheck(makeObject<ILumoraService>(clsid)->get_enabled(&enabled));
  return enabled == VARIANT_TRUE;
}

bool servicePaused(const CLSID& clsid) {
  VARIANT_BOOL paused = VARIANT_FALSE;
  ComCheck(makeObject<ILumoraControl>(clsid)->get_paused(&paused));
  return paused == VARIANT_TRUE;
}

}  // namespace

// ---------------------------------------------------------------- rules

int32_t console::percentComplete(int64_t indexed, int64_t total) {
  if (total <= 0) return 0;
  // Adding 0.5 before the floor rounds to the nearest number: 2 of 3 gives 66.67 + 0.5, so 67. The
  // cap makes 120 of 100 read 100.
  return int32_t(std::floor(double(std::min(indexed, total)) / double(total) * 100.0 + 0.5));
}

int32_t console::overallPercent(int64_t indexed, int64_t total) {
  // Nothing to index counts as finished here, while percentComplete answers 0 for the same input.
  if (total < 1) return 100;
  return percentComplete(indexed, total);
}

int32_t console::thumbnailPercent(int32_t total, int32_t pending) {
  if (total < 1) return 100;
  // Computed in 64 bits so that the subtraction cannot overflow. 50 pending of 200 gives 75.5, cut
  // to 75; 300 pending of 200 gives -49.5, which the clamp lifts to 0.
  const double value = double(int64_t(total) - pending) / double(total) * 100.0 + 0.5;
  return std::clamp(int32_t(value), 0, 100);
}

std::string console::stateText(DWORD state) {
  // The tests run in order of precedence: a catalog that is both stopped and read-only shows
  // "Stopped".
  if (state & CICAT_STOPPED) return "Stopped";
  if (state & CICAT_NO_QUERY) return "No Queries";
  if (state & CICAT_READONLY) return "Query only";
  return "Started";
}

std::string console::statusText(DWORD state) {
  // The position in the table is the bit number, so entries must not be moved. A state of 5 has
  // bits 0 and 2 set and gives "Shadow Merge, Scan Required"; bits past the table are left out.
  static const char* const kNames[] = {
      "Shadow Merge", "Master Merge", "Scan Required",       "Annealing Merge", "Scanning",
      "Recovering",   "Index Migration Merge", "Low Memory", "Hi IO",           "Master Merge Paused",
      "Read Only",    "Battery Power", "User Active",        "Starting",        "Reading USNs"};
  if (state == 0) return "Running";
  std::string text;
  for (size_t bit = 0; bit < std::size(kNames); ++bit) {
    if (!(state & (DWORD(1) << bit))) continue;
    if (!text.empty()) text += ", ";
    text += kNames[bit];
  }
  return text;
}

std::map<std::string, bool> console::readPausedMarks() {
  std::map<std::string, bool> marks;
  CCatalogEnumerator catalogs;
  try {
    // The enumerator reports its end by throwing CEOFException, which is the normal way out of
    // this loop. A _com_error is not caught and takes the partly filled map with it.
    for (;;) {
      CCatalogAccessor accessor;
      catalogs.next(accessor);
      marks[accessor.getCatalogType()] = accessor.isMarkedPaused();
    }
  } catch (const CCatalogEnumerator::CEOFException&) {
  }
  return marks;
}

int32_t console::toInt32(const std::string& text) {
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make a
  // good number fail.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // `end` stops at the first character that is not part of the number, so "12a" is refused. Empty
  // text needs its own test, because there `end` already points at the terminator.
  if (text.empty() || *end != '\0' || errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
    throw _com_error(DISP_E_TYPEMISMATCH);
  return int32_t(value);
}

// ---------------------------------------------------------------- catalog

CCatalogActivity::CCatalogActivity(CCatalogActivityManager* manager, std::string name,
                                   std::string description, std::string type, bool pausable)
    : manager_(manager),
      name_(std::move(name)),
      description_(std::move(description)),
      type_(std::move(type)),
      pausable_(pausable) {}

// The two counts are loaded one after the other while the worker may be storing new ones; the cap
// in the rule keeps even a mixed pair from exceeding 100.
int32_t CCatalogActivity::percentComplete() const { return console::percentComplete(indexed_, total_); }

bool CCatalogActivity::isEnabled() { return true; }

bool CCatalogActivity::isPausedInIndexer() {
  try {
    return CCIUtility().isCatalogPaused(name_);
  } catch (const _com_error&) {
    return false;
  }
}

// Each view update asks this of every catalog: one settings read.
bool CCatalogActivity::isPaused() {
  try {
    return CCatalogAccessor::isMarkedPaused(type_);
  } catch (const _com_error&) {
    return false;
  }
}

// Blocks the calling thread for the index operation and the sleep that follows it.
void CCatalogActivity::setPaused(bool pause) {
  try {
    CCIUtility utility;
    if (pause) {
      utility.pauseCatalog(name_, CCatalogAccessor::kControlSeconds);
    } else {
      // The index starts only a stopped catalog; a paused one is continued.
      utility.continueCatalog(name_, CCatalogAccessor::kControlSeconds);
      utility.startCatalog(name_, CCatalogAccessor::kControlSeconds);
    }
    Sleep(250);
    // The mark comes last: when a control call above throws, this line is skipped and the settings
    // keep their former mark.
    CCatalogAccessor(type_).setMarkedPaused(pause);
  } catch (const _com_error&) {
  }
}

// An estimate from the index's own figures: 70 indexed and 30 waiting make 100. Both must already
// be fresh, so this runs as the last of a round's catalog steps. Deferred documents are not added.
void CCatalogActivity::calculateTotalCount() { total_ = toIndex_ + indexed_; }

void CCatalogActivity::calculateThumbnailCount() {
  const MSXML2::IXMLDOMDocument2Ptr& queue = manager_->thumbnailQueue();
  bool present = false;
  // The catalog type doubles as the column name. It goes into the XPath unescaped, so it must not
  // contain an apostrophe.
  const std::string count =
      attributeOf(queue->selectSingleNode("/*/count[@column='" + type_ + "']"), "count", &present);
  // A type without an entry in the queue has nothing waiting, so the count drops to 0 instead of
  // keeping the last round's value.
  toThumbnail_ = present ? console::toInt32(count) : 0;
}

void CCatalogActivity::calculateIndexedCount() {
  const MSXML2::IXMLDOMDocument2Ptr& counts = manager_->catalogCounts();
  bool present = false;
  const std::string count =
      attributeOf(counts->selectSingleNode("/*/count[@column='" + type_ + "']"), "count", &present);
  indexed_ = present ? console::toInt32(count) : 0;
}

void CCatalogActivity::calculateToIndexCount() {
  CCIUtility utility;
  // Both texts are converted before either field is stored, so a bad second number leaves the old
  // pair intact.
  const int32_t toIndex = console::toInt32(utility.getDocumentsToFilter(name_));
  const int32_t deferred = console::toInt32(utility.getDeferredCount(name_));
  toIndex_ = toIndex;
  deferred_ = deferred;
}

std::string CCatalogActivity::getStateText() const {
  DWORD state = 0;
  const HRESULT hr = SetCatalogState(name_.c_str(), ".", CICAT_GET_STATE, &state);
  if (FAILED(hr)) throw _com_error(hr);
  return console::stateText(state);
}

std::string CCatalogActivity::getStatusText() const {
  CI_STATE state{};
  // The size has to be filled in before the call; it tells the callee which layout of the
  // structure it was given.
  state.cbStruct = sizeof state;
  if (FAILED(CIState(name_.c_str(), ".", &state))) state.eState = 0;
  return console::statusText(state.eState);
}

bool CMailCatalogActivity::isEnabled() { return serviceEnabled(CLSID_MailService); }

void CMailCatalogActivity::calculateTotalCount() {
  // The store's count is used just while its service is enabled and not paused; otherwise the
  // total falls back to the sum used for other catalogs. The paused state is not asked of a
  // disabled service.
  if (serviceEnabled(CLSID_MailService) && !servicePaused(CLSID_MailService)) {
    LONG count = 0;
    ComCheck(makeObject<IMailStoreAccessor>(CLSID_MailStoreAccessor)->getTotalMessageCount(&count));
    total_ = count;
    // The index can hold more than the store reports: with 520 indexed and 500 in the store, both
    // become 500 and the catalog reads 100 percent. calculateIndexedCount has to run first, or it
    // would overwrite the capped value.
    indexed_ = std::min<int32_t>(indexed_, count);
  } else {
    total_ = toIndex_ + indexed_;
  }
}

bool CPimCatalogActivity::isEnabled() { return serviceEnabled(CLSID_PimService); }

// Follows the same rule as the mail catalog, with the PIM service and store. A COM error leaves
// before the total is stored; the caller logs it.
void CPimCatalogActivity::calculateTotalCount() {
  if (serviceEnabled(CLSID_PimService) && !servicePaused(CLSID_PimService)) {
    LONG count = 0;
    ComCheck(makeObject<IPimStoreAccessor>(CLSID_PimStoreAccessor)->getTotalItemCount(&count));
    total_ = count;
    indexed_ = std::min<int32_t>(indexed_, count);
  } else {
    total_ = toIndex_ + indexed_;
  }
}

bool CFeedsCatalogActivity::isEnabled() { return serviceEnabled(CLSID_FeedsService); }

// ---------------------------------------------------------------- manager

CCatalogActivityManager::CCatalogActivityManager()
    : CDaemon("CCatalogActivityManager", false, true, false), logger_("CAM", true, true) {
  try {
    thumbnailQueue_ = MSXML2::createDOMDocument(true);
    // The default query language depends on the MSXML version, and the count lookups are written
    // in XPath.
    thumbnailQueue_->setProperty("SelectionLanguage", "XPath");
    catalogCounts_ = MSXML2::createDOMDocument(true);
    catalogCounts_->setProperty("SelectionLanguage", "XPath");
  } catch (const _com_error& e) {
    logError("constructor", e);
  }
  try {
    CActiveCatalogEnumerator catalogs;
    for (;;) {
      CCatalogAccessor accessor;
      catalogs.next(accessor);
      // Catalogs that are configured but that the accessor reports as not existing get no activity
      // object, so no round queries them.
      if (!accessor.exists()) continue;
      const std::string type = accessor.getCatalogType();
      std::string name = accessor.getCatalogName(), description = accessor.getShortDescription();
      const bool pausable = accessor.isStandardCatalog();
      // The type chooses how the catalog is counted and when it is enabled; an unlisted type gets
      // the base behaviour. Each object keeps the manager's pointer and must not outlive it.
      std::unique_ptr<CCatalogActivity> activity;
      if (type == "email")
        activity = std::make_unique<CMailCatalogActivity>(this, name, description, type, pausable);
      else if (type == "feeds")
        activity = std::make_unique<CFeedsCatalogActivity>(this, name, description, type, pausable);
      else if (type == "net")
        activity = std::make_unique<CNetworkCatalogActivity>(this, name, description, type, pausable);
      else if (type == "pim")
        activity = std::make_unique<CPimCatalogActivity>(this, name, description, type, pausable);
      else if (type == "archive")
        activity = std::make_unique<CArchiveCatalogActivity>(this, name, description, type, pausable);
      else
        activity = std::make_unique<CCatalogActivity>(this, name, description, type, pausable);
      catalogs_.push_back(std::move(activity));
    }
  } catch (const CCatalogEnumerator::CEOFException&) {
  } catch (const _com_error& e) {
    // Catalogs added before the error stay in the list, so the manager works with what it has.
    logError("enumerate", e);
  }
}

CCatalogActivityManager::~CCatalogActivityManager() = default;

std::vector<CCatalogActivity*> CCatalogActivityManager::getCatalogs() const {
  std::vector<CCatalogActivity*> list;
  for (const auto& c : catalogs_) list.push_back(c.get());
  return list;
}

CCatalogActivity* CCatalogActivityManager::findCatalogByName(const std::string& name) const {
  for (const auto& c : catalogs_)
    if (c->name() == name) return c.get();
  return nullptr;
}

CCatalogActivity* CCatalogActivityManager::findCatalogByType(const std::string& type) const {
  for (const auto& c : catalogs_)
    if (c->type() == type) return c.get();
  return nullptr;
}

void CCatalogActivityManager::logError(const char* step, const _com_error& e) {
  logger_.write(std::string("Exception caught. msg: ") + step + " " + hex(e.Error()) + " " +
                e.ErrorMessage() + "\n");
}

bool CCatalogActivityManager::initInstance() {
  // COM is initialized per thread, so this has to happen on the thread that runs the refresh
  // rounds, and exitInstance has to undo it on that same thread.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  return true;
}

void CCatalogActivityManager::exitInstance() { CoUninitialize(); }

DWORD CCatalogActivityManager::run() {
  HANDLE thread = GetCurrentThread();
  const int saved = GetThreadPriority(thread);
  // Lowers the worker so that its rounds give way to other work; the saved priority is put back
  // when the loop ends.
  SetThreadPriority(thread, THREAD_PRIORITY_IDLE);
  HANDLE stop = getStopEvent();
  // Polls without waiting. The event has to stay signaled after a wait, because a poll within
  // refresh may see it first and the loop's own wait must see it again.
  auto stopped = [stop] { return WaitForSingleObject(stop, 0) != WAIT_TIMEOUT; };
  // The first wait is 0, so a round runs at once; later ones begin kInterval after the previous
  // round has ended. The wait is also the sleep, so a stop request cuts it short.
  for (DWORD wait = 0; WaitForSingleObject(stop, wait) == WAIT_TIMEOUT; wait = kInterval) {
    try {
      refresh(stopped);
    } catch (const _com_error& e) {
      logError("general", e);
    }
  }
  SetThreadPriority(thread, saved);
  return 0;
}

void CCatalogActivityManager::refresh(const std::function<bool()>& stopped) {
  try {
    auto accessor = makeObject<IThumbnailMonitorAccessor>(CLSID_ThumbnailMonitorAccessor);
    BSTR counts;
    ComCheck(accessor->get_numInQueue(&counts));
    thumbnailQueue_->loadXML(counts);
  } catch (const _com_error& e) {
    // When the accessor fails, loadXML is not reached and the round goes on with the document
    // loaded earlier.
    logError("numInQueue", e);
  }
  // The stop request is checked after each step because a step may be a slow call, and
  // stopCatalogActivityManager waits a limited time for the worker.
  if (stopped()) return;
  try {
    auto storage = makeObject<ILumoraStorageAccessor>(CLSID_LumoraStorageAccessor, kAllContexts);
    BSTR counts;
    ComCheck(storage->getCatalogCounts(&counts));
    catalogCounts_->loadXML(counts);
  } catch (const _com_error& e) {
    logError("getCatalogCounts", e);
  }
  if (stopped()) return;
  using Step = void (CCatalogActivity::*)();
  // The order matters: the total is built from the waiting and indexed counts, and for mail and
  // PIM it also caps the indexed count. calculateTotalCount is virtual, and the call through the
  // member pointer still reaches the override.
  static const std::pair<Step, const char*> kSteps[] = {
      {&CCatalogActivity::calculateThumbnailCount, "calculateThumbnailCount"},
      {&CCatalogActivity::calculateToIndexCount, "calculateToIndexCount"},
      {&CCatalogActivity::calculateIndexedCount, "calculateIndexedCount"},
      {&CCatalogActivity::calculateTotalCount, "calculateTotalCount"}};
  for (const auto& catalog : catalogs_) {
    for (const auto& [step, name] : kSteps) {
      // Caught per step, so that one failing count does not cost the catalog its other counts or
      // the remaining catalogs their turn.
      try {
        (catalog.get()->*step)();
      } catch (const _com_error& e) {
        logError(name, e);
      }
      if (stopped()) return;
    }
  }
  try {
    calculatePctComplete();
  } catch (const _com_error& e) {
    logError("calculatePctComplete", e);
  }
  if (stopped()) return;
  calculateThumbnailPctComplete();
}

void CCatalogActivityManager::calculatePctComplete() {
  int64_t total = 0, indexed = 0;
  for (const auto& catalog : catalogs_) {
    // Disabled catalogs enter neither sum. The result is weighted by size: 900 of 1000 and 0 of
    // 100 give 82 percent, not the mean of the two. If a service query throws, the previous
    // percentage stays.
    if (!catalog->isEnabled()) continue;
    total += catalog->total();
    indexed += catalog->indexed();
  }
  overallPercent_ = console::overallPercent(indexed, total);
}

void CCatalogActivityManager::calculateThumbnailPctComplete() {
  try {
    // If there is no root element, the three counts read as 0, and the percentage for a total of 0
    // is 100.
    MSXML2::IXMLDOMElementPtr root = thumbnailQueue_->get_documentElement();
    bool present = false;
    auto read = [&](const char* name) {
      const std::string text = attributeOf(root, name, &present);
      return present ? console::toInt32(text) : 0;
    };
    // All numbers are read before the first is stored, so one malformed attribute leaves the four
    // published values as they were.
    const int32_t total = read("total"), pending = read("total-pending"), complete = read("total-complete");
    thumbnailTotal_ = total;
    thumbnailPending_ = pending;
    thumbnailComplete_ = complete;
    thumbnailPercent_ = console::thumbnailPercent(total, pending);
  } catch (const _com_error& e) {
    logger_.write("Exception occurred calculating thumbnail % complete: " + hex(e.Error()) + " " +
                  e.ErrorMessage() + "\n");
  } catch (...) {
    logger_.write("Unspecified exception occurred calculating thumbnail % complete: \n");
  }
}

// ---------------------------------------------------------------- the process's manager

namespace {
// Guards both the manager pointer and the thread handles, which have to change together.
std::mutex gManagerMutex;
std::unique_ptr<CCatalogActivityManager> gManager;
CDaemon::ThreadHandles gManagerHandles;
}  // namespace

CCatalogActivityManager* getCatalogActivityManager() {
  std::lock_guard hold(gManagerMutex);
  if (!gManager) {
    gManager = std::make_unique<CCatalogActivityManager>();
    // Started while the mutex is held, so a second caller cannot receive a manager whose worker
    // has not been started. run lowers the thread's priority itself.
    gManager->start(&gManagerHandles, THREAD_PRIORITY_NORMAL);
  }
  return gManager.get();
}

void stopCatalogActivityManager() {
  // Held during the whole wait, so a concurrent getCatalogActivityManager blocks until the old
  // manager is gone and then builds a new one.
  std::lock_guard hold(gManagerMutex);
  if (!gManager) return;
  if (CDaemon::stop(&gManagerHandles, 5000, false)) {
    CDaemon::closeHandles(&gManagerHandles);
    // The worker has ended, so the object can be destroyed. Manager and catalog pointers handed
    // out earlier are invalid from here on.
    gManager.reset();
  } else {
    // The worker is still inside a call: it keeps the object, which is
    // left to the process's end rather than freed under it.
    CDaemon::closeHandles(&gManagerHandles);
    (void)gManager.release();
  }
}
