/*
 * Lists the PIM items of a MAPI profile, turns one item into an XML document, and deletes items
 * through the Outlook object model. Listing walks the folders with a handler that writes an ID,
 * type, date and version for an item to the caller's store. That ID, "entry|store" or
 * "entry;minutes|store" for one occurrence of a series, is what the fetch and delete paths later
 * take apart, so the three must agree on its form. Item types are the bits 1, 2, 4 and 8
 * throughout. Listing and fetching hold a use count on the shared MAPI session, which postpones a
 * log-off until they are done.
 */
#include "pimsession/outlooksession.h"

#include "runtime/datetime.h"
#include "runtime/locks.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

using namespace MSXML2;

using IDispatchPtr = _com_ptr_t<IDispatch>;

namespace {

const char kLogonMutex[] = "Global\\QOR_Lumora_MAPI_Logon_Mutex";

// ---------------------------------------------------------------- named properties
GUID publicStrings = PS_PUBLIC_STRINGS;
GUID common = PSETID_Common;
GUID address = PSETID_Address;
GUID appointment = PSETID_Appointment;
GUID task = PSETID_Task;

// The result points at the caller's GUID instead of copying it, so the set must outlive the name.
// The sets above are non-const globals for that reason. An ID means something only together with
// its set.
MAPINAMEID byId(GUID& set, LONG id) {
  MAPINAMEID name{};
  name.lpguid = &set;
  name.ulKind = MNID_ID;
  name.Kind.lID = id;
  return name;
}

// Categories are named by a string, not a number, so the kind must be MNID_STRING for the other
// union member to be read.
MAPINAMEID keywordsName() {
  MAPINAMEID name{};
  name.lpguid = &publicStrings;
  name.ulKind = MNID_STRING;
  name.Kind.lpwstrName = "Keywords";
  return name;
}

MAPINAMEID nmCategories = keywordsName();
MAPINAMEID nmContacts = byId(common, 0x853A);
MAPINAMEID nmFileAs = byId(address, 0x8005);
MAPINAMEID nmBusinessAddress = byId(address, 0x801B);
MAPINAMEID nmHomeAddress = byId(address, 0x801A);
MAPINAMEID nmOtherAddress = byId(address, 0x801C);
MAPINAMEID nmSelectedAddress = byId(address, 0x8022);
MAPINAMEID nmWebPage = byId(address, 0x802B);
// Index n belongs to the keys "email" + (n + 1). The IDs of one address lie 0x10 above those of
// the previous one, with the type one below and the display name one above: 0x8082, 0x8083 and
// 0x8084 for the first address, 0x8092, 0x8093 and 0x8094 for the second.
MAPINAMEID nmEmail[3] = {byId(address, 0x8083), byId(address, 0x8093), byId(address, 0x80A3)};
MAPINAMEID nmEmailType[3] = {byId(address, 0x8082), byId(address, 0x8092),
                             byId(address, 0x80A2)};
MAPINAMEID nmEmailName[3] = {byId(address, 0x8084), byId(address, 0x8094),
                             byId(address, 0x80A4)};
MAPINAMEID nmLocation = byId(appointment, 0x8208);
MAPINAMEID nmAppointmentStart = byId(appointment, 0x820D);
MAPINAMEID nmRecurring = byId(appointment, 0x8223);
MAPINAMEID nmRecurrenceRefused = byId(appointment, 0x8232);
MAPINAMEID nmTaskStart = byId(common, 0x8516);
MAPINAMEID nmTaskDue = byId(common, 0x8517);
MAPINAMEID nmTaskStatus = byId(task, 0x8101);

// ---------------------------------------------------------------- values
// The text of a value by the variant conversion; empty for no value.
std::string textOf(const _variant_t& value) {
  if (value.vt == VT_EMPTY || value.vt == VT_NULL) return {};
  return _bstr_t(static_cast<const VARIANT&>(value)).str();
}

// A missing key and an empty value both give an empty string, so callers can't tell them apart and
// needn't check first.
std::string textOf(const CMapiUtilities::ValueMap& values, const char* key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : textOf(it->second);
}

// A date value as a DATE; 0 when missing.
DATE dateOf(const CMapiUtilities::ValueMap& values, const char* key) {
  auto it = values.find(key);
  if (it == values.end() || it->second.vt == VT_EMPTY) return 0;
  if (it->second.vt == VT_DATE) return it->second.date;
  // Values of other types go through the variant's own conversion, which throws a _com_error when
  // they can't be read as a number.
  return double(it->second);
}

std::string printed(const CMapiDateTime& date) {
  std::ostringstream text;
  date.print(text);
  return text.str();
}

// The occurrence minutes of an item ID's entry part, by the variant
// conversion (a _com_error when they are no number).
ULONG parseMinutes(const std::string& text) {
  _variant_t value(text);
  value.ChangeType(VT_UI4);
  return value.ulVal;
}

// Splits "entry;minutes" into the entry ID and the minutes (0 without them).
ULONG splitOccurrence(std::string& entryID) {
  // Expects the entry part alone, so splitItemID must run first. "ABCD;1500" leaves "ABCD" in
  // entryID and returns 1500. The minutes are parsed before the ID is cut, so a failed parse
  // leaves entryID unchanged.
  const size_t semicolon = entryID.find(';');
  if (semicolon == std::string::npos) return 0;
  const ULONG minutes = parseMinutes(entryID.substr(semicolon + 1));
  entryID.resize(semicolon);
  return minutes;
}

// Turns a failed HRESULT into a _com_error, so the catch blocks here handle raw interface calls
// like wrapped ones. Success codes other than S_OK pass.
void check(HRESULT hr) {
  if (FAILED(hr)) _com_issue_error(hr);
}

// The match is exact, so a derived class such as "IPM.Contact.Custom" gives 0. As 0 shares no bit
// with a mask, unknown classes are never accepted.
long classType(const std::map<std::string, long>& table, const std::string& name) {
  auto it = table.find(name);
  return it == table.end() ? 0 : it->second;
}

// The values are bits of the item type mask: a mask of 10 (2 + 8) accepts appointments and tasks.
// They must agree with the types set in processEntry and the switches in fetchItemDocument and
// deleteItem.
const std::map<std::string, long>& messageClasses() {
  static const std::map<std::string, long> table{{"IPM.Contact", 1},
                                                 {"IPM.Appointment", 2},
                                                 {"IPM.Post", 4},
                                                 {"IPM.StickyNote", 4},
                                                 {"IPM.Task", 8}};
  return table;
}

// Posts may lie in mail folders, so IPF.Note counts as type 4. Ordinary mail in such a folder is
// dropped afterwards, because IPM.Note isn't in the message class table.
const std::map<std::string, long>& folderClasses() {
  static const std::map<std::string, long> table{{"IPF.Contact", 1},
                                                 {"IPF.Appointment", 2},
                                                 {"IPF.Note", 4},
                                                 {"IPF.StickyNote", 4},
                                                 {"IPF.Task", 8}};
  return table;
}

}  // namespace

// ---------------------------------------------------------------- the session
// Marks a walk or a reading under way: the calls pumped meanwhile may ask
// for a log-off, which must not pull the MAPI session from under it.
class COutlookSession::SessionUse {
 public:
  explicit SessionUse(COutlookSession& session) : session_(session) { ++session_.uses_; }
  // Uses may nest: only the end of the last one carries out a postponed log-off. The pending mark
  // is cleared first, so one request leads to one log-off.
  ~SessionUse() {
    if (--session_.uses_ > 0 || !session_.logoffPending_) return;
    session_.logoffPending_ = false;
    session_.utilities_.logoff();
  }
  SessionUse(const SessionUse&) = delete;
  SessionUse& operator=(const SessionUse&) = delete;

 private:
  COutlookSession& session_;
};

// utilities_ keeps the address of mapiSession_ and of this object as its logger, so neither may go
// away before it. The public folder setting is read once here; a later change takes effect only
// with a new session object.
COutlookSession::COutlookSession()
    : mapiSession_(this, "mapi32.dll"), utilities_(this, &mapiSession_, isPublicFoldersEnabled()) {}

COutlookSession::~COutlookSession() = default;

// Runs when the last COM reference is gone. No exception may leave it, since the caller is a
// Release that can't report one.
void COutlookSession::FinalRelease() {
  try {
    disconnect();
  } catch (...) {
    log("COutlookSession::FinalRelease: unknown exception", __FILE__, __LINE__);
  }
}

// Ignores both arguments and opens nothing; fetchItemDocument logs on by itself when it needs the
// session.
HRESULT COutlookSession::connect(BSTR, BSTR) { return S_OK; }

HRESULT COutlookSession::disconnect() {
  try {
    // During a walk or a reading the log-off is only noted, and the last SessionUse carries it
    // out. S_OK therefore doesn't mean that the session is already logged off.
    if (uses_ > 0) {
      logoffPending_ = true;
      return S_OK;
    }
    utilities_.logoff();
    return S_OK;
  } catch (...) {
    log("COutlookSession::disconnect: unknown exception", __FILE__, __LINE__);
    return E_FAIL;
  }
}

// Public folders stay out of the walk unless the setting reads exactly "true"; a failure to read
// it is logged and counts as off.
bool COutlookSession::isPublicFoldersEnabled() {
  bool enabled = false;
  try {
    enabled = readPimSetting("public-folders") == "true";
  } catch (const _com_error& e) {
    logComError(e, __FILE__, __LINE__);
  } catch (...) {
    log("COutlookSession::isPublicFoldersEnabled: unknown exception", __FILE__, __LINE__);
  }
  if (enabled) log("COutlookSession::isPublicFoldersEnabled: true", __FILE__, __LINE__);
  return enabled;
}

bool COutlookSession::doGetItemIDs(const IPimStorePtr& store, LONG itemTypeMask) {
  // Declared before the handler so that it is destroyed after it: the handler releases its store
  // before a postponed log-off can run.
  SessionUse use(*this);
  CEnumEntriesHandler handler(this, store, itemTypeMask);
  // False means that the list is partial, so an item absent from it must not be taken as deleted.
  return utilities_.enumEntries(handler);
}

// ---------------------------------------------------------------- the item list
COutlookSession::CEnumEntriesHandler::CEnumEntriesHandler(COutlookSession* session,
                                                          const IPimStorePtr& store,
                                                          LONG itemTypeMask)
    : session_(session), store_(store), itemTypeMask_(itemTypeMask) {
  recurringEnabled_ = isRecurringEnabled();
  _variant_t now = CUtilities::getCurrentTime(true);
  // A DATE counts in days, so adding the setting moves the limit by that many days: 30 gives the
  // present moment plus 30 days. It is fixed once, so every series in the walk is measured against
  // the same limit.
  recurringCutoff_ = now.date + getRecurringCutoff();
}

COutlookSession::CEnumEntriesHandler::~CEnumEntriesHandler() {
  try {
    store_ = nullptr;
  } catch (...) {
    session_->log("COutlookSession::CEnumEntriesHandler::~CEnumEntriesHandler: unknown exception",
                  __FILE__, __LINE__);
  }
}

// Limits the days to 0 through 999: -5 becomes 0 and 5000 becomes 999. Text that is no number
// makes ChangeType throw, which is logged and gives 0, so series are then listed up to the present
// moment.
int COutlookSession::CEnumEntriesHandler::getRecurringCutoff() {
  try {
    _variant_t days(readPimSetting("recurring-cutoff"));
    days.ChangeType(VT_I4);
    if (days.lVal < 0) return 0;
    if (days.lVal > 999) return 999;
    return days.lVal;
  } catch (const _com_error& e) {
    session_->logComError(e, __FILE__, __LINE__);
  } catch (...) {
    session_->log("COutlookSession::CEnumEntriesHandler::getRecurringCutoff: unknown exception",
                  __FILE__, __LINE__);
  }
  return 0;
}

bool COutlookSession::CEnumEntriesHandler::isRecurringEnabled() {
  try {
    return readPimSetting("recurring-events") == "true";
  } catch (const _com_error& e) {
    session_->logComError(e, __FILE__, __LINE__);
  } catch (...) {
    session_->log("COutlookSession::CEnumEntriesHandler::isRecurringEnabled: unknown exception",
                  __FILE__, __LINE__);
  }
  return false;
}

bool COutlookSession::CEnumEntriesHandler::isInterrupted() { return session_->interrupted(); }

bool COutlookSession::CEnumEntriesHandler::acceptMessageClass(const std::string& messageClass) {
  return (classType(messageClasses(), messageClass) & itemTypeMask_) != 0;
}

// The name plays no part. A refused folder still has its subfolders walked, so a calendar below a
// folder of another kind is found.
bool COutlookSession::CEnumEntriesHandler::acceptFolder(const std::string& containerClass,
                                                        const std::string&) {
  return (classType(folderClasses(), containerClass) & itemTypeMask_) != 0;
}

void COutlookSession::CEnumEntriesHandler::startFolder(const IMAPIFolderPtr& folder,
                                                       const std::string& name) {
  const std::string containerClass = textOf(session_->utilities_.getProperty(folder,
                                                                             PR_CONTAINER_CLASS_A));
  // Remembers the running total so that endFolder can work out the difference. It is a stack
  // because folders nest.
  countStack_.push_back(itemCount_);
  session_->log("startFolder: " + name + (containerClass.empty() ? "" : " (" + containerClass + ")"),
                nullptr, -1);
  // Chooses the named properties by folder class. processEntry reads entries with the tags left
  // here, so this must run before the entries of a folder are processed.
  names_.clear();
  if (containerClass == "IPF.Appointment") {
    names_["recurring"] = &nmRecurring;
    names_["start-date"] = &nmAppointmentStart;
    names_["recurrence-refused"] = &nmRecurrenceRefused;
  } else if (containerClass == "IPF.Task") {
    names_["due-date"] = &nmTaskDue;
    names_["start-date"] = &nmTaskStart;
  }
  tags_.clear();
  // Named properties have no fixed tags: a store assigns its own numbers, so they are resolved
  // anew on each folder. The tags added below are fixed and need no lookup.
  session_->utilities_.getIDsFromNames(folder, names_, tags_);
  tags_["entry-id"] = PR_ENTRYID;
  tags_["last-modification-time"] = PR_LAST_MODIFICATION_TIME;
  tags_["message-class"] = PR_MESSAGE_CLASS_A;
  tags_["store-id"] = PR_STORE_ENTRYID;
  tags_["title"] = PR_SUBJECT_A;
}

void COutlookSession::CEnumEntriesHandler::endFolder(const IMAPIFolderPtr&,
                                                     const std::string& name) {
  // The total runs on across folders, so a folder's delta includes what was counted in its
  // subfolders in between: started at 40 and ended at 55 gives 15.
  long started = 0;
  if (!countStack_.empty()) {
    started = countStack_.back();
    countStack_.pop_back();
  }
  session_->log("endFolder:   " + name + ", item count == " + std::to_string(itemCount_) +
                    ", delta == " + std::to_string(itemCount_ - started),
                nullptr, -1);
}

// Reads the entry's values, picks type and date by message class, then inserts one row for a plain
// item or one for each occurrence of a series. An exception thrown here costs only this entry,
// because the walk guards each row.
void COutlookSession::CEnumEntriesHandler::processEntry(ULONG, const IUnknownPtr& entry) {
  IMAPIPropPtr object(entry);
  CMapiUtilities::ValueMap values;
  session_->utilities_.getProperties(object, tags_, values);

  const std::string messageClass = textOf(values, "message-class");
  long type = 0;
  DATE date = 0;
  if (messageClass == "IPM.Appointment") {
    type = 2;
    date = dateOf(values, "start-date");
  } else if (messageClass == "IPM.Contact") {
    type = 1;
    date = dateOf(values, "last-modification-time");
  } else if (messageClass == "IPM.Post" || messageClass == "IPM.StickyNote") {
    type = 4;
    date = dateOf(values, "last-modification-time");
  } else if (messageClass == "IPM.Task") {
    type = 8;
    // A task is dated by its due date, else its start date, else its last change, so one without
    // dates still gets a usable date.
    date = !textOf(values, "due-date").empty()     ? dateOf(values, "due-date")
           : !textOf(values, "start-date").empty() ? dateOf(values, "start-date")
                                                   : dateOf(values, "last-modification-time");
  } else {
    session_->log(
        "COutlookSession::CEnumEntriesHandler::processEntry: unrecognized message class " +
            messageClass,
        __FILE__, __LINE__);
    // Also reached when the message class couldn't be read and is therefore empty. Throwing keeps
    // the entry out of the store and out of the count.
    throw std::runtime_error(
        "COutlookSession::CEnumEntriesHandler::processEntry: unrecognized message class");
  }

  const std::string entryID = textOf(values, "entry-id");
  const std::string storeID = textOf(values, "store-id");
  // The last modification time as text serves as the version for every item type; all occurrences
  // of a series share that of the series.
  const std::string version = textOf(values, "last-modification-time");
  auto recurring = values.find("recurring");
  // The property is missing on contacts, notes and tasks, and may be missing on appointments;
  // those count as not recurring.
  const bool isRecurring = recurring != values.end() && recurring->second.vt == VT_BOOL &&
                           recurring->second.boolVal != VARIANT_FALSE;
  if (!isRecurring) {
    const std::string refused = textOf(values, "recurrence-refused");
    if (!refused.empty())
      session_->log("Series \"" + textOf(values, "title") + "\" shown at its first occurrence only: " +
                        refused,
                    __FILE__, __LINE__);
    check(store_->insert(entryID + "|" + storeID, type, date, version));
  } else if (recurringEnabled_) {
    CMapiRecurrence recurrence(session_->mapiSession_);
    recurrence.load(IMessagePtr(entry));
    CRecurrenceIterator iterator(recurrence);
    // The occurrences a series reports are its latest up to the cut-off:
    // counted from its start, a long series would report only its oldest
    // and never today's.
    iterator.startAtLatest(recurrence, CMapiDateTime(recurringCutoff_));
    while (iterator.hasNextOccurrence()) {
      // Each occurrence has its own guard, so a failed insert is logged and the remaining
      // occurrences are still listed.
      try {
        if (session_->isTracingOn()) {
          std::ostringstream text;
          iterator.print(text);
          session_->log(text.str(), __FILE__, __LINE__);
        }
        const CMapiDateTime occurrence = iterator.nextOccurrence();
        // Puts the occurrence between entry and store: entry "ABCD", store "EF01" and minute 1500
        // give "ABCD;1500|EF01". splitItemID and splitOccurrence undo this in the reverse order.
        const std::string id = entryID + ";" +
                               std::to_string(static_cast<ULONG>(occurrence.toMinutes())) + "|" +
                               storeID;
        check(store_->insert(id, type, occurrence.toVariantTime(), version));
      } catch (HRESULT hr) {
        session_->logHResult(hr, __FILE__, __LINE__);
      } catch (const _com_error& e) {
        session_->logComError(e, __FILE__, __LINE__);
      } catch (...) {
        session_->log("COutlookSession::CEnumEntriesHandler::processEntry: unknown exception",
                      __FILE__, __LINE__);
      }
    }
  }
  // A series counts once however many occurrences it has, and it counts even when recurring events
  // are switched off and nothing was inserted.
  ++itemCount_;
}

// ---------------------------------------------------------------- the item document
void COutlookSession::CEnumAttachmentsHandler::processAttachment(const IAttachPtr& attachment) {
  CMapiUtilities& utilities = session_->utilities_;
  // A changed occurrence is kept as an attachment of the series. The start is compared for exact
  // equality, so attachments without a date or with another start are passed over.
  const _variant_t start = utilities.getProperty(attachment, PR_EXCEPTION_STARTTIME);
  if (start.vt != VT_DATE || start.date != occurrence_) return;
  found_ = true;
  const _variant_t method = utilities.getProperty(attachment, PR_ATTACH_METHOD);
  // Only an embedded message can be opened as an IMessage and so hold the changed properties.
  if (method.vt == VT_I4 && method.lVal == ATTACH_EMBEDDED_MSG) {
    IUnknownPtr object;
    const HRESULT hr =
        attachment->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, &object);
    if (FAILED(hr)) {
      session_->logComErrorWithText("IAttach::OpenProperty", _com_error(hr), __FILE__, __LINE__);
    } else {
      IMessagePtr changed(object);
      // Only non-empty values are stored, so whatever the changed occurrence doesn't carry keeps
      // the value read from the series.
      utilities.getProperties(changed, tags_, values_);
    }
  }
  if (session_->isTracingOn())
    session_->log("Loaded properties for " + printed(CMapiDateTime(occurrence_)), __FILE__,
                  __LINE__);
}

// Opens the message, resolves the tags that suit the item type, reads their values, lays a changed
// occurrence over them and passes the result to buildItemDocument. Failing to open the message or
// an unknown type throws; trouble while reading attachments is only logged.
IXMLDOMDocument2Ptr COutlookSession::fetchItemDocument(const std::string& itemID, LONG itemType) {
  SessionUse use(*this);
  utilities_.logon();
  std::string entryID, storeID;
  CMapiUtilities::splitItemID(itemID, entryID, storeID);
  // Decided by the semicolon, not by the minutes, because splitOccurrence returns 0 both for no
  // minutes and for minute 0.
  const bool isOccurrence = entryID.find(';') != std::string::npos;
  const ULONG minutes = splitOccurrence(entryID);
  CMapiDateTime occurrence;
  if (isOccurrence) {
    // The cast picks the constructor that takes minutes; a floating-point DATE would be taken as
    // days.
    occurrence = CMapiDateTime(LONG(minutes));
    log("occurrence " + printed(occurrence), __FILE__, __LINE__);
  }
  IMessagePtr message(utilities_.openEntry(entryID, storeID));

  CMapiUtilities::NameMap names{{"categories", &nmCategories}, {"contacts", &nmContacts}};
  switch (itemType) {
    case 1:
      names["business-address"] = &nmBusinessAddress;
      for (int n = 0; n < 3; ++n) {
        const std::string email = "email" + std::to_string(n + 1);
        names[email] = &nmEmail[n];
        names[email + "-addresstype"] = &nmEmailType[n];
        names[email + "-displayname"] = &nmEmailName[n];
      }
      names["file-as"] = &nmFileAs;
      names["home-address"] = &nmHomeAddress;
      names["other-address"] = &nmOtherAddress;
      names["selected-address"] = &nmSelectedAddress;
      names["web-page"] = &nmWebPage;
      break;
    case 2:
      names["location"] = &nmLocation;
      names["start-date"] = &nmAppointmentStart;
      break;
    case 4: break;
    case 8:
      names["due-date"] = &nmTaskDue;
      names["start-date"] = &nmTaskStart;
      names["status"] = &nmTaskStatus;
      break;
    // Only single types are valid here; a combined mask such as 3 ends in this exception.
    default: throw std::runtime_error("COutlookSession::fetchItem: invalid itemType");
  }

  CMapiUtilities::TagMap tags;
  utilities_.getIDsFromNames(message, names, tags);
  tags["title"] = PR_SUBJECT_A;
  tags["body"] = PR_BODY_A;
  if (itemType == 1) {
    tags["business-fax"] = PR_BUSINESS_FAX_NUMBER_A;
    tags["business-phone"] = PR_BUSINESS_TELEPHONE_NUMBER_A;
    tags["company-name"] = PR_COMPANY_NAME_A;
    tags["first-name"] = PR_GIVEN_NAME_A;
    tags["full-name"] = PR_DISPLAY_NAME_A;
    tags["home-phone"] = PR_HOME_TELEPHONE_NUMBER_A;
    tags["job-title"] = PR_TITLE_A;
    tags["last-name"] = PR_SURNAME_A;
    tags["mobile-phone"] = PR_MOBILE_TELEPHONE_NUMBER_A;
    // A contact is titled by its file-as name. When that name has no tag in this store, the
    // subject tag set above stays.
    if (auto fileAs = tags.find("file-as"); fileAs != tags.end()) tags["title"] = fileAs->second;
  } else if (itemType == 8) {
    tags["priority"] = PR_IMPORTANCE;
  }

  CMapiUtilities::ValueMap values;
  utilities_.getProperties(message, tags, values);

  // Must follow the reading of the series, since the handler overwrites those values with the
  // changed ones. If it fails, the document is still built from what was read so far.
  if (!occurrence.isNull()) {
    try {
      CEnumAttachmentsHandler handler(this, occurrence.toVariantTime(), tags, values);
      utilities_.enumAttachments(message, handler);
    } catch (const _com_error& e) {
      logComError(e, __FILE__, __LINE__);
    } catch (...) {
      log("COutlookSession::fetchItem: unknown exception", __FILE__, __LINE__);
    }
    values["recurring-type"] = _variant_t("recurring");
  }

  // The values are moved away, so they must not be used after this line.
  IXMLDOMDocument2Ptr doc = buildItemDocument(std::move(values), itemType, *this);
  try {
    // Releases the message under a guard, so that an error in doing so is logged and the finished
    // document is still returned.
    message = nullptr;
  } catch (const _com_error& e) {
    logComError(e, __FILE__, __LINE__);
  } catch (...) {
    if (isTracingOn()) log("COutlookSession::fetchItem: mysterious exception", __FILE__, __LINE__);
  }
  return doc;
}

// Takes the values by copy because it rewrites them: codes become words and helper entries are
// added or removed before each non-empty value becomes a child element of <item>. Keys serve as
// element names, so they must be valid XML names.
IXMLDOMDocument2Ptr buildItemDocument(CMapiUtilities::ValueMap values, LONG itemType,
                                      MailLog& logger) {
  // Indexed directly by the item type, hence the gaps: 2 gives "calendar" and 8 gives "task". Gaps
  // such as 3 hold an empty text and set no type, and the range check keeps the index inside the
  // table.
  static const char* const kTypes[] = {"", "contact", "calendar", "", "note", "", "", "", "task"};
  if (itemType >= 1 && itemType <= 8 && *kTypes[itemType]) values["type"] = _variant_t(kTypes[itemType]);

  for (const char* email : {"email1", "email2", "email3"}) {
    const std::string name = email;
    // An address of type "EX" is an internal Exchange name, not an Internet address, so the
    // display name takes its place. The lookups by [] may add empty entries; the loop that writes
    // the elements skips them.
    if (textOf(values[name + "-addresstype"]) == "EX") values[name] = values[name + "-displayname"];
  }
  if (auto selected = values.find("selected-address"); selected != values.end()) {
    long n = 0;
    try {
      n = int32_t(selected->second);
    } catch (const _com_error&) {
    }
    static const char* const kAddresses[] = {"home-address", "business-address", "other-address"};
    // 1 is home, 2 business and 3 other, so 2 copies business-address. Any other number, or a
    // value that can't be converted (n stays 0), sets no mailing address. The number itself is
    // then erased so that it doesn't reach the document.
    if (n >= 1 && n <= 3) values["mailing-address"] = values[kAddresses[n - 1]];
    values.erase("selected-address");
  }
  // Accepts integer variants only. Text or a number outside the tables below is left as it is and
  // written unchanged.
  auto number = [](const _variant_t& v, long& n) {
    if (v.vt != VT_I4 && v.vt != VT_I2 && v.vt != VT_UI4) return false;
    n = int32_t(v);
    return true;
  };
  long n = 0;
  if (auto priority = values.find("priority");
      priority != values.end() && number(priority->second, n) && n >= 0 && n <= 2) {
    static const char* const kPriorities[] = {"Low", "Normal", "High"};
    priority->second = _variant_t(kPriorities[n]);
  }
  if (auto status = values.find("status");
      status != values.end() && number(status->second, n) && n >= 0 && n <= 4) {
    static const char* const kStatus[] = {"Not Started", "In Progress", "Completed",
                                          "Waiting on someone else", "Deferred"};
    status->second = _variant_t(kStatus[n]);
  }

  IXMLDOMDocument2Ptr doc = createDOMDocument(true);
  // Makes later node queries on the document use XPath, which isn't the default in every MSXML
  // version.
  doc->setProperty("SelectionLanguage", "XPath");
  doc->loadXML("<item/>");
  IXMLDOMElementPtr item = doc->get_documentElement();
  for (const auto& [name, value] : values) {
    try {
      std::string text;
      try {
        text = textOf(value);
        // Leaves out empty values, including those the lookups above created, so a missing element
        // means no value.
        if (text.empty()) continue;
        IXMLDOMElementPtr element = doc->createElement(name);
        element->put_text(text);
        // The line break before each element, and the last one after the loop, put every element
        // on a line of its own.
        item->appendChild(doc->createTextNode("\n"));
        item->appendChild(element);
      } catch (const _com_error& e) {
        logger.logComError(e, __FILE__, __LINE__);
        // The outer try also covers this logging, so a failure to report one value doesn't stop
        // the others from being written.
        logger.log("values[\"" + name + "\"] = \"" + text + "\"", __FILE__, __LINE__);
      }
    } catch (const _com_error& e) {
      logger.logComError(e, __FILE__, __LINE__);
    } catch (...) {
      logger.log("COutlookSession::fetchItem: unknown exception", __FILE__, __LINE__);
    }
  }
  item->appendChild(doc->createTextNode("\n"));
  return doc;
}

// ---------------------------------------------------------------- deletion
void COutlookSession::doDeleteItem(const std::string& itemID, LONG itemType) {
  // Waits without limit and is held through all attempts below, so other holders of the mutex may
  // wait until the last retry is over.
  CNamedMutex hold(kLogonMutex, INFINITE);
  std::string entryID, storeID;
  CMapiUtilities::splitItemID(itemID, entryID, storeID);
  const bool isOccurrence = entryID.find(';') != std::string::npos;
  const ULONG minutes = splitOccurrence(entryID);
  if (isOccurrence)
    log("COutlookSession::deleteItem: occurrence " + printed(CMapiDateTime(LONG(minutes))),
        __FILE__, __LINE__);
  // Created once, before the loop: a failure to start the object model isn't retried but goes
  // straight to the caller.
  COutlookApplication application;
  // Makes up to 20 attempts with 100 ms between them, so about 1.9 seconds of waiting at most. The
  // first failure leaves 19 and logs "retry 1"; the twentieth leaves 0 and is rethrown. Exceptions
  // of other types aren't caught and end the loop at once.
  for (int attempts = 20;;) {
    --attempts;
    try {
      application.deleteItem(entryID, storeID, itemType, minutes);
      return;
    } catch (const _com_error& e) {
      logComError(e, __FILE__, __LINE__);
      if (attempts == 0) throw;
    } catch (const std::exception& e) {
      logException(e, __FILE__, __LINE__);
      if (attempts == 0) throw;
    }
    log("COutlookSession::deleteItem: retry " + std::to_string(20 - attempts), __FILE__, __LINE__);
    Sleep(100);
  }
}

COutlookApplication::COutlookApplication() {
  IUnknownPtr unknown;
  const HRESULT hr = CoCreateInstance(CLSID_Application, nullptr, CLSCTX_ALL, IID_IUnknown,
                                      reinterpret_cast<void**>(&unknown));
  if (hr == E_NOINTERFACE) return;
  if (FAILED(hr)) _com_issue_error(hr);
  // The model is in process here, so it runs already.
  OleRun(unknown);
  application_ = _ApplicationPtr(unknown);
}

// Finds one occurrence in two steps: it asks the pattern for the exact date, then searches the
// changed occurrences by their present start. It throws when neither finds it, so the caller never
// gets the series instead.
_AppointmentItemPtr COutlookApplication::getOccurrence(const _AppointmentItemPtr& appointment,
                                                       ULONG minutes) {
  const CMapiDateTime wanted{LONG(minutes)};
  log("COutlookApplication::getOccurrence: looking for " + printed(wanted), __FILE__, __LINE__);
  RecurrencePatternPtr pattern;
  check(appointment->GetRecurrencePattern(&pattern));
  const DATE date = wanted.toVariantTime();
  try {
    _AppointmentItemPtr item;
    // Fails for a date the pattern doesn't produce, such as that of a moved occurrence. The
    // failure is swallowed because the search below covers that case.
    check(pattern->GetOccurrence(date, &item));
    if (item) return item;
  } catch (...) {
  }
  ExceptionsPtr exceptions;
  check(pattern->get_Exceptions(&exceptions));
  LONG count = 0;
  check(exceptions->get_Count(&count));
  // Outlook collections count from 1. An exception whose item can't be read, such as a deleted
  // occurrence, is skipped and the search goes on.
  for (LONG i = 1; i <= count; ++i) {
    try {
      ExceptionPtr exception;
      check(exceptions->Item(_variant_t(int32_t(i), VT_INT), &exception));
      _AppointmentItemPtr item;
      check(exception->get_AppointmentItem(&item));
      DATE start = 0;
      check(item->get_Start(&start));
      const CMapiDateTime startDate(start);
      log("COutlookApplication::getOccurrence: checking exception " + std::to_string(i) + " at " +
              printed(startDate),
          __FILE__, __LINE__);
      // The start went through CMapiDateTime just as the wanted date did, so both have been
      // converted alike before being compared for equality.
      if (startDate.toVariantTime() == date) return item;
    } catch (...) {
    }
  }
  throw std::runtime_error(
      "COutlookApplication::getOccurrence: failed to locate the specific occurrence");
}

void COutlookApplication::deleteItem(const std::string& entryID, const std::string& storeID,
                                     LONG itemType, ULONG minutes) {
  _NameSpacePtr ns;
  check(application_->GetNamespace("MAPI", &ns));
  IDispatchPtr item;
  check(ns->GetItemFromID(entryID, _variant_t(storeID), &item));
  switch (itemType) {
    case 1: check(_ContactItemPtr(item)->Delete()); break;
    case 2: {
      _AppointmentItemPtr appointment(item);
      VARIANT_BOOL recurring = VARIANT_FALSE;
      // Only an ID with minutes asks whether the item recurs. With 0 minutes the item itself is
      // deleted, which for a series means the whole series.
      if (minutes) check(appointment->get_IsRecurring(&recurring));
      if (minutes && recurring != VARIANT_FALSE) appointment = getOccurrence(appointment, minutes);
      check(appointment->Delete());
      break;
    }
    case 4:
      try {
        // Type 4 stands for both sticky notes and posts, and the ID doesn't say which. A
        // _com_error from the note attempt leads to a second try as a post, whose own error
        // reaches the caller.
        check(_NoteItemPtr(item)->Delete());
      } catch (const _com_error&) {
        check(_PostItemPtr(item)->Delete());
      }
      break;
    case 8: check(_TaskItemPtr(item)->Delete()); break;
    default: throw std::runtime_error("COutlookApplication::deleteItem: invalid itemType");
  }
}
