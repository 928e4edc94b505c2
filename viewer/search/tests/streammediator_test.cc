// The stream mediator's statuses: its searches through a test view, and
// the broker's order responses as rows (the order objects are the real
// broker's, on the session's private bus).
#include "viewer/search/streammediator.h"

#include "platform/com/com.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// One status event, reduced to what the tests compare. The defaulted equality lets whole vectors
// be checked at once, so a missing, extra or reordered event fails as well as a wrong field.
struct Status {
  int code;
  std::string text;
  int streamSize, documentCount;
  bool operator==(const Status&) const = default;
};

// Lets GoogleTest print a mismatch readably, for example 200 'Ready' 12/3 for a stream size of 12
// and three documents.
std::ostream& operator<<(std::ostream& os, const Status& s) {
  return os << s.code << " '" << s.text << "' " << s.streamSize << "/" << s.documentCount;
}

// Keeps two views of the events: statuses holds the code, text and sizes of each one in order,
// while last holds the remaining fields of the latest event only.
class StatusRecorder : public CMediatorEventReceiver {
 public:
  std::vector<Status> statuses;
  CSearchStatusInfo last;
  void onStatus(int code, std::string text, CSearchStatusInfo& status) override {
    // The two sizes go only here and are not copied into last, so a test must read them from
    // statuses.
    statuses.push_back({code, text, status.streamSize, status.documentCount});
    last.mode = status.mode;
    last.saved = status.saved;
    last.queryText = status.queryText;
    last.streamName = status.streamName;
    last.crmOn = status.crmOn;
    last.contactIsPerson = status.contactIsPerson;
    last.contactFileAs = status.contactFileAs;
    last.feedQueryEnabled = status.feedQueryEnabled;
    last.hasOriginQuery = status.hasOriginQuery;
    last.userQuery = status.userQuery;
  }
};

// A view that fetches nothing itself.
class TestMediator : public CStreamMediator {
 public:
  // The caller receives its own reference, as COM expects of a returned interface, hence the
  // AddRef. gets counts the calls, including those that return null.
  IUnknown* getWaitress() override {
    ++gets;
    if (waitress) waitress->AddRef();
    return waitress;
  }
  // The order is noted before anything can go wrong, so loaded lists it even when the load then
  // fails. whileLoading runs before the failure, while the mediator's onSearch is still on the
  // stack.
  void loadView(IOrder* order) override {
    loaded.push_back(order);
    if (whileLoading) whileLoading(order);
    if (failLoad) _com_issue_error(E_FAIL);
  }
  bool usesWaitress() override { return uses; }
  // Records the argument before throwing, so a failed abort still counts as a cancel attempt.
  void cancelSearch(IUnknown* w) override {
    cancelled.push_back(w);
    if (failAbort) _com_issue_error(E_FAIL);
  }

  // Stays null in these tests. With uses set to true that makes the mediator ask for a waitress
  // and get none.
  IUnknown* waitress = nullptr;
  // Events that reach the mediator while the view loads an order, as a
  // page call's message loop lets them in.
  std::function<void(IOrder*)> whileLoading;
  bool uses = false, failAbort = false, failLoad = false;
  int gets = 0;
  // Plain pointers without a reference of their own: they serve for identity comparison and do not
  // keep an order alive.
  std::vector<IOrder*> loaded;
  std::vector<IUnknown*> cancelled;
};

// Builds a minimal stream around the order content under test. Both arguments are pasted in
// unescaped, so they must already be valid XML. The default query, alpha, is the text expected in
// the start statuses.
CLumoraStream streamWith(const std::string& orderContent, const std::string& query = "alpha") {
  return CLumoraStream(
      "<stream><id guid='G' name='N' description='D'/><request><command name='Search'>"
      "<parameter name='query' value='" + query + "'/><order version='2'>" + orderContent +
      "</order></command><servers/></request></stream>");
}

class StreamMediatorTest : public ::testing::Test {
 protected:
  // Demands S_OK exactly: S_FALSE, which COM returns when the thread is already initialized, would
  // reveal an unbalanced CoUninitialize from earlier.
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }
};

TEST_F(StreamMediatorTest, ASearchRaisesItsStartAndHandsANewOrderToTheView) {
  TestMediator mediator;
  StatusRecorder recorder;
  mediator.hookStatusEvent(&recorder, &CMediatorEventReceiver::onStatus);
  // Before the first search the mode is -1, yet an order already exists. The search has to replace
  // that order, which the comparison with first checks further down.
  EXPECT_EQ(mediator.getStatus().mode, -1);
  IOrder* first = mediator.getOrder();
  ASSERT_NE(first, nullptr);

  CLumoraStream stream = streamWith("<query type='term' term='alpha' raw-query='alpha' origin='user'/>");
  mediator.onSearch(0, 0, true, false, stream);
  // A view without a waitress is still asked to cancel, with none.
  EXPECT_EQ(mediator.gets, 0);
  EXPECT_EQ(mediator.cancelled, std::vector<IUnknown*>{nullptr});
  ASSERT_EQ(recorder.statuses, (std::vector<Status>{{203, "alpha", 0, 0}}));
  ASSERT_EQ(mediator.loaded.size(), 1u);
  EXPECT_EQ(mediator.loaded[0], mediator.getOrder());
  EXPECT_NE(mediator.getOrder(), first);
  BSTR request;
  ASSERT_EQ(mediator.getOrder()->get_request(&request), S_OK);
  // The order handed to the view must carry the stream's own request XML unchanged.
  EXPECT_EQ(request, stream.getRequestXML());
  EXPECT_EQ(recorder.last.streamName, "N");
  EXPECT_TRUE(recorder.last.hasOriginQuery);
  EXPECT_EQ(recorder.last.userQuery, "alpha");
  EXPECT_TRUE(mediator.getStatus().docFilterOn);

  // With the first two arguments at 1 the start is announced as 204 instead of 203, and the mode
  // follows to 1.
  mediator.onSearch(1, 1, false, false, stream);
  EXPECT_EQ(recorder.statuses.back(), (Status{204, "alpha", 0, 0}));
  EXPECT_EQ(mediator.getStatus().mode, 1);

  // A view whose loadView fails keeps the previous order current.
  IOrder* current = mediator.getOrder();
  mediator.failLoad = true;
  // The exception has to reach the caller of onSearch. The start was announced before loading, so
  // 203 is still the last status although the order goes back to the previous one.
  EXPECT_THROW(mediator.onSearch(0, 0, false, false, stream), _com_error);
  EXPECT_EQ(mediator.getOrder(), current);
  EXPECT_EQ(recorder.statuses.back().code, 203);
  // The recorder is declared after the mediator and so is destroyed first; unhooking keeps the
  // mediator from holding a pointer to a dead receiver.
  mediator.unhookStatusEvent(&recorder);
}

TEST_F(StreamMediatorTest, AFailingAbortAndAMissingWaitressStopTheSearch) {
  TestMediator mediator;
  StatusRecorder recorder;
  mediator.hookStatusEvent(&recorder, &CMediatorEventReceiver::onStatus);
  CLumoraStream stream = streamWith("");
  // A failed abort must stop the search before its start: no 203 appears, nothing is loaded, and
  // both the order and the mode of -1 stay as they were.
  mediator.failAbort = true;
  IOrder* before = mediator.getOrder();
  mediator.onSearch(0, 0, false, false, stream);
  EXPECT_EQ(recorder.statuses,
            (std::vector<Status>{{200, "Ready", 0, 0},
                                 {205, "Cannot search. Error aborting current order.", 0, 0}}));
  EXPECT_TRUE(mediator.loaded.empty());
  EXPECT_EQ(mediator.getOrder(), before);
  EXPECT_EQ(mediator.getStatus().mode, -1);

  recorder.statuses.clear();
  mediator.failAbort = false;
  mediator.uses = true;
  // The failure now comes one step earlier: the waitress is requested once, none is returned, and
  // the search ends before it cancels or loads.
  mediator.onSearch(0, 0, false, false, stream);
  EXPECT_EQ(mediator.gets, 1);
  EXPECT_EQ(recorder.statuses,
            (std::vector<Status>{{200, "Ready", 0, 0},
                                 {205, "Cannot search. Unable to obtain waitress.", 0, 0}}));
  // The single cancel is left over from the first half; this search must not add another.
  EXPECT_TRUE(mediator.cancelled.size() == 1 && mediator.loaded.empty());
  mediator.unhookStatusEvent(&recorder);
}

TEST_F(StreamMediatorTest, TheContactAndFeedFieldsAndAStreamChange) {
  TestMediator mediator;
  StatusRecorder recorder;
  mediator.hookStatusEvent(&recorder, &CMediatorEventReceiver::onStatus);
  // The crmOn value is both passed to onSearch and expected back. The last three rows show when a
  // feed query counts: enable must be 'yes' and saved must be 0.
  struct Case {
    std::string order;
    int saved;
    bool crmOn;
    bool person;
    std::string fileAs;
    bool feed;
  } cases[] = {
      {"<crm enable='yes'><contact type='company' file-as='Acme'/></crm>", 0, true, false, "Acme", false},
      {"<crm enable='yes'><contact/></crm>", 0, true, true, "[unknown]", false},
      {"<feed-query enable='yes'>x</feed-query>", 0, false, true, "[unknown]", true},
      {"<feed-query>x</feed-query>", 0, false, true, "[unknown]", false},
      {"<feed-query enable='yes'>x</feed-query>", 1, false, true, "[unknown]", false},
  };
  // One mediator serves all rows, so values must not leak from one search to the next: after
  // "Acme", a contact without a name has to read "[unknown]" again.
  for (const Case& c : cases) {
    CLumoraStream stream = streamWith(c.order);
    mediator.onSearch(0, c.saved, false, c.crmOn, stream);
    EXPECT_EQ(recorder.last.crmOn, c.crmOn) << c.order;
    EXPECT_EQ(recorder.last.contactIsPerson, c.person) << c.order;
    EXPECT_EQ(recorder.last.contactFileAs, c.fileAs) << c.order;
    EXPECT_EQ(recorder.last.feedQueryEnabled, c.feed) << c.order;
  }
  CLumoraStream other = streamWith("", "bravo");
  // A stream change is only reported. The event describes the other stream, with query bravo and
  // mode 1, while the mediator's own status keeps alpha from the last search.
  mediator.onStreamChanged(1, 1, other);
  EXPECT_EQ(recorder.statuses.back(), (Status{202, "Stream Information", 0, 0}));
  EXPECT_EQ(recorder.last.queryText, "bravo");
  EXPECT_EQ(recorder.last.mode, 1);
  EXPECT_FALSE(recorder.last.crmOn);
  EXPECT_EQ(mediator.getStatus().queryText, "alpha");
  mediator.unhookStatusEvent(&recorder);
}

// Wraps a body as one server's answer to the Search command. The status goes in as written, which
// lets the rows try different letter cases and spellings.
std::string server(const std::string& status, const std::string& body) {
  return "<server name='S' status='" + status + "'><command name='Search'>" + body +
         "</command></server>";
}

// Yields 12/3 in a Status: the size comes from the stream-size element and the count from the
// three document elements, so the two need not agree.
const std::string kResults =
    "<results><stream-size>12</stream-size><documents><document/><document/><document/>"
    "</documents></results>";

TEST_F(StreamMediatorTest, ResponseRows) {
  // Each row lists the complete sequence of events. Failures give two, a 200 "Ready" and then the
  // 205 with the reason, whereas a cancellation gives a single 200 with its own text. A size is
  // read from its leading digits, so "7 more" gives 7, and a missing one gives 0. 4294967296 is 2
  // to the 32nd and would wrap to 0 in 32 bits; 2147483647 is expected.
  struct Case {
    std::string response;
    std::vector<Status> expected;
  } cases[] = {
      {"<response>" + server("complete", kResults) + "</response>", {{200, "Ready", 12, 3}}},
      {"<response>" + server("COMPLETE", kResults) + "</response>", {{200, "Ready", 12, 3}}},
      {"<response>" + server("complete", "<results><documents><document/><document/></documents>"
                                         "</results>") + "</response>",
       {{200, "Ready", 0, 2}}},
      {"<response>" + server("complete", "<results><stream-size>7 more</stream-size></results>") +
           "</response>",
       {{200, "Ready", 7, 0}}},
      {"<response>" + server("complete", "") + "</response>",
       {{200, "Ready", 0, 0},
        {205, "Search failed. Status is Complete but Results not found.", 0, 0}}},
      {"<response>" + server("cancelled", "") + "</response>", {{200, "Search cancelled.", 0, 0}}},
      {"<response>" + server("canceled", "<User-Response>Stopped by the peer</User-Response>") +
           "</response>",
       {{200, "Stopped by the peer", 0, 0}}},
      {"<response>" + server("Canceled", "<user-response/>") + "</response>",
       {{200, "Search cancelled.", 0, 0}}},
      {"<response>" + server("com error", "") + "</response>",
       {{200, "Ready", 0, 0}, {205, "Invalid Query", 0, 0}}},
      {"<response>" + server("odd", "") + "</response>",
       {{200, "Ready", 0, 0}, {205, "Search failed. Unknown Server Status 'odd'.", 0, 0}}},
      {"<response/>",
       {{200, "Ready", 0, 0},
        {205, "Search failed. Response did not contain an element for the Server.", 0, 0}}},
      // Two servers merged: the sizes of the merged element, complete when
      // any server completed.
      {"<response>" + server("com error", "") + server("complete", kResults) +
           "<server merged=''><stream-size>15</stream-size><document/><document/><document/>"
           "<document/></server></response>",
       {{200, "Ready", 15, 4}}},
      // Mend: sizes past the counter's range (remote sizes add up) stop at
      // its top.
      {"<response>" + server("complete", "<results><stream-size>4294967296</stream-size></results>") +
           "</response>",
       {{200, "Ready", 2147483647, 0}}},
      {"<response>" + server("complete", kResults) +
           "<server merged=''><stream-size>99999999999999999999</stream-size><document/></server></response>",
       {{200, "Ready", 2147483647, 1}}},
  };
  for (const Case& c : cases) {
    // A fresh mediator for each row, so sizes left by one response cannot satisfy the next.
    TestMediator mediator;
    StatusRecorder recorder;
    CLumoraStream stream = streamWith("");
    mediator.onSearch(0, 0, false, false, stream);
    // Hooked only after the search, which keeps the 203 of its start out of the expected lists.
    mediator.hookStatusEvent(&recorder, &CMediatorEventReceiver::onStatus);
    // The response must be in the order before the completion is signalled, because orderStatus
    // passes only the state and the order.
    ASSERT_EQ(mediator.getOrder()->put_response(c.response), S_OK);
    mediator.orderStatus(OS_COMPLETE, mediator.getOrder());
    EXPECT_EQ(recorder.statuses, c.expected) << c.response;
    mediator.unhookStatusEvent(&recorder);
  }
}

TEST_F(StreamMediatorTest, OrderStatesAndALateCompletionOfAnAbortedOrder) {
  TestMediator mediator;
  StatusRecorder recorder;
  CLumoraStream stream = streamWith("");
  mediator.onSearch(0, 0, false, false, stream);
  mediator.hookStatusEvent(&recorder, &CMediatorEventReceiver::onStatus);
  // New and pending are mere progress and must raise nothing; the error state raises the "Ready"
  // and 205 pair.
  mediator.orderStatus(OS_NEW, mediator.getOrder());
  mediator.orderStatus(OS_PENDING, mediator.getOrder());
  EXPECT_TRUE(recorder.statuses.empty());
  mediator.orderStatus(OS_ERROR, mediator.getOrder());
  EXPECT_EQ(recorder.statuses,
            (std::vector<Status>{{200, "Ready", 0, 0},
                                 {205, "Search failed. Order Status Error (3).", 0, 0}}));

  // The first order, aborted, completes after the second search started.
  IOrder* aborted = mediator.getOrder();
  // The next search replaces the mediator's order, so the test needs its own reference to keep
  // this pointer valid until the Release below.
  aborted->AddRef();
  // A full result makes a wrongly accepted completion visible: it would show up as "Ready" with
  // 12/3.
  ASSERT_EQ(aborted->put_response("<response>" + server("complete", kResults) + "</response>"), S_OK);
  mediator.onSearch(0, 0, false, false, stream);
  // Drops the second search's own start status, so anything recorded from here on comes from the
  // late completion.
  recorder.statuses.clear();
  mediator.orderStatus(OS_COMPLETE, aborted);
  EXPECT_TRUE(recorder.statuses.empty());
  aborted->Release();
  mediator.unhookStatusEvent(&recorder);
}

// Told at a search's start, as a handler that waits in a message loop
// lets events in.
class StartRecorder : public StatusRecorder {
 public:
  std::function<void()> atStart;
  // Records first and calls atStart second, so statuses raised from inside the handler land after
  // the start that caused them. Limiting the call to the two start codes also keeps such nested
  // statuses from calling it again.
  void onStatus(int code, std::string text, CSearchStatusInfo& status) override {
    StatusRecorder::onStatus(code, text, status);
    if ((code == 203 || code == 204) && atStart) atStart();
  }
};

TEST_F(StreamMediatorTest, OnceANewSearchStartsOnlyItsOwnOrdersEventsCount) {
  const std::string cancelled = "<response>" + server("canceled", "") + "</response>";
  const std::string complete = "<response>" + server("complete", kResults) + "</response>";
  // The new order's calls (made, given its request, loaded by the view)
  // all wait for answers; events arrive at the start or during loading.
  enum When { kAtStart, kWhileLoading };
  // An empty expected list means the event must be ignored. The last row is the counterpart: an
  // event for the new order counts even though loadView has not returned yet, so the mediator must
  // recognise that order before loading ends.
  struct Case {
    const char* what;
    When when;
    bool aborted;  // the event is the aborted order's, else the new one's
    tagOrderStatus status;
    std::vector<Status> expected;  // after the new search's 203
  } cases[] = {
      {"the aborted order's cancellation at the start", kAtStart, true, OS_COMPLETE, {}},
      {"the aborted order's failure at the start", kAtStart, true, OS_ERROR, {}},
      {"the aborted order's cancellation while loading", kWhileLoading, true, OS_COMPLETE, {}},
      {"the aborted order's failure while loading", kWhileLoading, true, OS_ERROR, {}},
      {"the new order done at once", kWhileLoading, false, OS_COMPLETE, {{200, "Ready", 12, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestMediator mediator;
    StartRecorder recorder;
    mediator.hookStatusEvent(&recorder, &CMediatorEventReceiver::onStatus);
    CLumoraStream stream = streamWith("");
    mediator.onSearch(0, 0, false, false, stream);
    IOrder* aborted = mediator.getOrder();
    aborted->AddRef();
    // The old order holds a cancellation, so a completion wrongly accepted for it would appear as
    // "Search cancelled.".
    ASSERT_EQ(aborted->put_response(cancelled), S_OK);
    // Set only after the first search, so it fires at the start of the second one, when the
    // aborted order's event must already be out of date.
    if (c.when == kAtStart) recorder.atStart = [&] { mediator.orderStatus(c.status, aborted); };
    if (c.when == kWhileLoading) {
      mediator.whileLoading = [&](IOrder* order) {
        // The new order gets its full response in every loading row. If an aborted order's
        // completion were taken for the current order's, it would show as 12/3. A failing ASSERT
        // here leaves only the lambda, not the test.
        ASSERT_EQ(order->put_response(complete), S_OK);
        mediator.orderStatus(c.status, c.aborted ? aborted : order);
      };
    }
    recorder.statuses.clear();
    mediator.onSearch(0, 0, false, false, stream);
    ASSERT_FALSE(recorder.statuses.empty());
    EXPECT_EQ(recorder.statuses[0], (Status{203, "alpha", 0, 0}));
    // Compares everything after the start, so an ignored event has to leave nothing at all behind.
    EXPECT_EQ(std::vector<Status>(recorder.statuses.begin() + 1, recorder.statuses.end()), c.expected);
    // Whatever arrived in between, the order last given to the view must end up as the current
    // one.
    EXPECT_EQ(mediator.getOrder(), mediator.loaded.back());
    // The handler captures this round's locals by reference, so it is cleared before the aborted
    // order is released.
    recorder.atStart = nullptr;
    aborted->Release();
    mediator.unhookStatusEvent(&recorder);
  }
}

}  // namespace
