// The settings program and the real tray program together, on an X server
// and a bus of the test's own: skins switched off on the sheet's Skins page
// by the keyboard and confirmed with Enter make the tray, told by the
// program once the sheet is gone, offer to restart the open viewer, and
// restart it once the offer is taken. The viewer the tray starts is the
// tray's recording stand-in in the settings server's folder.
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/ui/tests/xinput.h"
#include "platform/win/kernel.h"
#include "indexsvc/qorlumorasvc.h"
#include "program.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using setuptest::built;
using setuptest::Program;

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("adminsetup-restart-test", kWithBus) {}

 protected:
  void prepareFolders() override {
    fs::create_directories(root() + "/state/Brevimark/Lumora");
    fs::create_directories(root() + "/data/Brevimark/Lumora/Debug");
    bustest::writeFile(root() + "/state/Brevimark/Lumora/system.xml",
                       "<properties><user name='me'/><repository><user location=''/></repository>"
                       "<stores><storage class='documents' type='jet' name='docs.qzstore' selected='true' "
                       "provider='Microsoft.Jet.OLEDB.4.0;'/></stores><thumbnail enabled='false'/>"
                       "<CIS><catalogs/></CIS></properties>");
    bustest::writeFile(root() + "/data/Brevimark/Lumora/user.xml",
                       "<properties><general><query-bar auto-start='true'/><notifications><ui enabled='false' "
                       "check-interval='1'/></notifications></general><email enabled='false' paused='false' "
                       "check-interval='15' idle-mode='false' idle-trigger='1'/><pim paused='false' "
                       "check-interval='15' idle-mode='false' idle-trigger='1'/><feeds paused='false' "
                       "check-interval='60'><feeds-list/></feeds><skins enabled='true' selected='default' "
                       "dirty='true'/></properties>");
  }
  void setUpSession() override {
    std::string err;
    for (const char* program : {"platform/index/ciservice", "indexsvc/qorLumoraSvc", "settings/qorProperties",
                                "monitors/qorMonitor", "thumbservice/qorTMonitor"})
      ASSERT_TRUE(bustest::registerServer(built(program), &err)) << program << ": " << err;
    for (const char* library : {"platform/index/libindexadmin.so", "tools/libqortools.so",
                                "filters/libqorFilters.so", "platform/mail/liblumora_mail.so"})
      ASSERT_TRUE(bustest::registerLibrary(built(library), false, &err)) << library << ": " << err;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }
};

// The display first: the bus and the servers it starts take its DISPLAY.
const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);
const auto* const gSession = ::testing::AddGlobalTestEnvironment(new Session);

const std::string& root() { return bustest::SessionEnvironment::root(); }

std::string userSetting(const char* xpath) {
  IqorPropertiesPtr settings;
  EXPECT_EQ(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  if (!settings) return "<none>";
  VARIANT value;
  EXPECT_EQ(settings->getXPath(xpath, _variant_t("<none>"), &value), S_OK);
  return _bstr_t(_variant_t(value)).str();
}

// The programs' logs, for failure messages.
std::string logs() {
  std::string text;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(root() + "/data/Brevimark/Lumora/Debug", error))
    text += "\n" + entry.path().filename().string() + ":\n" + bustest::readFile(entry.path());
  return text;
}

std::string standinLog() { return root() + "/standins.log"; }
std::string started() { return fs::exists(standinLog()) ? bustest::readFile(standinLog()) : std::string(); }

constexpr UINT kViewerOpened = WM_USER + 305;

// The titles of the windows on the screen, for failure messages.
std::string shownTitles() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return "<no display>";
  std::string titles;
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      char* name = nullptr;
      if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
          XFetchName(display, children[i], &name) && name)
        titles += std::string("[") + (*name ? name : "<untitled>") + "]";
      if (name) XFree(name);
    }
    if (children) XFree(children);
  }
  XCloseDisplay(display);
  return titles;
}

TEST(SettingsSheetAndTray, SkinsSwitchedOffOnTheSheetMakeTheTrayRestartTheOpenViewer) {
  setenv("LUMORA_TRAY_STANDIN_LOG", standinLog().c_str(), 1);
  HANDLE noNag = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_Viewer_ShutdownNoNag");
  ASSERT_NE(noNag, nullptr);
  Program tray(built("tray/qorLmrUI"), "/quiet");
  HWND trayWindow = nullptr;
  ASSERT_TRUE(uitest::waitFor([&] { return (trayWindow = FindWindowW(nullptr, "Lumora TrayUI")) != nullptr; }, 60));
  // The tray's start-up has run to its end: it started the query bar.
  ASSERT_TRUE(uitest::waitFor([] { return started().find("qorView|/querybar") != std::string::npos; }, 60))
      << started();
  PostMessageW(trayWindow, kViewerOpened, 0, 0);

  Program settings(built("admin/setup/qorLmrAdmin"), "/admin:Skins");
  int code = -1;
  ASSERT_TRUE(uitest::waitFor([] { return FindWindowW(nullptr, "Brevimark Lumora Settings") != nullptr; }, 60))
      << shownTitles() << " ended " << settings.ended(&code) << " " << code << logs();
  // The tray heard that the sheet opens: the flag left "true" went back.
  ASSERT_TRUE(uitest::waitFor([] { return userSetting("/*/skins/@dirty") == "false"; }, 30));

  // The sheet is centred on the screen; keys go to the window under the
  // pointer. "&Enable Skins" by its mnemonic, then Enter for OK.
  uitest::XInput input;
  ASSERT_TRUE(input.ok());
  ASSERT_TRUE(input.pointAtWindowAt(GetSystemMetrics(SM_CXSCREEN) / 2, GetSystemMetrics(SM_CYSCREEN) / 2));
  input.chord(XK_Alt_L, XK_e);
  input.key(XK_Return);
  ASSERT_TRUE(uitest::waitFor([&] { return settings.ended(&code); }, 60)) << shownTitles();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(userSetting("/*/skins/@enabled"), "false");
  EXPECT_EQ(userSetting("/*/skins/@dirty"), "true");

  // The tray's offer, then the restart once it is taken.
  ASSERT_TRUE(uitest::waitFor([] { return FindWindowW(nullptr, "Restart Lumora") != nullptr; }, 60))
      << shownTitles();
  EXPECT_EQ(WaitForSingleObject(noNag, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(uitest::waitFor([&] {
    if (input.pointAtWindowAt(GetSystemMetrics(SM_CXSCREEN) / 2, GetSystemMetrics(SM_CYSCREEN) / 2))
      input.key(XK_Return);
    return FindWindowW(nullptr, "Restart Lumora") == nullptr;
  }, 60));
  EXPECT_TRUE(uitest::waitFor([] { return started().find("qorView|/viewer") != std::string::npos; }, 30))
      << started();
  EXPECT_EQ(WaitForSingleObject(noNag, 0), WAIT_OBJECT_0);

  PostMessageW(trayWindow, WM_CLOSE, 0, 0);
  EXPECT_TRUE(uitest::waitFor([&] { return tray.ended(&code); }, 90));
  CloseHandle(noNag);
}

}  // namespace
