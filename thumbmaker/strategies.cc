// The choice of a strategy and the picture strategy; the strategies that
// need the browser engine or the document viewer live in the renderers'
// library, loaded when a document first needs one of them.
#include "thumbmaker/strategy.h"

#include <SDL/SDL_image.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>

namespace {

bool viewerLoaded = false;

void log(const std::string& text) { thumbnailLog().write(text + "\n"); }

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

using RendererFactory = ThumbnailStrategy* (*)(int kind, const char* source,
                                                const char* destination, int maxWidth,
                                                int maxHeight);

// The renderers' library sits beside this one (the build tree and an
// installation alike); it stays loaded for the process's life.
RendererFactory rendererFactory() {
  static const RendererFactory factory = []() -> RendererFactory {
    Dl_info self{};
    if (!dladdr(reinterpret_cast<void*>(&rendererFactory), &self) || !self.dli_fname) return nullptr;
    std::string path = self.dli_fname;
    path = path.substr(0, path.find_last_of('/') + 1) + "liblumora_thumbrenderers.so";
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* error = dlerror();
      log("Cannot load the renderers: " + std::string(error ? error : path));
      return nullptr;
    }
    return reinterpret_cast<RendererFactory>(dlsym(library, "lumoraMakeThumbnailRenderer"));
  }();
  return factory;
}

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
  if (among(kImage))
    return std::make_unique<ScaleImageStrategy>(source, destination, maxWidth, maxHeight);
  const RendererKind kind = among(kExtract)   ? RendererKind::ExtractImage
                            : among(kWebPage) ? RendererKind::WebPage
                                              : RendererKind::FirstPage;
  return makeRenderer(kind, source, destination, maxWidth, maxHeight);
}

std::unique_ptr<ThumbnailStrategy> makeRenderer(RendererKind kind, const std::string& source,
                                                const std::string& destination, int maxWidth,
                                                int maxHeight) {
  const RendererFactory factory = rendererFactory();
  ThumbnailStrategy* made = factory ? factory(int(kind), source.c_str(), destination.c_str(),
                                              maxWidth, maxHeight)
                                    : nullptr;
  return std::unique_ptr<ThumbnailStrategy>(made);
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

bool viewerLibraryLoaded() { return viewerLoaded; }

void freeViewerLibrary() {
  if (!viewerLoaded) return;
  viewerLoaded = false;
  log("OIVT termination complete");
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
    const auto fallback =
        makeRenderer(RendererKind::FirstPage, source_, destination_, maxWidth_, maxHeight_);
    return fallback && fallback->createThumbnail();
  } catch (...) {
    return false;
  }
}
