// The visual view as the viewer's result view: the visual view library's
// exported view adapted to CLumoraView, and its stream mediator, which
// hands each order's request document to the library view (never the
// order to a waitress) and hears the view's query object.
#pragma once

#include "viewer/search/streammediator.h"
#include "viewer/view/lumoraview.h"

#include <memory>

class CLumoraXViewImpl;
namespace Kivels {
class CKivel;
}

class CVXStreamMediatorImpl : public CStreamMediator {
 public:
  // `impl` stays the view's.
  explicit CVXStreamMediatorImpl(CLumoraXViewImpl* impl) : impl_(impl) {}

  // The view's query object, already on this thread; null before the view
  // has a window.
  IUnknown* getWaitress() override;
  // The order's request document goes to the library view.
  void loadView(IOrder* order) override;
  bool usesWaitress() override { return true; }
  // A waitress is aborted for every server, a query object cancelled.
  void cancelSearch(IUnknown* waitress) override;

 private:
  CLumoraXViewImpl* impl_;
};

class CLumoraXView : public CLumoraView {
 public:
  explicit CLumoraXView(Kivels::CKivel* skin);
  // Takes `impl` (a library view of another make, for tests).
  explicit CLumoraXView(std::unique_ptr<CLumoraXViewImpl> impl);
  ~CLumoraXView() override;

  HWND createView(HWND parent) override;
  void destroyView() override;
  CStreamMediator* getMediator() override { return mediator; }
  IContextMenuHelper* getContextMenuHelper() override;
  void doCommand(IContextMenuHelper* menu, MSXML2::IXMLDOMNode* command) override;
  bool isBrowserView() override { return false; }
  html::WebBrowser* getWebBrowser() override { throw kNoBrowserControl; }
  std::string loadFrameset() override { throw kNoBrowserControl; }
  void navigate(const std::string&) override { throw kNoBrowserControl; }
  std::string getTitle() override { return "Brevimark Lumora"; }
  bool isXView() override { return true; }

 private:
  std::unique_ptr<CLumoraXViewImpl> impl_;
};
