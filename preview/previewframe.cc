/*
 * Builds and runs the preview's main window: a menu shown in a command bar, a toolbar for moving
 * between matches, a rebar that holds both, and the view below them. OnCreate sets these up in a
 * fixed order, since the rebar takes in bars that must already exist. Match commands and viewer
 * notifications are passed on to the view, and the match state message switches the commands on or
 * off. On closing, OnDestroy detaches from the message loop and informs the owner, and
 * OnFinalMessage then shuts the view down.
 */
#include "preview/previewframe.h"

#include "archiver/shutdownmonitor.h"
#include "platform/ui/dialog.h"
#include "platform/ui/wingdi.h"
#include "platform/win/folders.h"

namespace {

// The match bar reads First, Previous, Next, Last; the menu First, Next,
// Previous, Last.
struct BarButton {
  // The position in kBar is both the button's place and its image index, while string is an index
  // into kBarStrings. ID_MATCH_NEXT, for instance, is third and takes image 2 and "Next Match".
  UINT command;
  int string;  // the bar's string
};
constexpr BarButton kBar[] = {{ID_MATCH_FIRST, 0}, {ID_MATCH_PREVIOUS, 1}, {ID_MATCH_NEXT, 2}, {ID_MATCH_LAST, 3}};
// TB_ADDSTRING needs two null characters at the end of the list: the last \0 written here and the
// one that closes the literal.
constexpr char kBarStrings[] = "First Match\0Previous Match\0Next Match\0Last Match\0";
constexpr UINT kRebarId = 59392;
// The mask colour of the bitmaps: pixels in it are drawn transparent.
constexpr COLORREF kMagenta = RGB(255, 0, 255);

}  // namespace

std::string previewBitmapFolder() { return folders::program() + "/share/lumora/preview"; }

CPreviewFrame::CPreviewFrame(CMessageLoop* loop, std::string requestArgument,
                             std::function<void()> destroyed, Kivels::CKivel* skin)
    : Kivels::CKivelWindow<CPreviewFrame>("viewer", "viewer", skin),
      loop_(loop),
      requestArgument_(std::move(requestArgument)),
      destroyed_(std::move(destroyed)),
      logger_("PRE", true, true) {
  logger_.write("Constructor\n");
}

CPreviewFrame::~CPreviewFrame() {
  // The menu is attached to the command bar and not set on the window, so it does not go away with
  // the window. Destroying it also destroys its popups, viewMenu_ among them. A toolbar does not
  // free its image lists either.
  if (menu_) DestroyMenu(menu_);
  if (images_) ImageList_Destroy(images_);
  if (hotImages_) ImageList_Destroy(hotImages_);
}

// FALSE lets each message go on to normal dispatch.
BOOL CPreviewFrame::PreTranslateMessage(MSG*) { return FALSE; }

void CPreviewFrame::createMenu() {
  menu_ = CreateMenu();
  HMENU file = CreatePopupMenu();
  AppendMenuW(file, MF_STRING, ID_APP_EXIT, "E&xit");
  // Kept in a member so that enableCommands() can gray its items; the menu bar owns it once it is
  // appended.
  HMENU view = viewMenu_ = CreatePopupMenu();
  AppendMenuW(view, MF_STRING, ID_MATCH_FIRST, "&First Match");
  AppendMenuW(view, MF_STRING, ID_MATCH_NEXT, "&Next Match");
  AppendMenuW(view, MF_STRING, ID_MATCH_PREVIOUS, "&Previous Match");
  AppendMenuW(view, MF_STRING, ID_MATCH_LAST, "&Last Match");
  AppendMenuW(menu_, MF_POPUP, UINT_PTR(file), "&File");
  AppendMenuW(menu_, MF_POPUP, UINT_PTR(view), "&View");
}

void CPreviewFrame::createMatchBar() {
  matchBar_ = CreateWindowExW(0, TOOLBARCLASSNAMEW, nullptr,
                              WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | TBSTYLE_FLAT | TBSTYLE_LIST |
                                  TBSTYLE_TOOLTIPS | CCS_NODIVIDER | CCS_NORESIZE | CCS_NOPARENTALIGN,
                              0, 0, 0, 0, m_hWnd, nullptr, nullptr, nullptr);
  // The frame works without the bar: the other methods test matchBar_ before they use it.
  if (!matchBar_) return;
  ::SendMessageW(matchBar_, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
  ::SendMessageW(matchBar_, TB_SETBITMAPSIZE, 0, MAKELONG(16, 16));
  ::SendMessageW(matchBar_, TB_SETBUTTONSIZE, 0, MAKELONG(16, 16));
  const std::string folder = previewBitmapFolder();
  images_ = ImageList_LoadImageW(nullptr, (folder + "/204.bmp").c_str(), 16, 0, kMagenta, IMAGE_BITMAP,
                                 LR_LOADFROMFILE | LR_CREATEDIBSECTION);
  hotImages_ = ImageList_LoadImageW(nullptr, (folder + "/205.bmp").c_str(), 16, 0, kMagenta, IMAGE_BITMAP,
                                    LR_LOADFROMFILE | LR_CREATEDIBSECTION);
  if (images_) ::SendMessageW(matchBar_, TB_SETIMAGELIST, 0, LPARAM(images_));
  if (hotImages_) ::SendMessageW(matchBar_, TB_SETHOTIMAGELIST, 0, LPARAM(hotImages_));
  ::SendMessageW(matchBar_, TB_ADDSTRINGW, 0, LPARAM(kBarStrings));
  TBBUTTON buttons[4];
  for (size_t i = 0; i < 4; ++i) {
    // If the bitmap could not be loaded, the buttons show their text alone.
    buttons[i].iBitmap = images_ ? int(i) : I_IMAGENONE;
    buttons[i].idCommand = int(kBar[i].command);
    buttons[i].fsState = TBSTATE_ENABLED;
    buttons[i].fsStyle = BTNS_AUTOSIZE | BTNS_SHOWTEXT;
    buttons[i].iString = kBar[i].string;
  }
  ::SendMessageW(matchBar_, TB_ADDBUTTONSW, 4, LPARAM(buttons));
}

void CPreviewFrame::createRebar() {
  rebar_ = CreateWindowExW(WS_EX_TOOLWINDOW, REBARCLASSNAMEW, nullptr,
                           WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | RBS_TOOLTIPS | RBS_VARHEIGHT |
                               RBS_BANDBORDERS | RBS_REGISTERDROP | RBS_AUTOSIZE | RBS_DBLCLKTOGGLE | CCS_TOP |
                               CCS_NODIVIDER,
                           0, 0, 0, 0, m_hWnd, reinterpret_cast<HMENU>(UINT_PTR(kRebarId)), nullptr, nullptr);
  if (!rebar_) return;
  // The order of the calls is the order of the bands, with the menu first. A bar that could not be
  // created is left out.
  if (cmdBar_.m_hWnd) AddSimpleReBarBandCtrl(rebar_, cmdBar_.m_hWnd);
  if (matchBar_) AddSimpleReBarBandCtrl(rebar_, matchBar_, 0, nullptr, TRUE);
}

void CPreviewFrame::enableCommands(bool enable) {
  enabled_ = enable;
  // Relies on the match command ids forming one unbroken range from ID_MATCH_FIRST to
  // ID_MATCH_LAST.
  for (UINT id = ID_MATCH_FIRST; id <= ID_MATCH_LAST; ++id) {
    if (viewMenu_) EnableMenuItem(viewMenu_, id, MF_BYCOMMAND | (enable ? MF_ENABLED : MF_GRAYED));
    if (matchBar_) ::SendMessageW(matchBar_, TB_ENABLEBUTTON, id, MAKELONG(enable, 0));
  }
}

// True only if the flag, the toolbar button and the menu item all agree. An id outside the match
// range gives false, and so does an item missing from the menu, for which GetMenuState returns -1.
bool CPreviewFrame::commandEnabled(UINT id) const {
  if (id < ID_MATCH_FIRST || id > ID_MATCH_LAST) return false;
  return enabled_ && matchBar_ && ::SendMessageW(matchBar_, TB_ISBUTTONENABLED, id, 0) &&
         GetMenuState(viewMenu_, id, MF_BYCOMMAND) != UINT(-1) &&
         !(GetMenuState(viewMenu_, id, MF_BYCOMMAND) & MF_GRAYED);
}

void CPreviewFrame::layout() {
  RECT client;
  GetClientRect(&client);
  int top = 0;
  // The rebar sets its own height when it gets WM_SIZE, so it is measured afterwards. With a
  // client height of 600 and a rebar of 28, the view starts at 28 and is 572 high; in a window
  // lower than the rebar its height is 0.
  if (rebar_) {
    ::SendMessageW(rebar_, WM_SIZE, 0, MAKELPARAM(client.right, client.bottom));
    RECT bar;
    ::GetWindowRect(rebar_, &bar);
    top = bar.bottom - bar.top;
  }
  if (m_view.m_hWnd) m_view.MoveWindow(0, top, client.right, std::max<int>(0, client.bottom - top));
}

LRESULT CPreviewFrame::OnCreate(UINT, WPARAM, LPARAM, BOOL&) {
  logger_.write("Enter OnCreate\n");
  g_mainWindow = m_hWnd;
  createMenu();
  // The menu shows in the command bar.
  cmdBar_.Create(m_hWnd);
  cmdBar_.AttachMenu(menu_);
  createMatchBar();
  createRebar();
  // The commands stay off until a match state message arrives. This comes before the view is
  // created, so that a state reported during creation is not overwritten.
  enableCommands(false);
  logger_.write("  Begin - m_view.initialize()\n");
  m_view.initialize();
  logger_.write("  End - m_view.initialize()\n");
  logger_.write("  Begin - m_view.create()\n");
  m_view.create(m_hWnd, requestArgument_);
  logger_.write("  End - m_view.create()\n");
  layout();
  // Paired with RemoveMessageFilter in OnDestroy, which keeps the loop from calling a frame that
  // is gone.
  if (loop_) loop_->AddMessageFilter(this);
  logger_.write("Leave OnCreate\n");
  return 0;
}

LRESULT CPreviewFrame::OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled) {
  if (loop_) loop_->RemoveMessageFilter(this);
  if (destroyed_) destroyed_();
  // Leaves the message to default processing as well.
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

LRESULT CPreviewFrame::OnRebarHeight(int, LPNMHDR, BOOL&) {
  // The rebar's height can change while bands are being added, before the view exists; OnCreate
  // calls layout() itself at the end.
  if (m_view.m_hWnd) layout();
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
  // Menu items and toolbar buttons share their ids, so both end up here. Only the id is passed on,
  // without the notification code or the control's handle.
  return m_view.m_hWnd ? m_view.SendMessage(WM_COMMAND, id, 0) : 0;
}

LRESULT CPreviewFrame::OnFileExit(WORD, WORD, HWND, BOOL&) {
  // Posted and not sent, so this handler returns before the window starts to close.
  PostMessage(WM_CLOSE);
  return 0;
}
