// The main frame's host messages under real WebKit, with the real broker,
// settings server, monitors' server (its feeds manager) and the tools'
// context-menu object: the selection the view reports is a real
// context-menu object made over real files, the messages go through the
// client window as the visual view posts them, and the tray program's
// answers come from another program.
#include "frametest.h"
#include "session.h"
#include "viewtest.h"

#include "catalog/catalogaccessor.h"
#include "msidxs_fixture.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/folders.h"
#include "settings/qorproperties.h"
#include "viewer/panes/viewclientwindow.h"
#include "viewer/search/querybuilder.h"
#include "viewer/search/resultdocument.h"
#include "viewer/search/searchmodel.h"
#include "viewer/shell/program/hostmessages.h"
#include "viewer/view/browserview.h"
#include "uitest.h"
#include "xinput.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace {

// Each test makes a CApplication, waits for its start-up, posts messages to its client window and
// pumps the thread's loop until the effect shows. The frame's selection comes from gSelection,
// which the view made by the factory reads at the moment it is asked for a context-menu helper, so
// a test sets the string before posting and leaves it alone until settle() returns. gTrayHeard
// records what reached the tray window and counter_ how many searches ran. settle() is the barrier
// between posting and checking; without it a check that nothing happened would prove nothing.
const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

// The selection the view reports: no context-menu object while empty.
std::string gSelection;

class SelectionView : public CLumoraBrowserView {
 public:
  IContextMenuHelper* getContextMenuHelper() override {
    if (gSelection.empty()) return nullptr;
    IContextMenuHelperPtr menu;
    if (FAILED(menu.CreateInstance(CLSID_ContextMenuHelper, nullptr, CLSCTX_ALL))) return nullptr;
    if (FAILED(menu->put_targetPath(gSelection))) return nullptr;
    // Detach hands the caller the reference; returning the plain pointer would let the smart
    // pointer release the object on the way out.
    return menu.Detach();
  }
};

// A stand-in of the tray program's window: what it was posted.
std::vector<std::pair<UINT, LPARAM>> gTrayHeard;

LRESULT trayProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Other messages, such as those of the window's creation, are left out, so that a growing
  // gTrayHeard means the frame has spoken.
  if (message == CApplication::kViewChanged) gTrayHeard.push_back({message, lParam});
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

class SearchCounter : public CSearchEventReceiver {
 public:
  void onSearch(int, int, bool, bool, CLumoraStream&) override { ++searches; }
  int searches = 0;
};

// The real feeds manager, refusing one path.
class RefusingFeeds : public CComObjectRootEx<CComSingleThreadModel>,
                      public IDispatchImpl<IFeedsManager, &IID_IFeedsManager, &LIBID_QORMonitor> {
 public:
  BEGIN_COM_MAP(RefusingFeeds)
  COM_INTERFACE_ENTRY(IFeedsManager)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT deleteItem(BSTR) override { return E_NOTIMPL; }
  // The calls that the preserve test does not rely on fail outright instead of reaching the real
  // manager.
  HRESULT openFeed(BSTR, IFeed**) override { return E_NOTIMPL; }
  HRESULT key2stub(BSTR, BSTR*) override { return E_NOTIMPL; }
  HRESULT stub2key(BSTR, BSTR*) override { return E_NOTIMPL; }
  // The refused path is answered before the real manager is asked, so that file's attributes stay
  // untouched. Other paths get the real result, and with it the real change on disk.
  HRESULT preserveItem(BSTR path) override { return path == refused ? E_ACCESSDENIED : real->preserveItem(path); }
  HRESULT unpreserveItem(BSTR path) override {
    return path == refused ? E_ACCESSDENIED : real->unpreserveItem(path);
  }
  HRESULT isPreservedItem(BSTR path, VARIANT_BOOL* preserved) override {
    return real->isPreservedItem(path, preserved);
  }

  // Must be set before the frame gets this object: the forwarding methods use it without a check.
  IFeedsManagerPtr real;
  std::string refused;
};

// Preserving shows on disk as the read-only attribute, so the tests look at the file itself and
// not at what the manager answered.
bool readOnly(const std::string& path) {
  return (GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY) != 0;
}

// Builds the text through the DOM so that the serializer escapes the paths: the ampersand in "R&D"
// leaves here as an entity and the result stays well-formed. An empty list gives a bare targets
// element.
std::string targetsOf(const std::vector<std::string>& paths) {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(false);
  document->loadXML("<targets/>");
  for (const auto& path : paths) {
    MSXML2::IXMLDOMElementPtr target = document->createElement("target");
    target->appendChild(document->createTextNode(path));
    document->get_documentElement()->appendChild(target);
  }
  return document->get_xml();
}

class HostMessagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    const std::string root = bustest::SessionEnvironment::root();
    fs::create_directories(root + "/catalogs");
    // One catalog serves the whole suite, so a test that changes it has to put it back.
    catalog_ = new msxtest::Catalog(viewtest::kLocalCatalog, root + "/catalogs/host");
    catalog_->cacheSystemProperties();
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &trayProc;
    wc.lpszClassName = "HostMessagesTray";
    ASSERT_NE(RegisterClassExW(&wc), 0);
  }
  static void TearDownTestSuite() {
    delete catalog_;
    CoUninitialize();
  }

  void SetUp() override {
    items_ = bustest::SessionEnvironment::root() + "/items";
    fs::create_directories(items_);
    gSelection.clear();
    gTrayHeard.clear();
    // Set before the application exists, since the frame asks this factory for its result view.
    setResultViewFactory([] { return new SelectionView; });
    ASSERT_EQ(CComObject<CApplication>::CreateInstance(&app_), S_OK);
    // CreateInstance leaves the count at zero; this reference is the fixture's own and TearDown
    // releases it.
    app_->AddRef();
    ASSERT_EQ(app_->put_visible(VARIANT_TRUE), S_OK);
    // The frameset loads while messages are pumped, so showing the frame is not enough: the model
    // is fetched and hooked only once the start-up is done.
    ASSERT_TRUE(loop_.pumpUntil([&] { return app_->startupDone(); })) << "the frameset never loaded";
    model_ = app_->getSearchModel();
    counter_.hookEvent(*model_);
    // The window class is the test's own; what makes this window the tray's is its title.
    tray_ = CreateWindowExW(0, "HostMessagesTray", "Lumora TrayUI", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                            nullptr, nullptr);
    ASSERT_NE(tray_, nullptr);
  }
  // Runs even when SetUp stopped at a failed assertion, hence the check of each pointer before its
  // use.
  void TearDown() override {
    if (tray_) DestroyWindow(tray_);
    // The model was obtained from the application, so the counter is unhooked while the
    // application is still held.
    if (model_) model_->unhookAll(&counter_);
    if (app_) {
      // A test may have closed the frame already, as the WM_CLOSE one does; then there is nothing
      // to quit. Otherwise the window gets up to 20 seconds of pumping to go away before the last
      // reference is dropped.
      if (app_->m_hWnd) app_->quit();
      loop_.pumpUntil([&] { return app_->m_hWnd == nullptr; }, 20);
      app_->Release();
    }
    setResultViewFactory(nullptr);
  }

  std::string item(const std::string& name) { return writeItem(items_ + "/" + name); }
  // A feed item's stub where the feeds monitor writes it: in the user's
  // feeds folder, below the two last digits of its local id.
  std::string feedItem(const std::string& subfolder, const std::string& name) {
    IPropertiesPtr properties;
    EXPECT_EQ(properties.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
    BSTR feeds;
    EXPECT_EQ(properties->getUserFeedsPath(&feeds), S_OK);
    return writeItem(std::string(feeds) + "/" + subfolder + "/" + name);
  }
  static std::string writeItem(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    // The preserve test ends with read-only files, so a file found here from an earlier run may
    // refuse to be written over.
    if (fs::exists(path)) SetFileAttributesW(path.c_str(), GetFileAttributesW(path.c_str()) & ~FILE_ATTRIBUTE_READONLY);
    bustest::writeFile(path, "<item/>");
    return path;
  }
  // Posts as the visual view does: to the client window, which passes it on.
  void postFromView(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    ASSERT_TRUE(PostMessageW(app_->getClientWindow()->m_hWnd, message, wParam, lParam));
  }
  // Every message posted before has been handled once the tray hears
  // 10102, which comes after them.
  bool settle() {
    // Older entries stay in the vector, so the wait is for growth: with 1 heard before, it ends at
    // 2. A kViewChanged posted earlier and not yet handled would end it too soon, so none may be
    // pending on entry. False means 30 seconds passed without an answer.
    const size_t heard = gTrayHeard.size();
    PostMessageW(app_->getClientWindow()->m_hWnd, CApplication::kViewChanged, 0, 0);
    return loop_.pumpUntil([&] { return gTrayHeard.size() > heard; }, 30);
  }

  static msxtest::Catalog* catalog_;
  frametest::ProgramLoop loop_;
  CComObject<CApplication>* app_ = nullptr;
  CSearchModel* model_ = nullptr;
  SearchCounter counter_;
  HWND tray_ = nullptr;
  std::string items_;
};

msxtest::Catalog* HostMessagesTest::catalog_ = nullptr;

}  // namespace

TEST_F(HostMessagesTest, TheTrayHearsOfChangedDocumentsAndItsAnswersFromAnotherProgramReachTheFrame) {
  postFromView(CApplication::kViewChanged);
  ASSERT_TRUE(loop_.pumpUntil([&] { return !gTrayHeard.empty(); }, 30));
  // The tray is given the frame's window, not the client window that the message was posted to.
  EXPECT_EQ(gTrayHeard.front().second, LPARAM(app_->m_hWnd));

  // The tray's 10103 re-runs the current stream; its 5003 re-reads the
  // catalogs, here after the catalog stopped being a default one.
  model_->setQuery("fixture", true);
  // search() notifies its receivers before it returns, so the count is 1 without any pumping, and
  // the tray's message must bring it to 2.
  model_->search();
  ASSERT_EQ(counter_.searches, 1);
  char title[256] = {};
  // The other program finds the frame by this title.
  GetWindowTextW(app_->m_hWnd, title, sizeof title);
  const std::string finder = std::string(LUMORA_BUILD_DIR) + "/platform/ui/platform_ui_finder";
  {
    uitest::Program tray({finder, "post", title, std::to_string(CApplication::kRefresh), "0"});
    EXPECT_EQ(tray.wait(), 0);
  }
  ASSERT_TRUE(loop_.pumpUntil([&] { return counter_.searches == 2; }, 30)) << "10103 from the tray";
  // An unchanged query shows that the search was run again and not replaced.
  EXPECT_EQ(model_->getQuery(), "fixture");

  ASSERT_EQ(model_->getCatalogs().size(), 1u);
  ASSERT_TRUE(model_->getCatalogs()[0].isDefault);
  CActiveCatalogEnumerator catalogs;
  CCatalogAccessor local;
  catalogs.next(local);
  // Changes the catalog behind the model's back: the model's list goes on saying "default" until
  // 5003 makes it read again.
  local.setDefault(false);
  {
    uitest::Program tray({finder, "post", title, std::to_string(CApplication::kCatalogsChanged), "0"});
    EXPECT_EQ(tray.wait(), 0);
  }
  // The outcome is kept and checked only after the flag is restored, because the catalog is shared
  // with the other tests.
  const bool reread = loop_.pumpUntil([&] { return !model_->getCatalogs()[0].isDefault; }, 30);
  local.setDefault(true);
  EXPECT_TRUE(reread) << "5003 from the tray";

  // Another program's WM_CLOSE closes the frame.
  {
    uitest::Program closer({finder, "post", title, std::to_string(WM_CLOSE), "0"});
    EXPECT_EQ(closer.wait(), 0);
  }
  EXPECT_TRUE(loop_.pumpUntil([&] { return app_->m_hWnd == nullptr; }, 30)) << "WM_CLOSE from another program";
}

TEST_F(HostMessagesTest, AContactSearchRunsFromItsOwnCopyOfTheItem) {
  struct Case {
    const char* name;
    std::string xml;
    bool emailOnly;
    bool searches;
    const char* company;
  };
  const std::string full =
      "<item><type>contact</type><file-as>Doe, Jane</file-as><full-name>Jane Doe</full-name>"
      "<first-name>Jane</first-name><last-name>Doe</last-name><email1>jane@example.org</email1>"
      "<company-name>Acme &amp; Sons</company-name><job-title>Buyer</job-title></item>";
  const std::string noCompany =
      "<item><file-as>Roe, Rick</file-as><full-name>Rick Roe</full-name><first-name>Rick</first-name>"
      "<last-name>Roe</last-name><email1>rick@example.org</email1></item>";
  // The first refused text is an empty item element of 7 characters plus "ab", 9 in all, with
  // stray text after its root; the second breaks off inside an element. Neither has a company to
  // compare, hence the null.
  const Case cases[] = {
      {"a whole contact", full, false, true, "Acme & Sons"},
      {"no company, e-mail only", noCompany, true, true, ""},
      {"nine characters", "<item/>ab", false, false, nullptr},
      {"not XML", "<item><file-as>Doe", false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = counter_.searches;
    // The state starts as the opposite of what a contact search leaves: CRM off, feeds filter on,
    // another query. The checks below can then pass only if the message changed it.
    model_->setQuery("before", false);
    model_->setCrmEnabled(false);
    model_->setFeedsFilterEnabled(true);
    // The sender's text goes before the frame handles the message.
    {
      std::string sent = c.xml;
      ASSERT_TRUE(postContactSearch(app_->getClientWindow()->m_hWnd, sent, c.emailOnly));
    }
    ASSERT_TRUE(settle());
    if (!c.searches) {
      // The message has been handled by now, so an unchanged count and query mean it was turned
      // down, not that it is late.
      EXPECT_EQ(counter_.searches, before);
      EXPECT_EQ(model_->getQuery(), "before");
      continue;
    }
    CPimItemInfo info;
    info.load(c.xml);
    EXPECT_EQ(counter_.searches, before + 1);
    // The expected query comes from the same builder, fed with the fields of the same XML. This
    // checks which fields are handed over and in which order, not the wording of the query.
    EXPECT_EQ(model_->getQuery(), buildContactQuery(info.fileAs, info.firstName, info.lastName, info.fullName,
                                                    info.email1, info.companyName, c.emailOnly));
    EXPECT_TRUE(model_->isCrmEnabled());
    EXPECT_FALSE(model_->isFeedsFilterEnabled());
    MSXML2::IXMLDOMElementPtr contact = model_->getCrmFilter()->selectSingleNode("/crm/contact");
    ASSERT_TRUE(contact);
    // The second contact has no type element, and "person" is expected for it as well.
    EXPECT_EQ(std::string(_bstr_t(contact->getAttribute("type"))), "person");
    EXPECT_EQ(std::string(_bstr_t(contact->getAttribute("file-as"))), info.fileAs);
    EXPECT_EQ(std::string(_bstr_t(contact->getAttribute("email"))), info.email1);
    // Compared with the table's literal and not with the loaded field, so the decoding of the
    // ampersand is checked too.
    EXPECT_EQ(std::string(_bstr_t(contact->getAttribute("company"))), c.company);
  }
  // A post to a window that is gone frees the copy and says so.
  EXPECT_FALSE(postContactSearch(nullptr, full, false));
}

TEST_F(HostMessagesTest, PreservingTheSelectedFeedItemsStopsAtTheFirstRefusal) {
  const std::vector<std::string> items = {feedItem("01", "1.qzitem"), feedItem("02", "2.qzitem"),
                                          feedItem("03", "3.qzitem")};
  gSelection = targetsOf(items);
  postFromView(CApplication::kPreserve);
  ASSERT_TRUE(settle());
  for (const auto& path : items) EXPECT_TRUE(readOnly(path)) << path;
  postFromView(CApplication::kUnpreserve);
  ASSERT_TRUE(settle());
  for (const auto& path : items) EXPECT_FALSE(readOnly(path)) << path;

  // A manager refusing the second item: the first stays preserved, the
  // third is never reached.
  CComObject<RefusingFeeds>* refusing = nullptr;
  ASSERT_EQ(CComObject<RefusingFeeds>::CreateInstance(&refusing), S_OK);
  // Takes the first reference to the new object, whose count was zero until here.
  IFeedsManagerPtr held(refusing);
  ASSERT_EQ(refusing->real.CreateInstance(CLSID_FeedsManager, nullptr, CLSCTX_ALL), S_OK);
  refusing->refused = items[1];
  // The lambda holds a reference of its own, which lives until the source is cleared below; from
  // then on the frame uses its usual manager again.
  app_->feedsManagerSource = [held] { return held; };
  postFromView(CApplication::kPreserve);
  ASSERT_TRUE(settle());
  // All three files were writable after the unpreserve above, so a read-only first item can only
  // come from this message.
  EXPECT_TRUE(readOnly(items[0]));
  EXPECT_FALSE(readOnly(items[1]));
  EXPECT_FALSE(readOnly(items[2]));
  app_->feedsManagerSource = nullptr;

  // One path holding "&" and "<" is no XML: it is still that one item.
  const std::string odd = feedItem("04", "Tom & Jerry <4>.qzitem");
  // The bare path, not passed through targetsOf, so the frame has to cope with the markup
  // characters itself.
  gSelection = odd;
  postFromView(CApplication::kPreserve);
  ASSERT_TRUE(settle());
  EXPECT_TRUE(readOnly(odd));

  // Without a context-menu object nothing happens.
  gSelection.clear();
  postFromView(CApplication::kUnpreserve);
  ASSERT_TRUE(settle());
  // Both files were preserved earlier, so a handler that fell back on a former selection would
  // show up here as a writable file.
  EXPECT_TRUE(readOnly(odd));
  EXPECT_TRUE(readOnly(items[0]));
}

TEST_F(HostMessagesTest, KeywordsGetTheSelectionsTargetsNode) {
  std::vector<std::vector<std::string>> shown;
  // The lambda keeps a reference to the local list while the application outlives the test body,
  // so every keywords message has to be settled before the test returns.
  app_->keywordsDialog = [&](HWND owner, MSXML2::IXMLDOMNodePtr targets) {
    EXPECT_EQ(owner, app_->m_hWnd);
    EXPECT_EQ(targets->get_nodeName(), "targets");
    std::vector<std::string> paths;
    MSXML2::IXMLDOMNodeListPtr list = targets->selectNodes("target");
    for (long i = 0; i < list->get_length(); ++i) paths.push_back(list->get_item(i)->get_text());
    shown.push_back(paths);
  };
  const std::string odd = item("R&D <draft>.txt");
  const std::string plain = item("plain.txt");
  gSelection = odd;
  postFromView(CApplication::kKeywords);
  ASSERT_TRUE(settle());
  gSelection = targetsOf({odd, plain});
  postFromView(CApplication::kKeywords);
  ASSERT_TRUE(settle());
  gSelection.clear();
  postFromView(CApplication::kKeywords);
  ASSERT_TRUE(settle());
  // Three messages but two entries: the one without a selection opened no dialog. A bare path and
  // a targets document yield the same text for the same file.
  EXPECT_EQ(shown, (std::vector<std::vector<std::string>>{{odd}, {odd, plain}}));
}

TEST(TargetsDocument, TextThatIsNoXmlBecomesOneTarget) {
  // The third path holds the end mark of a CDATA section, so wrapping the text in one would not
  // carry it through. The last text is well-formed and is taken as it stands, its entity read back
  // as a plain ampersand.
  const struct {
    std::string text;
    std::vector<std::string> targets;
  } cases[] = {
      {"/home/a/b.txt", {"/home/a/b.txt"}},
      {"/home/a/R&D.txt", {"/home/a/R&D.txt"}},
      {"/home/a/<x>]]>.txt", {"/home/a/<x>]]>.txt"}},
      {"<targets><target>/a</target><target>/b &amp; c</target></targets>", {"/a", "/b & c"}},
  };
  for (const auto& c : cases) {
    MSXML2::IXMLDOMDocument2Ptr document = loadTargetsDocument(c.text);
    ASSERT_TRUE(document) << c.text;
    std::vector<std::string> targets;
    // The full path also pins the root's name and the level of the targets.
    MSXML2::IXMLDOMNodeListPtr list = document->selectNodes("/targets/target");
    for (long i = 0; i < list->get_length(); ++i) targets.push_back(list->get_item(i)->get_text());
    EXPECT_EQ(targets, c.targets) << c.text;
  }
}
