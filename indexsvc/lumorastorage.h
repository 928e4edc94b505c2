// The hashtable document store: the store interface (runtime/store.h) over
// a hashtable storage file (indexsvc/hashtable.h). Each record is stored
// under its key as the record's XML text.
//
// A derived store finds the file and calls `openHashtable`; this class
// leaves `open` to it, and its own `start` throws the default
// CLumoraStorageException ("Undefined exception", -1).
//
// Where this store differs from the interface:
//  - getDocument (local id) throws "getDocument(long id) not implemented";
//    getDocumentCount, getAggregateCounts and toXML (constraint, maximum)
//    are the interface's defaults; flush does nothing and answers false.
//  - Keys come in the file's order, bucket by bucket; toXML () holds the
//    records in the order of their value streams.
//  - Keys and records are limited to 65535 bytes of UTF-16 (32767 units)
//    each; longer ones are refused.
//  - Failures are CLumoraStorageException with the operation's message
//    ("Cannot insert document", "Cannot update document", "Cannot remove
//    document", "Cannot get document", "Cannot get keys", "Error on commit
//    of storage.", "Error on clear of storage.", "Error on stop of
//    storage.") and the HRESULT of the cause; E_UNEXPECTED when the store
//    is not open (before openHashtable, after clear or stop).
//  - clear closes the file and leaves the store closed until stop and a
//    new openHashtable; stop closes the file (committing) and forgets it.
// Calls may come from several threads, clear and stop too (any program may
// ask for a clear): document operations hold the table shared, clear, stop
// and openHashtable hold it exclusively, so the table never goes while an
// operation uses it.
#pragma once

#include "indexsvc/hashtable.h"
#include "runtime/sharedmonitor.h"
#include "runtime/store.h"

#include <memory>
#include <string>

class CLumoraStorage : public CStore {
 public:
  CLumoraStorage();
  // Closes a table still open (committing).
  ~CLumoraStorage() override;

  using CStore::getKeys;
  using CStore::toXML;

  void insertDocument(CLumoraDocument& document) override;
  void updateDocument(CLumoraDocument& document) override;
  void removeDocument(const std::string& key) override;
  CLumoraDocument getDocument(const std::string& key) override;
  CLumoraDocument getDocument(LONG localId) override;
  void commit() override;
  void clear() override;
  // Empties `keys`, then fills it. A walk that fails throws after filling
  // what it found.
  void getKeys(std::vector<std::string>& keys) override;
  // "<documents>" holding every stored record. A failure of the file
  // passes on as _com_error; any other failure gives null.
  MSXML2::IXMLDOMDocument2Ptr toXML() override;
  void start() override;
  void stop() override;
  bool flush() override;

  // Closes the table there was and opens the file at `path` (created with
  // `bucketCount` buckets when missing). CLumoraStorageException ("Cannot
  // open hashtable storage", E_FAIL) when it cannot be opened; the store is
  // then not open and the storage's log holds the cause.
  virtual void openHashtable(const std::string& path, int bucketCount);

  const std::string& getPath() const { return path_; }

 protected:
  // The open table, or CLumoraStorageException (E_UNEXPECTED). The caller
  // holds the monitor.
  CHashtable& table();

  // Guards the table's lifetime; re-entrant, so a derived store may hold it
  // around several calls of its own.
  QOR::CSharedMonitor& monitor() { return monitor_; }

  std::unique_ptr<CHashtable> table_;
  std::string path_;

 private:
  QOR::CSharedMonitor monitor_;
};
