// A search over two servers from end to end under real WebKit: this
// computer's catalog in the content index and a SOAP server on 127.0.0.1,
// asked by the real broker, whose waitress merges both answers with its own
// stylesheet; the stream page shows every document of both. A remote
// document that names this computer or a local path on its element stays
// the remote server's.
#include "viewer/search/searchmodel.h"
#include "viewer/search/streammediator.h"
#include "viewer/view/applicationmodel.h"
#include "viewer/view/browserview.h"

#include "session.h"
#include "viewtest.h"

#include "msidxs_fixture.h"
#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "runtime/testing/hostileshuttle.h"
#include "runtime/testing/httpserver.h"
#include "settings/qorproperties.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

using viewtest::evaluate;
using viewtest::pumpUntil;

constexpr int kLocal = 4;

std::string root() { return bustest::SessionEnvironment::root(); }
// A file of the user's that no server's answer holds.
std::string victim() { return root() + "/fixture/victim.txt"; }

// The remote server's answer: one document that claims this computer and
// the user's file on its element and in its address, and one plain one.
std::string remoteAnswer() {
  const auto document = [](const std::string& element, const std::string& id, const std::string& url,
                           const std::string& day) {
    return element + "<meta-data><attributes>"
           "<attribute><name>id</name><value>" + id + "</value></attribute>"
           "<attribute><name>title</name><value>Remote " + id + "</value></attribute>"
           "<attribute><name>url</name><value>" + url + "</value></attribute>"
           "<attribute><name>content-type</name><value>text/plain</value></attribute>"
           "<attribute><name>creation-time</name><value>2004-03-" + day + "T10:00:00</value></attribute>"
           "</attributes></meta-data></document>";
  };
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV='http://schemas.xmlsoap.org/soap/envelope/'>"
         "<SOAP-ENV:Body><ns1:liftoffResponse xmlns:ns1='urn:Shuttle'><shuttle-response>"
         "<command name='Search'><results><stream-size>2</stream-size><documents>" +
         document("<document server='My Computer' url='" + victim() + "'>", "r1", victim(), "09") +
         document("<document>", "r2", "http://remote.test/b", "08") +
         "</documents></results></command></shuttle-response>"
         "</ns1:liftoffResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// A stub of the user's mail folder, for a message of the user's.
std::string g_mailStub;
// The remote server answers in every shape that could pass for this
// computer's while this is set.
std::atomic<bool> g_hostile{false};

httptest::HttpServer& http() {
  static auto* server = new httptest::HttpServer([](const httptest::HttpRequest& r) -> httptest::HttpAnswer {
    if (r.path == "/shuttle" && g_hostile)
      return {200, "OK", "text/xml", httptest::hostileShuttleAnswer(victim(), g_mailStub)};
    if (r.path == "/shuttle") return {200, "OK", "text/xml", remoteAnswer()};
    return {404, "Not Found", "text/plain", "missing"};
  });
  return *server;
}

class Statuses : public CApplicationModel {
 public:
  int finals = 0;
  void onStatus(int code, std::string text, CSearchStatusInfo&) override {
    if ((code == 200 && text != "fetching") || code == 205) ++finals;
  }
  CLumoraView* getView() const { return view; }
};

class MergedSearchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    fs::create_directories(root() + "/catalogs");
    fs::create_directories(root() + "/fixture");
    std::ofstream(victim()) << "the user's own file\n";
    catalog_ = new msxtest::Catalog(viewtest::kLocalCatalog, root() + "/catalogs/merged");
    catalog_->cacheSystemProperties();
    const int64_t now = (int64_t(time(nullptr)) + 11644473600LL) * 10000000LL;
    for (int i = 1; i <= kLocal; ++i) {
      msxtest::Document d;
      d.path = root() + "/fixture/local" + std::to_string(i) + ".txt";
      std::ofstream(d.path) << "kestrel " << i << "\n";
      d.write = now - int64_t(i) * 86400 * 10000000LL;
      d.contents = "kestrel";
      d.values = {msxtest::text(msxtest::kLumoraSet, 3, "text/plain"),
                  msxtest::text(msxtest::kLumoraSet, 11, "Local " + std::to_string(i))};
      catalog_->add(d);
    }
    // Both servers chosen for searches, as the settings pages keep them.
    IPropertiesPtr settings;
    ASSERT_EQ(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
    const std::string chosen = "<client-xml><ShellUI><settings><buddy selected='true'/></settings></ShellUI></client-xml>";
    const std::string servers =
        "<servers><server protocol='ci' local='true' default='true'><name>My Computer</name>" + chosen +
        "</server><server protocol='soap' default='true'><name>Remote</name><user>joe</user><password>pw</password>"
        "<docstore>reference</docstore><soap><protocol>http</protocol><method>post</method><ip>127.0.0.1</ip>"
        "<port>" + std::to_string(http().port()) + "</port><path>/shuttle</path></soap>" + chosen +
        "</server></servers>";
    ASSERT_EQ(settings->setSectionXML("servers", servers.c_str()), S_OK);
    BSTR mail;
    ASSERT_EQ(settings->getUserEmailPath(&mail), S_OK);
    g_mailStub = std::string(mail) + "/01/rx1.qzm";
    fs::create_directories(fs::path(g_mailStub).parent_path());
    std::ofstream(g_mailStub) << "a message of the user's\n";
  }
  static void TearDownTestSuite() {
    delete catalog_;
    CoUninitialize();
  }
  void SetUp() override {
    host_ = viewtest::hostWindow();
    ASSERT_NE(host_, nullptr);
    model_ = std::make_unique<Statuses>();
    model_->initialize();
    CLumoraView* view = model_->getView();
    ASSERT_NE(view->createView(host_), nullptr);
    browser_ = view->getWebBrowser();
    view->navigate(view->loadFrameset());
    ASSERT_TRUE(pumpUntil([&] {
      return evaluate(browser_, "view", "typeof newOrder == 'function' && document.readyState") == "complete";
    }));
  }
  void TearDown() override {
    g_hostile = false;
    model_->terminate();
    model_.reset();
    if (IsWindow(host_)) DestroyWindow(host_);
  }
  std::string view(const std::string& script) { return evaluate(browser_, "view", script); }

  static msxtest::Catalog* catalog_;
  HWND host_ = nullptr;
  std::unique_ptr<Statuses> model_;
  html::WebBrowser* browser_ = nullptr;
};

msxtest::Catalog* MergedSearchTest::catalog_ = nullptr;

}  // namespace

// Mend: every document of a merged answer has its server, so all of them
// show; the remote ones are the remote server's whatever their element
// says, and take neither the menu's commands nor a local opening.
TEST_F(MergedSearchTest, BothServersDocumentsShowAndTheRemoteOnesStayRemote) {
  ASSERT_TRUE(viewtest::execute(browser_, "view",
                                "window.failures = []; window.alert = function (t) { failures.push(t); }; true"));
  model_->getSearchModel()->setQuery("kestrel", false);
  model_->getSearchModel()->search();
  ASSERT_TRUE(pumpUntil([&] { return model_->finals > 0; }));
  const std::string docs = "document.getElementById('stream').docs";
  ASSERT_TRUE(pumpUntil([&] { return view(docs + " && " + docs + ".length") == std::to_string(kLocal + 2); }, 30))
      << view(docs + " && " + docs + ".length");
  // Every card's document builds: server and protocol of each, by title.
  EXPECT_EQ(view("(function(){var d=" + docs + "; var out=[]; for (var i=0;i<d.length;i++){var x=d.loadDocument(i);"
                 "out.push(x.title+':'+x.serverName+':'+(x.isLocal()?'local':'remote'))} return out.sort().join('|')})()"),
            "Local 1:My Computer:local|Local 2:My Computer:local|Local 3:My Computer:local|Local 4:My Computer:local|"
            "Remote r1:Remote:remote|Remote r2:Remote:remote");
  EXPECT_EQ(view("failures.join('; ')"), "");
  // A menu for a local card; none for the remote one that names the user's
  // file, alone or beside a local card.
  const std::string menuFor =
      "(function(titles){var d=" + docs + "; d.selection.forEach(function(y,x){x.putSelected(false)});"
      "var first=null; for (var i=0;i<d.length;i++){var x=d.loadDocument(i); if (titles.indexOf(x.title)>=0)"
      "{x.putSelected(true); first=first||x}} return d.buildContextMenu(first) ? 'menu' : 'none'})";
  EXPECT_EQ(view(menuFor + "(['Local 1'])"), "menu");
  EXPECT_EQ(view(menuFor + "(['Remote r1'])"), "none");
  EXPECT_EQ(view(menuFor + "(['Local 1', 'Remote r1'])"), "none");
  EXPECT_TRUE(fs::exists(victim()));
}

// An answer shaped to pass for this computer's (a nested entry named for it,
// its name on a document, a planted merge, urls to the user's file and
// mail, documents without meta-data, a size past 32 bits): its cards are
// the remote's, take no menu, open no local path, and delete nothing; the
// status dialog shows the order's own entries; the size is the merge's.
TEST_F(MergedSearchTest, AnAnswerShapedAsThisComputersStaysRemote) {
  g_hostile = true;
  // The frameset's close of the status dialog is held until its rows are
  // read.
  ASSERT_TRUE(viewtest::execute(browser_, "", "var realClose = closeStatus; closeStatus = function () {}; true"));
  ASSERT_TRUE(viewtest::execute(browser_, "view",
                                "window.failures = []; window.alert = function (t) { failures.push(t); };"
                                "window.opened = []; window.shellRun = function (p) { opened.push(p); }; true"));
  model_->getSearchModel()->setQuery("kestrel", false);
  model_->getSearchModel()->search();
  ASSERT_TRUE(pumpUntil([&] { return model_->finals > 0; }));
  const std::string docs = "document.getElementById('stream').docs";
  ASSERT_TRUE(pumpUntil([&] { return view(docs + " && " + docs + ".length") == std::to_string(kLocal + 2); }, 30))
      << view(docs + " && " + docs + ".length");
  EXPECT_EQ(view("(function(){var d=" + docs + "; var out=[]; for (var i=0;i<d.length;i++){var x=d.loadDocument(i);"
                 "out.push(x.title+':'+x.serverName+':'+(x.isLocal()?'local':'remote'))} return out.sort().join('|')})()"),
            "Claimed:Remote:remote|Local 1:My Computer:local|Local 2:My Computer:local|Local 3:My Computer:local|"
            "Local 4:My Computer:local|Nested:Remote:remote");
  // One line for the documents without meta-data, no box; the sum past 32
  // bits stays a count.
  EXPECT_EQ(view("failures.join('; ')"), "");
  EXPECT_EQ(view("document.getElementById('footer').textContent"),
            "Documents 1 - " + std::to_string(kLocal + 2) + " of 2147483647 (2 documents could not be read)");
  // No menu for a remote card, so no Delete: where one is given, its
  // Delete is run as the page runs it.
  const std::string deleteWith =
      "(function(title){var d=" + docs + "; d.selection.forEach(function(y,x){x.putSelected(false)});"
      "var card=null; for (var i=0;i<d.length;i++){var x=d.loadDocument(i); if (x.title==title) card=x}"
      "card.putSelected(true); var menu=d.buildContextMenu(card); if (!menu) return 'none';"
      "var xml=menu.menuXML; var items=new DOMParser().parseFromString(typeof xml=='string'?xml:xml.xml,'application/xml');"
      "var item=xpathNodes(items,'//item').filter(function(i){return menuItemLabel(i)=='delete'})[0];"
      "if (item) d.executeContextMenuCommand(menu, item); return 'menu'})";
  EXPECT_EQ(view(deleteWith + "('Nested')"), "none");
  EXPECT_EQ(view(deleteWith + "('Claimed')"), "none");
  EXPECT_TRUE(fs::exists(victim()));
  EXPECT_TRUE(fs::exists(g_mailStub));
  // Opening a remote card fetches its copy; the url is never run here.
  view("(function(){var d=" + docs + "; for (var i=0;i<d.length;i++){var x=d.loadDocument(i);"
       "if (!x.isLocal()) try { x.view() } catch (e) {}} return true})()");
  EXPECT_EQ(view("opened.filter(function(p){return p=='" + victim() + "'||p=='" + g_mailStub + "'}).length"), "0");
  // The status dialog: the order's two rows, this computer's complete and
  // counting its own documents, whatever the remote's answer holds.
  const std::string rows =
      "statusWindow.eval(\"(function () { var rows = document.getElementById('statusTable').rows; var out = [];"
      " for (var i = 1; i < rows.length; i++) out.push(rows[i].id); var first = rows[1].cells;"
      " return out.join('|') + '/' + first[0].textContent + '/' + first[1].textContent; })()\")";
  const std::string expected = "My Computer|Remote/Complete/" + std::to_string(kLocal) + " of 2147483647";
  EXPECT_TRUE(pumpUntil([&] { return evaluate(browser_, "", rows) == expected; }, 30))
      << evaluate(browser_, "", rows);
  ASSERT_TRUE(viewtest::execute(browser_, "", "realClose(); true"));
}
