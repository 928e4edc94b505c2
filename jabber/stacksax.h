// The stream splitter: cuts the endless XML document of a Jabber
// connection into its top-level elements.
//
// `CStackSAX` keeps a stack of the open elements, each with its text, and
// reports every element once it has been closed, with its complete XML
// text. The text is read by libxml2's push parser, so markup may arrive cut
// at any byte, several elements may arrive in one piece, and quotes,
// CDATA sections and character references are read as XML reads them.
// Element texts are written back from what the parser read: the same
// element, its attributes in double quotes and text escaped, the
// namespace declarations of a start tag before its attributes; a start tag
// read as self-closing stays self-closing.
//
// What the splitter refuses (feed throws `ParseError`, after calling
// `onParseError` with the reason): markup that is not well-formed, text
// that is not UTF-8, a document type declaration, an entity reference other
// than the five predefined ones, and more than `maxStanzaSize` bytes held
// at once (the texts of the open elements plus text not yet read). After a
// refusal the splitter takes no more text until `reset`.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class CStackSAX {
 public:
  struct Frame {
    std::string startTag;  // from '<' to '>' (or "/>")
    std::string content;   // text and the full texts of closed children
    std::string endTag;    // empty until closed; stays empty when self-closing
  };

  // The exception of a refused text: what() is "parse error".
  class ParseError : public std::runtime_error {
   public:
    ParseError() : std::runtime_error("parse error") {}
  };

  // The default bound of the text held at once.
  static constexpr size_t kDefaultMaxStanzaSize = 4u * 1024 * 1024;

  CStackSAX();
  virtual ~CStackSAX();
  CStackSAX(const CStackSAX&) = delete;
  CStackSAX& operator=(const CStackSAX&) = delete;

  // Reads received text. Hooks run from inside. Throws ParseError.
  void feed(const std::string& text);
  // Back to the empty state: no open element, no text held, no refusal.
  void reset();
  // The innermost frame; throws std::out_of_range("empty") with none open.
  Frame& top();
  size_t depth() const { return stack_.size(); }

  void setMaxStanzaSize(size_t bytes) { maxStanzaSize_ = bytes; }
  size_t maxStanzaSize() const { return maxStanzaSize_; }
  // The bytes held now: the open elements' texts and unread input.
  size_t heldBytes() const;

 protected:
  // A start tag was read while no element was open.
  virtual void onDocumentStart() {}
  // The outermost element was closed.
  virtual void onDocumentEnd() {}
  // A start tag has been pushed; `name` is its qualified name.
  virtual void onElementStart(const std::string& name, const std::string& startTag) {}
  // An element was closed and popped; `text` is its complete text.
  virtual void onElementEnd(const std::string& name, const std::string& text) {}
  // Called before ParseError is thrown, with the reason of the refusal.
  virtual void onParseError(const std::string& reason) {}

  // Adds to the innermost start tag, before its closing ">" or "/>", a
  // declaration of every namespace that the open outer elements have in
  // scope and that it does not declare itself (the "xml" prefix aside),
  // so that the element can be read on its own.
  void copyNamespaceDeclarations();

 private:
  struct Parser;
  friend struct Parser;
  struct OpenElement {
    std::string name;
    // Prefix ("" for the default namespace) and URI, as declared here.
    std::vector<std::pair<std::string, std::string>> namespaces;
  };

  void openElement(std::string name, std::string startTag,
                   std::vector<std::pair<std::string, std::string>> namespaces);
  void closeElement();
  void appendText(const std::string& text);
  void clearState();
  [[noreturn]] void refuse(const std::string& reason);

  std::vector<Frame> stack_;
  std::vector<OpenElement> open_;
  std::unique_ptr<Parser> parser_;
  size_t maxStanzaSize_ = kDefaultMaxStanzaSize;
  bool refused_ = false;
  // Set while libxml2 runs a feed; a reset asked for by a hook then waits
  // until the parser has returned.
  bool feeding_ = false;
  bool resetAsked_ = false;
};
