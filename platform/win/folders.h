// Shell folders and the file-system calls of the system's file helpers, on
// Linux.
//
// Stands in for SHGetFolderPathW / SHGetSpecialFolderPathW, GetTempPathW,
// GetTempFileNameW, GetFileAttributesW / SetFileAttributesW and
// GetModuleFileNameW. Paths are POSIX absolute paths in UTF-8; text is
// `const char*` where Win32 has wide strings.
//
// Folders (the XDG base directories; an unset or relative variable falls
// back to its default under $HOME, then under the passwd entry's home):
//   CSIDL_APPDATA           $XDG_DATA_HOME             (~/.local/share)
//   CSIDL_COMMON_APPDATA    $XDG_STATE_HOME            (~/.local/state)
//   CSIDL_PERSONAL          xdg-user-dir DOCUMENTS     ($HOME/Documents)
//   CSIDL_DESKTOPDIRECTORY  xdg-user-dir DESKTOP       ($HOME/Desktop)
//   CSIDL_FAVORITES         $XDG_DATA_HOME/Favorites
//   CSIDL_SENDTO            $XDG_DATA_HOME/Brevimark/Lumora/SendTo
// The product's own folder below the first two is "Brevimark/Lumora"
// (`kProductFolder`), spelled so everywhere. The runtime, registry, temporary
// and program folders are given by the functions of namespace `folders`.
//
// File attributes are derived from the file, never stored: read-only = no
// owner write bit; hidden = the name (or a folder between a scope root and
// the file) begins with "."; directory; archive for regular files; never
// system.
//
// Errors: failing calls set the thread's last error (GetLastError) to a
// Win32 code, as Win32 does.
#pragma once

#include "platform/win/kernel.h"
#include "platform/win/types.h"

#include <string>

constexpr int CSIDL_PERSONAL = 0x0005;
constexpr int CSIDL_FAVORITES = 0x0006;
constexpr int CSIDL_SENDTO = 0x0009;
constexpr int CSIDL_DESKTOPDIRECTORY = 0x0010;
constexpr int CSIDL_APPDATA = 0x001A;
constexpr int CSIDL_COMMON_APPDATA = 0x0023;
constexpr int CSIDL_FLAG_CREATE = 0x8000;

inline constexpr const char kProductFolder[] = "Brevimark/Lumora";

// The folder of `csidl` (optionally or-ed with CSIDL_FLAG_CREATE) in `path`.
// `hwnd`, `token` and `flags` are accepted for shape and ignored. S_OK when
// the folder exists (with CSIDL_FLAG_CREATE: after creating it and its
// parents); S_FALSE when it does not exist (path still set); E_FAIL when no
// home folder can be found or the folder cannot be created; E_INVALIDARG for
// a CSIDL not listed above.
HRESULT SHGetFolderPathW(void* hwnd, int csidl, HANDLE token, DWORD flags, std::string& path);
// TRUE when the folder exists afterwards (created when `create`).
BOOL SHGetSpecialFolderPathW(void* hwnd, std::string& path, int csidl, BOOL create);

namespace folders {
// "$XDG_RUNTIME_DIR/Brevimark/Lumora", created mode 0700 when missing;
// empty when it cannot be made private to this user (it exists but belongs
// to another user, is not a folder, or cannot be created).
// With XDG_RUNTIME_DIR unset: "<temporary>/lumora-<uid>" (created 0700)
// while that is a real folder of this user's that no one else may enter.
// Since any user can take that name first in a shared folder, the user
// otherwise gets a folder of its own made with mkdtemp beside it
// ("lumora-<uid>.XXXXXX"), named in "$XDG_STATE_HOME/Brevimark/Lumora/
// runtime-<host>" so that all the user's programs on this machine use it,
// and the reason goes to syslog and standard error once per process. A
// folder so named stays in use while it is whole. Empty when neither can
// be had.
std::string runtime();
// The lock of a program of which each user runs one, whatever the bus and
// whatever the runtime folder: "<folder>/<name>.lock", taken exclusively
// (closed on exec) and holding this process's id. `folder` is the one of
// the files the program alone may write (two logins of one user may have
// two runtime folders, never two data folders); made 0700 when missing. A
// predecessor that is ending is waited for up to `waitMs`. The descriptor,
// held until the process lets it go; -1 with `*heldBy` the holder's process
// id (0 unknown) when another process holds it, or `*why` set when it
// cannot be taken at all.
int holdUserLock(const std::string& folder, const std::string& name, int waitMs, long* heldBy,
                 std::string* why);
// "$XDG_CONFIG_HOME/Brevimark/Lumora/registry", created mode 0700 when
// missing. Empty when no home folder can be found.
std::string registry();
// $TMPDIR when set and absolute, else "/tmp". No trailing slash.
std::string temporary();
// "$XDG_CACHE_HOME/Brevimark/Lumora/temp" (~/.cache when unset): this user's
// own temporary folder, where a fixed temporary path of the system (a
// "c:\temp\lumora" of old) lives, never in a folder shared between users.
// Created mode 0700 with its parents when `create`; empty when no home
// folder can be found.
std::string privateTemporary(bool create);
// The running program's file (/proc/self/exe).
std::string executable();
// The install prefix of the running program: the parent of its folder when
// that folder is named "bin", else the program's folder itself (a build
// tree).
std::string program();
// The file of the loaded module that holds `address` (a function or object
// of that module); the program's file for null.
std::string moduleFile(const void* address);
}  // namespace folders

// GetModuleFileNameW: `module` is any address inside the module, null for
// the program. The length of the path, 0 on failure.
DWORD GetModuleFileNameW(const void* module, std::string& path);

// ---- file attributes
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// The attributes of `path` (symbolic links followed), hidden judged by the
// file's own name only. INVALID_FILE_ATTRIBUTES when it cannot be read.
DWORD GetFileAttributesW(const char* path);
// The attributes of `path` that lies under the scope root `scopeRoot`:
// hidden also when a folder between the root and the file begins with ".".
// An empty root, or a path not under it, judges the name alone.
DWORD fileAttributesInScope(const std::string& path, const std::string& scopeRoot);
// Only FILE_ATTRIBUTE_READONLY has an effect: set, it clears the owner
// write bit; clear, it sets it. Hidden, system and archive are derived and
// cannot be set; they are ignored.
BOOL SetFileAttributesW(const char* path, DWORD attributes);

// ---- temporary files
// The temporary folder (`folders::temporary`) with a trailing slash;
// returns its length.
DWORD GetTempPathW(std::string& path);
// `unique` 0: creates a new empty file (mode 0600) named the first three
// characters of `prefix`, a hexadecimal number (upper case, no leading
// zeros) and ".tmp" in `directory`, and returns the number (0 on failure);
// the numbers start from the clock and count up until a name is free.
// `unique` not 0: only forms that name; nothing is created.
UINT GetTempFileNameW(const char* directory, const char* prefix, UINT unique, std::string& path);

// The Win32 error code for an errno value (ENOENT -> ERROR_FILE_NOT_FOUND...).
DWORD win32ErrorFromErrno(int error);
