// Thumbnails of remote servers' documents on the stream page in real
// WebKit: a "soap" server's card loads its picture from the server's own
// address, and a card with no address asks the real retrieval cache
// (qorCache), which fetches it from the server through the broker's roster
// once for every card that shows it. The server is a test HTTP server on
// 127.0.0.1 named "Remote" in the user's settings.
#include "session.h"
#include "viewtest.h"

#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/html/browser.h"
#include "platform/win/folders.h"
#include "runtime/testing/httpserver.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

namespace {

using httptest::HttpAnswer;
using httptest::HttpRequest;
using viewtest::pumpUntil;

// A PNG picture of the given size.
std::string picture(int width, int height) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, 0x3366ccff);
  gchar* bytes = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &bytes, &size, "png", nullptr, nullptr);
  std::string out(bytes ? bytes : "", size);
  g_free(bytes);
  g_object_unref(pixbuf);
  return out;
}

// A thumbnail in the body of the server's answer: base64 pieces and the sum
// of their signed characters.
std::string inlineThumbnail(const std::string& bytes, const std::string& version) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  const std::string encoded = text;
  g_free(text);
  int32_t sum = 0;
  for (char c : encoded) sum = int32_t(uint32_t(sum) + uint32_t(int32_t(static_cast<signed char>(c))));
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV='http://schemas.xmlsoap.org/soap/envelope/'>"
         "<SOAP-ENV:Body><ns1:liftoffResponse xmlns:ns1='urn:Shuttle'><shuttle-response>"
         "<authorization return-code='0'/><command-set return-code='0' session-id='S1'>"
         "<command return-code='0'><tn-attributes ext='png' id='" + version + "'/><tn-data checksum='" +
         std::to_string(sum) + "'><q>" + encoded + "</q></tn-data></command></command-set>"
         "</shuttle-response></ns1:liftoffResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

struct Served {
  std::mutex mutex;
  std::vector<std::string> paths;     // every request's path, in order
  std::vector<std::string> shuttles;  // the bodies of the server commands
};

Served& served() {
  static Served* s = new Served;
  return *s;
}

HttpAnswer answer(const HttpRequest& request) {
  {
    std::lock_guard<std::mutex> hold(served().mutex);
    served().paths.push_back(request.path);
    if (request.path == "/shuttle") served().shuttles.push_back(request.body);
  }
  if (request.path == "/shuttle") return {200, "OK", "text/xml", inlineThumbnail(picture(23, 17), "v1")};
  if (request.path.rfind("/tidewells/gtn?", 0) == 0) return {200, "OK", "image/png", picture(31, 19)};
  return {404, "Not Found", "text/plain", "missing"};
}

httptest::HttpServer& http() {
  static httptest::HttpServer* server = new httptest::HttpServer(answer);
  return *server;
}

size_t countOf(const std::vector<std::string> Served::*list, const std::string& prefix) {
  std::lock_guard<std::mutex> hold(served().mutex);
  size_t n = 0;
  for (const std::string& s : served().*list) n += s.find(prefix) != std::string::npos;
  return n;
}

// makeOrder(protocol, tnIds): a response of the server "Remote" of that
// protocol holding one document per thumbnail id given.
const char kHelpers[] = R"JS(
var makeOrder = function (protocol, url, tnIds) {
  var docs = "";
  tnIds.forEach(function (tn, i) {
    docs += "<document><meta-data><attributes><attribute><name>server</name><value>Remote</value></attribute>" +
        "<attribute><name>id</name><value>" + (70 + i) + "</value></attribute>" +
        "<attribute><name>title</name><value>Remote " + i + "</value></attribute>" +
        "<attribute><name>content-type</name><value>text/plain</value></attribute>" +
        "<attribute><name>creation-time</name><value>2004-03-0" + (9 - i) + "T10:00:00</value></attribute>" +
        "</attributes><tn-attributes id='" + tn + "' time='v1'/></meta-data></document>";
  });
  return {
    status: 2,
    request: "<request><parameter name='sort-field' value='creation-time'/></request>",
    response: "<order-response><server name='Remote' protocol='" + protocol + "' url='" + url +
        "' status='complete'/><server merged='true'><stream-size>" + tnIds.length + "</stream-size>" +
        docs + "</server></order-response>"
  };
};
var stream = function () { return document.getElementById("stream"); };
var picture = function (index) {
  return document.getElementById("card" + index).querySelector(".cardThumbnail");
};
var shown = function (index) {
  var img = picture(index);
  return img.complete && img.naturalWidth > 0 ? img.naturalWidth + "x" + img.naturalHeight : "";
};
true
)JS";

class RemoteThumbnailTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Before the first call starts the settings server and the broker.
    const std::string root = bustest::SessionEnvironment::root();
    bustest::writeFile(
        root + "/data/Brevimark/Lumora/user.xml",
        "<properties><servers><server protocol='soap'><name>Remote</name><user>joe</user><password>pw</password>"
        "<docstore>reference</docstore><soap><protocol>http</protocol><method>post</method>"
        "<ip>127.0.0.1</ip><port>" + std::to_string(http().port()) + "</port><path>/shuttle</path></soap>"
        "</server></servers></properties>");
    std::string err;
    ASSERT_TRUE(bustest::registerServer(std::string(LUMORA_BUILD_DIR) + "/cache/qorCache", &err)) << err;
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  }
  static void TearDownTestSuite() { CoUninitialize(); }
  void SetUp() override {
    host_ = viewtest::hostWindow(1000, 700);
    ASSERT_NE(host_, nullptr);
    browser_ = viewtest::openStreamPage(host_);
    ASSERT_NE(browser_, nullptr);
    ASSERT_TRUE(viewtest::execute(browser_.get(), "", kHelpers));
  }
  void TearDown() override {
    browser_.reset();
    if (IsWindow(host_)) DestroyWindow(host_);
  }
  std::string js(const std::string& script) { return viewtest::evaluate(browser_.get(), "", script); }

  HWND host_ = nullptr;
  std::unique_ptr<html::WebBrowser> browser_;
};

}  // namespace

TEST_F(RemoteThumbnailTest, ASoapServersCardLoadsItsPictureFromTheServersAddress) {
  const std::string base = http().url("/");
  ASSERT_EQ(js("newOrder(null, makeOrder('soap', '" + base + "', ['t0'])), true"), "true");
  EXPECT_EQ(js("picture(0).getAttribute('src')"), base + "tidewells/gtn?did=70&time=v1");
  ASSERT_TRUE(pumpUntil([&] { return js("shown(0)") != ""; }, 30)) << js("picture(0).src");
  EXPECT_EQ(js("shown(0)"), "31x19");
  EXPECT_EQ(countOf(&Served::paths, "/tidewells/gtn?did=70&time=v1"), 1u);
  EXPECT_EQ(countOf(&Served::paths, "/shuttle"), 0u);
}

TEST_F(RemoteThumbnailTest, CardsWithoutAnAddressShareOneFetchOfTheRetrievalCache) {
  // Two documents with the same thumbnail, a third with its own.
  ASSERT_EQ(js("newOrder(null, makeOrder('jabber', '', ['same', 'same', 'other'])), true"), "true");
  ASSERT_TRUE(pumpUntil([&] { return js("shown(0) && shown(1) && shown(2) ? 'yes' : ''") == "yes"; }, 30))
      << js("[0, 1, 2].map(function (i) { return picture(i).getAttribute('src'); }).join(' ')");
  EXPECT_EQ(js("shown(0) + ' ' + shown(1) + ' ' + shown(2)"), "23x17 23x17 23x17");
  const std::string first = js("picture(0).getAttribute('src')");
  EXPECT_EQ(first.rfind("file:///", 0), 0u) << first;
  EXPECT_EQ(js("picture(1).getAttribute('src')"), first);
  EXPECT_NE(js("picture(2).getAttribute('src')"), first);
  // One retriever of the cache per thumbnail, and one server command.
  EXPECT_EQ(js("retrievalManager.nextId"), "2");
  EXPECT_EQ(countOf(&Served::shuttles, "GetThumbnail"), 2u);
  EXPECT_EQ(countOf(&Served::shuttles, "'same'") + countOf(&Served::shuttles, "\"same\""), 1u);
  EXPECT_EQ(countOf(&Served::shuttles, "'other'") + countOf(&Served::shuttles, "\"other\""), 1u);
  // Asked again for the same picture, the page answers from its retriever.
  const std::string again = js(
      "(function () { var got = null; retrievalManager.getThumbnail('Remote', 'same', 'v1', false,"
      "{setThumbnail: function (p) { got = p; }}); return got; })()");
  EXPECT_FALSE(again.empty());
  EXPECT_EQ(again, js("stream().docs[0].tnAttributes.url"));
  EXPECT_EQ(countOf(&Served::shuttles, "GetThumbnail"), 2u);
}
