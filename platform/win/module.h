// Libraries loaded at run time: LoadLibraryExW, GetProcAddress and
// FreeLibrary over dlopen.
//
// A path (a name holding '/') loads as it stands. A bare name is a Windows
// library name or a shared object's file name: the Windows libraries whose
// services the system's layers provide are mapped to the layer's library
// ("mapi32.dll" to the mail layer), then the name is found among the
// loaded libraries, by the dynamic loader's search, or beside this layer's
// own library. Failures set the thread's last error: ERROR_MOD_NOT_FOUND,
// ERROR_PROC_NOT_FOUND.
#pragma once

#include "platform/win/types.h"

struct HINSTANCE__;
using HMODULE = HINSTANCE__*;
using FARPROC = void (*)();

constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;

// `file` must be null; `flags` are accepted for shape (every load resolves
// all symbols at once and keeps them local to the library).
HMODULE LoadLibraryExW(const char* name, void* file, DWORD flags);
FARPROC GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);
