/*
 * Gives a test program a private session on disk and, on request, a bus with the settings behind
 * it. The session is made when root() is first called, and the paths the other helpers build hang
 * below that folder. Until startSettingsService has a bus running, the bus address in the
 * environment points at a socket that is not there. startServices builds on startSettingsService,
 * and both run once per process, so the catalog name of the first call stays. The bus's process id
 * is shared with an exit handler, which stops the bus and then deletes the folder.
 */
#include "filters_env.h"

#include "platform/com/testing/bustest.h"
#include "platform/index/client.h"
#include "platform/win/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace filterstest {

namespace fs = std::filesystem;

namespace {

// Stays -1 until startSettingsService has started a bus. It is a global because the exit handler
// has to reach it.
pid_t g_bus = -1;

// Aborts when no folder could be made: with an empty root, the paths below would start at "/data"
// in the real file system.
std::string makeRoot() {
  std::string r = bustest::makeSessionRoot("filters-session");
  if (r.empty()) std::abort();
  bustest::useSessionFolders(r);
  // Nothing listens at this path, so a test that starts no bus cannot reach the bus of the user
  // who runs it.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + r + "/no-bus").c_str(), 1);
  // Logging depends on these folders being there, and filterLogs() lists the second one, which
  // throws if it is missing.
  fs::create_directories(r + "/data/Brevimark/Lumora/Debug");
  fs::create_directories(r + "/data/Brevimark/Lumora/Debug.Filter");
  // atexit takes a plain function pointer, so the lambda captures nothing and gets its data from
  // g_bus and root(). The bus is stopped before its folder goes. Setting FILTERS_KEEP leaves the
  // folder in place to be looked at.
  std::atexit([] {
    bustest::stopBus(g_bus);
    if (!std::getenv("FILTERS_KEEP")) {
      // The overload with an error code does not throw. An exception leaving an exit handler would
      // end the program through std::terminate.
      std::error_code ignored;
      fs::remove_all(root(), ignored);
    }
  });
  return r;
}

// The default field-property map: the system property set's fields.
const char kFields[] = R"(<field-property-map><fields>
<field attribute="title" property="doctitle" format="text" select="true"/>
<field attribute="supported" property="lumora_supported" format="i2" register-property="true" property-id="2" index="true" property-var-type="2" size-in-bytes="2"/>
<field attribute="content-type" property="lumora_content_type" format="text" register-property="true" property-id="3" index="true" property-var-type="31" size-in-bytes="64"/>
<field attribute="id" property="lumora_id" format="text" register-property="true" property-id="4" index="true" property-var-type="31" size-in-bytes="4"/>
<field attribute="subject" property="lumora_subject" format="text" register-property="true" property-id="5" index="true" property-var-type="31" size-in-bytes="4"/>
<field attribute="vdksummary" property="lumora_summary" format="text" register-property="true" property-id="6" index="true" property-var-type="31" size-in-bytes="4"/>
<field attribute="to" property="lumora_to" format="text" register-property="true" property-id="7" index="true" property-var-type="31" size-in-bytes="4"/>
<field attribute="cc" property="lumora_cc" format="text" register-property="true" property-id="8" index="true" property-var-type="31" size-in-bytes="4"/>
<field attribute="num-attachments" property="lumora_num_attachments" format="text" register-property="true" property-id="9" index="true" property-var-type="31" size-in-bytes="4"/>
<field attribute="attachment-info" property="lumora_attachment_info" format="text" register-property="true" property-id="10" index="true" property-var-type="31" size-in-bytes="4"/>
<field attribute="lumora_title" property="lumora_title" format="text" register-property="true" property-id="11" index="true" property-var-type="31" size-in-bytes="4"/>
<field attribute="from" property="lumora_from" format="text" register-property="true" property-id="12" index="true" property-var-type="31" size-in-bytes="4"/>
<field attribute="message-size" property="lumora_message_size" format="ui4" register-property="true" property-id="13" index="false" property-var-type="19" size-in-bytes="4"/>
<field attribute="catalog-type" property="lumora_catalog_type" format="text" register-property="true" property-id="14" index="true" property-var-type="31" size-in-bytes="4"/>
<field attribute="feed-name" property="lumora_feed_name" format="text" register-property="true" property-id="16" index="false" property-var-type="31" size-in-bytes="4"/>
<field attribute="file-attributes" property="lumora_file_attributes" format="text" register-property="true" property-id="19" index="true" property-var-type="31" size-in-bytes="4"/>
<field attribute="owner" property="" format="text" select="false"/>
</fields></field-property-map>)";

// Writes "yes" or "no" as REG_SZ data, whose size counts the closing zero, hence the + 1.
void setProductConfigured(bool configured) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, "SOFTWARE\\QOR\\Lumora", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::string value = configured ? "yes" : "no";
  RegSetValueExW(key, "configured", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 DWORD(value.size() + 1));
  RegCloseKey(key);
}

}  // namespace

const std::string& root() {
  // Never destroyed: the exit handler that makeRoot registers reads it, and
  // runs after the destructors of statics made later.
  static const std::string& r = *new std::string(makeRoot());
  return r;
}

// An existing folder is no error and keeps its content, so a second call with the same name
// returns the same folder.
std::string newFolder(const std::string& name) {
  const std::string path = root() + "/" + name;
  fs::create_directories(path);
  return path;
}

// Makes missing parent folders and replaces an existing file. The stream is a temporary, so the
// bytes are flushed and the file closed when the statement ends.
void writeFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string built(const std::string& relative) {
  return std::string(LUMORA_BUILD_DIR) + "/" + relative;
}

// root() comes first so that the registry written to is the session's own, and the product key is
// set before the library registers. A failure is recorded with ADD_FAILURE because the ASSERT
// macros need a function returning void.
bool registerFilters(bool unregister, bool configured) {
  root();
  setProductConfigured(configured);
  std::string err;
  const bool ok = bustest::registerLibrary(LUMORA_FILTERS_LIBRARY, unregister, &err,
                                           bustest::kRealRegistration);
  if (!ok) ADD_FAILURE() << err;
  return ok;
}

// The catalog's name goes into a single-quoted attribute as it stands, so it must hold no quote or
// markup. Its location is the "catalogs" folder below root(), the same one that
// newFolder("catalogs") gives.
std::string systemSettings(const std::string& catalog) {
  return std::string("<properties><stores>") +
         "<storage class='documents' type='hashtable' name='docs.stg' selected='false'/>"
         "<storage class='documents' type='jet' name='docs.qzstore' selected='true' "
         "provider='Microsoft.Jet.OLEDB.4.0;'/></stores><CIS>" +
         kFields + "<catalogs><catalog catalog-type='local' catalog-name='" + catalog +
         "' catalog-location='" + root() + "/catalogs'><scopes/></catalog></catalogs></CIS>" +
         "</properties>";
}

void startSettingsService(const std::string& catalog) {
  static bool started = false;
  if (started) return;
  // Set before the work, so a failed start is not tried again by the next test.
  started = true;
  const std::string state = root() + "/state/Brevimark/Lumora";
  fs::create_directories(state);
  writeFile(state + "/system.xml", systemSettings(catalog));
  std::string err;
  for (const char* program : {"indexsvc/qorLumoraSvc", "settings/qorProperties"})
    ASSERT_EQ(bustest::run({built(program), "RegServer"}, nullptr, &err), 0) << program << err;
  std::string address;
  g_bus = bustest::startBus(root(), &address);
  ASSERT_GT(g_bus, 0);
  // Replaces the dead address from makeRoot. Programs started from here on inherit the new one.
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

// If the settings service already runs for another catalog, that catalog stays and the name given
// here has no effect.
void startServices(const std::string& catalog) {
  static bool started = false;
  if (started) return;
  started = true;
  startSettingsService(catalog);
  std::string err;
  ASSERT_EQ(bustest::run({built("platform/index/ciservice"), "-RegServer"}, nullptr, &err), 0)
      << err;
  ASSERT_TRUE(bustest::registerLibrary(built("tools/libqortools.so"), false, &err)) << err;
  ASSERT_TRUE(registerFilters());
}

// The files come in no particular order and hold everything logged so far in the program. Callers
// therefore look for text of their own or compare counts before and after.
std::string filterLogs() {
  std::string text;
  for (const auto& entry : fs::directory_iterator(root() + "/data/Brevimark/Lumora/Debug.Filter"))
    text += readFile(entry.path());
  return text;
}

void indexFolder(const std::string& catalog, const std::string& docs) {
  namespace client = ci::client;
  client::addScope(catalog, {docs, false, ""});
  if (!client::isIndexerRunning()) client::startIndexer();
  // The pause gives the new scope time to be picked up before idleness is judged. The wait after
  // it lasts at most 90 seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_TRUE(client::waitUntilIdle(catalog, 90000));
}

// Does nothing when no indexer runs. Otherwise it asks for the stop and waits up to 20 seconds for
// the process to go.
void stopIndexer() {
  try {
    if (ci::client::isIndexerRunning()) {
      ci::client::stopIndexer();
      ci::client::waitForIndexer(false, 20000);
    }
  } catch (...) {
  }
}

}  // namespace filterstest
