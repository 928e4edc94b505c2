// The C++ dialog classes the system's windows are written against: CDialogImpl (and
// CAxDialogImpl, the same here: no control hosting) over the templates of
// dialog.h, and the wrappers of the dialog controls.
//
// A CDialogImpl names its template by `enum { IDD = n }`, registered with
// RegisterDialogTemplate (module null). Its message map sees every message
// from WM_INITDIALOG on; a handled message answers with the handler's
// result (set as DWLP_MSGRESULT where Win32 wants it there).
#pragma once

#include "platform/ui/atlwin.h"
#include "platform/ui/dialog.h"

#include <string>

namespace ui_detail {
// The dialog object this thread is creating.
inline thread_local void* tCreatingDialog = nullptr;
}  // namespace ui_detail

class CDialogImplRoot : public CWindow, public CMessageMap {
 public:
  virtual ~CDialogImplRoot() = default;
  virtual void OnFinalMessage(HWND) {}
  // As for windows: the final message may delete the object.
  BOOL DestroyWindow() { return ::DestroyWindow(m_hWnd); }
  BOOL EndDialog(int result) { return ::EndDialog(m_hWnd, result); }
  const MSG* GetCurrentMessage() const { return &m_currentMsg; }

 protected:
  MSG m_currentMsg;

  static INT_PTR DialogProc(HWND hwnd, UINT m, WPARAM w, LPARAM l) {
    auto* self = static_cast<CDialogImplRoot*>(ui_detail::thunk(hwnd));
    if (!self) {
      self = static_cast<CDialogImplRoot*>(ui_detail::tCreatingDialog);
      if (!self) return FALSE;
      ui_detail::tCreatingDialog = nullptr;
      self->m_hWnd = hwnd;
      ui_detail::setThunk(hwnd, self);
    }
    ++self->m_messageDepth;
    const MSG saved = self->m_currentMsg;
    self->m_currentMsg = MSG{hwnd, m, w, l, 0};
    LRESULT result = 0;
    const BOOL handled = self->ProcessWindowMessage(hwnd, m, w, l, result, 0);
    self->m_currentMsg = saved;
    if (m == WM_NCDESTROY) {
      ui_detail::setThunk(hwnd, nullptr);
      self->m_hWnd = nullptr;
      self->m_destroyed = true;
    }
    // As for windows: a dialog deleting itself in OnFinalMessage does so only
    // once its outermost message has returned.
    if (--self->m_messageDepth == 0 && self->m_destroyed) {
      self->m_destroyed = false;
      self->OnFinalMessage(hwnd);
      return FALSE;
    }
    if (m == WM_NCDESTROY) return FALSE;
    if (!handled) return FALSE;
    switch (m) {
      case WM_INITDIALOG:
      case WM_CTLCOLORSTATIC:
        return INT_PTR(result);
      default:
        SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, result);
        return TRUE;
    }
  }

 private:
  int m_messageDepth = 0;
  bool m_destroyed = false;
};

template <class T, class TBase = CWindow>
class CDialogImpl : public CDialogImplRoot {
 public:
  // -1 when the dialog could not be made.
  INT_PTR DoModal(HWND parent = GetActiveWindow(), LPARAM init = 0) {
    ui_detail::tCreatingDialog = static_cast<CDialogImplRoot*>(this);
    const INT_PTR r = DialogBoxParamW(nullptr, MAKEINTRESOURCEW(T::IDD), parent, &CDialogImplRoot::DialogProc, init);
    ui_detail::tCreatingDialog = nullptr;
    return r;
  }
  // A modeless dialog; null when it could not be made.
  HWND Create(HWND parent, LPARAM init = 0) {
    ui_detail::tCreatingDialog = static_cast<CDialogImplRoot*>(this);
    HWND h = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(T::IDD), parent, &CDialogImplRoot::DialogProc, init);
    ui_detail::tCreatingDialog = nullptr;
    return h;
  }
};

template <class T, class TBase = CWindow>
using CAxDialogImpl = CDialogImpl<T, TBase>;

// ---------------------------------------------------------------- control wrappers
class CButton : public CWindow {
 public:
  CButton(HWND h = nullptr) : CWindow(h) {}
  CButton& operator=(HWND h) {
    m_hWnd = h;
    return *this;
  }
  int GetCheck() const { return int(SendMessage(BM_GETCHECK)); }
  void SetCheck(int check) const { SendMessage(BM_SETCHECK, WPARAM(check)); }
  void Click() const { SendMessage(BM_CLICK); }
};

class CEdit : public CWindow {
 public:
  CEdit(HWND h = nullptr) : CWindow(h) {}
  CEdit& operator=(HWND h) {
    m_hWnd = h;
    return *this;
  }
  void LimitText(int chars = 0) const { SendMessage(EM_LIMITTEXT, WPARAM(chars)); }
  void SetLimitText(UINT chars) const { SendMessage(EM_SETLIMITTEXT, chars); }
  UINT GetLimitText() const { return UINT(SendMessage(EM_GETLIMITTEXT)); }
  BOOL SetReadOnly(BOOL readOnly = TRUE) const { return BOOL(SendMessage(EM_SETREADONLY, readOnly)); }
  void SetSel(int start, int end) const { SendMessage(EM_SETSEL, WPARAM(start), end); }
};

class CStatic : public CWindow {
 public:
  CStatic(HWND h = nullptr) : CWindow(h) {}
  CStatic& operator=(HWND h) {
    m_hWnd = h;
    return *this;
  }
};

class CComboBox : public CWindow {
 public:
  CComboBox(HWND h = nullptr) : CWindow(h) {}
  CComboBox& operator=(HWND h) {
    m_hWnd = h;
    return *this;
  }
  int AddString(const char* s) const { return int(SendMessage(CB_ADDSTRING, 0, LPARAM(s))); }
  int InsertString(int i, const char* s) const { return int(SendMessage(CB_INSERTSTRING, WPARAM(i), LPARAM(s))); }
  int DeleteString(int i) const { return int(SendMessage(CB_DELETESTRING, WPARAM(i))); }
  void ResetContent() const { SendMessage(CB_RESETCONTENT); }
  int GetCount() const { return int(SendMessage(CB_GETCOUNT)); }
  int GetCurSel() const { return int(SendMessage(CB_GETCURSEL)); }
  int SetCurSel(int i) const { return int(SendMessage(CB_SETCURSEL, WPARAM(i))); }
  int GetLBTextLen(int i) const { return int(SendMessage(CB_GETLBTEXTLEN, WPARAM(i))); }
  int GetLBText(int i, char* buffer) const { return int(SendMessage(CB_GETLBTEXT, WPARAM(i), LPARAM(buffer))); }
  std::string GetLBText(int i) const {
    const int n = GetLBTextLen(i);
    if (n < 0) return {};
    std::string s(size_t(n) + 1, '\0');
    GetLBText(i, s.data());
    s.resize(size_t(n));
    return s;
  }
  LPARAM GetItemData(int i) const { return LPARAM(SendMessage(CB_GETITEMDATA, WPARAM(i))); }
  int SetItemData(int i, LPARAM data) const { return int(SendMessage(CB_SETITEMDATA, WPARAM(i), data)); }
  int FindString(int start, const char* s) const { return int(SendMessage(CB_FINDSTRING, WPARAM(start), LPARAM(s))); }
  int FindStringExact(int start, const char* s) const {
    return int(SendMessage(CB_FINDSTRINGEXACT, WPARAM(start), LPARAM(s)));
  }
  int SelectString(int start, const char* s) const { return int(SendMessage(CB_SELECTSTRING, WPARAM(start), LPARAM(s))); }
};
