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

// The faces the Parts name, and what stands in for them here.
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

// Pango context of the calling thread, at 96 dpi.
PangoContext* threadContext() {
  thread_local struct Holder {
    PangoContext* context = nullptr;
    ~Holder() {
      if (context) g_object_unref(context);
    }
  } holder;
  if (!holder.context) {
    PangoFontMap* map = pango_cairo_font_map_get_default();
    holder.context = pango_font_map_create_context(map);
    pango_cairo_context_set_resolution(holder.context, 96);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
    pango_cairo_context_set_font_options(holder.context, options);
    cairo_font_options_destroy(options);
  }
  return holder.context;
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

PangoLayout* layoutFor(Dc* dc, const std::string& text) {
  PangoLayout* layout = pango_layout_new(threadContext());
  Font* font = dc && dc->s.font ? dc->s.font : as<Font>(GetStockObject(SYSTEM_FONT));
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

// Bitmaps of two colours have no shades to antialias with.
bool unantialiased(Dc* dc) {
  if (dc->s.font && dc->s.font->lf.lfQuality == NONANTIALIASED_QUALITY) return true;
  return dc->bitmap && (dc->bitmap->mono || (dc->bitmap->dibBits && dc->bitmap->dibBpp == 8));
}

double escapement(Dc* dc) {
  return dc && dc->s.font ? dc->s.font->lf.lfEscapement / 10.0 : 0;
}

// Draws the layout with its top-left at (x, y), turned about that point by
// the font's escapement, with the background when the mode is opaque.
void showLayout(Dc* dc, cairo_t* cr, PangoLayout* layout, double x, double y) {
  cairo_save(cr);
  cairo_translate(cr, x, y);
  if (const double e = escapement(dc)) cairo_rotate(cr, -e * M_PI / 180);
  pango_cairo_update_context(cr, threadContext());
  pango_layout_context_changed(layout);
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
  if (unantialiased(dc)) {
    // The context's own options outrank the cairo_t's: swap them for the draw.
    PangoContext* context = threadContext();
    cairo_font_options_t* saved = cairo_font_options_copy(pango_cairo_context_get_font_options(context));
    cairo_font_options_t* sharp = cairo_font_options_copy(saved);
    cairo_font_options_set_antialias(sharp, CAIRO_ANTIALIAS_NONE);
    pango_cairo_context_set_font_options(context, sharp);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    pango_cairo_update_context(cr, context);
    pango_layout_context_changed(layout);
    pango_cairo_show_layout(cr, layout);
    pango_cairo_context_set_font_options(context, saved);
    pango_layout_context_changed(layout);
    cairo_font_options_destroy(sharp);
    cairo_font_options_destroy(saved);
  } else {
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_show_layout(cr, layout);
  }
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

int widthOf(Dc* dc, const std::string& s) {
  PangoLayout* layout = layoutFor(dc, s);
  PangoRectangle logical;
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  g_object_unref(layout);
  return logical.width;
}

// A path too wide for `width` keeps its last part (from the last
// separator) and as much of its start as fits, an ellipsis between them.
// Empty when the text has no separator or fits as it is.
std::string pathEllipsis(Dc* dc, const std::string& s, int width) {
  const size_t sep = s.find_last_of("/\\");
  if (sep == std::string::npos || sep == 0 || widthOf(dc, s) <= width) return {};
  const std::string tail = s.substr(sep);
  static const std::string kEllipsis = "\u2026";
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

// A line too wide for `width` cut after the last whole word that fits with
// an ellipsis behind it. Empty when it fits, or when not even the first
// word does (the caller then cuts inside it).
std::string wordEllipsis(Dc* dc, const std::string& s, int width) {
  if (widthOf(dc, s) <= width) return {};
  static const std::string kEllipsis = "\u2026";
  // Ends of words: positions followed by a blank, after a non-blank.
  std::vector<size_t> ends;
  for (size_t i = 1; i < s.size(); ++i)
    if ((s[i] == ' ' || s[i] == '\t') && s[i - 1] != ' ' && s[i - 1] != '\t') ends.push_back(i);
  size_t lo = 0, hi = ends.size();
  while (lo < hi) {
    const size_t mid = (lo + hi + 1) / 2;
    if (widthOf(dc, s.substr(0, ends[mid - 1]) + kEllipsis) <= width) lo = mid;
    else hi = mid - 1;
  }
  return lo == 0 ? std::string() : s.substr(0, ends[lo - 1]) + kEllipsis;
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
  PangoLayout* layout = layoutFor(dc, s);
  PangoRectangle logical;
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  size->cx = s.empty() ? 0 : logical.width;
  size->cy = logical.height;
  g_object_unref(layout);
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
  if (format & (DT_END_ELLIPSIS | DT_WORD_ELLIPSIS)) {
    ellipsis = PANGO_ELLIPSIZE_END;
    // A word ellipsis ends the line after its last whole word that fits.
    if ((format & DT_WORD_ELLIPSIS) && !(format & DT_END_ELLIPSIS) && !wrap && !(format & DT_CALCRECT) &&
        s.find('\n') == std::string::npos)
      if (std::string shortened = wordEllipsis(dc, s, width); !shortened.empty()) s = shortened;
  } else if (format & DT_PATH_ELLIPSIS) {
    // The file name stays; what still does not fit is cut at its end.
    ellipsis = PANGO_ELLIPSIZE_END;
    if (!wrap && !(format & DT_CALCRECT) && s.find('\n') == std::string::npos)
      if (std::string shortened = pathEllipsis(dc, s, width); !shortened.empty()) s = shortened;
  }
  PangoLayout* layout = layoutFor(dc, s);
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
  const PangoAlignment align =
      (format & DT_CENTER) ? PANGO_ALIGN_CENTER : (format & DT_RIGHT) ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT;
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
