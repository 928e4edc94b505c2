// The message server: the worker thread that serves the message pipe
// ("\\.\pipe\Brevimark\Lumora\QORMonitor\MessageServer", one instance, the
// 1052-byte packet of runtime/pipeclients.h). A fetch request names a
// message by its stub path and a file to write: the server has the enabled
// client's session write the message there as RFC 822 text, marks the
// message filtered when the whole message was asked for, and wakes the mail
// monitor once the filters have caught up with the stubs. A request with an
// empty stub or save path is a release: the session is given up.
//
// The session is opened at the first fetch and kept: it is given up after
// a minute without clients (the idle timer's release), renewed every 256
// connections, and dropped when the user enables another client. A packet
// of the wrong size, or a fetch for which no session can be opened, gets no
// reply. Five failed connections within one second stop the server.
//
// The pipe, its running event and the running beacon exist while the
// thread runs. To stop a server that waits for a client, `stop(0)`, then a
// release request through the pipe client, then wait for the thread.
#pragma once

#include "monitors/qorMail/mailstore.h"
#include "runtime/daemon.h"
#include "runtime/locks.h"
#include "runtime/logger.h"
#include "runtime/pipeclients.h"

#include <ctime>
#include <string>

class CMessageServer : public CDaemon {
 public:
  CMessageServer();
  ~CMessageServer() override;

  void start();
  // Asks the thread to stop and waits up to the time-out; true when it
  // ended.
  bool stop(DWORD timeoutMilliseconds);
  bool hasEnded();
  CSimpleLogger& logger() { return logger_; }

  // Stops a server on the caller's thread with bounded waits, sending a
  // release request while its thread runs, and deletes it.
  static void finish(CMessageServer* server);

  static constexpr const char kBeaconName[] = "Global\\QOR_Lumora message server running beacon";
  // How long a held session waits for a client before it is released.
  static constexpr DWORD kSessionIdleRelease = 60000;
  static constexpr LONG kRenewalConnections = 256;

 protected:
  DWORD run() override;

 private:
  bool stopped();
  void countError();
  IMailSessionPtr getMailSession();
  void setFiltered(CMailStore& store, const std::string& stub);
  HRESULT fetch(IMailSession* session, CMailStore& store, const CFetchRequestPacket& packet);
  void wakeMonitor(CMailStore& store);
  void write(const std::string& text);

  CSimpleLogger logger_;
  CSimpleLogger performance_;
  LONG errorCount_ = 0;
  time_t lastErrorTime_ = 0;
  QOR::CAutoHandle wakeupEvent_;
  ThreadHandles handles_{};
  LONG mark_ = 0;
};

// The server's idle timer: a release request through the pipe when no
// client came for the armed time.
class CMessageServerTimer : public CDaemon {
 public:
  explicit CMessageServerTimer(CMessageServer& server);
  ~CMessageServerTimer() override;

  void set(DWORD milliseconds);
  void cancel();

 protected:
  DWORD run() override;

 private:
  void poke();
  void write(const std::string& text);

  CSimpleLogger& logger_;
  QOR::CAutoHandle timer_;
  ThreadHandles handles_{};
};
