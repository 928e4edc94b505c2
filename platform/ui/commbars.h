// The bars of the common controls: toolbar, status bar, rebar and
// tooltips, each a window class drawn by this layer. Included by
// commctrl.h; the same rules hold (WM_NOTIFY to the parent, UTF-8 texts).
#pragma once

#include "platform/ui/window.h"
#include "platform/ui/wingdi.h"

#include <cstdint>

// Styles the bars share.
constexpr DWORD CCS_TOP = 0x00000001;
// The lowest two bits are one field: CCS_BOTTOM is 3 and contains both CCS_TOP and CCS_NOMOVEY.
// Compare under the mask 3; a test of single bits takes a bottom bar for a top one.
constexpr DWORD CCS_NOMOVEY = 0x00000002;
constexpr DWORD CCS_BOTTOM = 0x00000003;
// The bar keeps the size it was given instead of working out its own.
constexpr DWORD CCS_NORESIZE = 0x00000004;
constexpr DWORD CCS_NOPARENTALIGN = 0x00000008;
// Leaves out the line along the bar's top edge. CreateSimpleReBarCtrl sets it when no border is
// asked for.
constexpr DWORD CCS_NODIVIDER = 0x00000040;
// A range apart from the WM_USER messages, for those that several control classes share;
// SB_SETBKCOLOR is such a message under another name.
constexpr UINT CCM_FIRST = 0x2000;
constexpr UINT CCM_SETBKCOLOR = CCM_FIRST + 1;

// ---------------------------------------------------------------- tooltips
constexpr char TOOLTIPS_CLASSW[] = "tooltips_class32";
// Shows tips even while the window that owns the tooltip is inactive.
constexpr DWORD TTS_ALWAYSTIP = 0x01;
// Keeps a '&' in the text instead of treating it as a mnemonic mark.
constexpr DWORD TTS_NOPREFIX = 0x02;

constexpr UINT TTF_IDISHWND = 0x0001;
constexpr UINT TTF_CENTERTIP = 0x0002;
// The tooltip watches the tool window's mouse messages itself. Without this flag the program has
// to hand them over with TTM_RELAYEVENT.
constexpr UINT TTF_SUBCLASS = 0x0010;
// The program shows such a tip with TTM_TRACKACTIVATE and moves it with TTM_TRACKPOSITION;
// hovering does not bring it up.
constexpr UINT TTF_TRACK = 0x0020;
constexpr UINT TTF_ABSOLUTE = 0x0080;
constexpr UINT TTF_TRANSPARENT = 0x0100;

// Numbers from WM_USER on have a meaning only within one window class: WM_USER + 1 is TTM_ACTIVATE
// to a tooltip but TB_ENABLEBUTTON to a toolbar. Check the class before sending one.
constexpr UINT TTM_ACTIVATE = WM_USER + 1;
// wParam is one of the TTDT_ values below, lParam the time in milliseconds.
constexpr UINT TTM_SETDELAYTIME = WM_USER + 3;
constexpr UINT TTM_RELAYEVENT = WM_USER + 7;  // lParam: the MSG
constexpr UINT TTM_GETTOOLCOUNT = WM_USER + 13;
constexpr UINT TTM_TRACKACTIVATE = WM_USER + 17;  // wParam on/off, lParam the TTTOOLINFOW
constexpr UINT TTM_TRACKPOSITION = WM_USER + 18;  // lParam MAKELPARAM(x, y), screen
constexpr UINT TTM_GETDELAYTIME = WM_USER + 21;
// Setting a width also lets a long text break into several lines.
constexpr UINT TTM_SETMAXTIPWIDTH = WM_USER + 24;
constexpr UINT TTM_POP = WM_USER + 28;
constexpr UINT TTM_UPDATE = WM_USER + 29;
constexpr UINT TTM_ADJUSTRECT = WM_USER + 31;  // wParam larger, lParam RECT*
// A tool is known by its hwnd and uId together, so later messages about it must carry the same
// pair.
constexpr UINT TTM_ADDTOOLW = WM_USER + 50;
constexpr UINT TTM_DELTOOLW = WM_USER + 51;
constexpr UINT TTM_NEWTOOLRECTW = WM_USER + 52;
constexpr UINT TTM_GETTOOLINFOW = WM_USER + 53;
constexpr UINT TTM_GETTEXTW = WM_USER + 56;  // wParam buffer size, lParam TTTOOLINFOW
constexpr UINT TTM_UPDATETIPTEXTW = WM_USER + 57;
// The names without W are the same messages, not a second set with another text encoding.
constexpr UINT TTM_ADDTOOL = TTM_ADDTOOLW;
constexpr UINT TTM_DELTOOL = TTM_DELTOOLW;
constexpr UINT TTM_UPDATETIPTEXT = TTM_UPDATETIPTEXTW;

// Sets the other three times together from one value. TTDT_INITIAL is the wait before a tip,
// TTDT_AUTOPOP how long it stays and TTDT_RESHOW the wait when moving on to the next tool.
constexpr DWORD TTDT_AUTOMATIC = 0;
constexpr DWORD TTDT_RESHOW = 1;
constexpr DWORD TTDT_AUTOPOP = 2;
constexpr DWORD TTDT_INITIAL = 3;

// Notification codes are negative numbers kept in an unsigned type: this one is 0xFFFFFDF8.
// Subtracting goes further from zero, so TTN_SHOW is -521.
constexpr UINT TTN_FIRST = UINT(-520);
constexpr UINT TTN_SHOW = TTN_FIRST - 1;  // answer non-zero when the handler placed the tip
constexpr UINT TTN_POP = TTN_FIRST - 2;
// Asks for the text of a tool that was added with LPSTR_TEXTCALLBACKW.
constexpr UINT TTN_GETDISPINFOW = TTN_FIRST - 10;
constexpr UINT TTN_GETDISPINFO = TTN_GETDISPINFOW;
constexpr UINT TTN_NEEDTEXTW = TTN_GETDISPINFOW;

struct TTTOOLINFOW {
  // Filled in by default here and in the other sized structures below, so callers need not set it.
  UINT cbSize = sizeof(TTTOOLINFOW);
  UINT uFlags = 0;
  HWND hwnd = nullptr;  // the window the tool lies in and that is told
  UINT_PTR uId = 0;     // the tool's id, or its window with TTF_IDISHWND
  RECT rect;            // in hwnd's client coordinates
  HINSTANCE hinst = nullptr;
  char* lpszText = nullptr;  // LPSTR_TEXTCALLBACKW: asked for each time
  LPARAM lParam = 0;
  void* lpReserved = nullptr;
};
using TOOLINFOW = TTTOOLINFOW;
using TOOLINFO = TTTOOLINFOW;

// The handler answers by pointing lpszText at a text of its own, which must outlive the handler,
// or by writing into szText, which holds 79 bytes and the terminator.
struct NMTTDISPINFOW {
  NMHDR hdr;  // idFrom: the tool's id
  char* lpszText = nullptr;
  char szText[80] = {};
  HINSTANCE hinst = nullptr;
  UINT uFlags = 0;
  LPARAM lParam = 0;
};
using NMTTDISPINFO = NMTTDISPINFOW;
using LPNMTTDISPINFOW = NMTTDISPINFOW*;
using TOOLTIPTEXTW = NMTTDISPINFOW;
using LPTOOLTIPTEXT = NMTTDISPINFOW*;

// ---------------------------------------------------------------- toolbar
constexpr char TOOLBARCLASSNAMEW[] = "ToolbarWindow32";
constexpr char TOOLBARCLASSNAME[] = "ToolbarWindow32";

// These share the low style word with the CCS_ styles, which stay below 0x0100, so both kinds can
// be combined.
constexpr DWORD TBSTYLE_TOOLTIPS = 0x0100;
constexpr DWORD TBSTYLE_WRAPABLE = 0x0200;
constexpr DWORD TBSTYLE_FLAT = 0x0800;
// Puts a button's text to the right of its picture instead of below it.
constexpr DWORD TBSTYLE_LIST = 0x1000;
constexpr DWORD TBSTYLE_TRANSPARENT = 0x8000;

// Extended styles are set by TB_SETEXTENDEDSTYLE, not at creation. wParam is the mask of bits to
// change and lParam their new values, which is why AddSimpleReBarBandCtrl passes the same flag
// twice.
constexpr DWORD TBSTYLE_EX_DRAWDDARROWS = 0x00000001;
// Together with TBSTYLE_LIST, only buttons with BTNS_SHOWTEXT show their text beside the picture.
constexpr DWORD TBSTYLE_EX_MIXEDBUTTONS = 0x00000008;
constexpr DWORD TBSTYLE_EX_HIDECLIPPEDBUTTONS = 0x00000010;
constexpr DWORD TBSTYLE_EX_DOUBLEBUFFER = 0x00000080;

// Zero, so it cannot be tested with '&': a plain button is one without the other kinds' bits.
constexpr BYTE BTNS_BUTTON = 0x00;
constexpr BYTE BTNS_SEP = 0x01;
constexpr BYTE BTNS_CHECK = 0x02;
constexpr BYTE BTNS_GROUP = 0x04;
// 0x06: a button that stays down until another of its group is pressed. A group is a run of
// neighbouring buttons with this style.
constexpr BYTE BTNS_CHECKGROUP = BTNS_GROUP | BTNS_CHECK;
constexpr BYTE BTNS_DROPDOWN = 0x08;
constexpr BYTE BTNS_AUTOSIZE = 0x10;
constexpr BYTE BTNS_NOPREFIX = 0x20;
constexpr BYTE BTNS_SHOWTEXT = 0x40;
// The whole button opens the drop-down, while BTNS_DROPDOWN may have a separate arrow for it.
constexpr BYTE BTNS_WHOLEDROPDOWN = 0x80;
constexpr BYTE TBSTYLE_BUTTON = BTNS_BUTTON;
constexpr BYTE TBSTYLE_SEP = BTNS_SEP;
constexpr BYTE TBSTYLE_CHECK = BTNS_CHECK;
constexpr BYTE TBSTYLE_DROPDOWN = BTNS_DROPDOWN;
constexpr BYTE TBSTYLE_AUTOSIZE = BTNS_AUTOSIZE;

constexpr BYTE TBSTATE_CHECKED = 0x01;
constexpr BYTE TBSTATE_PRESSED = 0x02;
// A TBBUTTON starts with fsState 0, so a new button is disabled unless this bit is set.
constexpr BYTE TBSTATE_ENABLED = 0x04;
constexpr BYTE TBSTATE_HIDDEN = 0x08;
constexpr BYTE TBSTATE_INDETERMINATE = 0x10;
// The button after this one starts a new row.
constexpr BYTE TBSTATE_WRAP = 0x20;

// Some toolbar messages name a button by command, others by index. For the third button of a
// command bar these are 0xFF02 and 2, and the wrong kind reaches another button or none.
constexpr UINT TB_ENABLEBUTTON = WM_USER + 1;  // wParam command, lParam on
constexpr UINT TB_CHECKBUTTON = WM_USER + 2;
constexpr UINT TB_PRESSBUTTON = WM_USER + 3;
constexpr UINT TB_HIDEBUTTON = WM_USER + 4;
constexpr UINT TB_INDETERMINATE = WM_USER + 5;
constexpr UINT TB_ISBUTTONENABLED = WM_USER + 9;
constexpr UINT TB_ISBUTTONCHECKED = WM_USER + 10;
constexpr UINT TB_ISBUTTONPRESSED = WM_USER + 11;
constexpr UINT TB_ISBUTTONHIDDEN = WM_USER + 12;
// Replaces all state bits at once: sending TBSTATE_CHECKED alone also disables the button.
constexpr UINT TB_SETSTATE = WM_USER + 17;  // wParam command, lParam state
constexpr UINT TB_GETSTATE = WM_USER + 18;  // -1 for no such button
constexpr UINT TB_DELETEBUTTON = WM_USER + 22;  // wParam index
constexpr UINT TB_GETBUTTON = WM_USER + 23;     // wParam index, lParam TBBUTTON*
constexpr UINT TB_BUTTONCOUNT = WM_USER + 24;
// Turns a command into an index for the messages that need one; negative when there is no such
// button.
constexpr UINT TB_COMMANDTOINDEX = WM_USER + 25;
constexpr UINT TB_GETITEMRECT = WM_USER + 29;      // wParam index, lParam RECT*
constexpr UINT TB_BUTTONSTRUCTSIZE = WM_USER + 30;
constexpr UINT TB_SETBUTTONSIZE = WM_USER + 31;    // lParam MAKELONG(cx, cy)
constexpr UINT TB_SETBITMAPSIZE = WM_USER + 32;    // lParam MAKELONG(cx, cy)
constexpr UINT TB_AUTOSIZE = WM_USER + 33;
constexpr UINT TB_GETTOOLTIPS = WM_USER + 35;
constexpr UINT TB_SETTOOLTIPS = WM_USER + 36;
constexpr UINT TB_SETIMAGELIST = WM_USER + 48;     // the previous list
constexpr UINT TB_GETIMAGELIST = WM_USER + 49;
constexpr UINT TB_GETRECT = WM_USER + 51;          // wParam command, lParam RECT*
constexpr UINT TB_SETHOTIMAGELIST = WM_USER + 52;
constexpr UINT TB_GETHOTIMAGELIST = WM_USER + 53;
constexpr UINT TB_SETDISABLEDIMAGELIST = WM_USER + 54;
constexpr UINT TB_GETDISABLEDIMAGELIST = WM_USER + 55;
constexpr UINT TB_SETSTYLE = WM_USER + 56;
constexpr UINT TB_GETSTYLE = WM_USER + 57;
constexpr UINT TB_GETBUTTONSIZE = WM_USER + 58;
// wParam is the largest number of text lines on a button; the command bar sends 1 to keep its menu
// names on one line.
constexpr UINT TB_SETMAXTEXTROWS = WM_USER + 60;
constexpr UINT TB_GETBUTTONINFOW = WM_USER + 63;  // wParam command (or index), lParam TBBUTTONINFOW*
constexpr UINT TB_SETBUTTONINFOW = WM_USER + 64;
constexpr UINT TB_INSERTBUTTONW = WM_USER + 67;   // wParam index, lParam TBBUTTON*
constexpr UINT TB_ADDBUTTONSW = WM_USER + 68;     // wParam count, lParam TBBUTTON[]
constexpr UINT TB_HITTEST = WM_USER + 69;         // lParam POINT*: index, or negative
constexpr UINT TB_GETHOTITEM = WM_USER + 71;
// wParam is an index; -1 leaves no button hot.
constexpr UINT TB_SETHOTITEM = WM_USER + 72;
// The length leaves out the terminator, so a buffer needs one byte more than the null call
// answers.
constexpr UINT TB_GETBUTTONTEXTW = WM_USER + 75;  // wParam command, lParam buffer or null: its length
// Answers the index of the first string added, which is what a button's iString then refers to.
constexpr UINT TB_ADDSTRINGW = WM_USER + 77;      // lParam: strings each ended by 0, the list by 00
constexpr UINT TB_GETMAXSIZE = WM_USER + 83;      // lParam SIZE*
constexpr UINT TB_SETEXTENDEDSTYLE = WM_USER + 84;
constexpr UINT TB_GETEXTENDEDSTYLE = WM_USER + 85;
constexpr UINT TB_GETIDEALSIZE = WM_USER + 99;    // wParam FALSE: width, lParam SIZE*
constexpr UINT TB_GETBUTTONINFO = TB_GETBUTTONINFOW;
constexpr UINT TB_SETBUTTONINFO = TB_SETBUTTONINFOW;
constexpr UINT TB_INSERTBUTTON = TB_INSERTBUTTONW;
constexpr UINT TB_ADDBUTTONS = TB_ADDBUTTONSW;
constexpr UINT TB_GETBUTTONTEXT = TB_GETBUTTONTEXTW;
constexpr UINT TB_ADDSTRING = TB_ADDSTRINGW;

struct TBBUTTON {
  int iBitmap = 0;
  int idCommand = 0;
  BYTE fsState = 0;
  BYTE fsStyle = 0;
  BYTE bReserved[6] = {};
  uintptr_t dwData = 0;
  intptr_t iString = -1;  // a string's index (TB_ADDSTRING), or the text itself
};
using LPTBBUTTON = TBBUTTON*;

// dwMask names the fields that are read or filled; the others are left alone.
constexpr DWORD TBIF_IMAGE = 0x00000001;
constexpr DWORD TBIF_TEXT = 0x00000002;
constexpr DWORD TBIF_STATE = 0x00000004;
constexpr DWORD TBIF_STYLE = 0x00000008;
constexpr DWORD TBIF_LPARAM = 0x00000010;
constexpr DWORD TBIF_COMMAND = 0x00000020;
constexpr DWORD TBIF_SIZE = 0x00000040;
// Makes wParam an index instead of a command, for both reading and setting.
constexpr DWORD TBIF_BYINDEX = 0x80000000;

struct TBBUTTONINFOW {
  UINT cbSize = sizeof(TBBUTTONINFOW);
  DWORD dwMask = 0;
  int idCommand = 0;
  int iImage = 0;
  BYTE fsState = 0;
  BYTE fsStyle = 0;
  WORD cx = 0;
  uintptr_t lParam = 0;
  char* pszText = nullptr;
  int cchText = 0;
};
using TBBUTTONINFO = TBBUTTONINFOW;

constexpr UINT TBN_FIRST = UINT(-700);
// Code -710. The handler's answer is one of the TBDDRET_ values below.
constexpr UINT TBN_DROPDOWN = TBN_FIRST - 10;
constexpr UINT TBN_HOTITEMCHANGE = TBN_FIRST - 13;
// Zero means that the handler dealt with the drop-down. TBDDRET_NODEFAULT says it did not, and
// TBDDRET_TREATPRESSED asks for the press to count as an ordinary click.
constexpr LRESULT TBDDRET_DEFAULT = 0;
constexpr LRESULT TBDDRET_NODEFAULT = 1;
constexpr LRESULT TBDDRET_TREATPRESSED = 2;
constexpr DWORD HICF_MOUSE = 0x00000001;
// The mouse has left the buttons, so idNew names none.
constexpr DWORD HICF_LEAVING = 0x00000020;

struct NMTOOLBARW {
  NMHDR hdr;
  int iItem = 0;  // the button's command
  TBBUTTON tbButton;
  int cchText = 0;
  char* pszText = nullptr;
  RECT rcButton;  // in the toolbar's client coordinates
};
using NMTOOLBAR = NMTOOLBARW;
using LPNMTOOLBAR = NMTOOLBARW*;
struct NMTBHOTITEM {
  NMHDR hdr;
  int idOld = 0;
  int idNew = 0;
  DWORD dwFlags = 0;
};

// ---------------------------------------------------------------- status bar
constexpr char STATUSCLASSNAMEW[] = "msctls_statusbar32";
constexpr char STATUSCLASSNAME[] = "msctls_statusbar32";
constexpr DWORD SBARS_SIZEGRIP = 0x0100;
constexpr DWORD SBARS_TOOLTIPS = 0x0800;

// Edges are measured from the bar's left, not from the part before: {100, 200, -1} makes parts of
// 0 to 100, 100 to 200 and the rest.
constexpr UINT SB_SETPARTS = WM_USER + 4;   // wParam count, lParam int[] right edges (-1: to the end)
constexpr UINT SB_GETPARTS = WM_USER + 6;
constexpr UINT SB_GETBORDERS = WM_USER + 7;
constexpr UINT SB_SETMINHEIGHT = WM_USER + 8;
// Switches between the parts and a single text across the whole bar.
constexpr UINT SB_SIMPLE = WM_USER + 9;
constexpr UINT SB_GETRECT = WM_USER + 10;
// The part sits in the low byte and the flags above it: part 2 without borders is 0x0102.
constexpr UINT SB_SETTEXTW = WM_USER + 11;  // wParam part | SBT_ flags, lParam text
constexpr UINT SB_GETTEXTLENGTHW = WM_USER + 12;
constexpr UINT SB_GETTEXTW = WM_USER + 13;
constexpr UINT SB_ISSIMPLE = WM_USER + 14;
constexpr UINT SB_SETTIPTEXTW = WM_USER + 17;
constexpr UINT SB_GETTIPTEXTW = WM_USER + 19;  // wParam MAKEWPARAM(part, size)
constexpr UINT SB_SETBKCOLOR = CCM_SETBKCOLOR;
constexpr UINT SB_SETTEXT = SB_SETTEXTW;
constexpr UINT SB_GETTEXT = SB_GETTEXTW;
constexpr UINT SB_GETTEXTLENGTH = SB_GETTEXTLENGTHW;
constexpr UINT SB_SETTIPTEXT = SB_SETTIPTEXTW;
constexpr UINT SB_GETTIPTEXT = SB_GETTIPTEXTW;
// Used as the part number, it addresses the text of simple mode, so it cannot serve as an ordinary
// part.
constexpr UINT SB_SIMPLEID = 0x00FF;
constexpr UINT SBT_NOBORDERS = 0x0100;
constexpr UINT SBT_POPOUT = 0x0200;

// ---------------------------------------------------------------- rebar
constexpr char REBARCLASSNAMEW[] = "ReBarWindow32";
constexpr char REBARCLASSNAME[] = "ReBarWindow32";
constexpr DWORD RBS_TOOLTIPS = 0x0100;
// Each row is as high as its own bands need; without it all rows take the height of the tallest
// band.
constexpr DWORD RBS_VARHEIGHT = 0x0200;
constexpr DWORD RBS_BANDBORDERS = 0x0400;
constexpr DWORD RBS_FIXEDORDER = 0x0800;
constexpr DWORD RBS_REGISTERDROP = 0x1000;
constexpr DWORD RBS_AUTOSIZE = 0x2000;
constexpr DWORD RBS_DBLCLKTOGGLE = 0x8000;

// The band starts a new row instead of following the one before.
constexpr UINT RBBS_BREAK = 0x0001;
constexpr UINT RBBS_FIXEDSIZE = 0x0002;
constexpr UINT RBBS_CHILDEDGE = 0x0004;
constexpr UINT RBBS_HIDDEN = 0x0008;
constexpr UINT RBBS_GRIPPERALWAYS = 0x0080;
constexpr UINT RBBS_NOGRIPPER = 0x0100;
// The chevron appears when the band is narrower than cxIdeal, so that field has to be given too.
constexpr UINT RBBS_USECHEVRON = 0x0200;
constexpr UINT RBBS_HIDETITLE = 0x0400;

// fMask says which fields of REBARBANDINFOW count, and a field whose bit is missing is ignored.
// RBBIM_SIZE covers the band's width, RBBIM_CHILDSIZE the child's least width and height,
// RBBIM_IDEALSIZE cxIdeal.
constexpr UINT RBBIM_STYLE = 0x0001;
constexpr UINT RBBIM_COLORS = 0x0002;
constexpr UINT RBBIM_TEXT = 0x0004;
constexpr UINT RBBIM_IMAGE = 0x0008;
constexpr UINT RBBIM_CHILD = 0x0010;
constexpr UINT RBBIM_CHILDSIZE = 0x0020;
constexpr UINT RBBIM_SIZE = 0x0040;
constexpr UINT RBBIM_BACKGROUND = 0x0080;
constexpr UINT RBBIM_ID = 0x0100;
constexpr UINT RBBIM_IDEALSIZE = 0x0200;
constexpr UINT RBBIM_LPARAM = 0x0400;
constexpr UINT RBBIM_HEADERSIZE = 0x0800;

// Bands are named by index, and indexes shift when a band is inserted, deleted or moved. Keep the
// wID and ask RB_IDTOINDEX each time.
constexpr UINT RB_DELETEBAND = WM_USER + 2;
constexpr UINT RB_GETBARINFO = WM_USER + 3;
constexpr UINT RB_SETBARINFO = WM_USER + 4;
constexpr UINT RB_GETRECT = WM_USER + 9;       // wParam band index, lParam RECT*
constexpr UINT RB_INSERTBANDW = WM_USER + 10;  // wParam index (-1: last), lParam REBARBANDINFOW*
constexpr UINT RB_SETBANDINFOW = WM_USER + 11;
constexpr UINT RB_GETBANDCOUNT = WM_USER + 12;
constexpr UINT RB_GETROWCOUNT = WM_USER + 13;
constexpr UINT RB_GETROWHEIGHT = WM_USER + 14;
constexpr UINT RB_IDTOINDEX = WM_USER + 16;
constexpr UINT RB_SETBKCOLOR = WM_USER + 19;
constexpr UINT RB_GETBKCOLOR = WM_USER + 20;
constexpr UINT RB_GETBARHEIGHT = WM_USER + 27;
constexpr UINT RB_GETBANDINFOW = WM_USER + 28;
constexpr UINT RB_SHOWBAND = WM_USER + 35;  // wParam index, lParam show
constexpr UINT RB_INSERTBAND = RB_INSERTBANDW;
constexpr UINT RB_SETBANDINFO = RB_SETBANDINFOW;
constexpr UINT RB_GETBANDINFO = RB_GETBANDINFOW;

// With the defaults it sets no image list; CreateSimpleReBarCtrl sends it in that form.
struct REBARINFO {
  UINT cbSize = sizeof(REBARINFO);
  UINT fMask = 0;
  void* himl = nullptr;
};

struct REBARBANDINFOW {
  UINT cbSize = sizeof(REBARBANDINFOW);
  UINT fMask = 0;
  UINT fStyle = 0;
  COLORREF clrFore = 0, clrBack = 0;
  char* lpText = nullptr;
  UINT cch = 0;  // the buffer's size for RB_GETBANDINFO
  int iImage = 0;
  HWND hwndChild = nullptr;
  UINT cxMinChild = 0, cyMinChild = 0;
  UINT cx = 0;  // the band's width
  HBITMAP hbmBack = nullptr;
  UINT wID = 0;
  // For a child whose height may change: the height to start with, the largest one and the step
  // between them.
  UINT cyChild = 0, cyMaxChild = 0, cyIntegral = 0;
  UINT cxIdeal = 0;
  LPARAM lParam = 0;
  UINT cxHeader = 0;
};
using REBARBANDINFO = REBARBANDINFOW;

// RBN_HEIGHTCHANGE is this number itself, -831; RBN_CHEVRONPUSHED is -841.
constexpr UINT RBN_FIRST = UINT(-831);
constexpr UINT RBN_HEIGHTCHANGE = RBN_FIRST - 0;
constexpr UINT RBN_AUTOSIZE = RBN_FIRST - 3;
constexpr UINT RBN_CHEVRONPUSHED = RBN_FIRST - 10;

// Names the band by index and by id, and says where its chevron lies, so that the parent can open
// a menu of the hidden buttons there.
struct NMREBARCHEVRON {
  NMHDR hdr;
  UINT uBand = 0;
  UINT wID = 0;
  LPARAM lParam = 0;
  RECT rc;  // the chevron, in the rebar's client coordinates
  LPARAM lParamNM = 0;
};
// rcTarget is the space the rebar was to fit and rcActual what it took; fChanged tells whether the
// layout changed.
struct NMRBAUTOSIZE {
  NMHDR hdr;
  BOOL fChanged = FALSE;
  RECT rcTarget;
  RECT rcActual;
};
