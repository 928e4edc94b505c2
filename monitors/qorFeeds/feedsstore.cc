#include "monitors/qorFeeds/feedsstore.h"

#include "monitors/qorFeeds/feedsmanager.h"
#include "monitors/roadsupport.h"
#include "runtime/exceptions.h"
#include "runtime/files.h"
#include "runtime/utf16.h"
#include "settings/qorproperties.h"

#include <algorithm>
#include <sstream>

using namespace ADODB;


// ---------------------------------------------------------------- CFeedsStore

CFeedsStore::CFeedsStore() : logger("FST", true, true) {}

CFeedsStore::~CFeedsStore() = default;

HRESULT CFeedsStore::insert(BSTR itemKey, DATE itemDate, BSTR itemVersion, BSTR itemXML) {
  return storeGuarded(logger, "FeedsStore", "CFeedsStore::insert",
                 [&] { insertItem(itemKey, itemDate, itemVersion, itemXML); });
}

HRESULT CFeedsStore::open() {
  return storeGuarded(logger, "FeedsStore", "CFeedsStore::open", [&] { openItems(); });
}

void CFeedsStore::getNewItemKeys(std::vector<std::string>& keys, LONG maxCount) {
  std::vector<bool> unstored;
  getNewItemKeys(keys, unstored, maxCount);
}

CFeedsStore::CItemFields CFeedsStore::getItemFields(const std::string& key) {
  return {getItemDate(key), getItemVersion(key), getItemXML(key)};
}

std::vector<std::optional<CFeedsStore::CItemFields>> CFeedsStore::getItemFields(
    const std::vector<std::string>& keys) {
  std::vector<std::optional<CItemFields>> fields;
  fields.reserve(keys.size());
  for (const std::string& key : keys) {
    try {
      fields.emplace_back(getItemFields(key));
    } catch (const CLumoraDocumentNotFoundException&) {
      fields.emplace_back();
    }
  }
  return fields;
}

std::string CFeedsStore::userFolder() {
  IPropertiesPtr user;
  ComCheck(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
  BSTR feeds;
  ComCheck(user->getUserFeedsPath(&feeds));
  return feeds;
}

std::string CFeedsStore::stubOf(const std::string& feedsFolder, const CLumoraDocument& document) {
  // The document in hand carries the local id that key2stub would read
  // again from the store.
  return localIdStubPath(feedsFolder, document.getProperty("local-id"), "qzitem");
}

void CFeedsStore::forEachDocument(
    const std::function<void(const std::string& key, const CLumoraDocument& document)>& visit) {
  std::vector<std::string> all;
  getKeys(all);
  for (const std::string& key : all) {
    try {
      visit(key, getDocument(key));
    } catch (const _com_error& e) {
      logger.write(e, __FILE__, __LINE__);
    }
  }
}

void CFeedsStore::getDisabledKeys(const std::set<std::string>& enabledFeedUrls,
                                  std::vector<std::string>& keys) {
  keys.clear();
  const std::string folder = CFeedsManager::getFeedsFolder();
  forEachDocument([&](const std::string& key, const CLumoraDocument& document) {
    if (enabledFeedUrls.count(document.getProperty("feed-url"))) return;
    if (CFeedsManager::isPreserved(stubOf(folder, document))) return;
    keys.push_back(key);
  });
}

void CFeedsStore::getExpiredKeys(const std::map<std::string, DATE>& cutoffByFeedUrl,
                                 std::vector<std::string>& keys) {
  keys.clear();
  // No feed expires: no document can.
  if (cutoffByFeedUrl.empty()) return;
  const std::string folder = CFeedsManager::getFeedsFolder();
  forEachDocument([&](const std::string& key, const CLumoraDocument& document) {
    const std::string birth = document.getProperty("item-birthdate");
    if (birth.empty() || document.getProperty("item-expired") == "true") return;
    const auto cutoff = cutoffByFeedUrl.find(document.getProperty("feed-url"));
    if (cutoff == cutoffByFeedUrl.end()) return;
    if (CFeedsManager::isPreserved(stubOf(folder, document))) return;
    _variant_t date(birth);
    date.ChangeType(VT_DATE);
    if (date.date < cutoff->second) keys.push_back(key);
  });
}

// ---------------------------------------------------------------- CBasicFeedsStore

HRESULT CBasicFeedsStore::FinalConstruct() { return finalConstruct(); }

void CBasicFeedsStore::FinalRelease() { finalRelease(); }

void CBasicFeedsStore::start() { startStore("xml", "CBasicFeedsStore"); }

void CBasicFeedsStore::stop() { stopStore("CBasicFeedsStore"); }

void CBasicFeedsStore::endCycle() { flush(); }

CBasicFeedsStore::CItem CBasicFeedsStore::findItem(const std::string& key) {
  std::lock_guard<std::mutex> hold(itemsLock_);
  const auto found = items_.find(key);
  if (found == items_.end()) throw CLumoraDocumentNotFoundException(key);
  return found->second;
}

LONG CBasicFeedsStore::getItemCount() {
  std::lock_guard<std::mutex> hold(itemsLock_);
  return LONG(items_.size());
}

DATE CBasicFeedsStore::getItemDate(const std::string& key) { return findItem(key).date; }

std::string CBasicFeedsStore::getItemVersion(const std::string& key) {
  return findItem(key).version;
}

_bstr_t CBasicFeedsStore::getItemXML(const std::string& key) { return findItem(key).xml; }

CFeedsStore::CItemFields CBasicFeedsStore::getItemFields(const std::string& key) {
  CItem item = findItem(key);
  return {item.date, std::move(item.version), std::move(item.xml)};
}

LONG CBasicFeedsStore::getNewItemCount() {
  std::lock_guard<std::mutex> hold(itemsLock_);
  return newItemCount_;
}

LONG CBasicFeedsStore::getTotalItemCount() { return getItemCount(); }

void CBasicFeedsStore::getNewItemKeys(std::vector<std::string>& keys, std::vector<bool>& unstored,
                                      LONG maxCount) {
  keys.clear();
  unstored.clear();
  std::vector<std::pair<DATE, std::string>> order;
  std::unordered_map<std::string, std::string> versions;
  {
    std::lock_guard<std::mutex> hold(itemsLock_);
    order.reserve(items_.size());
    for (const auto& [key, item] : items_) {
      order.emplace_back(item.date, key);
      versions.emplace(key, item.version);
    }
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  for (const auto& [date, key] : order) {
    bool isNew = false;
    bool stored = true;
    try {
      isNew = getDocument(key).getProperty("item-version") != versions[key];
    } catch (const CLumoraDocumentNotFoundException&) {
      isNew = true;
      stored = false;
    }
    if (!isNew) continue;
    keys.push_back(key);
    unstored.push_back(!stored);
    if (maxCount > 0 && LONG(keys.size()) >= maxCount) break;
  }
}

void CBasicFeedsStore::insertItem(const std::string& key, DATE date, const std::string& version,
                                  const _bstr_t& xml) {
  std::lock_guard<std::mutex> hold(itemsLock_);
  CItem item;
  item.date = date;
  item.version = version;
  item.xml = xml;
  if (!items_.emplace(key, std::move(item)).second)
    throw CLumoraStorageException("CBasicFeedsStore::insertItem: key '" + key +
                                  "' already exists");
}

void CBasicFeedsStore::openItems() {
  std::lock_guard<std::mutex> hold(itemsLock_);
  items_.clear();
}

void CBasicFeedsStore::putNewItemCount(LONG count) {
  std::lock_guard<std::mutex> hold(itemsLock_);
  newItemCount_ = count;
}

void CBasicFeedsStore::putTotalItemCount(LONG) {}

// ---------------------------------------------------------------- CFeedsJetADOStore

void CFeedsJetADOStore::extendSchema() {
  try {
    execute("ALTER TABLE Documents ADD COLUMN Expired TINYINT");
    execute("ALTER TABLE Documents ADD COLUMN ItemVersion VARCHAR(255)");
    try {
      execute("DROP TABLE ItemCount");
    } catch (const _com_error&) {
      // A new file has none.
    }
    execute("CREATE TABLE ItemCount (NewItems INTEGER,TotalItems INTEGER)");
    _RecordsetPtr counts = openTable("ItemCount");
    counts->AddNew();
    counts->Fields->GetItem("NewItems")->PutValue(_variant_t(int32_t(0)));
    counts->Fields->GetItem("TotalItems")->PutValue(_variant_t(int32_t(0)));
    counts->Update();
  } catch (const _com_error& e) {
    log.write(e, __FILE__, __LINE__);
    throw CLumoraStorageException("CFeedsJetADOStore::extendSchema: _com_error", e.Error());
  }
}

namespace {

void setFeedColumns(CLumoraDocument& document, _RecordsetPtr& recordset) {
  recordset->Fields->GetItem("Expired")
      ->PutValue(_variant_t(int16_t(document.getProperty("item-expired") == "true" ? 1 : 0)));
  recordset->Fields->GetItem("ItemVersion")
      ->PutValue(_variant_t(document.getProperty("item-version")));
}

}  // namespace

void CFeedsJetADOStore::extendInsert(CLumoraDocument& document, _RecordsetPtr& recordset) {
  setFeedColumns(document, recordset);
}

bool CFeedsJetADOStore::insertColumns(const CLumoraDocument& document,
                                      std::vector<std::string>& names,
                                      std::vector<_variant_t>& values) {
  // The values setFeedColumns puts, of the same types.
  names = {"Expired", "ItemVersion"};
  values = {_variant_t(int16_t(document.getProperty("item-expired") == "true" ? 1 : 0)),
            _variant_t(document.getProperty("item-version"))};
  return true;
}

void CFeedsJetADOStore::extendUpdate(CLumoraDocument& document, _RecordsetPtr& recordset) {
  setFeedColumns(document, recordset);
}

bool CFeedsJetADOStore::updateColumns(const CLumoraDocument& document,
                                      std::vector<std::string>& names,
                                      std::vector<_variant_t>& values) {
  return insertColumns(document, names, values);
}

// ---------------------------------------------------------------- CJetFeedsStore

HRESULT CJetFeedsStore::FinalConstruct() { return finalConstruct(); }

void CJetFeedsStore::FinalRelease() { finalRelease(); }

void CJetFeedsStore::start() { startStore("jet", "CJetFeedsStore"); }

void CJetFeedsStore::stop() { stopStore("CJetFeedsStore"); }

bool recordFeedUrl(const std::string& xml, std::string& feedUrl) {
  static const std::string kHead = "<document><properties>";
  static const std::string kTail = "</properties></document>";
  feedUrl.clear();
  if (xml == "<document><properties/></document>") return true;
  if (xml.size() < kHead.size() + kTail.size() || xml.compare(0, kHead.size(), kHead) != 0 ||
      xml.compare(xml.size() - kTail.size(), kTail.size(), kTail) != 0)
    return false;
  const size_t end = xml.size() - kTail.size();
  bool found = false;
  size_t i = kHead.size();
  while (i < end) {
    if (xml.compare(i, 16, "<property name=\"") != 0) return false;
    i += 16;
    const size_t nameEnd = xml.find('"', i);
    if (nameEnd == std::string::npos || nameEnd >= end) return false;
    const std::string name = xml.substr(i, nameEnd - i);
    if (name.find_first_of("&<>") != std::string::npos) return false;
    i = nameEnd + 1;
    if (xml.compare(i, 8, " value=\"") != 0) return false;
    i += 8;
    const size_t valueEnd = xml.find('"', i);
    if (valueEnd == std::string::npos || valueEnd >= end) return false;
    std::string value;
    for (size_t k = i; k < valueEnd; ++k) {
      const char c = xml[k];
      if (c == '<' || c == '>' || c == '\t' || c == '\n' || c == '\r') return false;
      if (c != '&') {
        value += c;
        continue;
      }
      static const std::pair<const char*, char> kReferences[] = {
          {"&amp;", '&'}, {"&lt;", '<'},   {"&gt;", '>'},  {"&quot;", '"'},
          {"&#10;", '\n'}, {"&#13;", '\r'}, {"&#9;", '\t'}};
      bool known = false;
      for (const auto& [reference, decoded] : kReferences) {
        const size_t length = std::char_traits<char>::length(reference);
        if (k + length <= valueEnd && xml.compare(k, length, reference) == 0) {
          value += decoded;
          k += length - 1;
          known = true;
          break;
        }
      }
      if (!known) return false;
    }
    i = valueEnd + 1;
    if (xml.compare(i, 2, "/>") != 0) return false;
    i += 2;
    if (!found && name == "feed-url") {
      feedUrl = value;
      found = true;
    }
  }
  if (!found) feedUrl.clear();
  return i == end;
}

void CJetFeedsStore::getDisabledKeys(const std::set<std::string>& enabledFeedUrls,
                                     std::vector<std::string>& keys) {
  CStoreTrace trace(store, "CJetFeedsStore::getDisabledKeys");
  CADOStore::CSharedLock hold(store);
  keys.clear();
  const std::string folder = CFeedsManager::getFeedsFolder();
  // As forEachDocument, but a record becomes a CLumoraDocument only when its
  // feed is not enabled or its text is not in the usual form: one document
  // per record was most of a cycle that found nothing new.
  _RecordsetPtr rows;
  try {
    rows = store.query("select DocumentKey, LocalId, DocumentXML from Documents order by DocumentKey");
  } catch (const _com_error& e) {
    logger.write(e, __FILE__, __LINE__);
    throw CLumoraStorageException("CJetFeedsStore::getDisabledKeys: _com_error", e.Error());
  }
  while (!rows->EndOfFile) {
    try {
      const std::string key = _bstr_t(rows->Fields->GetItem("DocumentKey")->GetValue()).str();
      const _variant_t xml = rows->Fields->GetItem("DocumentXML")->GetValue();
      if (xml.vt == VT_NULL) throw CLumoraDocumentNotFoundException(key);
      std::string feedUrl;
      if (!recordFeedUrl(_bstr_t(xml).str(), feedUrl))
        feedUrl = CLumoraDocument{_bstr_t(xml)}.getProperty("feed-url");
      if (!enabledFeedUrls.count(feedUrl)) {
        CLumoraDocument document{_bstr_t(xml)};
        document.setProperty("key", key);
        const _variant_t localId = rows->Fields->GetItem("LocalId")->GetValue();
        if (localId.vt != VT_NULL) document.setProperty("local-id", _bstr_t(localId).str());
        if (!CFeedsManager::isPreserved(stubOf(folder, document))) keys.push_back(key);
      }
    } catch (const _com_error& e) {
      logger.write(e, __FILE__, __LINE__);
    }
    rows->MoveNext();
  }
}

void CJetFeedsStore::forEachDocument(
    const std::function<void(const std::string& key, const CLumoraDocument& document)>& visit) {
  _RecordsetPtr rows;
  try {
    // In the order of getKeys. Of the columns that a read of one record
    // copies into it, the passes need the key and the local id.
    rows = store.query("select DocumentKey, LocalId, DocumentXML from Documents order by DocumentKey");
  } catch (const _com_error& e) {
    logger.write(e, __FILE__, __LINE__);
    throw CLumoraStorageException("CJetFeedsStore::forEachDocument: _com_error", e.Error());
  }
  while (!rows->EndOfFile) {
    try {
      const std::string key = _bstr_t(rows->Fields->GetItem("DocumentKey")->GetValue()).str();
      const _variant_t xml = rows->Fields->GetItem("DocumentXML")->GetValue();
      if (xml.vt == VT_NULL) throw CLumoraDocumentNotFoundException(key);
      CLumoraDocument document{_bstr_t(xml)};
      document.setProperty("key", key);
      const _variant_t localId = rows->Fields->GetItem("LocalId")->GetValue();
      if (localId.vt != VT_NULL) document.setProperty("local-id", _bstr_t(localId).str());
      visit(key, document);
    } catch (const _com_error& e) {
      logger.write(e, __FILE__, __LINE__);
    }
    rows->MoveNext();
  }
}

void CJetFeedsStore::getExpiredKeys(const std::map<std::string, DATE>& cutoffByFeedUrl,
                                    std::vector<std::string>& keys) {
  CStoreTrace trace(store, "CJetFeedsStore::getExpiredKeys");
  CADOStore::CSharedLock hold(store);
  CFeedsStore::getExpiredKeys(cutoffByFeedUrl, keys);
}

LONG CJetFeedsStore::getItemCount() { return listing_.rowCount("getItemCount", "Items"); }

DATE CJetFeedsStore::getItemDate(const std::string& key) {
  _variant_t value = listing_.field("getItemDate", "Items", "ItemKey", key, "ItemDate");
  value.ChangeType(VT_DATE);
  return value.date;
}

std::string CJetFeedsStore::getItemVersion(const std::string& key) {
  return std::string(listing_.field("getItemVersion", "Items", "ItemKey", key, "ItemVersion"));
}

_bstr_t CJetFeedsStore::getItemXML(const std::string& key) {
  return _bstr_t(listing_.field("getItemXML", "Items", "ItemKey", key, "ItemXML"));
}

CFeedsStore::CItemFields CJetFeedsStore::getItemFields(const std::string& key) {
  std::vector<std::optional<CItemFields>> fields = getItemFields(std::vector<std::string>{key});
  if (!fields[0]) throw CLumoraDocumentNotFoundException(key);
  return std::move(*fields[0]);
}

std::vector<std::optional<CFeedsStore::CItemFields>> CJetFeedsStore::getItemFields(
    const std::vector<std::string>& keys) {
  CStoreTrace trace(store, "CJetFeedsStore::getItemFields");
  CADOStore::CSharedLock hold(store);
  std::vector<std::optional<CItemFields>> fields(keys.size());
  if (keys.empty()) return fields;
  std::unordered_map<std::string, size_t> index;
  std::vector<_variant_t> values;
  std::string sql = "select ItemKey, ItemDate, ItemVersion, ItemXML from Items where ItemKey in (";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!index.emplace(keys[i], i).second) continue;
    sql += values.empty() ? "?" : ",?";
    values.emplace_back(keys[i]);
  }
  sql += ")";
  try {
    _RecordsetPtr rows = store.query(sql, values);
    while (!rows->EndOfFile) {
      const std::string key = _bstr_t(rows->Fields->GetItem("ItemKey")->GetValue()).str();
      _variant_t date = rows->Fields->GetItem("ItemDate")->GetValue();
      const _variant_t version = rows->Fields->GetItem("ItemVersion")->GetValue();
      const _variant_t xml = rows->Fields->GetItem("ItemXML")->GetValue();
      rows->MoveNext();
      const auto found = index.find(key);
      if (found == index.end()) continue;
      // As the one-field reads: a null field is no item.
      bool complete = true;
      for (const _variant_t* value : std::initializer_list<const _variant_t*>{&date, &version, &xml})
        if (value->vt == VT_NULL || value->vt == VT_EMPTY) complete = false;
      if (!complete) continue;
      date.ChangeType(VT_DATE);
      fields[found->second] = CItemFields{date.date, std::string(_bstr_t(version)), _bstr_t(xml)};
    }
  } catch (const _com_error& e) {
    listing_.fail("getItemFields", e);
  }
  // A key given twice has the fields of its first place.
  for (size_t i = 0; i < keys.size(); ++i)
    if (const size_t first = index.at(keys[i]); first != i) fields[i] = fields[first];
  return fields;
}

LONG CJetFeedsStore::getNewItemCount() {
  return listing_.counter("getNewItemCount", "ItemCount", "NewItems");
}

LONG CJetFeedsStore::getTotalItemCount() {
  return listing_.counter("getTotalItemCount", "ItemCount", "TotalItems");
}

void CJetFeedsStore::putNewItemCount(LONG count) {
  listing_.putCounter("putNewItemCount", "putNewItemCount", "ItemCount", "NewItems", count);
}

void CJetFeedsStore::putTotalItemCount(LONG count) {
  listing_.putCounter("putTotalItemCount", "putTotalItemCount", "ItemCount", "TotalItems", count);
}

void CJetFeedsStore::getNewItemKeys(std::vector<std::string>& keys, std::vector<bool>& unstored,
                                    LONG maxCount) {
  CStoreTrace trace(store, "CJetFeedsStore::getNewItemKeys");
  CADOStore::CSharedLock hold(store);
  keys.clear();
  unstored.clear();
  try {
    _RecordsetPtr rows = store.query(
        "select ItemKey, DocumentKey from Items left join Documents on Items.ItemKey = "
        "Documents.DocumentKey where DocumentKey is null or Items.ItemVersion <> "
        "Documents.ItemVersion order by ItemDate desc");
    while (!rows->EndOfFile) {
      keys.push_back(std::string(_variant_t(rows->Fields->GetItem("ItemKey")->GetValue())));
      unstored.push_back(rows->Fields->GetItem("DocumentKey")->GetValue().vt == VT_NULL);
      if (maxCount > 0 && LONG(keys.size()) >= maxCount) break;
      rows->MoveNext();
    }
  } catch (const _com_error& e) {
    listing_.fail("getNewItemKeys", e);
  }
}

void CJetFeedsStore::insertItem(const std::string& key, DATE date, const std::string& version,
                                const _bstr_t& xml) {
  listing_.checkKey("insertItem", key);
  std::unique_lock<std::mutex> batch(batchLock_);
  if (batchWanted_ && !batched_) {
    batched_ = store.beginBatch(itemBatchOwner_);
    // A failed begin is not tried again: the rows commit one by one.
    if (!batched_) batchWanted_ = false;
  }
  if (!batched_) {
    batch.unlock();
    writeItem(key, date, version, xml);
    return;
  }
  // A feed object may call on a thread of its own: its items are the
  // batch's whichever thread brings them. Kept until the commit, to be
  // written again should it fail.
  batchItems_.push_back(CBatchItem{key, date, version, xml});
  batch.unlock();
  CADOStore::CBatchWrite joined(store);
  writeItem(key, date, version, xml);
}

void CJetFeedsStore::writeItem(const std::string& key, DATE date, const std::string& version,
                               const _bstr_t& xml) {
  CStoreTrace trace(store, "CJetFeedsStore::insertItem");
  CADOStore::CSharedLock hold(store);
  try {
    // One statement per item: the table's key refuses a second row of a
    // key, which keeps the first, as a look-up before each insert did.
    try {
      store.run("insert into Items (ItemKey, ItemDate, ItemVersion, ItemXML) values (?, ?, ?, ?)",
                {_variant_t(key), _variant_t(date, VT_DATE), _variant_t(version), _variant_t(xml)});
    } catch (const _com_error& e) {
      if (e.Error() != DB_E_INTEGRITYVIOLATION ||
          store.query("select 1 from Items where ItemKey = ?", key)->EndOfFile)
        throw;
    }
  } catch (const _com_error& e) {
    listing_.fail("insertItem", e);
  }
}

void CJetFeedsStore::beginItemBatch() {
  std::lock_guard<std::mutex> hold(batchLock_);
  batchWanted_ = true;
  // The batch is begun at the feed's first item, perhaps on the feed's
  // thread, but belongs to the caller, who ends it.
  itemBatchOwner_ = GetCurrentThreadId();
}

void CJetFeedsStore::endItemBatch() {
  std::lock_guard<std::mutex> hold(batchLock_);
  std::vector<CBatchItem> items;
  items.swap(batchItems_);
  const bool rolledBack = batched_ && !store.endBatch();
  batchWanted_ = false;
  batched_ = false;
  if (!rolledBack) return;
  // The commit failed and took the feed's items with it: each is written
  // again on its own, as the feed object was told it was stored.
  logger.write("endItemBatch: the batch was rolled back; its " + std::to_string(items.size()) +
                   " items are written one by one\n",
               __FILE__, __LINE__);
  for (const CBatchItem& item : items) {
    try {
      writeItem(item.key, item.date, item.version, item.xml);
    } catch (const CLumoraException& e) {
      logger.write(e, __FILE__, __LINE__);
    }
  }
}

void CJetFeedsStore::beginDocumentBatch() {
  std::lock_guard<std::mutex> hold(batchLock_);
  if (!documentBatch_) documentBatch_ = store.beginBatch();
}

bool CJetFeedsStore::endDocumentBatch() {
  std::lock_guard<std::mutex> hold(batchLock_);
  const bool committed = !documentBatch_ || store.endBatch();
  documentBatch_ = false;
  return committed;
}

void CJetFeedsStore::openItems() {
  listing_.recreate("openItems", "Items",
                    "CREATE TABLE Items (ItemKey VARCHAR(255) CONSTRAINT PK_Items PRIMARY KEY,"
                    "ItemDate DATETIME,ItemVersion VARCHAR(255),ItemXML MEMO WITH COMPRESSION)");
}
