// XPath selection (selectSingleNode, selectNodes).
#include <libxml/xpathInternals.h>

#include <memory>
#include <unordered_map>

#include "platform/xml/internals.h"

namespace MSXML2 {

IXMLDOMNodeListPtr makeStaticList(std::vector<IXMLDOMNodePtr> nodes);

namespace {

// 0: no limit.
thread_local unsigned long selectionOpLimit = 0;

// These deleters return libxml2 objects through the library's own free functions on every way out
// of a scope, exceptions included.
struct CompDeleter {
  void operator()(xmlXPathCompExpr* c) const { xmlXPathFreeCompExpr(c); }
};
struct ObjDeleter {
  void operator()(xmlXPathObject* o) const { xmlXPathFreeObject(o); }
};
struct CtxDeleter {
  void operator()(xmlXPathContext* c) const { xmlXPathFreeContext(c); }
};

// Collects the first error that XPath reports.
void captureError(void* data, xmlErrorPtr e) {
  auto* out = static_cast<std::string*>(data);
  if (!out->empty() || !e) return;
  // libxml2 ends its messages with a newline, which has to go because the callers append ": " and
  // the expression.
  std::string m = e->message ? e->message : "XPath error";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  *out = m;
}

// Compiled expressions, per thread: the system evaluates the same few
// paths over and over. The key includes the namespace declarations, which
// libxml2 may bind at compile time.
xmlXPathCompExpr* compiled(xmlXPathContext* ctx, const std::string& nsText, const std::string& expr,
                           std::string& error) {
  // The cache owns what it returns. A pointer stays valid only until a later miss on this thread
  // clears the cache, so use it at once and do not store it.
  thread_local std::unordered_map<std::string, std::unique_ptr<xmlXPathCompExpr, CompDeleter>> cache;
  std::string key = nsText;
  // The separator keeps different pairs apart: "a" with "bc" and "ab" with "c" would otherwise
  // give the same key.
  key += '\x01';
  key += expr;
  auto it = cache.find(key);
  if (it != cache.end()) return it->second.get();
  xmlXPathCompExpr* c = xmlXPathCtxtCompile(ctx, reinterpret_cast<const xmlChar*>(expr.c_str()));
  if (!c) {
    if (error.empty()) error = "Invalid XPath expression";
    return nullptr;
  }
  // Clearing comes before the insertion, so the 513th distinct key empties the cache and the
  // expression just compiled survives.
  if (cache.size() >= 512) cache.clear();
  cache.emplace(std::move(key), std::unique_ptr<xmlXPathCompExpr, CompDeleter>(c));
  return c;
}

// Evaluates from a node (its owner's lock held); the node-set's nodes.
std::vector<xmlNodePtr> evaluate(const IXMLDOMNode* from, const std::string& expr, bool firstOnly) {
  ensureLibraries();
  DocumentImpl* d = Internals::doc(from);
  xmlNodePtr node = Internals::node(from);
  // One context per thread: making one registers every XPath function
  // anew, which costs more than most selections.
  thread_local std::unique_ptr<xmlXPathContext, CtxDeleter> ctx(xmlXPathNewContext(nullptr));
  thread_local std::string nsText;  // the declarations registered in ctx
  if (!ctx) throw _com_error(E_OUTOFMEMORY);
  std::string error;
  // The context is reused, so every field that belongs to one evaluation is set again. Without the
  // reset of opCount, the operations of earlier selections would count against this limit.
  ctx->doc = d->xdoc;
  ctx->node = node;
  ctx->error = captureError;
  ctx->userData = &error;
  ctx->contextSize = -1;
  ctx->proximityPosition = -1;
  ctx->opLimit = selectionOpLimit;
  ctx->opCount = 0;
  // Registering is skipped while consecutive selections use the same declarations. It has to come
  // before compiled(), which may bind prefixes and uses nsText in its key.
  if (nsText != d->selectionNamespacesText) {
    xmlXPathRegisteredNsCleanup(ctx.get());
    for (auto& [prefix, uri] : d->selectionNamespaces)
      xmlXPathRegisterNs(ctx.get(), reinterpret_cast<const xmlChar*>(prefix.c_str()),
                         reinterpret_cast<const xmlChar*>(uri.c_str()));
    nsText = d->selectionNamespacesText;
  }
  // The context outlives this call, but error is a local and the document may be freed later. The
  // destructor clears these pointers on exceptions too, and runs before error is destroyed.
  struct Reset {
    xmlXPathContext* c;
    ~Reset() {
      c->doc = nullptr;
      c->node = nullptr;
      c->error = nullptr;
      c->userData = nullptr;
    }
  } reset{ctx.get()};
  xmlXPathCompExpr* comp = compiled(ctx.get(), nsText, expr, error);
  if (!comp) throwError(E_FAIL, error + ": " + expr);
  std::unique_ptr<xmlXPathObject, ObjDeleter> result(xmlXPathCompiledEval(comp, ctx.get()));
  if (!result) throwError(E_FAIL, (error.empty() ? std::string("XPath evaluation failed") : error) + ": " + expr);
  // An expression such as count(//a) evaluates correctly but yields a number, so it is refused
  // here.
  if (result->type != XPATH_NODESET)
    throwError(E_FAIL, "Expression does not return a DOM node: " + expr);
  std::vector<xmlNodePtr> nodes;
  xmlNodeSetPtr set = result->nodesetval;
  if (!set || set->nodeNr == 0) return nodes;
  // Document order is needed even for firstOnly, since the first entry of an unsorted set need not
  // be the first node in the document.
  if (set->nodeNr > 1) xmlXPathNodeSetSort(set);
  for (int i = 0; i < set->nodeNr; ++i) {
    xmlNodePtr n = set->nodeTab[i];
    // libxml2 puts xmlNs structures in a node-set under an xmlNode pointer, and they are freed
    // with the set, so they must not leave this function.
    if (!n || n->type == XML_NAMESPACE_DECL) continue;
    nodes.push_back(n);
    if (firstOnly) break;
  }
  return nodes;
}

}  // namespace

// Limits nest per thread: inside a limit of 5000, a limit of 100 applies until its object ends,
// and then 5000 applies again. Destroy the objects on the thread that made them, innermost first.
SelectionLimit::SelectionLimit(unsigned long operations) : previous_(selectionOpLimit) {
  selectionOpLimit = operations;
}

SelectionLimit::~SelectionLimit() { selectionOpLimit = previous_; }

IXMLDOMNodePtr IXMLDOMNode::selectSingleNode(const std::string& xpath) const {
  // The lock covers wrapping as well as evaluation, because the raw node pointers are only good
  // while the tree cannot change.
  DocLock l(this);
  std::vector<xmlNodePtr> nodes = evaluate(this, xpath, true);
  return nodes.empty() ? nullptr : Internals::wrap(nodes[0]);
}

IXMLDOMNodeListPtr IXMLDOMNode::selectNodes(const std::string& xpath) const {
  DocLock l(this);
  std::vector<xmlNodePtr> nodes = evaluate(this, xpath, false);
  std::vector<IXMLDOMNodePtr> proxies;
  proxies.reserve(nodes.size());
  // A node for which wrap gives null is left out, so the list can be shorter than the node-set.
  for (xmlNodePtr n : nodes)
    if (IXMLDOMNodePtr p = Internals::wrap(n)) proxies.push_back(std::move(p));
  return makeStaticList(std::move(proxies));
}

}  // namespace MSXML2
