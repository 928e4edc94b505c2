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

}  // namespace

void CPimRoad::record(CPimStore& store, const std::string& key, const std::string& itemID) {
  CLumoraDocument document(key);
  if (store.containsKey(key)) document = store.getDocument(key);
  document.setProperty("item-id", itemID);
  document.setProperty("item-type", std::to_string(store.getItemType(key)));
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
  store.openItems();
  IPimSessionPtr session = CPimManager::createSession(CPimManager::kClientName);
  if (!session) {
    write("getItemIDs: IPimManager::openEnabledSession failed");
    return Listing::kNoSession;
  }
  CPimManager::connect(session);
  VARIANT_BOOL done = VARIANT_FALSE;
  ComCheck(session->getItemIDs(static_cast<IPimStore*>(&store), getEnabledTypes(), &done));
  return done == VARIANT_TRUE ? Listing::kComplete : Listing::kIncomplete;
}
