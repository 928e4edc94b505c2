// The extract-image strategy: stored mail, HTML and MIME files.
#include "platform/docview/extractor.h"
#include "platform/win/folders.h"
#include "runtime/files.h"
#include "runtime/logger.h"
#include "runtime/pipeclients.h"
#include "thumbmaker/strategy.h"

#include <cairo.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr int kExtractSize = 600;

void log(const std::string& text) { thumbnailLog().write(text + "\n"); }

std::string hex(long value) {
  char text[16];
  std::snprintf(text, sizeof text, "%lx", value);
  return text;
}

// Deletes the fetched message however the extraction ends.
struct MessageFile {
  std::string path;
  ~MessageFile() {
    if (!path.empty()) unlink(path.c_str());
  }
};

}  // namespace

bool ExtractImageStrategy::createThumbnail() {
  try {
    if (extract()) return true;
    log("Extract image failed, attempting OIVT fallback.");
    OivtStrategy fallback(source_, destination_, maxWidth_, maxHeight_);
    const bool made = fallback.createThumbnail();
    log(std::string("OIVT fallback ") + (made ? "succeeded." : "failed."));
    return made;
  } catch (...) {
    return false;
  }
}

bool ExtractImageStrategy::extract() {
  try {
    log("Extract image begins...");
    std::string document = source_;
    MessageFile message;
    std::string extension = getFileExtension(source_);
    for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (extension == "qzm") {
      log("Special QZM file handling...");
      log("Special QZM file handling: Creating temp directory.");
      // The repository is the folder that holds the log folder.
      const std::string repository = getDirectoryPart(getDefaultLogDirectory());
      std::string folder = makePath(repository, "temp", "");
      if (!createDirectories(folder)) {
        thumbnailLog().write("Could not create temp directory.\n");
        folder = repository;
      }
      std::string temporary;
      if (GetTempFileNameW(folder.c_str(), "qzm", 0, temporary) == 0) {
        thumbnailLog().logLastError("GetTempFileName", __FILE__, __LINE__);
        return false;
      }
      message.path = temporary.substr(0, temporary.find_last_of('.')) + ".eml";
      log("Special QZM file handling: Fetching .eml file.");
      CMessageServerClient client;
      const HRESULT hr = client.get(source_, message.path, true, 0);
      unlink(temporary.c_str());
      if (FAILED(hr)) {
        log("CMessageServerClient::get failed: 0x" + hex(long(uint32_t(hr))));
        return false;
      }
      document = message.path;
    }
    // The registered extractors of other file types are not offered here:
    // the default extractor serves every type this strategy is chosen for.
    log("Looking for Shell extension registry key.");
    log("IPersistFile.");
    docview::HtmlImageExtractor extractor;
    log("IPersistFile::load.");
    if (!extractor.load(document)) {
      log("IPersistFile::Load failed, HRESULT = " + hex(long(uint32_t(E_FAIL))));
      return false;
    }
    log("IExtactImage.");
    log("IExtactImage::GetLocation.");
    log("IExtactImage::Extract.");
    cairo_surface_t* picture = extractor.extract(kExtractSize, kExtractSize);
    if (!picture) {
      log("IExtractImage::Extract failed, HRESULT = " + hex(long(uint32_t(E_FAIL))));
      return false;
    }
    BitmapBits bits;
    try {
      bits = readBitmapBits(picture);
    } catch (...) {
      cairo_surface_destroy(picture);
      throw;
    }
    cairo_surface_destroy(picture);
    const PictureSize size{kExtractSize, kExtractSize};
    const auto fit = boxFit(size, maxWidth_, maxHeight_);
    log(fit ? "Scaling, writing jpeg." : "Not scaling, writing jpeg.");
    scaleAndWrite(bits, size, fit);
    log("...Extract image complete.");
    return true;
  } catch (const std::exception& e) {
    thumbnailLog().write(e);
  } catch (...) {
    log("Caught unknown exception");
  }
  return false;
}
