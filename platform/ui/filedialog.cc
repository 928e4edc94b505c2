// The open and save dialogs (GTK's file chooser, shown without blocking
// GTK while the caller's thread serves its messages) and the folder
// browser (a template dialog with a tree view of folders, filled as it is
// opened).
#include "platform/ui/commdlg.h"

#include "platform/ui/commctrl_internal.h"
#include "platform/ui/controls_internal.h"
#include "platform/ui/internal.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

using namespace ui_detail;

// A folder's path behind the opaque list pointer. SHBrowseForFolderW and ILCreateFromPathW
// allocate one with new for the caller, who gives it back to ILFree; tellCallback lends one from
// its stack.
struct ITEMIDLIST {
  std::string path;
};

namespace {

// Zeroed when a dialog starts, so a FALSE or null result with 0 here means that the user
// cancelled, not that the dialog failed.
thread_local DWORD tError = 0;

struct Filter {
  std::string name;
  std::vector<std::string> patterns;
};

// Reads pairs of NUL-ended strings, a name and its patterns, up to an empty string.
// "Text\0*.txt;*.log\0\0" gives one filter named Text with two patterns. A null list gives no
// filters.
std::vector<Filter> parseFilters(const char* list) {
  std::vector<Filter> out;
  if (!list) return out;
  for (const char* p = list; *p;) {
    Filter f;
    f.name = p;
    p += strlen(p) + 1;
    // A name with nothing after it has no patterns: it is dropped and the parse ends, as stepping
    // on would run past the list's end.
    if (!*p) break;
    // g_strsplit copies, so g_strstrip may cut the blanks in place without touching the caller's
    // list.
    gchar** parts = g_strsplit(p, ";", -1);
    for (gchar** q = parts; *q; ++q)
      if (**q) f.patterns.push_back(g_strstrip(*q));
    g_strfreev(parts);
    p += strlen(p) + 1;
    out.push_back(f);
  }
  return out;
}

// Patterns match without regard to case, as the programs expect.
std::string caseless(const std::string& pattern) {
  // As a glob this would demand a dot and hide names such as "Makefile".
  if (pattern == "*.*") return "*";
  std::string out;
  for (char c : pattern) {
    // "*.txt" becomes "*.[tT][xX][tT]". Other bytes, wildcards and non-ASCII letters included,
    // pass unchanged.
    if (g_ascii_isalpha(c)) {
      out += '[';
      out += g_ascii_tolower(c);
      out += g_ascii_toupper(c);
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// What the GTK thread's response handler hands to the thread waiting in fileDialog. That thread
// reads the results after the dialog has been answered.
struct FileRun {
  std::atomic<bool> done{false};
  bool accepted = false;
  std::vector<std::string> paths;
  // Counted from 1 as in nFilterIndex; 0 means that no known filter was chosen.
  int filterIndex = 0;
  DWORD threadId = 0;
  // In the order of the caller's list and owned by the chooser; used here to recognise the chosen
  // filter by its pointer.
  std::vector<GtkFileFilter*> filters;
};

// Runs on the GTK thread for every way of closing the dialog; a response other than ACCEPT leaves
// `accepted` false.
void onFileResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto* run = static_cast<FileRun*>(data);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (response == GTK_RESPONSE_ACCEPT) {
    run->accepted = true;
    // Both the list and the strings in it belong to the caller, hence the two kinds of freeing.
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* n = names; n; n = n->next) {
      run->paths.push_back(static_cast<char*>(n->data));
      g_free(n->data);
    }
    g_slist_free(names);
    GtkFileFilter* chosen = gtk_file_chooser_get_filter(chooser);
    for (size_t i = 0; i < run->filters.size(); ++i)
      if (run->filters[i] == chosen) run->filterIndex = int(i) + 1;
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Set after the results are stored, so a thread that reads true here finds them complete.
  run->done = true;
  // The message says nothing by itself: it wakes GetMessageW, as serveUntil looks at the flag only
  // between messages.
  PostThreadMessageW(run->threadId, WM_NULL, 0, 0);
}

// Waits in a loop of the calling thread's own; false when WM_QUIT came (it
// is posted again for the outer loop).
bool serveUntil(const std::function<bool()>& done) {
  MSG msg;
  while (!done()) {
    const BOOL r = GetMessageW(&msg, nullptr, 0, 0);
    if (r <= 0) {
      // GetMessageW has taken the quit message off the queue; without posting it again the outer
      // loop would run on.
      PostQuitMessage(int(msg.wParam));
      return false;
    }
    if (!RunThreadMessageFilter(&msg)) DispatchMessageW(&msg);
  }
  return true;
}

// Builds the chooser on the GTK thread, serves the calling thread's messages until the response
// comes, then writes the answer into the caller's structure. FALSE with tError 0 is a cancel.
BOOL fileDialog(OPENFILENAMEW* ofn, bool save) {
  tError = 0;
  if (!ofn || ofn->lStructSize != sizeof(OPENFILENAMEW)) {
    tError = CDERR_STRUCTSIZE;
    return FALSE;
  }
  if (!HaveDisplay()) {
    g_warning("file dialog \"%s\" could not be shown", ofn->lpstrTitle ? ofn->lpstrTitle : "");
    tError = CDERR_INITIALIZATION;
    return FALSE;
  }
  // A dialog belongs to a top-level window, so the loop climbs from a child window to the one that
  // holds it.
  HWND owner = ofn->hwndOwner;
  while (owner && (GetWindowLongPtrW(owner, GWL_STYLE) & WS_CHILD)) owner = GetParent(owner);
  auto run = std::make_shared<FileRun>();
  run->threadId = GetCurrentThreadId();
  const std::vector<Filter> filters = parseFilters(ofn->lpstrFilter);
  const std::string initial = ofn->lpstrFile ? ofn->lpstrFile : "";
  const std::string title = ofn->lpstrTitle ? ofn->lpstrTitle : (save ? "Save As" : "Open");
  const std::string initialDir = ofn->lpstrInitialDir ? ofn->lpstrInitialDir : "";
  const DWORD flags = ofn->Flags;
  const DWORD filterIndex = ofn->nFilterIndex;
  GtkWidget* shown = nullptr;
  // The lambda works on this function's locals by reference and leaves the dialog in `shown`,
  // which is read right after the call.
  const bool started = runOnMain([&] {
    GtkWindow* parent = nullptr;
    if (auto w = find(owner); w && w->top) parent = GTK_WINDOW(w->top);
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), parent, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
        GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (save && (flags & OFN_OVERWRITEPROMPT)) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!save && (flags & OFN_ALLOWMULTISELECT)) gtk_file_chooser_set_select_multiple(chooser, TRUE);
    // Added in list order, so that position plus one is the caller's filter index.
    for (const Filter& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const std::string& p : f.patterns) gtk_file_filter_add_pattern(filter, caseless(p).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
      run->filters.push_back(filter);
    }
    // The index counts from 1; with 0 or one past the end the chooser keeps its own choice.
    if (filterIndex >= 1 && filterIndex <= run->filters.size())
      gtk_file_chooser_set_filter(chooser, run->filters[filterIndex - 1]);
    if (!initialDir.empty()) gtk_file_chooser_set_current_folder(chooser, initialDir.c_str());
    if (!initial.empty()) {
      // An existing file is selected. Otherwise its folder is opened, and its name is filled in
      // for saving alone, as an open dialog has no field for a new name.
      if (g_path_is_absolute(initial.c_str())) {
        gchar* dir = g_path_get_dirname(initial.c_str());
        gchar* base = g_path_get_basename(initial.c_str());
        if (g_file_test(initial.c_str(), G_FILE_TEST_EXISTS)) {
          gtk_file_chooser_set_filename(chooser, initial.c_str());
        } else {
          gtk_file_chooser_set_current_folder(chooser, dir);
          if (save) gtk_file_chooser_set_current_name(chooser, base);
        }
        g_free(dir);
        g_free(base);
      } else if (save) {
        gtk_file_chooser_set_current_name(chooser, initial.c_str());
      }
    }
    // The handler gets a bare pointer, so `run` has to outlive the dialog. That is why the WM_QUIT
    // path below closes the dialog before this function returns.
    g_signal_connect(dialog, "response", G_CALLBACK(onFileResponse), run.get());
    gtk_window_present(GTK_WINDOW(dialog));
    shown = dialog;
  });
  if (!started || !shown) {
    tError = CDERR_INITIALIZATION;
    return FALSE;
  }
  // Disabling the owner makes the dialog modal to it. An owner that was disabled already is left
  // so, and is not enabled at the end.
  const bool ownerWasEnabled = owner && IsWindowEnabled(owner);
  if (ownerWasEnabled) EnableWindow(owner, FALSE);
  if (!serveUntil([&] { return run->done.load(); })) {
    // WM_QUIT came first: cancelling runs onFileResponse, which destroys the dialog. The flag is
    // tested on the GTK thread, where the response is handled, so a dialog already gone is not
    // touched.
    runOnMain([&] {
      if (!run->done) gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_CANCEL);
    });
  }
  if (ownerWasEnabled) EnableWindow(owner, TRUE);
  if (!run->accepted || run->paths.empty()) return FALSE;

  std::string result;
  std::string first = run->paths[0];
  // /a/x.txt and /a/y.txt give "/a\0x.txt\0y.txt\0"; the NUL stored after the copy below makes the
  // double NUL that ends the list.
  if (run->paths.size() > 1) {
    // Several files: the folder, then each name, each ended by a NUL.
    gchar* dir = g_path_get_dirname(first.c_str());
    result = dir;
    g_free(dir);
    result += '\0';
    for (const std::string& p : run->paths) {
      gchar* base = g_path_get_basename(p.c_str());
      result += base;
      result += '\0';
      g_free(base);
    }
  } else {
    gchar* base = g_path_get_basename(first.c_str());
    // A dot anywhere in the name counts as an extension: with "txt", "report" becomes "report.txt"
    // while "v1.2" stays as it is.
    if (save && ofn->lpstrDefExt && *ofn->lpstrDefExt && !strchr(base, '.'))
      first += std::string(".") + ofn->lpstrDefExt;
    g_free(base);
    result = first;
  }
  // The extra byte is for the closing NUL. A result that does not fit leaves the caller's buffer
  // untouched.
  if (!ofn->lpstrFile || result.size() + 1 > ofn->nMaxFile) {
    tError = FNERR_BUFFERTOOSMALL;
    return FALSE;
  }
  memcpy(ofn->lpstrFile, result.data(), result.size());
  ofn->lpstrFile[result.size()] = '\0';
  const size_t slash = first.rfind('/');
  // Where the first file name begins: 3 in "/a/x.txt", after the last slash, and 3 in "/a\0x.txt",
  // after the folder's NUL.
  const size_t nameAt = run->paths.size() > 1 ? result.find('\0') + 1 : slash + 1;
  ofn->nFileOffset = WORD(nameAt);
  const std::string name = first.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // The offset just past the dot: 5 in "/a/x.txt". Without a dot it points at the closing NUL, so
  // the extension reads as empty; for several files it is 0.
  ofn->nFileExtension = run->paths.size() > 1 ? 0 : WORD(dot == std::string::npos ? first.size() : slash + 1 + dot + 1);
  if (ofn->lpstrFileTitle && ofn->nMaxFileTitle) copyText(name, ofn->lpstrFileTitle, int(ofn->nMaxFileTitle));
  if (run->filterIndex) ofn->nFilterIndex = DWORD(run->filterIndex);
  ofn->Flags &= ~OFN_READONLY;
  return TRUE;
}

// ---------------------------------------------------------------- folder browser
constexpr int kTree = 100;
// Control ids in the template; browseProc also knows the tree's notifications by its id.
constexpr int kPrompt = 101;

// The state of one folder browser. It lives on the stack of SHBrowseForFolderW, and the dialog
// keeps a pointer to it in DWLP_USER.
struct Browser {
  BROWSEINFOW* info = nullptr;
  // Added to at the end and not shortened, so the index stored in a tree item stays right while
  // the dialog lives.
  std::vector<std::string> paths;  // by item parameter
  std::string chosen;
};

// The names, not full paths, of the folders directly inside, in the locale's order. A folder that
// cannot be read gives an empty list, just like one without subfolders.
std::vector<std::string> subfolders(const std::string& path) {
  std::vector<std::string> out;
  GDir* dir = g_dir_open(path.c_str(), 0, nullptr);
  if (!dir) return out;
  while (const char* name = g_dir_read_name(dir)) {
    if (name[0] == '.') continue;
    // The root already ends in a slash; joining it like the others would give "//usr".
    const std::string full = path == "/" ? "/" + std::string(name) : path + "/" + name;
    // Links to folders count as folders. Names that are not UTF-8 are left out, as g_utf8_collate
    // below needs valid text.
    if (g_file_test(full.c_str(), G_FILE_TEST_IS_DIR) && g_utf8_validate(name, -1, nullptr)) out.push_back(name);
  }
  g_dir_close(dir);
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return g_utf8_collate(a.c_str(), b.c_str()) < 0;
  });
  return out;
}

// Adds one item and records its path. The item shows an expand mark without the folder being read;
// fill takes the mark away if there is nothing inside.
HTREEITEM addFolder(HWND tree, Browser& b, HTREEITEM parent, const std::string& text, const std::string& path) {
  TVINSERTSTRUCTW ins;
  ins.hParent = parent;
  ins.hInsertAfter = TVI_LAST;
  ins.item.mask = TVIF_TEXT | TVIF_PARAM | TVIF_CHILDREN;
  std::string t = text;
  ins.item.pszText = t.data();
  // The index that the push_back below is about to fill, so it must be taken first.
  ins.item.lParam = LPARAM(b.paths.size());
  ins.item.cChildren = 1;  // found out on expanding
  b.paths.push_back(path);
  return reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_INSERTITEMW, 0, LPARAM(&ins)));
}

LPARAM paramOf(HWND tree, HTREEITEM item) {
  TVITEMW it;
  it.mask = TVIF_PARAM;
  it.hItem = item;
  SendMessageW(tree, TVM_GETITEMW, 0, LPARAM(&it));
  return it.lParam;
}

// Reads a folder when its item is first opened. An item that has children is taken as filled, so
// calling this again adds no duplicates.
void fill(HWND tree, Browser& b, HTREEITEM item) {
  if (SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CHILD, LPARAM(item))) return;
  // A copy, not a reference: addFolder appends to the same vector, which may move its strings.
  const std::string path = b.paths[size_t(paramOf(tree, item))];
  const auto names = subfolders(path);
  for (const std::string& n : names) addFolder(tree, b, item, n, path == "/" ? "/" + n : path + "/" + n);
  if (names.empty()) {
    TVITEMW it;
    it.mask = TVIF_CHILDREN;
    it.hItem = item;
    it.cChildren = 0;
    SendMessageW(tree, TVM_SETITEMW, 0, LPARAM(&it));
  }
}

// Empty when no item is selected.
std::string selectedPath(HWND dialog, Browser& b) {
  HWND tree = GetDlgItem(dialog, kTree);
  auto item = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
  return item ? b.paths[size_t(paramOf(tree, item))] : std::string();
}

// Opens the tree down to `path`; false when it lies under no root.
bool selectPath(HWND dialog, Browser& b, const std::string& path) {
  HWND tree = GetDlgItem(dialog, kTree);
  HTREEITEM best = nullptr;
  size_t bestLength = 0;
  // Picks the longest root that holds the path: with roots /home/u and /, the path /home/u/docs
  // goes under the first.
  for (auto root = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0)); root;
       root = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, LPARAM(root)))) {
    const std::string& r = b.paths[size_t(paramOf(tree, root))];
    // The character after the root must be a slash, or /home/ann would pass as lying under
    // /home/an.
    const bool under = path == r || (g_str_has_prefix(path.c_str(), r.c_str()) && (r == "/" || path[r.size()] == '/'));
    if (under && r.size() >= bestLength) {
      best = root;
      bestLength = r.size();
    }
  }
  if (!best) return false;
  HTREEITEM at = best;
  while (b.paths[size_t(paramOf(tree, at))] != path) {
    SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, LPARAM(at));
    // Does nothing if the expansion's own notification has filled the item already.
    fill(tree, b, at);
    HTREEITEM next = nullptr;
    for (auto c = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CHILD, LPARAM(at))); c;
         c = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, LPARAM(c)))) {
      const std::string& p = b.paths[size_t(paramOf(tree, c))];
      if (path == p || g_str_has_prefix(path.c_str(), (p + "/").c_str())) next = c;
    }
    // A folder on the way is not in the tree, being hidden or missing, for example. This also
    // gives false, with the branch left open and the selection unchanged.
    if (!next) return false;
    at = next;
  }
  SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, LPARAM(at));
  return true;
}

// The path's list pointer is lent for the length of the call and passed with BFFM_SELCHANGED
// alone; a callback that wants the path later has to copy it.
void tellCallback(HWND dialog, Browser& b, UINT message, const std::string& path) {
  if (!b.info->lpfn) return;
  ITEMIDLIST pidl{path};
  b.info->lpfn(dialog, message, message == BFFM_SELCHANGED ? LPARAM(&pidl) : 0, b.info->lParam);
}

// The dialog's procedure. The Browser arrives with WM_INITDIALOG; messages before that find a null
// pointer, which is why the handlers below test it.
INT_PTR browseProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* b = reinterpret_cast<Browser*>(GetWindowLongPtrW(dialog, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG: {
      b = reinterpret_cast<Browser*>(lParam);
      SetWindowLongPtrW(dialog, DWLP_USER, lParam);
      HWND tree = GetDlgItem(dialog, kTree);
      // A root given by the caller is the only one, so selectPath cannot leave it.
      if (b->info->pidlRoot) {
        const std::string& root = b->info->pidlRoot->path;
        gchar* name = g_path_get_basename(root.c_str());
        addFolder(tree, *b, TVI_ROOT, name, root);
        g_free(name);
      } else {
        addFolder(tree, *b, TVI_ROOT, "Home", g_get_home_dir());
        addFolder(tree, *b, TVI_ROOT, "File System", "/");
      }
      auto first = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0));
      SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, LPARAM(first));
      // Sent after the first root is selected, so a callback that sets its own selection now has
      // the last word.
      tellCallback(dialog, *b, BFFM_INITIALIZED, {});
      SetFocus(tree);
      // FALSE because the focus was set here; TRUE would let the dialog choose its own first
      // control.
      return FALSE;
    }
    case WM_NOTIFY: {
      auto* hdr = reinterpret_cast<NMHDR*>(lParam);
      if (!b || hdr->idFrom != kTree) return FALSE;
      if (hdr->code == TVN_ITEMEXPANDINGW) {
        auto* nm = reinterpret_cast<NMTREEVIEWW*>(lParam);
        // The children are added before the item opens; returning FALSE lets the expansion go on.
        if (nm->action == TVE_EXPAND) fill(hdr->hwndFrom, *b, nm->itemNew.hItem);
        return FALSE;
      }
      if (hdr->code == TVN_SELCHANGEDW) {
        // Enabled before the callback runs, so that the callback can turn OK off again for a
        // folder it does not accept.
        EnableWindow(GetDlgItem(dialog, IDOK), TRUE);
        tellCallback(dialog, *b, BFFM_SELCHANGED, selectedPath(dialog, *b));
      }
      return FALSE;
    }
    case WM_COMMAND:
      if (!b) return FALSE;
      if (LOWORD(wParam) == IDOK) {
        b->chosen = selectedPath(dialog, *b);
        // With nothing selected, OK leaves the dialog open.
        if (!b->chosen.empty()) EndDialog(dialog, IDOK);
        return TRUE;
      }
      if (LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    case BFFM_ENABLEOK:
      EnableWindow(GetDlgItem(dialog, IDOK), lParam != 0);
      return TRUE;
    case BFFM_SETSELECTIONW:
      if (b && lParam) {
        // A nonzero wParam says that lParam is a path as text, zero that it is a list pointer.
        const std::string path = wParam ? std::string(reinterpret_cast<const char*>(lParam))
                                        : reinterpret_cast<const ITEMIDLIST*>(lParam)->path;
        selectPath(dialog, *b, path);
      }
      return TRUE;
    // Taken without effect: the template has no status line.
    case BFFM_SETSTATUSTEXTW:
      return TRUE;
    case BFFM_SETOKTEXT:
      if (lParam) SetDlgItemTextW(dialog, IDOK, reinterpret_cast<const char*>(lParam));
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

BOOL GetOpenFileNameW(OPENFILENAMEW* ofn) { return fileDialog(ofn, false); }
BOOL GetSaveFileNameW(OPENFILENAMEW* ofn) { return fileDialog(ofn, true); }
DWORD CommDlgExtendedError() { return tError; }

// Shows the browser and returns a new list pointer, which the caller frees with ILFree. Null
// stands for cancel as well as failure; CommDlgExtendedError tells them apart.
PIDLIST_ABSOLUTE SHBrowseForFolderW(BROWSEINFOW* info) {
  tError = 0;
  if (!info) return nullptr;
  if (!HaveDisplay()) {
    g_warning("folder browser \"%s\" could not be shown", info->lpszTitle ? info->lpszTitle : "");
    tError = CDERR_INITIALIZATION;
    return nullptr;
  }
  // The template names the tree view's class, which has to exist before the dialog creates its
  // controls.
  registerControlClasses();
  DialogTemplate t;
  t.title = "Browse For Folder";
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  t.cx = 220;
  t.cy = 220;
  t.items = {
      {"Static", kPrompt, info->lpszTitle ? info->lpszTitle : "", SS_LEFT | SS_NOPREFIX, 7, 7, 206, 20},
      {WC_TREEVIEWW, kTree, "",
       WS_BORDER | WS_TABSTOP | TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT | TVS_SHOWSELALWAYS, 7, 30, 206, 162},
      {"Button", IDOK, "OK", WS_TABSTOP | BS_DEFPUSHBUTTON, 109, 199, 50, 14},
      {"Button", IDCANCEL, "Cancel", WS_TABSTOP, 163, 199, 50, 14},
  };
  // May live on the stack because the call below returns only when the dialog has ended.
  Browser b;
  b.info = info;
  const INT_PTR r = DialogBoxIndirectParamW(nullptr, &t, info->hwndOwner, &browseProc, LPARAM(&b));
  if (r != IDOK || b.chosen.empty()) {
    if (r < 0) tError = CDERR_INITIALIZATION;
    return nullptr;
  }
  // Receives the last part of the path. No size comes with it, so the caller's buffer must hold
  // 260 bytes.
  if (info->pszDisplayName) {
    gchar* name = g_path_get_basename(b.chosen.c_str());
    copyText(name, info->pszDisplayName, 260);
    g_free(name);
  }
  return new ITEMIDLIST{b.chosen};
}

BOOL SHGetPathFromIDListW(LPCITEMIDLIST pidl, char* path) {
  if (!pidl || !path) return FALSE;
  // The caller's buffer must hold 4096 bytes, the NUL included; a longer path gives an empty
  // string and FALSE.
  if (pidl->path.size() + 1 > 4096) {
    path[0] = '\0';
    return FALSE;
  }
  memcpy(path, pidl->path.c_str(), pidl->path.size() + 1);
  return TRUE;
}

PIDLIST_ABSOLUTE ILCreateFromPathW(const char* path) {
  // Relative paths are refused, as the tree and its roots work with absolute ones.
  if (!path || !g_path_is_absolute(path)) return nullptr;
  return new ITEMIDLIST{path};
}

void ILFree(LPITEMIDLIST pidl) { delete pidl; }
