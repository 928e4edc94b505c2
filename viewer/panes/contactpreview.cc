/*
 * Draws the card for one contact in one of three modes: a plain message, a company name, or a
 * person with title, e-mail, phones and address. The mode, the message and the contact pointer are
 * set from outside, and paint reads them afresh on each WM_PAINT or WM_PRINTCLIENT. Setting the
 * mode repaints nothing by itself, so a caller follows it with setText or setContact, which
 * invalidate the window.
 */
#include "viewer/panes/contactpreview.h"

#include "platform/ui/wingdi.h"
#include "viewer/panes/viewericons.h"

// An empty title or company line is closed up, so the e-mail line sits 14 below the top of the
// last line drawn. Each absent line adds 10 to the gap above the details, which keeps that block
// nearly still: from a top of 0, the e-mail and detail tops are 40 and 55 with both lines, 28 and
// 53 with one, 14 and 49 with none.
PersonCardLayout personCardLayout(const ContactRecord& c, int top) {
  PersonCardLayout l;
  l.nameTop = top;
  int last = top;  // the top of the last line drawn
  int y = top + 14;
  int gap = 0;
  if (!c.jobTitle.empty()) {
    last = y;
    y += 12;
  } else {
    gap += 10;
  }
  if (!c.companyName.empty()) {
    last = y;
    y += 12;
  } else {
    gap += 10;
  }
  l.emailTop = last + 14;
  l.detailTop = l.emailTop + gap + 15;
  l.email = c.email1.empty() ? "[No email address found]" : c.email1;
  return l;
}

std::string companyCardName(const ContactRecord& c) { return c.companyName.empty() ? c.fileAs : c.companyName; }

HWND CContactPreview::create(HWND parent, const RECT& rect) {
  return Create(parent, rect, nullptr, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS);
}

void CContactPreview::setText(const std::string& text, bool append) {
  message_ = append ? message_ + "\n" + text : text;
  if (m_hWnd) ::InvalidateRect(m_hWnd, nullptr, TRUE);
}

// Keeps only the pointer, so the record must stay alive and in place until another call replaces
// it. With null, the person and company cards stay blank.
void CContactPreview::setContact(const ContactRecord* contact) {
  contact_ = contact;
  if (m_hWnd) ::InvalidateRect(m_hWnd, nullptr, TRUE);
}

LRESULT CContactPreview::OnCreate(UINT, WPARAM, LPARAM, BOOL& handled) {
  // The order matters: paint draws image 0 for a person and image 1 for a company.
  images_ = loadViewerIconList({328, 330});
  handled = FALSE;
  return 0;
}

LRESULT CContactPreview::OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled) {
  if (images_) ImageList_Destroy(images_);
  images_ = nullptr;
  handled = FALSE;
  return 0;
}

LRESULT CContactPreview::OnPaint(UINT message, WPARAM wParam, LPARAM, BOOL&) {
  // The DC to draw on comes in wParam here, and no update region is being validated, so BeginPaint
  // is not used.
  if (message == WM_PRINTCLIENT) {
    paint(reinterpret_cast<HDC>(wParam));
    return 0;
  }
  PAINTSTRUCT ps;
  HDC dc = ::BeginPaint(m_hWnd, &ps);
  paint(dc);
  ::EndPaint(m_hWnd, &ps);
  return 0;
}

namespace {
// The caller owns the font and must select it out of the DC before deleting it. A negative height
// asks for character height, not cell height.
HFONT tahoma(int height, int weight) {
  LOGFONTW lf{};
  lf.lfHeight = height;
  lf.lfWeight = weight;
  lf.lfQuality = CLEARTYPE_QUALITY;
  std::snprintf(lf.lfFaceName, sizeof lf.lfFaceName, "%s", "Tahoma");
  return CreateFontIndirectW(&lf);
}
constexpr UINT kHeader = DT_CENTER | DT_VCENTER | DT_WORDBREAK | DT_NOPREFIX | DT_END_ELLIPSIS;
}  // namespace

void CContactPreview::paint(HDC dc) {
  RECT r;
  GetClientRect(&r);
  // OnErase claims the erase without drawing anything, so the whole client area has to be filled
  // here.
  HBRUSH back = CreateSolidBrush(background_);
  FillRect(dc, &r, back);
  DeleteObject(back);
  InflateRect(&r, -2, -2);
  HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(WHITE_BRUSH));
  Rectangle(dc, r.left, r.top, r.right, r.bottom);
  SelectObject(dc, oldBrush);
  InflateRect(&r, -1, -1);
  SetBkMode(dc, TRANSPARENT);
  if (mode_ == kText) {
    InflateRect(&r, -3, -3);
    HFONT font = tahoma(-11, 400);
    HGDIOBJ old = SelectObject(dc, font);
    DrawTextW(dc, message_.c_str(), -1, &r, DT_WORDBREAK | DT_NOPREFIX | DT_END_ELLIPSIS);
    SelectObject(dc, old);
    DeleteObject(font);
    return;
  }
  if (!contact_) return;
  const int l0 = r.left;
  r.top += 2;
  if (mode_ == kCompany) {
    if (images_ && ImageList_GetImageCount(images_) > 1) {
      ImageList_Draw(images_, 1, dc, r.left + 2, r.top, ILD_TRANSPARENT);
      r.left += 18;
    }
    HFONT font = tahoma(-11, 700);
    HGDIOBJ old = SelectObject(dc, font);
    DrawTextW(dc, companyCardName(*contact_).c_str(), -1, &r, kHeader);
    SelectObject(dc, old);
    DeleteObject(font);
    return;
  }
  if (images_ && ImageList_GetImageCount(images_) > 0) {
    ImageList_Draw(images_, 0, dc, l0 + 2, r.top, ILD_TRANSPARENT);
    r.left += 18;
  }
  const ContactRecord& c = *contact_;
  const PersonCardLayout l = personCardLayout(c, r.top);
  HFONT a = tahoma(-11, 700), b = tahoma(-10, 700), small = tahoma(-10, 400);
  HGDIOBJ old = SelectObject(dc, a);
  RECT line{r.left, r.top, r.right, r.top + 14};
  const std::string& name = c.fullName.empty() ? c.fileAs : c.fullName;
  DrawTextW(dc, name.c_str(), -1, &line, kHeader);
  SelectObject(dc, b);
  int y = r.top + 14;
  // Must advance as personCardLayout does, 12 for each non-empty line, or the e-mail line would
  // run into this text.
  for (const std::string* text : {&c.jobTitle, &c.companyName}) {
    if (text->empty()) continue;
    line = RECT{r.left, y, r.right, y + 12};
    DrawTextW(dc, text->c_str(), -1, &line, kHeader);
    y += 12;
  }
  SelectObject(dc, small);
  line = RECT{l0 + 2, l.emailTop, r.right, l.emailTop + 12};
  DrawTextW(dc, l.email.c_str(), -1, &line, kHeader);
  const int half = (r.right - (l0 + 2)) / 2;
  y = l.detailTop;
  const std::pair<const char*, const std::string*> phones[] = {
      {"w: ", &c.businessPhone}, {"h: ", &c.homePhone}, {"m: ", &c.mobilePhone}, {"f: ", &c.businessFax}};
  for (const auto& [prefix, text] : phones) {
    if (text->empty()) continue;
    line = RECT{l0 + 2, y, half, y + 11};
    DrawTextW(dc, (prefix + *text).c_str(), -1, &line, DT_WORDBREAK | DT_NOPREFIX | DT_END_ELLIPSIS);
    y += 11;
  }
  if (!c.mailingAddress.empty()) {
    // The address starts level with the phones but is right-aligned, and may run down to the
    // bottom of the window.
    RECT card;
    GetClientRect(&card);
    line = RECT{l0 + 2, l.detailTop, r.right - 2, card.bottom};
    DrawTextW(dc, c.mailingAddress.c_str(), -1, &line, DT_RIGHT | DT_WORDBREAK | DT_NOPREFIX | DT_END_ELLIPSIS);
  }
  SelectObject(dc, old);
  DeleteObject(a);
  DeleteObject(b);
  DeleteObject(small);
}
