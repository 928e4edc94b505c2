// Parsing untrusted XML into libxml2 trees, and the parse error report.
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>

#include "platform/xml/internals.h"
#include "platform/xml/scan.h"

namespace MSXML2 {
namespace {

void silentStructured(void*, xmlErrorPtr) {}
void silentGeneric(void*, const char*, ...) {}

struct FirstError {
  bool seen = false;
  int code = 0;
  std::string message;
  long line = 0, column = 0;
  // libxml2 drops what it cannot hold (a text node over its limit) and
  // may still call the rest well-formed.
  bool dropped = false;
  static void record(void* data, xmlErrorPtr e) {
    auto* f = static_cast<FirstError*>(data);
    if (e && e->code == XML_ERR_NO_MEMORY) f->dropped = true;
    if (f->seen || !e || e->level < XML_ERR_ERROR) return;
    f->seen = true;
    f->code = e->code;
    f->message = e->message ? e->message : "";
    f->line = e->line;
    f->column = e->int2;
  }
};

// Hands the parser its input a little at a time. libxml2 lets go of what it
// has read only while less than 500 bytes of its buffer are left unread,
// and refuses to look further once it holds over 10 MB: given more at
// once, two long values in a row would not load, each within the limits.
struct MemoryReader {
  static constexpr size_t kPiece = 256;
  const char* next;
  size_t left;
  static int read(void* self, char* buffer, int length) {
    auto* r = static_cast<MemoryReader*>(self);
    const size_t n = std::min({r->left, size_t(std::max(length, 0)), kPiece});
    std::memcpy(buffer, r->next, n);
    r->next += n;
    r->left -= n;
    return int(n);
  }
  static int close(void*) { return 0; }
};

bool isBlank(const xmlChar* s) {
  if (!s) return true;
  for (; *s; ++s)
    if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') return false;
  return true;
}

// The libxml2 message as one sentence.
std::string sentence(const char* message) {
  std::string s = message ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  if (s.empty()) s = "The document is not well-formed";
  if (s[0] >= 'a' && s[0] <= 'z') s[0] = char(s[0] - 'a' + 'A');
  if (s.back() != '.') s += '.';
  return s;
}

HRESULT codeFor(int xmlCode, const std::string& message, bool blankInput) {
  switch (xmlCode) {
    case XML_ERR_DOCUMENT_EMPTY:
      return blankInput ? XML_E_MISSINGROOT : XML_E_INVALIDATROOTLEVEL;
    case XML_ERR_DOCUMENT_END:
      return XML_E_MULTIPLEROOTS;
    case XML_ERR_TAG_NAME_MISMATCH:
      return XML_E_ENDTAGMISMATCH;
    case XML_ERR_TAG_NOT_FINISHED:
    case XML_ERR_LTSLASH_REQUIRED:
    case XML_ERR_GT_REQUIRED:
      return XML_E_UNEXPECTEDEOF;
    case XML_ERR_INVALID_CHAR:
    case XML_ERR_INVALID_CHARREF:
      return XML_E_BADCHAR;
    case XML_ERR_INVALID_ENCODING:
    case XML_ERR_UNSUPPORTED_ENCODING:
    case XML_ERR_UNKNOWN_ENCODING:
      return XML_E_BADENCODING;
    case XML_ERR_UNDECLARED_ENTITY:
    case XML_WAR_UNDECLARED_ENTITY:
    case XML_ERR_ENTITY_LOOP:
    case XML_ERR_ENTITY_BOUNDARY:
    case XML_ERR_ENTITY_PE_INTERNAL:
      return XML_E_ENTITYREFUSED;
    default:
      break;
  }
  if (message.rfind("Excessive depth", 0) == 0) return XML_E_TOODEEP;
  if (message.find("mount of entities") != std::string::npos ||
      message.find("ntity reference loop") != std::string::npos)
    return XML_E_ENTITYREFUSED;
  return XML_E_SYNTAX;
}

// Fills the position fields from a 1-based line and column of the input.
void locate(const ParseInput& in, IXMLDOMParseError& error, long line, long column) {
  error.line = line;
  error.linepos = column;
  if (line <= 0 || !in.data) return;
  size_t pos = 0;
  for (long l = 1; l < line && pos < in.size; ++pos)
    if (in.data[pos] == '\n') ++l;
  size_t end = pos;
  while (end < in.size && in.data[end] != '\n' && in.data[end] != '\r') ++end;
  error.srcText.assign(in.data + pos, end - pos);
  // Character offsets: count UTF-8 lead bytes.
  long chars = 0;
  for (size_t i = 0; i < pos; ++i)
    if ((uint8_t(in.data[i]) & 0xC0) != 0x80) ++chars;
  error.filepos = chars + (column > 0 ? column - 1 : 0);
}

void setError(const ParseInput& in, IXMLDOMParseError& error, HRESULT code,
              const std::string& reason, long line, long column) {
  error.errorCode = code;
  error.reason = reason;
  error.url = in.url;
  locate(in, error, line, column);
}

// Applies this layer's rules to a parsed tree: depth limit, no entity
// references, whitespace-only text dropped. False with the error set.
bool settle(xmlDocPtr doc, const ParseInput& in, IXMLDOMParseError& error) {
  // keep.back(): whether whitespace-only text is kept among the current
  // node's siblings; depth: element ancestors of the current node.
  std::vector<char> keep{char(in.preserveWhiteSpace)};
  int depth = 0;
  auto refused = [&](xmlNodePtr at, const xmlChar* name) {
    setError(in, error, XML_E_ENTITYREFUSED,
             "Reference to the entity '" + std::string(name ? (const char*)name : "") +
                 "' refused: entities declared by a document are not expanded.",
             long(xmlGetLineNo(at)), 0);
    return false;
  };
  // The node after n's subtree in document order, leaving the levels
  // that are finished.
  auto advance = [&](xmlNodePtr n) -> xmlNodePtr {
    while (true) {
      if (n->next) return n->next;
      n = n->parent;
      if (!n || n->type == XML_DOCUMENT_NODE) return nullptr;
      keep.pop_back();
      --depth;
    }
  };
  xmlNodePtr n = doc->children;
  while (n) {
    if (n->type == XML_ELEMENT_NODE) {
      if (depth + 1 > kMaxElementDepth) {
        setError(in, error, XML_E_TOODEEP,
                 "Elements are nested deeper than " + std::to_string(kMaxElementDepth) + " levels.",
                 long(xmlGetLineNo(n)), 0);
        return false;
      }
      for (xmlAttrPtr a = n->properties; a; a = a->next)
        for (xmlNodePtr c = a->children; c; c = c->next)
          if (c->type == XML_ENTITY_REF_NODE) return refused(n, c->name);
      if (n->children) {
        bool k = keep.back();
        if (xmlChar* sp = xmlGetNsProp(n, BAD_CAST "space", XML_XML_NAMESPACE)) {
          if (xmlStrEqual(sp, BAD_CAST "preserve")) k = true;
          else if (xmlStrEqual(sp, BAD_CAST "default")) k = in.preserveWhiteSpace;
          xmlFree(sp);
        }
        keep.push_back(char(k));
        ++depth;
        n = n->children;
        continue;
      }
    } else if (n->type == XML_ENTITY_REF_NODE) {
      return refused(n, n->name);
    } else if (n->type == XML_TEXT_NODE && !keep.back() && isBlank(n->content)) {
      xmlNodePtr next = n->next;
      xmlNodePtr parent = n->parent;
      xmlUnlinkNode(n);
      xmlFreeNode(n);
      if (next) {
        n = next;
        continue;
      }
      if (!parent || parent->type == XML_DOCUMENT_NODE) break;
      keep.pop_back();
      --depth;
      n = advance(parent);
      continue;
    }
    n = advance(n);
  }
  return true;
}

}  // namespace

void ensureLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    // Deep enough for query trees (one level per word), without lifting
    // libxml2's other limits as XML_PARSE_HUGE would.
    xmlParserMaxDepth = kMaxElementDepth;
    xmlThrDefSetStructuredErrorFunc(nullptr, silentStructured);
    xmlThrDefSetGenericErrorFunc(nullptr, silentGeneric);
  });
  thread_local bool threadReady = false;
  if (!threadReady) {
    xmlSetStructuredErrorFunc(nullptr, silentStructured);
    xmlSetGenericErrorFunc(nullptr, silentGeneric);
    threadReady = true;
  }
}

xmlDocPtr newEmptyTree() {
  xmlDocPtr d = xmlNewDoc(BAD_CAST "1.0");
  if (!d) throw _com_error(E_OUTOFMEMORY);
  d->encoding = xmlStrdup(BAD_CAST "UTF-8");
  return d;
}

xmlDocPtr parseDocument(const ParseInput& in, IXMLDOMParseError& error) {
  ensureLibraries();
  error.errorCode = 0;
  error.reason.clear();
  error.srcText.clear();
  error.line = error.linepos = error.filepos = 0;
  error.url = in.url;
  bool blank = true;
  for (size_t i = 0; i < in.size && blank; ++i)
    blank = in.data[i] == ' ' || in.data[i] == '\t' || in.data[i] == '\r' || in.data[i] == '\n';
  if (blank) {
    setError(in, error, XML_E_MISSINGROOT, "XML document must have a top level element.", 0, 0);
    return nullptr;
  }
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) throw _com_error(E_OUTOFMEMORY);
  // The first error says what went wrong; later ones follow from it.
  FirstError first;
  xmlSetStructuredErrorFunc(&first, FirstError::record);
  // No XML_PARSE_NOENT (entities stay references, refused below), no DTD
  // loading or default attributes, never the network.
  int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  if (in.textIsUtf8) options |= XML_PARSE_IGNORE_ENC;
  // Fed in pieces, not as one block: libxml2 measures its lookahead limit
  // from the start of a block it never shrinks, so a document over 10 MB
  // whose last element holds a long value would not load.
  MemoryReader reader{in.data, in.size};
  xmlDocPtr doc = xmlCtxtReadIO(ctxt, MemoryReader::read, MemoryReader::close, &reader,
                                in.url.empty() ? nullptr : in.url.c_str(),
                                in.textIsUtf8 ? "UTF-8" : nullptr, options);
  xmlSetStructuredErrorFunc(nullptr, silentStructured);
  bool ok = doc && ctxt->wellFormed && !first.dropped;
  if (!ok) {
    if (!first.seen) {
      if (xmlErrorPtr e = xmlCtxtGetLastError(ctxt)) FirstError::record(&first, e);
    }
    std::string message = sentence(first.message.c_str());
    HRESULT code = codeFor(first.code, message, false);
    if (code == XML_E_MISSINGROOT) message = "XML document must have a top level element.";
    setError(in, error, code, message, first.line, first.column);
    if (doc) xmlFreeDoc(doc);
    xmlFreeParserCtxt(ctxt);
    return nullptr;
  }
  xmlFreeParserCtxt(ctxt);
  if (!xmlDocGetRootElement(doc)) {
    setError(in, error, XML_E_MISSINGROOT, "XML document must have a top level element.", 0, 0);
    xmlFreeDoc(doc);
    return nullptr;
  }
  if (!settle(doc, in, error)) {
    xmlFreeDoc(doc);
    return nullptr;
  }
  // Text inside is UTF-8 whatever the source was; the declaration, if any,
  // is kept as the first child (below).
  if (doc->encoding) xmlFree(const_cast<xmlChar*>(doc->encoding));
  doc->encoding = xmlStrdup(BAD_CAST "UTF-8");

  // The XML declaration, as a processing instruction "xml" before
  // everything, the way the DOM shows it.
  size_t p = 0;
  if (in.size >= 3 && std::memcmp(in.data, "\xEF\xBB\xBF", 3) == 0) p = 3;
  if (in.size - p >= 6 && std::memcmp(in.data + p, "<?xml", 5) == 0 &&
      (in.data[p + 5] == ' ' || in.data[p + 5] == '\t' || in.data[p + 5] == '\r' ||
       in.data[p + 5] == '\n')) {
    const char* begin = in.data + p + 5;
    const char* end = static_cast<const char*>(memmem(begin, in.size - p - 5, "?>", 2));
    if (end) {
      while (begin < end && (*begin == ' ' || *begin == '\t' || *begin == '\r' || *begin == '\n'))
        ++begin;
      const char* last = end;
      while (last > begin && (last[-1] == ' ' || last[-1] == '\t' || last[-1] == '\r' || last[-1] == '\n'))
        --last;
      std::string data(begin, last);
      xmlNodePtr pi = xmlNewDocPI(doc, BAD_CAST "xml", BAD_CAST data.c_str());
      if (pi) {
        if (doc->children) xmlAddPrevSibling(doc->children, pi);
        else xmlAddChild(reinterpret_cast<xmlNodePtr>(doc), pi);
      }
    }
  } else if (in.textIsUtf8 == false && in.size >= 2 &&
             ((uint8_t(in.data[0]) == 0xFF && uint8_t(in.data[1]) == 0xFE) ||
              (uint8_t(in.data[0]) == 0xFE && uint8_t(in.data[1]) == 0xFF))) {
    // A UTF-16 file: look for the declaration in the decoded form.
    const bool le = uint8_t(in.data[0]) == 0xFF;
    std::string ascii;
    for (size_t i = 2; i + 1 < in.size && ascii.size() < 512; i += 2) {
      unsigned c = le ? uint8_t(in.data[i]) | (uint8_t(in.data[i + 1]) << 8)
                      : (uint8_t(in.data[i]) << 8) | uint8_t(in.data[i + 1]);
      if (c > 0x7F) break;
      ascii += char(c);
      if (ascii.size() >= 2 && ascii.compare(ascii.size() - 2, 2, "?>") == 0) break;
    }
    if (ascii.rfind("<?xml", 0) == 0 && ascii.size() > 7 && ascii.compare(ascii.size() - 2, 2, "?>") == 0) {
      std::string data = ascii.substr(5, ascii.size() - 7);
      size_t b = data.find_first_not_of(" \t\r\n");
      size_t e = data.find_last_not_of(" \t\r\n");
      data = b == std::string::npos ? std::string() : data.substr(b, e - b + 1);
      xmlNodePtr pi = xmlNewDocPI(doc, BAD_CAST "xml", BAD_CAST data.c_str());
      if (pi) xmlAddPrevSibling(doc->children, pi);
    }
  }
  return doc;
}

// ---- scanning without a tree

struct ScanAccess {
  static void set(ScannedElement& e, const xmlChar** attributes, int count) {
    e.attributes_ = const_cast<const unsigned char**>(attributes);
    e.count_ = count;
  }
};

namespace {

std::string_view view(const xmlChar* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

constexpr size_t kMaxScanned = 1 << 20;

struct Scan {
  const std::function<void(const ScannedElement&)>* visit = nullptr;
  xmlParserCtxtPtr ctxt = nullptr;
  int depth = 0;
  bool declined = false;
  std::exception_ptr thrown;

  // The callbacks' data is the parser's context, which keeps the scan.
  static Scan& of(void* data) { return *static_cast<Scan*>(static_cast<xmlParserCtxtPtr>(data)->_private); }
  static void start(void* data, const xmlChar* name, const xmlChar* prefix, const xmlChar* uri, int,
                    const xmlChar**, int attributes, int defaulted, const xmlChar** values) {
    Scan& s = of(data);
    // Nesting near the tree's limit is left to the document.
    if (++s.depth >= kMaxElementDepth - 1 || defaulted != 0) s.declined = true;
    if (s.declined) return;
    ScannedElement e;
    e.depth = s.depth;
    e.name = view(name);
    e.prefix = view(prefix);
    e.namespaceURI = view(uri);
    ScanAccess::set(e, values, attributes);
    try {
      (*s.visit)(e);
    } catch (...) {
      s.thrown = std::current_exception();
      s.declined = true;
      xmlStopParser(s.ctxt);
    }
  }
  static void end(void* data, const xmlChar*, const xmlChar*, const xmlChar*) { --of(data).depth; }
  // A document type declaration may declare entities and default
  // attributes that the tree would hold differently: declined.
  static void subset(void* data, const xmlChar*, const xmlChar*, const xmlChar*) { of(data).declined = true; }
  static void error(void* data, xmlErrorPtr) { of(data).declined = true; }
};

}  // namespace

bool ScannedElement::attribute(std::string_view wanted, std::string_view& value) const {
  for (int i = 0; i < count_; ++i) {
    const xmlChar* const* a = attributes_ + 5 * i;
    if (a[1] == nullptr && view(a[0]) == wanted) {
      value = std::string_view(reinterpret_cast<const char*>(a[3]), size_t(a[4] - a[3]));
      return true;
    }
  }
  return false;
}

bool scanElements(std::string_view text, const std::function<void(const ScannedElement&)>& visit) {
  // Texts whose reading depends on more than the parser (the tree's limits
  // on long texts, a byte order mark, UTF-16) are left to the document.
  if (text.size() < 4 || text.size() > kMaxScanned || text[0] != '<' || !text[1] || !text[2] || !text[3])
    return false;
  ensureLibraries();
  xmlSAXHandler handler{};
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = Scan::start;
  handler.endElementNs = Scan::end;
  handler.internalSubset = Scan::subset;
  handler.externalSubset = Scan::subset;
  handler.serror = Scan::error;
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) throw _com_error(E_OUTOFMEMORY);
  xmlSAXHandlerPtr own = ctxt->sax;
  ctxt->sax = &handler;
  Scan scan;
  scan.visit = &visit;
  scan.ctxt = ctxt;
  ctxt->_private = &scan;
  // As loadXML reads a text (UTF-8 whatever it declares), but with the
  // predefined entities and character references in values replaced:
  // without a document type declaration there is no other entity, and the
  // tree's value of an attribute is that replaced text. Read as one block,
  // without the encoding conversion loadXML asks for: a text of this size
  // that begins with '<' and no zero byte is read as UTF-8 either way (a
  // zero byte further on is an error).
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC |
                      XML_PARSE_NOENT;
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, text.data(), int(text.size()), nullptr, nullptr, options);
  const bool read = ctxt->wellFormed && ctxt->nsWellFormed && !scan.declined && scan.depth == 0;
  ctxt->sax = own;
  if (doc) xmlFreeDoc(doc);
  xmlFreeParserCtxt(ctxt);
  if (scan.thrown) std::rethrow_exception(scan.thrown);
  return read;
}

}  // namespace MSXML2
