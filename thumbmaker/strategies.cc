// The choice of a strategy and the picture strategy; the first-page viewer
// and the strategies that need the browser engine live in libraries of
// their own, loaded when a document first needs one of them.
#include "thumbmaker/strategy.h"

#include "platform/docview/picturebudget.h"
#include "platform/win/memorybound.h"

#include <SDL/SDL_image.h>
#include <dlfcn.h>
#include <jpeglib.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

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

// A renderers' library beside this one (the build tree and an installation
// alike), loaded at first need; it stays loaded for the process's life.
// Null (logged) when it or its entry point cannot be found.
void* rendererEntry(const char* library, const char* entry) {
  Dl_info self{};
  if (!dladdr(reinterpret_cast<void*>(&rendererEntry), &self) || !self.dli_fname) return nullptr;
  std::string path = self.dli_fname;
  path = path.substr(0, path.find_last_of('/') + 1) + library;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = dlerror();
    log("Cannot load the renderers: " + std::string(error ? error : path));
    return nullptr;
  }
  void* found = dlsym(handle, entry);
  if (!found) log("Cannot load the renderers: " + path + " has no " + entry);
  return found;
}

// PDFs and pictures SDL_image cannot read.
using FirstPageFactory = ThumbnailStrategy* (*)(const char* source, const char* destination,
                                                 int maxWidth, int maxHeight);
FirstPageFactory firstPageFactory() {
  static const auto factory = reinterpret_cast<FirstPageFactory>(
      rendererEntry("liblumora_thumbfirstpage.so", "lumoraMakeFirstPageRenderer"));
  return factory;
}

// What the browser engine draws.
using RendererFactory = ThumbnailStrategy* (*)(int kind, const char* source,
                                                const char* destination, int maxWidth,
                                                int maxHeight);
RendererFactory rendererFactory() {
  static const auto factory = reinterpret_cast<RendererFactory>(
      rendererEntry("liblumora_thumbrenderers.so", "lumoraMakeThumbnailRenderer"));
  return factory;
}

struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf back;
};

[[noreturn]] void jpegFailed(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegFailure*>(info->err)->back, 1);
}

void jpegQuiet(j_common_ptr) {}

// The decoder's own memory has a bound too, besides the picture budget;
// all of it runs with little headroom of address space, so that an
// allocation past it fails here.
constexpr long kMaxJpegDecoderBytes = 256L << 20;

using picturebudget::affordable;

// A JPEG decoded through the library's own reduction, at the smallest
// eighth, quarter or half that still gives the fitted size of the whole
// picture: a camera's picture is mostly thrown away by the fit, and
// decoding all of it is most of a thumbnail's time. kNotReduced when that
// reduction does not apply or the file is not a JPEG the library reads as
// colour: the caller then reads the picture whole; kRefused when the
// picture costs more than its budget (nothing else may read it then).
enum class JpegRead { kRead, kNotReduced, kRefused };
JpegRead loadReducedJpeg(const std::string& path, int box, SDL_Surface*& out) {
  out = nullptr;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return JpegRead::kNotReduced;
  jpeg_decompress_struct info;
  JpegFailure failure;
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpegFailed;
  failure.manager.output_message = jpegQuiet;
  SDL_Surface* volatile surface = nullptr;
  volatile JpegRead failed = JpegRead::kNotReduced;
  jpeg_create_decompress(&info);
  if (setjmp(failure.back)) {
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    if (surface) SDL_FreeSurface(surface);
    return failed;
  }
  // A progressive picture holds all of its coefficients at once.
  info.mem->max_memory_to_use = kMaxJpegDecoderBytes;
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  const PictureSize whole{int(info.image_width), int(info.image_height)};
  const PictureSize fit = ThumbnailStrategy::surfaceFit(whole, box, box);
  unsigned denominator = 1;
  for (const unsigned d : {8u, 4u, 2u}) {
    const PictureSize reduced{int((unsigned(whole.width) + d - 1) / d),
                              int((unsigned(whole.height) + d - 1) / d)};
    const PictureSize again = ThumbnailStrategy::surfaceFit(reduced, box, box);
    if (reduced.width >= fit.width && reduced.height >= fit.height &&
        again.width == fit.width && again.height == fit.height) {
      denominator = d;
      break;
    }
  }
  if (!affordable(info.image_width / denominator, info.image_height / denominator)) {
    log("The picture is too large to decode: " + std::to_string(info.image_width) + " by " +
        std::to_string(info.image_height));
    failed = JpegRead::kRefused;
    std::longjmp(failure.back, 1);
  }
  if (denominator == 1) std::longjmp(failure.back, 1);
  info.scale_num = 1;
  info.scale_denom = denominator;
  info.out_color_space = JCS_RGB;
  // From here on a failure is the picture's own (its memory above all):
  // reading it whole would cost more, not less.
  failed = JpegRead::kRefused;
  jpeg_start_decompress(&info);
  surface = SDL_CreateRGBSurface(SDL_SWSURFACE, int(info.output_width), int(info.output_height),
                                 24, 0x0000FF, 0x00FF00, 0xFF0000, 0);
  if (!surface) std::longjmp(failure.back, 1);
  if (info.output_components != 3) {
    failed = JpegRead::kNotReduced;
    std::longjmp(failure.back, 1);
  }
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = static_cast<JSAMPROW>(surface->pixels) + size_t(info.output_scanline) * surface->pitch;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  std::fclose(file);
  out = surface;
  return JpegRead::kRead;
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
  ThumbnailStrategy* made = nullptr;
  if (kind == RendererKind::FirstPage) {
    if (const FirstPageFactory factory = firstPageFactory())
      made = factory(source.c_str(), destination.c_str(), maxWidth, maxHeight);
  } else if (const RendererFactory factory = rendererFactory()) {
    made = factory(int(kind), source.c_str(), destination.c_str(), maxWidth, maxHeight);
  }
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
  const std::string extension = lowerExtension(source_);
  SDL_Surface* picture = nullptr;
  {
    memorybound::Headroom bound(kDecodeHeadroom);
    const JpegRead jpeg = extension == "jpg" || extension == "jpeg" ? loadReducedJpeg(source_, 200, picture)
                                                                    : JpegRead::kNotReduced;
    // A picture refused for its size is not tried again by another reader.
    if (jpeg == JpegRead::kRefused) return false;
    if (!picture) {
      const std::string refused = picturebudget::refusal(source_);
      if (!refused.empty()) {
        log(refused);
        return false;
      }
    }
    if (!picture) picture = IMG_Load(source_.c_str());
    // Out of memory under the bound: another reader would only try harder.
    if (!picture && std::strstr(SDL_GetError(), "emory")) {
      log(std::string("The picture cannot be decoded: ") + SDL_GetError());
      return false;
    }
  }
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
