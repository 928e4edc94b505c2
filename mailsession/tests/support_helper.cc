// What the mail session tests share.
#include "session_support.h"

#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/com/wire.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace mailtest {

namespace fs = std::filesystem;

namespace {

// Gives the tests one shared environment: folders and settings under root(), then the COM
// libraries and servers they call.
class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("mail-test", kWithBus) {
    // Before the bus starts: the servers it starts inherit the zone.
    setenv("TZ", "America/New_York", 1);
    tzset();
  }

 protected:
  void prepareFolders() override {
    const std::string state = root() + "/state/Brevimark/Lumora";
    fs::create_directories(state);
    fs::create_directories(root() + "/repository");
    // The sessions log here (the folder switches logging on).
    fs::create_directories(root() + "/data/Brevimark/Lumora/Debug");
    // The user location must stay the folder made above, which is also the path repository()
    // returns.
    writeFile(state + "/system.xml", "<system><repository><user location=\"" + root() +
                                         "/repository\"/></repository></system>");
  }
  // ASSERT_TRUE returns from this method, so the first registration that fails leaves the later
  // ones undone.
  void setUpSession() override {
    std::string err;
    ASSERT_TRUE(bustest::registerLibrary(built("tools/libqortools.so"), false, &err)) << err;
    ASSERT_TRUE(bustest::registerServer(built("thumbservice/thumbTestSettings"), &err)) << err;
    ASSERT_TRUE(bustest::registerServer(built("mailsession/qorMailSession"), &err)) << err;
    ASSERT_TRUE(bustest::registerServer(built("settings/qorProperties"), &err)) << err;
    // The mail layer: the MAPI client library and the object model.
    ASSERT_TRUE(bustest::registerLibrary(MAILTEST_MAIL_LIBRARY, false, &err)) << err;
  }
};

// googletest owns and deletes the environment, so nothing here may. The initializer adds it before
// main, in time for RUN_ALL_TESTS.
const auto* const session [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(new Session);

}  // namespace

std::string built(const std::string& relativePath) {
  return std::string(LUMORA_BUILD_DIR) + "/" + relativePath;
}

std::string readFile(const std::string& path) { return bustest::readFile(path); }

void writeFile(const std::string& path, const std::string& bytes) {
  bustest::writeFile(path, bytes);
}

int run(const std::vector<std::string>& argv, std::string* err) {
  return bustest::run(argv, nullptr, err);
}

bool processEnds(pid_t pid, int timeoutMs) { return bustest::processEnds(pid, timeoutMs); }

std::string repository() { return bustest::SessionEnvironment::root() + "/repository"; }

std::string mailLog() {
  return readFile(bustest::SessionEnvironment::root() + "/data/Brevimark/Lumora/Debug/qorMail.log");
}

// A size taken before a step is the byte offset in a later mailLog() where new text begins, as
// long as the log is only appended to.
size_t mailLogSize() { return mailLog().size(); }

std::vector<std::string> filesOf(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // With the error code, a folder that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(folder, error))
    names.push_back(entry.path().filename().string());
  // The order of a directory iteration is unspecified.
  std::sort(names.begin(), names.end());
  return names;
}

// FALSE leaves the mutex unowned: the open handle alone keeps the name in existence.
TrayMutex::TrayMutex() : mutex_(CreateMutexW(nullptr, FALSE, "Global\\QOR_Lumora_UI_Running")) {}

TrayMutex::~TrayMutex() {
  if (mutex_) CloseHandle(mutex_);
}

HRESULT CTestMailStore::insert(BSTR messageID, DATE messageDate, VARIANT_BOOL sent) {
  std::lock_guard<std::mutex> hold(lock_);
  inserts_.push_back({messageID, messageDate, sent});
  return S_OK;
}

// Returns a copy made under the lock, so a caller can walk it while insert adds more.
std::vector<CTestMailStore::Insert> CTestMailStore::inserts() {
  std::lock_guard<std::mutex> hold(lock_);
  return inserts_;
}

// CreateInstance gives an object with a reference count of zero, and the returned pointer takes
// the first reference. The raw pointer in store holds none, so it is good only while a reference
// lives.
IMailStorePtr newStore(CComObject<CTestMailStore>** store) {
  EXPECT_EQ(CComObject<CTestMailStore>::CreateInstance(store), S_OK);
  return IMailStorePtr(static_cast<IMailStore*>(*store));
}

std::string dateText(DATE date) {
  // A DATE counts days from 1899-12-30 with the time as the fraction: 1.5 gives 1899-12-31
  // 12:00:00.
  SYSTEMTIME st{};
  VariantTimeToSystemTime(date, &st);
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay,
                st.wHour, st.wMinute, st.wSecond);
  return text;
}

pid_t serverPid(IUnknown* object) {
  std::string owner;
  if (!com::objectLocation(object, &owner, nullptr)) return 0;
  return bustest::ownerPid(owner);
}

}  // namespace mailtest
