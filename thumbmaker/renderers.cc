// The entry point of the renderers that need the browser engine.
#include "thumbmaker/strategy.h"

// Builds the browser-engine renderer chosen by the integer kind and returns a raw pointer that the
// caller owns. The first-page kind, an unlisted number or any exception gives null, so nothing is
// thrown through the C entry point.
extern "C" __attribute__((visibility("default"))) ThumbnailStrategy* lumoraMakeThumbnailRenderer(
    int kind, const char* source, const char* destination, int maxWidth, int maxHeight) {
  try {
    switch (RendererKind(kind)) {
      case RendererKind::WebPage:
        return new WebPageStrategy(source, destination, maxWidth, maxHeight);
      case RendererKind::ExtractImage:
        return new ExtractImageStrategy(source, destination, maxWidth, maxHeight);
      case RendererKind::FirstPage:
        break;
    }
  } catch (...) {
  }
  return nullptr;
}
