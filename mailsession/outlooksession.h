// The mail session of the full MAPI client: every store and folder walked
// through Extended MAPI, one message read into headers and part files,
// deletion through the client's object model.
//
// A message identifier is the hex entry identifier of the message, "|",
// and the hex entry identifier of its store.
#pragma once

#include "mailsession/mapisession.h"
#include "mailsession/qormailsession.h"

#include <set>
#include <string>

class COutlookSession : public CComObjectRootEx<CComSingleThreadModel>,
                        public CComCoClass<COutlookSession, &CLSID_OutlookSession>,
                        public CMAPISession {
 public:
  BEGIN_COM_MAP(COutlookSession)
  COM_INTERFACE_ENTRY(IMailSession)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  // Attached messages are read this many levels deep and no deeper.
  static constexpr int kMaxAttachedMessageDepth = 16;

  COutlookSession();

  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT connect(BSTR user, BSTR password) override;
  // During a walk or a reading the log-off waits until it is done.
  HRESULT disconnect() override;
  HRESULT online(VARIANT_BOOL* pOnline) override;

  void logon() override;
  void loadClientLibrary() override;
  void unloadClientLibrary() override;

  // Throws std::runtime_error for an identifier without '|'.
  static void splitMessageID(const std::string& messageID, std::string& entryHex,
                             std::string& storeHex);
  // A value as text: strings as they are, times as "%Y/%m/%d %H:%M:%S" in
  // UTC, binary values as hex; empty for any other type.
  std::string getProperty(const SPropValue& value);
  std::string getProperty(IMAPIProp* object, ULONG tag);
  // Non-SMTP addresses show by display name only.
  static std::string formatMapiAddress(const std::string& displayName, const std::string& address,
                                       const std::string& addressType);

 protected:
  void doDeleteMessage(const std::string& messageID) override;
  void fillHeaders(const std::string& messageID, MailHeaders& headers) override;
  void fillMessageIDs(const IMailStorePtr& store) override;
  void fillParts(const std::string& messageID, MailParts& parts, bool complete) override;

 private:
  class SessionUse;
  using SkipSet = std::set<std::string>;

  void fillStore(const IMailStorePtr& mailStore, IMsgStore* store);
  void fillFolder(const IMailStorePtr& mailStore, IMAPIFolder* folder, const SkipSet& skip);
  void fillMessage(const IMailStorePtr& mailStore, IMessage* message);
  // Reads a table in batches; a row that fails is logged (an unknown
  // exception as `method` + ": unknown exception") and the next follows.
  // An interruption leaves.
  template <class Row>
  void readTable(IMAPITable* table, const SPropTagArray* columns, const char* method, Row&& row);

  CComPtr<IMsgStore> openMsgStore(const std::string& storeHex);
  CComPtr<IMessage> openMessage(IMsgStore* store, const std::string& entryHex);
  CComPtr<IMessage> openMessageByID(const std::string& messageID);
  bool isPublicFoldersEnabled();

  void fillParts(IMessage* message, MailParts& parts, bool withAttachments, int depth);
  void addAttachmentPart(MailParts& parts, IAttach* attachment, int depth);
  std::string saveStreamToTempFile(IStream* stream);

  HRESULT logoff();

  bool mapiInitialized_ = false;
  bool publicFoldersEnabled_ = false;
  LONG messageCount_ = 0;
  CComPtr<IMAPISession> session_;
  // Walks and readings under way (they nest through pumped calls), and a
  // log-off asked for meanwhile.
  int uses_ = 0;
  bool logoffPending_ = false;
};

// Marks a walk or a reading under way; the last one to end carries out a
// log-off that arrived meanwhile.
class COutlookSession::SessionUse {
 public:
  explicit SessionUse(COutlookSession& session) : session_(session) { ++session_.uses_; }
  ~SessionUse() {
    if (--session_.uses_ > 0 || !session_.logoffPending_) return;
    session_.logoffPending_ = false;
    session_.logoff();
  }
  SessionUse(const SessionUse&) = delete;
  SessionUse& operator=(const SessionUse&) = delete;

 private:
  COutlookSession& session_;
};

// Batches of 1024 rows until an empty one; every batch freed at once.
template <class Row>
inline void COutlookSession::readTable(IMAPITable* table, const SPropTagArray* columns, const char* method,
                                Row&& row) {
  HRESULT hr = table->SetColumns(columns, TBL_BATCH);
  if (FAILED(hr)) logComErrorWithText("IMAPITable::SetColumns failed", _com_error(hr), __FILE__, __LINE__);
  for (;;) {
    SRowSet* rows = nullptr;
    hr = table->QueryRows(1024, 0, &rows);
    if (FAILED(hr)) {
      logComErrorWithText("IMAPITable::QueryRows failed", _com_error(hr), __FILE__, __LINE__);
      listingIncomplete();
      return;
    }
    // Each row's values are a chain of their own, the set another.
    CAutoBuffer batch(this, rows);
    if (!rows || rows->cRows == 0) return;
    for (ULONG i = 0; i < rows->cRows; ++i) {
      CAutoBuffer values(this, rows->aRow[i].lpProps);
      try {
        row(rows->aRow[i]);
      } catch (const InterruptedException&) {
        for (ULONG j = i + 1; j < rows->cRows; ++j) freeBuffer(rows->aRow[j].lpProps);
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
        log(std::string(method) + ": unknown exception", __FILE__, __LINE__);
        listingIncomplete();
      }
    }
  }
}

