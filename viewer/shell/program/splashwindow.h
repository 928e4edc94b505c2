// The small translucent window in the middle of the screen while the
// viewer builds its main window: the product picture, the product name
// and what is starting. It closes itself after its lifetime, on Escape and
// on a click, and deletes itself when its window goes.
#pragma once

#include "platform/ui/atlwin.h"
#include "platform/ui/wingdi.h"

#include <functional>
#include <string>

class CSplashWindow : public CWindowImpl<CSplashWindow> {
 public:
  DECLARE_WND_CLASS("BrevimarkLumoraSplash")
  static constexpr int kWidth = 400, kHeight = 240;
  static constexpr UINT_PTR kTimer = 1001;

  // Where the picture and the title go in a client area of w x h.
  struct Layout {
    POINT picture;
    RECT title, starting;
  };
  static Layout layout(int w, int h, int bitmapWidth, int bitmapHeight);

  // `bitmapId` 335 is the product picture; `centre` null is the desktop.
  CSplashWindow(int bitmapId, UINT lifetime, HWND centre, bool queryBar);
  ~CSplashWindow() override;

  // No window when the picture cannot be made.
  HWND create();
  // Told as the object deletes itself.
  void setGone(std::function<void(CSplashWindow*)> gone) { gone_ = std::move(gone); }
  std::string startingText() const { return queryBar_ ? "Starting Querybar..." : "Starting Viewer..."; }

  void OnFinalMessage(HWND) override;

  BEGIN_MSG_MAP(CSplashWindow)
  MESSAGE_HANDLER(WM_CREATE, OnCreate)
  MESSAGE_HANDLER(WM_PAINT, OnPaint)
  MESSAGE_HANDLER(WM_TIMER, OnTimer)
  MESSAGE_HANDLER(WM_KEYDOWN, OnKeyDown)
  MESSAGE_HANDLER(WM_LBUTTONDOWN, OnButtonDown)
  MESSAGE_HANDLER(WM_RBUTTONDOWN, OnButtonDown)
  END_MSG_MAP()

 private:
  LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnPaint(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnTimer(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnKeyDown(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnButtonDown(UINT, WPARAM, LPARAM, BOOL&);

  std::string title_ = "Brevimark Lumora";
  bool queryBar_;
  int bitmapId_;
  HBITMAP bitmap_ = nullptr;
  UINT lifetime_;
  HWND centre_;
  std::function<void(CSplashWindow*)> gone_;
};

// Bitmap 335: the product picture, 314 x 103.
HBITMAP makeProductPicture();
