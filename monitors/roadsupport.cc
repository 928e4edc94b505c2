#include "monitors/roadsupport.h"

#include "runtime/exceptions.h"
#include "runtime/files.h"
#include "settings/qorproperties.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

IPropertiesPtr userSettings() {
  IPropertiesPtr settings;
  ComCheck(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
  return settings;
}

std::string xpathOf(const CLSID& settingsClass, const std::string& xpath, const char* fallback) {
  IqorPropertiesPtr settings;
  ComCheck(settings.CreateInstance(settingsClass, nullptr, CLSCTX_ALL));
  VARIANT value;
  ComCheck(settings->getXPath(xpath, _variant_t(fallback), &value));
  return _bstr_t(value);
}

}  // namespace

std::string userAttribute(const char* element, const char* name) {
  BSTR value;
  ComCheck(userSettings()->getAttributeByPath(element, name, &value));
  return value;
}

void setUserAttribute(const char* element, const char* name, const std::string& value) {
  ComCheck(userSettings()->setAttributeByPath(element, name, value));
}

std::string userXPath(const std::string& xpath, const char* fallback) {
  return xpathOf(CLSID_Properties, xpath, fallback);
}

std::string systemXPath(const std::string& xpath, const char* fallback) {
  return xpathOf(CLSID_SystemProperties, xpath, fallback);
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

LONG numberOf(const std::string& text) {
  _variant_t value(text);
  value.ChangeType(VT_I4);
  return value.lVal;
}

std::string localIdStubPath(const std::string& folder, const std::string& localId,
                            const char* extension) {
  const LONG number = numberOf(localId);
  char subfolder[8];
  std::snprintf(subfolder, sizeof subfolder, "%02d", int(((number % 100) + 100) % 100));
  const std::string parent = makePath(folder, subfolder, "");
  createDirectories(parent);
  return makePath(parent, localId, extension);
}

void deleteStub(const std::string& stub, const std::string& path, const std::string& folder,
                const char* extension) {
  if (::unlink(stub.c_str()) == 0) return;
  if (getFileExtension(path) == extension && isPathUnder(folder, path, false))
    ::unlink(path.c_str());
}
