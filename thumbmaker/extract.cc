// The extract-image strategy: stored mail, HTML and MIME files.
#include "platform/com/com.h"
#include "platform/com/ptr.h"
#include "platform/docview/extractimage.h"
#include "platform/win/folders.h"
#include "runtime/files.h"
#include "runtime/logger.h"
#include "runtime/pipeclients.h"
#include "runtime/registrykey.h"
#include "thumbmaker/strategy.h"

#include <cairo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The square asked of the extractor; the thumbnail's own limits, maxWidth_ and maxHeight_, come in
// only at boxFit().
constexpr int kExtractSize = 600;

void log(const std::string& text) { thumbnailLog().write(text + "\n"); }

// A long may have 64 bits, so callers pass an HRESULT through uint32_t first: 0x80004005 then
// prints as 80004005, without leading f's from the sign.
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

// Deletes the extractor's bitmap however the extraction ends.
struct OwnedBitmap {
  HBITMAP handle = nullptr;
  ~OwnedBitmap() {
    if (handle) DeleteObject(handle);
  }
};

// COM for the extraction's thread, undone only when it was done here.
struct Apartment {
  // S_FALSE, for a thread already set up the same way, counts as success and needs its
  // CoUninitialize() as well. A thread set up for the other model makes this fail, and then
  // nothing is undone.
  const bool entered = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  ~Apartment() {
    if (entered) CoUninitialize();
  }
};

// The extractor class a file type names under its "ShellEx" key, else the
// system's default extractor.
std::string extractorClass(const std::string& extension) {
  log("Looking for Shell extension registry key.");
  std::string name;
  if (!extension.empty()) {
    // The key is named by the extractor interface's identifier.
    const std::string path = "." + extension + "\\ShellEx\\{BB2E617C-0920-11d1-9A0B-00C04FC2D6C1}";
    QOR::CRegistryKey key(HKEY_CLASSES_ROOT, path, KEY_READ);
    try {
      // A value that is unreadable or empty ends the same way, with the default extractor.
      name = key.getString("");
    } catch (const _com_error&) {
      name.clear();
    }
  }
  return name.empty() ? std::string(docview::kDefaultImageExtractorClass) : name;
}

}  // namespace

// Two attempts: the registered extractor, then the first-page renderer, which gets source_ itself
// and not a fetched message. An empty result from makeRenderer() counts as failure, and no
// exception leaves here.
bool ExtractImageStrategy::createThumbnail() {
  try {
    if (extract()) return true;
    log("Extract image failed, attempting OIVT fallback.");
    const auto fallback =
        makeRenderer(RendererKind::FirstPage, source_, destination_, maxWidth_, maxHeight_);
    const bool made = fallback && fallback->createThumbnail();
    log(std::string("OIVT fallback ") + (made ? "succeeded." : "failed."));
    return made;
  } catch (...) {
    return false;
  }
}

bool ExtractImageStrategy::extract() {
  // Declared outside the try block, so COM is left only after the objects used inside it are
  // released.
  Apartment apartment;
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
      // With 0 as the number, GetTempFileNameW() picks a free name and creates an empty file to
      // hold it. That file reserves the name while the .eml beside it is fetched.
      if (GetTempFileNameW(folder.c_str(), "qzm", 0, temporary) == 0) {
        thumbnailLog().logLastError("GetTempFileName", __FILE__, __LINE__);
        return false;
      }
      // "qzm1A.tmp" becomes "qzm1A.eml". The path is stored before the fetch, so MessageFile also
      // removes what a failed fetch leaves.
      message.path = temporary.substr(0, temporary.find_last_of('.')) + ".eml";
      log("Special QZM file handling: Fetching .eml file.");
      CMessageServerClient client;
      const HRESULT hr = client.get(source_, message.path, true, 0);
      // Done before hr is looked at, so the reserving file goes on a reported failure too.
      unlink(temporary.c_str());
      if (FAILED(hr)) {
        log("CMessageServerClient::get failed: 0x" + hex(long(uint32_t(hr))));
        return false;
      }
      document = message.path;
    }
    // `extension` is still "qzm" for a fetched message, so the extractor is looked up for that
    // type and not for .eml. `message` lives until this call has returned, so the file is there
    // while the extractor works on it.
    return extractWithHandler(document, extension);
  } catch (const _com_error& e) {
    log("COM error: " + hex(long(uint32_t(e.Error()))) + " " + e.ErrorMessage());
  } catch (const std::exception& e) {
    thumbnailLog().write(e);
  } catch (...) {
    log("Caught unknown exception");
  }
  return false;
}

bool ExtractImageStrategy::extractWithHandler(const std::string& document,
                                              const std::string& extension) {
  const std::string name = extractorClass(extension);
  log("IPersistFile.");
  CLSID clsid{};
  // The registry value may be a class identifier in braces or a program name; the first character
  // tells which.
  HRESULT hr = name[0] == '{' ? CLSIDFromString(name.c_str(), &clsid)
                              : CLSIDFromProgID(name.c_str(), &clsid);
  CComPtr<IUnknown> object;
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown,
                          reinterpret_cast<void**>(&object.p));
  // Each step runs only if the one before succeeded, so the check further down raises the first
  // failure, which extract() logs. OleRun() gets a server object running before it is asked for
  // interfaces.
  if (SUCCEEDED(hr)) hr = OleRun(object);
  CComPtr<IPersistFile> persist;
  if (SUCCEEDED(hr))
    hr = object->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist.p));
  if (FAILED(hr)) _com_issue_error(hr);
  log("IPersistFile::load.");
  hr = persist->Load(document.c_str(), STGM_READ);
  if (FAILED(hr)) {
    log("IPersistFile::Load failed, HRESULT = " + hex(long(uint32_t(hr))));
    return false;
  }
  log("IExtactImage.");
  CComPtr<IExtractImage> extractor;
  hr = object->QueryInterface(IID_IExtractImage, reinterpret_cast<void**>(&extractor.p));
  if (FAILED(hr)) _com_issue_error(hr);
  log("IExtactImage::GetLocation.");
  char location[520] = {};
  DWORD priority = 0;
  const SIZE requested{kExtractSize, kExtractSize};
  DWORD flags = 0;
  // IExtractImage wants GetLocation() before Extract(): it carries the wanted size and the colour
  // depth of 32 bits. The path, priority and flags it returns are not used.
  hr = extractor->GetLocation(location, DWORD(sizeof location), &priority, &requested, 32, &flags);
  if (FAILED(hr)) {
    log("IExtractImage::GetLocation failed, HRESULT = " + hex(long(uint32_t(hr))));
    return false;
  }
  log("IExtactImage::Extract.");
  OwnedBitmap bitmap;
  hr = extractor->Extract(&bitmap.handle);
  if (FAILED(hr)) {
    log("IExtractImage::Extract failed, HRESULT = " + hex(long(uint32_t(hr))));
    return false;
  }
  BITMAP info{};
  if (!bitmap.handle || GetObject(bitmap.handle, sizeof info, &info) == 0) {
    thumbnailLog().logLastError("GetBitmap", __FILE__, __LINE__);
    return false;
  }
  HDC screen = GetDC(nullptr);
  if (!screen) {
    thumbnailLog().logLastError("GetDC", __FILE__, __LINE__);
    return false;
  }
  const PictureSize size{int(info.bmWidth), int(std::abs(info.bmHeight))};
  BitmapBits bits;
  // The screen context has no guard object, so it is released by hand on both ways out.
  try {
    bits = readBitmapBits(screen, bitmap.handle, size);
  } catch (...) {
    ReleaseDC(nullptr, screen);
    throw;
  }
  if (!ReleaseDC(nullptr, screen)) thumbnailLog().logLastError("ReleaseDC", __FILE__, __LINE__);
  // An empty fit means no scaling; the picture is written in either case.
  const auto fit = boxFit(size, maxWidth_, maxHeight_);
  log(fit ? "Scaling, writing jpeg." : "Not scaling, writing jpeg.");
  scaleAndWrite(bits, size, fit);
  log("...Extract image complete.");
  return true;
}

// In the renderers' library: reading a device's bitmap needs the window layer.
BitmapBits ThumbnailStrategy::readBitmapBits(HDC dc, HBITMAP bitmap, PictureSize size) {
  BitmapBits bits = allocateBitmapBuffer(size.width, size.height);
  BITMAPINFO info{};
  info.bmiHeader.biWidth = size.width;
  // A positive height asks for rows from the bottom up. GetDIBits() pads each 24-bit row to a
  // multiple of four bytes, so 101 pixels take 304 bytes and not 303, and the buffer has to allow
  // for that.
  info.bmiHeader.biHeight = size.height;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  // The result is the number of rows copied; fewer than the height counts as failure.
  if (GetDIBits(dc, bitmap, 0, UINT(size.height), bits.data(), &info, DIB_RGB_COLORS) !=
      size.height)
    throw THUMBNAIL_ERROR("GetDIBits failed, error = " + std::to_string(GetLastError()));
  return bits;
}
