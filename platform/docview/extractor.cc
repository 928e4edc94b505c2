/*
 * Turns an HTML or MIME file into a cairo picture. Loading only proves that the file opens and
 * notes its kind from the extension; the work waits for `extract`. A MIME file takes a detour
 * there: `messageHtml` picks one text body out of it as HTML, which goes into a temporary file so
 * that the offscreen page can load it by URI just like a plain HTML file.
 */
#include "platform/docview/extractor.h"

#include "platform/html/offscreenpage.h"

#include <cairo.h>
#include <gmime/gmime.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace docview {

namespace {

constexpr std::chrono::milliseconds kLoadLimit{60000};

// The last dot must lie after the last slash, or it belongs to a folder: in "/a.eml/readme" the
// dot is at 2 and the slash at 6, so the file is not MIME.
bool isMime(const std::string& path) {
  static const char* const kMime[] = {".eml", ".nws", ".mht", ".mhtml"};
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  for (const char* extension : kMime)
    if (strcasecmp(path.c_str() + dot, extension) == 0) return true;
  return false;
}

std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

bool messageHtml(const std::string& path, std::string& html) {
  static const bool started = [] {
    g_mime_init();
    return true;
  }();
  (void)started;
  GMimeStream* stream = g_mime_stream_file_open(path.c_str(), "rb", nullptr);
  if (!stream) return false;
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_object_unref(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  if (!message) return false;
  bool found = false;
  // The body and the parts found below are borrowed from the message, so the text is copied out
  // before the message is released.
  if (GMimeObject* body = g_mime_message_get_body(message)) {
    GMimeTextPart* part = nullptr;
    // Look for HTML first, then plain text, through the whole tree.
    for (const char* subtype : {"html", "plain"}) {
      // Each subtype gets a fresh walk from the start, so an HTML part wins even when a plain one
      // comes before it.
      GMimePartIter* iter = g_mime_part_iter_new(GMIME_OBJECT(message));
      do {
        GMimeObject* current = g_mime_part_iter_get_current(iter);
        if (current && GMIME_IS_TEXT_PART(current) &&
            g_mime_content_type_is_type(g_mime_object_get_content_type(current), "text",
                                        subtype)) {
          part = GMIME_TEXT_PART(current);
          break;
        }
      } while (g_mime_part_iter_next(iter));
      g_mime_part_iter_free(iter);
      if (!part && GMIME_IS_TEXT_PART(body) &&
          g_mime_content_type_is_type(g_mime_object_get_content_type(body), "text", subtype))
        part = GMIME_TEXT_PART(body);
      if (part) {
        char* text = g_mime_text_part_get_text(part);
        const std::string content = text ? text : "";
        g_free(text);
        html = std::string(subtype) == "html"
                   ? content
                   : "<html><body><pre>" + escape(content) + "</pre></body></html>";
        found = true;
        break;
      }
    }
  }
  g_object_unref(message);
  return found;
}

bool HtmlImageExtractor::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Set only after the file opened: a failed load keeps the earlier file.
  path_ = path;
  mime_ = isMime(path);
  return true;
}

cairo_surface_t* HtmlImageExtractor::extract(int width, int height) {
  if (path_.empty()) return nullptr;
  std::string page = path_;
  std::string temporary;
  if (mime_) {
    std::string html;
    if (!messageHtml(path_, html)) return nullptr;
    const char* folder = std::getenv("TMPDIR");
    // The 5 passed to `mkstemps` is the length of ".html"; the call replaces the X's in place, so
    // `pattern` then holds the real name.
    std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/lmrXXXXXX.html";
    const int fd = mkstemps(pattern.data(), 5);
    if (fd < 0) return nullptr;
    const bool written = ::write(fd, html.data(), html.size()) == ssize_t(html.size());
    close(fd);
    temporary = pattern;
    if (!written) {
      unlink(temporary.c_str());
      return nullptr;
    }
    page = temporary;
  }
  cairo_surface_t* picture = nullptr;
  // Exceptions end here so that control still reaches the `unlink` below.
  try {
    html::OffscreenPage view(width, height);
    if (view.load(html::fileUri(page), kLoadLimit) != html::OffscreenPage::Load::kFailed)
      picture = view.snapshot();
  } catch (const std::exception&) {
    picture = nullptr;
  }
  if (!temporary.empty()) unlink(temporary.c_str());
  return picture;
}

}  // namespace docview
