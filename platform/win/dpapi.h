// Data protection: stands in for DPAPI's CryptProtectData and
// CryptUnprotectData.
//
// A protected blob is AES-256-GCM under the user's one key file,
// $XDG_CONFIG_HOME/Brevimark/Lumora/secret.key (32 random bytes, mode 0600,
// created on first use; two processes creating it at once end up with the
// same key). The optional entropy is bound to the blob as authenticated
// data, so a blob only opens with the entropy it was made with; the
// description travels inside the blob. CRYPTPROTECT_LOCAL_MACHINE is
// accepted and changes nothing: each user has one whole system, and the
// user's key is the machine's. A blob made under another key, damaged, or
// opened with other entropy fails with ERROR_INVALID_DATA.
//
// Output buffers are allocated here and freed with LocalFree. Failures
// return FALSE and set the thread's last error.
#pragma once

#include "platform/win/types.h"

struct DATA_BLOB {
  DWORD cbData = 0;
  BYTE* pbData = nullptr;
};
using CRYPT_INTEGER_BLOB = DATA_BLOB;

constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;
constexpr DWORD CRYPTPROTECT_LOCAL_MACHINE = 0x4;

// `description` may be null (stored empty); `entropy`, `reserved` and
// `prompt` may be null. ERROR_INVALID_PARAMETER when `in` or `out` is null.
BOOL CryptProtectData(const DATA_BLOB* in, const char* description, const DATA_BLOB* entropy,
                      void* reserved, void* prompt, DWORD flags, DATA_BLOB* out);
// `description` may be null; otherwise it receives a copy to LocalFree.
BOOL CryptUnprotectData(const DATA_BLOB* in, char** description, const DATA_BLOB* entropy,
                        void* reserved, void* prompt, DWORD flags, DATA_BLOB* out);

// Frees what the functions above allocated; null is allowed. Returns null.
void* LocalFree(void* memory);
