// Calls between two programs over their direct connection: what the
// connection's end means to each side, the socket's file, and threads that
// call at once.
#include "platform/com/direct.h"
#include "platform/com/module.h"
#include "platform/com/observe.h"
#include "platform/com/tests/calculator.h"
#include "platform/com/wire.h"
#include "platform/win/folders.h"
#include "platform/win/pumpuntil.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "com_test_support.h"

// The calls this program makes into sd-bus on the connections clients made
// to it, seen on their way to the library. sd-bus counts the references of
// a connection and of its messages without atomics: a thread that makes,
// takes, sends or lets go of one without the connection's lock races the
// thread that reads it.
namespace watch {
std::mutex lock;
bool armed = false;
std::set<const sd_bus*> served;
std::vector<std::string> unheld;

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The connection a message was made on or came from.
sd_bus* busOf(sd_bus_message* m) {
  static auto get = next<sd_bus* (*)(sd_bus_message*)>("sd_bus_message_get_bus");
  return get(m);
}

// The Invoke calls this program sends while `capturing`, each its body as
// sd-bus prints it.
bool capturing = false;
std::vector<std::string> invokes;

void capture(sd_bus_message* m) {
  {
    std::lock_guard<std::mutex> hold(lock);
    if (!capturing || g_strcmp0(sd_bus_message_get_member(m), "Invoke") != 0) return;
  }
  // Printed only once sealed; sealed here as the send would, with a
  // number of its own that the connection's next ones follow.
  static uint64_t cookie = uint64_t(1) << 30;
  if (sd_bus_message_seal(m, ++cookie, UINT64_MAX) < 0) return;
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  sd_bus_message_dump(m, out, 0);
  fclose(out);
  std::lock_guard<std::mutex> hold(lock);
  invokes.emplace_back(text, size);
  free(text);
}

void check(const char* what, const sd_bus* bus) {
  std::lock_guard<std::mutex> hold(lock);
  if (armed && bus && served.count(bus) && !com::detail::directConnectionHeld(bus))
    unheld.push_back(what);
}
}  // namespace watch

extern "C" {
int sd_bus_set_server(sd_bus* bus, int b, sd_id128_t id) {
  static auto real = watch::next<int (*)(sd_bus*, int, sd_id128_t)>("sd_bus_set_server");
  std::lock_guard<std::mutex> hold(watch::lock);
  if (watch::armed && b) watch::served.insert(bus);
  return real(bus, b, id);
}
sd_bus* sd_bus_flush_close_unref(sd_bus* bus) {
  static auto real = watch::next<sd_bus* (*)(sd_bus*)>("sd_bus_flush_close_unref");
  watch::check("sd_bus_flush_close_unref", bus);
  {
    // Freed once its messages are: another connection may take its address.
    std::lock_guard<std::mutex> hold(watch::lock);
    watch::served.erase(bus);
  }
  return real(bus);
}
int sd_bus_message_new_method_return(sd_bus_message* call, sd_bus_message** m) {
  static auto real = watch::next<int (*)(sd_bus_message*, sd_bus_message**)>(
      "sd_bus_message_new_method_return");
  watch::check("sd_bus_message_new_method_return", watch::busOf(call));
  return real(call, m);
}
int sd_bus_message_new_method_error(sd_bus_message* call, sd_bus_message** m,
                                    const sd_bus_error* e) {
  static auto real = watch::next<int (*)(sd_bus_message*, sd_bus_message**, const sd_bus_error*)>(
      "sd_bus_message_new_method_error");
  watch::check("sd_bus_message_new_method_error", watch::busOf(call));
  return real(call, m, e);
}
int sd_bus_send(sd_bus* bus, sd_bus_message* m, uint64_t* cookie) {
  static auto real = watch::next<int (*)(sd_bus*, sd_bus_message*, uint64_t*)>("sd_bus_send");
  watch::check("sd_bus_send", bus ? bus : watch::busOf(m));
  return real(bus, m, cookie);
}
int sd_bus_call(sd_bus* bus, sd_bus_message* m, uint64_t usec, sd_bus_error* error,
                sd_bus_message** reply) {
  static auto real = watch::next<int (*)(sd_bus*, sd_bus_message*, uint64_t, sd_bus_error*,
                                         sd_bus_message**)>("sd_bus_call");
  watch::capture(m);
  return real(bus, m, usec, error, reply);
}
int sd_bus_call_async(sd_bus* bus, sd_bus_slot** slot, sd_bus_message* m,
                      sd_bus_message_handler_t callback, void* userdata, uint64_t usec) {
  static auto real = watch::next<int (*)(sd_bus*, sd_bus_slot**, sd_bus_message*,
                                         sd_bus_message_handler_t, void*, uint64_t)>(
      "sd_bus_call_async");
  watch::capture(m);
  return real(bus, slot, m, callback, userdata, usec);
}
sd_bus_message* sd_bus_message_ref(sd_bus_message* m) {
  static auto real = watch::next<sd_bus_message* (*)(sd_bus_message*)>("sd_bus_message_ref");
  if (m) watch::check("sd_bus_message_ref", watch::busOf(m));
  return real(m);
}
sd_bus_message* sd_bus_message_unref(sd_bus_message* m) {
  static auto real = watch::next<sd_bus_message* (*)(sd_bus_message*)>("sd_bus_message_unref");
  if (m) watch::check("sd_bus_message_unref", watch::busOf(m));
  return real(m);
}
}

namespace {

// Kills the server it is called back from, then answers.
class CKiller : public CComObjectRootEx<CComSingleThreadModel>, public IDispatchImpl<ICallback> {
 public:
  BEGIN_COM_MAP(CKiller)
  COM_INTERFACE_ENTRY(ICallback)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT ping(BSTR text, BSTR* answer) override {
    kill(server, SIGKILL);
    *answer = text;
    return S_OK;
  }
  pid_t server = 0;
};

bool exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

std::string socketOf(long pid) { return folders::runtime() + "/com-" + std::to_string(pid); }

// Servers are killed here: each test has processes of its own (a class of
// which each object is a new process), whatever runs beside it.
class DirectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* program : {"comTestServer", "comKillServer"})
      ASSERT_TRUE(comtest::registerServer(program)) << program;
  }
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }

  _com_ptr_t<ICalculator> create(const char* progId, long* pid) {
    _com_ptr_t<ICalculator> calculator;
    HRESULT hr = calculator.CreateInstance(progId);
    EXPECT_EQ(hr, S_OK) << progId;
    LONG id = 0;
    if (calculator) EXPECT_EQ(calculator->processId(&id), S_OK);
    *pid = id;
    return calculator;
  }
  // Has a server send events to a free-threaded sink of this program,
  // whose first does `first` (a CFreeSink::First).
  void sendEvents(int first);
};

TEST_F(DirectTest, AServerKilledDuringACallFailsItAtOnceAndItsObjectsAreGone) {
  long pid = 0;
  _com_ptr_t<ICalculator> calculator = create("ComTest.Solo", &pid);
  ASSERT_TRUE(calculator);
  _com_ptr_t<ICalculator> child;
  ASSERT_EQ(calculator->makeChild("kept", &child), S_OK);
  CComObject<CKiller>* killer = nullptr;
  ASSERT_EQ(CComObject<CKiller>::CreateInstance(&killer), S_OK);
  CComPtr<ICallback> callback(static_cast<ICallback*>(killer));
  killer->server = pid_t(pid);

  BSTR answer;
  EXPECT_EQ(calculator->callBack(callback, "x", &answer), RPC_S_SERVER_UNAVAILABLE);
  ComClearErrorInfo();
  ASSERT_TRUE(comtest::processEnds(pid, 10000));
  // The other objects of that server are known dead without asking anyone.
  LONG sum = 0;
  EXPECT_EQ(child->add(1, 2, &sum), RPC_E_DISCONNECTED);
  ComClearErrorInfo();
}

TEST_F(DirectTest, AClientKilledDuringACallLeavesTheServerFree) {
  const std::string client = comtest::built("comTestClient");
  const char* argv[] = {client.c_str(), "ComTest.Solo", "hang", nullptr};
  GPid child = 0;
  gint out = -1;
  GError* error = nullptr;
  ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                       G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &child,
                                       nullptr, &out, nullptr, &error))
      << (error ? error->message : "");
  // The server's process id, then a line once the client is inside its
  // call (the server waits on the client's callback).
  std::string lines;
  char c;
  while (read(out, &c, 1) == 1) {
    lines += c;
    if (lines.find("in call\n") != std::string::npos) break;
  }
  close(out);
  ASSERT_NE(lines.find("in call\n"), std::string::npos) << lines;
  const long pid = std::stol(lines);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  g_spawn_close_pid(child);
  // Its call fails, its references go and the server ends when idle.
  EXPECT_TRUE(comtest::processEnds(pid, 15000));
}

// A program that keeps a proxy to its end releases it from its static
// destructors, after its main thread's own storage is gone.
TEST_F(DirectTest, AProxyReleasedAfterMainEndsTheProgramCleanly) {
  const std::string client = comtest::built("comTestClient");
  const char* argv[] = {client.c_str(), "ComTest.Calculator", "keep", nullptr};
  gchar* out = nullptr;
  gint status = -1;
  GError* error = nullptr;
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                           nullptr, &out, nullptr, &status, &error))
      << (error ? error->message : "");
  const std::string printed = out ? out : "";
  g_free(out);
  ASSERT_FALSE(printed.empty());
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DirectTest, ASocketLeftByAKilledServerIsReplacedAtTheNextStart) {
  long first = 0;
  {
    _com_ptr_t<ICalculator> calculator = create("ComTest.Solo", &first);
    ASSERT_TRUE(calculator);
    ASSERT_TRUE(exists(socketOf(first)));
    // Killed: it cannot remove its socket (a process starting beside this
    // test may remove it already).
    kill(pid_t(first), SIGKILL);
    ASSERT_TRUE(comtest::processEnds(first, 10000));
  }
  ComClearErrorInfo();
  long second = 0;
  _com_ptr_t<ICalculator> calculator = create("ComTest.Solo", &second);
  ASSERT_TRUE(calculator);
  ASSERT_NE(first, second);
  EXPECT_TRUE(exists(socketOf(second)));
  EXPECT_FALSE(exists(socketOf(first)));
}

TEST_F(DirectTest, ThreadsCallingAtOnceEachGetTheirOwnAnswers) {
  long pid = 0;
  _com_ptr_t<ICalculator> calculator = create("ComTest.Calculator", &pid);
  ASSERT_TRUE(calculator);
  ICalculator* shared = calculator.GetInterfacePtr();
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      const std::string name = "thread" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        LONG sum = 0;
        BSTR text;
        LONG length = 0;
        if (FAILED(shared->add(t * 1000, i, &sum)) ||
            FAILED(shared->describe(name.c_str(), VARIANT_FALSE, 1.0, &text, &length))) {
          ++failed;
          continue;
        }
        if (sum != t * 1000 + i || text.rfind(name + ".", 0) != 0) ++wrong;
      }
      CoUninitialize();
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(wrong, 0);
}

// A call that a server makes back into this program is read on this
// program's reading thread and answered on its apartment's: every touch of
// the server's connection to it holds the connection's lock.
TEST_F(DirectTest, ACallBackIsReadAndAnsweredUnderItsConnectionsLock) {
  long pid = 0;
  _com_ptr_t<ICalculator> calculator = create("ComTest.Calculator", &pid);
  ASSERT_TRUE(calculator);
  CComObject<CPlainEcho>* echo = nullptr;
  ASSERT_EQ(CComObject<CPlainEcho>::CreateInstance(&echo), S_OK);
  CComPtr<ICallback> callback(static_cast<ICallback*>(echo));
  {
    std::lock_guard<std::mutex> hold(watch::lock);
    watch::armed = true;
  }
  BSTR answer;
  for (const char* text : {"one", "two"}) {
    EXPECT_EQ(calculator->callBack(callback, text, &answer), S_OK);
    EXPECT_EQ(answer, text);
  }
  std::lock_guard<std::mutex> hold(watch::lock);
  watch::armed = false;
  // The server's connection to this program was watched from its start.
  EXPECT_FALSE(watch::served.empty());
  EXPECT_EQ(watch::unheld, std::vector<std::string>{});
}

// What this process sends, in order: "method destination path" (an Invoke
// with its member), and for each answer "answered <method> <sender> <reply>".
class Recorder : public com::CallObserver {
 public:
  void sending(const com::ObservedCall& call) override {
    std::string line = std::string(call.method) + " " + call.destination + " " + call.path;
    if (std::string(call.method) == "Invoke" && call.params) {
      const gchar* member = nullptr;
      g_variant_get_child(call.params, 0, "&s", &member);
      line += std::string(" ") + member;
    }
    add(line);
  }
  void answered(const com::ObservedCall& call, const std::string& sender,
                GVariant* reply) override {
    gchar* text = reply ? g_variant_print(reply, FALSE) : g_strdup("none");
    add(std::string("answered ") + call.method + " " + sender + " " + text);
    g_free(text);
  }
  std::vector<std::string> take() {
    std::lock_guard hold(lock_);
    return std::move(lines_);
  }

 private:
  void add(std::string line) {
    std::lock_guard hold(lock_);
    lines_.push_back(std::move(line));
  }
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// A test sees the calls that take the direct road as they are made, with
// the answers of those that wait, and nothing once it has stopped watching.
TEST_F(DirectTest, ATestSeesTheCallsOfItsProcessOnBothRoads) {
  static Recorder recorder;
  com::observeCalls(&recorder);
  long pid = 0;
  std::string owner, path;
  {
    _com_ptr_t<ICalculator> calculator = create("ComTest.Calculator", &pid);
    ASSERT_TRUE(calculator);
    ASSERT_TRUE(com::objectLocation(calculator, &owner, &path));
    LONG sum = 0;
    ASSERT_EQ(calculator->add(2, 3, &sum), S_OK);
  }
  com::observeCalls(nullptr);
  long again = 0;
  EXPECT_TRUE(create("ComTest.Calculator", &again));
  std::vector<std::string> calls;
  for (const std::string& line : recorder.take())
    if (line.find("Address") == std::string::npos &&
        line.find("QueryInterface") == std::string::npos && line.find("AddRef") == std::string::npos)
      calls.push_back(line);
  const std::string object = owner + " " + path;
  const std::vector<std::string> expected = {
      "CreateInstance " + com::busNameForProgram("comTestServer") + " " +
          com::classObjectPath(CLSID_Calculator),
      "answered CreateInstance " + owner + " ('" + path + "',)",
      "Invoke " + object + " processId",
      "answered Invoke " + owner + " ((3, <" + std::to_string(pid) + ">), [])",
      "Invoke " + object + " add",
      "answered Invoke " + owner + " ((3, <5>), [])",
      "Release " + object};
  EXPECT_EQ(calls, expected);
}

// A call's values go into the same message whether they are written
// straight into it or, as for a test that watches the calls, through the
// GVariants that the bus road uses: a value of every kind the wire
// carries, from an STA and from the MTA.
TEST_F(DirectTest, AnInvokeIsTheSameMessageWhetherATestWatchesItOrNot) {
  static Recorder recorder;
  long pid = 0;
  _com_ptr_t<ICalculator> calculator = create("ComTest.Calculator", &pid);
  ASSERT_TRUE(calculator);
  auto value = [](VARTYPE vt, auto set) {
    VARIANT v;
    v.vt = vt;
    set(v);
    return v;
  };
  auto bytes = [&](std::vector<uint8_t> content) {
    return value(VT_ARRAY | VT_UI1, [&](VARIANT& v) {
      v.parray = std::make_shared<SAFEARRAY>();
      v.parray->bytes = std::move(content);
    });
  };
  auto array = [&](std::vector<VARIANT> items) {
    return value(VT_ARRAY | VT_VARIANT, [&](VARIANT& v) {
      v.parray = std::make_shared<SAFEARRAY>();
      v.parray->elementType = VT_VARIANT;
      v.parray->variants = std::move(items);
    });
  };
  // The server's own object comes back to it as itself: the same path at
  // each call (an object of ours would be exported anew once released).
  VARIANT object;
  object.vt = VT_DISPATCH;
  object.pdispVal = calculator.GetInterfacePtr();
  object.pdispVal->AddRef();
  std::vector<VARIANT> args = {
      VARIANT(),
      value(VT_NULL, [](VARIANT&) {}),
      value(VT_BSTR, [](VARIANT& v) { v.bstrVal = "caf\xc3\xa9 \xe2\x82\xac"; }),
      value(VT_BSTR, [](VARIANT&) {}),
      value(VT_I2, [](VARIANT& v) { v.iVal = -2; }),
      value(VT_I4, [](VARIANT& v) { v.lVal = -70000; }),
      value(VT_INT, [](VARIANT& v) { v.intVal = 7; }),
      value(VT_UI4, [](VARIANT& v) { v.ulVal = 0xFFFFFFFFu; }),
      value(VT_UINT, [](VARIANT& v) { v.uintVal = 9; }),
      value(VT_UI1, [](VARIANT& v) { v.bVal = 255; }),
      value(VT_I8, [](VARIANT& v) { v.llVal = -(int64_t(1) << 40); }),
      value(VT_R4, [](VARIANT& v) { v.fltVal = 1.5f; }),
      value(VT_R8, [](VARIANT& v) { v.dblVal = -0.125; }),
      value(VT_DATE, [](VARIANT& v) { v.date = 4500.5; }),
      value(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_TRUE; }),
      value(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_FALSE; }),
      value(VT_ERROR, [](VARIANT& v) { v.scode = E_FAIL; }),
      object,
      value(VT_UNKNOWN, [](VARIANT& v) { v.punkVal = nullptr; }),
      bytes({0, 1, 254}),
      bytes({}),
      array({value(VT_I4, [](VARIANT& v) { v.lVal = 1; }), array({}),
             array({value(VT_BSTR, [](VARIANT& v) { v.bstrVal = "in"; }), object})}),
  };
  // The bodies of the Invokes sent, from this thread's STA or from the MTA.
  auto sent = [&](bool watched) {
    std::vector<std::string> bodies;
    for (bool fromMta : {false, true}) {
      com::observeCalls(watched ? &recorder : nullptr);
      {
        std::lock_guard<std::mutex> hold(watch::lock);
        watch::capturing = true;
        watch::invokes.clear();
      }
      auto call = [&] {
        std::vector<VARIANT> copy = args;
        VARIANT result;
        // Read and refused by the server: only the call is looked at.
        EXPECT_TRUE(
            FAILED(com::InvokeByName(calculator, "noSuchMember", DISPATCH_METHOD, copy, &result)));
      };
      if (fromMta) {
        std::thread([&] {
          CoInitializeEx(nullptr, COINIT_MULTITHREADED);
          call();
          CoUninitialize();
        }).join();
      } else {
        call();
      }
      std::lock_guard<std::mutex> hold(watch::lock);
      watch::capturing = false;
      EXPECT_EQ(watch::invokes.size(), 1u) << (fromMta ? "MTA" : "STA");
      bodies.insert(bodies.end(), watch::invokes.begin(), watch::invokes.end());
    }
    com::observeCalls(nullptr);
    recorder.take();
    return bodies;
  };
  const std::vector<std::string> straight = sent(false);
  const std::vector<std::string> throughGVariants = sent(true);
  EXPECT_EQ(straight, throughGVariants);
  // Each holds every value, down to the innermost.
  for (const std::string& body : straight) {
    EXPECT_NE(body.find("noSuchMember"), std::string::npos) << body;
    EXPECT_NE(body.find("caf\xc3\xa9"), std::string::npos) << body;
    EXPECT_NE(body.find("\"in\""), std::string::npos) << body;
  }
}

}  // namespace

namespace {

class CAnswer : public CComObjectRootEx<CComSingleThreadModel>, public IDispatchImpl<ICallback> {
 public:
  BEGIN_COM_MAP(CAnswer)
  COM_INTERFACE_ENTRY(ICallback)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT ping(BSTR text, BSTR* answer) override {
    *answer = text + " on " + std::to_string(gettid());
    return S_OK;
  }
};

CComPtr<ICallback> newAnswer() {
  CComObject<CAnswer>* answer = nullptr;
  CComObject<CAnswer>::CreateInstance(&answer);
  return CComPtr<ICallback>(static_cast<ICallback*>(answer));
}

}  // namespace

namespace {

// A free-threaded sink: the server's events to it run in this program's
// MTA.
class CFreeSink : public CComObjectRootEx<CComMultiThreadModel>,
                  public IDispatchImpl<_ICalculatorEvents> {
 public:
  // What the first event does before it returns.
  enum class First { Returns, CallsTheSender, WaitsForTheSecond, PumpsMessagesUntilTheSecond };
  BEGIN_COM_MAP(CFreeSink)
  COM_INTERFACE_ENTRY(_ICalculatorEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT tick(LONG n, BSTR) override {
    // Events this thread is inside: one that begins inside another ran
    // within it.
    static thread_local int depth = 0;
    std::unique_lock<std::mutex> hold(lock);
    if (depth++ > 0) nested = true;
    if (inside++ > 0) overlapped = true;
    ticks.push_back(n);
    arrived.notify_all();
    if (n == 1 && first == First::CallsTheSender) {
      // Answered once the server has sent every event.
      hold.unlock();
      LONG pid = 0;
      calledBack = sender->processId(&pid) == S_OK && pid > 0;
      hold.lock();
    }
    // A call that waits for what the next one brings.
    auto second = [&] { return ticks.size() >= 2; };
    if (n == 1 && first == First::WaitsForTheSecond)
      sawSecond = arrived.wait_for(hold, std::chrono::seconds(10), second);
    if (n == 1 && first == First::PumpsMessagesUntilTheSecond) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!second() && std::chrono::steady_clock::now() < until) {
        hold.unlock();
        pumpWaitingMessages();
        hold.lock();
        arrived.wait_for(hold, std::chrono::milliseconds(10), second);
      }
      sawSecond = second();
    }
    --depth;
    --inside;
    ++returned;
    return S_OK;
  }
  HRESULT done() override {
    std::lock_guard<std::mutex> hold(lock);
    finished = true;
    return S_OK;
  }
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<LONG> ticks;
  bool finished = false;
  First first = First::Returns;
  ICalculator* sender = nullptr;
  bool calledBack = false;
  bool sawSecond = false;
  // Events running at once, and whether one began before the one before
  // it had returned.
  int inside = 0;
  bool overlapped = false;
  bool nested = false;
  int returned = 0;
};

}  // namespace

// The events one server thread sends to an object of this program's MTA
// run in the order they were sent, as in an STA, each after the one before
// has returned, also when that one waits for its own call out; one that
// waits for what the next one brings does not hold back those behind it,
// which still run in their order.
TEST_F(DirectTest, EventsToAFreeThreadedSinkArriveInOrder) {
  using First = CFreeSink::First;
  const struct {
    First first;
    const char* name;
  } cases[] = {
      {First::Returns, "none waits"},
      {First::CallsTheSender, "the first calls the server that sends them"},
      {First::WaitsForTheSecond, "the first waits for the second"},
      {First::PumpsMessagesUntilTheSecond, "the first pumps its messages until the second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sendEvents(int(c.first));
  }
}

void DirectTest::sendEvents(int first) {
  long pid = 0;
  _com_ptr_t<ICalculator> calculator = create("ComTest.Calculator", &pid);
  ASSERT_TRUE(calculator);
  CComObject<CFreeSink>* sink = nullptr;
  ASSERT_EQ(CComObject<CFreeSink>::CreateInstance(&sink), S_OK);
  CComPtr<IUnknown> held(sink->GetUnknown());
  sink->first = CFreeSink::First(first);
  sink->sender = calculator.GetInterfacePtr();
  CComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(calculator->QueryInterface(IID_IConnectionPointContainer,
                                       reinterpret_cast<void**>(&container.p)),
            S_OK);
  CComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(DIID__ICalculatorEvents, &point.p), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(held, &cookie), S_OK);
  const LONG count = 300;
  ASSERT_EQ(calculator->fireEvents(count), S_OK);
  ASSERT_TRUE(comtest::pumpUntil(
      [&] {
        std::lock_guard<std::mutex> hold(sink->lock);
        return sink->finished && sink->returned == count;
      },
      20000));
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  std::vector<LONG> expected;
  for (LONG n = 1; n <= count; ++n) expected.push_back(n);
  // Done came last: every tick had run before it.
  std::lock_guard<std::mutex> hold(sink->lock);
  EXPECT_EQ(sink->ticks, expected);
  using First = CFreeSink::First;
  EXPECT_EQ(sink->sawSecond,
            sink->first == First::WaitsForTheSecond ||
                sink->first == First::PumpsMessagesUntilTheSecond);
  EXPECT_EQ(sink->calledBack, sink->first == First::CallsTheSender);
  // Only one that waits for the next lets the next begin before it returns.
  if (!sink->sawSecond) EXPECT_FALSE(sink->overlapped);
  // None ran inside another, not even inside one that pumps its thread's
  // messages.
  EXPECT_FALSE(sink->nested);
}

// The server calls back on one connection to this process; the apartment
// that took its first calls ends, and the next ones still arrive.
TEST_F(DirectTest, CallsBackGoOnArrivingWhenTheApartmentThatTookThemEnds) {
  long pid = 0;
  _com_ptr_t<ICalculator> calculator = create("ComTest.Calculator", &pid);
  ASSERT_TRUE(calculator);
  ICalculator* shared = calculator.GetInterfacePtr();
  std::string workerAnswer;
  std::thread worker([&] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
      CComPtr<ICallback> answer = newAnswer();
      BSTR text;
      if (SUCCEEDED(shared->callBack(answer, "worker", &text))) workerAnswer = text;
    }
    CoUninitialize();
  });
  worker.join();
  EXPECT_NE(workerAnswer.find("worker"), std::string::npos) << workerAnswer;
  CComPtr<ICallback> answer = newAnswer();
  BSTR text;
  ASSERT_EQ(shared->callBack(answer, "main", &text), S_OK);
  EXPECT_NE(text.find("main on " + std::to_string(gettid())), std::string::npos) << text;
}

namespace {

// An echo that counts the times it is asked for ICallback, and its pings:
// this program looks each ping up through its interface, and what servers
// asked over the wire is the rest.
class CCountingEcho : public CPlainEcho {
 public:
  HRESULT _InternalQueryInterface(REFIID iid, void** object) {
    if (iid == IID_ICallback) ++asked;
    return CPlainEcho::_InternalQueryInterface(iid, object);
  }
  HRESULT ping(BSTR text, BSTR* answer) override {
    ++pinged;
    return CPlainEcho::ping(text, answer);
  }
  std::atomic<int> asked{0};
  std::atomic<int> pinged{0};
};

// A server that has let go of an object it was passed, and is passed it
// again, knows already which interfaces it has: an object's interfaces
// never change, so it asks its owner once, not once per call.
TEST_F(DirectTest, AnObjectPassedAgainIsAskedForItsInterfaceOnce) {
  long keeperPid = 0, callerPid = 0;
  _com_ptr_t<ICalculator> keeper = create("ComTest.Solo", &keeperPid);
  _com_ptr_t<ICalculator> caller = create("ComTest.Solo", &callerPid);
  ASSERT_TRUE(keeper);
  ASSERT_TRUE(caller);
  ASSERT_NE(keeperPid, callerPid);
  CComObject<CCountingEcho>* echo = nullptr;
  ASSERT_EQ(CComObject<CCountingEcho>::CreateInstance(&echo), S_OK);
  CComPtr<ICallback> callback(static_cast<ICallback*>(echo));
  // Kept by one server, the object stays where it is for the other, whose
  // proxy of it ends with each call.
  ASSERT_EQ(keeper->keep(callback), S_OK);
  echo->asked = 0;
  BSTR answer;
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_EQ(caller->callBack(callback, text, &answer), S_OK);
    EXPECT_EQ(answer, text);
  }
  EXPECT_EQ(echo->pinged.load(), 3);
  EXPECT_EQ(echo->asked.load() - echo->pinged.load(), 1);
}

// With no one else keeping it, the object's place lasts from one call to
// the next all the same: the server's release, sent after its answer, is
// read after the caller has its answer. It still comes, and every
// reference the server was given goes back.
TEST_F(DirectTest, AnObjectPassedInCallAfterCallIsAskedForItsInterfaceOnceAndLetGoAfter) {
  long pid = 0;
  _com_ptr_t<ICalculator> server = create("ComTest.Solo", &pid);
  ASSERT_TRUE(server);
  CComObject<CCountingEcho>* echo = nullptr;
  ASSERT_EQ(CComObject<CCountingEcho>::CreateInstance(&echo), S_OK);
  CComPtr<ICallback> callback(static_cast<ICallback*>(echo));
  auto references = [&] {
    echo->AddRef();
    return echo->Release();
  };
  BSTR answer;
  const std::vector<std::string> texts = {"one", "two", "three", "four", "five"};
  for (const std::string& text : texts) {
    ASSERT_EQ(server->callBack(callback, text, &answer), S_OK);
    EXPECT_EQ(answer, text);
  }
  EXPECT_EQ(echo->pinged.load(), int(texts.size()));
  EXPECT_EQ(echo->asked.load() - echo->pinged.load(), 1);
  EXPECT_TRUE(comtest::pumpUntil([&] { return references() == 1; }, 10000))
      << references() << " references held";
}

// A direct connection made by hand to the socket `path`, as a caller makes
// one. What came of a call on it: an answer (any reply, errors included),
// the connection closed by the server, or nothing within 10 s.
enum class Outcome { Answered, Closed, Nothing };

struct HandConnection {
  sd_bus* bus = nullptr;
  HandConnection(const std::string& path, const char* client) {
    if (sd_bus_new(&bus) < 0) return;
    // Far beyond an answer on a loaded machine, well within the test's time.
    sd_bus_set_method_call_timeout(bus, 10'000'000);
    sd_bus_message* hello = nullptr;
    if (sd_bus_set_address(bus, ("unix:path=" + path).c_str()) < 0 || sd_bus_start(bus) < 0 ||
        sd_bus_message_new_method_call(bus, &hello, nullptr, "/", com::kDirectInterface, "Hello") < 0 ||
        sd_bus_message_append_basic(hello, 's', client) < 0 ||
        sd_bus_message_set_expect_reply(hello, 0) < 0 || sd_bus_send(bus, hello, nullptr) < 0) {
      // A server that closed it at once: the call below says so.
    }
    if (hello) sd_bus_message_unref(hello);
  }
  ~HandConnection() {
    if (bus) sd_bus_flush_close_unref(bus);
  }
  Outcome ask() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus, nullptr, "/", "org.freedesktop.DBus.Peer", "Ping", &error,
                                     &reply, "");
    const std::string name = error.name ? error.name : "";
    sd_bus_error_free(&error);
    if (reply) sd_bus_message_unref(reply);
    if (r == -ETIMEDOUT) return Outcome::Nothing;
    if (r >= 0 || (!name.empty() && name != "org.freedesktop.DBus.Error.NoReply" &&
                   name.find("Disconnected") == std::string::npos &&
                   sd_bus_is_open(bus) > 0))
      return Outcome::Answered;
    return Outcome::Closed;
  }
};

int descriptorsOf(pid_t pid) {
  int n = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++n;
  return n;
}

// Many connections to one server, with few descriptors left to it: those
// beyond what it takes, or beyond what it can open, are closed at once
// (their callers fail at once, none waits), and it goes on serving.
TEST_F(DirectTest, ConnectionsBeyondWhatAServerCanTakeAreRefusedAndItGoesOnServing) {
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(session);
  const std::string client = g_dbus_connection_get_unique_name(session);
  const struct {
    const char* what;
    int spare;  // descriptors left to the server beyond those it holds
  } cases[] = {
      {"its bound comes first", 100},
      {"its descriptors run out first", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    long pid = 0;
    _com_ptr_t<ICalculator> calculator = create("ComTest.Solo", &pid);
    ASSERT_TRUE(calculator);
    const rlimit limit{rlim_t(descriptorsOf(pid_t(pid)) + c.spare), 4096};
    rlimit before{};
    ASSERT_EQ(prlimit(pid_t(pid), RLIMIT_NOFILE, &limit, &before), 0);

    std::vector<std::unique_ptr<HandConnection>> many;
    int answered = 0, closed = 0, nothing = 0;
    for (int i = 0; i < c.spare + 20; ++i) {
      many.push_back(std::make_unique<HandConnection>(socketOf(pid), client.c_str()));
      switch (many.back()->ask()) {
        case Outcome::Answered: ++answered; break;
        case Outcome::Closed: ++closed; break;
        case Outcome::Nothing: ++nothing; break;
      }
    }
    EXPECT_EQ(nothing, 0);
    EXPECT_GT(answered, 0);
    EXPECT_GT(closed, 0);
    // Still serving: a server that ran out of descriptors ended at once.
    LONG sum = 0;
    EXPECT_EQ(calculator->add(1, 2, &sum), S_OK);
    EXPECT_EQ(sum, 3);

    // Once they are closed, new connections are taken again.
    many.clear();
    EXPECT_TRUE(comtest::pumpUntil(
        [&] { return HandConnection(socketOf(pid), client.c_str()).ask() == Outcome::Answered; },
        30000));
    prlimit(pid_t(pid), RLIMIT_NOFILE, &before, nullptr);
  }
  g_object_unref(session);
}

// A connection that never says who it is holds nothing for long.
TEST_F(DirectTest, AConnectionThatSaysNothingIsClosedWithinSeconds) {
  long pid = 0;
  _com_ptr_t<ICalculator> calculator = create("ComTest.Solo", &pid);
  ASSERT_TRUE(calculator);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socketOf(pid);
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1) << "still open after 30 s";
  char c;
  EXPECT_EQ(read(fd, &c, 1), 0);
  close(fd);
  LONG sum = 0;
  EXPECT_EQ(calculator->add(2, 2, &sum), S_OK);
}

}  // namespace
