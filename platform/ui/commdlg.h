// The file dialogs (open and save, the desktop's own file chooser) and the
// folder browser (a dialog of this layer: a tree of the file system's
// folders, OK and Cancel, and a callback that may refuse a selection).
//
// Paths are UTF-8; buffer sizes count bytes. Each call waits for the user,
// serving the calling thread's messages meanwhile, and may be made from any
// thread.
#pragma once

#include "platform/ui/commctrl.h"

// ---------------------------------------------------------------- file dialogs
constexpr DWORD OFN_READONLY = 0x00000001;
constexpr DWORD OFN_OVERWRITEPROMPT = 0x00000002;
constexpr DWORD OFN_HIDEREADONLY = 0x00000004;
constexpr DWORD OFN_NOCHANGEDIR = 0x00000008;
constexpr DWORD OFN_ALLOWMULTISELECT = 0x00000200;
constexpr DWORD OFN_PATHMUSTEXIST = 0x00000800;
constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;
constexpr DWORD OFN_CREATEPROMPT = 0x00002000;
constexpr DWORD OFN_NOREADONLYRETURN = 0x00008000;
constexpr DWORD OFN_EXPLORER = 0x00080000;

struct OPENFILENAMEW {
  DWORD lStructSize = sizeof(OPENFILENAMEW);
  HWND hwndOwner = nullptr;
  HINSTANCE hInstance = nullptr;
  // Pairs of description and pattern(s) (";" between patterns), each ended
  // by a NUL, the list by a second NUL: "Zip Archive\0*.zip\0".
  const char* lpstrFilter = nullptr;
  char* lpstrCustomFilter = nullptr;
  DWORD nMaxCustFilter = 0;
  DWORD nFilterIndex = 0;  // 1-based; set to the filter in use on return
  char* lpstrFile = nullptr;  // in: the initial name or path; out: the path chosen
  DWORD nMaxFile = 0;
  char* lpstrFileTitle = nullptr;  // out: the name and extension chosen
  DWORD nMaxFileTitle = 0;
  const char* lpstrInitialDir = nullptr;
  const char* lpstrTitle = nullptr;
  DWORD Flags = 0;
  WORD nFileOffset = 0;     // out: where the name starts in lpstrFile
  WORD nFileExtension = 0;  // out: where the extension starts (0: none)
  const char* lpstrDefExt = nullptr;  // added to a name typed without an extension
  LPARAM lCustData = 0;
};
using OPENFILENAME = OPENFILENAMEW;

// TRUE when the user chose a file; FALSE on Cancel (CommDlgExtendedError
// 0) or failure (its code).
BOOL GetOpenFileNameW(OPENFILENAMEW* ofn);
BOOL GetSaveFileNameW(OPENFILENAMEW* ofn);
// The calling thread's last file or folder dialog failure.
DWORD CommDlgExtendedError();
constexpr DWORD CDERR_INITIALIZATION = 0x0002;
constexpr DWORD CDERR_STRUCTSIZE = 0x0001;
constexpr DWORD FNERR_BUFFERTOOSMALL = 0x3003;

inline BOOL GetOpenFileName(OPENFILENAMEW* o) { return GetOpenFileNameW(o); }
inline BOOL GetSaveFileName(OPENFILENAMEW* o) { return GetSaveFileNameW(o); }

// ---------------------------------------------------------------- folder browser
// A chosen folder: its path (freed with ILFree).
struct ITEMIDLIST;
using LPITEMIDLIST = ITEMIDLIST*;
using PIDLIST_ABSOLUTE = ITEMIDLIST*;
using LPCITEMIDLIST = const ITEMIDLIST*;
using BFFCALLBACK = int (*)(HWND, UINT, LPARAM, LPARAM);

constexpr UINT BIF_RETURNONLYFSDIRS = 0x00000001;
constexpr UINT BIF_DONTGOBELOWDOMAIN = 0x00000002;
constexpr UINT BIF_STATUSTEXT = 0x00000004;
constexpr UINT BIF_EDITBOX = 0x00000010;
constexpr UINT BIF_VALIDATE = 0x00000020;
constexpr UINT BIF_NEWDIALOGSTYLE = 0x00000040;
constexpr UINT BIF_USENEWUI = BIF_NEWDIALOGSTYLE | BIF_EDITBOX;

// To the callback.
constexpr UINT BFFM_INITIALIZED = 1;
constexpr UINT BFFM_SELCHANGED = 2;
// To the browser, from the callback.
constexpr UINT BFFM_SETSTATUSTEXTW = WM_USER + 104;
constexpr UINT BFFM_ENABLEOK = WM_USER + 101;
constexpr UINT BFFM_SETSELECTIONW = WM_USER + 103;  // wParam TRUE: lParam is a path
constexpr UINT BFFM_SETOKTEXT = WM_USER + 105;

struct BROWSEINFOW {
  HWND hwndOwner = nullptr;
  LPCITEMIDLIST pidlRoot = nullptr;  // the top folder, or null for the whole file system
  char* pszDisplayName = nullptr;    // out: the folder's name (260 bytes)
  const char* lpszTitle = nullptr;   // the text above the tree
  UINT ulFlags = 0;
  BFFCALLBACK lpfn = nullptr;
  LPARAM lParam = 0;
  int iImage = 0;
};
using BROWSEINFO = BROWSEINFOW;

// The folder chosen, or null on Cancel.
PIDLIST_ABSOLUTE SHBrowseForFolderW(BROWSEINFOW* info);
// Copies the folder's path (at most 4096 bytes with its NUL).
BOOL SHGetPathFromIDListW(LPCITEMIDLIST pidl, char* path);
// A folder item of a path (freed with ILFree).
PIDLIST_ABSOLUTE ILCreateFromPathW(const char* path);
void ILFree(LPITEMIDLIST pidl);

inline PIDLIST_ABSOLUTE SHBrowseForFolder(BROWSEINFOW* i) { return SHBrowseForFolderW(i); }
inline BOOL SHGetPathFromIDList(LPCITEMIDLIST p, char* path) { return SHGetPathFromIDListW(p, path); }
