// Structured storage: storages holding named streams and storages, in one
// file.
//
// Stands in for the OLE structured-storage surface (StgCreateStorageEx,
// StgOpenStorageEx, IStorage, IStream, IEnumSTATSTG, the STGM_* modes,
// commit and revert) for the system's own structured-storage files. Such a
// file is a SQLite database (WAL journal) holding one row per element; a
// file written here is read only here. Compound files written by other
// programs (OLE2 documents with their summary information) are a different
// format: StgOpenStorageEx answers STG_E_FILEALREADYEXISTS for them, and
// their reader, when it joins this layer, gets its own entry point.
//
// Names: UTF-8 text of 1 to 31 UTF-16 code units without '/', '\', ':' or
// '!'; other names give STG_E_INVALIDNAME. Element names are matched without
// case for ASCII letters and keep the case they were created with. The root
// element's name (Stat) is the file path.
//
// Modes (grfMode):
//  - Access: STGM_READ, STGM_WRITE, STGM_READWRITE.
//  - Sharing between the openers of a file, in this process or another:
//    STGM_SHARE_DENY_NONE (also the default), STGM_SHARE_DENY_READ,
//    STGM_SHARE_DENY_WRITE, STGM_SHARE_EXCLUSIVE. A file has at most one
//    opener with write access, whatever it shares. An opener that conflicts
//    fails with STG_E_SHAREVIOLATION.
//  - STGM_TRANSACTED (root only): changes are pending in one database
//    transaction until the root's Commit makes them durable at once, or
//    Revert or the root's last Release discards them. In direct mode every
//    call that changes the file is durable when it returns.
//  - STGM_CREATE (StgCreateStorageEx, CreateStream, CreateStorage): replaces
//    an existing element; without it an existing one gives
//    STG_E_FILEALREADYEXISTS. Replacing an existing storage file of this
//    layer empties it as a change of the new opener (so a transacted
//    creator that never commits leaves the old content); any other file at
//    the path is deleted first.
//  - STGM_NOSCRATCH, STGM_NOSNAPSHOT are accepted and mean nothing here.
//    Every other flag gives STG_E_INVALIDFLAG.
//  - Elements below the root are opened with STGM_SHARE_EXCLUSIVE (any other
//    sharing gives STG_E_INVALIDFLAG), in direct mode (STGM_TRANSACTED gives
//    STG_E_INVALIDFLAG) and with no more access than their storage has
//    (STG_E_ACCESSDENIED). Several objects may stand for one element; each
//    sees the others' changes at once.
//
// Lifetime: every object keeps the file's connection alive, but the root's
// last Release closes the file: objects still held then answer
// STG_E_REVERTED. An object whose element was destroyed, replaced or undone
// by Revert answers STG_E_REVERTED too.
//
// Every call that changes the file either completes or changes nothing.
// Objects are free-threaded: calls on the objects of one file are
// serialised. Streams are held whole in one row each: they are meant for
// small contents (records, headers), not for media.
//
// Errors: HRESULTs, never exceptions. Failures of the database map to
// STG_E_MEDIUMFULL (disk full or file size limit), STG_E_WRITEFAULT /
// STG_E_READFAULT (I/O), STG_E_LOCKVIOLATION (busy), STG_E_DOCFILECORRUPT
// (damaged file), STG_E_INSUFFICIENTMEMORY, E_FAIL (anything else).
#pragma once

#include "platform/com/ptr.h"
#include "platform/win/types.h"
#include "platform/win/unknwn.h"

#include <string>

// ---------------------------------------------------------------- numbers
union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  };
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};

union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  };
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
};

// ---------------------------------------------------------------- modes
constexpr DWORD STGM_DIRECT = 0x00000000;
constexpr DWORD STGM_TRANSACTED = 0x00010000;
constexpr DWORD STGM_SIMPLE = 0x08000000;
constexpr DWORD STGM_READ = 0x00000000;
constexpr DWORD STGM_WRITE = 0x00000001;
constexpr DWORD STGM_READWRITE = 0x00000002;
constexpr DWORD STGM_SHARE_DENY_NONE = 0x00000040;
constexpr DWORD STGM_SHARE_DENY_READ = 0x00000030;
constexpr DWORD STGM_SHARE_DENY_WRITE = 0x00000020;
constexpr DWORD STGM_SHARE_EXCLUSIVE = 0x00000010;
constexpr DWORD STGM_PRIORITY = 0x00040000;
constexpr DWORD STGM_DELETEONRELEASE = 0x04000000;
constexpr DWORD STGM_NOSCRATCH = 0x00100000;
constexpr DWORD STGM_CREATE = 0x00001000;
constexpr DWORD STGM_CONVERT = 0x00020000;
constexpr DWORD STGM_FAILIFTHERE = 0x00000000;
constexpr DWORD STGM_NOSNAPSHOT = 0x00200000;
constexpr DWORD STGM_DIRECT_SWMR = 0x00400000;

// Commit flags: every one commits the whole pending transaction here.
constexpr DWORD STGC_DEFAULT = 0;
constexpr DWORD STGC_OVERWRITE = 1;
constexpr DWORD STGC_ONLYIFCURRENT = 2;
constexpr DWORD STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE = 4;
constexpr DWORD STGC_CONSOLIDATE = 8;

// File formats: STGFMT_STORAGE and STGFMT_DOCFILE create and open this
// layer's files; STGFMT_ANY opens them. Others give STG_E_INVALIDPARAMETER.
constexpr DWORD STGFMT_STORAGE = 0;
constexpr DWORD STGFMT_NATIVE = 1;
constexpr DWORD STGFMT_FILE = 3;
constexpr DWORD STGFMT_ANY = 4;
constexpr DWORD STGFMT_DOCFILE = 5;

constexpr DWORD STGTY_STORAGE = 1;
constexpr DWORD STGTY_STREAM = 2;

constexpr DWORD STATFLAG_DEFAULT = 0;
constexpr DWORD STATFLAG_NONAME = 1;

constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;

// ---------------------------------------------------------------- codes
constexpr HRESULT STG_E_INVALIDFUNCTION = HRESULT(0x80030001u);
constexpr HRESULT STG_E_INVALIDHANDLE = HRESULT(0x80030006u);
constexpr HRESULT STG_E_INSUFFICIENTMEMORY = HRESULT(0x80030008u);
constexpr HRESULT STG_E_INVALIDPOINTER = HRESULT(0x80030009u);
constexpr HRESULT STG_E_NOMOREFILES = HRESULT(0x80030012u);
constexpr HRESULT STG_E_SEEKERROR = HRESULT(0x80030019u);
constexpr HRESULT STG_E_WRITEFAULT = HRESULT(0x8003001Du);
constexpr HRESULT STG_E_READFAULT = HRESULT(0x8003001Eu);
constexpr HRESULT STG_E_SHAREVIOLATION = HRESULT(0x80030020u);
constexpr HRESULT STG_E_LOCKVIOLATION = HRESULT(0x80030021u);
constexpr HRESULT STG_E_INVALIDPARAMETER = HRESULT(0x80030057u);
constexpr HRESULT STG_E_MEDIUMFULL = HRESULT(0x80030070u);
constexpr HRESULT STG_E_INVALIDNAME = HRESULT(0x800300FCu);
constexpr HRESULT STG_E_INVALIDFLAG = HRESULT(0x800300FFu);
constexpr HRESULT STG_E_REVERTED = HRESULT(0x80030102u);
constexpr HRESULT STG_E_DOCFILECORRUPT = HRESULT(0x80030109u);

// ---------------------------------------------------------------- records
// What Stat and EnumElements tell of an element. `pwcsName` is the name in
// UTF-8 (empty with STATFLAG_NONAME); the caller frees nothing. Times are
// UTC: ctime when the element was created, mtime when it last changed (a
// stream's content or size, a storage's set of elements); atime equals
// mtime. cbSize is a stream's length in bytes, 0 for a storage. grfMode is
// the mode of the object asked (0 in enumerations).
struct STATSTG {
  std::string pwcsName;
  DWORD type = 0;
  ULARGE_INTEGER cbSize{};
  FILETIME mtime{};
  FILETIME ctime{};
  FILETIME atime{};
  DWORD grfMode = 0;
  DWORD grfLocksSupported = 0;
  CLSID clsid{};
  DWORD grfStateBits = 0;
  DWORD reserved = 0;
};

// Accepted for shape; its fields mean nothing here.
struct STGOPTIONS {
  WORD usVersion = 0;
  WORD reserved = 0;
  ULONG ulSectorSize = 0;
  const char* pwcsTemplateFile = nullptr;
};

// Names to leave out when opening a storage: never used; must be null.
using SNB = const char* const*;

// ---------------------------------------------------------------- interfaces
inline constexpr IID IID_IStorage = makeGuid("0000000B-0000-0000-C000-000000000046");
inline constexpr IID IID_IStream = makeGuid("0000000C-0000-0000-C000-000000000046");
inline constexpr IID IID_IEnumSTATSTG = makeGuid("0000000D-0000-0000-C000-000000000046");

struct IStream : IUnknown {
  // Reads up to `cb` bytes at the seek pointer and advances it; fewer (and
  // S_OK) at the end of the stream. `read` may be null.
  virtual HRESULT Read(void* buffer, ULONG cb, ULONG* read) = 0;
  // Writes at the seek pointer, growing the stream (with zeros up to the
  // pointer when it lies beyond the end), and advances it. `written` may be
  // null. STG_E_ACCESSDENIED without write access.
  virtual HRESULT Write(const void* buffer, ULONG cb, ULONG* written) = 0;
  // Moves the seek pointer relative to the start, the pointer or the end;
  // STG_E_INVALIDFUNCTION for a position before the start.
  virtual HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) = 0;
  // Cuts or grows (with zeros) the stream; the seek pointer stays.
  virtual HRESULT SetSize(ULARGE_INTEGER size) = 0;
  // A stream is direct: Commit and Revert do nothing and succeed.
  virtual HRESULT Commit(DWORD flags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT Stat(STATSTG* stat, DWORD statFlag) = 0;

 protected:
  ~IStream() = default;
};

struct IEnumSTATSTG : IUnknown {
  // The next `count` elements of the storage in name order (ASCII case
  // folded). The walk is live: an element created behind the current place
  // appears, a destroyed one does not. S_FALSE when fewer than `count` were
  // left; `fetched` may be null only when `count` is 1.
  virtual HRESULT Next(ULONG count, STATSTG* elements, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  // A second enumeration at the same place.
  virtual HRESULT Clone(IEnumSTATSTG** out) = 0;

 protected:
  ~IEnumSTATSTG() = default;
};

struct IStorage : IUnknown {
  // A new stream (an empty one replacing an existing element with
  // STGM_CREATE). The reserved arguments must be 0.
  virtual HRESULT CreateStream(const char* name, DWORD mode, DWORD reserved1, DWORD reserved2,
                               IStream** out) = 0;
  // STG_E_FILENOTFOUND when there is no stream of the name (a storage of
  // the name included).
  virtual HRESULT OpenStream(const char* name, void* reserved1, DWORD mode, DWORD reserved2,
                             IStream** out) = 0;
  virtual HRESULT CreateStorage(const char* name, DWORD mode, DWORD reserved1, DWORD reserved2,
                                IStorage** out) = 0;
  // `priority` and `exclude` must be null. STG_E_FILENOTFOUND when there is
  // no storage of the name.
  virtual HRESULT OpenStorage(const char* name, IStorage* priority, DWORD mode, SNB exclude,
                              DWORD reserved, IStorage** out) = 0;
  // The root of a transacted file makes its pending changes durable and
  // keeps its objects open; a storage below it, or a direct one, has
  // nothing to do and succeeds. A failed commit may have lost the pending
  // changes (the database ended the transaction); the error says so.
  virtual HRESULT Commit(DWORD flags) = 0;
  // The root of a transacted file discards its pending changes; otherwise
  // nothing.
  virtual HRESULT Revert() = 0;
  virtual HRESULT EnumElements(DWORD reserved1, void* reserved2, DWORD reserved3,
                               IEnumSTATSTG** out) = 0;
  // Removes the element and, for a storage, everything in it.
  // STG_E_FILENOTFOUND when there is none.
  virtual HRESULT DestroyElement(const char* name) = 0;
  virtual HRESULT Stat(STATSTG* stat, DWORD statFlag) = 0;

 protected:
  ~IStorage() = default;
};

COM_DECLARE_INTERFACE(IStream, IID_IStream)
COM_DECLARE_INTERFACE(IEnumSTATSTG, IID_IEnumSTATSTG)
COM_DECLARE_INTERFACE(IStorage, IID_IStorage)
_COM_SMARTPTR_TYPEDEF(IStream);
_COM_SMARTPTR_TYPEDEF(IEnumSTATSTG);
_COM_SMARTPTR_TYPEDEF(IStorage);

// ---------------------------------------------------------------- files
// Creates the file `name` as a new storage and gives its root storage
// (`riid` IID_IStorage or IID_IUnknown; E_NOINTERFACE otherwise). The
// mode needs write access. `attributes` must be 0; `options` and
// `securityDescriptor` are accepted and unused. Failures: STG_E_INVALIDFLAG,
// STG_E_INVALIDPARAMETER, STG_E_FILEALREADYEXISTS (without STGM_CREATE),
// STG_E_PATHNOTFOUND (no such folder), STG_E_ACCESSDENIED,
// STG_E_SHAREVIOLATION.
HRESULT StgCreateStorageEx(const char* name, DWORD mode, DWORD format, DWORD attributes,
                           STGOPTIONS* options, void* securityDescriptor, REFIID riid,
                           void** out);
// Opens an existing storage file. STG_E_FILENOTFOUND when there is no file,
// STG_E_FILEALREADYEXISTS when the file is not a storage file of this
// layer, STG_E_ACCESSDENIED when write access is asked of a file that
// cannot be written; the others as above.
HRESULT StgOpenStorageEx(const char* name, DWORD mode, DWORD format, DWORD attributes,
                         STGOPTIONS* options, void* securityDescriptor, REFIID riid,
                         void** out);
