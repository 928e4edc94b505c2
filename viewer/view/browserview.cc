/*
 * Hosts the viewer's HTML pages in a browser control and carries calls between native code and
 * their script. The view owns the control and the mediator, and the mediator owns the bridge,
 * which holds a plain pointer to the control. Until createView succeeds there is no bridge, and
 * the calls that go through it do nothing or give null. The frameset's address is worked out
 * separately by loadFrameset, and the caller passes it on to navigate.
 */
#include "viewer/view/browserview.h"

#include "platform/html/browser.h"
#include "platform/html/resscheme.h"
#include "platform/win/folders.h"
#include "runtime/logger.h"
#include "viewer/shell/customizations.h"

#include <stdexcept>

// The log is built on the first call, so callers in other files do not depend on the order of
// static initialisation.
CSimpleLogger& viewLogger() {
  static CSimpleLogger log("VIEW", true, true);
  return log;
}

namespace {

// Building a std::string from a null pointer is undefined, so null becomes the empty name, which
// means the top window.
std::string frameName(const char* frame) { return frame ? frame : ""; }

}  // namespace

// ---- CIEBridge

_variant_t CIEBridge::getProperty(const char* frame, const std::string& name) {
  VARIANT value;
  // The value is read only after the check; a failure leaves as an exception, so callers never see
  // a half-filled result.
  const HRESULT hr = webBrowser_->GetScriptVariable(frameName(frame), name, &value);
  if (FAILED(hr)) _com_issue_error(hr);
  return _variant_t(std::move(value));
}

_variant_t CIEBridge::invoke(const char* frame, const std::string& function,
                             const std::vector<_variant_t>& args) {
  std::vector<VARIANT> values(args.begin(), args.end());
  VARIANT result;
  const HRESULT hr = webBrowser_->CallScriptFunction(frameName(frame), function, values, &result);
  if (FAILED(hr)) _com_issue_error(hr);
  return _variant_t(std::move(result));
}

// A missing variable throws out of getProperty, while a value that is no object, or an object
// without the interface, gives null. The caller must release the result.
IWaitress* CIEBridge::getWaitress() {
  _variant_t value = getProperty(nullptr, "waitress");
  IUnknown* object = nullptr;
  // Script objects may arrive as either variant type; with others, such as VT_NULL, object stays
  // null. It is borrowed from value, and QueryInterface below takes the reference that outlives
  // it.
  if (value.vt == VT_DISPATCH) object = value.pdispVal;
  if (value.vt == VT_UNKNOWN) object = value.punkVal;
  if (!object) return nullptr;
  IWaitress* waitress = nullptr;
  if (FAILED(object->QueryInterface(IID_IWaitress, reinterpret_cast<void**>(&waitress)))) return nullptr;
  return waitress;
}

// Unlike getWaitress, this also turns a failed script call into null, so the caller has one case
// to handle.
IContextMenuHelper* CIEBridge::getContextMenuHelper() {
  try {
    _variant_t value = invoke("view", "getContextMenuHelper", {});
    IUnknown* object = value.vt == VT_DISPATCH ? value.pdispVal : value.vt == VT_UNKNOWN ? value.punkVal : nullptr;
    IContextMenuHelper* menu = nullptr;
    if (object && SUCCEEDED(object->QueryInterface(IID_IContextMenuHelper, reinterpret_cast<void**>(&menu))))
      return menu;
  } catch (...) {
  }
  return nullptr;
}

void CIEBridge::executeContextMenuCommand(IContextMenuHelper* menu, MSXML2::IXMLDOMNode* command) {
  try {
    invoke("view", "executeContextMenuCommand",
           {_variant_t(static_cast<IDispatch*>(menu)), _variant_t(static_cast<IUnknown*>(command))});
  } catch (const _com_error&) {
  }
}

// ---- CIEStreamMediatorImpl

CIEStreamMediatorImpl::~CIEStreamMediatorImpl() { delete bridge_; }

void CIEStreamMediatorImpl::setBridge(CIEBridge* bridge) {
  // Setting the bridge already held must not delete it; passing null destroys the current one.
  if (bridge_ != bridge) delete bridge_;
  bridge_ = bridge;
}

IUnknown* CIEStreamMediatorImpl::getWaitress() {
  if (!bridge_) return nullptr;
  return bridge_->getWaitress();
}

void CIEStreamMediatorImpl::loadView(IOrder* order) {
  if (!bridge_) return;
  try {
    bridge_->invoke(nullptr, "loadView", {_variant_t(static_cast<IDispatch*>(order))});
  } catch (...) {
  }
}

void CIEStreamMediatorImpl::cancelSearch(IUnknown* object) {
  if (!object) return;
  IWaitress* waitress = nullptr;
  if (FAILED(object->QueryInterface(IID_IWaitress, reinterpret_cast<void**>(&waitress))) || !waitress)
    return;
  const HRESULT hr = waitress->abort("");
  // Released before the result is examined, so that an abort that fails does not leak the
  // reference when the error is thrown.
  waitress->Release();
  if (FAILED(hr)) _com_issue_error(hr);
}

// ---- CLumoraBrowserView

CLumoraBrowserView::CLumoraBrowserView() { mediator = new CIEStreamMediatorImpl; }

CLumoraBrowserView::~CLumoraBrowserView() {
  // The bridge points at the control: it goes first.
  ieMediator()->setBridge(nullptr);
  // The mediator goes last, in the base class destructor, and by then has no bridge left.
  webBrowser_.reset();
}

HWND CLumoraBrowserView::createView(HWND parent) {
  parentWindow = parent;
  RECT client{};
  GetClientRect(parent, &client);
  try {
    webBrowser_ = std::make_unique<html::WebBrowser>(parent, client, 0);
  } catch (const std::exception& e) {
    viewLogger().write(std::string("cannot create the browser control: ") + e.what() + "\n");
    // No bridge has been set at this point, so searches and menu commands find none and do not
    // touch a missing control.
    return nullptr;
  }
  webBrowser_->put_RegisterAsDropTarget(false);
  webBrowser_->put_RegisterAsBrowser(false);
  // The frameset's frames call each other; the view shows only the
  // installation's pages.
  webBrowser_->put_FramesShareLocalOrigin(true);
  ieMediator()->setBridge(new CIEBridge(webBrowser_.get()));
  viewWindow = webBrowser_->window();
  return viewWindow;
}

IContextMenuHelper* CLumoraBrowserView::getContextMenuHelper() {
  CIEBridge* bridge = ieMediator()->getBridge();
  return bridge ? bridge->getContextMenuHelper() : nullptr;
}

void CLumoraBrowserView::doCommand(IContextMenuHelper* menu, MSXML2::IXMLDOMNode* command) {
  if (CIEBridge* bridge = ieMediator()->getBridge()) bridge->executeContextMenuCommand(menu, command);
}

std::string defaultFramesetAddress() {
  return "res://" + folders::executable() + "/VIEWFRAMESET.HTM";
}

// A document with no url attribute gives the fallback silently; an address that is not a res one,
// or whose resource does not load, is logged first. Errors while reading the document also end in
// the fallback.
std::string framesetAddressOf(MSXML2::IXMLDOMDocument2Ptr configuration, const std::string& fallback) {
  try {
    MSXML2::IXMLDOMNodePtr url = configuration->selectSingleNode("/lumora/view/@url");
    if (!url) return fallback;
    const std::string address = url->get_text();
    // Whatever the frameset is can make the system's objects: only the
    // installation's own pages may be it.
    if (html::isResAddress(address) && html::loadResResource(address)) return address;
    viewLogger().write("the view configuration names \"" + address +
                   "\", which is no page of this installation; keeping the default\n");
  } catch (...) {
  }
  return fallback;
}

// Only determines the address and loads nothing into the control. The configuration starts as a
// bare root element, so if the customisations add no view entry, framesetAddressOf returns the
// fallback.
std::string CLumoraBrowserView::loadFrameset() {
  const std::string fallback = defaultFramesetAddress();
  try {
    MSXML2::IXMLDOMDocument2Ptr configuration = MSXML2::createDOMDocument(false);
    configuration->loadXML("<lumora/>");
    readCustomizations(kViewerCustomizationArea, kViewConfigurationCode,
                       static_cast<IUnknown*>(configuration.GetInterfacePtr()));
    return framesetAddressOf(configuration, fallback);
  } catch (const _com_error&) {
    viewLogger().write("the customisations failed; keeping the default frameset\n");
  } catch (...) {
  }
  return fallback;
}

void CLumoraBrowserView::navigate(const std::string& url) {
  // Ignored until createView has made the control.
  if (webBrowser_) webBrowser_->Navigate(url);
}
