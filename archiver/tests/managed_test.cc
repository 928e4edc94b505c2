// qorArchiver as a program under a window manager (openbox on a display of
// the test's own), on the test's bus with the system's services: a second
// start brings the first window forward; a selected skin that does not load
// gives its one message and then the plain window, which the manager
// frames as any other.
#include "archiver/archiverframe.h"
#include "archiver/tests/program_helper.h"
#include "platform/com/com.h"
#include "settings/qorproperties.h"

#include <gtest/gtest.h>
// After GoogleTest: X11 defines None and Bool.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

#include "platform/ui/tests/manageddisplay.h"

namespace {

using archivertest::built;
using archivertest::Child;
using archivertest::root;
using archivertest::TrayRecorder;

const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::ManagedDisplayEnvironment);
const auto* const gSession = ::testing::AddGlobalTestEnvironment(new archivertest::Session("archiver-managed-test"));

// A window property of 32-bit items (windows, cardinals).
std::vector<unsigned long> property(Display* x, ::Window w, const char* name, Atom kind) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(x, w, XInternAtom(x, name, 0), 0, 16, 0, kind, &type, &format, &count, &after, &data) ==
          0 &&
      type == kind && format == 32)
    out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
  if (data) XFree(data);
  return out;
}

std::string windowName(Display* x, ::Window w) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(x, w, &name) && name) out = name;
  if (name) XFree(name);
  return out;
}

// The window the manager made active, by its title ("" for none).
std::string activeTitle(Display* x) {
  const auto active = property(x, DefaultRootWindow(x), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  return active.empty() || !active[0] ? std::string() : windowName(x, active[0]);
}

// The managed client window titled `title` (the manager lists them).
::Window clientTitled(Display* x, const std::string& title) {
  for (unsigned long w : property(x, DefaultRootWindow(x), "_NET_CLIENT_LIST", XA_WINDOW))
    if (windowName(x, w) == title) return w;
  return 0;
}

class ArchiverManaged : public ::testing::Test {
 protected:
  void SetUp() override {
    x_ = XOpenDisplay(nullptr);
    ASSERT_NE(x_, nullptr);
    running_ = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_Running");
    shutdown_ = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora shutdown event");
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  }
  void TearDown() override {
    CoUninitialize();
    CloseHandle(shutdown_);
    CloseHandle(running_);
    if (x_) XCloseDisplay(x_);
  }
  // Ends a started archiver through the shutdown event.
  void endThroughTheShutdownEvent(Child& archiver) {
    SetEvent(shutdown_);
    EXPECT_TRUE(archiver.ends(60));
    EXPECT_EQ(archiver.code(), 0);
    ResetEvent(shutdown_);
  }
  void selectSkin(const char* skins) {
    IqorPropertiesPtr user;
    ASSERT_EQ(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
    ASSERT_EQ(user->setXPath("/", _variant_t(std::string("<properties>") + skins + "</properties>")), S_OK);
  }

  Display* x_ = nullptr;
  HANDLE running_ = nullptr;
  HANDLE shutdown_ = nullptr;
  TrayRecorder tray_;
};

TEST_F(ArchiverManaged, ASecondStartBringsTheFirstWindowForward) {
  selectSkin("<skins enabled='false'/>");
  Child first({built("archiver/qorArchiver")}, root() + "/first.err");
  ASSERT_TRUE(uitest::pumpUntil([&] { return activeTitle(x_) == kArchiverTitle; }, 180))
      << activeTitle(x_) << "\n" << bustest::readFile(root() + "/first.err");

  // Another program's window takes the focus.
  WNDCLASSEXW cls{};
  cls.lpfnWndProc = &DefWindowProcW;
  cls.lpszClassName = "ArchiverManagedOther";
  RegisterClassExW(&cls);
  HWND other = CreateWindowExW(0, "ArchiverManagedOther", "Some other window", WS_OVERLAPPEDWINDOW, 100, 100, 300,
                               200, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(other, nullptr);
  ShowWindow(other, SW_SHOWNORMAL);
  ASSERT_TRUE(uitest::pumpUntil([&] { return activeTitle(x_) == "Some other window"; }, 30)) << activeTitle(x_);

  Child second({built("archiver/qorArchiver")}, root() + "/second.err");
  ASSERT_TRUE(second.ends(30));
  EXPECT_EQ(second.code(), 0);
  EXPECT_TRUE(uitest::pumpUntil([&] { return activeTitle(x_) == kArchiverTitle; }, 30)) << activeTitle(x_);
  EXPECT_FALSE(first.ends(0));
  DestroyWindow(other);
  endThroughTheShutdownEvent(first);
}

// Whether the window has a shape of its own (a skinned frame's outline).
bool shaped(Display* x, ::Window w) {
  int bounding = 0, clip = 0;
  int bx, by, cx, cy;
  unsigned bw, bh, cw, ch;
  return XShapeQueryExtents(x, w, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch) && bounding;
}

// The selected skin that does not load gives its one message, then the
// plain window; the skin that loads gives no message and its shaped frame.
TEST_F(ArchiverManaged, ASkinThatDoesNotLoadGivesOneMessageThenThePlainWindow) {
  const struct {
    const char* skins;
    bool message;
  } cases[] = {
      {"<skins enabled='true' selected='NoSuchSkinHere'/>", true},
      {"<skins enabled='true' selected='default'/>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skins);
    selectSkin(c.skins);
    Child archiver({built("archiver/qorArchiver")}, root() + "/skin.err");
    if (c.message) {
      ASSERT_TRUE(uitest::pumpUntil([&] { return clientTitled(x_, "Brevimark Lumora") != 0; }, 180))
          << bustest::readFile(root() + "/skin.err");
      // The box has the focus; no window of the program shows before it
      // goes.
      ASSERT_TRUE(uitest::pumpUntil([&] { return activeTitle(x_) == "Brevimark Lumora"; }, 30)) << activeTitle(x_);
      EXPECT_EQ(clientTitled(x_, kArchiverTitle), 0u);
      const KeyCode enter = XKeysymToKeycode(x_, XK_Return);
      XTestFakeKeyEvent(x_, enter, 1, 0);
      XTestFakeKeyEvent(x_, enter, 0, 0);
      XSync(x_, 0);
    }
    ::Window frame = 0;
    ASSERT_TRUE(uitest::pumpUntil([&] { return (frame = clientTitled(x_, kArchiverTitle)) != 0; }, 180))
        << bustest::readFile(root() + "/skin.err");
    // The frame is up, painted and active: any second message came by now.
    EXPECT_TRUE(uitest::pumpUntil([&] { return activeTitle(x_) == kArchiverTitle; }, 30)) << activeTitle(x_);
    EXPECT_EQ(clientTitled(x_, "Brevimark Lumora"), 0u) << "a message";
    // A skin shapes its frame once it is up: wait for that; a plain frame
    // is checked as it is now.
    if (c.message) EXPECT_FALSE(shaped(x_, frame));
    else EXPECT_TRUE(uitest::pumpUntil([&] { return shaped(x_, frame); }, 30));
    EXPECT_FALSE(archiver.ends(0));
    endThroughTheShutdownEvent(archiver);
  }
}

}  // namespace
