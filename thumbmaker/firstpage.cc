// The first-page viewer's strategy, in a library of its own: it brings
// poppler but not the browser engine.
#include "platform/docview/firstpage.h"
#include "platform/win/memorybound.h"
#include "thumbmaker/strategy.h"

#include <cairo.h>

#include <algorithm>

namespace {

void log(const std::string& text) { thumbnailLog().write(text + "\n"); }

// The viewer strategy's own error: the failed step and its code.
struct _oivt_error {
  std::string text;
  long code;
};

// Bitmaps larger than this are not made; the page is drawn smaller.
constexpr int64_t kLargestBitmapBytes = int64_t(256) << 20;
constexpr int kLargestBitmapSide = 32767;

}  // namespace

bool OivtStrategy::createThumbnail() {
  // PDFs and every picture SDL_image reads under a name the picture
  // strategy does not take come here; nothing checks the sizes they declare
  // before they are decoded.
  memorybound::Headroom bound(kDecodeHeadroom);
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
  if (!viewerLibraryLoaded()) throw _oivt_error{"OIVT was not initialized!", -1};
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

// The library's one entry point, found by name when it is loaded.
extern "C" __attribute__((visibility("default"))) ThumbnailStrategy* lumoraMakeFirstPageRenderer(
    const char* source, const char* destination, int maxWidth, int maxHeight) {
  try {
    return new OivtStrategy(source, destination, maxWidth, maxHeight);
  } catch (...) {
  }
  return nullptr;
}
