// The C++ window classes the system's windows are written against: CWindow,
// CWindowImpl with message maps (chaining, alternate maps), the final
// message hook, and the message loop with its filters and idle handlers.
//
// A CWindowImpl registers its class once (DECLARE_WND_CLASS or
// DECLARE_WND_CLASS_EX, else a name of its own), and its object receives
// every message from the first (WM_NCCREATE) to the last (WM_NCDESTROY),
// after which m_hWnd is null and OnFinalMessage runs.
#pragma once

#include "platform/ui/window.h"

#include <algorithm>
#include <string>
#include <typeinfo>
#include <vector>

// Holds a window handle without owning it: there is no destructor, so copies may name the same
// window and letting one go out of scope leaves the window alive. Most members just pass m_hWnd to
// the platform call of the same name, so they report failure as that call does.
class CWindow {
 public:
  HWND m_hWnd = nullptr;

  CWindow(HWND hwnd = nullptr) : m_hWnd(hwnd) {}
  CWindow& operator=(HWND hwnd) {
    m_hWnd = hwnd;
    return *this;
  }
  operator HWND() const { return m_hWnd; }
  void Attach(HWND hwnd) { m_hWnd = hwnd; }
  // Gives up the handle without destroying the window; the wrapper is null afterwards.
  HWND Detach() {
    HWND h = m_hWnd;
    m_hWnd = nullptr;
    return h;
  }

  HWND Create(const char* className, HWND parent, const RECT& rect, const char* title = nullptr,
              DWORD style = 0, DWORD exStyle = 0, UINT_PTR id = 0, void* param = nullptr) {
    m_hWnd = CreateWindowExW(exStyle, className, title, style, rect.left, rect.top,
                             rect.right - rect.left, rect.bottom - rect.top, parent,
                             reinterpret_cast<HMENU>(id), nullptr, param);
    return m_hWnd;
  }
  // Clears the handle only on success, so a failed call leaves the wrapper still naming the
  // window. Other wrappers holding the same handle are not cleared.
  BOOL DestroyWindow() {
    if (!::DestroyWindow(m_hWnd)) return FALSE;
    m_hWnd = nullptr;
    return TRUE;
  }
  BOOL IsWindow() const { return ::IsWindow(m_hWnd); }
  LRESULT SendMessage(UINT m, WPARAM w = 0, LPARAM l = 0) const { return SendMessageW(m_hWnd, m, w, l); }
  BOOL PostMessage(UINT m, WPARAM w = 0, LPARAM l = 0) const { return PostMessageW(m_hWnd, m, w, l); }
  BOOL ShowWindow(int command) const { return ::ShowWindow(m_hWnd, command); }
  BOOL IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
  BOOL EnableWindow(BOOL enable = TRUE) const { return ::EnableWindow(m_hWnd, enable); }
  BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
  BOOL SetWindowText(const char* text) const { return SetWindowTextW(m_hWnd, text); }
  int GetWindowText(char* buffer, int size) const { return GetWindowTextW(m_hWnd, buffer, size); }
  std::string GetWindowText() const { return GetWindowTextString(m_hWnd); }
  int GetWindowTextLength() const { return GetWindowTextLengthW(m_hWnd); }
  BOOL MoveWindow(int x, int y, int w, int h, BOOL repaint = TRUE) const {
    return ::MoveWindow(m_hWnd, x, y, w, h, repaint);
  }
  // Turns edges into a position and a size: {10, 20, 110, 70} becomes x 10, y 20, width 100,
  // height 50.
  BOOL MoveWindow(const RECT* r, BOOL repaint = TRUE) const {
    return ::MoveWindow(m_hWnd, r->left, r->top, r->right - r->left, r->bottom - r->top, repaint);
  }
  BOOL SetWindowPos(HWND after, int x, int y, int cx, int cy, UINT flags) const {
    return ::SetWindowPos(m_hWnd, after, x, y, cx, cy, flags);
  }
  BOOL SetWindowPos(HWND after, const RECT* r, UINT flags) const {
    return ::SetWindowPos(m_hWnd, after, r->left, r->top, r->right - r->left, r->bottom - r->top,
                          flags);
  }
  BOOL GetWindowRect(RECT* r) const { return ::GetWindowRect(m_hWnd, r); }
  BOOL GetClientRect(RECT* r) const { return ::GetClientRect(m_hWnd, r); }
  BOOL ClientToScreen(POINT* p) const { return ::ClientToScreen(m_hWnd, p); }
  BOOL ScreenToClient(POINT* p) const { return ::ScreenToClient(m_hWnd, p); }
  HWND GetParent() const { return ::GetParent(m_hWnd); }
  HWND GetDlgItem(int id) const { return ::GetDlgItem(m_hWnd, id); }
  int GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
  HWND SetFocus() const { return ::SetFocus(m_hWnd); }
  HWND SetCapture() const { return ::SetCapture(m_hWnd); }
  // With a null `proc` the ticks arrive as WM_TIMER messages, so a message map can handle them.
  UINT_PTR SetTimer(UINT_PTR id, UINT ms, TIMERPROC proc = nullptr) const {
    return ::SetTimer(m_hWnd, id, ms, proc);
  }
  BOOL KillTimer(UINT_PTR id) const { return ::KillTimer(m_hWnd, id); }
  LONG_PTR GetWindowLongPtr(int index) const { return GetWindowLongPtrW(m_hWnd, index); }
  LONG_PTR SetWindowLongPtr(int index, LONG_PTR v) const { return SetWindowLongPtrW(m_hWnd, index, v); }
  DWORD GetStyle() const { return DWORD(GetWindowLongPtrW(m_hWnd, GWL_STYLE)); }
  DWORD GetExStyle() const { return DWORD(GetWindowLongPtrW(m_hWnd, GWL_EXSTYLE)); }
  // Bits in both masks end up set, since `add` is applied last: style 0x5 with remove 0x4 and add
  // 0x2 becomes 0x3. FALSE means the style already had that value and nothing was written.
  BOOL ModifyStyle(DWORD remove, DWORD add) const {
    const DWORD s = GetStyle();
    const DWORD n = (s & ~remove) | add;
    if (n == s) return FALSE;
    SetWindowLongPtrW(m_hWnd, GWL_STYLE, LONG_PTR(n));
    return TRUE;
  }
  BOOL BringWindowToTop() const { return ::BringWindowToTop(m_hWnd); }
  BOOL SetForegroundWindow() const { return ::SetForegroundWindow(m_hWnd); }
  BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
  BOOL IsZoomed() const { return ::IsZoomed(m_hWnd); }
  // Centres on the parent (or owner), else on the work area.
  BOOL CenterWindow(HWND center = nullptr) const {
    RECT r, around;
    if (!GetWindowRect(&r)) return FALSE;
    if (!center) center = ::GetParent(m_hWnd);
    // The work area also serves when the given window's rectangle cannot be read, for instance
    // because its handle is stale.
    if (!center || !::GetWindowRect(center, &around)) SystemParametersInfoW(SPI_GETWORKAREA, 0, &around, 0);
    const int w = r.right - r.left, h = r.bottom - r.top;
    // Works in screen coordinates: a 200 by 100 window over {100, 100, 500, 400} gets x = (600 -
    // 200) / 2 = 200 and y = (500 - 100) / 2 = 200.
    int x = (around.left + around.right - w) / 2, y = (around.top + around.bottom - h) / 2;
    // SetWindowPos takes a child's position relative to its parent's client area, so the screen
    // point is converted first.
    if (GetStyle() & WS_CHILD) {
      POINT p{x, y};
      ::ScreenToClient(::GetParent(m_hWnd), &p);
      x = p.x;
      y = p.y;
    }
    // The zero size and null insert-after window are ignored because of SWP_NOSIZE and
    // SWP_NOZORDER.
    return ::SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
};

// The interface the window procedures and the chaining macros call. TRUE means the message was
// handled and lResult is its answer; FALSE lets the caller go on to its next map or default
// handling. The protected destructor prevents deletion through this type.
class CMessageMap {
 public:
  virtual BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam,
                                    LRESULT& lResult, DWORD dwMsgMapID) = 0;

 protected:
  ~CMessageMap() = default;
};

// Opens a function and a switch that END_MSG_MAP closes, so the two must be paired. The entries
// between them are plain tests run in written order, the first ones belonging to map 0. Class
// members declared after the map stay public until the next access specifier.
#define BEGIN_MSG_MAP(theClass)                                                              \
 public:                                                                                     \
  BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam,              \
                            LRESULT& lResult, DWORD dwMsgMapID = 0) {                        \
    BOOL bHandled = TRUE;                                                                    \
    (void)hWnd;                                                                              \
    (void)uMsg;                                                                              \
    (void)wParam;                                                                            \
    (void)lParam;                                                                            \
    (void)lResult;                                                                           \
    (void)bHandled;                                                                          \
    switch (dwMsgMapID) {                                                                    \
      case 0:

// The leading break keeps the map above from running on into this one. The number must be a
// constant that no other map of the class uses, 0 included, because it becomes a case label.
#define ALT_MSG_MAP(msgMapID) \
  break;                      \
  case msgMapID:

// bHandled is set to TRUE before the call, so a handler has to clear it to decline. The search
// then continues with the entries below, and a later handler's result replaces this one.
#define MESSAGE_HANDLER(msg, func)                       \
  if (uMsg == (msg)) {                                   \
    bHandled = TRUE;                                     \
    lResult = func(uMsg, wParam, lParam, bHandled);      \
    if (bHandled) return TRUE;                           \
  }

// Both ends of the range are included.
#define MESSAGE_RANGE_HANDLER(msgFirst, msgLast, func)  \
  if (uMsg >= (msgFirst) && uMsg <= (msgLast)) {         \
    bHandled = TRUE;                                     \
    lResult = func(uMsg, wParam, lParam, bHandled);      \
    if (bHandled) return TRUE;                           \
  }

// WM_COMMAND packs the id in the low word of wParam and the code in the high word: 0x00010005 is
// code 1 from id 5. The handler receives them as code, id, control window.
#define COMMAND_HANDLER(id, code, func)                                                 \
  if (uMsg == WM_COMMAND && (id) == LOWORD(wParam) && (code) == HIWORD(wParam)) {       \
    bHandled = TRUE;                                                                    \
    lResult = func(HIWORD(wParam), LOWORD(wParam), reinterpret_cast<HWND>(lParam), bHandled); \
    if (bHandled) return TRUE;                                                          \
  }

// Matches whatever the code is, so an entry for one particular code of the same id belongs above
// this one.
#define COMMAND_ID_HANDLER(id, func)                                                    \
  if (uMsg == WM_COMMAND && (id) == LOWORD(wParam)) {                                   \
    bHandled = TRUE;                                                                    \
    lResult = func(HIWORD(wParam), LOWORD(wParam), reinterpret_cast<HWND>(lParam), bHandled); \
    if (bHandled) return TRUE;                                                          \
  }

// Matches whatever the id is. Menu choices carry code 0, so an entry for code 0 receives them
// along with the controls' notifications.
#define COMMAND_CODE_HANDLER(code, func)                                                \
  if (uMsg == WM_COMMAND && (code) == HIWORD(wParam)) {                                 \
    bHandled = TRUE;                                                                    \
    lResult = func(HIWORD(wParam), LOWORD(wParam), reinterpret_cast<HWND>(lParam), bHandled); \
    if (bHandled) return TRUE;                                                          \
  }

#define COMMAND_RANGE_HANDLER(idFirst, idLast, func)                                    \
  if (uMsg == WM_COMMAND && LOWORD(wParam) >= (idFirst) && LOWORD(wParam) <= (idLast)) { \
    bHandled = TRUE;                                                                    \
    lResult = func(HIWORD(wParam), LOWORD(wParam), reinterpret_cast<HWND>(lParam), bHandled); \
    if (bHandled) return TRUE;                                                          \
  }

// The header behind lParam is read only once the message is known to be WM_NOTIFY; for other
// messages lParam need not be a pointer. The cast to UINT lets negative notification constants
// compare equal to the unsigned code field.
#define NOTIFY_HANDLER(id, cd, func)                                                       \
  if (uMsg == WM_NOTIFY && UINT_PTR(id) == reinterpret_cast<LPNMHDR>(lParam)->idFrom &&    \
      UINT(cd) == reinterpret_cast<LPNMHDR>(lParam)->code) {                               \
    bHandled = TRUE;                                                                       \
    lResult = func(int(wParam), reinterpret_cast<LPNMHDR>(lParam), bHandled);              \
    if (bHandled) return TRUE;                                                             \
  }

#define NOTIFY_ID_HANDLER(id, func)                                                        \
  if (uMsg == WM_NOTIFY && UINT_PTR(id) == reinterpret_cast<LPNMHDR>(lParam)->idFrom) {    \
    bHandled = TRUE;                                                                       \
    lResult = func(int(wParam), reinterpret_cast<LPNMHDR>(lParam), bHandled);              \
    if (bHandled) return TRUE;                                                             \
  }

#define NOTIFY_CODE_HANDLER(cd, func)                                                      \
  if (uMsg == WM_NOTIFY && UINT(cd) == reinterpret_cast<LPNMHDR>(lParam)->code) {          \
    bHandled = TRUE;                                                                       \
    lResult = func(int(wParam), reinterpret_cast<LPNMHDR>(lParam), bHandled);              \
    if (bHandled) return TRUE;                                                             \
  }

// The qualified name calls that class's own map directly. An unqualified call would be virtual and
// re-enter the map being run. Entries above the chain take precedence over the chained class.
#define CHAIN_MSG_MAP(theChainClass)                                                       \
  {                                                                                        \
    if (theChainClass::ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult, 0))       \
      return TRUE;                                                                         \
  }

// Enters the chained class at one of its ALT_MSG_MAP sections instead of at map 0.
#define CHAIN_MSG_MAP_ALT(theChainClass, msgMapID)                                         \
  {                                                                                        \
    if (theChainClass::ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult, msgMapID)) \
      return TRUE;                                                                         \
  }

// Offers the message to another object, which must be named as an object and not as a pointer. Its
// handlers act on its own state, though hWnd is still the window that received the message.
#define CHAIN_MSG_MAP_MEMBER(theChainMember)                                               \
  {                                                                                        \
    if ((theChainMember).ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult, 0))     \
      return TRUE;                                                                         \
  }

// Reached when no entry handled the message or when the map number is unknown; both report FALSE,
// so default handling follows.
#define END_MSG_MAP() \
  break;              \
  default:            \
    break;            \
    }                 \
    return FALSE;     \
    }

// These statics hide those of CWindowImpl, whose Create looks them up through T. The null
// background gives the class no brush to erase with, unlike CWindowImpl's default.
#define DECLARE_WND_CLASS(WndClassName)                                    \
  static const char* GetWndClassName() { return WndClassName; }           \
  static UINT GetWndClassStyle() { return CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS; } \
  static HBRUSH GetWndClassBackground() { return nullptr; }

// `bkgnd` is a system colour index. A class brush stores it plus one so that colour 0 differs from
// no brush; passing -1 therefore yields a null brush.
#define DECLARE_WND_CLASS_EX(WndClassName, style, bkgnd)                   \
  static const char* GetWndClassName() { return WndClassName; }           \
  static UINT GetWndClassStyle() { return (style); }                      \
  static HBRUSH GetWndClassBackground() {                                 \
    return reinterpret_cast<HBRUSH>(intptr_t((bkgnd) + 1));              \
  }

namespace ui_detail {
// The C++ object of a window made by CWindowImpl (set once, on its first
// message).
void setThunk(HWND hwnd, void* object);
// A null result makes WindowProc treat the message as the window's first and look for an object
// being created.
void* thunk(HWND hwnd);
// The object a CWindowImpl of this thread is creating.
void setCreating(void* object);
void* takeCreating();
}  // namespace ui_detail

// The part of CWindowImpl that does not depend on its template arguments, so one window procedure
// serves all derived classes. It ties object and window together on the first message and parts
// them at WM_NCDESTROY.
class CWindowImplRoot : public CWindow, public CMessageMap {
 public:
  virtual ~CWindowImplRoot() = default;
  // The handle comes as an argument because m_hWnd is already null here. An override may delete
  // the object.
  virtual void OnFinalMessage(HWND) {}
  // The window's own object: its final message clears m_hWnd and may
  // delete the object, which is not touched afterwards.
  BOOL DestroyWindow() { return ::DestroyWindow(m_hWnd); }
  // Passes the message to m_pfnSuperWindowProc, so replacing that pointer redirects everything the
  // map leaves unhandled.
  LRESULT DefWindowProc(UINT m, WPARAM w, LPARAM l) {
    return CallWindowProcW(m_pfnSuperWindowProc, m_hWnd, m, w, l);
  }
  // Repeats the message now being handled with its original parameters, so it is meaningful only
  // inside a handler.
  LRESULT DefWindowProc() { return DefWindowProc(m_currentMsg.message, m_currentMsg.wParam, m_currentMsg.lParam); }
  // Points at the member itself, whose contents change while nested messages run; copy the MSG to
  // keep it.
  const MSG* GetCurrentMessage() const { return &m_currentMsg; }
  WNDPROC m_pfnSuperWindowProc = &DefWindowProcW;

 protected:
  MSG m_currentMsg;

  static LRESULT WindowProc(HWND hwnd, UINT m, WPARAM w, LPARAM l) {
    auto* self = static_cast<CWindowImplRoot*>(ui_detail::thunk(hwnd));
    if (!self) {
      // The object was stored as a void pointer from a CWindowImplRoot pointer, so it must be cast
      // back to exactly that type.
      self = static_cast<CWindowImplRoot*>(ui_detail::takeCreating());
      if (!self) return DefWindowProcW(hwnd, m, w, l);
      // Set before the map runs, so handlers can use m_hWnd during creation, before
      // CreateWindowExW has returned.
      self->m_hWnd = hwnd;
      ui_detail::setThunk(hwnd, self);
    }
    ++self->m_messageDepth;
    // A handler may cause further messages to the same window; restoring the outer one afterwards
    // keeps DefWindowProc() and GetCurrentMessage() correct for the rest of that handler.
    const MSG saved = self->m_currentMsg;
    self->m_currentMsg = MSG{hwnd, m, w, l, 0};
    LRESULT result = 0;
    if (!self->ProcessWindowMessage(hwnd, m, w, l, result, 0))
      result = self->DefWindowProc(m, w, l);
    self->m_currentMsg = saved;
    if (m == WM_NCDESTROY) {
      // Done after the map has seen WM_NCDESTROY, so its handlers still have a valid m_hWnd.
      ui_detail::setThunk(hwnd, nullptr);
      self->m_hWnd = nullptr;
      self->m_destroyed = true;
    }
    // A window destroyed inside one of its own messages may delete itself in
    // OnFinalMessage: that waits until the outermost message has returned, so
    // no frame touches the object afterwards.
    if (--self->m_messageDepth == 0 && self->m_destroyed) {
      // For example, a WM_CLOSE handler at depth 1 destroys the window; WM_NCDESTROY runs at depth
      // 2 and only sets the flag. When WM_CLOSE returns, the depth falls to 0 and this branch
      // runs.
      self->m_destroyed = false;
      self->OnFinalMessage(hwnd);
    }
    // A local, so returning it is fine even if the object has just been deleted.
    return result;
  }

 private:
  // Calls of WindowProc currently active for this object; above 1 while messages are nested.
  int m_messageDepth = 0;
  bool m_destroyed = false;
};

// T is the derived class itself. Its static class settings are found through T at compile time, so
// a derived class overrides them by declaring the same names, without virtual functions.
template <class T, class TBase = CWindow>
class CWindowImpl : public CWindowImplRoot {
 public:
  static const char* GetWndClassName() { return nullptr; }
  static UINT GetWndClassStyle() { return CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS; }
  static HBRUSH GetWndClassBackground() { return reinterpret_cast<HBRUSH>(intptr_t(COLOR_WINDOW + 1)); }

  HWND Create(HWND parent, const RECT& rect = RECT{}, const char* title = nullptr, DWORD style = 0,
              DWORD exStyle = 0, UINT_PTR id = 0, void* param = nullptr) {
    // One name per T, computed on the first Create. The type name keeps undeclared classes apart
    // from each other.
    static const std::string className = [] {
      const char* declared = T::GetWndClassName();
      return declared ? std::string(declared) : std::string("ATL:") + typeid(T).name();
    }();
    // Runs once per T, and its outcome is kept: after a failed registration later calls return
    // null too. A name that already exists counts as success, in which case the style and
    // background of the earlier registration apply.
    static const bool registered = [] {
      WNDCLASSEXW wc;
      wc.style = T::GetWndClassStyle();
      wc.lpfnWndProc = &CWindowImplRoot::WindowProc;
      wc.hbrBackground = T::GetWndClassBackground();
      wc.lpszClassName = className.c_str();
      return RegisterClassExW(&wc) != 0 || GetClassInfoExW(nullptr, className.c_str(), &wc);
    }();
    if (!registered) return nullptr;
    // Must come right before the creation call, because WindowProc claims this object on the
    // window's first message, while CreateWindowExW is still running.
    ui_detail::setCreating(static_cast<CWindowImplRoot*>(this));
    HWND hwnd = CreateWindowExW(exStyle, className.c_str(), title, style, rect.left, rect.top,
                                rect.right - rect.left, rect.bottom - rect.top, parent,
                                reinterpret_cast<HMENU>(id), nullptr, param);
    // Drops the object if creation failed before a message claimed it, so that an unrelated later
    // window cannot pick it up.
    ui_detail::takeCreating();
    return hwnd;
  }
};

// ---------------------------------------------------------------- the loop
class CMessageFilter {
 public:
  // TRUE swallows the message: older filters do not see it and Run does not dispatch it.
  virtual BOOL PreTranslateMessage(MSG* msg) = 0;

 protected:
  ~CMessageFilter() = default;
};

class CIdleHandler {
 public:
  // CMessageLoop::OnIdle ignores the result, so returning TRUE does not ask for another pass.
  virtual BOOL OnIdle() = 0;

 protected:
  ~CIdleHandler() = default;
};

// The thread's loop: filters see posted messages and key input of the
// thread's windows (newest filter first); idle handlers run whenever the
// queue runs dry.
class CMessageLoop {
 public:
  // The loop keeps only the pointer, so the filter must be removed before it is destroyed. One
  // added twice is called twice.
  BOOL AddMessageFilter(CMessageFilter* f) {
    filters_.push_back(f);
    return TRUE;
  }
  // Removes all entries for this filter; FALSE when there was none.
  BOOL RemoveMessageFilter(CMessageFilter* f) {
    return std::erase(filters_, f) ? TRUE : FALSE;
  }
  BOOL AddIdleHandler(CIdleHandler* h) {
    idle_.push_back(h);
    return TRUE;
  }
  BOOL RemoveIdleHandler(CIdleHandler* h) { return std::erase(idle_, h) ? TRUE : FALSE; }

  virtual BOOL PreTranslateMessage(MSG* msg) {
    for (auto it = filters_.rbegin(); it != filters_.rend(); ++it)
      if ((*it)->PreTranslateMessage(msg)) return TRUE;
    return FALSE;
  }
  // FALSE ends idle work until another message arrives. An override returning TRUE is called again
  // with a count one higher, as long as the queue stays empty.
  virtual BOOL OnIdle(int) {
    // Walks a copy, so handlers may add or remove handlers during the pass; the change shows in
    // the next one.
    for (CIdleHandler* h : std::vector<CIdleHandler*>(idle_)) h->OnIdle();
    return FALSE;
  }

  // Runs until WM_QUIT and returns its exit code.
  int Run() {
    // Registers this loop as the thread's filter, which must be undone before Run returns because
    // the registration holds a pointer to the loop.
    SetThreadMessageFilter(&CMessageLoop::filter, this);
    MSG msg{};
    bool doIdle = true;
    int idleCount = 0;
    for (;;) {
      // PM_NOREMOVE only looks, leaving the message for GetMessageW. As doIdle starts out true,
      // idle handlers also run before the first message if the queue is empty.
      while (doIdle && !PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE))
        if (!OnIdle(idleCount++)) doIdle = false;
      const BOOL r = GetMessageW(&msg, nullptr, 0, 0);
      // Zero means WM_QUIT, whose wParam is the exit code returned below.
      if (r <= 0) break;
      if (!PreTranslateMessage(&msg)) DispatchMessageW(&msg);
      // A message swallowed by a filter re-arms idle work as well.
      doIdle = true;
      idleCount = 0;
    }
    SetThreadMessageFilter(nullptr, nullptr);
    return int(msg.wParam);
  }

 private:
  // Adapts the plain function pointer to the virtual PreTranslateMessage, so overrides apply to
  // messages arriving this way too.
  static bool filter(void* self, MSG* msg) {
    return static_cast<CMessageLoop*>(self)->PreTranslateMessage(msg);
  }
  std::vector<CMessageFilter*> filters_;
  std::vector<CIdleHandler*> idle_;
};
