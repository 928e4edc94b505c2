/*
 * Runs a mail session over Extended MAPI: it loads and initialises the library, logs on when first
 * needed, lists the messages of the profile's stores, and opens or deletes one by its ID. The
 * listing goes from fillMessageIDs through fillStore and the recursive fillFolder to fillMessage,
 * which inserts an "entry|store" ID into the mail store. Those IDs come back later and are split
 * to reopen store and message. session_ is shared by these calls, and uses_ makes a disconnect
 * wait while it is above zero. Shutting down runs in order: log-off, MAPIUninitialize, unloading.
 */
#include "mailsession/outlooksession.h"

#include "platform/mail/outlook.h"
#include "runtime/locks.h"
#include "settings/qorproperties.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace {

// logon and doDeleteMessage both hold this mutex, so neither runs during the other, in this
// process or in another one that uses the name.
constexpr char kLogonMutex[] = "Global\\QOR_Lumora_MAPI_Logon_Mutex";
// No store may put up its own dialog during a walk. With deferred errors an open can succeed and
// its failure show up at a later call on the object, so the calls that follow need their own
// checks.
constexpr ULONG kStoreOpenFlags = MDB_NO_DIALOG | MAPI_DEFERRED_ERRORS | MDB_NO_MAIL;

[[noreturn]] void throwLastError() {
  const DWORD error = GetLastError();
  throw HRESULT(error ? HRESULT_FROM_WIN32(error) : E_FAIL);
}

std::string hexText(unsigned long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%lX", value);
  return text;
}

std::string lowerHex(unsigned long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%lx", value);
  return text;
}

// Seconds since 1970 of a FILETIME (UTC).
int64_t unixTime(const FILETIME& time) {
  // A FILETIME counts 100-nanosecond ticks from 1601, and 11644473600 seconds lie between 1601 and
  // 1970. 116444736000000000 ticks give 11644473600 - 11644473600 = 0. The subtraction is done in
  // signed numbers, so earlier times come out negative; parts of a second are dropped.
  return int64_t(fileTimeTicks(time) / 10000000ull) - 11644473600ll;
}

std::string hexOf(const SBinary& bin) { return QOR::hexFromBinary(bin.lpb, bin.cb); }

}  // namespace

// The setting is read once here, so a change to it reaches new sessions and not this one.
COutlookSession::COutlookSession() { publicFoldersEnabled_ = isPublicFoldersEnabled(); }

HRESULT COutlookSession::FinalConstruct() {
  log("COutlookSession::FinalConstruct", __FILE__, __LINE__);
  return S_OK;
}

// Logs off before unloading, because Logoff runs code that belongs to the library. Exceptions stop
// here so that releasing the object can't throw.
void COutlookSession::FinalRelease() {
  try {
    log("COutlookSession::FinalRelease", __FILE__, __LINE__);
    disconnect();
    unloadClientLibrary();
  } catch (...) {
    log("COutlookSession::FinalRelease: unknown exception", __FILE__, __LINE__);
  }
}

// Public folders are walked just when the attribute reads "true" in any letter case: "True"
// enables them, "1" doesn't. A setting that can't be read counts as off.
bool COutlookSession::isPublicFoldersEnabled() {
  try {
    IPropertiesPtr properties;
    HRESULT hr = properties.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL);
    if (FAILED(hr) && hr != E_NOINTERFACE) _com_issue_error(hr);
    BSTR value;
    hr = properties->getAttributeByPath("email", "public-folders", &value);
    if (FAILED(hr)) _com_issue_error(hr);
    std::string text = value;
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text == "true";
  } catch (const _com_error& e) {
    logComError(e, __FILE__, __LINE__);
  } catch (...) {
    log("COutlookSession::isPublicFoldersEnabled: unknown exception", __FILE__, __LINE__);
  }
  return false;
}

// ---------------------------------------------------------------- the library and the log-on
void COutlookSession::loadClientLibrary() {
  CMAPISession::loadClientLibrary();
  // Kept apart from the loaded module: if MAPIInitialize fails, the library stays loaded and the
  // next call tries the initialisation again.
  if (mapiInitialized_) return;
  auto initialize = reinterpret_cast<LPMAPIINITIALIZE>(procAddress("MAPIInitialize"));
  if (!initialize) {
    logLastError("GetProcAddress(MAPIInitialize)", __FILE__, __LINE__);
    throwLastError();
  }
  // With this flag MAPI delivers notifications on a thread of its own instead of through the
  // message queue of the thread that initialised it.
  MAPIINIT_0 init{MAPI_INIT_VERSION, MAPI_MULTITHREAD_NOTIFICATIONS};
  const HRESULT hr = initialize(&init);
  if (FAILED(hr)) {
    logComErrorWithText("MAPIInitialize failed", _com_error(hr), __FILE__, __LINE__);
    throw hr;
  }
  mapiInitialized_ = true;
}

// MAPIUninitialize has to be found and called while the module is still loaded, so the base class
// unloads last. The flag was set after a successful MAPIInitialize, which keeps the two calls
// paired.
void COutlookSession::unloadClientLibrary() {
  if (mapiInitialized_) {
    mapiInitialized_ = false;
    auto uninitialize = reinterpret_cast<LPMAPIUNINITIALIZE>(procAddress("MAPIUninitialize"));
    if (uninitialize) uninitialize();
    else logLastError("GetProcAddress(MAPIUninitialize)", __FILE__, __LINE__);
  }
  CMAPISession::unloadClientLibrary();
}

// Does nothing when a session exists, so operations can call it first without checking. Whatever
// goes wrong leaves as an HRESULT: one already thrown passes through, anything else becomes
// E_FAIL.
void COutlookSession::logon() {
  if (session_) return;
  try {
    CNamedMutex hold(kLogonMutex, INFINITE);
    log("COutlookSession::logon", __FILE__, __LINE__);
    loadClientLibrary();
    auto logonEx = reinterpret_cast<LPMAPILOGONEX>(procAddress("MAPILogonEx"));
    if (!logonEx) {
      logLastError("GetProcAddress(MAPILogonEx)", __FILE__, __LINE__);
      throwLastError();
    }
    IMAPISession* session = nullptr;
    HRESULT hr = logonEx(0, nullptr, nullptr,
                         MAPI_LOGON_UI | MAPI_NEW_SESSION | MAPI_EXTENDED | MAPI_USE_DEFAULT | MAPI_NO_MAIL,
                         &session);
    // The first attempt asks for a session of its own. If that is refused, this one drops
    // MAPI_NEW_SESSION, so a session shared by another program can be joined.
    if (FAILED(hr))
      hr = logonEx(0, nullptr, nullptr,
                   MAPI_LOGON_UI | MAPI_ALLOW_OTHERS | MAPI_EXTENDED | MAPI_USE_DEFAULT | MAPI_NO_MAIL,
                   &session);
    if (FAILED(hr)) {
      logComErrorWithText("MAPILogonEx failed", _com_error(hr), __FILE__, __LINE__);
      throw hr;
    }
    // Attach takes over the reference that MAPILogonEx returned, without adding one.
    session_.Attach(session);
  } catch (HRESULT) {
    throw;
  } catch (...) {
    log("COutlookSession::logon: unknown exception", __FILE__, __LINE__);
    throw E_FAIL;
  }
}

// Succeeds without logging on and ignores both arguments; online, fillMessageIDs, fillHeaders and
// fillParts call logon themselves.
HRESULT COutlookSession::connect(BSTR, BSTR) { return S_OK; }

HRESULT COutlookSession::disconnect() {
  try {
    log("COutlookSession::disconnect", __FILE__, __LINE__);
    // A call that arrives while messages are pumped during an operation can end up here. The
    // log-off is then just noted, and the caller gets S_OK although the session is still open.
    if (uses_ > 0) {
      // The walk below this call holds the session's objects.
      if (session_) logoffPending_ = true;
      return S_OK;
    }
    return logoff();
  } catch (...) {
    log("COutlookSession::disconnect: unknown exception", __FILE__, __LINE__);
    return E_FAIL;
  }
}

HRESULT COutlookSession::logoff() {
  if (!session_) return S_OK;
  CComPtr<IMAPISession> session;
  // Moved out first, so session_ is empty while Logoff runs and stays empty if it fails; the next
  // logon then starts a new session. The local pointer releases the last reference held here on
  // return.
  session.Attach(session_.Detach());
  const HRESULT hr = session->Logoff(0, 0, 0);
  if (FAILED(hr)) logComErrorWithText("IMAPISession::Logoff failed", _com_error(hr), __FILE__, __LINE__);
  return hr;
}

// ---------------------------------------------------------------- online
HRESULT COutlookSession::online(VARIANT_BOOL* pOnline) {
  if (!pOnline) return E_POINTER;
  try {
    // Stays false if the status table can't be opened, in which case the call still returns S_OK.
    // After an exception *pOnline is left unwritten.
    VARIANT_BOOL answer = VARIANT_FALSE;
    logon();
    SessionUse use(*this);
    CComPtr<IMAPISession> session = session_;
    CComPtr<IMAPITable> table;
    HRESULT hr = session->GetStatusTable(0, &table);
    if (FAILED(hr)) {
      logComErrorWithText("IMAPISession::GetStatusTable failed", _com_error(hr), __FILE__, __LINE__);
    } else {
      SizedSPropTagArray<6> columns{6, {PR_DISPLAY_NAME_A, PR_PROVIDER_DLL_NAME_A, PR_STATUS_CODE,
                                        PR_RESOURCE_FLAGS, PR_RESOURCE_METHODS, PR_RESOURCE_TYPE}};
      readTable(table, columns.get(), "COutlookSession::online", [&](const SRow& row) {
        // The defaults matter for rows that lack a column: a status of -1 has every bit set,
        // STATUS_OFFLINE included, so a transport without a status code counts as offline, and a
        // type of -1 matches no provider.
        LONG statusCode = -1, flags = -1, methods = -1, type = -1;
        std::string name, dll;
        for (ULONG i = 0; i < row.cValues; ++i) {
          const SPropValue& v = row.lpProps[i];
          switch (v.ulPropTag) {
            case PR_DISPLAY_NAME_A: name = getProperty(v); break;
            case PR_PROVIDER_DLL_NAME_A: dll = getProperty(v); break;
            case PR_STATUS_CODE: statusCode = v.Value.l; break;
            case PR_RESOURCE_FLAGS: flags = v.Value.l; break;
            case PR_RESOURCE_METHODS: methods = v.Value.l; break;
            case PR_RESOURCE_TYPE: type = v.Value.l; break;
          }
        }
        log("COutlookSession::online: " + name + ", DLL == " + dll + ", statusCode == " +
                lowerHex(ULONG(statusCode)) + ", resourceFlags == " + lowerHex(ULONG(flags)) +
                ", resourceMethods == " + lowerHex(ULONG(methods)) + ", resourceType == " +
                std::to_string(type),
            __FILE__, __LINE__);
        // One matching row is enough, as nothing sets the answer back: a transport whose offline
        // bit is clear, or the row with this name whatever its status.
        if ((type == LONG(MAPI_TRANSPORT_PROVIDER) && !(statusCode & STATUS_OFFLINE)) ||
            name == "Microsoft Outlook Internet Settings")
          answer = VARIANT_TRUE;
      });
    }
    if (answer == VARIANT_FALSE)
      log("COutlookSession::online: *** no online transport ***", __FILE__, __LINE__);
    *pOnline = answer;
    return S_OK;
  } catch (...) {
    log("COutlookSession::online: unknown exception", __FILE__, __LINE__);
    return E_FAIL;
  }
}

// ---------------------------------------------------------------- the walk
void COutlookSession::fillMessageIDs(const IMailStorePtr& mailStore) {
  logon();
  SessionUse use(*this);
  // Its own reference: a log-off pumped in meanwhile waits for the walk.
  CComPtr<IMAPISession> session = session_;
  // Counted anew for each walk; fillFolder logs the running total and its own share.
  messageCount_ = 0;
  CComPtr<IMAPITable> stores;
  HRESULT hr = session->GetMsgStoresTable(0, &stores);
  if (FAILED(hr)) {
    logComErrorWithText("IMAPISession::GetMsgStoresTable failed", _com_error(hr), __FILE__, __LINE__);
    // Called wherever a store, folder or message had to be left out because of an error, while the
    // walk goes on with the rest. Items passed over by design, such as skipped folders, don't lead
    // to it.
    listingIncomplete();
    return;
  }
  SizedSPropTagArray<1> columns{1, {PR_ENTRYID}};
  readTable(stores, columns.get(), "COutlookSession::fillMessageIDs", [&](const SRow& row) {
    throwIfInterrupted();
    for (ULONG i = 0; i < row.cValues; ++i) {
      const SPropValue& v = row.lpProps[i];
      if (v.ulPropTag != PR_ENTRYID) continue;
      CComPtr<IMsgStore> store;
      hr = session->OpenMsgStore(0, v.Value.bin.cb, reinterpret_cast<const ENTRYID*>(v.Value.bin.lpb),
                                 nullptr, kStoreOpenFlags, &store);
      if (FAILED(hr)) {
        logComErrorWithText("IMAPISession::OpenMsgStore failed", _com_error(hr), __FILE__, __LINE__);
        listingIncomplete();
        continue;
      }
      fillStore(mailStore, store);
    }
  });
}

// Finds the store's top mail folder, collects the folders to leave out and starts the recursion.
// An InterruptedException is passed on and ends the whole walk; any other exception is logged and
// costs the rest of this store, so the next one is still listed.
void COutlookSession::fillStore(const IMailStorePtr& mailStore, IMsgStore* store) {
  try {
    SizedSPropTagArray<5> tags{5, {PR_IPM_SUBTREE_ENTRYID, PR_IPM_OUTBOX_ENTRYID, PR_IPM_WASTEBASKET_ENTRYID,
                                   PR_IPM_FAVORITES_ENTRYID, PR_IPM_PUBLIC_FOLDERS_ENTRYID}};
    ULONG count = 0;
    SPropValue* values = nullptr;
    HRESULT hr = store->GetProps(tags.get(), 0, &count, &values);
    CAutoBuffer buffer(this, values);
    if (FAILED(hr)) {
      logComErrorWithText("IMsgStore::GetProps failed", _com_error(hr), __FILE__, __LINE__);
      listingIncomplete();
      return;
    }
    // GetProps returns values in the order of the tags asked for, with an error type in the tag of
    // one that is missing. A store without this folder holds no ordinary mail tree and is passed
    // over without an error.
    if (count < 1 || values[0].ulPropTag != PR_IPM_SUBTREE_ENTRYID) return;
    ULONG type = 0;
    CComPtr<IUnknown> object;
    hr = store->OpenEntry(values[0].Value.bin.cb, reinterpret_cast<const ENTRYID*>(values[0].Value.bin.lpb),
                          nullptr, MAPI_DEFERRED_ERRORS, &type, &object);
    if (FAILED(hr)) {
      logComErrorWithText("IMsgStore::OpenEntry failed", _com_error(hr), __FILE__, __LINE__);
      listingIncomplete();
      return;
    }
    if (type != MAPI_FOLDER) return;
    SkipSet skip;
    // Properties the store lacks fail the tag tests and add nothing. With public folders off and
    // no favorites folder, the set ends up with three IDs: outbox, wastebasket and public folders.
    for (ULONG i = 1; i < count && i < 5; ++i) {
      const ULONG tag = values[i].ulPropTag;
      const bool skipped = tag == PR_IPM_OUTBOX_ENTRYID || tag == PR_IPM_WASTEBASKET_ENTRYID ||
                           tag == PR_IPM_FAVORITES_ENTRYID ||
                           (tag == PR_IPM_PUBLIC_FOLDERS_ENTRYID && !publicFoldersEnabled_);
      if (!skipped) continue;
      const std::string hex = getProperty(values[i]);
      // An empty entry would match a subfolder whose own ID can't be read, since getProperty
      // returns an empty string for that too, and the folder would be skipped.
      if (!hex.empty()) skip.insert(hex);
    }
    fillFolder(mailStore, static_cast<IMAPIFolder*>(object.p), skip);
  } catch (const InterruptedException&) {
    throw;
  } catch (HRESULT e) {
    logComErrorWithText("COM Error", _com_error(e), __FILE__, __LINE__);
    listingIncomplete();
  } catch (const _com_error& e) {
    logComErrorWithText("COM Error", e, __FILE__, __LINE__);
    listingIncomplete();
  } catch (const std::exception& e) {
    logException(e, __FILE__, __LINE__);
    listingIncomplete();
  } catch (...) {
    log("COutlookSession::fillMessageIDs: unknown exception", __FILE__, __LINE__);
    listingIncomplete();
  }
}

// Lists the messages of one folder, then calls itself for each subfolder not in skip. The starting
// folder isn't tested against skip itself. If the contents can't be opened the subfolders are
// still walked; if the hierarchy can't, the messages already inserted stay.
void COutlookSession::fillFolder(const IMailStorePtr& mailStore, IMAPIFolder* folder,
                                 const SkipSet& skip) {
  throwIfInterrupted();
  const std::string name = getProperty(folder, PR_DISPLAY_NAME_A);
  log("COutlookSession::fillMessageIDs: " + name, __FILE__, __LINE__);

  CComPtr<IMAPITable> contents;
  HRESULT hr = folder->GetContentsTable(MAPI_DEFERRED_ERRORS, &contents);
  if (FAILED(hr)) {
    logComErrorWithText("IMAPIFolder::GetContentsTable failed", _com_error(hr), __FILE__, __LINE__);
    listingIncomplete();
  } else {
    // Subfolders are walked after the log line below, so the difference is the count for this
    // folder alone.
    const LONG before = messageCount_;
    SizedSPropTagArray<2> columns{2, {PR_ENTRYID, PR_MESSAGE_CLASS_A}};
    readTable(contents, columns.get(), "COutlookSession::fillMessageIDs", [&](const SRow& row) {
      throwIfInterrupted();
      const SBinary* entry = nullptr;
      std::string messageClass;
      for (ULONG i = 0; i < row.cValues; ++i) {
        const SPropValue& v = row.lpProps[i];
        // Points into the row, so it is used within this callback and not kept.
        if (v.ulPropTag == PR_ENTRYID) entry = &v.Value.bin;
        else if (v.ulPropTag == PR_MESSAGE_CLASS_A && v.Value.lpszA) messageClass = v.Value.lpszA;
      }
      // Lets through ordinary mail and non-delivery reports. The comparison is exact, so
      // appointments, contacts and classes derived from IPM.Note are passed over, without marking
      // the listing incomplete.
      if (!entry || (messageClass != "IPM.Note" && messageClass != "REPORT.IPM.NOTE.NDR")) return;
      ULONG type = 0;
      CComPtr<IUnknown> object;
      hr = folder->OpenEntry(entry->cb, reinterpret_cast<const ENTRYID*>(entry->lpb), nullptr,
                             MAPI_DEFERRED_ERRORS, &type, &object);
      if (FAILED(hr)) {
        logComErrorWithText("IMAPIFolder::OpenEntry failed", _com_error(hr), __FILE__, __LINE__);
        listingIncomplete();
        return;
      }
      if (type == MAPI_MESSAGE) fillMessage(mailStore, static_cast<IMessage*>(object.p));
    });
    log("COutlookSession::fillMessageIDs: " + name + ", message count == " +
            std::to_string(messageCount_) + ", delta == " + std::to_string(messageCount_ - before),
        __FILE__, __LINE__);
    // Released before the recursion, so a deep chain of folders doesn't keep a contents table open
    // at each level.
    contents.Release();
  }

  throwIfInterrupted();
  CComPtr<IUnknown> hierarchy;
  hr = folder->OpenProperty(PR_CONTAINER_HIERARCHY, &IID_IMAPITable, 0, MAPI_DEFERRED_ERRORS, &hierarchy);
  if (FAILED(hr)) {
    logComErrorWithText("IMAPIFolder::OpenProperty failed", _com_error(hr), __FILE__, __LINE__);
    listingIncomplete();
    return;
  }
  SizedSPropTagArray<1> columns{1, {PR_ENTRYID}};
  readTable(static_cast<IMAPITable*>(hierarchy.p), columns.get(), "COutlookSession::fillMessageIDs", [&](const SRow& row) {
    throwIfInterrupted();
    for (ULONG i = 0; i < row.cValues; ++i) {
      const SPropValue& v = row.lpProps[i];
      if (v.ulPropTag != PR_ENTRYID) continue;
      ULONG type = 0;
      CComPtr<IUnknown> object;
      hr = folder->OpenEntry(v.Value.bin.cb, reinterpret_cast<const ENTRYID*>(v.Value.bin.lpb), nullptr,
                             MAPI_DEFERRED_ERRORS, &type, &object);
      if (FAILED(hr)) {
        logComErrorWithText("IMAPIFolder::OpenEntry failed", _com_error(hr), __FILE__, __LINE__);
        listingIncomplete();
        continue;
      }
      if (type != MAPI_FOLDER) continue;
      auto* subfolder = static_cast<IMAPIFolder*>(object.p);
      // The ID is read from the opened folder because the one in a table row can be a short-term
      // ID, which wouldn't equal the one the store gave for the same folder.
      if (!skip.count(getProperty(subfolder, PR_ENTRYID))) fillFolder(mailStore, subfolder, skip);
    }
  });
}

// Takes the ID, date and direction of one message and inserts them into the mail store. Its
// failures are logged and mark the listing incomplete, but don't leave the method, so one bad
// message doesn't end the folder.
void COutlookSession::fillMessage(const IMailStorePtr& mailStore, IMessage* message) {
  SizedSPropTagArray<6> tags{6, {PR_ENTRYID, PR_STORE_ENTRYID, PR_CREATION_TIME, PR_CLIENT_SUBMIT_TIME,
                                 PR_RECEIVED_BY_ADDRTYPE_A, PR_RECEIVED_BY_EMAIL_ADDRESS_A}};
  ULONG count = 0;
  SPropValue* values = nullptr;
  const HRESULT hr = message->GetProps(tags.get(), 0, &count, &values);
  CAutoBuffer buffer(this, values);
  if (FAILED(hr)) {
    logComErrorWithText("IMessage::GetProps failed", _com_error(hr), __FILE__, __LINE__);
    listingIncomplete();
    return;
  }
  // Both IDs are needed to find the message again, so without either of them it can't be listed.
  if (count < 2 || values[0].ulPropTag != PR_ENTRYID || values[1].ulPropTag != PR_STORE_ENTRYID) {
    listingIncomplete();
    return;
  }
  try {
    // Entry bytes 00 12 and store bytes 34 give "0012|34", the form that splitMessageID takes
    // apart. The ID comes from the message itself, not from the table row, so that it can still be
    // used in a later session.
    const std::string id = hexOf(values[0].Value.bin) + "|" + hexOf(values[1].Value.bin);
    // The later assignments win: the submit time if there is one, else the creation time, else the
    // present moment.
    int64_t time = std::time(nullptr);
    if (count > 2 && values[2].ulPropTag == PR_CREATION_TIME) time = unixTime(values[2].Value.ft);
    if (count > 3 && values[3].ulPropTag == PR_CLIENT_SUBMIT_TIME) time = unixTime(values[3].Value.ft);
    const time_t t = time_t(time);
    // The date handed to the mail store is in local time, to the whole second.
    struct tm local;
    if (!localtime_r(&t, &local)) throw std::runtime_error("CTime::GetAsSystemTime failed");
    SYSTEMTIME st{};
    // struct tm counts years from 1900 and months from 0: March 2024 is 124 and 2, giving 2024 and
    // 3.
    st.wYear = WORD(local.tm_year + 1900);
    st.wMonth = WORD(local.tm_mon + 1);
    st.wDay = WORD(local.tm_mday);
    st.wHour = WORD(local.tm_hour);
    st.wMinute = WORD(local.tm_min);
    st.wSecond = WORD(local.tm_sec);
    DATE date = 0;
    if (!SystemTimeToVariantTime(&st, &date)) throw std::runtime_error("SystemTimeToVariantTime failed");
    // Either received-by property marks the message as received. The flag passed to insert is the
    // reverse: VARIANT_TRUE for a message with neither, such as one the user sent.
    const bool received = (count > 4 && values[4].ulPropTag == PR_RECEIVED_BY_ADDRTYPE_A) ||
                          (count > 5 && values[5].ulPropTag == PR_RECEIVED_BY_EMAIL_ADDRESS_A);
    const HRESULT inserted = mailStore->insert(id, date, received ? VARIANT_FALSE : VARIANT_TRUE);
    if (FAILED(inserted)) _com_issue_error(inserted);
    // Reached after a successful insert, so failed messages aren't counted.
    ++messageCount_;
  } catch (const _com_error& e) {
    logComErrorWithText("COM Error", e, __FILE__, __LINE__);
    listingIncomplete();
  } catch (const std::exception& e) {
    logException(e, __FILE__, __LINE__);
    listingIncomplete();
  } catch (...) {
    log("COutlookSession::fillMessageIDs: unknown exception", __FILE__, __LINE__);
    listingIncomplete();
  }
}

// ---------------------------------------------------------------- identifiers
void COutlookSession::splitMessageID(const std::string& messageID, std::string& entryHex,
                                     std::string& storeHex) {
  // The entry ID ends at the first bar and the store ID starts after the last one, so "a|b|c"
  // gives "a" and "c". Without a bar it throws.
  const size_t first = messageID.find('|');
  if (first == std::string::npos)
    throw std::runtime_error("COutlookSession::splitMessageID: invalid message ID");
  entryHex = messageID.substr(0, first);
  storeHex = messageID.substr(messageID.rfind('|') + 1);
}

CComPtr<IMsgStore> COutlookSession::openMsgStore(const std::string& storeHex) {
  // Doesn't log on by itself; callers such as fillHeaders have to do so first.
  if (!session_) throw std::runtime_error("COutlookSession:openMsgStore: not connected");
  const std::vector<BYTE> id = QOR::binaryFromHex(storeHex);
  CComPtr<IMsgStore> store;
  const HRESULT hr = session_->OpenMsgStore(0, ULONG(id.size()), reinterpret_cast<const ENTRYID*>(id.data()),
                                            nullptr, kStoreOpenFlags, &store);
  if (FAILED(hr)) {
    logComErrorWithText("IMAPISession::OpenMsgStore failed", _com_error(hr), __FILE__, __LINE__);
    _com_issue_error(hr);
  }
  return store;
}

CComPtr<IMessage> COutlookSession::openMessage(IMsgStore* store, const std::string& entryHex) {
  const std::vector<BYTE> id = QOR::binaryFromHex(entryHex);
  ULONG type = 0;
  CComPtr<IUnknown> object;
  const HRESULT hr = store->OpenEntry(ULONG(id.size()), reinterpret_cast<const ENTRYID*>(id.data()), nullptr,
                                      MAPI_DEFERRED_ERRORS, &type, &object);
  if (FAILED(hr)) {
    logComErrorWithText("IMsgStore::OpenEntry failed", _com_error(hr), __FILE__, __LINE__);
    _com_issue_error(hr);
  }
  // The cast below is unchecked, so the type MAPI reports has to be tested before it.
  if (type != MAPI_MESSAGE)
    throw std::runtime_error("COutlookSession::openMessage: IMsgStore::OpenEntry returned object type = 0x" +
                             hexText(type));
  // The new pointer adds a reference of its own, because object gives up the one from OpenEntry on
  // return.
  return CComPtr<IMessage>(static_cast<IMessage*>(object.p));
}

CComPtr<IMessage> COutlookSession::openMessageByID(const std::string& messageID) {
  std::string entryHex, storeHex;
  splitMessageID(messageID, entryHex, storeHex);
  CComPtr<IMsgStore> store = openMsgStore(storeHex);
  return openMessage(store, entryHex);
}

// ---------------------------------------------------------------- values
std::string COutlookSession::getProperty(const SPropValue& value) {
  try {
    // Gives text for strings, dates and binary IDs (as hex). Other types, error values and numbers
    // among them, give an empty string, which is why callers read numeric properties straight from
    // Value.l. Null strings become empty ones.
    switch (PROP_TYPE(value.ulPropTag)) {
      case PT_STRING8:
        return value.Value.lpszA ? value.Value.lpszA : "";
      case PT_UNICODE:
        return value.Value.lpszW ? value.Value.lpszW : "";
      case PT_SYSTIME: {
        int64_t time = unixTime(value.Value.ft);
        // Years before 1900 have no calendar time.
        if (time < -2208988800ll) time = 0;
        return formatDateText(time);
      }
      case PT_BINARY:
        return hexOf(value.Value.bin);
      default:
        return {};
    }
  } catch (const _com_error& e) {
    logComError(e, __FILE__, __LINE__);
  } catch (...) {
    log("COutlookSession::getProperty: unknown exception", __FILE__, __LINE__);
  }
  return {};
}

// Fetches one property of an open object. An empty result can mean a missing property, a failed
// call or an empty value; callers can't tell these apart.
std::string COutlookSession::getProperty(IMAPIProp* object, ULONG tag) {
  SizedSPropTagArray<1> tags{1, {tag}};
  ULONG count = 0;
  SPropValue* values = nullptr;
  const HRESULT hr = object->GetProps(tags.get(), 0, &count, &values);
  CAutoBuffer buffer(this, values);
  if (FAILED(hr)) {
    logComErrorWithText("IMAPIProp::GetProps failed", _com_error(hr), __FILE__, __LINE__);
    return {};
  }
  if (count < 1 || values[0].ulPropTag != tag) return {};
  return getProperty(values[0]);
}

// ---------------------------------------------------------------- deletion
void COutlookSession::doDeleteMessage(const std::string& messageID) {
  // Deletion goes through Outlook's automation objects and not through session_, so it needs no
  // logon. The mutex keeps it from overlapping a log-on in progress.
  CNamedMutex hold(kLogonMutex, INFINITE);
  std::string entryHex, storeHex;
  splitMessageID(messageID, entryHex, storeHex);
  _com_ptr_t<IUnknown> unknown;
  HRESULT hr = unknown.CreateInstance(CLSID_Application, nullptr, CLSCTX_SERVER);
  if (FAILED(hr)) _com_issue_error(hr);
  // Makes sure the automation server is in the running state before its interfaces are asked for.
  hr = OleRun(unknown);
  if (FAILED(hr)) _com_issue_error(hr);
  _ApplicationPtr application;
  hr = unknown.QueryInterface(IID__Application, &application);
  if (FAILED(hr) && hr != E_NOINTERFACE) _com_issue_error(hr);
  _NameSpace* ns = nullptr;
  hr = application->GetNamespace("MAPI", &ns);
  if (FAILED(hr)) _com_issue_error(hr);
  // false means the pointer takes over the reference already returned; adding another would leave
  // the object alive after the call. The same holds for item below.
  _NameSpacePtr nameSpace(ns, false);
  IDispatch* found = nullptr;
  // GetItemFromID takes both IDs as hex text, so the two halves of the message ID go in without
  // conversion to bytes.
  hr = nameSpace->GetItemFromID(entryHex, _variant_t(storeHex), &found);
  if (FAILED(hr)) _com_issue_error(hr);
  _com_ptr_t<IDispatch> item(found, false);
  _MailItemPtr mailItem;
  hr = item.QueryInterface(IID__MailItem, &mailItem);
  if (FAILED(hr) && hr != E_NOINTERFACE) _com_issue_error(hr);
  // Outlook normally moves a deleted item to its wastebasket folder, which fillStore puts in the
  // skip set, so a later listing doesn't bring it back.
  hr = mailItem->Delete();
  if (FAILED(hr)) _com_issue_error(hr);
}
