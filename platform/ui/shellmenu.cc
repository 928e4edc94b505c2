// The files' context menu, deleting, properties and Send To, on GIO.
#include "platform/ui/shlobj.h"

#include "platform/ui/dialog.h"
#include "platform/ui/internal.h"
#include "platform/ui/shell.h"
#include "platform/win/folders.h"
#include "platform/win/kernel.h"
#include "platform/win/registry.h"

#include <dirent.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>

namespace {

constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_NO_ASSOCIATION = 1155;

constexpr UINT kOpen = 0, kDelete = 1, kProperties = 2, kOpenWith = 3, kSendTo = 4;
constexpr UINT kFirstOpenWith = 16, kLastOpenWith = 63;
constexpr UINT kFirstSendTo = 64, kLastSendTo = 164;

std::string baseName(const std::string& path) {
  gchar* b = g_path_get_basename(path.c_str());
  std::string out = b;
  g_free(b);
  return out;
}

// A program's name as a menu text: its ampersands are not mnemonics.
std::string menuText(const char* name) {
  std::string out;
  for (const char* p = name; p && *p; ++p) {
    if (*p == '&') out += '&';
    out += *p;
  }
  return out;
}

std::string contentTypeOf(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE,
                                      nullptr, nullptr);
  std::string type;
  if (info && g_file_info_get_content_type(info)) type = g_file_info_get_content_type(info);
  if (info) g_object_unref(info);
  g_object_unref(file);
  return type;
}

// Starts the program with the files; false (logged) when it did not start.
bool launch(GAppInfo* app, const std::vector<std::string>& paths) {
  GList* files = nullptr;
  for (auto it = paths.rbegin(); it != paths.rend(); ++it)
    files = g_list_prepend(files, g_file_new_for_path(it->c_str()));
  GError* error = nullptr;
  const bool ok = g_app_info_launch(app, files, nullptr, &error);
  if (!ok) {
    g_warning("shell: %s did not start: %s", g_app_info_get_name(app), error->message);
    g_error_free(error);
  }
  g_list_free_full(files, g_object_unref);
  return ok;
}

class FileContextMenu final : public IContextMenu2 {
 public:
  explicit FileContextMenu(std::vector<std::string> paths) : paths_(std::move(paths)) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IContextMenu || iid == IID_IContextMenu2) {
      *object = static_cast<IContextMenu2*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (!left) delete this;
    return left;
  }

  HRESULT QueryContextMenu(HMENU menu, UINT index, UINT first, UINT last, UINT flags) override {
    if (!IsMenu(menu) || last < first + kLastOpenWith) return E_INVALIDARG;
    first_ = first;
    last_ = last;
    UINT at = index;
    auto insert = [&](UINT offset, const char* text, HMENU sub = nullptr) {
      MENUITEMINFOW info;
      info.fMask = MIIM_ID | MIIM_STRING | (sub ? MIIM_SUBMENU : 0);
      info.wID = first + offset;
      info.hSubMenu = sub;
      info.dwTypeData = const_cast<char*>(text);
      InsertMenuItemW(menu, at++, TRUE, &info);
    };
    auto separator = [&] {
      MENUITEMINFOW info;
      info.fMask = MIIM_FTYPE;
      info.fType = MFT_SEPARATOR;
      InsertMenuItemW(menu, at++, TRUE, &info);
    };
    insert(kOpen, "&Open");
    HMENU openWith = CreatePopupMenu();
    fillOpenWith(openWith);
    insert(kOpenWith, "Open Wit&h", openWith);
    UINT used = kFirstOpenWith + UINT(apps_.size());
    if (!(flags & CMF_VERBSONLY)) {
      separator();
      sendTo_ = CreatePopupMenu();
      insert(kSendTo, "Se&nd To", sendTo_);
      separator();
      insert(kDelete, "&Delete");
      separator();
      insert(kProperties, "P&roperties");
      used = kLastSendTo + 1;
    }
    return HRESULT(std::min(used, last - first + 1));
  }

  HRESULT GetCommandString(UINT_PTR id, UINT type, UINT*, char* name, UINT cch) override {
    const char* verb = id == kOpen ? "open" : id == kDelete ? "delete" : id == kProperties ? "properties" : nullptr;
    if (type == GCS_VALIDATEA) return verb ? S_OK : S_FALSE;
    if (type != GCS_VERBA || !verb) return E_INVALIDARG;
    if (!name || cch <= strlen(verb)) return E_INVALIDARG;
    strcpy(name, verb);
    return S_OK;
  }

  HRESULT InvokeCommand(CMINVOKECOMMANDINFO* info) override {
    if (!info) return E_INVALIDARG;
    UINT offset;
    if (IS_INTRESOURCE(info->lpVerb)) {
      offset = UINT(reinterpret_cast<uintptr_t>(info->lpVerb));
    } else {
      const std::string verb = info->lpVerb;
      if (verb == "open") offset = kOpen;
      else if (verb == "delete") offset = kDelete;
      else if (verb == "properties") offset = kProperties;
      else return E_INVALIDARG;
    }
    if (offset == kOpen) return open();
    if (offset == kDelete) return remove(info->hwnd, !(info->fMask & CMIC_MASK_SHIFT_DOWN));
    if (offset == kProperties) return ShowItemProperties(paths_);
    if (offset >= kFirstOpenWith && offset < kFirstOpenWith + apps_.size())
      return launch(apps_[offset - kFirstOpenWith], paths_) ? S_OK : E_FAIL;
    if (offset >= kFirstSendTo && offset - kFirstSendTo < sendToEntries_.size())
      return SendToLaunch(sendToEntries_[offset - kFirstSendTo], paths_);
    return E_INVALIDARG;
  }

  HRESULT HandleMenuMsg(UINT message, WPARAM wParam, LPARAM) override {
    if (message != WM_INITMENUPOPUP) return S_FALSE;
    HMENU popup = reinterpret_cast<HMENU>(wParam);
    if (!sendTo_ || popup != sendTo_ || GetMenuItemCount(popup) != 0) return S_FALSE;
    sendToEntries_.clear();
    for (const SendToEntry& e : ListSendTo()) {
      const UINT offset = kFirstSendTo + UINT(sendToEntries_.size());
      if (offset > kLastSendTo || first_ + offset > last_) break;
      MENUITEMINFOW item;
      item.fMask = MIIM_ID | MIIM_STRING;
      item.wID = first_ + offset;
      item.dwTypeData = const_cast<char*>("");
      const UINT position = UINT(GetMenuItemCount(popup));
      InsertMenuItemW(popup, position, TRUE, &item);
      SetMenuItemLook(popup, position, TRUE, e.name.c_str(), e.icon.c_str());
      sendToEntries_.push_back(e.path);
    }
    return S_OK;
  }

 private:
  ~FileContextMenu() {
    for (GAppInfo* app : apps_) g_object_unref(app);
  }

  void fillOpenWith(HMENU sub) {
    const std::string type = contentTypeOf(paths_.front());
    if (type.empty()) return;
    GAppInfo* preferred = g_app_info_get_default_for_type(type.c_str(), FALSE);
    GList* all = g_app_info_get_all_for_type(type.c_str());
    for (GList* l = all; l; l = l->next) {
      GAppInfo* app = G_APP_INFO(l->data);
      if (preferred && g_app_info_equal(app, preferred)) continue;
      if (kFirstOpenWith + apps_.size() > kLastOpenWith) break;
      AppendMenuW(sub, MF_STRING, first_ + kFirstOpenWith + UINT(apps_.size()),
                  menuText(g_app_info_get_name(app)).c_str());
      apps_.push_back(G_APP_INFO(g_object_ref(app)));
    }
    g_list_free_full(all, g_object_unref);
    if (preferred) g_object_unref(preferred);
  }

  // Each target to its default program, those of one program together;
  // nothing starts when one is refused.
  HRESULT open() {
    std::vector<std::pair<GAppInfo*, std::vector<std::string>>> groups;
    HRESULT hr = S_OK;
    for (const std::string& path : paths_) {
      const int refused = ShellOpenRefusal(path);
      if (refused) {
        hr = HRESULT_FROM_WIN32(refused == SE_ERR_ACCESSDENIED ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
        break;
      }
      const std::string type = contentTypeOf(path);
      GAppInfo* app = type.empty() ? nullptr : g_app_info_get_default_for_type(type.c_str(), FALSE);
      if (!app) {
        hr = HRESULT_FROM_WIN32(ERROR_NO_ASSOCIATION);
        break;
      }
      auto same = std::find_if(groups.begin(), groups.end(),
                               [&](auto& g) { return g_app_info_equal(g.first, app); });
      if (same == groups.end()) {
        groups.push_back({app, {path}});
      } else {
        same->second.push_back(path);
        g_object_unref(app);
      }
    }
    for (auto& [app, paths] : groups) {
      if (SUCCEEDED(hr) && !launch(app, paths)) hr = E_FAIL;
      g_object_unref(app);
    }
    return hr;
  }

  HRESULT remove(HWND owner, bool toTrash) {
    std::string from;
    for (const std::string& p : paths_) from.append(p).push_back('\0');
    from.push_back('\0');
    SHFILEOPSTRUCTW op;
    op.hwnd = owner;
    op.wFunc = FO_DELETE;
    op.pFrom = from.c_str();
    op.fFlags = toTrash ? FOF_ALLOWUNDO : 0;
    const int r = SHFileOperationW(&op);
    return r ? HRESULT_FROM_WIN32(DWORD(r)) : S_OK;
  }

  std::atomic<ULONG> refs_{1};
  std::vector<std::string> paths_;
  UINT first_ = 0, last_ = 0;
  std::vector<GAppInfo*> apps_;
  HMENU sendTo_ = nullptr;  // in the caller's menu, which owns it
  std::vector<std::string> sendToEntries_;
};

// Removes the item and, for a folder, what it holds; a link is removed,
// never followed.
bool removeTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0;
  DIR* dir = opendir(path.c_str());
  if (!dir) return false;
  bool ok = true;
  while (dirent* e = readdir(dir)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    ok = removeTree(path + "/" + e->d_name) && ok;
  }
  closedir(dir);
  return ok && rmdir(path.c_str()) == 0;
}

bool trash(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const bool ok = g_file_trash(file, nullptr, &error);
  if (!ok) {
    g_warning("shell: %s cannot go to the trash: %s", path.c_str(), error->message);
    g_error_free(error);
  }
  g_object_unref(file);
  return ok;
}

}  // namespace

HRESULT CreateFileContextMenu(const std::vector<std::string>& paths, IContextMenu2** menu) {
  if (!menu) return E_POINTER;
  *menu = nullptr;
  if (paths.empty()) return E_INVALIDARG;
  for (const std::string& p : paths) {
    struct stat st;
    if (p.empty() || p[0] != '/' || stat(p.c_str(), &st) != 0) return E_INVALIDARG;
  }
  *menu = new FileContextMenu(paths);
  return S_OK;
}

int SHFileOperationW(SHFILEOPSTRUCTW* op) {
  if (!op || !op->pFrom) return int(ERROR_INVALID_PARAMETER);
  op->fAnyOperationsAborted = FALSE;
  if (op->wFunc != FO_DELETE) return int(ERROR_INVALID_FUNCTION);
  std::vector<std::string> paths;
  for (const char* p = op->pFrom; *p; p += strlen(p) + 1) paths.emplace_back(p);
  if (paths.empty()) return 0;
  const bool toTrash = op->fFlags & FOF_ALLOWUNDO;
  if (!(op->fFlags & FOF_NOCONFIRMATION)) {
    std::string question;
    if (paths.size() == 1) {
      const std::string name = baseName(paths[0]);
      question = toTrash ? "Are you sure you want to send \"" + name + "\" to the Trash?"
                         : "Are you sure you want to permanently delete \"" + name + "\"?";
    } else {
      const std::string n = std::to_string(paths.size());
      question = toTrash ? "Are you sure you want to send these " + n + " items to the Trash?"
                         : "Are you sure you want to permanently delete these " + n + " items?";
    }
    if (MessageBoxW(op->hwnd, question.c_str(), "Delete", MB_YESNO | MB_ICONWARNING) != IDYES) {
      op->fAnyOperationsAborted = TRUE;
      return 0;
    }
  }
  std::string failed;
  for (const std::string& path : paths)
    if (!(toTrash ? trash(path) : removeTree(path))) failed += "\n" + path;
  if (failed.empty()) return 0;
  if (!(op->fFlags & (FOF_NOERRORUI | FOF_SILENT)))
    MessageBoxW(op->hwnd, ("These items could not be deleted:" + failed).c_str(), "Delete", MB_OK | MB_ICONWARNING);
  return int(ERROR_ACCESS_DENIED);
}

namespace {

// A method of the desktop's file manager over the items' URIs.
HRESULT callFileManager(const char* method, const std::vector<std::string>& paths) {
  if (paths.empty()) return E_INVALIDARG;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_warning("shell: no session bus: %s", error->message);
    g_error_free(error);
    return E_FAIL;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const std::string& p : paths) {
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    if (uri) g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      method, g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_warning("shell: no file manager answers %s: %s", method, error->message);
    g_error_free(error);
    return E_FAIL;
  }
  g_variant_unref(reply);
  return S_OK;
}

}  // namespace

HRESULT ShowItemProperties(const std::vector<std::string>& paths) {
  return callFileManager("ShowItemProperties", paths);
}

HRESULT ShowItems(const std::vector<std::string>& paths) { return callFileManager("ShowItems", paths); }

namespace {

// The key that makes a desktop entry one of the system's own Send To kinds.
constexpr const char* kSendToKey = "X-Lumora-SendTo";
constexpr const char* kCompressedFolder = "CompressedFolder";

std::atomic<SendToCompressor> gCompressor{nullptr};

// A new account's Send To items, as desktop entries: name, icon, URL (none
// for the compressed folder).
void writeDefaultSendTo(const std::string& folder) {
  std::string documents, desktop;
  SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_CREATE, nullptr, 0, documents);
  SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY | CSIDL_FLAG_CREATE, nullptr, 0, desktop);
  auto uriOf = [](const std::string& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
  };
  const struct {
    const char* file;
    const char* name;
    const char* icon;
    std::string url;
    bool compressed = false;
  } items[] = {
      {"Compressed (zipped) Folder.desktop", "Compressed (zipped) Folder", "package-x-generic", "", true},
      {"Desktop.desktop", "Desktop", "user-desktop", uriOf(desktop)},
      {"Documents.desktop", "Documents", "folder-documents", uriOf(documents)},
      {"Mail Recipient.desktop", "Mail Recipient", "mail-send", "mailto:"},
  };
  for (const auto& item : items) {
    const bool compressed = item.compressed;
    if (!compressed && item.url.empty()) continue;
    GKeyFile* entry = g_key_file_new();
    g_key_file_set_string(entry, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_LINK);
    g_key_file_set_string(entry, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_NAME, item.name);
    g_key_file_set_string(entry, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_ICON, item.icon);
    if (compressed)
      g_key_file_set_string(entry, G_KEY_FILE_DESKTOP_GROUP, kSendToKey, kCompressedFolder);
    else
      g_key_file_set_string(entry, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_URL, item.url.c_str());
    const std::string path = folder + "/" + item.file;
    if (!g_key_file_save_to_file(entry, path.c_str(), nullptr)) g_warning("shell: %s was not written", path.c_str());
    g_key_file_free(entry);
  }
}

std::string folderOfUrl(const std::string& url) {
  gchar* path = g_filename_from_uri(url.c_str(), nullptr, nullptr);
  std::string out = path ? path : "";
  g_free(path);
  return g_file_test(out.c_str(), G_FILE_TEST_IS_DIR) ? out : std::string();
}

// The item as an entry; false for what takes no files.
bool readSendTo(const std::string& path, SendToEntry& e) {
  e.path = path;
  if (!g_str_has_suffix(path.c_str(), ".desktop")) {
    // A symbolic link to a folder (a mounted drive's too), shown by its name.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || !g_file_test(path.c_str(), G_FILE_TEST_IS_DIR))
      return false;
    e.kind = SendToKind::kFolder;
    e.name = baseName(path);
    e.icon = "folder";
    return true;
  }
  GKeyFile* entry = g_key_file_new();
  bool ok = g_key_file_load_from_file(entry, path.c_str(), G_KEY_FILE_NONE, nullptr);
  gchar* type = ok ? g_key_file_get_string(entry, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_TYPE, nullptr)
                   : nullptr;
  ok = false;
  if (type && std::strcmp(type, G_KEY_FILE_DESKTOP_TYPE_APPLICATION) == 0) {
    if (GDesktopAppInfo* app = g_desktop_app_info_new_from_filename(path.c_str())) {
      e.kind = SendToKind::kProgram;
      e.name = g_app_info_get_name(G_APP_INFO(app));
      if (GIcon* icon = g_app_info_get_icon(G_APP_INFO(app)))
        if (gchar* text = g_icon_to_string(icon)) {
          e.icon = text;
          g_free(text);
        }
      g_object_unref(app);
      ok = true;
    }
  } else if (type && std::strcmp(type, G_KEY_FILE_DESKTOP_TYPE_LINK) == 0) {
    gchar* url = g_key_file_get_string(entry, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_URL, nullptr);
    gchar* name =
        g_key_file_get_locale_string(entry, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_NAME, nullptr, nullptr);
    gchar* icon = g_key_file_get_string(entry, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_ICON, nullptr);
    gchar* own = g_key_file_get_string(entry, G_KEY_FILE_DESKTOP_GROUP, kSendToKey, nullptr);
    const std::string link = url ? url : "";
    if (own && std::strcmp(own, kCompressedFolder) == 0) {
      e.kind = SendToKind::kCompressedFolder;
      ok = true;
    } else if (g_str_has_prefix(link.c_str(), "mailto:")) {
      e.kind = SendToKind::kMail;
      ok = true;
    } else if (g_str_has_prefix(link.c_str(), "file:") && !folderOfUrl(link).empty()) {
      e.kind = SendToKind::kFolder;
      ok = true;
    }
    e.name = name ? name : baseName(path);
    e.icon = icon ? icon : "";
    g_free(own);
    g_free(url);
    g_free(name);
    g_free(icon);
  }
  g_free(type);
  g_key_file_free(entry);
  return ok;
}

// Copies the file, or the folder with everything in it, into the folder
// under its own name; false when anything could not go.
bool copyInto(GFile* source, GFile* folder) {
  gchar* name = g_file_get_basename(source);
  GFile* target = g_file_get_child(folder, name);
  g_free(name);
  GError* error = nullptr;
  bool ok;
  if (g_file_query_file_type(source, G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr) == G_FILE_TYPE_DIRECTORY) {
    ok = g_file_make_directory(target, nullptr, &error) ||
         (error && error->code == G_IO_ERROR_EXISTS &&
          g_file_query_file_type(target, G_FILE_QUERY_INFO_NONE, nullptr) == G_FILE_TYPE_DIRECTORY);
    if (error) g_clear_error(&error);
    if (GFileEnumerator* children = ok ? g_file_enumerate_children(source, G_FILE_ATTRIBUTE_STANDARD_NAME,
                                                                   G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr,
                                                                   nullptr)
                                       : nullptr) {
      GFileInfo* info;
      while ((info = g_file_enumerator_next_file(children, nullptr, nullptr))) {
        GFile* child = g_file_get_child(source, g_file_info_get_name(info));
        ok = copyInto(child, target) && ok;
        g_object_unref(child);
        g_object_unref(info);
      }
      g_object_unref(children);
    }
  } else {
    // A file already there stays: nothing of the user's is overwritten.
    ok = g_file_copy(source, target, GFileCopyFlags(G_FILE_COPY_NOFOLLOW_SYMLINKS | G_FILE_COPY_ALL_METADATA),
                     nullptr, nullptr, nullptr, &error);
    if (!ok) {
      g_warning("shell: a copy failed: %s", error->message);
      g_error_free(error);
    }
  }
  g_object_unref(target);
  return ok;
}

// The "SendFile" verb registered for every file: its command's program,
// the text before "%f" and the file as one argument each.
HRESULT sendFiles(const std::vector<std::string>& files) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, "*\\shell\\SendFile\\command", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return E_FAIL;
  char text[4096] = {};
  DWORD size = sizeof text - 1, type = 0;
  const LSTATUS read = RegQueryValueExW(key, "", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  if (read != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return E_FAIL;
  std::string command = text;
  const size_t blank = command.find(' ');
  if (command.empty() || blank == 0) return E_FAIL;
  std::vector<std::string> head{command.substr(0, blank)};
  std::string middle = blank == std::string::npos ? std::string() : command.substr(blank + 1);
  if (const size_t file = middle.rfind("%f"); file != std::string::npos) middle.erase(file);
  while (!middle.empty() && middle.back() == ' ') middle.pop_back();
  if (!middle.empty()) head.push_back(middle);
  // The system's own programs lie beside the running one.
  if (head[0].find('/') == std::string::npos) {
    std::string self;
    if (GetModuleFileNameW(nullptr, self)) {
      const std::string beside = self.substr(0, self.rfind('/') + 1) + head[0];
      if (access(beside.c_str(), X_OK) == 0) head[0] = beside;
    }
  }
  for (const std::string& file : files) {
    ProcessStart start;
    start.argv = head;
    start.argv.push_back(file);
    DWORD pid = 0;
    HANDLE process = CreateProcessArgv(start, &pid);
    if (!process) return E_FAIL;
    CloseHandle(process);
  }
  return S_OK;
}

// Beside the first file, named after it: a name not yet taken.
std::string archiveBeside(const std::string& first) {
  const std::string folder = first.substr(0, first.rfind('/') + 1);
  std::string stem = baseName(first);
  struct stat st;
  if (stat(first.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    if (const size_t dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.erase(dot);
  std::string archive = folder + stem + ".zip";
  for (int n = 2; g_file_test(archive.c_str(), G_FILE_TEST_EXISTS); ++n)
    archive = folder + stem + " (" + std::to_string(n) + ").zip";
  return archive;
}

}  // namespace

void SetSendToCompressor(SendToCompressor compressor) { gCompressor = compressor; }

std::vector<SendToEntry> ListSendTo() {
  std::vector<SendToEntry> out;
  std::string folder;
  const HRESULT found = SHGetFolderPathW(nullptr, CSIDL_SENDTO, nullptr, 0, folder);
  if (FAILED(found)) return out;
  if (found == S_FALSE) {
    if (SHGetFolderPathW(nullptr, CSIDL_SENDTO | CSIDL_FLAG_CREATE, nullptr, 0, folder) != S_OK) return out;
    writeDefaultSendTo(folder);
  }
  GDir* dir = g_dir_open(folder.c_str(), 0, nullptr);
  if (!dir) return out;
  std::vector<std::string> names;
  while (const char* name = g_dir_read_name(dir)) names.emplace_back(name);
  g_dir_close(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    SendToEntry e;
    if (readSendTo(folder + "/" + name, e)) out.push_back(std::move(e));
  }
  return out;
}

HRESULT SendToLaunch(const std::string& entry, const std::vector<std::string>& files) {
  SendToEntry e;
  if (!readSendTo(entry, e)) return E_INVALIDARG;
  switch (e.kind) {
    case SendToKind::kProgram: {
      GDesktopAppInfo* app = g_desktop_app_info_new_from_filename(entry.c_str());
      if (!app) return E_INVALIDARG;
      HRESULT hr = S_FALSE;
      if (g_app_info_supports_files(G_APP_INFO(app)) || g_app_info_supports_uris(G_APP_INFO(app)))
        hr = launch(G_APP_INFO(app), files) ? S_OK : E_FAIL;
      g_object_unref(app);
      return hr;
    }
    case SendToKind::kFolder: {
      std::string folder = entry;
      if (g_str_has_suffix(entry.c_str(), ".desktop")) {
        GKeyFile* link = g_key_file_new();
        g_key_file_load_from_file(link, entry.c_str(), G_KEY_FILE_NONE, nullptr);
        gchar* url = g_key_file_get_string(link, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_URL, nullptr);
        folder = folderOfUrl(url ? url : "");
        g_free(url);
        g_key_file_free(link);
      }
      GFile* into = g_file_new_for_path(folder.c_str());
      bool ok = true;
      for (const std::string& path : files) {
        GFile* source = g_file_new_for_path(path.c_str());
        ok = copyInto(source, into) && ok;
        g_object_unref(source);
      }
      g_object_unref(into);
      return ok ? S_OK : E_FAIL;
    }
    case SendToKind::kMail:
      return sendFiles(files);
    case SendToKind::kCompressedFolder: {
      const SendToCompressor compress = gCompressor;
      if (!compress) return E_NOTIMPL;
      if (files.empty()) return S_FALSE;
      return compress(archiveBeside(files.front()), files);
    }
  }
  return E_INVALIDARG;
}

bool GetFileSmallIcon(const std::string& path, std::string* png, int* width, int* height) {
  if (path.empty()) return false;
  GFile* file = g_file_new_for_path(path.c_str());
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_ICON, G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  g_object_unref(file);
  if (!info) return false;
  GIcon* icon = g_file_info_get_icon(info);
  bool ok = false;
  if (icon)
    ui_detail::runOnMain([&] {
      GtkIconInfo* found = gtk_icon_theme_lookup_by_gicon(gtk_icon_theme_get_default(), icon, 16,
                                                          GTK_ICON_LOOKUP_FORCE_SIZE);
      if (!found) return;
      GdkPixbuf* pixbuf = gtk_icon_info_load_icon(found, nullptr);
      g_object_unref(found);
      if (!pixbuf) return;
      gchar* buffer = nullptr;
      gsize size = 0;
      if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) {
        png->assign(buffer, size);
        *width = gdk_pixbuf_get_width(pixbuf);
        *height = gdk_pixbuf_get_height(pixbuf);
        ok = true;
      }
      g_free(buffer);
      g_object_unref(pixbuf);
    });
  g_object_unref(info);
  return ok;
}
