/*
 * Serves fetch requests by translating a stub into its item key, reading the item's ID and kind
 * from the record and having the session write the item to the requested path. The store and the
 * session are held between requests: holdStore and openSession must have succeeded before fetch,
 * which uses both without testing them. Contacts take one more step, in which the written file is
 * read back into the record.
 */
#include "monitors/qorPim/pimserver.h"

#include "monitors/qorPim/pimmanager.h"
#include "monitors/qorPim/pimmonitor.h"
#include "platform/xml/msxml.h"
#include "runtime/exceptions.h"
#include "runtime/identifiers.h"

using namespace MSXML2;

namespace {

const CPipeServerNames kNames{"CPimServer",
                              "PMS",
                              "pim-performance.csv",
                              "pim",
                              CPimServer::kBeaconName,
                              kPimServerPipe,
                              kPimServerReadyEvent,
                              CPimMonitor::kWakeupEventName,
                              "CPimStoreFactory",
                              "getPimSession",
                              10};

}  // namespace

CPimServer::CPimServer() : CItemPipeServer(kNames) {}

CPimServer::~CPimServer() = default;

// The factory is kept as a member because store_ is a plain pointer obtained from it.
bool CPimServer::holdStore() {
  factory_ = std::make_unique<CPimStoreFactory>();
  store_ = factory_->store();
  return store_ != nullptr;
}

void CPimServer::releaseStore() {
  // Cleared before the factory goes, so store_ does not outlive the object it came from.
  store_ = nullptr;
  factory_.reset();
}

void CPimServer::sendRelease() {
  CPimServerClient release;
  release.get("", "", false, 1, 1000);
}

bool CPimServer::openSession() {
  try {
    IPimSessionPtr session = CPimManager::createSession(CPimManager::kClientName);
    if (!session) {
      write("getPimSession: IPimManager::openEnabledSession failed");
      return false;
    }
    CPimManager::connect(session);
    // Assigned only after connect returned without throwing, so hasSession does not report a
    // session that failed to connect.
    session_ = session;
    return true;
  } catch (const _com_error& e) {
    logger_.write(e, __FILE__, __LINE__);
    return false;
  }
}

// Failures end here in the log, so a stub whose record has vanished does not disturb the caller.
void CPimServer::setFiltered(const std::string& stub) {
  try {
    store_->setFiltered(CPimManager::keyOf(*store_, stub), true);
  } catch (const CLumoraDocumentNotFoundException& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (const CLumoraStorageException& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (...) {
    write("setFiltered: unknown exception");
  }
}

// Needs the file that fetchItem has just written. Errors are logged and not passed on, so the
// fetch still succeeds when the record cannot be updated.
void CPimServer::updateDocument(CLumoraDocument& document, const std::string& savePath) {
  try {
    IXMLDOMDocument2Ptr item = createDOMDocument(true);
    item->setProperty("SelectionLanguage", "XPath");
    // load reports a bad file by its result; raising an error here keeps the record's earlier
    // "item-xml" from being overwritten.
    if (item->load(_variant_t(savePath)) != VARIANT_TRUE)
      _com_issue_errorex(E_FAIL, "the contact file does not parse");
    document.setProperty("item-xml", item->get_xml());
    // This goes through the store's override, which also raises the contacts-modified counter.
    store_->updateDocument(document);
  } catch (const CLumoraStorageException& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (const _com_error& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (...) {
    write("updateDocument: unknown exception");
  }
}

HRESULT CPimServer::fetch(const CFetchRequestPacket& packet) {
  try {
    CStopWatch watch;
    watch.start();
    const std::string key = CPimManager::keyOf(*store_, packet.key());
    CLumoraDocument document = store_->getDocument(key);
    const std::string itemID = document.getProperty("item-id");
    _variant_t type(document.getProperty("item-type"));
    // The kind was recorded as decimal text by CPimRoad::record and is needed as a number.
    type.ChangeType(VT_I4);
    ComCheck(session_->fetchItem(itemID, type.lVal, packet.savePath()));
    if (type.lVal == pimContact) updateDocument(document, packet.savePath());
    writePerformance(packet, "", watch.finish());
    return S_OK;
  } catch (const CLumoraException& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (const std::exception& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (const _com_error& e) {
    logger_.write(e, __FILE__, __LINE__);
    // A COM error hands its own code to the client; the other failures end in E_FAIL.
    return e.Error();
  } catch (...) {
    write("fetch: unknown exception");
  }
  return E_FAIL;
}
