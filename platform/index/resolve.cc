#include "platform/index/resolve.h"

#include "platform/index/filter.h"
#include "platform/win/registry.h"
#include "platform/win/registrykept.h"

#include <cstring>

namespace ci {

namespace {

// The default value of HKCR\<path>, when it is a non-empty text, as read
// now.
std::string readDefaultValue(const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return {};
  std::string value;
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0 && size < 4096) {
    value.resize(size);
    if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                         &size) == ERROR_SUCCESS)
      value.resize(strnlen(value.data(), size));
    else
      value.clear();
  }
  RegCloseKey(key);
  return value;
}

// The same, kept while the classes are unchanged: every document asks for
// the filter of its extension.
std::string defaultValue(const std::string& path) {
  static RegistryKept<std::string> kept(HKEY_CLASSES_ROOT);
  return kept.get(path, [&] { return readDefaultValue(path); });
}

}  // namespace

std::string extensionOf(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < start || dot + 1 == path.size()) return {};
  return path.substr(dot);
}

namespace {

std::string readPersistentHandlerOf(const std::string& ext) {
  std::string handler = defaultValue(ext + "\\PersistentHandler");
  if (!handler.empty()) return handler;
  const std::string progId = defaultValue(ext);
  if (progId.empty()) return {};
  const std::string documentClass = defaultValue(progId + "\\CLSID");
  if (documentClass.empty()) return {};
  return defaultValue("CLSID\\" + documentClass + "\\PersistentHandler");
}

}  // namespace

std::string persistentHandlerOf(const std::string& extension) {
  if (extension.empty()) return {};
  const std::string ext = extension[0] == '.' ? extension : "." + extension;
  // Its chain of up to four keys as one answer: one count read per call.
  static RegistryKept<std::string> kept(HKEY_CLASSES_ROOT);
  return kept.get(ext, [&] { return readPersistentHandlerOf(ext); });
}

std::optional<CLSID> filterOfHandler(const std::string& handler) {
  if (handler.empty()) return std::nullopt;
  std::string filter = defaultValue("CLSID\\" + handler + "\\PersistentAddinsRegistered\\" +
                                    guidToString(IID_IFilter));
  if (filter.empty()) return std::nullopt;
  return guidFromString(filter);
}

FilterChoice chooseFilter(const std::string& path) {
  // Inside a round, the classes' count is read before the scope: when every
  // answer below is kept (document after document, the usual case) the
  // scope then reads nothing and begins and ends no transaction in either
  // hive. An answer read below is still never older than that count.
  if (RegistryRound() != 0) {
    uint64_t count = 0;
    RegistryRoundChangeCount(HKEY_CLASSES_ROOT, &count);
  }
  // Its few keys from one view of the registry, in one read.
  RegistryReadScope together;
  FilterChoice c;
  c.extension = extensionOf(path);
  c.handler = persistentHandlerOf(c.extension);
  c.filter = filterOfHandler(c.handler);
  if (!c.filter) {
    c.handler = guidToString(CLSID_NullPersistentHandler);
    c.filter = filterOfHandler(c.handler);
  }
  return c;
}

}  // namespace ci
