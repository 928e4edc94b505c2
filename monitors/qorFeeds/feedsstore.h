// The feeds store: the items the feeds offered in the running cycle (the
// item table, emptied by `open` and filled by the feed objects' `insert`)
// and one document record per item whose ".qzitem" stub the feeds monitor
// wrote (the document table, an embedded document store).
//
//   BasicFeedsStore ("QORMonitor.BasicFeedsStore")  the document table in an
//       XML file; the items and the new-items counter in memory only.
//   JetFeedsStore ("QORMonitor.JetFeedsStore")  everything in one Jet
//       database: "Documents" (with Expired and ItemVersion), "Items"
//       (rebuilt each cycle) and the one-row counter table "ItemCount".
//
// Both live in qorMonitor only, made and shared by CFeedsStoreFactory;
// other programs read them through FeedsStoreAccessor.
//
// Start reads the user's feeds folder (the store folder is its path with
// ".system" appended) and the store's "storage" element of the system
// settings (its "name" is the file name). Stop clears the documents when
// the feeds service is disabled, and always stops the embedded store, so
// the XML file is written even when the service cannot be asked.
//
// The item and document operations may be called from any thread at once
// (the monitor, the feed objects, the accessor's calls): the XML store
// serialises them on one lock, the Jet store holds its store monitor in
// shared mode.
#pragma once

#include "monitors/jetlisting.h"
#include "monitors/qormonitor.h"
#include "monitors/sourcestore.h"
#include "runtime/jetstore.h"
#include "runtime/logger.h"
#include "runtime/xmlstore.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

// The "feed-url" property of a record's XML as CLumoraDocument reads it,
// taken from the text when the record is in the form CLumoraDocument writes
// ("<document><properties>" and one '<property name="…" value="…"/>' each);
// false for any other form, which needs a CLumoraDocument.
bool recordFeedUrl(const std::string& recordXml, std::string& feedUrl);

class CFeedsStore : public IDispatchImpl<IFeedsStore, &IID_IFeedsStore, &LIBID_QORMonitor>,
                    public CStore {
 public:
  CFeedsStore();
  ~CFeedsStore() override;

  // IFeedsStore: never throw; failures become HRESULTs.
  HRESULT insert(BSTR itemKey, DATE itemDate, BSTR itemVersion, BSTR itemXML) override;
  HRESULT open() override;
  using CStore::open;

  // Keys of documents whose "feed-url" is not in the set, preserved stubs
  // excepted.
  virtual void getDisabledKeys(const std::set<std::string>& enabledFeedUrls,
                               std::vector<std::string>& keys);
  // Keys of documents, not yet expired nor preserved, whose
  // "item-birthdate" lies strictly before their feed's cut-off.
  virtual void getExpiredKeys(const std::map<std::string, DATE>& cutoffByFeedUrl,
                              std::vector<std::string>& keys);
  virtual LONG getItemCount() = 0;
  // CLumoraDocumentNotFoundException (key) when the item is not there.
  virtual DATE getItemDate(const std::string& key) = 0;
  virtual std::string getItemVersion(const std::string& key) = 0;
  virtual _bstr_t getItemXML(const std::string& key) = 0;
  struct CItemFields {
    DATE date = 0;
    std::string version;
    _bstr_t xml;
  };
  // The three above in one read.
  virtual CItemFields getItemFields(const std::string& key);
  // The same for each of keys, in their order; none for a key with no item.
  virtual std::vector<std::optional<CItemFields>> getItemFields(
      const std::vector<std::string>& keys);
  virtual LONG getNewItemCount() = 0;
  // Items without a document or whose document's "item-version" differs,
  // newest first; at most maxCount when it is greater than 0.
  void getNewItemKeys(std::vector<std::string>& keys, LONG maxCount);
  // The same, and for each key whether it had no document when read.
  virtual void getNewItemKeys(std::vector<std::string>& keys, std::vector<bool>& unstored,
                              LONG maxCount) = 0;
  virtual LONG getTotalItemCount() = 0;
  virtual void insertItem(const std::string& key, DATE date, const std::string& version,
                          const _bstr_t& xml) = 0;
  virtual void openItems() = 0;
  virtual void putNewItemCount(LONG count) = 0;
  virtual void putTotalItemCount(LONG count) = 0;
  // Makes the document table durable at the end of a monitor cycle.
  virtual void endCycle() {}
  // Bracket the inserts of one feed: the Jet store writes them in one
  // transaction (see CJetADOStore::beginBatch), begun at the first insert,
  // which may come on another thread than the caller's; should its commit
  // fail, endItemBatch writes the items again one by one. The XML store has
  // nothing to write.
  virtual void beginItemBatch() {}
  virtual void endItemBatch() {}
  // Bracket a run of document writes of the calling thread in one
  // transaction (the Jet store; the XML store writes its file at the end of
  // the cycle anyway). endDocumentBatch is false when the commit failed:
  // the run's document writes were rolled back, none of them is stored.
  virtual void beginDocumentBatch() {}
  virtual bool endDocumentBatch() { return true; }

  // The road, for CSourceStoreBaseImpl.
  static constexpr const char kStorageClass[] = "feeds";
  static constexpr const char kFolderWords[] = "feeds";
  static constexpr const char kServiceName[] = "FeedsService";
  static constexpr bool kCountsDocuments = false;
  static constexpr bool kPassesToXML = true;
  static std::string userFolder();
  static const CLSID& serviceClass() { return CLSID_FeedsService; }

 protected:
  // Calls `visit` with the key and the record of every stored document, in
  // the order of getKeys; here by getKeys and getDocument, each failure
  // that is a _com_error logged and skipped.
  virtual void forEachDocument(
      const std::function<void(const std::string& key, const CLumoraDocument& document)>& visit);
  // The stub of a stored document, as key2stub names it.
  static std::string stubOf(const std::string& feedsFolder, const CLumoraDocument& document);

  CSimpleLogger logger;
};

// The feeds store over an embedded document store of class `S`. `S::kSerialized`
// says whether the document operations must be serialised here.
template <class S>
using CFeedsStoreBaseImpl = CSourceStoreBaseImpl<CFeedsStore, S>;

// The document table of the XML store: the XML file store as it is.
class CFeedsXMLStore : public CXMLStore {
 public:
  // CXMLStore takes no lock of its own.
  static constexpr bool kSerialized = true;
};

// The document table of the Jet store, with Expired and ItemVersion and the
// tables "ItemCount" (made with a new file) and "Items".
class CFeedsJetADOStore : public CJetADOStore {
 public:
  static constexpr bool kSerialized = false;

  void extendSchema() override;
  void extendInsert(CLumoraDocument& document, ADODB::_RecordsetPtr& recordset) override;
  void extendUpdate(CLumoraDocument& document, ADODB::_RecordsetPtr& recordset) override;
  bool insertColumns(const CLumoraDocument& document, std::vector<std::string>& names,
                     std::vector<_variant_t>& values) override;
  bool updateColumns(const CLumoraDocument& document, std::vector<std::string>& names,
                     std::vector<_variant_t>& values) override;
};

class CBasicFeedsStore : public CComObjectRootEx<CComMultiThreadModel>,
                         public CComCoClass<CBasicFeedsStore, &CLSID_BasicFeedsStore>,
                         public CFeedsStoreBaseImpl<CFeedsXMLStore> {
 public:
  BEGIN_COM_MAP(CBasicFeedsStore)
  COM_INTERFACE_ENTRY(IFeedsStore)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  void start() override;
  void stop() override;

  LONG getItemCount() override;
  DATE getItemDate(const std::string& key) override;
  std::string getItemVersion(const std::string& key) override;
  _bstr_t getItemXML(const std::string& key) override;
  using CFeedsStore::getItemFields;
  CItemFields getItemFields(const std::string& key) override;
  LONG getNewItemCount() override;
  using CFeedsStore::getNewItemKeys;
  void getNewItemKeys(std::vector<std::string>& keys, std::vector<bool>& unstored,
                      LONG maxCount) override;
  LONG getTotalItemCount() override;
  void insertItem(const std::string& key, DATE date, const std::string& version,
                  const _bstr_t& xml) override;
  void openItems() override;
  void putNewItemCount(LONG count) override;
  void putTotalItemCount(LONG count) override;
  // Writes the file (atomically), so that a crash loses one cycle at most.
  void endCycle() override;

  class CItem {
   public:
    virtual ~CItem() = default;
    DATE date = 0;
    std::string version;
    _bstr_t xml;
  };

 private:
  CItem findItem(const std::string& key);

  std::mutex itemsLock_;
  std::unordered_map<std::string, CItem> items_;
  LONG newItemCount_ = 0;
};

class CJetFeedsStore : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CJetFeedsStore, &CLSID_JetFeedsStore>,
                       public CFeedsStoreBaseImpl<CFeedsJetADOStore> {
 public:
  BEGIN_COM_MAP(CJetFeedsStore)
  COM_INTERFACE_ENTRY(IFeedsStore)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  void start() override;
  void stop() override;

  void getDisabledKeys(const std::set<std::string>& enabledFeedUrls,
                       std::vector<std::string>& keys) override;
  void getExpiredKeys(const std::map<std::string, DATE>& cutoffByFeedUrl,
                      std::vector<std::string>& keys) override;
  LONG getItemCount() override;
  DATE getItemDate(const std::string& key) override;
  std::string getItemVersion(const std::string& key) override;
  _bstr_t getItemXML(const std::string& key) override;
  CItemFields getItemFields(const std::string& key) override;
  std::vector<std::optional<CItemFields>> getItemFields(
      const std::vector<std::string>& keys) override;
  LONG getNewItemCount() override;
  using CFeedsStore::getNewItemKeys;
  void getNewItemKeys(std::vector<std::string>& keys, std::vector<bool>& unstored,
                      LONG maxCount) override;
  LONG getTotalItemCount() override;
  void insertItem(const std::string& key, DATE date, const std::string& version,
                  const _bstr_t& xml) override;
  void openItems() override;
  void putNewItemCount(LONG count) override;
  void putTotalItemCount(LONG count) override;
  void beginItemBatch() override;
  void endItemBatch() override;
  void beginDocumentBatch() override;
  bool endDocumentBatch() override;

 protected:
  // One read of the document table instead of one query for each key.
  void forEachDocument(
      const std::function<void(const std::string& key, const CLumoraDocument& document)>& visit)
      override;

 private:
  // A batch is wanted (beginItemBatch) and, since its first insert, open:
  // the feed's download holds no write lock of the file.
  void writeItem(const std::string& key, DATE date, const std::string& version,
                 const _bstr_t& xml);

  struct CBatchItem {
    std::string key;
    DATE date;
    std::string version;
    _bstr_t xml;
  };
  std::mutex batchLock_;
  bool batchWanted_ = false;
  bool batched_ = false;
  DWORD itemBatchOwner_ = 0;
  // The open item batch's items, written again should its commit fail.
  std::vector<CBatchItem> batchItems_;
  bool documentBatch_ = false;
  CJetListing listing_{store, logger, "CJetFeedsStore", "JetFeedsStore"};
};
