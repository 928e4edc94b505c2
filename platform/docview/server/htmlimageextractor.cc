/*
 * Makes a thumbnail in three calls, in this order: Load hands the file to extractor_ and records
 * its path, GetLocation checks and stores the wanted size, and Extract draws at that size into a
 * bitmap. The calls share path_ and size_; GetLocation without a loaded file, or Extract without a
 * file or size, answers E_UNEXPECTED. A later Load keeps the stored size.
 */
#include "platform/docview/server/htmlimageextractor.h"

#include <cairo.h>

#include <cstring>

namespace {

// Larger requests are refused rather than allocated: the system asks for
// 600 by 600.
constexpr LONG kLargestSide = 4096;

}  // namespace

HRESULT CHtmlImageExtractor::GetClassID(CLSID* pClassID) {
  if (!pClassID) return E_POINTER;
  *pClassID = CLSID_HtmlImageExtractor;
  return S_OK;
}

HRESULT CHtmlImageExtractor::Load(LPCOLESTR pszFileName, DWORD) {
  if (!pszFileName) return E_POINTER;
  // Cleared before the attempt, so that a failed reload leaves no file name behind and the later
  // calls refuse.
  path_.clear();
  if (!extractor_.load(pszFileName)) return E_FAIL;
  path_ = pszFileName;
  return S_OK;
}

HRESULT CHtmlImageExtractor::GetCurFile(LPOLESTR* ppszFileName) {
  if (!ppszFileName) return E_POINTER;
  *ppszFileName = nullptr;
  if (path_.empty()) return E_FAIL;
  *ppszFileName = CoTaskMemStrdup(path_.c_str());
  if (!*ppszFileName) return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT CHtmlImageExtractor::GetLocation(char* pszPathBuffer, DWORD cch, DWORD* pdwPriority,
                                         const SIZE* prgSize, DWORD, DWORD* pdwFlags) {
  if (!prgSize || !pdwFlags) return E_POINTER;
  if (path_.empty()) return E_UNEXPECTED;
  if (prgSize->cx <= 0 || prgSize->cy <= 0 || prgSize->cx > kLargestSide ||
      prgSize->cy > kLargestSide)
    return E_INVALIDARG;
  // Stored before the path is copied, since Extract needs it even when the caller passes no
  // buffer.
  size_ = *prgSize;
  if (pszPathBuffer && cch > 0) {
    // Cut at a character boundary, never inside a UTF-8 sequence.
    size_t n = std::min<size_t>(path_.size(), cch - 1);
    while (n > 0 && n < path_.size() && (static_cast<unsigned char>(path_[n]) & 0xC0) == 0x80) --n;
    // With cch 4 and a path of '/', 'a' and a two-byte character, n starts at 3, inside that
    // character, and steps back to 2.
    std::memcpy(pszPathBuffer, path_.data(), n);
    pszPathBuffer[n] = '\0';
  }
  if (pdwPriority) *pdwPriority = 0;
  // Drawn at once, never cached by the caller's shell.
  *pdwFlags &= ~(IEIFLAG_ASYNC | IEIFLAG_CACHE);
  return S_OK;
}

HRESULT CHtmlImageExtractor::Extract(HBITMAP* phBmpThumbnail) {
  if (!phBmpThumbnail) return E_POINTER;
  *phBmpThumbnail = nullptr;
  if (path_.empty() || size_.cx <= 0) return E_UNEXPECTED;
  cairo_surface_t* picture = extractor_.extract(int(size_.cx), int(size_.cy));
  if (!picture) return E_FAIL;

  BITMAPINFO info{};
  info.bmiHeader.biWidth = size_.cx;
  // A negative height puts the top row first in memory, the row order Cairo draws in.
  info.bmiHeader.biHeight = -size_.cy;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap || !bits) {
    cairo_surface_destroy(picture);
    return E_OUTOFMEMORY;
  }
  // The DIB's 32-bit rows are Cairo's RGB24 layout: drawn over white, as a
  // page is.
  cairo_surface_t* target = cairo_image_surface_create_for_data(
      static_cast<unsigned char*>(bits), CAIRO_FORMAT_RGB24, int(size_.cx), int(size_.cy),
      int(size_.cx) * 4);
  cairo_t* cr = cairo_create(target);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_surface(cr, picture, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  // Pending drawing must reach the DIB's memory before the surface over it goes; the memory
  // belongs to the bitmap, which outlives both surfaces.
  cairo_surface_flush(target);
  cairo_surface_destroy(target);
  cairo_surface_destroy(picture);
  *phBmpThumbnail = bitmap;
  return S_OK;
}
