// The PIM store: the listing (one entry per item the PIM session reported
// in its latest listing: item key, item ID as the session gave it, kind,
// date and version, plus the total of the last complete listing) beside one
// document record per item whose stub the PIM monitor wrote, each with a
// Filtered flag set once the PIM server delivered the item to the filters.
//
//   BasicPimStore ("QORMonitor.BasicPimStore")  the documents in an XML
//       file; the listing and the Filtered flags in memory only (after a
//       start, until the first listing, every document counts as deleted;
//       the documents found in the file count as filtered).
//   JetPimStore ("QORMonitor.JetPimStore")  one Jet database: "Documents"
//       with Filtered, ItemType and ItemVersion, "Items" (rebuilt each
//       listing) and the one-row "ItemCount".
//
// The item key is the item ID lower-cased, cut before its first "|". A
// listed item is new when it has no document or its document's
// "item-version" differs from the listed version.
//
// The contacts-modified counter counts, for the whole process, the
// inserts, updates and removals of contact documents (also one that then
// fails); the viewer polls it to learn when to fetch the contacts document
// again. Start and stop are those of every source store
// (monitors/sourcestore.h). Every operation may be called from any thread
// at once.
#pragma once

#include "monitors/jetlisting.h"
#include "monitors/qormonitor.h"
#include "monitors/sourcestore.h"
#include "runtime/jetstore.h"
#include "runtime/logger.h"
#include "runtime/xmlstore.h"

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class CPimStore : public IDispatchImpl<IPimStore, &IID_IPimStore, &LIBID_QORMonitor>,
                  public CStore {
 public:
  CPimStore();
  ~CPimStore() override;

  // IPimStore: never throw; failures become HRESULTs.
  HRESULT insert(BSTR itemID, LONG itemType, DATE itemDate, BSTR itemVersion) override;
  HRESULT open() override;
  using CStore::open;

  // The item key of an item ID.
  static std::string itemKey(const std::string& itemID);

  // "<contacts>" with each contact's "item" element, which ends with its
  // "local-id"; a contact whose "item-xml" is missing or broken is left out.
  virtual MSXML2::IXMLDOMDocument2Ptr getContactsXML() = 0;
  // Keys of documents without a listing entry.
  virtual void getDeletedKeys(std::vector<std::string>& keys) = 0;
  // Documents whose Filtered flag is set (true) or not (false).
  virtual LONG getFilteredCount(bool filtered) = 0;
  virtual LONG getItemCount() = 0;
  // CLumoraDocumentNotFoundException (key) when the entry is not there.
  virtual DATE getItemDate(const std::string& key) = 0;
  virtual std::string getItemID(const std::string& key) = 0;
  virtual LONG getItemType(const std::string& key) = 0;
  virtual std::string getItemVersion(const std::string& key) = 0;
  // New and changed items, newest first; at most maxCount when it is
  // greater than 0.
  virtual void getNewItemKeys(std::vector<std::string>& keys, LONG maxCount) = 0;
  virtual LONG getTotalItemCount() = 0;
  virtual void insertItem(const std::string& itemID, LONG itemType, DATE itemDate,
                          const std::string& itemVersion) = 0;
  virtual void openItems() = 0;
  virtual void putTotalItemCount(LONG count) = 0;
  // CLumoraDocumentNotFoundException (key) when the document is missing.
  virtual void setFiltered(const std::string& key, bool filtered) = 0;
  // Makes the documents durable at the end of a monitor cycle.
  virtual void endCycle() {}

  _bstr_t getAggregateCounts(const std::string&, const std::string&) override {
    return "<counts/>";
  }

  static LONG getContactsModifiedCount() { return contactsModified_.load(); }

  // The road, for CSourceStoreBaseImpl.
  static constexpr const char kStorageClass[] = "pim";
  static constexpr const char kFolderWords[] = "PIM";
  static constexpr const char kServiceName[] = "PimService";
  static constexpr bool kCountsDocuments = true;
  static constexpr bool kPassesToXML = false;
  static std::string userFolder();
  static const CLSID& serviceClass() { return CLSID_PimService; }

 protected:
  // Counts the document when it is a contact; failures are logged only.
  void incrementContactsModifiedCount(const CLumoraDocument& document);
  void incrementContactsModifiedCount(const std::string& key);
  // Adds one contact, whose item XML and local id are given, to `contacts`.
  static void addContact(MSXML2::IXMLDOMDocument2Ptr& contacts, const std::string& itemXML,
                         const std::string& localId);
  static MSXML2::IXMLDOMDocument2Ptr newContactsDocument();

  CSimpleLogger logger;

 private:
  static inline std::atomic<LONG> contactsModified_{0};
};

// The PIM store over an embedded document store of class `S`: the source
// store's document side, with contact changes counted first.
template <class S>
class CPimStoreBaseImpl : public CSourceStoreBaseImpl<CPimStore, S> {
  using Base = CSourceStoreBaseImpl<CPimStore, S>;

 public:
  void insertDocument(CLumoraDocument& document) override {
    this->incrementContactsModifiedCount(document);
    Base::insertDocument(document);
  }
  void updateDocument(CLumoraDocument& document) override {
    this->incrementContactsModifiedCount(document);
    Base::updateDocument(document);
  }
  void removeDocument(const std::string& key) override {
    this->incrementContactsModifiedCount(key);
    Base::removeDocument(key);
  }
};

class CPimXMLStore : public CXMLStore {
 public:
  // CXMLStore takes no lock of its own.
  static constexpr bool kSerialized = true;
};

// The Jet document store with the columns Filtered, ItemType and
// ItemVersion and the table "ItemCount", made with a new file.
class CPimJetADOStore : public CJetADOStore {
 public:
  static constexpr bool kSerialized = false;

  void extendSchema() override;
  void extendInsert(CLumoraDocument& document, ADODB::_RecordsetPtr& recordset) override;
  void extendUpdate(CLumoraDocument& document, ADODB::_RecordsetPtr& recordset) override;
};

class CBasicPimStore : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CBasicPimStore, &CLSID_BasicPimStore>,
                       public CPimStoreBaseImpl<CPimXMLStore> {
 public:
  BEGIN_COM_MAP(CBasicPimStore)
  COM_INTERFACE_ENTRY(IPimStore)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  void start() override;
  void stop() override;

  MSXML2::IXMLDOMDocument2Ptr getContactsXML() override;
  void getDeletedKeys(std::vector<std::string>& keys) override;
  LONG getFilteredCount(bool filtered) override;
  LONG getItemCount() override;
  DATE getItemDate(const std::string& key) override;
  std::string getItemID(const std::string& key) override;
  LONG getItemType(const std::string& key) override;
  std::string getItemVersion(const std::string& key) override;
  void getNewItemKeys(std::vector<std::string>& keys, LONG maxCount) override;
  LONG getTotalItemCount() override;
  void insertItem(const std::string& itemID, LONG itemType, DATE itemDate,
                  const std::string& itemVersion) override;
  void openItems() override;
  void putTotalItemCount(LONG count) override;
  void setFiltered(const std::string& key, bool filtered) override;
  // Writes the file (atomically), so that a crash loses one cycle at most.
  void endCycle() override;

 protected:
  void documentRemoved(const std::string& key) override;
  void documentsCleared() override;

 private:
  struct Item {
    std::string itemID;
    DATE date = 0;
    LONG type = 0;
    std::string version;
  };
  Item findItem(const std::string& key);

  // Guards the listing and the filtered set; taken after the document
  // lock when both are needed.
  std::mutex itemsLock_;
  std::unordered_map<std::string, Item> items_;
  std::unordered_set<std::string> filtered_;
};

class CJetPimStore : public CComObjectRootEx<CComMultiThreadModel>,
                     public CComCoClass<CJetPimStore, &CLSID_JetPimStore>,
                     public CPimStoreBaseImpl<CPimJetADOStore> {
 public:
  BEGIN_COM_MAP(CJetPimStore)
  COM_INTERFACE_ENTRY(IPimStore)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  void start() override;
  void stop() override;

  MSXML2::IXMLDOMDocument2Ptr getContactsXML() override;
  void getDeletedKeys(std::vector<std::string>& keys) override;
  LONG getFilteredCount(bool filtered) override;
  LONG getItemCount() override;
  DATE getItemDate(const std::string& key) override;
  std::string getItemID(const std::string& key) override;
  LONG getItemType(const std::string& key) override;
  std::string getItemVersion(const std::string& key) override;
  void getNewItemKeys(std::vector<std::string>& keys, LONG maxCount) override;
  LONG getTotalItemCount() override;
  void insertItem(const std::string& itemID, LONG itemType, DATE itemDate,
                  const std::string& itemVersion) override;
  void openItems() override;
  void putTotalItemCount(LONG count) override;
  void setFiltered(const std::string& key, bool filtered) override;

 private:
  CJetListing listing_{store, logger, "CJetPimStore", "JetPimStore"};
};
