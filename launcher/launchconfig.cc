/*
 * Keeps the launch XML in a DOM document, reads the target's settings from it and later adds the
 * exit code to that same document. parse fills the public fields, while xml and appendResult work
 * on the document itself, so later edits to the fields do not show in the XML.
 */
#include "launcher/launchconfig.h"

#include <cctype>

int32_t parseDecimal(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    // Stopping past 2^32 keeps the multiplication within 64 bits. The cast below keeps the low 32
    // bits, so "4294967295" gives -1.
    if (value > (int64_t(1) << 32)) break;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

CLaunchConfig::CLaunchConfig() {
  try {
    document_ = MSXML2::createDOMDocument(true);
    document_->setProperty("SelectionLanguage", "XPath");
  } catch (const _com_error&) {
    document_ = nullptr;
  }
}

HRESULT CLaunchConfig::parse(const std::string& text) {
  try {
    // A text that does not parse leaves the document empty; the selection
    // below then fails.
    document_->loadXML(text);
    // Set before the fields are checked, so xml() returns the loaded document even when an element
    // is missing.
    parsed_ = true;
    MSXML2::IXMLDOMNodePtr application = document_->selectSingleNode("//application");
    if (!application) return E_POINTER;
    auto child = [&](const char* element, std::string* value) {
      MSXML2::IXMLDOMNodePtr node = application->selectSingleNode(element);
      if (!node) return false;
      *value = node->get_text();
      return true;
    };
    std::string value;
    if (!child("name", &name)) return E_POINTER;
    if (!child("priority", &value)) return E_POINTER;
    priority = parseDecimal(value);
    if (!child("timeout", &value)) return E_POINTER;
    timeout = parseDecimal(value);
    if (!child("debug", &value)) return E_POINTER;
    debug = value == "true";
    MSXML2::IXMLDOMNodePtr cmdline = application->selectSingleNode("cmdline");
    if (!cmdline) return E_POINTER;
    // Rebuilt from scratch, as the arguments are, so a second parse does not add to the first.
    // Name /bin/x with arguments "a b" and "c" gives "/bin/x" in quotes, TAB, a b, TAB, c.
    commandLine = "\"" + name + "\"";
    arguments.clear();
    MSXML2::IXMLDOMNodeListPtr list = cmdline->selectNodes("argument");
    for (long i = 0; i < list->get_length(); ++i) {
      arguments.push_back(list->get_item(i)->get_text());
      commandLine += "\t" + arguments.back();
    }
    return S_OK;
  } catch (const _com_error& e) {
    return e.Error();
  }
}

std::string CLaunchConfig::xml() const {
  if (!parsed_ || !document_) return {};
  try {
    return document_->get_xml();
  } catch (const _com_error&) {
    return {};
  }
}

HRESULT CLaunchConfig::appendResult(int32_t code) {
  try {
    MSXML2::IXMLDOMNodePtr root = document_->selectSingleNode("//qorLaunch");
    if (!root) return E_POINTER;
    MSXML2::IXMLDOMElementPtr result = document_->createElement("result");
    result->setAttribute("code", _variant_t(static_cast<long>(code)));
    // Earlier results stay: each call adds one more element.
    root->appendChild(result);
    return S_OK;
  } catch (const _com_error& e) {
    return e.Error();
  }
}
