// The mail store: the scan list (one entry per message the mail session
// reported in its latest scan: message key, message ID as the client gave
// it, message date, plus the client's total) beside one document record
// per message whose ".qzm" stub the mail monitor wrote, each with a
// Filtered flag set once the message was fetched whole through the message
// server.
//
//   BasicMailStore ("QORMonitor.BasicMailStore")  the documents in an XML
//       file; the scan list and the Filtered flags in memory only (after
//       a start, until the first scan, every document counts as deleted;
//       the documents found in the file count as filtered).
//   JetMailStore ("QORMonitor.JetMailStore")  one Jet database:
//       "Documents" with Filtered, "Messages" (rebuilt each scan) and the
//       one-row "MessageCount".
//
// The message key is "s" (sent) or "r" and the message ID lower-cased,
// cut before its first "|".
//
// Both live in qorMonitor only, made and shared by CMailStoreFactory; other
// programs read them through MailStoreAccessor. Start reads the user's
// e-mail folder (the store folder is its path with ".system" appended) and
// the store's "storage" element of the system settings. Stop clears the
// documents when the mail service says it is disabled, and always stops the
// embedded store. Every operation may be called from any thread at once
// (the monitor, the message server, the session's callbacks, the accessor).
#pragma once

#include "monitors/jetlisting.h"
#include "monitors/qormonitor.h"
#include "monitors/sourcestore.h"
#include "runtime/jetstore.h"
#include "runtime/logger.h"
#include "runtime/xmlstore.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class CMailStore : public IDispatchImpl<IMailStore, &IID_IMailStore, &LIBID_QORMonitor>,
                   public CStore {
 public:
  CMailStore();
  ~CMailStore() override;

  // IMailStore: never throw; failures become HRESULTs.
  HRESULT insert(BSTR messageID, DATE messageDate, VARIANT_BOOL sent) override;
  HRESULT open() override;
  using CStore::open;

  // The message key of a message ID.
  static std::string messageKey(const std::string& messageID, bool sent);

  // Keys of documents without a scan-list entry.
  virtual void getDeletedKeys(std::vector<std::string>& keys) = 0;
  // Documents whose Filtered flag is set (true) or not (false).
  virtual LONG getFilteredCount(bool filtered) = 0;
  virtual LONG getMessageCount() = 0;
  // CLumoraDocumentNotFoundException (key) when the entry is not there.
  virtual DATE getMessageDate(const std::string& key) = 0;
  virtual std::string getMessageID(const std::string& key) = 0;
  // Scan-list entries without a document, newest first; at most maxCount
  // when it is greater than 0.
  virtual void getNewMessageKeys(std::vector<std::string>& keys, LONG maxCount) = 0;
  virtual LONG getTotalMessageCount() = 0;
  virtual void insertMessage(const std::string& messageID, DATE date, bool sent) = 0;
  virtual void openMessages() = 0;
  virtual void putTotalMessageCount(LONG count) = 0;
  // CLumoraDocumentNotFoundException (key) when the document is missing.
  virtual void setFiltered(const std::string& key, bool filtered) = 0;
  // Makes the documents durable at the end of a monitor cycle.
  virtual void endCycle() {}

  _bstr_t getAggregateCounts(const std::string&, const std::string&) override {
    return "<counts/>";
  }

  // The road, for CSourceStoreBaseImpl.
  static constexpr const char kStorageClass[] = "email";
  static constexpr const char kFolderWords[] = "email";
  static constexpr const char kServiceName[] = "MailService";
  static constexpr bool kCountsDocuments = true;
  static constexpr bool kPassesToXML = false;
  static std::string userFolder();
  static const CLSID& serviceClass() { return CLSID_MailService; }

 protected:
  CSimpleLogger logger;
};

// The mail store over an embedded document store of class `S`; the XML
// store's operations are serialised here (`S::kSerialized`).
template <class S>
using CMailStoreBaseImpl = CSourceStoreBaseImpl<CMailStore, S>;

class CMailXMLStore : public CXMLStore {
 public:
  // CXMLStore takes no lock of its own.
  static constexpr bool kSerialized = true;
};

// The Jet document store with the Filtered column and the table
// "MessageCount", made with a new file.
class CMailJetADOStore : public CJetADOStore {
 public:
  static constexpr bool kSerialized = false;

  void extendSchema() override;
};

class CBasicMailStore : public CComObjectRootEx<CComMultiThreadModel>,
                        public CComCoClass<CBasicMailStore, &CLSID_BasicMailStore>,
                        public CMailStoreBaseImpl<CMailXMLStore> {
 public:
  BEGIN_COM_MAP(CBasicMailStore)
  COM_INTERFACE_ENTRY(IMailStore)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  void start() override;
  void stop() override;

  void getDeletedKeys(std::vector<std::string>& keys) override;
  LONG getFilteredCount(bool filtered) override;
  LONG getMessageCount() override;
  DATE getMessageDate(const std::string& key) override;
  std::string getMessageID(const std::string& key) override;
  void getNewMessageKeys(std::vector<std::string>& keys, LONG maxCount) override;
  LONG getTotalMessageCount() override;
  void insertMessage(const std::string& messageID, DATE date, bool sent) override;
  void openMessages() override;
  void putTotalMessageCount(LONG count) override;
  void setFiltered(const std::string& key, bool filtered) override;
  // Writes the file (atomically), so that a crash loses one cycle at most.
  void endCycle() override;

 protected:
  void documentRemoved(const std::string& key) override;
  void documentsCleared() override;

 private:
  struct Entry {
    std::string messageID;
    DATE date = 0;
  };
  Entry findMessage(const std::string& key);

  // Guards the scan list and the filtered set; taken after the document
  // lock when both are needed.
  std::mutex messagesLock_;
  std::unordered_map<std::string, Entry> messages_;
  std::unordered_set<std::string> filtered_;
};

class CJetMailStore : public CComObjectRootEx<CComMultiThreadModel>,
                      public CComCoClass<CJetMailStore, &CLSID_JetMailStore>,
                      public CMailStoreBaseImpl<CMailJetADOStore> {
 public:
  BEGIN_COM_MAP(CJetMailStore)
  COM_INTERFACE_ENTRY(IMailStore)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  void start() override;
  void stop() override;

  void getDeletedKeys(std::vector<std::string>& keys) override;
  LONG getFilteredCount(bool filtered) override;
  LONG getMessageCount() override;
  DATE getMessageDate(const std::string& key) override;
  std::string getMessageID(const std::string& key) override;
  void getNewMessageKeys(std::vector<std::string>& keys, LONG maxCount) override;
  LONG getTotalMessageCount() override;
  void insertMessage(const std::string& messageID, DATE date, bool sent) override;
  void openMessages() override;
  void putTotalMessageCount(LONG count) override;
  void setFiltered(const std::string& key, bool filtered) override;

 private:
  CJetListing listing_{store, logger, "CJetMailStore", "JetMailStore"};
};
