// Kernel objects, waits, threads and processes: the Win32 surface the
// system's code calls, on Linux.
//
// Handles: a HANDLE refers to a reference-counted kernel object of this
// process (event, mutex, semaphore, waitable timer, thread, process).
// CloseHandle drops one reference. Named objects are shared between the
// user's processes through a small shared-memory file per name in the
// runtime folder ("objects/"); the object exists while any process holds a
// handle on it, and a process that dies lets go of its handles. Each user
// has one whole system, so "Global\X", "Local\X" and "X" name the same
// object; names are case-sensitive, and a name in use by an object of
// another type gives ERROR_INVALID_HANDLE.
//
// Errors: functions that fail return NULL/FALSE and set the thread's last
// error (GetLastError) to a Win32 code, as Win32 does.
#pragma once

#include "platform/win/types.h"

#include <functional>
#include <string>
#include <vector>

using HANDLE = void*;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(intptr_t(-1));
struct SECURITY_ATTRIBUTES;  // never used; callers pass nullptr
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_ABANDONED_0 = 0x80;
constexpr DWORD WAIT_IO_COMPLETION = 0xC0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

DWORD GetLastError();
void SetLastError(DWORD error);
// The last error as the result of a call that failed: E_FAIL when the
// failure left none, never S_OK.
HRESULT hresultFromLastError();

BOOL CloseHandle(HANDLE h);
// Same process only: makes a second handle on the same object.
constexpr DWORD DUPLICATE_CLOSE_SOURCE = 1;
constexpr DWORD DUPLICATE_SAME_ACCESS = 2;
HANDLE GetCurrentProcess();  // pseudo-handle
HANDLE GetCurrentThread();   // pseudo-handle
BOOL DuplicateHandle(HANDLE srcProcess, HANDLE src, HANDLE dstProcess, HANDLE* dst,
                     DWORD access, BOOL inherit, DWORD options);

// ---- events, mutexes, semaphores. `name` null or "" = unnamed. Opening an
// existing named object succeeds with GetLastError() == ERROR_ALREADY_EXISTS.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, const char* name);
HANDLE OpenEventW(DWORD access, BOOL inherit, const char* name);
BOOL SetEvent(HANDLE h);
BOOL ResetEvent(HANDLE h);
// Recursive; a mutex whose owner thread or process ended is abandoned: the
// next wait obtains it and returns WAIT_ABANDONED(+index).
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, const char* name);
HANDLE OpenMutexW(DWORD access, BOOL inherit, const char* name);
BOOL ReleaseMutex(HANDLE h);  // FALSE, ERROR_NOT_OWNER when not owned by the caller
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initial, LONG maximum, const char* name);
BOOL ReleaseSemaphore(HANDLE h, LONG count, LONG* previous);
constexpr DWORD EVENT_ALL_ACCESS = 0x1F0003;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD MUTEX_ALL_ACCESS = 0x1F0001;
constexpr DWORD SYNCHRONIZE = 0x00100000;

// ---- waitable timers. `due` is in 100 ns units: negative = relative,
// positive = absolute FILETIME (UTC). `period` in ms, 0 = once. A completion
// routine runs on the thread that set the timer, during that thread's
// alertable waits (SleepEx, Wait...Ex with alertable TRUE).
using PTIMERAPCROUTINE = void (*)(void* arg, DWORD lowTime, DWORD highTime);
HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES, BOOL manualReset, const char* name);
BOOL SetWaitableTimer(HANDLE h, const int64_t* due, LONG period, PTIMERAPCROUTINE routine,
                      void* arg, BOOL resume);
BOOL CancelWaitableTimer(HANDLE h);

// ---- waits. WaitForMultipleObjects with waitAll FALSE returns
// WAIT_OBJECT_0 + the index of the first signalled handle in array order
// and acquires only that object (an auto-reset event is consumed, a
// semaphore counted down, a mutex owned); with waitAll TRUE it acquires all
// of them together. A manual-reset event that was set while the wait slept
// releases it even when reset again at once. An alertable wait runs the
// thread's queued completion routines first and then returns
// WAIT_IO_COMPLETION.
DWORD WaitForSingleObject(HANDLE h, DWORD ms);
DWORD WaitForSingleObjectEx(HANDLE h, DWORD ms, BOOL alertable);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms);
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms,
                               BOOL alertable);
void Sleep(DWORD ms);
DWORD SleepEx(DWORD ms, BOOL alertable);
DWORD GetTickCount();
ULONGLONG GetTickCount64();

// ---- threads. Thread ids are small process-unique numbers, never 0.
using LPTHREAD_START_ROUTINE = DWORD (*)(void* arg);
constexpr DWORD CREATE_SUSPENDED = 0x4;
constexpr DWORD STILL_ACTIVE = 259;
HANDLE CreateThread(LPSECURITY_ATTRIBUTES, size_t stackSize, LPTHREAD_START_ROUTINE start,
                    void* arg, DWORD flags, DWORD* threadId);
// Only a thread created suspended can be resumed (once); threads cannot be
// suspended or killed safely here: SuspendThread returns (DWORD)-1 with
// ERROR_NOT_SUPPORTED and TerminateThread returns FALSE with ERROR_NOT_SUPPORTED.
DWORD ResumeThread(HANDLE thread);
DWORD SuspendThread(HANDLE thread);
BOOL TerminateThread(HANDLE thread, DWORD exitCode);
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);
DWORD GetCurrentThreadId();
DWORD GetThreadId(HANDLE thread);
[[noreturn]] void ExitThread(DWORD exitCode);

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;
// Idle maps to SCHED_IDLE; the others to nice offsets from the process's
// class (lowest +4, below normal +2, above normal -2, highest -4, time
// critical -10) where permitted: a raise the user may not make (leaving
// SCHED_IDLE is one, with the default RLIMIT_NICE) is remembered, and
// GetThreadPriority answers it, but not applied.
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);

// Classes are nice values of every thread of the process: idle 19, below
// normal 10, normal 0, above normal -5, high -10 (raises as above).
constexpr DWORD IDLE_PRIORITY_CLASS = 0x40;
constexpr DWORD BELOW_NORMAL_PRIORITY_CLASS = 0x4000;
constexpr DWORD NORMAL_PRIORITY_CLASS = 0x20;
constexpr DWORD ABOVE_NORMAL_PRIORITY_CLASS = 0x8000;
constexpr DWORD HIGH_PRIORITY_CLASS = 0x80;
BOOL SetPriorityClass(HANDLE process, DWORD priorityClass);
DWORD GetPriorityClass(HANDLE process);

// ---- processes. Started from an argv, never through a shell.
struct ProcessStart {
  std::vector<std::string> argv;        // argv[0] is the program path (PATH searched when no '/')
  std::string workingDirectory;         // empty = inherit
  std::vector<std::string> extraEnv;    // "NAME=value" added to (or replacing in) the environment
  std::vector<int> inheritFds;          // file descriptors the child keeps, same numbers
};
// A handle on the started process (waitable: signalled when it ends), or
// NULL with the last error set (ERROR_FILE_NOT_FOUND for a missing
// program). The child starts with default signal handling, an empty signal
// mask and no descriptors above stderr but `inheritFds`.
HANDLE CreateProcessArgv(const ProcessStart& start, DWORD* processId);
// STILL_ACTIVE while it runs; then its exit status, the code given to
// TerminateProcess, or 128 + the signal that ended it. A process that is
// not a child of this one (OpenProcess) has no code to read once it ended:
// FALSE with ERROR_NOT_SUPPORTED.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);
// SIGKILL; on the current process, _exit. FALSE with ERROR_ACCESS_DENIED
// when the process has already ended.
BOOL TerminateProcess(HANDLE process, DWORD exitCode);
DWORD GetCurrentProcessId();
DWORD GetProcessId(HANDLE process);
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId);
constexpr DWORD PROCESS_ALL_ACCESS = 0x1F0FFF;
