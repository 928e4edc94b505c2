// The session bus: the process's connection, its dispatcher thread, the
// server side of the wire (class objects and exported objects) and the
// calls a client makes.
#include "platform/com/direct.h"
#include "platform/com/internal.h"
#include "platform/com/wire.h"
#include "platform/win/folders.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace com::detail {

namespace {

// Carries COM calls between programs over the session bus and direct connections. An incoming bus
// call passes onMessage on the bus library's thread, serve checks its form, and onClassCall or
// onObjectCall posts a task to the object's apartment, which runs the call and answers; answering
// an Invocation frees it. Outgoing calls go through call or callOneWay, which choose the direct
// connection or the bus. Exported objects are kept under exportsMutex_ and counted per client,
// proxies for other programs' objects under proxiesMutex_. When a client leaves the bus,
// dropClient ends what it held.
const char kIntrospection[] = R"xml(<node>
  <interface name="com.brevimark.Lumora.ClassFactory">
    <method name="CreateInstance">
      <arg name="iid" type="s" direction="in"/>
      <arg name="object" type="o" direction="out"/>
    </method>
  </interface>
  <interface name="com.brevimark.Lumora.Dispatch">
    <method name="Invoke">
      <arg name="member" type="s" direction="in"/>
      <arg name="flags" type="u" direction="in"/>
      <arg name="args" type="a(qv)" direction="in"/>
      <arg name="result" type="(qv)" direction="out"/>
      <arg name="byref" type="a(qv)" direction="out"/>
    </method>
    <method name="QueryInterface">
      <arg name="iid" type="s" direction="in"/>
      <arg name="supported" type="b" direction="out"/>
    </method>
    <method name="AddRef"/>
    <method name="Release"/>
    <method name="Advise">
      <arg name="iid" type="s" direction="in"/>
      <arg name="sink" type="o" direction="in"/>
      <arg name="cookie" type="u" direction="out"/>
    </method>
    <method name="Unadvise">
      <arg name="cookie" type="u" direction="in"/>
    </method>
  </interface>
</node>)xml";

// Parsed once and kept for the life of the process, because the pointers that interfaceInfo hands
// out point into it.
GDBusNodeInfo* introspection() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

GDBusInterfaceInfo* interfaceInfo(const char* name) {
  return g_dbus_node_info_lookup_interface(introspection(), name);
}

// The size of `message` on the wire when it may come near the limit, else
// an estimate below it.
gsize messageBytes(GDBusMessage* message) {
  // Serialising a whole message only to measure it is costly, so a body under a quarter of the
  // limit is reported as it is, without the header. A larger one is measured exactly, header
  // included. If that fails, G_MAXSIZE makes the callers refuse the message rather than send one
  // of unknown size.
  GVariant* body = g_dbus_message_get_body(message);
  const gsize estimate = body ? g_variant_get_size(body) : 0;
  if (estimate < kMaxMessageBytes / 4) return estimate;
  gsize size = 0;
  guchar* blob = g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING,
                                        nullptr);
  if (!blob) return G_MAXSIZE;
  g_free(blob);
  return size;
}

}  // namespace

// The bus drops a connection that sends a message over its limit, and GDBus
// then ends the process. dbus-daemon's own default limit is the smallest a
// session bus may have (kMaxMessageBytes), so nothing larger is sent.
std::string tooLarge(const char* what, size_t bytes) {
  // With "The reply is" and 5000 this gives "The reply is too large for the bus (5000 bytes; at
  // most ...)". G_MAXSIZE, the mark of a failed measurement, is written as a word and not as a
  // number.
  return std::string(what) + " too large for the bus (" +
         (bytes == G_MAXSIZE ? std::string("unmeasurable") : std::to_string(bytes) + " bytes") +
         "; at most " + std::to_string(kMaxMessageBytes) + ")";
}

namespace {

// Takes references of its own, because the answer may be sent later and from another thread, when
// GDBus has already let go of the message.
Invocation* newInvocation(GDBusConnection* connection, GDBusMessage* message) {
  auto* invocation = new Invocation;
  invocation->connection = G_DBUS_CONNECTION(g_object_ref(connection));
  invocation->message = G_DBUS_MESSAGE(g_object_ref(message));
  return invocation;
}

void freeInvocation(Invocation* invocation) {
  g_object_unref(invocation->message);
  g_object_unref(invocation->connection);
  delete invocation;
}

// A set `call` marks an invocation that came over a direct connection, where the bus message's
// flags do not decide.
bool wantsReply(Invocation* invocation) {
  if (invocation->call) return directWantsReply(invocation);
  return !(g_dbus_message_get_flags(invocation->message) &
           G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
}

// The callers whose calls this thread is serving and who wait for the
// answer, innermost last.
thread_local std::vector<std::string> tServing;

// Marks a waiting caller as served by this thread for the guard's life.
class Serving {
 public:
  Serving(Invocation* invocation, const std::string& client)
      : counted_(wantsReply(invocation)) {
    if (counted_) tServing.push_back(client);
  }
  ~Serving() {
    if (counted_) tServing.pop_back();
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

 private:
  // Decided once, at construction: when the guard ends, the answer has usually been sent and the
  // invocation freed, so wantsReply could not be asked again. It also keeps push and pop in step.
  bool counted_;
};

// Sends `reply` (a reply to the invocation's message) unless the caller
// asked for none.
void returnReply(Invocation* invocation, GDBusMessage* reply) {
  // Uses up both `reply` and `invocation`, even when nothing is sent, so neither may be touched
  // after this call.
  if (wantsReply(invocation))
    g_dbus_connection_send_message(invocation->connection, reply,
                                   G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
  freeInvocation(invocation);
}

// `parameters`: a tuple, floating or not; null for none.
void returnValue(Invocation* invocation, GVariant* parameters) {
  if (invocation->call) {
    returnDirect(invocation, parameters);
    return;
  }
  if (!parameters) parameters = g_variant_new_tuple(nullptr, 0);
  // Takes over a floating value and adds a count to any other; the unref below gives exactly that
  // back once the message holds its own. A floating tuple is thus used up, while a tuple the
  // caller owns stays the caller's.
  g_variant_ref_sink(parameters);
  GDBusMessage* reply = g_dbus_message_new_method_reply(invocation->message);
  g_dbus_message_set_body(reply, parameters);
  g_variant_unref(parameters);
  returnReply(invocation, reply);
}

// Code and text travel together in errorText's form under kErrorName, which hresultFromBusError
// takes apart on the calling side. Without a description the standard text for hr is sent. Like
// returnValue, this uses up the invocation.
void returnError(Invocation* invocation, HRESULT hr, std::string description) {
  if (description.empty()) description = hresultMessage(hr);
  if (invocation->call) {
    returnDirectError(invocation, kErrorName, errorText(hr, description));
    return;
  }
  returnReply(invocation, g_dbus_message_new_method_error_literal(
                              invocation->message, kErrorName,
                              errorText(hr, description).c_str()));
}

// The failure of a call made on behalf of the wire, with its description.
void returnFailure(Invocation* invocation, HRESULT hr) {
  // Reads the error text left by the failed call, so it must run on the thread where that call
  // failed, before another COM call replaces the text.
  std::string description;
  if (!ComGetErrorInfo(&description)) description = hresultMessage(hr);
  returnError(invocation, hr, description);
}

bool parseId(const char* node, uint64_t* id) {
  if (!node || !*node) return false;
  char* end = nullptr;
  // Cleared first because strtoull sets errno on overflow but does not reset it on success. "12"
  // gives 12; "12x" stops at the x and is refused, as is a number beyond 64 bits.
  errno = 0;
  unsigned long long n = strtoull(node, &end, 10);
  if (errno || !end || *end) return false;
  *id = n;
  return true;
}

bool parseClassNode(const char* node, CLSID* clsid) {
  if (!node) return false;
  // A bus path may not contain a hyphen, so a class node carries its identifier with underscores,
  // which are turned back before parsing.
  std::string text = node;
  for (char& c : text)
    if (c == '_') c = '-';
  auto parsed = guidFromString(text);
  if (!parsed) return false;
  *clsid = *parsed;
  return true;
}

// ---- subtree callbacks
gchar** enumerateClasses(GDBusConnection*, const gchar*, const gchar*, gpointer) {
  ProcessState& ps = processState();
  std::lock_guard<std::mutex> hold(ps.classesMutex);
  // The list ends with a null and passes with its strings to GDBus, which frees it. GDBus wants
  // bare node names, so the prefix cut off below must be the one classObjectPath writes.
  GPtrArray* nodes = g_ptr_array_new();
  for (const ClassEntry& e : ps.classes) {
    if (!(e.context & CLSCTX_LOCAL_SERVER)) continue;
    std::string path = classObjectPath(e.clsid);
    g_ptr_array_add(nodes, g_strdup(path.c_str() + strlen("/classes/")));
  }
  g_ptr_array_add(nodes, nullptr);
  return reinterpret_cast<gchar**>(g_ptr_array_free(nodes, FALSE));
}

gchar** enumerateNothing(GDBusConnection*, const gchar*, const gchar*, gpointer) {
  // Exported objects do not appear in introspection listings. Calls to them are still delivered,
  // because connect registers the subtree with the flag for unenumerated nodes.
  return g_new0(gchar*, 1);
}

GDBusInterfaceInfo** introspectNode(const char* node, const char* iface) {
  // Two zeroed slots: one for the interface and one for the null that ends the list. For the
  // subtree's root, where node is null, the list stays empty. GDBus gives back the reference taken
  // below.
  GDBusInterfaceInfo** infos = g_new0(GDBusInterfaceInfo*, 2);
  if (node) infos[0] = g_dbus_interface_info_ref(interfaceInfo(iface));
  return infos;
}

GDBusInterfaceInfo** introspectClasses(GDBusConnection*, const gchar*, const gchar*,
                                       const gchar* node, gpointer) {
  return introspectNode(node, kClassFactoryInterface);
}

GDBusInterfaceInfo** introspectObjects(GDBusConnection*, const gchar*, const gchar*,
                                       const gchar* node, gpointer) {
  return introspectNode(node, kDispatchInterface);
}

// Handler tables that the dispatch callbacks return by pointer, so they must last as long as the
// registrations. connect fills them before it registers, because a call may need them as soon as a
// registration stands.
struct VTables {
  GDBusInterfaceVTable classes{};
  GDBusInterfaceVTable objects{};
};

VTables& vtables() {
  static VTables tables;
  return tables;
}

const GDBusInterfaceVTable* dispatchClasses(GDBusConnection*, const gchar*, const gchar*,
                                            const gchar* iface, const gchar* node,
                                            gpointer* callData, gpointer bus) {
  // Null tells GDBus that nothing here serves the node, and it answers with an error of its own.
  // What is put in callData reaches the handler as its `data`.
  if (!node || g_strcmp0(iface, kClassFactoryInterface) != 0) return nullptr;
  *callData = bus;
  return &vtables().classes;
}

const GDBusInterfaceVTable* dispatchObjects(GDBusConnection*, const gchar*, const gchar*,
                                            const gchar* iface, const gchar* node,
                                            gpointer* callData, gpointer bus) {
  if (!node || g_strcmp0(iface, kDispatchInterface) != 0) return nullptr;
  *callData = bus;
  return &vtables().objects;
}

gpointer runDispatcher(gpointer data) {
  auto* context = static_cast<GMainContext*>(data);
  // Makes the context this thread's default, so that asynchronous calls begun here, such as the
  // one in checkClient, also report back here. Nothing quits the loop, so the thread lasts as long
  // as the process.
  g_main_context_push_thread_default(context);
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  g_main_loop_run(loop);
  return nullptr;
}

// The in-signature of `method` of `iface` as the introspection data gives
// it; null when the interface has no such method.
const char* inSignature(const char* iface, const char* method) {
  struct Entry {
    std::string iface, method, signature;
  };
  // Never destroyed: the threads that read calls go on until the process
  // is gone, through its exit handlers too.
  static const std::vector<Entry>& table = *[] {
    auto* entries = new std::vector<Entry>;
    for (const char* name : {kClassFactoryInterface, kDispatchInterface}) {
      GDBusInterfaceInfo* info = interfaceInfo(name);
      for (GDBusMethodInfo** m = info->methods; m && *m; ++m) {
        std::string signature;
        // Joined without outer parentheses, the way a message states its signature: Invoke gives
        // "s" + "u" + "a(qv)" = "sua(qv)", and AddRef gives an empty string.
        for (GDBusArgInfo** a = (*m)->in_args; a && *a; ++a) signature += (*a)->signature;
        entries->push_back(Entry{name, (*m)->name, signature});
      }
    }
    return entries;
  }();
  for (const Entry& e : table)
    if (e.method == method && e.iface == iface) return e.signature.c_str();
  return nullptr;
}

// Answers a call that came the long way, through GDBus's registration.
template <void (*handler)(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar*, GVariant*, Invocation*, gpointer)>
void fromRegistration(GDBusConnection* connection, const gchar* sender, const gchar* path,
                      const gchar* iface, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer data) {
  handler(connection, sender, path, iface, method, params,
          newInvocation(connection, g_dbus_method_invocation_get_message(invocation)), data);
  // The handler answers through the message itself, so GDBus's own invocation object is let go
  // unanswered. The method_call callback owns it, and without this unref it would leak.
  g_object_unref(invocation);
}

}  // namespace

// A ticket stands for one count on `identity` that a pending task will give back. Whoever gets
// true from take does the Release; disconnectObject removes the tickets of its object and with
// them the right to touch it. The caller must hold exportsMutex_ and already own the count, as
// none is taken here.
uint64_t Bus::holdLocked(IUnknown* identity) {
  const uint64_t ticket = nextTicket_++;
  held_[ticket] = identity;
  return ticket;
}

bool Bus::holds(uint64_t ticket) {
  std::lock_guard<std::mutex> lock(exportsMutex_);
  return held_.count(ticket) != 0;
}

// Erasing and answering under one lock lets at most one caller get true for a ticket, so its count
// is not given back twice.
bool Bus::take(uint64_t ticket) {
  std::lock_guard<std::mutex> lock(exportsMutex_);
  return held_.erase(ticket) != 0;
}

// In the apartment; when it has closed, on the dispatcher (at once when
// called there), never on the bus library's own thread, whose filter may be
// the caller.
void Bus::runIn(const std::shared_ptr<Apartment>& apartment, Task task) {
  // Passed as a copy, since the task is still needed below if the apartment refuses it.
  if (apartment && apartment->post(task)) return;
  g_main_context_invoke_full(
      dispatchContext_, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Task(std::move(task)),
      [](gpointer data) { delete static_cast<Task*>(data); });
}

void Bus::releaseIn(const std::shared_ptr<Apartment>& apartment, IUnknown* identity,
                    uint64_t ticket) {
  // The ticket is redeemed when the task runs and not when it is posted, so a disconnectObject in
  // between still cancels the release.
  runIn(apartment, [this, identity, ticket] {
    if (take(ticket)) identity->Release();
  });
}

// Takes over `gone`, which must already be out of exports_ and exportIds_. Copies of the posted
// task share one vector of points, so clear() drops them where the task runs, whichever copy is
// destroyed last. The points are posted ahead of the object's own release.
void Bus::releaseExportIn(Export* gone, uint64_t ticket) {
  // The last reference to a connection point may end its object, whose end
  // may wait for calls: never on the bus's own threads, which read them.
  auto points = std::make_shared<std::vector<CComPtr<IConnectionPoint>>>();
  for (auto& [cookie, advice] : gone->advices) points->push_back(advice.point);
  gone->advices.clear();
  std::shared_ptr<Apartment> apartment = gone->apartment;
  IUnknown* identity = gone->identity;
  delete gone;
  if (!points->empty()) runIn(apartment, [points] { points->clear(); });
  releaseIn(apartment, identity, ticket);
}

// ---------------------------------------------------------------- connection
Bus* Bus::existing() {
  // Null until a get has succeeded. It does not connect, so it suits callers with nothing to do in
  // a process that has not used the bus.
  ProcessState& ps = processState();
  std::lock_guard<std::mutex> hold(ps.busMutex);
  return ps.bus;
}

Bus* Bus::get(HRESULT* hr) {
  ProcessState& ps = processState();
  // Held throughout connect, so that two first callers cannot make two connections; connect must
  // therefore not reach code that takes busMutex again. A failure is not remembered: the next call
  // tries anew.
  std::lock_guard<std::mutex> hold(ps.busMutex);
  if (ps.bus) return ps.bus;
  auto* bus = new Bus;
  if (!bus->connect(hr)) {
    delete bus;
    return nullptr;
  }
  ps.bus = bus;
  return bus;
}

bool Bus::connect(HRESULT* hr) {
  keepWireTypes();
  GError* error = nullptr;
  connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!connection_) {
    if (hr) *hr = ComReportError(CO_E_SERVER_EXEC_FAILURE,
                                 std::string("No session bus: ") + error->message);
    g_error_free(error);
    return false;
  }
  unique_ = g_dbus_connection_get_unique_name(connection_);

  VTables& tables = vtables();
  tables.classes.method_call = &fromRegistration<&Bus::onClassCall>;
  tables.objects.method_call = &fromRegistration<&Bus::onObjectCall>;
  static const GDBusSubtreeVTable classTree = {&enumerateClasses, &introspectClasses,
                                               &dispatchClasses, {}};
  static const GDBusSubtreeVTable objectTree = {&enumerateNothing, &introspectObjects,
                                                &dispatchObjects, {}};

  // Registrations deliver to the thread-default context of the registering
  // thread: the dispatcher's, before its thread takes it over.
  dispatchContext_ = g_main_context_new();
  g_main_context_push_thread_default(dispatchContext_);
  const GDBusSubtreeFlags flags = G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES;
  guint classes = g_dbus_connection_register_subtree(connection_, "/classes", &classTree, flags,
                                                     this, nullptr, &error);
  guint objects = 0;
  if (classes)
    objects = g_dbus_connection_register_subtree(connection_, "/objects", &objectTree, flags,
                                                 this, nullptr, &error);
  if (objects)
    g_dbus_connection_signal_subscribe(connection_, "org.freedesktop.DBus",
                                       "org.freedesktop.DBus", "NameOwnerChanged",
                                       "/org/freedesktop/DBus", nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, &Bus::onNameOwnerChanged, this,
                                       nullptr);
  // The push had also made this thread the owner of the context. It must let go before the
  // dispatcher thread can run its loop on it.
  g_main_context_pop_thread_default(dispatchContext_);
  // Covers both registrations: if the first fails, the second is not tried, so objects stays 0 and
  // error still holds the first failure.
  if (!objects) {
    if (hr) *hr = ComReportError(E_FAIL, std::string("Cannot serve COM objects on the bus: ") +
                                             error->message);
    g_error_free(error);
    return false;
  }
  std::string why;
  // Must come before the filter below is added, because onMessage answers requests for the address
  // from direct_.
  direct_ = startDirectServer(this, &why);
  if (!direct_) {
    if (hr) *hr = ComReportError(E_FAIL, "Cannot take calls from other programs: " + why);
    return false;
  }
  // A process that ends by exit() leaves no socket behind; one that is
  // killed leaves a file that the next process of its id replaces.
  static Bus* ending = this;
  atexit([] { stopDirectServer(ending->direct_); });
  g_thread_unref(g_thread_new("com-dispatch", &runDispatcher, dispatchContext_));
  // Calls of the wire go from the bus library's thread straight to their
  // apartment: a hop through the dispatcher's context cost a thread wake-up
  // and two idle sources per call. The registrations above stay for
  // introspection and for the errors of calls that are not of the wire's form.
  g_dbus_connection_add_filter(connection_, &Bus::onMessage, this, nullptr);
  return true;
}

void Bus::flush() { g_dbus_connection_flush_sync(connection_, nullptr, nullptr); }

// ---------------------------------------------------------------- calls
namespace {

// Lives on the stack of the waiting thread. onReply runs on that same thread, from the context it
// iterates, so no lock is needed; the waiter must not return before done is set.
struct ReplyWait {
  GDBusMessage* reply = nullptr;
  GError* error = nullptr;
  bool done = false;
};

void onReply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* wait = static_cast<ReplyWait*>(data);
  wait->reply = g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source),
                                                                 result, &wait->error);
  wait->done = true;
}

// The context through which the replies of a thread outside any STA come:
// nothing else is attached to it, so the thread serves nothing while it
// waits. Kept for the thread's life (a new one per call cost a descriptor
// made and closed each time).
GMainContext* replyContext() {
  struct Owned {
    GMainContext* context = g_main_context_new();
    ~Owned() { g_main_context_unref(context); }
  };
  thread_local Owned owned;
  return owned.context;
}

}  // namespace

// Gives the HRESULT the other side sent, if the error carries one, and otherwise the nearest code.
// `activation` picks between two readings: ServiceUnknown becomes CO_E_SERVER_EXEC_FAILURE for a
// class factory call and RPC_E_DISCONNECTED for a call on an object. `description` must not be
// null; `busError` may be, and gets an empty string if the error has no bus name.
HRESULT hresultFromBusError(const GError* error, bool activation, std::string* description,
                            std::string* busError) {
  std::string name;
  if (gchar* remote = g_dbus_error_get_remote_error(error)) {
    name = remote;
    g_free(remote);
  }
  if (busError) *busError = name;
  std::string message = error->message ? error->message : "";
  if (g_dbus_error_is_remote_error(error)) {
    // GDBus puts the error's name in front of the message, while parseErrorText needs the text
    // alone. The prefix is stripped on a copy because the caller's error is const.
    GError* copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    message = copy->message;
    g_error_free(copy);
  }
  // An error under our own name whose text cannot be parsed falls through to the general mapping
  // below.
  if (name == kErrorName) {
    HRESULT hr = E_FAIL;
    std::string text;
    if (parseErrorText(message, &hr, &text)) {
      *description = text;
      return hr;
    }
  }
  *description = message;
  // rfind limited to position 0 is a test for a prefix; the bus has several errors of this family
  // for a program that could not be started.
  if (name.rfind("org.freedesktop.DBus.Error.Spawn.", 0) == 0) return CO_E_SERVER_EXEC_FAILURE;
  if (name == "org.freedesktop.DBus.Error.InvalidArgs") return E_INVALIDARG;
  if (name == "org.freedesktop.DBus.Error.AccessDenied") return E_ACCESSDENIED;
  if (name == "org.freedesktop.DBus.Error.NoMemory") return E_OUTOFMEMORY;
  if (name == "org.freedesktop.DBus.Error.NoReply") return RPC_S_CALL_FAILED;
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
      name == "org.freedesktop.DBus.Error.UnknownObject" ||
      name == "org.freedesktop.DBus.Error.UnknownMethod" ||
      name == "org.freedesktop.DBus.Error.UnknownInterface")
    return activation ? CO_E_SERVER_EXEC_FAILURE : RPC_E_DISCONNECTED;
  if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CLOSED) return RPC_E_DISCONNECTED;
  return activation ? CO_E_SERVER_EXEC_FAILURE : RPC_S_CALL_FAILED;
}

// The wire's calls to another program's connection go over a direct
// connection; the bus keeps names, activation and its own methods.
bool Bus::direct(const std::string& destination, const char* iface) const {
  // A unique name, which begins with a colon, stands for one living connection, while a well-known
  // name may still need the bus to start its program. Calls to our own connection stay on the bus
  // too.
  return destination[0] == ':' && destination != unique_ &&
         (strcmp(iface, kDispatchInterface) == 0 || strcmp(iface, kClassFactoryInterface) == 0);
}

bool Bus::directUnwatched(const std::string& destination, const char* iface) const {
  // An installed observer rules the shortcut out, because callDirect does not report to it; call
  // and callOneWay do.
  return !processState().callObserver.load(std::memory_order_acquire) &&
         direct(destination, iface);
}

// Within the bus's own bound, so that a call is refused alike either way.
HRESULT Bus::callDirect(const std::string& destination, const std::string& path,
                        const char* iface, const char* method, GVariant* params,
                        GVariant** reply, bool oneWay) {
  // Takes over a floating `params`, so that it is freed on the refused path as well. A refusal
  // does not write `reply`; exchange has set it to null beforehand.
  if (params) g_variant_ref_sink(params);
  if (const gsize bytes = params ? g_variant_get_size(params) : 0; bytes > kMaxMessageBytes) {
    g_variant_unref(params);
    ComSetErrorInfo(tooLarge("The call's arguments are", bytes));
    return E_OUTOFMEMORY;
  }
  HRESULT hr = directCall(*this, destination, path, iface, method, params, reply, oneWay);
  if (params) g_variant_unref(params);
  return hr;
}

HRESULT Bus::call(const std::string& destination, const std::string& path, const char* iface,
                  const char* method, GVariant* params, GVariant** reply,
                  std::string* replySender, std::string* busError, bool autoStart) {
  CallObserver* observer = processState().callObserver.load(std::memory_order_acquire);
  if (!observer)
    return exchange(destination, path, iface, method, params, reply, replySender, busError,
                    autoStart);
  // Held, so that the observer still reads the arguments with the answer.
  GVariant* held = params ? g_variant_ref_sink(params) : nullptr;
  const ObservedCall call{destination, path, iface, method, held};
  observer->sending(call);
  // Asked for even if the caller wants no reply, since the observer is to see it; afterwards it
  // goes to the caller or is freed here. It starts as null and exchange resets it, so a refused
  // call gives the caller null.
  GVariant* answer = nullptr;
  std::string sender;
  HRESULT hr = exchange(destination, path, iface, method, held, &answer, &sender, busError,
                        autoStart);
  if (SUCCEEDED(hr)) {
    observer->answered(call, sender, answer);
    if (replySender) *replySender = sender;
  }
  if (held) g_variant_unref(held);
  if (reply)
    *reply = answer;
  else if (answer)
    g_variant_unref(answer);
  return hr;
}

// Sends one call and waits for its answer. A floating `params` is used up whether or not the call
// is sent. `*reply` is set to null first, so a call refused for its size leaves null there; a
// tuple that does come back must be unreferenced by the caller.
HRESULT Bus::exchange(const std::string& destination, const std::string& path,
                      const char* iface, const char* method, GVariant* params, GVariant** reply,
                      std::string* replySender, std::string* busError, bool autoStart) {
  if (reply) *reply = nullptr;
  if (direct(destination, iface)) {
    if (replySender) *replySender = destination;
    if (busError) busError->clear();
    return callDirect(destination, path, iface, method, params, reply, false);
  }
  GDBusMessage* message = g_dbus_message_new_method_call(destination.c_str(), path.c_str(),
                                                         iface, method);
  if (params) g_dbus_message_set_body(message, params);
  if (!autoStart) g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);
  if (const gsize bytes = messageBytes(message); bytes > kMaxMessageBytes) {
    g_object_unref(message);
    ComSetErrorInfo(tooLarge("The call's arguments are", bytes));
    return E_OUTOFMEMORY;
  }

  ReplyWait wait;
  std::shared_ptr<Apartment> sta = threadState().apartment;
  if (sta && sta->isCurrent()) {
    // The reply comes through the apartment's COM context, which the wait
    // iterates alone: calls into this apartment are served meanwhile.
    g_main_context_push_thread_default(sta->comContext());
    // GDBus delivers the result to the context that is the thread's default when the call starts,
    // hence the push and pop just around the send. G_MAXINT switches off its time limit, so the
    // wait ends with an answer, an error or the closing of the connection.
    g_dbus_connection_send_message_with_reply(connection_, message,
                                              G_DBUS_SEND_MESSAGE_FLAGS_NONE, G_MAXINT,
                                              nullptr, nullptr, &onReply, &wait);
    g_main_context_pop_thread_default(sta->comContext());
    sta->waitUntil([&] { return wait.done; });
  } else {
    GMainContext* context = replyContext();
    g_main_context_push_thread_default(context);
    g_dbus_connection_send_message_with_reply(connection_, message,
                                              G_DBUS_SEND_MESSAGE_FLAGS_NONE, G_MAXINT,
                                              nullptr, nullptr, &onReply, &wait);
    g_main_context_pop_thread_default(context);
    while (!wait.done) g_main_context_iteration(context, TRUE);
  }
  g_object_unref(message);

  HRESULT hr = S_OK;
  // An error sent by the other side arrives as an ordinary reply message, whereas a failure of the
  // connection is already in wait.error. Both are brought to one GError here.
  if (wait.reply && !wait.error) g_dbus_message_to_gerror(wait.reply, &wait.error);
  if (wait.error) {
    std::string description;
    hr = hresultFromBusError(wait.error, g_strcmp0(iface, kClassFactoryInterface) == 0,
                             &description, busError);
    ComSetErrorInfo(description);
    g_error_free(wait.error);
  } else {
    if (reply) {
      // A reply without a body becomes an empty tuple, so after success the caller need not check
      // for null. The tuple gets a count of its own, since the message goes away below.
      GVariant* body = g_dbus_message_get_body(wait.reply);
      *reply = body ? g_variant_ref(body) : g_variant_new("()");
      if (g_variant_is_floating(*reply)) g_variant_ref_sink(*reply);
    }
    if (replySender) {
      // With a well-known destination this is how the caller learns the unique name of the
      // connection that answered, which is the form direct needs.
      const char* sender = g_dbus_message_get_sender(wait.reply);
      *replySender = sender ? sender : destination;
    }
  }
  if (wait.reply) g_object_unref(wait.reply);
  return hr;
}

HRESULT Bus::callOneWay(const std::string& destination, const std::string& path,
                        const char* iface, const char* method, GVariant* params) {
  if (CallObserver* observer = processState().callObserver.load(std::memory_order_acquire))
    observer->sending({destination, path, iface, method, params});
  if (direct(destination, iface))
    return callDirect(destination, path, iface, method, params, nullptr, true);
  // On the bus, S_OK means only that GDBus has taken the message; a later failure is not reported.
  // The flag against auto-start keeps such a call from starting a program that has already ended.
  GDBusMessage* message = g_dbus_message_new_method_call(destination.c_str(), path.c_str(),
                                                         iface, method);
  if (params) g_dbus_message_set_body(message, params);
  g_dbus_message_set_flags(message, GDBusMessageFlags(G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED |
                                                      G_DBUS_MESSAGE_FLAGS_NO_AUTO_START));
  HRESULT hr = S_OK;
  if (const gsize bytes = messageBytes(message); bytes > kMaxMessageBytes) {
    ComSetErrorInfo(tooLarge("The call's arguments are", bytes));
    hr = E_OUTOFMEMORY;
  } else {
    g_dbus_connection_send_message(connection_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                   nullptr);
  }
  g_object_unref(message);
  return hr;
}

// ---------------------------------------------------------------- bus name
void Bus::announce(bool wantName) {
  // Tells other programs how to reach this one, in one of two ways: a process that was given a
  // descriptor writes its unique name there, any other asks the bus for the name of its program if
  // `wantName` is set.
  ProcessState& ps = processState();
  int fd = -1;
  {
    std::lock_guard<std::mutex> hold(ps.busMutex);
    // Read and reset under one lock, so that a single caller writes to the descriptor and closes
    // it.
    fd = ps.singleUseFd;
    ps.singleUseFd = -1;
  }
  if (fd >= 0) {
    // Started by a client for a single-use class: it waits for our name.
    std::string line = unique_ + "\n";
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = write(fd, p, left);
      // A write may take only part of the line or be interrupted by a signal, hence the loop. On
      // another error the rest is given up, and the close below ends the reader's wait.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= size_t(n);
    }
    close(fd);
    // A process started this way is found by its unique name, so later calls return early without
    // asking for the program's name.
    announced_ = true;
    return;
  }
  if (announced_ || !wantName || nameOwned_) return;
  std::string name = busNameForProgram(folders::executable());
  GVariant* reply = nullptr;
  // DBUS_NAME_FLAG_DO_NOT_QUEUE: a second instance serves only its own objects.
  HRESULT hr = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "RequestName", g_variant_new("(su)", name.c_str(), 4u), &reply);
  // Not getting the name is no error for the caller: the text is cleared, and as nameOwned_ stays
  // false, a later announce asks again.
  if (SUCCEEDED(hr) && reply) {
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    nameOwned_ = result == 1 || result == 4;  // primary owner, or already owner
  } else {
    ComClearErrorInfo();
  }
  if (reply) g_variant_unref(reply);
}

void Bus::releaseName() {
  // The exchange lets one caller through even if two threads come here at once, so the name is
  // given back once.
  if (!nameOwned_.exchange(false)) return;
  std::string name = busNameForProgram(folders::executable());
  // Not waited for: the bus handles a connection's messages in order, and a
  // thread of an apartment waiting here serves calls meanwhile, so a program
  // ending while a client calls it could wait on that client for good.
  if (FAILED(callOneWay("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "ReleaseName", g_variant_new("(s)", name.c_str()))))
    ComClearErrorInfo();
}

// ---------------------------------------------------------------- exports
uint64_t Bus::exportObject(IUnknown* identity, const std::string& client) {
  // `identity` must be the object's IUnknown, because exports are found by that pointer. An object
  // sent twice to client A keeps its id and has clients[A] == 2, so A must release it twice. The
  // object itself has one count taken for all its clients together.
  std::shared_ptr<Apartment> apartment = apartmentForObject(identity);
  uint64_t id = 0;
  bool newClient = false;
  {
    std::lock_guard<std::mutex> hold(exportsMutex_);
    auto it = exportIds_.find(identity);
    if (it != exportIds_.end()) {
      id = it->second;
      ++exports_[id]->clients[client];
    } else {
      auto* e = new Export;
      // Ids only count up, so a late call on a released object finds nothing instead of another
      // object. Both tables change together under the lock: disconnectObject takes an id from
      // exportIds_ and uses its entry in exports_ without a further check.
      e->id = id = nextObject_++;
      e->identity = identity;
      identity->AddRef();
      e->apartment = apartment;
      e->clients[client] = 1;
      exports_[id] = e;
      exportIds_[identity] = id;
    }
    // insert reports true for the first object this client gets, and again after dropClient forgot
    // it. The bus is thus asked once per client and not once per object.
    newClient = knownClients_.insert(client).second;
  }
  if (newClient) checkClient(client);
  return id;
}

void Bus::checkClient(const std::string& client) {
  // A client that left before we counted it would keep the object forever:
  // ask whether it is still there (its NameOwnerChanged may be past).
  struct Check {
    Bus* bus;
    std::string client;
  };
  // Passes as a bare pointer through both GLib calls and is freed by the unique_ptr when the
  // answer comes. The question is put on the dispatcher thread, whose default context then also
  // receives the answer.
  auto* check = new Check{this, client};
  g_main_context_invoke(
      dispatchContext_,
      [](gpointer data) -> gboolean {
        auto* check = static_cast<Check*>(data);
        g_dbus_connection_call(
            check->bus->connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", check->client.c_str()),
            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
              std::unique_ptr<Check> check(static_cast<Check*>(data));
              GVariant* reply =
                  g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
              // Starts as TRUE, so a question that fails leaves the client counted; only a clear
              // no from the bus drops it.
              gboolean present = TRUE;
              if (reply) {
                g_variant_get(reply, "(b)", &present);
                g_variant_unref(reply);
              }
              if (!present) check->bus->dropClient(check->client);
            },
            check);
        return G_SOURCE_REMOVE;
      },
      check);
}

// Serves a client that got the object's path from a third party, the case in which proxyFor sends
// an AddRef. Only the client's number changes; the export already holds the one count on the
// object.
void Bus::addRefFromClient(uint64_t id, const std::string& client, HRESULT* hr) {
  bool newClient = false;
  {
    std::lock_guard<std::mutex> hold(exportsMutex_);
    auto it = exports_.find(id);
    if (it == exports_.end()) {
      *hr = RPC_E_DISCONNECTED;
      return;
    }
    ++it->second->clients[client];
    newClient = knownClients_.insert(client).second;
    *hr = S_OK;
  }
  if (newClient) checkClient(client);
}

void Bus::releaseFromClient(uint64_t id, const std::string& client) {
  Export* gone = nullptr;
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> hold(exportsMutex_);
    auto it = exports_.find(id);
    if (it == exports_.end()) return;
    Export* e = it->second;
    // A Release from a client without a count is ignored. With clients {A: 2} the first Release
    // leaves 1 and returns, the second takes A out; the export itself goes only when no client is
    // left.
    auto c = e->clients.find(client);
    if (c == e->clients.end()) return;
    if (--c->second > 0) return;
    e->clients.erase(c);
    if (!e->clients.empty()) return;
    exports_.erase(it);
    exportIds_.erase(e->identity);
    gone = e;
    // Held before the lock goes: an owner that disconnects its object (and
    // deletes it) from now on finds the ticket to take back.
    ticket = holdLocked(e->identity);
  }
  releaseExportIn(gone, ticket);
}

// Returns the object with a count that the caller must release, or null once the export has gone.
IUnknown* Bus::exportedObject(uint64_t id) {
  std::lock_guard<std::mutex> hold(exportsMutex_);
  auto it = exports_.find(id);
  if (it == exports_.end()) return nullptr;
  it->second->identity->AddRef();
  return it->second->identity;
}

void Bus::dropClient(const std::string& client) {
  // Collected under the lock and acted on after it, since Unadvise and Release run code of the
  // objects, which may come back to these tables.
  std::vector<std::pair<Export*, uint64_t>> gone;
  std::vector<std::pair<std::shared_ptr<Apartment>, Export::Advice>> advices;
  {
    std::lock_guard<std::mutex> hold(exportsMutex_);
    knownClients_.erase(client);
    for (auto it = exports_.begin(); it != exports_.end();) {
      Export* e = it->second;
      for (auto a = e->advices.begin(); a != e->advices.end();) {
        if (a->second.client == client) {
          advices.emplace_back(e->apartment, a->second);
          a = e->advices.erase(a);
        } else {
          ++a;
        }
      }
      // erase tells whether this client had a count here at all. Exports it did not hold are
      // passed over, and one shared with others loses this client but stays.
      if (e->clients.erase(client) && e->clients.empty()) {
        exportIds_.erase(e->identity);
        gone.emplace_back(e, holdLocked(e->identity));
        it = exports_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // A client that left cannot unadvise: its connections end here, in the
  // object's apartment, where the point's last reference also goes.
  for (auto& [apartment, advice] : advices) {
    CComPtr<IConnectionPoint> point = advice.point;
    advice.point.Release();
    DWORD cookie = advice.cookie;
    runIn(apartment, [point, cookie] { point->Unadvise(cookie); });
  }
  for (auto& [e, ticket] : gone) releaseExportIn(e, ticket);
}

// Unadvise and Release run directly on the calling thread, so this belongs in the object's
// apartment. With its tickets removed, calls still queued answer RPC_E_DISCONNECTED and pending
// releases do nothing, so the counts behind those tickets are not given back.
void Bus::disconnectObject(IUnknown* identity) {
  Export* gone = nullptr;
  {
    std::lock_guard<std::mutex> lock(exportsMutex_);
    for (auto it = held_.begin(); it != held_.end();)
      it = it->second == identity ? held_.erase(it) : std::next(it);
    auto id = exportIds_.find(identity);
    if (id != exportIds_.end()) {
      auto it = exports_.find(id->second);
      gone = it->second;
      exports_.erase(it);
      exportIds_.erase(id);
    }
  }
  if (!gone) return;
  for (auto& [cookie, advice] : gone->advices) advice.point->Unadvise(advice.cookie);
  identity->Release();
  delete gone;
}

// Ends the exports of one apartment directly on the calling thread, after the lock has been let
// go. Unlike disconnectObject it leaves the tickets in held_, so tasks already under way still
// give back their counts.
void Bus::disconnectApartment(Apartment* apartment) {
  directApartmentClosing(direct_, apartment);
  std::vector<Export*> gone;
  {
    std::lock_guard<std::mutex> hold(exportsMutex_);
    for (auto it = exports_.begin(); it != exports_.end();) {
      if (it->second->apartment.get() == apartment) {
        exportIds_.erase(it->second->identity);
        gone.push_back(it->second);
        it = exports_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Export* e : gone) {
    for (auto& [cookie, advice] : e->advices) advice.point->Unadvise(advice.cookie);
    e->identity->Release();
    delete e;
  }
}

// ---------------------------------------------------------------- proxies
HRESULT Bus::proxyFor(const std::string& owner, const std::string& path, bool transferred,
                      RemoteObject** out) {
  *out = nullptr;
  // `transferred` means that the owner has already counted one reference for us. A proxy stands
  // for one reference at its owner, however many users it has here, so a surplus one is sent back
  // and a missing one is asked for.
  RemoteObject* proxy = nullptr;
  bool created = false;
  {
    std::lock_guard<std::mutex> hold(proxiesMutex_);
    auto it = proxies_.find({owner, path});
    if (it != proxies_.end()) {
      // Only a live proxy can be shared: one whose count reached 0 is going.
      LONG n = it->second->refs.load();
      while (n > 0 && !it->second->refs.compare_exchange_weak(n, n + 1)) {
      }
      if (n > 0) proxy = it->second;
    }
    if (!proxy) {
      proxy = new RemoteObject(*this, owner, path);
      proxy->refs = 1;
      // May overwrite the entry of a proxy whose count has reached 0. That is why forgetProxy
      // compares the pointer before it erases; otherwise the old proxy would take the new one's
      // entry with it.
      proxies_[{owner, path}] = proxy;
      created = true;
    }
  }
  if (!created) {
    // We hold the owner's reference already: give the new one back.
    if (transferred && !proxy->dead())
      callOneWay(owner, path, kDispatchInterface, "Release", nullptr);
  } else if (transferred) {
    proxy->wireRefs = 1;
  } else {
    // A third party's object: take our own reference from its owner.
    HRESULT hr = call(owner, path, kDispatchInterface, "AddRef", nullptr, nullptr, nullptr,
                      nullptr, false);
    // The proxy is marked dead before its Release because the owner has counted nothing for us
    // that could be given back.
    if (FAILED(hr)) {
      proxy->markDead();
      proxy->Release();
      return hr;
    }
    proxy->wireRefs = 1;
  }
  *out = proxy;
  return S_OK;
}

void Bus::forgetProxy(RemoteObject* proxy) {
  std::lock_guard<std::mutex> hold(proxiesMutex_);
  auto it = proxies_.find({proxy->owner(), proxy->path()});
  if (it != proxies_.end() && it->second == proxy) proxies_.erase(it);
}

// The proxies are marked but stay in the table, as their users still hold them; forgetProxy takes
// them out one by one. Kept answers about the owner's objects go at once.
void Bus::ownerVanished(const std::string& owner) {
  std::lock_guard<std::mutex> hold(proxiesMutex_);
  for (auto& [key, proxy] : proxies_)
    if (key.first == owner) proxy->markDead();
  for (auto it = answers_.begin(); it != answers_.end();)
    it = it->first.first == owner ? answers_.erase(it) : std::next(it);
}

// An object's interfaces stay what they are while it lives, and neither a
// unique bus name nor an object's path is ever used again: an answer holds
// for as long as it is kept. An object passed in call after call (a call
// back, a sink) gets a new proxy each time its last one went; it is asked
// once, not once per call.
bool Bus::answeredInterface(const std::string& owner, const std::string& path, REFIID iid,
                            bool* supported) {
  std::lock_guard<std::mutex> hold(proxiesMutex_);
  auto it = answers_.find({owner, path});
  // False means that nothing is known yet and the owner has to be asked. A known refusal is
  // returned as true with *supported set to false.
  if (it == answers_.end()) return false;
  for (const auto& [known, answer] : it->second)
    if (known == iid) {
      *supported = answer;
      return true;
    }
  return false;
}

void Bus::noteInterface(const std::string& owner, const std::string& path, REFIID iid,
                        bool supported) {
  // Bounds the memory used: with 256 objects on the list, noting another drops the one noted
  // first, whose owner is then asked again if the question returns. For one object and interface
  // the first answer stays.
  constexpr size_t kObjectsKept = 256;
  std::lock_guard<std::mutex> hold(proxiesMutex_);
  auto [it, added] = answers_.try_emplace({owner, path});
  if (added) {
    if (answeredOrder_.size() >= kObjectsKept) {
      answers_.erase(answeredOrder_.front());
      answeredOrder_.pop_front();
    }
    answeredOrder_.push_back(it->first);
  }
  for (const auto& [known, answer] : it->second)
    if (known == iid) return;
  it->second.emplace_back(iid, supported);
}

void Bus::linger(std::vector<CComPtr<IUnknown>> references) {
  if (references.empty()) return;
  // Held until the receiver of a message nobody waits on has taken its own.
  auto* held = new std::vector<CComPtr<IUnknown>>(std::move(references));
  // A time limit stands in for an acknowledgement. The timer runs on the dispatcher thread, so the
  // references are given up there and the calling apartment need not stay open for them; an empty
  // list starts no timer.
  GSource* timer = g_timeout_source_new_seconds(30);
  g_source_set_callback(
      timer,
      [](gpointer p) -> gboolean {
        delete static_cast<std::vector<CComPtr<IUnknown>>*>(p);
        return G_SOURCE_REMOVE;
      },
      held, nullptr);
  g_source_attach(timer, dispatchContext_);
  g_source_unref(timer);
}

void Bus::onNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant* params, gpointer data) {
  auto* bus = static_cast<Bus*>(data);
  const char* name = nullptr;
  const char* oldOwner = nullptr;
  const char* newOwner = nullptr;
  g_variant_get(params, "(&s&s&s)", &name, &oldOwner, &newOwner);
  // Lets through only a unique name that has lost its owner, which is how a connection's end
  // appears. The same program may be a client of our exports and the owner of our proxies, hence
  // both calls below.
  if (name[0] != ':' || newOwner[0] != 0) return;
  bus->dropClient(name);
  bus->ownerVanished(name);
}

// ---------------------------------------------------------------- serving
GDBusMessage* Bus::onMessage(GDBusConnection* connection, GDBusMessage* message,
                             gboolean incoming, gpointer data) {
  // Runs on GDBus's own thread, so it must not wait for an object's answer. Returning the message
  // hands it on to GDBus's normal handling; returning null means that it has been dealt with, and
  // the reference passed in must then be dropped here.
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  auto* bus = static_cast<Bus*>(data);
  const char* iface = g_dbus_message_get_interface(message);
  const char* path = g_dbus_message_get_path(message);
  const char* method = g_dbus_message_get_member(message);
  if (!iface || !path || !method) return message;
  const char* signature = g_dbus_message_get_signature(message);
  // Tells another program where to connect for direct calls. No object is involved, so the answer
  // is given on the spot instead of in an apartment.
  if (strcmp(iface, kDirectInterface) == 0 && strcmp(method, "Address") == 0 &&
      strcmp(path, "/") == 0 && (!signature || !*signature)) {
    Invocation* invocation = newInvocation(connection, message);
    returnValue(invocation, g_variant_new("(s)", directAddress(bus->direct_).c_str()));
    g_object_unref(message);
    return nullptr;
  }
  GVariant* body = g_dbus_message_get_body(message);
  GVariant* params =
      body ? g_variant_ref(body) : g_variant_ref_sink(g_variant_new_tuple(nullptr, 0));
  const char* sender = g_dbus_message_get_sender(message);
  Invocation* invocation = newInvocation(connection, message);
  const bool served = bus->serve(sender ? sender : "", path, iface, method,
                                 signature ? signature : "", params, invocation);
  g_variant_unref(params);
  if (!served) {
    // Anything else GDBus answers as it always did (unknown method, wrong arguments).
    freeInvocation(invocation);
    return message;
  }
  g_object_unref(message);
  return nullptr;
}

// False leaves the invocation unanswered and in the caller's hands; true means that a handler has
// taken it over. The signature is compared here because the handlers unpack `params` with fixed
// formats and do not check the types again.
bool Bus::serve(const std::string& client, const char* path, const char* iface,
                const char* method, const char* signature, GVariant* params,
                Invocation* invocation) {
  const bool objects = strcmp(iface, kDispatchInterface) == 0;
  if (!objects && strcmp(iface, kClassFactoryInterface) != 0) return false;
  const char* prefix = objects ? "/objects/" : "/classes/";
  // "/objects/12" passes, while "/objects/" with nothing after it does not.
  if (strncmp(path, prefix, strlen(prefix)) != 0 || !path[strlen(prefix)]) return false;
  const char* expected = inSignature(iface, method);
  if (!expected || strcmp(signature, expected) != 0) return false;
  if (objects)
    onObjectCall(nullptr, client.c_str(), path, iface, method, params, invocation, this);
  else
    onClassCall(nullptr, client.c_str(), path, iface, method, params, invocation, this);
  return true;
}

void Bus::onClassCall(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                      const gchar* method, GVariant* params, Invocation* invocation,
                      gpointer data) {
  auto* bus = static_cast<Bus*>(data);
  CLSID clsid{};
  const char* node = strrchr(path, '/');
  if (!node || !parseClassNode(node + 1, &clsid) || g_strcmp0(method, "CreateInstance") != 0) {
    returnError(invocation, CLASS_E_CLASSNOTAVAILABLE, "");
    return;
  }
  CComPtr<IUnknown> classObject;
  std::shared_ptr<Apartment> apartment;
  {
    ProcessState& ps = processState();
    // Choosing the entry and marking it used happen under one lock, so two clients asking at once
    // cannot both get a single-use object. classObject and apartment are counted copies, so a
    // revocation after the lock does not take them away.
    std::lock_guard<std::mutex> hold(ps.classesMutex);
    for (ClassEntry& e : ps.classes) {
      if (e.clsid != clsid || !(e.context & CLSCTX_LOCAL_SERVER)) continue;
      if (e.suspended || e.used) continue;
      classObject = e.object;
      apartment = e.apartment;
      // A single-use class object serves this one creation.
      if ((e.flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == 0) e.used = true;
      break;
    }
  }
  if (!classObject) {
    // Revoked or suspended: the server is on its way out; the client tries again.
    returnError(invocation, CO_E_SERVER_STOPPING, "");
    return;
  }
  const char* iidText = nullptr;
  // The text points into `params`, which may be gone when the task runs, so the task is given the
  // parsed identifier instead.
  g_variant_get(params, "(&s)", &iidText);
  auto iid = guidFromString(iidText);
  if (!iid) {
    returnError(invocation, E_INVALIDARG, "Not an interface identifier: " + std::string(iidText));
    return;
  }
  std::string client = sender ? sender : "";
  auto task = [bus, classObject, invocation, iid = *iid, client] {
    ComClearErrorInfo();
    const Serving serving(invocation, client);
    HRESULT hr = S_OK;
    IUnknown* object = nullptr;
    try {
      CComPtr<IClassFactory> factory;
      hr = classObject->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory.p));
      if (SUCCEEDED(hr)) hr = factory->CreateInstance(nullptr, iid, reinterpret_cast<void**>(&object));
      // A success without an object would leave nothing to export, so it is answered as a failure.
      if (SUCCEEDED(hr) && !object) hr = E_NOINTERFACE;
    } catch (...) {
      hr = ComResultOfCurrentException();
    }
    if (FAILED(hr)) {
      returnFailure(invocation, hr);
      return;
    }
    CComPtr<IUnknown> identity;
    // Exports are found by the IUnknown pointer, whichever interface the factory returned.
    // `identity` keeps the object alive between the Release below and the count that exportObject
    // takes.
    object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity.p));
    object->Release();
    // Counts one reference for the client, for which the path in the reply stands.
    uint64_t id = bus->exportObject(identity, client);
    std::string objectPath = "/objects/" + std::to_string(id);
    returnValue(invocation, g_variant_new("(o)", objectPath.c_str()));
  };
  // Written before the post: the task may run at once on another thread, and its answer frees the
  // invocation.
  if (invocation->postedTo) *invocation->postedTo = apartment;
  if (!apartment->post(task)) returnError(invocation, CO_E_SERVER_STOPPING, "");
}

// Serves the calls on one exported object. AddRef and Release work on the tables and are answered
// on the arriving thread; the rest becomes a task for the object's apartment. That task keeps the
// object by a count of its own, covered by a ticket, and the arguments by a reference, until it
// ends or cannot be posted.
void Bus::onObjectCall(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                       const gchar* method, GVariant* params, Invocation* invocation,
                       gpointer data) {
  auto* bus = static_cast<Bus*>(data);
  const std::string client = sender ? sender : "";
  uint64_t id = 0;
  const char* node = strrchr(path, '/');
  if (!node || !parseId(node + 1, &id)) {
    returnError(invocation, RPC_E_DISCONNECTED, "");
    return;
  }
  // Reference counts need no apartment.
  if (g_strcmp0(method, "AddRef") == 0) {
    HRESULT hr = S_OK;
    bus->addRefFromClient(id, client, &hr);
    if (FAILED(hr)) {
      returnError(invocation, hr, "");
    } else {
      returnValue(invocation, nullptr);
    }
    return;
  }
  if (g_strcmp0(method, "Release") == 0) {
    bus->releaseFromClient(id, client);
    returnValue(invocation, nullptr);
    return;
  }

  IUnknown* object = nullptr;
  std::shared_ptr<Apartment> apartment;
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> hold(bus->exportsMutex_);
    auto it = bus->exports_.find(id);
    if (it != bus->exports_.end()) {
      object = it->second->identity;
      // Count and ticket are taken under the same lock that found the export. If the lock were let
      // go in between, a last Release or a disconnect could end the object first.
      object->AddRef();
      apartment = it->second->apartment;
      ticket = bus->holdLocked(object);
    }
  }
  if (!object) {
    returnError(invocation, RPC_E_DISCONNECTED, "");
    return;
  }
  std::string name = method;
  // Null for an Invoke that came over a direct connection: read from its
  // message where it runs.
  GVariant* args = params ? g_variant_ref(params) : nullptr;
  auto task = [bus, object, ticket, invocation, name, args, client, id] {
    ComClearErrorInfo();
    const Serving serving(invocation, client);
    // Its destructor gives back the ticket's count and the arguments on each way out of the task,
    // by return or by exception.
    struct Hold {
      Bus* bus;
      IUnknown* object;
      uint64_t ticket;
      GVariant* args;
      ~Hold() {
        // Disconnected meanwhile: the object may be gone.
        if (bus->take(ticket)) object->Release();
        if (args) g_variant_unref(args);
      }
    } hold{bus, object, ticket, args};
    // Time has passed since the call was queued. If the object was disconnected meanwhile, its
    // ticket is gone and the pointer must not be used, not even for a Release.
    if (!bus->holds(ticket)) {
      returnError(invocation, RPC_E_DISCONNECTED, "");
      return;
    }
    try {
      if (name == "Invoke") {
        const char* member = nullptr;
        guint32 flags = 0;
        std::vector<VARIANT> values;
        HRESULT hr = S_OK;
        if (args) {
          member = textOf(args, 0);
          GVariant* wireFlags = itemOf(args, 1);
          flags = g_variant_get_uint32(wireFlags);
          g_variant_unref(wireFlags);
          GVariant* wireArgs = itemOf(args, 2);
          hr = decodeArgs(*bus, wireArgs, client, &values);
          g_variant_unref(wireArgs);
        } else {
          bool unreadable = false;
          hr = readDirectInvoke(*bus, invocation, client, &member, &flags, &values, &unreadable);
          if (unreadable) {
            // As a message whose body does not match its signature is
            // answered on the bus.
            returnDirectError(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                              "No such method: Invoke");
            return;
          }
        }
        VARIANT result;
        std::vector<VARIANT> byref;
        // Arguments that could not be read skip the call and share its failure path, so the method
        // runs only with a complete set.
        if (SUCCEEDED(hr))
          hr = invokeLocal(object, member, WORD(flags), values, &result, &byref);
        if (FAILED(hr)) {
          returnFailure(invocation, hr);
          return;
        }
        // References that must outlive the sending gather in ctx.lingering and go to linger only
        // after the answer is out. If encoding fails, they are dropped together with ctx.
        MarshalContext ctx{client, false, {}};
        if (invocation->call) {
          hr = returnDirectInvoke(*bus, invocation, std::move(result), std::move(byref), ctx);
          if (FAILED(hr)) {
            returnFailure(invocation, hr);
            return;
          }
          bus->linger(std::move(ctx.lingering));
          return;
        }
        GVariant* encodedResult = nullptr;
        GVariant* encodedByref = nullptr;
        hr = encodeVariant(*bus, std::move(result), ctx, &encodedResult);
        if (SUCCEEDED(hr)) hr = encodeArgs(*bus, std::move(byref), ctx, &encodedByref);
        if (FAILED(hr)) {
          // The encoded result is still floating when the arguments fail to encode, and no tuple
          // has taken it over. Sinking it and then dropping the count frees it.
          if (encodedResult) g_variant_unref(g_variant_ref_sink(encodedResult));
          returnFailure(invocation, hr);
          return;
        }
        GVariant* body = tupleOf({encodedResult, encodedByref});
        GDBusMessage* reply = g_dbus_message_new_method_reply(invocation->message);
        g_dbus_message_set_body(reply, body);
        // The size is known only now, after the method has run. Its effects stand, and the client
        // gets an error in place of the values.
        const gsize bytes = messageBytes(reply);
        if (bytes > kMaxMessageBytes) {
          g_object_unref(reply);
          returnError(invocation, E_OUTOFMEMORY, tooLarge("The reply is", bytes));
          return;
        }
        returnReply(invocation, reply);
        bus->linger(std::move(ctx.lingering));
      } else if (name == "QueryInterface") {
        const char* iidText = nullptr;
        g_variant_get(args, "(&s)", &iidText);
        auto iid = guidFromString(iidText);
        bool supported = false;
        // Text that is no identifier gets a plain no and not an error. An interface that is found
        // goes back at once, since the client's count is on the export as a whole.
        if (iid) {
          IUnknown* itf = nullptr;
          supported = SUCCEEDED(object->QueryInterface(*iid, reinterpret_cast<void**>(&itf))) && itf;
          if (itf) itf->Release();
        }
        returnValue(invocation, g_variant_new("(b)", supported));
      } else if (name == "Advise") {
        const char* iidText = nullptr;
        const char* sinkPath = nullptr;
        g_variant_get(args, "(&s&o)", &iidText, &sinkPath);
        auto iid = guidFromString(iidText);
        if (!iid) {
          returnError(invocation, E_INVALIDARG, "Not an interface identifier");
          return;
        }
        // The client counted one reference on its sink for us.
        RemoteObject* sink = nullptr;
        HRESULT hr = bus->proxyFor(client, sinkPath, true, &sink);
        if (FAILED(hr)) {
          returnFailure(invocation, hr);
          return;
        }
        CComPtr<IConnectionPointContainer> container;
        CComPtr<IConnectionPoint> point;
        DWORD cookie = 0;
        hr = object->QueryInterface(IID_IConnectionPointContainer,
                                    reinterpret_cast<void**>(&container.p));
        // A missing container is reported like a missing point, so the client sees one code for an
        // object that has no such events.
        if (FAILED(hr)) hr = CONNECT_E_NOCONNECTION;
        IID served = *iid;
        if (SUCCEEDED(hr) && *iid == IID{}) {
          // IID_NULL: the object's default outgoing interface, for a client
          // that knows the object but not its class (page script).
          std::vector<IID> sources;
          {
            TypeRegistry& types = typeRegistry();
            // The sources are copied under the lock and tried after it, since FindConnectionPoint
            // runs the object's code. The first one in the registry's order for which the object
            // has a point is taken.
            std::lock_guard<std::mutex> hold(types.mutex);
            for (const auto& [clsid, info] : types.classes)
              if (info->defaultSource) sources.push_back(*info->defaultSource);
          }
          hr = CONNECT_E_NOCONNECTION;
          for (const IID& source : sources) {
            if (SUCCEEDED(container->FindConnectionPoint(source, &point.p))) {
              served = source;
              hr = S_OK;
              break;
            }
          }
        } else if (SUCCEEDED(hr)) {
          hr = container->FindConnectionPoint(*iid, &point.p);
        }
        // The sink is named from the interface the point serves.
        if (SUCCEEDED(hr)) sink->makeEventSink(served);
        // Comes after makeEventSink, because a point may fire its first event from within Advise.
        if (SUCCEEDED(hr)) hr = point->Advise(static_cast<IDispatch*>(sink), &cookie);
        // Gives back the count from proxyFor. After a successful Advise the point holds one of its
        // own; after a failure our use of the sink ends here.
        sink->Release();
        if (FAILED(hr)) {
          returnFailure(invocation, hr);
          return;
        }
        // Clients get a cookie from the export's own numbering, because two points of one object
        // may hand out the same value. 0 means here that the export went while Advise ran, so
        // nextCookie must not give out 0.
        uint32_t wireCookie = 0;
        {
          std::lock_guard<std::mutex> lock(bus->exportsMutex_);
          auto it = bus->exports_.find(id);
          if (it != bus->exports_.end()) {
            wireCookie = it->second->nextCookie++;
            it->second->advices[wireCookie] = Export::Advice{point, cookie, client};
          }
        }
        if (!wireCookie) {
          // The connection is recorded nowhere, so neither Unadvise nor dropClient could end it
          // later; it is undone at once.
          point->Unadvise(cookie);
          returnError(invocation, RPC_E_DISCONNECTED, "");
          return;
        }
        returnValue(invocation, g_variant_new("(u)", wireCookie));
      } else if (name == "Unadvise") {
        guint32 wireCookie = 0;
        g_variant_get(args, "(u)", &wireCookie);
        Export::Advice advice;
        bool found = false;
        {
          std::lock_guard<std::mutex> lock(bus->exportsMutex_);
          auto it = bus->exports_.find(id);
          if (it != bus->exports_.end()) {
            auto a = it->second->advices.find(wireCookie);
            // A client can end only a connection it made itself; the cookie of another is treated
            // as unknown. The entry goes under the lock, so a second Unadvise or a dropClient does
            // not end the same connection twice.
            if (a != it->second->advices.end() && a->second.client == client) {
              advice = a->second;
              it->second->advices.erase(a);
              found = true;
            }
          }
        }
        HRESULT hr = found ? advice.point->Unadvise(advice.cookie) : CONNECT_E_NOCONNECTION;
        if (FAILED(hr)) {
          returnFailure(invocation, hr);
          return;
        }
        returnValue(invocation, nullptr);
      } else {
        // serve passes on only the methods in the introspection data, and those are handled above.
        // A method added there without a branch here would end up with this answer.
        returnError(invocation, E_NOTIMPL, "");
      }
    } catch (...) {
      returnFailure(invocation, ComResultOfCurrentException());
    }
  };
  if (invocation->postedTo) *invocation->postedTo = apartment;
  if (!apartment->post(task)) {
    // The task will not run, so its ticket is redeemed here. If a disconnect has already removed
    // the ticket, the object is left alone.
    if (bus->take(ticket)) object->Release();
    g_variant_unref(args);
    returnError(invocation, RPC_E_DISCONNECTED, "");
  }
}

}  // namespace com::detail

// Exports are filed under the IUnknown pointer, so that is fetched first. Its count is given back
// before the pointer is used, so the caller must hold a reference of its own. The second parameter
// is ignored. Without a bus there are no exports to end, so none is opened and the result is still
// S_OK.
HRESULT CoDisconnectObject(IUnknown* object, DWORD) {
  if (!object) return E_INVALIDARG;
  IUnknown* identity = nullptr;
  if (FAILED(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))) ||
      !identity)
    return E_INVALIDARG;
  identity->Release();
  if (com::detail::Bus* bus = com::detail::Bus::existing()) bus->disconnectObject(identity);
  return S_OK;
}

// Looks only at the calls this thread is serving whose callers wait for an answer; one-way calls
// leave nothing in tServing. An empty name, as used for a message without a sender, matches
// nothing.
bool com::servingCallFrom(const std::string& busName) {
  const auto& serving = com::detail::tServing;
  return !busName.empty() && std::find(serving.begin(), serving.end(), busName) != serving.end();
}
