// The common controls: image lists, the list view, the tree view, the
// tab strip and the bars of commbars.h, each a window class drawn by this layer with the window
// layer's painting; and property sheets and wizards over dialog templates.
//
// Controls notify their parent with WM_NOTIFY (an NMHDR first) as Win32's
// do, on the control's thread, and answer their messages there. Text is
// UTF-8; a text buffer's size (cchTextMax) counts bytes.
#pragma once

#include "platform/ui/dialog.h"
#include "platform/ui/wingdi.h"

#include <cstdint>

// ---------------------------------------------------------------- common
struct INITCOMMONCONTROLSEX {
  // Filled in by the initializer. InitCommonControlsEx compares it and returns FALSE when it
  // differs, so code that zeroes the structure must set it again.
  DWORD dwSize = sizeof(INITCOMMONCONTROLSEX);
  DWORD dwICC = 0;
};
constexpr DWORD ICC_LISTVIEW_CLASSES = 0x00000001;
constexpr DWORD ICC_TREEVIEW_CLASSES = 0x00000002;
constexpr DWORD ICC_BAR_CLASSES = 0x00000004;
constexpr DWORD ICC_TAB_CLASSES = 0x00000008;
constexpr DWORD ICC_COOL_CLASSES = 0x00000400;
// Covers the four bits from 0x01 to 0x08 above, but neither ICC_COOL_CLASSES (0x400) nor
// ICC_DATE_CLASSES (0x100).
constexpr DWORD ICC_WIN95_CLASSES = 0x000000FF;
// Registers the classes of this header (also done on first use).
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* icc);
void InitCommonControls();

// Notification codes are small negative numbers held in an unsigned type: NM_CLICK is 0xFFFFFFFE.
// Each control family below counts down from its own start, and the ranges do not overlap, so one
// WM_NOTIFY handler can switch on the code alone.
constexpr UINT NM_CLICK = UINT(-2);
constexpr UINT NM_DBLCLK = UINT(-3);
constexpr UINT NM_RETURN = UINT(-4);
constexpr UINT NM_RCLICK = UINT(-5);
constexpr UINT NM_RDBLCLK = UINT(-6);
constexpr UINT NM_SETFOCUS = UINT(-7);
constexpr UINT NM_KILLFOCUS = UINT(-8);

// Negative, so that neither value can be mistaken for an image index, which starts at 0.
constexpr int I_IMAGECALLBACK = -1;
constexpr int I_IMAGENONE = -2;
// A marker address with all bits set, to be compared and never read through. Code that takes a
// pszText has to test for it before treating the pointer as a string. It is const rather than
// constexpr because reinterpret_cast is not allowed in a constant expression.
inline char* const LPSTR_TEXTCALLBACKW = reinterpret_cast<char*>(intptr_t(-1));

// ---------------------------------------------------------------- image lists
// A row of equally sized images, each with its mask when made with ILC_MASK.
struct _IMAGELIST;
using HIMAGELIST = _IMAGELIST*;
// The one flag that changes how images are stored: without it masks and key colours are ignored
// and each pixel is opaque.
constexpr UINT ILC_MASK = 0x0001;
// The depths do not affect storage, which is 32-bit ARGB for each of them.
constexpr UINT ILC_COLOR = 0x0000;
constexpr UINT ILC_COLOR4 = 0x0004;
constexpr UINT ILC_COLOR8 = 0x0008;
constexpr UINT ILC_COLOR16 = 0x0010;
constexpr UINT ILC_COLOR24 = 0x0018;
constexpr UINT ILC_COLOR32 = 0x0020;
// Zero, so it cannot be tested with &; it means that ILD_TRANSPARENT and ILD_MASK are both absent.
constexpr UINT ILD_NORMAL = 0x0000;
constexpr UINT ILD_TRANSPARENT = 0x0001;
constexpr UINT ILD_MASK = 0x0010;
// A COLORREF holds 0x00BBGGRR, so a value with the top byte set cannot equal a real colour.
// ImageList_SetBkColor and ImageList_GetBkColor also return it for a null list, which looks the
// same as a list without a background.
constexpr COLORREF CLR_NONE = 0xFFFFFFFF;
constexpr COLORREF CLR_DEFAULT = 0xFF000000;

// The list belongs to the caller until ImageList_Destroy. Null is returned when cx or cy is not
// positive; initial and grow do not matter.
HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int initial, int grow);
BOOL ImageList_Destroy(HIMAGELIST list);
int ImageList_GetImageCount(HIMAGELIST list);
// On FALSE neither output is written, so the caller's variables keep their old values.
BOOL ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy);
// Appends the images of `image` (as many as its width holds); `mask`: a
// monochrome bitmap whose set bits are transparent, or null. The index of
// the first, or -1.
int ImageList_Add(HIMAGELIST list, HBITMAP image, HBITMAP mask);
// As ImageList_Add, the pixels of colour `key` being transparent.
int ImageList_AddMasked(HIMAGELIST list, HBITMAP image, COLORREF key);
// The images after the removed one move down by one, so stored indexes need adjusting; when
// removing several, go from the highest index to the lowest.
BOOL ImageList_Remove(HIMAGELIST list, int index);  // -1: all
COLORREF ImageList_SetBkColor(HIMAGELIST list, COLORREF colour);
COLORREF ImageList_GetBkColor(HIMAGELIST list);
// Draws image `index` at (x, y): its transparent pixels leave what is
// below (ILD_TRANSPARENT, or a list whose background is CLR_NONE) or show
// the list's background colour.
BOOL ImageList_Draw(HIMAGELIST list, int index, HDC dc, int x, int y, UINT style);
// A bitmap file (LoadImageW) cut into images `cx` wide, `key` transparent.
HIMAGELIST ImageList_LoadImageW(HINSTANCE instance, const char* name, int cx, int grow, COLORREF key,
                                UINT type, UINT flags);

// ---------------------------------------------------------------- list view
constexpr char WC_LISTVIEWW[] = "SysListView32";
// Message numbers have a meaning only together with the window class. MCM_FIRST is 0x1000 as well,
// so 0x1001 is LVM_SETBKCOLOR to a list view and MCM_GETCURSEL to a month calendar.
constexpr UINT LVM_FIRST = 0x1000;
constexpr UINT LVM_GETBKCOLOR = LVM_FIRST + 0;
constexpr UINT LVM_SETBKCOLOR = LVM_FIRST + 1;
constexpr UINT LVM_GETIMAGELIST = LVM_FIRST + 2;
constexpr UINT LVM_SETIMAGELIST = LVM_FIRST + 3;
constexpr UINT LVM_GETITEMCOUNT = LVM_FIRST + 4;
constexpr UINT LVM_DELETEITEM = LVM_FIRST + 8;
constexpr UINT LVM_DELETEALLITEMS = LVM_FIRST + 9;
constexpr UINT LVM_GETNEXTITEM = LVM_FIRST + 12;
constexpr UINT LVM_GETITEMRECT = LVM_FIRST + 14;
constexpr UINT LVM_GETITEMPOSITION = LVM_FIRST + 16;
constexpr UINT LVM_HITTEST = LVM_FIRST + 18;
constexpr UINT LVM_ENSUREVISIBLE = LVM_FIRST + 19;
constexpr UINT LVM_SCROLL = LVM_FIRST + 20;
constexpr UINT LVM_REDRAWITEMS = LVM_FIRST + 21;
constexpr UINT LVM_GETEDITCONTROL = LVM_FIRST + 24;
constexpr UINT LVM_DELETECOLUMN = LVM_FIRST + 28;
constexpr UINT LVM_GETCOLUMNWIDTH = LVM_FIRST + 29;
constexpr UINT LVM_SETCOLUMNWIDTH = LVM_FIRST + 30;
constexpr UINT LVM_GETTOPINDEX = LVM_FIRST + 39;
constexpr UINT LVM_GETCOUNTPERPAGE = LVM_FIRST + 40;
constexpr UINT LVM_UPDATE = LVM_FIRST + 42;
constexpr UINT LVM_SETITEMSTATE = LVM_FIRST + 43;
constexpr UINT LVM_GETITEMSTATE = LVM_FIRST + 44;
constexpr UINT LVM_SETITEMCOUNT = LVM_FIRST + 47;
constexpr UINT LVM_SORTITEMS = LVM_FIRST + 48;
constexpr UINT LVM_GETSELECTEDCOUNT = LVM_FIRST + 50;
constexpr UINT LVM_SETEXTENDEDLISTVIEWSTYLE = LVM_FIRST + 54;
constexpr UINT LVM_GETEXTENDEDLISTVIEWSTYLE = LVM_FIRST + 55;
constexpr UINT LVM_SUBITEMHITTEST = LVM_FIRST + 57;
constexpr UINT LVM_GETSELECTIONMARK = LVM_FIRST + 66;
constexpr UINT LVM_SETSELECTIONMARK = LVM_FIRST + 67;
constexpr UINT LVM_GETITEMW = LVM_FIRST + 75;
constexpr UINT LVM_SETITEMW = LVM_FIRST + 76;
constexpr UINT LVM_INSERTITEMW = LVM_FIRST + 77;
constexpr UINT LVM_SORTITEMSEX = LVM_FIRST + 81;
constexpr UINT LVM_FINDITEMW = LVM_FIRST + 83;
constexpr UINT LVM_GETCOLUMNW = LVM_FIRST + 95;
constexpr UINT LVM_SETCOLUMNW = LVM_FIRST + 96;
constexpr UINT LVM_INSERTCOLUMNW = LVM_FIRST + 97;
constexpr UINT LVM_GETITEMTEXTW = LVM_FIRST + 115;
constexpr UINT LVM_SETITEMTEXTW = LVM_FIRST + 116;
constexpr UINT LVM_EDITLABELW = LVM_FIRST + 118;
constexpr UINT LVM_SETINSERTMARK = LVM_FIRST + 166;
constexpr UINT LVM_GETINSERTMARK = LVM_FIRST + 167;
constexpr UINT LVM_INSERTMARKHITTEST = LVM_FIRST + 168;

// The four view styles are values of a two-bit field, not flags. LVS_LIST (3) contains the bit of
// LVS_REPORT (1), so mask with LVS_TYPEMASK and compare for equality.
constexpr DWORD LVS_ICON = 0x0000;
constexpr DWORD LVS_REPORT = 0x0001;
constexpr DWORD LVS_SMALLICON = 0x0002;
constexpr DWORD LVS_LIST = 0x0003;
constexpr DWORD LVS_TYPEMASK = 0x0003;
// From here on the styles are separate bits that can be combined with one another and with one
// view style.
constexpr DWORD LVS_SINGLESEL = 0x0004;
constexpr DWORD LVS_SHOWSELALWAYS = 0x0008;
constexpr DWORD LVS_SORTASCENDING = 0x0010;
constexpr DWORD LVS_SORTDESCENDING = 0x0020;
constexpr DWORD LVS_SHAREIMAGELISTS = 0x0040;
constexpr DWORD LVS_EDITLABELS = 0x0200;
constexpr DWORD LVS_OWNERDATA = 0x1000;
constexpr DWORD LVS_NOSCROLL = 0x2000;
constexpr DWORD LVS_NOCOLUMNHEADER = 0x4000;
constexpr DWORD LVS_NOSORTHEADER = 0x8000;

// Extended styles are a separate set and overlap the plain ones in value: LVS_EX_CHECKBOXES and
// LVS_SINGLESEL are both 0x0004. They go through LVM_SETEXTENDEDLISTVIEWSTYLE and must not be
// mixed into the window style.
constexpr DWORD LVS_EX_GRIDLINES = 0x00000001;
constexpr DWORD LVS_EX_CHECKBOXES = 0x00000004;
constexpr DWORD LVS_EX_FULLROWSELECT = 0x00000020;
constexpr DWORD LVS_EX_INFOTIP = 0x00000400;
constexpr DWORD LVS_EX_LABELTIP = 0x00004000;
constexpr DWORD LVS_EX_DOUBLEBUFFER = 0x00010000;

// Bits for LVITEMW::mask, naming the fields that take part in a call.
constexpr UINT LVIF_TEXT = 0x0001;
constexpr UINT LVIF_IMAGE = 0x0002;
constexpr UINT LVIF_PARAM = 0x0004;
constexpr UINT LVIF_STATE = 0x0008;
constexpr UINT LVIF_INDENT = 0x0010;

constexpr UINT LVIS_FOCUSED = 0x0001;
constexpr UINT LVIS_SELECTED = 0x0002;
constexpr UINT LVIS_CUT = 0x0004;
constexpr UINT LVIS_DROPHILITED = 0x0008;
// Not a flag but a four-bit number in bits 12 to 15, so it has to be masked and shifted down
// before use.
constexpr UINT LVIS_STATEIMAGEMASK = 0xF000;
// Moves a state image number into that field: 2 becomes 0x2000. The field holds 0 to 15; 16 would
// give 0x10000, outside the mask.
constexpr UINT INDEXTOSTATEIMAGEMASK(UINT i) { return i << 12; }

// Zero, meaning no condition on the state. The four state bits that follow have the same values as
// LVIS_FOCUSED to LVIS_DROPHILITED, and the directions sit above them; keep the two sets equal if
// either changes.
constexpr UINT LVNI_ALL = 0x0000;
constexpr UINT LVNI_FOCUSED = 0x0001;
constexpr UINT LVNI_SELECTED = 0x0002;
constexpr UINT LVNI_CUT = 0x0004;
constexpr UINT LVNI_DROPHILITED = 0x0008;
constexpr UINT LVNI_ABOVE = 0x0100;
constexpr UINT LVNI_BELOW = 0x0200;

constexpr UINT LVHT_NOWHERE = 0x0001;
constexpr UINT LVHT_ONITEMICON = 0x0002;
constexpr UINT LVHT_ONITEMLABEL = 0x0004;
constexpr UINT LVHT_ONITEMSTATEICON = 0x0008;
// Comes to 0x000E.
constexpr UINT LVHT_ONITEM = LVHT_ONITEMICON | LVHT_ONITEMLABEL | LVHT_ONITEMSTATEICON;
// The same bit as LVHT_ONITEMSTATEICON, as in Win32, so a test against LVHT_ONITEM also succeeds
// for this value. The flags alone cannot tell the two apart.
constexpr UINT LVHT_ABOVE = 0x0008;
constexpr UINT LVHT_BELOW = 0x0010;

constexpr UINT LVCF_FMT = 0x0001;
constexpr UINT LVCF_WIDTH = 0x0002;
constexpr UINT LVCF_TEXT = 0x0004;
constexpr UINT LVCF_SUBITEM = 0x0008;
// Alignments are values to compare, since LVCFMT_LEFT is 0 and no bit test can find it.
constexpr int LVCFMT_LEFT = 0x0000;
constexpr int LVCFMT_RIGHT = 0x0001;
constexpr int LVCFMT_CENTER = 0x0002;
// Requests in place of a width; being negative, they cannot collide with a width in pixels.
constexpr int LVSCW_AUTOSIZE = -1;
constexpr int LVSCW_AUTOSIZE_USEHEADER = -2;

constexpr int LVSIL_NORMAL = 0;
constexpr int LVSIL_SMALL = 1;
constexpr int LVSIL_STATE = 2;

constexpr UINT LVFI_PARAM = 0x0001;
constexpr UINT LVFI_STRING = 0x0002;
constexpr UINT LVFI_PARTIAL = 0x0008;
constexpr UINT LVFI_WRAP = 0x0020;

// These are alternatives, not bits: LVIR_SELECTBOUNDS is 3 but does not mean LVIR_ICON with
// LVIR_LABEL.
constexpr int LVIR_BOUNDS = 0;
constexpr int LVIR_ICON = 1;
constexpr int LVIR_LABEL = 2;
constexpr int LVIR_SELECTBOUNDS = 3;

// For LVINSERTMARK::dwFlags: the mark stands after iItem rather than before it.
constexpr DWORD LVIM_AFTER = 0x00000001;

// Codes are formed by subtracting, so a larger offset is a more negative number: LVN_ITEMCHANGED
// is -101, or 0xFFFFFF9B. The lowest, LVN_SETDISPINFOW at -178, stays clear of the property
// sheet's codes, which begin at -200.
constexpr UINT LVN_FIRST = UINT(-100);
constexpr UINT LVN_ITEMCHANGING = LVN_FIRST - 0;
constexpr UINT LVN_ITEMCHANGED = LVN_FIRST - 1;
constexpr UINT LVN_INSERTITEM = LVN_FIRST - 2;
constexpr UINT LVN_DELETEITEM = LVN_FIRST - 3;
constexpr UINT LVN_DELETEALLITEMS = LVN_FIRST - 4;
constexpr UINT LVN_COLUMNCLICK = LVN_FIRST - 8;
constexpr UINT LVN_BEGINDRAG = LVN_FIRST - 9;
constexpr UINT LVN_BEGINRDRAG = LVN_FIRST - 11;
constexpr UINT LVN_ODCACHEHINT = LVN_FIRST - 13;
constexpr UINT LVN_ITEMACTIVATE = LVN_FIRST - 14;
constexpr UINT LVN_KEYDOWN = LVN_FIRST - 55;
constexpr UINT LVN_BEGINLABELEDITW = LVN_FIRST - 75;
constexpr UINT LVN_ENDLABELEDITW = LVN_FIRST - 76;
constexpr UINT LVN_GETDISPINFOW = LVN_FIRST - 77;
constexpr UINT LVN_SETDISPINFOW = LVN_FIRST - 78;

struct LVITEMW {
  // LVIF_ bits. A field whose bit is missing is not part of the request, so set the bit along with
  // the field.
  UINT mask = 0;
  int iItem = 0;
  int iSubItem = 0;
  UINT state = 0;
  // Selects which bits of state count. To clear the selection, for example, set LVIS_SELECTED here
  // and leave it 0 in state.
  UINT stateMask = 0;
  // A bare pointer that the structure does not free. It can also be LPSTR_TEXTCALLBACKW, which
  // must not be read through.
  char* pszText = nullptr;
  int cchTextMax = 0;
  int iImage = 0;
  LPARAM lParam = 0;
  int iIndent = 0;
};
using LVITEM = LVITEMW;

struct LVCOLUMNW {
  // LVCF_ bits, playing the same part for columns as LVIF_ bits do for items.
  UINT mask = 0;
  int fmt = LVCFMT_LEFT;
  int cx = 0;
  char* pszText = nullptr;
  int cchTextMax = 0;
  int iSubItem = 0;
};
using LVCOLUMN = LVCOLUMNW;

struct LVHITTESTINFO {
  POINT pt;
  UINT flags = 0;
  // Starts at -1, meaning no item, since 0 is the first item.
  int iItem = -1;
  int iSubItem = 0;
};

struct LVFINDINFOW {
  // LVFI_ bits, which decide whether psz or lParam is the thing to look for.
  UINT flags = 0;
  const char* psz = nullptr;
  LPARAM lParam = 0;
  POINT pt;
  UINT vkDirection = 0;
};

struct LVINSERTMARK {
  // Holds the structure's own size; the default fills it in, but zeroing the structure loses it.
  UINT cbSize = sizeof(LVINSERTMARK);
  DWORD dwFlags = 0;
  // -1 stands for no insertion mark.
  int iItem = -1;
  DWORD dwReserved = 0;
};

struct NMLISTVIEW {
  // Has to stay the first member: the parent receives a pointer to the NMHDR and casts it to the
  // full structure once it has looked at the code.
  NMHDR hdr;
  int iItem = -1;
  int iSubItem = 0;
  // LVIS_ bits after and before the change; comparing the two shows what changed, for instance
  // whether LVIS_SELECTED came or went.
  UINT uNewState = 0;
  UINT uOldState = 0;
  UINT uChanged = 0;
  POINT ptAction;
  LPARAM lParam = 0;
};
using LPNMLISTVIEW = NMLISTVIEW*;

struct NMITEMACTIVATE {
  // The members down to lParam repeat NMLISTVIEW in the same order, with uKeyFlags added at the
  // end. A change to the shared part of one belongs in the other too.
  NMHDR hdr;
  int iItem = -1;
  int iSubItem = 0;
  UINT uNewState = 0;
  UINT uOldState = 0;
  UINT uChanged = 0;
  POINT ptAction;
  LPARAM lParam = 0;
  UINT uKeyFlags = 0;
};
using LPNMITEMACTIVATE = NMITEMACTIVATE*;

struct NMLVDISPINFOW {
  NMHDR hdr;
  // Works in both directions: the parent fills in what the mask asks for, and the sender reads it
  // once the synchronous WM_NOTIFY returns.
  LVITEMW item;
};
using NMLVDISPINFO = NMLVDISPINFOW;

struct NMLVCACHEHINT {
  NMHDR hdr;
  int iFrom = 0;
  int iTo = 0;
};

struct NMLVKEYDOWN {
  NMHDR hdr;
  WORD wVKey = 0;
  UINT flags = 0;
};

using PFNLVCOMPARE = int (*)(LPARAM, LPARAM, LPARAM);

// ---------------------------------------------------------------- tree view
constexpr char WC_TREEVIEWW[] = "SysTreeView32";
struct _TREEITEM;
using HTREEITEM = _TREEITEM*;
// Four neighbouring addresses at the top of the address space, standing for places rather than
// items. With 64-bit pointers TVI_ROOT is 0xFFFFFFFFFFFF0000. Compare a handle with them before
// following it.
inline HTREEITEM const TVI_ROOT = reinterpret_cast<HTREEITEM>(intptr_t(-0x10000));
inline HTREEITEM const TVI_FIRST = reinterpret_cast<HTREEITEM>(intptr_t(-0x0FFFF));
inline HTREEITEM const TVI_LAST = reinterpret_cast<HTREEITEM>(intptr_t(-0x0FFFE));
inline HTREEITEM const TVI_SORT = reinterpret_cast<HTREEITEM>(intptr_t(-0x0FFFD));

constexpr DWORD TVS_HASBUTTONS = 0x0001;
constexpr DWORD TVS_HASLINES = 0x0002;
constexpr DWORD TVS_LINESATROOT = 0x0004;
constexpr DWORD TVS_EDITLABELS = 0x0008;
constexpr DWORD TVS_SHOWSELALWAYS = 0x0020;
constexpr DWORD TVS_CHECKBOXES = 0x0100;
constexpr DWORD TVS_FULLROWSELECT = 0x1000;

// 0x1100 lies above the last list view message, LVM_INSERTMARKHITTEST at 0x10A8, so the two sets
// do not meet. TVM_INSERTITEMW comes to 0x1132.
constexpr UINT TV_FIRST = 0x1100;
constexpr UINT TVM_DELETEITEM = TV_FIRST + 1;
constexpr UINT TVM_EXPAND = TV_FIRST + 2;
constexpr UINT TVM_GETITEMRECT = TV_FIRST + 4;
constexpr UINT TVM_GETCOUNT = TV_FIRST + 5;
constexpr UINT TVM_GETINDENT = TV_FIRST + 6;
constexpr UINT TVM_SETINDENT = TV_FIRST + 7;
constexpr UINT TVM_GETIMAGELIST = TV_FIRST + 8;
constexpr UINT TVM_SETIMAGELIST = TV_FIRST + 9;
constexpr UINT TVM_GETNEXTITEM = TV_FIRST + 10;
constexpr UINT TVM_SELECTITEM = TV_FIRST + 11;
constexpr UINT TVM_GETVISIBLECOUNT = TV_FIRST + 16;
constexpr UINT TVM_HITTEST = TV_FIRST + 17;
constexpr UINT TVM_SORTCHILDREN = TV_FIRST + 19;
constexpr UINT TVM_ENSUREVISIBLE = TV_FIRST + 20;
constexpr UINT TVM_GETITEMSTATE = TV_FIRST + 39;
constexpr UINT TVM_INSERTITEMW = TV_FIRST + 50;
constexpr UINT TVM_GETITEMW = TV_FIRST + 62;
constexpr UINT TVM_SETITEMW = TV_FIRST + 63;
// A fixed number outside the TV_FIRST series, so it does not move if that base changes.
constexpr UINT TVM_SETUNICODEFORMAT = 0x2005;
constexpr UINT TVM_GETUNICODEFORMAT = 0x2006;

// Bits for TVITEMW::mask. The first four match the LVIF_ values, but 0x0010 is TVIF_HANDLE here
// and LVIF_INDENT there, so the sets are not interchangeable.
constexpr UINT TVIF_TEXT = 0x0001;
constexpr UINT TVIF_IMAGE = 0x0002;
constexpr UINT TVIF_PARAM = 0x0004;
constexpr UINT TVIF_STATE = 0x0008;
constexpr UINT TVIF_HANDLE = 0x0010;
constexpr UINT TVIF_SELECTEDIMAGE = 0x0020;
constexpr UINT TVIF_CHILDREN = 0x0040;

constexpr UINT TVIS_SELECTED = 0x0002;
constexpr UINT TVIS_DROPHILITED = 0x0008;
constexpr UINT TVIS_BOLD = 0x0010;
constexpr UINT TVIS_EXPANDED = 0x0020;
constexpr UINT TVIS_EXPANDEDONCE = 0x0040;
// The same field as LVIS_STATEIMAGEMASK, so INDEXTOSTATEIMAGEMASK builds values for tree items
// too.
constexpr UINT TVIS_STATEIMAGEMASK = 0xF000;
// For TVITEMW::cChildren, where 0 and 1 are ordinary answers.
constexpr int I_CHILDRENCALLBACK = -1;

// Relations are numbered one after another and are not bits: TVGN_PARENT (3) is not TVGN_NEXT with
// TVGN_PREVIOUS.
constexpr UINT TVGN_ROOT = 0x0000;
constexpr UINT TVGN_NEXT = 0x0001;
constexpr UINT TVGN_PREVIOUS = 0x0002;
constexpr UINT TVGN_PARENT = 0x0003;
constexpr UINT TVGN_CHILD = 0x0004;
constexpr UINT TVGN_FIRSTVISIBLE = 0x0005;
constexpr UINT TVGN_NEXTVISIBLE = 0x0006;
constexpr UINT TVGN_PREVIOUSVISIBLE = 0x0007;
constexpr UINT TVGN_DROPHILITE = 0x0008;
constexpr UINT TVGN_CARET = 0x0009;
constexpr UINT TVGN_LASTVISIBLE = 0x000A;

constexpr UINT TVE_COLLAPSE = 0x0001;
constexpr UINT TVE_EXPAND = 0x0002;
// Equals TVE_COLLAPSE and TVE_EXPAND together, so compare for equality; a bit test for TVE_EXPAND
// would also accept a toggle.
constexpr UINT TVE_TOGGLE = 0x0003;

constexpr UINT TVC_UNKNOWN = 0x0000;
constexpr UINT TVC_BYMOUSE = 0x0001;
constexpr UINT TVC_BYKEYBOARD = 0x0002;

constexpr UINT TVHT_NOWHERE = 0x0001;
constexpr UINT TVHT_ONITEMICON = 0x0002;
constexpr UINT TVHT_ONITEMLABEL = 0x0004;
constexpr UINT TVHT_ONITEMINDENT = 0x0008;
constexpr UINT TVHT_ONITEMBUTTON = 0x0010;
constexpr UINT TVHT_ONITEMRIGHT = 0x0020;
constexpr UINT TVHT_ONITEMSTATEICON = 0x0040;
// Comes to 0x0046: icon, label and state icon count as the item, while the indent, the button and
// the space to the right do not. Unlike the list view's flags, each of these has a bit of its own.
constexpr UINT TVHT_ONITEM = TVHT_ONITEMICON | TVHT_ONITEMLABEL | TVHT_ONITEMSTATEICON;

constexpr int TVSIL_NORMAL = 0;
constexpr int TVSIL_STATE = 2;

// The codes with a W lie at -450 and below, while TVN_KEYDOWN has no text variant and is -412.
constexpr UINT TVN_FIRST = UINT(-400);
constexpr UINT TVN_SELCHANGINGW = TVN_FIRST - 50;
constexpr UINT TVN_SELCHANGEDW = TVN_FIRST - 51;
constexpr UINT TVN_GETDISPINFOW = TVN_FIRST - 52;
constexpr UINT TVN_ITEMEXPANDINGW = TVN_FIRST - 54;
constexpr UINT TVN_ITEMEXPANDEDW = TVN_FIRST - 55;
constexpr UINT TVN_DELETEITEMW = TVN_FIRST - 58;
constexpr UINT TVN_KEYDOWN = TVN_FIRST - 12;
// Names without the suffix are the same numbers, so a switch may contain only one of each pair.
constexpr UINT TVN_SELCHANGING = TVN_SELCHANGINGW;
constexpr UINT TVN_SELCHANGED = TVN_SELCHANGEDW;
constexpr UINT TVN_ITEMEXPANDING = TVN_ITEMEXPANDINGW;
constexpr UINT TVN_ITEMEXPANDED = TVN_ITEMEXPANDEDW;

struct TVITEMW {
  // TVIF_ bits for the fields in use.
  UINT mask = 0;
  HTREEITEM hItem = nullptr;
  UINT state = 0;
  // Limits a state change to these bits, as in LVITEMW.
  UINT stateMask = 0;
  char* pszText = nullptr;
  int cchTextMax = 0;
  int iImage = 0;
  int iSelectedImage = 0;
  int cChildren = 0;
  LPARAM lParam = 0;
};
using TVITEM = TVITEMW;

struct TVINSERTSTRUCTW {
  HTREEITEM hParent = nullptr;
  // An existing sibling, or one of TVI_FIRST, TVI_LAST and TVI_SORT in place of an item.
  HTREEITEM hInsertAfter = nullptr;
  TVITEMW item;
};
using TVINSERTSTRUCT = TVINSERTSTRUCTW;

struct TVHITTESTINFO {
  POINT pt;
  UINT flags = 0;
  // Null when the point is on no item.
  HTREEITEM hItem = nullptr;
};

struct NMTREEVIEWW {
  NMHDR hdr;
  // A TVC_ value for selection notices and a TVE_ value for expansion notices. The sets overlap in
  // value, so read it together with the code.
  UINT action = 0;
  TVITEMW itemOld;
  TVITEMW itemNew;
  POINT ptDrag;
};
using NMTREEVIEW = NMTREEVIEWW;
using LPNMTREEVIEW = NMTREEVIEWW*;

struct NMTVDISPINFOW {
  NMHDR hdr;
  TVITEMW item;
};

// ---------------------------------------------------------------- tab strip
// The property sheet's tabs (hidden by sheets that show their pages
// otherwise).
constexpr char WC_TABCONTROLW[] = "SysTabControl32";
constexpr UINT TCM_FIRST = 0x1300;
constexpr UINT TCM_GETITEMCOUNT = TCM_FIRST + 4;
constexpr UINT TCM_DELETEITEM = TCM_FIRST + 8;
constexpr UINT TCM_DELETEALLITEMS = TCM_FIRST + 9;
constexpr UINT TCM_GETCURSEL = TCM_FIRST + 11;
constexpr UINT TCM_SETCURSEL = TCM_FIRST + 12;
constexpr UINT TCM_GETITEMW = TCM_FIRST + 60;
constexpr UINT TCM_SETITEMW = TCM_FIRST + 61;
constexpr UINT TCM_INSERTITEMW = TCM_FIRST + 62;
constexpr UINT TCIF_TEXT = 0x0001;
constexpr UINT TCIF_PARAM = 0x0008;
// TCN_SELCHANGE is -551 and TCN_SELCHANGING -552.
constexpr UINT TCN_FIRST = UINT(-550);
constexpr UINT TCN_SELCHANGE = TCN_FIRST - 1;
constexpr UINT TCN_SELCHANGING = TCN_FIRST - 2;
struct TCITEMW {
  UINT mask = 0;
  DWORD dwState = 0;
  DWORD dwStateMask = 0;
  char* pszText = nullptr;
  int cchTextMax = 0;
  // Starts at -1, unlike the iImage of the list and tree items, which starts at 0 and so names the
  // first image.
  int iImage = -1;
  LPARAM lParam = 0;
};

// ---------------------------------------------------------------- up-down control
// Two arrows beside a buddy edit box whose text holds the position
// (UDS_SETBUDDYINT); the position read back is the buddy's number when it
// is one within the range, else the last good one with an error flag.
constexpr char UPDOWN_CLASSW[] = "msctls_updown32";
constexpr DWORD UDS_WRAP = 0x0001;
constexpr DWORD UDS_SETBUDDYINT = 0x0002;
constexpr DWORD UDS_ALIGNRIGHT = 0x0004;
constexpr DWORD UDS_ALIGNLEFT = 0x0008;
constexpr DWORD UDS_AUTOBUDDY = 0x0010;
constexpr DWORD UDS_ARROWKEYS = 0x0020;
constexpr DWORD UDS_HORZ = 0x0040;
constexpr DWORD UDS_NOTHOUSANDS = 0x0080;
// The upper limit is in the low word: a range of 1 to 100 is MAKELONG(100, 1), or 0x00010064. Each
// limit has 16 bits; UDM_SETRANGE32 takes wider ones.
constexpr UINT UDM_SETRANGE = WM_USER + 101;  // lParam MAKELONG(upper, lower)
constexpr UINT UDM_GETRANGE = WM_USER + 102;
constexpr UINT UDM_SETPOS = WM_USER + 103;
// Split the result before use: position 7 with the error flag reads 0x00010007, which taken whole
// would be 65543.
constexpr UINT UDM_GETPOS = WM_USER + 104;  // MAKELONG(position, error)
constexpr UINT UDM_SETBUDDY = WM_USER + 105;
constexpr UINT UDM_GETBUDDY = WM_USER + 106;
// The lower limit comes first here, the reverse of the word order in UDM_SETRANGE.
constexpr UINT UDM_SETRANGE32 = WM_USER + 111;  // wParam lower, lParam upper
constexpr UINT UDM_GETRANGE32 = WM_USER + 112;  // int* lower, int* upper
constexpr UINT UDM_SETPOS32 = WM_USER + 113;
constexpr UINT UDM_GETPOS32 = WM_USER + 114;  // lParam: BOOL* error
constexpr UINT UDN_FIRST = UINT(-721);
constexpr UINT UDN_DELTAPOS = UDN_FIRST - 1;
struct NMUPDOWN {
  // First member, so that the NMHDR pointer sent to the parent can be cast to this type.
  NMHDR hdr;
  int iPos = 0;
  int iDelta = 0;
};

// Scroll notices of the trackbar (and the up-down control) to the parent.
constexpr UINT WM_HSCROLL = 0x0114;
constexpr UINT WM_VSCROLL = 0x0115;
// The low word of wParam in WM_HSCROLL and WM_VSCROLL. The TB_ codes further down have the same
// values from 0 to 8, and the two lists must stay equal.
constexpr WORD SB_LINEUP = 0;
constexpr WORD SB_LINEDOWN = 1;
constexpr WORD SB_PAGEUP = 2;
constexpr WORD SB_PAGEDOWN = 3;
constexpr WORD SB_THUMBPOSITION = 4;
constexpr WORD SB_THUMBTRACK = 5;
constexpr WORD SB_TOP = 6;
constexpr WORD SB_BOTTOM = 7;
constexpr WORD SB_ENDSCROLL = 8;

// ---------------------------------------------------------------- trackbar
constexpr char TRACKBAR_CLASSW[] = "msctls_trackbar32";
constexpr DWORD TBS_AUTOTICKS = 0x0001;
constexpr DWORD TBS_VERT = 0x0002;
// Zero: a trackbar is horizontal when TBS_VERT is absent, so test for that bit instead.
constexpr DWORD TBS_HORZ = 0x0000;
constexpr DWORD TBS_NOTICKS = 0x0010;
// WM_USER itself. Trackbar, up-down control and property sheet all number from there, so their
// messages must go to the right kind of window.
constexpr UINT TBM_GETPOS = WM_USER;
constexpr UINT TBM_GETRANGEMIN = WM_USER + 1;
constexpr UINT TBM_GETRANGEMAX = WM_USER + 2;
constexpr UINT TBM_SETPOS = WM_USER + 5;      // wParam: redraw; lParam: position
// The minimum is in the low word, the reverse of UDM_SETRANGE: 0 to 100 is 0x00640000.
constexpr UINT TBM_SETRANGE = WM_USER + 6;    // lParam MAKELONG(min, max)
constexpr UINT TBM_SETRANGEMIN = WM_USER + 7;
constexpr UINT TBM_SETRANGEMAX = WM_USER + 8;
constexpr UINT TBM_SETTICFREQ = WM_USER + 20;
constexpr UINT TBM_SETPAGESIZE = WM_USER + 21;
constexpr UINT TBM_GETPAGESIZE = WM_USER + 22;
constexpr UINT TBM_SETLINESIZE = WM_USER + 23;
constexpr UINT TBM_GETLINESIZE = WM_USER + 24;
constexpr WORD TB_LINEUP = 0;
constexpr WORD TB_LINEDOWN = 1;
constexpr WORD TB_PAGEUP = 2;
constexpr WORD TB_PAGEDOWN = 3;
constexpr WORD TB_THUMBPOSITION = 4;
constexpr WORD TB_THUMBTRACK = 5;
constexpr WORD TB_TOP = 6;
constexpr WORD TB_BOTTOM = 7;
constexpr WORD TB_ENDTRACK = 8;

// ---------------------------------------------------------------- property sheets
struct _PSP;
using HPROPSHEETPAGE = _PSP*;
// Declared ahead because the callback type below takes a pointer to it, while the structure itself
// holds such a callback.
struct PROPSHEETPAGEW;
using LPFNPSPCALLBACKW = UINT (*)(HWND, UINT, PROPSHEETPAGEW*);
using PFNPROPSHEETCALLBACK = int (*)(HWND, UINT, LPARAM);

constexpr DWORD PSP_DEFAULT = 0x00000000;
constexpr DWORD PSP_DLGINDIRECT = 0x00000001;
constexpr DWORD PSP_USETITLE = 0x00000008;
constexpr DWORD PSP_USECALLBACK = 0x00000080;
constexpr DWORD PSP_HIDEHEADER = 0x00000800;
constexpr DWORD PSP_USEHEADERTITLE = 0x00001000;
constexpr DWORD PSP_USEHEADERSUBTITLE = 0x00002000;
constexpr UINT PSPCB_ADDREF = 0;
constexpr UINT PSPCB_RELEASE = 1;
constexpr UINT PSPCB_CREATE = 2;

struct PROPSHEETPAGEW {
  // Set by the initializer, like the other size fields; an aggregate that is zeroed afterwards
  // loses it.
  DWORD dwSize = sizeof(PROPSHEETPAGEW);
  // PSP_ bits say which of the optional members below are meant, so filling in a title or callback
  // without its flag is not enough.
  DWORD dwFlags = PSP_DEFAULT;
  HINSTANCE hInstance = nullptr;
  const char* pszTemplate = nullptr;       // a registered template's id
  const DialogTemplate* pResource = nullptr;  // PSP_DLGINDIRECT
  const char* pszTitle = nullptr;          // PSP_USETITLE; else the template's title
  DLGPROC pfnDlgProc = nullptr;
  LPARAM lParam = 0;
  LPFNPSPCALLBACKW pfnCallback = nullptr;  // PSP_USECALLBACK
  // Goes with PSP_USEHEADERTITLE, and the subtitle below with PSP_USEHEADERSUBTITLE.
  const char* pszHeaderTitle = nullptr;
  const char* pszHeaderSubTitle = nullptr;
};
using PROPSHEETPAGE = PROPSHEETPAGEW;

constexpr DWORD PSH_DEFAULT = 0x00000000;
constexpr DWORD PSH_PROPTITLE = 0x00000001;
constexpr DWORD PSH_PROPSHEETPAGE = 0x00000008;
constexpr DWORD PSH_WIZARDHASFINISH = 0x00000010;
constexpr DWORD PSH_WIZARD = 0x00000020;
constexpr DWORD PSH_USEPSTARTPAGE = 0x00000040;
constexpr DWORD PSH_NOAPPLYNOW = 0x00000080;
constexpr DWORD PSH_USECALLBACK = 0x00000100;
constexpr DWORD PSH_MODELESS = 0x00000400;
constexpr DWORD PSH_WIZARD97 = 0x01000000;
constexpr DWORD PSH_NOCONTEXTHELP = 0x02000000;

struct PROPSHEETHEADERW {
  DWORD dwSize = sizeof(PROPSHEETHEADERW);
  DWORD dwFlags = PSH_DEFAULT;
  HWND hwndParent = nullptr;
  HINSTANCE hInstance = nullptr;
  HICON hIcon = nullptr;
  const char* pszCaption = nullptr;
  // The number of entries in whichever array is used, ppsp or phpage.
  UINT nPages = 0;
  // Counts from 0.
  UINT nStartPage = 0;
  // This and phpage are separate members here, so PSH_PROPSHEETPAGE alone decides which one is
  // meant, not which one is filled in.
  const PROPSHEETPAGEW* ppsp = nullptr;  // PSH_PROPSHEETPAGE
  HPROPSHEETPAGE* phpage = nullptr;      // else
  PFNPROPSHEETCALLBACK pfnCallback = nullptr;
};
using PROPSHEETHEADER = PROPSHEETHEADERW;

constexpr UINT PSCB_INITIALIZED = 1;
constexpr UINT PSCB_PRECREATE = 2;

// The notices run from PSN_SETACTIVE at -200 to PSN_QUERYCANCEL at -209, with no code at -204.
constexpr UINT PSN_FIRST = UINT(-200);
constexpr UINT PSN_SETACTIVE = PSN_FIRST - 0;
constexpr UINT PSN_KILLACTIVE = PSN_FIRST - 1;
constexpr UINT PSN_APPLY = PSN_FIRST - 2;
constexpr UINT PSN_RESET = PSN_FIRST - 3;
constexpr UINT PSN_HELP = PSN_FIRST - 5;
constexpr UINT PSN_WIZBACK = PSN_FIRST - 6;
constexpr UINT PSN_WIZNEXT = PSN_FIRST - 7;
constexpr UINT PSN_WIZFINISH = PSN_FIRST - 8;
constexpr UINT PSN_QUERYCANCEL = PSN_FIRST - 9;
// Zero accepts, so a page that leaves a notice unanswered agrees to it.
constexpr LRESULT PSNRET_NOERROR = 0;
constexpr LRESULT PSNRET_INVALID = 1;
constexpr LRESULT PSNRET_INVALID_NOCHANGEPAGE = 2;

struct PSHNOTIFY {
  // First member, for the same cast as in the other notification structures.
  NMHDR hdr;
  LPARAM lParam = 0;
};
using LPPSHNOTIFY = PSHNOTIFY*;

// The same number as UDM_SETRANGE (WM_USER + 101): sent to an up-down control by mistake, it would
// be taken as a range.
constexpr UINT PSM_SETCURSEL = WM_USER + 101;
constexpr UINT PSM_REMOVEPAGE = WM_USER + 102;
constexpr UINT PSM_ADDPAGE = WM_USER + 103;
constexpr UINT PSM_CHANGED = WM_USER + 104;
constexpr UINT PSM_CANCELTOCLOSE = WM_USER + 107;
constexpr UINT PSM_QUERYSIBLINGS = WM_USER + 108;
constexpr UINT PSM_UNCHANGED = WM_USER + 109;
constexpr UINT PSM_APPLY = WM_USER + 110;
constexpr UINT PSM_SETWIZBUTTONS = WM_USER + 112;
constexpr UINT PSM_PRESSBUTTON = WM_USER + 113;
constexpr UINT PSM_SETCURSELID = WM_USER + 114;
constexpr UINT PSM_GETTABCONTROL = WM_USER + 116;
constexpr UINT PSM_GETCURRENTPAGEHWND = WM_USER + 118;
constexpr UINT PSM_SETTITLEW = WM_USER + 120;
constexpr UINT PSM_SETFINISHTEXTW = WM_USER + 121;
constexpr UINT PSM_INDEXTOHWND = WM_USER + 129;
constexpr UINT PSM_HWNDTOINDEX = WM_USER + 130;
constexpr UINT PSM_INDEXTOPAGE = WM_USER + 132;
constexpr UINT PSM_IDTOINDEX = WM_USER + 133;
constexpr UINT PSM_INDEXTOID = WM_USER + 134;
constexpr UINT PSM_GETRESULT = WM_USER + 135;

// Bits to be combined for PSM_SETWIZBUTTONS: back and next together are 3.
constexpr DWORD PSWIZB_BACK = 0x00000001;
constexpr DWORD PSWIZB_NEXT = 0x00000002;
constexpr DWORD PSWIZB_FINISH = 0x00000004;
constexpr DWORD PSWIZB_DISABLEDFINISH = 0x00000008;

// Ordinals for PSM_PRESSBUTTON, not the bits above. The two are easily confused, as 2 is
// PSBTN_FINISH here but PSWIZB_NEXT there.
constexpr int PSBTN_BACK = 0;
constexpr int PSBTN_NEXT = 1;
constexpr int PSBTN_FINISH = 2;
constexpr int PSBTN_OK = 3;
constexpr int PSBTN_APPLYNOW = 4;
constexpr int PSBTN_CANCEL = 5;

// The sheet's own controls.
constexpr int ID_APPLY_NOW = 0x3021;
constexpr int ID_WIZBACK = 0x3023;
constexpr int ID_WIZNEXT = 0x3024;
constexpr int ID_WIZFINISH = 0x3025;
constexpr int IDC_TABCONTROL = 0x3020;

HPROPSHEETPAGE CreatePropertySheetPageW(const PROPSHEETPAGEW* page);
BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page);
// A modal sheet: 1 after OK, Finish or Apply took, 0 after Cancel, -1 when
// it could not be made. A modeless one (PSH_MODELESS): the sheet window.
INT_PTR PropertySheetW(const PROPSHEETHEADERW* header);

inline BOOL PropSheet_SetWizButtons(HWND sheet, DWORD flags) {
  // The flags travel in lParam and wParam stays 0, unlike PropSheet_PressButton, whose argument is
  // in wParam.
  return BOOL(SendMessageW(sheet, PSM_SETWIZBUTTONS, 0, LPARAM(flags)));
}
inline HWND PropSheet_GetCurrentPageHwnd(HWND sheet) {
  return reinterpret_cast<HWND>(SendMessageW(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
}
inline BOOL PropSheet_SetCurSel(HWND sheet, HPROPSHEETPAGE page, int index) {
  // The message wants the index in wParam and the page handle in lParam, the reverse of the order
  // of the arguments here.
  return BOOL(SendMessageW(sheet, PSM_SETCURSEL, WPARAM(index), LPARAM(page)));
}
inline BOOL PropSheet_PressButton(HWND sheet, int button) {
  return BOOL(SendMessageW(sheet, PSM_PRESSBUTTON, WPARAM(button), 0));
}
// The window passed in wParam is the page that changed, not the sheet.
inline void PropSheet_Changed(HWND sheet, HWND page) { SendMessageW(sheet, PSM_CHANGED, WPARAM(page), 0); }
inline HWND PropSheet_GetTabControl(HWND sheet) {
  return reinterpret_cast<HWND>(SendMessageW(sheet, PSM_GETTABCONTROL, 0, 0));
}

// ---------------------------------------------------------------- month calendar
// One month: a title with the arrows to the months before and after, the
// days in weeks from Sunday; a click on a day selects it (MCN_SELCHANGE,
// MCN_SELECT).
constexpr char MONTHCAL_CLASSW[] = "SysMonthCal32";
constexpr DWORD ICC_DATE_CLASSES = 0x00000100;
// The same base as LVM_FIRST; only the window class tells the messages apart.
constexpr UINT MCM_FIRST = 0x1000;
constexpr UINT MCM_GETCURSEL = MCM_FIRST + 1;  // lParam SYSTEMTIME*
constexpr UINT MCM_SETCURSEL = MCM_FIRST + 2;  // lParam SYSTEMTIME*: FALSE for no such day
constexpr UINT MCM_GETMINREQRECT = MCM_FIRST + 9;  // lParam RECT*
constexpr UINT MCM_SETTODAY = MCM_FIRST + 12;
constexpr UINT MCM_GETTODAY = MCM_FIRST + 13;
constexpr UINT MCN_FIRST = UINT(-746);
// -749, below MCN_SELECT at -746, which is the base itself.
constexpr UINT MCN_SELCHANGE = MCN_FIRST - 3;
constexpr UINT MCN_SELECT = MCN_FIRST;
struct NMSELCHANGE {
  // Named nmhdr here rather than hdr, but still the first member, as the cast from the NMHDR
  // pointer requires.
  NMHDR nmhdr;
  SYSTEMTIME stSelStart;
  SYSTEMTIME stSelEnd;
};

#include "platform/ui/commbars.h"
