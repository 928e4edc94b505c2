// The catalog functions of the Indexing Service's query library: CIState,
// SetCatalogState and LocateCatalogsW, with the structure and flags their
// callers test. Texts are UTF-8 and lengths count bytes (the wide strings
// of the Windows functions). Only the local machine is served: `machine`
// is ".", empty or null; any other name gives
// HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED). None of them starts the indexer;
// none throws.
#pragma once

#include "platform/win/types.h"

#include <cstddef>

// The state of a catalog, as CIState fills it. The caller sets cbStruct to
// the size it has (the whole record is 60 bytes); at most that much is
// written, and cbStruct is set to what was written.
struct CI_STATE {
  DWORD cbStruct;
  DWORD cWordList;          // always 0 (no word lists here)
  DWORD cPersistentIndex;   // 1: the catalog's one full-text index
  DWORD cQueries;           // always 0 (queries run in the querying process)
  DWORD cDocuments;         // documents to filter
  DWORD cFreshTest;         // always 0
  DWORD dwMergeProgress;    // always 0 (a merge is one SQLite step)
  DWORD eState;             // CI_STATE_* bits
  DWORD cFilteredDocuments; // documents filtered since the catalog started
  DWORD cTotalDocuments;
  DWORD cPendingScans;
  DWORD dwIndexSize;        // megabytes of the catalog's database
  DWORD cUniqueKeys;        // always 0
  DWORD cSecQDocuments;     // documents whose filtering is delayed
  DWORD dwPropCacheSize;    // always 0 (the property cache is in the database)
};
static_assert(sizeof(CI_STATE) == 60);

// Bits of CI_STATE::eState. Those this index never reports are kept for
// callers that name them.
constexpr DWORD CI_STATE_SHADOW_MERGE = 0x0001;
constexpr DWORD CI_STATE_MASTER_MERGE = 0x0002;
constexpr DWORD CI_STATE_CONTENT_SCAN_REQUIRED = 0x0004;
constexpr DWORD CI_STATE_ANNEALING_MERGE = 0x0008;
constexpr DWORD CI_STATE_SCANNING = 0x0010;
constexpr DWORD CI_STATE_RECOVERING = 0x0020;
constexpr DWORD CI_STATE_INDEX_MIGRATION_MERGE = 0x0040;
constexpr DWORD CI_STATE_LOW_MEMORY = 0x0080;
constexpr DWORD CI_STATE_HIGH_IO = 0x0100;
constexpr DWORD CI_STATE_MASTER_MERGE_PAUSED = 0x0200;
constexpr DWORD CI_STATE_READ_ONLY = 0x0400;
constexpr DWORD CI_STATE_BATTERY_POWER = 0x0800;
constexpr DWORD CI_STATE_USER_ACTIVE = 0x1000;
constexpr DWORD CI_STATE_STARTING = 0x2000;
constexpr DWORD CI_STATE_READING_USNS = 0x4000;

// Catalog states of SetCatalogState.
constexpr DWORD CICAT_STOPPED = 0x01;   // not indexing, no queries
constexpr DWORD CICAT_READONLY = 0x02;  // paused: answers queries, filters nothing
constexpr DWORD CICAT_WRITABLE = 0x04;  // running
constexpr DWORD CICAT_NO_QUERY = 0x08;  // never reported: a started catalog answers queries
constexpr DWORD CICAT_GET_STATE = 0x10; // ask only

// The state of `catalog` (its name matched without case). S_OK with the
// record filled; CI_E_NOT_RUNNING while the indexer is not running;
// CI_E_CATALOG_NOT_FOUND for an unknown catalog; E_INVALIDARG when state is
// null or its cbStruct does not reach eState. eState: CI_STATE_SCANNING
// while files are being listed or scans wait, CI_STATE_MASTER_MERGE during
// a merge, CI_STATE_USER_ACTIVE while indexing gives way to the user;
// CI_STATE_READ_ONLY for a paused catalog.
HRESULT CIState(const char* catalog, const char* machine, CI_STATE* state);

// With CICAT_GET_STATE, *oldState = the catalog's state: CICAT_STOPPED,
// CICAT_READONLY (paused) or CICAT_WRITABLE (running); every catalog is
// stopped while the indexer is not running. Otherwise *oldState receives
// that state first, then the catalog is changed: CICAT_STOPPED stops it,
// CICAT_READONLY pauses it, CICAT_WRITABLE starts or continues it (these
// need the running indexer: CI_E_NOT_RUNNING); any other value is
// E_INVALIDARG. CI_E_CATALOG_NOT_FOUND for an unknown catalog. oldState
// may be null.
HRESULT SetCatalogState(const char* catalog, const char* machine, DWORD newState,
                        DWORD* oldState);

// The catalogs whose scopes hold `scope` (a folder or file; the deepest
// scope that holds it decides, so an excluded folder is in no catalog), in
// the catalogs' enumeration order; `bookmark` 0, 1, 2, ... walks them.
// S_OK with machine = "." and catalog = the catalog's name as created;
// S_FALSE past the last one. *machineLength and *catalogLength give the
// buffers' sizes in bytes and receive the lengths written (without the
// terminating NUL); when a buffer is too small they receive the sizes
// needed (with the NUL), nothing is written and the result is
// HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER). Needs no running indexer.
HRESULT LocateCatalogsW(const char* scope, ULONG bookmark, char* machine, ULONG* machineLength,
                        char* catalog, ULONG* catalogLength);
