/*
 * Makes, paints and times the splash. `create` prepares the picture and then the window;
 * `OnCreate` sets translucency, position and the timer; `OnPaint` draws from `bitmap_`, which the
 * destructor frees. The timer, Escape and mouse clicks all end in a posted WM_CLOSE, whose default
 * handling destroys the window and leads to `OnFinalMessage`. The object must come from `new`,
 * since that last step deletes it.
 */
#include "viewer/shell/program/splashwindow.h"

#include "platform/win/msgloop.h"

#include <cmath>

namespace {

constexpr int kPictureWidth = 314, kPictureHeight = 103;

}  // namespace

// The picture is drawn here rather than read: a band of blue with the
// stream's cards fanned across it.
HBITMAP makeProductPicture() {
  // The bitmap is made against the screen's DC because a fresh memory DC holds a one-bit bitmap,
  // and one compatible with that would be monochrome.
  HDC screen = GetDC(nullptr);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, kPictureWidth, kPictureHeight);
  ReleaseDC(nullptr, screen);
  if (!bitmap) return nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, bitmap);
  for (int y = 0; y < kPictureHeight; ++y) {
    // Blue rises from 64 in the top row to 64 + 150 * 102 / 103 = 212 in the last.
    HBRUSH line = CreateSolidBrush(RGB(0, 0, 64 + 150 * y / kPictureHeight));
    RECT r{0, y, kPictureWidth, y + 1};
    FillRect(dc, &r, line);
    DeleteObject(line);
  }
  for (int i = 0; i < 6; ++i) {
    HBRUSH card = CreateSolidBrush(RGB(255 - i * 12, 250 - i * 10, 240 - i * 8));
    // The last card, i = 5, spans x 240 to 300 and y 50 to 110, so the bitmap's lower edge cuts it
    // at 103.
    RECT r{40 + i * 40, 20 + i * 6, 40 + i * 40 + 60, 20 + i * 6 + 60};
    FillRect(dc, &r, card);
    DeleteObject(card);
  }
  SelectObject(dc, old);
  DeleteDC(dc);
  return bitmap;
}

// For w = 400 and a 314 x 103 picture, the picture starts at x = 43 and the title runs from y =
// 135 to 153.
CSplashWindow::Layout CSplashWindow::layout(int w, int, int bitmapWidth, int bitmapHeight) {
  Layout l;
  l.picture = POINT{(w - bitmapWidth) / 2, 18};
  l.title = RECT{2, bitmapHeight + 32, w - 2, bitmapHeight + 32 + 18};
  l.starting = RECT{6, 3, w - 6, 17};
  return l;
}

CSplashWindow::CSplashWindow(int bitmapId, UINT lifetime, HWND centre, bool queryBar)
    : queryBar_(queryBar), bitmapId_(bitmapId), lifetime_(lifetime), centre_(centre) {}

CSplashWindow::~CSplashWindow() {
  if (bitmap_) DeleteObject(bitmap_);
}

HWND CSplashWindow::create() {
  // Any other id gives no picture and so no window. That return comes before a window exists, so
  // `OnFinalMessage` does not run and the object is still the caller's.
  bitmap_ = bitmapId_ == 335 ? makeProductPicture() : nullptr;
  BITMAP info{};
  if (!bitmap_ || !GetObjectW(bitmap_, sizeof info, &info)) return nullptr;
  if (!Create(nullptr, RECT{0, 0, kWidth, kHeight}, nullptr, WS_POPUP | WS_VISIBLE,
              WS_EX_LAYERED | WS_EX_TOOLWINDOW))
    return nullptr;
  // Paints at once, without waiting for a message loop to deliver WM_PAINT.
  UpdateWindow(m_hWnd);
  return m_hWnd;
}

void CSplashWindow::OnFinalMessage(HWND) {
  // The callback gets an object that is still whole but must not delete it; no member may be
  // touched after the delete below.
  if (gone_) gone_(this);
  delete this;
}

LRESULT CSplashWindow::OnCreate(UINT, WPARAM, LPARAM, BOOL&) {
  SetLayeredWindowAttributes(m_hWnd, 0, 210, LWA_ALPHA);
  CenterWindow(centre_);
  SetTimer(kTimer, lifetime_);
  return 0;
}

LRESULT CSplashWindow::OnPaint(UINT, WPARAM, LPARAM, BOOL&) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(m_hWnd, &ps);
  RECT client;
  GetClientRect(&client);
  const int w = client.right, h = client.bottom;
  HBRUSH blue = CreateSolidBrush(RGB(0, 0, 64));
  FillRect(dc, &client, blue);
  DeleteObject(blue);
  HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
  HGDIOBJ oldBrush = SelectObject(dc, white);
  HGDIOBJ oldPen = SelectObject(dc, GetStockObject(BLACK_PEN));
  // Inset by one pixel, so a blue edge stays visible around the black outline and the white
  // inside.
  Rectangle(dc, 1, 1, w - 1, h - 1);
  SelectObject(dc, oldPen);
  SelectObject(dc, oldBrush);
  DeleteObject(white);

  BITMAP info{};
  int bitmapHeight = 0;
  if (bitmap_ && GetObjectW(bitmap_, sizeof info, &info)) {
    bitmapHeight = info.bmHeight;
    if (HDC memory = CreateCompatibleDC(dc)) {
      HGDIOBJ old = SelectObject(memory, bitmap_);
      const Layout l = layout(w, h, info.bmWidth, info.bmHeight);
      BitBlt(dc, l.picture.x, l.picture.y, info.bmWidth, info.bmHeight, memory, 0, 0, SRCCOPY);
      SelectObject(memory, old);
      DeleteDC(memory);
    }
  }
  // Without a readable picture both sizes are 0 and the title moves up to y = 32.
  Layout l = layout(w, h, info.bmWidth, bitmapHeight);
  LOGFONTW titleFont{};
  titleFont.lfHeight = -14;
  titleFont.lfWeight = 800;
  titleFont.lfQuality = CLEARTYPE_QUALITY;
  std::snprintf(titleFont.lfFaceName, sizeof titleFont.lfFaceName, "%s", "Tahoma");
  LOGFONTW smallFont = titleFont;
  smallFont.lfHeight = -11;
  smallFont.lfWeight = 200;
  HFONT title = CreateFontIndirectW(&titleFont);
  HFONT small = CreateFontIndirectW(&smallFont);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(0, 0, 0));
  HGDIOBJ oldFont = SelectObject(dc, title);
  DrawTextW(dc, title_.c_str(), -1, &l.title,
            DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
  SetTextColor(dc, RGB(0, 0, 164));
  SelectObject(dc, small);
  const std::string starting = startingText();
  DrawTextW(dc, starting.c_str(), -1, &l.starting,
            DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
  // A font must be out of the DC before it is deleted.
  SelectObject(dc, oldFont);
  DeleteObject(title);
  DeleteObject(small);
  EndPaint(m_hWnd, &ps);
  return 0;
}

LRESULT CSplashWindow::OnTimer(UINT, WPARAM wParam, LPARAM, BOOL& handled) {
  if (wParam != kTimer) {
    handled = FALSE;
    return 0;
  }
  KillTimer(kTimer);
  // Posted, so that this handler has returned before the window and the object go.
  PostMessage(WM_CLOSE);
  return 0;
}

LRESULT CSplashWindow::OnKeyDown(UINT, WPARAM wParam, LPARAM, BOOL& handled) {
  if (wParam != VK_ESCAPE) {
    handled = FALSE;
    return 0;
  }
  PostMessage(WM_CLOSE);
  return 0;
}

LRESULT CSplashWindow::OnButtonDown(UINT, WPARAM, LPARAM, BOOL&) {
  PostMessage(WM_CLOSE);
  return 0;
}
