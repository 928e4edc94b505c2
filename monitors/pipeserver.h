// The item fetch pipe servers of the mail and PIM roads: one worker thread
// serving one pipe instance with the 1052-byte packet of
// runtime/pipeclients.h. A fetch request names an item by its stub path and
// a file to write; the road's session writes it there, the item is marked
// filtered, and the road's monitor is woken once the filters have caught
// up with the stubs (the pending count below a fraction of its high-water
// mark). A request with an empty stub or save path is a release: the
// session is given up.
//
// The session is opened at the first fetch and kept: it is given up after
// a minute without clients (the idle timer's release), renewed every 256
// connections, and dropped when the road finds it stale. A packet of the
// wrong size, or a fetch for which no session can be opened, gets no
// reply. Five failed connections within one second stop the server.
//
// The pipe, its running event and the running beacon exist while the
// thread runs. `finish` stops a server with bounded waits.
#pragma once

#include "runtime/daemon.h"
#include "runtime/locks.h"
#include "runtime/logger.h"
#include "runtime/pipeclients.h"

#include <ctime>
#include <string>

struct CPipeServerNames {
  const char* threadName;       // "CMessageServer"
  const char* logPrefix;        // "MSG"
  const char* performanceFile;  // "email-performance.csv"
  const char* element;          // the settings element of the test-only release
  const char* beaconName;
  const char* pipeName;
  const char* readyEventName;
  const char* wakeupEventName;  // the road's monitor's
  const char* factoryName;      // "CMailStoreFactory"
  const char* sessionWords;     // "getMailSession"
  LONG wakeDivisor;             // 5: woken below a fifth of the mark
};

class CItemPipeServer : public CDaemon {
 public:
  explicit CItemPipeServer(const CPipeServerNames& names);
  ~CItemPipeServer() override;

  void start();
  // Asks the thread to stop and waits up to the time-out; true when it
  // ended.
  bool stop(DWORD timeoutMilliseconds);
  bool hasEnded();
  CSimpleLogger& logger() { return logger_; }

  // Stops a server on the caller's thread with bounded waits, sending a
  // release request while its thread runs, and deletes it.
  static void finish(CItemPipeServer* server);

  // How long a held session waits for a client before it is released.
  static constexpr DWORD kSessionIdleRelease = 60000;
  static constexpr LONG kRenewalConnections = 256;
  // How long a client that has connected may take to send its request, and
  // to read the answer.
  static constexpr DWORD kRequestWait = 5000;

 protected:
  DWORD run() override;
  void write(const std::string& text);
  // One line of the performance log: time, stub, file, `fields`, elapsed.
  void writePerformance(const CFetchRequestPacket& packet, const std::string& fields,
                        DWORD elapsed);

  // ---- the road
  // Takes the road's shared store for the thread's life; false when none.
  virtual bool holdStore() = 0;
  virtual void releaseStore() = 0;
  virtual bool hasSession() = 0;
  virtual void releaseSession() = 0;
  // Opens and connects a session; false (logged) when none.
  virtual bool openSession() = 0;
  // Whether the held session must be given up before the next fetch.
  virtual bool sessionStale() { return false; }
  // Whether a fetch request marks its item filtered.
  virtual bool marksFiltered(const CFetchRequestPacket& packet) = 0;
  // Marks the stub's item filtered; failures are the road's to log.
  virtual void setFiltered(const std::string& stub) = 0;
  // Has the session write the item; the reply's result.
  virtual HRESULT fetch(const CFetchRequestPacket& packet) = 0;
  // The stubbed, listed and unfiltered counts, for the wake-up.
  virtual LONG documentCount() = 0;
  virtual LONG totalCount() = 0;
  virtual LONG unfilteredCount() = 0;
  // A release request through the road's pipe client.
  virtual void sendRelease() = 0;

  const CPipeServerNames names_;
  CSimpleLogger logger_;

 private:
  bool stopped();
  void countError();
  // The client's request, read within kRequestWait; throws when none came
  // (the client is then dropped) or the read failed. Its size in bytes.
  DWORD readRequest(HANDLE pipe, CFetchRequestPacket& packet);
  void wakeMonitor();
  DWORD sessionIdleRelease();

  CSimpleLogger performance_;
  LONG errorCount_ = 0;
  time_t lastErrorTime_ = 0;
  QOR::CAutoHandle wakeupEvent_;
  ThreadHandles handles_{};
  LONG mark_ = 0;
};

// A server's idle timer: a release request through the pipe when no
// client came for the armed time.
class CPipeServerTimer : public CDaemon {
 public:
  // `threadName`: "CMessageServerTimer".
  CPipeServerTimer(CSimpleLogger& logger, const std::string& threadName, const char* pipeName);
  ~CPipeServerTimer() override;

  void set(DWORD milliseconds);
  void cancel();

 protected:
  DWORD run() override;

 private:
  void poke();
  void write(const std::string& text);

  CSimpleLogger& logger_;
  std::string threadName_;
  const char* pipeName_;
  QOR::CAutoHandle timer_;
  ThreadHandles handles_{};
};
