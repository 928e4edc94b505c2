/*
 * Runs the query bar's window: a toolbar with the query box at the screen's lower right, which
 * expands upwards into a result list and status bar. Buttons post searches to the shared search
 * model; the mediator brings the resulting request back to runQuery, which starts the view's own
 * query runner. The runner reports through an event sink, whose progress sets the list's row
 * count. The list stores no rows and asks for each text when drawing, which a sliding cache of
 * result items answers. The cached documents use the runner, so the cache must be emptied before
 * the runner is released.
 */
#include "viewer/querybar/querybarview.h"

#include "platform/com/com.h"
#include "platform/com/dispatch.h"
#include "platform/ui/commbars.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/shell.h"
#include "platform/ui/wingdi.h"
#include "runtime/datetime.h"
#include "runtime/files.h"
#include "settings/qorproperties.h"
#include "skin/components.h"
#include "viewer/querybar/lumoraviewdocumentado.h"
#include "viewer/querybar/querybarstreammediator.h"
#include "viewer/panes/viewericons.h"
#include "viewer/search/searchhistory.h"
#include "viewer/search/searchmodel.h"
#include "viewer/view/applicationmodel.h"

#include <strings.h>

#include <cstdio>
#include <utility>

namespace querybar_detail {

HRESULT CQuerySink::fetchProgress(LONG progress, LONG maxProgress, IDispatch*) {
  // The destructor clears this pointer, because the runner may still hold the sink after the view
  // is gone.
  if (view) view->onFetchProgress(progress, maxProgress);
  return S_OK;
}

HRESULT CQuerySink::error(IDispatch* adoError, IDispatch*) {
  if (view) view->onQueryError(adoError);
  return S_OK;
}

}  // namespace querybar_detail

namespace {

constexpr int kStatusBarHeight = 22;
constexpr int kToolbarGap = 210;
// The query box takes 270 pixels and the skin's buttons start at 275, which leaves 5 pixels
// between them.
constexpr int kSkinButtonsGap = 270;
constexpr int kSkinButtonsLeft = 275;

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool equalsNoCase(const std::string& a, const char* b) {
  // The lengths are compared first, so a mere prefix such as "sea" does not match "search".
  return a.size() == std::char_traits<char>::length(b) && strncasecmp(a.c_str(), b, a.size()) == 0;
}

// The node "querywindow" of the view "querybar" of "toolbar.view", or null.
MSXML2::IXMLDOMElementPtr queryWindowNode(Kivels::CKivel* skin) {
  if (!skin) return nullptr;
  try {
    Kivels::CKivelComponentSet* set = skin->getComponentSet("toolbar");
    Kivels::CKivelComponent* window = set ? set->getComponent("toolbar.view") : nullptr;
    MSXML2::IXMLDOMNodePtr view = window ? window->getView("querybar") : nullptr;
    return view ? MSXML2::IXMLDOMElementPtr(view->selectSingleNode("querywindow")) : nullptr;
  } catch (...) {
    // Any failure while reading the skin counts as a skin without this node, and the built-in
    // colours stay.
    return nullptr;
  }
}

std::string attributeText(const MSXML2::IXMLDOMElementPtr& element, const char* name) {
  std::string value;
  return Kivels::detail::attribute(element, name, &value) ? value : std::string();
}

}  // namespace

// Missing pieces count as 0, so pieces 255 and 128 give red 255, green 128 and blue 0. Blank text,
// or text that colourPieces rejects with an exception, returns false and leaves the colour
// unchanged.
bool RgbColor::parse(const std::string& text) {
  const std::string t = trimmed(text);
  if (t.empty()) return false;
  try {
    const std::vector<int> pieces = Kivels::detail::colourPieces(t);
    red = BYTE(pieces.size() > 0 ? pieces[0] : 0);
    green = BYTE(pieces.size() > 1 ? pieces[1] : 0);
    blue = BYTE(pieces.size() > 2 ? pieces[2] : 0);
    return true;
  } catch (...) {
    return false;
  }
}

CQueryBarView::CQueryBarView(Kivels::CKivel* skin, CMessageLoop* loop)
    : Kivels::CKivelWindow<CQueryBarView>("toolbar", "toolbar.view", skin), skin_(skin), loop_(loop) {
  CLumoraViewDocumentBase::initMimeTypes();
  mediator = new CQueryBarStreamMediator(this);
  void* query = nullptr;
  // If the runner cannot be made query_ stays null: the window still works and expands, but
  // runQuery starts nothing and the cache stays empty.
  if (SUCCEEDED(CoCreateInstance(CLSID_LumoraQuery, nullptr, CLSCTX_ALL, IID_ILumoraQuery, &query)) && query) {
    query_ = static_cast<ILumoraQuery*>(query);
    CComObject<querybar_detail::CQuerySink>::CreateInstance(&sink_);
    // CreateInstance hands out an object with a count of zero, so this reference is what keeps the
    // sink alive until the destructor.
    sink_->AddRef();
    sink_->view = this;
    // A zero cookie records that no connection was made, so the destructor does not try to undo
    // one.
    if (FAILED(AtlAdvise(query_, sink_->GetUnknown(), DIID__ILumoraQueryEvents, &sinkCookie_))) sinkCookie_ = 0;
  }
}

CQueryBarView::~CQueryBarView() {
  // The window goes first, while everything OnDestroy unhooks and releases still exists.
  if (m_hWnd) DestroyWindow();
  if (query_ && sinkCookie_) AtlUnadvise(query_, DIID__ILumoraQueryEvents, sinkCookie_);
  if (sink_) {
    sink_->view = nullptr;
    sink_->Release();
  }
  CLumoraViewDocumentBase::releaseMimeTypes();
  // Must come before the runner's release below, since the cached documents hold a plain pointer
  // to it.
  clearCache();
  delete skinButtons_;
  hitListTerms_.clear();
  statusPrefix_.clear();
  if (query_) query_->Release();
  if (toolbarImages_) ImageList_Destroy(toolbarImages_);
}

CSearchModel* CQueryBarView::searchModel() const {
  CApplicationModel* model = getCurrentApplicationModel();
  return model ? model->getSearchModel() : nullptr;
}

COLORREF CQueryBarView::backgroundColor() const {
  return hasBackgroundColor() ? getBackgroundColor() : RGB(255, 255, 255);
}

// Runs nothing: it only gives back the two references it is handed.
void CQueryBarView::doCommand(IContextMenuHelper* menu, MSXML2::IXMLDOMNode* command) {
  if (menu) menu->Release();
  if (command) command->Release();
}

HWND CQueryBarView::createView(HWND owner) {
  const bool skinned = skin_ != nullptr;
  const DWORD style = skinned ? WS_CLIPCHILDREN | WS_CLIPSIBLINGS | WS_SYSMENU | WS_THICKFRAME
                              : WS_CLIPCHILDREN | WS_CLIPSIBLINGS | WS_OVERLAPPEDWINDOW;
  const DWORD exStyle = skinned ? WS_EX_TOOLWINDOW : WS_EX_TOOLWINDOW;
  owner_ = owner;
  // Create runs OnCreate before it returns, so the toolbar, the skin's buttons and the list exist
  // for the measuring below.
  if (!Create(nullptr, RECT{0, 0, 640, 480}, "Brevimark Lumora Querybar", style, exStyle)) return nullptr;
  viewWindow = m_hWnd;
  // The hidden window takes the toolbar's width before it is placed.
  int wanted = kToolbarGap;
  if (skinButtons_) {
    // Three buttons 40 wide with a pad of 5 ask for 275 + 3 * 45 = 410 pixels.
    wanted = kSkinButtonsLeft + skinButtons_->getCount() * (skinButtons_->getButtonWidth() + skinButtons_->getPad());
  } else {
    SIZE ideal{0, 0};
    ::SendMessageW(toolbar_, TB_GETIDEALSIZE, FALSE, LPARAM(&ideal));
    wanted = std::max(wanted, int(ideal.cx));
  }
  RECT window, client;
  GetWindowRect(&window);
  GetClientRect(&client);
  // What the frame adds to the client area. It is measured again after the resize, because the
  // final position is worked out from it.
  frameSize_ = SIZE{(window.right - window.left) - (client.right - client.left),
                    (window.bottom - window.top) - (client.bottom - client.top)};
  SetWindowPos(nullptr, 0, 0, wanted + frameSize_.cx, window.bottom - window.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  ::SendMessageW(toolbar_, TB_AUTOSIZE, 0, 0);
  RECT bar;
  ::GetClientRect(toolbar_, &bar);
  toolbarSize_ = SIZE{bar.right - bar.left, bar.bottom - bar.top};
  GetWindowRect(&window);
  GetClientRect(&client);
  frameSize_ = SIZE{(window.right - window.left) - (client.right - client.left),
                    (window.bottom - window.top) - (client.bottom - client.top)};
  RECT work;
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  // Puts the bar into the lower right corner of the work area. With the work area ending at 1920 x
  // 1040, a frame of 16 x 39 and a toolbar of 400 x 30, x is 1504 and y is 971, and the collapsed
  // size is 416 x 69.
  const int x = work.right - frameSize_.cx - toolbarSize_.cx;
  const int y = work.bottom - frameSize_.cy - toolbarSize_.cy;
  collapsedSize_ = SIZE{work.right - x, work.bottom - y};
  place(RECT{x, y, work.right, work.bottom}, SWP_NOACTIVATE);
  // The first expansion adds 400 pixels above the toolbar; later OnSize records whatever size the
  // user gives the expanded window.
  expandedClientSize_ = SIZE{toolbarSize_.cx, toolbarSize_.cy + 400};
  return m_hWnd;
}

RECT CQueryBarView::windowRect() {
  // A hidden window's rectangle is the one it was last given.
  if (!::IsWindowVisible(m_hWnd)) return placed_;
  RECT r;
  GetWindowRect(&r);
  return r;
}

void CQueryBarView::place(const RECT& r, UINT flags) {
  // Recorded before the move: the size and move handlers run inside SetWindowPos and, while the
  // bar is hidden, read this rectangle through windowRect.
  placed_ = r;
  SetWindowPos(HWND_TOPMOST, r.left, r.top, r.right - r.left, r.bottom - r.top, flags);
}

void CQueryBarView::destroyView() {
  if (m_hWnd) DestroyWindow();
}

LRESULT CQueryBarView::OnCreate(UINT, WPARAM, LPARAM, BOOL&) {
  activity_.connect();
  // Comes first because the query box is a child of the toolbar, and its width depends on whether
  // the skin supplied buttons.
  buildToolbar();
  queryBox_.create(toolbar_, skinButtons_ ? kSkinButtonsGap : kToolbarGap, loop_);
  CSearchModel* model = searchModel();
  queryBox_.setModel(model);
  if (model) {
    if (CSearchHistory* history = model->getHistory()) {
      history->hookHistoryChangeEvent(&queryBox_, &CSearchHistoryEventReceiver::onHistoryChange);
    }
    static_cast<CSearchEventReceiver&>(queryBox_).hookEvent(*model);
  }
  applySkinColors();
  if (mediator) mediator->hookStatusEvent(this, &CMediatorEventReceiver::onStatus);
  if (model) {
    CSearchEventReceiver::hookEvent(*model);
    // Remembered so that OnDestroy unhooks from this same model, whichever one is current by then.
    hookedModel_ = model;
  }

  RECT r;
  GetClientRect(&r);
  const DWORD style = DWORD(GetWindowLongPtrW(m_hWnd, GWL_STYLE));
  // The frame loses its sizing border only while the status bar is being made; the style read
  // above is put back right after.
  SetWindowLongPtrW(m_hWnd, GWL_STYLE, LONG_PTR(style & ~WS_THICKFRAME));
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_BAR_CLASSES | ICC_LISTVIEW_CLASSES};
  InitCommonControlsEx(&icc);
  statusBar_ = CreateWindowExW(0, STATUSCLASSNAMEW, nullptr, WS_CHILD, r.left + 2, r.bottom - kStatusBarHeight,
                               r.right - r.left - 4, kStatusBarHeight, m_hWnd, nullptr, nullptr, nullptr);
  SetWindowLongPtrW(m_hWnd, GWL_STYLE, LONG_PTR(style));
  ::SendMessageW(statusBar_, SB_SETMINHEIGHT, 10, 0);
  statusIcon_ = loadViewerIcon(328);
  if (hasBackgroundColor()) ::SendMessageW(statusBar_, SB_SETBKCOLOR, 0, LPARAM(getBackgroundColor()));

  // With LVS_OWNERDATA the list knows only a row count and asks OnGetDispInfo for each text and
  // icon. It is made hidden; OnSize shows it once the bar is expanded.
  list_ = CreateWindowExW(0, WC_LISTVIEWW, "Search Results",
                          WS_CHILD | WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_OWNERDATA | LVS_NOSORTHEADER, 0, 0,
                          r.right - r.left, std::max(0L, long(r.bottom - r.top - 23)), m_hWnd,
                          reinterpret_cast<HMENU>(intptr_t(kListId)), nullptr, nullptr);
  SHFILEINFOW info;
  const auto images = reinterpret_cast<HIMAGELIST>(SHGetFileInfoW("", 0, &info, sizeof info,
                                                                  SHGFI_SYSICONINDEX | SHGFI_SMALLICON));
  // The system's small icons; the items' iconIndex is an index into this list.
  if (images) ::SendMessageW(list_, LVM_SETIMAGELIST, LVSIL_SMALL, LPARAM(images));
  const int width = r.right - r.left;
  LVCOLUMNW column;
  column.mask = LVCF_TEXT | LVCF_WIDTH;
  column.cx = width / 2;
  column.pszText = const_cast<char*>("Title");
  ::SendMessageW(list_, LVM_INSERTCOLUMNW, 0, LPARAM(&column));
  column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
  column.cx = width / 3;
  column.iSubItem = 1;
  column.pszText = const_cast<char*>("Time");
  ::SendMessageW(list_, LVM_INSERTCOLUMNW, 1, LPARAM(&column));
  ::SendMessageW(list_, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT | LVS_EX_LABELTIP);
  ::SendMessageW(list_, LVM_SETBKCOLOR, 0, LPARAM(backgroundColor()));

  glance_ = new CQueryBarGlance(skin_, &activity_);
  // Deleted by hand only when it has no window: once created, the card deletes itself with its
  // window's final message. The same goes for the streams list below. Later code checks both
  // pointers for null.
  if (!glance_->create(m_hWnd)) {
    delete glance_;
    glance_ = nullptr;
  }
  Kivels::CKivelComponentSet* toolbarSkin = skin_ ? skin_->getComponentSet("toolbar") : nullptr;
  if (toolbarSkin && toolbarSkin->getComponent("toolbar.streams")) {
    streams_ = new CQueryBarStreamsList(skin_);
    if (!streams_->create(m_hWnd)) {
      delete streams_;
      streams_ = nullptr;
    }
  }

  SetWindowTextW(m_hWnd, "Brevimark Lumora");
  statusPrefix_.clear();
  return 0;
}

// Builds one of two toolbars: the skin's own buttons if it defines any for the query bar,
// otherwise the built-in three. Both leave room at the left for the query box.
void CQueryBarView::buildToolbar() {
  delete skinButtons_;
  skinButtons_ = CSkinButtons::load(skin_, "toolbar", "toolbar.view", "querybar", "querybar");
  const DWORD style = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | CCS_BOTTOM | TBSTYLE_TOOLTIPS |
                      TBSTYLE_FLAT;
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_BAR_CLASSES};
  InitCommonControlsEx(&icc);
  if (skinButtons_) {
    for (int i = 0; i < skinButtons_->getCount(); ++i) {
      CSkinButton* button = skinButtons_->getButton(i);
      // The skin names its commands in text; these three names, in any letter case, get the ids
      // that the window's command handlers answer to.
      const std::string command = button->getCommand();
      if (equalsNoCase(command, "search")) button->setCommandId(kSearch);
      if (equalsNoCase(command, "refine")) button->setCommandId(kRefine);
      if (equalsNoCase(command, "vnote")) button->setCommandId(kNote);
    }
    toolbar_ = CreateWindowExW(0, TOOLBARCLASSNAMEW, nullptr, style, 0, 0, 0, 0, m_hWnd,
                               reinterpret_cast<HMENU>(intptr_t(2)), nullptr, nullptr);
    ::SendMessageW(toolbar_, TB_SETBUTTONSIZE, 0,
                   MAKELONG(skinButtons_->getButtonWidth(), skinButtons_->getButtonHeight()));
    skinButtons_->createButtons(toolbar_, kSkinButtonsLeft);
    return;
  }
  toolbar_ = CreateWindowExW(0, TOOLBARCLASSNAMEW, nullptr, style | TBSTYLE_LIST, 0, 0, 0, 0, m_hWnd, nullptr,
                             nullptr, nullptr);
  ::SendMessageW(toolbar_, TB_BUTTONSTRUCTSIZE, 20, 0);
  // The built-in look: three 24 x 18 pictures with their texts to the right.
  toolbarImages_ = ImageList_Create(24, 18, ILC_COLOR32 | ILC_MASK, 3, 0);
  ::SendMessageW(toolbar_, TB_SETBITMAPSIZE, 0, MAKELONG(24, 18));
  ::SendMessageW(toolbar_, TB_SETBUTTONSIZE, 0, MAKELONG(24, 18));
  if (toolbarImages_) ::SendMessageW(toolbar_, TB_SETIMAGELIST, 0, LPARAM(toolbarImages_));
  // The strings are NUL-separated, and the literal's own terminator adds the second NUL that ends
  // the list. A button's iString is the index of its text here.
  static const char strings[] = "Search\0Refine\0L-Note\0";
  ::SendMessageW(toolbar_, TB_ADDSTRINGW, 0, LPARAM(strings));
  ::SendMessageW(toolbar_, TB_SETEXTENDEDSTYLE, 0, 0);
  TBBUTTON buttons[4];
  // For a separator iBitmap is a width: this empty stretch is where the query box lies.
  buttons[0].iBitmap = kToolbarGap;
  buttons[0].fsStyle = BTNS_SEP;
  const int commands[] = {kSearch, kRefine, kNote};
  for (int i = 0; i < 3; ++i) {
    buttons[i + 1].iBitmap = i;
    buttons[i + 1].idCommand = commands[i];
    buttons[i + 1].fsState = TBSTATE_ENABLED;
    buttons[i + 1].fsStyle = BTNS_AUTOSIZE;
    buttons[i + 1].iString = i;
  }
  ::SendMessageW(toolbar_, TB_ADDBUTTONSW, 4, LPARAM(buttons));
  ::SendMessageW(toolbar_, TB_AUTOSIZE, 0, 0);
}

void CQueryBarView::applySkinColors() {
  MSXML2::IXMLDOMElementPtr node = queryWindowNode(skin_);
  // Without the skin's node the query box is not even subclassed and keeps its ordinary look.
  if (!node) return;
  const std::string border = attributeText(node, "border-color");
  const std::string background = attributeText(node, "background-color");
  if (HWND box = queryBox_.m_hWnd) ::SendMessageW(queryBox_.getComboWindow(), WM_SETFONT,
                                                  WPARAM(GetStockObject(DEFAULT_GUI_FONT)), TRUE), (void)box;
  decorator_.subclass(queryBox_.m_hWnd, queryBox_.getEditWindow(), queryBox_.getComboWindow());
  RgbColor colour;
  // A missing or unreadable attribute fails to parse, so that colour is simply not set. Each
  // successful parse overwrites all three pieces, which lets one variable serve both.
  if (colour.parse(border)) decorator_.setFrameColor(colour.value());
  if (colour.parse(background)) decorator_.setColors(colour.value(), 1.0f, 0.75f);
}

LRESULT CQueryBarView::OnSize(UINT, WPARAM, LPARAM, BOOL&) {
  if (!toolbar_) return 0;
  ::SendMessageW(toolbar_, TB_AUTOSIZE, 0, 0);
  RECT bar;
  ::GetClientRect(toolbar_, &bar);
  toolbarSize_ = SIZE{bar.right - bar.left, bar.bottom - bar.top};
  if (queryBox_.m_hWnd) {
    RECT box;
    ::GetWindowRect(queryBox_.m_hWnd, &box);
    ::SetWindowPos(queryBox_.m_hWnd, nullptr, 2, toolbarSize_.cy / 2 - (box.bottom - box.top) / 2, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_SHOWWINDOW);
  }
  // Collapsed, only the toolbar is laid out. Returning here also keeps the collapsed size out of
  // expandedClientSize_.
  if (!expanded_) {
    if (glance_) ::ShowWindow(glance_->m_hWnd, SW_HIDE);
    return 0;
  }
  RECT client;
  GetClientRect(&client);
  // From the top come the list, the status bar and the toolbar. With a client height of 430 and a
  // toolbar of 30, the list is 375 high, the status bar runs from 376 to 400 and the toolbar fills
  // the rest.
  const int w = client.right - client.left, h = client.bottom - client.top, t = toolbarSize_.cy;
  if (list_) {
    ::SetWindowPos(list_, nullptr, 0, 0, w, std::max(0, h - t - 25), SWP_NOZORDER | SWP_SHOWWINDOW);
    ::SendMessageW(list_, LVM_SETCOLUMNWIDTH, 0, w / 2);
    ::SendMessageW(list_, LVM_SETCOLUMNWIDTH, 1, w / 3);
  }
  if (statusBar_) ::SetWindowPos(statusBar_, nullptr, 2, h - t - 24, w - 4, 24, SWP_NOZORDER | SWP_SHOWWINDOW);
  dockGlance();
  // Kept so that the next expansion returns to the size the user left.
  expandedClientSize_ = SIZE{w, h};
  return 0;
}

// The card's left edge is the bar's left minus the card's width: for a bar from 1000 to 1400 the
// card is 300 wide and starts at 2 * 1000 + 100 - 1400 = 700, ending at 1000.
void CQueryBarView::dockGlance() {
  if (!glance_) return;
  // As tall as the bar, 100 pixels narrower, flush against its left edge.
  const RECT r = windowRect();
  ::SetWindowPos(glance_->m_hWnd, nullptr, 2 * r.left + 100 - r.right, r.top, r.right - r.left - 100,
                 r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

LRESULT CQueryBarView::OnMove(UINT, WPARAM, LPARAM, BOOL&) {
  const RECT r = windowRect();
  if (glance_)
    ::SetWindowPos(glance_->m_hWnd, nullptr, 2 * r.left + 100 - r.right, r.top, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  // The streams list sits above the bar with a gap of 3 pixels: 200 high over a bar whose top is
  // 800, it goes to 597. Neither window changes its size here.
  if (streams_) {
    RECT list;
    ::GetWindowRect(streams_->m_hWnd, &list);
    ::SetWindowPos(streams_->m_hWnd, nullptr, r.left, r.top - (list.bottom - list.top) - 3, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  return 0;
}

LRESULT CQueryBarView::OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled) {
  // The model and its history hold pointers to this view and the query box, so they are unhooked
  // before either goes away. Clearing hookedModel_ keeps this from happening twice.
  if (hookedModel_) {
    hookedModel_->unhookAll(static_cast<CSearchEventReceiver*>(this));
    hookedModel_->unhookAll(static_cast<CSearchEventReceiver*>(&queryBox_));
    if (CSearchHistory* history = hookedModel_->getHistory()) history->unhookHistoryChangeEvent(&queryBox_);
    hookedModel_ = nullptr;
  }
  if (mediator) mediator->unhookStatusEvent(this);
  // Their windows' final messages delete them.
  if (glance_) ::DestroyWindow(glance_->m_hWnd);
  glance_ = nullptr;
  if (streams_) ::DestroyWindow(streams_->m_hWnd);
  streams_ = nullptr;
  activity_.disconnect();
  // The status bar lets go of the icon before it is destroyed.
  if (statusBar_) ::SendMessageW(statusBar_, SB_SETICON, 0, 0);
  if (statusIcon_) DestroyIcon(std::exchange(statusIcon_, nullptr));
  handled = FALSE;
  return 0;
}

// Closing only hides the bar: it slides out and the owner is told to show the launcher. The window
// is destroyed by destroyView or the destructor.
LRESULT CQueryBarView::OnClose(UINT, WPARAM, LPARAM, BOOL&) {
  if (glance_) ::SendMessageW(glance_->m_hWnd, WM_CLOSE, 0, 0);
  if (streams_) ::SendMessageW(streams_->m_hWnd, WM_CLOSE, 0, 0);
  slideOut();
  if (owner_) ::PostMessageW(owner_, WM_COMMAND, kLauncherShow, 0);
  return 0;
}

LRESULT CQueryBarView::OnGetMinMaxInfo(UINT, WPARAM, LPARAM lParam, BOOL& handled) {
  // The expanded bar can be sized freely, and before createView has measured it there is no
  // collapsed size to hold it to. Otherwise smallest and largest size are the same, which keeps
  // the collapsed bar from being resized.
  if (expanded_ || collapsedSize_.cx == 0) {
    handled = FALSE;
    return 0;
  }
  auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
  info->ptMaxSize = POINT{collapsedSize_.cx, collapsedSize_.cy};
  info->ptMinTrackSize = info->ptMaxSize;
  info->ptMaxTrackSize = info->ptMaxSize;
  return 0;
}

LRESULT CQueryBarView::OnWindowPosChanged(UINT, WPARAM, LPARAM, BOOL& handled) {
  // Catches the ways the bar can be hidden that bypass OnClose, so that the card does not stay on
  // the screen alone.
  if (glance_ && !::IsWindowVisible(m_hWnd) && ::IsWindowVisible(glance_->m_hWnd))
    ::ShowWindow(glance_->m_hWnd, SW_HIDE);
  // Default handling must still run, since it is what sends the size and move messages that OnSize
  // and OnMove depend on.
  handled = FALSE;
  return 0;
}

LRESULT CQueryBarView::OnPaint(UINT, WPARAM, LPARAM, BOOL&) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(m_hWnd, &ps);
  RECT box;
  GetClipBox(dc, &box);
  HBRUSH brush = CreateSolidBrush(backgroundColor());
  FillRect(dc, &box, brush);
  DeleteObject(brush);
  EndPaint(m_hWnd, &ps);
  return 0;
}

LRESULT CQueryBarView::OnActivate(UINT, WPARAM wParam, LPARAM lParam, BOOL&) {
  // On deactivation this is the window that takes over. It is null when that window belongs to
  // another application, which counts as not ours and closes the bar.
  const HWND gaining = reinterpret_cast<HWND>(lParam);
  // The card and the list never take the activation here (they are made
  // not to accept it); a window that does closes the bar.
  const bool ours = gaining && ((glance_ && gaining == glance_->m_hWnd) || (streams_ && gaining == streams_->m_hWnd));
  if (LOWORD(wParam) == WA_INACTIVE && !ours) {
    ::PostMessageW(m_hWnd, WM_CLOSE, 0, 0);
  } else if (queryBox_.m_hWnd) {
    ::SetFocus(queryBox_.getEditWindow());
  }
  return 0;
}

// The search is posted, so the toolbar is redrawn and this handler returns before the search
// begins. The refine button works the same way.
LRESULT CQueryBarView::OnSearchButton(WORD, WORD, HWND, BOOL&) {
  ::PostMessageW(m_hWnd, kRunSearch, 0, 0);
  ::InvalidateRect(toolbar_, nullptr, TRUE);
  ::UpdateWindow(toolbar_);
  return 0;
}

LRESULT CQueryBarView::OnRefineButton(WORD, WORD, HWND, BOOL&) {
  ::PostMessageW(m_hWnd, kRunRefine, 0, 0);
  ::InvalidateRect(toolbar_, nullptr, TRUE);
  ::UpdateWindow(toolbar_);
  return 0;
}

LRESULT CQueryBarView::OnNoteButton(WORD, WORD, HWND, BOOL&) {
  startNoteEditor();
  return 0;
}

LRESULT CQueryBarView::OnWindowShade(WORD, WORD, HWND, BOOL&) {
  toggleWindowShade();
  return 0;
}

LRESULT CQueryBarView::OnStreamsButton(WORD, WORD, HWND, BOOL&) {
  if (!streams_) return 0;
  streams_->makeTopmost(HWND_TOPMOST);
  streams_->toggle();
  return 0;
}

LRESULT CQueryBarView::OnRunSearch(UINT, WPARAM, LPARAM, BOOL&) {
  runSearch();
  return 0;
}

LRESULT CQueryBarView::OnRunRefine(UINT, WPARAM, LPARAM, BOOL&) {
  runRefine();
  return 0;
}

LRESULT CQueryBarView::OnSlideIn(UINT, WPARAM, LPARAM, BOOL&) {
  slideIn();
  return 0;
}

LRESULT CQueryBarView::OnSlideOut(UINT, WPARAM, LPARAM, BOOL&) {
  slideOut();
  return 0;
}

void CQueryBarView::slideIn() { slideWindowIn(m_hWnd); }

void CQueryBarView::slideOut() { slideWindowOut(m_hWnd); }

// Call after expanded_ has changed: the skin shows its "up" element while the bar is collapsed and
// "down" while it is expanded.
void CQueryBarView::setWindowShadeState() {
  Kivels::CKivelComponent* skin = getWindowSkin();
  if (!skin) return;
  skin->setElementVisible("windowshade-up", !expanded_);
  skin->setElementVisible("windowshade-down", expanded_);
  ::InvalidateRect(m_hWnd, nullptr, TRUE);
}

void CQueryBarView::toggleWindowShade() {
  RECT window = windowRect();
  RECT client;
  GetClientRect(&client);
  if (expanded_) {
    // expanded_ changes before the window is placed, because OnGetMinMaxInfo and OnSize read it
    // during the move: with the old value an expansion would be held to the collapsed size.
    expanded_ = false;
    ::ShowWindow(list_, SW_HIDE);
    ::ShowWindow(statusBar_, SW_HIDE);
    // Only the top edge moves, so the toolbar stays at the screen's bottom. With a client height
    // of 430 and a toolbar of 30, the top goes down by 400, and the expansion takes it back up by
    // the same amount.
    window.top += (client.bottom - client.top) - toolbarSize_.cy;
  } else {
    expanded_ = true;
    ::ShowWindow(list_, SW_SHOW);
    ::ShowWindow(statusBar_, SW_SHOW);
    window.top -= expandedClientSize_.cy - toolbarSize_.cy;
  }
  setWindowShadeState();
  place(window, SWP_SHOWWINDOW);
  if (glance_ && ::IsWindowVisible(glance_->m_hWnd)) glance_->makeTopmost(HWND_TOPMOST);
}

void CQueryBarView::runSearch() {
  CSearchModel* model = searchModel();
  if (!model) return;
  const std::string text = queryBox_.m_hWnd ? queryBox_.getQueryText() : std::string();
  // A new search uses mode 0 and drops the channel filters; runRefine uses mode 1 and leaves them
  // in place.
  model->setMode(0);
  model->clearChannelFilters();
  model->setQuery(text, true);
  model->search();
}

void CQueryBarView::runRefine() {
  CSearchModel* model = searchModel();
  if (!model) return;
  const std::string text = queryBox_.m_hWnd ? queryBox_.getQueryText() : std::string();
  model->setQuery(text, true);
  model->setMode(1);
  model->search();
}

void CQueryBarView::startNoteEditor() {
  // Any failure on the way to the program's folder is swallowed, and the button then does nothing.
  try {
    IPropertiesPtr settings;
    ComCheck(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
    BSTR folder;
    ComCheck(settings->getExecutableDirectoryPath(&folder));
    runProgram(makePath(folder, "qorScratchPad", ""), "", false);
  } catch (...) {
  }
}

std::string CQueryBarView::tooltipText(int command) {
  switch (command) {
    case kSearch:
      return "Search Lumora.";
    case kRefine:
      return "Refine current Stream.";
    case kNote:
      return "Open Lumora L-Note application.";
    default:
      return {};
  }
}

LRESULT CQueryBarView::OnToolTipText(int, LPNMHDR header, BOOL&) {
  auto* info = reinterpret_cast<NMTTDISPINFOW*>(header);
  const std::string text = tooltipText(int(header->idFrom));
  // Copied into the message's own buffer because the local string is gone before the tooltip is
  // drawn; longer text is cut to fit.
  std::snprintf(info->szText, sizeof info->szText, "%s", text.c_str());
  info->lpszText = info->szText;
  return 0;
}

void CQueryBarView::onSearch(int, int, bool, bool, CLumoraStream&) {
  // A new search makes the shown record outdated, so the card slides out. The message is sent, so
  // it has been handled before the search goes on.
  if (glance_) ::SendMessageW(glance_->m_hWnd, CQueryBarGlance::kSlideOut, 0, 0);
}

// ---------------------------------------------------------------- the result list

void CQueryBarView::runQuery(const MSXML2::IXMLDOMDocument2Ptr& request) {
  // The first results open a collapsed bar upwards. As in toggleWindowShade, the flag changes
  // before the window is placed.
  if (!expanded_ && m_hWnd) {
    expanded_ = true;
    setWindowShadeState();
    RECT window = windowRect();
    window.top -= expandedClientSize_.cy - toolbarSize_.cy;
    place(window, SWP_NOACTIVATE);
    if (glance_) glance_->makeTopmost(HWND_TOPMOST);
    ::InvalidateRect(toolbar_, nullptr, TRUE);
    ::UpdateWindow(toolbar_);
  }
  if (!query_) return;
  try {
    // The old run is stopped before its rows, items and terms are dropped. A null request ends
    // after that and leaves an empty list.
    ComCheck(query_->cancel());
    if (list_) ::SendMessageW(list_, LVM_DELETEALLITEMS, 0, 0);
    clearCache();
    hitListTerms_.clear();
    if (!request) return;
    // Only orders of version 2 supply hit terms; writePreviewRequest passes them to the preview
    // program.
    MSXML2::IXMLDOMNodeListPtr terms =
        request->selectNodes("/request/command/order[@version = '2']/hit-list/term");
    for (long i = 0; i < terms->get_length(); ++i) hitListTerms_.push_back(terms->get_item(i)->get_text());
    // The runner gets a document of its own, so what happens to the order's document later does
    // not reach it.
    MSXML2::IXMLDOMDocument2Ptr copy = MSXML2::createDOMDocument(false);
    copy->setProperty("SelectionLanguage", "XPath");
    if (copy->loadXML(request->get_xml()) != VARIANT_TRUE) return;
    ComCheck(query_->put_request(static_cast<IUnknown*>(copy.GetInterfacePtr())));
    ComCheck(query_->execute(VARIANT_TRUE));
  } catch (const _com_error&) {
  }
}

void CQueryBarView::setStatusText(const std::string& text) {
  if (statusBar_) ::SendMessageW(statusBar_, SB_SETTEXTW, 0 | SBT_NOBORDERS, LPARAM(text.c_str()));
}

void CQueryBarView::onFetchProgress(long progress, long maxProgress) {
  std::string text;
  CSearchModel* model = searchModel();
  if (model && model->isCrmEnabled() && !statusPrefix_.empty()) text = statusPrefix_ + " - ";
  // With 50 of 200 rows fetched the text is "50 documents retrieved."; at 200 of 200 it becomes
  // "200 documents found." During a contact search the contact's title comes first.
  text += std::to_string(progress) + " documents " + (progress == maxProgress ? "found." : "retrieved.");
  setStatusText(text);
  if (!list_) return;
  // The owner-data list holds no items of its own: it grows by its count.
  const long count = long(::SendMessageW(list_, LVM_GETITEMCOUNT, 0, 0));
  // Progress only ever lengthens the list; runQuery has emptied it before a new run.
  if (progress > count) ::SendMessageW(list_, LVM_SETITEMCOUNT, WPARAM(progress), 0);
}

void CQueryBarView::onQueryError(IDispatch* adoError) {
  std::string text = "An unknown error occured.";
  if (adoError) {
    std::vector<VARIANT> none;
    VARIANT number, description;
    if (SUCCEEDED(com::InvokeByName(adoError, "Number", DISPATCH_PROPERTYGET, none, &number)) &&
        SUCCEEDED(com::InvokeByName(adoError, "Description", DISPATCH_PROPERTYGET, none, &description))) {
      _variant_t n(number), d(description);
      char hex[16];
      // The narrowing to 32 bits keeps a negative number at eight digits: -2147467259 gives
      // "80004005". If either property cannot be read, the general text stays.
      std::snprintf(hex, sizeof hex, "%x", unsigned(uint32_t(long(n))));
      text = std::string("Error ") + hex + ": " + std::string(_bstr_t(d).str());
    }
  }
  setStatusText(text);
}

void CQueryBarView::onStatus(int code, std::string text, CSearchStatusInfo& status) {
  const int found = status.streamSize, returned = status.documentCount;
  switch (code) {
    case 200:
      // With 120 found and 50 returned the text is "50 documents of 120 returned."; otherwise only
      // the number found is given, as in "1 document returned."
      if (found > returned)
        setStatusText(std::to_string(returned) + " document" + (returned == 1 ? "" : "s") + " of " +
                      std::to_string(found) + " returned.");
      else
        setStatusText(std::to_string(found) + " document" + (found == 1 ? "" : "s") + " returned.");
      break;
    case 201:
      setStatusText("Busy... " + text);
      break;
    case 203:
    case 204:
      if (statusBar_) {
        CSearchModel* model = searchModel();
        const bool contact = model && model->isCrmEnabled();
        ::SendMessageW(statusBar_, SB_SETICON, 0, LPARAM(contact ? statusIcon_ : nullptr));
      }
      setStatusText(code == 203 ? "Searching..." : "Refining...");
      // A zero lParam carries no record, so there is no reference for the card to release.
      if (glance_) ::SendMessageW(glance_->m_hWnd, CQueryBarGlance::kSetRecord, 0, 0);
      break;
    case 205:
      setStatusText("ERR: " + text);
      break;
    default:
      break;
  }
}

CResultItemInfo* CQueryBarView::newItem(int row) {
  // The item's first reference belongs to the cache, which gives it back when the row is dropped.
  // Nothing is read from the runner until load is called.
  return new CResultItemInfo(new CLumoraViewDocumentADO(query_, row), true);
}

// Keeps one unbroken run of rows around those last asked for, cache_[i] being row firstRow_ + i.
// With a capacity of 100 and rows 0 to 99 cached, asking for 150 adds 100 to 150 and drops 0 to
// 50, so firstRow_ becomes 51.
void CQueryBarView::ensureCached(int row) {
  if (!query_) return;
  const int n = cacheCapacity_;
  if (!cache_.empty()) {
    const int first = firstRow_, count = int(cache_.size());
    if (row >= first && row < first + count) return;
    // For a jump this far, starting again is cheaper than filling the gap: in the same example row
    // 250 lies beyond 0 + 2 * 100 and leaves a cache of just itself.
    if (row < first - n || row > first + 2 * n) clearCache();
  }
  if (cache_.empty()) {
    cache_.push_back(newItem(row));
    firstRow_ = row;
    return;
  }
  if (row < firstRow_) {
    for (int r = firstRow_ - 1; r >= row; --r) cache_.push_front(newItem(r));
    firstRow_ = row;
  } else {
    for (int r = firstRow_ + int(cache_.size()); r <= row; ++r) cache_.push_back(newItem(r));
  }
  while (int(cache_.size()) > n) {
    // The requested row is always at one end after the filling above, so the surplus is dropped
    // from the other end.
    if (row == firstRow_) {
      cache_.back()->release();
      cache_.pop_back();
    } else {
      cache_.front()->release();
      cache_.pop_front();
      ++firstRow_;
    }
  }
}

// The pointer is borrowed from the cache, and a later request for another row may drop the item.
// Whoever keeps it longer must add a reference, as OnItemChanged does. Null when there is no
// runner.
CResultItemInfo* CQueryBarView::cachedItem(int row) {
  ensureCached(row);
  if (cache_.empty() || row < firstRow_ || row >= firstRow_ + int(cache_.size())) return nullptr;
  return cache_[size_t(row - firstRow_)];
}

// firstRow_ keeps its old value, which means nothing until ensureCached sets it again.
void CQueryBarView::clearCache() {
  for (CResultItemInfo* item : cache_) item->release();
  cache_.clear();
}

// Keeps the cache in step after a row has left the results. With rows 10 to 14 cached, removing 3
// makes them 9 to 13; removing 12 drops that item and turns 13 and 14 into 12 and 13; removing 20
// changes nothing.
void CQueryBarView::removeCachedRow(int row) {
  if (cache_.empty()) return;
  const int first = firstRow_, count = int(cache_.size());
  if (row < first) {
    --firstRow_;
  } else if (row < first + count) {
    cache_[size_t(row - first)]->release();
    cache_.erase(cache_.begin() + (row - first));
  } else {
    return;
  }
  // The items that moved up address their new rows.
  for (size_t i = 0; i < cache_.size(); ++i)
    if (auto* document = dynamic_cast<CLumoraViewDocumentADO*>(cache_[i]->document))
      document->setRow(firstRow_ + long(i));
}

LRESULT CQueryBarView::OnGetDispInfo(int, LPNMHDR header, BOOL&) {
  auto* info = reinterpret_cast<NMLVDISPINFOW*>(header);
  CResultItemInfo* item = cachedItem(info->item.iItem);
  if (!item) return 0;
  // The columns are read here, when a row is first drawn, and not when the cache makes the item.
  item->load();
  if (info->item.iSubItem == 0) {
    if (info->item.mask & LVIF_INDENT) info->item.iIndent = 0;
    if (info->item.mask & LVIF_IMAGE) info->item.iImage = item->iconIndex;
    if (info->item.mask & LVIF_TEXT) {
      // Line breaks and tabs in a title become spaces in the item itself, so that the title fits
      // one row.
      for (char& c : item->title)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
      // The list gets a pointer into the cached item, not a copy, so the text must not change or
      // go until the list has used it.
      info->item.pszText = const_cast<char*>(item->title.c_str());
    }
  } else if (info->item.iSubItem == 1 && (info->item.mask & LVIF_TEXT)) {
    info->item.pszText = const_cast<char*>(item->dateText.c_str());
  }
  return 0;
}

LRESULT CQueryBarView::OnItemChanged(int, LPNMHDR header, BOOL&) {
  auto* change = reinterpret_cast<NMLISTVIEW*>(header);
  // Every change, whatever changed: the card shows the last notified row
  // and releases the reference it is handed.
  CResultItemInfo* item = change->iItem >= 0 ? cachedItem(change->iItem) : nullptr;
  // This reference is for the card: the cache may drop the item before the posted message arrives.
  // If there is no card, or the message cannot be queued, it is given back below.
  if (item) item->addRef();
  if (!glance_ || !::PostMessageW(glance_->m_hWnd, CQueryBarGlance::kSetRecord, 0, LPARAM(item))) {
    if (item) item->release();
  }
  return 0;
}

LRESULT CQueryBarView::OnDblClk(int, LPNMHDR header, BOOL&) {
  auto* activate = reinterpret_cast<NMITEMACTIVATE*>(header);
  // A double click beside the rows has no item to open.
  if (activate->iItem == -1) return 0;
  if (CResultItemInfo* item = cachedItem(activate->iItem))
    if (item->document) item->document->shellOpen();
  return 0;
}
