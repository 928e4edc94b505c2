// The C++ wrappers of the common controls the system's windows use:
// CListViewCtrl, CTreeViewCtrl and CImageList, thin over the messages of
// commctrl.h.
#pragma once

#include "platform/ui/atlwin.h"
#include "platform/ui/commctrl.h"

#include <cstring>
#include <string>

// Puts C++ methods over image lists, list views and tree views. The image list class calls the
// ImageList functions on a raw handle, while the two view classes derive from CWindow and turn
// calls into SendMessage, casting the result to the type the caller expects. Overloads that take
// plain values build the message's struct on the stack and pass its address, which works because
// SendMessage returns only after the control has handled the message. CImageList has no
// destructor, so the caller decides when Destroy runs, and its handle conversion lets it be passed
// straight to SetImageList.
class CImageList {
 public:
  HIMAGELIST m_hImageList = nullptr;
  CImageList(HIMAGELIST list = nullptr) : m_hImageList(list) {}
  operator HIMAGELIST() const { return m_hImageList; }
  bool IsNull() const { return m_hImageList == nullptr; }
  // Overwrites the handle without destroying the list held before, so a caller that still owns one
  // calls Destroy first.
  BOOL Create(int cx, int cy, UINT flags, int initial, int grow) {
    m_hImageList = ImageList_Create(cx, cy, flags, initial, grow);
    return m_hImageList != nullptr;
  }
  // Clears only this object's handle; copies made earlier keep the old value, which no longer
  // names a list.
  BOOL Destroy() {
    const BOOL r = ImageList_Destroy(m_hImageList);
    m_hImageList = nullptr;
    return r;
  }
  int Add(HBITMAP image, HBITMAP mask = nullptr) const { return ImageList_Add(m_hImageList, image, mask); }
  // The type of the second argument picks the overload: a bitmap is a ready-made mask, while a
  // colour marks the pixels that are to become transparent.
  int Add(HBITMAP image, COLORREF key) const { return ImageList_AddMasked(m_hImageList, image, key); }
  int GetImageCount() const { return ImageList_GetImageCount(m_hImageList); }
  BOOL GetIconSize(int& cx, int& cy) const { return ImageList_GetIconSize(m_hImageList, &cx, &cy); }
  // The DC comes first here but after the index in ImageList_Draw, so the arguments change places
  // on the way.
  BOOL Draw(HDC dc, int index, int x, int y, UINT style) const {
    return ImageList_Draw(m_hImageList, index, dc, x, y, style);
  }
  BOOL Remove(int index) const { return ImageList_Remove(m_hImageList, index); }
  COLORREF SetBkColor(COLORREF colour) const { return ImageList_SetBkColor(m_hImageList, colour); }
};

class CListViewCtrl : public CWindow {
 public:
  CListViewCtrl(HWND h = nullptr) : CWindow(h) {}
  // Points the wrapper at another window and does nothing to the one it named before.
  CListViewCtrl& operator=(HWND h) {
    m_hWnd = h;
    return *this;
  }
  static const char* GetWndClassName() { return WC_LISTVIEWW; }

  int GetItemCount() const { return int(SendMessage(LVM_GETITEMCOUNT)); }
  BOOL SetItemCount(int count) const { return BOOL(SendMessage(LVM_SETITEMCOUNT, WPARAM(count))); }
  // Returns the new column's index, or -1 on failure. For width and subItem, -1 means not given:
  // the mask bit stays off and the control ignores the field.
  int InsertColumn(int index, const char* text, int format = LVCFMT_LEFT, int width = -1, int subItem = -1) const {
    LVCOLUMNW col;
    col.mask = LVCF_TEXT | LVCF_FMT;
    // A local copy gives the struct the writable pointer it needs, and a null text becomes an
    // empty heading. The copy has to live until SendMessage returns.
    std::string t = text ? text : "";
    col.pszText = t.data();
    col.fmt = format;
    if (width != -1) {
      col.mask |= LVCF_WIDTH;
      col.cx = width;
    }
    if (subItem != -1) {
      col.mask |= LVCF_SUBITEM;
      col.iSubItem = subItem;
    }
    return int(SendMessage(LVM_INSERTCOLUMNW, WPARAM(index), LPARAM(&col)));
  }
  BOOL DeleteColumn(int index) const { return BOOL(SendMessage(LVM_DELETECOLUMN, WPARAM(index))); }
  int GetColumnWidth(int index) const { return int(SendMessage(LVM_GETCOLUMNWIDTH, WPARAM(index))); }
  BOOL SetColumnWidth(int index, int width) const {
    return BOOL(SendMessage(LVM_SETCOLUMNWIDTH, WPARAM(index), MAKELPARAM(width, 0)));
  }
  int InsertItem(const LVITEMW* item) const { return int(SendMessage(LVM_INSERTITEMW, 0, LPARAM(item))); }
  int InsertItem(int index, const char* text, int image = -1) const {
    LVITEMW item;
    // The mask tells the control which fields to read, so a negative image leaves iImage out of
    // account even though it is assigned below.
    item.mask = LVIF_TEXT | (image >= 0 ? LVIF_IMAGE : 0);
    item.iItem = index;
    std::string t = text ? text : "";
    item.pszText = text == LPSTR_TEXTCALLBACKW ? LPSTR_TEXTCALLBACKW : t.data();
    item.iImage = image;
    return InsertItem(&item);
  }
  BOOL DeleteItem(int index) const { return BOOL(SendMessage(LVM_DELETEITEM, WPARAM(index))); }
  BOOL DeleteAllItems() const { return BOOL(SendMessage(LVM_DELETEALLITEMS)); }
  BOOL GetItem(LVITEMW* item) const { return BOOL(SendMessage(LVM_GETITEMW, 0, LPARAM(item))); }
  BOOL SetItem(const LVITEMW* item) const { return BOOL(SendMessage(LVM_SETITEMW, 0, LPARAM(item))); }
  // The row travels in wParam and only the column and text in the struct, so no mask is needed.
  BOOL SetItemText(int index, int subItem, const char* text) const {
    LVITEMW item;
    item.iSubItem = subItem;
    std::string t = text ? text : "";
    item.pszText = text == LPSTR_TEXTCALLBACKW ? LPSTR_TEXTCALLBACKW : t.data();
    return BOOL(SendMessage(LVM_SETITEMTEXTW, WPARAM(index), LPARAM(&item)));
  }
  // The size counts the terminating null, and the result is the number of characters copied
  // without it.
  int GetItemText(int index, int subItem, char* buffer, int size) const {
    LVITEMW item;
    item.iSubItem = subItem;
    item.pszText = buffer;
    item.cchTextMax = size;
    return int(SendMessage(LVM_GETITEMTEXTW, WPARAM(index), LPARAM(&item)));
  }
  std::string GetItemText(int index, int subItem) const {
    // Room for 1023 characters and the terminator; longer text comes back cut. The returned length
    // then trims the string, so "abc" ends up with size 3.
    std::string buffer(1024, '\0');
    const int n = GetItemText(index, subItem, buffer.data(), int(buffer.size()));
    buffer.resize(size_t(n));
    return buffer;
  }
  LPARAM GetItemData(int index) const {
    LVITEMW item;
    item.mask = LVIF_PARAM;
    item.iItem = index;
    // A failed lookup gives 0, which a caller cannot tell from an item whose stored data is 0.
    return GetItem(&item) ? item.lParam : 0;
  }
  BOOL SetItemData(int index, LPARAM data) const {
    LVITEMW item;
    item.mask = LVIF_PARAM;
    item.iItem = index;
    item.lParam = data;
    return SetItem(&item);
  }
  UINT GetItemState(int index, UINT mask) const { return UINT(SendMessage(LVM_GETITEMSTATE, WPARAM(index), LPARAM(mask))); }
  // Only the bits set in mask change, so a state of 0 with LVIS_SELECTED in the mask deselects the
  // item and leaves its focus alone.
  BOOL SetItemState(int index, UINT state, UINT mask) const {
    LVITEMW item;
    item.state = state;
    item.stateMask = mask;
    return BOOL(SendMessage(LVM_SETITEMSTATE, WPARAM(index), LPARAM(&item)));
  }
  // The check box is a state image whose index sits in bits 12 to 15: 1 is unchecked and 2 is
  // checked. A state of 0x2000 shifted right by 12 gives 2, so it is checked; 0x1000 gives 1, and
  // an item with no state image gives 0.
  BOOL GetCheckState(int index) const { return (GetItemState(index, LVIS_STATEIMAGEMASK) >> 12) == 2; }
  BOOL SetCheckState(int index, BOOL check) const {
    return SetItemState(index, INDEXTOSTATEIMAGEMASK(check ? 2 : 1), LVIS_STATEIMAGEMASK);
  }
  // Scrolls the item fully into view, then gives it selection and focus together. Other items are
  // not deselected here, which matters in a list that allows several selections.
  BOOL SelectItem(int index) const {
    EnsureVisible(index, FALSE);
    return SetItemState(index, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  }
  int GetNextItem(int start, UINT flags) const { return int(SendMessage(LVM_GETNEXTITEM, WPARAM(start), LPARAM(flags))); }
  // Starting from -1 makes the search include item 0. The result is the first selected item, or -1
  // if there is none.
  int GetSelectedIndex() const { return GetNextItem(-1, LVNI_SELECTED); }
  UINT GetSelectedCount() const { return UINT(SendMessage(LVM_GETSELECTEDCOUNT)); }
  int FindItem(LVFINDINFOW* find, int start) const { return int(SendMessage(LVM_FINDITEMW, WPARAM(start), LPARAM(find))); }
  int HitTest(LVHITTESTINFO* info) const { return int(SendMessage(LVM_HITTEST, 0, LPARAM(info))); }
  // Returns the index of the item under the point, in client coordinates, or -1. The flags say
  // which part was hit and may be skipped by passing null.
  int HitTest(POINT pt, UINT* flags) const {
    LVHITTESTINFO info;
    info.pt = pt;
    const int r = HitTest(&info);
    if (flags) *flags = info.flags;
    return r;
  }
  BOOL EnsureVisible(int index, BOOL partialOk) const {
    return BOOL(SendMessage(LVM_ENSUREVISIBLE, WPARAM(index), partialOk));
  }
  BOOL Scroll(SIZE size) const { return BOOL(SendMessage(LVM_SCROLL, WPARAM(size.cx), size.cy)); }
  int GetTopIndex() const { return int(SendMessage(LVM_GETTOPINDEX)); }
  int GetCountPerPage() const { return int(SendMessage(LVM_GETCOUNTPERPAGE)); }
  BOOL GetItemRect(int index, RECT* rect, UINT code) const {
    // The message reads which part of the item is wanted from the left field, then overwrites the
    // whole rectangle with the answer, so the code must be stored before sending.
    rect->left = LONG(code);
    return BOOL(SendMessage(LVM_GETITEMRECT, WPARAM(index), LPARAM(rect)));
  }
  BOOL GetItemPosition(int index, POINT* pt) const {
    return BOOL(SendMessage(LVM_GETITEMPOSITION, WPARAM(index), LPARAM(pt)));
  }
  DWORD GetExtendedListViewStyle() const { return DWORD(SendMessage(LVM_GETEXTENDEDLISTVIEWSTYLE)); }
  // The mask goes in wParam and the style in lParam, the reverse of the parameter order. A mask of
  // 0 replaces the whole extended style; otherwise only the masked bits change.
  DWORD SetExtendedListViewStyle(DWORD style, DWORD mask = 0) const {
    return DWORD(SendMessage(LVM_SETEXTENDEDLISTVIEWSTYLE, mask, LPARAM(style)));
  }
  // Returns the list that was set before, so that the caller can destroy it if it owns it.
  HIMAGELIST SetImageList(HIMAGELIST list, int type) const {
    return reinterpret_cast<HIMAGELIST>(SendMessage(LVM_SETIMAGELIST, WPARAM(type), LPARAM(list)));
  }
  HIMAGELIST GetImageList(int type) const { return reinterpret_cast<HIMAGELIST>(SendMessage(LVM_GETIMAGELIST, WPARAM(type))); }
  HWND EditLabel(int index) const { return reinterpret_cast<HWND>(SendMessage(LVM_EDITLABELW, WPARAM(index))); }
  HWND GetEditControl() const { return reinterpret_cast<HWND>(SendMessage(LVM_GETEDITCONTROL)); }
  // The comparison function receives the lParam values of two items, not their indexes, followed
  // by data. Items therefore need useful item data before they are sorted.
  BOOL SortItems(PFNLVCOMPARE compare, LPARAM data) const {
    return BOOL(SendMessage(LVM_SORTITEMS, WPARAM(data), reinterpret_cast<LPARAM>(compare)));
  }
  BOOL SetInsertMark(LVINSERTMARK* mark) const { return BOOL(SendMessage(LVM_SETINSERTMARK, 0, LPARAM(mark))); }
  BOOL GetInsertMark(LVINSERTMARK* mark) const { return BOOL(SendMessage(LVM_GETINSERTMARK, 0, LPARAM(mark))); }
  BOOL RedrawItems(int first, int last) const { return BOOL(SendMessage(LVM_REDRAWITEMS, WPARAM(first), last)); }
};

class CTreeViewCtrl : public CWindow {
 public:
  CTreeViewCtrl(HWND h = nullptr) : CWindow(h) {}
  CTreeViewCtrl& operator=(HWND h) {
    m_hWnd = h;
    return *this;
  }
  static const char* GetWndClassName() { return WC_TREEVIEWW; }

  HTREEITEM InsertItem(const TVINSERTSTRUCTW* ins) const {
    return reinterpret_cast<HTREEITEM>(SendMessage(TVM_INSERTITEMW, 0, LPARAM(ins)));
  }
  // The parent may be TVI_ROOT for a top-level item, and after is a sibling or a constant such as
  // TVI_LAST. Only the text is marked valid in the mask, so the item starts without data or images
  // of its own.
  HTREEITEM InsertItem(const char* text, HTREEITEM parent, HTREEITEM after) const {
    TVINSERTSTRUCTW ins;
    ins.hParent = parent;
    ins.hInsertAfter = after;
    ins.item.mask = TVIF_TEXT;
    std::string t = text ? text : "";
    ins.item.pszText = t.data();
    return InsertItem(&ins);
  }
  BOOL DeleteItem(HTREEITEM item) const { return BOOL(SendMessage(TVM_DELETEITEM, 0, LPARAM(item))); }
  // Deleting TVI_ROOT empties the whole tree in one message.
  BOOL DeleteAllItems() const { return BOOL(SendMessage(TVM_DELETEITEM, 0, LPARAM(TVI_ROOT))); }
  BOOL Expand(HTREEITEM item, UINT code = TVE_EXPAND) const { return BOOL(SendMessage(TVM_EXPAND, code, LPARAM(item))); }
  // The code names the relation to follow, and the small getters below fix it. A null result means
  // there is no such item, which is how a walk over children and siblings ends.
  HTREEITEM GetNextItem(HTREEITEM item, UINT code) const {
    return reinterpret_cast<HTREEITEM>(SendMessage(TVM_GETNEXTITEM, code, LPARAM(item)));
  }
  HTREEITEM GetRootItem() const { return GetNextItem(nullptr, TVGN_ROOT); }
  HTREEITEM GetChildItem(HTREEITEM item) const { return GetNextItem(item, TVGN_CHILD); }
  HTREEITEM GetNextSiblingItem(HTREEITEM item) const { return GetNextItem(item, TVGN_NEXT); }
  HTREEITEM GetParentItem(HTREEITEM item) const { return GetNextItem(item, TVGN_PARENT); }
  // The caret item is the tree view's selected item; it is a property of the whole tree, so no
  // starting item is passed.
  HTREEITEM GetSelectedItem() const { return GetNextItem(nullptr, TVGN_CARET); }
  BOOL SelectItem(HTREEITEM item) const { return BOOL(SendMessage(TVM_SELECTITEM, TVGN_CARET, LPARAM(item))); }
  BOOL GetItem(TVITEMW* item) const { return BOOL(SendMessage(TVM_GETITEMW, 0, LPARAM(item))); }
  BOOL SetItem(const TVITEMW* item) const { return BOOL(SendMessage(TVM_SETITEMW, 0, LPARAM(item))); }
  std::string GetItemText(HTREEITEM item) const {
    std::string buffer(1024, '\0');
    TVITEMW it;
    it.mask = TVIF_TEXT;
    it.hItem = item;
    it.pszText = buffer.data();
    it.cchTextMax = int(buffer.size());
    if (!GetItem(&it)) return {};
    // TVM_GETITEMW reports only success, not a length as the list view's text message does, so the
    // end is found by the terminator.
    buffer.resize(strlen(buffer.c_str()));
    return buffer;
  }
  LPARAM GetItemData(HTREEITEM item) const {
    TVITEMW it;
    it.mask = TVIF_PARAM;
    it.hItem = item;
    // As in the list view, 0 stands both for failure and for stored data of 0.
    return GetItem(&it) ? it.lParam : 0;
  }
  UINT GetItemState(HTREEITEM item, UINT mask) const { return UINT(SendMessage(TVM_GETITEMSTATE, WPARAM(item), LPARAM(mask))); }
  BOOL EnsureVisible(HTREEITEM item) const { return BOOL(SendMessage(TVM_ENSUREVISIBLE, 0, LPARAM(item))); }
  // The caller fills in the point; the control writes the flags and the item into the same struct
  // and returns the item, or null if none was hit.
  HTREEITEM HitTest(TVHITTESTINFO* info) const { return reinterpret_cast<HTREEITEM>(SendMessage(TVM_HITTEST, 0, LPARAM(info))); }
  HIMAGELIST SetImageList(HIMAGELIST list, int type) const {
    return reinterpret_cast<HIMAGELIST>(SendMessage(TVM_SETIMAGELIST, WPARAM(type), LPARAM(list)));
  }
  UINT GetCount() const { return UINT(SendMessage(TVM_GETCOUNT)); }
};
