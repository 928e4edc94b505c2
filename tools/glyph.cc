// The glyph control.
#include "tools/glyph.h"

#include "platform/html/picturesite.h"
#include "platform/ui/shlobj.h"

HRESULT CGlyph::get_path(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = path_;
  return S_OK;
}

HRESULT CGlyph::put_path(BSTR newVal) {
  // The path is kept even when the lookup fails: get_path then returns it while both sizes are 0,
  // and the call still answers S_OK.
  path_ = newVal;
  std::string png;
  int width = 0, height = 0;
  if (!GetFileSmallIcon(path_, &png, &width, &height)) png.clear(), width = height = 0;
  picture_ = std::move(png);
  width_ = width;
  height_ = height;
  draw();
  return S_OK;
}

HRESULT CGlyph::get_width(LONG* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = width_;
  return S_OK;
}

HRESULT CGlyph::get_height(LONG* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = height_;
  return S_OK;
}

HRESULT CGlyph::SetSite(IUnknown* site) {
  // The base call must come first, because it stores the site that draw() reads.
  IObjectWithSiteImpl<CGlyph>::SetSite(site);
  draw();
  return S_OK;
}

// An empty picture is handed over too, so a failed lookup does not leave the site with the earlier
// path's icon.
void CGlyph::draw() {
  CComPtr<IPictureSite> site;
  if (m_spUnkSite && SUCCEEDED(m_spUnkSite->QueryInterface(IID_IPictureSite, reinterpret_cast<void**>(&site.p))) &&
      site)
    site->SetPicture(picture_);
}
