// The message server (monitors/pipeserver.h) on the message pipe
// ("\\.\pipe\Brevimark\Lumora\QORMonitor\MessageServer"). A fetch request names a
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
#pragma once

#include "monitors/pipeserver.h"
#include "monitors/qorMail/mailstorefactory.h"

#include <memory>
#include <string>

class CMessageServer : public CItemPipeServer {
 public:
  CMessageServer();
  ~CMessageServer() override;

  static void finish(CMessageServer* server) { CItemPipeServer::finish(server); }

  static constexpr const char kBeaconName[] = "Global\\QOR_Lumora message server running beacon";

 protected:
  bool holdStore() override;
  void releaseStore() override;
  bool hasSession() override { return session_ != nullptr; }
  void releaseSession() override { session_ = nullptr; }
  bool openSession() override;
  bool sessionStale() override;
  bool marksFiltered(const CFetchRequestPacket& packet) override { return packet.complete(); }
  void setFiltered(const std::string& stub) override;
  HRESULT fetch(const CFetchRequestPacket& packet) override;
  LONG documentCount() override { return store_->getDocumentCount(""); }
  LONG totalCount() override { return store_->getTotalMessageCount(); }
  LONG unfilteredCount() override { return store_->getFilteredCount(false); }
  void sendRelease() override;

 private:
  std::unique_ptr<CMailStoreFactory> factory_;
  CMailStore* store_ = nullptr;
  IMailSessionPtr session_;
};
