// The XML layer: stands in for the MSXML 4.0 DOM (DOMDocument40 and
// FreeThreadedDOMDocument40 through IXMLDOMDocument2), its XPath selection,
// its XSLT transforms and the XMLHTTP request object.
//
// Backed by libxml2 (documents, XPath), libxslt + libexslt (transforms) and
// libcurl (HTTP). The system's code holds the objects through the smart
// pointers below and reads like MSXML code written with #import wrappers:
//
//   MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument();
//   doc->setProperty("SelectionLanguage", "XPath");
//   if (doc->loadXML("<a><b x='1'/></a>") != VARIANT_TRUE)
//     log(doc->get_parseError()->reason);
//   MSXML2::IXMLDOMElementPtr b = doc->selectSingleNode("/*/b");
//   std::string x = b->getAttribute("x");
//
// Property reads are get_<name>() and writes put_<name>(value), returning the
// value instead of filling an out-parameter. Methods that fail throw
// _com_error with the HRESULT (and a description) that the caller's smart
// pointer would have raised; loadXML and load report a bad document through
// their result and parseError instead. Calling through a null smart pointer
// throws _com_error(E_POINTER).
//
// Promises that differ from or go beyond the Windows component:
//  - Parsing never touches the network, never loads a DTD and never expands
//    an entity that a document declares: a document that refers to such an
//    entity fails to load (XML_E_ENTITYREFUSED). Character references and
//    the five predefined entities are read as usual.
//  - Elements may nest at most kMaxElementDepth levels (XML_E_TOODEEP).
//  - Whitespace-only text nodes are dropped at load unless
//    preserveWhiteSpace is true or xml:space="preserve" is in scope.
//  - XPath 1.0 is the only selection language; "XSLPattern" is refused.
//  - msxsl:script elements of a stylesheet are ignored; what they defined is
//    registered in C++ with registerXsltExtensionFunction.
//  - Locking: every operation on a document or one of its nodes holds that
//    document's mutex, so one document may be read and written from several
//    threads (free-threaded or not). Moving a node to another document must
//    not race with another thread's use of that same node.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/win/types.h"
#include "platform/win/unknwn.h"

struct _xmlNode;

namespace MSXML2 {

// Interface identifiers, for QueryInterface by code that holds an IUnknown
// (a VARIANT, another layer).
inline constexpr IID IID_IXMLDOMNode = makeGuid("2933BF80-7B36-11D2-B20E-00C04F983E60");
inline constexpr IID IID_IXMLDOMDocument = makeGuid("2933BF81-7B36-11D2-B20E-00C04F983E60");
inline constexpr IID IID_IXMLDOMNodeList = makeGuid("2933BF82-7B36-11D2-B20E-00C04F983E60");
inline constexpr IID IID_IXMLDOMNamedNodeMap = makeGuid("2933BF83-7B36-11D2-B20E-00C04F983E60");
inline constexpr IID IID_IXMLDOMCharacterData = makeGuid("2933BF84-7B36-11D2-B20E-00C04F983E60");
inline constexpr IID IID_IXMLDOMAttribute = makeGuid("2933BF85-7B36-11D2-B20E-00C04F983E60");
inline constexpr IID IID_IXMLDOMElement = makeGuid("2933BF86-7B36-11D2-B20E-00C04F983E60");
inline constexpr IID IID_IXMLDOMText = makeGuid("2933BF87-7B36-11D2-B20E-00C04F983E60");
inline constexpr IID IID_IXMLDOMComment = makeGuid("2933BF88-7B36-11D2-B20E-00C04F983E60");
inline constexpr IID IID_IXMLDOMProcessingInstruction = makeGuid("2933BF89-7B36-11D2-B20E-00C04F983E60");
inline constexpr IID IID_IXMLDOMCDATASection = makeGuid("2933BF8A-7B36-11D2-B20E-00C04F983E60");
inline constexpr IID IID_IXMLDOMDocument2 = makeGuid("2933BF95-7B36-11D2-B20E-00C04F983E60");
inline constexpr IID IID_IXMLDOMParseError = makeGuid("3EFAA426-272F-11D2-836F-0000F87A7782");
inline constexpr IID IID_IXMLHTTPRequest = makeGuid("ED8C108D-4349-11D2-91A4-00C04F7969E8");

// ------------------------------------------------------------------ objects
// Reference-counted base of every object of this layer. QueryInterface
// answers IUnknown and the IIDs above that the object's class offers.
class XmlObject : public IUnknown {
 public:
  XmlObject() = default;
  XmlObject(const XmlObject&) = delete;
  XmlObject& operator=(const XmlObject&) = delete;
  HRESULT QueryInterface(REFIID iid, void** object) final;
  ULONG AddRef() final { return ULONG(refs_.fetch_add(1, std::memory_order_relaxed) + 1); }
  ULONG Release() final {
    long left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return ULONG(left);
  }

 protected:
  virtual ~XmlObject() = default;
  // AddRef unless the count already reached zero (the object is dying).
  bool tryAddRef() {
    long n = refs_.load(std::memory_order_relaxed);
    while (n > 0)
      if (refs_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
    return false;
  }

 private:
  std::atomic<long> refs_{0};
  friend struct Internals;
};

// The smart pointer (_com_ptr_t). Assigning a pointer of another interface
// type queries for the interface: the result is null when the object does
// not offer it (a text node asked for IXMLDOMElement), as E_NOINTERFACE is.
template <class T>
class XmlPtr {
 public:
  XmlPtr() = default;
  XmlPtr(std::nullptr_t) {}
  XmlPtr(T* p) : p_(p) { if (p_) p_->AddRef(); }
  XmlPtr(const XmlPtr& o) : XmlPtr(o.p_) {}
  XmlPtr(XmlPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  template <class U>
  XmlPtr(const XmlPtr<U>& o) : XmlPtr(cast(o.GetInterfacePtr())) {}
  ~XmlPtr() { if (p_) p_->Release(); }
  XmlPtr& operator=(XmlPtr o) noexcept { std::swap(p_, o.p_); return *this; }
  XmlPtr& operator=(std::nullptr_t) { XmlPtr().swap(*this); return *this; }

  T* operator->() const {
    if (!p_) _com_issue_error(E_POINTER);
    return p_;
  }
  T& operator*() const { return *operator->(); }
  T* GetInterfacePtr() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool operator!() const { return p_ == nullptr; }
  void Release() { XmlPtr().swap(*this); }
  void swap(XmlPtr& o) noexcept { std::swap(p_, o.p_); }
  // COM identity: two pointers to one node compare equal.
  template <class U>
  bool operator==(const XmlPtr<U>& o) const {
    return static_cast<const XmlObject*>(p_) == static_cast<const XmlObject*>(o.GetInterfacePtr());
  }
  bool operator==(std::nullptr_t) const { return p_ == nullptr; }

 private:
  template <class U>
  static T* cast(U* u) {
    if constexpr (std::is_convertible_v<U*, T*>) return u;
    else return dynamic_cast<T*>(u);
  }
  T* p_ = nullptr;
};

class IXMLDOMNode;
class IXMLDOMElement;
class IXMLDOMAttribute;
class IXMLDOMCharacterData;
class IXMLDOMText;
class IXMLDOMCDATASection;
class IXMLDOMComment;
class IXMLDOMProcessingInstruction;
class IXMLDOMDocument;
class IXMLDOMDocument2;
class IXMLDOMNodeList;
class IXMLDOMNamedNodeMap;
class IXMLDOMParseError;
class IXMLHTTPRequest;
using IXMLDOMNodePtr = XmlPtr<IXMLDOMNode>;
using IXMLDOMElementPtr = XmlPtr<IXMLDOMElement>;
using IXMLDOMAttributePtr = XmlPtr<IXMLDOMAttribute>;
using IXMLDOMCharacterDataPtr = XmlPtr<IXMLDOMCharacterData>;
using IXMLDOMTextPtr = XmlPtr<IXMLDOMText>;
using IXMLDOMCDATASectionPtr = XmlPtr<IXMLDOMCDATASection>;
using IXMLDOMCommentPtr = XmlPtr<IXMLDOMComment>;
using IXMLDOMProcessingInstructionPtr = XmlPtr<IXMLDOMProcessingInstruction>;
using IXMLDOMDocumentPtr = XmlPtr<IXMLDOMDocument>;
using IXMLDOMDocument2Ptr = XmlPtr<IXMLDOMDocument2>;
using IXMLDOMNodeListPtr = XmlPtr<IXMLDOMNodeList>;
using IXMLDOMNamedNodeMapPtr = XmlPtr<IXMLDOMNamedNodeMap>;
using IXMLDOMParseErrorPtr = XmlPtr<IXMLDOMParseError>;
using IXMLHTTPRequestPtr = XmlPtr<IXMLHTTPRequest>;

enum DOMNodeType {
  NODE_INVALID = 0,
  NODE_ELEMENT = 1,
  NODE_ATTRIBUTE = 2,
  NODE_TEXT = 3,
  NODE_CDATA_SECTION = 4,
  NODE_ENTITY_REFERENCE = 5,
  NODE_ENTITY = 6,
  NODE_PROCESSING_INSTRUCTION = 7,
  NODE_COMMENT = 8,
  NODE_DOCUMENT = 9,
  NODE_DOCUMENT_TYPE = 10,
  NODE_DOCUMENT_FRAGMENT = 11,
  NODE_NOTATION = 12
};

// Parse error codes (IXMLDOMParseError::errorCode). 0 means no error.
constexpr HRESULT XML_E_SYNTAX = HRESULT(0xC00CE50Du);          // any other syntax error
constexpr HRESULT XML_E_BADCHAR = HRESULT(0xC00CE508u);         // character not allowed
constexpr HRESULT XML_E_MULTIPLEROOTS = HRESULT(0xC00CE555u);   // a second top-level element
constexpr HRESULT XML_E_INVALIDATROOTLEVEL = HRESULT(0xC00CE556u);
constexpr HRESULT XML_E_MISSINGROOT = HRESULT(0xC00CE558u);     // no top-level element
constexpr HRESULT XML_E_UNEXPECTEDEOF = HRESULT(0xC00CE55Fu);   // input ends inside markup
constexpr HRESULT XML_E_ENDTAGMISMATCH = HRESULT(0xC00CE56Du);
constexpr HRESULT XML_E_ENTITYREFUSED = HRESULT(0xC00CE57Au);   // undeclared or DTD-declared entity
constexpr HRESULT XML_E_BADENCODING = HRESULT(0xC00CE56Eu);     // bytes do not match the encoding
constexpr HRESULT XML_E_TOODEEP = HRESULT(0xC00CE5FEu);         // nesting beyond kMaxElementDepth
constexpr HRESULT XML_E_FILENOTFOUND = HRESULT(0x800C0006u);    // load: the file is not there
// A load of a file that is there but cannot be read now (no access, no
// descriptor left, an I/O error) fails with HRESULT_FROM_WIN32 of the
// reason: the file may be whole, so nobody may take it for missing or bad.
constexpr bool isLoadReadError(HRESULT code) {
  return (uint32_t(code) >> 16 & 0x1FFF) == FACILITY_WIN32 && code < 0;
}

constexpr int kMaxElementDepth = 4096;
// What load reads back: no value, text or start tag (an element's name and
// attributes together) longer than kMaxMarkupBytes as written, no name
// longer than kMaxNameLength bytes. The parser's own limits are 10,000,000
// and 50,000; the margin is the part of its buffer it has not let go yet.
constexpr size_t kMaxMarkupBytes = 9'990'000;
constexpr size_t kMaxNameLength = 50'000;

// ------------------------------------------------------------------ nodes
class IXMLDOMNode : public XmlObject {
 public:
  DOMNodeType get_nodeType() const;
  // "#text", "#comment", "#document", "#cdata-section" for nameless nodes.
  std::string get_nodeName() const;
  // VT_BSTR for attributes, text, CDATA, comments and processing
  // instructions; VT_NULL for elements and documents.
  _variant_t get_nodeValue() const;
  // E_FAIL on node types without a value.
  void put_nodeValue(const _variant_t& value);
  // The text of the node and its descendants, concatenated.
  std::string get_text() const;
  // Replaces the node's children by one text node (elements, documents'
  // root), or its value (attributes, character data, instructions).
  void put_text(const std::string& text);
  // The markup of the node and its descendants, UTF-8, without trailing
  // newline. A document gives its top-level nodes separated by "\n"; its
  // XML declaration is written without the encoding pseudo-attribute.
  std::string get_xml() const;
  std::string get_baseName() const;
  std::string get_prefix() const;
  std::string get_namespaceURI() const;

  // Attributes have no parent, siblings or children here; detached nodes
  // have no parent.
  IXMLDOMNodePtr get_parentNode() const;
  IXMLDOMNodePtr get_firstChild() const;
  IXMLDOMNodePtr get_lastChild() const;
  IXMLDOMNodePtr get_previousSibling() const;
  IXMLDOMNodePtr get_nextSibling() const;
  // Live list of the children.
  IXMLDOMNodeListPtr get_childNodes() const;
  // Live map of an element's attributes in document order; null for other
  // node types. Namespace declarations are no items of it (getAttribute
  // still reads "xmlns:p").
  IXMLDOMNamedNodeMapPtr get_attributes() const;
  // Null for a document.
  IXMLDOMDocumentPtr get_ownerDocument() const;
  VARIANT_BOOL hasChildNodes() const;

  // Tree changes. A node of another document is moved into this one (taken
  // out of its old place first). E_INVALIDARG for null arguments, a
  // reference node that is not a child of this node, or a new child that is
  // this node or one of its ancestors; E_FAIL for a node type that cannot
  // stand there (an attribute as child, a second root element).
  IXMLDOMNodePtr appendChild(const IXMLDOMNodePtr& newChild);
  // A null refChild appends.
  IXMLDOMNodePtr insertBefore(const IXMLDOMNodePtr& newChild, const IXMLDOMNodePtr& refChild);
  // Returns the removed child, which stays usable (and may be inserted
  // elsewhere) as long as it is referenced.
  IXMLDOMNodePtr removeChild(const IXMLDOMNodePtr& oldChild);
  IXMLDOMNodePtr replaceChild(const IXMLDOMNodePtr& newChild, const IXMLDOMNodePtr& oldChild);
  // A copy in the same document, not yet in the tree; with deep the whole
  // subtree, otherwise the node with its attributes.
  IXMLDOMNodePtr cloneNode(VARIANT_BOOL deep) const;

  // XPath 1.0 from this node, with the prefixes of the document's
  // "SelectionNamespaces". Null / an empty list when nothing matches;
  // E_FAIL (with the XPath error as description) for an invalid
  // expression, an undeclared prefix or a result that is not a node-set.
  IXMLDOMNodePtr selectSingleNode(const std::string& xpath) const;
  // The nodes in document order, taken when the call is made.
  IXMLDOMNodeListPtr selectNodes(const std::string& xpath) const;

  // XSLT 1.0 on this node (a document, or an element, which is then the
  // root of a copy) with the stylesheet document (or any node of it).
  // The compiled form of a stylesheet is kept with its document and made
  // again only after the document changed. E_FAIL with libxslt's message
  // when the stylesheet does not compile or the transform fails.
  // The result as text, serialised as xsl:output says, UTF-8.
  std::string transformNode(const IXMLDOMNodePtr& stylesheet) const;
  // The result tree becomes the whole content of the output document
  // (nodes of its old content that are still referenced stay usable).
  void transformNodeToObject(const IXMLDOMNodePtr& stylesheet,
                             const IXMLDOMDocumentPtr& output) const;
  // The result serialised onto a stream, in the encoding of xsl:output.
  void transformNodeToObject(const IXMLDOMNodePtr& stylesheet, std::ostream& output) const;

 protected:
  IXMLDOMNode() = default;
  ~IXMLDOMNode() override;

 private:
  _xmlNode* node_ = nullptr;
  IXMLDOMDocument2* doc_ = nullptr;  // holds a reference unless it is this object
  friend struct Internals;
};

class IXMLDOMElement : public IXMLDOMNode {
 public:
  std::string get_tagName() const;
  // The value as VT_BSTR, or VT_NULL when the element has no such
  // attribute. Names are qualified names ("xml:space", "xmlns:a").
  _variant_t getAttribute(const std::string& name) const;
  // The value is converted to text; "xmlns" and "xmlns:p" declare
  // namespaces. E_FAIL for a name that is not a valid XML name.
  void setAttribute(const std::string& name, const _variant_t& value);
  // Nothing happens when the attribute does not exist.
  void removeAttribute(const std::string& name);
  IXMLDOMAttributePtr getAttributeNode(const std::string& name) const;
  // Adds the attribute node (replacing one of the same name, which is
  // returned). E_FAIL when the node already belongs to another element.
  IXMLDOMAttributePtr setAttributeNode(const IXMLDOMAttributePtr& attribute);
  IXMLDOMAttributePtr removeAttributeNode(const IXMLDOMAttributePtr& attribute);
 protected:
  IXMLDOMElement() = default;
  friend struct Internals;
};

class IXMLDOMAttribute : public IXMLDOMNode {
 public:
  std::string get_name() const;
  _variant_t get_value() const;
  void put_value(const _variant_t& value);
 protected:
  IXMLDOMAttribute() = default;
  friend struct Internals;
};

class IXMLDOMCharacterData : public IXMLDOMNode {
 public:
  std::string get_data() const;
  void put_data(const std::string& data);
  // In characters (Unicode code points).
  long get_length() const;
  void appendData(const std::string& data);
 protected:
  IXMLDOMCharacterData() = default;
  friend struct Internals;
};

class IXMLDOMText : public IXMLDOMCharacterData {
 protected:
  IXMLDOMText() = default;
  friend struct Internals;
};
class IXMLDOMCDATASection : public IXMLDOMText {
 protected:
  IXMLDOMCDATASection() = default;
  friend struct Internals;
};
class IXMLDOMComment : public IXMLDOMCharacterData {
 protected:
  IXMLDOMComment() = default;
  friend struct Internals;
};

class IXMLDOMProcessingInstruction : public IXMLDOMNode {
 public:
  std::string get_target() const;
  std::string get_data() const;
  void put_data(const std::string& data);
 protected:
  IXMLDOMProcessingInstruction() = default;
  friend struct Internals;
};

// ------------------------------------------------------------------ collections
class IXMLDOMNodeList : public XmlObject {
 public:
  long get_length() const;
  // Null when the index is out of range.
  IXMLDOMNodePtr get_item(long index) const;
  // The node after the one last returned (the first after reset); null at
  // the end.
  IXMLDOMNodePtr nextNode();
  void reset();
 protected:
  IXMLDOMNodeList() = default;
  friend struct Internals;
};

class IXMLDOMNamedNodeMap : public XmlObject {
 public:
  long get_length() const;
  IXMLDOMNodePtr get_item(long index) const;
  IXMLDOMNodePtr getNamedItem(const std::string& name) const;
  // The attribute replaced, or null.
  IXMLDOMNodePtr setNamedItem(const IXMLDOMNodePtr& attribute);
  // The attribute removed, or null when there was none.
  IXMLDOMNodePtr removeNamedItem(const std::string& name);
  IXMLDOMNodePtr nextNode();
  void reset();
 protected:
  IXMLDOMNamedNodeMap() = default;
  friend struct Internals;
};

// What the last load or loadXML found wrong; errorCode 0 after a good load.
// A snapshot: a later load does not change an object already obtained.
class IXMLDOMParseError : public XmlObject {
 public:
  HRESULT errorCode = 0;
  std::string url;      // the path given to load; empty for loadXML
  std::string reason;   // one sentence ending in a full stop
  std::string srcText;  // the line of the input where the error lies
  long line = 0;        // from 1
  long linepos = 0;     // character in the line, from 1
  long filepos = 0;     // character offset in the input, from 0

  HRESULT get_errorCode() const { return errorCode; }
  std::string get_url() const { return url; }
  std::string get_reason() const { return reason; }
  std::string get_srcText() const { return srcText; }
  long get_line() const { return line; }
  long get_linepos() const { return linepos; }
  long get_filepos() const { return filepos; }
};

// ------------------------------------------------------------------ documents
class IXMLDOMDocument : public IXMLDOMNode {
 public:
  // The root element, or null.
  IXMLDOMElementPtr get_documentElement() const;
  // Replaces the root element (or makes the element the root).
  void put_documentElement(const IXMLDOMElementPtr& element);

  // Node factories: the new node belongs to this document and stands
  // nowhere until inserted. E_FAIL for a name that is not a valid XML name.
  IXMLDOMElementPtr createElement(const std::string& tagName);
  IXMLDOMAttributePtr createAttribute(const std::string& name);
  IXMLDOMTextPtr createTextNode(const std::string& data);
  IXMLDOMCDATASectionPtr createCDATASection(const std::string& data);
  IXMLDOMCommentPtr createComment(const std::string& data);
  // Target "xml" makes the XML declaration (insert it first).
  IXMLDOMProcessingInstructionPtr createProcessingInstruction(const std::string& target,
                                                              const std::string& data);
  // Element, attribute, text, CDATA, comment; an element or attribute in
  // the namespace given (none for an empty one). E_INVALIDARG otherwise.
  IXMLDOMNodePtr createNode(DOMNodeType type, const std::string& name,
                            const std::string& namespaceURI);

  // Replaces the whole content by the parsed text (UTF-8; an encoding
  // named in its declaration is ignored). VARIANT_FALSE leaves an empty
  // document and sets parseError.
  VARIANT_BOOL loadXML(const std::string& xml);
  // Loads a file: the path as text (VT_BSTR), a "file://" URL included;
  // other URLs are refused (XML_E_FILENOTFOUND), never fetched. The
  // encoding is taken from the byte-order mark or declaration.
  // E_INVALIDARG when the source is not text.
  VARIANT_BOOL load(const _variant_t& source);
  // Writes the document to a path (VT_BSTR) or "file://" URL, each
  // top-level node followed by a line break, in the encoding of its XML
  // declaration (UTF-8 without one; characters the encoding lacks become
  // character references). The file is written beside the target and renamed
  // over it, so a failed save leaves the old file whole. E_INVALIDARG for
  // another destination; E_ACCESSDENIED, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)
  // or E_FAIL when writing fails.
  void save(const _variant_t& destination) const;
  IXMLDOMParseErrorPtr get_parseError() const;

  // Accepted for the callers' sake: loads are synchronous either way.
  VARIANT_BOOL get_async() const;
  void put_async(VARIANT_BOOL async);
  // Accepted; no DTD is read, so there is nothing to validate or resolve.
  VARIANT_BOOL get_validateOnParse() const;
  void put_validateOnParse(VARIANT_BOOL validate);
  VARIANT_BOOL get_resolveExternals() const;
  void put_resolveExternals(VARIANT_BOOL resolve);
  // Default VARIANT_FALSE; applies to the next load.
  VARIANT_BOOL get_preserveWhiteSpace() const;
  void put_preserveWhiteSpace(VARIANT_BOOL preserve);
  // 4 (completed) always.
  long get_readyState() const;

 protected:
  IXMLDOMDocument() = default;
  friend struct Internals;
};

class IXMLDOMDocument2 : public IXMLDOMDocument {
 public:
  // "SelectionLanguage": "XPath" (E_FAIL for anything else);
  // "SelectionNamespaces": declarations "xmlns:p='uri' xmlns:q=\"uri\"",
  //   separated by whitespace; E_FAIL when malformed.
  // "SyncOnSave": false leaves save's flush to disk to the caller. Others: E_INVALIDARG.
  void setProperty(const std::string& name, const _variant_t& value);
  _variant_t getProperty(const std::string& name) const;
  VARIANT_BOOL isFreeThreaded() const;

 protected:
  IXMLDOMDocument2() = default;
  ~IXMLDOMDocument2() override;
  friend struct Internals;
};

// A new, empty DOMDocument40 (freeThreaded false) or
// FreeThreadedDOMDocument40 (true). Both may be used from several threads
// here; the flag is kept for getProperty-style queries only.
IXMLDOMDocument2Ptr createDOMDocument(bool freeThreaded = true);

// While one lives, selections on its thread stop after `operations` steps
// of evaluation with _com_error(E_FAIL): a server that evaluates its
// callers' expressions keeps one expression from holding it for minutes.
class SelectionLimit {
 public:
  explicit SelectionLimit(unsigned long operations);
  ~SelectionLimit();
  SelectionLimit(const SelectionLimit&) = delete;
  SelectionLimit& operator=(const SelectionLimit&) = delete;

 private:
  unsigned long previous_;
};

// Throws _com_error(E_INVALIDARG) when a file holding `node` could not be
// loaded again (kMaxMarkupBytes, kMaxNameLength): for an attribute, the
// start tag of its element; for an element, its start tag and its subtree;
// for any other node, its text. save refuses such a document whole; a
// writer that checks the node it changed can take the change back.
void checkLoadable(const IXMLDOMNodePtr& node);

// ------------------------------------------------------------------ XSLT
// Extension functions, in place of the script blocks of stylesheets.
// A stylesheet calls prefix:name(...) with the prefix bound to the
// namespace URI. msxsl:node-set (urn:schemas-microsoft-com:xslt) and the
// EXSLT functions are always available.
struct XsltArgument {
  enum Kind { NodeSet, String, Number, Boolean };
  Kind kind = String;
  // The XPath string() of the argument: for a node-set, the string value
  // of its first node in document order (empty for an empty set).
  std::string string;
  double number = 0;       // XPath number()
  bool boolean = false;    // XPath boolean()
  std::vector<std::string> nodes;  // node-set: every node's string value
};
// The result is a VT_BSTR (string), VT_BOOL (boolean), any numeric type
// (number) or VT_EMPTY (the empty string). A _com_error or std::exception
// thrown by the function fails the transform with its message.
using XsltExtensionFunction = std::function<_variant_t(const std::vector<XsltArgument>&)>;
// Registers (or replaces) a function for every later transform, process-wide.
// Functions run inside the transform, while the input document is locked,
// possibly on a helper thread (deep inputs get a thread with a large stack):
// they must not use the transform's own documents.
void registerXsltExtensionFunction(const std::string& namespaceURI, const std::string& name,
                                   XsltExtensionFunction function);

// ------------------------------------------------------------------ XMLHTTP
// The XMLHTTP request object (IXMLHTTPRequest), on libcurl. Only http and
// https are fetched, redirects followed (at most 10). readyState goes
// 0 (new or aborted) → 1 (open) → 2 (headers) → 3 (body) → 4 (done).
// A transfer that fails without an HTTP answer ends in readyState 4 with a
// WinINet-style status (12007 name not resolved, 12029 cannot connect,
// 12002 timed out, 12030 connection aborted, 12152 bad answer or one over
// the size limit, 5 a loopback server of another user) and a matching
// statusText; a synchronous send then also throws _com_error with
// HRESULT_FROM_WIN32 of that status.
// Whatever part of an answer arrived before such a failure stays readable
// (a body cut off or timed out), so callers test the status first
// (`isTransportFailure`).
// A server on a loopback address is spoken to only when its listening
// socket belongs to this process's user: any local user can take a free
// port first. The check runs on every connection before the request (and
// its credentials) is sent.
class IXMLHTTPRequest : public XmlObject {
 public:
  // Missing async means true, as for the Windows object. Resets any earlier
  // request of this object. E_INVALIDARG for a URL that is not http(s).
  void open(const std::string& method, const std::string& url,
            const _variant_t& async = vtMissing, const _variant_t& user = vtMissing,
            const _variant_t& password = vtMissing);
  // E_FAIL unless the object is open and not yet sent.
  void setRequestHeader(const std::string& header, const std::string& value);
  // No body / a text body (sent as UTF-8, "text/plain; charset=UTF-8"
  // unless a Content-Type was set) / a document (its XML, "text/xml;
  // charset=UTF-8" unless set). Synchronous sends return when the answer is
  // complete; asynchronous ones at once, the exchange running on a thread
  // of its own, which also calls the ready-state handler.
  void send();
  void send(const std::string& body);
  void send(const IXMLDOMNodePtr& body);
  // Stops the exchange; readyState becomes 0 and the handler is not called
  // again. Waits for the exchange's thread unless called on it.
  void abort();
  // The handler is called on every readyState change (synchronous sends
  // included), without locks held, on the thread that made the change.
  void put_onreadystatechange(std::function<void()> handler);
  // Milliseconds; 0 or less means no limit. Defaults: none, 60000,
  // 30000, 30000, as for the server-side Windows object.
  void setTimeouts(long resolveTimeout, long connectTimeout, long sendTimeout,
                   long receiveTimeout);
  // Bounds of a whole exchange, redirects included: its time in
  // milliseconds (0 or less: none; past it the exchange ends with 12002)
  // and the bytes of the answer, headers and decoded body together (past
  // it, 12152). Defaults fit a SOAP answer or a feed.
  static constexpr long kDefaultTotalTimeout = 60000;
  static constexpr uint64_t kDefaultMaxResponseBytes = uint64_t(32) << 20;
  void setResponseLimits(long totalTimeout, uint64_t maxBytes);
  // A bound on the answers every exchange of this process is receiving at
  // once (headers and decoded bodies together), so that many servers that
  // flood together cannot take more than it: an exchange whose next bytes
  // would pass it ends as one over its size limit (12152, the status text
  // naming the process's limit), and nothing of its answer is kept. An
  // exchange's bytes count from their arrival until it ends (they are given
  // back before readyState 4) or is aborted. 0, the default, means none;
  // setting it starts a new peak.
  static void setProcessResponseBudget(uint64_t bytes);
  // The bytes counted now, and the most counted at once.
  static uint64_t processResponseBytes();
  static uint64_t processResponsePeak();

  long get_readyState() const;
  // Before readyState 4: _com_error(E_PENDING, 0x8000000A).
  long get_status() const;
  std::string get_statusText() const;
  // The body decoded to UTF-8 by the charset of Content-Type, else a
  // byte-order mark, else taken as UTF-8.
  std::string get_responseText() const;
  // The body parsed as XML (as load parses a file); an empty document with
  // its parseError set when it does not parse.
  IXMLDOMDocumentPtr get_responseXML() const;
  std::vector<uint8_t> get_responseBody() const;
  // Header names without regard to case; several values joined by ", ".
  // Empty when absent.
  std::string getResponseHeader(const std::string& header) const;
  // "Name: value\r\n" per header of the final answer.
  std::string getAllResponseHeaders() const;

 protected:
  IXMLHTTPRequest() = default;
  ~IXMLHTTPRequest() override;
  friend struct Internals;
};

IXMLHTTPRequestPtr createXMLHTTPRequest();

// Whether `status` is one of the WinINet-style codes of an exchange that
// broke off on its way (12000-12999) rather than an HTTP status.
inline bool isTransportFailure(long status) { return status >= 12000 && status <= 12999; }

}  // namespace MSXML2
