// The viewer's main frame, which is also the served class Application:
// a skinned frame with a command bar, the "Find" band with the query box,
// a status bar and the client window that hosts the result view. It is
// the process's application model and answers the search events.
//
// The object makes its own window as it is constructed; the window's end
// ends the object (once its last reference goes). Main thread only.
#pragma once

#include "monitors/qormonitor.h"
#include "platform/com/com.h"
#include "platform/html/browser.h"
#include "platform/ui/atlctrlw.h"
#include "platform/ui/atlwin.h"
#include "skin/kivelwindow.h"
#include "tools/qortools.h"
#include "viewer/panes/filterpanes.h"
#include "viewer/panes/querywindow.h"
#include "viewer/shell/program/streamstoolbar.h"
#include "viewer/shell/qorview.h"
#include "viewer/view/applicationmodel.h"

#include <functional>
#include <string>
#include <vector>

class CApplication;
class CQueryBuilder;
class CStatusBar;
class CViewChannel;
class CViewClientWindow;

// The frame's command bar: its first menu ("&File") shows the result
// view's context menu with "E&xit" after it instead.
class CQORCommandBarCtrl : public CCommandBarCtrl {
 public:
  void setFrame(HWND frame) { frame_ = frame; }

 protected:
  bool OnOpeningMenu(int index, POINT at) override;

 private:
  HWND frame_ = nullptr;
};

class CApplication : public CWindowImpl<CApplication>,
                     public CMessageFilter,
                     public CIdleHandler,
                     public CComObjectRootEx<CComSingleThreadModel>,
                     public CComCoClass<CApplication, &CLSID_Application>,
                     public IDispatchImpl<IApplication, &IID_IApplication, &LIBID_QORVIEWLib>,
                     public CApplicationModel,
                     public Kivels::CKivelWindow<CApplication> {
 public:
  DECLARE_WND_CLASS_EX("BrevimarkLumoraAdvancedViewer", CS_HREDRAW | CS_VREDRAW, COLOR_WINDOW)

  // Host and command messages of the frame.
  static constexpr UINT kStartupActions = WM_USER + 51;     // 1075
  static constexpr UINT kDocFilterWarning = WM_USER + 50;   // 1074
  static constexpr UINT kGetContextMenu = WM_USER + 56;     // 1080
  static constexpr UINT kDoContextCommand = WM_USER + 57;   // 1081
  static constexpr UINT kFocusQuery = 10007;
  static constexpr UINT kCatalogsChanged = 5003;
  static constexpr UINT kRefresh = 10103;
  static constexpr UINT kTrayViewerOpened = WM_USER + 305;  // 1329
  static constexpr UINT kTrayViewerClosed = WM_USER + 306;  // 1330
  // The result view's and the tray's host messages (hostmessages.cc).
  static constexpr UINT kKeywords = 10002;
  static constexpr UINT kPreserve = 10005;
  static constexpr UINT kUnpreserve = 10006;
  static constexpr UINT kViewChanged = 10102;
  static constexpr UINT kContactSearch = 10104;
  static constexpr WORD kHome = 107;
  static constexpr WORD kAbout = 227;
  static constexpr WORD kFocusQueryBox = 343;
  static constexpr WORD kAppExit = 57665;

  CApplication();
  ~CApplication() override;

  BEGIN_COM_MAP(CApplication)
  COM_INTERFACE_ENTRY(IApplication)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  // IApplication
  HRESULT get_visible(VARIANT_BOOL* visible) override;
  HRESULT put_visible(VARIANT_BOOL visible) override;
  HRESULT search(VARIANT query) override;
  HRESULT quit() override;

  void setUserControl(bool hold);
  bool hasUserControl() const { return userControl_; }

  BOOL PreTranslateMessage(MSG* msg) override;
  BOOL OnIdle() override;
  void OnFinalMessage(HWND) override;

  // The application model's part.
  void initialize() override;
  void terminate() override;
  void hookEvents() override;
  void unhookEvents() override;
  void onSearch(int mode, int saved, bool docFilterOn, bool crmOn, CLumoraStream& stream) override;
  void onQueryEval(int code, std::string message) override;
  void onQueryChanged(std::string query) override;
  void onStatus(int code, std::string text, CSearchStatusInfo& status) override;
  void onToolbarChanged() override;

  // What tests and the program look at.
  CLumoraQueryWindow& getQueryWindow() { return queryBox_; }
  CStatusBar* getStatusBar() const { return statusBar_; }
  CViewClientWindow* getClientWindow() const { return client_; }
  // The channel bar and the two filter drop-downs of buttons 118 and 119.
  CViewChannel* getChannelBar() const { return channelBar_; }
  CDocumentFiltersWindow& getDocumentFilters() { return docFilters_; }
  CDateFilterWindow& getDateFilters() { return dateFilters_; }
  // The drop-down of button 118 or 119 of `toolbar`, titled with the query
  // box's text; other commands are not the panes'.
  bool dropDownFilterPane(HWND toolbar, int command);
  CLumoraView* getView() const { return view; }
  HWND getRebar() const { return rebar_; }
  HWND getCommandBar() const { return commandBar_.m_hWnd; }
  HWND getMainToolbar() const { return mainToolbar_; }
  CStreamsToolBar& getStreamsToolbar() { return streamsToolbar_; }
  // The tooltip text of a toolbar command; empty when it has none.
  std::string toolTipFor(int command);
  // The chevron menu's items of a band's toolbar: the buttons from the
  // first not wholly inside `band` (screen) on.
  struct ChevronItem {
    int command;
    std::string text;
    bool enabled;
  };
  std::vector<ChevronItem> chevronItems(HWND toolbar, const RECT& band) const;
  const std::vector<ChevronItem>& lastChevronMenu() const { return lastChevronMenu_; }
  // Where help and web pages go instead of the desktop (tests record).
  std::function<void(const std::string&)> externalOpener;
  // Opens the stream of the Stream Wizard's answer, over every catalog;
  // false, after telling the user, when its stamp failed.
  bool openWizardStream(CQueryBuilder& builder);
  static std::string helpFile();
  // Runs the document keywords dialog over the selection's "targets" node;
  // while none is set, 10002 shows nothing.
  std::function<void(HWND owner, MSXML2::IXMLDOMNodePtr targets)> keywordsDialog;
  // The feeds manager that 10005 and 10006 use (tests put their own).
  std::function<IFeedsManagerPtr()> feedsManagerSource;
  // Whether the start-up actions' frameset load has finished.
  bool startupDone() const { return startupDone_; }

  // The rectangle and show state read from the placement settings.
  struct Placement {
    RECT rect{0, 0, 780, 580};
    bool maximized = false, minimized = false, center = false, showStreamsToolbar = true;
  };
  static Placement readPlacement();

  BEGIN_MSG_MAP(CApplication)
  CHAIN_MSG_MAP(Kivels::CKivelWindow<CApplication>)
  MESSAGE_HANDLER(WM_CREATE, OnCreate)
  MESSAGE_HANDLER(WM_CLOSE, OnClose)
  MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
  MESSAGE_HANDLER(WM_ACTIVATE, OnActivate)
  MESSAGE_HANDLER(WM_SIZE, OnSize)
  MESSAGE_HANDLER(WM_MOVE, OnMove)
  MESSAGE_HANDLER(kViewChanged, OnViewChanged)
  MESSAGE_HANDLER(kRefresh, OnRefresh)
  MESSAGE_HANDLER(kContactSearch, OnContactSearch)
  MESSAGE_HANDLER(kCatalogsChanged, OnCatalogsChanged)
  MESSAGE_HANDLER(kKeywords, OnKeywords)
  MESSAGE_HANDLER(kPreserve, OnPreserve)
  MESSAGE_HANDLER(kUnpreserve, OnPreserve)
  MESSAGE_HANDLER(kStartupActions, OnStartupActions)
  MESSAGE_HANDLER(kDocFilterWarning, OnDocFilterWarning)
  MESSAGE_HANDLER(kGetContextMenu, OnGetContextMenu)
  MESSAGE_HANDLER(kDoContextCommand, OnDoContextCommand)
  MESSAGE_HANDLER(kFocusQuery, OnFocusQuery)
  COMMAND_ID_HANDLER(kAppExit, OnAppExit)
  COMMAND_ID_HANDLER(kFocusQueryBox, OnFocusQueryBox)
  COMMAND_ID_HANDLER(kHome, OnHome)
  COMMAND_ID_HANDLER(kAbout, OnAbout)
  // The commands of the menu, the accelerators and the toolbars.
  COMMAND_ID_HANDLER(105, OnSearchCommand)
  COMMAND_ID_HANDLER(106, OnRefine)
  COMMAND_ID_HANDLER(118, OnFilterToggle)
  COMMAND_ID_HANDLER(119, OnFilterToggle)
  COMMAND_ID_HANDLER(111, OnStreamWizard)
  COMMAND_ID_HANDLER(232, OnStreamWizard)
  COMMAND_ID_HANDLER(276, OnStreamDialog)
  COMMAND_ID_HANDLER(277, OnStreamDialog)
  COMMAND_ID_HANDLER(289, OnStreamDialog)
  COMMAND_ID_HANDLER(278, OnDeleteStream)
  COMMAND_ID_HANDLER(279, OnManageStreams)
  COMMAND_ID_HANDLER(336, OnShowStreamsToolbar)
  COMMAND_ID_HANDLER(59392, OnViewToolbar)
  COMMAND_ID_HANDLER(59393, OnViewStatusBar)
  COMMAND_ID_HANDLER(32772, OnProgram)
  COMMAND_ID_HANDLER(341, OnProgram)
  COMMAND_ID_HANDLER(228, OnProgram)
  COMMAND_ID_HANDLER(252, OnProgram)
  COMMAND_ID_HANDLER(301, OnProgram)
  COMMAND_ID_HANDLER(281, OnWebPage)
  COMMAND_ID_HANDLER(282, OnWebPage)
  COMMAND_ID_HANDLER(275, OnClearHistory)
  COMMAND_RANGE_HANDLER(CStreamsToolBar::kFirstStreamCommand, CStreamsToolBar::kFirstStreamCommand + 4095,
                        OnStreamButton)
  NOTIFY_CODE_HANDLER(TBN_DROPDOWN, OnDropDown)
  NOTIFY_CODE_HANDLER(TTN_GETDISPINFOW, OnToolTip)
  NOTIFY_CODE_HANDLER(RBN_CHEVRONPUSHED, OnChevron)
  // The frame's menu prompts in the status bar.
  MESSAGE_HANDLER(WM_MENUSELECT, OnMenuSelect)
  END_MSG_MAP()

 private:
  LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnClose(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnActivate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnSize(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnMove(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnRefresh(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnCatalogsChanged(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnViewChanged(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnContactSearch(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnKeywords(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnPreserve(UINT, WPARAM, LPARAM, BOOL&);
  // The view's context-menu object (through 1080), or null.
  IContextMenuHelperPtr selectionMenu();
  // Its selection as a "targets" document; null without the object or
  // when its text makes none.
  static MSXML2::IXMLDOMDocument2Ptr selectionTargets(IContextMenuHelper* menu);
  LRESULT OnStartupActions(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnDocFilterWarning(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnGetContextMenu(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnDoContextCommand(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnFocusQuery(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnMenuSelect(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnAppExit(WORD, WORD, HWND, BOOL&);
  LRESULT OnFocusQueryBox(WORD, WORD, HWND, BOOL&);
  LRESULT OnHome(WORD, WORD, HWND, BOOL&);
  LRESULT OnAbout(WORD, WORD, HWND, BOOL&);

  // The main frame's commands (framecommands.cc).
  LRESULT OnSearchCommand(WORD, WORD, HWND, BOOL&);
  LRESULT OnRefine(WORD, WORD, HWND, BOOL&);
  LRESULT OnFilterToggle(WORD, WORD, HWND, BOOL&);
  LRESULT OnStreamWizard(WORD, WORD, HWND, BOOL&);
  LRESULT OnStreamDialog(WORD, WORD, HWND, BOOL&);
  LRESULT OnDeleteStream(WORD, WORD, HWND, BOOL&);
  LRESULT OnManageStreams(WORD, WORD, HWND, BOOL&);
  LRESULT OnShowStreamsToolbar(WORD, WORD, HWND, BOOL&);
  LRESULT OnViewToolbar(WORD, WORD, HWND, BOOL&);
  LRESULT OnViewStatusBar(WORD, WORD, HWND, BOOL&);
  LRESULT OnProgram(WORD, WORD, HWND, BOOL&);
  LRESULT OnWebPage(WORD, WORD, HWND, BOOL&);
  LRESULT OnClearHistory(WORD, WORD, HWND, BOOL&);
  LRESULT OnStreamButton(WORD, WORD, HWND, BOOL&);
  LRESULT OnDropDown(int, LPNMHDR, BOOL&);
  LRESULT OnToolTip(int, LPNMHDR, BOOL&);
  LRESULT OnChevron(int, LPNMHDR, BOOL&);
  HWND createMainToolbar();
  void createToolbarBands();
  void showBand(UINT id, bool show);
  void openExternal(const std::string& target);

  void updateLayout();
  void rememberNormalRect();
  bool loadFramesetAndWait();
  void runStartupStream();
  void home();

  class DocumentCompleteSink : public html::WebBrowserEvents {
   public:
    explicit DocumentCompleteSink(HANDLE event) : event_(event) {}
    void DocumentComplete(const std::string&) override;
    void NavigateError(const std::string&, long) override;

   private:
    HANDLE event_;
  };

  CQORCommandBarCtrl commandBar_;
  CStreamsToolBar streamsToolbar_;
  HWND mainToolbar_ = nullptr;
  std::string toolTip_;
  bool showFindBand_ = true;
  std::vector<ChevronItem> lastChevronMenu_;
  bool userControl_ = false;
  CViewClientWindow* client_ = nullptr;
  CStatusBar* statusBar_ = nullptr;
  CLumoraQueryWindow queryBox_;
  CViewChannel* channelBar_ = nullptr;
  // The main toolbar as the filter panes check its buttons 118 and 119.
  CWindow filterToolbar_;
  CDocumentFiltersWindow docFilters_;
  CDateFilterWindow dateFilters_;
  HWND rebar_ = nullptr;
  HANDLE documentComplete_ = nullptr;
  HACCEL accelerators_ = nullptr;
  HMENU menu_ = nullptr;
  RECT normalRect_{};
  bool showStreamsToolbar_ = true;
  bool startupDone_ = false;
  bool terminated_ = false;
  bool releasing_ = false;
  bool pendingSearch_ = false;
  // The start-up actions hold a reference while their wait may dispatch
  // the frame's end.
  bool startupHold_ = false;
  // The update-UI map's state of Save (277), and whether it changed since
  // the last idle time.
  bool saveEnabled_ = false;
  bool saveStateChanged_ = false;
};
