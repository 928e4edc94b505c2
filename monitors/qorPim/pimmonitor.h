// The PIM monitor: the worker thread that keeps the PIM store in step with
// the user's contacts, calendar, notes and tasks and writes one empty stub
// per item into the PIM folder (".qzcontact", ".qzevent", ".qznote",
// ".qztask"), dated with the item's date.
//
// Its settings are the "pim" element's, read as the mail monitor reads
// "email" (idle mode, "check-interval", "idle-trigger", "turbo", and
// "item-rate" for the check size); the kinds listed are the children
// "contacts", "calendar", "notes" and "tasks" of "pim" whose "enabled" is
// "true". The cycle is the listing cycle (monitors/listingmonitor.h): an
// item whose version changed is stubbed again in place, and the items of a
// kind just disabled go at the next listing. Each kind is listed on its
// own: the vanished items of the kinds read whole go even when another
// kind could not be read whole.
#pragma once

#include "monitors/listingmonitor.h"
#include "monitors/qorPim/pimstorefactory.h"

#include <string>
#include <vector>

// The PIM road of the listing cycle.
struct CPimRoad {
  using Store = CPimStore;
  using Factory = CPimStoreFactory;
  static constexpr const char kFactoryName[] = "CPimStoreFactory";
  static constexpr const char kRateAttribute[] = "item-rate";
  static constexpr const char kUnits[] = "items";
  static constexpr const char kListingName[] = "getItemIDs";
  static constexpr const char kScanName[] = "scanItems";
  static LONG listedCount(CPimStore& store) { return store.getItemCount(); }
  static void putTotalCount(CPimStore& store, LONG count) { store.putTotalItemCount(count); }
  static void newKeys(CPimStore& store, std::vector<std::string>& keys, LONG maxCount) {
    store.getNewItemKeys(keys, maxCount);
  }
  static std::string listedID(CPimStore& store, const std::string& key) {
    return store.getItemID(key);
  }
  static DATE listedDate(CPimStore& store, const std::string& key) {
    return store.getItemDate(key);
  }
  // Inserts the record, or updates it in place (keeping its local id, so
  // its stub) when the item has one already.
  static void record(CPimStore& store, const std::string& key, const std::string& itemID);
  static std::string stubPath(CPimStore& store, const std::string& folder,
                              const std::string& key);
};

class CPimMonitor : public CListingMonitor<CPimRoad> {
 public:
  CPimMonitor();
  ~CPimMonitor() override;

  // The kinds enabled in the "pim" settings, as a PimItemType mask; an
  // unknown child is logged and adds nothing. Throws what the settings
  // throw.
  LONG getEnabledTypes();

  static constexpr const char kBeaconName[] = "Global\\QOR_Lumora pim monitor running beacon";
  static constexpr const char kWakeupEventName[] = "Global\\QOR_Lumora pim monitor wakeup event";

 protected:
  std::string userFolder() override;
  // Lists each enabled kind in turn; a kind whose listing was not whole
  // keeps its records.
  Listing listItems(CPimStore& store) override;
  bool wasReadWhole(CPimStore& store, const std::string& key) override;

 private:
  // The kinds the last listing could not read whole.
  LONG missedKinds_ = 0;
};
