#include "settings/propertyserver.h"

#include "runtime/files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

constexpr const char kEmptyDocument[] = "<properties/>";
constexpr int kReadAttempts = 3;

MSXML2::IXMLDOMDocument2Ptr newDocument() {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  document->setProperty("SelectionLanguage", "XPath");
  document->put_async(VARIANT_FALSE);
  document->put_validateOnParse(VARIANT_FALSE);
  return document;
}

// A write that nests deeper than this, or whose key is longer, is refused:
// the loader refuses a file nested beyond the XML layer's limit, and a
// path of thousands of steps is no settings key.
constexpr size_t kMaxKeySteps = 256;
constexpr size_t kMaxKeyLength = 16384;
// Steps of evaluation one expression may take: far beyond what any path
// over a settings document needs, yet a fraction of a second, so that one
// caller's expression cannot hold the server for every other caller.
constexpr unsigned long kMaxSelectionSteps = 10'000'000;

// The "/" that separate the steps of `xpath`. One inside a predicate or a
// quoted literal ("property[@name='a/b']") separates nothing: splitting
// there could only give an expression that does not parse.
std::vector<size_t> stepSeparators(const std::string& xpath) {
  std::vector<size_t> separators;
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
      separators.push_back(i);
    }
  }
  return separators;
}

void checkKeyLength(const std::string& xpath) {
  if (xpath.size() > kMaxKeyLength)
    _com_issue_errorex(E_INVALIDARG, "The settings key is longer than " +
                                         std::to_string(kMaxKeyLength) + " characters.");
}

void checkKeySteps(size_t steps) {
  if (steps > kMaxKeySteps)
    _com_issue_errorex(E_INVALIDARG, "The settings key has more than " +
                                         std::to_string(kMaxKeySteps) + " steps.");
}

// The elements from the document down to `node`, itself included.
size_t elementDepth(MSXML2::IXMLDOMNodePtr node) {
  size_t depth = 0;
  for (; node; node = node->get_parentNode())
    if (node->get_nodeType() == MSXML2::NODE_ELEMENT) ++depth;
  return depth;
}

// The deepest nesting of elements in the subtree of `root`, itself included.
size_t subtreeDepth(MSXML2::IXMLDOMNodePtr node) {
  if (!node || node->get_nodeType() != MSXML2::NODE_ELEMENT) return 0;
  size_t deepest = 0;
  size_t depth = 0;
  for (;;) {
    if (node->get_nodeType() == MSXML2::NODE_ELEMENT) {
      deepest = std::max(deepest, ++depth);
      if (MSXML2::IXMLDOMNodePtr child = node->get_firstChild()) {
        node = child;
        continue;
      }
      if (--depth == 0) return deepest;
    }
    // The node is done: on to the next sibling, leaving the finished levels.
    MSXML2::IXMLDOMNodePtr next = node->get_nextSibling();
    while (!next) {
      node = node->get_parentNode();
      if (--depth == 0) return deepest;
      next = node->get_nextSibling();
    }
    node = next;
  }
}

// An attribute's or text node's value as text.
std::string nodeText(const MSXML2::IXMLDOMNodePtr& node) { return _bstr_t(node->get_nodeValue()); }

// An attribute named xmlns is written as a namespace declaration: the
// next load would put every element below it in that namespace, out of
// reach of every key. A prefix is declared nowhere in a settings document.
void checkCreatedName(const std::string& name) {
  const std::string local = !name.empty() && name[0] == '@' ? name.substr(1) : name;
  if (local == "xmlns" || local.find(':') != std::string::npos)
    _com_issue_errorex(E_INVALIDARG,
                       "The settings key names \"" + local + "\": namespace declarations and prefixes are not settings.");
}

void checkDepth(size_t depth) {
  if (depth > size_t(MSXML2::kMaxElementDepth))
    _com_issue_errorex(MSXML2::XML_E_TOODEEP,
                       "The write would nest the settings deeper than " +
                           std::to_string(MSXML2::kMaxElementDepth) + " elements.");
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
  unread.clear();
  return readFile(path);
}

// A missing file gives the empty document. A file that does not parse is
// kept aside under a name of its own, so that the next save cannot replace
// the only copy of what the user had. A file that is there but cannot be
// read now (no access, no descriptor left, an I/O error) may be whole: it
// stays where it is, the read is tried again, and when it still fails the
// call fails; every later call reads it again before it touches the
// document, so nothing is ever saved over it.
bool CPropertyServer::readFile(const std::string& path) {
  inStep = false;
  unsaved.clear();
  for (int attempt = 1;; ++attempt) {
    // Taken before the read: a file replaced meanwhile then counts as
    // another version and is written over, never taken for the one read.
    const FileStamp stamp = stampOf(path);
    if (document->load(_variant_t(path)) == VARIANT_TRUE) {
      unread.clear();
      if (stamp.valid) {
        stepPath = path;
        stepStamp = stamp;
        inStep = true;
      }
      return true;
    }
    MSXML2::IXMLDOMParseErrorPtr error = document->get_parseError();
    const HRESULT code = error->get_errorCode();
    document->loadXML(kEmptyDocument);
    if (code == MSXML2::XML_E_FILENOTFOUND) {
      unread.clear();
      return false;
    }
    const bool readError = MSXML2::isLoadReadError(code);
    if (readError && attempt < kReadAttempts) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
      continue;
    }
    logger.write("load failed: " + error->get_reason() + "\tsrctext: " + error->get_srcText() +
                 "\turl: " + error->get_url() + "\tfpos: " + std::to_string(error->get_filepos()) +
                 "\tline: " + std::to_string(error->get_line()) +
                 "\tlinepos: " + std::to_string(error->get_linepos()) + "\n");
    if (!readError) {
      const std::string kept = moveAside(path, ".bad");
      if (!kept.empty()) {
        logger.write("the unreadable file is kept as " + kept + "\n");
        unread.clear();
        return false;
      }
      logger.write("cannot keep the unreadable file " + path + " aside: " + std::strerror(errno) +
                   "\n");
    }
    unread = path;
    _com_issue_errorex(code, "The settings file " + path + " cannot be read: " + error->get_reason());
  }
}

void CPropertyServer::readAgainIfUnread() {
  if (!unread.empty()) readFile(unread);
}

void CPropertyServer::save(const std::string& path) {
  QOR::Mutex hold(lock);
  readAgainIfUnread();
  inStep = false;
  try {
    // The document layer writes a new file beside the target, flushes it
    // and renames it over the old one; it refuses a document that it could
    // not load again.
    document->save(_variant_t(path));
  } catch (const _com_error& e) {
    logger.write("save failed: " + std::to_string(e.Error()) + "\n");
    // A document the layer refuses stays refused: whatever write brought in
    // what no file may hold would fail every later save of every caller.
    // The file holds the document as it was before those writes.
    if (e.Error() == E_INVALIDARG || e.Error() == MSXML2::XML_E_TOODEEP) {
      takeBackUnsaved();
      logger.write("the writes since the last save are taken back\n");
    }
    throw;
  }
  unsaved.clear();
  if (const FileStamp stamp = stampOf(path); stamp.valid) {
    stepPath = path;
    stepStamp = stamp;
    inStep = true;
  }
}

bool CPropertyServer::saveChanges(const std::string& path) {
  QOR::Mutex hold(lock);
  readAgainIfUnread();
  if (inStep && path == stepPath && stampOf(path) == stepStamp) return false;
  save(path);
  return true;
}

_variant_t CPropertyServer::getXPath(const std::string& xpath, _variant_t defaultValue) {
  QOR::Mutex hold(lock);
  MSXML2::SelectionLimit bounded(kMaxSelectionSteps);
  readAgainIfUnread();
  MSXML2::IXMLDOMNodePtr node = document->selectSingleNode(xpath);
  if (!node) return defaultValue;
  _variant_t value = node->get_nodeValue();
  if (value.vt == VT_NULL) return _variant_t(node->get_xml());
  return value;
}

void CPropertyServer::setXPath(const std::string& xpath, const _variant_t& value) {
  QOR::Mutex hold(lock);
  MSXML2::SelectionLimit bounded(kMaxSelectionSteps);
  readAgainIfUnread();
  const bool wasInStep = inStep;
  inStep = false;
  Creation created;
  try {
    MSXML2::IXMLDOMNodePtr node = ensureNode(xpath, true, created);
    // What takes the write back, should the save after it refuse the
    // document; what the write created goes with it.
    std::function<void()> takeBack;
    switch (node->get_nodeType()) {
      case MSXML2::NODE_DOCUMENT: {
        std::string before = document->get_xml();
        if (value.isMissing()) {
          document->loadXML("");
        } else {
          // Parsed and checked apart first, so that a bad text cannot wipe
          // the settings.
          std::string text = _bstr_t(value);
          MSXML2::IXMLDOMDocument2Ptr parsed = parseValue(text);
          if (MSXML2::IXMLDOMElementPtr root = parsed->get_documentElement())
            MSXML2::checkLoadable(root);
          document->loadXML(text);
        }
        // The text holds every write before this one, whose steps name
        // nodes that are no longer in the document.
        unsaved.clear();
        takeBack = [this, before = std::move(before)] { document->loadXML(before); };
        break;
      }
      case MSXML2::NODE_ELEMENT: {
        MSXML2::IXMLDOMNodePtr parent = node->get_parentNode();
        if (value.isMissing()) {
          MSXML2::IXMLDOMNodePtr next = node->get_nextSibling();
          parent->removeChild(node);
          takeBack = [parent, node, next] {
            if (next)
              parent->insertBefore(node, next);
            else
              parent->appendChild(node);
          };
        } else {
          MSXML2::IXMLDOMDocument2Ptr replacement = parseValue(_bstr_t(value));
          MSXML2::IXMLDOMElementPtr root = replacement->get_documentElement();
          checkDepth(elementDepth(parent) + subtreeDepth(root));
          // Checked before it goes in: the parser reads a little more than
          // a file may hold.
          MSXML2::checkLoadable(root);
          parent->replaceChild(root, node);
          MSXML2::IXMLDOMNodePtr in = root;
          takeBack = [parent, node, in] { parent->replaceChild(node, in); };
        }
        break;
      }
      default: {
        const std::string before = nodeText(node);
        node->put_nodeValue(value);
        // A value the next load could not read back would cost every
        // setting in the file.
        try {
          MSXML2::checkLoadable(node);
        } catch (const _com_error&) {
          if (!created.node) node->put_nodeValue(_variant_t(before));
          throw;
        }
        // The value the node had already: the document is as it was.
        inStep = wasInStep && !created.node && nodeText(node) == before;
        if (!created.node) takeBack = [node, before] { node->put_nodeValue(_variant_t(before)); };
        break;
      }
    }
    keepUnsaved(created);
    if (takeBack) unsaved.push_back(std::move(takeBack));
  } catch (const CCreationException&) {
    keepUnsaved(created);
    throw;  // the bare element stays for the caller to complete
  } catch (...) {
    undo(created);
    throw;
  }
}

MSXML2::IXMLDOMNodePtr CPropertyServer::ensureNode(const std::string& xpath, bool leaf) {
  QOR::Mutex hold(lock);
  MSXML2::SelectionLimit bounded(kMaxSelectionSteps);
  readAgainIfUnread();
  // The caller may change the document through the node.
  inStep = false;
  Creation created;
  try {
    MSXML2::IXMLDOMNodePtr node = ensureNode(xpath, leaf, created);
    keepUnsaved(created);
    return node;
  } catch (const CCreationException&) {
    keepUnsaved(created);
    throw;
  } catch (...) {
    undo(created);
    throw;
  }
}

// Selects the longest prefix of the path that exists, then creates the
// steps after it one below the other: a prefix of a path that selects a
// node selects one too, so a binary search finds it, and the new steps need
// no selection at all.
MSXML2::IXMLDOMNodePtr CPropertyServer::ensureNode(const std::string& xpath, bool leaf,
                                                   Creation& created) {
  checkKeyLength(xpath);
  const std::vector<size_t> separators = stepSeparators(xpath);
  checkKeySteps(separators.size());
  MSXML2::IXMLDOMNodePtr node = document->selectSingleNode(xpath);
  if (node || separators.empty()) return node;

  auto prefix = [&](size_t k) {
    return separators[k] == 0 ? MSXML2::IXMLDOMNodePtr(document)
                              : document->selectSingleNode(xpath.substr(0, separators[k]));
  };
  MSXML2::IXMLDOMNodePtr parent;
  size_t low = 0;
  size_t high = separators.size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (MSXML2::IXMLDOMNodePtr found = prefix(middle)) {
      parent = found;
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (!parent) return nullptr;

  struct Step {
    std::string name;
    bool predicate;
  };
  std::vector<Step> steps;
  size_t elements = 0;
  for (size_t k = low - 1; k < separators.size(); ++k) {
    const size_t begin = separators[k] + 1;
    const size_t end = k + 1 < separators.size() ? separators[k + 1] : xpath.size();
    const std::string step = xpath.substr(begin, end - begin);
    const size_t bracket = step.find('[');
    steps.push_back({step.substr(0, bracket), bracket != std::string::npos});
    const std::string& name = steps.back().name;
    checkCreatedName(name);
    if (name != "text()" && (name.empty() || name[0] != '@')) ++elements;
  }
  checkDepth(elementDepth(parent) + elements);

  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string& name = steps[i].name;
    MSXML2::IXMLDOMNodePtr made;
    if (name == "text()") {
      made = parent->appendChild(document->createTextNode(""));
    } else if (!name.empty() && name[0] == '@') {
      MSXML2::IXMLDOMAttributePtr attribute = document->createAttribute(name.substr(1));
      MSXML2::IXMLDOMElementPtr element = parent;
      element->setAttributeNode(attribute);
      made = attribute;
    } else {
      made = parent->appendChild(document->createElement(name));
    }
    if (!created.node) created = {parent, made};
    const bool last = i + 1 == steps.size();
    if (steps[i].predicate && !(last && leaf)) throw CCreationException();
    parent = made;
  }
  return parent;
}

void CPropertyServer::keepUnsaved(const Creation& created) {
  if (created.node) unsaved.push_back([this, created] { undo(created); });
}

// Newest first, so that each step finds the document as its write left it.
void CPropertyServer::takeBackUnsaved() {
  for (auto it = unsaved.rbegin(); it != unsaved.rend(); ++it) {
    try {
      (*it)();
    } catch (const _com_error& e) {
      logger.write("cannot take back a write: " + std::to_string(e.Error()) + "\n");
    }
  }
  unsaved.clear();
  inStep = false;
}

// Everything a failed write created hangs below the first node it made.
void CPropertyServer::undo(const Creation& created) {
  if (!created.node) return;
  try {
    if (created.node->get_nodeType() == MSXML2::NODE_ATTRIBUTE) {
      MSXML2::IXMLDOMElementPtr owner = created.parent;
      owner->removeAttributeNode(created.node);
    } else {
      created.parent->removeChild(created.node);
    }
  } catch (const _com_error& e) {
    logger.write("cannot take back what a failed write created: " + std::to_string(e.Error()) +
                 "\n");
  }
}
