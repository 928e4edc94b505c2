// The document preview, beside outside tools on the same inputs:
//  - from launching qorPreview to its first highlight on the screen (median
//    of 10), for a 20-page PDF and a 1 MB HTML page, beside
//    `pdftoppm -f 1 -l 1 -r 96 -png` of that PDF and a plain GTK window
//    whose WebKit view loads the same page (this program, run as
//    "--webkit-window <file>");
//  - findNextMatch over 50 MB of text with five terms, beside
//    `grep -c -i -F` with the same terms.
// Printed besides: a bare GTK window of the frame's size and place that
// paints the first term's colour (preview_bench_window, linking GTK only),
// from launch to that colour: what a program on the toolkit takes before
// its first paint; and the same window drawing the PDF's first page with
// its first term highlighted through poppler alone: the toolkit's and the
// PDF library's share of the preview's launch.
// Needs a display (run under Xvfb) and poppler-utils:
//   build/bench/preview_bench [launches] [--pdf-only | --scan-only]   (10)
// "--pdf-only" skips the scan and the HTML launches; "--scan-only" the
// launches.
// Goals: each launch at most 1.5 times its baseline plus 150 ms; the scan
// at least half grep's throughput.
#include "preview/request.h"
#include "preview/tests/previewtest.h"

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
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string buildPath(const char* relative) {
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  return (fs::path(std::string(self, size_t(std::max<ssize_t>(n, 0)))).parent_path().parent_path() /
          relative)
      .string();
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

int waitFor(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Seconds from launching the preview to the first term's colour on the
// screen, where the centred frame lies; negative when it never showed.
double previewLaunch(Display* x, const std::string& document, const std::vector<std::string>& terms) {
  const std::string request = previewtest::writeRequest(document, terms);
  const int width = DisplayWidth(x, DefaultScreen(x)), height = DisplayHeight(x, DefaultScreen(x));
  const auto start = Clock::now();
  const pid_t pid = spawn({buildPath("preview/qorPreview"), "\"" + request + "\""});
  double seconds = -1;
  while (Clock::now() - start < std::chrono::seconds(60)) {
    if (previewtest::shareOfColour(x, width / 2 - 360, height / 2 - 260, 720, 520, 0xFFE600) > 0.0005) {
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    usleep(2000);
  }
  kill(pid, SIGTERM);
  waitFor(pid);
  return seconds;
}

// Seconds from launching `args` to the first term's colour in the centred
// frame's rectangle; negative when it never showed.
double launchToColour(Display* x, const std::vector<std::string>& args) {
  const int width = DisplayWidth(x, DefaultScreen(x)), height = DisplayHeight(x, DefaultScreen(x));
  const auto start = Clock::now();
  const pid_t pid = spawn(args);
  double seconds = -1;
  while (pid > 0 && Clock::now() - start < std::chrono::seconds(60)) {
    if (previewtest::shareOfColour(x, width / 2 - 360, height / 2 - 260, 720, 520, 0xFFE600) > 0.0005) {
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    usleep(2000);
  }
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitFor(pid);
  }
  return seconds;
}

double timed(const std::vector<std::string>& args) {
  const auto start = Clock::now();
  const pid_t pid = spawn(args);
  if (pid < 0 || waitFor(pid) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int webkitWindow(const char* file) {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 720, 520);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                     if (e == WEBKIT_LOAD_FINISHED) gtk_main_quit();
                   }), nullptr);
  gchar* uri = g_filename_to_uri(file, nullptr, nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

std::string words(size_t bytes, unsigned seed) {
  static const char* const kWords[] = {"the", "report", "of", "income", "syntax", "data", "a",
                                        "quarterly", "Tax", "review", "and", "notes", "Grüße"};
  std::mt19937 random(seed);
  std::string text;
  text.reserve(bytes + 16);
  while (text.size() < bytes) {
    text += kWords[random() % (sizeof kWords / sizeof *kWords)];
    text += random() % 12 == 0 ? '\n' : ' ';
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--webkit-window") return webkitWindow(argv[2]);
  const int launches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const bool pdfOnly = argc > 2 && std::string(argv[2]) == "--pdf-only";
  const bool scanOnly = argc > 2 && std::string(argv[2]) == "--scan-only";
  const fs::path folder = fs::temp_directory_path() / ("preview-bench-" + std::to_string(getpid()));
  fs::create_directories(folder);
  setenv("TMPDIR", folder.c_str(), 1);

  // ---- the scan
  const std::vector<std::string> terms = {"income", "tax", "review", "Grüße", "quarterly"};
  const std::string text = words(pdfOnly ? 0 : 50u << 20, 7);
  const std::string textFile = (folder / "text.txt").string();
  previewtest::writeFile(textFile, text);
  preview::MatchTerms list(terms);
  std::vector<double> scans, greps;
  size_t matches = 0;
  for (int round = 0; round < (pdfOnly ? 0 : 3); ++round) {
    const auto start = Clock::now();
    const auto* scan = reinterpret_cast<const uint8_t*>(text.data());
    size_t remaining = text.size(), length = 0, term = 0;
    matches = 0;
    while (remaining > 0 && preview::findNextMatch(list, scan, remaining, length, term)) {
      ++matches;
      scan += length;
      remaining -= length;
    }
    scans.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    std::vector<std::string> grep = {"/usr/bin/grep", "-c", "-i", "-F"};
    for (const auto& t : terms) grep.insert(grep.end(), {"-e", t});
    grep.push_back(textFile);
    const auto g = Clock::now();
    const pid_t pid = spawn(grep);
    waitFor(pid);
    greps.push_back(std::chrono::duration<double>(Clock::now() - g).count());
  }
  const double mb = double(text.size()) / (1 << 20);
  if (!pdfOnly)
    std::printf("findNextMatch: %.0f MB/s (%zu matches), grep -c -i -F: %.0f MB/s; ratio %.2f (goal >= 0.5)\n",
              mb / median(scans), matches, mb / median(greps), median(greps) / median(scans));

  // ---- the launches
  Display* x = scanOnly ? nullptr : XOpenDisplay(nullptr);
  if (scanOnly) {
    fs::remove_all(folder);
    return 0;
  }
  if (!x) {
    std::printf("no display: launches skipped (run under Xvfb)\n");
    return 0;
  }
  const std::string pdf = (folder / "report.pdf").string();
  std::vector<std::string> pages;
  for (int i = 1; i <= 20; ++i) pages.push_back("Tax report, page " + std::to_string(i));
  previewtest::writePdf(pdf, pages);
  const std::string page = (folder / "page.html").string();
  std::string html = "<html><body><p>The Tax of the year</p>";
  while (html.size() < (1u << 20)) html += "<p>" + words(400, unsigned(html.size())) + "</p>\n";
  html += "</body></html>";
  previewtest::writeFile(page, html);

  std::vector<double> pdfRuns, pdfBase, htmlRuns, htmlBase, bare, bareWithPdf;
  for (int i = 0; i < launches; ++i) {
    bare.push_back(launchToColour(x, {buildPath("bench/preview_bench_window")}));
    bareWithPdf.push_back(launchToColour(x, {buildPath("bench/preview_bench_window"), pdf, "Tax"}));
    pdfRuns.push_back(previewLaunch(x, pdf, {"Tax"}));
    pdfBase.push_back(timed({"/usr/bin/pdftoppm", "-f", "1", "-l", "1", "-r", "96", "-png", pdf,
                             (folder / "page").string()}));
    if (pdfOnly) continue;
    htmlRuns.push_back(previewLaunch(x, page, {"Tax"}));
    htmlBase.push_back(timed({buildPath("bench/preview_bench"), "--webkit-window", page}));
  }
  auto report = [](const char* what, double run, double base) {
    std::printf("%s: %.0f ms to the first highlight, baseline %.0f ms; goal %.0f ms: %s\n", what,
                run * 1000, base * 1000, (1.5 * base + 0.15) * 1000,
                run >= 0 && base >= 0 && run <= 1.5 * base + 0.15 ? "met" : "not met");
  };
  std::printf("a bare GTK window to its first paint: %.0f ms\n", median(bare) * 1000);
  std::printf("a bare GTK window drawing the PDF's first page and its \"Tax\" with poppler: %.0f ms\n",
              median(bareWithPdf) * 1000);
  report("20-page PDF", median(pdfRuns), median(pdfBase));
  if (!pdfOnly) report("1 MB HTML", median(htmlRuns), median(htmlBase));
  XCloseDisplay(x);
  fs::remove_all(folder);
  return 0;
}
