// The hashtable front: the object through which the hashtable document
// store uses a hashtable storage file (indexsvc/hashtablestorage.h).
//
// It owns one storage, computes the key hash of every key, and takes keys
// and values as blobs or as text. Text reaches the file in UTF-16LE, as
// the file format fixes it: a text becomes a blob of its UTF-16 code units,
// two bytes each, without a terminator, and a blob becomes text by reading
// its bytes so (an odd last byte is dropped). Empty text is an empty blob.
//
// The front is open after a constructor or `open` whose storage opened; a
// failed open leaves it closed. On a closed front every operation but
// `open`, `close`, `clear`, `isOpen` and the destructor throws
// CLumoraStorageException ("Hashtable is not open", E_UNEXPECTED). Calls
// may come from several threads; `open`, `close` and `clear` wait for the
// calls in progress.
#pragma once

#include "indexsvc/hashtablestorage.h"

#include <memory>
#include <shared_mutex>
#include <string>

class CHashtable {
 public:
  // Calls `open`; a failure of it is swallowed (see isOpen).
  CHashtable(const std::string& path, int mode, int bucketCount);
  CHashtable(const CHashtable&) = delete;
  CHashtable& operator=(const CHashtable&) = delete;
  // As `close`, with its failure swallowed (logged by the storage).
  virtual ~CHashtable();

  // Closes an open storage and opens a new one on `path` (modes of
  // CHashtableStorage::open). Whether the file is ready. A failure of the
  // close passes to the caller.
  virtual bool open(const std::string& path, int mode, int bucketCount);
  // Commits and closes the storage. The front is closed afterwards even
  // when that fails; then CLumoraStorageException (the commit's HRESULT,
  // or E_FAIL when only the close failed). Nothing on a closed front.
  virtual void close();
  // The storage's operations with the key hash (CHashtableStorage).
  virtual void put(const CHashtableKey& key, const CHashtableValue& value);
  virtual void put(const std::string& key, const CHashtableValue& value);
  virtual void put(const std::string& key, const std::string& value);
  virtual bool remove(const CHashtableKey& key);
  virtual bool remove(const std::string& key);
  virtual CHashtableValue get(const CHashtableKey& key);
  // CLumoraKeyNotFoundException ("Key Not Found", -1) when the key is
  // absent or its value is missing; a failure of the file passes on as
  // CLumoraStorageException.
  virtual std::string get(const std::string& key);
  virtual void commit();
  // The same as close.
  virtual void clear();
  // New iterators, deleted by the caller.
  virtual CHashtableKeyIterator* keys();
  virtual CHashtableValueIterator* values();

  bool isOpen() const;
  const std::string& getPath() const { return path_; }

  // Text and blobs.
  static CHashtableKey keyFromText(const std::string& text);
  static CHashtableValue valueFromText(const std::string& text);
  static std::string textFromBlob(const CHashtableBlob& blob);

 private:
  CHashtableStorage& storage() const;
  void closeLocked();

  mutable std::shared_mutex lock_;
  std::unique_ptr<CHashtableStorage> storage_;
  std::string path_;
  int bucketCount_ = 0;
};
