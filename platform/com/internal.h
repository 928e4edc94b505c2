// What the COM layer's source files share. Not part of the layer's contract.
#pragma once

#include "platform/com/com.h"
#include "platform/com/dispatch.h"
#include "platform/com/observe.h"
#include "platform/com/ptr.h"

#include <gio/gio.h>
#include <pthread.h>

#include <atomic>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

typedef struct sd_bus_message sd_bus_message;

namespace com::detail {

using Task = std::function<void()>;

// ---------------------------------------------------------------- apartments
// A single-threaded apartment (one thread, its own GMainContext for COM
// traffic) or the multithreaded apartment (the worker pool).
class Apartment {
 public:
  enum class Kind { STA, MTA };

  // A new STA for the calling thread.
  static std::shared_ptr<Apartment> createSTA();
  // The process's MTA.
  static std::shared_ptr<Apartment> mta();
  ~Apartment();

  Kind kind() const { return kind_; }
  // Queues `task` to run in the apartment; false when it is gone.
  bool post(Task task);
  // Whether the calling thread belongs to this apartment.
  bool isCurrent() const;
  // STA, on its thread: iterates the COM context alone until `done`.
  void waitUntil(const std::function<bool()>& done);
  // STA, on its thread: runs what is queued, then refuses further tasks.
  void close();
  GMainContext* comContext() const { return comContext_; }
  GMainContext* loopContext() const { return loopContext_; }
  // Whether it still takes tasks.
  bool isOpen();

 private:
  explicit Apartment(Kind kind) : kind_(kind) {}
  bool hasTasks();
  bool runOne();
  static gboolean sourcePrepare(GSource* source, gint* timeout);
  static gboolean sourceCheck(GSource* source);
  static gboolean sourceDispatch(GSource* source, GSourceFunc, gpointer);
  static GSourceFuncs sourceFuncs_;
  GSource* makeSource(GMainContext* context);

  Kind kind_;
  DWORD threadId_ = 0;
  GMainContext* comContext_ = nullptr;
  GMainContext* loopContext_ = nullptr;
  GSource* comSource_ = nullptr;
  GSource* loopSource_ = nullptr;
  std::mutex mutex_;
  std::deque<Task> queue_;
  bool open_ = true;
};

// The calling thread's apartment: its STA, or the MTA.
std::shared_ptr<Apartment> currentApartment();
// The apartment an object handed out from this thread is called in.
std::shared_ptr<Apartment> apartmentForObject(IUnknown* identity);
// Marks the calling pool thread as part of the MTA.
void enterPoolThread();
// Where the next task posted to the MTA from this thread goes, for the
// guard's life, instead of the pool: calls that arrive on one connection
// run in their order on one thread of the MTA that is that connection's
// (see direct.cc). Tasks the task posts go to the pool.
class MtaTaskTarget {
 public:
  virtual void take(Task task) = 0;

 protected:
  ~MtaTaskTarget() = default;
};
class PostMtaTaskTo {
 public:
  explicit PostMtaTaskTo(MtaTaskTarget* target);
  ~PostMtaTaskTo();
  PostMtaTaskTo(const PostMtaTaskTo&) = delete;
  PostMtaTaskTo& operator=(const PostMtaTaskTo&) = delete;

 private:
  MtaTaskTarget* previous_;
};

// For the guard's life, the next task posted to this thread's own STA
// runs at once when none waits before it: a call its thread read itself
// (see direct.cc), which a post would leave for one more round of the
// thread's loop.
class RunInThisSta {
 public:
  RunInThisSta();
  ~RunInThisSta();
  RunInThisSta(const RunInThisSta&) = delete;
  RunInThisSta& operator=(const RunInThisSta&) = delete;

 private:
  bool previous_;
};

struct DirectConnection;

struct ThreadState {
  std::shared_ptr<Apartment> apartment;  // the STA, when the thread is one
  // The thread's direct connections to other programs, by server.
  std::map<std::string, std::shared_ptr<DirectConnection>> connections;
  int initCount = 0;
  bool multithreaded = false;
  bool hasError = false;
  std::string errorDescription;
  std::string errorSource;
};
ThreadState& threadState();

// ---------------------------------------------------------------- type registry
struct MemberRef {
  const InterfaceInfo* itf;    // the interface to ask the object for
  const InterfaceInfo* owner;  // the interface (itf or a base) declaring the member
  uint16_t index;
};

struct TypeRegistry {
  std::mutex mutex;
  std::map<GUID, const InterfaceInfo*> interfaces;
  std::map<GUID, const CoClassInfo*> classes;
  std::set<const TypeLibInfo*> libs;
  // Lower-cased member name -> the automation interfaces that have it.
  std::unordered_map<std::string, std::vector<MemberRef>> byMember;
};
TypeRegistry& typeRegistry();
std::string lower(std::string text);
bool equalsNoCase(const std::string& a, const std::string& b);

// Calls a member of an object of this process in the wire's shape.
HRESULT invokeLocal(IUnknown* object, const std::string& member, WORD flags,
                    std::vector<VARIANT>& args, VARIANT* result, std::vector<VARIANT>* byref);

// ---------------------------------------------------------------- class table
struct ClassEntry {
  DWORD cookie = 0;
  CLSID clsid{};
  CComPtr<IUnknown> object;
  DWORD context = 0;
  DWORD flags = 0;
  bool suspended = false;
  bool used = false;  // a single-use class object that served its creation
  std::shared_ptr<Apartment> apartment;
};

// ---------------------------------------------------------------- the bus
class RemoteObject;
struct DirectServer;
struct DirectPeer;

// An incoming call and where to answer it: the bus connection, or the
// direct connection it came on. Answering it (once) frees it.
struct Invocation {
  GDBusConnection* connection = nullptr;
  GDBusMessage* message = nullptr;
  std::shared_ptr<DirectPeer> peer;
  sd_bus_message* call = nullptr;
  // Told the apartment the call is handed to (a direct connection's reader).
  std::shared_ptr<Apartment>* postedTo = nullptr;
};

// What a marshalled call or reply did with object references.
struct MarshalContext {
  std::string destination;           // unique name of the receiver
  bool waitsForReply = true;         // false: one-way call or a reply
  std::vector<CComPtr<IUnknown>> lingering;  // third-party references to hold a while
};

// Exported objects of this process, by path number.
struct Export {
  uint64_t id = 0;
  IUnknown* identity = nullptr;     // one reference while exported
  std::shared_ptr<Apartment> apartment;
  std::map<std::string, uint32_t> clients;  // unique bus name -> references
  struct Advice {
    CComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    std::string client;
  };
  std::map<uint32_t, Advice> advices;
  uint32_t nextCookie = 1;
};

class Bus {
 public:
  // The process's connection, made on first use. Null (with *hr set) when
  // there is no session bus.
  static Bus* get(HRESULT* hr);
  // The connection when it exists already.
  static Bus* existing();

  const std::string& uniqueName() const { return unique_; }
  GDBusConnection* connection() const { return connection_; }

  // A call that waits for its reply (an STA keeps serving its COM calls
  // meanwhile). On failure: the HRESULT, the description in the thread's
  // error info, and *busError the D-Bus error name.
  HRESULT call(const std::string& destination, const std::string& path, const char* iface,
               const char* method, GVariant* params, GVariant** reply,
               std::string* replySender = nullptr, std::string* busError = nullptr,
               bool autoStart = true);
  // E_OUTOFMEMORY, sending nothing, when the message would not fit the bus.
  HRESULT callOneWay(const std::string& destination, const std::string& path, const char* iface,
                     const char* method, GVariant* params);
  void flush();
  // Whether a call of `iface` to `destination` goes over a direct
  // connection with no test watching the calls (observe.h), which sees
  // them as GVariants: the caller may then write it straight into the
  // connection's message (directInvoke).
  bool directUnwatched(const std::string& destination, const char* iface) const;

  // Serves a call of the wire's form that came over a direct connection
  // from `client`; false (the invocation untouched) when it is not one.
  bool serve(const std::string& client, const char* path, const char* iface, const char* method,
             const char* signature, GVariant* params, Invocation* invocation);
  // Drops the references of `client` when it has left the bus.
  void checkClient(const std::string& client);

  // The well-known name of this program (or, when the process was started
  // for a single-use class, tells the client its unique name instead).
  void announce(bool wantName);
  void releaseName();
  bool ownsName() const { return nameOwned_; }

  // Exports (references handed out to other processes).
  uint64_t exportObject(IUnknown* object, const std::string& client);
  void releaseFromClient(uint64_t id, const std::string& client);
  void addRefFromClient(uint64_t id, const std::string& client, HRESULT* hr);
  // A new reference to the exported object `id` (its identity), or null.
  IUnknown* exportedObject(uint64_t id);
  void dropClient(const std::string& client);
  // Ends the exports of a closing apartment (on its thread).
  void disconnectApartment(Apartment* apartment);
  // Ends the object's export and voids what queued tasks still hold of it:
  // the object may be gone before they run.
  void disconnectObject(IUnknown* identity);

  // A task queued for an apartment holds its object through a ticket: the
  // task touches the object only while take() finds the ticket. Taken with
  // exportsMutex_ held, so no disconnection slips in between finding an
  // export and holding it.
  uint64_t holdLocked(IUnknown* identity);
  bool holds(uint64_t ticket);
  bool take(uint64_t ticket);
  // Runs `task` in the apartment, else on the dispatcher.
  void runIn(const std::shared_ptr<Apartment>& apartment, Task task);
  // Releases an exported object's reference in its apartment, if `ticket`
  // (holding it) is still there then.
  void releaseIn(const std::shared_ptr<Apartment>& apartment, IUnknown* identity,
                 uint64_t ticket);
  // Ends an export that no client holds: its object's reference and its
  // advices' connection points are let go in the object's apartment.
  // `ticket`: its identity held (holdLocked) when it was taken out of the
  // exports.
  void releaseExportIn(Export* gone, uint64_t ticket);

  // Proxies for objects of other processes: the proxy of (owner, path),
  // AddRef'ed. `transferred`: the sender counted a reference for us.
  HRESULT proxyFor(const std::string& owner, const std::string& path, bool transferred,
                   RemoteObject** proxy);
  void forgetProxy(RemoteObject* proxy);
  void ownerVanished(const std::string& owner);
  // What the owner of (owner, path) answered when asked for `iid`, kept
  // past the object's proxies: false when it was not asked yet.
  bool answeredInterface(const std::string& owner, const std::string& path, REFIID iid,
                         bool* supported);
  void noteInterface(const std::string& owner, const std::string& path, REFIID iid,
                     bool supported);

  // Keeps references alive for a while (third-party objects in messages
  // that no reply acknowledges).
  void linger(std::vector<CComPtr<IUnknown>> references);

 private:
  Bus() = default;
  bool connect(HRESULT* hr);
  bool direct(const std::string& destination, const char* iface) const;
  // call() on the road the destination takes.
  HRESULT exchange(const std::string& destination, const std::string& path, const char* iface,
                   const char* method, GVariant* params, GVariant** reply,
                   std::string* replySender, std::string* busError, bool autoStart);
  HRESULT callDirect(const std::string& destination, const std::string& path, const char* iface,
                     const char* method, GVariant* params, GVariant** reply, bool oneWay);
  // Runs on the bus library's thread: takes the wire's calls, lets the rest pass.
  static GDBusMessage* onMessage(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                 gpointer);
  // The wire's calls; `invocation` is answered once.
  static void onClassCall(GDBusConnection*, const gchar* sender, const gchar* path,
                          const gchar* iface, const gchar* method, GVariant* params,
                          Invocation* invocation, gpointer);
  static void onObjectCall(GDBusConnection*, const gchar* sender, const gchar* path,
                           const gchar* iface, const gchar* method, GVariant* params,
                           Invocation* invocation, gpointer);
  static void onNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant* params, gpointer);

  GDBusConnection* connection_ = nullptr;
  std::string unique_;
  DirectServer* direct_ = nullptr;
  GMainContext* dispatchContext_ = nullptr;
  std::atomic<bool> nameOwned_{false};
  std::atomic<bool> announced_{false};

  std::mutex exportsMutex_;
  std::unordered_map<uint64_t, Export*> exports_;
  std::map<IUnknown*, uint64_t> exportIds_;
  std::set<std::string> knownClients_;
  uint64_t nextObject_ = 1;
  std::unordered_map<uint64_t, IUnknown*> held_;
  uint64_t nextTicket_ = 1;

  std::mutex proxiesMutex_;
  std::map<std::pair<std::string, std::string>, RemoteObject*> proxies_;
  // Answers to QueryInterface of the objects last asked, oldest first out.
  // Under proxiesMutex_.
  std::map<std::pair<std::string, std::string>, std::vector<std::pair<GUID, bool>>> answers_;
  std::deque<std::pair<std::string, std::string>> answeredOrder_;

};

// Tuples of the wire made and read without a format string, which glib
// parses at every call (a microsecond or so each, several times a call).
inline GVariant* tupleOf(std::initializer_list<GVariant*> items) {
  return g_variant_new_tuple(items.begin(), items.size());
}
// Item `index` of a container whose type is known; a text read from it
// lives as long as the container.
inline GVariant* itemOf(GVariant* container, gsize index) {
  return g_variant_get_child_value(container, index);
}
inline const char* textOf(GVariant* container, gsize index) {
  GVariant* item = g_variant_get_child_value(container, index);
  const char* text = g_variant_get_string(item, nullptr);
  g_variant_unref(item);
  return text;
}

// glib forgets a container type's description when the last value of the
// type goes, and builds it again (a hash table entry, its members' offsets,
// a dozen allocations) for the next one: every call made and dropped the
// wire's own types several times on each side. A value of each is kept for
// the process's life. Once per process, before its first call.
void keepWireTypes();

// Where a VARIANT's (qv) form is written, item by item: a GVariant for the
// bus, or straight into a direct connection's message (direct.cc). False
// when it cannot be written.
class WireWriter {
 public:
  // A (qv) whose value is one of the basic D-Bus `type` (b as an int).
  virtual bool basic(VARTYPE vt, char type, const void* value) = 0;
  // A text already checked for the wire (UTF-8, no zero byte).
  virtual bool text(VARTYPE vt, std::string&& text) = 0;
  virtual bool bytes(VARTYPE vt, const uint8_t* data, size_t size) = 0;
  virtual bool object(VARTYPE vt, const char* owner, const char* path) = 0;
  // An a(qv) of the items written until it is closed.
  virtual bool openList() = 0;
  virtual bool closeList() = 0;
  // A (qv) whose value is an a(qv) of the items written until it is closed.
  virtual bool openArrayItem(VARTYPE vt) = 0;
  virtual bool closeArrayItem() = 0;

 protected:
  ~WireWriter() = default;
};

// Where a (qv) is read from, item by item. `failed` once the wire did not
// hold what was asked for.
class WireReader {
 public:
  // Enters the next (qv) of the current list (or the one value read):
  // its tag and its value's D-Bus type. False at the list's end or failed.
  virtual bool enter(VARTYPE* vt, const char** type) = 0;
  // Leaves the (qv) entered last.
  virtual bool leave() = 0;
  virtual bool basic(char type, void* value) = 0;
  // Valid until the reader goes.
  virtual bool text(const char** text, size_t* size) = 0;
  virtual bool bytes(const void** data, size_t* size) = 0;
  virtual bool object(const char** owner, const char** path) = 0;
  // Into the a(qv) ahead (or, in an array item, its value) and out of it.
  virtual bool openList() = 0;
  virtual bool closeList() = 0;
  bool failed = false;

 protected:
  ~WireReader() = default;
};

// Object references in VARIANTs to and from the wire.
HRESULT encodeVariant(Bus& bus, const VARIANT& value, MarshalContext& ctx, WireWriter& out);
// The same, taking a text instead of copying it.
HRESULT encodeVariant(Bus& bus, VARIANT&& value, MarshalContext& ctx, WireWriter& out);
// The values as one a(qv).
HRESULT encodeArgs(Bus& bus, const std::vector<VARIANT>& values, MarshalContext& ctx,
                   WireWriter& out);
HRESULT encodeArgs(Bus& bus, std::vector<VARIANT>&& values, MarshalContext& ctx,
                   WireWriter& out);
// One (qv), and an a(qv). A value the reader cannot read fails with
// RPC_S_CALL_FAILED and sets its `failed`.
HRESULT decodeVariant(Bus& bus, WireReader& in, const std::string& sender, VARIANT* out);
HRESULT decodeArgs(Bus& bus, WireReader& in, const std::string& sender,
                   std::vector<VARIANT>* out);

// The same through GVariants: a (qv) and an a(qv).
HRESULT encodeVariant(Bus& bus, const VARIANT& value, MarshalContext& ctx, GVariant** out);
HRESULT encodeArgs(Bus& bus, const std::vector<VARIANT>& values, MarshalContext& ctx,
                   GVariant** out);
HRESULT encodeVariant(Bus& bus, VARIANT&& value, MarshalContext& ctx, GVariant** out);
HRESULT encodeArgs(Bus& bus, std::vector<VARIANT>&& values, MarshalContext& ctx,
                   GVariant** out);
HRESULT decodeVariant(Bus& bus, GVariant* qv, const std::string& sender, VARIANT* out);
HRESULT decodeArgs(Bus& bus, GVariant* array, const std::string& sender,
                   std::vector<VARIANT>* out);

// The largest message sent, either road, and the refusal of a larger one.
inline constexpr size_t kMaxMessageBytes = size_t(32) << 20;
std::string tooLarge(const char* what, size_t bytes);

// ---------------------------------------------------------------- proxies
inline constexpr IID IID_RemoteObject = makeGuid("6B0F9E51-3C1A-4F7C-9A8E-2D4B51C07A13");

class RemoteObject final : public IDispatch, public CallTarget {
 public:
  RemoteObject(Bus& bus, std::string owner, std::string path);

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetIDsOfNames(REFIID, const char* const* names, UINT count, LCID,
                        DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argErr) override;

  HRESULT invokeByName(const char* member, WORD flags, std::vector<VARIANT>& args,
                       VARIANT* result, std::vector<VARIANT>* byref) override;
  IDispatch* dispatch() override { return this; }

  // Wire calls on the object.
  HRESULT remoteQueryInterface(REFIID iid, bool* supported);
  HRESULT advise(REFIID iid, IUnknown* sink, DWORD* cookie);
  HRESULT unadvise(DWORD cookie);

  // An event sink held by a connection point of this process: calls are
  // one-way and members are named from `eventIid`'s description.
  void makeEventSink(REFIID eventIid);
  // The object is known to answer `iid` (its creation asked for it).
  void markSupported(REFIID iid);

  const std::string& owner() const { return owner_; }
  const std::string& path() const { return path_; }
  void markDead() { dead_ = true; }
  bool dead() const { return dead_; }
  // References the owner counted for this process.
  std::atomic<uint32_t> wireRefs{0};
  std::atomic<LONG> refs{0};

 private:
  ~RemoteObject();
  friend class Bus;
  HRESULT typedInterface(REFIID iid, void** object);
  std::string memberName(DISPID id, WORD flags, const MemberInfo** member);
  std::vector<const InterfaceInfo*> knownInterfaces();

  Bus& bus_;
  std::string owner_;
  std::string path_;
  std::atomic<bool> dead_{false};
  bool oneWay_ = false;
  std::set<GUID> eventIids_;
  std::mutex mutex_;
  std::map<GUID, ProxyBase*> tearOffs_;
  std::set<GUID> supported_;
  std::vector<GUID> supportedOrder_;
  std::set<GUID> unsupported_;
  IConnectionPointContainer* containerProxy_ = nullptr;
  std::map<std::string, DISPID> names_;
  std::map<DISPID, std::string> ids_;
  DISPID nextDynamicId_ = 0x40000000;
};

// Maps a D-Bus error of a call to an HRESULT (activation: for a class object).
HRESULT hresultFromBusError(const GError* error, bool activation, std::string* description,
                            std::string* busError);

// ---------------------------------------------------------------- by-value
const ByValueMarshaller& byValueMarshaller();

// ---------------------------------------------------------------- process state
// What must be one per process even when the layer is linked into a program
// and into libraries it loads (each of which holds its own copy of this
// code): anchored in GLib, which all of them share. Module-level things
// (the CComModule, OBJECT_ENTRY_AUTO entries) are per program or library
// on purpose: compiled into each of them (object.h, module.h).
struct ProcessState {
  TypeRegistry types;

  std::mutex classesMutex;
  std::vector<ClassEntry> classes;
  DWORD nextClassCookie = 1;

  std::mutex busMutex;
  Bus* bus = nullptr;
  std::shared_ptr<Apartment> mta;
  GThreadPool* pool = nullptr;

  std::mutex byValueMutex;
  ByValueMarshaller byValue;

  pthread_key_t threadKey{};

  std::mutex librariesMutex;
  std::map<std::string, void*> libraries;

  std::atomic<ULONG> serverProcessRefs{0};
  // What a test watches of the calls out (observe.h); null nearly always.
  std::atomic<CallObserver*> callObserver{nullptr};
  // The pipe of the client that started this process for a single-use
  // class; -1 when the bus started it or it started on its own.
  int singleUseFd = -1;
  // The bus's address when the bus started this process for a call
  // ("-Embedding"); empty otherwise.
  std::string busStarter;
  // Whether the process offered class objects to other programs.
  std::atomic<bool> served{false};
};
ProcessState& processState();

}  // namespace com::detail
