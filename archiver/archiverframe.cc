/*
 * Builds the archiver's main window and the archive list inside it. Menu, toolbar and keyboard
 * commands arrive at the frame, which forwards New and Delete to the pane and handles Exit itself.
 * The pane reads its rows from the archive database, runs the New dialog, and starts delete
 * workers that are given the pane's window handle. When WM_ARCHIVE_DONE comes in, the pane lowers
 * its count of running deletes and reads the whole list again. The frame stays registered as a
 * message filter of the loop from its creation to its destruction.
 */
#include "archiver/archiverframe.h"

#include "archiver/newarchivedlg.h"
#include "archiver/shutdownmonitor.h"
#include "platform/ui/superclass.h"
#include "platform/ui/dialog.h"
#include "platform/ui/wingdi.h"
#include "platform/win/folders.h"
#include "runtime/exceptions.h"

#include <cstring>

namespace {

constexpr char kCaption[] = "Brevimark Lumora";
constexpr COLORREF kMagenta = RGB(255, 0, 255);

struct MenuSpec {
  int id;  // 0: a separator
  const char* text;
};
// Menu 102.
const MenuSpec kFileMenu[] = {
    {ID_FILE_NEW, "&New\tCtrl+N"}, {ID_ARCHIVE_DELETE, "&Delete\tCtrl+D"}, {0, nullptr}, {ID_APP_EXIT, "E&xit"}};

// The two shortcuts the menu shows.
const ACCEL kAccelerators[] = {{FVIRTKEY | FCONTROL, 'N', ID_FILE_NEW},
                               {FVIRTKEY | FCONTROL, 'D', ID_ARCHIVE_DELETE}};

// A list column; its share of the pane's width is given in twentieths, and the shares in kColumns
// add up to 20.
struct Column {
  const char* header;
  int format;
  int twentieths;
};
// The order must match the select list in fill(), which puts field i into column i.
const Column kColumns[] = {{"Archive", LVCFMT_LEFT, 4},
                           {"Volume Label", LVCFMT_LEFT, 4},
                           {"Volume S/N", LVCFMT_LEFT, 4},
                           {"Creation Date", LVCFMT_LEFT, 5},
                           {"Documents", LVCFMT_RIGHT, 3}};

}  // namespace

// Returns null for an unknown id, which onNotify relies on to leave the tip alone.
const char* archiverString(int id) {
  switch (id) {
    case ID_FILE_NEW:
      return "Create a new archive\nNew Archive";
    case ID_ARCHIVE_DELETE:
      return "Delete an Archive\nDelete";
    case ID_APP_EXIT:
      return "Quit the application; prompts to save documents\nExit";
    default:
      return nullptr;
  }
}

std::string archiverBitmapFolder() { return folders::program() + "/share/lumora/archiver"; }

// ---------------------------------------------------------------- the pane

LRESULT CArchiveListPane::onCreate(UINT, WPARAM, LPARAM, BOOL&) {
  RECT client;
  GetClientRect(&client);
  list_ = CreateWindowExW(0, WC_LISTVIEWW, "Lumora Archives",
                          WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL |
                              LVS_NOSORTHEADER,
                          client.left, client.top, client.right - client.left, client.bottom - client.top,
                          m_hWnd, reinterpret_cast<HMENU>(uintptr_t(IDC_ARCHIVE_LIST)), nullptr, nullptr);
  // Returning -1 from WM_CREATE makes the creation of the pane fail.
  if (!list_) return -1;
  ::SendMessageW(list_, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES,
                 LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
  // Equal starting widths; onSize replaces them with the shares of kColumns.
  const int width = (client.right - client.left) / 5;
  for (int i = 0; i < int(std::size(kColumns)); ++i) {
    LVCOLUMNW column;
    column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
    column.fmt = kColumns[i].format;
    column.cx = width;
    column.pszText = const_cast<char*>(kColumns[i].header);
    column.iSubItem = i;
    ::SendMessageW(list_, LVM_INSERTCOLUMNW, WPARAM(i), LPARAM(&column));
  }
  fill();
  return 0;
}

LRESULT CArchiveListPane::onSize(UINT, WPARAM, LPARAM, BOOL&) {
  // A size message can come before the list exists.
  if (!list_) return 0;
  RECT client;
  GetClientRect(&client);
  // Integer division drops the remainder: a client 830 wide gives 41, so the columns become 164,
  // 164, 164, 205 and 123, 820 in all.
  const int w = (client.right - client.left) / 20;
  for (int i = 0; i < int(std::size(kColumns)); ++i)
    ::SendMessageW(list_, LVM_SETCOLUMNWIDTH, WPARAM(i), LPARAM(kColumns[i].twentieths * w));
  ::MoveWindow(list_, client.left + 1, client.top + 1, client.right - client.left, client.bottom - client.top, TRUE);
  return 0;
}

// Empties the list and reads it anew, so it can be called at any time after the list is created. A
// storage or COM error ends the reading quietly, and the filled callback still runs.
void CArchiveListPane::fill() {
  ::SendMessageW(list_, LVM_DELETEALLITEMS, 0, 0);
  try {
    ADODB::_RecordsetPtr rows = services_.store->query(
        "select DocumentKey, VolumeLabel, VolumeSerialNumber, ArchiveDate, DocumentCount from Documents");
    for (; rows && !rows->EndOfFile; rows->MoveNext()) {
      std::string texts[5];
      for (long i = 0; i < 5; ++i) {
        const _variant_t value = rows->Fields->GetItem(_variant_t(i))->GetValue();
        // A null field leaves its text empty, since converting a null variant to a string would
        // raise an error.
        if (value.vt != VT_NULL && value.vt != VT_EMPTY) texts[i] = _bstr_t(value).str();
      }
      // Each row goes to the top: the newest archive shows first.
      LVITEMW item;
      item.mask = LVIF_TEXT;
      item.iItem = 0;
      item.pszText = texts[0].data();
      // The insertion sets column 0 only; the index it returns is needed to place the other four
      // texts in the same row.
      const int index = int(::SendMessageW(list_, LVM_INSERTITEMW, 0, LPARAM(&item)));
      for (int column = 1; column < 5; ++column) {
        LVITEMW sub;
        sub.iSubItem = column;
        sub.pszText = texts[column].data();
        ::SendMessageW(list_, LVM_SETITEMTEXTW, WPARAM(index), LPARAM(&sub));
      }
    }
  } catch (const CLumoraStorageException&) {
  } catch (const _com_error&) {
    // The rows inserted so far stay.
  }
  if (filled) filled();
}

int CArchiveListPane::rowCount() const { return int(::SendMessageW(list_, LVM_GETITEMCOUNT, 0, 0)); }

std::vector<std::string> CArchiveListPane::row(int index) const {
  std::vector<std::string> texts;
  for (int column = 0; column < 5; ++column) {
    // The buffer limits the text read from a cell. An archive name of at most kMaxArchiveNameBytes
    // (200) fits, which matters because deleteArchive takes the name from here.
    char buffer[512] = "";
    LVITEMW item;
    item.iSubItem = column;
    item.pszText = buffer;
    item.cchTextMax = sizeof buffer;
    ::SendMessageW(list_, LVM_GETITEMTEXTW, WPARAM(index), LPARAM(&item));
    texts.emplace_back(buffer);
  }
  return texts;
}

LRESULT CArchiveListPane::onCommand(UINT, WPARAM wParam, LPARAM, BOOL& handled) {
  switch (LOWORD(wParam)) {
    case ID_FILE_NEW:
      newArchive();
      return 0;
    case ID_ARCHIVE_DELETE:
      deleteArchive();
      return 0;
    default:
      handled = FALSE;
      return 0;
  }
}

// Runs the dialog modally. IDCANCEL ends here with neither a roll-back nor a refill; any other
// result is judged by the job's error code. After a roll-back has started, the list is filled now
// and again when the worker reports its end.
void CArchiveListPane::newArchive() {
  CNewArchiveDlg dialog(services_);
  if (dialog.DoModal(m_hWnd) == IDCANCEL) return;
  const ArchiveJob job = dialog.job();
  // A failed or cancelled archive is rolled back at once.
  if (job.errorCode != kNoError) startDelete(job.archiveName);
  fill();
}

void CArchiveListPane::deleteArchive() {
  if (rowCount() == 0) {
    MessageBoxW(m_hWnd, "There are no Archives to delete", kCaption, MB_OK);
    return;
  }
  // Starting from -1 makes the search include the first row; -1 comes back when nothing is
  // selected.
  const int selected = int(::SendMessageW(list_, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED));
  if (selected < 0) {
    MessageBoxW(m_hWnd, "Please select an Archive to delete", kCaption, MB_OK);
    return;
  }
  // Column 0 holds DocumentKey, the value by which startDelete names the archive.
  const std::string name = row(selected)[0];
  if (MessageBoxW(m_hWnd, ("Are you sure you want to delete the archive: " + name + "?").c_str(), kCaption,
                  MB_YESNO) == IDYES)
    startDelete(name);
}

// Shared by Delete and by the roll-back of a failed New. The count goes up before the worker
// starts, so an end message can never find its delete uncounted.
void CArchiveListPane::startDelete(const std::string& name) {
  ++runningDeletes_;
  startDeleteArchive(services_, m_hWnd, name);
}

// The message's parameters are not looked at: the list is read again whether the delete succeeded
// or not. The guard keeps a stray message from taking the count below zero.
LRESULT CArchiveListPane::onDeleteDone(UINT, WPARAM, LPARAM, BOOL&) {
  if (runningDeletes_ > 0) --runningDeletes_;
  fill();
  return 0;
}

// ---------------------------------------------------------------- the frame

CArchiverFrame::CArchiverFrame(const ArchiverServices& services, Kivels::CKivel* skin, CMessageLoop* loop,
                               std::function<void()> destroyed)
    : Kivels::CKivelWindow<CArchiverFrame>("viewer", "viewer", skin),
      pane_(services),
      loop_(loop),
      destroyed_(std::move(destroyed)) {}

// The toolbar does not own the image lists set on it, so the frame must free them, along with the
// accelerator table.
CArchiverFrame::~CArchiverFrame() {
  if (accelerators_) DestroyAcceleratorTable(accelerators_);
  if (images_) ImageList_Destroy(images_);
  if (hotImages_) ImageList_Destroy(hotImages_);
}

void CArchiverFrame::createToolbar() {
  toolbar_ = CreateWindowExW(0, TOOLBARCLASSNAMEW, nullptr,
                             ATL_SIMPLE_TOOLBAR_PANE_STYLE | TBSTYLE_LIST | TBSTYLE_TOOLTIPS, 0, 0, 0, 0, m_hWnd,
                             nullptr, nullptr, nullptr);
  if (!toolbar_) return;
  ::SendMessageW(toolbar_, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
  ::SendMessageW(toolbar_, TB_SETBITMAPSIZE, 0, MAKELONG(24, 24));
  const std::string folder = archiverBitmapFolder();
  // Magenta pixels become transparent. The bitmap is cut into images 24 pixels wide, so button 0
  // uses the first and button 1 the second.
  images_ = ImageList_LoadImageW(nullptr, (folder + "/210.bmp").c_str(), 24, 0, kMagenta, IMAGE_BITMAP,
                                 LR_LOADFROMFILE | LR_CREATEDIBSECTION);
  hotImages_ = ImageList_LoadImageW(nullptr, (folder + "/211.bmp").c_str(), 24, 0, kMagenta, IMAGE_BITMAP,
                                    LR_LOADFROMFILE | LR_CREATEDIBSECTION);
  if (images_) ::SendMessageW(toolbar_, TB_SETIMAGELIST, 0, LPARAM(images_));
  if (hotImages_) ::SendMessageW(toolbar_, TB_SETHOTIMAGELIST, 0, LPARAM(hotImages_));
  const struct {
    int id;
    const char* text;
  } buttons[] = {{ID_FILE_NEW, "New Archive"}, {ID_ARCHIVE_DELETE, "Delete Archive"}};
  for (int i = 0; i < 2; ++i) {
    TBBUTTON b;
    // Without the bitmap the buttons show their text alone.
    b.iBitmap = images_ ? i : I_IMAGENONE;
    b.idCommand = buttons[i].id;
    b.fsState = TBSTATE_ENABLED;
    b.fsStyle = BTNS_AUTOSIZE | BTNS_SHOWTEXT;
    // This is a pointer to the text and not an index into the toolbar's string pool.
    b.iString = intptr_t(buttons[i].text);
    ::SendMessageW(toolbar_, TB_ADDBUTTONSW, 1, LPARAM(&b));
  }
}

// The order matters: the command bar and toolbar must exist before they can become bands of the
// rebar, and layout() comes last because it measures the rebar and moves the pane.
LRESULT CArchiverFrame::onCreate(UINT, WPARAM, LPARAM, BOOL&) {
  g_mainWindow = m_hWnd;
  menu_ = CreateMenu();
  HMENU file = CreatePopupMenu();
  for (const MenuSpec& item : kFileMenu)
    AppendMenuW(file, item.id ? MF_STRING : MF_SEPARATOR, UINT_PTR(item.id), item.text);
  AppendMenuW(menu_, MF_POPUP, UINT_PTR(file), "&File");
  cmdBar_.Create(m_hWnd);
  cmdBar_.AttachMenu(menu_);
  createToolbar();
  rebar_ = CreateSimpleReBarCtrl(m_hWnd, ATL_SIMPLE_REBAR_NOBORDER_STYLE, ATL_IDW_TOOLBAR);
  if (rebar_) {
    ::SendMessageW(rebar_, RB_SETBKCOLOR, 0, LPARAM(getBackgroundColor()));
    if (cmdBar_.m_hWnd) AddSimpleReBarBandCtrl(rebar_, cmdBar_.m_hWnd);
    // TRUE starts a new row, so the toolbar sits below the command bar.
    if (toolbar_) AddSimpleReBarBandCtrl(rebar_, toolbar_, 0, nullptr, TRUE);
  }
  RECT client;
  GetClientRect(&client);
  pane_.Create(m_hWnd, client, nullptr, WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, WS_EX_CLIENTEDGE);
  accelerators_ = CreateAcceleratorTableW(kAccelerators, int(std::size(kAccelerators)));
  if (loop_) loop_->AddMessageFilter(this);
  SetWindowText(kArchiverTitle);
  layout();
  return 0;
}

LRESULT CArchiverFrame::onDestroy(UINT, WPARAM, LPARAM, BOOL& handled) {
  // The loop holds a plain pointer to this frame, which must be gone before the frame is.
  if (loop_) loop_->RemoveMessageFilter(this);
  // Cleared only if it still names this window, so another window's handle is left alone.
  if (g_mainWindow == m_hWnd) g_mainWindow = nullptr;
  if (destroyed_) destroyed_();
  // Lets the default handling of WM_DESTROY go on.
  handled = FALSE;
  return 0;
}

LRESULT CArchiverFrame::onSize(UINT, WPARAM, LPARAM, BOOL&) {
  layout();
  return 0;
}

// Stacks the rebar above the pane, which gets the rest of the client area.
void CArchiverFrame::layout() {
  RECT client;
  GetClientRect(&client);
  int top = client.top;
  if (rebar_) {
    ::SendMessageW(rebar_, WM_SIZE, 0, 0);
    RECT r;
    ::GetWindowRect(rebar_, &r);
    // The rectangle is in screen coordinates, so only its height is used: 140 to 196 moves the
    // pane's top down by 56.
    top += r.bottom - r.top;
  }
  if (pane_.m_hWnd)
    ::MoveWindow(pane_.m_hWnd, client.left, top, client.right - client.left, std::max<int>(client.bottom - top, 1),
                 TRUE);
}

LRESULT CArchiverFrame::onCommand(UINT, WPARAM wParam, LPARAM lParam, BOOL& handled) {
  switch (LOWORD(wParam)) {
    case ID_APP_EXIT:
      // Posted rather than sent, so this command handler returns before the window closes.
      PostMessage(WM_CLOSE);
      return 0;
    case ID_FILE_NEW:
    case ID_ARCHIVE_DELETE:
      // Sent, not posted: the call returns only when the pane has finished, including any modal
      // dialog it shows.
      if (pane_.m_hWnd) ::SendMessageW(pane_.m_hWnd, WM_COMMAND, wParam, lParam);
      return 0;
    default:
      handled = FALSE;
      return 0;
  }
}

LRESULT CArchiverFrame::onNotify(UINT, WPARAM, LPARAM lParam, BOOL& handled) {
  auto* header = reinterpret_cast<NMHDR*>(lParam);
  if (!header || header->code != TTN_GETDISPINFOW) {
    handled = FALSE;
    return 0;
  }
  auto* info = reinterpret_cast<NMTTDISPINFOW*>(lParam);
  // For a toolbar tip idFrom is the button's command id. "Create a new archive\nNew Archive"
  // yields "New Archive"; a text without a line break would be used whole.
  if (const char* text = archiverString(int(header->idFrom))) {
    const char* tip = std::strchr(text, '\n');
    std::strncpy(info->szText, tip ? tip + 1 : text, sizeof info->szText - 1);
  }
  return 0;
}

// Only keys meant for the frame or its child windows are translated, so Ctrl+N typed in a separate
// dialog does not start another New. A TRUE result tells the loop that the message is used up.
BOOL CArchiverFrame::PreTranslateMessage(MSG* msg) {
  const bool key = msg->message >= WM_KEYDOWN && msg->message <= WM_SYSKEYUP;
  return key && accelerators_ && (msg->hwnd == m_hWnd || ::IsChild(m_hWnd, msg->hwnd)) &&
         TranslateAcceleratorW(m_hWnd, accelerators_, msg);
}
