/*
 * Fills the store's listing with the items of each enabled kind and turns listed items into
 * document records. listItems empties the listing, has the session insert into it through the
 * store's IPimStore interface, and notes in missedKinds_ which kinds were not finished.
 * wasReadWhole tests a record against that mask, so its answer belongs to the latest listItems
 * call. CPimRoad does the per-item work, copying kind and version from the listing into the
 * record.
 */
#include "monitors/qorPim/pimmonitor.h"

#include "monitors/qorPim/pimmanager.h"
#include "monitors/roadsupport.h"
#include "platform/xml/msxml.h"
#include "runtime/exceptions.h"
#include "runtime/identifiers.h"

using namespace MSXML2;

namespace {

const CSourceMonitorNames kNames{"CPimMonitor", "PIM", "pim", "pim", CATTYPE_PIM, "PIM",
                                 CPimMonitor::kBeaconName, CPimMonitor::kWakeupEventName,
                                 "Background mode:"};

// The kinds in the order they are listed, with their settings' names.
const std::pair<LONG, const char*> kKinds[] = {
    {pimContact, "contacts"}, {pimEvent, "calendar"}, {pimNote, "notes"}, {pimTask, "tasks"}};

}  // namespace

void CPimRoad::record(CPimStore& store, const std::string& key, const std::string& itemID) {
  CLumoraDocument document(key);
  // Starting from the stored document keeps the properties not set here, such as the "item-xml"
  // that the server adds to a contact.
  if (store.containsKey(key)) document = store.getDocument(key);
  document.setProperty("item-id", itemID);
  document.setProperty("item-type", std::to_string(store.getItemType(key)));
  // The version recorded here is what getNewItemKeys later compares with the listed one, so the
  // item stops counting as new once this is stored.
  document.setProperty("item-version", store.getItemVersion(key));
  if (store.containsKey(key))
    store.updateDocument(document);
  else
    store.insertDocument(document);
}

std::string CPimRoad::stubPath(CPimStore& store, const std::string& folder,
                               const std::string& key) {
  return CPimManager::stubPath(store, folder, key);
}

CPimMonitor::CPimMonitor() : CListingMonitor(kNames) {}

CPimMonitor::~CPimMonitor() = default;

std::string CPimMonitor::userFolder() { return CPimManager::getPimFolder(); }

LONG CPimMonitor::getEnabledTypes() {
  IXMLDOMDocument2Ptr settings = createDOMDocument(true);
  settings->setProperty("SelectionLanguage", "XPath");
  settings->loadXML(userXPath("/*/pim", ""));
  LONG mask = 0;
  IXMLDOMNodeListPtr nodes = settings->selectNodes("/pim/*[@enabled='true']");
  for (LONG i = 0; nodes && i < nodes->get_length(); ++i) {
    const std::string name = nodes->get_item(i)->get_nodeName();
    if (name == "calendar")
      mask |= pimEvent;
    else if (name == "contacts")
      mask |= pimContact;
    else if (name == "notes")
      mask |= pimNote;
    else if (name == "tasks")
      mask |= pimTask;
    else
      write("getEnabledTypes: unrecognized PIM type '" + name + "'");
  }
  return mask;
}

CPimMonitor::Listing CPimMonitor::listItems(CPimStore& store) {
  // Emptied before the session is sought, so kNoSession leaves an empty listing in which every
  // document looks deleted; the caller has to go by the result.
  store.openItems();
  IPimSessionPtr session = CPimManager::createSession(CPimManager::kClientName);
  if (!session) {
    write("getItemIDs: IPimManager::openEnabledSession failed");
    return Listing::kNoSession;
  }
  CPimManager::connect(session);
  // Kind by kind, so that an item that stays unreadable holds back the
  // deletions of its own kind only.
  const LONG enabled = getEnabledTypes();
  missedKinds_ = 0;
  std::string missed;
  for (const auto& [kind, name] : kKinds) {
    // A disabled kind is neither listed nor marked as missed, so its records pass wasReadWhole and
    // can go.
    if (!(enabled & kind)) continue;
    // Stays false when the call is skipped, which puts the kind among the missed ones.
    VARIANT_BOOL done = VARIANT_FALSE;
    // Interrupted: the kinds not yet listed count as not read whole.
    if (!isInterrupted(0))
      ComCheck(session->getItemIDs(static_cast<IPimStore*>(&store), kind, &done));
    if (done == VARIANT_TRUE) continue;
    missedKinds_ |= kind;
    missed += std::string(missed.empty() ? "" : ", ") + name;
  }
  if (missedKinds_ == 0) return Listing::kComplete;
  write("getItemIDs: could not read every item of: " + missed);
  return Listing::kWholeParts;
}

bool CPimMonitor::wasReadWhole(CPimStore& store, const std::string& key) {
  try {
    // With missedKinds_ at pimContact | pimNote, a note's type shares a bit with the mask and
    // gives false, while a task's shares none and gives true.
    return !(numberOf(store.getDocument(key).getProperty("item-type")) & missedKinds_);
  } catch (const _com_error&) {
    // A record of no known kind lies in no part that was missed.
    return true;
  }
}
