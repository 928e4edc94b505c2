// Menus as data, shown as GTK menus while they are tracked.
#include "platform/ui/menu.h"

#include "platform/ui/commctrl.h"
#include "platform/ui/controls_internal.h"
#include "platform/ui/internal.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <map>
#include <utility>
#include <set>

using namespace ui_detail;

namespace {

struct Menu;
// One entry of a menu. A non-null `sub` makes it a sub-menu's entry, which itemOf finds by
// position but not by command.
struct Item {
  std::string text;
  UINT id = 0;
  // Either MFT_STRING or MFT_SEPARATOR: every function that fills an Item drops the other type
  // bits.
  UINT type = MFT_STRING;  // MFT_SEPARATOR
  UINT state = 0;          // MFS_GRAYED, MFS_CHECKED, MFS_DEFAULT
  HMENU sub = nullptr;
  // The caller's own value: InsertMenuItemW and SetMenuItemInfoW store it, GetMenuItemInfoW hands
  // it back, and nothing here interprets it.
  uintptr_t data = 0;
  // What GTK shows for an entry without text (SetMenuItemLook).
  std::string lookName, lookIcon;
};
struct Menu {
  std::vector<Item> items;
};

// Guards the set of live menus, their items and the templates. It is recursive because locked
// functions call each other: LoadMenuW reaches newMenu and AppendMenuW through fromTemplate, and
// DestroyMenu calls itself for sub-menus.
std::recursive_mutex gMutex;
// The live menus; a handle is the address of one of them. The set is allocated once and not freed,
// so it stays usable while other statics are destroyed at exit.
std::set<Menu*>& menus() {
  static auto* s = new std::set<Menu*>;
  return *s;
}
// Templates by module and id. Those registered under a null module serve as the fallback for every
// module in LoadMenuW.
std::map<std::pair<HINSTANCE, int>, std::vector<MenuTemplateItem>>& menuTemplates() {
  static auto* m = new std::map<std::pair<HINSTANCE, int>, std::vector<MenuTemplateItem>>;
  return *m;
}

// Looks the address up before anything dereferences it, so a null or destroyed handle gives null.
// Call it with gMutex held, and keep the lock for as long as the result is used.
Menu* menuOf(HMENU h) {
  auto* m = reinterpret_cast<Menu*>(h);
  return menus().count(m) ? m : nullptr;
}

HMENU newMenu() {
  auto* m = new Menu;
  std::lock_guard hold(gMutex);
  menus().insert(m);
  return reinterpret_cast<HMENU>(m);
}

// The item by command (searching sub-menus) or by position; null when none.
Item* itemOf(HMENU h, UINT which, bool byPosition, Menu** owner = nullptr, size_t* index = nullptr) {
  Menu* m = menuOf(h);
  if (!m) return nullptr;
  // A position counts within this menu alone, separators included; sub-menus are not entered.
  if (byPosition) {
    if (which >= m->items.size()) return nullptr;
    if (owner) *owner = m;
    if (index) *index = which;
    return &m->items[which];
  }
  // Depth first in display order, so the first match wins when a command occurs twice. `owner` and
  // `index` then name the menu that really holds the item, perhaps a nested one, and callers
  // insert or erase there. The returned pointer lasts only until that menu's items change.
  for (size_t i = 0; i < m->items.size(); ++i) {
    Item& it = m->items[i];
    if (!it.sub && it.type != MFT_SEPARATOR && it.id == which) {
      if (owner) *owner = m;
      if (index) *index = i;
      return &it;
    }
    if (it.sub)
      if (Item* found = itemOf(it.sub, which, false, owner, index)) return found;
  }
  return nullptr;
}

// Builds an entry from the MF_ flags of the older calls. `item` is a command id, or a sub-menu's
// handle when MF_POPUP is set. Position flags are not kept, and a separator's text is dropped.
Item itemFromFlags(UINT flags, UINT_PTR item, const char* text) {
  Item it;
  if (flags & MF_SEPARATOR) it.type = MFT_SEPARATOR;
  // A sub-menu's id is its handle's value, as Win32 reports it.
  if (flags & MF_POPUP) it.sub = reinterpret_cast<HMENU>(item);
  // Keeps the low 32 bits only; the whole handle of a sub-menu is in `sub`.
  it.id = UINT(item);
  it.state = flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_DEFAULT);
  if (text && !(flags & MF_SEPARATOR)) it.text = text;
  return it;
}

// Builds sub-menus first, by recursion, and passes each new handle as the entry's item value. The
// caller owns the top menu, and destroying that one destroys the nested ones too.
HMENU fromTemplate(const std::vector<MenuTemplateItem>& items) {
  HMENU h = newMenu();
  for (const MenuTemplateItem& t : items) {
    if (t.flags & MF_POPUP) AppendMenuW(h, t.flags, UINT_PTR(fromTemplate(t.items)), t.text.c_str());
    else AppendMenuW(h, t.flags, t.id, t.text.c_str());
  }
  return h;
}

// ---------------------------------------------------------------- tracking (main thread)
struct Tracking {
  // The chosen command. `chose` is kept apart from it because 0 can be an entry's id and so cannot
  // stand for "nothing chosen".
  UINT chosen = 0;
  bool chose = false;
  // Set on GTK's main thread by trackingDone and polled by the loop in TrackPopupMenuEx, which may
  // run on another thread; hence atomic.
  std::atomic<bool> done{false};
  GtkWidget* menu = nullptr;
  HWND owner = nullptr;
  // Left (-1) or Right (+1) pressed where the menu has nothing to move to;
  // only a menu of a bar closes by them.
  bool leavable = false;
  std::atomic<int> leftBy{0};
  // Pictures beside entries, by command.
  HIMAGELIST images = nullptr;
  std::map<UINT, int> pictures;
  // The greyed entry last told as highlighted (GTK never selects one).
  GtkWidget* greyedTold = nullptr;
};

// The result of this thread's last tracked menu, read through menuLeftBy. The three below work the
// other way: they are settings for the thread's next menu, and TrackPopupMenuEx takes and resets
// them.
thread_local int tLeftBy = 0;
thread_local bool tLeavable = false;
thread_local HIMAGELIST tImages = nullptr;
thread_local std::map<UINT, int> tPictures;

// An entry with its picture, or with an empty place of the picture's size
// (`picture` null) so that its text lines up with its neighbours'.
GtkWidget* pictureItem(const std::string& label, cairo_surface_t* picture, int cx, int cy) {
  GtkWidget* item = gtk_menu_item_new();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  GtkWidget* image = picture ? gtk_image_new_from_surface(picture) : gtk_image_new();
  // Requested for an empty image as well; this is what reserves the blank place.
  gtk_widget_set_size_request(image, cx, cy);
  gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
  GtkWidget* text = gtk_label_new_with_mnemonic(label.c_str());
  gtk_label_set_xalign(GTK_LABEL(text), 0);
  // The label sits inside a box rather than directly in the item, so its mnemonic has to be tied
  // to the item by hand.
  gtk_label_set_mnemonic_widget(GTK_LABEL(text), item);
  gtk_box_pack_start(GTK_BOX(box), text, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(item), box);
  return item;
}

void fillGtkMenu(GtkWidget* menu, HMENU h, Tracking* tracking);

// A sub-menu is filled anew from its data when its entry is selected,
// after its owner had WM_INITMENUPOPUP: what the owner adds then shows.
struct SubmenuLink {
  // One link belongs to each sub-menu entry's "select" handler and is deleted together with that
  // handler. `tracking` is borrowed from TrackPopupMenuEx, and `menu` is the sub-menu widget to
  // refill.
  Tracking* tracking;
  HMENU sub;
  int position;
  GtkWidget* menu;
};

void onSubmenuSelect(GtkMenuItem*, gpointer data) {
  auto* link = static_cast<SubmenuLink*>(data);
  // A sub-menu already on screen is left alone: refilling would destroy entries the user is
  // pointing at.
  if (gtk_widget_get_visible(link->menu)) return;
  // Sent before gMutex is taken. The owner may change the menu in its handler, and if that runs on
  // another thread it would wait for a lock held here.
  if (HWND owner = link->tracking->owner; owner && IsWindow(owner))
    SendMessageW(owner, WM_INITMENUPOPUP, WPARAM(link->sub), MAKELPARAM(link->position, FALSE));
  // The list is a copy, so destroying the children does not disturb the walk; g_list_free then
  // releases only the list.
  GList* kids = gtk_container_get_children(GTK_CONTAINER(link->menu));
  for (GList* k = kids; k; k = k->next) gtk_widget_destroy(GTK_WIDGET(k->data));
  g_list_free(kids);
  std::lock_guard hold(gMutex);
  fillGtkMenu(link->menu, link->sub, link->tracking);
}

// The owner hears of each entry the user highlights (the status bars of
// frames show its prompt meanwhile).
void onItemSelect(GtkMenuItem* item, gpointer data) {
  auto* tracking = static_cast<Tracking*>(data);
  // Forgetting the greyed entry lets it be told again when the pointer returns to it from this
  // one.
  tracking->greyedTold = nullptr;
  HWND owner = tracking->owner;
  if (!owner || !IsWindow(owner)) return;
  // Both values were attached by fillGtkMenu: the packed id or position with its flags, and the
  // handle of the menu holding the entry.
  const auto wParam = WPARAM(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), "lumora-select")));
  SendMessageW(owner, WM_MENUSELECT, wParam, LPARAM(g_object_get_data(G_OBJECT(item), "lumora-menu")));
}

// A greyed entry is highlighted too, as far as its owner hears: GTK gives an
// insensitive item no "select", so the pointer over one is told here.
gboolean onMenuMotion(GtkWidget* menu, GdkEventMotion* event, gpointer data) {
  auto* tracking = static_cast<Tracking*>(data);
  GtkWidget* top = gtk_widget_get_toplevel(menu);
  GdkWindow* topWindow = gtk_widget_get_window(top);
  if (!topWindow) return FALSE;
  int ox = 0, oy = 0;
  gdk_window_get_origin(topWindow, &ox, &oy);
  GtkWidget* under = nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* k = kids; k && !under; k = k->next) {
    GtkWidget* item = GTK_WIDGET(k->data);
    if (!GTK_IS_MENU_ITEM(item) || GTK_IS_SEPARATOR_MENU_ITEM(item) || !gtk_widget_get_mapped(item)) continue;
    // The item's offset within the top-level window plus that window's origin on the screen gives
    // the item's screen position. With the pointer at 350, the window at 300 and the item at
    // offset 10, rx is 40, which hits an item wider than 40.
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(item, top, 0, 0, &x, &y);
    GtkAllocation a;
    gtk_widget_get_allocation(item, &a);
    const double rx = event->x_root - ox - x, ry = event->y_root - oy - y;
    if (rx >= 0 && ry >= 0 && rx < a.width && ry < a.height) under = item;
  }
  g_list_free(kids);
  // A sensitive entry is told by onItemSelect, which also clears greyedTold. Over a gap or a
  // separator it is cleared here, so coming back to the same greyed entry counts as new.
  if (!under || gtk_widget_get_sensitive(under)) {
    if (!under) tracking->greyedTold = nullptr;
    return FALSE;
  }
  // Motion events come in streams; the owner hears of an entry once per visit.
  if (under == tracking->greyedTold) return FALSE;
  tracking->greyedTold = under;
  HWND owner = tracking->owner;
  if (owner && IsWindow(owner)) {
    const auto wParam = WPARAM(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(under), "lumora-select")));
    SendMessageW(owner, WM_MENUSELECT, wParam, LPARAM(g_object_get_data(G_OBJECT(under), "lumora-menu")));
  }
  // FALSE on every path lets GTK go on with its own handling of the motion.
  return FALSE;
}

// An entry without text: its icon and its name, the part after a tab
// right-aligned. Plain text, never markup or mnemonics.
GtkWidget* lookItem(const Item& it) {
  GtkWidget* item = gtk_menu_item_new();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  // An icon string GLib cannot parse gives null, and the entry then gets an empty image, as it
  // does without an icon.
  GIcon* icon = it.lookIcon.empty() ? nullptr : g_icon_new_for_string(it.lookIcon.c_str(), nullptr);
  GtkWidget* image = icon ? gtk_image_new_from_gicon(icon, GTK_ICON_SIZE_MENU) : gtk_image_new();
  gtk_image_set_pixel_size(GTK_IMAGE(image), 16);
  // The image holds its own reference to the icon.
  if (icon) g_object_unref(icon);
  gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
  const size_t tab = it.lookName.find('\t');
  // With "Copy\tCtrl+C" the left label is "Copy" and the right one "Ctrl+C". Without a tab, `tab`
  // is npos and substr takes the whole name.
  GtkWidget* left = gtk_label_new(it.lookName.substr(0, tab).c_str());
  gtk_label_set_xalign(GTK_LABEL(left), 0);
  gtk_box_pack_start(GTK_BOX(box), left, TRUE, TRUE, 0);
  if (tab != std::string::npos) {
    GtkWidget* right = gtk_label_new(it.lookName.substr(tab + 1).c_str());
    gtk_label_set_xalign(GTK_LABEL(right), 1);
    gtk_box_pack_end(GTK_BOX(box), right, FALSE, FALSE, 0);
  }
  gtk_container_add(GTK_CONTAINER(item), box);
  return item;
}

// Turns the items of `h` into widgets appended to `menu`, recursing into sub-menus. The caller
// holds gMutex and passes a menu without entries. A handle that is no longer live adds nothing.
void fillGtkMenu(GtkWidget* menu, HMENU h, Tracking* tracking) {
  Menu* m = menuOf(h);
  if (!m) return;
  // onSubmenuSelect fills the same widget again and again; the mark keeps the motion handler from
  // being connected a second time and telling the owner twice.
  if (tracking && !g_object_get_data(G_OBJECT(menu), "lumora-motion")) {
    g_object_set_data(G_OBJECT(menu), "lumora-motion", tracking);
    gtk_widget_add_events(menu, GDK_POINTER_MOTION_MASK);
    g_signal_connect(menu, "motion-notify-event", G_CALLBACK(onMenuMotion), tracking);
  }
  // Counts separators too, so it agrees with the positions itemOf takes.
  int position = 0;
  // The picture's index in the image list, or -1 for none. Checked entries get none because they
  // are built as check items, with their mark in front.
  auto pictureOf = [&](const Item& it) {
    if (!tracking || !tracking->images || it.sub || it.type == MFT_SEPARATOR || (it.state & MF_CHECKED)) return -1;
    auto found = tracking->pictures.find(it.id);
    return found == tracking->pictures.end() ? -1 : found->second;
  };
  int cx = 0, cy = 0;
  // One entry with a picture is enough to give the other unchecked text entries a place of the
  // same size.
  const bool pictures = std::any_of(m->items.begin(), m->items.end(), [&](const Item& it) { return pictureOf(it) >= 0; });
  if (pictures) ImageList_GetIconSize(tracking->images, &cx, &cy);
  for (const Item& it : m->items) {
    GtkWidget* item;
    if (it.type == MFT_SEPARATOR) {
      item = gtk_separator_menu_item_new();
    } else if (it.text.empty() && (!it.lookName.empty() || !it.lookIcon.empty())) {
      item = lookItem(it);
    } else {
      // The shortcut text after a tab is shown as the item's accelerator.
      const size_t tab = it.text.find('\t');
      const std::string label = gtkMnemonic(it.text.substr(0, tab));
      if (pictures && !(it.state & MF_CHECKED)) {
        cairo_surface_t* picture = imageListPicture(tracking->images, pictureOf(it));
        item = pictureItem(label, picture, cx, cy);
        // The image widget keeps its own reference to the surface, so the one held here is
        // released.
        if (picture) cairo_surface_destroy(picture);
        // Needed here because the item's child is a box, which the accelerator label test below
        // does not match.
        if (tab != std::string::npos) gtk_widget_set_tooltip_text(item, it.text.substr(tab + 1).c_str());
      } else if (it.state & MF_CHECKED) {
        item = gtk_check_menu_item_new_with_mnemonic(label.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), TRUE);
      } else {
        item = gtk_menu_item_new_with_mnemonic(label.c_str());
      }
      if (tab != std::string::npos)
        if (GtkWidget* accel = gtk_bin_get_child(GTK_BIN(item)); GTK_IS_ACCEL_LABEL(accel)) {
          // GTK shows accelerators only from key codes; the text goes beside.
          gtk_widget_set_tooltip_text(item, it.text.substr(tab + 1).c_str());
        }
      if (it.state & MF_DEFAULT)
        if (GtkWidget* l = gtk_bin_get_child(GTK_BIN(item)); GTK_IS_LABEL(l)) {
          // Escaping keeps characters such as & or < in the text from being read as markup. The
          // label is read back with its underscores, so the mnemonic survives in bold.
          gchar* markup = g_markup_printf_escaped("<b>%s</b>", gtk_label_get_label(GTK_LABEL(l)));
          gtk_label_set_markup_with_mnemonic(GTK_LABEL(l), markup);
          g_free(markup);
        }
    }
    if (it.type != MFT_SEPARATOR) {
      gtk_widget_set_sensitive(item, !(it.state & (MF_GRAYED | MF_DISABLED)));
      // A sub-menu's entry is told by its position, as Win32 tells it.
      const UINT told = it.sub ? UINT(position) : it.id;
      // Packed as WM_MENUSELECT wants it: id or position in the low word, flags in the high word.
      // With Win32's values a sub-menu at position 2 gives 0x80 | 0x10 = 0x90, so 0x00900002; a
      // greyed command 100 gives 0x00810064.
      const UINT flags = MF_HILITE | (it.sub ? MF_POPUP : 0) | (it.state & (MF_CHECKED | MF_GRAYED | MF_DISABLED));
      g_object_set_data(G_OBJECT(item), "lumora-select", GUINT_TO_POINTER(UINT(MAKEWPARAM(told, flags))));
      g_object_set_data(G_OBJECT(item), "lumora-menu", h);
      // Connected before onSubmenuSelect, and GObject runs handlers in that order: the owner gets
      // WM_MENUSELECT for a sub-menu's entry before its WM_INITMENUPOPUP.
      g_signal_connect(item, "select", G_CALLBACK(onItemSelect), tracking);
      if (it.sub) {
        GtkWidget* submenu = gtk_menu_new();
        // Filled once now, then again by onSubmenuSelect each time the entry is selected while the
        // sub-menu is closed.
        fillGtkMenu(submenu, it.sub, tracking);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
        g_signal_connect_data(item, "select", G_CALLBACK(onSubmenuSelect),
                              new SubmenuLink{tracking, it.sub, position, submenu},
                              [](gpointer data, GClosure*) { delete static_cast<SubmenuLink*>(data); },
                              GConnectFlags(0));
      } else {
        // The id is stored whole here, since "lumora-select" has room for just its low 16 bits.
        g_object_set_data(G_OBJECT(item), "lumora-id", GUINT_TO_POINTER(it.id));
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                           auto* t = static_cast<Tracking*>(data);
                           t->chosen = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(mi), "lumora-id"));
                           t->chose = true;
                         }),
                         tracking);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    ++position;
  }
  // For a GtkMenu this shows the entries but not the menu itself, so filling does not pop it up,
  // and the visibility test in onSubmenuSelect keeps its meaning.
  gtk_widget_show_all(menu);
}

GtkWidget* buildGtkMenu(HMENU h, Tracking* tracking) {
  GtkWidget* menu = gtk_menu_new();
  fillGtkMenu(menu, h, tracking);
  return menu;
}

gboolean trackingDone(gpointer data) {
  // The last touch of the Tracking: once `done` is seen, TrackPopupMenuEx goes on to return, and
  // the object lives on its stack.
  static_cast<Tracking*>(data)->done = true;
  return G_SOURCE_REMOVE;
}

// How long a menu waits for another program's grab of the pointer or the
// keyboard to end.
constexpr DWORD kGrabPatienceMs = 10000;

// The event a menu is popped up for: the one GTK is handling, else a press
// of no button now (a menu opened from a message has no event of its own),
// so that GTK grabs with the pointer of the display's seat.
GdkEvent* popupTrigger() {
  // The caller frees the event in both cases: GTK returns a copy of the current one, and the other
  // is newly made.
  if (GdkEvent* current = gtk_get_current_event()) return current;
  GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
  press->button.time = GDK_CURRENT_TIME;
  press->button.button = 0;
  gdk_event_set_device(press, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  return press;
}

// Left in the top menu, or Right on an entry without a sub-menu: the menu
// closes, telling which way the user went (a bar opens its neighbour).
void onMoveCurrent(GtkMenuShell* shell, GtkMenuDirectionType direction, gpointer data) {
  auto* tracking = static_cast<Tracking*>(data);
  // A menu that is not leavable keeps GTK's usual handling of the arrow keys.
  if (!tracking->leavable) return;
  int by = 0;
  if (direction == GTK_MENU_DIR_PARENT) {
    by = -1;
  } else if (direction == GTK_MENU_DIR_CHILD) {
    // Right on an entry with a sub-menu leaves `by` at 0, so GTK opens that sub-menu.
    GtkWidget* selected = gtk_menu_shell_get_selected_item(shell);
    if (!selected || !gtk_menu_item_get_submenu(GTK_MENU_ITEM(selected))) by = 1;
  }
  if (!by) return;
  // Stored before the cancel, which closes the menu and leads through onDeactivate to the end of
  // tracking.
  tracking->leftBy = by;
  gtk_menu_shell_cancel(shell);
}

void onDeactivate(GtkMenuShell*, gpointer data) {
  // The chosen item's "activate" comes after the menu closes: the end is
  // told once that has run.
  g_idle_add(&trackingDone, data);
}

}  // namespace

// Copies the items; registering the same module and id again replaces the earlier template.
void RegisterMenuTemplate(HINSTANCE module, int id, const std::vector<MenuTemplateItem>& items) {
  std::lock_guard hold(gMutex);
  menuTemplates()[{module, id}] = items;
}

HMENU LoadMenuW(HINSTANCE module, const char* name) {
  // Only integer names are known: the pointer's value itself is the id, so a name made from 130
  // looks up template 130. A real string gives null.
  if (!IS_INTRESOURCE(name)) return nullptr;
  const int id = int(reinterpret_cast<uintptr_t>(name));
  std::lock_guard hold(gMutex);
  auto& t = menuTemplates();
  auto it = t.find({module, id});
  if (it == t.end()) it = t.find({nullptr, id});
  if (it == t.end()) {
    SetLastError(1812);  // ERROR_RESOURCE_NAME_NOT_FOUND
    return nullptr;
  }
  // Every call builds a new menu, so changes to one do not reach the template or other copies. The
  // caller destroys it.
  return fromTemplate(it->second);
}

// Bars and popups are the same data here; both start empty.
HMENU CreateMenu() { return newMenu(); }
HMENU CreatePopupMenu() { return newMenu(); }

// Destroys the sub-menus first, by recursion. A sub-menu already destroyed on its own is passed
// over, since menuOf no longer knows it.
BOOL DestroyMenu(HMENU h) {
  std::lock_guard hold(gMutex);
  Menu* m = menuOf(h);
  if (!m) return FALSE;
  for (Item& it : m->items)
    if (it.sub) DestroyMenu(it.sub);
  menus().erase(m);
  delete m;
  return TRUE;
}

BOOL IsMenu(HMENU h) {
  std::lock_guard hold(gMutex);
  return menuOf(h) != nullptr;
}

BOOL AppendMenuW(HMENU h, UINT flags, UINT_PTR item, const char* text) {
  std::lock_guard hold(gMutex);
  Menu* m = menuOf(h);
  if (!m) return FALSE;
  m->items.push_back(itemFromFlags(flags, item, text));
  return TRUE;
}

// Inserts before the item found. By command that item may lie in a sub-menu, and the new entry
// then goes into that sub-menu, not into `h`.
BOOL InsertMenuW(HMENU h, UINT position, UINT flags, UINT_PTR item, const char* text) {
  std::lock_guard hold(gMutex);
  Menu* at = nullptr;
  size_t index = 0;
  if (!itemOf(h, position, flags & MF_BYPOSITION, &at, &index)) {
    // Past the end (or no such command): appended, as Win32 does.
    return AppendMenuW(h, flags, item, text);
  }
  at->items.insert(at->items.begin() + long(index), itemFromFlags(flags, item, text));
  return TRUE;
}

BOOL InsertMenuItemW(HMENU h, UINT which, BOOL byPosition, const MENUITEMINFOW* info) {
  if (!info) return FALSE;
  // Fields whose bit is missing from fMask keep the defaults of a new Item: no text, id 0,
  // enabled.
  Item it;
  if (info->fMask & MIIM_FTYPE) it.type = info->fType & MFT_SEPARATOR;
  if (info->fMask & MIIM_STATE) it.state = info->fState;
  if (info->fMask & MIIM_ID) it.id = info->wID;
  if (info->fMask & MIIM_SUBMENU) it.sub = info->hSubMenu;
  if (info->fMask & MIIM_DATA) it.data = info->dwItemData;
  if ((info->fMask & MIIM_STRING) && info->dwTypeData) it.text = info->dwTypeData;
  std::lock_guard hold(gMutex);
  // Checked apart from the search, because itemOf gives null both for an unknown menu and for a
  // missing item, and only the second means append.
  Menu* m = menuOf(h);
  if (!m) return FALSE;
  Menu* at = nullptr;
  size_t index = 0;
  if (!itemOf(h, which, byPosition, &at, &index)) {
    m->items.push_back(it);
    return TRUE;
  }
  at->items.insert(at->items.begin() + long(index), it);
  return TRUE;
}

BOOL GetMenuItemInfoW(HMENU h, UINT which, BOOL byPosition, MENUITEMINFOW* info) {
  std::lock_guard hold(gMutex);
  Item* it = itemOf(h, which, byPosition);
  if (!it || !info) return FALSE;
  if (info->fMask & MIIM_FTYPE) info->fType = it->type;
  if (info->fMask & MIIM_STATE) info->fState = it->state;
  if (info->fMask & MIIM_ID) info->wID = it->id;
  if (info->fMask & MIIM_SUBMENU) info->hSubMenu = it->sub;
  if (info->fMask & MIIM_DATA) info->dwItemData = it->data;
  if (info->fMask & MIIM_STRING) {
    // On entry cch is the buffer's size with the ending zero, on return the text's length without
    // it. A cch of 3 allows at most 2 bytes of text plus the zero.
    if (info->dwTypeData && info->cch > 0) {
      const std::string cut = cutUtf8(it->text, info->cch - 1);
      memcpy(info->dwTypeData, cut.c_str(), cut.size() + 1);
      info->cch = UINT(cut.size());
    } else {
      // Without a buffer only the length is told; the caller adds one for the zero before asking
      // again.
      info->cch = UINT(it->text.size());
    }
  }
  return TRUE;
}

BOOL SetMenuItemInfoW(HMENU h, UINT which, BOOL byPosition, const MENUITEMINFOW* info) {
  std::lock_guard hold(gMutex);
  Item* it = itemOf(h, which, byPosition);
  if (!it || !info) return FALSE;
  // Unlike ModifyMenuW, this changes only the fields named in fMask; a null dwTypeData leaves the
  // text as it was.
  if (info->fMask & MIIM_FTYPE) it->type = info->fType & MFT_SEPARATOR;
  if (info->fMask & MIIM_STATE) it->state = info->fState;
  if (info->fMask & MIIM_ID) it->id = info->wID;
  if (info->fMask & MIIM_SUBMENU) it->sub = info->hSubMenu;
  if (info->fMask & MIIM_DATA) it->data = info->dwItemData;
  if ((info->fMask & MIIM_STRING) && info->dwTypeData) it->text = info->dwTypeData;
  return TRUE;
}

// Takes the entry out but leaves its sub-menu alive, for the caller to reuse or destroy;
// DeleteMenu is the one that destroys it.
BOOL RemoveMenu(HMENU h, UINT which, UINT flags) {
  std::lock_guard hold(gMutex);
  Menu* at = nullptr;
  size_t index = 0;
  if (!itemOf(h, which, flags & MF_BYPOSITION, &at, &index)) return FALSE;
  at->items.erase(at->items.begin() + long(index));
  return TRUE;
}

BOOL DeleteMenu(HMENU h, UINT which, UINT flags) {
  std::lock_guard hold(gMutex);
  Item* it = itemOf(h, which, flags & MF_BYPOSITION);
  if (!it) return FALSE;
  // The entry holds a dead handle until RemoveMenu erases it; the lock held across both steps
  // keeps other threads from seeing that.
  if (it->sub) DestroyMenu(it->sub);
  return RemoveMenu(h, which, flags);
}

// Replaces the whole entry: its data value and the name and icon from SetMenuItemLook go back to
// empty.
BOOL ModifyMenuW(HMENU h, UINT which, UINT flags, UINT_PTR newItem, const char* text) {
  std::lock_guard hold(gMutex);
  Item* it = itemOf(h, which, flags & MF_BYPOSITION);
  if (!it) return FALSE;
  *it = itemFromFlags(flags & ~MF_BYPOSITION, newItem, text);
  return TRUE;
}

int GetMenuItemCount(HMENU h) {
  std::lock_guard hold(gMutex);
  Menu* m = menuOf(h);
  return m ? int(m->items.size()) : -1;
}

UINT GetMenuItemID(HMENU h, int position) {
  std::lock_guard hold(gMutex);
  Item* it = position < 0 ? nullptr : itemOf(h, UINT(position), true);
  // A sub-menu's entry answers -1 just as a missing one does; use GetSubMenu to tell them apart.
  if (!it || it->sub) return UINT(-1);
  return it->id;
}

HMENU GetSubMenu(HMENU h, int position) {
  std::lock_guard hold(gMutex);
  Item* it = position < 0 ? nullptr : itemOf(h, UINT(position), true);
  return it ? it->sub : nullptr;
}

int GetMenuStringW(HMENU h, UINT which, char* buffer, int size, UINT flags) {
  std::lock_guard hold(gMutex);
  Item* it = itemOf(h, which, flags & MF_BYPOSITION);
  if (!it) return 0;
  // Without a buffer the full length is returned, not counting the ending zero.
  if (!buffer || size <= 0) return int(it->text.size());
  const std::string cut = cutUtf8(it->text, size_t(size - 1));
  memcpy(buffer, cut.c_str(), cut.size() + 1);
  return int(cut.size());
}

UINT GetMenuState(HMENU h, UINT which, UINT flags) {
  std::lock_guard hold(gMutex);
  Item* it = itemOf(h, which, flags & MF_BYPOSITION);
  if (!it) return UINT(-1);
  UINT s = it->state | it->type;
  // The entry count goes above the low byte: a sub-menu of 3 entries adds 0x300 | 0x10 = 0x310
  // with Win32's values.
  if (it->sub) s |= MF_POPUP | (UINT(GetMenuItemCount(it->sub)) << 8);
  return s;
}

UINT EnableMenuItem(HMENU h, UINT which, UINT flags) {
  std::lock_guard hold(gMutex);
  Item* it = itemOf(h, which, flags & MF_BYPOSITION);
  if (!it) return UINT(-1);
  // The answer is the state before the change, so a caller can restore it; -1 means no such item.
  // Flags with neither bit enable the entry.
  const UINT before = it->state & (MF_GRAYED | MF_DISABLED);
  it->state = (it->state & ~(MF_GRAYED | MF_DISABLED)) | (flags & (MF_GRAYED | MF_DISABLED));
  return before;
}

DWORD CheckMenuItem(HMENU h, UINT which, UINT flags) {
  std::lock_guard hold(gMutex);
  Item* it = itemOf(h, which, flags & MF_BYPOSITION);
  if (!it) return DWORD(-1);
  // Returns MF_CHECKED or 0 for the state before, and -1 when there is no such item.
  const DWORD before = it->state & MF_CHECKED;
  it->state = (it->state & ~MF_CHECKED) | (flags & MF_CHECKED);
  return before;
}

BOOL SetMenuDefaultItem(HMENU h, UINT which, UINT byPosition) {
  std::lock_guard hold(gMutex);
  Menu* m = menuOf(h);
  if (!m) return FALSE;
  for (Item& it : m->items) it.state &= ~MF_DEFAULT;
  // A `which` of -1 asks for no default at all, so clearing was the whole job.
  if (which == UINT(-1)) return TRUE;
  Item* it = itemOf(h, which, byPosition);
  if (!it) return FALSE;
  it->state |= MF_DEFAULT;
  return TRUE;
}

// Null clears the name or icon. fillGtkMenu uses the look only while the entry's text is empty.
BOOL SetMenuItemLook(HMENU h, UINT which, BOOL byPosition, const char* name, const char* icon) {
  std::lock_guard hold(gMutex);
  Item* it = itemOf(h, which, byPosition);
  if (!it) return FALSE;
  it->lookName = name ? name : "";
  it->lookIcon = icon ? icon : "";
  return TRUE;
}

BOOL TrackPopupMenuEx(HMENU h, UINT flags, int x, int y, HWND owner, TPMPARAMS*) {
  // The settings for one menu are taken before any return or message. A refused call then leaves
  // nothing for the next menu, and a menu opened from the owner's handlers does not inherit them.
  const bool leavable = std::exchange(tLeavable, false);
  const HIMAGELIST images = std::exchange(tImages, nullptr);
  const std::map<UINT, int> pictures = std::exchange(tPictures, {});
  tLeftBy = 0;
  if (!IsMenu(h)) return FALSE;
  // The owner hears the loop begin and end around everything else it hears
  // of the menu; wParam TRUE: a popup menu.
  const bool told = owner && IsWindow(owner);
  if (told) SendMessageW(owner, WM_ENTERMENULOOP, TRUE, 0);
  // Sends the end message from its destructor, so each return below pairs with WM_ENTERMENULOOP.
  // The owner may have been destroyed meanwhile, hence the second IsWindow.
  struct LoopEnd {
    HWND owner;
    bool told;
    ~LoopEnd() {
      if (told && IsWindow(owner)) SendMessageW(owner, WM_EXITMENULOOP, TRUE, 0);
    }
  } loopEnd{owner, told};
  // Sent before the widgets are built and without gMutex held, so that entries the owner adds or
  // greys in its handler are shown.
  if (owner && IsWindow(owner)) SendMessageW(owner, WM_INITMENUPOPUP, WPARAM(h), 0);
  Tracking tracking;
  tracking.owner = owner;
  tracking.leavable = leavable;
  tracking.images = images;
  tracking.pictures = pictures;
  const bool built = runOnMain([&] {
    {
      // Locked inside the call, by the thread that builds. Were the calling thread to hold it
      // instead, the main thread would wait for it while the caller waits for the main thread.
      std::lock_guard hold(gMutex);
      tracking.menu = buildGtkMenu(h, &tracking);
    }
    // This reference keeps the widget valid until the unref at the end, even after
    // gtk_widget_destroy.
    g_object_ref_sink(tracking.menu);
    g_signal_connect(tracking.menu, "deactivate", G_CALLBACK(onDeactivate), &tracking);
    g_signal_connect(tracking.menu, "move-current", G_CALLBACK(onMoveCurrent), &tracking);
  });
  if (!built) return FALSE;
  // The corner or edge of the menu that is put on the point. TPM_RIGHTALIGN with TPM_BOTTOMALIGN
  // gives SOUTH_EAST: the menu's bottom right corner lies at x, y and it extends up and to the
  // left.
  GdkGravity anchor = (flags & TPM_RIGHTALIGN) ? GDK_GRAVITY_NORTH_EAST
                      : (flags & TPM_CENTERALIGN) ? GDK_GRAVITY_NORTH
                                                  : GDK_GRAVITY_NORTH_WEST;
  if (flags & TPM_BOTTOMALIGN)
    anchor = (flags & TPM_RIGHTALIGN) ? GDK_GRAVITY_SOUTH_EAST
             : (flags & TPM_CENTERALIGN) ? GDK_GRAVITY_SOUTH
                                         : GDK_GRAVITY_SOUTH_WEST;
  auto popUp = [&] {
    bool shown = false;
    runOnMain([&] {
      GdkRectangle at{x, y, 1, 1};
      GdkEvent* trigger = popupTrigger();
      gtk_menu_popup_at_rect(GTK_MENU(tracking.menu), gdk_get_default_root_window(), &at, GDK_GRAVITY_NORTH_WEST,
                             anchor, trigger);
      gdk_event_free(trigger);
      // Visibility right after the call tells whether GTK kept the menu up or gave in to another
      // grab.
      shown = gtk_widget_get_visible(tracking.menu);
    });
    return shown;
  };
  // Modal, as Win32's: the thread's messages are served meanwhile; false
  // once WM_QUIT came (posted again, for the outer loop).
  MSG msg;
  auto serve = [&] {
    // The 50 ms limit matters because `done` is set without a message to this thread; the loop
    // looks at it again at least that often when idle.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    // `done` is tested before each message is taken, so those still queued at the end are left for
    // the outer loop.
    while (!tracking.done && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        PostQuitMessage(int(msg.wParam));
        return false;
      }
      DispatchMessageW(&msg);
    }
    return true;
  };
  // GTK gives a menu up at once when another program holds the pointer or
  // the keyboard (a panel whose click is still down, another program's
  // menu): it is tried again until that grab ends, for a while.
  const DWORD started = GetTickCount();
  bool shown = popUp(), quit = false;
  // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to 0x100 it gives
  // 0x200, 512 ms.
  while (!shown && !quit && GetTickCount() - started < kGrabPatienceMs) {
    quit = !serve();
    if (!quit) shown = popUp();
  }
  if (!shown) {
    if (!quit) g_warning("a menu was not shown: another program held the pointer or the keyboard");
    // There is nothing to wait for without a menu on screen, so the loop below is skipped while
    // the cleanup still runs.
    tracking.done = true;
  }
  // On WM_QUIT the menu is cancelled but the loop goes on until onDeactivate's idle call has set
  // `done`, because that call still uses `tracking`.
  while (!tracking.done)
    if (!serve()) runOnMain([&] { gtk_menu_shell_cancel(GTK_MENU_SHELL(tracking.menu)); });
  // Must come before the return: the menu's signal handlers point at the local `tracking`.
  runOnMain([&] {
    gtk_widget_destroy(tracking.menu);
    g_object_unref(tracking.menu);
  });
  // Flags of 0xFFFF with a null menu are Win32's sign that the menu has closed; a status bar can
  // drop its prompt.
  if (shown && owner && IsWindow(owner)) SendMessageW(owner, WM_MENUSELECT, MAKEWPARAM(0, 0xFFFF), 0);
  tLeftBy = tracking.chose ? 0 : tracking.leftBy.load();
  // With TPM_RETURNCMD the command is the return value and no WM_COMMAND follows; 0 means nothing
  // was chosen.
  if (flags & TPM_RETURNCMD) return tracking.chose ? BOOL(tracking.chosen) : 0;
  // Posted, not sent, so the owner handles the command after the WM_EXITMENULOOP that is sent on
  // return.
  if (tracking.chose && owner) PostMessageW(owner, WM_COMMAND, MAKEWPARAM(tracking.chosen, 0), 0);
  return tracking.chose ? TRUE : FALSE;
}

// -1 or +1 when the calling thread's last menu was left by Left or Right, 0 after a choice or
// another way of closing.
int ui_detail::menuLeftBy() { return tLeftBy; }
void ui_detail::nextMenuLeavable() { tLeavable = true; }
// The map is copied but the image list is kept as a handle, so the list has to live until the next
// menu has closed.
void ui_detail::nextMenuPictures(HIMAGELIST images, const std::map<UINT, int>& pictures) {
  tImages = images;
  tPictures = pictures;
}

// The reserved number and the rectangle are ignored.
BOOL TrackPopupMenu(HMENU h, UINT flags, int x, int y, int, HWND owner, const RECT*) {
  return TrackPopupMenuEx(h, flags, x, y, owner, nullptr);
}
