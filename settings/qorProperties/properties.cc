/*
 * Turns a section, key or relative path into an XPath below the document's root element, runs it
 * on the one settings document the module holds, and reports the outcome as an HRESULT. Text reads
 * pass through readText. Writes change the document first and then call saveChanges, so the file
 * is up to date before the method returns. Method bodies run as lambdas inside logged or quiet,
 * which keep exceptions from crossing the interface. The user folders hang on a repository
 * location that is itself a setting in the document.
 */
#include "settings/qorProperties/properties.h"

#include "runtime/files.h"

#include <sstream>

namespace qorproperties {

CExeModule::CExeModule() : logger("qorProperties.log", false, true) {}

std::string userXmlPath() { return makePath(getUserApplicationDataFolder(true), "user", "xml"); }

std::string configXmlPath() {
  return makePath(getUserApplicationDataFolder(true), "config", "xml");
}

std::string convertedConfigXmlPath() {
  return makePath(getUserApplicationDataFolder(true), "config_converted", "xml");
}

}  // namespace qorproperties

namespace {

using qorproperties::_Module;

// The program's one document; a program that could not even make it fails
// every call instead of crashing.
CPropertyServer& settings() {
  // This call throws, so the dereference below is not reached without a document; the wrappers
  // then return the failure to the caller.
  if (!_Module.server) _com_issue_errorex(E_UNEXPECTED, "The settings document is not available.");
  return *_Module.server;
}

std::string propertyPath(const std::string& section, const std::string& key) {
  return "/*/" + section + "/property[@name=\"" + key + "\"]/@value";
}

std::string hex(HRESULT hr) {
  std::ostringstream text;
  // The cast gives the unsigned 32-bit form, so E_FAIL is logged as 80004005.
  text << std::hex << uint32_t(hr);
  return text.str();
}

// What the caller of a write learns when a step with a predicate had to be
// created in the middle of its path.
constexpr const char kCreationFailure[] =
    "A step of the path that carries a condition matches nothing and cannot be created.";

}  // namespace

CProperties::CProperties() : logger("prp", true, true) {}

// Methods pass their own __LINE__, so a log entry points at the method that failed and not at this
// template. CCreationException needs a handler of its own because it derives from neither
// _com_error nor std::exception.
template <class Body>
HRESULT CProperties::logged(int line, Body&& body) {
  try {
    body();
    return S_OK;
  } catch (const _com_error& e) {
    logger.write("COM error " + hex(e.Error()) + "\n", __FILE__, line);
    // Takes no argument and works on the exception in flight, so it has to be called inside the
    // handler.
    return ComResultOfCurrentException();
  } catch (const std::exception& e) {
    logger.write(std::string(e.what()) + "\n", __FILE__, line);
    return ComResultOfCurrentException();
  } catch (const CPropertyServer::CCreationException&) {
    logger.write(std::string(kCreationFailure) + "\n", __FILE__, line);
    return ComReportError(E_FAIL, kCreationFailure);
  } catch (...) {
    logger.write("unknown exception\n", __FILE__, line);
    return ComReportError(E_FAIL, "unknown exception");
  }
}

template <class Body>
HRESULT CProperties::quiet(Body&& body) {
  try {
    body();
    return S_OK;
  } catch (const CPropertyServer::CCreationException&) {
    // Has to stand before the catch-all, which would otherwise take this exception and lose its
    // message.
    return ComReportError(E_FAIL, kCreationFailure);
  } catch (...) {
    return ComResultOfCurrentException();
  }
}

// The default decides what a missing node means to the client: getProperty, getElementValue and
// getElementProperty pass vtMissing and fail, while the other readers pass "" and succeed with an
// empty text.
std::string CProperties::readText(const std::string& xpath, const _variant_t& defaultValue) {
  return _bstr_t(settings().getXPath(xpath, defaultValue));
}

// Writes the file even when nothing changed; saveChanges is the variant that may skip the write.
void CProperties::saveDocument() { settings().save(qorproperties::userXmlPath()); }

// A write that left the document as the file holds it (a frame that closes
// stores its place and flags unchanged) rewrites nothing.
void CProperties::saveChanges() { settings().saveChanges(qorproperties::userXmlPath()); }

void CProperties::write(const std::string& xpath, const _variant_t& value) {
  settings().setXPath(xpath, value);
  // Not reached when setXPath throws, so a refused write does not touch the file.
  saveChanges();
}

std::string CProperties::repositoryFolder() {
  // Read from the document on each call, so a changed location moves the user folders from the
  // next call on.
  return _bstr_t(settings().getXPath("/*/repository/user/@location",
                                          _variant_t(getUserApplicationDataFolder(true))));
}

std::string CProperties::userFolder(const char* name) {
  return makePath(repositoryFolder(), name, "");
}

// ---------------------------------------------------------------- IProperties

HRESULT CProperties::getProperty(BSTR section, BSTR key, BSTR* value) {
  return logged(__LINE__, [&] { *value = readText(propertyPath(section, key), vtMissing); });
}

HRESULT CProperties::getSectionXML(BSTR section, BSTR* xml) {
  return logged(__LINE__, [&] {
    const std::string path = "/*/" + section;
    _variant_t result = settings().getXPath(path, vtMissing);
    if (result.isMissing()) {
      settings().setXPath(path, vtMissing);
      result = settings().getXPath(path, vtMissing);
    }
    *xml = _bstr_t(result);
  });
}

HRESULT CProperties::save() {
  return logged(__LINE__, [&] { saveDocument(); });
}

// On a document without the section "general", writing key "skin" first creates general and a bare
// property and throws. The handler names that property "skin", and the repeated write then matches
// it and only has to add @value.
HRESULT CProperties::setProperty(BSTR section, BSTR key, BSTR value) {
  return logged(__LINE__, [&] {
    const std::string path = propertyPath(section, key);
    try {
      settings().setXPath(path, _variant_t(value));
    } catch (const CPropertyServer::CCreationException&) {
      // The server appended a nameless "property" element: name it, then
      // the value finds its place.
      settings().setXPath("/*/" + section + "/property[not( @name )]/@name", _variant_t(key));
      settings().setXPath(path, _variant_t(value));
    }
    // Saves once, after both name and value are in place, so this call does not write the
    // half-made element to the file.
    saveChanges();
  });
}

HRESULT CProperties::setSectionXML(BSTR section, BSTR xml) {
  // The text must be the markup of a whole element, such as "<servers><server/></servers>" for the
  // section "servers", because it replaces the section's element itself.
  return logged(__LINE__, [&] { write("/*/" + section, _variant_t(xml)); });
}

HRESULT CProperties::getApplicationDirectoryPath(BSTR* path) {
  // Despite the name this is the repository folder; the folder of the program file comes from
  // getExecutableDirectoryPath.
  return logged(__LINE__, [&] { *path = repositoryFolder(); });
}

HRESULT CProperties::getExecutableDirectoryPath(BSTR* path) {
  return logged(__LINE__, [&] { *path = getDirectoryPath(getExecutablePath()); });
}

HRESULT CProperties::getElementValue(BSTR section, BSTR key, BSTR* value) {
  // An element that exists but holds no text has no text node, so it fails here just like a
  // missing element; getElementValueByPath gives "" for both.
  return logged(__LINE__, [&] { *value = readText("/*/" + section + "/" + key + "/text()", vtMissing); });
}

HRESULT CProperties::setElementValue(BSTR section, BSTR key, BSTR value) {
  return logged(__LINE__, [&] { write("/*/" + section + "/" + key + "/text()", _variant_t(value)); });
}

HRESULT CProperties::getSectionAttribute(BSTR section, BSTR attribute, BSTR* value) {
  return logged(__LINE__, [&] { *value = readText("/*/" + section + "/@" + attribute, ""); });
}

HRESULT CProperties::setSectionAttribute(BSTR section, BSTR attribute, BSTR value) {
  return logged(__LINE__, [&] { write("/*/" + section + "/@" + attribute, _variant_t(value)); });
}

HRESULT CProperties::getElementByPath(BSTR xpath, BSTR* xml) {
  return logged(__LINE__, [&] { *xml = readText("/*/" + xpath, ""); });
}

HRESULT CProperties::getAttributeByPath(BSTR xpath, BSTR attribute, BSTR* value) {
  return logged(__LINE__, [&] { *value = readText("/*/" + xpath + "/@" + attribute, ""); });
}

HRESULT CProperties::setElementByPath(BSTR xpath, BSTR xml, VARIANT_BOOL) {
  return logged(__LINE__, [&] { write("/*/" + xpath, _variant_t(xml)); });
}

HRESULT CProperties::setAttributeByPath(BSTR xpath, BSTR attribute, BSTR value) {
  return logged(__LINE__, [&] { write("/*/" + xpath + "/@" + attribute, _variant_t(value)); });
}

HRESULT CProperties::getElementValueByPath(BSTR xpath, BSTR* value) {
  return logged(__LINE__, [&] { *value = readText("/*/" + xpath + "/text()", ""); });
}

HRESULT CProperties::setElementProperty(BSTR, BSTR, BSTR, BSTR) { return S_OK; }

HRESULT CProperties::getElementProperty(BSTR section, BSTR element, BSTR key, BSTR* value) {
  return logged(__LINE__, [&] {
    *value = readText(propertyPath(section + "/" + element, key), vtMissing);
  });
}

HRESULT CProperties::getUserEmailPath(BSTR* path) {
  return quiet([&] { *path = userFolder("email"); });
}

HRESULT CProperties::getUserStreamsPath(BSTR* path) {
  return quiet([&] { *path = userFolder("streams"); });
}

HRESULT CProperties::getUserPimPath(BSTR* path) {
  return quiet([&] { *path = userFolder("pim"); });
}

HRESULT CProperties::getUserFavoritesPath(BSTR* path) {
  return quiet([&] { *path = userFolder("favorites"); });
}

HRESULT CProperties::getUserScratchpadPath(VARIANT_BOOL create, BSTR* path) {
  return quiet([&] {
    std::string candidate = userFolder("scratchpad");
    if (!isDirectory(candidate)) {
      // An existing scratchpad folder wins whatever `create` says. When there is none,
      // VARIANT_TRUE creates it there, and another value falls back to a "scratchpad" folder under
      // streams, which is created too.
      if (create != VARIANT_TRUE) candidate = makePath(userFolder("streams"), "scratchpad", "");
      createDirectories(candidate);
    }
    *path = candidate;
  });
}

HRESULT CProperties::getUserFeedsPath(BSTR* path) {
  return quiet([&] { *path = userFolder("feeds"); });
}

// ---------------------------------------------------------------- IqorProperties

HRESULT CProperties::getXPath(BSTR xpath, VARIANT defaultValue, VARIANT* value) {
  // Hands the variant over without converting it to text, so a missing node with a vtMissing
  // default is a success here, unlike in getProperty.
  return logged(__LINE__, [&] { *value = settings().getXPath(xpath, defaultValue); });
}

HRESULT CProperties::setXPath(BSTR xpath, VARIANT value) {
  return logged(__LINE__, [&] { write(xpath, value); });
}

HRESULT CProperties::getApplicationDataPath(BSTR* path) { return getApplicationDirectoryPath(path); }

HRESULT CProperties::getTempPath(BSTR* path) {
  return quiet([&] {
    const std::string temp = userFolder("temp");
    // Runs before the path is handed out, so a failed creation reaches the caller as an error and
    // not as a path.
    createDirectories(temp);
    *path = temp;
  });
}
