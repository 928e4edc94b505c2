/*
 * Keeps a listing of the mailbox beside the stored documents, so that comparing the two by key
 * yields new and deleted messages. openMessages empties the listing, insertMessage adds one
 * message at a time, and getNewMessageKeys and getDeletedKeys then compare. CBasicMailStore holds
 * the listing and the filtered keys in memory under messagesLock_, while CJetMailStore keeps its
 * listing in database tables and works through listing_. The COM calls open and insert reach
 * either store through the methods it overrides.
 */
#include "monitors/qorMail/mailstore.h"

#include "runtime/exceptions.h"
#include "runtime/files.h"
#include "runtime/utf16.h"
#include "settings/qorproperties.h"

#include <algorithm>
#include <sstream>

using namespace ADODB;


// ---------------------------------------------------------------- CMailStore

CMailStore::CMailStore() : logger("EMS", true, true) {}

CMailStore::~CMailStore() = default;

HRESULT CMailStore::insert(BSTR messageID, DATE messageDate, VARIANT_BOOL sent) {
  return storeGuarded(logger, "MailStore", "CMailStore::insert",
                 [&] { insertMessage(messageID, messageDate, sent == VARIANT_TRUE); });
}

HRESULT CMailStore::open() {
  return storeGuarded(logger, "MailStore", "CMailStore::open", [&] { openMessages(); });
}

// "ABC|7" becomes "sabc" when sent and "rabc" when received, so the two directions never share a
// key. Identifiers that differ only in case or after the first bar do share one, and the second
// insert is then refused.
std::string CMailStore::messageKey(const std::string& messageID, bool sent) {
  std::string key = toLower(messageID);
  const size_t bar = key.find('|');
  if (bar != std::string::npos) key.resize(bar);
  return (sent ? "s" : "r") + key;
}

std::string CMailStore::userFolder() {
  IPropertiesPtr user;
  ComCheck(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
  BSTR email;
  ComCheck(user->getUserEmailPath(&email));
  return email;
}

// ---------------------------------------------------------------- CBasicMailStore

HRESULT CBasicMailStore::FinalConstruct() { return finalConstruct(); }

void CBasicMailStore::FinalRelease() { finalRelease(); }

void CBasicMailStore::start() {
  startStore("xml", "CBasicMailStore");
  // filtered_ lives only in memory, so it is filled again at each start, once the store has been
  // started.
  countStoredAsFiltered(*this, messagesLock_, filtered_);
}

void CBasicMailStore::stop() { stopStore("CBasicMailStore"); }

void CBasicMailStore::endCycle() { flush(); }

// Returns a copy, so the caller holds nothing that a later openMessages could clear.
CBasicMailStore::Entry CBasicMailStore::findMessage(const std::string& key) {
  std::lock_guard<std::mutex> hold(messagesLock_);
  const auto found = messages_.find(key);
  if (found == messages_.end()) throw CLumoraDocumentNotFoundException(key);
  return found->second;
}

// A stored key missing from the listing counts as deleted. Right after openMessages that is every
// stored key, so the answer means something only once the listing is complete.
void CBasicMailStore::getDeletedKeys(std::vector<std::string>& keys) {
  keys.clear();
  std::vector<std::string> all;
  // Done before messagesLock_ is taken. Where both locks are needed, the documents lock comes
  // first; the reverse order could deadlock.
  getKeys(all);
  std::lock_guard<std::mutex> hold(messagesLock_);
  for (const std::string& key : all)
    if (!messages_.count(key)) keys.push_back(key);
}

LONG CBasicMailStore::getFilteredCount(bool filtered) {
  auto documents = lockDocuments();
  const LONG count = store.getDocumentCount("");
  std::lock_guard<std::mutex> hold(messagesLock_);
  const LONG set = LONG(filtered_.size());
  // Holds because filtered_ contains only keys of stored documents: with 10 documents and 3
  // filtered, 7 are not.
  return filtered ? set : count - set;
}

LONG CBasicMailStore::getMessageCount() {
  std::lock_guard<std::mutex> hold(messagesLock_);
  return LONG(messages_.size());
}

DATE CBasicMailStore::getMessageDate(const std::string& key) { return findMessage(key).date; }

std::string CBasicMailStore::getMessageID(const std::string& key) {
  return findMessage(key).messageID;
}

void CBasicMailStore::getNewMessageKeys(std::vector<std::string>& keys, LONG maxCount) {
  keys.clear();
  struct Row {
    DATE date;
    // Converted once per key instead of in every comparison. The order differs from that of UTF-8
    // bytes: U+10000 starts with unit D800 and sorts before U+FF5E, although its bytes sort after.
    std::u16string order;
    const std::string* key;
  };
  // The rows point into this vector, so it is filled completely before the first row is made and
  // must not change afterwards. Pointing into messages_ would not do, since its lock is released
  // before the rows are used.
  std::vector<std::string> all;
  std::vector<Row> rows;
  {
    std::lock_guard<std::mutex> hold(messagesLock_);
    all.reserve(messages_.size());
    for (const auto& [key, entry] : messages_) all.push_back(key);
    rows.reserve(all.size());
    for (const std::string& key : all)
      rows.push_back({messages_.at(key).date, utf8ToUtf16(key), &key});
  }
  // Newest first; equal dates in the order of their UTF-16 code units.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.date != b.date) return a.date > b.date;
    return a.order < b.order;
  });
  // Taken only after messagesLock_ has been released, which keeps to the lock order.
  auto documents = lockDocuments();
  for (const Row& row : rows) {
    if (store.containsKey(*row.key)) continue;
    keys.push_back(*row.key);
    // Zero or less means no limit. Keys already stored do not count towards it, so a limit of 50
    // gives the 50 newest messages without a document.
    if (maxCount > 0 && LONG(keys.size()) >= maxCount) break;
  }
}

LONG CBasicMailStore::getTotalMessageCount() { return getMessageCount(); }

void CBasicMailStore::insertMessage(const std::string& messageID, DATE date, bool sent) {
  const std::string key = messageKey(messageID, sent);
  std::lock_guard<std::mutex> hold(messagesLock_);
  // On a duplicate the entry listed first stays as it is.
  if (!messages_.emplace(key, Entry{messageID, date}).second)
    throw CLumoraStorageException("CBasicMailStore::insertMessage: key '" + key +
                                  "' already exists");
}

void CBasicMailStore::openMessages() {
  std::lock_guard<std::mutex> hold(messagesLock_);
  // Only the listing goes; filtered_ belongs to the documents and stays.
  messages_.clear();
}

// Nothing to keep: the total here is the size of the listing.
void CBasicMailStore::putTotalMessageCount(LONG) {}

void CBasicMailStore::setFiltered(const std::string& key, bool filtered) {
  // Held to the end, so the document cannot be removed between the check and the change.
  auto documents = lockDocuments();
  if (!store.containsKey(key)) throw CLumoraDocumentNotFoundException(key);
  std::lock_guard<std::mutex> hold(messagesLock_);
  if (filtered)
    filtered_.insert(key);
  else
    filtered_.erase(key);
}

void CBasicMailStore::documentRemoved(const std::string& key) {
  std::lock_guard<std::mutex> hold(messagesLock_);
  // A key left behind would still be counted as filtered and make getFilteredCount wrong.
  filtered_.erase(key);
}

void CBasicMailStore::documentsCleared() {
  std::lock_guard<std::mutex> hold(messagesLock_);
  filtered_.clear();
}

// ---------------------------------------------------------------- CMailJetADOStore

void CMailJetADOStore::extendSchema() {
  try {
    execute("ALTER TABLE Documents ADD COLUMN Filtered TINYINT");
    // The table is dropped so that CREATE below cannot meet an old one. Only this failure is
    // ignored; any other is logged and thrown on as a storage exception.
    try {
      execute("DROP TABLE MessageCount");
    } catch (const _com_error&) {
      // A new file has none.
    }
    execute("CREATE TABLE MessageCount (TotalMessages INTEGER)");
    // Puts in one row with zero, so the counter has a value before the first total is written.
    _RecordsetPtr counts = openTable("MessageCount");
    counts->AddNew();
    counts->Fields->GetItem("TotalMessages")->PutValue(_variant_t(int32_t(0)));
    counts->Update();
  } catch (const _com_error& e) {
    log.write(e, __FILE__, __LINE__);
    throw CLumoraStorageException("CEmailJetADOStore::extendSchema: _com_error", e.Error());
  }
}

// ---------------------------------------------------------------- CJetMailStore

HRESULT CJetMailStore::FinalConstruct() { return finalConstruct(); }

void CJetMailStore::FinalRelease() { finalRelease(); }

void CJetMailStore::start() { startStore("jet", "CJetMailStore"); }

void CJetMailStore::stop() { stopStore("CJetMailStore"); }

void CJetMailStore::getDeletedKeys(std::vector<std::string>& keys) {
  // The left join keeps every document; those without a listed message come back with a null
  // MessageKey.
  listing_.keys("getDeletedKeys",
                "select DocumentKey from Documents left join Messages on Documents.DocumentKey = "
                "Messages.MessageKey where MessageKey is null",
                "DocumentKey", keys);
}

LONG CJetMailStore::getFilteredCount(bool filtered) { return listing_.filteredCount(filtered); }

LONG CJetMailStore::getMessageCount() { return listing_.rowCount("getMessageCount", "Messages"); }

DATE CJetMailStore::getMessageDate(const std::string& key) {
  _variant_t value = listing_.field("getMessageDate", "Messages", "MessageKey", key, "MessageDate");
  // The date member may be read only once the variant really holds a date.
  value.ChangeType(VT_DATE);
  return value.date;
}

std::string CJetMailStore::getMessageID(const std::string& key) {
  return std::string(listing_.field("getMessageID", "Messages", "MessageKey", key, "MessageID"));
}

void CJetMailStore::getNewMessageKeys(std::vector<std::string>& keys, LONG maxCount) {
  // The mirror image of getDeletedKeys. Messages with equal dates come in whatever order the
  // database gives, unlike in CBasicMailStore.
  listing_.keys("getNewMessageKeys",
                "select MessageKey from Messages left join Documents on Messages.MessageKey = "
                "Documents.DocumentKey where DocumentKey is null order by MessageDate desc",
                "MessageKey", keys, maxCount);
}

LONG CJetMailStore::getTotalMessageCount() {
  // Reads the total last put, which need not equal the number of rows in Messages.
  return listing_.counter("getTotalMessageCount", "MessageCount", "TotalMessages");
}

void CJetMailStore::insertMessage(const std::string& messageID, DATE date, bool sent) {
  const std::string name = "CJetMailStore::insertMessage";
  CStoreTrace trace(store, name.c_str());
  CADOStore::CSharedLock hold(store);
  const std::string key = messageKey(messageID, sent);
  listing_.checkKey("insertMessage", key);
  // The identifier is stored unchanged beside the key, because the key is lowercased and cut and
  // cannot be turned back into it.
  listing_.addRow("insertMessage", "Messages",
                  {{"MessageKey", _variant_t(key)},
                   {"MessageID", _variant_t(messageID)},
                   {"MessageDate", _variant_t(date, VT_DATE)}});
}

void CJetMailStore::openMessages() {
  // The primary key makes the database refuse a second message with the same key. Keys are limited
  // to 255 characters, while MEMO lets the identifier be longer.
  listing_.recreate("openMessages", "Messages",
                    "CREATE TABLE Messages (MessageKey VARCHAR(255) CONSTRAINT PK_Messages PRIMARY "
                    "KEY,MessageID MEMO WITH COMPRESSION,MessageDate DATETIME)");
}

void CJetMailStore::putTotalMessageCount(LONG count) {
  listing_.putCounter("putTotalMessageCount", "putMessageCount", "MessageCount", "TotalMessages",
                      count);
}

void CJetMailStore::setFiltered(const std::string& key, bool filtered) {
  listing_.setFiltered(key, filtered);
}
