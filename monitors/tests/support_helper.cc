// What the monitor server tests share.
#include "monitor_support.h"

#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "settings/qorproperties.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace montest {

namespace {

// Test environment shared by the whole program: once the private bus session is up, it registers
// the freshly built monitor server there, so that tests can reach it through activation.
class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("monitor-test", kWithBus) {
    // Before the bus starts: the servers it starts inherit the zone.
    setenv("TZ", "America/New_York", 1);
    // setenv alone changes only the environment; tzset makes this process's own time conversions
    // use the zone as well, so the test and its servers agree on local time.
    tzset();
  }

 protected:
  void setUpSession() override {
    std::string err;
    ASSERT_TRUE(bustest::registerServer(built("monitors/qorMonitor"), &err)) << err;
  }
};

// Registered while statics are initialised, so it is in place before the tests run. googletest
// takes ownership of the object and deletes it.
const auto* const session [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(new Session);

}  // namespace

std::string built(const std::string& relativePath) {
  return std::string(LUMORA_BUILD_DIR) + "/" + relativePath;
}

std::string feedFile(const std::string& name) {
  return std::string(LUMORA_TEST_SOURCE_DIR) + "/tests/feeds/" + name;
}

std::string readFile(const std::string& path) { return bustest::readFile(path); }

void writeFile(const std::string& path, const std::string& bytes) {
  bustest::writeFile(path, bytes);
}

// Gives the expected text for a comparison with `actual`. When LUMORA_UPDATE_GOLDEN is set, even
// to an empty value, the stored file is overwritten and `actual` comes back, so the comparison
// then holds by construction.
std::string golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(LUMORA_TEST_SOURCE_DIR) + "/tests/golden/" + name;
  if (getenv("LUMORA_UPDATE_GOLDEN")) {
    writeFile(path, actual);
    return actual;
  }
  return readFile(path);
}

int run(const std::vector<std::string>& argv, std::string* err) {
  return bustest::run(argv, nullptr, err);
}

pid_t ownerPid(const std::string& busName) { return bustest::ownerPid(busName); }

bool processEnds(pid_t pid, int timeoutMs) { return bustest::processEnds(pid, timeoutMs); }

// Created unowned: the name's existence is the signal, and it lasts at least as long as this
// object keeps its handle open.
TrayMutex::TrayMutex() : mutex_(CreateMutexW(nullptr, FALSE, "Global\\QOR_Lumora_UI_Running")) {}

TrayMutex::~TrayMutex() {
  if (mutex_) CloseHandle(mutex_);
}

// A DATE counts days from 30 December 1899, with the time as the fraction: 1.5 gives "1899-12-31
// 12:00:00".
std::string dateText(DATE date) {
  SYSTEMTIME st{};
  VariantTimeToSystemTime(date, &st);
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay,
                st.wHour, st.wMinute, st.wSecond);
  return text;
}

// Calls may arrive on another thread than the one that reads the records, so both sides take the
// lock, and `inserts` hands out a copy.
HRESULT CTestFeedsStore::insert(BSTR itemKey, DATE itemDate, BSTR itemVersion, BSTR itemXML) {
  std::lock_guard<std::mutex> hold(lock_);
  inserts_.push_back({itemKey, itemDate, itemVersion, itemXML});
  return S_OK;
}

std::vector<CTestFeedsStore::Insert> CTestFeedsStore::inserts() {
  std::lock_guard<std::mutex> hold(lock_);
  return inserts_;
}

// Registration happens once per process, on the first call; the settings are stored anew on each
// call. The lambda returns a value, so it can use EXPECT but not ASSERT.
void useSettingsServers(const std::string& systemXml) {
  static const bool registered = [] {
    std::string err;
    EXPECT_TRUE(bustest::registerServer(built("settings/qorProperties"), &err)) << err;
    EXPECT_TRUE(bustest::registerServer(built("indexsvc/qorLumoraSvc"), &err)) << err;
    return true;
  }();
  (void)registered;
  IqorPropertiesPtr system;
  ASSERT_EQ(system.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(system->setXPath("/", _variant_t(systemXml)), S_OK);
}

// "jet" or "xml" selects one of the two fixed stores; another non-empty name adds a third,
// selected store of that type; an empty name leaves none selected. `more` goes in as raw XML.
std::string systemSettings(const std::string& selected, const std::string& more) {
  return "<properties><stores>"
         "<storage class='feeds' type='jet' name='feeds.qzstore' selected='" +
         std::string(selected == "jet" ? "true" : "false") +
         "'/><storage class='feeds' type='xml' name='feeds.xml' selected='" +
         std::string(selected == "xml" ? "true" : "false") + "'/>" +
         (selected != "jet" && selected != "xml" && !selected.empty()
              ? "<storage class='feeds' type='" + selected + "' name='x' selected='true'/>"
              : std::string()) +
         "</stores>" + more + "</properties>";
}

std::string feedsFolder() {
  IPropertiesPtr user;
  EXPECT_EQ(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  BSTR folder;
  EXPECT_EQ(user->getUserFeedsPath(&folder), S_OK);
  return folder;
}

// The returned pointer holds a reference. `*store` is a plain pointer for looking at the records,
// usable only while some reference remains.
IFeedsStorePtr newStore(CComObject<CTestFeedsStore>** store) {
  EXPECT_EQ(CComObject<CTestFeedsStore>::CreateInstance(store), S_OK);
  return IFeedsStorePtr(static_cast<IFeedsStore*>(*store));
}

}  // namespace montest
