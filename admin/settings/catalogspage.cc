/*
 * Shows the catalogs twice, as a check list of those searched by default and as a list to reindex
 * from. onSetActive fills both lists, onKillActive copies the check marks into entries_, and
 * updateConfiguration writes them when the sheet saves, by which time the lists no longer exist.
 * Reindexing does not wait for that save: onReindex collects the selected rows and runs
 * reindexCatalogs on a worker thread while the window's thread goes on dispatching messages. The
 * filling_ flag keeps check marks set by code from being handled as the user's.
 */
#include "admin/settings/catalogspage.h"

#include "admin/settings/listview.h"
#include "admin/settings/pagebox.h"
#include "admin/settings/sheetservices.h"
#include "catalog/catalogaccessor.h"
#include "indexsvc/qorlumorasvc.h"
#include "monitors/qormonitor.h"
#include "platform/ui/cursor.h"
#include "platform/com/com.h"
#include "runtime/files.h"
#include "thumbservice/qortmonitor.h"
#include "tray/progressdlg.h"

#include <atomic>
#include <thread>

namespace {

constexpr char kProduct[] = "Brevimark Lumora";
constexpr char kQuestionId[] = "{E66EC2D0-87C9-4fa3-9B16-1906FB502B65}";
constexpr char kConfirm[] =
    "Re-Indexing will empty the existing index(es) and re-scan and re-thumbnail all of the documents monitored "
    "by the Catalog(s). This may take a long time and affect the performance of other applications.\n"
    "Are you sure you'd like to re-index the Catalog?";

void registerTemplate() {
  // The static makes the registration run once, however many pages are made. The two "List
  // Control" statics only reserve a place and an id for the lists that listInPlaceOf creates.
  static const bool registered = [] {
    DialogTemplate page;
    page.title = "Catalogs";
    page.style = WS_CHILD | DS_CONTROL;
    page.cx = 279;
    page.cy = 276;
    page.items = {
        {"Button", IDC_STATIC, "Default Catalogs", BS_GROUPBOX, 7, 7, 265, 122},
        {"Static", IDC_STATIC, "Choose the catalogs that are searched when a search starts.", 0, 14, 18, 250, 8},
        {"Static", IDC_STATIC, "At least one catalog must be selected.", 0, 14, 28, 250, 8},
        {"Static", CCatalogsPage::kDefaultList, "Catalog List Control", 0, 14, 40, 250, 82},
        {"Button", IDC_STATIC, "Reindex", BS_GROUPBOX, 7, 134, 265, 135},
        {"Static", IDC_STATIC,
         "Select the catalogs to reindex, then click Reindex. Paused catalogs are not shown in this list.", 0,
         14, 145, 250, 16},
        {"Static", CCatalogsPage::kReindexList, "ReIndex List Control", 0, 14, 164, 250, 78},
        {"Button", CCatalogsPage::kReindex, "&Reindex", BS_PUSHBUTTON | WS_TABSTOP, 214, 248, 50, 14},
    };
    RegisterDialogTemplate(nullptr, CCatalogsPage::IDD, page);
    return true;
  }();
  (void)registered;
}

// A service that cannot be asked counts as enabled.
bool serviceEnabled(const CLSID& service) {
  try {
    ILumoraServicePtr object;
    ComCheck(object.CreateInstance(service, nullptr, CLSCTX_ALL));
    VARIANT_BOOL enabled = VARIANT_FALSE;
    ComCheck(object->get_enabled(&enabled));
    return enabled == VARIANT_TRUE;
  } catch (...) {
    return true;
  }
}

// A list view in place of its placeholder, with the placeholder's id.
HWND listInPlaceOf(HWND page, int id, const char* name, DWORD style, DWORD exStyle, double first,
                   double second) {
  // GetWindowRect gives screen coordinates while a child is placed in its parent's, hence the
  // conversion. The placeholder is destroyed before the list is made, so the id never names two
  // controls.
  HWND placeholder = GetDlgItem(page, id);
  RECT rect{};
  GetWindowRect(placeholder, &rect);
  POINT origin{rect.left, rect.top};
  ScreenToClient(page, &origin);
  const int width = rect.right - rect.left, height = rect.bottom - rect.top;
  DestroyWindow(placeholder);
  HWND list = CreateWindowExW(0, WC_LISTVIEWW, name,
                              WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_NOSORTHEADER |
                                  style,
                              origin.x, origin.y, width, height, page, HMENU(intptr_t(id)), nullptr, nullptr);
  SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, exStyle);
  // The widths are shares of the list: at 400 pixels, 0.68 and 0.28 give 272 and 112 and leave 16
  // over.
  addColumn(list, 0, "Catalog", int(width * first), LVCFMT_CENTER);
  addColumn(list, 1, "System Name", int(width * second));
  return list;
}

int rowCount(HWND list) { return int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); }

LPARAM rowParameter(HWND list, int row) {
  LVITEMW item;
  item.mask = LVIF_PARAM;
  item.iItem = row;
  SendMessageW(list, LVM_GETITEMW, 0, LPARAM(&item));
  return item.lParam;
}

UINT stateImage(HWND list, int row) {
  // The state image index sits in bits 12 to 15. With check boxes 1 is unchecked and 2 is checked:
  // 0x2000 gives 2. Callers test for "not 1", so a row without a state image, 0, counts as
  // checked.
  return (UINT(SendMessageW(list, LVM_GETITEMSTATE, WPARAM(row), LVIS_STATEIMAGEMASK)) & LVIS_STATEIMAGEMASK) >> 12;
}

// Puts a question to the customizers and reads the "answer" attribute; no answer means yes.
// Loading the document anew drops the answer to the previous question. `text` goes into the XML as
// it is, so it must hold no markup characters.
std::string answerTo(const MSXML2::IXMLDOMDocument2Ptr& question, const char* text) {
  if (question->loadXML(std::string("<question>") + text + "</question>") != VARIANT_TRUE)
    _com_issue_errorex(E_FAIL, "The question document does not load");
  askCustomizers(kQuestionId, 6, question);
  _variant_t answer = MSXML2::IXMLDOMElementPtr(question->get_documentElement())->getAttribute("answer");
  return answer.vt == VT_BSTR ? _bstr_t(answer).str() : std::string("yes");
}

}  // namespace

CCatalogsPage::CCatalogsPage() : CConfigPage(IDD, "Catalogs") { registerTemplate(); }

BOOL CCatalogsPage::ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                                         DWORD mapId) {
  if (mapId == 0 && message == WM_INITDIALOG) {
    onInitDialog();
    result = TRUE;
    return TRUE;
  }
  if (mapId == 0 && message == WM_COMMAND && LOWORD(wParam) == kReindex) {
    onReindex();
    result = 0;
    return TRUE;
  }
  if (mapId == 0 && message == WM_NOTIFY) {
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (header->code == LVN_ITEMCHANGED && header->idFrom == UINT_PTR(kReindexList)) {
      ::EnableWindow(GetDlgItem(kReindex),
                     SendMessageW(reindexList_, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED) >= 0);
      result = 0;
      return TRUE;
    }
    if (header->code == LVN_ITEMCHANGED && header->idFrom == UINT_PTR(kDefaultList)) {
      if (!filling_) onCheckChanged(*reinterpret_cast<const NMLISTVIEW*>(lParam));
      result = 0;
      return TRUE;
    }
  }
  return CConfigPage::ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId);
}

void CCatalogsPage::onInitDialog() {
  defaults_ = listInPlaceOf(m_hWnd, kDefaultList, "DefaultUserCatalogs", LVS_SINGLESEL,
                            LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT | LVS_EX_LABELTIP, 0.68, 0.28);
  reindexList_ = listInPlaceOf(m_hWnd, kReindexList, "ReIndexCatalogs", 0, LVS_EX_FULLROWSELECT | LVS_EX_LABELTIP,
                               0.65, 0.30);
  ::EnableWindow(GetDlgItem(kReindex), FALSE);
  filling_ = false;
}

void CCatalogsPage::addRow(HWND list, const Entry& entry, bool withCheck) {
  // Rows are matched by system name without ASCII case, so a later visit to the page adds only
  // what is new, and existing rows keep the check marks the user has set.
  for (int row = 0; row < rowCount(list); ++row)
    if (toLowerAscii(cellText(list, row, 1)) == toLowerAscii(entry.name)) return;
  const int row = insertRow(list, rowCount(list), entry.longDescription);
  LVITEMW item;
  item.mask = LVIF_PARAM;
  item.iItem = row;
  // The type id in the row's parameter is what onKillActive and onReindex later turn back into a
  // catalog type.
  item.lParam = CCatalogAccessor::getTypeId(entry.type);
  SendMessageW(list, LVM_SETITEMW, 0, LPARAM(&item));
  setCellText(list, row, 1, entry.name);
  if (withCheck) setChecked(list, row, entry.isDefault);
}

LRESULT CCatalogsPage::onSetActive() {
  const bool mail = serviceEnabled(CLSID_MailService);
  const bool feeds = serviceEnabled(CLSID_FeedsService);
  const bool pim = serviceEnabled(CLSID_PimService);
  std::vector<Entry> found;
  try {
    CCatalogEnumerator catalogs;
    // The loop is left by an exception: CEOFException after the last catalog, or a COM error that
    // cuts the list short.
    for (;;) {
      CCatalogAccessor accessor;
      catalogs.next(accessor);
      if (!accessor.exists()) continue;
      const std::string type = accessor.getCatalogType();
      if ((type == "email" && !mail) || (type == "feeds" && !feeds) || (type == "pim" && !pim)) continue;
      Entry entry;
      entry.name = accessor.getCatalogName();
      entry.type = type;
      entry.longDescription = accessor.getLongDescription();
      entry.shortDescription = accessor.getShortDescription();
      entry.isDefault = entry.wasDefault = accessor.isDefault();
      entry.paused = accessor.isPaused();
      entry.standard = accessor.isStandardCatalog();
      entry.reindexable = accessor.isReindexable();
      found.push_back(entry);
    }
  } catch (const CCatalogEnumerator::CEOFException&) {
  } catch (const _com_error&) {
    // What was gathered is listed.
  }
  // setChecked raises the same LVN_ITEMCHANGED as a click. Without the flag, an unchecked first
  // row could bring up the "at least one" message.
  filling_ = true;
  for (const Entry& entry : found) {
    addRow(defaults_, entry, true);
    if (!entry.paused && entry.reindexable) addRow(reindexList_, entry, false);
  }
  filling_ = false;
  ::EnableWindow(GetDlgItem(kReindex), FALSE);
  visited_ = true;
  return 0;
}

void CCatalogsPage::onCheckChanged(const NMLISTVIEW& change) {
  // The notification arrives after the change, and for a mere selection too, so the rows are
  // counted afresh. If none is checked, the row just changed is the last one unchecked, and it
  // gets its mark back.
  int checkedRows = 0;
  for (int row = 0; row < rowCount(defaults_); ++row)
    if (stateImage(defaults_, row) != 1) ++checkedRows;
  if (checkedRows != 0) return;
  pageMessageBox(m_hWnd, "At least one catalog must be selected!", "Catalog Selection", MB_OK | MB_ICONINFORMATION);
  filling_ = true;
  setChecked(defaults_, change.iItem, true);
  filling_ = false;
}

LRESULT CCatalogsPage::onKillActive() {
  // Rebuilt from the rows each time the page is left, so entries_ holds the latest marks and no
  // leftovers. This has to happen while the list still exists, as the save comes after the window
  // is gone.
  entries_.clear();
  for (int row = 0; row < rowCount(defaults_); ++row) {
    const std::string type = CCatalogAccessor::getTypeName(int32_t(rowParameter(defaults_, row)));
    CCatalogAccessor accessor(type);
    Entry entry;
    entry.name = accessor.getCatalogName();
    entry.type = type;
    entry.longDescription = accessor.getLongDescription();
    entry.shortDescription = accessor.getShortDescription();
    entry.isDefault = stateImage(defaults_, row) != 1;
    entries_.push_back(entry);
  }
  return 0;
}

bool CCatalogsPage::updateConfiguration(LPARAM) {
  // A page that was never opened has no marks to write, and the stored defaults stay untouched.
  if (!visited_) return true;
  for (const Entry& entry : entries_) CCatalogAccessor(entry.type).setDefault(entry.isDefault);
  return true;
}

void CCatalogsPage::onReindex() {
  if (pageMessageBox(m_hWnd, kConfirm, kProduct, MB_YESNO | MB_ICONEXCLAMATION) != IDYES) return;
  CWaitCursor wait;
  std::vector<Selected> selected;
  // The selection is read here, on the window's thread, so the worker needs no access to the list.
  // With rows 0 and 2 selected the loop yields 0, 2 and then -1.
  for (int row = int(SendMessageW(reindexList_, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED)); row >= 0;
       row = int(SendMessageW(reindexList_, LVM_GETNEXTITEM, WPARAM(row), LVNI_SELECTED)))
    selected.push_back({cellText(reindexList_, row, 1),
                        CCatalogAccessor::getTypeName(int32_t(rowParameter(reindexList_, row)))});
  // The sheet keeps serving its window while the work runs elsewhere.
  HWND sheet = ::GetParent(m_hWnd);
  ::EnableWindow(sheet, FALSE);
  // The worker uses these locals by reference, so the function may not return before the join
  // below.
  std::atomic<bool> done{false};
  std::string error;
  HWND self = m_hWnd;
  std::thread worker([&] {
    // COM is set up for each thread. CoUninitialize comes after reindexCatalogs has ended and
    // released its interface pointers.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    try {
      reindexCatalogs(selected);
    } catch (const _com_error& e) {
      // An exception leaving the thread function would end the program, so it is turned into text
      // here and shown after the join.
      error = formatComError(e);
    } catch (...) {
      error = "Unknown exception occurred in Reindex";
    }
    CoUninitialize();
    // Set before the message is posted: the message wakes GetMessageW, which would otherwise wait
    // for some other message, and the loop then finds `done` true.
    done = true;
    PostMessageW(self, WM_NULL, 0, 0);
  });
  MSG msg;
  bool quit = false;
  while (!done) {
    if (GetMessageW(&msg, nullptr, 0, 0) <= 0) {
      // WM_QUIT ends this loop early, but the worker is still waited for; the quit message is then
      // posted again so that the outer loop sees it too.
      quit = true;
      break;
    }
    DispatchMessageW(&msg);
  }
  worker.join();
  if (quit) PostQuitMessage(int(msg.wParam));
  ::EnableWindow(sheet, TRUE);
  if (!error.empty()) pageMessageBox(m_hWnd, error, kProduct, MB_OK);
}

void CCatalogsPage::reindexCatalogs(const std::vector<Selected>& catalogs) {
  MSXML2::IXMLDOMDocument2Ptr request = MSXML2::createDOMDocument(true);
  request->setProperty("SelectionLanguage", "XPath");
  if (request->loadXML("<catalogs/>") != VARIANT_TRUE) _com_issue_errorex(E_FAIL, "The catalogs document does not load");
  for (const Selected& catalog : catalogs) {
    MSXML2::IXMLDOMElementPtr element = request->createElement("catalog");
    element->setAttribute("catalog-type", _variant_t(catalog.type.c_str()));
    request->get_documentElement()->appendChild(element);
  }
  // Deletes itself once dismissed.
  auto* progress = new CProgressDlg("Catalog Reindex", int(catalogs.size()) + 2);
  // With three catalogs there are five steps: 0 prepares, 1 to 3 each start a catalog and 4
  // finishes, matching the numbers given to setText.
  progress->addStep("Prepare for Reindex");
  for (const Selected& catalog : catalogs) progress->addStep("Start " + catalog.name + " reindex");
  progress->addStep("Finish");
  progress->setChecklist(true);
  progress->show(nullptr);
  progress->setText("Preparing for reindex...", 0);

  IThumbnailMonitorAccessorPtr thumbnails;
  IQORDocumentMonitorPtr documents;
  // The monitor's pause flips its state: only a pause that reached it
  // (a time-out answer did) may be flipped back.
  bool documentsPaused = false;
  try {
    if (SUCCEEDED(documents.CreateInstance(CLSID_QORDocumentMonitor, nullptr, CLSCTX_ALL))) {
      const HRESULT hr = documents->pause();
      documentsPaused = hr == S_OK || hr == E_ABORT;
    }
  } catch (...) {
  }
  try {
    if (SUCCEEDED(thumbnails.CreateInstance(CLSID_ThumbnailMonitorAccessor, nullptr, CLSCTX_ALL)))
      thumbnails->pause(1);
  } catch (...) {
  }
  // Runs on success and on failure. Each monitor has its own try, so trouble with one still lets
  // the other resume. The document monitor is resumed by the same call that paused it, hence the
  // flag; the thumbnail monitor is told its state outright.
  const auto resume = [&] {
    try {
      if (documentsPaused) documents->pause();
    } catch (...) {
    }
    try {
      if (thumbnails) thumbnails->pause(0);
    } catch (...) {
    }
  };
  try {
    const std::string xml = request->get_xml();
    MSXML2::IXMLDOMDocument2Ptr question = MSXML2::createDOMDocument(true);
    question->setProperty("SelectionLanguage", "XPath");
    // Both clearings come before the first reindex, and an error in either leaves through the
    // outer catch, so then no catalog is reindexed. The customizers are asked even when there is
    // no monitor to clear.
    if (answerTo(question, "clear-document-store") == "yes" && documents)
      ComCheck(documents->clearDocuments(_bstr_t(xml.c_str())));
    if (answerTo(question, "clear-thumbnails") == "yes" && thumbnails)
      ComCheck(thumbnails->clearThumbnails(_bstr_t(xml.c_str())));
    for (size_t i = 0; i < catalogs.size(); ++i) {
      progress->setText("Start reindexing " + catalogs[i].name + " ...", int(i) + 1);
      try {
        CCatalogAccessor(catalogs[i].type).reindex();
      } catch (...) {
        // One catalog that fails does not keep the others.
      }
    }
  } catch (...) {
    // The monitors are resumed before the error travels on to the worker's catch in onReindex.
    resume();
    progress->dismiss(500);
    throw;
  }
  progress->setText("Finishing up ...", int(catalogs.size()) + 1);
  resume();
  // The dialog deletes itself once dismissed, so `progress` must not be used after this.
  progress->dismiss(500);
}
