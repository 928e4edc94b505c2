// Fonts and text on Pango.
#include "platform/ui/gdi_internal.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace ui_detail;

namespace ui_detail {
Font::~Font() {
  if (desc) pango_font_description_free(desc);
}
}  // namespace ui_detail

namespace {

// The faces the skins and dialogs name, and what stands in for them here.
std::string family(const char* face) {
  std::string f = face ? face : "";
  const std::string lower = [&] {
    gchar* l = g_ascii_strdown(f.c_str(), -1);
    std::string s = l;
    g_free(l);
    return s;
  }();
  static const char* const kSans = "Liberation Sans,DejaVu Sans";
  if (lower.empty() || lower == "arial" || lower == "tahoma" || lower == "ms sans serif" ||
      lower == "ms shell dlg" || lower == "ms shell dlg 2" || lower == "microsoft sans serif")
    return kSans;
  return f + "," + kSans;
}

// Pango contexts of the calling thread at 96 dpi: one for smoothed text,
// one for text without shades, so that a layout is shaped once, in the
// context it is drawn in.
PangoContext* threadContext(bool sharp = false) {
  thread_local struct Holder {
    PangoContext* context[2] = {nullptr, nullptr};
    ~Holder() {
      for (PangoContext* c : context)
        if (c) g_object_unref(c);
    }
  } holder;
  PangoContext*& context = holder.context[sharp ? 1 : 0];
  if (!context) {
    PangoFontMap* map = pango_cairo_font_map_get_default();
    context = pango_font_map_create_context(map);
    pango_cairo_context_set_resolution(context, 96);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, sharp ? CAIRO_ANTIALIAS_NONE : CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
    pango_cairo_context_set_font_options(context, options);
    cairo_font_options_destroy(options);
  }
  return context;
}

Dc* dcOf(HDC hdc) { return as<Dc>(hdc); }

std::string textOf(const char* text, int length) {
  if (!text) return {};
  std::string s = length < 0 ? std::string(text) : std::string(text, strnlen(text, size_t(length)));
  if (!g_utf8_validate(s.data(), gssize(s.size()), nullptr)) {
    gchar* v = g_utf8_make_valid(s.data(), gssize(s.size()));
    s = v;
    g_free(v);
  }
  return s;
}

// Bitmaps of two colours have no shades to antialias with.
bool unantialiased(Dc* dc) {
  if (!dc) return false;
  if (dc->s.font && dc->s.font->lf.lfQuality == NONANTIALIASED_QUALITY) return true;
  return dc->bitmap && (dc->bitmap->mono || (dc->bitmap->dibBits && dc->bitmap->dibBpp == 8));
}

Font* fontOf(Dc* dc) { return dc && dc->s.font ? dc->s.font : as<Font>(GetStockObject(SYSTEM_FONT)); }

PangoLayout* layoutFor(Dc* dc, const std::string& text) {
  PangoLayout* layout = pango_layout_new(threadContext(unantialiased(dc)));
  Font* font = fontOf(dc);
  if (font) {
    pango_layout_set_font_description(layout, font->desc);
    if (font->lf.lfUnderline || font->lf.lfStrikeOut) {
      PangoAttrList* attrs = pango_attr_list_new();
      if (font->lf.lfUnderline) pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
      if (font->lf.lfStrikeOut) pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
      pango_layout_set_attributes(layout, attrs);
      pango_attr_list_unref(attrs);
    }
  }
  pango_layout_set_text(layout, text.data(), int(text.size()));
  return layout;
}

// The plain layout of the line measured last on this thread. Callers
// measure a line and then draw it, and shaping is most of the cost of both.
class LastMeasured {
 public:
  ~LastMeasured() { clear(); }
  // The layout of `text` in the DC's font and context, kept here.
  PangoLayout* borrow(Dc* dc, const std::string& text) {
    if (!matches(dc, text)) {
      clear();
      layout_ = layoutFor(dc, text);
      Font* font = fontOf(dc);
      desc_ = font && font->desc ? pango_font_description_copy(font->desc) : nullptr;
      decoration_ = decorationOf(font);
      text_ = text;
    }
    return layout_;
  }
  // A layout of its own for the caller to change and draw.
  PangoLayout* take(Dc* dc, const std::string& text) {
    if (!matches(dc, text)) return layoutFor(dc, text);
    PangoLayout* layout = layout_;
    layout_ = nullptr;
    clear();
    return layout;
  }

 private:
  static int decorationOf(Font* font) {
    return font ? (font->lf.lfUnderline ? 1 : 0) | (font->lf.lfStrikeOut ? 2 : 0) : 0;
  }
  bool matches(Dc* dc, const std::string& text) const {
    if (!layout_ || pango_layout_get_context(layout_) != threadContext(unantialiased(dc)) || text != text_) return false;
    Font* font = fontOf(dc);
    const PangoFontDescription* desc = font ? font->desc : nullptr;
    if (!desc != !desc_ || (desc && !pango_font_description_equal(desc, desc_))) return false;
    return decorationOf(font) == decoration_;
  }
  void clear() {
    if (layout_) g_object_unref(layout_);
    if (desc_) pango_font_description_free(desc_);
    layout_ = nullptr;
    desc_ = nullptr;
    text_.clear();
  }
  PangoLayout* layout_ = nullptr;
  PangoFontDescription* desc_ = nullptr;
  int decoration_ = 0;
  std::string text_;
};

LastMeasured& lastMeasured() {
  thread_local LastMeasured last;
  return last;
}

double escapement(Dc* dc) {
  return dc && dc->s.font ? dc->s.font->lf.lfEscapement / 10.0 : 0;
}

// Telling a context about its target marks it changed, and each of its
// layouts is laid out again: it is told only when the target's font
// options or the turn differ from what it was told last.
void tellContext(cairo_t* cr, PangoContext* context) {
  thread_local struct Told {
    struct Entry {
      cairo_font_options_t* options = nullptr;
      cairo_matrix_t matrix{};
    } entry[2];
    ~Told() {
      for (Entry& e : entry)
        if (e.options) cairo_font_options_destroy(e.options);
    }
  } told;
  Told::Entry& last = told.entry[context == threadContext(true) ? 1 : 0];
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_surface_get_font_options(cairo_get_target(cr), options);
  cairo_matrix_t matrix;
  cairo_get_matrix(cr, &matrix);
  matrix.x0 = matrix.y0 = 0;
  if (last.options && cairo_font_options_equal(options, last.options) &&
      std::memcmp(&matrix, &last.matrix, sizeof matrix) == 0) {
    cairo_font_options_destroy(options);
    return;
  }
  pango_cairo_update_context(cr, context);
  if (last.options) cairo_font_options_destroy(last.options);
  last.options = options;
  last.matrix = matrix;
}

// Draws the layout with its top-left at (x, y), turned about that point by
// the font's escapement, with the background when the mode is opaque.
void showLayout(Dc* dc, cairo_t* cr, PangoLayout* layout, double x, double y) {
  cairo_save(cr);
  cairo_translate(cr, x, y);
  if (const double e = escapement(dc)) cairo_rotate(cr, -e * M_PI / 180);
  tellContext(cr, pango_layout_get_context(layout));
  if (dc->s.bkMode == OPAQUE) {
    PangoLayoutIter* it = pango_layout_get_iter(layout);
    do {
      PangoRectangle logical;
      pango_layout_iter_get_line_extents(it, nullptr, &logical);
      if (logical.width > 0) {
        cairo_rectangle(cr, PANGO_PIXELS(logical.x), PANGO_PIXELS(logical.y), PANGO_PIXELS(logical.width),
                        PANGO_PIXELS(logical.height));
      }
    } while (pango_layout_iter_next_line(it));
    pango_layout_iter_free(it);
    setSourceColour(cr, dc->s.bk);
    cairo_fill(cr);
  }
  setSourceColour(cr, dc->s.text);
  cairo_set_antialias(cr, unantialiased(dc) ? CAIRO_ANTIALIAS_NONE : CAIRO_ANTIALIAS_GRAY);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
}

// "&x" shows x (the underline is left out), "&&" one ampersand.
std::string withoutPrefixes(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      if (i + 1 < s.size() && s[i + 1] == '&') out += '&', ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

int pixelWidth(PangoLayout* layout) {
  PangoRectangle logical;
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  return logical.width;
}

int widthOf(Dc* dc, const std::string& s) {
  PangoLayout* layout = layoutFor(dc, s);
  const int width = pixelWidth(layout);
  g_object_unref(layout);
  return width;
}

const std::string kEllipsis = "\u2026";

// A path too wide for `width` keeps its last part (from the last
// separator) and as much of its start as fits, an ellipsis between them.
// Empty when the text has no separator or fits as it is.
std::string pathEllipsis(Dc* dc, const std::string& s, int width) {
  const size_t sep = s.find_last_of("/\\");
  if (sep == std::string::npos || sep == 0 || pixelWidth(lastMeasured().borrow(dc, s)) <= width) return {};
  const std::string tail = s.substr(sep);
  // Character boundaries of the head, and the most of them that fit.
  std::vector<size_t> cuts{0};
  for (const char* p = s.c_str(); size_t(p - s.c_str()) < sep; p = g_utf8_next_char(p))
    cuts.push_back(size_t(g_utf8_next_char(p) - s.c_str()));
  size_t lo = 0, hi = cuts.size() - 1;
  while (lo < hi) {
    const size_t mid = (lo + hi + 1) / 2;
    if (widthOf(dc, s.substr(0, cuts[mid]) + kEllipsis + tail) <= width) lo = mid;
    else hi = mid - 1;
  }
  return s.substr(0, cuts[lo]) + kEllipsis + tail;
}

// Width of the ellipsis in the DC's font, in Pango units; the last one
// asked for is kept.
int ellipsisUnits(Dc* dc) {
  thread_local struct {
    PangoFontDescription* desc = nullptr;
    PangoContext* context = nullptr;
    int units = 0;
  } last;
  Font* font = fontOf(dc);
  PangoContext* context = threadContext(unantialiased(dc));
  if (!font || !font->desc) return 0;
  if (last.desc && last.context == context && pango_font_description_equal(last.desc, font->desc)) return last.units;
  PangoLayout* layout = layoutFor(dc, kEllipsis);
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  g_object_unref(layout);
  if (last.desc) pango_font_description_free(last.desc);
  last.desc = pango_font_description_copy(font->desc);
  last.context = context;
  last.units = logical.width;
  return last.units;
}

int emPixels(Dc* dc) {
  Font* font = fontOf(dc);
  if (!font || !font->desc) return 1 << 20;
  const double size = double(pango_font_description_get_size(font->desc)) / PANGO_SCALE;
  return int(std::ceil(pango_font_description_get_size_is_absolute(font->desc) ? size : size * 96 / 72));
}

// A line cut after its last whole word that fits, with the ellipsis, and
// the layout that shows it fits (the caller's to draw and free).
struct WordCut {
  std::string text;
  PangoLayout* layout = nullptr;
};

// Cuts a line too wide for `width` after the last whole word whose text
// and ellipsis fit. Nothing when it fits, or when not even the first word
// does (the caller then cuts inside it).
WordCut wordEllipsis(Dc* dc, const std::string& s, int width) {
  PangoLayout* whole = lastMeasured().borrow(dc, s);
  if (pixelWidth(whole) <= width) return {};
  // Ends of words: positions followed by a blank, after a non-blank.
  std::vector<size_t> ends;
  for (size_t i = 1; i < s.size(); ++i)
    if ((s[i] == ' ' || s[i] == '\t') && s[i - 1] != ' ' && s[i - 1] != '\t') ends.push_back(i);
  if (ends.empty()) return {};
  // Where each word ends in the whole line gives a first guess at the
  // cut; it is then checked by measuring the cut text itself, as the
  // drawing will, and moved a word at a time while it is wrong (kerning
  // at the cut can make the guess a pixel off).
  size_t k = 0;
  std::vector<PangoLayout*> tried(ends.size() + 1, nullptr);
  std::vector<signed char> fit(ends.size() + 1, -1);
  fit[0] = 1;
  if (pango_layout_get_line_count(whole) == 1) {
    PangoLayoutLine* line = pango_layout_get_line_readonly(whole, 0);
    const int ellipsis = ellipsisUnits(dc);
    for (size_t i = 0; i < ends.size(); ++i) {
      int* ranges = nullptr;
      int count = 0;
      pango_layout_line_get_x_ranges(line, 0, int(ends[i]), &ranges, &count);
      int units = 0;
      for (int r = 0; r < count; ++r) units += ranges[2 * r + 1] - ranges[2 * r];
      g_free(ranges);
      const int guess = PANGO_PIXELS_CEIL(units + ellipsis);
      if (guess > width) {
        // No kerning at the cut comes near an em: a word ending that far
        // out cannot fit.
        if (guess > width + emPixels(dc)) fit[i + 1] = 0;
        break;
      }
      k = i + 1;
    }
  } else {
    k = ends.size() / 2;
  }
  auto fits = [&](size_t i) {
    if (fit[i] < 0) {
      tried[i] = layoutFor(dc, s.substr(0, ends[i - 1]) + kEllipsis);
      fit[i] = pixelWidth(tried[i]) <= width;
    }
    return fit[i] == 1;
  };
  // Down only past a cut that does not fit, up only onto one that does:
  // each cut is measured at most once and the walk ends.
  for (;;) {
    if (!fits(k)) --k;
    else if (k < ends.size() && fits(k + 1)) ++k;
    else break;
  }
  WordCut cut;
  if (k > 0) {
    cut.text = s.substr(0, ends[k - 1]) + kEllipsis;
    cut.layout = tried[k];
    tried[k] = nullptr;
  }
  for (PangoLayout* layout : tried)
    if (layout) g_object_unref(layout);
  return cut;
}

}  // namespace

HFONT CreateFontIndirectW(const LOGFONTW* lf) {
  if (!lf) return nullptr;
  auto* f = new Font;
  f->lf = *lf;
  f->lf.lfFaceName[LF_FACESIZE - 1] = 0;
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, family(f->lf.lfFaceName).c_str());
  // A negative height is the em height; a positive one the cell height
  // (ascent and descent), about 1.15 em for these faces; 0 the default.
  double em;
  if (lf->lfHeight < 0) em = -lf->lfHeight;
  else if (lf->lfHeight > 0) em = lf->lfHeight / 1.15;
  else em = 13;
  pango_font_description_set_absolute_size(d, std::max(1.0, em) * PANGO_SCALE);
  const int weight = lf->lfWeight <= 0 ? 400 : std::clamp<int>(lf->lfWeight, 100, 1000);
  pango_font_description_set_weight(d, PangoWeight(weight));
  if (lf->lfItalic) pango_font_description_set_style(d, PANGO_STYLE_ITALIC);
  f->desc = d;
  return static_cast<HFONT>(adopt(f));
}

HFONT CreateFontW(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                  DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision,
                  DWORD clipPrecision, DWORD quality, DWORD pitchAndFamily, const char* face) {
  LOGFONTW lf;
  lf.lfHeight = height;
  lf.lfWidth = width;
  lf.lfEscapement = escapement;
  lf.lfOrientation = orientation;
  lf.lfWeight = weight;
  lf.lfItalic = BYTE(italic);
  lf.lfUnderline = BYTE(underline);
  lf.lfStrikeOut = BYTE(strikeOut);
  lf.lfCharSet = BYTE(charSet);
  lf.lfOutPrecision = BYTE(outPrecision);
  lf.lfClipPrecision = BYTE(clipPrecision);
  lf.lfQuality = BYTE(quality);
  lf.lfPitchAndFamily = BYTE(pitchAndFamily);
  if (face) {
    // Never cut inside a character.
    size_t n = std::min<size_t>(strlen(face), LF_FACESIZE - 1);
    while (n > 0 && n < strlen(face) && (uint8_t(face[n]) & 0xC0) == 0x80) --n;
    memcpy(lf.lfFaceName, face, n);
  }
  return CreateFontIndirectW(&lf);
}

BOOL GetTextExtentPoint32W(HDC hdc, const char* text, int length, SIZE* size) {
  Dc* dc = dcOf(hdc);
  if (!dc || !size) return FALSE;
  const std::string s = textOf(text, length);
  PangoRectangle logical;
  pango_layout_get_pixel_extents(lastMeasured().borrow(dc, s), nullptr, &logical);
  size->cx = s.empty() ? 0 : logical.width;
  size->cy = logical.height;
  return TRUE;
}

BOOL GetTextMetricsW(HDC hdc, TEXTMETRICW* tm) {
  Dc* dc = dcOf(hdc);
  if (!dc || !tm) return FALSE;
  Font* font = dc->s.font ? dc->s.font : as<Font>(GetStockObject(SYSTEM_FONT));
  PangoFontMetrics* m = pango_context_get_metrics(threadContext(), font->desc, nullptr);
  tm->tmAscent = PANGO_PIXELS(pango_font_metrics_get_ascent(m));
  tm->tmDescent = PANGO_PIXELS(pango_font_metrics_get_descent(m));
  tm->tmHeight = tm->tmAscent + tm->tmDescent;
  const int em = pango_font_description_get_size(font->desc) / PANGO_SCALE;
  tm->tmInternalLeading = std::max(0, int(tm->tmHeight) - em);
  tm->tmExternalLeading = 0;
  tm->tmAveCharWidth = PANGO_PIXELS(pango_font_metrics_get_approximate_char_width(m));
  tm->tmMaxCharWidth = tm->tmAveCharWidth * 2;
  tm->tmWeight = font->lf.lfWeight ? font->lf.lfWeight : FW_NORMAL;
  pango_font_metrics_unref(m);
  return TRUE;
}

int DrawTextW(HDC hdc, const char* text, int length, RECT* rect, UINT format) {
  Dc* dc = dcOf(hdc);
  if (!dc || !rect) return 0;
  std::string s = textOf(text, length);
  if (!(format & DT_NOPREFIX)) s = withoutPrefixes(s);
  const bool single = format & DT_SINGLELINE;
  if (single) {
    std::replace(s.begin(), s.end(), '\r', ' ');
    std::replace(s.begin(), s.end(), '\n', ' ');
  } else {
    std::string t;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
      t += s[i] == '\r' ? '\n' : s[i];
    }
    s.swap(t);
  }
  const int width = std::max<int>(0, rect->right - rect->left);
  const int height = std::max<int>(0, rect->bottom - rect->top);
  const bool wrap = (format & DT_WORDBREAK) && !single;
  PangoEllipsizeMode ellipsis = PANGO_ELLIPSIZE_NONE;
  PangoLayout* layout = nullptr;
  const PangoAlignment align =
      (format & DT_CENTER) ? PANGO_ALIGN_CENTER : (format & DT_RIGHT) ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT;
  if (format & (DT_END_ELLIPSIS | DT_WORD_ELLIPSIS)) {
    ellipsis = PANGO_ELLIPSIZE_END;
    // A word ellipsis ends the line after its last whole word that fits.
    if ((format & DT_WORD_ELLIPSIS) && !(format & DT_END_ELLIPSIS) && !wrap && !(format & DT_CALCRECT) &&
        s.find('\n') == std::string::npos) {
      WordCut cut = wordEllipsis(dc, s, width);
      if (!cut.text.empty()) {
        s = std::move(cut.text);
        layout = cut.layout;
        // The cut is known to fit: left aligned and left to right it draws
        // the same without the width and the ellipsis, which would lay it
        // out again.
        if (align == PANGO_ALIGN_LEFT && !(format & DT_EXPANDTABS) &&
            pango_layout_get_line_readonly(layout, 0)->resolved_dir == PANGO_DIRECTION_LTR)
          ellipsis = PANGO_ELLIPSIZE_NONE;
      }
    }
  } else if (format & DT_PATH_ELLIPSIS) {
    // The file name stays; what still does not fit is cut at its end.
    ellipsis = PANGO_ELLIPSIZE_END;
    if (!wrap && !(format & DT_CALCRECT) && s.find('\n') == std::string::npos)
      if (std::string shortened = pathEllipsis(dc, s, width); !shortened.empty()) s = shortened;
  }
  if (!layout) layout = lastMeasured().take(dc, s);
  if (format & DT_EXPANDTABS) {
    // Tab stops every eight average character widths.
    TEXTMETRICW tm{};
    GetTextMetricsW(hdc, &tm);
    PangoTabArray* tabs = pango_tab_array_new_with_positions(1, TRUE, PANGO_TAB_LEFT, std::max(1, 8 * int(tm.tmAveCharWidth)));
    pango_layout_set_tabs(layout, tabs);
    pango_tab_array_free(tabs);
  }
  if (format & DT_CALCRECT) ellipsis = PANGO_ELLIPSIZE_NONE;
  if (wrap || ellipsis != PANGO_ELLIPSIZE_NONE) {
    pango_layout_set_width(layout, width * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
  }
  pango_layout_set_ellipsize(layout, ellipsis);
  // Wrapped and ellipsized: the last line that fits ends in the ellipsis.
  if (wrap && ellipsis != PANGO_ELLIPSIZE_NONE) pango_layout_set_height(layout, height * PANGO_SCALE);
  pango_layout_set_alignment(layout, align);
  PangoRectangle logical;
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  const int textW = s.empty() ? 0 : logical.width, textH = logical.height;

  if (format & DT_CALCRECT) {
    rect->right = rect->left + textW;
    rect->bottom = rect->top + textH;
    g_object_unref(layout);
    return textH;
  }
  // With a layout width Pango aligns; without one the block is placed.
  double x = rect->left;
  if (pango_layout_get_width(layout) < 0) {
    if (format & DT_CENTER) x = rect->left + (width - textW) / 2;
    else if (format & DT_RIGHT) x = rect->right - textW;
  }
  double y = rect->top;
  int result = textH;
  if (single && (format & DT_VCENTER)) {
    y = rect->top + (height - textH) / 2;
    result = int(y) - rect->top + textH;
  } else if (single && (format & DT_BOTTOM)) {
    y = rect->bottom - textH;
    result = int(y) - rect->top + textH;
  }
  Canvas canvas(dc);
  if (canvas) {
    cairo_t* cr = canvas.cr();
    if (!(format & DT_NOCLIP)) {
      cairo_rectangle(cr, rect->left, rect->top, width, height);
      cairo_clip(cr);
    }
    showLayout(dc, cr, layout, x, y);
  }
  g_object_unref(layout);
  return result;
}

BOOL ExtTextOutW(HDC hdc, int x, int y, UINT options, const RECT* rect, const char* text, UINT length,
                 const int*) {
  Dc* dc = dcOf(hdc);
  if (!dc) return FALSE;
  Canvas canvas(dc);
  if (!canvas) return FALSE;
  cairo_t* cr = canvas.cr();
  if (rect && (options & ETO_OPAQUE)) {
    cairo_save(cr);
    setSourceColour(cr, dc->s.bk);
    cairo_rectangle(cr, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top);
    cairo_fill(cr);
    cairo_restore(cr);
  }
  if (!text || !length) return TRUE;
  if (rect && (options & ETO_CLIPPED)) {
    cairo_rectangle(cr, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top);
    cairo_clip(cr);
  }
  const std::string s = textOf(text, int(length));
  PangoLayout* layout = layoutFor(dc, s);
  PangoRectangle logical;
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  double dx = 0, dy = 0;
  const UINT align = dc->s.align;
  if ((align & TA_CENTER) == TA_CENTER) dx = -logical.width / 2.0;
  else if (align & TA_RIGHT) dx = -logical.width;
  if ((align & TA_BASELINE) == TA_BASELINE) dy = -PANGO_PIXELS(pango_layout_get_baseline(layout));
  else if (align & TA_BOTTOM) dy = -logical.height;
  // The offset turns with the text.
  const double e = escapement(dc) * M_PI / 180;
  const double ox = dx * std::cos(e) + dy * std::sin(e), oy = -dx * std::sin(e) + dy * std::cos(e);
  showLayout(dc, cr, layout, x + ox, y + oy);
  g_object_unref(layout);
  return TRUE;
}

BOOL TextOutW(HDC hdc, int x, int y, const char* text, int length) {
  const std::string s = textOf(text, length);
  return ExtTextOutW(hdc, x, y, 0, nullptr, s.c_str(), UINT(s.size()), nullptr);
}
