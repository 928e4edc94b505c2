/*
 * Keeps the content index's configuration in the registry below `kContentIndexKey` and makes or
 * deletes the catalog folders that belong to it. A catalog is a subkey of Catalogs with a Location
 * value, and its scopes are numbered subkeys of Scopes. Changes to an existing catalog first
 * resolve its registered name, then find the scope by normalized path, then write; nothing is
 * cached between calls, so each one sees the registry as it is. Failed changes throw ci::Error,
 * whereas listings treat a missing key as an empty list.
 */
#include "platform/index/config.h"

#include "platform/index/store.h"
#include "platform/win/folders.h"
#include "platform/win/registry.h"

#include <dirent.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace ci::config {

namespace {

// A registry handle closed at the end of the scope.
class Key {
 public:
  Key() = default;
  // A copy would close the same handle a second time.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  HKEY get() const { return h_; }
  // Hands out the handle's address for a registry call to fill. It does not close a handle already
  // held, so a Key serves for one open or create.
  HKEY* out() { return &h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HKEY h_ = nullptr;
};

std::string catalogsKey() { return std::string(kContentIndexKey) + "\\Catalogs"; }
std::string catalogKey(const std::string& name) { return catalogsKey() + "\\" + name; }

[[noreturn]] void fail(HRESULT hr, const std::string& message) { throw Error(hr, message); }

void check(LSTATUS e, const std::string& what) {
  if (e != ERROR_SUCCESS) fail(HRESULT_FROM_WIN32(DWORD(e)), what + ": " + win32ErrorMessage(DWORD(e)));
}

// False covers every failure, a missing key as well as a denied one; callers that read settings
// then fall back to defaults or an empty list.
bool open(const std::string& path, REGSAM sam, Key& key) {
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, sam, key.out()) == ERROR_SUCCESS;
}

// Opens the key when it already exists and leaves its values alone, so the setters use it for
// existing keys too. Missing parent keys are made along the way.
void create(const std::string& path, Key& key) {
  check(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, key.out(), nullptr),
        "Cannot create the registry key " + path);
}

// Asks for the type and size first, then for the data. A missing value, another type, or a value
// that grew between the two calls gives nullopt.
std::optional<std::string> readString(HKEY key, const char* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {};
  if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
  std::string v(size, '\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(v.data()), &size) !=
      ERROR_SUCCESS)
    return {};
  // The stored size normally counts the terminator: "/a" takes 3 bytes and is cut to 2 here. Data
  // stored without a terminator keeps its full length.
  v.resize(strnlen(v.data(), size));
  return v;
}

std::optional<DWORD> readDword(HKEY key, const char* name) {
  DWORD type = 0, value = 0, size = sizeof value;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD)
    return {};
  return value;
}

void writeString(HKEY key, const char* name, const std::string& value) {
  // The terminating NUL is part of a REG_SZ value, hence the extra byte.
  check(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       DWORD(value.size() + 1)),
        std::string("Cannot write the registry value ") + name);
}

void writeDword(HKEY key, const char* name, DWORD value) {
  check(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                       sizeof value),
        std::string("Cannot write the registry value ") + name);
}

// Collects the names before the caller acts on them, so keys can be opened or changed without
// upsetting the enumeration index.
std::vector<std::string> subkeys(HKEY key) {
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    // Room for the 255 bytes that `validateName` allows, plus the terminator.
    char name[256];
    DWORD cch = sizeof name;
    LSTATUS e = RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (e != ERROR_SUCCESS) break;
    names.emplace_back(name, cch);
  }
  return names;
}

// Checks that the catalog's key exists and returns its registered spelling, so later paths and
// messages use one form. The key needs no Location: settings may be there before the catalog, and
// then the name comes back as given.
std::string requireCatalog(const std::string& name) {
  Key k;
  // An empty name would make the path end at the parent key, which is not a catalog.
  if (name.empty() || !open(catalogKey(name), KEY_READ, k))
    fail(CI_E_CATALOG_NOT_FOUND, "No catalog named \"" + name + "\"");
  // The spelling the catalog was created with.
  for (const CatalogInfo& c : catalogs())
    if (g_ascii_strcasecmp(c.name.c_str(), name.c_str()) == 0) return c.name;
  return name;
}

// The name becomes one registry key name, so a backslash would split it into two levels. The limit
// of 255 counts bytes, not characters.
void validateName(const std::string& name) {
  bool ok = !name.empty() && name.size() <= 255 && isValidUtf8(name);
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '"' || c == '/') ok = false;
  // The name may have been refused for broken UTF-8, so it is repaired before it goes into the
  // message.
  if (!ok) fail(E_INVALIDARG, "Invalid catalog name \"" + repairUtf8(name) + "\"");
}

// A scope together with the name of its numbered subkey, which changing or deleting the scope
// needs.
struct ScopeKey {
  std::string keyName;
  ScopeInfo scope;
};

std::vector<ScopeKey> scopeKeys(const std::string& catalog) {
  std::vector<ScopeKey> out;
  Key k;
  if (!open(catalogKey(catalog) + "\\Scopes", KEY_READ, k)) return out;
  for (const std::string& sub : subkeys(k.get())) {
    Key s;
    if (RegOpenKeyExW(k.get(), sub.c_str(), 0, KEY_READ, s.out()) != ERROR_SUCCESS) continue;
    auto path = readString(s.get(), "Path");
    // A subkey without a path is no scope; the other two values have defaults, false and "".
    if (!path || path->empty()) continue;
    ScopeKey sk;
    sk.keyName = sub;
    sk.scope.path = *path;
    sk.scope.exclude = readDword(s.get(), "Exclude").value_or(0) != 0;
    sk.scope.logon = readString(s.get(), "Logon").value_or("");
    out.push_back(std::move(sk));
  }
  return out;
}

// Compares the normalized argument with the stored path byte by byte. This works because
// `addScope` stores paths in the same normalized form.
ScopeKey requireScope(const std::string& catalog, const std::string& path) {
  const std::string normal = normalizeScopePath(path);
  for (ScopeKey& sk : scopeKeys(catalog))
    if (sk.scope.path == normal) return sk;
  fail(CI_E_SCOPE_NOT_FOUND, "The catalog \"" + catalog + "\" has no scope " + normal);
}

std::vector<std::string> readMultiString(HKEY key, const char* name, DWORD* typeOut) {
  DWORD type = 0, size = 0;
  std::vector<std::string> out;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return out;
  std::string v(size, '\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(v.data()), &size) !=
      ERROR_SUCCESS)
    return out;
  // Set only after a successful read, so the caller's initial value stands as the default for a
  // missing value.
  if (typeOut) *typeOut = type;
  v.resize(size);
  size_t i = 0;
  while (i < v.size()) {
    size_t end = v.find('\0', i);
    if (end == std::string::npos) end = v.size();
    // An empty item marks the end of the list: the bytes a, NUL, b, NUL, NUL give "a" and "b". A
    // list without the final NUL ends with the data.
    if (end == i) break;
    out.push_back(v.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// Writes the form that `readMultiString` reads. Items must not be empty, since an empty one would
// end the list early when read back. With no items a single NUL is written.
void writeMultiString(HKEY key, const char* name, const std::vector<std::string>& items,
                      DWORD type) {
  std::string v;
  for (const std::string& s : items) {
    v += s;
    v += '\0';
  }
  v += '\0';
  check(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(v.data()),
                       DWORD(v.size())),
        std::string("Cannot write the registry value ") + name);
}

}  // namespace

std::vector<CatalogInfo> catalogs() {
  std::vector<CatalogInfo> out;
  Key k;
  if (!open(catalogsKey(), KEY_READ, k)) return out;
  for (const std::string& name : subkeys(k.get())) {
    Key c;
    if (RegOpenKeyExW(k.get(), name.c_str(), 0, KEY_READ, c.out()) != ERROR_SUCCESS) continue;
    auto location = readString(c.get(), "Location");
    // A key without a location is not a catalog (its settings may have been
    // written before the catalog was made).
    if (!location || location->empty()) continue;
    // Inactive means exactly 1; a missing value or another number counts as active.
    out.push_back({name, *location, readDword(c.get(), "CatalogInactive").value_or(0) == 1});
  }
  return out;
}

// Ignores case for ASCII letters alone, and returns the name as registered rather than as asked
// for.
std::optional<CatalogInfo> findCatalog(const std::string& name) {
  for (CatalogInfo& c : catalogs())
    if (g_ascii_strcasecmp(c.name.c_str(), name.c_str()) == 0) return c;
  return std::nullopt;
}

// Trailing slashes are dropped, so "/data" and "/data/" give the same folder, "/data/catalog.wci".
// `createCatalog` relies on this when it compares locations.
std::string catalogFolder(const std::string& location) {
  std::string l = location;
  while (l.size() > 1 && l.back() == '/') l.pop_back();
  return l + "/catalog.wci";
}

std::string databasePath(const std::string& location) {
  return catalogFolder(location) + "/" + CatalogStore::kFileName;
}

// Makes the folder and the database first and registers the catalog last, so a failure on disk
// leaves no registry entry that points to nothing.
CatalogInfo createCatalog(const std::string& name, const std::string& location) {
  validateName(name);
  if (location.empty() || location[0] != '/' || !isValidUtf8(location))
    fail(E_INVALIDARG, "A catalog location must be an absolute path");
  if (findCatalog(name)) fail(CI_E_ALREADY_EXISTS, "A catalog named \"" + name + "\" exists");
  const std::string folder = catalogFolder(location);
  for (const CatalogInfo& c : catalogs())
    if (catalogFolder(c.location) == folder)
      fail(CI_E_ALREADY_EXISTS, "The catalog \"" + c.name + "\" is at " + location);
  // A path no folder can have is refused before anything is made; a
  // catalog that cannot be made takes back the folders made for it.
  if (folder.size() >= PATH_MAX)
    fail(HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE), "The catalog location is too long");
  // The folders this call really made, outermost first; ones that existed are not listed and so
  // are not taken back.
  std::vector<std::string> made;
  try {
    // Makes one level per round: for "/a/b" these are "/a", "/a/b" and "/a/b/catalog.wci". The
    // last round has `slash` at npos, where substr takes the whole path, and the loop ends after
    // its mkdir.
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
      const std::string part = folder.substr(0, slash);
      if (mkdir(part.c_str(), 0700) == 0) {
        made.push_back(part);
      } else if (errno != EEXIST) {
        fail(HRESULT_FROM_WIN32(win32ErrorFromErrno(errno)), "Cannot create " + folder);
      }
      if (slash == std::string::npos) break;
    }
    struct stat st;
    // mkdir also reports EEXIST for a plain file of that name, so the result has to be checked as
    // a folder.
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      fail(HRESULT_FROM_WIN32(ERROR_DIRECTORY), "Cannot create " + folder);
    CatalogStore::create(databasePath(location));
  } catch (...) {
    // When a folder was made, the innermost one was new as well, so the files deleted here came
    // from this attempt. If the folder was there before, its contents are left alone.
    if (!made.empty()) {
      deleteCatalogFiles(location);
      // Innermost first, since rmdir refuses a folder that still has something in it; that is also
      // why the files go before.
      for (auto it = made.rbegin(); it != made.rend(); ++it) rmdir(it->c_str());
    }
    throw;
  }
  {
    Key k;
    create(std::string(kContentIndexKey), k);
    // Writes the default once, so the setting can be found and edited; a value already there is
    // kept.
    if (!readDword(k.get(), "FilterIdleTimeout"))
      writeDword(k.get(), "FilterIdleTimeout", kDefaultFilterIdleTimeoutMs);
  }
  Key c;
  create(catalogKey(name), c);
  writeString(c.get(), "Location", location);
  // The key may have held CatalogInactive before the catalog was made, so the flag is read back
  // rather than assumed false.
  return {name, location, readDword(c.get(), "CatalogInactive").value_or(0) == 1};
}

// Deletes the files directly in the catalog folder and keeps subfolders and the folder itself;
// `removeTree` is the one that takes everything. A missing folder is fine, and single failures are
// passed over.
void deleteCatalogFiles(const std::string& location) {
  const std::string folder = catalogFolder(location);
  DIR* d = opendir(folder.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string p = folder + "/" + e->d_name;
    struct stat st;
    // lstat looks at a symbolic link itself, so the link is unlinked and its target stays. The
    // test for folders also skips "." and "..".
    if (lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(p.c_str());
  }
  closedir(d);
}

namespace {
void removeTree(const std::string& path) {
  struct stat st;
  // With lstat a link to a folder counts as a link and is unlinked; following it would delete
  // files outside the tree.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        // Following these would recurse into the same folder again or climb out of the tree.
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        removeTree(path + "/" + e->d_name);
      }
      closedir(d);
    }
    // Fails silently when something inside could not be deleted, so part of the tree may remain.
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}
}  // namespace

// Unregisters first and deletes files second, so a registry failure throws while the files are
// still whole. Of the location, just the catalog.wci folder goes; the location itself stays.
void removeCatalog(const std::string& name, bool deleteFiles) {
  auto info = findCatalog(name);
  if (!info) fail(CI_E_CATALOG_NOT_FOUND, "No catalog named \"" + name + "\"");
  LSTATUS e = SHDeleteKeyW(HKEY_LOCAL_MACHINE, catalogKey(info->name).c_str());
  // A key that vanished since the lookup is already in the wanted state.
  if (e != ERROR_SUCCESS && e != LSTATUS(ERROR_FILE_NOT_FOUND))
    check(e, "Cannot remove the catalog " + info->name);
  if (deleteFiles) removeTree(catalogFolder(info->location));
}

void setCatalogInactive(const std::string& name, bool inactive) {
  const std::string real = requireCatalog(name);
  Key c;
  create(catalogKey(real), c);
  writeDword(c.get(), "CatalogInactive", inactive ? 1 : 0);
}

// Gives a path one spelling: "/a//b/" becomes "/a/b", and "/" stays "/". It works on the text
// alone, so the folder need not exist and symbolic links are not resolved.
std::string normalizeScopePath(const std::string& path) {
  if (path.empty() || path[0] != '/' || !isValidUtf8(path))
    fail(E_INVALIDARG, "A scope must be an absolute path: " + repairUtf8(path));
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + i, end - i);
    // Refused rather than resolved: with symbolic links, dropping ".." from the text could name
    // another folder.
    if (part == "." || part == "..")
      fail(E_INVALIDARG, "A scope must not hold \".\" or \"..\": " + path);
    if (!part.empty()) {
      out += '/';
      out += part;
    }
    i = end + 1;
  }
  return out.empty() ? "/" : out;
}

std::vector<ScopeInfo> scopes(const std::string& catalog) {
  // The overload below uses just the name, so the other fields can stay empty. Here an unknown
  // catalog throws; there it gives an empty list.
  return scopes(CatalogInfo{requireCatalog(catalog), {}, false});
}

std::vector<ScopeInfo> scopes(const CatalogInfo& catalog) {
  std::vector<ScopeInfo> out;
  for (ScopeKey& sk : scopeKeys(catalog.name)) out.push_back(std::move(sk.scope));
  return out;
}

void addScope(const std::string& catalog, const ScopeInfo& scope) {
  const std::string real = requireCatalog(catalog);
  ScopeInfo s = scope;
  s.path = normalizeScopePath(scope.path);
  if (!isValidUtf8(s.logon)) fail(E_INVALIDARG, "The logon name is not valid text");
  // Subkeys are numbered from 1. The new one takes the highest number plus 1, so 00000001 and
  // 00000003 lead to 00000004 and gaps are not filled.
  unsigned next = 1;
  for (const ScopeKey& sk : scopeKeys(real)) {
    if (sk.scope.path == s.path)
      fail(CI_E_ALREADY_EXISTS, "The catalog \"" + real + "\" has the scope " + s.path);
    // Base 10 is given because the names have leading zeros, which base 0 would read as octal. A
    // name that is no number counts as 0.
    next = std::max(next, unsigned(std::strtoul(sk.keyName.c_str(), nullptr, 10)) + 1);
  }
  char keyName[16];
  std::snprintf(keyName, sizeof keyName, "%08u", next);
  Key k;
  create(catalogKey(real) + "\\Scopes\\" + keyName, k);
  writeString(k.get(), "Path", s.path);
  writeDword(k.get(), "Exclude", s.exclude ? 1 : 0);
  writeString(k.get(), "Logon", s.logon);
}

void removeScope(const std::string& catalog, const std::string& path) {
  const std::string real = requireCatalog(catalog);
  // Found by path but deleted by key name, since the number cannot be derived from the path.
  ScopeKey sk = requireScope(real, path);
  check(SHDeleteKeyW(HKEY_LOCAL_MACHINE, (catalogKey(real) + "\\Scopes\\" + sk.keyName).c_str()),
        "Cannot remove the scope " + sk.scope.path);
}

void setScopeExclude(const std::string& catalog, const std::string& path, bool exclude) {
  const std::string real = requireCatalog(catalog);
  ScopeKey sk = requireScope(real, path);
  Key k;
  create(catalogKey(real) + "\\Scopes\\" + sk.keyName, k);
  writeDword(k.get(), "Exclude", exclude ? 1 : 0);
}

void setScopeLogon(const std::string& catalog, const std::string& path, const std::string& logon) {
  const std::string real = requireCatalog(catalog);
  // Checked before the scope is looked up, so invalid text is reported even for an unknown scope.
  if (!isValidUtf8(logon)) fail(E_INVALIDARG, "The logon name is not valid text");
  ScopeKey sk = requireScope(real, path);
  Key k;
  create(catalogKey(real) + "\\Scopes\\" + sk.keyName, k);
  writeString(k.get(), "Logon", logon);
}

// Reads the property cache, where the value's name is the property key and its data is
// "type,size,level,modifiable". Entries that do not parse are skipped; an unknown catalog gives an
// empty list.
std::vector<PropertyRegistration> properties(const std::string& catalog) {
  std::vector<PropertyRegistration> out;
  Key k;
  if (!open(catalogKey(catalog) + "\\Properties", KEY_READ, k)) return out;
  for (DWORD i = 0;; ++i) {
    char name[512];
    DWORD cchName = sizeof name, type = 0;
    char data[256];
    DWORD cbData = sizeof data;
    LSTATUS e = RegEnumValueW(k.get(), i, name, &cchName, nullptr, &type,
                              reinterpret_cast<BYTE*>(data), &cbData);
    // An entry too large for the buffers is passed over. Stopping here would lose the ones behind
    // it.
    if (e == ERROR_MORE_DATA) continue;
    if (e != ERROR_SUCCESS) break;
    if (type != REG_SZ) continue;
    auto key = PropertyKey::parse(std::string_view(name, cchName));
    if (!key) continue;
    // Registry data need not end in NUL, so the length is bounded by the bytes received before
    // sscanf sees the text.
    std::string text(data, strnlen(data, cbData));
    unsigned vt = 0, size = 0, level = 1, modifiable = 1;
    // One number is enough, and missing ones keep their defaults: "31,4" gives type 31, size 4,
    // level 1 and modifiable.
    if (std::sscanf(text.c_str(), "%u,%u,%u,%u", &vt, &size, &level, &modifiable) < 1) continue;
    out.push_back({*key, VARTYPE(vt), size, level, modifiable != 0});
  }
  return out;
}

DWORD filterIdleTimeoutMs() {
  Key k;
  if (!open(kContentIndexKey, KEY_READ, k)) return kDefaultFilterIdleTimeoutMs;
  return readDword(k.get(), "FilterIdleTimeout").value_or(kDefaultFilterIdleTimeoutMs);
}

std::vector<std::string> dllsToRegister() {
  Key k;
  if (!open(kContentIndexKey, KEY_READ, k)) return {};
  return readMultiString(k.get(), "DLLsToRegister", nullptr);
}

// Empty when there is no runtime folder; `indexerStartedMark` then answers false.
std::string startedMarkPath() {
  const std::string folder = folders::runtime();
  return folder.empty() ? std::string() : folder + "/ciservice.started";
}

// The file's existence is the whole message; its contents are not read. The client consults this
// before it restarts a daemon that has gone.
bool indexerStartedMark() {
  const std::string path = startedMarkPath();
  return !path.empty() && access(path.c_str(), F_OK) == 0;
}

void addDllToRegister(const std::string& path) {
  Key k;
  create(kContentIndexKey, k);
  // The default for a new value. `readMultiString` replaces it with the stored type, so rewriting
  // the list does not change the value's type.
  DWORD type = REG_MULTI_SZ;
  auto items = readMultiString(k.get(), "DLLsToRegister", &type);
  if (std::find(items.begin(), items.end(), path) != items.end()) return;
  // New entries go to the front, ahead of those already listed; a path already present keeps its
  // place.
  items.insert(items.begin(), path);
  writeMultiString(k.get(), "DLLsToRegister", items, type);
}

void removeDllToRegister(const std::string& path) {
  Key k;
  // Opened rather than created: when there is no key there is nothing to remove, and none should
  // appear.
  if (!open(kContentIndexKey, KEY_ALL_ACCESS, k)) return;
  DWORD type = REG_MULTI_SZ;
  auto items = readMultiString(k.get(), "DLLsToRegister", &type);
  // Takes out every entry equal to the path, and the value is written back only if something was
  // removed.
  auto end = std::remove(items.begin(), items.end(), path);
  if (end == items.end()) return;
  items.erase(end, items.end());
  writeMultiString(k.get(), "DLLsToRegister", items, type);
}

// The deepest scope that holds the path decides. With /home included and /home/a excluded,
// /home/a/x is out, while /home/ab is in: "b" follows "/home/a" where a slash would be needed. A
// path in no scope is out.
bool inScope(const std::vector<ScopeInfo>& scopes, const std::string& path) {
  const ScopeInfo* best = nullptr;
  for (const ScopeInfo& s : scopes) {
    // The root needs its own test: it already ends in the slash that the general rule expects
    // after the scope's path.
    bool holds = s.path == "/" ? !path.empty() && path[0] == '/'
                               : path.size() >= s.path.size() &&
                                     path.compare(0, s.path.size(), s.path) == 0 &&
                                     (path.size() == s.path.size() || path[s.path.size()] == '/');
    if (holds && (!best || s.path.size() > best->path.size())) best = &s;
  }
  return best && !best->exclude;
}

}  // namespace ci::config
