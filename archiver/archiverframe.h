// The archiver's one window: CArchiverFrame, a skinned frame with a
// command bar (menu 102) and a toolbar (bitmaps 210 and 211) in a rebar,
// and its client CArchiveListPane, the list of the archive database's
// archives with New and Delete.
#pragma once

#include "archiver/services.h"
#include "platform/ui/atlctrlw.h"
#include "platform/ui/atlwin.h"
#include "platform/ui/commctrl.h"
#include "skin/kivelwindow.h"

#include <functional>
#include <string>
#include <vector>

inline constexpr int ID_FILE_NEW = 57600;
inline constexpr int ID_ARCHIVE_DELETE = 402;
inline constexpr int ID_APP_EXIT = 57665;
inline constexpr int IDC_ARCHIVE_LIST = 401;
inline constexpr char kArchiverTitle[] = "Brevimark Lumora Archive Applet";

// The string table: each command's status text and, after "\n", its tip.
const char* archiverString(int id);

// The folder of the toolbar's bitmaps "210.bmp" and "211.bmp".
std::string archiverBitmapFolder();

class CArchiveListPane : public CWindowImpl<CArchiveListPane> {
 public:
  DECLARE_WND_CLASS("LumoraArchiveListPane")

  explicit CArchiveListPane(const ArchiverServices& services) : services_(services) {}

  BEGIN_MSG_MAP(CArchiveListPane)
  MESSAGE_HANDLER(WM_CREATE, onCreate)
  MESSAGE_HANDLER(WM_SIZE, onSize)
  MESSAGE_HANDLER(WM_COMMAND, onCommand)
  MESSAGE_HANDLER(WM_ARCHIVE_DONE, onDeleteDone)
  MESSAGE_HANDLER(WM_ARCHIVE_STEP, onIgnored)
  END_MSG_MAP()

  // Fills the list again from the archive database.
  void fill();
  HWND list() const { return list_; }
  // The texts of a row's five columns.
  std::vector<std::string> row(int index) const;
  int rowCount() const;
  // Delete workers started and not yet ended.
  int runningDeletes() const { return runningDeletes_; }
  // Called after every refill of the list (tests wait on it).
  std::function<void()> filled;

 private:
  LRESULT onCreate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onSize(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onCommand(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onDeleteDone(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onIgnored(UINT, WPARAM, LPARAM, BOOL&) { return 0; }
  void newArchive();
  void deleteArchive();
  void startDelete(const std::string& name);

  ArchiverServices services_;
  HWND list_ = nullptr;
  int runningDeletes_ = 0;
};

class CArchiverFrame : public CWindowImpl<CArchiverFrame>,
                       public Kivels::CKivelWindow<CArchiverFrame>,
                       public CMessageFilter {
 public:
  DECLARE_WND_CLASS("LumoraArchiverFrame")

  // `skin` may be null or not loaded: the frame is then a plain window.
  // `destroyed` runs on WM_DESTROY (the program releases its hold there).
  CArchiverFrame(const ArchiverServices& services, Kivels::CKivel* skin, CMessageLoop* loop,
                 std::function<void()> destroyed);
  ~CArchiverFrame() override;

  BEGIN_MSG_MAP(CArchiverFrame)
  CHAIN_MSG_MAP(Kivels::CKivelWindow<CArchiverFrame>)
  MESSAGE_HANDLER(WM_CREATE, onCreate)
  MESSAGE_HANDLER(WM_DESTROY, onDestroy)
  MESSAGE_HANDLER(WM_SIZE, onSize)
  MESSAGE_HANDLER(WM_COMMAND, onCommand)
  MESSAGE_HANDLER(WM_NOTIFY, onNotify)
  END_MSG_MAP()

  BOOL PreTranslateMessage(MSG* msg) override;

  CArchiveListPane& pane() { return pane_; }
  HWND commandBar() const { return cmdBar_.m_hWnd; }
  HWND toolbar() const { return toolbar_; }
  HWND rebar() const { return rebar_; }
  HMENU menu() const { return menu_; }

 private:
  LRESULT onCreate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onDestroy(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onSize(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onCommand(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onNotify(UINT, WPARAM, LPARAM, BOOL&);
  void createToolbar();
  void layout();

  CArchiveListPane pane_;
  CMessageLoop* loop_;
  std::function<void()> destroyed_;
  CCommandBarCtrl cmdBar_;
  HMENU menu_ = nullptr;
  HWND toolbar_ = nullptr;
  HWND rebar_ = nullptr;
  HACCEL accelerators_ = nullptr;
  HIMAGELIST images_ = nullptr, hotImages_ = nullptr;
};
