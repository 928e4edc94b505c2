// The pipe agent: one persistent thumbnail maker, started through the
// launcher's `Launch2` on a private pipe when the thread starts, serves
// every request as one work packet and its answer. Requests it does not
// serve (a maker registered for the extension, "url" files) go the
// one-shot way. A request whose exchange fails restarts the maker before
// the next one. Whichever way the thread ends, the pipe is closed and the
// maker unloaded, with a bounded wait of its own.
#pragma once

#include "launcher/qorlaunch.h"
#include "platform/win/pipe.h"
#include "thumbservice/thumbnailagent.h"

class CThumbnailPipeAgent : public CThumbnailAgent {
 public:
  CThumbnailPipeAgent(HANDLE doneEvent, DWORD timeout, bool deleteOnExit);
  ~CThumbnailPipeAgent() override;

  bool processRequest(const CThumbnailRequest& request) override;
  bool usesPersistentMaker(const CThumbnailRequest& request);

  // The folder the agents' pipes are named in; tests make it too long.
  static void setPipePrefixForTesting(const std::string& prefix);

 protected:
  bool initInstance() override;
  DWORD run() override;
  void exitInstance() override;

 private:
  HANDLE createAgentPipe();
  void startThumbnailer();
  // `stopEvent` interrupts the disconnect exchange; null for none.
  void stopThumbnailer(bool sendDisconnect, HANDLE stopEvent);
  void restartThumbnailer();
  void connectToThumbnailer(HANDLE pipe);
  void disconnectFromThumbnailer(HANDLE pipe, HANDLE stopEvent, DWORD timeout);
  void closePipe();

  ILaunch2Ptr launcher_;
  HANDLE pipe_ = nullptr;
  OVERLAPPED overlapped_;
  std::string pipeName_;
};
