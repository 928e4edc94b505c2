// The query page in the frameset and the stream wizard page, in real
// WebKit with the real roster, settings, order and MIME type objects: the
// requests the page builds and hands over, its failures, the document
// filter pop-up, and the wizard's answer.
#include "viewtest.h"

#include "platform/com/com.h"
#include "platform/html/browser.h"
#include "platform/win/folders.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using viewtest::pumpUntil;

// In the query frame: the frameset's loadView and alert record what they
// get; param(i, name) is parameter `name` of the i-th request handed over,
// its values joined by "|".
const char kQueryHelpers[] = R"JS(
var handed = [];
var alerts = [];
parent.loadView = function (o) { handed.push(String(o.request)); };
parent.alert = function (t) { alerts.push(String(t)); };
var param = function (i, name) {
  var d = new DOMParser().parseFromString(handed[i], "application/xml");
  return Array.from(d.getElementsByTagName("parameter"))
      .filter(function (p) { return p.getAttribute("name") == name; })
      .map(function (p) { return p.textContent || p.getAttribute("value"); })
      .join("|");
};
var enter = function (text) {
  var field = document.getElementById("editQuery");
  field.value = text;
  field.dispatchEvent(new KeyboardEvent("keydown", {key: "Enter", bubbles: true}));
  return handed.length;
};
new ActiveXObject("QORProperties.Properties").setAttributeByPath("general/search-view", "new-window", "No");
true
)JS";

class QueryPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  static void TearDownTestSuite() { CoUninitialize(); }
  void SetUp() override {
    host_ = viewtest::hostWindow(1000, 700);
    ASSERT_NE(host_, nullptr);
    RECT client{};
    GetClientRect(host_, &client);
    browser_ = std::make_unique<html::WebBrowser>(host_, client, 0);
    browser_->put_FramesShareLocalOrigin(true);
  }
  void TearDown() override {
    browser_.reset();
    if (IsWindow(host_)) DestroyWindow(host_);
  }
  void openFrameset() {
    ASSERT_EQ(browser_->Navigate("res://" + folders::executable() + "/VIEWFRAMESET.HTM"), S_OK);
    ASSERT_TRUE(pumpUntil([&] {
      return query("typeof search == 'function' && document.readyState == 'complete' && "
                   "requestStylesheet !== null && customElements.get('lumora-imagebutton') !== undefined") ==
             "true";
    }));
    ASSERT_TRUE(viewtest::execute(browser_.get(), "query", kQueryHelpers));
  }
  void openWizard() {
    ASSERT_EQ(browser_->Navigate("res://" + folders::executable() + "/QWIZARD.HTM"), S_OK);
    ASSERT_TRUE(pumpUntil([&] {
      return top("typeof finish == 'function' && document.readyState == 'complete' && "
                 "customElements.get('lumora-calendar') !== undefined") == "true";
    }));
  }
  // The value of an expression in the query frame or the top page, after
  // statements run there.
  std::string query(const std::string& script) { return viewtest::evaluate(browser_.get(), "query", script); }
  std::string query(const std::string& statements, const std::string& script) {
    EXPECT_TRUE(viewtest::execute(browser_.get(), "query", statements + "; true")) << statements;
    return query(script);
  }
  std::string top(const std::string& script) { return viewtest::evaluate(browser_.get(), "", script); }
  // Opens the document filter and runs `body` (a function body that returns
  // a non-empty text) in the query frame while the pop-up is open, giving
  // its value, or "" when the filter never opened. The pop-up closes when
  // another window takes the focus, and on the shared test display another
  // test's window may: the filter is opened again when it closed before
  // `body` ran. What befell each attempt is kept for a failure's message.
  std::string whileDocFilterOpen(const std::string& body) {
    filterAttempts_.clear();
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (!pumpUntil([&] { return query("docFilterPopup === null") == "true"; }, 30)) {
        filterAttempts_ += "the last filter never closed; ";
        return "";
      }
      if (query("selectDocFilter(), true") != "true") return "";
      if (!pumpUntil([&] { return query("docFilterPopup === null || docFilterPopup.isOpen") == "true"; }, 30)) {
        filterAttempts_ += "not shown within 30 s; ";
        return "";
      }
      const std::string value =
          query("(function () { if (!docFilterPopup || !docFilterPopup.isOpen) return ''; " + body + " })()");
      if (!value.empty()) return value;
      filterAttempts_ += "closed before it was used; ";
    }
    return "";
  }
  std::string top(const std::string& statements, const std::string& script) {
    EXPECT_TRUE(viewtest::execute(browser_.get(), "", statements + "; true")) << statements;
    return top(script);
  }

  HWND host_ = nullptr;
  std::unique_ptr<html::WebBrowser> browser_;
  std::string filterAttempts_;
};

}  // namespace

TEST_F(QueryPageTest, SearchesAndRefinementsReachTheFramesetAsRequests) {
  openFrameset();
  // The frame asked to be hidden when it loaded.
  EXPECT_EQ(top("document.getElementById('frameset').rows"), "0,*");
  EXPECT_EQ(query("enter('')"), "1");
  EXPECT_EQ(query("param(0, 'query') + ';' + param(0, 'refine') + ';' + param(0, 'custom')"), "*;;<custom/>");
  EXPECT_EQ(query("enter('budget')"), "2");
  EXPECT_EQ(query("param(1, 'query')"), "budget");
  // Refine is off until a view is loaded.
  EXPECT_EQ(query("document.getElementById('btnRefine').click(), handed.length"), "2");
  struct Step {
    const char* script;
    const char* query;
    const char* refine;
  } steps[] = {
      {"parent.order = {request: handed[1]}; document.getElementById('btnRefine').disabled = false;"
       "document.getElementById('editQuery').value = 'first'; document.getElementById('btnRefine').click()",
       "budget", "first"},
      {"parent.order = {request: handed[2]}; document.getElementById('editQuery').value = 'second';"
       "document.getElementById('btnRefine').click()",
       "budget", "first|second"},
      // Search after refining starts afresh.
      {"enter('osprey')", "osprey", ""},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].script);
    const std::string n = std::to_string(i + 2);
    ASSERT_EQ(query(steps[i].script, "handed.length"), std::to_string(i + 3));
    EXPECT_EQ(query("param(" + n + ", 'query')"), steps[i].query);
    EXPECT_EQ(query("param(" + n + ", 'refine')"), steps[i].refine);
  }
  // The wizard's answer becomes the request's parameters.
  ASSERT_EQ(query("queryBuilder = new DOMParser().parseFromString(\"<query-builder><query2/>"
                  "<query content='yes' title='no' filename='yes'>kestrel</query><types action='exclude'>"
                  "<type name='Email' selected='yes'>Email</type><type name='Text' selected='no'>Text</type>"
                  "<type name='PDF' selected='yes'>PDF</type></types><date-constraint value='range' "
                  "date1='2004/3/1 00:00:00' date2='2004/3/9 23:59:59'/><sort order='ascending'>title</sort>"
                  "</query-builder>\", 'application/xml'); qwizard = true; search('ignored')",
                  "handed.length"),
            "6");
  EXPECT_EQ(query("['query', 'query-content', 'query-title', 'query-filename', 'sort-field', 'sort-order', "
                  "'date-constraint', 'date1', 'date2', 'document-types'].map(function (n) { return param(5, n); })"
                  ".join(';')"),
            "kestrel;yes;no;yes;title;ascending;range;2004/3/1 00:00:00;2004/3/9 23:59:59;!Email,!PDF");
  EXPECT_EQ(query("qwizard"), "false");
  EXPECT_EQ(query("alerts.length"), "0") << query("alerts.join('\\n')");
}

TEST_F(QueryPageTest, AFailingSearchIsToldThroughTheFramesetAndKeepsTheText) {
  openFrameset();
  ASSERT_EQ(query("parent.loadView = function () { throw new Error('refused by the frameset'); }",
                  "enter('kestrel')"),
            "0");
  EXPECT_EQ(query("alerts.length + ';' + alerts.join('|')"),
            "1;The search could not be run: refused by the frameset");
  EXPECT_EQ(query("document.getElementById('editQuery').value"), "kestrel");
}

TEST_F(QueryPageTest, TheDocumentFilterListsTheStreamKindsAndItsOkFillsTheDocumentTypes) {
  openFrameset();
  const std::string kinds = query(
      "Array.from(new DOMParser().parseFromString(String(new ActiveXObject('Qortools.MimeTypes')"
      ".getQueryStreams()), 'application/xml').getElementsByTagName('stream'))"
      ".map(function (s) { return s.getAttribute('name'); }).join(',')");
  ASSERT_NE(kinds.find("Email"), std::string::npos) << kinds;
  // The lines are read and clicked in one script while the pop-up is open:
  // the first and third lines, the third twice more: ticked, cleared,
  // ticked.
  const std::string lines = whileDocFilterOpen(
      "var d = docFilterPopup.document, names = [];"
      "for (var i = 0; d.getElementById('line' + i); i++) names.push(d.getElementById('line' + i).textContent);"
      "['line0', 'line2', 'line2', 'line2'].forEach(function (id) { d.getElementById(id).click(); });"
      "d.getElementById('ok').click(); return names.join(',');");
  EXPECT_EQ(lines, kinds) << filterAttempts_;
  ASSERT_TRUE(pumpUntil([&] { return query("handed.length") == "1"; }, 30));
  const std::string first = kinds.substr(0, kinds.find(','));
  std::string rest = kinds.substr(kinds.find(',') + 1);
  rest = rest.substr(rest.find(',') + 1);
  const std::string third = rest.substr(0, rest.find(','));
  EXPECT_EQ(query("param(0, 'document-types') + ';' + param(0, 'query')"), first + "," + third + ";*");
  EXPECT_EQ(query("docFilterPopup === null && docFilters === false"), "true");
}

// Closed from outside, as a focus loss closes it, with a line ticked: no
// search, and the filter opens again.
TEST_F(QueryPageTest, ADocumentFilterClosedFromOutsideRunsNoSearchAndOpensAgain) {
  openFrameset();
  ASSERT_EQ(whileDocFilterOpen("docFilterPopup.document.getElementById('line0').click();"
                               "docFilterPopup.hide(); return 'hidden';"),
            "hidden")
      << filterAttempts_;
  ASSERT_TRUE(pumpUntil([&] { return query("docFilterPopup === null") == "true"; }, 30));
  EXPECT_EQ(query("handed.length + ';' + docFilters"), "0;false");
  EXPECT_EQ(whileDocFilterOpen("return 'open';"), "open") << filterAttempts_;
}

// The wizard page with a stand-in for its dialog: the argument document,
// the return value and the close.
const char kWizardHost[] = R"JS(
var alerts = [];
window.alert = function (t) { alerts.push(String(t)); };
var makeHost = function (text, argument) {
  var host = {dialogArguments: argument || new DOMParser().parseFromString(text || "<query-builder/>", "application/xml"),
              returnValue: undefined, closed: 0, close: function () { this.closed++; }};
  Object.defineProperty(window, "external", {value: host, configurable: true, writable: true});
  initialize();
  return host;
};
var answer = function () { return new XMLSerializer().serializeToString(window.external.dialogArguments); };
var tick = function (name) { var b = box(name); b.checked = !b.checked; b.dispatchEvent(new Event("change")); };
true
)JS";

TEST_F(QueryPageTest, TheWizardWritesItsAnswerAndItsQueryTree) {
  openWizard();
  ASSERT_TRUE(viewtest::execute(browser_.get(), "", kWizardHost));
  // Nothing entered.
  ASSERT_EQ(top("makeHost(); finish()", "external.closed + ';' + external.returnValue"), "1;true");
  std::string types;
  for (const char* name : {"Email", "Office Documents", "Word", "Excel", "PowerPoint", "Text", "PDF", "Web Sites",
                           "Pictures", "Sound", "MP3s", "Video", "Contacts", "Events"})
    types += std::string("<type name=\"") + name + "\" selected=\"no\">" + name + "</type>";
  EXPECT_EQ(top("answer()"),
            "<query-builder><query2/><query content=\"yes\" title=\"yes\" filename=\"yes\">*</query>"
            "<types action=\"all\">" + types + "</types>"
            "<date-constraint value=\"none\" date1=\"no-date\" date2=\"no-date\"/>"
            "<sort order=\"descending\">creation-time</sort></query-builder>");
  // The words of the argument come back into the box.
  EXPECT_EQ(top("makeHost('<query-builder><query>osprey</query></query-builder>')",
                "document.getElementById('queryText').value"),
            "osprey");

  struct Row {
    const char* setup;
    const char* check;
    const char* expected;
  } rows[] = {
      {"chooseTypes('include'); tick('Email'); tick('PDF')", "wizardText()",
       "((content-type = \"message*\") or (content-type = \"application/pdf\"))"},
      {"chooseTypes('exclude'); tick('Email'); tick('PDF')", "wizardText()",
       "(not (content-type = \"message*\") and not (content-type = \"application/pdf\"))"},
      {"chooseDate('after'); calendar1.year = 2004; calendar1.month = 3; calendar1.day = 9; finish()",
       "wizardText() + ';' + external.dialogArguments.querySelector('date-constraint').getAttribute('date1') + "
       "';' + external.dialogArguments.querySelector('date-constraint').getAttribute('date2')",
       "((creation-time >= \"2004/3/10 00:00:00\"));2004/3/9 23:59:59;no-date"},
      {"chooseDate('range'); calendar1.year = 2002; calendar1.month = 8; calendar1.day = 27; "
       "calendar2.year = 2002; calendar2.month = 12; calendar2.day = 31; finish()",
       "wizardText() + ';' + external.dialogArguments.querySelector('date-constraint').getAttribute('date1') + "
       "';' + external.dialogArguments.querySelector('date-constraint').getAttribute('date2')",
       "((creation-time >= \"2002/8/27 00:00:00\") and (creation-time < \"2003/1/1 00:00:00\"));"
       "2002/8/27 00:00:00;2002/12/31 23:59:59"},
      // The tree of both: an and-node, the user's first, the wizard's last.
      {"queryText.value = 'budget'; chooseTypes('include'); tick('Email'); finish()",
       "(function () { var root = external.dialogArguments.querySelector('query2').firstElementChild;"
       "return [root.getAttribute('type'), root.getAttribute('operator'), root.children.length,"
       "root.firstElementChild.getAttribute('origin'), root.firstElementChild.getAttribute('term'),"
       "root.lastElementChild.getAttribute('origin')].join(','); })()",
       "boolean,AND,2,user,budget,wizard"},
      // The words alone; "*" counts as none.
      {"queryText.value = 'budget'; finish()",
       "external.dialogArguments.querySelector('query2').firstElementChild.getAttribute('origin')", "user"},
      {"queryText.value = '*'; finish()",
       "external.dialogArguments.querySelector('query2').childNodes.length + ';' + "
       "external.dialogArguments.querySelector('query').textContent",
       "0;*"},
      // HTML Files enters the tree, not the list.
      {"chooseTypes('include'); tick('HTML Files'); finish()",
       "wizardText() + ';' + external.dialogArguments.querySelectorAll('type').length + ';' + "
       "!!external.dialogArguments.querySelector('query2 > *')",
       "((content-type = \"text/html\"));14;true"},
      {"chooseTypes('include'); tick('Word'); tick('Excel'); tick('PowerPoint')",
       "['Office Documents', 'Word', 'Excel', 'PowerPoint'].map(function (n) {"
       "return box(n).checked + '/' + box(n).disabled; }).join(',')",
       "true/false,false/true,false/true,false/true"},
      {"chooseTypes('include'); tick('Sound'); tick('Sound')", "box('MP3s').checked + '/' + box('MP3s').disabled",
       "false/false"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setup);
    ASSERT_EQ(top(std::string("makeHost(); ") + row.setup, "true"), "true");
    EXPECT_EQ(top(row.check), row.expected);
    EXPECT_EQ(top("alerts.length"), "0") << top("alerts.join('|')");
  }
}

TEST_F(QueryPageTest, AWizardThatFailsWhileWritingClosesWithFalse) {
  openWizard();
  ASSERT_TRUE(viewtest::execute(browser_.get(), "", kWizardHost));
  // No query parser to be had.
  ASSERT_EQ(top("makeHost(); queryText.value = 'budget';"
                "ActiveXObject = function () { throw new Error('no parser here'); }; finish()",
                "external.closed + ';' + external.returnValue"),
            "1;false");
  EXPECT_EQ(top("alerts.join('|')"), "Query Parsing failed.|Exception! no parser here");
  // What was written before the failure stays; nothing after it.
  EXPECT_EQ(top("answer()"), "<query-builder><query2/></query-builder>");
}

// A program hands the wizard its own document, which is reached through
// its text: the broker's order document stands for one here.
TEST_F(QueryPageTest, AProgramsDocumentGetsTheAnswerThroughItsText) {
  openWizard();
  ASSERT_TRUE(viewtest::execute(browser_.get(), "", kWizardHost));
  EXPECT_EQ(top("var order = new ActiveXObject('QorLumora.Order');"
                "order.request = '<query-builder><query>osprey</query></query-builder>';"
                "makeHost(null, order.requestDOM)",
                "document.getElementById('queryText').value"),
            "osprey");
  ASSERT_EQ(top("queryText.value = 'budget'; chooseTypes('include'); tick('Email'); finish()",
                "external.closed + ';' + external.returnValue"),
            "1;true");
  EXPECT_EQ(top("(function () { var d = new DOMParser().parseFromString(String(order.request), 'application/xml');"
                "return [d.querySelector('query').textContent, d.querySelector('types').getAttribute('action'),"
                "d.querySelector('type[name=Email]').getAttribute('selected'),"
                "d.querySelector('query2 > query').getAttribute('operator')].join(','); })()"),
            "budget,include,yes,AND");
  EXPECT_EQ(top("alerts.length"), "0") << top("alerts.join('|')");
}
