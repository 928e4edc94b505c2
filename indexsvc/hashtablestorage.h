// The hashtable storage file: a persistent table of byte-string keys and
// values in one structured-storage file (platform/storage).
//
// Layout of the file:
//   "hashtable.hdr"   header, 40 bytes little-endian: the signature "qorh"
//                     as four UTF-16LE units, two reserved words, the
//                     bucket count given at creation (offset 16), four
//                     reserved words, the bucket count in use (offset 36)
//   "buckets"/"bucket_<i>"           one storage per bucket, i = 0..count-1
//   "buckets"/"bucket_<i>"/"bucket.hdr"   the bucket's next key number (4 bytes)
//   "buckets"/"bucket_<i>"/"k<n>.key"     an entry record: key hash (4),
//                     key length (2), value number (4), value length (2),
//                     the key bytes
//   "values"/"values.hdr"            the next value number (4 bytes)
//   "values"/"v<n>.val"              the bytes of one value
// A key lives in the bucket of (key hash modulo bucket count); numbers are
// never reused. The key hash is the caller's (the front computes it).
//
// Keys and values are limited to 65535 bytes each (the record's length
// fields); longer ones are refused. Only the file's root is transacted:
// changes reach the file with `commit`, `close`, and the end of a creating
// `open`. The file is opened for writing and denies other writers, so a
// second opener of a file, in this process or another, fails in `open`.
//
// Every operation but `open`, `close` and `isOpen` refuses to run on a
// storage that is not open (CLumoraStorageException, E_UNEXPECTED). All
// operations and the iterators' calls hold the storage's guard, so readers
// and writers may share one storage object between threads.
#pragma once

#include "platform/storage/storage.h"
#include "runtime/exceptions.h"
#include "runtime/locks.h"
#include "runtime/logger.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A byte string owned by its object. An empty blob has no buffer and size 0.
class CHashtableBlob {
 public:
  CHashtableBlob() = default;
  explicit CHashtableBlob(std::vector<BYTE> bytes);
  // A copy of `size` bytes; an empty blob for a null buffer or size <= 0.
  CHashtableBlob(const void* data, LONG size);
  virtual ~CHashtableBlob() = default;

  virtual bool isKey() const = 0;
  virtual bool isValue() const = 0;

  // Null when empty.
  const BYTE* data() const { return bytes_.empty() ? nullptr : bytes_.data(); }
  LONG size() const { return LONG(bytes_.size()); }
  const std::vector<BYTE>& bytes() const { return bytes_; }

 private:
  std::vector<BYTE> bytes_;
};

class CHashtableKey : public CHashtableBlob {
 public:
  using CHashtableBlob::CHashtableBlob;
  bool isKey() const override { return true; }
  bool isValue() const override { return false; }
};

class CHashtableValue : public CHashtableBlob {
 public:
  using CHashtableBlob::CHashtableBlob;
  bool isKey() const override { return false; }
  bool isValue() const override { return true; }
};

// Walks: while hasNext answers true, next gives the element there. After
// hasNext answered false it keeps answering false until reset. The bases
// walk nothing.
class CHashtableKeyIterator {
 public:
  virtual ~CHashtableKeyIterator() = default;
  virtual bool hasNext() { return false; }
  virtual CHashtableKey next() { return CHashtableKey(); }
  virtual void reset() {}
};

class CHashtableValueIterator {
 public:
  virtual ~CHashtableValueIterator() = default;
  virtual bool hasNext() { return false; }
  virtual CHashtableValue next() { return CHashtableValue(); }
  virtual void reset() {}
};

class CHashtableStorage {
 public:
  CHashtableStorage() = default;
  CHashtableStorage(const CHashtableStorage&) = delete;
  CHashtableStorage& operator=(const CHashtableStorage&) = delete;
  virtual ~CHashtableStorage() = default;

  // Mode 0 creates the file, replacing an existing one; mode 1 creates it
  // when missing (or when it holds nothing, a creation never committed) and
  // opens it otherwise; mode 2 opens an existing file. The bucket count is
  // used when the file is created (it must then be above 0). True when the file is ready; a failure is logged and leaves
  // the storage closed.
  virtual bool open(const std::string& name, int bucketCount, int mode) = 0;
  // Writes the counters back, commits and releases the file; false (logged)
  // when writing or committing failed. The storage is closed afterwards
  // either way.
  virtual bool close() = 0;
  virtual bool isOpen() const = 0;
  // Stores the value under the key, replacing an existing value. Failures
  // are logged and thrown as CLumoraStorageException with the HRESULT;
  // a key or value over 65535 bytes is refused (E_INVALIDARG) and nothing
  // changes.
  virtual void putEntry(DWORD keyHash, const CHashtableKey& key, const CHashtableValue& value) = 0;
  // True when the key was there and is gone; false when it was not there.
  // A key whose value stream is missing is removed all the same. Failures:
  // CLumoraStorageException.
  virtual bool removeEntry(DWORD keyHash, const CHashtableKey& key) = 0;
  // The stored value. CLumoraKeyNotFoundException when the key is absent,
  // CLumoraValueNotFoundException when its value stream is missing,
  // CLumoraStorageException (empty message, the HRESULT) when the file
  // fails or its content is damaged.
  virtual CHashtableValue getEntry(DWORD keyHash, const CHashtableKey& key) = 0;
  // Commits the root. Failures are logged and thrown as
  // CLumoraStorageException.
  virtual void commit() = 0;
  // New iterators, deleted by the caller. They walk the committed and
  // pending content in the file's enumeration order (bucket by bucket, by
  // name within each).
  virtual CHashtableKeyIterator* keyIterator() = 0;
  virtual CHashtableValueIterator* valueIterator() = 0;

  const std::string& getName() const { return name_; }

 protected:
  std::string name_;
};

class CCompoundHashtableStorage : public CHashtableStorage {
 public:
  static constexpr size_t kHeaderSize = 40;
  static constexpr LONG kMaxLength = 65535;

  CCompoundHashtableStorage();
  // Discards uncommitted changes when not closed.
  ~CCompoundHashtableStorage() override;

  bool open(const std::string& name, int bucketCount, int mode) override;
  bool close() override;
  bool isOpen() const override;
  void putEntry(DWORD keyHash, const CHashtableKey& key, const CHashtableValue& value) override;
  bool removeEntry(DWORD keyHash, const CHashtableKey& key) override;
  CHashtableValue getEntry(DWORD keyHash, const CHashtableKey& key) override;
  void commit() override;
  CHashtableKeyIterator* keyIterator() override;
  CHashtableValueIterator* valueIterator() override;

  // The bucket count in use (offset 36 of the header); 0 when closed.
  LONG getBucketCount() const;

  // One key stream's content.
  struct EntryRecord {
    DWORD keyHash = 0;
    WORD keyLength = 0;
    DWORD valueNumber = 0;
    WORD valueLength = 0;
    std::vector<BYTE> key;
  };

 private:
  IStoragePtr createStorage(IStorage* parent, const std::string& name);
  IStoragePtr openStorage(IStorage* parent, const std::string& name);
  IStreamPtr createStream(IStorage* parent, const std::string& name, bool failIfExists);
  IStreamPtr openStream(IStorage* parent, const std::string& name);
  void rewindStream(IStream* stream);
  std::string getStreamName(IStream* stream);
  ULONG bucketIndex(DWORD keyHash) const;
  IStoragePtr getBucketFromHash(DWORD keyHash);
  // The key's stream (rewound), record and key number;
  // CLumoraKeyNotFoundException when the bucket has no such key.
  void findKey(IStorage* bucket, const CHashtableKey& key, IStreamPtr& stream,
               EntryRecord* record, DWORD* keyNumber);
  DWORD nextKeyID(IStorage* bucket, ULONG index);
  DWORD nextValueID();
  // The value stream of the record; CLumoraValueNotFoundException when it
  // is missing. With `value`, reads the record's value length into it.
  IStreamPtr getValue(const EntryRecord& record, std::vector<BYTE>* value);
  IStreamPtr setValue(const EntryRecord& record, const CHashtableValue& value);

  void create(int bucketCount);
  // False for a storage file that holds nothing (a creation that was never
  // committed).
  bool openExisting();
  void requireOpen() const;
  void release();
  std::string describe() const;

  IStoragePtr root_;
  IStreamPtr headerStream_;
  IStoragePtr buckets_;
  IStoragePtr values_;
  IStreamPtr valuesHeaderStream_;
  BYTE header_[kHeaderSize] = {};
  DWORD nextValue_ = 0;
  std::vector<DWORD> nextKeys_;
  // Shared with the iterators, which may outlive a close.
  std::shared_ptr<QOR::CriticalSection> guard_;
  mutable CSimpleLogger logger_;
};

// The front's key hash: h = h * 113 + byte over the key's bytes, unsigned
// 32-bit, then its low 27 bits.
DWORD hashtableKeyHash(const BYTE* data, size_t size);
