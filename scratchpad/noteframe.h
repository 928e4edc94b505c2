// CNoteFrame: the scratch pad's only window. A subject box, the font boxes
// and the formatting buttons above the editing view of one note, and the
// note operations: New, Open, Save, Save As, Export As, closing with its
// prompt, and the file handed over by the command line.
#pragma once

#include "platform/html/browser.h"
#include "platform/ui/atlctrlw.h"
#include "platform/ui/atlwin.h"
#include "platform/ui/commctrl.h"
#include "runtime/documentcommandline.h"
#include "scratchpad/notefile.h"
#include "skin/kivelwindow.h"

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace scratchpad {

constexpr UINT WM_NOTE_SUBJECT_CHANGED = WM_USER + 100;
constexpr UINT WM_OPEN_DOCUMENT = WM_USER + 101;
constexpr UINT WM_DOCUMENT_COMPLETE = WM_APP + 500;
constexpr UINT WM_UPDATE_FORMAT_UI = WM_APP + 501;

// Child and command ids.
constexpr int IDC_SUBJECT = 206;
constexpr int IDC_FONTNAME = 207;
constexpr int IDC_FONTSIZE = 208;
constexpr int ID_EDITOR = 209;
constexpr int ID_FORMAT_BOLD = 32776;
constexpr int ID_FORMAT_ITALIC = 32777;
constexpr int ID_FORMAT_UNDERLINE = 32778;
constexpr int ID_FORMAT_NUMBERS = 32779;
constexpr int ID_FORMAT_BULLETS = 32780;
constexpr int ID_INDENT_INCREASE = 32781;
constexpr int ID_INDENT_DECREASE = 32782;
constexpr int ID_ALIGN_LEFT = 32783;
constexpr int ID_ALIGN_CENTER = 32784;
constexpr int ID_ALIGN_RIGHT = 32785;
constexpr int ID_FORMAT_FONT2 = 32786;
constexpr int ID_FORMAT_FONT = 32793;
constexpr int ID_FILE_NEW = 57600;
constexpr int ID_FILE_OPEN = 57601;
constexpr int ID_FILE_SAVE = 57603;
constexpr int ID_FILE_EXPORT = 57604;
constexpr int ID_FILE_PRINT = 57607;
constexpr int ID_FILE_PRINT_PREVIEW = 57609;
constexpr int ID_EDIT_COPY = 57634;
constexpr int ID_EDIT_CUT = 57635;
constexpr int ID_EDIT_PASTE = 57637;
constexpr int ID_EDIT_UNDO = 57643;
constexpr int ID_EDIT_REDO = 57644;
constexpr int ID_APP_ABOUT = 57664;
constexpr int ID_APP_EXIT = 57665;
constexpr int ID_NEXT_PANE = 57680;
constexpr int ID_PREV_PANE = 57681;

// The editor's print preview command (not offered by the view: the
// command stays disabled and does nothing).
constexpr DWORD IDM_PRINTPREVIEW = 2003;

class CNoteFrame : public CWindowImpl<CNoteFrame>,
                   public Kivels::CKivelWindow<CNoteFrame>,
                   public CMessageFilter,
                   private html::WebBrowserEvents {
 public:
  DECLARE_WND_CLASS("LumoraNoteFrame")

  // `skin` may be null or not loaded: the frame is then a plain window.
  CNoteFrame(CMessageLoop* loop, QOR::CDocumentModule* module, Kivels::CKivel* skin = nullptr);
  ~CNoteFrame() override;

  BEGIN_MSG_MAP(CNoteFrame)
  CHAIN_MSG_MAP(Kivels::CKivelWindow<CNoteFrame>)
  MESSAGE_HANDLER(WM_CREATE, onCreate)
  MESSAGE_HANDLER(WM_DESTROY, onDestroy)
  MESSAGE_HANDLER(WM_SIZE, onSize)
  MESSAGE_HANDLER(WM_SETFOCUS, onSetFocus)
  MESSAGE_HANDLER(WM_CLOSE, onClose)
  MESSAGE_HANDLER(WM_QUERYENDSESSION, onQueryEndSession)
  MESSAGE_HANDLER(WM_COMMAND, onCommand)
  MESSAGE_HANDLER(WM_NOTE_SUBJECT_CHANGED, onSubjectChanged)
  MESSAGE_HANDLER(WM_OPEN_DOCUMENT, onOpenDocument)
  MESSAGE_HANDLER(WM_DOCUMENT_COMPLETE, onDocumentComplete)
  MESSAGE_HANDLER(WM_UPDATE_FORMAT_UI, onUpdateFormatUI)
  END_MSG_MAP()

  BOOL PreTranslateMessage(MSG* msg) override;
  void OnFinalMessage(HWND) override;

  // The clock that names new notes (time(nullptr) unless set).
  void setClock(std::function<std::time_t()> clock) { clock_ = std::move(clock); }

  // ---- the note operations
  void newNote();
  // `fileName`: the note's name once it is loaded.
  bool loadNote(const std::string& path, const std::string& fileName);
  // `quietly`: a failure is logged instead of told in a message box.
  bool saveNote(const std::string& path, bool quietly = false);
  bool save();
  bool saveAs(bool exportAsHtml);
  bool promptToSave(bool closing);
  std::string getScratchpadFolder();

  // ---- what the tests look at
  html::WebBrowser* editor() const { return editor_.get(); }
  HWND subjectBox() const { return subject_; }
  HWND fontNameBox() const { return fontName_; }
  HWND fontSizeBox() const { return fontSize_; }
  HWND commandBar() const { return cmdBar_.m_hWnd; }
  HWND rebar() const { return rebar_; }
  HWND statusBar() const { return status_; }
  // The edit toolbar (204) or the format toolbar (205).
  HWND toolbar(int resource) const { return resource == 204 ? editBar_ : formatBar_; }
  // Where the toolbars' bitmaps 204 and 205 are drawn at build time.
  static std::string bitmapFolder();
  bool documentAttached() const { return attached_; }
  // How many documents the window has shown (subject and caption) so far.
  int documentCompletions() const { return completions_; }
  BYTE buttonState(int id) const;
  const std::string& currentPath() const { return currentPath_; }
  const std::string& currentFileName() const { return currentFileName_; }
  bool untitled() const { return untitled_; }

 private:
  LRESULT onCreate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onDestroy(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onSize(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onSetFocus(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onClose(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onQueryEndSession(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onCommand(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onSubjectChanged(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onOpenDocument(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onDocumentComplete(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onUpdateFormatUI(UINT, WPARAM, LPARAM, BOOL&);

  void DocumentComplete(const std::string& url) override;
  void NavigateError(const std::string& url, long statusCode) override;

  void makeDefaultNames();
  void detachDocument();
  bool loadHtmlResource(int id);
  void execIfEnabled(DWORD command, DWORD option);
  void execWithNumber(DWORD command, int value);
  void execWithString(DWORD command, const std::string& text);
  int queryNumber(DWORD command);
  std::string queryString(DWORD command);
  void setDocumentTitle(const std::string& text);
  std::string getDocumentTitle();
  void setCaption(const std::string& subject);
  std::string subjectText() const;
  void setSubjectText(const std::string& text);
  void fillFontNames();
  void updateFontControls();
  void updateToolbarButton(int button, DWORD command);
  void setButtonState(int id, BYTE state);
  void makeCheckButtons();
  void createMenu();
  HWND createToolbar(int resource, const void* buttons, size_t count);
  HWND barOf(int id) const;
  void layoutEditor();
  void onFontNameSelected();
  void onFontSizeSelected();
  void showAbout();
  void message(const std::string& text, UINT type);

  CMessageLoop* loop_;
  QOR::CDocumentModule* module_;
  std::function<std::time_t()> clock_;
  std::unique_ptr<html::WebBrowser> editor_;
  HWND subject_ = nullptr;
  HWND fontName_ = nullptr;
  HWND fontSize_ = nullptr;
  HACCEL accelerators_ = nullptr;
  HMENU menu_ = nullptr;
  CCommandBarCtrl cmdBar_;
  HWND editBar_ = nullptr, formatBar_ = nullptr;
  HIMAGELIST editImages_ = nullptr, formatImages_ = nullptr;
  HWND rebar_ = nullptr;
  HWND status_ = nullptr;
  std::map<int, BYTE> buttonStates_;
  bool attached_ = false;
  int completions_ = 0;
  bool loadFailed_ = false;
  // The thread's loop was asked to end while a note loaded.
  bool quitting_ = false;
  // A note's load waits; the window was asked to close meanwhile. The file
  // whose document the load waits for, and its name.
  bool loading_ = false;
  bool closeAsked_ = false;
  std::string loadingPath_;
  std::string loadingFileName_;
  // How many notes were asked for (New, a file): a load whose note is no
  // longer the last one asked for stops waiting.
  unsigned notes_ = 0;
  // The subject was edited since the note was loaded or saved; the title
  // the page was last known to have.
  bool subjectChanged_ = false;
  std::string knownTitle_;
  bool focusRemembered_ = false;
  // The document state.
  std::string currentFileName_;
  std::string currentPath_;
  bool untitled_ = true;
  std::string defaultSubject_;
  std::string defaultExportName_;
};

}  // namespace scratchpad
