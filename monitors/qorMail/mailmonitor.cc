/*
 * Fits the shared listing cycle to a mailbox: it supplies the monitor's names, records new
 * messages and fills the store's listing from the enabled client's session. Stub paths and the
 * log-on come from CMailManager, so both classes agree on them.
 */
#include "monitors/qorMail/mailmonitor.h"

#include "monitors/qorMail/mailmanager.h"
#include "runtime/exceptions.h"
#include "runtime/identifiers.h"

namespace {

const CSourceMonitorNames kNames{"CMailMonitor", "EML", "email", "email", CATTYPE_EMAIL, "email",
                                 CMailMonitor::kBeaconName, CMailMonitor::kWakeupEventName,
                                 "Background mode:"};

}  // namespace

// Must precede stubPath for the same key, which reads "short-stub" from this record to choose the
// form.
void CMailRoad::record(CMailStore& store, const std::string& key, const std::string& messageID) {
  CLumoraDocument document(key);
  document.setProperty("message-id", messageID);
  document.setProperty("short-stub", "true");
  store.insertDocument(document);
}

std::string CMailRoad::stubPath(CMailStore& store, const std::string& folder,
                                const std::string& key) {
  return CMailManager::stubPath(store, folder, key);
}

CMailMonitor::CMailMonitor() : CListingMonitor(kNames) {}

CMailMonitor::~CMailMonitor() = default;

std::string CMailMonitor::userFolder() { return CMailManager::getEmailFolder(); }

CMailMonitor::Listing CMailMonitor::listItems(CMailStore& store) {
  // Empties the previous listing first; otherwise messages listed before would be refused as
  // duplicate keys.
  store.openMessages();
  IMailSessionPtr session = CMailManager::createEnabledSession();
  if (!session) {
    write("getMessageIDs: IMailManager::openEnabledSession failed");
    return Listing::kNoSession;
  }
  CMailManager::connect(session);
  VARIANT_BOOL done = VARIANT_FALSE;
  // The session is handed the store itself, and its flag tells a full listing from a partial one.
  ComCheck(session->getMessageIDs(static_cast<IMailStore*>(&store), &done));
  return done == VARIANT_TRUE ? Listing::kComplete : Listing::kIncomplete;
}
