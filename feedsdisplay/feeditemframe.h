// CFeedItemFrame: the feeds display's only window, a restricted view of
// one feed item (or HTML file) with a caption from the document's title.
#pragma once

#include "feedsdisplay/qorfeedsdisplay.h"
#include "platform/html/browser.h"
#include "platform/ui/atlwin.h"
#include "runtime/documentcommandline.h"

#include <memory>
#include <string>

namespace feedsdisplay {

constexpr UINT WM_OPEN_DOCUMENT = WM_USER + 101;
constexpr UINT WM_DOCUMENT_COMPLETE = WM_APP + 500;

// What the hosted document may fetch and run: pictures, and nothing that
// runs (no script, applet, control or behaviour), silently.
constexpr long kFeedItemDownloadControl = 0x40008790;

// The window's ambient properties, as the hosted document asks them.
class CAmbientDispatch : public CComObjectRootEx<CComSingleThreadModel>,
                         public IDispatchImpl<IAmbientDispatch, &IID_IAmbientDispatch,
                                              &LIBID_QORFEEDSDISPLAYLib> {
 public:
  BEGIN_COM_MAP(CAmbientDispatch)
  COM_INTERFACE_ENTRY(IAmbientDispatch)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT get_DownloadControl(LONG* value) override;
};

class CFeedItemFrame : public CWindowImpl<CFeedItemFrame>,
                       public CMessageFilter,
                       private html::WebBrowserEvents {
 public:
  DECLARE_WND_CLASS("LumoraFeedItemFrame")

  // `loop`: the thread's loop, which the window joins as message filter;
  // `document`: the module's open-window count.
  CFeedItemFrame(CMessageLoop* loop, QOR::CDocumentModule* module);
  ~CFeedItemFrame() override;

  BEGIN_MSG_MAP(CFeedItemFrame)
  MESSAGE_HANDLER(WM_CREATE, onCreate)
  MESSAGE_HANDLER(WM_DESTROY, onDestroy)
  MESSAGE_HANDLER(WM_SIZE, onSize)
  MESSAGE_HANDLER(WM_SETFOCUS, onSetFocus)
  MESSAGE_HANDLER(WM_OPEN_DOCUMENT, onOpenDocument)
  MESSAGE_HANDLER(WM_DOCUMENT_COMPLETE, onDocumentComplete)
  END_MSG_MAP()

  BOOL PreTranslateMessage(MSG* msg) override;
  void OnFinalMessage(HWND) override;

  // The view, for the program's tests.
  html::WebBrowser* view() const { return host_.get(); }

  // Shows HTML text; false when the view cannot take it.
  bool loadHtmlBytes(const std::string& bytes);
  bool loadHtmlResource(int id);
  bool loadHtmlFile(const std::string& path);
  bool loadFeedItem(const std::string& path);
  void showBlank();

 private:
  LRESULT onCreate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onDestroy(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onSize(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onSetFocus(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onOpenDocument(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onDocumentComplete(UINT, WPARAM, LPARAM, BOOL&);

  void DocumentComplete(const std::string& url) override;

  void setCaption(const std::string& title);
  std::string getDocumentTitle();
  void dropDocument() { documentReady_ = false; }
  void couldNotLoad(const std::string& path);

  CMessageLoop* loop_;
  QOR::CDocumentModule* module_;
  std::unique_ptr<html::WebBrowser> host_;
  CComPtr<IDispatch> ambient_;
  // Whether the document reached "complete" since its last load.
  bool documentReady_ = false;
};

}  // namespace feedsdisplay
