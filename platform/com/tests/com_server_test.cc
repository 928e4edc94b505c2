// COM between programs on the session bus: registration, activation,
// calls of every kind, errors, object references, events, callbacks into a
// waiting client, the wire form as gdbus sees it, idle exit and single use.
#include "platform/com/module.h"
#include "platform/com/registration.h"
#include "platform/com/tests/calculator.h"
#include "platform/com/wire.h"
#include "platform/win/msgloop.h"
#include "platform/win/registry.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <cstddef>
#include <new>

#include "com_test_support.h"

namespace {

using CLocalCalculator = CCalculatorT<&CLSID_Calculator>;

// The client's callback object, which the server calls while the client waits in callBack. With
// `server` empty it only prefixes the text. With it set, ping makes a nested call first, so
// "marco" (5 letters) gives 5 + 1000 and the answer "polo: marco 1005".
class CEcho : public CComObjectRootEx<CComSingleThreadModel>, public IDispatchImpl<ICallback> {
 public:
  BEGIN_COM_MAP(CEcho)
  COM_INTERFACE_ENTRY(ICallback)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  // Calls the server again from inside the server's call, when it has one.
  HRESULT ping(BSTR text, BSTR* answer) override {
    *answer = "polo: " + text;
    if (server) {
      LONG sum = 0;
      HRESULT hr = server->add(LONG(text.size()), 1000, &sum);
      // A failure of the nested call becomes the result of ping, so it reaches the server instead
      // of being hidden behind a partly built answer.
      if (FAILED(hr)) return hr;
      *answer += " " + std::to_string(sum);
    }
    return S_OK;
  }
  // Empty means a plain echo. While set it owns a reference to the calculator, which the test
  // gives back explicitly.
  CComPtr<ICalculator> server;
};

// Collects events from the server. Numbers and texts go into separate lists with matching indexes,
// and `finished` tells a waiting test that a whole batch has come in.
class CSink : public CComObjectRootEx<CComSingleThreadModel>,
              public IDispatchImpl<_ICalculatorEvents> {
 public:
  BEGIN_COM_MAP(CSink)
  COM_INTERFACE_ENTRY(_ICalculatorEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT tick(LONG n, BSTR text) override {
    ticks.push_back(n);
    texts.push_back(text);
    return S_OK;
  }
  HRESULT done() override {
    ++finished;
    return S_OK;
  }
  std::vector<LONG> ticks;
  std::vector<std::string> texts;
  // Counts done events. fireEvents sends one after its ticks, so with ordered delivery a higher
  // count means that all ticks of that batch are already in the lists.
  int finished = 0;
};

// Reads a value below HKEY_CLASSES_ROOT as text; a null `value` reads the key's default value. A
// missing key and a missing value give different markers, so one comparison can tell the two cases
// apart.
std::string regString(const std::string& path, const char* value) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return "<no key>";
  char buffer[1024];
  DWORD size = sizeof buffer;
  DWORD type = 0;
  std::string result = "<no value>";
  if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) ==
      ERROR_SUCCESS) {
    if (type == REG_DWORD) {
      // Numbers are returned in decimal, so a DWORD of 1 compares equal to "1".
      result = std::to_string(*reinterpret_cast<DWORD*>(buffer));
    } else {
      // The size includes the terminating zero, which is cut off: "ComTest.Calculator.1" has 20
      // characters and is reported as 21. A size of 0 gives an empty string rather than wrapping
      // below zero.
      result.assign(buffer, size ? size - 1 : 0);
    }
  }
  RegCloseKey(key);
  return result;
}

// Tells server processes apart. A failed call is recorded as a test failure but does not stop the
// test, so the caller still goes on with whatever is in `pid`.
LONG serverPid(ICalculator* calculator) {
  LONG pid = 0;
  EXPECT_EQ(calculator->processId(&pid), S_OK);
  return pid;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A stand-in server on a connection of its own: it owns a program's bus
// name and answers the first `failures` creations with CO_E_SERVER_STOPPING
// (what a server that is ending says), later ones with an object path.
class FakeServer {
 public:
  // Builds the server on a main context of its own and serves it from a thread of its own. The
  // test's thread can then block in CreateInstance while the answers are given.
  FakeServer(const std::string& busName, REFCLSID clsid, int failures)
      : busName_(busName), failures_(failures) {
    context_ = g_main_context_new();
    // GDBus delivers method calls in the context that was the thread's default when the object was
    // registered. It must therefore be pushed before the registration and popped only afterwards.
    g_main_context_push_thread_default(context_);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A private connection, not the process's shared one, so the fake has a unique name of its own
    // and looks like a separate program on the bus.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    info_ = g_dbus_node_info_new_for_xml(
        "<node><interface name='com.brevimark.Lumora.ClassFactory'>"
        "<method name='CreateInstance'><arg type='s' direction='in'/>"
        "<arg type='o' direction='out'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeServer::onCall, nullptr, nullptr, {}};
    // The object is registered before the name is requested. In the other order, a caller could
    // find the name taken and no class factory behind it.
    registration_ = g_dbus_connection_register_object(connection_,
                                                      com::classObjectPath(clsid).c_str(),
                                                      info_->interfaces[0], &vtable, this,
                                                      nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", busName_.c_str(), 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    g_main_context_pop_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    // Runs the loop until the destructor quits it. Calls that arrive before the thread is up wait
    // in the context.
    thread_ = g_thread_new("fake-server", [](gpointer loop) -> gpointer {
      g_main_loop_run(static_cast<GMainLoop*>(loop));
      return nullptr;
    }, loop_);
  }
  // Stops and joins the thread first, so onCall can no longer run while the members it uses are
  // taken down. Then the name, the registration and the connection go, and the loop and context
  // last.
  ~FakeServer() {
    g_main_loop_quit(loop_);
    g_thread_join(thread_);
    // The name is given back synchronously, so the next FakeServer in the same test can take it at
    // once.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", busName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    g_dbus_connection_unregister_object(connection_, registration_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_dbus_node_info_unref(info_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  int calls() const { return calls_; }
  std::string uniqueName() const { return g_dbus_connection_get_unique_name(connection_); }

 private:
  // Runs on the fake's own thread and counts before it decides. With one failure allowed, call 1
  // is refused and call 2 gets "/objects/7"; with five, both the first try and the repeated one
  // are refused.
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeServer*>(data);
    if (++self->calls_ <= self->failures_) {
      // The message begins with the HRESULT in hex, followed by a description. This is the form in
      // which errors travel, and the caller sees CO_E_SERVER_STOPPING from it.
      g_dbus_method_invocation_return_dbus_error(invocation, com::kErrorName,
                                                 "0x80080006 The server is stopping");
    } else {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/objects/7"));
    }
  }

  std::string busName_;
  int failures_;
  // Atomic because onCall counts on the server thread while the test reads the number from its
  // own.
  std::atomic<int> calls_{0};
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GThread* thread_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
};

class ServerTest : public ::testing::Test {
 protected:
  // Runs once before the tests of the suite. An ASSERT leaves this function at the first program
  // that fails to register, so the programs after it and the marshaller are then not set up.
  static void SetUpTestSuite() {
    // Registration rewrites values in place: tests running beside this one
    // keep finding the classes.
    for (const char* program :
         {"comTestServer", "comIdleServer", "comKillServer", "comSuspendServer"})
      ASSERT_TRUE(comtest::registerServer(program)) << program;
    // Needed in this process for text documents to cross as content, which DocumentsCrossByValue
    // relies on.
    CTextDocument::installMarshaller();
  }
  // Each test runs in a single-threaded apartment. Calls to objects made here are served on this
  // thread, either while it waits in an outgoing call or while it pumps.
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  // Interface pointers held by a test body are locals and are gone by now, so they are released
  // while COM is still initialized.
  void TearDown() override { CoUninitialize(); }

  // A failure is reported with the thread's error description but does not end the test. The
  // pointer may then be empty, which is why callers check it before use.
  _com_ptr_t<ICalculator> create(const char* progId = "ComTest.Calculator") {
    _com_ptr_t<ICalculator> calculator;
    HRESULT hr = calculator.CreateInstance(progId);
    std::string description;
    ComGetErrorInfo(&description);
    EXPECT_EQ(hr, S_OK) << progId << ": " << description;
    return calculator;
  }
};

TEST_F(ServerTest, CreatesByProgIdInAnyCaseThroughTheBus) {
  // The names differ in case and one carries the version suffix, yet all of them must lead to the
  // same CLSID.
  for (const char* progId : {"ComTest.Calculator", "comtest.calculator", "COMTEST.CALCULATOR.1"}) {
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(progId, &clsid), S_OK) << progId;
    EXPECT_EQ(clsid, CLSID_Calculator);
    _com_ptr_t<ICalculator> calculator = create(progId);
    ASSERT_TRUE(calculator);
    LONG sum = 0;
    ASSERT_EQ(calculator->add(2, 3, &sum), S_OK);
    EXPECT_EQ(sum, 5);
    // A different process id proves that the call left this process and was not served by a local
    // object.
    EXPECT_NE(serverPid(calculator), LONG(getpid()));
    std::string owner, path;
    ASSERT_TRUE(com::objectLocation(calculator, &owner, &path));
    // Unique bus names start with a colon. The proxy is tied to the server's connection, not to
    // its well-known name, so it stays with that process even when the name moves to another one.
    EXPECT_EQ(owner[0], ':');
    EXPECT_TRUE(std::regex_match(path, std::regex("/objects/[0-9]+"))) << path;
  }
  EXPECT_TRUE(com::busConnected());
}

TEST_F(ServerTest, ParametersOfEveryKindTravel) {
  _com_ptr_t<ICalculator> calculator = create();
  ASSERT_TRUE(calculator);

  BSTR text;
  LONG length = 0;
  ASSERT_EQ(calculator->describe("héllo", VARIANT_TRUE, 45000.25, &text, &length), S_OK);
  EXPECT_EQ(text, "héllo! 45000.250000");
  EXPECT_EQ(length, LONG(text.size()));

  BSTR a = "abc";
  LONG b = 77;
  // Both parameters go in and come back changed: the number 77 returns as the text "77", and "abc"
  // returns as its length, 3.
  ASSERT_EQ(calculator->swap(&a, &b), S_OK);
  EXPECT_EQ(a, "77");
  EXPECT_EQ(b, 3);

  VARIANT bytes;
  bytes.vt = VT_ARRAY | VT_UI1;
  bytes.parray = std::make_shared<SAFEARRAY>();
  // The zero in the middle would cut the data short if it were handled as text, and 255 checks the
  // upper end of the byte range.
  bytes.parray->bytes = {1, 2, 3, 0, 255};
  VARIANT reversed;
  ASSERT_EQ(calculator->reverseBytes(bytes, &reversed), S_OK);
  ASSERT_EQ(reversed.vt, VT_ARRAY | VT_UI1);
  EXPECT_EQ(reversed.parray->bytes, (std::vector<uint8_t>{255, 0, 3, 2, 1}));

  VARIANT items;
  items.vt = VT_ARRAY | VT_VARIANT;
  items.parray = std::make_shared<SAFEARRAY>();
  items.parray->elementType = VT_VARIANT;
  // Four element types are summed after conversion: 1 + 2.5 + 3 - 1 = 5.5, with the text "3" read
  // as a number.
  items.parray->variants = {_variant_t(1), _variant_t(2.5), _variant_t("3"), _variant_t(true)};
  double total = 0;
  ASSERT_EQ(calculator->sumArray(items, &total), S_OK);
  EXPECT_DOUBLE_EQ(total, 5.5);  // VARIANT_TRUE counts -1

  ASSERT_EQ(calculator->put_label("tape"), S_OK);
  BSTR label;
  ASSERT_EQ(calculator->get_label(&label), S_OK);
  EXPECT_EQ(label, "tape");

  Shade next = SHADE_LIGHT;
  ASSERT_EQ(calculator->nextShade(SHADE_LIGHT, &next), S_OK);
  EXPECT_EQ(next, SHADE_DARK);

  // The second interface of the object, by QueryInterface over the wire.
  _com_ptr_t<IGreeter> greeter(calculator);
  ASSERT_TRUE(greeter);
  BSTR greeting;
  ASSERT_EQ(greeter->greet("Ann", &greeting), S_OK);
  EXPECT_EQ(greeting, "Hello, Ann");
  // Identity holds across interfaces.
  _com_ptr_t<IUnknown> one(calculator), two(greeter);
  // The client must hold one identity per remote object, even when its interfaces were obtained
  // separately; otherwise pointer comparison would fail for proxies.
  EXPECT_EQ(one.GetInterfacePtr(), two.GetInterfacePtr());

  // Late-bound, with an optional argument left out: the server fills it.
  std::vector<VARIANT> args{_variant_t(4)};
  _variant_t result;
  // The name is spelled in capitals on purpose, because late-bound lookup ignores case.
  ASSERT_EQ(com::InvokeByName(calculator, "SCALED", DISPATCH_METHOD, args, &result), S_OK);
  EXPECT_EQ(result.lVal, 40);

  // And through IDispatch::Invoke by DISPID on the proxy.
  const char* name = "add";
  DISPID id = 0;
  ASSERT_EQ(calculator->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 1);
  VARIANT reversedArgs[2];
  // IDispatch::Invoke takes its arguments last first, so element 0 is the second parameter and
  // this is add(6, 5). The sum is 11 in either order and does not check the order by itself.
  reversedArgs[0] = _variant_t(5);
  reversedArgs[1] = _variant_t(6);
  DISPPARAMS params{reversedArgs, nullptr, 2, 0};
  ASSERT_EQ(calculator->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr,
                               nullptr),
            S_OK);
  EXPECT_EQ(result.lVal, 11);
}

TEST_F(ServerTest, ErrorsComeBackWithTheirDescription) {
  _com_ptr_t<ICalculator> calculator = create();
  ASSERT_TRUE(calculator);
  struct Row {
    HRESULT code;
    const char* description;
  } rows[] = {{HRESULT(0x80041234u), "it broke"}, {E_ACCESSDENIED, "not yours"}, {E_FAIL, ""}};
  // The third row has an empty description, for which the caller is to get the standard message of
  // the code instead.
  for (const Row& row : rows) {
    // Without this, a description left over from the previous row could satisfy the check below.
    ComClearErrorInfo();
    EXPECT_EQ(calculator->fail(row.code, row.description), row.code);
    std::string description;
    ASSERT_TRUE(ComGetErrorInfo(&description));
    EXPECT_EQ(description, row.description[0] ? row.description : hresultMessage(row.code));
  }
  try {
    // ComCheck turns a failing HRESULT into a _com_error that carries the server's description.
    // The next line is reached only when nothing was thrown.
    ComCheck(calculator->fail(int32_t(0x80041234u), "thrown"));
    ADD_FAILURE() << "no _com_error";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), HRESULT(0x80041234u));
    EXPECT_EQ(e.description(), "thrown");
  }
  std::vector<VARIANT> args;
  _variant_t result;
  EXPECT_EQ(com::InvokeByName(calculator, "noSuchMember", DISPATCH_METHOD, args, &result),
            DISP_E_UNKNOWNNAME);
  // One argument that cannot be converted to a number is enough to fail the whole call with a type
  // mismatch.
  args = {_variant_t("not a number"), _variant_t(1)};
  EXPECT_EQ(com::InvokeByName(calculator, "add", DISPATCH_METHOD, args, &result),
            DISP_E_TYPEMISMATCH);
  ComClearErrorInfo();
}

TEST_F(ServerTest, AMessageTooLargeForTheBusFailsItsCallAndDropsNobody) {
  // The bus would drop the sender of such a message, and GDBus would end
  // that process: the server for a reply, this test for its arguments.
  _com_ptr_t<ICalculator> calculator = create();
  ASSERT_TRUE(calculator);
  LONG pid = 0;
  ASSERT_EQ(calculator->processId(&pid), S_OK);
  struct Row {
    const char* what;
    std::function<HRESULT()> call;
    const char* text;
  };
  BSTR text;
  // The rows exceed the limit in opposite directions with 33 MiB each (33 << 20 = 34,603,008
  // bytes): the first in what the server sends back, the second in what this process sends out.
  // The expected text tells which end refused.
  const Row rows[] = {
      {"reply", [&] { return calculator->filler(LONG(33) << 20, &text); }, "The reply is too large"},
      {"arguments", [&] { return calculator->put_label(std::string(size_t(33) << 20, 'y')); },
       "The call's arguments are too large"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ComClearErrorInfo();
    EXPECT_EQ(row.call(), E_OUTOFMEMORY);
    std::string description;
    ASSERT_TRUE(ComGetErrorInfo(&description));
    EXPECT_NE(description.find(row.text), std::string::npos) << description;
    // Both ends stay on the bus.
    LONG again = 0;
    // An unchanged process id shows that the same server is still answering, not a new one started
    // in its place.
    EXPECT_EQ(calculator->processId(&again), S_OK);
    EXPECT_EQ(again, pid);
  }
  // Below the limit a large reply still travels.
  ASSERT_EQ(calculator->filler(LONG(24) << 20, &text), S_OK);
  // 24 MiB passes and 33 MiB fails, so the two sizes bracket the limit without fixing its exact
  // value.
  EXPECT_EQ(text.size(), size_t(24) << 20);
}

TEST_F(ServerTest, ObjectReferencesTravelBothWays) {
  _com_ptr_t<ICalculator> calculator = create();
  ASSERT_TRUE(calculator);
  // The server's object to us.
  _com_ptr_t<ICalculator> child;
  ASSERT_EQ(calculator->makeChild("kid", &child), S_OK);
  ASSERT_TRUE(child);
  BSTR label;
  ASSERT_EQ(child->get_label(&label), S_OK);
  EXPECT_EQ(label, "kid");
  std::string owner, childOwner;
  ASSERT_TRUE(com::objectLocation(calculator, &owner, nullptr));
  ASSERT_TRUE(com::objectLocation(child, &childOwner, nullptr));
  // The child lives in the same server as its maker, so both proxies must name the same bus
  // connection.
  EXPECT_EQ(owner, childOwner);
  // Back to its owner, which gets its own object.
  ASSERT_EQ(calculator->labelOf(child, &label), S_OK);
  EXPECT_EQ(label, "kid");

  // Our object to the server, which calls it while we wait.
  CComObject<CLocalCalculator>* mine = nullptr;
  // The concrete pointer is kept beside the interface pointer because label_ is set directly on
  // the object. It owns no reference: the object starts at 0 and `local` takes the first one.
  ASSERT_EQ(CComObject<CLocalCalculator>::CreateInstance(&mine), S_OK);
  CComPtr<ICalculator> local(static_cast<ICalculator*>(mine));
  mine->label_ = "mine";
  // The server has to call get_label on our object to answer, so this thread must serve an
  // incoming call while its own is still open.
  ASSERT_EQ(calculator->labelOf(local, &label), S_OK);
  EXPECT_EQ(label, "mine");

  // The server keeps our object: it lives on after we let go, until the
  // server lets go too.
  ASSERT_EQ(calculator->keep(local), S_OK);
  CComPtr<IUnknown> watch;
  // A second reference of our own, taken before `local` is released, keeps the object valid for
  // the count below whatever the server does.
  mine->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&watch.p));
  local.Release();
  ASSERT_EQ(calculator->keep(nullptr), S_OK);
  // Only our watch is left once the server's Release has arrived.
  EXPECT_TRUE(comtest::pumpUntil([&] {
    // The AddRef and Release pair reads the count without changing it. The server's Release may
    // arrive after keep(nullptr) has returned, so the count is polled while calls are pumped.
    watch->AddRef();
    return watch->Release() == 1;
  }, 5000));
}

TEST_F(ServerTest, EventsArriveInOrder) {
  _com_ptr_t<ICalculator> calculator = create();
  ASSERT_TRUE(calculator);
  CComObject<CSink>* first = nullptr;
  CComObject<CSink>* second = nullptr;
  ASSERT_EQ(CComObject<CSink>::CreateInstance(&first), S_OK);
  ASSERT_EQ(CComObject<CSink>::CreateInstance(&second), S_OK);
  // The sinks start without references, so these pointers take the first ones before Advise passes
  // the objects to the server.
  CComPtr<IUnknown> holdFirst(first->GetUnknown()), holdSecond(second->GetUnknown());

  CComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(calculator->QueryInterface(IID_IConnectionPointContainer,
                                       reinterpret_cast<void**>(&container.p)),
            S_OK);
  CComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(DIID__ICalculatorEvents, &point.p), S_OK);
  DWORD firstCookie = 0, secondCookie = 0;
  ASSERT_EQ(point->Advise(holdFirst, &firstCookie), S_OK);
  ASSERT_EQ(point->Advise(holdSecond, &secondCookie), S_OK);
  EXPECT_NE(firstCookie, secondCookie);

  const LONG count = 50;
  ASSERT_EQ(calculator->fireEvents(count), S_OK);
  // fireEvents may return before its events have been delivered here, so the thread pumps until
  // both sinks have seen their done. Only then are the lists complete.
  ASSERT_TRUE(comtest::pumpUntil([&] { return first->finished == 1 && second->finished == 1; },
                                 10000));
  ASSERT_EQ(first->ticks.size(), size_t(count));
  for (LONG n = 1; n <= count; ++n) {
    // Tick numbers start at 1 and the list at 0, so tick n is expected at index n - 1. Any loss,
    // repeat or swap among the 50 shows up as a mismatch.
    EXPECT_EQ(first->ticks[size_t(n - 1)], n);
    EXPECT_EQ(first->texts[size_t(n - 1)], "tick " + std::to_string(n));
  }
  EXPECT_EQ(second->ticks, first->ticks);

  // After Unadvise the first sink hears nothing; the second, still advised,
  // marks when everything sent has arrived.
  ASSERT_EQ(point->Unadvise(firstCookie), S_OK);
  // The cookie is spent. The refusal leaves error information on this thread, which is cleared
  // straight afterwards.
  EXPECT_NE(point->Unadvise(firstCookie), S_OK);
  ComClearErrorInfo();
  ASSERT_EQ(calculator->fireEvents(3), S_OK);
  ASSERT_TRUE(comtest::pumpUntil([&] { return second->finished == 2; }, 10000));
  // Events to the first sink would have come in alongside the second's three. It must still have
  // 50 ticks and one done, while the second has 53.
  EXPECT_EQ(first->ticks.size(), size_t(count));
  EXPECT_EQ(first->finished, 1);
  EXPECT_EQ(second->ticks.size(), size_t(count + 3));
  ASSERT_EQ(point->Unadvise(secondCookie), S_OK);

  // An interface the object does not source.
  CComPtr<IConnectionPoint> other;
  // On a proxy, finding the point succeeds even for an interface that the object does not source.
  // The refusal comes from Advise, so callers must check that result too.
  ASSERT_EQ(container->FindConnectionPoint(IID_ICallback, &other.p), S_OK);
  DWORD cookie = 0;
  EXPECT_EQ(other->Advise(holdFirst, &cookie), CONNECT_E_NOCONNECTION);
  ComClearErrorInfo();
}

TEST_F(ServerTest, CallBackIntoAWaitingClientDoesNotDeadlock) {
  // An object of the server's STA, and a free-threaded one, whose calls
  // from one client thread run on one thread of the server: called often
  // enough that this thread reads their connection itself.
  for (const char* progId : {"ComTest.Calculator", "ComTest.FreeCalculator"}) {
    SCOPED_TRACE(progId);
    _com_ptr_t<ICalculator> calculator = create(progId);
    ASSERT_TRUE(calculator);
    CComObject<CEcho>* echo = nullptr;
    ASSERT_EQ(CComObject<CEcho>::CreateInstance(&echo), S_OK);
    CComPtr<ICallback> callback(static_cast<ICallback*>(echo));
    BSTR answer;
    // The simple case first: the server calls ping while this thread is still waiting for callBack
    // to return.
    ASSERT_EQ(calculator->callBack(callback, "marco", &answer), S_OK);
    EXPECT_EQ(answer, "polo: marco");
    // Deeper: the callback calls the server, which is itself waiting on it.
    echo->server = calculator.GetInterfacePtr();
    // Each round nests three calls: callBack into the server, ping back into this thread, and add
    // into the server again, which answers 5 + 1000. A thread at either end that did not serve
    // calls while waiting would hang here.
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(calculator->callBack(callback, "marco", &answer), S_OK);
      EXPECT_EQ(answer, "polo: marco 1005");
    }
    // Gives back the echo's reference, so the calculator's life does not depend on when the echo
    // itself is let go.
    echo->server.Release();
  }
}

// Reference counts that answer 1: the owner decides the object's life and
// disconnects it as it goes.
class COwnedCallback : public IDispatchImpl<ICallback> {
 public:
  // Disconnects remote holders before the memory goes, so that a release still on its way finds no
  // object to call. The pointer is the same one that QueryInterface hands out, which is how the
  // object is recognized.
  virtual ~COwnedCallback() { CoDisconnectObject(static_cast<IDispatch*>(this), 0); }
  // Nothing is counted, so an outstanding reference cannot prolong this object's life and the
  // final Release cannot delete it.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT QueryInterface(REFIID iid, void** object) override {
    // All three interfaces lie on one inheritance line, so a single pointer serves for each of
    // them.
    if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_ICallback) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<IDispatch*>(this);
    return S_OK;
  }
  HRESULT ping(BSTR text, BSTR* answer) override {
    *answer = text;
    return S_OK;
  }
};

// What is left at the owned object's place once it is gone: counts whatever
// still reaches it.
class CTripwire final : public IDispatchImpl<ICallback> {
 public:
  ULONG AddRef() override { return ++touches; }
  ULONG Release() override { return ++touches; }
  HRESULT QueryInterface(REFIID, void** object) override {
    ++touches;
    *object = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT ping(BSTR, BSTR*) override {
    ++touches;
    return E_FAIL;
  }
  // Raised by each method the class defines itself, reference counting included, so even a lone
  // late Release would be seen.
  int touches = 0;
};

TEST_F(ServerTest, AnOwnedObjectGoneBeforeTheServersReleaseArrivesIsNeverTouched) {
  _com_ptr_t<ICalculator> calculator = create();
  ASSERT_TRUE(calculator);
  // Storage large and aligned enough for either class. Both objects are built at the same address,
  // so a call through a stale pointer would land in the tripwire and be counted.
  alignas(std::max_align_t) unsigned char place[std::max(sizeof(COwnedCallback), sizeof(CTripwire))];
  auto* owned = new (place) COwnedCallback;
  ASSERT_EQ(calculator->keep(static_cast<ICallback*>(owned)), S_OK);
  // The server lets go while this thread serves nothing, so its release is
  // still to be run here when the owner deletes the object.
  std::thread other([&] { EXPECT_EQ(calculator->keep(nullptr), S_OK); });
  // A plain join pumps nothing. That is what leaves the server's release waiting in this apartment
  // while the owner destroys the object.
  other.join();
  // The object was built in place, so its destructor is called by hand; this is where it
  // disconnects itself.
  owned->~COwnedCallback();
  auto* tripwire = new (place) CTripwire;
  // The server's call comes after its release: once the call is answered the
  // release has had its turn in this apartment.
  CComObject<CEcho>* echo = nullptr;
  ASSERT_EQ(CComObject<CEcho>::CreateInstance(&echo), S_OK);
  CComPtr<ICallback> callback(static_cast<ICallback*>(echo));
  BSTR answer;
  // Used as a marker for order: while this thread waits for the answer it runs the calls that came
  // in earlier, the pending release among them.
  ASSERT_EQ(calculator->callBack(callback, "after", &answer), S_OK);
  EXPECT_EQ(tripwire->touches, 0);
  tripwire->~CTripwire();
}

TEST_F(ServerTest, ApartmentAndFreeThreadedObjectsRunWhereTheyBelong) {
  _com_ptr_t<ICalculator> apartment = create();
  _com_ptr_t<ICalculator> free = create("ComTest.FreeCalculator");
  ASSERT_TRUE(apartment && free);
  // Both classes live in one server process, so the difference in threads below comes from their
  // threading models and not from separate programs.
  EXPECT_EQ(serverPid(apartment), serverPid(free));
  VARIANT_BOOL main = VARIANT_FALSE;
  ASSERT_EQ(apartment->onMainThread(&main), S_OK);
  EXPECT_EQ(main, VARIANT_TRUE);
  // `main` still holds VARIANT_TRUE from the call before, so the next check passes only if this
  // call really wrote its answer.
  ASSERT_EQ(free->onMainThread(&main), S_OK);
  EXPECT_EQ(main, VARIANT_FALSE);
  // The free-threaded object's own children are free-threaded too.
  _com_ptr_t<ICalculator> child;
  ASSERT_EQ(free->makeChild("kid", &child), S_OK);
  ASSERT_EQ(child->onMainThread(&main), S_OK);
  EXPECT_EQ(main, VARIANT_FALSE);
}

TEST_F(ServerTest, WaitingForACallRunsCallsButNotOtherSources) {
  _com_ptr_t<ICalculator> calculator = create();
  ASSERT_TRUE(calculator);
  // An idle source of the thread's loop: ready at once, yet it must not
  // run while the thread waits for its call, only the call back may.
  bool idleRan = false;
  // Starts as true, so the test also fails if the callback never runs and never overwrites it.
  bool idleRanBeforeCallBack = true;
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle, [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &idleRan, nullptr);
  // Attached to the context that this thread pumps. The context keeps its own reference, so ours
  // is dropped right after.
  g_source_attach(idle, GetThreadMainContext());
  g_source_unref(idle);

  // Its ping copies the idle flag at the moment of the callback, which records whether the idle
  // source had run while the outer call was still open.
  class CProbe : public CComObjectRootEx<CComSingleThreadModel>, public IDispatchImpl<ICallback> {
   public:
    BEGIN_COM_MAP(CProbe)
    COM_INTERFACE_ENTRY(ICallback)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()
    HRESULT ping(BSTR text, BSTR* answer) override {
      *seen = *flag;
      *answer = text;
      return S_OK;
    }
    // Both pointers are borrowed from the test's locals and must be set before the object is
    // passed to the server, since ping uses them unchecked.
    bool* flag = nullptr;
    bool* seen = nullptr;
  };
  CComObject<CProbe>* probe = nullptr;
  ASSERT_EQ(CComObject<CProbe>::CreateInstance(&probe), S_OK);
  probe->flag = &idleRan;
  probe->seen = &idleRanBeforeCallBack;
  CComPtr<ICallback> callback(static_cast<ICallback*>(probe));
  BSTR answer;
  ASSERT_EQ(calculator->callBack(callback, "x", &answer), S_OK);
  EXPECT_FALSE(idleRanBeforeCallBack);
  EXPECT_FALSE(idleRan);
  // Once the thread pumps normally the source does run. It was ready all along and only held back
  // during the call, so the two checks above mean something.
  EXPECT_TRUE(comtest::pumpUntil([&] { return idleRan; }, 5000));
}

TEST_F(ServerTest, DocumentsCrossByValue) {
  _com_ptr_t<ICalculator> calculator = create();
  ASSERT_TRUE(calculator);
  CComPtr<IText> document;
  ASSERT_EQ(CTextDocument::create("Some <xml/>", IID_IText, reinterpret_cast<void**>(&document.p)),
            S_OK);
  CComPtr<IText> upper;
  // The document's text crosses, not a reference to it, and the answer is built in this process
  // from the text that comes back.
  ASSERT_EQ(calculator->upperText(document, &upper.p), S_OK);
  ASSERT_TRUE(upper);
  // A new local document, not a proxy of the server's.
  EXPECT_FALSE(com::objectLocation(upper, nullptr, nullptr));
  BSTR text;
  ASSERT_EQ(upper->get_text(&text), S_OK);
  EXPECT_EQ(text, "SOME <XML/>");
  // Late-bound callers, which declare nothing, get the text itself.
  std::vector<VARIANT> args{_variant_t(static_cast<IDispatch*>(document.p))};
  _variant_t result;
  ASSERT_EQ(com::InvokeByName(calculator, "upperText", DISPATCH_METHOD, args, &result), S_OK);
  // Through InvokeByName no parameter type is declared, so the result arrives as a plain string
  // instead of a document.
  EXPECT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(result.bstrVal, "SOME <XML/>");
}

TEST_F(ServerTest, WireFormAsGdbusSeesIt) {
  const std::string classPath = com::classObjectPath(CLSID_Calculator);
  std::string out, err;
  // An outside tool makes the call, so the check covers the names and types on the bus and not
  // just agreement between our own two ends.
  ASSERT_EQ(comtest::runProgram({"gdbus", "call", "--session", "--dest",
                                 "com.brevimark.Lumora.comTestServer", "--object-path", classPath,
                                 "--method", "com.brevimark.Lumora.ClassFactory.CreateInstance",
                                 guidToString(IID_ICalculator)},
                                &out, &err),
            0)
      << err;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\(objectpath '/objects/[0-9]+',\))"))) << out;

  // Call an object we hold, exactly as the wire form says.
  _com_ptr_t<ICalculator> calculator = create();
  ASSERT_TRUE(calculator);
  std::string owner, path;
  ASSERT_TRUE(com::objectLocation(calculator, &owner, &path));
  // Invoke takes the member name, the invoke flag and an array of pairs, each a VARIANT type
  // number with its value. Here 20 and 22 go in as 32-bit integers.
  ASSERT_EQ(comtest::runProgram({"gdbus", "call", "--session", "--dest", owner, "--object-path",
                                 path, "--method", "com.brevimark.Lumora.Dispatch.Invoke", "add",
                                 "1", "[(uint16 3, <int32 20>), (uint16 3, <int32 22>)]"},
                                &out, &err),
            0)
      << err;
  // The reply holds the result pair first and then the out arguments. add gives 42 and has none,
  // so the array is empty.
  EXPECT_EQ(out, "((uint16 3, <42>), @a(qv) [])\n");

  ASSERT_EQ(comtest::runProgram({"gdbus", "call", "--session", "--dest", owner, "--object-path",
                                 path, "--method", "com.brevimark.Lumora.Dispatch.Invoke", "swap",
                                 "1", "[(uint16 8, <'abcd'>), (uint16 3, <int32 9>)]"},
                                &out, &err),
            0)
      << err;
  // swap has no result of its own, so the first pair is an empty placeholder. The in/out arguments
  // follow in their order: 9 has become the text '9', and 'abcd' its length, 4.
  EXPECT_EQ(out, "((uint16 0, <false>), [(uint16 8, <'9'>), (3, <4>)])\n");

  ASSERT_EQ(comtest::runProgram({"gdbus", "call", "--session", "--dest", owner, "--object-path",
                                 path, "--method", "com.brevimark.Lumora.Dispatch.Invoke",
                                 "label", "4", "[(uint16 8, <'wired'>)]"},
                                &out, &err),
            0)
      << err;
  BSTR label;
  // Read through the proxy, which shows that the tool's property put reached the very object we
  // hold.
  ASSERT_EQ(calculator->get_label(&label), S_OK);
  EXPECT_EQ(label, "wired");

  ASSERT_EQ(comtest::runProgram({"gdbus", "call", "--session", "--dest", owner, "--object-path",
                                 path, "--method", "com.brevimark.Lumora.Dispatch.QueryInterface",
                                 guidToString(IID_IGreeter)},
                                &out, &err),
            0)
      << err;
  EXPECT_EQ(out, "(true,)\n");

  EXPECT_NE(comtest::runProgram({"gdbus", "call", "--session", "--dest", owner, "--object-path",
                                 path, "--method", "com.brevimark.Lumora.Dispatch.Invoke",
                                 "noSuchMember", "1", "@a(qv) []"},
                                &out, &err),
            0);
  // 0x80020006 is DISP_E_UNKNOWNNAME, the code a late-bound client gets for the same mistake in
  // ErrorsComeBackWithTheirDescription.
  EXPECT_NE(err.find("com.brevimark.Lumora.Error: 0x80020006"), std::string::npos) << err;

  ASSERT_EQ(comtest::runProgram({"gdbus", "introspect", "--session", "--dest", owner,
                                 "--object-path", path},
                                &out, &err),
            0)
      << err;
  EXPECT_NE(out.find("interface com.brevimark.Lumora.Dispatch"), std::string::npos) << out;
}

// Calls that are not of the wire's form get the bus's own errors; a call
// that wants no reply is still run, in its turn.
TEST_F(ServerTest, CallsOutsideTheWireFormGetTheBusErrors) {
  _com_ptr_t<ICalculator> calculator = create();
  ASSERT_TRUE(calculator);
  std::string owner, path;
  ASSERT_TRUE(com::objectLocation(calculator, &owner, &path));
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(connection);
  struct Case {
    const char* path;
    const char* iface;
    const char* method;
    // A floating value that the call takes over, so each row can be sent only once. Null means no
    // arguments.
    GVariant* args;
    const char* error;
  };
  const std::string classPath = com::classObjectPath(CLSID_Calculator);
  // Two kinds of mistake are told apart. A known method with wrong argument types gives
  // InvalidArgs; an unknown method, an interface the object at that path lacks, or a path without
  // an object gives UnknownMethod.
  const Case cases[] = {
      {path.c_str(), com::kDispatchInterface, "Invoke", g_variant_new("(s)", "add"),
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {path.c_str(), com::kDispatchInterface, "AddRef", g_variant_new("(u)", 1u),
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {path.c_str(), com::kDispatchInterface, "Frobnicate", nullptr,
       "org.freedesktop.DBus.Error.UnknownMethod"},
      {path.c_str(), com::kClassFactoryInterface, "CreateInstance",
       g_variant_new("(s)", guidToString(IID_ICalculator).c_str()),
       "org.freedesktop.DBus.Error.UnknownMethod"},
      {classPath.c_str(), com::kClassFactoryInterface, "CreateInstance", g_variant_new("(u)", 1u),
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"/objects", com::kDispatchInterface, "AddRef", nullptr,
       "org.freedesktop.DBus.Error.UnknownMethod"},
  };
  for (const Case& c : cases) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, owner.c_str(), c.path, c.iface,
                                                  c.method, c.args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    ASSERT_FALSE(reply) << c.path << " " << c.method;
    // Extracts the D-Bus error name from the local error. The string is a copy, so it is freed
    // here apart from the error itself.
    gchar* name = g_dbus_error_get_remote_error(error);
    EXPECT_STREQ(name, c.error) << c.path << " " << c.method << ": " << error->message;
    g_free(name);
    g_error_free(error);
  }

  GDBusMessage* message = g_dbus_message_new_method_call(owner.c_str(), path.c_str(),
                                                         com::kDispatchInterface, "Invoke");
  g_dbus_message_set_body(message, g_variant_new_parsed("('label', uint32 4, [(uint16 8, <'quiet'>)])"));
  // With this flag nothing comes back, neither result nor error. The label read afterwards is the
  // only evidence that the call ran, and that it ran before the read.
  g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  ASSERT_TRUE(g_dbus_connection_send_message(connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                             nullptr, nullptr));
  g_object_unref(message);
  BSTR label;
  ASSERT_EQ(calculator->get_label(&label), S_OK);
  EXPECT_EQ(label, "quiet");
  g_object_unref(connection);
}

TEST_F(ServerTest, RegistrationIsWhatItSays) {
  const std::string program = comtest::built("comTestServer");
  const std::string key = "CLSID\\" + guidToString(CLSID_Calculator);
  EXPECT_EQ(regString(key, nullptr), "Calculator Class");
  // The program path is stored in quotes.
  EXPECT_EQ(regString(key + "\\LocalServer32", nullptr), "\"" + program + "\"");
  EXPECT_EQ(regString(key + "\\ProgID", nullptr), "ComTest.Calculator.1");
  EXPECT_EQ(regString(key + "\\VersionIndependentProgID", nullptr), "ComTest.Calculator");
  EXPECT_EQ(regString(key + "\\TypeLib", nullptr), guidToString(LIBID_ComTestLib));
  EXPECT_EQ(regString(key, "AppID"), "{C59586A7-53F1-49E4-9404-302C7A435309}");
  // "<no value>" and not "<no key>": the Programmable key must exist, but without a default value.
  EXPECT_EQ(regString(key + "\\Programmable", nullptr), "<no value>");
  EXPECT_EQ(regString("ComTest.Calculator\\CurVer", nullptr), "ComTest.Calculator.1");
  EXPECT_EQ(regString("ComTest.Calculator.1\\CLSID", nullptr), guidToString(CLSID_Calculator));
  // An ordinary class must not carry the SingleUse value at all, while CLSID_Solo has it set to 1.
  EXPECT_EQ(regString(key + "\\LocalServer32", "SingleUse"), "<no value>");
  EXPECT_EQ(regString("CLSID\\" + guidToString(CLSID_Solo) + "\\LocalServer32", "SingleUse"), "1");
  EXPECT_EQ(regString("AppID\\comTestServer", "AppID"), "{C59586A7-53F1-49E4-9404-302C7A435309}");

  const std::string file = com::activationFilePath(program);
  EXPECT_EQ(file, std::string(getenv("XDG_DATA_HOME")) +
                      "/dbus-1/services/com.brevimark.Lumora.comTestServer.service");
  // The whole content is compared, as the bus uses it to start the program: when a message is sent
  // to a name nobody owns, it runs the Exec line.
  EXPECT_EQ(readFile(file), "[D-BUS Service]\nName=com.brevimark.Lumora.comTestServer\nExec=" +
                                program + " -Embedding\n");
}

TEST_F(ServerTest, UnregisterRemovesEverything) {
  // A program of its own is used, so that unregistering it does not take away classes that other
  // tests need.
  ASSERT_TRUE(comtest::registerServer("comRegServer"));
  const std::string program = comtest::built("comRegServer");
  const std::string key = "CLSID\\" + guidToString(CLSID_RegCalculator);
  ASSERT_EQ(regString(key + "\\LocalServer32", nullptr), "\"" + program + "\"");
  {
    _com_ptr_t<ICalculator> calculator = create("ComTest.RegCalculator");
    ASSERT_TRUE(calculator);
    LONG sum = 0;
    EXPECT_EQ(calculator->add(1, 1, &sum), S_OK);
  }
  ASSERT_EQ(comtest::runProgram({program, "-UnregServer"}), 0);
  EXPECT_EQ(regString(key, nullptr), "<no key>");
  EXPECT_EQ(regString("ComTest.RegCalculator", nullptr), "<no key>");
  EXPECT_EQ(regString("ComTest.RegCalculator.1", nullptr), "<no key>");
  // The activation file must go as well, or the bus could still start a program that is no longer
  // registered.
  EXPECT_EQ(access(com::activationFilePath(program).c_str(), F_OK), -1);
  _com_ptr_t<ICalculator> calculator;
  EXPECT_EQ(calculator.CreateInstance(CLSID_RegCalculator), REGDB_E_CLASSNOTREG);
}

TEST_F(ServerTest, SingleUseClassGivesANewProcessPerObject) {
  _com_ptr_t<ICalculator> calculator = create();
  ASSERT_TRUE(calculator);
  _com_ptr_t<ICalculator> first = create("ComTest.Solo");
  _com_ptr_t<ICalculator> second = create("ComTest.Solo");
  ASSERT_TRUE(first && second);
  // An ordinary shared server serves as the third process: each single-use object must be in
  // neither this one nor the other's.
  const LONG shared = serverPid(calculator);
  const LONG one = serverPid(first);
  const LONG two = serverPid(second);
  EXPECT_NE(one, two);
  EXPECT_NE(one, shared);
  EXPECT_NE(two, shared);
  LONG sum = 0;
  ASSERT_EQ(first->add(40, 2, &sum), S_OK);
  EXPECT_EQ(sum, 42);
  // Each ends once its one object is gone.
  first.Release();
  second.Release();
  EXPECT_TRUE(comtest::processEnds(one, 15000));
  EXPECT_TRUE(comtest::processEnds(two, 15000));
}

TEST_F(ServerTest, ServerEndsAfterTheLastReleaseAndStartsAgain) {
  LONG pid = 0;
  {
    _com_ptr_t<ICalculator> calculator = create("ComTest.IdleCalculator");
    ASSERT_TRUE(calculator);
    pid = serverPid(calculator);
    _com_ptr_t<ICalculator> child;
    ASSERT_EQ(calculator->makeChild("kid", &child), S_OK);
    calculator.Release();
    // The child still holds the server.
    EXPECT_FALSE(comtest::processEnds(pid, 2500));
  }
  // A few seconds after the last release, not at once.
  EXPECT_FALSE(comtest::processEnds(pid, 300));
  // The idle delay has to run out within this wait. Together with the short check before it, this
  // shows an end that is delayed but does come.
  EXPECT_TRUE(comtest::processEnds(pid, 15000));
  _com_ptr_t<ICalculator> again = create("ComTest.IdleCalculator");
  ASSERT_TRUE(again);
  EXPECT_NE(serverPid(again), pid);
}

TEST_F(ServerTest, SuspendedServerGivesUpItsNameAndRefusesCreations) {
  _com_ptr_t<ICalculator> calculator = create("ComTest.SuspendCalculator");
  ASSERT_TRUE(calculator);
  const LONG pid = serverPid(calculator);
  std::string owner;
  ASSERT_TRUE(com::objectLocation(calculator, &owner, nullptr));
  ASSERT_EQ(calculator->suspendClasses(), S_OK);

  // A creation on its way to the old server is refused so that the client
  // tries again; the next creation starts a new server.
  std::string out, err;
  // The call goes to the old server's unique name, because the well-known name has been given up
  // and would lead to another process.
  EXPECT_NE(comtest::runProgram({"gdbus", "call", "--session", "--dest", owner, "--object-path",
                                 com::classObjectPath(CLSID_SuspendCalculator), "--method",
                                 "com.brevimark.Lumora.ClassFactory.CreateInstance",
                                 guidToString(IID_ICalculator)},
                                &out, &err),
            0);
  EXPECT_NE(err.find("0x80080006"), std::string::npos) << err;
  _com_ptr_t<ICalculator> fresh = create("ComTest.SuspendCalculator");
  ASSERT_TRUE(fresh);
  // With the name free, the creation led to a new process while the old one was still running for
  // its existing object.
  EXPECT_NE(serverPid(fresh), pid);
  // The old one still serves what it has.
  LONG sum = 0;
  EXPECT_EQ(calculator->add(1, 2, &sum), S_OK);
  calculator.Release();
  EXPECT_TRUE(comtest::processEnds(pid, 15000));
}

TEST_F(ServerTest, CreationIsTriedOnceMoreWhenTheServerWasStopping) {
  HKEY key = nullptr;
  const std::string path = "CLSID\\" + guidToString(CLSID_Retry) + "\\LocalServer32";
  // Registers by hand a class whose program does not exist. Nothing can be started for it, so a
  // creation succeeds only through the fake server that owns the matching bus name.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  const std::string program = "\"/nonexistent/comRetryServer\"";
  // The stored size counts the terminating zero, hence the + 1.
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(program.c_str()),
                 DWORD(program.size() + 1));
  RegCloseKey(key);
  // The fake must own exactly the name that a client works out from the program in LocalServer32,
  // so both are based on comRetryServer.
  const std::string busName = com::busNameForProgram("comRetryServer");
  {
    FakeServer fake(busName, CLSID_Retry, 1);
    _com_ptr_t<ICalculator> calculator;
    ASSERT_EQ(calculator.CreateInstance(CLSID_Retry), S_OK);
    // One refusal and one success: the first call got CO_E_SERVER_STOPPING, and the repeated one
    // got the path checked below.
    EXPECT_EQ(fake.calls(), 2);
    std::string owner, objectPath;
    ASSERT_TRUE(com::objectLocation(calculator, &owner, &objectPath));
    EXPECT_EQ(owner, fake.uniqueName());
    EXPECT_EQ(objectPath, "/objects/7");
  }
  {
    // Once more only: a server that keeps refusing is an error.
    FakeServer fake(busName, CLSID_Retry, 5);
    _com_ptr_t<ICalculator> calculator;
    EXPECT_EQ(calculator.CreateInstance(CLSID_Retry), CO_E_SERVER_STOPPING);
    // The fake would have refused five times, so a count of 2 shows that the client gave up after
    // its one repeat.
    EXPECT_EQ(fake.calls(), 2);
    ComClearErrorInfo();
  }
}

TEST_F(ServerTest, KilledClientDoesNotKeepTheServerAlive) {
  const char* argv[] = {nullptr, "ComTest.KillCalculator", nullptr};
  const std::string client = comtest::built("comTestClient");
  argv[0] = client.c_str();
  GPid child = 0;
  gint out = -1;
  GError* error = nullptr;
  // The child is left for the test to reap, so that waitpid below can collect it after the kill.
  // Its output comes through a pipe, whose read end the test owns and closes.
  ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                       G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &child,
                                       nullptr, &out, nullptr, &error))
      << (error ? error->message : "");
  std::string line;
  char c;
  while (read(out, &c, 1) == 1 && c != '\n') line += c;
  close(out);
  // The client prints the server's process id as its first line. An empty line means it ended
  // without one, and std::stol would throw on it.
  ASSERT_FALSE(line.empty());
  const long pid = std::stol(line);
  // The server has to stay up while its client is alive, so the end seen later is caused by the
  // kill.
  EXPECT_FALSE(comtest::processEnds(pid, 1500));
  // SIGKILL leaves the client no chance to release its object, so the server must notice for
  // itself that the holder has gone.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  g_spawn_close_pid(child);
  EXPECT_TRUE(comtest::processEnds(pid, 15000));
}

TEST_F(ServerTest, LibraryObjectsInAServerCountForTheLibraryNotTheProgram) {
  ASSERT_TRUE(comtest::registerServer("comHostServer"));
  ASSERT_EQ(comtest::runProgram({comtest::built("qorregsvr"),
                                 comtest::built("libcomHostedLibrary.so")}),
            0);
  const char kHosted[] = "ComTest.HostedCalculator";
  _com_ptr_t<IHost> host;
  ASSERT_EQ(host.CreateInstance("ComTest.Host"), S_OK);
  LONG pid = 0;
  ASSERT_EQ(host->processId(&pid), S_OK);
  EXPECT_NE(pid, LONG(getpid()));
  auto locks = [&] {
    // Starts at -1, so a call that fails without writing cannot pass for a real count.
    LONG count = -1;
    EXPECT_EQ(host->get_lockCount(&count), S_OK);
    return count;
  };
  auto canUnloadNow = [&] {
    LONG result = -1;
    EXPECT_EQ(host->canUnloadNow(kHosted, &result), S_OK);
    return HRESULT(result);
  };
  // The host object is the program's one lock.
  EXPECT_EQ(locks(), 1);
  ASSERT_EQ(host->hold(kHosted), S_OK);
  EXPECT_EQ(locks(), 1);
  // The hosted object is counted in its library, which may not be unloaded now, while the
  // program's own count above stays at 1.
  EXPECT_EQ(canUnloadNow(), S_FALSE);
  ASSERT_EQ(host->drop(), S_OK);
  EXPECT_EQ(canUnloadNow(), S_OK);
  EXPECT_EQ(locks(), 1);

  // With none of its own objects left, the program ends although it still
  // holds the library's object.
  ASSERT_EQ(host->hold(kHosted), S_OK);
  EXPECT_EQ(canUnloadNow(), S_FALSE);
  // Takes away the program's only lock. The library's object is still held at this point, and the
  // process must end all the same.
  host.Release();
  EXPECT_TRUE(comtest::processEnds(pid, 15000));
}

}  // namespace
