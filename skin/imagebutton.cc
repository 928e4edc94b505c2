// Image buttons: three pictures, and a WM_COMMAND for a click.
#include "skin/elements.h"

namespace Kivels {

using namespace detail;

// ---------------------------------------------------------------- states

void CKivelButtonState::prepare() {
  // Everything comes from the button's own node: the resource it names, then the segment named
  // under states for this state. getResource reads the bitmap file on first use, so a bad file
  // surfaces here as CKivelIOException, not as a parse error.
  CKivel* skin = button_->getSkin();
  try {
    CKivelResource* resource = skin->getResource(requiredAttribute(node_, "resource"));
    if (!resource) throw CKivelParseException();
    std::string segmentName;
    if (!selectedText(node_, "states/" + stateName_ + "/@segment", &segmentName)) throw CKivelParseException();
    const CKivelBitmapSegment segment = resource->getSegment(segmentName);
    image_ = std::make_unique<CKivelMaskedImage>(skin, resource->getBitmap(), resource->getTransparencyColor(),
                                                 segment);
    image_->extractBitmap();
    width_ = segment.right - segment.left;
    height_ = segment.bottom - segment.top;
  } catch (const _com_error&) {
    throw CKivelParseException();
  }
}

void CKivelButtonState::paint(HDC hdc) {
  if (image_) image_->draw(hdc, rect_);
}

// ---------------------------------------------------------------- the button

void CKivelImageButton::load(const MSXML2::IXMLDOMNodePtr& node) {
  CKivelElement::load(node);
  try {
    std::string id;
    if (attribute(node, "command-id", &id)) {
      // Decimal text as a whole, else the id stays 0.
      _variant_t text(id), number;
      try {
        number.ChangeType(VT_I4, &text);
        commandId_ = number.lVal;
      } catch (const _com_error&) {
        // Caught here so that a bad number, such as "12abc", costs only the command and does not
        // fail the whole button.
        commandId_ = 0;
      }
    }
    normal_.setNode(node);
    pressed_.setNode(node);
    selected_.setNode(node);
  } catch (const _com_error&) {
    throw CKivelParseException();
  }
}

void CKivelImageButton::prepare() {
  normal_.prepare();
  pressed_.prepare();
  selected_.prepare();
}

void CKivelImageButton::paint(HDC hdc) {
  if (!visible_) return;
  (current_ ? current_ : &normal_)->paint(hdc);
}

void CKivelImageButton::setRect(RECT rect) {
  normal_.setRect(rect);
  pressed_.setRect(rect);
  selected_.setRect(rect);
  rect_ = rect;
}

bool CKivelImageButton::inside(HWND hwnd, POINT point) const {
  const RECT r = getScreenRect(hwnd);
  return PtInRect(&r, point);
}

// current_ is null until the first event and is then painted as normal_, so even a first change to
// normal_ counts as a change and repaints.
void CKivelImageButton::become(HWND hwnd, CKivelButtonState* state, bool repaintAlways) {
  const bool changed = current_ != state;
  current_ = state;
  if (changed || repaintAlways) invalidate(hwnd);
}

bool CKivelImageButton::hitTest(HWND hwnd, POINT point, int*) {
  if (!visible_) return false;
  if (inside(hwnd, point)) {
    // A pressed button stays pressed while the pointer is inside. Dragging out makes it normal and
    // dragging back only selected, so a release after that posts nothing.
    if (current_ != &pressed_) become(hwnd, &selected_, false);
    return true;
  }
  become(hwnd, &normal_, false);
  return false;
}

void CKivelImageButton::onButtonDown(HWND hwnd, POINT) {
  if (!visible_ || current_ == &pressed_) return;
  become(hwnd, &pressed_, true);
}

void CKivelImageButton::onButtonUp(HWND hwnd, POINT point) {
  if (!visible_ || current_ != &pressed_) return;
  become(hwnd, &normal_, true);
  // Posted rather than sent: the handler runs from the message loop after this method has
  // returned. An id of 0 means no command.
  if (inside(hwnd, point) && commandId_ != 0 && hwnd) PostMessageW(hwnd, WM_COMMAND, WPARAM(commandId_), 0);
}

void CKivelImageButton::onMouseLeave(HWND hwnd) {
  if (!visible_) return;
  // This also drops a press, so a later release is ignored by onButtonUp.
  become(hwnd, &normal_, true);
}

}  // namespace Kivels
