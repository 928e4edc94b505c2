// The Extended MAPI objects: session, message stores, folders, messages,
// attachments, tables and streams, and the entry points that make a session.
#include "platform/mail/provider.h"

#include "platform/win/folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace mapi::provider {
namespace {

// ---------------------------------------------------------------- streams
class MemoryStream final : public Object<IStream> {
 public:
  // Streams share one constant string: the shared_ptr keeps it alive, and since no method changes
  // it, no copy is needed. Only position_ belongs to the single stream.
  explicit MemoryStream(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}

  // Copies at most what is left and moves on by that amount: with 10 bytes and position_ 8, a
  // request for 5 gives 2. At or past the end it gives 0 bytes and still S_OK, so a caller finds
  // the end from *read, not from the result.
  HRESULT Read(void* buffer, ULONG cb, ULONG* read) override {
    if (!buffer && cb) return STG_E_INVALIDPOINTER;
    const size_t size = bytes_->size();
    // The test against size comes first because Seek may leave position_ past the end, where size
    // - position_ would wrap to a huge unsigned number.
    const size_t n = position_ >= size ? 0 : std::min<size_t>(cb, size - position_);
    if (n) std::memcpy(buffer, bytes_->data() + position_, n);
    position_ += n;
    if (read) *read = ULONG(n);
    return S_OK;
  }
  HRESULT Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
  // Adds the signed move to the origin's base: with 100 bytes, STREAM_SEEK_END and -10 give 90. A
  // target before the start or an unknown origin fails and leaves position_ as it was. A target
  // past the end is accepted, and reads there give nothing.
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
    int64_t base = 0;
    if (origin == STREAM_SEEK_CUR) base = int64_t(position_);
    else if (origin == STREAM_SEEK_END) base = int64_t(bytes_->size());
    else if (origin != STREAM_SEEK_SET) return STG_E_INVALIDFUNCTION;
    const int64_t target = base + move.QuadPart;
    if (target < 0) return STG_E_INVALIDFUNCTION;
    position_ = size_t(target);
    if (newPosition) newPosition->QuadPart = ULONGLONG(position_);
    return S_OK;
  }
  HRESULT SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
  // Commit and Revert succeed because a read-only stream has no pending change to keep or drop.
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT Stat(STATSTG* stat, DWORD) override {
    if (!stat) return STG_E_INVALIDPOINTER;
    *stat = STATSTG{};
    // Only type and size are filled in. The name stays null whatever the flags ask, so the caller
    // has no string to free.
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = bytes_->size();
    return S_OK;
  }

 private:
  bool supports(REFIID iid) const override { return iid == IID_IStream; }
  std::shared_ptr<const std::string> bytes_;
  size_t position_ = 0;
};

// ---------------------------------------------------------------- tables
class Table final : public Object<IMAPITable> {
 public:
  Table(std::unique_ptr<RowSource> source, std::vector<ULONG> columns)
      : source_(std::move(source)), columns_(std::move(columns)) {}

  // Copies the tags, so the caller may free its array afterwards. The position is kept: the next
  // QueryRows goes on from the same row with the new columns.
  HRESULT SetColumns(const SPropTagArray* columns, ULONG) override {
    if (!columns) return MAPI_E_INVALID_PARAMETER;
    columns_.assign(columns->aulPropTag, columns->aulPropTag + columns->cValues);
    return S_OK;
  }

  // Reads forward from position_: with 10 rows, position_ 8 and rowCount 5 it returns rows 8 and 9
  // and moves to 10, after which calls return an empty set with S_OK. A zero or negative rowCount
  // also gives an empty set. position_ moves only on success, so a call that ran out of memory can
  // be repeated without losing rows.
  HRESULT QueryRows(LONG rowCount, ULONG, SRowSet** rows) override {
    if (!rows) return MAPI_E_INVALID_PARAMETER;
    *rows = nullptr;
    const size_t total = source_->size();
    const size_t wanted = rowCount <= 0 ? 0 : size_t(rowCount);
    const size_t n = position_ >= total ? 0 : std::min(wanted, total - position_);
    void* buffer = nullptr;
    // SRowSet is a header followed by its rows, hence the size from offsetof. Room for one row is
    // taken even when n is 0, so an empty result is still a real block for the caller to free.
    if (FAILED(MAPIAllocateBuffer(ULONG(offsetof(SRowSet, aRow) + sizeof(SRow) * (n ? n : 1)), &buffer)))
      return MAPI_E_NOT_ENOUGH_MEMORY;
    auto* set = static_cast<SRowSet*>(buffer);
    set->cRows = 0;
    for (size_t i = 0; i < n; ++i) {
      // The columns go to the source too, which lets ContentsRows leave an item's file unread when
      // its identifiers are enough.
      const PropBag bag = source_->row(position_ + i, columns_);
      void* values = nullptr;
      if (FAILED(MAPIAllocateBuffer(ULONG(sizeof(SPropValue) * (columns_.empty() ? 1 : columns_.size())),
                                    &values))) {
        // cRows counts only finished rows, so this frees exactly the value blocks already stored
        // in the set.
        for (ULONG r = 0; r < set->cRows; ++r) MAPIFreeBuffer(set->aRow[r].lpProps);
        MAPIFreeBuffer(set);
        return MAPI_E_NOT_ENOUGH_MEMORY;
      }
      auto* props = static_cast<SPropValue*>(values);
      for (size_t c = 0; c < columns_.size(); ++c) copyValue(bag, columns_[c], props[c], values);
      set->aRow[i] = SRow{0, ULONG(columns_.size()), props};
      set->cRows = ULONG(i + 1);
    }
    position_ += n;
    *rows = set;
    return S_OK;
  }

 private:
  bool supports(REFIID iid) const override { return iid == IID_IMAPITable; }
  std::unique_ptr<RowSource> source_;
  std::vector<ULONG> columns_;
  size_t position_ = 0;
};

// Rows made up front and held in memory, for attachments, recipients, subfolders, stores and
// status. The requested columns are ignored because the bags are complete already; Table picks the
// columns out.
class VectorRows final : public RowSource {
 public:
  explicit VectorRows(std::vector<PropBag> rows) : rows_(std::move(rows)) {}
  size_t size() const override { return rows_.size(); }
  PropBag row(size_t index, const std::vector<ULONG>&) override { return rows_[index]; }

 private:
  std::vector<PropBag> rows_;
};

// ---------------------------------------------------------------- props
// GetIDsFromNames as every object of the layer answers it.
HRESULT namesToIds(ULONG count, MAPINAMEID** names, SPropTagArray** tags) {
  // Null names are accepted only with a count of zero, which gives an empty array.
  if (!tags || (count && !names)) return MAPI_E_INVALID_PARAMETER;
  void* buffer = nullptr;
  // SPropTagArray is a count followed by the tags, all ULONGs, so three names take four of them.
  if (FAILED(MAPIAllocateBuffer(ULONG(sizeof(ULONG) * (count + 1)), &buffer))) return MAPI_E_NOT_ENOUGH_MEMORY;
  auto* out = static_cast<SPropTagArray*>(buffer);
  out->cValues = count;
  bool missing = false;
  // One tag per name, in the same order. A known name gets its id with PT_UNSPECIFIED, as a name
  // alone does not tell the type. A null entry, one without a GUID or an unknown name gets
  // PT_ERROR with id 0, so positions still match the request.
  for (ULONG i = 0; i < count; ++i) {
    const MAPINAMEID* name = names[i];
    const ULONG id = name && name->lpguid
                         ? namedPropertyId(*name->lpguid, name->ulKind,
                                           name->ulKind == MNID_ID ? name->Kind.lID : 0,
                                           name->ulKind == MNID_STRING ? name->Kind.lpwstrName : nullptr)
                         : 0;
    out->aulPropTag[i] = id ? PROP_TAG(PT_UNSPECIFIED, id) : PROP_TAG(PT_ERROR, 0);
    missing = missing || !id;
  }
  *tags = out;
  // MAPI_W_ERRORS_RETURNED is a success code: SUCCEEDED holds and the array is handed over, so the
  // caller must look for PT_ERROR tags itself.
  return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
}

// Gives attachments, messages, folders and stores the same two property calls. A derived class
// supplies its bag through props(), which returns a reference, so the bag must live in the object
// or in data the object holds.
template <class I>
class PropObject : public Object<I> {
 public:
  HRESULT GetProps(const SPropTagArray* tags, ULONG, ULONG* count, SPropValue** values) override {
    return getProps(props(), tags, count, values);
  }
  HRESULT GetIDsFromNames(ULONG count, MAPINAMEID** names, ULONG, SPropTagArray** tags) override {
    return namesToIds(count, names, tags);
  }

 protected:
  virtual const PropBag& props() const = 0;
};

// ---------------------------------------------------------------- messages
class Message;

class Attach final : public PropObject<IAttach> {
 public:
  Attach(std::shared_ptr<const MessageData> owner, const Attachment* attachment)
      : owner_(std::move(owner)), attachment_(attachment) {}

  // An embedded message opens as IMessage through PR_ATTACH_DATA_OBJ, plain content as IStream
  // through PR_ATTACH_DATA_BIN. Asking for one in the manner of the other fails and leaves *object
  // null.
  HRESULT OpenProperty(ULONG tag, const IID* iid, ULONG, ULONG, IUnknown** object) override {
    if (!iid || !object) return MAPI_E_INVALID_PARAMETER;
    *object = nullptr;
    // The choice rests on the embedded pointer, not on PR_ATTACH_METHOD in props, so code that
    // builds an Attachment must keep the two in agreement, as exceptionAttachment does.
    const LONG method = attachment_->embedded ? ATTACH_EMBEDDED_MSG : ATTACH_BY_VALUE;
    if (method == ATTACH_EMBEDDED_MSG) {
      if (PROP_ID(tag) != PROP_ID(PR_ATTACH_DATA_OBJ) || *iid != IID_IMessage) return MAPI_E_NO_SUPPORT;
      // The attached message keeps its carrier's data alive.
      *object = newMessage(std::shared_ptr<const MessageData>(owner_, attachment_->embedded.get()));
      return S_OK;
    }
    if (PROP_ID(tag) != PROP_ID(PR_ATTACH_DATA_BIN)) return MAPI_E_NOT_FOUND;
    // The stream gets its own copy of the bytes, so it stays usable after the attachment and its
    // message are released.
    if (*iid == IID_IStream && PROP_TYPE(tag) == PT_BINARY) {
      *object = newMemoryStream(std::make_shared<const std::string>(attachment_->data.begin(),
                                                                   attachment_->data.end()));
      return S_OK;
    }
    // Content by value is binary, never a docfile or an object.
    return MAPI_E_NO_SUPPORT;
  }

 private:
  bool supports(REFIID iid) const override { return iid == IID_IAttachment || iid == IID_IMAPIProp; }
  const PropBag& props() const override { return attachment_->props; }
  // attachment_ points into this message's attachments, so it is valid only while owner_ is held.
  std::shared_ptr<const MessageData> owner_;
  const Attachment* attachment_;
};

// An open message is a snapshot: its answers come from data_, and no method goes back to the
// item's file.
class Message final : public PropObject<IMessage> {
 public:
  explicit Message(std::shared_ptr<const MessageData> data) : data_(std::move(data)) {}

  // The interface is checked before the property, so a wrong interface is reported as such even
  // when the property is missing. Only PT_STRING8 and PT_BINARY values have a stream form; a value
  // of another type counts as not found. The stream holds the value's bytes without a terminating
  // null.
  HRESULT OpenProperty(ULONG tag, const IID* iid, ULONG, ULONG, IUnknown** object) override {
    if (!iid || !object) return MAPI_E_INVALID_PARAMETER;
    *object = nullptr;
    if (*iid != IID_IStream) return MAPI_E_INTERFACE_NOT_SUPPORTED;
    const Value* value = lookup(data_->props, tag);
    if (!value || (value->type != PT_STRING8 && value->type != PT_BINARY)) return MAPI_E_NOT_FOUND;
    auto bytes = value->type == PT_STRING8 ? std::make_shared<const std::string>(value->s)
                                           : std::make_shared<const std::string>(value->bin.begin(),
                                                                                value->bin.end());
    *object = newMemoryStream(std::move(bytes));
    return S_OK;
  }
  // Each row is the attachment's whole bag, so SetColumns can ask for more than the default
  // PR_ATTACH_NUM, the number to pass to OpenAttach.
  HRESULT GetAttachmentTable(ULONG, IMAPITable** table) override {
    if (!table) return MAPI_E_INVALID_PARAMETER;
    std::vector<PropBag> rows;
    for (const Attachment& a : data_->attachments) rows.push_back(a.props);
    *table = newTable(std::make_unique<VectorRows>(std::move(rows)), {PR_ATTACH_NUM});
    return S_OK;
  }
  // The number is an index into the attachments, so each PR_ATTACH_NUM must equal its attachment's
  // place in the vector. With two attachments, 0 and 1 open and 2 is not found.
  HRESULT OpenAttach(ULONG number, const IID*, ULONG, IAttach** attachment) override {
    if (!attachment) return MAPI_E_INVALID_PARAMETER;
    *attachment = nullptr;
    if (number >= data_->attachments.size()) return MAPI_E_NOT_FOUND;
    *attachment = new Attach(data_, &data_->attachments[number]);
    return S_OK;
  }
  HRESULT GetRecipientTable(ULONG, IMAPITable** table) override {
    if (!table) return MAPI_E_INVALID_PARAMETER;
    *table = newTable(std::make_unique<VectorRows>(data_->recipients),
                      {PR_DISPLAY_NAME_A, PR_EMAIL_ADDRESS_A, PR_ADDRTYPE_A, PR_RECIPIENT_TYPE});
    return S_OK;
  }

 private:
  bool supports(REFIID iid) const override { return iid == IID_IMessage || iid == IID_IMAPIProp; }
  const PropBag& props() const override { return data_->props; }
  std::shared_ptr<const MessageData> data_;
};

// ---------------------------------------------------------------- folders
bool readable(const std::string& path) {
  // Really opening the file tests what a later read would meet; a missing file and a forbidden one
  // both give false.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The class for a row whose item did not supply its own. Kinds without a case, the mail folders
// among them, give IPM.Note.
const char* folderMessageClass(FolderKind kind) {
  switch (kind) {
    case FolderKind::Contacts: return "IPM.Contact";
    case FolderKind::Calendar: return "IPM.Appointment";
    case FolderKind::Tasks: return "IPM.Task";
    case FolderKind::Notes: return "IPM.StickyNote";
    default: return "IPM.Note";
  }
}

// Contents rows, made a batch at a time: a Maildir message's row reads only
// its header, and only when a column needs more than its identifiers.
class ContentsRows final : public RowSource {
 public:
  // The item list is fixed when the table is made, but files are opened only as rows are asked
  // for, so an item may have changed or gone by then.
  ContentsRows(const Store* store, std::string folder, std::vector<ItemRef> items)
      : store_(store), folder_(std::move(folder)), items_(std::move(items)) {}
  size_t size() const override { return items_.size(); }
  // A row comes from the identifiers alone, from a mail header, or from the whole item in the
  // other kinds of folder. When the read fails, control falls through to a row with little more
  // than the item's identity.
  PropBag row(size_t index, const std::vector<ULONG>& columns) override {
    PropBag bag;
    const ItemRef& item = items_[index];
    const FolderKind kind = folderKind(*store_, folder_);
    const bool mail = kind == FolderKind::MailRoot || kind == FolderKind::Mail;
    // These three properties follow from the store, folder and item key. One other column, such as
    // PR_MESSAGE_CLASS_A in the default set, is enough to need the file.
    const bool needsMore = std::any_of(columns.begin(), columns.end(), [](ULONG tag) {
      return PROP_ID(tag) != PROP_ID(PR_ENTRYID) && PROP_ID(tag) != PROP_ID(PR_STORE_ENTRYID) &&
             PROP_ID(tag) != PROP_ID(PR_OBJECT_TYPE);
    });
    if (!needsMore) {
      setBinary(bag, PR_ENTRYID, encodeEntryId({EntryKind::Item, store_->key, folder_, item.key}));
      setBinary(bag, PR_STORE_ENTRYID, encodeEntryId({EntryKind::Store, store_->key, {}, {}}));
      setLong(bag, PR_OBJECT_TYPE, LONG(MAPI_MESSAGE));
      return bag;
    }
    if (mail) {
      if (readMailEnvelope(*store_, folder_, item, bag, columns)) return bag;
    } else if (auto data = readItem(*store_, folder_, item)) {
      bag = data->props;
      // The bag is keyed by property id without the type. Rows leave the body out; a caller gets
      // it by opening the item.
      bag.erase(PROP_ID(PR_BODY_A));
      return bag;
    }
    setItemIdentity(bag, *store_, folder_, item);
    // A file that cannot be read now still shows with its folder's class, so
    // that a walk opens it and learns of the failure rather than taking the
    // item for gone; one that reads but does not parse is no item.
    if (mail || !readable(item.path)) setString(bag, PR_MESSAGE_CLASS_A, folderMessageClass(kind));
    return bag;
  }

 private:
  const Store* store_;
  std::string folder_;
  std::vector<ItemRef> items_;
};

// Serves both the hierarchy rows and the Folder object, so a folder shows the same values in
// either place.
PropBag folderProps(const Store& store, const std::string& folder) {
  PropBag bag;
  setBinary(bag, PR_ENTRYID, encodeEntryId({EntryKind::Folder, store.key, folder, {}}));
  setBinary(bag, PR_STORE_ENTRYID, encodeEntryId({EntryKind::Store, store.key, {}, {}}));
  setLong(bag, PR_OBJECT_TYPE, LONG(MAPI_FOLDER));
  setString(bag, PR_DISPLAY_NAME_A, folderDisplayName(store, folder));
  const std::string containerClass = folderContainerClass(store, folder);
  if (!containerClass.empty()) setString(bag, PR_CONTAINER_CLASS_A, containerClass);
  return bag;
}

class Folder final : public PropObject<IMAPIFolder> {
 public:
  // props_ is built from the members because the parameter folder has been moved from by then.
  // Members are initialized in declaration order, so props_ must stay declared after store_ and
  // folder_.
  Folder(std::shared_ptr<const SessionData> session, const Store* store, std::string folder)
      : session_(std::move(session)), store_(store), folder_(std::move(folder)),
        props_(folderProps(*store_, folder_)) {}

  // The whole tag is compared, type included. The work goes to GetHierarchyTable; if that fails,
  // table is still null and so is *object.
  HRESULT OpenProperty(ULONG tag, const IID* iid, ULONG, ULONG flags, IUnknown** object) override {
    if (!iid || !object) return MAPI_E_INVALID_PARAMETER;
    *object = nullptr;
    if (tag != PR_CONTAINER_HIERARCHY || *iid != IID_IMAPITable) return MAPI_E_NO_SUPPORT;
    IMAPITable* table = nullptr;
    const HRESULT hr = GetHierarchyTable(flags, &table);
    *object = table;
    return hr;
  }
  HRESULT GetContentsTable(ULONG, IMAPITable** table) override {
    if (!table) return MAPI_E_INVALID_PARAMETER;
    bool complete = true;
    std::vector<ItemRef> items = listItems(*store_, folder_, &complete);
    // An incomplete listing fails as a whole, since a short table would look as if the other items
    // had been deleted.
    if (!complete) return MAPI_E_NO_ACCESS;
    *table = newTable(std::make_unique<ContentsRows>(store_, folder_, std::move(items)),
                      {PR_ENTRYID, PR_MESSAGE_CLASS_A});
    return S_OK;
  }
  // Unlike the contents, the rows are all made here, so the table does not follow later changes.
  // An incomplete listing is refused as in GetContentsTable.
  HRESULT GetHierarchyTable(ULONG, IMAPITable** table) override {
    if (!table) return MAPI_E_INVALID_PARAMETER;
    std::vector<PropBag> rows;
    bool complete = true;
    const std::vector<std::string> names = subfolders(*store_, folder_, &complete);
    if (!complete) return MAPI_E_NO_ACCESS;
    for (const std::string& sub : names) rows.push_back(folderProps(*store_, sub));
    *table = newTable(std::make_unique<VectorRows>(std::move(rows)), {PR_ENTRYID, PR_DISPLAY_NAME_A});
    return S_OK;
  }
  // The id must belong to this folder's store but may name another folder, an item or the store
  // itself: the entry is looked up from the store, not below this folder.
  HRESULT OpenEntry(ULONG cb, const ENTRYID* id, const IID*, ULONG, ULONG* objType, IUnknown** object) override {
    EntryRef ref;
    if (!object || !decodeEntryId(reinterpret_cast<const BYTE*>(id), cb, ref) || ref.store != store_->key)
      return MAPI_E_INVALID_ENTRYID;
    return openStoreEntry(session_, store_, ref, objType, object);
  }

 private:
  bool supports(REFIID iid) const override {
    return iid == IID_IMAPIFolder || iid == IID_IMAPIContainer || iid == IID_IMAPIProp;
  }
  const PropBag& props() const override { return props_; }
  // Keeps the session's data alive, because store_ is a plain pointer to a store in it.
  std::shared_ptr<const SessionData> session_;
  const Store* store_;
  std::string folder_;
  PropBag props_;
};

// ---------------------------------------------------------------- stores
PropBag storeProps(const Store& store) {
  PropBag bag;
  // A store is its own parent store, so one encoded id serves both properties.
  const std::vector<BYTE> id = encodeEntryId({EntryKind::Store, store.key, {}, {}});
  setBinary(bag, PR_ENTRYID, id);
  setBinary(bag, PR_STORE_ENTRYID, id);
  setLong(bag, PR_OBJECT_TYPE, LONG(MAPI_STORE));
  setString(bag, PR_DISPLAY_NAME_A, store.displayName);
  setBool(bag, PR_DEFAULT_STORE, store.isDefault);
  // The empty folder name is the root, the same folder that MsgStore::OpenEntry gives for a null
  // id.
  setBinary(bag, PR_IPM_SUBTREE_ENTRYID, encodeEntryId({EntryKind::Folder, store.key, "", {}}));
  if (store.isPublic) {
    setBinary(bag, PR_IPM_PUBLIC_FOLDERS_ENTRYID, encodeEntryId({EntryKind::Folder, store.key, "~", {}}));
  } else {
    // The store has no favorites folder: that value stays an error.
    setBinary(bag, PR_IPM_OUTBOX_ENTRYID, encodeEntryId({EntryKind::Folder, store.key, kOutbox, {}}));
    setBinary(bag, PR_IPM_WASTEBASKET_ENTRYID, encodeEntryId({EntryKind::Folder, store.key, kTrash, {}}));
  }
  return bag;
}

class MsgStore final : public PropObject<IMsgStore> {
 public:
  MsgStore(std::shared_ptr<const SessionData> session, const Store* store)
      : session_(std::move(session)), store_(store), props_(storeProps(*store_)) {}

  // No property of a store opens as an object. The pointer is still cleared, so that a caller does
  // not release a stale one.
  HRESULT OpenProperty(ULONG, const IID*, ULONG, ULONG, IUnknown** object) override {
    if (object) *object = nullptr;
    return MAPI_E_NO_SUPPORT;
  }
  // A null id means the root folder whatever cb says. Any other id must decode and carry this
  // store's key, so one from another store is refused rather than looked up here.
  HRESULT OpenEntry(ULONG cb, const ENTRYID* id, const IID*, ULONG, ULONG* objType, IUnknown** object) override {
    if (!object) return MAPI_E_INVALID_PARAMETER;
    *object = nullptr;
    EntryRef ref;
    if (!id) ref = {EntryKind::Folder, store_->key, "", {}};  // the root folder
    else if (!decodeEntryId(reinterpret_cast<const BYTE*>(id), cb, ref) || ref.store != store_->key)
      return MAPI_E_INVALID_ENTRYID;
    return openStoreEntry(session_, store_, ref, objType, object);
  }

 private:
  bool supports(REFIID iid) const override { return iid == IID_IMsgStore || iid == IID_IMAPIProp; }
  const PropBag& props() const override { return props_; }
  std::shared_ptr<const SessionData> session_;
  const Store* store_;
  PropBag props_;
};

// ---------------------------------------------------------------- session
class Session final : public Object<IMAPISession> {
 public:
  explicit Session(std::shared_ptr<const SessionData> data) : data_(std::move(data)) {}

  HRESULT GetMsgStoresTable(ULONG, IMAPITable** table) override {
    if (!table) return MAPI_E_INVALID_PARAMETER;
    if (loggedOff_) return MAPI_E_LOGON_FAILED;
    std::vector<PropBag> rows;
    for (const Store& s : data_->stores) {
      PropBag bag;
      setBinary(bag, PR_ENTRYID, encodeEntryId({EntryKind::Store, s.key, {}, {}}));
      setString(bag, PR_DISPLAY_NAME_A, s.displayName);
      setBool(bag, PR_DEFAULT_STORE, s.isDefault);
      setLong(bag, PR_OBJECT_TYPE, LONG(MAPI_STORE));
      rows.push_back(std::move(bag));
    }
    *table = newTable(std::make_unique<VectorRows>(std::move(rows)), {PR_ENTRYID, PR_DISPLAY_NAME_A});
    return S_OK;
  }
  HRESULT OpenMsgStore(ULONG_PTR, ULONG cb, const ENTRYID* id, const IID*, ULONG flags,
                       IMsgStore** store) override {
    if (!store) return MAPI_E_INVALID_PARAMETER;
    *store = nullptr;
    if (loggedOff_) return MAPI_E_LOGON_FAILED;
    // Write access is refused at opening, before the id is even decoded.
    if (flags & MDB_WRITE) return MAPI_E_NO_ACCESS;
    EntryRef ref;
    // The id must name a store; a folder or item id is invalid even if its store is in the
    // session. A well-formed store id that the session does not know gives MAPI_E_NOT_FOUND
    // instead.
    if (!decodeEntryId(reinterpret_cast<const BYTE*>(id), cb, ref) || ref.kind != EntryKind::Store)
      return MAPI_E_INVALID_ENTRYID;
    const Store* found = data_->find(ref.store);
    if (!found) return MAPI_E_NOT_FOUND;
    *store = new MsgStore(data_, found);
    return S_OK;
  }
  // One row for the transport. Its status follows the profile's offline flag in the session data,
  // not a test of the connection.
  HRESULT GetStatusTable(ULONG, IMAPITable** table) override {
    if (!table) return MAPI_E_INVALID_PARAMETER;
    if (loggedOff_) return MAPI_E_LOGON_FAILED;
    PropBag row;
    setString(row, PR_DISPLAY_NAME_A, "Lumora Mail Transport");
    setString(row, PR_PROVIDER_DLL_NAME_A, moduleName());
    setLong(row, PR_STATUS_CODE, LONG(data_->profile.offline ? STATUS_OFFLINE : STATUS_AVAILABLE));
    setLong(row, PR_RESOURCE_FLAGS, 0);
    setLong(row, PR_RESOURCE_METHODS, 0);
    setLong(row, PR_RESOURCE_TYPE, LONG(MAPI_TRANSPORT_PROVIDER));
    *table = newTable(std::make_unique<VectorRows>(std::vector<PropBag>{row}),
                      {PR_DISPLAY_NAME_A, PR_STATUS_CODE, PR_RESOURCE_TYPE});
    return S_OK;
  }
  HRESULT Logoff(ULONG_PTR, ULONG, ULONG) override {
    // From here on the calls that test loggedOff_ fail with MAPI_E_LOGON_FAILED. The flag belongs
    // to this Session object; stores and folders already open do not consult it.
    loggedOff_ = true;
    return S_OK;
  }

 private:
  static std::string moduleName() {
    const std::string file = folders::moduleFile(reinterpret_cast<const void*>(&MAPILogonEx));
    // Keeps what follows the last slash. Without a slash, rfind gives npos and npos + 1 wraps to
    // 0, so the whole name stays.
    return file.substr(file.rfind('/') + 1);
  }
  bool supports(REFIID iid) const override { return iid == IID_IMAPISession; }
  std::shared_ptr<const SessionData> data_;
  bool loggedOff_ = false;
};

}  // namespace

// The factories stand outside the unnamed namespace, so other files can make these objects without
// seeing the classes. Attach needs newMessage for another reason: Message is only declared, not
// defined, at that point.
IMAPITable* newTable(std::unique_ptr<RowSource> source, std::vector<ULONG> defaultColumns) {
  return new Table(std::move(source), std::move(defaultColumns));
}
IStream* newMemoryStream(std::shared_ptr<const std::string> bytes) { return new MemoryStream(std::move(bytes)); }
IMAPISession* newSession(std::shared_ptr<const SessionData> data) { return new Session(std::move(data)); }
IMsgStore* newStore(std::shared_ptr<const SessionData> data, const Store* store) {
  return new MsgStore(std::move(data), store);
}
IMessage* newMessage(std::shared_ptr<const MessageData> data) { return new Message(std::move(data)); }

// Callers must have matched ref.store to this store, as it is not compared again here, and object
// must not be null. objType may be null; it is written only on success.
HRESULT openStoreEntry(std::shared_ptr<const SessionData> data, const Store* store, const EntryRef& ref,
                       ULONG* objType, IUnknown** object) {
  *object = nullptr;
  switch (ref.kind) {
    case EntryKind::Store:
      if (objType) *objType = MAPI_STORE;
      *object = newStore(std::move(data), store);
      return S_OK;
    case EntryKind::Folder:
      if (!folderExists(*store, ref.folder)) return MAPI_E_NOT_FOUND;
      if (objType) *objType = MAPI_FOLDER;
      *object = static_cast<IMAPIFolder*>(new Folder(std::move(data), store, ref.folder));
      return S_OK;
    case EntryKind::Item: {
      ItemRef item;
      if (!folderExists(*store, ref.folder) || !findItem(*store, ref.folder, ref.item, item))
        return MAPI_E_NOT_FOUND;
      auto message = readItem(*store, ref.folder, item);
      // The item was found but could not be read. The separate code lets a caller tell this from
      // an item that is gone.
      if (!message) return MAPI_E_CALL_FAILED;
      if (objType) *objType = MAPI_MESSAGE;
      *object = newMessage(std::move(message));
      return S_OK;
    }
  }
  return MAPI_E_INVALID_ENTRYID;
}

namespace {
// Guards initCount and keeps two initMime calls made here from overlapping.
std::mutex initLock;
int initCount = 0;
}  // namespace

}  // namespace mapi::provider

using namespace mapi::provider;

// Calls are counted, so each needs its own MAPIUninitialize. initMime runs at every call, not just
// the first.
extern "C" HRESULT MAPIInitialize(void*) {
  std::lock_guard<std::mutex> hold(initLock);
  initMime();
  ++initCount;
  return S_OK;
}

extern "C" void MAPIUninitialize() {
  std::lock_guard<std::mutex> hold(initLock);
  // Surplus calls are ignored. If the count could reach -1, the next MAPIInitialize would only
  // bring it back to 0 and log-on would still be refused.
  if (initCount > 0) --initCount;
}

extern "C" HRESULT MAPILogonEx(ULONG_PTR, const char*, const char*, ULONG, IMAPISession** session) {
  if (!session) return MAPI_E_INVALID_PARAMETER;
  *session = nullptr;
  {
    // The lock covers the test alone, so reading the profile does not hold up other threads.
    std::lock_guard<std::mutex> hold(initLock);
    if (initCount == 0) return MAPI_E_NOT_INITIALIZED;
  }
  // No dialog ever: the profile is used as it stands, read anew at each log-on.
  *session = newSession(SessionData::fromProfile(mapi::Profile::read()));
  return S_OK;
}
