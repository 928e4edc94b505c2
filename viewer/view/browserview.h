// The HTML result view: a browser control in the viewer's client area that
// shows the viewer's own pages ("res" addresses of the viewer's program).
// The pages search and draw; native code reaches their script through the
// page bridge, and the view's stream mediator hands each order to the
// frameset's loadView.
#pragma once

#include "broker/qorlumora.h"
#include "viewer/search/streammediator.h"
#include "viewer/view/lumoraview.h"

#include <memory>
#include <string>
#include <vector>

// Native code's way into the page script of a browser control: global
// variables and functions of the top window or of a named frame of it.
// Failures (no such frame, function or variable, a script error inside the
// function) are COM errors (_com_error).
class CIEBridge {
 public:
  explicit CIEBridge(html::WebBrowser* webBrowser) : webBrowser_(webBrowser) {}
  virtual ~CIEBridge() = default;
  CIEBridge(const CIEBridge&) = delete;
  CIEBridge& operator=(const CIEBridge&) = delete;

  // A null or empty frame name addresses the top window.
  _variant_t getProperty(const char* frame, const std::string& name);
  _variant_t invoke(const char* frame, const std::string& function, const std::vector<_variant_t>& args);
  // The top window's "waitress" as a new reference; null when it is null
  // or no waitress.
  IWaitress* getWaitress();
  // The "view" frame's context menu; null on any failure.
  IContextMenuHelper* getContextMenuHelper();
  // COM errors are swallowed.
  void executeContextMenuCommand(IContextMenuHelper* menu, MSXML2::IXMLDOMNode* command);

 private:
  html::WebBrowser* webBrowser_;
};

class CIEStreamMediatorImpl : public CStreamMediator {
 public:
  CIEStreamMediatorImpl() = default;
  ~CIEStreamMediatorImpl() override;

  // A search before the view made its control finds no waitress and fails
  // as a page without one does.
  IUnknown* getWaitress() override;
  // Every error is swallowed: the page reports its own.
  void loadView(IOrder* order) override;
  bool usesWaitress() override { return true; }
  void cancelSearch(IUnknown* waitress) override;

  // Takes ownership.
  void setBridge(CIEBridge* bridge);
  CIEBridge* getBridge() const { return bridge_; }

 private:
  CIEBridge* bridge_ = nullptr;
};

class CLumoraBrowserView : public CLumoraView {
 public:
  CLumoraBrowserView();
  ~CLumoraBrowserView() override;

  HWND createView(HWND parent) override;
  void destroyView() override {}
  CStreamMediator* getMediator() override { return mediator; }
  IContextMenuHelper* getContextMenuHelper() override;
  void doCommand(IContextMenuHelper* menu, MSXML2::IXMLDOMNode* command) override;
  bool isBrowserView() override { return true; }
  html::WebBrowser* getWebBrowser() override { return webBrowser_.get(); }
  std::string loadFrameset() override;
  void navigate(const std::string& url) override;

 private:
  CIEStreamMediatorImpl* ieMediator() const { return static_cast<CIEStreamMediatorImpl*>(mediator); }
  std::unique_ptr<html::WebBrowser> webBrowser_;
};

// The frameset's address: "res://" + the viewer's program + "/VIEWFRAMESET.HTM".
std::string defaultFramesetAddress();
// The address a view configuration document names in "/lumora/view/@url"
// when it may drive the view: only a "res" page of this installation's
// modules. Anything else is logged and gives `fallback`.
std::string framesetAddressOf(MSXML2::IXMLDOMDocument2Ptr configuration, const std::string& fallback);
