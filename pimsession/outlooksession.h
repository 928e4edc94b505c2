// The Outlook PIM session, the class OutlookSession of qorPimSession: item
// lists and item documents over Extended MAPI, deletions through the object
// model. The MAPI log-on is lazy: the first list or fetch logs on, and the
// session stays logged on until `disconnect` or the end of the object.
#pragma once

#include "pimsession/mapirecurrence.h"
#include "pimsession/mapiutilities.h"
#include "pimsession/pimsession.h"
#include "pimsession/qorpimsession.h"
#include "platform/mail/outlook.h"

#include <string>
#include <vector>

class COutlookSession : public CComObjectRootEx<CComSingleThreadModel>,
                        public CComCoClass<COutlookSession, &CLSID_OutlookSession>,
                        public CPimSession {
 public:
  BEGIN_COM_MAP(COutlookSession)
  COM_INTERFACE_ENTRY(IPimSession)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  COutlookSession();
  ~COutlookSession() override;
  void FinalRelease();

  HRESULT connect(BSTR user, BSTR password) override;
  HRESULT disconnect() override;

  // The walk's handler: reports every wanted item of the profile to the store.
  class CEnumEntriesHandler : public CMapiUtilities::CEnumEntriesHandler {
   public:
    CEnumEntriesHandler(COutlookSession* session, const IPimStorePtr& store, LONG itemTypeMask);
    ~CEnumEntriesHandler() override;

    bool isInterrupted() override;
    bool acceptMessageClass(const std::string& messageClass) override;
    void processEntry(ULONG objectType, const IUnknownPtr& entry) override;
    bool acceptFolder(const std::string& containerClass, const std::string& name) override;
    void startFolder(const IMAPIFolderPtr& folder, const std::string& name) override;
    void endFolder(const IMAPIFolderPtr& folder, const std::string& name) override;

    // Days after now up to which occurrences are reported: 0 to 999.
    int getRecurringCutoff();
    bool isRecurringEnabled();

   private:
    COutlookSession* session_;
    IPimStorePtr store_;
    LONG itemTypeMask_;
    long itemCount_ = 0;
    std::vector<long> countStack_;
    CMapiUtilities::NameMap names_;
    CMapiUtilities::TagMap tags_;
    bool recurringEnabled_;
    DATE recurringCutoff_;
  };

  // Finds the changed occurrence of one date among a series' attachments
  // and reads the item's properties from it over the series' values.
  class CEnumAttachmentsHandler : public CMapiUtilities::CEnumAttachmentsHandler {
   public:
    CEnumAttachmentsHandler(COutlookSession* session, DATE occurrence,
                            const CMapiUtilities::TagMap& tags, CMapiUtilities::ValueMap& values)
        : session_(session), occurrence_(occurrence), tags_(tags), values_(values) {}
    bool isInterrupted() override { return found_; }
    void processAttachment(const IAttachPtr& attachment) override;

   private:
    COutlookSession* session_;
    DATE occurrence_;
    const CMapiUtilities::TagMap& tags_;
    CMapiUtilities::ValueMap& values_;
    bool found_ = false;
  };

  CMapiUtilities& utilities() { return utilities_; }

 protected:
  void doDeleteItem(const std::string& itemID, LONG itemType) override;
  MSXML2::IXMLDOMDocument2Ptr fetchItemDocument(const std::string& itemID,
                                                LONG itemType) override;
  bool doGetItemIDs(const IPimStorePtr& store, LONG itemTypeMask) override;

 private:
  class SessionUse;
  bool isPublicFoldersEnabled();

  CMapiSession mapiSession_;
  CMapiUtilities utilities_;
  // Walks and readings under way (they nest through pumped calls), and a
  // log-off asked for meanwhile, carried out when the last one ends.
  int uses_ = 0;
  bool logoffPending_ = false;
};

// The object model's application for one deletion.
class COutlookApplication : public CPimLog {
 public:
  // Throws the _com_error of a failed creation (none for E_NOINTERFACE:
  // the first use then fails with E_POINTER).
  COutlookApplication();
  virtual ~COutlookApplication() = default;

  // The occurrence of a series that starts at `minutes` (local, since
  // 1601), also when it was moved there; throws when there is none.
  _AppointmentItemPtr getOccurrence(const _AppointmentItemPtr& appointment, ULONG minutes);
  // One attempt; minutes 0 stands for the whole item.
  void deleteItem(const std::string& entryID, const std::string& storeID, LONG itemType,
                  ULONG minutes);

 private:
  _ApplicationPtr application_;
};

// The item document of a value map (the steps after the properties are
// read): the type, the e-mail, mailing-address, priority and status rules,
// then one element per non-empty value in key order, each after a line
// feed, and a last line feed. Element failures are logged to `logger`.
MSXML2::IXMLDOMDocument2Ptr buildItemDocument(CMapiUtilities::ValueMap values, LONG itemType,
                                              MailLog& logger);
