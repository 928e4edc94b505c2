// The document monitor's housekeeping: forced merges, rescans of stalled
// catalogs and the removal of records whose files the index dropped.
#include "catalog/catalogaccessor.h"
#include "indexsvc/qorLumoraSvc/documentmonitor.h"
#include "indexsvc/qorLumoraSvc/indexeraccessor.h"
#include "indexsvc/qorLumoraSvc/service.h"
#include "platform/db/ado.h"
#include "platform/index/client.h"
#include "runtime/adostore.h"

#include <filesystem>
#include <set>
#include <unordered_set>

using qorlumorasvc::describe;

namespace {

std::string housekeepingSetting(const char* attribute, const char* fallback) {
  return _bstr_t(qorlumorasvc::systemSettings()->getXPath(
                     std::string("/*/CIS/housekeeping/@") + attribute, _variant_t(fallback)))
      .str();
}

// The fallback is given as text like the stored attribute, so both take the same conversion to a
// number.
LONG numberSetting(const char* attribute, const char* fallback) {
  return int32_t(qorlumorasvc::systemSettings()->getXPath(
      std::string("/*/CIS/housekeeping/@") + attribute, _variant_t(fallback)));
}

IIndexerAccessorPtr indexerAccessor() {
  IIndexerAccessorPtr accessor;
  HRESULT hr = accessor.CreateInstance(CLSID_IndexerAccessor, nullptr, CLSCTX_ALL);
  if (FAILED(hr)) ComThrow(hr);
  return accessor;
}

// The kind of a catalog-type text, as the rescan pass maps it; 0 for others.
tagCatalogType kindOf(const std::string& type) {
  if (type == "local") return CATTYPE_LOCAL;
  if (type == "net") return CATTYPE_NET;
  if (type == "email") return CATTYPE_EMAIL;
  if (type == "pim") return CATTYPE_PIM;
  if (type == "feeds") return CATTYPE_FEEDS;
  return CATTYPE_ALL;
}

// The index holds every file of the catalog: it runs and has nothing left
// to scan, filter or write.
bool settled(const std::string& catalog) {
  // A catalog whose status cannot be read counts as unsettled, which keeps its records from being
  // deleted in syncDeletions.
  try {
    const ci::client::CatalogStatus s = ci::client::catalogStatus(catalog);
    return s.state == "running" && s.toFilter == 0 && s.pendingScans == 0 &&
           s.pendingChanges == 0 && !s.scanning;
  } catch (const std::exception&) {
    return false;
  }
}

// Catalog-type text -> catalog name of the active catalogs that are settled.
std::map<std::string, std::string> settledCatalogs() {
  std::map<std::string, std::string> out;
  CActiveCatalogEnumerator catalogs;
  CCatalogAccessor accessor;
  // The enumerator has no end value: next throws CEOFException after the last catalog, and that is
  // the normal way out of the loop.
  try {
    for (;;) {
      catalogs.next(accessor);
      const std::string name = accessor.getCatalogName();
      if (settled(name)) out[accessor.getCatalogType()] = name;
    }
  } catch (const CCatalogEnumerator::CEOFException&) {
  }
  return out;
}

// The paths of every document of `catalogs`; `marked` counts those that the
// system's filter marked with a content type. A document the index holds
// without that mark (filtered before the catalog kept the property, or by
// another filter) is still a live file: its record must not be taken for
// one whose file is gone.
std::unordered_set<std::string> indexedPaths(const std::vector<std::string>& catalogs,
                                             size_t& marked) {
  std::unordered_set<std::string> paths;
  marked = 0;
  // With no catalog the FROM clause below would have nothing between its parentheses.
  if (catalogs.empty()) return paths;
  ADODB::_ConnectionPtr connection;
  ComCheck(connection.CreateInstance());
  connection->Open("provider=msidxs;", "", "", ADODB::adConnectUnspecified);
  // Gives the property a column name for this connection, so it has to precede the query that
  // selects LUMORA_CONTENT_TYPE.
  connection->Execute(
      "SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 3 AS LUMORA_CONTENT_TYPE",
      nullptr, ADODB::adCmdUnspecified);
  std::string sql = "SELECT PATH, LUMORA_CONTENT_TYPE FROM (";
  for (size_t i = 0; i < catalogs.size(); ++i) {
    if (catalogs[i].find('"') != std::string::npos)
      _com_issue_errorex(E_INVALIDARG, "A catalog name holds a double quote: " + catalogs[i]);
    if (i) sql += " UNION ALL";
    // For catalogs A and B the clause becomes ( TABLE "A"..SCOPE() UNION ALL TABLE "B"..SCOPE()).
    // The names stand inside double quotes, which is why one holding a quote is refused above.
    sql += " TABLE \"" + catalogs[i] + "\"..SCOPE()";
  }
  sql += ")";
  ADODB::_RecordsetPtr rows;
  ComCheck(rows.CreateInstance());
  rows->Open(sql, connection, ADODB::adOpenStatic, ADODB::adLockOptimistic, ADODB::adCmdText);
  for (; !rows->EndOfFile; rows->MoveNext()) {
    // Every row counts as a live file, marked or not; the content type only feeds the number that
    // is logged.
    paths.insert(_bstr_t(_variant_t(rows->Fields->GetItem("PATH")->Value)).str());
    const _variant_t kind = rows->Fields->GetItem("LUMORA_CONTENT_TYPE")->Value;
    if (kind.vt != VT_NULL && kind.vt != VT_EMPTY) ++marked;
  }
  return paths;
}

// Deletes `file` only when it lies inside `folder` (both resolved, so that
// neither a name nor a link leads elsewhere).
void deleteInside(const std::string& file, const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  const fs::path base = fs::weakly_canonical(folder, ignored);
  const fs::path target = fs::weakly_canonical(file, ignored);
  // A path that cannot be resolved comes back empty, and then nothing is deleted.
  if (base.empty() || target.empty()) return;
  // Compares whole path components, not characters. With the folder /d/thumbnails/local, the file
  // /d/thumbnails/local/a.jpg uses up the base and has a.jpg left, so it is removed;
  // /d/thumbnails/local2/a.jpg differs at local2 and stays. The folder itself has nothing left
  // over and stays too.
  const auto [end, rest] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  if (end != base.end() || rest == target.end()) return;
  fs::remove(target, ignored);
}

}  // namespace

// Runs merge, rescan and sync in that order, each behind its own setting. A _com_error from the
// merge or the rescan skips the steps after it until the next cycle.
void CDocumentMonitor::housekeeping() {
  logger_.write("housekeeping cycle begins...\n");
  try {
    if (housekeepingSetting("merge", "true") == "true") {
      const LONG count = numberSetting("merge-count", "100");
      // The count must exceed the setting: with the default of 100, the 100th document does not
      // trigger a merge but the 101st does.
      if (processedCount_ > count) {
        logger_.write("Indexer forced merge begins...processed count: " +
                      std::to_string(processedCount_) + "\n");
        ComCheck(indexerAccessor()->forceMerge(CATTYPE_ALL));
        // Reset only after the merge succeeded. A failed one throws before this line and keeps the
        // count, so the next cycle tries again.
        processedCount_ = 0;
        logger_.write("Indexer forced merge complete\n");
      }
    }
    if (housekeepingSetting("rescan", "true") == "true") rescanCatalogs();
    if (housekeepingSetting("sync", "true") == "true") syncDeletions();
    logger_.write("...housekeeping cycle ends.\n");
  } catch (const _com_error& e) {
    logger_.write("housekeeping cycle exception. hr=" + describe(e) + "\n");
  }
}

// Collects the kinds first and rescans afterwards, so that several active catalogs of one kind
// cause one rescan. The rescan is a full one, unlike that of rescanCatalog, because a new store
// lacks the records of unchanged files too. A failed call is thrown to the caller.
void CDocumentMonitor::refillStore() {
  std::set<tagCatalogType> kinds;
  CActiveCatalogEnumerator catalogs;
  CCatalogAccessor accessor;
  try {
    for (;;) {
      catalogs.next(accessor);
      const tagCatalogType kind = kindOf(accessor.getCatalogType());
      if (kind != CATTYPE_ALL) kinds.insert(kind);
    }
  } catch (const CCatalogEnumerator::CEOFException&) {
  }
  IIndexerAccessorPtr indexer = indexerAccessor();
  for (tagCatalogType kind : kinds) {
    ComCheck(indexer->rescanCatalogs(kind, VARIANT_TRUE));
    logger_.write("A full rescan of catalog kind " + std::to_string(int(kind)) +
                  " fills the new document store again.\n");
  }
}

void CDocumentMonitor::rescanCatalogs() {
  const bool force = housekeepingSetting("rescan-force", "true") == "true";
  const LONG cycles = numberSetting("rescan-cycles", "3");
  ++rescanCycles_;
  // With the default of 3, the first two calls only count and the third visits the catalogs.
  if (rescanCycles_ < cycles) return;
  CActiveCatalogEnumerator catalogs;
  CCatalogAccessor accessor;
  try {
    for (;;) {
      catalogs.next(accessor);
      const tagCatalogType kind = kindOf(accessor.getCatalogType());
      if (kind == CATTYPE_ALL) continue;
      rescanCatalog(accessor.getCatalogName(), kind, force);
    }
  } catch (const CCatalogEnumerator::CEOFException&) {
    // Reached only when every catalog was visited. If one throws a COM error, the counter stays at
    // or above the limit and the next cycle visits them again without waiting.
    rescanCycles_ = 0;
  }
}

// Rescans a running catalog when forced, or when it looks stalled: documents are waiting and both
// counts equal those of the last visit. With 500 in total and 20 waiting at both visits it is
// rescanned; if the 20 fell to 12 it is making progress and is left alone.
void CDocumentMonitor::rescanCatalog(const std::string& name, tagCatalogType kind, bool force) {
  IIndexerAccessorPtr accessor = indexerAccessor();
  LONG running = 0;
  ComCheck(accessor->isCatalogRunning(kind, &running));
  // Returns before the counts are asked, since a stopped indexer has no numeric count and the
  // failed call would end the pass over the other catalogs.
  if (!running) return;
  ULONG total = 0, toIndex = 0;
  ComCheck(accessor->getCatalogTotalCount(name, ".", &total));
  ComCheck(accessor->getCatalogToIndexCount(name, ".", &toIndex));
  bool rescan = force;
  if (force || (total != 0 && toIndex != 0)) {
    auto seen = catalogCounts_.find(name);
    if (seen != catalogCounts_.end() && total > 0 && total == seen->second.first && toIndex > 0 &&
        toIndex == seen->second.second) {
      rescan = true;
      // rescanCycles_ still holds the number of cycles here, because rescanCatalogs resets it only
      // after the last catalog.
      logger_.write("rescanCatalog: Catalog " + name + " toIndex has not changed in " +
                    std::to_string(rescanCycles_) + " cycles. toIndex = " +
                    std::to_string(toIndex) + "\n");
    }
  }
  if (rescan) {
    logger_.write("rescanCatalog: Rescan begins for catalog: " + name + " force flag is " +
                  (force ? "true" : "false") + ". Will now rescan.\n");
    // Errors stop here so that the new counts are still stored and the remaining catalogs still
    // get their turn.
    try {
      ComCheck(accessor->rescanCatalogs(kind, VARIANT_FALSE));
    } catch (const _com_error& e) {
      logger_.write("rescanCatalog: COM error during rescan: " + describe(e) + "\n");
    } catch (...) {
      logger_.write("rescanCatalog: Unspecified error during rescan\n");
    }
    logger_.write("rescanCatalog: Rescan complete for catalog " + name + "\n");
  }
  // Stored whether or not a rescan ran; these are the numbers the next visit compares with.
  catalogCounts_[name] = {total, toIndex};
}

// Deletes the records whose path the index no longer lists, with their thumbnails and shadow
// pages. The listing is believed only for catalog types that were settled both before and after it
// was taken.
void CDocumentMonitor::syncDeletions() {
  // A run that finds another in progress gives up at once instead of queueing behind it.
  std::unique_lock<std::mutex> running(syncLock_, std::try_to_lock);
  if (!running.owns_lock()) return;
  try {
    logger_.write("Synchronization of missing indexer keys begins ...\n");
    std::shared_ptr<CStore> store = getDocumentStore();
    // The records first: a record exists only once its file was handed to
    // the filter, so a catalog that is settled after this has it listed.
    const std::vector<std::string> keys = store->getKeys();
    const std::map<std::string, std::string> before = settledCatalogs();
    std::vector<std::string> names;
    for (const auto& [type, name] : before) names.push_back(name);
    size_t marked = 0;
    const std::unordered_set<std::string> indexed = indexedPaths(names, marked);
    logger_.write("Indexer queried. Listed: " + std::to_string(indexed.size()) + " keys, " +
                  std::to_string(marked) + " with a content type.\n");
    // A catalog that began new work meanwhile (a rescan, a re-index) may
    // have listed too little: its records wait for the next run.
    std::set<std::string> types;
    // The name is compared as well as the type: if another catalog now serves the type, the
    // listing came from the old one and says nothing about the new one's files.
    for (const auto& [type, name] : settledCatalogs()) {
      auto was = before.find(type);
      if (was != before.end() && was->second == name) types.insert(type);
    }

    std::vector<std::string> missing;
    // Keys and indexed paths are matched as exact strings.
    for (const std::string& key : keys)
      if (!indexed.count(key)) missing.push_back(key);
    logger_.write("Join of index keys with Documents complete. Missing keys: " +
                  std::to_string(missing.size()) + "\n");

    size_t deleted = 0;
    const std::string thumbnails = getApplicationDataPath() + "/thumbnails";
    for (const std::string& key : missing) {
      // Each record has its own handler, so one that fails is logged and the others are still
      // processed.
      try {
        CLumoraDocument record = store->getDocument(key);
        const std::string type = record.getProperty("catalog-type");
        if (!types.count(type) || !CCatalogAccessor::findCatalogType(type)) continue;
        const std::string thumbnail = record.getThumbnailPath();
        logger_.write("Deleting thumbnail: " + thumbnail + "\n");
        // The path comes from the record, so deletion is confined to the thumbnail folder of the
        // record's own type.
        deleteInside(thumbnail, thumbnails + "/" + type);
        if (record.getProperty("content-type") == "application/x-tidewells-webpage") {
          const std::string page = record.getPagePath();
          logger_.write("Deleting URL shadow content: " + page + "\n");
          deleteInside(page, getApplicationDataPath() + "/favorites");
        }
        // The record goes last because it holds the paths of the files. If something above throws,
        // it remains and a later run can find them again.
        store->removeDocument(key);
        ++deleted;
      } catch (const CLumoraDocumentNotFoundException&) {
        // Removed meanwhile by someone else.
      } catch (...) {
        logger_.write("syncDeletions: Problem deleting thumbnail and/or URL shadow content.\n");
      }
    }
    // Compacting is worth it only after deletions, and only a CADOStore offers it here; for
    // another store the cast gives null.
    if (deleted)
      if (auto* database = dynamic_cast<CADOStore*>(store.get())) database->compact(10);
    logger_.write("Missing Keys deleted.\n");
    logger_.write("...Synchronization of missing indexer keys ends.\n");
  } catch (const _com_error& e) {
    logger_.write("syncDeletions: _com_error " + describe(e) + "\n");
  } catch (const CLumoraException& e) {
    logger_.write("syncDeletions: " + e.getMessage() + "\n");
  }
}
