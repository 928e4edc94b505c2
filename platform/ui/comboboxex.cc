// The extended combo box over the layer's combo box.
#include "platform/ui/comboboxex.h"

#include "platform/ui/commctrl_internal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace {

// What is kept for each extended box. A default Box, with a null combo, also stands for a window
// that has no entry.
struct Box {
  HWND combo = nullptr;
  LPARAM images = 0;
};

std::mutex gMutex;
// The map is never destroyed, so messages that arrive while the process exits still find it.
std::map<HWND, Box>& boxes() {
  static auto* m = new std::map<HWND, Box>;
  return *m;
}

// Returns a copy, so that callers can send messages to the child after gMutex is released.
Box boxOf(HWND hwnd) {
  std::lock_guard hold(gMutex);
  auto it = boxes().find(hwnd);
  return it == boxes().end() ? Box{} : it->second;
}

// `size` bytes at most with the terminator, never cut inside a character.
void copyText(const std::string& text, char* to, int size) {
  if (!to || size <= 0) return;
  // For the three bytes of "aé" and size 3, n starts at 2, where a continuation byte stands; the
  // loop steps back to 1 and only "a" is copied.
  size_t n = std::min(text.size(), size_t(size - 1));
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  memcpy(to, text.data(), n);
  to[n] = 0;
}

// Inserting answers the new index or -1, setting answers TRUE or FALSE. Of the record only text
// and lParam are applied.
LRESULT setItem(HWND combo, const COMBOBOXEXITEMW* item, bool insert) {
  if (!item) return -1;
  intptr_t at = item->iItem;
  if (insert) {
    const char* text = (item->mask & CBEIF_TEXT) && item->pszText ? item->pszText : "";
    // An iItem of -1 appends, so the index that comes back replaces it before the item data is
    // set.
    at = SendMessageW(combo, CB_INSERTSTRING, WPARAM(at), LPARAM(text));
    if (at < 0) return -1;
  } else {
    const LRESULT count = SendMessageW(combo, CB_GETCOUNT, 0, 0);
    if (at < 0 || at >= count) return FALSE;
    if (item->mask & CBEIF_TEXT) {
      // A combo box has no message that replaces a string, so the row is deleted and inserted
      // again. Its data and the selection are read first because the deletion loses them.
      const LRESULT data = SendMessageW(combo, CB_GETITEMDATA, WPARAM(at), 0);
      const LRESULT selected = SendMessageW(combo, CB_GETCURSEL, 0, 0);
      SendMessageW(combo, CB_DELETESTRING, WPARAM(at), 0);
      SendMessageW(combo, CB_INSERTSTRING, WPARAM(at), LPARAM(item->pszText ? item->pszText : ""));
      SendMessageW(combo, CB_SETITEMDATA, WPARAM(at), data);
      if (selected == at) SendMessageW(combo, CB_SETCURSEL, WPARAM(at), 0);
    }
  }
  // Runs after the text was replaced, so a new lParam wins over the data just restored.
  if (item->mask & CBEIF_LPARAM) SendMessageW(combo, CB_SETITEMDATA, WPARAM(at), item->lParam);
  return insert ? LRESULT(at) : TRUE;
}

LRESULT getItem(HWND combo, COMBOBOXEXITEMW* item) {
  if (!item) return FALSE;
  // -1: the selection's text, as the edit shows it.
  if (item->iItem == -1) {
    if (item->mask & CBEIF_TEXT) copyText(GetWindowTextString(combo), item->pszText, item->cchTextMax);
    return TRUE;
  }
  // This is the range check too: a bad index answers a negative length.
  const LRESULT length = SendMessageW(combo, CB_GETLBTEXTLEN, WPARAM(item->iItem), 0);
  if (length < 0) return FALSE;
  if (item->mask & CBEIF_TEXT) {
    // One byte more than the length, for the terminator that CB_GETLBTEXT writes; the resize then
    // drops it.
    std::string text(size_t(length) + 1, '\0');
    SendMessageW(combo, CB_GETLBTEXT, WPARAM(item->iItem), LPARAM(text.data()));
    text.resize(size_t(length));
    copyText(text, item->pszText, item->cchTextMax);
  }
  if (item->mask & CBEIF_LPARAM) item->lParam = SendMessageW(combo, CB_GETITEMDATA, WPARAM(item->iItem), 0);
  return TRUE;
}

LRESULT boxProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE: {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      // The child takes the combo box's own styles, and the whole box.
      const DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | (create->style & 0xFFFF);
      HWND combo = CreateWindowExW(0, "ComboBox", nullptr, style, 0, 0, create->cx, create->cy, hwnd,
                                   reinterpret_cast<HMENU>(intptr_t(GetDlgCtrlID(hwnd))), nullptr, nullptr);
      if (!combo) return -1;
      // Locked only after the child exists, since messages sent to this window during the creation
      // may end in boxOf.
      std::lock_guard hold(gMutex);
      boxes()[hwnd].combo = combo;
      return 0;
    }
    case WM_NCDESTROY: {
      std::lock_guard hold(gMutex);
      boxes().erase(hwnd);
      break;
    }
    case WM_SIZE:
      if (HWND combo = boxOf(hwnd).combo)
        MoveWindow(combo, 0, 0, LOWORD(lParam), HIWORD(lParam), TRUE);
      return 0;
    case WM_COMMAND:
      // The child's notifications are the box's.
      if (HWND(lParam) == boxOf(hwnd).combo && GetParent(hwnd))
        return SendMessageW(GetParent(hwnd), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(hwnd), HIWORD(wParam)),
                            LPARAM(hwnd));
      return 0;
    case WM_SETFOCUS:
      if (HWND combo = boxOf(hwnd).combo) SetFocus(combo);
      return 0;
    // Text and font live in the child. Until WM_CREATE has stored one, these messages get the
    // default handling.
    case WM_SETTEXT:
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH:
    case WM_SETFONT:
    case WM_GETFONT:
      if (HWND combo = boxOf(hwnd).combo) return SendMessageW(combo, message, wParam, lParam);
      break;
    case CBEM_GETCOMBOCONTROL:
      return LRESULT(boxOf(hwnd).combo);
    case CBEM_GETEDITCONTROL: {
      HWND combo = boxOf(hwnd).combo;
      // The low two style bits are one number, not two flags: 2 is a drop-down with an edit, 3 a
      // drop-down list, which answers 0.
      return combo && (GetWindowLongPtrW(combo, GWL_STYLE) & 3) == CBS_DROPDOWN ? LRESULT(combo) : 0;
    }
    case CBEM_SETIMAGELIST: {
      std::lock_guard hold(gMutex);
      // The answer is the value held before, null the first time.
      return std::exchange(boxes()[hwnd].images, lParam);
    }
    case CBEM_GETIMAGELIST:
      return boxOf(hwnd).images;
    case CBEM_INSERTITEMW:
    case CBEM_SETITEMW:
    case CBEM_GETITEMW: {
      HWND combo = boxOf(hwnd).combo;
      if (!combo) return message == CBEM_INSERTITEMW ? -1 : FALSE;
      auto* item = reinterpret_cast<COMBOBOXEXITEMW*>(lParam);
      if (message == CBEM_GETITEMW) return getItem(combo, item);
      return setItem(combo, item, message == CBEM_INSERTITEMW);
    }
    default:
      // The combo box messages.
      if (message >= 0x0140 && message <= 0x0165) {
        // CBEM_DELETEITEM is CB_DELETESTRING, 0x0144, so deleting an item comes through here and
        // needs no case of its own.
        HWND combo = boxOf(hwnd).combo;
        return combo ? SendMessageW(combo, message, wParam, lParam) : CB_ERR;
      }
      break;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace

// Has to run before a window of this class is created.
void ui_detail::registerComboBoxExClass() {
  WNDCLASSEXW wc;
  wc.lpfnWndProc = &boxProc;
  wc.lpszClassName = WC_COMBOBOXEXW;
  RegisterClassExW(&wc);
}
