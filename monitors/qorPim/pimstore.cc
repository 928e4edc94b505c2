/*
 * Keeps the latest listing of PIM items beside the documents already made from them, and finds
 * new, changed and vanished items by comparing the two. A listing starts with openItems, is filled
 * by insertItem and is then read through the key and field getters. CBasicPimStore compares in
 * memory under two locks, while CJetPimStore leaves the comparison to SQL joins. Both build the
 * contacts document from the item XML kept in contact records, using the helpers of CPimStore.
 */
#include "monitors/qorPim/pimstore.h"

#include "runtime/exceptions.h"
#include "runtime/files.h"
#include "runtime/locks.h"
#include "runtime/utf16.h"
#include "settings/qorproperties.h"

#include <algorithm>

using namespace ADODB;
using namespace MSXML2;

// ---------------------------------------------------------------- CPimStore

CPimStore::CPimStore() : logger("PST", true, true) {}

CPimStore::~CPimStore() = default;

HRESULT CPimStore::insert(BSTR itemID, LONG itemType, DATE itemDate, BSTR itemVersion) {
  return storeGuarded(logger, "PimStore", "CPimStore::insert",
                      [&] { insertItem(itemID, itemType, itemDate, itemVersion); });
}

HRESULT CPimStore::open() {
  return storeGuarded(logger, "PimStore", "CPimStore::open", [&] { openItems(); });
}

// "AB12|Inbox" becomes "ab12", and an ID without a bar is used whole. IDs that differ only in case
// or after the bar therefore share one key, and the second of them cannot be listed beside the
// first.
std::string CPimStore::itemKey(const std::string& itemID) {
  std::string key = toLower(itemID);
  const size_t bar = key.find('|');
  if (bar != std::string::npos) key.resize(bar);
  return key;
}

std::string CPimStore::userFolder() {
  IPropertiesPtr user;
  ComCheck(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
  BSTR pim;
  ComCheck(user->getUserPimPath(&pim));
  return pim;
}

// Runs before the document is written or removed, so errors are swallowed: a record without a
// readable kind goes uncounted but must not stop the change itself.
void CPimStore::incrementContactsModifiedCount(const CLumoraDocument& document) {
  try {
    _variant_t type(document.getProperty("item-type"));
    type.ChangeType(VT_I4);
    if (type.lVal == pimContact) ++contactsModified_;
  } catch (const CLumoraStorageException& e) {
    logger.write(e, __FILE__, __LINE__);
  } catch (...) {
    logger.write("incrementContactsModifiedCount: unknown exception\n", __FILE__, __LINE__);
  }
}

// Used for removals, where only the key is at hand. The kind has to be looked up while the
// document still exists, so this must come before the removal.
void CPimStore::incrementContactsModifiedCount(const std::string& key) {
  try {
    incrementContactsModifiedCount(getDocument(key));
  } catch (const CLumoraStorageException& e) {
    logger.write(e, __FILE__, __LINE__);
  } catch (...) {
    logger.write("incrementContactsModifiedCount: unknown exception\n", __FILE__, __LINE__);
  }
}

IXMLDOMDocument2Ptr CPimStore::newContactsDocument() {
  IXMLDOMDocument2Ptr contacts = createDOMDocument(true);
  contacts->setProperty("SelectionLanguage", "XPath");
  contacts->loadXML("<contacts/>");
  return contacts;
}

void CPimStore::addContact(IXMLDOMDocument2Ptr& contacts, const std::string& itemXML,
                           const std::string& localId) {
  IXMLDOMDocument2Ptr work = createDOMDocument(true);
  work->setProperty("SelectionLanguage", "XPath");
  work->loadXML(itemXML);
  IXMLDOMElementPtr item = work->get_documentElement();
  // loadXML does not throw on empty or broken text but leaves the document without a root element.
  // Raising the error here lets the callers' loops log this contact and go on with the next.
  if (!item) _com_issue_errorex(E_FAIL, "the contact's item-xml does not parse");
  IXMLDOMElementPtr id = work->createElement("local-id");
  id->put_text(localId);
  item->appendChild(work->createTextNode("\n"));
  item->appendChild(id);
  IXMLDOMElementPtr root = contacts->get_documentElement();
  root->appendChild(contacts->createTextNode("\n"));
  // Appending moves the element out of the work document into the contacts document, so the local
  // id must be attached to it first or be appended to the moved node.
  root->appendChild(item);
}

// ---------------------------------------------------------------- CBasicPimStore

HRESULT CBasicPimStore::FinalConstruct() { return finalConstruct(); }

void CBasicPimStore::FinalRelease() { finalRelease(); }

void CBasicPimStore::start() {
  startStore("xml", "CBasicPimStore");
  // Must follow startStore, since the set is filled from the documents that are loaded by then.
  // filtered_ is not saved, so this is where it gets its contents after a restart.
  countStoredAsFiltered(*this, itemsLock_, filtered_);
}

void CBasicPimStore::stop() { stopStore("CBasicPimStore"); }

void CBasicPimStore::endCycle() { flush(); }

// Returns a copy, so the caller can use the entry after the lock is released, even if openItems
// clears the listing meanwhile. Each getter built on it makes its own lookup, so two successive
// calls may see different listings.
CBasicPimStore::Item CBasicPimStore::findItem(const std::string& key) {
  std::lock_guard<std::mutex> hold(itemsLock_);
  const auto found = items_.find(key);
  if (found == items_.end()) throw CLumoraDocumentNotFoundException(key);
  return found->second;
}

// Works from a snapshot of the keys without holding a lock across the loop. A document removed in
// between raises the not-found exception, which is logged and costs only that entry.
IXMLDOMDocument2Ptr CBasicPimStore::getContactsXML() {
  QOR::ThreadPriority priority(THREAD_PRIORITY_HIGHEST);
  try {
    IXMLDOMDocument2Ptr contacts = newContactsDocument();
    std::vector<std::string> keys;
    getKeys(keys);
    for (const std::string& key : keys) {
      try {
        const CLumoraDocument document = getDocument(key);
        _variant_t type(document.getProperty("item-type"));
        type.ChangeType(VT_I4);
        if (type.lVal != pimContact) continue;
        // The monitor's record step writes no "item-xml", so a contact that the server has not
        // fetched yet is left out here.
        addContact(contacts, document.getProperty("item-xml"), document.getProperty("local-id"));
      } catch (const CLumoraDocumentNotFoundException& e) {
        logger.write(e, __FILE__, __LINE__);
      } catch (const _com_error& e) {
        logger.write(e, __FILE__, __LINE__);
      }
    }
    return contacts;
  } catch (const _com_error& e) {
    logger.write(e, __FILE__, __LINE__);
    throw CLumoraStorageException("CBasicPimStore::getContactsXML: _com_error", e.Error());
  }
}

void CBasicPimStore::getDeletedKeys(std::vector<std::string>& keys) {
  keys.clear();
  std::vector<std::string> all;
  getKeys(all);
  // Taken after getKeys has returned, in keeping with the rule that the document lock comes first.
  // Right after openItems the listing is empty and every document key is reported.
  std::lock_guard<std::mutex> hold(itemsLock_);
  for (const std::string& key : all)
    if (!items_.count(key)) keys.push_back(key);
}

// Both locks are held so that the two numbers belong to the same moment. With 10 documents and 3
// keys in filtered_, true gives 3 and false gives 7. The subtraction relies on filtered_ holding
// only keys of existing documents, which setFiltered, documentRemoved and documentsCleared
// maintain.
LONG CBasicPimStore::getFilteredCount(bool filtered) {
  auto documents = lockDocuments();
  const LONG count = store.getDocumentCount("");
  std::lock_guard<std::mutex> hold(itemsLock_);
  const LONG set = LONG(filtered_.size());
  return filtered ? set : count - set;
}

LONG CBasicPimStore::getItemCount() {
  std::lock_guard<std::mutex> hold(itemsLock_);
  return LONG(items_.size());
}

DATE CBasicPimStore::getItemDate(const std::string& key) { return findItem(key).date; }

std::string CBasicPimStore::getItemID(const std::string& key) { return findItem(key).itemID; }

LONG CBasicPimStore::getItemType(const std::string& key) { return findItem(key).type; }

std::string CBasicPimStore::getItemVersion(const std::string& key) {
  return findItem(key).version;
}

// Copies the listing under the items lock, releases it, sorts, and only then takes the document
// lock; taking that one while holding the items lock would reverse the lock order and could
// deadlock with setFiltered. For items dated 5 (unchanged), 4 (new), 3 (changed) and 2 (new), a
// maxCount of 2 yields the keys dated 4 and 3.
void CBasicPimStore::getNewItemKeys(std::vector<std::string>& keys, LONG maxCount) {
  keys.clear();
  struct Row {
    DATE date;
    // The key in UTF-16, converted once per row and not at every comparison. The order can differ
    // from that of the UTF-8 bytes: U+10000 starts with the unit D800 and sorts before U+FF00,
    // while its first byte F0 would sort after EF.
    std::u16string order;
    std::string key;
    std::string version;
  };
  std::vector<Row> rows;
  {
    std::lock_guard<std::mutex> hold(itemsLock_);
    rows.reserve(items_.size());
    for (const auto& [key, item] : items_)
      rows.push_back({item.date, utf8ToUtf16(key), key, item.version});
  }
  // Newest first; equal dates in the order of their UTF-16 code units.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.date != b.date) return a.date > b.date;
    return a.order < b.order;
  });
  auto documents = lockDocuments();
  for (const Row& row : rows) {
    try {
      if (store.getDocument(row.key).getProperty("item-version") == row.version) continue;
    } catch (const CLumoraDocumentNotFoundException&) {
      // No stub yet: new.
    }
    keys.push_back(row.key);
    // A maxCount of 0 or less sets no limit. Because the rows are sorted, stopping early drops the
    // oldest candidates, which turn up again at a later call as long as they have no matching
    // document.
    if (maxCount > 0 && LONG(keys.size()) >= maxCount) break;
  }
}

// No separate total is kept in memory: putTotalItemCount ignores its argument, and during a
// listing this returns the number of items inserted so far.
LONG CBasicPimStore::getTotalItemCount() { return getItemCount(); }

void CBasicPimStore::insertItem(const std::string& itemID, LONG itemType, DATE itemDate,
                                const std::string& itemVersion) {
  const std::string key = itemKey(itemID);
  std::lock_guard<std::mutex> hold(itemsLock_);
  // emplace leaves an existing entry untouched, so on a duplicate key the first item stays listed
  // and the second is reported as an error.
  if (!items_.emplace(key, Item{itemID, itemDate, itemType, itemVersion}).second)
    throw CLumoraStorageException("CBasicPimStore::insertItem: key '" + key + "' already exists");
}

void CBasicPimStore::openItems() {
  std::lock_guard<std::mutex> hold(itemsLock_);
  items_.clear();
}

void CBasicPimStore::putTotalItemCount(LONG) {}

void CBasicPimStore::setFiltered(const std::string& key, bool filtered) {
  auto documents = lockDocuments();
  // Checked under the document lock, which stays held through the insert, so a removal cannot slip
  // in and leave a key in filtered_ without its document.
  if (!store.containsKey(key)) throw CLumoraDocumentNotFoundException(key);
  std::lock_guard<std::mutex> hold(itemsLock_);
  if (filtered)
    filtered_.insert(key);
  else
    filtered_.erase(key);
}

// Without this a removed document would still be counted as filtered, and getFilteredCount(false)
// would come out too low.
void CBasicPimStore::documentRemoved(const std::string& key) {
  std::lock_guard<std::mutex> hold(itemsLock_);
  filtered_.erase(key);
}

void CBasicPimStore::documentsCleared() {
  std::lock_guard<std::mutex> hold(itemsLock_);
  filtered_.clear();
}

// ---------------------------------------------------------------- CPimJetADOStore

void CPimJetADOStore::extendSchema() {
  try {
    execute("ALTER TABLE Documents ADD COLUMN Filtered TINYINT");
    execute("ALTER TABLE Documents ADD COLUMN ItemType INTEGER");
    execute("ALTER TABLE Documents ADD COLUMN ItemVersion VARCHAR(255)");
    // Has its own try block so that a failing DROP does not end the schema setup, as errors of the
    // other statements do.
    try {
      execute("DROP TABLE ItemCount");
    } catch (const _com_error&) {
      // A new file has none.
    }
    execute("CREATE TABLE ItemCount (TotalItems INTEGER)");
    // Puts in the table's single row with a total of 0, so there is a value to read before the
    // first listing is complete.
    _RecordsetPtr counts = openTable("ItemCount");
    counts->AddNew();
    counts->Fields->GetItem("TotalItems")->PutValue(_variant_t(int32_t(0)));
    counts->Update();
  } catch (const _com_error& e) {
    log.write(e, __FILE__, __LINE__);
    throw CLumoraStorageException("CPimJetADOStore::extendSchema: _com_error", e.Error());
  }
}

namespace {

// Copies two document properties into columns of their own so that SQL can use them without
// parsing DocumentXML: getContactsXML selects by ItemType and getNewItemKeys compares ItemVersion.
// Insert and update both call it, since a column left behind would make the queries disagree with
// the document.
void setPimColumns(CLumoraDocument& document, _RecordsetPtr& recordset) {
  recordset->Fields->GetItem("ItemType")->PutValue(_variant_t(document.getProperty("item-type")));
  recordset->Fields->GetItem("ItemVersion")
      ->PutValue(_variant_t(document.getProperty("item-version")));
}

}  // namespace

void CPimJetADOStore::extendInsert(CLumoraDocument& document, _RecordsetPtr& recordset) {
  setPimColumns(document, recordset);
}

void CPimJetADOStore::extendUpdate(CLumoraDocument& document, _RecordsetPtr& recordset) {
  setPimColumns(document, recordset);
}

// ---------------------------------------------------------------- CJetPimStore

HRESULT CJetPimStore::FinalConstruct() { return finalConstruct(); }

void CJetPimStore::FinalRelease() { finalRelease(); }

void CJetPimStore::start() { startStore("jet", "CJetPimStore"); }

void CJetPimStore::stop() { stopStore("CJetPimStore"); }

IXMLDOMDocument2Ptr CJetPimStore::getContactsXML() {
  QOR::ThreadPriority priority(THREAD_PRIORITY_HIGHEST);
  try {
    IXMLDOMDocument2Ptr contacts = newContactsDocument();
    // Selecting by ItemType in the database avoids loading and parsing the documents of other
    // kinds.
    _RecordsetPtr rows = store.query("select DocumentXML, LocalId from Documents where ItemType = ?",
                                     _variant_t(int32_t(pimContact)));
    while (!rows->EndOfFile) {
      try {
        const CLumoraDocument document(
            _bstr_t(_variant_t(rows->Fields->GetItem("DocumentXML")->GetValue())));
        const std::string localId =
            std::string(_bstr_t(_variant_t(rows->Fields->GetItem("LocalId")->GetValue())));
        addContact(contacts, document.getProperty("item-xml"), localId);
      } catch (const _com_error& e) {
        logger.write(e, __FILE__, __LINE__);
      }
      // Stands outside the inner try so that a contact that failed is stepped over too; inside it,
      // an error would repeat the same row forever.
      rows->MoveNext();
    }
    return contacts;
  } catch (const _com_error& e) {
    // fail has to leave by an exception, as no return value follows it.
    listing_.fail("getContactsXML", e);
  }
}

// The left join keeps each document and fills the Items side with nulls where no listed item has
// its key; those rows are the vanished items.
void CJetPimStore::getDeletedKeys(std::vector<std::string>& keys) {
  listing_.keys("getDeletedKeys",
                "select DocumentKey from Documents left join Items on Documents.DocumentKey = "
                "Items.ItemKey where ItemKey is null",
                "DocumentKey", keys);
}

LONG CJetPimStore::getFilteredCount(bool filtered) { return listing_.filteredCount(filtered); }

LONG CJetPimStore::getItemCount() { return listing_.rowCount("getItemCount", "Items"); }

DATE CJetPimStore::getItemDate(const std::string& key) {
  _variant_t value = listing_.field("getItemDate", "Items", "ItemKey", key, "ItemDate");
  value.ChangeType(VT_DATE);
  return value.date;
}

std::string CJetPimStore::getItemID(const std::string& key) {
  return std::string(listing_.field("getItemID", "Items", "ItemKey", key, "ItemID"));
}

LONG CJetPimStore::getItemType(const std::string& key) {
  _variant_t value = listing_.field("getItemType", "Items", "ItemKey", key, "ItemType");
  value.ChangeType(VT_I4);
  return value.lVal;
}

std::string CJetPimStore::getItemVersion(const std::string& key) {
  return std::string(listing_.field("getItemVersion", "Items", "ItemKey", key, "ItemVersion"));
}

// The null test is needed beside the version test, because comparing with the null version of an
// absent document is not true in SQL. Items of equal date come in no fixed order here, unlike in
// CBasicPimStore.
void CJetPimStore::getNewItemKeys(std::vector<std::string>& keys, LONG maxCount) {
  listing_.keys("getNewItemKeys",
                "select ItemKey from Items left join Documents on Items.ItemKey = "
                "Documents.DocumentKey where DocumentKey is null or Items.ItemVersion <> "
                "Documents.ItemVersion order by ItemDate desc",
                "ItemKey", keys, maxCount);
}

// Reads the stored total, which putTotalItemCount sets, whereas getItemCount counts the rows of
// the current listing.
LONG CJetPimStore::getTotalItemCount() {
  return listing_.counter("getTotalItemCount", "ItemCount", "TotalItems");
}

void CJetPimStore::insertItem(const std::string& itemID, LONG itemType, DATE itemDate,
                              const std::string& itemVersion) {
  const std::string name = "CJetPimStore::insertItem";
  CStoreTrace trace(store, name.c_str());
  CADOStore::CSharedLock hold(store);
  const std::string key = itemKey(itemID);
  listing_.checkKey("insertItem", key);
  // A DATE is a plain double, so VT_DATE has to be named for the value to be stored as a date and
  // not as a number.
  listing_.addRow("insertItem", "Items",
                  {{"ItemKey", _variant_t(key)},
                   {"ItemID", _variant_t(itemID)},
                   {"ItemType", _variant_t(int32_t(itemType))},
                   {"ItemDate", _variant_t(itemDate, VT_DATE)},
                   {"ItemVersion", _variant_t(itemVersion)}});
}

// ItemKey is the primary key, so two items whose IDs reduce to the same key cannot both be listed.
// The full ID goes into a MEMO column because it may be longer than the 255 characters that the
// key is held to.
void CJetPimStore::openItems() {
  listing_.recreate("openItems", "Items",
                    "CREATE TABLE Items (ItemKey VARCHAR(255) CONSTRAINT PK_Items PRIMARY KEY,"
                    "ItemID MEMO WITH COMPRESSION,ItemType INTEGER,ItemDate DATETIME,ItemVersion "
                    "VARCHAR(255))");
}

void CJetPimStore::putTotalItemCount(LONG count) {
  listing_.putCounter("putTotalItemCount", "putItemCount", "ItemCount", "TotalItems", count);
}

void CJetPimStore::setFiltered(const std::string& key, bool filtered) {
  listing_.setFiltered(key, filtered);
}
