// Objects of "HostProcess" classes: pages of a view make them in the
// program that hosts it, and they get the view's site until the page goes.
#include "platform/html/browser.h"
#include "platform/html/site.h"

#include "htmltest.h"
#include "platform/com/com.h"
#include "platform/com/hostprocess.h"
#include "platform/com/module.h"
#include "platform/com/ocidl.h"
#include "platform/com/registration.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/html/tests/hosttest.h"
#include "platform/win/folders.h"
#include "runtime/testing/httpserver.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using htmltest::field;
using htmltest::page;
using htmltest::pumpUntil;

// What the probes' sites were, in order: "site <window title>" or "none".
std::vector<std::string> siteLog;
// The view the probes' callPage calls into.
html::WebBrowser* pageView = nullptr;

// The probe lets a page see where it was made and which site it got: it reports the process id and
// the title of the site's window, and it can call back into the page. Each change of site goes to
// siteLog, which the tests compare.
class CHostProbe : public CComObjectRootEx<CComSingleThreadModel>,
                   public CComCoClass<CHostProbe, &CLSID_HostProbe>,
                   public IDispatchImpl<IHostProbe>,
                   public IObjectWithSiteImpl<CHostProbe> {
 public:
  BEGIN_COM_MAP(CHostProbe)
  COM_INTERFACE_ENTRY(IHostProbe)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IObjectWithSite)
  END_COM_MAP()
  HRESULT get_processId(LONG* pid) override {
    *pid = LONG(getpid());
    return S_OK;
  }
  // The window is looked up from the stored site at the time of the call. Without a site window
  // the title is an empty string.
  HRESULT get_windowTitle(BSTR* title) override {
    HWND window = html::siteWindow(m_spUnkSite);
    *title = window ? GetWindowTextString(window) : std::string();
    return S_OK;
  }
  // The outcome of the call into the page is handed over as a number in result, while the method
  // itself succeeds. The page can so read the error code as a value instead of catching an
  // exception. With no view set, the number is E_FAIL.
  HRESULT callPage(BSTR function, LONG* result) override {
    VARIANT ignored;
    *result = LONG(pageView ? pageView->CallScriptFunction("", function, {}, &ignored) : E_FAIL);
    return S_OK;
  }
  // The title is taken from the new site before the base class stores it. A null site is logged as
  // "none", and a site without a window as "site ?".
  HRESULT SetSite(IUnknown* site) override {
    HWND window = html::siteWindow(site);
    siteLog.push_back(site ? "site " + (window ? GetWindowTextString(window) : "?") : "none");
    return IObjectWithSiteImpl<CHostProbe>::SetSite(site);
  }
};

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("html-hostobjects-test", kWithBus) {}
  // Two classes are registered for the session: the probe, under this program's own path, and the
  // test library's classes, from which the calculator serves as the counterexample.
  void setUpSession() override {
    // Pages find the class by its registration; this program makes it.
    ASSERT_EQ(com::registerClass(CoClassInfo_HostProbe, folders::executable(), false), S_OK);
    const std::string com = std::string(LUMORA_BUILD_DIR) + "/platform/com/";
    std::string err;
    ASSERT_TRUE(bustest::registerLibrary(com + "libcomTestLibrary.so", false, &err)) << err;
  }
};
// This runs during static initialization, before the tests start. GoogleTest owns the environment
// and deletes it.
const auto* const session = ::testing::AddGlobalTestEnvironment(new Session);

class HostObjects : public ::testing::Test {
 protected:
  // The class object must be registered before a page can ask for the probe, so this comes before
  // the browser is made. The registration holds its own reference to the factory, and the one from
  // create is released here.
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    IClassFactory* factory = CComClassFactory::create(&CHostProbe::_CreateInstance);
    ASSERT_EQ(CoRegisterClassObject(CLSID_HostProbe, factory, CLSCTX_INPROC_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie_),
              S_OK);
    factory->Release();
    siteLog.clear();
    host_ = htmltest::hostWindow();
    ASSERT_NE(host_, nullptr);
    SetWindowTextW(host_, "probe host");
    browser_ = std::make_unique<html::WebBrowser>(host_, RECT{0, 0, 600, 400}, 1);
    browser_->Advise(&events_);
    pageView = browser_.get();
  }
  // The order is the reverse of SetUp. Destroying the browser makes the probes lose their sites,
  // which calls into them, so the class object and COM have to outlast it.
  void TearDown() override {
    pageView = nullptr;
    browser_.reset();
    if (IsWindow(host_)) DestroyWindow(host_);
    CoRevokeClassObject(cookie_);
    CoUninitialize();
  }
  // The test pages report by setting their title to a JSON text. The old title is cleared first,
  // so that an earlier report is not taken for this one, and titles that do not start with a brace
  // are passed over. After 60 seconds the last title is returned as it is, and field then gives
  // "unreadable" for it.
  std::string report(const std::string& url) {
    events_.title.clear();
    EXPECT_EQ(browser_->Navigate(url), S_OK);
    const bool reported =
        pumpUntil([&] { return !events_.title.empty() && events_.title[0] == '{'; }, 60);
    EXPECT_TRUE(reported) << "no report from " << url << "; title \"" << events_.title << "\"";
    return events_.title;
  }

  DWORD cookie_ = 0;
  HWND host_ = nullptr;
  htmltest::Recorder events_;
  std::unique_ptr<html::WebBrowser> browser_;
};

}  // namespace

TEST(HostProcessClasses, TheTypeLibrarysAttributeIsTheRegistryValue) {
  EXPECT_TRUE(com::isHostProcessClassInfo(CoClassInfo_HostProbe));
  EXPECT_TRUE(html::isHostProcessClass(CLSID_HostProbe));
  // A class without the attribute must be told apart, or the check above would also pass for a
  // function that says yes to everything.
  CLSID calculator;
  ASSERT_EQ(CLSIDFromProgID("ComTest.InprocCalculator", &calculator), S_OK);
  EXPECT_FALSE(html::isHostProcessClass(calculator));
}

TEST_F(HostObjects, APageMakesThemHereWithTheViewsWindowAsSite) {
  const std::string r = report(page("hostobjects.htm"));
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(field(r, "made.value.pid"), pid) << r;
  // field returns JSON text, so a string is expected with its quotes, while the process id above
  // is a bare number.
  EXPECT_EQ(field(r, "made.value.title"), "\"probe host\"") << r;
  EXPECT_EQ(field(r, "element.value.pid"), pid) << r;
  EXPECT_EQ(field(r, "element.value.title"), "\"probe host\"") << r;
  EXPECT_EQ(siteLog, (std::vector<std::string>{"site probe host", "site probe host"}));
  // The next document: the objects of the last one lose their site.
  events_.completes = 0;
  ASSERT_EQ(browser_->Navigate(page("plain.htm")), S_OK);
  // Four entries are two sites set and two taken away. The objects are let go some time after the
  // navigation starts, so the log is pumped for.
  EXPECT_TRUE(pumpUntil([&] { return siteLog.size() == 4; }, 60));
  EXPECT_EQ(siteLog, (std::vector<std::string>{"site probe host", "site probe host", "none",
                                               "none"}));
}

TEST_F(HostObjects, ClosingTheViewEndsTheSites) {
  const std::string r = report(page("hostobjects.htm"));
  ASSERT_EQ(field(r, "made.value.pid"), std::to_string(getpid())) << r;
  ASSERT_EQ(siteLog.size(), 2u);
  // Nothing is pumped between this and the check, so both sites must have ended by the time the
  // destructor returns.
  browser_.reset();
  EXPECT_EQ(siteLog, (std::vector<std::string>{"site probe host", "site probe host", "none",
                                               "none"}));
}

TEST_F(HostObjects, AHostCallIntoAPageThatWaitsOnTheHostFailsAtOnce) {
  // The page's process waits in its own call and could never answer.
  const std::string r = report(page("callback.htm"));
  // The code is compared as a signed 32-bit number, as callPage returns it: 0x8001010D becomes
  // -2147417843. The zero in "pongs" shows that the page's function did not run.
  EXPECT_EQ(field(r, "during.value"), std::to_string(LONG(0x8001010Du))) << r;
  EXPECT_EQ(field(r, "pongs"), "0") << r;
  // Once that call has returned, the same call goes through.
  VARIANT result;
  ASSERT_EQ(browser_->CallScriptFunction("", "pong", {}, &result), S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 1);
}
