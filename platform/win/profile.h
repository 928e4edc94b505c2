// Initialisation files: stands in for GetPrivateProfileStringW and
// WritePrivateProfileStringW on "[section]" and "key=value" lines (an
// Internet shortcut is one). Names are Win32's; text is UTF-8.
//
// Section and key names are compared without case; blanks around names
// and values are dropped; lines starting with ";" are comments. Writing
// rewrites the file in place (same inode, owner and mode), replacing the
// key's first line in the section or adding it at the section's end (and
// the section at the file's end when it is missing); a file that does not
// exist is created. Errors: FALSE (or the default) with GetLastError set.
#pragma once

#include "platform/win/types.h"

// Copies the value (or `defaultValue` when the file, section or key is
// missing) into `out`, cut to `size` - 1 bytes and ended by a zero, and
// returns the bytes copied.
DWORD GetPrivateProfileStringW(const char* section, const char* key, const char* defaultValue,
                               char* out, DWORD size, const char* file);
// Sets the key's value. A value with a line break is refused
// (ERROR_INVALID_PARAMETER): it would add lines of its own.
BOOL WritePrivateProfileStringW(const char* section, const char* key, const char* value,
                                const char* file);
