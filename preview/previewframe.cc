#include "preview/previewframe.h"

#include "archiver/shutdownmonitor.h"
#include "platform/ui/dialog.h"

namespace {

constexpr int kBarHeight = 30;
// The match bar reads First, Previous, Next, Last; the menu First, Next,
// Previous, Last.
struct BarButton {
  UINT command;
  const char* text;
};
constexpr BarButton kBar[] = {{ID_MATCH_FIRST, "First Match"},
                              {ID_MATCH_PREVIOUS, "Previous Match"},
                              {ID_MATCH_NEXT, "Next Match"},
                              {ID_MATCH_LAST, "Last Match"}};

}  // namespace

CPreviewFrame::CPreviewFrame(CMessageLoop* loop, std::string requestArgument,
                             std::function<void()> destroyed)
    : loop_(loop),
      requestArgument_(std::move(requestArgument)),
      destroyed_(std::move(destroyed)),
      logger_("PRE", true, true) {
  logger_.write("Constructor\n");
}

CPreviewFrame::~CPreviewFrame() {
  if (menu_) DestroyMenu(menu_);
}

BOOL CPreviewFrame::PreTranslateMessage(MSG*) { return FALSE; }

void CPreviewFrame::createMenu() {
  menu_ = CreateMenu();
  HMENU file = CreatePopupMenu();
  AppendMenuW(file, MF_STRING, ID_APP_EXIT, "E&xit");
  HMENU view = viewMenu_ = CreatePopupMenu();
  AppendMenuW(view, MF_STRING, ID_MATCH_FIRST, "&First Match");
  AppendMenuW(view, MF_STRING, ID_MATCH_NEXT, "&Next Match");
  AppendMenuW(view, MF_STRING, ID_MATCH_PREVIOUS, "&Previous Match");
  AppendMenuW(view, MF_STRING, ID_MATCH_LAST, "&Last Match");
  AppendMenuW(menu_, MF_POPUP, UINT_PTR(file), "&File");
  AppendMenuW(menu_, MF_POPUP, UINT_PTR(view), "&View");
}

void CPreviewFrame::createMatchBar() {
  for (const BarButton& b : kBar)
    buttons_[b.command - ID_MATCH_FIRST] =
        CreateWindowExW(0, "Button", b.text, WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 0, 0, 10, 10,
                        m_hWnd, reinterpret_cast<HMENU>(UINT_PTR(b.command)), nullptr, nullptr);
}

void CPreviewFrame::enableCommands(bool enable) {
  enabled_ = enable;
  for (UINT id = ID_MATCH_FIRST; id <= ID_MATCH_LAST; ++id) {
    if (viewMenu_) EnableMenuItem(viewMenu_, id, MF_BYCOMMAND | (enable ? MF_ENABLED : MF_GRAYED));
    if (HWND button = buttons_[id - ID_MATCH_FIRST]) ::EnableWindow(button, enable);
  }
}

bool CPreviewFrame::commandEnabled(UINT id) const {
  if (id < ID_MATCH_FIRST || id > ID_MATCH_LAST) return false;
  HWND button = buttons_[id - ID_MATCH_FIRST];
  return enabled_ && button && ::IsWindowEnabled(button) &&
         GetMenuState(viewMenu_, id, MF_BYCOMMAND) != UINT(-1) &&
         !(GetMenuState(viewMenu_, id, MF_BYCOMMAND) & MF_GRAYED);
}

HWND CPreviewFrame::commandButton(UINT id) const {
  return id >= ID_MATCH_FIRST && id <= ID_MATCH_LAST ? buttons_[id - ID_MATCH_FIRST] : nullptr;
}

void CPreviewFrame::layout() {
  RECT client;
  GetClientRect(&client);
  int x = 2;
  for (const BarButton& b : kBar) {
    HWND button = buttons_[b.command - ID_MATCH_FIRST];
    if (!button) continue;
    ::MoveWindow(button, x, 2, 120, kBarHeight - 4, TRUE);
    x += 122;
  }
  if (m_view.m_hWnd)
    m_view.MoveWindow(0, kBarHeight, client.right, std::max<int>(0, client.bottom - kBarHeight));
}

LRESULT CPreviewFrame::OnCreate(UINT, WPARAM, LPARAM, BOOL&) {
  logger_.write("Enter OnCreate\n");
  g_mainWindow = m_hWnd;
  createMenu();
  createMatchBar();
  enableCommands(false);
  logger_.write("  Begin - m_view.initialize()\n");
  m_view.initialize();
  logger_.write("  End - m_view.initialize()\n");
  logger_.write("  Begin - m_view.create()\n");
  m_view.create(m_hWnd, requestArgument_);
  logger_.write("  End - m_view.create()\n");
  layout();
  if (loop_) loop_->AddMessageFilter(this);
  logger_.write("Leave OnCreate\n");
  return 0;
}

LRESULT CPreviewFrame::OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled) {
  if (loop_) loop_->RemoveMessageFilter(this);
  if (destroyed_) destroyed_();
  handled = FALSE;
  return 0;
}

void CPreviewFrame::OnFinalMessage(HWND) {
  // The view sent its last message to the library while it was destroyed.
  m_view.uninitialize();
  g_mainWindow = nullptr;
}

LRESULT CPreviewFrame::OnSize(UINT, WPARAM, LPARAM, BOOL&) {
  layout();
  return 0;
}

LRESULT CPreviewFrame::OnMatchState(UINT, WPARAM wParam, LPARAM, BOOL&) {
  enableCommands(wParam != 0);
  ++matchStates_;
  return 0;
}

LRESULT CPreviewFrame::OnViewerNotification(UINT message, WPARAM wParam, LPARAM lParam, BOOL&) {
  return m_view.m_hWnd ? m_view.SendMessage(message, wParam, lParam) : 0;
}

LRESULT CPreviewFrame::OnMatchCommand(WORD, WORD id, HWND, BOOL&) {
  return m_view.m_hWnd ? m_view.SendMessage(WM_COMMAND, id, 0) : 0;
}

LRESULT CPreviewFrame::OnFileExit(WORD, WORD, HWND, BOOL&) {
  PostMessage(WM_CLOSE);
  return 0;
}
