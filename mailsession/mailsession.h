// The base of every mail session of qorMailSession: the client-independent
// half of IMailSession. A subclass describes a message as a header map and
// a list of part files; the base renders them as XML, builds and writes the
// RFC 822 message file, collects identifiers into a mail store, and turns
// every failure into an HRESULT with one entry in "qorMail.log":
//
//   an HRESULT thrown as a value          "COM Error" + its text   that HRESULT
//   InterruptedException (getMessageIDs)  its what()               S_OK, *pCompleted false
//   _com_error                            "COM Error" + its text   its HRESULT
//   std::exception                        its what()               E_FAIL
//   anything else                         "<method>: unknown exception"  E_FAIL
//
// Out arguments are written only on success (and *pCompleted on an
// interruption).
#pragma once

#include "mailsession/mimemessage.h"
#include "monitors/qormonitor.h"
#include "runtime/logger.h"
#include "tools/qortools.h"

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <vector>

// One part of a message: a file the builder reads and deletes, its name
// (an attachment's file name, or empty) and its MIME type (or empty).
struct MailPart {
  std::string path;
  std::string name;
  std::string contentType;
};

// Header name to value, in code-unit order of the names.
using MailHeaders = std::map<std::string, std::string>;
using MailParts = std::vector<MailPart>;

class CMailSession : public IDispatchImpl<IMailSession, &IID_IMailSession, &LIBID_QORMonitor>,
                     public MailLog {
 public:
  class InterruptedException : public std::exception {
   public:
    const char* what() const noexcept override { return "InterruptedException"; }
  };

  CMailSession();
  virtual ~CMailSession() = default;

  HRESULT deleteMessage(BSTR messageID) override;
  HRESULT fetchRFC822(BSTR messageID, BSTR savePath, VARIANT_BOOL complete) override;
  HRESULT getHeaders(BSTR messageID, BSTR* pHeadersXML) override;
  HRESULT getMessageIDs(IMailStore* pMailStore, VARIANT_BOOL* pCompleted) override;
  HRESULT getParts(BSTR messageID, VARIANT_BOOL complete, BSTR* pPartsXML) override;

  // One RFC 5322 mailbox from a display name and an address.
  static std::string formatAddress(const std::string& displayName, const std::string& address);
  // "%Y/%m/%d %H:%M:%S" of seconds since 1970 in UTC; empty when the time
  // cannot be converted.
  static std::string formatDateText(int64_t time);

 protected:
  virtual void doDeleteMessage(const std::string& messageID) = 0;
  // Builds the message file; throws on a failure of the header map or the
  // part list (nothing written then).
  virtual void doFetchRFC822(const std::string& messageID, const std::string& savePath,
                             bool complete);
  virtual void fillHeaders(const std::string& messageID, MailHeaders& headers) = 0;
  virtual void fillMessageIDs(const IMailStorePtr& store) = 0;
  virtual void fillParts(const std::string& messageID, MailParts& parts, bool complete) = 0;

  // Whole-file helpers; they throw the HRESULT of a failed open, read or
  // write (a failed flush is only logged).
  virtual void copyFile(const std::string& source, const std::string& destination);
  virtual void writeFile(const std::string& path, const char* bytes, size_t length);
  MimeBytes readFile(const std::string& path);
  // A new empty file in the repository's "temp" folder (in the repository
  // folder itself when that cannot be made); throws the HRESULT of a failure.
  virtual std::string getTempFile();
  // The bytes in a new temporary file (getTempFile); its path. A failed
  // write is logged, the file removed and the failure's HRESULT thrown.
  std::string saveStream(const std::string& bytes);
  // Dispatches every message waiting in the calling thread's queue.
  virtual void pumpMessages();
  // Every fourth call of the process asks the mail monitor service whether
  // to give up; throws InterruptedException when it says so.
  virtual void throwIfInterrupted();

  // The MIME type of a file extension (without the dot), from MimeTypes
  // (one object for the session's life, made at the first look-up).
  virtual std::string mimeTypeOf(const std::string& extension);

  // The listing under way missed a store, folder, table or message: it ends
  // incomplete, so that the monitor deletes nothing it could not see.
  void listingIncomplete() { listingComplete_ = false; }

 private:
  bool listingComplete_ = true;
  // The table is a file of the program's own: made once, it never goes stale,
  // and making it (reading and walking its XML) costs more than a message.
  IMimeTypesPtr mimeTypes_;
  template <class Operation>
  HRESULT guard(const char* method, Operation&& operation, VARIANT_BOOL* pCompleted = nullptr);
  // The message text of a header map and a part list; the part files are
  // deleted as they are read.
  MimeBytes buildMessage(const MailHeaders& headers, const MailParts& parts);
};
