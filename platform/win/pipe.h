// Named pipes: the Win32 named-pipe functions the system's code calls, and
// the handle I/O calls (ReadFile, WriteFile, overlapped results) on pipe
// handles, on Linux.
//
// Stands in for CreateNamedPipeW, ConnectNamedPipe, DisconnectNamedPipe,
// WaitNamedPipeW, CallNamedPipeW, TransactNamedPipe, CreateFileW on a pipe
// name, ReadFile, WriteFile, FlushFileBuffers (with a bounded form),
// GetOverlappedResult and CancelIo. Names and shapes are Win32's; text is UTF-8.
//
// Names. A pipe name is "\\.\pipe\" and a rest (the prefix in any case).
// The pipe is an AF_UNIX SOCK_SEQPACKET socket in the runtime folder
// (`folders::runtime()`): the rest, without a leading "Brevimark\Lumora\",
// lower-cased (pipe names ignore case), with every backslash made a ".":
// "\\.\pipe\Brevimark\Lumora\QORMonitor\MessageServer" is
// "<runtime>/qormonitor.messageserver". A name whose socket path does not
// fit a socket address (107 bytes) is refused with
// ERROR_FILENAME_EXCED_RANGE; a rest that is empty or holds a "/" with
// ERROR_INVALID_NAME.
//
// Security. Both ends check the other's user with SO_PEERCRED: a server
// drops a client of another user unseen, a client refuses a server of
// another user (ERROR_ACCESS_DENIED).
//
// Messages. Every pipe works in message mode (PIPE_TYPE_BYTE and
// PIPE_READMODE_BYTE are taken as message mode too): one WriteFile is one
// message, one ReadFile reads one message. A read into a buffer smaller
// than the message gives the first part with ERROR_MORE_DATA; the next
// reads give the rest. A write of 0 bytes sends nothing.
//
// Instances. All instances of one pipe name live in one process (a second
// process creating the name gets ERROR_PIPE_BUSY, or ERROR_ACCESS_DENIED
// with FILE_FLAG_FIRST_PIPE_INSTANCE). An instance listens from its
// creation: a client connects to any listening instance at once, even
// before the server calls ConnectNamedPipe (which then reports
// ERROR_PIPE_CONNECTED); with no instance listening, CreateFileW fails with
// ERROR_PIPE_BUSY and WaitNamedPipeW waits. After DisconnectNamedPipe an
// instance listens again only once ConnectNamedPipe is called.
//
// Overlapped I/O. On a handle made with FILE_FLAG_OVERLAPPED, ConnectNamedPipe,
// ReadFile and WriteFile given an OVERLAPPED either complete at once (TRUE,
// or FALSE with ERROR_PIPE_CONNECTED) or return FALSE with ERROR_IO_PENDING:
// the OVERLAPPED's event (required) is reset then and set when the
// operation ends; GetOverlappedResult gives its outcome. The buffer must
// stay valid until then. CancelIo ends every pending operation of the
// handle (of any thread) with ERROR_OPERATION_ABORTED; once it returns, the
// buffers are no longer touched. Closing the last handle of a pipe end
// cancels its pending operations the same way.
//
// Handles are kernel handles (kernel.h): CloseHandle and DuplicateHandle
// work on them; waiting on a pipe handle itself is not offered (it never
// becomes signalled: wait on an OVERLAPPED's event). Errors: functions that fail return FALSE (or
// INVALID_HANDLE_VALUE) and set GetLastError, as Win32 does.
#pragma once

#include "platform/win/kernel.h"
#include "platform/win/types.h"

constexpr DWORD PIPE_ACCESS_INBOUND = 0x1;
constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x2;
constexpr DWORD PIPE_ACCESS_DUPLEX = 0x3;
constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr DWORD PIPE_TYPE_BYTE = 0x0;
constexpr DWORD PIPE_TYPE_MESSAGE = 0x4;
constexpr DWORD PIPE_READMODE_BYTE = 0x0;
constexpr DWORD PIPE_READMODE_MESSAGE = 0x2;
constexpr DWORD PIPE_WAIT = 0x0;
constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;
constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0x0;
constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFFu;

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD OPEN_EXISTING = 3;

constexpr DWORD ERROR_INVALID_FUNCTION = 1;  // a server call on a client end
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_SEM_TIMEOUT = 121;
constexpr DWORD ERROR_PIPE_LISTENING = 536;
constexpr DWORD ERROR_IO_INCOMPLETE = 996;

// The record of one overlapped operation. `Internal` holds the operation's
// Win32 error (STATUS_PENDING while it runs), `InternalHigh` its byte count.
struct OVERLAPPED {
  uintptr_t Internal = 0;
  uintptr_t InternalHigh = 0;
  DWORD Offset = 0;
  DWORD OffsetHigh = 0;
  HANDLE hEvent = nullptr;
};
using LPOVERLAPPED = OVERLAPPED*;
constexpr uintptr_t STATUS_PENDING = 0x103;
bool HasOverlappedIoCompleted(const OVERLAPPED* overlapped);

// Creates one instance of a pipe (the server end). `openMode`: an access
// (duplex, inbound or outbound: all are duplex here), FILE_FLAG_OVERLAPPED,
// FILE_FLAG_FIRST_PIPE_INSTANCE. `maxInstances`: 1..255 (255 unlimited);
// one more instance than that fails with ERROR_PIPE_BUSY. Buffer sizes are
// hints. `defaultTimeout` (ms; 0 means 50) is what WaitNamedPipeW and
// CallNamedPipeW wait with NMPWAIT_USE_DEFAULT_WAIT.
HANDLE CreateNamedPipeW(const char* name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                        DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeout,
                        LPSECURITY_ATTRIBUTES security);

// Waits for a client on a server instance. TRUE when one connected during
// the call; FALSE with ERROR_PIPE_CONNECTED when one had connected before;
// FALSE with ERROR_NO_DATA when the last client left and the instance was
// not disconnected; overlapped: FALSE with ERROR_IO_PENDING.
BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped);

// Ends the instance's connection (unread data is dropped; the client's next
// call fails with ERROR_BROKEN_PIPE). Pending operations end with
// ERROR_PIPE_NOT_CONNECTED.
BOOL DisconnectNamedPipe(HANDLE pipe);

// Waits until an instance of the pipe listens (`timeout` ms,
// NMPWAIT_USE_DEFAULT_WAIT, NMPWAIT_WAIT_FOREVER). FALSE with
// ERROR_FILE_NOT_FOUND when no server has the name, ERROR_SEM_TIMEOUT when
// the time ran out.
BOOL WaitNamedPipeW(const char* name, DWORD timeout);

// The client end: opens a pipe by name (only pipe names are opened here).
// `access`, `shareMode`, `security` and `templateFile` are accepted for
// shape; `flags` may hold FILE_FLAG_OVERLAPPED; `disposition` must be
// OPEN_EXISTING. ERROR_FILE_NOT_FOUND when no server has the name,
// ERROR_PIPE_BUSY when no instance listens.
HANDLE CreateFileW(const char* name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE templateFile);

// Writes one message and reads the reply into `outBuffer` (the pipe must
// hold no unread message: ERROR_PIPE_BUSY). A longer reply gives its first
// `outSize` bytes with ERROR_MORE_DATA. Overlapped: the read may be pending.
BOOL TransactNamedPipe(HANDLE pipe, const void* inBuffer, DWORD inSize, void* outBuffer,
                       DWORD outSize, DWORD* bytesRead, LPOVERLAPPED overlapped);

// One exchange: waits up to `timeout` for a listening instance (as
// WaitNamedPipeW), connects, writes one message, reads the reply, closes.
BOOL CallNamedPipeW(const char* name, const void* inBuffer, DWORD inSize, void* outBuffer,
                    DWORD outSize, DWORD* bytesRead, DWORD timeout);

// Reads one message (see Messages). FALSE with ERROR_BROKEN_PIPE when the
// other end has gone, ERROR_PIPE_LISTENING / ERROR_PIPE_NOT_CONNECTED on a
// server instance without a client.
BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* bytesRead, LPOVERLAPPED overlapped);
// Writes one message. FALSE with ERROR_NO_DATA when the other end has gone.
BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* bytesWritten,
               LPOVERLAPPED overlapped);
// Waits until the other end has read every message written on this end (or
// has gone).
BOOL FlushFileBuffers(HANDLE file);
// The same wait bounded by `milliseconds` (INFINITE: none); FALSE with
// ERROR_SEM_TIMEOUT when the other end has not read them by then.
BOOL FlushFileBuffersWithin(HANDLE file, DWORD milliseconds);
// The outcome of an overlapped operation; with `wait` it waits for its end,
// without it FALSE with ERROR_IO_INCOMPLETE while it runs.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, DWORD* bytesTransferred, BOOL wait);
// Ends every pending overlapped operation of the handle (see above).
BOOL CancelIo(HANDLE file);
