// Private to platform/xml: the document object and the helpers that the DOM,
// XSLT and XMLHTTP parts share.
//
// Ownership model. A DocumentImpl owns one libxml2 tree (xmlDoc). A node
// proxy (IXMLDOMNode subclass) is made on demand for a libxml2 node, at most
// one per node (the node's _private points to it), and holds a reference to
// the DocumentImpl that owns the node. Nodes taken out of the tree
// ("detached": removed, replaced, created and not inserted yet) stay in their
// document's tree memory until the last proxy into their subtree goes away;
// then the subtree is freed. A node moved to another document is adopted
// into that document's tree (names re-interned in its dictionary) and its
// proxies move their reference along.
#pragma once

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/xml/msxml.h"

typedef struct _xsltStylesheet xsltStylesheet;

namespace MSXML2 {

class DocumentImpl;

// Parsing options and results shared by load, loadXML and responseXML.
struct ParseInput {
  const char* data = nullptr;
  size_t size = 0;
  std::string url;          // for parseError.url and the document's base
  bool textIsUtf8 = false;  // loadXML: the text is UTF-8 whatever it declares
  bool preserveWhiteSpace = false;
};
// A new tree, or null with the error filled in.
xmlDocPtr parseDocument(const ParseInput& in, IXMLDOMParseError& error);

class DocumentImpl final : public IXMLDOMDocument2 {
 public:
  explicit DocumentImpl(bool freeThreaded);
  ~DocumentImpl() override;

  std::recursive_mutex mu;
  xmlDocPtr xdoc = nullptr;
  bool freeThreaded;
  bool async = true;
  bool validateOnParse = true;
  bool resolveExternals = false;
  bool preserveWhiteSpace = false;
  // save flushes the file to the disk before renaming it into place.
  bool syncOnSave = true;
  std::string selectionNamespacesText;
  std::vector<std::pair<std::string, std::string>> selectionNamespaces;  // prefix, uri
  IXMLDOMParseErrorPtr parseError;
  // Node proxies (other than this object) that hold a reference to us.
  long proxies = 0;
  // Roots of the subtrees of this tree that stand outside it (created and
  // not inserted, or taken out) and are kept alive by proxies.
  std::unordered_set<xmlNodePtr> detached;
  // Bumped by every change of the tree; the compiled stylesheet is reused
  // while it still matches.
  uint64_t modCount = 0;
  std::shared_ptr<xsltStylesheet> compiled;
  uint64_t compiledAt = 0;

  // Replaces the tree (takes ownership of `fresh`). Detached or old nodes
  // that proxies still point into are adopted into the new tree.
  void replaceTree(xmlDocPtr fresh);
  void touch() { ++modCount; }
};

// A fresh empty tree in this layer's conventions.
xmlDocPtr newEmptyTree();

inline DocumentImpl* ownerOf(xmlNodePtr n) { return static_cast<DocumentImpl*>(n->doc->_private); }

struct Internals {
  static xmlNodePtr node(const IXMLDOMNode* p) { return p->node_; }
  static DocumentImpl* doc(const IXMLDOMNode* p) { return static_cast<DocumentImpl*>(p->doc_); }
  static void setNode(IXMLDOMNode* p, xmlNodePtr n) { p->node_ = n; }
  static void setDoc(IXMLDOMNode* p, IXMLDOMDocument2* d) { p->doc_ = d; }
  static bool tryAddRef(XmlObject* o) { return o->tryAddRef(); }
  // The proxy of a node; the caller holds the owner's lock.
  static IXMLDOMNodePtr wrap(xmlNodePtr n);
};

// Holds the owner's lock of a proxy.
class DocLock {
 public:
  explicit DocLock(const IXMLDOMNode* p) : lock_(Internals::doc(p)->mu) {}
  explicit DocLock(DocumentImpl* d) : lock_(d->mu) {}
 private:
  std::unique_lock<std::recursive_mutex> lock_;
};

// Serialisation of one node as the `xml` property gives it.
std::string nodeXml(xmlNodePtr n);

// Per-thread libxml2 error handlers (silent; errors are read from the
// contexts). Call before using libxml2 on a thread.
void ensureLibraries();

[[noreturn]] void throwError(HRESULT hr, const std::string& description);

}  // namespace MSXML2
