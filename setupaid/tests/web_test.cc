// The seven web exports on nginx sites at loopback ports the test finds
// free, through dlopen and through setupaid. Every nginx a test started is
// stopped by the pid of its site's pid file when the test ends.
#include "setupaid_test_support.h"

#include "platform/adsi/adsi.h"
#include "platform/com/ptr.h"
#include "platform/win/registry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using setupaidtest::entry;
using setupaidtest::setupaid;

// Unlike setupaidtest::Session, this one asks for no bus and registers no servers, so the tests
// below may rely only on the library, the command and the session's own folders.
class WebSession : public bustest::SessionEnvironment {
 public:
  WebSession() : SessionEnvironment("setupaid-web", kNoBus, "SETUPAID_TEST_KEEP") {}
};
// Runs while statics are initialized, so the environment is registered before the tests start. The
// framework owns the object from then on; it must not be deleted through gSession.
const auto* const gSession = ::testing::AddGlobalTestEnvironment(new WebSession);

std::string root() { return bustest::SessionEnvironment::root(); }
// The folder that holds one subfolder per site. TearDown walks it to find the pid files, and the
// test of refused text counts its entries.
std::string metabase() { return root() + "/config/Brevimark/Lumora/w3svc"; }
std::string folderOf(const std::string& sitePath) { return adsi::siteFolder(sitePath); }

// A loopback port nothing listens on now.
int freePort() {
  // Binding to port 0 (the zeroed sin_port) lets the kernel choose, and getsockname reads the
  // choice back. The socket is closed before returning so that nginx can bind the port. The number
  // is therefore not reserved, and two calls may return the same one.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

// "GET /<file>" on 127.0.0.1:port: the whole answer, or "" when the
// connection is refused.
std::string httpGet(int port, const std::string& file) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounds each recv to 30 seconds: a server that accepts but stays silent ends the read loop
  // below with what had arrived until then, instead of hanging the test.
  timeval bound{30, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(s);
    return {};
  }
  // With HTTP/1.0 and no keep-alive the server closes the connection after its answer. That close
  // makes recv return 0 and ends the loop, so no length has to be parsed.
  const std::string request = "GET /" + file + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return; a SIGPIPE would end
  // the whole test program.
  send(s, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(s, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, size_t(n));
  close(s);
  return answer;
}

std::string nginx() { return "/usr/sbin/nginx"; }

// nginx's own check of a site's configuration.
bool configurationPasses(const std::string& folder, std::string* err) {
  // With -t nginx parses the configuration and exits without serving. The file name is resolved
  // against the site's folder given by -p, and -e keeps early errors in the site's own log.
  return bustest::run({nginx(), "-t", "-p", folder + "/", "-c", "nginx.conf", "-e",
                       folder + "/logs/error.log"},
                      nullptr, err) == 0;
}

// Null deletes the whole key, which brings back the default, whereas "" stores an empty value. The
// two differ: the library reports nginx as installed for the first and as missing for the second.
void setNginxSetting(const char* value) {
  if (!value) {
    SHDeleteKeyW(HKEY_CURRENT_USER, "Software\\QOR\\Lumora\\ADSI");
    return;
  }
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, "Software\\QOR\\Lumora\\ADSI", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The size counts the terminating null, as REG_SZ data requires.
  ASSERT_EQ(RegSetValueExW(key, "nginx", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                           DWORD(strlen(value) + 1)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// The exit status must be 0 even where the export itself fails: the export's result is the first
// output line, so callers compare that line with "1" or "0".
std::vector<std::string> call(const std::vector<std::string>& arguments) {
  std::vector<std::string> lines;
  EXPECT_EQ(setupaid(arguments, &lines), 0);
  return lines;
}

// CreateZRSWebServer through the loaded library: its result and buffer.
std::pair<int, std::string> create(const std::string& comment, int port, const std::string& path) {
  // entry gives null when the library did not load or lacks the name. The -1 returned then cannot
  // be mistaken for the export's own 0 or 1.
  auto* createSite = entry<int32_t(const char*, int32_t, const char*, char*, int32_t)>(
      "CreateZRSWebServer");
  if (!createSite) return {-1, ""};
  char buffer[256];
  // The fill shows whether the export wrote anything. It is told of 255 bytes and the last of the
  // 256 is set to null here, so an untouched buffer reads as exactly 255 '#' characters, which the
  // refusal tests compare against.
  memset(buffer, '#', sizeof buffer);
  const int result = createSite(comment.c_str(), port, path.c_str(), buffer, sizeof buffer - 1);
  buffer[sizeof buffer - 1] = 0;
  return {result, buffer};
}

// Gives each test a readable site folder with an index.html and the default nginx setting, and
// afterwards ends the servers and empties the metabase. The tests depend on that emptying: they
// expect the numbering to start at 1.
class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(setupaidtest::library(), nullptr) << dlerror();
    if (access(nginx().c_str(), X_OK) != 0) GTEST_FAIL() << "nginx is not installed";
    // Drops a value an earlier test may have left: the test of the missing server program ends
    // with the setting still in place.
    setNginxSetting(nullptr);
    site_ = root() + "/site";
    // A site started by root serves through workers of an unprivileged
    // account: its folder is one others may read, as a web folder is (the
    // test's own folders are not).
    if (geteuid() == 0) {
      // mkdtemp replaces the X characters in this array, so it must be writable, and creates the
      // folder with mode 0700. The chmod that follows is what lets the workers' account enter it.
      char pattern[] = "/tmp/setupaid-site-XXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      chmod(pattern, 0755);
      shared_ = pattern;
      site_ = shared_ + "/site";
    }
    fs::create_directories(site_);
    // Folder creation is subject to the umask, so the mode is set explicitly.
    chmod(site_.c_str(), 0755);
    bustest::writeFile(site_ + "/index.html", "<p>served</p>");
  }
  // Every nginx of the test's sites ends, by the pid its site recorded.
  void TearDown() override {
    // The error code overloads keep a missing metabase from throwing: the iterator is then at its
    // end and the loop is skipped.
    std::error_code e;
    for (const auto& entry : fs::directory_iterator(metabase(), e)) {
      std::ifstream pidFile(entry.path() / "nginx.pid");
      long pid = 0;
      // A site that was never started has no pid to read. Values up to 1 are skipped because kill
      // takes 0 and negative numbers as process groups, and 1 is the init process.
      if (!(pidFile >> pid) || pid <= 1) continue;
      std::string exe;
      std::error_code ignored;
      // A pid file can outlast its process and the number be reused, so the signal goes out only
      // if the process runs the nginx binary. A failed read gives an empty path, which does not
      // match.
      exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored).string();
      if (exe == nginx()) kill(pid_t(pid), SIGTERM);
    }
    // Must follow the loop, since the pid files lie in these folders.
    fs::remove_all(metabase(), e);
    if (!shared_.empty()) fs::remove_all(shared_, e);
  }

  // shared_ stays empty unless the tests run as root, and site_ then lies inside it.
  std::string site_, shared_;
};

TEST_F(WebTest, WithoutTheServerProgramNothingBindsAndNothingIsCreated) {
  EXPECT_EQ(call({"IsIIsInstalled"}), (std::vector<std::string>{"1"}));
  // An empty value, an absolute path to nothing and a bare name all count as no server. The last
  // shows that the setting is not looked up like a shell command.
  for (const char* setting : {"", "/nonexistent/nginx", "nginx"}) {
    setNginxSetting(setting);
    EXPECT_EQ(call({"IsIIsInstalled"}), (std::vector<std::string>{"0"})) << setting;
    const auto [result, buffer] = create("Lumora", freePort(), site_);
    EXPECT_EQ(result, 0) << setting;
    // Result 0 must come with an untouched buffer, not with an empty string.
    EXPECT_EQ(buffer, std::string(255, '#')) << setting;
  }
  setNginxSetting(nginx().c_str());
  EXPECT_EQ(call({"IsIIsInstalled"}), (std::vector<std::string>{"1"}));
}

TEST_F(WebTest, SitesTakeTheFirstFreeNumber) {
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    const auto [result, path] = create("Lumora", freePort(), site_);
    EXPECT_EQ(result, 1);
    paths.push_back(path);
    std::string err;
    EXPECT_TRUE(configurationPasses(folderOf(path), &err)) << err;
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"IIS://LocalHost/W3SVC/1", "IIS://LocalHost/W3SVC/2",
                                             "IIS://LocalHost/W3SVC/3"}));
  // Deleting site 2 leaves 1 and 3 in use. The next creation must fill the gap and answer 2, not
  // go on to 4. It is made through the command, which prints the result and then the path.
  EXPECT_EQ(call({"DeleteADsPath", paths[1]}), (std::vector<std::string>{"1"}));
  EXPECT_EQ(call({"CreateZRSWebServer", "Lumora", std::to_string(freePort()), site_}),
            (std::vector<std::string>{"1", "IIS://LocalHost/W3SVC/2"}));
}

// Each thread runs its own setupaid process, so the numbers are contended for between processes,
// as with real installers.
TEST_F(WebTest, InstallersCreatingAtOnceGetNumbersOfTheirOwn) {
  constexpr int kInstallers = 4;
  std::vector<std::vector<std::string>> answers(kInstallers);
  std::vector<std::thread> installers;
  for (int i = 0; i < kInstallers; ++i)
    installers.emplace_back([&, i] {
      // The vector already has its full size and each thread writes only its own element, so no
      // lock is needed. The answers are checked after the joins.
      setupaid({"CreateZRSWebServer", "Lumora", std::to_string(freePort()), site_}, &answers[i]);
    });
  for (auto& t : installers) t.join();
  // A set, because the order of finishing is open; a number given out twice would collapse and
  // leave fewer than four paths.
  std::set<std::string> paths;
  for (const auto& lines : answers) {
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "1");
    paths.insert(lines[1]);
  }
  EXPECT_EQ(paths, (std::set<std::string>{"IIS://LocalHost/W3SVC/1", "IIS://LocalHost/W3SVC/2",
                                          "IIS://LocalHost/W3SVC/3", "IIS://LocalHost/W3SVC/4"}));
}

TEST_F(WebTest, AStartedSiteServesItsFolderUntilStopped) {
  const int port = freePort();
  const auto [created, path] = create("Lumora", port, site_);
  ASSERT_EQ(created, 1);
  // The site is found by its port before it is started, so the lookup goes by the stored binding
  // and not by who is listening.
  EXPECT_EQ(call({"GetWebServer", std::to_string(port)}), (std::vector<std::string>{"1", path}));
  EXPECT_EQ(call({"StartWebServer", path}), (std::vector<std::string>{"1"}));
  std::string answer = httpGet(port, "index.html");
  EXPECT_NE(answer.find(" 200 "), std::string::npos) << answer;
  EXPECT_NE(answer.find("<p>served</p>"), std::string::npos) << answer;
  // Starting a running site changes nothing.
  EXPECT_EQ(call({"StartWebServer", path}), (std::vector<std::string>{"1"}));

  EXPECT_EQ(call({"StopWebServer", path}), (std::vector<std::string>{"1"}));
  // An empty answer stands for a refused connection, that is, for a stopped site. Stopping it once
  // more still gives 1.
  EXPECT_EQ(httpGet(port, "index.html"), "");
  EXPECT_EQ(call({"StopWebServer", path}), (std::vector<std::string>{"1"}));

  // Deleting a running site stops it first.
  EXPECT_EQ(call({"StartWebServer", path}), (std::vector<std::string>{"1"}));
  EXPECT_NE(httpGet(port, "index.html").find("<p>served</p>"), std::string::npos);
  EXPECT_EQ(call({"DeleteADsPath", path}), (std::vector<std::string>{"1"}));
  EXPECT_EQ(httpGet(port, "index.html"), "");
  EXPECT_FALSE(fs::exists(folderOf(path)));
  // A failing call that returns text prints "0" and then an empty line: "0\n\n" is split into "0"
  // and "". Calls without a text result give the single line "0".
  EXPECT_EQ(call({"GetADsGUID", path + "/ROOT"}), (std::vector<std::string>{"0", ""}));
  EXPECT_EQ(call({"GetWebServer", std::to_string(port)}), (std::vector<std::string>{"0", ""}));
}

// The local addresses (hexadecimal, as the kernel lists them) that listen
// on the TCP port.
std::vector<std::string> listeningAddresses(int port) {
  char portText[8];
  // The kernel's tables write the port as four uppercase hexadecimal digits after a colon, so 8080
  // is searched for as ":1F90".
  std::snprintf(portText, sizeof portText, ":%04X", unsigned(port));
  std::vector<std::string> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // State 0A is a listening socket. For "0100007F:1F90" the last five characters are the port,
      // and the eight before them are kept as the address.
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, portText) == 0)
        found.push_back(local.substr(0, local.size() - 5));
    }
  }
  return found;
}

// The real user ids of the processes whose parent is `parent`.
std::vector<uid_t> childUids(pid_t parent) {
  std::vector<uid_t> uids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end during the walk. Its status file then yields no lines, both numbers stay
    // -1 and it is passed over.
    std::ifstream status(entry.path() / "status");
    std::string line;
    long ppid = -1;
    long uid = -1;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) ppid = std::strtol(line.c_str() + 5, nullptr, 10);
      // The line lists several ids; strtol stops after the first, which is the real one.
      if (line.rfind("Uid:", 0) == 0) uid = std::strtol(line.c_str() + 4, nullptr, 10);
    }
    if (ppid == parent && uid >= 0) uids.push_back(uid_t(uid));
  }
  return uids;
}

// A site without an address in its binding is for this machine alone; its
// workers are never root; it serves no file through a link, even one to a
// file anybody may read, and no hidden file.
TEST_F(WebTest, TheSiteListensOnLoopbackRunsWithoutRootAndServesNoLinkOrHiddenFile) {
  // Beside the site, where its workers could read them.
  const std::string beside = fs::path(site_).parent_path().string();
  const std::string outside = beside + "/outside.txt";
  bustest::writeFile(outside, "readable-outside");
  // Readable by everybody, so that a refusal can only come from the site's configuration and not
  // from file permissions.
  chmod(outside.c_str(), 0644);
  fs::create_symlink(outside, site_ + "/link.txt");
  fs::create_directories(beside + "/outside-folder");
  bustest::writeFile(beside + "/outside-folder/inner.txt", "readable-outside");
  chmod((beside + "/outside-folder").c_str(), 0755);
  fs::create_directory_symlink(beside + "/outside-folder", site_ + "/linked");
  bustest::writeFile(site_ + "/.htpasswd", "hidden-file");
  fs::create_directories(site_ + "/.git");
  bustest::writeFile(site_ + "/.git/config", "hidden-file");
  chmod((site_ + "/.git").c_str(), 0755);

  const int port = freePort();
  const auto [created, path] = create("Lumora", port, site_);
  ASSERT_EQ(created, 1);
  ASSERT_EQ(call({"StartWebServer", path}), (std::vector<std::string>{"1"}));
  // Must pass before the loop below means anything: a dead server's empty answer would satisfy its
  // checks too.
  EXPECT_NE(httpGet(port, "index.html").find("<p>served</p>"), std::string::npos);
  // A link as the last part of the path, a link in the middle of it, a hidden file, and an
  // ordinary file in a hidden folder.
  for (const char* file : {"link.txt", "linked/inner.txt", ".htpasswd", ".git/config"}) {
    const std::string answer = httpGet(port, file);
    EXPECT_EQ(answer.find(" 200 "), std::string::npos) << file << ": " << answer;
    EXPECT_EQ(answer.find("readable-outside"), std::string::npos) << file;
    EXPECT_EQ(answer.find("hidden-file"), std::string::npos) << file;
  }
  EXPECT_EQ(listeningAddresses(port), std::vector<std::string>{"0100007F"});

  std::ifstream pidFile(folderOf(path) + "/nginx.pid");
  long master = 0;
  ASSERT_TRUE(pidFile >> master);
  // The pid file names the master, and the workers are its children. The list must not be empty,
  // or the loop would check nothing.
  const std::vector<uid_t> workers = childUids(pid_t(master));
  ASSERT_FALSE(workers.empty());
  for (uid_t uid : workers) {
    EXPECT_NE(uid, 0u);
    // Without root nginx cannot change accounts, so the workers keep the tester's own id.
    if (geteuid() != 0) {
      EXPECT_EQ(uid, geteuid());
    }
  }
  EXPECT_EQ(call({"StopWebServer", path}), (std::vector<std::string>{"1"}));
}

TEST_F(WebTest, PathsThatDoNotExistGiveZero) {
  const std::string missing = "IIS://LocalHost/W3SVC/77";
  for (const char* name : {"StartWebServer", "StopWebServer", "DeleteADsPath"})
    EXPECT_EQ(call({name, missing}), (std::vector<std::string>{"0"})) << name;
  EXPECT_EQ(call({"GetADsGUID", missing}), (std::vector<std::string>{"0", ""}));
  // The root of a site is no service to start; the service is never deleted.
  const auto [created, path] = create("Lumora", freePort(), site_);
  ASSERT_EQ(created, 1);
  EXPECT_EQ(call({"StartWebServer", path + "/ROOT"}), (std::vector<std::string>{"0"}));
  EXPECT_EQ(call({"DeleteADsPath", "IIS://LocalHost/W3SVC"}), (std::vector<std::string>{"0"}));
}

TEST_F(WebTest, AGuidIsTheObjectsOwnAndStable) {
  const auto [created, path] = create("Lumora", freePort(), site_);
  ASSERT_EQ(created, 1);
  const std::vector<std::string> first = call({"GetADsGUID", path});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], "1");
  // 36 characters of GUID text plus the two braces.
  EXPECT_EQ(first[1].size(), 38u);
  EXPECT_EQ(first[1].front(), '{');
  // Each call is a new process, so an equal answer means the GUID is kept with the object and not
  // made up per request.
  EXPECT_EQ(call({"GetADsGUID", path}), first);
  const std::vector<std::string> root = call({"GetADsGUID", path + "/ROOT"});
  ASSERT_EQ(root.size(), 2u);
  EXPECT_EQ(root[0], "1");
  EXPECT_NE(root[1], first[1]);
  EXPECT_EQ(call({"GetADsGUID", path + "/ROOT"}), root);
}

// Sets a site's bindings through the directory objects.
void putBindings(const std::string& path, const std::vector<std::string>& bindings) {
  CComPtr<IADs> site;
  ASSERT_EQ(ADsGetObject(path.c_str(), IID_IADs, reinterpret_cast<void**>(&site.p)), S_OK);
  VARIANT value;
  // The bindings go in as an array of variants that each hold one string. Put changes only the
  // object's cached properties; SetInfo writes them to the site.
  value.vt = VT_ARRAY | VT_VARIANT;
  value.parray = std::make_shared<SAFEARRAY>();
  value.parray->elementType = VT_VARIANT;
  for (const std::string& binding : bindings) {
    VARIANT item;
    item.vt = VT_BSTR;
    item.bstrVal = binding;
    value.parray->variants.push_back(item);
  }
  ASSERT_EQ(site->Put("ServerBindings", value), S_OK);
  ASSERT_EQ(site->SetInfo(), S_OK);
}

TEST_F(WebTest, OnlyTheFirstBindingOfEachSiteIsLookedAt) {
  // Site 1 has no bindings at all: it is passed over.
  {
    CComPtr<IADsContainer> service;
    ASSERT_EQ(ADsGetObject("IIS://LocalHost/W3SVC", IID_IADsContainer,
                           reinterpret_cast<void**>(&service.p)),
              S_OK);
    CComPtr<IUnknown> bare;
    ASSERT_EQ(service->Create("IIsWebServer", "1", &bare.p), S_OK);
  }
  const int hosted = freePort();
  int second = freePort();
  // The first port was released again, so the kernel may offer it twice.
  if (second == hosted) second = freePort();
  // Port 1 is a placeholder: putBindings replaces it before anything is started.
  const auto [a, withHost] = create("Lumora", 1, site_);
  const auto [b, secondOnly] = create("Lumora", 1, site_);
  ASSERT_EQ(a, 1);
  ASSERT_EQ(b, 1);
  putBindings(withHost, {"127.0.0.1:" + std::to_string(hosted) + ":lumora.example"});
  // A binding reads address:port:host. The wanted port stands only in the second one, so
  // GetWebServer must answer 0 for it, although nginx accepts the configuration.
  putBindings(secondOnly, {"127.0.0.1:1:", ":" + std::to_string(second) + ":"});
  for (const std::string& path : {withHost, secondOnly}) {
    std::string err;
    EXPECT_TRUE(configurationPasses(folderOf(path), &err)) << err;
  }
  EXPECT_EQ(call({"GetWebServer", std::to_string(hosted)}),
            (std::vector<std::string>{"1", withHost}));
  EXPECT_EQ(call({"GetWebServer", std::to_string(second)}), (std::vector<std::string>{"0", ""}));

  // The site behind its host binding serves on 127.0.0.1.
  EXPECT_EQ(call({"StartWebServer", withHost}), (std::vector<std::string>{"1"}));
  // httpGet sends "Host: localhost", not lumora.example, and is still served.
  EXPECT_NE(httpGet(hosted, "index.html").find("<p>served</p>"), std::string::npos);
  EXPECT_EQ(call({"StopWebServer", withHost}), (std::vector<std::string>{"1"}));
}

// Odd comments and folder names are either accepted without effect on the configuration's
// structure or refused outright; created says which is expected for each pair.
TEST_F(WebTest, TextThatWouldAddDirectivesIsRefusedOrInert) {
  struct Case {
    std::string comment;
    std::string path;
    bool created;
  };
  const std::string s = site_;
  const Case cases[] = {
      {"Lumora\nlisten 81;", s, true},
      {"x}; server { listen 82; } #", s, true},
      {"Lumora", s + "/a;b{c}d", true},
      {"Lumora", s + "/quote\"and\\back", true},
      {"Lumora", s + "/x;\n}\nserver { listen 83; }", false},
      {"Lumora", s + "/$host", false},
      {"Lumora", "relative/folder", false},
      {"bell\a", s, false},
  };
  for (const Case& c : cases) {
    const auto [result, path] = create(c.comment, freePort(), c.path);
    EXPECT_EQ(result, c.created ? 1 : 0) << c.comment << " " << c.path;
    if (!c.created) {
      EXPECT_EQ(path, std::string(255, '#'));
      continue;
    }
    std::string err;
    EXPECT_TRUE(configurationPasses(folderOf(path), &err)) << err;
    const std::string conf = bustest::readFile(folderOf(path) + "/nginx.conf");
    // The text may not appear anywhere in the file, not even quoted, so an accepted comment that
    // contains it must not be copied there as it stands.
    for (const char* injected : {"listen 81", "listen 82", "listen 83"})
      EXPECT_EQ(conf.find(injected), std::string::npos) << conf;
    // Removes the accepted site, so that the count of zero entries after the loop speaks for the
    // refused ones.
    EXPECT_EQ(call({"DeleteADsPath", path}), (std::vector<std::string>{"1"}));
  }
  // No refused creation left a site behind.
  EXPECT_EQ(call({"GetWebServer", "1"}), (std::vector<std::string>{"0", ""}));
  std::error_code e;
  EXPECT_EQ(std::distance(fs::directory_iterator(metabase(), e), fs::directory_iterator()), 0);

  const auto [created, path] = create("Lumora", freePort(), s);
  ASSERT_EQ(created, 1);
  // Near misses of a real path: climbing out with "..", another host or scheme, a leading zero,
  // extra parts, a trailing slash, a missing slash. None may be normalized into the existing site.
  for (const std::string& bad :
       {path + "/../2", std::string("IIS://LocalHost/W3SVC/.."), std::string("IIS://Elsewhere/W3SVC/1"),
        std::string("LDAP://LocalHost/W3SVC/1"), std::string("IIS://LocalHost/W3SVC/01"),
        path + "/ROOT/more", path + "/", std::string("IIS://LocalHost/W3SVC1")}) {
    EXPECT_EQ(call({"DeleteADsPath", bad}), (std::vector<std::string>{"0"})) << bad;
    EXPECT_EQ(call({"StartWebServer", bad}), (std::vector<std::string>{"0"})) << bad;
    EXPECT_EQ(call({"GetADsGUID", bad}), (std::vector<std::string>{"0", ""})) << bad;
  }
  // The site is still there, so none of the deletions above reached it.
  EXPECT_TRUE(fs::exists(folderOf(path) + "/site.xml"));
}

}  // namespace
