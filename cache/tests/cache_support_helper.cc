/*
 * Stands in for the remote server and the user's session. One mutex-guarded record holds the
 * handlers a test chose and the shuttle bodies received: the HTTP callback reads and extends it,
 * the set, get and clear functions work on it from the test. A test environment, registered before
 * main runs, writes the settings that point "Remote" at the HTTP server's port and registers the
 * COM servers. The builders produce answers and archives for the handlers to return. Retrieval
 * connects a sink whose lists fill as events arrive, and waitFor runs the thread's loop so that
 * they can.
 */
#include "cache_support.h"

#include "cache/cachefiles.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/kernel.h"
#include "platform/win/msgloop.h"
#include "platform/win/registry.h"
#include "runtime/files.h"
#include "runtime/registrykey.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace cachetest {

namespace fs = std::filesystem;
using httptest::HttpAnswer;
using httptest::HttpRequest;

namespace {

// The mutex guards the other members, since the server's callback uses them while a test may be
// replacing a handler or reading the bodies.
struct Answers {
  std::mutex mutex;
  std::function<HttpAnswer(const HttpRequest&)> shuttle;
  std::function<HttpAnswer(const HttpRequest&)> files;
  std::vector<std::string> bodies;
};

// The record is created on first use and is not deleted, so a request that comes in while the
// process is exiting still finds it.
Answers& answers() {
  static Answers* a = new Answers;
  return *a;
}

// The handler is copied under the lock and called after it is released, so a handler may itself
// call setShuttle or shuttleRequests without deadlock, and a slow one holds up nobody else. A
// shuttle body is recorded even when no handler is set and the answer is 404.
HttpAnswer answer(const HttpRequest& request) {
  Answers& a = answers();
  std::function<HttpAnswer(const HttpRequest&)> handler;
  {
    std::lock_guard<std::mutex> hold(a.mutex);
    if (request.path == "/shuttle") {
      a.bodies.push_back(request.body);
      handler = a.shuttle;
    } else {
      handler = a.files;
    }
  }
  if (handler) return handler(request);
  return {404, "Not Found", "text/plain", "missing"};
}

// The path must stay the one that answer() compares with, or the requests would go to the files
// handler and not be recorded.
std::string soapServer(int port) {
  return "<server protocol='soap'><name>Remote</name><user>joe</user><password>pw</password>"
         "<docstore>reference</docstore><soap><protocol>http</protocol><method>post</method>"
         "<ip>127.0.0.1</ip><port>" +
         std::to_string(port) + "</port><path>/shuttle</path></soap></server>";
}

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("cache-test", kWithBus) {}

 protected:
  void prepareFolders() override {
    const std::string root = SessionEnvironment::root();
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, getProductRegistryPath().c_str(), 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &key, nullptr);
    const char yes[] = "yes";
    // The size counts the terminating null, as REG_SZ data should: 4 bytes for "yes".
    RegSetValueExW(key, "configured", 0, REG_SZ, reinterpret_cast<const BYTE*>(yes), sizeof yes);
    RegCloseKey(key);
    const std::string state = root + "/state/Brevimark/Lumora";
    fs::create_directories(state);
    bustest::writeFile(state + "/system.xml", "<properties><user name='tester'/></properties>");
    const std::string data = root + "/data/Brevimark/Lumora";
    fs::create_directories(data + "/Debug");
    // The call to http() creates the server if need be, so its port is known before the document
    // that names it is written.
    bustest::writeFile(data + "/user.xml",
                       "<properties><servers>" + soapServer(http().port()) +
                           "</servers><general><query max-rows='250'/></general></properties>");
    // The broker serves only while the tray program's mutex exists.
    CreateMutexW(nullptr, FALSE, "Global\\QOR_Lumora_UI_Running");
  }
  // Each assertion returns from the function, so the first program that cannot be registered ends
  // the set-up and is named in the message.
  void setUpSession() override {
    std::string err;
    const std::string build = LUMORA_BUILD_DIR;
    for (const std::string& program :
         {build + "/settings/qorProperties", build + "/indexsvc/qorLumoraSvc",
          build + "/broker/qorLumora", build + "/cache/qorCache"})
      ASSERT_TRUE(bustest::registerServer(program, &err)) << program << ": " << err;
    ASSERT_TRUE(bustest::registerLibrary(build + "/tools/libqortools.so", false, &err)) << err;
  }
};

// The initialiser is there for its side effect: it hands the Session to googletest, which owns and
// later deletes it, before RUN_ALL_TESTS sets up the environments.
const auto* const session [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(new Session);

}  // namespace

httptest::HttpServer& http() {
  static httptest::HttpServer* server = new httptest::HttpServer(answer);
  return *server;
}

void setShuttle(std::function<HttpAnswer(const HttpRequest&)> handler) {
  std::lock_guard<std::mutex> hold(answers().mutex);
  answers().shuttle = std::move(handler);
}

void setFiles(std::function<HttpAnswer(const HttpRequest&)> handler) {
  std::lock_guard<std::mutex> hold(answers().mutex);
  answers().files = std::move(handler);
}

// Copies the bodies under the lock and parses them outside it. The result of loadXML is not looked
// at, so a body that is not XML still yields a document and the positions match the order of
// arrival.
std::vector<MSXML2::IXMLDOMDocument2Ptr> shuttleRequests() {
  std::vector<std::string> bodies;
  {
    std::lock_guard<std::mutex> hold(answers().mutex);
    bodies = answers().bodies;
  }
  std::vector<MSXML2::IXMLDOMDocument2Ptr> out;
  for (const std::string& body : bodies) {
    MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument();
    doc->setProperty("SelectionLanguage", "XPath");
    doc->loadXML(body);
    out.push_back(doc);
  }
  return out;
}

void clearShuttleRequests() {
  std::lock_guard<std::mutex> hold(answers().mutex);
  answers().bodies.clear();
}

// The return code goes to the command alone; authorization and command set report 0 whatever is
// passed. The arguments are inserted unescaped, so they must already be valid XML, and the session
// id must not contain an apostrophe.
std::string shuttleAnswer(const std::string& command, const std::string& sessionId,
                          int returnCode) {
  const std::string code = std::to_string(returnCode);
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV='http://schemas.xmlsoap.org/soap/envelope/'>"
         "<SOAP-ENV:Body><ns1:liftoffResponse xmlns:ns1='urn:Shuttle'><shuttle-response>"
         "<authorization return-code='0'/><command-set return-code='0' session-id='" +
         sessionId + "'><command return-code='" + code + "'>" + command +
         "</command></command-set></shuttle-response></ns1:liftoffResponse></SOAP-ENV:Body>"
         "</SOAP-ENV:Envelope>";
}

namespace {
std::string base64(const std::string& bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = text;
  g_free(text);
  return out;
}
}  // namespace

// Each piece is encoded by itself, so padding can occur in any element. The step is rounded up: 10
// bytes in 3 pieces give a step of 4 and elements of 4, 4 and 2 bytes, while 4 bytes in 3 pieces
// give a step of 2 and just two elements. `pieces` must be above zero.
std::string qElements(const std::string& bytes, int pieces) {
  std::string out;
  const size_t step = (bytes.size() + size_t(pieces) - 1) / size_t(pieces);
  // Empty input has a step of 0; the second condition lets it through once, for a single empty
  // element, and the break below keeps the loop from running forever.
  for (size_t at = 0; at < bytes.size() || (at == 0 && bytes.empty()); at += step) {
    out += "<q>" + base64(bytes.substr(at, step)) + "</q>";
    if (step == 0) break;
  }
  return out;
}

// Adds up the characters of the Base64 text between the tags, not the decoded bytes, each as a
// signed char. The sum is formed in unsigned arithmetic so that it wraps instead of overflowing;
// "<q>abc</q>" gives 97 + 98 + 99 = 294.
int checksumOf(const std::string& qElementsText) {
  int32_t sum = 0;
  size_t at = 0;
  while ((at = qElementsText.find("<q>", at)) != std::string::npos) {
    const size_t end = qElementsText.find("</q>", at);
    for (size_t i = at + 3; i < end; ++i)
      sum = int32_t(uint32_t(sum) + uint32_t(int32_t(static_cast<signed char>(qElementsText[i]))));
    at = end;
  }
  return sum;
}

// Builds the archive in a temporary file, reads it back and removes it. A name that is repeated
// replaces the earlier entry, and the name "@link" alone counts as an ordinary file because
// nothing would be left without the mark.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  char name[] = "/tmp/cachetest-zip-XXXXXX";
  const int fd = mkstemp(name);
  close(fd);
  unlink(name);
  int error = 0;
  zip_t* zip = zip_open(name, ZIP_CREATE | ZIP_TRUNCATE, &error);
  // libzip does not copy a source buffer and reads it only in zip_close, so the contents must stay
  // in place until then; the pointers keep their addresses fixed while the vector grows.
  std::vector<std::unique_ptr<std::string>> keep;
  for (const auto& [entryName, content] : entries) {
    const std::string mark = "@link";
    const bool link = entryName.size() > mark.size() &&
                      entryName.compare(entryName.size() - mark.size(), mark.size(), mark) == 0;
    const std::string real = link ? entryName.substr(0, entryName.size() - mark.size()) : entryName;
    keep.push_back(std::make_unique<std::string>(content));
    zip_source_t* source = zip_source_buffer(zip, keep.back()->data(), keep.back()->size(), 0);
    const zip_int64_t index = zip_file_add(zip, real.c_str(), source, ZIP_FL_OVERWRITE);
    // Zip keeps the Unix mode in the upper 16 bits of the external attributes, hence the shift;
    // the link's target is the entry's content.
    if (link)
      zip_file_set_external_attributes(zip, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                       zip_uint32_t(S_IFLNK | 0777) << 16);
  }
  zip_close(zip);
  std::string bytes = readFile(name);
  unlink(name);
  return bytes;
}

// Returns an empty string when the roster cannot be created or has no such server, so a caller
// should check before building paths on it.
std::string serverFolder() {
  IRosterPtr roster;
  if (FAILED(roster.CreateInstance(CLSID_Roster, nullptr, CLSCTX_ALL))) return {};
  IKitchenPtr kitchen;
  if (FAILED(roster->Item(_variant_t("Remote"), &kitchen)) || !kitchen) return {};
  BSTR id;
  kitchen->get_uniqueId(&id);
  return makePath(qorcache::cacheRoot(false), id, "");
}

std::string readFile(const std::string& path) { return bustest::readFile(path); }

// Uses lstat so that a symbolic link counts by itself, even when its target is missing.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Tests `done` before the deadline, so a condition already met succeeds even with a timeout of 0.
// The loop is run without blocking, and the short sleep comes only when nothing was dispatched,
// which lets queued events through without delay.
bool waitFor(const std::function<bool()>& done, int timeoutMs) {
  GMainContext* context = GetThreadMainContext();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(context, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

HRESULT CEventsSink::stateChange(tagRequestState state) {
  states.push_back(state);
  return S_OK;
}

HRESULT CEventsSink::onProgress(LONG progress, LONG progressMax) {
  this->progress.emplace_back(progress, progressMax);
  return S_OK;
}

// If the retriever cannot be created, `sink` stays null, which the destructor allows for.
// CreateInstance returns an object with a count of zero, so the AddRef is what keeps it alive.
Retrieval::Retrieval() {
  if (FAILED(retriever.CreateInstance(CLSID_Retriever, nullptr, CLSCTX_ALL))) return;
  CComObject<CEventsSink>::CreateInstance(&sink);
  sink->AddRef();
  CComPtr<IConnectionPointContainer> container;
  retriever->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container.p));
  CComPtr<IConnectionPoint> point;
  if (container) container->FindConnectionPoint(DIID__IRetrieverEvents, &point.p);
  if (point) point->Advise(static_cast<_IRetrieverEvents*>(sink), &cookie);
}

Retrieval::~Retrieval() {
  retriever = nullptr;
  if (sink) sink->Release();
}

tagRequestState Retrieval::state() {
  tagRequestState s = RS_NEW;
  retriever->get_state(&s);
  return s;
}

std::string Retrieval::path() {
  BSTR p;
  retriever->get_path(&p);
  return p;
}

// Counts from construction, as the list is not cleared here: to wait for a second event, pass 2,
// not 1.
bool Retrieval::waitForEvents(size_t count, int timeoutMs) {
  return waitFor([&] { return sink->states.size() >= count; }, timeoutMs);
}

}  // namespace cachetest
