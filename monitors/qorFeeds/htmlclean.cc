/*
 * Parses a fragment of remote HTML into a libxml2 tree, prunes the tree in place and writes what
 * is left back as text. cleanItemHtml wraps the fragment in a page, finds its body and runs clean
 * on it. clean walks depth first and settles for each element whether it stays, goes with its
 * content or gives way to its content. Elements and attributes stay only when a list names them,
 * so an unknown name does not survive. isWritableLink stands apart and judges a single address for
 * a caller that writes its own links.
 */
#include "monitors/qorFeeds/htmlclean.h"

#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <strings.h>

#include <cctype>
#include <initializer_list>
#include <memory>
#include <vector>

namespace {

// ASCII case does not count, so "SCRIPT" matches "script".
bool isNamed(const xmlChar* name, std::initializer_list<const char*> names) {
  for (const char* one : names)
    if (strcasecmp(reinterpret_cast<const char*>(name), one) == 0) return true;
  return false;
}

// Elements kept, with their attributes as kKeptAttributes says.
bool isKeptElement(const xmlChar* name) {
  return isNamed(name, {"a",      "abbr",    "address",    "article", "aside",  "b",      "bdi",
                        "bdo",    "big",     "blockquote", "br",      "caption", "center", "cite",
                        "code",   "col",     "colgroup",   "dd",      "del",    "details", "dfn",
                        "div",    "dl",      "dt",         "em",      "figcaption", "figure", "font",
                        "footer", "h1",      "h2",         "h3",      "h4",     "h5",     "h6",
                        "header", "hr",      "i",          "img",     "ins",    "kbd",    "li",
                        "main",   "mark",    "nobr",       "ol",      "p",      "pre",    "q",
                        "rp",     "rt",      "ruby",       "s",       "samp",   "section", "small",
                        "span",   "strike",  "strong",     "sub",     "summary", "sup",   "table",
                        "tbody",  "td",      "tfoot",      "th",      "thead",  "time",   "tr",
                        "tt",     "u",       "ul",         "var",     "wbr"});
}

// Elements whose content goes with them: what runs, loads, styles, submits
// or moves the page, and what a browser parses by other rules than the
// parser here (foreign content, raw text), where markup that looks inert
// here comes alive there. Any other element not kept is replaced by its
// content.
bool isDroppedWithContent(const xmlChar* name) {
  return isNamed(name, {"script",   "style",    "svg",      "math",     "iframe",  "frame",
                        "frameset", "object",   "embed",    "applet",   "form",    "meta",
                        "base",     "link",     "template", "noscript", "noembed", "noframes",
                        "title",    "head",     "textarea", "select",   "button",  "input",
                        "xmp",      "plaintext", "listing", "canvas",   "audio",   "video",
                        "source",   "track",    "param",    "dialog",   "portal",  "picture",
                        "map",      "area",     "option",   "optgroup", "datalist", "output",
                        "keygen",   "marquee",  "bgsound",  "image",    "isindex"});
}

// Handlers such as onclick go because they are not named here, and so does style. An attribute
// added here that holds an address must also join the list in cleanAttributes, or its address is
// kept unchecked.
bool isKeptAttribute(const xmlChar* name) {
  return isNamed(name, {"href",  "src",     "alt",     "title",   "width",       "height",
                        "align", "valign",  "border",  "colspan", "rowspan",     "cellpadding",
                        "cellspacing", "dir", "lang", "cite",    "datetime",    "start",
                        "type",  "color",   "face",    "size",    "nowrap",      "summary",
                        "abbr",  "scope",   "headers", "span",    "open",        "reversed",
                        "clear", "hspace",  "vspace",  "class"});
}

// An address kept in href, src or cite: a web or mail address, or one
// without a scheme (it resolves nowhere in the item's page). Browsers skip
// blanks and control characters inside a scheme.
bool isKeptAddress(const std::string& value) {
  std::string compact;
  for (unsigned char c : value)
    if (c > ' ') compact.push_back(char(std::tolower(c)));
  const size_t colon = compact.find(':');
  if (colon == std::string::npos) return true;
  // A colon ends a scheme only when no slash, question mark or hash comes before it. "/a:b" has
  // its delimiter at 0 and its colon at 2, so it is a path and is kept. "java script:x" was
  // compacted to "javascript:x", has no delimiter before the colon and fails the scheme test.
  const size_t delimiter = compact.find_first_of("/?#");
  if (delimiter != std::string::npos && delimiter < colon) return true;
  const std::string scheme = compact.substr(0, colon);
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

void cleanAttributes(xmlNodePtr element) {
  for (xmlAttrPtr attribute = element->properties; attribute;) {
    // xmlRemoveProp frees the attribute, so its successor is read first.
    xmlAttrPtr following = attribute->next;
    bool keep = !attribute->ns && isKeptAttribute(attribute->name);
    if (keep && isNamed(attribute->name, {"href", "src", "cite"})) {
      xmlChar* value = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(attribute));
      // Missing content counts as an empty address, which has no colon and is kept. The content is
      // a copy that has to be freed here.
      keep = isKeptAddress(value ? reinterpret_cast<const char*>(value) : "");
      xmlFree(value);
    }
    if (!keep) xmlRemoveProp(attribute);
    attribute = following;
  }
}

void clean(xmlNodePtr node) {
  for (xmlNodePtr child = node->children; child;) {
    // Read before the child can be freed. Content that replaces a child is put in front of it, so
    // this loop never visits it again; it must be finished by the time it moves up.
    xmlNodePtr next = child->next;
    const bool text = child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE ||
                      child->type == XML_ENTITY_REF_NODE;
    if (child->type == XML_ELEMENT_NODE && !isDroppedWithContent(child->name)) {
      // Children come first, because an unknown element hands them to its parent. With an unknown
      // x, "<x><script>s</script><b>t</b></x>" loses the script in this call and then x itself,
      // which leaves "<b>t</b>".
      clean(child);
      if (isKeptElement(child->name)) {
        cleanAttributes(child);
      } else {
        // Its content, already clean, takes its place.
        for (xmlNodePtr inner = child->children; inner;) {
          // Adding a text node beside another text node can merge the two and free the added one.
          // The successor is therefore read before the move, and inner is not touched after it.
          xmlNodePtr following = inner->next;
          xmlUnlinkNode(inner);
          xmlAddPrevSibling(child, inner);
          inner = following;
        }
        xmlUnlinkNode(child);
        xmlFreeNode(child);
      }
    } else if (!text) {
      // Dropped elements, comments, instructions.
      xmlUnlinkNode(child);
      xmlFreeNode(child);
    }
    child = next;
  }
}

// Searches in document order and returns the first body, or null when there is none or the node is
// null. The node still belongs to its document.
xmlNodePtr findBody(xmlNodePtr node) {
  for (; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (strcasecmp(reinterpret_cast<const char*>(node->name), "body") == 0) return node;
    if (xmlNodePtr found = findBody(node->children)) return found;
  }
  return nullptr;
}

}  // namespace

std::string cleanItemHtml(const std::string& html) {
  const std::string page = "<html><body>" + html + "</body></html>";
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      htmlReadMemory(page.data(), int(page.size()), nullptr, "UTF-8",
                     HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET),
      &xmlFreeDoc);
  if (!doc) return {};
  xmlNodePtr body = findBody(xmlDocGetRootElement(doc.get()));
  if (!body) return {};
  clean(body);
  std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buffer(xmlBufferCreate(), &xmlBufferFree);
  xmlOutputBufferPtr out =
      xmlOutputBufferCreateBuffer(buffer.get(), xmlFindCharEncodingHandler("UTF-8"));
  if (!out) return {};
  // Only the children are written, so the wrapping html and body tags do not come back, nor does
  // anything the parser placed outside the body.
  for (xmlNodePtr child = body->children; child; child = child->next)
    htmlNodeDumpFormatOutput(out, doc.get(), child, "UTF-8", 0);
  // Closing flushes what is still waiting in the output into the buffer, so it must come before
  // the buffer is read. The buffer itself stays with its own pointer.
  xmlOutputBufferClose(out);
  return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                     size_t(xmlBufferLength(buffer.get())));
}

bool isWritableLink(const std::string& address) {
  for (const char* scheme : {"http://", "https://", "mailto:"}) {
    const size_t n = std::char_traits<char>::length(scheme);
    if (address.size() > n && strncasecmp(address.c_str(), scheme, n) == 0) return true;
  }
  return false;
}
