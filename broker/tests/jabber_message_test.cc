// The Jabber chef in this process without a Jabber account: the shuttle
// message it builds, and a cook that cannot send ends the chef with its
// status instead of leaving it "In Progress". Also the stored form of the
// Jabber password and bare JIDs.
#include "broker/qorLumora/jabberchef.h"
#include "broker/qorLumora/jabbersession.h"
#include "broker/qorLumora/order.h"
#include "broker_support.h"
#include "platform/xml/msxml.h"

#include <gtest/gtest.h>

namespace {

std::string jabberServer(const std::string& node, const std::string& domain) {
  return "<server protocol='jabber'><name>Peer</name><user>joe</user><password>pw</password>"
         "<jabber><node>" + node + "</node><domain>" + domain + "</domain></jabber></server>";
}

class JabberMessageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    brokertest::Session::get();
    qorlumora::registerJabberChef();
  }

  CComObject<CJabberChef>* makeChef(const std::string& serverXml, CComPtr<IChef>& holder) {
    CComPtr<IKitchen> kitchen;
    EXPECT_EQ(qorlumora::makeKitchen(serverXml, &kitchen), S_OK);
    EXPECT_EQ(kitchen->createChef(&holder), S_OK);
    return static_cast<CComObject<CJabberChef>*>(static_cast<IChef*>(holder));
  }
};

TEST_F(JabberMessageTest, TheMessageGoesToThePeersServerResourceWithOneShuttleRequest) {
  CComPtr<IChef> holder;
  CJabberChef* chef = makeChef(jabberServer("alice", "example"), holder);
  MSXML2::IXMLDOMDocument2Ptr shuttle = MSXML2::createDOMDocument(true);
  ASSERT_EQ(shuttle->loadXML("<shuttle-request><command-set/></shuttle-request>"), VARIANT_TRUE);
  MSXML2::IXMLDOMDocument2Ptr message = chef->buildMessage(shuttle);
  message->setProperty("SelectionNamespaces", "xmlns:s='jabber:x:brevimark:shuttle'");
  MSXML2::IXMLDOMElementPtr root = message->get_documentElement();
  EXPECT_EQ(root->get_nodeName(), "message");
  EXPECT_EQ(_variant_t(root->getAttribute("to")).bstrVal, "alice@example/server");
  EXPECT_EQ(_variant_t(root->getAttribute("id")).bstrVal, "");
  EXPECT_EQ(message->selectNodes("/message/s:x/shuttle-request")->get_length(), 1);
  EXPECT_TRUE(message->selectSingleNode("/message/body[not(node())]"));
  EXPECT_EQ(MSXML2::IXMLDOMNodePtr(root->get_lastChild())->get_nodeName(), "x");

  // A server without a Jabber address gets an empty address.
  CComPtr<IChef> other;
  CJabberChef* bare = makeChef("<server protocol='jabber'><name>Peer</name></server>", other);
  EXPECT_EQ(_variant_t(bare->buildMessage(shuttle)->get_documentElement()->getAttribute("to")).bstrVal,
            "");
}

TEST_F(JabberMessageTest, WithoutAJabberClientTheCookFailsAndTheChefIsFinished) {
  CComPtr<IChef> chef;
  makeChef(jabberServer("alice", "example"), chef);
  CComObject<COrder>* order = nullptr;
  ASSERT_EQ(CComObject<COrder>::CreateInstance(&order), S_OK);
  CComPtr<IOrder> held(static_cast<IOrder*>(order));
  ASSERT_EQ(held->put_request(brokertest::searchRequest({"Peer"}, "x")), S_OK);
  ASSERT_EQ(held->put_response("<response></response>"), S_OK);

  EXPECT_EQ(chef->Cook(held, VARIANT_TRUE), E_POINTER);
  MSXML2::IXMLDOMDocument2Ptr response = qorlumora::orderAdmin(held)->responseDocument();
  MSXML2::IXMLDOMElementPtr entry = response->selectSingleNode("/response/server[@name='Peer']");
  ASSERT_TRUE(entry) << response->get_xml();
  EXPECT_EQ(_variant_t(entry->getAttribute("status")).bstrVal, "Jabber Error");
  EXPECT_EQ(_variant_t(entry->getAttribute("protocol")).bstrVal, "jabber");
  EXPECT_TRUE(entry->selectSingleNode("Jabber-Response[status = 'error' and string(explanation)]"));
  EXPECT_EQ(response->selectNodes("/response/server")->get_length(), 1);
  // Finished: neither a second cook nor an abort writes anything.
  EXPECT_EQ(chef->Cook(held, VARIANT_TRUE), E_FAIL);
  chef->abort();
  EXPECT_EQ(_variant_t(MSXML2::IXMLDOMElementPtr(response->selectSingleNode("/response/server"))
                           ->getAttribute("status")).bstrVal,
            "Jabber Error");
}

TEST_F(JabberMessageTest, WithoutAJabberClientTheSessionFailsWithInvalidPointer) {
  CComObject<CJabberSession>* object = nullptr;
  ASSERT_EQ(CComObject<CJabberSession>::CreateInstance(&object), S_OK);
  CComPtr<IJabberSession> session(static_cast<IJabberSession*>(object));
  VARIANT_BOOL connected = VARIANT_TRUE;
  EXPECT_EQ(session->get_connected(&connected), E_POINTER);
  BSTR text;
  EXPECT_EQ(session->get_jid(&text), E_POINTER);
  EXPECT_EQ(session->sendElement("<iq id=''/>", vtMissing, &text), E_POINTER);
  VARIANT_BOOL answered = VARIANT_TRUE;
  // A failed send leaves no wait behind: the next call fails the same way.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(session->sendElementAndWait("<iq id=''/>", &text, 100, &answered), E_POINTER);
    EXPECT_EQ(answered, VARIANT_FALSE);
  }
}

TEST_F(JabberMessageTest, PasswordsAreStoredProtectedAndJidsCompareBare) {
  const std::string stored = qorlumora::protectPassword("s3cret&<");
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  EXPECT_EQ(qorlumora::unprotectPassword(stored), "s3cret&<");
  EXPECT_EQ(qorlumora::unprotectPassword("not a blob"), "");
  EXPECT_EQ(qorlumora::unprotectPassword(""), "");
  EXPECT_EQ(qorlumora::bareJid("Alice@Example/server"), "alice@example");
  EXPECT_EQ(qorlumora::bareJid("alice@example"), "alice@example");
  EXPECT_NE(qorlumora::bareJid("mallory@example/server"), qorlumora::bareJid("alice@example"));
}

}  // namespace
