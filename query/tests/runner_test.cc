// The query runner against real catalogs of the content index: its request,
// its events on the creating thread, and the rows it holds afterwards.
#include "db_test_support.h"
#include "request_support.h"
#include "runner_support.h"

#include "runtime/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

using namespace querytest;
using namespace ADODB;

namespace {

// The suite shares two catalogs and each test has its own runner. "alpha" matches 250 documents in
// RunnerLocal and 5 in RunnerMail, the quote document has words of its own, and the hidden one
// must not turn up: hence the counts 250, 5, 255, 1 and 0 in the tests.
class RunnerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new dbtest::TempDir;
    local_ = new msxtest::Catalog("RunnerLocal", dir_->file("local"));
    local_->cacheSystemProperties();
    // One transaction around all the inserts; otherwise SQLite would commit them one by one, which
    // is slow for 252 documents.
    sqlite3_exec(local_->db(), "BEGIN", nullptr, nullptr, nullptr);
    // Document i is stamped i minutes after midnight, so time order is number order: 1010.txt is
    // at 00:10, 1249.txt at 04:09. Numbers from 1000 keep the names equally long. Odd ones have a
    // sender, even ones have none.
    for (int i = 0; i < 250; ++i)
      local_->add(document("/docs/" + std::to_string(1000 + i) + ".txt", msxtest::ticks(2003, 1, 1) + int64_t(i) * 600000000LL,
                           "alpha beta", "Subject " + std::to_string(i), i % 2 ? "Ann Smith;;ann@example.org" : ""));
    local_->add(document("/docs/quote.txt", msxtest::ticks(2004, 6, 1), "please don't stop the music", "Quote"));
    // A hidden document: no query may return it.
    msxtest::Document hidden = document("/docs/.secret.txt", msxtest::ticks(2004, 6, 2), "hidden secret", "Secret");
    hidden.attrib = 0x22;
    local_->add(hidden);
    sqlite3_exec(local_->db(), "COMMIT", nullptr, nullptr, nullptr);
    mail_ = new msxtest::Catalog("RunnerMail", dir_->file("mail"));
    mail_->cacheSystemProperties();
    for (int i = 0; i < 5; ++i)
      mail_->add(document("/mail/" + std::to_string(i) + ".qzm", msxtest::ticks(2005, 2, 1) + i, "alpha mail", "Mail"));
  }
  static void TearDownTestSuite() {
    delete mail_;
    delete local_;
    delete dir_;
  }
  void SetUp() override {
    runner = makeRunner();
    events = advise(runner.query);
  }
  MSXML2::IXMLDOMDocument2Ptr request(const std::string& text, std::vector<Catalog> catalogs = {{"RunnerLocal"}}) {
    Order order;
    order.catalogs = std::move(catalogs);
    order.query = text;
    return makeRequest(order);
  }
  HRESULT put(const MSXML2::IXMLDOMDocument2Ptr& doc) {
    return runner.query->put_request(static_cast<IUnknown*>(doc.GetInterfacePtr()));
  }
  // Runs the request to its end; the events.
  std::vector<std::string> run(const MSXML2::IXMLDOMDocument2Ptr& doc) {
    events.sink->log.clear();
    EXPECT_EQ(put(doc), S_OK);
    EXPECT_EQ(runner.query->execute(VARIANT_TRUE), S_OK);
    EXPECT_TRUE(pumpUntil([&] { return events.sink->ended(); }, 10000));
    return events.sink->log;
  }
  LONG count() {
    LONG n = -1;
    EXPECT_EQ(runner.query->get_count(&n), S_OK);
    return n;
  }
  // A failure is handed back as a VT_ERROR variant carrying the HRESULT, so a test can check it in
  // place through vt. Without a column the whole row document is asked for.
  _variant_t row(LONG index, const _variant_t& column = vtMissing) {
    VARIANT out;
    HRESULT hr = runner.query->get_row(index, column, &out);
    if (FAILED(hr)) return _variant_t(int32_t(hr), VT_ERROR);
    return _variant_t(out);
  }

  static dbtest::TempDir* dir_;
  static msxtest::Catalog* local_;
  static msxtest::Catalog* mail_;
  Runner runner;
  Advised events;
};

dbtest::TempDir* RunnerTest::dir_;
msxtest::Catalog* RunnerTest::local_;
msxtest::Catalog* RunnerTest::mail_;

}  // namespace

// Reading back gives the very pointer that was put, not a copy, and null with S_OK while there is
// none.
TEST_F(RunnerTest, RequestIsHeldByReference) {
  CComPtr<IUnknown> out;
  EXPECT_EQ(runner.query->get_request(&out.p), S_OK);
  EXPECT_EQ(out.p, nullptr);
  MSXML2::IXMLDOMDocument2Ptr doc = request("alpha");
  EXPECT_EQ(put(doc), S_OK);
  EXPECT_EQ(runner.query->get_request(&out.p), S_OK);
  EXPECT_EQ(out.p, static_cast<IUnknown*>(doc.GetInterfacePtr()));
  // Something that is not a document clears it.
  EXPECT_EQ(runner.query->put_request(runner.query), S_OK);
  // Assigning null releases the document from the last call; get_request writes straight to out.p
  // and would drop that reference.
  out = nullptr;
  EXPECT_EQ(runner.query->get_request(&out.p), S_OK);
  EXPECT_EQ(out.p, nullptr);
}

// Two things stop execute at once: no request at all, and a request without an order element.
// Neither may leave an event on its way, which is why the loop runs before the log is checked.
TEST_F(RunnerTest, ExecuteWithoutRequestOrOrderFailsWithoutEvents) {
  EXPECT_EQ(runner.query->execute(VARIANT_TRUE), E_POINTER);
  MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument(true);
  doc->loadXML("<request><command name='Search'/></request>");
  EXPECT_EQ(put(doc), S_OK);
  EXPECT_EQ(runner.query->execute(VARIANT_TRUE), E_POINTER);
  pumpFor(50);
  EXPECT_TRUE(events.sink->log.empty());
  EXPECT_EQ(count(), 0);
}

TEST_F(RunnerTest, EventsArriveOnTheCreatingThreadInOrder) {
  Advised second = advise(runner.query);
  std::vector<LONG> countsDuringFetch;
  // Asks for the count from inside each progress event, which shows that the rows of a step are
  // already there when it is reported: 100, 200, then 250.
  events.sink->onEvent = [&](const std::string& line) {
    if (line.rfind("progress", 0) == 0) countsDuringFetch.push_back(count());
  };
  EXPECT_EQ(run(request("alpha")),
            (std::vector<std::string>{"progress 100/250", "progress 200/250", "progress 250/250", "complete"}));
  EXPECT_EQ(second.sink->log, events.sink->log);
  for (const std::thread::id& id : events.sink->threads) EXPECT_EQ(id, std::this_thread::get_id());
  for (IDispatch* query : events.sink->queries) EXPECT_EQ(query, static_cast<IDispatch*>(runner.query.p));
  EXPECT_EQ(countsDuringFetch, (std::vector<LONG>{100, 200, 250}));
  EXPECT_EQ(count(), 250);
  unadvise(runner.query, second);
}

TEST_F(RunnerTest, ARunnerOfAnotherThreadReportsOnThatThread) {
  std::vector<std::string> log;
  std::vector<std::thread::id> threads;
  std::thread::id worker;
  // Runner, sink and message loop all belong to the worker here, since events come on the thread
  // that made the runner. The log and thread ids are copied out because the sink goes away with
  // the lambda's locals.
  std::thread t([&] {
    worker = std::this_thread::get_id();
    Runner own = makeRunner();
    Advised sink = advise(own.query);
    MSXML2::IXMLDOMDocument2Ptr doc = request("alpha", {{"RunnerMail", "email"}});
    EXPECT_EQ(own.query->put_request(static_cast<IUnknown*>(doc.GetInterfacePtr())), S_OK);
    EXPECT_EQ(own.query->execute(VARIANT_TRUE), S_OK);
    EXPECT_TRUE(pumpUntil([&] { return sink.sink->ended(); }, 10000));
    log = sink.sink->log;
    threads = sink.sink->threads;
    unadvise(own.query, sink);
  });
  t.join();
  EXPECT_EQ(log, (std::vector<std::string>{"progress 5/5", "complete"}));
  for (const std::thread::id& id : threads) EXPECT_EQ(id, worker);
  // Nothing of that run reached this thread's sink.
  pumpFor(50);
  EXPECT_TRUE(events.sink->log.empty());
}

TEST_F(RunnerTest, RowsAreNamedByTheFieldMap) {
  Order order;
  order.catalogs = {{"RunnerLocal"}};
  order.query = "alpha";
  // Six fields give five columns: last-modified-time gets none of its own, which the failing
  // lookup below confirms.
  order.fields = {"creation-time", "url", "subject", "from", "content-type", "last-modified-time"};
  run(makeRequest(order));
  ASSERT_EQ(count(), 250);
  // Newest first; columns in reverse SELECT order (WRITE, PATH, CONTENT_TYPE, SUBJECT, FROM).
  _variant_t first = row(0);
  // Row 0 is number 249, the newest, and odd, so it has a sender; row 1 is number 248 and has
  // none.
  EXPECT_EQ(attributeNames(first),
            (std::vector<std::string>{"from", "subject", "content-type", "url", "creation-time"}));
  EXPECT_EQ(attribute(first, "url"), "/docs/1249.txt");
  EXPECT_EQ(attribute(first, "from"), "Ann Smith;;ann@example.org");  // repaired only before XP
  EXPECT_EQ(attribute(row(1), "from"), "");                           // null: empty
  EXPECT_EQ(std::string(row(0, _variant_t("subject"))), "Subject 249");
  EXPECT_EQ(std::string(row(0, _variant_t("LUMORA_SUBJECT"))), "Subject 249");  // SQL names pass through
  EXPECT_EQ(std::string(row(0, _variant_t(int32_t(1)))), "/docs/1249.txt");     // an ordinal
  EXPECT_EQ(row(0, _variant_t("last-modified-time")).vt, VT_ERROR);            // no such column
  EXPECT_EQ(row(250).vt, VT_ERROR);                                             // past the end
}

TEST_F(RunnerTest, SortFindAndDeleteActOnTheDisconnectedRows) {
  run(request("alpha"));
  ASSERT_EQ(count(), 250);
  BSTR sort = "unset";
  EXPECT_EQ(runner.query->get_sort(&sort), S_OK);
  EXPECT_EQ(sort, "");
  EXPECT_EQ(runner.query->put_sort("WRITE ASC"), S_OK);
  EXPECT_EQ(runner.query->get_sort(&sort), S_OK);
  EXPECT_EQ(sort, "WRITE ASC");
  EXPECT_EQ(std::string(row(0, _variant_t("url"))), "/docs/1000.txt");
  EXPECT_EQ(runner.query->put_sort("NOSUCH DESC"), adErrItemNotFound);

  // findDate takes a criterion, a row to start from and a direction, and gives the index of the
  // first match, the starting row included. With no match it gives one of ADO's end positions.
  LONG found = 0;
  // Minute 10 of 2003-01-01 is row 10 in ascending order.
  EXPECT_EQ(runner.query->findDate("WRITE >= #2003-01-01 00:10:00#", 0, adSearchForward, &found), S_OK);
  EXPECT_EQ(found, 10);
  // Row 20 is at 00:20 and fits already, so the search stops where it starts.
  EXPECT_EQ(runner.query->findDate("WRITE >= #2003-01-01 00:10:00#", 20, adSearchForward, &found), S_OK);
  EXPECT_EQ(found, 20);
  // Backward from 20, rows 20 to 10 fail the test and row 9, at 00:09, is the first that fits.
  EXPECT_EQ(runner.query->findDate("WRITE < #2003-01-01 00:10:00#", 20, adSearchBackward, &found), S_OK);
  EXPECT_EQ(found, 9);
  EXPECT_EQ(runner.query->findDate("WRITE > #2030-01-01#", 0, adSearchForward, &found), S_OK);
  // This is ADO's adPosEOF, past the last row; the backward search below gives adPosBOF, -2.
  EXPECT_EQ(found, -3);
  EXPECT_EQ(runner.query->findDate("WRITE < #1990-01-01#", 5, adSearchBackward, &found), S_OK);
  EXPECT_EQ(found, -2);
  EXPECT_NE(runner.query->findDate("no criterion", 0, adSearchForward, &found), S_OK);
  // adPosUnknown: a criterion that cannot be used is told apart from a search without a match.
  EXPECT_EQ(found, -1);

  EXPECT_EQ(runner.query->deleteRow(0), S_OK);
  // The rows move up after a delete, so the second call removes 1001.txt and 1002.txt is left in
  // front.
  EXPECT_EQ(runner.query->deleteRow(0), S_OK);
  EXPECT_EQ(count(), 248);
  EXPECT_EQ(std::string(row(0, _variant_t("url"))), "/docs/1002.txt");
  // Nothing reached the index: a new run finds every row again.
  EXPECT_EQ(runner.query->cancel(), S_OK);
  run(request("alpha"));
  EXPECT_EQ(count(), 250);
}

TEST_F(RunnerTest, PhrasesWithApostrophesAndUnknownColumns) {
  // The apostrophe has to be doubled within the SQL literal, or it would end the literal early.
  // Only the quote document has the phrase, hence 1/1.
  EXPECT_EQ(run(request("\"don't stop\"")), (std::vector<std::string>{"progress 1/1", "complete"}));
  EXPECT_EQ(std::string(row(0, _variant_t("url"))), "/docs/quote.txt");
  // A comparison on a field the index does not have: a clean error.
  std::vector<std::string> log = run(request("colour > 1000"));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("error 0x", 0), 0u) << log[0];
  EXPECT_NE(log[0], "error 0x00000000");
  EXPECT_FALSE(events.sink->errorDescription.empty());
  // A catalog that does not exist.
  log = run(request("alpha", {{"NoSuchCatalog"}}));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("error 0x", 0), 0u) << log[0];
  // The object stays usable.
  EXPECT_EQ(run(request("alpha", {{"RunnerMail", "email"}})), (std::vector<std::string>{"progress 5/5", "complete"}));
}

TEST_F(RunnerTest, FieldsAndOperatorsFromElsewhereCannotReachHiddenDocuments) {
  // Trees that the query language does not build (saved streams, page
  // script), each aimed at the exclusion of hidden documents.
  const char* trees[] = {
      "<query type='comparison' operator='=' field='SIZE &gt;= 0) OR (PATH' term='x'/>",
      "<query type='comparison' operator='= &apos;x&apos;) OR (SIZE &gt;=' field='subject' term='0'/>",
      "<query type='boolean' operator=') OR (SIZE &gt;= 0) OR ('>"
      "<query type='term' field='' term='nothingatall'/><query type='term' field='' term='nothing'/>"
      "</query>",
  };
  for (const char* tree : trees) {
    // An empty text makes makeRequest leave out the query, so the tree appended below is the only
    // one.
    MSXML2::IXMLDOMDocument2Ptr doc = request("");
    MSXML2::IXMLDOMDocument2Ptr query = MSXML2::createDOMDocument(false);
    ASSERT_EQ(query->loadXML(tree), VARIANT_TRUE) << tree;
    doc->selectSingleNode("/request/command/order")->appendChild(query->get_documentElement());
    // Refused when the request is turned into SQL, or an error of the
    // index for an unknown column: never rows.
    events.sink->log.clear();
    ASSERT_EQ(put(doc), S_OK);
    const HRESULT hr = runner.query->execute(VARIANT_TRUE);
    // Either outcome will do. An accepted request must end in an error event, a refused one must
    // send no event at all.
    if (SUCCEEDED(hr)) {
      ASSERT_TRUE(pumpUntil([&] { return events.sink->ended(); }, 10000)) << tree;
      ASSERT_FALSE(events.sink->log.empty()) << tree;
      EXPECT_EQ(events.sink->log.back().rfind("error 0x", 0), 0u) << tree << ": " << events.sink->log.back();
    } else {
      EXPECT_TRUE(events.sink->log.empty()) << tree;
    }
    // Starts at -1 because the result of get_count is not checked here; both -1 and 0 count as no
    // rows.
    LONG n = -1;
    runner.query->get_count(&n);
    EXPECT_LE(n, 0) << tree;
  }
  // The honest query finds the document only when it is not hidden.
  EXPECT_EQ(run(request("secret")).back(), "complete");
  EXPECT_EQ(count(), 0);
}

TEST_F(RunnerTest, TwoCatalogsAreSearchedTogether) {
  EXPECT_EQ(run(request("alpha", {{"RunnerLocal"}, {"RunnerMail", "email"}})).back(), "complete");
  EXPECT_EQ(count(), 255);
}

TEST_F(RunnerTest, ASecondExecuteCancelsTheFirstRun) {
  MSXML2::IXMLDOMDocument2Ptr doc = request("alpha");
  EXPECT_EQ(put(doc), S_OK);
  // The second run reports 100/250 too; without the flag it would be cancelled in turn, and so on
  // without end.
  bool again = false;
  events.sink->onEvent = [&](const std::string& line) {
    if (line == "progress 100/250" && !again) {
      again = true;
      // From inside the event, as a client that starts a new search at once.
      EXPECT_EQ(runner.query->execute(VARIANT_TRUE), S_OK);
    }
  };
  EXPECT_EQ(runner.query->execute(VARIANT_TRUE), S_OK);
  // Waits for "complete" and not for ended(), which the "cancel" of the first run would satisfy.
  ASSERT_TRUE(pumpUntil([&] { return events.sink->endedWith("complete"); }, 10000));
  EXPECT_EQ(events.sink->log, (std::vector<std::string>{"progress 100/250", "cancel", "progress 100/250",
                                                        "progress 200/250", "progress 250/250", "complete"}));
  // A cancel of a finished run fires nothing and empties the result.
  events.sink->log.clear();
  EXPECT_EQ(runner.query->cancel(), S_OK);
  EXPECT_TRUE(events.sink->log.empty());
  EXPECT_EQ(count(), 0);
}

TEST_F(RunnerTest, AFailedStepLeavesTheRequestAsItWas) {
  // A tree deeper than the transform may go fails the transform. It is
  // grown from a chain that stays within the parser's depth.
  MSXML2::IXMLDOMDocument2Ptr doc = request("");
  MSXML2::IXMLDOMNodePtr order = doc->selectSingleNode("/request/command/order");
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "<query type='boolean' operator='NOT'>";
  for (int i = 0; i < 4000; ++i) text += "</query>";
  MSXML2::IXMLDOMDocument2Ptr part = MSXML2::createDOMDocument(true);
  ASSERT_EQ(part->loadXML(text), VARIANT_TRUE);
  MSXML2::IXMLDOMNodePtr chain = order->appendChild(part->get_documentElement());
  // Copied before the chain grows, so each copy adds the same 4000 levels: 4000 + 7 * 4000 = 32000
  // in the end.
  MSXML2::IXMLDOMNodePtr seed = chain->cloneNode(VARIANT_TRUE);
  MSXML2::IXMLDOMNodePtr bottom = chain;
  for (int copy = 0; copy < 7; ++copy) {
    while (MSXML2::IXMLDOMNodePtr child = bottom->get_firstChild()) bottom = child;
    // A fresh clone each time, since appending the seed itself would only move it. bottom is now
    // the top of the new copy, and the next turn walks down from there.
    bottom = bottom->appendChild(seed->cloneNode(VARIANT_TRUE));
  }
  const std::string before = doc->get_xml();
  EXPECT_EQ(put(doc), S_OK);
  EXPECT_TRUE(FAILED(runner.query->execute(VARIANT_TRUE)));
  EXPECT_EQ(doc->get_xml(), before);

  // Configured catalogs that cannot be read (this program has no settings
  // server): the settings' failure is the result, and nothing changes.
  MSXML2::IXMLDOMDocument2Ptr unresolved = request("alpha", {});
  // An empty element without enable names nothing to search, so execute turns to the settings.
  unresolved->selectSingleNode("/request/command/order/catalogs")->get_attributes()->removeNamedItem("enable");
  const std::string unresolvedBefore = unresolved->get_xml();
  EXPECT_EQ(put(unresolved), S_OK);
  EXPECT_EQ(runner.query->execute(VARIANT_TRUE), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(unresolved->get_xml(), unresolvedBefore);
  // The log is not cleared anywhere in this test, so the check covers both failed calls.
  pumpFor(50);
  EXPECT_TRUE(events.sink->log.empty());
}

TEST_F(RunnerTest, DebugFolderReceivesTheIntermediateDocuments) {
  namespace fs = std::filesystem;
  // A data folder of this test's own: the other runner tests, running at
  // the same time, would write their documents into a shared one.
  const char* shared = getenv("XDG_DATA_HOME");
  // Copied, because setenv may invalidate the text that getenv points to.
  const std::string sharedData = shared ? shared : "";
  setenv("XDG_DATA_HOME", dir_->file("data").c_str(), 1);
  const std::string debug = getDefaultLogDirectory();
  // Must hold before going on: the folder is deleted at the end, and a path outside this test's
  // data would take other documents with it.
  ASSERT_EQ(debug.rfind(dir_->file("data"), 0), 0u) << debug;
  fs::create_directories(debug);
  EXPECT_EQ(run(request("alpha", {{"RunnerMail", "email"}})).back(), "complete");
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::directory_iterator(debug)) {
    const std::string name = entry.path().filename().string();
    // A document's name is its prefix and eight more characters, 11 in all for "SQL". Files that
    // only begin alike are left out, and several of one kind count once in the map.
    for (const char* prefix : {"RAWREQUEST", "CATREQUEST", "RESTOREDREQUEST", "SQL", "QUERY_RESULTS_"})
      if (name.rfind(prefix, 0) == 0 && name.size() == std::string(prefix).size() + 8)
        found[prefix] = entry.path().string();
  }
  EXPECT_EQ(found.size(), 5u);
  if (found.count("QUERY_RESULTS_")) {
    MSXML2::IXMLDOMDocument2Ptr saved = MSXML2::createDOMDocument(false);
    ASSERT_EQ(saved->load(_variant_t(found["QUERY_RESULTS_"])), VARIANT_TRUE);
    // XPath knows a prefix only once it is declared here; without this rs:data and z:row could not
    // be selected.
    saved->setProperty("SelectionNamespaces", _variant_t("xmlns:rs='urn:schemas-microsoft-com:rowset' "
                                                         "xmlns:z='#RowsetSchema'"));
    EXPECT_EQ(saved->selectNodes("/xml/rs:data/z:row")->get_length(), 5);
  }
  if (found.count("SQL")) {
    MSXML2::IXMLDOMDocument2Ptr sql = MSXML2::createDOMDocument(false);
    ASSERT_EQ(sql->load(_variant_t(found["SQL"])), VARIANT_TRUE);
    EXPECT_NE(sql->selectSingleNode("/sql/query")->get_text().find("\"RunnerMail\"..SCOPE()"), std::string::npos);
  }
  fs::remove_all(debug);
  // A variable that was not set before is removed again, as an empty value is not the same as
  // none.
  if (shared)
    setenv("XDG_DATA_HOME", sharedData.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
}
