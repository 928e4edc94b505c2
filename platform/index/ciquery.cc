/*
 * Answers catalog queries for the local machine from two sources. CIState and SetCatalogState ask
 * the running indexer through ci::client, while LocateCatalogsW works from the scopes in the
 * registry alone. Each function checks its arguments first, then turns exceptions into HRESULTs,
 * so the helpers above them are free to throw.
 */
#include "platform/index/ciquery.h"

#include "platform/index/client.h"
#include "platform/index/config.h"
#include "platform/win/registry.h"
#include "platform/win/registrykept.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

bool localMachine(const char* machine) {
  return !machine || !*machine || std::strcmp(machine, ".") == 0;
}

// The catalog's state word; every catalog is stopped while the indexer is
// not running.
DWORD catalogState(const std::string& name) {
  // Only CI_E_NOT_RUNNING is handled here. The configuration then tells a catalog that exists, and
  // so counts as stopped, from an unknown name, which is an error. Other errors go on to the
  // caller.
  try {
    const std::string state = ci::client::catalogState(name);
    if (state == "running") return CICAT_WRITABLE;
    if (state == "paused") return CICAT_READONLY;
    return CICAT_STOPPED;
  } catch (const ci::Error& e) {
    if (e.hr() != ci::CI_E_NOT_RUNNING) throw;
  }
  if (!ci::config::findCatalog(name))
    throw ci::Error(ci::CI_E_CATALOG_NOT_FOUND, "No catalog named \"" + name + "\"");
  return CICAT_STOPPED;
}

// A copy of one catalog's name and scopes, so that LocateCatalogsW can test paths without reading
// the registry.
struct CatalogScopes {
  std::string name;
  std::vector<ci::config::ScopeInfo> scopes;
};

// Every catalog with its scopes as the registry holds them now. The filter
// hosts ask for every document, so what was read is kept while the
// registry's change count stays the same; any change, by any process,
// moves it and has them read again.
std::shared_ptr<const std::vector<CatalogScopes>> catalogScopes() {
  // Shared by all calls in the process. Callers get a shared_ptr to a const list, so one still
  // walking an old list keeps it alive when a newer one takes its place.
  static RegistryKept<std::shared_ptr<const std::vector<CatalogScopes>>> kept(HKEY_LOCAL_MACHINE);
  return kept.get("", [] {
    // Every catalog and scope from one view of the registry.
    RegistryReadScope together;
    auto fresh = std::make_shared<std::vector<CatalogScopes>>();
    for (const ci::config::CatalogInfo& c : ci::config::catalogs())
      fresh->push_back({c.name, ci::config::scopes(c)});  // none for one removed meanwhile
    return std::shared_ptr<const std::vector<CatalogScopes>>(std::move(fresh));
  });
}

}  // namespace

HRESULT CIState(const char* catalog, const char* machine, CI_STATE* state) {
  // The record must reach through eState: 28 bytes of fields before it plus its own 4, so a
  // cbStruct below 32 is refused.
  if (!catalog || !state || state->cbStruct < offsetof(CI_STATE, eState) + sizeof(DWORD))
    return E_INVALIDARG;
  if (!localMachine(machine)) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  try {
    const ci::client::CatalogStatus s = ci::client::catalogStatus(catalog);
    // Zeroed first, so fields not set below are reported as 0.
    CI_STATE full{};
    full.cPersistentIndex = 1;
    full.cDocuments = s.toFilter;
    if (s.scanning || s.pendingScans) full.eState |= CI_STATE_SCANNING;
    if (s.merging) full.eState |= CI_STATE_MASTER_MERGE;
    if (s.userActive) full.eState |= CI_STATE_USER_ACTIVE;
    if (s.state == "paused") full.eState |= CI_STATE_READ_ONLY;
    full.cFilteredDocuments = s.filteredSinceStart;
    full.cTotalDocuments = s.total;
    full.cPendingScans = s.pendingScans;
    // Bytes to whole megabytes, rounded down: a database of 1.5 MB gives 1, one under 1 MB gives
    // 0. The cap keeps the value within a DWORD.
    full.dwIndexSize = DWORD(std::min<uint64_t>(s.indexSize >> 20, 0xFFFFFFFFu));
    full.cSecQDocuments = s.delayed;
    // Supports callers with a shorter record: a cbStruct of 40 receives the fields up to
    // cTotalDocuments and cbStruct stays 40, while 100 receives 60 bytes and cbStruct becomes 60.
    const size_t n = std::min<size_t>(state->cbStruct, sizeof full);
    full.cbStruct = DWORD(n);
    std::memcpy(state, &full, n);
    return S_OK;
  } catch (const ci::Error& e) {
    return e.hr();
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT SetCatalogState(const char* catalog, const char* machine, DWORD newState,
                        DWORD* oldState) {
  if (!catalog) return E_INVALIDARG;
  if (!localMachine(machine)) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  if (newState != CICAT_GET_STATE && newState != CICAT_STOPPED && newState != CICAT_READONLY &&
      newState != CICAT_WRITABLE)
    return E_INVALIDARG;
  try {
    // Asked for every request, so an unknown catalog fails even with CICAT_GET_STATE. The old
    // state is stored before the change and stays there if the change then fails.
    const DWORD current = catalogState(catalog);
    if (oldState) *oldState = current;
    switch (newState) {
      case CICAT_STOPPED:
        if (current != CICAT_STOPPED) ci::client::stopCatalog(catalog);
        break;
      case CICAT_READONLY:
        ci::client::pauseCatalog(catalog);
        break;
      case CICAT_WRITABLE:
        // A stopped catalog is started and a paused one continued. One that is already running is
        // left alone.
        if (current == CICAT_STOPPED) ci::client::startCatalog(catalog);
        else if (current == CICAT_READONLY) ci::client::continueCatalog(catalog);
        break;
      default:
        break;
    }
    return S_OK;
  } catch (const ci::Error& e) {
    return e.hr();
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT LocateCatalogsW(const char* scope, ULONG bookmark, char* machine, ULONG* machineLength,
                        char* catalog, ULONG* catalogLength) {
  if (!scope || !machineLength || !catalogLength) return E_INVALIDARG;
  try {
    const std::string path = ci::config::normalizeScopePath(scope);
    // Holding the pointer keeps the list alive for the whole loop, even if another thread has it
    // read again.
    const std::shared_ptr<const std::vector<CatalogScopes>> all = catalogScopes();
    ULONG seen = 0;
    for (const CatalogScopes& c : *all) {
      // seen counts only catalogs that hold the path, as the right side runs only for those. With
      // bookmark 1 the first match compares 0 and is passed over, the second compares 1 and is
      // returned.
      if (!ci::config::inScope(c.scopes, path) || seen++ != bookmark) continue;
      const ULONG machineNeeded = 2;
      const ULONG catalogNeeded = ULONG(c.name.size() + 1);
      // Both sizes are checked before either buffer is written, so a failed call leaves no half
      // result. A null buffer counts as too small, which lets a caller ask for the sizes: for a
      // catalog named "Web" they are 2 and 4, and on success the lengths are 1 and 3.
      if (!machine || !catalog || *machineLength < machineNeeded || *catalogLength < catalogNeeded) {
        *machineLength = machineNeeded;
        *catalogLength = catalogNeeded;
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
      }
      std::memcpy(machine, ".", 2);
      std::memcpy(catalog, c.name.c_str(), catalogNeeded);
      *machineLength = machineNeeded - 1;
      *catalogLength = catalogNeeded - 1;
      return S_OK;
    }
    return S_FALSE;
  } catch (const ci::Error& e) {
    return e.hr();
  } catch (...) {
    return E_FAIL;
  }
}
