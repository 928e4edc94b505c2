// The choice of a strategy, the first-page viewer's strategy and the
// picture strategy.
#include "platform/docview/firstpage.h"
#include "thumbmaker/strategy.h"

#include <SDL/SDL_image.h>
#include <cairo.h>

#include <algorithm>
#include <cctype>

namespace {

bool viewerLoaded = false;

void log(const std::string& text) { thumbnailLog().write(text + "\n"); }

// The viewer strategy's own error: the failed step and its code.
struct _oivt_error {
  std::string text;
  long code;
};

std::string lowerExtension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) return {};
  std::string extension = name.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return extension;
}

// Bitmaps larger than this are not made; the page is drawn smaller.
constexpr int64_t kLargestBitmapBytes = int64_t(256) << 20;
constexpr int kLargestBitmapSide = 32767;

}  // namespace

std::unique_ptr<ThumbnailStrategy> chooseStrategy(const std::string& source,
                                                  const std::string& destination, int maxWidth,
                                                  int maxHeight) {
  static const char* const kExtract[] = {"eml", "qzm", "htm", "html", "mht", "mhtml", "nws"};
  static const char* const kWebPage[] = {"url", "qzpd", "txt", "xml"};
  static const char* const kImage[] = {"jpg", "png", "gif", "bmp", "jpeg", "pcx", "xpm", "pnm"};
  const std::string extension = lowerExtension(source);
  auto among = [&](const auto& list) {
    return std::find(std::begin(list), std::end(list), extension) != std::end(list);
  };
  if (among(kExtract))
    return std::make_unique<ExtractImageStrategy>(source, destination, maxWidth, maxHeight);
  if (among(kWebPage))
    return std::make_unique<WebPageStrategy>(source, destination, maxWidth, maxHeight);
  if (among(kImage))
    return std::make_unique<ScaleImageStrategy>(source, destination, maxWidth, maxHeight);
  return std::make_unique<OivtStrategy>(source, destination, maxWidth, maxHeight);
}

// ---------------------------------------------------------------- viewer

bool loadViewerLibrary() {
  // The viewer is linked in: loading it is making it ready once.
  if (!viewerLoaded) {
    viewerLoaded = true;
    log("OIVT initialization complete");
  }
  return true;
}

void freeViewerLibrary() {
  if (!viewerLoaded) return;
  viewerLoaded = false;
  log("OIVT termination complete");
}

bool OivtStrategy::createThumbnail() {
  try {
    loadViewerLibrary();
    render();
    return true;
  } catch (const _oivt_error& e) {
    log("OIVT error: \"" + e.text + "\" returned " + std::to_string(e.code));
  } catch (...) {
    thumbnailLog().write("Unexpected exception in OIVT processing!\n");
  }
  return false;
}

void OivtStrategy::render() {
  if (!viewerLoaded) throw _oivt_error{"OIVT was not initialized!", -1};
  docview::FirstPageViewer viewer;
  int width = 0, height = 0;
  try {
    viewer.viewFile(source_);
    log("SCCVW_VIEWFILE complete");
    log("SCCVW_GETDISPLAYINFO complete");
    log("SCCVW_INITDRAWPAGE complete");
    viewer.pageSize(width, height);
    log("SCCVW_GETDRAWPAGEINFO complete");
  } catch (const docview::ViewerError& e) {
    throw _oivt_error{e.what(), e.code()};
  }
  while (int64_t(width) * height * 4 > kLargestBitmapBytes || width > kLargestBitmapSide ||
         height > kLargestBitmapSide) {
    width = std::max(1, int(width * 0.9));
    height = std::max(1, int(height * 0.9));
    log("downsizing bitmap...");
  }
  log("created bitmap: " + std::to_string(width) + "x" + std::to_string(height) + " (WxH)");
  cairo_surface_t* page = nullptr;
  try {
    page = viewer.drawPage(width, height);
  } catch (const docview::ViewerError& e) {
    throw _oivt_error{e.what(), e.code()};
  }
  log("draw page complete");
  BitmapBits bits;
  try {
    bits = readBitmapBits(page);
  } catch (...) {
    cairo_surface_destroy(page);
    throw;
  }
  cairo_surface_destroy(page);
  const auto fit = aspectFit({width, height}, maxWidth_, maxHeight_);
  if (fit)
    log("scaled width and height: " + std::to_string(fit->width) + "x" +
        std::to_string(fit->height) + " (WxH)");
  scaleAndWrite(bits, {width, height}, fit);
}

// ---------------------------------------------------------------- pictures

bool ScaleImageStrategy::createThumbnail() {
  SDL_Surface* picture = IMG_Load(source_.c_str());
  if (picture) {
    SDL_Surface* fitted = nullptr;
    bool allocated = false;
    try {
      // The service's box does not matter here: pictures fill 200 by 200.
      fitted = fitSurface(picture, 200, 200, allocated);
      if (fitted) {
        writeSurfaceJpeg(fitted);
        freeFittedSurface(fitted, allocated);
        SDL_FreeSurface(picture);
        return true;
      }
    } catch (const std::exception& e) {
      thumbnailLog().write(e);
    }
    freeFittedSurface(fitted, allocated);
    SDL_FreeSurface(picture);
  }
  try {
    OivtStrategy fallback(source_, destination_, maxWidth_, maxHeight_);
    return fallback.createThumbnail();
  } catch (...) {
    return false;
  }
}
