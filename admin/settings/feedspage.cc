/*
 * Shows the stored feeds as a checked list and lets the user add, edit, remove, import and export
 * them before one final store. The entries live in feeds_, and list row i stands for feeds_[i], so
 * both are changed together. Data comes in through onInitDialog, is put into the controls by
 * onSetActive, read back by onKillActive and written by updateConfiguration, which then compares
 * the enabled addresses with those found at load to decide on follow-up work. The dialogs work on
 * copies, and the page takes their results only after OK. filling_ keeps the page's own list
 * changes from being taken for clicks.
 */
#include "admin/settings/feedspage.h"

#include "admin/settings/catalogscopes.h"
#include "admin/settings/listview.h"
#include "admin/settings/pagebox.h"
#include "catalog/catalogaccessor.h"
#include "monitors/qormonitor.h"
#include "platform/com/com.h"
#include "platform/ui/commdlg.h"

#include <mutex>

namespace {

constexpr char kProduct[] = "Brevimark Lumora";
// Label and pattern pairs, each part ended by a NUL and the whole by an empty part. The literal's
// own terminator supplies that last NUL, so a copy made as a plain C string would stop after the
// first label.
constexpr char kOpmlFilter[] = "OPML Files (*.opml)\0*.opml\0All Files (*.*)\0*.*\0";

// Guards gFileChooser, which setFileChooser writes and chooseFile copies. It is not held while a
// chooser runs.
std::mutex gHookMutex;
CFeedsPage::FileChooser gFileChooser;

void showMessage(const std::string& text) {
  pageMessageBox(nullptr, text, kProduct, MB_OK);
}

// Reads a control's text through a buffer with one extra byte for the terminator, then cuts it at
// the first NUL, since fewer characters can arrive than the length announced. An empty control
// gives an empty string, which updateEnabled relies on to hold back OK.
std::string controlText(HWND window) {
  const int length = GetWindowTextLengthW(window);
  std::string text(size_t(length) + 1, '\0');
  GetWindowTextW(window, text.data(), length + 1);
  text.resize(std::char_traits<char>::length(text.c_str()));
  return text;
}

// The interval of an up-down in 1..1000 and its unit list, in hours.
uint16_t hoursOf(HWND upDown, HWND unit) {
  // UDM_GETPOS carries the position in its low word and an error flag in the high one, which must
  // not leak into the number. The clamp turns 0 into 1 and 5000 into 1000.
  long value = long(LOWORD(SendMessageW(upDown, UDM_GETPOS, 0, 0)));
  if (value < 1) value = 1;
  if (value > 1000) value = 1000;
  const LRESULT selected = SendMessageW(unit, CB_GETCURSEL, 0, 0);
  // Sixteen bytes hold either unit word added by setUpInterval. CB_GETLBTEXT is given no buffer
  // size, so a longer unit needs a larger buffer. With nothing selected the text stays empty and
  // the value counts as hours.
  std::string text(16, '\0');
  if (selected != CB_ERR) SendMessageW(unit, CB_GETLBTEXT, WPARAM(selected), LPARAM(text.data()));
  text.resize(std::char_traits<char>::length(text.c_str()));
  // The unit is recognised by its text, which has to match the word setUpInterval adds. The
  // largest result is 1000 days, or 24000 hours, and fits 16 bits; a limit above 2730 days would
  // not.
  return uint16_t(text == "Days" ? value * 24 : value);
}

// Registers the templates of the page and both dialogs once per process, as a function-local
// static is initialized a single time even when several threads arrive. The constructors call it,
// so a template exists before its window is created.
void registerTemplates() {
  static const bool registered = [] {
    DialogTemplate page;
    page.title = "Dialog";
    page.style = WS_CHILD | DS_CONTROL;
    page.cx = 290;
    page.cy = 257;
    // Each item gives class, id, text and style, then x, y, width and height. UDS_SETBUDDYINT
    // makes an up-down write its position into its buddy, but the buddy itself is assigned later
    // with UDM_SETBUDDY.
    page.items = {
        {"Button", IDC_STATIC, "RSS Feeds", BS_GROUPBOX, 7, 7, 276, 170},
        {WC_LISTVIEWW, CFeedsPage::kList, "", LVS_REPORT | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP, 14, 19, 262,
         132},
        {"Button", CFeedsPage::kNew, "&New...", BS_PUSHBUTTON | WS_TABSTOP, 14, 156, 48, 14},
        {"Button", CFeedsPage::kRemove, "&Remove", BS_PUSHBUTTON | WS_TABSTOP, 66, 156, 48, 14},
        {"Button", CFeedsPage::kImport, "&Import...", BS_PUSHBUTTON | WS_TABSTOP, 118, 156, 48, 14},
        {"Button", CFeedsPage::kExport, "&Export...", BS_PUSHBUTTON | WS_TABSTOP, 170, 156, 48, 14},
        {"Button", CFeedsPage::kProperties, "&Properties...", BS_PUSHBUTTON | WS_TABSTOP, 222, 156, 54, 14},
        {"Button", IDC_STATIC, "Feeds Monitoring", BS_GROUPBOX, 7, 182, 276, 62},
        {"Button", CFeedsPage::kPause, "P&ause Feeds Monitoring", BS_AUTOCHECKBOX | WS_TABSTOP, 14, 194, 200, 10},
        {"Static", IDC_STATIC, "Check for new feed documents every", 0, 14, 211, 124, 8},
        {"Edit", CFeedsPage::kInterval, "", ES_NUMBER | WS_BORDER | WS_TABSTOP, 140, 209, 36, 12},
        {UPDOWN_CLASSW, CFeedsPage::kIntervalUpDown, "", UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS, 176, 209,
         10, 12},
        {"Static", IDC_STATIC, "&minutes.", 0, 190, 211, 40, 8},
        {"Button", CFeedsPage::kThumbnails, "&Thumbnail feed documents", BS_AUTOCHECKBOX | WS_TABSTOP, 14, 228,
         200, 10},
    };
    RegisterDialogTemplate(nullptr, CFeedsPage::IDD, page);

    DialogTemplate properties;
    properties.title = "RSS Feed Properties";
    properties.cx = 260;
    properties.cy = 150;
    properties.items = {
        {"Button", CFeedPropertiesDialog::kEnabled, "&Enabled", BS_AUTOCHECKBOX | WS_TABSTOP, 7, 7, 100, 10},
        {"Static", IDC_STATIC, "&Name:", 0, 7, 24, 40, 8},
        {"Edit", CFeedPropertiesDialog::kName, "", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 50, 22, 203, 14},
        {"Static", IDC_STATIC, "&URL:", 0, 7, 42, 40, 8},
        {"Edit", CFeedPropertiesDialog::kUrl, "", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 50, 40, 203, 14},
        {"Button", CFeedPropertiesDialog::kExpire, "E&xpire documents every", BS_AUTOCHECKBOX | WS_TABSTOP, 7, 62,
         100, 10},
        {"Edit", CFeedPropertiesDialog::kInterval, "", ES_NUMBER | WS_BORDER | WS_TABSTOP, 110, 60, 36, 12},
        {UPDOWN_CLASSW, CFeedPropertiesDialog::kIntervalUpDown, "",
         UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS, 146, 60, 10, 12},
        {"ComboBox", CFeedPropertiesDialog::kUnit, "", CBS_DROPDOWNLIST | WS_TABSTOP, 160, 60, 60, 40},
        {"Button", CFeedPropertiesDialog::kSummary, "Open as &summary", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP,
         7, 82, 150, 10},
        {"Button", CFeedPropertiesDialog::kFull, "Open as &full article", BS_AUTORADIOBUTTON, 7, 95, 150, 10},
        {"Button", IDOK, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 149, 129, 50, 14},
        {"Button", IDCANCEL, "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 203, 129, 50, 14},
    };
    RegisterDialogTemplate(nullptr, CFeedPropertiesDialog::IDD, properties);

    DialogTemplate import;
    import.title = "Import Feeds";
    import.cx = 260;
    import.cy = 200;
    import.items = {
        {WC_LISTVIEWW, CImportFeedsDialog::kList, "", LVS_REPORT | WS_BORDER | WS_TABSTOP, 7, 7, 246, 100},
        {"Button", CImportFeedsDialog::kEnabled, "&Enabled", BS_AUTOCHECKBOX | WS_TABSTOP, 7, 112, 100, 10},
        {"Button", CImportFeedsDialog::kExpire, "E&xpire documents every", BS_AUTOCHECKBOX | WS_TABSTOP, 7, 127,
         100, 10},
        {"Edit", CImportFeedsDialog::kInterval, "", ES_NUMBER | WS_BORDER | WS_TABSTOP, 110, 125, 36, 12},
        {UPDOWN_CLASSW, CImportFeedsDialog::kIntervalUpDown, "", UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS,
         146, 125, 10, 12},
        {"ComboBox", CImportFeedsDialog::kUnit, "", CBS_DROPDOWNLIST | WS_TABSTOP, 160, 125, 60, 40},
        {"Button", CImportFeedsDialog::kSummary, "Open as &summary", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 7,
         145, 150, 10},
        {"Button", CImportFeedsDialog::kFull, "Open as &full article", BS_AUTORADIOBUTTON, 7, 158, 150, 10},
        {"Button", IDOK, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 149, 179, 50, 14},
        {"Button", IDCANCEL, "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 203, 179, 50, 14},
    };
    RegisterDialogTemplate(nullptr, CImportFeedsDialog::IDD, import);
    return true;
  }();
  (void)registered;
}

// Splits stored hours into a number and a unit, the reverse of hoursOf. A multiple of 24 is shown
// in days: 168 becomes 7 with Days, while 36 stays 36 with Hours. An entry of 48 hours therefore
// reopens as 2 days.
void setUpInterval(HWND dialog, int upDown, int buddy, int unit, uint16_t hours) {
  SendMessageW(GetDlgItem(dialog, upDown), UDM_SETBUDDY, WPARAM(GetDlgItem(dialog, buddy)), 0);
  // MAKELONG takes the maximum first and the minimum second. The range of 1 to 1000 applies to
  // either unit and matches the clamp in hoursOf.
  SendMessageW(GetDlgItem(dialog, upDown), UDM_SETRANGE, 0, MAKELONG(1000, 1));
  HWND units = GetDlgItem(dialog, unit);
  SendMessageW(units, CB_ADDSTRING, 0, LPARAM("Hours"));
  SendMessageW(units, CB_ADDSTRING, 0, LPARAM("Days"));
  const bool days = hours % 24 == 0;
  SendMessageW(GetDlgItem(dialog, upDown), UDM_SETPOS, 0, MAKELONG(days ? hours / 24 : hours, 0));
  // The index follows the order of the two CB_ADDSTRING calls, which holds because the unit lists
  // are created without CBS_SORT.
  SendMessageW(units, CB_SETCURSEL, days ? 1 : 0, 0);
}

}  // namespace

// ---------------------------------------------------------------- Feed Properties

CFeedPropertiesDialog::CFeedPropertiesDialog(const FeedEntry* given, const std::vector<FeedEntry>& others)
    : isNew_(given == nullptr), others_(others) {
  registerTemplates();
  // A null pointer means a new feed: the FeedEntry defaults stay and originalUrl_ is empty.
  // Otherwise the starting address is remembered for the duplicate check in onCommand.
  if (given) feed = *given;
  originalUrl_ = feed.url;
}

// Fills the controls with the starting values of a new feed (enabled, expiring after 7 days,
// opened as summary) or with those of the given one. updateEnabled comes last because it works
// from the checks and texts set here.
LRESULT CFeedPropertiesDialog::onInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  if (isNew_) {
    CheckDlgButton(m_hWnd, kEnabled, BST_CHECKED);
    CheckDlgButton(m_hWnd, kExpire, BST_CHECKED);
    setUpInterval(m_hWnd, kIntervalUpDown, kInterval, kUnit, 7 * 24);
    CheckDlgButton(m_hWnd, kSummary, BST_CHECKED);
    SetWindowTextW(m_hWnd, "New RSS Feed");
  } else {
    CheckDlgButton(m_hWnd, kEnabled, feed.enabled ? BST_CHECKED : BST_UNCHECKED);
    SetDlgItemTextW(m_hWnd, kName, feed.name.c_str());
    SetDlgItemTextW(m_hWnd, kUrl, feed.url.c_str());
    CheckDlgButton(m_hWnd, kExpire, feed.expire ? BST_CHECKED : BST_UNCHECKED);
    setUpInterval(m_hWnd, kIntervalUpDown, kInterval, kUnit, feed.expireInterval);
    // Only 1 selects the full article. Any other stored value is shown as summary and becomes 0
    // once the dialog is confirmed.
    CheckDlgButton(m_hWnd, feed.openMode == 1 ? kFull : kSummary, BST_CHECKED);
  }
  updateEnabled();
  CenterWindow(GetParent());
  return TRUE;
}

void CFeedPropertiesDialog::updateEnabled() {
  const bool enabled = IsDlgButtonChecked(m_hWnd, kEnabled) == BST_CHECKED;
  // Unchecking an existing feed locks its fields but keeps OK usable, so it can simply be switched
  // off. A new feed skips this branch, since it still needs a name and an address even when it
  // starts out disabled.
  if (!isNew_ && !enabled) {
    for (int id : {kName, kUrl, kExpire, kInterval, kIntervalUpDown, kUnit, kSummary, kFull})
      ::EnableWindow(GetDlgItem(id), FALSE);
    ::EnableWindow(GetDlgItem(IDOK), TRUE);
    return;
  }
  // The fields are enabled again here because an earlier call may have locked them. The interval
  // controls follow the expire check, and OK needs both a name and an address.
  for (int id : {kName, kUrl, kExpire, kSummary, kFull}) ::EnableWindow(GetDlgItem(id), TRUE);
  const bool expire = IsDlgButtonChecked(m_hWnd, kExpire) == BST_CHECKED;
  for (int id : {kInterval, kIntervalUpDown, kUnit}) ::EnableWindow(GetDlgItem(id), expire);
  ::EnableWindow(GetDlgItem(IDOK),
                 !controlText(GetDlgItem(kName)).empty() && !controlText(GetDlgItem(kUrl)).empty());
}

// Clicks on the two check boxes and each edit of the name or address rerun updateEnabled. Commands
// other than these, OK and Cancel are reported as unhandled.
LRESULT CFeedPropertiesDialog::onCommand(UINT, WPARAM wParam, LPARAM, BOOL& handled) {
  const int id = LOWORD(wParam);
  const int code = HIWORD(wParam);
  if (id == kEnabled || id == kExpire || ((id == kName || id == kUrl) && code == EN_CHANGE)) {
    updateEnabled();
    return 0;
  }
  if (id == IDCANCEL) {
    EndDialog(IDCANCEL);
    return 0;
  }
  if (id != IDOK) {
    handled = FALSE;
    return 0;
  }
  // Collected in a local entry and copied to feed only after the duplicate check, so a refused
  // address leaves feed untouched and the dialog open for correction.
  FeedEntry result;
  result.enabled = IsDlgButtonChecked(m_hWnd, kEnabled) == BST_CHECKED;
  result.name = controlText(GetDlgItem(kName));
  result.url = controlText(GetDlgItem(kUrl));
  result.expire = IsDlgButtonChecked(m_hWnd, kExpire) == BST_CHECKED;
  result.expireInterval = hoursOf(GetDlgItem(kIntervalUpDown), GetDlgItem(kUnit));
  result.openMode = IsDlgButtonChecked(m_hWnd, kSummary) == BST_CHECKED ? 0 : 1;
  // others_ holds the page's whole list, the edited feed included. Without this comparison an
  // unchanged address would match its own entry and OK would be refused. The match is exact, so
  // another letter case counts as another feed.
  if (result.url != originalUrl_)
    for (const FeedEntry& other : others_)
      if (other.url == result.url) {
        showMessage(kDuplicate);
        return 0;
      }
  feed = result;
  EndDialog(IDOK);
  return 0;
}

// ---------------------------------------------------------------- Import Feeds

CImportFeedsDialog::CImportFeedsDialog(std::vector<FeedEntry> found) : found_(std::move(found)) {
  registerTemplates();
}

// Lists the found feeds by name, all checked, above the settings they will share. On OK the names
// and addresses are read back from columns 1 and 2, so those cells must hold the full texts.
LRESULT CImportFeedsDialog::onInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  HWND list = GetDlgItem(kList);
  SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT);
  RECT client{};
  ::GetClientRect(list, &client);
  addColumn(list, 0, "", client.right / 10, LVCFMT_CENTER);
  addColumn(list, 1, "Name", client.right * 4 / 10);
  addColumn(list, 2, "URL", client.right / 2);
  setUpInterval(m_hWnd, kIntervalUpDown, kInterval, kUnit, 7 * 24);
  CheckDlgButton(m_hWnd, kEnabled, BST_CHECKED);
  CheckDlgButton(m_hWnd, kExpire, BST_CHECKED);
  CheckDlgButton(m_hWnd, kSummary, BST_CHECKED);
  std::vector<FeedEntry> sorted;
  for (const FeedEntry& feed : found_) insertSorted(sorted, feed);
  for (size_t i = 0; i < sorted.size(); ++i) {
    const int row = insertRow(list, int(i), "");
    setCellText(list, row, 1, sorted[i].name);
    setCellText(list, row, 2, sorted[i].url);
    setChecked(list, row, true);
  }
  CenterWindow(GetParent());
  return TRUE;
}

LRESULT CImportFeedsDialog::onCommand(UINT, WPARAM wParam, LPARAM, BOOL& handled) {
  const int id = LOWORD(wParam);
  if (id == kExpire) {
    const bool on = IsDlgButtonChecked(m_hWnd, kExpire) == BST_CHECKED;
    for (int control : {kInterval, kIntervalUpDown, kUnit}) ::EnableWindow(GetDlgItem(control), on);
    return 0;
  }
  HWND list = GetDlgItem(kList);
  if (id == IDCANCEL) {
    SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
    EndDialog(IDCANCEL);
    return 0;
  }
  if (id != IDOK) {
    handled = FALSE;
    return 0;
  }
  // One entry takes the settings for the whole import, and each checked row copies it and adds its
  // own name and address. Of the entries in found_, only the name and address reach the result.
  FeedEntry shared;
  shared.enabled = IsDlgButtonChecked(m_hWnd, kEnabled) == BST_CHECKED;
  shared.expire = IsDlgButtonChecked(m_hWnd, kExpire) == BST_CHECKED;
  shared.expireInterval = hoursOf(GetDlgItem(kIntervalUpDown), GetDlgItem(kUnit));
  shared.openMode = IsDlgButtonChecked(m_hWnd, kSummary) == BST_CHECKED ? 0 : 1;
  const int rows = int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  for (int row = 0; row < rows; ++row) {
    // Unchecked rows are passed over. OK with no row checked leaves feeds empty, and the page then
    // adds nothing.
    if (!isChecked(list, row)) continue;
    FeedEntry feed = shared;
    feed.name = cellText(list, row, 1);
    feed.url = cellText(list, row, 2);
    feeds.push_back(feed);
  }
  SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
  EndDialog(IDOK);
  return 0;
}

// TRUE in answer to LVN_ITEMCHANGING refuses the change. Only a change that would set
// LVIS_SELECTED is refused; a click on a check box alters the state image bits and goes through.
LRESULT CImportFeedsDialog::onNotify(UINT, WPARAM, LPARAM lParam, BOOL& handled) {
  const auto* header = reinterpret_cast<const NMHDR*>(lParam);
  if (header->idFrom == UINT_PTR(kList) && header->code == LVN_ITEMCHANGING) {
    const auto* change = reinterpret_cast<const NMLISTVIEW*>(lParam);
    // Rows are checked, never selected.
    return (change->uChanged & LVIF_STATE) && (change->uNewState & LVIS_SELECTED) ? TRUE : FALSE;
  }
  handled = FALSE;
  return 0;
}

// ---------------------------------------------------------------- the page

void CFeedsPage::setFileChooser(FileChooser chooser) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  gFileChooser = std::move(chooser);
}

CFeedsPage::CFeedsPage() : CConfigPage(IDD, "RSS Feeds") { registerTemplates(); }

BOOL CFeedsPage::ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                                      DWORD mapId) {
  if (mapId == 0 && message == WM_INITDIALOG) {
    onInitDialog();
    result = TRUE;
    return TRUE;
  }
  if (mapId == 0 && message == WM_COMMAND) {
    result = 0;
    switch (LOWORD(wParam)) {
      case kNew: onNew(); return TRUE;
      case kRemove: onRemove(); return TRUE;
      case kImport: onImport(); return TRUE;
      case kExport: onExport(); return TRUE;
      case kProperties: onProperties(); return TRUE;
      case kPause:
        // paused_ follows the click at once and updateEnabled opens or closes the interval fields.
        // onKillActive reads the box again before anything is stored.
        paused_ = IsDlgButtonChecked(m_hWnd, kPause) == BST_CHECKED;
        updateEnabled();
        return TRUE;
      default: break;
    }
  }
  if (mapId == 0 && message == WM_NOTIFY) {
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (header->idFrom == UINT_PTR(kList) && header->code == LVN_ITEMCHANGED) {
      onItemChanged(*reinterpret_cast<const NMLISTVIEW*>(lParam));
      result = 0;
      return TRUE;
    }
  }
  return CConfigPage::ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId);
}

// Builds the list and loads the settings when the page's window is created. The thumbnail, pause
// and interval values only reach members here; onSetActive shows them in the controls.
void CFeedsPage::onInitDialog() {
  HWND list = GetDlgItem(kList);
  SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT | LVS_EX_LABELTIP);
  RECT client{};
  ::GetClientRect(list, &client);
  const int width = client.right;
  // The percentages add up to 200, so the columns are twice as wide as the list and it scrolls
  // sideways, which leaves room for long addresses.
  addColumn(list, 0, "Enabled", width * 20 / 100, LVCFMT_CENTER);
  addColumn(list, 1, "Name", width * 40 / 100);
  addColumn(list, 2, "URL", width * 90 / 100);
  addColumn(list, 3, "Expires", width * 30 / 100);
  addColumn(list, 4, "Open As", width * 20 / 100);
  SendMessageW(GetDlgItem(kIntervalUpDown), UDM_SETBUDDY, WPARAM(GetDlgItem(kInterval)), 0);
  SendMessageW(GetDlgItem(kIntervalUpDown), UDM_SETRANGE, 0, MAKELONG(32767, 30));
  try {
    IqorPropertiesPtr settings(userSettings_);
    if (!settings) _com_issue_errorex(E_NOINTERFACE, "The user settings answer no XPath");
    auto read = [&](const char* path, const char* fallback) {
      VARIANT value;
      ComCheck(settings->getXPath(path, _variant_t(fallback), &value));
      return std::string(_bstr_t(_variant_t(value)).str());
    };
    thumbnails_ = read("/*/feeds/@thumbnail", "false") == "true";
    paused_ = read("/*/feeds/@paused", "false") == "true";
    const std::string interval = read("/*/feeds/@check-interval", "60");
    char* end = nullptr;
    const long minutes = std::strtol(interval.c_str(), &end, 10);
    // end must have reached the terminator, so "60x" is refused like an empty text, and the bounds
    // keep the cast to 16 bits exact.
    if (interval.empty() || *end != '\0' || minutes < 0 || minutes > 65535)
      _com_issue_errorex(DISP_E_OVERFLOW, "The feeds' check interval is not a 16-bit number: " + interval);
    checkInterval_ = uint16_t(minutes);
    filling_ = true;
    for (FeedEntry& feed : parseFeedsList(read("/*/feeds/feeds-list", "<feeds-list />"))) {
      // Remembers the addresses enabled at load, the base that updateConfiguration compares with,
      // so later edits must not change it. The address is read before the next line moves the
      // entry away.
      if (feed.enabled) loadedEnabled_.insert(feed.url);
      insertFeed(std::move(feed));
    }
    filling_ = false;
  } catch (const _com_error& e) {
    filling_ = false;
    // feeds_ may be empty after a failed read, and storing it would wipe the stored feeds. The
    // flag makes updateConfiguration leave the list alone.
    loadFailed_ = true;
    MessageBoxW(nullptr, ("COM Exception: " + e.Description().str()).c_str(), kProduct, MB_OK);
  }
}

// Rewrites the cells and check mark of one row from feeds_. filling_ is raised because these
// changes send LVN_ITEMCHANGED too; it is false on return, even if the caller had raised it.
void CFeedsPage::writeRow(int row) {
  HWND list = GetDlgItem(kList);
  const FeedEntry& feed = feeds_[size_t(row)];
  filling_ = true;
  setCellText(list, row, 1, feed.name);
  setCellText(list, row, 2, feed.url);
  setCellText(list, row, 3, expiresText(feed));
  setCellText(list, row, 4, openAsText(feed));
  setChecked(list, row, feed.enabled);
  filling_ = false;
}

// Puts the feed at its sorted place in feeds_ and a row at the same index in the list. feeds_
// comes first because writeRow reads the entry from there. A new row has no check mark of its own
// yet, so the insertion is covered by filling_ to keep onItemChanged from reading it as a choice.
void CFeedsPage::insertFeed(FeedEntry feed) {
  const size_t at = sortedInsertIndex(feeds_, feed.name);
  feeds_.insert(feeds_.begin() + std::ptrdiff_t(at), std::move(feed));
  const bool wasFilling = filling_;
  filling_ = true;
  insertRow(GetDlgItem(kList), int(at), "");
  filling_ = wasFilling;
  writeRow(int(at));
}

LRESULT CFeedsPage::onSetActive() {
  CheckDlgButton(m_hWnd, kThumbnails, thumbnails_ ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(m_hWnd, kPause, paused_ ? BST_CHECKED : BST_UNCHECKED);
  SendMessageW(GetDlgItem(kIntervalUpDown), UDM_SETPOS, 0, MAKELONG(checkInterval_, 0));
  updateEnabled();
  return 0;
}

void CFeedsPage::updateEnabled() {
  for (int id : {kThumbnails, kList, kNew, kImport, kExport, kPause}) ::EnableWindow(GetDlgItem(id), TRUE);
  // Remove can take several rows, Properties exactly one, so the buttons follow the selection
  // count.
  const int selected = int(SendMessageW(GetDlgItem(kList), LVM_GETSELECTEDCOUNT, 0, 0));
  ::EnableWindow(GetDlgItem(kRemove), selected >= 1);
  ::EnableWindow(GetDlgItem(kProperties), selected == 1);
  const bool running = IsDlgButtonChecked(m_hWnd, kPause) != BST_CHECKED;
  ::EnableWindow(GetDlgItem(kInterval), running);
  ::EnableWindow(GetDlgItem(kIntervalUpDown), running);
}

void CFeedsPage::onItemChanged(const NMLISTVIEW& change) {
  if (filling_) return;
  const UINT old = change.uOldState;
  // An old state that is exactly state image 1 (unchecked) or 2 (checked) marks a check box
  // change. Selection changes carry other bits and only refresh the buttons.
  if (old == INDEXTOSTATEIMAGEMASK(1) || old == INDEXTOSTATEIMAGEMASK(2)) {
    HWND list = GetDlgItem(kList);
    // An iItem of -1 stands for all rows, so then each entry is read again from its check mark.
    for (size_t row = 0; row < feeds_.size(); ++row)
      if (change.iItem == -1 || size_t(change.iItem) == row) feeds_[row].enabled = isChecked(list, int(row));
  }
  updateEnabled();
}

void CFeedsPage::onNew() {
  CFeedPropertiesDialog dialog(nullptr, feeds_);
  if (dialog.DoModal(GetActiveWindow()) == IDOK) insertFeed(dialog.feed);
}

void CFeedsPage::onRemove() {
  HWND list = GetDlgItem(kList);
  // The index advances only past rows that stay, since a deletion moves the next row into the same
  // place. With rows 1 and 2 selected, deleting row 1 brings the old row 2 to index 1, where it is
  // tested next.
  for (int row = 0; row < int(feeds_.size());) {
    const UINT state = UINT(SendMessageW(list, LVM_GETITEMSTATE, WPARAM(row), LVIS_SELECTED));
    if (state & LVIS_SELECTED) {
      feeds_.erase(feeds_.begin() + row);
      SendMessageW(list, LVM_DELETEITEM, WPARAM(row), 0);
    } else {
      ++row;
    }
  }
  updateEnabled();
}

void CFeedsPage::onProperties() {
  const int row = int(SendMessageW(GetDlgItem(kList), LVM_GETSELECTIONMARK, 0, 0));
  if (row < 0 || row >= int(feeds_.size())) return;
  CFeedPropertiesDialog dialog(&feeds_[size_t(row)], feeds_);
  if (dialog.DoModal(GetActiveWindow()) != IDOK) return;
  // The entry is replaced at its own index, so row and entry stay paired. The row keeps its place
  // even when the name changes.
  feeds_[size_t(row)] = dialog.feed;
  writeRow(row);
}

std::string CFeedsPage::chooseFile(bool save) {
  FileChooser chooser;
  {
    // The chooser is copied under the lock and called after it is released, so it may run long or
    // call setFileChooser itself without blocking on the mutex.
    std::lock_guard<std::mutex> lock(gHookMutex);
    chooser = gFileChooser;
  }
  if (chooser) return chooser(save);
  char file[1024] = {};
  OPENFILENAMEW ofn;
  ofn.hwndOwner = m_hWnd;
  ofn.lpstrFilter = kOpmlFilter;
  ofn.lpstrFile = file;
  ofn.nMaxFile = sizeof file;
  ofn.lpstrDefExt = "opml";
  ofn.Flags = OFN_HIDEREADONLY | (save ? OFN_OVERWRITEPROMPT : 0);
  const BOOL chosen = save ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn);
  return chosen ? std::string(file) : std::string();
}

void CFeedsPage::onImport() {
  const std::string file = chooseFile(false);
  if (file.empty()) return;
  // Disabled feeds count as known too, so an import does not offer an address that is already in
  // the list.
  std::set<std::string> known;
  for (const FeedEntry& feed : feeds_) known.insert(feed.url);
  CImportFeedsDialog dialog(importOpml(file, known));
  if (dialog.DoModal(GetActiveWindow()) != IDOK) return;
  for (const FeedEntry& feed : dialog.feeds) insertFeed(feed);
}

void CFeedsPage::onExport() {
  const std::string file = chooseFile(true);
  if (!file.empty()) exportOpml(file, feeds_);
}

LRESULT CFeedsPage::onKillActive() {
  // A value outside 30 to 32767 refuses to leave the page, and the members keep their earlier
  // values. visited_ is set only after this check and is what lets updateConfiguration write.
  if (!checkRange(GetDlgItem(kIntervalUpDown), GetDlgItem(kInterval), 30, 32767, "Feeds Settings",
                  "Check for new Feeds interval minutes", false))
    return TRUE;
  visited_ = true;
  thumbnails_ = IsDlgButtonChecked(m_hWnd, kThumbnails) == BST_CHECKED;
  paused_ = IsDlgButtonChecked(m_hWnd, kPause) == BST_CHECKED;
  checkInterval_ = uint16_t(LOWORD(SendMessageW(GetDlgItem(kIntervalUpDown), UDM_GETPOS, 0, 0)));
  return FALSE;
}

bool CFeedsPage::updateConfiguration(LPARAM) {
  if (!visited_) return true;
  std::set<std::string> enabledNow;
  try {
    IqorPropertiesPtr settings(userSettings_);
    if (!settings) _com_issue_errorex(E_NOINTERFACE, "The user settings answer no XPath");
    ComCheck(settings->setXPath("/*/feeds/@thumbnail", _variant_t(thumbnails_ ? "true" : "false")));
    ComCheck(settings->setXPath("/*/feeds/@paused", _variant_t(paused_ ? "true" : "false")));
    ComCheck(settings->setXPath("/*/feeds/@check-interval", _variant_t(std::to_string(checkInterval_))));
    // The three plain settings are stored even after a failed load. Returning here spares the list
    // and also skips the catalog and service steps, where an empty enabledNow would look as if all
    // feeds had been switched off.
    if (loadFailed_) return true;
    enabledNow = enabledAddresses(feeds_);
    ComCheck(settings->setXPath("/*/feeds/feeds-list", _variant_t(feedsListXml(feeds_))));
  } catch (const _com_error& e) {
    showMessage("COM Exception: " + e.Description().str());
    return true;
  }
  // The catalog is touched only when the enabled feeds change between none and some. From {} to
  // {a} the feeds folder is added as a scope, from {a} to {} stub files are deleted, and from {a}
  // to {a, b} nothing happens here.
  if (loadedEnabled_.empty() != enabledNow.empty()) {
    try {
      CCatalogAccessor accessor("feeds");
      IqorPropertiesPtr user;
      ComCheck(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
      IPropertiesPtr paths(user);
      BSTR value;
      ComCheck(paths->getUserFeedsPath(&value));
      const std::string folder = _bstr_t(value).str();
      if (!enabledNow.empty()) {
        addCatalogScope(accessor.getCatalogName(), folder, false, false);
        applyCatalogScopes(accessor, nullptr);
      } else {
        BSTR repository;
        ComCheck(user->getApplicationDataPath(&repository));
        deleteStubFiles(folder, "*.*", _bstr_t(repository).str(), false);
      }
    } catch (const _com_error& e) {
      showMessage("A COM exception occured configuring the Indexing Service: " + e.Description().str());
    } catch (...) {
      showMessage("An unknown exception occured configuring the Indexing Service");
    }
  }
  // In contrast to the catalog step, any difference in the set counts, {a} to {a, b} included, but
  // nothing is woken while paused. The list is already stored by now. Separate try blocks let this
  // step run even when the catalog step failed.
  if (!paused_ && enabledNow != loadedEnabled_) {
    try {
      IFeedsMonitorPtr service;
      ComCheck(service.CreateInstance(CLSID_FeedsService, nullptr, CLSCTX_ALL));
      ComCheck(service->wakeup());
    } catch (const _com_error& e) {
      showMessage("A COM exception occured configuring the Indexing Service: " + e.Description().str());
    } catch (...) {
      showMessage("An unknown exception occured configuring the Indexing Service");
    }
  }
  return true;
}
