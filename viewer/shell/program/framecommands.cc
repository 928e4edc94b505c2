// The main frame's commands: menu, accelerators, the main toolbar and the
// streams toolbar; the main toolbar itself, its tooltips and the rebar's
// chevron menus.
#include "viewer/shell/program/application.h"

#include "platform/com/module.h"
#include "platform/ui/commbars.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/cursor.h"
#include "platform/ui/dialog.h"
#include "platform/ui/menu.h"
#include "platform/ui/shell.h"
#include "platform/win/folders.h"
#include "platform/xml/documentdispatch.h"
#include "runtime/files.h"
#include "runtime/textcase.h"
#include "settings/qorproperties.h"
#include "tools/qortools.h"
#include "viewer/panes/viewericons.h"
#include "viewer/search/lumorastream.h"
#include "viewer/search/querybuilder.h"
#include "viewer/search/searchhistory.h"
#include "viewer/search/searchmodel.h"
#include "viewer/search/substreamsmodel.h"
#include "viewer/shell/program/exemodule.h"
#include "viewer/shell/program/managestreams.h"
#include "viewer/shell/program/skintoolbar.h"
#include "viewer/shell/program/statusbar.h"
#include "viewer/shell/program/streamdialog.h"
#include "viewer/shell/program/warningdialogs.h"

#include <glib.h>

#include <filesystem>
#include <memory>

namespace {

// Rebar band ids, not positions: showBand turns them into indexes. The id between them,
// ATL_IDW_BAND_FIRST + 2, belongs to the main toolbar.
constexpr UINT kFindBand = ATL_IDW_BAND_FIRST + 1;
constexpr UINT kStreamsBand = ATL_IDW_BAND_FIRST + 3;

// Throws _com_error when the settings object cannot be created or read. The value is converted to
// text whatever type the VARIANT carries, so an integer 1 comes back as "1".
std::string userSetting(const char* xpath, const char* fallback) {
  IqorPropertiesPtr settings;
  ComCheck(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
  VARIANT value;
  ComCheck(settings->getXPath(xpath, _variant_t(fallback), &value));
  _variant_t held(value);
  held.ChangeType(VT_BSTR);
  return held.bstrVal;
}

// A setting that cannot be read counts as true, so the warning that depends on it is still shown.
// Otherwise "TRUE" and "1" are true, and any other text, such as "yes", is false.
bool settingIsTrue(const char* xpath) {
  try {
    const std::string value = userSetting(xpath, "true");
    return QOR::equalsIgnoringCase(value, "true") || value == "1";
  } catch (const _com_error&) {
    return true;
  }
}

// The settings server's executable folder.
std::string executableFolder() {
  IPropertiesPtr settings;
  ComCheck(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
  BSTR folder;
  ComCheck(settings->getExecutableDirectoryPath(&folder));
  return folder;
}

// Runs a program from the settings server's executable folder. A false from runProgram becomes an
// E_FAIL error, so the caller needs a catch.
void startProgram(const char* name, const char* commandLine) {
  ComCheck(runProgram((std::filesystem::path(executableFolder()) / name).string(), commandLine, false)
               ? S_OK
               : E_FAIL);
}

// The main toolbar's buttons: command, image, string.
struct MainButton {
  int command, image, string;
};
// The table's order is the order on the toolbar. The image and string numbers index the toolbar's
// image list and its added strings; command 0 makes a separator, for which neither is read.
constexpr MainButton kMainButtons[] = {{105, 0, 0}, {106, 1, 1}, {118, 2, 2}, {119, 10, 3},
                                       {107, 3, 4}, {0, 0, 0},   {111, 4, 5}, {32772, 5, 6}};

constexpr char kSupportAddress[] = "https://www.brevimark.com/lumora/support/";
constexpr char kCommunityAddress[] = "https://www.brevimark.com/lumora/community/";

// Returns null for a command without a fixed text. Command 107 is absent because its text depends
// on the home stream, and toolTipFor builds it.
const char* tableToolTip(int command) {
  switch (command) {
    case 105: return "Search Lumora.";
    case 106: return "Refine current Stream.";
    case 118: return "Filter Stream based on document types.";
    case 119: return "Filter Stream based on dates.";
    case 111: return "Open Stream Wizard to create advanced queries.";
    case 32772: return "Open Lumora L-Note application.";
    case 276: return "Open a saved Stream.";
    case 277: return "Save current Stream.";
    case 278: return "Delete current Stream.";
    case 279: return "Edit or manage saved Streams and toolbar options.";
    default: return nullptr;
  }
}

std::string buttonText(HWND toolbar, int command) {
  // This first call passes no buffer and returns just the length, or -1 when there is no such
  // button. "Search" gives 6: the buffer gets 7 characters to hold the final null, and the resize
  // cuts it back to 6.
  const LRESULT n = ::SendMessageW(toolbar, TB_GETBUTTONTEXTW, WPARAM(command), 0);
  if (n <= 0) return {};
  std::string text(size_t(n) + 1, '\0');
  ::SendMessageW(toolbar, TB_GETBUTTONTEXTW, WPARAM(command), LPARAM(text.data()));
  text.resize(size_t(n));
  return text;
}

}  // namespace

// ---------------------------------------------------------------- toolbar
HWND CApplication::createMainToolbar() {
  // The images, strings and styles are set up first and the buttons added last, because the
  // buttons refer to those lists by number. When the window cannot be made the result is null, and
  // createToolbarBands adds no band for it.
  INITCOMMONCONTROLSEX icc;
  icc.dwSize = sizeof icc;
  icc.dwICC = ICC_BAR_CLASSES;
  InitCommonControlsEx(&icc);
  DWORD style = WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS | TBSTYLE_FLAT | TBSTYLE_TOOLTIPS |
                CCS_NODIVIDER | CCS_NOPARENTALIGN | CCS_NORESIZE;
  HWND toolbar = CreateWindowExW(0, TOOLBARCLASSNAMEW, nullptr, style, 0, 0, 0, 0, m_hWnd, nullptr, nullptr, nullptr);
  if (!toolbar) return nullptr;
  ::SendMessageW(toolbar, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
  // Drawing the arrow apart lets 118 and 119 both toggle and open a pane. Buttons that do not fit
  // whole are hidden and left to the chevron menu.
  DWORD extended = TBSTYLE_EX_DRAWDDARROWS | TBSTYLE_EX_HIDECLIPPEDBUTTONS;
  BYTE showText = 0;
  std::unique_ptr<CSkinToolbar> skin(
      _Module.skinLoaded ? CSkinToolbar::loadFromWindow(_Module.skin(), "viewer", "viewer", "main") : nullptr);
  if (skin) {
    ::SendMessageW(toolbar, TB_SETBUTTONSIZE, 0, MAKELPARAM(skin->getCellWidth(), skin->getCellHeight()));
    ::SendMessageW(toolbar, TB_SETBITMAPSIZE, 0, MAKELPARAM(skin->getButtonWidth(), skin->getButtonHeight()));
    if (skin->hasNormalBitmap()) ::SendMessageW(toolbar, TB_SETIMAGELIST, 0, LPARAM(skin->getNormalImageList()));
    if (skin->hasHotBitmap()) ::SendMessageW(toolbar, TB_SETHOTIMAGELIST, 0, LPARAM(skin->getHotImageList()));
    const std::string strings = skin->getButtonStrings();
    ::SendMessageW(toolbar, TB_ADDSTRINGW, 0, LPARAM(strings.c_str()));
    // In mixed mode a button shows its text only with BTNS_SHOWTEXT, and showText stays 0 here, so
    // none does. With text on the right, the list style sets it beside the picture; in the
    // remaining case it stays below. The window already exists, so the changed style has to be
    // written back to it.
    if (!skin->isShowText()) {
      extended |= TBSTYLE_EX_MIXEDBUTTONS;
      style |= TBSTYLE_LIST;
    } else if (skin->isTextRight()) {
      showText = BTNS_SHOWTEXT;
      style |= TBSTYLE_LIST;
    }
    ::SetWindowLongPtrW(toolbar, GWL_STYLE, LONG_PTR(style));
  } else {
    // The built-in pictures: the module's bitmaps 245 and 244.
    HIMAGELIST normal = ImageList_LoadImageW(nullptr, MAKEINTRESOURCEW(245), 32, 1, RGB(255, 0, 255), IMAGE_BITMAP,
                                             LR_CREATEDIBSECTION);
    HIMAGELIST hot = ImageList_LoadImageW(nullptr, MAKEINTRESOURCEW(244), 32, 1, RGB(255, 0, 255), IMAGE_BITMAP,
                                          LR_CREATEDIBSECTION);
    ::SendMessageW(toolbar, TB_SETBUTTONSIZE, 0, MAKELPARAM(33, 33));
    ::SendMessageW(toolbar, TB_SETBITMAPSIZE, 0, MAKELPARAM(32, 32));
    if (normal) ::SendMessageW(toolbar, TB_SETIMAGELIST, 0, LPARAM(normal));
    if (hot) ::SendMessageW(toolbar, TB_SETHOTIMAGELIST, 0, LPARAM(hot));
    static const char kSearch[] = "Search\0";
    ::SendMessageW(toolbar, TB_ADDSTRINGW, 0, LPARAM(kSearch));
  }
  ::SendMessageW(toolbar, TB_SETEXTENDEDSTYLE, 0, LPARAM(extended));
  std::vector<TBBUTTON> buttons;
  for (const MainButton& m : kMainButtons) {
    TBBUTTON b;
    b.idCommand = m.command;
    if (m.command == 0) {
      b.fsStyle = BTNS_SEP;
    } else {
      b.iBitmap = m.image;
      b.fsState = TBSTATE_ENABLED;
      b.fsStyle = BYTE(BTNS_BUTTON | BTNS_AUTOSIZE | showText);
      b.iString = m.string;
    }
    buttons.push_back(b);
  }
  ::SendMessageW(toolbar, TB_ADDBUTTONSW, WPARAM(buttons.size()), LPARAM(buttons.data()));
  // Reading the style first keeps BTNS_AUTOSIZE and BTNS_SHOWTEXT when the two new bits are added.
  // A click on the button's face then flips the check and reaches OnFilterToggle, while a click on
  // its arrow reaches OnDropDown.
  for (int command : {118, 119}) {
    TBBUTTONINFOW info;
    info.dwMask = TBIF_STYLE;
    ::SendMessageW(toolbar, TB_GETBUTTONINFOW, WPARAM(command), LPARAM(&info));
    info.fsStyle = BYTE(info.fsStyle | BTNS_CHECK | BTNS_DROPDOWN);
    ::SendMessageW(toolbar, TB_SETBUTTONINFOW, WPARAM(command), LPARAM(&info));
  }
  return toolbar;
}

void CApplication::createToolbarBands() {
  // Needs rebar_ and menu_ to exist. The streams toolbar gets both models before it is hooked to
  // the substreams' events, so an event finds them set.
  streamsToolbar_.create(m_hWnd);
  streamsToolbar_.setSearchModel(searchModel);
  streamsToolbar_.setSubstreams(substreams);
  if (substreams) static_cast<CSubstreamsEventReceiver&>(streamsToolbar_).hookEvent(*substreams);
  mainToolbar_ = createMainToolbar();
  // The panes check and uncheck 118 and 119 as their filters change.
  filterToolbar_.m_hWnd = mainToolbar_;
  if (mainToolbar_) AddSimpleReBarBandCtrl(rebar_, mainToolbar_, ATL_IDW_BAND_FIRST + 2);
  if (streamsToolbar_.m_hWnd)
    AddSimpleReBarBandCtrl(rebar_, streamsToolbar_.m_hWnd, kStreamsBand, "Streams ", TRUE);
  showBand(kStreamsBand, showStreamsToolbar_);
  CheckMenuItem(menu_, 336, MF_BYCOMMAND | (showStreamsToolbar_ ? MF_CHECKED : MF_UNCHECKED));
  // Save starts disabled on the toolbar and in the menu alike, matching saveEnabled_, which starts
  // false.
  if (streamsToolbar_.m_hWnd) streamsToolbar_.SendMessage(TB_ENABLEBUTTON, 277, MAKELPARAM(FALSE, 0));
  EnableMenuItem(menu_, 277, MF_BYCOMMAND | MF_GRAYED);
}

void CApplication::showBand(UINT id, bool show) {
  // The index is -1 for a band that was never added, for instance because its toolbar could not be
  // created; nothing happens then.
  const LRESULT index = ::SendMessageW(rebar_, RB_IDTOINDEX, id, 0);
  if (index >= 0) ::SendMessageW(rebar_, RB_SHOWBAND, WPARAM(index), show);
}

// Sets the streams band's ideal width to the sum of its items' widths: items of 60, 80 and 50
// pixels give 190. With RBBS_USECHEVRON the rebar shows the chevron when the band is narrower than
// that. The first check covers calls made before the windows exist.
void CApplication::onToolbarChanged() {
  if (!rebar_ || !streamsToolbar_.m_hWnd) return;
  UINT width = 0;
  const int n = int(streamsToolbar_.SendMessage(TB_BUTTONCOUNT));
  for (int i = 0; i < n; ++i) {
    RECT r{};
    streamsToolbar_.SendMessage(TB_GETITEMRECT, WPARAM(i), LPARAM(&r));
    width += UINT(r.right - r.left);
  }
  REBARBANDINFOW info;
  info.fMask = RBBIM_STYLE | RBBIM_CHILDSIZE | RBBIM_IDEALSIZE;
  if (!::SendMessageW(rebar_, RB_GETBANDINFOW, 3, LPARAM(&info))) return;
  info.fStyle |= RBBS_USECHEVRON;
  info.cxIdeal = width;
  info.cxMinChild = 24;
  ::SendMessageW(rebar_, RB_SETBANDINFOW, 3, LPARAM(&info));
}

// Text from the streams toolbar wins over the home text and the fixed table. An empty result makes
// OnToolTip decline the notification.
std::string CApplication::toolTipFor(int command) {
  std::string text = streamsToolbar_.m_hWnd ? streamsToolbar_.getToolTipText(command) : std::string();
  if (!text.empty()) return text;
  if (command == kHome) {
    if (substreams && substreams->hasHome()) return "Opens " + substreams->getHome() + " Stream.";
    return "Default Stream - searches for all documents.";
  }
  const char* fixed = tableToolTip(command);
  return fixed ? fixed : std::string();
}

LRESULT CApplication::OnDropDown(int, LPNMHDR header, BOOL& handled) {
  const auto* button = reinterpret_cast<const NMTOOLBARW*>(header);
  // Clearing handled lets the message map go on, both for other toolbars and for buttons that
  // dropDownFilterPane does not take.
  if (header->hwndFrom != mainToolbar_ || !dropDownFilterPane(header->hwndFrom, button->iItem)) handled = FALSE;
  return 0;
}

LRESULT CApplication::OnToolTip(int, LPNMHDR header, BOOL& handled) {
  auto* info = reinterpret_cast<NMTTDISPINFOW*>(header);
  // The tooltip control reads the text after this handler has returned, so it is kept in a member;
  // a local string would be gone by then. It holds until the next request.
  toolTip_ = toolTipFor(int(header->idFrom));
  if (toolTip_.empty()) {
    handled = FALSE;
    return 0;
  }
  info->lpszText = toolTip_.data();
  info->hinst = nullptr;
  return 0;
}

std::vector<CApplication::ChevronItem> CApplication::chevronItems(HWND toolbar, const RECT& band) const {
  std::vector<ChevronItem> items;
  const int n = int(::SendMessageW(toolbar, TB_BUTTONCOUNT, 0, 0));
  bool hidden = false;
  for (int i = 0; i < n; ++i) {
    TBBUTTON b;
    ::SendMessageW(toolbar, TB_GETBUTTON, WPARAM(i), LPARAM(&b));
    RECT r{};
    ::SendMessageW(toolbar, TB_GETITEMRECT, WPARAM(i), LPARAM(&r));
    POINT topLeft{r.left, r.top}, bottomRight{r.right, r.bottom};
    ::ClientToScreen(toolbar, &topLeft);
    ::ClientToScreen(toolbar, &bottomRight);
    const bool inside = topLeft.x >= band.left && bottomRight.x <= band.right && topLeft.y >= band.top &&
                        bottomRight.y <= band.bottom;
    // Once set, hidden stays set. With a band ending at x 200 and buttons ending at 80, 160, 240
    // and 300, the third is the first outside, and it and the fourth are listed.
    if (!inside) hidden = true;
    // Separators are left out, and so are 118 and 119, whose check state and drop-down a
    // ChevronItem cannot carry.
    if (!hidden || (b.fsStyle & BTNS_SEP) || b.idCommand == 118 || b.idCommand == 119) continue;
    items.push_back({b.idCommand, buttonText(toolbar, b.idCommand), (b.fsState & TBSTATE_ENABLED) != 0});
  }
  return items;
}

LRESULT CApplication::OnChevron(int, LPNMHDR header, BOOL& handled) {
  auto* chevron = reinterpret_cast<NMREBARCHEVRON*>(header);
  HWND toolbar = nullptr;
  if (chevron->wID == ATL_IDW_BAND_FIRST + 2) toolbar = mainToolbar_;
  if (chevron->wID == kStreamsBand) toolbar = streamsToolbar_.m_hWnd;
  if (!toolbar || header->hwndFrom != rebar_) {
    handled = FALSE;
    return 0;
  }
  RECT band{};
  ::SendMessageW(rebar_, RB_GETRECT, chevron->uBand, LPARAM(&band));
  POINT topLeft{band.left, band.top}, bottomRight{band.right, band.bottom};
  ::ClientToScreen(rebar_, &topLeft);
  ::ClientToScreen(rebar_, &bottomRight);
  // The rightmost 16 pixels do not count as room for buttons: in a band ending at x 516 the limit
  // is 500, so a button ending at 505 goes into the menu.
  const RECT screenBand{topLeft.x, topLeft.y, bottomRight.x - 16, bottomRight.y};
  const std::vector<ChevronItem> items = chevronItems(toolbar, screenBand);
  if (items.empty()) {
    handled = FALSE;
    return 0;
  }
  const bool streams = toolbar == streamsToolbar_.m_hWnd;
  HMENU menu = CreatePopupMenu();
  // A saved stream's entry shows the stream picture beside its name.
  const std::string streamPicture = viewerBitmapFolder() + "/257.png";
  for (const ChevronItem& item : items) {
    const UINT flags = MF_STRING | (item.enabled ? 0 : MF_GRAYED);
    if (!streams) {
      AppendMenuW(menu, flags, UINT_PTR(item.command), item.text.c_str());
      continue;
    }
    AppendMenuW(menu, flags, UINT_PTR(item.command), "");
    SetMenuItemLook(menu, UINT(item.command), FALSE, (" " + item.text).c_str(), streamPicture.c_str());
  }
  POINT at{chevron->rc.left, chevron->rc.bottom};
  ::ClientToScreen(rebar_, &at);
  // Stored before the menu opens, because TrackPopupMenu returns only after it has closed. The
  // chosen command goes to the owner window: the streams toolbar for its own items, the frame for
  // the main toolbar's.
  lastChevronMenu_ = items;
  TrackPopupMenu(menu, TPM_LEFTALIGN | TPM_TOPALIGN, at.x, at.y, 0, streams ? streamsToolbar_.m_hWnd : m_hWnd,
                 nullptr);
  DestroyMenu(menu);
  return 0;
}

// ---------------------------------------------------------------- commands
std::string CApplication::helpFile() {
  // With /opt/app/bin as the executable folder this gives /opt/app/share/lumora/help/index.html.
  // It can throw _com_error, which OnProgram catches.
  return (std::filesystem::path(executableFolder()).parent_path() / "share/lumora/help/index.html").string();
}

void CApplication::openExternal(const std::string& target) {
  if (externalOpener) {
    externalOpener(target);
    return;
  }
  // With a null verb the shell uses the target's default action, so the help file and web
  // addresses take the same path.
  ShellExecuteW(nullptr, nullptr, target.c_str(), nullptr, nullptr, 1);
}

LRESULT CApplication::OnSearchCommand(WORD, WORD, HWND, BOOL&) {
  if (!searchModel) return 0;
  const std::string text = queryBox_.getQueryText();
  const bool broad = text.empty() || text == "*";
  const bool narrowed = searchModel->isDocFilterEnabled() && !searchModel->getDocFilterQuery().empty();
  // An empty query or a lone "*" needs confirming unless a document filter that is both enabled
  // and non-empty narrows it; the date filter is not consulted. A 0 from the dialog ends the
  // command before the model is touched, and the query box keeps its text.
  if (broad && !narrowed && settingIsTrue(kShowQueryWarning)) {
    CWarningDialog warning(269, kShowQueryWarning);
    if (warning.run(GetActiveWindow()) == 0) return 0;
  }
  // The query, mode and filters must be in place before search(), which takes no arguments. Mode 0
  // comes with dropped channel filters, while OnRefine uses mode 1 and leaves them alone.
  searchModel->setQuery(text, false);
  searchModel->setMode(0);
  searchModel->clearChannelFilters();
  searchModel->search();
  queryBox_.setQueryText("");
  return 0;
}

LRESULT CApplication::OnRefine(WORD, WORD, HWND, BOOL&) {
  if (!searchModel) return 0;
  searchModel->setQuery(queryBox_.getQueryText(), false);
  searchModel->setMode(1);
  searchModel->search();
  queryBox_.setQueryText("");
  return 0;
}

LRESULT CApplication::OnFilterToggle(WORD, WORD id, HWND, BOOL&) {
  if (!searchModel || !mainToolbar_) return 0;
  // The toolbar flips a BTNS_CHECK button before sending its command, so the state read here is
  // already the new one and must not be inverted.
  const bool on = ::SendMessageW(mainToolbar_, TB_ISBUTTONCHECKED, id, 0) != 0;
  if (id == 118)
    searchModel->setDocFilterEnabled(on);
  else
    searchModel->setDateFilterEnabled(on);
  searchModel->refresh();
  return 0;
}

LRESULT CApplication::OnStreamWizard(WORD, WORD, HWND, BOOL&) {
  if (!searchModel) return 0;
  try {
    IQORDialogPtr dialog;
    ComCheck(dialog.CreateInstance(CLSID_QORDialog, nullptr, CLSCTX_ALL));
    // The page works on this builder's document through the argument, so the builder has to
    // outlive the dialog. The result itself carries just a yes or no.
    CQueryBuilder builder;
    VARIANT result;
    const std::string page = "res://" + folders::executable() + "/qwizard.htm";
    // The page reaches the document through its text.
    CComPtr<IDispatch> argument;
    ComCheck(documentdispatch::documentDispatch(builder.getDocument(), &argument.p));
    ComCheck(dialog->showModalDialog(page, _variant_t(static_cast<IDispatch*>(argument.p)),
                                     _variant_t("center: yes; resizable: no; dialogWidth: 680; dialogHeight: 435"),
                                     &result));
    _variant_t answer(result);
    // Anything but a boolean true counts as a cancel, including an empty result.
    if (answer.vt != VT_BOOL || answer.boolVal == VARIANT_FALSE) return 0;
    openWizardStream(builder);
  } catch (const _com_error& e) {
    MessageBoxW(m_hWnd, ("The Stream Wizard failed: " + e.ErrorMessage()).c_str(), "Stream Wizard",
                MB_OK | MB_ICONWARNING);
  }
  return 0;
}

// Requires searchModel to be set, which OnStreamWizard checks before calling.
bool CApplication::openWizardStream(CQueryBuilder& builder) {
  CLumoraStream stream;
  // A stream whose stamp failed is half made: it is not opened.
  if (!builder.buildStream(stream)) {
    MessageBoxW(m_hWnd, "The Stream Wizard could not build the Stream.", "Stream Wizard", MB_OK | MB_ICONWARNING);
    return false;
  }
  // The catalogs are all enabled and written into the stream, and its wizard mark is set, before
  // openStream is handed the stream.
  MSXML2::IXMLDOMDocument2Ptr catalogs = searchModel->createCatalogFilter();
  searchModel->enableAllCatalogs(catalogs);
  searchModel->writeCatalogsToStream(stream, catalogs);
  stream.setFromWizard(true);
  searchModel->openStream(stream);
  return true;
}

LRESULT CApplication::OnStreamDialog(WORD, WORD id, HWND, BOOL&) {
  if (!searchModel) return 0;
  // Only saving needs a current stream; opening and creating go straight to the dialog.
  if (id == 277 && !searchModel->hasStream()) {
    MessageBoxW(m_hWnd, "Cannot save an empty Stream. Please do a Search first.", "", MB_OK);
    return 0;
  }
  CStreamDialog dialog(searchModel, id == 276 ? CStreamDialog::kOpen
                                    : id == 277 ? CStreamDialog::kSave
                                                : CStreamDialog::kCreate);
  const INT_PTR result = dialog.DoModal(GetActiveWindow());
  // DoModal can return 0 or -1 when the dialog could not run, so cancelling is not the only result
  // to rule out. After a save or create, nothing more is done here.
  if (id == 276 && result != IDCANCEL && result > 0) searchModel->openStreamByName(dialog.getName());
  return 0;
}

LRESULT CApplication::OnDeleteStream(WORD, WORD, HWND, BOOL&) {
  if (!searchModel || !substreams) return 0;
  CLumoraStream current = searchModel->getStream();
  const std::string name = current.getName();
  const std::string question = "Are you sure you want to delete the '" + name + "' stream?";
  // No is the default button, so a stray Enter deletes nothing. The saved state is refreshed only
  // if remove reports success.
  if (MessageBoxW(m_hWnd, question.c_str(), "Delete Stream", MB_YESNO | MB_DEFBUTTON2 | MB_ICONQUESTION) != IDYES)
    return 0;
  if (substreams->remove(current)) searchModel->refreshSavedState("");
  return 0;
}

LRESULT CApplication::OnManageStreams(WORD, WORD, HWND, BOOL&) {
  if (!searchModel) return 0;
  CManageStreamsDialog dialog(searchModel);
  dialog.DoModal(GetActiveWindow());
  return 0;
}

LRESULT CApplication::OnShowStreamsToolbar(WORD, WORD, HWND, BOOL&) {
  // The flag, the band and the menu's check mark change together. The layout is redone last, since
  // showing or hiding a band can change the rebar's height.
  showStreamsToolbar_ = !showStreamsToolbar_;
  showBand(kStreamsBand, showStreamsToolbar_);
  CheckMenuItem(menu_, 336, MF_BYCOMMAND | (showStreamsToolbar_ ? MF_CHECKED : MF_UNCHECKED));
  updateLayout();
  return 0;
}

LRESULT CApplication::OnViewToolbar(WORD, WORD, HWND, BOOL&) {
  showFindBand_ = !showFindBand_;
  showBand(kFindBand, showFindBand_);
  CheckMenuItem(menu_, 59392, MF_BYCOMMAND | (showFindBand_ ? MF_CHECKED : MF_UNCHECKED));
  updateLayout();
  return 0;
}

LRESULT CApplication::OnViewStatusBar(WORD, WORD, HWND, BOOL&) {
  if (statusBar_ && statusBar_->m_hWnd) {
    // No flag is kept for the status bar: its state is read from the window before the change, so
    // the new check mark is the opposite of shown.
    const bool shown = statusBar_->IsWindowVisible();
    statusBar_->ShowWindow(shown ? SW_HIDE : SW_SHOW);
    CheckMenuItem(menu_, 59393, MF_BYCOMMAND | (shown ? MF_UNCHECKED : MF_CHECKED));
  }
  updateLayout();
  return 0;
}

LRESULT CApplication::OnProgram(WORD, WORD id, HWND, BOOL&) {
  // Errors from starting a program or finding the help file end in this handler without a message
  // to the user. Command 341 has its own catch, which also logs the failure.
  try {
    switch (id) {
      case 228: startProgram("qorLmrAdmin", "/admin"); break;
      case 32772: startProgram("qorScratchPad", ""); break;
      case 252: startProgram("qorLumoraMeter", ""); break;
      case 341:
        try {
          startProgram("qorArchiver", "");
        } catch (const _com_error& e) {
          g_warning("OnArchiveApplet failed: %s", e.ErrorMessage().c_str());
        }
        break;
      case 301: {
        openExternal(helpFile());
        break;
      }
      default: break;
    }
  } catch (const _com_error&) {
  }
  return 0;
}

LRESULT CApplication::OnWebPage(WORD, WORD id, HWND, BOOL&) {
  CWaitCursor wait;
  // The message map sends only 281 and 282 here, so the second address stands for 282.
  openExternal(id == 281 ? kSupportAddress : kCommunityAddress);
  return 0;
}

LRESULT CApplication::OnClearHistory(WORD, WORD, HWND, BOOL&) {
  if (!history) return 0;
  // Clearing a filled history needs a confirmation with No as the default; an empty one only
  // brings a notice.
  if (history->getCount() > 0) {
    const int answer = MessageBoxW(m_hWnd, "Are you sure you want to clear the search history?", "Search History",
                                   MB_YESNO | MB_DEFBUTTON2 | MB_ICONQUESTION);
    if (answer == IDYES || answer == IDOK) history->clear();
  } else {
    MessageBoxW(m_hWnd, "The search history list is already empty.", "Search History", MB_OK | MB_ICONINFORMATION);
  }
  return 0;
}

// The streams toolbar's buttons reach the frame through the rebar: handed
// back to the toolbar; other commands of the range are not its own.
LRESULT CApplication::OnStreamButton(WORD code, WORD id, HWND control, BOOL& handled) {
  // With 5 buttons, ids at offsets 0 to 4 from the first stream command are passed on and offset 5
  // is declined. Without the toolbar window the count is 0, so every id is declined.
  const int count = streamsToolbar_.m_hWnd ? int(streamsToolbar_.SendMessage(TB_BUTTONCOUNT)) : 0;
  if (id - CStreamsToolBar::kFirstStreamCommand >= count) {
    handled = FALSE;
    return 0;
  }
  streamsToolbar_.SendMessage(WM_COMMAND, MAKEWPARAM(id, code), LPARAM(control));
  return 0;
}
