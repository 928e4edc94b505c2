// The General page in the settings sheet, over the build tree's user
// settings server on a bus of the test's own: what it shows of the stored
// settings, what it stores after OK, and the start-up entry.
#include "admin/settings/adminsheet.h"
#include "admin/settings/generalpage.h"
#include "admin/settings/tests/sheetdriver.h"

#include "indexsvc/qorlumorasvc.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Servers and libraries are taken from the build tree, so the tests run the programs just built.
std::string built(const std::string& relative) { return std::string(LUMORA_BUILD_DIR) + "/" + relative; }

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("generalpage-test", kWithBus) {}

 protected:
  // The servers must be registered on the session's bus before a test creates its first settings
  // object. An ASSERT ends the set-up at the first program that cannot be registered and names it.
  void setUpSession() override {
    std::string err;
    for (const std::string& program : {built("platform/index/ciservice"), built("indexsvc/qorLumoraSvc"),
                                       built("settings/qorProperties")})
      ASSERT_TRUE(bustest::registerServer(program, &err)) << program << ": " << err;
    ASSERT_TRUE(bustest::registerLibrary(built("platform/index/libindexadmin.so"), false, &err)) << err;
    // The multithreaded apartment, so that COM objects made here can be called from any of its
    // threads.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }
};

const auto* const gSession = ::testing::AddGlobalTestEnvironment(new Session);

std::vector<std::string> gErrors;
// Takes the place of the sheet's error box, which would otherwise wait for somebody to press a
// button. TearDown fails the test if anything was noted.
void recordError(HWND, const std::string& text, const std::string& caption) {
  gErrors.push_back(caption + "|" + text);
}

IqorPropertiesPtr userSettings() {
  IqorPropertiesPtr properties;
  EXPECT_EQ(properties.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  return properties;
}

// The default tells a setting that is not stored from one that is stored with some value: reading
// an absent setting still returns S_OK, with "<missing>" as the value.
std::string userSetting(const std::string& xpath) {
  VARIANT value;
  EXPECT_EQ(userSettings()->getXPath(xpath, _variant_t("<missing>"), &value), S_OK);
  return _bstr_t(_variant_t(value)).str();
}

using admintest::waitFor;

bool checked(HWND page, int id) { return SendMessageW(GetDlgItem(page, id), BM_GETCHECK, 0, 0) == BST_CHECKED; }

std::string text(HWND window) {
  char buffer[64] = {};
  GetWindowTextW(window, buffer, sizeof buffer);
  return buffer;
}

// What the page shows on opening, before the test changes anything on it.
struct Shown {
  bool startUp = false, queryBar = false, balloons = false, secondsEnabled = false;
  std::string seconds;
};

// Opens the sheet on the page, notes what it shows, lets `edit` work on
// the page, then presses OK.
void runPage(CGeneralPage& page, Shown& shown, const std::function<void(HWND)>& edit) {
  // The controls are read before `edit` runs and before OK, since the page's windows are gone once
  // the sheet has ended. The result 1 means that the sheet was left with its changes saved.
  EXPECT_EQ(admintest::driveSheet({&page}, {&page}, "", [&](HWND window, HWND current) {
    shown.startUp = checked(current, CGeneralPage::kStartUp);
    shown.queryBar = checked(current, CGeneralPage::kQueryBar);
    shown.balloons = checked(current, CGeneralPage::kBalloons);
    shown.secondsEnabled = IsWindowEnabled(GetDlgItem(current, CGeneralPage::kSeconds));
    shown.seconds = text(GetDlgItem(current, CGeneralPage::kSeconds));
    edit(current);
    PropSheet_PressButton(window, PSBTN_OK);
  }), 1);
}

// Replaces the whole element, so nothing a former case stored is left. Some cases depend on this,
// because they test what the page shows for a missing start-up or query-bar element.
void setGeneral(const std::string& xml) {
  ASSERT_EQ(userSettings()->setXPath("/*/general", _variant_t(xml)), S_OK);
}

std::string startupEntry() {
  const std::string path = std::string(g_get_user_config_dir()) + "/autostart/LumoraUI.desktop";
  return fs::exists(path) ? bustest::readFile(path) : std::string("<none>");
}

class GeneralPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AdminSheet::setErrorBox(&recordError);
    gErrors.clear();
  }
  void TearDown() override {
    AdminSheet::setErrorBox(nullptr);
    // front() is evaluated only when the check fails, that is, when the list holds at least one
    // error.
    EXPECT_TRUE(gErrors.empty()) << gErrors.front();
  }
};

TEST_F(GeneralPageTest, ShowsAndStoresTheEdgeCasesOfTheStoredSettings) {
  // Only a lower-case "true" counts as on: "TRUE" shows the balloons off, and "1" shows the query
  // bar off. A missing query bar shows as on. An interval of 0 is shown and stored as 1. Typing 0,
  // 86401 or letters leaves the stored 25 as it was.
  const struct {
    const char* general;
    Shown shown;
    const char* typed;  // into the seconds box, or null
    const char* storedSeconds;
    const char* storedQueryBar;
    const char* storedEnabled;
  } cases[] = {
      {"<general><start-up auto-start='true'/><notifications><ui enabled='TRUE' check-interval='0'/>"
       "</notifications></general>",
       {true, true, false, false, "1"}, nullptr, "1", "true", "false"},
      {"<general><start-up auto-start='false'/><query-bar auto-start='false'/><notifications>"
       "<ui enabled='true' check-interval='40000'/></notifications></general>",
       {false, false, true, true, "40000"}, nullptr, "40000", "false", "true"},
      {"<general><query-bar auto-start='1'/><notifications><ui enabled='true' check-interval='25'/>"
       "</notifications></general>",
       {false, false, true, true, "25"}, "0", "25", "false", "true"},
      {"<general><notifications><ui enabled='true' check-interval='25'/></notifications></general>",
       {false, true, true, true, "25"}, "86401", "25", "true", "true"},
      {"<general><notifications><ui enabled='true' check-interval='25'/></notifications></general>",
       {false, true, true, true, "25"}, "letters", "25", "true", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.general + std::string(" typed ") + (c.typed ? c.typed : "nothing"));
    setGeneral(c.general);
    CGeneralPage page;
    Shown shown;
    runPage(page, shown, [&](HWND current) {
      // Null means that the box is left alone, which shows what OK stores without any typing.
      if (c.typed) SetWindowTextW(GetDlgItem(current, CGeneralPage::kSeconds), c.typed);
    });
    EXPECT_EQ(shown.startUp, c.shown.startUp);
    EXPECT_EQ(shown.queryBar, c.shown.queryBar);
    EXPECT_EQ(shown.balloons, c.shown.balloons);
    EXPECT_EQ(shown.secondsEnabled, c.shown.secondsEnabled);
    EXPECT_EQ(shown.seconds, c.shown.seconds);
    EXPECT_EQ(userSetting("/*/general/notifications/ui/@check-interval"), c.storedSeconds);
    EXPECT_EQ(userSetting("/*/general/query-bar/@auto-start"), c.storedQueryBar);
    EXPECT_EQ(userSetting("/*/general/notifications/ui/@enabled"), c.storedEnabled);
  }
}

TEST_F(GeneralPageTest, TheStartUpBoxWritesAndDeletesTheStartUpEntry) {
  setGeneral("<general><start-up auto-start='false'/><notifications><ui enabled='false' "
             "check-interval='10'/></notifications></general>");
  BSTR folder;
  ASSERT_EQ(IPropertiesPtr(userSettings())->getExecutableDirectoryPath(&folder), S_OK);
  const std::string program = _bstr_t(folder).str() + "/qorLmrUI";
  // Checked first, then unchecked, so that the second round has an entry to delete.
  for (bool check : {true, false}) {
    SCOPED_TRACE(check);
    CGeneralPage page;
    Shown shown;
    runPage(page, shown, [&](HWND current) {
      SendMessageW(GetDlgItem(current, CGeneralPage::kStartUp), BM_SETCHECK, check ? BST_CHECKED : BST_UNCHECKED, 0);
    });
    EXPECT_EQ(userSetting("/*/general/start-up/@auto-start"), check ? "true" : "false");
    const std::string entry = startupEntry();
    // The line breaks on both sides make sure that the command is the whole Exec line and not a
    // part of a longer one.
    if (check) EXPECT_NE(entry.find("\nExec=" + program + " /quiet\n"), std::string::npos) << entry;
    else EXPECT_EQ(entry, "<none>");
  }
}

TEST_F(GeneralPageTest, NothingIsWrittenWhenThePageWasNeverShown) {
  setGeneral("<general><start-up auto-start='false'/><notifications><ui enabled='false' "
             "check-interval='10'/></notifications></general>");
  CGeneralPage page;
  // Saving a page that has no window must succeed without writing. The query bar proves it: the
  // element is absent beforehand, and a save that wrote the page's values would have created the
  // attribute.
  EXPECT_TRUE(page.updateConfiguration(0));
  EXPECT_EQ(userSetting("/*/general/start-up/@auto-start"), "false");
  EXPECT_EQ(userSetting("/*/general/query-bar/@auto-start"), "<missing>");
}

}  // namespace
