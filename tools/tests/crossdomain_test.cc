// The cross-domain helper against window, browser and document objects of
// the test's own, as the browser layer will offer them.
#include "platform/com/dispatch.h"
#include "platform/com/servprov.h"
#include "tools/qortools.h"
#include "tools_test_support.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// An object with object-valued properties by name, a service provider when
// asked to be one.
class FakeObject final : public IDispatch, public IServiceProvider {
 public:
  // Property `name` answers `value`, or fails with `failure`.
  void property(std::string name, IDispatch* value, HRESULT failure = S_OK) {
    properties_.push_back({std::move(name), value, failure});
  }
  // Property `name` answers the text `value`.
  void text(std::string name, std::string value) {
    properties_.push_back({std::move(name), nullptr, S_OK, std::move(value)});
  }
  // QueryService answers `browser` for the web browser service, or fails.
  void offerServices(IDispatch* browser, HRESULT failure = S_OK) {
    services_ = true;
    browser_ = browser;
    serviceFailure_ = failure;
  }

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
      *object = static_cast<IDispatch*>(this);
    } else if (iid == IID_IServiceProvider && services_) {
      *object = static_cast<IServiceProvider*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }

  HRESULT GetIDsOfNames(REFIID, const char* const* names, UINT count, LCID,
                        DISPID* ids) override {
    for (size_t i = 0; i < properties_.size(); ++i)
      if (strcasecmp(properties_[i].name.c_str(), names[0]) == 0) {
        ids[0] = DISPID(i + 1);
        return S_OK;
      }
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                 UINT*) override {
    if (id < 1 || size_t(id) > properties_.size()) return DISP_E_MEMBERNOTFOUND;
    const Property& p = properties_[id - 1];
    if (FAILED(p.failure)) return p.failure;
    if (result && p.text) {
      result->Clear();
      result->vt = VT_BSTR;
      result->bstrVal = *p.text;
    } else if (result) {
      result->Clear();
      result->vt = VT_DISPATCH;
      result->pdispVal = p.value;
      if (p.value) p.value->AddRef();
    }
    return S_OK;
  }

  HRESULT QueryService(REFGUID service, REFIID iid, void** object) override {
    *object = nullptr;
    if (FAILED(serviceFailure_)) return serviceFailure_;
    if (service != SID_SWebBrowserApp || !browser_) return E_NOINTERFACE;
    return browser_->QueryInterface(iid, object);
  }

  ULONG refs = 1;

 private:
  struct Property {
    std::string name;
    IDispatch* value;
    HRESULT failure;
    std::optional<std::string> text = std::nullopt;
  };
  std::vector<Property> properties_;
  bool services_ = false;
  IDispatch* browser_ = nullptr;
  HRESULT serviceFailure_ = S_OK;
};

class CrossDomainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(toolstest::registerLibrary(toolstest::library())); }
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(helper.CreateInstance("qortools.crossdomainhelper"), S_OK);
  }
  void TearDown() override {
    helper = nullptr;
    CoUninitialize();
  }

  ICrossDomainHelperPtr helper;
};

TEST_F(CrossDomainTest, AWindowWithoutServicesGivesPointerErrors) {
  FakeObject window;
  IDispatch* out = reinterpret_cast<IDispatch*>(1);
  EXPECT_EQ(helper->getSafeWindow(&window, &out), E_POINTER);
  EXPECT_EQ(out, nullptr);
  out = reinterpret_cast<IDispatch*>(1);
  EXPECT_EQ(helper->getWebBrowser(&window, &out), E_POINTER);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(helper->getSafeWindow(nullptr, &out), E_POINTER);
  EXPECT_EQ(helper->getWebBrowser(nullptr, &out), E_POINTER);
  EXPECT_EQ(window.refs, 1u);
}

TEST_F(CrossDomainTest, AFailingServiceQueryComesBackAsItCame) {
  const HRESULT kRefused = HRESULT(0x80040155u);  // REGDB_E_IIDNOTREG, for one
  FakeObject window;
  window.offerServices(nullptr, kRefused);
  IDispatch* out = nullptr;
  EXPECT_EQ(helper->getWebBrowser(&window, &out), kRefused);
  EXPECT_EQ(out, nullptr);
  // getSafeWindow reports any missing browser as a pointer error.
  EXPECT_EQ(helper->getSafeWindow(&window, &out), E_POINTER);
  FakeObject lonely;
  lonely.offerServices(nullptr);
  EXPECT_EQ(helper->getWebBrowser(&lonely, &out), E_NOINTERFACE);
  EXPECT_EQ(helper->getSafeWindow(&lonely, &out), E_POINTER);
}

TEST_F(CrossDomainTest, ReachesTheBrowserAndTheTopWindow) {
  FakeObject top, document, browser, frame;
  document.property("parentWindow", &top);
  document.text("URL", "res:///usr/lib/lumora/qorView/results.htm");
  browser.property("Document", &document);
  frame.offerServices(&browser);
  IDispatch* out = nullptr;
  ASSERT_EQ(helper->getWebBrowser(&frame, &out), S_OK);
  EXPECT_EQ(out, static_cast<IDispatch*>(&browser));
  out->Release();
  ASSERT_EQ(helper->getSafeWindow(&frame, &out), S_OK);
  EXPECT_EQ(out, static_cast<IDispatch*>(&top));
  out->Release();
  for (FakeObject* o : {&top, &document, &browser, &frame}) EXPECT_EQ(o->refs, 1u);
}

TEST_F(CrossDomainTest, ADocumentThatIsNoObjectOrFailsIsReported) {
  FakeObject browser, frame, document;
  frame.offerServices(&browser);
  browser.property("Document", nullptr);
  IDispatch* out = nullptr;
  EXPECT_EQ(helper->getSafeWindow(&frame, &out), E_POINTER);
  FakeObject failing, failingFrame;
  failing.property("Document", nullptr, E_ACCESSDENIED);
  failingFrame.offerServices(&failing);
  EXPECT_EQ(helper->getSafeWindow(&failingFrame, &out), E_ACCESSDENIED);
  EXPECT_EQ(out, nullptr);
}

TEST_F(CrossDomainTest, ATopPageNotOnResIsRefused) {
  // No address, or one of another scheme: refused both ways.
  for (const char* url : std::initializer_list<const char*>{"", "http://127.0.0.1/res:/", "about:blank", nullptr}) {
    FakeObject top, document, browser, frame;
    document.property("parentWindow", &top);
    if (url) document.text("URL", url);
    browser.property("Document", &document);
    frame.offerServices(&browser);
    IDispatch* out = reinterpret_cast<IDispatch*>(1);
    EXPECT_EQ(helper->getSafeWindow(&frame, &out), E_ACCESSDENIED) << (url ? url : "no URL");
    EXPECT_EQ(out, nullptr);
    out = reinterpret_cast<IDispatch*>(1);
    EXPECT_EQ(helper->getWebBrowser(&frame, &out), E_ACCESSDENIED) << (url ? url : "no URL");
    EXPECT_EQ(out, nullptr);
    for (FakeObject* o : {&top, &document, &browser, &frame}) EXPECT_EQ(o->refs, 1u);
  }
}

}  // namespace
