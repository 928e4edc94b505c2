// The directory objects over the metabase folder, with nginx checking
// every configuration they write.
#include "platform/adsi/adsi.h"
#include "platform/com/enumvariant.h"
#include "platform/com/ptr.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

// gtest takes ownership of the environment and sets it up before the first test. Registering it
// from a namespace-scope initializer does this ahead of main; the pointer exists only to make that
// initializer run.
const auto* const gSession = ::testing::AddGlobalTestEnvironment(
    new bustest::SessionEnvironment("adsi-test", bustest::SessionEnvironment::kNoBus));

std::string root() { return bustest::SessionEnvironment::root(); }

// bstrVal takes the std::string itself, so control bytes and line breaks in a test value reach Put
// as written.
VARIANT text(const std::string& value) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = value;
  return v;
}

// Each element is a complete VT_BSTR variant, the same shape the round-trip test expects back from
// Get.
VARIANT texts(const std::vector<std::string>& values) {
  VARIANT v;
  v.vt = VT_ARRAY | VT_VARIANT;
  v.parray = std::make_shared<SAFEARRAY>();
  v.parray->elementType = VT_VARIANT;
  for (const std::string& value : values) v.parray->variants.push_back(text(value));
  return v;
}

// Returns a null pointer when the bind fails. A caller that cares about the reason passes hr; the
// others check the pointer.
template <class I>
CComPtr<I> bindAs(const std::string& path, HRESULT* hr = nullptr) {
  CComPtr<I> object;
  const HRESULT result = ADsGetObject(path.c_str(), uuidof<I>(), reinterpret_cast<void**>(&object.p));
  if (hr) *hr = result;
  return object;
}

// Each test starts with the service container bound and ends with the whole w3svc folder deleted,
// which is why several tests can create site "1" without meeting each other's files.
class AdsiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_FAIL is fatal and returns from SetUp, so gtest skips the test body instead of running
    // it with a null service_.
    if (access("/usr/sbin/nginx", X_OK) != 0) GTEST_FAIL() << "nginx is not installed";
    service_ = bindAs<IADsContainer>(adsi::kW3svcPath);
    ASSERT_TRUE(service_);
  }
  void TearDown() override {
    service_.Release();
    // The error_code overload reports a failed removal here instead of throwing out of TearDown.
    std::error_code e;
    fs::remove_all(root() + "/config/Brevimark/Lumora/w3svc", e);
  }
  // A failed Create is recorded as a non-fatal failure and gives back null, so a test that goes on
  // to use the site has to check the pointer first.
  CComPtr<IADs> createSite(const std::string& number) {
    CComPtr<IUnknown> made;
    EXPECT_EQ(service_->Create("IIsWebServer", number, &made.p), S_OK);
    CComPtr<IADs> site;
    if (made) made->QueryInterface(IID_IADs, reinterpret_cast<void**>(&site.p));
    return site;
  }

  CComPtr<IADsContainer> service_;
};

TEST_F(AdsiTest, OnlyTheWebServicesOwnPathsBind) {
  // Site 3 exists but has no ROOT, so the table can tell a well-formed path to a missing object
  // (ERROR_PATH_NOT_FOUND) from a path that is malformed (E_ADS_BAD_PATHNAME). "03" is malformed
  // because a site number has no leading zero.
  createSite("3");
  const std::pair<const char*, HRESULT> cases[] = {
      {"IIS://LocalHost/W3SVC", S_OK},
      {"iis://localhost/w3svc/3", S_OK},
      {"IIS://LocalHost/W3SVC/3/ROOT", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
      {"IIS://LocalHost/W3SVC/4", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
      {"IIS://LocalHost/W3SVC/03", E_ADS_BAD_PATHNAME},
      {"IIS://LocalHost/W3SVC/3/..", E_ADS_BAD_PATHNAME},
      {"IIS://LocalHost/W3SVC/../W3SVC/3", E_ADS_BAD_PATHNAME},
      {"IIS://LocalHost/W3SVC/3/", E_ADS_BAD_PATHNAME},
      {"IIS://LocalHost/MSFTPSVC/3", E_ADS_BAD_PATHNAME},
      {"WinNT://LocalHost/W3SVC", E_ADS_BAD_PATHNAME},
      {"", E_ADS_BAD_PATHNAME},
  };
  for (const auto& [path, expected] : cases) {
    HRESULT hr = E_FAIL;
    bindAs<IADs>(path, &hr);
    EXPECT_EQ(hr, expected) << path;
  }
}

// SetInfo is not called in this test, so each refusal has to come from Put or Create itself,
// before anything is saved.
TEST_F(AdsiTest, ValuesThatWouldChangeTheConfigurationAreRefused) {
  CComPtr<IADs> site = createSite("1");
  ASSERT_TRUE(site);
  // A binding is address:port:host with both colons present: "8080" has none and ":8080" has one.
  // Ports 0 and 65536 lie just outside the valid range. The rows with a semicolon, a brace or a
  // line break would otherwise end or extend an nginx directive, and one bad element refuses the
  // whole array.
  const std::pair<VARIANT, HRESULT> bindings[] = {
      {text(":8080:"), S_OK},
      {text("127.0.0.1:8080:lumora.example"), S_OK},
      {texts({":80:", "10.0.0.1:8081:a-b.c"}), S_OK},
      {text("8080"), E_INVALIDARG},
      {text(":8080"), E_INVALIDARG},
      {text(":0:"), E_INVALIDARG},
      {text(":65536:"), E_INVALIDARG},
      {text(":80;:"), E_INVALIDARG},
      {text("localhost:80:"), E_INVALIDARG},
      {text(":80:host;listen 81"), E_INVALIDARG},
      {text(":80:a\nb"), E_INVALIDARG},
      {text(":80:}"), E_INVALIDARG},
      {texts({":80:", "::1:80:"}), E_INVALIDARG},
  };
  for (const auto& [value, expected] : bindings)
    EXPECT_EQ(site->Put("ServerBindings", value), expected)
        << (value.vt == VT_BSTR ? value.bstrVal : std::string("array"));
  // A comment may hold line breaks and nginx punctuation, but not other control bytes such as
  // 0x01.
  EXPECT_EQ(site->Put("ServerComment", text("two\nlines; {}")), S_OK);
  EXPECT_EQ(site->Put("ServerComment", text("nul\x01")), E_INVALIDARG);
  EXPECT_EQ(site->Put("Bad Name", text("x")), E_INVALIDARG);

  CComPtr<IADsContainer> container;
  ASSERT_EQ(site->QueryInterface(IID_IADsContainer, reinterpret_cast<void**>(&container.p)), S_OK);
  CComPtr<IUnknown> made;
  ASSERT_EQ(container->Create("IIsWebVirtualDir", "ROOT", &made.p), S_OK);
  CComPtr<IADs> directory;
  ASSERT_EQ(made->QueryInterface(IID_IADs, reinterpret_cast<void**>(&directory.p)), S_OK);
  // The path must be absolute. Quotes, braces and backslashes are accepted because they can be
  // escaped when written, while a dollar sign would start an nginx variable, and control
  // characters are refused.
  for (const auto& [path, expected] : std::vector<std::pair<std::string, HRESULT>>{
           {"/srv/a b;{c}\"d\\", S_OK},
           {"srv", E_INVALIDARG},
           {"", E_INVALIDARG},
           {"/srv/$document_root", E_INVALIDARG},
           {"/srv/\n", E_INVALIDARG},
           {"/srv/\t", E_INVALIDARG}})
    EXPECT_EQ(directory->Put("Path", text(path)), expected) << path;
  // The first Create already claims the name, although SetInfo was not called on that directory.
  EXPECT_EQ(container->Create("IIsWebVirtualDir", "ROOT", &made.p),
            HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(container->Create("IIsWebVirtualDir", "other", &made.p), E_ADS_BAD_PATHNAME);
}

TEST_F(AdsiTest, TheStoredSiteBecomesAConfigurationThatNginxAccepts) {
  CComPtr<IADs> site = createSite("1");
  ASSERT_TRUE(site);
  ASSERT_EQ(site->Put("ServerBindings", texts({":8080:", "127.0.0.1:8081:lumora.example"})), S_OK);
  ASSERT_EQ(site->SetInfo(), S_OK);
  CComPtr<IADs> directory;
  {
    // The inner scope drops the container and the IUnknown; directory holds its own reference and
    // outlives them.
    CComPtr<IADsContainer> container;
    ASSERT_EQ(site->QueryInterface(IID_IADsContainer, reinterpret_cast<void**>(&container.p)), S_OK);
    CComPtr<IUnknown> made;
    ASSERT_EQ(container->Create("IIsWebVirtualDir", "ROOT", &made.p), S_OK);
    ASSERT_EQ(made->QueryInterface(IID_IADs, reinterpret_cast<void**>(&directory.p)), S_OK);
  }
  ASSERT_EQ(directory->Put("Path", text("/srv/a b;{c}\"d\\")), S_OK);
  ASSERT_EQ(directory->SetInfo(), S_OK);

  // No call on the site follows directory->SetInfo(), so the configuration must be up to date by
  // the time that returns.
  const std::string folder = adsi::siteFolder("IIS://LocalHost/W3SVC/1");
  const std::string conf = bustest::readFile(folder + "/nginx.conf");
  // A binding without an address listens on loopback alone.
  EXPECT_NE(conf.find("listen 127.0.0.1:8080;"), std::string::npos) << conf;
  EXPECT_NE(conf.find("listen 127.0.0.1:8081;"), std::string::npos) << conf;
  // The binding without a host becomes the empty name, which nginx matches to requests that carry
  // no Host header.
  EXPECT_NE(conf.find("server_name \"\" \"lumora.example\";"), std::string::npos) << conf;
  // In the file the quote and the backslash each have a backslash before them; the blank,
  // semicolon and braces need only the surrounding quotes.
  EXPECT_NE(conf.find("root \"/srv/a b;{c}\\\"d\\\\\";"), std::string::npos) << conf;
  std::string err;
  // With -t nginx only checks the configuration and exits, 0 meaning accepted. The -c name is
  // resolved against the -p prefix.
  EXPECT_EQ(bustest::run({"/usr/sbin/nginx", "-t", "-p", folder + "/", "-c", "nginx.conf", "-e",
                          folder + "/logs/error.log"},
                         nullptr, &err),
            0)
      << err;

  // Bindings read back as an array, as put.
  VARIANT bindings;
  // A second bind gives a separate object, so the values come from what was stored and not from
  // the one that was put.
  CComPtr<IADs> again = bindAs<IADs>("IIS://LocalHost/W3SVC/1");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->Get("ServerBindings", &bindings), S_OK);
  ASSERT_EQ(bindings.vt, VT_ARRAY | VT_VARIANT);
  ASSERT_EQ(bindings.parray->variants.size(), 2u);
  EXPECT_EQ(bindings.parray->variants[1].bstrVal, "127.0.0.1:8081:lumora.example");
  VARIANT missing;
  // ServerComment was not put on this site, and a property that is not there is an error, not an
  // empty value.
  EXPECT_EQ(again->Get("ServerComment", &missing), E_ADS_PROPERTY_NOT_FOUND);
}

TEST_F(AdsiTest, SitesAreEnumeratedByNumber) {
  // Created out of order, with numbers that sort differently as text: by text the result would be
  // 1, 10, 2.
  for (const char* n : {"10", "2", "1"}) createSite(n);
  // A folder without its object file (a creator that died) is left out.
  fs::create_directories(root() + "/config/Brevimark/Lumora/w3svc/5");
  CComPtr<IUnknown> items;
  ASSERT_EQ(service_->get__NewEnum(&items.p), S_OK);
  CComPtr<IEnumVARIANT> walk;
  ASSERT_EQ(items->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&walk.p)), S_OK);
  std::vector<std::string> names;
  VARIANT item;
  ULONG fetched = 0;
  // Next returns something other than S_OK once it cannot deliver the one item asked for, which
  // ends the walk.
  while (walk->Next(1, &item, &fetched) == S_OK && fetched == 1) {
    CComPtr<IADs> site;
    ASSERT_EQ(item.punkVal->QueryInterface(IID_IADs, reinterpret_cast<void**>(&site.p)), S_OK);
    BSTR name;
    ASSERT_EQ(site->get_Name(&name), S_OK);
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"1", "2", "10"}));
  // Its number stays taken.
  CComPtr<IUnknown> made;
  EXPECT_EQ(service_->Create("IIsWebServer", "5", &made.p), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
}

TEST_F(AdsiTest, StopSignalsOnlyTheCallersNginxOfThatSite) {
  CComPtr<IADs> site = createSite("1");
  ASSERT_TRUE(site);
  // A pid file naming a process that is not this site's nginx.
  pid_t other = -1;
  char sleepPath[] = "/bin/sleep";
  char seconds[] = "60";
  char* argv[] = {sleepPath, seconds, nullptr};
  // The sleeping process is a child of the test, so waitpid can tell whether it is still alive.
  ASSERT_EQ(posix_spawn(&other, sleepPath, nullptr, nullptr, argv, environ), 0);
  bustest::writeFile(adsi::siteFolder("IIS://LocalHost/W3SVC/1") + "/nginx.pid",
                     std::to_string(other) + "\n");
  CComPtr<IADsServiceOperations> operations = bindAs<IADsServiceOperations>("IIS://LocalHost/W3SVC/1");
  ASSERT_TRUE(operations);
  // Stopping a site whose nginx is not running counts as success, even with a pid file present.
  EXPECT_EQ(operations->Stop(), S_OK);
  // With WNOHANG, waitpid returns 0 while the child still runs; had Stop killed it, its pid could
  // come back instead.
  EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "another process was signalled";
  // The child is killed and reaped here so that it does not linger for its 60 seconds or stay
  // behind as a zombie.
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

}  // namespace
