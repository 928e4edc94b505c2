/*
 * Shows folders in a tree view whose boxes reflect the scopes of a catalogs XML document and the
 * reserved folders. After Create, populate inserts the top items; children are read from disk or
 * the mount table when an item expands, replacing the earlier ones. A box's state comes from the
 * path's own scope, else from the state its parent item shows, so parents are settled before
 * children. A click or space on a box only tells the listener the path; updateCheckStates then
 * recomputes the boxes shown. The window's messages reach the object through a map guarded by a
 * mutex.
 */
#include "admin/setup/foldertree.h"

#include "admin/settings/reservedfolders.h"
#include "platform/ui/shell.h"
#include "platform/win/folders.h"
#include "platform/win/mounts.h"
#include "platform/win/volumes/volumes.h"
#include "runtime/files.h"

#include <gio/gio.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace {

// Guards the map from tree window to object, which treeProc consults for each message it gets.
std::mutex gTreesMutex;
std::map<HWND, CFolderTreeCtrl*>& trees() {
  static std::map<HWND, CFolderTreeCtrl*> map;
  return map;
}

// The root already ends in a slash: "/" and "home" give "/home", while "/home" and "a" give
// "/home/a".
std::string childPath(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// A link's target folder (links resolved); empty when it leads nowhere.
std::string resolved(const std::string& path) {
  // With a null buffer realpath allocates the result, which has to be released with free.
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string out(real);
  free(real);
  return out;
}

// One row to insert below an expanded item. For a link the label is the link's own name, while the
// path is its resolved target.
struct Child {
  std::string label;
  std::string path;
  bool box = true;  // no box on "/" and a local disk's mount point
};

// Bytes outside A to Z stay as they are, so UTF-8 sequences are never broken and the length is
// kept.
std::string foldedAscii(const std::string& text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
  return out;
}

// By label ignoring ASCII case, then exactly. Each label is folded once and
// only indexes move: a comparison folding both labels again, moving whole
// children, took a tenth of a large folder's expansion.
std::vector<Child> sortedByLabel(std::vector<Child> children) {
  std::vector<std::string> keys;
  keys.reserve(children.size());
  for (const Child& child : children) keys.push_back(foldedAscii(child.label));
  std::vector<uint32_t> order(children.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Example: the labels "b", "a", "A" have the keys "b", "a", "a". The equal keys fall back to the
  // labels, where "A" sorts before "a", so order becomes 2, 1, 0.
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const int byKey = keys[a].compare(keys[b]);
    return byKey != 0 ? byKey < 0 : children[a].label < children[b].label;
  });
  std::vector<Child> out;
  out.reserve(children.size());
  // Moved only once the sort is over, because the comparison still reads the labels. Each index
  // occurs once, so no child is moved twice.
  for (uint32_t i : order) out.push_back(std::move(children[i]));
  return out;
}

// Drawn here, 16 by 16: a box (white or grey, hatched when locked) with a
// tick (black or grey) or a red prohibition sign.
HBITMAP stateBitmap(int state) {
  constexpr int kSize = 16;
  // One 32-bit value per pixel as 0x00RRGGBB, row by row from the top, starting white.
  std::vector<uint32_t> pixels(kSize * kSize, 0x00FFFFFF);
  auto put = [&](int x, int y, uint32_t colour) {
    if (x >= 0 && y >= 0 && x < kSize && y < kSize) pixels[size_t(y * kSize + x)] = colour;
  };
  const bool locked = state == FCS_LOCKED_UNCHECKED || state == FCS_LOCKED_INCLUDED;
  const bool greyBox = locked || state == FCS_INHERITED_EXCLUDED;
  for (int y = 2; y <= 13; ++y)
    for (int x = 2; x <= 13; ++x) {
      const bool edge = x == 2 || y == 2 || x == 13 || y == 13;
      uint32_t colour = greyBox ? 0x00C0C0C0 : 0x00FFFFFF;
      // Diagonal hatching inside the edge: (3, 3) has the sum 6 and is darkened, (4, 3) has the
      // sum 7 and is not.
      if (locked && !edge && (x + y) % 3 == 0) colour = 0x00A0A0A0;
      put(x, y, edge ? 0x00404040 : colour);
    }
  if (state == FCS_INCLUDED || state == FCS_INHERITED_INCLUDED || state == FCS_LOCKED_INCLUDED) {
    const uint32_t tick = state == FCS_LOCKED_INCLUDED ? 0x00808080 : 0x00000000;
    // The tick's short stroke falls from (4, 7) to (6, 9) and its long one rises from (7, 8) to
    // (11, 4); each is two pixels thick.
    for (int i = 0; i < 3; ++i) {
      put(4 + i, 7 + i, tick);
      put(4 + i, 8 + i, tick);
    }
    for (int i = 0; i < 5; ++i) {
      put(7 + i, 8 - i, tick);
      put(7 + i, 9 - i, tick);
    }
  }
  if (state == FCS_EXCLUDED || state == FCS_INHERITED_EXCLUDED) {
    const uint32_t red = 0x00FF0000;
    for (int y = 3; y <= 12; ++y)
      for (int x = 3; x <= 12; ++x) {
        // Coordinates are doubled because the centre lies between pixels, at 7.5. The ring covers
        // radii of 4 to 5 pixels, squared and doubled 64 to 100: (3, 7) gives 81 + 1 = 82 and is
        // on it. The bar follows dx + dy = 0, from lower left to upper right: (7, 8) gives -1 + 1
        // = 0.
        const int dx = 2 * x - 15, dy = 2 * y - 15, r = dx * dx + dy * dy;
        if ((r >= 64 && r <= 100) || (std::abs(dx + dy) <= 1 && r < 64)) put(x, y, red);
      }
  }
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = kSize;
  // A negative height makes the bitmap run from the top down, matching the row order of pixels;
  // otherwise the picture would be upside down.
  info.bmiHeader.biHeight = -kSize;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  // Rows of 32-bit pixels need no padding, so one copy fills the whole bitmap.
  if (bitmap && bits) std::memcpy(bits, pixels.data(), pixels.size() * 4);
  return bitmap;
}

}  // namespace

// The own scope of each path: the first scope of a path in document order.
struct CFolderTreeCtrl::ScopeIndex {
  // A snapshot of the document: callers build a new index for each operation, so changed scopes
  // are seen, and share it across the items of that operation.
  std::unordered_map<std::string, bool> included;
  CReservedFolders reserved;
  ScopeIndex(const MSXML2::IXMLDOMElementPtr& catalogs, const std::string& user, const std::string& system)
      : reserved(user, system) {
    // Without a document no path has a scope of its own, but reserved folders are still
    // recognised.
    if (!catalogs) return;
    MSXML2::IXMLDOMNodeListPtr scopes = catalogs->selectNodes("catalog/scopes/scope");
    for (long i = 0; i < scopes->get_length(); ++i) {
      MSXML2::IXMLDOMNodePtr scope = scopes->get_item(i);
      MSXML2::IXMLDOMNodePtr path = scope->selectSingleNode("path");
      MSXML2::IXMLDOMNodePtr include = scope->selectSingleNode("include");
      // A scope lacking either element is passed over and does not take the place of a later
      // complete one.
      if (!path || !include) continue;
      // emplace keeps an entry that is already there, which makes the first scope win: "/a" with
      // "no" and later "/a" with "yes" stays excluded. Any text other than exactly "yes" excludes.
      included.emplace(path->get_text(), include->get_text() == "yes");
    }
  }
  int state(const std::string& path) const {
    auto it = included.find(path);
    // Zero means that the path has no scope of its own; stateBelow then looks at the parent.
    if (it == included.end()) return 0;
    return it->second ? FCS_INCLUDED : FCS_EXCLUDED;
  }
};

CFolderTreeCtrl::CFolderTreeCtrl() = default;

CFolderTreeCtrl::~CFolderTreeCtrl() {
  // Destroyed while the members still exist, because WM_DESTROY and WM_NCDESTROY come back through
  // treeProc and use them. The state images go after the window that draws them.
  if (tree_ && IsWindow(tree_)) DestroyWindow(tree_);
  if (stateImages_) ImageList_Destroy(stateImages_);
}

HWND CFolderTreeCtrl::Create(HWND parent, const RECT& rect) {
  InitCommonControls();
  tree_ = CreateWindowExW(0, WC_TREEVIEWW, "Folder Selector",
                          WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | TVS_HASBUTTONS | TVS_HASLINES |
                              TVS_LINESATROOT,
                          rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, parent,
                          reinterpret_cast<HMENU>(intptr_t(kTreeId)), nullptr, nullptr);
  if (!tree_) return nullptr;
  SendMessageW(tree_, TVM_SETUNICODEFORMAT, TRUE, 0);
  {
    std::lock_guard<std::mutex> lock(gTreesMutex);
    // Entered before the window procedure is replaced: treeProc hands a window it can't find here
    // to DefWindowProcW, which would bypass the tree control.
    trees()[tree_] = this;
  }
  treeProc_ = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(tree_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CFolderTreeCtrl::treeProc)));
  return tree_;
}

void CFolderTreeCtrl::setListener(CFolderTreeListener* listener) {
  // The first listener that isn't null stays; later calls change nothing.
  if (!listener_) listener_ = listener;
}

namespace {

// The index of the path's small icon in the system's image list.
int iconOf(const std::string& path) {
  SHFILEINFOW info;
  // A failed lookup falls back to index 0.
  return SHGetFileInfoW(path.c_str(), 0, &info, sizeof info, SHGFI_SYSICONINDEX | SHGFI_SMALLICON) ? info.iIcon : 0;
}

}  // namespace

void CFolderTreeCtrl::buildStateImages() {
  // Built once and kept until the destructor. Images are added in state order, so that a state's
  // number is also its image's index.
  if (!stateImages_) {
    stateImages_ = ImageList_Create(16, 16, ILC_COLOR8, 8, 0);
    for (int state = 0; state < 8; ++state) {
      HBITMAP bitmap = stateBitmap(state);
      ImageList_Add(stateImages_, bitmap, nullptr);
      // ImageList_Add copies the picture, so the bitmap can be deleted at once.
      DeleteObject(bitmap);
    }
  }
  SendMessageW(tree_, TVM_SETIMAGELIST, TVSIL_STATE, LPARAM(stateImages_));
}

// Adds to whatever the tree holds and clears nothing first. Returns false if Create has not made
// the window.
bool CFolderTreeCtrl::populate() {
  if (!tree_) return false;
  buildStateImages();
  SHFILEINFOW info;
  // This list belongs to the system, so unlike stateImages_ it is never destroyed here.
  if (auto icons = HIMAGELIST(SHGetFileInfoW("", 0, &info, sizeof info, SHGFI_SYSICONINDEX | SHGFI_SMALLICON)))
    SendMessageW(tree_, TVM_SETIMAGELIST, TVSIL_NORMAL, LPARAM(icons));
  auto folderRoot = [&](const std::string& label, const std::string& path) -> HTREEITEM {
    // A folder that is unknown or missing gets no item, and the null result also stops the
    // expansion of Documents below.
    if (path.empty() || !isDirectory(path)) return nullptr;
    auto data = std::make_unique<CFolderTreeItem>();
    data->path = path;
    // A path that is itself a fixed drive gets no box. FCS_UNCHECKED is only a start value that
    // insertFolderItem replaces with the computed state.
    const FolderCheckState initial = GetDriveTypeW(path.c_str()) == DRIVE_FIXED ? FCS_NONE : FCS_UNCHECKED;
    return insertFolderItem(std::move(data), label, TVI_ROOT, true, initial);
  };
  folderRoot("Desktop", getDesktopFolder());
  HTREEITEM documents = folderRoot("Documents", getMyDocumentsFolder());
  std::string favorites;
  if (SHGetFolderPathW(nullptr, CSIDL_FAVORITES, nullptr, 0, favorites) == S_OK) folderRoot("Favorites", favorites);
  auto special = [&](const char* label, CFolderTreeItem::Kind kind) {
    // These items have a kind but no path, and no box; expandFolder fills them from the mount
    // table.
    auto data = std::make_unique<CFolderTreeItem>();
    data->kind = kind;
    insertFolderItem(std::move(data), label, TVI_ROOT, true, FCS_NONE);
  };
  special("Computer", CFolderTreeItem::kComputer);
  if (showNetwork_) special("Network", CFolderTreeItem::kNetwork);
  // The tree announces this to its parent window as TVN_ITEMEXPANDINGW; the children appear only
  // if the parent passes that on to ProcessWindowMessage.
  if (documents) SendMessageW(tree_, TVM_EXPAND, TVE_EXPAND, LPARAM(documents));
  return true;
}

HTREEITEM CFolderTreeCtrl::insertFolderItem(std::unique_ptr<CFolderTreeItem> data, const std::string& label,
                                            HTREEITEM parent, bool children, FolderCheckState initial) {
  // The tree keeps just the raw pointer in lParam. roots_ owns the data of top items, and items_
  // holds the address of all data that is alive, for itemData to check against.
  CFolderTreeItem* raw = data.get();
  roots_.push_back(std::move(data));
  items_.insert(raw);
  TVINSERTSTRUCTW insert;
  insert.hParent = parent;
  insert.hInsertAfter = TVI_LAST;
  insert.item.mask = TVIF_TEXT | TVIF_STATE | TVIF_PARAM | TVIF_CHILDREN | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
  // Computer and Network have no path and borrow the icon of "/".
  insert.item.iImage = insert.item.iSelectedImage = iconOf(raw->path.empty() ? std::string("/") : raw->path);
  // pszText is not const, so it gets a writable copy of the label.
  std::string text = label;
  insert.item.pszText = text.data();
  insert.item.state = INDEXTOSTATEIMAGEMASK(initial);
  insert.item.stateMask = TVIS_STATEIMAGEMASK;
  insert.item.cChildren = children ? 1 : 0;
  insert.item.lParam = LPARAM(raw);
  HTREEITEM item = reinterpret_cast<HTREEITEM>(SendMessageW(tree_, TVM_INSERTITEMW, 0, LPARAM(&insert)));
  // Undone in full on failure; the data is still the last entry of roots_, so pop_back removes the
  // right one.
  if (!item) {
    items_.erase(raw);
    roots_.pop_back();
    return nullptr;
  }
  // The item must already show a box here, because computeCheckState leaves an item at FCS_NONE as
  // it is.
  if (initial != FCS_NONE) {
    ScopeIndex index(catalogs_, getUserRepository(), getSystemRepository());
    setCheckState(item, computeCheckState(item, index));
  }
  return item;
}

const CFolderTreeItem* CFolderTreeCtrl::itemData(HTREEITEM item) const {
  if (!item) return nullptr;
  TVITEMW tvi;
  tvi.mask = TVIF_HANDLE | TVIF_PARAM;
  tvi.hItem = item;
  if (!SendMessageW(tree_, TVM_GETITEMW, 0, LPARAM(&tvi))) return nullptr;
  auto* data = reinterpret_cast<const CFolderTreeItem*>(tvi.lParam);
  // Only the address is compared, without reading through it, so a pointer to freed data gives
  // null instead of being used.
  return items_.count(data) ? data : nullptr;
}

// Empty for a null or unknown item, and also for Computer and Network.
std::string CFolderTreeCtrl::getItemPath(HTREEITEM item) const {
  const CFolderTreeItem* data = itemData(item);
  return data ? data->path : std::string();
}

FolderCheckState CFolderTreeCtrl::getCheckState(HTREEITEM item) const {
  const UINT state = UINT(SendMessageW(tree_, TVM_GETITEMSTATE, WPARAM(item), TVIS_STATEIMAGEMASK));
  // The state image's index sits in bits 12 to 15: 0x3000 gives 3.
  return FolderCheckState((state & TVIS_STATEIMAGEMASK) >> 12);
}

void CFolderTreeCtrl::setCheckState(HTREEITEM item, FolderCheckState state) {
  TVITEMW tvi;
  tvi.mask = TVIF_HANDLE | TVIF_STATE;
  tvi.hItem = item;
  tvi.state = INDEXTOSTATEIMAGEMASK(state);
  // The mask limits the change to the state image, so that bits such as expanded and selected are
  // kept.
  tvi.stateMask = TVIS_STATEIMAGEMASK;
  SendMessageW(tree_, TVM_SETITEMW, 0, LPARAM(&tvi));
}

int CFolderTreeCtrl::getScopeState(const std::string& path) {
  // Looks at the path's own scope alone, not at its parents or the reserved folders; 0 when it has
  // none. Each call reads all scopes again.
  return ScopeIndex(catalogs_, getUserRepository(), getSystemRepository()).state(path);
}

FolderCheckState CFolderTreeCtrl::computeCheckState(HTREEITEM item, const ScopeIndex& index) {
  const CFolderTreeItem* data = itemData(item);
  // An item without a box never gains one through an update.
  if (data && getCheckState(item) == FCS_NONE) return FCS_NONE;
  HTREEITEM parent = reinterpret_cast<HTREEITEM>(SendMessageW(tree_, TVM_GETNEXTITEM, TVGN_PARENT, LPARAM(item)));
  // Uses the state the parent shows at this moment, so the parent has to be updated first. A top
  // item counts as below FCS_NONE.
  return stateBelow(data ? data->path : std::string(), parent ? getCheckState(parent) : FCS_NONE, index);
}

FolderCheckState CFolderTreeCtrl::stateBelow(const std::string& path, FolderCheckState above,
                                             const ScopeIndex& index) {
  FolderCheckState state = FolderCheckState(index.state(path));
  // Without a scope of its own a folder follows the item above: below FCS_INCLUDED it becomes
  // FCS_INHERITED_INCLUDED, and so do its children in turn. Locked states are not handed down;
  // below them, as below an item without a box, it is FCS_UNCHECKED.
  if (state == 0) {
    if (above == FCS_INCLUDED || above == FCS_INHERITED_INCLUDED) state = FCS_INHERITED_INCLUDED;
    else if (above == FCS_EXCLUDED || above == FCS_INHERITED_EXCLUDED) state = FCS_INHERITED_EXCLUDED;
    else state = FCS_UNCHECKED;
  }
  // Inherited states are not tested, so a reserved folder below an included one still shows
  // FCS_INHERITED_INCLUDED. One with its own exclusion shows the grey FCS_INHERITED_EXCLUDED.
  if ((state == FCS_INCLUDED || state == FCS_EXCLUDED || state == FCS_UNCHECKED) &&
      index.reserved.isReserved(path)) {
    if (state == FCS_INCLUDED) state = FCS_LOCKED_INCLUDED;
    else if (state == FCS_EXCLUDED) state = FCS_INHERITED_EXCLUDED;
    else state = FCS_LOCKED_UNCHECKED;
  }
  return state;
}

// Removes the addresses of all descendants from items_ but frees nothing; the item's own entry
// stays.
void CFolderTreeCtrl::forgetBelow(const CFolderTreeItem& data) {
  for (const auto& child : data.children) {
    forgetBelow(*child);
    items_.erase(child.get());
  }
}

void CFolderTreeCtrl::deleteChildItems(HTREEITEM item, CFolderTreeItem& data) {
  for (;;) {
    // Asks for the first child each time, since the one before has just been deleted together with
    // everything below it.
    HTREEITEM child = reinterpret_cast<HTREEITEM>(SendMessageW(tree_, TVM_GETNEXTITEM, TVGN_CHILD, LPARAM(item)));
    if (!child) break;
    SendMessageW(tree_, TVM_DELETEITEM, 0, LPARAM(child));
  }
  // Freed after the items that point at it are gone.
  forgetBelow(data);
  data.children.clear();
}

bool CFolderTreeCtrl::onItemExpanding(const NMTREEVIEWW& change) {
  // Notices for collapsing come here too and are let through. Returning false lets the tree carry
  // on with the change; true would forbid it.
  if (!(change.action & TVE_EXPAND)) return false;
  HTREEITEM item = change.itemNew.hItem;
  // Every item's data is this tree's own: checked, then changed.
  auto* data = const_cast<CFolderTreeItem*>(itemData(item));
  if (!data) return false;
  // The old children go first, so expanding again shows the folder as it is now and doesn't list
  // anything twice.
  deleteChildItems(item, *data);
  expandFolder(item, *data);
  return false;
}

void CFolderTreeCtrl::expandFolder(HTREEITEM item, CFolderTreeItem& data) {
  const auto table = mounts::parseMountInfo(mounts::readMountInfo());
  std::vector<Child> children;
  // Computer and Network list mount points; the drive type judges them.
  if (data.kind != CFolderTreeItem::kFolder) {
    std::set<std::string> seen;
    // Placed first and marked as seen, so that the mount table's own entry for "/" doesn't add it
    // again.
    if (data.kind == CFolderTreeItem::kComputer) children.push_back({"/", "/", false}), seen.insert("/");
    for (const auto& mount : table) {
      // A mount point can occur several times in the table when mounts are stacked; it is listed
      // once.
      if (!seen.insert(mount.mountPoint).second) continue;
      const UINT type = GetDriveTypeW(mount.mountPoint.c_str());
      const bool wanted = data.kind == CFolderTreeItem::kComputer ? type == DRIVE_FIXED : type == DRIVE_REMOTE;
      // Only items that aren't fixed drives get a box, so the entries below Network have one and
      // those below Computer do not.
      if (wanted) children.push_back({mount.mountPoint, mount.mountPoint, type != DRIVE_FIXED});
    }
  } else {
    const std::string& folder = data.path;
    const bool folderIsNetwork = isUncPath(folder);
    std::unordered_map<std::string, const mounts::MountEntry*> mountPoints;
    // Keeps only mount points directly in this folder; the second test stops a folder from
    // counting as its own child.
    for (const auto& mount : table)
      if (getDirectoryPath(mount.mountPoint) == folder && mount.mountPoint != folder)
        mountPoints[mount.mountPoint] = &mount;
    GFile* file = g_file_new_for_path(folder.c_str());
    // Name and type alone, links not followed: the listing then comes from
    // the folder's entries without a stat of each; only links are looked at.
    GFileEnumerator* listing =
        g_file_enumerate_children(file, G_FILE_ATTRIBUTE_STANDARD_NAME "," G_FILE_ATTRIBUTE_STANDARD_TYPE,
                                  G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, nullptr);
    g_object_unref(file);
    // A folder that can't be listed gives a null enumerator and so no children. An error on the
    // way ends the loop just as the end of the listing does.
    while (listing) {
      GFileInfo* info = g_file_enumerator_next_file(listing, nullptr, nullptr);
      if (!info) break;
      const GFileType kind = g_file_info_get_file_type(info);
      if (kind == G_FILE_TYPE_DIRECTORY || kind == G_FILE_TYPE_SYMBOLIC_LINK) {
        const std::string name = g_file_info_get_name(info);
        std::string path = childPath(folder, name);
        bool keep = true;
        bool network = folderIsNetwork;
        // Plain directories keep this value: no drive type is asked for them, they pass the filter
        // below and they get a box.
        UINT type = DRIVE_NO_ROOT_DIR;
        if (kind == G_FILE_TYPE_SYMBOLIC_LINK) {
          // The item stands for the link's target, so scopes and reserved folders are matched
          // against the target's path. Dead links and links to files are dropped.
          path = resolved(path);
          keep = !path.empty() && g_file_test(path.c_str(), G_FILE_TEST_IS_DIR);
          if (keep) {
            network = isUncPath(path);
            type = GetDriveTypeW(path.c_str());
          }
        } else if (mountPoints.count(path)) {
          type = GetDriveTypeW(path.c_str());
          // A remote mount is network and a fixed one is not, even inside a network folder; other
          // types follow the folder they are in.
          network = type == DRIVE_REMOTE || (network && type != DRIVE_FIXED);
        }
        keep = keep && type != DRIVE_REMOVABLE && type != DRIVE_CDROM;
        if (keep && (showNetwork_ || !network)) {
          // The label is made valid UTF-8 for display, while path keeps the name's exact bytes for
          // file access.
          gchar* display = g_filename_display_name(name.c_str());
          children.push_back({display ? display : name, path, type != DRIVE_FIXED});
          g_free(display);
        }
      }
      g_object_unref(info);
    }
    if (listing) g_object_unref(listing);
    children = sortedByLabel(std::move(children));
  }
  ScopeIndex index(catalogs_, getUserRepository(), getSystemRepository());
  // Each child goes in with its final state: one call to the tree each.
  const FolderCheckState above = item && item != TVI_ROOT ? getCheckState(item) : FCS_NONE;
  // Folders share one icon: their content type.
  const int icon = children.empty() ? 0 : iconOf(children.front().path);
  // Room for all children is made once, before the loop adds them one by one.
  data.children.reserve(children.size());
  items_.reserve(items_.size() + children.size());
  for (const Child& child : children) {
    auto entry = std::make_unique<CFolderTreeItem>();
    entry->path = child.path;
    const FolderCheckState initial = child.box ? stateBelow(child.path, above, index) : FCS_NONE;
    CFolderTreeItem* raw = entry.get();
    data.children.push_back(std::move(entry));
    items_.insert(raw);
    TVINSERTSTRUCTW insert;
    insert.hParent = item;
    insert.hInsertAfter = TVI_LAST;
    insert.item.mask = TVIF_TEXT | TVIF_STATE | TVIF_PARAM | TVIF_CHILDREN | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
    insert.item.iImage = insert.item.iSelectedImage = icon;
    std::string text = child.label;
    insert.item.pszText = text.data();
    insert.item.state = INDEXTOSTATEIMAGEMASK(initial);
    insert.item.stateMask = TVIS_STATEIMAGEMASK;
    // Each child gets an expand button without a look inside it; the button is taken away below
    // once an expansion finds nothing.
    insert.item.cChildren = 1;
    insert.item.lParam = LPARAM(raw);
    HTREEITEM added = reinterpret_cast<HTREEITEM>(SendMessageW(tree_, TVM_INSERTITEMW, 0, LPARAM(&insert)));
    // A row the tree refused leaves no data behind, and the remaining children are still added.
    if (!added) {
      items_.erase(raw);
      data.children.pop_back();
      continue;
    }
  }
  // With nothing to show, the item loses its expand button.
  if (children.empty()) {
    TVITEMW tvi;
    tvi.mask = TVIF_HANDLE | TVIF_CHILDREN;
    tvi.hItem = item;
    tvi.cChildren = 0;
    SendMessageW(tree_, TVM_SETITEMW, 0, LPARAM(&tvi));
  }
}

void CFolderTreeCtrl::updateBelow(HTREEITEM first, const std::string& path, const ScopeIndex& index) {
  for (HTREEITEM item = first; item;
       item = reinterpret_cast<HTREEITEM>(SendMessageW(tree_, TVM_GETNEXTITEM, TVGN_NEXT, LPARAM(item)))) {
    // An item without a box keeps its state, but the walk still goes on into its children.
    if (getCheckState(item) != FCS_NONE) {
      const std::string own = getItemPath(item);
      // An empty path updates all boxes that are reached; otherwise only the path itself and those
      // isPathUnder relates to it.
      if (path.empty() || own == path || isPathUnder(path, own, true))
        setCheckState(item, computeCheckState(item, index));
    }
    // Runs after the item's own update, because the children read the state it shows. Collapsed
    // branches are skipped: onItemExpanding rebuilds them with fresh states.
    const UINT state = UINT(SendMessageW(tree_, TVM_GETITEMSTATE, WPARAM(item), TVIS_EXPANDED));
    if (state & TVIS_EXPANDED)
      updateBelow(reinterpret_cast<HTREEITEM>(SendMessageW(tree_, TVM_GETNEXTITEM, TVGN_CHILD, LPARAM(item))),
                  path, index);
  }
}

void CFolderTreeCtrl::updateCheckStates(const std::string& path) {
  // One index serves the whole walk, so the document is read once and not per item.
  ScopeIndex index(catalogs_, getUserRepository(), getSystemRepository());
  updateBelow(reinterpret_cast<HTREEITEM>(SendMessageW(tree_, TVM_GETNEXTITEM, TVGN_ROOT, 0)), path, index);
}

HTREEITEM CFolderTreeCtrl::findShownItem(const std::string& path) const {
  // Holds the first item of each sibling row still to be searched. A null handle, from an empty
  // tree, just ends the inner loop.
  std::vector<HTREEITEM> pending{reinterpret_cast<HTREEITEM>(SendMessageW(tree_, TVM_GETNEXTITEM, TVGN_ROOT, 0))};
  while (!pending.empty()) {
    HTREEITEM item = pending.back();
    pending.pop_back();
    for (; item; item = reinterpret_cast<HTREEITEM>(SendMessageW(tree_, TVM_GETNEXTITEM, TVGN_NEXT, LPARAM(item)))) {
      // A path can be shown in several places, for example below Documents and below Computer; the
      // first one met is returned, and a row is searched before the rows below it. Collapsed
      // branches are not searched.
      if (getItemPath(item) == path) return item;
      if (UINT(SendMessageW(tree_, TVM_GETITEMSTATE, WPARAM(item), TVIS_EXPANDED)) & TVIS_EXPANDED)
        pending.push_back(reinterpret_cast<HTREEITEM>(SendMessageW(tree_, TVM_GETNEXTITEM, TVGN_CHILD, LPARAM(item))));
    }
  }
  return nullptr;
}

void CFolderTreeCtrl::notifyListener(HTREEITEM item) {
  // Only reports the path; the box keeps its state until updateCheckStates or setCheckState
  // changes it.
  if (listener_) listener_->folderClicked(getItemPath(item));
}

bool CFolderTreeCtrl::ProcessWindowMessage(HWND, UINT message, WPARAM, LPARAM lParam, LRESULT& result) {
  // Also declines once the tree is destroyed, when tree_ is null again.
  if (message != WM_NOTIFY || !tree_) return false;
  const auto* header = reinterpret_cast<const NMHDR*>(lParam);
  if (header->hwndFrom != tree_) return false;
  if (header->code == TVN_ITEMEXPANDINGW) {
    result = onItemExpanding(*reinterpret_cast<const NMTREEVIEWW*>(lParam)) ? TRUE : FALSE;
    return true;
  }
  return false;
}

LRESULT CFolderTreeCtrl::treeProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  CFolderTreeCtrl* self = nullptr;
  {
    // Held for the lookup alone: handling a message sends others to the same window, which come
    // back here, and this mutex can't be locked twice by one thread.
    std::lock_guard<std::mutex> lock(gTreesMutex);
    auto it = trees().find(hwnd);
    if (it != trees().end()) self = it->second;
  }
  if (!self) return DefWindowProcW(hwnd, message, wParam, lParam);
  return self->onTreeMessage(message, wParam, lParam);
}

LRESULT CFolderTreeCtrl::onTreeMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      TVHITTESTINFO hit;
      hit.pt = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      HTREEITEM item = reinterpret_cast<HTREEITEM>(SendMessageW(tree_, TVM_HITTEST, 0, LPARAM(&hit)));
      const bool onBox = item && (hit.flags & TVHT_ONITEMSTATEICON) && getCheckState(item) != FCS_NONE;
      if (onBox) {
        // The click doesn't reach the control, which would otherwise take the focus itself. The
        // selection stays where it was.
        SetFocus(tree_);
        notifyListener(item);
        return 0;
      }
      // A double click toggles a box and never expands.
      if (message == WM_LBUTTONDBLCLK) return 0;
      break;
    }
    case WM_CHAR:
      // Acts on the selected item like a click on its box. The space is kept from the control even
      // without a box, so it doesn't start the control's search by typing.
      if (wParam == ' ') {
        HTREEITEM item = reinterpret_cast<HTREEITEM>(SendMessageW(tree_, TVM_GETNEXTITEM, TVGN_CARET, 0));
        if (item && getCheckState(item) != FCS_NONE) notifyListener(item);
        return 0;
      }
      break;
    case WM_DESTROY: {
      // Emptied before the data is freed: the tree's items still carry the old pointers until the
      // control has handled this message, and itemData now rejects them.
      items_.clear();
      roots_.clear();
      break;
    }
    case WM_NCDESTROY: {
      // Both are copied because the object forgets its window before the last call. The control's
      // own procedure still needs this message to release its memory.
      WNDPROC proc = treeProc_;
      HWND hwnd = tree_;
      {
        std::lock_guard<std::mutex> lock(gTreesMutex);
        trees().erase(hwnd);
      }
      tree_ = nullptr;
      return CallWindowProcW(proc, hwnd, message, wParam, lParam);
    }
    default:
      break;
  }
  // Whatever was not swallowed above goes on to the control's original procedure.
  return CallWindowProcW(treeProc_, tree_, message, wParam, lParam);
}
