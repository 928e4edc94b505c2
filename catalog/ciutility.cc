/*
 * Drives the content index through its COM administration objects and turns their HRESULTs into
 * exceptions, log entries or plain answers. Calls to the index start at admin(), which refuses a
 * missing administration object; catalog() builds on it and looks the catalog up by name each
 * time. The running, paused and stopped questions go through catalogState, and the start, stop and
 * pause requests through control, which then polls with wait. These and the counts swallow COM
 * errors, while the maintenance methods run inside logAndRethrow and pass them on.
 */
#include "catalog/ciutility.h"

#include "catalog/detail.h"
#include "platform/com/dispatch.h"
#include "platform/win/kernel.h"
#include "platform/win/registry.h"
#include "runtime/files.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

using catalog_detail::as;

namespace catalog_detail {

namespace {
constexpr CLSID kCLSID_IndexerAccessor = makeGuid("A068F714-39CC-42EF-B1BE-4475629EB7A1");
}  // namespace

std::string catalogBase(const std::string& name) {
  // The trailing backslash lets a value name be appended directly; code that opens the key itself
  // cuts it off, as isCatalogInactive does.
  return std::string(kIndexerBase) + "Catalogs\\" + name + "\\";
}

void checkCatalogKeyName(const std::string& name) {
  if (name.empty() || name.find('\\') != std::string::npos)
    _com_issue_errorex(E_INVALIDARG, "Not a catalog name: " + name);
}

void regWrite(const std::string& name, const VARIANT& value) {
  IUnknown* object = nullptr;
  ComCheck(CoCreateInstance(kCLSID_IndexerAccessor, nullptr, CLSCTX_ALL, IID_IDispatch,
                            reinterpret_cast<void**>(&object)));
  _com_ptr_t<IUnknown> holder;
  // Attach takes over the reference from CoCreateInstance without adding one, so the accessor is
  // released on return and also when the call below throws.
  holder.Attach(object);
  std::vector<VARIANT> args{_variant_t(name), value};
  VARIANT result;
  ComCheck(com::InvokeByName(object, "regWrite", DISPATCH_METHOD, args, &result));
}

VARIANT dwordOf(const std::string& text) {
  // Signed texts wrap ("-1" is every bit set), as the conversion to a
  // 32-bit unsigned number does.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // An empty text needs its own test, as strtoll returns 0 for it with end on the terminator.
  // "12x" stops at the x, "4294967296" is one above the largest unsigned value and "-2147483649"
  // one below the smallest signed one; all three are refused.
  if (text.empty() || *end != '\0' || errno != 0 || v < INT32_MIN || v > int64_t(UINT32_MAX))
    _com_issue_errorex(DISP_E_TYPEMISMATCH, "Not a number: " + text);
  return _variant_t(uint32_t(v));
}

}  // namespace catalog_detail

// ---------------------------------------------------------------- life

CCIUtility::CCIUtility() : logger_("CIU", true, true) {
  try {
    _com_ptr_t<IUnknown> unknown;
    ComCheck(unknown.CreateInstance(CLSID_AdminIndexServer, nullptr, CLSCTX_ALL));
    ComCheck(OleRun(unknown));
    IAdminIndexServer* raw = nullptr;
    ComCheck(unknown->QueryInterface(uuidof<IAdminIndexServer>(), reinterpret_cast<void**>(&raw)));
    admin_.Attach(raw);
  } catch (const _com_error& e) {
    // The COM error ends here and leaves admin_ null; admin() turns that into E_POINTER on later
    // use.
    logComError("Constructor", e);
  }
}

CCIUtility::CCIUtility(IAdminIndexServer* admin) : admin_(admin), logger_("CIU", true, true) {}

CCIUtility::~CCIUtility() = default;

void CCIUtility::setSleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }

IAdminIndexServer* CCIUtility::admin() {
  if (!admin_) _com_issue_error(E_POINTER);
  return admin_.GetInterfacePtr();
}

// Throws when the index does not hand out the catalog, which is how catalogExists gets its answer.
_com_ptr_t<ICatAdm> CCIUtility::catalog(const std::string& name) {
  IDispatch* object = nullptr;
  ComCheck(admin()->GetCatalogByName(name, &object));
  return as<ICatAdm>(object);
}

// Throws on a COM error, where isIndexerRunning logs it and answers false, so callers with their
// own catch can log it under their own name. Only VARIANT_TRUE (-1) counts as running.
bool CCIUtility::indexerRunsExactly() {
  VARIANT_BOOL running = VARIANT_FALSE;
  ComCheck(admin()->IsRunning(&running));
  return running == VARIANT_TRUE;
}

// Sleep, test; until the test holds or maxSeconds tests were made (at least
// one of each).
void CCIUtility::wait(int maxSeconds, const std::function<bool()>& condition) {
  // The sleep comes before the test, so a maxSeconds of 0 still gives one of each, and 3 ends
  // after three tests at the latest. The outcome is not returned; a caller that needs it keeps the
  // last answer in its lambda.
  for (int tests = 0;;) {
    if (sleeper_) sleeper_(1000);
    else Sleep(1000);
    ++tests;
    if (condition() || tests >= maxSeconds) return;
  }
}

// ---------------------------------------------------------------- logging

void CCIUtility::logComError(const char* op, const _com_error& e) {
  std::ostringstream& text = logger_.stream();
  // The stream belongs to the logger, so the number format is set back to decimal after the
  // HRESULT. E_POINTER reads as 80004003.
  text << "Exception caught. msg: " << op << " " << std::hex << uint32_t(e.Error()) << std::dec
       << " " << e.ErrorMessage() << "\n";
  logger_.write(text, nullptr, -1);
}

void CCIUtility::logUnspecifiedError(const char* op) {
  std::ostringstream& text = logger_.stream();
  text << "Unspecified Exception caught. msg: " << op << "\n";
  logger_.write(text, nullptr, -1);
}

// ---------------------------------------------------------------- the indexer

bool CCIUtility::isIndexerRunning() {
  try {
    return indexerRunsExactly();
  } catch (const _com_error& e) {
    logComError("isIndexerRunning", e);
    return false;
  }
}

// After a logged error the answers are the "not done" ones: not running
// for startCI, still running for stopCI.
bool CCIUtility::startCI(int maxSeconds) {
  try {
    VARIANT_BOOL running = VARIANT_FALSE;
    ComCheck(admin()->IsRunning(&running));
    if (running != VARIANT_FALSE) return true;
    ComCheck(admin()->Start());
    bool last = false;
    // isIndexerRunning swallows COM errors, so a failed poll counts as not yet running and the
    // wait goes on.
    wait(maxSeconds, [&] { return last = isIndexerRunning(); });
    return last;
  } catch (const _com_error& e) {
    logComError("startCI", e);
  } catch (...) {
    logUnspecifiedError("startCI");
  }
  return false;
}

bool CCIUtility::stopCI(int maxSeconds) {
  try {
    if (!indexerRunsExactly()) return false;
    ComCheck(admin()->Stop());
    bool last = true;
    wait(maxSeconds, [&] { return !(last = isIndexerRunning()); });
    return last;
  } catch (const _com_error& e) {
    logComError("stopCI", e);
  } catch (...) {
    logUnspecifiedError("stopCI");
  }
  return true;
}

void CCIUtility::enableCI(bool autoStart) {
  try {
    ComCheck(admin()->EnableCI(autoStart ? VARIANT_TRUE : VARIANT_FALSE));
  } catch (const _com_error& e) {
    logComError("enableCI", e);
  } catch (...) {
    logUnspecifiedError("enableCI");
  }
}

// ---------------------------------------------------------------- catalog state

bool CCIUtility::catalogExists(const std::string& name) {
  try {
    // The wrapper is dropped at once; what matters is whether the lookup throws. A missing
    // administration object gives false too.
    catalog(name);
    return true;
  } catch (const _com_error&) {
    return false;
  }
}

bool CCIUtility::catalogState(const char* op, const std::string& name,
                              HRESULT (ICatAdm::*query)(VARIANT_BOOL*)) {
  try {
    // Asked first, so that a stopped indexer gives a quiet false to all three state questions,
    // without a catalog lookup that could log an error.
    if (!indexerRunsExactly()) return false;
    VARIANT_BOOL answer = VARIANT_FALSE;
    _com_ptr_t<ICatAdm> cat = catalog(name);
    ComCheck(((*cat).*query)(&answer));
    return answer == VARIANT_TRUE;
  } catch (const _com_error& e) {
    logComError(op, e);
  } catch (...) {
    logUnspecifiedError(op);
  }
  return false;
}

bool CCIUtility::isCatalogRunning(const std::string& name) {
  return catalogState("isCatalogRunning", name, &ICatAdm::IsCatalogRunning);
}

bool CCIUtility::isCatalogPaused(const std::string& name) {
  return catalogState("isCatalogPaused", name, &ICatAdm::IsCatalogPaused);
}

bool CCIUtility::isCatalogStopped(const std::string& name) {
  return catalogState("isCatalogStopped", name, &ICatAdm::IsCatalogStopped);
}

bool CCIUtility::isCatalogRunningOrPaused(const std::string& name) {
  return isCatalogRunning(name) || isCatalogPaused(name);
}

bool CCIUtility::isCatalogInactive(const std::string& name) {
  try {
    if (name.empty() || name.find('\\') != std::string::npos) return false;
    HKEY key = nullptr;
    const std::string path = catalog_detail::catalogBase(name);
    // Read straight from the registry, so the answer needs neither a running indexer nor an object
    // of this class. The base path ends in a backslash, which is cut off to name the key.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.substr(0, path.size() - 1).c_str(), 0, KEY_READ,
                      &key) != ERROR_SUCCESS)
      return false;
    DWORD type = 0, value = 0, size = sizeof value;
    const LONG rc = RegQueryValueExW(key, "CatalogInactive", nullptr, &type,
                                     reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    // The type is checked because a value of another type with up to four bytes would also fit
    // into the buffer.
    return rc == ERROR_SUCCESS && type == REG_DWORD && value == 1;
  } catch (...) {
    return false;
  }
}

std::vector<std::string> CCIUtility::getCatalogNames() {
  std::vector<std::string> names;
  try {
    VARIANT_BOOL found = VARIANT_FALSE;
    // The administration object keeps the position of the enumeration, so a second one must not be
    // started on it inside this loop.
    ComCheck(admin()->FindFirstCatalog(&found));
    while (found == VARIANT_TRUE) {
      IDispatch* object = nullptr;
      ComCheck(admin()->GetCatalog(&object));
      BSTR name;
      ComCheck(as<ICatAdm>(object)->get_CatalogName(&name));
      names.push_back(name);
      ComCheck(admin()->FindNextCatalog(&found));
    }
  } catch (const _com_error& e) {
    logComError("getCatalogNames", e);
    throw;
  }
  return names;
}

// ---------------------------------------------------------------- catalog control


void CCIUtility::control(const char* op, const std::string& name, int maxSeconds,
                         HRESULT (ICatAdm::*there)(VARIANT_BOOL*), HRESULT (ICatAdm::*request)(),
                         bool (CCIUtility::*arrived)(const std::string&)) {
  // there asks whether the wanted state holds already, request sends the order, and arrived
  // repeats the question at each poll.
  try {
    if (!indexerRunsExactly()) return;
    _com_ptr_t<ICatAdm> cat = catalog(name);
    VARIANT_BOOL answer = VARIANT_FALSE;
    ComCheck(((*cat).*there)(&answer));
    if (answer == VARIANT_TRUE) return;
    ComCheck(((*cat).*request)());
    // arrived is a method of this class that swallows errors: a failed poll counts as not there
    // yet and does not break off the wait.
    wait(maxSeconds, [&] { return (this->*arrived)(name); });
  } catch (const _com_error& e) {
    logComError(op, e);
  } catch (...) {
    logUnspecifiedError(op);
  }
}

void CCIUtility::startCatalog(const std::string& name, int maxSeconds) {
  control("startCatalog", name, maxSeconds, &ICatAdm::IsCatalogRunning, &ICatAdm::StartCatalog,
          &CCIUtility::isCatalogRunning);
}

void CCIUtility::stopCatalog(const std::string& name, int maxSeconds) {
  control("stopCatalog", name, maxSeconds, &ICatAdm::IsCatalogStopped, &ICatAdm::StopCatalog,
          &CCIUtility::isCatalogStopped);
}

void CCIUtility::pauseCatalog(const std::string& name, int maxSeconds) {
  control("pauseCatalog", name, maxSeconds, &ICatAdm::IsCatalogPaused, &ICatAdm::PauseCatalog,
          &CCIUtility::isCatalogPaused);
}

// Acts only on a paused catalog.
void CCIUtility::continueCatalog(const std::string& name, int maxSeconds) {
  try {
    if (!indexerRunsExactly()) return;
    _com_ptr_t<ICatAdm> cat = catalog(name);
    VARIANT_BOOL paused = VARIANT_FALSE;
    ComCheck(cat->IsCatalogPaused(&paused));
    // control does not fit here: it returns when its first question is answered yes, and this
    // method must go on only in that case.
    if (paused != VARIANT_TRUE) return;
    ComCheck(cat->ContinueCatalog());
    wait(maxSeconds, [&] { return isCatalogRunningOrPaused(name); });
  } catch (const _com_error& e) {
    logComError("continueCatalog", e);
  } catch (...) {
    logUnspecifiedError("continueCatalog");
  }
}

// ---------------------------------------------------------------- maintenance

void CCIUtility::logAndRethrow(const char* op, const std::function<void()>& body) {
  try {
    // Only a _com_error is logged; another exception passes through without an entry. Nested use
    // logs once per level, so an error in emptyCatalog called by reindexCatalog is entered under
    // both names.
    body();
  } catch (const _com_error& e) {
    logComError(op, e);
    throw _com_error(e);
  }
}

void CCIUtility::createCatalog(const std::string& name, const std::string& location) {
  logAndRethrow("createCatalog", [&] {
    IDispatch* object = nullptr;
    ComCheck(admin()->AddCatalog(name, location, &object));
    if (object) object->Release();
  });
}

void CCIUtility::removeCatalog(const std::string& name) {
  logAndRethrow("removeCatalog", [&] { ComCheck(admin()->RemoveCatalog(name, VARIANT_TRUE)); });
}

void CCIUtility::emptyCatalog(const std::string& name) {
  logAndRethrow("emptyCatalog", [&] {
    // Without a running indexer isCatalogStopped is false and stopCatalog returns at once, so the
    // files are deleted with no daemon to wait for. With one, up to 20 tests are made, and a
    // timeout shows only in the check below.
    if (!isCatalogStopped(name)) stopCatalog(name, 20);
    BSTR location;
    ComCheck(catalog(name)->get_CatalogLocation(&location));
    // Files under a daemon that still holds them open would be unlinked
    // beneath it: the catalog would look empty to new readers while the
    // daemon went on writing the old files.
    if (isIndexerRunning() && !isCatalogStopped(name))
      _com_issue_errorex(E_FAIL, "The catalog " + name + " did not stop; it was not emptied");
    deleteFiles(std::string(location) + "/catalog.wci", "*.*", false, false, false, true);
    // control swallows errors and timeouts of the start, so this method can return with the
    // catalog not yet running.
    startCatalog(name, 20);
  });
}

void CCIUtility::reindexCatalog(const std::string& name) {
  logAndRethrow("reindexCatalog", [&] {
    emptyCatalog(name);
    // The rescan needs the catalog that emptyCatalog has just started; rescanCatalog returns
    // quietly when it is not running.
    rescanCatalog(name, true);
  });
}

void CCIUtility::rescanCatalog(const std::string& name, bool full) {
  logAndRethrow("rescanCatalog", [&] {
    VARIANT_BOOL running = VARIANT_FALSE;
    ComCheck(admin()->IsRunning(&running));
    // A stopped indexer or catalog makes this a quiet no-op: the caller is not told that no scope
    // was rescanned.
    if (running == VARIANT_FALSE || !isCatalogRunning(name)) return;
    _com_ptr_t<ICatAdm> cat = catalog(name);
    VARIANT_BOOL found = VARIANT_FALSE;
    ComCheck(cat->FindFirstScope(&found));
    while (found == VARIANT_TRUE) {
      IDispatch* object = nullptr;
      ComCheck(cat->GetScope(&object));
      _com_ptr_t<IScopeAdm> scope = as<IScopeAdm>(object);
      VARIANT_BOOL exclude = VARIANT_FALSE;
      ComCheck(scope->get_ExcludeScope(&exclude));
      if (exclude == VARIANT_FALSE) ComCheck(scope->Rescan(full ? VARIANT_TRUE : VARIANT_FALSE));
      ComCheck(cat->FindNextScope(&found));
    }
  });
}

void CCIUtility::forceMerge(const std::string& name) {
  logAndRethrow("forceMerge", [&] {
    VARIANT_BOOL running = VARIANT_FALSE;
    ComCheck(admin()->IsRunning(&running));
    if (running == VARIANT_FALSE || !isCatalogRunning(name)) return;
    ComCheck(catalog(name)->ForceMasterMerge());
  });
}

// ---------------------------------------------------------------- counts

std::string CCIUtility::count(const char* op, const std::string& name,
                              HRESULT (ICatAdm::*get)(LONG*)) {
  try {
    VARIANT_BOOL running = VARIANT_FALSE;
    ComCheck(admin()->IsRunning(&running));
    // Tested before the catalog is looked up, so that a stopped indexer can be told from an error,
    // which reads "0" just like an empty catalog.
    if (running == VARIANT_FALSE) return "stopped";
    LONG n = 0;
    _com_ptr_t<ICatAdm> cat = catalog(name);
    ComCheck(((*cat).*get)(&n));
    return std::to_string(n);
  } catch (const _com_error& e) {
    logComError(op, e);
    return "0";
  }
}

std::string CCIUtility::getTotalDocumentCount(const std::string& name) {
  return count("getTotalDocumentCount", name, &ICatAdm::get_TotalDocumentCount);
}

std::string CCIUtility::getDocumentsToFilter(const std::string& name) {
  return count("getDocumentsToFilter", name, &ICatAdm::get_DocumentsToFilter);
}

std::string CCIUtility::getDeferredCount(const std::string& name) {
  return count("getDeferredCount", name, &ICatAdm::get_DelayedFilterCount);
}
