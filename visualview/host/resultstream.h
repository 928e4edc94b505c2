// Result streams: the view's model of one search, an ordered list of
// documents (newest first) with a current position, each server's progress,
// the catalogs searched and the sort asked for. Views read documents only
// through `CDocumentStream`, which hands out new document objects.
//
// Lifetime: a stream is reference-counted. Its run holds one reference; a
// user event 1, 2 or 3 that names the stream holds one for its receiver,
// who releases it after handling the event (and frees the status copy of
// event 1); each view that keeps the stream holds one of its own.
//
// Threads: `CXmlResultStream` is filled by the thread that runs its order
// and read on the view thread: each merged response is published as one
// immutable snapshot (the response document, its documents in order and
// the current position) swapped under a lock, and every read works on the
// snapshot it took. The response document is never written once published.
#pragma once

#include "platform/xml/msxml.h"
#include "visualview/host/documents.h"
#include "visualview/toolkit/ptrarray.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct CStatusEntry {
  std::string name = "Unknown";
  std::string status = "Unknown";
  std::string message;
  int32_t count = -1;
};

class CStatusEntryArray {
 public:
  explicit CStatusEntryArray(int count = 0);
  int count() const { return static_cast<int>(entries_.size()); }
  // std::out_of_range("Out of bounds") outside 0 to count - 1.
  CStatusEntry& at(int index);
  const CStatusEntry& at(int index) const;

 private:
  std::vector<CStatusEntry> entries_;
};

// A count as a server wrote it (leading digits), at most the largest
// 32-bit one: other servers' sizes may be anything.
int saturatedCount(const std::string& text);

struct CCatalogInfo {
  std::string name;
  std::string displayName;
  std::string description;
  bool enabled = false;
};

// The catalog list owns its records.
class CCatalogList : public CPtrArray<CCatalogInfo> {
 public:
  ~CCatalogList() override { deleteAll(); }
};

class CDocumentStream {
 public:
  CDocumentStream(const CDocumentStream&) = delete;
  CDocumentStream& operator=(const CDocumentStream&) = delete;

  void addRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Relative indexes: 0 the current document, +n the n-th before it
  // (newer), -n the n-th after it (older). Absolute: 0 the first.
  virtual int getStreamSize() = 0;
  virtual int getCount() = 0;
  virtual int getFollowingCount() = 0;
  virtual int getPrecedingCount() = 0;
  virtual bool isValid() = 0;
  virtual bool hasDocument(int relative) = 0;
  virtual std::string getProperty(int relative, const std::string& name) = 0;
  // New objects, the caller's; null when there is no such document.
  virtual CResultDocument* getDocument(int relative) = 0;
  virtual CResultDocument* getDocumentAt(int absolute) = 0;
  // An independent copy.
  virtual CStatusEntryArray getStatus();
  // True when the current document changed.
  virtual bool moveNext() = 0;
  virtual bool movePrevious() = 0;
  virtual bool goToTime(const SYSTEMTIME& time) = 0;
  virtual bool removeDocument(int index, bool absolute) = 0;

  // Written by the request's reader before the run announces the stream;
  // read on the view thread.
  std::vector<std::string> hitTerms;
  CCatalogList catalogs;
  std::map<std::string, std::string> contactFilter;
  std::string sortField;
  bool sortDescending = false;

  // The status is written by the run while views read it.
  void setStatus(const CStatusEntryArray& status);
  // Runs `change` on the status under its lock.
  template <typename Change>
  void changeStatus(Change change) {
    std::lock_guard<std::mutex> hold(statusLock_);
    change(status_);
  }

 protected:
  CDocumentStream() = default;
  virtual ~CDocumentStream();

 private:
  std::atomic<int> refs_{1};
  std::mutex statusLock_;
  CStatusEntryArray status_;
};

// Holds one reference.
class CStreamRef {
 public:
  CStreamRef() = default;
  // Takes over a reference the caller already holds.
  static CStreamRef adopt(CDocumentStream* stream) {
    CStreamRef ref;
    ref.p_ = stream;
    return ref;
  }
  explicit CStreamRef(CDocumentStream* stream) : p_(stream) {
    if (p_) p_->addRef();
  }
  CStreamRef(const CStreamRef& o) : CStreamRef(o.p_) {}
  CStreamRef(CStreamRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  CStreamRef& operator=(CStreamRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~CStreamRef() {
    if (p_) p_->release();
  }
  CDocumentStream* get() const { return p_; }
  CDocumentStream* operator->() const { return p_; }
  CDocumentStream& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  CDocumentStream* p_ = nullptr;
};

// The documents of a broker's merged order response.
class CXmlResultStream : public CDocumentStream {
 public:
  CXmlResultStream();
  static CXmlResultStream* create() { return new CXmlResultStream(); }

  int getStreamSize() override;
  int getCount() override;
  int getFollowingCount() override;
  int getPrecedingCount() override;
  bool isValid() override { return true; }
  bool hasDocument(int relative) override;
  std::string getProperty(int relative, const std::string& name) override;
  CResultDocument* getDocument(int relative) override;
  CResultDocument* getDocumentAt(int absolute) override;
  bool moveNext() override;
  bool movePrevious() override;
  bool goToTime(const SYSTEMTIME&) override { return false; }
  bool removeDocument(int index, bool absolute) override;

  // Publishes the response, its current document the newest one not after
  // `present` ("YYYY-MM-DDThh:mm:ss", universal time; empty: the clock's).
  // A response with neither a merged server nor a search's documents
  // element leaves the stream as it was.
  void setResultDocument(MSXML2::IXMLDOMDocument2Ptr response, const std::string& present = {});
  // Makes the document at `node` current; false, nothing changed, when the
  // node is not one of the snapshot's documents.
  bool setCurrent(const MSXML2::IXMLDOMNodePtr& node);

  // "%4d-%02d-%02dT%02d:%02d:%02d" of the system clock in universal time.
  static std::string presentText();

 private:
  struct Snapshot {
    MSXML2::IXMLDOMDocument2Ptr response;
    std::vector<MSXML2::IXMLDOMNodePtr> documents;
    // Beside each document: whether it came from one of this computer's
    // own servers.
    std::vector<char> local;
    int current = -1;  // -1: no current document
  };
  std::shared_ptr<const Snapshot> snapshot() const;
  void publish(std::shared_ptr<const Snapshot> next);
  // A change made from the snapshot it read, published only if no other
  // snapshot came meanwhile (else made again from the newer one), so a
  // step of the reader never puts back a response the writer replaced.
  // `change` gives null for "nothing to do", and update then gives false.
  bool update(const std::function<std::shared_ptr<Snapshot>(const Snapshot&)>& change);
  // The index into `documents` of a relative index, or -1.
  static int indexOf(const Snapshot& s, int relative);

  mutable std::mutex snapshotLock_;
  std::shared_ptr<const Snapshot> snapshot_;
};
