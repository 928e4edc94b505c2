// The PIM server (monitors/pipeserver.h) on the PIM pipe
// ("\\.\pipe\Brevimark\Lumora\QORMonitor\PimServer"). A fetch request has
// the Outlook session write the item's file ("item-id" and "item-type" of
// its record) at the save path; every fetch marks its item filtered, and a
// contact's record keeps the written XML as "item-xml" (the contacts
// document is made of it). The session is renewed every 256 connections;
// there is no stale-client check. The PIM monitor is woken once the
// unfiltered stubs drop below a tenth of their high-water mark.
#pragma once

#include "monitors/pipeserver.h"
#include "monitors/qorPim/pimstorefactory.h"

#include <memory>
#include <string>

class CPimServer : public CItemPipeServer {
 public:
  CPimServer();
  ~CPimServer() override;

  static void finish(CPimServer* server) { CItemPipeServer::finish(server); }

  static constexpr const char kBeaconName[] = "Global\\QOR_Lumora pim server running beacon";

 protected:
  bool holdStore() override;
  void releaseStore() override;
  bool hasSession() override { return session_ != nullptr; }
  void releaseSession() override { session_ = nullptr; }
  bool openSession() override;
  bool marksFiltered(const CFetchRequestPacket&) override { return true; }
  void setFiltered(const std::string& stub) override;
  HRESULT fetch(const CFetchRequestPacket& packet) override;
  LONG documentCount() override { return store_->getDocumentCount(""); }
  LONG totalCount() override { return store_->getTotalItemCount(); }
  LONG unfilteredCount() override { return store_->getFilteredCount(false); }
  void sendRelease() override;

 private:
  // Keeps the written contact file's XML in the contact's record.
  void updateDocument(CLumoraDocument& document, const std::string& savePath);

  std::unique_ptr<CPimStoreFactory> factory_;
  CPimStore* store_ = nullptr;
  IPimSessionPtr session_;
};
