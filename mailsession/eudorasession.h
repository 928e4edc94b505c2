// The mail session over the old mail client's own files, without the
// client running: its mailbox files (".mbx", the messages one after another)
// and their tables of contents (".toc", one summary of 218 bytes a message).
//
// The index is made when the object is made: per mailbox its declared count
// and one summary per position, a summary that cannot be read (or whose
// position and length do not lie inside the mailbox file) standing as a
// placeholder, so that later summaries keep their positions. A message's
// bytes are read only when they are asked for. Identifiers are the decimal
// positions over all mailboxes; a position that resolves to no message
// gets no identifier.
//
// A listing ends incomplete while anything it stands for could not be read:
// a mail folder, a mailbox or its table of contents (the mailboxes after it
// are then left out, since their positions are unknown), or a message's
// summary or bytes.
#pragma once

#include "mailsession/mailsession.h"
#include "mailsession/qormailsession.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct EudoraMessage {
  bool readable = false;
  uint32_t offset = 0;
  uint32_t length = 0;
  // Seconds since 1970, UTC.
  uint32_t time = 0;
  uint16_t kept[3] = {};
  std::string sender;
  std::string subject;
};

struct EudoraMailbox {
  std::string path;
  std::string header;
  std::string name;
  uint16_t type = 0;
  uint16_t declared = 0;
  std::vector<EudoraMessage> summaries;
};

class CEudoraSession : public CComObjectRootEx<CComSingleThreadModel>,
                       public CComCoClass<CEudoraSession, &CLSID_EudoraSession>,
                       public CMailSession {
 public:
  BEGIN_COM_MAP(CEudoraSession)
  COM_INTERFACE_ENTRY(IMailSession)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  // E_FAIL when the client's registry key cannot be opened.
  HRESULT FinalConstruct();

  HRESULT connect(BSTR user, BSTR password) override;
  HRESULT disconnect() override;
  HRESULT getClientLibrary(BSTR* pClientLibrary) override;
  HRESULT getClientName(BSTR* pClientName) override;
  HRESULT online(VARIANT_BOOL* pOnline) override;
  HRESULT sendFile(BSTR path, BSTR address, BSTR subject) override;
  HRESULT setClient(BSTR clientName, BSTR clientLibrary) override;

  // The summary and mailbox an identifier names; null for none.
  const EudoraMessage* resolve(const std::string& messageID,
                               const EudoraMailbox** mailbox = nullptr) const;

  // Reads one mailbox and its table of contents into the index; false when
  // it contributes nothing.
  bool addMailbox(const std::string& mailboxPath);

  // Text of a fixed field: up to the first zero byte, UTF-8 when valid,
  // else Windows-1252.
  static std::string fieldText(const char* bytes, size_t size);

 protected:
  void doDeleteMessage(const std::string&) override {}
  void fillHeaders(const std::string& messageID, MailHeaders& headers) override;
  void fillMessageIDs(const IMailStorePtr& store) override;
  void fillParts(const std::string& messageID, MailParts& parts, bool complete) override;

 private:
  // Notes that `path` could not be read, for the errno value `error`, so
  // that every listing ends incomplete.
  void missed(const std::string& path, int error);

  std::vector<EudoraMailbox> mailboxes_;
  int64_t total_ = 0;
  // Whether every mailbox of the mail folder was read, and how many of
  // their messages could not be.
  bool whole_ = true;
  size_t unreadable_ = 0;
};
