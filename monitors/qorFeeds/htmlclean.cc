#include "monitors/qorFeeds/htmlclean.h"

#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <strings.h>

#include <cctype>
#include <memory>
#include <vector>

namespace {

bool isRemovedElement(const xmlChar* name) {
  static const char* const kRemoved[] = {"script", "iframe", "frame", "frameset", "object",
                                         "embed",  "applet", "form"};
  for (const char* removed : kRemoved)
    if (strcasecmp(reinterpret_cast<const char*>(name), removed) == 0) return true;
  return false;
}

// Browsers skip blanks and control characters inside a scheme.
bool isScriptAddress(const std::string& value) {
  std::string compact;
  for (unsigned char c : value)
    if (c > ' ') compact.push_back(char(std::tolower(c)));
  return compact.compare(0, 11, "javascript:") == 0;
}

void clean(xmlNodePtr node) {
  for (xmlNodePtr child = node->children; child;) {
    xmlNodePtr next = child->next;
    if (child->type == XML_ELEMENT_NODE) {
      if (isRemovedElement(child->name)) {
        xmlUnlinkNode(child);
        xmlFreeNode(child);
        child = next;
        continue;
      }
      for (xmlAttrPtr attribute = child->properties; attribute;) {
        xmlAttrPtr following = attribute->next;
        const char* name = reinterpret_cast<const char*>(attribute->name);
        bool drop = strncasecmp(name, "on", 2) == 0;
        if (!drop) {
          xmlChar* value = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(attribute));
          drop = value && isScriptAddress(reinterpret_cast<const char*>(value));
          xmlFree(value);
        }
        if (drop) xmlRemoveProp(attribute);
        attribute = following;
      }
      clean(child);
    }
    child = next;
  }
}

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
  for (xmlNodePtr child = body->children; child; child = child->next)
    htmlNodeDumpFormatOutput(out, doc.get(), child, "UTF-8", 0);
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
