/*
 * Runs the viewer's main frame window and exposes it as a reference-counted COM object.
 * FinalConstruct reads the saved placement and creates the window; OnCreate then builds the
 * models, bars and panes and posts the start-up message, whose handler loads the view's frameset
 * and runs a first search or stream. Searches that arrive before that point wait in pendingSearch_
 * until startupDone_ is set. The object and its window can end in either order: userControl_ and
 * startupHold_ record references the object holds on itself, and releasing_ marks an end that
 * starts from the object. OnDestroy writes the placement back for the next start.
 */
#include "viewer/shell/program/application.h"
#include "viewer/shell/keywords.h"

#include "broker/qorlumora.h"
#include "platform/com/module.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/dialog.h"
#include "platform/ui/menu.h"
#include "platform/ui/superclass.h"
#include "platform/win/kernel.h"
#include "platform/win/msgloop.h"
#include "platform/win/folders.h"
#include "platform/win/window.h"
#include "runtime/aboutpage.h"
#include "runtime/files.h"
#include "runtime/logger.h"
#include "settings/qorproperties.h"
#include "tools/qortools.h"
#include "viewer/panes/panebase.h"
#include "viewer/panes/viewchannel.h"
#include "viewer/panes/viewclientwindow.h"
#include "viewer/search/lumorastream.h"
#include "viewer/search/searchhistory.h"
#include "viewer/search/searchmodel.h"
#include "viewer/search/streammediator.h"
#include "viewer/search/substreamsmodel.h"
#include "viewer/shell/program/exemodule.h"
#include "viewer/shell/program/statusbar.h"
#include "viewer/shell/program/warningdialogs.h"
#include "viewer/view/lumoraview.h"

#include <algorithm>
#include <filesystem>
#include <utility>

namespace {

CSimpleLogger& vueLog() {
  static CSimpleLogger log("VUE", true, true);
  return log;
}

constexpr char kTrayWindow[] = "Lumora TrayUI";
constexpr int kQueryBoxWidth = 220;
constexpr int kFindBandWidth = 424;

// Callers get a new settings object on each call and must be ready for _com_error, since ComCheck
// throws when it cannot be created.
IqorPropertiesPtr userSettings() {
  IqorPropertiesPtr settings;
  ComCheck(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
  return settings;
}

std::string settingText(IqorProperties* settings, const char* xpath, const char* fallback) {
  VARIANT value;
  ComCheck(settings->getXPath(xpath, _variant_t(fallback), &value));
  _variant_t held(value);
  // Text comes back as it is; a value of another type is converted first, so a number 780 reads as
  // "780".
  if (held.vt == VT_BSTR) return held.bstrVal;
  held.ChangeType(VT_BSTR);
  return held.bstrVal;
}

short settingShort(IqorProperties* settings, const char* xpath, const char* fallback) {
  try {
    return short(std::stoi(settingText(settings, xpath, fallback)));
  } catch (const std::exception&) {
    // Text that does not start with a number, or is out of int range, makes stoi throw, and the
    // fallback is parsed instead. The fallback must therefore be numeric itself.
    return short(std::stoi(fallback));
  }
}

void tellTray(UINT message) {
  // The tray is found by its window title; when it is not running nothing happens. The message is
  // posted, so the viewer does not wait for the tray to handle it.
  if (HWND tray = FindWindowW(nullptr, kTrayWindow)) PostMessageW(tray, message, 0, 0);
}

// Menu 128: the File menu (shown as the view's context menu), then the
// frame's other menus.
HMENU buildMenu() {
  // A popup appended with MF_POPUP belongs to its parent and is destroyed with it, so the returned
  // handle is the one to keep. The command numbers must agree with the accelerator table: 276, 277
  // and 301 appear in both.
  HMENU menu = CreateMenu();
  HMENU file = CreatePopupMenu();
  AppendMenuW(file, MF_STRING, CApplication::kAppExit, "E&xit");
  AppendMenuW(menu, MF_POPUP, UINT_PTR(file), "&File");
  HMENU streams = CreatePopupMenu();
  AppendMenuW(streams, MF_STRING, 276, "&Open");
  AppendMenuW(streams, MF_STRING, 277, "&Save");
  AppendMenuW(streams, MF_STRING, 279, "&Manage");
  AppendMenuW(streams, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(streams, MF_STRING | MF_CHECKED, 336, "Show Toolbar");
  AppendMenuW(menu, MF_POPUP, UINT_PTR(streams), "&Streams");
  HMENU tools = CreatePopupMenu();
  AppendMenuW(tools, MF_STRING, 32772, "New &L-Note");
  AppendMenuW(tools, MF_STRING, 232, "Stream &Wizard...");
  AppendMenuW(tools, MF_STRING, 341, "A&rchive Applet");
  AppendMenuW(tools, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(tools, MF_STRING, 228, "&Settings...");
  AppendMenuW(tools, MF_STRING, 252, "&Activity Console...");
  AppendMenuW(tools, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(tools, MF_STRING, 275, "Clear Search &History");
  AppendMenuW(menu, MF_POPUP, UINT_PTR(tools), "&Tools");
  HMENU help = CreatePopupMenu();
  AppendMenuW(help, MF_STRING, 301, "&Help\tF1");
  AppendMenuW(help, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(help, MF_STRING, 281, "&Online Support");
  AppendMenuW(help, MF_STRING, 282, "&Lumora Community");
  AppendMenuW(help, MF_STRING, CApplication::kAbout, "&About Brevimark Lumora...");
  AppendMenuW(menu, MF_POPUP, UINT_PTR(help), "&Help");
  return menu;
}

// The frame's string table: a command's prompt and, after "\n", its tip.
const char* frameString(UINT id) {
  switch (id) {
    case CApplication::kAppExit:
      return "Quit the application; prompts to save documents\nExit";
    case 59392:
      return "Show or hide the toolbar";
    case 59393:
      return "Show or hide the status bar";
    default:
      return nullptr;
  }
}

// What the status bar shows while the command is highlighted in a menu:
// its string-table text up to the first line break, at most 255
// characters; empty when the table has none.
std::string menuPrompt(UINT command) {
  const char* entry = frameString(command);
  if (!entry) return {};
  const std::string text(entry);
  // Without a line break find gives npos, so the minimum is 255 and substr stops at the end of
  // shorter text. The entry for kAppExit yields "Quit the application; prompts to save documents",
  // without the tip "Exit".
  return text.substr(0, std::min<size_t>(text.find('\n'), 255));
}

// Accelerator table 128.
HACCEL buildAccelerators() {
  // The numbers repeat the menu's commands, so a shortcut and its menu entry arrive as the same
  // WM_COMMAND. Alt+D has no menu entry and moves the focus to the query box.
  const ACCEL entries[] = {{FVIRTKEY, VK_F1, 301},
                           {FVIRTKEY | FCONTROL, 'O', 276},
                           {FVIRTKEY | FCONTROL, 'S', 277},
                           {FVIRTKEY | FALT, 'D', CApplication::kFocusQueryBox}};
  return CreateAcceleratorTableW(entries, int(std::size(entries)));
}

// The saved stream a command line names: the first word after the
// program that is an existing file ending in ".qzs" in any case.
std::string streamFileOnCommandLine(const std::vector<std::string>& words) {
  // Word 0 is the program itself. With the words "viewer", "notes.txt", "News.QZS" the second is
  // passed over for its extension and the third is returned if it exists. The error_code form
  // keeps an unreadable path from throwing; it counts as no match.
  for (size_t i = 1; i < words.size(); ++i) {
    std::error_code ec;
    const std::filesystem::path p(words[i]);
    if (toLower(p.extension().string()) == ".qzs" && std::filesystem::is_regular_file(p, ec)) return words[i];
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- command bar
bool CQORCommandBarCtrl::OnOpeningMenu(int index, POINT at) {
  // Index 0 is the File menu, which is replaced by the view's context menu with an Exit entry
  // added at its end. The other menus answer false here.
  if (index != 0 || !frame_) return false;
  auto* menu = reinterpret_cast<IContextMenuHelper*>(::SendMessageW(frame_, CApplication::kGetContextMenu, 0, 0));
  if (!menu) return false;
  // The false argument makes the smart pointer take over the reference that came with the message
  // result, without adding one. It is dropped on every return, unless Detach hands it to the
  // posted message.
  IContextMenuHelperPtr helper(menu, false);
  try {
    ComCheck(helper->put_hwndOwner(int64_t(intptr_t(m_hWnd))));
    int64_t handle = 0;
    ComCheck(helper->get_hMenu(&handle));
    HMENU popup = reinterpret_cast<HMENU>(intptr_t(handle));
    AppendMenuW(popup, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(popup, MF_STRING, CApplication::kAppExit, "E&xit");
    IUnknown* chosen = nullptr;
    ComCheck(helper->show(_variant_t(long(at.x)), _variant_t(long(at.y)), &chosen));
    // The user closed the menu without a choice, so there is no command to pass on.
    if (!chosen) return true;
    MSXML2::IXMLDOMElement* element = nullptr;
    chosen->QueryInterface(MSXML2::IID_IXMLDOMElement, reinterpret_cast<void**>(&element));
    const _variant_t id = element ? element->getAttribute("id") : _variant_t();
    if (element) element->Release();
    // Exit was added by the frame and is not a command of the view, so it goes to the frame as an
    // ordinary WM_COMMAND. Other choices are posted, so they run after this menu handling has
    // unwound.
    if (id.vt == VT_BSTR && std::string(id.bstrVal) == std::to_string(CApplication::kAppExit)) {
      chosen->Release();
      ::SendMessageW(frame_, WM_COMMAND, CApplication::kAppExit, 0);
      return true;
    }
    // The frame takes over one reference on each.
    ::PostMessageW(frame_, CApplication::kDoContextCommand, WPARAM(helper.Detach()), LPARAM(chosen));
  } catch (const _com_error&) {
  }
  return true;
}

// ---------------------------------------------------------------- object
CApplication::CApplication()
    : Kivels::CKivelWindow<CApplication>("viewer", "viewer", _Module.skin()) {
  // A manual-reset event, initially unsignalled: it stays set once the page has loaded, however
  // often it is tested, until loadFramesetAndWait resets it.
  documentComplete_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

CApplication::~CApplication() {
  if (documentComplete_) CloseHandle(documentComplete_);
  if (accelerators_) DestroyAcceleratorTable(accelerators_);
}

CApplication::Placement CApplication::readPlacement() {
  Placement p;
  IqorPropertiesPtr settings = userSettings();
  int top = settingShort(settings, "/*/view/@top", "0");
  int left = settingShort(settings, "/*/view/@left", "0");
  int right = settingShort(settings, "/*/view/@right", "780");
  int bottom = settingShort(settings, "/*/view/@bottom", "580");
  // A negative edge is replaced by its own value, independent of the other edges: left -50 with
  // right 700 gives 0 to 700.
  if (top < 0) top = 0;
  if (left < 0) left = 0;
  if (right < 0) right = 500;
  if (bottom < 0) bottom = 400;
  p.rect = RECT{left, top, right, bottom};
  p.maximized = settingText(settings, "/*/view/@maximized", "false") == "true";
  p.minimized = settingText(settings, "/*/view/@minimized", "false") == "true";
  p.center = settingText(settings, "/*/view/@center", "false") == "true";
  p.showStreamsToolbar = settingText(settings, "/*/view/@show-streams-toolbar", "true") == "true";
  if (p.center) {
    // Centring keeps the size and replaces the position. The default 780 by 580 on a 1920 by 1080
    // screen gives left 960 - 390 = 570 and top 540 - 290 = 250, hence right 1350 and bottom 830.
    const int w = p.rect.right - p.rect.left, h = p.rect.bottom - p.rect.top;
    p.rect.left = GetSystemMetrics(SM_CXSCREEN) / 2 - w / 2;
    p.rect.top = GetSystemMetrics(SM_CYSCREEN) / 2 - h / 2;
    p.rect.right = p.rect.left + w;
    p.rect.bottom = p.rect.top + h;
  }
  return p;
}

// If the settings cannot be read, the default Placement is used and the viewer still starts. The
// menu must exist before Create, because OnCreate attaches it to the command bar while Create is
// still running.
HRESULT CApplication::FinalConstruct() {
  Placement p;
  try {
    p = readPlacement();
  } catch (const _com_error&) {
  }
  showStreamsToolbar_ = p.showStreamsToolbar;
  DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN | WS_CLIPSIBLINGS;
  if (p.maximized)
    style |= WS_MAXIMIZE;
  else if (p.minimized)
    style |= WS_MINIMIZE;
  const DWORD exStyle = _Module.skinLoaded ? WS_EX_APPWINDOW | WS_EX_WINDOWEDGE : 0;
  menu_ = buildMenu();
  // A frame that starts maximised or minimised is skipped by rememberNormalRect, so its restored
  // rectangle has to be set here for OnDestroy to have something to save.
  normalRect_ = p.rect;
  // The target list lives just for the call. With no targets in the document showDialog returns 0
  // and no dialog appears.
  keywordsDialog = [](HWND, MSXML2::IXMLDOMNodePtr targets) {
    CKeywordTargets keywords;
    keywords.load(targets);
    keywords.showDialog();
  };
  if (Create(nullptr, p.rect, "qorView", style, exStyle)) {
    _Module.mainWindow = m_hWnd;
    // The tray program tells every viewer that catalogs or documents
    // changed; the uninstall and other programs close it.
    AcceptFromOtherPrograms(m_hWnd, {kCatalogsChanged, kRefresh, WM_CLOSE});
  }
  tellTray(kTrayViewerOpened);
  return S_OK;
}

void CApplication::FinalRelease() {
  // The object is going: its window's end must not take and drop a
  // reference again, nor end the loop with the frame's code (the module
  // ends it as its last object goes).
  releasing_ = true;
  // The window goes before terminate, because OnDestroy still needs the view and the models.
  // OnFinalMessage sees releasing_ and leaves the reference count alone.
  if (m_hWnd && IsWindow()) DestroyWindow();
  terminate();
  tellTray(kTrayViewerClosed);
}

void CApplication::setUserControl(bool hold) {
  // A repeated call with the same value does nothing, so the visible window accounts for at most
  // one reference. The flag changes before Release, since that call may delete the object and no
  // member may be touched after it.
  if (hold == userControl_) return;
  userControl_ = hold;
  if (hold)
    static_cast<IApplication*>(this)->AddRef();
  else
    static_cast<IApplication*>(this)->Release();
}

void CApplication::OnFinalMessage(HWND) {
  if (releasing_) return;
  // Reached when the window ends first, for instance when the user closes it. The temporary
  // reference keeps the object alive while CoDisconnectObject cuts off outside clients and the
  // self-held references are dropped; the last Release may delete the object, so nothing may
  // follow it.
  IApplication* self = this;
  self->AddRef();
  CoDisconnectObject(self, 0);
  setUserControl(false);
  // The start-up's hold, kept while its wait was on the stack.
  if (std::exchange(startupHold_, false)) self->Release();
  self->Release();
}

HRESULT CApplication::get_visible(VARIANT_BOOL* visible) {
  if (!visible) return E_POINTER;
  *visible = m_hWnd && IsWindowVisible() ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CApplication::put_visible(VARIANT_BOOL visible) {
  const bool show = visible != 0;
  // Without a change of visibility nothing is done. Otherwise showing the window makes the object
  // hold itself, so it outlives its clients while the user sees it, and hiding gives that
  // reference back.
  if (!m_hWnd || show == bool(IsWindowVisible())) return S_OK;
  ShowWindow(show ? SW_SHOW : SW_HIDE);
  setUserControl(show);
  return S_OK;
}

HRESULT CApplication::quit() {
  // Posted rather than sent, so the caller's quit returns before the window starts to close.
  if (m_hWnd) PostMessage(WM_CLOSE);
  return S_OK;
}

HRESULT CApplication::search(VARIANT query) {
  try {
    _variant_t text(query);
    text.ChangeType(VT_BSTR);
    if (!searchModel) return S_OK;
    // The query is stored even when the search has to wait. Two calls before the start-up is done
    // leave the later query in the model, and OnStartupActions runs one search for it.
    searchModel->setQuery(text.bstrVal, true);
    searchModel->setMode(0);
    // Before the frameset is loaded the view cannot take a search: it runs
    // once it is, in place of the start-up's stream.
    if (!startupDone_) {
      pendingSearch_ = true;
      return S_OK;
    }
    searchModel->search();
    return S_OK;
  } catch (const _com_error&) {
    // An object that cannot be turned into text is accepted without a search; other values that
    // fail are reported as an invalid argument.
    if ((query.vt == VT_DISPATCH || query.vt == VT_UNKNOWN) && query.punkVal) return S_OK;
    return E_INVALIDARG;
  }
}

BOOL CApplication::PreTranslateMessage(MSG* msg) {
  // The bounds are WM_KEYFIRST and WM_KEYLAST, so mouse, paint and other messages skip the
  // accelerator lookup. TRUE means the key became a command and must not be dispatched again.
  if (msg->message < 0x0100 || msg->message > 0x0109 || !accelerators_ || !m_hWnd) return FALSE;
  return TranslateAcceleratorW(m_hWnd, accelerators_, msg) ? TRUE : FALSE;
}

// The update-UI map's entries that changed since the last idle time reach
// the frame's toolbars that carry their command; nothing is forced, so a
// toolbar's own later change of a button stands until the entry changes.
// The menu's entries follow the map always: nothing else changes them, and
// a popup is built from the menu's data each time it opens.
BOOL CApplication::OnIdle() {
  if (saveStateChanged_ && streamsToolbar_.m_hWnd) {
    // The button's real state is asked first: when onSearch has already enabled it, both sides
    // agree and no message is sent.
    const bool shown = streamsToolbar_.SendMessage(TB_ISBUTTONENABLED, CStreamsToolBar::kSave) != 0;
    if (shown != saveEnabled_)
      streamsToolbar_.SendMessage(TB_ENABLEBUTTON, CStreamsToolBar::kSave, MAKELPARAM(saveEnabled_, 0));
  }
  saveStateChanged_ = false;
  if (menu_) EnableMenuItem(menu_, CStreamsToolBar::kSave, MF_BYCOMMAND | (saveEnabled_ ? MF_ENABLED : MF_GRAYED));
  return FALSE;
}

// ---------------------------------------------------------------- model
void CApplication::initialize() {
  const bool skinned = getWindowSkin() != nullptr && hasBackgroundColor();
  // The status bar and channel bar objects are made before the base initialisation, as hookEvents
  // passes statusBar_ to the mediator. Their windows come later in OnCreate. The lambda set at the
  // end holds this object's address, so terminate must clear it.
  client_ = skinned ? new CViewClientWindow(getBackgroundColor()) : new CViewClientWindow;
  statusBar_ = skinned ? new CStatusBar(getBackgroundColor()) : new CStatusBar;
  channelBar_ = new CViewChannel(_Module.skin());
  setResultViewSkin(_Module.skin());
  CApplicationModel::initialize();
  setPanesSearchModelSource([this] { return searchModel; });
}

void CApplication::hookEvents() {
  // The base hooks first, then the frame's own controls join. Each hook added here needs its
  // counterpart in unhookEvents, since the models keep the receivers' addresses.
  CApplicationModel::hookEvents();
  mediator->hookStatusEvent(statusBar_, &CMediatorEventReceiver::onStatus);
  history->hookHistoryChangeEvent(&queryBox_, &CSearchHistoryEventReceiver::onHistoryChange);
  static_cast<CSearchEventReceiver&>(queryBox_).hookEvent(*searchModel);
}

void CApplication::unhookEvents() {
  // Any model may be missing when the start-up did not get far, hence the tests. The frame's
  // receivers leave while the base still has its models; the base unhooks last.
  if (history) history->unhookHistoryChangeEvent(&queryBox_);
  if (searchModel) searchModel->unhookAll(&queryBox_);
  if (mediator) mediator->unhookStatusEvent(statusBar_);
  if (substreams) substreams->unhookAll(static_cast<CSubstreamsEventReceiver*>(&streamsToolbar_));
  CApplicationModel::unhookEvents();
}

void CApplication::terminate() {
  // The flag makes a second call harmless. unhookEvents passes statusBar_, so the member is
  // cleared and the bar deleted after the base has shut down, not before.
  if (terminated_) return;
  terminated_ = true;
  // The bar's window went with the frame's; its handler goes by address.
  CStatusBar* bar = statusBar_;
  setPanesSearchModelSource({});
  CApplicationModel::terminate();
  statusBar_ = nullptr;
  delete bar;
}

void CApplication::onSearch(int, int, bool docFilterOn, bool, CLumoraStream&) {
  // A search is something to save.
  if (streamsToolbar_.m_hWnd)
    streamsToolbar_.SendMessage(TB_SETSTATE, CStreamsToolBar::kSave, MAKELONG(TBSTATE_ENABLED, 0));
  // The toolbar button was set directly above; this flag makes OnIdle check it again. The menu
  // entry follows saveEnabled_ at the next idle time.
  if (!saveEnabled_) saveStateChanged_ = true;
  saveEnabled_ = true;
  // The filter buttons say which filters the search ran with.
  const bool dateFilterOn = searchModel && searchModel->isDateFilterEnabled();
  setFilterButton(&filterToolbar_, CDocumentFiltersWindow::kButton, docFilterOn);
  setFilterButton(&filterToolbar_, CDateFilterWindow::kButton, dateFilterOn);
  // Sent, not posted: the warning has been dealt with before the focus moves to the results.
  if (docFilterOn || dateFilterOn) SendMessage(kDocFilterWarning);
  if (view && view->getViewWindow()) ::SetFocus(view->getViewWindow());
}

void CApplication::onQueryEval(int code, std::string) {
  // Code 1 means that no catalog is selected; every other code is reported as an invalid query.
  // The message box is modal, so the catalogs channel opens after the user has dismissed it, and
  // channelBar_ is tested after the box because it may be gone by then.
  if (code == 1)
    MessageBoxW(m_hWnd,
                "At least one catalog must be selected!.\nPlease refer to the Online Help 'Channel bar' section "
                "for tips on how to select Catalogs.",
                "", MB_OK | MB_ICONWARNING);
  if (code == 1 && channelBar_) channelBar_->showChannel("catalogs");
  if (code != 1)
    MessageBoxW(m_hWnd,
                "The query you entered is not valid.\nPlease refer to the Online Help 'Searching' section for "
                "tips on how to query.",
                "", MB_OK | MB_ICONWARNING);
}

void CApplication::onQueryChanged(std::string query) { queryBox_.setQueryText(query); }

void CApplication::onStatus(int, std::string, CSearchStatusInfo&) {}

// ---------------------------------------------------------------- window
LRESULT CApplication::OnCreate(UINT, WPARAM, LPARAM, BOOL& handled) {
  // The models and bar objects must exist first: the rest of this handler dereferences statusBar_,
  // client_ and channelBar_ and hands searchModel to the controls.
  initialize();
  accelerators_ = buildAccelerators();

  commandBar_.setFrame(m_hWnd);
  commandBar_.Create(m_hWnd, RECT{}, nullptr, ATL_SIMPLE_CMDBAR_PANE_STYLE);
  commandBar_.AttachMenu(menu_);

  // The status bar is created while the frame lacks its sizing border. The style is put back at
  // once, since the user must still be able to resize the frame.
  ModifyStyle(WS_THICKFRAME, 0);
  statusBar_->create(m_hWnd);
  ModifyStyle(0, WS_THICKFRAME);

  rebar_ = CreateSimpleReBarCtrl(m_hWnd,
                                 WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS | WS_BORDER |
                                     RBS_DBLCLKTOGGLE | RBS_AUTOSIZE | RBS_REGISTERDROP | RBS_BANDBORDERS |
                                     RBS_VARHEIGHT | RBS_TOOLTIPS | CCS_NODIVIDER | CCS_TOP);
  if (rebar_ && hasBackgroundColor()) ::SendMessageW(rebar_, RB_SETBKCOLOR, 0, LPARAM(getBackgroundColor()));
  if (rebar_) {
    AddSimpleReBarBandCtrl(rebar_, commandBar_.m_hWnd, ATL_IDW_BAND_FIRST);
    if (HWND box = queryBox_.create(m_hWnd, kQueryBoxWidth, _Module.GetMessageLoop()))
      AddSimpleReBarBandCtrl(rebar_, box, ATL_IDW_BAND_FIRST + 1, "Find", TRUE, kFindBandWidth);
    createToolbarBands();
  }

  if (CMessageLoop* loop = _Module.GetMessageLoop()) {
    // The loop keeps the address of this object for both roles; OnDestroy has to remove them
    // before the object can go.
    loop->AddMessageFilter(this);
    loop->AddIdleHandler(this);
  }

  vueLog().write("CApplication:: OnCreate: begin Channelbar creation.\n");
  // Once added as a pane, the channel bar goes with the client window. If either window cannot be
  // created the bar is deleted here, and the exchange leaves a null pointer that the later tests
  // for channelBar_ rely on.
  if (client_->create(m_hWnd)) {
    if (channelBar_->create(client_->m_hWnd))
      client_->addPane(channelBar_);
    else
      delete std::exchange(channelBar_, nullptr);
    if (view) client_->setViewWindow(view->createView(client_->m_hWnd));
  } else {
    delete std::exchange(channelBar_, nullptr);
  }
  vueLog().write("CApplication:: OnCreate: end Channelbar creation.\n");
  queryBox_.setModel(searchModel);
  docFilters_.setModel(searchModel);
  docFilters_.setToolbar(&filterToolbar_);
  docFilters_.create(m_hWnd);
  dateFilters_.setModel(searchModel);
  dateFilters_.setToolbar(&filterToolbar_);
  dateFilters_.create(m_hWnd);
  if (view) {
    const std::string title = view->getTitle();
    if (!title.empty()) SetWindowText(title.c_str());
  }
  updateLayout();
  // Posted so that the start-up work, which may pump messages for a long time, begins after window
  // creation has finished.
  PostMessage(kStartupActions);
  // Unhandled on purpose, so the message goes on to further processing.
  handled = FALSE;
  return 0;
}

void CApplication::updateLayout() {
  RECT r;
  GetClientRect(&r);
  // Only the heights of the bars matter, so their screen coordinates can be used directly. With a
  // client area of 800 by 600, a rebar 60 high and a status bar 20 high, the client window gets
  // top 60 and height 580 - 60 = 520. Each bar first receives WM_SIZE so that it takes its new
  // size before it is measured.
  if (rebar_) {
    ::SendMessageW(rebar_, WM_SIZE, 0, 0);
    RECT bar;
    ::GetWindowRect(rebar_, &bar);
    r.top += bar.bottom - bar.top;
  }
  if (statusBar_ && statusBar_->m_hWnd) {
    statusBar_->SendMessage(WM_SIZE, 0, 0);
    RECT bar;
    statusBar_->GetWindowRect(&bar);
    r.bottom -= bar.bottom - bar.top;
  }
  if (client_ && client_->m_hWnd)
    client_->SetWindowPos(nullptr, r.left, r.top, r.right - r.left, std::max<LONG>(0, r.bottom - r.top),
                          SWP_NOZORDER | SWP_NOACTIVATE);
}

// The layer keeps no restored rectangle of a maximised window, so the
// frame keeps the last one it had itself.
void CApplication::rememberNormalRect() {
  if (m_hWnd && !IsZoomed() && !IsIconic()) GetWindowRect(&normalRect_);
}

LRESULT CApplication::OnMove(UINT, WPARAM, LPARAM, BOOL& handled) {
  rememberNormalRect();
  // The visual view draws through a window of its own that hears nothing
  // of its frame's moves.
  if (view && view->isXView()) {
    if (HWND viewWindow = view->getViewWindow(); viewWindow && ::IsWindow(viewWindow)) {
      ::SendMessageW(viewWindow, WM_MOVE, 0, 0);
      ::InvalidateRect(viewWindow, nullptr, FALSE);
    }
  }
  handled = FALSE;
  return 0;
}

LRESULT CApplication::OnSize(UINT, WPARAM wParam, LPARAM, BOOL& handled) {
  rememberNormalRect();
  // A minimised frame has no useful client area, so the layout stays as it was until the frame is
  // restored.
  if (wParam != SIZE_MINIMIZED) updateLayout();
  handled = FALSE;
  return 0;
}

LRESULT CApplication::OnClose(UINT, WPARAM, LPARAM, BOOL& handled) {
  // Left unhandled, the close goes on to the default handling, which destroys the window and so
  // leads to OnDestroy.
  handled = FALSE;
  return 0;
}

LRESULT CApplication::OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled) {
  const bool maximized = IsZoomed(), minimized = IsIconic();
  // While the frame is maximised or minimised this changes nothing, and the rectangle from before
  // is what gets saved.
  rememberNormalRect();
  try {
    IqorPropertiesPtr settings = userSettings();
    const RECT& r = normalRect_;
    // The saved position is now an explicit one; with center left at "true" readPlacement would
    // move the window to the middle at the next start.
    ComCheck(settings->setXPath("/*/view/@center", _variant_t("false")));
    ComCheck(settings->setXPath("/*/view/@maximized", _variant_t(maximized ? "true" : "false")));
    ComCheck(settings->setXPath("/*/view/@minimized", _variant_t(minimized ? "true" : "false")));
    ComCheck(settings->setXPath("/*/view/@top", _variant_t(short(r.top))));
    ComCheck(settings->setXPath("/*/view/@left", _variant_t(short(r.left))));
    ComCheck(settings->setXPath("/*/view/@right", _variant_t(short(r.right))));
    ComCheck(settings->setXPath("/*/view/@bottom", _variant_t(short(r.bottom))));
    ComCheck(settings->setXPath("/*/view/@show-streams-toolbar",
                                _variant_t(showStreamsToolbar_ ? "true" : "false")));
  } catch (const _com_error&) {
  }
  if (CMessageLoop* loop = _Module.GetMessageLoop()) {
    loop->RemoveMessageFilter(this);
    loop->RemoveIdleHandler(this);
  }
  // The parent hears WM_DESTROY before its children are destroyed, so the view can still close
  // down in an intact window.
  if (view) view->destroyView();
  // The bar goes with the client window.
  channelBar_ = nullptr;
  if (_Module.mainWindow == m_hWnd) _Module.mainWindow = nullptr;
  // A top-level frame ends the loop as it goes.
  if (!releasing_) PostQuitMessage(1);
  handled = FALSE;
  return 0;
}

LRESULT CApplication::OnActivate(UINT, WPARAM wParam, LPARAM, BOOL&) {
  // On activation the user can type a query at once. On deactivation the view is told through
  // WM_ACTIVATEAPP with 0.
  if (LOWORD(wParam) != WA_INACTIVE) {
    if (queryBox_.m_hWnd) ::SetFocus(queryBox_.getEditWindow());
  } else if (view && view->getViewWindow()) {
    ::SendMessageW(view->getViewWindow(), WM_ACTIVATEAPP, 0, 0);
  }
  return 0;
}

LRESULT CApplication::OnRefresh(UINT, WPARAM, LPARAM, BOOL&) {
  if (searchModel) searchModel->refresh();
  return 0;
}

LRESULT CApplication::OnCatalogsChanged(UINT, WPARAM, LPARAM, BOOL&) {
  if (searchModel) searchModel->reloadCatalogs();
  if (channelBar_) channelBar_->refreshAvailableSources();
  return 0;
}

bool CApplication::dropDownFilterPane(HWND toolbar, int command) {
  if (command != CDocumentFiltersWindow::kButton && command != CDateFilterWindow::kButton) return false;
  // The filter windows and onSearch reach the buttons through filterToolbar_, so it must point at
  // the toolbar that was clicked before a pane drops down. The pane's title is the current query
  // text.
  filterToolbar_.m_hWnd = toolbar;
  if (command == CDocumentFiltersWindow::kButton) {
    docFilters_.setTitle(queryBox_.getQueryText());
    docFilters_.dropDownBelow(toolbar, command);
  } else {
    dateFilters_.setTitle(queryBox_.getQueryText());
    dateFilters_.dropDownBelow(toolbar, command);
  }
  return true;
}

void CApplication::DocumentCompleteSink::DocumentComplete(const std::string&) { SetEvent(event_); }

// A failed load ends the wait too: the start-up never waits for ever.
void CApplication::DocumentCompleteSink::NavigateError(const std::string&, long) { SetEvent(event_); }

bool CApplication::loadFramesetAndWait() {
  html::WebBrowser* browser = view->getWebBrowser();
  // The sink lives on this stack frame, so the browser must be told to forget it before the
  // function returns. It just sets the event, which the loop below tests.
  DocumentCompleteSink sink(documentComplete_);
  browser->Advise(&sink);
  browser->Navigate(view->loadFrameset());
  bool complete = false;
  for (;;) {
    if (WaitForSingleObject(documentComplete_, 0) == WAIT_OBJECT_0) {
      complete = true;
      break;
    }
    MSG msg;
    bool quit = false;
    // The queue is emptied on each round, because the wait below does not wake for messages that
    // were already in the queue when an earlier call looked at it.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // The quit message was taken out of the queue here; it is posted again so that the
        // application's own loop sees it and ends.
        PostQuitMessage(int(msg.wParam));
        quit = true;
        break;
      }
      DispatchMessageW(&msg);
    }
    if (quit || !IsWindow()) break;
    MsgWaitForMultipleObjects(1, &documentComplete_, FALSE, INFINITE, QS_ALLINPUT);
  }
  browser->Advise(nullptr);
  ResetEvent(documentComplete_);
  return complete;
}

void CApplication::runStartupStream() {
  const std::string file = streamFileOnCommandLine(_Module.commandLine);
  // A stream file on the command line takes the place of the home stream, even when opening it
  // fails. The stream is fetched by the file's stem: "/data/News.qzs" asks the manager for "News".
  if (!file.empty()) {
    try {
      IStreamManagerPtr streams;
      ComCheck(streams.CreateInstance(CLSID_StreamManager, nullptr, CLSCTX_ALL));
      BSTR xml;
      ComCheck(streams->getStream(std::filesystem::path(file).stem().string(), &xml));
      CLumoraStream stream(xml);
      searchModel->openStream(stream);
    } catch (...) {
    }
    return;
  }
  if (substreams && substreams->isStartWithHome()) home();
}

LRESULT CApplication::OnStartupActions(UINT, WPARAM, LPARAM, BOOL&) {
  if (view && view->isBrowserView()) {
    // The wait serves every message and call: a close, or a client's last
    // release, met there must not free the object, its view or its browser
    // under this frame. The hold goes once the frame's own message is over.
    static_cast<IApplication*>(this)->AddRef();
    startupHold_ = true;
    const bool complete = loadFramesetAndWait();
    // The window was destroyed during the wait. This handler is still on the stack, so the final
    // message comes after it returns, and OnFinalMessage then finds startupHold_ set and releases
    // it.
    if (!m_hWnd) return 0;  // the hold goes with the window's final message
    // A count of 1 is the hold taken above. releasing_ is set just around DestroyWindow, so that
    // OnDestroy posts no quit message; it is false again when OnFinalMessage runs, which must drop
    // the hold and with it the object.
    if (m_dwRef == 1) {
      // Every other holder let go meanwhile: the object ends as it would
      // have, without ending the loop with the frame's code.
      releasing_ = true;
      DestroyWindow();
      releasing_ = false;
      return 0;
    }
    // Others still hold the object here, so this Release does not end it. The flag goes first, so
    // that OnFinalMessage cannot release the same hold again.
    startupHold_ = false;
    static_cast<IApplication*>(this)->Release();
    if (!complete) return 0;
  }
  // From here on search() runs at once. A query that came in earlier takes precedence over the
  // command line's stream and the home stream.
  startupDone_ = true;
  if (!searchModel) return 0;
  if (pendingSearch_) {
    pendingSearch_ = false;
    searchModel->search();
  } else {
    runStartupStream();
  }
  return 0;
}

LRESULT CApplication::OnDocFilterWarning(UINT, WPARAM, LPARAM, BOOL&) {
  return showDocFilterWarning(GetActiveWindow());
}

LRESULT CApplication::OnGetContextMenu(UINT, WPARAM, LPARAM, BOOL&) {
  return view ? LRESULT(view->getContextMenuHelper()) : 0;
}

LRESULT CApplication::OnDoContextCommand(UINT, WPARAM wParam, LPARAM lParam, BOOL&) {
  // Takes over the two references that OnOpeningMenu posted: the smart pointer owns the helper,
  // and command is released as soon as it has been asked for its node. When the choice is not an
  // XML node no command runs, but both references are still dropped.
  IContextMenuHelperPtr menu(reinterpret_cast<IContextMenuHelper*>(wParam), false);
  auto* command = reinterpret_cast<IUnknown*>(lParam);
  MSXML2::IXMLDOMNode* node = nullptr;
  if (command) {
    command->QueryInterface(MSXML2::IID_IXMLDOMNode, reinterpret_cast<void**>(&node));
    command->Release();
  }
  if (view && menu && node) {
    try {
      view->doCommand(menu, node);
    } catch (const _com_error&) {
    }
  }
  if (node) node->Release();
  return 0;
}

// While the user moves through a menu the status bar shows, in its simple
// mode, the prompt of the highlighted command (nothing for a sub-menu's
// entry); the menu's close brings its parts back.
LRESULT CApplication::OnMenuSelect(UINT, WPARAM wParam, LPARAM lParam, BOOL& handled) {
  handled = FALSE;
  if (!statusBar_ || !statusBar_->m_hWnd) return 1;
  const WORD flags = HIWORD(wParam);
  // Flags of 0xFFFF with no menu handle mean that the menu has closed, so the bar returns to its
  // parts.
  if (flags == 0xFFFF && !lParam) {
    statusBar_->SendMessage(SB_SIMPLE, FALSE);
    return 1;
  }
  // For a sub-menu entry the low word is a position in the menu, not a command id, so it must not
  // be looked up in the string table.
  const std::string prompt = (flags & MF_POPUP) ? std::string() : menuPrompt(LOWORD(wParam));
  statusBar_->SendMessage(SB_SIMPLE, TRUE);
  statusBar_->SendMessage(SB_SETTEXTW, SB_SIMPLEID | SBT_NOBORDERS, LPARAM(prompt.c_str()));
  return 1;
}

LRESULT CApplication::OnFocusQuery(UINT, WPARAM, LPARAM, BOOL&) {
  if (queryBox_.m_hWnd) ::SetFocus(queryBox_.getEditWindow());
  return 0;
}

LRESULT CApplication::OnAppExit(WORD, WORD, HWND, BOOL&) {
  // Posted, so the command has finished before the window begins to close.
  PostMessage(WM_CLOSE);
  return 0;
}

LRESULT CApplication::OnFocusQueryBox(WORD, WORD, HWND, BOOL&) {
  if (queryBox_.m_hWnd) ::SetFocus(queryBox_.getEditWindow());
  return 0;
}

void CApplication::home() {
  // Needs both searchModel and substreams; OnHome and the start-up check them before calling.
  // Without a home stream an empty query is run with the document filter switched off and mode 0.
  if (substreams->hasHome()) {
    searchModel->openStreamByName(substreams->getHome());
    return;
  }
  searchModel->setQuery("", true);
  searchModel->setDocFilterEnabled(false);
  searchModel->setMode(0);
  searchModel->searchWith(false);
}

LRESULT CApplication::OnAbout(WORD, WORD, HWND, BOOL&) {
  // The page is this program's own resource.
  showAboutPage(folders::executable());
  return 0;
}

LRESULT CApplication::OnHome(WORD, WORD, HWND, BOOL&) {
  if (searchModel && substreams) home();
  return 0;
}
