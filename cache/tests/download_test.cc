// Download objects of the qorCache server fetching from the test's HTTP
// server: into a named file and into the download folder, synchronously
// and with events, redirects, types, abort, cookies and refused addresses.
#include "cache_support.h"
#include "tools/qortools.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using httptest::HttpAnswer;
using httptest::HttpRequest;

// Records what a download reports, for the test to read after waitFor has run the loop. An entry
// in `results` marks the end of a transfer, so tests wait for that list to grow.
class CDownloadEventsSink : public CComObjectRootEx<CComSingleThreadModel>,
                            public IDispatchImpl<_IDownloadEvents> {
 public:
  BEGIN_COM_MAP(CDownloadEventsSink)
  COM_INTERFACE_ENTRY(_IDownloadEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT startBinding() override {
    ++starts;
    return S_OK;
  }
  HRESULT stopBinding(LONG result, BSTR error) override {
    // Results and errors are added together, so the same index in both lists belongs to the same
    // transfer.
    results.push_back(result);
    errors.push_back(error);
    return S_OK;
  }
  HRESULT onProgress(LONG progress, LONG progressMax) override {
    this->progress.emplace_back(progress, progressMax);
    // The hook runs inside the event, after the values are stored, which lets a test call back
    // into the download in the middle of a transfer.
    if (onData) onData();
    return S_OK;
  }

  int starts = 0;
  std::vector<LONG> results;
  std::vector<std::string> errors;
  std::vector<std::pair<LONG, LONG>> progress;
  std::function<void()> onData;
};

// Chooses the answer by exact path, and anything unlisted gets a 404, which the tests use as a
// failing address. The redirects differ in their target: a page here, a local file, another host
// name, or this host with a cookie added.
HttpAnswer files(const HttpRequest& r) {
  if (r.path == "/file.txt") return {200, "OK", "text/plain", "plain content"};
  if (r.path == "/redirect")
    return {302, "Found", "text/plain", "", false, {{"Location", "/page.html"}}};
  if (r.path == "/page.html") return {200, "OK", "text/html", "<html>moved</html>"};
  if (r.path == "/to-local")
    return {302, "Found", "text/plain", "", false, {{"Location", "file:///etc/passwd"}}};
  if (r.path == "/cookie")
    return {200, "OK", "text/plain", "cookie set", false,
            {{"Set-Cookie", "fromserver=yes; Path=/"}}};
  // Sends the request's Cookie header back as the body, so the downloaded file shows which cookies
  // went out.
  if (r.path == "/echo-cookie") return {200, "OK", "text/plain", r.header("Cookie")};
  // The same server under another host name: another site for the jar.
  if (r.path == "/to-other-host") {
    const std::string host = r.header("Host");
    return {302, "Found", "text/plain", "moved elsewhere", false,
            {{"Location", "http://localhost" + host.substr(host.find(':')) + "/echo-cookie"}}};
  }
  if (r.path == "/to-same-host")
    return {302, "Found", "text/plain", "moved here", false,
            {{"Location", "/echo-cookie"}, {"Set-Cookie", "onhop=kept; Path=/"}}};
  if (r.path == "/stall") {
    HttpAnswer a;
    a.never = true;
    return a;
  }
  if (r.path == "/slow") {
    // At 20 ms a byte, 4000 bytes take about 80 seconds, far beyond the 20 seconds the abort test
    // waits, so finishing normally cannot be mistaken for an abort.
    HttpAnswer a{200, "OK", "application/octet-stream", std::string(4000, 's')};
    a.byteInterval = std::chrono::milliseconds(20);
    return a;
  }
  return {404, "Not Found", "text/plain", "missing"};
}

// Gives each test a fresh download with a sink already connected. The thread is a single-threaded
// apartment, so tests run its loop through waitFor before they look at the sink.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    cachetest::setFiles(files);
    ASSERT_EQ(download.CreateInstance(CLSID_Download, nullptr, CLSCTX_ALL), S_OK);
    CComObject<CDownloadEventsSink>::CreateInstance(&sink);
    // The new sink starts with a count of zero; this reference is the fixture's own and is given
    // back in TearDown.
    sink->AddRef();
    CComPtr<IConnectionPointContainer> container;
    download->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container.p));
    ASSERT_TRUE(container);
    CComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(DIID__IDownloadEvents, &point.p), S_OK);
    ASSERT_EQ(point->Advise(static_cast<_IDownloadEvents*>(sink), &cookie), S_OK);
    target = ::testing::TempDir() + "download-target.bin";
    // All the tests share this file name, so content left by an earlier one must not be there to
    // satisfy a check.
    std::filesystem::remove(target);
  }
  void TearDown() override {
    // The download has to be released while COM is still initialised, so this comes before
    // CoUninitialize.
    download = nullptr;
    sink->Release();
    // Without a handler the server goes back to answering 404 for these paths.
    cachetest::setFiles(nullptr);
    CoUninitialize();
  }
  // Takes any of the string getters as a member pointer and calls it on the raw interface, so that
  // each use also checks the result code.
  std::string get(HRESULT (IDownload::*getter)(BSTR*)) {
    BSTR value;
    EXPECT_EQ((download.GetInterfacePtr()->*getter)(&value), S_OK);
    return value;
  }

  IDownloadPtr download;
  CComObject<CDownloadEventsSink>* sink = nullptr;
  DWORD cookie = 0;
  std::string target;
};

// Setting the address is what starts the transfer, so the path must be set first. In the default
// synchronous mode put_url returns when the file is complete, and it can be read at once.
TEST_F(DownloadTest, ASynchronousTransferIntoANamedFile) {
  ASSERT_EQ(download->put_path(target), S_OK);
  ASSERT_EQ(download->put_url(cachetest::http().url("/file.txt")), S_OK);
  EXPECT_EQ(cachetest::readFile(target), "plain content");
  EXPECT_EQ(get(&IDownload::get_path), target);
  EXPECT_EQ(get(&IDownload::get_mimeType), "text/plain");
  // Starts with the opposite of the expected value, so a getter that wrote nothing would be
  // noticed.
  VARIANT_BOOL redirected = VARIANT_TRUE;
  download->get_redirected(&redirected);
  EXPECT_EQ(redirected, VARIANT_FALSE);
  // The file is done by now, but the events may still be waiting for the loop to run.
  ASSERT_TRUE(cachetest::waitFor([&] { return !sink->results.empty(); }));
  EXPECT_EQ(sink->starts, 1);
  EXPECT_EQ(sink->results, std::vector<LONG>{S_OK});
  ASSERT_FALSE(sink->progress.empty());
  // "plain content" is 13 bytes long, so the last report must show all 13 of 13.
  EXPECT_EQ(sink->progress.back(), std::make_pair(LONG(13), LONG(13)));
}

// No path is set here, so the download has to pick a file itself and tell its name through
// get_path.
TEST_F(DownloadTest, ATransferIntoTheCacheNamesItsFile) {
  ASSERT_EQ(download->put_url(cachetest::http().url("/file.txt")), S_OK);
  const std::string path = get(&IDownload::get_path);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(std::filesystem::path(path).parent_path().filename(), "Downloads");
  EXPECT_EQ(cachetest::readFile(path), "plain content");
}

// Here put_url returns S_OK when the transfer has begun, so the file may be read only after the
// stop event.
TEST_F(DownloadTest, AnAsynchronousTransferReportsThroughItsEvents) {
  ASSERT_EQ(download->put_async(VARIANT_TRUE), S_OK);
  ASSERT_EQ(download->put_path(target), S_OK);
  ASSERT_EQ(download->put_url(cachetest::http().url("/file.txt")), S_OK);
  ASSERT_TRUE(cachetest::waitFor([&] { return !sink->results.empty(); }));
  EXPECT_EQ(sink->starts, 1);
  EXPECT_EQ(sink->results, std::vector<LONG>{S_OK});
  EXPECT_FALSE(sink->progress.empty());
  EXPECT_EQ(cachetest::readFile(target), "plain content");
}

TEST_F(DownloadTest, ARedirectIsReportedAndTheAddressIsTheFinalOne) {
  ASSERT_EQ(download->put_path(target), S_OK);
  ASSERT_EQ(download->put_url(cachetest::http().url("/redirect")), S_OK);
  VARIANT_BOOL redirected = VARIANT_FALSE;
  download->get_redirected(&redirected);
  EXPECT_EQ(redirected, VARIANT_TRUE);
  EXPECT_EQ(get(&IDownload::get_url), cachetest::http().url("/page.html"));
  EXPECT_EQ(get(&IDownload::get_mimeType), "text/html");
  EXPECT_EQ(cachetest::readFile(target), "<html>moved</html>");
  // The next transfer starts with neither.
  ASSERT_EQ(download->put_url(cachetest::http().url("/missing")), HRESULT(0x800C0008u));
  // The variable still holds VARIANT_TRUE from the transfer before, so the getter has to write the
  // new value for this to pass.
  download->get_redirected(&redirected);
  EXPECT_EQ(redirected, VARIANT_FALSE);
}

// A file address, another scheme, a bare path and an empty string are all turned down by put_url
// itself with E_INVALIDARG.
TEST_F(DownloadTest, OnlyWebAddressesAreFetched) {
  ASSERT_EQ(download->put_path(target), S_OK);
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "/etc/passwd", ""}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(download->put_url(url), E_INVALIDARG);
  }
  // Nor through a redirect.
  EXPECT_TRUE(FAILED(download->put_url(cachetest::http().url("/to-local"))));
  // The local file would begin with "root:", so finding that at position 0 would mean it had been
  // copied; an empty target passes, since find then returns npos.
  EXPECT_NE(cachetest::readFile(target).find("root:"), 0u);
}

TEST_F(DownloadTest, AbortEndsASlowTransferAtTheNextDataReport) {
  ASSERT_EQ(download->put_async(VARIANT_TRUE), S_OK);
  ASSERT_EQ(download->put_path(target), S_OK);
  // Set before the transfer starts so that the first data report already triggers the abort, from
  // within the event.
  sink->onData = [&] { download->put_abort(VARIANT_TRUE); };
  ASSERT_EQ(download->put_url(cachetest::http().url("/slow")), S_OK);
  // A second transfer while one runs is refused.
  EXPECT_EQ(download->put_url(cachetest::http().url("/file.txt")), E_FAIL);
  ASSERT_TRUE(cachetest::waitFor([&] { return !sink->results.empty(); }, 20000));
  // Any failure code will do here, in contrast to the stalled transfer below, which must report
  // E_ABORT exactly.
  EXPECT_TRUE(FAILED(sink->results[0]));
  EXPECT_LT(cachetest::readFile(target).size(), 4000u);
}

// With no data there is no progress event at which the transfer could notice the abort, so
// put_abort has to end it without one.
TEST_F(DownloadTest, AbortEndsATransferFromAServerThatSendsNothing) {
  ASSERT_EQ(download->put_async(VARIANT_TRUE), S_OK);
  ASSERT_EQ(download->put_path(target), S_OK);
  ASSERT_EQ(download->put_url(cachetest::http().url("/stall")), S_OK);
  ASSERT_EQ(download->put_abort(VARIANT_TRUE), S_OK);
  ASSERT_TRUE(cachetest::waitFor([&] { return !sink->results.empty(); }, 20000));
  EXPECT_EQ(sink->results[0], E_ABORT);
  // The object is free for the next transfer.
  ASSERT_EQ(download->put_abort(VARIANT_FALSE), S_OK);
  // The abort flag was switched off first; asynchronous mode and the target path still apply from
  // before.
  ASSERT_EQ(download->put_url(cachetest::http().url("/file.txt")), S_OK);
  // The aborted transfer's result stays in the list, so the second one is complete when there are
  // two.
  ASSERT_TRUE(cachetest::waitFor([&] { return sink->results.size() == 2; }, 20000));
  EXPECT_EQ(sink->results[1], S_OK);
}

// Checks both directions: a cookie set through the download reaches the server, and one the server
// sets can be read through a separate Cookie object, which shows that the two share their store.
TEST_F(DownloadTest, CookiesGoToTheServerAndComeBackIntoTheOneJar) {
  const std::string base = cachetest::http().url("/");
  ASSERT_EQ(download->setCookie(base, "", "mine=sent; Path=/"), S_OK);
  ASSERT_EQ(download->put_path(target), S_OK);
  ASSERT_EQ(download->put_url(cachetest::http().url("/echo-cookie")), S_OK);
  EXPECT_NE(cachetest::readFile(target).find("mine=sent"), std::string::npos)
      << cachetest::readFile(target);
  ASSERT_EQ(download->put_url(cachetest::http().url("/cookie")), S_OK);
  ICookiePtr jar;
  ASSERT_EQ(jar.CreateInstance(CLSID_Cookie, nullptr, CLSCTX_ALL), S_OK);
  BSTR cookies;
  ASSERT_EQ(jar->getCookie(base, "", &cookies), S_OK);
  EXPECT_NE(cookies.find("fromserver=yes"), std::string::npos) << cookies;
}

// The cookie is set for the first host name. Although localhost is the same server, a request to
// it must not carry the cookie, while a redirect within the host must.
TEST_F(DownloadTest, EachRedirectHopGetsOnlyItsOwnHostsCookies) {
  ASSERT_EQ(download->setCookie(cachetest::http().url("/"), "", "secret=local; Path=/"), S_OK);
  ASSERT_EQ(download->put_path(target), S_OK);
  // Another host: the first host's cookie stays behind.
  ASSERT_EQ(download->put_url(cachetest::http().url("/to-other-host")), S_OK);
  // An empty file means that no Cookie header was sent; a redirect that was not followed would
  // have left "moved elsewhere" instead.
  EXPECT_EQ(cachetest::readFile(target), "");
  VARIANT_BOOL redirected = VARIANT_FALSE;
  download->get_redirected(&redirected);
  EXPECT_EQ(redirected, VARIANT_TRUE);
  // The same host: its cookies go on, with the one the redirect itself set.
  ASSERT_EQ(download->put_url(cachetest::http().url("/to-same-host")), S_OK);
  const std::string sent = cachetest::readFile(target);
  // Searches for each cookie separately, so neither their order nor others in the jar matter. The
  // second one arrives with the redirect itself and must be stored before the next hop is
  // requested.
  EXPECT_NE(sent.find("secret=local"), std::string::npos) << sent;
  EXPECT_NE(sent.find("onhop=kept"), std::string::npos) << sent;
}

}  // namespace
