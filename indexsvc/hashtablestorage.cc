// The hashtable storage file on platform/storage.
#include "indexsvc/hashtablestorage.h"

#include "platform/win/kernel.h"

#include <cstring>
#include <sstream>

namespace {

// Transacted: changes to the file stay pending until the root storage is committed, and are
// dropped if it is released first. Others may read the file meanwhile but not open it for writing.
constexpr DWORD kFileMode = STGM_TRANSACTED | STGM_NOSCRATCH | STGM_SHARE_DENY_WRITE | STGM_READWRITE;
// Elements are opened in direct mode, so their writes join the root's transaction without a commit
// of their own. Exclusive sharing means a stream has to be released before it is opened again.
constexpr DWORD kElementMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
// Key hash (4 bytes), key length (2), value number (4) and value length (2); the key's bytes
// follow.
constexpr size_t kRecordHeader = 12;
constexpr const char kBucketHeader[] = "bucket.hdr";
constexpr const char kValuesHeader[] = "values.hdr";

void check(HRESULT hr) {
  if (FAILED(hr)) _com_issue_error(hr);
}

std::string hexText(HRESULT hr) {
  std::ostringstream text;
  text << std::hex << uint32_t(hr);
  return text.str();
}

void putLong(BYTE* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = BYTE(v >> (8 * i));
}
// Each byte is widened to unsigned before the shift, so a top byte of 0x80 or more does not reach
// the sign bit of an int.
uint32_t getLong(const BYTE* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}
uint16_t getShort(const BYTE* at) { return uint16_t(at[0] | at[1] << 8); }

void writeAll(IStream* stream, const void* data, ULONG size) {
  ULONG written = 0;
  check(stream->Write(data, size, &written));
  if (written != size) _com_issue_error(STG_E_WRITEFAULT);
}

// Exactly `size` bytes, or a read fault.
void readAll(IStream* stream, void* data, ULONG size) {
  ULONG read = 0;
  check(stream->Read(data, size, &read));
  if (read != size) _com_issue_error(STG_E_READFAULT);
}

// Reads from the stream's current position, so the stream must be freshly opened or rewound, and
// stat must give its present size: asking for more bytes than there are is a read fault.
std::vector<BYTE> readWhole(IStream* stream, const STATSTG& stat) {
  std::vector<BYTE> bytes(stat.cbSize.LowPart);
  if (!bytes.empty()) readAll(stream, bytes.data(), ULONG(bytes.size()));
  return bytes;
}

// The value number starts at offset 6, right after the 2-byte key length, so the fields are packed
// byte by byte and not copied as a struct. A 4-byte key gives a 16-byte stream.
std::vector<BYTE> serialise(const CCompoundHashtableStorage::EntryRecord& r) {
  std::vector<BYTE> bytes(kRecordHeader + r.key.size());
  putLong(&bytes[0], r.keyHash);
  bytes[4] = BYTE(r.keyLength);
  bytes[5] = BYTE(r.keyLength >> 8);
  putLong(&bytes[6], r.valueNumber);
  bytes[10] = BYTE(r.valueLength);
  bytes[11] = BYTE(r.valueLength >> 8);
  std::copy(r.key.begin(), r.key.end(), bytes.begin() + kRecordHeader);
  return bytes;
}

// False for a stream too short for the record it announces.
bool parse(const std::vector<BYTE>& bytes, CCompoundHashtableStorage::EntryRecord* r) {
  // Checked before any field is read; the second check does the same for the key once its length
  // is known. Bytes beyond the announced key are ignored.
  if (bytes.size() < kRecordHeader) return false;
  r->keyHash = getLong(&bytes[0]);
  r->keyLength = getShort(&bytes[4]);
  r->valueNumber = getLong(&bytes[6]);
  r->valueLength = getShort(&bytes[10]);
  if (bytes.size() < kRecordHeader + r->keyLength) return false;
  r->key.assign(bytes.begin() + kRecordHeader, bytes.begin() + kRecordHeader + r->keyLength);
  return true;
}

std::string keyStreamName(DWORD number) { return "k" + std::to_string(number) + ".key"; }
std::string valueStreamName(DWORD number) { return "v" + std::to_string(number) + ".val"; }

// ---------------------------------------------------------------- iterators
// Walks the streams of the storages below `top` (when `nested`) or of `top`
// itself, skipping the header stream of each storage.
class ElementWalk {
 public:
  ElementWalk(std::shared_ptr<QOR::CriticalSection> guard, IStoragePtr root, IStoragePtr top,
              bool nested, const char* skip)
      : guard_(std::move(guard)), root_(std::move(root)), top_(std::move(top)), nested_(nested),
        skip_(skip) {}

  // Moves to the next element and loads its content, so it is more than a test: two calls in a row
  // skip an element. With nested_, outer_ lists the bucket storages and inner_ the streams of the
  // current one; otherwise both are the same enumerator over top_.
  bool hasNext() {
    QOR::Mutex hold(*guard_);
    ready_ = false;
    // Without this flag a finished walk, whose outer_ is null again, would start over.
    if (done_) return false;
    if (!outer_) {
      check(top_->EnumElements(0, nullptr, 0, &outer_));
      inner_ = nullptr;
      if (!nested_) {
        current_ = top_;
        inner_ = outer_;
      }
    }
    for (;;) {
      while (inner_) {
        STATSTG stat;
        const HRESULT hr = inner_->Next(1, &stat, nullptr);
        // S_FALSE, the end of the enumeration, passes check and is handled next; only real
        // failures throw.
        check(hr);
        if (hr != S_OK) {
          inner_ = nullptr;
          break;
        }
        if (stat.type != STGTY_STREAM || stat.pwcsName == skip_) continue;
        // Read now, under the guard: a writer may remove the element
        // before next is called.
        IStreamPtr stream;
        const HRESULT opened =
            current_->OpenStream(stat.pwcsName.c_str(), nullptr, kElementMode, 0, &stream);
        // The enumerator may still name an element that was removed since; the walk goes on to the
        // next one.
        if (opened == STG_E_FILENOTFOUND) continue;
        check(opened);
        STATSTG now;
        check(stream->Stat(&now, STATFLAG_NONAME));
        content_ = readWhole(stream, now);
        ready_ = true;
        return true;
      }
      STATSTG stat;
      const HRESULT hr = nested_ ? outer_->Next(1, &stat, nullptr) : S_FALSE;
      check(hr);
      if (hr != S_OK) {
        outer_ = nullptr;
        done_ = true;
        return false;
      }
      if (stat.type != STGTY_STORAGE) continue;
      check(top_->OpenStorage(stat.pwcsName.c_str(), nullptr, kElementMode, nullptr, 0, &current_));
      check(current_->EnumElements(0, nullptr, 0, &inner_));
    }
  }

  // The whole content of the element hasNext found.
  std::vector<BYTE> content() {
    // Does not advance: repeated calls return the same element until hasNext runs again.
    // E_UNEXPECTED when hasNext has not been called or found nothing.
    QOR::Mutex hold(*guard_);
    if (!ready_) _com_issue_error(E_UNEXPECTED);
    return content_;
  }

  void reset() {
    QOR::Mutex hold(*guard_);
    outer_ = nullptr;
    inner_ = nullptr;
    current_ = nullptr;
    content_.clear();
    ready_ = false;
    done_ = false;
  }

 private:
  // Shared with the storage object, so the lock outlives it when an iterator is kept longer.
  std::shared_ptr<QOR::CriticalSection> guard_;
  IStoragePtr root_;  // keeps the file open for the walk
  IStoragePtr top_;
  bool nested_;
  std::string skip_;
  // Null before the first hasNext and after the end; done_ tells the two apart.
  IEnumSTATSTGPtr outer_;
  IStoragePtr current_;
  IEnumSTATSTGPtr inner_;
  std::vector<BYTE> content_;
  bool ready_ = false;
  bool done_ = false;
};

// Yields the stored keys by walking the buckets, so they come grouped by bucket and not in the
// order they were put.
class CCompoundKeyIterator : public CHashtableKeyIterator {
 public:
  CCompoundKeyIterator(std::shared_ptr<QOR::CriticalSection> guard, IStoragePtr root,
                       IStoragePtr buckets)
      : walk_(std::move(guard), std::move(root), std::move(buckets), true, kBucketHeader) {}
  bool hasNext() override { return walk_.hasNext(); }
  CHashtableKey next() override {
    CCompoundHashtableStorage::EntryRecord record;
    // A damaged record is an error here, whereas findKey skips it. next does not move the walk, so
    // a caller can go past the record by calling hasNext again.
    if (!parse(walk_.content(), &record)) _com_issue_error(STG_E_DOCFILECORRUPT);
    return CHashtableKey(std::move(record.key));
  }
  void reset() override { walk_.reset(); }

 private:
  ElementWalk walk_;
};

// Walks the values storage directly, so a value comes without its key and need not match the order
// of the key iterator.
class CCompoundValueIterator : public CHashtableValueIterator {
 public:
  CCompoundValueIterator(std::shared_ptr<QOR::CriticalSection> guard, IStoragePtr root,
                         IStoragePtr values)
      : walk_(std::move(guard), std::move(root), std::move(values), false, kValuesHeader) {}
  bool hasNext() override { return walk_.hasNext(); }
  CHashtableValue next() override { return CHashtableValue(walk_.content()); }
  void reset() override { walk_.reset(); }

 private:
  ElementWalk walk_;
};

}  // namespace

// ---------------------------------------------------------------- blobs
CHashtableBlob::CHashtableBlob(std::vector<BYTE> bytes) : bytes_(std::move(bytes)) {}

CHashtableBlob::CHashtableBlob(const void* data, LONG size) {
  if (data && size > 0) {
    const BYTE* begin = static_cast<const BYTE*>(data);
    bytes_.assign(begin, begin + size);
  }
}

// Multiplies by 113 and adds each byte, wrapping at 32 bits, then keeps the low 27. The bytes 61
// 00 give 97, then 97 * 113 + 0 = 10961; no bytes give 0. The hash decides in which bucket an
// entry is stored, so changing it would leave keys in existing files unfindable.
DWORD hashtableKeyHash(const BYTE* data, size_t size) {
  uint32_t h = 0;
  for (size_t i = 0; i < size; ++i) h = h * 113u + data[i];
  return h & 0x7FFFFFFu;
}

// ---------------------------------------------------------------- storage
CCompoundHashtableStorage::CCompoundHashtableStorage()
    : guard_(std::make_shared<QOR::CriticalSection>()), logger_("HSH", true, true) {}

// Neither commits nor saves the counters: what close or commit has not written is lost here.
CCompoundHashtableStorage::~CCompoundHashtableStorage() {
  QOR::Mutex hold(*guard_);
  release();
}

std::string CCompoundHashtableStorage::describe() const {
  std::ostringstream text;
  text << " tid: " << GetCurrentThreadId() << " this: " << static_cast<const void*>(this);
  return text.str();
}

// create stores the count at offsets 16 and 36; the second is the one used. It is 0 on a closed
// storage, because release clears the header.
LONG CCompoundHashtableStorage::getBucketCount() const { return LONG(getLong(header_ + 36)); }

bool CCompoundHashtableStorage::isOpen() const {
  QOR::Mutex hold(*guard_);
  return root_ != nullptr;
}

// Callers hold guard_, so the storage cannot close between this check and their work.
void CCompoundHashtableStorage::requireOpen() const {
  // A storage whose open failed has no bucket count to place keys with.
  if (!root_ || getBucketCount() <= 0)
    throw CLumoraStorageException("Hashtable storage is not open", E_UNEXPECTED);
}

// Children are let go before the root. Zeroing the header also makes getBucketCount 0, which
// requireOpen refuses. May run on a storage that is already closed.
void CCompoundHashtableStorage::release() {
  valuesHeaderStream_ = nullptr;
  values_ = nullptr;
  buckets_ = nullptr;
  headerStream_ = nullptr;
  root_ = nullptr;  // the last reference discards what was not committed
  nextKeys_.clear();
  memset(header_, 0, sizeof header_);
  nextValue_ = 0;
}

// Mode 0 creates the file, replacing an existing one; mode 1 opens an existing file or creates a
// missing one; mode 2 only opens. An existing file keeps its own bucket count: asking for 16 in
// mode 1 on a file made with 8 leaves 8. COM errors and standard exceptions are logged and become
// false.
bool CCompoundHashtableStorage::open(const std::string& name, int bucketCount, int mode) {
  logger_.write("*open: hash storage: " + name + " mode: " + describe() + "\n", __FILE__, __LINE__);
  QOR::Mutex hold(*guard_);
  name_ = name;
  try {
    if (mode < 0 || mode > 2 || (mode == 0 && bucketCount <= 0)) _com_issue_error(E_INVALIDARG);
    release();
    // Without a bucket count, mode 1 can only open.
    const bool mayCreate = mode != 2 && bucketCount > 0;
    bool created = false;
    if (mayCreate) {
      logger_.write("*open: attempting to create hash\n", __FILE__, __LINE__);
      // Without STGM_CREATE an existing file is reported as STG_E_FILEALREADYEXISTS, which sends
      // mode 1 on to openExisting; any other failure ends the open.
      const DWORD createMode = kFileMode | (mode == 0 ? STGM_CREATE : 0);
      const HRESULT hr = StgCreateStorageEx(name.c_str(), createMode, STGFMT_STORAGE, 0, nullptr,
                                            nullptr, IID_IStorage,
                                            reinterpret_cast<void**>(&root_));
      if (hr != STG_E_FILEALREADYEXISTS) {
        check(hr);
        create(bucketCount);
        created = true;
      }
    }
    if (!created && !openExisting()) {
      // An empty storage file is one whose creation never got committed.
      if (!mayCreate) _com_issue_error(STG_E_FILENOTFOUND);
      create(bucketCount);
    }
    return true;
  } catch (const _com_error& e) {
    logger_.write("*open: _com_error hr: " + hexText(e.Error()) + "\n", __FILE__, __LINE__);
  } catch (const std::exception& e) {
    logger_.write(e, __FILE__, __LINE__);
  }
  // Nothing half-open stays behind: a failed open is a closed storage.
  release();
  return false;
}

// Lays out an empty table in the open root_: the header stream, one storage with a key counter per
// bucket, and the values storage with its counter.
void CCompoundHashtableStorage::create(int bucketCount) {
  logger_.write("*open: hash created\n", __FILE__, __LINE__);
  if (bucketCount <= 0) _com_issue_error(E_INVALIDARG);
  headerStream_ = createStream(root_, "hashtable.hdr", true);
  memset(header_, 0, sizeof header_);
  const char signature[] = "qorh";
  // Each letter takes two bytes, the second left zero by memset, so the signature fills bytes 0 to
  // 7.
  for (int i = 0; i < 4; ++i) header_[2 * i] = BYTE(signature[i]);
  putLong(header_ + 16, uint32_t(bucketCount));
  putLong(header_ + 36, uint32_t(bucketCount));
  nextValue_ = 0;
  writeAll(headerStream_, header_, kHeaderSize);

  buckets_ = createStorage(root_, "buckets");
  nextKeys_.assign(size_t(bucketCount), 0);
  for (int index = 0; index < bucketCount; ++index) {
    IStoragePtr bucket = createStorage(buckets_, "bucket_" + std::to_string(index));
    IStreamPtr counter = createStream(bucket, kBucketHeader, false);
    BYTE bytes[4];
    putLong(bytes, nextKeys_[size_t(index)]);
    writeAll(counter, bytes, 4);
  }
  values_ = createStorage(root_, "values");
  valuesHeaderStream_ = createStream(values_, kValuesHeader, false);
  BYTE bytes[4];
  putLong(bytes, nextValue_);
  writeAll(valuesHeaderStream_, bytes, 4);
  // Until this commit the file holds none of the above; a later discard now falls back to an empty
  // but complete table.
  check(root_->Commit(STGC_DEFAULT));
  logger_.write("*open: create complete.\n", __FILE__, __LINE__);
}

// Returns false when the file yields no first element, leaving root_ open for create to fill; a
// damaged count or a missing part throws.
bool CCompoundHashtableStorage::openExisting() {
  logger_.write("*open: attempting to open hash\n", __FILE__, __LINE__);
  root_ = nullptr;
  check(StgOpenStorageEx(name_.c_str(), kFileMode, STGFMT_STORAGE, 0, nullptr, nullptr,
                         IID_IStorage, reinterpret_cast<void**>(&root_)));
  {
    IEnumSTATSTGPtr walk;
    check(root_->EnumElements(0, nullptr, 0, &walk));
    STATSTG stat;
    if (walk->Next(1, &stat, nullptr) != S_OK) return false;
  }
  headerStream_ = openStream(root_, "hashtable.hdr");
  readAll(headerStream_, header_, kHeaderSize);
  const LONG count = getBucketCount();
  if (count <= 0) _com_issue_error(STG_E_DOCFILECORRUPT);
  buckets_ = openStorage(root_, "buckets");
  // Grown bucket by bucket: a damaged count fails at the first missing
  // bucket, not at a huge allocation.
  nextKeys_.clear();
  for (LONG index = 0; index < count; ++index) {
    IStoragePtr bucket = openStorage(buckets_, "bucket_" + std::to_string(index));
    IStreamPtr counter = openStream(bucket, kBucketHeader);
    BYTE bytes[4];
    readAll(counter, bytes, 4);
    nextKeys_.push_back(getLong(bytes));
  }
  values_ = openStorage(root_, "values");
  valuesHeaderStream_ = openStream(values_, kValuesHeader);
  BYTE bytes[4];
  readAll(valuesHeaderStream_, bytes, 4);
  nextValue_ = getLong(bytes);
  logger_.write("*open: open complete.\n", __FILE__, __LINE__);
  return true;
}

// Saves the header and counters, commits and releases. A COM failure is reported as false, not
// thrown, and the storage is closed either way, dropping what was not committed. Closing a storage
// that is not open returns true.
bool CCompoundHashtableStorage::close() {
  {
    std::ostringstream text;
    text << "*close: hash storage: " << name_ << describe() << " nextValue: " << nextValue_ << "\n";
    logger_.write(text.str(), __FILE__, __LINE__);
  }
  QOR::Mutex hold(*guard_);
  bool ok = true;
  if (root_) {
    try {
      BYTE bytes[4];
      // This stream and the values header stay open between calls, so their position has moved;
      // the bucket counters are opened anew below and start at 0.
      rewindStream(headerStream_);
      writeAll(headerStream_, header_, kHeaderSize);
      rewindStream(valuesHeaderStream_);
      putLong(bytes, nextValue_);
      writeAll(valuesHeaderStream_, bytes, 4);
      for (size_t index = 0; index < nextKeys_.size(); ++index) {
        IStoragePtr bucket = openStorage(buckets_, "bucket_" + std::to_string(index));
        IStreamPtr counter = openStream(bucket, kBucketHeader);
        putLong(bytes, nextKeys_[index]);
        writeAll(counter, bytes, 4);
      }
      check(root_->Commit(STGC_DEFAULT));
    } catch (const _com_error& e) {
      logger_.write("*close: _com_error hr: " + hexText(e.Error()) + "\n", __FILE__, __LINE__);
      ok = false;
    }
  }
  release();
  logger_.write("*close: complete.\n", __FILE__, __LINE__);
  return ok;
}

// Leaves the storage open. The counters need no extra step, since nextKeyID and nextValueID write
// them as they go.
void CCompoundHashtableStorage::commit() {
  logger_.write("*commit: nextValue: " + std::to_string(nextValue_) + "\n", __FILE__, __LINE__);
  QOR::Mutex hold(*guard_);
  requireOpen();
  const HRESULT hr = root_->Commit(STGC_CONSOLIDATE);
  if (FAILED(hr)) {
    logger_.write("*commit: _com_error hr: " + hexText(hr) + "\n", __FILE__, __LINE__);
    logger_.write("*commit: complete.\n", __FILE__, __LINE__);
    throw CLumoraStorageException("Cannot commit hashtable storage", hr);
  }
  logger_.write("*commit: complete.\n", __FILE__, __LINE__);
}

// ---------------------------------------------------------------- entries
void CCompoundHashtableStorage::putEntry(DWORD keyHash, const CHashtableKey& key,
                                         const CHashtableValue& value) {
  QOR::Mutex hold(*guard_);
  requireOpen();
  // Records hold both lengths in 2 bytes; a longer one would be cut off, 65536 becoming 0.
  if (key.size() > kMaxLength) {
    logger_.write("*putEntry: key longer than 65535 bytes refused\n", __FILE__, __LINE__);
    throw CLumoraStorageException("Key longer than 65535 bytes", E_INVALIDARG);
  }
  if (value.size() > kMaxLength) {
    logger_.write("*putEntry: value longer than 65535 bytes refused\n", __FILE__, __LINE__);
    throw CLumoraStorageException("Value longer than 65535 bytes", E_INVALIDARG);
  }
  // Finds the key's record or builds a new one, writes the record when needed, then the value. The
  // first put into an empty table writes k0.key in the key's bucket and v0.val; a second put of
  // the same key keeps both numbers.
  try {
    const ULONG index = bucketIndex(keyHash);
    IStoragePtr bucket = getBucketFromHash(keyHash);
    EntryRecord record;
    IStreamPtr keyStream;
    DWORD keyNumber = 0;
    bool rewrite = false;
    bool fresh = false;
    try {
      findKey(bucket, key, keyStream, &record, &keyNumber);
      // The record changes only when the length does; bytes of the same length are replaced by
      // setValue alone.
      if (record.valueLength != WORD(value.size())) {
        record.valueLength = WORD(value.size());
        rewrite = true;
      }
    } catch (const CLumoraKeyNotFoundException&) {
      record.keyHash = keyHash;
      record.keyLength = WORD(key.size());
      record.valueNumber = nextValueID();
      record.valueLength = WORD(value.size());
      record.key = key.bytes();
      keyNumber = nextKeyID(bucket, index);
      rewrite = fresh = true;
    }
    // Releases the exclusive hold findKey left on the key stream, so that it can be created again
    // below.
    keyStream = nullptr;
    if (rewrite) {
      // For a new key an existing stream of that name is an error, so another key's record is not
      // overwritten; for a known key the old stream is replaced.
      IStreamPtr stream = createStream(bucket, keyStreamName(keyNumber), fresh);
      const std::vector<BYTE> bytes = serialise(record);
      writeAll(stream, bytes.data(), ULONG(bytes.size()));
    }
    setValue(record, value);
  } catch (const _com_error& e) {
    logger_.write("*putEntry: _com_error hr: " + hexText(e.Error()) + "\n", __FILE__, __LINE__);
    throw CLumoraStorageException("Cannot put entry", e.Error());
  } catch (const CLumoraException& e) {
    logger_.write("*putEntry: exception (" + e.getMessage() + ")\n", __FILE__, __LINE__);
    throw CLumoraStorageException("Cannot put entry", E_FAIL);
  }
}

// Destroys the value stream, then the key stream, each after its own handle is released. False
// when the key is absent. The numbers are not handed back: the counters stay as they are.
bool CCompoundHashtableStorage::removeEntry(DWORD keyHash, const CHashtableKey& key) {
  QOR::Mutex hold(*guard_);
  requireOpen();
  try {
    IStoragePtr bucket = getBucketFromHash(keyHash);
    IStreamPtr keyStream;
    EntryRecord record;
    DWORD keyNumber = 0;
    findKey(bucket, key, keyStream, &record, &keyNumber);
    const std::string keyName = getStreamName(keyStream);
    keyStream = nullptr;
    try {
      IStreamPtr valueStream = getValue(record, nullptr);
      const std::string valueName = getStreamName(valueStream);
      valueStream = nullptr;
      check(values_->DestroyElement(valueName.c_str()));
    } catch (const CLumoraValueNotFoundException&) {
      // A key whose value is gone could never be read or replaced: it goes
      // as well.
      logger_.write("*removeEntry: value missing for " + keyName + "\n", __FILE__, __LINE__);
    }
    // Comes last, so that a failure to destroy the value leaves the key in place for another try.
    check(bucket->DestroyElement(keyName.c_str()));
    return true;
  } catch (const CLumoraKeyNotFoundException&) {
    return false;
  } catch (const _com_error& e) {
    logger_.write("*removeEntry: _com_error hr: " + hexText(e.Error()) + "\n", __FILE__, __LINE__);
    throw CLumoraStorageException("Cannot remove entry", e.Error());
  }
}

// Only COM errors are translated; the key-not-found and value-not-found exceptions pass through,
// and CHashtable's text get relies on that.
CHashtableValue CCompoundHashtableStorage::getEntry(DWORD keyHash, const CHashtableKey& key) {
  QOR::Mutex hold(*guard_);
  requireOpen();
  try {
    IStoragePtr bucket = getBucketFromHash(keyHash);
    IStreamPtr keyStream;
    EntryRecord record;
    DWORD keyNumber = 0;
    findKey(bucket, key, keyStream, &record, &keyNumber);
    std::vector<BYTE> value;
    getValue(record, &value);
    return CHashtableValue(std::move(value));
  } catch (const _com_error& e) {
    logger_.write("*getEntry: _com_error hr: " + hexText(e.Error()) + "\n", __FILE__, __LINE__);
    throw CLumoraStorageException("", e.Error());
  }
}

CHashtableKeyIterator* CCompoundHashtableStorage::keyIterator() {
  QOR::Mutex hold(*guard_);
  requireOpen();
  return new CCompoundKeyIterator(guard_, root_, buckets_);
}

CHashtableValueIterator* CCompoundHashtableStorage::valueIterator() {
  QOR::Mutex hold(*guard_);
  requireOpen();
  return new CCompoundValueIterator(guard_, root_, values_);
}

// ---------------------------------------------------------------- helpers
IStoragePtr CCompoundHashtableStorage::createStorage(IStorage* parent, const std::string& name) {
  IStoragePtr storage;
  const HRESULT hr = parent ? parent->CreateStorage(name.c_str(), kElementMode, 0, 0, &storage)
                            : E_POINTER;
  if (FAILED(hr)) {
    logger_.write("*createStorage: _com_error storage: " + name + " hr: " + hexText(hr) + "\n",
                  __FILE__, __LINE__);
    _com_issue_error(hr);
  }
  return storage;
}

IStoragePtr CCompoundHashtableStorage::openStorage(IStorage* parent, const std::string& name) {
  IStoragePtr storage;
  const HRESULT hr = parent ? parent->OpenStorage(name.c_str(), nullptr, kElementMode, nullptr, 0,
                                                  &storage)
                            : E_POINTER;
  if (FAILED(hr)) {
    logger_.write("*openStorage: _com_error storage: " + name + " hr: " + hexText(hr) + "\n",
                  __FILE__, __LINE__);
    _com_issue_error(hr);
  }
  return storage;
}

IStreamPtr CCompoundHashtableStorage::createStream(IStorage* parent, const std::string& name,
                                                   bool failIfExists) {
  IStreamPtr stream;
  const DWORD mode = kElementMode | (failIfExists ? 0 : STGM_CREATE);
  const HRESULT hr = parent ? parent->CreateStream(name.c_str(), mode, 0, 0, &stream) : E_POINTER;
  if (FAILED(hr)) {
    logger_.write("*createStream: _com_error stream: " + name + " hr: " + hexText(hr) + "\n",
                  __FILE__, __LINE__);
    _com_issue_error(hr);
  }
  return stream;
}

IStreamPtr CCompoundHashtableStorage::openStream(IStorage* parent, const std::string& name) {
  IStreamPtr stream;
  const HRESULT hr = parent ? parent->OpenStream(name.c_str(), nullptr, kElementMode, 0, &stream)
                            : E_POINTER;
  if (FAILED(hr)) {
    logger_.write("*openStream: _com_error stream: " + name + " hr: " + hexText(hr) + "\n",
                  __FILE__, __LINE__);
    _com_issue_error(hr);
  }
  return stream;
}

void CCompoundHashtableStorage::rewindStream(IStream* stream) {
  LARGE_INTEGER start{};
  const HRESULT hr = stream ? stream->Seek(start, STREAM_SEEK_SET, nullptr) : E_POINTER;
  if (FAILED(hr)) {
    logger_.write("*rewindStream: _com_error hr: " + hexText(hr) + "\n", __FILE__, __LINE__);
    _com_issue_error(hr);
  }
}

std::string CCompoundHashtableStorage::getStreamName(IStream* stream) {
  STATSTG stat;
  const HRESULT hr = stream ? stream->Stat(&stat, STATFLAG_DEFAULT) : E_POINTER;
  if (FAILED(hr)) {
    logger_.write("*getStreamName: _com_error hr: " + hexText(hr) + "\n", __FILE__, __LINE__);
    _com_issue_error(hr);
  }
  return stat.pwcsName;
}

// Needs a bucket count above 0, which requireOpen ensures. With 8 buckets the hash 10961 falls
// into bucket_1, as 8 * 1370 = 10960.
ULONG CCompoundHashtableStorage::bucketIndex(DWORD keyHash) const {
  return keyHash % ULONG(getBucketCount());
}

IStoragePtr CCompoundHashtableStorage::getBucketFromHash(DWORD keyHash) {
  try {
    return openStorage(buckets_, "bucket_" + std::to_string(bucketIndex(keyHash)));
  } catch (const _com_error& e) {
    logger_.write("*getBucketFromHash: _com_error hr: " + hexText(e.Error()) + "\n", __FILE__,
                  __LINE__);
    throw;
  }
}

// Reads the bucket's key streams one by one and compares whole keys, so two keys with the same
// hash stay apart. A match fills the stream, record and number; without one they are left alone
// and CLumoraKeyNotFoundException is thrown.
void CCompoundHashtableStorage::findKey(IStorage* bucket, const CHashtableKey& key,
                                        IStreamPtr& stream, EntryRecord* record,
                                        DWORD* keyNumber) {
  try {
    IEnumSTATSTGPtr walk;
    check(bucket->EnumElements(0, nullptr, 0, &walk));
    STATSTG stat;
    while (walk->Next(1, &stat, nullptr) == S_OK) {
      if (stat.pwcsName == kBucketHeader || stat.type != STGTY_STREAM) continue;
      IStreamPtr candidate = openStream(bucket, stat.pwcsName);
      EntryRecord found;
      if (!parse(readWhole(candidate, stat), &found)) {
        logger_.write("*findKey: damaged key stream " + stat.pwcsName + " skipped\n", __FILE__,
                      __LINE__);
        continue;
      }
      if (found.keyLength != key.bytes().size() || found.key != key.bytes()) continue;
      const std::string& name = stat.pwcsName;
      // k12.key has its dot at 3, so two characters from position 1 give 12. When the digits are
      // missing or too many, stoul throws a kind of std::logic_error, caught below.
      const size_t dot = name.rfind('.');
      *keyNumber = DWORD(std::stoul(name.substr(1, dot == std::string::npos ? std::string::npos
                                                                            : dot - 1)));
      rewindStream(candidate);
      stream = candidate;
      *record = std::move(found);
      return;
    }
  } catch (const _com_error& e) {
    logger_.write("*findKey: _com_error hr: " + hexText(e.Error()) + "\n", __FILE__, __LINE__);
    throw;
  } catch (const std::logic_error&) {
    // A key stream whose name carries no number.
    logger_.write("*findKey: key stream without a number\n", __FILE__, __LINE__);
    _com_issue_error(STG_E_DOCFILECORRUPT);
  }
  throw CLumoraKeyNotFoundException();
}

// Returns the bucket's next free number and stores the one after it: with 3 in the counter, 3 is
// returned and 4 written. Memory is advanced first, so a failed write skips a number instead of
// giving it twice.
DWORD CCompoundHashtableStorage::nextKeyID(IStorage* bucket, ULONG index) {
  try {
    const DWORD result = nextKeys_.at(index);
    nextKeys_[index] = result + 1;
    IStreamPtr counter = openStream(bucket, kBucketHeader);
    BYTE bytes[4];
    putLong(bytes, nextKeys_[index]);
    writeAll(counter, bytes, 4);
    return result;
  } catch (const _com_error& e) {
    logger_.write("*nextKeyID: _com_error hr: " + hexText(e.Error()) + "\n", __FILE__, __LINE__);
    throw;
  }
}

// As nextKeyID, but for the whole table. The header stream is kept open, so it has to be rewound
// before each write.
DWORD CCompoundHashtableStorage::nextValueID() {
  try {
    const DWORD result = nextValue_++;
    rewindStream(valuesHeaderStream_);
    BYTE bytes[4];
    putLong(bytes, nextValue_);
    writeAll(valuesHeaderStream_, bytes, 4);
    return result;
  } catch (const _com_error& e) {
    logger_.write("*nextValueID: _com_error hr: " + hexText(e.Error()) + "\n", __FILE__, __LINE__);
    throw;
  }
}

// Opens the record's value stream and, when value is given, reads as many bytes as the record
// says. A missing stream throws CLumoraValueNotFoundException, which setValue and removeEntry
// handle.
IStreamPtr CCompoundHashtableStorage::getValue(const EntryRecord& record,
                                               std::vector<BYTE>* value) {
  try {
    IStreamPtr stream;
    const HRESULT hr = values_->OpenStream(valueStreamName(record.valueNumber).c_str(), nullptr,
                                           kElementMode, 0, &stream);
    if (hr == STG_E_FILENOTFOUND) throw CLumoraValueNotFoundException();
    check(hr);
    if (value) {
      // A value stream shorter than its record says is damage, never
      // padding.
      value->assign(record.valueLength, 0);
      if (!value->empty()) readAll(stream, value->data(), ULONG(value->size()));
    }
    return stream;
  } catch (const _com_error& e) {
    logger_.write("*getValue: _com_error hr: " + hexText(e.Error()) + "\n", __FILE__, __LINE__);
    throw;
  }
}

// Empties the value's stream, or creates it under the record's number when there is none, then
// writes the new bytes.
IStreamPtr CCompoundHashtableStorage::setValue(const EntryRecord& record,
                                               const CHashtableValue& value) {
  try {
    IStreamPtr stream;
    try {
      stream = getValue(record, nullptr);
      rewindStream(stream);
      ULARGE_INTEGER empty{};
      // Without this a shorter value would leave the old tail: 4 bytes over 10 would keep 6 old
      // ones in the stream.
      check(stream->SetSize(empty));
    } catch (const CLumoraValueNotFoundException&) {
      stream = createStream(values_, valueStreamName(record.valueNumber), false);
    }
    // An empty value writes nothing, but its empty stream exists, which tells it from a missing
    // value.
    if (value.size() > 0) writeAll(stream, value.data(), ULONG(value.size()));
    return stream;
  } catch (const _com_error& e) {
    logger_.write("*setValue: _com_error hr: " + hexText(e.Error()) + "\n", __FILE__, __LINE__);
    throw;
  }
}
