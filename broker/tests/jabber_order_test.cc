// Orders on Jabber peers through the broker program and a private prosody
// on 127.0.0.1. The broker logs in with its own account from the user's
// settings (password stored protected) on first use; the peers are Jabber
// clients of this test. A peer's answer completes the order; a forged
// answer from another account with the same id is not taken; a peer that
// never answers ends in a time-out and the order still completes. The
// Jabber session of the broker sends a roster query and waits for its
// answer, and fires the client's events to its own sinks.
#include "broker/qorLumora/jabberchef.h"
#include "broker_support.h"
#include "jabber/qorp2p.h"
#include "jabber/tests/prosody_server.h"
#include "platform/com/testing/bustest.h"
#include "platform/xml/msxml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

namespace {

using brokertest::Session;

std::unique_ptr<prosodytest::PrivateProsody>& prosody() {
  static std::unique_ptr<prosodytest::PrivateProsody> server;
  return server;
}

std::string jabberServer(const std::string& name, const std::string& node) {
  return "<server protocol='jabber' storage='jabber'><name>" + name +
         "</name><user>joe</user><password>pw</password><jabber><node>" + node +
         "</node><domain>localhost</domain></jabber></server>";
}

// A peer: a Jabber client of this thread that records what reaches it and
// may answer shuttle messages.
class Peer : public CComObjectRootEx<CComSingleThreadModel>, public IDispatchImpl<_IJabberEvents> {
 public:
  BEGIN_COM_MAP(Peer)
  COM_INTERFACE_ENTRY(_IJabberEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT sessionStart() override { return S_OK; }
  HRESULT sessionEnd() override { return S_OK; }
  HRESULT authenticationResult(LONG error, BSTR) override {
    loggedIn = error == 0;
    answeredLogin = true;
    return S_OK;
  }
  HRESULT dataSent(BSTR) override { return S_OK; }
  HRESULT dataReceived(BSTR) override { return S_OK; }
  HRESULT elementReceived(BSTR id, BSTR xml, BSTR) override {
    if (xml.find("shuttle-request") == std::string::npos) return S_OK;
    MSXML2::IXMLDOMDocument2Ptr d = MSXML2::createDOMDocument(false);
    if (d->loadXML(xml) != VARIANT_TRUE) return S_OK;
    MSXML2::IXMLDOMElementPtr root = d->get_documentElement();
    from = _variant_t(root->getAttribute("from")).bstrVal;
    messageId = _variant_t(root->getAttribute("id")).bstrVal;
    ++messages;
    if (onMessage) onMessage();
    return S_OK;
  }
  HRESULT error(int16_t, BSTR, LONG, BSTR) override { return S_OK; }

  // Sends an answer to the last message with its id.
  void answer(const std::string& marker) {
    BSTR id;
    jabber->sendElement("<message to='" + from + "' id='" + messageId +
                            "'><x xmlns='jabber:x:brevimark:shuttle'><shuttle-response><command "
                            "name='Search'><results><stream-size>1</stream-size><documents>"
                            "<document><meta-data><attributes><attribute><name>title</name>"
                            "<value>" + marker + "</value></attribute></attributes></meta-data>"
                            "</document></documents></results></command></shuttle-response></x>"
                            "</message>",
                        vtMissing, &id);
  }

  CComPtr<IJabber> jabber;
  DWORD cookie = 0;
  bool loggedIn = false, answeredLogin = false;
  int messages = 0;
  std::string from, messageId;
  std::function<void()> onMessage;
};

// Records the ids of the elements a Jabber session fires.
class SessionEvents : public CComObjectRootEx<CComSingleThreadModel>,
                      public IDispatchImpl<_IJabberEvents> {
 public:
  BEGIN_COM_MAP(SessionEvents)
  COM_INTERFACE_ENTRY(_IJabberEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT sessionStart() override { return S_OK; }
  HRESULT sessionEnd() override { return S_OK; }
  HRESULT authenticationResult(LONG, BSTR) override { return S_OK; }
  HRESULT dataSent(BSTR) override { return S_OK; }
  HRESULT dataReceived(BSTR) override { return S_OK; }
  HRESULT elementReceived(BSTR id, BSTR xml, BSTR) override {
    ids.push_back(id);
    return S_OK;
  }
  HRESULT error(int16_t, BSTR, LONG, BSTR) override { return S_OK; }
  std::vector<std::string> ids;
};

CComObject<Peer>* connectPeer(const std::string& node) {
  CComObject<Peer>* peer = nullptr;
  CComObject<Peer>::CreateInstance(&peer);
  peer->AddRef();
  EXPECT_EQ(CoCreateInstance(CLSID_Jabber, nullptr, CLSCTX_INPROC_SERVER, IID_IJabber,
                             reinterpret_cast<void**>(&peer->jabber.p)),
            S_OK);
  if (!peer->jabber) return peer;
  CComPtr<IConnectionPointContainer> container;
  peer->jabber->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container.p));
  CComPtr<IConnectionPoint> point;
  container->FindConnectionPoint(DIID__IJabberEvents, &point.p);
  point->Advise(static_cast<_IJabberEvents*>(peer), &peer->cookie);
  peer->jabber->put_domain(prosody()->domain());
  peer->jabber->put_port(prosody()->port());
  peer->jabber->put_node(node);
  peer->jabber->put_password(node + "-pw");
  peer->jabber->put_resource("server");
  EXPECT_EQ(peer->jabber->startSession(VARIANT_FALSE), S_OK);
  EXPECT_TRUE(brokertest::waitFor([&] { return peer->answeredLogin; }, 10000));
  EXPECT_TRUE(peer->loggedIn) << node;
  // Present, so that messages reach it.
  peer->jabber->sendData("<presence/>");
  return peer;
}

class JabberOrderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Session& session = Session::get();
    ASSERT_TRUE(prosodytest::PrivateProsody::installed()) << "prosody is not installed";
    std::string error;
    ASSERT_TRUE(bustest::registerLibrary(std::string(LUMORA_BUILD_DIR) + "/jabber/libqorp2p.so",
                                         false, &error))
        << error;
    prosody() = std::make_unique<prosodytest::PrivateProsody>(session.root() + "/prosody");
    for (const char* node : {"broker", "alice", "bob", "mallory"})
      ASSERT_TRUE(prosody()->addAccount(node, std::string(node) + "-pw", &error)) << error;
    ASSERT_TRUE(prosody()->start(&error)) << error;

    std::string settings = brokertest::userSettings(
        jabberServer("Alice", "alice") + jabberServer("Bob", "bob"), "None");
    settings.replace(settings.rfind("</properties>"), 13,
                     "<p2p><jabber reply-timeout='2500'><domain>localhost</domain><port>" +
                         std::to_string(prosody()->port()) +
                         "</port><resource>LumoraUI</resource><node>broker</node><password>" +
                         qorlumora::protectPassword("broker-pw") +
                         "</password></jabber></p2p></properties>");
    session.writeUserSettings(settings);
    ASSERT_TRUE(session.startBus());
  }
  static void TearDownTestSuite() { prosody().reset(); }

  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(waitress.CreateInstance(CLSID_Waitress), S_OK);
    sink = brokertest::advise(waitress, &cookie);
  }
  void TearDown() override {
    if (sink) sink->Release();
    waitress = nullptr;
    for (CComObject<Peer>* p : peers) {
      if (p->jabber) p->jabber->endSession();
      p->jabber.Release();
      p->Release();
    }
    CoUninitialize();
  }

  CComObject<Peer>* peer(const std::string& node) {
    peers.push_back(connectPeer(node));
    return peers.back();
  }

  // Orders a search on `server`; the response once complete.
  MSXML2::IXMLDOMElementPtr order(const std::string& server, int timeoutMs) {
    IOrderPtr o;
    EXPECT_EQ(o.CreateInstance(CLSID_order), S_OK);
    EXPECT_EQ(o->put_request(brokertest::searchRequest({server}, "report")), S_OK);
    EXPECT_EQ(waitress->order(o, VARIANT_TRUE), S_OK);
    EXPECT_TRUE(brokertest::waitFor([&] { return !sink->statuses.empty(); }, timeoutMs));
    tagOrderStatus status = OS_NEW;
    o->get_status(&status);
    EXPECT_EQ(status, OS_COMPLETE);
    BSTR text;
    o->get_response(&text);
    MSXML2::IXMLDOMDocument2Ptr response = MSXML2::createDOMDocument();
    EXPECT_EQ(response->loadXML(text), VARIANT_TRUE);
    EXPECT_EQ(response->selectNodes("/response/server")->get_length(), 1) << text;
    return response->selectSingleNode("/response/server");
  }

  IWaitressPtr waitress;
  CComObject<brokertest::COrderSink>* sink = nullptr;
  DWORD cookie = 0;
  std::vector<CComObject<Peer>*> peers;
};

TEST_F(JabberOrderTest, ThePeersAnswerCompletesTheOrderAndAForgedOneIsNotTaken) {
  CComObject<Peer>* alice = peer("alice");
  CComObject<Peer>* mallory = peer("mallory");
  alice->onMessage = [&] {
    // Another account answers first with the same id: not the peer.
    mallory->from = alice->from;
    mallory->messageId = alice->messageId;
    mallory->answer("forged");
    brokertest::waitFor([] { return false; }, 300);
    alice->answer("genuine");
  };
  MSXML2::IXMLDOMElementPtr entry = order("Alice", 20000);
  ASSERT_TRUE(entry);
  EXPECT_EQ(alice->messages, 1);
  EXPECT_EQ(alice->from.substr(0, alice->from.find('/')), "broker@localhost");
  EXPECT_EQ(_variant_t(entry->getAttribute("status")).bstrVal, "Complete") << entry->get_xml();
  EXPECT_EQ(_variant_t(entry->getAttribute("protocol")).bstrVal, "jabber");
  MSXML2::IXMLDOMNodePtr title = entry->selectSingleNode(
      "*[local-name() = 'shuttle-response']//*[local-name() = 'value']");
  ASSERT_TRUE(title) << entry->get_xml();
  EXPECT_EQ(title->get_text(), "genuine");

  // The dumped message holds no password of the server list.
  int dumps = 0;
  for (const auto& f : std::filesystem::directory_iterator(Session::get().debugFolder())) {
    const std::string text = brokertest::readFile(f.path().string());
    if (text.find("<message") == std::string::npos) continue;
    ++dumps;
    EXPECT_EQ(text.find("cHc="), std::string::npos) << text;  // Base64 of "pw"
    EXPECT_NE(text.find("password=\"********\""), std::string::npos) << text;
  }
  EXPECT_GE(dumps, 1);
}

TEST_F(JabberOrderTest, APeerThatNeverAnswersTimesOut) {
  CComObject<Peer>* bob = peer("bob");
  const auto start = std::chrono::steady_clock::now();
  MSXML2::IXMLDOMElementPtr entry = order("Bob", 20000);
  ASSERT_TRUE(entry);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(bob->messages, 1);
  EXPECT_EQ(_variant_t(entry->getAttribute("status")).bstrVal, "Jabber Error") << entry->get_xml();
  EXPECT_TRUE(entry->selectSingleNode("Jabber-Response[status = 'error' and explanation = 'timeout']")) << entry->get_xml();
  EXPECT_EQ(sink->statuses, std::vector<tagOrderStatus>{OS_COMPLETE});
}

TEST_F(JabberOrderTest, TheSessionSendsAndWaitsForTheAnswerAndFiresTheEvents) {
  IJabberSessionPtr session;
  ASSERT_EQ(session.CreateInstance(CLSID_JabberSession), S_OK);
  CComObject<SessionEvents>* events = nullptr;
  ASSERT_EQ(CComObject<SessionEvents>::CreateInstance(&events), S_OK);
  CComPtr<IUnknown> holder(static_cast<_IJabberEvents*>(events));
  CComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(session->QueryInterface(IID_IConnectionPointContainer,
                                    reinterpret_cast<void**>(&container.p)),
            S_OK);
  CComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(DIID__IJabberEvents, &point.p), S_OK);
  DWORD eventsCookie = 0;
  ASSERT_EQ(point->Advise(holder, &eventsCookie), S_OK);

  BSTR answer;
  VARIANT_BOOL answered = VARIANT_FALSE;
  ASSERT_EQ(session->sendElementAndWait("<iq type='get' id=''><query xmlns='jabber:iq:roster'/></iq>",
                                        &answer, 10000, &answered),
            S_OK);
  EXPECT_EQ(answered, VARIANT_TRUE);
  EXPECT_NE(answer.find("jabber:iq:roster"), std::string::npos) << answer;
  MSXML2::IXMLDOMDocument2Ptr reply = MSXML2::createDOMDocument();
  ASSERT_EQ(reply->loadXML(answer), VARIANT_TRUE);
  const std::string id = _variant_t(reply->get_documentElement()->getAttribute("id")).bstrVal;
  EXPECT_FALSE(id.empty());
  // The same answer reached the session's sinks.
  EXPECT_TRUE(brokertest::waitFor(
      [&] { return std::find(events->ids.begin(), events->ids.end(), id) != events->ids.end(); },
      5000));

  VARIANT_BOOL connected = VARIANT_FALSE;
  EXPECT_EQ(session->get_connected(&connected), S_OK);
  EXPECT_EQ(connected, VARIANT_TRUE);
  BSTR jid;
  EXPECT_EQ(session->get_jid(&jid), S_OK);
  EXPECT_EQ(jid, "broker@localhost/LumoraUI");

  // No answer within the time: false and nothing.
  ASSERT_EQ(session->sendElementAndWait("<iq type='result' id='silent-1' to='localhost'/>",
                                        &answer, 300, &answered),
            S_OK);
  EXPECT_EQ(answered, VARIANT_FALSE);
  EXPECT_EQ(answer, "");
  point->Unadvise(eventsCookie);
}

TEST_F(JabberOrderTest, TheBrokersJabberClientDoesNotKeepItRunning) {
  {
    IJabberSessionPtr session;
    ASSERT_EQ(session.CreateInstance(CLSID_JabberSession), S_OK);
    VARIANT_BOOL connected = VARIANT_FALSE;
    ASSERT_EQ(session->get_connected(&connected), S_OK);
    EXPECT_EQ(connected, VARIANT_TRUE);
  }
  const pid_t broker = Session::get().ownerPid("com.brevimark.Lumora.qorLumora");
  ASSERT_GT(broker, 0);
  sink->Release();
  sink = nullptr;
  waitress = nullptr;
  EXPECT_TRUE(bustest::processEnds(broker, 20000));
}

}  // namespace
