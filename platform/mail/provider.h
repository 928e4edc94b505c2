// The provider inside the mail layer: property bags, the stores of a
// logged-on session, entry identifiers, and the readers of Maildir
// messages, vCards and iCalendar files. Not for the layer's callers.
#pragma once

#include "platform/mail/mapi.h"

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace mapi::provider {

// ---------------------------------------------------------------- values
struct Value {
  ULONG type = PT_NULL;
  LONG l = 0;
  FILETIME ft{};
  std::string s;
  std::vector<BYTE> bin;
  std::vector<std::string> mv;
};
// Property id (the upper half of a tag) to value.
using PropBag = std::map<ULONG, Value>;

void setString(PropBag& bag, ULONG tag, std::string text);
void setLong(PropBag& bag, ULONG tag, LONG value);
void setBool(PropBag& bag, ULONG tag, bool value);
void setTime(PropBag& bag, ULONG tag, FILETIME value);
void setBinary(PropBag& bag, ULONG tag, std::vector<BYTE> bytes);
void setStrings(PropBag& bag, ULONG tag, std::vector<std::string> values);
// The value for an asked tag: the kept value when its type fits the asked
// one (PT_UNSPECIFIED takes any; 8-bit and Unicode text are the same UTF-8),
// else null.
const Value* lookup(const PropBag& bag, ULONG tag);
// Fills `out` with the value of `tag`, or PT_ERROR / MAPI_E_NOT_FOUND;
// text and bytes are allocated on `chain`. False for the error value.
bool copyValue(const PropBag& bag, ULONG tag, SPropValue& out, void* chain);
// GetProps over a bag: one value per tag, MAPI_W_ERRORS_RETURNED when one is missing.
HRESULT getProps(const PropBag& bag, const SPropTagArray* tags, ULONG* count, SPropValue** values);

// FILETIME of a Unix time (seconds) and back.
FILETIME fileTimeFromUnix(int64_t seconds);
int64_t unixFromFileTime(FILETIME ft);
// Seconds since 1970 of an iCalendar time: zoned and UTC times as they say,
// floating times and dates as local time.
int64_t unixOfIcalTime(icaltimetype t);
// The system's zone a TZID names (an Olson name, or libical's prefixed form); null when none.
icaltimezone* systemZone(const char* tzid);
// A zone safe to convert with: `zone` when its own rules have a bounded
// number of transitions, else the system's zone of its TZID, else null
// (local time). UTC and null stay as they are.
icaltimezone* boundedZone(const icaltimezone* zone);
// `t` with its zone made bounded.
icaltimetype boundedTime(icaltimetype t);
// Text as UTF-8: valid UTF-8 stays, anything else is read as Windows-1252.
std::string toUtf8(std::string_view text);

// Named properties: the ids the layer gives the names the sessions ask for
// (0 when it does not know the name).
ULONG namedPropertyId(const GUID& set, ULONG kind, LONG id, const char* name);
namespace named {
constexpr ULONG Keywords = 0x8000;
constexpr ULONG Contacts = 0x8001;
constexpr ULONG CommonStart = 0x8002;
constexpr ULONG CommonEnd = 0x8003;
constexpr ULONG FileUnder = 0x8004;
constexpr ULONG HomeAddress = 0x8005;
constexpr ULONG WorkAddress = 0x8006;
constexpr ULONG OtherAddress = 0x8007;
constexpr ULONG PostalAddressId = 0x8008;
constexpr ULONG Html = 0x8009;
constexpr ULONG Email1AddressType = 0x800A;  // then Email1Address, Email1DisplayName, Email2...
constexpr ULONG Location = 0x8013;
constexpr ULONG AppointmentStartWhole = 0x8014;
constexpr ULONG Recurring = 0x8015;
constexpr ULONG RecurrenceState = 0x8016;
constexpr ULONG ClipStart = 0x8017;
constexpr ULONG ClipEnd = 0x8018;
constexpr ULONG TaskStatus = 0x8019;
constexpr ULONG TimeZone = 0x801A;
constexpr ULONG RecurrenceRefused = 0x801B;
// The three e-mail entries: n = 0, 1, 2.
constexpr ULONG emailAddressType(int n) { return Email1AddressType + 3 * n; }
constexpr ULONG emailAddress(int n) { return Email1AddressType + 3 * n + 1; }
constexpr ULONG emailDisplayName(int n) { return Email1AddressType + 3 * n + 2; }
}  // namespace named

// ---------------------------------------------------------------- items
struct MessageData;
struct Attachment {
  PropBag props;
  std::vector<BYTE> data;
  std::shared_ptr<MessageData> embedded;
};
struct MessageData {
  PropBag props;  // PR_BODY_A holds the body
  std::vector<PropBag> recipients;
  std::vector<Attachment> attachments;
};

// ---------------------------------------------------------------- stores
using StoreKey = std::array<BYTE, 8>;

enum class FolderKind { MailRoot, Mail, Contacts, Calendar, Tasks, Notes, PublicContainer };

struct Store {
  bool isPublic = false;
  bool isDefault = false;
  std::string root;
  std::string displayName;
  StoreKey key{};
  // PIM collections (the default store only; empty elsewhere).
  std::string contacts, calendar, tasks, notes;
};

// What a logged-on session knows: the profile and its stores.
struct SessionData {
  Profile profile;
  std::vector<Store> stores;
  static std::shared_ptr<const SessionData> fromProfile(const Profile& profile);
  const Store* find(const StoreKey& key) const;
};

// Folder names inside a store: "" is the store's IPM subtree (the Maildir++
// root of a private store, an empty container in the public store), ".A.B"
// a Maildir++ folder, "#Contacts", "#Calendar", "#Tasks", "#Notes" the PIM
// collections, "~" the public Maildir++ root and "~.A" its folders.
FolderKind folderKind(const Store& store, const std::string& folder);
bool folderExists(const Store& store, const std::string& folder);
std::string folderDisplayName(const Store& store, const std::string& folder);
std::string folderContainerClass(const Store& store, const std::string& folder);
// The Maildir of a mail folder, or the collection's folder.
std::string folderPath(const Store& store, const std::string& folder);
// `complete` as for listItems below.
std::vector<std::string> subfolders(const Store& store, const std::string& folder, bool* complete = nullptr);
// The mail folder that holds deleted mail and the one that holds outgoing mail.
inline constexpr const char* kTrash = ".Trash";
inline constexpr const char* kOutbox = ".Outbox";
inline constexpr const char* kSent = ".Sent";

// One item of a folder: its key (a Maildir unique name, or a collection's
// file name) and the file that holds it now.
struct ItemRef {
  std::string key;
  std::string path;
};
// `complete` (when given) turns false when a folder could not be read whole:
// a listing that misses items must never pass for the folder's contents.
std::vector<ItemRef> listItems(const Store& store, const std::string& folder, bool* complete = nullptr);
// The item of `key`, its file found anew (a Maildir file renamed for its flags).
bool findItem(const Store& store, const std::string& folder, const std::string& key, ItemRef& out);

// Moves a message file of a store's Maildir folder into the store's trash.
HRESULT moveToTrash(const Store& store, const ItemRef& item);

// ---------------------------------------------------------------- entry ids
// Binary identifiers, the same in every process: a four-byte flags field,
// the layer's signature, the kind, the store key, and for folders and items
// the folder name and the item key. Never longer than kMaxEntryId.
constexpr size_t kMaxEntryId = 510;
enum class EntryKind : BYTE { Store = 'S', Folder = 'F', Item = 'M' };
struct EntryRef {
  EntryKind kind = EntryKind::Store;
  StoreKey store{};
  std::string folder;
  std::string item;
};
std::vector<BYTE> encodeEntryId(const EntryRef& ref);
bool decodeEntryId(const BYTE* bytes, size_t size, EntryRef& out);

// ---------------------------------------------------------------- readers
// Properties common to every item: its ids, class, file times.
void setItemIdentity(PropBag& bag, const Store& store, const std::string& folder, const ItemRef& item);
// A Maildir message: the whole message, or only what its header gives
// (identity, class, subject, submit time, sender, received-by, file times).
std::shared_ptr<MessageData> readMailMessage(const Store& store, const std::string& folder,
                                             const ItemRef& item);
// The envelope gives only what `columns` ask for (and the class and ids).
bool readMailEnvelope(const Store& store, const std::string& folder, const ItemRef& item, PropBag& bag,
                      const std::vector<ULONG>& columns);
std::shared_ptr<MessageData> readContact(const Store& store, const std::string& folder, const ItemRef& item);
std::shared_ptr<MessageData> readCalendarItem(const Store& store, const std::string& folder,
                                              const ItemRef& item);
// Any item by its folder's kind; null when it cannot be read.
std::shared_ptr<MessageData> readItem(const Store& store, const std::string& folder, const ItemRef& item);

// ---------------------------------------------------------------- objects
// A reference-counted object of one interface chain.
template <class I>
class Object : public I {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || supports(iid)) {
      *out = static_cast<I*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Object() = default;
  virtual bool supports(REFIID iid) const = 0;

 private:
  std::atomic<ULONG> refs_{1};
};

// A table whose rows are made on demand, one batch at a time.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual size_t size() const = 0;
  // The properties of row `index` for the given columns (it may give more).
  virtual PropBag row(size_t index, const std::vector<ULONG>& columns) = 0;
};
IMAPITable* newTable(std::unique_ptr<RowSource> source, std::vector<ULONG> defaultColumns);
// A read-only stream over bytes.
IStream* newMemoryStream(std::shared_ptr<const std::string> bytes);

IMAPISession* newSession(std::shared_ptr<const SessionData> data);
IMsgStore* newStore(std::shared_ptr<const SessionData> data, const Store* store);
// Opens a folder or an item of a store; MAPI_E_NOT_FOUND when it is gone.
HRESULT openStoreEntry(std::shared_ptr<const SessionData> data, const Store* store, const EntryRef& ref,
                       ULONG* objType, IUnknown** object);
IMessage* newMessage(std::shared_ptr<const MessageData> data);

// One-time set-up of GMime for the process.
void initMime();

}  // namespace mapi::provider
