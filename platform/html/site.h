// What a page's objects of "HostProcess" classes get from the program that
// hosts the page's view.
//
// A class registered with the value "HostProcess" (the type library's
// `hostprocess` attribute) is never made in the web process: a page's
// `new ActiveXObject` or `<object>` of it has the hosting program make it
// in-process, and the page calls it over the bus as it calls
// `window.external`. An object that answers IObjectWithSite gets the view's
// site, which answers IOleWindow with the browser control's window; the
// site is taken back (SetSite(null)) when the page that made the object is
// replaced or the view closes, and the program lets go of the object then.
#pragma once

#include "platform/com/com.h"
#include "platform/html/classes.h"
#include "platform/ui/window.h"

#include <string>

// The window of an object's container (<oleidl.h>); in-process only.
struct IOleWindow : IUnknown {
  // E_FAIL once the window is gone.
  virtual HRESULT GetWindow(HWND* window) = 0;
  virtual HRESULT ContextSensitiveHelp(BOOL enterMode) = 0;

 protected:
  ~IOleWindow() = default;
};
inline constexpr IID IID_IOleWindow = makeGuid("00000114-0000-0000-C000-000000000046");
COM_DECLARE_INTERFACE(IOleWindow, IID_IOleWindow)

namespace html {

// The top-level window that shows the site's view; null when `site` is no
// view's site or its window is gone.
HWND siteWindow(IUnknown* site);

// The cookies of the views (their network process keeps its own copy of
// the jar and never reads it again): the "name=value; ..." text of those
// that apply to `url`, HttpOnly ones left out; and one cookie ("name=value;
// attributes") added as if a response of `url` had set it, false when it
// is refused. Main thread; they wait for the network process.
std::string ViewCookies(const std::string& url);
bool AddViewCookie(const std::string& url, const std::string& cookie);

}  // namespace html
