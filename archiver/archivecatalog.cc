/*
 * Drives the content index's archive catalog through a CCIUtility object that is made on first use
 * and then kept. The index calls pass the catalog name, which is read from the settings and held
 * once it is not empty. Counts come back as text and go through one strict parser that raises an
 * error for anything but a whole number. The free functions prepare the catalog: they write its
 * settings entry if there is none, create it, restart the indexer and start it.
 */
#include "archiver/archivecatalog.h"

#include "catalog/catalogaccessor.h"
#include "catalog/ciutility.h"
#include "indexsvc/qorlumorasvc.h"
#include "runtime/files.h"

#include <cerrno>
#include <cstdlib>

namespace {

// A count the index gave as text; "stopped" or anything else that is not
// a number fails the reading.
LONG number(const std::string& text) {
  // strtol stops at the first character it cannot use, so "12" leaves end on the terminator while
  // "12 files" leaves it on the blank and raises the error. Empty text needs its own test, since
  // end is on the terminator there too.
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end || errno) _com_issue_errorex(E_FAIL, "Not a count: " + text);
  return LONG(value);
}

std::string systemSetting(const std::string& xpath, const std::string& fallback) {
  IqorPropertiesPtr properties;
  ComCheck(properties.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL));
  VARIANT value;
  // strtol sets errno on overflow but does not clear it, so an old value would fail a good count.
  ComCheck(properties->getXPath(xpath, _variant_t(fallback), &value));
  _variant_t held(value);
  if (held.vt == VT_EMPTY || held.vt == VT_NULL) return fallback;
  const std::string text = _bstr_t(held).str();
  return text.empty() ? fallback : text;
}

}  // namespace

CArchiveCatalog::CArchiveCatalog() = default;
CArchiveCatalog::~CArchiveCatalog() = default;

CCIUtility& CArchiveCatalog::utility() {
  if (!utility_) utility_ = std::make_unique<CCIUtility>();
  return *utility_;
}

// An empty name is not kept: the next call asks the settings again.
const std::string& CArchiveCatalog::name() {
  if (name_.empty()) name_ = CCatalogAccessor("archive").getCatalogName();
  return name_;
}

LONG CArchiveCatalog::toIndex() { return number(utility().getDocumentsToFilter(name())); }
LONG CArchiveCatalog::deferred() { return number(utility().getDeferredCount(name())); }
LONG CArchiveCatalog::total() { return number(utility().getTotalDocumentCount(name())); }

bool CArchiveCatalog::isRunning() { return utility().isCatalogRunning(name()); }

void CArchiveCatalog::start(int seconds) { utility().startCatalog(name(), seconds); }

void CArchiveCatalog::addScope(const std::string& path) {
  utility().addScope(name(), CCatalogScope(path, false));
}

// Paths are compared as plain text, so "/mnt/a" does not match "/mnt/a/".
bool CArchiveCatalog::hasScope(const std::string& path) {
  for (const CCatalogScope& scope : utility().getScopes(name()))
    if (scope.path == path) return true;
  return false;
}

void CArchiveCatalog::removeScope(const std::string& path) {
  utility().removeScope(name(), CCatalogScope(path, false));
}

void CArchiveCatalog::forceMasterMerge() { utility().forceMerge(name()); }

void CArchiveCatalog::rescanIncremental(const std::string&) { utility().rescanCatalog(name(), false); }

void CArchiveCatalog::syncDeletions() {
  ILumoraStorageAccessorPtr accessor;
  ComCheck(accessor.CreateInstance(CLSID_LumoraStorageAccessor, nullptr, CLSCTX_ALL));
  ComCheck(accessor->syncDeletions());
}

void ensureArchiveCatalogEntry(std::string* name, std::string* location) {
  CCatalogAccessor accessor("archive");
  if (accessor.getCatalogEntry("archive").empty()) {
    const std::string repository =
        systemSetting("/*/repository/system/@location", getCommonApplicationDataFolder(true));
    CCatalogAccessor::setCatalogEntry("archive", kArchiveCatalogName,
                                      makePath(makePath(repository, "catalogs", ""), kArchiveCatalogName, ""),
                                      false, false, false);
  }
  // A second accessor is made so that the results are read after the entry may have been written.
  CCatalogAccessor entry("archive");
  if (name) *name = entry.getCatalogName();
  if (location) *location = entry.getCatalogLocation();
}

// A COM error counts as "no catalog"; the caller cannot tell the two apart.
bool archiveCatalogExists() {
  try {
    return CCatalogAccessor("archive").exists();
  } catch (const _com_error&) {
    return false;
  }
}

void createArchiveCatalog(const std::function<void()>& advance) {
  std::string name, location;
  try {
    ensureArchiveCatalogEntry(&name, &location);
    CCatalogAccessor("archive").createCatalog(location);
  } catch (const _com_error&) {
    // The catalog library has logged it; the program goes on.
  }
  advance();
  CCIUtility utility;
  utility.stopCI(10);
  utility.startCI(100);
  advance();
  // The name is empty when the settings step failed before filling it. When only createCatalog
  // failed, the name is set and the start is still tried.
  if (!name.empty()) utility.startCatalog(name, 20);
  advance();
}
