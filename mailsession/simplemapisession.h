// The mail session of any client that offers Simple MAPI: the messages
// MAPIFindNext lists, read with MAPIReadMail, deleted with MAPIDeleteMail.
// A message identifier is the client's long message identifier.
#pragma once

#include "mailsession/mapisession.h"
#include "mailsession/qormailsession.h"

#include <cstdint>
#include <string>

class CSimpleMAPISession : public CComObjectRootEx<CComSingleThreadModel>,
                           public CComCoClass<CSimpleMAPISession, &CLSID_SimpleMAPISession>,
                           public CMAPISession {
 public:
  BEGIN_COM_MAP(CSimpleMAPISession)
  COM_INTERFACE_ENTRY(IMailSession)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT connect(BSTR user, BSTR password) override;
  HRESULT disconnect() override;
  HRESULT online(VARIANT_BOOL* pOnline) override;

  void logon() override;

  // The received date of a message (seconds since 1970); now when it has none.
  int64_t getMessageDate(const std::string& messageID);
  // One mailbox; "SMTP:" addresses lose the prefix, other typed ones are
  // left out.
  static std::string formatRecipient(const MapiRecipDesc* recipient);

 protected:
  void doDeleteMessage(const std::string& messageID) override;
  void fillHeaders(const std::string& messageID, MailHeaders& headers) override;
  void fillMessageIDs(const IMailStorePtr& store) override;
  void fillParts(const std::string& messageID, MailParts& parts, bool complete) override;

 private:
  // MAPIReadMail; throws "<method>: MAPIReadMail failed..." on failure.
  MapiMessage* readMail(const char* method, const std::string& messageID, FLAGS flags);

  LHANDLE sessionHandle_ = 0;
  LPMAPIREADMAIL readMail_ = nullptr;
};
