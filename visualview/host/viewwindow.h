// The exported view class and the view window thread.
//
// The host (the viewer) calls the exported class on its GTK thread. The
// view window is a child of the host's window made there, with an X window
// of its own that SDL draws into (SDL_WINDOWID). GTK stays the window's
// one input client: its events become SDL events pushed into SDL's queue.
// Everything else (SDL, the widget tree, the view's COM objects) lives on
// the view thread, a COM apartment whose loop serves SDL events, COM calls
// and timers. One view exists per process.
#pragma once

#include "platform/win/unknwn.h"
#include "platform/ui/window.h"
#include "visualview/host/eventloop.h"

#include <functional>

namespace Kivels {
class CKivel;
}
struct IContextMenuHelper;
namespace MSXML2 {
class IXMLDOMNode;
}
using MSXML2::IXMLDOMNode;

// Window messages of the view window.
constexpr UINT kViewMessageGetQuery = 1124;
constexpr UINT kViewMessageRunRequest = 1125;
// The view's context menu, shown on the view window's thread (menus belong
// to the windowing thread); lParam a request the receiver deletes.
constexpr UINT kViewMessageShowMenu = 1126;
// The desktop's "Delete" on the selection, from the Delete key; lParam a
// request the receiver deletes.
constexpr UINT kViewMessageDelete = 1127;

class CLumoraXViewImpl {
 public:
  explicit CLumoraXViewImpl(Kivels::CKivel* skin);
  CLumoraXViewImpl(const CLumoraXViewImpl& other);
  CLumoraXViewImpl& operator=(const CLumoraXViewImpl& other);
  virtual ~CLumoraXViewImpl();

  // Makes the view window inside `parent` and returns once the view's loop
  // runs; null while another view of this process lives.
  virtual HWND createView(HWND parent);
  // Ends the view thread and destroys the view window.
  virtual void destroyView();
  // An order (IOrder) runs on a data stream thread; a request document
  // (IXMLDOMDocument) through the view's query object.
  virtual void runQuery(IUnknown* order);
  // The view's query object (one reference for the caller), or null.
  virtual IUnknown* getWaitress();

  // Hands a menu item the host's menu chose to the view thread (user
  // event 19); the references stay the caller's.
  void doCommand(IContextMenuHelper* menu, IXMLDOMNode* command);
  // The view's context menu for its selection (one reference for the
  // caller), or null: none is selected, or the menu object cannot be made.
  IContextMenuHelper* getContextMenuHelper();

 private:
  Kivels::CKivel* skin_;
};

// Seams of the view's start, for the frame and the request runs that
// other parts of the view supply.
// Builds the root frame on the screen surface (view thread); null leaves
// the view without a frame. Default: none.
using RootFrameFactory = std::function<CRootFrame*(SDL_Surface* screen)>;
void setRootFrameFactory(RootFrameFactory factory);
// Runs a request text of message 1125 on the view thread with the view's
// query object (either may be null). Default: the request document goes
// to the query object, which executes it.
using RequestRunner = std::function<void(IUnknown* query, const std::string& requestXml)>;
void setRequestRunner(RequestRunner runner);
// The loop's clock (SDL_GetTicks by default); tests inject their own.
void setViewClock(CEventTranslator::Clock clock);

// Shows the context menu of the current selection at a screen point, with
// `primaryIndex` (-1 for none) as the primary target: the view window's
// thread builds and shows it, and hands a chosen item back as user event
// 19. From the view thread; false when the request could not be posted.
bool requestContextMenu(int primaryIndex, int screenX, int screenY);

// The Delete key: the view window's thread finds the desktop's "Delete"
// item for the selection and hands it back as user event 19 with value 1.
bool requestDeleteCommand();

// Process-wide view state of the view thread.
HWND viewHostWindow();
// createView sets it; parts of the view run without a view use this.
void setViewHostWindow(HWND host);
HWND viewWindow();
// SDL's input state as the view's loop keeps it (SDL's own never sees the
// pushed events): use these in place of SDL_GetMouseState, SDL_GetModState
// and SDL_ResetKeyboard. View thread only.
uint8_t viewMouseState(int* x, int* y);
SDLMod viewModState();
void viewResetKeyboard();
