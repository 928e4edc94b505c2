// The query-bar window: a topmost tool window at the bottom-right corner of
// the work area. Collapsed it shows its toolbar (the query box and the
// Search, Refine and note buttons); a query expands it upward over an
// owner-data result list and a status bar. It is the query-bar mode's
// result view: its mediator hands it each order's request document, which
// it runs through a query runner of its own, listing rows as they arrive
// and keeping the documents of at most 200 consecutive rows.
//
// Everything runs on the viewer's main thread; the runner raises its
// events there too.
#pragma once

#include "platform/ui/atlwin.h"
#include "platform/ui/commbars.h"
#include "platform/ui/commctrl.h"
#include "platform/com/ocidl.h"
#include "query/qorquery.h"
#include "skin/kivelwindow.h"
#include "viewer/panes/querybaractivity.h"
#include "viewer/panes/querybarglance.h"
#include "viewer/panes/querybarstreamslist.h"
#include "viewer/panes/querywindow.h"
#include "viewer/querybar/querywindowdecorator.h"
#include "viewer/querybar/skinbuttons.h"
#include "viewer/search/events.h"
#include "viewer/search/resultdocument.h"
#include "viewer/view/lumoraview.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

class CQueryBarView;
class CSearchModel;

namespace querybar_detail {

// The query runner's events, passed to the view.
class CQuerySink : public CComObjectRootEx<CComSingleThreadModel>, public IDispatchImpl<_ILumoraQueryEvents> {
 public:
  BEGIN_COM_MAP(CQuerySink)
  COM_INTERFACE_ENTRY(_ILumoraQueryEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT fetchProgress(LONG progress, LONG maxProgress, IDispatch* query) override;
  HRESULT fetchComplete(IDispatch*) override { return S_OK; }
  HRESULT error(IDispatch* adoError, IDispatch* query) override;
  HRESULT cancel(IDispatch*) override { return S_OK; }
  CQueryBarView* view = nullptr;
};

}  // namespace querybar_detail

// Parses "r,g,b" (trimmed; runs of commas count as one; a missing number
// reads 0); false for an empty text.
struct RgbColor {
  BYTE red = 0, green = 0, blue = 0;
  bool parse(const std::string& text);
  COLORREF value() const { return RGB(red, green, blue); }
};

class CQueryBarView : public CWindowImpl<CQueryBarView>,
                      public Kivels::CKivelWindow<CQueryBarView>,
                      public CLumoraView,
                      public CMediatorEventReceiver,
                      public CSearchEventReceiver {
 public:
  DECLARE_WND_CLASS_EX("BrevimarkLumoraQuerybarViewer", CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS, COLOR_WINDOW + 1)

  static constexpr int kCacheSize = 200;
  static constexpr UINT kSlideIn = WM_USER + 300;
  static constexpr UINT kSlideOut = WM_USER + 301;
  static constexpr UINT kRunSearch = WM_USER + 200;
  static constexpr UINT kRunRefine = WM_USER + 201;
  static constexpr int kSearch = 105, kRefine = 106, kNote = 32772, kWindowShade = 5001, kLauncherShow = 302;
  static constexpr int kStreams = 5002;
  static constexpr int kListId = 1;

  // `skin` (may be null: the built-in look) and the thread's loop for the
  // query box (may be null).
  CQueryBarView(Kivels::CKivel* skin, CMessageLoop* loop);
  ~CQueryBarView() override;

  // CLumoraView
  HWND createView(HWND owner) override;
  void destroyView() override;
  HWND getParentWindow() override { return nullptr; }
  HWND getViewWindow() override { return m_hWnd; }
  CStreamMediator* getMediator() override { return mediator; }
  IContextMenuHelper* getContextMenuHelper() override { return nullptr; }
  void doCommand(IContextMenuHelper* menu, MSXML2::IXMLDOMNode* command) override;
  bool isBrowserView() override { return false; }
  html::WebBrowser* getWebBrowser() override { throw kNoBrowserControl; }
  std::string loadFrameset() override { throw kNoBrowserControl; }
  void navigate(const std::string&) override { throw kNoBrowserControl; }
  std::string getTitle() override { return "Brevimark Lumora"; }
  bool isXView() override { return false; }

  // The search model's search event.
  void onSearch(int mode, int saved, bool docFilterOn, bool crmOn, CLumoraStream& stream) override;
  // The mediator's status.
  void onStatus(int code, std::string text, CSearchStatusInfo& status) override;

  // The result list.
  void runQuery(const MSXML2::IXMLDOMDocument2Ptr& request);
  void onFetchProgress(long progress, long maxProgress);
  void onQueryError(IDispatch* adoError);
  void setStatusText(const std::string& text);
  void ensureCached(int row);
  void clearCache();
  void removeCachedRow(int row);
  // The cached item of a row after ensureCached; null without a runner.
  CResultItemInfo* cachedItem(int row);

  // Window shade and slides.
  void toggleWindowShade();
  void slideIn();
  void slideOut();
  void runSearch();
  void runRefine();
  void startNoteEditor();

  // What tests and the model look at.
  ILumoraQuery* getQuery() const { return query_; }
  int firstCachedRow() const { return firstRow_; }
  int cachedCount() const { return int(cache_.size()); }
  bool isExpanded() const { return expanded_; }
  HWND getList() const { return list_; }
  HWND getStatusBar() const { return statusBar_; }
  HWND getToolbar() const { return toolbar_; }
  CLumoraQueryWindow& getQueryBox() { return queryBox_; }
  CQueryWindowDecorator& getDecorator() { return decorator_; }
  // The glance card and the streams list (null without one).
  CQueryBarGlance* getGlance() const { return glance_; }
  CQueryBarStreamsList* getStreamsList() const { return streams_; }
  CQueryBarActivity& getActivity() { return activity_; }
  CSkinButtons* getSkinButtons() const { return skinButtons_; }
  const std::vector<std::string>& getHitListTerms() const { return hitListTerms_; }
  void setStatusPrefix(const std::string& prefix) { statusPrefix_ = prefix; }
  SIZE getCollapsedSize() const { return collapsedSize_; }
  SIZE getToolbarSize() const { return toolbarSize_; }
  static std::string tooltipText(int command);

  // The context menu and the commands on the selected rows
  // (querybarcommands.cc).
  static constexpr UINT kKeywordsMessage = 10002, kSendEmailMessage = 10004, kPreserveMessage = 10005,
                        kUnpreserveMessage = 10006, kContactSearchMessage = 10104;
  static constexpr UINT kDocumentsDeleted = 10102;
  static constexpr int kExplore = 10001, kKeywords = 10002, kPreview = 10003, kSendEmail = 10004,
                       kPreserve = 10005, kUnpreserve = 10006, kCreateZip = 10007;
  void onContextMenu(int row);
  // Whether a context-menu command is on the stack: its menu and dialogs
  // run loops of their own, in which the view must not go.
  bool isRunningCommand() const { return commandDepth_ > 0; }
  // Runs `then` once the command on the stack has ended (at once without one).
  void afterCommand(std::function<void()> then);
  // Adjusts the menu of the context-menu object for the selected rows.
  void buildContextMenu(IContextMenuHelper* menu);
  // Carries out the chosen menu entry for the clicked row.
  void runMenuEntry(int row, IContextMenuHelper* menu, const MSXML2::IXMLDOMDocument2Ptr& targets,
                    const MSXML2::IXMLDOMNodePtr& entry);
  MSXML2::IXMLDOMDocument2Ptr buildTargets(int primary);
  void explore(const std::string& url);
  // The preview request file of the url with the hit-list terms; empty
  // when it could not be written.
  std::string writePreviewRequest(const std::string& url);
  void preview(const std::string& url);
  void createZipFile(const MSXML2::IXMLDOMDocument2Ptr& targets);
  void completeDeletion();
  // Where Preview finds its program (the program's folder by default).
  void setProgramFolder(const std::string& folder) { programFolder_ = folder; }

  BEGIN_MSG_MAP(CQueryBarView)
  CHAIN_MSG_MAP(Kivels::CKivelWindow<CQueryBarView>)
  MESSAGE_HANDLER(WM_CREATE, OnCreate)
  MESSAGE_HANDLER(WM_SIZE, OnSize)
  MESSAGE_HANDLER(WM_MOVE, OnMove)
  MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
  MESSAGE_HANDLER(WM_CLOSE, OnClose)
  MESSAGE_HANDLER(WM_GETMINMAXINFO, OnGetMinMaxInfo)
  MESSAGE_HANDLER(WM_WINDOWPOSCHANGED, OnWindowPosChanged)
  MESSAGE_HANDLER(WM_PAINT, OnPaint)
  MESSAGE_HANDLER(WM_ACTIVATE, OnActivate)
  COMMAND_ID_HANDLER(kSearch, OnSearchButton)
  COMMAND_ID_HANDLER(kRefine, OnRefineButton)
  COMMAND_ID_HANDLER(kNote, OnNoteButton)
  COMMAND_ID_HANDLER(kWindowShade, OnWindowShade)
  COMMAND_ID_HANDLER(kStreams, OnStreamsButton)
  MESSAGE_HANDLER(kRunSearch, OnRunSearch)
  MESSAGE_HANDLER(kRunRefine, OnRunRefine)
  MESSAGE_HANDLER(kSlideIn, OnSlideIn)
  MESSAGE_HANDLER(kSlideOut, OnSlideOut)
  NOTIFY_HANDLER(kListId, LVN_ITEMCHANGED, OnItemChanged)
  NOTIFY_HANDLER(kListId, LVN_GETDISPINFOW, OnGetDispInfo)
  NOTIFY_HANDLER(kListId, LVN_ODCACHEHINT, OnIgnored)
  NOTIFY_HANDLER(kListId, LVN_COLUMNCLICK, OnIgnored)
  NOTIFY_HANDLER(kListId, NM_DBLCLK, OnDblClk)
  NOTIFY_CODE_HANDLER(TTN_GETDISPINFOW, OnToolTipText)
  NOTIFY_HANDLER(kListId, NM_RCLICK, OnRClick)
  MESSAGE_HANDLER(kKeywordsMessage, OnKeywords)
  MESSAGE_HANDLER(kSendEmailMessage, OnSendEmail)
  MESSAGE_HANDLER(kPreserveMessage, OnPreserve)
  MESSAGE_HANDLER(kUnpreserveMessage, OnUnpreserve)
  MESSAGE_HANDLER(kContactSearchMessage, OnContactSearch)
  END_MSG_MAP()

 private:
  int commandDepth_ = 0;
  std::function<void()> afterCommand_;
  LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnSize(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnMove(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnClose(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnGetMinMaxInfo(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnWindowPosChanged(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnPaint(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnActivate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnSearchButton(WORD, WORD, HWND, BOOL&);
  LRESULT OnRefineButton(WORD, WORD, HWND, BOOL&);
  LRESULT OnNoteButton(WORD, WORD, HWND, BOOL&);
  LRESULT OnWindowShade(WORD, WORD, HWND, BOOL&);
  LRESULT OnStreamsButton(WORD, WORD, HWND, BOOL&);
  LRESULT OnRunSearch(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnRunRefine(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnSlideIn(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnSlideOut(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnItemChanged(int, LPNMHDR, BOOL&);
  LRESULT OnGetDispInfo(int, LPNMHDR, BOOL&);
  LRESULT OnIgnored(int, LPNMHDR, BOOL&) { return 0; }
  LRESULT OnDblClk(int, LPNMHDR, BOOL&);
  LRESULT OnToolTipText(int, LPNMHDR, BOOL&);
  LRESULT OnRClick(int, LPNMHDR, BOOL&);
  LRESULT OnKeywords(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnSendEmail(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnPreserve(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnUnpreserve(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnContactSearch(UINT, WPARAM, LPARAM, BOOL&);
  std::vector<int> selectedRows() const;

  RECT windowRect();
  void place(const RECT& r, UINT flags);
  void buildToolbar();
  void applySkinColors();
  void setWindowShadeState();
  CSearchModel* searchModel() const;
  CResultItemInfo* newItem(int row);
  COLORREF backgroundColor() const;

  Kivels::CKivel* skin_;
  CMessageLoop* loop_;
  HWND owner_ = nullptr;
  HWND list_ = nullptr;
  HWND statusBar_ = nullptr;
  // The contact icon shown beside a contact search's status.
  HICON statusIcon_ = nullptr;
  CLumoraQueryWindow queryBox_;
  CQueryWindowDecorator decorator_;
  // Both delete themselves when their windows are destroyed.
  CQueryBarGlance* glance_ = nullptr;
  CQueryBarStreamsList* streams_ = nullptr;
  CQueryBarActivity activity_;
  void dockGlance();
  std::deque<CResultItemInfo*> cache_;
  int firstRow_ = 0;
  int cacheCapacity_ = kCacheSize;
  SIZE frameSize_{0, 0}, toolbarSize_{0, 0}, collapsedSize_{0, 0}, expandedClientSize_{0, 0};
  bool expanded_ = false;
  RECT placed_{0, 0, 0, 0};
  HWND toolbar_ = nullptr;
  CSkinButtons* skinButtons_ = nullptr;
  HIMAGELIST toolbarImages_ = nullptr;
  ILumoraQuery* query_ = nullptr;
  CComObject<querybar_detail::CQuerySink>* sink_ = nullptr;
  DWORD sinkCookie_ = 0;
  std::string statusPrefix_;
  std::vector<std::string> hitListTerms_;
  CSearchModel* hookedModel_ = nullptr;
  std::string programFolder_;
};
