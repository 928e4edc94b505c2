// The thumbnail monitor accessor.
#include "thumbservice/thumbnailmonitoraccessor.h"

#include "platform/win/registry.h"
#include "runtime/files.h"
#include "settings/qorproperties.h"

#include <strings.h>

#include <cstdint>
#include <sstream>

namespace {

// The indexing service's system settings class.
constexpr CLSID kSystemPropertiesClass = makeGuid("34389F07-2F6D-4D4B-B477-5F73A1C3A2BE");

// /*/thumbnail/@email of the system settings, "true" by default.
bool emailThumbnails() {
  IqorPropertiesPtr settings;
  if (FAILED(settings.CreateInstance(kSystemPropertiesClass, nullptr, CLSCTX_ALL))) return true;
  VARIANT value;
  ComCheck(settings->getXPath("/*/thumbnail/@email", _variant_t("true"), &value));
  return strcasecmp(_bstr_t(value).c_str(), "true") == 0;
}

bool canOpen(const std::string& key) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
    return false;
  RegCloseKey(handle);
  return true;
}

// A thumbnail maker registered for the extension itself.
bool registeredForThumbnails(const std::string& extension) {
  // The extension is a key name: a backslash would reach another key.
  if (extension.find('\\') != std::string::npos) return false;
  const std::string key = "." + extension;
  if (canOpen(key + "\\QORThumbnail")) return true;
  HKEY handler = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, (key + "\\PersistentHandler").c_str(), 0, KEY_READ,
                    &handler) != ERROR_SUCCESS)
    return false;
  const bool temporary =
      RegQueryValueExW(handler, "QORLumoraTempPH", nullptr, nullptr, nullptr, nullptr) ==
      ERROR_SUCCESS;
  RegCloseKey(handler);
  return temporary;
}

std::string address(const void* object) {
  std::ostringstream text;
  text << std::hex << reinterpret_cast<uintptr_t>(object);
  return text.str();
}

}  // namespace

CThumbnailMonitorAccessor::CThumbnailMonitorAccessor() : logger_("qortna.log", false, true) {}

HRESULT CThumbnailMonitorAccessor::FinalConstruct() {
  logger_.write("Final Construct: " + address(this) + "\n");
  if (FAILED(mimeTypes_.CreateInstance(CLSID_MimeTypes, nullptr, CLSCTX_ALL))) mimeTypes_ = nullptr;
  return S_OK;
}

void CThumbnailMonitorAccessor::FinalRelease() {
  logger_.write("Final Release: " + address(this) + "\n");
  mimeTypes_ = nullptr;
}

HRESULT CThumbnailMonitorAccessor::isThumbnailable(BSTR docpath, LONG* result) {
  if (!result) return E_POINTER;
  *result = 0;
  try {
    const std::string extension = getFileExtension(docpath);
    BSTR type;
    ComCheck(mimeTypes_->getMimeType(extension, &type));
    if (type != "message/rfc822" || emailThumbnails()) {
      VARIANT_BOOL enabled = VARIANT_FALSE;
      ComCheck(mimeTypes_->isThumbnailEnabled(type, &enabled));
      if (enabled) {
        *result = 1;
        return S_OK;
      }
    }
    *result = registeredForThumbnails(extension) ? 1 : 0;
  } catch (...) {
    *result = 0;
  }
  return S_OK;
}
