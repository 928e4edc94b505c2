/*
 * Reads, lists and deletes mail through Simple MAPI, whose functions are looked up by name in a
 * client library loaded at run time. Listing, reading and deleting each begin with logon, which
 * does nothing while a session handle is held, so the session opens on first use. Messages are
 * fetched through one shared reader, and its callers free the result. Listing stores each
 * identifier with its date, and those identifiers are what the header, part and delete calls take.
 * Failures travel as thrown HRESULTs or std::runtime_error, while a bad message, header or
 * attachment is logged and passed over.
 */
#include "mailsession/simplemapisession.h"

#include "runtime/datetime.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace {

[[noreturn]] void throwLastError() {
  const DWORD error = GetLastError();
  // HRESULT_FROM_WIN32(0) is S_OK, so a last error of 0 becomes E_FAIL and the thrown value is a
  // failure in either case.
  throw HRESULT(error ? HRESULT_FROM_WIN32(error) : E_FAIL);
}

std::string hexText(unsigned long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%lx", value);
  return text;
}

// MAPI structures leave absent strings null, and constructing a std::string from null is
// undefined.
std::string textOf(const char* text) { return text ? text : ""; }

}  // namespace

HRESULT CSimpleMAPISession::FinalConstruct() {
  log("CSimpleMAPISession::FinalConstruct", __FILE__, __LINE__);
  return S_OK;
}

// Logs off before unloading, because disconnect looks MAPILogoff up in the library. Exceptions
// stop here so that none leaves the release of the COM object.
void CSimpleMAPISession::FinalRelease() {
  try {
    log("CSimpleMAPISession::FinalRelease", __FILE__, __LINE__);
    disconnect();
    unloadClientLibrary();
  } catch (...) {
    log("CSimpleMAPISession::FinalRelease: unknown exception", __FILE__, __LINE__);
  }
}

// The credentials are ignored and no session is opened; that waits for the first call that needs
// mail.
HRESULT CSimpleMAPISession::connect(BSTR, BSTR) { return S_OK; }

HRESULT CSimpleMAPISession::online(VARIANT_BOOL* pOnline) {
  if (!pOnline) return E_POINTER;
  *pOnline = VARIANT_TRUE;
  return S_OK;
}

// Does nothing when a session is already held. The handle is stored only after a successful logon,
// so a failed attempt is tried afresh by the next call.
void CSimpleMAPISession::logon() {
  if (sessionHandle_) return;
  try {
    log("CSimpleMAPISession::logon", __FILE__, __LINE__);
    loadClientLibrary();
    // Resolved before the handle is set, since readMail calls through this pointer without
    // checking it.
    readMail_ = reinterpret_cast<LPMAPIREADMAIL>(procAddress("MAPIReadMail"));
    if (!readMail_) {
      logLastError("GetProcAddress(MAPIReadMail)", __FILE__, __LINE__);
      throwLastError();
    }
    auto mapiLogon = reinterpret_cast<LPMAPILOGON>(procAddress("MAPILogon"));
    if (!mapiLogon) {
      logLastError("GetProcAddress(MAPILogon)", __FILE__, __LINE__);
      throwLastError();
    }
    LHANDLE handle = 0;
    // The first attempt shows no dialog; only if it fails does the second let MAPI ask the user
    // for a profile or password.
    ULONG result = mapiLogon(0, nullptr, nullptr, MAPI_NEW_SESSION, 0, &handle);
    if (result != SUCCESS_SUCCESS)
      result = mapiLogon(0, nullptr, nullptr, MAPI_NEW_SESSION | MAPI_LOGON_UI, 0, &handle);
    if (result != SUCCESS_SUCCESS) {
      log("MAPILogon failed, result = 0x" + hexText(result), __FILE__, __LINE__);
      throw E_FAIL;
    }
    sessionHandle_ = handle;
  } catch (HRESULT) {
    // HRESULTs keep their code; anything else is turned into E_FAIL below, so callers meet a
    // single exception type.
    throw;
  } catch (...) {
    log("CSimpleMAPISession::logon: unknown exception", __FILE__, __LINE__);
    throw E_FAIL;
  }
}

HRESULT CSimpleMAPISession::disconnect() {
  try {
    log("CSimpleMAPISession::disconnect", __FILE__, __LINE__);
    if (!sessionHandle_) return S_OK;
    // The handle is cleared before the log-off is tried, so a second call returns S_OK and never
    // logs off the same handle twice, even if this attempt fails.
    const LHANDLE handle = std::exchange(sessionHandle_, 0);
    auto mapiLogoff = reinterpret_cast<LPMAPILOGOFF>(procAddress("MAPILogoff"));
    if (!mapiLogoff) {
      logLastError("GetProcAddress(MAPILogoff)", __FILE__, __LINE__);
      return E_FAIL;
    }
    const ULONG result = mapiLogoff(handle, 0, 0, 0);
    if (result == SUCCESS_SUCCESS) return S_OK;
    log("MAPILogoff failed, result = 0x" + hexText(result), __FILE__, __LINE__);
    return E_FAIL;
  } catch (...) {
    log("CSimpleMAPISession::disconnect: unknown exception", __FILE__, __LINE__);
    return E_FAIL;
  }
}

void CSimpleMAPISession::doDeleteMessage(const std::string& messageID) {
  logon();
  auto deleteMail = reinterpret_cast<LPMAPIDELETEMAIL>(procAddress("MAPIDeleteMail"));
  if (!deleteMail)
    throw std::runtime_error("CSimpleMAPISession::deleteMessage: GetProcAddress(MAPIDeleteMail) failed");
  const ULONG result = deleteMail(sessionHandle_, 0, messageID.c_str(), 0, 0);
  if (result != SUCCESS_SUCCESS)
    throw std::runtime_error("CSimpleMAPISession::deleteMessage: MAPIDeleteMail failed, result = 0x" +
                             hexText(result));
}

// Returns a message the caller must free, which the callers do with CAutoBuffer; it may be null
// even on success, so they test it. The method name only prefixes the error text. Requires a prior
// logon.
MapiMessage* CSimpleMAPISession::readMail(const char* method, const std::string& messageID, FLAGS flags) {
  MapiMessage* message = nullptr;
  ULONG result = 0;
  try {
    result = readMail_(sessionHandle_, 0, messageID.c_str(), flags, 0, &message);
  } catch (...) {
    log("MAPIReadMail failed", __FILE__, __LINE__);
    throw std::runtime_error(std::string(method) + ": MAPIReadMail failed");
  }
  if (result != SUCCESS_SUCCESS) {
    // A failed call may still have handed over a buffer, and the throw would lose it.
    if (message) freeBuffer(message);
    throw std::runtime_error(std::string(method) + ": MAPIReadMail failed, result = 0x" + hexText(result));
  }
  return message;
}

int64_t CSimpleMAPISession::getMessageDate(const std::string& messageID) {
  // Envelope only skips the body and attachments, and peek keeps the message from being marked as
  // read.
  MapiMessage* message = readMail("CSimpleMAPISession::getMessageDate", messageID, MAPI_ENVELOPE_ONLY | MAPI_PEEK);
  CAutoBuffer buffer(this, message);
  // A missing or unreadable date falls back to the current time, so the message still gets listed.
  if (!message || !message->lpszDateReceived || !*message->lpszDateReceived) return std::time(nullptr);
  try {
    return parseTimeText(message->lpszDateReceived);
  } catch (...) {
    log("CSimpleMAPISession::getMessageDate: unknown exception, message ID = " + messageID, __FILE__,
        __LINE__);
    return std::time(nullptr);
  }
}

// Walks the inbox one identifier at a time and inserts each with its date. One message that fails
// marks the listing incomplete and the walk goes on; a failing MAPIFindNext ends it.
void CSimpleMAPISession::fillMessageIDs(const IMailStorePtr& store) {
  logon();
  auto findNext = reinterpret_cast<LPMAPIFINDNEXT>(procAddress("MAPIFindNext"));
  if (!findNext)
    throw std::runtime_error("CSimpleMAPISession::fillMessageIDs: GetProcAddress(MAPIFindNext) failed");
  long count = 0;
  char id[kLongMessageIdSize] = {};
  for (;;) {
    throwIfInterrupted();
    ULONG result = 0;
    try {
      // The same buffer is seed and result: each call continues after the message found by the one
      // before. MAPI_LONG_MSGID allows identifiers of up to 512 characters, so the buffer must
      // hold that many.
      result = findNext(sessionHandle_, 0, nullptr, id, MAPI_LONG_MSGID, 0, id);
    } catch (...) {
      log("MAPIFindNext failed", __FILE__, __LINE__);
      if (count == 0) throw std::runtime_error("CSimpleMAPISession::fillMessageIDs: MAPIFindNext failed");
      // Messages not yet listed would count as deleted: the list is incomplete.
      throw InterruptedException();
    }
    if (result == MAPI_E_NO_MESSAGES) break;
    if (result != SUCCESS_SUCCESS) {
      log("MAPIFindNext failed, result = 0x" + hexText(result), __FILE__, __LINE__);
      // The count covers inserted messages only. With none inserted this is a plain error; after
      // the first it counts as an interruption, as above.
      if (count == 0) throw std::runtime_error("CSimpleMAPISession::fillMessageIDs: MAPIFindNext failed");
      throw InterruptedException();
    }
    id[kLongMessageIdSize - 1] = '\0';
    const std::string messageID = id;
    try {
      const DATE date = localVariantTimeFromUnix(getMessageDate(messageID));
      if (date == 0) throw std::runtime_error("SystemTimeToVariantTime failed");
      const HRESULT hr = store->insert(messageID, date, VARIANT_FALSE);
      if (FAILED(hr)) _com_issue_error(hr);
      if (++count % 500 == 0)
        log("CSimpleMAPISession::fillMessageIDs: message count == " + std::to_string(count), __FILE__, __LINE__);
    } catch (const _com_error& e) {
      logComErrorWithText("COM Error", e, __FILE__, __LINE__);
      listingIncomplete();
    } catch (const std::exception& e) {
      logException(e, __FILE__, __LINE__);
      listingIncomplete();
    } catch (...) {
      log("CSimpleMAPISession::fillMessageIDs: unknown exception, message ID = " + messageID, __FILE__,
          __LINE__);
      listingIncomplete();
    }
  }
  log("CSimpleMAPISession::fillMessageIDs: final message count == " + std::to_string(count), __FILE__,
      __LINE__);
}

std::string CSimpleMAPISession::formatRecipient(const MapiRecipDesc* recipient) {
  if (!recipient) return {};
  const std::string name = textOf(recipient->lpszName);
  std::string address = textOf(recipient->lpszAddress);
  if (address.find(':') != std::string::npos)
    address = address.compare(0, 5, "SMTP:") == 0 ? address.substr(5) : std::string();
  return formatAddress(name, address);
}

void CSimpleMAPISession::fillHeaders(const std::string& messageID, MailHeaders& headers) {
  logon();
  MapiMessage* message = readMail("CSimpleMAPISession::fillHeaders", messageID, MAPI_ENVELOPE_ONLY | MAPI_PEEK);
  CAutoBuffer buffer(this, message);
  if (!message) return;
  // Runs one piece of work and logs whatever it throws, so one bad field costs only its own
  // header.
  auto step = [&](auto&& work) {
    try {
      work();
    } catch (...) {
      log("CSimpleMAPISession::fillHeaders: unknown exception", __FILE__, __LINE__);
    }
  };
  step([&] {
    if (message->lpszConversationID && *message->lpszConversationID)
      headers["Conversation-ID"] = message->lpszConversationID;
  });
  step([&] {
    if (message->lpszDateReceived && *message->lpszDateReceived) {
      const std::string text = formatDateText(parseTimeText(message->lpszDateReceived));
      headers["Received-Date"] = text;
      headers["Date"] = text;
    }
  });
  step([&] {
    const std::string from = formatRecipient(message->lpOriginator);
    if (!from.empty()) headers["From"] = from;
  });
  step([&] { headers["Subject"] = textOf(message->lpszSubject); });
  step([&] {
    if (!message->lpRecips) return;
    std::string lists[3];
    for (ULONG i = 0; i < message->nRecipCount; ++i) {
      // A nested step, so a recipient that fails is left out and the rest of the list survives.
      step([&] {
        const MapiRecipDesc& recipient = message->lpRecips[i];
        const std::string text = formatRecipient(&recipient);
        if (recipient.ulRecipClass < MAPI_TO || recipient.ulRecipClass > MAPI_BCC) return;
        // MAPI_TO, MAPI_CC and MAPI_BCC are 1, 2 and 3, so a cc recipient goes to lists[1]. The
        // range test above keeps the originator class, 0, from indexing before the array.
        std::string& list = lists[recipient.ulRecipClass - 1];
        if (!list.empty()) list += ", ";
        list += text;
      });
    }
    if (!lists[0].empty()) headers["To"] = lists[0];
    if (!lists[1].empty()) headers["cc"] = lists[1];
    if (!lists[2].empty()) headers["bcc"] = lists[2];
  });
}

// Puts the body first, as a part without a name, even when it is empty. Attachments follow only
// for a complete reading; otherwise MAPI is told not to write them out at all.
void CSimpleMAPISession::fillParts(const std::string& messageID, MailParts& parts, bool complete) {
  logon();
  MapiMessage* message = readMail("CSimpleMAPISession::fillParts", messageID,
                                  complete ? MAPI_PEEK : MAPI_PEEK | MAPI_SUPPRESS_ATTACH);
  CAutoBuffer buffer(this, message);
  if (!message) return;
  const std::string body = textOf(message->lpszNoteText);
  const std::string path = getTempFile();
  writeFile(path, body.data(), body.size());
  parts.push_back({path, "", ""});
  if (!complete || !message->lpFiles) return;
  for (ULONG i = 0; i < message->nFileCount; ++i) {
    try {
      const std::string source = textOf(message->lpFiles[i].lpszPathName);
      const std::string destination = getTempFile();
      try {
        copyFile(source, destination);
      } catch (...) {
        // Removes the partly written copy, as no part will refer to it.
        unlink(destination.c_str());
        throw;
      }
      // MAPIReadMail leaves its attachment files for the caller to delete; this one goes only once
      // the copy has succeeded.
      unlink(source.c_str());
      parts.push_back({destination, attachmentFileName(source), ""});
    } catch (HRESULT hr) {
      logComErrorWithText("COM Error", _com_error(hr), __FILE__, __LINE__);
    } catch (const std::exception& e) {
      logException(e, __FILE__, __LINE__);
    } catch (...) {
      log("CSimpleMAPISession::fillParts: unknown exception", __FILE__, __LINE__);
    }
  }
}
