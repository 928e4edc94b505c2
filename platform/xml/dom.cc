// The DOM: node proxies over libxml2 trees, collections, documents.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/uri.h>
#include <libxml/xmlsave.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "platform/win/folders.h"
#include "platform/xml/internals.h"
#include "platform/xml/markup.h"

namespace MSXML2 {

void throwError(HRESULT hr, const std::string& description) { throw _com_error(hr, description); }

namespace {

// ------------------------------------------------------------------ proxies
class ElementProxy final : public IXMLDOMElement {};
class AttributeProxy final : public IXMLDOMAttribute {};
class TextProxy final : public IXMLDOMText {};
class CDataProxy final : public IXMLDOMCDATASection {};
class CommentProxy final : public IXMLDOMComment {};
class PIProxy final : public IXMLDOMProcessingInstruction {};
class OtherProxy final : public IXMLDOMNode {};

inline xmlNodePtr asNode(xmlDocPtr d) { return reinterpret_cast<xmlNodePtr>(d); }
inline xmlNodePtr asNode(xmlAttrPtr a) { return reinterpret_cast<xmlNodePtr>(a); }
inline xmlAttrPtr asAttr(xmlNodePtr n) { return reinterpret_cast<xmlAttrPtr>(n); }
inline const char* cstr(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }
inline const xmlChar* xstr(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

std::string takeString(xmlChar* s) {
  std::string r = cstr(s);
  if (s) xmlFree(s);
  return r;
}

// Qualified name of an element or attribute.
std::string qname(xmlNodePtr n) {
  std::string name = cstr(n->name);
  if (n->ns && n->ns->prefix) return std::string(cstr(n->ns->prefix)) + ":" + name;
  return name;
}

bool isXmlDeclaration(xmlNodePtr n) {
  return n && n->type == XML_PI_NODE && xmlStrEqual(n->name, BAD_CAST "xml");
}

// Whether a proxy points anywhere into the subtree (attributes included).
bool subtreeReferenced(xmlNodePtr top) {
  if (top->_private) return true;
  if (top->type == XML_ATTRIBUTE_NODE) return false;  // its text children are never proxied
  xmlNodePtr n = top->type == XML_ELEMENT_NODE || top->type == XML_DOCUMENT_FRAG_NODE ? top->children : nullptr;
  if (top->type == XML_ELEMENT_NODE)
    for (xmlAttrPtr a = top->properties; a; a = a->next)
      if (a->_private) return true;
  while (n) {
    if (n->_private) return true;
    if (n->type == XML_ELEMENT_NODE) {
      for (xmlAttrPtr a = n->properties; a; a = a->next)
        if (a->_private) return true;
      if (n->children) { n = n->children; continue; }
    }
    while (n && !n->next) {
      n = n->parent;
      if (n == top) n = nullptr;
    }
    if (n) n = n->next;
  }
  return false;
}

void freeDetached(xmlNodePtr n) {
  if (n->type == XML_ATTRIBUTE_NODE) xmlFreeProp(asAttr(n));
  else xmlFreeNode(n);  // DTD nodes included
}

// Frees the detached subtree that holds n when no proxy points into it.
void releaseIfUnreferenced(xmlNodePtr n) {
  xmlNodePtr top = n;
  while (top->parent) top = top->parent;
  if (top->type == XML_DOCUMENT_NODE || top->type == XML_HTML_DOCUMENT_NODE) return;
  if (subtreeReferenced(top)) return;
  ownerOf(top)->detached.erase(top);
  freeDetached(top);
}

// Takes a node out of its place: freed at once unless a proxy points into
// it, otherwise kept as a detached subtree.
void detach(xmlNodePtr n) {
  xmlUnlinkNode(n);
  if (n->type == XML_ELEMENT_NODE) xmlDOMWrapReconcileNamespaces(nullptr, n, 0);
  if (subtreeReferenced(n)) ownerOf(n)->detached.insert(n);
  else freeDetached(n);
}

// A node made by a factory or a copy: detached until inserted.
void recordDetached(xmlNodePtr n) { ownerOf(n)->detached.insert(n); }

// Gives a detached element the namespace declarations it uses from its
// former ancestors, so that freeing them later leaves nothing dangling.
void reconcile(xmlNodePtr n) {
  if (n->type == XML_ELEMENT_NODE) xmlDOMWrapReconcileNamespaces(nullptr, n, 0);
}

// Links a detached node before ref (or last under parent when ref is null)
// without the text merging of xmlAddChild.
void linkBefore(xmlNodePtr parent, xmlNodePtr ref, xmlNodePtr node) {
  node->parent = parent;
  if (ref) {
    node->next = ref;
    node->prev = ref->prev;
    if (ref->prev) ref->prev->next = node;
    else parent->children = node;
    ref->prev = node;
  } else {
    node->next = nullptr;
    node->prev = parent->last;
    if (parent->last) parent->last->next = node;
    else parent->children = node;
    parent->last = node;
  }
}

// Moves a detached node of another document into `to`'s tree; its proxies
// now reference `to`. Both documents are locked by the caller, who also
// holds a reference to `from`.
void adopt(xmlNodePtr node, DocumentImpl* from, DocumentImpl* to, xmlNodePtr newParent) {
  if (xmlDOMWrapAdoptNode(nullptr, from->xdoc, node, to->xdoc, newParent, 0) != 0)
    throwError(E_FAIL, "The node cannot be moved to the other document.");
  long moved = 0;
  auto fix = [&](xmlNodePtr n) {
    if (!n->_private) return;
    auto* p = static_cast<IXMLDOMNode*>(n->_private);
    if (Internals::doc(p) != from) return;
    to->AddRef();
    Internals::setDoc(p, to);
    ++moved;
  };
  xmlNodePtr n = node;
  while (n) {
    fix(n);
    if (n->type == XML_ELEMENT_NODE) {
      for (xmlAttrPtr a = n->properties; a; a = a->next) fix(asNode(a));
      if (n->children) { n = n->children; continue; }
    }
    if (n == node) break;
    while (n != node && !n->next) n = n->parent;
    if (n == node) break;
    n = n->next;
  }
  from->proxies -= moved;
  to->proxies += moved;
  from->touch();
  to->touch();
  // The references move after the locks are gone (our caller holds one).
  for (long i = 0; i < moved; ++i) from->Release();
}

// Locks two documents (once when they are the same).
class PairLock {
 public:
  PairLock(DocumentImpl* a, DocumentImpl* b) {
    if (a == b) single_ = std::unique_lock(a->mu);
    else pair_.emplace(a->mu, b->mu);
  }
 private:
  std::unique_lock<std::recursive_mutex> single_;
  std::optional<std::scoped_lock<std::recursive_mutex, std::recursive_mutex>> pair_;
};

std::string variantText(const _variant_t& v) {
  if (v.vt == VT_BSTR) return v.bstrVal;
  return _bstr_t(static_cast<const VARIANT&>(v)).str();
}

bool validName(const std::string& name) {
  return !name.empty() && xmlValidateName(xstr(name), 0) == 0;
}

// Text value of any node.
std::string textOf(xmlNodePtr n) {
  switch (n->type) {
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE: {
      xmlNodePtr root = xmlDocGetRootElement(reinterpret_cast<xmlDocPtr>(n));
      return root ? takeString(xmlNodeGetContent(root)) : std::string();
    }
    case XML_DTD_NODE:
      return {};
    default:
      return takeString(xmlNodeGetContent(n));
  }
}

void setAttrValue(xmlAttrPtr a, const std::string& value) {
  if (a->children) xmlFreeNodeList(a->children);
  a->children = a->last = nullptr;
  xmlNodePtr t = xmlNewDocText(a->doc, xstr(value));
  if (!t) throw _com_error(E_OUTOFMEMORY);
  t->parent = asNode(a);
  a->children = a->last = t;
}

void removeChildrenOf(xmlNodePtr n) {
  xmlNodePtr c = n->children;
  while (c) {
    xmlNodePtr next = c->next;
    detach(c);
    c = next;
  }
}

void setText(xmlNodePtr n, const std::string& text) {
  switch (n->type) {
    case XML_ELEMENT_NODE: {
      removeChildrenOf(n);
      if (!text.empty()) {
        xmlNodePtr t = xmlNewDocText(n->doc, xstr(text));
        if (!t) throw _com_error(E_OUTOFMEMORY);
        linkBefore(n, nullptr, t);
      }
      break;
    }
    case XML_ATTRIBUTE_NODE:
      setAttrValue(asAttr(n), text);
      break;
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
      xmlNodeSetContent(n, xstr(text));
      break;
    default:
      throwError(E_FAIL, "This operation cannot be performed on a node of this type.");
  }
}

xmlAttrPtr findAttr(xmlNodePtr el, const std::string& name) {
  size_t colon = name.find(':');
  for (xmlAttrPtr a = el->properties; a; a = a->next) {
    if (colon == std::string::npos) {
      if (!a->ns && name == cstr(a->name)) return a;
      if (a->ns && !a->ns->prefix && name == cstr(a->name)) return a;
    } else if (a->ns && a->ns->prefix) {
      if (name.compare(0, colon, cstr(a->ns->prefix)) == 0 &&
          xmlStrlen(a->ns->prefix) == int(colon) && name.compare(colon + 1, std::string::npos, cstr(a->name)) == 0)
        return a;
    } else if (name == cstr(a->name)) {
      return a;  // made as "p:x" without a namespace
    }
  }
  return nullptr;
}

// Namespace declaration attributes: "xmlns" and "xmlns:p".
bool isNsDeclName(const std::string& name, std::string& prefix) {
  if (name == "xmlns") { prefix.clear(); return true; }
  if (name.rfind("xmlns:", 0) == 0 && name.size() > 6) { prefix = name.substr(6); return true; }
  return false;
}

xmlNsPtr findNsDef(xmlNodePtr el, const std::string& prefix) {
  for (xmlNsPtr ns = el->nsDef; ns; ns = ns->next)
    if (prefix.empty() ? ns->prefix == nullptr : (ns->prefix && prefix == cstr(ns->prefix))) return ns;
  return nullptr;
}

// Appends a detached attribute node to an element.
void linkAttr(xmlNodePtr el, xmlAttrPtr a) {
  a->parent = el;
  a->next = nullptr;
  a->prev = nullptr;
  if (!el->properties) {
    el->properties = a;
  } else {
    xmlAttrPtr last = el->properties;
    while (last->next) last = last->next;
    last->next = a;
    a->prev = last;
  }
}

// A name "p:x" made without a namespace takes the namespace that "p" has
// where the node now stands.
void bindPrefix(xmlNodePtr n, xmlNodePtr scope) {
  if (n->ns) return;
  const char* name = cstr(n->name);
  const char* colon = std::strchr(name, ':');
  if (!colon || colon == name) return;
  std::string prefix(name, colon);
  xmlNsPtr ns = xmlSearchNs(scope->doc, scope, xstr(prefix));
  if (!ns) return;
  std::string local(colon + 1);
  xmlNodeSetName(n, xstr(local));
  n->ns = ns;
}

// ------------------------------------------------------------------ serialising
std::string saveNode(xmlNodePtr n) {
  xmlBufferPtr buf = xmlBufferCreate();
  if (!buf) throw _com_error(E_OUTOFMEMORY);
  xmlSaveCtxtPtr ctx = xmlSaveToBuffer(buf, "UTF-8", XML_SAVE_NO_DECL | XML_SAVE_AS_XML);
  if (!ctx) {
    xmlBufferFree(buf);
    throw _com_error(E_OUTOFMEMORY);
  }
  xmlSaveTree(ctx, n);
  xmlSaveClose(ctx);
  std::string s(reinterpret_cast<const char*>(xmlBufferContent(buf)), size_t(xmlBufferLength(buf)));
  xmlBufferFree(buf);
  return s;
}


// "version='1.0' encoding='x' standalone='y'" without the encoding part.
std::string withoutEncoding(const std::string& decl) {
  size_t at = decl.find("encoding");
  if (at == std::string::npos) return decl;
  size_t eq = decl.find('=', at);
  if (eq == std::string::npos) return decl;
  size_t q = decl.find_first_of("\"'", eq);
  if (q == std::string::npos) return decl;
  size_t close = decl.find(decl[q], q + 1);
  if (close == std::string::npos) return decl;
  size_t from = at;
  while (from > 0 && (decl[from - 1] == ' ' || decl[from - 1] == '\t')) --from;
  return decl.substr(0, from) + decl.substr(close + 1);
}

// An element's markup with the declarations of the namespaces it uses from
// its ancestors, as it would read on its own.
std::string elementXml(xmlNodePtr el) {
  std::unordered_set<xmlNsPtr> declared;
  std::vector<xmlNsPtr> needed;
  auto use = [&](xmlNsPtr ns) {
    if (!ns || declared.count(ns)) return;
    if (ns->prefix && xmlStrEqual(ns->prefix, BAD_CAST "xml")) return;
    for (xmlNsPtr x : needed)
      if (x == ns) return;
    needed.push_back(ns);
  };
  xmlNodePtr n = el;
  while (n) {
    if (n->type == XML_ELEMENT_NODE) {
      for (xmlNsPtr d = n->nsDef; d; d = d->next) declared.insert(d);
      use(n->ns);
      for (xmlAttrPtr a = n->properties; a; a = a->next) use(a->ns);
      if (n->children) { n = n->children; continue; }
    }
    if (n == el) break;
    while (n != el && !n->next) n = n->parent;
    if (n == el) break;
    n = n->next;
  }
  // Uses recorded before the element that declares them was reached.
  std::vector<xmlNsPtr> missing;
  for (xmlNsPtr ns : needed) {
    if (declared.count(ns)) continue;
    bool dup = false;
    for (xmlNsPtr m : missing)
      if (xmlStrEqual(m->prefix, ns->prefix)) dup = true;
    if (!dup) missing.push_back(ns);
  }
  if (missing.empty()) return saveNode(el);
  xmlNsPtr head = nullptr, tail = nullptr;
  for (xmlNsPtr ns : missing) {
    xmlNsPtr copy = xmlNewNs(nullptr, ns->href, ns->prefix);
    if (!copy) continue;
    if (!head) head = copy;
    else tail->next = copy;
    tail = copy;
  }
  if (!head) return saveNode(el);
  xmlNsPtr original = el->nsDef;
  tail->next = original;
  el->nsDef = head;
  std::string s;
  try {
    s = saveNode(el);
  } catch (...) {
    el->nsDef = original;
    tail->next = nullptr;
    xmlFreeNsList(head);
    throw;
  }
  el->nsDef = original;
  tail->next = nullptr;
  xmlFreeNsList(head);
  return s;
}

}  // namespace

std::string nodeXml(xmlNodePtr n) {
  switch (n->type) {
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE: {
      std::string out;
      for (xmlNodePtr c = n->children; c; c = c->next) {
        if (!out.empty()) out += '\n';
        if (isXmlDeclaration(c)) out += "<?xml " + withoutEncoding(cstr(c->content)) + "?>";
        else out += nodeXml(c);
      }
      return out;
    }
    case XML_ATTRIBUTE_NODE: {
      std::string out = qname(n) + "=\"";
      appendXmlAttribute(out, textOf(n));
      return out + "\"";
    }
    case XML_ELEMENT_NODE:
      if (n->parent && n->parent->type != XML_DOCUMENT_NODE) return elementXml(n);
      return saveNode(n);
    default:
      return saveNode(n);
  }
}

// ------------------------------------------------------------------ wrapping
IXMLDOMNodePtr Internals::wrap(xmlNodePtr n) {
  if (!n) return nullptr;
  switch (n->type) {
    case XML_NAMESPACE_DECL:
    case XML_DTD_NODE:
    case XML_ELEMENT_DECL:
    case XML_ATTRIBUTE_DECL:
    case XML_ENTITY_DECL:
      return nullptr;  // not offered as DOM nodes
    default:
      break;
  }
  if (auto* p = static_cast<IXMLDOMNode*>(n->_private); p && tryAddRef(p)) {
    IXMLDOMNodePtr r(p);
    p->Release();
    return r;
  }
  DocumentImpl* owner = ownerOf(n);
  IXMLDOMNode* p;
  switch (n->type) {
    case XML_ELEMENT_NODE: p = new ElementProxy; break;
    case XML_ATTRIBUTE_NODE: p = new AttributeProxy; break;
    case XML_TEXT_NODE: p = new TextProxy; break;
    case XML_CDATA_SECTION_NODE: p = new CDataProxy; break;
    case XML_COMMENT_NODE: p = new CommentProxy; break;
    case XML_PI_NODE: p = new PIProxy; break;
    default: p = new OtherProxy; break;
  }
  p->node_ = n;
  p->doc_ = owner;
  owner->AddRef();
  ++owner->proxies;
  n->_private = p;  // a dying proxy of this node no longer owns the slot
  return IXMLDOMNodePtr(p);
}

IXMLDOMNode::~IXMLDOMNode() {
  if (!node_) return;  // the document object, torn down by its own destructor
  auto* owner = static_cast<DocumentImpl*>(doc_);
  {
    std::lock_guard lock(owner->mu);
    if (node_->_private == this) node_->_private = nullptr;
    --owner->proxies;
    releaseIfUnreferenced(node_);
  }
  owner->Release();
}

// ------------------------------------------------------------------ IXMLDOMNode
namespace {
using I = Internals;

DOMNodeType typeOf(xmlNodePtr n) {
  switch (n->type) {
    case XML_ELEMENT_NODE: return NODE_ELEMENT;
    case XML_ATTRIBUTE_NODE: return NODE_ATTRIBUTE;
    case XML_TEXT_NODE: return NODE_TEXT;
    case XML_CDATA_SECTION_NODE: return NODE_CDATA_SECTION;
    case XML_ENTITY_REF_NODE: return NODE_ENTITY_REFERENCE;
    case XML_ENTITY_NODE:
    case XML_ENTITY_DECL: return NODE_ENTITY;
    case XML_PI_NODE: return NODE_PROCESSING_INSTRUCTION;
    case XML_COMMENT_NODE: return NODE_COMMENT;
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE: return NODE_DOCUMENT;
    case XML_DOCUMENT_TYPE_NODE:
    case XML_DTD_NODE: return NODE_DOCUMENT_TYPE;
    case XML_DOCUMENT_FRAG_NODE: return NODE_DOCUMENT_FRAGMENT;
    case XML_NOTATION_NODE: return NODE_NOTATION;
    default: return NODE_INVALID;
  }
}

bool hasValue(xmlNodePtr n) {
  switch (n->type) {
    case XML_ATTRIBUTE_NODE:
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
      return true;
    default:
      return false;
  }
}

xmlNodePtr nodeOf(const IXMLDOMNodePtr& p) {
  if (!p) throwError(E_INVALIDARG, "A node argument is missing.");
  return I::node(p.GetInterfacePtr());
}

bool canHoldChildren(xmlNodePtr n) {
  return n->type == XML_ELEMENT_NODE || n->type == XML_DOCUMENT_NODE ||
         n->type == XML_DOCUMENT_FRAG_NODE;
}

// Checks a new child for a place under parent; `replacing` is the child it
// replaces, if any.
void checkInsert(xmlNodePtr parent, xmlNodePtr child, xmlNodePtr replacing) {
  if (!canHoldChildren(parent))
    throwError(E_FAIL, "This operation cannot be performed on a node of this type.");
  switch (child->type) {
    case XML_ATTRIBUTE_NODE:
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE:
    case XML_DOCUMENT_FRAG_NODE:
      throwError(E_FAIL, "This node type cannot be inserted here.");
    default:
      break;
  }
  for (xmlNodePtr a = parent; a; a = a->parent)
    if (a == child) throwError(E_INVALIDARG, "A node cannot be inserted under itself or its descendant.");
  if (parent->type == XML_DOCUMENT_NODE) {
    if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE)
      throwError(E_FAIL, "Text cannot stand at the top level of a document.");
    if (child->type == XML_ELEMENT_NODE) {
      for (xmlNodePtr c = parent->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && c != child && c != replacing)
          throwError(E_FAIL, "Only one top level element is allowed in an XML document.");
    }
  } else if (child->type == XML_DTD_NODE) {
    throwError(E_FAIL, "This node type cannot be inserted here.");
  }
}

// Inserts child before ref under parent; the caller holds the locks of
// both documents (a TreeChange).
void insertNode(IXMLDOMNode* parentProxy, const IXMLDOMNodePtr& childPtr, xmlNodePtr ref,
                xmlNodePtr replacing) {
  xmlNodePtr parent = I::node(parentProxy);
  xmlNodePtr child = nodeOf(childPtr);
  DocumentImpl* to = I::doc(parentProxy);
  DocumentImpl* from = I::doc(childPtr.GetInterfacePtr());
  if (ref && ref->parent != parent) throwError(E_INVALIDARG, "The reference node is not a child of this node.");
  checkInsert(parent, child, replacing);
  if (child == ref) return;
  xmlNodePtr oldParent = child->parent;
  if (oldParent) xmlUnlinkNode(child);
  else from->detached.erase(child);
  if (child->doc != parent->doc) adopt(child, from, to, parent);
  linkBefore(parent, ref, child);
  bindPrefix(child, parent);
  reconcile(child);
  to->touch();
  // A detached subtree that the child came from may now hold no proxy.
  if (oldParent) releaseIfUnreferenced(oldParent);
}
// The locks of a tree change between a node and a (possibly foreign) new
// child, taken together so that two threads moving nodes in opposite
// directions cannot deadlock.
class TreeChange {
 public:
  TreeChange(const IXMLDOMNode* parent, const IXMLDOMNodePtr& child)
      : from_(I::doc(child.GetInterfacePtr())), lock_(I::doc(parent), I::doc(child.GetInterfacePtr())) {}

 private:
  XmlPtr<IXMLDOMDocument2> from_;  // a move may drop the source's last reference
  PairLock lock_;
};
}  // namespace

DOMNodeType IXMLDOMNode::get_nodeType() const {
  DocLock l(this);
  return typeOf(node_);
}

std::string IXMLDOMNode::get_nodeName() const {
  DocLock l(this);
  switch (node_->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE: return qname(node_);
    case XML_TEXT_NODE: return "#text";
    case XML_CDATA_SECTION_NODE: return "#cdata-section";
    case XML_COMMENT_NODE: return "#comment";
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE: return "#document";
    case XML_DOCUMENT_FRAG_NODE: return "#document-fragment";
    default: return cstr(node_->name);
  }
}

_variant_t IXMLDOMNode::get_nodeValue() const {
  DocLock l(this);
  if (!hasValue(node_)) {
    _variant_t v;
    v.vt = VT_NULL;
    return v;
  }
  return _variant_t(textOf(node_));
}

void IXMLDOMNode::put_nodeValue(const _variant_t& value) {
  std::string text = variantText(value);
  DocLock l(this);
  if (!hasValue(node_)) throwError(E_FAIL, "This node type has no value.");
  setText(node_, text);
  I::doc(this)->touch();
}

std::string IXMLDOMNode::get_text() const {
  DocLock l(this);
  return textOf(node_);
}

void IXMLDOMNode::put_text(const std::string& text) {
  DocLock l(this);
  setText(node_, text);
  I::doc(this)->touch();
}

std::string IXMLDOMNode::get_xml() const {
  DocLock l(this);
  return nodeXml(node_);
}

std::string IXMLDOMNode::get_baseName() const {
  DocLock l(this);
  switch (node_->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE: {
      std::string name = cstr(node_->name);
      size_t colon = name.find(':');
      return node_->ns || colon == std::string::npos ? name : name.substr(colon + 1);
    }
    case XML_PI_NODE:
    case XML_DTD_NODE:
    case XML_ENTITY_REF_NODE:
      return cstr(node_->name);
    default:
      return {};
  }
}

std::string IXMLDOMNode::get_prefix() const {
  DocLock l(this);
  if (node_->type != XML_ELEMENT_NODE && node_->type != XML_ATTRIBUTE_NODE) return {};
  if (node_->ns) return cstr(node_->ns->prefix);
  std::string name = cstr(node_->name);
  size_t colon = name.find(':');
  return colon == std::string::npos ? std::string() : name.substr(0, colon);
}

std::string IXMLDOMNode::get_namespaceURI() const {
  DocLock l(this);
  if ((node_->type == XML_ELEMENT_NODE || node_->type == XML_ATTRIBUTE_NODE) && node_->ns)
    return cstr(node_->ns->href);
  return {};
}

IXMLDOMNodePtr IXMLDOMNode::get_parentNode() const {
  DocLock l(this);
  if (node_->type == XML_ATTRIBUTE_NODE) return nullptr;
  return I::wrap(node_->parent);
}

IXMLDOMNodePtr IXMLDOMNode::get_firstChild() const {
  DocLock l(this);
  return node_->type == XML_ATTRIBUTE_NODE ? nullptr : I::wrap(node_->children);
}

IXMLDOMNodePtr IXMLDOMNode::get_lastChild() const {
  DocLock l(this);
  return node_->type == XML_ATTRIBUTE_NODE ? nullptr : I::wrap(node_->last);
}

IXMLDOMNodePtr IXMLDOMNode::get_previousSibling() const {
  DocLock l(this);
  return node_->type == XML_ATTRIBUTE_NODE ? nullptr : I::wrap(node_->prev);
}

IXMLDOMNodePtr IXMLDOMNode::get_nextSibling() const {
  DocLock l(this);
  return node_->type == XML_ATTRIBUTE_NODE ? nullptr : I::wrap(node_->next);
}

VARIANT_BOOL IXMLDOMNode::hasChildNodes() const {
  DocLock l(this);
  return node_->type != XML_ATTRIBUTE_NODE && node_->children ? VARIANT_TRUE : VARIANT_FALSE;
}

IXMLDOMDocumentPtr IXMLDOMNode::get_ownerDocument() const {
  DocLock l(this);
  if (node_->type == XML_DOCUMENT_NODE) return nullptr;
  return IXMLDOMDocumentPtr(static_cast<IXMLDOMDocument*>(ownerOf(node_)));
}

IXMLDOMNodePtr IXMLDOMNode::appendChild(const IXMLDOMNodePtr& newChild) {
  nodeOf(newChild);
  TreeChange l(this, newChild);
  insertNode(this, newChild, nullptr, nullptr);
  return newChild;
}

IXMLDOMNodePtr IXMLDOMNode::insertBefore(const IXMLDOMNodePtr& newChild, const IXMLDOMNodePtr& refChild) {
  nodeOf(newChild);
  TreeChange l(this, newChild);
  insertNode(this, newChild, refChild ? I::node(refChild.GetInterfacePtr()) : nullptr, nullptr);
  return newChild;
}

IXMLDOMNodePtr IXMLDOMNode::removeChild(const IXMLDOMNodePtr& oldChild) {
  xmlNodePtr old = nodeOf(oldChild);
  DocLock l(this);
  if (old->parent != node_ || old->type == XML_ATTRIBUTE_NODE)
    throwError(E_INVALIDARG, "The node is not a child of this node.");
  detach(old);
  I::doc(this)->touch();
  return oldChild;
}

IXMLDOMNodePtr IXMLDOMNode::replaceChild(const IXMLDOMNodePtr& newChild, const IXMLDOMNodePtr& oldChild) {
  xmlNodePtr old = nodeOf(oldChild);
  nodeOf(newChild);
  TreeChange l(this, newChild);
  if (old->parent != node_ || old->type == XML_ATTRIBUTE_NODE)
    throwError(E_INVALIDARG, "The node to replace is not a child of this node.");
  if (newChild == oldChild) return oldChild;
  insertNode(this, newChild, old, old);
  detach(old);
  I::doc(this)->touch();
  return oldChild;
}

IXMLDOMNodePtr IXMLDOMNode::cloneNode(VARIANT_BOOL deep) const {
  DocLock l(this);
  xmlNodePtr copy;
  if (node_->type == XML_DOCUMENT_NODE) {
    auto* d = new DocumentImpl(static_cast<const DocumentImpl*>(this)->freeThreaded);
    IXMLDOMNodePtr result(static_cast<IXMLDOMNode*>(d));
    if (deep) {
      xmlDocPtr c = xmlCopyDoc(node_->doc, 1);
      if (!c) throw _com_error(E_OUTOFMEMORY);
      d->replaceTree(c);
    }
    return result;
  }
  if (node_->type == XML_ATTRIBUTE_NODE) copy = asNode(xmlCopyProp(nullptr, asAttr(node_)));
  else copy = xmlDocCopyNode(node_, node_->doc, deep ? 1 : 2);
  if (!copy) throw _com_error(E_OUTOFMEMORY);
  recordDetached(copy);
  return I::wrap(copy);
}

// ------------------------------------------------------------------ element
std::string IXMLDOMElement::get_tagName() const { return get_nodeName(); }

_variant_t IXMLDOMElement::getAttribute(const std::string& name) const {
  DocLock l(this);
  xmlNodePtr el = I::node(this);
  std::string prefix;
  if (isNsDeclName(name, prefix)) {
    if (xmlNsPtr ns = findNsDef(el, prefix)) return _variant_t(std::string(cstr(ns->href)));
  } else if (xmlAttrPtr a = findAttr(el, name)) {
    return _variant_t(textOf(asNode(a)));
  }
  _variant_t v;
  v.vt = VT_NULL;
  return v;
}

void IXMLDOMElement::setAttribute(const std::string& name, const _variant_t& value) {
  std::string text = variantText(value);
  DocLock l(this);
  xmlNodePtr el = I::node(this);
  if (xmlValidateQName(xstr(name), 0) != 0 || name.empty())
    throwError(E_FAIL, "'" + name + "' is not a valid attribute name.");
  std::string prefix;
  if (isNsDeclName(name, prefix)) {
    if (xmlNsPtr ns = findNsDef(el, prefix)) {
      if (ns->href) xmlFree(const_cast<xmlChar*>(ns->href));
      ns->href = xmlStrdup(xstr(text));
    } else if (!xmlNewNs(el, xstr(text), prefix.empty() ? nullptr : xstr(prefix))) {
      throwError(E_FAIL, "The namespace declaration '" + name + "' cannot be added.");
    }
  } else if (xmlAttrPtr a = findAttr(el, name)) {
    setAttrValue(a, text);
  } else {
    size_t colon = name.find(':');
    xmlNsPtr ns = nullptr;
    std::string local = name;
    if (colon != std::string::npos) {
      ns = xmlSearchNs(el->doc, el, xstr(name.substr(0, colon)));
      if (ns) local = name.substr(colon + 1);
    }
    if (!xmlNewNsProp(el, ns, xstr(local), xstr(text))) throw _com_error(E_OUTOFMEMORY);
  }
  I::doc(this)->touch();
}

void IXMLDOMElement::removeAttribute(const std::string& name) {
  DocLock l(this);
  xmlAttrPtr a = findAttr(I::node(this), name);
  if (!a) return;
  detach(asNode(a));
  I::doc(this)->touch();
}

IXMLDOMAttributePtr IXMLDOMElement::getAttributeNode(const std::string& name) const {
  DocLock l(this);
  xmlAttrPtr a = findAttr(I::node(this), name);
  return a ? IXMLDOMAttributePtr(I::wrap(asNode(a))) : nullptr;
}

IXMLDOMAttributePtr IXMLDOMElement::setAttributeNode(const IXMLDOMAttributePtr& attribute) {
  if (!attribute) throwError(E_INVALIDARG, "The attribute argument is missing.");
  xmlNodePtr a = I::node(attribute.GetInterfacePtr());
  DocumentImpl* to = I::doc(this);
  DocumentImpl* from = I::doc(attribute.GetInterfacePtr());
  XmlPtr<IXMLDOMDocument2> keepFrom(from);
  PairLock lock(to, from);
  xmlNodePtr el = I::node(this);
  if (a->parent == el) return nullptr;
  if (a->parent) throwError(E_FAIL, "The attribute node belongs to another element.");
  from->detached.erase(a);
  if (a->doc != el->doc) adopt(a, from, to, el);
  bindPrefix(a, el);
  IXMLDOMAttributePtr replaced;
  if (xmlAttrPtr old = findAttr(el, qname(a))) {
    replaced = I::wrap(asNode(old));
    detach(asNode(old));
  }
  linkAttr(el, asAttr(a));
  to->touch();
  return replaced;
}

IXMLDOMAttributePtr IXMLDOMElement::removeAttributeNode(const IXMLDOMAttributePtr& attribute) {
  if (!attribute) throwError(E_INVALIDARG, "The attribute argument is missing.");
  DocLock l(this);
  xmlNodePtr a = I::node(attribute.GetInterfacePtr());
  if (a->parent != I::node(this)) throwError(E_INVALIDARG, "The attribute does not belong to this element.");
  detach(a);
  I::doc(this)->touch();
  return attribute;
}

// ------------------------------------------------------------------ attribute
std::string IXMLDOMAttribute::get_name() const { return get_nodeName(); }
_variant_t IXMLDOMAttribute::get_value() const { return get_nodeValue(); }
void IXMLDOMAttribute::put_value(const _variant_t& value) { put_nodeValue(value); }

// ------------------------------------------------------------------ character data
std::string IXMLDOMCharacterData::get_data() const { return get_text(); }
void IXMLDOMCharacterData::put_data(const std::string& data) { put_text(data); }

long IXMLDOMCharacterData::get_length() const {
  std::string s = get_text();
  long n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

void IXMLDOMCharacterData::appendData(const std::string& data) {
  DocLock l(this);
  xmlNodeAddContent(I::node(this), xstr(data));
  I::doc(this)->touch();
}

std::string IXMLDOMProcessingInstruction::get_target() const { return get_nodeName(); }
std::string IXMLDOMProcessingInstruction::get_data() const { return get_text(); }
void IXMLDOMProcessingInstruction::put_data(const std::string& data) { put_text(data); }

// ------------------------------------------------------------------ collections
namespace {

// A list fixed when it is made (selectNodes).
class StaticList final : public IXMLDOMNodeList {
 public:
  std::vector<IXMLDOMNodePtr> nodes;
  std::atomic<size_t> cursor{0};
};

// The children of a node, read when asked.
class ChildList final : public IXMLDOMNodeList {
 public:
  IXMLDOMNodePtr parent;
  IXMLDOMNodePtr next;  // of nextNode; ends the walk when it left the parent
  bool started = false;
  // The last child reached by index, valid while the document is unchanged,
  // so that a loop over get_item(i) walks the children once.
  uint64_t stamp = ~uint64_t(0);
  const void* stampDoc = nullptr;
  long lastIndex = -1;
  xmlNodePtr lastNode = nullptr;
};

class AttributeMap final : public IXMLDOMNamedNodeMap {
 public:
  IXMLDOMElementPtr element;
  long cursor = 0;
};

xmlNodePtr childAt(xmlNodePtr parent, long index) {
  if (index < 0 || parent->type == XML_ATTRIBUTE_NODE) return nullptr;
  xmlNodePtr c = parent->children;
  while (c && index-- > 0) c = c->next;
  return c;
}

xmlAttrPtr attrAt(xmlNodePtr el, long index) {
  if (index < 0) return nullptr;
  xmlAttrPtr a = el->properties;
  while (a && index-- > 0) a = a->next;
  return a;
}
}  // namespace

IXMLDOMNodeListPtr makeStaticList(std::vector<IXMLDOMNodePtr> nodes) {
  auto* l = new StaticList;
  l->nodes = std::move(nodes);
  return IXMLDOMNodeListPtr(l);
}

long IXMLDOMNodeList::get_length() const {
  if (auto* s = dynamic_cast<const StaticList*>(this)) return long(s->nodes.size());
  auto* c = static_cast<const ChildList*>(this);
  DocLock l(c->parent.GetInterfacePtr());
  xmlNodePtr p = I::node(c->parent.GetInterfacePtr());
  if (p->type == XML_ATTRIBUTE_NODE) return 0;
  long n = 0;
  for (xmlNodePtr k = p->children; k; k = k->next) ++n;
  return n;
}

IXMLDOMNodePtr IXMLDOMNodeList::get_item(long index) const {
  if (auto* s = dynamic_cast<const StaticList*>(this))
    return index >= 0 && size_t(index) < s->nodes.size() ? s->nodes[size_t(index)] : nullptr;
  auto* c = const_cast<ChildList*>(static_cast<const ChildList*>(this));
  DocLock l(c->parent.GetInterfacePtr());
  xmlNodePtr p = I::node(c->parent.GetInterfacePtr());
  uint64_t stamp = I::doc(c->parent.GetInterfacePtr())->modCount;
  xmlNodePtr n;
  if (index < 0 || p->type == XML_ATTRIBUTE_NODE) {
    n = nullptr;
  } else if (c->stamp == stamp && c->stampDoc == I::doc(c->parent.GetInterfacePtr()) && c->lastNode &&
             index >= c->lastIndex) {
    n = c->lastNode;
    for (long i = c->lastIndex; n && i < index; ++i) n = n->next;
  } else {
    n = childAt(p, index);
  }
  if (n) {
    c->stamp = stamp;
    c->stampDoc = I::doc(c->parent.GetInterfacePtr());
    c->lastIndex = index;
    c->lastNode = n;
  }
  return I::wrap(n);
}

IXMLDOMNodePtr IXMLDOMNodeList::nextNode() {
  if (auto* s = dynamic_cast<StaticList*>(this)) {
    size_t i = s->cursor.fetch_add(1);
    if (i >= s->nodes.size()) {
      s->cursor = s->nodes.size();
      return nullptr;
    }
    return s->nodes[i];
  }
  auto* c = static_cast<ChildList*>(this);
  DocLock l(c->parent.GetInterfacePtr());
  xmlNodePtr p = I::node(c->parent.GetInterfacePtr());
  if (p->type == XML_ATTRIBUTE_NODE) return nullptr;
  if (!c->started) {
    c->started = true;
    c->next = I::wrap(p->children);
  }
  IXMLDOMNodePtr n = c->next;
  if (!n || I::node(n.GetInterfacePtr())->parent != p) {
    c->next = nullptr;  // the end, or the node we stood on left the list
    return nullptr;
  }
  c->next = I::wrap(I::node(n.GetInterfacePtr())->next);
  return n;
}

void IXMLDOMNodeList::reset() {
  if (auto* s = dynamic_cast<StaticList*>(this)) {
    s->cursor = 0;
    return;
  }
  auto* c = static_cast<ChildList*>(this);
  DocLock l(c->parent.GetInterfacePtr());
  c->started = false;
  c->next = nullptr;
}

IXMLDOMNodeListPtr IXMLDOMNode::get_childNodes() const {
  auto* l = new ChildList;
  l->parent = IXMLDOMNodePtr(const_cast<IXMLDOMNode*>(this));
  return IXMLDOMNodeListPtr(l);
}

IXMLDOMNamedNodeMapPtr IXMLDOMNode::get_attributes() const {
  auto* self = dynamic_cast<const IXMLDOMElement*>(this);
  if (!self) return nullptr;
  auto* m = new AttributeMap;
  m->element = IXMLDOMElementPtr(const_cast<IXMLDOMElement*>(self));
  return IXMLDOMNamedNodeMapPtr(m);
}

long IXMLDOMNamedNodeMap::get_length() const {
  auto* m = static_cast<const AttributeMap*>(this);
  DocLock l(m->element.GetInterfacePtr());
  long n = 0;
  for (xmlAttrPtr a = I::node(m->element.GetInterfacePtr())->properties; a; a = a->next) ++n;
  return n;
}

IXMLDOMNodePtr IXMLDOMNamedNodeMap::get_item(long index) const {
  auto* m = static_cast<const AttributeMap*>(this);
  DocLock l(m->element.GetInterfacePtr());
  xmlAttrPtr a = attrAt(I::node(m->element.GetInterfacePtr()), index);
  return a ? I::wrap(asNode(a)) : nullptr;
}

IXMLDOMNodePtr IXMLDOMNamedNodeMap::getNamedItem(const std::string& name) const {
  auto* m = static_cast<const AttributeMap*>(this);
  return m->element->getAttributeNode(name);
}

IXMLDOMNodePtr IXMLDOMNamedNodeMap::setNamedItem(const IXMLDOMNodePtr& attribute) {
  auto* m = static_cast<AttributeMap*>(this);
  IXMLDOMAttributePtr a = attribute;
  if (!a) throwError(E_INVALIDARG, "Only attributes can be set in an attribute map.");
  return m->element->setAttributeNode(a);
}

IXMLDOMNodePtr IXMLDOMNamedNodeMap::removeNamedItem(const std::string& name) {
  auto* m = static_cast<AttributeMap*>(this);
  IXMLDOMAttributePtr a = m->element->getAttributeNode(name);
  if (!a) return nullptr;
  return m->element->removeAttributeNode(a);
}

IXMLDOMNodePtr IXMLDOMNamedNodeMap::nextNode() {
  auto* m = static_cast<AttributeMap*>(this);
  DocLock l(m->element.GetInterfacePtr());
  xmlAttrPtr a = attrAt(I::node(m->element.GetInterfacePtr()), m->cursor);
  if (!a) return nullptr;
  ++m->cursor;
  return I::wrap(asNode(a));
}

void IXMLDOMNamedNodeMap::reset() {
  auto* m = static_cast<AttributeMap*>(this);
  DocLock l(m->element.GetInterfacePtr());
  m->cursor = 0;
}

// ------------------------------------------------------------------ documents
DocumentImpl::DocumentImpl(bool ft) : freeThreaded(ft) {
  ensureLibraries();
  xdoc = newEmptyTree();
  xdoc->_private = static_cast<IXMLDOMNode*>(this);
  I::setNode(this, asNode(xdoc));
  I::setDoc(this, this);
  auto* e = new IXMLDOMParseError;
  parseError = IXMLDOMParseErrorPtr(e);
}

DocumentImpl::~DocumentImpl() {
  compiled.reset();
  for (xmlNodePtr n : detached) freeDetached(n);
  xdoc->_private = nullptr;
  xmlFreeDoc(xdoc);
  I::setNode(this, nullptr);
}

IXMLDOMDocument2::~IXMLDOMDocument2() = default;

void DocumentImpl::replaceTree(xmlDocPtr fresh) {
  xmlDocPtr old = xdoc;
  fresh->_private = static_cast<IXMLDOMNode*>(this);
  if (fresh->encoding) xmlFree(const_cast<xmlChar*>(fresh->encoding));
  fresh->encoding = xmlStrdup(BAD_CAST "UTF-8");
  // What proxies still point into lives on, detached, in the new tree: the
  // old top-level nodes and the subtrees already detached.
  std::vector<xmlNodePtr> keep(detached.begin(), detached.end());
  detached.clear();
  for (xmlNodePtr c = old->children; c;) {
    xmlNodePtr next = c->next;
    if (c->type != XML_DTD_NODE && subtreeReferenced(c)) {
      xmlUnlinkNode(c);
      keep.push_back(c);
    }
    c = next;
  }
  for (xmlNodePtr n : keep) {
    if (xmlDOMWrapAdoptNode(nullptr, old, n, fresh, nullptr, 0) == 0) detached.insert(n);
    else freeDetached(n);  // cannot happen for the node types kept
  }
  old->_private = nullptr;
  xmlFreeDoc(old);
  xdoc = fresh;
  I::setNode(this, asNode(fresh));
  touch();
}

}  // namespace MSXML2

namespace MSXML2 {
namespace {
using I = Internals;

DocumentImpl* self(const IXMLDOMDocument* d) {
  return static_cast<DocumentImpl*>(const_cast<IXMLDOMDocument*>(d));
}

template <class T>
XmlPtr<T> created(xmlNodePtr n) {
  if (!n) throw _com_error(E_OUTOFMEMORY);
  recordDetached(n);
  return XmlPtr<T>(I::wrap(n));
}

int readFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return EISDIR;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    text.append(buffer, size_t(n));
  }
  ::close(fd);
  out = std::move(text);
  return 0;
}

std::string localPath(const std::string& source) {
  if (source.rfind("file://", 0) == 0) {
    std::string rest = source.substr(7);
    if (rest.rfind("localhost/", 0) == 0) rest = rest.substr(9);
    char* un = xmlURIUnescapeString(rest.c_str(), int(rest.size()), nullptr);
    std::string r = un ? un : "";
    xmlFree(un);
    return r;
  }
  return source;
}

bool isRemote(const std::string& source) {
  size_t colon = source.find("://");
  return colon != std::string::npos && source.rfind("file://", 0) != 0;
}

// Loads parsed text, or empties the document; the result of load/loadXML.
VARIANT_BOOL finishLoad(DocumentImpl* d, const ParseInput& in) {
  auto* error = new IXMLDOMParseError;
  IXMLDOMParseErrorPtr keep(error);
  xmlDocPtr fresh = parseDocument(in, *error);
  d->parseError = keep;
  d->replaceTree(fresh ? fresh : newEmptyTree());
  return fresh ? VARIANT_TRUE : VARIANT_FALSE;
}

// The bytes an attribute value takes as written, at most: a character the
// writer escapes takes six. (Load counts a text's characters, not how they
// are written.)
size_t writtenBytes(const xmlChar* text) {
  size_t n = 0;
  for (const xmlChar* p = text; p && *p; ++p) {
    switch (*p) {
      case '&': case '<': case '>': case '"': case '\r': case '\n': case '\t': n += 6; break;
      default: ++n;
    }
  }
  return n;
}

size_t nameBytes(xmlNodePtr n) {
  size_t bytes = n->name ? xmlStrlen(n->name) : 0;
  if (n->ns && n->ns->prefix) bytes += xmlStrlen(n->ns->prefix) + 1;
  return bytes;
}

// Why a file holding `n` itself (not its children) could not be loaded
// again; empty when it could.
std::string unloadableReason(xmlNodePtr n) {
  const std::string limit = std::to_string(kMaxMarkupBytes);
  switch (n->type) {
    case XML_ELEMENT_NODE: {
      if (nameBytes(n) > kMaxNameLength)
        return "An element name is longer than " + std::to_string(kMaxNameLength) + " bytes.";
      size_t tag = nameBytes(n) + 3;
      for (xmlNsPtr ns = n->nsDef; ns; ns = ns->next)
        tag += 10 + (ns->prefix ? xmlStrlen(ns->prefix) : 0) + writtenBytes(ns->href);
      for (xmlAttrPtr a = n->properties; a; a = a->next) {
        const size_t name = nameBytes(reinterpret_cast<xmlNodePtr>(a));
        if (name > kMaxNameLength)
          return "An attribute name is longer than " + std::to_string(kMaxNameLength) + " bytes.";
        tag += name + 4;
        for (xmlNodePtr c = a->children; c; c = c->next)
          tag += c->type == XML_TEXT_NODE ? writtenBytes(c->content) : nameBytes(c) + 2;
      }
      if (tag > kMaxMarkupBytes)
        return "The attributes of an element take more than " + limit + " bytes.";
      return {};
    }
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
      if (nameBytes(n) > kMaxNameLength)
        return "A name is longer than " + std::to_string(kMaxNameLength) + " bytes.";
      if (n->content && size_t(xmlStrlen(n->content)) > kMaxMarkupBytes)
        return "A text takes more than " + limit + " bytes.";
      return {};
    default:
      return {};
  }
}

// The first reason found in the subtree of `root`, itself included.
std::string unloadableSubtree(xmlNodePtr root) {
  for (xmlNodePtr n = root; n;) {
    std::string why = unloadableReason(n);
    if (!why.empty()) return why;
    if (n->type != XML_ENTITY_REF_NODE && n->type != XML_DTD_NODE && n->children) {
      n = n->children;
      continue;
    }
    while (n != root && !n->next) n = n->parent;
    n = n == root ? nullptr : n->next;
  }
  return {};
}

// The deepest nesting of elements in the document.
int elementDepth(xmlDocPtr doc) {
  int deepest = 0;
  int depth = 0;
  xmlNodePtr n = doc->children;
  while (n) {
    if (n->type == XML_ELEMENT_NODE) {
      deepest = std::max(deepest, ++depth);
      if (n->children) {
        n = n->children;
        continue;
      }
      --depth;
    }
    while (n && !n->next) {
      n = n->parent;
      if (!n || n->type != XML_ELEMENT_NODE) return deepest;
      --depth;
    }
    if (n) n = n->next;
  }
  return deepest;
}

HRESULT hresultFromErrno(int e) {
  switch (e) {
    case ENOENT: return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case EACCES:
    case EPERM:
    case EROFS: return E_ACCESSDENIED;
    case ENOSPC: return HRESULT_FROM_WIN32(112);  // ERROR_DISK_FULL
    case EISDIR: return HRESULT_FROM_WIN32(ERROR_DIRECTORY);
    default: return E_FAIL;
  }
}

int writeAll(void* context, const char* buffer, int len) {
  int fd = *static_cast<int*>(context);
  int done = 0;
  while (done < len) {
    ssize_t n = ::write(fd, buffer + done, size_t(len - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += int(n);
  }
  return len;
}

std::string declaredEncoding(xmlDocPtr doc) {
  xmlNodePtr first = doc->children;
  if (!isXmlDeclaration(first)) return {};
  std::string decl = cstr(first->content);
  size_t at = decl.find("encoding");
  if (at == std::string::npos) return {};
  size_t q = decl.find_first_of("\"'", at);
  if (q == std::string::npos) return {};
  size_t close = decl.find(decl[q], q + 1);
  if (close == std::string::npos) return {};
  return decl.substr(q + 1, close - q - 1);
}
}  // namespace

IXMLDOMDocument2Ptr createDOMDocument(bool freeThreaded) {
  return IXMLDOMDocument2Ptr(new DocumentImpl(freeThreaded));
}

IXMLDOMElementPtr IXMLDOMDocument::get_documentElement() const {
  DocLock l(this);
  return IXMLDOMElementPtr(I::wrap(xmlDocGetRootElement(self(this)->xdoc)));
}

void IXMLDOMDocument::put_documentElement(const IXMLDOMElementPtr& element) {
  if (!element) throwError(E_INVALIDARG, "The element argument is missing.");
  IXMLDOMElementPtr old = get_documentElement();
  if (old == element) return;
  if (old) replaceChild(element, old);
  else appendChild(element);
}

IXMLDOMElementPtr IXMLDOMDocument::createElement(const std::string& tagName) {
  DocLock l(this);
  if (xmlValidateQName(xstr(tagName), 0) != 0 || tagName.empty())
    throwError(E_FAIL, "'" + tagName + "' is not a valid element name.");
  return created<IXMLDOMElement>(xmlNewDocNode(self(this)->xdoc, nullptr, xstr(tagName), nullptr));
}

IXMLDOMAttributePtr IXMLDOMDocument::createAttribute(const std::string& name) {
  DocLock l(this);
  if (xmlValidateQName(xstr(name), 0) != 0 || name.empty())
    throwError(E_FAIL, "'" + name + "' is not a valid attribute name.");
  xmlAttrPtr a = xmlNewDocProp(self(this)->xdoc, xstr(name), nullptr);
  return created<IXMLDOMAttribute>(asNode(a));
}

IXMLDOMTextPtr IXMLDOMDocument::createTextNode(const std::string& data) {
  DocLock l(this);
  return created<IXMLDOMText>(xmlNewDocText(self(this)->xdoc, xstr(data)));
}

IXMLDOMCDATASectionPtr IXMLDOMDocument::createCDATASection(const std::string& data) {
  DocLock l(this);
  return created<IXMLDOMCDATASection>(xmlNewCDataBlock(self(this)->xdoc, xstr(data), int(data.size())));
}

IXMLDOMCommentPtr IXMLDOMDocument::createComment(const std::string& data) {
  DocLock l(this);
  return created<IXMLDOMComment>(xmlNewDocComment(self(this)->xdoc, xstr(data)));
}

IXMLDOMProcessingInstructionPtr IXMLDOMDocument::createProcessingInstruction(const std::string& target,
                                                                             const std::string& data) {
  DocLock l(this);
  if (!validName(target)) throwError(E_FAIL, "'" + target + "' is not a valid instruction target.");
  return created<IXMLDOMProcessingInstruction>(xmlNewDocPI(self(this)->xdoc, xstr(target), xstr(data)));
}

IXMLDOMNodePtr IXMLDOMDocument::createNode(DOMNodeType type, const std::string& name,
                                           const std::string& namespaceURI) {
  DocLock l(this);
  xmlDocPtr d = self(this)->xdoc;
  switch (type) {
    case NODE_ELEMENT:
    case NODE_ATTRIBUTE: {
      if (name.empty() || xmlValidateQName(xstr(name), 0) != 0)
        throwError(E_FAIL, "'" + name + "' is not a valid name.");
      if (namespaceURI.empty()) {
        return type == NODE_ELEMENT ? IXMLDOMNodePtr(createElement(name)) : IXMLDOMNodePtr(createAttribute(name));
      }
      size_t colon = name.find(':');
      std::string prefix = colon == std::string::npos ? std::string() : name.substr(0, colon);
      std::string local = colon == std::string::npos ? name : name.substr(colon + 1);
      if (type == NODE_ELEMENT) {
        xmlNodePtr el = xmlNewDocNode(d, nullptr, xstr(local), nullptr);
        if (!el) throw _com_error(E_OUTOFMEMORY);
        xmlNsPtr ns = xmlNewNs(el, xstr(namespaceURI), prefix.empty() ? nullptr : xstr(prefix));
        xmlSetNs(el, ns);
        return created<IXMLDOMNode>(el);
      }
      // An attribute in a namespace needs a declaration to hang on to: it
      // gets one from the element it is set on.
      if (prefix.empty()) throwError(E_FAIL, "An attribute in a namespace needs a prefix.");
      xmlAttrPtr a = xmlNewDocProp(d, xstr(name), nullptr);
      return created<IXMLDOMNode>(asNode(a));
    }
    case NODE_TEXT: return createTextNode(name);
    case NODE_CDATA_SECTION: return createCDATASection(name);
    case NODE_COMMENT: return createComment(name);
    default:
      throwError(E_INVALIDARG, "This node type cannot be created.");
  }
}

VARIANT_BOOL IXMLDOMDocument::loadXML(const std::string& xml) {
  DocumentImpl* d = self(this);
  std::lock_guard l(d->mu);
  ParseInput in;
  in.data = xml.data();
  in.size = xml.size();
  in.textIsUtf8 = true;
  in.preserveWhiteSpace = d->preserveWhiteSpace;
  return finishLoad(d, in);
}

VARIANT_BOOL IXMLDOMDocument::load(const _variant_t& source) {
  if (source.vt != VT_BSTR) throwError(E_INVALIDARG, "Only a path can be loaded.");
  DocumentImpl* d = self(this);
  std::lock_guard l(d->mu);
  std::string text;
  ParseInput in;
  in.url = source.bstrVal;
  in.preserveWhiteSpace = d->preserveWhiteSpace;
  const bool remote = isRemote(source.bstrVal);
  const int readError = remote ? ENOENT : readFile(localPath(source.bstrVal), text);
  if (readError) {
    auto* error = new IXMLDOMParseError;
    d->parseError = IXMLDOMParseErrorPtr(error);
    error->url = source.bstrVal;
    // Only a file that is not there is "not found": a file that is there but
    // cannot be read now says why, so that no caller takes it for absent.
    if (remote) {
      error->errorCode = XML_E_FILENOTFOUND;
      error->reason = "Only local files can be loaded.";
    } else if (readError == ENOENT || readError == ENOTDIR) {
      error->errorCode = XML_E_FILENOTFOUND;
      error->reason = "The system cannot locate the object specified.";
    } else {
      error->errorCode = HRESULT_FROM_WIN32(win32ErrorFromErrno(readError));
      error->reason = "The file cannot be read: " + std::string(std::strerror(readError)) + ".";
    }
    d->replaceTree(newEmptyTree());
    return VARIANT_FALSE;
  }
  in.data = text.data();
  in.size = text.size();
  return finishLoad(d, in);
}

void checkLoadable(const IXMLDOMNodePtr& node) {
  xmlNodePtr n = nodeOf(node);
  DocLock hold(node.GetInterfacePtr());
  std::string why;
  if (n->type == XML_ATTRIBUTE_NODE) {
    if (n->parent) why = unloadableReason(n->parent);
  } else if (n->type == XML_ELEMENT_NODE) {
    why = unloadableSubtree(n);
  } else {
    why = unloadableReason(n);
  }
  if (!why.empty()) throwError(E_INVALIDARG, why + " A file holding it could not be loaded again.");
}

void IXMLDOMDocument::save(const _variant_t& destination) const {
  if (destination.vt != VT_BSTR || destination.bstrVal.empty())
    throwError(E_INVALIDARG, "Documents are saved to a path.");
  std::string path = localPath(destination.bstrVal);
  DocumentImpl* d = self(this);
  std::lock_guard l(d->mu);
  // A file that load would refuse is never written.
  if (elementDepth(d->xdoc) > kMaxElementDepth)
    throwError(XML_E_TOODEEP, "Elements are nested deeper than " + std::to_string(kMaxElementDepth) +
                                  " levels: the file could not be loaded again.");
  if (std::string why = unloadableSubtree(reinterpret_cast<xmlNodePtr>(d->xdoc)); !why.empty())
    throwError(E_INVALIDARG, why + " The file could not be loaded again.");
  std::string encoding = declaredEncoding(d->xdoc);
  if (encoding.empty()) encoding = "UTF-8";
  xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(encoding.c_str());
  if (!handler) throwError(E_FAIL, "The encoding '" + encoding + "' is not supported.");
  xmlCharEncCloseFunc(handler);

  // Write beside the target and rename, so that a failure never leaves a
  // half-written file in its place.
  struct stat st{};
  bool exists = ::stat(path.c_str(), &st) == 0;
  static std::atomic<unsigned> counter{0};
  std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throwError(hresultFromErrno(errno), "Cannot write the file '" + path + "'.");
  if (exists) ::fchmod(fd, st.st_mode & 07777);
  int err = 0;
  xmlSaveCtxtPtr ctx = xmlSaveToIO(writeAll, nullptr, &fd, encoding.c_str(), XML_SAVE_NO_DECL | XML_SAVE_AS_XML);
  if (!ctx) {
    err = EIO;
  } else {
    xmlSaveDoc(ctx, d->xdoc);
    if (xmlSaveClose(ctx) < 0) err = errno ? errno : EIO;
  }
  if (!err && d->syncOnSave && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    throwError(hresultFromErrno(err), "Cannot write the file '" + path + "'.");
  }
}

IXMLDOMParseErrorPtr IXMLDOMDocument::get_parseError() const {
  DocLock l(this);
  return self(this)->parseError;
}

VARIANT_BOOL IXMLDOMDocument::get_async() const { return self(this)->async ? VARIANT_TRUE : VARIANT_FALSE; }
void IXMLDOMDocument::put_async(VARIANT_BOOL v) { self(this)->async = v != VARIANT_FALSE; }
VARIANT_BOOL IXMLDOMDocument::get_validateOnParse() const {
  return self(this)->validateOnParse ? VARIANT_TRUE : VARIANT_FALSE;
}
void IXMLDOMDocument::put_validateOnParse(VARIANT_BOOL v) { self(this)->validateOnParse = v != VARIANT_FALSE; }
VARIANT_BOOL IXMLDOMDocument::get_resolveExternals() const {
  return self(this)->resolveExternals ? VARIANT_TRUE : VARIANT_FALSE;
}
void IXMLDOMDocument::put_resolveExternals(VARIANT_BOOL v) { self(this)->resolveExternals = v != VARIANT_FALSE; }
VARIANT_BOOL IXMLDOMDocument::get_preserveWhiteSpace() const {
  return self(this)->preserveWhiteSpace ? VARIANT_TRUE : VARIANT_FALSE;
}
void IXMLDOMDocument::put_preserveWhiteSpace(VARIANT_BOOL v) {
  DocLock l(this);
  self(this)->preserveWhiteSpace = v != VARIANT_FALSE;
}
long IXMLDOMDocument::get_readyState() const { return 4; }

VARIANT_BOOL IXMLDOMDocument2::isFreeThreaded() const {
  return static_cast<const DocumentImpl*>(this)->freeThreaded ? VARIANT_TRUE : VARIANT_FALSE;
}

void IXMLDOMDocument2::setProperty(const std::string& name, const _variant_t& value) {
  auto* d = static_cast<DocumentImpl*>(this);
  std::string text = variantText(value);
  DocLock l(this);
  if (name == "SelectionLanguage") {
    if (text != "XPath") throwError(E_FAIL, "Only the selection language XPath is supported.");
    return;
  }
  if (name == "SelectionNamespaces") {
    // xmlns:p='uri' xmlns:q="uri" ...
    std::vector<std::pair<std::string, std::string>> parsed;
    size_t i = 0;
    auto bad = [&] { throwError(E_FAIL, "SelectionNamespaces property value is invalid: " + text); };
    auto skip = [&] {
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    };
    skip();
    while (i < text.size()) {
      if (text.compare(i, 5, "xmlns") != 0) bad();
      i += 5;
      std::string prefix;
      if (i < text.size() && text[i] == ':') {
        size_t start = ++i;
        while (i < text.size() && text[i] != '=' && text[i] != ' ' && text[i] != '\t') ++i;
        prefix = text.substr(start, i - start);
        if (!validName(prefix) || prefix.find(':') != std::string::npos) bad();
      }
      skip();
      if (i >= text.size() || text[i] != '=') bad();
      ++i;
      skip();
      if (i >= text.size() || (text[i] != '\'' && text[i] != '"')) bad();
      char q = text[i++];
      size_t close = text.find(q, i);
      if (close == std::string::npos) bad();
      parsed.emplace_back(prefix, text.substr(i, close - i));
      i = close + 1;
      skip();
    }
    d->selectionNamespaces = std::move(parsed);
    d->selectionNamespacesText = text;
    return;
  }
  if (name == "SyncOnSave") {
    // A writer of many files flushes them together, once.
    if (value.vt == VT_BOOL) d->syncOnSave = value.boolVal != VARIANT_FALSE;
    else if (text == "true") d->syncOnSave = true;
    else if (text == "false") d->syncOnSave = false;
    else throwError(E_FAIL, "SyncOnSave property value is invalid: " + text);
    return;
  }
  throwError(E_INVALIDARG, "The property '" + name + "' is not supported.");
}

_variant_t IXMLDOMDocument2::getProperty(const std::string& name) const {
  auto* d = static_cast<const DocumentImpl*>(this);
  DocLock l(this);
  if (name == "SelectionLanguage") return _variant_t("XPath");
  if (name == "SelectionNamespaces") return _variant_t(d->selectionNamespacesText);
  if (name == "SyncOnSave") return _variant_t(d->syncOnSave);
  throwError(E_INVALIDARG, "The property '" + name + "' is not supported.");
}

}  // namespace MSXML2

namespace MSXML2 {
namespace {
template <class T>
void* as(XmlObject* o) {
  return dynamic_cast<T*>(o);
}
}  // namespace

HRESULT XmlObject::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  static const std::pair<IID, void* (*)(XmlObject*)> table[] = {
      {IID_IXMLDOMNode, as<IXMLDOMNode>},
      {IID_IXMLDOMDocument, as<IXMLDOMDocument>},
      {IID_IXMLDOMDocument2, as<IXMLDOMDocument2>},
      {IID_IXMLDOMElement, as<IXMLDOMElement>},
      {IID_IXMLDOMAttribute, as<IXMLDOMAttribute>},
      {IID_IXMLDOMCharacterData, as<IXMLDOMCharacterData>},
      {IID_IXMLDOMText, as<IXMLDOMText>},
      {IID_IXMLDOMCDATASection, as<IXMLDOMCDATASection>},
      {IID_IXMLDOMComment, as<IXMLDOMComment>},
      {IID_IXMLDOMProcessingInstruction, as<IXMLDOMProcessingInstruction>},
      {IID_IXMLDOMNodeList, as<IXMLDOMNodeList>},
      {IID_IXMLDOMNamedNodeMap, as<IXMLDOMNamedNodeMap>},
      {IID_IXMLDOMParseError, as<IXMLDOMParseError>},
      {IID_IXMLHTTPRequest, as<IXMLHTTPRequest>},
  };
  void* found = nullptr;
  if (iid == IID_IUnknown) {
    found = static_cast<IUnknown*>(this);
  } else {
    for (auto& [id, cast] : table)
      if (id == iid) found = cast(this);
  }
  if (!found) return E_NOINTERFACE;
  AddRef();
  *object = found;
  return S_OK;
}

}  // namespace MSXML2
