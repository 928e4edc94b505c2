// The window menus of top-level windows.
#include "platform/ui/sysmenu.h"

#include <map>
#include <mutex>

namespace {

// Guards menus(). GetSystemMenu holds it from the sweep to its return, so two threads cannot both
// build a menu for one window.
std::mutex& menusLock() {
  static auto* m = new std::mutex;
  return *m;
}
// Allocated once and not deleted, so calls made during static destruction still find a live map.
std::map<HWND, HMENU>& menus() {
  static auto* m = new std::map<HWND, HMENU>;
  return *m;
}

HMENU makeSystemMenu() {
  HMENU menu = CreatePopupMenu();
  AppendMenuW(menu, MF_STRING, SC_RESTORE, "Restore");
  AppendMenuW(menu, MF_STRING, SC_MOVE, "Move");
  AppendMenuW(menu, MF_STRING, SC_SIZE, "Size");
  AppendMenuW(menu, MF_STRING, SC_MINIMIZE, "Minimize");
  AppendMenuW(menu, MF_STRING, SC_MAXIMIZE, "Maximize");
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING, SC_CLOSE, "Close");
  return menu;
}

}  // namespace

HMENU GetSystemMenu(HWND hwnd, BOOL bRevert) {
  if (!IsWindow(hwnd)) return nullptr;
  std::lock_guard hold(menusLock());
  // Handles are never reused: the menus of windows that are gone go now.
  for (auto it = menus().begin(); it != menus().end();) {
    if (!IsWindow(it->first)) {
      // The map holds the sole record of the menu, so the menu is destroyed before its entry is
      // erased.
      DestroyMenu(it->second);
      it = menus().erase(it);
    } else {
      ++it;
    }
  }
  auto it = menus().find(hwnd);
  // A revert just drops the stored menu, which ends the handle given out earlier. The next call
  // with bRevert FALSE builds a fresh one with nothing greyed.
  if (bRevert) {
    if (it != menus().end()) {
      DestroyMenu(it->second);
      menus().erase(it);
    }
    return nullptr;
  }
  if (it == menus().end()) it = menus().emplace(hwnd, makeSystemMenu()).first;
  return it->second;
}
