/*
 * Drives libxml2's push parser and rebuilds the text of each element from its SAX callbacks. feed
 * passes slices to the parser, whose static callbacks go through guarded into openElement,
 * appendText and closeElement. These keep stack_ (texts) and open_ (names and namespaces) in step
 * and run the virtual hooks. A failure inside a callback is only recorded, and feed raises it once
 * libxml2 has returned; a reset asked for by a hook waits for the same moment.
 */
#include "jabber/stacksax.h"

#include "platform/xml/markup.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <exception>

namespace {

// Text is handed to libxml2 in slices of this size, so that the bound of
// the held text is checked while a large read is being taken in.
constexpr size_t kSlice = 16 * 1024;

std::string toString(const xmlChar* text) {
  return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

// Prefix "stream" and local name "features" give "stream:features"; a null prefix gives the local
// name without a colon.
std::string qualifiedName(const xmlChar* prefix, const xmlChar* localName) {
  std::string name = toString(prefix);
  if (!name.empty()) name += ':';
  return name + toString(localName);
}

}  // namespace

// One libxml2 context and the failures of its run. The context keeps a pointer to this object as
// user data, so the object must neither be copied nor moved.
struct CStackSAX::Parser {
  explicit Parser(CStackSAX* owner) : owner(owner) {
    xmlSAXHandler sax{};
    // Without this mark libxml2 ignores the namespace-aware start and end callbacks set below.
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = &Parser::startElement;
    sax.endElementNs = &Parser::endElement;
    sax.characters = &Parser::characters;
    sax.ignorableWhitespace = &Parser::characters;
    // CDATA takes the same path as plain text, so a section holding a<b is written back as a&lt;b.
    sax.cdataBlock = &Parser::characters;
    sax.comment = &Parser::comment;
    sax.processingInstruction = &Parser::instruction;
    sax.internalSubset = &Parser::doctype;
    sax.serror = &Parser::error;
    ctxt = xmlCreatePushParserCtxt(&sax, this, nullptr, 0, nullptr);
    // Predefined entities and character references are replaced; no DTD
    // can declare others (a doctype is refused), so nothing else expands.
    if (ctxt) xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOENT);
  }
  ~Parser() {
    if (ctxt) xmlFreeParserCtxt(ctxt);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Unread input held by libxml2.
  size_t pending() const {
    if (!ctxt || !ctxt->input || !ctxt->input->cur || !ctxt->input->end) return 0;
    return size_t(ctxt->input->end - ctxt->input->cur);
  }

  // Stops the parser after a refusal or a failed hook; the first reason wins.
  void stop(const std::string& reason) {
    if (failure.empty()) failure = reason;
    xmlStopParser(ctxt);
  }

  // Runs a hook; an exception stops the parser and is rethrown by feed,
  // never carried through libxml2's frames.
  template <class F>
  void guarded(F&& f) {
    // Events that still arrive after a failure are dropped, so no hook runs for text behind it.
    if (hookFailure || !failure.empty()) return;
    try {
      f();
    } catch (...) {
      hookFailure = std::current_exception();
      xmlStopParser(ctxt);
    }
  }

  static Parser* self(void* context) { return static_cast<Parser*>(context); }

  static void startElement(void* context, const xmlChar* localName, const xmlChar* prefix,
                           const xmlChar*, int namespaceCount, const xmlChar** namespaces,
                           int attributeCount, int, const xmlChar** attributes) {
    Parser* p = self(context);
    p->guarded([&] {
      std::string name = qualifiedName(prefix, localName);
      std::string tag = "<" + name;
      std::vector<std::pair<std::string, std::string>> declared;
      for (int i = 0; i < namespaceCount; ++i) {
        // The array holds prefix and URI in turn: for i = 1 they are entries 2 and 3. A null
        // prefix marks the default namespace.
        std::string nsPrefix = toString(namespaces[2 * i]);
        std::string uri = toString(namespaces[2 * i + 1]);
        tag += nsPrefix.empty() ? " xmlns=\"" : " xmlns:" + nsPrefix + "=\"";
        tag += MSXML2::escapeXmlAttribute(uri) + "\"";
        declared.emplace_back(std::move(nsPrefix), std::move(uri));
      }
      for (int i = 0; i < attributeCount; ++i) {
        // An attribute takes five entries: local name, prefix, URI, start of the value and its
        // end. The value has no terminating null, so its length comes from the two pointers.
        const xmlChar** a = attributes + 5 * i;
        std::string value(reinterpret_cast<const char*>(a[3]), size_t(a[4] - a[3]));
        tag += " " + qualifiedName(a[1], a[0]) + "=\"" + MSXML2::escapeXmlAttribute(value) + "\"";
      }
      // The parser stands at the tag's end when it reports the start.
      const xmlChar* cur = p->ctxt->input ? p->ctxt->input->cur : nullptr;
      // When these two bytes are not both in the buffer, the tag ends in ">" and closeElement
      // writes an end tag, which is the same XML.
      const bool selfClosing = cur && cur + 1 < p->ctxt->input->end && cur[0] == '/' && cur[1] == '>';
      tag += selfClosing ? "/>" : ">";
      p->owner->openElement(std::move(name), std::move(tag), std::move(declared));
    });
  }

  static void endElement(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    Parser* p = self(context);
    // No name is needed: in well-formed markup the element that ends is the last one in open_.
    p->guarded([&] { p->owner->closeElement(); });
  }

  static void characters(void* context, const xmlChar* text, int length) {
    Parser* p = self(context);
    p->guarded([&] {
      // The parser has already replaced references, so the text must be escaped again to be valid
      // markup. One run of text may come in several calls, which appendText joins.
      p->owner->appendText(
          MSXML2::escapeXmlText(std::string(reinterpret_cast<const char*>(text), size_t(length))));
    });
  }

  static void comment(void* context, const xmlChar* text) {
    Parser* p = self(context);
    p->guarded([&] { p->owner->appendText("<!--" + toString(text) + "-->"); });
  }

  static void instruction(void* context, const xmlChar* target, const xmlChar* data) {
    Parser* p = self(context);
    p->guarded([&] {
      std::string text = "<?" + toString(target);
      if (data && *data) text += " " + toString(data);
      p->owner->appendText(text + "?>");
    });
  }

  static void doctype(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    // Only recorded here, since an exception must not cross libxml2's frames; feed turns it into a
    // refusal.
    self(context)->stop("document type declaration refused");
  }

  static void error(void* context, xmlErrorPtr e) {
    // Warnings do not refuse the stream.
    if (!e || e->level < XML_ERR_ERROR) return;
    Parser* p = self(context);
    std::string message = e->message ? e->message : "not well-formed";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
      message.pop_back();
    p->stop(message);
  }

  CStackSAX* owner;
  xmlParserCtxtPtr ctxt = nullptr;
  std::string failure;
  std::exception_ptr hookFailure;
};

CStackSAX::CStackSAX() = default;

CStackSAX::~CStackSAX() = default;

void CStackSAX::feed(const std::string& text) {
  if (refused_) refuse("the stream was refused before");
  if (feeding_) throw std::logic_error("CStackSAX::feed called from one of its hooks");
  if (!parser_) {
    parser_ = std::make_unique<Parser>(this);
    if (!parser_->ctxt) {
      parser_.reset();
      refuse("no parser");
    }
  }
  // A text of 40000 bytes goes in as slices of 16384, 16384 and 7232.
  for (size_t at = 0; at < text.size(); at += kSlice) {
    const size_t n = std::min(kSlice, text.size() - at);
    feeding_ = true;
    // The final 0 says that more may follow, so an element left unfinished at the end of a slice
    // is no error.
    xmlParseChunk(parser_->ctxt, text.data() + at, int(n), 0);
    feeding_ = false;
    if (resetAsked_) {
      // A hook asked for a fresh start: the rest of this text belongs to
      // the stream that was given up.
      clearState();
      return;
    }
    if (parser_->hookFailure) {
      // The hook's own exception reaches the caller unchanged, without onParseError, but the
      // stream still counts as refused until reset.
      std::exception_ptr failure = parser_->hookFailure;
      refused_ = true;
      std::rethrow_exception(failure);
    }
    if (!parser_->failure.empty()) refuse(parser_->failure);
    if (heldBytes() > maxStanzaSize_) refuse("stanza too large");
  }
}

void CStackSAX::reset() {
  // Freeing the parser here would destroy the context that xmlParseChunk is still using, so feed
  // does it afterwards.
  if (feeding_) {
    resetAsked_ = true;
    if (parser_) xmlStopParser(parser_->ctxt);
    return;
  }
  clearState();
}

void CStackSAX::clearState() {
  stack_.clear();
  open_.clear();
  // The recorded failures go with the parser; the next feed creates a new one.
  parser_.reset();
  refused_ = false;
  resetAsked_ = false;
}

CStackSAX::Frame& CStackSAX::top() {
  if (stack_.empty()) throw std::out_of_range("empty");
  return stack_.back();
}

size_t CStackSAX::heldBytes() const {
  size_t held = parser_ ? parser_->pending() : 0;
  for (const Frame& f : stack_) held += f.startTag.size() + f.content.size() + f.endTag.size();
  return held;
}

void CStackSAX::openElement(std::string name, std::string startTag,
                            std::vector<std::pair<std::string, std::string>> namespaces) {
  // Runs before the push, so depth() is still 0 in this hook.
  if (stack_.empty()) onDocumentStart();
  stack_.push_back(Frame{startTag, {}, {}});
  open_.push_back(OpenElement{name, std::move(namespaces)});
  // The tag is passed as a reference into the stack, so a hook that calls
  // copyNamespaceDeclarations changes both it and the text reported at the end.
  onElementStart(name, stack_.back().startTag);
}

void CStackSAX::closeElement() {
  if (stack_.empty()) return;  // libxml2 reports no end without a start
  Frame frame = std::move(stack_.back());
  const std::string name = std::move(open_.back().name);
  stack_.pop_back();
  open_.pop_back();
  const bool selfClosing = frame.startTag.size() >= 2 &&
                           frame.startTag.compare(frame.startTag.size() - 2, 2, "/>") == 0;
  if (!selfClosing) frame.endTag = "</" + name + ">";
  std::string text = frame.startTag + frame.content + frame.endTag;
  // The parent has the child's text before onElementEnd runs, so a hook can drop it through
  // top().content. Under a root that stays open, text that is not dropped keeps counting towards
  // maxStanzaSize_.
  if (!stack_.empty()) stack_.back().content += text;
  onElementEnd(name, text);
  if (stack_.empty()) onDocumentEnd();
}

void CStackSAX::appendText(const std::string& text) {
  // Text outside every element (the XML declaration, whitespace) is dropped.
  if (!stack_.empty()) stack_.back().content += text;
}

void CStackSAX::copyNamespaceDeclarations() {
  if (stack_.empty()) return;
  // The element's own prefixes count as seen first, so an outer declaration cannot override them.
  const OpenElement& inner = open_.back();
  std::vector<std::string> seen;
  for (const auto& [prefix, uri] : inner.namespaces) seen.push_back(prefix);
  std::string declarations;
  // The nearest declaration of a prefix is the one in scope.
  for (size_t i = open_.size() - 1; i-- > 0;) {
    for (const auto& [prefix, uri] : open_[i].namespaces) {
      if (prefix == "xml" || std::find(seen.begin(), seen.end(), prefix) != seen.end()) continue;
      seen.push_back(prefix);
      declarations += prefix.empty() ? " xmlns=\"" : " xmlns:" + prefix + "=\"";
      declarations += MSXML2::escapeXmlAttribute(uri) + "\"";
    }
  }
  std::string& tag = stack_.back().startTag;
  size_t end = tag.size();
  while (end > 0 && (tag[end - 1] == '>' || tag[end - 1] == '/')) --end;
  // For "<m/>" the end moves from 4 back to 2, so the declarations land right after "<m". They are
  // not recorded in open_, so a second call for the same element would insert them again.
  tag.insert(end, declarations);
}

// Each caller runs outside xmlParseChunk, which is why throwing is allowed here.
void CStackSAX::refuse(const std::string& reason) {
  refused_ = true;
  onParseError(reason);
  throw ParseError();
}
