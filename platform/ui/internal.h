// What the areas of the window layer share.
#pragma once

#include "platform/ui/window.h"

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GSource GSource;
typedef struct _cairo_surface cairo_surface_t;
struct _IMAGELIST;
using HIMAGELIST = _IMAGELIST*;

namespace ui_detail {

bool onMainThread();
// On the main thread: whether GTK could be started (once).
bool gtkReady();

// The calls a thread takes from other threads: served by its loop (a
// source of its context) and while it waits for a call of its own.
class Inbox;
struct Call {
  std::function<void()> work;
  std::atomic<int> state{0};  // 0 queued, 1 done, 2 never run
  std::shared_ptr<Inbox> replyTo;
};
class Inbox : public std::enable_shared_from_this<Inbox> {
 public:
  Inbox(DWORD threadId, GMainContext* context);
  ~Inbox();
  DWORD threadId() const { return threadId_; }
  bool push(const std::shared_ptr<Call>& call);
  void wake();
  // Runs what is queued; on the owning thread.
  void serve();
  // Refuses new calls and fails the queued ones.
  void close();
  int fd() const { return fd_; }

 private:
  DWORD threadId_;
  int fd_;
  std::mutex m_;
  std::deque<std::shared_ptr<Call>> calls_;
  bool open_ = true;
  GSource* source_ = nullptr;
};
// The calling thread's inbox (made on first use; the main thread's serves
// GTK's context).
std::shared_ptr<Inbox> currentInbox();
std::shared_ptr<Inbox> mainInbox();
// Runs `work` on the inbox's thread and waits, serving the caller's own
// inbox meanwhile. False when that thread has ended.
bool runOn(const std::shared_ptr<Inbox>& target, const std::function<void()>& work);
// GTK work from any thread. False (work not run) without a display.
bool runOnMain(const std::function<void()>& work);
// On the main thread, once GTK has started: the signals that end the
// session reach the windows.
void watchSessionEnd();
// Asks every top-level window (WM_QUERYENDSESSION), then tells them
// (WM_ENDSESSION); whether the session ends. `forced`: it ends whatever
// they answer.
bool endSession(bool forced);

struct Window {
  HWND hwnd = nullptr;
  std::string className;
  UINT classStyle = 0;
  HBRUSH background = nullptr;
  WNDPROC proc = nullptr;
  DWORD style = 0, exStyle = 0;
  HWND parent = nullptr;  // the parent of a child, the owner of a top-level
  bool child = false;
  bool messageOnly = false;
  LONG_PTR userData = 0;
  std::map<int, LONG_PTR> extra;  // the window's extra bytes by offset (a dialog's DWLP_*)
  LONG_PTR id = 0;
  HINSTANCE instance = nullptr;
  std::string title;
  std::shared_ptr<Inbox> inbox;  // of the owning thread
  DWORD threadId = 0;
  RECT rect;                     // screen (top-level) or parent client coordinates
  // A top-level's configure events show its own geometry only from the X
  // request serial `askedSerial` on: an older one tells of a place or size
  // since asked away. GTK moves at once but sends a size at its next
  // layout: until then (`sizeInGtk`) no event shows the asked size.
  unsigned long askedSerial = 0;
  unsigned long layoutSerial = 0;  // the serial a pending layout started from
  bool sizeInGtk = false;
  // Serials of the configure events GDK has read, oldest first, with
  // their sizes (to pair each with its GDK event).
  std::deque<std::pair<unsigned long, SIZE>> configureSerials;
  RECT clientInset;              // the non-client frame (WM_NCCALCSIZE)
  bool visible = false, enabled = true, iconic = false, zoomed = false;
  bool created = false, destroying = false;
  GtkWidget* top = nullptr;   // GtkWindow of a top-level
  GtkWidget* area = nullptr;  // GtkLayout: the window's own surface
  std::vector<HWND> children;
  void* thunk = nullptr;      // the C++ object of a CWindowImpl
  bool trackLeave = false, trackHover = false;
  bool trackNonClientLeave = false;  // TME_LEAVE | TME_NONCLIENT
  UINT hoverMs = 400;
  unsigned hoverTimer = 0;
};

// The focus moved into (or out of) a window's GTK part: WM_SETFOCUS or
// WM_KILLFOCUS, GetFocus follows. On the main thread.
void focusChanged(HWND hwnd, bool in);

// One observer of the mouse messages this layer sends to windows (after
// each is handled): tooltips watching the windows of their tools.
using MouseObserver = void (*)(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
void setMouseObserver(MouseObserver observer);

// One handler of the keys that open a window's menus (Alt with a letter,
// F10) left over by the thread's filter: the command bar. `root` is the
// top-level window the key came to; true when a menu opens.
using KeyMenuHandler = bool (*)(HWND root, UINT message, WPARAM key);
void setKeyMenuHandler(KeyMenuHandler handler);

// The thread's next TrackPopupMenuEx is a bar's menu: Left in its top
// menu, or Right on an entry without a sub-menu, closes it; menuLeftBy
// then tells -1 or 1 (0 for any other end).
void nextMenuLeavable();
int menuLeftBy();

// The thread's next TrackPopupMenuEx shows beside each entry whose command
// `pictures` names that picture of `images` (a command bar's).
void nextMenuPictures(HIMAGELIST images, const std::map<UINT, int>& pictures);
// Picture `index` of `images` as a surface of its own; null when none.
cairo_surface_t* imageListPicture(HIMAGELIST images, int index);

// The serial the display's next X request gets (main thread).
unsigned long nextRequestSerial();
// Whether `native` is a window's own configure event: then its serial (the
// last request the server had done when it made it) and its size.
bool configureSerial(const void* native, unsigned long* serial, SIZE* size);

// The window record, or null. Fields are read and written under lock().
std::shared_ptr<Window> find(HWND hwnd);
std::mutex& lock();
// Calls the procedure on the calling thread, counting escaped exceptions.
LRESULT callProc(const std::shared_ptr<Window>& w, UINT message, WPARAM wParam, LPARAM lParam);

// Window classes' cursors and the windows they show on (cursor.cc).
HCURSOR classCursor(const std::string& className);
// False when `hwnd` is no window; `previous` gets the class's cursor before.
bool setClassCursor(HWND hwnd, HCURSOR cursor, HCURSOR* previous);
std::vector<std::shared_ptr<Window>> allWindows();
// On the main thread, when a window's GTK part gets its surface.
void showCursorOn(const std::shared_ptr<Window>& w);

}  // namespace ui_detail
