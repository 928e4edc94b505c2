// The hashtable front.
#include "indexsvc/hashtable.h"

#include "runtime/utf16.h"

#include <mutex>
#include <optional>

namespace {

// Writes the low byte of each UTF-16 unit first, whatever the host's byte order: U+00E9 becomes E9
// 00.
std::vector<BYTE> utf16Bytes(const std::string& text) {
  const std::u16string units = utf8ToUtf16(text);
  std::vector<BYTE> bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t unit : units) {
    bytes.push_back(BYTE(unit & 0xFF));
    bytes.push_back(BYTE(unit >> 8));
  }
  return bytes;
}

DWORD keyHash(const CHashtableKey& key) {
  return hashtableKeyHash(key.data(), size_t(key.size()));
}

}  // namespace

CHashtableKey CHashtable::keyFromText(const std::string& text) {
  return CHashtableKey(utf16Bytes(text));
}

CHashtableValue CHashtable::valueFromText(const std::string& text) {
  return CHashtableValue(utf16Bytes(text));
}

// Joins byte pairs, low byte first. The integer division sets the unit count, so 5 bytes give 2
// units and the loop never reads past the end.
std::string CHashtable::textFromBlob(const CHashtableBlob& blob) {
  const std::vector<BYTE>& bytes = blob.bytes();
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = char16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return utf16ToUtf8(units);
}

CHashtable::CHashtable(const std::string& path, int mode, int bucketCount) {
  try {
    open(path, mode, bucketCount);
  } catch (...) {
    // The front exists all the same, closed.
  }
}

CHashtable::~CHashtable() {
  try {
    std::unique_lock<std::shared_mutex> hold(lock_);
    closeLocked();
  } catch (...) {
    // Logged by the storage.
  }
}

bool CHashtable::open(const std::string& path, int mode, int bucketCount) {
  std::unique_lock<std::shared_mutex> hold(lock_);
  path_ = path;
  bucketCount_ = bucketCount;
  // The old storage goes first: it holds its file against other writers, so opening the same path
  // again needs it released. If closing throws, nothing new is opened.
  closeLocked();
  auto storage = std::make_unique<CCompoundHashtableStorage>();
  if (!storage->open(path, bucketCount, mode)) return false;
  storage_ = std::move(storage);
  return true;
}

bool CHashtable::isOpen() const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return storage_ != nullptr;
}

// The caller holds lock_ exclusively. Moving the pointer out at once leaves the front closed
// whichever step below fails.
void CHashtable::closeLocked() {
  std::unique_ptr<CHashtableStorage> storage = std::move(storage_);
  if (!storage) return;
  std::optional<CLumoraStorageException> failure;
  try {
    storage->commit();
  } catch (const CLumoraStorageException& e) {
    // Kept until close has run, so that a failed commit still releases the file; the commit's
    // error then wins over one from close.
    failure = e;
  }
  if (!storage->close() && !failure)
    failure = CLumoraStorageException("Cannot close hashtable storage", E_FAIL);
  if (failure) throw *failure;
}

void CHashtable::close() {
  std::unique_lock<std::shared_mutex> hold(lock_);
  closeLocked();
}

void CHashtable::clear() { close(); }

// Callers keep lock_ held while they use the reference, as closeLocked destroys the object.
CHashtableStorage& CHashtable::storage() const {
  if (!storage_) throw CLumoraStorageException("Hashtable is not open", E_UNEXPECTED);
  return *storage_;
}

// The shared lock only keeps storage_ from being replaced during the call; the storage orders
// concurrent operations with its own guard.
void CHashtable::put(const CHashtableKey& key, const CHashtableValue& value) {
  std::shared_lock<std::shared_mutex> hold(lock_);
  storage().putEntry(keyHash(key), key, value);
}

void CHashtable::put(const std::string& key, const CHashtableValue& value) {
  put(keyFromText(key), value);
}

void CHashtable::put(const std::string& key, const std::string& value) {
  put(keyFromText(key), valueFromText(value));
}

bool CHashtable::remove(const CHashtableKey& key) {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return storage().removeEntry(keyHash(key), key);
}

bool CHashtable::remove(const std::string& key) { return remove(keyFromText(key)); }

CHashtableValue CHashtable::get(const CHashtableKey& key) {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return storage().getEntry(keyHash(key), key);
}

// Takes no lock itself: the blob overload does, and one thread must not lock a std::shared_mutex
// twice. A missing key and a missing value look alike to the caller here.
std::string CHashtable::get(const std::string& key) {
  try {
    return textFromBlob(get(keyFromText(key)));
  } catch (const CLumoraKeyNotFoundException&) {
    throw CLumoraKeyNotFoundException();
  } catch (const CLumoraValueNotFoundException&) {
    throw CLumoraKeyNotFoundException();
  }
}

void CHashtable::commit() {
  std::shared_lock<std::shared_mutex> hold(lock_);
  storage().commit();
}

// lock_ is released on return, yet the iterator can outlive a close, because it holds its own
// references to the guard and the storages.
CHashtableKeyIterator* CHashtable::keys() {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return storage().keyIterator();
}

CHashtableValueIterator* CHashtable::values() {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return storage().valueIterator();
}
