// The thumbnail strategies: one per kind of document, chosen by the
// source's extension, each writing one JPEG picture of at most the box.
#pragma once

#include "platform/docview/picturebudget.h"
#include "platform/html/offscreenpage.h"
#include "platform/ui/wingdi.h"
#include "runtime/logger.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct SDL_Surface;
struct stat;
typedef struct _cairo_surface cairo_surface_t;

// The maker's log ("THM"), shared by the program and its strategies.
CSimpleLogger& thumbnailLog();

// A 24-bit picture as a device-independent bitmap keeps it: blue, green,
// red; rows padded to 4 bytes and stored bottom-up.
using BitmapBits = std::vector<uint8_t>;

struct PictureSize {
  int width = 0;
  int height = 0;
  bool operator==(const PictureSize&) const = default;
};

// The bytes of one row of a 24-bit bitmap `width` pixels wide.
size_t bitmapRowLength(int width);

// Raised by the shared services: the source file's base name, ", line ",
// the line and ": " before the message.
class ThumbnailError : public std::runtime_error {
 public:
  ThumbnailError(const char* file, int line, const std::string& message);
};

class ThumbnailStrategy {
 public:
  ThumbnailStrategy(std::string source, std::string destination, int maxWidth, int maxHeight);
  virtual ~ThumbnailStrategy();
  ThumbnailStrategy(const ThumbnailStrategy&) = delete;
  ThumbnailStrategy& operator=(const ThumbnailStrategy&) = delete;

  // True when the JPEG was written; never throws (failures are logged).
  virtual bool createThumbnail() = 0;

  const std::string& source() const { return source_; }
  const std::string& destination() const { return destination_; }
  int maxWidth() const { return maxWidth_; }
  int maxHeight() const { return maxHeight_; }

  // ---- the fit rules: the new size, or nothing when the picture fits.
  // Box rule. The new size never exceeds the picture's own: a box that is
  // not square could otherwise ask the reduction to enlarge.
  static std::optional<PictureSize> boxFit(PictureSize picture, int maxWidth, int maxHeight);
  // Aspect rule (the first-page viewer's).
  static std::optional<PictureSize> aspectFit(PictureSize picture, int maxWidth, int maxHeight);
  // The size `fitSurface` makes of a picture for a box.
  static PictureSize surfaceFit(PictureSize picture, int boxWidth, int boxHeight);

  // ---- pixels
  static BitmapBits allocateBitmapBuffer(int width, int height);
  // Reads a Cairo image surface (ARGB32 or RGB24) into 24-bit bits, over
  // white where it is transparent.
  static BitmapBits readBitmapBits(cairo_surface_t* surface);
  // Reads a bitmap of platform/ui through the device context, as 24 bits.
  static BitmapBits readBitmapBits(HDC dc, HBITMAP bitmap, PictureSize size);
  // Box-filter reduction; only ever makes a picture smaller.
  static void scaleBitmap(uint8_t* target, int targetWidth, int targetHeight,
                          const uint8_t* source, int sourceWidth, int sourceHeight);
  // A new 32-bit surface (red in the lowest byte) of the picture fitted
  // into the box; the caller frees it (and its pixels when `allocated`).
  static SDL_Surface* fitSurface(SDL_Surface* surface, int boxWidth, int boxHeight,
                                 bool& allocated);
  // Frees a surface from `fitSurface`.
  static void freeFittedSurface(SDL_Surface* surface, bool allocated);

  // ---- JPEG files: quality 90, YCbCr, chroma halved both ways.
  void writeJpeg(const uint8_t* bits, int width, int height) const;
  void writeSurfaceJpeg(SDL_Surface* surface) const;
  // Fits 24-bit bits by `fit` (when it asks for scaling) and writes them.
  void scaleAndWrite(const BitmapBits& bits, PictureSize size,
                     std::optional<PictureSize> fit) const;

 protected:
  std::string source_;
  std::string destination_;
  int maxWidth_;
  int maxHeight_;
};

// The strategy for the source's extension (compared without case); null
// when the renderers' library it needs cannot be loaded (logged).
std::unique_ptr<ThumbnailStrategy> chooseStrategy(const std::string& source,
                                                  const std::string& destination, int maxWidth,
                                                  int maxHeight);

// The strategies of the renderers' libraries: the first page of a document
// (liblumora_thumbfirstpage, poppler) and what the browser engine draws
// (liblumora_thumbrenderers). A maker loads each only for a document that
// needs it, so that pictures and PDFs never pay for the browser's start.
enum class RendererKind { FirstPage = 0, WebPage = 1, ExtractImage = 2 };
std::unique_ptr<ThumbnailStrategy> makeRenderer(RendererKind kind, const std::string& source,
                                                const std::string& destination, int maxWidth,
                                                int maxHeight);

// The address space a strategy that decodes in this process (pictures,
// the first-page viewer) may take above what the process maps before it:
// what it decodes declares its own size, and past this its allocations
// fail instead of growing. Never around the browser engine, whose helper
// processes would inherit the bound and whose script engine reserves far
// more address space than it uses.
constexpr uint64_t kDecodeHeadroom = picturebudget::kDecodeHeadroom;

// The first-page viewer, loaded once per process.
bool loadViewerLibrary();
bool viewerLibraryLoaded();
void freeViewerLibrary();

// Renders the first page through the first-page viewer.
class OivtStrategy : public ThumbnailStrategy {
 public:
  using ThumbnailStrategy::ThumbnailStrategy;
  bool createThumbnail() override;

 private:
  void render();
};

// Pictures through SDL_image, always fitted into 200 by 200.
class ScaleImageStrategy : public ThumbnailStrategy {
 public:
  using ThumbnailStrategy::ThumbnailStrategy;
  bool createThumbnail() override;
};

// Documents a browser shows best: notes, text, XML and web shortcuts.
class WebPageStrategy : public ThumbnailStrategy {
 public:
  using ThumbnailStrategy::ThumbnailStrategy;
  bool createThumbnail() override;
  // Loads and draws one page and writes the thumbnail; throws on failure.
  // With `keepContent` the body's HTML is kept as the page content.
  void renderPage(const std::string& address, bool keepContent, html::OffscreenPage::Reach reach);
  const std::string& pageContent() const { return pageContent_; }

 private:
  // `times`: the shortcut's times as they were before the order.
  void saveShortcutPage(const struct stat* times);

  std::string pageContent_;
};

// Stored mail, HTML and MIME files through an image extractor.
class ExtractImageStrategy : public ThumbnailStrategy {
 public:
  using ThumbnailStrategy::ThumbnailStrategy;
  bool createThumbnail() override;

 private:
  bool extract();
  bool extractWithHandler(const std::string& document, const std::string& extension);
};

#define THUMBNAIL_ERROR(message) ThumbnailError(__FILE__, __LINE__, (message))
