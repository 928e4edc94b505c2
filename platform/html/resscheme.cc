/*
 * Turns a "res" address into the bytes and MIME type of one GLib resource. The address is reduced
 * to a decoded absolute path, which is then split at its slashes from the right until the left
 * part is a module that can serve resources. That module's answer is final, whether the name is
 * found or not. The list of loaded modules is built anew at every lookup, while bundles opened
 * from disk stay in a map under a mutex for the life of the process.
 */
#include "platform/html/resscheme.h"

#include "platform/win/folders.h"

#include <gio/gio.h>
#include <link.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <strings.h>

namespace html {

namespace {

constexpr char kResourceRoot[] = "/com/brevimark/Lumora/res/";

// Resources are looked up by upper-case name, so "t.gif" is sought as "T.GIF". Only ASCII letters
// change, whatever the locale.
std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return text;
}

std::string fileName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Resolves links and dot segments; empty when the path does not exist, which callers take as no
// match.
std::string canonical(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string text = real;
  free(real);
  return text;
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The canonical paths of the modules loaded in this process.
std::set<std::string> loadedModules() {
  std::set<std::string> modules;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        // The main program is reported with an empty name, so it is skipped here and added below
        // by its own path.
        if (info->dlpi_name && *info->dlpi_name) {
          std::string path = canonical(info->dlpi_name);
          if (!path.empty()) static_cast<std::set<std::string>*>(data)->insert(path);
        }
        return 0;
      },
      &modules);
  const std::string self = canonical(folders::executable());
  if (!self.empty()) modules.insert(self);
  return modules;
}

bool registeredHere(const std::string& moduleFile) {
  const std::string folder = kResourceRoot + moduleFile;
  gchar** children =
      g_resources_enumerate_children(folder.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!children) return false;
  g_strfreev(children);
  return true;
}

// Bundles of modules not loaded here, opened once and kept.
GResource* bundleOf(const std::string& moduleFile) {
  static std::mutex m;
  static std::map<std::string, GResource*> bundles;
  std::lock_guard<std::mutex> hold(m);
  auto it = bundles.find(moduleFile);
  if (it != bundles.end()) return it->second;
  const std::string path = folders::program() + "/share/lumora/res/" + moduleFile + ".gresource";
  GResource* bundle = g_resource_load(path.c_str(), nullptr);
  // A null bundle is remembered as well, so one that failed to open is not tried again. Nothing is
  // ever released, so the pointer stays good after the lock is dropped.
  bundles.emplace(moduleFile, bundle);
  return bundle;
}

// Whether a canonical path lies inside the installation's program folder.
bool insideInstallation(const std::string& path) {
  const std::string root = canonical(folders::program());
  // The slash after the root matters: with root "/opt/app", "/opt/app/x" is inside but
  // "/opt/app2/x" is not.
  return !root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

// A malformed escape or an encoded zero byte makes GLib return null; the empty text that results
// is then refused as a path.
std::string percentDecoded(const std::string& text) {
  gchar* decoded = g_uri_unescape_string(text.c_str(), nullptr);
  if (!decoded) return {};
  std::string out = decoded;
  g_free(decoded);
  return out;
}

// Takes over the caller's reference. No resource gives nothing, while a resource of no bytes gives
// an empty string.
std::optional<std::string> bytesOf(GBytes* bytes) {
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data ? data : "", size);
  g_bytes_unref(bytes);
  return text;
}

}  // namespace

std::optional<ResResource> loadResResource(const std::string& address) {
  std::string path = address;
  if (isResAddress(path)) {
    path = path.substr(4);
    if (path.rfind("//", 0) == 0) path = path.substr(2);
  }
  // Query and fragment name nothing inside a module.
  path = path.substr(0, path.find_first_of("?#"));
  // Decoded only after the cut, so an encoded "%3F" or "%23" remains part of the name.
  path = percentDecoded(path);
  if (path.empty() || path[0] != '/') return std::nullopt;
  const std::set<std::string> loaded = loadedModules();
  // Longest module path first: every '/' after the first is a candidate end.
  for (auto end = path.rfind('/'); end != std::string::npos && end > 0;
       end = path.rfind('/', end - 1)) {
    const std::string modulePath = path.substr(0, end);
    const std::string name = path.substr(end + 1);
    if (!isRegularFile(modulePath)) continue;
    const std::string real = canonical(modulePath);
    const std::string moduleFile = fileName(modulePath);
    std::optional<std::string> bytes;
    const std::string resource = kResourceRoot + moduleFile + "/" + upper(name);
    if (loaded.count(real) && registeredHere(moduleFile)) {
      bytes = bytesOf(
          g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
    } else if (insideInstallation(real)) {
      GResource* bundle = bundleOf(moduleFile);
      // A file of the installation without a bundle is no module, so the search goes on with a
      // shorter path.
      if (!bundle) continue;
      bytes = bytesOf(
          g_resource_lookup_data(bundle, resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
    } else {
      continue;
    }
    // The longest module decides: a missing name there is missing.
    if (!bytes || name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    ResResource result;
    result.bytes = std::move(*bytes);
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(name.c_str(),
                                       reinterpret_cast<const guchar*>(result.bytes.data()),
                                       result.bytes.size(), &uncertain);
    gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
    result.mimeType = mime ? mime : "application/octet-stream";
    g_free(mime);
    g_free(type);
    return result;
  }
  return std::nullopt;
}

}  // namespace html
