// The card at the bottom of the contacts pane: the selected person or
// company, or a status text.
#pragma once

#include "platform/ui/atlwin.h"
#include "platform/ui/commctrl.h"
#include "viewer/panes/contactdata.h"

#include <string>

// Where the person card's lines lie, from the top T of the name line.
struct PersonCardLayout {
  int nameTop = 0, emailTop = 0, detailTop = 0;
  std::string email;  // the e-mail line's text
};
PersonCardLayout personCardLayout(const ContactRecord& contact, int top);
// The company card's name: the company name, else the file-as.
std::string companyCardName(const ContactRecord& contact);

class CContactPreview : public CWindowImpl<CContactPreview> {
 public:
  DECLARE_WND_CLASS_EX("QORContactPreview", CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS, -1)
  enum Mode { kText = 0, kPerson = 1, kCompany = 2 };

  explicit CContactPreview(COLORREF background = RGB(255, 255, 255)) : background_(background) {}
  void setBackground(COLORREF background) { background_ = background; }
  HWND create(HWND parent, const RECT& rect);
  void setText(const std::string& text, bool append);
  void setContact(const ContactRecord* contact);
  void setMode(int mode) { mode_ = mode; }
  int getMode() const { return mode_; }
  const std::string& getMessage() const { return message_; }

  BEGIN_MSG_MAP(CContactPreview)
  MESSAGE_HANDLER(WM_CREATE, OnCreate)
  MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
  MESSAGE_HANDLER(WM_PAINT, OnPaint)
  MESSAGE_HANDLER(WM_PRINTCLIENT, OnPaint)
  MESSAGE_HANDLER(WM_ERASEBKGND, OnErase)
  END_MSG_MAP()

 private:
  LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnPaint(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnErase(UINT, WPARAM, LPARAM, BOOL&) { return 1; }
  void paint(HDC dc);

  COLORREF background_;
  const ContactRecord* contact_ = nullptr;
  int mode_ = kText;
  std::string message_;
  HIMAGELIST images_ = nullptr;
};
