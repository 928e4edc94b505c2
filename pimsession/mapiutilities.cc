/*
 * Walks MAPI stores, folders, messages and attachments for a handler, and turns property values
 * into variants. A walk goes from the stores table to each store's root folder, then through
 * contents and subfolders recursively, with readTable calling back once per row. Its steps share
 * two members: complete_, which failed steps set to false and enumEntries returns, and
 * excludedFolders_, filled per store before its folders are entered. An interruption travels as an
 * exception past the row guards to the outermost walk, which returns false. The remaining
 * functions map names to tags, read property sets and open stores and entries from hex
 * identifiers.
 */
#include "pimsession/mapiutilities.h"

#include "platform/win/msgloop.h"
#include "platform/win/pumpuntil.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace {

// A tag array of `count` tags on the heap.
class TagArray {
 public:
  // Laid out like an SPropTagArray: the count comes first and the tags follow, so three tags take
  // four words and tag i sits at words_[i + 1].
  explicit TagArray(size_t count) : words_(count + 1) { words_[0] = ULONG(count); }
  ULONG& operator[](size_t i) { return words_[i + 1]; }
  const SPropTagArray* get() const { return reinterpret_cast<const SPropTagArray*>(words_.data()); }

 private:
  std::vector<ULONG> words_;
};

// Whether a returned value answers the tag asked for: the same tag, or,
// for a tag asked without a type, the same property in any type but error.
bool answers(ULONG returned, ULONG asked) {
  if (returned == asked) return true;
  // For a property that can't be read, GetProps returns the asked identifier with type PT_ERROR;
  // the last test keeps such an entry from passing as a value.
  return PROP_TYPE(asked) == PT_UNSPECIFIED && PROP_ID(returned) == PROP_ID(asked) &&
         PROP_TYPE(returned) != PT_ERROR;
}

// Folder exclusion compares this text, so the identifiers on both sides must be put into hex by
// the same function.
std::string hexOf(const SBinary& bin) { return QOR::hexFromBinary(bin.lpb, bin.cb); }

std::string hexTag(ULONG tag) {
  char text[16];
  std::snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(tag));
  return text;
}

}  // namespace

// A macro, so that the logged file and line are those of the failing call; it works only where
// logger_ is in scope.
#define LOG_FAILED(call, hr) \
  logger_->logComErrorWithText(std::string(call) + " failed", _com_error(hr), __FILE__, __LINE__)

CMapiUtilities::CMapiUtilities(MailLog* logger, CMapiSession* session, bool includePublicFolders)
    : logger_(logger), session_(session), includePublicFolders_(includePublicFolders) {}

// ---------------------------------------------------------------- interruption
void CMapiUtilities::throwIfInterrupted(CInterruptableHandler& handler) {
  bool interrupted = false;
  try {
    // A program asked to end stops its reading at once.
    interrupted = !pumpWaitingMessages() || handler.isInterrupted();
  } catch (...) {
    logger_->log("CMapiUtilities::throwIfInterrupted: unknown exception", __FILE__, __LINE__);
  }
  // Thrown outside the try block, whose catch-all would otherwise swallow it.
  if (interrupted) {
    logger_->log("CMapiUtilities::throwIfInterrupted: Interrupted", __FILE__, __LINE__);
    throw CInterruptedException();
  }
}

// ---------------------------------------------------------------- tables
template <class Row>
void CMapiUtilities::readTable(const IMAPITablePtr& table, const SPropTagArray* columns,
                               CInterruptableHandler& handler, const char* catchAll, Row&& row) {
  // TBL_BATCH lets the provider put the work off, so a refused column set may show up only at
  // QueryRows. A failure here is logged and reading goes on; the callers skip rows that lack the
  // identifier or number they need.
  HRESULT hr = table->SetColumns(columns, TBL_BATCH);
  if (FAILED(hr)) LOG_FAILED("IMAPITable::SetColumns", hr);
  for (;;) {
    SRowSet* rows = nullptr;
    // Asks for up to 1024 rows and moves the table's position past them, so the loop runs until a
    // batch comes back empty.
    hr = table->QueryRows(0x400, 0, &rows);
    if (FAILED(hr)) {
      LOG_FAILED("IMAPITable::QueryRows", hr);
      complete_ = false;
      return;
    }
    // Every row's values, then the set, on every way out of the batch.
    struct Release {
      CMapiSession* session;
      SRowSet* rows;
      ~Release() {
        if (!rows) return;
        // Each row's values are a separate allocation reached through the set, so the set has to
        // go last.
        for (ULONG i = 0; i < rows->cRows; ++i) session->freeBuffer(rows->aRow[i].lpProps);
        session->freeBuffer(rows);
      }
    } release{session_, rows};
    if (!rows || rows->cRows == 0) return;
    for (ULONG i = 0; i < rows->cRows; ++i) {
      // The guard is per row: one that fails is logged, marks the walk incomplete and leaves the
      // rows after it to be read.
      try {
        throwIfInterrupted(handler);
        row(rows->aRow[i]);
      } catch (const CInterruptedException&) {
        throw;
      } catch (HRESULT e) {
        logger_->logHResult(e, __FILE__, __LINE__);
        complete_ = false;
      } catch (const _com_error& e) {
        logger_->logComError(e, __FILE__, __LINE__);
        complete_ = false;
      } catch (const std::exception& e) {
        logger_->logException(e, __FILE__, __LINE__);
        complete_ = false;
      } catch (...) {
        logger_->log(catchAll, __FILE__, __LINE__);
        complete_ = false;
      }
    }
  }
}

namespace {
const SPropValue* findValue(const SRow& row, ULONG tag) {
  // The whole tag is compared, so a column that came back with type PT_ERROR counts as absent.
  for (ULONG i = 0; i < row.cValues; ++i)
    if (row.lpProps[i].ulPropTag == tag) return &row.lpProps[i];
  return nullptr;
}
}  // namespace

// ---------------------------------------------------------------- walks
bool CMapiUtilities::enumEntries(CEnumEntriesHandler& handler) {
  complete_ = true;
  try {
    // A failed log-on throws its HRESULT to the caller; false is returned for an unobtainable
    // stores table, an interruption or an incomplete walk.
    session_->logon();
    IMAPITablePtr stores;
    HRESULT hr = session_->getSession()->GetMsgStoresTable(0, &stores);
    if (FAILED(hr)) {
      LOG_FAILED("IMAPISession::GetMsgStoresTable", hr);
      return false;
    }
    SizedSPropTagArray<1> columns;
    columns.aulPropTag[0] = PR_ENTRYID;
    readTable(stores, columns.get(), handler, "CMapiUtilities::enumEntries: unknown exception",
              [&](const SRow& row) {
                const SPropValue* id = findValue(row, PR_ENTRYID);
                if (!id) return;
                IMsgStorePtr store;
                // MAPI_DEFERRED_ERRORS lets a provider report an open failure only on a later
                // call, so success here is no proof that the store can be read.
                HRESULT hr = session_->getSession()->OpenMsgStore(
                    0, id->Value.bin.cb, reinterpret_cast<const ENTRYID*>(id->Value.bin.lpb),
                    nullptr, MDB_NO_DIALOG | MAPI_DEFERRED_ERRORS | MDB_NO_MAIL, &store);
                if (FAILED(hr)) {
                  LOG_FAILED("IMAPISession::OpenMsgStore", hr);
                  complete_ = false;
                  return;
                }
                enumStore(store, handler);
              });
  } catch (const CInterruptedException&) {
    return false;
  }
  return complete_;
}

void CMapiUtilities::enumStore(const IMsgStorePtr& store, CEnumEntriesHandler& handler) {
  handler.startStore(store);
  try {
    SizedSPropTagArray<5> tags;
    tags.aulPropTag[0] = PR_IPM_SUBTREE_ENTRYID;
    tags.aulPropTag[1] = PR_IPM_OUTBOX_ENTRYID;
    tags.aulPropTag[2] = PR_IPM_WASTEBASKET_ENTRYID;
    tags.aulPropTag[3] = PR_IPM_FAVORITES_ENTRYID;
    tags.aulPropTag[4] = PR_IPM_PUBLIC_FOLDERS_ENTRYID;
    ULONG count = 0;
    SPropValue* values = nullptr;
    HRESULT hr = store->GetProps(tags.get(), 0, &count, &values);
    CMapiSession::CAutoBuffer hold(session_, values);
    if (FAILED(hr)) {
      LOG_FAILED("IMsgStore::GetProps", hr);
      complete_ = false;
    } else {
      // Exclusions belong to one store and must be in place before the walk below starts, because
      // enumFolderEntries looks subfolders up in them.
      excludedFolders_.clear();
      const SPropValue* root = nullptr;
      for (ULONG i = 0; i < count; ++i) {
        const SPropValue& v = values[i];
        switch (v.ulPropTag) {
          case PR_IPM_SUBTREE_ENTRYID: root = &v; break;
          case PR_IPM_PUBLIC_FOLDERS_ENTRYID:
            // With public folders included, their root stays off the exclusion list; otherwise the
            // case falls through and it is excluded like the outbox.
            if (includePublicFolders_) break;
            [[fallthrough]];
          case PR_IPM_OUTBOX_ENTRYID:
          case PR_IPM_WASTEBASKET_ENTRYID:
          case PR_IPM_FAVORITES_ENTRYID:
            if (v.Value.bin.cb) excludedFolders_.insert(hexOf(v.Value.bin));
            break;
          default: break;
        }
      }
      if (root) {
        ULONG type = 0;
        IUnknownPtr object;
        hr = store->OpenEntry(root->Value.bin.cb,
                              reinterpret_cast<const ENTRYID*>(root->Value.bin.lpb), nullptr,
                              MAPI_DEFERRED_ERRORS, &type, &object);
        if (FAILED(hr)) {
          LOG_FAILED("IMsgStore::OpenEntry", hr);
          complete_ = false;
        } else if (type == MAPI_FOLDER) {
          enumFolder(IMAPIFolderPtr(object), handler);
        }
      }
    }
  } catch (const CInterruptedException&) {
    // On interruption endStore is not called; the handler gets it after normal completion and
    // after other failures.
    throw;
  } catch (...) {
    handler.endStore(store);
    throw;
  }
  handler.endStore(store);
}

void CMapiUtilities::enumFolder(const IMAPIFolderPtr& folder, CEnumEntriesHandler& handler) {
  const _variant_t nameValue = getProperty(folder, PR_DISPLAY_NAME_A);
  const std::string name = nameValue.vt == VT_BSTR ? nameValue.bstrVal : std::string();
  try {
    // Inside the guard: a start that fails after counting the folder in
    // still has its end.
    handler.startFolder(folder, name);
    enumFolderEntries(folder, name, handler);
  } catch (const CInterruptedException&) {
    throw;
  } catch (...) {
    // The end notice balances startFolder, then the failure travels to the enclosing row guard in
    // readTable, which logs it and moves on to the next sibling folder or store.
    handler.endFolder(folder, name);
    throw;
  }
  handler.endFolder(folder, name);
}

void CMapiUtilities::enumFolderEntries(const IMAPIFolderPtr& folder, const std::string& name,
                                       CEnumEntriesHandler& handler) {
  const _variant_t classValue = getProperty(folder, PR_CONTAINER_CLASS_A);
  const std::string containerClass = classValue.vt == VT_BSTR ? classValue.bstrVal : std::string();
  // A refused folder loses only its messages; the subfolder walk below still runs.
  if (handler.acceptFolder(containerClass, name)) {
    IMAPITablePtr contents;
    HRESULT hr = folder->GetContentsTable(MAPI_DEFERRED_ERRORS, &contents);
    if (FAILED(hr)) {
      LOG_FAILED("IMAPIFolder::GetContentsTable", hr);
      complete_ = false;
    } else {
      SizedSPropTagArray<2> columns;
      columns.aulPropTag[0] = PR_ENTRYID;
      columns.aulPropTag[1] = PR_MESSAGE_CLASS_A;
      readTable(contents, columns.get(), handler, "CMapiUtilities::enumEntries: unknown exception",
                [&](const SRow& row) {
                  const SPropValue* id = findValue(row, PR_ENTRYID);
                  if (!id) return;
                  const SPropValue* cls = findValue(row, PR_MESSAGE_CLASS_A);
                  const std::string messageClass =
                      cls && cls->Value.lpszA ? cls->Value.lpszA : std::string();
                  // Judged from the table row, so a refused message is not opened at all. A
                  // missing class is passed as an empty string.
                  if (!handler.acceptMessageClass(messageClass)) return;
                  ULONG type = 0;
                  IUnknownPtr entry;
                  HRESULT hr = folder->OpenEntry(
                      id->Value.bin.cb, reinterpret_cast<const ENTRYID*>(id->Value.bin.lpb),
                      nullptr, MAPI_DEFERRED_ERRORS, &type, &entry);
                  if (FAILED(hr)) {
                    LOG_FAILED("IMAPIFolder::OpenEntry", hr);
                    complete_ = false;
                    return;
                  }
                  handler.processEntry(type, entry);
                });
    }
  }

  IUnknownPtr object;
  HRESULT hr = folder->OpenProperty(PR_CONTAINER_HIERARCHY, &IID_IMAPITable, 0,
                                    MAPI_DEFERRED_ERRORS, &object);
  if (FAILED(hr)) {
    LOG_FAILED("IMAPIFolder::OpenProperty", hr);
    complete_ = false;
    return;
  }
  IMAPITablePtr hierarchy(object);
  SizedSPropTagArray<1> columns;
  columns.aulPropTag[0] = PR_ENTRYID;
  readTable(hierarchy, columns.get(), handler, "CMapiUtilities::enumEntries: unknown exception",
            [&](const SRow& row) {
              const SPropValue* id = findValue(row, PR_ENTRYID);
              if (!id) return;
              ULONG type = 0;
              IUnknownPtr entry;
              HRESULT hr = folder->OpenEntry(
                  id->Value.bin.cb, reinterpret_cast<const ENTRYID*>(id->Value.bin.lpb), nullptr,
                  MAPI_DEFERRED_ERRORS, &type, &entry);
              if (FAILED(hr)) {
                LOG_FAILED("IMAPIFolder::OpenEntry", hr);
                complete_ = false;
                return;
              }
              if (type != MAPI_FOLDER) return;
              IMAPIFolderPtr subfolder(entry);
              // Read back from the opened folder, not taken from the row; getProperty gives it as
              // hex text, the form held in excludedFolders_. A match returns before enumFolder,
              // which skips everything beneath the folder as well.
              const _variant_t own = getProperty(subfolder, PR_ENTRYID);
              if (own.vt == VT_BSTR && excludedFolders_.count(own.bstrVal)) return;
              enumFolder(subfolder, handler);
            });
}

// The result tells only whether the walk was interrupted. A table that can't be had, an attachment
// that fails to open or a handler that throws for one row still gives true.
bool CMapiUtilities::enumAttachments(const IMessagePtr& message,
                                     CEnumAttachmentsHandler& handler) {
  try {
    IMAPITablePtr table;
    if (FAILED(message->GetAttachmentTable(MAPI_DEFERRED_ERRORS, &table))) return true;
    SizedSPropTagArray<1> columns;
    columns.aulPropTag[0] = PR_ATTACH_NUM;
    readTable(table, columns.get(), handler, "CMapiUtilities::enumAttachments: unknown exception",
              [&](const SRow& row) {
                // Attachments are numbered from 0: every row that carries a
                // number is opened, 0 included.
                const SPropValue* number = findValue(row, PR_ATTACH_NUM);
                if (!number) return;
                IAttachPtr attachment;
                HRESULT hr = message->OpenAttach(ULONG(number->Value.l), nullptr,
                                                 MAPI_DEFERRED_ERRORS, &attachment);
                if (FAILED(hr)) {
                  LOG_FAILED("IMessage::OpenAttach", hr);
                  return;
                }
                handler.processAttachment(attachment);
              });
  } catch (const CInterruptedException&) {
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- properties
_variant_t CMapiUtilities::getProperty(const SPropValue& value) {
  // Stays empty for types outside the switch and after a failed conversion, so a caller tests for
  // VT_EMPTY.
  _variant_t result;
  try {
    switch (PROP_TYPE(value.ulPropTag)) {
      case PT_LONG: result = _variant_t(int32_t(value.Value.l)); break;
      case PT_BOOLEAN: result = _variant_t(value.Value.b != 0); break;
      case PT_STRING8:
        result = _variant_t(value.Value.lpszA ? value.Value.lpszA : "");
        break;
      case PT_UNICODE:
        result = _variant_t(value.Value.lpszW ? value.Value.lpszW : "");
        break;
      // A file time normally goes from UTC through local time to a DATE, which counts days from 30
      // December 1899 with the time as the fraction: 2.5 is noon on 1 January 1900.
      case PT_SYSTIME: {
        SYSTEMTIME st{};
        if (!FileTimeToSystemTime(&value.Value.ft, &st)) {
          logger_->logLastError("FileTimeToSystemTime", __FILE__, __LINE__);
          throw hresultFromLastError();
        }
        // The exception start time is kept in local time already.
        if (value.ulPropTag != PR_EXCEPTION_STARTTIME) {
          SYSTEMTIME local{};
          if (!SystemTimeToTzSpecificLocalTime(nullptr, &st, &local)) {
            logger_->logLastError("SystemTimeToTzSpecificLocalTime", __FILE__, __LINE__);
            throw hresultFromLastError();
          }
          st = local;
        }
        DATE date = 0;
        if (!SystemTimeToVariantTime(&st, &date)) {
          logger_->log("SystemTimeToVariantTime failed", __FILE__, __LINE__);
          throw HRESULT(E_FAIL);
        }
        // A DATE is a plain double, so the type is given explicitly; dateOf in the recurrence code
        // accepts nothing but VT_DATE.
        result = _variant_t(date, VT_DATE);
        break;
      }
      // The whole value: a shortened identifier opens nothing.
      case PT_BINARY: result = _variant_t(hexOf(value.Value.bin)); break;
      case PT_MV_STRING8:
      case PT_MV_UNICODE: {
        std::string text;
        const SLPSTRArray& values = value.Value.MVszA;
        for (ULONG i = 0; i < values.cValues; ++i) {
          // Null entries are left out and the rest joined, so Red, null, Blue becomes "Red; Blue".
          if (!values.lppszA[i]) continue;
          if (!text.empty()) text += "; ";
          text += values.lppszA[i];
        }
        result = _variant_t(text);
        break;
      }
      default: break;
    }
  } catch (const _com_error& e) {
    logger_->logComError(e, __FILE__, __LINE__);
    result.Clear();
  } catch (...) {
    // The HRESULTs thrown by the date steps land here too, so a bad date gives an empty variant
    // instead of an exception.
    logger_->log("CMapiUtilities::getProperty: unknown exception", __FILE__, __LINE__);
    result.Clear();
  }
  return result;
}

// Reads one property; a tag of type PT_UNSPECIFIED accepts whatever type the object holds. A null
// object, a failed call and an unmatched answer all give the empty variant, so the caller can't
// tell them apart.
_variant_t CMapiUtilities::getProperty(IMAPIProp* object, ULONG tag) {
  if (!object) return _variant_t();
  SizedSPropTagArray<1> tags;
  tags.aulPropTag[0] = tag;
  ULONG count = 0;
  SPropValue* values = nullptr;
  const HRESULT hr = object->GetProps(tags.get(), 0, &count, &values);
  CMapiSession::CAutoBuffer hold(session_, values);
  if (FAILED(hr)) {
    LOG_FAILED("IMAPIProp::GetProps", hr);
    return _variant_t();
  }
  if (count < 1 || !values || !answers(values[0].ulPropTag, tag)) return _variant_t();
  return getProperty(values[0]);
}

// Adds a tag for each name that resolves and leaves out the rest, so a caller has to check that a
// key is there before using it. The tags carry no property type.
void CMapiUtilities::getIDsFromNames(IMAPIProp* object, const NameMap& names,
                                     TagMap& tags) {
  if (names.empty()) return;
  if (!object) throw _com_error(E_POINTER);
  std::vector<MAPINAMEID*> array;
  array.reserve(names.size());
  for (const auto& [key, name] : names) array.push_back(name);
  SPropTagArray* resolved = nullptr;
  // The flags leave out MAPI_CREATE, so looking up an unknown name doesn't register it.
  const HRESULT hr = object->GetIDsFromNames(ULONG(array.size()), array.data(), 0, &resolved);
  CMapiSession::CAutoBuffer hold(session_, resolved);
  if (FAILED(hr)) {
    LOG_FAILED("IMAPIProp::GetIDsFromNames", hr);
    throw hr;
  }
  if (!resolved) return;
  ULONG i = 0;
  // Results are matched by position, which holds because the unchanged map is walked in the same
  // order as when the array was filled.
  for (const auto& [key, name] : names) {
    if (i >= resolved->cValues) break;
    const ULONG tag = resolved->aulPropTag[i++];
    if (PROP_TYPE(tag) != PT_ERROR) tags[key] = tag;
  }
}

void CMapiUtilities::getProperties(IMAPIProp* object, const TagMap& tags,
                                   ValueMap& values) {
  if (tags.empty()) return;
  if (!object) throw _com_error(E_POINTER);
  TagArray array(tags.size());
  size_t n = 0;
  for (const auto& [key, tag] : tags) array[n++] = tag;
  ULONG count = 0;
  SPropValue* read = nullptr;
  const HRESULT hr = object->GetProps(array.get(), 0, &count, &read);
  CMapiSession::CAutoBuffer hold(session_, read);
  if (SUCCEEDED(hr)) {
    size_t i = 0;
    // Values arrive in the order of the tags asked for, so position links them to keys. One that
    // came back as an error converts to an empty variant, and its key is left out.
    for (const auto& [key, tag] : tags) {
      if (i >= count) break;
      _variant_t value = getProperty(read[i++]);
      if (value.vt != VT_EMPTY) values[key] = std::move(value);
    }
    return;
  }
  LOG_FAILED("IMAPIProp::GetProps", hr);
  // One property can make the whole request fail, so each is now asked for alone and the readable
  // ones are kept.
  bool anyRead = false;
  for (const auto& [key, tag] : tags) {
    SizedSPropTagArray<1> one;
    one.aulPropTag[0] = tag;
    ULONG c = 0;
    SPropValue* v = nullptr;
    const HRESULT single = object->GetProps(one.get(), 0, &c, &v);
    CMapiSession::CAutoBuffer holdOne(session_, v);
    if (FAILED(single)) {
      logger_->log("IMAPIProp::GetProps failed for property " + key + ", tag 0x" + hexTag(tag),
                   nullptr, -1);
      continue;
    }
    if (c < 1 || !v || !answers(v[0].ulPropTag, tag)) continue;
    // Set before the conversion: a value that was read but can't be converted still counts as
    // read.
    anyRead = true;
    _variant_t value = getProperty(v[0]);
    if (value.vt != VT_EMPTY) values[key] = std::move(value);
  }
  // With nothing read at all, the error of the joint request is thrown, not that of a single read.
  if (!anyRead) throw hr;
}

// ---------------------------------------------------------------- identifiers
IMsgStorePtr CMapiUtilities::openMsgStore(const std::string& storeID, bool forWriting) {
  // Doesn't log on by itself; a session must already be held.
  if (!session_ || !session_->getSession())
    throw std::runtime_error("CMapiUtilities:openMsgStore: not connected");
  const std::vector<BYTE> id = QOR::binaryFromHex(storeID);
  IMsgStorePtr store;
  const HRESULT hr = session_->getSession()->OpenMsgStore(
      0, ULONG(id.size()), reinterpret_cast<const ENTRYID*>(id.data()), nullptr,
      MDB_NO_DIALOG | MAPI_DEFERRED_ERRORS | MDB_NO_MAIL | (forWriting ? MDB_WRITE : 0), &store);
  if (FAILED(hr)) {
    LOG_FAILED("IMAPISession::OpenMsgStore", hr);
    throw hr;
  }
  return store;
}

IUnknownPtr CMapiUtilities::openEntry(const std::string& entryID, const IMsgStorePtr& store) {
  const std::vector<BYTE> id = QOR::binaryFromHex(entryID);
  // The reported type isn't passed on, so the caller has to query the returned object for the
  // interface it needs.
  ULONG type = 0;
  IUnknownPtr entry;
  const HRESULT hr = store->OpenEntry(ULONG(id.size()), reinterpret_cast<const ENTRYID*>(id.data()),
                                      nullptr, MAPI_DEFERRED_ERRORS, &type, &entry);
  if (FAILED(hr)) {
    LOG_FAILED("IMsgStore::OpenEntry", hr);
    throw hr;
  }
  return entry;
}

IUnknownPtr CMapiUtilities::openEntry(const std::string& entryID, const std::string& storeID) {
  IMsgStorePtr store = openMsgStore(storeID, false);
  return openEntry(entryID, store);
}

void CMapiUtilities::splitItemID(const _bstr_t& itemID, std::string& entryID,
                                 std::string& storeID) {
  if (itemID.isNull()) throw std::runtime_error("CMapiUtilities::splitItemID: null item ID");
  const std::string& text = itemID.str();
  const size_t first = text.find('|');
  if (first == std::string::npos)
    throw std::runtime_error("CMapiUtilities::splitItemID: invalid item ID");
  // The entry is what precedes the first bar and the store what follows the last: 0A1B|x|0C2D
  // gives 0A1B and 0C2D and drops the middle. With a single bar both searches meet at it.
  entryID = text.substr(0, first);
  storeID = text.substr(text.rfind('|') + 1);
}
