/*
 * Makes the stub types open through the library's entry points, in the registry and on the
 * desktop, and undoes both. registryScript() turns a script number into trees of ScriptKey, which
 * runScript() walks with install() or remove() below HKEY_CLASSES_ROOT. registerDesktop() works
 * from stubTypes(): it writes the icons, the MIME package and the desktop entries, updates the
 * MIME database, and then sets the defaults. Both directions compute their file paths with the
 * same helpers, so unregistering looks where registering wrote.
 */
#include "shell/registration.h"

#include "platform/com/registration.h"
#include "platform/win/registry.h"
#include "runtime/files.h"
#include "shell/qorshell.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

namespace qorshell {

namespace {

constexpr const char kAppId[] = "{304A697E-57D9-4323-B13F-414FAB47CCCC}";

ScriptKey key(std::string name, std::optional<std::string> value = std::nullopt,
              std::vector<ScriptKey> children = {}) {
  ScriptKey k;
  k.name = std::move(name);
  k.value = std::move(value);
  k.children = std::move(children);
  return k;
}

ScriptKey forceRemove(ScriptKey k) {
  k.forceRemove = true;
  return k;
}

// Meant for keys shared with other programs, such as "*" and "AppID": removal passes through to
// the children and leaves the key itself.
ScriptKey noRemove(ScriptKey k) {
  k.noRemove = true;
  return k;
}

// The rundll32 command of a verb: the shell's "%L" is the desktop's "%f".
std::string command(const std::string& library, const char* verb) {
  return "rundll32 " + library + "," + verb + " %f";
}

// The forced removal clears whatever an earlier registration left below the type, so after an
// install the key holds just the icon and the open verb.
ScriptKey fileType(const char* typeName, const std::string& icon, const std::string& openCommand) {
  return forceRemove(key(typeName, std::nullopt,
                         {key("DefaultIcon", icon),
                          key("shell", std::nullopt,
                              {key("open", std::nullopt, {key("command", openCommand)})})}));
}

HRESULT fromStatus(LSTATUS s) { return s == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(s); }

// A key that is already gone counts as success, so a first install with forceRemove and a repeated
// removal both pass.
HRESULT deleteTree(const std::string& path) {
  const LSTATUS s = SHDeleteKeyW(HKEY_CLASSES_ROOT, path.c_str());
  return s == ERROR_FILE_NOT_FOUND ? S_OK : fromStatus(s);
}

// A null name sets the key's default value. The size counts the terminating null, which REG_SZ
// data includes.
HRESULT setValue(HKEY k, const char* name, const std::string& value) {
  return fromStatus(RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                   DWORD(value.size() + 1)));
}

// Parents are created before children, each by its full path, for example "Brevimark Lumora
// Message\shell\open\command". The first failure stops the rest of this tree, and what was already
// written stays.
HRESULT install(const ScriptKey& k, const std::string& parent) {
  const std::string path = parent.empty() ? k.name : parent + "\\" + k.name;
  HRESULT hr = S_OK;
  if (k.forceRemove) hr = deleteTree(path);
  if (FAILED(hr)) return hr;
  HKEY handle = nullptr;
  hr = fromStatus(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &handle, nullptr));
  if (FAILED(hr)) return hr;
  // Without a value the default is left untouched, so a shared key that already exists keeps its
  // own.
  if (k.value) hr = setValue(handle, nullptr, *k.value);
  for (const auto& [name, value] : k.values)
    if (SUCCEEDED(hr)) hr = setValue(handle, name.c_str(), value);
  RegCloseKey(handle);
  for (const ScriptKey& child : k.children)
    if (SUCCEEDED(hr)) hr = install(child, path);
  return hr;
}

// A key without noRemove goes with its whole subtree, so its children need no visit. For script
// 104, "*" and "*\shell" stay and "*\shell\SendFile" is deleted.
HRESULT remove(const ScriptKey& k, const std::string& parent) {
  const std::string path = parent.empty() ? k.name : parent + "\\" + k.name;
  if (!k.noRemove) return deleteTree(path);
  HRESULT hr = S_OK;
  for (const ScriptKey& child : k.children) {
    const HRESULT r = remove(child, path);
    // The first failure is kept as the result, but the remaining children are still tried.
    if (SUCCEEDED(hr)) hr = r;
  }
  return hr;
}

std::string userDataFolder(const char* below) { return std::string(g_get_user_data_dir()) + "/" + below; }

// A folder that cannot be made shows up as a failed write. The explicit length lets binary data
// such as the PNG pictures, which contain zero bytes, through whole.
bool writeFile(const std::string& path, const std::string& text) {
  gchar* folder = g_path_get_dirname(path.c_str());
  g_mkdir_with_parents(folder, 0700);
  g_free(folder);
  return g_file_set_contents(path.c_str(), text.c_str(), gssize(text.size()), nullptr);
}

std::string mimePackagePath() { return userDataFolder("mime/packages/lumora-qorshell.xml"); }

// Waits for the tool to finish, so that the new types are in the database before defaults are set.
// Its outcome is not reported: a missing tool does not fail the registration.
void updateMimeDatabase() {
  const std::string folder = userDataFolder("mime");
  const gchar* argv[] = {"update-mime-database", folder.c_str(), nullptr};
  g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
               GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                           G_SPAWN_STDERR_TO_DEV_NULL),
               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// An Exec field's argument, quoted as desktop entries ask.
std::string execQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // The entry file has two layers of escaping. A dollar sign is written as two backslashes and
    // the sign; reading the string value leaves one backslash, and the Exec quoting then removes
    // that one.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    // A single percent sign would start a field code such as %f, so a literal one is doubled.
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

HRESULT registerDesktop(const std::string& library) {
  std::string package =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n";
  const std::string icons = iconsFolder(library);
  for (const StubType& t : stubTypes()) {
    // A picture that cannot be copied leaves the theme's generic icon.
    gchar* picture = nullptr;
    gsize size = 0;
    if (g_file_get_contents(makePath(icons, std::to_string(t.icon), "png").c_str(), &picture, &size, nullptr))
      writeFile(iconThemePath(t), std::string(picture, size));
    g_free(picture);
    package += std::string("  <mime-type type=\"") + t.mimeType + "\">\n    <comment>" + t.comment +
               "</comment>\n    <icon name=\"" + iconName(t) + "\"/>\n    <glob pattern=\"*" + t.extension +
               "\"/>\n  </mime-type>\n";
  }
  package += "</mime-info>\n";
  if (!writeFile(mimePackagePath(), package)) return E_FAIL;
  // This list must cover every verb in stubTypes(): the last loop loads the entry of each type's
  // verb and returns E_FAIL if the file is missing. The list in unregisterDesktop() has to match
  // as well.
  for (const char* verb : {"OpenMessage", "OpenPim", "OpenArchive"}) {
    std::string types;
    // Each type ends with a semicolon, as desktop entry lists ask. OpenPim collects four types,
    // contact, event, note and task, while the other two verbs get one each.
    for (const StubType& t : stubTypes())
      if (std::string(t.verb) == verb) types += std::string(t.mimeType) + ";";
    const std::string entry = "[Desktop Entry]\nType=Application\nName=Brevimark Lumora " +
                              std::string(verb) + "\nExec=" + execQuoted(rundll32Path(library)) +
                              " " + execQuoted(library + "," + verb) +
                              " %f\nNoDisplay=true\nMimeType=" + types + "\n";
    if (!writeFile(desktopEntryPath(verb), entry)) return E_FAIL;
  }
  updateMimeDatabase();
  HRESULT hr = S_OK;
  for (const StubType& t : stubTypes()) {
    // Loaded by path from the file written above, so this loop must come after the entries. A
    // default that cannot be set is remembered in hr while the other types are still tried.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(desktopEntryPath(t.verb).c_str());
    if (!info) return E_FAIL;
    if (!g_app_info_set_as_default_for_type(G_APP_INFO(info), t.mimeType, nullptr)) hr = E_FAIL;
    g_object_unref(info);
  }
  return hr;
}

void unregisterDesktop() {
  for (const char* verb : {"OpenMessage", "OpenPim", "OpenArchive"})
    unlink(desktopEntryPath(verb).c_str());
  for (const StubType& t : stubTypes()) unlink(iconThemePath(t).c_str());
  // The database is rebuilt only if the package was really there, so a repeated unregistration
  // does not start the tool.
  if (unlink(mimePackagePath().c_str()) == 0) updateMimeDatabase();
}

}  // namespace

// Adding a type here reaches the desktop side alone; the registry scripts spell out their own
// extensions, names and icon numbers and must be kept in step.
const std::vector<StubType>& stubTypes() {
  static const std::vector<StubType> types = {
      {".qzm", "application/x-lumora-message", "Brevimark Lumora Message", "OpenMessage", 203},
      {".qzcontact", "application/x-lumora-contact", "Brevimark Lumora PIM Contact", "OpenPim", 204},
      {".qzevent", "application/x-lumora-event", "Brevimark Lumora PIM Event", "OpenPim", 205},
      {".qznote", "application/x-lumora-note", "Brevimark Lumora PIM Note", "OpenPim", 206},
      {".qztask", "application/x-lumora-task", "Brevimark Lumora PIM Task", "OpenPim", 207},
      {".qzarc", "application/x-lumora-archive", "Brevimark Lumora Archive", "OpenArchive", 208},
  };
  return types;
}

std::vector<ScriptKey> registryScript(int id, const std::string& library) {
  switch (id) {
    case 101: {
      // Maps the module's name to the AppID, beside the key of the AppID itself; both sit below
      // the shared "AppID" key, which survives removal.
      ScriptKey named = key("qorShell.DLL");
      named.values.push_back({"AppID", kAppId});
      return {noRemove(key("AppID", std::nullopt, {key(kAppId, "qorShell"), named}))};
    }
    case 102:
      return {key(".qzm", "Brevimark Lumora Message"),
              fileType("Brevimark Lumora Message", library, command(library, "OpenMessage"))};
    case 104:
      return {noRemove(key(
          "*", std::nullopt,
          {noRemove(key("shell", std::nullopt,
                        {forceRemove(key("SendFile", "Send",
                                         {key("command", command(library, "SendFile"))}))}))}))};
    case 105: {
      std::vector<ScriptKey> script;
      // Extension, type name and icon. The negative number is a resource identifier in DefaultIcon
      // notation and matches the icon number of the same type in stubTypes().
      const char* kinds[][3] = {{".qzcontact", "Brevimark Lumora PIM Contact", "-204"},
                                {".qzevent", "Brevimark Lumora PIM Event", "-205"},
                                {".qznote", "Brevimark Lumora PIM Note", "-206"},
                                {".qztask", "Brevimark Lumora PIM Task", "-207"}};
      // The extension's default value names the type key made in the next loop, so the two texts
      // must be identical.
      for (auto& k : kinds) script.push_back(key(k[0], k[1]));
      for (auto& k : kinds)
        script.push_back(fileType(k[1], library + "," + k[2], command(library, "OpenPim")));
      return script;
    }
    // Adds a verb below the contact type, which script 105 deletes and makes again; the verb lasts
    // only if this script is installed after that one.
    case 108:
      return {noRemove(key(
          "Brevimark Lumora PIM Contact", std::nullopt,
          {noRemove(key("shell", std::nullopt,
                        {key("Send Email", std::nullopt,
                             {key("command", command(library, "SendEmail"))})}))}))};
    case 109:
      return {key(".qzarc", "Brevimark Lumora Archive"),
              fileType("Brevimark Lumora Archive", library + ",-208",
                       command(library, "OpenArchive"))};
    // An unknown number gives an empty script, which runScript() passes as S_OK.
    default:
      return {};
  }
}

HRESULT runScript(const std::vector<ScriptKey>& script, bool installing) {
  HRESULT hr = S_OK;
  for (const ScriptKey& k : script) {
    const HRESULT r = installing ? install(k, "") : remove(k, "");
    if (SUCCEEDED(hr)) hr = r;
  }
  return hr;
}

// For a library in /usr/lib this tries /usr/lib/rundll32/rundll32, then /usr/bin/rundll32. If
// neither is executable, the bare name leaves the search to PATH.
std::string rundll32Path(const std::string& library) {
  const std::string folder = getDirectoryPath(library);
  for (const std::string& candidate :
       {makePath(folder, "rundll32/rundll32", ""), makePath(getDirectoryPath(folder), "bin/rundll32", "")})
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  return "rundll32";
}

std::string iconName(const StubType& type) {
  std::string name = type.mimeType;
  for (char& c : name)
    if (c == '/') c = '-';
  return name;
}

std::string iconThemePath(const StubType& type) {
  return userDataFolder("icons/hicolor/32x32/mimetypes/") + iconName(type) + ".png";
}

// Picture 203 stands for the whole set: if it is readable, the build tree's folder is taken. The
// installed folder is returned without a check.
std::string iconsFolder(const std::string& library) {
  const std::string folder = getDirectoryPath(library);
  const std::string built = makePath(folder, "share/lumora/shell", "");
  if (access(makePath(built, "203", "png").c_str(), R_OK) == 0) return built;
  return makePath(getDirectoryPath(folder), "share/lumora/shell", "");
}

std::string desktopEntryPath(const std::string& verb) {
  return userDataFolder("applications/lumora-qorshell-") + toLowerAscii(verb) + ".desktop";
}

// The result reflects script 101 and the type library; failures of the file types and the desktop
// side are not passed on. Script 104 is run as a removal, so registering takes the "SendFile" verb
// away.
HRESULT registerLibrary(const std::string& library) {
  // The scripts name the library; without its path they are skipped.
  if (!library.empty()) {
    runScript(registryScript(102, library), true);
    runScript(registryScript(105, library), true);
    runScript(registryScript(104, library), false);
    runScript(registryScript(109, library), true);
    registerDesktop(library);
  }
  HRESULT hr = runScript(registryScript(101, library), true);
  if (SUCCEEDED(hr)) hr = com::registerTypeLibrary(TypeLib_QORShellLib, library);
  return hr;
}

// Takes the steps back without stopping at a failure; the result is that of script 101 alone.
HRESULT unregisterLibrary(const std::string& library) {
  if (!library.empty()) {
    runScript(registryScript(102, library), false);
    runScript(registryScript(104, library), false);
    runScript(registryScript(105, library), false);
    runScript(registryScript(109, library), false);
    unregisterDesktop();
  }
  com::unregisterTypeLibrary(TypeLib_QORShellLib);
  return runScript(registryScript(101, library), false);
}

}  // namespace qorshell
