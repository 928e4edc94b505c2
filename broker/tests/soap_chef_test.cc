// The SOAP chef in this process against a small HTTP server on 127.0.0.1:
// the request it posts, each kind of answer, abort, a second cook, the two
// attempts to prepare a request, and the debug dump without the password.
#include "broker/qorLumora/order.h"
#include "broker/qorLumora/shuttle.h"
#include "broker/qorLumora/soapchef.h"
#include "broker_support.h"
#include "runtime/testing/httpserver.h"
#include "platform/xml/msxml.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

namespace {

using httptest::HttpAnswer;
using httptest::HttpRequest;
using httptest::HttpServer;
namespace fs = std::filesystem;

constexpr const char kPassword[] = "pw-secret";

std::string soapServer(const std::string& name, int port, const std::string& path = "/rpc",
                       const std::string& protocol = "http") {
  return "<server protocol='soap'><name>" + name + "</name><user>joe</user><password>" +
         kPassword + "</password><docstore>reference</docstore><soap><protocol>" + protocol +
         "</protocol><method>post</method><ip>127.0.0.1</ip><port>" + std::to_string(port) +
         "</port><path>" + path + "</path></soap></server>";
}

std::string envelope(const std::string& body) {
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV='http://schemas.xmlsoap.org/soap/envelope/'>"
         "<SOAP-ENV:Body><ns1:liftoffResponse xmlns:ns1='urn:Shuttle'>" +
         body + "</ns1:liftoffResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

constexpr const char kShuttleResponse[] =
    "<shuttle-response><command name='Search'><results><stream-size>1</stream-size>"
    "<documents><document><meta-data><attributes><attribute><name>title</name>"
    "<value>Remote one</value></attribute></attributes></meta-data></document></documents>"
    "</results></command></shuttle-response>";

// Hears done.
class DoneSink : public CComObjectRootEx<CComMultiThreadModel>, public IChefEvents {
 public:
  BEGIN_COM_MAP(DoneSink)
  COM_INTERFACE_ENTRY(IChefEvents)
  END_COM_MAP()
  HRESULT done(IChef*) override {
    std::lock_guard<std::mutex> hold(mutex);
    ++count;
    changed.notify_all();
    return S_OK;
  }
  bool waitDone(int ms) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::milliseconds(ms), [&] { return count > 0; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
};

struct Cooked {
  CComPtr<IChef> chef;
  CComPtr<IOrder> order;
  CComObject<DoneSink>* sink = nullptr;
  CComPtr<IUnknown> sinkHolder;
  HRESULT hr = E_FAIL;

  // The order's entry for `name`.
  MSXML2::IXMLDOMElementPtr entry(const std::string& name = "Remote") const {
    MSXML2::IXMLDOMDocument2Ptr response = qorlumora::orderAdmin(order)->responseDocument();
    MSXML2::IXMLDOMNodeListPtr servers = response->selectNodes("/response/server");
    for (long i = 0; i < servers->get_length(); ++i) {
      MSXML2::IXMLDOMElementPtr e = servers->get_item(i);
      if (_variant_t(e->getAttribute("name")).bstrVal == name) return e;
    }
    return nullptr;
  }
  std::string status() const {
    MSXML2::IXMLDOMElementPtr e = entry();
    return e ? _variant_t(e->getAttribute("status")).bstrVal : std::string("none");
  }
  size_t entries() const {
    return size_t(qorlumora::orderAdmin(order)->responseDocument()->selectNodes("/response/server")->get_length());
  }
};

class SoapChefTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    brokertest::Session::get();
    qorlumora::registerSoapChef();
  }
  void SetUp() override { CSoapChef::setRetryDelay(std::chrono::milliseconds(300)); }

  Cooked cook(const std::string& serverXml, const std::string& request, bool async = true) {
    Cooked c;
    CComPtr<IKitchen> kitchen;
    EXPECT_EQ(qorlumora::makeKitchen(serverXml, &kitchen), S_OK);
    EXPECT_EQ(kitchen->createChef(&c.chef), S_OK);
    CComObject<COrder>* order = nullptr;
    EXPECT_EQ(CComObject<COrder>::CreateInstance(&order), S_OK);
    c.order = static_cast<IOrder*>(order);
    EXPECT_EQ(c.order->put_request(request), S_OK);
    EXPECT_EQ(c.order->put_response("<response></response>"), S_OK);
    EXPECT_EQ(CComObject<DoneSink>::CreateInstance(&c.sink), S_OK);
    c.sinkHolder = static_cast<IChefEvents*>(c.sink);
    LONG cookie = 0;
    EXPECT_EQ(c.chef->ChefAdvise(c.sinkHolder, &cookie), S_OK);
    c.hr = c.chef->Cook(c.order, async ? VARIANT_TRUE : VARIANT_FALSE);
    return c;
  }
};

TEST_F(SoapChefTest, PostsTheEnvelopeAndCompletesWithTheShuttleResponse) {
  HttpServer server([](const HttpRequest&) { return HttpAnswer{200, "OK", "text/xml", envelope(kShuttleResponse)}; });
  Cooked c = cook(soapServer("Remote", server.port(), "/soap/servlet/rpcrouter"),
                  brokertest::searchRequest({"Remote"}, "report"));
  ASSERT_EQ(c.hr, S_OK);
  ASSERT_TRUE(c.sink->waitDone(10000));
  EXPECT_EQ(c.status(), "Complete");
  EXPECT_EQ(c.entries(), 1u);
  MSXML2::IXMLDOMElementPtr e = c.entry();
  EXPECT_EQ(_variant_t(e->getAttribute("protocol")).bstrVal, "soap");
  EXPECT_EQ(_variant_t(e->getAttribute("url")).bstrVal,
            "http://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(e->selectSingleNode("shuttle-response/command/results/documents/document"));
  EXPECT_EQ(c.sink->count, 1);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const HttpRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/soap/servlet/rpcrouter");
  bool soapAction = false;
  for (const auto& [k, v] : r.headers) soapAction |= k == "SOAPAction" && v.empty();
  EXPECT_TRUE(soapAction);
  MSXML2::IXMLDOMDocument2Ptr sent = MSXML2::createDOMDocument(true);
  ASSERT_EQ(sent->loadXML(r.body), VARIANT_TRUE) << r.body;
  sent->setProperty("SelectionNamespaces",
                    "xmlns:S='http://schemas.xmlsoap.org/soap/envelope/' xmlns:n='urn:Shuttle'");
  MSXML2::IXMLDOMElementPtr liftoff = sent->selectSingleNode("/S:Envelope/S:Body/n:liftoff");
  ASSERT_TRUE(liftoff);
  EXPECT_EQ(_variant_t(liftoff->getAttribute("SOAP:encodingStyle")).bstrVal,
            "http://xml.apache.org/xml-soap/literalxml");
  MSXML2::IXMLDOMElementPtr set = liftoff->selectSingleNode("shuttle/shuttle-request/command-set");
  ASSERT_TRUE(set);
  EXPECT_EQ(_variant_t(set->getAttribute("user")).bstrVal, "joe");
  EXPECT_EQ(_variant_t(set->getAttribute("password")).bstrVal, qorlumora::base64(kPassword));
  EXPECT_EQ(_variant_t(set->getAttribute("servlet-cookie")).bstrVal, "true");
  MSXML2::IXMLDOMElementPtr command = set->selectSingleNode("command[@name='Search']");
  ASSERT_TRUE(command);
  EXPECT_EQ(_variant_t(command->getAttribute("protocol")).bstrVal, "default");
  EXPECT_TRUE(command->selectSingleNode("parameters/parameter[name='query' and value='report']"));
}

// A server that sends its headers, then a space of its answer every 100 ms
// until the client gives up.
HttpAnswer trickled() {
  HttpAnswer answer;
  answer.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 100000\r\n\r\n ";
  answer.beforeLastByte = [](int connection) {
    for (int i = 0; i < 200 && !HttpServer::hungUp(connection, std::chrono::milliseconds(100)); ++i)
      send(connection, " ", 1, MSG_NOSIGNAL);
  };
  return answer;
}

// Each answer a server can give, and what the chef makes of it.
TEST_F(SoapChefTest, AnswersBecomeTheirStatusAndContent) {
  // The trickled answer ends at the exchange's time limit, not at 60 s.
  CSoapChef::setTimeLimit(std::chrono::milliseconds(3000));
  struct Restore {
    ~Restore() { CSoapChef::setTimeLimit(std::chrono::milliseconds(MSXML2::IXMLHTTPRequest::kDefaultTotalTimeout)); }
  } restore;
  struct Case {
    const char* what;
    HttpAnswer answer;
    const char* status;
    const char* content;  // XPath from the entry that must select something
  } cases[] = {
      {"shuttle response anywhere", {200, "OK", "text/xml", "<a><b>" + std::string(kShuttleResponse) + "</b></a>"},
       "Complete", "shuttle-response"},
      {"SOAP fault",
       {500, "Internal Server Error", "text/xml",
        envelope("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>no</faultstring></SOAP-ENV:Fault>")},
       "SOAP Error", "*[local-name()='Fault']/faultstring"},
      {"malformed XML", {200, "OK", "text/plain", "this is <not xml"}, "XML Error",
       "XML-Response[error != '0x00000000' and starts-with(error, '0x') and string(explanation) and line = '1' and linepos and filepos]"},
      {"HTTP 500 without body", {500, "Internal Server Error", "text/plain", ""}, "HTTP Error",
       "HTTP-Response[status = '500' and explanation = 'Internal Server Error']"},
      {"XML without an answer", {200, "OK", "text/xml", "<other/>"}, "HTTP Error",
       "HTTP-Response[status = '200']"},
      {"nothing at all", {200, "OK", "", "", true}, "HTTP Error",
       "HTTP-Response[status > 12000]"},
      // An exchange that broke off is a transport failure, whatever part of
      // an answer came before it.
      {"answer cut off",
       {200, "OK", "", "", false, {}, false, {},
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 1000\r\n\r\n<shuttle-response><command"},
       "HTTP Error",
       "HTTP-Response[status = '12030' and explanation = 'The connection with the server was terminated abnormally']"},
      {"answer trickled past the time limit", trickled(), "HTTP Error",
       "HTTP-Response[status = '12002' and explanation = 'The operation timed out']"},
      {"answer over the SOAP answer limit", {200, "OK", "text/plain", std::string((8 << 20) + 1, 'x')},
       "HTTP Error", "HTTP-Response[status = '12152' and contains(explanation, 'limit of 8388608 bytes')]"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    HttpServer server([&](const HttpRequest&) { return k.answer; });
    Cooked c = cook(soapServer("Remote", server.port()), brokertest::searchRequest({"Remote"}, "x"));
    ASSERT_EQ(c.hr, S_OK);
    ASSERT_TRUE(c.sink->waitDone(10000));
    EXPECT_EQ(c.status(), k.status);
    EXPECT_TRUE(c.entry()->selectSingleNode(k.content)) << c.entry()->get_xml();
    EXPECT_EQ(c.sink->count, 1);
    EXPECT_EQ(c.entries(), 1u);
  }
}

TEST_F(SoapChefTest, AServerThatDoesNotListenGivesAnHttpError) {
  int port;
  { HttpServer gone([](const HttpRequest&) { return HttpAnswer{}; }); port = gone.port(); }
  Cooked c = cook(soapServer("Remote", port), brokertest::searchRequest({"Remote"}, "x"));
  ASSERT_EQ(c.hr, S_OK);
  ASSERT_TRUE(c.sink->waitDone(10000));
  EXPECT_EQ(c.status(), "HTTP Error");
  EXPECT_TRUE(c.entry()->selectSingleNode("HTTP-Response[status = '12029']")) << c.entry()->get_xml();
}

TEST_F(SoapChefTest, AbortBeforeTheAnswerCancelsAndTheLateAnswerChangesNothing) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  HttpServer server([&](const HttpRequest&) {
    std::unique_lock<std::mutex> hold(m);
    cv.wait(hold, [&] { return release; });
    return HttpAnswer{200, "OK", "text/xml", kShuttleResponse};
  });
  Cooked c = cook(soapServer("Remote", server.port()), brokertest::searchRequest({"Remote"}, "x"));
  ASSERT_EQ(c.hr, S_OK);
  EXPECT_EQ(c.status(), "In Progress");
  ASSERT_TRUE(brokertest::waitFor([&] { return server.requests().size() == 1; }, 5000));
  EXPECT_EQ(c.chef->abort(), S_OK);
  EXPECT_EQ(c.status(), "Canceled");
  EXPECT_TRUE(c.entry()->selectSingleNode("User-Response[. = 'Canceled']"));
  {
    std::lock_guard<std::mutex> hold(m);
    release = true;
  }
  cv.notify_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(c.status(), "Canceled");
  EXPECT_EQ(c.sink->count, 1);
  EXPECT_EQ(c.chef->abort(), S_OK);
  EXPECT_EQ(c.sink->count, 1);
}

TEST_F(SoapChefTest, AbortAfterCompletionAndASecondCookChangeNothing) {
  HttpServer server([](const HttpRequest&) { return HttpAnswer{200, "OK", "text/xml", kShuttleResponse}; });
  Cooked c = cook(soapServer("Remote", server.port()), brokertest::searchRequest({"Remote"}, "x"));
  ASSERT_TRUE(c.sink->waitDone(10000));
  EXPECT_EQ(c.chef->Cook(c.order, VARIANT_TRUE), E_FAIL);
  c.chef->abort();
  EXPECT_EQ(c.status(), "Complete");
  EXPECT_EQ(c.sink->count, 1);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(SoapChefTest, ASecondCookWhileCookingIsRefused) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  HttpServer server([&](const HttpRequest&) {
    std::unique_lock<std::mutex> hold(m);
    cv.wait(hold, [&] { return release; });
    return HttpAnswer{200, "OK", "text/xml", kShuttleResponse};
  });
  Cooked c = cook(soapServer("Remote", server.port()), brokertest::searchRequest({"Remote"}, "x"));
  ASSERT_TRUE(brokertest::waitFor([&] { return server.requests().size() == 1; }, 5000));
  EXPECT_EQ(c.chef->Cook(c.order, VARIANT_TRUE), E_FAIL);
  {
    std::lock_guard<std::mutex> hold(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(c.sink->waitDone(10000));
  EXPECT_EQ(c.status(), "Complete");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(SoapChefTest, ASynchronousCookReturnsFinishedWithoutInProgress) {
  HttpServer server([](const HttpRequest&) { return HttpAnswer{200, "OK", "text/xml", kShuttleResponse}; });
  Cooked c = cook(soapServer("Remote", server.port()), brokertest::searchRequest({"Remote"}, "x"), false);
  EXPECT_EQ(c.hr, S_OK);
  EXPECT_EQ(c.sink->count, 1);
  EXPECT_EQ(c.status(), "Complete");
}

TEST_F(SoapChefTest, ARequestThatCannotBeOpenedIsTriedTwiceThenACOMError) {
  const auto start = std::chrono::steady_clock::now();
  Cooked c = cook(soapServer("Remote", 1, "/rpc", "ftp"), brokertest::searchRequest({"Remote"}, "x"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(c.hr, E_INVALIDARG);
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  EXPECT_EQ(c.status(), "COM Error");
  EXPECT_TRUE(c.entry()->selectSingleNode("COM-Response[hresult = '0X80070057' and string(explanation)]"))
      << c.entry()->get_xml();
  EXPECT_EQ(c.sink->count, 0);
  // The chef is finished: an abort writes nothing more.
  c.chef->abort();
  EXPECT_EQ(c.status(), "COM Error");
  EXPECT_EQ(c.sink->count, 0);
}

TEST_F(SoapChefTest, ARequestWithoutTheServerFailsTheCook) {
  HttpServer server([](const HttpRequest&) { return HttpAnswer{}; });
  Cooked c = cook(soapServer("Remote", server.port()), brokertest::searchRequest({"Other"}, "x"));
  EXPECT_EQ(c.hr, E_POINTER);
  EXPECT_EQ(c.status(), "COM Error");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SoapChefTest, TheDumpedEnvelopeHoldsNoPassword) {
  const std::string debug = brokertest::Session::get().debugFolder();
  for (const auto& f : fs::directory_iterator(debug)) fs::remove(f.path());
  HttpServer server([](const HttpRequest&) { return HttpAnswer{200, "OK", "text/xml", kShuttleResponse}; });
  std::string request = brokertest::searchRequest({"Remote"}, "x");
  // A password given in the request is sent as it is, and never dumped.
  const std::string given = "given-secret";
  request.replace(request.find("<name>Remote</name>"), 19,
                  "<name user='ann' password='" + given + "'>Remote</name>");
  Cooked c = cook(soapServer("Remote", server.port()), request);
  ASSERT_TRUE(c.sink->waitDone(10000));
  EXPECT_NE(server.requests()[0].body.find(given), std::string::npos);
  int dumps = 0;
  for (const auto& f : fs::directory_iterator(debug)) {
    const std::string name = f.path().filename().string();
    if (name.rfind("chf", 0) != 0) continue;
    ++dumps;
    const std::string text = brokertest::readFile(f.path().string());
    EXPECT_EQ(text.find(given), std::string::npos) << text;
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_NE(text.find("command-set"), std::string::npos) << text;
  }
  EXPECT_EQ(dumps, 1);
}

}  // namespace
