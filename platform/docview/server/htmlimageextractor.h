// The default image extractor as a COM class: IPersistFile::Load names the
// file, IExtractImage::Extract draws it through docview::HtmlImageExtractor
// into a 32-bit top-down DIB section of the size GetLocation asked for.
// Apartment-threaded: drawing uses the offscreen page on the caller's
// thread, which must run GTK.
#pragma once

#include "platform/com/object.h"
#include "platform/docview/extractimage.h"
#include "platform/docview/extractor.h"
#include "platform/docview/server/docviewlib.h"

#include <string>

class CHtmlImageExtractor : public CComObjectRootEx<CComSingleThreadModel>,
                            public CComCoClass<CHtmlImageExtractor, &CLSID_HtmlImageExtractor>,
                            public IPersistFile,
                            public IExtractImage {
 public:
  BEGIN_COM_MAP(CHtmlImageExtractor)
    COM_INTERFACE_ENTRY(IPersistFile)
    COM_INTERFACE_ENTRY(IPersist)
    COM_INTERFACE_ENTRY(IExtractImage)
  END_COM_MAP()

  HRESULT GetClassID(CLSID* pClassID) override;
  HRESULT IsDirty() override { return S_FALSE; }
  HRESULT Load(LPCOLESTR pszFileName, DWORD dwMode) override;
  HRESULT Save(LPCOLESTR, BOOL) override { return E_NOTIMPL; }
  HRESULT SaveCompleted(LPCOLESTR) override { return E_NOTIMPL; }
  HRESULT GetCurFile(LPOLESTR* ppszFileName) override;

  HRESULT GetLocation(char* pszPathBuffer, DWORD cch, DWORD* pdwPriority, const SIZE* prgSize,
                      DWORD dwRecClrDepth, DWORD* pdwFlags) override;
  HRESULT Extract(HBITMAP* phBmpThumbnail) override;

 private:
  docview::HtmlImageExtractor extractor_;
  std::string path_;
  SIZE size_{0, 0};
};
