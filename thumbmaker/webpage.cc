// The web-page strategy: documents drawn by an offscreen page, and the
// saved body of a web shortcut's page for the indexer.
#include "platform/html/offscreenpage.h"
#include "platform/win/profile.h"
#include "platform/xml/markup.h"
#include "runtime/document.h"
#include "runtime/files.h"
#include "thumbmaker/strategy.h"

#include <cairo.h>
#include <strings.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <fstream>

namespace {

constexpr int kPageWidth = 850;
constexpr int kPageHeight = 1000;
constexpr std::chrono::milliseconds kLoadLimit{60000};
constexpr char kUnindexable[] = "Lumora was unable to index this Web document.";

void log(const char* text) { thumbnailLog().write(text); }

bool fileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string lowerExtension(const std::string& path) {
  std::string extension = getFileExtension(path);
  for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

// Only the web is rendered for a shortcut: any other scheme ("file:" above
// all) would put a private local file into the index.
bool isWebAddress(const std::string& address) {
  return strncasecmp(address.c_str(), "http://", 7) == 0 ||
         strncasecmp(address.c_str(), "https://", 8) == 0;
}

// The file name without its extension; with `cuts` 2, also without what
// follows the last dot that remains.
std::string baseNameWithoutExtension(const std::string& path, int cuts = 1) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int i = 0; i < cuts; ++i) {
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos) name.erase(dot);
  }
  return name;
}

// One page serves every order of the process: starting the engine's
// processes costs seconds, loading a document into a running page little.
// Never destroyed: the engine must not be torn down after GTK at exit.
html::OffscreenPage& sharedPage() {
  static html::OffscreenPage* page = new html::OffscreenPage(kPageWidth, kPageHeight);
  return *page;
}

}  // namespace

bool WebPageStrategy::createThumbnail() {
  const std::string extension = lowerExtension(source_);
  if (extension != "url") {
    try {
      renderPage(html::fileUri(source_), false, html::OffscreenPage::Reach::kLocal);
      return fileExists(destination_);
    } catch (const std::exception& e) {
      thumbnailLog().write(e);
    } catch (...) {
      log("Caught unknown exception\n");
    }
    return false;
  }
  log("Thumbnailing a URL file.\n");
  // Taken before anything reads the shortcut, which would move its last
  // access.
  struct stat times;
  const bool haveTimes = stat(source_.c_str(), &times) == 0;
  char address[2048] = {};
  GetPrivateProfileStringW("InternetShortcut", "URL", "", address, sizeof address,
                           source_.c_str());
  try {
    if (isWebAddress(address))
      renderPage(address, true, html::OffscreenPage::Reach::kWeb);
    else
      thumbnailLog().write(std::string("Not a web address, not rendered: ") + address + "\n");
  } catch (const std::exception& e) {
    thumbnailLog().write(e);
  } catch (...) {
    log("Caught unknown exception\n");
  }
  saveShortcutPage(haveTimes ? &times : nullptr);
  return false;
}

void WebPageStrategy::renderPage(const std::string& address, bool keepContent,
                                 html::OffscreenPage::Reach reach) {
  log("Query Host.\n");
  html::OffscreenPage& page = sharedPage();
  log("Init Browser.\n");
  log("Set Windows Hook (Ex).\n");
  // A page's dialogs close at once; their texts go to the log only.
  page.setDialogHandler([](const std::string& text) {
    thumbnailLog().write("Window was created or activated!\n" + text + "\n");
  });
  log("Navigate().\n");
  log("MSG loop.\n");
  // A page that never ends is drawn as far as it got; one that could not
  // be loaded at all has nothing to draw or save.
  if (page.load(address, kLoadLimit, reach) == html::OffscreenPage::Load::kFailed)
    throw THUMBNAIL_ERROR("Navigate failed: " + address);
  log("unadvise.\n");
  log("get document.\n");
  log("Get Content.\n");
  // Kept for the indexer: nothing in it may run when it is shown again.
  // Only a shortcut's page is saved; asking the page costs a tenth of a
  // second per document.
  pageContent_ = keepContent ? page.bodyOuterHtml(true) : std::string();
  log("spViewObject.\n");
  log("Do bitmap stuff.\n");
  cairo_surface_t* drawn = page.snapshot();
  if (!drawn) throw THUMBNAIL_ERROR("IViewObject::Draw failed");
  BitmapBits bits;
  try {
    bits = readBitmapBits(drawn);
  } catch (...) {
    cairo_surface_destroy(drawn);
    throw;
  }
  cairo_surface_destroy(drawn);
  log("Scale and save TN.\n");
  const PictureSize size{kPageWidth, kPageHeight};
  try {
    scaleAndWrite(bits, size, boxFit(size, maxWidth_, maxHeight_));
  } catch (...) {
    log("Failed to write the jpeg.\n");
    throw;
  }
}

void WebPageStrategy::saveShortcutPage(const struct stat* times) {
  const std::string content = pageContent_.empty() ? kUnindexable : pageContent_;
  const std::string name = baseNameWithoutExtension(destination_, 2);
  // The last three characters of the thumbnail's own folder (all of it
  // when shorter; none at all when the destination has no folder).
  std::string subfolder;
  const size_t slash = destination_.find_last_of('/');
  if (slash != std::string::npos) {
    const size_t parent = destination_.find_last_of('/', slash ? slash - 1 : 0);
    const size_t start = parent == std::string::npos || !slash ? 0 : parent + 1;
    subfolder = destination_.substr(start, slash - start);
    if (subfolder.size() > 3) subfolder = subfolder.substr(subfolder.size() - 3);
  }
  std::string folder = makePath(getApplicationDataPath(), "favorites", "");
  if (!subfolder.empty() && subfolder != "." && subfolder != "..")
    folder = makePath(folder, subfolder, "");
  createDirectories(folder);
  const std::string file = makePath(folder, name, "html");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return;
    // The shortcut's name is text, whatever markup it spells.
    out << "<html><head><title>" << MSXML2::escapeXmlText(baseNameWithoutExtension(source_))
        << "</title></head>\n"
        << "<body>" << content << "</body>\n"
        << "</html>\n";
  }
  if (!WritePrivateProfileStringW("Lumora", "HTMLFILE", file.c_str(), source_.c_str()))
    log("Failed to update the .url file using WritePrivateProfileString().\n");
  const timespec restored[2] = {times ? times->st_atim : timespec{},
                                times ? times->st_mtim : timespec{}};
  if (!times || utimensat(AT_FDCWD, source_.c_str(), restored, 0) != 0)
    log("Failed to update the timestamp of the .url file.\n");
}
