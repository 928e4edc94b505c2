// The default image extractor: stands in for the shell's thumbnail
// extractor of HTML and MIME files (what its IPersistFile::Load and
// IExtractImage::GetLocation/Extract give a caller).
//
// HTML files are drawn as they are. MIME files (".eml", ".nws", ".mht",
// ".mhtml", through GMime) are drawn from their HTML body, else from their
// text body shown as preformatted text; the body goes through a private
// temporary file that is deleted before `extract` returns. Drawing uses
// the offscreen page of platform/html, so it needs a display and the
// thread that runs GTK.
#pragma once

#include <string>

typedef struct _cairo_surface cairo_surface_t;

namespace docview {

// A MIME message's HTML body, else its text body as preformatted HTML;
// false when it has neither or cannot be read.
bool messageHtml(const std::string& path, std::string& html);

class HtmlImageExtractor {
 public:
  // Remembers the file (IPersistFile::Load): false when it cannot be read.
  bool load(const std::string& path);
  // Draws it into a new ARGB32 surface of `width` by `height`, which the
  // caller destroys; null when it cannot be drawn.
  cairo_surface_t* extract(int width, int height);

 private:
  std::string path_;
  bool mime_ = false;
};

}  // namespace docview
