/*
 * Runs the console's main window: a toolbar in a rebar, a status bar, and a splitter holding a
 * tree beside a container of four panes. OnCreate builds these with input disabled and starts a
 * timer, and the first updateViews unlocks them. Timer ticks pull figures from the catalog
 * manager, the thumbnail accessor and three monitors into the panes, while two sinks push document
 * events to onDocumentActivity for the status bar and picture strip. Check boxes come back through
 * onCheckChanged, which pauses catalogs directly but posts to the tray window for thumbnailing and
 * monitors. ready_ stops ticks and events from overwriting status text during startup and pausing.
 * OnClose cuts the sources off before OnDestroy frees what they used.
 */
#include "console/consoleframe.h"

#include "archiver/shutdownmonitor.h"
#include "catalog/ciutility.h"
#include "console/displayname.h"
#include "console/monitoractivity.h"
#include "indexsvc/qorlumorasvc.h"
#include "monitors/qormonitor.h"
#include "platform/ui/atlctrlw.h"
#include "platform/ui/commbars.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/cursor.h"
#include "platform/ui/dialog.h"
#include "platform/ui/shell.h"
#include "runtime/aboutpage.h"
#include "runtime/files.h"
#include "settings/qorproperties.h"
#include "thumbservice/qortmonitor.h"

#include <strings.h>

#include <cstdio>
#include <memory>

using namespace console;

const char console::kActivityDescription[] =
    "Brevimark Lumora is now cataloging your stuff.  Launch Brevimark Lumora at any time by clicking "
    "on the \"Viewer\" button, above, or by selecting \"Brevimark Lumora\" in your programs menu.\n\n"
    "This Activity Console tracks Lumora\u2019s progress in cataloging your files and email.  There is "
    "no need to keep this window open, but keep in mind that not all of your stuff will be available "
    "in Brevimark Lumora until the indexing process is complete (100%).\n\n"
    "If you are indexing a large number of files and/or email, we recommend you let the indexing "
    "process complete before you begin using Lumora to search your stuff.";

const char console::kThumbnailingDescription[] =
    "The progress meter below indicates how many documents have been thumbnailed by Brevimark "
    "Lumora, and how many remain in the thumbnail queue.  If you are using \"Just in Time\" (JIT) "
    "thumbnailing, the progress meter will advance only in response to searches you run.  To adjust "
    "your thumbnail settings, click on \"Settings,\" above. ";

namespace {

constexpr DWORD kAllContexts = 0x17;
// Both ends belong to the range that PreTranslateMessage offers to the accelerator table.
constexpr UINT kKeyFirst = 0x0100, kKeyLast = 0x0109;
constexpr WORD kF6 = 0x75;

// Creation failures go through ComCheck, so callers get a usable pointer or leave by its error
// path; the callers here that must survive a failure wrap the call in a try block.
template <class I>
_com_ptr_t<I> makeObject(const CLSID& clsid, DWORD context = CLSCTX_ALL) {
  _com_ptr_t<I> object;
  ComCheck(object.CreateInstance(clsid, nullptr, context));
  return object;
}

// Prints eight upper-case digits with leading zeros. The cast to unsigned matters because a
// failure HRESULT is negative: E_FAIL comes out as 80004005. Sixteen bytes leave room for the
// digits and the terminator.
std::string hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", unsigned(hr));
  return text;
}

// The command doubles as the tooltip lookup key in OnToolTip.
struct Button {
  UINT command;
  const char* text;
  const char* tip;
};
// The position in this table is also the index of the button's picture and of its caption in
// createBars. A new or moved entry needs the same change in both colour lists there.
constexpr Button kButtons[] = {
    {kViewerCommand, "Viewer", "Launch Lumora Viewer to begin a search"},
    {kSettingsCommand, "Settings", "Open Lumora Administration and Settings"},
    {kSynchronizeCommand, "Synchronize",
     "Synchronize the document count in the Activity Console with Document Store"},
    {kHelpCommand, "Help", "Lumora Help"},
    {kAboutCommand, "About", "About Brevimark Lumora, version, build number and copyright"}};

// Pictures of `size` pixels, one per colour: a square on magenta, the
// transparent colour. The toolbar's (24) and the tree's (16).
HIMAGELIST makeImages(int size, std::initializer_list<COLORREF> colours) {
  // The mask is what makes the magenta border transparent, and the initial capacity matches the
  // number of pictures added below.
  HIMAGELIST list = ImageList_Create(size, size, ILC_COLOR24 | ILC_MASK, int(colours.size()), 0);
  if (!list) return nullptr;
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  for (COLORREF colour : colours) {
    HBITMAP bitmap = CreateCompatibleBitmap(screen, size, size);
    HGDIOBJ old = SelectObject(dc, bitmap);
    HBRUSH key = CreateSolidBrush(RGB(255, 0, 255)), fill = CreateSolidBrush(colour);
    // The square is inset by an eighth of the size on each side. For 24 pixels that is 3 to 21, an
    // 18 pixel square; for 16 it is 2 to 14, a 12 pixel square.
    RECT all{0, 0, size, size}, inner{size / 8, size / 8, size - size / 8, size - size / 8};
    FillRect(dc, &all, key);
    FillRect(dc, &inner, fill);
    DeleteObject(key);
    DeleteObject(fill);
    // The bitmap has to leave the device context first: an image list cannot take a bitmap that is
    // still selected, and DeleteObject would not free it.
    SelectObject(dc, old);
    ImageList_AddMasked(list, bitmap, RGB(255, 0, 255));
    // The image list has copied the pixels, so the source bitmap is no longer needed.
    DeleteObject(bitmap);
  }
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  return list;
}

HIMAGELIST makeTreeImages() {
  return makeImages(16, {RGB(39, 127, 162), RGB(64, 160, 64), RGB(200, 120, 40), RGB(120, 80, 170)});
}

// Must run before the dialog is opened, since the template exists only once it is registered here.
void registerSynchronizeDialog() {
  // A local static is initialised once, so opening the dialog again does not register the template
  // a second time.
  static const bool registered = [] {
    DialogTemplate box;
    box.title = "Synchronize...";
    box.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
    // Sizes are in dialog units. The buttons span 137 to 187 and 193 to 243, which leaves the same
    // margin of 7 at the right edge as the texts have at the left.
    box.cx = 250;
    box.cy = 96;
    box.fontName = "MS Shell Dlg";
    box.items = {
        {"Static", IDC_STATIC,
         "The Synchronization operation updates the counts you see in the Activity Console to "
         "reflect documents no longer tracked by the Indexing Service.",
         0, 7, 7, 236, 28},
        {"Static", IDC_STATIC,
         " This operation could take from a few seconds to several minutes. Are you sure you want "
         "to continue?",
         0, 7, 38, 236, 28},
        {"Button", IDOK, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 137, 75, 50, 14},
        {"Button", IDCANCEL, "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 193, 75, 50, 14}};
    RegisterDialogTemplate(nullptr, kSynchronizeDialog, box);
    return true;
  }();
  (void)registered;
}

// Ends the dialog with the identifier of the pressed button, which becomes the return value of
// DialogBoxParamW that OnSynchronize tests. Escape and the close box arrive as IDCANCEL, so they
// decline as well.
INT_PTR synchronizeProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_INITDIALOG) return TRUE;
  if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    EndDialog(dialog, LOWORD(wParam));
    return TRUE;
  }
  return FALSE;
}

// Asks a new properties object on each call and keeps nothing. Both the creation and the read can
// fail through ComCheck, so callers keep this inside their try blocks.
std::string executableDirectory() {
  IPropertiesPtr settings = makeObject<IProperties>(CLSID_Properties);
  BSTR folder;
  ComCheck(settings->getExecutableDirectoryPath(&folder));
  return folder;
}

// Ignores case, for catalog names and types whose spelling may differ in case between sources.
bool sameText(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

}  // namespace

// The loop is borrowed, not owned, and may be null; OnCreate and OnDestroy test it before adding
// or removing the message filter.
CActivityConsoleFrame::CActivityConsoleFrame(CMessageLoop* loop) : loop_(loop), logger_("LAC", true, true) {}

// The toolbar does not own the image lists it was given, so they are destroyed here, as is the
// accelerator table.
CActivityConsoleFrame::~CActivityConsoleFrame() {
  if (accelerators_) DestroyAcceleratorTable(accelerators_);
  if (toolImages_) ImageList_Destroy(toolImages_);
  if (hotImages_) ImageList_Destroy(hotImages_);
}

// Takes part in the message loop once OnCreate has registered the frame as a filter. Keys aimed at
// windows outside the frame, such as a dialog, are passed over; a nonzero result means the key
// became a command and must not be dispatched again.
BOOL CActivityConsoleFrame::PreTranslateMessage(MSG* msg) {
  if (msg->message >= kKeyFirst && msg->message <= kKeyLast && accelerators_ &&
      (msg->hwnd == m_hWnd || ::IsChild(m_hWnd, msg->hwnd)))
    return TranslateAcceleratorW(m_hWnd, accelerators_, msg);
  return FALSE;
}

CViewPane* CActivityConsoleFrame::pane(const std::string& name) const {
  // Uses find rather than the index operator, which would insert an empty pane for an unknown
  // name. Callers get null instead.
  auto it = panes_.find(name);
  return it == panes_.end() ? nullptr : it->second.get();
}

std::string CActivityConsoleFrame::statusText() const {
  if (!statusBar_) return {};
  char text[1024] = {};
  ::SendMessageW(statusBar_, SB_GETTEXTW, 0, LPARAM(text));
  return text;
}

// Text set before createBars has made the status bar is dropped.
void CActivityConsoleFrame::setStatus(const std::string& text) {
  if (statusBar_) ::SendMessageW(statusBar_, SB_SETTEXTW, 0, LPARAM(text.c_str()));
}

void CActivityConsoleFrame::postToTray(UINT message) {
  // The tray window is found by its title at each call, so it may start or stop independently.
  // Posting does not wait for it, and with no such window the message is dropped.
  if (HWND tray = FindWindowW(nullptr, kTrayWindow)) PostMessageW(tray, message, 0, 0);
}

// ---------------------------------------------------------------- creation

void CActivityConsoleFrame::createBars() {
  rebar_ = CreateSimpleReBarCtrl(m_hWnd, ATL_SIMPLE_REBAR_STYLE, ATL_IDW_TOOLBAR);
  // The rebar places the toolbar, so the CCS styles stop the toolbar from sizing and aligning
  // itself. Without a rebar the frame becomes the parent.
  toolBar_ = CreateWindowExW(0, TOOLBARCLASSNAMEW, nullptr,
                             WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | TBSTYLE_FLAT |
                                 TBSTYLE_LIST | TBSTYLE_TOOLTIPS | CCS_NODIVIDER | CCS_NORESIZE |
                                 CCS_NOPARENTALIGN,
                             0, 0, 0, 0, rebar_ ? rebar_ : m_hWnd, nullptr, nullptr, nullptr);
  // The control has to be told the size of TBBUTTON before buttons are added, so that message
  // comes first.
  if (toolBar_) {
    ::SendMessageW(toolBar_, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
    toolImages_ = makeImages(24, {RGB(39, 127, 162), RGB(90, 90, 90), RGB(64, 160, 64), RGB(40, 90, 200),
                                  RGB(200, 120, 40)});
    hotImages_ = makeImages(24, {RGB(79, 187, 222), RGB(150, 150, 150), RGB(104, 220, 104), RGB(80, 140, 250),
                                 RGB(250, 170, 80)});
    ::SendMessageW(toolBar_, TB_SETBITMAPSIZE, 0, MAKELONG(24, 24));
    ::SendMessageW(toolBar_, TB_SETIMAGELIST, 0, LPARAM(toolImages_));
    ::SendMessageW(toolBar_, TB_SETHOTIMAGELIST, 0, LPARAM(hotImages_));
    // The control expects captions each ended by a null, with one more null after the last. The
    // loop adds the first kind and c_str supplies the final one: "Viewer", null, "Settings", null
    // and so on to "About", null, null.
    std::string strings;
    for (const Button& b : kButtons) strings.append(b.text).push_back('\0');
    ::SendMessageW(toolBar_, TB_ADDSTRINGW, 0, LPARAM(strings.c_str()));
    TBBUTTON buttons[std::size(kButtons)];
    for (size_t i = 0; i < std::size(kButtons); ++i) {
      buttons[i] = TBBUTTON{};
      buttons[i].iBitmap = int(i);
      buttons[i].idCommand = int(kButtons[i].command);
      buttons[i].fsState = TBSTATE_ENABLED;
      buttons[i].fsStyle = BTNS_AUTOSIZE | BTNS_SHOWTEXT;
      // Refers to the captions by their order in the string just added, starting at 0: "Viewer" is
      // 0 and "About" is 4.
      buttons[i].iString = INT_PTR(i);
    }
    ::SendMessageW(toolBar_, TB_ADDBUTTONSW, std::size(kButtons), LPARAM(buttons));
    if (rebar_) AddSimpleReBarBandCtrl(rebar_, toolBar_, 0, nullptr, TRUE);
  }
  statusBar_ = CreateSimpleStatusBarCtrl(m_hWnd, "Ready", ATL_SIMPLE_STATUSBAR_STYLE | SBARS_SIZEGRIP,
                                         ATL_IDW_STATUS_BAR);
}

void CActivityConsoleFrame::createTree() {
  // The splitter comes first because it is the parent window of both the tree and the pane
  // container.
  splitter_.Create(m_hWnd, RECT{0, 0, 0, 0}, nullptr, WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS);
  tree_ = CreateWindowExW(0, WC_TREEVIEWW, nullptr,
                          WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT,
                          0, 0, 0, 0, splitter_.m_hWnd, reinterpret_cast<HMENU>(UINT_PTR(kTreeId)), nullptr,
                          nullptr);
  // One list serves the tree and the container, so an image index means the same picture in both.
  // OnTreeSelection relies on this when it hands the item's index to the container.
  HIMAGELIST images = makeTreeImages();
  ::SendMessageW(tree_, TVM_SETIMAGELIST, TVSIL_NORMAL, LPARAM(images));
  container_.Create(splitter_.m_hWnd, RECT{0, 0, 0, 0}, nullptr,
                    WS_CHILD | WS_VISIBLE | WS_BORDER | WS_CLIPCHILDREN | WS_CLIPSIBLINGS);
  container_.setImageList(images, 16, 16);
  splitter_.SetSplitterPanes(tree_, container_.m_hWnd);
  splitter_.SetSplitterPos(kSplitterPosition);

  auto insert = [&](const char* text, HTREEITEM parent, int image) {
    TVINSERTSTRUCTW item{};
    item.hParent = parent;
    // Siblings are sorted by text, so the tree shows Catalogs, Monitors, Thumbnailing whatever the
    // order of the calls below.
    item.hInsertAfter = TVI_SORT;
    item.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM;
    item.item.pszText = const_cast<char*>(text);
    item.item.iImage = image;
    item.item.iSelectedImage = image;
    item.item.lParam = image;
    return HTREEITEM(::SendMessageW(tree_, TVM_INSERTITEMW, 0, LPARAM(&item)));
  };
  // These texts are also the keys of panes_: OnTreeSelection reads the text back and looks the
  // pane up by it. Changing a text here without changing createPanes leaves the item with no pane
  // to show.
  HTREEITEM root = insert("Activity", TVI_ROOT, 0);
  insert("Catalogs", root, 1);
  insert("Thumbnailing", root, 2);
  insert("Monitors", root, 3);
}

void CActivityConsoleFrame::createPanes() {
  // Holds one pane with its settings until the loop below hands the pane over to panes_.
  struct Made {
    const char* name;
    std::unique_ptr<CViewPane> pane;
    const char* title;
    std::string description;
    double ratio;
  };
  Made made[] = {{"Activity", std::make_unique<CActivityViewPane>(), "Lumora Activity Summary",
                  kActivityDescription, 1.0},
                 {"Catalogs", std::make_unique<CCatalogViewPane>(), "Lumora Catalogs", kCatalogsDescription, 0.25},
                 {"Thumbnailing", std::make_unique<CThumbnailViewPane>(), "Lumora Thumbnailer",
                  kThumbnailingDescription, 0.34},
                 {"Monitors", std::make_unique<CMonitorViewPane>(), "Data Source Monitors",
                  kMonitorsDescription, 0.35}};
  for (Made& m : made) {
    // Needs container_ to exist already, so createTree must run before createPanes.
    m.pane->create(&container_);
    m.pane->setTitle(m.title);
    m.pane->setDescription(m.description);
    m.pane->setDescriptionRatio(m.ratio);
    m.pane->setCheckListener(this);
    // Ownership moves into the map and m.pane is null afterwards, so this has to stay the last use
    // of it in the loop.
    panes_[m.name] = std::move(m.pane);
  }
  // Gives updateDataMonitorView a text to show until buildMonitorsDescription has made a fuller
  // one.
  monitorsDescription_ = kMonitorsDescription;
  container_.showPane(pane("Activity"));
}

LRESULT CActivityConsoleFrame::OnCreate(UINT, WPARAM, LPARAM, BOOL&) {
  logger_.write("OnCreate:: enter\n");
  // Published for other code and withdrawn again in OnDestroy.
  g_mainWindow = m_hWnd;
  const ACCEL keys[] = {{FVIRTKEY | FCONTROL, 'V', WORD(kViewerCommand)},
                        {FVIRTKEY | FCONTROL, 'S', WORD(kSettingsCommand)},
                        {FVIRTKEY | FCONTROL, 'Y', WORD(kSynchronizeCommand)},
                        {FVIRTKEY | FCONTROL, 'A', WORD(kAboutCommand)},
                        {FVIRTKEY | FCONTROL, VK_F1, WORD(kHelpCommand)},
                        {FVIRTKEY | FALT, VK_BACK, 57643},
                        {FVIRTKEY | FSHIFT, VK_DELETE, 57635},
                        {FVIRTKEY | FCONTROL, VK_INSERT, 57634},
                        {FVIRTKEY | FSHIFT, VK_INSERT, 57637},
                        {FVIRTKEY, kF6, 57680},
                        {FVIRTKEY | FSHIFT, kF6, 57681}};
  accelerators_ = CreateAcceleratorTableW(keys, int(std::size(keys)));
  // Until the first update ends.
  SetClassLongPtr(m_hWnd, GCLP_HCURSOR, LONG_PTR(LoadCursor(nullptr, IDC_WAIT)));
  // The order counts: the tree needs the frame, and the panes need the container made by
  // createTree. The splitter and tree stay disabled until the first updateViews has run.
  createBars();
  createTree();
  ::EnableWindow(splitter_.m_hWnd, FALSE);
  ::EnableWindow(tree_, FALSE);
  createPanes();
  if (loop_) loop_->AddMessageFilter(this);
  SetWindowText(kTitle);
  // A failure here is logged and the window still opens. Without the document, onDocumentActivity
  // returns at once, so events are ignored while the timed updates go on.
  try {
    activityDocument_ = MSXML2::createDOMDocument(true);
    activityDocument_->setProperty("SelectionLanguage", "XPath");
  } catch (const _com_error& e) {
    logger_.write("OnCreate:: activity document " + hex(e.Error()) + "\n");
  }
  getCatalogActivityManager();
  // The first update also comes from this timer, so the window stays locked under the wait cursor
  // until a tick is handled.
  timer_ = SetTimer(kTimerId, kTimerPeriod);
  connectActivitySinks();
  postToTray(kMeterOpened);
  archivesFolder_ = makePath(getUserApplicationDataFolder(true), "archives", "");
  // Room for the activity text, in characters, until OnSize works out a value from the real width.
  activityBudget_ = 120;
  setStatus("Initializing...");
  layout();
  logger_.write("OnCreate:: leave\n");
  return 0;
}

// The bars size themselves on WM_SIZE and are then measured; the splitter takes what lies between.
// With a client height of 400, a rebar of 40 and a status bar of 20, it starts at 40 and is 340
// high. The lower bound of zero covers a window shorter than its bars.
void CActivityConsoleFrame::layout() {
  RECT c;
  GetClientRect(&c);
  int top = 0, bottom = c.bottom;
  if (rebar_) {
    ::SendMessageW(rebar_, WM_SIZE, 0, MAKELPARAM(c.right, c.bottom));
    RECT r;
    ::GetWindowRect(rebar_, &r);
    top = r.bottom - r.top;
  }
  if (statusBar_) {
    ::SendMessageW(statusBar_, WM_SIZE, 0, MAKELPARAM(c.right, c.bottom));
    RECT r;
    ::GetWindowRect(statusBar_, &r);
    bottom -= r.bottom - r.top;
  }
  if (splitter_.m_hWnd) splitter_.MoveWindow(0, top, c.right, std::max(0, bottom - top));
}

LRESULT CActivityConsoleFrame::OnSize(UINT, WPARAM, LPARAM lParam, BOOL&) {
  // Counts about five pixels a character, so a width of 800 gives 160. Minimizing reports a size
  // of zero by zero, and the previous budget is then kept.
  if (lParam) activityBudget_ = int16_t(LOWORD(lParam) / 5);
  layout();
  return 0;
}

LRESULT CActivityConsoleFrame::OnTreeSelection(int, NMHDR* hdr, BOOL&) {
  auto* change = reinterpret_cast<NMTREEVIEWW*>(hdr);
  HTREEITEM item = change->itemNew.hItem;
  // The selection can change to no item at all; the pane on show then stays.
  if (!item) return 0;
  char text[64] = {};
  TVITEMW info{};
  info.mask = TVIF_TEXT | TVIF_IMAGE;
  info.hItem = item;
  info.pszText = text;
  info.cchTextMax = sizeof text;
  ::SendMessageW(tree_, TVM_GETITEMW, 0, LPARAM(&info));
  // Set before the pane is looked up, so the container has the picture that belongs to the item
  // being shown.
  container_.setDefaultImageIndex(info.iImage);
  if (CViewPane* shown = pane(text)) container_.showPane(shown);
  return 0;
}

LRESULT CActivityConsoleFrame::OnToolTip(int, NMHDR* hdr, BOOL& handled) {
  auto* info = reinterpret_cast<NMTTDISPINFOW*>(hdr);
  // The identifier of a toolbar tip is the button's command. Requests from other controls match
  // nothing and are passed on as unhandled.
  for (const Button& b : kButtons)
    if (hdr->idFrom == b.command) {
      std::snprintf(info->szText, sizeof info->szText, "%s", b.tip);
      return 0;
    }
  handled = FALSE;
  return 0;
}

// ---------------------------------------------------------------- views

LRESULT CActivityConsoleFrame::OnTimer(UINT, WPARAM wParam, LPARAM, BOOL&) {
  // Wipes the last document event's text, which therefore stays no longer than one timer period.
  // Before ready_ is set, the startup messages are left alone.
  if (ready_) setStatus("");
  // A minimized window skips the work, and its figures catch up at the first tick after it is
  // restored.
  if (!IsIconic() && wParam == kTimerId) updateViews(true);
  return 0;
}

// The paused state is passed in so that updateViews can use its single read of the marks, while
// pauseOne asks the catalog itself. A paused catalog shows "Paused" in place of its percentage.
void CActivityConsoleFrame::updateCatalogRow(CCatalogActivity* catalog, bool paused) {
  CViewPane* catalogs = pane("Catalogs");
  const std::string indexed = std::to_string(catalog->indexed()), toIndex = std::to_string(catalog->toIndex());
  const std::string toThumbnail = std::to_string(catalog->toThumbnail());
  catalogs->updateRow(catalog->name(),
                      {catalog->name(), catalog->getStatusText(),
                       paused ? "Paused" : std::to_string(catalog->percentComplete()) + "%", indexed, toIndex,
                       std::to_string(catalog->deferred()), toThumbnail, catalog->getStateText()},
                      0);
  logger_.write("Catalog: " + catalog->name() + " Indexed: " + indexed + " Index Q: " + toIndex +
                " Thumbnail: " + toThumbnail + "\n");
}

// Timer ticks ask for a full round; pauseAll passes false, which skips rebuilding the monitors'
// description because pausing catalogs does not alter it.
void CActivityConsoleFrame::updateViews(bool full) {
  if (firstUpdatePending_) setStatus("Retrieving activity data ...");
  objects_.newRound();
  try {
    CCIUtility utility;
    // Checked at each round, so an indexer that has stopped is started again by the next one.
    if (!utility.isIndexerRunning()) utility.startCI(100);
    if (full) buildMonitorsDescription();
    CCatalogActivityManager* model = getCatalogActivityManager();
    const std::vector<CCatalogActivity*> catalogs = model->getCatalogs();
    CViewPane* catalogPane = pane("Catalogs");
    CViewPane* activityPane = pane("Activity");
    // The summary row takes index 0, which is why the search through the keys below starts at 1.
    std::vector<std::string> keys{"Overall"};
    for (CCatalogActivity* c : catalogs) keys.push_back(c->name());
    // Rows are laid out again only when flagged stale; otherwise the existing ones are updated in
    // place by key.
    if (catalogRowsStale_) {
      catalogPane->setRows(keys);
      catalogRowsStale_ = false;
    }
    if (monitorRowsStale_) {
      // onCheckChanged compares against these same keys when a box is clicked.
      pane("Monitors")->setRows({"Mail", "PIM", "Feeds"});
      monitorRowsStale_ = false;
    }
    int64_t indexed = 0, toIndex = 0, deferred = 0;
    // Starts true and is cleared by the first pausable catalog that is running. A catalog that
    // cannot be paused has no say: with two paused ones and one that is not pausable, the summary
    // still reads "Paused".
    bool allPaused = true;
    int notPausable = 0;
    // Every catalog's mark from one read; as a catalog's own read, a
    // failure counts as not paused.
    std::map<std::string, bool> marks;
    try {
      // If this throws, the map stays empty and the round goes on instead of ending in the outer
      // handler.
      marks = console::readPausedMarks();
    } catch (const _com_error&) {
    }
    for (CCatalogActivity* c : catalogs) {
      bool listed = false;
      for (size_t i = 1; i < keys.size(); ++i) listed = listed || sameText(keys[i], c->name());
      if (!listed) continue;
      // Marks are keyed by the catalog's type, whereas rows and boxes are keyed by its name. A
      // type without a mark counts as running.
      const auto mark = marks.find(c->type());
      const bool paused = mark != marks.end() && mark->second;
      updateCatalogRow(c, paused);
      catalogPane->setChecked(c->name(), paused);
      indexed += c->indexed();
      toIndex += c->toIndex();
      deferred += c->deferred();
      if (c->isPausable()) allPaused = allPaused && paused;
      else ++notPausable;
    }
    std::string description = kCatalogsDescription;
    if (notPausable > 0) description += "\nThe LumoraArchive catalog cannot be paused or unpaused.";
    catalogPane->setDescription(description);
    const std::string status = allPaused ? "Paused" : "Running";
    const std::string progress = std::to_string(model->overallPercent()) + "%";
    // The three counts are the sums from the loop, but the percentage and the thumbnail queue come
    // from the manager, not from adding up catalogs.
    catalogPane->updateRow("Overall",
                           {"Overall", status, progress, std::to_string(indexed), std::to_string(toIndex),
                            std::to_string(deferred), std::to_string(model->thumbnailPending()), ""},
                           0);
    activityPane->updateRow("Indexing", {status, progress, std::to_string(indexed), std::to_string(toIndex)}, 1);
    catalogPane->setChecked("Overall", allPaused);
    activityPane->setChecked("Indexing", allPaused);
    updateThumbnailView();
    updateDataMonitorView();
  } catch (const _com_error& e) {
    // An error ends the round where it happened: rows already written keep their new values and
    // the rest keep the old ones until the next tick.
    logger_.write("updateViews Error: " + hex(e.Error()) + "\n");
  }
  // Reached after a failed round too, so one unsuccessful read does not leave the window locked
  // under the wait cursor.
  if (firstUpdatePending_) {
    ::EnableWindow(splitter_.m_hWnd, TRUE);
    ::EnableWindow(tree_, TRUE);
    HTREEITEM root = HTREEITEM(::SendMessageW(tree_, TVM_GETNEXTITEM, TVGN_ROOT, 0));
    ::SendMessageW(tree_, TVM_EXPAND, TVE_EXPAND, LPARAM(root));
    ::SendMessageW(tree_, TVM_SELECTITEM, TVGN_CARET, LPARAM(root));
    ::SetFocus(tree_);
    // Shrinks the description from the 1.0 given in createPanes; the layout call that follows
    // applies it.
    if (CViewPane* activity = pane("Activity")) activity->setDescriptionRatio(0.6);
    container_.layout();
    SetClassLongPtr(m_hWnd, GCLP_HCURSOR, LONG_PTR(LoadCursor(nullptr, IDC_ARROW)));
    setStatus("Ready.");
    // From here on, ticks may clear the status bar and document events may write to it.
    ready_ = true;
    firstUpdatePending_ = false;
  }
}

// Only stores the text; updateDataMonitorView puts it on screen later in the same round. With PIM
// alone disabled, the result is the base text plus the PIM line.
void CActivityConsoleFrame::buildMonitorsDescription() {
  std::string text = kMonitorsDescription;
  CCatalogActivityManager* model = getCatalogActivityManager();
  static const std::pair<const char*, const char*> kKinds[] = {
      {"email", "Email monitoring is currently disabled."},
      {"pim", "PIM monitoring is currently disabled."},
      {"feeds", "Feeds monitoring is currently disabled."}};
  for (const auto& [type, line] : kKinds) {
    CCatalogActivity* catalog = model->findCatalogByType(type);
    // A kind without a catalog gets no line, so nothing is said to be disabled that is not there.
    if (!catalog) continue;
    // The catalog's own answer, through the service object kept here.
    const CLSID& service = sameText(type, "email") ? CLSID_MailService
                           : sameText(type, "pim") ? CLSID_PimService
                                                   : CLSID_FeedsService;
    if (!objects_.serviceEnabled(service)) text += std::string("\n") + line;
  }
  monitorsDescription_ = text;
}

void CActivityConsoleFrame::updateDataMonitorView() {
  CViewPane* monitors = pane("Monitors");
  if (!monitors) return;
  // The monitors are made on first use, and the first slot stands for all three. They keep a
  // pointer to objects_, so they must be released before it is cleared, as OnDestroy does.
  if (!monitors_[0]) {
    monitors_[0] = std::make_unique<CMailMonitorActivity>(&objects_);
    monitors_[1] = std::make_unique<CPimMonitorActivity>(&objects_);
    monitors_[2] = std::make_unique<CFeedsMonitorActivity>(&objects_);
  }
  for (const auto& held : monitors_) {
    CMonitorActivity* monitor = held.get();
    // Comes before the reads below so that the count, the box and the columns describe the same
    // moment.
    monitor->refresh();
    const bool isFeeds = monitor == monitors_[2].get();
    if (isFeeds) logger_.write("  begin updateDataMonitorView:: feeds monitor\n");
    const int32_t count = monitor->getItemCount();
    monitors->setChecked(monitor->key(), monitor->isPaused());
    monitors->updateRow(monitor->key(),
                        {monitor->getStatusColumnText(), monitor->getScheduleText(), monitor->messageText(count)},
                        1);
    if (isFeeds) logger_.write("  end updateDataMonitorView:: feeds monitor\n");
  }
  monitors->setDescription(monitorsDescription_);
}

void CActivityConsoleFrame::updateThumbnailView() {
  CViewPane* thumbnails = pane("Thumbnailing");
  CCatalogActivityManager* model = getCatalogActivityManager();
  const int32_t pending = model->thumbnailPending(), complete = model->thumbnailComplete(),
                percent = model->thumbnailPercent();
  VARIANT value;
  objects_.call<IqorProperties>(CLSID_SystemProperties, [&](auto& settings) {
    ComCheck(settings->getXPath("/*/thumbnail/@enabled", _variant_t("true"), &value));
  });
  // Only the exact text "true" counts as enabled.
  const bool enabled = _bstr_t(_variant_t(value)).str() == "true";
  // The list and description are touched only when the setting flips, not at each tick.
  if (enabled != thumbnailingEnabled_) {
    thumbnailingEnabled_ = enabled;
    thumbnails->enableList(enabled);
    thumbnails->setDescription(enabled ? kThumbnailingDescription : "Thumbnailing is currently disabled.");
  }
  LONG jit = 0, background = 0, paused = 0;
  objects_.call<IThumbnailMonitorAccessor>(CLSID_ThumbnailMonitorAccessor, [&](auto& accessor) {
    ComCheck(accessor->get_jitEnabled(&jit));
    ComCheck(accessor->get_backgroundEnabled(&background));
    ComCheck(accessor->get_paused(&paused));
  });
  // The first match wins: disabled hides paused, and paused hides the modes. Enabled, not paused,
  // with jit 1 and background 0 gives "JIT mode"; with both at 0 it gives "Inactive".
  const char* status = !enabled  ? "Disabled"
                       : paused ? "Paused"
                       : jit && background ? "JIT & Background"
                       : jit    ? "JIT mode"
                       : background ? "Background mode"
                                    : "Inactive";
  thumbnails->updateRow("Thumbnailing",
                        {status, std::to_string(percent) + "%", std::to_string(complete), std::to_string(pending)},
                        1);
  // The box follows the paused flag alone, so it can be ticked while the status reads "Disabled".
  thumbnails->setChecked("Thumbnailing", paused != 0);
}

// ---------------------------------------------------------------- check boxes

void CActivityConsoleFrame::onCheckChanged(CViewPane* changed, const std::string& key, bool checked) {
  // Both states are saved and put back at the end rather than simply switched on, because a change
  // may arrive while the window is still locked. Meanwhile the disabled splitter takes no further
  // clicks and the cleared ready_ protects the status text.
  const bool wasReady = ready_;
  const bool wasEnabled = ::IsWindowEnabled(splitter_.m_hWnd);
  ::EnableWindow(splitter_.m_hWnd, FALSE);
  ready_ = false;
  if (changed == pane("Activity")) {
    if (key == "Indexing") pauseAll(checked, true);
  } else if (changed == pane("Catalogs")) {
    if (key == "Overall") pauseAll(checked, true);
    else pauseOne(key, checked);
  } else if (changed == pane("Thumbnailing")) {
    CWaitCursor wait;
    // The message carries no state, so ticking and clearing the box send the same one, and the
    // tray window's side has to decide which way to switch.
    postToTray(kPauseThumbnails);
  } else if (changed == pane("Monitors")) {
    if (key == "Mail") postToTray(kPauseMail);
    else if (key == "Feeds") postToTray(kPauseFeeds);
    else if (key == "PIM") postToTray(kPausePim);
    // The post above does not wait, so this refresh may still read the old state; a later tick
    // then corrects the row.
    objects_.newRound();
    try {
      updateDataMonitorView();
    } catch (const _com_error& e) {
      logger_.write("updateViews Error: " + hex(e.Error()) + "\n");
    }
  }
  ::EnableWindow(splitter_.m_hWnd, wasEnabled);
  ready_ = wasReady;
}

// With statusTexts false, as pauseOne calls it, neither the status bar nor the panes are touched,
// since that caller handles both itself.
void CActivityConsoleFrame::pauseAll(bool pause, bool statusTexts) {
  if (statusTexts) setStatus(pause ? "Pausing all catalogs..." : "Unpausing all catalogs...");
  {
    CWaitCursor wait;
    for (CCatalogActivity* c : getCatalogActivityManager()->getCatalogs()) {
      if (!c->isPausable()) continue;
      // Writes only where the state differs, so catalogs already in the wanted state get no call.
      if (pause && !c->isPaused()) c->setPaused(true);
      else if (!pause && c->isPaused()) c->setPaused(false);
    }
  }
  if (statusTexts) {
    // Brings the rows and summary boxes into line with the catalogs just changed.
    updateViews(false);
    setStatus("");
  }
}

void CActivityConsoleFrame::pauseOne(const std::string& name, bool pause) {
  setStatus((pause ? "Pausing " : "Unpausing ") + name + " catalog ...");
  CCatalogActivity* catalog = getCatalogActivityManager()->findCatalogByName(name);
  // The name comes from a row and its catalog may be gone by now; the status text has to be
  // cleared on this way out as well.
  if (!catalog) {
    setStatus("");
    return;
  }
  CViewPane* catalogs = pane("Catalogs");
  CViewPane* activity = pane("Activity");
  if (!catalog->isPausable()) {
    // The box goes back to what the catalog is.
    catalogs->setChecked(name, catalog->isPaused());
    MessageBoxW(m_hWnd, (name + " catalog cannot be paused or unpaused.").c_str(), "Pause Catalog",
                MB_ICONWARNING);
    setStatus("");
    return;
  }
  // One running catalog is enough to make "all paused" untrue, so both summary boxes are cleared
  // without looking at the others.
  if (!pause) {
    activity->setChecked("Indexing", false);
    catalogs->setChecked("Overall", false);
  }
  {
    CWaitCursor wait;
    catalog->setPaused(pause);
  }
  try {
    updateCatalogRow(catalog, catalog->isPaused());
  } catch (const _com_error& e) {
    logger_.write("updateViews Error: " + hex(e.Error()) + "\n");
  }
  if (pause && catalogs) {
    bool every = true;
    // Judges by the boxes on screen, not by asking the catalogs. With two pausable catalogs, the
    // summaries are ticked only once both boxes are; ones that cannot be paused are left out.
    for (CCatalogActivity* c : getCatalogActivityManager()->getCatalogs())
      if (c->isPausable()) every = every && catalogs->isChecked(c->name());
    activity->setChecked("Indexing", every);
    catalogs->setChecked("Overall", every);
    // The boxes may be ahead of the catalogs, so this pauses pausable ones that are still running
    // and skips the rest.
    if (every) pauseAll(true, false);
  }
  setStatus("");
}

// ---------------------------------------------------------------- document activity

void CActivityConsoleFrame::connectActivitySinks() {
  // Points at the frame's own members, so one loop can fill or reset either pair.
  struct Source {
    const CLSID* clsid;
    _com_ptr_t<IDocumentActivity>* source;
    std::unique_ptr<CDocumentActivitySink>* sink;
  };
  // std::addressof is needed because the smart pointer overloads the address operator. Each source
  // is handled separately, so a failure of one does not keep the other from connecting.
  for (const Source& s : {Source{&CLSID_DocumentActivityMonitor, std::addressof(indexingSource_), &indexingSink_},
                          Source{&CLSID_ThumbnailActivityMonitor, std::addressof(thumbnailSource_), &thumbnailSink_}}) {
    // A source that is already connected is left as it is, so a repeated call only tries the
    // missing ones.
    if (*s.source) continue;
    try {
      *s.source = makeObject<IDocumentActivity>(*s.clsid, kAllContexts);
      *s.sink = std::make_unique<CDocumentActivitySink>();
      (*s.sink)->listener = this;
      // The listener is set before this, so an event that arrives at once already has a receiver.
      ComCheck((*s.sink)->advise(*s.source));
      ComCheck((*s.source)->put_interval(0));
    } catch (const _com_error& e) {
      logger_.write("connectActivitySinks failed: " + hex(e.Error()) + " " + e.ErrorMessage() + "\n");
      // Undoes a half-made connection. The listener goes first so that a late event cannot reach
      // the frame, and both members end up null, which lets a later call try again.
      if (*s.sink) {
        (*s.sink)->listener = nullptr;
        if (*s.source) (*s.sink)->unadvise(*s.source);
      }
      s.sink->reset();
      *s.source = nullptr;
    }
  }
}

// Works for pairs that never connected as well. The sink is unadvised while its source is still
// held, and the source is released last.
void CActivityConsoleFrame::disconnectActivitySinks() {
  for (auto [source, sink] : {std::pair{std::addressof(indexingSource_), &indexingSink_},
                               std::pair{std::addressof(thumbnailSource_), &thumbnailSink_}}) {
    if (*sink) {
      (*sink)->listener = nullptr;
      if (*source) (*sink)->unadvise(*source);
      sink->reset();
    }
    *source = nullptr;
  }
}

void CActivityConsoleFrame::onDocumentActivity(const std::string& xml) {
  try {
    // Text that does not parse is ignored; the document is reused, so each event replaces the one
    // before.
    if (!activityDocument_ || activityDocument_->loadXML(xml) != VARIANT_TRUE) return;
    MSXML2::IXMLDOMElementPtr state = activityDocument_->selectSingleNode("//document-state");
    if (!state) return;
    auto text = [&](const char* name, bool* present) {
      // MSXML reports a missing attribute as a null variant. The flag tells that apart from an
      // attribute that is present but empty.
      _variant_t v = state->getAttribute(name);
      *present = !(v.vt == VT_NULL || v.vt == VT_EMPTY);
      return *present ? _bstr_t(v).str() : std::string();
    };
    bool present = false;
    const std::string path = text("path", &present), reason = text("reason-text", &present);
    // The reason uses up part of the budget and the name gets the rest: with 160 characters and
    // "thumbnailed", which is 11 long, 149 are left for the name.
    if (ready_)
      setStatus(reason + " " + getDocumentDisplayName(path, activityBudget_ - int(reason.size()), archivesFolder_));
    if (reason == "thumbnailed") {
      const std::string picture = text("tpath", &present);
      CViewPane* thumbnails = pane("Thumbnailing");
      // Needs a picture path in the event and a strip in the pane; lacking either, only the status
      // text is affected.
      if (present && thumbnails && thumbnails->strip()) thumbnails->strip()->addPicture(picture);
    }
  } catch (const _com_error&) {
  }
}

// ---------------------------------------------------------------- commands

void CActivityConsoleFrame::runExecutable(const char* name, const std::string& arguments, const char* failure) {
  try {
    // The folder lookup sits inside the try block, so its failure is logged with the caller's
    // prefix just like a failed start.
    runProgram(makePath(executableDirectory(), name, ""), arguments, false);
  } catch (const _com_error& e) {
    logger_.write(std::string(failure) + hex(e.Error()) + " " + e.ErrorMessage() + "\n");
  }
}

LRESULT CActivityConsoleFrame::OnViewer(WORD, WORD, HWND, BOOL&) {
  runExecutable("qorView", "", "OnViewer failed: ");
  return 0;
}

LRESULT CActivityConsoleFrame::OnSettings(WORD, WORD, HWND, BOOL&) {
  runExecutable("qorLmrAdmin", "/admin", "OnSettings failed: ");
  return 0;
}

LRESULT CActivityConsoleFrame::OnSynchronize(WORD, WORD, HWND, BOOL&) {
  // Has to come before the dialog call, which finds the template by its identifier.
  registerSynchronizeDialog();
  if (DialogBoxParamW(nullptr, MAKEINTRESOURCEW(kSynchronizeDialog), m_hWnd, synchronizeProc, 0) != IDOK)
    return 0;
  try {
    // The panes are not refreshed here; changed counts appear with the next timed update.
    ComCheck(makeObject<ILumoraStorageAccessor>(CLSID_LumoraStorageAccessor)->syncDeletions());
  } catch (const _com_error& e) {
    logger_.write("OnSynchronize failed: " + hex(e.Error()) + " " + e.ErrorMessage() + "\n");
  }
  return 0;
}

LRESULT CActivityConsoleFrame::OnAbout(WORD, WORD, HWND, BOOL&) {
  try {
    // Hands over the path of the viewer program, not of this console.
    showAboutPage(makePath(executableDirectory(), "qorView", ""));
  } catch (const _com_error& e) {
    logger_.write("OnAbout failed: " + hex(e.Error()) + " " + e.ErrorMessage() + "\n");
  }
  return 0;
}

LRESULT CActivityConsoleFrame::OnHelp(WORD, WORD, HWND, BOOL&) {
  try {
    // The help folder lies beside the program folder: a program folder of /app/bin gives
    // /app/bin/../share/lumora/help/.
    const std::string folder = executableDirectory() + "/../share/lumora/help/";
    // When set, the hook replaces the shell call. It may throw anything, hence the catch for all
    // types below.
    if (externalOpener)
      externalOpener(folder);
    else
      ShellExecuteW(nullptr, nullptr, folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  } catch (...) {
  }
  return 0;
}

// ---------------------------------------------------------------- end

LRESULT CActivityConsoleFrame::OnClose(UINT, WPARAM, LPARAM, BOOL& handled) {
  // Stopped before the timer and the sinks, while the window and its panes still exist.
  stopCatalogActivityManager();
  if (timer_) KillTimer(kTimerId);
  timer_ = 0;
  postToTray(kMeterClosed);
  disconnectActivitySinks();
  // Lets default handling go on to destroy the window, which leads to OnDestroy.
  handled = FALSE;
  return 0;
}

LRESULT CActivityConsoleFrame::OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled) {
  // The monitors point at objects_, so they are released before it is cleared.
  for (auto& monitor : monitors_) monitor.reset();
  objects_.clear();
  // Otherwise the loop would go on calling PreTranslateMessage on a frame whose window is gone.
  if (loop_) loop_->RemoveMessageFilter(this);
  // Cleared only if it still names this window, so a frame that has since taken the place is not
  // wiped out.
  if (g_mainWindow == m_hWnd) g_mainWindow = nullptr;
  PostQuitMessage(0);
  handled = FALSE;
  return 0;
}
