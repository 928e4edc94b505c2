// The road of one search: a client in this process, the broker started by
// the bus, a real content-index catalog. Orders go to one or two
// content-index servers; the client hears orderStatus.
#include "broker_support.h"
#include "runtime/testing/httpserver.h"
#include "msidxs_fixture.h"
#include "broker/qorLumora/cichef.h"
#include "platform/xml/msxml.h"
#include "settings/qorproperties.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace {

using brokertest::Session;

// Documents of the catalog: three of them hold "report", written on three
// days; one is hidden and one holds only "memo".
void fillCatalog(msxtest::Catalog& catalog) {
  // The tests rely on exact contents here: three visible rows hold "report", so a one-server
  // search must give a stream size of 3, and "bulk" occurs in none of the named rows, so the two
  // groups of documents never mix in one answer.
  catalog.cacheSystemProperties();
  struct Row {
    const char* path;
    int day;
    const char* text;
    // The hidden row differs from the others in bit 0x2: 0x22 against 0x20. It also holds
    // "report", so a search that failed to exclude hidden files would return four documents
    // instead of three.
    uint32_t attrib;
  } rows[] = {
      {"/docs/old.txt", 10, "annual report old", 0x20},
      {"/docs/newest.txt", 14, "report newest", 0x20},
      {"/docs/middle.txt", 12, "the report in the middle", 0x20},
      {"/docs/.hidden.txt", 13, "hidden report", 0x22},
      {"/docs/memo.txt", 11, "memo only", 0x20},
  };
  // More documents than one order may hold, all holding "bulk".
  sqlite3_exec(catalog.db(), "BEGIN", nullptr, nullptr, nullptr);
  // Five more than the bound, so that a cut answer can be told from a whole one: the order then
  // holds kMaxOrderRows documents while its stream size still says kMaxOrderRows + 5.
  for (long i = 0; i < qorlumora::kMaxOrderRows + 5; ++i) {
    msxtest::Document d;
    d.path = "/bulk/" + std::to_string(i) + ".txt";
    // The day stays within 1 to 28 and is therefore valid in any month: i = 27 gives day 28, i =
    // 28 starts again at day 1.
    d.write = msxtest::ticks(2023, 1, 1 + i % 28, 9, 30);
    d.contents = "bulk";
    d.values = {msxtest::text(msxtest::kLumoraSet, 3, "text/plain")};
    catalog.add(d);
  }
  // Closes the transaction opened before the loop, so the bulk rows are committed together instead
  // of one by one. The few named rows follow outside it.
  sqlite3_exec(catalog.db(), "COMMIT", nullptr, nullptr, nullptr);
  for (const Row& r : rows) {
    msxtest::Document d;
    d.path = r.path;
    d.write = msxtest::ticks(2024, 3, r.day, 9, 30);
    d.attrib = r.attrib;
    d.contents = r.text;
    // The day runs through the values so that a test can tell which row it got: the row of day 14
    // must come back with the title "Title 14". Property 11 is read back as the attribute "title"
    // and property 12 as "from".
    d.values = {msxtest::text(msxtest::kLumoraSet, 3, "text/plain"),
                msxtest::text(msxtest::kLumoraSet, 4, std::string("id-") + std::to_string(r.day)),
                msxtest::text(msxtest::kLumoraSet, 11, std::string("Title ") + std::to_string(r.day)),
                msxtest::text(msxtest::kLumoraSet, 12, "Jo Doe;;jo@example.org")};
    catalog.add(d);
  }
}

// Fixture with two lifetimes. The catalog, the held HTTP server and the bus are set up once and
// shared by the tests of the suite, so a test that changes them must put them back. The waitress,
// the sink and its recorded events are new for each test.
class OrderTest : public ::testing::Test {
 protected:
  // The order matters: the catalog is filled and the settings are written before the bus starts,
  // and the held server exists before the settings because its port number goes into them.
  static void SetUpTestSuite() {
    Session& session = Session::get();
    std::filesystem::create_directories(session.root() + "/catalogs");
    catalog = new msxtest::Catalog("BrokerLocal", session.root() + "/catalogs/local");
    fillCatalog(*catalog);
    // A SOAP server that answers only when a test lets it.
    held = new httptest::HttpServer([](const httptest::HttpRequest&) {
      // The predicate makes the wait return at once if the release came before the request, and
      // keeps a spurious wake-up from letting the answer out early. The wait gives up the lock
      // while it blocks, so releaseHeld can take it.
      std::unique_lock<std::mutex> hold(heldLock);
      heldChanged.wait(hold, [] { return heldReleased; });
      return httptest::HttpAnswer{500, "Server Error", "text/plain", "held"};
    });
    // "My Computer" and "Second" both search the one catalog, which is why a two-server order
    // finds each document twice. "Nowhere" and "Nobody", used by later tests, must stay out of
    // this list.
    session.writeUserSettings(brokertest::userSettings(
        brokertest::ciServer("My Computer") + brokertest::ciServer("Second") +
            "<server protocol='ci' storage='jabber'><name>Peer</name></server>"
            "<server protocol='soap'><name>Held</name><user>joe</user><password>pw</password>"
            "<soap><protocol>http</protocol><method>post</method><ip>127.0.0.1</ip><port>" +
            std::to_string(held->port()) + "</port><path>/held</path></soap></server>",
        "BrokerLocal"));
    ASSERT_TRUE(session.startBus());
  }

  void SetUp() override {
    // S_OK is demanded rather than mere success: a thread that is already initialized gets
    // S_FALSE, so this also shows that the previous test's TearDown balanced its own call.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(waitress.CreateInstance(CLSID_Waitress), S_OK);
    // The sink comes back with a reference that the fixture owns and TearDown releases. The cookie
    // starts at 0, so a value other than 0 shows that the connection was made.
    sink = brokertest::advise(waitress, &cookie);
    ASSERT_NE(cookie, 0u);
  }

  void TearDown() override {
    sink->Release();
    // Dropped by hand because the member would otherwise release its object when the fixture is
    // destroyed, which is after CoUninitialize.
    waitress = nullptr;
    CoUninitialize();
  }

  // The order gets a request but is not started, so its status is still OS_NEW until the waitress
  // accepts it. Each search in these tests takes a fresh order.
  IOrderPtr newOrder(const std::string& request) {
    IOrderPtr order;
    EXPECT_EQ(order.CreateInstance(CLSID_order), S_OK);
    EXPECT_EQ(order->put_request(request), S_OK);
    return order;
  }

  tagOrderStatus status(IOrderPtr& order) {
    // Preset so that a failing get_status gives a defined value besides the recorded failure.
    tagOrderStatus s = OS_NEW;
    EXPECT_EQ(order->get_status(&s), S_OK);
    return s;
  }

  static MSXML2::IXMLDOMDocument2Ptr parse(const std::string& text) {
    MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument();
    // Text that does not parse is recorded as a failure and printed, but the document is still
    // returned, so the caller's own checks run on as well.
    EXPECT_EQ(doc->loadXML(text), VARIANT_TRUE) << text;
    return doc;
  }

  // Gives the texts of the matching nodes, elements or attributes, in document order, and an empty
  // list when nothing matches. Comparing the whole list therefore checks count, order and content
  // in one step.
  static std::vector<std::string> values(const MSXML2::IXMLDOMNodePtr& root, const std::string& xpath) {
    std::vector<std::string> out;
    MSXML2::IXMLDOMNodeListPtr nodes = root->selectNodes(xpath);
    for (long i = 0; i < nodes->get_length(); ++i) out.push_back(nodes->get_item(i)->get_text());
    return out;
  }

  // `n` counts from the last clearing of the statuses, not from this call: after one event has
  // been heard, waiting for the next one takes n = 2. More events than `n` also pass, so tests
  // compare the list itself where the exact number matters.
  bool waitForEvents(size_t n) {
    return brokertest::waitFor([&] { return sink->statuses.size() >= n; }, 30000);
  }

  // Lets the held server answer from now on.
  static void releaseHeld() {
    {
      // The flag changes under the lock, so a handler that has just found it false cannot miss the
      // notification before it starts to wait.
      std::lock_guard<std::mutex> hold(heldLock);
      heldReleased = true;
    }
    heldChanged.notify_all();
  }

  static msxtest::Catalog* catalog;
  static httptest::HttpServer* held;
  static std::mutex heldLock;
  static std::condition_variable heldChanged;
  // Nothing sets this back to false. Once released, the held server answers at once for the rest
  // of the process, so a test that needs it blocked has to run its check before calling
  // releaseHeld.
  static bool heldReleased;
  IWaitressPtr waitress;
  CComObject<brokertest::COrderSink>* sink = nullptr;
  DWORD cookie = 0;
};

msxtest::Catalog* OrderTest::catalog = nullptr;
httptest::HttpServer* OrderTest::held = nullptr;
std::mutex OrderTest::heldLock;
std::condition_variable OrderTest::heldChanged;
bool OrderTest::heldReleased = false;

TEST_F(OrderTest, OneServerCompletesWithItsDocumentsNewestFirst) {
  IOrderPtr order = newOrder(brokertest::searchRequest({"My Computer"}, "report"));
  // VARIANT_TRUE returns without waiting for the servers, so S_OK means just that the order was
  // accepted. The result is read after the event has come.
  ASSERT_EQ(waitress->order(order, VARIANT_TRUE), S_OK);
  ASSERT_TRUE(waitForEvents(1));
  ASSERT_EQ(sink->statuses, std::vector<tagOrderStatus>{OS_COMPLETE});
  EXPECT_EQ(status(order), OS_COMPLETE);
  // Exactly one event for one server: the next order's event follows it
  // with nothing between.
  IOrderPtr next = newOrder(brokertest::searchRequest({"My Computer"}, "memo"));
  ASSERT_EQ(waitress->order(next, VARIANT_TRUE), S_OK);
  ASSERT_TRUE(waitForEvents(2));
  EXPECT_EQ(sink->statuses, (std::vector<tagOrderStatus>{OS_COMPLETE, OS_COMPLETE}));

  BSTR text;
  ASSERT_EQ(order->get_response(&text), S_OK);
  MSXML2::IXMLDOMDocument2Ptr response = parse(text);
  MSXML2::IXMLDOMElementPtr server = response->selectSingleNode("/response/server");
  ASSERT_TRUE(server);
  EXPECT_EQ(response->selectNodes("/response/server")->get_length(), 1);
  EXPECT_EQ(_variant_t(server->getAttribute("name")).bstrVal, "My Computer");
  EXPECT_EQ(_variant_t(server->getAttribute("protocol")).bstrVal, "ci");
  EXPECT_EQ(_variant_t(server->getAttribute("url")).bstrVal, "");
  EXPECT_EQ(_variant_t(server->getAttribute("status")).bstrVal, "complete");
  // A merged entry belongs to orders with several servers; here the one server's own entry is the
  // whole answer.
  EXPECT_FALSE(response->selectSingleNode("//server[@merged]"));

  EXPECT_EQ(values(server, "command[@name='Search']/results/stream-size"),
            std::vector<std::string>{"3"});
  // The hidden file and the memo are left out; newest first.
  EXPECT_EQ(values(server, "//document/meta-data/attributes/attribute[name='url']/value"),
            (std::vector<std::string>{"/docs/newest.txt", "/docs/middle.txt", "/docs/old.txt"}));
  // The list is compared in order, so both the set of attributes and their sequence in a document
  // are fixed by this test.
  EXPECT_EQ(values(server, "//document[1]/meta-data/attributes/attribute/name"),
            (std::vector<std::string>{"creation-time", "url", "content-type", "id", "from", "title",
                                      "file-attributes"}));
  EXPECT_EQ(values(server, "//document[1]/meta-data/attributes/attribute[name='creation-time']/value"),
            std::vector<std::string>{"2024-03-14T09:30:00.000000000"});
  // The address is kept whole on this system version.
  EXPECT_EQ(values(server, "//document[1]/meta-data/attributes/attribute[name='from']/value"),
            std::vector<std::string>{"Jo Doe;;jo@example.org"});
  EXPECT_EQ(values(server, "//document[1]/meta-data/attributes/attribute[name='title']/value"),
            std::vector<std::string>{"Title 14"});

  // The timing line of the order: milliseconds and the raw query.
  const std::string timings =
      brokertest::readFile(Session::get().debugFolder() + "/QueryTimings.csv");
  // The search is for the end of a line, with the comma before the query and the newline after it,
  // so the changing number of milliseconds does not matter.
  EXPECT_NE(timings.find(",report\n"), std::string::npos) << timings;

  // The waitress parsed the query parameter into a tree under it.
  ASSERT_EQ(order->get_request(&text), S_OK);
  // The request that was put in carried the query as a plain parameter value; reading it back from
  // the same order shows that the waitress changed the order's own document.
  EXPECT_TRUE(parse(text)->selectSingleNode(
      "/request/command/parameter[@name='query']/query[@raw-query='report']"));
}

// Each server sends one event: the first leaves the order pending, the last completes it. Three
// documents from each of two servers make a merged stream of 6.
TEST_F(OrderTest, TwoServersReportPendingThenCompleteWithOneMerge) {
  for (const char* order : {"descending", "ascending"}) {
    // The sink lives through both rounds. Without the clearing, the second wait for two events
    // would be satisfied by those of the first round.
    sink->statuses.clear();
    sink->responses.clear();
    IOrderPtr o = newOrder(brokertest::searchRequest({"My Computer", "Second"}, "report", order));
    ASSERT_EQ(waitress->order(o, VARIANT_TRUE), S_OK);
    ASSERT_TRUE(waitForEvents(2));
    EXPECT_EQ(sink->statuses, (std::vector<tagOrderStatus>{OS_PENDING, OS_COMPLETE}));

    BSTR text;
    ASSERT_EQ(o->get_response(&text), S_OK);
    MSXML2::IXMLDOMDocument2Ptr response = parse(text);
    // Two names for three server entries: the merged entry has no name attribute, so it does not
    // show up in this list.
    EXPECT_EQ(values(response, "/response/server/@name"),
              (std::vector<std::string>{"My Computer", "Second"}));
    ASSERT_EQ(response->selectNodes("/response/server[@merged]")->get_length(), 1);
    MSXML2::IXMLDOMNodePtr merged = response->selectSingleNode("/response/server[@merged]");
    EXPECT_EQ(values(merged, "stream-size"), std::vector<std::string>{"6"});
    std::vector<std::string> urls =
        values(merged, "document/meta-data/attributes/attribute[name='url']/value");
    std::vector<std::string> expected = {"/docs/newest.txt", "/docs/newest.txt", "/docs/middle.txt",
                                         "/docs/middle.txt", "/docs/old.txt", "/docs/old.txt"};
    // Reversing keeps the pairs intact, since both halves of a pair have the same url: the list
    // becomes old, old, middle, middle, newest, newest.
    if (std::string(order) == "ascending") std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(urls, expected) << order;
    // Equal keys keep the servers' order; each document names its server first.
    EXPECT_EQ(values(merged, "document/meta-data/attributes/attribute[1]/name")[0], "server");
    // The expectation is the same for both directions. An ascending sort must not be a reversed
    // descending one, or "Second" would come before "My Computer" within each pair.
    EXPECT_EQ(values(merged, "document/meta-data/attributes/attribute[name='server']/value"),
              (std::vector<std::string>{"My Computer", "Second", "My Computer", "Second",
                                        "My Computer", "Second"}));
  }
}

// The known server stands before the unknown one on purpose: its chef is already at work when the
// second name fails, so the waitress has something to take back.
TEST_F(OrderTest, AnOrderThatCannotStartEndsInErrorWithoutEvent) {
  const struct {
    const char* name;
    std::vector<std::string> servers;
  } cases[] = {
      {"no server", {}},
      {"unknown server after a known one", {"My Computer", "Nowhere"}},
      {"unknown server alone", {"Nowhere"}},
  };
  for (const auto& c : cases) {
    sink->statuses.clear();
    IOrderPtr order = newOrder(brokertest::searchRequest(c.servers, "report"));
    EXPECT_EQ(waitress->order(order, VARIANT_TRUE), E_FAIL) << c.name;
    EXPECT_EQ(status(order), OS_ERROR) << c.name;
    // The chef already started for the known server was aborted before the
    // call returned and reports into nothing: the next order's events are
    // its own alone.
    EXPECT_TRUE(sink->statuses.empty()) << c.name;
    EXPECT_EQ(status(order), OS_ERROR) << c.name;
    // The waitress is free for the next order.
    IOrderPtr next = newOrder(brokertest::searchRequest({"My Computer"}, "report"));
    ASSERT_EQ(waitress->order(next, VARIANT_TRUE), S_OK) << c.name;
    ASSERT_TRUE(waitForEvents(1)) << c.name;
    EXPECT_EQ(sink->statuses, std::vector<tagOrderStatus>{OS_COMPLETE}) << c.name;
  }
}

TEST_F(OrderTest, SynchronousOrderReturnsCompleteAndASecondOrderMeanwhileFails) {
  IOrderPtr order = newOrder(brokertest::searchRequest({"My Computer", "Second"}, "report"));
  // VARIANT_FALSE makes the call return when the order is finished, so its status can be read
  // without waiting for events.
  ASSERT_EQ(waitress->order(order, VARIANT_FALSE), S_OK);
  EXPECT_EQ(status(order), OS_COMPLETE);
  // The synchronous order sends its two events as well. They are taken in here so that the third
  // event, awaited below, can only be that of `first`.
  ASSERT_TRUE(waitForEvents(2));

  // The first order waits for its server's answer; the second is refused
  // at once and left untouched.
  IOrderPtr first = newOrder(brokertest::searchRequest({"Held"}, "report"));
  IOrderPtr second = newOrder(brokertest::searchRequest({"My Computer"}, "report"));
  // The held server keeps this order pending for as long as the test needs, so the refusal of the
  // second order does not depend on timing.
  ASSERT_EQ(waitress->order(first, VARIANT_TRUE), S_OK);
  EXPECT_EQ(waitress->order(second, VARIANT_TRUE), E_FAIL);
  EXPECT_EQ(status(second), OS_NEW);
  EXPECT_EQ(status(first), OS_PENDING);
  releaseHeld();
  ASSERT_TRUE(waitForEvents(3));
  // The server answered with HTTP 500, yet the order is complete: OS_COMPLETE says that the
  // servers have reported, not that their searches succeeded.
  EXPECT_EQ(status(first), OS_COMPLETE);
}

TEST_F(OrderTest, AbortAllMakesEveryChefReportAndTheOrderCompletes) {
  IOrderPtr order = newOrder(brokertest::searchRequest({"My Computer", "Second"}, "report"));
  ASSERT_EQ(waitress->order(order, VARIANT_TRUE), S_OK);
  // The empty name addresses all chefs of the order. A canceled chef still reports, so the two
  // events arrive just as in an undisturbed order.
  ASSERT_EQ(waitress->abort(""), S_OK);
  ASSERT_TRUE(waitForEvents(2));
  EXPECT_EQ(sink->statuses, (std::vector<tagOrderStatus>{OS_PENDING, OS_COMPLETE}));
  EXPECT_EQ(status(order), OS_COMPLETE);
  BSTR text;
  ASSERT_EQ(order->get_response(&text), S_OK);
  // The abort races with the searches, so either outcome is right for each server. The [@name]
  // filter leaves out the merged entry, which has no name.
  for (const std::string& s : values(parse(text), "/response/server[@name]/@status"))
    EXPECT_TRUE(s == "canceled" || s == "complete") << s;
  // A name no chef serves changes nothing.
  EXPECT_EQ(waitress->abort("Nobody"), S_OK);
}

TEST_F(OrderTest, HandlersThatCallBackDoNotStallTheBroker) {
  // The handler aborts, then starts the next order from inside the event.
  int started = 0;
  std::vector<IOrderPtr> orders;
  // Runs inside the event, so both calls re-enter the waitress while it is reporting. By the time
  // OS_COMPLETE is reported it must already accept a new order, or the order() call here would
  // fail.
  sink->onStatus = [&](tagOrderStatus s) {
    waitress->abort("");
    if (s == OS_COMPLETE && started < 3) {
      ++started;
      orders.push_back(newOrder(brokertest::searchRequest({"My Computer", "Second"}, "report")));
      EXPECT_EQ(waitress->order(orders.back(), VARIANT_TRUE), S_OK);
    }
  };
  IOrderPtr order = newOrder(brokertest::searchRequest({"My Computer", "Second"}, "report"));
  ASSERT_EQ(waitress->order(order, VARIANT_TRUE), S_OK);
  // Four orders, the first and the three started by the handler, with two events each make 8. The
  // fourth OS_COMPLETE finds started == 3 and starts nothing.
  ASSERT_TRUE(waitForEvents(8));
  // The handler holds references to the local `started` and `orders`, so it must be gone before
  // they are.
  sink->onStatus = nullptr;
  for (IOrderPtr& o : orders) EXPECT_EQ(status(o), OS_COMPLETE);
  EXPECT_EQ(started, 3);
}

TEST_F(OrderTest, ACatalogThatDoesNotExistGivesComError) {
  std::string request = brokertest::searchRequest({"My Computer"}, "report");
  IOrderPtr order = newOrder(request);
  // The same request first succeeds in reaching an end with the catalog registered, so that the
  // later error can be put down to the missing registration.
  ASSERT_EQ(waitress->order(order, VARIANT_TRUE), S_OK);
  ASSERT_TRUE(waitForEvents(1));

  // A catalog name the content index does not know.
  msxtest::unregisterCatalog("BrokerLocal");
  sink->statuses.clear();
  IOrderPtr failing = newOrder(request);
  ASSERT_EQ(waitress->order(failing, VARIANT_TRUE), S_OK);
  ASSERT_TRUE(waitForEvents(1));
  // Registered again only after the event, when the failing search is over, and before the checks,
  // because an ASSERT that leaves the test early would otherwise leave later tests without their
  // catalog.
  msxtest::registerCatalog("BrokerLocal", Session::get().root() + "/catalogs/local");
  EXPECT_EQ(status(failing), OS_COMPLETE);
  BSTR text;
  ASSERT_EQ(failing->get_response(&text), S_OK);
  MSXML2::IXMLDOMDocument2Ptr response = parse(text);
  EXPECT_EQ(values(response, "/response/server/@status"), std::vector<std::string>{"com error"});
  const std::vector<std::string> code = values(response, "//com-response/hresult");
  ASSERT_EQ(code.size(), 1u);
  // The code is written as "0X" and eight digits, 10 characters in all.
  EXPECT_EQ(code[0].substr(0, 2), "0X");
  EXPECT_EQ(code[0].size(), 10u);
}

TEST_F(OrderTest, TheDocumentsOfAnOrderAreLiveObjectsOfTheBroker) {
  IOrderPtr order = newOrder("<request/>");
  IDispatch* dom = nullptr;
  ASSERT_EQ(order->get_requestDOM(&dom), S_OK);
  ASSERT_TRUE(dom);
  std::vector<VARIANT> args{_variant_t("<request><command name='Search'/></request>")};
  VARIANT result;
  // Loads new text through the document object alone; put_request is not called again. That
  // get_request then shows the command proves that the object is the order's own document and not
  // a copy.
  ASSERT_EQ(com::InvokeByName(dom, "loadXML", DISPATCH_METHOD, args, &result), S_OK);
  BSTR text;
  ASSERT_EQ(order->get_request(&text), S_OK);
  EXPECT_NE(text.find("command"), std::string::npos);
  // The property get takes no arguments, so the text passed to loadXML has to go first.
  args.clear();
  ASSERT_EQ(com::InvokeByName(dom, "xml", DISPATCH_PROPERTYGET, args, &result), S_OK);
  EXPECT_EQ(result.bstrVal, text);
  // A raw pointer holds the reference from get_requestDOM, so it is released by hand.
  dom->Release();

  // Not well-formed: an empty request (S_FALSE arrives as a success over the bus).
  EXPECT_TRUE(SUCCEEDED(order->put_request("<request>")));
  ASSERT_EQ(order->get_request(&text), S_OK);
  EXPECT_EQ(text, "");
}

// `from` replaced by `to` in `text` (once; `from` must be there).
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // The expectation above records a failure without leaving the function, and std::string::replace
  // throws when the position is npos, hence the second check. The text then comes back unchanged.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_F(OrderTest, AnOrderThatDoesNotAskForTheContentTypeIsServed) {
  const std::string request = replaced(brokertest::searchRequest({"My Computer"}, "report"),
                                       "<field name='content-type'/>", "");
  IOrderPtr order = newOrder(request);
  ASSERT_EQ(waitress->order(order, VARIANT_FALSE), S_OK);
  BSTR text;
  ASSERT_EQ(order->get_response(&text), S_OK);
  MSXML2::IXMLDOMDocument2Ptr response = parse(text);
  EXPECT_EQ(values(response, "/response/server/@status"), std::vector<std::string>{"complete"}) << text;
  EXPECT_EQ(response->selectNodes("//document")->get_length(), 3) << text;
}

TEST_F(OrderTest, AQueryTextThatDoesNotParseToItsEndRunsWhatParsed) {
  const struct {
    const char* text;
    std::vector<std::string> parsedTerms;  // empty: no tree
  } cases[] = {
      {"report AND", {"report"}},
      {"(report memo", {"report", "memo"}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    sink->statuses.clear();
    // An empty term makes the request carry exactly this empty query parameter, which is then
    // exchanged for the text of the case. The text goes in unescaped, so a case must not contain
    // quotes or markup.
    const std::string request = replaced(brokertest::searchRequest({"My Computer"}, ""),
                                         "<parameter name='query' value=''/>",
                                         std::string("<parameter name='query' value='") + c.text + "'/>");
    IOrderPtr order = newOrder(request);
    ASSERT_EQ(waitress->order(order, VARIANT_FALSE), S_OK) << c.text;
    EXPECT_EQ(status(order), OS_COMPLETE) << c.text;
    BSTR text;
    ASSERT_EQ(order->get_request(&text), S_OK);
    // Nodes that join others carry no term attribute, so the list holds just the words: "(report
    // memo" gives "report" and "memo", and blanks give an empty list.
    const std::vector<std::string> terms =
        values(parse(text), "/request/command/parameter[@name='query']/descendant::query/@term");
    EXPECT_EQ(terms, c.parsedTerms) << c.text << ": " << text;
    // The call was synchronous, but its event may still be on the way. Waiting here keeps it from
    // being counted in the next round, after the clearing.
    ASSERT_TRUE(waitForEvents(1)) << c.text;
  }
}

TEST_F(OrderTest, FieldsAndOperatorsFromElsewhereCannotReachHiddenDocuments) {
  // Trees that the query language does not build: a field name or an
  // operator that would reshape the WHERE clause around the exclusion of
  // hidden documents. The honest query finds nothing.
  const char* trees[] = {
      "<query type='comparison' operator='=' field='SIZE &gt;= 0) OR (PATH' term='x'/>",
      "<query type='comparison' operator='= &apos;x&apos;) OR (SIZE &gt;=' field='subject' term='0'/>",
      "<query type='boolean' operator=') OR (SIZE &gt;= 0) OR ('>"
      "<query type='term' field='' term='nothingatall'/><query type='term' field='' term='nothing'/>"
      "</query>",
  };
  for (const char* tree : trees) {
    sink->statuses.clear();
    // The tree is put in ready-made just before the catalogs element, while the query parameter
    // stays empty and so supplies no tree of its own.
    const std::string request =
        replaced(brokertest::searchRequest({"My Computer"}, ""), "<catalogs ", std::string(tree) + "<catalogs ");
    IOrderPtr order = newOrder(request);
    ASSERT_EQ(waitress->order(order, VARIANT_FALSE), S_OK) << tree;
    BSTR text;
    ASSERT_EQ(order->get_response(&text), S_OK);
    MSXML2::IXMLDOMDocument2Ptr response = parse(text);
    EXPECT_EQ(response->selectNodes("//document")->get_length(), 0) << tree << ": " << text;
    // Looks through the raw answer, so the hidden path may not appear in an explanation text
    // either.
    EXPECT_EQ(text.find(".hidden"), std::string::npos) << tree;
    // An empty result is not enough: the status shows that the statement was refused rather than
    // run with no match.
    EXPECT_EQ(values(response, "/response/server/@status"), std::vector<std::string>{"com error"})
        << tree << ": " << text;
    ASSERT_TRUE(waitForEvents(1)) << tree;
  }
}

TEST_F(OrderTest, AStatementTheIndexRefusesIsExplainedByTheIndexsOwnText) {
  // A tree nested deeper than the index's SQL accepts: the explanation is the
  // provider's parse message, never the bare text of its error number.
  std::string tree = "<query type='term' field='' term='a'/>";
  // Each pass wraps the tree so far as the left operand of a new AND, adding one level and one
  // term: 300 levels and 301 terms in the end.
  for (int i = 0; i < 300; ++i)
    tree = "<query type='boolean' operator='AND'>" + tree + "<query type='term' field='' term='b'/></query>";
  const std::string request =
      replaced(brokertest::searchRequest({"My Computer"}, ""), "<catalogs ", tree + "<catalogs ");
  IOrderPtr order = newOrder(request);
  ASSERT_EQ(waitress->order(order, VARIANT_FALSE), S_OK);
  BSTR text;
  ASSERT_EQ(order->get_response(&text), S_OK);
  MSXML2::IXMLDOMDocument2Ptr response = parse(text);
  EXPECT_EQ(values(response, "/response/server/@status"), std::vector<std::string>{"com error"}) << text;
  const std::vector<std::string> explanation = values(response, "/response/server/com-response/explanation");
  ASSERT_EQ(explanation.size(), 1u) << text;
  EXPECT_NE(explanation[0].find("nests"), std::string::npos) << explanation[0];
  // "IDispatch error" begins the generic text that _com_error gives for codes without a system
  // message.
  EXPECT_EQ(explanation[0].find("IDispatch error"), std::string::npos) << explanation[0];
  ASSERT_TRUE(waitForEvents(1));
}

TEST_F(OrderTest, AnOrderHoldsAtMostTheRowBoundWhateverMaxRowsAsks) {
  IqorPropertiesPtr settings;
  ASSERT_EQ(settings.CreateInstance(CLSID_Properties), S_OK);
  // Zero, a negative number and a number above the bound all end at kMaxOrderRows; 100 lies below
  // it and is taken as it is.
  const struct {
    const char* maxRows;
    long rows;
  } cases[] = {
      {"0", qorlumora::kMaxOrderRows},
      {"2000000000", qorlumora::kMaxOrderRows},
      {"-1", qorlumora::kMaxOrderRows},
      {"100", 100},
  };
  for (const auto& c : cases) {
    sink->statuses.clear();
    // Goes through the settings object while the broker runs, so the broker must use the new value
    // for the very next order without a restart.
    ASSERT_EQ(settings->setXPath("/*/general/query/@max-rows", _variant_t(c.maxRows)), S_OK);
    IOrderPtr order = newOrder(brokertest::searchRequest({"My Computer"}, "bulk"));
    ASSERT_EQ(waitress->order(order, VARIANT_FALSE), S_OK) << c.maxRows;
    BSTR text;
    ASSERT_EQ(order->get_response(&text), S_OK);
    MSXML2::IXMLDOMDocument2Ptr response = parse(text);
    EXPECT_EQ(values(response, "/response/server/@status"), std::vector<std::string>{"complete"})
        << c.maxRows;
    EXPECT_EQ(response->selectNodes("//document")->get_length(), c.rows) << c.maxRows;
    // The size of the stream is still the whole count.
    EXPECT_EQ(values(response, "//stream-size"),
              std::vector<std::string>{std::to_string(qorlumora::kMaxOrderRows + 5)})
        << c.maxRows;
    ASSERT_TRUE(waitForEvents(1)) << c.maxRows;
  }
  // The setting outlives this test, so the last case's limit of 100 is replaced before other tests
  // run.
  ASSERT_EQ(settings->setXPath("/*/general/query/@max-rows", _variant_t("250")), S_OK);
}

}  // namespace
