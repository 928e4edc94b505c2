// qorScratchPad as a program: registration and the desktop's default; the
// real program under a display of the test's own: its About box, and the
// end of the session (SIGTERM).
#include "platform/com/ptr.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/ui/commctrl.h"
#include "platform/win/window.h"
#include "runtime/aboutpage.h"
#include "runtime/testing/httpserver.h"
#include "scratchpad/noteframe.h"
#include "skin/selectedskin.h"

#include "../../platform/ui/tests/xinput.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <mutex>
#include <optional>
#include <thread>

extern char** environ;

namespace {

const auto* const display [[maybe_unused]] =
    ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

const std::string kTools = std::string(LUMORA_BUILD_DIR) + "/tools/libqortools.so";

std::string program() { return std::string(LUMORA_BUILD_DIR) + "/scratchpad/qorScratchPad"; }

TEST(Program, RegistrationInEitherSpellingWritesTheTypeAndTheDesktopsDefault) {
  for (const char* spelling : {"/RegServer", "-regserver"}) {
    SCOPED_TRACE(spelling);
    ASSERT_EQ(bustest::run({program(), "-UnregServer"}), 0);
    EXPECT_EQ(bustest::classesValue(".qzpd", nullptr), "<no key>");
    ASSERT_EQ(bustest::run({program(), spelling}), 0);
    EXPECT_EQ(bustest::classesValue(".qzpd", nullptr), "Brevimark Lumora Scratchpad");
    EXPECT_EQ(bustest::classesValue(".qzpd", "content-type"), "application/x-lumora-scratchpad");
    EXPECT_EQ(bustest::classesValue("Brevimark Lumora Scratchpad\\shell\\open\\command", nullptr),
              "\"" + program() + "\" %1 %2");
    EXPECT_EQ(bustest::classesValue("Brevimark Lumora Scratchpad\\DefaultIcon", nullptr),
              "\"" + program() + "\",0");
    EXPECT_EQ(bustest::classesValue("AppID\\qorScratchPad.EXE", "AppID"),
              "{43E1F901-9238-4E14-829F-F72B3454A72D}");
  }
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess("/n/Groceries.qzpd", nullptr, 0, &uncertain);
  EXPECT_STREQ(type, "application/x-lumora-scratchpad");
  g_free(type);
  GAppInfo* handler = g_app_info_get_default_for_type("application/x-lumora-scratchpad", FALSE);
  ASSERT_NE(handler, nullptr);
  EXPECT_STREQ(g_app_info_get_id(handler), "lumora-qorscratchpad.desktop");
  EXPECT_TRUE(g_str_has_suffix(g_app_info_get_commandline(handler), "qorScratchPad\" %f"))
      << g_app_info_get_commandline(handler);
  g_object_unref(handler);
}

// ---------------------------------------------------------------- the running program

// The program started with `args`, its error output gathered.
class Launched {
 public:
  explicit Launched(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buffer[4096];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        std::lock_guard hold(mutex_);
        errors_.append(buffer, size_t(n));
      }
      close(fd);
    });
  }
  ~Launched() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  pid_t pid() const { return pid_; }
  void signal(int number) { kill(pid_, number); }
  // The exit code once it ended within `seconds`; -1 when it did not.
  int ended(int seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  bool running() { return !ended_ && waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string errors() {
    std::lock_guard hold(mutex_);
    return errors_;
  }
  bool said(const std::string& text, int seconds = 30) {
    return uitest::waitFor([&] { return errors().find(text) != std::string::npos; }, seconds);
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::string errors_;
};

// A note window of another program with that caption, waited for.
HWND noteWindow(const std::string& caption, int seconds = 60) {
  HWND found = nullptr;
  uitest::waitFor([&] { return (found = FindWindowW("LumoraNoteFrame", caption.c_str())) != nullptr; }, seconds);
  return found;
}

// The pop-up window of another program, if one exists.
HWND foreignPopup() {
  for (HWND h = FindWindowExW(nullptr, nullptr, "LumoraPopup", nullptr); h;
       h = FindWindowExW(nullptr, h, "LumoraPopup", nullptr))
    if (!winwindow::isLocal(h)) return h;
  return nullptr;
}

struct Shown {
  RECT rect;
  bool overrideRedirect;
};

// The top-level X windows on the screen.
std::vector<Shown> shownWindows() {
  std::vector<Shown> shown;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return shown;
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && a.width > 1 && a.height > 1)
        shown.push_back({RECT{a.x, a.y, a.x + a.width, a.y + a.height}, a.override_redirect != 0});
    }
    XFree(children);
  }
  XCloseDisplay(d);
  return shown;
}

// The note window's rectangle: 550 by 400, centred (no window manager).
RECT noteRect() {
  const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  return RECT{w / 2 - 275, h / 2 - 200, w / 2 + 275, h / 2 + 200};
}

// A shown window other than the note window and its menus, centred on the
// screen: the About pop-up.
std::optional<RECT> centredPopup() {
  const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  const RECT note = noteRect();
  for (const Shown& s : shownWindows()) {
    const RECT& r = s.rect;
    const int w = r.right - r.left, h = r.bottom - r.top;
    if (r.left == note.left && r.top == note.top && w == 550 && h == 400) continue;
    if (std::abs(r.left - (sw - w) / 2) <= 1 && std::abs(r.top - (sh - h) / 2) <= 1) return r;
  }
  return std::nullopt;
}

// A menu shown below the command bar.
std::optional<RECT> shownMenu() {
  const RECT note = noteRect();
  for (const Shown& s : shownWindows())
    if (s.overrideRedirect && s.rect.left >= note.left && s.rect.top > note.top && s.rect.right - s.rect.left > 20 &&
        s.rect.bottom - s.rect.top > 10)
      return s.rect;
  return std::nullopt;
}

class Running : public ::testing::Test {
 protected:
  // The programs as an installation lays them out, in one folder: the
  // scratch pad, the settings server (which answers its own folder as the
  // programs' folder) and the viewer, whose About page the scratch pad
  // shows from the viewer's resource bundle.
  static void SetUpTestSuite() {
    const std::string build = LUMORA_BUILD_DIR;
    const std::string share = folder() + "/share/lumora";
    ASSERT_EQ(g_mkdir_with_parents((share + "/res").c_str(), 0755), 0);
    for (const char* file : {"scratchpad/qorScratchPad", "settings/qorProperties", "viewer/shell/qorView"}) {
      const std::string copy = folder() + "/" + g_path_get_basename(file);
      bustest::writeFile(copy, bustest::readFile(build + "/" + file));
      ASSERT_EQ(chmod(copy.c_str(), 0755), 0) << copy;
    }
    const std::pair<std::string, std::string> links[] = {
        {build + "/share/lumora/res/qorView.gresource", share + "/res/qorView.gresource"},
        {build + "/scratchpad/share/lumora/scratchpad", share + "/scratchpad"},
        {build + "/skin/skins", share + "/skins"}};
    for (const auto& [target, link] : links) ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
    // The copies find their libraries where the originals do.
    std::string libraries;
    for (const char* f : {"platform/html", "skin", "platform/ui", "settings", "runtime", "platform/db",
                          "platform/xml", "platform/com", "platform/win"})
      libraries += build + "/" + f + ":";
    setenv("LD_LIBRARY_PATH", libraries.c_str(), 1);
    ASSERT_TRUE(bustest::setActivationEnvironment("LD_LIBRARY_PATH", libraries));
    std::string err;
    ASSERT_TRUE(bustest::registerServer(folder() + "/qorProperties", &err)) << err;
    ASSERT_TRUE(bustest::registerLibrary(kTools, false, &err)) << err;
  }
  static std::string folder() { return bustest::SessionEnvironment::root() + "/installed"; }
  static std::string padProgram() { return folder() + "/qorScratchPad"; }
  static std::string viewerFile() { return folder() + "/qorView"; }

  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }


  // Where the "&Help" menu's button is on the screen in a note window at
  // the program's place, as this process lays the same window out.
  static POINT helpButton() {
    // The selected skin, as the program loads it, gives the bands their sizes.
    Kivels::CKivel skin;
    const bool skinned = Kivels::loadSelectedSkin(skin);
    scratchpad::CNoteFrame frame(nullptr, nullptr, skinned ? &skin : nullptr);
    RECT r = noteRect();
    if (!frame.Create(nullptr, r, "L-Note", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN)) return POINT{-1, -1};
    RECT button{};
    SendMessageW(frame.commandBar(), TB_GETITEMRECT, 3, LPARAM(&button));
    POINT centre{(button.left + button.right) / 2, (button.top + button.bottom) / 2};
    ClientToScreen(frame.commandBar(), &centre);
    RECT window;
    frame.GetWindowRect(&window);
    frame.editor()->SetDirty(false);
    frame.DestroyWindow();
    return POINT{centre.x - window.left + r.left, centre.y - window.top + r.top};
  }

  // Chooses "&About Brevimark Lumora", the one item of the "&Help" menu
  // of the program's note window.
  static void chooseAbout() {
    const POINT help = helpButton();
    uitest::XInput x;
    ASSERT_TRUE(x.pointAtWindowAt(help.x, help.y));
    x.click(help.x, help.y);
    std::optional<RECT> menu;
    ASSERT_TRUE(uitest::waitFor([&] { return (menu = shownMenu()).has_value(); }, 30))
        << "the Help menu did not open";
    x.click((menu->left + menu->right) / 2, (menu->top + menu->bottom) / 2);
  }
};

TEST_F(Running, AboutShowsTheViewersPageCentredAtItsSizeAndWithoutThePopupClassOnlyLogs) {
  {
    Launched pad({padProgram()});
    ASSERT_NE(noteWindow("L-Note"), nullptr);
    chooseAbout();
    std::optional<RECT> shown;
    // The program's pop-up, shown centred once the page has its size (the
    // page's own sizing is the About page's test).
    ASSERT_TRUE(uitest::waitFor([&] { return foreignPopup() && (shown = centredPopup()); }, 60))
        << pad.errors();
    const int width = shown->right - shown->left, height = shown->bottom - shown->top;
    EXPECT_GT(width, 100);
    EXPECT_GT(height, 50);
    EXPECT_LT(width, GetSystemMetrics(SM_CXSCREEN));
    EXPECT_LT(height, GetSystemMetrics(SM_CYSCREEN));
    EXPECT_EQ(pad.errors().find("About:"), std::string::npos) << pad.errors();
    pad.signal(SIGTERM);
    EXPECT_EQ(pad.ended(), 0);
  }
  std::string err;
  ASSERT_TRUE(bustest::registerLibrary(kTools, true, &err)) << err;
  {
    Launched pad({padProgram()});
    HWND note = noteWindow("L-Note");
    ASSERT_NE(note, nullptr);
    chooseAbout();
    EXPECT_TRUE(pad.said("About: the pop-up cannot be made")) << pad.errors();
    EXPECT_EQ(foreignPopup(), nullptr);
    EXPECT_FALSE(centredPopup().has_value());
    EXPECT_TRUE(IsWindow(note));
    EXPECT_TRUE(pad.running());
    pad.signal(SIGTERM);
    EXPECT_EQ(pad.ended(), 0);
  }
  ASSERT_TRUE(bustest::registerLibrary(kTools, false, &err)) << err;
}

// The session's end, as a signal: the program ends, even while a note is
// still loading, and a changed note is saved first.
TEST_F(Running, SigtermEndsTheProgramWhileANoteLoadsAndSavesAChangedNote) {
  std::atomic<int> asked{0};
  httptest::HttpServer server([&](const httptest::HttpRequest&) {
    ++asked;
    httptest::HttpAnswer answer;
    answer.never = true;
    return answer;
  });
  const std::string folder = bustest::SessionEnvironment::root() + "/notes";
  mkdir(folder.c_str(), 0755);
  {
    // Its picture never comes: the note is still loading.
    const std::string note = folder + "/loading.qzpd";
    bustest::writeFile(note, "<html><head><title>Loading</title></head><body><img src=\"" +
                                 server.url("/never.png") + "\"></body></html>");
    Launched pad({padProgram(), note});
    ASSERT_TRUE(uitest::waitFor([&] { return asked > 0; }, 60)) << pad.errors();
    pad.signal(SIGTERM);
    EXPECT_EQ(pad.ended(), 0) << pad.errors();
  }
  {
    const std::string note = folder + "/plan.qzpd";
    bustest::writeFile(note, "<html><head><title>Plan</title></head><body>week</body></html>");
    Launched pad({padProgram(), note});
    ASSERT_NE(noteWindow("Plan - L-Note"), nullptr) << pad.errors();
    {
      uitest::XInput x;
      const RECT r = noteRect();
      ASSERT_TRUE(x.pointAtWindowAt((r.left + r.right) / 2, (r.top + r.bottom) / 2));
      x.key(XK_End);
      x.type("s");
    }
    ASSERT_NE(noteWindow("Plans - L-Note", 30), nullptr) << "the subject did not change";
    pad.signal(SIGTERM);
    EXPECT_EQ(pad.ended(), 0) << pad.errors();
    EXPECT_NE(bustest::readFile(note).find("<title>Plans</title>"), std::string::npos)
        << bustest::readFile(note) << pad.errors();
  }
}

}  // namespace
