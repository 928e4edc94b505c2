/*
 * Reads the settings that steer the viewer's start and writes its registration. The settings
 * questions go through `readText`, which asks a settings object for one XPath and turns the answer
 * into a string; a new object is created for each question, so no state is kept between calls.
 * Registration and unregistration share `streamType`, so both name the same extension and MIME
 * type.
 */
#include "viewer/shell/program/startup.h"

#include "indexsvc/qorlumorasvc.h"
#include "platform/com/com.h"
#include "platform/win/registry.h"
#include "runtime/documenttype.h"
#include "runtime/oneuser.h"
#include "runtime/registrykey.h"
#include "settings/qorproperties.h"

#include <strings.h>

namespace viewerstartup {

namespace {

// Names stand without their hyphen or slash, which `scanCommandLine` has already stepped over.
constexpr struct {
  const char* name;
  Switch value;
} kSwitches[] = {{"UnregServer", Switch::UnregServer},
                 {"RegServer", Switch::RegServer},
                 {"Automation", Switch::Automation},
                 {"Embedding", Switch::Embedding},
                 {"querybar", Switch::QueryBar}};

constexpr char kAppId[] = "{A8CE821B-35B2-4563-A5A0-66A89D9F6F81}";

// Throws `_com_error` when the call fails. A value that is not a string reads as empty text, so a
// caller that must tell absent from empty passes `vtMissing` and looks at `missing`.
std::string readText(IqorProperties* settings, const char* xpath, const _variant_t& fallback,
                     bool* missing = nullptr) {
  VARIANT value;
  ComCheck(settings->getXPath(xpath, fallback, &value));
  _variant_t held(value);
  if (missing) *missing = held.isMissing();
  if (held.vt != VT_BSTR) return {};
  return held.bstrVal;
}

IqorPropertiesPtr userSettings() {
  IqorPropertiesPtr settings;
  ComCheck(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
  return settings;
}

QOR::DocumentType streamType(const std::string& programPath) {
  QOR::DocumentType type;
  type.extension = ".qzs";
  type.typeName = "Brevimark Lumora Stream";
  type.mimeType = "application/x-lumora-stream";
  type.mimeComment = "Brevimark Lumora stream";
  type.contentTypeValue = true;
  type.recreateExtensionKey = true;
  type.programPath = programPath;
  type.displayName = "Brevimark Lumora Viewer";
  return type;
}

}  // namespace

// "view.exe /RegServer" matches, but "view.exe /RegServer x" does not, because the whole rest must
// equal a name. No name holds a hyphen or slash, so those inside a path fail and the scan moves
// on.
Switch scanCommandLine(const std::string& commandLine) {
  for (size_t at = commandLine.find_first_of("-/"); at != std::string::npos;
       at = commandLine.find_first_of("-/", at + 1)) {
    const char* rest = commandLine.c_str() + at + 1;
    for (const auto& s : kSwitches)
      if (strcasecmp(rest, s.name) == 0) return s.value;
  }
  return Switch::None;
}

// The leading `::` picks the global function; without it this one would call itself.
bool isConfigured() { return ::isConfigured(); }

bool hasUserSettings() {
  try {
    bool missing = true;
    // Asks for any element below the root. The text is ignored, so an element with empty text
    // still counts as settings.
    readText(userSettings(), "/*/*", vtMissing, &missing);
    return !missing;
  } catch (const _com_error&) {
    return false;
  }
}

std::string oneUserMessage(const std::string& name, const std::string& domain) {
  return ::oneUserMessage(name, domain);
}

// A failure keeps whatever was read before it, and the message is built with the remaining parts
// empty.
std::string readOneUserMessage() {
  std::string name, domain;
  try {
    IqorPropertiesPtr system;
    ComCheck(system.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL));
    name = readText(system, "/*/user/@name", _variant_t(""));
    domain = readText(system, "/*/user/@domain", _variant_t(""));
  } catch (const _com_error&) {
  }
  return oneUserMessage(name, domain);
}

std::string skinMessage(const std::string& name) {
  return "Error: The selected skin: " + name +
         " cannot be loaded. Brevimark Lumora will proceed without using a skin.";
}

// The fallback is "true", so skins are on unless the setting says otherwise; "True" or "1" turns
// them off.
bool skinsEnabled() { return readText(userSettings(), "/*/skins/@enabled", _variant_t("true")) == "true"; }

std::string selectedSkin() { return readText(userSettings(), "/*/skins/@selected", _variant_t("default")); }

HRESULT registerProgram(const std::string& programPath) {
  HKEY key = nullptr;
  const std::string appIdKey = std::string("AppID\\") + kAppId;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, appIdKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) == ERROR_SUCCESS) {
    // REG_SZ lengths are in bytes with the ending NUL, which `sizeof` on a literal or array
    // includes: 8 here. `kAppId` must stay an array, since on a pointer `sizeof` would give the
    // pointer's size.
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("qorView"), sizeof "qorView");
    RegCloseKey(key);
  }
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, "AppID\\qorView.EXE", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) == ERROR_SUCCESS) {
    RegSetValueExW(key, "AppID", 0, REG_SZ, reinterpret_cast<const BYTE*>(kAppId), sizeof kAppId);
    RegCloseKey(key);
  }
  return QOR::registerDocumentType(streamType(programPath));
}

HRESULT unregisterProgram() {
  RegDeleteTreeW(HKEY_CLASSES_ROOT, "AppID\\qorView.EXE");
  // The program path plays no part in naming what to remove, so it is left empty.
  return QOR::unregisterDocumentType(streamType({}));
}

}  // namespace viewerstartup
