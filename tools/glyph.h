// Glyph: the desktop's small icon of a file or folder, as a control of a
// page's <object> element (class CGlyph, ProgID "qortools.Glyph").
//
// Setting `path` looks up the icon (platform/ui GetFileSmallIcon) and
// hands it to the control's picture site, when it has one; `width` and
// `height` are the icon's size. Before any path, and for a path that does
// not resolve, they are 0 and the site gets no picture. The ATL control
// machinery (in-place activation, "_cx"/"_cy" persistence, quick
// activation) is not built; its registration keys are written as data.
#pragma once

#include "platform/com/ocidl.h"
#include "tools/qortools.h"

#include <string>

class CGlyph : public CComObjectRootEx<CComSingleThreadModel>,
               public CComCoClass<CGlyph, &CLSID_Glyph>,
               public IDispatchImpl<IGlyph, &IID_IGlyph, &LIBID_QORTOOLSLib>,
               public IObjectWithSiteImpl<CGlyph> {
 public:
  BEGIN_COM_MAP(CGlyph)
  COM_INTERFACE_ENTRY(IGlyph)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IObjectWithSite)
  END_COM_MAP()

  HRESULT get_path(BSTR* pVal) override;
  HRESULT put_path(BSTR newVal) override;
  HRESULT get_width(LONG* pVal) override;
  HRESULT get_height(LONG* pVal) override;
  // A new site gets the current picture.
  HRESULT SetSite(IUnknown* site) override;

 private:
  void draw();

  std::string path_;
  std::string picture_;  // PNG; empty for none
  LONG width_ = 0, height_ = 0;
};
