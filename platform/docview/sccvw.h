// The viewer component's contract (libqorDocView.so): the window messages,
// notifications and blocks through which a program drives it, in place of
// the outside document-viewer library.
//
// Loading the library registers the window classes "SCCVIEWER" (the viewer
// a program creates, usually by superclassing it) and "SCCDISPLAY" (the
// viewer's one child, which draws the document and takes the keys). The
// viewer sends its notifications to its parent window.
//
// Text: a document's text is UTF-8 and comes in chunks (one per PDF page;
// text and HTML in chunks of at most 64 KiB cut at line ends). A text
// position is a byte offset into the whole document's text; a position
// (`SCCVWPOS`) is the component's own 16 bytes that name a place in the
// shown document.
//
// Blocks are C structures in the order of their fields. Fields that carry
// an address or a memory handle are pointer-sized, so each block's size
// field holds `sizeof` its structure.
#pragma once

#include "platform/win/globalmem.h"
#include "platform/win/types.h"

// ---- messages to the viewer
constexpr UINT SCCVW_CLOSEFILE = 2025;          // 0, 0: the document is closed
constexpr UINT SCCVW_SETDISPLAYINFO = 2034;     // 0, SCCVWDISPLAYINFO*
constexpr UINT SCCVW_ADDHIGHLIGHT = 2066;       // 1, SCCVWHIGHLIGHT*
constexpr UINT SCCVW_SEARCHNEXT = 2068;         // one of SCCVW_SEARCH_*, 17
constexpr UINT SCCVW_SETOPTION = 2074;          // 0, SCCVWOPTIONSPEC*
constexpr UINT SCCVW_VIEWFILE = 2076;           // 0, SCCVWVIEWFILE*
constexpr UINT SCCVW_GETRAWTEXT = 2085;         // 0, SCCVWGETRAWTEXT*: 0 when delivered
constexpr UINT SCCVW_MAPPOSITION = 2088;        // 0, SCCVWMAPPOSITION*

// ---- notifications to the viewer's parent
constexpr UINT SCCVW_DISPLAYREADY = 2134;       // the document is shown
constexpr UINT SCCVW_VIEWCHANGED = 2136;        // the shown part moved
constexpr UINT SCCVW_KEYDOWN = 2149;            // lParam: the virtual key; not 0 = handled
constexpr UINT SCCVW_RAWTEXTREADY = 2152;       // lParam: a chunk identifier, -1 = no text

// ---- messages of the component's own, for diagnostics and tests
// The selected highlight's index in document order, -1 when none; lParam,
// when not null, an SCCVWHIGHLIGHTINFO* filled for that highlight.
constexpr UINT SCCVW_GETSELECTION = 2190;
// wParam: a highlight's index; lParam: an SCCVWHIGHLIGHTINFO* filled for
// it. 0 when it exists, 25 when not.
constexpr UINT SCCVW_GETHIGHLIGHT = 2191;

// SCCVW_SEARCHNEXT's wParam, and its answer when there is no such match.
constexpr WPARAM SCCVW_SEARCH_FIRST = 8193;
constexpr WPARAM SCCVW_SEARCH_LAST = 8194;
constexpr WPARAM SCCVW_SEARCH_PREVIOUS = 8195;
constexpr WPARAM SCCVW_SEARCH_NEXT = 8196;
constexpr LPARAM SCCVW_SEARCH_HIGHLIGHTS = 17;
constexpr LRESULT SCCVW_NOMATCH = 25;

// Options: whether highlights are drawn, and whether text is gathered.
constexpr DWORD SCCVW_OPTION_HIGHLIGHTS = 338482;
constexpr DWORD SCCVW_OPTION_RAWTEXT = 338083;

// The three highlight colours (the colours themselves are the component's).
constexpr DWORD SCCVW_COLOUR_FIRST = 188;
constexpr DWORD SCCVW_COLOUR_SECOND = 10;
constexpr DWORD SCCVW_COLOUR_THIRD = 247;

struct SCCVWVIEWFILE {
  DWORD dwSize;
  DWORD dwSpecType;       // 2: pSpec is a zero-terminated UTF-8 path
  const void* pSpec;
  BYTE reserved[284];
};

struct SCCVWOPTIONSPEC {
  DWORD dwSize;
  DWORD dwId;
  DWORD dwFlags;          // 2
  const DWORD* pData;
};

struct SCCVWGETRAWTEXT {
  DWORD dwSize;
  DWORD dwFlags;          // 0
  DWORD dwChunkId;
  HGLOBAL hText;          // out: the chunk's bytes; the caller frees it
  DWORD dwTextSize;       // out
  DWORD dwReserved1;
  DWORD dwReserved2;
  DWORD dwFirstPosition;  // out: the text position of the chunk's first byte
};

struct SCCVWPOS {
  DWORD dwData[4];
};

struct SCCVWMAPPOSITION {
  DWORD dwSize;
  DWORD dwFlags;          // 1: from a text position
  SCCVWPOS pos;           // out
  DWORD dwTextPosition;   // in
};

struct SCCVWHIGHLIGHT {
  DWORD dwSize;
  DWORD dwFlags;          // 17
  SCCVWPOS startPos;
  SCCVWPOS endPos;
  DWORD dwStyleType;      // 3
  DWORD dwColour;         // 188, 10 or 247
};

struct SCCVWDISPLAYINFO {
  DWORD dwSize;
  BYTE reserved[604];
};

// SCCVW_GETSELECTION and SCCVW_GETHIGHLIGHT: a highlight's text positions
// and colour value, and the rectangle of its first line in the display
// window's client coordinates as now shown.
struct SCCVWHIGHLIGHTINFO {
  DWORD dwStart;
  DWORD dwEnd;
  DWORD dwColour;
  int left, top, right, bottom;
};
