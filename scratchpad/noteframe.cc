#include "scratchpad/noteframe.h"

#include "platform/ui/commdlg.h"
#include "platform/ui/dialog.h"
#include "platform/ui/fontfamilies.h"
#include "platform/win/folders.h"
#include "platform/win/pumpuntil.h"
#include "runtime/aboutpage.h"
#include "runtime/files.h"
#include "settings/qorproperties.h"

#include <glib.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>

namespace scratchpad {

namespace {

constexpr char kCaption[] = "Lumora L-Note";
constexpr char kProgramName[] = "L-Note";
constexpr int kSizes[] = {8, 10, 12, 14, 18, 24, 36};
// How long a file may take to load before it counts as not loaded.
constexpr int kLoadSeconds = 60;

struct ButtonSpec {
  int id;
  const char* text;  // shown when the toolbar has no pictures
  const char* tip;
};
const ButtonSpec kEditButtons[] = {
    {ID_FILE_NEW, "New", "New Note"},   {ID_FILE_SAVE, "Save", "Save Note"},
    {0, nullptr, nullptr},              {ID_FILE_PRINT, "Print", "Print"},
    {ID_FILE_PRINT_PREVIEW, "Preview", "Print Preview"},
    {0, nullptr, nullptr},              {ID_EDIT_CUT, "Cut", "Cut"},
    {ID_EDIT_COPY, "Copy", "Copy"},     {ID_EDIT_PASTE, "Paste", "Paste"},
    {0, nullptr, nullptr},              {ID_EDIT_UNDO, "Undo", "Undo"},
    {ID_EDIT_REDO, "Redo", "Redo"},
};
const ButtonSpec kFormatButtons[] = {
    {ID_FORMAT_BOLD, "B", "Bold"},
    {ID_FORMAT_ITALIC, "I", "Italic"},
    {ID_FORMAT_UNDERLINE, "U", "Underline"},
    {0, nullptr, nullptr},
    {ID_FORMAT_NUMBERS, "1.", "Formatting numbers"},
    {ID_FORMAT_BULLETS, "\xE2\x80\xA2", "Formatting bullets"},
    {ID_INDENT_DECREASE, "\xE2\x87\xA4", "Decrease indentation"},
    {ID_INDENT_INCREASE, "\xE2\x87\xA5", "Increase indentation"},
    {0, nullptr, nullptr},
    {ID_ALIGN_LEFT, "L", "Align left"},
    {ID_ALIGN_CENTER, "C", "Center"},
    {ID_ALIGN_RIGHT, "R", "Align right"},
};

// Menu 128.
struct MenuSpec {
  int id;  // 0: a separator
  const char* text;
};
const MenuSpec kFileMenu[] = {{ID_FILE_NEW, "&New\tCtrl+N"},        {ID_FILE_OPEN, "&Open...\tCtrl+O"},
                              {ID_FILE_SAVE, "&Save\tCtrl+S"},       {ID_FILE_EXPORT, "&Export As ..."},
                              {0, nullptr},                          {ID_FILE_PRINT, "&Print...\tCtrl+P"},
                              {ID_FILE_PRINT_PREVIEW, "Print Pre&view"}, {0, nullptr},
                              {ID_APP_EXIT, "E&xit"}};
const MenuSpec kEditMenu[] = {{ID_EDIT_UNDO, "&Undo\tCtrl+Z"}, {ID_EDIT_REDO, "&Redo\tCtrl+Y"}, {0, nullptr},
                              {ID_EDIT_CUT, "Cu&t\tCtrl+X"},   {ID_EDIT_COPY, "&Copy\tCtrl+C"}, {ID_EDIT_PASTE, "&Paste\tCtrl+V"}};
const MenuSpec kFormatMenu[] = {
    {ID_FORMAT_FONT, "&Font"}, {ID_INDENT_INCREASE, "&Increase Indent"}, {ID_INDENT_DECREASE, "&Decrease Indent"}};
const MenuSpec kHelpMenu[] = {{ID_APP_ABOUT, "&About Brevimark Lumora"}};

// Accelerator table 128.
const ACCEL kAccelerators[] = {
    {FVIRTKEY | FCONTROL, 'N', ID_FILE_NEW},       {FVIRTKEY | FCONTROL, 'O', ID_FILE_OPEN},
    {FVIRTKEY | FCONTROL, 'S', ID_FILE_SAVE},      {FVIRTKEY | FCONTROL, 'P', ID_FILE_PRINT},
    {FVIRTKEY | FCONTROL, 'Z', ID_EDIT_UNDO},      {FVIRTKEY | FALT, VK_BACK, ID_EDIT_UNDO},
    {FVIRTKEY | FCONTROL, 'X', ID_EDIT_CUT},       {FVIRTKEY | FSHIFT, VK_DELETE, ID_EDIT_CUT},
    {FVIRTKEY | FCONTROL, 'C', ID_EDIT_COPY},      {FVIRTKEY | FCONTROL, VK_INSERT, ID_EDIT_COPY},
    {FVIRTKEY | FCONTROL, 'V', ID_EDIT_PASTE},     {FVIRTKEY | FSHIFT, VK_INSERT, ID_EDIT_PASTE},
    {FVIRTKEY, VK_F1 + 5, ID_NEXT_PANE},               {FVIRTKEY | FSHIFT, VK_F1 + 5, ID_PREV_PANE},
};

// Editing keys the editor handles itself before the frame's table sees
// them, as a hosted document translates its own accelerators first.
bool editorOwnKey(const MSG* msg) {
  const bool control = GetKeyState(VK_CONTROL) < 0, shift = GetKeyState(VK_SHIFT) < 0;
  const WPARAM k = msg->wParam;
  if (control && (k == 'Z' || k == 'X' || k == 'C' || k == 'V' || k == 'Y' || k == VK_INSERT)) return true;
  if (shift && (k == VK_DELETE || k == VK_INSERT)) return true;
  return msg->message == WM_SYSKEYDOWN && k == VK_BACK;
}

// A filter list of the file dialogs: every bar becomes a NUL.
std::string filterList(const char* bars) {
  std::string list = bars;
  for (char& c : list)
    if (c == '|') c = '\0';
  return list + '\0';
}

}  // namespace

CNoteFrame::CNoteFrame(CMessageLoop* loop, QOR::CDocumentModule* module, Kivels::CKivel* skin)
    : Kivels::CKivelWindow<CNoteFrame>("viewer", "viewer", skin),
      loop_(loop),
      module_(module),
      clock_([] { return std::time(nullptr); }) {}

std::string CNoteFrame::bitmapFolder() { return folders::program() + "/share/lumora/scratchpad"; }

CNoteFrame::~CNoteFrame() {
  if (editImages_) ImageList_Destroy(editImages_);
  if (formatImages_) ImageList_Destroy(formatImages_);
  if (accelerators_) DestroyAcceleratorTable(accelerators_);
  if (menu_) DestroyMenu(menu_);
}

void CNoteFrame::createMenu() {
  menu_ = CreateMenu();
  auto popup = [&](const char* title, const MenuSpec* items, size_t count) {
    HMENU menu = CreatePopupMenu();
    for (size_t i = 0; i < count; ++i)
      AppendMenuW(menu, items[i].id ? MF_STRING : MF_SEPARATOR, UINT_PTR(items[i].id), items[i].text);
    AppendMenuW(menu_, MF_POPUP, UINT_PTR(menu), title);
  };
  popup("&File", kFileMenu, std::size(kFileMenu));
  popup("&Edit", kEditMenu, std::size(kEditMenu));
  popup("F&ormat", kFormatMenu, std::size(kFormatMenu));
  popup("&Help", kHelpMenu, std::size(kHelpMenu));
}

// A toolbar of the frame library's simple style: the pictures of bitmap
// `resource` (16 by 15, one per button in order, magenta transparent), or
// the buttons' texts when the bitmap cannot be read.
HWND CNoteFrame::createToolbar(int resource, const void* specs, size_t count) {
  HWND bar = CreateWindowExW(0, TOOLBARCLASSNAMEW, nullptr, ATL_SIMPLE_TOOLBAR_PANE_STYLE | TBSTYLE_LIST, 0, 0, 0, 0,
                             m_hWnd, nullptr, nullptr, nullptr);
  if (!bar) return nullptr;
  ::SendMessageW(bar, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
  ::SendMessageW(bar, TB_SETBITMAPSIZE, 0, MAKELONG(16, 15));
  HIMAGELIST& images = resource == 204 ? editImages_ : formatImages_;
  images = ImageList_LoadImageW(nullptr, (bitmapFolder() + "/" + std::to_string(resource) + ".bmp").c_str(), 16, 0,
                                RGB(255, 0, 255), IMAGE_BITMAP, LR_LOADFROMFILE | LR_CREATEDIBSECTION);
  if (images) {
    ::SendMessageW(bar, TB_SETIMAGELIST, 0, LPARAM(images));
    // Pictures alone; the texts serve as the buttons' tips.
    ::SendMessageW(bar, TB_SETEXTENDEDSTYLE, 0, TBSTYLE_EX_MIXEDBUTTONS);
  }
  const auto* buttons = static_cast<const ButtonSpec*>(specs);
  int picture = 0;
  for (size_t i = 0; i < count; ++i) {
    TBBUTTON b;
    b.iBitmap = images && buttons[i].text ? picture++ : I_IMAGENONE;
    b.idCommand = buttons[i].id;
    b.fsState = buttons[i].text ? TBSTATE_ENABLED : 0;
    b.fsStyle = buttons[i].text ? BTNS_AUTOSIZE | (images ? 0 : BTNS_SHOWTEXT) : BTNS_SEP;
    b.iString = buttons[i].text ? intptr_t(images ? buttons[i].tip : buttons[i].text) : -1;
    ::SendMessageW(bar, TB_ADDBUTTONSW, 1, LPARAM(&b));
  }
  return bar;
}

HWND CNoteFrame::barOf(int id) const {
  for (HWND bar : {editBar_, formatBar_})
    if (bar && ::SendMessageW(bar, TB_COMMANDTOINDEX, WPARAM(id), 0) >= 0) return bar;
  return nullptr;
}

LRESULT CNoteFrame::onCreate(UINT, WPARAM, LPARAM, BOOL&) {
  HFONT font = CreateFontW(-13, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0, 0, "Arial");
  auto child = [&](const char* cls, const char* text, DWORD style, int x, int y, int w, int h, int id) {
    HWND hwnd = CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, m_hWnd,
                                reinterpret_cast<HMENU>(uintptr_t(id)), nullptr, nullptr);
    if (hwnd && font) SendMessageW(hwnd, WM_SETFONT, WPARAM(font), TRUE);
    return hwnd;
  };
  // The menu shows in the command bar; the bars and boxes sit in the
  // rebar's bands.
  createMenu();
  cmdBar_.Create(m_hWnd);
  cmdBar_.AttachMenu(menu_);
  // Toolbar 128 gives the menu its pictures only.
  cmdBar_.LoadImages((bitmapFolder() + "/128.bmp").c_str(),
                     {ID_FILE_NEW, ID_FILE_OPEN, ID_FILE_SAVE, 0, ID_EDIT_CUT, ID_EDIT_COPY, ID_EDIT_PASTE, 0,
                      ID_FILE_PRINT, ID_APP_ABOUT},
                     16, RGB(255, 0, 255));
  editBar_ = createToolbar(204, kEditButtons, std::size(kEditButtons));
  formatBar_ = createToolbar(205, kFormatButtons, std::size(kFormatButtons));
  rebar_ = CreateSimpleReBarCtrl(m_hWnd, ATL_SIMPLE_REBAR_NOBORDER_STYLE);
  // The skin's colour, when it gives one, is the bars' background.
  const bool coloured = getWindowSkin() && hasBackgroundColor();
  if (rebar_ && coloured) ::SendMessageW(rebar_, RB_SETBKCOLOR, 0, LPARAM(getBackgroundColor()));
  subject_ = child("Edit", "", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 0, 0, 300, 22, IDC_SUBJECT);
  fontName_ = child("ComboBox", "", CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL | WS_TABSTOP, 0, 0, 200, 24,
                    IDC_FONTNAME);
  fontSize_ = child("ComboBox", "", CBS_DROPDOWNLIST | WS_TABSTOP, 0, 0, 60, 24, IDC_FONTSIZE);
  if (rebar_) {
    AddSimpleReBarBandCtrl(rebar_, cmdBar_.m_hWnd);
    AddSimpleReBarBandCtrl(rebar_, subject_, 0, "Subject", TRUE, 300, TRUE);
    AddSimpleReBarBandCtrl(rebar_, editBar_, 0, nullptr, TRUE);
    AddSimpleReBarBandCtrl(rebar_, fontName_, 0, nullptr, TRUE);
    AddSimpleReBarBandCtrl(rebar_, fontSize_, 0, nullptr, FALSE);
    AddSimpleReBarBandCtrl(rebar_, formatBar_, 0, nullptr, FALSE);
  }
  fillFontNames();
  for (int size : kSizes)
    SendMessageW(fontSize_, CB_ADDSTRING, 0, LPARAM(std::to_string(size).c_str()));
  ::EnableWindow(fontName_, FALSE);
  ::EnableWindow(fontSize_, FALSE);
  status_ = CreateSimpleStatusBarCtrl(
      m_hWnd, "Ready", (coloured ? ATL_SIMPLE_STATUSBAR_STYLE & ~DWORD(SBARS_SIZEGRIP) : ATL_SIMPLE_STATUSBAR_STYLE) |
                           SBARS_TOOLTIPS);
  if (status_ && coloured) ::SendMessageW(status_, SB_SETBKCOLOR, 0, LPARAM(getBackgroundColor()));

  RECT client;
  GetClientRect(&client);
  try {
    editor_ = std::make_unique<html::WebBrowser>(
        m_hWnd, RECT{0, 0, client.right, client.bottom}, ID_EDITOR);
  } catch (const std::exception&) {
    return -1;
  }
  layoutEditor();
  editor_->Advise(this);
  editor_->put_DesignMode(true);
  editor_->put_KeysPassMessageFilter(true);
  editor_->setSelectionChangeHandler([this] {
    if (attached_) PostMessage(WM_UPDATE_FORMAT_UI);
  });
  accelerators_ = CreateAcceleratorTableW(kAccelerators, int(std::size(kAccelerators)));
  if (loop_) loop_->AddMessageFilter(this);
  makeCheckButtons();
  detachDocument();
  newNote();
  return 0;
}

LRESULT CNoteFrame::onDestroy(UINT, WPARAM, LPARAM, BOOL& handled) {
  if (editor_) {
    editor_->Advise(nullptr);
    editor_->setSelectionChangeHandler(nullptr);
  }
  if (loop_) loop_->RemoveMessageFilter(this);
  if (module_) module_->windowClosed();
  handled = FALSE;
  return 0;
}

void CNoteFrame::OnFinalMessage(HWND) { PostQuitMessage(0); }

LRESULT CNoteFrame::onSize(UINT, WPARAM, LPARAM, BOOL&) {
  layoutEditor();
  return 0;
}

void CNoteFrame::layoutEditor() {
  if (!editor_) return;
  RECT client;
  GetClientRect(&client);
  int top = 0, bottom = client.bottom;
  RECT r;
  if (rebar_) {
    ::SendMessageW(rebar_, WM_SIZE, 0, 0);
    ::GetWindowRect(rebar_, &r);
    top = r.bottom - r.top;
  }
  if (status_) {
    ::SendMessageW(status_, WM_SIZE, 0, 0);
    ::GetWindowRect(status_, &r);
    bottom -= r.bottom - r.top;
  }
  ::MoveWindow(editor_->window(), 0, top, std::max<int>(client.right - 3, 1), std::max<int>(bottom - top - 3, 1),
               TRUE);
  ::ShowWindow(editor_->window(), SW_SHOW);
}

LRESULT CNoteFrame::onSetFocus(UINT, WPARAM, LPARAM, BOOL&) {
  if (focusRemembered_ && editor_) {
    ::SetFocus(editor_->window());
  } else {
    ::SetFocus(subject_);
    focusRemembered_ = true;
  }
  return 0;
}

BOOL CNoteFrame::PreTranslateMessage(MSG* msg) {
  const bool key = msg->message >= WM_KEYDOWN && msg->message <= WM_SYSKEYUP;
  if (key && msg->hwnd == subject_) {
    if (msg->message == WM_KEYDOWN && (msg->wParam == VK_RETURN || msg->wParam == VK_TAB)) {
      if (editor_) ::SetFocus(editor_->window());
      if (attached_) PostMessage(WM_UPDATE_FORMAT_UI);
    } else {
      PostMessage(WM_NOTE_SUBJECT_CHANGED);
    }
    return FALSE;
  }
  if (key && attached_ && editor_ && msg->hwnd == editor_->window() && editorOwnKey(msg)) return FALSE;
  if (key && (msg->hwnd == m_hWnd || ::IsChild(m_hWnd, msg->hwnd)) && accelerators_ &&
      TranslateAcceleratorW(m_hWnd, accelerators_, msg))
    return TRUE;
  return FALSE;
}

// ---------------------------------------------------------------- commands

LRESULT CNoteFrame::onCommand(UINT, WPARAM wParam, LPARAM, BOOL& handled) {
  const int id = LOWORD(wParam);
  const int code = HIWORD(wParam);
  switch (id) {
    case IDC_FONTNAME:
      if (code == CBN_SELENDOK) onFontNameSelected();
      return 0;
    case IDC_FONTSIZE:
      if (code == CBN_SELENDOK) onFontSizeSelected();
      return 0;
    case IDC_SUBJECT:
      // Typing is seen key by key; a paste changes the subject too.
      if (code == EN_CHANGE) PostMessage(WM_NOTE_SUBJECT_CHANGED);
      return 0;
    case ID_FORMAT_BOLD: execIfEnabled(html::IDM_BOLD, 0); break;
    case ID_FORMAT_ITALIC: execIfEnabled(html::IDM_ITALIC, 0); break;
    case ID_FORMAT_UNDERLINE: execIfEnabled(html::IDM_UNDERLINE, 0); break;
    case ID_FORMAT_NUMBERS: execIfEnabled(html::IDM_ORDERLIST, 0); break;
    case ID_FORMAT_BULLETS: execIfEnabled(html::IDM_UNORDERLIST, 0); break;
    case ID_INDENT_INCREASE: execIfEnabled(html::IDM_INDENT, 0); break;
    case ID_INDENT_DECREASE: execIfEnabled(html::IDM_OUTDENT, 0); break;
    case ID_ALIGN_LEFT: execIfEnabled(html::IDM_JUSTIFYLEFT, 0); break;
    case ID_ALIGN_CENTER: execIfEnabled(html::IDM_JUSTIFYCENTER, 0); break;
    case ID_ALIGN_RIGHT: execIfEnabled(html::IDM_JUSTIFYRIGHT, 0); break;
    case ID_FORMAT_FONT:
    case ID_FORMAT_FONT2: execIfEnabled(html::IDM_FONT, html::OLECMDEXECOPT_PROMPTUSER); break;
    case ID_FILE_NEW:
      if (promptToSave(false)) newNote();
      break;
    case ID_FILE_OPEN: {
      if (!promptToSave(false)) break;
      char file[4096] = "";
      char title[1024] = "";
      const std::string filter = filterList(
          "QZPD files(*.qzpd)|*.qzpd|HTML files(*.htm;*.html)|*.htm;*.html|All files (*.*)|*.*|");
      OPENFILENAMEW ofn;
      ofn.hwndOwner = GetActiveWindow();
      ofn.lpstrFilter = filter.c_str();
      ofn.lpstrFile = file;
      ofn.nMaxFile = sizeof file;
      ofn.lpstrFileTitle = title;
      ofn.nMaxFileTitle = sizeof title;
      ofn.lpstrDefExt = "qzpd";
      ofn.Flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT;
      if (GetOpenFileNameW(&ofn)) loadNote(file, title);
      break;
    }
    case ID_FILE_SAVE:
      // Saving a note also closes it, once it is saved.
      if (save()) PostMessage(WM_CLOSE);
      break;
    case ID_FILE_EXPORT: saveAs(true); break;
    case ID_APP_EXIT: PostMessage(WM_CLOSE); break;
    case ID_FILE_PRINT: execIfEnabled(html::IDM_PRINT, 0); break;
    case ID_FILE_PRINT_PREVIEW: execIfEnabled(IDM_PRINTPREVIEW, 0); break;
    case ID_EDIT_COPY: execIfEnabled(html::IDM_COPY, 0); break;
    case ID_EDIT_CUT: execIfEnabled(html::IDM_CUT, 0); break;
    case ID_EDIT_PASTE: execIfEnabled(html::IDM_PASTE, 0); break;
    case ID_EDIT_UNDO: execIfEnabled(html::IDM_UNDO, 0); break;
    case ID_EDIT_REDO: execIfEnabled(html::IDM_REDO, 0); break;
    case ID_APP_ABOUT: showAbout(); break;
    default:
      handled = FALSE;
      return 0;
  }
  // The format buttons are push buttons that show the editor's state:
  // after a click the state is the editor's again.
  if (attached_) PostMessage(WM_UPDATE_FORMAT_UI);
  return 0;
}

LRESULT CNoteFrame::onClose(UINT, WPARAM, LPARAM, BOOL&) {
  // Asked while a note loads, the close stops the load's waits and is
  // served after them: its prompt, and the window's end, belong outside
  // the load, which would otherwise go on with a window that is gone.
  if (loading_) {
    closeAsked_ = true;
    return 0;
  }
  closeAsked_ = false;
  if (promptToSave(true)) DestroyWindow();
  return 0;
}

// When the session ends nobody is there to answer the close prompt: a
// changed note is saved where Save would put it (a new one under its
// offered name in the notes folder, numbered when that name is taken:
// two notes begun in the same second offer the same one, and nobody is
// asked before a file is replaced). A note that cannot be saved refuses
// the end, so that it stays on the screen rather than being lost.
LRESULT CNoteFrame::onQueryEndSession(UINT, WPARAM, LPARAM, BOOL&) {
  if (!editor_ || !attached_ || !(editor_->IsDirty() || subjectChanged_)) return TRUE;
  if (currentPath_.empty() || currentPath_[0] != '/') {
    g_warning("qorScratchPad: a changed note has no folder to be saved in; the session end is refused");
    return FALSE;
  }
  std::string path = currentPath_;
  if (untitled_) {
    path = takeFreeName(currentPath_);
    if (path.empty()) {
      g_warning("qorScratchPad: no free name for a new note beside %s; the session end is refused",
                currentPath_.c_str());
      return FALSE;
    }
  }
  if (!saveNote(path, true)) {
    if (untitled_) unlink(path.c_str());
    return FALSE;
  }
  if (untitled_) {
    currentPath_ = path;
    currentFileName_ = path.substr(path.rfind('/') + 1);
  }
  untitled_ = false;
  return TRUE;
}

// ---------------------------------------------------------------- note operations

void CNoteFrame::makeDefaultNames() {
  const std::time_t now = clock_();
  std::tm local{};
  localtime_r(&now, &local);
  const DefaultNames names = scratchpad::makeDefaultNames(local);
  currentFileName_ = names.fileName;
  currentPath_ = names.fileName;
  defaultSubject_ = names.subject;
  defaultExportName_ = names.exportName;
}

void CNoteFrame::newNote() {
  ++notes_;
  detachDocument();
  loadingPath_.clear();
  loadHtmlResource(206);
  untitled_ = true;
  makeDefaultNames();
  const std::string folder = getScratchpadFolder();
  if (!folder.empty()) currentPath_ = folder + "/" + currentFileName_;
  setCaption("");
  setSubjectText("");
}

std::string CNoteFrame::getScratchpadFolder() {
  try {
    IPropertiesPtr settings;
    if (FAILED(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL))) return {};
    BSTR path;
    if (FAILED(settings->getUserScratchpadPath(VARIANT_FALSE, &path))) return {};
    return std::string(path);
  } catch (const _com_error&) {
    return {};
  }
}

bool CNoteFrame::loadNote(const std::string& path, const std::string& fileName) {
  bool loaded = false;
  gchar* uri = g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR) && access(path.c_str(), R_OK) == 0
                   ? g_filename_to_uri(path.c_str(), nullptr, nullptr)
                   : nullptr;
  // Asked for during another note's load (New, Open): that load is over
  // once this one starts, and only the outermost serves a close.
  const bool nested = loading_;
  if (!nested) closeAsked_ = false;
  unsigned note = 0;
  if (uri && editor_) {
    // The note shown stays the window's until another is on its way.
    detachDocument();
    loadFailed_ = false;
    note = ++notes_;
  }
  if (note && SUCCEEDED(editor_->Navigate(uri))) {
    // The file's names are the note's once its document is there (see
    // DocumentComplete): the waits below may end the session at any time.
    loadingPath_ = path;
    loadingFileName_ = fileName;
    loading_ = true;
    // Loaded as a file load is: once the document is there.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kLoadSeconds);
    while (!attached_ && !loadFailed_ && !quitting_ && !closeAsked_ && notes_ == note &&
           std::chrono::steady_clock::now() < end) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
      // The end of the program (the session ending) belongs to the outer loop.
      if (!pumpWaitingMessages()) quitting_ = true;
    }
    loading_ = nested;
    loaded = attached_ && !quitting_ && notes_ == note;
  }
  g_free(uri);
  if (quitting_) return false;
  if (closeAsked_) {
    // Served now, outside the load; a note stopped half-way is not saved.
    if (!nested) PostMessage(WM_CLOSE);
    return loaded;
  }
  // Replaced by a later note, which says what became of it.
  if (note && notes_ != note) return false;
  if (!loaded) {
    message("Could not load document " + path, MB_OK | MB_ICONINFORMATION);
    return false;
  }
  return true;
}

bool CNoteFrame::saveNote(const std::string& path, bool quietly) {
  std::string subject = QOR::trimWhiteSpace(subjectText());
  if (subject.empty()) {
    setSubjectText(defaultSubject_);
    setCaption(defaultSubject_);
    setDocumentTitle(defaultSubject_);
  } else if (subjectChanged_) {
    // The subject's title may still be on its way into the page.
    setDocumentTitle(subject);
  }
  HRESULT hr = E_FAIL;
  if (editor_ && attached_) hr = writeNoteFile(path, noteFileText(editor_->DocumentHtml()));
  if (FAILED(hr)) {
    // A note that was not written is never passed over in silence.
    if (quietly)
      g_warning("qorScratchPad: could not save document %s (0x%08X)", path.c_str(), unsigned(hr));
    else
      message("Could not save document " + path, MB_OK | MB_ICONINFORMATION);
    return false;
  }
  editor_->SetDirty(false);
  subjectChanged_ = false;
  return true;
}

bool CNoteFrame::save() {
  if (untitled_) return saveAs(false);
  return saveNote(currentPath_);
}

bool CNoteFrame::saveAs(bool exportAsHtml) {
  const std::string filter =
      filterList(exportAsHtml ? "HTML files(*.htm;*.html)|*.htm;*.html|" : "QZPD files(*.qzpd)|*.qzpd|");
  const std::string offered =
      offeredName(exportAsHtml, subjectText(), currentFileName_, defaultExportName_);
  // The note's own folder (or its notes folder) is where the dialog opens.
  const std::string folder = currentPath_.find('/') != std::string::npos
                                 ? currentPath_.substr(0, currentPath_.rfind('/'))
                                 : std::string();
  char file[4096];
  g_strlcpy(file, offered.c_str(), sizeof file);
  char title[1024] = "";
  OPENFILENAMEW ofn;
  ofn.hwndOwner = GetActiveWindow();
  ofn.lpstrFilter = filter.c_str();
  ofn.lpstrFile = file;
  ofn.nMaxFile = sizeof file;
  ofn.lpstrFileTitle = title;
  ofn.nMaxFileTitle = sizeof title;
  ofn.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
  ofn.lpstrDefExt = exportAsHtml ? "htm" : "qzpd";
  ofn.Flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT;
  if (!GetSaveFileNameW(&ofn)) return false;
  if (!saveNote(file)) return false;
  untitled_ = false;
  if (!exportAsHtml) {
    currentFileName_ = title;
    currentPath_ = file;
  }
  return true;
}

bool CNoteFrame::promptToSave(bool closing) {
  // A document that is not there (its load stopped half-way) is no note.
  if (!editor_ || !attached_ || !editor_->IsDirty()) return true;
  const std::string text = std::string("The text or subject in the current document has changed.\n\n") +
                           (closing ? "Do you want to save the changes and exit?"
                                    : "Do you want to save the changes?");
  switch (MessageBoxW(m_hWnd, text.c_str(), kCaption, MB_YESNOCANCEL | MB_ICONQUESTION)) {
    case IDYES:
      // Only a note that was saved lets the window go on.
      return save();
    case IDNO:
      return true;
    default:
      return false;
  }
}

LRESULT CNoteFrame::onOpenDocument(UINT, WPARAM mode, LPARAM filePart, BOOL&) {
  const std::string* text = reinterpret_cast<const std::string*>(filePart);
  const std::optional<std::string> path = text ? QOR::documentPathOf(*text) : std::nullopt;
  const bool hidden = mode == QOR::kPrintDocument || mode == QOR::kPreviewDocument;
  if (!path) {
    if (hidden) PostMessage(WM_CLOSE);
    return 0;
  }
  // A load that fails says so itself.
  const bool known = QOR::hasDocumentExtension(*path, {"qzpd", "htm", "html"});
  const bool loaded = known && loadNote(*path, QOR::documentBaseName(*path));
  // A close asked during the load is on its way.
  if (quitting_ || closeAsked_) return 0;
  if (!known) message("Could not load document " + *path, MB_OK | MB_ICONINFORMATION);
  if (loaded && mode == QOR::kPrintDocument) execIfEnabled(html::IDM_PRINT, 0);
  if (loaded && mode == QOR::kPreviewDocument) execIfEnabled(IDM_PRINTPREVIEW, 0);
  // A hidden window never stays: after its command or its message it goes.
  if (hidden) PostMessage(WM_CLOSE);
  return 0;
}

// ---------------------------------------------------------------- the editor

void CNoteFrame::NavigateError(const std::string&, long) { loadFailed_ = true; }

void CNoteFrame::DocumentComplete(const std::string&) {
  attached_ = true;
  // The session may end, and then save a changed note, before the load's
  // waits are over: from now on the note is the file's.
  if (!loadingPath_.empty()) {
    untitled_ = false;
    currentPath_ = std::move(loadingPath_);
    currentFileName_ = std::move(loadingFileName_);
    loadingPath_.clear();
  }
  PostMessage(WM_DOCUMENT_COMPLETE);
}

LRESULT CNoteFrame::onDocumentComplete(UINT, WPARAM, LPARAM, BOOL&) {
  const std::string before = subjectText();
  const std::string title = getDocumentTitle();
  // A subject typed while the title was read is the user's: it stays.
  if (subjectText() == before) {
    setSubjectText(title);
    setCaption(title);
  }
  PostMessage(WM_UPDATE_FORMAT_UI);
  ++completions_;
  return 0;
}

LRESULT CNoteFrame::onSubjectChanged(UINT, WPARAM, LPARAM, BOOL&) {
  const std::string subject = QOR::trimWhiteSpace(subjectText());
  setCaption(subject);
  // Known before any call into the page: the session may end while one
  // waits for its answer.
  if (attached_ && subject != knownTitle_) subjectChanged_ = true;
  if (subject != getDocumentTitle()) setDocumentTitle(subject);
  return 0;
}

LRESULT CNoteFrame::onUpdateFormatUI(UINT, WPARAM, LPARAM, BOOL&) {
  if (!attached_) return 0;
  updateFontControls();
  updateToolbarButton(ID_FORMAT_BOLD, html::IDM_TRISTATEBOLD);
  updateToolbarButton(ID_FORMAT_ITALIC, html::IDM_TRISTATEITALIC);
  updateToolbarButton(ID_FORMAT_UNDERLINE, html::IDM_TRISTATEUNDERLINE);
  updateToolbarButton(ID_FORMAT_BULLETS, html::IDM_UNORDERLIST);
  updateToolbarButton(ID_FORMAT_NUMBERS, html::IDM_ORDERLIST);
  return 0;
}

void CNoteFrame::detachDocument() {
  focusRemembered_ = false;
  attached_ = false;
  subjectChanged_ = false;
  knownTitle_.clear();
  for (int id : {ID_FORMAT_BOLD, ID_FORMAT_ITALIC, ID_FORMAT_UNDERLINE}) setButtonState(id, TBSTATE_ENABLED);
}

bool CNoteFrame::loadHtmlResource(int id) {
  return id == 206 && editor_ && SUCCEEDED(editor_->LoadHtml(kNewNoteHtml));
}

void CNoteFrame::execIfEnabled(DWORD command, DWORD option) {
  if (!attached_ || !editor_) return;
  if (editor_->QueryStatus(command) & html::OLECMDF_ENABLED) editor_->Exec(command, option, nullptr, nullptr);
}

void CNoteFrame::execWithNumber(DWORD command, int value) {
  if (!attached_ || !editor_) return;
  VARIANT in;
  in.vt = VT_I4;
  in.lVal = value;
  editor_->Exec(command, html::OLECMDEXECOPT_DODEFAULT, &in, nullptr);
}

void CNoteFrame::execWithString(DWORD command, const std::string& text) {
  if (!attached_ || !editor_) return;
  VARIANT in;
  in.vt = VT_BSTR;
  in.bstrVal = text;
  editor_->Exec(command, html::OLECMDEXECOPT_DODEFAULT, &in, nullptr);
}

int CNoteFrame::queryNumber(DWORD command) {
  VARIANT out;
  if (!attached_ || !editor_ || FAILED(editor_->Exec(command, 0, nullptr, &out)) || out.vt != VT_I4) return 0;
  return int(out.lVal);
}

std::string CNoteFrame::queryString(DWORD command) {
  VARIANT out;
  if (!attached_ || !editor_ || FAILED(editor_->Exec(command, 0, nullptr, &out)) || out.vt != VT_BSTR)
    return {};
  return std::string(out.bstrVal);
}

void CNoteFrame::setDocumentTitle(const std::string& text) {
  if (attached_ && editor_ && SUCCEEDED(editor_->put_DocumentTitle(text))) knownTitle_ = text;
}

std::string CNoteFrame::getDocumentTitle() {
  if (!attached_ || !editor_) return {};
  knownTitle_ = editor_->DocumentTitle();
  return knownTitle_;
}

void CNoteFrame::setCaption(const std::string& subject) {
  SetWindowText(subject.empty() ? kProgramName : (subject + " - " + kProgramName).c_str());
}

std::string CNoteFrame::subjectText() const { return GetWindowTextString(subject_); }

void CNoteFrame::setSubjectText(const std::string& text) {
  if (subjectText() != text) SetWindowTextW(subject_, text.c_str());
}

void CNoteFrame::fillFontNames() {
  SendMessageW(fontName_, CB_RESETCONTENT, 0, 0);
  for (const std::string& family : GetScalableFontFamilies())
    SendMessageW(fontName_, CB_ADDSTRING, 0, LPARAM(family.c_str()));
}

void CNoteFrame::updateFontControls() {
  const DWORD name = editor_->QueryStatus(html::IDM_FONTNAME);
  const DWORD size = editor_->QueryStatus(html::IDM_FONTSIZE);
  ::EnableWindow(fontName_, (name & html::OLECMDF_ENABLED) != 0);
  ::EnableWindow(fontSize_, (size & html::OLECMDF_ENABLED) != 0);
  // A selection of several faces has no one face: the box shows none.
  const std::string face = (name & html::OLECMDF_NINCHED) || !(name & html::OLECMDF_ENABLED)
                               ? std::string()
                               : queryString(html::IDM_FONTNAME);
  if (face.empty() || face.find(',') != std::string::npos) {
    SendMessageW(fontName_, CB_SETCURSEL, WPARAM(-1), 0);
  } else {
    const int count = int(SendMessageW(fontName_, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
      char text[512] = "";
      SendMessageW(fontName_, CB_GETLBTEXT, WPARAM(i), LPARAM(text));
      if (strcasecmp(text, face.c_str()) == 0) {
        SendMessageW(fontName_, CB_SETCURSEL, WPARAM(i), 0);
        break;
      }
    }
  }
  if ((size & html::OLECMDF_NINCHED) || !(size & html::OLECMDF_ENABLED)) {
    SendMessageW(fontSize_, CB_SETCURSEL, WPARAM(-1), 0);
  } else {
    const int index = queryNumber(html::IDM_FONTSIZE) - 1;
    if (index >= 0 && index < int(std::size(kSizes))) SendMessageW(fontSize_, CB_SETCURSEL, WPARAM(index), 0);
  }
}

void CNoteFrame::updateToolbarButton(int button, DWORD command) {
  const DWORD flags = editor_->QueryStatus(command);
  BYTE state = TBSTATE_ENABLED;
  if (!(flags & html::OLECMDF_ENABLED))
    state = TBSTATE_INDETERMINATE;
  else if (flags & html::OLECMDF_LATCHED)
    state = TBSTATE_CHECKED | TBSTATE_ENABLED;
  else if (flags & html::OLECMDF_NINCHED)
    state = TBSTATE_CHECKED;
  setButtonState(button, state);
}

void CNoteFrame::setButtonState(int id, BYTE state) {
  buttonStates_[id] = state;
  if (HWND bar = barOf(id)) ::SendMessageW(bar, TB_SETSTATE, WPARAM(id), MAKELONG(state, 0));
}

BYTE CNoteFrame::buttonState(int id) const {
  auto it = buttonStates_.find(id);
  return it == buttonStates_.end() ? 0 : it->second;
}

void CNoteFrame::makeCheckButtons() {
  for (int id : {ID_FORMAT_BOLD, ID_FORMAT_ITALIC, ID_FORMAT_UNDERLINE, ID_FORMAT_BULLETS, ID_FORMAT_NUMBERS}) {
    HWND bar = barOf(id);
    if (!bar) continue;
    TBBUTTONINFOW info;
    info.dwMask = TBIF_STYLE;
    ::SendMessageW(bar, TB_GETBUTTONINFOW, WPARAM(id), LPARAM(&info));
    info.fsStyle |= BTNS_CHECK | BTNS_AUTOSIZE;
    ::SendMessageW(bar, TB_SETBUTTONINFOW, WPARAM(id), LPARAM(&info));
  }
}

void CNoteFrame::onFontNameSelected() {
  const int index = int(SendMessageW(fontName_, CB_GETCURSEL, 0, 0));
  if (index >= 0) {
    char text[512] = "";
    SendMessageW(fontName_, CB_GETLBTEXT, WPARAM(index), LPARAM(text));
    execWithString(html::IDM_FONTNAME, text);
  }
  if (editor_) ::SetFocus(editor_->window());
}

void CNoteFrame::onFontSizeSelected() {
  const int index = int(SendMessageW(fontSize_, CB_GETCURSEL, 0, 0));
  if (index >= 0) execWithNumber(html::IDM_FONTSIZE, index + 1);
  if (editor_) ::SetFocus(editor_->window());
}

void CNoteFrame::showAbout() {
  // Without the settings server or the pop-up class there is no about box,
  // and nothing else changes.
  try {
    IPropertiesPtr settings;
    HRESULT hr = settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL);
    BSTR folder;
    if (SUCCEEDED(hr)) hr = settings->getExecutableDirectoryPath(&folder);
    if (FAILED(hr)) {
      g_warning("qorScratchPad: About: no program folder (0x%08X)", unsigned(hr));
      return;
    }
    showAboutPage(makePath(folder, "qorView", ""));
  } catch (const _com_error& e) {
    g_warning("qorScratchPad: About: 0x%08X", unsigned(e.Error()));
  }
}

void CNoteFrame::message(const std::string& text, UINT type) {
  MessageBoxW(m_hWnd, text.c_str(), kCaption, type);
}

}  // namespace scratchpad
