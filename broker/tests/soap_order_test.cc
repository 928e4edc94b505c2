// Orders on SOAP servers through the broker program (started by the bus):
// a small HTTP server of this test answers shuttle requests at 127.0.0.1.
// A content-index server and a SOAP server merge their answers; servers
// that answer with a fault, malformed XML, HTTP 500 or nothing each get
// their status and contents, and the order still completes. Servers that
// flood together cannot take the broker past its budget for answers.
#include "broker_support.h"
#include "runtime/testing/hostileshuttle.h"
#include "runtime/testing/httpserver.h"
#include "msidxs_fixture.h"
#include "platform/xml/msxml.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>

namespace {

using httptest::HttpAnswer;
using httptest::HttpRequest;
using httptest::HttpServer;
using brokertest::Session;

std::string soapServer(const std::string& name, int port, const std::string& path) {
  return "<server protocol='soap'><name>" + name +
         "</name><user>joe</user><password>pw</password><docstore>reference</docstore>"
         "<soap><protocol>http</protocol><method>post</method><ip>127.0.0.1</ip><port>" +
         std::to_string(port) + "</port><path>" + path + "</path></soap></server>";
}

std::string remoteAnswer() {
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV='http://schemas.xmlsoap.org/soap/envelope/'>"
         "<SOAP-ENV:Body><ns1:liftoffResponse xmlns:ns1='urn:Shuttle'><shuttle-response>"
         "<command name='Search'><results><stream-size>5</stream-size><documents>"
         "<document><meta-data><attributes>"
         "<attribute><name>creation-time</name><value>2024-03-13T00:00:00.000000000</value></attribute>"
         "<attribute><name>url</name><value>http://remote/a</value></attribute>"
         "</attributes></meta-data></document>"
         "<document><meta-data><attributes>"
         "<attribute><name>creation-time</name><value>2024-03-20T00:00:00.000000000</value></attribute>"
         "<attribute><name>url</name><value>http://remote/b</value></attribute>"
         "</attributes></meta-data></document>"
         "</documents></results></command></shuttle-response>"
         "</ns1:liftoffResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Flooding servers: each answer is under the SOAP answer limit, ten of them
// are over the broker's budget for answers in hand, which holds eight.
constexpr int kFloods = 10;
constexpr size_t kFloodBytes = size_t(15) << 19;  // 7.5 MiB
std::atomic<int> floodsRefused{0};

// Holds the last byte until the broker has hung up on two floods (20 s at
// most): till then every answer it has not refused stays in its hands.
HttpAnswer flood() {
  HttpAnswer answer{200, "OK", "text/plain", std::string(kFloodBytes, 'x')};
  answer.beforeLastByte = [](int connection) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (floodsRefused < 2 && std::chrono::steady_clock::now() < end)
      if (HttpServer::hungUp(connection, std::chrono::milliseconds(50))) {
        ++floodsRefused;
        return;
      }
  };
  return answer;
}

HttpAnswer answerFor(const HttpRequest& r) {
  if (r.path == "/flood") return flood();
  if (r.path == "/shuttle") return {200, "OK", "text/xml", remoteAnswer()};
  if (r.path == "/hostile")
    return {200, "OK", "text/xml", httptest::hostileShuttleAnswer("/home/u/own.txt", "/home/u/mail/01/rx1.qzm")};
  if (r.path == "/fault")
    return {500, "Internal Server Error", "text/xml",
            "<SOAP-ENV:Envelope xmlns:SOAP-ENV='http://schemas.xmlsoap.org/soap/envelope/'>"
            "<SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>SOAP-ENV:Client</faultcode>"
            "<faultstring>refused</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>"};
  if (r.path == "/malformed") return {200, "OK", "text/html", "<html><p>broken</html>"};
  if (r.path == "/error") return {500, "Internal Server Error", "text/plain", ""};
  return {200, "OK", "", "", true};  // "/silent": the connection closes unanswered
}

std::unique_ptr<HttpServer>& http() {
  static std::unique_ptr<HttpServer> server;
  return server;
}

class SoapOrderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Session& session = Session::get();
    http() = std::make_unique<HttpServer>(answerFor);
    std::filesystem::create_directories(session.root() + "/catalogs");
    catalog = new msxtest::Catalog("SoapLocal", session.root() + "/catalogs/local");
    catalog->cacheSystemProperties();
    msxtest::Document d;
    d.path = "/docs/local.txt";
    d.write = msxtest::ticks(2024, 3, 15, 9, 30);
    d.attrib = 0x20;
    d.contents = "report here";
    d.values = {msxtest::text(msxtest::kLumoraSet, 3, "text/plain"),
                msxtest::text(msxtest::kLumoraSet, 4, "id-local"),
                msxtest::text(msxtest::kLumoraSet, 11, "Local title"),
                msxtest::text(msxtest::kLumoraSet, 12, "Jo Doe;;jo@example.org")};
    catalog->add(d);
    const int port = http()->port();
    std::string floods;
    for (int i = 0; i < kFloods; ++i) floods += soapServer("Flood" + std::to_string(i), port, "/flood");
    session.writeUserSettings(brokertest::userSettings(
        brokertest::ciServer("My Computer") + soapServer("Remote", port, "/shuttle") +
            soapServer("Hostile", port, "/hostile") + soapServer("Fault", port, "/fault") + soapServer("Malformed", port, "/malformed") +
            soapServer("Broken", port, "/error") + soapServer("Silent", port, "/silent") + floods,
        "SoapLocal"));
    ASSERT_TRUE(session.startBus());
  }

  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(waitress.CreateInstance(CLSID_Waitress), S_OK);
    sink = brokertest::advise(waitress, &cookie);
    ASSERT_NE(cookie, 0u);
  }
  void TearDown() override {
    sink->Release();
    waitress = nullptr;
    CoUninitialize();
  }

  MSXML2::IXMLDOMDocument2Ptr run(const std::vector<std::string>& servers, size_t events) {
    IOrderPtr order;
    EXPECT_EQ(order.CreateInstance(CLSID_order), S_OK);
    EXPECT_EQ(order->put_request(brokertest::searchRequest(servers, "report")), S_OK);
    EXPECT_EQ(waitress->order(order, VARIANT_TRUE), S_OK);
    EXPECT_TRUE(brokertest::waitFor([&] { return sink->statuses.size() >= events; }, 30000));
    tagOrderStatus status = OS_NEW;
    order->get_status(&status);
    EXPECT_EQ(status, OS_COMPLETE);
    BSTR text;
    order->get_response(&text);
    MSXML2::IXMLDOMDocument2Ptr response = MSXML2::createDOMDocument();
    EXPECT_EQ(response->loadXML(text), VARIANT_TRUE) << text;
    return response;
  }

  static std::vector<std::string> values(const MSXML2::IXMLDOMNodePtr& root, const std::string& xpath) {
    std::vector<std::string> out;
    MSXML2::IXMLDOMNodeListPtr nodes = root->selectNodes(xpath);
    for (long i = 0; i < nodes->get_length(); ++i) out.push_back(nodes->get_item(i)->get_text());
    return out;
  }

  static inline msxtest::Catalog* catalog = nullptr;
  IWaitressPtr waitress;
  CComObject<brokertest::COrderSink>* sink = nullptr;
  DWORD cookie = 0;
};

TEST_F(SoapOrderTest, AContentIndexAndASoapServerMergeTheirAnswers) {
  MSXML2::IXMLDOMDocument2Ptr response = run({"My Computer", "Remote"}, 2);
  EXPECT_EQ(sink->statuses, (std::vector<tagOrderStatus>{OS_PENDING, OS_COMPLETE}));
  EXPECT_EQ(values(response, "/response/server[not(@merged)]/@status"),
            (std::vector<std::string>{"complete", "Complete"}));
  MSXML2::IXMLDOMNodePtr merged = response->selectSingleNode("/response/server[@merged]");
  ASSERT_TRUE(merged) << response->get_xml();
  EXPECT_EQ(values(merged, "stream-size"), std::vector<std::string>{"6"});
  EXPECT_EQ(values(merged, "document/meta-data/attributes/attribute[name='url']/value"),
            (std::vector<std::string>{"http://remote/b", "/docs/local.txt", "http://remote/a"}));
  EXPECT_EQ(values(merged, "document/meta-data/attributes/attribute[name='server']/value"),
            (std::vector<std::string>{"Remote", "My Computer", "Remote"}));
  // The request reached the server as a shuttle request in its envelope.
  bool seen = false;
  for (const HttpRequest& r : http()->requests())
    seen |= r.path == "/shuttle" && r.body.find("<shuttle-request>") != std::string::npos &&
            r.body.find("liftoff") != std::string::npos;
  EXPECT_TRUE(seen);
}

// Nothing inside a server's answer stands for an entry of the order: its
// documents stay its own, a merged element it holds is not the merge, and
// its sizes are summed as counts.
TEST_F(SoapOrderTest, AnAnswerNamingOtherServersOrAMergeStaysItsServers) {
  MSXML2::IXMLDOMDocument2Ptr response = run({"My Computer", "Hostile"}, 2);
  EXPECT_EQ(values(response, "/response/server[not(@merged)]/@name"),
            (std::vector<std::string>{"My Computer", "Hostile"}));
  EXPECT_EQ(values(response, "/response/server[not(@merged)]/@status"),
            (std::vector<std::string>{"complete", "Complete"}));
  ASSERT_EQ(response->selectNodes("/response/server[@merged]")->get_length(), 1) << response->get_xml();
  MSXML2::IXMLDOMNodePtr merged = response->selectSingleNode("/response/server[@merged]");
  EXPECT_EQ(values(merged, "stream-size"), std::vector<std::string>{"2147483647"});
  std::vector<std::string> owners;
  MSXML2::IXMLDOMNodeListPtr documents = merged->selectNodes("document");
  for (long i = 0; i < documents->get_length(); ++i) {
    MSXML2::IXMLDOMNodePtr d = documents->get_item(i);
    MSXML2::IXMLDOMNodePtr url = d->selectSingleNode("meta-data/attributes/attribute[name='url']/value");
    MSXML2::IXMLDOMNodePtr first = d->selectSingleNode("meta-data/attributes/attribute[1][name='server']/value");
    owners.push_back((url ? url->get_text() : "-") + "=" + (first ? first->get_text() : "-"));
  }
  EXPECT_EQ(owners, (std::vector<std::string>{"/docs/local.txt=My Computer", "/home/u/own.txt=Hostile",
                                               "/home/u/mail/01/rx1.qzm=Hostile", "-=-", "-=-"}));
}

TEST_F(SoapOrderTest, FailingServersGetTheirStatusAndTheOrderCompletes) {
  MSXML2::IXMLDOMDocument2Ptr response =
      run({"My Computer", "Fault", "Malformed", "Broken", "Silent"}, 5);
  EXPECT_EQ(sink->statuses, (std::vector<tagOrderStatus>{OS_PENDING, OS_PENDING, OS_PENDING,
                                                          OS_PENDING, OS_COMPLETE}));
  const struct {
    const char* server;
    const char* status;
    const char* content;
  } expected[] = {
      {"My Computer", "complete", "command[@name='Search']"},
      {"Fault", "SOAP Error", "*[local-name()='Fault']/faultstring[. = 'refused']"},
      {"Malformed", "XML Error", "XML-Response[starts-with(error, '0x') and error != '0x00000000']"},
      {"Broken", "HTTP Error", "HTTP-Response[status = '500' and explanation = 'Internal Server Error']"},
      {"Silent", "HTTP Error", "HTTP-Response[status > 12000 and string(explanation)]"},
  };
  for (const auto& k : expected) {
    SCOPED_TRACE(k.server);
    MSXML2::IXMLDOMElementPtr entry;
    MSXML2::IXMLDOMNodeListPtr servers = response->selectNodes("/response/server[not(@merged)]");
    for (long i = 0; i < servers->get_length(); ++i) {
      MSXML2::IXMLDOMElementPtr e = servers->get_item(i);
      if (_variant_t(e->getAttribute("name")).bstrVal == k.server) entry = e;
    }
    ASSERT_TRUE(entry) << response->get_xml();
    EXPECT_EQ(_variant_t(entry->getAttribute("status")).bstrVal, k.status);
    EXPECT_TRUE(entry->selectSingleNode(k.content)) << entry->get_xml();
  }
  // Only one server answered with a search: nothing to merge.
  EXPECT_FALSE(response->selectSingleNode("/response/server[@merged]"));
}

TEST_F(SoapOrderTest, FloodingServersTogetherStayWithinTheBrokersBudget) {
  std::vector<std::string> names;
  for (int i = 0; i < kFloods; ++i) names.push_back("Flood" + std::to_string(i));
  MSXML2::IXMLDOMDocument2Ptr response = run(names, kFloods);
  MSXML2::IXMLDOMNodeListPtr entries = response->selectNodes("/response/server[not(@merged)]");
  ASSERT_EQ(entries->get_length(), kFloods) << response->get_xml();
  int refused = 0;
  for (long i = 0; i < entries->get_length(); ++i) {
    MSXML2::IXMLDOMElementPtr entry = entries->get_item(i);
    if (entry->selectSingleNode(
            "self::*[@status = 'HTTP Error']/HTTP-Response[status = '12152' and "
            "contains(explanation, 'limit of 67108864 bytes')]")) {
      ++refused;
      continue;
    }
    // An answer taken whole: it is no XML.
    EXPECT_EQ(_variant_t(entry->getAttribute("status")).bstrVal, "XML Error") << entry->get_xml();
  }
  EXPECT_GE(refused, 2) << response->get_xml();
}

}  // namespace
