// The registry: the Win32 registry functions the system's code calls, on
// Linux.
//
// Stands in for <winreg.h> (RegOpenKeyExW and friends) and the two shell
// helpers SHDeleteKeyW and ExpandEnvironmentStringsW that registry readers
// use. Names and shapes are Win32's; text is UTF-8 `const char*` where Win32
// has wide strings.
//
// Storage. One SQLite file per hive in the registry folder
// ($XDG_CONFIG_HOME/Brevimark/Lumora/registry/, default
// ~/.config/Brevimark/Lumora/registry/): "machine.db" holds
// HKEY_LOCAL_MACHINE, "user.db" HKEY_CURRENT_USER. Every process opens the
// files itself; writes are transactions (a write is seen whole or not at
// all, by every process, as soon as the call returns).
//
// Names. Key names and value names are compared without case (each
// character upper-cased on its own, as Windows does) and kept as first
// written. A key name is at most 255 bytes and holds no backslash; paths
// join names with backslashes (empty components are skipped). The default
// value of a key has the name "" (a null name means the same).
//
// HKEY_CLASSES_ROOT is the merged view of HKLM\SOFTWARE\Classes laid over
// HKCU\Software\Classes: a key exists when it exists in either; a value is
// read from HKLM's key first, then HKCU's; subkeys and values enumerate as
// the union (HKLM's spelling and values first). Writes go to the first hive
// that holds the key (new keys: HKLM unless the parent exists only in HKCU);
// deleting a value or key deletes it from both, so it leaves the view. So a
// value written to HKLM\SOFTWARE\Classes is always what HKCR reads.
//
// Values and the size protocol. Data is stored byte for byte as given to
// RegSetValueExW. Text types hold UTF-8: REG_SZ and REG_EXPAND_SZ are the
// text and its terminating zero byte (cbData = strlen + 1), REG_MULTI_SZ is
// each text with its zero byte and one more zero byte at the end. Every
// size (cbData, the value lengths of RegQueryInfoKeyW) counts bytes of that
// stored form. Name lengths count bytes without the terminating zero, as
// Win32 counts characters.
//
// Access. A handle carries the rights it was opened with (KEY_READ,
// KEY_WRITE, KEY_ALL_ACCESS...); a call that needs a right the handle lacks
// fails with ERROR_ACCESS_DENIED. A hive file without its owner write bit
// is read-only: opening or creating a key there with any write right, and
// every write, fails with ERROR_ACCESS_DENIED. Predefined keys have every
// right.
//
// Change notification. RegNotifyChangeKeyValue arms one notification: the
// event is set once, at the first matching change made by any process after
// the call, and the notification is then gone (arm it again for the next
// change). Closing the key sets the event of a notification still armed on
// it, as Win32 does.
//
// Errors: functions return a Win32 error code (ERROR_SUCCESS on success)
// and do not touch GetLastError, as Win32's registry functions do.
#pragma once

#include "platform/win/kernel.h"
#include "platform/win/types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using LSTATUS = LONG;
using REGSAM = DWORD;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(uintptr_t(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t(0x80000002u));

// ---- access rights
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_READ = 0x00020019;
constexpr REGSAM KEY_EXECUTE = KEY_READ;
constexpr REGSAM KEY_WRITE = 0x00020006;
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// ---- value types
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;
constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

// ---- RegCreateKeyExW options and dispositions
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// ---- notification filters
constexpr DWORD REG_NOTIFY_CHANGE_NAME = 0x1;        // a subkey added or deleted
constexpr DWORD REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;  // never happens here
constexpr DWORD REG_NOTIFY_CHANGE_LAST_SET = 0x4;    // a value set or deleted
constexpr DWORD REG_NOTIFY_CHANGE_SECURITY = 0x8;    // never happens here
constexpr DWORD REG_NOTIFY_THREAD_AGNOSTIC = 0x10000000;  // always so here

// ---- registry errors beyond types.h
constexpr DWORD ERROR_CANTOPEN = 1011;            // the hive file cannot be opened
constexpr DWORD ERROR_REGISTRY_IO_FAILED = 1016;  // the hive file cannot be read or written
constexpr DWORD ERROR_KEY_DELETED = 1018;         // the handle's key was deleted meanwhile

// Opens an existing key. `subKey` null or "" opens a new handle on hKey's
// key. ERROR_FILE_NOT_FOUND when it does not exist.
LSTATUS RegOpenKeyExW(HKEY hKey, const char* subKey, DWORD options, REGSAM samDesired,
                      PHKEY result);

// Opens the key, creating it and any missing keys above it. `keyClass` is
// not kept; `security` must be null. `disposition` (may be null) says
// whether the last key was created.
LSTATUS RegCreateKeyExW(HKEY hKey, const char* subKey, DWORD reserved, const char* keyClass,
                        DWORD options, REGSAM samDesired, LPSECURITY_ATTRIBUTES security,
                        PHKEY result, DWORD* disposition);

// Closes a handle (predefined keys need no closing; it succeeds on them).
LSTATUS RegCloseKey(HKEY hKey);

// Reads a value. `type` and `data` may be null. With `data` null and
// `cbData` set, *cbData becomes the size. When *cbData is smaller than the
// value, ERROR_MORE_DATA with *cbData set to the size (and *type set).
// ERROR_FILE_NOT_FOUND when the value does not exist.
LSTATUS RegQueryValueExW(HKEY hKey, const char* valueName, DWORD* reserved, DWORD* type,
                         BYTE* data, DWORD* cbData);

// Writes a value (creating or replacing it) of any type, cbData bytes.
LSTATUS RegSetValueExW(HKEY hKey, const char* valueName, DWORD reserved, DWORD type,
                       const BYTE* data, DWORD cbData);

LSTATUS RegDeleteValueW(HKEY hKey, const char* valueName);

// Deletes the key `subKey` below hKey with its values. Fails with
// ERROR_ACCESS_DENIED when it has subkeys.
LSTATUS RegDeleteKeyW(HKEY hKey, const char* subKey);

// Deletes the values and all subkeys of hKey\subKey (subKey null: of hKey
// itself); the key itself stays.
LSTATUS RegDeleteTreeW(HKEY hKey, const char* subKey);

// Deletes hKey\subKey with all its subkeys and values (the key itself too).
LSTATUS SHDeleteKeyW(HKEY hKey, const char* subKey);

// Subkey `index` in enumeration order (names ordered without case, the way
// Windows orders them). *cchName: in, the buffer size in bytes; out, the
// name's length without its zero. ERROR_MORE_DATA when it does not fit,
// ERROR_NO_MORE_ITEMS past the last. Keys have no class: the class comes
// back empty.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD index, char* name, DWORD* cchName, DWORD* reserved,
                      char* keyClass, DWORD* cchClass, FILETIME* lastWriteTime);

// Value `index` in the order the values were first created. Sizes as in
// RegEnumKeyExW (name) and RegQueryValueExW (data); when either does not
// fit, ERROR_MORE_DATA.
LSTATUS RegEnumValueW(HKEY hKey, DWORD index, char* valueName, DWORD* cchValueName,
                      DWORD* reserved, DWORD* type, BYTE* data, DWORD* cbData);

// Counts and largest sizes of the key's subkeys and values, and the time of
// its last change (a value or a direct subkey added, changed or deleted).
// Any out-pointer may be null. Classes and security descriptors are empty.
LSTATUS RegQueryInfoKeyW(HKEY hKey, char* keyClass, DWORD* cchClass, DWORD* reserved,
                         DWORD* subKeys, DWORD* maxSubKeyLen, DWORD* maxClassLen, DWORD* values,
                         DWORD* maxValueNameLen, DWORD* maxValueLen,
                         DWORD* cbSecurityDescriptor, FILETIME* lastWriteTime);

// Arms a notification on hKey (and its subtree when watchSubtree) for the
// changes in `filter`. Asynchronous: returns at once and sets `event` at the
// first such change. Synchronous (asynchronous FALSE, event ignored):
// returns when the change has happened.
LSTATUS RegNotifyChangeKeyValue(HKEY hKey, BOOL watchSubtree, DWORD filter, HANDLE event,
                                BOOL asynchronous);

// Registry reads that belong together (a filter host choosing a document's
// filter, say): while an object of this class lives on a thread, that
// thread's reads see each hive as it was at their first read of it, through
// a read-only connection of the thread's own, in one read transaction per
// hive instead of one per call. Changes made meanwhile by other threads and
// processes are seen from the object's end on; the thread's own writes end
// the view of their hive at once, so that it reads what it wrote. Other
// threads and processes are never held up. Objects nest: the outermost
// one's end ends the view. Keep one only for a short run of reads.
class RegistryReadScope {
 public:
  RegistryReadScope();
  ~RegistryReadScope();
  RegistryReadScope(const RegistryReadScope&) = delete;
  RegistryReadScope& operator=(const RegistryReadScope&) = delete;
};

// The count of changes of the hives the handle reads (one, or for
// HKEY_CLASSES_ROOT both, summed), whichever key changed: it grows in
// the same transaction as every change that any process commits there, so
// two equal counts mean that nothing changed in between, and a change made
// before this call began is always counted. Read inside a RegistryReadScope
// it belongs to that scope's view. For readers that keep what they read
// until the hive changes.
LSTATUS RegQueryChangeCount(HKEY hKey, uint64_t* count);

// Rounds of kept look-ups (RegistryKept): a process that asks the same
// keys for every unit of its work (a filter host, for every document)
// starts a round per unit, and inside one a kept answer is checked against
// the change count read at the round's first look-up instead of a count
// read per look-up. Another process's change is seen from the next round
// on; a change this process makes starts a new round before it returns.
// Without any round begun, every look-up reads the count.
void RegistryBeginRound();
// The current round, 0 when none was ever begun.
uint64_t RegistryRound();
// The change count of a predefined root as the current round first read
// it, so that every reader of the root sees one view per round; outside
// rounds (and for other keys) RegQueryChangeCount.
LSTATUS RegistryRoundChangeCount(HKEY root, uint64_t* count);

// Replaces every %NAME% whose NAME is set in the environment by its value;
// other text, and %NAME% of unset names, stays as it is. Returns the size of
// the result in bytes with its terminating zero; when that exceeds `size`,
// `dst` is not written (call again with the size returned). 0 on failure,
// with GetLastError set.
DWORD ExpandEnvironmentStringsW(const char* src, char* dst, DWORD size);
