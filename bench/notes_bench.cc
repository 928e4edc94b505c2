// The scratch pad and the feeds display from launch to their page on the
// screen, beside plain GTK windows showing the same page (medians):
//  - qorScratchPad opening a note to the note painted, beside a plain GTK
//    window whose editable WebKit view loads the same page (this program,
//    run as "--editor-window <file>"). The note is the new-note page with a
//    coloured body, so that the screen shows when it is painted. Goal: at
//    most 1.3 times the baseline plus 50 ms.
//  - qorFeedsDisplay opening a feed item to the item painted, beside
//    `item2html` of the same item called alone plus a plain WebKit view
//    without scripts loading its HTML ("--restricted-window <file>"). Goal:
//    at most 1.3 times the baseline.
// Runs its own private bus with the settings server and the feeds monitor;
// needs a display (run under Xvfb):
//   build/bench/notes_bench [launches]   (10)
#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "preview/tests/previewtest.h"
#include "monitors/qormonitor.h"

#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The pages' colour, unlike anything else on the screen.
constexpr uint32_t kPageColour = 0x12AB34;
constexpr char kPageColourCss[] = "#12AB34";

std::string buildPath(const char* relative) {
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  return (fs::path(std::string(self, size_t(std::max<ssize_t>(n, 0)))).parent_path().parent_path() / relative)
      .string();
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// Seconds from launching `args` to the page colour covering a tenth of the
// centred rectangle of that size; negative when it never showed. The
// program is ended then.
double launchToColour(Display* x, const std::vector<std::string>& args, int width, int height) {
  const int sw = DisplayWidth(x, DefaultScreen(x)), sh = DisplayHeight(x, DefaultScreen(x));
  const auto start = Clock::now();
  const pid_t pid = spawn(args);
  double seconds = -1;
  while (pid > 0 && Clock::now() - start < std::chrono::seconds(60)) {
    if (previewtest::shareOfColour(x, sw / 2 - width / 2, sh / 2 - height / 2, width, height, kPageColour) > 0.1) {
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    usleep(2000);
  }
  if (pid > 0) {
    // Asked to end first; a program still there after five seconds is
    // killed.
    kill(pid, SIGTERM);
    const auto asked = Clock::now();
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
      if (Clock::now() - asked > std::chrono::seconds(5)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        break;
      }
      usleep(10000);
    }
  }
  // The next launch starts on a screen without the colour.
  const auto gone = Clock::now();
  while (Clock::now() - gone < std::chrono::seconds(10) &&
         previewtest::shareOfColour(x, sw / 2 - width / 2, sh / 2 - height / 2, width, height, kPageColour) > 0)
    usleep(5000);
  return seconds;
}

// A centred top-level GTK window of that size holding a WebKit view of the
// file; editable, or without scripts.
int webkitWindow(const char* file, int width, int height, bool editable) {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // the screen's size, as the programs take it
  GdkScreen* screen = gdk_screen_get_default();
  gtk_window_move(GTK_WINDOW(window), gdk_screen_get_width(screen) / 2 - width / 2,
                  gdk_screen_get_height(screen) / 2 - height / 2);
  G_GNUC_END_IGNORE_DEPRECATIONS
  GtkWidget* view = webkit_web_view_new();
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  if (editable)
    webkit_web_view_set_editable(WEBKIT_WEB_VIEW(view), TRUE);
  else
    webkit_settings_set_enable_javascript(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(window), view);
  gchar* uri = g_filename_to_uri(file, nullptr, nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--editor-window") return webkitWindow(argv[2], 550, 400, true);
  if (argc == 3 && std::string(argv[1]) == "--restricted-window") return webkitWindow(argv[2], 480, 320, false);
  const int launches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  Display* x = XOpenDisplay(nullptr);
  if (!x) {
    std::printf("no display (run under Xvfb)\n");
    return 1;
  }

  const std::string root = bustest::makeSessionRoot("notes-bench");
  bustest::useSessionFolders(root);
  std::string address, err;
  const pid_t bus = bustest::startBus(root, &address);
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  // The feeds monitor serves only while the tray program runs.
  HANDLE tray = CreateMutexW(nullptr, FALSE, "Global\\QOR_Lumora_UI_Running");
  if (bus <= 0 || !bustest::registerServer(buildPath("settings/qorProperties"), &err) ||
      !bustest::registerServer(buildPath("monitors/qorMonitor"), &err)) {
    std::fprintf(stderr, "the session did not start: %s\n", err.c_str());
    return 1;
  }
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  // ---- the scratch pad
  const std::string note = root + "/bench.qzpd";
  previewtest::writeFile(note, std::string("<html>\r\n\t<Head>\r\n\t\t<Title>Bench</Title>\r\n\t</Head>\r\n"
                                           "\t<Body style=\"background:") +
                                   kPageColourCss + "\">\r\n\t\t<DIV>&nbsp;</DIV>\r\n\t</Body>\r\n</html>\r\n");
  std::vector<double> pad, padBase;
  for (int i = 0; i < launches; ++i) {
    pad.push_back(launchToColour(x, {buildPath("scratchpad/qorScratchPad"), note}, 550, 400));
    padBase.push_back(launchToColour(x, {buildPath("bench/notes_bench"), "--editor-window", note}, 550, 400));
  }

  // ---- the feeds display
  const std::string itemXml = std::string("<item><title>Bench item</title><link>http://127.0.0.1:9/a</link>"
                                          "<feed-url>http://127.0.0.1:9/rss</feed-url><description>&lt;div "
                                          "style=\"background:") +
                              kPageColourCss +
                              ";height:2000px\"&gt;the item&lt;/div&gt;</description></item>";
  const std::string item = root + "/bench.qzitem";
  previewtest::writeFile(item, itemXml);
  IFeedPtr feed;
  if (FAILED(feed.CreateInstance(CLSID_RSSFeed, nullptr, CLSCTX_ALL))) {
    std::fprintf(stderr, "no feeds monitor\n");
    return 1;
  }
  const std::string html = root + "/bench-item.htm";
  std::vector<double> display, convert, view;
  for (int i = 0; i < launches; ++i) {
    display.push_back(launchToColour(x, {buildPath("feedsdisplay/qorFeedsDisplay"), item}, 480, 320));
    const auto start = Clock::now();
    BSTR text;
    if (FAILED(feed->item2html(itemXml, &text))) {
      std::fprintf(stderr, "item2html failed\n");
      return 1;
    }
    convert.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    previewtest::writeFile(html, std::string(text));
    view.push_back(launchToColour(x, {buildPath("bench/notes_bench"), "--restricted-window", html}, 480, 320));
  }
  feed = nullptr;

  auto report = [](const char* what, double run, double base, double factor, double plus) {
    const double goal = factor * base + plus;
    std::printf("%s: %.0f ms, baseline %.0f ms; goal %.0f ms: %s\n", what, run * 1000, base * 1000, goal * 1000,
                run >= 0 && base >= 0 && run <= goal ? "met" : "not met");
  };
  report("qorScratchPad to the note painted", median(pad), median(padBase), 1.3, 0.05);
  std::printf("  item2html alone: %.1f ms; restricted view to the page painted: %.0f ms\n", median(convert) * 1000,
              median(view) * 1000);
  report("qorFeedsDisplay to the item painted", median(display), median(convert) + median(view), 1.3, 0);
  CoUninitialize();
  CloseHandle(tray);
  XCloseDisplay(x);
  bustest::stopBus(bus);
  fs::remove_all(root);
  return 0;
}
