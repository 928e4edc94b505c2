/*
 * Carries progress from a busy thread to a window on the main thread. The text goes through a
 * locked string and the posted message carries just the step, so a handler shows the newest text
 * even when several messages are queued. In bar form the dialog's controls show the progress; in
 * checklist form they are hidden and each step change repaints the client area. Dismissal passes
 * from a posted message to a timer, then to the window's destruction and last to an idle callback
 * that deletes the object.
 */
#include "tray/progressdlg.h"

#include "platform/ui/wingdi.h"
#include "platform/win/folders.h"

#include <glib.h>

#include <algorithm>

namespace {

constexpr UINT_PTR kDismissTimer = 1;
constexpr DWORD kAntialiasedQuality = 4;
constexpr int kChecklistWidth = 250;
constexpr int kRowHeight = 14;
constexpr int kRowGap = 2;
// Zero-based positions in the strip of images, so the bitmap needs at least five for both marks to
// appear.
constexpr int kDoneImage = 3;
constexpr int kRunningImage = 4;

// Callers pass negative heights, which GDI takes as the height of the characters and not of the
// cell. The caller owns the font and must delete it.
HFONT tahoma(int height, int weight) {
  return CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0,
                     kAntialiasedQuality, 0, "Tahoma");
}

}  // namespace

CProgressDlg::CProgressDlg(const std::string& title, int stepCount)
    : logger_("DLG", true, true), title_(title), stepCount_(stepCount) {
  logger_.write("Construct [" + title_ + "]\n");
}

void CProgressDlg::registerTemplate() {
  // The initialiser of a static local runs once even when several threads arrive together, so the
  // template is registered a single time.
  static const bool registered = [] {
    DialogTemplate dialog;
    dialog.title = "Lumora Progress";
    dialog.style = WS_POPUP | WS_CAPTION | DS_MODALFRAME | WS_VISIBLE;
    dialog.cx = 238;
    dialog.cy = 78;
    dialog.fontName = "MS Sans Serif";
    dialog.fontSize = 8;
    dialog.items = {
        {"Static", kTitleControl, "title", SS_CENTER, 42, 12, 153, 8},
        {"Static", kMessageControl, "message", SS_CENTER, 27, 26, 189, 11},
        {PROGRESS_CLASSW, kProgressBar, "", PBS_SMOOTH | WS_BORDER, 27, 46, 189, 14},
    };
    RegisterDialogTemplate(nullptr, IDD, dialog);
    return true;
  }();
  (void)registered;
}

CProgressDlg::~CProgressDlg() {
  // Painting uses the list until the window is gone, so it is freed with the object and not with
  // the window.
  if (images_) ImageList_Destroy(images_);
}

std::string CProgressDlg::installedChecklistBitmap() { return folders::program() + "/share/lumora/admin/306.bmp"; }

// The list has no lock and the window's thread reads it, so all steps must be added before `show`.
void CProgressDlg::addStep(const std::string& label) { steps_.push_back(label); }

void CProgressDlg::show(HWND parent) {
  parent_ = parent;
  registerTemplate();
  RunOnMainThread([this] { window_ = Create(parent_); });
}

void CProgressDlg::setText(const std::string& text, int step) {
  {
    std::lock_guard<std::mutex> hold(textLock_);
    // The text is stored before the message is posted, so the handler finds this text or a later
    // one.
    text_ = text;
  }
  logger_.write("Text [" + title_ + "] " + text + "\n");
  // The handle is read once, because the main thread may clear it between the test and the post.
  if (HWND hwnd = window_) PostMessageW(hwnd, WM_PROGRESS_TEXT, 0, step);
}

void CProgressDlg::dismiss(int delayMs) {
  logger_.write("Dismiss [" + title_ + "]\n");
  // Nothing may touch the object after this post: with a short delay the main thread may already
  // be deleting it.
  if (HWND hwnd = window_) PostMessageW(hwnd, WM_PROGRESS_DISMISS, 0, delayMs);
}

std::string CProgressDlg::currentText() {
  std::lock_guard<std::mutex> hold(textLock_);
  return text_;
}

int CProgressDlg::checklistHeight(size_t steps) {
  // Zero steps are sized like one, giving 77; three steps give 3 * 25 + 52 = 127.
  return int(std::max<size_t>(steps, 1)) * 25 + 52;
}

int CProgressDlg::percentOf(int currentStep, size_t steps) {
  if (currentStep < 0 || steps == 0) return 0;
  // Only finished steps count: step 2 of 5 gives 40, and 100 is reached when the current step
  // equals the number of steps. The product is taken in 64 bits so that it cannot overflow.
  return int(int64_t(currentStep) * 100 / int64_t(steps));
}

LRESULT CProgressDlg::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  titleControl_ = GetDlgItem(kTitleControl);
  messageControl_ = GetDlgItem(kMessageControl);
  progressBar_ = GetDlgItem(kProgressBar);
  SendMessageW(progressBar_, PBM_SETSTEP, 1, 0);
  // With a step of 1 and a range up to the step count, each text moves the bar by one unit.
  SendMessageW(progressBar_, PBM_SETRANGE32, 0, stepCount_);
  SendMessageW(progressBar_, PBM_SETPOS, 0, 0);
  SetWindowTextW(titleControl_, title_.c_str());
  // A text set before the window existed posted no message, so it is shown from here.
  SetWindowTextW(messageControl_, currentText().c_str());
  if (checklist_) {
    for (HWND control : {titleControl_, messageControl_, progressBar_}) ::ShowWindow(control, SW_HIDE);
    // The client area takes the list; the frame keeps what it needs.
    RECT outer, inner;
    GetWindowRect(&outer);
    GetClientRect(&inner);
    const int frameWidth = (outer.right - outer.left) - (inner.right - inner.left);
    const int frameHeight = (outer.bottom - outer.top) - (inner.bottom - inner.top);
    SetWindowPos(nullptr, 0, 0, kChecklistWidth + frameWidth,
                 checklistHeight(steps_.size()) + frameHeight,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // Each image is 16 pixels wide, and pixels of the given mask colour are left out when it is
    // drawn.
    images_ = ImageList_LoadImageW(nullptr, checklistBitmap_.c_str(), 16, 5, RGB(255, 0, 255), IMAGE_BITMAP,
                                   LR_CREATEDIBSECTION | LR_LOADTRANSPARENT | LR_LOADFROMFILE);
    if (!images_) logger_.write("No checklist images in " + checklistBitmap_ + "\n");
  }
  // Centring follows the resizing, so that it uses the final size.
  CenterWindow(parent_);
  return TRUE;
}

LRESULT CProgressDlg::OnText(UINT, WPARAM, LPARAM lParam, BOOL&) {
  if (checklist_) {
    OnStep(int(lParam));
  } else {
    SetWindowTextW(messageControl_, currentText().c_str());
    SendMessageW(progressBar_, PBM_STEPIT, 0, 0);
  }
  return 0;
}

LRESULT CProgressDlg::OnStepMessage(UINT, WPARAM, LPARAM lParam, BOOL&) {
  OnStep(int(lParam));
  return 0;
}

void CProgressDlg::OnStep(int index) {
  if (!checklist_) return;
  // An index of -1 means the next step; from the initial -1 that is step 0.
  if (index == -1) index = currentStep_ + 1;
  // An index equal to the number of steps means that all are done and none is running. With three
  // steps, 7 becomes 3.
  currentStep_ = std::min(index, int(steps_.size()));
  InvalidateRect(m_hWnd, nullptr, TRUE);
}

LRESULT CProgressDlg::OnDismiss(UINT, WPARAM, LPARAM lParam, BOOL&) {
  if (checklist_)
    OnStep(int(steps_.size()));
  else
    SendMessageW(progressBar_, PBM_SETPOS, WPARAM(stepCount_), 0);
  // A negative delay becomes 0, as the cast to UINT would turn it into a very long one.
  SetTimer(kDismissTimer, UINT(std::max<LPARAM>(lParam, 0)));
  return 0;
}

LRESULT CProgressDlg::OnTimer(UINT, WPARAM wParam, LPARAM, BOOL& handled) {
  if (wParam != kDismissTimer) {
    handled = FALSE;
    return 0;
  }
  // A timer repeats until it is killed.
  KillTimer(kDismissTimer);
  DestroyWindow();
  return 0;
}

void CProgressDlg::OnFinalMessage(HWND) {
  // Texts that come after this find no window and are just stored and logged.
  window_ = nullptr;
  // Never inside one of its own window's messages: the dismissal's timer
  // destroys the window, and its dispatch still writes to the object after
  // the last message.
  g_idle_add(
      [](gpointer object) -> gboolean {
        delete static_cast<CProgressDlg*>(object);
        return G_SOURCE_REMOVE;
      },
      this);
}

LRESULT CProgressDlg::OnPaint(UINT, WPARAM, LPARAM, BOOL& handled) {
  if (!checklist_) {
    // The bar form leaves the painting to the default handling.
    handled = FALSE;
    return 0;
  }
  PAINTSTRUCT ps;
  // BeginPaint also validates the window; without it WM_PAINT would keep coming.
  HDC dc = BeginPaint(m_hWnd, &ps);
  RECT area;
  GetClientRect(&area);
  paintChecklist(dc, area);
  EndPaint(m_hWnd, &ps);
  return 0;
}

void CProgressDlg::paintChecklist(HDC dc, RECT area) {
  HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
  FillRect(dc, &area, white);
  DrawEdge(dc, &area, EDGE_SUNKEN, BF_RECT);
  area.left += 1;
  area.top += 1;
  area.right -= 1;
  area.bottom -= 1;
  const int L = area.left, T = area.top, R = area.right;

  HFONT titleFont = tahoma(-12, FW_BOLD);
  HFONT boldFont = tahoma(-11, FW_BOLD);
  HFONT normalFont = tahoma(-11, FW_NORMAL);
  HGDIOBJ previous = SelectObject(dc, titleFont);
  SetBkMode(dc, TRANSPARENT);

  SetTextColor(dc, RGB(0, 0, 0));
  RECT band{L, T + 4, R, T + 21};
  const UINT labelFormat = DT_VCENTER | DT_WORDBREAK | DT_NOPREFIX | DT_END_ELLIPSIS;
  DrawTextW(dc, title_.c_str(), -1, &band, DT_CENTER | labelFormat);

  drawProgressBar(dc, RECT{L + 10, T + 26, R - 10, T + 42}, percentOf(currentStep_, steps_.size()));

  SetBkMode(dc, TRANSPARENT);
  int top = T + 45;
  // Rows are 14 + 2 = 16 pixels apart, so the first three start at T + 45, T + 61 and T + 77.
  for (int i = 0; i < int(steps_.size()); ++i, top += kRowHeight + kRowGap) {
    const bool running = i == currentStep_;
    SelectObject(dc, running ? boldFont : normalFont);
    SetTextColor(dc, running ? RGB(0, 128, 0) : RGB(0, 0, 0));
    const int image = i < currentStep_ ? kDoneImage : running ? kRunningImage : -1;
    // Waiting steps have image -1 and get no mark, and the count guards against a bitmap with too
    // few images.
    if (images_ && image >= 0 && image < ImageList_GetImageCount(images_))
      ImageList_Draw(images_, image, dc, L + 20, top, ILD_TRANSPARENT);
    RECT row{L + 40, top, R - 5, top + kRowHeight};
    DrawTextW(dc, steps_[size_t(i)].c_str(), -1, &row, DT_LEFT | labelFormat);
  }

  // The old font goes back first, because a GDI object must not be deleted while it is selected.
  SelectObject(dc, previous);
  DeleteObject(titleFont);
  DeleteObject(boldFont);
  DeleteObject(normalFont);
  DeleteObject(white);
}

// The rectangle is a copy, so shrinking it for the border and the gap leaves the caller's alone.
// `percent` must lie in 0 to 100, or the two fills would reach outside the bar.
void drawProgressBar(HDC dc, RECT rect, int percent) {
  const std::string text = std::to_string(percent) + "%";
  FillRect(dc, &rect, GetSysColorBrush(COLOR_WINDOW));
  rect.left += 1;
  rect.top += 1;
  rect.right -= 1;
  rect.bottom -= 1;
  Rectangle(dc, rect.left, rect.top, rect.right, rect.bottom);
  rect.left += 1;
  rect.top += 1;
  rect.right -= 1;
  rect.bottom -= 1;
  // MulDiv rounds to the nearest: 40 percent of a 224-pixel bar is 89.6 and gives 90.
  const int filled = MulDiv(percent, rect.right - rect.left, 100);
  RECT done{rect.left, rect.top, rect.left + filled, rect.bottom};
  RECT rest{rect.left + filled, rect.top, rect.right, rect.bottom};
  FillRect(dc, &done, GetSysColorBrush(COLOR_HOTLIGHT));
  FillRect(dc, &rest, GetSysColorBrush(COLOR_WINDOW));

  const int saved = SaveDC(dc);
  SetBkMode(dc, TRANSPARENT);
  const UINT format = DT_CENTER | DT_VCENTER | DT_SINGLELINE;
  RECT textRect = rect;
  // The text is drawn twice at the same place, each time clipped to one part, so a digit that
  // crosses the boundary changes colour within itself.
  IntersectClipRect(dc, done.left, done.top, done.right, done.bottom);
  SetTextColor(dc, GetSysColor(COLOR_WINDOW));
  DrawTextW(dc, text.c_str(), -1, &textRect, format);
  // Restoring drops the first clip; without that, the second would intersect with it and leave
  // nothing to draw in.
  RestoreDC(dc, saved);
  const int saved2 = SaveDC(dc);
  SetBkMode(dc, TRANSPARENT);
  IntersectClipRect(dc, rest.left, rest.top, rest.right, rest.bottom);
  SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
  textRect = rect;
  DrawTextW(dc, text.c_str(), -1, &textRect, format);
  RestoreDC(dc, saved2);
}
