// Page script's objects: the web-process extension on real WebKit, with
// the COM test servers on a private bus.
#include "platform/html/browser.h"

#include "htmltest.h"
#include "platform/com/com.h"
#include "platform/com/dispatch.h"
#include "platform/com/ptr.h"
#include "platform/com/wire.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "runtime/testing/httpserver.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using htmltest::field;
using htmltest::page;
using htmltest::pumpUntil;

// Registers the out-of-process test server and the in-process test library on the private bus, so
// that the pages' scripts can create their classes.
class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("html-bridge-test", kWithBus) {}
  void setUpSession() override {
    const std::string com = std::string(LUMORA_BUILD_DIR) + "/platform/com/";
    std::string err;
    ASSERT_TRUE(bustest::registerServer(com + "comTestServer", &err)) << err;
    ASSERT_TRUE(bustest::registerLibrary(com + "libcomTestLibrary.so", false, &err)) << err;
  }
};
// Registered while statics are initialised, before any test runs; googletest owns the object and
// deletes it.
const auto* const session = ::testing::AddGlobalTestEnvironment(new Session);

// A control in a window, loading pages and handing back their reports.
class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = htmltest::hostWindow();
    ASSERT_NE(host_, nullptr);
    browser_ = std::make_unique<html::WebBrowser>(host_, RECT{0, 0, 600, 400}, 1);
    // Subscribed before the first navigation, so no title or completion is missed.
    browser_->Advise(&events_);
  }
  void TearDown() override {
    // The control goes before the window that hosts it. The window is checked first, since it may
    // be gone already or never have been made.
    browser_.reset();
    if (IsWindow(host_)) DestroyWindow(host_);
  }
  // Loads a page and waits for its report: a title that is a JSON object.
  std::string report(const std::string& url) {
    // Cleared so that the previous page's report cannot end the wait for this one.
    events_.title.clear();
    EXPECT_EQ(browser_->Navigate(url), S_OK);
    const bool reported =
        pumpUntil([&] { return !events_.title.empty() && events_.title[0] == '{'; }, 60);
    // A page that never reports does not stop the test here, as a function returning a value
    // cannot use ASSERT; the caller's checks then fail on whatever title came last.
    EXPECT_TRUE(reported) << "no report from " << url << "; title \"" << events_.title << "\"";
    return events_.title;
  }

  HWND host_ = nullptr;
  // Declared before the control, so it is destroyed after it and the control's event receiver
  // outlives the control.
  htmltest::Recorder events_;
  std::unique_ptr<html::WebBrowser> browser_;
};

// Serves the same page sources over HTTP that the tests load as "res" pages, so that only the
// scheme differs. "/plain.htm?x" gives the source of "plain.htm"; the bare "/" or an unknown name
// gives 404.
httptest::HttpAnswer servePages(const httptest::HttpRequest& request) {
  httptest::HttpAnswer answer;
  answer.contentType = "text/html; charset=utf-8";
  const std::string path = request.path.substr(0, request.path.find('?'));
  if (path.size() > 1) answer.body = htmltest::pageSource(path.substr(1));
  if (answer.body.empty()) {
    answer.status = 404;
    answer.reason = "Not Found";
  }
  return answer;
}

}  // namespace

// Creates one class in a server process and one in the web process, and tells by process ids where
// each object ran.
TEST_F(Pages, ScriptCreatesLocalAndInProcessObjectsAndSeesTheirErrors) {
  const std::string r = report(page("bridge.htm"));
  // A field comes back as JSON text: a string keeps its quotes, while a field the report lacks
  // reads as undefined without quotes.
  EXPECT_EQ(field(r, "type"), "\"function\"") << r;
  EXPECT_EQ(field(r, "local.value.add"), "5") << r;
  EXPECT_EQ(field(r, "local.value.label"), "\"Grüße\"") << r;
  EXPECT_EQ(field(r, "local.value.labelAgain"), "\"Grüße\"") << r;
  EXPECT_EQ(field(r, "local.value.same"), "true") << r;
  const std::string serverPid = field(r, "local.value.pid");
  // Checked by itself first, because a missing id would also differ from this process's id and
  // pass the next line.
  EXPECT_NE(serverPid, "undefined") << r;
  EXPECT_NE(serverPid, std::to_string(getpid()));
  // An unknown name is a class that is not registered.
  EXPECT_EQ(field(r, "unknown.error.number"), "-2147221164") << r;
  EXPECT_EQ(field(r, "unknown.error.isError"), "true") << r;
  // The server's code and text, as an Error.
  EXPECT_EQ(field(r, "failing.error.number"), "-2147024809") << r;
  // The number is E_INVALIDARG as a signed 32-bit value, 0x80070057; the text must be the server's
  // own and not a stock message for that code.
  EXPECT_EQ(field(r, "failing.error.description"), "\"the server's own text\"") << r;
  EXPECT_EQ(field(r, "failing.error.isError"), "true") << r;
  // The in-process class runs in the web process: neither here nor there.
  EXPECT_EQ(field(r, "inproc.value.add"), "-2147483648") << r;
  const std::string inprocPid = field(r, "inproc.value.pid");
  EXPECT_NE(inprocPid, "undefined") << r;
  EXPECT_NE(inprocPid, std::to_string(getpid()));
  // With the two checks above, this makes three different processes: the test, the server and the
  // one that loaded the library.
  EXPECT_NE(inprocPid, serverPid);
}

// The same view shows both pages one after the other, so objects left over from the first would
// show up in the second page's report.
TEST_F(Pages, PagesOutsideResHaveNoObjects) {
  httptest::HttpServer server(&servePages);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  // A "res" page first: the page that follows it over HTTP has nothing.
  EXPECT_EQ(field(report(page("bridge.htm")), "type"), "\"function\"");
  const std::string r = report(base + "plain.htm");
  EXPECT_EQ(field(r, "type"), "\"undefined\"") << r;
  EXPECT_EQ(field(r, "objectMembers"), "\"undefined\"") << r;
}

TEST_F(Pages, AnHttpFrameOfAResPageHasNoObjectsWhileItsOwnFrameKeepsThem) {
  httptest::HttpServer server(&servePages);
  // The port is not known beforehand, so the page gets it in its query, which plays no part in
  // finding a "res" resource.
  const std::string r = report(page("frames.htm") + "?port=" + std::to_string(server.port()));
  EXPECT_EQ(field(r, "top"), "\"function\"") << r;
  // The page reports its frames by scheme: the "res" frame has the objects and the HTTP frame
  // beside it does not.
  EXPECT_EQ(field(r, "frames[\"res:\"]"), "\"function\"") << r;
  EXPECT_EQ(field(r, "frames[\"http:\"]"), "\"undefined\"") << r;
}

// Follows one server object from the host into the page and back, then checks argument order,
// empty results, named frames and the error codes.
TEST_F(Pages, TheHostCallsPageFunctionsAndReadsVariablesWithObjects) {
  // The inner block releases its COM pointers and variants before CoUninitialize runs.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  {
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID("ComTest.Calculator", &clsid), S_OK);
    CComPtr<IDispatch> order;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                               reinterpret_cast<void**>(&order)),
              S_OK);
    // Reset before navigating, so that the wait below counts this load and no earlier one.
    events_.completes = 0;
    ASSERT_EQ(browser_->Navigate(page("host.htm")), S_OK);
    ASSERT_TRUE(pumpUntil([&] { return events_.completes > 0; }));

    VARIANT value;
    ASSERT_EQ(browser_->GetScriptVariable("", "count", &value), S_OK);
    EXPECT_EQ(value.vt, VT_I4);
    EXPECT_EQ(value.lVal, 41);
    ASSERT_EQ(browser_->GetScriptVariable("", "greeting", &value), S_OK);
    EXPECT_EQ(value.bstrVal, "Grüße");
    ASSERT_EQ(browser_->GetScriptVariable("", "waitress", &value), S_OK);
    // Null until loadView is called further down; after that the same variable must hold the
    // object passed in.
    EXPECT_EQ(value.vt, VT_NULL);

    // The order goes to the page, which calls it while the host waits.
    VARIANT arg;
    arg.vt = VT_DISPATCH;
    arg.pdispVal = order.p;
    // Assigning the raw pointer takes no reference, so the one that belongs to arg is added by
    // hand.
    order.p->AddRef();
    VARIANT result;
    ASSERT_EQ(browser_->CallScriptFunction("", "loadView", {arg}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 42);
    // The page's waitress is a working reference to the same object.
    ASSERT_EQ(browser_->GetScriptVariable("", "waitress", &value), S_OK);
    ASSERT_EQ(value.vt, VT_DISPATCH);
    ASSERT_NE(value.pdispVal, nullptr);
    std::vector<VARIANT> none;
    VARIANT label;
    // Reading the label proves that the reference works, and its text that the page's own call
    // reached the object.
    ASSERT_EQ(com::InvokeByName(value.pdispVal, "label", DISPATCH_PROPERTYGET, none, &label), S_OK);
    EXPECT_EQ(label.bstrVal, "seen by the page");
    std::string owner1, path1, owner2, path2;
    ASSERT_TRUE(com::objectLocation(order, &owner1, &path1));
    ASSERT_TRUE(com::objectLocation(value.pdispVal, &owner2, &path2));
    // The same owner and path mean that both pointers lead to one object in the server, not to a
    // copy made on the way through the page.
    EXPECT_EQ(owner1, owner2);
    EXPECT_EQ(path1, path2);

    // Arguments in order; nothing gives an empty result.
    VARIANT a, b, c;
    a.vt = VT_BSTR;
    a.bstrVal = "one";
    b.vt = VT_I4;
    b.lVal = 2;
    c.vt = VT_BOOL;
    c.boolVal = VARIANT_TRUE;
    ASSERT_EQ(browser_->CallScriptFunction("", "join", {a, b, c}, &result), S_OK);
    // IDispatch passes arguments last to first, so an order left reversed would show here as
    // "true|2|one".
    EXPECT_EQ(result.bstrVal, "one|2|true");
    ASSERT_EQ(browser_->CallScriptFunction("", "nothing", {}, &result), S_OK);
    // A function that returns nothing gives VT_EMPTY, unlike a script null, which arrived above as
    // VT_NULL.
    EXPECT_EQ(result.vt, VT_EMPTY);

    // The frame named "view", and the failures.
    ASSERT_EQ(browser_->CallScriptFunction("view", "getContextMenuHelper", {}, &result), S_OK);
    EXPECT_EQ(result.bstrVal, "the view's helper");
    // The code tells the failures apart: a name unknown in an existing document differs from a
    // frame that does not exist, checked below.
    EXPECT_EQ(browser_->CallScriptFunction("", "noSuchFunction", {}, &result), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(browser_->GetScriptVariable("", "noSuchVariable", &result), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(browser_->CallScriptFunction("nosuchframe", "getContextMenuHelper", {}, &result),
              DISP_E_MEMBERNOTFOUND);
    // DISP_E_EXCEPTION: the function was found and threw. The thrown text travels separately,
    // through the error info read next.
    EXPECT_EQ(browser_->CallScriptFunction("", "broken", {}, &result), HRESULT(0x80020009u));
    std::string description;
    EXPECT_TRUE(ComGetErrorInfo(&description));
    EXPECT_EQ(description, "broken on purpose");
  }
  CoUninitialize();
}

// The object lives in this process, so here the calls run the other way: the web process calls in
// while the test pumps its messages.
TEST_F(Pages, ADialogPageUsesTheHostsExternalObjectAndCloses) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  {
    // An object of this process: the page reaches it over the bus.
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID("ComTest.InprocCalculator", &clsid), S_OK);
    CComPtr<IDispatch> host;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                               reinterpret_cast<void**>(&host)),
              S_OK);
    // A property is set by passing its new value as the one argument.
    std::vector<VARIANT> args(1);
    args[0].vt = VT_BSTR;
    args[0].bstrVal = "from the host";
    ASSERT_EQ(com::InvokeByName(host, "label", DISPATCH_PROPERTYPUT, args, nullptr), S_OK);
    // Set before the page is loaded, so that its script finds the object as soon as it runs.
    browser_->put_External(host);
    const std::string r = report(page("external.htm"));
    EXPECT_EQ(field(r, "external.value.before"), "\"from the host\"") << r;
    EXPECT_EQ(field(r, "external.value.sum"), "42") << r;
    // The page sees this process's id, so the calls run on the host's object and not on one made
    // in the web process.
    EXPECT_EQ(field(r, "external.value.pid"), std::to_string(getpid())) << r;
    // The page's request to close may arrive after its report, so it is waited for.
    EXPECT_TRUE(pumpUntil([&] { return events_.closings == 1; }));
    std::vector<VARIANT> none;
    VARIANT label;
    ASSERT_EQ(com::InvokeByName(host, "label", DISPATCH_PROPERTYGET, none, &label), S_OK);
    EXPECT_EQ(label.bstrVal, "changed by the dialog");
    // A page outside "res" does not reach it.
    httptest::HttpServer server(&servePages);
    const std::string plain =
        report("http://127.0.0.1:" + std::to_string(server.port()) + "/plain.htm");
    // No quotes, so the field is missing from the report: the HTTP page had no label to read from
    // the host's object.
    EXPECT_EQ(field(plain, "externalLabel"), "undefined") << plain;
  }
  CoUninitialize();
}

// An object element has to act as its COM object and as a page element at once.
TEST_F(Pages, ObjectElementsAnswerTheirObjectsMembersAndPassAsTheObject) {
  const std::string r = report(page("objects.htm"));
  EXPECT_EQ(field(r, "element.value.add"), "3") << r;
  EXPECT_EQ(field(r, "element.value.label"), "\"element label\"") << r;
  // Label and objectLabel agree, the second being the same label read by another route.
  EXPECT_EQ(field(r, "element.value.objectLabel"), "\"element label\"") << r;
  // The element's own members still answer and are not hidden by the object's.
  EXPECT_EQ(field(r, "element.value.tag"), "\"OBJECT\"") << r;
  EXPECT_EQ(field(r, "element.value.id"), "\"calc\"") << r;
  // The local server called the element's object back.
  EXPECT_EQ(field(r, "element.value.passed"), "\"element label\"") << r;
  EXPECT_EQ(field(r, "addedLater.value"), "5") << r;
  EXPECT_EQ(field(r, "inert.value.members"), "\"undefined\"") << r;
  // An element whose class is not registered stays in the page without the object's members; the
  // code is REGDB_E_CLASSNOTREG, reported as text here.
  EXPECT_EQ(field(r, "inert.value.failed"), "\"-2147221164\"") << r;
}

TEST_F(Pages, EventsReachAttachedHandlersInOrderAfterTheCallThatRaisedThem) {
  const std::string r = report(page("events.htm"));
  EXPECT_EQ(field(r, "attachLocal.error"), "undefined") << r;
  // A thousand events make a lost or swapped one likely to show; count and order are checked
  // separately.
  EXPECT_EQ(field(r, "local.count"), "1000") << r;
  EXPECT_EQ(field(r, "local.ordered"), "true") << r;
  // No handler may run while the raising call is still under way, so the number seen early must be
  // 0.
  EXPECT_EQ(field(r, "local.early"), "0") << r;
  EXPECT_EQ(field(r, "local.returned"), "true") << r;
  // CONNECT_E_NOCONNECTION: the in-process class raises no events.
  EXPECT_EQ(field(r, "attachInproc.error.number"), "-2147220992") << r;
}

TEST_F(Pages, ScriptsForAnObjectsEventAreItsHandlers) {
  const std::string r = report(page("scriptfor.htm"));
  EXPECT_EQ(field(r, "fire.value"), "true") << r;
  // Three events, each recorded once with its arguments and in the order raised; a script bound
  // twice would leave six entries.
  EXPECT_EQ(field(r, "got"), "[\"1:tick 1:true\",\"2:tick 2:true\",\"3:tick 3:true\"]") << r;
  // Bound once each, never run as ordinary scripts; one for no element stays idle.
  EXPECT_EQ(field(r, "second"), "3") << r;
  EXPECT_EQ(field(r, "missing"), "\"undefined\"") << r;
}

// The reverse of passing COM objects in: script objects reach the host as IDispatch pointers whose
// calls run in the page.
TEST_F(Pages, ThePagesOwnObjectsReachTheHostAsDispatchObjects) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  {
    events_.completes = 0;
    ASSERT_EQ(browser_->Navigate(page("scriptobjects.htm")), S_OK);
    ASSERT_TRUE(pumpUntil([&] { return events_.completes > 0; }));
    VARIANT helper;
    ASSERT_EQ(browser_->GetScriptVariable("", "helper", &helper), S_OK);
    ASSERT_EQ(helper.vt, VT_DISPATCH);
    ASSERT_NE(helper.pdispVal, nullptr);
    // Takes the arguments by value, so that the calls below can write them as brace lists.
    auto call = [](IUnknown* object, const char* name, WORD flags, std::vector<VARIANT> args,
                   VARIANT* result) { return com::InvokeByName(object, name, flags, args, result); };
    VARIANT who, result;
    who.vt = VT_BSTR;
    who.bstrVal = "host";
    // A method runs with its object; a property by name without case.
    ASSERT_EQ(call(helper.pdispVal, "greet", DISPATCH_METHOD, {who}, &result), S_OK);
    EXPECT_EQ(result.bstrVal, "hello host from helper");
    ASSERT_EQ(call(helper.pdispVal, "count", DISPATCH_PROPERTYGET, {}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 2);
    VARIANT name;
    name.vt = VT_BSTR;
    name.bstrVal = "renamed";
    ASSERT_EQ(call(helper.pdispVal, "name", DISPATCH_PROPERTYPUT, {name}, nullptr), S_OK);
    // Greeting again shows that the new name was stored in the page's object itself and not in a
    // host-side copy.
    ASSERT_EQ(call(helper.pdispVal, "greet", DISPATCH_METHOD, {who}, &result), S_OK);
    EXPECT_EQ(result.bstrVal, "hello host from renamed");
    ASSERT_EQ(browser_->CallScriptFunction("", "seen", {}, &result), S_OK);
    // The page noted both greetings, so each host call ran its function exactly once.
    EXPECT_EQ(result.bstrVal, "host,host");
    EXPECT_EQ(call(helper.pdispVal, "noSuchMember", DISPATCH_PROPERTYGET, {}, &result),
              DISP_E_UNKNOWNNAME);
    // Back in its page it is the object itself.
    ASSERT_EQ(browser_->CallScriptFunction("", "isHelper", {helper}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_BOOL);
    EXPECT_EQ(result.boolVal, VARIANT_TRUE);
    // A function is called as the object's default member.
    VARIANT adder;
    ASSERT_EQ(browser_->GetScriptVariable("", "adder", &adder), S_OK);
    ASSERT_EQ(adder.vt, VT_DISPATCH);
    VARIANT two, three;
    two.vt = three.vt = VT_I4;
    two.lVal = 2;
    three.lVal = 3;
    // An empty name stands for the default member, which for a function means calling it: 2 and 3
    // give 5.
    ASSERT_EQ(call(adder.pdispVal, "", DISPATCH_METHOD, {two, three}, &result), S_OK);
    EXPECT_EQ(result.lVal, 5);
    // The document and its elements; a method read as a property keeps
    // its object.
    CComPtr<IDispatch> document;
    ASSERT_EQ(browser_->get_Document(&document.p), S_OK);
    ASSERT_EQ(call(document, "title", DISPATCH_PROPERTYGET, {}, &result), S_OK);
    EXPECT_EQ(result.bstrVal, "script objects");
    VARIANT id;
    id.vt = VT_BSTR;
    id.bstrVal = "para";
    VARIANT para;
    ASSERT_EQ(call(document, "getElementById", DISPATCH_METHOD, {id}, &para), S_OK);
    ASSERT_EQ(para.vt, VT_DISPATCH);
    ASSERT_EQ(call(para.pdispVal, "textContent", DISPATCH_PROPERTYGET, {}, &result), S_OK);
    EXPECT_EQ(result.bstrVal, "text");
    VARIANT getter;
    // Read as a property, the method comes back as a callable object that remembers its document;
    // the call below succeeds without naming the document again.
    ASSERT_EQ(call(document, "getElementById", DISPATCH_PROPERTYGET, {}, &getter), S_OK);
    ASSERT_EQ(getter.vt, VT_DISPATCH);
    ASSERT_EQ(call(getter.pdispVal, "", DISPATCH_METHOD, {id}, &result), S_OK);
    ASSERT_EQ(result.vt, VT_DISPATCH);
    // Once the page is replaced its objects fail and the host lives on.
    events_.completes = 0;
    ASSERT_EQ(browser_->Navigate(page("host.htm")), S_OK);
    ASSERT_TRUE(pumpUntil([&] { return events_.completes > 0; }));
    // The host still holds its pointers after the page is gone; calls through them must return an
    // error, neither hanging nor bringing the test down.
    EXPECT_TRUE(FAILED(call(helper.pdispVal, "greet", DISPATCH_METHOD, {who}, &result)));
    EXPECT_TRUE(FAILED(call(para.pdispVal, "textContent", DISPATCH_PROPERTYGET, {}, &result)));
    // Another scheme's document is not handed out.
    httptest::HttpServer server(&servePages);
    events_.completes = 0;
    ASSERT_EQ(browser_->Navigate("http://127.0.0.1:" + std::to_string(server.port()) + "/plain.htm"),
              S_OK);
    ASSERT_TRUE(pumpUntil([&] { return events_.completes > 0; }));
    CComPtr<IDispatch> remote;
    // Refused for a page loaded over HTTP, and the out pointer must stay null so that no caller
    // uses it.
    EXPECT_EQ(browser_->get_Document(&remote.p), E_ACCESSDENIED);
    EXPECT_EQ(remote.p, nullptr);
  }
  CoUninitialize();
}
