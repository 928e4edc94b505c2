// The thumbnail extractor contract: a caller creates an extractor class,
// loads the file through IPersistFile, asks where and how large the
// picture will be (GetLocation) and then for the picture (Extract), a
// bitmap of platform/ui that the caller deletes with DeleteObject.
//
// Strings are UTF-8, as every string of the COM layer.
#pragma once

#include "platform/com/persist.h"
#include "platform/ui/wingdi.h"

// GetLocation's flags.
constexpr DWORD IEIFLAG_ASYNC = 0x1;
constexpr DWORD IEIFLAG_CACHE = 0x2;
constexpr DWORD IEIFLAG_ASPECT = 0x4;
constexpr DWORD IEIFLAG_OFFLINE = 0x8;

struct IExtractImage : IUnknown {
  virtual HRESULT GetLocation(char* pszPathBuffer, DWORD cch, DWORD* pdwPriority,
                              const SIZE* prgSize, DWORD dwRecClrDepth, DWORD* pdwFlags) = 0;
  virtual HRESULT Extract(HBITMAP* phBmpThumbnail) = 0;

 protected:
  ~IExtractImage() = default;
};

// Also the name of the key under a file type's "ShellEx" that names the
// type's extractor class.
inline constexpr IID IID_IExtractImage = makeGuid("BB2E617C-0920-11D1-9A0B-00C04FC2D6C1");
COM_DECLARE_INTERFACE(IExtractImage, IID_IExtractImage)

namespace docview {

// The system's default extractor of HTML and MIME files, served by
// liblumora_imageextractor.so.
inline constexpr const char* kDefaultImageExtractorClass = "{EAB841A0-9550-11CF-8C16-00805F1408F3}";

}  // namespace docview
