// A card on the stream page in real WebKit whose document has no thumbnail
// yet: the page asks the thumbnail service (qorTMonitor) for one, the
// service has the build tree's maker make it, and the card then shows it.
// The document is recorded in the indexing service's store as the indexing
// of a file records it; only the page's request, with background
// thumbnailing off, makes the thumbnail.
#include "session.h"
#include "viewtest.h"

#include "indexsvc/qorlumorasvc.h"
#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/html/browser.h"
#include "platform/win/folders.h"
#include "thumbservice/qortmonitor.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace {

namespace fs = std::filesystem;
using viewtest::pumpUntil;

std::string built(const std::string& relative) { return std::string(LUMORA_BUILD_DIR) + "/" + relative; }

// makeOrder(docs): a local response of one document per {id, url}; the
// page's own wrapper records every thumbnail activity it is handed.
const char kHelpers[] = R"JS(
var makeOrder = function (list) {
  var docs = "";
  list.forEach(function (d, i) {
    docs += "<document><meta-data><attributes><attribute><name>server</name><value>My Computer</value></attribute>" +
        "<attribute><name>id</name><value>" + d.id + "</value></attribute>" +
        "<attribute><name>title</name><value>Picture " + i + "</value></attribute>" +
        "<attribute><name>url</name><value>" + d.url + "</value></attribute>" +
        "<attribute><name>catalog-type</name><value>local</value></attribute>" +
        "<attribute><name>content-type</name><value>image/png</value></attribute>" +
        "<attribute><name>creation-time</name><value>2004-03-0" + (9 - i) + "T10:00:00</value></attribute>" +
        "</attributes></meta-data></document>";
  });
  return {
    status: 2,
    request: "<request><parameter name='sort-field' value='creation-time'/></request>",
    response: "<order-response><server name='My Computer' protocol='ci' status='complete'/>" +
        "<server merged='true'><stream-size>" + list.length + "</stream-size>" + docs + "</server></order-response>"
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
var activities = [];
var recordActivity = function () {
  var docs = stream().docs, handle = docs.jitThumbnailActivity;
  docs.jitThumbnailActivity = function (xml) { activities.push(xml); return handle.call(this, xml); };
  return true;
};
var reported = function (name) {
  return activities.some(function (xml) { return xml.indexOf(name) >= 0; });
};
true
)JS";

class JitThumbnailTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Before the first call starts the settings server: the store, and
    // thumbnails made only when a page asks.
    const std::string catalogs = std::string("<CIS><catalogs><catalog catalog-type='local' catalog-name='") +
                                 viewtest::kLocalCatalog + "'/></catalogs></CIS>";
    bustest::writeFile(bustest::SessionEnvironment::root() + "/state/Brevimark/Lumora/system.xml",
                       "<properties><user name='tester'/><stores>"
                       "<storage class='documents' type='jet' name='docs.qzstore' selected='true' "
                       "provider='Microsoft.Jet.OLEDB.4.0;'/></stores>"
                       "<thumbnail enabled='true'><jit enabled='true'/><background enabled='false'/></thumbnail>" +
                           catalogs + "</properties>");
    std::string err;
    for (const char* program : {"thumbservice/qorTMonitor", "launcher/qorLaunch"})
      ASSERT_TRUE(bustest::registerServer(built(program), &err)) << program << ": " << err;
    ASSERT_TRUE(bustest::registerLibrary(built("filters/libqorFilters.so"), false, &err)) << err;
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  }
  static void TearDownTestSuite() { CoUninitialize(); }
  void SetUp() override {
    ASSERT_EQ(hook_.CreateInstance(CLSID_CIFilterHook, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
    ASSERT_EQ(service_.CreateInstance(CLSID_ThumbnailMonitorAccessor, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
    ASSERT_EQ(service_->start(), S_OK);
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
  // The file written and recorded in the store; its id there.
  std::string record(const std::string& path) {
    BSTR id;
    EXPECT_EQ(hook_->hook(path, "local", 0, &id), S_OK) << path;
    return id;
  }
  std::string png(const std::string& name, int width, int height) {
    const std::string folder = bustest::SessionEnvironment::root() + "/pictures";
    fs::create_directories(folder);
    const std::string path = folder + "/" + name;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    gdk_pixbuf_fill(pixbuf, 0xC82838FF);
    EXPECT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
    return path;
  }

  ICIFilterHookPtr hook_;
  IThumbnailMonitorAccessorPtr service_;
  HWND host_ = nullptr;
  std::unique_ptr<html::WebBrowser> browser_;
};

}  // namespace

TEST_F(JitThumbnailTest, ACardWithoutAThumbnailShowsTheOneTheServiceMakesForIt) {
  // A file that only looks like a picture, then a real one: the page asks
  // for both; the maker fails on the first (no viewer shows it: it is no
  // picture, and its NUL byte makes it no text either) and the card keeps
  // its stock picture.
  const std::string broken = bustest::SessionEnvironment::root() + "/pictures/broken.png";
  fs::create_directories(fs::path(broken).parent_path());
  bustest::writeFile(broken, std::string("not a picture\0at all", 20));
  const std::string wide = png("wide.png", 300, 150);
  const std::string brokenId = record(broken), wideId = record(wide);
  ASSERT_FALSE(brokenId.empty());
  ASSERT_FALSE(wideId.empty());

  // What the cards show as the order arrives, before any activity can.
  ASSERT_EQ(js("newOrder(null, makeOrder([{id: '" + wideId + "', url: '" + wide + "'}, {id: '" + brokenId +
               "', url: '" + broken + "'}])), recordActivity(), first = [0, 1].map(function (i) {"
               "return picture(i).getAttribute('src'); }), true"),
            "true");
  ASSERT_EQ(js("!!stream().docs.thumbnailMonitor"), "true");
  const std::string stock = js("first[1]");
  EXPECT_EQ(js("first[0]"), stock);
  EXPECT_NE(stock, "");
  EXPECT_EQ(stock.find("/thumbnails/"), std::string::npos) << stock;

  ASSERT_TRUE(pumpUntil([&] { return js("shown(0) && stream().docs[0].tnAttributes.url.charAt(0) == '/'") == "true"; },
                        60))
      << js("picture(0).getAttribute('src')") << "\n" << js("activities.join('\\n')");
  const std::string made = js("stream().docs[0].tnAttributes.url");
  EXPECT_NE(made.find("/thumbnails/local/"), std::string::npos) << made;
  EXPECT_TRUE(fs::exists(made)) << made;
  EXPECT_EQ(js("picture(0).getAttribute('src')"), "file://" + made);
  // The maker's picture of a 2:1 picture, not a stock one.
  const std::string size = js("shown(0)");
  const int width = std::stoi(size), height = std::stoi(size.substr(size.find('x') + 1));
  EXPECT_NEAR(double(width) / height, 2.0, 0.1) << size;

  ASSERT_TRUE(pumpUntil([&] { return js("reported('broken.png')") == "true"; }, 60))
      << js("activities.join('\\n')");
  EXPECT_EQ(js("picture(1).getAttribute('src')"), stock);
  EXPECT_EQ(js("stream().docs[1].tnAttributes.url.indexOf('/thumbnails/')"), "-1");
}
