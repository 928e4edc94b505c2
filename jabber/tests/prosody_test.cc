// The Jabber client against a real server: a private prosody on 127.0.0.1
// with two accounts. Log-in, roster, presence and subscription, a message
// answered by a peer, a wrong password, and a peer that never answers.
#include "jabber/tests/prosody_server.h"
#include "jabber_test_support.h"
#include "platform/xml/msxml.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using jabbertest::Client;
using jabbertest::Event;
using jabbertest::pumpUntil;

std::unique_ptr<prosodytest::PrivateProsody>& server() {
  static std::unique_ptr<prosodytest::PrivateProsody> instance;
  return instance;
}

MSXML2::IXMLDOMDocument2Ptr parse(const std::string& xml) {
  MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument(false);
  doc->setProperty("SelectionLanguage", "XPath");
  EXPECT_EQ(doc->loadXML(xml), VARIANT_TRUE) << xml;
  return doc;
}

std::string attribute(const MSXML2::IXMLDOMDocument2Ptr& doc, const char* name) {
  _variant_t value = MSXML2::IXMLDOMElementPtr(doc->get_documentElement())->getAttribute(name);
  return value.vt == VT_BSTR ? value.bstrVal : std::string();
}

class ProsodyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(prosodytest::PrivateProsody::installed())
        << "prosody is not installed (scripts/setup.sh installs it)";
    ASSERT_TRUE(jabbertest::registerLibrary());
    server() = std::make_unique<prosodytest::PrivateProsody>(jabbertest::root() + "/prosody");
    std::string error;
    ASSERT_TRUE(server()->addAccount("alice", "alice-secret", &error)) << error;
    ASSERT_TRUE(server()->addAccount("bob", "bob&secret", &error)) << error;
    ASSERT_TRUE(server()->start(&error)) << error;
  }
  static void TearDownTestSuite() { server().reset(); }

  void SetUp() override {
    ASSERT_TRUE(server() && server()->running());
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  }
  void TearDown() override {
    for (Client* c : {&alice_, &bob_}) {
      if (c->jabber) c->jabber->endSession();
      c->release();
    }
    CoUninitialize();
  }

  // A Jabber object of the library, created as the broker creates it.
  void create(Client& client, const char* node, const char* password, const char* resource) {
    _com_ptr_t<IJabber> jabber;
    ASSERT_EQ(jabber.CreateInstance("Qorp2p.Jabber"), S_OK);
    client.attach(jabber);
    jabber->put_domain(server()->domain());
    jabber->put_port(server()->port());
    jabber->put_node(node);
    jabber->put_password(password);
    jabber->put_resource(resource);
  }

  // Starts the session and waits for the log-in result; its code.
  std::string logIn(Client& client) {
    EXPECT_EQ(client.jabber->startSession(VARIANT_FALSE), S_OK);
    EXPECT_TRUE(pumpUntil([&] { return client.events->count("authenticationResult") == 1; }, 10000))
        << server()->log();
    const auto results = client.events->named("authenticationResult");
    return results.empty() ? "none" : results[0].args[0];
  }

  // The reply to the element with this id, or nothing within `ms`.
  const Event* replyTo(Client& client, const std::string& id, int ms) {
    const Event* found = nullptr;
    pumpUntil(
        [&] {
          for (const Event& e : client.events->events)
            if (e.name == "elementReceived" && e.args[0] == id) found = &e;
          return found != nullptr;
        },
        ms);
    return found;
  }

  Client alice_;
  Client bob_;
};

TEST_F(ProsodyTest, LogsInSeesItsRosterAndHasAMessageAnswered) {
  create(alice_, "alice", "alice-secret", "home");
  create(bob_, "bob", "bob&secret", "server");
  // Bob's peer approves subscriptions and answers every chat message.
  bob_.events->onEvent = [&](const Event& e) {
    if (e.name != "elementReceived") return;
    auto stanza = parse(e.args[1]);
    const std::string from = attribute(stanza, "from");
    const std::string name = stanza->get_documentElement()->get_nodeName();
    if (name == "presence" && attribute(stanza, "type") == "subscribe") {
      bob_.jabber->sendData("<presence to='alice@localhost' type='subscribed'/>");
    } else if (name == "message") {
      MSXML2::IXMLDOMNodePtr body = stanza->selectSingleNode("//*[local-name()='body']");
      bob_.jabber->sendData("<message to='" + from + "' id='" + attribute(stanza, "id") +
                            "' type='chat'><body>pong: " + (body ? body->get_text() : "") +
                            "</body></message>");
    }
  };
  ASSERT_EQ(logIn(alice_), "0");
  ASSERT_EQ(logIn(bob_), "0");
  std::string jid;
  alice_.jabber->get_jid(&jid);
  EXPECT_EQ(jid, "alice@localhost/home");
  VARIANT_BOOL connected = VARIANT_FALSE;
  alice_.jabber->get_connected(&connected);
  EXPECT_EQ(connected, VARIANT_TRUE);

  // The roster starts empty; asking for it also lets pushes and
  // subscription answers reach this resource.
  std::string rosterId;
  ASSERT_EQ(alice_.jabber->sendElement(
                "<iq type='get' id=''><query xmlns='jabber:iq:roster'/></iq>", vtMissing, &rosterId),
            S_OK);
  const Event* roster = replyTo(alice_, rosterId, 10000);
  ASSERT_NE(roster, nullptr);
  EXPECT_FALSE(parse(roster->args[1])->selectSingleNode("//*[local-name()='item']"));
  EXPECT_NE(roster->args[2].find("jabber:iq:roster"), std::string::npos);

  // Presence, then a subscription that bob's peer approves.
  std::string none;
  ASSERT_EQ(bob_.jabber->sendElement("<presence/>", vtMissing, &none), S_OK);
  ASSERT_EQ(alice_.jabber->sendElement("<presence/>", vtMissing, &none), S_OK);
  ASSERT_EQ(alice_.jabber->sendElement("<presence to='bob@localhost' type='subscribe'/>",
                                       vtMissing, &none),
            S_OK);
  ASSERT_TRUE(pumpUntil(
      [&] {
        for (const Event& e : alice_.events->named("elementReceived"))
          if (e.args[1].find("type=\"subscribed\"") != std::string::npos) return true;
        return false;
      },
      10000))
      << "alice got: " << alice_.events->received() << "\nbob got: " << bob_.events->received();

  // The roster now holds bob.
  ASSERT_EQ(alice_.jabber->sendElement(
                "<iq type='get' id=''><query xmlns='jabber:iq:roster'/></iq>", vtMissing, &rosterId),
            S_OK);
  roster = replyTo(alice_, rosterId, 10000);
  ASSERT_NE(roster, nullptr);
  auto rosterDoc = parse(roster->args[1]);
  EXPECT_EQ(attribute(rosterDoc, "type"), "result");
  MSXML2::IXMLDOMElementPtr item =
      rosterDoc->selectSingleNode("//*[local-name()='item' and @jid='bob@localhost']");
  ASSERT_TRUE(item) << roster->args[1];
  EXPECT_EQ(std::string(item->getAttribute("subscription")), "to");

  // A message to bob's peer comes back answered under the same id.
  std::string messageId;
  ASSERT_EQ(alice_.jabber->sendElement(
                "<message to='bob@localhost/server' id='' type='chat'><body>ping</body></message>",
                vtMissing, &messageId),
            S_OK);
  const Event* answer = replyTo(alice_, messageId, 10000);
  ASSERT_NE(answer, nullptr) << server()->log();
  auto answerDoc = parse(answer->args[1]);
  EXPECT_EQ(attribute(answerDoc, "from"), "bob@localhost/server");
  EXPECT_EQ(answerDoc->selectSingleNode("//*[local-name()='body']")->get_text(), "pong: ping");
  EXPECT_NE(answer->args[2].find("<body>ping</body>"), std::string::npos) << answer->args[2];

  // A message to an account that is not there comes back as an error.
  std::string lostId;
  ASSERT_EQ(alice_.jabber->sendElement(
                "<message to='nobody@localhost/server' id='' type='chat'><body>?</body></message>",
                vtMissing, &lostId),
            S_OK);
  const Event* bounced = replyTo(alice_, lostId, 10000);
  ASSERT_NE(bounced, nullptr);
  EXPECT_EQ(attribute(parse(bounced->args[1]), "type"), "error");
  // The password never reached a sink.
  EXPECT_EQ(alice_.events->sent().find("alice-secret"), std::string::npos);
  EXPECT_EQ(bob_.events->sent().find("secret"), std::string::npos);
}

TEST_F(ProsodyTest, AWrongPasswordGivesTheAuthenticationError) {
  create(alice_, "alice", "not-her-password", "home");
  EXPECT_EQ(logIn(alice_), "401");
  EXPECT_EQ(alice_.events->named("authenticationResult")[0].args[1], "not-authorized");
  // The object keeps the connection; what to do is the caller's choice.
  VARIANT_BOOL connected = VARIANT_FALSE;
  alice_.jabber->get_connected(&connected);
  EXPECT_EQ(connected, VARIANT_TRUE);
}

TEST_F(ProsodyTest, APeerThatNeverAnswersTimesOutCleanly) {
  create(alice_, "alice", "alice-secret", "home");
  create(bob_, "bob", "bob&secret", "server");
  ASSERT_EQ(logIn(alice_), "0");
  ASSERT_EQ(logIn(bob_), "0");
  std::string id;
  ASSERT_EQ(alice_.jabber->sendElement(
                "<message to='bob@localhost/server' id='' type='chat'><body>hello?</body></message>",
                vtMissing, &id),
            S_OK);
  // Bob's end receives it, and says nothing.
  ASSERT_TRUE(pumpUntil([&] { return bob_.events->received().find(id) != std::string::npos; },
                        10000));
  // The caller gives up after its own time; nothing answered, nothing broke.
  EXPECT_EQ(replyTo(alice_, id, 1500), nullptr);
  VARIANT_BOOL connected = VARIANT_FALSE;
  alice_.jabber->get_connected(&connected);
  EXPECT_EQ(connected, VARIANT_TRUE);
  EXPECT_EQ(alice_.events->count("error"), 0u);
  ASSERT_EQ(alice_.jabber->endSession(), S_OK);
  int16_t state = -1;
  alice_.jabber->get_socketState(&state);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(alice_.events->count("sessionEnd"), 0u);
  // A new session of the same object works, and the old request is gone:
  // a late answer under its id pairs with nothing.
  alice_.events->events.clear();
  ASSERT_EQ(logIn(alice_), "0");
  ASSERT_EQ(bob_.jabber->sendData("<message to='alice@localhost/home' id='" + id +
                                  "' type='chat'><body>late</body></message>"),
            S_OK);
  const Event* late = replyTo(alice_, id, 10000);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->args[2], "");
}

}  // namespace
