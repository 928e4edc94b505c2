/*
 * Serves fetch requests over a single named-pipe instance, one client at a time, on a worker
 * thread that also owns the store and the session. Each pass of run signals readiness, waits for a
 * client, reads one packet, has the derived class write the item, answers in the same packet and
 * disconnects. A second, small thread only measures idleness: on expiry it connects to the same
 * pipe as an ordinary client, so that the session is given up on the worker thread and needs no
 * lock. The stop event ends the main loop between clients and also cuts short a wait for a
 * request. Owners call start and later finish.
 */
#include "monitors/pipeserver.h"

#include "monitors/roadsupport.h"
#include "platform/win/msgloop.h"
#include "platform/win/pipe.h"
#include "runtime/exceptions.h"
#include "runtime/files.h"

#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace {

constexpr DWORD kPacketSize = DWORD(CFetchRequestClient::kPacketSize);

}  // namespace

// ---------------------------------------------------------------- CItemPipeServer

CItemPipeServer::CItemPipeServer(const CPipeServerNames& names)
    : CDaemon(names.threadName, false, true, false),
      names_(names),
      logger_(names.logPrefix, true, true),
      performance_(names.performanceFile, false, false),
      wakeupEvent_(CreateEventW(nullptr, TRUE, FALSE, names.wakeupEventName)) {}

// Closes the handles but does not end the thread. run calls the derived class's overrides, so the
// thread must have ended before destruction begins; finish sees to that.
CItemPipeServer::~CItemPipeServer() { CDaemon::closeHandles(&handles_); }

void CItemPipeServer::write(const std::string& text) { logger_.write(text + "\n"); }

void CItemPipeServer::start() {
  // Below normal rather than idle: filters wait for each answer.
  if (!CDaemon::start(&handles_, THREAD_PRIORITY_BELOW_NORMAL))
    write(std::string(names_.threadName) + "::start failed");
}

// A time-out of 0 is a poll: finding the thread still running is then expected and not logged.
// After a failure the handles stay open, so the call can be repeated; after success they are
// closed.
bool CItemPipeServer::stop(DWORD timeoutMilliseconds) {
  if (CDaemon::stop(&handles_, timeoutMilliseconds, false)) {
    CDaemon::closeHandles(&handles_);
    return true;
  }
  if (timeoutMilliseconds != 0) write(std::string(names_.threadName) + "::stop failed");
  return false;
}

bool CItemPipeServer::hasEnded() { return !CDaemon::isRunning(&handles_); }

void CItemPipeServer::finish(CItemPipeServer* server) {
  // A thread that has ended (its error guard, a failed set-up) is never
  // waited for; one that waits for a client is released by a request,
  // sent again while it runs (a client may have taken its turn).
  SetEvent(server->getStopEvent());
  // Each pass polls, sends a release to free a blocked ConnectNamedPipe, and waits up to one
  // second. The loop goes on until the thread has ended, because the object is deleted next. It
  // calls CDaemon::stop directly, so the handles are left for the destructor to close.
  while (!CDaemon::stop(&server->handles_, 0, false)) {
    server->sendRelease();
    if (CDaemon::stop(&server->handles_, 1000, false)) break;
  }
  delete server;
}

// The idle release; tests shorten it with "/*/<element>/@test-session-release".
DWORD CItemPipeServer::sessionIdleRelease() {
  try {
    const std::string text =
        systemXPath(std::string("/*/") + names_.element + "/@test-session-release", "");
    // strtol gives 0 for text that does not start with a number, so "abc" falls back to the 60000
    // ms default, while "1500" gives 1500. Zero and negative values fall back too.
    const long milliseconds = text.empty() ? 0 : std::strtol(text.c_str(), nullptr, 10);
    if (milliseconds > 0) return DWORD(milliseconds);
  } catch (const _com_error&) {
  }
  return kSessionIdleRelease;
}

bool CItemPipeServer::stopped() {
  // Nothing else in run dispatches this thread's window messages, so they are drained here, once
  // per connection, before the stop event is polled without waiting.
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  if (WaitForSingleObject(getStopEvent(), 0) != WAIT_OBJECT_0) return false;
  write("Stopped.");
  return true;
}

// Counts errors that fall within the same whole second of the clock. The first sets the count to
// 0, the next four raise it to 4, and so the fifth sets the stop event; run then leaves its loop
// at the next stopped(). An error in a later second starts again at 0.
void CItemPipeServer::countError() {
  const time_t now = time(nullptr);
  if (now > lastErrorTime_) {
    errorCount_ = 0;
  } else if (++errorCount_ >= 4) {
    SetEvent(getStopEvent());
  }
  lastErrorTime_ = now;
}

void CItemPipeServer::writePerformance(const CFetchRequestPacket& packet,
                                       const std::string& fields, DWORD elapsed) {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char when[32];
  strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &local);
  std::ostringstream line;
  // The extra comma is written only when there are fields: "12,3" with 40 elapsed ends the line in
  // ",12,3,40", and empty fields end it in ",40".
  line << when << "," << getFileBaseName(packet.key()) << "," << getFileName(packet.savePath())
       << "," << fields << (fields.empty() ? "" : ",") << elapsed << "\n";
  performance_.write(line.str());
}

void CItemPipeServer::wakeMonitor() {
  // A wake-up that the monitor has not yet taken is enough. The event is manual-reset when created
  // here, so this look does not use up the signal.
  if (WaitForSingleObject(wakeupEvent_.get(), 0) == WAIT_OBJECT_0) return;
  bool wake = false;
  try {
    // Every listed item has its stub, so there is nothing to wake the monitor for, and the next
    // backlog starts from a fresh mark.
    if (documentCount() == totalCount()) {
      mark_ = 0;
      return;
    }
    // mark_ follows the backlog up to its peak, and the wake-up comes when the backlog falls well
    // below it. With a divisor of 5 and a peak of 50, 10 pending items do not wake the monitor but
    // 9 do. Resetting the mark then prevents a wake-up on each further fetch.
    const LONG pending = unfilteredCount();
    if (mark_ < pending) {
      mark_ = pending;
    } else if (pending < mark_ / names_.wakeDivisor) {
      wake = true;
      mark_ = 0;
    }
  } catch (const CLumoraStorageException& e) {
    // When the counts cannot be read the monitor is woken anyway, since a needless wake-up costs
    // less than a backlog nobody looks at. The other two handlers do the same.
    logger_.write(e, __FILE__, __LINE__);
    wake = true;
  } catch (const _com_error& e) {
    logger_.write(e, __FILE__, __LINE__);
    wake = true;
  } catch (...) {
    write("wakeMonitor: unknown exception");
    wake = true;
  }
  if (!wake) return;
  write("Waking monitor.");
  if (!SetEvent(wakeupEvent_.get())) logger_.logLastError("SetEvent", __FILE__, __LINE__);
}

DWORD CItemPipeServer::readRequest(HANDLE pipe, CFetchRequestPacket& packet) {
  // One instance serves every client in turn: a client that connects and
  // sends nothing must not hold it, nor the server's end.
  QOR::CAutoHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done.get()) {
    logger_.logLastError("CreateEvent", __FILE__, __LINE__);
    throw std::runtime_error("run: CreateEvent failed");
  }
  OVERLAPPED overlapped{};
  overlapped.hEvent = done.get();
  DWORD read = 0;
  // The read may finish at once, and then the count is already valid. Otherwise ERROR_IO_PENDING
  // means it is under way and the event will tell; any other error is a real failure.
  if (ReadFile(pipe, packet.buffer(), kPacketSize, &read, &overlapped)) return read;
  if (GetLastError() != ERROR_IO_PENDING) {
    logger_.logLastError("ReadFile", __FILE__, __LINE__);
    throw std::runtime_error("run: ReadFile failed");
  }
  const HANDLE events[] = {done.get(), getStopEvent()};
  // The lowest signalled index is reported, so a request that has arrived wins over a stop event
  // set at the same moment. A time-out, a stop and a failed wait all take the same way out.
  if (WaitForMultipleObjects(2, events, FALSE, kRequestWait) != WAIT_OBJECT_0) {
    CancelIo(pipe);
    throw std::runtime_error("run: no request from the client");
  }
  if (!GetOverlappedResult(pipe, &overlapped, &read, FALSE)) {
    logger_.logLastError("ReadFile", __FILE__, __LINE__);
    throw std::runtime_error("run: ReadFile failed");
  }
  return read;
}

DWORD CItemPipeServer::run() {
  write("Running.");
  // Locals are destroyed in reverse order, so the ready event and the pipe are closed before the
  // beacon goes.
  std::unique_ptr<CNamedMutex> beacon;
  try {
    beacon = std::make_unique<CNamedMutex>(names_.beaconName, INFINITE);
  } catch (const CLumoraException&) {
    logger_.logLastError("CreateMutex", __FILE__, __LINE__);
    return 0;
  }
  // The limit of one instance makes a second creation under this name fail while the first exists.
  // This and the other early returns come before COM and the store are set up, so they have
  // nothing to undo.
  QOR::CAutoHandle pipe(CreateNamedPipeW(
      names_.pipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
      1, kPacketSize, kPacketSize, NMPWAIT_WAIT_FOREVER, nullptr));
  if (pipe.get() == INVALID_HANDLE_VALUE) {
    logger_.logLastError("CreateNamedPipe", __FILE__, __LINE__);
    return 0;
  }
  // Created auto-reset and set before each wait for a client, so one signal lets one waiter
  // through.
  QOR::CAutoHandle running(CreateEventW(nullptr, FALSE, FALSE, names_.readyEventName));
  if (!running.get()) {
    logger_.logLastError("CreateEvent", __FILE__, __LINE__);
    return 0;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  try {
    const DWORD idleRelease = sessionIdleRelease();
    // Lives inside the try block: its destructor waits for the timer thread, which is therefore
    // gone before the store and the session are released below.
    CPipeServerTimer timer(logger_, std::string(names_.threadName) + "Timer", names_.pipeName);
    if (!holdStore()) {
      write(std::string(names_.factoryName) + "::getStore failed");
    } else {
      LONG connections = 0;
      while (!stopped()) {
        try {
          if (!SetEvent(running.get())) {
            logger_.logLastError("SetEvent", __FILE__, __LINE__);
            throw std::runtime_error("run: SetEvent failed");
          }
          // Armed only while a session is held, as there is nothing else to give up. The timer is
          // cancelled as soon as a client connects.
          if (hasSession()) timer.set(idleRelease);
          // A client that connected before this call is reported as ERROR_PIPE_CONNECTED and is
          // served like any other.
          if (!ConnectNamedPipe(pipe.get(), nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
            logger_.logLastError("ConnectNamedPipe", __FILE__, __LINE__);
            throw std::runtime_error("run: ConnectedNamedPipe failed");
          }
          if (hasSession()) timer.cancel();
          CFetchRequestPacket packet;
          const DWORD read = readRequest(pipe.get(), packet);
          // The pipe is read in message mode, where a message longer than the buffer already fails
          // the read. What is caught here is a message that is too short.
          if (read != kPacketSize) {
            write("Invalid packet size: " + std::to_string(read) + " bytes");
            throw std::runtime_error("run: Invalid packet size");
          }
          const std::string key = packet.key();
          const std::string savePath = packet.savePath();
          // One empty field is enough to make the request a release. It is answered with S_OK even
          // when no session is held, so clients need not know the state.
          if (key.empty() || savePath.empty()) {
            packet.setResult(S_OK);
            if (hasSession()) {
              write("Releasing client session.");
              releaseSession();
            }
          } else {
            const bool marks = marksFiltered(packet);
            write("Saving " + getFileBaseName(key) + " to " + getFileName(savePath) +
                  (marks && packet.complete() ? " (complete)" : ""));
            // Marked before the session is touched, so the item counts as filtered even if opening
            // the session or the fetch then fails.
            if (marks) setFiltered(key);
            if (hasSession()) {
              if (sessionStale()) {
                write("Releasing stale client session.");
                releaseSession();
              } else if (connections % kRenewalConnections == 0) {
                write("Renewing client session.");
                releaseSession();
              }
            }
            // One check covers the first fetch, a stale session and a renewal, since the last two
            // have just released theirs. The throw skips the reply and counts as an error.
            if (!hasSession()) {
              write("Opening client session.");
              if (!openSession())
                throw std::runtime_error(std::string("run: ") + names_.sessionWords + " failed");
            }
            // A failed fetch still gets a reply, carrying its HRESULT. wakeMonitor runs before
            // that reply is sent and handles its own counting failures, so they do not cost the
            // client its answer.
            packet.setResult(fetch(packet));
            wakeMonitor();
          }
          DWORD written = 0;
          if (!WriteFile(pipe.get(), packet.buffer(), kPacketSize, &written, nullptr))
            logger_.logLastError("WriteFile", __FILE__, __LINE__);
          // A client that never reads its answer must not hold the one
          // instance every filter waits for: it is dropped.
          if (!FlushFileBuffersWithin(pipe.get(), kRequestWait))
            logger_.logLastError("FlushFileBuffers", __FILE__, __LINE__);
        } catch (const CLumoraStorageException& e) {
          logger_.write(e, __FILE__, __LINE__);
          countError();
        } catch (const _com_error& e) {
          logger_.write(e, __FILE__, __LINE__);
          countError();
        } catch (const std::exception& e) {
          logger_.write(e, __FILE__, __LINE__);
          countError();
        } catch (...) {
          write("run: unknown exception");
          countError();
        }
        // Reached after success and after a handled error alike. Without it the only instance
        // would stay tied to the last client.
        if (!DisconnectNamedPipe(pipe.get()))
          logger_.logLastError("DisconnectNamedPipe", __FILE__, __LINE__);
        ++connections;
      }
    }
  } catch (const CLumoraStorageException& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (const _com_error& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (const std::exception& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (...) {
    write("run: unknown exception");
  }
  // Runs on every way out of the block above, including a failed holdStore, so the overrides must
  // accept being called with nothing held. Both calls come before CoUninitialize, while COM is
  // still up on this thread.
  releaseStore();
  releaseSession();
  CoUninitialize();
  return 0;
}

// ---------------------------------------------------------------- CPipeServerTimer

CPipeServerTimer::CPipeServerTimer(CSimpleLogger& logger, const std::string& threadName,
                                   const char* pipeName)
    : CDaemon(threadName, false, true, false),
      logger_(logger),
      threadName_(threadName),
      pipeName_(pipeName),
      timer_(CreateWaitableTimerW(nullptr, FALSE, nullptr)) {
  // Started in the body, when timer_ already exists, because run waits on it.
  if (!CDaemon::start(&handles_, THREAD_PRIORITY_NORMAL)) write(threadName_ + "::start failed");
}

CPipeServerTimer::~CPipeServerTimer() {
  // Waits without limit, since the thread uses this object's members and the server's logger.
  if (CDaemon::stop(&handles_, INFINITE, false))
    CDaemon::closeHandles(&handles_);
  else
    write(threadName_ + "::stop failed");
}

void CPipeServerTimer::write(const std::string& text) { logger_.write(text + "\n"); }

void CPipeServerTimer::set(DWORD milliseconds) {
  // A negative due time is relative and counts units of 100 ns: 60000 ms becomes -600000000.
  // Widening first avoids a 32-bit overflow for long times. The period of 0 below makes the timer
  // fire once per arming.
  const int64_t due = -int64_t(milliseconds) * 10000;
  if (!SetWaitableTimer(timer_.get(), &due, 0, nullptr, nullptr, FALSE))
    logger_.logLastError("SetWaitableTimer", __FILE__, __LINE__);
}

void CPipeServerTimer::cancel() {
  // An expiry that has already happened is not taken back; its poke then finds the pipe busy or
  // arrives as one more release.
  if (!CancelWaitableTimer(timer_.get()))
    logger_.logLastError("CancelWaitableTimer", __FILE__, __LINE__);
}

void CPipeServerTimer::poke() {
  CFetchRequestPacket packet;
  DWORD read = 0;
  // The packet is sent unfilled, which the server takes as a release, and the reply overwrites it
  // unread. The wait for a busy pipe is 1 ms: if a client is being served, the session is not idle
  // and the release can be dropped.
  if (!CallNamedPipeW(pipeName_, packet.buffer(), kPacketSize, packet.buffer(), kPacketSize, &read,
                      1))
    logger_.logLastError("CallNamedPipe", __FILE__, __LINE__);
}

DWORD CPipeServerTimer::run() {
  for (;;) {
    if (WaitForSingleObject(getStopEvent(), 0) == WAIT_OBJECT_0) {
      write(threadName_ + "::stopped: Stopped.");
      break;
    }
    write(threadName_ + "::run: Waiting.");
    const HANDLE events[] = {getStopEvent(), timer_.get()};
    const DWORD result = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    // The stop event comes first in the array, so it wins over an expiry at the same moment. This
    // branch only logs; the check at the top of the loop ends the thread, which relies on the
    // event staying signalled.
    if (result == WAIT_OBJECT_0) {
      write(threadName_ + "::run: Received a stop event.");
    } else if (result == WAIT_OBJECT_0 + 1) {
      write(threadName_ + "::run: Timer expired.");
      poke();
    } else if (result == WAIT_TIMEOUT) {
      write(threadName_ + "::run: Wait timeout.");
    } else {
      logger_.logLastError("WaitForMultipleObjects", __FILE__, __LINE__);
    }
  }
  return 0;
}
