// The storage, stream and enumeration objects, and the entry points.
#include "platform/storage/internal.h"

#include <algorithm>
#include <atomic>

namespace storage_detail {
namespace {

using Hold = std::lock_guard<std::recursive_mutex>;

// Reference counting shared by the three objects.
template <class Interface>
class Object : public Interface {
 public:
  // An object answers to IUnknown and to its own interface; another id gets E_NOINTERFACE and a
  // null *out. The pointer handed out carries its own reference, which the caller must release.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == uuidof<Interface>()) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Relaxed order is enough here, because the caller already holds a reference and so the object
  // cannot go away during the call.
  ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // The last Release deletes the object. The acquire-release decrement makes what other threads
  // did before dropping their references visible to the destructor. The count is kept in a local
  // because the object's memory may be gone by the return.
  ULONG Release() override {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // Protected, so that holders must go through Release; virtual, so that `delete this` runs the
  // destructor of the derived class.
  virtual ~Object() = default;

 private:
  // Starts at 1: the `new` that makes an object also makes the caller's reference, so creating
  // methods store the pointer without AddRef.
  std::atomic<ULONG> refs_{1};
};

// STGM_READ is 0 and has no bit to test, so the two access bits are compared as a value. The
// invalid value 3 would also count as writing, which is why the mode checks reject it before they
// call this.
bool writes(DWORD mode) { return (mode & 3) != STGM_READ; }

// Modes of elements below the root.
HRESULT checkChildMode(DWORD mode, bool creating, DWORD parentMode, bool fileWritable) {
  // The low two bits are the access, 0x70 the sharing. STGM_TRANSACTED passes this mask but is
  // refused below, as transactions belong to the root.
  DWORD allowed = 3 | 0x70 | STGM_TRANSACTED;
  if (creating) allowed |= STGM_CREATE;
  if (mode & ~allowed) return STG_E_INVALIDFLAG;
  if ((mode & 3) == 3) return STG_E_INVALIDFLAG;
  // Elements must be opened exclusively, with no default: read-write 2 with sharing 0x10, so 0x12,
  // passes, while a plain 2 fails.
  if ((mode & 0x70) != STGM_SHARE_EXCLUSIVE) return STG_E_INVALIDFLAG;
  if (mode & STGM_TRANSACTED) return STG_E_INVALIDFLAG;
  // Creating changes the parent even when the new element is asked for read-only, so it needs a
  // writable parent and file just as write access does.
  if ((writes(mode) || creating) && (!writes(parentMode) || !fileWritable))
    return STG_E_ACCESSDENIED;
  return S_OK;
}

// `name` is separate from `e` because the root reports the file's path in place of its row's name.
// No access time is kept, so atime repeats mtime, and the size of a storage is given as 0.
void fillStat(const Element& e, const std::string& name, DWORD mode, DWORD flag, STATSTG* stat) {
  *stat = STATSTG{};
  if (!(flag & STATFLAG_NONAME)) stat->pwcsName = name;
  stat->type = e.type;
  stat->cbSize.QuadPart = e.type == STGTY_STREAM ? e.size : 0;
  stat->ctime = toFileTime(e.ctime);
  stat->mtime = stat->atime = toFileTime(e.mtime);
  stat->grfMode = mode;
  stat->clsid = e.clsid;
  stat->grfStateBits = e.stateBits;
}

// ---------------------------------------------------------------- stream
class Stream final : public Object<IStream> {
 public:
  // Keeps the identity of the element, not its size or times. Each call that needs those reads the
  // row again, so changes made through other objects are seen.
  Stream(std::shared_ptr<File> file, const Element& e, DWORD mode)
      : file_(std::move(file)), id_(e.id), parent_(e.parent), name_(e.name), mode_(mode) {}

  HRESULT Read(void* buffer, ULONG cb, ULONG* read) override {
    if (read) *read = 0;
    if (!buffer && cb) return STG_E_INVALIDPOINTER;
    Hold hold(file_->lock());
    Element e;
    HRESULT hr = self(&e);
    if (FAILED(hr)) return hr;
    ULONG n = 0;
    hr = file_->readData(id_, position_, buffer, cb, &n);
    if (FAILED(hr)) return hr;
    // Advances by the bytes actually read, not by `cb`. A short read still returns S_OK, so
    // callers must look at `read` to notice the end.
    position_ += n;
    if (read) *read = n;
    return S_OK;
  }

  HRESULT Write(const void* buffer, ULONG cb, ULONG* written) override {
    if (written) *written = 0;
    if (!buffer && cb) return STG_E_INVALIDPOINTER;
    Hold hold(file_->lock());
    Element e;
    HRESULT hr = self(&e);
    if (FAILED(hr)) return hr;
    // Checked after self(), so a stream whose element is gone reports STG_E_REVERTED even if it
    // was opened for reading.
    if (!writes(mode_)) return STG_E_ACCESSDENIED;
    hr = file_->change([&] { return file_->writeData(id_, position_, buffer, cb); });
    if (FAILED(hr)) return hr;
    // Moves only once the change has succeeded; after a failed write the position still stands
    // where the write began.
    position_ += cb;
    if (written) *written = cb;
    return S_OK;
  }

  // Computes the target in signed 64-bit arithmetic and stores it only when valid, so a failed
  // seek leaves the position alone. With a size of 10, moving -4 from the end gives 6, while -11
  // gives -1 and fails. A target beyond the end is accepted and does not resize the stream.
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
    Hold hold(file_->lock());
    Element e;
    HRESULT hr = self(&e);
    if (FAILED(hr)) return hr;
    int64_t base = 0;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = int64_t(position_); break;
      case STREAM_SEEK_END: base = int64_t(e.size); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    int64_t target = 0;
    if (__builtin_add_overflow(base, move.QuadPart, &target) || target < 0)
      return STG_E_INVALIDFUNCTION;
    position_ = uint64_t(target);
    if (newPosition) newPosition->QuadPart = position_;
    return S_OK;
  }

  HRESULT SetSize(ULARGE_INTEGER size) override {
    Hold hold(file_->lock());
    Element e;
    HRESULT hr = self(&e);
    if (FAILED(hr)) return hr;
    if (!writes(mode_)) return STG_E_ACCESSDENIED;
    // An unchanged size returns before change(), so nothing is written. The position is not
    // adjusted in either case.
    if (size.QuadPart == e.size) return S_OK;
    return file_->change([&] { return file_->resizeData(id_, size.QuadPart); });
  }

  // Writes have already gone through File::change(), and the pending transaction is the root's to
  // commit. What remains is to report whether the element still stands.
  HRESULT Commit(DWORD) override {
    Hold hold(file_->lock());
    Element e;
    return self(&e);
  }

  // Undoes nothing by itself; pending changes are dropped through the root's Revert. As in Commit,
  // the result tells whether the stream is still usable.
  HRESULT Revert() override {
    Hold hold(file_->lock());
    Element e;
    return self(&e);
  }

  HRESULT Stat(STATSTG* stat, DWORD flag) override {
    if (!stat) return STG_E_INVALIDPOINTER;
    Hold hold(file_->lock());
    Element e;
    const HRESULT hr = self(&e);
    if (FAILED(hr)) return hr;
    fillStat(e, e.name, mode_, flag, stat);
    return S_OK;
  }

 private:
  // Called under the file lock at the start of each operation. The open check comes first because
  // the root may have closed the database while this object still lives. The lookup then matches
  // id, parent, name and type together, so an object whose element was destroyed or replaced does
  // not act on another row.
  HRESULT self(Element* e) {
    if (!file_->isOpen()) return STG_E_REVERTED;
    return file_->element(id_, parent_, name_, STGTY_STREAM, e);
  }

  std::shared_ptr<File> file_;
  int64_t id_;
  int64_t parent_;
  std::string name_;
  DWORD mode_;
  // Belongs to this object, not to the element: two streams opened on one element move
  // independently. Guarded by the file lock.
  uint64_t position_ = 0;
};

// ---------------------------------------------------------------- enumeration
class Enumeration final : public Object<IEnumSTATSTG> {
 public:
  Enumeration(std::shared_ptr<File> file, int64_t parent, std::string after = {})
      : file_(std::move(file)), parent_(parent), after_(std::move(after)) {}

  // Continues by name, not by index, so elements added or removed between calls do not shift the
  // place. With a, b and c present, Next(2) gives a and b and keeps "b"; the following Next(2)
  // gives c and returns S_FALSE.
  HRESULT Next(ULONG count, STATSTG* elements, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    // Without `fetched` the caller could not learn of a partial result, so that is allowed for a
    // count of one, where S_OK or S_FALSE tells it all.
    if (!elements || (!fetched && count != 1)) return STG_E_INVALIDPOINTER;
    Hold hold(file_->lock());
    if (!file_->isOpen()) return STG_E_REVERTED;
    std::vector<Element> found;
    // The cap of 1048576 keeps the conversion from ULONG to int in range.
    const HRESULT hr = file_->children(parent_, after_, int(std::min<ULONG>(count, 1u << 20)), &found);
    if (FAILED(hr)) return hr;
    for (size_t i = 0; i < found.size(); ++i) fillStat(found[i], found[i].name, 0, 0, &elements[i]);
    if (!found.empty()) after_ = found.back().name;
    if (fetched) *fetched = ULONG(found.size());
    return found.size() == count ? S_OK : S_FALSE;
  }

  // Fetches the rows as Next does, because the name of the last one skipped is needed to continue
  // from.
  HRESULT Skip(ULONG count) override {
    Hold hold(file_->lock());
    if (!file_->isOpen()) return STG_E_REVERTED;
    std::vector<Element> found;
    const HRESULT hr = file_->children(parent_, after_, int(std::min<ULONG>(count, 1u << 20)), &found);
    if (FAILED(hr)) return hr;
    if (!found.empty()) after_ = found.back().name;
    return found.size() == count ? S_OK : S_FALSE;
  }

  // Touches no rows, so it needs no open database; the empty name puts the next call before the
  // first element.
  HRESULT Reset() override {
    Hold hold(file_->lock());
    after_.clear();
    return S_OK;
  }

  // The copy shares the file but has its own place, starting from where this one stands now.
  HRESULT Clone(IEnumSTATSTG** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    Hold hold(file_->lock());
    *out = new Enumeration(file_, parent_, after_);
    return S_OK;
  }

 private:
  std::shared_ptr<File> file_;
  int64_t parent_;
  std::string after_;  // the name last given; empty before the first
};

// ---------------------------------------------------------------- storage
class Storage final : public Object<IStorage> {
 public:
  Storage(std::shared_ptr<File> file, const Element& e, DWORD mode, bool root)
      : file_(std::move(file)), id_(e.id), parent_(e.parent), name_(e.name), mode_(mode),
        root_(root) {}

  HRESULT CreateStream(const char* name, DWORD mode, DWORD reserved1, DWORD reserved2,
                       IStream** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    if (reserved1 || reserved2) return STG_E_INVALIDPARAMETER;
    HRESULT hr = checkName(name);
    if (FAILED(hr)) return hr;
    Hold hold(file_->lock());
    // Checks this storage and the requested mode under the same lock as the insert, so neither can
    // change in between through another object of the file.
    hr = ready(mode, true);
    if (FAILED(hr)) return hr;
    Element created;
    // STGM_CREATE decides what a taken name means: with it the existing element is replaced,
    // without it the insert fails with STG_E_FILEALREADYEXISTS. `created` is used only after the
    // whole change has succeeded.
    hr = file_->change([&] {
      return file_->insert(id_, name, STGTY_STREAM, (mode & STGM_CREATE) != 0, &created);
    });
    if (FAILED(hr)) return hr;
    *out = new Stream(file_, created, mode & ~STGM_CREATE);
    return S_OK;
  }

  HRESULT OpenStream(const char* name, void* reserved1, DWORD mode, DWORD reserved2,
                     IStream** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    if (reserved1 || reserved2) return STG_E_INVALIDPARAMETER;
    HRESULT hr = checkName(name);
    if (FAILED(hr)) return hr;
    Hold hold(file_->lock());
    hr = ready(mode, false);
    if (FAILED(hr)) return hr;
    Element found;
    hr = file_->child(id_, name, &found);
    if (FAILED(hr)) return hr;
    // A storage of that name counts as absent for this call; OpenStorage treats a stream the same
    // way.
    if (found.type != STGTY_STREAM) return STG_E_FILENOTFOUND;
    *out = new Stream(file_, found, mode);
    return S_OK;
  }

  HRESULT CreateStorage(const char* name, DWORD mode, DWORD reserved1, DWORD reserved2,
                        IStorage** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    if (reserved1 || reserved2) return STG_E_INVALIDPARAMETER;
    HRESULT hr = checkName(name);
    if (FAILED(hr)) return hr;
    Hold hold(file_->lock());
    hr = ready(mode, true);
    if (FAILED(hr)) return hr;
    Element created;
    // The new storage is made with `root` false, so releasing, committing or reverting it leaves
    // the file's transaction and connection alone.
    hr = file_->change([&] {
      return file_->insert(id_, name, STGTY_STORAGE, (mode & STGM_CREATE) != 0, &created);
    });
    if (FAILED(hr)) return hr;
    *out = new Storage(file_, created, mode & ~STGM_CREATE, false);
    return S_OK;
  }

  HRESULT OpenStorage(const char* name, IStorage* priority, DWORD mode, SNB exclude,
                      DWORD reserved, IStorage** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    // Priority storages and exclusion lists are refused outright, not ignored.
    if (priority || exclude || reserved) return STG_E_INVALIDPARAMETER;
    HRESULT hr = checkName(name);
    if (FAILED(hr)) return hr;
    Hold hold(file_->lock());
    hr = ready(mode, false);
    if (FAILED(hr)) return hr;
    Element found;
    hr = file_->child(id_, name, &found);
    if (FAILED(hr)) return hr;
    if (found.type != STGTY_STORAGE) return STG_E_FILENOTFOUND;
    *out = new Storage(file_, found, mode, false);
    return S_OK;
  }

  HRESULT Commit(DWORD) override {
    Hold hold(file_->lock());
    Element e;
    const HRESULT hr = self(&e);
    if (FAILED(hr)) return hr;
    // Pending changes are held once for the whole file. A nested storage therefore succeeds
    // without making anything durable, and its changes wait for the root's Commit.
    return root_ ? file_->commit() : S_OK;
  }

  HRESULT Revert() override {
    Hold hold(file_->lock());
    Element e;
    const HRESULT hr = self(&e);
    if (FAILED(hr)) return hr;
    // At the root this discards the pending changes of the whole file, including those made
    // through nested storages and streams.
    return root_ ? file_->revert() : S_OK;
  }

  HRESULT EnumElements(DWORD reserved1, void* reserved2, DWORD reserved3,
                       IEnumSTATSTG** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    if (reserved1 || reserved2 || reserved3) return STG_E_INVALIDPARAMETER;
    Hold hold(file_->lock());
    Element e;
    const HRESULT hr = self(&e);
    if (FAILED(hr)) return hr;
    *out = new Enumeration(file_, id_);
    return S_OK;
  }

  HRESULT DestroyElement(const char* name) override {
    HRESULT hr = checkName(name);
    if (FAILED(hr)) return hr;
    Hold hold(file_->lock());
    Element e;
    hr = self(&e);
    if (FAILED(hr)) return hr;
    if (!writes(mode_)) return STG_E_ACCESSDENIED;
    // Lookup, removal and the parent's new time form one change, so a failure in a later step also
    // undoes the earlier ones. A missing name yields STG_E_FILENOTFOUND from child().
    return file_->change([&] {
      Element found;
      HRESULT hr = file_->child(id_, name, &found);
      if (SUCCEEDED(hr)) hr = file_->destroy(found.id);
      if (SUCCEEDED(hr)) hr = file_->touch(id_);
      return hr;
    });
  }

  HRESULT Stat(STATSTG* stat, DWORD flag) override {
    if (!stat) return STG_E_INVALIDPOINTER;
    Hold hold(file_->lock());
    Element e;
    const HRESULT hr = self(&e);
    if (FAILED(hr)) return hr;
    // The root's row has an empty name, so the path stands in for it.
    fillStat(e, root_ ? file_->path() : e.name, mode_, flag, stat);
    return S_OK;
  }

 protected:
  ~Storage() override {
    // The root's last reference closes the file; pending changes go.
    if (root_) {
      // Elements may outlive the root: they keep the File object alive but find it closed and
      // return STG_E_REVERTED. The lock is released at the end of this block, before file_ drops
      // its reference to the File that owns the mutex.
      Hold hold(file_->lock());
      file_->close();
    }
  }

 private:
  HRESULT self(Element* e) {
    if (!file_->isOpen()) return STG_E_REVERTED;
    return file_->element(id_, parent_, name_, STGTY_STORAGE, e);
  }

  // This storage still stands and may hand out an element in `mode`.
  HRESULT ready(DWORD mode, bool creating) {
    Element e;
    const HRESULT hr = self(&e);
    if (FAILED(hr)) return hr;
    return checkChildMode(mode, creating, mode_, file_->writable());
  }

  std::shared_ptr<File> file_;
  int64_t id_;
  int64_t parent_;
  std::string name_;
  DWORD mode_;
  bool root_;
};

// Unlike elements, a root may be transacted and may use any sharing value from 0 to
// STGM_SHARE_DENY_NONE (0x40); 0x50 to 0x70 are refused. Creating demands write access.
HRESULT checkRootMode(DWORD mode, bool creating) {
  DWORD allowed = 3 | 0x70 | STGM_TRANSACTED | STGM_NOSCRATCH | STGM_NOSNAPSHOT;
  if (creating) allowed |= STGM_CREATE;
  if (mode & ~allowed) return STG_E_INVALIDFLAG;
  if ((mode & 3) == 3 || (mode & 0x70) > STGM_SHARE_DENY_NONE) return STG_E_INVALIDFLAG;
  if (creating && !writes(mode)) return STG_E_INVALIDFLAG;
  return S_OK;
}

// Common path of both entry points: arguments are checked before the file is touched, so a bad
// call creates or opens nothing. STGFMT_ANY is accepted for opening, but creating must name a
// format.
HRESULT enter(const char* name, DWORD mode, DWORD format, DWORD attributes, REFIID riid,
              void** out, bool creating) {
  if (!out) return STG_E_INVALIDPOINTER;
  *out = nullptr;
  if (!name || !*name) return STG_E_INVALIDNAME;
  if (format != STGFMT_STORAGE && format != STGFMT_DOCFILE && (creating || format != STGFMT_ANY))
    return STG_E_INVALIDPARAMETER;
  if (attributes) return STG_E_INVALIDPARAMETER;
  if (riid != IID_IStorage && riid != IID_IUnknown) return E_NOINTERFACE;
  HRESULT hr = checkRootMode(mode, creating);
  if (FAILED(hr)) return hr;
  // Sharing 0 is the default, deny-none.
  if ((mode & 0x70) == 0) mode |= STGM_SHARE_DENY_NONE;
  std::shared_ptr<File> file;
  hr = creating ? File::create(name, mode, &file) : File::open(name, mode, &file);
  if (FAILED(hr)) return hr;
  return makeRoot(std::move(file), riid, out);
}

}  // namespace

// Takes over the opened file and wraps it in the one Storage that closes it. `riid` must already
// be checked, since anything but IID_IUnknown is answered as IStorage.
HRESULT makeRoot(std::shared_ptr<File> file, REFIID riid, void** out) {
  Element root;
  {
    Hold hold(file->lock());
    const HRESULT hr = file->element(kRootId, 0, "", STGTY_STORAGE, &root);
    if (FAILED(hr)) {
      file->close();
      // For an object already in use STG_E_REVERTED means its element went away. Here nothing was
      // open before, so a root row that doesn't match means a damaged file.
      return hr == STG_E_REVERTED ? STG_E_DOCFILECORRUPT : hr;
    }
  }
  // Read before `file` is moved from on the next line. STGM_CREATE concerns the opening alone and
  // is dropped so that Stat does not report it.
  const DWORD mode = file->mode() & ~STGM_CREATE;
  IStorage* storage = new Storage(std::move(file), root, mode, true);
  *out = riid == IID_IUnknown ? static_cast<void*>(static_cast<IUnknown*>(storage))
                              : static_cast<void*>(storage);
  return S_OK;
}

}  // namespace storage_detail

// The options and the unnamed pointer after them are ignored, here and in StgOpenStorageEx.
HRESULT StgCreateStorageEx(const char* name, DWORD mode, DWORD format, DWORD attributes,
                           STGOPTIONS*, void*, REFIID riid, void** out) {
  return storage_detail::enter(name, mode, format, attributes, riid, out, true);
}

HRESULT StgOpenStorageEx(const char* name, DWORD mode, DWORD format, DWORD attributes,
                         STGOPTIONS*, void*, REFIID riid, void** out) {
  return storage_detail::enter(name, mode, format, attributes, riid, out, false);
}
