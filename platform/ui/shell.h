// ShellExecute: documents, folders and addresses opened by the desktop,
// and the system's own programs started.
//
// "open" (and the default verb) hands a document to the desktop's handler
// for its content type; it never runs what the document names: an
// executable file, a script (any file beginning with "#!") or a desktop
// entry is refused (SE_ERR_ACCESSDENIED). Addresses open only for the
// schemes http, https, ftp and mailto ("file:" is a document). "explore"
// opens a folder, or the folder of a file. A program of this system's
// program folder (named with or without ".exe") starts with the
// parameters split as a Windows command line into its argv, never through
// a shell; so does "explorer" with "/e,/select,<path>", which shows the
// folder of <path>. Other programs are not started (SE_ERR_FNF).
#pragma once

#include "platform/ui/window.h"
#include "platform/win/kernel.h"

#include <string>
#include <vector>

// Results at or below 32 are errors.
constexpr int SE_ERR_FNF = 2;
constexpr int SE_ERR_PNF = 3;
constexpr int SE_ERR_ACCESSDENIED = 5;
constexpr int SE_ERR_NOASSOC = 31;

constexpr DWORD SEE_MASK_NOCLOSEPROCESS = 0x00000040;
constexpr DWORD SEE_MASK_FLAG_DDEWAIT = 0x00000100;

struct SHELLEXECUTEINFOW {
  DWORD cbSize = sizeof(SHELLEXECUTEINFOW);
  DWORD fMask = 0;
  HWND hwnd = nullptr;
  const char* lpVerb = nullptr;
  const char* lpFile = nullptr;
  const char* lpParameters = nullptr;
  const char* lpDirectory = nullptr;
  int nShow = 1;
  HINSTANCE hInstApp = nullptr;  // the result, as ShellExecuteW's
  HANDLE hProcess = nullptr;     // a started program (SEE_MASK_NOCLOSEPROCESS)
};
using SHELLEXECUTEINFO = SHELLEXECUTEINFOW;

// Greater than 32 on success, else one of the SE_ERR_ codes.
HINSTANCE ShellExecuteW(HWND owner, const char* verb, const char* file, const char* parameters,
                        const char* directory, int show);
// FALSE with the last error set (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED,
// ERROR_NO_ASSOCIATION) on failure.
BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info);

inline HINSTANCE ShellExecute(HWND o, const char* v, const char* f, const char* p, const char* d, int s) {
  return ShellExecuteW(o, v, f, p, d, s);
}

// The system image list of small icons (16 x 16, one image per content
// type met, made on the main thread from the desktop's icon theme) and the
// index in it of a path's icon: SHGFI_SYSICONINDEX | SHGFI_SMALLICON. The
// content type is the file's own when it exists, else guessed from the
// name. Answers the list as a number (0 on failure: no icon theme).
// With SHGFI_ICON (small or, without SHGFI_SMALLICON, the system's icon
// size) `hIcon` is a new icon of the path's type that the caller destroys
// (DestroyIcon), null when the theme has none; the answer is then nonzero
// when there is an icon (the list with SHGFI_SYSICONINDEX as well).
constexpr UINT SHGFI_ICON = 0x000000100;
constexpr UINT SHGFI_SMALLICON = 0x000000001;
constexpr UINT SHGFI_SYSICONINDEX = 0x000004000;
struct SHFILEINFOW {
  HICON hIcon = nullptr;
  int iIcon = 0;
  DWORD dwAttributes = 0;
};
uintptr_t SHGetFileInfoW(const char* path, DWORD attributes, SHFILEINFOW* info, UINT size, UINT flags);

// 0 when "open" would hand the path (a file or folder) to the desktop;
// else why not: SE_ERR_FNF, or SE_ERR_ACCESSDENIED for what runs code.
int ShellOpenRefusal(const std::string& path);

// The Windows command-line rules (quotes group, backslashes before a
// quote escape it), as the system's programs read their parameters.
std::vector<std::string> SplitCommandLine(const std::string& line);
