// Text areas: one text in a font, colours and margins of the skin.
#include "skin/elements.h"

#include <cstdlib>
#include <cstring>

namespace Kivels {

using namespace detail;

namespace {

// "r,g,b"; fewer than two numbers is unreadable.
bool readColour(const MSXML2::IXMLDOMNodePtr& node, const char* xpath, COLORREF* colour) {
  std::string text;
  if (!selectedText(node, xpath, &text)) return false;
  const std::vector<int> pieces = colourPieces(text);
  // "10,20" gives RGB(10, 20, 0). Each number is cut to its low eight bits, so 300 becomes 44. On
  // false, *colour keeps what it held.
  if (pieces.size() < 2) return false;
  *colour = RGB(uint8_t(pieces[0]), uint8_t(pieces[1]), uint8_t(pieces.size() > 2 ? pieces[2] : 0));
  return true;
}

int weightOf(const std::string& keyword) {
  static const std::pair<const char*, int> weights[] = {
      {"bold", 700}, {"light", 300}, {"thin", 100}, {"medium", 500}, {"heavy", 900}};
  for (const auto& [name, weight] : weights)
    if (equalsNoCase(keyword, name)) return weight;
  // 400 is the normal weight; a word not in the table, or a number such as "700", ends here too.
  return 400;
}

}  // namespace

CKivelTextStyle::~CKivelTextStyle() {
  if (font_) DeleteObject(font_);
}

void CKivelTextStyle::load(const MSXML2::IXMLDOMNodePtr& node) {
  // Outside the guards below: a COM error from the base class reaches the caller.
  CKivelElement::load(node);
  // Each attribute on its own: a missing or unreadable one keeps its default.
  auto guarded = [](auto read) {
    try {
      read();
    } catch (const _com_error&) {
    }
  };
  // Shared by the readers below; each uses it only after selectedText() reported success, so one
  // attribute's text never passes for another's.
  std::string text;
  guarded([&] { readColour(node, "font/@text-color", &textColor_); });
  guarded([&] { readColour(node, "font/@back-color", &backColor_); });
  guarded([&] { if (selectedText(node, "font/@face-name", &text)) faceName_ = text; });
  guarded([&] { if (selectedText(node, "font/@point-size", &text)) pointSize_ = leadingInt(text); });
  guarded([&] { if (selectedText(node, "font/@left-margin", &text)) leftMargin_ = leadingInt(text); });
  guarded([&] { if (selectedText(node, "font/@right-margin", &text)) rightMargin_ = leadingInt(text); });
  guarded([&] { if (selectedText(node, "font/@top-margin", &text)) topMargin_ = leadingInt(text); });
  guarded([&] { if (selectedText(node, "font/@bottom-margin", &text)) bottomMargin_ = leadingInt(text); });
  guarded([&] { if (selectedText(node, "font/@weight", &text)) weight_ = weightOf(text); });
  guarded([&] { if (selectedText(node, "font/@transparent", &text)) transparent_ = equalsNoCase(text, "true"); });
  guarded([&] { if (selectedText(node, "font/@back-fill", &text)) backFill_ = equalsNoCase(text, "true"); });
  guarded([&] { if (selectedText(node, "default-text", &text)) text_ = text; });
}

// The font is made once, from the values held at that moment; a later load() does not change a
// font that exists.
void CKivelTextStyle::prepare() {
  if (font_) return;
  LOGFONTW lf{};
  const int tenths = pointSize_ * 10;
  lf.lfWeight = weight_;
  lf.lfCharSet = DEFAULT_CHARSET;
  std::strncpy(lf.lfFaceName, faceName_.c_str(), LF_FACESIZE - 1);
  HDC screen = GetDC(nullptr);
  // A point is 1/72 inch, hence 720 for tenths: 10 points at 96 dpi give 96 * 100 / 720 = 13
  // pixels, cut from 13.3. The second point stands for the origin, so the difference taken below
  // is a pure distance.
  POINT pts[2] = {{0, GetDeviceCaps(screen, LOGPIXELSY) * tenths / 720}, {0, 0}};
  DPtoLP(screen, pts, 2);
  ReleaseDC(nullptr, screen);
  // Negative asks for a character height; a positive value would mean the cell height, internal
  // leading included.
  lf.lfHeight = -std::abs(pts[0].y - pts[1].y);
  font_ = CreateFontIndirectW(&lf);
}

// Without a font from prepare() the text comes out in the one the context already holds. The
// settings changed here are put back at the end, as the context is the caller's and font_ must not
// stay selected when the destructor deletes it.
void CKivelTextStyle::paint(HDC hdc) {
  HGDIOBJ oldFont = font_ ? SelectObject(hdc, font_) : nullptr;
  const COLORREF oldText = SetTextColor(hdc, textColor_);
  const COLORREF oldBack = SetBkColor(hdc, backColor_);
  const int oldMode = SetBkMode(hdc, transparent_ ? TRANSPARENT : OPAQUE);
  // Fills the whole rectangle, margins included, and has to come before the text.
  if (backFill_) {
    HBRUSH brush = CreateSolidBrush(backColor_);
    FillRect(hdc, &rect_, brush);
    DeleteObject(brush);
  }
  RECT inner{rect_.left + leftMargin_, rect_.top + topMargin_, rect_.right - rightMargin_,
             rect_.bottom - bottomMargin_};
  DrawTextW(hdc, text_.c_str(), -1, &inner, 0);
  if (font_) SelectObject(hdc, oldFont);
  SetTextColor(hdc, oldText);
  SetBkColor(hdc, oldBack);
  SetBkMode(hdc, oldMode);
}

void CKivelTextStyle::setRect(RECT rect) {
  rect_ = rect;
  size_ = SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

}  // namespace Kivels
