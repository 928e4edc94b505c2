// The view factory, the application model's wiring, the page bridge's rows
// against test pages in real WebKit, the frameset address a view
// configuration may name, and the status stylesheet.
#include "viewer/search/searchmodel.h"
#include "viewer/search/streammediator.h"
#include "viewer/view/applicationmodel.h"
#include "viewer/view/browserview.h"

#include "session.h"
#include "viewtest.h"

#include "msidxs_fixture.h"
#include "platform/com/com.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/folders.h"
#include "runtime/files.h"
#include "platform/com/object.h"
#include "platform/win/registry.h"
#include "runtime/registrykey.h"
#include "settings/qorproperties.h"
#include "viewer/shell/customizations.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using viewtest::evaluate;
using viewtest::pumpUntil;

// Stores the text as the "view" section through a short-lived properties object. Call it while no
// view exists, because getResultView keeps the view it has already made. An ASSERT that fails in
// here returns from this helper only, and the calling test runs on.
void selectViewer(const std::string& xml) {
  IPropertiesPtr properties;
  ASSERT_EQ(properties.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(properties->setSectionXML("view", xml), S_OK);
}

// Holds one COM apartment and one catalog for the whole suite, and gives each test a fresh view by
// releasing the last one in TearDown.
class ViewTest : public ::testing::Test {
 protected:
  // The search model searches only with a catalog in the content index.
  static void SetUpTestSuite() {
    // S_OK is demanded, not just success: a thread that already had an apartment would answer
    // S_FALSE. CoUninitialize in TearDownTestSuite balances this call.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    const std::string root = bustest::SessionEnvironment::root();
    std::filesystem::create_directories(root + "/catalogs");
    // The suite owns the catalog through a raw pointer and deletes it in TearDownTestSuite. Its
    // single document holds the word that the tests search for.
    catalog_ = new msxtest::Catalog(viewtest::kLocalCatalog, root + "/catalogs/view");
    catalog_->cacheSystemProperties();
    msxtest::Document d;
    d.path = root + "/fixture/kestrel.txt";
    d.write = msxtest::ticks(2020, 1, 1);
    d.contents = "kestrel";
    catalog_->add(d);
  }
  static void TearDownTestSuite() {
    delete catalog_;
    CoUninitialize();
  }
  // Runs even when an ASSERT has ended the test early, so a view cannot pass into the next test.
  void TearDown() override { releaseResultView(); }
  static msxtest::Catalog* catalog_;
};

msxtest::Catalog* ViewTest::catalog_ = nullptr;

// Records which receivers ran, in order.
std::vector<std::string> g_calls;

// Turns what reaches the model into text that a test can compare in one step, and opens the
// inherited mediator and view to the tests.
class OrderModel : public CApplicationModel {
 public:
  void onSearch(int, int, bool, bool, CLumoraStream&) override { g_calls.push_back("model"); }
  // The "eval " prefix keeps query evaluation messages apart from statuses, since both go into the
  // same list in order of arrival.
  void onQueryEval(int code, std::string message) override {
    statuses.push_back("eval " + std::to_string(code) + " " + message);
  }
  // Code 200 with the text Ready is kept as "200 Ready".
  void onStatus(int code, std::string text, CSearchStatusInfo&) override {
    statuses.push_back(std::to_string(code) + " " + text);
  }
  CStreamMediator* getMediator() const { return mediator; }
  CLumoraView* getView() const { return view; }
  std::vector<std::string> statuses;
};

class RecordingReceiver : public CSearchEventReceiver {
 public:
  void onSearch(int, int, bool, bool, CLumoraStream&) override { g_calls.push_back("mediator"); }
};

}  // namespace

// Only the exact lower-case name x gives the visual view. A missing viewer, an unknown name such
// as fancy, and the upper-case X all fall back to the browser view.
TEST_F(ViewTest, TheFactoryMakesOneViewOfTheKindTheSettingNames) {
  const struct {
    const char* setting;
    bool visual;
  } rows[] = {{"<view/>", false},
              {"<view><viewer name='classic' selected='true'/></view>", false},
              {"<view><viewer name='x' selected='true'/></view>", true},
              {"<view><viewer name='X' selected='true'/></view>", false},
              {"<view><viewer name='Classic' selected='true'/></view>", false},
              {"<view><viewer name='fancy' selected='true'/></view>", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.setting);
    // The setting must be in place before getResultView, which makes the view on the first call
    // and returns the same one until releaseResultView.
    selectViewer(row.setting);
    CLumoraView* view = getResultView();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->isBrowserView(), !row.visual);
    EXPECT_EQ(view->isXView(), row.visual);
    EXPECT_EQ(view->getTitle(), row.visual ? "Brevimark Lumora" : "");
    // The visual view has no browser behind it and refuses these three calls by throwing a plain
    // string. A handler for _com_error or std::exception would not catch that.
    if (row.visual) {
      EXPECT_THROW(view->getWebBrowser(), const char*);
      EXPECT_THROW(view->loadFrameset(), const char*);
      EXPECT_THROW(view->navigate("res://x"), const char*);
    }
    EXPECT_NE(view->getMediator(), nullptr);
    EXPECT_EQ(getResultView(), view);
    releaseResultView();
  }
  // Puts the empty section back, because the stored setting outlives the properties object that
  // wrote it.
  selectViewer("<view/>");
}

TEST_F(ViewTest, TheModelIsCurrentForItsLifeAndRunsBeforeTheMediator) {
  EXPECT_EQ(getCurrentApplicationModel(), nullptr);
  {
    // The inner block ends the model's life before the last check. The model is already current
    // here, before initialize is called.
    OrderModel model;
    EXPECT_EQ(getCurrentApplicationModel(), &model);
    model.initialize();
    ASSERT_NE(model.getSearchModel(), nullptr);
    EXPECT_EQ(model.getMediator(), model.getView()->getMediator());
    EXPECT_EQ(model.getView(), getResultView());
    // The mediator's own onSearch is the view's, which has no page here:
    // a recording receiver hooked before the model stands in its place in
    // the order of the lists.
    CSearchModel* search = model.getSearchModel();
    // Both hooks made by initialize are taken off first, so that the order of the lists depends
    // only on the two hooks below.
    search->unhookAll(model.getMediator());
    search->unhookAll(&model);
    RecordingReceiver mediator;
    mediator.hookEvent(*search);
    // The qualified name picks the hookEvent of the search receiver base. The model is hooked last
    // and yet expected first: the receiver hooked most recently runs first.
    model.CSearchEventReceiver::hookEvent(*search);
    g_calls.clear();
    search->setQuery("kestrel", false);
    search->search();
    EXPECT_EQ(g_calls, (std::vector<std::string>{"model", "mediator"}));
    // The receiver is a local that dies before the model does, so its hook must go while the
    // search model still exists. After terminate the model has no search model left.
    search->unhookAll(&mediator);
    model.terminate();
    EXPECT_EQ(model.getSearchModel(), nullptr);
    EXPECT_EQ(model.getMediator(), nullptr);
  }
  EXPECT_EQ(getCurrentApplicationModel(), nullptr);
}

TEST_F(ViewTest, AfterInitializeASearchReachesTheViewsMediator) {
  OrderModel model;
  model.initialize();
  CSearchModel* search = model.getSearchModel();
  // Without a view window the mediator has no bridge: no waitress.
  search->setQuery("kestrel", false);
  search->search();
  // The list is not cleared after initialize, so it also proves that starting up reported nothing
  // else.
  EXPECT_EQ(model.statuses, (std::vector<std::string>{"200 Ready", "205 Cannot search. Unable to obtain waitress."}));
  model.terminate();
  EXPECT_EQ(model.getView(), nullptr);
}

TEST_F(ViewTest, ViewsWithoutABrowserAndTheFramesetAddress) {
  CLumoraView* view = getResultView();
  // The address can be worked out without a view window, since createView has not been called
  // here.
  EXPECT_EQ(view->loadFrameset(), "res://" + folders::executable() + "/VIEWFRAMESET.HTM");
  EXPECT_EQ(view->loadFrameset(), defaultFramesetAddress());

  // Only a page of this installation may become the frameset.
  const std::string fallback = defaultFramesetAddress();
  const std::string other = "res://" + folders::executable() + "/STREAM.HTM";
  struct Case {
    std::string xml, expected;
  } cases[] = {
      {"<lumora/>", fallback},
      {"<lumora><view url='" + other + "'/></lumora>", other},
      {"<lumora><view url='http://127.0.0.1/drive.htm'/></lumora>", fallback},
      {"<lumora><view url='file:///tmp/drive.htm'/></lumora>", fallback},
      {"<lumora><view url='res:///tmp/nomodule/VIEWFRAMESET.HTM'/></lumora>", fallback},
      {"<lumora><view url='res://" + folders::executable() + "/NOSUCHPAGE.HTM'/></lumora>", fallback},
  };
  // Each refused row breaks one condition: the scheme must be res, the module must be this
  // executable, and the page must exist in it. A configuration without a view element also yields
  // the fallback.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    MSXML2::IXMLDOMDocument2Ptr configuration = MSXML2::createDOMDocument(false);
    ASSERT_TRUE(configuration->loadXML(c.xml));
    EXPECT_EQ(framesetAddressOf(configuration, fallback), c.expected);
  }
}

namespace {

// A customiser that points the frameset at the address it is given.
std::string g_address;
// Changes the configuration document in place, so the caller finds the new view element in the
// document it passed in.
class CAddressCustomizer : public CComObjectRootEx<CComMultiThreadModel>, public ICustomization {
 public:
  BEGIN_COM_MAP(CAddressCustomizer)
  COM_INTERFACE_ENTRY(ICustomization)
  END_COM_MAP()
  HRESULT customize(int code, IUnknown* document) override {
    MSXML2::IXMLDOMDocument2* raw = nullptr;
    // With any other code the test stops before QueryInterface, so no reference has been taken and
    // there is nothing to release on this path.
    if (code != kViewConfigurationCode ||
        FAILED(document->QueryInterface(MSXML2::IID_IXMLDOMDocument2, reinterpret_cast<void**>(&raw))))
      return E_FAIL;
    MSXML2::IXMLDOMDocument2Ptr configuration(raw);
    // QueryInterface handed over one reference and the smart pointer added its own. Dropping the
    // first leaves the smart pointer as the only holder here; without this the document would
    // leak.
    raw->Release();
    MSXML2::IXMLDOMElementPtr view = configuration->createElement("view");
    view->setAttribute("url", g_address);
    // Needs a document that already has a root element to append to.
    configuration->get_documentElement()->appendChild(view);
    return S_OK;
  }
};
constexpr CLSID kAddressCustomizer = makeGuid("0B4D7C52-9E31-4A8F-B6D2-51C0E7A3F101");

HRESULT createAddressCustomizer(IUnknown*, REFIID iid, void** object) {
  CComObject<CAddressCustomizer>* made = nullptr;
  HRESULT hr = CComObject<CAddressCustomizer>::CreateInstance(&made);
  if (FAILED(hr)) return hr;
  // A new object starts with a count of zero. This reference keeps it alive through
  // QueryInterface, and the Release below then either leaves the caller's reference as the only
  // one or destroys the object if the interface was refused.
  made->AddRef();
  hr = made->QueryInterface(iid, object);
  made->Release();
  return hr;
}

std::string viewerArea() { return getProductRegistryPath() + "\\customize\\" + kViewerCustomizationArea; }

void setCustomizer(const std::string& value) {
  // Clears the whole area first, so the customiser written below is the only one in it.
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, viewerArea().c_str());
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (viewerArea() + "\\one").c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The id goes into the key's unnamed value. The length counts the terminating null: the
  // 38-character id in the last row of the test's table is stored as 39 bytes.
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), DWORD(value.size() + 1));
  RegCloseKey(key);
}

}  // namespace

TEST_F(ViewTest, TheViewersCustomisationsMayChooseAnotherPageOfTheInstallation) {
  IClassFactory* factory = CComClassFactory::create(&createAddressCustomizer);
  DWORD cookie = 0;
  // Registering the factory in this process lets COM create the customiser by its id without a
  // server entry in the registry. COM takes its own reference, so the test's can be released next.
  ASSERT_EQ(CoRegisterClassObject(kAddressCustomizer, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  factory->Release();
  CLumoraView* view = getResultView();
  const std::string stream = "res://" + folders::executable() + "/STREAM.HTM";
  struct Case {
    std::string customizer, address, expected;
  } cases[] = {
      {guidToString(kAddressCustomizer), stream, stream},
      {guidToString(kAddressCustomizer), "http://127.0.0.1:1/elsewhere.htm", defaultFramesetAddress()},
      // A class that is not there ends the pass; the default stays.
      {"{0B4D7C52-9E31-4A8F-B6D2-51C0E7A3F1FF}", stream, defaultFramesetAddress()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.customizer + " " + c.address);
    setCustomizer(c.customizer);
    g_address = c.address;
    // The same view is asked each time, so loadFrameset must read the customisations anew on every
    // call. An address from a customiser passes the same check as a configured one, which is why
    // the http row yields the default.
    EXPECT_EQ(view->loadFrameset(), c.expected);
  }
  // The key would outlast this test and change the frameset of later ones, so it is removed along
  // with the class registration.
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, viewerArea().c_str());
  CoRevokeClassObject(cookie);
}

TEST_F(ViewTest, TheBridgeReachesTheTopWindowAndItsFrames) {
  HWND host = viewtest::hostWindow();
  OrderModel model;
  model.initialize();
  CLumoraView* view = model.getView();
  // The view comes from initialize, and getViewWindow and the browser are used only once
  // createView has succeeded.
  ASSERT_NE(view->createView(host), nullptr);
  EXPECT_EQ(view->getParentWindow(), host);
  EXPECT_NE(view->getViewWindow(), nullptr);
  html::WebBrowser* browser = view->getWebBrowser();
  ASSERT_NE(browser, nullptr);
  EXPECT_FALSE(browser->get_RegisterAsDropTarget());
  EXPECT_FALSE(browser->get_RegisterAsBrowser());
  view->navigate("res://" + folders::executable() + "/NOWAITRESS.HTM");
  // Navigation is asynchronous. The calls array exists only once the script in the view frame has
  // run, so its type tells that the page can be used.
  ASSERT_TRUE(pumpUntil([&] { return evaluate(browser, "view", "typeof calls") == "object"; }));

  // The cast is unchecked and holds only because the default setting gives a browser view with
  // this kind of mediator.
  CIEBridge* bridge = static_cast<CIEStreamMediatorImpl*>(view->getMediator())->getBridge();
  ASSERT_NE(bridge, nullptr);
  // A null frame name and an empty one both mean the top window.
  for (const char* top : {static_cast<const char*>(nullptr), ""}) {
    // The joined text shows that the order and types of the arguments survive: the Boolean arrives
    // as true and not as the number -1.
    EXPECT_EQ(std::string(bridge->invoke(top, "join", {_variant_t("a"), _variant_t(2), _variant_t(true)})),
              "a|2|true");
    // Script undefined comes back as VT_EMPTY and script null as VT_NULL, so a caller can tell
    // them apart. A missing function or frame is an error instead and throws.
    EXPECT_EQ(bridge->invoke(top, "nothing", {}).vt, VT_EMPTY);
    EXPECT_EQ(bridge->getProperty(top, "waitress").vt, VT_NULL);
  }
  EXPECT_EQ(bridge->getWaitress(), nullptr);
  EXPECT_THROW(bridge->invoke(nullptr, "noSuchFunction", {}), _com_error);
  EXPECT_THROW(bridge->getProperty("nosuchframe", "calls"), _com_error);
  // The view frame's menu: null from the page, and a command whose page
  // function throws is swallowed.
  EXPECT_EQ(view->getContextMenuHelper(), nullptr);
  view->doCommand(nullptr, nullptr);
  // Both names are present, so the command did reach its page function before that function threw.
  EXPECT_EQ(evaluate(browser, "view", "calls.join(',')"), "getContextMenuHelper,executeContextMenuCommand");

  // A null waitress fails the first search with the mediator's text, and
  // the page's loadView is never called.
  model.getSearchModel()->setQuery("kestrel", false);
  model.getSearchModel()->search();
  EXPECT_EQ(model.statuses, (std::vector<std::string>{"200 Ready", "205 Cannot search. Unable to obtain waitress."}));
  EXPECT_EQ(evaluate(browser, "", "loads"), "0");
  // The model lets go of its view while the host window still exists.
  model.terminate();
  DestroyWindow(host);
}

TEST_F(ViewTest, AFramesetWithoutLoadViewRaisesTheStartAndNothingElse) {
  HWND host = viewtest::hostWindow();
  OrderModel model;
  model.initialize();
  CLumoraView* view = model.getView();
  ASSERT_NE(view->createView(host), nullptr);
  html::WebBrowser* browser = view->getWebBrowser();
  view->navigate("res://" + folders::executable() + "/NOLOADVIEW.HTM");
  // Here the page does offer a waitress function, so the search gets past the point where the
  // previous test fails.
  ASSERT_TRUE(pumpUntil([&] { return evaluate(browser, "", "typeof waitress") == "function"; }));
  model.getSearchModel()->setQuery("kestrel", false);
  model.getSearchModel()->search();
  // Nothing signals that an event will not come, so the messages are pumped for a fixed time
  // before the list is checked.
  viewtest::pumpFor(1500);
  // The start carries the query as its text and replaces the pair of 200 and 205 seen when there
  // is no waitress.
  EXPECT_EQ(model.statuses, (std::vector<std::string>{"203 kestrel"}));
  model.terminate();
  DestroyWindow(host);
}

TEST(StatusStylesheet, EveryRowOfItsTable) {
  MSXML2::IXMLDOMDocument2Ptr stylesheet = MSXML2::createDOMDocument(false);
  ASSERT_TRUE(stylesheet->loadXML(loadResourceText("qorView", 23, "STATUS.XSL")));
  const std::string soap = "http://schemas.xmlsoap.org/soap/envelope/";
  // The root's status alone does not decide the text: complete gives In Progress on an empty
  // server element but Complete once it has a child. A command-set is an error with return code 2
  // and Complete with 0.
  struct Row {
    std::string server, text;
  } rows[] = {
      {"<server status='complete'/>", "In Progress"},
      {"<server><user-response>Stopped by you</user-response></server>", "Stopped by you"},
      {"<server><com-response/></server>", "Invalid Query"},
      {"<server><XML-Response><a><error>bad tag</error><line>7</line><explanation>unclosed</explanation></a>"
       "</XML-Response></server>",
       "XML Parsing Error<br>bad tag<br>line number: 7<br>unclosed"},
      {"<server><HTTP-Response><status>404</status><explanation>gone</explanation></HTTP-Response></server>",
       "HTTP Error<br>404<br>gone"},
      {"<server><e:Envelope xmlns:e='" + soap + "'><e:Body><e:Fault><faultcode>e:Server</faultcode>"
       "<faultstring>broken</faultstring></e:Fault></e:Body></e:Envelope></server>",
       "SOAP Error<br>e:Server<br>broken"},
      {"<server><r><authorization return-code='5' return-code-description='denied'/></r></server>",
       "Authorization Error<br>5<br>denied"},
      {"<server><r><command-set return-code='2' return-code-description='no such command'/></r></server>",
       "Command Error<br>2<br>no such command"},
      {"<server><r><command-set return-code='0'/></r></server>", "Complete"},
      {"<server status='complete'><other/></server>", "Complete"},
      {"<server status='pending'><other/></server>", "Unknown"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.server);
    MSXML2::IXMLDOMDocument2Ptr server = MSXML2::createDOMDocument(false);
    ASSERT_TRUE(server->loadXML(row.server));
    // Line feeds and spaces at the end are trimmed before comparing. Any at the start, or a break
    // written other than as <br>, would still fail the row.
    std::string text = server->transformNode(stylesheet);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    EXPECT_EQ(text, row.text);
  }
}
