// ShellExecute over GIO's content types and default handlers.
#include "platform/ui/shell.h"

#include "platform/ui/commctrl.h"
#include "platform/ui/icon.h"
#include "platform/ui/internal.h"
#include "platform/ui/shlobj.h"
#include "platform/ui/wingdi.h"
#include "platform/win/folders.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

namespace {

// Opens files, folders and web addresses with the desktop's default programs, and supplies icons
// by content type. Both ShellExecute entry points go through execute(), which starts one of the
// system's own programs directly, sends a few address schemes to the desktop, and passes other
// files to openDocument(). That asks ShellOpenRefusal() first, so a file that would run code is
// not handed on. Results are numbers, of which those above 32, such as this one, mean success.
// SHGetFileInfoW uses the same content type lookup, then fetches the theme's picture.
constexpr int kSuccess = 42;
constexpr DWORD ERROR_NO_ASSOCIATION = 1155;

// Null becomes an empty string, so execute() has only emptiness to test for.
std::string text(const char* s) { return s ? s : ""; }

int launchUri(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return kSuccess;
  g_warning("shell: %s could not be opened: %s", uri.c_str(), error->message);
  g_error_free(error);
  return SE_ERR_NOASSOC;
}

// A folder opens in the desktop's file manager.
int openFolder(const std::string& path) {
  // GLib makes a URI only from an absolute path; a relative one gives null and ends as file not
  // found.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return SE_ERR_FNF;
  const int r = launchUri(uri);
  g_free(uri);
  return r;
}

// A folder gives itself; a file, or a path that doesn't exist, gives its parent.
std::string folderOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path;
  gchar* dir = g_path_get_dirname(path.c_str());
  std::string out = dir;
  g_free(dir);
  return out;
}

// Whatever would run code when "opened": programs, scripts, desktop
// entries.
bool runsCode(const std::string& path, const struct stat& st) {
  // One execute bit is enough, whether it is the owner's, the group's or everyone's.
  if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return true;
  char head[2] = {};
  std::ifstream in(path, std::ios::binary);
  in.read(head, 2);
  // A script is known by its first two bytes even without an execute bit. A file too short or
  // unreadable fails the count and goes on to the test by name.
  if (in.gcount() == 2 && head[0] == '#' && head[1] == '!') return true;
  gboolean uncertain = FALSE;
  // No data is passed, so this guess rests on the name alone. The is_a test below also catches
  // types derived from the listed ones.
  gchar* type = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
  bool code = false;
  for (const char* kind : {"application/x-executable", "application/x-sharedlib", "application/x-shellscript",
                           "application/x-desktop", "application/x-ms-dos-executable", "application/x-msi",
                           "application/x-java-archive", "application/x-python-code"})
    if (g_content_type_is_a(type, kind)) code = true;
  g_free(type);
  return code;
}

// The content type of a file as the desktop knows it. GLib calls every
// empty file "text/plain" (so that a new text file opens in an editor); an
// empty stub of the system's own types keeps its content elsewhere and is
// known by its name.
std::string documentType(const std::string& path, GFileInfo* info) {
  std::string type = info && g_file_info_get_content_type(info) ? g_file_info_get_content_type(info) : "";
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    gboolean uncertain = TRUE;
    gchar* byName = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
    // Only a guess GLib is sure of replaces the type; otherwise the one already found stays.
    if (byName && !uncertain) type = byName;
    g_free(byName);
  }
  return type;
}

int openDocument(const std::string& path) {
  // Must come before anything is launched. A non-zero result is the error code to return; zero
  // lets the path through, folders included.
  if (const int refused = ShellOpenRefusal(path)) return refused;
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return openFolder(path);
  GFile* file = g_file_new_for_path(path.c_str());
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE,
                                      nullptr, nullptr);
  const std::string type = documentType(path, info);
  GAppInfo* app = type.empty() ? nullptr : g_app_info_get_default_for_type(type.c_str(), FALSE);
  // Stands both when no program is set for the type and when the program fails to start.
  int r = SE_ERR_NOASSOC;
  if (app) {
    // A list of one on the stack, needed only during the launch; the file itself is released
    // below.
    GList files{file, nullptr, nullptr};
    GError* error = nullptr;
    if (g_app_info_launch(app, &files, nullptr, &error)) {
      r = kSuccess;
    } else {
      g_warning("shell: %s could not be opened: %s", path.c_str(), error->message);
      g_error_free(error);
    }
    g_object_unref(app);
  }
  if (info) g_object_unref(info);
  g_object_unref(file);
  return r;
}

// The system's own program of that name, or empty.
std::string ownProgram(const std::string& file) {
  std::string name = file;
  // "tool.exe" and "tool" name the same program. The length test keeps a bare ".exe" from becoming
  // an empty name.
  if (name.size() > 4 && g_ascii_strcasecmp(name.c_str() + name.size() - 4, ".exe") == 0)
    name.resize(name.size() - 4);
  gchar* folder = g_path_get_dirname(folders::executable().c_str());
  std::string path;
  // A bare name is looked for beside the running executable. One with a slash counts only if its
  // folder is spelled exactly like the executable's, since the strings are compared without
  // resolving links or "..".
  if (name.find('/') == std::string::npos) {
    path = std::string(folder) + "/" + name;
  } else {
    gchar* dir = g_path_get_dirname(name.c_str());
    if (g_str_equal(dir, folder)) path = name;
    g_free(dir);
  }
  g_free(folder);
  struct stat st;
  // It must also be a regular file that its owner may execute; otherwise the caller carries on
  // treating the path as a document.
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) return {};
  return path;
}

int execute(const std::string& verb, const std::string& file, const std::string& parameters,
            const std::string& directory, HANDLE* process) {
  // An empty verb means "open". Other verbs, such as "print", are turned down before the file is
  // looked at.
  if (!verb.empty() && verb != "open" && verb != "explore") return SE_ERR_NOASSOC;
  if (file.empty()) return SE_ERR_FNF;
  const char* scheme = g_uri_peek_scheme(file.c_str());
  std::string path = file;
  // A single letter before a colon is a drive, as in "C:", not a scheme.
  if (scheme && strlen(scheme) > 1) {
    const std::string s = scheme;
    if (s == "file") {
      gchar* p = g_filename_from_uri(file.c_str(), nullptr, nullptr);
      if (!p) return SE_ERR_FNF;
      // A file URI becomes a plain path and goes through the same steps as one given directly.
      path = p;
      g_free(p);
    } else if (s == "http" || s == "https" || s == "ftp" || s == "mailto") {
      return launchUri(file);
    } else {
      return SE_ERR_NOASSOC;
    }
  }
  if (g_ascii_strcasecmp(path.c_str(), "explorer") == 0 || g_ascii_strcasecmp(path.c_str(), "explorer.exe") == 0) {
    // "/e,/select,<path>": the folder of <path>.
    const std::string p = parameters;
    const size_t at = p.find("/select,");
    if (at == std::string::npos) return SE_ERR_FNF;
    // 8 is the length of "/select,". In "/e,/select,/home/a.txt" it is found at 3, so the target
    // starts at 11: "/home/a.txt".
    std::string target = p.substr(at + 8);
    auto args = SplitCommandLine(target);
    // Splitting takes the quotes off; a path with spaces must have been quoted, as only the first
    // argument is kept.
    if (!args.empty()) target = args[0];
    // The file manager shows the item itself when it can.
    if (ShowItems({target}) == S_OK) return kSuccess;
    return openFolder(folderOf(target));
  }
  // Only a relative path with a slash is joined here. A bare name stays as it is, so that
  // ownProgram() can look beside the executable first; the join further down handles it if that
  // finds nothing.
  if (path[0] != '/' && !directory.empty() && path.find('/') != std::string::npos) path = directory + "/" + path;
  // This has to precede openDocument(), which refuses whatever has an execute bit, these programs
  // included.
  if (const std::string program = ownProgram(path); !program.empty()) {
    ProcessStart start;
    start.argv.push_back(program);
    for (auto& a : SplitCommandLine(parameters)) start.argv.push_back(a);
    start.workingDirectory = directory;
    HANDLE h = CreateProcessArgv(start, nullptr);
    if (!h) return SE_ERR_FNF;
    // The handle passes to a caller that asked for it, who must close it; otherwise it is closed
    // here and the program runs on.
    if (process) *process = h;
    else CloseHandle(h);
    return kSuccess;
  }
  if (path[0] != '/') {
    if (directory.empty()) return SE_ERR_FNF;
    path = directory + "/" + path;
  }
  if (verb == "explore") return openFolder(folderOf(path));
  return openDocument(path);
}

}  // namespace

// Returns 0 when the path may be opened, else the error code. stat follows links, so a link is
// judged by its target. Pipes, sockets and devices are refused, being neither folder nor regular
// file.
int ShellOpenRefusal(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return SE_ERR_FNF;
  if (S_ISDIR(st.st_mode)) return 0;
  if (!S_ISREG(st.st_mode)) return SE_ERR_ACCESSDENIED;
  if (runsCode(path, st)) {
    g_warning("shell: %s runs code and is not opened", path.c_str());
    return SE_ERR_ACCESSDENIED;
  }
  return 0;
}

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> out;
  std::string arg;
  // have records that an argument has begun even if it is still empty, so "" yields an empty
  // argument while a run of blanks yields none.
  bool inQuotes = false, have = false;
  for (size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (c == '\\') {
      size_t n = 0;
      while (i < line.size() && line[i] == '\\') ++n, ++i;
      if (i < line.size() && line[i] == '"') {
        // Before a quote, each pair of backslashes gives one, and an odd one left over makes the
        // quote literal: three and a quote give \". After an even number the quote is not
        // consumed, and the next turn of the loop treats it as opening or closing.
        arg.append(n / 2, '\\');
        if (n % 2) {
          arg += '"';
          ++i;
        }
      } else {
        // Backslashes not followed by a quote are ordinary characters and are all kept.
        arg.append(n, '\\');
      }
      have = true;
      // The run has already moved i on, so the increment at the end of the loop must be skipped.
      continue;
    }
    if (c == '"') {
      inQuotes = !inQuotes;
      have = true;
    } else if ((c == ' ' || c == '\t') && !inQuotes) {
      if (have) out.push_back(arg);
      arg.clear();
      have = false;
    } else {
      arg += c;
      have = true;
    }
    ++i;
  }
  // The last argument has no blank after it to end it; an unclosed quote also ends here.
  if (have) out.push_back(arg);
  return out;
}

HINSTANCE ShellExecuteW(HWND, const char* verb, const char* file, const char* parameters, const char* directory,
                        int) {
  const int r = execute(text(verb), text(file), text(parameters), text(directory), nullptr);
  return reinterpret_cast<HINSTANCE>(intptr_t(r));
}

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info) {
  if (!info) return FALSE;
  HANDLE process = nullptr;
  const int r = execute(text(info->lpVerb), text(info->lpFile), text(info->lpParameters), text(info->lpDirectory),
                        (info->fMask & SEE_MASK_NOCLOSEPROCESS) ? &process : nullptr);
  // The code is stored on failure too, so a caller can read the reason there as well as from
  // GetLastError. hProcess stays null unless one of the system's own programs was started and the
  // mask asked for its handle.
  info->hInstApp = reinterpret_cast<HINSTANCE>(intptr_t(r));
  info->hProcess = process;
  if (r > 32) return TRUE;
  SetLastError(r == SE_ERR_ACCESSDENIED ? ERROR_ACCESS_DENIED
               : r == SE_ERR_NOASSOC    ? ERROR_NO_ASSOCIATION
                                        : ERROR_FILE_NOT_FOUND);
  return FALSE;
}

namespace {

// The content type of a path: the file's own, or a guess from its name.
std::string contentTypeOf(const std::string& path) {
  std::string out;
  GFile* file = g_file_new_for_path(path.c_str());
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE,
                                      nullptr, nullptr);
  out = documentType(path, info);
  if (info) g_object_unref(info);
  g_object_unref(file);
  // Reached when the file can't be queried, for instance because it doesn't exist; its name can
  // still give a type.
  if (out.empty()) {
    gchar* guessed = g_content_type_guess(path.c_str(), nullptr, 0, nullptr);
    if (guessed) out = guessed;
    g_free(guessed);
  }
  return out;
}

// The theme's 16-pixel icon of a content type as a bitmap whose see-through
// pixels are magenta; null when the theme has none.
GdkPixbuf* themePixbuf(const std::string& type, int size) {
  GIcon* icon = g_content_type_get_icon(type.c_str());
  if (!icon) return nullptr;
  // With the forced size, the theme's picture is scaled if it has none of this size. The pixbuf
  // returned belongs to the caller.
  GtkIconInfo* found = gtk_icon_theme_lookup_by_gicon(gtk_icon_theme_get_default(), icon, size,
                                                      GTK_ICON_LOOKUP_FORCE_SIZE);
  g_object_unref(icon);
  if (!found) return nullptr;
  GdkPixbuf* pixbuf = gtk_icon_info_load_icon(found, nullptr);
  g_object_unref(found);
  return pixbuf;
}

HBITMAP iconBitmap(const std::string& type) {
  GdkPixbuf* pixbuf = themePixbuf(type, 16);
  if (!pixbuf) return nullptr;
  BITMAPINFO bmi{};
  bmi.bmiHeader.biWidth = 16;
  // A negative height puts the top row first, the order in which the pixbuf stores its rows.
  bmi.bmiHeader.biHeight = -16;
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap && bits) {
    // Held to 16 so that a larger picture can't write past the bitmap; a smaller one leaves the
    // rest magenta.
    const int w = std::min(16, gdk_pixbuf_get_width(pixbuf)), h = std::min(16, gdk_pixbuf_get_height(pixbuf));
    const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* src = gdk_pixbuf_get_pixels(pixbuf);
    auto* dst = static_cast<uint32_t*>(bits);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        uint32_t pixel = 0xFF00FF;
        if (x < w && y < h) {
          const guchar* p = src + y * stride + x * channels;
          // A mask has no half-transparency, so alpha 128 and up is solid and 127 and down stays
          // magenta. Red goes in the high byte: 255, 128, 0 gives 0xFF8000.
          if (channels < 4 || p[3] >= 128) pixel = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        }
        dst[y * 16 + x] = pixel;
      }
  }
  g_object_unref(pixbuf);
  return bitmap;
}

}  // namespace

uintptr_t SHGetFileInfoW(const char* path, DWORD, SHFILEINFOW* info, UINT, UINT flags) {
  if (flags & SHGFI_ICON) {
    if (!info) return 0;
    const int size = GetSystemMetrics((flags & SHGFI_SMALLICON) ? SM_CXSMICON : SM_CXICON);
    // Made on the main thread, as the theme's pictures are.
    GdkPixbuf* pixbuf = nullptr;
    // The type is worked out on the calling thread, so only the theme lookup occupies the main
    // one.
    const std::string type = contentTypeOf(text(path));
    ui_detail::runOnMain([&] { pixbuf = themePixbuf(type, size); });
    info->hIcon = ui_detail::iconFromPixbuf(pixbuf);
    if (pixbuf) g_object_unref(pixbuf);
    // An icon alone ends here, with 1 or 0. When the index is wanted too, control goes on and the
    // return value is the image list.
    if (!(flags & SHGFI_SYSICONINDEX)) return info->hIcon ? 1 : 0;
  }
  if (!(flags & SHGFI_SYSICONINDEX) || !ui_detail::gtkReady()) return 0;
  // One list and one index table serve every call and live as long as the process. Callers receive
  // this same list, so destroying it would break later lookups.
  static HIMAGELIST list = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 16, 16);
  static std::map<std::string, int> indexes;
  if (!list) return 0;
  const std::string type = contentTypeOf(text(path));
  auto it = indexes.find(type);
  if (it == indexes.end()) {
    int index = -1;
    if (HBITMAP bitmap = iconBitmap(type)) {
      index = ImageList_AddMasked(list, bitmap, RGB(255, 0, 255));
      DeleteObject(bitmap);
    }
    if (index < 0) {
      // A type without an icon shares the blank first image.
      if (ImageList_GetImageCount(list) == 0) {
        BITMAPINFO bmi{};
        bmi.bmiHeader.biWidth = 16;
        bmi.bmiHeader.biHeight = -16;
        bmi.bmiHeader.biPlanes = 1;
        bmi.bmiHeader.biBitCount = 32;
        void* bits = nullptr;
        HBITMAP blank = CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (bits) std::fill_n(static_cast<uint32_t*>(bits), 256, 0xFF00FFu);
        ImageList_AddMasked(list, blank, RGB(255, 0, 255));
        DeleteObject(blank);
      }
      index = 0;
    }
    // A type without an icon is remembered as well, so the theme is searched only once for each
    // type.
    it = indexes.emplace(type, index).first;
  }
  if (info) info->iIcon = it->second;
  return reinterpret_cast<uintptr_t>(list);
}
