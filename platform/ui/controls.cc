// The dialog controls: buttons (push, check, radio, group box), edits,
// statics and combo boxes, each a child window whose surface holds one GTK
// widget. The widget is the control's state; its signals become the
// parent's WM_COMMAND notifications.
#include "platform/ui/bitmapstatic.h"
#include "platform/ui/controls_internal.h"
#include "platform/ui/commctrl_internal.h"
#include "platform/ui/internal.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

using namespace ui_detail;

namespace {

// kindOf picks the kind once, at WM_CREATE, and it does not change afterwards. A new kind needs
// its own case in both makeWidget and setWidgetText, and perhaps its own message range at the end
// of controlProc.
enum class Kind { Push, Check, Radio, GroupBox, Edit, MultiEdit, Static, Icon, Combo, Progress };

// Held by shared_ptr, so a signal handler or message in progress keeps its Control even if
// WM_DESTROY removes it from the map meanwhile. The GTK members are made and used on the main
// thread, reached through runOnMain.
struct Control {
  Kind kind = Kind::Static;
  HWND hwnd = nullptr;
  // The same low bits mean different things for buttons, edits, statics and combo boxes, so test
  // the kind before reading a class-specific bit.
  DWORD style = 0;
  // Stays null until makeWidget has run; controlProc sends everything to DefWindowProcW as long as
  // it is.
  GtkWidget* widget = nullptr;  // what the control shows
  // Equals widget for most kinds. A multi-line edit has the scrolled window in widget and the text
  // view here; group boxes, statics, icons and progress bars have null.
  GtkWidget* focus = nullptr;   // what takes the focus and the text
  // Set from the button type bits whatever the class is, so it means something only when kind is
  // Check.
  bool autoCheck = false;
  // Radio buttons: a hidden member of the button's own GTK group, active
  // while the button is not (GTK never unchecks a radio button by itself).
  GtkWidget* radioAnchor = nullptr;
  // A counter rather than a flag, so that nested changes do not end the silence early. Raise and
  // lower it in pairs on the main thread, around the GTK call whose signal is to be silenced.
  int quiet = 0;  // changes made by messages, which notify nobody
  // Combo boxes: the items with their data, the selection.
  std::vector<std::pair<std::string, LPARAM>> items;
  // Index into items, or -1 for no selection. Inserting and deleting items must shift it to keep
  // it on the same item.
  int current = -1;
  // Progress bars.
  int low = 0, high = 100, position = 0, step = 10;
};

// Guards the map of controls. Don't hold it while sending a message or calling runOnMain, since
// the handlers reached that way take it again through control().
std::mutex gMutex;
std::map<HWND, std::shared_ptr<Control>>& controls() {
  // Allocated once and never freed, so lookups made while static objects are being destroyed still
  // find a valid map.
  static auto* m = new std::map<HWND, std::shared_ptr<Control>>;
  return *m;
}

// Returns null for a window that is not one of these controls or is already destroyed; callers
// have to check.
std::shared_ptr<Control> control(HWND hwnd) {
  std::lock_guard hold(gMutex);
  auto it = controls().find(hwnd);
  return it == controls().end() ? nullptr : it->second;
}

constexpr char kHwndKey[] = "lumora-control";

// An overload beside the WM_NOTIFY sender of the same name. The control's id goes in the low word
// of wParam, the code in the high word and the control's handle in lParam. A control without a
// parent notifies nobody.
void notifyParent(HWND hwnd, WORD code) {
  HWND parent = GetParent(hwnd);
  if (parent) SendMessageW(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(hwnd), code), LPARAM(hwnd));
}

// The window's text as the widget changed it, for WM_GETTEXT.
void keepText(HWND hwnd, const std::string& text) {
  // The title is written directly, because going through WM_SETTEXT would set the widget again and
  // raise its change signal once more.
  if (auto w = find(hwnd)) {
    std::lock_guard hold(lock());
    w->title = text;
  }
}

// Takes either a text view or an entry; a caller with a combo box must pass its inner entry. The
// text view's string is ours to free, while the entry's belongs to the entry and is copied on
// return.
std::string entryText(GtkWidget* widget) {
  if (GTK_IS_TEXT_VIEW(widget)) {
    GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget));
    GtkTextIter s, e;
    gtk_text_buffer_get_bounds(b, &s, &e);
    gchar* t = gtk_text_buffer_get_text(b, &s, &e, TRUE);
    std::string out = t;
    g_free(t);
    return out;
  }
  return gtk_entry_get_text(GTK_ENTRY(widget));
}

// Checks or unchecks a check box or radio button (main thread).
void setActive(Control& c, bool on) {
  // Activating the hidden anchor makes GTK uncheck the visible button, the only way to clear a
  // radio button within its group. The button emits "clicked" as it changes, so callers raise
  // quiet first.
  if (c.radioAnchor && !on)
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(c.radioAnchor), TRUE);
  else
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(c.widget), on);
}

// ---------------------------------------------------------------- signals (main thread)
void onClicked(GtkButton*, gpointer data) {
  // GTK toggles check and radio buttons before this handler runs, so the state read here is
  // already the new one. Changing the state again emits "clicked" again and re-enters this
  // function, where quiet stops it.
  HWND hwnd = static_cast<HWND>(data);
  auto c = control(hwnd);
  if (!c || c->quiet) return;
  if (c->kind == Kind::Radio && (c->style & BS_TYPEMASK) == BS_AUTORADIOBUTTON &&
      gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(c->widget))) {
    // Auto radio buttons of one group (from the WS_GROUP control up to
    // the next one) uncheck each other.
    HWND parent = GetParent(hwnd);
    // Example: siblings A (WS_GROUP), B, C, D (WS_GROUP), E with B clicked. A starts the list, B
    // and C join, and at D the list already holds B, so the walk ends with A, B, C. With E
    // clicked, D clears the list and it ends as D, E.
    std::vector<HWND> group;
    for (HWND h = GetWindow(parent, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) {
      auto o = control(h);
      if (o && (o->style & WS_GROUP)) {
        if (std::find(group.begin(), group.end(), hwnd) != group.end()) break;
        group.clear();
      }
      // Windows of any kind are collected, since the group is defined by sibling order; the loop
      // below picks out the radio buttons.
      group.push_back(h);
    }
    for (HWND h : group)
      if (auto o = control(h); o && h != hwnd && o->kind == Kind::Radio) {
        // The quiet count raised is that of the button being unchecked, because it is that
        // button's own "clicked" signal that must not reach its parent.
        ++o->quiet;
        setActive(*o, false);
        --o->quiet;
      }
  } else if (c->kind == Kind::Radio && !gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(c->widget))) {
    // A click on a checked radio button leaves it checked.
    ++c->quiet;
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(c->widget), TRUE);
    --c->quiet;
  }
  if (c->kind == Kind::Check && !c->autoCheck) {
    // A plain check box changes only when its owner says so.
    ++c->quiet;
    // GTK has already flipped the box, so flipping it once more restores what it showed before the
    // click. The owner still gets BN_CLICKED and may answer with BM_SETCHECK.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(c->widget),
                                 !gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(c->widget)));
    --c->quiet;
  }
  // Sent last, so that a parent asking for BM_GETCHECK in its handler sees the settled state of
  // the whole group.
  notifyParent(hwnd, BN_CLICKED);
}

// The sender is untyped because an entry's signal comes from the entry, a multi-line edit's from
// its text buffer.
void onEditChanged(gpointer, gpointer data) {
  HWND hwnd = static_cast<HWND>(data);
  auto c = control(hwnd);
  if (!c) return;
  // The stored text is updated even when quiet, and before the notification, so a parent reading
  // the text on EN_CHANGE gets the new one.
  keepText(hwnd, entryText(c->focus));
  if (!c->quiet) notifyParent(hwnd, EN_CHANGE);
}

// ES_NUMBER: only digits go in.
void onInsertDigits(GtkEditable* editable, const gchar* text, gint length, gint*, gpointer) {
  // A negative length means the text ends at its NUL. One character other than 0 to 9 refuses the
  // whole insertion: pasting "12a" adds nothing, not "12".
  for (const gchar* p = text; p < text + (length < 0 ? strlen(text) : size_t(length)); ++p)
    if (!g_ascii_isdigit(*p)) {
      g_signal_stop_emission_by_name(editable, "insert-text");
      gtk_widget_error_bell(GTK_WIDGET(editable));
      return;
    }
}

void onComboChanged(GtkComboBox* box, gpointer data) {
  HWND hwnd = static_cast<HWND>(data);
  auto c = control(hwnd);
  if (!c) return;
  // GTK reports -1 both when nothing is selected and when the text typed into the entry is not a
  // chosen row; only a box with an entry has text to report then.
  const int active = gtk_combo_box_get_active(box);
  if (active < 0) {
    // Typing in a drop-down's own edit.
    if (!gtk_combo_box_get_has_entry(box)) return;
    keepText(hwnd, entryText(gtk_bin_get_child(GTK_BIN(box))));
    if (!c->quiet) notifyParent(hwnd, CBN_EDITCHANGE);
    return;
  }
  {
    std::lock_guard hold(gMutex);
    c->current = active;
  }
  if (active < int(c->items.size())) keepText(hwnd, c->items[size_t(active)].first);
  // The selection and text above are kept even for changes made by messages; just the
  // notifications are skipped.
  if (c->quiet) return;
  notifyParent(hwnd, CBN_SELENDOK);
  notifyParent(hwnd, CBN_SELCHANGE);
}

gboolean onWidgetFocus(GtkWidget*, GdkEventFocus* e, gpointer data) {
  HWND hwnd = static_cast<HWND>(data);
  // Serves both focus signals; e->in tells gaining from losing. Every kind that takes focus
  // reports it here, but only edits notify their parent.
  focusChanged(hwnd, e->in);
  if (auto c = control(hwnd); c && (c->kind == Kind::Edit || c->kind == Kind::MultiEdit))
    notifyParent(hwnd, e->in ? EN_SETFOCUS : EN_KILLFOCUS);
  // FALSE lets GTK go on with its own focus handling, such as drawing the cursor.
  return FALSE;
}

// ---------------------------------------------------------------- making
Kind kindOf(const std::string& className, DWORD style) {
  // Class names are compared without regard to ASCII case, so "BUTTON" and "Button" are the same.
  gchar* f = g_ascii_strdown(className.c_str(), -1);
  const std::string name = f;
  g_free(f);
  if (name == "button") {
    switch (style & BS_TYPEMASK) {
      case BS_CHECKBOX: case BS_AUTOCHECKBOX: case BS_3STATE: case BS_AUTO3STATE: return Kind::Check;
      case BS_RADIOBUTTON: case BS_AUTORADIOBUTTON: return Kind::Radio;
      case BS_GROUPBOX: return Kind::GroupBox;
      default: return Kind::Push;
    }
  }
  if (name == "edit") return (style & ES_MULTILINE) ? Kind::MultiEdit : Kind::Edit;
  if (name == "combobox") return Kind::Combo;
  if (name == "msctls_progress32") return Kind::Progress;
  // Any class name not matched above is treated as a static.
  return (style & SS_TYPEMASK) == SS_ICON ? Kind::Icon : Kind::Static;
}

float xalignOf(DWORD style) {
  // Edits and statics both keep their alignment in the lowest two bits, 1 for centre and 2 for
  // right, so one function serves both.
  switch (style & 3) {
    case 1: return 0.5f;
    case 2: return 1.0f;
    default: return 0.0f;
  }
}

// On the main thread: the widget, put into the control's surface.
void makeWidget(const std::shared_ptr<Control>& c, const std::shared_ptr<Window>& w,
                const std::string& text) {
  GtkWidget* widget = nullptr;
  GtkWidget* focus = nullptr;
  gpointer data = c->hwnd;
  // SS_NOPREFIX counts for statics alone, since other classes use that bit for something else. All
  // other labels have their "&" turned into GTK's "_".
  const std::string label = (c->style & SS_NOPREFIX) && c->kind == Kind::Static ? text : gtkMnemonic(text);
  switch (c->kind) {
    case Kind::Push:
      widget = focus = gtk_button_new_with_mnemonic(label.c_str());
      g_signal_connect(widget, "clicked", G_CALLBACK(onClicked), data);
      break;
    case Kind::Check:
      widget = focus = gtk_check_button_new_with_mnemonic(label.c_str());
      g_signal_connect(widget, "clicked", G_CALLBACK(onClicked), data);
      break;
    case Kind::Radio:
      // Grouping is this layer's (by WS_GROUP), not GTK's: each button is
      // alone with its hidden anchor, which takes the check to uncheck it.
      c->radioAnchor = gtk_radio_button_new(nullptr);
      // The anchor is never put into a container, so nothing else would take over its floating
      // reference.
      g_object_ref_sink(c->radioAnchor);
      widget = focus = gtk_radio_button_new_with_mnemonic_from_widget(GTK_RADIO_BUTTON(c->radioAnchor),
                                                                       label.c_str());
      // Hands that reference to the visible button, so the anchor lives as long as the button
      // does.
      g_object_set_data_full(G_OBJECT(widget), "lumora-radio-anchor", c->radioAnchor, g_object_unref);
      g_signal_connect(widget, "clicked", G_CALLBACK(onClicked), data);
      break;
    case Kind::GroupBox:
      widget = gtk_frame_new(label.empty() ? nullptr : label.c_str());
      break;
    case Kind::Edit:
      widget = focus = gtk_entry_new();
      // Set before the signals are connected, so the initial text neither sends EN_CHANGE nor
      // passes the digit check.
      gtk_entry_set_text(GTK_ENTRY(widget), text.c_str());
      gtk_entry_set_alignment(GTK_ENTRY(widget), xalignOf(c->style));
      gtk_editable_set_editable(GTK_EDITABLE(widget), !(c->style & ES_READONLY));
      if (c->style & ES_PASSWORD) gtk_entry_set_visibility(GTK_ENTRY(widget), FALSE);
      gtk_entry_set_has_frame(GTK_ENTRY(widget), (w->style & WS_BORDER) || (w->exStyle & 0x200));
      if (c->style & ES_NUMBER) g_signal_connect(widget, "insert-text", G_CALLBACK(onInsertDigits), data);
      g_signal_connect(widget, "changed", G_CALLBACK(onEditChanged), data);
      break;
    case Kind::MultiEdit: {
      focus = gtk_text_view_new();
      gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(focus), GTK_WRAP_WORD_CHAR);
      gtk_text_view_set_editable(GTK_TEXT_VIEW(focus), !(c->style & ES_READONLY));
      GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(focus));
      gtk_text_buffer_set_text(b, text.c_str(), -1);
      // A text view has no "changed" signal of its own; its buffer does.
      g_signal_connect(b, "changed", G_CALLBACK(onEditChanged), data);
      widget = gtk_scrolled_window_new(nullptr, nullptr);
      gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(widget), GTK_SHADOW_IN);
      gtk_container_add(GTK_CONTAINER(widget), focus);
      break;
    }
    case Kind::Static:
      widget = gtk_label_new(nullptr);
      if (c->style & SS_NOPREFIX) gtk_label_set_text(GTK_LABEL(widget), text.c_str());
      else gtk_label_set_text_with_mnemonic(GTK_LABEL(widget), label.c_str());
      gtk_label_set_line_wrap(GTK_LABEL(widget), TRUE);
      gtk_label_set_xalign(GTK_LABEL(widget), xalignOf(c->style));
      gtk_label_set_yalign(GTK_LABEL(widget), 0.0f);
      gtk_label_set_justify(GTK_LABEL(widget), (c->style & 3) == SS_CENTER  ? GTK_JUSTIFY_CENTER
                                               : (c->style & 3) == SS_RIGHT ? GTK_JUSTIFY_RIGHT
                                                                            : GTK_JUSTIFY_LEFT);
      break;
    case Kind::Icon:
      // The text names a themed icon ("dialog-question", ...).
      widget = gtk_image_new_from_icon_name(text.c_str(), GTK_ICON_SIZE_DIALOG);
      break;
    case Kind::Progress:
      widget = gtk_progress_bar_new();
      break;
    case Kind::Combo:
      // Only CBS_DROPDOWN gets an entry to type in. The other combo styles become a plain list to
      // choose from.
      widget = focus = (c->style & 3) == CBS_DROPDOWN ? gtk_combo_box_text_new_with_entry()
                                                       : gtk_combo_box_text_new();
      g_signal_connect(widget, "changed", G_CALLBACK(onComboChanged), data);
      break;
  }
  c->widget = widget;
  c->focus = focus;
  // Styles and tests may address a control's widget by its id.
  gtk_widget_set_name(focus ? focus : widget, ("control-" + std::to_string(w->id)).c_str());
  // The mark controlOfWidget looks for when it climbs from a focused widget to its control.
  g_object_set_data(G_OBJECT(widget), kHwndKey, data);
  if (focus) {
    g_object_set_data(G_OBJECT(focus), kHwndKey, data);
    gtk_widget_add_events(focus, GDK_FOCUS_CHANGE_MASK);
    g_signal_connect(focus, "focus-in-event", G_CALLBACK(onWidgetFocus), data);
    g_signal_connect(focus, "focus-out-event", G_CALLBACK(onWidgetFocus), data);
    gtk_widget_set_can_focus(focus, TRUE);
    // A drop-down's own edit takes the focus in its place.
    if (c->kind == Kind::Combo && gtk_combo_box_get_has_entry(GTK_COMBO_BOX(focus))) {
      // GTK gives the focus to this inner entry and not to the combo box around it, so its focus
      // signals have to be connected separately.
      GtkWidget* entry = gtk_bin_get_child(GTK_BIN(focus));
      gtk_widget_add_events(entry, GDK_FOCUS_CHANGE_MASK);
      g_signal_connect(entry, "focus-in-event", G_CALLBACK(onWidgetFocus), data);
      g_signal_connect(entry, "focus-out-event", G_CALLBACK(onWidgetFocus), data);
    }
  }
  // The surface under the widget must not take the focus, or keys would go there instead of to the
  // control.
  gtk_widget_set_can_focus(w->area, FALSE);
  // At least one pixel each way, because a size request of -1 means "unset" to GTK and an empty
  // rectangle would give 0.
  const int width = std::max<int>(1, w->rect.right - w->rect.left);
  int height = std::max<int>(1, w->rect.bottom - w->rect.top);
  // A combo box's height in a template includes its dropped list.
  if (c->kind == Kind::Combo) height = std::min(height, 24);
  gtk_widget_set_size_request(widget, width, height);
  gtk_layout_put(GTK_LAYOUT(w->area), widget, 0, 0);
  gtk_widget_show_all(widget);
}

void setWidgetText(const std::shared_ptr<Control>& c, const std::string& text) {
  switch (c->kind) {
    case Kind::Push: case Kind::Check: case Kind::Radio:
      gtk_button_set_label(GTK_BUTTON(c->widget), gtkMnemonic(text).c_str());
      break;
    case Kind::GroupBox:
      // A null label removes the label widget, so a group box without text has an unbroken border.
      gtk_frame_set_label(GTK_FRAME(c->widget), text.empty() ? nullptr : gtkMnemonic(text).c_str());
      break;
    case Kind::Edit:
      gtk_entry_set_text(GTK_ENTRY(c->widget), text.c_str());
      break;
    case Kind::MultiEdit:
      gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(c->focus)), text.c_str(), -1);
      break;
    case Kind::Static:
      if (c->style & SS_NOPREFIX) gtk_label_set_text(GTK_LABEL(c->widget), text.c_str());
      else gtk_label_set_text_with_mnemonic(GTK_LABEL(c->widget), gtkMnemonic(text).c_str());
      break;
    case Kind::Icon:
      gtk_image_set_from_icon_name(GTK_IMAGE(c->widget), text.c_str(), GTK_ICON_SIZE_DIALOG);
      break;
    case Kind::Progress:
      break;
    case Kind::Combo:
      // Without an entry there is nowhere to show free text, so the widget is left alone.
      if (gtk_combo_box_get_has_entry(GTK_COMBO_BOX(c->widget)))
        gtk_entry_set_text(GTK_ENTRY(gtk_bin_get_child(GTK_BIN(c->widget))), text.c_str());
      break;
  }
}

// Folds case first, then compares by the locale's collation: negative, zero or positive like
// strcmp. Both folded copies must be freed.
int compareNoCase(const std::string& a, const std::string& b) {
  gchar* fa = g_utf8_casefold(a.c_str(), -1);
  gchar* fb = g_utf8_casefold(b.c_str(), -1);
  const int r = g_utf8_collate(fa, fb);
  g_free(fa);
  g_free(fb);
  return r;
}

// An empty prefix matches every text.
bool startsNoCase(const std::string& text, const std::string& prefix) {
  gchar* ft = g_utf8_casefold(text.c_str(), -1);
  gchar* fp = g_utf8_casefold(prefix.c_str(), -1);
  const bool r = g_str_has_prefix(ft, fp);
  g_free(ft);
  g_free(fp);
  return r;
}

// Runs on the control's thread. Each change is made twice, in items and in the GTK list, and the
// two must keep the same order because indexes are passed between them unchanged.
LRESULT comboMessage(const std::shared_ptr<Control>& c, UINT message, WPARAM wParam, LPARAM lParam) {
  auto& items = c->items;
  auto text = [](LPARAM l) { return std::string(l ? reinterpret_cast<const char*>(l) : ""); };
  // An index of -1 arrives as a huge unsigned number; the signed test refuses it.
  auto valid = [&](WPARAM i) { return intptr_t(i) >= 0 && size_t(i) < items.size(); };
  // Selects without notifying the parent, as a selection set by message does in Win32. The index
  // must be valid or -1, which clears both selection and text.
  auto select = [&](int index) {
    c->current = index;
    runOnMain([&] {
      ++c->quiet;
      gtk_combo_box_set_active(GTK_COMBO_BOX(c->widget), index);
      --c->quiet;
    });
    keepText(c->hwnd, index >= 0 ? items[size_t(index)].first : std::string());
  };
  // Searches from the item after start and wraps round, looking at start itself last. With 4 items
  // and start 1 the order is 2, 3, 0, 1. A start of -1 or past the end begins at item 0.
  auto findFrom = [&](WPARAM start, const std::string& wanted, bool exact) -> LRESULT {
    const size_t n = items.size();
    const size_t first = intptr_t(start) < 0 || size_t(start) >= n ? 0 : size_t(start) + 1;
    for (size_t k = 0; k < n; ++k) {
      const size_t i = (first + k) % n;
      if (exact ? compareNoCase(items[i].first, wanted) == 0 : startsNoCase(items[i].first, wanted))
        return LRESULT(i);
    }
    return CB_ERR;
  };
  switch (message) {
    case CB_ADDSTRING:
    case CB_INSERTSTRING: {
      const std::string t = text(lParam);
      size_t at = items.size();
      if (message == CB_ADDSTRING && (c->style & CBS_SORT)) {
        // Walks to the first item that sorts after the new one, so equal texts keep the order they
        // were added in: adding "pear" to "apple", "Pear" gives index 2.
        at = 0;
        while (at < items.size() && compareNoCase(items[at].first, t) <= 0) ++at;
      } else if (message == CB_INSERTSTRING && intptr_t(wParam) >= 0) {
        // An index equal to the count appends, a larger one is refused. A negative index skips
        // this branch and appends too.
        if (size_t(wParam) > items.size()) return CB_ERR;
        at = size_t(wParam);
      }
      items.insert(items.begin() + long(at), {t, 0});
      // Keeps the selection on the same item: with item 2 selected, inserting at 1 or 2 makes it
      // 3, inserting at 3 leaves it.
      if (c->current >= int(at)) ++c->current;
      runOnMain([&] { gtk_combo_box_text_insert_text(GTK_COMBO_BOX_TEXT(c->widget), int(at), t.c_str()); });
      return LRESULT(at);
    }
    case CB_DELETESTRING: {
      if (!valid(wParam)) return CB_ERR;
      items.erase(items.begin() + long(wParam));
      // Deleting the selected item leaves nothing selected; deleting one before it moves the index
      // down, from 3 to 2 when item 1 goes.
      if (c->current == int(wParam)) c->current = -1;
      else if (c->current > int(wParam)) --c->current;
      runOnMain([&] {
        // Removing the active row makes GTK emit "changed", which must not look like a choice by
        // the user.
        ++c->quiet;
        gtk_combo_box_text_remove(GTK_COMBO_BOX_TEXT(c->widget), int(wParam));
        --c->quiet;
      });
      return LRESULT(items.size());
    }
    case CB_RESETCONTENT:
      items.clear();
      c->current = -1;
      runOnMain([&] {
        ++c->quiet;
        gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(c->widget));
        --c->quiet;
      });
      return 0;
    case CB_GETCOUNT:
      return LRESULT(items.size());
    case CB_GETCURSEL:
      return c->current;
    case CB_SETCURSEL:
      if (!valid(wParam)) {
        // An index out of range, normally -1, is how a caller clears the selection; the result is
        // CB_ERR even though that worked.
        select(-1);
        return CB_ERR;
      }
      select(int(wParam));
      return LRESULT(wParam);
    case CB_GETLBTEXTLEN:
      // Counted in bytes without the NUL, so a buffer for CB_GETLBTEXT needs one byte more.
      return valid(wParam) ? LRESULT(items[wParam].first.size()) : CB_ERR;
    case CB_GETLBTEXT:
      if (!valid(wParam) || !lParam) return CB_ERR;
      // Copies the text with its NUL and has no size to check against; the caller must have made
      // the buffer large enough.
      memcpy(reinterpret_cast<char*>(lParam), items[wParam].first.c_str(), items[wParam].first.size() + 1);
      return LRESULT(items[wParam].first.size());
    case CB_GETITEMDATA:
      return valid(wParam) ? items[wParam].second : CB_ERR;
    case CB_SETITEMDATA:
      if (!valid(wParam)) return CB_ERR;
      items[wParam].second = lParam;
      return 0;
    case CB_FINDSTRING:
      return findFrom(wParam, text(lParam), false);
    case CB_FINDSTRINGEXACT:
      return findFrom(wParam, text(lParam), true);
    case CB_SELECTSTRING: {
      const LRESULT i = findFrom(wParam, text(lParam), false);
      // When nothing matches, the selection stays as it was.
      if (i != CB_ERR) select(int(i));
      return i;
    }
    default:
      return 0;
  }
}

LRESULT progressMessage(const std::shared_ptr<Control>& c, UINT message, WPARAM wParam, LPARAM lParam) {
  // Taken before any change, because the position messages return the previous position.
  const int before = c->position;
  auto show = [&] {
    // The upper bound is never below the lower one, which std::clamp requires. An empty or
    // reversed range puts the position at low and draws an empty bar. With a range of 0 to 200,
    // position 50 draws 0.25.
    c->position = std::clamp(c->position, c->low, std::max(c->low, c->high));
    const double span = c->high > c->low ? double(c->high - c->low) : 1.0;
    const double fraction = (c->position - c->low) / span;
    runOnMain([&] { gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(c->widget), fraction); });
  };
  switch (message) {
    case PBM_SETRANGE:
    case PBM_SETRANGE32: {
      // The old range is packed into two 16-bit halves, even for PBM_SETRANGE32; PBM_GETRANGE
      // gives the limits in full.
      const LRESULT old = MAKELPARAM(c->low, c->high);
      if (message == PBM_SETRANGE) {
        // The cast through int16_t restores the sign, so 0xFFF6 is read as -10.
        c->low = int16_t(LOWORD(uintptr_t(lParam)));
        c->high = int16_t(HIWORD(uintptr_t(lParam)));
      } else {
        c->low = int(wParam);
        c->high = int(lParam);
      }
      show();
      return old;
    }
    case PBM_SETPOS:
      c->position = int(wParam);
      show();
      return before;
    case PBM_DELTAPOS:
      c->position += int(wParam);
      show();
      return before;
    case PBM_SETSTEP: {
      const int old = c->step;
      c->step = int(wParam);
      return old;
    }
    case PBM_STEPIT:
      // Past the end it starts again from the beginning, as Win32's does.
      c->position += c->step;
      // With a range of 0 to 100 and a step of 10, position 95 goes to 105 and then to 5. A
      // negative step does not wrap; show stops it at low.
      if (c->position > c->high) c->position = c->low + (c->position - c->high);
      show();
      return before;
    case PBM_GETRANGE:
      if (auto* range = reinterpret_cast<int*>(lParam)) {
        range[0] = c->low;
        range[1] = c->high;
      }
      // wParam chooses which limit is returned; the pointer in lParam is optional and receives
      // both.
      return wParam ? c->low : c->high;
    case PBM_GETPOS:
      return c->position;
    default:
      return 0;
  }
}

// The window procedure of all the control classes here. It handles creation and destruction first,
// then the messages that several kinds share, and last the ranges that belong to progress bars and
// combo boxes.
LRESULT controlProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE: {
      auto w = find(hwnd);
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
      auto c = std::make_shared<Control>();
      c->hwnd = hwnd;
      c->style = DWORD(cs->style);
      c->kind = kindOf(cs->lpszClass, c->style);
      c->autoCheck = (c->style & BS_TYPEMASK) == BS_AUTOCHECKBOX || (c->style & BS_TYPEMASK) == BS_AUTO3STATE;
      {
        std::lock_guard hold(gMutex);
        // Entered before the widget is made, because the signal handlers find their Control
        // through this map.
        controls()[hwnd] = c;
      }
      const std::string text = cs->lpszName ? cs->lpszName : "";
      runOnMain([&] {
        // With no window or surface there is no widget, and later messages take the DefWindowProcW
        // path below.
        if (w && w->area) makeWidget(c, w, text);
      });
      return 0;
    }
    case WM_DESTROY: {
      std::lock_guard hold(gMutex);
      // From here on the click and change handlers find no Control and return at once.
      controls().erase(hwnd);
      return 0;
    }
    default:
      break;
  }
  auto c = control(hwnd);
  if (!c || !c->widget) return DefWindowProcW(hwnd, message, wParam, lParam);
  switch (message) {
    case WM_SETTEXT: {
      DefWindowProcW(hwnd, message, wParam, lParam);
      const std::string text = lParam ? reinterpret_cast<const char*>(lParam) : "";
      // Quiet is not raised, so an edit whose contents change this way sends EN_CHANGE to its
      // parent.
      runOnMain([&] { setWidgetText(c, text); });
      return TRUE;
    }
    case WM_SIZE:
      runOnMain([&] {
        int height = HIWORD(uintptr_t(lParam));
        // The same limit as in makeWidget, or a resize would stretch the closed box to the height
        // of its list.
        if (c->kind == Kind::Combo) height = std::min(height, 24);
        gtk_widget_set_size_request(c->widget, std::max(1, int(LOWORD(uintptr_t(lParam)))), std::max(1, height));
      });
      return 0;
    case BM_GETCHECK: {
      if (c->kind != Kind::Check && c->kind != Kind::Radio) return BST_UNCHECKED;
      bool on = false;
      // The check state is kept only in the widget, so it has to be read on the main thread.
      runOnMain([&] { on = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(c->widget)); });
      return on ? BST_CHECKED : BST_UNCHECKED;
    }
    case BM_SETCHECK:
      if (c->kind == Kind::Check || c->kind == Kind::Radio)
        runOnMain([&] {
          ++c->quiet;
          // Any value but BST_CHECKED unchecks. As quiet makes onClicked return early, the other
          // radio buttons of the group are left as they are and the parent hears nothing.
          setActive(*c, wParam == BST_CHECKED);
          --c->quiet;
        });
      return 0;
    case BM_CLICK:
      runOnMain([&] {
        // Takes the same path as a user's click, through onClicked, so the state changes and
        // BN_CLICKED is sent. Controls that are not buttons ignore it.
        if (GTK_IS_BUTTON(c->widget)) gtk_button_clicked(GTK_BUTTON(c->widget));
      });
      return 0;
    case EM_LIMITTEXT:
      runOnMain([&] {
        // The limit is cut before the cast to int, so a huge value cannot turn negative: 100000
        // becomes 65535. Zero means no limit to GTK.
        if (c->kind == Kind::Edit) gtk_entry_set_max_length(GTK_ENTRY(c->widget), int(std::min<WPARAM>(wParam, 65535)));
      });
      return 0;
    case EM_GETLIMITTEXT: {
      int n = 0;
      runOnMain([&] {
        if (c->kind == Kind::Edit) n = gtk_entry_get_max_length(GTK_ENTRY(c->widget));
      });
      // Zero stands for no limit set, and is also what a control other than a single-line edit
      // leaves here; both are reported as 30000.
      return n ? n : 30000;
    }
    case EM_SETREADONLY:
      runOnMain([&] {
        if (c->kind == Kind::Edit) gtk_editable_set_editable(GTK_EDITABLE(c->widget), !wParam);
        if (c->kind == Kind::MultiEdit) gtk_text_view_set_editable(GTK_TEXT_VIEW(c->focus), !wParam);
      });
      return TRUE;
    case EM_SETSEL:
      runOnMain([&] {
        // A negative end means the end of the text, so 0 and -1 select everything.
        if (c->kind == Kind::Edit)
          gtk_editable_select_region(GTK_EDITABLE(c->widget), int(intptr_t(wParam)), int(lParam));
      });
      return 0;
    default:
      break;
  }
  // Both the kind and the range must fit, because message numbers from WM_USER up are reused by
  // different control classes.
  if (c->kind == Kind::Progress && message >= PBM_SETRANGE && message <= PBM_GETPOS)
    return progressMessage(c, message, wParam, lParam);
  if (c->kind == Kind::Combo && message >= CB_GETEDITSEL && message <= CB_FINDSTRINGEXACT)
    return comboMessage(c, message, wParam, lParam);
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Asked again for each message, so a bitmap static never reaches controlProc and has no Control in
// the map.
LRESULT staticProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (isBitmapStatic(hwnd)) return bitmapStaticProc(hwnd, message, wParam, lParam);
  return controlProc(hwnd, message, wParam, lParam);
}

}  // namespace

namespace ui_detail {

void registerControlClasses() {
  // The initializer of a local static runs once, and other threads calling at the same time wait
  // for it, so this may be called before every window creation.
  static bool done = [] {
    for (const char* name : {"Button", "Edit", "Static", "ComboBox", PROGRESS_CLASSW}) {
      WNDCLASSEXW wc;
      // Compared as a string_view to compare the characters and not the pointers.
      wc.lpfnWndProc = std::string_view(name) == "Static" ? &staticProc : &controlProc;
      wc.lpszClassName = name;
      RegisterClassExW(&wc);
    }
    registerListViewClass();
    registerTreeViewClass();
    registerTabClass();
    registerUpDownClass();
    registerTrackbarClass();
    registerTooltipClass();
    registerToolbarClass();
    registerStatusBarClass();
    registerRebarClass();
    registerMonthCalClass();
    registerComboBoxExClass();
    return true;
  }();
  (void)done;
}

// Climbs through the parents, so a part inside a control, such as a combo box's entry, leads to
// the control as well. Null when no widget on the way up carries the mark.
HWND controlOfWidget(GtkWidget* widget) {
  for (GtkWidget* w = widget; w; w = gtk_widget_get_parent(w))
    if (gpointer h = g_object_get_data(G_OBJECT(w), kHwndKey)) return static_cast<HWND>(h);
  return nullptr;
}

bool isPushButton(HWND hwnd) {
  auto c = control(hwnd);
  return c && c->kind == Kind::Push;
}

// True only for a multi-line edit with ES_WANTRETURN, and false for windows that are not controls.
bool wantsReturn(HWND hwnd) {
  auto c = control(hwnd);
  return c && c->kind == Kind::MultiEdit && (c->style & ES_WANTRETURN);
}

// "&x" becomes "_x", "&&" a plain "&", and a literal "_" is doubled so that GTK shows it. "Save &&
// E&xit_1" gives "Save & E_xit__1".
std::string gtkMnemonic(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      out += "__";
    } else if (text[i] == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out += '&';
        ++i;
      } else {
        out += '_';
      }
    } else {
      out += text[i];
    }
  }
  return out;
}

// Steps back while the first byte left out is a continuation byte, so no character is split. "aé"
// is 3 bytes; cut to 2 it gives "a". The result may be shorter than asked, never longer.
std::string cutUtf8(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t n = bytes;
  while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// Counts code points, not bytes: 2 characters of "aéb" are its first 3 bytes. The text must be
// valid UTF-8, and a shorter text comes back whole.
std::string cutChars(const std::string& text, size_t chars) {
  const char* end = text.c_str();
  for (size_t i = 0; i < chars && *end; ++i) end = g_utf8_next_char(end);
  return text.substr(0, size_t(end - text.c_str()));
}

// Returns the CSS class for a font size, loading its rules the first time that size is asked for.
// Nothing guards the set, and the calls are GTK's, so call it on the main thread.
std::string dialogStyleClass(int points) {
  static std::set<int> made;
  const std::string name = "lumora-dialog-" + std::to_string(points);
  if (made.insert(points).second) {
    // The minimum sizes are set to zero because a theme's own minimums could make a control larger
    // than the rectangle its dialog gives it.
    const std::string css =
        "." + name + " { font-family: " + kDialogFontFamily + "; font-size: " + std::to_string(points) +
        "pt; }\n." + name + " button { min-height: 0; min-width: 0; padding: 0 4px; }\n." + name +
        " entry { min-height: 0; padding: 0 3px; }\n." + name +
        " combobox button { min-height: 0; padding: 0 3px; }\n." + name +
        " checkbutton, ." + name + " radiobutton { min-height: 0; padding: 0; }\n";
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The screen holds its own reference, so the rules stay in force after this one is dropped.
    g_object_unref(provider);
  }
  return name;
}

}  // namespace ui_detail
