// The Jabber object against a scripted server on 127.0.0.1: the exact
// texts it sends, what its events carry, how it pairs replies, and how it
// ends a session on a stream it refuses.
#include "jabber/jabber.h"
#include "jabber_test_support.h"
#include "platform/xml/msxml.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

namespace {

using jabbertest::Client;
using jabbertest::pumpUntil;

// Leaves the stream open, so the replies a test sends afterwards are read as its stanzas.
constexpr char kServerHeader[] =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' from='127.0.0.1' id='s1'>";
// Compared byte for byte, including attribute order and the space before "?>", so any change in
// how the client writes its header shows up here.
constexpr char kClientHeader[] =
    "<?xml version=\"1.0\" ?><stream:stream to=\"127.0.0.1\" xmlns=\"jabber:client\" "
    "xmlns:stream=\"http://etherx.jabber.org/streams\">";

// A server that takes one client on 127.0.0.1 and records what it sends;
// the test answers with `send`.
class ScriptedServer {
 public:
  // Binding with port 0 lets the system choose a free port, which getsockname then reads back.
  // Since listen() has already run, a client can connect as soon as the constructor returns, even
  // before the thread accepts.
  ScriptedServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 1);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because run() uses the listener at once.
    thread_ = std::thread([this] { run(); });
  }
  // The thread is joined before the descriptors are closed, so it never polls or reads one that
  // has gone. Its polls time out after 50 ms, which is how it notices stop_.
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    if (client_ >= 0) close(client_);
    close(listener_);
  }

  int port() const { return port_; }
  // Returns a copy made under the lock, since the server thread may be appending at the same
  // moment.
  std::string received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  // Pumps the test thread's loop until the client has sent `text`.
  bool waitFor(const std::string& text, int ms = 5000) {
    // Searches everything received since the connection began, so a text split over several reads
    // is found, and so is one that arrived before the call.
    return pumpUntil([&] { return received().find(text) != std::string::npos; }, ms);
  }
  bool clientClosed(int ms = 5000) {
    return pumpUntil([&] { return peerClosed_.load(); }, ms);
  }
  // Called on the test's side, while accepting happens on the server thread; pumping during the
  // wait lets the client object go on connecting.
  void send(const std::string& text) {
    ASSERT_TRUE(pumpUntil([&] { return client_ >= 0; }, 5000));
    size_t at = 0;
    while (at < text.size()) {
      // A write may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer
      // into an error result instead of a signal that would end the process.
      const ssize_t n = ::send(client_, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      // A client that refuses the stream may close before the whole text is out, so a failed write
      // just ends the sending.
      if (n <= 0) return;
      at += size_t(n);
    }
  }
  // Shuts the connection down without closing the descriptor, which the server thread may still be
  // polling. That thread then reads an end of stream, and the destructor does the closing.
  void hangUp() { shutdown(client_, SHUT_RDWR); }

 private:
  void run() {
    pollfd p{listener_, POLLIN, 0};
    // poll() returns 0 on a timeout, so the loop goes round until a client arrives or stop_ is
    // set.
    while (!stop_ && poll(&p, 1, 50) == 0) {
    }
    if (stop_) return;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // From here on send() may write to the client; until then the value is -1.
    client_ = fd;
    char buffer[65536];
    pollfd c{fd, POLLIN, 0};
    while (!stop_) {
      if (poll(&c, 1, 50) <= 0) continue;
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      // Zero is an orderly close and a negative result an error; both count as the client being
      // gone, and the thread ends.
      if (n <= 0) {
        peerClosed_ = true;
        return;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      received_.append(buffer, size_t(n));
    }
  }

  int listener_ = -1;
  int port_ = 0;
  // Set by the server thread and read by the test's thread without the mutex, hence atomic, like
  // the two flags below.
  std::atomic<int> client_{-1};
  std::atomic<bool> stop_{false};
  std::atomic<bool> peerClosed_{false};
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

class WireTest : public ::testing::Test {
 protected:
  // The server is a member and is built before SetUp runs, so its port is already known here.
  // Attaching comes first so that the object is referenced before it is used.
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(CComObject<CJabber>::CreateInstance(&object_), S_OK);
    client_.attach(object_);
    object_->put_domain("127.0.0.1");
    object_->put_port(server_.port());
  }
  // The object and its sink must be let go while COM is still initialised on this thread.
  void TearDown() override {
    client_.release();
    CoUninitialize();
  }

  // Connects, exchanges the stream headers and lets the log-in through.
  void connect(bool acceptLogin = true) {
    ASSERT_EQ(object_->startSession(VARIANT_FALSE), S_OK);
    ASSERT_TRUE(server_.waitFor(kClientHeader));
    server_.send(kServerHeader);
    ASSERT_TRUE(server_.waitFor("</iq>"));
    if (acceptLogin) {
      server_.send("<iq type='result' id='login'/>");
      ASSERT_TRUE(pumpUntil([&] { return events().count("authenticationResult") == 1; }, 5000));
    }
  }
  jabbertest::JabberEvents& events() { return *client_.events; }

  ScriptedServer server_;
  // A plain pointer, good only until client_ releases its reference in TearDown.
  CComObject<CJabber>* object_ = nullptr;  // held by client_
  Client client_;
};

TEST_F(WireTest, SendsTheHeaderAndAnEscapedLogInQuery) {
  const struct {
    const char* node;
    const char* password;
    const char* resource;
    const char* query;
  } rows[] = {
      // Ordinary values keep their wire form; without a resource there is
      // no resource element.
      {"alice", "secret", "",
       "<iq type=\"set\" id=\"login\"><query xmlns=\"jabber:iq:auth\"><username>alice</username>"
       "<password>secret</password></query></iq>"},
      {"a&b", "p<w>&\"'", "r&d",
       "<iq type=\"set\" id=\"login\"><query xmlns=\"jabber:iq:auth\"><username>a&amp;b</username>"
       "<password>p&lt;w&gt;&amp;\"'</password><resource>r&amp;d</resource></query></iq>"},
  };
  // Set before the session starts, because the log-in query goes out by itself once the server's
  // header arrives.
  object_->put_node(rows[0].node);
  object_->put_password(rows[0].password);
  object_->put_resource(rows[0].resource);
  ASSERT_EQ(object_->startSession(VARIANT_FALSE), S_OK);
  EXPECT_EQ(events().count("sessionStart"), 1u);
  ASSERT_TRUE(server_.waitFor(kClientHeader));
  // An exact comparison, not a search: it also shows that the log-in query waits for the server's
  // header.
  EXPECT_EQ(server_.received(), kClientHeader);  // nothing before the server's header
  server_.send(kServerHeader);
  ASSERT_TRUE(server_.waitFor(rows[0].query));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.node);
    object_->put_node(row.node);
    object_->put_password(row.password);
    object_->put_resource(row.resource);
    // Further log-ins on the same stream use the properties as they stand at the call. In text
    // only &, < and > are escaped, so the quotes in the second password go out unchanged.
    ASSERT_EQ(object_->authenticate(), S_OK);
    ASSERT_TRUE(server_.waitFor(row.query));
  }
}

TEST_F(WireTest, DataSentNeverCarriesThePassword) {
  object_->put_node("alice");
  object_->put_password("hunter2&more");
  object_->put_resource("home");
  connect(false);
  // The server must get the real password, escaped; only what the event reports is blanked.
  ASSERT_TRUE(server_.waitFor("<password>hunter2&amp;more</password>"));
  // A prefixed element with a declaration of its own: its tag should be reported as written and
  // only its content removed.
  ASSERT_EQ(object_->sendData("<iq type='set' id='r'><query xmlns='jabber:iq:register'>"
                              "<username>alice</username><x:password xmlns:x='urn:x'>other</x:password>"
                              "</query></iq>"),
            S_OK);
  ASSERT_TRUE(server_.waitFor("other</x:password>"));
  // The text reaching the server does not mean the event has been heard yet, so that is waited for
  // separately.
  ASSERT_TRUE(pumpUntil([&] { return events().sent().find("register") != std::string::npos; },
                        5000));
  const std::string sent = events().sent();
  EXPECT_NE(sent.find("<password></password>"), std::string::npos) << sent;
  EXPECT_NE(sent.find("<x:password xmlns:x='urn:x'></x:password>"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("hunter2"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("other"), std::string::npos) << sent;
  EXPECT_NE(sent.find("<username>alice</username>"), std::string::npos) << sent;
}

// The local name must be exactly "password", with or without a prefix, and attributes stay. A
// self-closing element has no content to drop, so what follows it is kept. When the end tag is
// missing, everything after the start tag goes.
TEST(BlankPasswordsTest, EmptiesEveryPasswordElement) {
  const struct {
    const char* text;
    const char* blanked;
  } rows[] = {
      {"<password>x</password>", "<password></password>"},
      {"<a><password a='1'>x y</password><password>z</password></a>",
       "<a><password a='1'></password><password></password></a>"},
      {"<p:password>x</p:password>", "<p:password></p:password>"},
      {"<password/><b>keep</b>", "<password/><b>keep</b>"},
      {"<passwords>keep</passwords><mypassword>keep</mypassword>",
       "<passwords>keep</passwords><mypassword>keep</mypassword>"},
      {"<q><password>cut off", "<q><password>"},
      {"plain text", "plain text"},
  };
  for (const auto& row : rows) EXPECT_EQ(qorp2p::blankPasswords(row.text), row.blanked) << row.text;
}

TEST_F(WireTest, ALogInErrorIsNeverReportedAsSuccess) {
  const char* kStanzas = "urn:ietf:params:xml:ns:xmpp-stanzas";
  const struct {
    std::string reply;
    const char* code;
    const char* description;
  } rows[] = {
      {"<iq type='result' id='login'/>", "0", ""},
      {"<iq type='error' id='login'><error code='401'>Unauthorized</error></iq>", "401",
       "Unauthorized"},
      {std::string("<iq type='error' id='login'><error type='auth'><not-authorized xmlns='") +
           kStanzas + "'/></error></iq>",
       "401", "not-authorized"},
      {std::string("<iq type='error' id='login'><error type='cancel'><conflict xmlns='") +
           kStanzas + "'/><text xmlns='" + kStanzas + "'>Resource in use</text></error></iq>",
       "409", "Resource in use"},
      {std::string("<iq type='error' id='login'><error type='modify'><brand-new xmlns='") +
           kStanzas + "'/></error></iq>",
       "500", "brand-new"},
      {"<iq type='error' id='login'><error code='0'/></iq>", "500", "undefined-condition"},
      {"<iq type='error' id='login'/>", "500", "undefined-condition"},
  };
  // The log-in is left unanswered so that the rows are the first replies, and row i matches event
  // i in both lists.
  connect(false);
  for (const auto& row : rows) server_.send(row.reply);
  ASSERT_TRUE(pumpUntil(
      [&] { return events().count("authenticationResult") == std::size(rows); }, 5000));
  const auto results = events().named("authenticationResult");
  const auto elements = events().named("elementReceived");
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].reply);
    EXPECT_EQ(results[i].args[0], rows[i].code);
    EXPECT_EQ(results[i].args[1], rows[i].description);
    EXPECT_EQ(elements[i].args[0], "login");
    EXPECT_EQ(elements[i].args[2], "");  // the query went out as raw text
  }
}

TEST_F(WireTest, PairsRepliesAndKeepsOnlyRequestsWithAnId) {
  connect();
  std::string first;
  // An empty id asks for a generated one, which is written into the element and returned in
  // `first`.
  ASSERT_EQ(object_->sendElement("<iq type='get' id=''><query xmlns='jabber:iq:roster'/></iq>",
                                 vtMissing, &first),
            S_OK);
  EXPECT_TRUE(std::regex_match(first, std::regex("QOR-1-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")))
      << first;
  std::string second;
  // The argument replaces the default "QOR" prefix, while the number goes on from the previous
  // request: QOR-1, then peer-2.
  ASSERT_EQ(object_->sendElement("<?xml version='1.0'?><message to='b@x' id=''><body/></message>",
                                 _variant_t("peer"), &second),
            S_OK);
  EXPECT_EQ(second.rfind("peer-2-", 0), 0u) << second;
  // An element with no id attribute gets none, and the caller's string must stay as it was.
  std::string untouched = "before";
  ASSERT_EQ(object_->sendElement("<presence/>", vtMissing, &untouched), S_OK);
  EXPECT_EQ(untouched, "before");
  ASSERT_EQ(object_->sendElement("<iq type='get' id=\"it's\"/>", vtMissing, &untouched), S_OK);
  // The three are the generated QOR id, the generated peer id and "it's".
  EXPECT_EQ(object_->pendingRequestCount(), 3u);  // the presence has no id to be answered by
  // Text that does not parse is refused before anything is sent, which the server's record
  // confirms below.
  EXPECT_EQ(object_->sendElement("not <xml", vtMissing, &untouched), E_POINTER);
  // This was the last element sent, so once it arrives all the earlier ones have too, and the
  // checks for absent text see the full record.
  ASSERT_TRUE(server_.waitFor("<iq type=\"get\" id=\"it's\"/>"));
  // The element alone goes out, never a declaration in mid-stream.
  EXPECT_EQ(server_.received().find("<?xml", 1), std::string::npos);
  // The search above starts at 1 to pass over the declaration that opens the client's own header
  // at position 0.
  EXPECT_EQ(server_.received().find("not <xml"), std::string::npos);

  server_.send("<iq type='result' id='" + first + "'/><iq type='result' id=\"it's\"/>"
               "<iq type='result' id='unknown'/>");
  // Four are the log-in reply and the three just sent.
  ASSERT_TRUE(pumpUntil([&] { return events().count("elementReceived") == 4; }, 5000));
  const auto elements = events().named("elementReceived");
  EXPECT_EQ(elements[1].args[0], first);
  // The reply as its document writes it: the stream's declarations came along.
  EXPECT_EQ(elements[1].args[1],
            "<iq xmlns=\"jabber:client\" xmlns:stream=\"http://etherx.jabber.org/streams\" "
            "type=\"result\" id=\"" + first + "\"/>");
  // The request comes back with the id filled in and double quotes, but without the stream's
  // declarations, which only received stanzas carry.
  EXPECT_EQ(elements[1].args[2], "<iq type=\"get\" id=\"" + first +
                                     "\"><query xmlns=\"jabber:iq:roster\"/></iq>");
  EXPECT_EQ(elements[2].args[0], "it's");
  EXPECT_EQ(elements[2].args[2], "<iq type=\"get\" id=\"it's\"/>");
  // A reply nobody asked for is still reported, with an empty request.
  EXPECT_EQ(elements[3].args[2], "");
  // Of three requests two were answered; the "peer" message is still waiting.
  EXPECT_EQ(object_->pendingRequestCount(), 1u);
  ASSERT_EQ(object_->endSession(), S_OK);
  EXPECT_EQ(object_->pendingRequestCount(), 0u);
  EXPECT_EQ(events().count("sessionEnd"), 0u);  // ending it ourselves fires nothing
}

TEST_F(WireTest, UnansweredRequestsAreKeptUpToTheCap) {
  connect();
  std::vector<std::string> ids;
  // Ten more than the cap, so the first ten ids are forgotten and the last one is certainly kept.
  for (size_t i = 0; i < CJabber::kMaxPendingRequests + 10; ++i) {
    std::string id;
    ASSERT_EQ(object_->sendElement("<iq type='get' id=''/>", vtMissing, &id), S_OK);
    ids.push_back(id);
  }
  EXPECT_EQ(object_->pendingRequestCount(), CJabber::kMaxPendingRequests);
  // The oldest went first.
  server_.send("<iq type='result' id='" + ids.front() + "'/><iq type='result' id='" +
               ids.back() + "'/>");
  // The log-in reply plus these two.
  ASSERT_TRUE(pumpUntil([&] { return events().count("elementReceived") == 3; }, 5000));
  const auto elements = events().named("elementReceived");
  EXPECT_EQ(elements[1].args[2], "");
  EXPECT_NE(elements[2].args[2], "");
  // Only the reply that found its request takes one off the count; the one for the forgotten id
  // changes nothing.
  EXPECT_EQ(object_->pendingRequestCount(), CJabber::kMaxPendingRequests - 1);
}

TEST_F(WireTest, ARefusedStreamEndsTheSession) {
  const struct {
    const char* name;
    std::string text;
    const char* reason;  // empty: any parser message
  } rows[] = {
      {"oversized stanza", "<message><body>" + std::string(200 * 1024, 'x'), "stanza too large"},
      {"mismatched end tag", "<message></body>", ""},
      {"bytes that are not UTF-8", "<message>\xFF\xFE</message>", "text that is not UTF-8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new server for each row, since a ScriptedServer accepts a single client.
    ScriptedServer server;
    object_->put_port(server.port());
    // 64 KiB against a body of 200 KiB, so the bound is passed well before the text ends.
    object_->setMaxStanzaSize(64 * 1024);
    // The counts below are for one row, so the events of the previous session are dropped.
    events().events.clear();
    ASSERT_EQ(object_->startSession(VARIANT_FALSE), S_OK);
    ASSERT_TRUE(server.waitFor(kClientHeader));
    server.send(kServerHeader);
    ASSERT_TRUE(server.waitFor("</iq>"));
    // Leaves a request unanswered, so that the zero count below shows the refusal clearing it.
    std::string id;
    ASSERT_EQ(object_->sendElement("<iq type='get' id=''/>", vtMissing, &id), S_OK);
    server.send(row.text);
    // A session ended by a refused stream does fire sessionEnd, unlike one the caller ends with
    // endSession.
    ASSERT_TRUE(pumpUntil([&] { return events().count("sessionEnd") == 1; }, 5000));
    const auto errors = events().named("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].args[0], "0");
    if (*row.reason) {
      EXPECT_EQ(errors[0].args[1], row.reason);
    }
    EXPECT_FALSE(errors[0].args[1].empty());
    EXPECT_EQ(errors[0].args[2], std::to_string(E_FAIL));
    EXPECT_EQ(errors[0].args[3], "Jabber");
    // Starts at a value the getter is not expected to give, so a getter that wrote nothing would
    // be noticed.
    int16_t state = -1;
    object_->get_socketState(&state);
    EXPECT_EQ(state, CWinSock::sckClosed);
    EXPECT_EQ(object_->pendingRequestCount(), 0u);
    EXPECT_TRUE(server.clientClosed());
  }
}

TEST_F(WireTest, ASinkThatRunsTheLoopWhileItHearsAnElementLosesNothing) {
  connect();
  bool answered = false;
  // Installed after connect(), so the log-in's events pass unseen. The name is compared before
  // args[0] is read because the session events carry no arguments.
  events().onEvent = [&](const jabbertest::Event& e) {
    if (e.name != "elementReceived" || e.args[0] != "a" || answered) return;
    answered = true;
    // The next stanza arrives while this sink still runs the loop.
    server_.send("<iq type='result' id='b'/>");
    // Running the loop inside the handler lets b arrive while a is still being delivered. Both
    // must be reported once, in order, with no error.
    jabbertest::pumpFor(300);
  };
  server_.send("<iq type='result' id='a'/>");
  // The log-in reply, a and b.
  ASSERT_TRUE(pumpUntil([&] { return events().count("elementReceived") == 3; }, 5000));
  const auto elements = events().named("elementReceived");
  EXPECT_EQ(elements[1].args[0], "a");
  EXPECT_EQ(elements[2].args[0], "b");
  EXPECT_EQ(events().count("error"), 0u);
  VARIANT_BOOL connected = VARIANT_FALSE;
  object_->get_connected(&connected);
  EXPECT_EQ(connected, VARIANT_TRUE);
}

TEST_F(WireTest, AServerCloseEndsTheSession) {
  connect();
  std::string id;
  ASSERT_EQ(object_->sendElement("<iq type='get' id=''/>", vtMissing, &id), S_OK);
  // An orderly close by the server ends the session and drops waiting requests, but is no error.
  server_.hangUp();
  ASSERT_TRUE(pumpUntil([&] { return events().count("sessionEnd") == 1; }, 5000));
  VARIANT_BOOL connected = VARIANT_TRUE;
  object_->get_connected(&connected);
  EXPECT_EQ(connected, VARIANT_FALSE);
  EXPECT_EQ(object_->pendingRequestCount(), 0u);
  EXPECT_EQ(events().count("error"), 0u);
}

TEST_F(WireTest, StartSessionRefusesWhileConnectedAndFailsOnARefusedPort) {
  connect();
  // The refusal must leave the running session untouched, which the connected check shows.
  EXPECT_EQ(object_->startSession(VARIANT_FALSE), E_FAIL);
  VARIANT_BOOL connected = VARIANT_FALSE;
  object_->get_connected(&connected);
  EXPECT_EQ(connected, VARIANT_TRUE);
  object_->endSession();

  // The server is destroyed at the end of the block, which leaves a port number with nobody
  // listening on it.
  int closedPort = 0;
  {
    ScriptedServer gone;
    closedPort = gone.port();
  }
  object_->put_port(closedPort);
  events().events.clear();
  EXPECT_EQ(object_->startSession(VARIANT_FALSE), E_FAIL);
  const auto errors = events().named("error");
  ASSERT_EQ(errors.size(), 1u);
  // 10061 is WSAECONNREFUSED, the Winsock code for a refused connection.
  EXPECT_EQ(errors[0].args[0], "10061");
  EXPECT_EQ(errors[0].args[3], "Winsock");
  EXPECT_EQ(events().count("sessionStart"), 0u);
  // The failed attempt leaves the socket in its error state until endSession.
  EXPECT_EQ(object_->startSession(VARIANT_TRUE), E_FAIL);
  object_->endSession();
  // server_ has already served its one client, but its listener is still open, so the system
  // completes this connection from the backlog without an accept.
  object_->put_port(server_.port());
  EXPECT_EQ(object_->startSession(VARIANT_TRUE), S_OK);
}

TEST_F(WireTest, PropertiesAsTheCallersSeeThem) {
  std::string text;
  object_->put_node("alice");
  object_->put_resource("");
  object_->get_jid(&text);
  // The slash stays even when the resource is empty.
  EXPECT_EQ(text, "alice@127.0.0.1/");
  LONG port = 0;
  object_->get_port(&port);
  EXPECT_EQ(port, server_.port());
  VARIANT_BOOL on = VARIANT_FALSE;
  object_->get_autoLogin(&on);
  EXPECT_EQ(on, VARIANT_TRUE);
  // VARIANT_TRUE is -1, so 1 is a different value and switches the property off.
  object_->put_autoLogin(1);  // only VARIANT_TRUE itself turns it on
  object_->get_autoLogin(&on);
  EXPECT_EQ(on, VARIANT_FALSE);
  object_->put_autoLogin(VARIANT_TRUE);
  object_->get_autoLogin(&on);
  EXPECT_EQ(on, VARIANT_TRUE);
  int16_t state = -1;
  object_->get_socketState(&state);
  EXPECT_EQ(state, 0);
  // No session has been started, so sending is refused because of the socket's state.
  EXPECT_EQ(object_->sendData("<presence/>"), CWinSock::errorResult(CWinSock::sckBadState));
}

}  // namespace

namespace {

TEST(WireThreadTest, AnObjectOfAnotherThreadWorksOnThatThreadsLoop) {
  ScriptedServer server;
  std::thread::id eventThread;
  std::thread::id workerThread;
  // Plain variables are enough: the worker writes them, and the test reads them only after join().
  bool loggedIn = false;
  // The test's own thread does not run its loop meanwhile.
  std::thread worker([&] {
    workerThread = std::this_thread::get_id();
    // An early return leaves loggedIn false, which fails the test after the join, so no failure
    // goes unseen.
    if (CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) != S_OK) return;
    {
      CComObject<CJabber>* object = nullptr;
      if (CComObject<CJabber>::CreateInstance(&object) != S_OK) return;
      // The inner block ends the client's lifetime before CoUninitialize runs on this thread.
      Client client;
      client.attach(object);
      // Every event overwrites the id, so what is compared in the end is the thread of the last
      // one.
      client.events->onEvent = [&](const jabbertest::Event&) {
        eventThread = std::this_thread::get_id();
      };
      object->put_domain("127.0.0.1");
      object->put_port(server.port());
      if (object->startSession(VARIANT_FALSE) == S_OK && server.waitFor(kClientHeader)) {
        server.send(kServerHeader);
        if (server.waitFor("</iq>")) {
          server.send("<iq type='result' id='login'/>");
          // pumpUntil runs the worker's own message loop, the only one running during the test, so
          // the log-in result can reach the sink only through it.
          loggedIn = pumpUntil(
              [&] { return client.events->count("authenticationResult") == 1; }, 5000);
        }
      }
      client.release();
    }
    CoUninitialize();
  });
  worker.join();
  EXPECT_TRUE(loggedIn);
  // Had no event come, eventThread would still be the default id, which equals that of no running
  // thread.
  EXPECT_EQ(eventThread, workerThread);
}

}  // namespace
