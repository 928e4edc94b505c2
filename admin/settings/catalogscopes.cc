/*
 * Edits a catalog's scope entries in the installation settings and passes them to the content
 * index. An edit goes through editScopes: read the "scopes" text, parse it, change the document,
 * write it all back. The way to the index starts from the whole catalog element instead and ends
 * in one setScopes call. The settings are read afresh for each operation, so no copy has to be
 * kept in step. The stub file deletion at the end stands apart from this and reports a refusal by
 * its result.
 */
#include "admin/settings/catalogscopes.h"

#include "admin/settings/folderaccess.h"
#include "admin/settings/secrets.h"
#include "catalog/catalogscope.h"
#include "indexsvc/qorlumorasvc.h"
#include "platform/com/com.h"
#include "runtime/files.h"
#include "runtime/logger.h"

#include <functional>
#include <vector>

namespace {

std::string catalogPath(const std::string& catalogName) {
  return "/*/CIS/catalogs/catalog[@catalog-name='" + catalogName + "']";
}

IqorPropertiesPtr systemProperties() {
  IqorPropertiesPtr properties;
  ComCheck(properties.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL));
  return properties;
}

// The setting's text; a catalog that is not configured has none, which is
// an error for every caller.
std::string requiredSetting(const IqorPropertiesPtr& properties, const std::string& xpath) {
  VARIANT value;
  ComCheck(properties->getXPath(xpath, vtMissing, &value));
  _variant_t held(value);
  // The call can succeed without giving text, so the type is tested too; callers may then rely on
  // a string, though it can be empty.
  if (held.isMissing() || held.vt != VT_BSTR)
    _com_issue_errorex(DISP_E_TYPEMISMATCH, "The settings hold no " + xpath);
  return _bstr_t(held).str();
}

MSXML2::IXMLDOMDocument2Ptr parse(const std::string& xml, const std::string& what) {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  document->setProperty("SelectionLanguage", "XPath");
  // loadXML reports bad XML by its result and does not throw, so the parser's code and reason are
  // turned into the error here.
  if (document->loadXML(xml) != VARIANT_TRUE)
    _com_issue_errorex(document->get_parseError()->get_errorCode(),
                       what + " does not parse: " + document->get_parseError()->get_reason());
  return document;
}

// The entries of the catalog, edited by `edit`, then written back.
MSXML2::IXMLDOMElementPtr editScopes(const std::string& catalogName,
                                     const std::function<void(const MSXML2::IXMLDOMElementPtr&)>& edit) {
  const std::string path = catalogPath(catalogName) + "/scopes";
  IqorPropertiesPtr properties = systemProperties();
  MSXML2::IXMLDOMDocument2Ptr document = parse(requiredSetting(properties, path), path);
  MSXML2::IXMLDOMElementPtr scopes = document->selectSingleNode("/scopes");
  if (!scopes) _com_issue_errorex(E_FAIL, path + " is not a scopes element");
  // The write comes only after `edit` has returned; if it throws, the stored entries stay as they
  // were.
  edit(scopes);
  ComCheck(properties->setXPath(path, _variant_t(scopes->get_xml())));
  return scopes;
}

// The scope child whose "path" text is exactly `path`.
MSXML2::IXMLDOMElementPtr findScope(const MSXML2::IXMLDOMElementPtr& scopes, const std::string& path) {
  MSXML2::IXMLDOMNodeListPtr list = scopes->selectNodes("scope");
  for (long i = 0; i < list->get_length(); ++i) {
    MSXML2::IXMLDOMElementPtr scope = list->get_item(i);
    MSXML2::IXMLDOMNodePtr pathNode = scope ? scope->selectSingleNode("path") : nullptr;
    // Entries without a "path" are passed over here, while setCatalogScopesFromXml treats them as
    // an error.
    if (pathNode && pathNode->get_text() == path) return scope;
  }
  return nullptr;
}

void appendTextElement(const MSXML2::IXMLDOMElementPtr& parent, const std::string& name,
                       const std::string& text) {
  MSXML2::IXMLDOMElementPtr element = parent->get_ownerDocument()->createElement(name);
  element->put_text(text);
  parent->appendChild(element);
}

// The text of a child that must be there.
std::string childText(const MSXML2::IXMLDOMNodePtr& node, const char* name) {
  MSXML2::IXMLDOMNodePtr child = node->selectSingleNode(name);
  if (!child) _com_issue_errorex(E_POINTER, std::string("A scope without ") + name);
  return child->get_text();
}

std::string attributeText(const MSXML2::IXMLDOMElementPtr& element, const char* name) {
  _variant_t value = element->getAttribute(name);
  // A missing attribute comes back as a null variant, not as text, so the type test catches it.
  if (value.vt != VT_BSTR) _com_issue_errorex(E_POINTER, std::string("A stored account without ") + name);
  return _bstr_t(value).str();
}

}  // namespace

MSXML2::IXMLDOMElementPtr findOrAddScopeElement(const MSXML2::IXMLDOMElementPtr& scopes,
                                                const std::string& path, bool isPublic,
                                                bool exclude) {
  if (MSXML2::IXMLDOMElementPtr found = findScope(scopes, path)) return found;
  MSXML2::IXMLDOMElementPtr scope = scopes->get_ownerDocument()->createElement("scope");
  scopes->appendChild(scope);
  appendTextElement(scope, "path", path);
  appendTextElement(scope, "public", isPublic ? "true" : "false");
  // The two flags use different words: "public" is "true" or "false", while "include" is "yes" or
  // "no" and has the opposite sense of `exclude`, so an exclude of true writes "no".
  appendTextElement(scope, "include", exclude ? "no" : "yes");
  return scope;
}

void removeScopeElement(const MSXML2::IXMLDOMElementPtr& scopes, const std::string& path) {
  if (MSXML2::IXMLDOMElementPtr found = findScope(scopes, path)) scopes->removeChild(found);
}

MSXML2::IXMLDOMElementPtr addCatalogScope(const std::string& catalogName, const std::string& path,
                                          bool isPublic, bool exclude) {
  return editScopes(catalogName, [&](const MSXML2::IXMLDOMElementPtr& scopes) {
    findOrAddScopeElement(scopes, path, isPublic, exclude);
  });
}

void removeCatalogScope(const std::string& catalogName, const std::string& path) {
  editScopes(catalogName,
             [&](const MSXML2::IXMLDOMElementPtr& scopes) { removeScopeElement(scopes, path); });
}

void applyCatalogScopes(CCatalogAccessor& accessor, HWND ownerWindow) {
  const std::string path = catalogPath(accessor.getCatalogName());
  // Takes the whole catalog element, since setCatalogScopesFromXml selects "scopes/scope" below
  // it.
  MSXML2::IXMLDOMDocument2Ptr document = parse(requiredSetting(systemProperties(), path), path);
  setCatalogScopesFromXml(accessor, document->get_documentElement(), ownerWindow);
}

void setCatalogScopesFromXml(CCatalogAccessor& accessor,
                             const MSXML2::IXMLDOMElementPtr& catalogElement, HWND ownerWindow) {
  // The list is completed before the index is touched: an entry that throws leaves the index's
  // scopes unchanged, and a catalog without entries hands over an empty list.
  std::vector<CCatalogScope> list;
  MSXML2::IXMLDOMNodeListPtr scopes = catalogElement->selectNodes("scopes/scope");
  for (long i = 0; i < scopes->get_length(); ++i) {
    MSXML2::IXMLDOMNodePtr scope = scopes->get_item(i);
    const std::string path = childText(scope, "path");
    // "no", "Yes" and an empty text all exclude.
    const bool exclude = childText(scope, "include") != "yes";
    if (!isUncPath(path)) {
      list.emplace_back(path, exclude);
      continue;
    }
    MSXML2::IXMLDOMElementPtr account = findSecretsScope(path);
    // The dialog's return value carries no account, so the store is asked a second time. Without
    // an owner window no question is put, and the folder is just left out.
    if (!account && ownerWindow && askFolderAccount(ownerWindow, path)) account = findSecretsScope(path);
    if (!account) continue;
    list.emplace_back(path, exclude, _bstr_t(attributeText(account, "domain")),
                      _bstr_t(attributeText(account, "user")),
                      _bstr_t(attributeText(account, "password")));
  }
  accessor.setScopes(list);
}

bool deleteStubFiles(const std::string& folder, const std::string& pattern,
                     const std::string& userRepository, bool deleteReadOnly) {
  // Both paths have to start with "/" before they are compared: a folder "Mail" or an empty
  // repository is refused without asking isPathUnder.
  const bool absolute = !folder.empty() && folder[0] == '/' && !userRepository.empty() &&
                        userRepository[0] == '/';
  if (!absolute || !isPathUnder(userRepository, folder, false)) {
    static CSimpleLogger log("adm", true, true);
    log.write("Not deleting \"" + pattern + "\" in \"" + folder +
              "\": not a folder below the repository \"" + userRepository + "\"\n");
    return false;
  }
  deleteFiles(folder, pattern, false, true, true, deleteReadOnly);
  // True says that the path was accepted and the deletion was run, not that any file matched.
  return true;
}
