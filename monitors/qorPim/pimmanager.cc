/*
 * Turns PIM item keys into stub paths and back, hands out client sessions, and deletes an item
 * wherever it is held. Static helpers do the work; the COM methods run them inside managerGuarded,
 * which turns what they throw into an HRESULT. The item's record links the forms, since it holds
 * the key, the local ID, the type and the client's item ID. Each call that needs the store makes
 * its own factory, so the manager keeps no state between calls.
 */
#include "monitors/qorPim/pimmanager.h"

#include "monitors/managerguard.h"
#include "monitors/qorPim/pimstorefactory.h"
#include "monitors/roadsupport.h"
#include "runtime/exceptions.h"
#include "runtime/files.h"
#include "settings/qorproperties.h"

#include <stdexcept>

std::string CPimManager::getPimFolder() {
  IPropertiesPtr user;
  ComCheck(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
  BSTR folder;
  ComCheck(user->getUserPimPath(&folder));
  return folder;
}

// Returns string literals without the leading dot; the caller owns nothing.
const char* CPimManager::extensionOf(LONG itemType) {
  switch (itemType) {
    case pimContact:
      return "qzcontact";
    case pimEvent:
      return "qzevent";
    case pimNote:
      return "qznote";
    case pimTask:
      return "qztask";
    default:
      throw std::runtime_error("CPimManager::key2stub: unrecognized item type");
  }
}

std::string CPimManager::stubPath(CStore& store, const std::string& pimFolder,
                                  const std::string& key) {
  const CLumoraDocument document = store.getDocument(key);
  // Settled before the path is built, so an unknown type throws before any folder is made.
  const char* extension = extensionOf(numberOf(document.getProperty("item-type")));
  return localIdStubPath(pimFolder, document.getProperty("local-id"), extension);
}

// Only the base name counts here: "07/1207.qznote" looks up local ID 1207, whatever its folder or
// extension. A caller that must rely on those has to check them itself, as deleteItem does.
std::string CPimManager::keyOf(CStore& store, const std::string& stub) {
  return store.getDocument(numberOf(getFileBaseName(stub))).getProperty("key");
}

IPimSessionPtr CPimManager::createSession(const std::string& clientName) {
  if (clientName != kClientName) {
    // A static function has no object's log to write to, so it makes a CPimLog for the entry.
    CPimLog().logHResult(E_FAIL, __FILE__, __LINE__);
    return nullptr;
  }
  IPimSessionPtr session;
  const HRESULT hr = session.CreateInstance("QORPimSession.OutlookSession", nullptr, CLSCTX_ALL);
  if (FAILED(hr)) {
    CPimLog().logHResult(hr, __FILE__, __LINE__);
    return nullptr;
  }
  return session;
}

void CPimManager::connect(IPimSession* session) {
  const std::string user = systemXPath("/*/pim/@session-user", "user");
  const std::string password = systemXPath("/*/pim/@session-password", "quorvand");
  ComCheck(session->connect(user, password));
}

HRESULT CPimManager::openEnabledSession(IPimSession** ppSession) {
  if (!ppSession) return E_POINTER;
  log("CPimManager::openEnabledSession", __FILE__, __LINE__);
  // Two results are needed: hr carries what was thrown, while a null session, which createSession
  // logs without throwing, shows only in this one.
  HRESULT result = E_FAIL;
  const HRESULT hr = managerGuarded(*this, "CPimManager::openEnabledSession", [&] {
    *ppSession = createSession(kClientName).Detach();
    result = *ppSession ? S_OK : E_FAIL;
  });
  return FAILED(hr) ? hr : result;
}

HRESULT CPimManager::openSession(BSTR clientName, IPimSession** ppSession) {
  if (!ppSession) return E_POINTER;
  log("CPimManager::openSession", __FILE__, __LINE__);
  HRESULT result = E_FAIL;
  // Detach passes the session's reference to the caller, who must release it.
  const HRESULT hr = managerGuarded(*this, "CPimManager::openSession", [&] {
    *ppSession = createSession(clientName).Detach();
    result = *ppSession ? S_OK : E_FAIL;
  });
  return FAILED(hr) ? hr : result;
}

HRESULT CPimManager::key2stub(BSTR key, BSTR* pStub) {
  if (!pStub) return E_POINTER;
  return managerGuarded(*this, "CPimManager::key2stub", [&] {
    const std::string folder = getPimFolder();
    // Declared outside the call so that the factory outlives the store reference taken from it.
    CPimStoreFactory factory;
    *pStub = stubPath(factory.require("CPimManager::key2stub"), folder, key);
  });
}

HRESULT CPimManager::stub2key(BSTR stub, BSTR* pKey) {
  if (!pKey) return E_POINTER;
  return managerGuarded(*this, "CPimManager::stub2key", [&] {
    CPimStoreFactory factory;
    *pKey = keyOf(factory.require("CPimManager::stub2key"), stub);
  });
}

HRESULT CPimManager::deleteItem(BSTR path) {
  log("CPimManager::deleteItem: " + std::string(path), __FILE__, __LINE__);
  return managerGuarded(*this, "CPimManager::deleteItem", [&] {
    CPimStoreFactory factory;
    CPimStore& store = factory.require("CPimManager::deleteItem");
    const std::string key = keyOf(store, path);
    const CLumoraDocument document = store.getDocument(key);
    const std::string folder = getPimFolder();
    // The item is picked by the path's base name: only a stub of the
    // record's kind names it.
    const char* extension = extensionOf(numberOf(document.getProperty("item-type")));
    // Stands before the first deletion, so that a refused path leaves stub, item and record
    // untouched. If record 1207 is a note, a path ending in "1207.qztask" still finds its key but
    // has the wrong extension.
    requireRoadStub(folder, path, extension);
    const std::string stub = stubPath(store, folder, key);
    deleteStub(stub, path, folder, extension);
    const std::string itemID = document.getProperty("item-id");
    if (!itemID.empty()) {
      // Whatever fails at log-on or in the client's delete ends here, so the record below is still
      // removed. A null session skips just this step.
      try {
        const LONG type = numberOf(document.getProperty("item-type"));
        IPimSessionPtr session = createSession(kClientName);
        if (session) {
          connect(session);
          ComCheck(session->deleteItem(itemID, type));
        }
      } catch (const _com_error& e) {
        logComError(e, __FILE__, __LINE__);
      } catch (...) {
        log("CPimManager::deleteItem: unknown exception", __FILE__, __LINE__);
      }
    }
    // Comes last because the stub path, type and item ID are all read from the record; if deleting
    // the stub throws, the record stays and the call can be repeated.
    store.removeDocument(key);
  });
}
