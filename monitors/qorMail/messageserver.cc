#include "monitors/qorMail/messageserver.h"

#include "monitors/qorMail/mailmanager.h"
#include "monitors/qorMail/mailmonitor.h"
#include "monitors/qorMail/mailstorefactory.h"
#include "platform/win/msgloop.h"
#include "platform/win/pipe.h"
#include "runtime/exceptions.h"
#include "runtime/files.h"
#include "runtime/identifiers.h"
#include "settings/qorproperties.h"
#include "tools/qortools.h"

#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace {

constexpr DWORD kPacketSize = DWORD(CFetchRequestClient::kPacketSize);

// The idle release; tests shorten it with "/*/email/@test-session-release".
DWORD sessionIdleRelease() {
  try {
    IqorPropertiesPtr settings;
    ComCheck(settings.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL));
    VARIANT value;
    ComCheck(settings->getXPath("/*/email/@test-session-release", _variant_t(""), &value));
    const std::string text = _bstr_t(value).str();
    const long milliseconds = text.empty() ? 0 : std::strtol(text.c_str(), nullptr, 10);
    if (milliseconds > 0) return DWORD(milliseconds);
  } catch (const _com_error&) {
  }
  return CMessageServer::kSessionIdleRelease;
}

std::string enabledClientName() {
  IMailAdminPtr admin;
  ComCheck(admin.CreateInstance(CLSID_MailAdmin, nullptr, CLSCTX_ALL));
  BSTR name;
  ComCheck(admin->getEnabledClientName(&name));
  return name;
}

}  // namespace

// ---------------------------------------------------------------- CMessageServer

CMessageServer::CMessageServer()
    : CDaemon("CMessageServer", false, true, false),
      logger_("MSG", true, true),
      performance_("email-performance.csv", false, false),
      wakeupEvent_(CreateEventW(nullptr, TRUE, FALSE, CMailMonitor::kWakeupEventName)) {}

CMessageServer::~CMessageServer() { CDaemon::closeHandles(&handles_); }

void CMessageServer::write(const std::string& text) { logger_.write(text + "\n"); }

void CMessageServer::start() {
  // Below normal rather than idle: filters wait for each answer.
  if (!CDaemon::start(&handles_, THREAD_PRIORITY_BELOW_NORMAL))
    write("CMessageServer::start failed");
}

bool CMessageServer::stop(DWORD timeoutMilliseconds) {
  if (CDaemon::stop(&handles_, timeoutMilliseconds, false)) {
    CDaemon::closeHandles(&handles_);
    return true;
  }
  if (timeoutMilliseconds != 0) write("CMessageServer::stop failed");
  return false;
}

bool CMessageServer::hasEnded() { return !CDaemon::isRunning(&handles_); }

void CMessageServer::finish(CMessageServer* server) {
  // A thread that has ended (its error guard, a failed set-up) is never
  // waited for; one that waits for a client is released by a request,
  // sent again while it runs (a client may have taken its turn).
  SetEvent(server->getStopEvent());
  while (!CDaemon::stop(&server->handles_, 0, false)) {
    CMessageServerClient release;
    release.get("", "", false, 1, 1000);
    if (CDaemon::stop(&server->handles_, 1000, false)) break;
  }
  delete server;
}

bool CMessageServer::stopped() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  if (WaitForSingleObject(getStopEvent(), 0) != WAIT_OBJECT_0) return false;
  write("Stopped.");
  return true;
}

void CMessageServer::countError() {
  const time_t now = time(nullptr);
  if (now > lastErrorTime_) {
    errorCount_ = 0;
  } else if (++errorCount_ >= 4) {
    SetEvent(getStopEvent());
  }
  lastErrorTime_ = now;
}

IMailSessionPtr CMessageServer::getMailSession() {
  try {
    IMailSessionPtr session = CMailManager::createEnabledSession();
    if (!session) {
      write("getMailSession: IMailManager::openEnabledSession failed");
      return nullptr;
    }
    CMailManager::connect(session);
    return session;
  } catch (const _com_error& e) {
    logger_.write(e, __FILE__, __LINE__);
    return nullptr;
  }
}

void CMessageServer::setFiltered(CMailStore& store, const std::string& stub) {
  try {
    store.setFiltered(CMailManager::keyOf(store, stub), true);
  } catch (const CLumoraDocumentNotFoundException& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (const CLumoraStorageException& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (...) {
    write("setFiltered: unknown exception");
  }
}

HRESULT CMessageServer::fetch(IMailSession* session, CMailStore& store,
                              const CFetchRequestPacket& packet) {
  try {
    CStopWatch watch;
    watch.start();
    const std::string key = CMailManager::keyOf(store, packet.key());
    const std::string messageID = store.getDocument(key).getProperty("message-id");
    ComCheck(session->fetchRFC822(messageID, packet.savePath(),
                                  packet.complete() ? VARIANT_TRUE : VARIANT_FALSE));
    const DWORD elapsed = watch.finish();
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char when[32];
    strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &local);
    std::ostringstream line;
    line << when << "," << getFileBaseName(packet.key()) << "," << getFileName(packet.savePath())
         << "," << (packet.complete() ? "complete" : "body only") << ",message/rfc822,"
         << elapsed << "\n";
    performance_.write(line.str());
    return S_OK;
  } catch (const CLumoraException& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (const std::exception& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (const _com_error& e) {
    logger_.write(e, __FILE__, __LINE__);
    return e.Error();
  } catch (HRESULT hr) {
    // A key that names no stub.
    write("fetch: refused key");
    return hr;
  } catch (...) {
    write("fetch: unknown exception");
  }
  return E_FAIL;
}

void CMessageServer::wakeMonitor(CMailStore& store) {
  if (WaitForSingleObject(wakeupEvent_.get(), 0) == WAIT_OBJECT_0) return;
  bool wake = false;
  try {
    if (store.getDocumentCount("") == store.getTotalMessageCount()) {
      mark_ = 0;
      return;
    }
    const LONG pending = store.getFilteredCount(false);
    if (mark_ < pending) {
      mark_ = pending;
    } else if (pending < mark_ / 5) {
      wake = true;
      mark_ = 0;
    }
  } catch (const CLumoraStorageException& e) {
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

DWORD CMessageServer::run() {
  write("Running.");
  std::unique_ptr<CNamedMutex> beacon;
  try {
    beacon = std::make_unique<CNamedMutex>(kBeaconName, INFINITE);
  } catch (const CLumoraException&) {
    logger_.logLastError("CreateMutex", __FILE__, __LINE__);
    return 0;
  }
  QOR::CAutoHandle pipe(CreateNamedPipeW(
      kMessageServerPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
      1, kPacketSize, kPacketSize, NMPWAIT_WAIT_FOREVER, nullptr));
  if (pipe.get() == INVALID_HANDLE_VALUE) {
    logger_.logLastError("CreateNamedPipe", __FILE__, __LINE__);
    return 0;
  }
  QOR::CAutoHandle running(CreateEventW(nullptr, FALSE, FALSE, kMessageServerReadyEvent));
  if (!running.get()) {
    logger_.logLastError("CreateEvent", __FILE__, __LINE__);
    return 0;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  try {
    const DWORD idleRelease = sessionIdleRelease();
    CMessageServerTimer timer(*this);
    CMailStoreFactory factory;
    CMailStore* store = CMailStoreFactory::getStore();
    if (!store) {
      write("CMailStoreFactory::getStore failed");
    } else {
      IMailSessionPtr session;
      LONG connections = 0;
      while (!stopped()) {
        try {
          if (!SetEvent(running.get())) {
            logger_.logLastError("SetEvent", __FILE__, __LINE__);
            throw std::runtime_error("run: SetEvent failed");
          }
          if (session) timer.set(idleRelease);
          if (!ConnectNamedPipe(pipe.get(), nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
            logger_.logLastError("ConnectNamedPipe", __FILE__, __LINE__);
            throw std::runtime_error("run: ConnectedNamedPipe failed");
          }
          if (session) timer.cancel();
          CFetchRequestPacket packet;
          DWORD read = 0;
          if (!ReadFile(pipe.get(), packet.buffer(), kPacketSize, &read, nullptr)) {
            logger_.logLastError("ReadFile", __FILE__, __LINE__);
            throw std::runtime_error("run: ReadFile failed");
          }
          if (read != kPacketSize) {
            write("Invalid packet size: " + std::to_string(read) + " bytes");
            throw std::runtime_error("run: Invalid packet size");
          }
          const std::string key = packet.key();
          const std::string savePath = packet.savePath();
          if (key.empty() || savePath.empty()) {
            packet.setResult(S_OK);
            if (session) {
              write("Releasing client session.");
              session = nullptr;
            }
          } else {
            write("Saving " + getFileBaseName(key) + " to " + getFileName(savePath) +
                  (packet.complete() ? " (complete)" : ""));
            if (packet.complete()) setFiltered(*store, key);
            if (session) {
              BSTR name;
              ComCheck(session->getClientName(&name));
              if (std::string(name) != enabledClientName()) {
                write("Releasing stale client session.");
                session = nullptr;
              } else if (connections % kRenewalConnections == 0) {
                write("Renewing client session.");
                session = nullptr;
              }
            }
            if (!session) {
              write("Opening client session.");
              session = getMailSession();
              if (!session) throw std::runtime_error("run: getMailSession failed");
            }
            packet.setResult(fetch(session, *store, packet));
            wakeMonitor(*store);
          }
          DWORD written = 0;
          if (!WriteFile(pipe.get(), packet.buffer(), kPacketSize, &written, nullptr))
            logger_.logLastError("WriteFile", __FILE__, __LINE__);
          if (!FlushFileBuffers(pipe.get()))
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
  CoUninitialize();
  return 0;
}

// ---------------------------------------------------------------- CMessageServerTimer

CMessageServerTimer::CMessageServerTimer(CMessageServer& server)
    : CDaemon("CMessageServerTimer", false, true, false),
      logger_(server.logger()),
      timer_(CreateWaitableTimerW(nullptr, FALSE, nullptr)) {
  if (!CDaemon::start(&handles_, THREAD_PRIORITY_NORMAL))
    write("CMessageServerTimer::start failed");
}

CMessageServerTimer::~CMessageServerTimer() {
  if (CDaemon::stop(&handles_, INFINITE, false))
    CDaemon::closeHandles(&handles_);
  else
    write("CMessageServerTimer::stop failed");
}

void CMessageServerTimer::write(const std::string& text) { logger_.write(text + "\n"); }

void CMessageServerTimer::set(DWORD milliseconds) {
  const int64_t due = -int64_t(milliseconds) * 10000;
  if (!SetWaitableTimer(timer_.get(), &due, 0, nullptr, nullptr, FALSE))
    logger_.logLastError("SetWaitableTimer", __FILE__, __LINE__);
}

void CMessageServerTimer::cancel() {
  if (!CancelWaitableTimer(timer_.get()))
    logger_.logLastError("CancelWaitableTimer", __FILE__, __LINE__);
}

void CMessageServerTimer::poke() {
  CFetchRequestPacket packet;
  DWORD read = 0;
  if (!CallNamedPipeW(kMessageServerPipe, packet.buffer(), kPacketSize, packet.buffer(),
                      kPacketSize, &read, 1))
    logger_.logLastError("CallNamedPipe", __FILE__, __LINE__);
}

DWORD CMessageServerTimer::run() {
  for (;;) {
    if (WaitForSingleObject(getStopEvent(), 0) == WAIT_OBJECT_0) {
      write("CMessageServerTimer::stopped: Stopped.");
      break;
    }
    write("CMessageServerTimer::run: Waiting.");
    const HANDLE events[] = {getStopEvent(), timer_.get()};
    const DWORD result = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (result == WAIT_OBJECT_0) {
      write("CMessageServerTimer::run: Received a stop event.");
    } else if (result == WAIT_OBJECT_0 + 1) {
      write("CMessageServerTimer::run: Timer expired.");
      poke();
    } else if (result == WAIT_TIMEOUT) {
      write("CMessageServerTimer::run: Wait timeout.");
    } else {
      logger_.logLastError("WaitForMultipleObjects", __FILE__, __LINE__);
    }
  }
  return 0;
}
