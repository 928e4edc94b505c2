// The element base, the factory, pictures and skinned push buttons.
#include "skin/elements.h"

#include "platform/ui/nonclient.h"
#include "platform/ui/dialog.h"

#include <cmath>

namespace Kivels {

using namespace detail;

// A handle whose rectangle cannot be read gives (0, 0) too, so callers need no failure case of
// their own.
POINT windowOrigin(HWND hwnd) {
  RECT r;
  if (hwnd && GetWindowRect(hwnd, &r)) return POINT{r.left, r.top};
  return POINT{0, 0};
}

// ---------------------------------------------------------------- the base

RECT CKivelElement::getScreenRect(HWND hwnd) const {
  // A rectangle of (10, 5, 30, 25) in a window whose corner is at (100, 200) becomes (110, 205,
  // 130, 225).
  RECT r = getRect();
  const POINT o = windowOrigin(hwnd);
  OffsetRect(&r, o.x, o.y);
  return r;
}

// PtInRect leaves out the right and bottom edges: with a screen rectangle from x = 110 to 130, 129
// hits and 130 misses.
bool CKivelElement::hitTest(HWND hwnd, POINT point, int*) {
  const RECT r = getScreenRect(hwnd);
  return PtInRect(&r, point);
}

void CKivelElement::load(const MSXML2::IXMLDOMNodePtr& node) {
  try {
    // The node is kept because prepare reads the resource and segment from it later, so load has
    // to come first.
    node_ = node;
    name_ = requiredAttribute(node, "name");
    std::string resource;
    if (attribute(node, "resource", &resource)) resourceName_ = resource;
  } catch (const _com_error&) {
    throw CKivelParseException();
  }
}

void CKivelElement::invalidate(HWND hwnd) {
  if (!hwnd) return;
  // The window DC has its origin at the window's corner, the same origin as getRect, so paint
  // needs no offset in the branch below.
  if (GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_LAYERED) {
    SendMessageW(hwnd, WM_NCPAINT, 1, 0);
    return;
  }
  HDC hdc = GetWindowDC(hwnd);
  if (!hdc) return;
  paint(hdc);
  ReleaseDC(hwnd, hdc);
}

CKivelElement* makeElement(CKivel* skin, const MSXML2::IXMLDOMNodePtr& definition) {
  // The conversion asks the node for its element interface; a node of another kind, such as text,
  // ends up null here.
  MSXML2::IXMLDOMElementPtr element = definition;
  if (!element) throw CKivelParseException();
  std::unique_ptr<CKivelElement> made;
  try {
    const std::string tag = element->get_tagName();
    if (tag == "image-button") made = std::make_unique<CKivelImageButton>(skin);
    else if (tag == "border") made = std::make_unique<CKivelBorder>(skin);
    else if (tag == "text-area") made = std::make_unique<CKivelTextStyle>(skin);
    else if (tag == "image") made = std::make_unique<CKivelPicture>(skin);
    else if (tag == "wtl-button") made = std::make_unique<CKivelWTLButton>(skin);
    else throw CKivelParseException();
    // The virtual load lets each kind read its own attributes. If it throws, the unique_ptr still
    // owns the element and frees it.
    made->load(definition);
  } catch (const _com_error&) {
    throw CKivelParseException();
  }
  return made.release();
}

// ---------------------------------------------------------------- pictures

void CKivelPicture::prepare() {
  try {
    CKivelResource* resource = skin_->getResource(requiredAttribute(node_, "resource"));
    if (!resource) throw CKivelPrepareException();
    const CKivelBitmapSegment segment = resource->getSegment(requiredAttribute(node_, "segment"));
    image_ = std::make_unique<CKivelMaskedImage>(skin_, resource->getBitmap(),
                                                 resource->getTransparencyColor(), segment);
    image_->extractBitmap();
    // The size follows the segment and replaces any earlier setSize: left 10 and right 42 give a
    // width of 32.
    size_ = SIZE{segment.right - segment.left, segment.bottom - segment.top};
  } catch (const _com_error&) {
    throw CKivelPrepareException();
  } catch (const CKivelParseException&) {
    throw CKivelPrepareException();
  }
}

void CKivelPicture::paint(HDC hdc) {
  if (image_) image_->draw(hdc, rect_);
}

// ---------------------------------------------------------------- push buttons

CKivelWTLButton::CKivelWTLButton(CKivel* skin)
    : CKivelElement(skin), backgroundColor_(GetSysColor(COLOR_BTNFACE)) {}

CKivelWTLButton::~CKivelWTLButton() {
  // The window must go while this object is whole, because its messages are handled by this
  // object's methods.
  if (m_hWnd) DestroyWindow();
}

void CKivelWTLButton::load(const MSXML2::IXMLDOMNodePtr& node) {
  CKivelElement::load(node);
  std::string id;
  if (attribute(node, "command-id", &id)) commandId_ = leadingInt(id);
}

void CKivelWTLButton::prepare() {
  // Set before loading, so an attempt that throws counts as well: OnCreate does not repeat it, and
  // drawItem only fills the background for a state without an image.
  prepared_ = true;
  try {
    CKivelResource* resource = skin_->getResource(requiredAttribute(node_, "resource"));
    if (!resource) throw CKivelParseException();
    auto make = [&](const char* state) {
      std::string segmentName;
      // For "pressed" the path is states/pressed/@segment. All three states are required; the
      // first one missing ends the preparation.
      if (!selectedText(node_, std::string("states/") + state + "/@segment", &segmentName))
        throw CKivelParseException();
      auto image = std::make_unique<CKivelMaskedImage>(skin_, resource->getBitmap(),
                                                       resource->getTransparencyColor(),
                                                       resource->getSegment(segmentName));
      image->extractBitmap();
      return image;
    };
    normal_ = make("normal");
    pressed_ = make("pressed");
    selected_ = make("selected");
  } catch (const _com_error&) {
    throw CKivelParseException();
  }
}

void CKivelWTLButton::drawItem(HDC hdc, const RECT& item, UINT itemState) {
  // ODS_SELECTED means held down and picks pressed_; the skin's "selected" picture is the hover
  // one. Pressed wins over hover.
  CKivelMaskedImage* image = (itemState & ODS_SELECTED) ? pressed_.get() : hover_ ? selected_.get() : normal_.get();
  SetBkColor(hdc, backgroundColor_);
  // With no text, ETO_OPAQUE simply fills the rectangle with the background colour, which shows
  // through the image's holes.
  ExtTextOutW(hdc, 0, 0, ETO_OPAQUE, &item, nullptr, 0, nullptr);
  if (!image) return;
  const SIZE s = image->getSize();
  // Truncated toward zero: an odd difference leaves the image half a pixel left.
  const int x = int(std::trunc((item.right - item.left - s.cx) * 0.5));
  const int y = int(std::trunc((item.bottom - item.top - s.cy) * 0.5));
  image->draw(hdc, RECT{item.left + x, item.top + y, 0, 0});
}

LRESULT CKivelWTLButton::OnDrawItem(UINT, WPARAM, LPARAM lParam, BOOL&) {
  auto* dis = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
  if (dis) drawItem(dis->hDC, dis->rcItem, dis->itemState);
  return 0;
}

LRESULT CKivelWTLButton::OnCreate(UINT, WPARAM, LPARAM, BOOL& handled) {
  const DWORD style = GetStyle();
  // BS_OWNERDRAW spans several bits and shares one with BS_DEFPUSHBUTTON, so the whole value is
  // compared, not just tested for nonzero.
  if ((style & BS_OWNERDRAW) != BS_OWNERDRAW) SetWindowLongPtrW(m_hWnd, GWL_STYLE, LONG_PTR(style | BS_OWNERDRAW));
  if (!prepared_) prepare();
  // Lets the default handling of WM_CREATE run as well.
  handled = FALSE;
  return 0;
}

// The button draws itself the way its owner would after reflection.
LRESULT CKivelWTLButton::OnPaint(UINT, WPARAM, LPARAM, BOOL&) {
  PAINTSTRUCT ps;
  HDC hdc = BeginPaint(m_hWnd, &ps);
  DRAWITEMSTRUCT dis;
  dis.CtlType = ODT_BUTTON;
  dis.CtlID = UINT(GetDlgCtrlID());
  dis.itemAction = ODA_DRAWENTIRE;
  // Dragging out while held clears hover_ in OnMouseMove, so the button looks released until the
  // pointer comes back.
  dis.itemState = held_ && hover_ ? ODS_SELECTED : 0;
  dis.hwndItem = m_hWnd;
  dis.hDC = hdc;
  GetClientRect(&dis.rcItem);
  // Must be sent, not posted: the structure lives on this stack and the DC is valid only until
  // EndPaint.
  SendMessageW(m_hWnd, OCM_DRAWITEM, 0, LPARAM(&dis));
  EndPaint(m_hWnd, &ps);
  return 0;
}

LRESULT CKivelWTLButton::OnMouseMove(UINT, WPARAM, LPARAM lParam, BOOL& handled) {
  RECT client;
  GetClientRect(&client);
  // Under capture the pointer can be left of or above the client area; these macros keep the sign,
  // where LOWORD would turn -5 into 65531.
  const POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  const bool over = PtInRect(&client, p);
  // Repaints only when the pointer crosses the edge, not on every move.
  if (over != hover_) {
    hover_ = over;
    InvalidateRect(m_hWnd, nullptr, TRUE);
    UpdateWindow(m_hWnd);
    if (hover_) {
      TRACKMOUSEEVENT track;
      track.dwFlags = TME_LEAVE;
      track.hwndTrack = m_hWnd;
      track.dwHoverTime = HOVER_DEFAULT;
      TrackMouseEvent(&track);
    }
  }
  handled = FALSE;
  return 0;
}

LRESULT CKivelWTLButton::OnMouseLeave(UINT, WPARAM, LPARAM, BOOL& handled) {
  // While the button is held, OnMouseMove follows the pointer through the capture and decides
  // hover_ itself.
  if (hover_ && !held_) {
    hover_ = false;
    InvalidateRect(m_hWnd, nullptr, TRUE);
    UpdateWindow(m_hWnd);
  }
  handled = FALSE;
  return 0;
}

LRESULT CKivelWTLButton::OnButtonDown(UINT, WPARAM, LPARAM, BOOL&) {
  held_ = true;
  // Press without a preceding move must still show the pressed picture, which OnPaint draws only
  // when both flags are set.
  hover_ = true;
  // Capture brings the button-up here even when the pointer is released outside.
  SetCapture();
  InvalidateRect(m_hWnd, nullptr, TRUE);
  UpdateWindow(m_hWnd);
  return 0;
}

LRESULT CKivelWTLButton::OnButtonUp(UINT, WPARAM, LPARAM lParam, BOOL&) {
  // A release whose press began elsewhere is not a click.
  if (!held_) return 0;
  held_ = false;
  // Another window may have taken the capture meanwhile; it is left alone.
  if (GetCapture() == m_hWnd) ReleaseCapture();
  RECT client;
  GetClientRect(&client);
  const bool inside = PtInRect(&client, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
  hover_ = inside;
  InvalidateRect(m_hWnd, nullptr, TRUE);
  UpdateWindow(m_hWnd);
  // Releasing outside cancels the click. Posting lets this handler finish before the parent acts
  // on the command.
  if (inside)
    ::PostMessageW(GetParent(), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(), BN_CLICKED), LPARAM(m_hWnd));
  return 0;
}

}  // namespace Kivels
