// XSLT transforms (transformNode, transformNodeToObject) and extension
// functions. libxslt and libexslt are loaded at the first use of a
// stylesheet (lazylibs.h).
#include <libxml/xpathInternals.h>

#include <pthread.h>

#include <algorithm>
#include <cstdarg>
#include <map>
#include <mutex>
#include <ostream>
#include <shared_mutex>

#include "platform/xml/internals.h"
#include "platform/xml/lazylibs.h"

namespace MSXML2 {
namespace {

constexpr const char* kMsxslNamespace = "urn:schemas-microsoft-com:xslt";

// The libraries' functions; a use fails when they cannot be loaded.
const lazy::Xslt& X() {
  // If loading fails, the text that why points to becomes the description of the error.
  const char* why = "";
  if (const lazy::Xslt* api = lazy::xslt(&why)) return *api;
  throwError(E_FAIL, why);
}

// Messages of libxslt for the operation running on this thread.
thread_local std::string* tErrors = nullptr;

// libxslt can report one error in several calls, so the pieces are appended. Without an
// ErrorCapture on this thread the text is dropped, and a piece longer than 1023 bytes is cut.
void collectGeneric(void*, const char* format, ...) {
  if (!tErrors) return;
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  *tErrors += buf;
}

// Redirects this thread's libxslt messages into text_ for the object's lifetime, then restores the
// previous target, so captures can nest. It must be created and destroyed on the thread that runs
// the libxslt call.
class ErrorCapture {
 public:
  ErrorCapture() : previous_(tErrors) { tErrors = &text_; }
  ~ErrorCapture() { tErrors = previous_; }
  // Trailing newlines and spaces go first, then inner newlines become spaces: "a\nb\n" gives "a
  // b". The fallback is used when nothing remains.
  std::string message(const char* fallback) const {
    std::string m = text_;
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    // One line is enough for a _com_error description.
    for (char& c : m)
      if (c == '\n') c = ' ';
    return m.empty() ? fallback : m;
  }

 private:
  std::string text_;
  std::string* previous_;
};

// One set of preferences, built at the first call, serves all transforms. It forbids writing
// files, creating directories and using the network, and sets no rule for reading files. It takes
// effect on a transform only when Run attaches it to the context.
xsltSecurityPrefsPtr securityPrefs() {
  static xsltSecurityPrefsPtr prefs = [] {
    xsltSecurityPrefsPtr p = X().xsltNewSecurityPrefs();
    X().xsltSetSecurityPrefs(p, XSLT_SECPREF_WRITE_FILE, X().xsltSecurityForbid);
    X().xsltSetSecurityPrefs(p, XSLT_SECPREF_CREATE_DIRECTORY, X().xsltSecurityForbid);
    X().xsltSetSecurityPrefs(p, XSLT_SECPREF_READ_NETWORK, X().xsltSecurityForbid);
    X().xsltSetSecurityPrefs(p, XSLT_SECPREF_WRITE_NETWORK, X().xsltSecurityForbid);
    return p;
  }();
  return prefs;
}

// ------------------------------------------------------------------ extension functions
struct Registry {
  std::shared_mutex mu;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<XsltExtensionFunction>> functions;
};
Registry& registry() {
  static Registry r;
  return r;
}

// Fills string, number and boolean whatever the kind, so a function can read the form it wants:
// the string "12" also arrives as the number 12 and as true. Only node-sets and tree fragments
// fill nodes, with one string per node in document order. The caller still has to free the object.
XsltArgument toArgument(xmlXPathObjectPtr o) {
  XsltArgument a;
  switch (o->type) {
    case XPATH_NODESET:
    case XPATH_XSLT_TREE: {
      a.kind = XsltArgument::NodeSet;
      if (o->nodesetval) {
        xmlXPathNodeSetSort(o->nodesetval);
        for (int i = 0; i < o->nodesetval->nodeNr; ++i) {
          xmlChar* s = xmlXPathCastNodeToString(o->nodesetval->nodeTab[i]);
          a.nodes.emplace_back(s ? reinterpret_cast<const char*>(s) : "");
          xmlFree(s);
        }
      }
      break;
    }
    case XPATH_BOOLEAN: a.kind = XsltArgument::Boolean; break;
    case XPATH_NUMBER: a.kind = XsltArgument::Number; break;
    default: a.kind = XsltArgument::String; break;
  }
  xmlChar* s = xmlXPathCastToString(o);
  a.string = s ? reinterpret_cast<const char*>(s) : "";
  xmlFree(s);
  a.number = xmlXPathCastToNumber(o);
  a.boolean = xmlXPathCastToBoolean(o) != 0;
  return a;
}

// Reports the message through libxslt, so that it reaches the active ErrorCapture, and stops the
// transform, which Run then sees in the context's state. The empty string stands in for the result
// that XPath expects on the stack; callers must return without pushing another.
void fail(xmlXPathParserContextPtr ctxt, const std::string& message) {
  xsltTransformContextPtr tctxt = X().xsltXPathGetTransformContext(ctxt);
  X().xsltTransformError(tctxt, nullptr, nullptr, "%s\n", message.c_str());
  if (tctxt) tctxt->state = XSLT_STATE_STOPPED;
  valuePush(ctxt, xmlXPathNewCString(""));
}

// The single callback for every registered function: libxml2 leaves the name and namespace of the
// called function in the context, and these select the entry in the registry.
void callExtension(xmlXPathParserContextPtr ctxt, int nargs) {
  const char* name = reinterpret_cast<const char*>(ctxt->context->function);
  const char* uri = reinterpret_cast<const char*>(ctxt->context->functionURI);
  std::shared_ptr<XsltExtensionFunction> fn;
  {
    // Only the lookup holds the lock. The function itself runs without it, so it may take long or
    // register functions itself.
    std::shared_lock l(registry().mu);
    auto it = registry().functions.find({uri ? uri : "", name ? name : ""});
    if (it != registry().functions.end()) fn = it->second;
  }
  std::vector<XsltArgument> args(size_t(nargs > 0 ? nargs : 0));
  // Arguments come off the stack last first: for f(a, b), b is popped first and goes to args[1].
  for (int i = nargs - 1; i >= 0; --i) {
    xmlXPathObjectPtr o = valuePop(ctxt);
    if (!o) {
      fail(ctxt, "Missing argument of an extension function.");
      return;
    }
    args[size_t(i)] = toArgument(o);
    // A popped object belongs to this function, and toArgument has copied what is needed.
    xmlXPathFreeObject(o);
  }
  // Tested only after the arguments are popped, so that they do not stay on the stack beneath the
  // placeholder result.
  if (!fn) {
    fail(ctxt, std::string("Unknown extension function ") + (name ? name : ""));
    return;
  }
  _variant_t result;
  // The callers up the stack are C code of libxml2 and libxslt, which C++ exceptions must not
  // unwind through, so these are turned into transform errors.
  try {
    result = (*fn)(args);
  } catch (const _com_error& e) {
    fail(ctxt, std::string(name) + ": " + (e.description().empty() ? e.ErrorMessage() : e.description()));
    return;
  } catch (const std::exception& e) {
    fail(ctxt, std::string(name) + ": " + e.what());
    return;
  }
  // XPath has a single number type, a double, so every integer type is converted. A VT_I8 value
  // beyond 2^53 can lose its last digits: 9007199254740993 becomes 9007199254740992. An empty
  // variant becomes an empty string, and a type not listed stops the transform.
  switch (result.vt) {
    case VT_EMPTY:
      valuePush(ctxt, xmlXPathNewCString(""));
      break;
    case VT_BSTR:
      valuePush(ctxt, xmlXPathNewCString(result.bstrVal.c_str()));
      break;
    case VT_BOOL:
      valuePush(ctxt, xmlXPathNewBoolean(result.boolVal != VARIANT_FALSE));
      break;
    case VT_I2: valuePush(ctxt, xmlXPathNewFloat(result.iVal)); break;
    case VT_I4:
    case VT_INT: valuePush(ctxt, xmlXPathNewFloat(result.lVal)); break;
    case VT_UI4:
    case VT_UINT: valuePush(ctxt, xmlXPathNewFloat(result.ulVal)); break;
    case VT_UI1: valuePush(ctxt, xmlXPathNewFloat(result.bVal)); break;
    case VT_I8: valuePush(ctxt, xmlXPathNewFloat(double(result.llVal))); break;
    case VT_R4: valuePush(ctxt, xmlXPathNewFloat(result.fltVal)); break;
    case VT_R8: valuePush(ctxt, xmlXPathNewFloat(result.dblVal)); break;
    default:
      fail(ctxt, std::string(name) + ": the result cannot be used in XPath.");
  }
}

// msxsl:node-set: a result tree fragment (or node-set) as a node-set, and
// any other value as a node-set of one text node, as exsl:node-set does.
void msxslNodeSet(xmlXPathParserContextPtr ctxt, int nargs) {
  if (nargs != 1) {
    xmlXPathSetArityError(ctxt);
    return;
  }
  // This test is true for tree fragments as well as node-sets. The argument stays on the stack for
  // libxslt's function to handle.
  if (xmlXPathStackIsNodeSet(ctxt)) {
    X().xsltFunctionNodeSet(ctxt, nargs);
    return;
  }
  xsltTransformContextPtr tctxt = X().xsltXPathGetTransformContext(ctxt);
  xmlChar* text = xmlXPathPopString(ctxt);
  // The new text node needs a document to own it. A result value tree registered with the
  // transform context is freed by libxslt, so nothing is freed here on success.
  xmlDocPtr fragment = tctxt ? X().xsltCreateRVT(tctxt) : nullptr;
  if (!fragment) {
    xmlFree(text);
    xmlXPathSetError(ctxt, XPATH_MEMORY_ERROR);
    return;
  }
  X().xsltRegisterLocalRVT(tctxt, fragment);
  xmlNodePtr node = xmlNewDocText(fragment, text ? text : BAD_CAST "");
  xmlFree(text);
  xmlAddChild(reinterpret_cast<xmlNodePtr>(fragment), node);
  // For example, the number 5 becomes a node-set holding one text node "5".
  valuePush(ctxt, xmlXPathNewNodeSet(node));
}

// Has to run before any other use of libxslt. The entry points that transform or register
// functions call it first.
void ensureXslt() {
  static std::once_flag once;
  // If the libraries cannot be loaded, the exception leaves the flag unset and the next call tries
  // again. The error function is set for the whole process; collectGeneric sorts the messages by
  // thread through tErrors.
  std::call_once(once, [] {
    ensureLibraries();
    X().xsltInit();
    X().exsltRegisterAll();
    X().xsltSetGenericErrorFunc(nullptr, collectGeneric);
    // Template recursion follows the input's nesting (see kDeepInput).
    *X().xsltMaxDepth = 6 * kMaxElementDepth;
    *X().xsltMaxVars = 40 * kMaxElementDepth;
    X().xsltRegisterExtModuleFunction(BAD_CAST "node-set", BAD_CAST kMsxslNamespace, msxslNodeSet);
    securityPrefs();
  });
  ensureLibraries();
}

// ------------------------------------------------------------------ transforms
// The compiled form of a stylesheet document, made again after an edit.
// libxslt keeps the document it compiles, so it gets a copy.
std::shared_ptr<xsltStylesheet> stylesheetOf(const IXMLDOMNodePtr& stylesheet) {
  if (!stylesheet) throwError(E_INVALIDARG, "The stylesheet argument is missing.");
  DocumentImpl* d = Internals::doc(stylesheet.GetInterfacePtr());
  std::lock_guard l(d->mu);
  // An edit is detected by the counter: with compiledAt 7 and modCount 8 the stylesheet is
  // compiled again. Callers hold a shared_ptr, so a transform that is still running keeps the old
  // one alive.
  if (d->compiled && d->compiledAt == d->modCount) return d->compiled;
  if (!xmlDocGetRootElement(d->xdoc)) throwError(E_FAIL, "The stylesheet document is empty.");
  xmlDocPtr copy = xmlCopyDoc(d->xdoc, 1);
  if (!copy) throw _com_error(E_OUTOFMEMORY);
  copy->_private = nullptr;
  // Must exist before parsing starts, as it receives the messages that explain a failure.
  ErrorCapture errors;
  xsltStylesheetPtr style = X().xsltParseStylesheetDoc(copy);
  // libxslt can return a stylesheet object although it counted errors, and that is refused too.
  // Such an object owns the copy and frees it; with no object, the copy is still ours to free.
  if (!style || style->errors > 0) {
    if (style) X().xsltFreeStylesheet(style);
    else xmlFreeDoc(copy);
    throwError(E_FAIL, errors.message("The stylesheet is not valid XSLT."));
  }
  d->compiled = std::shared_ptr<xsltStylesheet>(style, X().xsltFreeStylesheet);
  d->compiledAt = d->modCount;
  return d->compiled;
}

// Imported stylesheets are searched too, since an xsl:strip-space in any of them applies to the
// input.
bool stripsSpace(xsltStylesheetPtr style) {
  for (xsltStylesheetPtr s = style; s; s = X().xsltNextImport(s))
    if (s->stripSpaces || s->stripAll) return true;
  return false;
}

struct DocDeleter {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using DocHolder = std::unique_ptr<xmlDoc, DocDeleter>;

// One transform; recursion in libxslt follows the input's nesting.
struct Run {
  xsltStylesheetPtr style = nullptr;
  xmlDocPtr input = nullptr;
  xmlDocPtr result = nullptr;
  bool failed = false;
  bool outOfMemory = false;
  std::string error;

  void operator()() {
    ensureLibraries();
    // The capture is made here and not in apply(), because tErrors is per thread and this may run
    // on the large-stack thread.
    ErrorCapture errors;
    xsltTransformContextPtr ctxt = X().xsltNewTransformContext(style, input);
    if (!ctxt) {
      outOfMemory = true;
      return;
    }
    X().xsltSetCtxtSecurityPrefs(securityPrefs(), ctxt);
    result = X().xsltApplyStylesheetUser(style, input, nullptr, nullptr, nullptr, ctxt);
    // A result alone does not mean success: libxslt can return a partial tree after an error or a
    // stop, such as one from fail(). The state has to be read before the context is freed.
    failed = !result || ctxt->state == XSLT_STATE_ERROR || ctxt->state == XSLT_STATE_STOPPED;
    X().xsltFreeTransformContext(ctxt);
    if (failed) {
      if (result) xmlFreeDoc(result);
      result = nullptr;
      error = errors.message("The transformation failed.");
    }
  }
};

// Inputs nested deeper than this run on a thread with a large stack: a
// query tree of a few thousand words recurses that deep in the templates.
constexpr int kDeepInput = 256;
// 512 << 20 is 536870912 bytes, or 512 MiB.
constexpr size_t kLargeStack = size_t(512) << 20;  // address space; touched only as used

// Walks the tree without recursion, so deep input cannot exhaust the stack here. Only elements
// that have children count: <a><b/></a> gives 1 and <a><b>t</b></a> gives 2.
int maxDepth(xmlDocPtr doc) {
  int depth = 0, deepest = 0;
  xmlNodePtr n = doc->children;
  while (n) {
    if (n->type == XML_ELEMENT_NODE && n->children) {
      ++depth;
      deepest = std::max(deepest, depth);
      n = n->children;
      continue;
    }
    // Climbs until a node has a next sibling, taking back one level for each element left.
    // Reaching the document node, or no parent, ends the walk.
    while (n && !n->next) {
      n = n->parent;
      if (!n || n->type == XML_DOCUMENT_NODE) return deepest;
      --depth;
    }
    if (n) n = n->next;
  }
  return deepest;
}

// Waits for the thread to end, so the reference to the caller's Run stays valid and the document
// lock held by apply() covers the whole transform. If the thread cannot be started, this is
// reported as out of memory.
void runOnLargeStack(Run& run) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kLargeStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        (*static_cast<Run*>(p))();
        return nullptr;
      },
      &run);
  pthread_attr_destroy(&attr);
  if (rc != 0) run.outOfMemory = true;
  else pthread_join(thread, nullptr);
}

// Runs the transform of the source node; the result tree. Extension
// functions may run on another thread than the caller's (deep inputs).
DocHolder apply(const IXMLDOMNode* source, xsltStylesheetPtr style) {
  DocumentImpl* d = Internals::doc(source);
  xmlNodePtr node = Internals::node(source);
  // Held during the whole transform: libxslt may work on the document's own tree, from which the
  // declaration is taken out for a time.
  std::lock_guard l(d->mu);
  DocHolder copy;
  xmlDocPtr input = d->xdoc;
  // libxslt strips whitespace in its input in place, and takes a document:
  // an element, or a stylesheet with xsl:strip-space, gets a copy.
  if (node->type != XML_DOCUMENT_NODE || stripsSpace(style)) {
    copy.reset(xmlNewDoc(BAD_CAST "1.0"));
    if (!copy) throw _com_error(E_OUTOFMEMORY);
    if (node->type == XML_DOCUMENT_NODE) {
      for (xmlNodePtr c = node->children; c; c = c->next) {
        // The DTD is not carried over to the copy; the other top-level nodes, comments and
        // processing instructions included, are.
        if (c->type == XML_DTD_NODE) continue;
        xmlNodePtr k = xmlDocCopyNode(c, copy.get(), 1);
        if (k) xmlAddChild(reinterpret_cast<xmlNodePtr>(copy.get()), k);
      }
    } else if (node->type == XML_ELEMENT_NODE) {
      xmlNodePtr k = xmlDocCopyNode(node, copy.get(), 1);
      if (k) {
        xmlDocSetRootElement(copy.get(), k);
        // The element may use prefixes declared on ancestors that were not copied, so the missing
        // declarations are added to the copy.
        xmlReconciliateNs(copy.get(), k);
      }
    } else {
      throwError(E_FAIL, "Only documents and elements can be transformed.");
    }
    input = copy.get();
  }
  // The XML declaration is no node of the XPath data model.
  xmlNodePtr declaration = nullptr;
  // A tree can hold the declaration as a processing instruction named "xml". Left in place,
  // templates that match processing instructions would see it.
  if (input->children && input->children->type == XML_PI_NODE &&
      xmlStrEqual(input->children->name, BAD_CAST "xml")) {
    declaration = input->children;
    xmlUnlinkNode(declaration);
  }
  Run run;
  run.style = style;
  run.input = input;
  if (maxDepth(input) > kDeepInput) runOnLargeStack(run);
  else run();
  // Put back before any of the throws below, since input may be the caller's own document, which
  // must come out unchanged. In a copy, it is then freed along with the tree.
  if (declaration) {
    if (input->children) xmlAddPrevSibling(input->children, declaration);
    else xmlAddChild(reinterpret_cast<xmlNodePtr>(input), declaration);
  }
  if (run.outOfMemory) throw _com_error(E_OUTOFMEMORY);
  bool failed = run.failed;
  DocHolder result(run.result);
  if (failed) throwError(E_FAIL, run.error);
  return result;
}

// Returning len tells libxml2 that the whole block was taken.
int appendTo(void* context, const char* buffer, int len) {
  static_cast<std::string*>(context)->append(buffer, size_t(len));
  return len;
}

// With utf8 set, the output is UTF-8 whatever the stylesheet asks for. Otherwise the encoding of
// the stylesheet counts, and UTF-8 if none is given.
std::string serialize(xmlDocPtr result, xsltStylesheetPtr style, bool utf8) {
  const char* name = "UTF-8";
  if (!utf8) {
    const xmlChar* encoding = nullptr;
    // The search starts at the main stylesheet, so its encoding wins over an imported one.
    for (xsltStylesheetPtr s = style; s && !encoding; s = X().xsltNextImport(s)) encoding = s->encoding;
    if (encoding) name = reinterpret_cast<const char*>(encoding);
  }
  xmlCharEncodingHandlerPtr encoder = xmlFindCharEncodingHandler(name);
  if (!encoder) throwError(E_FAIL, std::string("The output encoding is not supported: ") + name);
  std::string text;
  xmlOutputBufferPtr out = xmlOutputBufferCreateIO(appendTo, nullptr, &text, encoder);
  if (!out) throw _com_error(E_OUTOFMEMORY);
  int written = X().xsltSaveResultTo(out, result, style);
  // Closing flushes the last bytes into text, so it must happen before the return. It stands first
  // in the condition so that the buffer is also released when saving failed.
  if (xmlOutputBufferClose(out) < 0 || written < 0)
    throwError(E_FAIL, "The result of the transformation cannot be written.");
  return text;
}

}  // namespace

void registerXsltExtensionFunction(const std::string& namespaceURI, const std::string& name,
                                   XsltExtensionFunction function) {
  if (namespaceURI.empty() || name.empty() || !function)
    throwError(E_INVALIDARG, "An extension function needs a namespace, a name and a body.");
  ensureXslt();
  std::unique_lock l(registry().mu);
  // libxslt is told of a name only once. Since it always calls callExtension, replacing the map
  // entry is enough to change the function, and calls under way finish with the old one.
  bool fresh = registry().functions.count({namespaceURI, name}) == 0;
  registry().functions[{namespaceURI, name}] = std::make_shared<XsltExtensionFunction>(std::move(function));
  if (fresh)
    X().xsltRegisterExtModuleFunction(reinterpret_cast<const xmlChar*>(name.c_str()),
                                  reinterpret_cast<const xmlChar*>(namespaceURI.c_str()), callExtension);
}

std::string IXMLDOMNode::transformNode(const IXMLDOMNodePtr& stylesheet) const {
  ensureXslt();
  // stylesheetOf() releases the stylesheet's lock before apply() takes the source's, so the two
  // locks are never held together here.
  std::shared_ptr<xsltStylesheet> style = stylesheetOf(stylesheet);
  DocHolder result = apply(this, style.get());
  return serialize(result.get(), style.get(), true);
}

void IXMLDOMNode::transformNodeToObject(const IXMLDOMNodePtr& stylesheet, std::ostream& output) const {
  ensureXslt();
  std::shared_ptr<xsltStylesheet> style = stylesheetOf(stylesheet);
  DocHolder result = apply(this, style.get());
  // The result is serialized completely before the first write, so a failed transform leaves the
  // stream untouched.
  std::string bytes = serialize(result.get(), style.get(), false);
  output.write(bytes.data(), std::streamsize(bytes.size()));
  if (!output) throwError(E_FAIL, "The result of the transformation cannot be written.");
}

void IXMLDOMNode::transformNodeToObject(const IXMLDOMNodePtr& stylesheet,
                                        const IXMLDOMDocumentPtr& output) const {
  if (!output) throwError(E_INVALIDARG, "The output document is missing.");
  ensureXslt();
  std::shared_ptr<xsltStylesheet> style = stylesheetOf(stylesheet);
  DocHolder result = apply(this, style.get());
  // The result shares the stylesheet's dictionary by reference counting;
  // it becomes the output's own tree.
  result->type = XML_DOCUMENT_NODE;
  auto* target = static_cast<DocumentImpl*>(output.GetInterfacePtr());
  // The output is locked only after the source's lock has been released, so a document may also
  // receive the result of its own transform.
  std::lock_guard l(target->mu);
  auto* error = new IXMLDOMParseError;
  target->parseError = IXMLDOMParseErrorPtr(error);
  // release() hands the tree over to the target; the holder no longer frees it.
  target->replaceTree(result.release());
}

}  // namespace MSXML2
