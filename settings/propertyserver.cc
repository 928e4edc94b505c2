#include "settings/propertyserver.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char kEmptyDocument[] = "<properties/>";

MSXML2::IXMLDOMDocument2Ptr newDocument() {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  document->setProperty("SelectionLanguage", "XPath");
  document->put_async(VARIANT_FALSE);
  document->put_validateOnParse(VARIANT_FALSE);
  return document;
}

// The "/" before the last step. One inside a predicate or a quoted literal
// ("property[@name='a/b']") separates nothing: splitting there could only
// give an expression that does not parse.
size_t lastStepSeparator(const std::string& xpath) {
  size_t separator = std::string::npos;
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < xpath.size(); ++i) {
    char c = xpath[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (depth > 0) --depth;
    } else if (c == '/' && depth == 0) {
      separator = i;
    }
  }
  return separator;
}

// A text that does not parse is refused with the parser's code and reason.
MSXML2::IXMLDOMDocument2Ptr parseValue(const std::string& text) {
  MSXML2::IXMLDOMDocument2Ptr parsed = newDocument();
  if (parsed->loadXML(text) != VARIANT_TRUE) {
    MSXML2::IXMLDOMParseErrorPtr error = parsed->get_parseError();
    _com_issue_errorex(error->get_errorCode(), error->get_reason());
  }
  return parsed;
}

}  // namespace

CPropertyServer::CPropertyServer() : logger("PRP", true, true) {
  try {
    document = newDocument();
    document->loadXML(kEmptyDocument);
  } catch (const _com_error&) {
    // Every later call that needs the document fails with its own COM error.
  }
}

CPropertyServer::~CPropertyServer() = default;

bool CPropertyServer::load(const std::string& path) {
  QOR::Mutex hold(lock);
  bool exists = ::access(path.c_str(), F_OK) == 0;
  bool loaded = document->load(_variant_t(path)) == VARIANT_TRUE;
  if (!loaded && exists) {
    MSXML2::IXMLDOMParseErrorPtr error = document->get_parseError();
    logger.write("load failed: " + error->get_reason() + "\tsrctext: " + error->get_srcText() +
                 "\turl: " + error->get_url() + "\tfpos: " + std::to_string(error->get_filepos()) +
                 "\tline: " + std::to_string(error->get_line()) +
                 "\tlinepos: " + std::to_string(error->get_linepos()) + "\n");
    // The next save would replace the only copy of what the user had.
    const std::string kept = path + ".bad";
    if (std::rename(path.c_str(), kept.c_str()) == 0)
      logger.write("the unreadable file is kept as " + kept + "\n");
    else
      logger.write("cannot keep the unreadable file as " + kept + ": " + std::strerror(errno) +
                   "\n");
  }
  if (!loaded) document->loadXML(kEmptyDocument);
  return loaded;
}

void CPropertyServer::save(const std::string& path) {
  QOR::Mutex hold(lock);
  try {
    // The document layer writes a new file beside the target, flushes it
    // and renames it over the old one.
    document->save(_variant_t(path));
  } catch (const _com_error& e) {
    logger.write("save failed: " + std::to_string(e.Error()) + "\n");
    throw;
  }
}

_variant_t CPropertyServer::getXPath(const std::string& xpath, _variant_t defaultValue) {
  QOR::Mutex hold(lock);
  MSXML2::IXMLDOMNodePtr node = document->selectSingleNode(xpath);
  if (!node) return defaultValue;
  _variant_t value = node->get_nodeValue();
  if (value.vt == VT_NULL) return _variant_t(node->get_xml());
  return value;
}

void CPropertyServer::setXPath(const std::string& xpath, const _variant_t& value) {
  QOR::Mutex hold(lock);
  MSXML2::IXMLDOMNodePtr node = ensureNode(xpath, true);
  switch (node->get_nodeType()) {
    case MSXML2::NODE_DOCUMENT:
      if (value.isMissing()) {
        document->loadXML("");
      } else {
        // Parsed apart first, so that a bad text cannot wipe the settings.
        std::string text = _bstr_t(value);
        parseValue(text);
        document->loadXML(text);
      }
      break;
    case MSXML2::NODE_ELEMENT: {
      MSXML2::IXMLDOMNodePtr parent = node->get_parentNode();
      if (value.isMissing()) {
        parent->removeChild(node);
      } else {
        MSXML2::IXMLDOMDocument2Ptr replacement = parseValue(_bstr_t(value));
        parent->replaceChild(replacement->get_documentElement(), node);
      }
      break;
    }
    default:
      node->put_nodeValue(value);
      break;
  }
}

MSXML2::IXMLDOMNodePtr CPropertyServer::ensureNode(const std::string& xpath, bool leaf) {
  QOR::Mutex hold(lock);
  MSXML2::IXMLDOMNodePtr node = document->selectSingleNode(xpath);
  if (node) return node;

  size_t separator = lastStepSeparator(xpath);
  if (separator == std::string::npos) return nullptr;
  const std::string path = xpath.substr(0, separator);
  const std::string step = xpath.substr(separator + 1);
  const size_t bracket = step.find('[');
  const std::string name = step.substr(0, bracket);
  const std::string predicate = bracket == std::string::npos ? std::string() : step.substr(bracket);

  MSXML2::IXMLDOMNodePtr parent =
      path.empty() ? MSXML2::IXMLDOMNodePtr(document) : ensureNode(path, false);

  MSXML2::IXMLDOMNodePtr created;
  if (name == "text()") {
    created = parent->appendChild(document->createTextNode(""));
  } else if (!name.empty() && name[0] == '@') {
    MSXML2::IXMLDOMAttributePtr attribute = document->createAttribute(name.substr(1));
    MSXML2::IXMLDOMElementPtr element = parent;
    element->setAttributeNode(attribute);
    created = attribute;
  } else {
    created = parent->appendChild(document->createElement(name));
  }
  if (!predicate.empty() && !leaf) throw CCreationException();
  return created;
}
