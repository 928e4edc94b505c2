// The HTML result view from end to end under real WebKit: a catalog of 40
// documents in the content index, the real broker and settings server, an
// application model whose browser view is hosted by a test window, and
// searches of its search model that end as cards on the stream page.
#include "viewer/search/searchmodel.h"
#include "viewer/search/streammediator.h"
#include "viewer/view/applicationmodel.h"
#include "viewer/view/browserview.h"

#include "session.h"
#include "viewtest.h"

#include "broker/qorlumora.h"
#include "msidxs_fixture.h"
#include "platform/com/com.h"
#include "platform/com/testing/sessionenv.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

using viewtest::evaluate;
using viewtest::pumpUntil;

// Every document holds "fixture", every third "kestrel", every fifth
// "osprey"; the first is dated a week ahead.
constexpr int kDocuments = 40;

struct Status {
  int code;
  std::string text;
  int streamSize, documentCount;
};

class RecordingModel : public CApplicationModel {
 public:
  std::vector<Status> statuses;
  void onStatus(int code, std::string text, CSearchStatusInfo& status) override {
    statuses.push_back({code, text, status.streamSize, status.documentCount});
  }
  bool hasFinal(size_t from) const {
    for (size_t i = from; i < statuses.size(); ++i)
      if ((statuses[i].code == 200 && statuses[i].text != "fetching") || statuses[i].code == 205)
        return true;
    return false;
  }
  CLumoraView* getView() const { return view; }
};

class Loads : public html::WebBrowserEvents {
 public:
  int completes = 0;
  void DocumentComplete(const std::string&) override { ++completes; }
};

class HtmlViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    const std::string root = bustest::SessionEnvironment::root();
    fs::create_directories(root + "/catalogs");
    catalog_ = new msxtest::Catalog(viewtest::kLocalCatalog, root + "/catalogs/view");
    catalog_->cacheSystemProperties();
    const int64_t now = (int64_t(time(nullptr)) + 11644473600LL) * 10000000LL;
    for (int i = 1; i <= kDocuments; ++i) {
      msxtest::Document d;
      d.path = root + "/fixture/doc" + std::to_string(i) + ".txt";
      d.write = i == 1 ? now + 7 * 86400 * 10000000LL : now - int64_t(i) * 86400 * 10000000LL;
      d.contents = "fixture document number" + std::to_string(i);
      fs::create_directories(root + "/fixture");
      std::ofstream(d.path) << d.contents;
      if (i % 3 == 0) d.contents += " kestrel";
      if (i % 5 == 0) d.contents += " osprey";
      d.values = {msxtest::text(msxtest::kLumoraSet, 3, "text/plain"),
                  msxtest::text(msxtest::kLumoraSet, 11, "Document " + std::to_string(i))};
      catalog_->add(d);
    }
  }
  static void TearDownTestSuite() {
    delete catalog_;
    CoUninitialize();
  }

  void SetUp() override {
    host_ = viewtest::hostWindow();
    ASSERT_NE(host_, nullptr);
    model_ = std::make_unique<RecordingModel>();
    model_->initialize();
    view_ = model_->getView();
    ASSERT_NE(view_->createView(host_), nullptr);
    browser_ = view_->getWebBrowser();
    browser_->Advise(&loads_);
    view_->navigate(view_->loadFrameset());
    ASSERT_TRUE(pumpUntil([&] {
      return evaluate(browser_, "view", "typeof newOrder == 'function' && document.readyState") ==
             "complete";
    }));
  }
  void TearDown() override {
    if (browser_) browser_->Advise(nullptr);
    model_->terminate();
    model_.reset();
    if (IsWindow(host_)) DestroyWindow(host_);
  }

  // Runs a search and waits for its outcome: the statuses raised.
  std::vector<Status> search(const std::string& query) {
    const size_t from = model_->statuses.size();
    model_->getSearchModel()->setQuery(query, false);
    model_->getSearchModel()->search();
    EXPECT_TRUE(pumpUntil([&] { return model_->hasFinal(from); }))
        << "the frameset's order: " << evaluate(browser_, "", "order && order.status")
        << "; the view frame: " << view("location.href + ' ' + typeof newOrder")
        << "; " << evaluate(browser_, "", "(function(){try{return frames['view'].document.readyState}catch(e){return 'E:'+e}})()")
        << "; " << evaluate(browser_, "", "(function(){try{loadView(order);return 'ok'}catch(e){return 'E:'+e+' '+e.stack}})()");
    return {model_->statuses.begin() + std::ptrdiff_t(from), model_->statuses.end()};
  }

  std::string view(const std::string& script) { return evaluate(browser_, "view", script); }
  std::string visibleTitles() {
    return view(
        "Array.from(document.querySelectorAll('lumora-card')).filter(c => c.doc)"
        ".sort((a, b) => a.index - b.index).map(c => c.querySelector('.cardTitle').textContent)"
        ".join('|')");
  }

  static msxtest::Catalog* catalog_;
  HWND host_ = nullptr;
  std::unique_ptr<RecordingModel> model_;
  CLumoraView* view_ = nullptr;
  html::WebBrowser* browser_ = nullptr;
  Loads loads_;
};

msxtest::Catalog* HtmlViewTest::catalog_ = nullptr;

std::string expectedTitles(int every) {
  // Newest first: the documents in the order of their numbers.
  std::string titles;
  for (int i = every; i <= kDocuments; i += every) titles += (titles.empty() ? "" : "|") + ("Document " + std::to_string(i));
  return titles;
}

}  // namespace

TEST_F(HtmlViewTest, ASearchEndsWithOneCardPerMatchingDocument) {
  EXPECT_EQ(browser_->LocationURL(), defaultFramesetAddress());
  std::vector<Status> got = search("kestrel");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].code, 203);
  EXPECT_EQ(got[0].text, "kestrel");
  EXPECT_EQ(got[1].code, 200);
  EXPECT_EQ(got[1].text, "Ready");
  EXPECT_EQ(got[1].streamSize, kDocuments / 3);
  EXPECT_EQ(got[1].documentCount, kDocuments / 3);

  ASSERT_TRUE(pumpUntil([&] { return visibleTitles() == expectedTitles(3); }, 30)) << visibleTitles();
  EXPECT_EQ(view("document.getElementById('footer').textContent"), "Documents 1 - 13 of 13");
}

TEST_F(HtmlViewTest, TheStatusDialogShowsTheServersRowAndClosesASecondAfterCompletion) {
  // The frameset's close timer is held until the row is read; the time
  // from the order's end to the timer is kept.
  ASSERT_TRUE(viewtest::execute(browser_, "",
      "var closeAfter = -1, endedAt = 0, realClose = closeStatus;"
      "closeStatus = function () { closeAfter = Date.now() - endedAt; };"
      "var relayed = waitressRelay.handler;"
      "waitressRelay.handler = function (status, completed) {"
      "  if (status == 2 && completed === order) endedAt = Date.now();"
      "  relayed.apply(null, arguments); };"
      "true"));
  std::vector<Status> got = search("osprey");
  ASSERT_EQ(got.back().text, "Ready");
  ASSERT_TRUE(pumpUntil([&] { return evaluate(browser_, "", "closeAfter >= 0") == "true"; }, 30));
  EXPECT_GE(std::stoi(evaluate(browser_, "", "closeAfter")), 990);
  EXPECT_LE(std::stoi(evaluate(browser_, "", "closeAfter")), 30000);
  // The dialog shows the status page with the one server's row.
  const std::string row =
      "statusWindow.eval(\"(function () { var rows = document.getElementById('statusTable').rows;"
      " return document.title + '|' + rows.length + '|' + rows[1].id + '|' + rows[1].cells[0].textContent +"
      " '|' + rows[1].cells[1].textContent + '|' + rows[1].style.backgroundColor; })()\")";
  ASSERT_TRUE(pumpUntil([&] {
    return evaluate(browser_, "", row) == "Query Status|2|My Computer|Complete|8|rgb(145, 252, 141)";
  }, 30)) << evaluate(browser_, "", row);
  HWND dialog = FindWindowW(nullptr, "Query Status");
  ASSERT_NE(dialog, nullptr);
  // The held close, as the timer would have made it.
  ASSERT_TRUE(viewtest::execute(browser_, "", "realClose(); statusWindow === null"));
  EXPECT_TRUE(pumpUntil([&] { return !IsWindow(dialog); }, 30));
}

TEST_F(HtmlViewTest, ASecondSearchWhileOneRunsEndsWithItsOwnCards) {
  const size_t from = model_->statuses.size();
  model_->getSearchModel()->setQuery("kestrel", false);
  model_->getSearchModel()->search();
  model_->getSearchModel()->setQuery("osprey", false);
  model_->getSearchModel()->search();
  // The second's start: the first's own end may come before it, when the
  // first finished before it could be aborted (a busy machine).
  auto start = [&] {
    for (size_t i = from; i < model_->statuses.size(); ++i)
      if (model_->statuses[i].code == 203 && model_->statuses[i].text == "osprey") return i;
    return model_->statuses.size();
  };
  ASSERT_LT(start(), model_->statuses.size());
  ASSERT_TRUE(pumpUntil([&] { return model_->hasFinal(start() + 1); }));
  const size_t second = start() - from;
  std::vector<Status> got(model_->statuses.begin() + std::ptrdiff_t(from), model_->statuses.end());
  EXPECT_EQ(got[0].code, 203);
  EXPECT_EQ(got[0].text, "kestrel");
  // Before the second's start at most the first's end; after it, nothing
  // of the first, however late its cancellation comes.
  EXPECT_LE(second, 2u);
  for (size_t i = 1; i < second; ++i) EXPECT_EQ(got[i].code, 200) << got[i].text;
  ASSERT_EQ(got.size(), second + 2);
  EXPECT_EQ(got.back().code, 200);
  EXPECT_EQ(got.back().text, "Ready");
  EXPECT_EQ(got.back().streamSize, kDocuments / 5);
  // Nothing late either.
  viewtest::pumpFor(1500);
  EXPECT_EQ(model_->statuses.size(), from + got.size());
  ASSERT_TRUE(pumpUntil([&] { return visibleTitles() == expectedTitles(5); }, 30)) << visibleTitles();
  EXPECT_EQ(view("document.getElementById('footer').textContent"), "Documents 1 - 8 of 8");
  // Every document of the catalog: a full deck of 15 in front, the future
  // one first and in the future colour, the others behind.
  got = search("fixture");
  ASSERT_EQ(got.back().streamSize, kDocuments);
  ASSERT_TRUE(pumpUntil([&] { return view("document.getElementById('footer').textContent") ==
                                     "Documents 1 - 15 of 40"; }, 30));
  EXPECT_EQ(view("document.querySelector('#card0 .cardTitle').textContent"), "Document 1");
  EXPECT_EQ(view("getComputedStyle(document.querySelector('#card0 .cardContents')).backgroundColor"),
            "rgb(255, 250, 240)");
  EXPECT_EQ(view("document.querySelector('#card14 .cardTitle').textContent"), "Document 15");
}

// The stream page's documents' menu: the helper's entries, less those the
// documents refuse, written back into the helper before it is shown.
TEST_F(HtmlViewTest, ASelectedDocumentsMenuComesWithTheEntriesItKeeps) {
  search("osprey");
  ASSERT_TRUE(pumpUntil([&] { return visibleTitles() == expectedTitles(5); }, 30)) << visibleTitles();
  const std::string got = view(
      "(function(){var docs = document.getElementById('stream').docs; docs[0].putSelected(true);"
      "var menu = getContextMenuHelper(); if (!menu) return 'no menu';"
      "var xml = menu.menuXML; xml = typeof xml == 'string' ? xml : xml.xml;"
      "var d = new DOMParser().parseFromString(xml, 'application/xml');"
      "return Array.from(d.querySelectorAll('item')).filter(function (i) {"
      "  return !i.hasAttribute('separator') && !i.hasAttribute('remove'); })"
      ".map(function (i) { return menuItemLabel(i); }).join('|');})()");
  EXPECT_NE(got, "no menu");
  EXPECT_NE(got.find("open"), std::string::npos) << got;
  for (const char* dropped : {"|rename", "|cut", "|copy|", "create shortcut"})
    EXPECT_EQ(got.find(dropped), std::string::npos) << dropped << " in " << got;
}
