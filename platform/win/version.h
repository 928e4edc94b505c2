// Version information of a module: the Win32 version functions the system's
// code calls, on Linux.
//
// Stands in for <winver.h> (GetFileVersionInfoSizeW, GetFileVersionInfoW,
// VerQueryValueW). The block is the VS_VERSIONINFO tree of Windows, byte
// for byte (UTF-16LE keys and strings), which the build places in the ELF
// section ".qorversion" of every program and library it makes
// (cmake/versionblock.py). Paths are UTF-8.
#pragma once

#include "platform/win/types.h"

// The fixed part of a version block ("\" of VerQueryValueW).
struct VS_FIXEDFILEINFO {
  DWORD dwSignature;  // 0xFEEF04BD
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};

constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;

// The size in bytes of the file's version block; 0 when there is none, with
// GetLastError set: ERROR_FILE_NOT_FOUND (or the open's error) when the file
// cannot be read, ERROR_RESOURCE_TYPE_NOT_FOUND when it is no ELF file,
// ERROR_RESOURCE_DATA_NOT_FOUND when it has no block. *handle becomes 0.
DWORD GetFileVersionInfoSizeW(const char* path, DWORD* handle);
// Reads the block into data (size bytes, at least the size above); FALSE
// with GetLastError set when it cannot, or when the block does not fit.
BOOL GetFileVersionInfoW(const char* path, DWORD handle, DWORD size, void* data);
// A value of the block by path: "\" gives the VS_FIXEDFILEINFO (FALSE when
// the block has none); "\StringFileInfo\<table>\<name>" a string, *buffer
// pointing at its UTF-16LE units inside the block and *length counting them
// with the terminating zero; "\VarFileInfo\Translation" the translation
// words. Keys are compared without case. FALSE when the path is not there.
BOOL VerQueryValueW(const void* block, const char* subBlock, void** buffer, UINT* length);
