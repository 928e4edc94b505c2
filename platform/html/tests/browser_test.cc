// The browser control and the "res" scheme on real WebKit under the test
// display.
#include "platform/html/browser.h"
#include "platform/html/resscheme.h"
#include "platform/ui/dialog.h"
#include "platform/ui/wingdi.h"
#include "platform/win/folders.h"

#include "htmltest.h"
#include "runtime/testing/httpserver.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <poppler.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using htmltest::page;
using htmltest::pumpUntil;

std::string pagesModule() { return htmlTestPagesModule(); }

}  // namespace

TEST(ResScheme, ResolvesTheLongestModuleAndNamesWithoutCase) {
  struct Case {
    std::string address;
    bool found;
    std::string mimeType;
  };
  const std::string module = pagesModule();
  const std::vector<Case> cases = {
      {"res://" + module + "/suite.htm", true, "text/html"},
      {"res://" + module + "/SUITE.HTM", true, "text/html"},
      {"RES://" + module + "/Suite.Htm?x=1#top", true, "text/html"},
      {module + "/suite.css", true, "text/css"},
      {"res://" + module + "/pic.png", true, "image/png"},
      {"res://" + module + "/missing.htm", false, ""},
      {"res://" + module + "/", false, ""},
      // The module decides: a longer name under it is no resource of it.
      {"res://" + module + "/suite.htm/suite.htm", false, ""},
      {"res://" + module + "/sub/suite.htm", false, ""},
      {"res://" + module, false, ""},
      {"res:///etc/hostname/suite.htm", false, ""},
      {"res://no/such/module.so/suite.htm", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    std::optional<html::ResResource> resource = html::loadResResource(c.address);
    ASSERT_EQ(resource.has_value(), c.found);
    if (!c.found) continue;
    EXPECT_EQ(resource->mimeType, c.mimeType);
    EXPECT_FALSE(resource->bytes.empty());
  }
  EXPECT_NE(html::loadResResource("res://" + module + "/suite.htm")->bytes.find("<title>suite"),
            std::string::npos);
}

TEST(ResScheme, AFileOutsideTheInstallationServesNothing) {
  // The same module file, copied where no installation is: its name is a
  // module's, its path is none of this installation's.
  const char* tmp = std::getenv("TMPDIR");
  const fs::path folder = fs::path(tmp && *tmp ? tmp : "/tmp") / "res-outside";
  fs::create_directories(folder);
  const fs::path copy = folder / fs::path(pagesModule()).filename();
  fs::copy_file(pagesModule(), copy, fs::copy_options::overwrite_existing);
  EXPECT_FALSE(html::loadResResource("res://" + copy.string() + "/suite.htm").has_value());
  // A link to the real module names it.
  const fs::path link = folder / "linked.so";
  fs::remove(link);
  fs::create_symlink(pagesModule(), link);
  EXPECT_FALSE(html::loadResResource("res://" + link.string() + "/suite.htm").has_value())
      << "a module is known by its own file name";
  fs::remove_all(folder);
}

class BrowserControl : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = htmltest::hostWindow();
    ASSERT_NE(host_, nullptr);
    browser_ = std::make_unique<html::WebBrowser>(host_, RECT{0, 0, 600, 400}, 1);
    browser_->Advise(&events_);
  }
  void TearDown() override {
    browser_.reset();
    if (IsWindow(host_)) DestroyWindow(host_);
  }
  // Navigates and waits for the document or the failure.
  void load(const std::string& url) {
    const int completes = events_.completes, errors = events_.errors;
    ASSERT_EQ(browser_->Navigate(url), S_OK);
    ASSERT_TRUE(pumpUntil(
        [&] { return events_.completes > completes || events_.errors > errors; }));
  }

  HWND host_ = nullptr;
  htmltest::Recorder events_;
  std::unique_ptr<html::WebBrowser> browser_;
};

TEST_F(BrowserControl, LoadsAResPageWithItsScriptStyleAndPicture) {
  EXPECT_EQ(browser_->ReadyState(), html::READYSTATE_UNINITIALIZED);
  EXPECT_EQ(GetParent(browser_->window()), host_);
  const std::string url = page("suite.htm");
  load(url);
  ASSERT_EQ(events_.errors, 0);
  const std::string expected = "script true; picture 16; style rgb(1, 2, 3); ready complete";
  ASSERT_TRUE(pumpUntil([&] { return events_.title == expected; })) << events_.title;
  EXPECT_EQ(browser_->ReadyState(), html::READYSTATE_COMPLETE);
  EXPECT_FALSE(browser_->Busy());
  EXPECT_EQ(browser_->LocationURL(), url);
  EXPECT_EQ(browser_->LocationName(), expected);
  // The top frame's order: committed, then complete.
  auto at = [&](const std::string& event) {
    return std::find(events_.events.begin(), events_.events.end(), event) - events_.events.begin();
  };
  EXPECT_LT(at("navigate " + url), at("complete " + url));
  EXPECT_LT(at("complete " + url), std::ptrdiff_t(events_.events.size()));
  EXPECT_EQ(std::count(events_.events.begin(), events_.events.end(), "complete " + url), 1);
}

TEST_F(BrowserControl, OnlyResPagesShareTheirLocalOriginWhenTheViewAsks) {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path folder = fs::path(tmp && *tmp ? tmp : "/tmp") / "local-origin";
  fs::create_directories(folder);
  std::ofstream(folder / "page.htm") << "<html><body>a local page</body></html>";
  std::ofstream(folder / "secret.txt") << "not for pages";
  const std::string file = "file://" + (folder / "page.htm").string();
  auto reads = [&](const std::string& address) {
    return htmltest::evaluate(browser_->webView(),
        "(function () { try { var x = new XMLHttpRequest(); x.open('GET', '" + address +
        "', false); x.send(); return x.responseText.length > 0 ? 'read' : 'empty'; }"
        " catch (e) { return 'refused'; } })()");
  };
  const std::string css = page("suite.css"), secret = "file://" + (folder / "secret.txt").string();
  browser_->put_FramesShareLocalOrigin(true);
  load(page("plain.htm"));
  EXPECT_EQ(reads(css), "read");
  // A local file shown in that view reads nothing of its neighbours.
  load(file);
  ASSERT_EQ(browser_->LocationURL(), file);
  EXPECT_EQ(reads(secret), "refused");
  // Back on the system's pages, the view's choice holds again.
  load(page("plain.htm"));
  EXPECT_EQ(reads(css), "read");
  fs::remove_all(folder);
}

TEST_F(BrowserControl, LoadFailuresAreReportedWithoutDocumentComplete) {
  load(page("missing.htm"));
  EXPECT_EQ(events_.completes, 0);
  EXPECT_EQ(events_.lastError, html::INET_E_RESOURCE_NOT_FOUND);
  load("res:///etc/hostname/suite.htm");
  EXPECT_EQ(events_.completes, 0);
  EXPECT_EQ(events_.errors, 2);
  EXPECT_EQ(events_.lastError, html::INET_E_RESOURCE_NOT_FOUND);
  // The control still loads afterwards.
  load(page("suite.htm"));
  EXPECT_EQ(events_.completes, 1);
  EXPECT_EQ(browser_->Navigate(""), E_INVALIDARG);
}

// A page whose picture never comes, stopped or left for another page while
// it waits: it is never complete, and the page after it is complete once.
TEST_F(BrowserControl, ALoadStoppedOrReplacedIsNeverComplete) {
  std::atomic<int> pictures{0};
  httptest::HttpServer server([&](const httptest::HttpRequest& request) {
    httptest::HttpAnswer answer;
    if (request.path == "/never.png") {
      ++pictures;
      answer.never = true;
    } else {
      answer.contentType = "text/html";
      answer.body = "<title>waiting</title><img src=\"/never.png\">";
    }
    return answer;
  });
  const std::string next = page("plain.htm");
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "stopped");
    events_ = {};
    pictures = 0;
    ASSERT_EQ(browser_->Navigate(server.url("/waiting.htm")), S_OK);
    // The server can see the picture's request before the control has
    // heard the page commit: a stop then would end a load the control never
    // saw begin, and its events would fall into the next round.
    ASSERT_TRUE(pumpUntil([&] {
      return pictures > 0 && browser_->ReadyState() == html::READYSTATE_INTERACTIVE;
    }));
    if (replaced) {
      load(next);
      // The page's own script retitles it on load, and that title may come
      // after the complete: the last event of the load is its complete.
      auto last = std::find_if(events_.events.rbegin(), events_.events.rend(),
                               [](const std::string& e) { return e.rfind("title ", 0) != 0; });
      ASSERT_NE(last, events_.events.rend());
      EXPECT_EQ(*last, "complete " + next);
    } else {
      browser_->Stop();
    }
    ASSERT_TRUE(pumpUntil([&] { return !browser_->Busy(); }));
    EXPECT_EQ(events_.completes, replaced ? 1 : 0);
    EXPECT_EQ(events_.errors, 0);
  }
}

TEST_F(BrowserControl, AnHttpErrorStatusIsReportedAndItsPageShown) {
  httptest::HttpServer server([](const httptest::HttpRequest&) {
    httptest::HttpAnswer answer;
    answer.status = 404;
    answer.reason = "Not Found";
    answer.contentType = "text/html";
    answer.body = "<title>gone</title>";
    return answer;
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
  load(url);
  EXPECT_EQ(events_.lastError, 404);
  ASSERT_TRUE(pumpUntil([&] { return events_.completes == 1; }));
  EXPECT_TRUE(pumpUntil([&] { return events_.title == "gone"; }));
}

TEST_F(BrowserControl, TakesNoDropsOnceToldSoAndTakesThemAgain) {
  auto* view = GTK_WIDGET(browser_->webView());
  ASSERT_NE(gtk_drag_dest_get_target_list(view), nullptr);
  EXPECT_TRUE(browser_->get_RegisterAsDropTarget());
  browser_->put_RegisterAsDropTarget(false);
  EXPECT_FALSE(browser_->get_RegisterAsDropTarget());
  EXPECT_EQ(gtk_drag_dest_get_target_list(view), nullptr);
  browser_->put_RegisterAsDropTarget(true);
  EXPECT_NE(gtk_drag_dest_get_target_list(view), nullptr);
  browser_->put_RegisterAsBrowser(false);
  EXPECT_FALSE(browser_->get_RegisterAsBrowser());
}

TEST_F(BrowserControl, FollowsItsWindowsSizeAndOutlivesItsParent) {
  SetWindowPos(browser_->window(), nullptr, 0, 0, 320, 200, SWP_NOMOVE | SWP_NOZORDER);
  int width = 0, height = 0;
  gtk_widget_get_size_request(GTK_WIDGET(browser_->webView()), &width, &height);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 200);
  ASSERT_EQ(browser_->Navigate(page("suite.htm")), S_OK);
  // The parent goes first, in the middle of a load: the control is left
  // without a window and says so.
  DestroyWindow(host_);
  EXPECT_EQ(browser_->window(), nullptr);
  EXPECT_EQ(browser_->webView(), nullptr);
  EXPECT_EQ(browser_->Navigate(page("suite.htm")), E_FAIL);
}

TEST_F(BrowserControl, RestrictedViewingRunsNoScriptLoadsPicturesAndNoMedia) {
  std::atomic<int> pictures{0}, movies{0};
  httptest::HttpServer server([&](const httptest::HttpRequest& request) {
    httptest::HttpAnswer answer;
    const std::string path = request.path.substr(0, request.path.find('?'));
    if (path.size() < 2) {
      answer.status = 404;
      return answer;
    }
    if (path == "/pic.png") {
      ++pictures;
      answer.contentType = "image/png";
    } else if (path == "/movie.webm") {
      ++movies;
      answer.contentType = "video/webm";
      answer.status = 404;
      return answer;
    } else {
      answer.contentType = "text/html";
    }
    answer.body = htmltest::pageSource(path.substr(1));
    return answer;
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/restricted.htm";
  // Unrestricted, the page runs its script and fetches both.
  load(url);
  ASSERT_TRUE(pumpUntil([&] { return events_.title == "ran" && pictures > 0 && movies > 0; }))
      << events_.title << " " << pictures << " " << movies;
  // The feed item viewer's control value.
  browser_->put_DownloadControl(0x40008790);
  pictures = 0;
  movies = 0;
  load(url + "?again");
  ASSERT_EQ(events_.errors, 0);
  EXPECT_EQ(htmltest::evaluate(browser_->webView(), "document.title"), "restricted");
  EXPECT_EQ(htmltest::evaluate(browser_->webView(),
                               "document.getElementById('picture').naturalWidth"),
            "16");
  EXPECT_GT(pictures, 0);
  EXPECT_EQ(movies, 0);
}

TEST_F(BrowserControl, PrintsATwoPageDocumentToAPdfOfTwoPages) {
  EXPECT_EQ(browser_->PrintToFile("/nowhere.pdf"), E_UNEXPECTED) << "no document yet";
  load(page("twopages.htm"));
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/twopages.pdf";
  std::remove(path.c_str());
  ASSERT_EQ(browser_->PrintToFile(path), S_OK);
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  PopplerDocument* document = poppler_document_new_from_file(uri, nullptr, nullptr);
  g_free(uri);
  ASSERT_NE(document, nullptr);
  EXPECT_EQ(poppler_document_get_n_pages(document), 2);
  g_object_unref(document);
  std::remove(path.c_str());
}

// What the print preview showed, read from inside its loop by a timer.
struct PreviewProbe {
  std::vector<std::string> labels;
  std::vector<int> darkPixels;  // per page shown
  bool nextEnabledAtEnd = true;
  bool ownerDisabled = false;
  HWND owner = nullptr;
  int ticks = 0;
};
PreviewProbe* gProbe = nullptr;

int darkPixelsOf(HWND area) {
  RECT r;
  GetClientRect(area, &r);
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, r.right, r.bottom);
  ReleaseDC(nullptr, screen);
  HGDIOBJ old = SelectObject(dc, bitmap);
  SendMessageW(area, WM_PRINTCLIENT, WPARAM(dc), 0x4 /* PRF_CLIENT */);
  int dark = 0;
  // Darker than the grey around the page: its text.
  for (int y = 0; y < r.bottom; ++y)
    for (int x = 0; x < r.right; ++x) {
      const COLORREF c = GetPixel(dc, x, y);
      if (GetRValue(c) + GetGValue(c) + GetBValue(c) < 300) ++dark;
    }
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteDC(dc);
  return dark;
}

std::string textOf(HWND hwnd) {
  char text[128] = "";
  GetWindowTextW(hwnd, text, sizeof text);
  return text;
}

void probePreview(HWND hwnd, UINT, UINT_PTR id, DWORD) {
  PreviewProbe& p = *gProbe;
  HWND preview = FindWindowW("LumoraPrintPreview", "Print Preview");
  if (!preview) {
    // Gone unseen for long: stop rather than wait for ever.
    if (++p.ticks > 600) KillTimer(hwnd, id);
    return;
  }
  KillTimer(hwnd, id);
  p.ownerDisabled = !IsWindowEnabled(p.owner);
  HWND label = GetDlgItem(preview, html::kPreviewPageLabel);
  HWND area = GetDlgItem(preview, html::kPreviewPage);
  p.labels.push_back(textOf(label));
  p.darkPixels.push_back(darkPixelsOf(area));
  SendMessageW(preview, WM_COMMAND, html::kPreviewNext, 0);
  p.labels.push_back(textOf(label));
  p.darkPixels.push_back(darkPixelsOf(area));
  p.nextEnabledAtEnd = IsWindowEnabled(GetDlgItem(preview, html::kPreviewNext));
  PostMessageW(preview, WM_COMMAND, IDCANCEL, 0);
}

// The preview shows the printed pages one at a time, each drawn, modal to
// the view's window; Close ends it. Without a document none opens.
TEST_F(BrowserControl, PrintPreviewShowsThePrintedPagesUntilClosed) {
  EXPECT_EQ(browser_->Exec(html::IDM_PRINTPREVIEW, html::OLECMDEXECOPT_DODEFAULT, nullptr, nullptr),
            E_UNEXPECTED);
  EXPECT_EQ(browser_->QueryStatus(html::IDM_PRINTPREVIEW), DWORD(html::OLECMDF_SUPPORTED));
  load(page("twopages.htm"));
  EXPECT_NE(browser_->QueryStatus(html::IDM_PRINTPREVIEW) & html::OLECMDF_ENABLED, 0u);
  PreviewProbe probe;
  probe.owner = host_;
  gProbe = &probe;
  ASSERT_NE(SetTimer(host_, 7, 50, &probePreview), 0u);
  EXPECT_EQ(browser_->Exec(html::IDM_PRINTPREVIEW, html::OLECMDEXECOPT_DODEFAULT, nullptr, nullptr), S_OK);
  KillTimer(host_, 7);
  gProbe = nullptr;
  EXPECT_EQ(probe.labels, (std::vector<std::string>{"Page 1 of 2", "Page 2 of 2"}));
  ASSERT_EQ(probe.darkPixels.size(), 2u);
  EXPECT_GT(probe.darkPixels[0], 20) << "the first page's text";
  EXPECT_GT(probe.darkPixels[1], 20) << "the second page's text";
  EXPECT_FALSE(probe.nextEnabledAtEnd);
  EXPECT_TRUE(probe.ownerDisabled);
  EXPECT_TRUE(IsWindowEnabled(host_));
  EXPECT_EQ(FindWindowW("LumoraPrintPreview", "Print Preview"), nullptr);
}

TEST(ResScheme, AModuleNotLoadedHereIsServedFromItsBundle) {
  // A module of the installation (under the program's folder) that this
  // process has not loaded, beside its bundle where the installation
  // keeps bundles.
  const fs::path program = fs::path(folders::program());
  const fs::path folder = program / "res-bundle-probe";
  const fs::path bundles = program / "share" / "lumora" / "res";
  const fs::path built = fs::path(LUMORA_BUILD_DIR) / "share" / "lumora" / "res" /
                         (fs::path(pagesModule()).filename().string() + ".gresource");
  ASSERT_TRUE(fs::exists(built)) << built;
  fs::create_directories(folder);
  fs::create_directories(bundles);
  const fs::path module = folder / fs::path(pagesModule()).filename();
  fs::copy_file(pagesModule(), module, fs::copy_options::overwrite_existing);
  const fs::path bundle = bundles / built.filename();
  const bool hadBundle = fs::exists(bundle);
  if (!hadBundle) fs::copy_file(built, bundle);
  std::optional<html::ResResource> resource =
      html::loadResResource("res://" + module.string() + "/SUITE.CSS");
  EXPECT_FALSE(html::loadResResource("res://" + module.string() + "/missing.css").has_value());
  if (!hadBundle) fs::remove(bundle);
  fs::remove_all(folder);
  ASSERT_TRUE(resource.has_value());
  EXPECT_NE(resource->bytes.find("rgb(1, 2, 3)"), std::string::npos);
  EXPECT_EQ(resource->mimeType, "text/css");
}
