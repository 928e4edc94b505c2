// What the preview's tests share: documents and request files made by the
// test, the loop pumped with a bound, and pixels read from the screen.
#pragma once

#include "platform/ui/window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace previewtest {

inline std::string temporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

inline bool pumpUntil(const std::function<bool()>& done, int seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  MSG msg;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  return true;
}

inline std::string escapeXml(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// A request as the viewer writes one: "prv", four hexadecimal digits,
// ".xml", in the temporary folder.
inline std::string writeRequest(const std::string& document, const std::vector<std::string>& terms,
                                const std::string& folder = temporaryFolder()) {
  static std::mt19937 random{unsigned(getpid())};
  char name[16];
  std::snprintf(name, sizeof name, "prv%04X.xml", unsigned(random() & 0xFFFF));
  const std::string path = folder + "/" + name;
  std::ofstream out(path);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<preview><file>" << escapeXml(document)
      << "</file><terms>";
  for (const std::string& t : terms) out << "<term>" << escapeXml(t) << "</term>";
  out << "</terms></preview>\n";
  return path;
}

// Three pages of US Letter, each with one line of text at 72 points from
// the left and `baseline` points from the top.
inline void writePdf(const std::string& path, const std::vector<std::string>& pages,
                     double baseline = 100) {
  cairo_surface_t* pdf = cairo_pdf_surface_create(path.c_str(), 612, 792);
  cairo_t* cr = cairo_create(pdf);
  for (const std::string& text : pages) {
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 28);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, 72, baseline);
    cairo_show_text(cr, text.c_str());
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(pdf);
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The share of the pixels of a screen rectangle that have `rgb` (within a
// small tolerance).
inline double shareOfColour(Display* x, int left, int top, int width, int height, uint32_t rgb) {
  if (width <= 0 || height <= 0) return 0;
  XImage* image = XGetImage(x, DefaultRootWindow(x), left, top, unsigned(width), unsigned(height),
                            AllPlanes, ZPixmap);
  if (!image) return 0;
  int hits = 0;
  for (int yy = 0; yy < height; ++yy)
    for (int xx = 0; xx < width; ++xx) {
      const uint32_t p = uint32_t(XGetPixel(image, xx, yy));
      const int dr = int(p >> 16 & 0xFF) - int(rgb >> 16 & 0xFF);
      const int dg = int(p >> 8 & 0xFF) - int(rgb >> 8 & 0xFF);
      const int db = int(p & 0xFF) - int(rgb & 0xFF);
      if (std::abs(dr) <= 3 && std::abs(dg) <= 3 && std::abs(db) <= 3) ++hits;
    }
  XDestroyImage(image);
  return double(hits) / (width * height);
}

}  // namespace previewtest
