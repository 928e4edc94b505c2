// The result view: what the frame and the application model see of the
// view that shows the search results, and the factory that makes the one
// view of the process on first use and keeps it until it is released.
//
// Used on the viewer's user-interface thread only.
#pragma once

#include "platform/ui/window.h"
#include "platform/xml/msxml.h"
#include "tools/qortools.h"

#include <functional>
#include <string>

namespace html {
class WebBrowser;
}
class CStreamMediator;
class CSimpleLogger;
namespace Kivels {
class CKivel;
}

// What views without a browser throw from the browser's operations.
inline constexpr const char kNoBrowserControl[] = "No Browser Control!";

class CLumoraView {
 public:
  CLumoraView() = default;
  // Destroys the mediator.
  virtual ~CLumoraView();
  CLumoraView(const CLumoraView&) = delete;
  CLumoraView& operator=(const CLumoraView&) = delete;

  // The view window, or null when it could not be made.
  virtual HWND createView(HWND parent) = 0;
  virtual void destroyView() = 0;
  virtual HWND getParentWindow() { return parentWindow; }
  virtual HWND getViewWindow() { return viewWindow; }
  virtual CStreamMediator* getMediator() = 0;
  // A new reference, or null.
  virtual IContextMenuHelper* getContextMenuHelper() = 0;
  virtual void doCommand(IContextMenuHelper* menu, MSXML2::IXMLDOMNode* command) = 0;
  virtual bool isBrowserView() = 0;
  // The browser's operations; views without one throw kNoBrowserControl
  // (as a C string). Ask isBrowserView first.
  virtual html::WebBrowser* getWebBrowser() = 0;
  virtual std::string loadFrameset() = 0;
  virtual void navigate(const std::string& url) = 0;
  virtual std::string getTitle() { return {}; }
  virtual bool isXView() { return false; }

 protected:
  HWND parentWindow = nullptr;
  HWND viewWindow = nullptr;
  CStreamMediator* mediator = nullptr;
};

// The process's view, made on the first call from the user setting
// "/*/view/viewer[@selected='true']/@name" ("classic" when none is
// selected); a failure to read the setting is the COM error out of it.
CLumoraView* getResultView();
// Destroys the view; the next getResultView makes a new one.
void releaseResultView();
// A mode with a view of its own (the query bar) makes it through this
// factory instead of the setting; null gives the setting back.
void setResultViewFactory(std::function<CLumoraView*()> factory);
// The viewer's loaded skin, which the visual view draws with; null: none.
void setResultViewSkin(Kivels::CKivel* skin);

// The log of the result view's code.
CSimpleLogger& viewLogger();
