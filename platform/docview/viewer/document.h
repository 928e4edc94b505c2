// A document as the viewer component shows it: its text in chunks, its
// pages drawn on Cairo, and where a span of its text lies on the page.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _cairo cairo_t;
struct HWND__;

namespace docview {

struct Chunk {
  uint32_t first;  // the text position of its first byte
  std::string text;
};

struct Box {
  double left = 0, top = 0, right = 0, bottom = 0;
};

// A highlighted span of text positions and its colour value.
struct Span {
  uint32_t start, end;
  uint32_t colour;
};

class ShownDocument {
 public:
  virtual ~ShownDocument() = default;
  // The whole shown height and width in pixels.
  virtual int width() const = 0;
  virtual int height() const = 0;
  // Draws the document, its top-left corner at (0, 0) of `cr`, over white.
  virtual void draw(cairo_t* cr) = 0;
  // The box of the first line of the text span [start, end) in document
  // pixels; false when it has none.
  virtual bool locate(uint32_t start, uint32_t end, Box& box) = 0;

  // Documents shown by a view of their own inside the display (HTML)
  // rather than drawn: that view is made in `display`, and `ready` runs
  // once the text is known (at once for drawn documents).
  virtual bool hosted() const { return false; }
  virtual void attach(HWND__* display, std::function<void()> ready) {
    (void)display;
    ready();
  }
  virtual void resize(int width, int height) {
    (void)width;
    (void)height;
  }
  // A hosted view shows the highlights itself, the selected one (-1:
  // none) scrolled into view. `locate` of a hosted document answers in the
  // view's own coordinates, as now scrolled.
  virtual void showHighlights(const std::vector<Span>& spans, int selected) {
    (void)spans;
    (void)selected;
  }

  const std::vector<Chunk>& chunks() const { return chunks_; }
  uint32_t textLength() const {
    return chunks_.empty() ? 0 : uint32_t(chunks_.back().first + chunks_.back().text.size());
  }

 protected:
  std::vector<Chunk> chunks_;
};

// An HTML page, or a MIME message's body, in a view that runs no page
// script, loads nothing from the network and does not navigate. Null when
// it cannot be read, or when the module that shows pages does not load.
std::unique_ptr<ShownDocument> openHtml(const std::string& path, bool message);

// The HTML view and its browser engine live in a module of their own,
// "libqorDocViewHtml.so" beside this library's own file, loaded at the
// first page: the engine's start would otherwise slow every other kind.
inline constexpr char kHtmlModule[] = "libqorDocViewHtml.so";
inline constexpr char kOpenHtmlEntry[] = "qorDocViewOpenHtml";

// Opens `path` by its content (PDF, picture) or its name (text, HTML);
// never null: what cannot be shown gets a one-line notice without text.
std::unique_ptr<ShownDocument> openDocument(const std::string& path);

// Text cut into chunks of at most `limit` bytes at line ends (a line
// longer than the limit is cut where it reaches it).
std::vector<Chunk> chunkText(const std::string& text, size_t limit);

}  // namespace docview
