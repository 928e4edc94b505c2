/*
 * Wraps list view messages so that callers can pass ordinary strings and row or column numbers.
 * Text is copied before sending because pszText needs a writable pointer.
 */
#include "admin/settings/listview.h"

void addColumn(HWND list, int index, const char* title, int width, int format) {
  std::string text = title;
  LVCOLUMNW column;
  column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT | LVCF_SUBITEM;
  column.fmt = format;
  column.cx = width;
  column.pszText = text.data();
  column.iSubItem = index;
  SendMessageW(list, LVM_INSERTCOLUMNW, WPARAM(index), LPARAM(&column));
}

void setCellText(HWND list, int row, int column, const std::string& value) {
  std::string text = value;
  LVITEMW item;
  item.iSubItem = column;
  item.pszText = text.data();
  SendMessageW(list, LVM_SETITEMTEXTW, WPARAM(row), LPARAM(&item));
}

// Retries with a doubled buffer until the text clearly fits. With 256 bytes, a length of 251 is
// accepted, since 251 + 4 is below 256; 252 might be a cut text, so it is read again with 512.
std::string cellText(HWND list, int row, int column) {
  for (size_t size = 256;; size *= 2) {
    std::string text(size, '\0');
    LVITEMW item;
    item.iSubItem = column;
    item.pszText = text.data();
    item.cchTextMax = int(text.size());
    SendMessageW(list, LVM_GETITEMTEXTW, WPARAM(row), LPARAM(&item));
    const size_t length = std::char_traits<char>::length(text.c_str());
    // A cut ends at most three bytes short of the buffer's end, so as not
    // to split a character; anything shorter is whole.
    if (length + 4 < size) return text.substr(0, length);
  }
}

// The mask confines the change to the state image, leaving selection and focus alone.
void setChecked(HWND list, int row, bool on) {
  LVITEMW item;
  item.stateMask = LVIS_STATEIMAGEMASK;
  item.state = INDEXTOSTATEIMAGEMASK(on ? 2 : 1);
  SendMessageW(list, LVM_SETITEMSTATE, WPARAM(row), LPARAM(&item));
}

// The state image's index sits in bits 12 to 15: a checked row gives 0x2000, which shifts down to
// 2.
bool isChecked(HWND list, int row) {
  const UINT state = UINT(SendMessageW(list, LVM_GETITEMSTATE, WPARAM(row), LVIS_STATEIMAGEMASK));
  return ((state & LVIS_STATEIMAGEMASK) >> 12) == 2;
}

int insertRow(HWND list, int at, const std::string& first) {
  std::string text = first;
  LVITEMW item;
  item.mask = LVIF_TEXT;
  item.iItem = at;
  item.pszText = text.data();
  return int(SendMessageW(list, LVM_INSERTITEMW, 0, LPARAM(&item)));
}

