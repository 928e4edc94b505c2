/*
 * Wraps the common status bar control and shows search progress in three parts: state or result
 * with an icon, the query text, and an animation. `create` builds the control and its animation
 * child, WM_SIZE recomputes the parts and moves the animation, and `onStatus` turns each status
 * code into text, icon and spinner. Since `onStatus` can be entered again while it waits on the
 * display, the counter `statuses_` decides which call may go on writing.
 */
#include "viewer/shell/program/statusbar.h"

#include "platform/ui/animate.h"
#include "platform/ui/commctrl.h"
#include "viewer/panes/viewericons.h"
#include "viewer/search/streammediator.h"

namespace {

// The superclassed status bar control's procedure.
WNDPROC statusBarProc() {
  // Looked up once and shared by every bar. The common controls are initialised first because that
  // registers the class being asked for.
  static const WNDPROC proc = [] {
    InitCommonControls();
    WNDCLASSEXW wc;
    return GetClassInfoExW(nullptr, STATUSCLASSNAMEW, &wc) ? wc.lpfnWndProc : &DefWindowProcW;
  }();
  return proc;
}

// The first match wins: a saved stream, then a contact, then feeds. A saved stream "News" with 12
// hits gives "News - 12 documents found."
std::string foundText(const CSearchStatusInfo& status, CStatusBar::Icon* icon) {
  const std::string count = std::to_string(status.documentCount) + " documents found.";
  if (status.saved == 1) {
    *icon = CStatusBar::kStreamIcon;
    return status.streamName + " - " + count;
  }
  if (status.crmOn) {
    *icon = status.contactIsPerson ? CStatusBar::kPersonIcon : CStatusBar::kCompanyIcon;
    return status.contactFileAs + " - " + count;
  }
  if (status.feedQueryEnabled) {
    *icon = CStatusBar::kFeedsIcon;
    return "RSS Feeds - " + count;
  }
  *icon = CStatusBar::kNoIcon;
  return count;
}

}  // namespace

CStatusBar::CStatusBar() {
  m_pfnSuperWindowProc = statusBarProc();
  loadIcons();
}

CStatusBar::CStatusBar(COLORREF background) : hasBackground_(true), background_(background) {
  m_pfnSuperWindowProc = statusBarProc();
  loadIcons();
}

CStatusBar::~CStatusBar() {
  // The control still holds part 0's icon handle, so it is cleared before the icons are destroyed.
  if (m_hWnd) SendMessage(SB_SETICON, 0, 0);
  for (HICON icon : {stream_, person_, company_, feeds_})
    if (icon) DestroyIcon(icon);
}

void CStatusBar::loadIcons() {
  stream_ = loadViewerIcon(kStreamIcon);
  person_ = loadViewerIcon(kPersonIcon);
  company_ = loadViewerIcon(kCompanyIcon);
  feeds_ = loadViewerIcon(kFeedsIcon);
}

HICON CStatusBar::iconHandle(Icon icon) const {
  switch (icon) {
    case kStreamIcon:
      return stream_;
    case kPersonIcon:
      return person_;
    case kCompanyIcon:
      return company_;
    case kFeedsIcon:
      return feeds_;
    default:
      return nullptr;
  }
}

// These are right edges. For width 800 they are 306, 765 and 785, so the last part is always 20
// wide, enough for the 16-pixel animation.
void CStatusBar::partEdges(int width, int edges[3]) {
  edges[0] = int(0.4 * (width - 35));
  edges[1] = width - 35;
  edges[2] = width - 15;
}

HWND CStatusBar::create(HWND parent) {
  layoutReady_ = false;
  parent_ = parent;
  InitCommonControls();
  InitAnimateControl();
  const DWORD style = WS_CHILD | SBARS_TOOLTIPS | (hasBackground_ ? 0 : SBARS_SIZEGRIP);
  if (!Create(parent, RECT{}, nullptr, style)) return nullptr;
  layout();
  // Made without a size, since `placeAnimation` moves it into the third part. If it cannot be made
  // the bar works without a spinner, so each use tests the handle first.
  animation_ = CreateWindowExW(0, ANIMATE_CLASSW, nullptr, WS_CHILD | ACS_CENTER | ACS_TRANSPARENT, 0, 0, 0, 0,
                               m_hWnd, reinterpret_cast<HMENU>(intptr_t(kAnimationId)), nullptr, nullptr);
  if (animation_) {
    ::SendMessageW(animation_, ACM_OPEN, 0, kAnimationId);
    ::ShowWindow(animation_, SW_HIDE);
  }
  if (hasBackground_) SendMessage(SB_SETBKCOLOR, 0, LPARAM(background_));
  return m_hWnd;
}

void CStatusBar::layout() {
  // The first call after `create` clears the flag only sets it again; the parts are set from the
  // second call on, whether WM_SIZE or `create` makes it.
  if (!layoutReady_) {
    layoutReady_ = true;
    return;
  }
  RECT client;
  ::GetClientRect(parent_, &client);
  int edges[3];
  partEdges(client.right - client.left, edges);
  SendMessage(SB_SETPARTS, 3, LPARAM(edges));
  SendMessage(SB_SETMINHEIGHT, 20, 0);
}

void CStatusBar::placeAnimation() {
  if (!animation_) return;
  RECT r{};
  SendMessage(SB_GETRECT, 2, LPARAM(&r));
  ::MoveWindow(animation_, r.left + 1, r.top + 1, 16, 16, TRUE);
}

void CStatusBar::setPartText(int part, const std::string& text) {
  const std::string shown = " " + text;
  SendMessage(SB_SETTEXT, WPARAM(part), LPARAM(shown.c_str()));
  SendMessage(SB_SETTIPTEXT, WPARAM(part), LPARAM(shown.c_str()));
}

void CStatusBar::setPartTextAndIcon(int part, const std::string& text, Icon icon) {
  setPartText(part, text);
  // `icon_` mirrors part 0 alone, for `getIcon`. A null handle takes the old icon away.
  if (part == 0) icon_ = icon;
  SendMessage(SB_SETICON, WPARAM(part), LPARAM(iconHandle(icon)));
}

void CStatusBar::onStatus(int code, std::string message, CSearchStatusInfo& status) {
  // Moving and showing windows waits on the display, and the apartment's
  // calls are served meanwhile: a status raised by one of them is newer
  // than this one, which then must not overwrite it.
  const unsigned long self = ++statuses_;
  // Tested after each step that can let another status in; a changed counter means a newer call
  // has already written the bar.
  const auto superseded = [&] { return statuses_ != self; };
  setPartText(1, status.queryText);
  if (code != 202) placeAnimation();
  if (superseded()) return;
  Icon icon = kNoIcon;
  // Play and show are separate steps with a test between them, so an overtaken call cannot show or
  // hide the animation against the newer status.
  const auto spinner = [&](bool run) {
    if (!animation_) return;
    if (run) {
      ::SendMessageW(animation_, ACM_PLAY, WPARAM(-1), MAKELONG(0, -1));
      if (!superseded()) ::ShowWindow(animation_, SW_SHOWNOACTIVATE);
    } else {
      ::SendMessageW(animation_, ACM_STOP, 0, 0);
      if (!superseded()) ::ShowWindow(animation_, SW_HIDE);
    }
  };
  switch (code) {
    case 200:
      spinner(false);
      if (superseded()) return;
      {
        const std::string text = foundText(status, &icon);
        setPartTextAndIcon(0, text, icon);
      }
      break;
    // Refreshes the count like 200 but leaves the spinner as it is, running or not.
    case 202: {
      const std::string text = foundText(status, &icon);
      setPartTextAndIcon(0, text, icon);
      break;
    }
    case 203:
    case 204:
      spinner(true);
      if (superseded()) return;
      setPartTextAndIcon(0, code == 203 ? "Searching..." : "Refining...", kNoIcon);
      break;
    case 205:
      spinner(false);
      if (superseded()) return;
      setPartTextAndIcon(0, "ERR: " + message, kNoIcon);
      break;
    default:
      break;
  }
}

LRESULT CStatusBar::OnCreate(UINT, WPARAM, LPARAM, BOOL& handled) {
  ShowWindow(SW_SHOWNOACTIVATE);
  // Left unhandled so that the control's own procedure also gets the message and sets itself up.
  handled = FALSE;
  return 0;
}

LRESULT CStatusBar::OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled) {
  // Opening a null clip closes the current one before the child window goes.
  if (animation_) ::SendMessageW(animation_, ACM_OPEN, 0, 0);
  handled = FALSE;
  return 0;
}

LRESULT CStatusBar::OnSize(UINT, WPARAM, LPARAM, BOOL& handled) {
  // The parts come first because `placeAnimation` reads the third part's rectangle.
  layout();
  placeAnimation();
  handled = FALSE;
  return 0;
}
