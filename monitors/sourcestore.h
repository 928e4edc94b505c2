// What the stores of the source roads (feeds, mail, PIM) share: the COM
// boundary of the session's insert and open, the FinalConstruct and
// FinalRelease bodies, the store file under the user's folder + ".system",
// and the document side over an embedded document store.
//
// `Outer` is the road's abstract store (an IDispatchImpl and a CStore) and
// names the road to the template:
//   kStorageClass   the "class" of its storage rows ("feeds", "email", "pim")
//   kFolderWords    its folder in log texts ("feeds", "email", "PIM")
//   kServiceName    its service in log texts ("MailService")
//   kCountsDocuments whether getDocumentCount is passed on (else 0)
//   kPassesToXML    whether toXML is passed on (else none)
//   userFolder()    the user's folder of the road; throws _com_error
//   serviceClass()  the CLSID of the road's service
// and has the member `logger`.
#pragma once

#include "platform/xml/msxml.h"
#include "runtime/exceptions.h"
#include "runtime/logger.h"
#include "runtime/store.h"

#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

// "HRESULT = 0x…" and a line end, as the stores log a thrown HRESULT.
std::string storeHResultText(HRESULT hr);

// The COM boundary of a store's insert and open; `source` names the store
// in the log.
template <class Operation>
HRESULT storeGuarded(CSimpleLogger& logger, const char* source, const char* method,
                     Operation&& operation) {
  try {
    operation();
    return S_OK;
  } catch (HRESULT hr) {
    logger.write(storeHResultText(hr), source, __LINE__);
    return hr;
  } catch (const CLumoraStorageException& e) {
    logger.write(e, source, __LINE__);
    return HRESULT(e.getCode());
  } catch (const _com_error& e) {
    logger.write(e, source, __LINE__);
    return e.Error();
  } catch (const std::exception& e) {
    logger.write(e, source, __LINE__);
    return E_FAIL;
  } catch (...) {
    logger.write(std::string(method) + ": unknown exception\n", source, __LINE__);
    return E_FAIL;
  }
}

// FinalConstruct: start, E_FAIL when it throws.
HRESULT startStoreObject(CStore& store, CSimpleLogger& logger);
// FinalRelease: stop, failures logged.
void stopStoreObject(CStore& store, CSimpleLogger& logger);

// The store file: `userFolder()` + ".system" (made when missing) joined with
// the "name" of the storage row of `storageClass` and `type`, whose XML is
// loaded into `configuration`. Throws CLumoraStorageException named by
// `className`.
std::string sourceStorePath(CSimpleLogger& logger, MSXML2::IXMLDOMDocument2Ptr& configuration,
                            std::string (*userFolder)(), const char* storageClass,
                            const char* folderWords, const char* type, const char* className);

// The XML stores keep their Filtered flags in memory only, and the file
// stays as older versions wrote it. A record in the file had its stub
// written by an earlier run, which the indexer has fetched by now or will
// fetch as an ordinary new file; counting it as unfiltered would hold the
// monitor's backlog over every later cycle, since nothing fetches an
// unchanged stub again. So the records found at start count as filtered.
inline void countStoredAsFiltered(CStore& store, std::mutex& lock,
                                  std::unordered_set<std::string>& filtered) {
  std::vector<std::string> stored;
  store.getKeys(stored);
  std::lock_guard<std::mutex> hold(lock);
  filtered.insert(stored.begin(), stored.end());
}

// Whether the service says it is enabled; throws when it cannot be asked.
bool sourceServiceEnabled(const CLSID& service);

template <class Outer, class S>
class CSourceStoreBaseImpl : public Outer {
 public:
  CSourceStoreBaseImpl() { store.configuration = this->configuration; }

  using CStore::getDocument;
  using CStore::getKeys;
  using CStore::toXML;
  using Outer::open;

  void insertDocument(CLumoraDocument& document) override {
    auto hold = lockDocuments();
    store.insertDocument(document);
  }
  void updateDocument(CLumoraDocument& document) override {
    auto hold = lockDocuments();
    store.updateDocument(document);
  }
  void removeDocument(const std::string& key) override {
    auto hold = lockDocuments();
    store.removeDocument(key);
    documentRemoved(key);
  }
  bool containsKey(const std::string& key) override {
    auto hold = lockDocuments();
    return store.containsKey(key);
  }
  CLumoraDocument getDocument(const std::string& key) override {
    auto hold = lockDocuments();
    return store.getDocument(key);
  }
  CLumoraDocument getDocument(LONG localId) override {
    auto hold = lockDocuments();
    return store.getDocument(localId);
  }
  void commit() override {
    auto hold = lockDocuments();
    store.commit();
  }
  void clear() override {
    auto hold = lockDocuments();
    store.clear();
    documentsCleared();
  }
  LONG getDocumentCount(const std::string& constraint) override {
    if constexpr (!Outer::kCountsDocuments) return 0;
    auto hold = lockDocuments();
    return store.getDocumentCount(constraint);
  }
  void getKeys(std::vector<std::string>& keys) override {
    auto hold = lockDocuments();
    store.getKeys(keys);
  }
  MSXML2::IXMLDOMDocument2Ptr toXML() override {
    if constexpr (!Outer::kPassesToXML) return nullptr;
    auto hold = lockDocuments();
    return store.toXML();
  }
  void open(const std::string& path) override {
    auto hold = lockDocuments();
    store.open(path);
  }
  bool flush() override {
    auto hold = lockDocuments();
    return store.flush();
  }

 protected:
  std::unique_lock<std::recursive_mutex> lockDocuments() {
    if constexpr (S::kSerialized) return std::unique_lock<std::recursive_mutex>(documentsLock_);
    return {};
  }
  // Called under the document lock after a removal and a clear.
  virtual void documentRemoved(const std::string&) {}
  virtual void documentsCleared() {}

  HRESULT finalConstruct() { return startStoreObject(*this, this->logger); }
  void finalRelease() { stopStoreObject(*this, this->logger); }

  void startStore(const char* type, const char* className) {
    open(sourceStorePath(this->logger, this->configuration, &Outer::userFolder,
                         Outer::kStorageClass, Outer::kFolderWords, type, className));
    started = true;
  }
  // Clears the documents when the service is disabled; the embedded store
  // is stopped in every case, so an XML file keeps what changed since start
  // even when the service cannot be asked.
  void stopStore(const char* className) {
    if (!started) return;
    bool enabled = true;
    try {
      enabled = sourceServiceEnabled(Outer::serviceClass());
    } catch (const _com_error& e) {
      this->logger.write(e, __FILE__, __LINE__);
    } catch (...) {
      this->logger.write(
          std::string(className) + "::stop: " + Outer::kServiceName + " cannot be asked\n",
          __FILE__, __LINE__);
    }
    if (!enabled) {
      try {
        clear();
      } catch (const CLumoraStorageException& e) {
        this->logger.write("stop: CLumoraStorageException: " + e.getMessage() + "\n", __FILE__,
                           __LINE__);
      }
    }
    auto hold = lockDocuments();
    store.stop();
    started = false;
  }

  S store;
  // Set once start has opened the embedded store: a failed construction
  // has nothing to stop.
  bool started = false;

 private:
  std::recursive_mutex documentsLock_;
};
