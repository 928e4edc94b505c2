// What the thumbnail service tests share.
#include "thumb_test_support.h"

#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/registry.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

namespace thumbtest {

namespace fs = std::filesystem;

namespace {

// Sets up the private session in which the thumbnail tests run and gives them helpers for files,
// registry keys, settings and stored records. The Session environment chooses a short runtime
// folder, then registers the tools library and the monitor, all before the first test. Tests that
// use the document store also call registerStoreServers, which writes system.xml and then
// registers the remaining servers. The helpers report failure through their return values or
// through test assertions.
class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("thumb-test", kWithBus) {}

 protected:
  // The agents' pipes are sockets in the runtime folder, named by a GUID:
  // below the session's deep temporary folder their paths would not fit a
  // socket address, so the session (the bus and all it starts) gets a
  // short runtime folder of its own.
  void prepareFolders() override {
    // mkdtemp writes the chosen name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/tr-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    runtime_ = folder;
    setenv("XDG_RUNTIME_DIR", folder, 1);
  }
  void tearDownSession() override {
    std::error_code ignored;
    // The path is empty when no folder was made, and then nothing is removed. Errors are dropped
    // so that cleanup cannot fail the run.
    if (!runtime_.empty()) fs::remove_all(runtime_, ignored);
  }

  void setUpSession() override {
    std::string err;
    ASSERT_TRUE(bustest::registerLibrary(built("tools/libqortools.so"), false, &err)) << err;
    ASSERT_TRUE(bustest::registerServer(built("thumbservice/qorTMonitor"), &err)) << err;
  }

 private:
  std::string runtime_;
};

// Registered during static initialisation, so it is in place before the tests run. The test
// framework owns the object and deletes it.
const auto* const session [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(new Session);

}  // namespace

std::string built(const std::string& relativePath) {
  return std::string(LUMORA_BUILD_DIR) + "/" + relativePath;
}

int run(const std::vector<std::string>& argv, std::string* err) {
  return bustest::run(argv, nullptr, err);
}

pid_t ownerPid(const std::string& busName) { return bustest::ownerPid(busName); }

bool processEnds(pid_t pid, int timeoutMs) { return bustest::processEnds(pid, timeoutMs); }

std::string stateFolder() {
  const std::string folder = bustest::SessionEnvironment::root() + "/state/Brevimark/Lumora";
  fs::create_directories(folder);
  return folder;
}

// Without a value only the key is created. With one, a value of that name is set to empty text,
// whose size of 1 is the terminating null.
bool createClassesKey(const std::string& key, const char* value) {
  HKEY handle = nullptr;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_WRITE, nullptr, &handle, nullptr) != ERROR_SUCCESS)
    return false;
  bool ok = true;
  if (value)
    ok = RegSetValueExW(handle, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1) ==
         ERROR_SUCCESS;
  RegCloseKey(handle);
  return ok;
}

// Creates the key through createClassesKey, then opens it again to store the maker as its default
// value. For the extension "abc" the key is .abc\qorThumbnail. An earlier maker is overwritten.
bool registerMaker(const std::string& extension, const std::string& maker) {
  const std::string name = "." + extension + "\\qorThumbnail";
  HKEY handle = nullptr;
  if (!createClassesKey(name) ||
      RegOpenKeyExW(HKEY_CLASSES_ROOT, name.c_str(), 0, KEY_WRITE, &handle) != ERROR_SUCCESS)
    return false;
  // The size includes the terminating null, as REG_SZ data requires.
  const bool ok = RegSetValueExW(handle, "", 0, REG_SZ, reinterpret_cast<const BYTE*>(maker.c_str()),
                                 DWORD(maker.size() + 1)) == ERROR_SUCCESS;
  RegCloseKey(handle);
  return ok;
}

}  // namespace thumbtest

#include "indexsvc/qorlumorasvc.h"
#include "runtime/document.h"

#include <fstream>

namespace thumbtest {

// Replaces the whole file, so settings from an earlier call are lost unless they are passed again
// in rest, which must be well-formed elements.
void writeSystemSettings(const std::string& rest) {
  std::ofstream(stateFolder() + "/system.xml")
      << "<properties><stores>"
         "<storage class='documents' type='hashtable' name='docs.stg' selected='false'/>"
         "<storage class='documents' type='jet' name='docs.qzstore' selected='true' "
         "provider='Microsoft.Jet.OLEDB.4.0;'/>"
         "</stores>"
      << rest << "</properties>";
}

// The settings are on disk before any server is registered. The first failed registration ends the
// function, leaving the later programs unregistered.
void registerStoreServers() {
  writeSystemSettings("<thumbnail email='true'/>");
  std::string err;
  for (const char* program : {"indexsvc/qorLumoraSvc", "settings/qorProperties",
                              "launcher/qorLaunch", "thumbservice/thumbTestSettings"}) {
    ASSERT_TRUE(bustest::registerServer(built(program), &err)) << program << ": " << err;
  }
}

void writeFileAged(const std::string& path, const std::string& text, int age) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  // Set after the stream has closed, since writing the text would move the time back to now. An
  // age of 100 is therefore older than an age of 10.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age));
}

std::string recordXml(const std::string& key, int flag, const std::string& catalogType,
                      const std::string& contentType) {
  CLumoraDocument record(key);
  record.setProperty("thumbnail-flag", std::to_string(flag));
  record.setProperty("catalog-type", catalogType);
  // An empty type leaves the property out instead of storing an empty one.
  if (!contentType.empty()) record.setProperty("content-type", contentType);
  return record.getXML().str();
}

// Opens its own accessor, so it reads what the store holds and not a copy kept by the test. COM
// must be initialised on the calling thread. The bracketed texts make a failed comparison show
// which step went wrong.
std::string storedProperty(const std::string& key, const std::string& name) {
  ILumoraStorageAccessorPtr store;
  if (FAILED(store.CreateInstance(CLSID_LumoraStorageAccessor, nullptr, CLSCTX_ALL)))
    return "<no store>";
  BSTR xml;
  if (store->getDocument(key, &xml) != S_OK) return "<missing>";
  return CLumoraDocument(_bstr_t(xml)).getProperty(name);
}

}  // namespace thumbtest
