// Relays of libqorRelays.so (registered and created as pages create them)
// with C++ sinks connected: the broker's waitress, a retriever of qorCache
// and the document-activity monitors of the indexing service and of the
// thumbnail service, each started by the private bus; and a source of this
// process that shows what a relay leaves connected.
#include "indexsvc/qorlumorasvc.h"
#include "platform/com/ocidl.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/kernel.h"
#include "platform/win/msgloop.h"
#include "platform/win/registry.h"
#include "platform/xml/msxml.h"
#include "relays/qorrelays.h"
#include "runtime/document.h"
#include "runtime/registrykey.h"
#include "runtime/testing/httpserver.h"
#include "thumbservice/qortmonitor.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using httptest::HttpAnswer;
using httptest::HttpRequest;

// Built at the first call and kept through a static pointer that is not deleted, so no destructor
// runs against the server's work at process exit. Every request gets the same answer whatever it
// asks, which is why the tests can use any command or document id.
httptest::HttpServer& http() {
  static auto* server = new httptest::HttpServer([](const HttpRequest&) {
    return HttpAnswer{200, "OK", "text/xml",
                      "<SOAP-ENV:Envelope xmlns:SOAP-ENV='http://schemas.xmlsoap.org/soap/envelope/'>"
                      "<SOAP-ENV:Body><shuttle-response><authorization return-code='0'/>"
                      "<command-set return-code='0'><command return-code='0'/></command-set>"
                      "</shuttle-response></SOAP-ENV:Body></SOAP-ENV:Envelope>"};
  });
  return *server;
}

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("relays-test", kWithBus) {}

 protected:
  // Writes the settings that the programs started later read. Building user.xml calls http(), so
  // the test server is already listening when its port number goes into the server entry named
  // "Remote"; the waitress and retriever tests reach it by that name.
  void prepareFolders() override {
    const std::string root = SessionEnvironment::root();
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, getProductRegistryPath().c_str(), 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &key, nullptr);
    const char yes[] = "yes";
    // The size counts the terminating zero as REG_SZ data requires: sizeof yes is 4 for the three
    // letters.
    RegSetValueExW(key, "configured", 0, REG_SZ, reinterpret_cast<const BYTE*>(yes), sizeof yes);
    RegCloseKey(key);
    fs::create_directories(root + "/state/Brevimark/Lumora");
    bustest::writeFile(root + "/state/Brevimark/Lumora/system.xml",
                       "<properties><user name='tester'/><stores>"
                       "<storage class='documents' type='jet' name='docs.qzstore' selected='true' "
                       "provider='Microsoft.Jet.OLEDB.4.0;'/></stores>"
                       "<thumbnail enabled='true' turbo='false'><jit enabled='true'/>"
                       "<background enabled='true' speed='fast' threads='1'/></thumbnail>"
                       "</properties>");
    fs::create_directories(root + "/data/Brevimark/Lumora");
    bustest::writeFile(root + "/data/Brevimark/Lumora/user.xml",
                       "<properties><servers><server protocol='soap'><name>Remote</name>"
                       "<soap><protocol>http</protocol><method>post</method><ip>127.0.0.1</ip>"
                       "<port>" + std::to_string(http().port()) +
                           "</port><path>/shuttle</path></soap></server></servers></properties>");
    // The handle is not closed, so the named mutex exists for as long as this test process runs
    // and other processes of the session can find it.
    CreateMutexW(nullptr, FALSE, "Global\\QOR_Lumora_UI_Running");
  }
  // An ASSERT leaves this function at the first registration that fails, with the program's path
  // and the reason in the message. The classes which the tests create by CLSID come from these
  // programs and libraries.
  void setUpSession() override {
    std::string err;
    const std::string build = LUMORA_BUILD_DIR;
    for (const std::string& program :
         {build + "/settings/qorProperties", build + "/indexsvc/qorLumoraSvc",
          build + "/broker/qorLumora", build + "/cache/qorCache", build + "/launcher/qorLaunch",
          build + "/thumbservice/qorTMonitor"})
      ASSERT_TRUE(bustest::registerServer(program, &err)) << program << ": " << err;
    for (const std::string& library : {build + "/tools/libqortools.so", build + "/relays/libqorRelays.so"})
      ASSERT_TRUE(bustest::registerLibrary(library, false, &err)) << library << ": " << err;
  }
};

// Runs during static initialization, so the environment is known before the test runner starts.
// The framework takes ownership of the object and deletes it, so nothing here may delete it too.
const auto* const session [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(new Session);

// Polls `done` while dispatching this thread's main context, because calls from other processes
// reach the sinks through that dispatching; a plain sleep would keep the events out. The condition
// is tested before the deadline, so one that already holds succeeds at once. A test that expects
// nothing to happen pays the full timeout.
bool waitFor(const std::function<bool()>& done, int timeoutMs = 30000) {
  GMainContext* context = GetThreadMainContext();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The iteration does not block, and the 2 ms pause comes only when nothing was ready, so a
    // burst of events is handled without gaps and an idle wait does not spin.
    if (!g_main_context_iteration(context, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// One event as a page's handler receives it.
struct Event {
  DISPID dispid;
  std::vector<VARIANT> args;  // declaration order
};

// A page's handlers: records every event it receives through Invoke.
class CPageSinkObject : public CComObjectRootEx<CComSingleThreadModel>, public IDispatch {
 public:
  BEGIN_COM_MAP(CPageSinkObject)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT GetIDsOfNames(REFIID, const char* const*, UINT, LCID, DISPID*) override {
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                 UINT*) override {
    Event e{id, {}};
    // IDispatch passes arguments last first, so the walk from cArgs down to 1 restores declaration
    // order. With two arguments, rgvarg[1] is stored first and rgvarg[0] second, and args[0] is
    // then the event's first parameter. A null `params` gives an event with no arguments.
    for (UINT i = params ? params->cArgs : 0; i > 0; --i) e.args.push_back(params->rgvarg[i - 1]);
    events.push_back(e);
    // The event is stored before the callback runs, so a handler already finds it in `events`. The
    // callback gets a reference into the vector and must not use it after adding to or clearing
    // the vector.
    if (onEvent) onEvent(events.back());
    return S_OK;
  }
  std::vector<Event> events;
  std::function<void(const Event&)> onEvent;
};

// Lets a connection point take the page sink for any event interface.
template <const IID* piid>
class CTypedPageSink final : public IUnknown {
 public:
  // Holds a reference on the inner sink for its own lifetime, while its own count starts at 0: the
  // first holder has to AddRef it, as the CComPtr in connect() does.
  explicit CTypedPageSink(CComObject<CPageSinkObject>* inner) : inner_(inner) { inner_->AddRef(); }
  ~CTypedPageSink() { inner_->Release(); }
  HRESULT QueryInterface(REFIID iid, void** object) override {
    // A dispinterface adds no methods to IDispatch's table, so the inner sink's IDispatch can
    // stand for any event interface. The reference is taken on the inner object, since that is the
    // pointer handed out; the IUnknown branch counts on the wrapper instead.
    if (iid == *piid || iid == IID_IDispatch) {
      *object = static_cast<IDispatch*>(inner_);
      inner_->AddRef();
      return S_OK;
    }
    if (iid == IID_IUnknown) {
      *object = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is copied first because the member is gone once the object has deleted itself.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 private:
  CComObject<CPageSinkObject>* inner_;
  ULONG refs_ = 0;
};

// Connects a fresh sink to the relay's connection point for *piid. The caller owns one reference
// on the returned sink and must Release it. When the relay has no such connection point the sink
// is still returned, but the cookie stays 0, which is what the tests check.
template <const IID* piid>
CComObject<CPageSinkObject>* connect(IUnknown* relay, DWORD* cookie) {
  CComObject<CPageSinkObject>* sink = nullptr;
  CComObject<CPageSinkObject>::CreateInstance(&sink);
  // A new CComObject starts with no reference. Without this one, the release of the typed wrapper
  // would destroy the sink that the caller is about to use.
  sink->AddRef();
  CComPtr<IConnectionPointContainer> container;
  relay->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container.p));
  CComPtr<IConnectionPoint> point;
  if (container) container->FindConnectionPoint(*piid, &point.p);
  // The local pointer lets go at the end of the function; from then on the wrapper lives by the
  // reference that Advise gave the connection point. If there was no point to advise, the wrapper
  // ends here and releases its hold on the sink.
  CComPtr<IUnknown> typed(new CTypedPageSink<piid>(sink));
  *cookie = 0;
  if (point) point->Advise(typed, cookie);
  return sink;
}

// The reference that QueryInterface takes travels out inside the VARIANT. The object has to offer
// IDispatch, since the type is set to VT_DISPATCH without looking at the result.
VARIANT objectValue(IUnknown* object) {
  VARIANT v;
  v.vt = VT_DISPATCH;
  object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&v.pdispVal));
  return v;
}

VARIANT heldObject(IRelay* relay) {
  VARIANT v;
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void. After
  // a failed call the value is still returned and the caller's own check of its type reports
  // again.
  EXPECT_EQ(relay->get_Object(&v), S_OK);
  return v;
}

// A waitress of this process: counts the sinks connected to it and fires
// orderStatus on request.
class CLocalWaitress : public CComObjectRootEx<CComSingleThreadModel>,
                       public IConnectionPointContainerImpl<CLocalWaitress>,
                       public CProxy_IWaitressEvents<CLocalWaitress>,
                       public IDispatchImpl<IWaitress> {
 public:
  BEGIN_COM_MAP(CLocalWaitress)
  COM_INTERFACE_ENTRY(IWaitress)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()
  BEGIN_CONNECTION_POINT_MAP(CLocalWaitress)
  CONNECTION_POINT_ENTRY(DIID__IWaitressEvents)
  END_CONNECTION_POINT_MAP()
  HRESULT order(IOrder*, VARIANT_BOOL) override { return S_OK; }
  HRESULT abort(BSTR) override { return S_OK; }
  int sinks() {
    int n = 0;
    // Unadvise can leave an empty slot in the array, so counting the non-null entries gives the
    // connected sinks where GetSize would give the slots.
    for (int i = 0; i < m_vec.GetSize(); ++i) n += m_vec.GetAt(i) != nullptr;
    return n;
  }
};

class RelayTest : public ::testing::Test {
 protected:
  // S_OK is demanded exactly: CoInitializeEx answers S_FALSE on a thread that is already
  // initialized, so a missing CoUninitialize of an earlier test shows up here.
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }
};

TEST_F(RelayTest, AWaitressRelayRaisesOrderStatusAndNullInsideTheHandlerStopsIt) {
  IRelayPtr relay;
  ASSERT_EQ(relay.CreateInstance(CLSID_WaitressRelay, nullptr, CLSCTX_ALL), S_OK);
  DWORD cookie = 0;
  CComObject<CPageSinkObject>* sink = connect<&DIID__IWaitressEvents>(relay, &cookie);
  ASSERT_NE(cookie, 0u);
  IWaitressPtr waitress;
  ASSERT_EQ(waitress.CreateInstance(CLSID_Waitress, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(relay->put_Object(objectValue(waitress)), S_OK);
  EXPECT_EQ(heldObject(relay).vt, VT_DISPATCH);
  // Runs inside the relay's own raising of the event, so put_Object re-enters the relay while it
  // is still walking its sinks. The relay must survive losing its source at that moment.
  sink->onEvent = [&](const Event&) {
    VARIANT none;
    none.vt = VT_NULL;
    relay->put_Object(none);
  };
  IOrderPtr order;
  ASSERT_EQ(order.CreateInstance(CLSID_order, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(order->put_request("<request><command name='Ping'/><servers><name>Remote</name>"
                               "</servers></request>"),
            S_OK);
  ASSERT_EQ(waitress->order(order, VARIANT_TRUE), S_OK);
  ASSERT_TRUE(waitFor([&] { return !sink->events.empty(); }));
  // Only the first: the handler detached the relay.
  EXPECT_FALSE(waitFor([&] { return sink->events.size() > 1; }, 3000));
  ASSERT_EQ(sink->events.size(), 1u);
  const auto& e = sink->events[0];
  EXPECT_EQ(e.dispid, 1);
  ASSERT_EQ(e.args.size(), 2u);
  EXPECT_EQ(e.args[0].vt, VT_I4);
  // Which of the two states comes first depends on how far the order has got by then, so both are
  // accepted. The handler has cut off whatever follows.
  EXPECT_TRUE(e.args[0].lVal == OS_PENDING || e.args[0].lVal == OS_COMPLETE);
  ASSERT_EQ(e.args[1].vt, VT_DISPATCH);
  // The order arrives as a plain IDispatch; asking it for IOrder shows that a usable order was
  // passed on and not just some object.
  CComPtr<IOrder> received;
  ASSERT_EQ(e.args[1].pdispVal->QueryInterface(IID_IOrder, reinterpret_cast<void**>(&received.p)), S_OK);
  EXPECT_EQ(heldObject(relay).vt, VT_NULL);
  sink->Release();
}

// Tries the values a script may assign to Object. Null, empty, 0 and false detach the source and
// succeed; other values that are not objects are refused with E_INVALIDARG and change nothing. So
// the number 0 leaves 0 sinks in the waitress, while the number 1 leaves the 1 that was there.
TEST_F(RelayTest, TheObjectTable) {
  IRelayPtr relay;
  ASSERT_EQ(relay.CreateInstance(CLSID_WaitressRelay, nullptr, CLSCTX_ALL), S_OK);
  EXPECT_EQ(heldObject(relay).vt, VT_NULL);
  CComObject<CLocalWaitress>* waitress = nullptr;
  CComObject<CLocalWaitress>::CreateInstance(&waitress);
  waitress->AddRef();
  const struct {
    const char* what;
    VARIANT value;
    HRESULT result;
    bool keeps;
  } cases[] = {
      {"null", [] { VARIANT v; v.vt = VT_NULL; return v; }(), S_OK, false},
      {"empty", VARIANT(), S_OK, false},
      {"0", [] { VARIANT v; v.vt = VT_I4; v.lVal = 0; return v; }(), S_OK, false},
      {"false", [] { VARIANT v; v.vt = VT_BOOL; v.boolVal = VARIANT_FALSE; return v; }(), S_OK, false},
      {"1", [] { VARIANT v; v.vt = VT_I4; v.lVal = 1; return v; }(), E_INVALIDARG, true},
      {"abc", [] { VARIANT v; v.vt = VT_BSTR; v.bstrVal = "abc"; return v; }(), E_INVALIDARG, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from an attached waitress, as the rows before may have detached it. After
    // the row "1", which keeps the object, this assigns the same waitress a second time, and the
    // count of 1 below shows that the relay does not connect twice.
    ASSERT_EQ(relay->put_Object(objectValue(static_cast<IWaitress*>(waitress))), S_OK);
    EXPECT_EQ(waitress->sinks(), 1);
    EXPECT_EQ(relay->put_Object(c.value), c.result);
    EXPECT_EQ(heldObject(relay).vt, c.keeps ? VT_DISPATCH : VT_NULL);
    EXPECT_EQ(waitress->sinks(), c.keeps ? 1 : 0);
  }
  // The last row, "abc", left the waitress attached. It is detached here so that the count of 0
  // further down speaks for the retriever relay alone.
  ASSERT_EQ(relay->put_Object(VARIANT()), S_OK);
  // A waitress is not a retriever: the retriever relay stays empty.
  IRelayPtr retrieverRelay;
  ASSERT_EQ(retrieverRelay.CreateInstance(CLSID_RetrieverRelay, nullptr, CLSCTX_ALL), S_OK);
  // An object without the wanted events is accepted with S_OK, yet it is not held: a page learns
  // of the mismatch only by reading Object back.
  EXPECT_EQ(retrieverRelay->put_Object(objectValue(static_cast<IWaitress*>(waitress))), S_OK);
  EXPECT_EQ(heldObject(retrieverRelay).vt, VT_NULL);
  EXPECT_EQ(waitress->sinks(), 0);
  waitress->Release();
}

TEST_F(RelayTest, ANullSiteAndTheRelaysEndLeaveNoSinkInTheSource) {
  CComObject<CLocalWaitress>* waitress = nullptr;
  CComObject<CLocalWaitress>::CreateInstance(&waitress);
  waitress->AddRef();
  {
    // The relay and the interfaces taken from it live in this inner block, so the last reference
    // goes at its closing brace while the waitress is still there to have its sinks counted.
    IRelayPtr relay;
    ASSERT_EQ(relay.CreateInstance(CLSID_WaitressRelay, nullptr, CLSCTX_ALL), S_OK);
    DWORD cookie = 0;
    CComObject<CPageSinkObject>* sink = connect<&DIID__IWaitressEvents>(relay, &cookie);
    ASSERT_EQ(relay->put_Object(objectValue(static_cast<IWaitress*>(waitress))), S_OK);
    // An event of a source in this process, through the relay.
    waitress->Fire_orderStatus(OS_COMPLETE, nullptr);
    // No waiting is needed: source, relay and sink are in one process and on one thread, so the
    // event has arrived when Fire_orderStatus returns.
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(sink->events[0].args[0].lVal, OS_COMPLETE);
    CComPtr<IObjectWithSite> site;
    ASSERT_EQ(relay->QueryInterface(IID_IObjectWithSite, reinterpret_cast<void**>(&site.p)), S_OK);
    // Any object will do as a site, so the relay serves as its own. The null site that follows is
    // what counts: it must detach the source as an empty Object would.
    ASSERT_EQ(site->SetSite(relay), S_OK);
    ASSERT_EQ(site->SetSite(nullptr), S_OK);
    EXPECT_EQ(waitress->sinks(), 0);
    EXPECT_EQ(heldObject(relay).vt, VT_NULL);
    // A relay that lost its site can be given a source again. This attachment is left in place on
    // purpose of the last check, which needs a relay that ends while connected.
    ASSERT_EQ(relay->put_Object(objectValue(static_cast<IWaitress*>(waitress))), S_OK);
    EXPECT_EQ(waitress->sinks(), 1);
    CComPtr<IProvideClassInfo2> info;
    ASSERT_EQ(relay->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&info.p)), S_OK);
    GUID source = GUID_NULL;
    ASSERT_EQ(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), S_OK);
    // Script hosts ask for this identifier to learn which event interface to connect to.
    EXPECT_EQ(source, DIID__IWaitressEvents);
    CComPtr<IObjectSafety> safety;
    ASSERT_EQ(relay->QueryInterface(IID_IObjectSafety, reinterpret_cast<void**>(&safety.p)), S_OK);
    // The first call names the option in both mask and value, which asks for it to be on. The
    // second names the other option in the mask with a value of 0, which asks for it to be off,
    // and expects E_FAIL.
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACESAFE_FOR_UNTRUSTED_CALLER,
                                                INTERFACESAFE_FOR_UNTRUSTED_CALLER),
              S_OK);
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACESAFE_FOR_UNTRUSTED_DATA, 0),
              E_FAIL);
    sink->Release();
  }
  // Released while attached: the sink left the source first.
  EXPECT_EQ(waitress->sinks(), 0);
  // With a sink left behind, this call would reach into the relay that no longer exists.
  waitress->Fire_orderStatus(OS_COMPLETE, nullptr);
  waitress->Release();
}

TEST_F(RelayTest, ARetrieverRelayRaisesARealRetrieversEvents) {
  IRelayPtr relay;
  ASSERT_EQ(relay.CreateInstance(CLSID_RetrieverRelay, nullptr, CLSCTX_ALL), S_OK);
  DWORD cookie = 0;
  CComObject<CPageSinkObject>* sink = connect<&DIID__IRetrieverEvents>(relay, &cookie);
  IRetrieverPtr retriever;
  ASSERT_EQ(retriever.CreateInstance(CLSID_Retriever, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(relay->put_Object(objectValue(retriever)), S_OK);
  EXPECT_EQ(heldObject(relay).vt, VT_DISPATCH);
  // The name has to match the server entry that the session wrote into user.xml; it leads the
  // fetch to the test server's port.
  ASSERT_EQ(retriever->put_server("Remote"), S_OK);
  ASSERT_EQ(retriever->put_docId("relayed"), S_OK);
  // The test server answers without data: the fetch ends complete, with an
  // empty path.
  ASSERT_EQ(retriever->fetch(), S_OK);
  ASSERT_TRUE(waitFor([&] { return !sink->events.empty(); }));
  EXPECT_EQ(sink->events[0].dispid, 1);
  ASSERT_EQ(sink->events[0].args.size(), 1u);
  EXPECT_EQ(sink->events[0].args[0].vt, VT_I4);
  EXPECT_EQ(sink->events[0].args[0].lVal, RS_COMPLETE);
  sink->Release();
}

// The states of the batches a page's handler received: path and reason
// text of each.
std::vector<std::pair<std::string, std::string>> relayedStates(const CPageSinkObject& sink) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Event& e : sink.events) {
    EXPECT_EQ(e.dispid, 1);
    // The size is tested before args[0] is touched. A malformed event counts as a failure but does
    // not stop the reading of the others.
    if (e.args.size() != 1 || e.args[0].vt != VT_BSTR) {
      ADD_FAILURE() << "not a batch";
      continue;
    }
    // Each batch is a document of its own, and the states of all of them are strung together in
    // order of arrival. A path reported in two batches therefore appears twice.
    MSXML2::IXMLDOMDocument2Ptr batch = MSXML2::createDOMDocument(true);
    EXPECT_EQ(batch->loadXML(e.args[0].bstrVal), VARIANT_TRUE);
    MSXML2::IXMLDOMNodeListPtr states = batch->selectNodes("/document-activity/document-state");
    while (MSXML2::IXMLDOMElementPtr state = states->nextNode())
      out.emplace_back(_bstr_t(state->getAttribute("path")).str(),
                       _bstr_t(state->getAttribute("reason-text")).str());
  }
  return out;
}

// Path and reason must match in the same state: the right path with another reason, or the right
// reason for another path, does not count.
bool holds(const std::vector<std::pair<std::string, std::string>>& states, const std::string& path,
           const std::string& reason) {
  for (const auto& s : states)
    if (s.first == path && s.second == reason) return true;
  return false;
}

// A new relay passes on the indexing service's batches with no Object set;
// given the thumbnail service's monitor, that one's, and the indexing
// service's no more.
TEST_F(RelayTest, ADocumentActivityRelayRaisesTheBatchesOfEitherService) {
  const std::string folder = bustest::SessionEnvironment::root() + "/relayed";
  fs::create_directories(folder);
  IRelayPtr relay;
  ASSERT_EQ(relay.CreateInstance(CLSID_DocumentActivityRelay, nullptr, CLSCTX_ALL), S_OK);
  DWORD cookie = 0;
  CComObject<CPageSinkObject>* sink = connect<&DIID__IDocumentActivityEvents>(relay, &cookie);
  ASSERT_NE(cookie, 0u);
  {
    VARIANT held = heldObject(relay);
    ASSERT_EQ(held.vt, VT_DISPATCH);
    CComPtr<IDocumentActivity> indexing;
    ASSERT_EQ(held.pdispVal->QueryInterface(IID_IDocumentActivity,
                                            reinterpret_cast<void**>(&indexing.p)),
              S_OK);
    held.Clear();
    // The interval is set on the very monitor that the relay holds, reached through its Object,
    // not on one created beside it.
    ASSERT_EQ(indexing->put_interval(0), S_OK);
  }
  ICIFilterHookPtr hook;
  ASSERT_EQ(hook.CreateInstance(CLSID_CIFilterHook, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  const std::string text = folder + "/indexed.txt";
  // The file is written before its path is handed over, so it is there to be read when the service
  // gets to it.
  bustest::writeFile(text, "words to index");
  BSTR id;
  ASSERT_EQ(hook->hook(text, "local", 0, &id), S_OK);
  ASSERT_TRUE(waitFor([&] { return holds(relayedStates(*sink), text, "added"); }))
      << sink->events.size() << " batches";

  // A maker of the test's own, which fails: its document is still reported.
  const std::string maker = folder + "/failing-maker";
  std::ofstream(maker) << "#!/bin/sh\nexit 1\n";
  // The script can only be run as a program with the owner's execute permission, which a newly
  // written file does not have.
  fs::permissions(maker, fs::perms::owner_all);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, ".rlyq\\qorThumbnail", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, "", 0, REG_SZ, reinterpret_cast<const BYTE*>(maker.c_str()),
                           DWORD(maker.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(key);
  IDocumentActivityPtr thumbnails;
  ASSERT_EQ(thumbnails.CreateInstance(CLSID_ThumbnailActivityMonitor, nullptr, CLSCTX_LOCAL_SERVER),
            S_OK);
  ASSERT_EQ(thumbnails->put_interval(0), S_OK);
  ASSERT_EQ(relay->put_Object(objectValue(thumbnails)), S_OK);
  // Cleared after the switch, not before: the "added" states from the first half of the test would
  // otherwise still be recorded and fail the final loop, which accepts no reason but
  // "thumbnailed".
  sink->events.clear();

  // The indexing service learns of a picture that waits for its thumbnail.
  const std::string picture = folder + "/drawing.rlyq";
  bustest::writeFile(picture, "not a picture");
  ILumoraStorageAccessorPtr store;
  ASSERT_EQ(store.CreateInstance(CLSID_LumoraStorageAccessor, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  CLumoraDocument record(picture);
  record.setProperty("thumbnail-flag", "2");
  record.setProperty("catalog-type", "local");
  // The record goes straight into the indexing service's store, with its flag already set, and is
  // there before the thumbnail service is started below.
  ASSERT_EQ(store->insertDocument(record.getXML().str()), S_OK);
  IThumbnailMonitorAccessorPtr thumbnailer;
  ASSERT_EQ(thumbnailer.CreateInstance(CLSID_ThumbnailMonitorAccessor, nullptr, CLSCTX_LOCAL_SERVER),
            S_OK);
  ASSERT_EQ(thumbnailer->start(), S_OK);
  // Activity of the indexing service meanwhile no longer reaches the page.
  const std::string later = folder + "/later.txt";
  bustest::writeFile(later, "more words");
  // Hooked after the switch to give a relay that still listened to the old monitor something to
  // pass on. Such a state would carry another reason and be caught by the loop below.
  ASSERT_EQ(hook->hook(later, "local", 0, &id), S_OK);
  ASSERT_TRUE(waitFor([&] { return holds(relayedStates(*sink), picture, "thumbnailed"); }, 90000))
      << sink->events.size() << " batches";
  for (const auto& state : relayedStates(*sink)) EXPECT_EQ(state.second, "thumbnailed") << state.first;
  EXPECT_EQ(thumbnailer->stop(), S_OK);
  ASSERT_EQ(relay->put_Object(VARIANT()), S_OK);
  sink->Release();
}

// Unlike the waitress and retriever relays, which start with a null Object, this one holds a
// source from its creation. Asking the held object for IDocumentActivity shows that it is a
// monitor.
TEST_F(RelayTest, ADocumentActivityRelayStartsWithTheIndexingServicesMonitor) {
  IRelayPtr relay;
  ASSERT_EQ(relay.CreateInstance(CLSID_DocumentActivityRelay, nullptr, CLSCTX_ALL), S_OK);
  VARIANT held = heldObject(relay);
  ASSERT_EQ(held.vt, VT_DISPATCH);
  CComPtr<IDocumentActivity> monitor;
  ASSERT_EQ(held.pdispVal->QueryInterface(IID_IDocumentActivity, reinterpret_cast<void**>(&monitor.p)),
            S_OK);
  CComPtr<IProvideClassInfo2> info;
  ASSERT_EQ(relay->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&info.p)), S_OK);
  GUID source = GUID_NULL;
  ASSERT_EQ(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), S_OK);
  EXPECT_EQ(source, DIID__IDocumentActivityEvents);
}

}  // namespace
