// The storage file behind the objects of platform/storage/storage.h.
#pragma once

#include "platform/storage/storage.h"

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace storage_detail {

constexpr int64_t kRootId = 1;

// One element's row.
struct Element {
  int64_t id = 0;
  int64_t parent = 0;
  std::string name;
  DWORD type = 0;
  uint64_t size = 0;
  CLSID clsid{};
  DWORD stateBits = 0;
  int64_t ctime = 0;  // FILETIME ticks
  int64_t mtime = 0;
};

// A cached statement, reset and unbound when the holder goes.
class Query {
 public:
  Query(sqlite3_stmt* statement) : statement_(statement) {}
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query() {
    if (statement_) {
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
    }
  }
  sqlite3_stmt* get() const { return statement_; }
  explicit operator bool() const { return statement_ != nullptr; }

 private:
  sqlite3_stmt* statement_;
};

// The HRESULT of a SQLite result code; `writing` chooses between the write
// and read fault for I/O errors.
HRESULT sqliteError(int rc, bool writing);

// An opened storage file: the database connection, the share lock and the
// transaction of a transacted root. Every object of the file holds it; the
// root's last Release closes it.
class File {
 public:
  // The mode is checked by the caller (root modes).
  static HRESULT create(const std::string& path, DWORD mode, std::shared_ptr<File>* out);
  static HRESULT open(const std::string& path, DWORD mode, std::shared_ptr<File>* out);
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  std::recursive_mutex& lock() { return lock_; }
  bool isOpen() const { return db_ != nullptr; }
  bool writable() const { return writable_; }
  bool transacted() const { return transacted_; }
  const std::string& path() const { return path_; }
  DWORD mode() const { return mode_; }

  // REQUIRES (all below): lock() held.
  // Discards pending changes and closes the database.
  void close();
  HRESULT commit();
  HRESULT revert();
  // Runs `body` as one change: inside the pending transaction (under a
  // savepoint, so that a failing body changes nothing) when transacted,
  // in a transaction of its own otherwise. STG_E_REVERTED when closed,
  // STG_E_ACCESSDENIED when the file is read-only.
  HRESULT change(const std::function<HRESULT()>& body);
  // A statement prepared once per file. Null when preparing fails.
  Query query(const char* sql);
  sqlite3* db() const { return db_; }

  // Element rows. STG_E_FILENOTFOUND when absent.
  HRESULT child(int64_t parent, const std::string& name, Element* out);
  // STG_E_REVERTED when the element no longer is what the object opened.
  HRESULT element(int64_t id, int64_t parent, const std::string& name, DWORD type, Element* out);
  // Inside change(): a new element; replaces an existing one of the name
  // when `replace`, else STG_E_FILEALREADYEXISTS.
  HRESULT insert(int64_t parent, const std::string& name, DWORD type, bool replace,
                 Element* out);
  HRESULT destroy(int64_t id);
  HRESULT touch(int64_t id);
  // The elements of `parent` after `after` in name order, at most `limit`.
  HRESULT children(int64_t parent, const std::string& after, int limit,
                   std::vector<Element>* out);

  // Stream content.
  HRESULT readData(int64_t id, uint64_t offset, void* buffer, ULONG cb, ULONG* read);
  HRESULT writeData(int64_t id, uint64_t offset, const void* buffer, ULONG cb);
  HRESULT resizeData(int64_t id, uint64_t size);

 private:
  File() = default;
  static HRESULT attach(const std::string& path, DWORD mode, bool create,
                        std::shared_ptr<File>* out);
  HRESULT exec(const char* sql, bool writing);
  HRESULT beginPending();
  HRESULT checkFormat(bool* ours);
  HRESULT initialize();
  HRESULT empty();

  std::recursive_mutex lock_;
  sqlite3* db_ = nullptr;
  int lockFd_ = -1;
  std::string path_;
  DWORD mode_ = 0;
  bool writable_ = false;
  bool transacted_ = false;
  std::map<const char*, sqlite3_stmt*> statements_;
};

int64_t nowTicks();
FILETIME toFileTime(int64_t ticks);
// STG_E_INVALIDNAME unless a valid element name.
HRESULT checkName(const char* name);

// The root's objects, made by the entry points.
HRESULT makeRoot(std::shared_ptr<File> file, REFIID riid, void** out);

}  // namespace storage_detail
