/*
 * Makes a program the handler of its own document type, in the registry and on the desktop, and
 * undoes this. Registration writes the registry keys, then the MIME package and the desktop entry,
 * refreshes the MIME database and makes the entry the default. A failed registry step does not
 * stop the later ones, and the caller gets the first failure. Both directions derive key and file
 * names from the `DocumentType`, so removal needs the values registration was given.
 */
#include "runtime/documenttype.h"

#include "platform/win/registry.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace QOR {

namespace {

HRESULT fromStatus(LSTATUS s) { return s == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(s); }

// A null `name` writes the key's default value. The size passed includes the terminating null,
// which belongs to REG_SZ data.
HRESULT setString(const std::string& path, const char* name, const std::string& value) {
  HKEY key = nullptr;
  LSTATUS s = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE, nullptr, &key, nullptr);
  if (s != ERROR_SUCCESS) return fromStatus(s);
  s = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     DWORD(value.size() + 1));
  RegCloseKey(key);
  return fromStatus(s);
}

// A missing key counts as success, so a first registration or a repeated removal does not fail for
// it.
HRESULT deleteTree(const std::string& path) {
  const LSTATUS s = SHDeleteKeyW(HKEY_CLASSES_ROOT, path.c_str());
  return s == ERROR_FILE_NOT_FOUND ? S_OK : fromStatus(s);
}

HRESULT deleteValue(const std::string& path, const char* name) {
  HKEY key = nullptr;
  LSTATUS s = RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_WRITE, &key);
  if (s == ERROR_FILE_NOT_FOUND) return S_OK;
  if (s != ERROR_SUCCESS) return fromStatus(s);
  s = RegDeleteValueW(key, name);
  RegCloseKey(key);
  return s == ERROR_FILE_NOT_FOUND ? S_OK : fromStatus(s);
}

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

std::string dataFolder(const char* below) {
  return std::string(g_get_user_data_dir()) + "/" + below;
}

std::string mimePackagePath(const DocumentType& type) {
  std::string id = desktopEntryId(type);
  // Cuts the 8 characters of ".desktop": for the program "/opt/Pad" the id "lumora-pad.desktop"
  // (18) becomes "lumora-pad", and the package "lumora-pad.xml".
  return dataFolder("mime/packages/") + id.substr(0, id.size() - 8) + ".xml";
}

std::string desktopEntryPath(const DocumentType& type) {
  return dataFolder("applications/") + desktopEntryId(type);
}

bool writeFile(const std::string& path, const std::string& text) {
  gchar* folder = g_path_get_dirname(path.c_str());
  g_mkdir_with_parents(folder, 0700);
  g_free(folder);
  return g_file_set_contents(path.c_str(), text.c_str(), gssize(text.size()), nullptr);
}

std::string escapedXml(const std::string& text) {
  gchar* escaped = g_markup_escape_text(text.c_str(), -1);
  std::string out = escaped;
  g_free(escaped);
  return out;
}

// The desktop entry's Exec field: the path quoted as the specification
// of desktop entries asks (a backslash in the key file doubles again).
std::string execQuoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    // For '$' two backslashes go in front: reading the key file halves them to one, and that one
    // escapes the '$' within the quotes.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    // A lone '%' would start a field code like the %f that follows the path, so "50%" becomes
    // "50%%".
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

void updateMimeDatabase() {
  const std::string folder = dataFolder("mime");
  const gchar* argv[] = {"update-mime-database", folder.c_str(), nullptr};
  // Waits for the tool to end, so its work is over before the caller goes on; the null status and
  // error arguments discard its outcome.
  g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
               GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                           G_SPAWN_STDERR_TO_DEV_NULL),
               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

HRESULT registerDesktop(const DocumentType& type) {
  const std::string glob = "*" + type.extension;
  const std::string package =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
      "  <mime-type type=\"" + escapedXml(type.mimeType) + "\">\n"
      "    <comment>" + escapedXml(type.mimeComment) + "</comment>\n"
      "    <glob pattern=\"" + escapedXml(glob) + "\"/>\n"
      "  </mime-type>\n"
      "</mime-info>\n";
  const std::string entry = "[Desktop Entry]\nType=Application\nName=" + type.displayName +
                            "\nExec=" + execQuoted(type.programPath) +
                            " %f\nNoDisplay=true\nMimeType=" + type.mimeType + ";\n";
  if (!writeFile(mimePackagePath(type), package) || !writeFile(desktopEntryPath(type), entry))
    return E_FAIL;
  // Comes after the package is on disk, which the tool reads, and before the type gets its
  // default. The entry must be written by now too, as it is loaded by path next.
  updateMimeDatabase();
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(desktopEntryPath(type).c_str());
  if (!info) return E_FAIL;
  const gboolean made =
      g_app_info_set_as_default_for_type(G_APP_INFO(info), type.mimeType.c_str(), nullptr);
  g_object_unref(info);
  return made ? S_OK : E_FAIL;
}

}  // namespace

// Built from the file name alone, so a program moved to another folder still finds the files it
// registered.
std::string desktopEntryId(const DocumentType& type) {
  const size_t slash = type.programPath.rfind('/');
  std::string name = slash == std::string::npos ? type.programPath : type.programPath.substr(slash + 1);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return "lumora-" + name + ".desktop";
}

HRESULT registerDocumentType(const DocumentType& type) {
  HRESULT hr = S_OK;
  // Keeps the first failure while later steps run: after S_OK, E_FAIL and E_ACCESSDENIED, `hr` is
  // E_FAIL.
  auto keep = [&hr](HRESULT r) {
    if (SUCCEEDED(hr) && FAILED(r)) hr = r;
  };
  // Must precede the writes below, as it removes the whole key with its values.
  if (type.recreateExtensionKey) keep(deleteTree(type.extension));
  keep(setString(type.extension, nullptr, type.typeName));
  if (type.contentTypeValue) keep(setString(type.extension, "content-type", type.mimeType));
  if (!type.persistentHandler.empty()) {
    keep(deleteTree(type.extension + "\\PersistentHandler"));
    keep(setString(type.extension + "\\PersistentHandler", nullptr, type.persistentHandler));
  }
  keep(deleteTree(type.typeName));
  keep(setString(type.typeName + "\\DefaultIcon", nullptr, quoted(type.programPath) + ",0"));
  keep(setString(type.typeName + "\\shell\\open\\command", nullptr,
                 quoted(type.programPath) + " %1 %2"));
  keep(registerDesktop(type));
  return hr;
}

HRESULT unregisterDocumentType(const DocumentType& type) {
  HRESULT hr = S_OK;
  auto keep = [&hr](HRESULT r) {
    if (SUCCEEDED(hr) && FAILED(r)) hr = r;
  };
  if (type.recreateExtensionKey) {
    keep(deleteTree(type.extension));
  } else {
    keep(deleteValue(type.extension, nullptr));
    if (type.contentTypeValue) keep(deleteValue(type.extension, "content-type"));
    if (!type.persistentHandler.empty()) keep(deleteTree(type.extension + "\\PersistentHandler"));
  }
  keep(deleteTree(type.typeName));
  // A successful unlink shows that a package was there. The database is refreshed just in that
  // case, and after the file is gone, so that its type drops out.
  const bool hadPackage = unlink(mimePackagePath(type).c_str()) == 0;
  unlink(desktopEntryPath(type).c_str());
  if (hadPackage) updateMimeDatabase();
  return hr;
}

}  // namespace QOR
