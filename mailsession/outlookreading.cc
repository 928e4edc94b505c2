// Reading one message of the full MAPI client: its envelope into the header
// map, its plain-text body and its attachments into part files.
#include "mailsession/outlooksession.h"

#include "platform/win/folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {


// saveStreamToTempFile stores errno as the last error before calling this, so file errors travel
// as HRESULTs too.
[[noreturn]] void throwLastError() {
  const DWORD error = GetLastError();
  throw HRESULT(error ? HRESULT_FROM_WIN32(error) : E_FAIL);
}

}  // namespace

// An address of another type, such as "EX", means nothing outside its own mail system, so
// formatAddress then gets the display name with an empty address. The type must match "SMTP"
// exactly.
std::string COutlookSession::formatMapiAddress(const std::string& displayName, const std::string& address,
                                               const std::string& addressType) {
  return formatAddress(displayName, addressType == "SMTP" ? address : std::string());
}

// Throws if the message or its properties can't be read, but keeps the headers found so far when
// the recipient table can't be opened.
void COutlookSession::fillHeaders(const std::string& messageID, MailHeaders& headers) {
  logon();
  SessionUse use(*this);
  CComPtr<IMessage> message = openMessageByID(messageID);
  SizedSPropTagArray<6> tags{6, {PR_CLIENT_SUBMIT_TIME, PR_CREATION_TIME, PR_SENDER_ADDRTYPE_A,
                                 PR_SENDER_EMAIL_ADDRESS_A, PR_SENDER_NAME_A, PR_SUBJECT_A}};
  ULONG count = 0;
  SPropValue* values = nullptr;
  HRESULT hr = message->GetProps(tags.get(), 0, &count, &values);
  // Taken over before the check, so the array is covered when the failure throws.
  CAutoBuffer buffer(this, values);
  if (FAILED(hr)) {
    logComErrorWithText("IMessage::GetProps failed", _com_error(hr), __FILE__, __LINE__);
    _com_issue_error(hr);
  }
  std::string subject, senderName, senderType, senderAddress;
  for (ULONG i = 0; i < count; ++i) {
    const SPropValue& v = values[i];
    const std::string text = getProperty(v);
    // A property the message lacks comes back with an error type in its tag, so it matches no case
    // here.
    switch (v.ulPropTag) {
      case PR_CLIENT_SUBMIT_TIME:
        if (!text.empty()) headers["Date"] = text;
        break;
      case PR_CREATION_TIME:
        if (!text.empty()) headers["Received-Date"] = text;
        break;
      case PR_SENDER_ADDRTYPE_A: senderType = text; break;
      case PR_SENDER_EMAIL_ADDRESS_A: senderAddress = text; break;
      case PR_SENDER_NAME_A: senderName = text; break;
      case PR_SUBJECT_A: subject = text; break;
    }
  }
  const std::string sender = formatMapiAddress(senderName, senderAddress, senderType);
  if (!sender.empty()) headers["From"] = sender;
  headers["Subject"] = subject;

  CComPtr<IMAPITable> recipients;
  hr = message->GetRecipientTable(MAPI_DEFERRED_ERRORS, &recipients);
  if (FAILED(hr)) {
    logComErrorWithText("IMessage::GetRecipientTable failed", _com_error(hr), __FILE__, __LINE__);
    return;
  }
  std::string lists[3];
  SizedSPropTagArray<4> columns{4, {PR_ADDRTYPE_A, PR_DISPLAY_NAME_A, PR_EMAIL_ADDRESS_A, PR_RECIPIENT_TYPE}};
  readTable(recipients, columns.get(), "COutlookSession::fillHeaders", [&](const SRow& row) {
    // Stays out of range if the row has no recipient type, so the row is dropped below.
    LONG type = -1;
    std::string addressType, name, address;
    for (ULONG i = 0; i < row.cValues; ++i) {
      const SPropValue& v = row.lpProps[i];
      // Caught per property: one bad value costs its own field, not the recipient or the whole
      // list.
      try {
        switch (v.ulPropTag) {
          case PR_ADDRTYPE_A: addressType = getProperty(v); break;
          case PR_DISPLAY_NAME_A: name = getProperty(v); break;
          case PR_EMAIL_ADDRESS_A: address = getProperty(v); break;
          case PR_RECIPIENT_TYPE: type = v.Value.l; break;
        }
      } catch (HRESULT e) {
        logComErrorWithText("COM Error", _com_error(e), __FILE__, __LINE__);
      } catch (const _com_error& e) {
        logComErrorWithText("COM Error", e, __FILE__, __LINE__);
      } catch (const std::exception& e) {
        logException(e, __FILE__, __LINE__);
      }
    }
    const std::string text = formatMapiAddress(name, address, addressType);
    // MAPI_TO, MAPI_CC and MAPI_BCC are 1, 2 and 3, so after this check type - 1 is an index from
    // 0 to 2. Two MAPI_TO rows "A" and "B" give lists[0] = "A, B".
    if (type < LONG(MAPI_TO) || type > LONG(MAPI_BCC)) return;
    std::string& list = lists[type - 1];
    if (!list.empty()) list += ", ";
    list += text;
  });
  if (!lists[0].empty()) headers["To"] = lists[0];
  if (!lists[1].empty()) headers["cc"] = lists[1];
  if (!lists[2].empty()) headers["bcc"] = lists[2];
}

void COutlookSession::fillParts(const std::string& messageID, MailParts& parts, bool complete) {
  logon();
  SessionUse use(*this);
  CComPtr<IMessage> message = openMessageByID(messageID);
  fillParts(message, parts, complete, 0);
}

// Adds the body first, even when the message has none (its part file is then empty), then the
// attachments in table order. Attached messages come back here through addAttachmentPart with
// depth + 1 and append to the same flat list. A body that can't be saved is thrown to the caller;
// trouble with the attachments is logged and leaves the parts gathered so far.
void COutlookSession::fillParts(IMessage* message, MailParts& parts, bool withAttachments, int depth) {
  pumpMessages();
  CComPtr<IUnknown> body;
  if (FAILED(message->OpenProperty(PR_BODY_A, &IID_IStream, 0, 0, &body))) body.Release();
  parts.push_back({saveStreamToTempFile(static_cast<IStream*>(body.p)), "", "text/plain"});
  body.Release();
  if (!withAttachments) return;

  try {
    CComPtr<IMAPITable> attachments;
    if (FAILED(message->GetAttachmentTable(MAPI_DEFERRED_ERRORS, &attachments))) return;
    SizedSPropTagArray<1> columns{1, {PR_ATTACH_NUM}};
    readTable(attachments, columns.get(), "COutlookSession::fillParts", [&](const SRow& row) {
      pumpMessages();
      for (ULONG i = 0; i < row.cValues; ++i) {
        const SPropValue& v = row.lpProps[i];
        if (v.ulPropTag != PR_ATTACH_NUM) continue;
        CComPtr<IAttach> attachment;
        const HRESULT hr = message->OpenAttach(ULONG(v.Value.l), nullptr, MAPI_DEFERRED_ERRORS, &attachment);
        if (FAILED(hr)) {
          logComErrorWithText("IMessage::OpenAttach failed", _com_error(hr), __FILE__, __LINE__);
          continue;
        }
        addAttachmentPart(parts, attachment, depth);
      }
    });
  } catch (HRESULT e) {
    logComErrorWithText("COM Error", _com_error(e), __FILE__, __LINE__);
  } catch (const _com_error& e) {
    logComErrorWithText("COM Error", e, __FILE__, __LINE__);
  } catch (const std::exception& e) {
    logException(e, __FILE__, __LINE__);
  } catch (...) {
    log("COutlookSession::fillParts: unknown exception", __FILE__, __LINE__);
  }
}

// Turns one attachment into a part file, or into the parts of an attached message. Other
// attachment methods, and the default 0 when the property is missing, add nothing.
void COutlookSession::addAttachmentPart(MailParts& parts, IAttach* attachment, int depth) {
  SizedSPropTagArray<5> tags{5, {PR_ATTACH_METHOD, PR_ATTACH_MIME_TAG_A, PR_ATTACH_LONG_FILENAME_A,
                                 PR_ATTACH_FILENAME_A, PR_DISPLAY_NAME_A}};
  ULONG count = 0;
  SPropValue* values = nullptr;
  HRESULT hr = attachment->GetProps(tags.get(), 0, &count, &values);
  CAutoBuffer buffer(this, values);
  if (FAILED(hr)) {
    logComErrorWithText("IAttach::GetProps failed", _com_error(hr), __FILE__, __LINE__);
    return;
  }
  LONG method = 0;
  std::string type, longName, shortName, displayName;
  for (ULONG i = 0; i < count; ++i) {
    const SPropValue& v = values[i];
    switch (v.ulPropTag) {
      case PR_ATTACH_METHOD: method = v.Value.l; break;
      case PR_ATTACH_MIME_TAG_A: type = getProperty(v); break;
      case PR_ATTACH_LONG_FILENAME_A: longName = getProperty(v); break;
      case PR_ATTACH_FILENAME_A: shortName = getProperty(v); break;
      case PR_DISPLAY_NAME_A: displayName = getProperty(v); break;
    }
  }
  // The name may reach a consumer that saves the part under it: never a path.
  std::string name = attachmentFileName(longName.empty() ? shortName : longName);

  if (method == ATTACH_BY_VALUE || method == ATTACH_OLE) {
    CComPtr<IUnknown> stream;
    // Tries in turn the object as a docfile stream, which suits embedded OLE objects, the plain
    // bytes in PR_ATTACH_DATA_BIN, and the object as a simple stream. The first that opens is
    // used; if none does, the attachment is left out.
    hr = attachment->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IStreamDocfile, 0, 0, &stream);
    if (FAILED(hr)) {
      pumpMessages();
      hr = attachment->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, &stream);
    }
    if (FAILED(hr)) {
      pumpMessages();
      hr = attachment->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IStream, 0, 0, &stream);
    }
    if (FAILED(hr)) return;
    const std::string path = saveStreamToTempFile(static_cast<IStream*>(stream.p));
    // Last choice for a name. A long name of ".." is picked over the short one, cleared by
    // attachmentFileName, and so ends up here.
    if (name.empty()) name = attachmentFileName(displayName);
    parts.push_back({path, name, type});
  } else if (method == ATTACH_EMBEDDED_MSG) {
    // The outer message has depth 0, so attached messages are read down to depth
    // kMaxAttachedMessageDepth. This bounds the recursion however deeply a mail is nested.
    if (depth >= kMaxAttachedMessageDepth) {
      log("COutlookSession::addAttachmentPart: attached messages deeper than " +
              std::to_string(kMaxAttachedMessageDepth) + " levels are left out",
          __FILE__, __LINE__);
      return;
    }
    CComPtr<IUnknown> attached;
    hr = attachment->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, &attached);
    if (FAILED(hr)) {
      logComErrorWithText("IAttach::OpenProperty failed", _com_error(hr), __FILE__, __LINE__);
      return;
    }
    fillParts(static_cast<IMessage*>(attached.p), parts, true, depth + 1);
  }
}

// Copies a stream into a temporary file and returns its path; a null stream yields an empty file.
// A failed open, read or write throws an HRESULT, while a failed flush is logged and the path
// still returned.
std::string COutlookSession::saveStreamToTempFile(IStream* stream) {
  const std::string path = getTempFile();
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastError(win32ErrorFromErrno(errno));
    logLastError("CreateFile", __FILE__, __LINE__);
    throwLastError();
  }
  // Closes the file on each way out, the throws below included.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (!stream) return path;
  std::vector<char> block(65536);
  for (;;) {
    ULONG read = 0;
    const HRESULT hr = stream->Read(block.data(), ULONG(block.size()), &read);
    if (FAILED(hr)) throw hr;
    if (read == 0) break;
    size_t done = 0;
    // write may take less than asked: if 40000 of 65536 bytes go, the next round writes 25536 from
    // offset 40000. An interrupted call is repeated, and a zero result is reported as EIO so that
    // the loop can't spin.
    while (done < read) {
      const ssize_t n = write(fd, block.data() + done, read - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        SetLastError(win32ErrorFromErrno(n < 0 ? errno : EIO));
        logLastError("WriteFile", __FILE__, __LINE__);
        throwLastError();
      }
      done += size_t(n);
    }
  }
  if (fsync(fd) != 0) {
    SetLastError(win32ErrorFromErrno(errno));
    logLastError("FlushFileBuffers", __FILE__, __LINE__);
  }
  return path;
}
