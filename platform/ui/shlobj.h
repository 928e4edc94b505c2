// The shell's share below a file's context menu, on GIO: the files' own
// menu (IContextMenu), deleting to the trash or for good (SHFileOperation
// FO_DELETE), the properties of several items, and the Send To folder.
//
// The files' menu (CMF_NORMAL), as command offsets from idCmdFirst:
//   0 "&Open" (verb "open": each target's default program, refusing what
//     ShellExecute refuses), 3 "Open Wit&h" (the other programs of the first
//     target's type, 16 and up, started with every target), separator,
//     4 "Se&nd To" (filled when its owner passes WM_INITMENUPOPUP to
//     HandleMenuMsg: 64 and up, one per Send To entry, shown by name and icon
//     with empty texts), separator, 1 "&Delete" (verb "delete"), separator,
//     2 "P&roperties" (verb "properties"). CMF_VERBSONLY stops after "Open
//     With". Texts keep Windows mnemonics.
//
// Targets are absolute paths of existing files or folders.
#pragma once

#include "platform/ui/menu.h"
#include "platform/win/unknwn.h"

#include <string>
#include <vector>

constexpr UINT CMF_NORMAL = 0x00000000;
constexpr UINT CMF_DEFAULTONLY = 0x00000001;
constexpr UINT CMF_VERBSONLY = 0x00000002;

constexpr UINT GCS_VERBA = 0x00000000;
constexpr UINT GCS_HELPTEXTA = 0x00000001;
constexpr UINT GCS_VALIDATEA = 0x00000002;

// Set by a caller that saw the Shift key down: "delete" deletes for good.
constexpr DWORD CMIC_MASK_SHIFT_DOWN = 0x10000000;

struct CMINVOKECOMMANDINFO {
  DWORD cbSize = sizeof(CMINVOKECOMMANDINFO);
  DWORD fMask = 0;
  HWND hwnd = nullptr;
  const char* lpVerb = nullptr;  // a verb, or an offset as MAKEINTRESOURCE
  const char* lpParameters = nullptr;
  const char* lpDirectory = nullptr;
  int nShow = 1;
  DWORD dwHotKey = 0;
  HANDLE hIcon = nullptr;
};

struct IContextMenu : IUnknown {
  // The number of offsets used (the largest + 1) as its code, a success.
  virtual HRESULT QueryContextMenu(HMENU menu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast,
                                   UINT flags) = 0;
  virtual HRESULT InvokeCommand(CMINVOKECOMMANDINFO* info) = 0;
  // GCS_VERBA: the verb of the offset; E_INVALIDARG for an entry without one.
  virtual HRESULT GetCommandString(UINT_PTR idCmd, UINT type, UINT* reserved, char* name, UINT cch) = 0;

 protected:
  ~IContextMenu() = default;
};

struct IContextMenu2 : IContextMenu {
  // WM_INITMENUPOPUP of the menu's own "Send To" fills it once; others S_FALSE.
  virtual HRESULT HandleMenuMsg(UINT message, WPARAM wParam, LPARAM lParam) = 0;

 protected:
  ~IContextMenu2() = default;
};

inline constexpr IID IID_IContextMenu = makeGuid("000214E4-0000-0000-C000-000000000046");
inline constexpr IID IID_IContextMenu2 = makeGuid("000214F4-0000-0000-C000-000000000046");

// The menu object of the targets, primary first. E_INVALIDARG (and null)
// when there is none, or one is relative or does not exist.
HRESULT CreateFileContextMenu(const std::vector<std::string>& paths, IContextMenu2** menu);

// ---------------------------------------------------------------- deleting
constexpr UINT FO_MOVE = 0x0001;
constexpr UINT FO_COPY = 0x0002;
constexpr UINT FO_DELETE = 0x0003;
constexpr UINT FO_RENAME = 0x0004;
constexpr WORD FOF_SILENT = 0x0004;
constexpr WORD FOF_NOCONFIRMATION = 0x0010;
constexpr WORD FOF_ALLOWUNDO = 0x0040;
constexpr WORD FOF_NOERRORUI = 0x0400;

struct SHFILEOPSTRUCTW {
  HWND hwnd = nullptr;
  UINT wFunc = 0;
  const char* pFrom = nullptr;  // paths, each ended by a NUL, then one more NUL
  const char* pTo = nullptr;
  WORD fFlags = 0;
  BOOL fAnyOperationsAborted = FALSE;
  void* hNameMappings = nullptr;
  const char* lpszProgressTitle = nullptr;
};

// FO_DELETE only. Asks once (unless FOF_NOCONFIRMATION): "Are you sure you
// want to send these N items to the Trash?" with FOF_ALLOWUNDO, else "Are
// you sure you want to permanently delete these N items?"; No sets
// fAnyOperationsAborted and answers 0. FOF_ALLOWUNDO moves each item to the
// trash; without it a folder goes with its contents and links are removed,
// never followed. Items that could not go are named in one message box
// afterwards (unless FOF_NOERRORUI) and give ERROR_ACCESS_DENIED; 0 when all
// went. Other operations: ERROR_INVALID_FUNCTION.
int SHFileOperationW(SHFILEOPSTRUCTW* op);
inline int SHFileOperation(SHFILEOPSTRUCTW* op) { return SHFileOperationW(op); }

// ---------------------------------------------------------------- properties
// The desktop's file manager shows the items' properties
// (org.freedesktop.FileManager1 ShowItemProperties, primary first). The
// bus's failure when there is no file manager.
HRESULT ShowItemProperties(const std::vector<std::string>& paths);
// The file manager shows the items selected in their folders (ShowItems).
HRESULT ShowItems(const std::vector<std::string>& paths);

// ---------------------------------------------------------------- Send To
// What an item of the Send To folder does with the files sent to it.
enum class SendToKind {
  kProgram,  // a desktop entry of a program (Type=Application): started with them
  kFolder,   // a link to a folder or a mounted drive (Type=Link to a file: URL, or a
             // symbolic link): they are copied into it
  kMail,     // a link to "mailto:": each goes to a new message through the mail
             // layer, the "SendFile" verb registered for every file ("*")
  kCompressedFolder,  // an entry with "X-Lumora-SendTo=CompressedFolder": they go
                      // into a new zip archive beside the first of them
};
struct SendToEntry {
  std::string path;  // the item in the folder
  std::string name;  // its name, as the entry gives it (a link's file name)
  std::string icon;  // its icon, a GIcon's string form, or empty
  SendToKind kind = SendToKind::kProgram;
};
// The items of the Send To folder (CSIDL_SENDTO) that can take files, in
// file-name order. A missing folder is made first with what a new account
// has: a compressed folder, the desktop, the documents folder and a mail
// recipient.
std::vector<SendToEntry> ListSendTo();
// Writes the archive with the files in it; the system's zip writer, set by
// the library that has one. Without it a compressed folder gives E_NOTIMPL.
using SendToCompressor = HRESULT (*)(const std::string& archive, const std::vector<std::string>& files);
void SetSendToCompressor(SendToCompressor compressor);
// Sends the files to the item: S_OK; S_FALSE, doing nothing, when its
// program takes no files; E_INVALIDARG when it is no item of a known kind;
// E_FAIL when it did not start, or a file could not be copied. A compressed
// folder's archive is named after the first file ("a.txt" gives "a.zip"),
// with " (2)", " (3)"... before ".zip" when that name is taken.
HRESULT SendToLaunch(const std::string& entry, const std::vector<std::string>& files);

// ---------------------------------------------------------------- icons
// The small icon of a file or folder: the icon GIO gives for the path
// (a folder's for a folder) from the GTK icon theme at 16 pixels, as PNG,
// with its size. False, and nothing written, when the path does not
// resolve, the theme has no such icon, or there is no display.
bool GetFileSmallIcon(const std::string& path, std::string* png, int* width, int* height);
