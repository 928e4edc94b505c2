// The skinned-window mix-in: a window class T derives from its window base
// and from CKivelWindow<T>, and chains the mix-in's message map last. The
// mix-in binds the window on WM_NCCREATE to one window skin of a component
// of the loaded skin and turns its messages into frame painting, shape,
// client insets, hit tests, caption buttons, drags and, for child windows,
// client painting and clicks. Unbound (skins off, skin not loaded, no such
// component or window) it lets every message after WM_NCCREATE pass.
//
// Each window gets its own instance of the window skin (layout, element
// states, press and drag state), released on WM_NCDESTROY. A skin error at
// binding, painting, hit tests or clicks is logged to the skin's "SKN" log
// and leaves the window unbound from then on: it never reaches the host.
#pragma once

#include "skin/components.h"

#include "platform/ui/nonclient.h"

#include <typeinfo>

namespace Kivels {

template <class T>
class CKivelWindow {
 public:
  CKivelWindow(const std::string& componentName, const std::string& windowName, CKivel* skin)
      : componentName_(componentName), windowName_(windowName), skin_(skin) {}
  virtual ~CKivelWindow() = default;
  virtual void afterPaint(HWND, HDC) {}
  virtual void afterErase(HWND, HDC) {}

  bool hasBackgroundColor() const {
    HWND hwnd = owner()->m_hWnd;
    CKivelComponent* skin = bound(hwnd);
    return skin && !isLayered(hwnd) && skin->hasBackgroundColor();
  }
  COLORREF getBackgroundColor() const {
    return hasBackgroundColor() ? bound(owner()->m_hWnd)->getBackgroundColor() : RGB(255, 255, 255);
  }
  bool isLayered() const { return isLayered(owner()->m_hWnd); }
  // The window's own window skin, or null when unbound.
  CKivelComponent* getWindowSkin() const { return bound(owner()->m_hWnd); }
  CKivelComponentSet* getComponentSet() const { return component_; }

  BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                            DWORD = 0) {
    if (message == WM_NCCREATE) return bind(hwnd, result);
    if (message == WM_NCDESTROY) {
      if (component_) component_->releaseWindow(hwnd);
      return FALSE;
    }
    if (!component_) return FALSE;
    try {
      return dispatch(hwnd, message, wParam, lParam, result);
    } catch (const CKivelException&) {
      fail(hwnd, "CKivelException");
    } catch (const _com_error&) {
      fail(hwnd, "_com_error");
    }
    return FALSE;
  }

 private:
  T* owner() const { return static_cast<T*>(const_cast<CKivelWindow*>(this)); }
  static bool isChild(HWND hwnd) { return (GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_CHILD) != 0; }
  static bool isLayered(HWND hwnd) { return hwnd && (GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_LAYERED) != 0; }

  // The window's skin when bound; a top-level window that is not layered
  // needs a frame.
  CKivelComponent* bound(HWND hwnd) const {
    if (!component_ || !hwnd || !component_->getComponent(windowName_)) return nullptr;
    CKivelComponent* skin = component_->getWindowComponent(windowName_, hwnd);
    if (skin && !isChild(hwnd) && !isLayered(hwnd) && !dynamic_cast<CKivelFrameComponent*>(skin)) return nullptr;
    return skin;
  }

  void fail(HWND hwnd, const char* what) {
    std::string text = std::string(what) + " in the window skin (" + componentName_ + "/" + windowName_ +
                       "): the window goes on unskinned\n";
    if (skin_) skin_->getLogger()->write(text);
    if (component_) component_->releaseWindow(hwnd);
    component_ = nullptr;
  }

  BOOL bind(HWND hwnd, LRESULT& result) {
    if (!skin_ || !skin_->isLoaded() || componentName_.empty() || windowName_.empty()) return FALSE;
    try {
      component_ = skin_->getComponentSet(componentName_);
      if (component_) bound(hwnd);  // makes the window's instance now
    } catch (const CKivelException&) {
      fail(hwnd, "CKivelException");
    } catch (const _com_error&) {
      fail(hwnd, "_com_error");
    }
    result = TRUE;
    return TRUE;
  }

  // The shape follows the size the region was last made for: a resize the
  // window manager decides is laid out at WM_NCCALCSIZE, before the move.
  void resize(HWND hwnd, CKivelComponent* skin, int cx, int cy) {
    if (cx <= 0 || cy <= 0) return;
    const SIZE now = skin->getSize();
    if (now.cx != cx || now.cy != cy) skin->layout(SIZE{cx, cy});
    if (isChild(hwnd) || isLayered(hwnd) || (shaped_.cx == cx && shaped_.cy == cy)) return;
    shaped_ = SIZE{cx, cy};
    SetWindowRgn(hwnd, static_cast<CKivelFrameComponent*>(skin)->getRegion(SIZE{cx, cy}), TRUE);
  }

  BOOL dispatch(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    CKivelComponent* skin = bound(hwnd);
    if (!skin) return FALSE;
    const bool child = isChild(hwnd), layered = isLayered(hwnd);
    auto* frame = dynamic_cast<CKivelFrameComponent*>(skin);
    const POINT point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    switch (message) {
      case WM_CREATE: {
        RECT r;
        GetWindowRect(hwnd, &r);
        const SIZE size{r.right - r.left, r.bottom - r.top};
        skin->layout(size);
        if (!layered && !child && frame) {
          shaped_ = size;
          SetWindowRgn(hwnd, frame->getRegion(size), FALSE);
        }
        return FALSE;
      }
      case WM_SETTEXT:
        if (!layered && !child && frame)
          frame->setCaption(hwnd, lParam ? reinterpret_cast<const char*>(lParam) : "");
        return FALSE;
      case WM_PAINT: {
        if (!child) return FALSE;
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(hwnd, &ps);
        skin->paint(hwnd, hdc);
        afterPaint(hwnd, hdc);
        EndPaint(hwnd, &ps);
        result = 0;
        return TRUE;
      }
      case WM_ERASEBKGND:
        if (layered || !skin->hasBackgroundColor()) return FALSE;
        skin->paintBackground(hwnd, reinterpret_cast<HDC>(wParam));
        afterErase(hwnd, reinterpret_cast<HDC>(wParam));
        result = 1;
        return TRUE;
      case WM_WINDOWPOSCHANGING:
      case WM_WINDOWPOSCHANGED: {
        const auto* pos = reinterpret_cast<const WINDOWPOS*>(lParam);
        if (pos && !(pos->flags & SWP_NOSIZE)) resize(hwnd, skin, pos->cx, pos->cy);
        return FALSE;
      }
      case WM_NCCALCSIZE: {
        RECT* r = wParam ? &reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam)->rgrc[0] : reinterpret_cast<RECT*>(lParam);
        if (!r) return FALSE;
        skin->layout(SIZE{r->right - r->left, r->bottom - r->top});
        if (!child) {
          if (layered) {
            *r = RECT{};
          } else if (frame) {
            r->left += frame->getBorderWidth(1);
            r->right -= frame->getBorderWidth(2);
            r->top += frame->getBorderWidth(0);
            r->bottom -= frame->getBorderWidth(3);
          }
        }
        result = 0;
        return TRUE;
      }
      case WM_NCHITTEST:
        if (child) return FALSE;
        track(hwnd, TME_LEAVE | TME_NONCLIENT);
        result = skin->hitTest(hwnd, point);
        return TRUE;
      case WM_NCPAINT: {
        if (child || IsIconic(hwnd)) return FALSE;
        HDC hdc = wParam == 1 ? GetWindowDC(hwnd)
                              : GetDCEx(hwnd, reinterpret_cast<HRGN>(wParam),
                                        DCX_WINDOW | DCX_INTERSECTRGN | DCX_USESTYLE);
        if (hdc) {
          skin->paint(hwnd, hdc);
          ReleaseDC(hwnd, hdc);
        }
        result = 0;
        return TRUE;
      }
      case WM_NCACTIVATE: {
        if (child) return FALSE;
        if (!IsIconic(hwnd)) {
          HDC hdc = GetWindowDC(hwnd);
          if (hdc) {
            skin->paint(hwnd, hdc);
            ReleaseDC(hwnd, hdc);
          }
        }
        result = TRUE;
        return TRUE;
      }
      case WM_NCMOUSEMOVE:
        tracking_ = false;
        skin->beginDrag(hwnd);
        result = 0;
        return TRUE;
      case WM_NCLBUTTONDOWN:
      case WM_NCLBUTTONUP:
      case WM_NCRBUTTONDOWN:
      case WM_NCRBUTTONUP: {
        if (child) return FALSE;
        const int hit = int(wParam);
        const bool taken = message == WM_NCLBUTTONDOWN ? skin->buttonDown(hwnd, point, hit)
                           : message == WM_NCLBUTTONUP ? skin->buttonUp(hwnd, point, hit)
                           : message == WM_NCRBUTTONDOWN ? skin->rightButtonDown(hwnd, point, hit)
                                                         : skin->rightButtonUp(hwnd, point, hit);
        if (!taken) return FALSE;
        result = 0;
        return TRUE;
      }
      case WM_MOUSEMOVE:
        if (!child) return FALSE;
        track(hwnd, TME_LEAVE);
        skin->hitTest(hwnd, point);
        return FALSE;
      case WM_LBUTTONDOWN:
      case WM_LBUTTONUP:
      case WM_RBUTTONDOWN:
      case WM_RBUTTONUP: {
        if (!child) return FALSE;
        const int keys = int(wParam);
        const bool taken = message == WM_LBUTTONDOWN ? skin->buttonDown(hwnd, point, keys)
                           : message == WM_LBUTTONUP ? skin->buttonUp(hwnd, point, keys)
                           : message == WM_RBUTTONDOWN ? skin->rightButtonDown(hwnd, point, keys)
                                                       : skin->rightButtonUp(hwnd, point, keys);
        if (!taken) return FALSE;
        result = 0;
        return TRUE;
      }
      case WM_NCMOUSELEAVE:
        if (child) return FALSE;
        tracking_ = false;
        skin->mouseLeave(hwnd);
        result = 0;
        return TRUE;
      case WM_MOUSELEAVE:
        if (!child && layered) return FALSE;
        tracking_ = false;
        skin->mouseLeave(hwnd);
        return FALSE;
      case WM_PRINTCLIENT: {
        if (!child) return FALSE;
        HDC hdc = reinterpret_cast<HDC>(wParam);
        skin->paintBackground(hwnd, hdc);
        afterErase(hwnd, hdc);
        skin->paint(hwnd, hdc);
        afterPaint(hwnd, hdc);
        result = 0;
        return TRUE;
      }
      default:
        return FALSE;
    }
  }

  void track(HWND hwnd, DWORD flags) {
    if (tracking_) return;
    TRACKMOUSEEVENT t;
    t.dwFlags = flags;
    t.hwndTrack = hwnd;
    t.dwHoverTime = HOVER_DEFAULT;
    TrackMouseEvent(&t);
    tracking_ = true;
  }

  std::string componentName_, windowName_;
  CKivel* skin_;
  CKivelComponentSet* component_ = nullptr;
  bool tracking_ = false;
  SIZE shaped_{};
};

}  // namespace Kivels
