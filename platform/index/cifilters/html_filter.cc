#include "platform/index/cifilters/cifilters.h"
#include "platform/index/common.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/globals.h>

#include <cstring>
#include <mutex>

namespace cifilters {

namespace {

constexpr size_t kMaxHtmlFile = 32u << 20;

bool named(const xmlNode* n, const char* name) {
  return n->name && xmlStrcasecmp(n->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

bool skipped(const xmlNode* n) {
  return named(n, "script") || named(n, "style") || named(n, "template") || named(n, "head");
}

// Elements after which the text breaks (so that words of neighbouring
// blocks do not run together).
bool block(const xmlNode* n) {
  static const char* const kBlocks[] = {"p", "div", "br", "li", "ul", "ol", "h1", "h2", "h3",
                                        "h4", "h5", "h6", "tr", "td", "th", "table", "section",
                                        "article", "header", "footer", "blockquote", "pre",
                                        "dd", "dt", "dl", "hr", "title", "option", "nav"};
  for (const char* b : kBlocks)
    if (named(n, b)) return true;
  return false;
}

void appendSpaced(std::string* out, const char* text) {
  // Runs of white space become one space, as a browser shows them.
  for (const char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      if (!out->empty() && out->back() != ' ' && out->back() != '\n') out->push_back(' ');
    } else {
      out->push_back(char(c));
    }
  }
}

void walk(const xmlNode* n, std::string* text, std::string* title, int depth, bool* cut) {
  // Nesting deeper than this is hostile input, not a document.
  if (depth > 256) {
    if (n) *cut = true;
    return;
  }
  for (; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE) {
      if (named(n, "title") && title->empty()) {
        xmlChar* t = xmlNodeGetContent(n);
        if (t) {
          std::string s;
          appendSpaced(&s, reinterpret_cast<const char*>(t));
          while (!s.empty() && s.back() == ' ') s.pop_back();
          *title = s;
          xmlFree(t);
        }
        continue;
      }
      if (named(n, "head")) {
        walk(n->children, text, title, depth + 1, cut);  // the title only
        continue;
      }
      if (skipped(n)) continue;
      walk(n->children, text, title, depth + 1, cut);
      if (block(n) && !text->empty() && text->back() != '\n') {
        while (!text->empty() && text->back() == ' ') text->pop_back();
        text->push_back('\n');
      }
    } else if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
      // Text directly in <head> (outside <title>) is not shown.
      if (n->parent && named(n->parent, "head")) continue;
      if (n->content) appendSpaced(text, reinterpret_cast<const char*>(n->content));
    }
  }
}

// Whether the parser stopped before the end of its input: past its
// nesting limit or its lookahead limit it reports an internal error and
// reads no further, leaving a tree that looks whole.
struct StoppedEarly {
  bool stopped = false;
  static void record(void* self, xmlErrorPtr e) {
    if (e && (e->code == XML_ERR_INTERNAL_ERROR || e->code == XML_ERR_NO_MEMORY))
      static_cast<StoppedEarly*>(self)->stopped = true;
  }
};

}  // namespace

void htmlText(const std::string& html, const char* encoding, std::string* text,
              std::string* title, bool* cut) {
  bool ignored = false;
  if (!cut) cut = &ignored;
  *cut = false;
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  text->clear();
  title->clear();
  StoppedEarly early;
  void* const previousContext = xmlStructuredErrorContext;
  const xmlStructuredErrorFunc previous = xmlStructuredError;
  xmlSetStructuredErrorFunc(&early, StoppedEarly::record);
  htmlDocPtr doc = htmlReadMemory(html.data(), int(html.size()), nullptr, encoding,
                                  HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                      HTML_PARSE_NONET | HTML_PARSE_NOBLANKS);
  xmlSetStructuredErrorFunc(previousContext, previous);
  if (early.stopped) *cut = true;
  if (!doc) return;
  walk(xmlDocGetRootElement(doc), text, title, 0, cut);
  xmlFreeDoc(doc);
  *text = ci::repairUtf8(*text);
  *title = ci::repairUtf8(*title);
}

HRESULT CHtmlFilter::prepare(const std::string& path) {
  std::string bytes;
  bool truncated = false;
  HRESULT hr = readFile(path, kMaxHtmlFile, &bytes, &truncated);
  if (FAILED(hr)) return hr;
  std::string text, title;
  bool cut = false;
  htmlText(bytes, nullptr, &text, &title, &cut);
  if (truncated || cut) cutShort();
  if (!title.empty()) addValue(FMTID_SummaryInformation, PIDSI_TITLE, title);
  addContents(text);
  return S_OK;
}

}  // namespace cifilters
