// Menus: data, checks and greying, and TrackPopupMenu clicked by XTest.
#include "platform/ui/menu.h"
#include "platform/ui/sysmenu.h"

#include "platform/ui/internal.h"
#include "uitest.h"
#include "xinput.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Covers the menu calls twice over: as data, read and changed by position or command, and as menus
// on the screen. TrackPopupMenu blocks in a loop of its own until the menu closes, so the tests
// that show one start a driver thread first, which waits for shownItems() to report the menu and
// then clicks or presses keys through XInput. The choice comes back as the return value with
// TPM_RETURNCMD and as WM_COMMAND to the owner without it. A driver that leaves the menu open
// would keep its test from ending.
const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

// A bar with one pop-up, which holds five entries: positions 0 to 4, the separator at 2 included,
// and a sub-menu at 1.
std::vector<MenuTemplateItem> trayTemplate() {
  return {{"placeholder", 0, MF_POPUP,
           {
               {"&Search", 207, MF_STRING, {}},
               {"&Pause", 0, MF_POPUP, {{"&Mail", 32780, MF_STRING, {}}, {"&Feeds", 32781, MF_STRING, {}}}},
               {"", 0, MF_SEPARATOR, {}},
               {"Notifications", 32790, MF_STRING, {}},
               {"&Exit", 32773, MF_STRING, {}},
           }}};
}

TEST(Menus, LoadedFromDataReadByPositionAndCommand) {
  RegisterMenuTemplate(nullptr, 204, trayTemplate());
  HMENU bar = LoadMenuW(nullptr, MAKEINTRESOURCEW(204));
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(LoadMenuW(nullptr, MAKEINTRESOURCEW(205)), nullptr);
  HMENU popup = GetSubMenu(bar, 0);
  ASSERT_NE(popup, nullptr);
  EXPECT_EQ(GetMenuItemCount(popup), 5);
  // The pause sub-menu found by its text, read by position at most 32 bytes.
  HMENU pause = nullptr;
  for (int i = 0; i < GetMenuItemCount(popup); ++i) {
    char text[32];
    GetMenuStringW(popup, UINT(i), text, sizeof text, MF_BYPOSITION);
    if (std::string(text) == "&Pause") pause = GetSubMenu(popup, i);
  }
  ASSERT_NE(pause, nullptr);
  EXPECT_EQ(GetMenuItemID(pause, 1), 32781u);
  EXPECT_EQ(GetMenuItemID(popup, 1), UINT(-1));  // a sub-menu has no id
  char cut[4];
  // Room for 4 bytes gives 3 characters and the closing zero; the answer counts the characters
  // alone.
  EXPECT_EQ(GetMenuStringW(popup, 207, cut, sizeof cut, MF_BYCOMMAND), 3);
  EXPECT_STREQ(cut, "&Se");

  // By command, reaching into sub-menus; each answers the state before.
  EXPECT_EQ(EnableMenuItem(bar, 32780, MF_BYCOMMAND | MF_GRAYED), MF_ENABLED);
  EXPECT_EQ(EnableMenuItem(bar, 32780, MF_BYCOMMAND | MF_ENABLED), MF_GRAYED);
  EXPECT_EQ(CheckMenuItem(popup, 32790, MF_BYCOMMAND | MF_CHECKED), MF_UNCHECKED);
  EXPECT_EQ(GetMenuState(popup, 32790, MF_BYCOMMAND) & MF_CHECKED, MF_CHECKED);
  EXPECT_EQ(CheckMenuItem(popup, 99999, MF_BYCOMMAND | MF_CHECKED), DWORD(-1));
  EXPECT_EQ(EnableMenuItem(popup, 9, MF_BYPOSITION | MF_GRAYED), UINT(-1));

  MENUITEMINFOW info;
  info.fMask = MIIM_ID | MIIM_STRING;
  info.wID = 300;
  info.dwTypeData = const_cast<char*>("&Restart Indexing");
  // TRUE makes 0 a position, so the entry goes in front and the others move down by one.
  EXPECT_TRUE(InsertMenuItemW(popup, 0, TRUE, &info));
  EXPECT_EQ(GetMenuItemID(popup, 0), 300u);
  // Position 1 is Search by now, pushed down by the insertion.
  EXPECT_TRUE(DeleteMenu(popup, 1, MF_BYPOSITION));
  EXPECT_EQ(GetMenuItemID(popup, 1), UINT(-1));  // the pause sub-menu moved up
  EXPECT_TRUE(DestroyMenu(bar));
  EXPECT_FALSE(IsMenu(bar));
  // Destroying the bar took the pop-up with it, so its handle is dead too and must not be
  // destroyed again.
  EXPECT_FALSE(IsMenu(popup));
}

// The screen rectangles of the items of the menu being shown, by label.
std::map<std::string, RECT> shownItems() {
  std::map<std::string, RECT> items;
  // The callers are driver threads, while GTK may be used on its main thread alone; items is
  // filled there and returned here.
  ui_detail::runOnMain([&] {
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
      GtkWidget* top = GTK_WIDGET(l->data);
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(top));
      // Passes by windows that hold no menu and menus that aren't on the screen. An open sub-menu
      // has a top-level of its own, so its items are gathered as well.
      if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(top)) continue;
      int ox = 0, oy = 0;
      gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
      GList* kids = gtk_container_get_children(GTK_CONTAINER(child));
      for (GList* k = kids; k; k = k->next) {
        GtkWidget* item = GTK_WIDGET(k->data);
        if (!GTK_IS_MENU_ITEM(item) || GTK_IS_SEPARATOR_MENU_ITEM(item)) continue;
        int x = 0, y = 0;
        // The item's place within its top-level, added to that window's origin on the screen,
        // gives the rectangle. The key is GTK's label, where the mnemonic mark is an underscore:
        // &Open is found as _Open.
        gtk_widget_translate_coordinates(item, top, 0, 0, &x, &y);
        GtkAllocation a;
        gtk_widget_get_allocation(item, &a);
        items[gtk_menu_item_get_label(GTK_MENU_ITEM(item))] = RECT{ox + x, oy + y, ox + x + a.width, oy + y + a.height};
      }
      g_list_free(kids);
    }
    g_list_free(tops);
  });
  return items;
}

void clickItem(uitest::XInput& x, const RECT& r) { x.click((r.left + r.right) / 2, (r.top + r.bottom) / 2); }

// Four entries of which shownItems() reports three, since it skips the separator; drivers wait for
// that count. The caller destroys the menu.
HMENU threeItems() {
  HMENU menu = CreatePopupMenu();
  AppendMenuW(menu, MF_STRING, 100, "&Open");
  AppendMenuW(menu, MF_STRING | MF_GRAYED, 101, "&Greyed");
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING | MF_CHECKED, 102, "&Close");
  return menu;
}

TEST(Menus, TrackPopupMenuReturnsTheClickedIdAndAGreyedItemCannotBeChosen) {
  HMENU menu = threeItems();
  std::thread driver([] {
    std::map<std::string, RECT> items;
    ASSERT_TRUE(uitest::waitFor([&] {
      items = shownItems();
      return items.size() == 3;
    }));
    uitest::XInput x;
    ASSERT_TRUE(x.ok());
    // The greyed item takes the click and the menu stays; then Open.
    clickItem(x, items.at("_Greyed"));
    clickItem(x, items.at("_Open"));
  });
  const BOOL chosen = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, 100, 100, 0, nullptr, nullptr);
  driver.join();
  EXPECT_EQ(chosen, 100);
  DestroyMenu(menu);
}

// Writes the command into the WPARAM that the window's user data points to, so the pointer must be
// set before a command comes and its target must outlive the window.
LRESULT commandProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COMMAND) {
    *reinterpret_cast<WPARAM*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)) = wParam;
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

TEST(Menus, WithoutReturnCmdTheChoiceArrivesAsACommand) {
  WNDCLASSEXW wc;
  wc.lpfnWndProc = &commandProc;
  wc.lpszClassName = "LumoraMenuOwner";
  ASSERT_NE(RegisterClassExW(&wc), 0);
  HWND owner = CreateWindowExW(0, "LumoraMenuOwner", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  WPARAM got = 0;
  SetWindowLongPtrW(owner, GWLP_USERDATA, LONG_PTR(&got));
  HMENU menu = threeItems();
  std::thread driver([] {
    std::map<std::string, RECT> items;
    ASSERT_TRUE(uitest::waitFor([&] {
      items = shownItems();
      return items.size() == 3;
    }));
    uitest::XInput x;
    clickItem(x, items.at("_Close"));
  });
  EXPECT_TRUE(TrackPopupMenu(menu, 0, 200, 150, 0, owner, nullptr));
  driver.join();
  // The command may still be queued when TrackPopupMenu returns, so messages are pumped until it
  // has come.
  ASSERT_TRUE(uitest::pumpUntil([&] { return got != 0; }));
  // The high word 0 marks a command from a menu.
  EXPECT_EQ(got, MAKEWPARAM(102, 0));
  DestroyMenu(menu);
  DestroyWindow(owner);
}

// What a menu's owner heard, in order: WM_MENUSELECT, WM_COMMAND and the
// loop's begin and end.
struct Heard {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};
std::mutex gHeardMutex;
std::vector<Heard> gHeard;

// Runs on the owner's thread while the driver reads through heard(), hence the lock.
LRESULT hearingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_MENUSELECT || message == WM_COMMAND || message == WM_ENTERMENULOOP ||
      message == WM_EXITMENULOOP) {
    std::lock_guard hold(gHeardMutex);
    gHeard.push_back(Heard{message, wParam, lParam});
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

bool heard(UINT message, WPARAM wParam, LPARAM lParam) {
  std::lock_guard hold(gHeardMutex);
  return std::any_of(gHeard.begin(), gHeard.end(), [&](const Heard& h) {
    return h.message == message && h.wParam == wParam && h.lParam == lParam;
  });
}

// The owner hears the loop begin, each entry the pointer highlights (a
// sub-menu's entry by its position, with the menu that holds it; a greyed
// entry too), then the close and the loop's end, before the choice.
TEST(Menus, TheOwnerHearsEachHighlightedEntryAndTheClose) {
  WNDCLASSEXW wc;
  wc.lpfnWndProc = &hearingProc;
  wc.lpszClassName = "LumoraMenuHearer";
  ASSERT_NE(RegisterClassExW(&wc), 0);
  HWND owner = CreateWindowExW(0, "LumoraMenuHearer", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  gHeard.clear();
  HMENU menu = CreatePopupMenu(), more = CreatePopupMenu();
  AppendMenuW(more, MF_STRING, 110, "&Inner");
  AppendMenuW(menu, MF_STRING, 100, "&Open");
  AppendMenuW(menu, MF_POPUP, UINT_PTR(more), "&More");
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING | MF_CHECKED, 102, "&Close");
  AppendMenuW(menu, MF_STRING | MF_GRAYED, 103, "&Greyed");
  // The low word is the command, or the position for a sub-menu, and the high word the flags. More
  // must come right before Inner, as hovering it is what opens the sub-menu.
  const struct {
    const char* label;
    WPARAM told;
    HMENU in;
  } hovers[] = {
      {"_Open", MAKEWPARAM(100, MF_HILITE), menu},
      {"_Close", MAKEWPARAM(102, MF_HILITE | MF_CHECKED), menu},
      {"_Greyed", MAKEWPARAM(103, MF_HILITE | MF_GRAYED), menu},
      {"_More", MAKEWPARAM(1, MF_HILITE | MF_POPUP), menu},
      {"_Inner", MAKEWPARAM(110, MF_HILITE), more},
  };
  std::atomic<bool> clicked{false};
  std::thread driver([&] {
    uitest::XInput x;
    ASSERT_TRUE(x.ok());
    // A step that failed leaves the menu open: it is closed for the test
    // to end.
    struct Closer {
      uitest::XInput& x;
      std::atomic<bool>& clicked;
      // Runs on any way out of the driver, a failed ASSERT included. Escape is repeated because
      // one press may close just the sub-menu.
      ~Closer() {
        if (!clicked) uitest::waitFor([&] {
            x.key(XK_Escape);
            return shownItems().empty();
          });
      }
    } closer{x, clicked};
    for (const auto& hover : hovers) {
      std::map<std::string, RECT> items;
      ASSERT_TRUE(uitest::waitFor([&] {
        items = shownItems();
        return items.count(hover.label) > 0;
      })) << hover.label;
      const RECT r = items.at(hover.label);
      // Moved again while it is not heard: a sub-menu takes the pointer only
      // once it has opened.
      int nudge = 0;
      EXPECT_TRUE(uitest::waitFor([&] {
        // Shifts by one pixel and back, since a move to the same point would be no motion at all.
        x.moveTo((r.left + r.right) / 2 + (nudge++ % 2), (r.top + r.bottom) / 2);
        return heard(WM_MENUSELECT, hover.told, LPARAM(hover.in));
      })) << hover.label;
    }
    clickItem(x, shownItems().at("_Inner"));
    clicked = true;
  });
  EXPECT_TRUE(TrackPopupMenu(menu, 0, 200, 150, 0, owner, nullptr));
  driver.join();
  ASSERT_TRUE(clicked);
  ASSERT_TRUE(uitest::pumpUntil([&] { return heard(WM_COMMAND, MAKEWPARAM(110, 0), 0); }));
  // Taken only after pumping, since hearingProc needs the mutex too.
  std::lock_guard hold(gHeardMutex);
  ASSERT_GE(gHeard.size(), 4u);
  EXPECT_EQ(gHeard.front().message, UINT(WM_ENTERMENULOOP));
  EXPECT_EQ(gHeard.front().wParam, WPARAM(TRUE));
  // The last three are the close, the loop's end and the command, so the close is third from the
  // end.
  const Heard& close = gHeard[gHeard.size() - 3];
  EXPECT_EQ(close.message, UINT(WM_MENUSELECT));
  EXPECT_EQ(HIWORD(close.wParam), 0xFFFF);
  EXPECT_EQ(close.lParam, 0);
  EXPECT_EQ(gHeard[gHeard.size() - 2].message, UINT(WM_EXITMENULOOP));
  EXPECT_EQ(gHeard.back().message, UINT(WM_COMMAND));
  DestroyMenu(menu);
  DestroyWindow(owner);
}

TEST(Menus, AMenuClosedWithoutAChoiceAnswersZero) {
  HMENU menu = threeItems();
  std::thread driver([] {
    ASSERT_TRUE(uitest::waitFor([&] { return shownItems().size() == 3; }));
    uitest::XInput x;
    x.key(XK_Escape);
  });
  EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD, 100, 100, 0, nullptr, nullptr), 0);
  driver.join();
  DestroyMenu(menu);
}

// Another program holds the pointer as the menu is to show (a panel whose
// click is still down, another program's menu): the menu waits for that
// grab to end, serving the thread's calls meanwhile, and then shows.
TEST(Menus, AMenuShowsOnceAnotherProgramsGrabEnds) {
  // A grab belongs to one connection, so a second one in this process stands in for another
  // program.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(XGrabPointer(other, DefaultRootWindow(other), 0, ButtonPressMask, GrabModeAsync, GrabModeAsync, 0, 0,
                         CurrentTime),
            GrabSuccess);
  XSync(other, 0);
  static const bool registered = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = "LumoraGrabWitness";
    return RegisterClassExW(&wc) != 0;
  }();
  ASSERT_TRUE(registered);
  // A window on this thread that the driver can send to: an answer shows that the thread handles
  // messages while the menu waits.
  HWND witness = CreateWindowExW(0, "LumoraGrabWitness", "", 0, 0, 0, 1, 1, HWND_MESSAGE, nullptr, nullptr, nullptr);
  HMENU menu = threeItems();
  std::atomic<bool> finished{false};
  // 99 can't pass for the expected 0 if the driver never gets to write it.
  size_t shownWhileHeld = 99;
  bool shownAfter = false;
  std::thread driver([&] {
    // Answered once the menu's loop runs, its first try made.
    SendMessageW(witness, WM_NULL, 0, 0);
    shownWhileHeld = shownItems().size();
    XUngrabPointer(other, CurrentTime);
    // Pushes the ungrab out; left in Xlib's buffer, the grab would last and the wait would fail.
    XSync(other, 0);
    shownAfter = uitest::waitFor([] { return shownItems().size() == 3; }, 20);
    uitest::XInput x;
    x.key(XK_Escape);
    finished = true;
  });
  const BOOL chosen = TrackPopupMenu(menu, TPM_RETURNCMD, 100, 100, 0, nullptr, nullptr);
  // Should TrackPopupMenu return early, the driver's SendMessageW still needs this thread to pump,
  // or join would wait for good.
  EXPECT_TRUE(uitest::pumpUntil([&] { return finished.load(); }, 40));
  driver.join();
  EXPECT_EQ(shownWhileHeld, 0u);
  EXPECT_TRUE(shownAfter);
  EXPECT_EQ(chosen, 0);
  DestroyMenu(menu);
  DestroyWindow(witness);
  XCloseDisplay(other);
}

// Asked again, a window gives the same menu handle, and another window a different one; a change
// to the menu lasts until it is reverted.
TEST(Menus, EachWindowHasItsOwnWindowMenuUntilItReverts) {
  WNDCLASSEXW wc;
  wc.lpfnWndProc = &DefWindowProcW;
  wc.lpszClassName = "MenuTestSystemMenu";
  RegisterClassExW(&wc);
  HWND a = CreateWindowExW(0, "MenuTestSystemMenu", "", 0, 0, 0, 10, 10, HWND_MESSAGE, nullptr, nullptr, nullptr);
  HWND b = CreateWindowExW(0, "MenuTestSystemMenu", "", 0, 0, 0, 10, 10, HWND_MESSAGE, nullptr, nullptr, nullptr);
  HMENU menu = GetSystemMenu(a, FALSE);
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(GetSystemMenu(a, FALSE), menu);
  EXPECT_NE(GetSystemMenu(b, FALSE), menu);
  for (UINT command : {SC_RESTORE, SC_MOVE, SC_SIZE, SC_MINIMIZE, SC_MAXIMIZE, SC_CLOSE})
    EXPECT_EQ(GetMenuState(menu, command, MF_BYCOMMAND), MF_ENABLED) << command;
  EnableMenuItem(menu, SC_MINIMIZE, MF_BYCOMMAND | MF_GRAYED);
  EXPECT_TRUE(GetMenuState(GetSystemMenu(a, FALSE), SC_MINIMIZE, MF_BYCOMMAND) & MF_GRAYED);
  // TRUE restores the standard menu and answers null; the next call with FALSE gives one with
  // Minimize enabled again.
  EXPECT_EQ(GetSystemMenu(a, TRUE), nullptr);
  EXPECT_EQ(GetMenuState(GetSystemMenu(a, FALSE), SC_MINIMIZE, MF_BYCOMMAND), MF_ENABLED);
  DestroyWindow(a);
  DestroyWindow(b);
  // A destroyed window has no menu to give.
  EXPECT_EQ(GetSystemMenu(a, FALSE), nullptr);
}

}  // namespace
