// The mail session over the old mail client's automation interface: the
// client's application object, its folder tree and its messages, read by
// slot. An identifier is the 1-based index of each folder on the path from
// the top level and then the message's number, each followed by a blank
// ("3 17 ").
#pragma once

#include "mailsession/clientautomation.h"
#include "mailsession/mailsession.h"
#include "mailsession/qormailsession.h"

#include <string>

class CEudoraCOMSession : public CComObjectRootEx<CComSingleThreadModel>,
                          public CComCoClass<CEudoraCOMSession, &CLSID_EudoraCOMSession>,
                          public CMailSession {
 public:
  BEGIN_COM_MAP(CEudoraCOMSession)
  COM_INTERFACE_ENTRY(IMailSession)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  // A local date and time.
  struct LocalTime {
    int year, month, day, hour, minute, second;
    bool operator==(const LocalTime&) const = default;
  };

  HRESULT connect(BSTR user, BSTR password) override;
  HRESULT disconnect() override;
  HRESULT getClientLibrary(BSTR* pClientLibrary) override;
  HRESULT getClientName(BSTR* pClientName) override;
  HRESULT online(VARIANT_BOOL* pOnline) override;
  HRESULT sendFile(BSTR path, BSTR address, BSTR subject) override;
  HRESULT setClient(BSTR clientName, BSTR clientLibrary) override;

  // The local time a message's date header text gives; `now` for a text
  // whose first token is neither a weekday nor a weekday with comma.
  static LocalTime readCTime(const std::string& text, const LocalTime& now);
  static LocalTime currentTime();

 protected:
  void doDeleteMessage(const std::string&) override {}
  void fillHeaders(const std::string& messageID, MailHeaders& headers) override;
  void fillMessageIDs(const IMailStorePtr& store) override;
  void fillParts(const std::string& messageID, MailParts& parts, bool complete) override;

 private:
  // `depth` folders above: a tree from another program may be cyclic or
  // deeper than a stack allows, so the walk stops at kMaxFolderDepth.
  static constexpr int kMaxFolderDepth = 64;
  void walk(const IMailStorePtr& store, const IClientFoldersPtr& folders, const std::string& path,
            int depth = 0);
  IClientMessagePtr findMessage(const std::string& messageID);
  LocalTime getCTime(const IClientMessagePtr& message);

  IClientApplicationPtr application_;
};
