// Window borders composed of bitmap segments.
#include "skin/elements.h"

#include "platform/ui/nonclient.h"

#include <algorithm>

namespace Kivels {

using namespace detail;

namespace {

// A rectangle of four zeros in drawn_ stands for a segment that was not drawn.
bool isZero(const RECT& r) { return r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0; }

LONG widthOf(const RECT& r) { return r.right - r.left; }
LONG heightOf(const RECT& r) { return r.bottom - r.top; }

// Indexed by segment number, so the order must follow the segment constants. Left and right appear
// three times because their short pieces resize the window just as the side itself does.
constexpr LRESULT kHitCodes[kSegmentCount] = {HTTOP,   HTTOPLEFT, HTTOPRIGHT,   HTLEFT,
                                               HTLEFT,  HTLEFT,    HTRIGHT,      HTRIGHT,
                                               HTRIGHT, HTBOTTOM,  HTBOTTOMLEFT, HTBOTTOMRIGHT};

}  // namespace

// ---------------------------------------------------------------- the image

CKivelBorderImage::CKivelBorderImage(CKivel* skin, HBITMAP source,
                                     const std::array<CKivelBitmapSegment, kSegmentCount>& segments,
                                     CKivelColor transparency)
    : CKivelMaskedImage(skin, source, transparency), segments_(segments) {}

CKivelBorderImage::~CKivelBorderImage() {
  // The composed bitmap is the current one; the base owns only extracted_.
  if (composed_) DeleteObject(composed_);
}

// Rebuilds the bitmap and its mask for a new size. An unchanged size returns at once, so repeated
// layouts cost nothing.
void CKivelBorderImage::resize(SIZE size) {
  if (size.cx == width_ && size.cy == height_) return;
  // Cleared before the bitmap is deleted, so current_ does not refer to a deleted object while the
  // new one is composed.
  current_ = nullptr;
  if (composed_) DeleteObject(composed_);
  composed_ = nullptr;
  if (mask_) DeleteObject(mask_);
  mask_ = nullptr;
  composed_ = compose(size, source_);
  current_ = composed_;
  width_ = size.cx;
  height_ = size.cy;
  rect_ = RECT{0, 0, width_, height_};
  // Made last, when current_ and rect_ already describe the new bitmap.
  mask_ = makeMask(0);
  ++composeCount_;
}

// Draws the corners and short pieces first, then tiles the four sides into the gaps, and notes in
// drawn_ where each segment went. The caller owns the returned bitmap; an empty size gives null.
HBITMAP CKivelBorderImage::compose(SIZE size, HBITMAP source) {
  const int cx = size.cx, cy = size.cy;
  // Reset ahead of the early return, so that after an empty size hitSegment finds nothing and the
  // inner rectangle is empty.
  drawn_.fill(RECT{});
  inner_ = RECT{};
  if (cx <= 0 || cy <= 0) return nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, cx, cy);
  HDC dest = CreateCompatibleDC(screen);
  HDC src = CreateCompatibleDC(screen);
  ReleaseDC(nullptr, screen);
  HGDIOBJ oldDest = SelectObject(dest, bitmap);
  HGDIOBJ oldSrc = source ? SelectObject(src, source) : nullptr;

  // What no segment covers keeps the transparency colour.
  HBRUSH brush = CreateSolidBrush(transparency_.ref());
  const RECT all{0, 0, cx, cy};
  FillRect(dest, &all, brush);
  DeleteObject(brush);

  auto copy = [&](int index, int x, int y) {
    const CKivelBitmapSegment& s = segments_[index];
    const int w = widthOf(s), h = heightOf(s);
    if (w > 0 && h > 0) BitBlt(dest, x, y, w, h, src, s.left, s.top, SRCCOPY);
    drawn_[index] = w > 0 && h > 0 ? RECT{x, y, x + w, y + h} : RECT{};
  };
  auto notEmpty = [&](int index) {
    const CKivelBitmapSegment& s = segments_[index];
    return widthOf(s) > 0 && heightOf(s) > 0;
  };
  const auto w = [&](int index) { return widthOf(segments_[index]); };
  const auto h = [&](int index) { return heightOf(segments_[index]); };

  copy(kTopLeft, 0, 0);
  if (notEmpty(kLeftTop)) copy(kLeftTop, 0, 0);
  copy(kTopRight, cx - w(kTopRight), 0);
  if (notEmpty(kRightTop)) copy(kRightTop, cx - w(kRightTop), 0);
  copy(kBottomLeft, 0, cy - h(kBottomLeft));
  // The piece stands on top of the bottom corner, so that corner must have been copied already.
  // With a height of 100, a corner of 20 and a piece of 10, it starts at 100 - 20 - 10 = 70.
  if (notEmpty(kLeftBottom)) copy(kLeftBottom, 0, drawn_[kBottomLeft].top - h(kLeftBottom));
  copy(kBottomRight, cx - w(kBottomRight), cy - h(kBottomRight));
  if (notEmpty(kRightBottom)) copy(kRightBottom, cx - w(kRightBottom), drawn_[kBottomRight].top - h(kRightBottom));

  // A side starts or ends at its short piece where one was drawn, and otherwise at the corner.
  auto either = [&](int piece, int corner) { return isZero(drawn_[piece]) ? drawn_[corner] : drawn_[piece]; };
  drawn_[kTop] = tile(dest, src, segments_[kTop], drawn_[kTopLeft], drawn_[kTopRight], true, true);
  drawn_[kLeft] = tile(dest, src, segments_[kLeft], either(kLeftTop, kTopLeft), either(kLeftBottom, kBottomLeft),
                       false, true);
  drawn_[kRight] = tile(dest, src, segments_[kRight], either(kRightTop, kTopRight),
                        either(kRightBottom, kBottomRight), false, false);
  drawn_[kBottom] = tile(dest, src, segments_[kBottom], drawn_[kBottomLeft], drawn_[kBottomRight], true, true);

  // Takes from each side only the edge that faces inwards. Rounding up to whole tiles in tile
  // moves the other direction, so it does not change this rectangle.
  inner_ = RECT{drawn_[kLeft].right, drawn_[kTop].bottom, drawn_[kRight].left, drawn_[kBottom].top};

  // A bitmap can be selected into one device context at a time, so both are released before the
  // contexts go and the result can be used elsewhere.
  if (source) SelectObject(src, oldSrc);
  SelectObject(dest, oldDest);
  DeleteDC(src);
  DeleteDC(dest);
  return bitmap;
}

// Fills the gap between start and end with copies of the segment. The drawing is cut at the gap,
// but the returned rectangle is rounded up to whole tiles: a tile of 10 in a gap of 35 is drawn as
// 10, 10 and 15 pixels, and the rectangle is 4 * 10 = 40 wide.
RECT CKivelBorderImage::tile(HDC dest, HDC src, const CKivelBitmapSegment& segment, const RECT& start,
                             const RECT& end, bool horizontal, bool leftSide) {
  const int w = widthOf(segment), h = heightOf(segment);
  // One tile from the source, then the tiles drawn so far copied onto the
  // rest, doubling: the same pixels as one copy per tile, in few copies.
  if (horizontal) {
    const int x = start.right, y = start.top;
    const int span = end.left - start.right;
    // Without a gap the rectangle has no length but keeps its thickness, which the inner rectangle
    // is computed from.
    if (w <= 0 || span <= 0) return RECT{x, y, x, y + h};
    const int n = (span + w - 1) / w;
    BitBlt(dest, x, y, std::min(w, span), h, src, segment.left, segment.top, SRCCOPY);
    for (int done = w; done < span; done *= 2) BitBlt(dest, x + done, y, std::min(done, span - done), h, dest, x, y, SRCCOPY);
    return RECT{x, y, x + n * w, y + h};
  }
  // The left side lines up with the left edge of the piece above it, the right side with the right
  // edge, so both follow the outer edge when widths differ.
  const int x = leftSide ? start.left : start.right - w, y = start.bottom;
  const int span = end.top - start.bottom;
  if (h <= 0 || span <= 0) return RECT{x, y, x + w, y};
  const int n = (span + h - 1) / h;
  BitBlt(dest, x, y, w, std::min(h, span), src, segment.left, segment.top, SRCCOPY);
  for (int done = h; done < span; done *= 2) BitBlt(dest, x, y + done, w, std::min(done, span - done), dest, x, y, SRCCOPY);
  return RECT{x, y, x + w, y + n * h};
}

// Returns the segment at a point given in bitmap coordinates, or -1. Where rectangles overlap, the
// lowest index wins.
int CKivelBorderImage::hitSegment(POINT point, RECT* rect) const {
  for (int i = 0; i < kSegmentCount; ++i) {
    if (isZero(drawn_[i]) || !PtInRect(&drawn_[i], point)) continue;
    if (rect) *rect = drawn_[i];
    return i;
  }
  return -1;
}

// ---------------------------------------------------------------- the element

void CKivelBorder::load(const MSXML2::IXMLDOMNodePtr& node) {
  // COM errors from reading the XML leave as parse exceptions, so a caller has one type to handle
  // for a bad skin.
  try {
    CKivelElement::load(node);
    // Any text other than exactly "true" makes a border of fixed design, and the segments must be
    // present even then.
    sizeable_ = requiredAttribute(node, "sizeable") == "true";
    MSXML2::IXMLDOMNodePtr segments = node->selectSingleNode("segments");
    if (!segments) throw CKivelParseException();
    const std::pair<const char*, int> required[] = {{"top-left", kTopLeft}, {"top-right", kTopRight},
                                                    {"top", kTop},           {"left", kLeft},
                                                    {"right", kRight},       {"bottom", kBottom},
                                                    {"bottom-left", kBottomLeft}, {"bottom-right", kBottomRight}};
    for (const auto& [name, index] : required)
      if (!selectedText(segments, std::string(name) + "/@segment", &names_[index])) throw CKivelParseException();
    // The short pieces are one group: the first that is missing ends it.
    const std::pair<const char*, int> pieces[] = {
        {"left-top", kLeftTop}, {"left-bottom", kLeftBottom}, {"right-top", kRightTop}, {"right-bottom", kRightBottom}};
    // If left-top is missing, the other three are not looked up, even when the skin has them.
    for (const auto& [name, index] : pieces)
      if (!selectedText(segments, std::string(name) + "/@segment", &names_[index])) break;
  } catch (const _com_error&) {
    throw CKivelParseException();
  }
}

// A sizeable border is composed anew from segments for each size; another uses the bitmap as one
// masked image. Until this has run there is no image, and painting and sizing do nothing.
void CKivelBorder::prepare() {
  try {
    resource_ = skin_->getResource(resourceName_);
  } catch (const _com_error&) {
    throw CKivelException();
  }
  if (!resource_) throw CKivelException();
  if (sizeable_) {
    std::array<CKivelBitmapSegment, kSegmentCount> segments;
    // Lists each index from 0 to 11 once, so no slot of the array is left unset.
    for (int index : {0, 1, 2, 9, 10, 11, 4, 3, 5, 7, 6, 8}) segments[index] = resource_->getSegment(names_[index]);
    image_ = std::make_unique<CKivelBorderImage>(skin_, resource_->getBitmap(), segments,
                                                 resource_->getTransparencyColor());
  } else {
    image_ = std::make_unique<CKivelMaskedImage>(skin_, resource_->getBitmap(), resource_->getTransparencyColor(),
                                                 RECT{});
  }
  image_->extractBitmap();
}

void CKivelBorder::paint(HDC hdc) {
  if (image_) image_->draw(hdc, rect_);
}

void CKivelBorder::setSize(SIZE size) {
  if (!image_) return;
  image_->resize(size);
  // Size and rectangle come back from the image, so they match what it holds and not merely what
  // was asked for.
  size_ = image_->getSize();
  rect_ = image_->getRect();
}

// With a null code the question is only whether the point lies in the window. With a code, a
// sizeable border also needs a drawn segment under the point, and that segment picks the resize
// direction.
bool CKivelBorder::hitTest(HWND hwnd, POINT point, int* code) {
  const RECT screen = getScreenRect(hwnd);
  if (!PtInRect(&screen, point)) return false;
  if (!code) return true;
  if (!sizeable_) {
    *code = int(HTBORDER);
    return true;
  }
  *code = int(HTNOWHERE);
  const POINT origin = windowOrigin(hwnd);
  // The segments were recorded from the bitmap's own corner, so the screen point is moved to the
  // window's origin.
  const POINT local{point.x - origin.x, point.y - origin.y};
  auto* image = dynamic_cast<CKivelBorderImage*>(image_.get());
  const int index = image ? image->hitSegment(local) : -1;
  // The point is inside the window but on no segment, as in the middle: the border does not claim
  // it, and the code stays HTNOWHERE.
  if (index < 0) return false;
  *code = int(kHitCodes[index]);
  return true;
}

HRGN CKivelBorder::getOutlineRegion() { return image_ ? image_->makeOutlineRegion() : nullptr; }

RECT CKivelBorder::getInnerRect() {
  if (!image_) return RECT{};
  return image_->getInnerRect();
}

}  // namespace Kivels
